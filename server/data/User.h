#pragma once
#include "Catalog.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <optional>

class CUser;

// What loading a user for a request, and moving it to a board, depend on
// besides the user: the board's login mode (2: no login), whether the request
// is already the guest's, and on a board without login the remote address
// that names the user and whether the request carried a password. The
// request layer fills it from its request; outside a request it stays empty.
struct LoginContext {
    quint8 authMode = 0;
    bool isGuest = false;
    QString remoteAddress;
    bool passwordGiven = false;
};

// What GetUserInfo answers: whether the user was loaded, and whether the
// request is the guest's (it was, or the login is "guest").
struct UserLoad {
    bool loaded = false;
    bool isGuest = false;
    explicit operator bool() const { return loaded; }
};

// Passwords are kept as Argon2id hash strings of the password in upper case
// (passwords compare ignoring letter case), of its first MaxPasswordLength
// characters. HashPassword gives "" when hashing fails (out of memory).
constexpr int MaxPasswordLength = 128;
constexpr int MaxLoginLength = 40;
QString HashPassword(const QString& plain);
// Whether `plain` is the password behind the hash string `stored`. A stored
// value that is not a hash string never matches.
bool VerifyPassword(const QString& plain, const QString& stored);
// Whether a stored value is a hash string (rows written before passwords
// were hashed hold the password itself).
bool IsPasswordHash(const QString& stored);

// The stored password of the guest login: nothing ever compares it.
inline const QString GuestPasswordPlaceholder = QStringLiteral("*guest*");

// One Security row of a user.
struct CAccess {
    enum : qint32 { SysAdmin = 1,
                    Manager = 2,
                    Moderator = 3,
                    PrivateMember = 4 };
    qint32 permissionId = 0;
    qint32 accessId = 0;   // the board for Manager, the conference for Moderator and PrivateMember
};

namespace UserDetail {
// A value of the user that is computed when read. It reads like a field and
// calls like a method: `if (u.isSysAdmin)` and `u.isSysAdmin()` ask the
// same question, of the user's current state. It cannot be copied out of
// its user (it answers for the object it belongs to).
template <typename R, R (CUser::*Get)() const>
class Computed {
public:
    explicit Computed(const CUser* owner) : m_owner(owner) {}
    Computed(const Computed&) = delete;
    Computed& operator=(const Computed&) = delete;
    operator R() const { return (m_owner->*Get)(); }
    R operator()() const { return (m_owner->*Get)(); }

private:
    const CUser* m_owner;
};

// isManager: without a board (or board 0) it asks about the user's current
// board.
template <bool (CUser::*Test)(quint8) const>
class BoardTest {
public:
    explicit BoardTest(const CUser* owner) : m_owner(owner) {}
    BoardTest(const BoardTest&) = delete;
    BoardTest& operator=(const BoardTest&) = delete;
    operator bool() const { return (m_owner->*Test)(0); }
    bool operator()(quint8 board = 0) const { return (m_owner->*Test)(board); }

private:
    const CUser* m_owner;
};
}

// The columns of a user's Users row and the state that a logged-in user
// carries from one request to the next.
struct CUserRecord {
    QList<CAccess> security;   // the user's rights, one entry per Security row
    QString authUser;          // login as handed to GetUserInfo; key of the user cache
    QString firstName;
    QString lastName;
    QString signature;
    qint32 userId = 0;   // 0 for the guest and for users of a board without login
    // A visitor of a board without login: the author id (a Users_Msgs row,
    // never a Users id) of his latest post there, so that he stays its
    // author in later requests; 0 for everybody else.
    qint32 noLoginAuthorId = 0;
    QString homePage;
    QString city;
    QString state;
    QString country;
    QString email;
    qint32 msgsPosted = 0;
    QDateTime firstLogin;   // invalid: none
    QDateTime lastLogin;    // the user's latest request; the cache drops idle users by it
    QString bio;
    qint32 totalConnects = 0;   // successful logins
    quint8 boardId = 0;         // the board the user is on
    bool fullView = false;
    QString tree;               // expanded threads of the conference being listed
    quint8 layout = 0;          // above 0: framed message pages
    qint32 treePos = 0;         // position in the message list
    quint8 digest = 0;          // 0 none, 1 plain, else zipped
    bool showNew = false;       // the message list shows new messages only
    qint32 chatRefresh = 0;     // seconds between refreshes of the built-in chat page
    qint32 chatRoom = 0;        // conference id of the built-in chat room the user is in, 0 none
    QString chatRoomsVisited;   // ids of the chat rooms visited, each after a blank
    QDateTime chatRoomDate;     // when the user entered the current chat room
    // Pages waiting to be shown, oldest first, at most MaxPages. Only users
    // loaded from the database have a queue.
    std::optional<QList<CPage>> pages;
    bool canPage = false;   // accepts pages from other users
    bool reverse = false;   // the message list in reverse order
};

// One user as the server holds it: the Users row, the rights, the state
// between requests and the waiting pages. The request engine keeps one per
// login in the catalogue's user cache; pages make short-lived ones to look
// at another user by id.
//
// The stored password (a hash string) is not a field: only the login proof
// reads it, through storedPassword().
class CUser : public CUserRecord {
    // What the computed members below answer.
    bool sysAdminTest() const;
    bool managerTest(quint8 board) const;

public:
    static constexpr int MaxPages = 5;

    CUser() = default;
    CUser(const CUser& other)
        : CUserRecord(other), m_storedPassword(other.m_storedPassword), m_loginGeneration(other.m_loginGeneration)
    {
    }
    CUser& operator=(const CUser& other)
    {
        CUserRecord::operator=(other);
        m_storedPassword = other.m_storedPassword;
        m_loginGeneration = other.m_loginGeneration;
        return *this;
    }

    // Queues a page; without `priority` only for a user who accepts pages.
    // The oldest page makes room when MaxPages are waiting. A user without a
    // queue (guest, no login) gets nothing.
    void AddPage(const QString& UserName, const QString& msg, bool priority);
    // Registers the user with the chat server for a conference's channel,
    // as an operator when a system administrator, the manager of the user's
    // board or a moderator of the conference. The chat server's reply; ""
    // for an empty channel name or without a chat server.
    QString RegisterUser(QString channelName, qint32 forumId);
    // Whether the user subscribed to the conference's mailing list.
    bool Subscribed(qint32 forumId);
    // The login check. Shortens `user` to MaxLoginLength and `pass` to
    // MaxPasswordLength characters in the caller's variables. 1 the password
    // matches (the row is stamped and marked verified, totalConnects set),
    // 2 it does not (or any failure), 0 there is no such login. An empty
    // password never matches. One check costs at most one password hash
    // verification; a hash made at an older cost is made again on a match.
    //
    // Beside the password a user may hold a temporary one (the password
    // reminder's): until its expiry either password logs in, and logging in
    // with the temporary one makes it the password (a password change: the
    // user's login cookies are revoked).
    // `checkedUserId`, when given, receives the id of the row on a match.
    qint16 CheckPassword(QString& user, QString& pass, qint32* checkedUserId = nullptr);

    // The same check in three steps, so that the hash can be verified off
    // the event loop: BeginPasswordCheck reads the login's row (loop; it
    // shortens `user` and `pass` as CheckPassword does), VerifyPasswordCheck
    // verifies the hash and makes the renewed one when one is due (any
    // thread: it uses its input only), FinishPasswordCheck reads the row
    // again and stamps it (loop). A row whose password changed between the
    // first and the last step is refused. CheckPassword is the three at once.
    //
    // A login that does not exist costs the same hash as one that does (it
    // is verified against a hash of a password nobody has), so that the time
    // of the answer does not tell which logins exist.
    struct PasswordCheck {
        qint16 settled = -1;   // 0 no such login, 2 refused, without a hash; -1 to verify
        bool unknownLogin = false;   // to verify only for the time it takes: the answer is 0
        QString user, pass;    // shortened
        qint32 userId = 0;
        QString stored;      // the row's password: a hash, or an unhashed row's text
        QString temp;        // the hash of the valid temporary password, or ""
        int tempKnown = 0;   // LoginChecks::IsTemporaryPassword of the password given
    };
    struct PasswordVerdict {
        bool match = false;
        QString newHash;   // the hash to store (renewed, or the temporary one)
        bool usedTemp = false;
    };
    static PasswordCheck BeginPasswordCheck(QString& user, QString& pass);
    static PasswordVerdict VerifyPasswordCheck(const PasswordCheck& check);
    qint16 FinishPasswordCheck(const PasswordCheck& check, const PasswordVerdict& verdict, qint32* checkedUserId = nullptr);
    // Stores the hash of a new temporary password for the user, valid until
    // `expiry`, replacing an earlier one. False (reported) on failure, and
    // nothing stored then; an empty password is refused.
    static bool SetTemporaryPassword(qint32 userId, const QString& plain, const QDateTime& expiry);
    // The same with the password's hash already made (HashPassword(plain));
    // an empty hash is refused.
    static bool StoreTemporaryPassword(qint32 userId, const QString& plain, const QString& hash, const QDateTime& expiry);
    // Makes every login proof issued to the user so far useless (log-off,
    // password change): raises the user's LoginGeneration in the row and in
    // the cached entries, and forgets the user's verified pairs. False
    // (reported) on failure.
    static bool RevokeLogins(qint32 userId);
    // Records a login by the user's cookie at `when`: the last login, one
    // more connection, and the account counts as verified. False (reported)
    // on failure.
    static bool RecordCookieLogin(qint32 userId, const QDateTime& when);
    // First name, a blank and the last name (first name alone when the last
    // name is empty or on a board without login, login mode 2).
    QString fullName(quint8 authMode) const;
    // The user's previous visit of the conference; now for a first visit
    // (and for forumId 0); invalid on failure.
    QDateTime GetLastAccess(qint32 forumId);
    // Every visit mark of the user, for the pages that list all conferences
    // of a board. Only conferences whose rows are all marked visited are in
    // it: for the others GetLastAccess has work to do. Empty on failure
    // (reported), so that each conference falls back. The object keeps the
    // marks it read and answers with them until a statement may have
    // changed a mark (VisitMarksVersion), or its userId changed: a topic
    // tree page costs no query.
    QHash<qint32, QDateTime> MarkedLastAccess();
    // The answer GetLastAccess(forumId) gives, from `marks` when it has the
    // conference.
    QDateTime GetLastAccess(const QHash<qint32, QDateTime>& marks, qint32 forumId);
    // Fills the object for a login (or, with `id`, for that user id): on a
    // board without login the remote user, for a guest request the guest,
    // else the database row. Answers whether it was loaded and whether the
    // request is the guest's.
    UserLoad GetUserInfo(const QString& requestLogin, const LoginContext& request = {},
                         std::optional<qint32> id = std::nullopt);
    // Reads the user's rights again.
    void GetUserSecurity();
    // One more message posted, in memory and in the Users row.
    void IncrementMsgsPosted();
    // A Board_User row for the user and the board, or a system administrator.
    bool IsMemberOfBoard(quint8 board) const;
    UserDetail::Computed<bool, &CUser::sysAdminTest> isSysAdmin{this};
    // Manager of the board; without a board (or 0), of the user's current board.
    UserDetail::BoardTest<&CUser::managerTest> isManager{this};
    // Whether the object is a visitor of a board without login (made by
    // GetUserInfo there): the first name "User@" and the address, no stored
    // password.
    bool IsNoLoginVisitor() const;
    // The author id the user's own messages carry on his current board: on a
    // board without login the visitor's noLoginAuthorId (0 for anyone else,
    // a system administrator served as himself included: the author ids
    // there are no user ids), elsewhere his user id. 0 stands for nobody.
    qint32 OwnAuthorId() const;
    // Whether a message with this author id is the user's own.
    bool IsAuthorOf(qint32 authorId) const;
    // Moderator of some conference of the user's current board.
    bool IsModerator() const;
    bool IsModeratorOf(qint32 forumId) const;
    // Moves the user to another board: a closed board only for its members
    // unless `Override`. Resets the chat room and the thread state and
    // records the board and the membership (not for a guest request, nor
    // on a board without login).
    void SetBoardId(quint8 NewId, bool Override, const LoginContext& request = {});
    void SetChatRoom(qint32 NewId);
    void SetChatRefresh(qint32 NewTime);

    // The stored password: the hash string of a user loaded from the
    // database, the guest's placeholder, empty otherwise. For the login
    // proof only; never put it into a page, a log or a script.
    const QString& storedPassword() const { return m_storedPassword; }
    // How many times the user's login proofs were revoked; part of the proof.
    qint32 loginGeneration() const { return m_loginGeneration; }

private:
    void clearProfile();
    void loadNoLogin(const QString& login, const LoginContext& request);
    void loadGuest(const QString& login);
    bool loadFromDatabase(const QString& login, std::optional<qint32> id);

    QString m_storedPassword;
    qint32 m_loginGeneration = 0;
    // The marks MarkedLastAccess read last, for the user id and at the
    // version of the marks they were read for (0: none kept). Copies of the
    // object start without them.
    struct KeptMarks {
        quint64 version = 0;
        qint32 userId = 0;
        QHash<qint32, QDateTime> marks;
    };
    KeptMarks m_keptMarks;
};
