#pragma once
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

#include <curl/curl.h>

class QSocketNotifier;

// One outgoing mail client of the mail worker, over libcurl's multi
// interface. The caller fills the message fields, then sets the action:
//   4 begin a new message (clears the message fields)
//   3 send it (Send): the message is built on a work thread, the transfer
//     runs on the event loop, and the callback gets 0 or the error number
//     when it ends; it never blocks the loop
//   2 end the connection (also cancels a transfer in progress, or a
//     message still being built, without a callback)
//   0 nothing
// The events are Qt signals: StartTransfer, EndTransfer, Error (number and
// description) and PITrail (0 client command, 1 server reply, 2 comment).
//
// Error numbers:
//   26002 temporary: no connection could be made or kept (host unknown,
//         refused, timed out, dropped) or the server answered 4xx; the
//         caller may keep the message for a later attempt
//   26003 the server refused the message for good (a 5xx answer)
//   26004 nothing to send: no mail server, no sender or no recipient
//         address that parses
//   26005 any other failure of the transfer
//   26006 a transfer is already running on this client
class SmtpClient : public QObject {
    Q_OBJECT
public:
    enum Action { ActionNone = 0,
                  ActionDisconnect = 2,
                  ActionSend = 3,
                  ActionReset = 4 };
    enum ErrorNumber {
        ErrTemporary = 26002,
        ErrRefused = 26003,
        ErrNothingToSend = 26004,
        ErrTransfer = 26005,
        ErrBusy = 26006,
    };

    explicit SmtpClient(int number, QObject* parent = nullptr);
    ~SmtpClient() override;

    int number() const { return m_number; }

    // Property 4: set at the start of each sending run; kept for callers.
    bool Connected = false;
    QString MailServer;     // 9: host, or host:port
    QString From;           // 11
    QString SendTo;         // 12
    QString Cc;             // 13
    QString BCc;            // 14
    QString ReplyTo;        // 15
    QString Subject;        // 17
    QString OtherHeaders;   // 18: "Name: value" lines
    QString MessageText;    // 19
    QString AttachedFile;   // 20: its content follows the message text
    // One file attached as such (multipart/mixed, base64): its name and bytes.
    QString AttachmentName;
    QByteArray Attachment;
    // The host name given in the greeting and in Message-IDs.
    QString HeloDomain;
    // The envelope sender when From holds no address.
    QString FallbackSender;
    // Sends with the null reverse path ("MAIL FROM:<>"), as notices about
    // undelivered mail must, so that no answer to them can start a loop.
    bool NullSender = false;

    using Done = std::function<void(int error, const QString& description)>;
    // Sets the action; for 3 see Send (the result is reported through the
    // Error event only).
    void SetAction(int action);
    // Action 3: starts sending the message; `done` runs on the event loop
    // after the transfer ended (0 and "" on success).
    void Send(Done done);
    // The same transfer, waiting for its end: only for the shutdown, when no
    // request is served any more. Returns 0 or the error number.
    int SendAndWait(QString* description = nullptr);
    bool busy() const { return m_preparing || m_easy != nullptr; }

    // Seconds allowed for connecting, and without progress during a transfer.
    int connectTimeout = 20;
    int stallTimeout = 60;

signals:
    void StartTransfer();
    void EndTransfer();
    void Error(qint16 code, const QString& description);
    void PITrail(qint16 direction, const QString& text);

private:
    // The fields of one message, copied for the work thread.
    struct Message {
        QString mailServer, from, sendTo, cc, bcc, replyTo, subject, otherHeaders, messageText, attachedFile,
            attachmentName;
        QByteArray attachment;
        QString heloDomain, fallbackSender;
        bool nullSender = false;
    };
    // A message ready for the transfer, or why it cannot be sent.
    struct Prepared {
        int error = 0;
        QString description;
        QByteArray payload;
        QList<QByteArray> recipients;   // "<address>", each once
        QByteArray url;
        QByteArray mailFrom;
    };
    Message message() const;
    // Checks the addresses and builds the text; touches nothing of the client.
    static Prepared prepare(const Message& m);
    // Makes m_easy for a prepared message.
    Prepared makeEasy(Prepared p);
    void finishTransfer(int curlCode);
    void releaseEasy();
    void closeConnection();
    void ensureMulti();
    void socketEvent(int fd, int flags);
    void timeoutEvent();
    void drainMessages();
    int errorFor(int curlCode, long reply, QString* description) const;

    static int onSocket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
    static int onTimer(CURLM* multi, long timeoutMs, void* userp);
    static int onDebug(CURL* easy, curl_infotype type, char* data, size_t size, void* userp);
    static size_t onRead(char* buffer, size_t size, size_t count, void* userp);

    int m_number;
    CURLM* m_multi = nullptr;
    CURL* m_easy = nullptr;
    struct curl_slist* m_recipients = nullptr;
    QByteArray m_payload;
    qsizetype m_sent = 0;
    QString m_lastReply;
    Done m_done;
    bool m_preparing = false;   // Send's work thread is building the message
    quint64 m_ticket = 0;       // the Send being prepared; ending the connection moves it on
    QTimer m_timer;
    struct Watch {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
    };
    QHash<int, Watch> m_watches;
    QSet<curl_socket_t> m_sockets;   // sockets open for this client's connections
};
