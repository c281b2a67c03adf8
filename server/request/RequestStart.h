#pragma once
#include "server/data/Catalog.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class CGI;

// The two entry points of a request and its spine. The shell makes one CGI
// object per request and calls Start (Windows CGI route: the profile file and
// the caller's CGI identity) or StartInternal (internal web server: the
// request variables are already filled by InitializeInternal).
//
// StartupRoutine answers at once when the server is paused or the ODBC link
// is gone, chooses the board from a "/~alias" path or from the "PX-BoardId"
// cookie, serves the board-independent pages ("about", "stats", "errorlog")
// and the board's "forgot" page, refuses unknown boards, and hands the
// request to the authentication of the board's mode, which calls the
// dispatcher. Afterwards it puts the user's waiting pages before "</body>" as
// one browser alert, copies the answer to "<program folder>/work/output.txt"
// (mode 0600), and on the Windows CGI route writes the access-log line.
void Start(CGI& cgi, const QString& profileLocation, const QString& cgiIdentity);
void StartInternal(CGI& cgi);
void StartupRoutine(CGI& cgi);

// After the start (or a continuation) returned with work handed off
// (cgi->waiting(), see HandOff.h): starts the work; once it is done, runs the
// page's continuation in a later event of the loop, under the page's error
// handler, then (unless it handed off again) the closing steps, and calls
// `done` with the finished request. The request object is kept until then.
void ContinueRequest(const std::shared_ptr<CGI>& cgi, std::function<void(CGI&)> done);

// Writes the board cookie "PX-BoardId=<id>; path=/;" when the current board
// differs from the cookie's: one header line when the status line is already
// out (cgi.headerSent), else a whole "200 OK" header with it.
void SendBoardCookie(CGI& cgi);

// Sets the CGI identity; an identity containing "GUEST" makes a guest request.
void CGIVer(CGI& cgi, const QString& value);

// The board id of a Cookie header's "PX-BoardId": its leading decimal digits;
// 0 when absent, without digits, or 256 and above.
quint8 BoardIdFromCookie(const QString& cookieHeader);

// The page-alert block that replaces "</body>": a script showing the waiting
// pages as one alert, followed by "</body>". Every text inside the script is
// escaped for a JavaScript string in single quotes, "<" and ">" included, so
// no page text can end the string or the script.
QByteArray PageAlertBlock(const QList<CPage>& pages);
// Escapes `text` for a JavaScript string literal inside an HTML script block.
QString JavaScriptEscape(const QString& text);
