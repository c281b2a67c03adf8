#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

// The server's side of the spool folder that pxSMTP fills: which finished
// message to take next, how a message that keeps failing is stopped from
// holding up the others, and how a rejected one is kept as ".bad".
namespace Inbox {

// A finished spool file's name: decimal digits and ".txt".
bool IsSpoolName(const QString& name);
// The finished spool files of `folder` (regular files only, no links),
// oldest first: by modification time, then by name.
QStringList SpoolFiles(const QString& folder);
// The kept name of a spool file: its final ".txt" replaced by ".bad".
QString BadName(const QString& spoolName);
// Keeps a rejected message: "<id>.bad" in `folder` (mode 0600, written
// whole before it appears) holding the reason, an empty line, the spool
// file's bytes as they lay on disk and CR LF; then the spool file goes.
// Throws RuntimeError when the file cannot be written; the spool file stays.
void KeepAsBad(const QString& folder, const QString& spoolName, const QString& reason, const QByteArray& content);
// The "Bounced:" line of the mail log; no CR or LF from the reason gets in.
QString BouncedLine(const QDateTime& local, const QString& spoolName, const QString& reason);
// The "Dropped:" line of a message removed without a notice, likewise.
QString DroppedLine(const QDateTime& local, const QString& spoolName, const QString& reason);

// Failures per spool file. A file whose storing failed for a passing cause
// (a full disk, an I/O error, a busy database) is kept and tried again
// after a pause that doubles with each failure, from `firstPauseMs` up to
// `maxPauseMs`, so that it is stored once the cause is gone without the
// log filling meanwhile; and it waits behind the files that have failed
// fewer times. Times are milliseconds of one monotonic clock.
class Attempts {
public:
    explicit Attempts(qint64 firstPauseMs = 1000, qint64 maxPauseMs = 300000)
        : m_firstPause(firstPauseMs), m_maxPause(maxPauseMs)
    {
    }
    // The file to take next of `oldestFirst` at `nowMs`: of those whose
    // pause has ended, the oldest among those with the fewest failures;
    // empty when there is none.
    QString pick(const QStringList& oldestFirst, qint64 nowMs) const;
    // Counts one more failure at `nowMs`; returns the count.
    int failed(const QString& name, qint64 nowMs);
    void forget(const QString& name) { m_failures.remove(name); }
    int failures(const QString& name) const { return m_failures.value(name).count; }
    // The pause after the `failures`th failure.
    qint64 pauseAfter(int failures) const;

private:
    struct Failure {
        int count = 0;
        qint64 notBefore = 0;
    };
    qint64 m_firstPause;
    qint64 m_maxPause;
    QHash<QString, Failure> m_failures;
};

}   // namespace Inbox
