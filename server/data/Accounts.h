#pragma once
#include "NamedQuery.h"

#include <QDateTime>
#include <QString>
#include <optional>

class CUser;

// The account rows that registration and profile pages write and read:
// logins, new users, profile saves and the public profile. Every value goes
// in as a bound parameter; each writer runs as one transaction, so that a
// failure leaves nothing half written.

// Whether `login` may not be used by a user other than `exceptUserId` (0:
// any user): "guest" in any letter case, or the login of another row,
// compared ignoring case. Throws a RuntimeError when the store cannot answer.
bool LoginTaken(const QString& login, qint32 exceptUserId = 0);

// A new account as the registration writes it.
struct NewAccount {
    QString login;
    QString firstName, lastName;
    QString passwordHash;   // a hash string (HashPassword), never the password
    QString email, city, state, country, homePage;
    quint8 layout = 1;
    bool fullView = true;
    quint8 boardId = 0;
    bool verified = true;
};

// Writes the Users row and the membership of the board in one transaction
// and returns the new user's id. Throws a RuntimeError when anything of it
// fails; nothing is then kept.
qint32 CreateAccount(const NewAccount& account);

// The profile columns a profile save writes.
struct ProfileValues {
    QString login;
    QString firstName, lastName;
    QString email, city, state, country, homePage;
    QString bio, signature;
    bool paging = true;
    bool reverse = false;
    quint8 layout = 1;
    bool fullView = true;
    quint8 digest = 0;
};

// Writes the profile of user `userId`. With a `passwordHash` the password
// is replaced. A new password or a new login (compared exactly with
// `oldLogin`) also ends a pending temporary password. Throws a RuntimeError
// on failure, with nothing written.
void SaveProfile(qint32 userId, const ProfileValues& values, const std::optional<QString>& passwordHash,
                 const QString& oldLogin);

// The public columns of a Users row; a Null column is an empty optional.
struct PublicProfile {
    QString login;
    std::optional<QString> firstName, lastName, bio, email, city, state, country, homePage;
    QDateTime firstLogin, lastLogin;
    qint64 totalConnects = 0;
    qint64 msgsPosted = 0;
};

// The public profile of user `userId`; empty when there is no such row.
// Throws a RuntimeError when the store cannot answer.
std::optional<PublicProfile> PublicProfileOf(qint32 userId);

// Whether `actor` may edit and manage `target` (a user loaded from the
// database): change his profile, password, login or address, or delete him.
// The one rule of every page that edits or deletes a user. A system
// administrator may manage anybody; a board manager who is no system
// administrator, on the board he manages (his current board), the users
// whose one board that is: no system administrator, no right on another
// board (manager there, moderator or private member of a conference of it)
// and no membership of another board. A membership is what any visit
// records, so it never widens a manager's reach. Anybody else manages only
// himself. Throws a RuntimeError when the store cannot answer.
bool MayManageUser(const CUser& actor, const CUser& target);

// Whether `viewer` may see the e-mail address of user `ownerId`: the owner
// himself, a system administrator, and a manager who may manage the owner
// (MayManageUser). Asks the store only for a manager. Throws a RuntimeError
// when the store cannot answer.
bool MaySeeAddress(const CUser& viewer, qint32 ownerId);

// The same rule as a condition on the Users row "u" of a statement: true
// for the users whose address `viewer` may see, with its values bound in
// the order of its "?". A search over addresses adds it to its WHERE, so
// that an address the viewer may not see is neither matched nor counted.
// Empty for a system administrator: every address. Rights and memberships
// are read from the store's rows, the conferences of the manager's board
// from Forums.
BoundStatement MaySeeAddressCondition(const CUser& viewer);

// Whether user `userId` is a system administrator and no other user is
// one. Throws a RuntimeError when the store cannot answer.
bool IsLastSysAdmin(qint32 userId);
