/*
 * Lists the people with and without a forum's right, and saves a changed selection. Both lists are
 * built by one reader, and each write goes through one helper that turns an error code into an
 * exception. Save keeps a transaction guard from before its first read until the commit, and its
 * cleanup comes last because it reads the Security rows that the grants and removals have just
 * changed.
 */
#include "PrivateMembers.h"

#include "Database.h"
#include "Recordset.h"
#include "common/RuntimeError.h"

namespace PrivateMembers {

namespace {

QString text(const CRecordset& rs, const QString& column)
{
    const QVariant v = rs.Field(column);
    return v.isNull() ? QString() : v.toString();
}

// Takes over the record set; null means the query failed and throws, no rows gives an empty list.
QList<Person> people(RecordsetPtr rs)
{
    if (!rs)
        throw RuntimeError(ErrNo::DbEngine, QStringLiteral("The members of the conference could not be read"));
    QList<Person> out;
    for (; !rs->eof(); rs->MoveNext())
        out << Person{rs->Field(QStringLiteral("UserID")).toInt(), text(*rs, QStringLiteral("FirstName")),
                      text(*rs, QStringLiteral("LastName")), text(*rs, QStringLiteral("Name"))};
    return out;
}

void run(CDatabase& db, const QString& sql, const QVariantList& params)
{
    const int rc = db.Execute(sql, params);
    if (rc != 0)
        throw RuntimeError(rc, QStringLiteral("The members of the conference could not be saved"));
}

// The users who still see the conference once it is private.
const char* const Seeing = "SELECT UserID FROM Security WHERE PermissionID = 1 OR (PermissionID = 2 AND AccessID = ?)"
                           " OR (PermissionID IN (3, 4) AND AccessID = ?)";

}   // namespace

QList<Person> WithAccess(qint32 forumId)
{
    return people(TheDatabase().Query(QStringLiteral("ListUsersPrivate"), forumId));
}

QList<Person> WithoutAccess(qint32 forumId, qint32 boardId)
{
    return people(TheDatabase().Query(QStringLiteral("ListUsersNotPrivate"), forumId, boardId));
}

void Save(qint32 forumId, qint32 boardId, const QList<qint32>& add, const QList<qint32>& remove)
{
    CDatabase& db = TheDatabase();
    TransactionGuard transaction(db);
    for (qint32 id : add) {
        // This lookup keeps a user from getting a second row, also when an id stands twice in
        // `add`.
        RecordsetPtr held = db.OpenRecordset(
            QStringLiteral("SELECT UserID FROM Security WHERE UserID = ? AND PermissionID = 4 AND AccessID = ?"), {id, forumId});
        if (!held)
            throw RuntimeError(ErrNo::DbEngine, QStringLiteral("The members of the conference could not be read"));
        if (held->eof())
            run(db, QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (?, 4, ?)"), {id, forumId});
    }
    // Comes after the grants, so an id in both lists ends without the right.
    for (qint32 id : remove) {
        run(db, QStringLiteral("DELETE FROM Security WHERE PermissionID = 4 AND AccessID = ? AND UserID = ?"), {forumId, id});
        // Done here for the removed users, since one who still sees the forum through permission
        // 1, 2 or 3 is spared by the cleanup below.
        run(db, QStringLiteral("DELETE FROM User_Lists WHERE ForumID = ? AND UserID = ?"), {forumId, id});
        run(db, QStringLiteral("UPDATE User_Forum SET Notify = 0, Flag = 0 WHERE ForumID = ? AND UserID = ?"), {forumId, id});
    }
    run(db, QStringLiteral("UPDATE Forums SET Private = 1 WHERE ForumID = ?"), {forumId});
    const QString seeing = QString::fromLatin1(Seeing);
    // The values bind in the order of the question marks: the forum of the outer condition, the
    // board for permission 2, the forum for permissions 3 and 4.
    run(db, QStringLiteral("DELETE FROM User_Lists WHERE ForumID = ? AND UserID NOT IN (") + seeing + QLatin1Char(')'),
        {forumId, boardId, forumId});
    run(db, QStringLiteral("UPDATE User_Forum SET Notify = 0, Flag = 0 WHERE ForumID = ? AND UserID NOT IN (") + seeing + QLatin1Char(')'),
        {forumId, boardId, forumId});
    if (!transaction.commit())
        throw RuntimeError(ErrNo::DbEngine, QStringLiteral("The members of the conference could not be saved"));
}

}   // namespace PrivateMembers
