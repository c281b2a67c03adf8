/*
 * Reads and checks a user's Users row, and answers questions about rights, visits and boards from
 * the object's state. GetUserInfo fills the object on one of three paths: board without login,
 * guest, or database row. The right tests then go by the security list, which is read separately
 * from the row. A password check runs as begin, verify and finish; only the middle step stays away
 * from the database and the catalogue, which the rest shares through oDatabase and oCatalog. Most
 * database methods catch RuntimeError themselves and answer with a refusing or empty value, so a
 * caller sees a failure as "no", not as an exception.
 */
#include "User.h"
#include "Board.h"
#include "ChatChannels.h"
#include "Database.h"
#include "LoginChecks.h"
#include "MessageRows.h"
#include "common/Logs.h"
#include "common/Registry.h"
#include "common/Text.h"
#include "server/settings/Settings.h"

#include "common/Crypto.h"

#include <limits>

#include <QSet>

namespace {

// The bytes that are hashed: the password as compared, upper case, cut to
// the length a password may have.
QByteArray comparedForm(const QString& plain)
{
    // HashPassword and VerifyPassword both go through this form, so "Secret1" and "sECRET1" give
    // the same bytes. A change to the cut, the case or the encoding would stop hashes already
    // stored from matching. The cut comes before the upper-casing and so counts the characters as
    // given.
    return plain.left(MaxPasswordLength).toUpper().toUtf8();
}

[[noreturn]] void throwNull()
{
    throw RuntimeError(ErrNo::InvalidUseOfNull, QStringLiteral("Invalid use of Null"));
}

// A whole number from a column that must hold one.
qint64 wholeOf(const QVariant& v)
{
    // Null is tested first because a null QVariant would otherwise convert to 0 and pass for a
    // real value.
    if (v.isNull())
        throwNull();
    bool ok = false;
    // Text such as "12" converts directly. Text such as "3.7" fails here, goes through double and
    // is rounded to 4; only what is no number at all is a type mismatch.
    qint64 n = v.toLongLong(&ok);
    if (!ok) {
        const double d = v.toDouble(&ok);
        if (!ok)
            throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
        n = qRound64(d);
    }
    return n;
}

// Both bounds are allowed. Callers check here before they narrow the number, since a plain cast
// would silently wrap: 256 would become 0 in a quint8.
qint64 inRange(qint64 n, qint64 low, qint64 high)
{
    if (n < low || n > high)
        throw RuntimeError(ErrNo::Overflow, QStringLiteral("Overflow"));
    return n;
}

qint32 int32Field(const CRecordset& rs, const QString& column)
{
    return qint32(inRange(wholeOf(rs.Field(column)), std::numeric_limits<qint32>::min(),
                          std::numeric_limits<qint32>::max()));
}

quint8 byteField(const CRecordset& rs, const QString& column)
{
    return quint8(inRange(wholeOf(rs.Field(column)), 0, 255));
}

// Any number other than 0 counts as true, so both 1 and -1 do. A null throws; a column that may be
// empty needs the overload with `whenNull`.
bool flagField(const CRecordset& rs, const QString& column) { return wholeOf(rs.Field(column)) != 0; }

// A flag column that may be empty; `whenNull` is its value then.
bool flagField(const CRecordset& rs, const QString& column, bool whenNull)
{
    const QVariant v = rs.Field(column);
    return v.isNull() ? whenNull : wholeOf(v) != 0;
}

// A null column reads as an empty string, so the caller can't tell the two apart. Where the
// difference matters, requiredText throws instead.
QString textField(const CRecordset& rs, const QString& column)
{
    const QVariant v = rs.Field(column);
    return v.isNull() ? QString() : v.toString();
}

QString requiredText(const CRecordset& rs, const QString& column)
{
    const QVariant v = rs.Field(column);
    if (v.isNull())
        throwNull();
    return v.toString();
}

// The display preferences of guests and of users of boards without login,
// from the "Guest" settings.
struct GuestPreferences {
    bool fullView = false;
    quint8 layout = 0;
    bool reverse = false;
};

// The settings are read again on each call, so a changed value reaches the next guest or no-login
// user that is loaded.
GuestPreferences guestPreferences()
{
    const QString key = Registry::SubKey(QStringLiteral("Guest"));
    GuestPreferences p;
    p.fullView = SettingConvert::toBool(ValueGet(key, QStringLiteral("FullView")));
    p.layout = SettingConvert::toByte(ValueGet(key, QStringLiteral("Layout")));
    p.reverse = SettingConvert::toByte(ValueGet(key, QStringLiteral("Reverse"))) != 0;
    return p;
}

// Returns the error instead of throwing it, so that the `throw` stands in the method that needs
// the database and the compiler sees that the path ends there.
RuntimeError noDatabase()
{
    return RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("Object variable or With block variable not set"));
}

}   // namespace

// ---- passwords ----

bool IsPasswordHash(const QString& stored) { return stored.startsWith(QLatin1String("$argon2")); }

QString HashPassword(const QString& plain)
{
    QByteArray pw = comparedForm(plain);
    const QString hash = Crypto::passwordHash(pw);
    // Wiping comes after the hash is made and before the return, so the upper-cased bytes don't
    // stay behind in freed memory.
    Crypto::wipe(pw);
    return hash;
}

bool VerifyPassword(const QString& plain, const QString& stored)
{
    // A stored value without the hash prefix is refused before any hashing. Rows that still hold
    // plain text are therefore compared in VerifyPasswordCheck, not here.
    if (!IsPasswordHash(stored))
        return false;
    QByteArray pw = comparedForm(plain);
    const bool ok = Crypto::passwordVerify(stored, pw);
    Crypto::wipe(pw);
    return ok;
}

// ---- pages and chat ----

void CUser::AddPage(const QString& UserName, const QString& msg, bool priority)
{
    // Priority passes over the user's own setting only; the test for a queue below still applies.
    if (!priority && !canPage)
        return;
    if (!pages)
        return;
    // Room is made before the append, so the queue never grows past the limit: with 5 pages
    // waiting, the oldest goes and the new one becomes the fifth.
    while (pages->size() >= MaxPages)
        pages->removeFirst();
    CPage page;
    page.name = UserName;
    page.msg = msg;
    pages->append(page);
}

// The channel name is taken by value because it may be changed here: "lobby" becomes "#lobby",
// while "#lobby" stays as it is. The operator flag is worked out from the rights held in memory at
// this moment.
QString CUser::RegisterUser(QString channelName, qint32 forumId)
{
    if (channelName.isEmpty() || !ChatServerStarted)
        return QString();
    if (!channelName.startsWith(QLatin1Char('#')))
        channelName.prepend(QLatin1Char('#'));
    const bool op = sysAdminTest() || managerTest(boardId) || IsModeratorOf(forumId);
    // The chat server gets the login and the operator flag; it never gets
    // the user's password.
    return CurrentChatChannels().RegisterUser(channelName, MakeAlias(authUser), op);
}

void CUser::SetChatRoom(qint32 NewId) { chatRoom = NewId; }

void CUser::SetChatRefresh(qint32 NewTime) { chatRefresh = NewTime; }

// ---- database reads ----

bool CUser::Subscribed(qint32 forumId)
{
    // A missing database is turned into the same exception as a failing query, so both are logged
    // in one place and answer "not subscribed".
    try {
        if (!oDatabase)
            throw noDatabase();
        RecordsetPtr rs = oDatabase->Query(QStringLiteral("Subscribed"), forumId, userId);
        return rs && !rs->eof();
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("Subscribed"), e);
    }
    return false;
}

// Runs the three steps on the calling thread, hashing included. A check already settled by the
// first step returns before any hash is computed.
qint16 CUser::CheckPassword(QString& user, QString& pass, qint32* checkedUserId)
{
    const PasswordCheck check = BeginPasswordCheck(user, pass);
    if (check.settled >= 0)
        return check.settled;
    return FinishPasswordCheck(check, VerifyPasswordCheck(check), checkedUserId);
}

namespace {

// The password and the valid temporary password of the login's row; false
// when there is no row.
bool readPasswords(CRecordset& rs, qint32* rowId, QString* stored, QString* temp)
{
    // With no row the output arguments are left untouched, so the caller must look at the answer
    // before it uses them.
    if (rs.eof())
        return false;
    *rowId = int32Field(rs, QStringLiteral("UserID"));
    const QVariant storedValue = rs.Field(QStringLiteral("Password"));
    *stored = storedValue.isNull() ? QString() : storedValue.toString();
    temp->clear();
    // The temporary password counts only when the query delivers the column, both values are
    // present and the expiry is still ahead. Otherwise `temp` stays empty, and the later steps
    // treat the user as having none.
    if (rs.HasField(QStringLiteral("TempPassword"))) {
        const QVariant tempValue = rs.Field(QStringLiteral("TempPassword"));
        const QVariant expiry = rs.Field(QStringLiteral("TempPasswordExpiry"));
        if (!tempValue.isNull() && !expiry.isNull() && expiry.toDateTime().isValid()
            && expiry.toDateTime() > QDateTime::currentDateTime())
            *temp = tempValue.toString();
    }
    return true;
}

// The hash an unknown login is verified against: of a random password,
// made at the cost of every new hash when it is first needed (on whichever
// thread needs it first; the static makes it once).
const QString& unknownLoginHash()
{
    // The password is 16 random bytes written as 32 hex digits. It goes through HashPassword so
    // that verifying against it costs what a newly made hash costs.
    static const QString hash = HashPassword(QString::fromLatin1(Crypto::randomBytes(16).toHex()));
    return hash;
}

}   // namespace

CUser::PasswordCheck CUser::BeginPasswordCheck(QString& user, QString& pass)
{
    // The caller's own strings are shortened, so whatever it does with them afterwards uses the
    // same login and password that were checked.
    user = user.left(MaxLoginLength);
    pass = pass.left(MaxPasswordLength);
    PasswordCheck check;
    check.user = user;
    check.pass = pass;
    // Refused is the starting answer, so each early return and the catch below refuse without
    // setting anything. Only a path that has read its row, or found there is none, changes it.
    check.settled = 2;
    try {
        if (!oDatabase)
            return check;
        RecordsetPtr rs = oDatabase->Query(QStringLiteral("CheckPassword"), user);
        if (!rs)
            return check;
        // An unknown login with an empty password is settled as 0 at once. With a password it goes
        // on as -1, so that the next step spends the time of a hash before the answer 0 is given.
        if (!readPasswords(*rs, &check.userId, &check.stored, &check.temp)) {
            check.settled = 0;
            if (!pass.isEmpty()) {
                check.unknownLogin = true;
                check.settled = -1;
            }
            return check;
        }
        rs->Close();
        // An empty password never logs in, whatever the row holds.
        if (pass.isEmpty()) {
            LogEvent(QStringLiteral("Password failed"));
            return check;
        }
        // The reminder's temporary password, while it is valid, replaces the
        // password when it is used. Which of the two hashes to verify is
        // told by the temporary password's keyed fingerprint, so that an
        // attempt costs one verification.
        check.tempKnown = check.temp.isEmpty() ? 0 : LoginChecks::IsTemporaryPassword(check.userId, pass);
        // Set last, after all reads have succeeded: an exception before this line leaves the check
        // settled as refused.
        check.settled = -1;
    } catch (const RuntimeError&) {
        // The login is refused; the database object has reported what failed.
    }
    return check;
}

// Works on the check alone and touches neither the database nor the catalogue, which is what lets
// it run on another thread. Whatever has to be stored is handed on in `newHash` and written by
// FinishPasswordCheck.
CUser::PasswordVerdict CUser::VerifyPasswordCheck(const PasswordCheck& check)
{
    PasswordVerdict v;
    if (check.settled >= 0)
        return v;
    if (check.unknownLogin) {
        // The result is dropped on purpose: the call is made for its duration, and the verdict
        // stays "no match".
        VerifyPassword(check.pass, unknownLoginHash());
        return v;
    }
    const QString& pass = check.pass;
    bool rehash = false;
    // The fingerprint decides the order. 1 verifies the temporary hash only, 0 the stored password
    // only, and -1 the stored password first and then the temporary one.
    if (check.tempKnown == 1) {
        v.match = VerifyPassword(pass, check.temp);
        v.usedTemp = v.match;
    } else if (IsPasswordHash(check.stored)) {
        v.match = VerifyPassword(pass, check.stored);
        // A renewed hash is due only after a match, because only then is the given password known
        // to be the right one to hash with the current settings.
        rehash = v.match && Crypto::passwordNeedsRehash(check.stored);
    } else if (!check.stored.isEmpty()) {
        // A row written before passwords were hashed: compared as it was,
        // and hashed now that the user has shown the password.
        v.match = check.stored.toUpper() == pass.toUpper();
        rehash = v.match;
    }
    // A temporary password made before this process started has no
    // fingerprint here: it is tried after the password.
    if (!v.match && check.tempKnown == -1 && VerifyPassword(pass, check.temp)) {
        v.match = true;
        v.usedTemp = true;
        rehash = false;
    }
    // A used temporary password comes first: its hash already exists and is moved to the password
    // column as it is, so no second hash is made.
    if (v.usedTemp)
        v.newHash = check.temp;
    else if (rehash)
        v.newHash = HashPassword(pass);
    return v;
}

// Must get the same check object the verdict was made from. Nothing is written unless the verdict
// matched and the row still holds what was read in the first step.
qint16 CUser::FinishPasswordCheck(const PasswordCheck& check, const PasswordVerdict& verdict, qint32* checkedUserId)
{
    if (check.settled >= 0)
        return check.settled;
    if (check.unknownLogin)
        return 0;
    try {
        if (!verdict.match) {
            LogEvent(QStringLiteral("Password failed"));
            return 2;
        }
        if (!oDatabase)
            return 2;
        // The row is read again because time may have passed while the hash was verified on
        // another thread. This recordset is also the one that is edited below.
        RecordsetPtr rs = oDatabase->Query(QStringLiteral("CheckPassword"), check.user);
        if (!rs)
            return 2;
        qint32 rowId = 0;
        QString stored;
        QString temp;
        if (!readPasswords(*rs, &rowId, &stored, &temp))
            return 0;
        // The verdict was about the passwords the row held when the check
        // began; a change meanwhile (another row, a new password) refuses it.
        if (rowId != check.userId || stored != check.stored || temp != check.temp) {
            LogEvent(QStringLiteral("Password failed"));
            return 2;
        }

        const QVariant before = rs->Field(QStringLiteral("TotalConnects"));
        // A null count starts at 0, so the first login stores 1. The sum is made in 64 bits and
        // then capped: at 2147483647 the count stays there instead of turning negative.
        const qint64 connects = (before.isNull() ? 0 : wholeOf(before)) + 1;
        const qint32 newCount = qint32(qMin<qint64>(connects, std::numeric_limits<qint32>::max()));
        rs->Edit();
        rs->SetField(QStringLiteral("LastLogin"), QDateTime::currentDateTime());
        rs->SetField(QStringLiteral("Verified"), 1);
        rs->SetField(QStringLiteral("TotalConnects"), newCount);
        const QString& newHash = verdict.newHash;
        if (verdict.usedTemp) {
            // A typed null clears the column, so the temporary password can't be used a second
            // time under its old name after it has become the password.
            rs->SetField(QStringLiteral("TempPassword"), QVariant(QMetaType::fromType<QString>()));
            rs->SetField(QStringLiteral("TempPasswordExpiry"), QVariant(QMetaType::fromType<QDateTime>()));
        }
        // An empty `newHash` means there is nothing to replace. That also covers a renewal whose
        // hashing failed: the login still succeeds and the old stored value stays.
        if (!newHash.isEmpty())
            rs->SetField(QStringLiteral("Password"), newHash);
        rs->Update();
        rs->Close();
        totalConnects = newCount;
        // The object's copy is replaced only if it was the password just checked; an object loaded
        // for somebody else keeps its own.
        if (!newHash.isEmpty() && m_storedPassword == stored)
            m_storedPassword = newHash;
        // The user's cached entry serves the request that logged in (and the
        // ones after it): it shows the count too. Only his own row's entry:
        // one made on a board without login stands for whoever names the login.
        if (oCatalog)
            if (const std::shared_ptr<CUser>* cached = oCatalog->users.find(check.user);
                cached && *cached && cached->get() != this && (*cached)->userId == rowId
                && !(*cached)->m_storedPassword.isEmpty() && (*cached)->m_storedPassword != GuestPasswordPlaceholder)
                (*cached)->totalConnects = newCount;
        if (verdict.usedTemp) {
            // Runs after the row has been updated: the fingerprint is dropped, the cached entry
            // gets the new hash, and the older login proofs are revoked last. The caller's id is
            // filled in only after that.
            LoginChecks::ForgetTemporaryPassword(rowId);
            if (oCatalog)
                if (const std::shared_ptr<CUser>* cached = oCatalog->users.find(check.user); cached && *cached && cached->get() != this)
                    (*cached)->m_storedPassword = newHash;
            // The temporary password is now the password: a password change.
            RevokeLogins(rowId);
        }
        if (checkedUserId)
            *checkedUserId = rowId;
        return 1;
    } catch (const RuntimeError&) {
        // The login is refused; the database object has reported what failed.
    }
    return 2;
}

bool CUser::SetTemporaryPassword(qint32 userId, const QString& plain, const QDateTime& expiry)
{
    // The refusals are tested before HashPassword is called, so a request that can't be stored
    // doesn't pay for a hash.
    if (!oDatabase || userId <= 0 || plain.isEmpty())
        return false;
    return StoreTemporaryPassword(userId, plain, HashPassword(plain), expiry);
}

bool CUser::StoreTemporaryPassword(qint32 userId, const QString& plain, const QString& hash, const QDateTime& expiry)
{
    if (!oDatabase || userId <= 0 || plain.isEmpty() || hash.isEmpty())
        return false;
    // Execute answers 0 on success. The fingerprint is remembered only after that, so that none
    // exists for a password the row never received.
    if (oDatabase->Execute(QStringLiteral("UPDATE Users SET TempPassword = ?, TempPasswordExpiry = ? WHERE UserID = ?"),
                           {hash, expiry, userId})
        != 0)
        return false;
    LoginChecks::RememberTemporaryPassword(userId, plain, expiry);
    return true;
}

bool CUser::RevokeLogins(qint32 userId)
{
    // Comes before the tests, so the verified pairs are forgotten even when there is no database
    // or the update fails.
    LoginChecks::ForgetVerifiedPairs(userId);
    if (!oDatabase || userId <= 0)
        return false;
    if (oDatabase->Execute(QStringLiteral("UPDATE Users SET LoginGeneration = COALESCE(LoginGeneration, 0) + 1 "
                                          "WHERE UserID = ?"),
                           {userId})
        != 0)
        return false;
    // The cached entries of the user take the new count, so that the proofs
    // they held stop matching at once.
    if (oCatalog) {
        // The cache is keyed by login and only the id is known here, so all entries are walked.
        // Guests and no-login visitors are passed over because they hold no proof tied to a row. A
        // null count becomes 1 in the row, and a cached entry that read it as 0 also becomes 1, so
        // the two stay equal.
        for (int i = 0; i < oCatalog->users.count(); ++i) {
            const std::shared_ptr<CUser>& entry = oCatalog->users.at(i);
            if (entry && entry->userId == userId && !entry->m_storedPassword.isEmpty()
                && entry->m_storedPassword != GuestPasswordPlaceholder)
                ++entry->m_loginGeneration;
        }
    }
    return true;
}

bool CUser::RecordCookieLogin(qint32 userId, const QDateTime& when)
{
    if (!oDatabase || userId <= 0)
        return false;
    // The count is raised inside the statement, so no earlier read is needed and a null becomes 1.
    // Objects in memory keep the totalConnects they have.
    return oDatabase->Execute(QStringLiteral("UPDATE Users SET LastLogin = ?, Verified = 1, "
                                             "TotalConnects = COALESCE(TotalConnects, 0) + 1 WHERE UserID = ?"),
                              {when, userId})
        == 0;
}

QDateTime CUser::GetLastAccess(qint32 forumId)
{
    const QDateTime now = QDateTime::currentDateTime();
    // Id 0 stands for no conference, so nothing is read or written for it.
    if (forumId == 0)
        return now;
    try {
        if (!oDatabase)
            throw noDatabase();
        // The visit mark comes with the date, so that a row marked already
        // is not written again: the topic tree asks for every conference of
        // the board on every listing.
        RecordsetPtr rs = oDatabase->OpenRecordset(
            QStringLiteral("SELECT LastAccessDate, Flag FROM User_Forum WHERE UserID = ? AND ForumID = ?"), {userId, forumId});
        if (!rs)
            return QDateTime();
        if (!rs->eof()) {
            QDateTime last;
            bool marked = true;
            // Should there be several rows, the date of the last one read is the answer, and a
            // single row without the mark is enough to have them all marked.
            for (; !rs->eof(); rs->MoveNext()) {
                last = rs->Field(QStringLiteral("LastAccessDate")).toDateTime();
                marked = marked && rs->Field(QStringLiteral("Flag")).toInt() == 1;
            }
            rs->Close();
            if (!marked)
                oDatabase->Execute(QStringLiteral("UPDATE User_Forum SET Flag = 1 WHERE UserID = ? AND ForumID = ?"),
                                   {userId, forumId});
            return last;
        }
        // The new row stores the date without a time, while this call answers with the current
        // moment. Later calls answer with what the row holds.
        rs->Close();
        // First visit: the visit starts today, so nothing counts as new yet.
        if (oDatabase->Execute(QStringLiteral("INSERT INTO User_Forum (UserID, ForumID, Flag, LastAccessDate) "
                                              "VALUES (?, ?, 1, ?)"),
                               {userId, forumId, QDate::currentDate()})
            != 0)
            return QDateTime();
        return now;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("User.GetLastAccess"), e);
    }
    return QDateTime();
}

QHash<qint32, QDateTime> CUser::MarkedLastAccess()
{
    // The version is taken before the query. A mark that changes while the rows are read then
    // leaves the kept copy with an old version, and the next call reads again.
    const quint64 version = VisitMarksVersion();
    if (m_keptMarks.version == version && m_keptMarks.userId == userId)
        return m_keptMarks.marks;
    // The old marks are dropped before the read, so a failure can't leave marks of another user or
    // an older version behind.
    m_keptMarks = KeptMarks();
    QHash<qint32, QDateTime> marks;
    try {
        if (!oDatabase)
            throw noDatabase();
        RecordsetPtr rs = oDatabase->OpenRecordset(
            QStringLiteral("SELECT ForumID, LastAccessDate, Flag FROM User_Forum WHERE UserID = ?"), {userId});
        if (!rs)
            return marks;
        // Conferences with an unmarked row are collected and removed after the loop. Removing them
        // at once would fail with two rows for one conference, where a later marked row would put
        // it back.
        QSet<qint32> unmarked;
        for (; !rs->eof(); rs->MoveNext()) {
            const qint32 forumId = rs->Field(QStringLiteral("ForumID")).toInt();
            marks.insert(forumId, rs->Field(QStringLiteral("LastAccessDate")).toDateTime());
            if (rs->Field(QStringLiteral("Flag")).toInt() != 1)
                unmarked.insert(forumId);
        }
        rs->Close();
        for (const qint32 forumId : unmarked)
            marks.remove(forumId);
        m_keptMarks = KeptMarks{version, userId, marks};
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("User.GetLastAccess"), e);
        // Half a result is thrown away, so that the caller asks for each conference singly and
        // doesn't mix read and unread ones.
        marks.clear();
    }
    return marks;
}

QDateTime CUser::GetLastAccess(const QHash<qint32, QDateTime>& marks, qint32 forumId)
{
    // Id 0 skips the map and gets the current time from the other overload. A conference missing
    // from the map goes there too, where its row is marked or created.
    if (forumId != 0) {
        const auto hit = marks.constFind(forumId);
        if (hit != marks.cend())
            return *hit;
    }
    return GetLastAccess(forumId);
}

UserLoad CUser::GetUserInfo(const QString& requestLogin, const LoginContext& request, std::optional<qint32> id)
{
    UserLoad result;
    // Decided before anything is loaded, so the answer about the guest holds even when loading
    // fails.
    result.isGuest = request.isGuest || requestLogin.toLower() == QLatin1String("guest");
    try {
        // The login mode is tested first: on a board without login neither a guest request nor a
        // given id leads to the database row.
        if (request.authMode == 2) {
            loadNoLogin(requestLogin, request);
            result.loaded = true;
            return result;
        }
        // A page that loads another user by id wants that user, also when
        // the request is a guest's.
        if (result.isGuest && !id) {
            loadGuest(requestLogin);
            result.loaded = true;
            return result;
        }
        // The fields are filled one after the other, so an exception midway leaves the earlier
        // ones changed. The object is complete only when `loaded` is true.
        result.loaded = loadFromDatabase(requestLogin, id);
        return result;
    } catch (const RuntimeError& e) {
        LogEvent(QStringLiteral("ERROR: GetUserInfo() Error #") + QString::number(e.number) + QStringLiteral(", ")
                 + e.description);
        LogEvent(QStringLiteral("Failed to get data in GetUserInfo(), Login name invalid?"));
    }
    return result;
}

// A user without a database row: no profile, the guest's display
// preferences, no open threads.
void CUser::clearProfile()
{
    signature.clear();
    homePage.clear();
    city.clear();
    state.clear();
    country.clear();
    email.clear();
    msgsPosted = 0;
    firstLogin = QDateTime::currentDateTime();
    bio.clear();
    // Only the profile and display fields are set here. Identity, stored password and rights
    // belong to the two callers, loadNoLogin and loadGuest.
    const GuestPreferences prefs = guestPreferences();
    fullView = prefs.fullView;
    layout = prefs.layout;
    reverse = prefs.reverse;
    tree.clear();
    treePos = 0;
}

void CUser::loadNoLogin(const QString& login, const LoginContext& request)
{
    // A visitor who gives no login is named by the address. The first name set below and the empty
    // stored password are the two signs IsNoLoginVisitor looks for, so they must change together.
    authUser = login.isEmpty() ? request.remoteAddress : login;
    m_storedPassword.clear();
    m_loginGeneration = 0;
    if (!request.passwordGiven)
        userId = 0;
    firstName = QStringLiteral("User@") + request.remoteAddress;
    lastName.clear();
    clearProfile();
    showNew = false;
    canPage = false;
    // Has to follow the decision about userId, since the rights are read for that id: with a
    // password given the id the object already had is kept, otherwise it is 0.
    GetUserSecurity();
}

void CUser::loadGuest(const QString& login)
{
    authUser = login;
    m_storedPassword = GuestPasswordPlaceholder;
    m_loginGeneration = 0;
    userId = 0;
    noLoginAuthorId = 0;
    // The rights are emptied directly without a query, so an object used for another user before
    // carries none of them into the guest.
    security.clear();
    firstName = QStringLiteral("Guest");
    lastName = QStringLiteral("User");
    clearProfile();
    canPage = false;
}

bool CUser::loadFromDatabase(const QString& login, std::optional<qint32> id)
{
    authUser = login;
    if (!oDatabase)
        throw noDatabase();
    // A given id decides which row is read, even though authUser still takes the login that was
    // passed in. The login is looked up in upper case.
    RecordsetPtr rs = id ? oDatabase->Query(QStringLiteral("GetUserById"), *id)
                         : oDatabase->Query(QStringLiteral("GetUserByName"), login.toUpper());
    if (!rs)
        return false;   // the database object has reported the failure
    const CRecordset& r = *rs;
    m_storedPassword = requiredText(r, QStringLiteral("Password"));
    // A missing column and a null both read as 0, in step with RevokeLogins, which counts up from
    // 0 for a null.
    m_loginGeneration = r.HasField(QStringLiteral("LoginGeneration")) && !r.Field(QStringLiteral("LoginGeneration")).isNull()
        ? int32Field(r, QStringLiteral("LoginGeneration"))
        : 0;
    userId = int32Field(r, QStringLiteral("UserId"));
    noLoginAuthorId = 0;
    firstName = textField(r, QStringLiteral("FirstName"));
    lastName = textField(r, QStringLiteral("LastName"));
    signature = textField(r, QStringLiteral("Signature"));
    homePage = textField(r, QStringLiteral("HomePage"));
    city = textField(r, QStringLiteral("City"));
    state = textField(r, QStringLiteral("State"));
    country = textField(r, QStringLiteral("Country"));
    email = textField(r, QStringLiteral("Email"));
    msgsPosted = int32Field(r, QStringLiteral("MsgsPosted"));
    firstLogin = r.Field(QStringLiteral("FirstLogin")).toDateTime();
    // Holds the time of this load, not the column's value, because the cache measures idleness by
    // it.
    lastLogin = QDateTime::currentDateTime();
    bio = textField(r, QStringLiteral("Bio"));
    fullView = flagField(r, QStringLiteral("FullView"));
    layout = byteField(r, QStringLiteral("Layout"));
    reverse = flagField(r, QStringLiteral("Reverse"), false);
    tree.clear();
    treePos = 0;
    canPage = flagField(r, QStringLiteral("Paging"), true);
    chatRefresh = int32Field(r, QStringLiteral("ChatRefresh"));
    // Very short intervals are raised to 10 seconds: 5 becomes 10, while 0 and values from 10 up
    // stay as stored.
    if (chatRefresh >= 1 && chatRefresh <= 9)
        chatRefresh = 10;
    chatRoom = int32Field(r, QStringLiteral("ChatRoom"));
    chatRoomsVisited = QStringLiteral(" ");
    digest = byteField(r, QStringLiteral("Digest"));
    const QVariant board = r.Field(QStringLiteral("BoardId"));
    // A user without a board is put on board 1. A number that doesn't fit the quint8 id throws
    // instead of wrapping to another board.
    boardId = board.isNull() ? quint8(1) : quint8(inRange(wholeOf(board), 0, 255));
    rs->Close();

    GetUserSecurity();
    // Gives the user an empty queue, which is what allows AddPage to deliver. Loading the same
    // object again drops the pages still waiting.
    pages.emplace();
    return true;
}

void CUser::GetUserSecurity()
{
    // Emptied before the read, so a failure can only leave the user with fewer rights than the
    // rows grant, never with old ones.
    security.clear();
    try {
        if (!oDatabase)
            throw noDatabase();
        RecordsetPtr rs = oDatabase->Query(QStringLiteral("GetUserSecurity"), userId);
        if (!rs)
            return;
        for (; !rs->eof(); rs->MoveNext()) {
            CAccess a;
            a.permissionId = int32Field(*rs, QStringLiteral("PermissionID"));
            a.accessId = int32Field(*rs, QStringLiteral("AccessID"));
            security.append(a);
        }
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("User.GetUserSecurity"), e);
    }
}

void CUser::IncrementMsgsPosted()
{
    // The count in memory stops at the largest qint32 instead of overflowing. It is raised before
    // the row is, and stays raised when the database fails.
    if (msgsPosted < std::numeric_limits<qint32>::max())
        ++msgsPosted;
    try {
        if (!oDatabase)
            throw noDatabase();
        CountPost(*oDatabase, userId);
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CUser: IncrementMsgsPosted"), e);
    }
}

QString CUser::fullName(quint8 authMode) const
{
    if (lastName.isEmpty() || authMode == 2)
        return firstName;
    return firstName + QLatin1Char(' ') + lastName;
}

// ---- rights ----

bool CUser::sysAdminTest() const
{
    for (const CAccess& a : security)
        if (a.permissionId == CAccess::SysAdmin)
            return true;
    return false;
}

bool CUser::managerTest(quint8 board) const
{
    // Board 0 means the user's current one: with boardId 3, managerTest(0) looks for a manager
    // right with access id 3. A system administrator without such a right gets false, so callers
    // ask for both.
    const qint32 target = board != 0 ? board : boardId;
    for (const CAccess& a : security)
        if (a.permissionId == CAccess::Manager && a.accessId == target)
            return true;
    return false;
}

bool CUser::IsNoLoginVisitor() const
{
    return firstName.startsWith(QStringLiteral("user@"), Qt::CaseInsensitive) && m_storedPassword.isEmpty();
}

qint32 CUser::OwnAuthorId() const
{
    const CBoard* board = oCatalog ? oCatalog->board(boardId) : nullptr;
    // On a board without login the user id is not used, as author ids there are of another kind
    // and an equal number would name somebody else.
    if (board && board->authMode == 2)
        return IsNoLoginVisitor() ? noLoginAuthorId : 0;
    return userId;
}

bool CUser::IsAuthorOf(qint32 authorId) const
{
    const qint32 own = OwnAuthorId();
    // The test for above 0 keeps a guest, whose own id is 0, from counting as the author of
    // messages that carry author id 0.
    return own > 0 && authorId == own;
}

bool CUser::IsModerator() const
{
    try {
        const CBoard* board = nullptr;
        for (const CAccess& a : security) {
            if (a.permissionId != CAccess::Moderator)
                continue;
            // The board is looked up once, at the first moderator right, so users without one need
            // no catalogue. A board that isn't found is logged and answers false.
            if (!board) {
                board = oCatalog ? oCatalog->board(boardId) : nullptr;
                if (!board)
                    throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument"));
            }
            if (board->ForumIdExists(a.accessId))
                return true;
        }
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("User.IsModerator"), e);
    }
    return false;
}

bool CUser::IsModeratorOf(qint32 forumId) const
{
    for (const CAccess& a : security)
        if (a.permissionId == CAccess::Moderator && a.accessId == forumId)
            return true;
    return false;
}

bool CUser::IsMemberOfBoard(quint8 board) const
{
    // System administrators are answered from memory, without a query. For others a failing
    // database means "not a member", which keeps a closed board shut.
    if (sysAdminTest())
        return true;
    try {
        if (!oDatabase)
            throw noDatabase();
        RecordsetPtr rs = oDatabase->Query(QStringLiteral("GetBoardId"), userId, int(board));
        return rs && !rs->eof();
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("User.IsMemberOfBoard"), e);
    }
    return false;
}

// ---- board ----

void CUser::SetBoardId(quint8 NewId, bool Override, const LoginContext& request)
{
    // Users without a row, id 0, keep the board they have.
    if (userId == 0)
        return;
    const QString invalid = QStringLiteral("ERROR: SetBoardId(): Attempted to set user's BoardId to ")
        + QString::number(NewId) + QStringLiteral(", which was invalid");
    if (NewId == 0) {
        LogEvent(invalid);
        return;
    }
    // A guest request changes the board in memory only; the thread state stays and nothing is
    // recorded.
    if (request.isGuest) {
        boardId = NewId;
        return;
    }
    // Override skips both the test that the board exists and the one for closed boards. Without it
    // an unknown board is logged, while a closed one is refused silently.
    if (!Override) {
        const CBoard* board = oCatalog ? oCatalog->board(NewId) : nullptr;
        if (!board) {
            LogEvent(invalid);
            return;
        }
        if (board->closed && !IsMemberOfBoard(NewId))
            return;
    }

    // The chat room and the expanded threads belong to the board being left, so they are reset
    // before the new id is set.
    chatRoom = 0;
    tree.clear();
    showNew = false;
    boardId = NewId;
    if (request.authMode == 2)
        return;

    const QString failed = QStringLiteral("ERROR: SetBoardId(): Failed to set BoardId to ") + QString::number(NewId)
        + QStringLiteral(" for ") + authUser;
    // The move in memory has already happened and is not undone when the database fails; the
    // failure is only logged.
    try {
        if (!oDatabase)
            throw noDatabase();
        if (oDatabase->Execute(QStringLiteral("UPDATE Users SET BoardID = ? WHERE UserID = ?"), {int(NewId), userId})
            != 0) {
            LogEvent(failed);
            return;
        }
        // The membership row is inserted only when none is found, so returning to a board doesn't
        // add a second one.
        RecordsetPtr rs = oDatabase->Query(QStringLiteral("GetBoardId"), userId, int(NewId));
        if (!rs) {
            LogEvent(failed);
            return;
        }
        if (rs->eof()
            && oDatabase->Execute(QStringLiteral("INSERT INTO Board_User (UserID, BoardID) VALUES (?, ?)"),
                                  {userId, int(NewId)})
                != 0)
            LogEvent(failed);
    } catch (const RuntimeError&) {
        LogEvent(failed);
    }
}
