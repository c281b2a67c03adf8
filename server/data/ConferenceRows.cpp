/*
 * Runs the conference pages' statements, one per call, on the database object passed in. Values
 * are bound as parameters; column names cannot be, so an update checks them against a fixed list
 * before they become SQL text. No transaction is opened here: a caller that stores a conference
 * and its moderators together needs one around the calls.
 */
#include "ConferenceRows.h"

#include "Database.h"
#include "common/RuntimeError.h"

#include <QStringList>

namespace {

// The Forums columns a conference edit may set.
bool editableColumn(const QString& column)
{
    // The match is case-sensitive, so "name" is refused. BoardId, CreatorId and Weight are absent,
    // so an edit cannot change them; the weight has its own function.
    static const QStringList columns = {
        QStringLiteral("Name"),
        QStringLiteral("ListName"),
        QStringLiteral("Description"),
        QStringLiteral("ArchiveThreshold"),
        QStringLiteral("ArchiveDays"),
        QStringLiteral("AutoVerify"),
        QStringLiteral("Private"),
        QStringLiteral("ReadOnly"),
        QStringLiteral("SpellChecking"),
        QStringLiteral("Subscribe"),
        QStringLiteral("ActiveLinks"),
        QStringLiteral("ActiveImages"),
        QStringLiteral("ChatChannel"),
        QStringLiteral("Chat"),
        QStringLiteral("ChatActiveLinks"),
        QStringLiteral("ChatActiveImages"),
        QStringLiteral("ChatLogging"),
        QStringLiteral("ChatSpotMode"),
        QStringLiteral("ChatSpotPath"),
        QStringLiteral("ChatSpotFreq"),
        QStringLiteral("Attachments"),
        QStringLiteral("AttachmentFileLimit"),
        QStringLiteral("AttachmentSizeLimit"),
        QStringLiteral("Moderated"),
    };
    return columns.contains(column);
}

}   // namespace

qint64 InsertConference(CDatabase& db, const NewConference& c, const QDateTime& now)
{
    const auto flag = [](bool b) { return b ? 1 : 0; };
    // The 28 values are matched to the columns by position alone, so a new column needs its mark
    // and value at the same place. The last four start the weight at 0, the last post at the
    // creation time, the spot mode at 0 and its frequency at 10.
    return db.Insert(
        QStringLiteral("INSERT INTO Forums (BoardId,Name,Description,ArchiveThreshold,ArchiveDays,AutoVerify,Moderated,"
                       "Private,Created,CreatorId,ReadOnly,SpellChecking,ActiveLinks,ActiveImages,Chat,ChatActiveLinks,"
                       "ChatActiveImages,ChatLogging,Attachments,AttachmentFileLimit,AttachmentSizeLimit,Subscribe,"
                       "ListName,ChatChannel,Weight,LastPostDate,ChatSpotMode,ChatSpotFreq) VALUES "
                       "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
        {int(c.boardId), c.name, c.description, c.archiveThreshold, c.archiveDays, flag(c.autoVerify),
         flag(c.moderated), flag(c.isPrivate), now, c.creatorId, flag(c.readOnly), flag(c.spellChecking),
         flag(c.activeLinks), flag(c.activeImages), flag(c.chat), flag(c.chatActiveLinks), flag(c.chatActiveImages),
         flag(c.chatLogging), flag(c.attachments), c.attachmentFileLimit, c.attachmentSizeLimit, flag(c.subscribe),
         c.listName, c.chatChannel, 0, now, 0, 10},
        QStringLiteral("ForumID"));
}

int UpdateConference(CDatabase& db, qint32 forumId, const QList<ConferenceColumn>& columns)
{
    QStringList set;
    QVariantList params;
    for (const ConferenceColumn& c : columns) {
        // One refused column drops the whole update, as nothing has run yet.
        if (!editableColumn(c.column))
            return int(ErrNo::InvalidCall);
        set << c.column + QStringLiteral(" = ?");
        params << c.value;
    }
    // With no columns the SQL would be malformed, so nothing is run and it counts as success.
    if (set.isEmpty())
        return 0;
    // The id goes last, for the mark in WHERE: Name and Private give "SET Name = ?, Private = ?
    // WHERE ForumID = ?" with three parameters.
    params << forumId;
    return db.Execute(QStringLiteral("UPDATE Forums SET ") + set.join(QStringLiteral(", ")) + QStringLiteral(" WHERE ForumID = ?"),
                      params);
}

std::optional<bool> ListNameInUse(CDatabase& db, const QString& listName, qint32 exceptForumId)
{
    RecordsetPtr rs = db.OpenRecordset(
        QStringLiteral("SELECT ForumID FROM Forums WHERE UPPER(ListName) = UPPER(?) AND ForumID <> ?"),
        {listName, exceptForumId});
    // A failed query must stay distinct from "not in use", or a duplicate name could be let
    // through.
    if (!rs)
        return std::nullopt;
    return !rs->eof();
}

int SetConferenceWeight(CDatabase& db, qint32 forumId, int weight)
{
    return db.Execute(QStringLiteral("UPDATE Forums SET Weight = ? WHERE ForumID = ?"), {weight, forumId});
}

int AddModerator(CDatabase& db, qint32 userId, qint32 forumId)
{
    return db.Execute(QStringLiteral("INSERT INTO Security (UserId,PermissionId,AccessId) VALUES (?,3,?)"), {userId, forumId});
}

int RemoveModerators(CDatabase& db, qint32 forumId)
{
    // The permission must be part of the condition, or other rights whose AccessID has the same
    // number would go too. When replacing moderators, run this before AddModerator, since it would
    // delete the new rows as well.
    return db.Execute(QStringLiteral("DELETE FROM Security WHERE PermissionID = 3 AND AccessID = ?"), {forumId});
}

int MarkConferenceRead(CDatabase& db, qint32 userId, qint32 forumId, const QDateTime& when)
{
    // Returns 0 even when no row matches, so success does not prove that a mark was set.
    return db.Execute(QStringLiteral("UPDATE User_Forum SET LastAccessDate = ? WHERE UserID = ? AND ForumID = ?"),
                      {when, userId, forumId});
}

int MarkBoardRead(CDatabase& db, qint32 userId, int boardId, const QDateTime& when)
{
    return db.Execute(QStringLiteral("UPDATE User_Forum SET LastAccessDate = ? WHERE UserID = ? AND ForumID IN "
                                     "(SELECT ForumID FROM Forums WHERE BoardID = ?)"),
                      {when, userId, boardId});
}
