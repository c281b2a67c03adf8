#pragma once
#include <QString>
#include <optional>

#include "Recordset.h"

class CDatabase;

// The statements of the posting pages on the Messages rows, the authors of
// boards without login (Users_Msgs) and the attachment rows. Each runs one
// statement with bound values; a failure is reported by the database object
// and returned, and the caller decides what it means (the transactions are
// the caller's).

// Writes the row of a new message (`viaEmail`: sent by mail to its list)
// and returns its id; 0 on failure. `reservedId`: an id from
// ReserveMessageId, which the row takes.
qint64 InsertMessage(CDatabase& db, const QString& subject, bool verified, qint32 userId, qint32 forumId,
                     qint32 parentMsgId, bool anonymous, bool viaEmail = false, qint32 reservedId = 0);
// The id of a new message before its row exists, so that its body file can
// be complete on disk (written off the loop) before the row is inserted:
// one past the highest id ever given (the embedded store's sequence) and
// every id still reserved. Until ReleaseMessageId, no other new message gets
// it. 0 when the store cannot tell (ODBC): the caller inserts the row first.
// On the loop's thread only, like every statement of the main connection.
qint32 ReserveMessageId(CDatabase& db);
// The reservation ends: the row was inserted under the id, or the save failed.
void ReleaseMessageId(qint32 msgId);
// A reserved id, given back when the save that holds it ends either way.
struct ReservedMessageId {
    explicit ReservedMessageId(qint32 id) : id(id) {}
    ~ReservedMessageId()
    {
        if (id > 0)
            ReleaseMessageId(id);
    }
    ReservedMessageId(const ReservedMessageId&) = delete;
    ReservedMessageId& operator=(const ReservedMessageId&) = delete;
    const qint32 id;
};
// The verified messages of conference `forumId` as the store has them now;
// nullopt when the count cannot be read (reported by the database object).
std::optional<qint32> VerifiedMessageCount(CDatabase& db, qint32 forumId);
// Counts one more post of user `userId` (Users.MsgsPosted).
int CountPost(CDatabase& db, qint32 userId);
// Sets the subject and the anonymity of an edited message.
int UpdateMessageSubject(CDatabase& db, qint32 msgId, const QString& subject, bool anonymous);
// Makes `userId` (a Users_Msgs row) the author of message `msgId`.
int SetMessageAuthor(CDatabase& db, qint32 msgId, qint32 userId);

// Writes the name and address of an author on a board without login and
// returns the new Users_Msgs id; 0 on failure.
qint64 InsertMessageAuthor(CDatabase& db, const QString& name, const QString& email);
// Replaces the name and address of Users_Msgs row `userId`.
int UpdateMessageAuthor(CDatabase& db, qint32 userId, const QString& name, const QString& email);

// Writes the row of an attachment of message `msgId`.
int InsertAttachment(CDatabase& db, qint32 msgId, const QString& location, const QString& description, int categoryId);
// The messages that have an attachment stored at `location`: MsgID,
// ForumID, UserID and Verified of each; null on failure.
RecordsetPtr OpenAttachmentMessages(CDatabase& db, const QString& location);

// The archive of deleted messages (CDatabase::ArchiveRecordset). The rows
// have MsgId, ForumId, UserId, Subject, PostDate, DeletedDate, Verified,
// TimesRead, Anonymous and Body.
// The archived message `msgId` (no row when it is not archived); null on failure.
RecordsetPtr OpenArchivedMessage(CDatabase& db, qint32 msgId);
// The archived messages of conference `forumId`, last archived first.
RecordsetPtr OpenArchivedMessages(CDatabase& db, qint32 forumId);
// Removes message `msgId` from the archive; 0, else the error number.
int DeleteArchivedMessage(CDatabase& db, qint32 msgId);
// Writes an archived message back as a new topic of conference `forumId`
// (the post date is the table's) and returns its new id; 0 on failure.
qint64 InsertRetrievedMessage(CDatabase& db, const QString& subject, bool verified, qint32 userId, qint32 forumId,
                              bool anonymous);
