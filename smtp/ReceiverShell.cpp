/*
 * Runs the SMTP receiver as a process, or installs and removes its systemd unit. Main() starts in
 * a fixed order: application object, instance lock, settings file check, spool folder, settings,
 * listener. From the lock on, a step that fails prints its reason to stderr and returns 1, so
 * later steps can rely on the earlier ones. Once the port is open, the settings follower, the
 * signal handlers and the tray icon act on the same daemon until the event loop ends.
 */
#include "ReceiverShell.h"
#include "DaemonLog.h"
#include "ReceiverSettings.h"
#include "SmtpDaemon.h"
#include "Spool.h"
#include "TrayIcon.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "common/TimeRoutines.h"
#include "common/Version.h"
#include "platform/process/InstanceLock.h"
#include "platform/process/UnixSignals.h"
#include "platform/service/SystemdUnit.h"

#include <QApplication>
#include <QDir>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <memory>
#include <syslog.h>
#include <systemd/sd-daemon.h>

namespace ReceiverShell {

bool IsServiceCommandLine(const QString& commandLine)
{
    // Matches anywhere in the joined arguments, in any case, so "service" as written in the unit
    // and "-Service" typed by hand both count.
    return commandLine.contains(QLatin1String("service"), Qt::CaseInsensitive);
}

QString UnitPath()
{
    return SystemdUnit::Folder() + QLatin1Char('/') + QLatin1String(UnitName);
}

QString UnitText(const QString& programFolder, const QString& installRoot, const QString& user)
{
    SystemdUnit::UnitSettings unit;
    unit.description = QLatin1String(DisplayName);
    unit.program = programFolder + QStringLiteral("/pxSMTP");
    unit.arguments = {QStringLiteral("service")};
    unit.workingDirectory = installRoot;
    unit.user = user;
    // Shutdown ends with exit code 0, which Restart=on-failure leaves alone; a start that returns
    // 1 is tried again.
    unit.serviceLines = {
        // Port 25 is below 1024.
        QStringLiteral("AmbientCapabilities=CAP_NET_BIND_SERVICE"),
        QStringLiteral("KillSignal=SIGTERM"),
        QStringLiteral("TimeoutStopSec=10"),
        QStringLiteral("Restart=on-failure"),
        QStringLiteral("# Stop taking mail: systemctl kill -s SIGUSR1 parlorix-smtp; again: systemctl kill -s SIGUSR2 parlorix-smtp"),
    };
    return SystemdUnit::Text(unit);
}

QString PortInUseText(quint16 port, const QString& hostName)
{
    return QStringLiteral("The host name or port specified is already in use by another application. \n\nPort: ")
        + QString::number(port) + QStringLiteral("\nHost Name: ") + hostName
        + QStringLiteral("\n\nYou should either stop the other application that is using these resources,\n"
                         "or change the configuration of the Parlorix SMTP Server via the\n"
                         "Parlorix Administrator Menu.\n\nThe Parlorix SMTP Server will now quit.");
}

namespace {

bool displayAvailable()
{
    // Asked before any application object exists, because constructing a QApplication without a
    // reachable display aborts the process.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return false;
    // The variable may carry options after a colon: "offscreen:name=value" is compared as
    // "offscreen".
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM").section(QLatin1Char(':'), 0, 0);
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

int serviceCommand(SystemdUnit::Command command)
{
    // Any command other than Install uninstalls, so the caller must filter out None first, as
    // Main() does. The result is the process exit code.
    if (command == SystemdUnit::Command::Install) {
        // systemd does not start the unit from the installer's current directory, so relative
        // folders are made absolute before they are written into it.
        const QString program = QDir::cleanPath(QDir(Paths::programFolder()).absolutePath());
        const QString root = QDir::cleanPath(QDir(Paths::installRoot()).absolutePath());
        return SystemdUnit::Install(UnitPath(), UnitText(program, root, SystemdUnit::ServiceUser()),
                                    QLatin1String(DisplayName), QStringLiteral("parlorix-smtp"))
            ? 0
            : 1;
    }
    return SystemdUnit::Uninstall(UnitPath(), QLatin1String(DisplayName)) ? 0 : 1;
}

void serviceEvent(bool serviceMode, int priority, const QString& text)
{
    // The log file gets the text only while logging is on; in service mode syslog gets it
    // regardless.
    LogDaemonEvent(text);
    // The "%s" format keeps a percent sign in the text from being read as a conversion.
    if (serviceMode)
        syslog(priority, "%s", text.toUtf8().constData());
}

}   // namespace

int Main(int argc, char** argv)
{
    // The spooled mail and the logs are this user's alone.
    ::umask(077);
    // New threads inherit the signal mask, so this comes before Qt has a chance to start any.
    UnixSignals::blockHandledSignals();
    PinLocalTimeZone();
    // Qt's own event dispatcher watches many sockets at a lower cost per
    // event than the GLib main loop.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // Copied before the application object is made, since Qt removes the options it recognises
    // from argv.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const QString commandLine = args.join(QLatin1Char(' '));

    // "-install" and "-uninstall" only write or remove the unit.
    if (const auto command = SystemdUnit::ParseCommand(commandLine); command != SystemdUnit::Command::None)
        return serviceCommand(command);

    const bool serviceMode = IsServiceCommandLine(commandLine);
    DaemonLog::CopyToStderr = args.contains(QStringLiteral("-debug"));
    // Declared ahead of the daemon, follower and tray, so it is destroyed after them.
    std::unique_ptr<QCoreApplication> app;
    const bool widgets = !serviceMode && displayAvailable();
    if (widgets)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    // Installed before the first settings access, so registry errors from then on reach the log.
    Registry::setErrorReporter([](const QString& proc, const RuntimeError& e) { LogDaemonError(proc, e); });
    if (serviceMode)
        openlog("pxSMTP", LOG_PID, LOG_MAIL);

    // Held until Main() returns. The lock file lies in the install root, so copies installed in
    // different folders can run side by side.
    InstanceLock instance(Paths::installRoot() + QStringLiteral("/ParlorixSMTP.lock"));
    if (instance.acquire() != InstanceLock::Result::Acquired) {
        std::fprintf(stderr, "pxSMTP: already running in %s\n", qPrintable(Paths::installRoot()));
        return 1;
    }

    // A damaged settings file ends the start before anything is read from it
    // or written to it.
    if (const std::optional<QString> why = Registry::checkFile()) {
        LogDaemonError(QStringLiteral("SMTP_Load"), RuntimeError(ErrNo::PathFileAccess, *why));
        std::fprintf(stderr, "pxSMTP: %s\n", qPrintable(*why));
        return 1;
    }

    // The spool folder shared with the server; what a crash left half
    // written goes, now that no other copy can be writing.
    SpoolFolder spool(Paths::installRoot() + QStringLiteral("/in"));
    if (QString error; !spool.open(&error)) {
        LogDaemonError(QStringLiteral("Main"), RuntimeError(ErrNo::PathNotFound, error));
        std::fprintf(stderr, "pxSMTP: spool folder %s: %s\n", qPrintable(spool.path()), qPrintable(error));
        return 1;
    }
    spool.removeLeftovers();
    // Set ahead of ReadReceiverSettings(), which logs an event for each default it writes and does
    // not set this flag itself.
    DaemonLog::LoggingOn = ValueGet(Registry::SubKey(QStringLiteral("Email")), QStringLiteral("Logging")).toInt() != 0;

    ReceiverSettings settings;
    if (QString error; !ReadReceiverSettings(&settings, &error)) {
        LogDaemonError(QStringLiteral("SMTP_Load"), RuntimeError(ErrNo::Overflow, error));
        std::fprintf(stderr, "pxSMTP: %s\n", qPrintable(error));
        return 1;
    }

    // Declared before the follower, signal handlers and tray, which refer to it, and after the
    // spool. Locals are destroyed in reverse order, so the daemon outlives its users and the spool
    // outlives the daemon.
    SmtpDaemon daemon(settings, spool);
    QString error;
    bool inUse = false;
    // inUse separates a port held by another program, which gets the long explanation, from other
    // listen errors.
    if (!daemon.start(&error, &inUse)) {
        LogDaemonError(QStringLiteral("SMTP_Load"), RuntimeError(inUse ? ErrNo::AddressInUse : ErrNo::Unexpected, error));
        if (inUse)
            std::fprintf(stderr, "%s\n", qPrintable(PortInUseText(settings.port, daemon.hostName())));
        else
            std::fprintf(stderr, "pxSMTP: cannot listen on port %d: %s\n", settings.port, qPrintable(error));
        return 1;
    }
    LogDaemonEvent(Version::productTitle() + QStringLiteral(" SMTP receiver listening on port ")
                   + QString::number(settings.port));
    // A change of the settings (the server name above all: list copies
    // carry it in their Reply-To) reaches the receiver within seconds.
    ReceiverSettingsFollower follower(settings, [&daemon](const ReceiverSettings& s) { daemon.applySettings(s); });

    // Shared by SIGTERM, SIGINT and the tray. exit(0) makes app->exec() return 0, so Main()
    // returns normally and its locals are cleaned up.
    auto shutdown = [&daemon] {
        // Without a notification socket sd_notify() does nothing, so these calls need no service
        // mode test. The first argument 0 keeps the socket variable set for later calls.
        sd_notify(0, "STOPPING=1");
        daemon.stop();
        QCoreApplication::exit(0);
    };
    UnixSignals unixSignals;
    unixSignals.on(SIGTERM, [&](int) { shutdown(); });
    unixSignals.on(SIGINT, [&](int) { shutdown(); });
    // Pausing only stops listening; the process, its lock and its event loop carry on, so SIGUSR2
    // can resume.
    unixSignals.on(SIGUSR1, [&](int) {
        daemon.setListening(false);
        sd_notify(0, "STATUS=Paused");
        serviceEvent(serviceMode, LOG_NOTICE, QStringLiteral("Service paused"));
    });
    unixSignals.on(SIGUSR2, [&](int) {
        daemon.setListening(true);
        // Another program may have taken the port during the pause, so the result is checked. On
        // failure the status systemd shows stays "Paused", and a later SIGUSR2 can try again.
        if (daemon.listening()) {
            sd_notify(0, "STATUS=Listening");
            serviceEvent(serviceMode, LOG_NOTICE, QStringLiteral("Service continued"));
        } else {
            LogDaemonError(QStringLiteral("SMTP_Load"),
                           RuntimeError(ErrNo::AddressInUse, QStringLiteral("cannot listen again on port ") + QString::number(settings.port)));
        }
    });

    // Declared outside the branch so that the icon lives as long as the event loop; it stays null
    // without widgets.
    std::unique_ptr<ReceiverTray> tray;
    if (widgets) {
        tray = std::make_unique<ReceiverTray>(QLatin1String(Caption));
        // The tray is both sender and context, so the connection goes away with it.
        QObject::connect(tray.get(), &ReceiverTray::shutdownRequested, tray.get(), shutdown);
    } else if (!serviceMode) {
        LogDaemonEvent(QStringLiteral("No display: running without the tray icon"));
    }

    // Sent after the listener is up; each failed start has returned before this point, so systemd
    // is not told that a receiver without its port is ready.
    sd_notify(0, "READY=1\nSTATUS=Listening");
    return app->exec();
}

}
