#pragma once
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <set>
#include <utility>
#include <vector>

class CWorker;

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
        QDateTime end;   // of the 24-hour window
    };

    void nextNotice();
    void endNotices();
    bool clearFlags(qint32 forumId, bool allOthers);
    // What a digest is built from, copied for the worker thread.
    struct DigestInput {
        QString title, listName, folder, serverName;
        qint32 forumId = 0;
        bool showRealNames = false;
        bool zipped = false;
        std::vector<DigestRow> rows;
    };
    struct DigestOutput {
        QString index, messages;
        QByteArray zip;
    };
    static DigestOutput BuildDigest(const DigestInput& in);
    void queueDigests(const DigestInput& in, const DigestOutput& out, const QStringList& plain, const QStringList& zipped);
    void nextDigest();
    // Reads the conference's approved messages of the run's window.
    void loadDigestRows(DigestConference& conf) const;
    void digestConference(const DigestConference& conf);
    void scheduleNextDigest();

    CWorker& m_worker;
    NoticeRun m_noticeRun;
    DigestRun m_digestRun;
};
