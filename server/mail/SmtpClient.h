#pragma once
#include "MailMessage.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// One outgoing mail client. The caller fills the message fields, then sets
// the action:
//   4 begin a new message (clears the message fields)
//   3 send it (Send): the message is built on a work thread and sent on the
//     client's own connection thread; the callback runs on the event loop
//     with 0 or the error number when the transfer ended. Nothing of it
//     runs on the loop but the hand-overs.
//   2 end the connection (also cancels a transfer in progress, or a
//     message still being built, without a callback)
//   0 nothing
// The connection stays open between the messages of a sending run, until
// action 2.
// The events are Qt signals, emitted on the loop: StartTransfer,
// EndTransfer, Error (number and description) and PITrail (0 client
// command, 1 server reply, 2 comment; handed over from the connection
// thread in batches, in order, before the transfer's end).
//
// Error numbers:
//   26002 temporary: no connection could be made or kept (host unknown,
//         refused, timed out, dropped) or the server answered 4xx; the
//         caller may keep the message for a later attempt
//   26003 the server refused the message for good (a 5xx answer)
//   26004 nothing to send: no recipient address that the address rule
//         takes
//   26005 any other failure of the transfer
//   26006 a transfer is already running on this client
//   26007 a setting the administrator can mend is missing or wrong (no
//         mail server, or no valid sender and no valid administrator's
//         address to fall back on): the caller keeps the message until
//         it is mended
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
        ErrSetting = 26007,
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
    // The trail (PITrail) keeps only the lines with "error" in them, any
    // letter case, for a log that writes no others: the rest of the
    // conversation is not even made into text. Taken at each Send.
    bool TrailErrorsOnly = false;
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
    bool busy() const { return m_preparing || m_transferring; }
    // Before ending the connection at a stop: a message whose whole text
    // went to the server has its answer waited for until `deadline`, so that
    // a message the server took is reported as sent and not sent again
    // later; the transfers that ended meanwhile are reported (their
    // callbacks run) before it returns. Nothing else is waited for, and a
    // message still being built is dropped without a callback.
    void Settle(QDeadlineTimer deadline);

    // The fields of one message, copied for a work thread.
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
        // The recipients not sent to, and why: reported (RecipientRefused)
        // when the message is sent or found unsendable, so that no address
        // is left out unseen. A sender adds those it left out itself.
        QList<MailText::RefusedAddress> refused;
    };
    // The message fields as they are now.
    Message message() const;
    // Checks the addresses and builds the text; touches nothing of a
    // client and may run on any thread. A sender builds the next message
    // this way while the one before it is still being sent.
    static Prepared prepare(const Message& m);

    // How each message of a run ended: 0 or the error number, and its description.
    struct Result {
        int error = 0;
        QString description;
    };
    // Runs on the connection thread once the server accepted message
    // `index` of a run, before the next message goes (a sender removes the
    // message from its queue there, without waiting for the loop).
    using Accepted = std::function<void(std::size_t index)>;
    using RunDone = std::function<void(std::vector<Result> results)>;
    // Sends `messages` one after the other on the connection, with one
    // hand-over to the connection thread and one back for them all. Each
    // message has its events (StartTransfer, the trail, EndTransfer or
    // Error) in their order, as a Send would; a message that failed to
    // build is reported as Send reports it, without a transfer, and one
    // whose error is below zero (the sender's own reason not to send it)
    // is handed back in its place without an event. The run stops after a
    // temporary failure or a setting to mend: `done` then has the results
    // up to that message, and the rest were not sent. Ending the
    // connection ends the run without a callback.
    void SendRun(std::vector<Prepared> messages, Accepted accepted, RunDone done);

    // Seconds allowed for connecting, and without progress during a transfer.
    int connectTimeout = 20;
    int stallTimeout = 60;

signals:
    void StartTransfer();
    void EndTransfer();
    void Error(qint16 code, const QString& description);
    void PITrail(qint16 direction, const QString& text);
    // A recipient of the message being sent (or found unsendable) that it
    // does not go to: one of its address fields held it and the address
    // rule refused it. Emitted before the message's other events.
    void RecipientRefused(const QString& address, const QString& reason);

private:
    // A trail line (direction 0 to 2), or within a run the start of a
    // message's transfer (TrailStart) or its end (TrailEnd: the error
    // number and description).
    struct TrailLine {
        qint16 direction = 0;
        QString text;
        int error = 0;
    };
    static constexpr qint16 TrailStart = -1;
    static constexpr qint16 TrailEnd = -2;
    using TrailLines = QList<TrailLine>;
    class Line;

    // Refuses a Send while a message is being built or sent; true when it did.
    bool refuseBusy(const Done& done);
    // Emits RecipientRefused for each recipient the message leaves out.
    void reportRefused(const Prepared& p);
    // Reports the error of a message's building, or starts its transfer.
    void start(quint64 ticket, Prepared p, int connectSeconds, int stallSeconds);
    // On the loop: the trail lines the connection thread handed over.
    void emitTrail(const TrailLines& lines);
    // On the loop: the transfer `ticket` ended.
    void transferEnded(quint64 ticket, const TrailLines& lines, int error, const QString& description);
    // On the loop: the run `ticket` ended.
    void runEnded(quint64 ticket, const TrailLines& lines, std::vector<Result> results);
    void closeConnection();
    // The error number and description for a transfer that failed.
    static int errorFor(int curlCode, long reply, const QString& lastReply, QString* description);

    int m_number;
    std::unique_ptr<Line> m_line;   // the connection thread, made at the first transfer
    Done m_done;
    RunDone m_runDone;
    bool m_preparing = false;      // Send's work thread is building the message
    bool m_transferring = false;   // the connection thread is sending it
    quint64 m_ticket = 0;          // the current Send; ending the connection moves it on
};
