#include "RequestStart.h"
#include "Authentication.h"
#include "CGI.h"
#include "CGIFramework.h"
#include "ChangeGuard.h"
#include "Dispatch.h"
#include "FixedPages.h"
#include "ServerState.h"
#include "Templates.h"
#include "users/Users.h"
#include "common/RequestCount.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/fs/Fs.h"
#include "common/PerformanceCode.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/User.h"
#include "server/settings/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString htmlRoot() { return Paths::installRoot() + QStringLiteral("/HTML/"); }

// The answer to a request while the ODBC link is gone; one reconnect attempt.
void sendDatabaseDown(CGI& cgi)
{
    ResponseBuffer& out = cgi.response;
    out.Rewind();
    out.WriteLine(QStringLiteral("HTTP/1.0 500 Internal Error"));
    out.WriteLine(QStringLiteral("Server: ") + LogFormat::OneLine(cgi.serverSoftware));
    out.WriteLine(QStringLiteral("MIME-Version: 1.0"));
    out.WriteLine(QStringLiteral("Content-type: text/html"));
    out.WriteLine(QString());
    cgi.headerSent = true;
    const QString page = GetHTMLFile(cgi, QStringLiteral("ODBCERR.HTML"));
    if (!page.isEmpty())
        SendFile(cgi, page);
    else
        out.WriteLine(QStringLiteral("<html><head><title>Database Down</title></head><body bgcolor=#FFFFFF>"
                                     "<h1>ODBC Database Down</h1><p>Please try again later.</body></html>"));
    QString line = QStringLiteral("Attempting to re-establish database connection");
    cgi.LogActivity(line);
    oDatabase->OpenDB(true);
}

// Puts the user's waiting pages before "</body>" as one alert. An answer
// without "</body>", or one that is already closed (an error page), keeps
// them for a later request.
void addPageAlerts(CGI& cgi)
{
    CUser* user = cgi.currentUser.get();
    if (!user || user->userId <= 0 || !user->pages || user->pages->isEmpty())
        return;
    ResponseBuffer& out = cgi.response;
    if (out.IsClosed())
        return;
    const QByteArray text = out.Bytes();
    const QByteArray lower = text.toLower();   // ASCII only: positions stay those of `text`
    static const QByteArray bodyEnd("</body>");
    if (!lower.contains(bodyEnd))
        return;
    const QByteArray block = PageAlertBlock(*user->pages);
    user->pages->clear();
    QByteArray result;
    qsizetype from = 0;
    for (qsizetype at = lower.indexOf(bodyEnd); at >= 0; at = lower.indexOf(bodyEnd, from)) {
        result += text.mid(from, at - from);
        result += block;
        from = at + bodyEnd.size();
    }
    result += text.mid(from);
    out.Rewind();
    out.WriteRaw(result);
}

// The copy of the last answer, "output.txt" in the work folder, readable by
// the service user only. The file stays open between requests and is
// rewritten in place: opening it with O_TRUNC and closing it on every
// request made the file system write it out at each close. It is opened
// again when the work folder setting names another folder, or when the open
// file lost its name (deleted, or replaced by another file of that name);
// the open file answers that itself, without a walk of the path.
struct AnswerCopyFile {
    Fs::ScopedFd fd;
    QByteArray path;
};
AnswerCopyFile g_answerCopy;

void keepAnswerCopy(const RequestContext& ctx)
{
    const QString folder = Paths::workFolder();
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/output.txt"));
    AnswerCopyFile& copy = g_answerCopy;
    struct stat st {};
    const bool same = copy.fd && copy.path == path && ::fstat(copy.fd.get(), &st) == 0 && st.st_nlink > 0;
    if (!same) {
        copy = AnswerCopyFile{};
        QDir().mkpath(folder);
        Fs::ScopedFd fd = Fs::tryOpen(QFile::decodeName(path), O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
        if (!fd || ::fstat(fd.get(), &st) != 0)
            throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("Path/File access error: output.txt"));
        copy.fd = std::move(fd);
        copy.path = path;
    }
    if ((st.st_mode & 07777) != 0600)
        ::fchmod(copy.fd.get(), 0600);
    const QByteArray& bytes = ctx.response.Bytes();
    // Not worth failing the request for: a copy that cannot be written whole
    // is opened afresh by the next request.
    if (Fs::tryWriteAllAt(copy.fd.get(), bytes.constData(), bytes.size(), 0) != 0) {
        copy = AnswerCopyFile{};
        return;
    }
    // Cut off what a longer earlier answer left behind.
    if (st.st_size > off_t(bytes.size()) && ::ftruncate(copy.fd.get(), off_t(bytes.size())) != 0)
        copy = AnswerCopyFile{};
}

void writeAccessLine(const RequestContext& ctx)
{
    if (WebServerActive || !HttpLogging)
        return;
    LogFormat::AccessFields f;
    f.remoteAddress = ctx.remoteAddress;
    f.serverName = ctx.serverName;
    f.authUser = ctx.authUser;
    f.method = ctx.requestMethod;
    f.path = ctx.logicalPath;
    f.bytes = qint32(qMin<qsizetype>(ctx.response.Bytes().size(), std::numeric_limits<qint32>::max()));
    f.status = LogFormat::StatusOf(ctx.response.Bytes());
    f.referer = ctx.referer;
    f.userAgent = ctx.userAgent;
    LogAccess(HttpLogging, ctx.currentBoardAlias, f);
}

void writeTimingLine(const CGI& cgi)
{
    if (PerfLogOn && oLogs)
        oLogs->WriteTo(QStringLiteral("timing.log"),
                       LogFormat::TimingLine(cgi.currentBoardId, cgi.logicalPath, StopTiming(), QDateTime::currentDateTime()));
}

void closingSteps(CGI& cgi)
{
    addPageAlerts(cgi);
    keepAnswerCopy(cgi);
    writeAccessLine(cgi);
}

// The end of every request: on the profile-file route a page that refused
// without a word still answers (the internal route sees to it once it knows
// the page did not defer its answer); then the closing steps.
void finishRequest(CGI& cgi)
{
    if (!cgi.web && cgi.response.Bytes().isEmpty())
        SendNoResponse(cgi);
    closingSteps(cgi);
}

// The request from the board choice to the authentication. Returns when the
// request is answered; the caller runs the closing steps.
void serveRequest(CGI& cgi)
{
    if (IsServerPaused()) {
        SendOfflinePage(cgi);
        return;
    }
    CountRequest();

    cgi.headerSent = false;
    cgi.cgiVersion = cgi.version;
    cgi.currentBoardId = 0;
    cgi.currentBoardAlias.clear();

    cgi.cookieBoardId = BoardIdFromCookie(cgi.cookie);
    cgi.currentBoardId = cgi.cookieBoardId;

    if (oDatabase && oDatabase->isODBC && !oDatabase->alive()) {
        sendDatabaseDown(cgi);
        return;
    }

    // A "/~alias[/command]" path chooses the board; its last segment may name
    // a page that needs no board.
    QString word;
    QString p = cgi.logicalPath.mid(1).toLower();
    if (p.startsWith(QLatin1Char('~'))) {
        p.remove(0, 1);
        const qsizetype lastSlash = p.lastIndexOf(QLatin1Char('/'));
        word = lastSlash < 0 ? p : p.mid(lastSlash + 1);
        if (word == QLatin1String("about")) {
            About(cgi);
            return;
        }
        if (word == QLatin1String("stats")) {
            QString line = QStringLiteral("Stats were requested");
            cgi.LogActivity(line);
            PX_Stats(cgi);
            return;
        }
        QString commandPath = cgi.logicalPath;
        const qsizetype firstSlash = p.indexOf(QLatin1Char('/'));
        if (firstSlash >= 0) {
            commandPath = p.mid(firstSlash);
            p = p.left(firstSlash);
        }
        // The error log is a page of the board like any other: its reader
        // logs in first, and the dispatcher serves it ("/~errorlog" on the
        // board of the cookie).
        const bool errorLog = word == QLatin1String("errorlog");
        if (errorLog)
            commandPath = QStringLiteral("/errorlog");
        if (errorLog && firstSlash < 0) {
            cgi.logicalPath = commandPath;
        } else {
            // A path that names a board the catalogue does not have is an
            // unknown board, whatever the cookie says; its path stays as it
            // came, so the bad-board page can name the alias.
            cgi.currentBoardId = 0;
        }
        if (oCatalog && !(errorLog && firstSlash < 0)) {
            for (const auto& entry : oCatalog->boards) {
                const CBoard& b = *entry.value;
                if (b.alias.toLower() == p) {
                    cgi.currentBoardId = b.boardId;
                    cgi.logicalPath = commandPath;
                    SendBoardCookie(cgi);
                    cgi.logicalPath.remove(QStringLiteral("/~") + p, Qt::CaseInsensitive);
                    break;
                }
            }
        }
    }

    // The guest entry of the internal web server.
    if (WebServerActive && cgi.logicalPath.contains(QStringLiteral("/GUESTS"), Qt::CaseInsensitive)) {
        const CBoard* b = oCatalog ? oCatalog->board(cgi.currentBoardId) : nullptr;
        if (b && b->closed) {
            PX_BoardClosed(cgi);
            return;
        }
        cgi.queryString.clear();
    }

    const CBoard* board = (cgi.currentBoardId != 0 && oCatalog) ? oCatalog->board(cgi.currentBoardId) : nullptr;
    if (!board) {
        PX_BoardBad(cgi);
        return;
    }
    cgi.htmlDir = htmlRoot() + board->alias + QLatin1Char('/');
    cgi.showRealNames = board->showRealNames;
    cgi.currentBoardAlias = board->alias;
    cgi.authMode = board->authMode;

    if (cgi.authMode == 2 && cgi.authUser.isEmpty())
        cgi.authUser = cgi.remoteAddress;

    if (word == QLatin1String("forgot")) {
        PX_PasswordForgot(cgi);
        return;
    }
    if (cgi.logicalPath.contains(QStringLiteral("/newuser"), Qt::CaseInsensitive)) {
        // A submitted registration, even one with an empty login field; a
        // GET is never one (the registration answers it "204 No Response").
        if (!GetFormFieldValues(cgi, QStringLiteral("login")).isEmpty()
            || cgi.requestMethod.compare(QLatin1String("POST"), Qt::CaseInsensitive) != 0) {
            RunPage(cgi, QStringLiteral("PX_UserSaveNew"), PX_UserSaveNew);
            return;
        }
        cgi.logicalPath.clear();
    }
    if (cgi.logicalPath.contains(QStringLiteral("/new"), Qt::CaseInsensitive)) {
        QString line = QStringLiteral("Sending new user form");
        cgi.LogActivity(line);
        RunPage(cgi, QStringLiteral("PX_UserNew"), PX_UserNew);
        return;
    }

    if (FormFieldPresent(cgi, QStringLiteral("epass"))) {
        // A reminder replaces the password: only from this server's form.
        if (!RequireChange(cgi))
            return;
        cgi.authMode = 3;
    }
    switch (cgi.authMode) {
    case 0: Auth_Cookies(cgi); break;
    case 1: Auth_Browser(cgi); break;
    case 2: Auth_NoAuth(cgi); break;
    case 3: Auth_SendPassword(cgi); break;
    default: break;
    }

    // A request that waits for handed-off work writes its timing line
    // once it is answered.
    if (cgi.waiting())
        cgi.timingAtEnd = true;
    else
        writeTimingLine(cgi);
}

}   // namespace

quint8 BoardIdFromCookie(const QString& cookieHeader)
{
    const std::optional<QString> value = CookieValue(cookieHeader, QStringLiteral("PX-BoardId"));
    if (!value)
        return 0;
    qsizetype n = 0;
    while (n < value->size() && value->at(n) >= QLatin1Char('0') && value->at(n) <= QLatin1Char('9'))
        ++n;
    if (n == 0 || n > 9)
        return 0;
    const int id = value->left(n).toInt();
    return id < 256 ? quint8(id) : 0;
}

QString JavaScriptEscape(const QString& text)
{
    QString out;
    out.reserve(text.size() + 16);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        switch (c.unicode()) {
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\'': out += QStringLiteral("\\'"); break;
        case '"': out += QStringLiteral("\\\""); break;
        case '<': out += QStringLiteral("\\x3C"); break;
        case '>': out += QStringLiteral("\\x3E"); break;
        case '\r':
            // CR LF, and a lone CR, are one line break.
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            out += QStringLiteral("\\n");
            break;
        case '\n': out += QStringLiteral("\\n"); break;
        case 0x2028: out += QStringLiteral("\\u2028"); break;
        case 0x2029: out += QStringLiteral("\\u2029"); break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QStringLiteral("\\x") + QString::number(c.unicode(), 16).rightJustified(2, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

QByteArray PageAlertBlock(const QList<CPage>& pages)
{
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    QStringList texts;
    for (const CPage& page : pages)
        texts << JavaScriptEscape(us.toString(page.timestamp.time(), QStringLiteral("h:mm:ss AP"))) + QStringLiteral("\\n")
                + JavaScriptEscape(page.name) + QStringLiteral(" has paged you:\\n\\n") + JavaScriptEscape(page.msg);
    const QString block = QStringLiteral("<script language=\"JavaScript\">\r\n<!--\r\nalert('")
        + texts.join(QStringLiteral("\\n\\n"))
        + QStringLiteral("');\r\n//-->\r\n</script>\r\n</body>");
    return block.toUtf8();
}

void SendBoardCookie(CGI& cgi)
{
    if (cgi.currentBoardId == cgi.cookieBoardId)
        return;
    const QString line = QStringLiteral("Set-Cookie: PX-BoardId=") + QString::number(cgi.currentBoardId) + QStringLiteral("; path=/;");
    if (cgi.headerSent) {
        cgi.SendLine(line);
        return;
    }
    cgi.SendLine(QStringLiteral("HTTP/1.0 200 OK"));
    cgi.SendLine(QStringLiteral("Content-type: text/html"));
    cgi.SendLine(line);
    cgi.SendLine(QString());
    cgi.headerSent = true;
}

void CGIVer(CGI& cgi, const QString& value)
{
    cgi.cgiVersion = value;
    cgi.isGuest = value.contains(QStringLiteral("GUEST"), Qt::CaseInsensitive);
}

void StartupRoutine(CGI& cgi)
{
    try {
        // A guest program's name lasts one request: every request starts
        // from the configured one.
        cgi.scriptName = ScriptName;
        cgi.currentUser = std::make_shared<CUser>();
        cgi.htmlDir = htmlRoot();
        cgi.isGuest = false;
        cgi.loginProven = false;
        cgi.provenByCookie = false;
        TakeForwardedAddress(cgi);
        serveRequest(cgi);
        // A request that handed off work is finished by ContinueRequest.
        if (!cgi.waiting())
            finishRequest(cgi);
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("StartupRoutine"), e);
    } catch (const std::exception& e) {
        cgi.ReportPageError(QStringLiteral("StartupRoutine"), RuntimeError(ErrNo::InvalidCall, QString::fromLocal8Bit(e.what())));
    }
}

void Start(CGI& cgi, const QString& profileLocation, const QString& cgiIdentity)
{
    try {
        cgi.commandLine = profileLocation;
        cgi.cgiVersion = cgiIdentity;
        InitializeCGI(cgi);
        StartupRoutine(cgi);
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("Start"), e);
    }
}

void StartInternal(CGI& cgi) { StartupRoutine(cgi); }

void ContinueRequest(const std::shared_ptr<CGI>& cgi, std::function<void(CGI&)> done)
{
    CGI::HandedOff handed = std::move(*cgi->handedOff);
    cgi->handedOff.reset();
    // The request object lives on in the continuation until it has run.
    auto resume = [cgi, done = std::move(done), name = handed.name](const CGI::Continuation& continuation) {
        CGI& c = *cgi;
        try {
            c.failedProcedure.clear();
            const QString outer = std::exchange(c.page, name);
            try {
                continuation(c);
            } catch (const RuntimeError& e) {
                c.ReportFailure(name, e);
            }
            c.page = outer;
            if (c.waiting()) {
                ContinueRequest(cgi, done);
                return;
            }
            if (c.timingAtEnd)
                writeTimingLine(c);
            finishRequest(c);
        } catch (const RuntimeError& e) {
            c.ReportPageError(QStringLiteral("StartupRoutine"), e);
        } catch (const std::exception& e) {
            c.ReportPageError(QStringLiteral("StartupRoutine"), RuntimeError(ErrNo::InvalidCall, QString::fromLocal8Bit(e.what())));
        }
        done(c);
    };
    handed.start(QCoreApplication::instance(), std::move(resume));
}
