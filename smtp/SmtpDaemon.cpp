#include "SmtpDaemon.h"
#include "DaemonLog.h"
#include "Spool.h"

#include <utility>

SmtpDaemon::SmtpDaemon(const ReceiverSettings& settings, SpoolFolder& spool, QObject* parent)
    : QObject(parent), m_settings(settings), m_spool(spool)
{
    applySettings(settings);
    m_clock.start();
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &SmtpDaemon::tick);
    m_listener.setHandlers({
        [this](int id, const QString& address) { onConnected(id, address); },
        [this](int id, const char* data, qsizetype size) { onData(id, data, size); },
        [this](int id) { onDisconnected(id); },
    });
    m_listener.setRefusalHandler([this](int id) {
        refuse(id, "421 4.3.2 PARLORIX-SMTP Service paused, try again later\r\n");
    });
}

SmtpDaemon::~SmtpDaemon()
{
    stop();
}

void SmtpDaemon::applySettings(const ReceiverSettings& settings)
{
    ReceiverSettings next = settings;
    next.port = m_settings.port;
    next.hostName = m_settings.hostName;
    m_settings = std::move(next);
    m_config.acceptDomain = m_settings.acceptDomain;
    m_config.limits.maxMessageSize = m_settings.maxMessageSize;
}

bool SmtpDaemon::start(QString* error, bool* inUse)
{
    if (!m_listener.open(m_settings.hostName, m_settings.port, error, inUse))
        return false;
    m_config.greetingHost = m_listener.localHostName();
    m_timer.start();
    return true;
}

void SmtpDaemon::setListening(bool on)
{
    m_listener.setListening(on);
}

void SmtpDaemon::stop()
{
    m_timer.stop();
    m_listener.setListening(false);
    QList<int> ids;
    for (auto& [id, c] : m_sessions) {
        c.session->abort();
        ids << id;
    }
    for (int id : ids)
        m_listener.abort(id);
    for (int id : m_listener.connectionIds())
        m_listener.abort(id);
}

void SmtpDaemon::refuse(int id, const QByteArray& reply)
{
    LogDaemonEvent(QStringLiteral("Send to (%1) ").arg(id) + QString::fromLatin1(reply.trimmed()));
    m_listener.send(id, reply);
    m_listener.close(id);
}

void SmtpDaemon::onConnected(int id, const QString& address)
{
    LogDaemonEvent(QStringLiteral("Connection request"));
    LogDaemonEvent(QStringLiteral("Connected: (%1) Status: 0 OK").arg(id));
    DaemonLog::LastRemoteAddress = address;
    LogDaemonEvent(QStringLiteral("New connection from ") + address);
    const bool trusted = m_settings.isTrusted(QHostAddress(address));
    if ((!trusted && m_perPeer.value(address) >= m_settings.maxPerPeer)
        || (int(m_sessions.size()) >= m_settings.maxConnections && !makeRoom())) {
        refuse(id, "421 4.3.2 PARLORIX-SMTP Too many connections, try again later\r\n");
        return;
    }
    Connection c;
    c.session = std::make_unique<SmtpSession>(m_config, m_spool, address, id);
    c.address = address;
    c.trusted = trusted;
    c.lastInput = m_clock.elapsed();
    const QByteArray greeting = c.session->greeting();
    m_sessions.emplace(id, std::move(c));
    ++m_perPeer[address];
    LogDaemonEvent(QStringLiteral("Ready (%1)").arg(id));
    m_listener.send(id, greeting);
}

bool SmtpDaemon::makeRoom()
{
    auto idlest = m_sessions.end();
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
        if (!it->second.session->closing() && (idlest == m_sessions.end() || it->second.lastInput < idlest->second.lastInput))
            idlest = it;
    if (idlest == m_sessions.end())
        return false;
    const int id = idlest->first;
    idlest->second.session->abort();
    forget(id);
    refuse(id, "421 4.3.2 PARLORIX-SMTP Too many connections, the longest idle gives way, closing connection\r\n");
    return true;
}

void SmtpDaemon::forget(int id)
{
    auto it = m_sessions.find(id);
    if (it == m_sessions.end())
        return;
    const QString address = it->second.address;
    m_sessions.erase(it);
    if (--m_perPeer[address] <= 0)
        m_perPeer.remove(address);
}

void SmtpDaemon::onData(int id, const char* data, qsizetype size)
{
    auto it = m_sessions.find(id);
    if (it == m_sessions.end())
        return;
    SmtpSession& s = *it->second.session;
    if (s.closing())
        return;
    it->second.lastInput = m_clock.elapsed();
    const QByteArray replies = s.feed(data, size);
    if (!replies.isEmpty())
        m_listener.send(id, replies);
    if (s.closing())
        m_listener.close(id);
}

void SmtpDaemon::onDisconnected(int id)
{
    LogDaemonEvent(QStringLiteral("Disconnected: (%1)").arg(id));
    auto it = m_sessions.find(id);
    if (it == m_sessions.end())
        return;
    it->second.session->abort();
    forget(id);
}

void SmtpDaemon::tick()
{
    QList<int> expired;
    for (auto& [id, c] : m_sessions) {
        QByteArray reply;
        if (c.session->tick(&reply)) {
            m_listener.send(id, reply);
            expired << id;
        }
    }
    for (int id : expired)
        m_listener.close(id);
}
