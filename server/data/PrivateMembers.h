#pragma once
#include <QList>
#include <QString>

// The members of a private conference: the users who hold its right
// (Security, permission 4, access = the conference) and the members of its
// board who do not.
namespace PrivateMembers {

struct Person {
    qint32 userId = 0;
    QString firstName, lastName, login;   // empty for a right whose user is gone
};

// The holders of the right, by first name. Throws a RuntimeError when the
// store cannot answer.
QList<Person> WithAccess(qint32 forumId);
// The members of board `boardId` without it, by first name.
QList<Person> WithoutAccess(qint32 forumId, qint32 boardId);

// One save of the selection form, as one transaction: grants the right to
// `add`, takes it from `remove`, marks the conference private, and ends the
// list copies and notices of the conference for the removed users and for
// everybody else who cannot see it any more (no system administrator, no
// manager of `boardId`, no moderator or member of the conference). Throws a
// RuntimeError when any of it fails; nothing is then kept.
void Save(qint32 forumId, qint32 boardId, const QList<qint32>& add, const QList<qint32>& remove);

}   // namespace PrivateMembers
