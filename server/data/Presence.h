#pragma once
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

// What the presence pages read of the database: the members of a board who
// logged in today, and one user by id. A missing column value reads as the
// empty text.
namespace Presence {

struct MemberLogin {
    qint32 userId = 0;
    QString login, firstName, lastName, city, state, country;
    QDateTime lastLogin, firstLogin;
};

// The verified members of the board whose last login is today, in the
// store's order (latest login first on the embedded file, by first name on
// the server store).
QList<MemberLogin> LoginsToday(qint32 boardId);

// The user with this id; nothing when there is none.
std::optional<MemberLogin> UserById(qint32 userId);

// "City, State Country" as the pages show it: the parts that exist, "Unknown"
// when none does.
QString LocationText(const QString& city, const QString& state, const QString& country);

}   // namespace Presence
