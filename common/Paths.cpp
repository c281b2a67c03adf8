#include "Paths.h"
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {
QString g_programFolder;
}

QString Paths::programFolder()
{
    if (!g_programFolder.isEmpty())
        return g_programFolder;
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
}

void Paths::setProgramFolder(const QString& folder)
{
    g_programFolder = QDir::cleanPath(folder);
}

QString Paths::installRoot() { return QDir::cleanPath(programFolder() + QStringLiteral("/..")); }
QString Paths::logsFolder() { return installRoot() + QStringLiteral("/logs"); }
QString Paths::workFolder() { return programFolder() + QStringLiteral("/work"); }

QString Paths::settingsFile()
{
    const QByteArray env = qgetenv("PARLORIX_INI");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    return installRoot() + QStringLiteral("/parlorix.ini");
}

QString Paths::fromWindows(const QString& path)
{
    QString p = path;
    while (p.endsWith(QChar(0)))
        p.chop(1);
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return p;
}
