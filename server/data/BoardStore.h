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
// (the four first colours at their defaults), each chosen manager's right,
// his membership when he has none, and the board as his current board.
// With no manager chosen, `creator` (the system administrator creating the
// board) is its manager by the right alone: creating a board neither makes
// him its member nor moves him to it. Throws RuntimeError when anything
// fails; nothing is stored then.
void CreateBoard(const BoardRow& row, const QList<qint32>& managers, qint32 creator);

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

// The message folders of a committed deletion, each renamed aside under a
// free name before the rows went (so that no page finds them any more), and
// the attachment files that could not be removed.
struct SetAside {
    struct Folder {
        QString folder;   // the folder's own name
        QString aside;    // where it waits for its removal
    };
    QList<Folder> folders;
    Leftovers left;
};

// Deletes one conference: its messages, visit marks, attachment rows,
// moderator and private-member rights, list subscriptions and its Forums row
// in one transaction, and its attachment files; its message folder is set
// aside before and left for RemoveSetAside. Throws RuntimeError when the rows
// cannot be deleted or the files cannot be set aside; then nothing is
// deleted and every file is back in its place.
SetAside DeleteConference(qint32 forumId);

// Deletes a board with the conferences `forumIds` and any other conference
// stored for it: all of their rows as above, the Boards row, the managers'
// rights, the memberships, and the users' current board where it names this
// board, in one transaction; the folders as above. Throws on failure;
// nothing is deleted then.
SetAside DeleteBoard(quint8 boardId, const QList<qint32>& forumIds);

// Removes the message body files (".HTM" in any letter case) of the folders
// set aside and the folders when nothing else is in them; a folder that keeps
// something goes back under its own name. Returns what stayed, with the
// attachment files of `set.left`. Touches nothing but those paths, so it may
// run on a worker thread.
Leftovers RemoveSetAside(const SetAside& set);

// The message folders that deletions set aside and a crash left in the
// message folder ("<id>.deleting.<…>"). A folder whose conference is still
// stored goes back under its own name: that deletion never committed. The
// others are returned for RemoveSetAside. A folder that cannot go back is
// left as it is and logged. Throws RuntimeError when the conferences cannot
// be read; nothing is moved then.
SetAside RecoverSetAside();

}   // namespace BoardStore
