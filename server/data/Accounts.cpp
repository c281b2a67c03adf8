#include "Accounts.h"
#include "Board.h"
#include "Catalog.h"
#include "Database.h"
#include "User.h"
#include "common/Text.h"

#include <limits>

namespace {

void run(CDatabase& db, const QString& sql, const QVariantList& params, const QString& what)
{
    const int rc = db.Execute(sql, params);
    if (rc != 0)
        throw RuntimeError(rc, what);
}

void commit(TransactionGuard& transaction, const QString& what)
{
    if (!transaction.commit())
        throw RuntimeError(ErrNo::InvalidCall, what);
}

// A text column as bound: empty text stays empty text, not Null.
QVariant text(const QString& value) { return value.isNull() ? QStringLiteral("") : value; }

std::optional<QString> optionalText(const CRecordset& rs, const QString& column)
{
    const QVariant v = rs.Field(column);
    if (v.isNull())
        return std::nullopt;
    return v.toString();
}

qint64 number(const CRecordset& rs, const QString& column)
{
    const QVariant v = rs.Field(column);
    return v.isNull() ? 0 : v.toLongLong();
}

}   // namespace

bool LoginTaken(const QString& login, qint32 exceptUserId)
{
    const QString key = LoginKey(login);
    if (key == LoginKey(QStringLiteral("guest")))
        return true;
    const QString failed = QStringLiteral("The login could not be looked up");
    RecordsetPtr rs = TheDatabase().OpenRecordset(
        QStringLiteral("SELECT UserID FROM Users WHERE UPPER(Name) = UPPER(?) AND UserID <> ?"), {login, exceptUserId});
    if (!rs)
        throw RuntimeError(ErrNo::InvalidCall, failed);
    if (!rs->eof())
        return true;
    rs->Close();
    // Logins that differ only in compatibility forms or in case beyond what
    // the database's UPPER knows (full-width letters, ligatures, the Kelvin
    // sign) are the same login too: the stored logins are compared by key.
    rs = TheDatabase().OpenRecordset(QStringLiteral("SELECT Name FROM Users WHERE UserID <> ?"), {exceptUserId});
    if (!rs)
        throw RuntimeError(ErrNo::InvalidCall, failed);
    for (; !rs->eof(); rs->MoveNext())
        if (LoginKey(rs->Field(0).toString()) == key)
            return true;
    return false;
}

qint32 CreateAccount(const NewAccount& a)
{
    CDatabase& db = TheDatabase();
    const QString failed = QStringLiteral("The new user could not be saved");
    TransactionGuard transaction(db);
    const qint64 id = db.Insert(
        QStringLiteral("INSERT INTO Users (Name, FirstName, LastName, Password, Email, City, State, Country, HomePage, "
                       "Layout, FullView, BoardID, ChatRefresh, Verified) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 10, ?)"),
        {a.login, text(a.firstName), text(a.lastName), a.passwordHash, text(a.email), text(a.city), text(a.state),
         text(a.country), text(a.homePage), int(a.layout), a.fullView ? 1 : 0, int(a.boardId), a.verified ? 1 : 0},
        QStringLiteral("UserID"));
    if (id <= 0 || id > std::numeric_limits<qint32>::max())
        throw RuntimeError(ErrNo::InvalidCall, failed);
    run(db, QStringLiteral("INSERT INTO Board_User (UserID, BoardID) VALUES (?, ?)"), {qint32(id), int(a.boardId)}, failed);
    commit(transaction, failed);
    return qint32(id);
}

void SaveProfile(qint32 userId, const ProfileValues& v, const std::optional<QString>& passwordHash, const QString& oldLogin)
{
    CDatabase& db = TheDatabase();
    const QString failed = QStringLiteral("The profile could not be saved");
    TransactionGuard transaction(db);
    run(db,
        QStringLiteral("UPDATE Users SET Name = ?, FirstName = ?, LastName = ?, Email = ?, City = ?, State = ?, Country = ?, "
                       "HomePage = ?, Bio = ?, Signature = ?, Paging = ?, Reverse = ?, Layout = ?, FullView = ?, Digest = ? "
                       "WHERE UserID = ?"),
        {v.login, text(v.firstName), text(v.lastName), text(v.email), text(v.city), text(v.state), text(v.country),
         text(v.homePage), text(v.bio), text(v.signature), v.paging ? 1 : 0, v.reverse ? 1 : 0, int(v.layout),
         v.fullView ? 1 : 0, int(v.digest), userId},
        failed);
    if (passwordHash)
        run(db, QStringLiteral("UPDATE Users SET Password = ? WHERE UserID = ?"), {*passwordHash, userId}, failed);
    // A reminder's temporary password must not outlive a new password or
    // a new login.
    if (passwordHash || v.login != oldLogin)
        run(db,
            QStringLiteral("UPDATE Users SET TempPassword = NULL, TempPasswordExpiry = NULL WHERE UserID = ?"), {userId},
            failed);
    commit(transaction, failed);
}

std::optional<PublicProfile> PublicProfileOf(qint32 userId)
{
    RecordsetPtr rs = TheDatabase().OpenRecordset(
        QStringLiteral("SELECT Name, FirstName, LastName, Bio, Email, City, State, Country, HomePage, FirstLogin, LastLogin, "
                       "TotalConnects, MsgsPosted FROM Users WHERE UserID = ?"),
        {userId});
    if (!rs)
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("The user could not be read"));
    if (rs->eof())
        return std::nullopt;
    PublicProfile p;
    p.login = rs->Field(QStringLiteral("Name")).toString();
    p.firstName = optionalText(*rs, QStringLiteral("FirstName"));
    p.lastName = optionalText(*rs, QStringLiteral("LastName"));
    p.bio = optionalText(*rs, QStringLiteral("Bio"));
    p.email = optionalText(*rs, QStringLiteral("Email"));
    p.city = optionalText(*rs, QStringLiteral("City"));
    p.state = optionalText(*rs, QStringLiteral("State"));
    p.country = optionalText(*rs, QStringLiteral("Country"));
    p.homePage = optionalText(*rs, QStringLiteral("HomePage"));
    p.firstLogin = rs->Field(QStringLiteral("FirstLogin")).toDateTime();
    p.lastLogin = rs->Field(QStringLiteral("LastLogin")).toDateTime();
    p.totalConnects = number(*rs, QStringLiteral("TotalConnects"));
    p.msgsPosted = number(*rs, QStringLiteral("MsgsPosted"));
    return p;
}

bool MayManageUser(const CUser& actor, const CUser& target)
{
    if (target.userId <= 0)
        return false;
    if (actor.userId > 0 && actor.userId == target.userId)
        return true;
    if (actor.isSysAdmin)
        return true;
    const quint8 board = actor.boardId;
    if (board == 0 || actor.userId <= 0 || !actor.isManager(board))
        return false;
    if (target.isSysAdmin)
        return false;
    // A right tied to another board puts the user out of this manager's
    // reach; a conference the catalogue does not know counts as another's.
    const CBoard* own = oCatalog ? oCatalog->board(board) : nullptr;
    for (const CAccess& a : target.security) {
        switch (a.permissionId) {
        case CAccess::Manager:
            if (a.accessId != board)
                return false;
            break;
        case CAccess::Moderator:
        case CAccess::PrivateMember:
            if (!own || !own->ForumIdExists(a.accessId))
                return false;
            break;
        default: return false;
        }
    }
    // Every request to a board records a membership, so a membership says
    // only where the user has been. The manager reaches the user whose one
    // board is his; a user who has been to another board is left to the
    // system administrators.
    RecordsetPtr rs = TheDatabase().OpenRecordset(
        QStringLiteral("SELECT DISTINCT BoardID FROM Board_User WHERE UserID = ?"), {target.userId});
    if (!rs)
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("The user's boards could not be read"));
    bool member = false;
    for (; !rs->eof(); rs->MoveNext()) {
        if (rs->Field(0).toInt() != board)
            return false;
        member = true;
    }
    return member;
}

bool MaySeeAddress(const CUser& viewer, qint32 ownerId)
{
    if (viewer.isSysAdmin)
        return true;
    if (ownerId <= 0 || viewer.userId <= 0)
        return false;
    if (viewer.userId == ownerId)
        return true;
    if (viewer.boardId == 0 || !viewer.isManager(viewer.boardId))
        return false;
    CUser owner;
    owner.userId = ownerId;
    owner.GetUserSecurity();
    return MayManageUser(viewer, owner);
}

BoundStatement MaySeeAddressCondition(const CUser& viewer)
{
    if (viewer.isSysAdmin)
        return {};
    if (viewer.userId <= 0)
        return {QStringLiteral("1 = 0"), {}};
    const qint32 board = viewer.boardId;
    if (board == 0 || !viewer.isManager(viewer.boardId))
        return {QStringLiteral("u.UserID = ?"), {viewer.userId}};
    // MayManageUser for every row: no right but the management of this
    // board and the moderation or membership of its conferences, no
    // membership of another board, a membership of this one. The lists of
    // rights and of other boards' members do not depend on the row and are
    // read once; the membership here is one look into Board_User's index.
    return {QStringLiteral("u.UserID = ? OR (u.UserID > 0"
                           " AND u.UserID NOT IN (SELECT s.UserID FROM Security s WHERE NOT ("
                           "(s.PermissionID = %1 AND s.AccessID = ?)"
                           " OR (s.PermissionID IN (%2, %3) AND s.AccessID IN (SELECT f.ForumID FROM Forums f WHERE f.BoardID = ?))))"
                           " AND EXISTS (SELECT 1 FROM Board_User h WHERE h.BoardID = ? AND h.UserID = u.UserID)"
                           " AND u.UserID NOT IN (SELECT o.UserID FROM Board_User o WHERE o.BoardID <> ?))")
                .arg(CAccess::Manager)
                .arg(CAccess::Moderator)
                .arg(CAccess::PrivateMember),
            {viewer.userId, board, board, board, board}};
}

bool IsLastSysAdmin(qint32 userId)
{
    RecordsetPtr rs = TheDatabase().OpenRecordset(
        QStringLiteral("SELECT DISTINCT s.UserID FROM Security s INNER JOIN Users u ON u.UserID = s.UserID "
                       "WHERE s.PermissionID = 1"),
        {});
    if (!rs)
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("The system administrators could not be listed"));
    bool isAdmin = false;
    bool others = false;
    for (; !rs->eof(); rs->MoveNext()) {
        if (rs->Field(0).toInt() == userId)
            isAdmin = true;
        else
            others = true;
    }
    return isAdmin && !others;
}
