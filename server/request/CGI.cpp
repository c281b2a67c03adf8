/*
 * Carries one web request from its fresh state to a finished answer: it writes response lines,
 * logs activity and turns a failure into a closed error page. A failure passes through
 * NamedProcedure, whose destructor records the innermost name the error left; ReportFailure takes
 * that name, and ReportPageError logs the error and picks the page. The error pages are put
 * together from small line helpers and replace whatever was written so far, unless the answer is
 * already closed. They share headerSent with the header senders, so a header asked for afterwards
 * adds nothing.
 */
#include "CGI.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Html.h"
#include "common/PerformanceCode.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/SqlConnection.h"
#include "server/data/User.h"
#include "server/settings/Settings.h"
#include "server/settings/ShellState.h"

#include <QDateTime>
#include <exception>
#include <functional>
#include <utility>

namespace {
QString logicalPathForLog(const RequestContext& ctx)
{
    QString path = ctx.logicalPath.mid(1);
    return path.toUpper();
}

// The status and header lines of the error pages and their opening tag.
QStringList errorPageHead(const RequestContext& ctx, const QString& status = QStringLiteral("500 Internal Error"))
{
    return {QStringLiteral("HTTP/1.0 ") + status,
            QStringLiteral("Server: ") + LogFormat::OneLine(ctx.serverSoftware),
            QStringLiteral("MIME-Version: 1.0"),
            QStringLiteral("Content-type: text/html"),
            QString(),
            QStringLiteral("<HTML><HEAD>")};
}

// The closing request to note what happened and whom to tell.
// The title and red heading that open both error pages.
QStringList errorPageOpening()
{
    return {QStringLiteral("<TITLE>Error in Parlorix</TITLE>"), QStringLiteral("</HEAD><body bgcolor=\"White\">"),
            QStringLiteral("<font face=\"Verdana,Arial,Helv\" size=\"-1\"><font size=\"+2\" color=\"#FF0000\"><b>Error in Parlorix</b></font><br>")};
}

QStringList errorPageTail(const RequestContext& ctx)
{
    const QString admin = HtmlEscape(ctx.serverAdmin);
    return {QStringLiteral("<i>Please</i> note what you were doing when this problem occurred,"),
            QStringLiteral("so we can identify and correct it. Write down the Web page you were using,"),
            QStringLiteral("any data you may have entered into a form or search box, and"),
            QStringLiteral("anything else that may help us duplicate the problem. Then contact the"),
            QStringLiteral("administrator of this service:<p>"),
            QStringLiteral("<A HREF=\"mailto:") + admin + QStringLiteral("\">") + admin + QStringLiteral("</a>"),
            QStringLiteral("</font></body></html>")};
}

// Replaces the whole answer by `lines` and closes it.
void replaceAnswer(RequestContext& ctx, const QStringList& lines)
{
    ResponseBuffer& out = ctx.response;
    // A closed answer can't be taken back, so it stays as it is; the callers still write their log
    // line after this returns.
    if (out.IsClosed())
        return;
    out.Rewind();
    for (const QString& l : lines)
        out.WriteLine(l);
    out.Close();
    // The lines brought their own status and headers, so a later SendHeader must add none.
    ctx.headerSent = true;
}

QString errorLogPrefix()
{
    return LogFormat::StampNow() + QLatin1Char(' ') + ProductTitle() + QLatin1Char(',');
}
}   // namespace

// diskFullMark holds the failure count at the request's start; ReportPageError compares it with
// the count at the time of the error.
CGI::CGI() : currentUser(std::make_shared<CUser>()), diskFullMark(DiskFullFailures())
{
    serverPort = StartupServerPort;
    scriptName = ScriptName;
    StartTiming(QStringLiteral("Parlorix Request"));
}

CGI::~CGI() = default;

void CGI::SendLine(const QString& text) { response.WriteLine(text); }

void CGI::SendHeader()
{
    // Both header senders test the same flag, so the first one called decides whether the answer
    // carries the no-cache lines.
    if (!headerSent) {
        SendLine(QStringLiteral("HTTP/1.0 200 OK"));
        SendLine(QStringLiteral("Content-type: text/html"));
        SendLine(QString());
    }
    headerSent = true;
}

void CGI::SendHeaderNoCache()
{
    if (!headerSent) {
        SendLine(QStringLiteral("HTTP/1.0 200 OK"));
        SendLine(QStringLiteral("Content-type: text/html"));
        SendLine(QStringLiteral("Pragma: no-cache"));
        SendLine(QStringLiteral("Cache-Control: no-cache"));
        SendLine(QString());
    }
    headerSent = true;
}

void CGI::SendPageEnd() { SendLine(QStringLiteral("</body></html>")); }

void CGI::LogActivity(QString& text)
{
    if (text.isEmpty())
        return;
    QString prefix;
    try {
        // A named user on the board "news" gives "(news) Ann Lee (alee) "; without a first name it
        // is just "(news) ". When the board isn't found there is no prefix, even for a named user.
        const CBoard* board = oCatalog ? oCatalog->board(currentBoardId) : nullptr;
        if (currentUser && !currentUser->firstName.isEmpty()) {
            if (board) {
                prefix = QLatin1Char('(') + board->alias + QStringLiteral(") ") + currentUser->firstName;
                if (!currentUser->lastName.isEmpty())
                    prefix += QLatin1Char(' ') + currentUser->lastName;
                prefix += QStringLiteral(" (") + currentUser->authUser + QStringLiteral(") ");
            }
        } else if (currentBoardId != 0 && board) {
            prefix = QLatin1Char('(') + board->alias + QStringLiteral(") ");
        }
    } catch (...) {
        // An error while the prefix is built costs the prefix, not the log line.
        prefix.clear();
    }
    text = LogFormat::StampNow() + QLatin1Char(' ') + LogFormat::OneLine(prefix + text);
    if (oLogs)
        oLogs->WriteTo(QStringLiteral("parlorix.log"), text);
}

void CGI::ReportPageError(const QString& procName, const RuntimeError& err)
{
    // The error page is the answer: work handed off before the failure has
    // nothing left to continue.
    handedOff.reset();
    // An error raised while reporting ends in the empty handler below, so the caller's own error
    // handler doesn't have to deal with a second one.
    try {
        QString part;
        const QStringList dbErrors = PendingDatabaseErrors();
        if (!dbErrors.isEmpty()) {
            // Pending database errors take the place of err.description, each under the same
            // number: number 5 with the errors A and B gives "#5: A (2) #5: B". The first gets no
            // counter because part is still empty.
            int k = 1;
            for (const QString& d : dbErrors) {
                if (!part.isEmpty())
                    part += QStringLiteral(" (") + QString::number(k) + QStringLiteral(") ");
                part += QLatin1Char('#') + QString::number(err.number) + QStringLiteral(": ") + d;
                ++k;
            }
        } else {
            part = QLatin1Char('#') + QString::number(err.number) + QStringLiteral(": ") + err.description;
        }
        QString message = QStringLiteral("ERROR in ") + err.source + QLatin1Char('.') + procName + QStringLiteral("(): ") + part;
        // Rewrites message into the whole activity line, so the error log and the page below show
        // it with stamp and user prefix.
        LogActivity(message);
        if (oLogs)
            oLogs->WriteTo(QStringLiteral("error.log"), errorLogPrefix() + LogFormat::OneLine(message));
        // The count catches a full disk that surfaced as an error with another number, since it
        // has then moved past the mark taken at the start.
        if (err.number == ErrNo::DiskFull || DiskFullFailures() != diskFullMark)
            SendDiskFullPage(message);
        else
            SendErrorPage(message);
    } catch (...) {
    }
}

void CGI::BeginHandOff(WorkStarter start)
{
    // handedOff has room for one piece of work; a second would overwrite the first before the
    // route started it.
    if (waiting())
        throw RuntimeError(ErrNo::Unexpected, QStringLiteral("A request handed off work twice"));
    // The name is stored now because the NamedProcedure objects put procedure back as the page
    // returns, before a continuation that runs later.
    handedOff = HandedOff{std::move(start), procedure.isEmpty() ? page : procedure};
}

void CGI::ReportFailure(const QString& pageName, const RuntimeError& err)
{
    // The name is taken out and cleared before reporting, so a later failure of this request can't
    // be reported under it.
    const QString name = failedProcedure.isEmpty() ? pageName : failedProcedure;
    failedProcedure.clear();
    ReportPageError(name, err);
}

// The number of exceptions in flight is stored, not just whether there is one: an object made
// during unwinding then leaves normally with the same count and isn't mistaken for one left by an
// error.
NamedProcedure::NamedProcedure(CGI& cgi, QString name)
    : m_cgi(cgi), m_outer(std::exchange(cgi.procedure, std::move(name))), m_inFlight(std::uncaught_exceptions())
{
    // An error caught and dropped before this point names nothing.
    m_cgi.failedProcedure.clear();
}

NamedProcedure::~NamedProcedure()
{
    // With B running inside A, an error that leaves both sets failedProcedure to "B" in B's
    // destructor; A's destructor finds it filled and keeps it.
    if (std::uncaught_exceptions() > m_inFlight) {
        // Left by an error: the innermost named procedure keeps the name.
        if (m_cgi.failedProcedure.isEmpty())
            m_cgi.failedProcedure = m_cgi.procedure;
    } else {
        m_cgi.failedProcedure.clear();
    }
    // Has to come last: the branch above still needs this object's own name in procedure.
    m_cgi.procedure = std::move(m_outer);
}

void CGI::SendErrorPage(const QString& message, int lineNumber)
{
    const QString lineText = lineNumber ? QStringLiteral(" (Line #") + QString::number(lineNumber) + QLatin1Char(')') : QString();
    // The page gets the message with machine paths removed and then escaped; the log line after it
    // gets the message as passed in.
    replaceAnswer(*this, errorPageHead(*this) + errorPageOpening() + QStringList{QStringLiteral("An internal error has occurred in Parlorix.<P>"), QStringLiteral("<font face=\"Courier New,Courier\">") + HtmlEscape(Paths::withoutMachinePaths(message)) + lineText + QStringLiteral("</font><p>")} + errorPageTail(*this));
    logPageError(message, lineText);
}

// The error log's line of a failed page: what failed (and `after` it, the
// line number), where, and the browser.
void CGI::logPageError(const QString& what, const QString& after) const
{
    if (oLogs)
        oLogs->WriteTo(QStringLiteral("error.log"), errorLogPrefix() + LogFormat::OneLine(what) + after + QStringLiteral(", ") + LogFormat::OneLine(logicalPathForLog(*this)) + QStringLiteral(", ") + LogFormat::OneLine(userAgent));
}

// 507 (Insufficient Storage) rather than 500: the status line says what
// the page says, and the answer is still a server error to any client.
void CGI::SendDiskFullPage(const QString& message)
{
    const QString admin = HtmlEscape(serverAdmin);
    replaceAnswer(*this, errorPageHead(*this, QStringLiteral("507 Insufficient Storage"))
                      + errorPageOpening()
                      + QStringList{QStringLiteral("The server's disk is full: nothing was saved.<P>"),
                                    QStringLiteral("Please try again later. If the problem persists, tell the administrator of this service:<p>"),
                                    QStringLiteral("<A HREF=\"mailto:") + admin + QStringLiteral("\">") + admin + QStringLiteral("</a>"),
                                    QStringLiteral("</font></body></html>")});
    logPageError(message);
}

void CGI::SendScriptErrorPage(const QString& scriptName, const QString& errorText)
{
    replaceAnswer(*this, errorPageHead(*this) + QStringList{QStringLiteral("<TITLE>Scripting Error in Parlorix</TITLE>"), QStringLiteral("</HEAD><body bgcolor=\"White\">"), QStringLiteral("<font face=\"Verdana,Arial,Helv\" size=\"-1\"><font size=\"+2\" color=\"#FF0000\">"), QStringLiteral("<b>Parlorix Scripting Error</b></font><br>"), QStringLiteral("The following error has occurred in the script, <b>") + HtmlEscape(Paths::withoutMachinePaths(scriptName)) + QStringLiteral("</b>.<p>"),
                                                            // The error text is HTML made by the script runner (it may hold "<br>").
                                                            QStringLiteral("<font face=\"Courier New,Courier\">") + Paths::withoutMachinePaths(errorText) + QStringLiteral("</font><p>")}
                      + errorPageTail(*this));
    if (oLogs)
        oLogs->WriteTo(QStringLiteral("error.log"), errorLogPrefix() + LogFormat::OneLine(errorText) + QLatin1Char(',') + LogFormat::OneLine(logicalPathForLog(*this)));
}

LoginContext LoginContextOf(const CGI& cgi)
{
    LoginContext request;
    request.authMode = cgi.authMode;
    request.isGuest = cgi.isGuest;
    request.remoteAddress = cgi.remoteAddress;
    request.passwordGiven = !cgi.authPass.isEmpty();
    return request;
}

LoginContext RowContextOf(const CGI& cgi)
{
    // Takes the request's own context and changes two fields: mode 2 becomes 0 and the guest mark
    // is dropped, while other modes, the address and passwordGiven pass through.
    LoginContext request = LoginContextOf(cgi);
    if (request.authMode == 2)
        request.authMode = 0;
    request.isGuest = false;
    return request;
}
