/*
 * Connects the server to systemd and syslog. HandleCommandLine turns the two install commands into
 * work on the unit file and an exit code, and leaves any other command line to an ordinary start.
 * State messages go out through notify, which sends only in service mode; FollowCaption feeds it
 * the window's caption. Pause and Continue change the window first and then write their event, and
 * both ways of logging share one syslog connection opened on first use.
 */
#include "ServiceShell.h"
#include "ServerStatus.h"
#include "common/Paths.h"
#include "platform/service/SystemdUnit.h"
#include "server/settings/ShellState.h"

#include <QDir>
#include <QTimer>

#include <memory>

#include "common/Logs.h"

#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace ServiceShell {
namespace {

void notify(const QByteArray& state)
{
    // The 0 keeps the notification socket's variable in the environment, so later messages can
    // still be sent.
    if (ServiceMode)
        sd_notify(0, state.constData());
}

}   // namespace

Command ParseCommand(const QString& commandLine)
{
    switch (SystemdUnit::ParseCommand(commandLine)) {
    case SystemdUnit::Command::Install:
        return Command::Install;
    case SystemdUnit::Command::Uninstall:
        return Command::Uninstall;
    case SystemdUnit::Command::None:
        break;
    }
    return Command::None;
}

QString UnitFolder() { return SystemdUnit::Folder(); }

QString UnitPath()
{
    return UnitFolder() + QLatin1Char('/') + QLatin1String(UnitName);
}

QString ServiceUser() { return SystemdUnit::ServiceUser(); }

QString UnitText(const QString& programFolder, const QString& installRoot, const QString& user)
{
    SystemdUnit::UnitSettings unit;
    unit.description = QLatin1String(DisplayName);
    unit.program = programFolder + QStringLiteral("/pxserver");
    unit.arguments = {QStringLiteral("SERVICE")};
    unit.workingDirectory = installRoot;
    unit.user = user;
    // The status line comes out as RestartPreventExitStatus=78, which exempts that exit from
    // Restart=on-failure. The last entry is a comment inside the unit file.
    unit.serviceLines = {QStringLiteral("KillSignal=SIGTERM"), QStringLiteral("Restart=on-failure"),
                         QStringLiteral("RestartPreventExitStatus=") + QString::number(ExitWrongRunMode),
                         QStringLiteral("# Pause: systemctl kill -s SIGUSR1 parlorix; continue: systemctl kill -s SIGUSR2 parlorix")};
    return SystemdUnit::Text(unit);
}

bool Install()
{
    // The unit is not started from the installer's current directory, so relative folders are made
    // absolute before they are written.
    const QString program = QDir::cleanPath(QDir(Paths::programFolder()).absolutePath());
    const QString root = QDir::cleanPath(QDir(Paths::installRoot()).absolutePath());
    return SystemdUnit::Install(UnitPath(), UnitText(program, root, ServiceUser()), QLatin1String(DisplayName),
                                QStringLiteral("parlorix"));
}

bool Uninstall()
{
    return SystemdUnit::Uninstall(UnitPath(), QLatin1String(DisplayName));
}

// *exitCode is written only when the result is true; for an ordinary start it stays as the caller
// left it.
bool HandleCommandLine(const QString& commandLine, int* exitCode)
{
    switch (ParseCommand(commandLine)) {
    case Command::Install:
        *exitCode = Install() ? 0 : 1;
        return true;
    case Command::Uninstall:
        *exitCode = Uninstall() ? 0 : 1;
        return true;
    case Command::None:
        break;
    }
    return false;
}

void NotifyReady() { notify("READY=1"); }
void NotifyStopping() { notify("STOPPING=1"); }

void NotifyStatus(const QString& caption)
{
    // One line: the protocol separates assignments by newlines.
    QString text = caption;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    notify("STATUS=" + text.toUtf8());
}

void FollowCaption(ServerStatus& window)
{
    if (!ServiceMode)
        return;   // nobody listens
    NotifyStatus(window.caption());
    // A request turns the caption busy and back to idle within one event of
    // the loop: the service manager hears the caption once the loop turns,
    // and only when it differs from what it heard last (otherwise every
    // request would cost two messages to it).
    auto* later = new QTimer(&window);
    later->setSingleShot(true);
    later->setInterval(0);
    // Shared ownership, because the lambda outlives this call. The timer is a child of the window
    // and goes with it.
    auto heard = std::make_shared<QString>(window.caption());
    QObject::connect(later, &QTimer::timeout, &window, [&window, heard] {
        // Going from idle to "busy (1)" and back within one event ends on the caption already
        // heard, so nothing is sent.
        if (window.caption() == *heard)
            return;
        *heard = window.caption();
        NotifyStatus(*heard);
    });
    QObject::connect(&window, &ServerStatus::captionChanged, later, [later] {
        // An active timer is left alone, so several changes share one timeout.
        if (!later->isActive())
            later->start();
    });
}

void Pause(ServerStatus& window)
{
    window.EnterPause();
    if (ServiceMode)
        WriteEventLog(1, 109, QStringLiteral("Service paused"));
}

void Continue(ServerStatus& window)
{
    window.ResumeServer();
    if (ServiceMode)
        WriteEventLog(4, 110, QStringLiteral("Service continued"));
}

namespace {
void openSystemLog()
{
    static bool opened = false;
    if (!opened) {
        // syslog may keep the pointer to the name instead of a copy, so it must stay valid; a
        // literal does.
        openlog("pxserver", LOG_PID, LOG_DAEMON);
        opened = true;
    }
}
}   // namespace

void WriteEventLog(int type, int id, const QString& text)
{
    openSystemLog();
    const int priority = type == 1 ? LOG_ERR : type == 2 ? LOG_WARNING
                                                         : LOG_INFO;
    // The text is an argument, not the format, so a percent sign in it is written as it stands.
    syslog(priority, "[%d] %s", id, text.toUtf8().constData());
}

void MirrorEventsToSystemLog()
{
    // Mirrored lines carry no event number and know only error or information.
    SetEventLogMirror([](bool error, const QString& text) {
        openSystemLog();
        syslog(error ? LOG_ERR : LOG_INFO, "%s", text.toUtf8().constData());
    });
}

}   // namespace ServiceShell
