#include "Connection.h"
#include "Answers.h"
#include "Engine.h"
#include "InternalWebServer.h"

#include <QDateTime>
#include <QFile>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace pxweb {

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
    // before asking epoll to watch the socket. Reading it may serve the
    // client and free this connection for the next.
    const quint32 generation = m_generation;
    onReadable();
    if (m_generation == generation && m_state == State::Reading && m_parser && !m_parser->is_header_done())
        m_engine->admitIncomplete(this, m_peer);
}

void Connection::onEvents(quint32 events)
{
    switch (m_state) {
    case State::Reading:
        if (m_awaitingWriter) {
            // Nothing is read while the files are behind; a client that
            // has gone is let go.
            if (events & (EPOLLERR | EPOLLHUP))
                close();
            return;
        }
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
        if (m_bodyDone || (m_writer && m_writer->backlog() > UploadWriter::PauseBytes)) {
            if (awaitWriter())
                return;
            if (m_bodyDone) {
                // The files were written meanwhile.
                m_bodyDone = false;
                onComplete();
                proceed();
                return;
            }
        }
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
            if (m_parser->is_header_done()) {
                m_engine->headerEnded(this);
                if (!onHeader())
                    break;
            }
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

QHostAddress Connection::peerAddress() const { return peerAddressOf(m_peer); }

namespace {
// Appends a piece of the kept header (see WebRequestContext::m_fields).
void appendPiece(QByteArray& to, boost::beast::string_view piece)
{
    const quint32 n = quint32(piece.size());
    to.append(reinterpret_cast<const char*>(&n), sizeof n);
    to.append(piece.data(), qsizetype(piece.size()));
}
}   // namespace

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
    m_ctx.m_logicalPath = QString::fromUtf8(q < 0 ? target : target.left(q));
    if (q >= 0)
        m_ctx.m_query = target.mid(q + 1);

    // The header is kept as it came; the request's variables are made from
    // it only when the handler asks for them (a file or the talker answer
    // never does).
    QByteArray& fields = m_ctx.m_fields;
    for (const auto& f : msg) {
        appendPiece(fields, f.name_string());
        appendPiece(fields, f.value());
    }
    m_ctx.m_version = m_version;
    m_ctx.m_peer = m_peer;
    m_ctx.m_port = m_engine->port();
    m_ctx.m_hasHeader = true;

    // Form fields come from a POST body only: the query string stays the
    // query string, so a link or an image can never fill in a form.
    QHash<QByteArray, QByteArray> params;
    QByteArray type;
    if (method == "POST") {
        // Several Content-Type lines are read as one, joined as the
        // request's header items join them.
        QString contentType;
        bool seen = false;
        for (const auto& f : msg) {
            if (f.name() != http::field::content_type)
                continue;
            const QString value = QString::fromUtf8(f.value().data(), qsizetype(f.value().size()));
            contentType = seen ? contentType + QStringLiteral(", ") + value : value;
            seen = true;
        }
        type = parseParams(contentType.toUtf8(), &params);
    }
    if (method != "POST") {
        m_bodyKind = BodyKind::Other;
    } else if (type == "application/x-www-form-urlencoded") {
        m_bodyKind = BodyKind::UrlEncoded;
    } else if (type == "multipart/form-data") {
        const QByteArray boundary = params.value("boundary");
        if (boundary.isEmpty() || boundary.size() > 200) {
            fail(400);
            return false;
        }
        m_bodyKind = BodyKind::Multipart;
        if (m_srv->enableFileUpload())
            m_writer = UploadWriter::create();
        m_form = std::make_unique<MultipartForm>(boundary, m_srv->uploadDirectory(), m_srv->enableFileUpload(), m_writer);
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
        if (!m_form->feed(data, n)) {
            if (const int e = m_form->diskError())
                failDisk(e);
            else
                fail(400);
            return false;
        }
        return true;
    case BodyKind::Other:
        return true;
    }
    return true;
}

void Connection::onComplete()
{
    if (m_bodyKind == BodyKind::Multipart) {
        if (!m_form->complete())
            return fail(400);
        if (m_writer && m_writer->failed())
            return failDisk(m_writer->error());
        if (m_writer && !m_writer->done()) {
            m_bodyDone = true;   // proceed() waits for the files
            return;
        }
        m_ctx.m_request.formItems.append(m_form->items());
        m_ctx.m_request.uploads.append(m_form->uploads());
        m_uploads = m_form->takeFiles();
        m_form.reset();
    }
    if (m_bodyKind == BodyKind::UrlEncoded)
        m_ctx.m_request.formItems.append(decodeUrlEncoded(m_formBody));
    m_formBody.clear();
    m_parser.reset();
    m_state = State::Waiting;
    m_engine->untouch(this);   // the handler takes the time it takes
}

// Parks the connection until the writer has caught up: below the backlog
// at which reading goes on, or done once the body is complete. False when
// it is there already.
bool Connection::awaitWriter()
{
    Engine* engine = m_engine;
    const quint64 key = this->key();
    auto wake = [engine, key] {
        if (Connection* c = engine->lookup(key))
            c->onWriterProgress();
    };
    const bool waiting = m_bodyDone ? m_writer->whenDone(m_srv, std::move(wake))
                                    : m_writer->whenBelow(UploadWriter::ResumeBytes, m_srv, std::move(wake));
    if (!waiting)
        return false;
    m_awaitingWriter = true;
    m_engine->untouch(this);   // the disk is behind, not the client
    setInterest(0);
    return true;
}

void Connection::onWriterProgress()
{
    if (!m_awaitingWriter || m_state != State::Reading)
        return;
    m_awaitingWriter = false;
    m_engine->touch(this, IdleWait);
    if (m_bodyDone) {
        m_bodyDone = false;
        onComplete();
    } else if (m_writer->failed()) {
        failDisk(m_writer->error());
    }
    proceed();
}

void Connection::fail(int status)
{
    m_awaitingWriter = false;
    m_bodyDone = false;
    m_engine->headerEnded(this);
    removeUploads();
    m_ctx.closeFile();
    m_ctx.m_kind = WebRequestContext::Kind::Raw;
    m_ctx.m_answer = errorAnswer(status);
    m_ctx.m_status = status;
    beginAnswer(true);
}

// A file of the body could not be stored: a full disk says so (507),
// anything else is the server's own fault (500).
void Connection::failDisk(int errnum)
{
    fail(errnum == ENOSPC || errnum == EDQUOT ? 507 : 500);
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
    if (m_ctx.m_kind == WebRequestContext::Kind::Raw)
        frameRawAnswer();
    log();
}

// Gives a page's own answer its length. A large one keeps its body where
// the page made it: its head, with the length, is sent first and the body
// after it from the same bytes (as an answer from memory), so that the
// length costs no copy of megabytes on the loop.
void Connection::frameRawAnswer()
{
    QByteArray& answer = m_ctx.m_answer;
    const qsizetype end = answer.size() > SendTurnBytes && m_ctx.m_fileBytes.isEmpty() && m_ctx.m_fileFd < 0
        ? QByteArrayView(answer).first(qMin(answer.size(), LargeHeadBytes)).indexOf("\r\n\r\n")
        : -1;
    if (end < 0) {
        addContentLength(answer);
        return;
    }
    QByteArray whole = std::move(answer);
    const qsizetype body = whole.size() - (end + 4);
    answer = whole.left(end + 4);
    addContentLength(answer, body);
    m_ctx.m_fileSize = body;
    m_ctx.m_fileBytes = std::move(whole);
    m_fileOffset = end + 4;
}

// Writes what the socket takes: the rest of the answer bytes and the file
// behind them, both in one call where they fit.
void Connection::flush()
{
    qsizetype turn = 0;   // bytes written in this turn of the loop
    for (;;) {
        if (turn >= SendTurnBytes) {
            // The next turn goes on once the socket shows room; a client
            // that stops reading meets the idle timeout from here.
            m_engine->touch(this, IdleWait);
            setInterest(EPOLLOUT);
            return;
        }
        iovec iov[2];
        int count = 0;
        const QByteArray& head = m_ctx.m_answer;
        const qsizetype headLeft = head.size() - m_outPos;
        const qsizetype headNow = qMin(headLeft, SendTurnBytes);
        if (headLeft > 0)
            iov[count++] = {const_cast<char*>(head.constData()) + m_outPos, size_t(headNow)};

        const char* fileData = nullptr;
        qsizetype fileLen = 0;
        const bool fromStash = m_stashPos < m_stash.size();
        const QByteArray& bytes = m_ctx.m_fileBytes;
        const bool fromMemory = !fromStash && !bytes.isEmpty();
        if (headNow < headLeft) {
            // Only part of the head this time.
        } else if (fromMemory) {
            fileData = bytes.constData() + m_fileOffset;
            fileLen = qMin(bytes.size() - m_fileOffset, SendTurnBytes);
        } else if (fromStash) {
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

        // The last bytes of an answer wait in the socket for the close that
        // follows, so that they leave with the end of the connection in one
        // segment rather than two.
        const bool headDone = headNow == qMax<qsizetype>(headLeft, 0);
        const bool fileDone = fromMemory ? m_fileOffset + fileLen >= bytes.size()
                                         : m_ctx.m_fileFd < 0 || m_fileOffset >= m_ctx.m_fileSize;
        const bool last = !m_drainAfter && headDone && fileDone;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(count);
        const ssize_t sent = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL | (last ? MSG_MORE : 0));
        const int error = sent < 0 ? errno : 0;
        qsizetype rest = sent < 0 ? 0 : qsizetype(sent);
        const qsizetype fromHead = qMin(rest, qMax<qsizetype>(headLeft, 0));
        m_outPos += fromHead;
        rest -= fromHead;
        if (fileLen > 0) {
            if (fromMemory) {
                m_fileOffset += rest;
                if (m_fileOffset >= bytes.size())
                    m_ctx.closeFile();
            } else if (fromStash) {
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
        if (sent >= 0) {
            turn += sent;
            continue;
        }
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
    // Bytes the client sent after its request (a stray line end after a
    // body) would turn the close into a reset, which throws away the end
    // of the answer still waiting in the socket: they are read first.
    for (int reads = 0; !m_eof && reads < 4; ++reads) {
        const ssize_t n = ::recv(m_fd, m_engine->readBuffer(), size_t(ReadBytes), MSG_DONTWAIT);
        if (n <= 0)
            break;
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

void Connection::onHeaderTimeout()
{
    if (m_state != State::Reading)
        return;
    if (m_received == 0) {
        close();
        return;
    }
    fail(408);
    flush();
}

void Connection::dropIncomplete()
{
    // The refusal goes out if the socket takes it at once; nothing waits.
    const QByteArray refusal = errorAnswer(503);
    (void)::send(m_fd, refusal.constData(), size_t(refusal.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    close();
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
    m_engine->headerEnded(this);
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
    m_engine->headerEnded(this);
    limitKey.clear();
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
    m_form.reset();
    m_writer.reset();
    m_awaitingWriter = false;
    m_bodyDone = false;
    m_uploads.clear();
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
    m_form.reset();   // removes what a body still arriving stored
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
    const bool file = m_ctx.m_fileFd >= 0 || !m_ctx.m_fileBytes.isEmpty();
    const qint64 bytes = m_ctx.m_answer.size() + (file ? m_ctx.m_fileSize : 0);
    m_srv->logLine(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) + QLatin1Char(' ')
                   + peerAddress().toString() + QStringLiteral(" \"")
                   + loggable(m_ctx.m_method.isEmpty() ? QByteArray("-") : m_ctx.m_method) + QLatin1Char(' ')
                   + loggable(m_ctx.m_rawTarget.isEmpty() ? QByteArray("-") : m_ctx.m_rawTarget)
                   + QStringLiteral("\" ") + QString::number(status) + QLatin1Char(' ') + QString::number(bytes));
}

}   // namespace pxweb
