#include "Authentication.h"
#include "CGI.h"
#include "CGIFramework.h"
#include "ChangeGuard.h"
#include "Dispatch.h"
#include "HandOff.h"
#include "FixedPages.h"
#include "RequestStart.h"
#include "Templates.h"
#include "users/Users.h"
#include "common/PercentDecoding.h"
#include "common/Logs.h"
#include "common/MailText.h"
#include "common/Registry.h"
#include "common/Html.h"
#include "common/Passwords.h"
#include "common/SavedKey.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Accounts.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/LoginChecks.h"
#include "server/data/User.h"
#include "server/settings/Settings.h"

#include <QHash>
#include <QLocale>
#include <QTimeZone>
#include <QUrl>

#include "common/Crypto.h"

namespace {

ReminderQueue reminderQueue;

// The cookie key of the settings file in use ([Security] "CookieKey"). A
// key that cannot be saved still serves this run; proofs then last until the
// next start.
SavedKey& cookieKeyStore()
{
    static SavedKey key(QStringLiteral("CookieKey"), Crypto::HmacKeyBytes, SavedKey::Unsaved::ServesThisRun);
    return key;
}

QByteArray cookieKey() { return cookieKeyStore().get(); }

QByteArray proofBytes(const QString& login, const QString& storedPassword, qint32 generation)
{
    const QByteArray key = cookieKey();
    if (key.size() != Crypto::HmacKeyBytes)
        return {};
    // The NULs keep "AB"+"C" and "A"+"BC" apart.
    const QByteArray message =
        login.toUpper().toUtf8() + '\0' + storedPassword.toUtf8() + '\0' + QByteArray::number(generation);
    return Crypto::hmacSha256(key, message);
}

// proofBytes, remembered for the logins last checked: every request of a
// member checks the cookie's proof, and the same one. An entry holds only
// while the stored password, the login generation and the cookie key are
// those it was made with; a full store is emptied.
QByteArray expectedProof(const QString& login, const QString& storedPassword, qint32 generation)
{
    struct Known {
        QString storedPassword;
        qint32 generation;
        QByteArray key;
        QByteArray proof;
    };
    constexpr qsizetype MostKept = 4096;
    thread_local QHash<QString, Known> known;
    const QByteArray key = cookieKey();
    if (key.size() != Crypto::HmacKeyBytes)
        return {};
    if (const auto it = known.constFind(login);
        it != known.cend() && it->generation == generation && it->storedPassword == storedPassword && it->key == key)
        return it->proof;
    QByteArray proof = proofBytes(login, storedPassword, generation);
    if (known.size() >= MostKept)
        known.clear();
    known.insert(login, Known{storedPassword, generation, key, proof});
    return proof;
}

QString encodeCookieText(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("@!$'()*+")));
}

void logLine(CGI& cgi, const QString& text)
{
    QString line = text;
    cgi.LogActivity(line);
}

QString loginOr(const CGI& cgi, const QString& fallback) { return cgi.authUser.isEmpty() ? fallback : cgi.authUser; }

void logWrongPassword(CGI& cgi)
{
    if (!cgi.authUser.isEmpty())
        logLine(cgi, QStringLiteral("Password for user '") + cgi.authUser + QStringLiteral("' incorrect. Authenticate again."));
}

// Password checks under way on worker threads, per address and per login
// (upper case). The failed-login limits learn of a check only when it ends,
// so that checks in flight cannot outrun them: no more than
// FailuresPerLoginAndAddress of them run at once for one address or one
// login.
QHash<QString, int> checksByAddress;
QHash<QString, int> checksByLogin;

void countCheck(QHash<QString, int>& table, const QString& key, int step)
{
    if (key.isEmpty())
        return;
    auto it = table.find(key);
    if (it == table.end()) {
        if (step > 0)
            table.insert(key, step);
        return;
    }
    if ((it.value() += step) <= 0)
        table.erase(it);
}

// The end of a login attempt: the limits learn how it went.
qint16 recordAttempt(const CGI& cgi, const QString& user, const QString& pass, bool rememberPair, bool countAddress,
                     qint16 result, qint32 userId)
{
    if (result == 1) {
        LoginChecks::RecordSuccess(user, cgi.remoteAddress);
        if (rememberPair)
            LoginChecks::RememberVerifiedPair(user, pass, userId);
    } else {
        // An unknown login counts too, for its address: guessing logins is
        // guessing.
        LoginChecks::RecordFailure(user, cgi.remoteAddress, countAddress, result != 0);
    }
    return result;
}

// One login attempt with a password: at most one password hash, none while
// a limit holds the login or the address back (the attempt fails then, and
// a line says so). On a browser-authentication board (`rememberPair`) a
// pair verified a short while ago passes without a hash. `user` and `pass`
// are shortened as CUser::CheckPassword does. `then(cgi, result)` gets what
// CUser::CheckPassword answers: at once when no hash is to be verified, else
// in a later event once a worker thread verified it (HandOff). The row is
// checked for the request's user (`requestUser`: cgi.currentUser at that
// time) or for a user of its own.
void checkLoginAttempt(CGI& cgi, QString& user, QString& pass, bool rememberPair, bool requestUser,
                       std::function<void(CGI&, qint16)> then)
{
    user = user.left(MaxLoginLength);
    pass = pass.left(MaxPasswordLength);
    if (rememberPair) {
        // A pair verified a short while ago passes while its user's row is
        // there under that login; else it is forgotten and checked afresh.
        const qint32 pairUser = LoginChecks::VerifiedPair(user, pass);
        if (pairUser > 0) {
            const std::optional<PublicProfile> row = PublicProfileOf(pairUser);
            if (row && row->login.compare(user, Qt::CaseInsensitive) == 0) {
                then(cgi, 1);
                return;
            }
            LoginChecks::ForgetVerifiedPairs(pairUser);
        }
    }
    // A trusted proxy that did not name its client stands for many clients:
    // its address is not counted.
    const bool countAddress = !IsTrustedProxy(cgi.remoteAddress);
    const LoginChecks::Limit limit = LoginChecks::LoginLimit(user, cgi.remoteAddress, countAddress);
    if (limit != LoginChecks::Limit::None) {
        logLine(cgi, QStringLiteral("Login of '") + user + QStringLiteral("' from ") + cgi.remoteAddress + QStringLiteral(" refused without a check: ") + LoginChecks::LimitText(limit));
        then(cgi, 2);
        return;
    }
    const QString addressKey = countAddress ? cgi.remoteAddress : QString();
    const QString loginKey = user.toUpper();
    const LoginChecks::Limit busy = checksByAddress.value(addressKey) >= LoginChecks::FailuresPerLoginAndAddress
        ? LoginChecks::Limit::Address
        : checksByLogin.value(loginKey) >= LoginChecks::FailuresPerLoginAndAddress ? LoginChecks::Limit::Login
                                                                                   : LoginChecks::Limit::None;
    if (busy != LoginChecks::Limit::None) {
        logLine(cgi, QStringLiteral("Login of '") + user + QStringLiteral("' from ") + cgi.remoteAddress + QStringLiteral(" refused without a check: ") + LoginChecks::LimitText(busy));
        then(cgi, 2);
        return;
    }
    const CUser::PasswordCheck check = CUser::BeginPasswordCheck(user, pass);
    if (check.settled >= 0) {
        then(cgi, recordAttempt(cgi, check.user, check.pass, rememberPair, countAddress, check.settled, 0));
        return;
    }
    // The hash is verified on a worker thread; the row is read again and
    // stamped on the loop afterwards.
    countCheck(checksByAddress, addressKey, 1);
    countCheck(checksByLogin, loginKey, 1);
    HandOff(
        cgi, [check] { return CUser::VerifyPasswordCheck(check); },
        [check, rememberPair, countAddress, requestUser, then, addressKey, loginKey](
            CGI& c, Async::Outcome<CUser::PasswordVerdict> outcome) {
            countCheck(checksByAddress, addressKey, -1);
            countCheck(checksByLogin, loginKey, -1);
            CUser own;
            CUser& checker = requestUser && c.currentUser ? *c.currentUser : own;
            qint32 userId = 0;
            const qint16 result = outcome.ok() ? checker.FinishPasswordCheck(check, *outcome.value, &userId) : qint16(2);
            if (!outcome.ok())
                LogError(QStringLiteral("CheckPassword"), outcome.error);
            then(c, recordAttempt(c, check.user, check.pass, rememberPair, countAddress, result, userId));
        });
}

// The login cookies after a form login: "PX-User" always, the proof
// "PX-Pass" only when a password was given.
void writeLoginCookies(CGI& cgi, const QString& login, const QString& proof, bool keep)
{
    const QString tail = keep ? QStringLiteral("; path=/; expires=") + KeptLoginExpiry(QDateTime::currentDateTimeUtc())
                              : QStringLiteral("; path=/");
    cgi.SendLine(QStringLiteral("Set-Cookie: PX-User=") + encodeCookieText(login) + tail + QStringLiteral("; SameSite=Lax"));
    if (!proof.isEmpty())
        cgi.SendLine(QStringLiteral("Set-Cookie: PX-Pass=") + proof + tail + QStringLiteral("; HttpOnly; SameSite=Lax"));
}

// The command path the login form carried in its hidden field. The page is
// only shown, as a GET would show it: a login never carries out a command
// (the form's fields stay with the login, and nothing is changed).
void takeNextCommand(CGI& cgi)
{
    const QString hidden = GetFormField(cgi, QStringLiteral("HIDDEN"));
    if (hidden.isEmpty() || hidden.contains(QStringLiteral("NEW"), Qt::CaseInsensitive)
        || hidden.contains(QStringLiteral("login"), Qt::CaseInsensitive))
        return;
    SetPlace(cgi, hidden);
    cgi.continuesLogin = true;
}

void rewindWithOkHeader(CGI& cgi)
{
    cgi.response.Rewind();
    OutputLine(cgi, QStringLiteral("HTTP/1.0 200 OK"));
    OutputLine(cgi, QStringLiteral("Content-type: text/html"));
    cgi.headerSent = true;
}

// The answer to a password reminder ("EmailPass.HTML"), whatever became of it.
void sendReminderPage(CGI& cgi)
{
    cgi.SendHeader();
    const QString path = GetHTMLFile(cgi, QStringLiteral("EmailPass.HTML"), true);
    if (path.isEmpty())
        return;
    cgi.SendLine(FillTemplate(cgi, ReadFile(cgi, path), {}));
}

// The registration form, asked for through browser authentication.
void sendNewUserForm(CGI& cgi)
{
    logLine(cgi, QStringLiteral("Sending new user form"));
    RunPage(cgi, QStringLiteral("PX_UserNew"), PX_UserNew);
}

// A login that matches nobody: is the visitor new?
void askIfNew(CGI& cgi)
{
    logLine(cgi, QStringLiteral("Asking ") + loginOr(cgi, QStringLiteral("user")) + QStringLiteral(" if new to system"));
    RunPage(cgi, QStringLiteral("PX_UserNewPrompt"), PX_UserNewPrompt);
}

// Loads a user by login; the request stays what it was (a login "guest"
// does not make it the guest's).
bool loadUser(CUser& user, const QString& login, bool guestRequest)
{
    LoginContext request;
    request.isGuest = guestRequest;
    return user.GetUserInfo(login, request).loaded;
}

template <typename F>
void guarded(CGI& cgi, const char* name, F&& body)
{
    const QString outer = std::exchange(cgi.page, QString::fromLatin1(name));
    try {
        body();
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QString::fromLatin1(name), e);
    }
    cgi.page = outer;
}

// A browser login once its password is checked: `result` as
// CUser::CheckPassword answers.
void browserAfterCheck(CGI& cgi, qint16 result, bool pathNew)
{
    if (result == 1) {
        if (!cgi.isGuest)
            cgi.loginProven = true;
        DispatchCommand(cgi);
        return;
    }
    if (result == 2) {
        logWrongPassword(cgi);
        Auth_BrowserSendPage(cgi);
        return;
    }
    if (pathNew) {
        sendNewUserForm(cgi);
        return;
    }
    if (cgi.logicalPath.contains(QStringLiteral("RETRY"), Qt::CaseInsensitive)) {
        logLine(cgi, loginOr(cgi, QStringLiteral("User")) + QStringLiteral(" is retrying password"));
        Auth_BrowserSendPage(cgi);
        return;
    }
    askIfNew(cgi);
}

// Whether the login whose cookies were just proven is a system
// administrator: by the row the proof check read, else by the cached entry
// that answered it (one loaded from the database: it holds the stored
// password the proof was checked against).
bool provenSysAdmin(const QString& login, const std::shared_ptr<CUser>& row)
{
    if (row)
        return row->isSysAdmin;
    const std::shared_ptr<CUser>* cached = oCatalog ? oCatalog->users.find(login) : nullptr;
    return cached && *cached && !(*cached)->storedPassword().isEmpty() && (*cached)->isSysAdmin;
}

// A system administrator whose cookies proved his login on a board without
// login keeps his rights there: his row (read by the proof check) becomes
// the cached entry of his login in place of one made for a board without
// login, and the dispatcher hands a proven request that entry as it is.
// When the check answered from the cached entry (one with a stored
// password, made on a board with login) that entry is already the user
// himself.
void serveSysAdminAsHimself(const QString& login, const std::shared_ptr<CUser>& row)
{
    if (!row || !oCatalog)
        return;
    if (std::shared_ptr<CUser>* cached = oCatalog->users.find(login))
        *cached = row;
    else
        oCatalog->users.add(login, row);
}

// A request on a board without login: the visitor named by the remote
// address, unless the cookies prove the login of a system administrator,
// who is served as himself. Any other login, proven or not, is the visitor:
// the entry of a login (a manager's, a member's) never serves a board
// without login, so nothing done there lands in it.
void noAuthAfterCheck(CGI& cgi)
{
    rewindWithOkHeader(cgi);
    SendBoardCookie(cgi);
    OutputLine(cgi, QString());
    takeNextCommand(cgi);

    const QString login = CookieLogin(cgi.cookie);
    if (!login.isEmpty()) {
        const QString proof = CookieValue(cgi.cookie, QStringLiteral("PX-Pass")).value_or(QString());
        std::shared_ptr<CUser> row;
        if (CheckLoginProof(login, proof, cgi.isGuest, &row) == 1 && provenSysAdmin(login, row)) {
            cgi.authUser = login;
            cgi.authPass = proof;
            cgi.loginProven = true;
            cgi.provenByCookie = true;
            serveSysAdminAsHimself(login, row);
        }
    }
    DispatchCommand(cgi);
}

}   // namespace

// ---- cookies ----

std::optional<QString> CookieValue(const QString& header, const QString& name)
{
    // The pairs between ";" are looked at in place; only the one asked for
    // is copied out.
    for (qsizetype start = 0;;) {
        qsizetype end = header.indexOf(QLatin1Char(';'), start);
        if (end < 0)
            end = header.size();
        const QStringView pair = QStringView(header).mid(start, end - start);
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        if ((eq < 0 ? pair : pair.left(eq)).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
            if (eq < 0)
                return QString();
            return header.mid(start, end - start).mid(eq + 1).trimmed();
        }
        if (end == header.size())
            return std::nullopt;
        start = end + 1;
    }
}

namespace {
// The login a "PX-User" cookie's value names, and whether it is the guest's.
QString loginOfCookie(const QString& value) { return PercentDecoded(value.toUtf8(), PercentReading::Escapes); }
bool isGuestCookie(const std::optional<QString>& value) { return value && *value == QLatin1String("guest"); }
}   // namespace

QString CookieLogin(const QString& header)
{
    const std::optional<QString> value = CookieValue(header, QStringLiteral("PX-User"));
    return value ? loginOfCookie(*value) : QString();
}

bool GuestByCookie(const QString& header) { return isGuestCookie(CookieValue(header, QStringLiteral("PX-User"))); }

QString KeptLoginExpiry(const QDateTime& now)
{
    const QDateTime at = now.toUTC().addDays(182);
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(at, QStringLiteral("dddd, dd-MMM-yy hh:mm:ss"))
        + QStringLiteral(" GMT");
}

void SendLoginCookies(CGI& cgi, const QString& login, const QString& proof, bool keep)
{
    writeLoginCookies(cgi, login, proof, keep);
}

// ---- login proof ----

std::optional<QString> CookieKeyFault() { return cookieKeyStore().fault(); }

QString LoginProof(const QString& login, const QString& storedPassword, qint32 generation)
{
    return QString::fromLatin1(proofBytes(login, storedPassword, generation).toHex());
}

QString LoginProof(const QString& login, const CUser& user)
{
    return LoginProof(login, user.storedPassword(), user.loginGeneration());
}

bool ProofMatches(const QString& proof, const QString& login, const QString& storedPassword, qint32 generation)
{
    if (storedPassword.isEmpty() || proof.size() != 2 * Crypto::HmacBytes || !IsHexText(proof))
        return false;
    const QByteArray presented = QByteArray::fromHex(proof.toLatin1());
    const QByteArray expected = expectedProof(login, storedPassword, generation);
    if (presented.size() != Crypto::HmacBytes)
        return false;
    return Crypto::equalConstantTime(presented, expected);
}

bool ProofMatches(const QString& proof, const QString& login, const CUser& user)
{
    return ProofMatches(proof, login, user.storedPassword(), user.loginGeneration());
}

qint16 CheckLoginProof(const QString& login, const QString& proof, bool guestRequest, std::shared_ptr<CUser>* row)
{
    if (login.isEmpty())
        return 0;
    if (oCatalog) {
        // An entry made on a board without login holds no stored password:
        // the database row answers then.
        const std::shared_ptr<CUser>* cached = oCatalog->users.find(login);
        if (cached && !(*cached)->storedPassword().isEmpty())
            return ProofMatches(proof, login, **cached) ? 1 : 2;
    }
    auto user = std::make_shared<CUser>();
    if (!loadUser(*user, login, guestRequest))
        return 0;
    if (!ProofMatches(proof, login, *user))
        return 2;
    CUser::RecordCookieLogin(user->userId, QDateTime::currentDateTime());
    // The user holds the login count just made, as after a password check.
    if (const std::optional<PublicProfile> counted = PublicProfileOf(user->userId))
        user->totalConnects = counted->totalConnects;
    if (row)
        *row = std::move(user);
    return 1;
}

void SetReminderQueue(ReminderQueue queue) { reminderQueue = std::move(queue); }

// ---- the modes ----

namespace {

// The login form again, for a request that presented no usable login.
void askForLogin(CGI& cgi)
{
    cgi.currentUser = std::make_shared<CUser>();
    logLine(cgi, QStringLiteral("Authenticating user"));
    Auth_CookieSendPage(cgi, false);
}

// Whether the cookies are a valid proof for the cached entry of the login:
// then neither the password nor the row is looked at.
bool provenByCachedEntry(const CGI& cgi)
{
    if (!oCatalog)
        return false;
    const std::shared_ptr<CUser>* cached = oCatalog->users.find(cgi.authUser);
    return cached && ProofMatches(cgi.authPass, cgi.authUser, **cached);
}

// The check of the presented login, handed to `then`: 1 accepted, 2 wrong
// password or proof, 0 no such login. The guest's entry is accepted as it
// is; a typed password is verified off the event loop (`then` runs in a
// later event).
void checkPresentedLogin(CGI& cgi, bool formLogin, std::function<void(CGI&, qint16)> then)
{
    if (cgi.isGuest) {
        cgi.currentUser->boardId = cgi.currentBoardId;
        then(cgi, 1);
    } else if (formLogin) {
        checkLoginAttempt(cgi, cgi.authUser, cgi.authPass, false, true, std::move(then));
    } else {
        std::shared_ptr<CUser> row;
        const qint16 result = CheckLoginProof(cgi.authUser, cgi.authPass, cgi.isGuest, &row);
        // A proof of a login that was not cached counted a login: the
        // request's own user (a new object, never a cached entry) shows it.
        if (row && cgi.currentUser)
            cgi.currentUser->totalConnects = row->totalConnects;
        then(cgi, result);
    }
}

// After an accepted form login: the "200 OK" header with the login cookies
// and the board cookie, then the page the form continues to, only shown.
void startFormLoginAnswer(CGI& cgi, bool keep)
{
    QString proof;
    if (!cgi.authPass.isEmpty()) {
        if (cgi.isGuest) {
            proof = LoginProof(cgi.authUser, GuestPasswordPlaceholder, 0);
        } else {
            // The proof is made from the row's stored hash, which the check
            // may just have renewed.
            CUser stored;
            if (loadUser(stored, cgi.authUser, cgi.isGuest))
                proof = LoginProof(cgi.authUser, stored);
        }
    }
    rewindWithOkHeader(cgi);
    writeLoginCookies(cgi, cgi.authUser, proof, keep);
    SendBoardCookie(cgi);
    OutputLine(cgi, QString());
    // The password itself goes no further than the check.
    cgi.authPass = proof;
    takeNextCommand(cgi);
    cgi.continuesLogin = true;
}

// The answer to a checked login: the page asked for, the failed-login form,
// the login form for a retry, or the question whether the visitor is new.
void answerCheckedLogin(CGI& cgi, qint16 result, const PresentedLogin& login)
{
    if (result == 1) {
        if (!cgi.isGuest)
            cgi.loginProven = true;
        if (login.formLogin)
            startFormLoginAnswer(cgi, login.keep);
        DispatchCommand(cgi);
        return;
    }
    if (result == 2) {
        logWrongPassword(cgi);
        Auth_CookieSendPage(cgi, true);
        return;
    }
    if (!cgi.logicalPath.isEmpty() && cgi.logicalPath.contains(QStringLiteral("RETRY"), Qt::CaseInsensitive)) {
        logLine(cgi, loginOr(cgi, QStringLiteral("User")) + QStringLiteral(" is retrying password"));
        Auth_CookieSendPage(cgi, false);
        return;
    }
    askIfNew(cgi);
}

}   // namespace

PresentedLogin PresentedCookieLogin(const QString& logicalPath, const QString& cookieHeader, const LoginFormFields& form)
{
    PresentedLogin p;
    // Each cookie read once; the login as CookieLogin and GuestByCookie take it.
    const std::optional<QString> user = CookieValue(cookieHeader, QStringLiteral("PX-User"));
    const bool hasUser = user.has_value();
    const std::optional<QString> pass = CookieValue(cookieHeader, QStringLiteral("PX-Pass"));
    if (logicalPath.contains(QStringLiteral("/guests"), Qt::CaseInsensitive)) {
        p.source = PresentedLogin::Source::GuestEntry;
        p.isGuest = true;
        p.name = QStringLiteral("guest");
        p.password = GuestPasswordPlaceholder;
        p.formLogin = true;
    } else if (logicalPath.endsWith(QStringLiteral("/login"), Qt::CaseInsensitive)) {
        p.source = PresentedLogin::Source::LoginForm;
        p.name = form.name;
        p.password = form.password;
        p.keep = form.keep;
        p.formLogin = !p.name.isEmpty() || !p.password.isEmpty();
    } else {
        p.isGuest = isGuestCookie(user);
    }

    if (!hasUser && !pass && p.name.isEmpty())
        return p;
    // Cookies come as a pair, or not at all.
    if (!p.formLogin && hasUser != pass.has_value())
        return p;
    if (p.name.isEmpty() && hasUser) {
        p.name = loginOfCookie(*user);
        if (p.name.isEmpty())
            return p;
        if (pass)
            p.password = *pass;
    }
    p.complete = true;
    return p;
}

void Auth_Cookies(CGI& cgi)
{
    guarded(cgi, "Auth_Cookies", [&] {
        LoginFormFields form;
        form.name = GetFormField(cgi, QStringLiteral("Name"));
        form.password = GetFormField(cgi, QStringLiteral("Pass"));
        form.keep = FormFieldPresent(cgi, QStringLiteral("savelogin"));
        const PresentedLogin login = PresentedCookieLogin(cgi.logicalPath, cgi.cookie, form);
        cgi.isGuest = login.isGuest;
        if (login.source == PresentedLogin::Source::GuestEntry)
            cgi.queryString.clear();
        // A login form sent from another site would log this browser in to an
        // account of that site's choosing: it gets the form.
        if (login.source == PresentedLogin::Source::LoginForm && login.formLogin && !MayChange(cgi)) {
            cgi.currentUser = std::make_shared<CUser>();
            Auth_CookieSendPage(cgi, false);
            return;
        }
        if (!login.complete) {
            askForLogin(cgi);
            return;
        }
        cgi.authUser = login.name;
        cgi.authPass = login.password;
        if (!login.formLogin && provenByCachedEntry(cgi)) {
            cgi.loginProven = true;
            DispatchCommand(cgi);
            return;
        }
        checkPresentedLogin(cgi, login.formLogin,
                            [login](CGI& c, qint16 result) { answerCheckedLogin(c, result, login); });
    });
}

void Auth_Browser(CGI& cgi)
{
    guarded(cgi, "Auth_Browser", [&] {
        cgi.isGuest = cgi.cgiVersion.contains(QStringLiteral("GUEST"), Qt::CaseInsensitive);
        if (WebServerActive) {
            if (cgi.authUser.compare(QStringLiteral("guest"), Qt::CaseInsensitive) == 0
                || cgi.logicalPath.contains(QStringLiteral("/guests"), Qt::CaseInsensitive) || GuestByCookie(cgi.cookie)) {
                cgi.isGuest = true;
                SendGuestCookie(cgi);
                cgi.authUser = QStringLiteral("Guest");
            }
        } else if (!cgi.isGuest) {
            cgi.scriptName = QStringLiteral("$prlx.exe");
        } else {
            cgi.scriptName = QStringLiteral("guest.exe");
            if (!cgi.cgiVersion.contains(QStringLiteral("GUEST)"), Qt::CaseInsensitive)) {
                const qsizetype at = cgi.cgiVersion.indexOf(QStringLiteral("GUEST"), 0, Qt::CaseInsensitive) + 5;
                qsizetype end = at;
                while (end < cgi.cgiVersion.size() && cgi.cgiVersion.at(end).isDigit() && end - at < 4)
                    ++end;
                int number = cgi.cgiVersion.mid(at, end - at).toInt();
                if (number <= 1)
                    number = 1;
                // The board the guest program names must exist.
                if (number > 255 || !oCatalog || !oCatalog->BoardExists(quint8(number))) {
                    PX_BoardBad(cgi);
                    return;
                }
                cgi.currentBoardId = quint8(number);
                cgi.scriptName = QStringLiteral("guest") + QString::number(number) + QStringLiteral(".exe");
            }
            cgi.authUser = QStringLiteral("Guest");
            cgi.currentUser->boardId = cgi.currentBoardId;
        }

        const bool pathNew = cgi.logicalPath.contains(QStringLiteral("NEW"), Qt::CaseInsensitive);
        if (cgi.authUser.isEmpty() && !cgi.isGuest && !pathNew) {
            cgi.currentUser = std::make_shared<CUser>();
            logLine(cgi, QStringLiteral("Authenticate"));
            Auth_BrowserSendPage(cgi);
            return;
        }

        if (cgi.isGuest)
            browserAfterCheck(cgi, pathNew ? 0 : 1, pathNew);
        else
            checkLoginAttempt(cgi, cgi.authUser, cgi.authPass, true, true,
                              [pathNew](CGI& c, qint16 result) { browserAfterCheck(c, result, pathNew); });
    });
}

void Auth_NoAuth(CGI& cgi)
{
    guarded(cgi, "Auth_NoAuth", [&] {
        // A login from the web server (REMOTE_USER, a Basic header) names
        // nobody here: the remote address names the user.
        cgi.authUser = cgi.remoteAddress;
        cgi.authPass.clear();
        noAuthAfterCheck(cgi);
    });
}

void Auth_SendPassword(CGI& cgi)
{
    guarded(cgi, "Auth_SendPassword", [&] {
        const QString name = GetFormField(cgi, QStringLiteral("Name")).trimmed().left(MaxLoginLength);
        if (name.isEmpty()) {
            Auth_CookieSendPage(cgi, false);
            return;
        }
        if (!reminderQueue) {
            logLine(cgi, QStringLiteral("Password reminder not sent: mail is not available"));
            Auth_CookieSendPage(cgi, true);
            return;
        }
        // From here on the answer is the same page, in about the same time,
        // whether the login exists or not, so that the page tells nobody
        // which logins there are.
        if (!LoginChecks::TakeReminder(name)) {
            logLine(cgi, QStringLiteral("Password reminder for '") + name + QStringLiteral("' not sent: one was asked for within 15 minutes"));
            sendReminderPage(cgi);
            return;
        }
        CUser user;
        bool known = loadUser(user, name, cgi.isGuest) && !user.email.trimmed().isEmpty() && user.userId > 0;
        if (known) {
            // An address the mail cannot go to (kept before the address
            // rule) gets no temporary password: the reminder could not
            // reach its owner, and the old password stays good.
            const MailAddress address = CheckMailAddress(user.email);
            if (!address.ok()) {
                LogError(QStringLiteral("Auth_SendPassword"),
                         RuntimeError(ErrNo::InvalidCall, QStringLiteral("Password reminder for user #") + QString::number(user.userId)
                                          + QStringLiteral(" not sent: the address \"") + user.email
                                          + QStringLiteral("\" kept with the login is refused. ") + address.refusal));
                known = false;
            }
        }
        QString temporary;
        if (known) {
            try {
                temporary = MakeTempPassword();
            } catch (const RuntimeError& e) {
                LogError(QStringLiteral("Auth_SendPassword"), e);
            }
        }
        // The temporary password's hash is made on a worker thread; an
        // unknown login costs the same hash, of a password nobody gets.
        const QString hashed = !temporary.isEmpty() ? temporary : QString::fromLatin1(Crypto::randomBytes(12).toHex());
        const bool hashWanted = !known || !temporary.isEmpty();
        const auto store = [name, known, temporary, userId = user.userId](CGI& c, const QString& hash) {
            if (!known) {
                logLine(c, QStringLiteral("Password reminder for '") + name
                               + QStringLiteral("' not sent: no such login with an e-mail address the mail can go to"));
                sendReminderPage(c);
                return;
            }
            const bool queued = !temporary.isEmpty() && reminderQueue
                && CUser::StoreTemporaryPassword(userId, temporary, hash,
                                                 QDateTime::currentDateTime().addSecs(qint64(TemporaryPasswordHours) * 3600))
                && reminderQueue(userId, temporary);
            logLine(c, QStringLiteral("Password reminder for user #") + QString::number(userId) + (queued ? QStringLiteral(" queued") : QStringLiteral(" not sent: it could not be made or queued")));
            sendReminderPage(c);
        };
        if (!hashWanted) {
            store(cgi, QString());
            return;
        }
        HandOff(
            cgi, [hashed] { return HashPassword(hashed); },
            [store](CGI& c, Async::Outcome<QString> outcome) { store(c, outcome.ok() ? *outcome.value : QString()); });
    });
}

void Auth_CookieSendPage(CGI& cgi, bool failed)
{
    guarded(cgi, "Auth_CookieSendPage", [&] {
        QString target = cgi.logicalPath;
        if (!cgi.queryString.isEmpty())
            target += QLatin1Char('?') + cgi.queryString;
        const QString path =
            GetHTMLFile(cgi, failed ? QStringLiteral("LOGINFAILED.HTML") : QStringLiteral("LOGIN.HTML"), true);
        if (path.isEmpty())
            return;
        cgi.SendHeader();
        QString text = ReadFile(cgi, path);
        // The asked-for address (what the user typed) is a value of the page.
        const QString targetMarker = QStringLiteral("<PX-LOGINTARGET>");
        ReplaceStr(text, QStringLiteral("</form>"),
                   QStringLiteral("<input name=\"hidden\" type=\"hidden\" value=\"") + targetMarker + QStringLiteral("\"></form>"));
        // The form's links name the board: "$PRLX.EXE" stands for the
        // program and the board while the form is filled.
        const QString keptScriptName = cgi.scriptName;
        if (!cgi.currentBoardAlias.isEmpty())
            cgi.scriptName += QStringLiteral("/~") + cgi.currentBoardAlias;
        try {
            text = FillTemplate(cgi, text, {{targetMarker, HtmlEscape(target)}});
        } catch (...) {
            cgi.scriptName = keptScriptName;
            throw;
        }
        cgi.scriptName = keptScriptName;
        cgi.SendLine(text);
    });
}

void Auth_BrowserSendPage(CGI& cgi)
{
    guarded(cgi, "Auth_BrowserSendPage", [&] {
        QString realm = SecurityRealm;
        realm.remove(QLatin1Char('"'));
        cgi.response.Rewind();
        OutputLine(cgi, QStringLiteral("HTTP/1.0 401 Unauthorized"));
        OutputLine(cgi, QStringLiteral("Server: ") + LogFormat::OneLine(cgi.serverSoftware));
        OutputLine(cgi, QStringLiteral("WWW-Authenticate: basic realm=\"") + LogFormat::OneLine(realm) + QLatin1Char('"'));
        OutputLine(cgi, QStringLiteral("Content-type: text/html"));
        OutputLine(cgi, QString());
        cgi.headerSent = true;
        const QString name = QStringLiteral("AUTHFAIL.HTML");
        const QString path = GetHTMLFile(cgi, name);
        SendFile(cgi, path.isEmpty() ? cgi.htmlDir + name : path);
    });
}

void SendGuestCookie(CGI& cgi)
{
    rewindWithOkHeader(cgi);
    OutputLine(cgi, QStringLiteral("Set-Cookie: PX-User=guest; path=/; SameSite=Lax"));
    SendBoardCookie(cgi);
    OutputLine(cgi, QString());
}

void Auth_LoginAgain(CGI& cgi)
{
    guarded(cgi, "Auth_LoginAgain", [&] {
        logLine(cgi, QStringLiteral("requested to login as a new user"));
        switch (cgi.authMode) {
        case 2:
            SendNoResponse(cgi);
            break;
        case 1: {
            cgi.SendHeader();
            const QString path = GetHTMLFile(cgi, QStringLiteral("LOGINAGAIN.HTML"));
            if (!path.isEmpty())
                SendFile(cgi, path);
            break;
        }
        case 0:
            if (oCatalog && cgi.currentUser && oCatalog->users.contains(cgi.currentUser->authUser))
                oCatalog->users.remove(cgi.currentUser->authUser);
            Auth_CookieSendPage(cgi, false);
            break;
        default:
            break;
        }
    });
}
