#include "admin/DatabaseCommands.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "platform/process/InstanceLock.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // A single-copy program: a second copy ends at once without a message.
    InstanceLock instance(Paths::installRoot() + QStringLiteral("/ParlorixAdmin.lock"));
    if (instance.acquire() != InstanceLock::Result::Acquired)
        return 0;
    if (IsDatabaseCommand(app.arguments()))
        return RunDatabaseCommand(app.arguments());
    const QString file = Registry::file();
    if (!QFileInfo(file).isReadable()) {
        std::fprintf(stderr, "admin: cannot read the settings file %s\n", qPrintable(file));
        return 1;
    }
    std::printf("Parlorix settings: %s (Run Mode %d, web server port %d)\n", qPrintable(file),
                ValueGet(Registry::MainKey, QStringLiteral("Run Mode")).toInt(),
                ValueGet(Registry::SubKey(QStringLiteral("WebServer")), QStringLiteral("Port")).toInt());
    return 0;
}
