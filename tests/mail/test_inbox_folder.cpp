/*
 * Tests the handling of the spool folder: which files are ready, which of them to try next, and
 * what is left behind when a mail is refused. SpoolFiles gives the names in order, and Attempts
 * picks from such a list while holding back files that failed. KeepAsBad and BouncedLine record a
 * refusal on disk and as a log line. Attempts gets the time as an argument, so its pauses are
 * tested without waiting.
 */
#include "server/mail/InboxFolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void writeFile(const QString& path, const QByteArray& bytes, const QDateTime& stamp)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    // The bytes are flushed by the close before the time is set, so no later write moves it.
    // Reopening with ReadWrite matters, as WriteOnly alone would empty the file.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(stamp, QFileDevice::FileModificationTime));
}

TEST(InboxFolder, TakesOnlyFinishedSpoolFilesOldestFirst)
{
    QTemporaryDir dir;
    const QString d = dir.path() + QLatin1Char('/');
    // The files to be skipped get this oldest time, so any taken by mistake would come first.
    // Among the good ones, 2000000 is older than 1000000, which sorting by name alone would get
    // wrong.
    const QDateTime t0 = QDateTime::currentDateTime().addSecs(-100);
    writeFile(d + "2000000.txt", "b", t0.addSecs(10));
    writeFile(d + "1000000.txt", "a", t0.addSecs(20));
    writeFile(d + "0500000.txt", "c", t0.addSecs(10));   // same time: by name
    writeFile(d + "3000000.tmp", "x", t0);               // still being received
    writeFile(d + "4000000.bad", "x", t0);
    writeFile(d + "notes.txt", "x", t0);
    writeFile(d + "12a.txt", "x", t0);
    QDir(d).mkdir("5000000.txt");   // a folder
    // The target exists, so the entry is left out for being a link and not for being broken.
    ASSERT_EQ(::symlink("/etc/passwd", QFile::encodeName(d + "6000000.txt").constData()), 0);
    EXPECT_EQ(Inbox::SpoolFiles(d), QStringList({"0500000.txt", "2000000.txt", "1000000.txt"}));
    EXPECT_TRUE(Inbox::SpoolFiles(d + "missing").isEmpty());
}

TEST(InboxFolder, FailingFilesWaitAGrowingPauseBehindTheOthers)
{
    Inbox::Attempts attempts(1000, 8000);
    const QStringList files{"1.txt", "2.txt", "3.txt"};
    EXPECT_EQ(attempts.pick(files, 0), "1.txt");
    EXPECT_EQ(attempts.failed("1.txt", 0), 1);
    EXPECT_EQ(attempts.pick(files, 0), "2.txt");
    attempts.failed("2.txt", 0);
    attempts.failed("3.txt", 0);
    EXPECT_TRUE(attempts.pick(files, 999).isEmpty()) << "every file pauses";
    EXPECT_EQ(attempts.pick(files, 1000), "1.txt");
    attempts.forget("3.txt");
    // Forgetting a file clears its pause, so it is due at time 0 again while the other two still
    // wait.
    EXPECT_EQ(attempts.pick(files, 0), "3.txt");
    EXPECT_TRUE(attempts.pick({}, 0).isEmpty());

    // 1 s, 2 s, 4 s, then the ceiling; a file is never given up.
    const qint64 pauses[] = {1000, 2000, 4000, 8000, 8000};
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(attempts.pauseAfter(n), pauses[n - 1]) << n;
    qint64 now = 0;
    // Starts at 2 because 1.txt has already failed once above. Each round checks both sides of the
    // limit: failing at 0 for the second time, it is held at 1999 and due at 2000; failing then,
    // it is due at 6000.
    for (int n = 2; n <= 30; ++n) {
        EXPECT_EQ(attempts.failed("1.txt", now), n);
        EXPECT_TRUE(attempts.pick({"1.txt"}, now + attempts.pauseAfter(n) - 1).isEmpty());
        now += attempts.pauseAfter(n);
        EXPECT_EQ(attempts.pick({"1.txt"}, now), "1.txt");
    }
}

TEST(InboxFolder, KeepsARejectedMessageAsBad)
{
    QTemporaryDir dir;
    const QString d = dir.path();
    // The encoded subject and the =F6 must reach the .bad file undecoded, byte for byte.
    const QByteArray raw = "Return-Path: <a@b.c>\r\nSubject: =?utf-8?q?x?=\r\n\r\nsch=F6n\r\n";
    writeFile(d + "/0012345.txt", raw, QDateTime::currentDateTime());
    Inbox::KeepAsBad(d, "0012345.txt", "User does not exist: a@b.c\r\nInjected: yes", raw);
    EXPECT_FALSE(QFile::exists(d + "/0012345.txt"));
    QFile bad(d + "/0012345.bad");
    ASSERT_TRUE(bad.open(QIODevice::ReadOnly));
    const QByteArray kept = bad.readAll();
    // The reason is one line, then comes a blank line, the mail as it was, and a final line break.
    // Line breaks within the reason are written as \r\n in letters, so text quoted from a mail
    // cannot add a line.
    EXPECT_EQ(kept, "User does not exist: a@b.c\\r\\nInjected: yes\r\n\r\n" + raw + "\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(bad.fileName()).constData(), &st), 0);
    // The mask leaves only the permission bits: a kept mail is private, readable and writable by
    // its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Inbox::BadName("0012345.txt"), "0012345.bad");
}

TEST(InboxFolder, BouncedLineIsOneLine)
{
    // An afternoon time and a one-digit month and day show the format: no zero before the month,
    // one before the day, and 15:05 as 03:05p.
    const QDateTime when(QDate(2026, 7, 4), QTime(15, 5));
    EXPECT_EQ(Inbox::BouncedLine(when, "0012345.txt", "Invalid mailing list specified: a\r\nb"),
              "7/04/2026 03:05p Bounced: 0012345.txt: Invalid mailing list specified: a\\r\\nb");
}

}   // namespace
