/*
 * Decides from a request's method and headers whether it may change anything, and puts the real
 * client address in place of a proxy's. MayChange takes the page the form came from, gathers the
 * host names this server answers to and lets SourceNamesHost compare them; RequireChange adds the
 * log line and the empty answer. RequestHeader hides whether the headers come from the web server
 * object or from the context's own fields. TakeForwardedAddress has to run first, because it
 * overwrites remoteAddress, and the proxyAddress it leaves behind tells MayChange that the request
 * came through a proxy.
 */
#include "ChangeGuard.h"

#include "CGI.h"
#include "CGIFramework.h"
#include "RequestContext.h"
#include "common/Logs.h"
#include "platform/webserver/WebRequest.h"
#include "server/settings/Settings.h"

#include <QHostAddress>
#include <QUrl>
#include <vector>

namespace {

// Whatever is not https counts as 80; SourceNamesHost has turned away schemes other than http and
// https before it asks.
int defaultPort(const QString& scheme)
{
    return scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
}

// "host[:port]" (an IPv6 address in brackets) split into a lower-case host
// and a port; -1 for no port, 0 for a port that is not a number.
struct HostPort {
    QString host;
    int port = -1;
};

// "Forum.Example.:8080" gives host "forum.example" and port 8080, while "forum.example:99999"
// gives port 0. A bracketed host is returned without its brackets, and one with a missing bracket,
// or with text other than a colon after it, gives an empty host.
HostPort splitHostPort(QString text)
{
    HostPort out;
    text = text.trimmed();
    qsizetype colon = -1;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return out;
        out.host = text.mid(1, close - 1).toLower();
        if (close + 1 < text.size()) {
            if (text.at(close + 1) != QLatin1Char(':'))
                return HostPort{};
            colon = close + 1;
        }
    } else {
        // The last colon splits host and port; an empty port after it does not convert and becomes
        // 0, so it is not mistaken for a missing one.
        colon = text.lastIndexOf(QLatin1Char(':'));
        out.host = (colon < 0 ? text : text.left(colon)).toLower();
    }
    if (colon >= 0) {
        bool ok = false;
        const int port = text.mid(colon + 1).toInt(&ok);
        out.port = ok && port > 0 && port <= 65535 ? port : 0;
    }
    if (out.host.endsWith(QLatin1Char('.')))
        out.host.chop(1);
    return out;
}

}   // namespace

QString RequestHeader(const RequestContext& ctx, const QString& name)
{
    if (ctx.web)
        return ctx.web->GetHeaderItemValue(name);
    // An empty referer field falls through to the extra headers, where the first name that matches
    // wins.
    if (name.compare(QLatin1String("Referer"), Qt::CaseInsensitive) == 0 && !ctx.referer.isEmpty())
        return ctx.referer;
    for (const FormTuple& t : ctx.extraHeaders)
        if (t.key.compare(name, Qt::CaseInsensitive) == 0)
            return t.value;
    return QString();
}

bool SourceNamesHost(const QString& source, const QStringList& hosts)
{
    const QUrl url(source.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    // The encoded form is the ASCII spelling of an international name. Lower case and the dropped
    // final dot mirror splitHostPort, so both sides compare alike.
    QString sourceHost = url.host(QUrl::FullyEncoded).toLower();
    if (sourceHost.endsWith(QLatin1Char('.')))
        sourceHost.chop(1);
    const int sourcePort = url.port(defaultPort(scheme));
    for (const QString& candidate : hosts) {
        const HostPort hp = splitHostPort(candidate);
        // A candidate that could not be read is passed over, so that a broken port never counts as
        // the default one.
        if (hp.host.isEmpty() || hp.port == 0)
            continue;
        const int port = hp.port < 0 ? defaultPort(scheme) : hp.port;
        if (hp.host == sourceHost && port == sourcePort)
            return true;
    }
    return false;
}

bool IsTrustedProxy(const QString& address)
{
    if (TrustedProxies.isEmpty() || address.isEmpty())
        return false;
    // Every request asks: the setting's addresses are read once while it
    // stays the same.
    thread_local QStringList parsedFrom;
    // Holds one entry for each setting entry, in the same order, because the loop below uses one
    // index for both lists. Text that is no address stays as a null entry to keep the positions
    // aligned. Being per thread, it needs no lock.
    thread_local std::vector<QHostAddress> listed;
    if (parsedFrom != TrustedProxies) {
        listed.clear();
        for (const QString& proxy : TrustedProxies)
            listed.emplace_back(proxy);
        parsedFrom = TrustedProxies;
    }
    const QHostAddress peer(address);
    for (qsizetype i = 0; i < TrustedProxies.size(); ++i) {
        const QHostAddress& one = listed[size_t(i)];
        // The tolerant comparison lets an IPv4 address match its IPv6-mapped form. When either
        // side is no address, the texts are compared instead.
        if (!one.isNull() && !peer.isNull() ? one.isEqual(peer, QHostAddress::TolerantConversion)
                                            : TrustedProxies.at(i).compare(address, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

void TakeForwardedAddress(RequestContext& ctx)
{
    if (!IsTrustedProxy(ctx.remoteAddress))
        return;
    // From "a, b" this takes "b"; entries further left were already there when the proxy got the
    // request.
    const QString hop = RequestHeader(ctx, QStringLiteral("X-Forwarded-For")).section(QLatin1Char(','), -1).trimmed();
    const QHostAddress client(hop);
    if (hop.isEmpty() || client.isNull())
        return;
    ctx.proxyAddress = ctx.remoteAddress;
    ctx.remoteAddress = client.toString();
}

bool MayChange(const RequestContext& ctx)
{
    if (ctx.continuesLogin)
        return false;
    if (ctx.requestMethod.compare(QLatin1String("POST"), Qt::CaseInsensitive) != 0)
        return false;
    QString source = RequestHeader(ctx, QStringLiteral("Origin")).trimmed();
    if (source.isEmpty())
        source = RequestHeader(ctx, QStringLiteral("Referer")).trimmed();
    else if (source == QLatin1String("null"))
        return false;   // a sandboxed or privacy-hidden origin names no page of ours
    // With neither header present, the POST method alone decides.
    if (source.isEmpty())
        return true;
    QStringList hosts;
    const QString host = RequestHeader(ctx, QStringLiteral("Host"));
    if (!host.isEmpty())
        hosts << host;
    if (!ConfigServerName.isEmpty())
        hosts << ConfigServerName;
    // Once the address has been swapped, remoteAddress is the client's and only proxyAddress shows
    // the proxy. The second test covers a proxy whose forwarded hop was no address, so that
    // nothing was swapped.
    if (!ctx.proxyAddress.isEmpty() || IsTrustedProxy(ctx.remoteAddress)) {
        // A proxy chain may list several hosts; the first is the client's.
        const QString forwarded = RequestHeader(ctx, QStringLiteral("X-Forwarded-Host")).section(QLatin1Char(','), 0, 0);
        if (!forwarded.trimmed().isEmpty())
            hosts << forwarded.trimmed();
    }
    return SourceNamesHost(source, hosts);
}

bool RequireChange(CGI& cgi)
{
    if (MayChange(cgi))
        return true;
    // A GET is what every link and image does: answered, not logged. A
    // POST from elsewhere is a forged form, worth a line.
    if (!cgi.continuesLogin && cgi.requestMethod.compare(QLatin1String("POST"), Qt::CaseInsensitive) == 0)
        LogEvent(LogFormat::OneLine(QStringLiteral("Refused a change not submitted from this server's pages: ")
                                    + cgi.requestMethod + QLatin1Char(' ') + cgi.logicalPath
                                    + QStringLiteral(" from ") + cgi.remoteAddress));
    SendNoResponse(cgi);
    return false;
}
