#pragma once
#include "InboundMail.h"
#include "InboxFolder.h"

#include "common/RuntimeError.h"
#include "server/data/Message.h"

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <memory>
#include <optional>

class CBoard;
class CDatabase;
class CForum;
class CUser;
class LogSync;
struct NewMessage;

// The server's pickup of the mail that pxSMTP spooled for the lists. Each
// turn (the mail worker's tick, or the end of the previous file) takes one
// finished spool file: it is read
// and taken apart off the event loop, then checked (addressee, list, sender,
// the sender's rights) and either stored as a new topic or reply of the
// list's conference, dropped quietly (mail to the list manager), or rejected
// with a "Bounced:" line, kept as ".bad" when BounceKeep is on, and answered
// as BounceEmail says.
//
// Storing follows the save rule: the body file, the row, the post count and
// the list copy are one transaction, and the spool file is moved aside as
// "<id>.<msgId>.taken" inside it. It goes only once the commit is on disk
// (its flush runs on a worker while the next file is taken); a file
// found under that name at the next start is dropped when the message row
// exists and put back as "<id>.txt" when it does not, so a message killed
// half-way is stored exactly once. A message that could not be stored
// (a full disk, a busy database) stays in the spool and is tried again
// after a growing pause; only a refused one is ever kept as ".bad".
class InboxPickup : public QObject {
    Q_OBJECT
public:
    explicit InboxPickup(QObject* parent = nullptr);

    // One turn. Returns at once while the previous file is still being read.
    void CheckInBox();
    // A file being taken, or a stored one whose spool file waits for the
    // flush of its commit.
    bool busy() const { return m_busy || m_flushesAwaited > 0; }
    // The spool folder: the installation's "in" folder.
    static QString folder();
    // The pauses before a spool file that failed to be stored is tried
    // again: the first, doubled after each failure up to the longest.
    void setRetryPauses(qint64 firstMs, qint64 longestMs) { m_attempts = Inbox::Attempts(firstMs, longestMs); }

private:
    struct Loaded {
        QByteArray raw;
        InboundMail mail;
        bool tooLarge = false;
        // What the work pool made of the body for a conference and its
        // settings: the stored body, and its file written on disk with the
        // search index's text under a reserved id (none where the store
        // cannot reserve one: the loop writes the file then).
        struct Body {
            qint32 forumId = 0;
            bool links = false;
            bool images = false;
            QString stored;
            std::optional<WrittenBodyFile> file;
        };
        std::shared_ptr<Body> body;
    };
    void handle(const QString& name, const Loaded& loaded);
    void take(const QString& name, const Loaded& loaded);
    void store(const QString& name, const Loaded& loaded);
    // The steps of store() that go off the loop: true when they did, and
    // the mail is taken again from the top once they are done.
    bool treeFirst(const QString& name, const Loaded& loaded, CBoard& board, const CForum& forum);
    bool bodyFirst(const QString& name, const Loaded& loaded, const CForum& forum, CDatabase& db);
    bool indexFirst(const QString& name, const Loaded& loaded, CDatabase& db);
    qint32 storeRows(const QString& name, const Loaded& loaded, CDatabase& db, const NewMessage& m, const CBoard& board,
                     const CForum& forum, const CUser& user, QString* takenPath, quint64* logMark);
    void removeTaken(const QString& takenPath, quint64 logMark, LogSync* logSync);
    // Rejects the file: the log line, ".bad" or removal, and the notice.
    // `sender` is empty for rejections that are never answered.
    void bounce(const QString& name, const QString& reason, const QString& sender, const Loaded& loaded);
    bool noticeDue(const QString& address);
    void failed(const QString& name, const RuntimeError& error);
    qint64 nowMs() const;
    void recover();

    Inbox::Attempts m_attempts;
    // The spool files of the last look at the folder not taken since,
    // oldest first. A burst is listed once, not once a file: the folder is
    // looked at again when none of these is left to take.
    QStringList m_listed;
    bool m_busy = false;
    int m_flushesAwaited = 0;
    bool m_treeWaited = false;   // the run again after a conference's tree was loaded
    bool m_recovered = false;
    QHash<QString, QDateTime> m_lastNotice;   // sender address (lower case) -> last notice
};

// Whether the spooled message's sender is proven: the peer in pxSMTP's own
// Received line is one of `relays`, and the first Authentication-Results
// header of `authServId` (never trusted when empty) says dmarc=pass with
// header.from, or dkim=pass with header.d, naming the From address's
// domain. A mail with more than one From header is never proven.
bool InboundSenderProven(const InboundMail& mail, const QList<QPair<QHostAddress, int>>& relays, const QString& authServId);

// "127.0.0.0/8,::1": addresses and ranges; what is neither is skipped.
QList<QPair<QHostAddress, int>> ParseRelayList(const QString& text);
