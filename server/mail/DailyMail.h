#pragma once
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "Worker.h"
#include "server/data/ReadConnections.h"

class CBoard;
class CForum;

// The daily mail: notices of new messages and the daily digests of the
// mailing lists. Both prepare their mails one conference per event-loop
// turn (pages are served in between) and hand each finished mail to the
// worker's persistent queue, which sends notices on SMTP3 and digests on
// SMTP2. Mail about a conference goes only to users who may read it.
class CDailyMail : public QObject {
    Q_OBJECT
public:
    explicit CDailyMail(CWorker& worker, QObject* parent = nullptr);

    // One notice per conference with approved messages posted since the
    // user's last login, to every user who asked for notices there and has
    // visited it since the last notice (User_Forum Notify and Flag). The
    // flags as they stood when the pending notices were read are cleared:
    // each conference's with its notice, the rest at the end of the run. A
    // failure ends the run (logged as "SendNotifications"); the flags of the
    // conferences not yet done stay set.
    void SendNotifications();
    // One digest a day per list conference with approved messages in the
    // 24 hours before the run: plain (Users.Digest 1) or zipped (any other
    // value but 0). A failure in one conference is logged as "SendDigests"
    // and the next goes on.
    void SendDigests();
    // At start-up: a run that a stop cut short goes on. Each run keeps a
    // mark in the mail queue (MailQueue::RunMark) while it goes: the
    // notices run again for the flags still set, and the digests follow for
    // the conferences after the last one queued, over the same 24 hours.
    // A digest is queued in the same transaction that moves the mark past
    // its conference, so none is lost or queued twice.
    void ResumeInterrupted();

    bool running() const { return m_noticeRun.active || m_digestRun.active; }
    // The end of the digests' 24-hour window; the current time when invalid.
    QDateTime digestWindowEnd;

    // The text of a message body for mail: tags go, <br> and <p> end lines,
    // entities decoded, CR LF line ends, no line end at its end.
    static QString BodyText(const QString& html);
    // A name as it may enter a file name: [a-z0-9_-] only.
    static QString SafeFileName(const QString& name);
    // The zip archive (built off the event loop) with one entry.
    static QByteArray ZipOneFile(const QString& entryName, const QByteArray& content);

private:
    struct NoticeConference {
        qint32 forumId = 0;
        quint8 boardId = 0;
        QString forumName, boardName, alias, notifyFrom, notifySubject;
        QStringList emails;
    };
    struct NoticeRun {
        bool active = false;
        bool again = false;
        std::vector<NoticeConference> conferences;
        size_t next = 0;
        std::set<std::pair<qint32, qint32>> flags;   // (user, conference) flagged when the run read them
        qint64 markId = 0;                           // its MailQueue::RunMark row
    };
    struct DigestRow {
        qint32 msgId = 0;
        QDateTime postDate;
        bool anonymous = false;
        bool viaEmail = false;
        QString subject, login, first, last, email;
    };
    struct DigestConference {
        qint32 forumId = 0;
        quint8 boardId = 0;
        std::vector<DigestRow> rows;
    };
    struct DigestRun {
        bool active = false;
        bool again = false;
        std::vector<DigestConference> conferences;
        size_t next = 0;
        QDate day;
        QDateTime end;       // of the 24-hour window
        qint64 markId = 0;   // its MailQueue::RunMark row
    };

    void nextNotice();
    void endNotices();
    bool clearFlags(qint32 forumId, bool allOthers);
    // What a digest is built from, copied for the worker thread.
    struct DigestInput {
        QString title, listName, folder, serverName, from, productTitle;
        qint32 forumId = 0;
        quint8 boardId = 0;
        bool showRealNames = false;
        QStringList plain, zipped;   // the subscribers of each form
        std::vector<DigestRow> rows;
        // Where the rows and the subscribers are read, on the worker, when
        // they are not above already.
        std::shared_ptr<ReadConnections> readers;
        StoreRead rowsRead, subscribersRead;
    };
    // The texts, and the two mails as the mail queue stores them ("" for
    // a form nobody takes).
    struct DigestOutput {
        QString index, messages;
        QByteArray zip;
        QString plainData, zippedData;
        ReadyMailJob plainJob, zippedJob;
        bool nothing = false;   // no message or no subscriber: nothing to send
        // A read on the worker that failed, and what it stopped.
        std::optional<std::pair<StoreRead, SqlFailure>> failedRead;
        QString failedWhat;
        QList<MailText::RefusedAddress> refused;   // subscribers read on the worker and refused
    };
    static DigestOutput BuildDigest(const DigestInput& in);
    // Reads what `in` does not have yet, then builds it. On a worker.
    static DigestOutput ReadAndBuildDigest(DigestInput in);
    static std::vector<DigestRow> DigestRows(CRecordset& rs);
    // The subscribers by the form they take; a stored address the address
    // rule refuses goes to `refused`.
    static void SplitSubscribers(CRecordset& rs, QStringList& plain, QStringList& zipped,
                                 QList<MailText::RefusedAddress>& refused);
    // Logs the digest subscribers whose addresses were refused.
    static void logRefused(const QList<MailText::RefusedAddress>& refused);
    // Queues the conference's digests and moves the run's mark past it.
    // True when that went to the store's second connection: the next
    // conference is scheduled once it is committed.
    bool queueDigests(const DigestInput& in, const DigestOutput& out);
    // Starts the digests of the window ending at `end`; a resumed run has
    // its mark already and leaves out the conferences up to `after`.
    void startDigests(const QDateTime& end, qint64 markId, std::pair<int, qint32> after);
    void dropMark(qint64& markId);
    void nextDigest();
    // Reads the conference's approved messages of the run's window.
    void loadDigestRows(DigestConference& conf) const;
    void digestConference(const DigestConference& conf);
    // Hands the whole conference, its reads too, to a worker; false when
    // the store has no read connection for it (it is read here then).
    bool digestBeside(const DigestConference& conf);
    DigestInput digestInput(const CBoard& board, const CForum& forum, const DigestConference& conf) const;
    void buildAndQueue(DigestInput in);
    void scheduleNextDigest();

    CWorker& m_worker;
    NoticeRun m_noticeRun;
    DigestRun m_digestRun;
};
