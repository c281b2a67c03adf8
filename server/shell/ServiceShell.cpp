#include "ServiceShell.h"
#include "ServerStatus.h"
#include "common/Paths.h"
#include "server/settings/ShellState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>
#include <pwd.h>
#include "common/Logs.h"

#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace ServiceShell {
namespace {

// Unit files expand "%" specifiers everywhere.
QString unitEscape(QString value)
{
    return value.replace(QLatin1Char('%'), QStringLiteral("%%"));
}

// One word of a command line in a unit: quoted when it holds blanks or
// quotes, with "$" doubled so that no variable is expanded.
QString execWord(const QString& word)
{
    QString w = unitEscape(word);
    w.replace(QLatin1Char('$'), QStringLiteral("$$"));
    if (!w.contains(QLatin1Char(' ')) && !w.contains(QLatin1Char('\t')) && !w.contains(QLatin1Char('"'))
        && !w.contains(QLatin1Char('\'')) && !w.contains(QLatin1Char('\\')))
        return w;
    w.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    w.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + w + QLatin1Char('"');
}

void notify(const QByteArray& state)
{
    if (ServiceMode)
        sd_notify(0, state.constData());
}

} // namespace

Command ParseCommand(const QString& commandLine)
{
    if (commandLine == QLatin1String("-install"))
        return Command::Install;
    if (commandLine == QLatin1String("-uninstall"))
        return Command::Uninstall;
    return Command::None;
}

QString UnitFolder()
{
    const QByteArray env = qgetenv("PARLORIX_UNIT_DIR");
    return env.isEmpty() ? QStringLiteral("/etc/systemd/system") : QDir::cleanPath(QString::fromLocal8Bit(env));
}

QString UnitPath()
{
    return UnitFolder() + QLatin1Char('/') + QLatin1String(UnitName);
}

QString ServiceUser()
{
    const QByteArray env = qgetenv("PARLORIX_SERVICE_USER");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    if (const passwd* pw = getpwuid(geteuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    return QString::number(geteuid());
}

QString UnitText(const QString& programFolder, const QString& installRoot, const QString& user)
{
    QString t;
    t += QStringLiteral("[Unit]\n");
    t += QStringLiteral("Description=%1\n").arg(QLatin1String(DisplayName));
    // The server needs the network up before it opens its port.
    t += QStringLiteral("Wants=network-online.target\n");
    t += QStringLiteral("After=network-online.target\n");
    t += QStringLiteral("\n[Service]\n");
    t += QStringLiteral("Type=notify\n");
    t += QStringLiteral("ExecStart=") + execWord(programFolder + QStringLiteral("/pxserver")) + QStringLiteral(" SERVICE\n");
    t += QStringLiteral("WorkingDirectory=") + unitEscape(installRoot) + QLatin1Char('\n');
    t += QStringLiteral("User=") + unitEscape(user) + QLatin1Char('\n');
    t += QStringLiteral("KillSignal=SIGTERM\n");
    t += QStringLiteral("Restart=on-failure\n");
    t += QStringLiteral("# Pause: systemctl kill -s SIGUSR1 parlorix; continue: systemctl kill -s SIGUSR2 parlorix\n");
    t += QStringLiteral("\n[Install]\n");
    t += QStringLiteral("WantedBy=multi-user.target\n");
    return t;
}

bool Install()
{
    const QString program = QDir::cleanPath(QDir(Paths::programFolder()).absolutePath());
    const QString root = QDir::cleanPath(QDir(Paths::installRoot()).absolutePath());
    const QString path = UnitPath();
    QSaveFile f(path);
    QString reason;
    if (!f.open(QIODevice::WriteOnly))
        reason = f.errorString();
    else {
        f.write(UnitText(program, root, ServiceUser()).toUtf8());
    }
    if (reason.isEmpty() && !f.commit())
        reason = f.errorString();
    if (!reason.isEmpty()) {
        std::fprintf(stderr, "%s service failed to install: %s: %s\n", DisplayName, qPrintable(path), qPrintable(reason));
        return false;
    }
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    std::printf("Wrote %s\nTo start the service now and at every boot, run:\n"
                "  systemctl daemon-reload && systemctl enable --now parlorix\n",
                qPrintable(path));
    return true;
}

bool Uninstall()
{
    const QString path = UnitPath();
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
        std::fprintf(stderr, "%s service failed to uninstall: cannot remove %s\n", DisplayName, qPrintable(path));
        return false;
    }
    std::printf("Removed %s\nStop the service first if it runs, then run:\n  systemctl daemon-reload\n", qPrintable(path));
    return true;
}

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
    NotifyStatus(window.caption());
    QObject::connect(&window, &ServerStatus::captionChanged, &window, [](const QString& caption) { NotifyStatus(caption); });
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
        openlog("pxserver", LOG_PID, LOG_DAEMON);
        opened = true;
    }
}
} // namespace

void WriteEventLog(int type, int id, const QString& text)
{
    openSystemLog();
    const int priority = type == 1 ? LOG_ERR : type == 2 ? LOG_WARNING : LOG_INFO;
    syslog(priority, "[%d] %s", id, text.toUtf8().constData());
}

void MirrorEventsToSystemLog()
{
    SetEventLogMirror([](bool error, const QString& text) {
        openSystemLog();
        syslog(error ? LOG_ERR : LOG_INFO, "%s", text.toUtf8().constData());
    });
}

} // namespace ServiceShell
