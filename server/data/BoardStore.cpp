/*
 * Stores, changes and deletes boards and conferences in the database, and keeps the message
 * folders and attachment files on disk in step with the rows. The functions that write open a
 * transaction, check that it started, run their statements and commit; a failure on the way is
 * thrown as a RuntimeError. A deletion moves the files aside first, deletes the rows, and returns
 * a SetAside that the caller passes to RemoveSetAside for the final removal. RecoverSetAside finds
 * folders that an unfinished deletion left aside, puts back those whose conference still has its
 * row, and returns the rest for RemoveSetAside too.
 */
#include "BoardStore.h"

#include "Database.h"
#include "Message.h"
#include "common/Logs.h"
#include "common/RuntimeError.h"
#include "common/fs/SaveSet.h"
#include "server/settings/Settings.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <vector>
#include <unistd.h>

namespace BoardStore {

namespace {

// Turns a missing database into an exception, so that callers can use the reference without a test
// of their own.
CDatabase& db()
{
    if (!oDatabase)
        throw RuntimeError(ErrNo::DbCannotOpen, QStringLiteral("No database"));
    return *oDatabase;
}

// Turns a non-zero result code into an exception. Inside a transaction the throw also skips the
// caller's commit, so no later statement runs on top of a failed one.
void run(CDatabase& d, const QString& sql, const QVariantList& params, const QString& what)
{
    const int rc = d.Execute(sql, params);
    if (rc != 0)
        throw RuntimeError(rc, what);
}

void commit(TransactionGuard& transaction, const QString& what)
{
    if (!transaction.commit())
        throw RuntimeError(ErrNo::DbTransaction, what);
}

// Called straight after a guard is constructed and before the first write. Without it the
// statements could run with no transaction around them, and a failure halfway would leave the
// earlier ones in force.
void requireTransaction(const TransactionGuard& transaction, const QString& what)
{
    if (!transaction.active())
        throw RuntimeError(ErrNo::DbTransaction, what + QStringLiteral(": no transaction could be started"));
}

int flag(bool b) { return b ? 1 : 0; }

// Gives each manager the right and a membership, and makes the board his
// current one.
void storeManagers(CDatabase& d, quint8 boardId, const QList<qint32>& managers)
{
    const QString what = QStringLiteral("The managers of the board could not be stored");
    for (qint32 id : managers) {
        // Inserts without looking for an existing right: UpdateBoard deletes the board's old
        // rights before it calls this, and CreateBoard has only just made the board. Each id
        // should therefore appear once in the list.
        run(d, QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (?, 2, ?)"), {id, int(boardId)},
            what);
        // Memberships, unlike rights, are not cleared by UpdateBoard, so a manager may already
        // have one. The count keeps a second row from being added.
        RecordsetPtr member = d.OpenRecordset(
            QStringLiteral("SELECT COUNT(*) AS N FROM Board_User WHERE BoardID = ? AND UserID = ?"), {int(boardId), id});
        if (!member || member->eof())
            throw RuntimeError(ErrNo::DbCannotOpen, what);
        if (member->Field(QStringLiteral("N")).toInt() == 0)
            run(d, QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (?, ?)"), {int(boardId), id}, what);
        run(d, QStringLiteral("UPDATE Users SET BoardID = ? WHERE UserID = ?"), {int(boardId), id}, what);
    }
}

// A message folder set aside under a free name before the rows go, put
// back when the deletion fails.
class FolderAside {
public:
    explicit FolderAside(const QString& folder) : m_folder(folder)
    {
        const QFileInfo info(folder);
        // exists() follows links and is false for a link whose target is missing; the second test
        // catches that case, so such a link is moved as well. With nothing there, m_aside stays
        // empty and the object does nothing.
        if (!info.exists() && !info.isSymLink())
            return;
        // One generator for each thread, seeded on first use, so threads need no lock to draw
        // names.
        thread_local std::mt19937_64 names{std::random_device{}()};
        for (int attempt = 0; attempt < 16 && m_aside.isEmpty(); ++attempt) {
            // Conference 5 in process 812 gives a name such as "5.deleting.812.3fa9".
            // RecoverSetAside recognises folders by this pattern, so the two must change together.
            const QString candidate = folder + QStringLiteral(".deleting.") + QString::number(::getpid()) + QLatin1Char('.')
                + QString::number(names(), 16);
            if (!QFileInfo::exists(candidate))
                m_aside = candidate;
        }
        // The new name lies in the same parent folder, so a rename is enough and no file is
        // copied. If no free name was found in 16 tries, or the rename fails, the throw stops the
        // deletion before any row is touched.
        if (m_aside.isEmpty()
            || std::rename(QFile::encodeName(folder).constData(), QFile::encodeName(m_aside).constData()) != 0) {
            m_aside.clear();
            throw RuntimeError(ErrNo::PathNotFound, QStringLiteral("The message folder cannot be set aside: ") + folder);
        }
    }
    ~FolderAside()
    {
        // Runs when an exception unwinds the deletion before release(). Should this rename fail,
        // the folder keeps its aside name, under which RecoverSetAside can find it.
        if (!m_done && !m_aside.isEmpty())
            std::rename(QFile::encodeName(m_aside).constData(), QFile::encodeName(m_folder).constData());
    }
    // A copy would rename the same folder back a second time, so copying is ruled out.
    FolderAside(const FolderAside&) = delete;
    FolderAside& operator=(const FolderAside&) = delete;

    // The rows are gone: the folder stays aside for RemoveSetAside.
    SetAside::Folder release()
    {
        m_done = true;
        return {m_folder, m_aside};
    }

private:
    QString m_folder;
    // Empty when there was no folder to move; deleteWithFiles leaves such an entry out of its
    // result.
    QString m_aside;
    // Set by release(); from then on the destructor leaves the folder aside.
    bool m_done = false;
};

// Joins the two parts without a separator, so MessagePath has to end in one.
QString conferenceFolder(qint32 forumId) { return MessagePath + QString::number(forumId); }

// The files of the conferences' attachments, read before their rows go.
QStringList attachmentFiles(CDatabase& d, qint32 forumId)
{
    RecordsetPtr rs = d.OpenRecordset(QStringLiteral("SELECT a.Location FROM MessageAttachment a "
                                                     "JOIN Messages m ON m.MsgID = a.MsgID WHERE m.ForumID = ?"),
                                      {forumId});
    if (!rs)
        throw RuntimeError(ErrNo::DbCannotOpen, QStringLiteral("The attachments of the conference cannot be read"));
    QStringList paths;
    for (; !rs->eof(); rs->MoveNext()) {
        const QString location = rs->Field(QStringLiteral("Location")).toString();
        // An empty path means the stored name was refused. It is logged and passed over, and the
        // deletion goes on without that file. Several rows may name one file, hence the test for
        // duplicates.
        const QString path = AttachmentFilePath(location);
        if (path.isEmpty())
            WriteErrorLog(QStringLiteral("Conference ") + QString::number(forumId)
                          + QStringLiteral(": attachment file name refused: ") + LogFormat::OneLine(location));
        else if (!paths.contains(path))
            paths << path;
    }
    return paths;
}

void deleteConferenceRows(CDatabase& d, qint32 forumId)
{
    const QString what = QStringLiteral("The conference could not be deleted");
    const QVariantList id{forumId};
    // The attachments must go before the messages: the subquery finds them through the Messages
    // rows that the next statement deletes.
    run(d, QStringLiteral("DELETE FROM MessageAttachment WHERE MsgID IN (SELECT MsgID FROM Messages WHERE ForumID = ?)"), id,
        what);
    run(d, QStringLiteral("DELETE FROM Messages WHERE ForumID = ?"), id, what);
    run(d, QStringLiteral("DELETE FROM User_Forum WHERE ForumID = ?"), id, what);
    run(d, QStringLiteral("DELETE FROM User_Lists WHERE ForumId = ?"), id, what);
    // AccessID holds a conference id for permissions 3 and 4 but a board id for permission 2.
    // Without the filter, deleting conference 5 would also take the managers' rights of board 5.
    run(d, QStringLiteral("DELETE FROM Security WHERE PermissionID IN (3, 4) AND AccessID = ?"), id, what);
    // RecoverSetAside looks for this row to decide whether a folder goes back or is removed.
    run(d, QStringLiteral("DELETE FROM Forums WHERE ForumID = ?"), id, what);
}

// The common course of both deletions: files read and set aside, rows
// deleted by `rows` in one transaction, then the attachment files removed;
// the folders stay aside for RemoveSetAside.
SetAside deleteWithFiles(const QList<qint32>& forumIds, const std::function<void(CDatabase&)>& rows, const QString& what)
{
    CDatabase& d = db();
    // Two conferences may share a file, so duplicates are dropped across all of them as well; each
    // path is handed to the save set once.
    QStringList attachments;
    for (qint32 id : forumIds)
        for (const QString& p : attachmentFiles(d, id))
            if (!attachments.contains(p))
                attachments << p;

    Fs::SaveSet files;
    std::vector<std::unique_ptr<FolderAside>> folders;
    // The files go aside first: when the rows cannot go, they come back.
    for (const QString& p : attachments)
        files.remove(p);
    // If one folder cannot be moved, the exception destroys the earlier FolderAside objects, and
    // each of them puts its folder back.
    for (qint32 id : forumIds)
        folders.push_back(std::make_unique<FolderAside>(conferenceFolder(id)));
    {
        // The block ends the transaction before the files are settled. Any throw inside it leaves
        // both the attachments and the folders to be restored.
        TransactionGuard transaction(d);
        requireTransaction(transaction, what);
        rows(d);
        commit(transaction, what);
    }
    // The rows are gone for good by now, so the files must not come back: the attachments are
    // settled here, the folders by release() below.
    files.commit();
    SetAside set;
    // An attachment that is still on disk is reported in `left` rather than thrown, because the
    // deletion itself has succeeded.
    for (const QString& p : attachments)
        if (QFileInfo::exists(p))
            set.left.paths << p;
    for (auto& f : folders) {
        SetAside::Folder released = f->release();
        if (!released.aside.isEmpty())
            set.folders << released;
    }
    return set;
}

}   // namespace

QList<int> BoardIds()
{
    RecordsetPtr rs = db().Query(QStringLiteral("ListBoards"));
    // A null recordset is a failed query and throws; a recordset without rows is a valid answer
    // and gives an empty list. The two readers below make the same distinction.
    if (!rs)
        throw RuntimeError(ErrNo::DbCannotOpen, QStringLiteral("The boards cannot be read"));
    QList<int> ids;
    for (; !rs->eof(); rs->MoveNext())
        ids << rs->Field(QStringLiteral("BoardID")).toInt();
    return ids;
}

QList<UserName> VerifiedUsers()
{
    RecordsetPtr rs = db().Query(QStringLiteral("ListUsersNames"));
    if (!rs)
        throw RuntimeError(ErrNo::DbCannotOpen, QStringLiteral("The users cannot be read"));
    QList<UserName> users;
    for (; !rs->eof(); rs->MoveNext())
        users << UserName{rs->Field(QStringLiteral("UserID")).toInt(), rs->Field(QStringLiteral("FirstName")).toString(),
                          rs->Field(QStringLiteral("LastName")).toString(), rs->Field(QStringLiteral("Name")).toString()};
    return users;
}

QSet<qint32> BoardManagers(quint8 boardId)
{
    RecordsetPtr rs = db().Query(QStringLiteral("BoardAdmins"), int(boardId));
    if (!rs)
        throw RuntimeError(ErrNo::DbCannotOpen, QStringLiteral("The managers of the board cannot be read"));
    // A set, so a user whom the query returns twice is counted once.
    QSet<qint32> ids;
    for (; !rs->eof(); rs->MoveNext())
        ids.insert(rs->Field(QStringLiteral("UserID")).toInt());
    return ids;
}

void CreateBoard(const BoardRow& r, const QList<qint32>& managers, qint32 creator)
{
    CDatabase& d = db();
    const QString what = QStringLiteral("The board could not be stored");
    TransactionGuard transaction(d);
    requireTransaction(transaction, what);
    // The values must follow the placeholders, not the columns: the four colours are literals in
    // the text, so emailVerify and paging come directly after notifySubject.
    run(d,
        QStringLiteral("INSERT INTO Boards (BoardID, Private, ShowRealNames, Alias, Name, Manager, Logoff, AuthMode, ChatMode, "
                       "NotifyFrom, NotifySubject, Color1, Color2, Color3, Color4, EmailVerify, Paging) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '#FFFFFF', '#F7F1E2', '#E2DEC8', '#F7F1E2', ?, ?)"),
        {int(r.boardId), flag(r.closed), flag(r.showRealNames), r.alias, r.name, r.manager, r.logOff, int(r.authMode),
         int(r.chatMode), r.notifyFrom, r.notifySubject, flag(r.emailVerify), flag(r.paging)},
        what);
    // With no managers named, the creator gets the right, so the board does not start without one.
    // He gets no membership here, and his current board stays as it is, unlike those whom
    // storeManagers handles.
    if (managers.isEmpty())
        run(d, QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (?, 2, ?)"), {creator, int(r.boardId)},
            what);
    else
        storeManagers(d, r.boardId, managers);
    commit(transaction, what);
}

void UpdateBoard(const BoardRow& r, bool loginSettings, const QList<qint32>& managers)
{
    CDatabase& d = db();
    const QString what = QStringLiteral("The board could not be saved");
    TransactionGuard transaction(d);
    requireTransaction(transaction, what);
    // An update of a missing board would match no row and still succeed, and the rights would then
    // be written for a board that does not exist.
    RecordsetPtr row = d.Query(QStringLiteral("GetBoardById"), int(r.boardId));
    if (!row || row->eof())
        throw RuntimeError(ErrNo::DbCannotOpen, QStringLiteral("No current record"));
    // Without loginSettings seven columns keep their stored values: Private, ShowRealNames,
    // EmailVerify, Paging, AuthMode, NotifyFrom and NotifySubject. What `r` holds for them is
    // ignored.
    if (loginSettings)
        run(d,
            QStringLiteral("UPDATE Boards SET Private = ?, ShowRealNames = ?, EmailVerify = ?, Paging = ?, AuthMode = ?, "
                           "ChatMode = ?, Alias = ?, Name = ?, Manager = ?, Logoff = ?, NotifyFrom = ?, NotifySubject = ? "
                           "WHERE BoardID = ?"),
            {flag(r.closed), flag(r.showRealNames), flag(r.emailVerify), flag(r.paging), int(r.authMode), int(r.chatMode),
             r.alias, r.name, r.manager, r.logOff, r.notifyFrom, r.notifySubject, int(r.boardId)},
            what);
    else
        run(d,
            QStringLiteral("UPDATE Boards SET ChatMode = ?, Alias = ?, Name = ?, Manager = ?, Logoff = ? WHERE BoardID = ?"),
            {int(r.chatMode), r.alias, r.name, r.manager, r.logOff, int(r.boardId)}, what);
    // The list replaces the old managers as a whole: with 4 and 9 stored and {9, 12} given, 4
    // loses the right and 12 gains it. An empty list leaves the board without managers; there is
    // no fallback as in CreateBoard.
    run(d, QStringLiteral("DELETE FROM Security WHERE PermissionID = 2 AND AccessID = ?"), {int(r.boardId)}, what);
    storeManagers(d, r.boardId, managers);
    commit(transaction, what);
}

SetAside DeleteConference(qint32 forumId)
{
    // On return the rows are gone but the message folder is only set aside; the caller has to pass
    // the result to RemoveSetAside.
    return deleteWithFiles(
        {forumId}, [forumId](CDatabase& d) { deleteConferenceRows(d, forumId); },
        QStringLiteral("The conference could not be deleted"));
}

SetAside DeleteBoard(quint8 boardId, const QList<qint32>& forumIds)
{
    const QString what = QStringLiteral("The board could not be deleted");
    // Conferences of the board that the catalogue does not hold go too.
    QList<qint32> ids = forumIds;
    // Merges the ids in the table into those given: {3, 7} with rows 3, 7 and 9 becomes {3, 7, 9}.
    // This comes before deleteWithFiles, which needs the full list to set the folders aside.
    RecordsetPtr rs = db().OpenRecordset(QStringLiteral("SELECT ForumID FROM Forums WHERE BoardID = ?"), {int(boardId)});
    if (!rs)
        throw RuntimeError(ErrNo::DbCannotOpen, QStringLiteral("The conferences of the board cannot be read"));
    for (; !rs->eof(); rs->MoveNext())
        if (!ids.contains(rs->Field(QStringLiteral("ForumID")).toInt()))
            ids << rs->Field(QStringLiteral("ForumID")).toInt();
    return deleteWithFiles(
        ids,
        [&](CDatabase& d) {
            // The lambda captures `ids` and `what` by reference, which holds because
            // deleteWithFiles calls it before returning. All conferences and the board go in one
            // transaction, so a failure at the last one keeps them all.
            for (qint32 id : ids)
                deleteConferenceRows(d, id);
            const QVariantList board{int(boardId)};
            run(d, QStringLiteral("DELETE FROM Boards WHERE BoardID = ?"), board, what);
            run(d, QStringLiteral("DELETE FROM Security WHERE PermissionID = 2 AND AccessID = ?"), board, what);
            run(d, QStringLiteral("DELETE FROM Board_User WHERE BoardID = ?"), board, what);
            // The users stay; only their current board is cleared, so that none points to the
            // deleted one.
            run(d, QStringLiteral("UPDATE Users SET BoardID = NULL WHERE BoardID = ?"), board, what);
        },
        what);
}

SetAside RecoverSetAside()
{
    SetAside set;
    // An empty path would make QDir list the current directory, so nothing is searched in that
    // case.
    if (MessagePath.isEmpty())
        return set;
    // FolderAside's names: the conference id, ".deleting.", the process id
    // and a hexadecimal number.
    static const QRegularExpression asideName(QStringLiteral("^([0-9]{1,9})\\.deleting\\.[0-9]+\\.[0-9a-f]+$"));
    QList<std::pair<qint32, QString>> found;
    for (const QString& name :
         QDir(MessagePath).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        const QRegularExpressionMatch m = asideName.match(name);
        if (m.hasMatch())
            found.append({m.captured(1).toInt(), name});
    }
    // Returns before db() is called, so the database is needed only when a folder was found.
    if (found.isEmpty())
        return set;
    CDatabase& d = db();
    for (const auto& [forumId, name] : found) {
        RecordsetPtr rs =
            d.OpenRecordset(QStringLiteral("SELECT COUNT(*) AS N FROM Forums WHERE ForumID = ?"), {forumId});
        // A failed count must not be read as zero, since zero marks the folder for removal.
        if (!rs || rs->eof())
            throw RuntimeError(ErrNo::DbCannotOpen, QStringLiteral("The conferences cannot be read"));
        const QString aside = MessagePath + name;
        const QString folder = conferenceFolder(forumId);
        // No row means that the deletion was committed and only the removal of the folder is still
        // due.
        if (rs->Field(QStringLiteral("N")).toInt() == 0) {
            set.folders << SetAside::Folder{folder, aside};
            continue;
        }
        // rename would replace an existing empty folder, so the old name must be free, also of a
        // link whose target is missing. Otherwise both stay where they are and the case is logged.
        if (!QFileInfo::exists(folder) && !QFileInfo(folder).isSymLink()
            && std::rename(QFile::encodeName(aside).constData(), QFile::encodeName(folder).constData()) == 0)
            LogEvent(QStringLiteral("The message folder of conference ") + QString::number(forumId)
                     + QStringLiteral(", set aside by a deletion that did not end, is back in its place"));
        else
            WriteErrorLog(QStringLiteral("The message folder of conference ") + QString::number(forumId)
                          + QStringLiteral(" set aside by a deletion that did not end cannot go back: left in place: ")
                          + LogFormat::OneLine(aside));
    }
    return set;
}

Leftovers RemoveSetAside(const SetAside& set)
{
    // Starts from the attachments that deleteWithFiles could not remove, so the result names
    // everything still on disk.
    Leftovers left = set.left;
    for (const SetAside::Folder& f : set.folders) {
        const QFileInfo asideInfo(f.aside);
        if (asideInfo.isSymLink()) {
            // A link in place of the folder: the link goes, not its target.
            QFile::remove(f.aside);
            continue;
        }
        // A folder that is already gone needs no work, so the same set can be passed in again.
        if (!asideInfo.exists())
            continue;
        bool other = false;
        const QFileInfoList entries =
            QDir(f.aside).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo& e : entries) {
            // Only files and links directly in the folder whose suffix is "htm" in any case are
            // deleted: "12.HTM" goes, "12.html" and subfolders stay. unlink removes a link itself,
            // not its target. Whatever stays, or cannot be deleted, sets `other`.
            const bool body = (e.isFile() || e.isSymLink()) && e.suffix().compare(QLatin1String("htm"), Qt::CaseInsensitive) == 0;
            if (!body || ::unlink(QFile::encodeName(e.absoluteFilePath()).constData()) != 0)
                other = true;
        }
        // rmdir removes only an empty folder, so a file that arrived after the listing is kept and
        // the folder is reported instead.
        if (!other && QDir().rmdir(f.aside))
            continue;
        // Something stays: it keeps the folder's own name, where a person
        // looks for it.
        if (!QFileInfo::exists(f.folder) && !QFileInfo(f.folder).isSymLink()
            && std::rename(QFile::encodeName(f.aside).constData(), QFile::encodeName(f.folder).constData()) == 0)
            left.paths << f.folder;
        else
            left.paths << f.aside;
    }
    return left;
}

}   // namespace BoardStore
