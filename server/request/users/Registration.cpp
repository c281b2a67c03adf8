#include "UserFields.h"
#include "Users.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Html.h"
#include "common/Passwords.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Accounts.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/LoginChecks.h"
#include "server/data/User.h"
#include "server/request/Authentication.h"
#include "server/request/BoardAddress.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/ChangeGuard.h"
#include "server/request/Dispatch.h"
#include "server/request/FixedPages.h"
#include "server/request/HandOff.h"
#include "server/request/RequestStart.h"
#include "server/request/Templates.h"
#include "server/settings/Settings.h"
#include "server/settings/ShellState.h"

#include <QUrl>

using namespace userfields;

namespace {

WelcomeQueue welcomeQueue;

// What the welcome mail says in place of a password the user chose himself:
// only a generated password is ever mailed.
const QString ChosenPasswordText = QStringLiteral("(the password you chose)");

QString formName(const CBoard& board)
{
    return board.emailVerify ? QStringLiteral("NEWUSER-E.HTML") : QStringLiteral("NEWUSER.HTML");
}

QString field(const CGI& cgi, const char* name) { return GetFormField(cgi, QString::fromLatin1(name)); }

// The registration as typed and cleaned.
struct Registration {
    QString login, firstName, lastName, password1, password2, email, city, state, country, homePage;
    QString emailRefusal;   // why the address is refused (CheckEmail); empty when taken
    quint8 layout = 1;
    bool fullView = true;
    QString generated;   // the mailed password of a verifying board
};

// Reads and cleans the form. A LAYOUT or FULLVIEW that is not a value
// ends the page as an error.
Registration readForm(const CGI& cgi, const CBoard& board)
{
    Registration r;
    r.login = CleanLogin(field(cgi, "LOGIN"));
    r.firstName = CleanName(field(cgi, "FIRSTNAME"), FirstNameWidth, true);
    r.lastName = CleanName(field(cgi, "LASTNAME"), LastNameWidth, true);
    if (board.emailVerify) {
        r.generated = MakeTempPassword();
        r.password1 = r.password2 = r.generated;
    } else {
        r.password1 = CleanInput(field(cgi, "PASSWORD1"));
        r.password2 = CleanInput(field(cgi, "PASSWORD2"));
    }
    const EmailField email = CheckEmail(field(cgi, "EMAIL"));
    r.email = email.ok() ? email.email.toLower() : email.email;
    r.emailRefusal = email.refusal;
    r.city = CleanPlace(field(cgi, "CITY"), PlaceWidth, true, true);
    r.state = CleanPlace(field(cgi, "STATE"), PlaceWidth, true, false);
    r.country = CleanPlace(field(cgi, "COUNTRY"), PlaceWidth, true, false);
    r.homePage = CleanPlace(field(cgi, "HOMEPAGE"), HomePageWidth, true, false);
    const QString layout = field(cgi, "LAYOUT");
    if (!layout.isEmpty()) {
        const std::optional<quint8> n = ByteValue(layout);
        if (!n)
            throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
        r.layout = *n;
    }
    const QString fullView = field(cgi, "FULLVIEW");
    if (!fullView.isEmpty()) {
        const std::optional<bool> b = TruthValue(fullView);
        if (!b)
            throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
        r.fullView = *b;
    }
    return r;
}

// The refusal code; the last failing check decides. Code 2 empties the
// login (and sets `*taken`, whatever code wins); a login, name or password
// that cannot be stored at all is code 7.
quint8 check(Registration& r, bool* taken)
{
    quint8 code = Accepted;
    *taken = false;
    if (r.login.isEmpty() || r.firstName.isEmpty() || r.lastName.isEmpty() || r.password1.isEmpty()
        || r.password2.isEmpty() || r.email.isEmpty())
        code = RequiredEmpty;
    if (code == Accepted && LoginTaken(r.login)) {
        code = TakenLogin;
        *taken = true;
        r.login.clear();
    }
    if (r.password1 != r.password2)
        code = PasswordsDiffer;
    if (!r.emailRefusal.isEmpty())
        code = NoAddress;
    if (LoginMalformed(r.login) || NameMalformed(r.firstName) || NameMalformed(r.lastName)
        || PasswordMalformed(r.password1) || PasswordMalformed(r.password2))
        code = Unstorable;
    return code;
}

// What the refused form says: the board template's message for the code
// (one of ours for a code the template lacks: templates made before the
// registration limits), and for a refused address what is wrong with it.
QString refusalMessage(const QString& head, quint8 code, const Registration& r)
{
    const QString message = MessageBlock(head, code);
    if (code == NoAddress && !r.emailRefusal.isEmpty())
        return message + QLatin1Char(' ') + HtmlEscape(r.emailRefusal);
    if (!message.isEmpty())
        return message;
    switch (code) {
    case TooManyRegistrations:
        return QStringLiteral("Too many registrations came from your address. Please try again in an hour.");
    case WelcomeSent:
        return QStringLiteral("A welcome mail went to this e-mail address within the hour. Please try again later.");
    default:
        return message;
    }
}

// Where the form posts: always the board it was shown for, so that a board
// opened meanwhile in another tab (its cookie then names that board) does
// not receive the account.
QString formAction(const CGI& cgi)
{
    return BoardAddress(cgi, u"newuser");
}

// Fills the registration form: the message (a block of the template) and
// the layout choice go in as template text, the typed values after the
// expansion (FillTemplate).
QString filledForm(CGI& cgi, QString text, const CBoard& board, const Registration& r, const QString& message)
{
    ReplaceStr(text, QStringLiteral("<px-message>"), message);
    FillLayoutTags(text, r.layout);
    TemplateValues values = {{QStringLiteral("<px-login>"), HtmlEscape(r.login)}};
    if (!board.emailVerify)
        values.insert(values.end(), {{QStringLiteral("<password1>"), QString()}, {QStringLiteral("<password2>"), QString()}});
    values.insert(values.end(), {{QStringLiteral("<px-userid>"), QString::number(cgi.currentUser ? cgi.currentUser->userId : 0)},
                                 {QStringLiteral("<px-firstname>"), HtmlEscape(r.firstName)},
                                 {QStringLiteral("<px-lastname>"), HtmlEscape(r.lastName)}});
    if (!board.emailVerify)
        values.insert(values.end(), {{QStringLiteral("<px-password1>"), QString()}, {QStringLiteral("<px-password2>"), QString()}});
    values.insert(values.end(), {{QStringLiteral("<px-email>"), HtmlEscape(r.email)},
                                 {QStringLiteral("<px-city>"), HtmlEscape(r.city)},
                                 {QStringLiteral("<px-state>"), HtmlEscape(r.state)},
                                 {QStringLiteral("<px-country>"), HtmlEscape(r.country)},
                                 {QStringLiteral("<px-homepage>"), HtmlEscape(r.homePage)},
                                 {QStringLiteral("<px-fullviewyes>"), Checked(r.fullView).toLower()},
                                 {QStringLiteral("<px-fullviewno>"), Checked(!r.fullView).toLower()},
                                 {QStringLiteral("<px-action>"), HtmlEscape(formAction(cgi))}});
    return FillTemplate(cgi, text, values);
}

void sendRefusedForm(CGI& cgi, const CBoard& board, const Registration& r, quint8 code)
{
    const QString path = GetHTMLFile(cgi, formName(board), true);
    if (path.isEmpty())
        return;
    const TemplateParts parts = SplitAtHtml(ReadFile(cgi, path));
    cgi.SendHeader();
    cgi.SendLine(filledForm(cgi, parts.page, board, r, refusalMessage(parts.head, code, r)));
}

// The accepted registration's answer on a board without verification: the
// user is logged in from here on and sees the board's start page.
void sendLoggedIn(CGI& cgi, const QString& login)
{
    cgi.response.Rewind();
    cgi.SendLine(QStringLiteral("HTTP/1.0 200 OK"));
    cgi.SendLine(QStringLiteral("Content-type: text/html"));
    cgi.headerSent = true;
    if (cgi.authMode == 0) {
        SendLoginCookies(cgi, login, LoginProof(login, *cgi.currentUser), false);
        SendBoardCookie(cgi);
    } else if (cgi.authMode == 1) {
        cgi.scriptName = ScriptName;
    }
    cgi.SendLine(QString());
    PX_ConfList(cgi);
}

// After a failure, with "-debug" on the command line: the form as it was
// submitted, lengths only for the passwords.
void debugDump(CGI& cgi)
{
    const auto line = [&](const QString& text) {
        QString l = LogFormat::OneLine(text);
        cgi.LogActivity(l);
    };
    line(QStringLiteral("NEW USER DEBUG INFORMATION"));
    const std::pair<const char*, const char*> fields[] = {
        {"LOGIN", "login    = "},
        {"FIRSTNAME", "first    = "},
        {"LASTNAME", "last     = "},
        {"PASSWORD1", "pass1    = "},
        {"PASSWORD2", "pass2    = "},
        {"EMAIL", "email    = "},
        {"CITY", "city     = "},
        {"STATE", "state    = "},
        {"COUNTRY", "country  = "},
        {"HOMEPAGE", "homePage = "},
        {"LAYOUT", "layout   = "},
    };
    for (const auto& [name, label] : fields) {
        const QString value = field(cgi, name);
        const bool secret = QLatin1String(name).startsWith(QLatin1String("PASSWORD"));
        line(QString::fromLatin1(label) + (secret ? QString() : value) + QLatin1Char(',') + QString::number(value.size()));
    }
}

void saveHashed(CGI& cgi, Registration& r, const QString& passwordHash);

// Runs a step of the registration under its own error handler.
template <typename F>
void guardedSave(CGI& cgi, F&& body)
{
    try {
        NamedProcedure named(cgi, QStringLiteral("PX_UserSaveNew"));
        body();
    } catch (const RuntimeError& e) {
        // Named after the innermost named procedure the error left (the
        // conference list the new user lands on has its own name).
        cgi.ReportFailure(QStringLiteral("PX_UserSaveNew"), e);
        if (DebugCommandLine)
            debugDump(cgi);
    }
}

// The request's board when it takes registrations now; otherwise the
// request is answered (no board, or the closed-board page) and null comes
// back.
CBoard* openBoard(CGI& cgi)
{
    CBoard* board = oCatalog ? oCatalog->board(cgi.currentBoardId) : nullptr;
    if (!board) {
        SendNoResponse(cgi);
        return nullptr;
    }
    if (board->closed) {
        PX_BoardClosed(cgi);
        return nullptr;
    }
    return board;
}

void saveNew(CGI& cgi)
{
    CBoard* board = openBoard(cgi);
    if (!board)
        return;
    Registration r = readForm(cgi, *board);
    // Accounts made and logins found taken count toward the address's
    // limit; a trusted proxy that did not name its client is not counted.
    const bool countAddress = !IsTrustedProxy(cgi.remoteAddress);
    if (LoginChecks::RegistrationLimited(cgi.remoteAddress, countAddress)) {
        QString line = QStringLiteral("Registration from ") + cgi.remoteAddress
            + QStringLiteral(" refused: too many registrations from this address");
        cgi.LogActivity(line);
        sendRefusedForm(cgi, *board, r, TooManyRegistrations);
        return;
    }
    bool taken = false;
    quint8 code = check(r, &taken);
    if (code == Accepted && welcomeQueue && !LoginChecks::TakeWelcome(r.email))
        code = WelcomeSent;
    if (taken || code == Accepted)
        LoginChecks::RecordRegistration(cgi.remoteAddress, countAddress);
    if (code != Accepted) {
        sendRefusedForm(cgi, *board, r, code);
        return;
    }

    // The password's hash is made on a worker thread; the account is
    // stored once it is done.
    HandOff(
        cgi, [password = r.password1] { return HashPassword(password); },
        [r](CGI& c, Async::Outcome<QString> hash) mutable {
            guardedSave(c, [&] {
                if (!hash.ok())
                    throw hash.error;
                saveHashed(c, r, *hash.value);
            });
        });
}

// The registration once its password is hashed: the board and the login
// are looked at again (either may have changed meanwhile), then the
// account is stored and the request goes on as the new user.
void saveHashed(CGI& cgi, Registration& r, const QString& passwordHash)
{
    CBoard* board = openBoard(cgi);
    if (!board)
        return;
    if (LoginTaken(r.login)) {
        r.login.clear();
        sendRefusedForm(cgi, *board, r, TakenLogin);
        return;
    }
    NewAccount account;
    account.login = r.login;
    account.firstName = r.firstName;
    account.lastName = r.lastName;
    account.passwordHash = passwordHash;
    if (account.passwordHash.isEmpty())
        throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The password could not be hashed"));
    account.email = r.email;
    account.city = r.city;
    account.state = r.state;
    account.country = r.country;
    account.homePage = r.homePage;
    account.layout = r.layout;
    account.fullView = r.fullView;
    account.boardId = board->boardId;
    account.verified = !board->emailVerify;
    const qint32 userId = CreateAccount(account);

    // The request goes on as the new user, in a user object of its own: the
    // object the request had may be a cached login of somebody else.
    cgi.isGuest = false;
    cgi.currentUser = std::make_shared<CUser>();
    if (!cgi.currentUser->GetUserInfo(r.login, LoginContextOf(cgi)).loaded)
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("The new user could not be read back"));
    cgi.authUser = r.login;
    cgi.htmlDir = Paths::installRoot() + QStringLiteral("/HTML/") + board->alias + QLatin1Char('/');

    if (welcomeQueue)
        welcomeQueue(userId, board->emailVerify ? r.generated : ChosenPasswordText);
    QString accepted = QStringLiteral("New user accepted: ") + cgi.currentUser->fullName(cgi.authMode);
    cgi.LogActivity(accepted);

    if (!board->emailVerify) {
        cgi.loginProven = cgi.authMode == 0;
        sendLoggedIn(cgi, r.login);
        return;
    }
    const QString path = GetHTMLFile(cgi, QStringLiteral("EMAILVERIFY.HTML"), true);
    if (path.isEmpty())
        return;
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, ReadFile(cgi, path), {}));
}

}   // namespace

void SetWelcomeQueue(WelcomeQueue queue) { welcomeQueue = std::move(queue); }

void QueueWelcome(qint32 userId, const QString& password)
{
    if (welcomeQueue)
        welcomeQueue(userId, password);
}

void PX_UserNew(CGI& cgi)
{
    if (cgi.currentBoardId == 0) {
        SendNoResponse(cgi);
        return;
    }
    const CBoard* board = oCatalog ? oCatalog->board(cgi.currentBoardId) : nullptr;
    if (!board) {
        SendNoResponse(cgi);
        return;
    }
    if (board->closed) {
        PX_BoardClosed(cgi);
        return;
    }
    const QString path = GetHTMLFile(cgi, formName(*board), true);
    if (path.isEmpty())
        return;
    const QString text = ReadFile(cgi, path);
    cgi.SendHeader();
    Registration empty;
    if (cgi.authMode == 1 && cgi.authUser.compare(QLatin1String("guest"), Qt::CaseInsensitive) != 0)
        empty.login = cgi.authUser;
    cgi.SendLine(filledForm(cgi, text, *board, empty, QString()));
}

void PX_UserNewPrompt(CGI& cgi)
{
    const QString path = GetHTMLFile(cgi, QStringLiteral("ASKNEW.HTML"), true);
    if (path.isEmpty())
        return;
    cgi.SendHeader();
    QString text = ReadFile(cgi, path);
    const QString prefix = QStringLiteral("/~") + HtmlEscape(QString::fromLatin1(QUrl::toPercentEncoding(cgi.currentBoardAlias)));
    ReplaceStr(text, QStringLiteral("/new"), prefix + QStringLiteral("/new"));
    ReplaceStr(text, QStringLiteral("/retry"), prefix + QStringLiteral("/retry"));
    cgi.SendLine(FillTemplate(cgi, text, {}));
}

void PX_UserSaveNew(CGI& cgi)
{
    if (!RequireChange(cgi))
        return;
    guardedSave(cgi, [&] { saveNew(cgi); });
}
