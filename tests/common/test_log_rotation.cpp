#include "QtPrinters.h"
#include "common/LogRotation.h"
#include "common/Logs.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QStringList linesOf(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
}

// Two writers of one log, each with its descriptor kept open (the server
// and the mail receiver), and one that opens the log for every line (a chat
// room): lines numbered 0..n-1 in turns. The log is moved aside at 100
// bytes keeping two old files; the newest lines survive in order, none
// twice, none lost between the files kept, and no file grows past its limit
// by more than a line.
TEST(LogRotation, WritersOfOneLogMoveItAsideInTurnAndKeepTheNewestFiles)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("x.log"));
    const LogRotation::Limit limit{100, 2};
    Fs::ScopedFd first, second;
    const int n = 40;
    for (int i = 0; i < n; ++i) {
        const QByteArray line = QStringLiteral("line %1 ..............\r\n").arg(i, 2, 10, QLatin1Char('0')).toUtf8();
        Fs::ScopedFd once;
        Fs::ScopedFd& fd = i % 3 == 0 ? first : i % 3 == 1 ? second : once;
        ASSERT_TRUE(LogRotation::Append(fd, log, line, limit, 0600)) << i;
    }
    EXPECT_FALSE(QFileInfo::exists(log + QStringLiteral(".3")));
    QStringList kept;
    for (const QString& path : {log + QStringLiteral(".2"), log + QStringLiteral(".1"), log}) {
        ASSERT_TRUE(QFileInfo::exists(path)) << path.toStdString();
        EXPECT_LE(QFileInfo(path).size(), 100) << path.toStdString();
        kept += linesOf(path);
    }
    ASSERT_FALSE(kept.isEmpty());
    for (int k = 0; k < kept.size(); ++k)
        EXPECT_TRUE(kept[k].startsWith(QStringLiteral("line %1 ").arg(n - kept.size() + k, 2, 10, QLatin1Char('0'))))
            << kept[k].toStdString();
    EXPECT_GE(kept.size(), 6);
}

TEST(LogRotation, AnUnlimitedLogAndAFirstLineLargerThanTheLimitStayWhole)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("y.log"));
    Fs::ScopedFd fd;
    ASSERT_TRUE(LogRotation::Append(fd, log, QByteArray(300, 'a'), LogRotation::Limit{100, 2}, 0600));
    EXPECT_FALSE(QFileInfo::exists(log + QStringLiteral(".1")));   // nothing to move aside yet
    ASSERT_TRUE(LogRotation::Append(fd, log, "b", LogRotation::Limit{100, 2}, 0600));
    EXPECT_EQ(QFileInfo(log + QStringLiteral(".1")).size(), 300);
    EXPECT_EQ(QFileInfo(log).size(), 1);

    // A registered log with a limit is moved aside by its own writes.
    CLogFile file;
    file.rotation = LogRotation::Limit{50, 1};
    ASSERT_TRUE(file.OpenFile(dir.filePath(QStringLiteral("z.log"))));
    for (int i = 0; i < 10; ++i)
        file.WriteTo(QStringLiteral("entry %1 of the log").arg(i));
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(QStringLiteral("z.log.1"))));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("z.log.2"))));
    EXPECT_EQ(linesOf(dir.filePath(QStringLiteral("z.log"))).last(), QStringLiteral("entry 9 of the log"));
    // Without a limit the log only grows.
    CLogFile plain;
    ASSERT_TRUE(plain.OpenFile(dir.filePath(QStringLiteral("w.log"))));
    for (int i = 0; i < 10; ++i)
        plain.WriteTo(QStringLiteral("entry %1 of the log").arg(i));
    EXPECT_EQ(linesOf(dir.filePath(QStringLiteral("w.log"))).size(), 10);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("w.log.1"))));
}

}   // namespace
