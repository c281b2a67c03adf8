#include "common/fs/Fs.h"
#include "common/fs/SaveSet.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

QByteArray pattern(qsizetype size, char seed)
{
    QByteArray b(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char(seed + i % 251);
    return b;
}

void onSignal(int) {}

// Installs a handler without SA_RESTART, so that a blocked read or write
// returns EINTR, or a short count when some bytes had moved.
struct InterruptingSignal {
    struct sigaction old {};
    InterruptingSignal()
    {
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &old, nullptr); }
};

// A blocking pipe, read or written slowly from this thread while the other
// thread's transfer is interrupted over and over: its write or read must
// still move every byte, in order.
TEST(Fs, WholeTransfersSurviveSignalsAndShortCounts)
{
    InterruptingSignal sig;
    const QByteArray data = pattern(4 * 1024 * 1024 + 17, 'a');

    {   // writeAll
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        Fs::ScopedFd r(p[0]), w(p[1]);
        std::atomic<int> result{-1};
        std::thread writer([&] {
            result = Fs::tryWriteAll(w.get(), data.constData(), data.size());
            w.reset();
        });
        QByteArray got;
        char buf[3000];
        for (;;) {
            ::pthread_kill(writer.native_handle(), SIGUSR1);
            const ssize_t n = ::read(r.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            ASSERT_GE(n, 0);
            if (n == 0)
                break;
            got.append(buf, n);
        }
        writer.join();
        EXPECT_EQ(result.load(), 0);
        EXPECT_TRUE(got == data) << got.size();
    }
    {   // readAll
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        Fs::ScopedFd r(p[0]), w(p[1]);
        QByteArray got;
        std::thread reader([&] { got = Fs::readAll(r.get(), QStringLiteral("pipe"), 10); });
        for (qsizetype at = 0; at < data.size(); at += 5000) {
            ::pthread_kill(reader.native_handle(), SIGUSR1);
            ASSERT_EQ(Fs::tryWriteAll(w.get(), data.constData() + at, qMin<qsizetype>(5000, data.size() - at)), 0);
        }
        w.reset();
        reader.join();
        EXPECT_TRUE(got == data) << got.size();
    }
}

// A regular file is read whole whether it holds what fstat said, more
// (grown since) or less (cut since).
TEST(Fs, ARegularFileIsReadWholeWhateverItsSizeWasSaidToBe)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("body.htm"));
    const QByteArray data = pattern(100000, 'r');
    Fs::replaceAtomically(path, data);
    for (const qint64 said : {qint64(0), qint64(99999), qint64(100000), qint64(100001), qint64(300000)}) {
        Fs::ScopedFd fd = Fs::tryOpen(path, O_RDONLY);
        ASSERT_TRUE(fd);
        EXPECT_TRUE(Fs::readRegular(fd.get(), path, said) == data) << said;
    }
}

// A reader that opens the file again and again while it is replaced sees
// one whole version or the other, never a mix or a part.
TEST(Fs, AReaderNeverSeesAHalfReplacedFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    const QByteArray versions[] = {pattern(300000, 'A'), pattern(100000, 'b')};
    Fs::replaceAtomically(path, versions[0]);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (!stop) {
            const QByteArray got = Fs::readFile(path);
            if (got != versions[0] && got != versions[1])
                ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 200; ++i)
        Fs::replaceAtomically(path, versions[i % 2]);
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(Fs::readFile(path), versions[1]);
    // No temporary file is left behind, and the mode is as asked.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("settings.ini")});
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Fs, AnAbandonedReplacementLeavesTheOldFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("body.HTM"));
    Fs::replaceAtomically(path, "old");
    {
        Fs::AtomicFile file(path);
        file.write("new but never committed");
    }
    EXPECT_EQ(Fs::readFile(path), QByteArray("old"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1);
}

TEST(Fs, ErrorsNameTheFileAndTheReason)
{
    QTemporaryDir dir;
    const QString missingFolder = dir.filePath(QStringLiteral("no/such/folder/file.txt"));
    const QString folder = dir.path();
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo"))).constData(), 0600), 0);
    struct Case {
        std::function<void()> op;
        QString path;
        long number;
    };
    const Case cases[] = {
        {[&] { Fs::readFile(missingFolder); }, missingFolder, ErrNo::FileNotFound},
        {[&] { Fs::readFile(folder); }, folder, ErrNo::PathFileAccess},
        // A FIFO in a file's place neither blocks nor counts as a file.
        {[&] { Fs::readFile(dir.filePath(QStringLiteral("fifo"))); }, dir.filePath(QStringLiteral("fifo")), ErrNo::PathFileAccess},
        {[&] { Fs::replaceAtomically(missingFolder, "x"); }, missingFolder, ErrNo::FileNotFound},
        {[&] { Fs::open(missingFolder, O_RDONLY); }, missingFolder, ErrNo::FileNotFound},
        {[&] { Fs::writeAll(-1, "x", QStringLiteral("/some/file")); }, QStringLiteral("/some/file"), ErrNo::PathFileAccess},
        // A full disk has a number of its own: the pages say so.
        {[&] { Fs::writeAll(Fs::open(QStringLiteral("/dev/full"), O_WRONLY).get(), "x", QStringLiteral("/dev/full")); },
         QStringLiteral("/dev/full"), ErrNo::DiskFull},
    };
    for (const Case& c : cases) {
        try {
            c.op();
            ADD_FAILURE() << "no error for " << c.path.toStdString();
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.number, c.number) << e.description.toStdString();
            EXPECT_TRUE(e.description.contains(c.path)) << e.description.toStdString();
            EXPECT_TRUE(e.description.contains(QLatin1String(": "))) << e.description.toStdString();
        }
    }
}

// The folder's names and contents, to compare before and after a save.
QMap<QString, QByteArray> snapshot(const QString& folder)
{
    QMap<QString, QByteArray> files;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
        files.insert(name, Fs::readFile(folder + QLatin1Char('/') + name));
    return files;
}

TEST(SaveSet, AFailedSaveLeavesTheFolderAsItWas)
{
    QTemporaryDir dir;
    const QString body = dir.filePath(QStringLiteral("1.htm"));
    const QString other = dir.filePath(QStringLiteral("2.htm"));
    const QString upload = dir.filePath(QStringLiteral("upload.tmp"));
    Fs::replaceAtomically(body, "old body");
    Fs::replaceAtomically(other, "other");
    Fs::replaceAtomically(upload, "uploaded");
    const auto before = snapshot(dir.path());
    {
        Fs::SaveSet files;
        files.write(body, "new body");
        files.write(body, "newer body");   // the first content stays the one put back
        files.write(dir.filePath(QStringLiteral("3.htm")), "new file");
        files.remove(other);
        files.move(upload, dir.filePath(QStringLiteral("a.bin")), true);
        EXPECT_EQ(Fs::readFile(body), "newer body");
        EXPECT_FALSE(QFile::exists(other));
        // Going without commit(): as after an exception.
    }
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(SaveSet, ACommittedSaveKeepsOnlyTheNewFiles)
{
    QTemporaryDir dir;
    const QString body = dir.filePath(QStringLiteral("1.htm"));
    const QString other = dir.filePath(QStringLiteral("2.htm"));
    const QString upload = dir.filePath(QStringLiteral("upload.tmp"));
    Fs::replaceAtomically(body, "old body");
    Fs::replaceAtomically(other, "other");
    Fs::replaceAtomically(upload, "uploaded");
    // The hook runs once, before the first file is dropped (the database
    // flushes there), and only for a set that drops something.
    QStringList seen;
    Fs::SaveSet::setBeforeDropping([&] { seen << QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).join(QLatin1Char(',')); });
    {
        Fs::SaveSet fresh;
        fresh.write(dir.filePath(QStringLiteral("3.htm")), "new file");
        fresh.commit();
    }
    EXPECT_TRUE(seen.isEmpty());
    Fs::SaveSet files;
    files.write(body, "new body");
    files.remove(other);
    files.move(upload, dir.filePath(QStringLiteral("a.bin")));
    const int before = int(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size());
    files.commit();
    Fs::SaveSet::setBeforeDropping(nullptr);
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(int(seen.first().count(QLatin1Char(',')) + 1), before);   // nothing dropped yet
    files.rollback();   // nothing left to undo
    QMap<QString, QByteArray> expected{{QStringLiteral("1.htm"), "new body"}, {QStringLiteral("3.htm"), "new file"},
                                       {QStringLiteral("a.bin"), "uploaded"}};
    EXPECT_EQ(snapshot(dir.path()), expected);
}

TEST(SaveSet, AWriteThatCannotHappenThrowsAndUndoesTheRest)
{
    QTemporaryDir dir;
    const QString body = dir.filePath(QStringLiteral("1.htm"));
    Fs::replaceAtomically(body, "old body");
    const auto before = snapshot(dir.path());
    {
        Fs::SaveSet files;
        files.write(body, "new body");
        EXPECT_THROW(files.write(dir.filePath(QStringLiteral("no/such/folder/x")), "x"), RuntimeError);
    }
    EXPECT_EQ(snapshot(dir.path()), before);
}

// A set holds the paths it touched until it ends: a set on the loop
// (Busy::Fail) is refused them, and a free name stays the claimer's.
TEST(SaveSet, APathHeldByALiveSetIsRefusedUntilItEnds)
{
    QTemporaryDir dir;
    const QString body = dir.filePath(QStringLiteral("1.htm"));
    const QString fresh = dir.filePath(QStringLiteral("fresh.bin"));
    Fs::replaceAtomically(body, "old body");
    auto holder = std::make_unique<Fs::SaveSet>();
    holder->write(body, "held body");
    EXPECT_TRUE(holder->claimIfFree(fresh));
    {
        Fs::SaveSet other;
        EXPECT_FALSE(other.claimIfFree(fresh)) << "claimed by the holder";
        EXPECT_FALSE(other.claimIfFree(body)) << "a file is there";
        try {
            other.write(body, "other body");
            ADD_FAILURE() << "a held path was written";
        } catch (const RuntimeError& e) {
            EXPECT_TRUE(e.description.contains(QStringLiteral("1.htm"))) << e.description.toStdString();
        }
        EXPECT_THROW(other.remove(body), RuntimeError);
    }
    EXPECT_EQ(Fs::readFile(body), "held body");
    holder->rollback();
    EXPECT_EQ(Fs::readFile(body), "old body");
    EXPECT_FALSE(QFile::exists(fresh));

    Fs::SaveSet after;
    EXPECT_TRUE(after.claimIfFree(fresh));
    after.write(body, "after body");
    after.commit();
    EXPECT_EQ(Fs::readFile(body), "after body");
}

// A set on a worker (Busy::Wait) waits for the path instead, and starts
// from what the holder left: the holder's undo never puts an old content
// back over the waiter's.
TEST(SaveSet, AWaitingSetStartsAfterTheHolderEnds)
{
    QTemporaryDir dir;
    const QString body = dir.filePath(QStringLiteral("1.htm"));
    Fs::replaceAtomically(body, "old body");
    auto holder = std::make_unique<Fs::SaveSet>();
    holder->write(body, "held body");
    std::atomic<bool> wrote{false};
    std::thread worker([&] {
        Fs::SaveSet files(Fs::SaveSet::Busy::Wait);
        files.write(body, "worker body");
        wrote = true;
        files.commit();
    });
    // Whatever the worker has done so far, it has not written yet.
    EXPECT_FALSE(wrote.load());
    holder->rollback();
    worker.join();
    EXPECT_TRUE(wrote.load());
    const QMap<QString, QByteArray> expected{{QStringLiteral("1.htm"), "worker body"}};
    EXPECT_EQ(snapshot(dir.path()), expected);
}

}   // namespace
