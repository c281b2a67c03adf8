/*
 * Turns TCP connections into numbered streams. open() first adopts the service manager's listening
 * sockets and binds its own only when none could be taken; both kinds pass through attach(), whose
 * signal leads to accept(). There each socket gets an id in m_sockets, the table that readFrom(),
 * send(), close() and abort() look it up in. Every end of a connection runs through gone(), which
 * removes the id and reports it, except in the destructor, which reports nothing.
 */
#include "SmtpListener.h"

#include <QHostInfo>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

namespace {
constexpr int Backlog = 1024;

// An IPv4 peer on a dual-stack socket is shown as its IPv4 address.
QHostAddress plainAddress(const QHostAddress& a)
{
    bool isV4 = false;
    const quint32 v4 = a.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : a;
}
}   // namespace

SmtpListener::SmtpListener(QObject* parent) : QObject(parent) {}

SmtpListener::~SmtpListener()
{
    for (QTcpSocket* s : std::as_const(m_sockets)) {
        // Cut off first, because the signal abort() raises would otherwise run gone() and change
        // m_sockets during this loop.
        s->disconnect(this);
        s->abort();
        delete s;
    }
    m_sockets.clear();
}

void SmtpListener::attach(QTcpServer* server)
{
    server->setMaxPendingConnections(Backlog);
    connect(server, &QTcpServer::newConnection, this, [this, server] { accept(server); });
    m_servers << server;
}

bool SmtpListener::open(const QString& hostName, quint16 port, QString* error, bool* inUse)
{
    m_hostName = hostName;
    m_port = port;
    if (inUse)
        *inUse = false;
    // Sockets passed by the service manager come first.
    const int n = sd_listen_fds(1);
    for (int i = 0; i < n; ++i) {
        const int fd = SD_LISTEN_FDS_START + i;
        // Any address family will do, but the descriptor must be a stream socket already
        // listening; others are skipped.
        if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0)
            continue;
        auto* server = new QTcpServer(this);
        if (!server->setSocketDescriptor(fd)) {
            if (error)
                *error = server->errorString();
            delete server;
            continue;
        }
        attach(server);
        m_activated = true;
    }
    if (m_activated) {
        m_listening = true;
        return true;
    }
    if (!listenOwn(error, inUse))
        return false;
    m_listening = true;
    return true;
}

bool SmtpListener::listenOwn(QString* error, bool* inUse)
{
    QList<QHostAddress> addresses;
    if (m_hostName.isEmpty())
        addresses << QHostAddress(QHostAddress::Any);   // IPv4 and IPv6
    else if (QHostAddress literal; literal.setAddress(m_hostName))
        addresses << literal;
    else
        addresses = QHostInfo::fromName(m_hostName).addresses();
    if (addresses.isEmpty()) {
        if (error)
            *error = QStringLiteral("no address for ") + m_hostName;
        return false;
    }
    // All or nothing: servers are attached only after every address is bound. If a name gives two
    // addresses and the second is taken, the first is closed again and the call fails.
    QList<QTcpServer*> opened;
    for (const QHostAddress& address : std::as_const(addresses)) {
        auto* server = new QTcpServer(this);
        server->setListenBacklogSize(Backlog);
        if (!server->listen(address, m_port)) {
            if (error)
                *error = server->errorString();
            if (inUse)
                *inUse = server->serverError() == QAbstractSocket::AddressInUseError;
            delete server;
            qDeleteAll(opened);
            return false;
        }
        opened << server;
    }
    for (QTcpServer* s : std::as_const(opened))
        attach(s);
    return true;
}

void SmtpListener::setListening(bool on)
{
    if (on == m_listening)
        return;
    if (!m_activated) {
        if (on) {
            // On failure m_listening stays false, so a later call tries again.
            if (!listenOwn(nullptr, nullptr))
                return;
        } else {
            qDeleteAll(m_servers);
            m_servers.clear();
        }
    }
    m_listening = on;
}

void SmtpListener::accept(QTcpServer* server)
{
    while (server->hasPendingConnections()) {
        QTcpSocket* socket = server->nextPendingConnection();
        if (!socket)
            break;
        // The server owns its accepted sockets; without the new parent, deleting it in
        // setListening(false) would end running connections.
        socket->setParent(this);
        const int id = m_nextId++;
        if (m_nextId <= 0)
            m_nextId = 1;
        m_sockets.insert(id, socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, id, socket] { readFrom(id, socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, id] { gone(id); });
        // Reached only with activated sockets. The id is already registered, so the handler can
        // send() and close() it; with no handler set, the connection is taken as usual.
        if (!m_listening && m_refuse) {
            m_refuse(id);
            continue;
        }
        if (m_handlers.connected)
            m_handlers.connected(id, plainAddress(socket->peerAddress()).toString());
        // Bytes that came with the connection are not announced again.
        if (m_sockets.contains(id) && socket->bytesAvailable() > 0)
            readFrom(id, socket);
    }
}

void SmtpListener::readFrom(int id, QTcpSocket* socket)
{
    // Looked up afresh each pass, since dataIn may abort the connection. 600 KiB waiting arrives
    // as 256, 256 and 88 KiB; the buffer is reused, so the bytes hold only during the call.
    while (m_sockets.value(id) == socket && socket->bytesAvailable() > 0) {
        const qint64 want = std::min<qint64>(socket->bytesAvailable(), 256 * 1024);
        if (m_readBuf.size() < want)
            m_readBuf.resize(want);
        const qint64 got = socket->read(m_readBuf.data(), want);
        if (got <= 0)
            break;
        if (m_handlers.dataIn)
            m_handlers.dataIn(id, m_readBuf.constData(), got);
    }
}

void SmtpListener::gone(int id)
{
    // Taking the id out first makes a second call harmless: abort() gets here through the socket's
    // signal and again directly, yet disconnected is reported once.
    QTcpSocket* socket = m_sockets.take(id);
    if (!socket)
        return;
    socket->disconnect(this);
    // Deferred, as this may run inside the socket's own signal.
    socket->deleteLater();
    if (m_handlers.disconnected)
        m_handlers.disconnected(id);
}

void SmtpListener::send(int id, const QByteArray& data)
{
    if (QTcpSocket* s = m_sockets.value(id))
        s->write(data);
}

void SmtpListener::close(int id)
{
    QTcpSocket* s = m_sockets.value(id);
    if (!s)
        return;
    s->disconnectFromHost();
    // Covers a socket that was already unconnected and so emits no signal.
    if (s->state() == QAbstractSocket::UnconnectedState)
        gone(id);
}

void SmtpListener::abort(int id)
{
    QTcpSocket* s = m_sockets.value(id);
    if (!s)
        return;
    s->abort();
    gone(id);
}

QString SmtpListener::localHostName() const
{
    return m_hostName.isEmpty() ? QHostInfo::localHostName() : m_hostName;
}
