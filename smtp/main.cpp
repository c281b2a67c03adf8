#include "DaemonLog.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "common/TimeRoutines.h"
#include "common/Version.h"
#include "platform/process/InstanceLock.h"
#include "platform/process/UnixSignals.h"

#include <QCoreApplication>
#include <QDir>
#include <csignal>
#include <cstdio>

int main(int argc, char** argv)
{
    UnixSignals::blockHandledSignals();
    PinLocalTimeZone();
    QCoreApplication app(argc, argv);
    Registry::setErrorReporter([](const QString& proc, const RuntimeError& e) { LogDaemonError(proc, e); });

    InstanceLock instance(Paths::installRoot() + QStringLiteral("/ParlorixSMTP.lock"));
    if (instance.acquire() != InstanceLock::Result::Acquired) {
        std::fprintf(stderr, "pxSMTP: already running in %s\n", qPrintable(Paths::installRoot()));
        return 1;
    }

    // The spool folder shared with the server.
    QDir().mkpath(Paths::installRoot() + QStringLiteral("/in"));
    DaemonLog::LoggingOn = ValueGet(Registry::SubKey(QStringLiteral("Email")), QStringLiteral("Logging")).toInt() != 0;

    // Port and host name, created with their defaults on the first start.
    const QString key = Registry::SubKey(QStringLiteral("SMTPServer"));
    QString port = QStringLiteral("25");
    if (ValueExists(key, QStringLiteral("Port")))
        port = ValueGet(key, QStringLiteral("Port")).toString();
    else
        ValueAdd(key, QStringLiteral("Port"), Registry::DWord, 25);
    QString hostName;
    if (ValueExists(key, QStringLiteral("Hostname")))
        hostName = ValueGet(key, QStringLiteral("Hostname")).toString();
    else
        ValueAdd(key, QStringLiteral("Hostname"), Registry::String, QString());
    bool ok = false;
    const int portNumber = port.toInt(&ok);
    if (!ok || portNumber < 0 || portNumber > 32767) {
        LogDaemonError(QStringLiteral("SMTP_Load"), RuntimeError(ErrNo::Overflow, QStringLiteral("Overflow")));
        return 1;
    }
    LogDaemonEvent(Version::productTitle() + QStringLiteral(" SMTP receiver started"));

    UnixSignals unixSignals;
    unixSignals.on(SIGTERM, [](int) { QCoreApplication::exit(0); });
    unixSignals.on(SIGINT, [](int) { QCoreApplication::exit(0); });
    return app.exec();
}
