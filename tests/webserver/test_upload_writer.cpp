#include "common/Async.h"
#include "platform/webserver/UploadWriter.h"
#include "support/TestApp.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace {

using pxweb::UploadWriter;
using testsupport::app;
using testsupport::waitUntil;

QByteArray pattern(qsizetype n, int seed)
{
    QByteArray b(n, '\0');
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char((i * 131 + seed) % 251);
    return b;
}

int openNew(const QString& path) { return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// One read of at most 64 KB from the pipe, without waiting.
QByteArray readSome(int fd)
{
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? QByteArray(buf, n) : QByteArray();
}

class UploadWriterTest : public ::testing::Test {
protected:
    void SetUp() override { app(); }
    void TearDown() override { Async::waitForIdle(5000); }
    QObject context;
};

// Many pieces handed over for two files at once come out in order, each file
// whole, and the wake for "done" comes once, after the last close.
TEST_F(UploadWriterTest, PiecesOfSeveralFilesAreWrittenInOrderAndDoneWakesOnce)
{
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a")), b = dir.filePath(QStringLiteral("b"));
    const QByteArray one = pattern(3 * 1024 * 1024 + 17, 1), two = pattern(700000, 2);
    const int fa = openNew(a), fb = openNew(b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    auto writer = UploadWriter::create();
    for (qsizetype at = 0; at < one.size(); at += 65536) {
        writer->write(fa, one.constData() + at, qMin<qsizetype>(65536, one.size() - at));
        if (at < two.size())
            writer->write(fb, two.constData() + at, qMin<qsizetype>(65536, two.size() - at));
    }
    writer->close(fb);
    writer->close(fa);
    int wakes = 0;
    if (writer->whenDone(&context, [&] { ++wakes; })) {
        ASSERT_TRUE(waitUntil([&] { return wakes > 0; }));
    } else {
        wakes = 1;   // it was quicker than the question
    }
    waitUntil([] { return false; }, 30);
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(writer->done());
    EXPECT_FALSE(writer->failed());
    EXPECT_EQ(writer->backlog(), 0);
    EXPECT_TRUE(readAll(a) == one);
    EXPECT_TRUE(readAll(b) == two);
    // Both descriptors were closed by the writer.
    EXPECT_EQ(::fcntl(fa, F_GETFD), -1);
    EXPECT_EQ(::fcntl(fb, F_GETFD), -1);
}

// A pipe that is not read holds the writer: the backlog shows, the wake for
// "below" comes only once the reader has taken enough, and a given-up body
// drops the rest and still closes its file.
TEST_F(UploadWriterTest, TheBacklogWakesBelowItsMarkAndAnAbandonedBodyOnlyCloses)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int readEnd = fds[0], writeEnd = fds[1];
    ASSERT_EQ(::fcntl(readEnd, F_SETFL, O_NONBLOCK), 0);
    ASSERT_GE(::fcntl(writeEnd, F_SETPIPE_SZ, 65536), 0);
    auto writer = UploadWriter::create();
    const QByteArray chunk = pattern(64 * 1024, 3);
    for (int i = 0; i < 32; ++i)   // 2 MB, far more than the pipe holds
        writer->write(writeEnd, chunk.constData(), chunk.size());
    EXPECT_GT(writer->backlog(), UploadWriter::PauseBytes);
    bool woken = false;
    ASSERT_TRUE(writer->whenBelow(UploadWriter::ResumeBytes, &context, [&] { woken = true; }));

    QByteArray received;
    // Read slowly, and no more once the backlog is down to the mark.
    ASSERT_TRUE(waitUntil([&] {
        if (writer->backlog() <= UploadWriter::ResumeBytes)
            return true;
        received += readSome(readEnd);
        return false;
    }));
    ASSERT_TRUE(waitUntil([&] { return woken; }));
    EXPECT_LE(writer->backlog(), UploadWriter::ResumeBytes);
    EXPECT_FALSE(writer->done());

    // Give the body up: what is queued is dropped, the file still closed.
    writer->close(writeEnd);
    writer->abandon();
    bool eof = false;
    ASSERT_TRUE(waitUntil([&] {
        char buf[65536];
        const ssize_t n = ::read(readEnd, buf, sizeof buf);
        if (n > 0)
            received.append(buf, n);
        eof = n == 0;
        return eof;
    }));
    EXPECT_TRUE(writer->done());
    EXPECT_EQ(writer->backlog(), 0);
    EXPECT_LT(received.size(), 32 * chunk.size());
    EXPECT_EQ(received.size() % chunk.size(), 0);   // whole pieces, in order
    for (qsizetype at = 0; at < received.size(); at += chunk.size())
        EXPECT_TRUE(received.mid(at, chunk.size()) == chunk);
    ::close(readEnd);
}

// A write the system refuses marks the writer failed, wakes whoever waits,
// skips what follows and still closes the file.
TEST_F(UploadWriterTest, AFailedWriteIsReportedAndWakesTheWaiter)
{
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        GTEST_SKIP() << "no /dev/full";
    auto writer = UploadWriter::create();
    const QByteArray chunk = pattern(4096, 4);
    writer->write(full, chunk.constData(), chunk.size());
    writer->write(full, chunk.constData(), chunk.size());
    writer->close(full);
    bool woken = false;
    if (writer->whenDone(&context, [&] { woken = true; })) {
        ASSERT_TRUE(waitUntil([&] { return woken; }));
    }
    ASSERT_TRUE(waitUntil([&] { return writer->done(); }));
    EXPECT_TRUE(writer->failed());
    EXPECT_EQ(writer->error(), ENOSPC);
    EXPECT_EQ(writer->backlog(), 0);
    EXPECT_EQ(::fcntl(full, F_GETFD), -1);
    // Once failed, asking to wait returns at once.
    EXPECT_FALSE(writer->whenBelow(0, &context, [] {}));
}

}   // namespace
