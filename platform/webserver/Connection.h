#pragma once
#include "MultipartReader.h"
#include "WebRequestContext.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>

#include <boost/beast/http.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <sys/socket.h>

class InternalWebServer;

namespace pxweb {

namespace http = boost::beast::http;
class Engine;

using Clock = std::chrono::steady_clock;

constexpr qsizetype ReadBytes = 64 * 1024;        // one read from a client
constexpr qsizetype BodyChunkBytes = 64 * 1024;   // decoded body handed on at a time
constexpr qsizetype SendChunkBytes = 64 * 1024;   // file bytes sent at a time
// The most one connection writes in one turn of the loop: a large answer to
// a fast reader goes out in turns, so that other clients are served between
// them instead of waiting for all of it to be copied into the socket.
constexpr qsizetype SendTurnBytes = 256 * 1024;
// How far into a large answer of a page its blank line is looked for.
constexpr qsizetype LargeHeadBytes = 64 * 1024;

// The two idle timeouts: waiting for the client (reading its request or
// writing the answer to it), and the short linger after a refusal.
enum IdleKind { IdleWait = 0,
                IdleLinger = 1,
                IdleKinds = 2 };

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

    // Links in the engine's list of incomplete headers.
    Connection* headerPrev = nullptr;
    Connection* headerNext = nullptr;
    bool headerPending = false;
    Clock::time_point headerDeadline;
    // The client address as counted per address (empty: not counted).
    QByteArray limitKey;

    // The header did not arrive whole in time.
    void onHeaderTimeout();
    // Gives the connection up for a new client while its header is still
    // incomplete.
    void dropIncomplete();

private:
    void onReadable();
    void proceed();
    void feed(const char* data, qsizetype n);
    qsizetype parse(const char* data, qsizetype n);
    void failParse(const boost::system::error_code& ec);
    bool onHeader();
    bool onBody(const char* data, qsizetype n);
    void onComplete();
    bool awaitWriter();
    void onWriterProgress();
    void fail(int status);
    void failDisk(int errnum);
    void beginAnswer(bool drainAfter);
    void frameRawAnswer();
    void flush();
    void finish();
    void readWhileWaiting(quint32 events);
    void drain();
    bool setInterest(quint32 events);
    void release();
    void removeUploads();
    QHostAddress peerAddress() const;
    void log();

    enum class BodyKind { UrlEncoded,
                          Multipart,
                          Other };

    InternalWebServer* m_srv;
    Engine* m_engine;
    const quint32 m_slot;
    quint32 m_generation = 0;
    State m_state = State::Free;
    int m_fd = -1;
    sockaddr_storage m_peer{};
    bool m_registered = false;   // the socket is in the epoll set
    quint32 m_interest = 0;
    bool m_eof = false;   // the client has shut its sending side

    // Reading.
    std::optional<http::request_parser<http::buffer_body>> m_parser;
    QByteArray m_in;   // received, not yet taken by the parser
    qint64 m_received = 0;
    unsigned m_version = 10;
    BodyKind m_bodyKind = BodyKind::Other;
    QByteArray m_formBody;
    std::unique_ptr<MultipartForm> m_form;   // a multipart body while it arrives
    // Writes its files away from the loop. While it is behind, no more of
    // the body is read; once the body is complete, the request waits for it.
    std::shared_ptr<UploadWriter> m_writer;
    bool m_awaitingWriter = false;
    bool m_bodyDone = false;   // complete, its files still being written
    QList<UploadedFile> m_uploads;           // its files, removed when the request ends

    // Writing: the answer bytes of m_ctx, then its file (if any).
    qsizetype m_outPos = 0;
    qint64 m_fileOffset = 0;
    QByteArray m_stash;   // file bytes read but not yet taken by the socket
    qsizetype m_stashPos = 0;
    bool m_drainAfter = false;

    WebRequestContext m_ctx;
};

}   // namespace pxweb
