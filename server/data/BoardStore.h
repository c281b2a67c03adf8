#pragma once
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

// The stored side of creating, editing and deleting boards and deleting
// conferences. Each change runs in one transaction; deletions set the files
// of what they delete aside before the commit and remove them only after
// it, so that a failure leaves rows and files as they were.
namespace BoardStore {

// The settings of one Boards row that the board pages write.
struct BoardRow {
    quint8 boardId = 0;
    bool closed = false;
    bool showRealNames = false;
    QString alias;
    QString name;
    QString manager;
    QString logOff;
    quint8 authMode = 0;
    quint8 chatMode = 0;
    QString notifyFrom;
    QString notifySubject;
    bool emailVerify = false;
    bool paging = false;
};

// One verified user as the manager choice lists show him.
struct UserName {
    qint32 userId = 0;
    QString firstName;
    QString lastName;
    QString login;
    QString displayName() const { return firstName + QLatin1Char(' ') + lastName; }
};

// The ids of the stored boards. Throws RuntimeError when they cannot be read.
QList<int> BoardIds();
// Every verified user, by first name. Throws RuntimeError on failure.
QList<UserName> VerifiedUsers();
// The managers (Security permission 2) of a board. Throws on failure.
QSet<qint32> BoardManagers(quint8 boardId);

// Stores a new board with its managers in one transaction: the Boards row
// (the four first colours at their defaults), each manager's right, his
// membership when he has none, and the board as his current board. Throws
// RuntimeError when anything fails; nothing is stored then.
void CreateBoard(const BoardRow& row, const QList<qint32>& managers);

// Stores a board's edited settings and its managers in one transaction: one
// update of the row (with `loginSettings` false the closed flag, full names,
// e-mail verification, paging, login mode and notification texts keep their
// stored values), the manager rights replaced by `managers`, and a
// membership and current board for each. Throws on failure; nothing changes
// then.
void UpdateBoard(const BoardRow& row, bool loginSettings, const QList<qint32>& managers);

// What a deletion left behind on disk (files it could not remove after the
// rows were gone): logged by the caller's housekeeping, never an error.
struct Leftovers {
    QStringList paths;
};

// Deletes one conference: its messages, visit marks, attachment rows,
// moderator and private-member rights, list subscriptions and its Forums row
// in one transaction, then its attachment files and message body files
// (".HTM" in any letter case) and the folder when nothing else is in it.
// Throws RuntimeError when the rows cannot be deleted or the files cannot be
// set aside; then nothing is deleted.
Leftovers DeleteConference(qint32 forumId);

// Deletes a board with the conferences `forumIds`: all of their rows as
// above, the Boards row, the managers' rights, the memberships, and the
// users' current board where it names this board, in one transaction; then
// the files. Throws on failure; nothing is deleted then.
Leftovers DeleteBoard(quint8 boardId, const QList<qint32>& forumIds);

} // namespace BoardStore
