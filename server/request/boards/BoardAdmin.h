#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

class CGI;

// The administration console of system administrators and board managers,
// the board's access log (download and cycle) and the board's colours.
//
// Every console sub-command that changes something (settings, the request
// count, the database, users, the log, pages to users) needs a form posted
// from this server's pages (ChangeGuard.h); a GET of one answers "204 No
// Response". A sub-command checks all its fields before it writes any: a
// bad value leaves everything as it was and the console says why.

// "ADMIN": the sub-command is the query string, upper-cased. Without one the
// console page of the caller (system administrator or manager); "CONFERENCES"
// the conferences the caller manages; "LOGFILE" the board's zipped access
// log; every other word runs a sub-command and shows the console page with
// its outcome.
void Admin(CGI& cgi);
// The system administrator's console page (SYSADMIN.HTML) with `message`
// (HTML) at <PX-MESSAGE>.
void AdminPageSA(CGI& cgi, const QString& message);
// The board manager's console page (MANAGER.HTML).
void AdminPageMgr(CGI& cgi, const QString& message);
// The conferences of the user's board that the user manages (CONFMANAGE.HTML).
void AdminPageConf(CGI& cgi);

// The board's access log packed into a zip archive (one entry, alias +
// ".log") as the whole answer, a download named alias + ".zip". Throws a
// RuntimeError when the board has no log; nothing is answered then.
void SendLogFile(CGI& cgi);
// Closes the board's access log, renames it to the first free numbered name
// (alias + ".001" to ".999", then ".000") and starts a new log under the old
// name, which is registered again in every case. Throws a RuntimeError when
// every numbered name is taken (nothing moved) or the rename fails.
void CycleLogFile(CGI& cgi);

// "EDITCOLORS": the current board's seven colours for its managers and the
// system administrators; a posted form stores them.
void PX_ColorChange(CGI& cgi);
// "COLORS": the colour picker page, for anyone.
void PX_ColorSelect(CGI& cgi);

// "ADDBOARD": for a system administrator, the board creation form; with a
// query string (a posted form) the new board is checked, stored with its
// managers, and usable at once under its alias.
void AddBoard(CGI& cgi);
// "EDITBOARD": the current board's settings and managers; a posted form
// stores them (the alias renames the board's template folder).
void PX_BoardEdit(CGI& cgi);
// "CONFDELETE": asks whether to delete the conference of the query string.
void PX_ConfDelete(CGI& cgi);
// "DELETECONFYES": deletes that conference with its messages, rights and
// files (a posted form only).
void PX_ConfDeleteYes(CGI& cgi);
// "DELETEBOARD": asks whether to delete the current board; with a query
// string (a posted form) deletes it through PX_BoardDeleteYes.
void PX_BoardDelete(CGI& cgi);
// Deletes the current board with all its conferences, rights, memberships
// and template folder, and lists the boards left. Board 1 never goes.
void PX_BoardDeleteYes(CGI& cgi);

// Pieces of the pages, exposed for their tests.
namespace BoardAdmin {
// A file length as the console shows it: digits grouped by three with
// commas ("1,234,567"), "0" for none.
QString LogSizeText(qint64 bytes);
// The zip archive of one file: one entry named `entryName` holding the
// file's bytes, compressed at level 3. Throws a RuntimeError when the file
// cannot be read. The archive starts after `room` bytes left for the
// caller (the head of an answer), so that it need not be copied behind it.
QByteArray ZipOneFile(const QString& path, const QString& entryName, qsizetype room = 0);
// A colour value as the colour form takes it: cut to 20 characters,
// upper-cased, trimmed. Nothing when the result is neither empty, nor "#"
// with 3 or 6 hexadecimal digits, nor a colour name of letters only.
std::optional<QString> CleanColor(const QString& typed);
}
