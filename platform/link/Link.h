#pragma once
#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <semaphore.h>
#include <thread>

// The Link: one short text request from another process to the server and
// one short text reply back, through a 200-byte shared buffer. One class
// serves both ends.
//
// Shared objects of a link named N, each a POSIX name "/" + prefix + name,
// where the prefix comes from the environment variable PARLORIX_LINK_PREFIX
// (empty unless tests set it, so the names are exactly those below):
//   N              shared memory of 200 bytes, made by the server (blanks)
//   N + "Ready"    semaphore: a request is in the buffer (client posts)
//   N + "Complete" semaphore: the reply is in the buffer (server posts)
//   N + "Mutex"    shared-memory object whose flock serialises the clients;
//                  the kernel releases it when a client dies, so a crashed
//                  client never blocks the channel
// All are made with mode 0660. A text goes into the buffer as UTF-8, cut to
// 200 bytes (never inside a character) or filled up to 200 with blanks; the
// receiver reads up to the first NUL and trims the blanks.
//
// Server role: a waiter thread sleeps on the Ready semaphore and hands each
// request to the object's thread with a queued call; the request handler
// runs there, inside one event, and its result is the reply. The waiter
// takes the next request only after the reply is written, so no request is
// handled twice.
//
// Client role: send() waits at most `Timeout` seconds for the client lock
// and again at most `Timeout` seconds for the reply; it blocks its caller.
class CLink : public QObject {
    Q_OBJECT
public:
    static constexpr int BufferSize = 200;
    enum class Role { Server,
                      Client };

    explicit CLink(Role role, const QString& linkName = QStringLiteral("Link1"), QObject* parent = nullptr);
    ~CLink() override;

    Role role() const { return m_role; }
    QString linkName() const { return m_linkName; }

    // Server role: requests are handled only while enabled; others wait for
    // their clients to time out.
    void setEnabled(bool enabled) { m_enabled = enabled; }
    // Client role: the limit of each wait, in seconds.
    qint16 Timeout() const { return m_timeout; }
    void setTimeout(qint16 seconds) { m_timeout = seconds; }

    // ---- server role ----
    // The host's handling of one request (its trimmed text); returns the reply.
    using RequestHandler = std::function<QString(const QString& request)>;
    void setRequestHandler(RequestHandler handler) { m_handler = std::move(handler); }
    // A handler that may reply in a later event of the object's thread: it
    // calls `reply` once, now or later. Until then the waiter takes no
    // other request (the buffer holds one exchange) while the loop goes on
    // serving everything else. A reply after the channel ended, or a second
    // one, is dropped. Takes the place of the plain handler when set.
    using Reply = std::function<void(const QString& reply)>;
    using DeferredRequestHandler = std::function<void(const QString& request, Reply reply)>;
    void setDeferredRequestHandler(DeferredRequestHandler handler) { m_deferredHandler = std::move(handler); }
    // Opens the channel; false when its objects cannot be made (the channel
    // then stays closed and clients are told the server is not found).
    bool StartServer();
    // Ends the channel and removes its objects; harmless when not open.
    void ShutdownServer();
    bool listening() const { return m_running; }

    // ---- client role ----
    // One exchange with the server of link `sLink`. Returns the success that
    // requestCompleted also carries. On failure ServerReply() holds "Timed
    // out" or "Server '<sLink>' not found". On success the exchange (and the
    // client lock) stays open until ServerReply() is read.
    bool send(const QString& sSend, const QString& sLink);
    // The reply of the last send; reading it ends the exchange.
    QString ServerReply();

    // The POSIX name of a shared object: "/" + prefix + name.
    static QByteArray objectName(const QString& name);
    // A text as the buffer holds it, and back.
    static QByteArray toBuffer(const QString& text);
    static QString fromBuffer(const char* bytes);

signals:
    // Client role: the end of every send, before it returns.
    void requestCompleted(bool success);

private:
    void waiterLoop();
    void serveOne();
    // Writes the reply of the exchange `exchange` and lets the waiter go on.
    void finishOne(quint64 exchange, const QString& reply);
    void endExchange();

    Role m_role;
    QString m_linkName;
    bool m_enabled = true;
    qint16 m_timeout = 10;
    RequestHandler m_handler;
    DeferredRequestHandler m_deferredHandler;
    quint64 m_exchange = 0;   // the number of the exchange being served

    // Shared objects (server: made by StartServer; client: per exchange).
    int m_shmFd = -1;
    char* m_view = nullptr;
    sem_t* m_ready = SEM_FAILED;
    sem_t* m_complete = SEM_FAILED;
    int m_lockFd = -1;   // client lock, held while an exchange is open

    // Server role.
    bool m_running = false;
    std::thread m_waiter;
    std::mutex m_mutex;
    std::condition_variable m_served;
    bool m_pending = false;
    std::atomic<bool> m_stop{false};

    // Client role.
    QString m_reply;
    bool m_exchangeOpen = false;
};
