/*
 * Lists the digit-named files of a folder, chooses which to take next from their past failures,
 * and turns a rejected one into a kept copy or a log line. SpoolFiles sets the age order, and
 * Attempts::pick relies on it, since it sees names but no file times. The failure records live in
 * memory under the file name, so pick and failed need the same names and the same clock.
 */
#include "InboxFolder.h"

#include "common/Logs.h"
#include "common/RuntimeError.h"
#include "common/fs/Fs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <utility>
#include <vector>

namespace Inbox {

bool IsSpoolName(const QString& name)
{
    // The length test refuses a bare ".txt", which would otherwise pass because the digit loop has
    // nothing to check.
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
    // Each file's time is read once: a burst lists a thousand files.
    std::vector<std::pair<qint64, QString>> files;
    files.reserve(size_t(infos.size()));
    for (const QFileInfo& f : infos)
        files.emplace_back(f.lastModified().toMSecsSinceEpoch(), f.fileName());
    // Pairs compare by time first; equal times fall back to text order, so "10.txt" comes before
    // "9.txt".
    std::sort(files.begin(), files.end());
    QStringList names;
    names.reserve(qsizetype(files.size()));
    for (auto& f : files)
        names << std::move(f.second);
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
    // The copy is written before the spool file is removed: a throw here leaves the message in
    // place.
    Fs::replaceAtomically(dir + BadName(spoolName), kept, 0600);
    QFile::remove(dir + spoolName);
}

namespace {
QString logLine(const QDateTime& local, QLatin1String what, const QString& spoolName, const QString& reason)
{
    return LogFormat::Stamp(local) + QLatin1Char(' ') + what + QStringLiteral(": ") + LogFormat::OneLine(spoolName)
        + QStringLiteral(": ") + LogFormat::OneLine(reason);
}
}   // namespace

QString BouncedLine(const QDateTime& local, const QString& spoolName, const QString& reason)
{
    return logLine(local, QLatin1String("Bounced"), spoolName, reason);
}

QString DroppedLine(const QDateTime& local, const QString& spoolName, const QString& reason)
{
    return logLine(local, QLatin1String("Dropped"), spoolName, reason);
}

qint64 Attempts::pauseAfter(int failures) const
{
    qint64 pause = m_firstPause;
    // Doubling stops once the limit is reached, so a huge count cannot overflow. With 1000 and
    // 300000, the ninth failure gives 256000; the tenth reaches 512000 and is cut to 300000.
    for (int i = 1; i < failures && pause < m_maxPause; ++i)
        pause *= 2;
    return std::min(pause, m_maxPause);
}

int Attempts::failed(const QString& name, qint64 nowMs)
{
    Failure& f = m_failures[name];
    // Counted before the pause is worked out, so a first failure waits the first pause.
    ++f.count;
    f.notBefore = nowMs + pauseAfter(f.count);
    return f.count;
}

QString Attempts::pick(const QStringList& oldestFirst, qint64 nowMs) const
{
    QString best;
    int fewest = 0;
    for (const QString& name : oldestFirst) {
        // A name with no record reads as zero failures and no pause, so new files are eligible at
        // once.
        const Failure f = m_failures.value(name);
        if (f.notBefore > nowMs)
            continue;
        const int n = f.count;
        // Strictly fewer, so on a tie the earlier, older name stays: counts 2, 0, 0 pick the
        // second.
        if (best.isEmpty() || n < fewest) {
            best = name;
            fewest = n;
        }
    }
    return best;
}

}   // namespace Inbox
