/*
 * Holds the SQL for list subscribers, the mail queue, new-message notices and digests. Functions
 * that return a `StoreRead` or `StoreStatement` only pair the text with its parameters, for the
 * caller to run; the others run theirs at once on the given database. Where both forms exist they
 * share one text. Queries that choose recipients for a conference append the same access
 * condition, so a change to who may read reaches lists, notices and digests together.
 */
#include "MailRows.h"

#include "Database.h"

// A condition for a WHERE clause that has Users, Forums and Boards in scope under those names; the
// outer parentheses let it follow an AND. A Security row with PermissionID 1 passes outright.
// Otherwise both the board half and the conference half must hold. PermissionID 2 for the board
// satisfies both, while 3 or 4 for the conference satisfies only the second: on a private board
// such a user still needs a Board_User row. That row alone, in turn, does not open a private
// conference.
QString MayReadConferenceSql()
{
    return QStringLiteral(
        "(EXISTS (SELECT 1 FROM Security sa WHERE sa.UserID = Users.UserID AND sa.PermissionID = 1)"
        " OR ((Boards.Private = 0"
        "      OR EXISTS (SELECT 1 FROM Board_User bu WHERE bu.UserID = Users.UserID AND bu.BoardID = Forums.BoardID)"
        "      OR EXISTS (SELECT 1 FROM Security sm WHERE sm.UserID = Users.UserID AND sm.PermissionID = 2"
        "                 AND sm.AccessID = Forums.BoardID))"
        "     AND (Forums.Private = 0"
        "      OR EXISTS (SELECT 1 FROM Security sp WHERE sp.UserID = Users.UserID"
        "                 AND ((sp.PermissionID = 2 AND sp.AccessID = Forums.BoardID)"
        "                      OR (sp.PermissionID IN (3, 4) AND sp.AccessID = Forums.ForumID))))))");
}

namespace {

// The subscriptions of a conference's list with their users, conferences
// and boards.
QString SubscribersJoin()
{
    // Brings in the three tables that `MayReadConferenceSql` refers to. The trailing space
    // matters, since callers append WHERE directly.
    return QStringLiteral(
        "FROM ((User_Lists INNER JOIN Users ON User_Lists.UserID = Users.UserID) "
        "INNER JOIN Forums ON User_Lists.ForumID = Forums.ForumID) "
        "INNER JOIN Boards ON Forums.BoardID = Boards.BoardID ");
}

}   // namespace

StoreRead ListSubscribersRead(qint32 forumId)
{
    // Grouping by address yields one row even when two subscribed users share an e-mail address.
    // Users with a nonzero Digest are left out here and found by `DigestSubscribersRead`, so no
    // user is in both results.
    return {QStringLiteral("SELECT Users.Email ") + SubscribersJoin()
                + QStringLiteral("WHERE Forums.Subscribe <> 0 AND Users.Digest = 0 AND User_Lists.ForumID = ? AND ")
                + MayReadConferenceSql() + QStringLiteral(" GROUP BY Users.Email"),
            {forumId},
            QStringLiteral("CDatabase.OpenRecordset")};
}

RecordsetPtr OpenListSubscribers(CDatabase& db, qint32 forumId)
{
    const StoreRead read = ListSubscribersRead(forumId);
    return db.OpenRecordset(read.sql, read.params);
}

RecordsetPtr OpenUserWithBoard(CDatabase& db, qint32 userId)
{
    // The board's columns get names of their own because `Users.*` brings a Name too. A user whose
    // BoardID matches no board gives no row.
    return db.OpenRecordset(
        QStringLiteral("SELECT Boards.Name AS BoardName, Boards.Alias AS BoardAlias, Boards.Manager AS BoardManager, "
                       "Users.* FROM Users INNER JOIN Boards ON Users.BoardID = Boards.BoardID WHERE Users.UserID = ?"),
        {userId});
}

namespace {
const QString InsertQueued = QStringLiteral("INSERT INTO MailQueue (Kind, Data, Sealed) VALUES (?, ?, ?)");
const QString DeleteQueued = QStringLiteral("DELETE FROM MailQueue WHERE QueueID = ?");
// The parameters are bound by position: the data comes first and the id second, the reverse of the
// function arguments.
const QString UpdateQueued = QStringLiteral("UPDATE MailQueue SET Data = ? WHERE QueueID = ?");
}   // namespace

qint64 InsertQueuedMail(CDatabase& db, int kind, const QString& json, const QVariant& sealed)
{
    return db.Insert(InsertQueued, {kind, json, sealed}, QStringLiteral("QueueID"));
}

// Binds an empty variant for Sealed; a mail with a sealed part has to go through
// `InsertQueuedMail`.
StoreStatement InsertQueuedMailStatement(int kind, const QString& json) { return {InsertQueued, {kind, json, QVariant()}}; }
StoreStatement DeleteQueuedMailStatement(qint64 queueId) { return {DeleteQueued, {queueId}}; }
StoreStatement UpdateQueuedMailStatement(qint64 queueId, const QString& json) { return {UpdateQueued, {json, queueId}}; }

// Reads on from a known id in rising order: with 3, 7 and 9 queued, `afterId` 3 gives 7 and 9.
// Gaps left by deleted rows do no harm.
RecordsetPtr OpenQueuedMailAfter(CDatabase& db, qint64 afterId)
{
    return db.OpenRecordset(
        QStringLiteral("SELECT QueueID, Kind, Data, Sealed FROM MailQueue WHERE QueueID > ? ORDER BY QueueID"), {afterId});
}

// The same rows as `OpenQueuedMailAfter` without Data, so a long queue can be walked without
// loading its texts; `OpenQueuedMailData` then fetches one of them.
RecordsetPtr OpenQueuedMailHeadsAfter(CDatabase& db, qint64 afterId)
{
    return db.OpenRecordset(
        QStringLiteral("SELECT QueueID, Kind, Sealed FROM MailQueue WHERE QueueID > ? ORDER BY QueueID"), {afterId});
}

RecordsetPtr OpenQueuedMailData(CDatabase& db, qint64 queueId)
{
    return db.OpenRecordset(QStringLiteral("SELECT Data FROM MailQueue WHERE QueueID = ?"), {queueId});
}

int DeleteQueuedMail(CDatabase& db, qint64 queueId)
{
    return db.Execute(DeleteQueued, {queueId});
}

int UpdateQueuedMail(CDatabase& db, qint64 queueId, const QString& json)
{
    return db.Execute(UpdateQueued, {json, queueId});
}

RecordsetPtr OpenQueuedMailOfKind(CDatabase& db, int kind)
{
    return db.OpenRecordset(QStringLiteral("SELECT QueueID, Data FROM MailQueue WHERE Kind = ? ORDER BY QueueID"), {kind});
}

qint64 CountQueuedMail(CDatabase& db)
{
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT COUNT(*) FROM MailQueue"));
    // -1 means the count could not be read, which callers must keep apart from 0, an empty queue.
    if (!rs || rs->eof())
        return -1;
    return rs->Field(0).toLongLong();
}

// One row per user and conference with both Notify and Flag set, if a verified message is newer
// than the user's last login. EXISTS keeps it at one row whether one or ten messages are new. A
// null LastLogin compares as unknown and gives no row. Sorting by conference puts its recipients
// next to each other.
RecordsetPtr OpenPendingNotices(CDatabase& db)
{
    return db.OpenRecordset(
        QStringLiteral("SELECT Forums.ForumID, Users.Email, Forums.Name AS ForumName, Forums.BoardID, Boards.Alias, "
                       "Boards.Name AS BoardName, Boards.NotifyFrom, Boards.NotifySubject "
                       "FROM ((User_Forum INNER JOIN Users ON Users.UserID = User_Forum.UserID) "
                       "INNER JOIN Forums ON Forums.ForumID = User_Forum.ForumID) "
                       "INNER JOIN Boards ON Boards.BoardID = Forums.BoardID "
                       "WHERE User_Forum.Notify <> 0 AND User_Forum.Flag <> 0 "
                       "AND EXISTS (SELECT 1 FROM Messages WHERE Messages.ForumID = Forums.ForumID "
                       "AND Messages.Verified <> 0 AND Messages.PostDate > Users.LastLogin) AND ")
        + MayReadConferenceSql() + QStringLiteral(" ORDER BY Forums.ForumID, Users.Email"));
}

// Wider than `OpenPendingNotices`: it also finds flags whose user has switched Notify off, has
// logged in since or may no longer read the conference.
RecordsetPtr OpenNoticeFlags(CDatabase& db)
{
    return db.OpenRecordset(QStringLiteral("SELECT UserID, ForumID FROM User_Forum WHERE Flag <> 0"));
}

int ClearNoticeFlag(CDatabase& db, qint32 userId, qint32 forumId)
{
    // Touches one conference of one user; flags for the user's other conferences stay set.
    return db.Execute(QStringLiteral("UPDATE User_Forum SET Flag = 0 WHERE UserID = ? AND ForumID = ?"), {userId, forumId});
}

RecordsetPtr OpenDigestConferences(CDatabase& db)
{
    // EXISTS rather than a join gives each conference once, however many subscribers it has.
    // Digest is not looked at, so a conference listed here may still have no digest recipients.
    return db.OpenRecordset(QStringLiteral("SELECT BoardID, ForumID FROM Forums WHERE Subscribe <> 0 "
                                           "AND EXISTS (SELECT 1 FROM User_Lists WHERE User_Lists.ForumID = Forums.ForumID) "
                                           "ORDER BY BoardID, ForumID"));
}

StoreRead DigestMessagesRead(qint32 forumId, const QDateTime& from, const QDateTime& to)
{
    // The start is excluded and the end included, so adjoining periods neither skip nor repeat a
    // message: one posted at exactly 08:00 belongs to the period ending at 08:00, not to the one
    // starting then.
    return {QStringLiteral("SELECT Messages.MsgID, Messages.PostDate, Messages.Anonymous, Messages.ViaEmail, Messages.Subject, "
                           "Users.Name, Users.FirstName, Users.LastName, Users.Email "
                           "FROM Messages INNER JOIN Users ON Messages.UserID = Users.UserID "
                           "WHERE Messages.ForumID = ? AND Messages.PostDate > ? AND Messages.PostDate <= ? "
                           "AND Messages.Verified <> 0 ORDER BY Messages.MsgID"),
            {forumId, from, to},
            QStringLiteral("CDatabase.OpenRecordset")};
}

RecordsetPtr OpenDigestMessages(CDatabase& db, qint32 forumId, const QDateTime& from, const QDateTime& to)
{
    const StoreRead read = DigestMessagesRead(forumId, from, to);
    return db.OpenRecordset(read.sql, read.params);
}

StoreRead DigestSubscribersRead(qint32 forumId)
{
    // Digest is returned as well as tested, so the caller can tell its nonzero values apart.
    // Without grouping, two users sharing an address give two rows. Forums.Subscribe is not tested
    // here; `OpenDigestConferences` does that.
    return {QStringLiteral("SELECT Users.Email, Users.Digest ") + SubscribersJoin()
                + QStringLiteral("WHERE User_Lists.ForumID = ? AND Users.Digest <> 0 AND ")
                + MayReadConferenceSql() + QStringLiteral(" ORDER BY Users.UserID"),
            {forumId},
            QStringLiteral("CDatabase.OpenRecordset")};
}

RecordsetPtr OpenDigestSubscribers(CDatabase& db, qint32 forumId)
{
    const StoreRead read = DigestSubscribersRead(forumId);
    return db.OpenRecordset(read.sql, read.params);
}
