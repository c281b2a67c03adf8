/*
 * Holds one HTTP request and builds its answer: the header fields are unpacked into CGI variables
 * on first use, and the answer becomes either raw bytes or a header block followed by a file. The
 * first answer sets m_kind, after which the file calls and defer() do nothing. File answers meet
 * in sendFileChecked(), which asks the server's file cache before it opens the path. A deferred
 * answer is a shared handle whose completion, or loss, is queued to the server under the request's
 * key.
 */
#include "WebRequestContext.h"
#include "Answers.h"
#include "InternalWebServer.h"
#include "common/Paths.h"

#include <QDir>
#include <QFile>
#include <QPointer>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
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
        // Marks the descriptor as gone, so that the destructor running after reset() does not
        // close a number the system may have given to another file.
        m_fileFd = -1;
    }
    m_fileBytes.clear();
}

// m_server is left alone, so the object stays bound to its server. With m_hasHeader false,
// request() returns the blank request and parses nothing until a new header is in place.
void WebRequestContext::reset()
{
    closeFile();
    m_request = SimpleWebRequest();
    m_requestBuilt = false;
    m_hasHeader = false;
    m_fields.resize(0);   // keeps its room for the next request
    m_query.clear();
    m_peer = {};
    m_port = 0;
    m_version = 10;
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

namespace pxweb {

QHostAddress peerAddressOf(const sockaddr_storage& peer)
{
    QHostAddress address(reinterpret_cast<const sockaddr*>(&peer));
    bool v4 = false;
    const quint32 ip4 = address.toIPv4Address(&v4);
    if (v4)
        address = QHostAddress(ip4);
    return address;
}

// The port is stored in network byte order, hence ntohs. Any other family, such as the zeroed
// address that reset() leaves, gives 0.
quint16 peerPortOf(const sockaddr_storage& peer)
{
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    return 0;
}

}   // namespace pxweb

// --- the request's variables -----------------------------------------------

const SimpleWebRequest& WebRequestContext::request() const
{
    if (!m_requestBuilt && m_hasHeader)
        buildRequest();
    return m_request;
}

// Fills m_request in place and leaves its formItems and uploads alone, since these may have been
// put there before the first call of request().
void WebRequestContext::buildRequest() const
{
    m_requestBuilt = true;
    SimpleWebRequest& r = m_request;
    // The header items by upper-case name; repeated items are joined (cookies
    // with "; ", others with ", "). Authorization counts only its first line.
    QByteArray authorization;
    bool authorizationSeen = false;
    const char* p = m_fields.constData();
    const char* const end = p + m_fields.size();
    // Reads one length-prefixed piece and moves p past it. The length is copied out with memcpy
    // because it can start at an unaligned address. "Host" with the value "abc" takes 4+4 and 4+3
    // bytes, 15 in all. The view points into m_fields, so it holds only while that array is
    // unchanged.
    auto piece = [&p]() {
        quint32 n = 0;
        std::memcpy(&n, p, sizeof n);
        const QByteArrayView bytes(p + sizeof n, qsizetype(n));
        p += sizeof n + n;
        return bytes;
    };
    while (p < end) {
        // Name and value must be read in two statements in this order, as each call moves p.
        const QByteArrayView rawName = piece();
        const QByteArrayView rawValue = piece();
        const QString name = QString::fromLatin1(rawName).toUpper();
        const QString value = QString::fromUtf8(rawValue);
        // Two Cookie lines "a=1" and "b=2" become "a=1; b=2"; two Accept lines "x" and "y" become
        // "x, y".
        if (r.headers.contains(name))
            r.headers[name] += (name == QLatin1String("COOKIE") ? QStringLiteral("; ") : QStringLiteral(", ")) + value;
        else
            r.headers.insert(name, value);
        // A flag rather than a test for empty text: an empty first Authorization line still
        // counts, and a later one is not used in its place.
        if (!authorizationSeen && rawName.compare("Authorization", Qt::CaseInsensitive) == 0) {
            authorization = rawValue.toByteArray();
            authorizationSeen = true;
        }
    }
    r.port = m_port;

    auto& cgi = r.cgiVariables;
    cgi.insert(QStringLiteral("REQUEST_METHOD"), QString::fromLatin1(m_method));
    cgi.insert(QStringLiteral("QUERY_STRING"), QString::fromUtf8(m_query));
    cgi.insert(QStringLiteral("REMOTE_ADDR"), pxweb::peerAddressOf(m_peer).toString());
    cgi.insert(QStringLiteral("REMOTE_PORT"), QString::number(pxweb::peerPortOf(m_peer)));
    cgi.insert(QStringLiteral("PATH_INFO"), m_logicalPath);
    cgi.insert(QStringLiteral("SERVER_PORT"), QString::number(r.port));
    cgi.insert(QStringLiteral("SERVER_PROTOCOL"), m_version == 11 ? QStringLiteral("HTTP/1.1") : QStringLiteral("HTTP/1.0"));
    cgi.insert(QStringLiteral("SERVER_SOFTWARE"), InternalWebServer::serverSoftware());
    cgi.insert(QStringLiteral("CONTENT_TYPE"), r.headers.value(QStringLiteral("CONTENT-TYPE")));
    cgi.insert(QStringLiteral("CONTENT_LENGTH"), r.headers.value(QStringLiteral("CONTENT-LENGTH")));
    cgi.insert(QStringLiteral("AUTH_REALM"), m_server ? m_server->authRealm() : QString());
    // The three login variables start out empty and are overwritten below only as far as the
    // Authorization line can be read. A Basic line with broken base64 therefore sets AUTH_TYPE but
    // leaves user and password empty.
    cgi.insert(QStringLiteral("AUTH_TYPE"), QString());
    cgi.insert(QStringLiteral("REMOTE_USER"), QString());
    cgi.insert(QStringLiteral("REMOTE_PASSWORD"), QString());

    const QByteArray auth = authorization.trimmed();
    if (!auth.isEmpty()) {
        const int sp = auth.indexOf(' ');
        const QByteArray scheme = sp < 0 ? auth : auth.left(sp);
        cgi.insert(QStringLiteral("AUTH_TYPE"), QString::fromLatin1(scheme));
        if (scheme.compare("Basic", Qt::CaseInsensitive) == 0 && sp > 0) {
            const auto decoded = QByteArray::fromBase64Encoding(auth.mid(sp + 1).trimmed(),
                                                                QByteArray::AbortOnBase64DecodingErrors);
            if (decoded) {
                const QByteArray& plain = *decoded;
                // The first colon divides the two, so a password may contain colons: "user:a:b"
                // gives "user" and "a:b". Without a colon everything is the user name.
                const int colon = plain.indexOf(':');
                cgi.insert(QStringLiteral("REMOTE_USER"), QString::fromUtf8(colon < 0 ? plain : plain.left(colon)));
                cgi.insert(QStringLiteral("REMOTE_PASSWORD"), colon < 0 ? QString() : QString::fromUtf8(plain.mid(colon + 1)));
            }
        }
    }
}

// --- deferred answers ------------------------------------------------------

struct DeferredAnswer::State {
    QPointer<InternalWebServer> server;
    quint64 key = 0;
    bool done = false;

    // Runs when the last copy of the handle goes, because the copies share one State. After
    // complete() has set done there is nothing left to report.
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

// The handle stores m_key, by which the server finds the request again, and no pointer to this
// object. It comes back empty, and pending() is false, when an answer exists, or there is no
// server or connection.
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
    // Set before the call is queued: every copy of the handle stops pending at once, and the State
    // destructor will not queue a 500 as well.
    m_state->done = true;
    // Always in an event of its own, never inside the caller.
    QPointer<InternalWebServer> srv = m_state->server;
    const quint64 key = m_state->key;
    QMetaObject::invokeMethod(
        srv.data(),
        [srv, key, respond = std::move(respond)]() mutable {
            // The server may be destroyed between queuing and running, so the pointer is tested
            // again here.
            if (srv)
                srv->completeDeferred(key, std::move(respond));
        },
        Qt::QueuedConnection);
}

// Bytes are dropped once a file is being sent, since m_answer then holds that file's header block
// and more text would end up in front of its content.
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
    // Only a relative path is checked against the root directory. An absolute one is merely
    // cleaned and sent as the caller named it.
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
    // A path that cannot be decoded is answered with 400, before any lookup in the root directory.
    if (!InternalWebServer::decodePathOnce(m_logicalPath.toUtf8(), &decoded))
        return sendFileChecked(QString(), 400);
    QString resolved;
    const auto check = InternalWebServer::fileInside(m_server->rootDirectory(), decoded, &resolved);
    return sendFileChecked(resolved, check == InternalWebServer::PathCheck::Refused ? 403 : check == InternalWebServer::PathCheck::NotFound ? 404
                                                                                                                                            : 0);
}

int WebRequestContext::SendFoundFile(const QString& resolved, const struct stat& st, const QByteArray& extraHeaders)
{
    if (answered())
        return 0;
    return sendFileChecked(resolved, 0, extraHeaders, &st);
}

// A refusal of 0 means the path may be tried; any other value is the error status to send. The
// answer counts as Raw from the start, and setFileHeader() turns it into File once a regular file
// is at hand.
int WebRequestContext::sendFileChecked(const QString& resolved, int refusal, const QByteArray& extraHeaders,
                                       const struct stat* known)
{
    m_kind = Kind::Raw;
    if (refusal == 0) {
        const QByteArray path = QFile::encodeName(resolved);
        pxweb::FileCache& cache = m_server->m_files;
        struct stat st {};
        if (known)
            st = *known;
        // A small file read before and unchanged since goes from memory.
        if ((known || ::stat(path.constData(), &st) == 0) && S_ISREG(st.st_mode)) {
            // A hit needs no open at all: the stat result, the caller's or the one just taken, is
            // what the cache compares against.
            if (const pxweb::FileCache::File* cached = cache.find(path, st)) {
                setFileHeader(resolved, st, extraHeaders);
                m_fileBytes = cached->bytes;
                return 200;
            }
        }
        // Opened without waiting (a FIFO would otherwise block the server);
        // only a regular file is sent.
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        // The stat is taken again from the open descriptor, so type, size and date belong to the
        // file actually opened, even if the path was replaced since the first look. A directory
        // can be opened too, but fails the regular file test and ends as 404.
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            setFileHeader(resolved, st, extraHeaders);
            if (auto file = cache.load(path, fd, st)) {
                ::close(fd);
                m_fileBytes = std::move(file->bytes);
            } else {
                // The descriptor now belongs to this object and stays open until closeFile().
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
    // Each extra header line brings its own CR LF, so the final one forms the empty line that ends
    // the block. Content-Length is the size from st, which must therefore describe the same file
    // as the bytes that follow.
    m_answer = "HTTP/1.0 200 OK\r\n" + commonHeaders()
        + "Content-Type: " + m_server->contentTypeFor(resolved).toLatin1() + "\r\n"
        + "Content-Length: " + QByteArray::number(m_fileSize) + "\r\n"
        + "Last-Modified: " + httpDate(st.st_mtime) + "\r\n" + extraHeaders + "\r\n";
}
