#include "InboxFolder.h"

#include "common/Logs.h"
#include "common/RuntimeError.h"
#include "common/fs/Fs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace Inbox {

bool IsSpoolName(const QString& name)
{
    if (!name.endsWith(QLatin1String(".txt")) || name.size() <= 4)
        return false;
    for (qsizetype i = 0; i < name.size() - 4; ++i)
        if (name.at(i) < QLatin1Char('0') || name.at(i) > QLatin1Char('9'))
            return false;
    return true;
}

QStringList SpoolFiles(const QString& folder)
{
    QDir dir(folder);
    QFileInfoList infos = dir.entryInfoList({QStringLiteral("*.txt")}, QDir::Files | QDir::NoSymLinks | QDir::Hidden);
    infos.erase(std::remove_if(infos.begin(), infos.end(),
                               [](const QFileInfo& f) { return !IsSpoolName(f.fileName()) || f.isSymLink() || !f.isFile(); }),
                infos.end());
    std::sort(infos.begin(), infos.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const QDateTime ta = a.lastModified(), tb = b.lastModified();
        if (ta != tb)
            return ta < tb;
        return a.fileName() < b.fileName();
    });
    QStringList names;
    for (const QFileInfo& f : infos)
        names << f.fileName();
    return names;
}

QString BadName(const QString& spoolName)
{
    if (spoolName.endsWith(QLatin1String(".txt")))
        return spoolName.left(spoolName.size() - 4) + QStringLiteral(".bad");
    return spoolName + QStringLiteral(".bad");
}

void KeepAsBad(const QString& folder, const QString& spoolName, const QString& reason, const QByteArray& content)
{
    const QString dir = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    const QByteArray kept = LogFormat::OneLine(reason).toUtf8() + "\r\n\r\n" + content + "\r\n";
    Fs::replaceAtomically(dir + BadName(spoolName), kept, 0600);
    QFile::remove(dir + spoolName);
}

QString BouncedLine(const QDateTime& local, const QString& spoolName, const QString& reason)
{
    return LogFormat::Stamp(local) + QStringLiteral(" Bounced: ") + LogFormat::OneLine(spoolName) + QStringLiteral(": ")
        + LogFormat::OneLine(reason);
}

QString Attempts::pick(const QStringList& oldestFirst) const
{
    QString best;
    int fewest = 0;
    for (const QString& name : oldestFirst) {
        const int n = m_failures.value(name);
        if (best.isEmpty() || n < fewest) {
            best = name;
            fewest = n;
        }
    }
    return best;
}

}   // namespace Inbox
