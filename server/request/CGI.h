#pragma once
#include "common/RuntimeError.h"
#include "RequestContext.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class CUser;
class QObject;
class WebRequest;
struct LoginContext;

// The request object: one per web request, alive from the request's start to
// its end. It is the request's context (RequestContext.h: the request
// variables, the form fields, the per-request values and the response) and
// holds the requesting user. Page procedures are free functions taking the
// request object; nothing of a request is kept anywhere else.
class CGI : public RequestContext {
public:
    // A fresh request; its port is StartupServerPort until its route sets one.
    CGI();
    ~CGI();
    CGI(const CGI&) = delete;
    CGI& operator=(const CGI&) = delete;

    std::shared_ptr<CUser> currentUser;   // the requesting user; a fresh empty user at start
    QString cgiVersion;                   // the caller's CGI identity ("GUEST" inside marks a guest entry)
    bool showRealNames = false;           // copy of the current board's setting
    quint8 cookieBoardId = 0;             // the board id of the "PX-BoardId" cookie, 0 for none

    // Output: lines end in CR LF; nothing is written once the answer is closed.
    void SendLine(const QString& text);
    // "HTTP/1.0 200 OK", "Content-type: text/html" and the empty line, once.
    void SendHeader();
    // The same with "Pragma: no-cache" and "Cache-Control: no-cache".
    void SendHeaderNoCache();
    void SendPageEnd();

    // Writes the activity line (stamp, "(alias) First Last (login) " prefix,
    // text) to "parlorix.log" and leaves the whole line in `text`; an empty
    // text writes nothing.
    void LogActivity(QString& text);
    // The request error reporter: activity line, "error.log" line and the
    // HTTP 500 error page, for the failure `err` of procedure `procName`.
    // A failure for a full disk (ErrNo::DiskFull, or the store's disk full
    // since the request began) gets the disk-full page instead.
    void ReportPageError(const QString& procName, const RuntimeError& err);
    // The HTTP 500 pages; both replace the whole answer and close it.
    void SendErrorPage(const QString& message, int lineNumber = 0);
    // The HTTP 507 page: the server's disk is full and nothing was saved
    // (a failed save leaves nothing behind). Replaces the whole answer.
    void SendDiskFullPage(const QString& message);
    // Writes the error log's line of a failed page.
    void logPageError(const QString& what, const QString& after = QString()) const;
    void SendScriptErrorPage(const QString& scriptName, const QString& errorText);

    // The page's error handler: reports `err` like ReportPageError, naming the
    // innermost named procedure the error left (NamedProcedure below), else
    // `pageName`.
    void ReportFailure(const QString& pageName, const RuntimeError& err);

    QString procedure;         // the innermost named procedure now running
    QString failedProcedure;   // the innermost named procedure the error in flight left
    // The page (or login step) now running: the name its error handler
    // reports under. Set by RunPage and the login steps.
    QString page;

    // ---- slow work handed to a worker thread (HandOff.h) ----
    // What runs on the loop once the work is done, with its outcome bound.
    using Continuation = std::function<void(CGI&)>;
    // Starts the work under `context` (a QObject of the loop's thread); once
    // it is done, `resume` gets the continuation, on the loop.
    using WorkStarter = std::function<void(QObject* context, std::function<void(Continuation)> resume)>;
    struct HandedOff {
        WorkStarter start;
        QString name;   // the failures of the continuation are reported under it
    };
    // The route waits for handed-off work (the request engine sets it); on a
    // route that does not, a page's work runs at once, inside the page.
    bool handOffs = false;
    // The page runs again after waiting for conference trees read on worker
    // threads (Reading::LoadTreesFirst): it waits no more.
    bool treesWaited = false;
    // The reading page's message body, read before the page began (on a
    // file thread when it was not in memory): the message's id and text.
    std::optional<std::pair<qint32, QString>> bodyAhead;
    // The work a page handed off, until the route starts it. A request whose
    // error is reported waits for nothing (ReportPageError drops it).
    std::optional<HandedOff> handedOff;
    bool waiting() const { return handedOff.has_value(); }
    // Records `start` as the request's handed-off work; the name of the
    // innermost named procedure, else of the page, goes with it.
    void BeginHandOff(WorkStarter start);
    // A copy of the web server's request that the request object keeps while
    // it waits, so that its form stays whatever becomes of the connection.
    std::shared_ptr<const WebRequest> keptRequest;
    // The timing line is written when the answer is done, not when the
    // request start returns.
    bool timingAtEnd = false;

    // ---- commits whose flush the answer waits for ----
    // The last mark of a commit that left its flush to the store's log
    // flushes (TransactionGuard::Wait::Later): the route sends the answer
    // only once it is durable. 0: nothing to wait for.
    // Only a route that waits for handed-off work waits for it; on others
    // the commit itself waits.
    quint64 logMark = 0;
    // DiskFullFailures() when the request began.
    quint64 diskFullMark = 0;
};

// Gives the running procedure its own name in error lines: while it lives, the
// request's `procedure` is `name`; an error that leaves it is reported by the
// page's handler under that name unless a named procedure inside it was left
// first. The former name comes back when it goes. An error that a procedure
// catches and drops is forgotten when the next named procedure starts or ends;
// until then a later failure would still carry the dropped error's name.
class NamedProcedure {
public:
    NamedProcedure(CGI& cgi, QString name);
    ~NamedProcedure();
    NamedProcedure(const NamedProcedure&) = delete;
    NamedProcedure& operator=(const NamedProcedure&) = delete;

private:
    CGI& m_cgi;
    QString m_outer;
    int m_inFlight;
};

// What the data layer needs of the request to load or move its user: the
// login mode, whether it is the guest's, the remote address and whether a
// password came with it.
LoginContext LoginContextOf(const CGI& cgi);
// The same for reading a user's own row (by login or id), not the guest's:
// on a board without login too, where LoginContextOf would load the
// visitor of the address in its place.
LoginContext RowContextOf(const CGI& cgi);
