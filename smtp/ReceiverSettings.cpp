/*
 * Loads the receiver's settings at start and keeps them current while it runs. The start-up read
 * settles port and host name, writing defaults for missing ones, then calls the same routine that
 * later re-reads use for the remaining values. The follower polls the file's stamp on a timer;
 * after a change it reads into a copy of the values in use, logs what differs and passes the
 * result to its callback. A file that cannot be read leaves those values untouched.
 */
#include "ReceiverSettings.h"
#include "DaemonLog.h"
#include "SmtpDialogue.h"
#include "common/Registry.h"
#include "common/FileStamp.h"
#include "common/ServerName.h"

#include <QFile>
#include <utility>

namespace {
const QString DefaultRelays = QStringLiteral("127.0.0.0/8,::1");

// Parses the value as text, so a missing entry, "0", "-5" and "10 MB" all give the fallback, while
// " 2048 " gives 2048.
qint64 positiveNumber(const QVariant& v, qint64 fallback)
{
    bool ok = false;
    const qint64 n = v.toString().trimmed().toLongLong(&ok);
    return ok && n > 0 ? n : fallback;
}
}   // namespace

bool ReceiverSettings::isTrusted(const QHostAddress& peer) const
{
    // The first matching range decides; an empty list trusts no peer.
    for (const auto& range : trustedRelays)
        if (peer.isInSubnet(range))
            return true;
    return false;
}

QList<QPair<QHostAddress, int>> ParseTrustedRelays(const QString& text, QStringList* skipped)
{
    QList<QPair<QHostAddress, int>> out;
    for (QString entry : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        entry = entry.trimmed();
        if (entry.isEmpty())
            continue;
        QPair<QHostAddress, int> range;
        if (entry.contains(QLatin1Char('/')))
            range = QHostAddress::parseSubnet(entry);
        else if (QHostAddress a; a.setAddress(entry))
            range = {a, a.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128};
        // parseSubnet() reports bad text as a null address with length -1, and a failed
        // setAddress() leaves the range null, so one test covers both.
        if (range.first.isNull() || range.second < 0) {
            if (skipped)
                *skipped << entry;
            continue;
        }
        out << range;
    }
    return out;
}

bool ReadReceiverSettings(ReceiverSettings* out, QString* error)
{
    const QString key = Registry::SubKey(QStringLiteral("SMTPServer"));
    // Kept as text until the range check below, so a stored value and the default take the same
    // path.
    QString port = QStringLiteral("25");
    if (ValueExists(key, QStringLiteral("Port")))
        port = ValueGet(key, QStringLiteral("Port")).toString().trimmed();
    else {
        ValueAdd(key, QStringLiteral("Port"), Registry::DWord, 25);
        // This line and the one for Hostname appear only if the caller has set
        // DaemonLog::LoggingOn beforehand.
        LogDaemonEvent(QStringLiteral("SMTPServer\\Port was missing from ") + Registry::file() + QStringLiteral("; the default 25 is used and written"));
    }
    if (ValueExists(key, QStringLiteral("Hostname")))
        out->hostName = ValueGet(key, QStringLiteral("Hostname")).toString().trimmed();
    else {
        ValueAdd(key, QStringLiteral("Hostname"), Registry::String, QString());
        LogDaemonEvent(QStringLiteral("SMTPServer\\Hostname was missing from ") + Registry::file() + QStringLiteral("; the default, empty, is used and written"));
    }

    bool ok = false;
    const int portNumber = port.toInt(&ok);
    // The check precedes the cast to quint16, which would turn 65561 into 25. On failure hostName
    // is already filled in, but the port and the followed values are not.
    if (!ok || portNumber < 1 || portNumber > 65535) {
        *error = Registry::describeValue(key, QStringLiteral("Port")) + QStringLiteral(": not a number from 1 to 65535");
        return false;
    }
    out->port = quint16(portNumber);
    QStringList skipped;
    ReadFollowedSettings(out, &skipped);
    for (const QString& s : std::as_const(skipped))
        LogDaemonError(QStringLiteral("SMTP_Load"),
                       RuntimeError(ErrNo::TypeMismatch, QStringLiteral("TrustedRelays entry skipped: ") + s));
    return true;
}

void ReadFollowedSettings(ReceiverSettings* out, QStringList* skipped)
{
    const QString key = Registry::SubKey(QStringLiteral("SMTPServer"));
    // The fallback comes from a fresh ReceiverSettings, not from *out, which holds the running
    // values during a re-read. Deleting the entry therefore restores the default.
    out->maxMessageSize = positiveNumber(ValueGet(key, QStringLiteral("MaxMessageSize")), ReceiverSettings().maxMessageSize);
    // Capped while still 64 bits wide, so 5000000000 becomes 100000 instead of overflowing the
    // int.
    out->maxConnections = int(std::min<qint64>(positiveNumber(ValueGet(key, QStringLiteral("MaxConnections")), 100), 100000));
    QString relays = DefaultRelays;
    // The default applies only when the entry is absent. An entry that is present but empty gives
    // an empty list, so not even loopback is trusted.
    if (ValueExists(key, QStringLiteral("TrustedRelays")))
        relays = ValueGet(key, QStringLiteral("TrustedRelays")).toString();
    out->trustedRelays = ParseTrustedRelays(relays, skipped);
    out->acceptDomain = MailDomainFromServerName(
        ValueGet(Registry::SubKey(QStringLiteral("WebServer")), QStringLiteral("Server Name")).toString());
    out->logging = ValueGet(Registry::SubKey(QStringLiteral("Email")), QStringLiteral("Logging")).toInt() != 0;
}

namespace {

bool sameStamp(const std::optional<struct stat>& a, const std::optional<struct stat>& b)
{
    // Missing both times counts as unchanged; a file that appears or disappears counts as a
    // change.
    if (!a || !b)
        return !a && !b;
    return FileStamp::of(*a) == FileStamp::of(*b);
}

std::optional<struct stat> stampOf(const QString& path)
{
    struct stat st {};
    // Any stat failure gives nothing, a denied path as well as a missing file.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return st;
}

// Why the file cannot be read now; nothing when it can.
std::optional<QString> unreadable(const std::optional<struct stat>& stamp)
{
    if (!stamp)
        return QStringLiteral("The settings file ") + Registry::file() + QStringLiteral(" cannot be read: it is missing");
    return Registry::checkFile();
}

// The value of the listening address or port now in the file, when it
// differs from the one in use.
std::optional<QString> movedListener(const ReceiverSettings& running)
{
    const QString key = Registry::SubKey(QStringLiteral("SMTPServer"));
    const QString port = ValueGet(key, QStringLiteral("Port")).toString().trimmed();
    // The port is checked first, so when both values differ only the port is named. An entry
    // removed from the file is not treated as a move.
    if (ValueExists(key, QStringLiteral("Port")) && port != QString::number(running.port))
        return Registry::describeValue(key, QStringLiteral("Port"));
    // Trimmed as at start, so added spaces do not look like a new address.
    const QString host = ValueGet(key, QStringLiteral("Hostname")).toString().trimmed();
    if (ValueExists(key, QStringLiteral("Hostname")) && host != running.hostName)
        return Registry::describeValue(key, QStringLiteral("Hostname"));
    return std::nullopt;
}

}   // namespace

// The present stamp is the baseline, so check() does nothing until the file changes after
// construction.
ReceiverSettingsFollower::ReceiverSettingsFollower(const ReceiverSettings& current, Changed changed, int intervalMs)
    : m_current(current), m_changed(std::move(changed)), m_seen(stampOf(Registry::file()))
{
    m_timer.setInterval(intervalMs);
    // The lambda holds this object's address. The connection ends with m_timer, a member, so it
    // cannot outlive the object.
    QObject::connect(&m_timer, &QTimer::timeout, [this] { check(); });
    m_timer.start();
}

void ReceiverSettingsFollower::check()
{
    const std::optional<struct stat> stamp = stampOf(Registry::file());
    if (sameStamp(stamp, m_seen))
        return;
    // Stored before the file is judged or read: a damaged file is examined once per change rather
    // than on each tick, and a write during the read shows up as a new stamp next time.
    m_seen = stamp;
    if (const std::optional<QString> why = unreadable(stamp)) {
        // A further change that fails for the same reason is not logged again.
        if (*why != m_refusal)
            LogDaemonError(QStringLiteral("SMTP_Load"),
                           RuntimeError(ErrNo::PathFileAccess, *why + QStringLiteral("; the settings read before stay in use")));
        m_refusal = *why;
        return;
    }
    // After a readable version, the same failure counts as new and is logged again.
    m_refusal.clear();

    // Starts from the values in use because port, hostName and maxPerPeer are not re-read and must
    // carry over.
    ReceiverSettings next = m_current;
    QStringList skipped;
    ReadFollowedSettings(&next, &skipped);
    const ReceiverSettings before = std::exchange(m_current, next);
    // Set before the lines below, so an edit that turns logging on also gets its other changes
    // logged.
    DaemonLog::LoggingOn = next.logging;
    // Skipped entries are named only when the accepted ranges changed, so an edit elsewhere in the
    // file does not repeat them.
    if (next.trustedRelays != before.trustedRelays)
        for (const QString& s : std::as_const(skipped))
            LogDaemonError(QStringLiteral("SMTP_Load"),
                           RuntimeError(ErrNo::TypeMismatch, QStringLiteral("TrustedRelays entry skipped: ") + s));
    if (next.acceptDomain != before.acceptDomain)
        LogDaemonEvent(QStringLiteral("Settings changed: taking mail for \"") + next.acceptDomain + QLatin1Char('"'));
    if (next.maxMessageSize != before.maxMessageSize)
        LogDaemonEvent(QStringLiteral("Settings changed: messages up to ") + QString::number(next.maxMessageSize) + QStringLiteral(" bytes"));
    if (next.maxConnections != before.maxConnections)
        LogDaemonEvent(QStringLiteral("Settings changed: up to ") + QString::number(next.maxConnections) + QStringLiteral(" connections"));
    const QString listenNote = movedListener(next).value_or(QString());
    if (!listenNote.isEmpty() && listenNote != m_listenNote)
        LogDaemonError(QStringLiteral("SMTP_Load"),
                       RuntimeError(ErrNo::Unexpected, listenNote
                                        + QStringLiteral(": pxSMTP listens on port ") + QString::number(next.port)
                                        + QStringLiteral(" and the address it started with until its next start")));
    // Stored even when empty. With port 25 in use, changing the file to 2525 is logged once; going
    // back to 25 clears the note, and a second move to 2525 is logged again.
    m_listenNote = listenNote;
    // Called after each successful re-read, even if no followed value differs; an empty callback
    // is allowed.
    if (m_changed)
        m_changed(next);
}
