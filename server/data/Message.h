#pragma once
#include <QDateTime>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class CBoard;
class CDatabase;
namespace Fs {
class SaveSet;
}

class CFile;
class CForum;
class CMessageTree;
struct ReservedMessageId;

// A body file written complete on disk (written, flushed, renamed into
// place, its folder flushed) on a worker before its save stores the rows:
// the save goes on with `files` and puts `indexText` into the body search
// index in its transaction.
struct WrittenBodyFile {
    qint32 forumId = 0;
    qint32 msgId = 0;   // an edited message, or the id reserved for a new one
    QString indexText;
    bool indexed = false;   // the text is in the index already (IndexBodyTextInBackground)
    std::shared_ptr<Fs::SaveSet> files;
    std::shared_ptr<ReservedMessageId> reserved;   // a new message's
};

// One message of a conference: the columns of its Messages row, the
// author's names and address, the ids of its direct replies and the number
// of its attachments. The conference hands these records out from its
// message tree (CForum::message); a record is a snapshot of the tree, except
// that Verify and IncrementCount change the tree as well as the record.
//
// The text of a message is not held anywhere in memory or in the database:
// it lives in the message's body file, "<MessagePath><forumId>/<msgId>.HTM",
// an HTML fragment in UTF-8 with CR LF line ends.
class CMessage {
public:
    qint32 forumId = 0;
    qint32 msgId = 0;
    QString lastName;    // author's last name
    QString firstName;   // first name, or the login on a board without real names
    QString email;
    qint32 userId = 0;   // author; 0 when the author's user row is gone
    QDateTime postDate;
    QString subject;
    qint32 parentMsgId = 0;         // 0 for a topic
    bool verified = false;          // false while it waits for a moderator
    std::vector<qint32> children;   // direct replies, oldest first
    qint32 timesRead = 0;
    bool anonymous = false;
    qint32 attachments = 0;   // number of attachment rows
    // The attachments, after GetAttachments found some; absent before.
    std::optional<std::vector<std::shared_ptr<CFile>>> files;
    bool viaEmail = false;   // came in by mail

    // The whole body file; "" when it is missing or cannot be read.
    QString body() const;
    // body(), when reading it needs no wait for the disk; nothing when part
    // of the file is not in memory (ReadBodyFile then reads it on a thread
    // that may wait).
    std::optional<QString> bodyInMemory() const;
    // body() of the message whose body file BodyFilePath names, for any
    // thread: failures are logged and give "".
    static QString ReadBodyFile(const QString& path);
    // Tests: every body read from memory finds the file not there.
    static void SetBodiesOutOfMemory(bool out);
    // The body as quoted text for a reply: every line behind ">", long lines
    // wrapped at 30 characters (40 once a "... on ... wrote" line was seen).
    QString BodyWrap() const;
    // Whether the thread below this message holds a verified reply; always
    // true for managers, system administrators and moderators.
    bool CheckVerify(const CForum& oForum, bool isManager, bool isSU, bool isMod) const;
    // First name, a blank and the last name (first name alone when there is no last name).
    QString fullName() const;
    void Create(qint32 p_forumId, qint32 p_MsgId, const QString& p_LastName, const QString& p_FirstName,
                const QDateTime& p_PostDate, const QString& p_Subject, qint32 p_ParentMsg, qint32 p_UserId,
                const QString& p_Email, bool p_anonymous, qint32 p_Attachments, bool p_Verified, qint32 p_timesRead,
                bool p_viaEmail);
    // Loads the attachment list into `files`; without attachment rows
    // `files` stays as it was.
    void GetAttachments();
    // One more reading: in memory at once, in the database through the
    // deferred statement queue (see SetDeferredStatementHandler).
    void IncrementCount();
    // Whether the thread below this message holds a verified reply posted
    // after `lastAccess`.
    bool NewMsgs(const CForum& oForum, const QDateTime& lastAccess) const;
    // Approves the message (row, record and tree) and, on boards with login
    // and for messages that are not anonymous, hands it to the conference's
    // mailing list: as `submittedText` when the caller has the text as its
    // author wrote it, else the stored body as plain text. The row and the
    // list copy are written in one transaction (the caller's, when one is
    // open). Throws RuntimeError when the board or the conference is
    // unknown or the copy cannot be queued; nothing is written then.
    void Verify(quint8 boardId, const QString& submittedText = QString());

    // The body file of a message.
    static QString BodyFilePath(qint32 forumId, qint32 msgId);
    // The same under the message folder `messageFolder` (MessagePath as it
    // was read on the loop), for work on other threads.
    static QString BodyFilePath(const QString& messageFolder, qint32 forumId, qint32 msgId);
    QString bodyFilePath() const { return BodyFilePath(forumId, msgId); }
    // Whether the body file exists, as ".HTM" or as ".htm".
    bool hasBodyFile() const;
    // Writes the body file (creating the conference's folder when missing),
    // replacing an earlier one: the text in UTF-8 with every line end made
    // CR LF, followed by CR LF; its text goes into the body search index.
    // False (reported) on failure.
    static bool WriteBodyFile(qint32 forumId, qint32 msgId, const QString& text);
    bool WriteBody(const QString& text) const { return WriteBodyFile(forumId, msgId, text); }
    // The same as one step of a save: the body file goes through `files`
    // (the former body, and a lower-case ".htm" copy, set aside until the
    // save commits), and its text goes into the body search index, in the
    // caller's transaction. Throws on any failure; the set undoes what it did.
    static void SaveBodyFile(Fs::SaveSet& files, qint32 forumId, qint32 msgId, const QString& text);
    // SaveBodyFile in two halves, for a save whose files are written off
    // the loop: the file step alone (no database; any thread), which returns
    // the body search index's text for the file (made there too: for a
    // large body it takes longer than the file), and then, on the loop in
    // the save's transaction, that text into the index.
    static QString SaveBodyFileOnly(Fs::SaveSet& files, qint32 forumId, qint32 msgId, const QString& text);
    static void IndexSavedBody(qint32 msgId, const QString& indexText);
    // The file half on a worker, for a save that stores its rows on the
    // loop later: the file complete on disk in a set of its own (undone
    // unless the save commits it). Another save of the same file waits
    // until this one ends; on the loop's thread it fails instead, as the
    // loop must never wait for a worker.
    static WrittenBodyFile WriteBodyAhead(qint32 forumId, qint32 msgId, const QString& text,
                                          std::shared_ptr<ReservedMessageId> reserved);
    // Deletes the body file when it exists.
    static void DeleteBodyFile(qint32 forumId, qint32 msgId);

private:
    void queueListCopy(const CBoard& board, const CForum& forum, const QString& submittedText) const;
    friend class CForum;
    std::weak_ptr<CMessageTree> m_tree;   // the tree the record came from
};

// The file of an attachment: the name after the last "/" of its location,
// in the AttachmentPath folder. "" when that name could leave the folder
// ("", ".", "..", a backslash, a NUL, or a path that resolves outside it).
QString AttachmentFilePath(const QString& location);

// The copy of an approved message for the conference's mailing list.
struct ListMail {
    QString subject;
    QString sender;    // "\"Name\" <address>"
    QString text;      // plain text
    QString replyTo;   // "\"Conference\" <list.msgId@server>"
    qint32 forumId = 0;
    quint8 boardId = 0;
    qint32 msgId = 0;
    QString listName;
    bool readOnly = false;
};
// Where Verify hands list copies (the mail worker's queue), which answers
// whether the copy is queued. Without a handler no copy is sent.
void SetListMailHandler(std::function<bool(const ListMail&)> handler);
// A write of the data layer's handed over to run later, on the database
// object it is given; it reports its own failures.
using DeferredWrite = std::function<void(CDatabase& db)>;
// Where IncrementCount queues its write so that reading a message does not
// write to the database inside the request (the mail worker runs the
// queue). Without a handler the write runs at once.
void SetDeferredStatementHandler(std::function<void(DeferredWrite write)> handler);
// Where IncrementCount hands the message id of a read, so that the reads of
// a busy board are added up in memory and written in batches (the mail
// worker's read counts). Without a handler the deferred statement handler
// above takes one statement per read.
void SetReadCountHandler(std::function<void(qint32 msgId)> handler);
// Adds `reads` to the message's TimesRead; 0, else the error number (reported).
int AddTimesRead(CDatabase& db, qint32 msgId, qint64 reads);
