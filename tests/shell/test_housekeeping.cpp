/*
 * Drives the housekeeping timers by calling their handlers directly, with a clock the test sets,
 * so hours, nights and months pass without waiting. A test writes a setting or database rows,
 * moves the clock through tickAt() and then checks the event log, the Users rows, the caches or
 * the counters that the callbacks raise. The event log and the counters add up over a whole test,
 * so repeated cases compare against a count taken beforehand. MailHour, the mail run hook, the
 * settings write mode and one environment variable are process-wide, so they are put back
 * afterwards.
 */
#include "QtPrinters.h"
#include "data/ForumFixture.h"
#include "server/data/Maintenance.h"
#include "server/data/User.h"
#include "server/data/Message.h"
#include "server/shell/Housekeeping.h"
#include "server/shell/ServerStatus.h"

#include <QFileInfo>
#include <gmock/gmock.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Board 1 with conference 1 (from ForumFixture), a server window and the
// housekeeping timers on a clock the test moves. The daily mail run and the
// run mode are counted.
class HousekeepingTest : public ForumFixture {
protected:
    void SetUp() override
    {
        ForumFixture::SetUp();
        // Noon lies outside both the mail hour 7 set below and the nightly hour 4, so a test that
        // ticks at the starting clock sets off neither run.
        clock = QDateTime(QDate(2026, 3, 1), QTime(12, 0));
        SetDailyMailRunHook([this] { ++mailRuns; });
        // MailHour is a global that outlives the test, so its value is kept before 7 replaces it.
        savedMailHour = MailHour;
        MailHour = 7;
        restart();
    }
    void TearDown() override
    {
        // The keeper goes first because its callbacks capture this fixture and it was built on
        // window. The mail hook captures the fixture too and has to be cleared before the object
        // dies.
        keeper.reset();
        Registry::setWritesNeedTheFile(false);
        SetDailyMailRunHook(nullptr);
        MailHour = savedMailHour;
        ForumFixture::TearDown();
    }

    // A new process: the state of the timers is lost, the settings stay.
    void restart()
    {
        // The new object starts without the test's clock and run mode callback, so both must be
        // set again before the next tick. The window and the counters belong to the fixture and
        // carry on across the restart.
        keeper = std::make_unique<CHousekeeping>(window);
        keeper->setClock([this] { return clock; });
        keeper->setApplyRunMode([this] { ++runModeApplied; });
    }
    void tickAt(const QDateTime& when)
    {
        // The clock callback reads this member at the time of the call, so it must be set before
        // the handler runs. The clock stays at the new time: a later clock.addSecs(10) counts from
        // here.
        clock = when;
        keeper->TimerTenSeconds_Timer();
    }
    // Counts occurrences of a piece of text, not whole lines, so a common beginning such as
    // "Archived (by" adds up several kinds of event.
    int events(const QString& text) const { return int(folder.events().count(text)); }

    // A Users row; an invalid lastLogin leaves the column empty.
    qint32 user(const QString& name, const QDateTime& lastLogin, bool verified = true, qint32 board = 1,
                const QDateTime& firstLogin = QDateTime(QDate(2020, 1, 1), QTime(0, 0)))
    {
        const qint64 id = db.Insert(QStringLiteral("INSERT INTO Users (Name, Password, LastLogin, FirstLogin, Verified, BoardID) "
                                                   "VALUES (?, 'h', ?, ?, ?, ?)"),
                                    {name, lastLogin.isValid() ? QVariant(lastLogin) : QVariant(QStringLiteral("")), firstLogin,
                                     verified ? 1 : 0, board},
                                    QStringLiteral("UserID"));
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns one.
        EXPECT_GT(id, 0);
        return qint32(id);
    }
    // The rows a user has beside its Users row.
    void related(qint32 id, int permission = 4)
    {
        // The permission is put into the SQL text because the loop binds the same single value,
        // the user's id, to all four statements. One call adds one row to each table.
        for (const QString& sql : {QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (?, %1, 1)").arg(permission),
                                   QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (1, ?)"),
                                   QStringLiteral("INSERT INTO User_Forum (UserID, ForumID) VALUES (?, 1)"),
                                   QStringLiteral("INSERT INTO User_Lists (UserID, ForumId) VALUES (?, 1)")})
            ASSERT_EQ(db.Execute(sql, {id}), 0);
    }
    int rowsOf(qint32 id)
    {
        // Sums over the same four tables that related() fills: 4 after one call for a user, 0 once
        // everything of that user is gone.
        int n = 0;
        for (const char* table : {"Security", "Board_User", "User_Forum", "User_Lists"})
            n += db.OpenRecordset(QStringLiteral("SELECT COUNT(*) FROM ") + QLatin1String(table) + QStringLiteral(" WHERE UserID = ?"),
                                  {id})
                     ->Field(0)
                     .toInt();
        return n;
    }
    QStringList userNames()
    {
        // Sorted by name, so the expected lists do not depend on the order of insertion.
        QStringList names;
        for (RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT Name FROM Users ORDER BY Name")); rs && !rs->eof(); rs->MoveNext())
            names << rs->Field(0).toString();
        return names;
    }

    // Declared before keeper and therefore destroyed after it, as the keeper is built on this
    // window.
    ServerStatus window;
    std::unique_ptr<CHousekeeping> keeper;
    QDateTime clock;
    // Raised by the hook instead of sending mail; restart() does not reset it, which lets a test
    // show that a restart causes no second run.
    int mailRuns = 0;
    int runModeApplied = 0;
    quint8 savedMailHour = 0;
};

TEST(HousekeepingTickTest, TenSecondsUnlessTheEnvironmentGivesAPositiveNumberOfMilliseconds)
{
    // qgetenv gives an empty array for an unset variable as well as for an empty one, so wasSet is
    // needed to restore the right one of the two.
    const QByteArray saved = qgetenv("PARLORIX_TICK_MS");
    const bool wasSet = qEnvironmentVariableIsSet("PARLORIX_TICK_MS");
    struct Case {
        const char* value;   // nullptr: unset
        int expected;
    };
    // Zero, negative, non-numeric and empty values fall back to 10000. So does 99999999999, which
    // is beyond a 32-bit int.
    for (const Case& c : {Case{nullptr, 10000}, Case{"", 10000}, Case{"250", 250}, Case{"0", 10000}, Case{"-5", 10000},
                          Case{"fast", 10000}, Case{"99999999999", 10000}}) {
        // Tests the pointer, not the text: "" sets an empty variable, while nullptr removes it.
        if (c.value)
            qputenv("PARLORIX_TICK_MS", c.value);
        else
            qunsetenv("PARLORIX_TICK_MS");
        EXPECT_EQ(HousekeepingTickFromEnvironment(), c.expected) << (c.value ? c.value : "(unset)");
    }
    if (wasSet)
        qputenv("PARLORIX_TICK_MS", saved);
    else
        qunsetenv("PARLORIX_TICK_MS");
}

TEST_F(HousekeepingTest, RegUpdateReloadsTheSettingsOnceAndReappliesTheRunMode)
{
    ValueAdd(Registry::MainKey, QStringLiteral("RegUpdate"), Registry::String, QStringLiteral("2026-03-01 11:59:58"));
    // MailHour still holds the 7 from SetUp at this point, so finding 9 after the tick proves that
    // the settings were read again.
    ValueAdd(Registry::SubKey(QStringLiteral("Email")), QStringLiteral("Hour"), Registry::DWord, 9);
    tickAt(clock);
    EXPECT_FALSE(ValueExists(Registry::MainKey, QStringLiteral("RegUpdate")));
    EXPECT_EQ(MailHour, 9);
    EXPECT_EQ(runModeApplied, 1);
    EXPECT_EQ(events(QStringLiteral("Updated server properties")), 1);

    // RegUpdate was removed by the first tick, so ten seconds later neither the counter nor the
    // log may move.
    tickAt(clock.addSecs(10));
    EXPECT_EQ(runModeApplied, 1);
    EXPECT_EQ(events(QStringLiteral("Updated server properties")), 1);
}

TEST_F(HousekeepingTest, UtilCommandsRunOnceAndUsersNeedsANumberOfDays)
{
    struct Case {
        const char* command;
        QStringList remaining;   // ann and bob of the fixture are deleted first
        const char* event;
    };
    const QStringList everyone{QStringLiteral("carl"), QStringLiteral("dana"), QStringLiteral("ed"), QStringLiteral("flo")};
    // With the clock at 1 March 12:00, carl was last seen on 27 February, dana on 20 January and
    // ed six hours ago. A limit of one day removes carl and dana, a limit of 30 days only dana.
    // 99999 does not fit the 16-bit day count that AdminDeleteOldUsers takes and is treated like a
    // missing number.
    const Case cases[] = {
        {"COMPACT", everyone, "Compacting database"},
        // 0 days means 1; the line shows the number as given.
        {"users 0", {QStringLiteral("ed"), QStringLiteral("flo")}, "Removed users older than 0 days."},
        // Without a blank the digits after USERS still count.
        {"USERS30", {QStringLiteral("carl"), QStringLiteral("ed"), QStringLiteral("flo")}, "Removed users older than 30 days."},
        {"USERS 30", {QStringLiteral("carl"), QStringLiteral("ed"), QStringLiteral("flo")}, "Removed users older than 30 days."},
        // No number: nothing is deleted.
        {"USERS", everyone, "ignored: USERS needs a number of days"},
        {"users x", everyone, "ignored: USERS needs a number of days"},
        {"USERS 99999", everyone, "ignored: USERS needs a number of days"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Each case starts from the same four users, whatever the case before it deleted.
        ASSERT_EQ(db.Execute(QStringLiteral("DELETE FROM Users")), 0);
        user(QStringLiteral("carl"), clock.addDays(-2));
        user(QStringLiteral("dana"), clock.addDays(-40));
        user(QStringLiteral("ed"), clock.addSecs(-6 * 3600));
        user(QStringLiteral("flo"), QDateTime());   // never logged in: kept
        // "USERS30" and "USERS 30" log the same line, so only the increase within one case is
        // meaningful.
        const int before = events(QString::fromLatin1(c.event));
        ValueAdd(Registry::MainKey, QStringLiteral("UtilCommand"), Registry::String, QString::fromLatin1(c.command));
        tickAt(clock);
        EXPECT_FALSE(ValueExists(Registry::MainKey, QStringLiteral("UtilCommand")));
        EXPECT_EQ(userNames(), c.remaining);
        EXPECT_EQ(events(QString::fromLatin1(c.event)), before + 1);
        EXPECT_FALSE(window.paused());
        // Gone once run: the next tick does nothing more.
        tickAt(clock);
        EXPECT_EQ(events(QString::fromLatin1(c.event)), before + 1);
    }
}

TEST_F(HousekeepingTest, MaintenanceResumesOnlyAServerItPaused)
{
    QStringList captions;
    QObject::connect(&window, &ServerStatus::captionChanged, [&](const QString& c) { captions << c; });
    ValueAdd(Registry::MainKey, QStringLiteral("UtilCommand"), Registry::String, QStringLiteral("COMPACT"));
    tickAt(clock);
    // Exactly one pause and one resume, in this order; the whole list is compared, so an extra
    // caption change would fail too.
    EXPECT_EQ(captions, (QStringList{QStringLiteral("Parlorix paused"), QStringLiteral("Parlorix idle")}));

    // Paused by an operator before: still paused afterwards.
    window.TogglePause();
    // This time the window is already paused when the command arrives, so the maintenance must not
    // take the pause as its own and lift it.
    ValueAdd(Registry::MainKey, QStringLiteral("UtilCommand"), Registry::String, QStringLiteral("COMPACT"));
    tickAt(clock.addSecs(10));
    EXPECT_TRUE(window.paused());
    EXPECT_EQ(window.pauseMenuText(), QStringLiteral("&Resume"));
    tickAt(QDateTime(clock.date().addDays(1), QTime(4, 0)));   // the nightly run too
    EXPECT_EQ(events(QStringLiteral("Nightly event: Compact database")), 1);
    EXPECT_TRUE(window.paused());
}

TEST_F(HousekeepingTest, TheDailyMailRunStartsOncePerDateAndHour)
{
    struct Step {
        QDateTime when;
        bool restartFirst;
        int runs;
    };
    const QDate day(2026, 3, 1);
    // Runs are expected at 7:00:05 on 1 March, at 7:00 on 2 March and at 7:00 on 2 April. The
    // restarts at 7:20 and 7:30 add none although the timers' memory is gone, because the time of
    // the last run is kept in the settings.
    const Step steps[] = {
        {QDateTime(day, QTime(6, 59, 55)), false, 0},   // the first start only notes the time
        {QDateTime(day, QTime(7, 0, 5)), false, 1},
        {QDateTime(day, QTime(7, 0, 15)), false, 1},
        {QDateTime(day, QTime(7, 20)), true, 1},   // a restart in the same hour
        {QDateTime(day, QTime(8, 0)), false, 1},
        {QDateTime(day.addDays(1), QTime(7, 0)), false, 2},
        {QDateTime(day.addDays(1), QTime(7, 30)), true, 2},
        // The same day of the month and hour a month later is a new day.
        {QDateTime(day.addDays(1).addMonths(1), QTime(7, 0)), true, 3},
        {QDateTime(day.addDays(1).addMonths(1), QTime(7, 59, 59)), false, 3},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.when.toString(Qt::ISODate).toStdString());
        if (s.restartFirst)
            restart();
        tickAt(s.when);
        EXPECT_EQ(mailRuns, s.runs);
    }
    // The stored time is that of the tick which started the run, not of the later one at 7:59:59.
    EXPECT_EQ(ValueGet(Registry::SubKey(QStringLiteral("Email")), QStringLiteral("LastNotify")).toString(),
              QStringLiteral("2026-04-02 07:00:00"));
}

// The date of a daily run that the settings file refused (deleted or
// emptied while the server runs) waits in memory: the file is not made
// again, one line says why, and the date is written once the file is back.
TEST_F(HousekeepingTest, TheDailyRunDateWaitsForASettingsFileThatCannotBeRead)
{
    const QString file = Registry::file();
    const QString lastNotify = QStringLiteral("LastNotify");
    const QString email = Registry::SubKey(QStringLiteral("Email"));
    // Makes the settings refuse to write while the file is unusable; TearDown switches this off
    // again for other tests.
    Registry::setWritesNeedTheFile(true);
    const QDate day(2026, 3, 1);
    for (const bool emptied : {false, true}) {
        SCOPED_TRACE(emptied ? "emptied" : "deleted");
        restart();
        QFile::remove(file);
        if (emptied) {
            // The temporary QFile closes at the end of the statement and leaves a file of zero
            // bytes.
            ASSERT_TRUE(QFile(file).open(QIODevice::WriteOnly));
        }
        const int runsBefore = mailRuns;
        const QString said = QStringLiteral("The settings file ") + file + QStringLiteral(" cannot be read: it is ")
            + (emptied ? QStringLiteral("empty") : QStringLiteral("missing"));
        const int errorsBefore = int(folder.errors().count(said));
        const int eventsBefore = events(said);
        // The first pass ends with a run recorded for 1 March, so the second needs a new date to
        // get a run of its own.
        const QDate today = day.addDays(emptied ? 1 : 0);
        // 6:59 only notes the time and 7:00 starts the run, whose date cannot be written. The two
        // later ticks meet the same unusable file, yet must neither start another run nor repeat
        // the message.
        for (const QTime& t : {QTime(6, 59), QTime(7, 0), QTime(7, 0, 10), QTime(7, 0, 20)})
            tickAt(QDateTime(today, t));
        EXPECT_EQ(mailRuns, runsBefore + 1);
        EXPECT_EQ(QFile::exists(file), emptied);
        // Holds in both passes, since QFileInfo gives size 0 for a file that does not exist.
        EXPECT_EQ(QFileInfo(file).size(), 0);
        EXPECT_EQ(int(folder.errors().count(said)), errorsBefore + 1) << folder.errors().toStdString();
        EXPECT_EQ(events(said), eventsBefore + 1);

        QFile back(file);
        ASSERT_TRUE(back.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The restored file has no LastNotify, so the value read below can only come from the date
        // held in memory.
        back.write("[General]\nRun Mode=0\n");
        back.close();
        tickAt(QDateTime(today, QTime(7, 0, 30)));
        // The date of the run at 7:00:00 is written, not 7:00:30, when the write at last succeeds.
        EXPECT_EQ(ValueGet(email, lastNotify).toString(), QDateTime(today, QTime(7, 0)).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        EXPECT_EQ(mailRuns, runsBefore + 1);
    }
}

TEST_F(HousekeepingTest, NightlyMaintenanceArchivesPurgesAndCompactsOncePerNight)
{
    // Five messages, at most two kept; the newest is younger than the age limit.
    for (qint32 id = 1; id <= 5; ++id) {
        row(id, 0, true, 1, id == 5 ? clock.addDays(-1) : QDateTime(QDate(2024, 5, 1), QTime(12, 0)));
        ASSERT_TRUE(CMessage::WriteBodyFile(1, id, QStringLiteral("<p>%1</p>").arg(id)));
    }
    // The threshold of 2 takes the three oldest of the five messages, 1 to 3. Of the remaining
    // two, message 4 from 2024 is over 30 days old and goes by age, while message 5 stays.
    forum->archiveThreshold = 2;
    forum->archiveDays = 30;
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Boards SET EmailVerify = 1 WHERE BoardID = 1")), 0);
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Boards (BoardID, Name, Alias, EmailVerify) VALUES (2, 'Open', 'o', 0)")), 0);
    const QDate night = clock.date().addDays(1);
    // The night is 2 March, so eve's first login on 28 February at 23:59 lies before the start of
    // the previous day. She alone is unverified, on a board that asks for verification, and too
    // old; each user below misses one of these conditions.
    const qint32 eve = user(QStringLiteral("eve"), clock, false, 1, QDateTime(night.addDays(-2), QTime(23, 59)));
    related(eve);
    user(QStringLiteral("fay"), clock, false, 1, QDateTime(night.addDays(-1), QTime(0, 1)));   // since yesterday 00:00
    user(QStringLiteral("gus"), clock, false, 2, QDateTime(night.addDays(-9), QTime(0, 0)));   // board without verification
    user(QStringLiteral("hal"), clock, true, 1, QDateTime(night.addDays(-9), QTime(0, 0)));    // verified

    const QString nightly = QStringLiteral("Nightly event: Compact database");
    tickAt(QDateTime(night, QTime(3, 59, 50)));
    EXPECT_EQ(events(nightly), 0);
    tickAt(QDateTime(night, QTime(4, 0)));
    EXPECT_EQ(events(nightly), 1);
    for (qint32 id : {1, 2, 3})
        EXPECT_EQ(events(QStringLiteral("Archived (by threshold) msg #%1 in conf #1").arg(id)), 1) << id;
    EXPECT_EQ(events(QStringLiteral("Archived (by days) msg #4 in conf #1")), 1);
    // Three by threshold and one by age: the total shows that no message was archived twice and
    // that message 5 was left alone.
    EXPECT_EQ(events(QStringLiteral("Archived (by")), 4);
    EXPECT_EQ(forum->messageIds(), std::vector<qint32>{5});
    EXPECT_EQ(userNames(), (QStringList{QStringLiteral("ann"), QStringLiteral("bob"), QStringLiteral("fay"), QStringLiteral("gus"), QStringLiteral("hal")}));
    EXPECT_EQ(rowsOf(eve), 0);
    EXPECT_FALSE(window.paused());

    // Later ticks in the same hour, up to 4:59:59, must not repeat the run.
    tickAt(QDateTime(night, QTime(4, 0, 10)));
    tickAt(QDateTime(night, QTime(4, 59, 59)));
    EXPECT_EQ(events(nightly), 1);
    tickAt(QDateTime(night, QTime(5, 0)));
    tickAt(QDateTime(night.addDays(1), QTime(4, 0, 5)));
    EXPECT_EQ(events(nightly), 2);
    // A restart within the hour runs it again.
    restart();
    // Unlike the mail run, the nightly run is not held back by a saved date, and a new process
    // starts it on its first tick within the hour.
    tickAt(QDateTime(night.addDays(1), QTime(4, 40)));
    EXPECT_EQ(events(nightly), 3);
}

TEST_F(HousekeepingTest, IdleUsersAndOldChatLinesGo)
{
    // Puts a user into the catalog's cache in memory only; no Users row is touched, and lastLogin
    // alone sets how long the user has been idle.
    const auto cached = [&](const char* login, int minutesAgo) {
        auto u = std::make_shared<CUser>();
        u->authUser = QString::fromLatin1(login);
        u->lastLogin = clock.addSecs(-60 * minutesAgo);
        catalog->users.add(u->authUser, u);
    };
    cached("ann", 31);
    cached("bob", 29);
    keeper->Timer1min_Timer();
    EXPECT_EQ(catalog->users.keys(), QStringList{QStringLiteral("bob")});
    // Two more minutes bring bob from 29 to 31 idle minutes. The clock is set directly because
    // only the one-minute handler is wanted here.
    clock = clock.addSecs(120);
    keeper->Timer1min_Timer();
    EXPECT_TRUE(catalog->users.isEmpty());

    const auto line = [&](qint32 id, int minutesAgo) {
        auto c = std::make_shared<CChat>();
        c->chatId = id;
        c->postDate = QDateTime(clock.date(), QTime(12, 15)).addSecs(-60 * minutesAgo);
        forum->chat.add(c);
    };
    line(1, 31);
    line(2, 5);
    tickAt(QDateTime(clock.date(), QTime(12, 13)));   // not a minute of the clean-up
    EXPECT_EQ(forum->chat.count(), 2);
    tickAt(QDateTime(clock.date(), QTime(12, 15)));
    EXPECT_EQ(forum->chat.keys(), QStringList{QStringLiteral("2")});
}

TEST_F(HousekeepingTest, DeletingOldUsersKeepsTheLastAdministratorAndTakesTheirRows)
{
    ASSERT_EQ(db.Execute(QStringLiteral("DELETE FROM Users")), 0);
    // With a limit of 30 days, ada, cid and dan are all too old and only bea is recent. Permission
    // 1 makes ada and cid the administrators, and cid, seen 40 days ago against ada's 50, is the
    // later one.
    const qint32 ada = user(QStringLiteral("ada"), clock.addDays(-50));
    related(ada, 1);
    const qint32 cid = user(QStringLiteral("cid"), clock.addDays(-40));
    related(cid, 1);
    const qint32 dan = user(QStringLiteral("dan"), clock.addDays(-60));
    related(dan);
    const qint32 bea = user(QStringLiteral("bea"), clock.addDays(-1));
    related(bea);

    // A variable and not a literal, because the function takes the number by reference and may
    // correct it, as the zero below shows.
    qint16 days = 30;
    AdminDeleteOldUsers(days, clock);
    // Every administrator was old: the one seen last stays.
    EXPECT_EQ(userNames(), (QStringList{QStringLiteral("bea"), QStringLiteral("cid")}));
    EXPECT_EQ(rowsOf(ada), 0);
    EXPECT_EQ(rowsOf(dan), 0);
    EXPECT_EQ(rowsOf(cid), 4);
    EXPECT_EQ(rowsOf(bea), 4);

    // With an administrator left among the recent users, the old one goes.
    related(bea, 1);
    AdminDeleteOldUsers(days, clock);
    EXPECT_EQ(userNames(), QStringList{QStringLiteral("bea")});
    EXPECT_EQ(rowsOf(cid), 0);

    qint16 zero = 0;
    AdminDeleteOldUsers(zero, clock);
    // The caller gets the corrected limit back: 0 becomes 1. bea, seen exactly one day before the
    // clock and by now the only administrator, stays.
    EXPECT_EQ(zero, 1);
    EXPECT_EQ(userNames(), QStringList{QStringLiteral("bea")});
    EXPECT_THAT(folder.errors().toStdString(), Not(HasSubstr("AdminDeleteOldUsers")));
}

}   // namespace
