#pragma once
#include <QString>
#include <QStringList>
#include <functional>

class CGI;
struct RequestContext;

// Turns an authenticated request into one page. DispatchCommand brings the
// request's user up to date in the catalogue's user cache (one CUser per
// login, kept across the login's requests), refuses a closed board to a
// non-member, takes the command word from cgi.logicalPath ("/" word
// ["/" argument], compared in upper case) and runs the page of that word. A
// path without a word, and a word without a row, gets the conference list.
// Each page runs inside RunPage; failures of the dispatcher's own steps are
// reported as "Parlorix".
void DispatchCommand(CGI& cgi);

// Runs `page` inside the pages' one error handler: a RuntimeError that leaves
// it is reported (activity line, "error.log" line, 500 page) under the
// innermost named procedure it left (NamedProcedure in CGI.h), else under
// `name`, the page's procedure name.
void RunPage(CGI& cgi, const QString& name, const std::function<void(CGI&)>& page);

// Command "LOGOFF": "302 Object moved" to the board's log-off address; the
// proof cookie "PX-Pass" is expired and the login's cache entry dropped. A
// log-off that may change (ChangeGuard) also revokes the user's login
// proofs (CUser::RevokeLogins).
void PX_LogOff(CGI& cgi);

// Dispatches the path of the form field "PLACE" ("word[?query]").
void GotoPlace(CGI& cgi);

// Sets ctx.logicalPath (and ctx.queryString when the place has a "?") from a
// place: the text after the first "?" is the query; the path gets a leading
// "/" when it lacks one.
void SetPlace(RequestContext& ctx, const QString& place);

// The conference list of the current board: the frames page of the user's
// layout ("LAYOUTn.HTML") when there is no query, else the topic tree.
void PX_ConfList(CGI& cgi);

// ---- the command table ----

// One row: the command word (upper case) and the name of its page procedure.
// `available` is false for a page that this server does not have yet; its
// word then gets the conference list, as a word without a row does.
struct CommandRow {
    QString word;
    QString procedure;
    bool available;
};
QList<CommandRow> CommandTable();

// Test hook: called with the name of the procedure the dispatcher is about to
// run ("PX_ConfList" for the default row); when it answers true the
// procedure is not run. Null (the default) runs every procedure.
using DispatchProbe = std::function<bool(const QString& procedure)>;
void SetDispatchProbe(DispatchProbe probe);

// What "PLEASEDIE" runs for a system administrator outside service mode: the
// shell's orderly stop. While none is installed the command does nothing.
using ServerStopHook = std::function<void()>;
void SetServerStopHook(ServerStopHook stop);
