#include "InternalWebServer.h"
#include "common/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTimer>

#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace http = boost::beast::http;

namespace {

constexpr qsizetype ReadBytes = 64 * 1024;        // one read from a client
constexpr qsizetype BodyChunkBytes = 64 * 1024;   // decoded body handed on at a time
constexpr qsizetype SendChunkBytes = 64 * 1024;   // file bytes sent at a time
constexpr int LingerMs = 2000;
constexpr int AcceptRetryMs = 100;
constexpr int MaxPartHeaderBytes = 16 * 1024;
const QHash<QString, QString>& builtinContentTypes()
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("html"), QStringLiteral("text/html")},
        {QStringLiteral("htm"), QStringLiteral("text/html")},
        {QStringLiteral("gif"), QStringLiteral("image/gif")},
        {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("png"), QStringLiteral("image/png")},
        {QStringLiteral("css"), QStringLiteral("text/css")},
        {QStringLiteral("js"), QStringLiteral("application/javascript")},
        {QStringLiteral("txt"), QStringLiteral("text/plain")},
        {QStringLiteral("zip"), QStringLiteral("application/zip")},
        {QStringLiteral("wav"), QStringLiteral("audio/wav")},
        {QStringLiteral("class"), QStringLiteral("application/java-vm")},
        {QStringLiteral("svg"), QStringLiteral("image/svg+xml")},
    };
    return table;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"): fixed English names,
// whatever the process locale.
QByteArray httpDate(time_t t)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
                                tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return QByteArray(text, n);
}

// The header lines every answer of the server itself carries. The date
// changes once a second, so the block is made once a second (everything
// runs on the one event-loop thread).
const QByteArray& commonHeaders()
{
    static time_t madeAt = -1;
    static QByteArray block;
    const time_t now = std::time(nullptr);
    if (now != madeAt) {
        block = "Server: " + InternalWebServer::serverSoftware().toLatin1() + "\r\n"
            + "Date: " + httpDate(now) + "\r\n"
            + "Connection: close\r\n";
        madeAt = now;
    }
    return block;
}

QByteArray errorAnswer(int status)
{
    const QByteArray text = QByteArray::number(status) + ' ' + reasonPhrase(status);
    const QByteArray body = "<html><head><title>" + text + "</title></head><body><h1>" + text
        + "</h1></body></html>\r\n";
    return "HTTP/1.0 " + text + "\r\n" + commonHeaders()
        + "Content-Type: text/html\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Text for a log line: control characters become '?', and it stays short.
QString loggable(const QByteArray& raw)
{
    QString s = QString::fromUtf8(raw.left(2048));
    for (QChar& c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    return s;
}

// Splits "token; a=b; c="d"" into the token (lower case) and its parameters
// (names in lower case).
QByteArray parseParams(const QByteArray& value, QHash<QByteArray, QByteArray>* params)
{
    int semi = value.indexOf(';');
    const QByteArray token = (semi < 0 ? value : value.left(semi)).trimmed().toLower();
    qsizetype i = semi < 0 ? value.size() : semi + 1;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';'))
            ++i;
        const qsizetype nameStart = i;
        while (i < value.size() && value[i] != '=' && value[i] != ';')
            ++i;
        const QByteArray name = value.mid(nameStart, i - nameStart).trimmed().toLower();
        QByteArray v;
        if (i < value.size() && value[i] == '=') {
            ++i;
            while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
                ++i;
            if (i < value.size() && value[i] == '"') {
                ++i;
                while (i < value.size() && value[i] != '"') {
                    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '"')
                        ++i;
                    v += value[i++];
                }
                ++i;
            } else {
                const qsizetype vs = i;
                while (i < value.size() && value[i] != ';')
                    ++i;
                v = value.mid(vs, i - vs).trimmed();
            }
        }
        if (!name.isEmpty() && !params->contains(name))
            params->insert(name, v);
    }
    return token;
}

QList<std::pair<QString, QString>> decodeUrlEncoded(const QByteArray& text)
{
    QList<std::pair<QString, QString>> items;
    for (const QByteArray& item : text.split('&')) {
        if (item.isEmpty())
            continue;
        const int eq = item.indexOf('=');
        QByteArray name = eq < 0 ? item : item.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : item.mid(eq + 1);
        name.replace('+', ' ');
        value.replace('+', ' ');
        items.append({QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                      QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
    }
    return items;
}

// A multipart/form-data body read as it arrives: parts are reported through
// the three callbacks, their data in chunks, so files never sit in memory.
class MultipartReader {
public:
    using Headers = QList<std::pair<QByteArray, QByteArray>>;
    std::function<bool(const Headers&)> partBegin;
    std::function<bool(const char*, qsizetype)> partData;
    std::function<bool()> partEnd;

    explicit MultipartReader(const QByteArray& boundary)
        : m_delimiter("\r\n--" + boundary), m_buf("\r\n") {}

    bool done() const { return m_state == State::Done; }

    bool feed(const char* data, qsizetype n)
    {
        if (m_state == State::Done)
            return true;
        m_buf.append(data, n);
        for (;;) {
            switch (m_state) {
            case State::Preamble: {
                const qsizetype at = m_buf.indexOf(m_delimiter);
                if (at < 0) {
                    keepTail();
                    return true;
                }
                m_buf.remove(0, at + m_delimiter.size());
                m_state = State::AfterDelimiter;
                break;
            }
            case State::AfterDelimiter: {
                if (m_buf.size() < 2)
                    return true;
                if (m_buf.startsWith("--")) {
                    m_state = State::Done;
                    m_buf.clear();
                    return true;
                }
                const qsizetype eol = m_buf.indexOf("\r\n");
                if (eol < 0)
                    return m_buf.size() <= 256;
                if (!m_buf.left(eol).trimmed().isEmpty())
                    return false;
                m_buf.remove(0, eol + 2);
                m_state = State::Headers;
                break;
            }
            case State::Headers: {
                Headers headers;
                if (m_buf.startsWith("\r\n")) {
                    m_buf.remove(0, 2);
                } else {
                    const qsizetype end = m_buf.indexOf("\r\n\r\n");
                    if (end < 0)
                        return m_buf.size() <= MaxPartHeaderBytes;
                    if (end > MaxPartHeaderBytes)
                        return false;
                    for (const QByteArray& line : m_buf.left(end).split('\n')) {
                        const int colon = line.indexOf(':');
                        if (colon <= 0)
                            continue;
                        headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
                    }
                    m_buf.remove(0, end + 4);
                }
                if (!partBegin(headers))
                    return false;
                m_state = State::Body;
                break;
            }
            case State::Body: {
                const qsizetype at = m_buf.indexOf(m_delimiter);
                if (at < 0) {
                    const qsizetype keep = m_delimiter.size() - 1;
                    if (m_buf.size() > keep) {
                        if (!partData(m_buf.constData(), m_buf.size() - keep))
                            return false;
                        m_buf.remove(0, m_buf.size() - keep);
                    }
                    return true;
                }
                if (at > 0 && !partData(m_buf.constData(), at))
                    return false;
                m_buf.remove(0, at + m_delimiter.size());
                if (!partEnd())
                    return false;
                m_state = State::AfterDelimiter;
                break;
            }
            case State::Done:
                m_buf.clear();
                return true;
            }
        }
    }

private:
    enum class State { Preamble, AfterDelimiter, Headers, Body, Done };
    void keepTail()
    {
        const qsizetype keep = m_delimiter.size() - 1;
        if (m_buf.size() > keep)
            m_buf.remove(0, m_buf.size() - keep);
    }
    QByteArray m_delimiter;
    QByteArray m_buf;
    State m_state = State::Preamble;
};

QString safeExtension(const QString& clientName)
{
    QString base = clientName;
    base.replace(QLatin1Char('\\'), QLatin1Char('/'));
    base = base.section(QLatin1Char('/'), -1);
    const int dot = base.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return QString();
    const QString ext = base.mid(dot + 1).toLower();
    if (ext.isEmpty() || ext.size() > 8)
        return QString();
    for (QChar c : ext)
        if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))))
            return QString();
    return QLatin1Char('.') + ext;
}

} // namespace

namespace pxweb {

using Clock = std::chrono::steady_clock;

// The two idle timeouts: waiting for the client (reading its request or
// writing the answer to it), and the short linger after a refusal.
enum IdleKind { IdleWait = 0, IdleLinger = 1, IdleKinds = 2 };

// One client connection on a non-blocking socket: reads and parses the
// request, hands it to the server when complete, writes the answer and
// closes. Connections are kept in the engine's pool and serve one client
// after another; a slot's generation tells an event for an earlier client
// from one for the current client.
class Connection {
public:
    enum class State {
        Free,       // in the pool
        Reading,    // the request is arriving
        Waiting,    // complete; waiting for, or in, the handler
        Deferred,   // the handler returned; its answer comes later
        Writing,    // the answer is going out
        Draining,   // a refusal was sent; reading what the client still sends
        Closed      // socket closed while the handler still runs
    };

    Connection(InternalWebServer* server, Engine* engine, quint32 slot)
        : m_srv(server), m_engine(engine), m_slot(slot)
    {
        m_ctx.m_server = server;
    }
    ~Connection()
    {
        removeUploads();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    quint64 key() const { return (quint64(m_generation) << 32) | m_slot; }
    quint32 slot() const { return m_slot; }
    State state() const { return m_state; }
    WebRequestContext& context() { return m_ctx; }

    void start(int fd, const sockaddr_storage& peer, quint64 id);
    // Readiness reported by epoll.
    void onEvents(quint32 events);
    // The idle timeout of the current state has passed.
    void onIdle();
    // The request waits for its turn: only a peer that is gone is noticed.
    void park() { setInterest(0); }
    // Called by the server after the handler has returned.
    void answer();
    // Called by the server when the handler returned without an answer
    // and left it for later.
    void awaitAnswer();
    void close();

    bool m_busy = false;   // the handler is serving this request

    // Links in the engine's idle list of kind idleKind (-1: in none).
    Connection* idlePrev = nullptr;
    Connection* idleNext = nullptr;
    int idleKind = -1;
    Clock::time_point deadline;

private:
    void onReadable();
    void proceed();
    void feed(const char* data, qsizetype n);
    qsizetype parse(const char* data, qsizetype n);
    void failParse(const boost::system::error_code& ec);
    bool onHeader();
    bool onBody(const char* data, qsizetype n);
    bool partBegin(const QList<std::pair<QByteArray, QByteArray>>& headers);
    bool partData(const char* data, qsizetype n);
    bool partEnd();
    void onComplete();
    void fail(int status);
    void beginAnswer(bool drainAfter);
    void flush();
    void finish();
    void readWhileWaiting(quint32 events);
    void drain();
    bool setInterest(quint32 events);
    void release();
    void removeUploads();
    QHostAddress peerAddress() const;
    quint16 peerPort() const;
    void log();

    enum class BodyKind { UrlEncoded, Multipart, Other };
    struct Part {
        QString name;
        bool isFile = false;
        bool skip = false;
        QByteArray value;
        std::unique_ptr<QFile> file;
        UploadedFile upload;
    };

    InternalWebServer* m_srv;
    Engine* m_engine;
    const quint32 m_slot;
    quint32 m_generation = 0;
    State m_state = State::Free;
    int m_fd = -1;
    sockaddr_storage m_peer{};
    bool m_registered = false;   // the socket is in the epoll set
    quint32 m_interest = 0;
    bool m_eof = false;          // the client has shut its sending side

    // Reading.
    std::optional<http::request_parser<http::buffer_body>> m_parser;
    QByteArray m_in;             // received, not yet taken by the parser
    qint64 m_received = 0;
    unsigned m_version = 10;
    BodyKind m_bodyKind = BodyKind::Other;
    QByteArray m_formBody;
    std::unique_ptr<MultipartReader> m_multipart;
    Part m_part;
    QList<UploadedFile> m_uploads;
    bool m_diskError = false;

    // Writing: the answer bytes of m_ctx, then its file (if any).
    qsizetype m_outPos = 0;
    qint64 m_fileOffset = 0;
    QByteArray m_stash;          // file bytes read but not yet taken by the socket
    qsizetype m_stashPos = 0;
    bool m_drainAfter = false;

    WebRequestContext m_ctx;
};

// The accepted sockets of one server and everything they share: one epoll
// set watched by one socket notifier of the event loop, the pool of
// connections, the idle deadlines under one timer, the queue of requests
// waiting for the handler and the scratch buffers.
//
// Idle deadlines: one list per kind, in deadline order. A connection that
// makes progress moves to the tail of its list with a fresh deadline, so the
// lists stay sorted and the timer only needs the earliest head.
class Engine {
public:
    explicit Engine(InternalWebServer* server);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Starts accepting on the listening socket. idleMs <= 0: no idle timeout.
    bool attach(int listenFd, int port, int idleMs, QString* error);
    void detach();
    void closeAll();
    int openConnections() const { return m_open; }
    int port() const { return m_port; }

    void enqueue(Connection* c) { m_pending.push_back(c->key()); }
    // The next queued request whose client is still there, or null.
    Connection* takePending();
    // The connection of a key while it serves that client, or null.
    Connection* lookup(quint64 key) const;

    void touch(Connection* c, IdleKind kind);
    void untouch(Connection* c);
    void release(Connection* c);

    int epollFd() const { return m_epoll; }
    // Scratch space, used only within one call that does not return to the
    // event loop.
    char* readBuffer() { return m_readBuffer.get(); }
    char* bodyBuffer() { return m_bodyBuffer.get(); }
    char* sendBuffer() { return m_sendBuffer.get(); }

private:
    static constexpr quint64 ListenKey = ~quint64(0);
    static constexpr int EventsPerWake = 64;
    // Clients taken from the listen queue before the event loop gets its
    // turn again (timers, signals, the other sockets).
    static constexpr int AcceptsPerWake = 32;

    void onActivated();
    void acceptAll();
    void setAccepting(bool on);
    void refuseBusy(int fd);
    Connection* acquire();
    void onTimer();
    void armTimer(Clock::time_point at);

    struct IdleList {
        Connection* head = nullptr;
        Connection* tail = nullptr;
        int ms = 0;
    };

    InternalWebServer* m_srv;
    int m_epoll = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    int m_listenFd = -1;
    int m_port = 0;   // of the listening socket, and so of every accepted one
    QTimer m_acceptRetry;
    QTimer m_timer;
    Clock::time_point m_armedFor;
    IdleList m_idle[IdleKinds];
    std::vector<std::unique_ptr<Connection>> m_slots;
    std::vector<quint32> m_free;
    int m_open = 0;
    quint64 m_nextId = 1;
    std::deque<quint64> m_pending;
    std::unique_ptr<char[]> m_readBuffer;
    std::unique_ptr<char[]> m_bodyBuffer;
    std::unique_ptr<char[]> m_sendBuffer;
};

// --- Connection ------------------------------------------------------------

void Connection::start(int fd, const sockaddr_storage& peer, quint64 id)
{
    m_fd = fd;
    m_peer = peer;
    m_state = State::Reading;
    m_ctx.m_connectionId = id;
    m_ctx.m_key = key();
    m_parser.emplace();
    m_parser->header_limit(std::uint32_t(std::max(1024, m_srv->maxHeaderBytes())));
    m_parser->body_limit(std::uint64_t(std::max<qint64>(0, m_srv->maxBodyBytes())));
    m_engine->touch(this, IdleWait);
    // A client usually sends its request right after connecting: try it
    // before asking epoll to watch the socket.
    onReadable();
}

void Connection::onEvents(quint32 events)
{
    switch (m_state) {
    case State::Reading:
        onReadable();   // an error or a close shows in the read
        return;
    case State::Waiting:
    case State::Deferred:
        readWhileWaiting(events);
        return;
    case State::Writing:
        flush();
        return;
    case State::Draining:
        drain();
        return;
    case State::Free:
    case State::Closed:
        return;
    }
}

void Connection::onReadable()
{
    char* buf = m_engine->readBuffer();
    const ssize_t n = ::read(m_fd, buf, size_t(ReadBytes));
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            setInterest(EPOLLIN);
        else
            close();   // reset by the client
        return;
    }
    if (n == 0) {
        // The client stopped sending before its request was complete.
        close();
        return;
    }
    m_received += n;
    m_engine->touch(this, IdleWait);
    feed(buf, n);
    proceed();
}

// Takes the next step after the request has advanced. Handing the request
// over may run the handler and finish the connection: nothing of this
// object is used after it.
void Connection::proceed()
{
    switch (m_state) {
    case State::Reading:
        setInterest(EPOLLIN);
        return;
    case State::Waiting:
        m_srv->connectionReady(this);
        return;
    case State::Writing:
        flush();
        return;
    default:
        return;
    }
}

void Connection::feed(const char* data, qsizetype n)
{
    // The bytes are parsed where they lie; what the parser leaves (an
    // incomplete header, a partial chunk line) is kept for the next read.
    const bool buffered = !m_in.isEmpty();
    if (buffered) {
        m_in.append(data, n);
        data = m_in.constData();
        n = m_in.size();
    }
    const qsizetype used = parse(data, n);
    if (m_state != State::Reading)
        m_in.clear();   // complete or refused: the rest is ignored
    else if (buffered)
        m_in.remove(0, used);
    else if (used < n)
        m_in.append(data + used, n - used);
}

qsizetype Connection::parse(const char* data, qsizetype n)
{
    qsizetype pos = 0;
    while (m_state == State::Reading) {
        boost::system::error_code ec;
        const boost::asio::const_buffer input(data + pos, std::size_t(n - pos));
        if (!m_parser->is_header_done()) {
            if (pos == n)
                break;
            pos += qsizetype(m_parser->put(input, ec));
            if (ec == http::error::need_more) {
                // The header is parsed only once it is complete; the
                // parser's own limit covers what piles up until then.
                if (n - pos > m_srv->maxHeaderBytes())
                    fail(431);
                break;
            }
            if (ec) {
                failParse(ec);
                break;
            }
            if (m_parser->is_header_done() && !onHeader())
                break;
            continue;
        }
        if (m_parser->is_done()) {
            onComplete();
            break;
        }
        char* chunk = m_engine->bodyBuffer();
        auto& body = m_parser->get().body();
        body.data = chunk;
        body.size = std::size_t(BodyChunkBytes);
        body.more = true;
        const std::size_t used = m_parser->put(input, ec);
        pos += qsizetype(used);
        if (ec == http::error::need_buffer)
            ec = {};
        const qsizetype produced = BodyChunkBytes - qsizetype(body.size);
        if (produced > 0 && !onBody(chunk, produced))
            break;
        if (ec == http::error::need_more)
            break;
        if (ec) {
            failParse(ec);
            break;
        }
        if (m_parser->is_done()) {
            onComplete();
            break;
        }
        if (used == 0 && produced == 0)
            break;
    }
    return pos;
}

void Connection::failParse(const boost::system::error_code& ec)
{
    if (ec == http::error::header_limit)
        fail(431);
    else if (ec == http::error::body_limit)
        fail(413);
    else
        fail(400);
}

QHostAddress Connection::peerAddress() const
{
    QHostAddress peer(reinterpret_cast<const sockaddr*>(&m_peer));
    bool v4 = false;
    const quint32 ip4 = peer.toIPv4Address(&v4);
    if (v4)
        peer = QHostAddress(ip4);
    return peer;
}

quint16 Connection::peerPort() const
{
    if (m_peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&m_peer)->sin_port);
    if (m_peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&m_peer)->sin6_port);
    return 0;
}

bool Connection::onHeader()
{
    const auto& msg = m_parser->get();
    const QByteArray method(msg.method_string().data(), qsizetype(msg.method_string().size()));
    QByteArray target(msg.target().data(), qsizetype(msg.target().size()));
    m_ctx.m_method = method;
    m_ctx.m_rawTarget = target;
    m_version = msg.version();

    // An absolute target ("http://host/path") is reduced to its path.
    const QByteArray lowerTarget = target.left(8).toLower();
    if (lowerTarget.startsWith("http://") || lowerTarget.startsWith("https://")) {
        const qsizetype slash = target.indexOf('/', target.indexOf("//") + 2);
        target = slash < 0 ? QByteArray("/") : target.mid(slash);
    }
    const qsizetype q = target.indexOf('?');
    const QByteArray path = q < 0 ? target : target.left(q);
    const QByteArray query = q < 0 ? QByteArray() : target.mid(q + 1);
    m_ctx.m_logicalPath = QString::fromUtf8(path);

    SimpleWebRequest& r = m_ctx.m_request;
    for (const auto& f : msg) {
        const QString name = QString::fromLatin1(f.name_string().data(), qsizetype(f.name_string().size())).toUpper();
        const QString value = QString::fromUtf8(f.value().data(), qsizetype(f.value().size()));
        if (r.headers.contains(name))
            r.headers[name] += (name == QLatin1String("COOKIE") ? QStringLiteral("; ") : QStringLiteral(", ")) + value;
        else
            r.headers.insert(name, value);
    }
    r.port = m_engine->port();

    auto& cgi = r.cgiVariables;
    cgi.insert(QStringLiteral("REQUEST_METHOD"), QString::fromLatin1(method));
    cgi.insert(QStringLiteral("QUERY_STRING"), QString::fromUtf8(query));
    cgi.insert(QStringLiteral("REMOTE_ADDR"), peerAddress().toString());
    cgi.insert(QStringLiteral("REMOTE_PORT"), QString::number(peerPort()));
    cgi.insert(QStringLiteral("PATH_INFO"), m_ctx.m_logicalPath);
    cgi.insert(QStringLiteral("SERVER_PORT"), QString::number(r.port));
    cgi.insert(QStringLiteral("SERVER_PROTOCOL"), m_version == 11 ? QStringLiteral("HTTP/1.1") : QStringLiteral("HTTP/1.0"));
    cgi.insert(QStringLiteral("SERVER_SOFTWARE"), InternalWebServer::serverSoftware());
    cgi.insert(QStringLiteral("CONTENT_TYPE"), r.headers.value(QStringLiteral("CONTENT-TYPE")));
    cgi.insert(QStringLiteral("CONTENT_LENGTH"), r.headers.value(QStringLiteral("CONTENT-LENGTH")));
    cgi.insert(QStringLiteral("AUTH_REALM"), m_srv->authRealm());
    cgi.insert(QStringLiteral("AUTH_TYPE"), QString());
    cgi.insert(QStringLiteral("REMOTE_USER"), QString());
    cgi.insert(QStringLiteral("REMOTE_PASSWORD"), QString());

    const QByteArray auth = QByteArray(msg[http::field::authorization].data(),
                                       qsizetype(msg[http::field::authorization].size())).trimmed();
    if (!auth.isEmpty()) {
        const int sp = auth.indexOf(' ');
        const QByteArray scheme = sp < 0 ? auth : auth.left(sp);
        cgi.insert(QStringLiteral("AUTH_TYPE"), QString::fromLatin1(scheme));
        if (scheme.compare("Basic", Qt::CaseInsensitive) == 0 && sp > 0) {
            const auto decoded = QByteArray::fromBase64Encoding(auth.mid(sp + 1).trimmed(),
                                                                 QByteArray::AbortOnBase64DecodingErrors);
            if (decoded) {
                const QByteArray& plain = *decoded;
                const int colon = plain.indexOf(':');
                cgi.insert(QStringLiteral("REMOTE_USER"), QString::fromUtf8(colon < 0 ? plain : plain.left(colon)));
                cgi.insert(QStringLiteral("REMOTE_PASSWORD"), colon < 0 ? QString() : QString::fromUtf8(plain.mid(colon + 1)));
            }
        }
    }

    if (method == "GET" || method == "HEAD")
        r.formItems = decodeUrlEncoded(query);

    // How the body is read.
    QHash<QByteArray, QByteArray> params;
    const QByteArray type = parseParams(r.headers.value(QStringLiteral("CONTENT-TYPE")).toUtf8(), &params);
    if (type == "application/x-www-form-urlencoded") {
        m_bodyKind = BodyKind::UrlEncoded;
    } else if (type == "multipart/form-data") {
        const QByteArray boundary = params.value("boundary");
        if (boundary.isEmpty() || boundary.size() > 200) {
            fail(400);
            return false;
        }
        m_bodyKind = BodyKind::Multipart;
        m_multipart = std::make_unique<MultipartReader>(boundary);
        m_multipart->partBegin = [this](const MultipartReader::Headers& h) { return partBegin(h); };
        m_multipart->partData = [this](const char* d, qsizetype n) { return partData(d, n); };
        m_multipart->partEnd = [this] { return partEnd(); };
    } else {
        m_bodyKind = BodyKind::Other;
    }

    if (m_version == 11 && !m_parser->is_done()) {
        const auto expect = msg[http::field::expect];
        if (QByteArray(expect.data(), qsizetype(expect.size())).compare("100-continue", Qt::CaseInsensitive) == 0) {
            // A fresh connection's send buffer has room for these bytes.
            static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)::send(m_fd, cont, sizeof cont - 1, MSG_NOSIGNAL);
        }
    }
    return true;
}

bool Connection::onBody(const char* data, qsizetype n)
{
    switch (m_bodyKind) {
    case BodyKind::UrlEncoded:
        m_formBody.append(data, n);
        return true;
    case BodyKind::Multipart:
        if (!m_multipart->feed(data, n)) {
            fail(m_diskError ? 500 : 400);
            return false;
        }
        return true;
    case BodyKind::Other:
        return true;
    }
    return true;
}

bool Connection::partBegin(const QList<std::pair<QByteArray, QByteArray>>& headers)
{
    QByteArray disposition, type;
    for (const auto& h : headers) {
        if (h.first == "content-disposition" && disposition.isEmpty())
            disposition = h.second;
        else if (h.first == "content-type" && type.isEmpty())
            type = h.second;
    }
    QHash<QByteArray, QByteArray> params;
    parseParams(disposition, &params);
    m_part = Part();
    m_part.name = QString::fromUtf8(params.value("name"));
    if (m_part.name.isEmpty()) {
        m_part.skip = true;
        return true;
    }
    if (!params.contains("filename")) {
        m_part.isFile = false;
        return true;
    }
    m_part.isFile = true;
    QString clientName = QString::fromUtf8(params.value("filename"));
    for (QChar& c : clientName)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('_');
    if (clientName.isEmpty() || !m_srv->enableFileUpload()) {
        m_part.skip = true;   // no file chosen, or uploads are off
        return true;
    }
    const QString dir = m_srv->uploadDirectory();
    if (!QDir().mkpath(dir)) {
        m_diskError = true;
        return false;
    }
    const QString ext = safeExtension(clientName);
    m_part.file = std::make_unique<QFile>();
    for (int attempt = 0; attempt < 16; ++attempt) {
        const quint64 r = QRandomGenerator::system()->generate64();
        const QString name = QStringLiteral("upload-") + QString::number(r, 16).rightJustified(16, QLatin1Char('0')) + ext;
        m_part.file->setFileName(dir + QLatin1Char('/') + name);
        if (m_part.file->open(QIODevice::WriteOnly | QIODevice::NewOnly))
            break;
    }
    if (!m_part.file->isOpen()) {
        m_diskError = true;
        return false;
    }
    m_part.upload.field = m_part.name;
    m_part.upload.serverPath = QFileInfo(m_part.file->fileName()).absoluteFilePath();
    m_part.upload.clientName = clientName;
    m_part.upload.contentType = type.isEmpty() ? QStringLiteral("application/octet-stream") : QString::fromUtf8(type);
    m_uploads.append(m_part.upload);   // removed again when the request ends
    return true;
}

bool Connection::partData(const char* data, qsizetype n)
{
    if (m_part.skip)
        return true;
    if (!m_part.isFile) {
        m_part.value.append(data, n);
        return true;
    }
    if (m_part.file->write(data, n) != n) {
        m_diskError = true;
        return false;
    }
    m_part.upload.size += n;
    return true;
}

bool Connection::partEnd()
{
    if (m_part.skip)
        return true;
    if (!m_part.isFile) {
        m_ctx.m_request.formItems.append({m_part.name, QString::fromUtf8(m_part.value)});
        return true;
    }
    if (!m_part.file->flush()) {
        m_diskError = true;
        return false;
    }
    m_part.file->close();
    m_ctx.m_request.uploads.append(m_part.upload);
    m_part.file.reset();
    return true;
}

void Connection::onComplete()
{
    if (m_bodyKind == BodyKind::Multipart && !m_multipart->done())
        return fail(400);
    if (m_bodyKind == BodyKind::UrlEncoded)
        m_ctx.m_request.formItems.append(decodeUrlEncoded(m_formBody));
    m_formBody.clear();
    m_multipart.reset();
    m_parser.reset();
    m_state = State::Waiting;
    m_engine->untouch(this);   // the handler takes the time it takes
}

void Connection::fail(int status)
{
    removeUploads();
    m_multipart.reset();
    m_ctx.closeFile();
    m_ctx.m_kind = WebRequestContext::Kind::Raw;
    m_ctx.m_answer = errorAnswer(status);
    m_ctx.m_status = status;
    beginAnswer(true);
}

void Connection::answer()
{
    m_busy = false;
    removeUploads();
    if (m_state == State::Closed) {
        release();   // the client went away while the handler ran
        return;
    }
    if (!m_ctx.answered()) {
        m_ctx.m_kind = WebRequestContext::Kind::Raw;
        m_ctx.m_answer = errorAnswer(500);
        m_ctx.m_status = 500;
    }
    beginAnswer(false);
    flush();
}

void Connection::awaitAnswer()
{
    if (m_state == State::Closed)
        return;   // the client went away while the handler ran
    m_state = State::Deferred;
    // The wait counts as idle time, and a client that goes away meanwhile
    // is noticed.
    m_engine->touch(this, IdleWait);
    if (!m_eof)
        setInterest(EPOLLIN);
}

void Connection::beginAnswer(bool drainAfter)
{
    m_drainAfter = drainAfter;
    m_state = State::Writing;
    m_outPos = 0;
    m_fileOffset = 0;
    if (m_ctx.m_method == "HEAD")
        m_ctx.closeFile();
    log();
}

// Writes what the socket takes: the rest of the answer bytes and the file
// behind them, both in one call where they fit.
void Connection::flush()
{
    for (;;) {
        iovec iov[2];
        int count = 0;
        const QByteArray& head = m_ctx.m_answer;
        const qsizetype headLeft = head.size() - m_outPos;
        if (headLeft > 0)
            iov[count++] = {const_cast<char*>(head.constData()) + m_outPos, size_t(headLeft)};

        const char* fileData = nullptr;
        qsizetype fileLen = 0;
        const bool fromStash = m_stashPos < m_stash.size();
        if (fromStash) {
            fileData = m_stash.constData() + m_stashPos;
            fileLen = m_stash.size() - m_stashPos;
        } else if (m_ctx.m_fileFd >= 0) {
            const qint64 want = qMin<qint64>(SendChunkBytes, m_ctx.m_fileSize - m_fileOffset);
            const ssize_t got = want > 0 ? ::pread(m_ctx.m_fileFd, m_engine->sendBuffer(), size_t(want), m_fileOffset) : 0;
            if (got > 0) {
                fileData = m_engine->sendBuffer();
                fileLen = got;
                m_fileOffset += got;
            } else {
                // All of it sent (a file that shrank meanwhile leaves the
                // answer short of its length, which the close makes plain).
                m_ctx.closeFile();
            }
        }
        if (fileLen > 0)
            iov[count++] = {const_cast<char*>(fileData), size_t(fileLen)};
        if (count == 0)
            return finish();

        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(count);
        const ssize_t sent = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
        const int error = sent < 0 ? errno : 0;
        qsizetype rest = sent < 0 ? 0 : qsizetype(sent);
        const qsizetype fromHead = qMin(rest, qMax<qsizetype>(headLeft, 0));
        m_outPos += fromHead;
        rest -= fromHead;
        if (fileLen > 0) {
            if (fromStash) {
                m_stashPos += rest;
                if (m_stashPos >= m_stash.size()) {
                    m_stash.clear();
                    m_stashPos = 0;
                }
            } else if (rest < fileLen) {
                // The scratch buffer is shared: keep what the socket left.
                m_stash = QByteArray(fileData + rest, fileLen - rest);
                m_stashPos = 0;
            }
        }
        if (sent >= 0)
            continue;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            m_engine->touch(this, IdleWait);
            setInterest(EPOLLOUT);
            return;
        }
        close();   // the client is gone
        return;
    }
}

void Connection::finish()
{
    if (m_drainAfter && !m_eof) {
        // Half-close and read what the client still sends for a moment,
        // so that closing with unread data does not reset the connection
        // before the client has read the answer.
        ::shutdown(m_fd, SHUT_WR);
        m_state = State::Draining;
        m_engine->touch(this, IdleLinger);
        setInterest(EPOLLIN);
        return;
    }
    close();
}

void Connection::readWhileWaiting(quint32 events)
{
    if (events & (EPOLLERR | EPOLLHUP)) {
        close();   // reset: nobody is left to answer
        return;
    }
    // The client may shut its sending side once its request is out (HTTP/1.0
    // clients do): it still gets its answer. Whatever else it sends after the
    // request is ignored.
    const ssize_t n = ::read(m_fd, m_engine->readBuffer(), size_t(ReadBytes));
    if (n == 0) {
        m_eof = true;
        setInterest(0);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close();
    }
}

void Connection::drain()
{
    const ssize_t n = ::read(m_fd, m_engine->readBuffer(), size_t(ReadBytes));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        close();
}

void Connection::onIdle()
{
    switch (m_state) {
    case State::Reading:
        if (m_received == 0) {
            close();
            return;
        }
        fail(408);
        flush();
        return;
    case State::Waiting:
        return;
    case State::Deferred: {
        // The answer did not come in time. The request object stays with
        // the continuation still to come; the client gets its refusal
        // straight away (a fresh connection's send buffer holds it).
        const QByteArray refusal = errorAnswer(503);
        (void)::send(m_fd, refusal.constData(), size_t(refusal.size()), MSG_NOSIGNAL);
        close();
        return;
    }
    default:
        close();
    }
}

bool Connection::setInterest(quint32 events)
{
    if (m_registered && m_interest == events)
        return true;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key();
    if (::epoll_ctl(m_engine->epollFd(), m_registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, m_fd, &ev) != 0) {
        close();   // cannot be watched
        return false;
    }
    m_registered = true;
    m_interest = events;
    return true;
}

void Connection::close()
{
    if (m_state == State::Free || m_state == State::Closed)
        return;
    m_engine->untouch(this);
    m_ctx.closeFile();
    removeUploads();
    // Closing removes the socket from the epoll set: it is never duplicated
    // and is closed on exec.
    ::close(m_fd);
    m_fd = -1;
    if (m_busy) {
        m_state = State::Closed;   // the slot is given back once the handler returns
        return;
    }
    release();
}

void Connection::release()
{
    m_state = State::Free;
    ++m_generation;
    m_fd = -1;
    m_registered = false;
    m_interest = 0;
    m_eof = false;
    m_parser.reset();
    m_in.clear();
    m_received = 0;
    m_version = 10;
    m_bodyKind = BodyKind::Other;
    m_formBody.clear();
    m_multipart.reset();
    m_part = Part();
    m_uploads.clear();
    m_diskError = false;
    m_outPos = 0;
    m_fileOffset = 0;
    m_stash.clear();
    m_stashPos = 0;
    m_drainAfter = false;
    m_ctx.reset();
    m_engine->release(this);
}

void Connection::removeUploads()
{
    if (m_part.file) {
        m_part.file->close();
        m_part.file.reset();
    }
    for (const UploadedFile& u : std::as_const(m_uploads))
        QFile::remove(u.serverPath);
    m_uploads.clear();
}

void Connection::log()
{
    if (!m_srv->enableLog())
        return;
    int status = m_ctx.m_status;
    if (m_ctx.m_kind == WebRequestContext::Kind::Raw && status == 0) {
        const QList<QByteArray> first = m_ctx.m_answer.left(64).split(' ');
        if (first.size() > 1)
            status = first[1].left(3).toInt();
    }
    const qint64 bytes = m_ctx.m_answer.size() + (m_ctx.m_fileFd >= 0 ? m_ctx.m_fileSize : 0);
    m_srv->logLine(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) + QLatin1Char(' ')
                   + peerAddress().toString() + QStringLiteral(" \"")
                   + loggable(m_ctx.m_method.isEmpty() ? QByteArray("-") : m_ctx.m_method) + QLatin1Char(' ')
                   + loggable(m_ctx.m_rawTarget.isEmpty() ? QByteArray("-") : m_ctx.m_rawTarget)
                   + QStringLiteral("\" ") + QString::number(status) + QLatin1Char(' ') + QString::number(bytes));
}

// --- Engine ----------------------------------------------------------------

Engine::Engine(InternalWebServer* server)
    : m_srv(server),
      m_readBuffer(new char[ReadBytes]),
      m_bodyBuffer(new char[BodyChunkBytes]),
      m_sendBuffer(new char[SendChunkBytes])
{
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { onTimer(); });
    m_acceptRetry.setSingleShot(true);
    QObject::connect(&m_acceptRetry, &QTimer::timeout, &m_acceptRetry, [this] { setAccepting(true); });
}

Engine::~Engine()
{
    detach();
    closeAll();
    m_notifier.reset();
    if (m_epoll >= 0)
        ::close(m_epoll);
}

bool Engine::attach(int listenFd, int port, int idleMs, QString* error)
{
    // Made at the first Open, once the event loop's application exists.
    if (m_epoll < 0) {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0) {
            *error = QStringLiteral("Cannot watch connections: %1").arg(QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        m_notifier = std::make_unique<QSocketNotifier>(m_epoll, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { onActivated(); });
    }
    m_idle[IdleWait].ms = idleMs;
    m_idle[IdleLinger].ms = idleMs > 0 ? std::min(LingerMs, idleMs) : LingerMs;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ListenKey;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, listenFd, &ev) != 0) {
        *error = QStringLiteral("Cannot watch the listening socket: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    m_listenFd = listenFd;
    m_port = port;
    return true;
}

void Engine::detach()
{
    if (m_listenFd < 0)
        return;
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_listenFd, nullptr);
    m_listenFd = -1;
    m_acceptRetry.stop();
}

void Engine::closeAll()
{
    m_pending.clear();
    for (const auto& c : m_slots)
        c->close();
}

Connection* Engine::takePending()
{
    while (!m_pending.empty()) {
        const quint64 key = m_pending.front();
        m_pending.pop_front();
        Connection* c = lookup(key);
        if (c && c->state() == Connection::State::Waiting)
            return c;
    }
    return nullptr;
}

Connection* Engine::lookup(quint64 key) const
{
    const quint64 slot = key & 0xffffffffu;
    if (slot >= m_slots.size())
        return nullptr;
    Connection* c = m_slots[slot].get();
    return c->key() == key && c->state() != Connection::State::Free ? c : nullptr;
}

Connection* Engine::acquire()
{
    ++m_open;
    if (!m_free.empty()) {
        const quint32 slot = m_free.back();
        m_free.pop_back();
        return m_slots[slot].get();
    }
    m_slots.push_back(std::make_unique<Connection>(m_srv, this, quint32(m_slots.size())));
    return m_slots.back().get();
}

void Engine::release(Connection* c)
{
    --m_open;
    m_free.push_back(c->slot());
}

// A handler may run a wait of its own that lets the event loop turn (as a
// reconnect does), so this can be entered again while an earlier call is
// still working through its events: each call has its own event list, and a
// stale event finds its connection gone (another generation) or simply
// nothing to do.
void Engine::onActivated()
{
    epoll_event events[EventsPerWake];
    const int n = ::epoll_wait(m_epoll, events, EventsPerWake, 0);
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == ListenKey) {
            acceptAll();
            continue;
        }
        if (Connection* c = lookup(events[i].data.u64))
            c->onEvents(events[i].events);
    }
}

void Engine::acceptAll()
{
    for (int taken = 0; taken < AcceptsPerWake && m_listenFd >= 0; ++taken) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Out of descriptors or memory: the clients wait in the
                // kernel's queue while the listening socket rests a moment
                // (it would stay readable and keep the loop spinning).
                setAccepting(false);
                m_acceptRetry.start(AcceptRetryMs);
            }
            return;
        }
        if (m_open >= m_srv->maxConnections()) {
            refuseBusy(fd);
            continue;
        }
        acquire()->start(fd, peer, m_nextId++);
    }
}

void Engine::setAccepting(bool on)
{
    if (m_listenFd < 0)
        return;
    epoll_event ev{};
    ev.events = on ? quint32(EPOLLIN) : 0u;
    ev.data.u64 = ListenKey;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listenFd, &ev);
}

void Engine::refuseBusy(int fd)
{
    const QByteArray answer = errorAnswer(503);
    (void)::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
    ::close(fd);
}

void Engine::touch(Connection* c, IdleKind kind)
{
    untouch(c);
    IdleList& list = m_idle[kind];
    if (list.ms <= 0)
        return;
    c->deadline = Clock::now() + std::chrono::milliseconds(list.ms);
    c->idleKind = kind;
    c->idlePrev = list.tail;
    c->idleNext = nullptr;
    (list.tail ? list.tail->idleNext : list.head) = c;
    list.tail = c;
    if (!m_timer.isActive() || c->deadline < m_armedFor)
        armTimer(c->deadline);
}

void Engine::untouch(Connection* c)
{
    if (c->idleKind < 0)
        return;
    IdleList& list = m_idle[c->idleKind];
    (c->idlePrev ? c->idlePrev->idleNext : list.head) = c->idleNext;
    (c->idleNext ? c->idleNext->idlePrev : list.tail) = c->idlePrev;
    c->idlePrev = c->idleNext = nullptr;
    c->idleKind = -1;
}

void Engine::onTimer()
{
    const Clock::time_point now = Clock::now();
    for (IdleList& list : m_idle) {
        while (list.head && list.head->deadline <= now) {
            Connection* c = list.head;
            untouch(c);
            c->onIdle();
        }
    }
    std::optional<Clock::time_point> next;
    for (const IdleList& list : m_idle)
        if (list.head && (!next || list.head->deadline < *next))
            next = list.head->deadline;
    if (next)
        armTimer(*next);
}

void Engine::armTimer(Clock::time_point at)
{
    m_armedFor = at;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
    m_timer.start(int(std::max<qint64>(0, ms)));
}

} // namespace pxweb

// ---------------------------------------------------------------------------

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
        return sendFileChecked(resolved, check == InternalWebServer::PathCheck::Refused ? 403
                                         : check == InternalWebServer::PathCheck::NotFound ? 404 : 0, extraHeaders);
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
    return sendFileChecked(resolved, check == InternalWebServer::PathCheck::Refused ? 403
                                     : check == InternalWebServer::PathCheck::NotFound ? 404 : 0);
}

int WebRequestContext::sendFileChecked(const QString& resolved, int refusal, const QByteArray& extraHeaders)
{
    m_kind = Kind::Raw;
    if (refusal == 0) {
        // Opened without waiting (a FIFO would otherwise block the server);
        // only a regular file is sent.
        const int fd = ::open(QFile::encodeName(resolved).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st{};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            m_kind = Kind::File;
            m_status = 200;
            m_fileFd = fd;
            m_fileSize = st.st_size;
            m_answer = "HTTP/1.0 200 OK\r\n" + commonHeaders()
                + "Content-Type: " + m_server->contentTypeFor(resolved).toLatin1() + "\r\n"
                + "Content-Length: " + QByteArray::number(m_fileSize) + "\r\n"
                + "Last-Modified: " + httpDate(st.st_mtime) + "\r\n" + extraHeaders + "\r\n";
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

// ---------------------------------------------------------------------------

InternalWebServer::InternalWebServer(QObject* parent)
    : QObject(parent), m_engine(std::make_unique<pxweb::Engine>(this))
{
    setContentTypes(QString());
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

void InternalWebServer::setContentTypes(const QString& text)
{
    m_contentTypesText = text;
    m_contentTypes = builtinContentTypes();
    QString t = text;
    t.replace(QLatin1Char(','), QLatin1Char(';'));
    for (const QString& entry : t.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const int eq = entry.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        QString ext = entry.left(eq).trimmed().toLower();
        while (ext.startsWith(QLatin1Char('.')))
            ext.remove(0, 1);
        QString type = entry.mid(eq + 1).trimmed();
        type.remove(QLatin1Char('\r'));
        type.remove(QLatin1Char('\n'));
        if (!ext.isEmpty() && !type.isEmpty())
            m_contentTypes.insert(ext, type);
    }
}

QString InternalWebServer::contentTypeFor(const QString& fileName) const
{
    const QString base = fileName.section(QLatin1Char('/'), -1);
    const int dot = base.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return QStringLiteral("application/octet-stream");
    return m_contentTypes.value(base.mid(dot + 1).toLower(), QStringLiteral("application/octet-stream"));
}

QString InternalWebServer::serverSoftware()
{
    return QStringLiteral("Parlorix/%1.%2").arg(PX_VERSION_MAJOR).arg(PX_VERSION_MINOR);
}

int InternalWebServer::port() const
{
    if (m_server && m_server->isListening())
        return m_server->serverPort();
    return m_port;
}

bool InternalWebServer::isOpen() const { return m_server && m_server->isListening(); }

int InternalWebServer::openConnections() const { return m_engine->openConnections(); }

int InternalWebServer::Open()
{
    if (isOpen())
        return AlreadyOpen;
    if (m_port < 0 || m_port > 65535) {
        m_errorString = QStringLiteral("Invalid port %1").arg(m_port);
        return ListenFailed;
    }
    if (!m_server)
        m_server = new QTcpServer(this);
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
    if (!m_engine->attach(int(m_server->socketDescriptor()), m_server->serverPort(), m_idleTimeoutMs, &error)) {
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

void InternalWebServer::dispatchPending()
{
    while (!m_serving) {
        if (!m_completions.empty()) {
            auto [key, respond] = std::move(m_completions.front());
            m_completions.pop_front();
            pxweb::Connection* c = m_engine->lookup(key);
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

void InternalWebServer::runOn(pxweb::Connection* c, const std::function<void(WebRequestContext&)>& fn)
{
    m_serving = true;
    c->m_busy = true;
    WebRequestContext& ctx = c->context();
    ctx.m_deferred = false;
    WebRequest* previous = oWebServer;
    oWebServer = &ctx.m_request;
    try {
        if (fn)
            fn(ctx);
    } catch (...) {
        ctx.m_deferred = false;   // a continuation that may still come finds nothing to answer
        if (!ctx.answered())
            ctx.SendRawString(errorAnswer(500));
    }
    oWebServer = previous;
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
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString s = decoder(bytes);
    if (decoder.hasError())
        return false;
    *out = s;
    return true;
}

InternalWebServer::PathCheck InternalWebServer::fileInside(const QString& folder, const QString& relativePath, QString* resolved)
{
    if (folder.isEmpty() || relativePath.contains(QChar(0)))
        return PathCheck::Refused;
    QString rel = relativePath;
    rel.replace(QLatin1Char('\\'), QLatin1Char('/'));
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
    QString root = roots.value(folder);
    if (root.isEmpty()) {
        root = QFileInfo(folder).canonicalFilePath();
        if (root.isEmpty())
            return PathCheck::NotFound;
        roots.insert(folder, root);
    }
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (segments.size() == 1) {
        // A plain file directly in the folder: one lstat tells all (a link
        // goes the long way below).
        const QString direct = prefix + segments.first();
        struct stat st{};
        if (::lstat(QFile::encodeName(direct).constData(), &st) != 0)
            return PathCheck::NotFound;
        if (S_ISREG(st.st_mode)) {
            if (resolved)
                *resolved = direct;
            return PathCheck::Ok;
        }
        if (!S_ISLNK(st.st_mode))
            return PathCheck::NotFound;
    }
    const QFileInfo fi(prefix + segments.join(QLatin1Char('/')));
    if (!fi.exists())
        return fi.isSymLink() ? PathCheck::Refused : PathCheck::NotFound;
    const QString canonical = fi.canonicalFilePath();
    if (!canonical.startsWith(prefix))
        return PathCheck::Refused;
    if (!QFileInfo(canonical).isFile())
        return PathCheck::NotFound;
    if (resolved)
        *resolved = canonical;
    return PathCheck::Ok;
}
