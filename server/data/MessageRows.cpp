#include "MessageRows.h"

#include "Database.h"

qint64 InsertMessage(CDatabase& db, const QString& subject, bool verified, qint32 userId, qint32 forumId,
                     qint32 parentMsgId, bool anonymous, bool viaEmail)
{
    return db.Insert(QStringLiteral("INSERT INTO Messages (Subject, Verified, UserID, ForumID, ParentMsgId, Anonymous, ViaEmail) "
                                    "VALUES (?, ?, ?, ?, ?, ?, ?)"),
                     {subject, verified ? 1 : 0, userId, forumId, parentMsgId, anonymous ? 1 : 0, viaEmail ? 1 : 0},
                     QStringLiteral("MsgID"));
}

int CountPost(CDatabase& db, qint32 userId)
{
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
    return db.OpenRecordset(QStringLiteral("SELECT m.MsgID, m.ForumID, m.UserID, m.Verified FROM MessageAttachment a "
                                           "INNER JOIN Messages m ON m.MsgID = a.MsgID WHERE a.Location = ?"),
                            {location});
}

namespace {
const QString ArchiveColumns =
    QStringLiteral("SELECT MsgId, ForumId, UserId, Subject, PostDate, DeletedDate, Verified, TimesRead, Anonymous, Body FROM ");
}

RecordsetPtr OpenArchivedMessage(CDatabase& db, qint32 msgId)
{
    return db.ArchiveRecordset(ArchiveColumns + db.archiveTable() + QStringLiteral(" WHERE MsgId = ?"), {msgId});
}

RecordsetPtr OpenArchivedMessages(CDatabase& db, qint32 forumId)
{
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
    return db.Insert(QStringLiteral("INSERT INTO Messages (Subject, Verified, UserID, ForumID, ParentMsgId, Anonymous) "
                                    "VALUES (?, ?, ?, ?, 0, ?)"),
                     {subject, verified ? 1 : 0, userId, forumId, anonymous ? 1 : 0}, QStringLiteral("MsgID"));
}
