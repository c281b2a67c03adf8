/*
 * Removes what has aged out: old messages by count or by age, users who did not verify or have
 * long not logged in, and old chat lines. The two user purges work alike: userIds lists the
 * candidates against a cutoff, then deleteUsers spares a last administrator, deletes the rows in
 * one transaction and afterwards forgets the cached logins. Archiving and chat cleaning walk the
 * boards and conferences of the shared catalogue instead. The helpers throw a RuntimeError on
 * failure; the timer procedures catch and log it, while deleteUsers and DeleteOldUsers pass it on
 * to their caller.
 */
#include "Maintenance.h"

#include "Board.h"
#include "Catalog.h"
#include "Database.h"
#include "Forum.h"
#include "LoginChecks.h"
#include "User.h"
#include "common/Logs.h"
#include "common/RuntimeError.h"

#include <QSet>
#include <QStringList>
#include <algorithm>
#include <vector>

namespace {

QDateTime orNow(const QDateTime& now) { return now.isValid() ? now : QDateTime::currentDateTime(); }

// Ids returned by a statement whose first column is a user id.
std::vector<qint32> userIds(CDatabase& db, const QString& sql, const QVariantList& params)
{
    RecordsetPtr rs = db.OpenRecordset(sql, params);
    // A failed read must not pass for an empty list: deleteUsers would then see no administrators
    // and skip the rule that keeps one.
    if (!rs)
        throw RuntimeError(ErrNo::DbQueryFailed, QStringLiteral("The users to delete could not be listed"));
    std::vector<qint32> ids;
    for (; !rs->eof(); rs->MoveNext())
        ids.push_back(rs->Field(0).toInt());
    return ids;
}

// A date column that holds a date: the embedded store keeps dates as text,
// where an empty text would sort before every date.
QString hasDate(CDatabase& db, const QString& column)
{
    if (db.isODBC)
        return column + QStringLiteral(" IS NOT NULL");
    return column + QStringLiteral(" IS NOT NULL AND ") + column + QStringLiteral(" <> ''");
}

// A deleted user is out at once: his cached logins and verified pairs go
// with his row, so that his next request is checked against the store.
void forgetLogins(const std::vector<qint32>& ids)
{
    const QSet<qint32> gone(ids.begin(), ids.end());
    for (qint32 id : ids)
        LoginChecks::ForgetVerifiedPairs(id);
    if (!oCatalog)
        return;
    // The cache is searched by user id, not by key, and an entry that holds no user is passed
    // over.
    for (const QString& key : oCatalog->users.keys()) {
        const std::shared_ptr<CUser>* u = oCatalog->users.find(key);
        if (u && *u && gone.contains((*u)->userId))
            oCatalog->users.remove(key);
    }
}

}   // namespace

// Works out which administrators would remain before anything is deleted. With administrators 7
// and 3, 7 being the more recent, the ids {3, 5, 7} would leave none, so 7 is taken out and 3 and
// 5 go; the ids {3, 5} leave 7 and go unchanged.
std::vector<qint32> deleteUsers(CDatabase& db, std::vector<qint32> ids)
{
    if (ids.empty())
        return ids;
    // The newest login comes first, so admins.front() is the one to keep; the user id settles
    // equal logins.
    const std::vector<qint32> admins =
        userIds(db, QStringLiteral("SELECT u.UserID FROM Users u WHERE u.UserID IN "
                                   "(SELECT s.UserID FROM Security s WHERE s.PermissionID = 1) "
                                   "ORDER BY u.LastLogin DESC, u.UserID"),
                {});
    // The binary search needs sorted ids; sorting a copy lets the returned ids keep the caller's
    // order.
    std::vector<qint32> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    const bool anyLeft = std::any_of(admins.begin(), admins.end(), [&](qint32 id) {
        return !std::binary_search(sorted.begin(), sorted.end(), id);
    });
    // Erasing with remove takes out the id wherever it occurs, so a duplicate in the list cannot
    // delete the kept administrator.
    if (!admins.empty() && !anyLeft)
        ids.erase(std::remove(ids.begin(), ids.end(), admins.front()), ids.end());
    if (ids.empty())
        return ids;

    // Users stands last, so that the rows naming a user go before the user's own row.
    static const char* const tables[] = {"Security", "Board_User", "User_Forum", "User_Lists", "Users"};
    TransactionGuard transaction(db);
    int rc = 0;
    // Bounds the placeholders of one statement: 450 ids run as groups of 200, 200 and 50, with
    // five deletions for each group, all under the same transaction guard.
    constexpr size_t Chunk = 200;
    for (size_t from = 0; from < ids.size() && rc == 0; from += Chunk) {
        const size_t to = std::min(ids.size(), from + Chunk);
        QStringList marks;
        QVariantList params;
        for (size_t i = from; i < to; ++i) {
            marks << QStringLiteral("?");
            params << ids[i];
        }
        const QString in = QStringLiteral(" WHERE UserID IN (") + marks.join(QLatin1Char(',')) + QLatin1Char(')');
        for (const char* table : tables)
            if (rc == 0)
                rc = db.Execute(QStringLiteral("DELETE FROM ") + QLatin1String(table) + in, params);
    }
    // A failed commit becomes an error number too, so that it leaves by the same throw as a failed
    // statement.
    if (rc == 0 && transaction.active() && !transaction.commit())
        rc = ErrNo::DbTransaction;
    if (rc != 0)
        throw RuntimeError(rc, QStringLiteral("The users could not be deleted"));
    // Comes after the commit: a failed deletion must not drop the cached logins of users who still
    // exist.
    forgetLogins(ids);
    return ids;
}

// Applies two independent rules to a conference, first the count and then the age; a value of 0 or
// less turns its rule off. The list for the age rule is read only after the count rule has done
// its deletions.
void ArchiveMsgs(const QDateTime& nowArg)
{
    try {
        if (!oCatalog || !oDatabase)
            return;
        const QDateTime now = orNow(nowArg);
        for (auto& boardEntry : oCatalog->boards) {
            CBoard& board = *boardEntry.value;
            for (auto& forumEntry : board.forums) {
                CForum& forum = *forumEntry.value;
                const QString conf = QString::number(forum.forumId);
                if (forum.archiveThreshold > 0) {
                    RecordsetPtr rs = oDatabase->Query(QStringLiteral("ListMsgIds"), forum.forumId);
                    if (!rs)
                        throw RuntimeError(ErrNo::DbQueryFailed, QStringLiteral("The messages of conference #") + conf + QStringLiteral(" could not be listed"));
                    const int rows = rs->RecordCount();
                    if (rows > forum.archiveThreshold) {
                        forum.LoadMsgs(board.showRealNames);
                        // Takes the surplus from the front of the list: 120 messages with a
                        // threshold of 100 give 20 steps. A message that DeleteMsg does not delete
                        // still uses up its step and gets no event line.
                        for (int i = 0; i < rows - forum.archiveThreshold && !rs->eof(); ++i, rs->MoveNext()) {
                            const qint32 id = rs->Field(0).toInt();
                            if (forum.DeleteMsg(id))
                                LogEvent(QStringLiteral("Archived (by threshold) msg #") + QString::number(id)
                                         + QStringLiteral(" in conf #") + conf);
                        }
                    }
                }
                if (forum.archiveDays > 0) {
                    // The cutoff keeps the time of day: with 30 days, a run on the 31st at 02:00
                    // passes the 1st at 02:00.
                    RecordsetPtr rs = oDatabase->Query(QStringLiteral("ListMsgIdsDate"), forum.forumId,
                                                       now.addDays(-forum.archiveDays));
                    if (!rs)
                        throw RuntimeError(ErrNo::DbQueryFailed, QStringLiteral("The messages of conference #") + conf + QStringLiteral(" could not be listed"));
                    if (!rs->eof()) {
                        forum.LoadMsgs(board.showRealNames);
                        for (; !rs->eof(); rs->MoveNext()) {
                            const qint32 id = rs->Field(0).toInt();
                            if (forum.DeleteMsg(id))
                                LogEvent(QStringLiteral("Archived (by days) msg #") + QString::number(id)
                                         + QStringLiteral(" in conf #") + conf);
                        }
                    }
                }
            }
        }
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("ArchiveMsgs"), e);
    }
}

void PurgeUnverifiedUsers(const QDateTime& nowArg)
{
    try {
        if (!oDatabase)
            return;
        const QDateTime now = orNow(nowArg);
        // On a Wednesday at 02:00 the ODBC cutoff is Tuesday 02:00 and the embedded one Tuesday
        // 00:00. A registration of Tuesday 01:00 therefore goes at once in the ODBC store, but in
        // the embedded store only from Thursday on.
        const QDateTime cutoff = oDatabase->isODBC ? now.addSecs(-24 * 3600)
                                                   : QDateTime(now.date().addDays(-1), QTime(0, 0));
        deleteUsers(*oDatabase,
                    userIds(*oDatabase,
                            QStringLiteral("SELECT u.UserID FROM Users u INNER JOIN Boards b ON b.BoardID = u.BoardID "
                                           "WHERE b.EmailVerify <> 0 AND u.Verified = 0 AND ")
                                + hasDate(*oDatabase, QStringLiteral("u.FirstLogin"))
                                + QStringLiteral(" AND u.FirstLogin < ?"),
                            {cutoff}));
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("PurgeUnverifiedUsers"), e);
    }
}

// With 30 days on the 31st at 02:00, the cutoff is the 1st at 00:00 in the ODBC store and the 1st
// at 02:00 in the embedded one. The comparison is strict, so a login exactly at the cutoff is
// kept.
std::vector<qint32> DeleteOldUsers(qint16 days, const QDateTime& nowArg)
{
    if (days == 0)
        days = 1;
    if (!oDatabase)
        throw RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("No database"));
    const QDateTime now = orNow(nowArg);
    // More than `days` days: measured to the second in the embedded
    // store, by the calendar days passed in the ODBC store.
    const QDateTime cutoff = oDatabase->isODBC ? QDateTime(now.date().addDays(-days), QTime(0, 0))
                                               : now.addDays(-days);
    return deleteUsers(*oDatabase,
                       userIds(*oDatabase,
                               QStringLiteral("SELECT UserID FROM Users WHERE ") + hasDate(*oDatabase, QStringLiteral("LastLogin"))
                                   + QStringLiteral(" AND LastLogin < ?"),
                               {cutoff}));
}

void AdminDeleteOldUsers(qint16& days, const QDateTime& nowArg)
{
    // Set before the try block, so the caller's variable reads 1 even when there is no database or
    // the deletion fails.
    if (days == 0)
        days = 1;
    try {
        if (!oDatabase)
            return;
        DeleteOldUsers(days, nowArg);
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("AdminDeleteOldUsers"), e);
    }
}

void CHAT_Clean(const QDateTime& nowArg)
{
    try {
        if (!oCatalog)
            return;
        // One limit serves the whole pass, so conferences visited late are measured from the same
        // moment.
        const QDateTime limit = orNow(nowArg).addSecs(-30 * 60);
        for (auto& boardEntry : oCatalog->boards)
            for (auto& forumEntry : boardEntry.value->forums)
                forumEntry.value->chat.removeOlderThan(limit);
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CHAT_Clean"), e);
    }
}

QString GetFullNameById(qint32 userId)
{
    try {
        if (oDatabase) {
            RecordsetPtr rs = oDatabase->Query(QStringLiteral("GetUserById"), userId);
            if (rs && !rs->eof())
                return rs->Field(QStringLiteral("FirstName")).toString() + QLatin1Char(' ')
                    + rs->Field(QStringLiteral("LastName")).toString();
        }
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("GetFullNameById"), e);
    }
    // Reached without a database, without a row and after a logged error, so callers get a
    // printable name in these cases too.
    return QStringLiteral("Deleted User");
}
