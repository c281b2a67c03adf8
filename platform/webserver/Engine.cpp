/*
 * Runs the sockets of one server from the event loop. A readable epoll set wakes the engine, which
 * either accepts new clients into pooled connections or passes the events to the connection their
 * key names. Connections call back to join or leave the intrusive idle and header lists, and a
 * single timer serves the earliest deadline of them all. The listening socket is watched between
 * attach and detach, while accepted connections live on until they end or closeAll is called.
 */
#include "Engine.h"
#include "Answers.h"
#include "InternalWebServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pxweb {
namespace {
constexpr int LingerMs = 2000;
constexpr int AcceptRetryMs = 100;

// The client's address as counted per address: IPv4 (also when mapped into
// IPv6) as its 4 bytes, IPv6 as its 16.
QByteArray addressKey(const sockaddr_storage& peer)
{
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        return QByteArray(reinterpret_cast<const char*>(&in->sin_addr), 4);
    }
    if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        const auto* bytes = reinterpret_cast<const char*>(&in6->sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            return QByteArray(bytes + 12, 4);
        return QByteArray(bytes, 16);
    }
    // Other address families share one key, whose 5 bytes cannot equal a 4-byte or 16-byte
    // address.
    return QByteArray("local");
}
}   // namespace

Engine::Engine(InternalWebServer* server)
    : m_srv(server),
      m_readBuffer(new char[ReadBytes]),
      m_bodyBuffer(new char[BodyChunkBytes]),
      m_sendBuffer(new char[SendChunkBytes])
{
    m_timer.setSingleShot(true);
    // The timer is its own context object, so the connection ends with it and the lambda cannot
    // run on a destroyed engine.
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { onTimer(); });
    m_acceptRetry.setSingleShot(true);
    QObject::connect(&m_acceptRetry, &QTimer::timeout, &m_acceptRetry, [this] { setAccepting(true); });
}

Engine::~Engine()
{
    // Connections are closed while the epoll set still exists, and the notifier goes before the
    // descriptor it watches.
    detach();
    closeAll();
    m_notifier.reset();
    if (m_epoll >= 0)
        ::close(m_epoll);
}

bool Engine::attach(int listenFd, int port, int idleMs, int headerMs, QString* error)
{
    // Made at the first Open, once the event loop's application exists.
    if (m_epoll < 0) {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0) {
            *error = QStringLiteral("Cannot watch connections: %1").arg(QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        // An epoll descriptor is itself readable when one of its sockets is ready, so one notifier
        // covers them all.
        m_notifier = std::make_unique<QSocketNotifier>(m_epoll, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { onActivated(); });
    }
    m_idle[IdleWait].ms = idleMs;
    m_headerMs = headerMs;
    // The linger is bounded even without an idle timeout: idleMs 500 gives 500, 5000 gives 2000,
    // and 0 gives 2000.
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

// Only stops watching: the listening descriptor is not closed here, and open connections and
// queued requests stay. A second call does nothing.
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
    // The queue holds keys, not pointers, so a request whose client has left, or whose slot now
    // serves another, is dropped here. The returned request is no longer queued.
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
    // The low half is the slot, the high half the generation: key 0x0000000300000005 means
    // generation 3 of slot 5. Once that slot has moved to generation 4, the comparison below fails
    // and the result is null.
    const quint64 slot = key & 0xffffffffu;
    if (slot >= m_slots.size())
        return nullptr;
    Connection* c = m_slots[slot].get();
    return c->key() == key && c->state() != Connection::State::Free ? c : nullptr;
}

Connection* Engine::acquire()
{
    // Counts the connection as open until release() gives its slot back.
    ++m_open;
    if (!m_free.empty()) {
        const quint32 slot = m_free.back();
        m_free.pop_back();
        return m_slots[slot].get();
    }
    // A new slot's number is its index in m_slots, which lookup() relies on. The unique_ptr keeps
    // the connection's address fixed when the vector grows, as the lists hold raw pointers.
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
    // A timeout of 0 never blocks the loop. With nothing left to fetch n is 0, on an error -1, and
    // the loop below is skipped either way.
    const int n = ::epoll_wait(m_epoll, events, EventsPerWake, 0);
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == ListenKey) {
            acceptAll();
            continue;
        }
        // Looked up per event, not once for the batch, because handling an earlier event may have
        // ended this connection.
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
            // These concern one attempt only, so the next client is tried; the attempt still
            // counts towards AcceptsPerWake.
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
        // The per-address limit is applied once the first read has shown
        // the request header incomplete (see admitIncomplete): a client
        // whose request is already there holds no place waiting for it.
        if (m_open >= m_srv->maxConnections()) {
            // Nobody can give way, so the new client is refused. With header deadlines off no
            // connection joins this list, and a full server refuses every newcomer.
            if (!m_headerHead) {
                refuseBusy(fd);
                continue;
            }
            // Every connection is taken: the one that has waited longest for
            // its header gives way, so a client that holds connections open
            // cannot lock the others out.
            m_headerHead->dropIncomplete();
        }
        acquire()->start(fd, peer, m_nextId++);
    }
}

void Engine::setAccepting(bool on)
{
    if (m_listenFd < 0)
        return;
    epoll_event ev{};
    // With an empty mask the socket stays in the set, so turning it on again needs only another
    // modification.
    ev.events = on ? quint32(EPOLLIN) : 0u;
    ev.data.u64 = ListenKey;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listenFd, &ev);
}

void Engine::refuseBusy(int fd)
{
    // The refusal takes no pool slot and leaves m_open alone. It is one non-blocking send, and
    // MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE.
    const QByteArray answer = errorAnswer(503);
    (void)::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
    ::close(fd);
}

void Engine::touch(Connection* c, IdleKind kind)
{
    // A connection is in one idle list at most, since both kinds share its links. If the new kind
    // has no timeout, it ends up in none.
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
    armIfEarlier(c->deadline);
}

void Engine::armIfEarlier(Clock::time_point at)
{
    // A later deadline leaves the timer as it is. Armed for second 10 while the head has moved to
    // 25, it fires at 10, finds nothing due and is armed for 25, so progress on a connection need
    // not restart it.
    if (!m_timer.isActive() || at < m_armedFor)
        armTimer(at);
}

bool Engine::admitIncomplete(Connection* c, const sockaddr_storage& peer)
{
    // Without a header deadline the per-address limit is off as well.
    if (m_headerMs <= 0)
        return true;
    QByteArray key = addressKey(peer);
    if (!m_srv->unlimitedAddresses().isEmpty()
        && m_srv->isUnlimited(QHostAddress(reinterpret_cast<const sockaddr*>(&peer))))
        key.clear();
    // The count excludes this connection: with a limit of 3, the third is admitted and the fourth
    // refused. An empty key skips the limit but not the deadline.
    if (!key.isEmpty() && m_incompleteByAddress.value(key) >= m_srv->maxIncompletePerAddress()) {
        c->dropIncomplete();
        return false;
    }
    // Must be set before headerStarted(), which counts under it, and stay unchanged until
    // headerEnded(), which uses it to count down.
    c->limitKey = key;
    headerStarted(c);
    return true;
}

void Engine::headerStarted(Connection* c)
{
    if (c->headerPending || m_headerMs <= 0)
        return;
    c->headerPending = true;
    c->headerDeadline = Clock::now() + std::chrono::milliseconds(m_headerMs);
    c->headerPrev = m_headerTail;
    c->headerNext = nullptr;
    (m_headerTail ? m_headerTail->headerNext : m_headerHead) = c;
    m_headerTail = c;
    ++m_headerCount;
    if (!c->limitKey.isEmpty())
        ++m_incompleteByAddress[c->limitKey];
    armIfEarlier(c->headerDeadline);
}

void Engine::headerEnded(Connection* c)
{
    if (!c->headerPending)
        return;
    (c->headerPrev ? c->headerPrev->headerNext : m_headerHead) = c->headerNext;
    (c->headerNext ? c->headerNext->headerPrev : m_headerTail) = c->headerPrev;
    c->headerPrev = c->headerNext = nullptr;
    c->headerPending = false;
    --m_headerCount;
    if (!c->limitKey.isEmpty()) {
        // An address is erased at zero, so the table holds only those with incomplete headers.
        auto it = m_incompleteByAddress.find(c->limitKey);
        if (it != m_incompleteByAddress.end() && --it.value() <= 0)
            m_incompleteByAddress.erase(it);
    }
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
            // Unlinked before the callback, so the loop advances whatever onIdle() does. If it
            // touches the connection again, the new deadline lies after now and is not handled in
            // this pass.
            untouch(c);
            c->onIdle();
        }
    }
    while (m_headerHead && m_headerHead->headerDeadline <= now) {
        Connection* c = m_headerHead;
        headerEnded(c);
        c->onHeaderTimeout();
    }
    // The lists are sorted, so comparing their heads finds the earliest deadline. With all of them
    // empty, nothing is armed here.
    std::optional<Clock::time_point> next;
    for (const IdleList& list : m_idle)
        if (list.head && (!next || list.head->deadline < *next))
            next = list.head->deadline;
    if (m_headerHead && (!next || m_headerHead->headerDeadline < *next))
        next = m_headerHead->headerDeadline;
    if (next)
        armTimer(*next);
}

void Engine::armTimer(Clock::time_point at)
{
    m_armedFor = at;
    // Rounded up, because 0.4 ms cut to 0 would fire before the deadline and find nothing due. A
    // deadline already past becomes 0, the next turn of the loop.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
    m_timer.start(int(std::max<qint64>(0, ms)));
}

}   // namespace pxweb
