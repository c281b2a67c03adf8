/*
 * Fills the in-memory catalogue from the database and answers lookups on it. A load runs one named
 * query for the boards and then one for the attachment categories, and keys both collections by
 * the decimal id. The lookups read only these collections and the cached users, so they show the
 * state of the last load and not later changes in the store. GetUrl takes a board's alias from the
 * global catalogue, which must therefore exist before an address with a board is asked for.
 */
#include "Catalog.h"
#include "Board.h"
#include "Database.h"
#include "Forum.h"
#include "User.h"
#include "common/Logs.h"
#include "server/settings/Settings.h"
#include "common/ServerName.h"

#include <limits>

CParlorix* oCatalog = nullptr;

namespace {
// A NULL column and an empty one both come out as "", so callers cannot tell them apart.
QString text(const CRecordset& rs, const char* column)
{
    const QVariant v = rs.Field(QString::fromLatin1(column));
    return v.isNull() ? QString() : v.toString();
}
// Any value but 0 counts as set, so 1 and -1 both give true; NULL gives false.
bool flag(const QVariant& v) { return !v.isNull() && v.toLongLong() != 0; }
}

void CFile::Create(const QString& p_location, const QString& p_description, quint8 p_categoryId)
{
    location = p_location;
    description = p_description;
    categoryId = p_categoryId;
}

void CCategory::Create(qint32 p_categoryId, const QString& p_name, const QString& p_image)
{
    categoryId = p_categoryId;
    name = p_name;
    image = p_image;
}

// The database must be open by now: with oDatabase null both loads are skipped and the catalogue
// starts empty.
CParlorix::CParlorix() { GetBoards(); }

void CParlorix::GetBoards()
{
    try {
        RecordsetPtr rs = oDatabase ? oDatabase->Query(QStringLiteral("ListBoards")) : nullptr;
        if (rs) {
            // A query that answers with no rows means there are no boards now;
            // a failed query leaves the boards as they were. A board read
            // again keeps its object, so its conferences keep their chat
            // rooms and trees across a settings save.
            const KeyedCollection<std::shared_ptr<CBoard>> before = boards;
            // The copy shares ownership of the boards, so clearing destroys none of them yet. A
            // board whose row is gone is let go when the copy goes out of scope.
            boards.clear();
            for (; !rs->eof(); rs->MoveNext()) {
                // The id is narrowed to quint8 and written as decimal text, matching the key under
                // which the board was added: 7 is looked up as "7".
                const std::shared_ptr<CBoard>* kept = before.find(QString::number(quint8(rs->Field(QStringLiteral("BoardId")).toInt())));
                const std::shared_ptr<CBoard> board = kept ? *kept : std::make_shared<CBoard>();
                const QVariant chatMode = rs->Field(QStringLiteral("ChatMode"));
                CBoard::Settings s;
                s.boardId = quint8(rs->Field(QStringLiteral("BoardId")).toInt());
                s.closed = flag(rs->Field(QStringLiteral("Private")));
                s.showRealNames = flag(rs->Field(QStringLiteral("ShowRealNames")));
                s.alias = text(*rs, "Alias");
                s.authMode = quint8(rs->Field(QStringLiteral("AuthMode")).toInt());
                s.manager = text(*rs, "Manager");
                s.name = text(*rs, "Name");
                s.logOff = text(*rs, "Logoff");
                s.emailVerify = flag(rs->Field(QStringLiteral("EmailVerify")));
                s.paging = quint8(rs->Field(QStringLiteral("Paging")).toLongLong() != 0 ? 1 : 0);
                s.notifyFrom = text(*rs, "NotifyFrom");
                s.notifySubject = text(*rs, "NotifySubject");
                s.chatMode = chatMode.isNull() ? quint8(0) : quint8(chatMode.toInt());
                s.color1 = text(*rs, "Color1");
                s.color2 = text(*rs, "Color2");
                s.color3 = text(*rs, "Color3");
                s.color4 = text(*rs, "Color4");
                s.color5 = text(*rs, "Color5");
                s.color6 = text(*rs, "Color6");
                s.color7 = text(*rs, "Color7");
                // Create comes before the add because the key is read back from the board itself.
                board->Create(s);
                boards.add(QString::number(board->boardId), board);
            }
        }
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CParlorix: GetBoards"), e);
    }
    // Outside the try block, so the categories are read even when loading the boards failed.
    GetCategories();
}

void CParlorix::GetCategories()
{
    try {
        RecordsetPtr rs = oDatabase ? oDatabase->Query(QStringLiteral("ListCategories")) : nullptr;
        if (!rs)
            return;
        // Cleared only once the query has answered, so a failure keeps the old categories. Unlike
        // boards, categories are made as new objects on each load.
        categories.clear();
        for (; !rs->eof(); rs->MoveNext()) {
            auto c = std::make_shared<CCategory>();
            c->Create(rs->Field(QStringLiteral("CategoryId")).toInt(), text(*rs, "Name"), text(*rs, "Image"));
            categories.add(QString::number(c->categoryId), c);
        }
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CParlorix: GetCategories"), e);
    }
}

bool CParlorix::BoardExists(quint8 boardId) const { return boards.contains(QString::number(boardId)); }

// The id is not narrowed here: 300 is looked up as "300" and finds nothing. The pointer is
// borrowed; the board lives only as long as some shared pointer holds it.
CBoard* CParlorix::board(int boardId) const
{
    const auto* b = boards.find(QString::number(boardId));
    return b ? b->get() : nullptr;
}

bool CParlorix::UserExists(const QString& user) const { return !user.isEmpty() && users.contains(user); }

QString CParlorix::UserExistsById(qint32 userId, bool verbose, quint8 authMode) const
{
    QString found;
    // The loop runs to the end, so when several entries carry this id the last one visited
    // decides.
    for (const auto& e : users)
        if (e.value && e.value->userId == userId)
            found = verbose ? e.value->fullName(authMode) : e.value->authUser;
    return found;
}

bool CParlorix::ListExists(const QString& queryName) const
{
    for (const auto& b : boards)
        for (const auto& f : b.value->forums)
            if (f.value->listName == queryName)
                return true;
    return false;
}

bool CParlorix::CategoryExists(const QString& category) const
{
    return !category.isEmpty() && categories.contains(category);
}

void CParlorix::ClearUsers(const QString& login)
{
    const QString keep = login.toLower();
    // Walks the list of keys rather than the collection, since entries are removed on the way.
    // What is compared is the user's authUser, not the key, so entries of the same user under
    // differently cased keys all stay.
    for (const QString& key : users.keys()) {
        const auto* u = users.find(key);
        if (u && (*u)->authUser.toLower() != keep)
            users.remove(key);
    }
}

void CParlorix::CountCachedPost(qint32 userId)
{
    if (userId <= 0)
        return;
    // One user can be cached under several keys, so the loop goes on after a match. The count
    // stops at the largest qint32, 2147483647, because one more would overflow.
    for (const auto& entry : users)
        if (entry.value && entry.value->userId == userId && entry.value->msgsPosted < std::numeric_limits<qint32>::max())
            ++entry.value->msgsPosted;
}

QString GetUrl(qint32 port, quint8 boardId) { return GetUrl(port, boardId, ScriptName); }

QString GetUrl(qint32 port, quint8 boardId, const QString& scriptName)
{
    try {
        QString url = QStringLiteral("http://") + UrlAuthorityFromServerName(ConfigServerName, port);
        url += ScriptPath + scriptName + QStringLiteral("/~");
        if (boardId != 0) {
            const CBoard* b = oCatalog ? oCatalog->board(boardId) : nullptr;
            // The throw is caught below in this same function: an unknown board is logged and the
            // caller gets "", never a half-built address. With board 0 this block is skipped and
            // the address ends in "/~".
            if (!b)
                throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument"));
            url += b->alias;
        }
        return url;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("GetUrl"), e);
    }
    return QString();
}
