#include "WebRequestContext.h"
#include "Answers.h"
#include "InternalWebServer.h"
#include "common/Paths.h"

#include <QDir>
#include <QFile>
#include <QPointer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using pxweb::commonHeaders;
using pxweb::errorAnswer;
using pxweb::httpDate;

WebRequestContext::~WebRequestContext()
{
    closeFile();
}

void WebRequestContext::closeFile()
{
    if (m_fileFd >= 0) {
        ::close(m_fileFd);
        m_fileFd = -1;
    }
    m_fileBytes.clear();
}

void WebRequestContext::reset()
{
    closeFile();
    m_request = SimpleWebRequest();
    m_logicalPath.clear();
    m_rawTarget.clear();
    m_method.clear();
    m_connectionId = 0;
    m_key = 0;
    m_kind = Kind::None;
    m_answer.clear();
    m_fileSize = 0;
    m_status = 0;
    m_deferred = false;
}

// --- deferred answers ------------------------------------------------------

struct DeferredAnswer::State {
    QPointer<InternalWebServer> server;
    quint64 key = 0;
    bool done = false;

    ~State()
    {
        if (done || !server)
            return;
        // Nobody will answer: the request ends with a 500. The last handle
        // may go on a worker thread, so this is queued to the server.
        QPointer<InternalWebServer> srv = server;
        const quint64 k = key;
        QMetaObject::invokeMethod(
            srv.data(), [srv, k] { if (srv) srv->completeDeferred(k, nullptr); }, Qt::QueuedConnection);
    }
};

DeferredAnswer WebRequestContext::defer()
{
    DeferredAnswer handle;
    if (answered() || !m_server || m_connectionId == 0)
        return handle;
    m_deferred = true;
    handle.m_state = std::make_shared<DeferredAnswer::State>();
    handle.m_state->server = const_cast<InternalWebServer*>(m_server);
    handle.m_state->key = m_key;
    return handle;
}

bool DeferredAnswer::pending() const { return m_state && !m_state->done && m_state->server; }

void DeferredAnswer::complete(Respond respond)
{
    if (!pending())
        return;
    m_state->done = true;
    // Always in an event of its own, never inside the caller.
    QPointer<InternalWebServer> srv = m_state->server;
    const quint64 key = m_state->key;
    QMetaObject::invokeMethod(
        srv.data(),
        [srv, key, respond = std::move(respond)]() mutable {
            if (srv)
                srv->completeDeferred(key, std::move(respond));
        },
        Qt::QueuedConnection);
}

void WebRequestContext::SendRawString(const QByteArray& bytes)
{
    if (m_kind == Kind::File)
        return;
    m_kind = Kind::Raw;
    m_answer += bytes;
}

int WebRequestContext::SendFile(const QString& path, const QByteArray& extraHeaders)
{
    if (answered())
        return 0;
    const QString p = Paths::fromWindows(path);
    if (QDir::isRelativePath(p)) {
        QString resolved;
        const auto check = InternalWebServer::fileInside(m_server->rootDirectory(), p, &resolved);
        return sendFileChecked(resolved, check == InternalWebServer::PathCheck::Refused ? 403 : check == InternalWebServer::PathCheck::NotFound ? 404
                                                                                                                                                : 0,
                               extraHeaders);
    }
    return sendFileChecked(QDir::cleanPath(p), 0, extraHeaders);
}

int WebRequestContext::SendRootFile()
{
    if (answered())
        return 0;
    QString decoded;
    if (!InternalWebServer::decodePathOnce(m_logicalPath.toUtf8(), &decoded))
        return sendFileChecked(QString(), 400);
    QString resolved;
    const auto check = InternalWebServer::fileInside(m_server->rootDirectory(), decoded, &resolved);
    return sendFileChecked(resolved, check == InternalWebServer::PathCheck::Refused ? 403 : check == InternalWebServer::PathCheck::NotFound ? 404
                                                                                                                                            : 0);
}

int WebRequestContext::sendFileChecked(const QString& resolved, int refusal, const QByteArray& extraHeaders)
{
    m_kind = Kind::Raw;
    if (refusal == 0) {
        const QByteArray path = QFile::encodeName(resolved);
        pxweb::FileCache& cache = m_server->m_files;
        struct stat st {};
        // A small file read before and unchanged since goes from memory.
        if (::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (const pxweb::FileCache::File* cached = cache.find(path, st)) {
                setFileHeader(resolved, st, extraHeaders);
                m_fileBytes = cached->bytes;
                return 200;
            }
        }
        // Opened without waiting (a FIFO would otherwise block the server);
        // only a regular file is sent.
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            setFileHeader(resolved, st, extraHeaders);
            if (auto file = cache.load(path, fd, st)) {
                ::close(fd);
                m_fileBytes = std::move(file->bytes);
            } else {
                m_fileFd = fd;
            }
            return 200;
        }
        if (fd >= 0)
            ::close(fd);
        refusal = 404;
    }
    m_status = refusal;
    m_answer = errorAnswer(refusal);
    return refusal;
}

void WebRequestContext::setFileHeader(const QString& resolved, const struct stat& st, const QByteArray& extraHeaders)
{
    m_kind = Kind::File;
    m_status = 200;
    m_fileSize = st.st_size;
    m_answer = "HTTP/1.0 200 OK\r\n" + commonHeaders()
        + "Content-Type: " + m_server->contentTypeFor(resolved).toLatin1() + "\r\n"
        + "Content-Length: " + QByteArray::number(m_fileSize) + "\r\n"
        + "Last-Modified: " + httpDate(st.st_mtime) + "\r\n" + extraHeaders + "\r\n";
}
