#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>

class SpoolFile;
class SpoolFolder;

// What one connection may do.
struct SmtpLimits {
    qint64 maxMessageSize = 10485760;   // message data after unstuffing
    int maxRecipients = 100;
    int maxErrors = 20;                   // 5xx replies before the connection is closed
    int idleTicks = 300;                  // ticks without input before it is closed
    // Deadlines that input does not put off, so that a peer sending a byte
    // now and then cannot hold a place for ever: the ticks from a reply to
    // the end of the next command line, and from the 354 reply to the end
    // of the message data (10 MB in 15 minutes is 11 KB a second).
    int commandTicks = 300;
    int dataTicks = 900;
    static constexpr int MaxLine = 512;   // a command line with its CR LF
};

struct SmtpConfig {
    // Named in the greeting.
    QString greetingHost;
    // The one domain recipients may be at (compared ignoring case).
    QString acceptDomain;
    SmtpLimits limits;
    // The clock of the Received line and the QUIT reply.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
};

// The receiving side of one SMTP connection, without sockets: fed the bytes
// that arrive, it answers with the bytes to send. Commands end at CR LF and
// are answered in order, so pipelined commands work; message data is
// unstuffed and goes to its spool file as it arrives, and a message is
// handed over (on disk, renamed to ".txt") before its 250 reply is returned.
class SmtpSession {
public:
    SmtpSession(const SmtpConfig& config, SpoolFolder& spool, QString remoteAddress, int connectionId);
    ~SmtpSession();
    SmtpSession(const SmtpSession&) = delete;
    SmtpSession& operator=(const SmtpSession&) = delete;

    // "220 <host> Parlorix SMTP Receiver Version x.y.z Ready" CR LF.
    QByteArray greeting() const;
    // Takes a received chunk; returns the replies it caused, each ending in
    // CR LF. Input after QUIT or a closing 421 is ignored.
    QByteArray feed(const char* data, qsizetype size);
    QByteArray feed(const QByteArray& data) { return feed(data.constData(), data.size()); }
    // The replies are the last: send them, then close the connection.
    bool closing() const { return m_closing; }
    // One tick of the clock. True when the connection has been idle for
    // more than the limit, or a command or the message data took longer
    // than its deadline: *reply is the 421 to send before closing, and an
    // unfinished message has been dropped.
    bool tick(QByteArray* reply);
    // The connection is gone: an unfinished message leaves nothing.
    void abort();

    bool inData() const { return m_inData; }
    int recipientCount() const { return m_recipients; }
    const QByteArray& heloDomain() const { return m_helo; }
    const QString& remoteAddress() const { return m_remote; }

private:
    enum class DataState { LineStart,
                           InLine,
                           SawCR,
                           DotSeen,
                           DotCR };

    const char* feedCommand(const char* p, const char* end, QByteArray& out);
    const char* feedData(const char* p, const char* end, QByteArray& out);
    QByteArray command(const QByteArray& line);
    QByteArray cmdHelo(const QByteArray& line, bool extended);
    QByteArray cmdMail(const QByteArray& line);
    QByteArray cmdRcpt(const QByteArray& line);
    QByteArray cmdData();
    QByteArray cmdHelp(const QByteArray& line);
    QByteArray cmdQuit();
    QByteArray endOfData();
    void reply(QByteArray& out, QByteArray text);
    void emitData(const char* data, qsizetype size);
    void flushEol();
    void flushData();
    void dropMessage();
    QByteArray receivedLine() const;

    const SmtpConfig& m_config;
    SpoolFolder& m_spool;
    QString m_remote;
    int m_id;

    QByteArray m_helo;
    QByteArray m_line;
    bool m_lineTooLong = false;
    bool m_closing = false;
    int m_errors = 0;
    int m_idle = 0;
    int m_sinceReply = 0;   // ticks since the last reply

    // The message in progress.
    std::unique_ptr<SpoolFile> m_file;
    bool m_hasSender = false;
    QByteArray m_reversePath;
    int m_recipients = 0;
    bool m_inData = false;
    DataState m_dataState = DataState::LineStart;
    bool m_pendingEol = false;
    bool m_bareLineEnd = false;
    bool m_tooBig = false;
    bool m_writeFailed = false;
    qint64 m_size = 0;
    QByteArray m_dataBuf;
};
