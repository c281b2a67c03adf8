#include "InternalWebServer.h"
#include "common/Paths.h"
#include "common/Registry.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <sys/stat.h>
#include <QFileInfo>
#include <QLocale>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <boost/beast/http.hpp>

#include <sys/socket.h>

namespace http = boost::beast::http;

namespace {

constexpr qsizetype ChunkBytes = 64 * 1024;
constexpr qint64 SendWindowBytes = 256 * 1024;
constexpr int LingerMs = 2000;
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

QByteArray httpDate(const QDateTime& t)
{
    return QLocale::c().toString(t.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1();
}

QByteArray commonHeaders()
{
    return "Server: " + InternalWebServer::serverSoftware().toLatin1() + "\r\n"
        + "Date: " + httpDate(QDateTime::currentDateTimeUtc()) + "\r\n"
        + "Connection: close\r\n";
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

// One client connection: reads and parses the request, hands it to the
// server when complete, writes the answer and closes.
class Connection : public QObject {
public:
    enum class State { Reading, Waiting, Writing, Draining, Closed };

    Connection(InternalWebServer* server, QTcpSocket* socket, quint64 id)
        : QObject(server), m_srv(server), m_sock(socket)
    {
        m_sock->setParent(this);
        m_sock->setReadBufferSize(SendWindowBytes);
        m_ctx.m_server = server;
        m_ctx.m_connectionId = id;
        m_parser = std::make_unique<http::request_parser<http::buffer_body>>();
        m_parser->header_limit(std::uint32_t(std::max(1024, server->maxHeaderBytes())));
        m_parser->body_limit(std::uint64_t(std::max<qint64>(0, server->maxBodyBytes())));
        m_idle.setSingleShot(true);
        connect(&m_idle, &QTimer::timeout, this, [this] { onIdle(); });
        connect(m_sock, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
        connect(m_sock, &QTcpSocket::bytesWritten, this, [this] { onBytesWritten(); });
        connect(m_sock, &QTcpSocket::disconnected, this, [this] { onDisconnected(); });
        connect(m_sock, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
            if (e != QAbstractSocket::RemoteHostClosedError)
                onDisconnected();
        });
        restartIdle();
        if (m_sock->bytesAvailable() > 0)
            QTimer::singleShot(0, this, [this] { onReadyRead(); });
    }

    ~Connection() override { removeUploads(); }

    WebRequestContext& context() { return m_ctx; }
    bool m_busy = false;   // the handler is serving this request

    // Called by the server after the handler has returned.
    void answer()
    {
        m_busy = false;
        removeUploads();
        if (m_closeAfterHandler) {
            close();
            return;
        }
        if (!m_ctx.answered()) {
            m_ctx.m_kind = WebRequestContext::Kind::Raw;
            m_ctx.m_answer = errorAnswer(500);
            m_ctx.m_status = 500;
        }
        startWrite(false);
    }

    void shutdownNow()
    {
        if (m_busy) {
            m_closeAfterHandler = true;
            m_sock->abort();
            return;
        }
        close();
    }

private:
    void restartIdle()
    {
        const int ms = m_state == State::Draining ? std::min(LingerMs, m_srv->idleTimeoutMs())
                                                  : m_srv->idleTimeoutMs();
        if (ms > 0)
            m_idle.start(ms);
    }

    void onReadyRead()
    {
        if (m_state == State::Closed)
            return;
        const QByteArray data = m_sock->readAll();
        if (m_state != State::Reading)
            return;   // the request is complete or refused: the rest is ignored
        if (!data.isEmpty()) {
            m_received += data.size();
            restartIdle();
        }
        m_in.append(data);
        feed();
    }

    void feed()
    {
        while (m_state == State::Reading) {
            boost::system::error_code ec;
            if (!m_parser->is_header_done()) {
                if (m_in.isEmpty())
                    return;
                const std::size_t used = m_parser->put(boost::asio::const_buffer(m_in.constData(), m_in.size()), ec);
                m_in.remove(0, qsizetype(used));
                if (ec == http::error::need_more) {
                    // The header is parsed only once it is complete; the
                    // parser's own limit covers what piles up until then.
                    if (m_in.size() > m_srv->maxHeaderBytes())
                        return fail(431);
                    return;
                }
                if (ec)
                    return failParse(ec);
                if (m_parser->is_header_done() && !onHeader())
                    return;
                continue;
            }
            if (m_parser->is_done())
                return onComplete();
            // The body buffer is made only for requests that have a body.
            if (m_chunk.isEmpty())
                m_chunk.resize(ChunkBytes);
            auto& body = m_parser->get().body();
            body.data = m_chunk.data();
            body.size = std::size_t(m_chunk.size());
            body.more = true;
            const std::size_t used = m_parser->put(boost::asio::const_buffer(m_in.constData(), m_in.size()), ec);
            m_in.remove(0, qsizetype(used));
            if (ec == http::error::need_buffer)
                ec = {};
            const qsizetype produced = m_chunk.size() - qsizetype(body.size);
            if (produced > 0 && !onBody(m_chunk.constData(), produced))
                return;
            if (ec == http::error::need_more)
                return;
            if (ec)
                return failParse(ec);
            if (m_parser->is_done())
                return onComplete();
            if (used == 0 && produced == 0)
                return;
        }
    }

    void failParse(const boost::system::error_code& ec)
    {
        if (ec == http::error::header_limit)
            fail(431);
        else if (ec == http::error::body_limit)
            fail(413);
        else
            fail(400);
    }

    bool onHeader()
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
        r.port = m_sock->localPort();

        QHostAddress peer = m_sock->peerAddress();
        bool v4 = false;
        const quint32 ip4 = peer.toIPv4Address(&v4);
        if (v4)
            peer = QHostAddress(ip4);
        auto& cgi = r.cgiVariables;
        cgi.insert(QStringLiteral("REQUEST_METHOD"), QString::fromLatin1(method));
        cgi.insert(QStringLiteral("QUERY_STRING"), QString::fromUtf8(query));
        cgi.insert(QStringLiteral("REMOTE_ADDR"), peer.toString());
        cgi.insert(QStringLiteral("REMOTE_PORT"), QString::number(m_sock->peerPort()));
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
            if (QByteArray(expect.data(), qsizetype(expect.size())).compare("100-continue", Qt::CaseInsensitive) == 0)
                m_sock->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        return true;
    }

    bool onBody(const char* data, qsizetype n)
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

    bool partBegin(const MultipartReader::Headers& headers)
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

    bool partData(const char* data, qsizetype n)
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

    bool partEnd()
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

    void onComplete()
    {
        if (m_bodyKind == BodyKind::Multipart && !m_multipart->done())
            return fail(400);
        if (m_bodyKind == BodyKind::UrlEncoded)
            m_ctx.m_request.formItems.append(decodeUrlEncoded(m_formBody));
        m_formBody.clear();
        m_multipart.reset();
        m_state = State::Waiting;
        m_idle.stop();
        m_srv->connectionReady(this);
    }

    void fail(int status)
    {
        removeUploads();
        m_multipart.reset();
        m_ctx.m_kind = WebRequestContext::Kind::Raw;
        m_ctx.m_answer = errorAnswer(status);
        m_ctx.m_status = status;
        m_ctx.m_filePath.clear();
        m_ctx.m_file.reset();
        startWrite(true);
    }

    void startWrite(bool drainAfter)
    {
        m_drainAfter = drainAfter;
        m_state = State::Writing;
        const bool head = m_ctx.m_method == "HEAD";
        m_sock->write(m_ctx.m_answer);
        m_sent = m_ctx.m_answer.size();
        if (head)
            m_ctx.m_file.reset();
        log();
        restartIdle();
        onBytesWritten();
    }

    void onBytesWritten()
    {
        if (m_state != State::Writing)
            return;
        restartIdle();
        if (m_ctx.m_file) {
            // A small file needs no more buffer than itself.
            if (m_chunk.isEmpty())
                m_chunk.resize(qBound<qint64>(4096, m_ctx.m_file->size(), ChunkBytes));
            while (m_sock->bytesToWrite() < SendWindowBytes) {
                const qint64 n = m_ctx.m_file->read(m_chunk.data(), m_chunk.size());
                if (n <= 0) {
                    m_ctx.m_file.reset();
                    break;
                }
                m_sock->write(m_chunk.constData(), n);
            }
        }
        if (m_ctx.m_file || m_sock->bytesToWrite() > 0)
            return;
        if (m_drainAfter) {
            // Half-close and read what the client still sends for a moment,
            // so that closing with unread data does not reset the connection
            // before the client has read the answer.
            ::shutdown(int(m_sock->socketDescriptor()), SHUT_WR);
            m_state = State::Draining;
            restartIdle();
        } else {
            m_state = State::Draining;
            m_sock->disconnectFromHost();
        }
    }

    void onIdle()
    {
        switch (m_state) {
        case State::Reading:
            if (m_received > 0)
                return fail(408);
            close();
            return;
        case State::Waiting:
            return;
        default:
            close();
        }
    }

    void onDisconnected()
    {
        if (m_state == State::Closed)
            return;
        if (m_busy) {
            m_closeAfterHandler = true;
            return;
        }
        close();
    }

    void close()
    {
        if (m_state == State::Closed)
            return;
        m_state = State::Closed;
        m_idle.stop();
        m_ctx.m_file.reset();
        removeUploads();
        m_sock->abort();
        m_srv->connectionGone(this);
        deleteLater();
    }

    void removeUploads()
    {
        if (m_part.file) {
            m_part.file->close();
            m_part.file.reset();
        }
        for (const UploadedFile& u : std::as_const(m_uploads))
            QFile::remove(u.serverPath);
        m_uploads.clear();
    }

    void log()
    {
        if (!m_srv->enableLog())
            return;
        QHostAddress peer = m_sock->peerAddress();
        bool v4 = false;
        const quint32 ip4 = peer.toIPv4Address(&v4);
        if (v4)
            peer = QHostAddress(ip4);
        int status = m_ctx.m_status;
        if (m_ctx.m_kind == WebRequestContext::Kind::Raw && status == 0) {
            const QList<QByteArray> first = m_ctx.m_answer.left(64).split(' ');
            if (first.size() > 1)
                status = first[1].left(3).toInt();
        }
        const qint64 bytes = m_sent + (m_ctx.m_file ? m_ctx.m_file->size() : 0);
        m_srv->logLine(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) + QLatin1Char(' ')
                       + peer.toString() + QStringLiteral(" \"")
                       + loggable(m_ctx.m_method.isEmpty() ? QByteArray("-") : m_ctx.m_method) + QLatin1Char(' ')
                       + loggable(m_ctx.m_rawTarget.isEmpty() ? QByteArray("-") : m_ctx.m_rawTarget)
                       + QStringLiteral("\" ") + QString::number(status) + QLatin1Char(' ') + QString::number(bytes));
    }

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
    QTcpSocket* m_sock;
    QTimer m_idle;
    State m_state = State::Reading;
    std::unique_ptr<http::request_parser<http::buffer_body>> m_parser;
    QByteArray m_in;
    QByteArray m_chunk;
    qint64 m_received = 0;
    qint64 m_sent = 0;
    unsigned m_version = 10;
    BodyKind m_bodyKind = BodyKind::Other;
    QByteArray m_formBody;
    std::unique_ptr<MultipartReader> m_multipart;
    Part m_part;
    QList<UploadedFile> m_uploads;
    bool m_diskError = false;
    bool m_drainAfter = false;
    bool m_closeAfterHandler = false;
    WebRequestContext m_ctx;
};

} // namespace pxweb

// ---------------------------------------------------------------------------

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
    const QFileInfo fi(p);
    return sendFileChecked(fi.absoluteFilePath(), fi.isFile() ? 0 : 404, extraHeaders);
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
        auto file = std::make_shared<QFile>(resolved);
        if (file->open(QIODevice::ReadOnly)) {
            const QFileInfo fi(resolved);
            m_kind = Kind::File;
            m_status = 200;
            m_filePath = resolved;
            m_file = file;
            m_answer = "HTTP/1.0 200 OK\r\n" + commonHeaders()
                + "Content-Type: " + m_server->contentTypeFor(fi.fileName()).toLatin1() + "\r\n"
                + "Content-Length: " + QByteArray::number(file->size()) + "\r\n"
                + "Last-Modified: " + httpDate(fi.lastModified()) + "\r\n" + extraHeaders + "\r\n";
            return 200;
        }
        refusal = 404;
    }
    m_status = refusal;
    m_answer = errorAnswer(refusal);
    return refusal;
}

// ---------------------------------------------------------------------------

InternalWebServer::InternalWebServer(QObject* parent) : QObject(parent)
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

int InternalWebServer::Open()
{
    if (isOpen())
        return AlreadyOpen;
    if (!m_maxBodySet) {
        bool ok = false;
        const qint64 n = ValueGet(Registry::SubKey(QStringLiteral("WebServer")), QStringLiteral("Max Body")).toLongLong(&ok);
        m_maxBody = ok && n > 0 ? n : DefaultMaxBodyBytes;
    }
    if (m_port < 0 || m_port > 65535) {
        m_errorString = QStringLiteral("Invalid port %1").arg(m_port);
        return ListenFailed;
    }
    if (!m_server) {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, &InternalWebServer::onNewConnection);
    }
    if (!m_server->listen(m_address, quint16(m_port))) {
        m_errorString = m_server->errorString();
        switch (m_server->serverError()) {
        case QAbstractSocket::AddressInUseError: return AddressInUse;
        case QAbstractSocket::SocketAccessError: return AccessDenied;
        default: return ListenFailed;
        }
    }
    m_errorString.clear();
    return 0;
}

int InternalWebServer::Close()
{
    const bool wasOpen = isOpen();
    if (m_server)
        m_server->close();
    const auto connections = m_connections;
    for (pxweb::Connection* c : connections)
        c->shutdownNow();
    m_pending.clear();
    return wasOpen ? 0 : NotOpen;
}

void InternalWebServer::onNewConnection()
{
    while (m_server->hasPendingConnections()) {
        QTcpSocket* sock = m_server->nextPendingConnection();
        if (m_connections.size() >= m_maxConnections) {
            sock->write(errorAnswer(503));
            connect(sock, &QTcpSocket::disconnected, sock, &QObject::deleteLater);
            sock->disconnectFromHost();
            continue;
        }
        m_connections.append(new pxweb::Connection(this, sock, m_nextId++));
    }
}

void InternalWebServer::connectionReady(pxweb::Connection* c)
{
    m_pending.append(QPointer<pxweb::Connection>(c));
    dispatchPending();
}

void InternalWebServer::dispatchPending()
{
    if (m_serving)
        return;   // picked up when the request being served returns
    while (!m_pending.isEmpty()) {
        QPointer<pxweb::Connection> c = m_pending.takeFirst();
        if (!c)
            continue;
        m_serving = true;
        c->m_busy = true;
        WebRequestContext& ctx = c->context();
        WebRequest* previous = oWebServer;
        oWebServer = &ctx.m_request;
        emit requestStarted();
        try {
            if (m_handler)
                m_handler(ctx);
            else
                ctx.SendRootFile();
        } catch (...) {
            if (!ctx.answered())
                ctx.SendRawString(errorAnswer(500));
        }
        oWebServer = previous;
        m_serving = false;
        c->answer();
        emit requestFinished();
    }
}

void InternalWebServer::connectionGone(pxweb::Connection* c)
{
    m_connections.removeAll(c);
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
