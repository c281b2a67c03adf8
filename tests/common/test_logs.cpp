/*
 * Compares log text with exact strings and checks how that text reaches disk. The LogFormat tests
 * pass fixed times, so their results do not depend on the clock. The LogsTest fixture puts a fresh
 * CLogs over a temporary folder into the global oLogs, which LogEvent, WriteErrorLog, LogError and
 * LogAccess write through, and reads the files back without their stamps. The last test uses
 * CLogFile directly, from two forked processes appending to one file.
 */
#include "QtPrinters.h"
#include "common/Logs.h"
#include "common/Version.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

QString readText(const QString& path)
{
    // A file that cannot be opened reads as empty text, so a caller cannot tell a missing log from
    // an empty one.
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

// Strips the leading "M/DD/YYYY hh:nna/p " stamp of every line after checking it.
QString withoutStamps(const QString& text)
{
    // MultilineOption lets ^ match after each line break, so every entry in the file loses its
    // stamp. Continuation lines, which begin with a tab, do not match and stay as they are. A
    // stamp in another shape also stays, and the comparison in the test then fails.
    static const QRegularExpression stamp(QStringLiteral("^\\d{1,2}/\\d{2}/\\d{4} \\d{2}:\\d{2}[ap] "),
                                          QRegularExpression::MultilineOption);
    QString out = text;
    return out.replace(stamp, QString());
}

TEST(LogFormatTest, StampIsMonthDayYearAndTwelveHourClock)
{
    struct Case {
        QDateTime when;
        const char* text;
    };
    // Hour 0 shows as 12a and hour 12 as 12p. The month has no leading zero while the day and hour
    // do, and seconds are dropped, not rounded: 11:59:59 gives 11:59a.
    const Case cases[] = {
        {QDateTime(QDate(1998, 7, 4), QTime(15, 5)), "7/04/1998 03:05p"},
        {QDateTime(QDate(2026, 12, 14), QTime(0, 30)), "12/14/2026 12:30a"},
        {QDateTime(QDate(2026, 1, 1), QTime(12, 0)), "1/01/2026 12:00p"},
        {QDateTime(QDate(2026, 1, 31), QTime(11, 59, 59)), "1/31/2026 11:59a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LogFormat::Stamp(c.when), QString::fromUtf8(c.text));
}

TEST(LogFormatTest, AccessLineIsCombinedFormatWithTheRealOffset)
{
    // The user is left unset here, which gives the dash after the server name.
    LogFormat::AccessFields f;
    f.remoteAddress = QStringLiteral("192.0.2.7");
    f.serverName = QStringLiteral("board.example.org");
    f.method = QStringLiteral("GET");
    f.path = QStringLiteral("/~main/READ?3");
    f.bytes = 5120;
    // A quote inside a quoted field gets a backslash, so it cannot end the field early. The line
    // break in the user agent below becomes the visible text \r\n, which keeps one request on one
    // line.
    f.referer = QStringLiteral("http://x/\"quoted\"");
    f.userAgent = QStringLiteral("Agent\r\nInjected: yes");

    // An offset of five and a half hours shows that the minutes of the offset are written too. New
    // York, further down, covers a negative one; in January it is -0500.
    const QDateTime india(QDate(2026, 3, 5), QTime(9, 7, 3), QTimeZone("Asia/Kolkata"));
    EXPECT_EQ(LogFormat::AccessLine(f, india),
              QStringLiteral("192.0.2.7 board.example.org - [05/Mar/2026:09:07:03 +0530] \"GET /~main/READ?3 HTTP/1.0\" "
                             "200 5120 \"http://x/\\\"quoted\\\"\" \"Agent\\r\\nInjected: yes\""));

    // With a user set, the name takes the place of the dash; the other fields keep their values
    // from above.
    f.authUser = QStringLiteral("jane");
    const QDateTime utc(QDate(2026, 12, 14), QTime(23, 0, 0), Qt::UTC);
    EXPECT_TRUE(LogFormat::AccessLine(f, utc).startsWith(QStringLiteral("192.0.2.7 board.example.org jane [14/Dec/2026:23:00:00 +0000] ")));
    const QDateTime newYork(QDate(2026, 1, 10), QTime(8, 0, 0), QTimeZone("America/New_York"));
    EXPECT_TRUE(LogFormat::AccessLine(f, newYork).contains(QStringLiteral(":08:00:00 -0500]")));
}

// The stamps of a second (or a minute) are kept for the next line: lines
// in turn at the edges of a second, a minute and a day, in zones one after
// the other, and at one instant in two zones, each get their own.
TEST(LogFormatTest, StampsInTurnEachShowTheirOwnTime)
{
    const QTimeZone india("Asia/Kolkata");
    // One second after t0 is midnight UTC and, at the same instant, 05:30 in Kolkata. A kept stamp
    // therefore has to be matched by zone as well as by instant.
    const QDateTime t0(QDate(2026, 3, 5), QTime(23, 59, 59), Qt::UTC);
    struct Case {
        QDateTime when;
        const char* stamp;
        const char* access;
    };
    // The order of the rows matters, because each call may meet the stamp kept from the row
    // before. The last two rows lie half a second either side of the 1970 epoch: dividing -500 ms
    // by 1000 with truncation gives 0, the same second as +500 ms, so times before the epoch must
    // round down.
    const Case cases[] = {
        {t0, "3/05/2026 11:59p", "05/Mar/2026:23:59:59 +0000"},
        {t0, "3/05/2026 11:59p", "05/Mar/2026:23:59:59 +0000"},
        {t0.addMSecs(999), "3/05/2026 11:59p", "05/Mar/2026:23:59:59 +0000"},
        {t0.addSecs(1), "3/06/2026 12:00a", "06/Mar/2026:00:00:00 +0000"},
        {t0.addSecs(1).toTimeZone(india), "3/06/2026 05:30a", "06/Mar/2026:05:30:00 +0530"},
        {QDateTime(QDate(2026, 3, 6), QTime(0, 0, 0), india), "3/06/2026 12:00a", "06/Mar/2026:00:00:00 +0530"},
        {QDateTime(QDate(2026, 3, 6), QTime(0, 0, 0), Qt::UTC), "3/06/2026 12:00a", "06/Mar/2026:00:00:00 +0000"},
        {QDateTime(QDate(2026, 3, 6), QTime(0, 0, 1), Qt::UTC), "3/06/2026 12:00a", "06/Mar/2026:00:00:01 +0000"},
        {QDateTime(QDate(1969, 12, 31), QTime(23, 59, 59, 500), Qt::UTC), "12/31/1969 11:59p", "31/Dec/1969:23:59:59 +0000"},
        {QDateTime(QDate(1970, 1, 1), QTime(0, 0, 0, 500), Qt::UTC), "1/01/1970 12:00a", "01/Jan/1970:00:00:00 +0000"},
    };
    LogFormat::AccessFields f;
    f.method = QStringLiteral("GET");
    for (const Case& c : cases) {
        EXPECT_EQ(LogFormat::Stamp(c.when), QString::fromUtf8(c.stamp)) << c.access;
        EXPECT_TRUE(LogFormat::AccessLine(f, c.when).contains(QLatin1Char('[') + QString::fromUtf8(c.access) + QLatin1Char(']')))
            << LogFormat::AccessLine(f, c.when).toStdString();
    }
}

TEST(LogFormatTest, EveryControlCharacterIsWrittenEscaped)
{
    // The input is a QString so that it can hold a NUL in the middle, where a C string would end.
    struct Case {
        QString in;
        const char* out;
    };
    const Case cases[] = {
        {QStringLiteral("plain %1 text"), "plain %1 text"},
        {QStringLiteral("a\r\nb\tc"), "a\\r\\nb\\tc"},
        {QStringLiteral("esc") + QChar(0x1b) + QStringLiteral("[2J"), "esc\\x1b[2J"},
        {QStringLiteral("nul") + QChar(0) + QStringLiteral("end"), "nul\\x00end"},
        {QStringLiteral("del") + QChar(0x7f) + QChar(0x9b) + QStringLiteral("1m"), "del\\x7f\\x9b1m"},
        {QStringLiteral("line") + QChar(0x2028) + QStringLiteral("sep"), "line\\u2028sep"},
        {QStringLiteral("caf\u00e9 \u65e5\u672c"), "caf\u00e9 \u65e5\u672c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LogFormat::OneLine(c.in), QString::fromUtf8(c.out)) << c.out;
}

// A "%" in any field stays in that field: nothing is substituted into text
// that already holds outside input.
TEST(LogFormatTest, PercentSequencesNeverMoveAField)
{
    LogFormat::AccessFields f;
    f.remoteAddress = QStringLiteral("192.0.2.7");
    f.serverName = QStringLiteral("px");
    // The user field has no quotes around it, so its space is written as an underscore; otherwise
    // the rest of the line would shift by one field.
    f.authUser = QStringLiteral("%9 me");
    f.method = QStringLiteral("GET");
    // Chained QString::arg calls would replace markers such as %1 inside this path with the values
    // of later fields.
    f.path = QStringLiteral("/~main/read%0%1%8%10") + QChar(0x1b);
    f.bytes = 42;
    f.referer = QStringLiteral("%0");
    f.userAgent = QStringLiteral("%1%2");
    const QDateTime utc(QDate(2026, 12, 14), QTime(23, 0, 0), Qt::UTC);
    EXPECT_EQ(LogFormat::AccessLine(f, utc),
              QStringLiteral("192.0.2.7 px %9_me [14/Dec/2026:23:00:00 +0000] \"GET /~main/read%0%1%8%10\\x1b HTTP/1.0\" "
                             "200 42 \"%0\" \"%1%2\""));
    // Taking the text from the third comma on drops the revision, date and time, so the result
    // does not depend on the time zone of the machine.
    EXPECT_EQ(LogFormat::TimingLine(3, QStringLiteral("/~main/%0%1"), 0.5f, utc.toLocalTime()).section(QLatin1Char(','), 3),
              QStringLiteral("3,/~main/%0%1,0.5"));
}

TEST(LogFormatTest, TimingLine)
{
    // Month, day and hour are written without leading zeros on a 12-hour clock: 16:04:05 becomes
    // 4:04:05 PM.
    const QDateTime when(QDate(2026, 2, 3), QTime(16, 4, 5));
    EXPECT_EQ(LogFormat::TimingLine(4, QStringLiteral("/~main/READ"), 0.015f, when),
              QStringLiteral("%1,2/3/2026,4:04:05 PM,4,/~main/READ,0.015").arg(Version::Revision));
    // A whole number has no decimal point, and a very small one turns to an exponent of two
    // digits. The 0.015 above shows that the float is not widened to its inexact double digits.
    EXPECT_EQ(LogFormat::SingleText(2.0f), QStringLiteral("2"));
    EXPECT_EQ(LogFormat::SingleText(0.00001f), QStringLiteral("1E-05"));
}

class LogsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
        // folder.
        ASSERT_TRUE(dir.isValid());
        oLogs = new CLogs;
        oLogs->AddLog(QStringLiteral("parlorix.log"), dir.filePath(QStringLiteral("parlorix.log")));
        oLogs->AddLog(QStringLiteral("error.log"), dir.filePath(QStringLiteral("error.log")));
    }
    void TearDown() override
    {
        delete oLogs;
        oLogs = nullptr;
        // The hook is shared by the whole process, so one set in a test would add its errors to
        // the entries of later tests.
        SetPendingDatabaseErrorsHook(nullptr);
    }
    QString events() { return withoutStamps(readText(dir.filePath(QStringLiteral("parlorix.log")))); }
    QString errors() { return withoutStamps(readText(dir.filePath(QStringLiteral("error.log")))); }
    // TearDown runs before members are destroyed, so the logs are gone before the folder is
    // removed.
    QTemporaryDir dir;
};

TEST_F(LogsTest, EventAndErrorLogLines)
{
    // An empty event writes nothing, not even a stamp: the expected text starts with the second
    // call.
    LogEvent(QString());
    LogEvent(QStringLiteral("Server started"));
    LogEvent(QStringLiteral("user said\r\nFAKE LINE"));
    WriteErrorLog(QStringLiteral("Load abort #2: Parlorix is already running"));
    EXPECT_EQ(events(), QStringLiteral("Server started\r\nuser said\\r\\nFAKE LINE\r\n"));
    EXPECT_EQ(errors(), Version::full() + QStringLiteral(",Load abort #2: Parlorix is already running\r\n"));
}

TEST_F(LogsTest, LogErrorEntries)
{
    // The source of the error is put before the procedure name with a dot between them. The error
    // log gets the same text after the product title, where WriteErrorLog puts the full version.
    const RuntimeError err(3061, QStringLiteral("Too few parameters"), QStringLiteral("DAO.Database"));
    LogError(QStringLiteral("CForum.LoadMsgs"), err);
    EXPECT_EQ(events(), QStringLiteral("ERROR #3061: DAO.Database.CForum.LoadMsgs(): Too few parameters\r\n"));
    EXPECT_EQ(errors(), Version::productTitle() + QStringLiteral(",ERROR #3061: DAO.Database.CForum.LoadMsgs(): Too few parameters\r\n"));
}

TEST_F(LogsTest, LogErrorWithStatementAndPendingDatabaseErrors)
{
    // With a statement given, the entry spans several lines, and the place of the description is
    // taken by the list of pending database errors. No hook is set yet, so that list is an empty
    // indented line.
    const RuntimeError err(3075, QStringLiteral("Syntax error"), QStringLiteral("ParlorixServer"));
    LogError(QStringLiteral("CDatabase.execute"), err, QStringLiteral("DELETE FROM x"));
    EXPECT_EQ(events(), QStringLiteral("ERROR #3075: ParlorixServer.CDatabase.execute(): \r\n\t\r\n\tStatement: DELETE FROM x\r\n"));

    // Deleting the name does not stop an open descriptor from writing to the old file, so the log
    // is also registered again to start a new one.
    QFile::remove(dir.filePath(QStringLiteral("parlorix.log")));
    oLogs->RemoveLog(QStringLiteral("parlorix.log"));
    oLogs->AddLog(QStringLiteral("parlorix.log"), dir.filePath(QStringLiteral("parlorix.log")));
    // Each pending error gets its own indented line with the number of err. A line break inside an
    // error is escaped, while those that lay out the entry are real.
    SetPendingDatabaseErrorsHook([] { return QStringList{QStringLiteral("first"), QStringLiteral("second\nline")}; });
    LogError(QStringLiteral("CDatabase.query=GetUser"), err, QStringLiteral("SELECT 1"));
    EXPECT_EQ(events(), QStringLiteral("ERROR #3075: ParlorixServer.CDatabase.query=GetUser(): \r\n\t"
                                       "#3075: first\r\n\t#3075: second\\nline\r\n\tStatement: SELECT 1\r\n"));
}

TEST_F(LogsTest, RegistrationRules)
{
    // A second registration of a name keeps the first file.
    oLogs->AddLog(QStringLiteral("ERROR.LOG"), dir.filePath(QStringLiteral("other.log")));
    WriteErrorLog(QStringLiteral("x"));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("other.log"))));
    EXPECT_EQ(errors(), Version::full() + QStringLiteral(",x\r\n"));

    // Unknown names and unopenable files lose the line quietly.
    oLogs->WriteTo(QStringLiteral("nobody.log"), QStringLiteral("lost"));
    oLogs->AddLog(QStringLiteral("bad"), dir.filePath(QStringLiteral("no/such/folder/bad.log")));
    oLogs->WriteTo(QStringLiteral("bad"), QStringLiteral("lost"));
    // The two logs of the fixture and "bad" are counted. A log whose file cannot be opened stays
    // registered, and the repeated name adds nothing.
    EXPECT_EQ(oLogs->Count(), 3);
}

TEST_F(LogsTest, AccessLogOnlyWithLoggingAndABoard)
{
    oLogs->AddLog(QStringLiteral("main"), dir.filePath(QStringLiteral("main.log")));
    LogFormat::AccessFields f;
    f.method = QStringLiteral("GET");
    LogAccess(false, QStringLiteral("main"), f);
    LogAccess(true, QString(), f);
    EXPECT_TRUE(readText(dir.filePath(QStringLiteral("main.log"))).isEmpty());
    // Board names match without regard to case. The path is unset, which leaves two blanks in a
    // row in the request text.
    LogAccess(true, QStringLiteral("MAIN"), f);
    EXPECT_TRUE(readText(dir.filePath(QStringLiteral("main.log"))).contains(QStringLiteral("\"GET  HTTP/1.0\" 200 0")));
    LogAccess(true, QStringLiteral("unregistered"), f);   // a board created while logging was off
}

TEST(LogFileTest, TwoProcessesAppendWholeLines)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("smtp.log"));
    constexpr int lines = 300;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        // A child must leave through _exit: returning would run the remaining tests a second time
        // and remove the temporary folder while the other process still writes to it.
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            CLogFile f;
            if (!f.OpenFile(path))
                ::_exit(1);
            // Each process fills its lines with a letter of its own, so a line mixed from both
            // would fail the comparison of the body.
            const QString body(200, QChar(u'a' + c));
            for (int i = 0; i < lines; ++i)
                f.WriteTo(QStringLiteral("%1 %2 %3").arg(c).arg(i).arg(body));
            ::_exit(0);
        }
    }
    for (pid_t pid : children) {
        int status = 0;
        // Both children must have ended before the file is read, or the line count could come up
        // short.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const QStringList got = readText(path).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(got.size(), 2 * lines);
    // The two processes may interleave in any way, but the lines of each one must keep their
    // order, so each has its own counter.
    int next[2] = {0, 0};
    for (const QString& line : got) {
        const QStringList parts = line.split(QLatin1Char(' '));
        ASSERT_EQ(parts.size(), 3) << line.toStdString();
        const int c = parts[0].toInt();
        EXPECT_EQ(parts[1].toInt(), next[c]++);
        EXPECT_EQ(parts[2], QString(200, QChar(u'a' + c)));
    }
}

}   // namespace
