/*
 * Builds the text of a systemd service unit and writes or removes the unit file. Text() escapes
 * the single settings through Escape() and ExecWord(), while Install() takes finished text and
 * stores it as given. Neither Install() nor Uninstall() calls systemctl; they print the commands
 * to run and report failures on stderr and by returning false.
 */
#include "SystemdUnit.h"
#include "common/fs/Fs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <pwd.h>
#include <unistd.h>

namespace SystemdUnit {

// The whole string must match, case included; anything else is None.
Command ParseCommand(const QString& commandLine)
{
    if (commandLine == QLatin1String("-install"))
        return Command::Install;
    if (commandLine == QLatin1String("-uninstall"))
        return Command::Uninstall;
    return Command::None;
}

QString Folder()
{
    const QByteArray env = qgetenv("PARLORIX_UNIT_DIR");
    return env.isEmpty() ? QStringLiteral("/etc/systemd/system") : QDir::cleanPath(QString::fromLocal8Bit(env));
}

QString ServiceUser()
{
    const QByteArray env = qgetenv("PARLORIX_SERVICE_USER");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    if (const passwd* pw = getpwuid(geteuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    // A user id without a passwd entry is given as its number, which User= accepts too.
    return QString::number(geteuid());
}

QString Escape(QString value)
{
    // systemd expands % specifiers in unit values, so "100%" must be written "100%%".
    return value.replace(QLatin1Char('%'), QStringLiteral("%%"));
}

QString ExecWord(const QString& word)
{
    QString w = Escape(word);
    // In ExecStart a $ begins a variable; doubled, it stands for itself.
    w.replace(QLatin1Char('$'), QStringLiteral("$$"));
    if (!w.contains(QLatin1Char(' ')) && !w.contains(QLatin1Char('\t')) && !w.contains(QLatin1Char('"'))
        && !w.contains(QLatin1Char('\'')) && !w.contains(QLatin1Char('\\')))
        return w;
    // Backslashes are doubled before the quotes are escaped; the other way round, the backslash
    // put before each quote would be doubled as well. Example: a "b" becomes "a \"b\"".
    w.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    w.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + w + QLatin1Char('"');
}

QString Text(const UnitSettings& unit)
{
    QString t;
    t += QStringLiteral("[Unit]\n");
    t += QStringLiteral("Description=") + Escape(unit.description) + QLatin1Char('\n');
    // The program opens its port once the network is up.
    t += QStringLiteral("Wants=network-online.target\n");
    t += QStringLiteral("After=network-online.target\n");
    t += QStringLiteral("\n[Service]\n");
    // With this type systemd counts the service as started only once the program has sent its
    // readiness message.
    t += QStringLiteral("Type=notify\n");
    t += QStringLiteral("ExecStart=") + ExecWord(unit.program);
    for (const QString& a : unit.arguments)
        t += QLatin1Char(' ') + ExecWord(a);
    t += QLatin1Char('\n');
    t += QStringLiteral("WorkingDirectory=") + Escape(unit.workingDirectory) + QLatin1Char('\n');
    t += QStringLiteral("User=") + Escape(unit.user) + QLatin1Char('\n');
    // These lines go in unescaped, so each has to be a complete, valid line of the [Service]
    // section.
    for (const QString& line : unit.serviceLines)
        t += line + QLatin1Char('\n');
    t += QStringLiteral("\n[Install]\n");
    t += QStringLiteral("WantedBy=multi-user.target\n");
    return t;
}

bool Install(const QString& unitPath, const QString& text, const QString& displayName, const QString& serviceName)
{
    try {
        Fs::replaceAtomically(unitPath, text.toUtf8(), 0644);
    } catch (const RuntimeError& e) {
        std::fprintf(stderr, "%s service failed to install: %s\n", qPrintable(displayName), qPrintable(e.description));
        return false;
    }
    // The result is not checked: a failure here still counts as installed.
    QFile::setPermissions(unitPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    std::printf("Wrote %s\nTo start the service now and at every boot, run:\n"
                "  systemctl daemon-reload && systemctl enable --now %s\n",
                qPrintable(unitPath), qPrintable(serviceName));
    return true;
}

bool Uninstall(const QString& unitPath, const QString& displayName)
{
    // A missing unit file is no failure, so uninstalling twice succeeds.
    if (QFileInfo::exists(unitPath) && !QFile::remove(unitPath)) {
        std::fprintf(stderr, "%s service failed to uninstall: cannot remove %s\n", qPrintable(displayName),
                     qPrintable(unitPath));
        return false;
    }
    std::printf("Removed %s\nStop the service first if it runs, then run:\n  systemctl daemon-reload\n",
                qPrintable(unitPath));
    return true;
}

}
