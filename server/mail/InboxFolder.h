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

// How often a message may fail to be stored before it is kept as ".bad".
constexpr int MaxAttempts = 5;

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

// Failures per spool file: a file that failed waits behind the files that
// have failed fewer times.
class Attempts {
public:
    // The file to take next of `oldestFirst`: the oldest among those with
    // the fewest failures; empty when the list is.
    QString pick(const QStringList& oldestFirst) const;
    // Counts one more failure; returns the count.
    int failed(const QString& name) { return ++m_failures[name]; }
    void forget(const QString& name) { m_failures.remove(name); }
    int failures(const QString& name) const { return m_failures.value(name); }

private:
    QHash<QString, int> m_failures;
};

}   // namespace Inbox
