/*
 * Keeps one board in memory: Create copies its settings, then LoadForums fills `forums` from the
 * database, keyed by conference id as decimal text. The load reads boardId, showRealNames,
 * chatMode and alias, so those must be set before it runs. The lookups work on that collection
 * alone, and the per-user ones share a single rule, visibleTo. SaveColors goes the other way,
 * writing the board's row first and the fields after it. Conferences are held by shared pointers,
 * so taking one out of `forums` does not destroy it while another holder keeps it.
 */
#include "Board.h"
#include "Catalog.h"
#include "Database.h"
#include "Forum.h"
#include "User.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "server/settings/Settings.h"

#include <QDir>
#include <QRegularExpression>

namespace {
// A null column counts as false, and so does text that is no number, because toLongLong then gives
// 0. Any other number counts as true, -1 as well as 1.
bool flag(const QVariant& v) { return !v.isNull() && v.toLongLong() != 0; }
QString text(const QVariant& v) { return v.isNull() ? QString() : v.toString(); }
}

bool CBoard::SafeAlias(const QString& alias)
{
    // The expression is built once and reused by later calls. An empty alias fails, and so does
    // one of 51 letters; "." and "/" are not in the set, so "../x" fails too.
    static const QRegularExpression ok(QStringLiteral("^[A-Za-z0-9_-]{1,50}$"));
    return ok.match(alias).hasMatch();
}

void CBoard::Create(const Settings& s)
{
    // The loaded trees name their authors by these two settings.
    const bool authorsNamedOtherwise = showRealNames != s.showRealNames || authMode != s.authMode;
    // From here on the old values are overwritten, which is why the comparison above has to come
    // first.
    boardId = s.boardId;
    closed = s.closed;
    showRealNames = s.showRealNames;
    alias = s.alias;
    authMode = s.authMode;
    manager = s.manager;
    name = s.name;
    logOff = s.logOff;
    notifyFrom = s.notifyFrom;
    notifySubject = s.notifySubject;
    chatMode = s.chatMode;
    emailVerify = s.emailVerify;
    // Mode 2 has no login, so the stored paging value is ignored there: a row with paging 1 and
    // authMode 2 gives 0.
    paging = s.authMode == 2 ? 0 : s.paging;

    color1 = s.color1.trimmed();
    color2 = s.color2.trimmed();
    color3 = s.color3.trimmed();
    color4 = s.color4.trimmed();
    color5 = s.color5.trimmed();
    color6 = s.color6.trimmed();
    color7 = s.color7.trimmed();
    // Trimming has turned a value of blanks into an empty one, so it gets the default as well.
    // Only colours 2 and 3 have one; the others may stay empty.
    if (color2.isEmpty())
        color2 = QStringLiteral("#FFFFD9");
    if (color3.isEmpty())
        color3 = QStringLiteral("#D1CDB4");

    // The alias names a folder and a log file: only a plain name may.
    if (SafeAlias(alias)) {
        // mkpath creates missing parent folders and accepts a folder that already exists, so
        // calling Create again does no harm here.
        QDir().mkpath(Paths::installRoot() + QStringLiteral("/HTML/") + alias);
        if (HttpLogging && oLogs)
            oLogs->AddLog(alias, Paths::logsFolder() + QLatin1Char('/') + alias + QStringLiteral(".log"));
    } else {
        // An unfit alias is only logged: Create goes on and loads the conferences all the same.
        WriteErrorLog(QStringLiteral("Board ") + QString::number(boardId) + QStringLiteral(": the alias \"") + alias
                      + QStringLiteral("\" is not a plain name (letters, digits, \"_\" and \"-\"); it gets no template folder or access log"));
    }
    LoadForums();
    // This has to follow LoadForums, which hands kept conferences over with their trees still
    // marked as loaded. Clearing the mark afterwards reaches those too.
    if (authorsNamedOtherwise)
        for (const auto& f : forums)
            f.value->msgsLoaded = false;
}

void CBoard::LoadForums()
{
    try {
        RecordsetPtr rs = oDatabase ? oDatabase->Query(QStringLiteral("ListForums"), int(boardId)) : nullptr;
        if (!rs || rs->eof())
            return;
        // A conference that stays keeps its object, and with it what lives
        // only in memory: its chat lines, its loaded tree, its counts. Pages
        // and users that hold it go on with the same room and tree.
        const KeyedCollection<std::shared_ptr<CForum>> before = forums;
        // `before` holds its own shared pointers, so clearing destroys no conference. One that is
        // not added again below loses its last reference from this board when `before` goes out of
        // scope.
        forums.clear();
        for (; !rs->eof(); rs->MoveNext()) {
            const CRecordset& r = *rs;
            // The null test on Name comes first, so a creator without a user name shows as
            // "Deleted User" even on a board that shows real names.
            QString creatorName;
            if (r.Field(QStringLiteral("Name")).isNull())
                creatorName = QStringLiteral("Deleted User");
            else if (showRealNames)
                creatorName = text(r.Field(QStringLiteral("FirstName"))) + QLatin1Char(' ') + text(r.Field(QStringLiteral("LastName")));
            else
                creatorName = text(r.Field(QStringLiteral("Name")));

            CForum::Settings s;
            s.forumId = r.Field(QStringLiteral("ForumId")).toInt();
            s.boardId = boardId;
            s.name = text(r.Field(QStringLiteral("ForumName")));
            s.description = text(r.Field(QStringLiteral("Description")));
            s.archiveThreshold = r.Field(QStringLiteral("ArchiveThreshold")).toInt();
            s.archiveDays = r.Field(QStringLiteral("ArchiveDays")).toInt();
            s.autoVerify = flag(r.Field(QStringLiteral("AutoVerify")));
            s.moderated = flag(r.Field(QStringLiteral("Moderated")));
            s.isPrivate = flag(r.Field(QStringLiteral("Private")));
            s.creatorId = r.Field(QStringLiteral("CreatorId")).toInt();
            s.creatorName = creatorName;
            s.created = r.Field(QStringLiteral("Created")).toDateTime();
            s.readOnly = flag(r.Field(QStringLiteral("ReadOnly")));
            s.lastPostDate = r.Field(QStringLiteral("LastPostDate")).toDateTime();
            s.chatSpotMode = quint8(r.Field(QStringLiteral("ChatSpotMode")).toInt());
            s.chatSpotPath = text(r.Field(QStringLiteral("ChatSpotPath")));
            s.chatSpotFreq = r.Field(QStringLiteral("ChatSpotFreq")).toInt();
            s.spellChecking = flag(r.Field(QStringLiteral("SpellChecking")));
            s.activeLinks = flag(r.Field(QStringLiteral("ActiveLinks")));
            s.activeImages = flag(r.Field(QStringLiteral("ActiveImages")));
            s.attachments = flag(r.Field(QStringLiteral("Attachments")));
            s.attachmentFileLimit = r.Field(QStringLiteral("AttachmentFileLimit")).toInt();
            s.attachmentSizeLimit = r.Field(QStringLiteral("AttachmentSizeLimit")).toInt();
            s.chatAllowed = flag(r.Field(QStringLiteral("Chat")));
            s.chatActiveLinks = flag(r.Field(QStringLiteral("ChatActiveLinks")));
            s.chatActiveImages = flag(r.Field(QStringLiteral("ChatActiveImages")));
            s.weight = quint8(r.Field(QStringLiteral("Weight")).toInt());
            s.subscribe = flag(r.Field(QStringLiteral("Subscribe")));
            s.chatLogging = flag(r.Field(QStringLiteral("ChatLogging")));
            s.listName = text(r.Field(QStringLiteral("ListName")));
            s.chatChannel = text(r.Field(QStringLiteral("ChatChannel")));
            // The old collection is searched by the same decimal key it was filled with, so id 7
            // is looked up as "7". A match is updated in place, which keeps pointers to it valid.
            const std::shared_ptr<CForum>* kept = before.find(QString::number(s.forumId));
            const std::shared_ptr<CForum> f = kept ? *kept : std::make_shared<CForum>();
            if (kept)
                f->Update(s);
            else
                f->Create(s);
            f->GetMsgCount();
            // The order of `forums` is the order in which the query returns its rows;
            // VisibleForums and the other lists pass it on.
            forums.add(QString::number(f->forumId), f);
            if (chatMode == 1) {
                // One conference whose channel cannot be registered does not
                // keep the others from loading.
                try {
                    f->RegisterChannel(alias);
                } catch (const RuntimeError& e) {
                    LogError(QStringLiteral("CBoard: LoadForums"), e);
                }
            }
        }
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CBoard: LoadForums"), e);
    }
}

bool CBoard::ForumExists(const QString& forum) const { return !forum.isEmpty() && forums.contains(forum); }

bool CBoard::ForumIdExists(qint32 forumId) const
{
    // Compares the ids of the conferences themselves rather than the text keys, walking the whole
    // collection in the worst case.
    for (const auto& f : forums)
        if (f.value->forumId == forumId)
            return true;
    return false;
}

CForum* CBoard::forum(qint32 forumId) const
{
    // The pointer returned is borrowed: it stays valid only while `forums` or someone else holds
    // the conference, so don't keep it across a DeleteForum or LoadForums.
    const auto* f = forums.find(QString::number(forumId));
    return f ? f->get() : nullptr;
}

void CBoard::DeleteForum(qint32 forumId)
{
    // Changes the board in memory only; the rows and files of the conference are the work of
    // BoardStore::DeleteConference. An unknown id is ignored.
    const QString key = QString::number(forumId);
    auto* f = forums.find(key);
    if (!f)
        return;
    // The channel has to be dropped before the removal, because `f` points into the collection and
    // must not be used after it.
    if (chatMode == 1 && !(*f)->chatChannel.isEmpty())
        (*f)->DropChannel();
    forums.remove(key);
}

bool CBoard::visibleTo(const CForum& forum, const CUser& oUser, bool sysAdmin, bool manager) const
{
    // Open conferences are visible to everyone. A private one needs a system administrator, a
    // manager, one of its moderators or, failing these, a user listed in authorizedUsers.
    if (!forum.isPrivate || sysAdmin || manager || oUser.IsModeratorOf(forum.forumId))
        return true;
    for (qint32 id : forum.authorizedUsers)
        if (id == oUser.userId)
            return true;
    return false;
}

std::unique_ptr<KeyedCollection<std::shared_ptr<CForum>>> CBoard::SecureForumList(const CUser& oUser)
{
    try {
        auto list = std::make_unique<KeyedCollection<std::shared_ptr<CForum>>>();
        const bool sysAdmin = oUser.isSysAdmin;
        const bool manager = oUser.isManager;
        // The new collection shares the conference objects with the board, but adding or removing
        // entries in it leaves `forums` as it was.
        for (const auto& f : forums)
            if (visibleTo(*f.value, oUser, sysAdmin, manager))
                list->add(f.key, f.value);
        return list;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CBoard: SecureForumList"), e);
    }
    return nullptr;
}

QList<std::shared_ptr<CForum>> CBoard::VisibleForums(const CUser& oUser)
{
    // Without a keyed collection of its own: the topic tree lists them on
    // every page.
    QList<std::shared_ptr<CForum>> out;
    out.reserve(forums.count());
    const bool sysAdmin = oUser.isSysAdmin;
    const bool manager = oUser.isManager;
    for (const auto& f : forums)
        if (visibleTo(*f.value, oUser, sysAdmin, manager))
            out << f.value;
    return out;
}

QString CBoard::SecureForumListStr(const CUser& oUser)
{
    try {
        // The blanks on both sides let a caller look for a whole id: in " 3 17 " a search for " 7
        // " finds nothing. A user who sees no conference gets " ", which differs from the empty
        // string of a failure.
        QString out = QStringLiteral(" ");
        const bool sysAdmin = oUser.isSysAdmin;
        const bool manager = oUser.isManager;
        for (const auto& f : forums)
            if (visibleTo(*f.value, oUser, sysAdmin, manager))
                out += QString::number(f.value->forumId) + QLatin1Char(' ');
        return out;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CBoard: SecureForumListStr"), e);
    }
    return QString();
}

CForum* CBoard::VisibleForum(const CUser& oUser, qint32 forumId) const
{
    CForum* f = forum(forumId);
    // An unknown id and a conference hidden from this user both give null, so the caller cannot
    // tell them apart.
    return f && visibleTo(*f, oUser, oUser.isSysAdmin, oUser.isManager) ? f : nullptr;
}

void CBoard::SaveColors(const QStringList& colors)
{
    // The count must be exact: the statement has seven colour placeholders, and the loop at the
    // end reads indexes 0 to 6.
    if (colors.size() != 7)
        throw RuntimeError(ErrNo::DbInvalidArgument, QStringLiteral("Seven colours expected"));
    if (!oDatabase)
        throw RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("No database"));
    // An UPDATE that matches no row is not an error in SQL, so the row is looked up first to make
    // a missing board fail.
    RecordsetPtr row = oDatabase->Query(QStringLiteral("GetBoardById"), boardId);
    if (!row || row->eof())
        throw RuntimeError(ErrNo::DbNoCurrentRecord, QStringLiteral("No current record"));
    QVariantList params;
    for (const QString& c : colors)
        params << c;
    // The id goes last because its placeholder stands in the WHERE clause, after the seven
    // colours.
    params << boardId;
    const int rc = oDatabase->Execute(QStringLiteral("UPDATE Boards SET color1 = ?, color2 = ?, color3 = ?, color4 = ?, "
                                                     "color5 = ?, color6 = ?, color7 = ? WHERE BoardID = ?"),
                                      params);
    if (rc != 0)
        throw RuntimeError(rc, QStringLiteral("The colours could not be saved"));
    // Reached only once the update has succeeded, so a failure leaves the fields as they were. The
    // array follows the order of the parameters: index 0 is color1, index 6 is color7.
    QString* fields[] = {&color1, &color2, &color3, &color4, &color5, &color6, &color7};
    for (int i = 0; i < 7; ++i)
        *fields[i] = colors.at(i);
}
