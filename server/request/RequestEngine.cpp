#include "RequestEngine.h"
#include "CGI.h"
#include "CGIFramework.h"
#include "RequestStart.h"
#include "common/Async.h"
#include "common/IniFile.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/fs/Fs.h"
#include "platform/webserver/InternalWebServer.h"
#include "server/data/Database.h"
#include "server/settings/Settings.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One access line for a file sent straight from disk.
void logFileRequest(const WebRequestContext& ctx, const QString& boardAlias, const QString& path)
{
    if (!HttpLogging || boardAlias.isEmpty())
        return;
    const qint64 bytes = ctx.fileSize();
    const SimpleWebRequest& r = ctx.request();
    LogFormat::AccessFields f;
    f.remoteAddress = r.GetCGIVariable(QStringLiteral("REMOTE_ADDR"));
    f.serverName = ConfigServerName;
    f.authUser = r.GetCGIVariable(QStringLiteral("REMOTE_USER"));
    f.method = r.GetCGIVariable(QStringLiteral("REQUEST_METHOD"));
    f.path = path;
    f.bytes = qint32(qMin<qint64>(bytes, INT32_MAX));
    f.referer = r.GetHeaderItemValue(QStringLiteral("REFERER"));
    f.userAgent = r.GetHeaderItemValue(QStringLiteral("USER-AGENT"));
    LogAccess(HttpLogging, boardAlias, f);
}

// Writes the answer of a Link request to its output file, whole; a link in
// its place is not followed.
bool writeOutputFile(const QString& path, const QByteArray& bytes)
{
    Fs::ScopedFd fd = Fs::tryOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0660);
    if (!fd)
        return false;
    // The connector reads it: the server's group may, whatever the umask.
    ::fchmod(fd.get(), 0660);
    const bool whole = Fs::tryWriteAll(fd.get(), bytes.constData(), bytes.size()) == 0;
    return fd.close() == 0 && whole;
}

// Runs the slow work of a page on a worker thread and sends the answer it
// built once it is done; the access line then counts its bytes. A failure
// of the work is logged and answered with the error status.
void answerLaterFor(WebRequestContext& ctx, std::function<QByteArray()> work, LogFormat::AccessFields fields,
                    const QString& alias)
{
    DeferredAnswer answer = ctx.defer();
    Async::run(QCoreApplication::instance(), std::move(work),
               [answer, fields, alias](Async::Outcome<QByteArray> outcome) mutable {
                   QByteArray bytes;
                   if (outcome.ok()) {
                       bytes = std::move(*outcome.value);
                   } else {
                       LogError(QStringLiteral("wwwServer.Request (deferred answer)"), outcome.error);
                       bytes = "HTTP/1.0 500 Internal Error\r\nContent-type: text/html\r\n\r\n"
                               "<html><body>The answer could not be made.</body></html>\r\n";
                   }
                   fields.bytes = qint32(qMin<qsizetype>(bytes.size(), INT32_MAX));
                   fields.status = LogFormat::StatusOf(bytes);
                   LogAccess(HttpLogging, alias, fields);
                   answer.complete([bytes](WebRequestContext& c) { c.SendRawString(bytes); });
               });
}

// The answer of a finished request of the internal route. A page that
// refused without a word still answers.
QByteArray answerOf(CGI& cgi)
{
    if (cgi.response.Bytes().isEmpty())
        SendNoResponse(cgi);
    return cgi.response.Bytes();
}

// The access line of an answer as it is sent.
void logAnswer(const QByteArray& answer, const QString& alias, LogFormat::AccessFields f)
{
    f.bytes = qint32(qMin<qsizetype>(answer.size(), INT32_MAX));
    f.status = LogFormat::StatusOf(answer);
    LogAccess(HttpLogging, alias, f);
}

// Whether the request made commits that are not on disk yet: its answer
// waits for them (see whenDurable).
bool awaitsFlush(const CGI& cgi)
{
    LogSync* sync = cgi.logMark && oDatabase ? oDatabase->logSync() : nullptr;
    return sync && !sync->durable(cgi.logMark);
}

// Calls `then(true)` once the commits of `mark` are on disk, `then(false)`
// when the flush failed: the answer that said they were saved must not go.
void whenDurable(quint64 mark, std::function<void(bool)> then)
{
    LogSync* sync = mark && oDatabase ? oDatabase->logSync() : nullptr;
    if (!sync) {
        then(true);
        return;
    }
    sync->whenDurable(mark, QCoreApplication::instance(), std::move(then));
}

// What goes in place of a page's answer whose commits could not be flushed.
QByteArray unflushedAnswer()
{
    LogError(QStringLiteral("wwwServer.Request"),
             RuntimeError(ErrNo::DbTransaction, QStringLiteral("The database log could not be flushed to disk")));
    return "HTTP/1.0 500 Internal Error\r\nContent-type: text/html\r\n\r\n"
           "<html><body>The change could not be written to disk.</body></html>\r\n";
}

// Sends a finished request's answer, with its access line, once its commits
// are on disk; then `finished`.
void sendWhenDurable(DeferredAnswer answer, QByteArray bytes, quint64 logMark, QString alias, LogFormat::AccessFields f,
                     std::function<void()> finished)
{
    whenDurable(logMark, [answer, bytes = std::move(bytes), alias = std::move(alias), f,
                          finished = std::move(finished)](bool durable) mutable {
        if (!durable)
            bytes = unflushedAnswer();
        logAnswer(bytes, alias, f);
        answer.complete([bytes](WebRequestContext& w) { w.SendRawString(bytes); });
        finished();
    });
}

}   // namespace

RequestEngine::RequestEngine(BusyHooks busy) : m_busy(std::move(busy)) {}

void RequestEngine::busyMore()
{
    if (m_busy.more)
        m_busy.more();
}

void RequestEngine::busyLess()
{
    if (m_busy.less)
        m_busy.less();
}

void RequestEngine::HandleWebRequest(WebRequestContext& ctx)
{
    busyMore();
    QString file;
    QString path = ctx.logicalPath();
    path.remove(QStringLiteral(".."));
    const QString lpath = path.toLower();
    try {
        const qsizetype n = ImagePath.size();
        auto notFound = [&] {
            if (!ctx.answered())
                ctx.SendRawString("HTTP/1.0 404 Not Found\r\nContent-type: text/html\r\n\r\n<html><body>Not found</body></html>\r\n");
        };
        // Files sent straight from disk stay inside their folder.
        auto sendInside = [&](const QString& folder, const QString& relative, const QByteArray& extra) {
            file = folder + QLatin1Char('/') + relative;
            QString resolved;
            bool found = false;
            struct stat st {};
            if (InternalWebServer::fileInside(folder, relative, &resolved, &found, &st) != InternalWebServer::PathCheck::Ok)
                return false;
            if (found)
                ctx.SendFoundFile(resolved, st, extra);
            else
                ctx.SendFile(resolved, extra);
            return true;
        };
        if (n >= 2 && lpath.left(n - 1) == ImagePath.left(n - 1)) {
            QString name;
            if (InternalWebServer::decodePathOnce(path.mid(n).toUtf8(), &name) && sendInside(ImageFolder, name, QByteArray()))
                logFileRequest(ctx, m_lastBoardAlias, path);
            else
                notFound();
        } else if (lpath.startsWith(QLatin1String("/java")) || lpath.startsWith(QLatin1String("/activex/"))) {
            QString name;
            if (InternalWebServer::decodePathOnce(lpath.toUtf8(), &name)
                && sendInside(Paths::installRoot() + QStringLiteral("/WebMaster/data"), name.mid(1), QByteArray()))
                logFileRequest(ctx, m_lastBoardAlias, path);
            else
                notFound();
        } else {
            if (lpath.left(19) == QLatin1String("/parlorix/$prlx.exe"))
                path = path.mid(19);
            if (path.left(10).toLower() == QLatin1String("/par/lorix"))
                path = path.mid(10);
            if (path.size() < 2 && path.startsWith(QLatin1Char('/')))
                path.clear();
            // Attachments go through the request engine, which sends only
            // the files of messages the user may read. The name is decoded
            // once; one that still holds a separator, a parent step or a NUL
            // names nothing in the attachment folder.
            bool badAttachment = false;
            if (lpath.startsWith(QLatin1String("/upload"))) {
                const QString name = UrlDecode(path.mid(8));
                LogEvent(QStringLiteral("Attachment \"") + name.toUpper() + QStringLiteral("\" was requested"));
                badAttachment = name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
                    || name.contains(QStringLiteral("..")) || name.contains(QChar(0));
            }
            if (badAttachment) {
                notFound();
            } else if (path == QLatin1String("/talker.tlk")) {
                ctx.SendRawString("HTTP/1.0 200 OK\r\nContent-type: application/x-tlk\r\n\r\n\r\n\r\n");
            } else {
                auto cgi = std::make_shared<CGI>();
                std::function<QByteArray()> later;
                cgi->answerLater = [&later](std::function<QByteArray()> work) { later = std::move(work); };
                cgi->handOffs = true;
                InitializeInternal(*cgi, ctx.request(), path);
                StartInternal(*cgi);
                m_lastBoardAlias = cgi->currentBoardAlias;
                LogFormat::AccessFields f;
                f.remoteAddress = cgi->remoteAddress;
                f.serverName = cgi->serverName;
                f.authUser = cgi->authUser;
                f.method = cgi->requestMethod;
                f.path = path;
                f.referer = cgi->referer;
                f.userAgent = cgi->userAgent;
                if (later) {
                    answerLaterFor(ctx, std::move(later), f, cgi->currentBoardAlias);
                } else if (cgi->waiting()) {
                    // The page handed work off: the request object keeps a
                    // copy of the request (its form stays whatever becomes
                    // of the connection) and answers once it is done.
                    auto kept = std::make_shared<SimpleWebRequest>(ctx.request());
                    cgi->web = kept.get();
                    cgi->keptRequest = std::move(kept);
                    DeferredAnswer answer = ctx.defer();
                    busyMore();
                    ContinueRequest(cgi, [this, answer, f](CGI& c) mutable {
                        m_lastBoardAlias = c.currentBoardAlias;
                        f.authUser = c.authUser;
                        sendWhenDurable(answer, answerOf(c), c.logMark, c.currentBoardAlias, f, [this] { busyLess(); });
                    });
                } else if (awaitsFlush(*cgi)) {
                    busyMore();
                    sendWhenDurable(ctx.defer(), answerOf(*cgi), cgi->logMark, cgi->currentBoardAlias, f, [this] { busyLess(); });
                } else {
                    const QByteArray bytes = answerOf(*cgi);
                    logAnswer(bytes, cgi->currentBoardAlias, f);
                    ctx.SendRawString(bytes);
                }
            }
        }
    } catch (const RuntimeError& e) {
        const QString what = file.isEmpty() ? lpath : file;
        LogError(QStringLiteral("wwwServer.Request") + (what.isEmpty() ? QString() : QStringLiteral(" (File: ") + what + QStringLiteral(") ")), e);
    }
    busyLess();
}

QString RequestEngine::LinkReceivedRequest(const QString& request)
{
    QString result;
    serveLink(request, false, [&result](const QString& reply) { result = reply; });
    return result;
}

void RequestEngine::LinkReceivedRequest(const QString& request, std::function<void(const QString&)> reply)
{
    serveLink(request, true, std::move(reply));
}

void RequestEngine::serveLink(const QString& request, bool handOffs, std::function<void(const QString&)> reply)
{
    const qsizetype bar = request.indexOf(QLatin1Char('|'));
    if (bar < 0) {
        reply(QStringLiteral("Invalid format. Expected <INI_LOCATION>|<CGI_VERSION>"));
        return;
    }
    const QString location = request.left(bar);

    // The profile file and the output file it names must lie in the spool
    // folder; nothing of a request that names others is read or written.
    m_lastBoardAlias.clear();
    RequestContext probe;
    probe.commandLine = location;
    SplitCommandArgs(probe);
    const QString given = probe.args.value(0);
    const QString profile = CgiSpoolPath(given);
    QString refusal;
    if (given.trimmed().isEmpty())
        refusal = QStringLiteral("Profile file not given");
    else if (profile.isEmpty())
        refusal = QStringLiteral("Profile file outside the spool folder");
    else if (!QFileInfo(profile).isFile())
        refusal = QStringLiteral("Profile file not found");
    else {
        const QString output = ProfileString(profile, QStringLiteral("System"), QStringLiteral("Output File"));
        if (output.trimmed().isEmpty())
            refusal = QStringLiteral("Output file not given");
        else if (CgiSpoolPath(output).isEmpty())
            refusal = QStringLiteral("Output file outside the spool folder");
    }
    if (!refusal.isEmpty()) {
        WriteErrorLog(QStringLiteral("Link request refused: ") + refusal + QStringLiteral(": ") + LogFormat::OneLine(location));
        reply(refusal);
        return;
    }

    // The outside web server sends the answer from the output file.
    const auto writeAnswer = [](CGI& cgi, bool durable) {
        bool written = false;
        const QString& output = cgi.OutputFile();
        if (!output.isEmpty())
            written = writeOutputFile(output, durable ? cgi.response.Bytes() : unflushedAnswer());
        if (!written)
            WriteErrorLog(QStringLiteral("Link request: could not write the output file ") + LogFormat::OneLine(output));
        return written ? QStringLiteral("OK") : QStringLiteral("Could not write the output file");
    };
    busyMore();
    auto cgi = std::make_shared<CGI>();
    cgi->handOffs = handOffs;
    // The reply, once the request's commits are on disk. The request object
    // is held until then: the answer is written from it.
    const auto finish = [this, reply, writeAnswer, cgi](CGI& c) {
        whenDurable(c.logMark, [this, reply, writeAnswer, cgi](bool durable) {
            QString text;
            try {
                text = writeAnswer(*cgi, durable);
            } catch (const RuntimeError& e) {
                LogError(QStringLiteral("Link1.ReceivedRequest"), e);
                text = QStringLiteral("Could not write the output file");
            }
            busyLess();
            reply(text);
        });
    };
    try {
        Start(*cgi, location, request.mid(bar + 1));
        m_lastBoardAlias = cgi->currentBoardAlias;
        if (cgi->waiting()) {
            // The connector waits for the reply while the loop serves others.
            ContinueRequest(cgi, [this, finish](CGI& c) {
                m_lastBoardAlias = c.currentBoardAlias;
                finish(c);
            });
            return;
        }
        if (awaitsFlush(*cgi)) {
            finish(*cgi);
            return;
        }
        const QString text = writeAnswer(*cgi, true);
        busyLess();
        reply(text);
        return;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("Link1.ReceivedRequest"), e);
    }
    busyLess();
    reply(QStringLiteral("Could not write the output file"));
}
