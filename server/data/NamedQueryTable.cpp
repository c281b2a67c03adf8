#include "NamedQuery.h"

// The read queries that callers know by name.
//
// Conventions of the texts below:
// - every argument is a bare token that binding turns into "?";
// - logins and names compare ignoring case (UPPER on both sides), and so do
//   LIKE patterns, on both stores;
// - a flag is true when it is not 0 (-1 and 1 are both written);
// - "today" is the range from local midnight (pTodayStart) to the next one
//   (pTodayEnd), computed by the program, not by the store;
// - text sort keys sort ignoring case with empty values first, as the
//   original engines sorted them; PostgreSQL would otherwise sort by code
//   point and put NULL last;
// - computed columns carry the names callers read; PostgreSQL returns every
//   column name in lower case, which callers do not mind;
// - the single counts return one row with the column "nCount" at position 0.
//
// A second text (server) exists only where the two stores are meant to give
// different rows or columns.

namespace {

struct Row {
    const char* name;
    const char* embedded;
    const char* server;   // nullptr: the embedded text serves both
    const char* tokens;   // the tokens that q1..q4 fill, blank-separated
    const char* table;    // write-back table, or nullptr
    const char* key;
};

// All columns of Forums except its own Name, which ListForums returns as
// ForumName so that "Name" is the creator's login.
#define PX_FORUM_COLUMNS_WITHOUT_NAME                                                                    \
    "f.ForumID, f.BoardID, f.ListName, f.Description, f.Weight, f.Subscribe, f.ArchiveThreshold, "       \
    "f.ArchiveDays, f.AutoVerify, f.Moderated, f.Private, f.CreatorID, f.Created, f.ReadOnly, "          \
    "f.LastPostDate, f.SpellChecking, f.ActiveLinks, f.ActiveImages, f.Chat, f.ChatActiveLinks, "        \
    "f.ChatActiveImages, f.ChatLogging, f.ChatSpotMode, f.ChatSpotPath, f.ChatSpotFreq, f.ChatChannel, " \
    "f.Attachments, f.AttachmentFileLimit, f.AttachmentSizeLimit"

#define PX_ATTACHMENT_COUNT "(SELECT COUNT(*) FROM MessageAttachment a WHERE a.MsgID = m.MsgID) AS Attachments"

// Verified members of the board pBoardId (Board_User), as the user lists take them.
#define PX_VERIFIED_MEMBERS \
    " FROM Users u INNER JOIN Board_User b ON b.UserID = u.UserID WHERE b.BoardID = pBoardId AND u.Verified <> 0"

#define PX_USER_LIST_COLUMNS "SELECT u.UserID, u.Name, u.FirstName, u.LastName, u.City, u.State, u.Country, u.FirstLogin"

const Row rows[] = {
    // ---- boards, conferences, categories ----
    {"ListBoards", "SELECT * FROM Boards ORDER BY UPPER(Name) NULLS FIRST", nullptr, "", "Boards", "BoardID"},
    {"GetBoardById", "SELECT * FROM Boards WHERE BoardID = pBoardId", nullptr, "pBoardId", "Boards", "BoardID"},
    {"ListForums",
     "SELECT f.Name AS ForumName, " PX_FORUM_COLUMNS_WITHOUT_NAME ", u.FirstName, u.LastName, u.Name"
     " FROM Forums f LEFT JOIN Users u ON u.UserID = f.CreatorID"
     " WHERE f.BoardID = pBoardId ORDER BY f.Weight, UPPER(f.Name)",
     nullptr, "pBoardId", nullptr, nullptr},
    {"GetForumById", "SELECT * FROM Forums WHERE ForumID = pForumId", nullptr, "pForumId", "Forums", "ForumID"},
    {"LastPostDate", "SELECT LastPostDate FROM Forums WHERE ForumID = pForumId", nullptr, "pForumId", nullptr, nullptr},
    {"ListCategories", "SELECT * FROM AttachmentCategories ORDER BY CategoryID", nullptr, "", nullptr, nullptr},

    // ---- messages and attachments ----
    // One row per message with its author (kept when the author row is gone)
    // and its number of attachments. The server form puts Name before
    // Attachments, as it always has.
    {"ListMessages",
     "SELECT m.MsgID, m.ForumID, m.UserID, m.ParentMsgId, m.ViaEmail, m.Subject, m.PostDate, m.Verified,"
     " m.TimesRead, m.Anonymous, u.FirstName, u.LastName, u.Email, " PX_ATTACHMENT_COUNT ", u.Name"
     " FROM Messages m LEFT JOIN Users u ON u.UserID = m.UserID"
     " WHERE m.ForumID = pForumId ORDER BY m.MsgID",
     "SELECT m.MsgID, m.ForumID, m.UserID, m.ParentMsgId, m.ViaEmail, m.Subject, m.PostDate, m.Verified,"
     " m.TimesRead, m.Anonymous, u.FirstName, u.LastName, u.Email, u.Name, " PX_ATTACHMENT_COUNT
     " FROM Messages m LEFT JOIN Users u ON u.UserID = m.UserID"
     " WHERE m.ForumID = pForumId ORDER BY m.MsgID",
     "pForumId", nullptr, nullptr},
    // Authors from Users_Msgs (boards without login). The embedded form
    // leaves out a message whose Users_Msgs row is missing; the server form
    // keeps it with empty author columns.
    {"ListMessages2",
     "SELECT m.MsgID, um.Email, um.Name, m.UserID, m.ParentMsgId, m.ViaEmail, m.Subject, m.PostDate,"
     " m.Verified, m.TimesRead, m.Anonymous, " PX_ATTACHMENT_COUNT
     " FROM Messages m INNER JOIN Users_Msgs um ON um.UserID = m.UserID"
     " WHERE m.ForumID = pForumId ORDER BY m.MsgID",
     "SELECT m.MsgID, m.ForumID, m.UserID, m.ParentMsgId, m.ViaEmail, m.Subject, m.PostDate, m.Verified,"
     " m.TimesRead, m.Anonymous, um.Email, um.Name, " PX_ATTACHMENT_COUNT
     " FROM Messages m LEFT JOIN Users_Msgs um ON um.UserID = m.UserID"
     " WHERE m.ForumID = pForumId ORDER BY m.MsgID",
     "pForumId", nullptr, nullptr},
    {"GetMsgById", "SELECT * FROM Messages WHERE MsgID = pMsgId", nullptr, "pMsgId", "Messages", "MsgID"},
    // No row when the author's Users row is gone.
    {"GetMsgByIdVerbose",
     "SELECT DISTINCT m.*, u.FirstName, u.LastName, u.Email, f.BoardID, f.AutoVerify, u.Name"
     " FROM Messages m INNER JOIN Users u ON u.UserID = m.UserID INNER JOIN Forums f ON f.ForumID = m.ForumID"
     " WHERE m.MsgID = pMsgId",
     nullptr, "pMsgId", nullptr, nullptr},
    {"GetMsgByIdVerbose2",
     "SELECT m.*, um.Email, f.BoardID, f.AutoVerify, um.Name"
     " FROM Messages m INNER JOIN Users_Msgs um ON um.UserID = m.UserID INNER JOIN Forums f ON f.ForumID = m.ForumID"
     " WHERE m.MsgID = pMsgId",
     nullptr, "pMsgId", nullptr, nullptr},
    {"MessageCount", "SELECT COUNT(*) AS nCount FROM Messages WHERE ForumID = pForumId AND Verified <> 0", nullptr,
     "pForumId", nullptr, nullptr},
    {"messagenewcount",
     "SELECT COUNT(*) AS nCount FROM Messages WHERE ForumID = pForumId AND Verified <> 0 AND PostDate > pDate",
     nullptr, "pForumId pDate", nullptr, nullptr},
    // Per conference of the board that the user has opened (User_Forum row):
    // the verified messages newer than the user's last visit there.
    {"MessagesNewCountAll",
     "SELECT COUNT(m.MsgID) AS nCount, f.ForumID"
     " FROM Forums f INNER JOIN User_Forum uf ON uf.ForumID = f.ForumID"
     " INNER JOIN Messages m ON m.ForumID = f.ForumID"
     " WHERE f.BoardID = pBoardId AND uf.UserID = pUserId AND m.Verified <> 0 AND m.PostDate > uf.LastAccessDate"
     " GROUP BY f.ForumID",
     nullptr, "pUserId pBoardId", nullptr, nullptr},
    {"MessagesNewCount",
     "SELECT COUNT(m.MsgID) AS nCount, f.ForumID"
     " FROM Forums f INNER JOIN User_Forum uf ON uf.ForumID = f.ForumID"
     " INNER JOIN Messages m ON m.ForumID = f.ForumID"
     " WHERE f.BoardID = pBoardId AND uf.UserID = pUserId AND m.Verified <> 0 AND m.PostDate > uf.LastAccessDate"
     " GROUP BY f.ForumID",
     nullptr, "pUserId pBoardId", nullptr, nullptr},
    {"HiMsgId", "SELECT MsgID FROM Messages ORDER BY MsgID DESC", nullptr, "", nullptr, nullptr},
    {"ListMsgIds", "SELECT MsgID FROM Messages WHERE ForumID = pForumId ORDER BY MsgID", nullptr, "pForumId", nullptr,
     nullptr},
    {"ListMsgIdsDate", "SELECT MsgID FROM Messages WHERE ForumID = pForumId AND PostDate < pDate", nullptr,
     "pForumId pDate", nullptr, nullptr},
    // Every message of the board posted today, verified or not.
    {"SearchToday",
     "SELECT DISTINCT m.PostDate, m.ForumID, m.MsgID, m.Subject, m.Verified, f.Name, f.BoardID"
     " FROM Messages m INNER JOIN Forums f ON f.ForumID = m.ForumID"
     " WHERE f.BoardID = pBoardId AND m.PostDate >= pTodayStart AND m.PostDate < pTodayEnd"
     " ORDER BY m.PostDate, m.MsgID",
     nullptr, "pBoardId", nullptr, nullptr},
    // Verified messages of the board whose subject holds the text, in the
    // listed conferences (an empty list selects nothing).
    {"Search",
     "SELECT DISTINCT m.ForumID, m.PostDate, m.Subject, m.MsgID"
     " FROM Messages m INNER JOIN Forums f ON f.ForumID = m.ForumID"
     " WHERE f.BoardID = pBoardId AND m.Verified <> 0"
     " AND UPPER(m.Subject) LIKE UPPER(pSubjSearch) ESCAPE '\\'"
     " AND m.ForumID IN (pConfs)"
     " ORDER BY m.ForumID, m.PostDate DESC, m.MsgID DESC",
     nullptr, "pBoardId pSubjSearch pConfs", nullptr, nullptr},
    {"ListAttachments", "SELECT Location, Description, CategoryID FROM MessageAttachment WHERE MsgID = pMsgId",
     nullptr, "pMsgId", nullptr, nullptr},
    {"GetUsersMsgById", "SELECT * FROM Users_Msgs WHERE UserID = pUserId", nullptr, "pUserId", nullptr, nullptr},
    {"HiUserId", "SELECT UserID FROM Users_Msgs ORDER BY UserID DESC", nullptr, "", nullptr, nullptr},

    // ---- users, membership and rights ----
    {"CheckPassword",
     "SELECT Verified, Password, LastLogin, TotalConnects, UserID, TempPassword, TempPasswordExpiry FROM Users "
     "WHERE UPPER(Name) = UPPER(pUser)",
     nullptr, "pUser", "Users", "UserID"},
    {"GetUserByName", "SELECT * FROM Users WHERE UPPER(Name) = UPPER(pName)", nullptr, "pName", "Users", "UserID"},
    {"GetUserById", "SELECT * FROM Users WHERE UserID = pUserId", nullptr, "pUserId", "Users", "UserID"},
    {"UserExists", "SELECT Name FROM Users WHERE UPPER(Name) = UPPER(pLogin)", nullptr, "pLogin", nullptr, nullptr},
    {"GetBoardId", "SELECT BoardID, UserID FROM Board_User WHERE UserID = pUserId AND BoardID = pBoardId", nullptr,
     "pUserId pBoardId", nullptr, nullptr},
    {"GetUserSecurity", "SELECT PermissionID, AccessID FROM Security WHERE UserID = pUserId", nullptr, "pUserId",
     nullptr, nullptr},
    {"GetLastAccess", "SELECT LastAccessDate FROM User_Forum WHERE UserID = pUserId AND ForumID = pForumId", nullptr,
     "pUserId pForumId", nullptr, nullptr},
    {"NotifyState", "SELECT Notify FROM User_Forum WHERE ForumID = pForumId AND UserID = pUserId", nullptr,
     "pForumId pUserId", nullptr, nullptr},
    {"Subscribed", "SELECT ForumId FROM User_Lists WHERE ForumId = pForumId AND UserID = pUserId", nullptr,
     "pForumId pUserId", nullptr, nullptr},
    {"ListUsersNames",
     "SELECT UserID, FirstName, LastName, Name FROM Users WHERE Verified <> 0 ORDER BY UPPER(FirstName) NULLS FIRST",
     nullptr, "", nullptr, nullptr},
    {"ListUsersNamesInBoard",
     "SELECT u.UserID, u.FirstName, u.LastName, u.Name" PX_VERIFIED_MEMBERS " ORDER BY UPPER(u.FirstName) NULLS FIRST",
     nullptr, "pBoardId", nullptr, nullptr},
    // Holders of the private-conference right, also when their user row is
    // gone (empty names). The outer SELECT lets the distinct rows sort on an
    // expression, which PostgreSQL refuses inside SELECT DISTINCT.
    {"ListUsersPrivate",
     "SELECT * FROM (SELECT DISTINCT s.UserID, u.FirstName, u.LastName, u.Name"
     " FROM Security s LEFT JOIN Users u ON u.UserID = s.UserID"
     " WHERE s.PermissionID = 4 AND s.AccessID = pForumId) d"
     " ORDER BY UPPER(d.FirstName) NULLS FIRST",
     nullptr, "pForumId", nullptr, nullptr},
    // Members of the board, verified or not, without that right.
    {"ListUsersNotPrivate",
     "SELECT * FROM (SELECT DISTINCT u.UserID, u.FirstName, u.LastName, b.BoardID, u.Name"
     " FROM Users u INNER JOIN Board_User b ON b.UserID = u.UserID"
     " WHERE b.BoardID = pBoardId AND NOT EXISTS (SELECT 1 FROM Security s"
     " WHERE s.UserID = u.UserID AND s.PermissionID = 4 AND s.AccessID = pForumId)) d"
     " ORDER BY UPPER(d.FirstName) NULLS FIRST",
     nullptr, "pForumId pBoardId", nullptr, nullptr},
    {"BoardAdmins", "SELECT DISTINCT UserID, AccessID FROM Security WHERE PermissionID = 2 AND AccessID = pBoardId",
     nullptr, "pBoardId", nullptr, nullptr},
    {"ForumModerators", "SELECT DISTINCT UserID FROM Security WHERE PermissionID = 3 AND AccessID = pForumId", nullptr,
     "pForumId", nullptr, nullptr},
    // The same users in both stores; the embedded store lists the latest
    // login first, the server store by first name.
    {"LoginsToday",
     "SELECT u.LastLogin, u.FirstLogin, u.FirstName, u.LastName, u.City, u.State, u.Country, u.UserID, u.Name,"
     " b.BoardID" PX_VERIFIED_MEMBERS " AND u.LastLogin >= pTodayStart AND u.LastLogin < pTodayEnd"
     " ORDER BY u.LastLogin DESC",
     "SELECT u.LastLogin, u.FirstLogin, u.FirstName, u.LastName, u.City, u.State, u.Country, u.UserID, u.Name,"
     " b.BoardID" PX_VERIFIED_MEMBERS " AND u.LastLogin >= pTodayStart AND u.LastLogin < pTodayEnd"
     " ORDER BY UPPER(u.FirstName) NULLS FIRST",
     "pBoardId", nullptr, nullptr},
    // Top lists go by the home board (Users.BoardID) of existing boards.
    {"Top10Posters",
     "SELECT u.MsgsPosted, u.UserID, u.FirstName, u.LastName, u.Name"
     " FROM Users u INNER JOIN Boards bd ON bd.BoardID = u.BoardID"
     " WHERE bd.BoardID = pBoardId AND u.Verified <> 0 ORDER BY u.MsgsPosted DESC, u.UserID LIMIT 10",
     nullptr, "pBoardId", nullptr, nullptr},
    {"Top10Users",
     "SELECT u.TotalConnects AS Requests, u.UserID, u.FirstName, u.LastName, u.Name"
     " FROM Users u INNER JOIN Boards bd ON bd.BoardID = u.BoardID"
     " WHERE bd.BoardID = pBoardId AND u.Verified <> 0 ORDER BY u.TotalConnects DESC, u.UserID LIMIT 10",
     nullptr, "pBoardId", nullptr, nullptr},
    // The user list pages: by initial letter or by a LIKE pattern of the page's.
    {"listusersbyfirst",
     PX_USER_LIST_COLUMNS PX_VERIFIED_MEMBERS " AND UPPER(SUBSTR(u.FirstName, 1, 1)) = UPPER(pAlpha)"
                                              " ORDER BY UPPER(u.FirstName), UPPER(u.LastName) NULLS FIRST",
     nullptr, "pBoardId pAlpha", nullptr, nullptr},
    {"ListUsersByLast",
     PX_USER_LIST_COLUMNS PX_VERIFIED_MEMBERS " AND UPPER(SUBSTR(u.LastName, 1, 1)) = UPPER(pAlpha)"
                                              " ORDER BY UPPER(u.LastName), UPPER(u.FirstName) NULLS FIRST",
     nullptr, "pBoardId pAlpha", nullptr, nullptr},
    {"ListUsersByLogin",
     "SELECT u.Name, u.UserID, u.City, u.State, u.Country, u.FirstLogin" PX_VERIFIED_MEMBERS
     " AND UPPER(SUBSTR(u.Name, 1, 1)) = UPPER(pAlpha) ORDER BY UPPER(u.Name)",
     nullptr, "pBoardId pAlpha", nullptr, nullptr},
    {"ListUsersBySearchFirst",
     PX_USER_LIST_COLUMNS PX_VERIFIED_MEMBERS " AND UPPER(u.FirstName) LIKE UPPER(pSearch) ESCAPE '\\'"
                                              " ORDER BY UPPER(u.FirstName), UPPER(u.LastName) NULLS FIRST",
     nullptr, "pBoardId pSearch", nullptr, nullptr},
    {"ListUsersBySearchLast",
     PX_USER_LIST_COLUMNS PX_VERIFIED_MEMBERS " AND UPPER(u.LastName) LIKE UPPER(pSearch) ESCAPE '\\'"
                                              " ORDER BY UPPER(u.LastName), UPPER(u.FirstName) NULLS FIRST",
     nullptr, "pBoardId pSearch", nullptr, nullptr},
    {"ListUsersBySearchLogin",
     PX_USER_LIST_COLUMNS PX_VERIFIED_MEMBERS " AND UPPER(u.Name) LIKE UPPER(pSearch) ESCAPE '\\'"
                                              " ORDER BY UPPER(u.Name)",
     nullptr, "pBoardId pSearch", nullptr, nullptr},
    {"ListUsersBySearchEmail",
     "SELECT u.Email, u.UserID, u.Name, u.FirstName, u.LastName, u.City, u.State, u.Country, u.FirstLogin" PX_VERIFIED_MEMBERS " AND UPPER(u.Email) LIKE UPPER(pSearch) ESCAPE '\\' ORDER BY UPPER(u.Email)",
     nullptr, "pBoardId pSearch", nullptr, nullptr},

    // ---- counts for statistics and macros ----
    {"NewUsersTodayBoard",
     "SELECT COUNT(*) AS nCount FROM Users WHERE BoardID = pBoardId AND Verified <> 0"
     " AND FirstLogin >= pTodayStart AND FirstLogin < pTodayEnd",
     nullptr, "pBoardId", nullptr, nullptr},
    // Callers pass a board id; the count covers all boards.
    {"NewUsersToday",
     "SELECT COUNT(*) AS nCount FROM Users WHERE Verified <> 0 AND FirstLogin >= pTodayStart AND FirstLogin < pTodayEnd",
     nullptr, "", nullptr, nullptr},
    {"UsersInBoard",
     "SELECT COUNT(*) AS nCount FROM Users u INNER JOIN Boards bd ON bd.BoardID = u.BoardID"
     " WHERE bd.BoardID = pBoardId AND u.Verified <> 0",
     nullptr, "pBoardId", nullptr, nullptr},
    {"UsersCount", "SELECT COUNT(*) AS nCount FROM Users WHERE Verified <> 0", nullptr, "", nullptr, nullptr},
    {"ForumsCount", "SELECT COUNT(*) AS nCount FROM Forums", nullptr, "", nullptr, nullptr},
    {"MessagesCountAll", "SELECT COUNT(*) AS nCount FROM Messages", nullptr, "", nullptr, nullptr},
    {"TopicsCount", "SELECT COUNT(*) AS nCount FROM Messages WHERE ParentMsgId = 0", nullptr, "", nullptr, nullptr},
    {"PostsToday", "SELECT COUNT(*) AS nCount FROM Messages WHERE PostDate >= pTodayStart AND PostDate < pTodayEnd",
     nullptr, "", nullptr, nullptr},
};

#undef PX_FORUM_COLUMNS_WITHOUT_NAME
#undef PX_ATTACHMENT_COUNT
#undef PX_VERIFIED_MEMBERS
#undef PX_USER_LIST_COLUMNS

QString text(const char* s)
{
    return s ? QString::fromUtf8(s) : QString();
}

}   // namespace

const std::vector<NamedQuery>& NamedQueries()
{
    static const std::vector<NamedQuery> table = [] {
        std::vector<NamedQuery> out;
        out.reserve(std::size(rows));
        for (const Row& r : rows)
            out.push_back({text(r.name), text(r.embedded), text(r.server),
                           text(r.tokens).split(QLatin1Char(' '), Qt::SkipEmptyParts), text(r.table), text(r.key)});
        return out;
    }();
    return table;
}
