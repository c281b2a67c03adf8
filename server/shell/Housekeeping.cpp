/*
 * Runs the server's periodic work from two timers on the event loop. The minute timer trims the
 * user cache; the ten-second timer passes one clock reading through its steps in a fixed order,
 * the settings reload first so that the later steps see the new values. Steps that need the server
 * quiet run inside pausedFor. A step that throws ends the tick, lifts a pause this object made and
 * leaves the remaining steps to the next tick. Marks kept in the members stop timed work from
 * repeating while its hour or minute lasts.
 */
#include "Housekeeping.h"

#include "ServerStatus.h"
#include "TrayWindow.h"
#include "common/Environment.h"
#include "common/RequestCount.h"
#include "common/Logs.h"
#include "common/Registry.h"
#include "common/RuntimeError.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/Maintenance.h"
#include "server/data/User.h"
#include "server/settings/Settings.h"

#include <cstdlib>
#include <exception>

namespace {

std::function<void()>& dailyMailRunHook()
{
    // Built on first use, so the hook can be set at any point of the program's start.
    static std::function<void()> hook;
    return hook;
}

// Compacts the embedded store. When no store opens again afterwards the
// server cannot go on, and ends as a start without a store does.
void compactOrStop(bool nightly)
{
    // Without an open store nothing is compacted and the server goes on; only a failed Compact
    // ends the process.
    if (oDatabase && !oDatabase->Compact(nightly))
        std::exit(1);
}

const QString LastNotifyName = QStringLiteral("LastNotify");
const char* const LastNotifyFormat = "yyyy-MM-dd HH:mm:ss";

QString emailKey() { return Registry::SubKey(QStringLiteral("Email")); }

// "Email\LastNotify" as a date; invalid when missing or not a date.
QDateTime readLastNotify()
{
    const QString text = ValueGet(emailKey(), LastNotifyName).toString().trimmed();
    // Text not in the format written here gets a second try as an ISO date, for example with a "T"
    // between date and time.
    QDateTime when = QDateTime::fromString(text, QLatin1String(LastNotifyFormat));
    if (!when.isValid())
        when = QDateTime::fromString(text, Qt::ISODate);
    return when;
}

bool writeLastNotify(const QDateTime& when)
{
    return ValueAdd(emailKey(), LastNotifyName, Registry::String, when.toString(QLatin1String(LastNotifyFormat)));
}

QString timeOfDay(const QDateTime& when) { return when.time().toString(QStringLiteral("HH:mm:ss")); }

// The number of days of a "USERS" command: the digits after "USERS", blanks
// around them allowed. Empty when there are none, when anything else
// follows, or when the number is beyond 32767.
QString usersDays(const QString& command)
{
    // The caller has checked that "USERS" is present, so the position is valid; the 5 skips the
    // word itself. "USERS 90" leaves "90".
    const qsizetype at = command.indexOf(QLatin1String("USERS"));
    const QString rest = command.mid(at + 5).trimmed();
    if (rest.isEmpty())
        return QString();
    // Checked digit by digit because toInt would also accept a sign; "-5" is refused here.
    for (const QChar c : rest)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return QString();
    bool ok = false;
    // The limit keeps the caller's cast to qint16 exact: "32767" passes, "32768" gives an empty
    // text.
    const int days = rest.toInt(&ok);
    return ok && days <= 32767 ? rest : QString();
}

}   // namespace

void SetDailyMailRunHook(std::function<void()> hook) { dailyMailRunHook() = std::move(hook); }

int HousekeepingTickFromEnvironment()
{
    bool ok = false;
    // Zero and negative numbers also fall back to ten seconds; a timer with interval 0 would fire
    // on every turn of the loop.
    const int ms = qEnvironmentVariableIntValue("PARLORIX_TICK_MS", &ok);
    return ok && ms > 0 ? ms : 10 * 1000;
}

CHousekeeping::CHousekeeping(ServerStatus& window, QObject* parent)
    : QObject(parent), m_window(window), m_applyRunMode([] { ApplyRunMode(); })
{
    m_oneMinute.setInterval(60 * 1000);
    m_tenSeconds.setInterval(10 * 1000);
    connect(&m_oneMinute, &QTimer::timeout, this, &CHousekeeping::Timer1min_Timer);
    connect(&m_tenSeconds, &QTimer::timeout, this, &CHousekeeping::TimerTenSeconds_Timer);
}

void CHousekeeping::Start()
{
    m_tenSeconds.start();
    m_oneMinute.start();
}

void CHousekeeping::Stop()
{
    m_tenSeconds.stop();
    m_oneMinute.stop();
}

void CHousekeeping::Timer1min_Timer()
{
    if (!oCatalog)
        return;
    // At 12:00 the limit is 11:30; a user last logged in at exactly 11:30 stays, since the
    // comparison is strict.
    const QDateTime limit = now().addSecs(-30 * 60);
    QStringList idle;
    for (const auto& entry : oCatalog->users)
        if (!entry.value || entry.value->lastLogin < limit)
            idle << entry.key;
    // The keys were collected first because removing entries inside the loop over the same
    // container would disturb its iteration.
    for (const QString& key : idle) {
        try {
            oCatalog->users.remove(key);
        } catch (const RuntimeError&) {
            // Gone already; the next one is still swept.
        }
    }
}

void CHousekeeping::TimerTenSeconds_Timer()
{
    // A tick never starts inside the work of another.
    if (m_inTick)
        return;
    m_inTick = true;
    const QDateTime current = now();
    FlushRequestCountInBackground();
    try {
        settingsReload();
        oneShotCommand(current);
        dailyMailHour(current);
        nightlyMaintenance(current);
        chatCleanUp(current);
    } catch (const RuntimeError& e) {
        // A throw skips the resume at the end of pausedFor, so it is made up for here.
        resumeIfForced();
        LogEvent(QStringLiteral("TimerTenSeconds_Timer() ERROR: Could not run nightly event: Compact database due to Error #")
                 + QString::number(e.number) + QStringLiteral(", ") + e.description);
    } catch (const std::exception& e) {
        resumeIfForced();
        LogEvent(QStringLiteral("TimerTenSeconds_Timer() ERROR: Could not run nightly event: Compact database due to Error #")
                 + QString::number(ErrNo::Unexpected) + QStringLiteral(", ") + QString::fromLocal8Bit(e.what()));
    }
    m_inTick = false;
}

void CHousekeeping::settingsReload()
{
    if (!ValueExists(Registry::MainKey, QStringLiteral("RegUpdate")))
        return;
    // Removed before the reload, so that one request causes one reload even when a later step of
    // it throws.
    ValueDelete(Registry::MainKey, QStringLiteral("RegUpdate"));
    BeepAlert();
    RegistryStart();
    if (m_applyRunMode)
        m_applyRunMode();
    LogEvent(QStringLiteral("Updated server properties"));
}

void CHousekeeping::oneShotCommand(const QDateTime& current)
{
    if (!ValueExists(Registry::MainKey, QStringLiteral("UtilCommand")))
        return;
    const QString given = ValueGet(Registry::MainKey, QStringLiteral("UtilCommand")).toString();
    // The command is removed before it runs: a compaction that ends the process is not repeated at
    // the next start.
    ValueDelete(Registry::MainKey, QStringLiteral("UtilCommand"));
    BeepAlert();
    const QString command = given.toUpper();
    if (command == QLatin1String("COMPACT"))
        pausedFor([] { compactOrStop(false); });
    if (command.contains(QLatin1String("USERS"))) {
        // Without a number of days nothing is deleted.
        const QString daysText = usersDays(command);
        if (daysText.isEmpty()) {
            LogEvent(QStringLiteral("UtilCommand \"") + LogFormat::OneLine(given)
                     + QStringLiteral("\" ignored: USERS needs a number of days"));
            return;
        }
        qint16 days = qint16(daysText.toInt());
        pausedFor([&] { AdminDeleteOldUsers(days, current); });
        LogEvent(QStringLiteral("Removed users older than ") + daysText + QStringLiteral(" days."));
    }
}

void CHousekeeping::dailyMailHour(const QDateTime& current)
{
    // Read at the first tick. With no stored date the current time counts as the last run, so a
    // first tick inside the mail hour starts none.
    if (!m_lastNotify.isValid()) {
        m_lastNotify = readLastNotify();
        if (!m_lastNotify.isValid()) {
            m_lastNotify = current;
            m_lastNotifySaved = false;
        }
    }
    const int hour = current.time().hour();
    // The mark covers later ticks of this hour, the stored date a restart: after a run at
    // 03:00:05, a server restarted at 03:20 has no mark but finds the same date and hour.
    if (m_mailHourMark.isEmpty() && hour == MailHour) {
        // The whole date and the hour: the same hour of another day or
        // month is a new run.
        const bool ranThisHour = m_lastNotify.date() == current.date() && m_lastNotify.time().hour() == hour;
        if (!ranThisHour) {
            if (const auto& hook = dailyMailRunHook())
                hook();
            // The date moves on even without a hook, so the hour counts as handled.
            m_lastNotify = current;
            m_lastNotifySaved = false;
        }
        m_mailHourMark = timeOfDay(current);
    } else if (hour != MailHour) {
        m_mailHourMark.clear();
    }
    // A date the settings file refused (missing, emptied, damaged) waits
    // here and is written at a later tick, once the file reads again.
    if (!m_lastNotifySaved)
        m_lastNotifySaved = writeLastNotify(m_lastNotify);
}

void CHousekeeping::nightlyMaintenance(const QDateTime& current)
{
    const int hour = current.time().hour();
    if (m_nightTag.isEmpty() && hour == 4) {
        pausedFor([&current] {
            ArchiveMsgs(current);
            PurgeUnverifiedUsers(current);
            compactOrStop(true);
        });
        // Set only once all three steps have returned. If one throws, the tag stays empty and the
        // next tick within hour 4 starts again with the archive.
        m_nightTag = timeOfDay(now());
    } else if (hour != 4) {
        m_nightTag.clear();
    }
}

void CHousekeeping::chatCleanUp(const QDateTime& current)
{
    // Minute 35 gives 5 and is due; the mark then holds back the other ticks of that minute, and
    // minute 36 clears it.
    const int digit = current.time().minute() % 10;
    const bool due = digit == 0 || digit == 5;
    if (!m_chatCleanMark && due) {
        CHAT_Clean(current);
        m_chatCleanMark = true;
    } else if (m_chatCleanMark && !due) {
        m_chatCleanMark = false;
    }
}

void CHousekeeping::pausedFor(const std::function<void()>& work)
{
    // Only a pause made here sets the flag, so an operator's earlier pause outlasts the work.
    if (!m_window.paused()) {
        m_window.EnterPause();
        m_forcedPause = true;
    }
    work();
    resumeIfForced();
}

void CHousekeeping::resumeIfForced()
{
    if (!m_forcedPause)
        return;
    // Cleared before resuming, so a further call does nothing.
    m_forcedPause = false;
    m_window.ResumeServer();
}
