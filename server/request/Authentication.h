#pragma once
#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class CGI;
class CUser;

// How the users of a board prove who they are. After the board is chosen the
// request start calls the procedure of the board's mode (cgi.authMode):
//   0 Auth_Cookies      a login form, then the cookies "PX-User" and "PX-Pass"
//   1 Auth_Browser      HTTP basic authentication, checked here
//   2 Auth_NoAuth       no login: the remote address names the user; only a
//                       system administrator proven by his cookies is served
//                       as himself (cgi.provenByCookie), any other login is
//                       the visitor of his address
//   3 Auth_SendPassword the password reminder form (field "epass", any mode)
// Each establishes cgi.authUser and either calls DispatchCommand or answers
// with a login page or the browser's challenge. Each reports its own
// failures under its own name.
//
// The cookie "PX-Pass" never carries a password: it is the login proof, the
// HMAC-SHA256 of the upper-cased login, the user's stored password hash and
// the user's login generation under the server's cookie key (settings:
// Security, "CookieKey", 32 random bytes in hexadecimal, made at the first
// use when missing), as hexadecimal. A proof stops matching when the
// password or the key changes, and when the user logs off (the generation
// is raised, CUser::RevokeLogins).
//
// Password checks are limited (LoginChecks): failed logins hold a login or
// an address back for a while, and a browser-authentication board checks a
// login/password pair once and then accepts it for a few minutes without a
// password hash.

void Auth_Cookies(CGI& cgi);
void Auth_Browser(CGI& cgi);
void Auth_NoAuth(CGI& cgi);
void Auth_SendPassword(CGI& cgi);
// The login form ("LOGIN.HTML", or "LOGINFAILED.HTML" when `failed`), its
// forms carrying the path asked for in the hidden field "hidden".
void Auth_CookieSendPage(CGI& cgi, bool failed);
// "401 Unauthorized" with the realm and the "AUTHFAIL.HTML" body.
void Auth_BrowserSendPage(CGI& cgi);
// Command "LOGINAGAIN": how to log in as someone else, by mode.
void Auth_LoginAgain(CGI& cgi);
// Header of a guest answer on the internal web server: "200 OK" with the
// guest's "PX-User" cookie and the board cookie. No error handler of its own.
void SendGuestCookie(CGI& cgi);

// ---- cookies ----

// The value of the cookie `name` in a Cookie header: the header is split into
// its "name=value" pairs at ";", and the first pair whose name equals `name`
// (ASCII letter case ignored, blanks around it trimmed) gives its value as
// sent. nullopt when no pair has that name.
std::optional<QString> CookieValue(const QString& header, const QString& name);
// The "Set-Cookie" lines of a login: "PX-User" with the login, and the
// HttpOnly proof "PX-Pass" when `proof` is not empty; kept for 182 days with
// `keep`, else for the browser session. The caller writes the header block.
void SendLoginCookies(CGI& cgi, const QString& login, const QString& proof, bool keep);
// The login named by "PX-User" (percent-decoded); "" when absent.
QString CookieLogin(const QString& header);
// Whether the request is the guest's by its cookie: "PX-User" is exactly "guest".
bool GuestByCookie(const QString& header);

// The fields of the login form ("Name", "Pass", "savelogin").
struct LoginFormFields {
    QString name, password;
    bool keep = false;   // "savelogin" was sent
};
// What a request on a login-form board presents as its login.
struct PresentedLogin {
    enum class Source {
        Cookies,      // any path but the two below: the cookies "PX-User" and "PX-Pass"
        LoginForm,    // a path ending in "/login": the form's fields
        GuestEntry,   // a path holding "/guests": the guest, without a password
    };
    Source source = Source::Cookies;
    bool isGuest = false;     // the guest entry, or the cookie "PX-User" is "guest"
    bool formLogin = false;   // a typed login or the guest entry: checked as a password, answered with cookies
    bool keep = false;        // the form asked to keep the login
    QString name, password;   // the login, and the password or proof to check
    bool complete = false;    // false: nothing usable was presented, the login form is the answer
};
// Chooses the login a request presents on a login-form board, from its path
// (letter case ignored), its Cookie header and the login form's fields (used
// only on the form's path). The cookies count only as a pair, unless a
// login was typed; a "PX-User" whose login is empty presents nothing.
PresentedLogin PresentedCookieLogin(const QString& logicalPath, const QString& cookieHeader, const LoginFormFields& form);

// The expiry date of a kept login: `now` + 182 days in GMT, written as
// "Monday, 07-Dec-98 14:05:09 GMT".
QString KeptLoginExpiry(const QDateTime& now);

// ---- login proof ----

// The proof for a login and its stored password hash, as lower-case
// hexadecimal; "" when the cookie key cannot be had.
QString LoginProof(const QString& login, const QString& storedPassword, qint32 generation);
// Why the saved cookie key is damaged (SavedKey::fault): a new key would end
// every kept login. Nothing when it is sound or not made yet. The start ends
// on it.
std::optional<QString> CookieKeyFault();
// The proof for a login and a loaded user's stored hash and generation.
QString LoginProof(const QString& login, const CUser& user);
// Whether `proof` (hexadecimal, any case) is the proof for the login, the
// stored hash and the generation; compared in constant time. An empty stored
// hash never matches.
bool ProofMatches(const QString& proof, const QString& login, const QString& storedPassword, qint32 generation);
bool ProofMatches(const QString& proof, const QString& login, const CUser& user);
// The proof check of a presented cookie: 1 valid, 2 not valid, 0 no such
// login. The cached entry of the login is used when there is one, else the
// database row; a valid proof of a login that is not cached stamps the row as
// a successful password check does.
// A guest request (`guestRequest`) looks the login up as the guest.
// `row`, when given, gets the user read from the database for a valid proof
// (null when the cached entry answered).
qint16 CheckLoginProof(const QString& login, const QString& proof, bool guestRequest = false,
                       std::shared_ptr<CUser>* row = nullptr);

// Whether a request has proven its login (a password or basic login that
// CheckPassword accepted, or a valid proof) is its field `loginProven`; the
// dispatcher never hands a cached entry with rights to a request without a
// proven login.

// The password reminder cannot mail the password (only its hash is kept): it
// makes a new temporary password, stores its hash beside the password's for
// TemporaryPasswordHours, and hands the user id with the temporary password
// to the mail worker through this queue; it answers whether the reminder was
// queued. Without a queue (no mail worker) nothing is changed or sent and the
// request gets the failed-login form.
constexpr int TemporaryPasswordHours = 24;
using ReminderQueue = std::function<bool(qint32 userId, const QString& temporaryPassword)>;
void SetReminderQueue(ReminderQueue queue);
