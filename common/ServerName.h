#pragma once
#include <QString>

// The "Server Name" setting ([WebServer]) as the administrator typed it:
// a host, optionally with "http://" (or "https://") before it, ":port"
// after it and a path. Its two uses want different parts of it, so every
// reader goes through one of these two.

// This server's mail domain: the host alone, as the lists' addresses,
// pxSMTP's accepted recipients, the pickup's addressee check and every
// reply address carry it. "[v6]" literals keep their brackets.
QString MailDomainFromServerName(const QString& serverName);

// The "host[:port]" of this server's own links. A port written in the
// setting wins (the address users reach, say through a proxy); otherwise
// the listening port `port` is added unless it is 80.
QString UrlAuthorityFromServerName(const QString& serverName, qint32 port);

// Whether the text is a host name or an IP address (no port).
bool IsHostName(const QString& text);

// Whether the text is "host" or "host:port" with a port from 1 to 65535
// (an IPv6 address bare or in brackets, without a port).
bool IsHostAndPort(const QString& text);

// Whether the text, trimmed, is a "Server Name" the settings accept: a host
// and port as IsHostAndPort takes them, optionally with "http://" before
// them. The empty text is left to the caller.
bool IsServerNameSetting(const QString& text);
