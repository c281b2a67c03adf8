#pragma once
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>

class QTcpServer;
class QTcpSocket;

// The TCP side of the SMTP receiver: accepts every connection, numbers it,
// reports the peer's address, delivers received bytes in chunks as they
// come, sends bytes and closes on request. The sockets are its own, or the
// ones the service manager passed (socket activation).
class SmtpListener : public QObject {
    Q_OBJECT
public:
    struct Handlers {
        std::function<void(int id, const QString& address)> connected;
        std::function<void(int id, const char* data, qsizetype size)> dataIn;
        std::function<void(int id)> disconnected;
    };

    explicit SmtpListener(QObject* parent = nullptr);
    ~SmtpListener() override;
    void setHandlers(Handlers handlers) { m_handlers = std::move(handlers); }

    // Listens on the host name or address (empty: every local address, IPv4
    // and IPv6) and port, or takes the listening sockets the service manager
    // passed. False with the reason in *error; *inUse is set when the address
    // and port are taken.
    bool open(const QString& hostName, quint16 port, QString* error, bool* inUse);
    bool usesActivatedSockets() const { return m_activated; }
    // Stops and resumes taking connections. Own sockets are closed and opened
    // again; sockets from the service manager stay open, and connections
    // that arrive on them meanwhile go to the refusal handler.
    void setListening(bool on);
    bool listening() const { return m_listening; }
    void setRefusalHandler(std::function<void(int id)> handler) { m_refuse = std::move(handler); }

    void send(int id, const QByteArray& data);
    // Sends what is queued, then closes.
    void close(int id);
    // Closes at once; disconnected is reported as for a peer's close.
    void abort(int id);
    int connectionCount() const { return int(m_sockets.size()); }
    QList<int> connectionIds() const { return m_sockets.keys(); }
    // The name the greeting uses: the configured one, else the machine's.
    QString localHostName() const;

private:
    void attach(QTcpServer* server);
    void accept(QTcpServer* server);
    void readFrom(int id, QTcpSocket* socket);
    void gone(int id);
    bool listenOwn(QString* error, bool* inUse);

    Handlers m_handlers;
    std::function<void(int id)> m_refuse;
    QList<QTcpServer*> m_servers;
    QHash<int, QTcpSocket*> m_sockets;
    QString m_hostName;
    quint16 m_port = 0;
    bool m_activated = false;
    bool m_listening = false;
    int m_nextId = 1;
    QByteArray m_readBuf;
};
