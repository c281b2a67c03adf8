#include "Paths.h"
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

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

QString Paths::installRoot()
{
    // Asked for on every request: the cleaned path is kept for the program
    // folder it was made from (per thread, as work threads ask too).
    thread_local QString from;
    thread_local QString root;
    const QString folder = programFolder();
    if (root.isNull() || folder != from) {
        root = QDir::cleanPath(folder + QStringLiteral("/.."));
        from = folder;
    }
    return root;
}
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

QString Paths::withoutMachinePaths(const QString& text)
{
    if (!text.contains(QLatin1Char('/')))
        return text;
    // Two or more parts after a "/" that follows neither a word, a ":" nor
    // another "/" (so not inside a URL or a relative path); a first part
    // that starts with "~" is a board path.
    static const QRegularExpression absolute(
        QStringLiteral("(?<![\\w:/.~%-])/(?!~)(?:[^\\s/\"'<>()]+/)+([^\\s/\"'<>()]*)"));
    QString out;
    qsizetype from = 0;
    for (auto it = absolute.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(from, m.capturedStart() - from);
        QString last = m.captured(1);
        if (last.isEmpty()) {
            // A folder ("/srv/px/confs/"): its own name.
            const QStringList parts = m.captured(0).split(QLatin1Char('/'), Qt::SkipEmptyParts);
            last = parts.isEmpty() ? QString() : parts.last() + QLatin1Char('/');
        }
        out += last;
        from = m.capturedEnd();
    }
    out += QStringView(text).mid(from);
    return out;
}
