#pragma once
#include <QDateTime>
#include <QString>
#include <functional>

class CGI;

// The small pages of the request engine: each shows one template or one
// fixed text and writes the whole answer. None of them reads the database,
// except the statistics page, which counts what the server holds.

// A closed board (a guest, or a user who is not a member): "BOARDCLOSED.HTML"
// as a new answer that empties the login and board cookies.
void PX_BoardClosed(CGI& cgi);
// No board chosen, or a board that is not in the catalogue: "BOARDBAD.HTML",
// as PX_BoardClosed.
void PX_BoardBad(CGI& cgi);
// The server is paused: "OFFLINE.HTML"; the answer is closed afterwards.
// Reports nothing.
void SendOfflinePage(CGI& cgi);
// The fixed About page.
void About(CGI& cgi);
// The password reminder form "forgot.HTML".
void PX_PasswordForgot(CGI& cgi);
// "INTRO.HTML" with the product footer before every "</body>".
void PX_Empty(CGI& cgi);
// The tail of "logs/error.log" (and of the connector's log), as text. Only a
// system administrator sees it; anyone else is refused (204).
void PX_ErrorLog(CGI& cgi);
// A help page; the topic is the query string. It never leaves the template
// folder: a topic whose page would resolve outside it is refused (204).
void PX_Help(CGI& cgi);
// "MORE.HTML".
void PX_Options(CGI& cgi);
// The statistics page: what the server is, where it runs and how much it
// holds, built line by line in one preformatted block.
void PX_Stats(CGI& cgi);

// What the statistics and error-log pages read from outside the request. The
// shell sets the start time when its main window is loaded; tests replace
// the others.
namespace FixedPagesEnv {
// The time the main window was loaded (the "last started" line). While it is
// invalid that line ends after "on ".
void SetServerStartTime(const QDateTime& when);
QDateTime ServerStartTime();

// Physical memory in bytes, total and available; false when it cannot be
// read. The default reads /proc/meminfo.
using MemoryStatus = std::function<bool(quint64& total, quint64& available)>;
void SetMemoryStatus(MemoryStatus source);   // null restores the default

// The root below which the connector's log "HOSTYARD/CGI-WIN/$PRLX.LOG" is
// looked for; "/" unless set.
void SetDriveRoot(const QString& root);

// How many lines at the end of a log the error-log page shows.
constexpr int LogTailLines = 200;
}

// The two formats of the statistics page, in US English.
// "dddd, dd-mmmm-yy hh:mm:ss", e.g. "Thursday, 04-July-24 15:05:09".
QString StatsDateText(const QDateTime& when);
// "###,###,###": rounded to a whole number, digits grouped by ",", and ""
// for 0.
QString StatsNumberText(double value);
