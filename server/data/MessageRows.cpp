/*
 * Runs the SQL for message rows, their authors and attachments, and the archive of deleted
 * messages, with values bound as parameters. A new row's id comes either from the database or from
 * a process-wide set of reserved ids. ReserveMessageId adds an id to that set, an insert may then
 * use it, and ReleaseMessageId takes it out again. While the set holds an id, inserts without a
 * reservation choose their number here too, so that they cannot take a reserved one.
 */
#include "MessageRows.h"

#include "Database.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

namespace {

// The ids reserved by saves whose rows are not inserted yet. Reserved and
// used on the loop; a save that never came back may release its id from
// another thread (at shut-down), hence the lock.
std::mutex reservedLock;
// Callers hold reservedLock for as long as they use the returned reference.
std::set<qint32>& reservedIds()
{
    static std::set<qint32> ids;
    return ids;
}

// Takes reservedLock itself, and std::mutex is not recursive, so calling this with the lock held
// would deadlock. The set is ordered, so its last element is the highest id.
qint32 highestReserved()
{
    const std::lock_guard lock(reservedLock);
    return reservedIds().empty() ? 0 : *reservedIds().rbegin();
}

// One past the highest message id ever given and every reserved one; 0
// when the store cannot tell.
qint32 nextMessageId(CDatabase& db)
{
    // sqlite_sequence exists only in SQLite, so over ODBC there is no number to work from.
    if (db.isODBC)
        return 0;
    // The sequence remembers ids whose rows are deleted, which MAX(MsgID) alone would give out
    // again. Each COALESCE turns a missing value into 0, as SQLite's two-argument MAX yields NULL
    // if either argument is NULL.
    RecordsetPtr rs = db.OpenRecordset(
        QStringLiteral("SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'Messages'), 0), "
                       "COALESCE((SELECT MAX(MsgID) FROM Messages), 0)) AS N"));
    if (!rs || rs->eof())
        return 0;
    // With sequence 120, highest row 118 and 121 reserved, the result is 122. The sum is made in
    // 64 bits so that it cannot overflow before the range check.
    const qint64 next = std::max<qint64>(rs->Field(QStringLiteral("N")).toLongLong(), highestReserved()) + 1;
    return next > 0 && next < std::numeric_limits<qint32>::max() ? qint32(next) : 0;
}

// The id a new row takes: the reserved one, else, while others are
// reserved, the next free one (the store's own would be one of them), else
// the store's own (0).
qint32 newMessageId(CDatabase& db, qint32 reservedId)
{
    // A 0 from nextMessageId also ends in the store's own numbering, because InsertMessage and
    // InsertRetrievedMessage read 0 as "no id chosen".
    if (reservedId > 0)
        return reservedId;
    return highestReserved() == 0 ? 0 : nextMessageId(db);
}

}   // namespace

qint64 InsertMessage(CDatabase& db, const QString& subject, bool verified, qint32 userId, qint32 forumId,
                     qint32 parentMsgId, bool anonymous, bool viaEmail, qint32 reservedId)
{
    if (const qint32 id = newMessageId(db, reservedId))
        return db.Insert(QStringLiteral("INSERT INTO Messages (MsgID, Subject, Verified, UserID, ForumID, ParentMsgId, Anonymous, "
                                        "ViaEmail) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                         {id, subject, verified ? 1 : 0, userId, forumId, parentMsgId, anonymous ? 1 : 0, viaEmail ? 1 : 0},
                         QStringLiteral("MsgID"));
    return db.Insert(QStringLiteral("INSERT INTO Messages (Subject, Verified, UserID, ForumID, ParentMsgId, Anonymous, ViaEmail) "
                                    "VALUES (?, ?, ?, ?, ?, ?, ?)"),
                     {subject, verified ? 1 : 0, userId, forumId, parentMsgId, anonymous ? 1 : 0, viaEmail ? 1 : 0},
                     QStringLiteral("MsgID"));
}

qint32 ReserveMessageId(CDatabase& db)
{
    // Must come before the lock, since nextMessageId locks the same mutex through highestReserved.
    // Between the two steps another thread can only remove ids; reservations are made on the loop
    // alone.
    const qint32 id = nextMessageId(db);
    if (id > 0) {
        const std::lock_guard lock(reservedLock);
        reservedIds().insert(id);
    }
    return id;
}

void ReleaseMessageId(qint32 msgId)
{
    const std::lock_guard lock(reservedLock);
    // Erasing an id that is not in the set does nothing, so a repeated release is harmless.
    reservedIds().erase(msgId);
}

std::optional<qint32> VerifiedMessageCount(CDatabase& db, qint32 forumId)
{
    RecordsetPtr count = db.Query(QStringLiteral("MessageCount"), forumId);
    // Keeps an unreadable count apart from a real count of 0.
    if (!count || count->eof())
        return std::nullopt;
    return count->Field(0).toInt();
}

int CountPost(CDatabase& db, qint32 userId)
{
    // The addition happens inside the statement, so no earlier read of the count can go stale.
    return db.Execute(QStringLiteral("UPDATE Users SET MsgsPosted = MsgsPosted + 1 WHERE UserID = ?"), {userId});
}

int UpdateMessageSubject(CDatabase& db, qint32 msgId, const QString& subject, bool anonymous)
{
    return db.Execute(QStringLiteral("UPDATE Messages SET Subject = ?, Anonymous = ? WHERE MsgID = ?"),
                      {subject, anonymous ? 1 : 0, msgId});
}

int SetMessageAuthor(CDatabase& db, qint32 msgId, qint32 userId)
{
    return db.Execute(QStringLiteral("UPDATE Messages SET UserID = ? WHERE MsgID = ?"), {userId, msgId});
}

qint64 InsertMessageAuthor(CDatabase& db, const QString& name, const QString& email)
{
    return db.Insert(QStringLiteral("INSERT INTO Users_Msgs (Name, Email) VALUES (?, ?)"), {name, email}, QStringLiteral("UserID"));
}

int UpdateMessageAuthor(CDatabase& db, qint32 userId, const QString& name, const QString& email)
{
    return db.Execute(QStringLiteral("UPDATE Users_Msgs SET Name = ?, Email = ? WHERE UserID = ?"), {name, email, userId});
}

int InsertAttachment(CDatabase& db, qint32 msgId, const QString& location, const QString& description, int categoryId)
{
    return db.Execute(QStringLiteral("INSERT INTO MessageAttachment (MsgId,Location,Description,CategoryId) VALUES (?, ?, ?, ?)"),
                      {msgId, location, description, categoryId});
}

RecordsetPtr OpenAttachmentMessages(CDatabase& db, const QString& location)
{
    // A message with two attachment rows at this location comes back twice; an attachment row
    // without a message is dropped by the join.
    return db.OpenRecordset(QStringLiteral("SELECT m.MsgID, m.ForumID, m.UserID, m.Verified FROM MessageAttachment a "
                                           "INNER JOIN Messages m ON m.MsgID = a.MsgID WHERE a.Location = ?"),
                            {location});
}

namespace {
// Ends in "FROM " because the table name is appended: SQL cannot bind a table name as a parameter,
// unlike the ids.
const QString ArchiveColumns =
    QStringLiteral("SELECT MsgId, ForumId, UserId, Subject, PostDate, DeletedDate, Verified, TimesRead, Anonymous, Body FROM ");
}

RecordsetPtr OpenArchivedMessage(CDatabase& db, qint32 msgId)
{
    return db.ArchiveRecordset(ArchiveColumns + db.archiveTable() + QStringLiteral(" WHERE MsgId = ?"), {msgId});
}

RecordsetPtr OpenArchivedMessages(CDatabase& db, qint32 forumId)
{
    // MsgId settles the order of messages with the same DeletedDate.
    return db.ArchiveRecordset(
        ArchiveColumns + db.archiveTable() + QStringLiteral(" WHERE ForumId = ? ORDER BY DeletedDate DESC, MsgId DESC"),
        {forumId});
}

int DeleteArchivedMessage(CDatabase& db, qint32 msgId)
{
    return db.ArchiveExecute(QStringLiteral("DELETE FROM ") + db.archiveTable() + QStringLiteral(" WHERE MsgId = ?"), {msgId});
}

qint64 InsertRetrievedMessage(CDatabase& db, const QString& subject, bool verified, qint32 userId, qint32 forumId,
                              bool anonymous)
{
    // Passes 0 because a retrieved message has no reservation; it gets a new id, not its archived
    // one, and still avoids the ids reserved by saves in progress.
    if (const qint32 id = newMessageId(db, 0))
        return db.Insert(QStringLiteral("INSERT INTO Messages (MsgID, Subject, Verified, UserID, ForumID, ParentMsgId, Anonymous) "
                                        "VALUES (?, ?, ?, ?, ?, 0, ?)"),
                         {id, subject, verified ? 1 : 0, userId, forumId, anonymous ? 1 : 0}, QStringLiteral("MsgID"));
    return db.Insert(QStringLiteral("INSERT INTO Messages (Subject, Verified, UserID, ForumID, ParentMsgId, Anonymous) "
                                    "VALUES (?, ?, ?, ?, 0, ?)"),
                     {subject, verified ? 1 : 0, userId, forumId, anonymous ? 1 : 0}, QStringLiteral("MsgID"));
}
