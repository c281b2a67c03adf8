#include "UserFields.h"
#include "Users.h"
#include "common/Logs.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Accounts.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/HandOff.h"
#include "server/request/ChangeGuard.h"
#include "server/request/Templates.h"
#include "server/settings/Settings.h"

using namespace userfields;

namespace {

// The values of the form, as cleaned; the password as typed.
struct Entry {
    QString login, firstName, lastName, password, email, city, state, country;
    QString emailRefusal;   // why the address is refused (CheckEmail); empty when taken
};

QString field(const CGI& cgi, const char* name) { return GetFormField(cgi, QString::fromLatin1(name)); }

Entry readEntry(const CGI& cgi)
{
    Entry e;
    e.login = CleanLogin(field(cgi, "LOGIN"));
    e.firstName = CleanName(field(cgi, "FIRSTNAME"), FirstNameWidth, false);
    e.lastName = CleanName(field(cgi, "LASTNAME"), LastNameWidth, false);
    e.password = field(cgi, "PASSWORD");
    const EmailField email = CheckEmail(field(cgi, "EMAIL"));
    e.email = email.email;
    e.emailRefusal = email.refusal;
    e.city = CleanPlace(field(cgi, "CITY"), PlaceWidth, false, true);
    e.state = CleanPlace(field(cgi, "STATE"), PlaceWidth, false, false);
    e.country = CleanPlace(field(cgi, "COUNTRY"), PlaceWidth, false, false);
    return e;
}

QString refusal(const QString& message)
{
    return QStringLiteral("<br><font face=\"Arial,Helv\" size=-1 color=red><b>") + message + QStringLiteral("</b></font>");
}

// Why the entry cannot be added; empty when it can.
QString check(const Entry& e)
{
    if (e.login.isEmpty() || e.firstName.isEmpty() || e.lastName.isEmpty() || e.password.isEmpty() || e.email.isEmpty())
        // The forms mark the required fields with "*".
        return QStringLiteral("One or more required fields (*) are empty.");
    if (LoginMalformed(e.login))
        return QStringLiteral("Logins have 1 to 40 characters.");
    if (NameMalformed(e.firstName) || NameMalformed(e.lastName))
        return QStringLiteral("Names hold no invisible characters.");
    if (PasswordMalformed(e.password))
        return QStringLiteral("Passwords have at most ") + QString::number(PasswordWidth) + QStringLiteral(" characters.");
    if (!e.emailRefusal.isEmpty())
        return HtmlEscape(e.emailRefusal);
    if (LoginTaken(e.login))
        return QStringLiteral("User \"") + HtmlEscape(e.login) + QStringLiteral("\" already exists. Choose another Login name.");
    return QString();
}

// Sends template `name` with the message area and the value tags filled;
// the password tag is always empty. False when the template is missing
// (the missing-template page has been sent).
bool sendForm(CGI& cgi, const QString& name, const QString& message, const Entry& values)
{
    const QString path = GetHTMLFile(cgi, name, true);
    if (path.isEmpty())
        return false;
    const QString text = FillTemplate(cgi, ReadFile(cgi, path),
                                      {{QStringLiteral("<PX-MESSAGE>"), message},
                                       {QStringLiteral("<PX-NEW_LOGIN>"), HtmlEscape(values.login)},
                                       {QStringLiteral("<PX-NEW_FIRSTNAME>"), HtmlEscape(values.firstName)},
                                       {QStringLiteral("<PX-NEW_LASTNAME>"), HtmlEscape(values.lastName)},
                                       {QStringLiteral("<PX-NEW_PASSWORD>"), QString()},
                                       {QStringLiteral("<PX-NEW_EMAIL>"), HtmlEscape(values.email)},
                                       {QStringLiteral("<PX-NEW_CITY>"), HtmlEscape(values.city)},
                                       {QStringLiteral("<PX-NEW_STATE>"), HtmlEscape(values.state)},
                                       {QStringLiteral("<PX-NEW_COUNTRY>"), HtmlEscape(values.country)}});
    cgi.SendLine(text);
    return true;
}

// Only a system administrator or a board manager adds users.
bool mayAddUsers(const CGI& cgi)
{
    const CUser* me = cgi.currentUser.get();
    return me && !cgi.isGuest && me->userId > 0 && (me->isSysAdmin || me->isManager);
}

void store(CGI& cgi, Entry& e, const QString& passwordHash, bool wizard, bool another, bool sendMail);

// The form that adds users (the wizard's step or the plain page).
QString addForm(bool wizard)
{
    return wizard ? QStringLiteral("wizards/addusers2.html") : QStringLiteral("useradd.html");
}

// Checks the entry; when it fails, shows the form again with the reason
// (without a login already taken) and says so.
bool refusedByCheck(CGI& cgi, bool wizard, Entry& e)
{
    const QString problem = check(e);
    if (problem.isEmpty())
        return false;
    if (problem.startsWith(QLatin1String("User \"")))
        e.login.clear();
    sendForm(cgi, addForm(wizard), refusal(problem), e);
    return true;
}

void submit(CGI& cgi, bool wizard)
{
    const bool another = FormFieldPresent(cgi, QStringLiteral("ANOTHER"));
    const bool sendMail = FormFieldPresent(cgi, QStringLiteral("SENDEMAIL"));
    Entry e = readEntry(cgi);
    if (refusedByCheck(cgi, wizard, e))
        return;

    // The password's hash is made on a worker thread; the user is stored
    // once it is done.
    HandOff(
        cgi, [password = e.password] { return HashPassword(password); },
        [e, wizard, another, sendMail](CGI& c, Async::Outcome<QString> hash) mutable {
            store(c, e, hash.ok() ? *hash.value : QString(), wizard, another, sendMail);
        });
}

// The new user once the password is hashed; the rights and the login are
// looked at again, as either may have changed meanwhile.
void store(CGI& cgi, Entry& e, const QString& passwordHash, bool wizard, bool another, bool sendMail)
{
    if (!mayAddUsers(cgi)) {
        Refuse(cgi);
        return;
    }
    if (refusedByCheck(cgi, wizard, e))
        return;
    const QString formName = addForm(wizard);
    NewAccount account;
    account.login = e.login;
    account.firstName = e.firstName;
    account.lastName = e.lastName;
    account.passwordHash = passwordHash;
    account.email = e.email;
    account.city = e.city;
    account.state = e.state;
    account.country = e.country;
    account.boardId = quint8(cgi.currentUser->boardId);
    qint32 userId = 0;
    if (!account.passwordHash.isEmpty()) {
        try {
            userId = CreateAccount(account);
        } catch (const RuntimeError& err) {
            LogError(QStringLiteral("AddUsers"), err);
        }
    }
    if (userId <= 0) {
        sendForm(cgi, formName, refusal(QStringLiteral("The user could not be stored.")), e);
        return;
    }
    const bool shown = another ? sendForm(cgi, formName, QStringLiteral("<p>"), Entry{})
                               : sendForm(cgi, wizard ? QStringLiteral("wizards/addusers3.html") : QStringLiteral("useradded.html"),
                                          QStringLiteral("<p>"), e);
    // The welcome mail carries the password; it is queued only once the
    // answer says the user was added.
    if (shown && sendMail)
        QueueWelcome(userId, e.password);
}

}   // namespace

void AddUsers(CGI& cgi)
{
    if (!mayAddUsers(cgi)) {
        Refuse(cgi);
        return;
    }
    const QString step = cgi.queryString.toUpper();
    const bool submitting = step == QLatin1String("3") || step == QLatin1String("20");
    if (submitting && !RequireChange(cgi))
        return;
    cgi.SendHeader();
    if (step.isEmpty()) {
        sendForm(cgi, QStringLiteral("USERADD.HTML"), QString(), Entry{});
    } else if (step == QLatin1String("1")) {
        const QString path = GetHTMLFile(cgi, QStringLiteral("wizards/addusers1.html"), true);
        if (!path.isEmpty()) {
            cgi.SendLine(FillTemplate(cgi, ReadFile(cgi, path), {}));
        }
    } else if (step == QLatin1String("2")) {
        sendForm(cgi, QStringLiteral("wizards/addusers2.html"), QStringLiteral("<p>"), Entry{});
    } else if (submitting) {
        submit(cgi, step == QLatin1String("3"));
    }
}
