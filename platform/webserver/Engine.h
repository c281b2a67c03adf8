#pragma once
#include "Connection.h"

#include <QHash>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <deque>
#include <memory>
#include <vector>

class InternalWebServer;

namespace pxweb {

// The accepted sockets of one server and everything they share: one epoll
// set watched by one socket notifier of the event loop, the pool of
// connections, the idle deadlines under one timer, the queue of requests
// waiting for the handler and the scratch buffers.
//
// Idle deadlines: one list per kind, in deadline order. A connection that
// makes progress moves to the tail of its list with a fresh deadline, so the
// lists stay sorted and the timer only needs the earliest head.
//
// Header deadlines: the connections whose request header is still
// incomplete, oldest first, each with the fixed deadline of its start (it
// does not move when bytes trickle in). Per client address the engine counts
// them; when every connection is taken, the oldest of them gives way to a
// new client.
class Engine {
public:
    explicit Engine(InternalWebServer* server);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Starts accepting on the listening socket. idleMs <= 0: no idle
    // timeout; headerMs <= 0: no header deadline.
    bool attach(int listenFd, int port, int idleMs, int headerMs, QString* error);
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
    // A new connection's first read left its request header incomplete:
    // from now on it counts as one of its address's incomplete headers and
    // has the header deadline. False (and the connection refused with a 503
    // and closed) when that address already has as many as it may.
    bool admitIncomplete(Connection* c, const sockaddr_storage& peer);
    // The connection's request header begins to arrive / is complete (or the
    // connection ends); headerEnded does nothing when it is not waiting.
    void headerStarted(Connection* c);
    void headerEnded(Connection* c);
    int incompleteHeaders() const { return m_headerCount; }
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
    void armIfEarlier(Clock::time_point at);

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
    // Connections whose header is incomplete, oldest first.
    Connection* m_headerHead = nullptr;
    Connection* m_headerTail = nullptr;
    int m_headerCount = 0;
    int m_headerMs = 0;
    // Of those, how many each limited client address has.
    QHash<QByteArray, int> m_incompleteByAddress;
    std::vector<std::unique_ptr<Connection>> m_slots;
    std::vector<quint32> m_free;
    int m_open = 0;
    quint64 m_nextId = 1;
    std::deque<quint64> m_pending;
    std::unique_ptr<char[]> m_readBuffer;
    std::unique_ptr<char[]> m_bodyBuffer;
    std::unique_ptr<char[]> m_sendBuffer;
};

}   // namespace pxweb
