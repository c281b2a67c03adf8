#pragma once
#include <QString>
#include <QStringList>

class CGI;
struct RequestContext;

// The one place that decides whether a request may change anything (write a
// message, a right, a setting, a membership, a subscription or a file, log
// off, stop the server). A change needs a submitted form: a POST, and when
// the browser names the page the form came from (Origin, else Referer), that
// page must be on this server. A link, an image or a form on another site
// therefore never acts in the name of the user who follows or shows it.
//
// Every page that changes something asks here first; pages that only show
// something stay reachable by GET.

// The header of the request (either route); empty when absent.
QString RequestHeader(const RequestContext& ctx, const QString& name);

// True when the request may change something: see above. The page a login
// form continues to never may (it is shown as a GET would show it). The names this
// server answers to are the request's Host header, the "Server Name"
// setting and, for a request from a trusted proxy, X-Forwarded-Host.
bool MayChange(const RequestContext& ctx);

// For a page that only changes (no form to show): when the request may not
// change anything, answers "204 No Response", logs the refusal, and returns
// false; the page then returns at once.
bool RequireChange(CGI& cgi);

// The pieces of the decision, for tests and for the page that shows a form
// on GET: whether `source` (an Origin or Referer value) names one of
// `hosts` ("host" or "host:port", a missing port meaning the default port of
// the source's scheme).
bool SourceNamesHost(const QString& source, const QStringList& hosts);

// Whether `address` (a remote address) is one of the trusted proxies of
// the "Trusted Proxies" setting.
bool IsTrustedProxy(const QString& address);

// Behind a trusted proxy every client would share the proxy's address: a
// request from one takes as its remote address the last hop of its
// X-Forwarded-For (the one the proxy added), keeping the proxy's address in
// proxyAddress. Other requests, and a hop that is no address, are left as
// they are. Called once, at the start of the request.
void TakeForwardedAddress(RequestContext& ctx);
