/*
 * Reads and saves a member's per-conference notices and list subscriptions, and reads the top-ten
 * lists, through the shared database object. The reads take every row of the user and narrow it in
 * memory to the conferences asked for. The saves first reset the user's rows for the whole board
 * and then write the chosen ones, inside one transaction. Failures surface as RuntimeError, so an
 * empty result means that there were no matching rows.
 */
#include "UserSettings.h"

#include "Database.h"
#include "Recordset.h"
#include "common/RuntimeError.h"

namespace UserSettings {

namespace {

// The forum ids of the user's rows in `table` that pass `keep` among
// `forumIds`: one query for all of them.
QSet<qint32> rowsOf(const QString& sql, qint32 userId, const QList<qint32>& forumIds, const QString& what)
{
    QSet<qint32> out;
    if (forumIds.isEmpty())
        return out;
    // The filter is applied here and not in the SQL, so the statement keeps a single parameter
    // however many ids are asked for. With ids 4 and 9 wanted and rows for 4 and 7, the result is
    // just 4.
    const QSet<qint32> wanted(forumIds.begin(), forumIds.end());
    RecordsetPtr rs = TheDatabase().OpenRecordset(sql, {userId});
    if (!rs)
        throw RuntimeError(ErrNo::DbEngine, what + QStringLiteral(" could not be read"));
    for (; !rs->eof(); rs->MoveNext()) {
        const qint32 forumId = rs->Field(0).toInt();
        if (wanted.contains(forumId))
            out.insert(forumId);
    }
    return out;
}

// Turns a non-zero result of Execute into an exception, which takes the save functions past their
// commit().
void run(CDatabase& db, const QString& sql, const QVariantList& params, const QString& what)
{
    if (db.Execute(sql, params) != 0)
        throw RuntimeError(ErrNo::DbEngine, what + QStringLiteral(" could not be saved"));
}

// Each id once, in the order given.
QList<qint32> once(const QList<qint32>& ids)
{
    QList<qint32> out;
    QSet<qint32> seen;
    // The ids 7, 3, 7 come out as 7, 3.
    for (qint32 id : ids)
        if (!seen.contains(id)) {
            seen.insert(id);
            out << id;
        }
    return out;
}

// Used as a subselect behind a UserID condition, so its one parameter, the board id, must come
// second in the parameter list.
const QString kBoardForums = QStringLiteral("SELECT ForumID FROM Forums WHERE BoardID = ?");

}   // namespace

QSet<qint32> NotifyOn(qint32 userId, const QList<qint32>& forumIds)
{
    return rowsOf(QStringLiteral("SELECT ForumID FROM User_Forum WHERE UserID = ? AND Notify <> 0"), userId, forumIds,
                  QStringLiteral("The notification settings"));
}

void SaveNotify(qint32 userId, qint32 boardId, const QList<qint32>& chosen)
{
    const QString what = QStringLiteral("The notification settings");
    CDatabase& db = TheDatabase();
    TransactionGuard transaction(db);
    if (!transaction.active())
        throw RuntimeError(ErrNo::DbTransaction, what + QStringLiteral(" could not be saved: no transaction could be started"));
    // Everything goes off first, so a conference left out of the choice ends up off without having
    // to be named.
    run(db,
        QStringLiteral("UPDATE User_Forum SET Notify = 0, Flag = 0 WHERE UserID = ? AND ForumID IN (") + kBoardForums
            + QLatin1Char(')'),
        {userId, boardId}, what);
    // The rows that exist already are switched on; the others are made.
    const QSet<qint32> existing = rowsOf(QStringLiteral("SELECT ForumID FROM User_Forum WHERE UserID = ?"), userId,
                                         chosen, what);
    // Duplicates must be gone here: `existing` is read once before the loop, so a repeated id
    // without a row would be inserted twice.
    for (qint32 forumId : once(chosen)) {
        if (existing.contains(forumId))
            run(db, QStringLiteral("UPDATE User_Forum SET Notify = 1, Flag = 1 WHERE UserID = ? AND ForumID = ?"),
                {userId, forumId}, what);
        else
            run(db, QStringLiteral("INSERT INTO User_Forum (UserID, ForumID, Notify, Flag) VALUES (?, ?, 1, 1)"),
                {userId, forumId}, what);
    }
    if (!transaction.commit())
        throw RuntimeError(ErrNo::DbTransaction, what + QStringLiteral(" could not be saved"));
}

// The row itself is the subscription; there is no flag to test as there is for the notices.
QSet<qint32> Subscriptions(qint32 userId, const QList<qint32>& forumIds)
{
    return rowsOf(QStringLiteral("SELECT ForumID FROM User_Lists WHERE UserID = ?"), userId, forumIds,
                  QStringLiteral("The list subscriptions"));
}

void SaveSubscriptions(qint32 userId, qint32 boardId, const QList<qint32>& chosen)
{
    const QString what = QStringLiteral("The list subscriptions");
    CDatabase& db = TheDatabase();
    TransactionGuard transaction(db);
    if (!transaction.active())
        throw RuntimeError(ErrNo::DbTransaction, what + QStringLiteral(" could not be saved: no transaction could be started"));
    // The delete has to come before the inserts, or it would take the newly chosen rows with it.
    run(db, QStringLiteral("DELETE FROM User_Lists WHERE UserID = ? AND ForumID IN (") + kBoardForums + QLatin1Char(')'),
        {userId, boardId}, what);
    for (qint32 forumId : once(chosen))
        run(db, QStringLiteral("INSERT INTO User_Lists (UserID, ForumID) VALUES (?, ?)"), {userId, forumId}, what);
    if (!transaction.commit())
        throw RuntimeError(ErrNo::DbTransaction, what + QStringLiteral(" could not be saved"));
}

// The order and the limit of ten come from the stored query; the rows are passed on as they
// arrive.
QList<TopUser> TopTen(TopList list, qint32 boardId)
{
    const bool posters = list == TopList::Posters;
    RecordsetPtr rs = TheDatabase().Query(posters ? QStringLiteral("Top10Posters") : QStringLiteral("Top10Users"), boardId);
    if (!rs)
        throw RuntimeError(ErrNo::DbEngine, QStringLiteral("The top ten could not be read"));
    QList<TopUser> out;
    for (; !rs->eof(); rs->MoveNext()) {
        TopUser u;
        // Read by position while the rest is read by name, so both queries must return their count
        // as the first column.
        u.count = rs->Field(0).toLongLong();
        u.userId = rs->Field(QStringLiteral("UserID")).toInt();
        u.firstName = rs->Field(QStringLiteral("FirstName")).toString();
        u.lastName = rs->Field(QStringLiteral("LastName")).toString();
        u.login = rs->Field(QStringLiteral("Name")).toString();
        out << u;
    }
    return out;
}

}   // namespace UserSettings
