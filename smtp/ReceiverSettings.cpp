#include "ReceiverSettings.h"
#include "DaemonLog.h"
#include "SmtpDialogue.h"
#include "common/Registry.h"
#include "common/ServerName.h"

namespace {
const QString DefaultRelays = QStringLiteral("127.0.0.0/8,::1");

qint64 positiveNumber(const QVariant& v, qint64 fallback)
{
    bool ok = false;
    const qint64 n = v.toString().trimmed().toLongLong(&ok);
    return ok && n > 0 ? n : fallback;
}
}   // namespace

bool ReceiverSettings::isTrusted(const QHostAddress& peer) const
{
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
    QString port = QStringLiteral("25");
    if (ValueExists(key, QStringLiteral("Port")))
        port = ValueGet(key, QStringLiteral("Port")).toString().trimmed();
    else {
        ValueAdd(key, QStringLiteral("Port"), Registry::DWord, 25);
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
    if (!ok || portNumber < 1 || portNumber > 65535) {
        *error = Registry::describeValue(key, QStringLiteral("Port")) + QStringLiteral(": not a number from 1 to 65535");
        return false;
    }
    out->port = quint16(portNumber);
    out->maxMessageSize = positiveNumber(ValueGet(key, QStringLiteral("MaxMessageSize")), out->maxMessageSize);
    out->maxConnections = int(std::min<qint64>(positiveNumber(ValueGet(key, QStringLiteral("MaxConnections")), 100), 100000));
    QString relays = DefaultRelays;
    if (ValueExists(key, QStringLiteral("TrustedRelays")))
        relays = ValueGet(key, QStringLiteral("TrustedRelays")).toString();
    QStringList skipped;
    out->trustedRelays = ParseTrustedRelays(relays, &skipped);
    for (const QString& s : std::as_const(skipped))
        LogDaemonError(QStringLiteral("SMTP_Load"),
                       RuntimeError(ErrNo::TypeMismatch, QStringLiteral("TrustedRelays entry skipped: ") + s));
    out->acceptDomain = MailDomainFromServerName(
        ValueGet(Registry::SubKey(QStringLiteral("WebServer")), QStringLiteral("Server Name")).toString());
    return true;
}
