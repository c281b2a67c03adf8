#pragma once
#include <QDateTime>
#include <QString>
#include <QVariant>

#include "ReadConnections.h"
#include "BackgroundWriter.h"
#include "Recordset.h"

class CDatabase;

// The reads and writes of the mail worker and the daily mail. Each runs one
// statement with bound values; a failure is reported by the database object
// and comes back as a null record set or an error number.

// The condition under which the user of the row (`Users.UserID`) may read
// the conference of the row (`Forums`, on the board `Boards`), as the reading
// pages decide it: a system administrator always; on a closed board only its
// members and managers; in a private conference only its members, its
// moderators and the board's managers. Mail about a conference (list copies,
// notices, digests) goes only to such users, checked when it is sent.
QString MayReadConferenceSql();

// The addresses (column Email, each once) of the subscribers of conference
// `forumId`'s mailing list who take every copy (no digest) and may read the
// conference now; nothing when the conference takes no subscriptions.
RecordsetPtr OpenListSubscribers(CDatabase& db, qint32 forumId);
// The same as a read, to run on a read connection.
StoreRead ListSubscribersRead(qint32 forumId);

// The Users row of user `userId` with its board's BoardName, BoardAlias and
// BoardManager; no row when either is missing.
RecordsetPtr OpenUserWithBoard(CDatabase& db, qint32 userId);

// The rows of the mail queue (MailQueue): kind, data as JSON text and the
// sealed password, if any (Null for none).
// Writes a row and returns its QueueID; 0 on failure.
qint64 InsertQueuedMail(CDatabase& db, int kind, const QString& json, const QVariant& sealed);
// The statements of InsertQueuedMail (no sealed password), DeleteQueuedMail
// and UpdateQueuedMail, for the store's second connection.
StoreStatement InsertQueuedMailStatement(int kind, const QString& json);
StoreStatement DeleteQueuedMailStatement(qint64 queueId);
StoreStatement UpdateQueuedMailStatement(qint64 queueId, const QString& json);
// QueueID, Kind, Data and Sealed of the rows after `afterId`, in order.
RecordsetPtr OpenQueuedMailAfter(CDatabase& db, qint64 afterId);
// QueueID, Kind and Sealed of the rows after `afterId`, in order: without
// their data, which may be large (a digest's text and archive).
RecordsetPtr OpenQueuedMailHeadsAfter(CDatabase& db, qint64 afterId);
// The Data of row `queueId`; no row when it is gone.
RecordsetPtr OpenQueuedMailData(CDatabase& db, qint64 queueId);
// Removes row `queueId`; 0, else the error number.
int DeleteQueuedMail(CDatabase& db, qint64 queueId);
// Replaces the data of row `queueId`; 0, else the error number.
int UpdateQueuedMail(CDatabase& db, qint64 queueId, const QString& json);
// QueueID and Data of the rows of one kind, in order.
RecordsetPtr OpenQueuedMailOfKind(CDatabase& db, int kind);
// The number of rows; -1 when the store cannot answer.
qint64 CountQueuedMail(CDatabase& db);

// The daily mail.
// The pending notices: for each conference with a verified message posted
// after a subscriber's last login (User_Forum rows with Notify and Flag
// set), the subscribers who may read it, by conference and address: ForumID,
// Email, ForumName, BoardID, Alias, BoardName, NotifyFrom, NotifySubject.
RecordsetPtr OpenPendingNotices(CDatabase& db);
// UserID and ForumID of every User_Forum row whose notice flag is set.
RecordsetPtr OpenNoticeFlags(CDatabase& db);
// Clears the notice flag of user `userId` in conference `forumId`.
int ClearNoticeFlag(CDatabase& db, qint32 userId, qint32 forumId);
// BoardID and ForumID of the conferences that take subscriptions and have
// list subscribers, by board and conference.
RecordsetPtr OpenDigestConferences(CDatabase& db);
// The verified messages of conference `forumId` posted after `from` up to
// `to`, by message, with their authors' names and addresses.
RecordsetPtr OpenDigestMessages(CDatabase& db, qint32 forumId, const QDateTime& from, const QDateTime& to);
// The same as a read, to run on a read connection.
StoreRead DigestMessagesRead(qint32 forumId, const QDateTime& from, const QDateTime& to);
// Email and Digest of the digest subscribers of conference `forumId` who
// may read it, by user id.
RecordsetPtr OpenDigestSubscribers(CDatabase& db, qint32 forumId);
// The same as a read, to run on a read connection.
StoreRead DigestSubscribersRead(qint32 forumId);
