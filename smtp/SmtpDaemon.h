#pragma once
#include "ReceiverSettings.h"
#include "SmtpDialogue.h"
#include "platform/smtplistener/SmtpListener.h"

#include <unordered_map>
#include <QObject>
#include <QElapsedTimer>
#include <QTimer>
#include <memory>

class SpoolFolder;

// The receiver at work: the listener's connections, one dialogue each, the
// connection limits and the clock of the dialogues' deadlines. When every
// place is taken, the connection that has been idle longest (no input for
// the longest time) gives way to a new one, so that peers holding places
// without sending cannot keep everyone else out; a peer over its own limit
// is refused instead.
class SmtpDaemon : public QObject {
    Q_OBJECT
public:
    SmtpDaemon(const ReceiverSettings& settings, SpoolFolder& spool, QObject* parent = nullptr);
    ~SmtpDaemon() override;

    // Starts listening. Port in use: false with *inUse set.
    bool start(QString* error, bool* inUse);
    // Takes the values that may change while it runs (the domain mail is
    // taken for, the size limit, the connection limit, the trusted relays);
    // it keeps listening where it started. Open connections answer their
    // next command by the new values; a peer keeps the trust it connected
    // with.
    void applySettings(const ReceiverSettings& settings);
    // Stops and resumes taking connections (service pause and continue).
    void setListening(bool on);
    bool listening() const { return m_listener.listening(); }
    // Ends every connection; unfinished messages are dropped.
    void stop();
    // One tick of the idle clock (every second by default).
    void tick();
    void setTickInterval(int ms) { m_timer.setInterval(ms); }
    int connectionCount() const { return int(m_sessions.size()); }
    QString hostName() const { return m_listener.localHostName(); }

private:
    void onConnected(int id, const QString& address);
    void onData(int id, const char* data, qsizetype size);
    void onDisconnected(int id);
    void refuse(int id, const QByteArray& reply);
    // Ends the connection idle longest to make room; false when there is none.
    bool makeRoom();
    void forget(int id);

    struct Connection {
        std::unique_ptr<SmtpSession> session;
        QString address;
        bool trusted = false;
        qint64 lastInput = 0;   // m_clock's milliseconds at the connection or its last input
    };

    ReceiverSettings m_settings;
    SmtpConfig m_config;
    SpoolFolder& m_spool;
    SmtpListener m_listener;
    QTimer m_timer;
    QElapsedTimer m_clock;
    std::unordered_map<int, Connection> m_sessions;
    QHash<QString, int> m_perPeer;
};
