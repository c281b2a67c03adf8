#pragma once
#include <QString>
#include <QStringList>

// systemd unit files for the programs that run as services. A program
// writes its unit with "-install" and removes it with "-uninstall"; both
// are exact command lines, anything else is an ordinary start.
namespace SystemdUnit {

enum class Command { None,
                     Install,
                     Uninstall };
Command ParseCommand(const QString& commandLine);

// Folder of the unit files: $PARLORIX_UNIT_DIR, else /etc/systemd/system.
QString Folder();
// The account a service runs as: $PARLORIX_SERVICE_USER, else the user
// running the installation.
QString ServiceUser();

// Unit files expand "%" specifiers everywhere: "%" becomes "%%".
QString Escape(QString value);
// One word of an ExecStart line: quoted when it holds blanks, quotes or
// backslashes, with "$" doubled so that no variable is expanded.
QString ExecWord(const QString& word);

struct UnitSettings {
    QString description;
    QString program;         // full path, quoted by ExecWord
    QStringList arguments;   // plain words
    QString workingDirectory;
    QString user;
    QStringList serviceLines;   // further [Service] lines, written as given
};
// The whole unit: [Unit] (waiting for the network), [Service] of Type=notify
// with the given lines, [Install] for multi-user.target.
QString Text(const UnitSettings& unit);

// Writes the unit atomically (mode 0644) and prints the commands that enable
// it; on failure prints "<display name> service failed to install" with the
// reason. True when written.
bool Install(const QString& unitPath, const QString& text, const QString& displayName, const QString& serviceName);
// Removes the unit; a unit that is not there is not a failure.
bool Uninstall(const QString& unitPath, const QString& displayName);

}
