/*
 * Opens and closes the listening socket, runs requests one at a time and resolves URL paths to
 * files. Open() hands the listening descriptor to the engine, and a request that is ready comes in
 * through connectionReady(). New requests and deferred answers both go through runOn(), which sets
 * m_serving while a handler or continuation runs; what arrives in that time is queued and drained
 * by dispatchPending(). decodePathOnce() and fileInside() are static and use none of that state; a
 * path is decoded first, then checked.
 */
#include "InternalWebServer.h"
#include "Answers.h"
#include "Connection.h"
#include "Engine.h"
#include "common/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTcpServer>

#include <sys/stat.h>

using pxweb::errorAnswer;

InternalWebServer::InternalWebServer(QObject* parent)
    : QObject(parent), m_engine(std::make_unique<pxweb::Engine>(this))
{
}

InternalWebServer::~InternalWebServer()
{
    Close();
}

void InternalWebServer::setRootDirectory(const QString& dir) { m_rootDirectory = Paths::fromWindows(dir); }

QString InternalWebServer::uploadDirectory() const
{
    return m_uploadDirectory.isEmpty() ? Paths::workFolder() : m_uploadDirectory;
}

void InternalWebServer::setUploadDirectory(const QString& dir) { m_uploadDirectory = Paths::fromWindows(dir); }

void InternalWebServer::setLogFileName(const QString& path) { m_logFileName = Paths::fromWindows(path); }

void InternalWebServer::setContentTypes(const QString& text) { m_types.setText(text); }

QString InternalWebServer::contentTypeFor(const QString& fileName) const { return m_types.typeFor(fileName); }

QString InternalWebServer::serverSoftware()
{
    static const QString name = QStringLiteral("Parlorix/%1.%2").arg(PX_VERSION_MAJOR).arg(PX_VERSION_MINOR);
    return name;
}

int InternalWebServer::port() const
{
    if (m_server && m_server->isListening())
        return m_server->serverPort();
    return m_port;
}

bool InternalWebServer::isOpen() const { return m_server && m_server->isListening(); }

int InternalWebServer::openConnections() const { return m_engine->openConnections(); }

bool InternalWebServer::isUnlimited(const QHostAddress& address) const
{
    for (const QHostAddress& a : m_unlimited)
        if (a.isEqual(address, QHostAddress::TolerantConversion))
            return true;
    return false;
}

int InternalWebServer::Open()
{
    if (isOpen())
        return AlreadyOpen;
    // Checked before the cast to quint16 below, which would turn 65616 into port 80.
    if (m_port < 0 || m_port > 65535) {
        m_errorString = QStringLiteral("Invalid port %1").arg(m_port);
        return ListenFailed;
    }
    if (!m_server)
        m_server = new QTcpServer(this);
    // A burst of connections (clients that the header deadline or the cap
    // sent away coming back) waits in the kernel's queue rather than having
    // new clients' handshakes dropped and retried a second later.
    m_server->setListenBacklogSize(1024);
    if (!m_server->listen(m_address, quint16(m_port))) {
        m_errorString = m_server->errorString();
        switch (m_server->serverError()) {
        case QAbstractSocket::AddressInUseError: return AddressInUse;
        case QAbstractSocket::SocketAccessError: return AccessDenied;
        default: return ListenFailed;
        }
    }
    // The QTcpServer only binds and listens: the engine accepts the clients
    // as plain sockets.
    m_server->pauseAccepting();
    QString error;
    // serverPort() is passed rather than m_port, which may be 0. On failure the socket is closed
    // again, so isOpen() is false and Open() can be retried.
    if (!m_engine->attach(int(m_server->socketDescriptor()), m_server->serverPort(), m_idleTimeoutMs, m_headerTimeoutMs,
                          &error)) {
        m_server->close();
        m_errorString = error;
        return ListenFailed;
    }
    m_errorString.clear();
    return 0;
}

int InternalWebServer::Close()
{
    const bool wasOpen = isOpen();
    // The engine was given the listening descriptor in Open(), so it is detached before the
    // QTcpServer closes it. These steps run even when the server was not open; the result is then
    // NotOpen.
    m_engine->detach();
    if (m_server)
        m_server->close();
    m_engine->closeAll();
    return wasOpen ? 0 : NotOpen;
}

void InternalWebServer::connectionReady(pxweb::Connection* c)
{
    if (m_serving) {
        // Picked up when the request being served returns.
        c->park();
        m_engine->enqueue(c);
        return;
    }
    serve(c);
    dispatchPending();
}

// Drains both queues, finished deferred answers ahead of waiting new requests. A completion is
// taken off the deque before it runs, since the continuation may cause another to be appended.
void InternalWebServer::dispatchPending()
{
    while (!m_serving) {
        if (!m_completions.empty()) {
            auto [key, respond] = std::move(m_completions.front());
            m_completions.pop_front();
            pxweb::Connection* c = m_engine->lookup(key);
            // The connection is looked up by key because it may have gone since. If it is no
            // longer busy with a deferred request, the completion is dropped.
            if (c && c->m_busy && c->context().m_deferred)
                runOn(c, respond);
            continue;
        }
        pxweb::Connection* c = m_engine->takePending();
        if (!c)
            return;
        serve(c);
    }
}

void InternalWebServer::serve(pxweb::Connection* c)
{
    emit requestStarted();
    runOn(c, [this](WebRequestContext& ctx) {
        if (m_handler)
            m_handler(ctx);
        else
            ctx.SendRootFile();
    });
}

// The deferred flag is cleared before fn runs, so afterwards it tells whether this run deferred; a
// continuation may do so again. An answer given in the same run wins over the deferral. An
// exception becomes a 500 unless something was answered already, and m_serving is reset on that
// path too, as otherwise each later request would just be queued.
void InternalWebServer::runOn(pxweb::Connection* c, const std::function<void(WebRequestContext&)>& fn)
{
    m_serving = true;
    c->m_busy = true;
    WebRequestContext& ctx = c->context();
    ctx.m_deferred = false;
    try {
        if (fn)
            fn(ctx);
    } catch (...) {
        ctx.m_deferred = false;   // a continuation that may still come finds nothing to answer
        if (!ctx.answered())
            ctx.SendRawString(errorAnswer(500));
    }
    m_serving = false;
    if (ctx.m_deferred && !ctx.answered()) {
        c->awaitAnswer();
        return;
    }
    ctx.m_deferred = false;
    c->answer();
    emit requestFinished();
}

void InternalWebServer::completeDeferred(quint64 key, DeferredAnswer::Respond respond)
{
    if (m_serving) {
        // Taken up once the request being served returns.
        m_completions.emplace_back(key, std::move(respond));
        return;
    }
    pxweb::Connection* c = m_engine->lookup(key);
    if (c && c->m_busy && c->context().m_deferred)
        runOn(c, respond);
    dispatchPending();
}

void InternalWebServer::logLine(const QString& line) const
{
    const QString name = m_logFileName.isEmpty() ? Paths::logsFolder() + QStringLiteral("/webserver.log") : m_logFileName;
    QFile f(name);
    if (f.open(QIODevice::WriteOnly | QIODevice::Append))
        f.write(line.toUtf8() + "\r\n");
}

bool InternalWebServer::decodePathOnce(const QByteArray& raw, QString* out)
{
    QByteArray bytes;
    bytes.reserve(raw.size());
    // A decoded byte is not looked at again, so %2541 gives the text %41, not A. The NUL test
    // below covers both a raw byte and %00.
    for (qsizetype i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size() || !isxdigit(uchar(raw[i + 1])) || !isxdigit(uchar(raw[i + 2])))
                return false;
            c = char(QByteArray::fromHex(raw.mid(i + 1, 2)).at(0));
            i += 2;
        }
        if (c == '\0')
            return false;
        bytes += c;
    }
    // UTF-8 is checked on the joined bytes because one character can span several escapes, as
    // %C3%A9 does for é. On failure *out is left untouched.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString s = decoder(bytes);
    if (decoder.hasError())
        return false;
    *out = s;
    return true;
}

InternalWebServer::PathCheck InternalWebServer::fileInside(const QString& folder, const QString& relativePath, QString* resolved,
                                                           bool* found, struct stat* st)
{
    if (found)
        *found = false;
    if (folder.isEmpty() || relativePath.contains(QChar(0)))
        return PathCheck::Refused;
    QString rel = relativePath;
    rel.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Empty segments vanish, so /a//b and a/b name the same file, and a leading slash does not
    // make the path absolute.
    const QStringList segments = rel.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& seg : segments) {
        if (seg == QLatin1String(".."))
            return PathCheck::Refused;
    }
    if (!segments.isEmpty() && segments.first().size() == 2 && segments.first()[1] == QLatin1Char(':')
        && segments.first()[0].isLetter())
        return PathCheck::Refused;   // a drive
    // The folders are few and fixed: their resolved form is kept.
    static QHash<QString, QString> roots;
    // A folder that cannot be resolved is not stored, so one created later is found on the next
    // call.
    QString root = roots.value(folder);
    if (root.isEmpty()) {
        root = QFileInfo(folder).canonicalFilePath();
        if (root.isEmpty())
            return PathCheck::NotFound;
        roots.insert(folder, root);
    }
    // The trailing slash matters: without it, root /srv/www would also accept /srv/www2/x.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (segments.size() == 1) {
        // A plain file directly in the folder: one lstat tells all (a link
        // goes the long way below).
        const QString direct = prefix + segments.first();
        struct stat own {};
        if (::lstat(QFile::encodeName(direct).constData(), &own) != 0)
            return PathCheck::NotFound;
        if (S_ISREG(own.st_mode)) {
            if (resolved)
                *resolved = direct;
            if (found && st) {
                *found = true;
                *st = own;
            }
            return PathCheck::Ok;
        }
        if (!S_ISLNK(own.st_mode))
            return PathCheck::NotFound;
    }
    const QFileInfo fi(prefix + segments.join(QLatin1Char('/')));
    // exists() follows links, so a link whose target is missing ends up here and is refused rather
    // than reported missing.
    if (!fi.exists())
        return fi.isSymLink() ? PathCheck::Refused : PathCheck::NotFound;
    const QString canonical = fi.canonicalFilePath();
    if (!canonical.startsWith(prefix))
        return PathCheck::Refused;
    if (!QFileInfo(canonical).isFile())
        return PathCheck::NotFound;
    // On this way *found stays false even for Ok, so a caller that needs a stat has to take its
    // own.
    if (resolved)
        *resolved = canonical;
    return PathCheck::Ok;
}
