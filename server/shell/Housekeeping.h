#pragma once
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

class ServerStatus;

// What starts the daily mail run (the new-message notifications and the
// daily digests) in the mail worker. Unset, the mail hour passes without a
// run. The call must only start the run and return.
void SetDailyMailRunHook(std::function<void()> hook);

// The interval of the ten-second housekeeping tick in milliseconds: 10,000
// unless the environment variable PARLORIX_TICK_MS holds a positive number
// (tests shorten the tick with it). Read once by the program's start-up.
int HousekeepingTickFromEnvironment();

// The two housekeeping timers of the main window. Every minute the cache of
// logged-in users drops those idle for more than 30 minutes. Every ten
// seconds, in this order: the requests counted since the last tick are
// added to the stored "Requests"; the settings are reloaded when "RegUpdate" is
// present; a one-shot "UtilCommand" ("COMPACT", or "USERS" and a number of
// days) runs; the daily mail run starts in the hour `MailHour`; the nightly
// maintenance (archive, purge of unverified users, compaction) runs once in
// hour 4; old built-in chat lines are cleared every five minutes.
//
// The one-shot commands and the nightly maintenance pause the server while
// they run and resume it afterwards, unless an operator had paused it
// before. All work runs on the event loop's thread.
class CHousekeeping : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    explicit CHousekeeping(ServerStatus& window, QObject* parent = nullptr);

    // The clock the timers read (local time); tests move it by hand.
    void setClock(Clock clock) { m_clock = std::move(clock); }
    // What re-applies the run mode after a settings reload; the shell's
    // ApplyRunMode unless set.
    void setApplyRunMode(std::function<void()> apply) { m_applyRunMode = std::move(apply); }

    // Sets the interval of the ten-second tick (before Start).
    void setTickInterval(int milliseconds) { m_tenSeconds.setInterval(milliseconds); }

    // Enables both timers (the last steps of start-up).
    void Start();
    void Stop();

    void Timer1min_Timer();
    void TimerTenSeconds_Timer();

private:
    QDateTime now() const { return m_clock ? m_clock() : QDateTime::currentDateTime(); }
    void settingsReload();
    void oneShotCommand(const QDateTime& now);
    void dailyMailHour(const QDateTime& now);
    void nightlyMaintenance(const QDateTime& now);
    void chatCleanUp(const QDateTime& now);
    // Pauses the server for `work` and resumes it afterwards unless it was
    // paused before.
    void pausedFor(const std::function<void()>& work);
    void resumeIfForced();

    ServerStatus& m_window;
    Clock m_clock;
    std::function<void()> m_applyRunMode;
    QTimer m_oneMinute;
    QTimer m_tenSeconds;

    QDateTime m_lastNotify;         // the last daily mail run; invalid until read
    bool m_lastNotifySaved = true;  // m_lastNotify is in the settings file
    QString m_mailHourMark;         // set while the current mail hour has been handled
    bool m_chatCleanMark = false;   // the current minute ending in 0 or 5 had its clean-up
    QString m_nightTag;             // set while tonight's maintenance has finished
    bool m_forcedPause = false;     // the server is paused by this object's work
    bool m_inTick = false;
};
