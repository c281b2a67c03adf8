/*
 * Cuts a typed server name into the parts its users need, and tests whether one is acceptable.
 * Both extractors strip scheme and path with authority(), then split at hostEnd(), without
 * validating. The checks are layered: IsServerNameSetting drops a prefix, IsHostAndPort splits off
 * the port and IsHostName judges the rest.
 */
#include "ServerName.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <cstring>

namespace {

// The setting without scheme and path: "host" or "host:port".
QString authority(const QString& serverName)
{
    QString host = serverName.trimmed();
    for (const char* scheme : {"http://", "https://"})
        if (host.startsWith(QLatin1String(scheme), Qt::CaseInsensitive))
            host = host.mid(qsizetype(std::strlen(scheme)));
    if (const qsizetype slash = host.indexOf(QLatin1Char('/')); slash >= 0)
        host.truncate(slash);
    return host;
}

// Where the host ends in an authority: after "]" for a literal, at the
// first ":" otherwise.
qsizetype hostEnd(const QString& a)
{
    if (a.startsWith(QLatin1Char('['))) {
        const qsizetype close = a.indexOf(QLatin1Char(']'));
        // An unclosed bracket makes the whole text the host, so no port is looked for.
        return close > 0 ? close + 1 : a.size();
    }
    const qsizetype colon = a.indexOf(QLatin1Char(':'));
    return colon >= 0 ? colon : a.size();
}

}   // namespace

QString MailDomainFromServerName(const QString& serverName)
{
    const QString a = authority(serverName);
    return a.left(hostEnd(a));
}

QString UrlAuthorityFromServerName(const QString& serverName, qint32 port)
{
    const QString a = authority(serverName);
    const qsizetype end = hostEnd(a);
    // A colon with nothing after it is no port: "host:" with port 8080 gives "host:8080".
    if (end < a.size() && a.at(end) == QLatin1Char(':') && end + 1 < a.size())
        return a;
    const QString host = a.left(end);
    return port != 80 ? host + QLatin1Char(':') + QString::number(port) : host;
}

bool IsHostName(const QString& text)
{
    if (text.isEmpty() || text.size() > 253)
        return false;
    // A label has at most 1 + 61 + 1 = 63 characters and no hyphen at either end. Dotted IPv4
    // addresses match as well.
    static const QRegularExpression name(
        QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?$"));
    if (name.match(text).hasMatch())
        return true;
    QHostAddress address;
    return text.contains(QLatin1Char(':')) && address.setAddress(text) && address.protocol() == QAbstractSocket::IPv6Protocol;
}

bool IsHostAndPort(const QString& text)
{
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    // "[::1]" is unwrapped and checked, while "[::1]:80" fails because it does not end in a
    // bracket.
    if (colon < 0 || text.startsWith(QLatin1Char('[')))
        return IsHostName(text)
            || (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']')) && IsHostName(text.mid(1, text.size() - 2)));
    // An IPv6 address without brackets has several colons: no port then.
    if (text.count(QLatin1Char(':')) > 1)
        return IsHostName(text);
    // Ten digits always fit 64 bits, so the range test sees the true value. A sign gets through
    // here, but -80 then fails that test.
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]{1,10}$"));
    const QString port = text.mid(colon + 1).trimmed();
    if (!digits.match(port).hasMatch())
        return false;
    const qint64 n = port.toLongLong();
    return IsHostName(text.left(colon)) && n >= 1 && n <= 65535;
}

bool IsServerNameSetting(const QString& typed)
{
    QString text = typed.trimmed();
    // The bare prefix is 7 characters long and stays whole; it is then refused because "//" is no
    // port.
    if (text.size() > 7 && text.left(7).toLower() == QLatin1String("http://"))
        text = text.mid(7);
    return IsHostAndPort(text);
}
