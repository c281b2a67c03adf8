#include "ServerName.h"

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
    if (end < a.size() && a.at(end) == QLatin1Char(':') && end + 1 < a.size())
        return a;
    const QString host = a.left(end);
    return port != 80 ? host + QLatin1Char(':') + QString::number(port) : host;
}
