// Registration, the profile menu, edit form and save, and the public profile.
#include "PageForms.h"
#include "RequestFixture.h"

#include "common/Html.h"
#include "common/Registry.h"
#include "server/data/LoginChecks.h"
#include "server/request/users/Users.h"
#include "server/settings/ShellState.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace {

using ::testing::Not;
using Form = QList<std::pair<QString, QString>>;

// Board 1 "main" allows paging; board 6 "verify" mails a generated password.
// Beside the fixture's users: bob (#3) manages board 1; mia (#5) is a plain
// member of board 1; carl (#6) is a member of board 1 who manages board 2;
// olly (#7) belongs to board 2 only. The shipped templates are installed.
class UsersTest : public RequestTest {
protected:
    // The fixture's own setup runs first because the steps below use its database, its catalog,
    // its password hash and its template writer. A failed ASSERT here ends the setup, and
    // googletest then skips the test body.
    void SetUp() override
    {
        RequestTest::SetUp();
        const QString shipped = QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/");
        // The tests compare against markup of the real templates, so these are copied from the
        // source tree instead of being written as stubs. A test that needs a further page, such as
        // USERDELETE.HTML, installs it itself.
        for (const char* name : {"NEWUSER.HTML", "NEWUSER-E.HTML", "ASKNEW.HTML", "EMAILVERIFY.HTML", "PROFMENU.HTML",
                                 "USEREDIT.HTML", "USER-PROFILE.HTML", "USER-PROFILE-L.HTML", "GUEST.HTML", "LOGIN.HTML", "LAYOUT1.HTML"}) {
            QFile f(shipped + QString::fromLatin1(name));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name;
            writeTemplate(QString::fromLatin1(name), QString::fromUtf8(f.readAll()));
        }
        const auto user = [&](int id, const char* name, const char* first) {
            ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, BoardID, "
                                                "Email, Layout) VALUES (?, ?, ?, 'Roe', ?, 1, ?, 0)"),
                                 {id, QString::fromLatin1(name), QString::fromLatin1(first), *secretHash,
                                  QString::fromLatin1(name) + QStringLiteral("@example.com")}),
                      0);
        };
        user(5, "mia", "Mia");
        user(6, "carl", "Carl");
        user(7, "olly", "Olly");
        // The pairs hold the board first and the user second, so {2, 6} puts carl into board 2 in
        // addition to board 1.
        for (const auto& [board, id] : std::initializer_list<std::pair<int, int>>{{1, 5}, {1, 6}, {2, 7}, {2, 6}})
            ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (?, ?)"), {board, id}), 0);
        // AccessID holds a board's number here: user 3 gets the right for board 1 and user 6 the
        // same right for board 2. The tests on who may edit or delete whom rest on these two rows.
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (3, 2, 1), (6, 2, 2)")),
                  0);
        // Set in the loaded catalog, not in the database. With it on, the edit form has its PAGE
        // field, which one of the profile tests looks for.
        catalog.board(1)->paging = 1;
        addBoard(6, "verify", 0, false);
        catalog.board(6)->emailVerify = true;
        // Welcome mails end up in a list instead of being sent, so a test can count them and read
        // the password they would carry. The function holds this object's address and must
        // therefore be taken out again in TearDown.
        SetWelcomeQueue([this](qint32 id, const QString& password) { welcomes.append({id, password}); });
    }
    void TearDown() override
    {
        // Cleared before the base is torn down, so that no call can reach the list of a test
        // object that is gone.
        SetWelcomeQueue(nullptr);
        RequestTest::TearDown();
    }

    // One request; the path may carry a query after "?".
    QString send(const QString& path, const QString& method, const Form& form = {}, const QString& cookies = QString(),
                 const QString& origin = QString())
    {
        // A new CGI object and a new web request keep headers, cookies and form fields of the
        // previous call out of this one. The object stays in place after the answer, which is why
        // tests can read req->currentUser until the next send.
        req = std::make_unique<CGI>();
        web = SimpleWebRequest();
        web.cgiVariables.insert(QStringLiteral("REMOTE_ADDR"), address);
        web.cgiVariables.insert(QStringLiteral("REQUEST_METHOD"), method);
        // Splits the path at the first "?": "/~main/saveuser?5" is served as "/~main/saveuser"
        // with "5" as QUERY_STRING. Without a "?" the variable is not set at all, which is not the
        // same as an empty one.
        const qsizetype q = path.indexOf(QLatin1Char('?'));
        if (q >= 0)
            web.cgiVariables.insert(QStringLiteral("QUERY_STRING"), path.mid(q + 1));
        // A fixed host name, against which the test with an ORIGIN header sets one foreign and one
        // matching origin.
        web.headers.insert(QStringLiteral("HOST"), QStringLiteral("board.example"));
        // Left out unless a test gives one, so the ordinary posts of these tests arrive without an
        // ORIGIN header and are still expected to work.
        if (!origin.isEmpty())
            web.headers.insert(QStringLiteral("ORIGIN"), origin);
        if (!cookies.isEmpty())
            web.headers.insert(QStringLiteral("COOKIE"), cookies);
        web.formItems = form;
        WebServerActive = true;
        // The request has to be filled in completely before this call reads it, and it has to be
        // initialized before StartInternal runs it.
        InitializeInternal(*req, web, q < 0 ? path : path.left(q));
        StartInternal(*req);
        return answer();
    }
    QString post(const QString& path, const Form& form, const QString& cookies = QString())
    {
        return send(path, QStringLiteral("POST"), form, cookies);
    }
    QString get(const QString& path, const QString& cookies = QString()) { return send(path, QStringLiteral("GET"), {}, cookies); }

    // Returns the first column of the first row. A failed query and an empty result both give an
    // invalid QVariant, which reads as 0, as an empty string and as null, so a test that wants to
    // tell a missing row from a NULL or 0 has to check the row itself.
    QVariant value(const QString& sql, const QVariantList& params = {})
    {
        RecordsetPtr rs = db.OpenRecordset(sql, params);
        return rs && !rs->eof() ? rs->Field(0) : QVariant();
    }
    int users() { return value(QStringLiteral("SELECT COUNT(*) FROM Users")).toInt(); }
    // The column name is pasted into the SQL because a placeholder can stand for a value but not
    // for a name; callers pass literals. The login is bound as a parameter.
    QVariant column(const QString& login, const QString& name)
    {
        return value(QStringLiteral("SELECT ") + name + QStringLiteral(" FROM Users WHERE Name = ?"), {login});
    }

    // A form the server accepts as it stands; the refusal tests spoil one or two fields of it. The
    // address is in mixed case on purpose, since one test expects it in lower case in the row.
    static Form registration(const QString& login = QStringLiteral("newbie"))
    {
        return {{QStringLiteral("LOGIN"), login}, {QStringLiteral("FIRSTNAME"), QStringLiteral("Nina")}, {QStringLiteral("LASTNAME"), QStringLiteral("New")}, {QStringLiteral("PASSWORD1"), QStringLiteral("Passw0rd")}, {QStringLiteral("PASSWORD2"), QStringLiteral("Passw0rd")}, {QStringLiteral("EMAIL"), QStringLiteral("Nina@Example.com")}, {QStringLiteral("LAYOUT"), QStringLiteral("0")}, {QStringLiteral("FULLVIEW"), QStringLiteral("0")}};
    }
    // Works on a copy, so calls can be nested and the caller's form stays as it was. The first
    // field of that name gets the new value in place; a name not found is appended, which is how
    // CITY or HOMEPAGE get into a form that lacks them.
    static Form with(Form form, const QString& name, const QString& v)
    {
        for (auto& [k, val] : form)
            if (k == name) {
                // The loop variable is a reference, so this changes the copied form itself.
                // Returning at once leaves a second field of the same name alone.
                val = v;
                return form;
            }
        form.append({name, v});
        return form;
    }
    // The complete edit form of a user as the browser sends it back.
    static Form profile(const QString& login, const QString& first = QStringLiteral("Mia"))
    {
        return {{QStringLiteral("LOGIN"), login}, {QStringLiteral("FIRSTNAME"), first}, {QStringLiteral("LASTNAME"), QStringLiteral("Roe")}, {QStringLiteral("PASSWORD1"), QString()}, {QStringLiteral("PASSWORD2"), QString()}, {QStringLiteral("EMAIL"), login + QStringLiteral("@example.com")}, {QStringLiteral("CITY"), QStringLiteral("oslo")}, {QStringLiteral("PAGE"), QStringLiteral("1")}, {QStringLiteral("REVERSE"), QStringLiteral("0")}, {QStringLiteral("LAYOUT"), QStringLiteral("0")}, {QStringLiteral("FULLVIEW"), QStringLiteral("1")}, {QStringLiteral("DIGEST"), QStringLiteral("0")}};
    }
    // Turns an answer's login cookies into the header a browser would send next. It gives an empty
    // string when the answer sets neither of the two, and callers use that to decide whether to
    // keep their old cookies.
    static QString cookiesOf(const QString& answer)
    {
        // "Set-Cookie: " is 12 characters long, so mid(12) leaves the pair and its attributes, and
        // section keeps what stands before the first ";". A line "Set-Cookie: PX-User=maya;
        // HttpOnly" becomes "PX-User=maya".
        QStringList pairs;
        for (const QString& line : answer.split(QStringLiteral("\r\n")))
            if (line.startsWith(QStringLiteral("Set-Cookie: PX-User=")) || line.startsWith(QStringLiteral("Set-Cookie: PX-Pass=")))
                pairs << line.mid(12).section(QLatin1Char(';'), 0, 0);
        return pairs.join(QStringLiteral("; "));
    }

    // User id and password of each welcome in the order they were queued. Tests compare its size
    // with the number of accepted registrations, so a mail for a refused one shows up.
    QList<std::pair<qint32, QString>> welcomes;
    QString address = QStringLiteral("10.0.0.9");   // the sender of the next request
};

// Marks a page as the edit form. The tags belong to the text: without them a look for the word
// alone would also match other pages, while "<h1>Your profile</h1>" of the menu does not match
// this.
const char* const EditForm = "<h1>Profile</h1>";

// ---- registration ----

TEST_F(UsersTest, RefusedRegistrationsShowTheFormWithTheirMessageAndStoreNothing)
{
    // Mia exists in lower case, so this spelling shows that a login counts as taken whatever its
    // case.
    const QString taken = QStringLiteral("MIA");
    // Rows with two mistakes pin down how the checks combine. A taken login with differing
    // passwords gets the password message, yet the login field comes back empty; a taken login
    // with a blank last name gets "fill in every field" and keeps "MIA". The lengths are one over
    // the limit: 41 characters for a login, 129 for a password.
    struct Case {
        const char* name;
        Form form;
        const char* message;
        // Where the login must come back empty the whole input tag is spelled out, because a bare
        // value="" could match another empty field of the form.
        const char* loginField;   // the value of the login field shown
    } cases[] = {
        {"all empty", {{QStringLiteral("LOGIN"), QString()}}, "Please give a valid e-mail address", "value=\"\""},
        {"passwords differ in case",
         with(with(registration(), QStringLiteral("PASSWORD1"), QStringLiteral("Aa1")), QStringLiteral("PASSWORD2"), QStringLiteral("aA1")),
         "The two passwords are not the same", "value=\"newbie\""},
        {"taken login and differing passwords", with(with(registration(taken), QStringLiteral("PASSWORD2"), QStringLiteral("x")), QStringLiteral("LOGIN"), taken),
         "The two passwords are not the same", "id=\"login\" name=\"LOGIN\" type=\"text\" size=\"30\" maxlength=\"40\" value=\"\""},
        {"taken login and empty last name", with(registration(taken), QStringLiteral("LASTNAME"), QStringLiteral("  ")),
         "Please fill in every field", "value=\"MIA\""},
        {"guest", registration(QStringLiteral("GUEST")), "That login name is taken", "id=\"login\" name=\"LOGIN\" type=\"text\" size=\"30\" maxlength=\"40\" value=\"\""},
        {"41 characters", registration(QString(41, QLatin1Char('x'))), "at most 40 characters", "value=\"xxxx"},
        {"control character", registration(QStringLiteral("new\x01user")), "at most 40 characters", "value=\""},
        {"zero-width space in the login", registration(QStringLiteral("newbie\u200B")), "at most 40 characters", "value=\""},
        {"right-to-left override in a name", with(registration(), QStringLiteral("LASTNAME"), QStringLiteral("\u202Ewen")),
         "names hold no invisible characters", "value=\"newbie\""},
        {"byte-order mark in a name", with(registration(), QStringLiteral("FIRSTNAME"), QStringLiteral("Ni\uFEFFna")),
         "names hold no invisible characters", "value=\"newbie\""},
        {"taken login in full-width letters", registration(QStringLiteral("\uFF2D\uFF29\uFF21")), "That login name is taken",
         "id=\"login\" name=\"LOGIN\" type=\"text\" size=\"30\" maxlength=\"40\" value=\"\""},
        {"129-character password",
         with(with(registration(), QStringLiteral("PASSWORD1"), QString(129, QLatin1Char('p'))), QStringLiteral("PASSWORD2"),
              QString(129, QLatin1Char('p'))),
         "at most 128 characters", "value=\"newbie\""},
    };
    // Counted once ahead of the loop: the comparison after it covers the whole table, so one
    // stored row in any case fails the test.
    const int before = users();
    for (const Case& c : cases) {
        const QString a = post(QStringLiteral("/~main/newuser"), c.form);
        // A refusal is an ordinary page with status 200 that holds the form again, not an error
        // status.
        EXPECT_THAT(a, Contains("HTTP/1.0 200 OK")) << c.name;
        EXPECT_THAT(a, Contains(c.message)) << c.name;
        EXPECT_THAT(a, Contains(c.loginField)) << c.name;
        EXPECT_THAT(a, Not(Contains("Set-Cookie: PX-Pass"))) << c.name;
        // The form shown again has to post to the same board, or a corrected second try would go
        // astray.
        EXPECT_THAT(a, Contains("action=\"px/~main/newuser\"")) << c.name;
    }
    EXPECT_EQ(users(), before);
    EXPECT_TRUE(welcomes.isEmpty());
}

// Each form that keeps an address takes one plain address: a list, a
// display name, quotes, a comment, a route, a literal or a local part the
// mail cannot carry is refused with what is wrong, stores nothing and mails
// nothing; the registration form comes back with what was typed.
TEST_F(UsersTest, AnAddressFieldTakesOneAddressOnly)
{
    // The second column is the part of the message that names the mistake. The last row is about
    // length: 40 letters and the 13 characters of "@example.test" make 53, over the limit of 50.
    const struct {
        QString typed;
        const char* why;
    } cases[] = {
        {QStringLiteral("vic@example.test,att@evil.test"), "not a list"},
        {QStringLiteral("vic@example.test;att@evil.test"), "not a list"},
        {QStringLiteral("vic@example.test att@evil.test"), "not a list"},
        {QStringLiteral("Vic <vic@example.test>"), "angle brackets"},
        {QStringLiteral("\"q\"@example.test"), "in quotes"},
        {QStringLiteral("vic(x)@example.test"), "comment"},
        {QStringLiteral("@relay.test:vic@example.test"), "source route"},
        {QStringLiteral("vic@[127.0.0.1]"), "address literal"},
        {QStringLiteral("v\u00efc@example.test"), "plain ASCII"},
        {QString(40, QLatin1Char('v')) + QStringLiteral("@example.test"), "at most 50 characters"},
    };
    // Mia edits her own row and bob, the manager of board 1, edits hers. The same cookies serve
    // the whole loop, as a refused save leaves the login as it was.
    const QString cookies = loginCookies(QStringLiteral("main"), QStringLiteral("mia"));
    const QString bobs = loginCookies(QStringLiteral("main"), QStringLiteral("bob"));
    const int before = users();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        // Both kinds of board are tried, since on "verify" a generated password would be mailed to
        // whatever address got through.
        for (const char* board : {"main", "verify"}) {
            const QString a = post(QStringLiteral("/~%1/newuser").arg(QLatin1String(board)),
                                   with(registration(), QStringLiteral("EMAIL"), c.typed));
            EXPECT_THAT(a, Contains("Please give a valid e-mail address.")) << board;
            EXPECT_THAT(a, Contains(c.why)) << board;
            EXPECT_THAT(a, Contains(HtmlEscape(c.typed).toUtf8().constData())) << board;
            EXPECT_THAT(a, Contains("value=\"Nina\"")) << board;
        }
        // One's own profile, and a manager's edit of a member's.
        for (const QString* who : {&cookies, &bobs}) {
            // The fields are taken from the page the server just gave out, so the post carries
            // what a browser would send and differs in the address alone. An empty list would mean
            // that no form came back and the rest would prove nothing.
            PageForm form = pageForm(get(QStringLiteral("/~main/edituser?5"), *who), QStringLiteral("saveuser"));
            ASSERT_FALSE(form.fields.isEmpty());
            form.set(QStringLiteral("EMAIL"), c.typed);
            const QString a = post(form.path, form.fields, *who);
            EXPECT_THAT(a, Contains("Please give a valid e-mail address.")) << (who == &bobs ? "bob" : "mia");
            EXPECT_THAT(a, Contains(c.why)) << (who == &bobs ? "bob" : "mia");
        }
        // Checked inside the loop so that the trace names the address that slipped through.
        EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("Email")).toString(), QStringLiteral("mia@example.com"));
    }
    EXPECT_EQ(users(), before);
    EXPECT_TRUE(welcomes.isEmpty());
}

// Two limits work side by side: registrations from one sender's address within an hour, and
// welcome mails to one mailbox within an hour. The steps build on each other, so their order
// matters and a new step shifts the counts of those after it.
TEST_F(UsersTest, RegistrationsAreLimitedPerAddressAndWelcomesPerMailbox)
{
    // A set time instead of the real one, so the hour passes only when a step says so. The clock
    // function reads this variable by reference, and moving it in the loop moves the server's
    // time.
    QDateTime at = QDateTime(QDate(2030, 1, 1), QTime(12, 0), QTimeZone::utc());
    LoginChecks::SetClock([&at] { return at; });
    // The name of a conference, which appears on the page a new user lands on; the refused forms
    // carry one of the messages below instead.
    const char* const Accepted = "Talk main";
    const char* const TooMany = "Too many registrations came from your address";
    const char* const Welcomed = "A welcome mail went to this e-mail address within the hour";
    const char* const Taken = "That login name is taken";
    struct Step {
        const char* address;
        const char* login;
        const char* email;
        // Added to the clock before the request is sent, so a step with 0 happens at the very same
        // moment as the one before it.
        qint64 waitSecs;   // before the step
        const char* answer;
    } steps[] = {
        {"10.0.0.1", "one", "one@example.com", 0, Accepted},
        {"10.0.0.1", "two", "ONE@example.com", 0, Welcomed},   // the same mailbox in other case
        {"10.0.0.1", "two", "two@example.com", 0, Accepted},
        {"10.0.0.1", "mia", "x@example.com", 0, Taken},        // learning "taken" counts
        {"10.0.0.1", "three", "three@example.com", 0, Accepted},
        {"10.0.0.1", "four", "four@example.com", 0, Accepted},  // the fifth of the hour
        {"10.0.0.1", "five", "five@example.com", 0, TooMany},
        {"10.0.0.1", "mia", "y@example.com", 0, TooMany},       // nor is "taken" told any more
        {"10.0.0.2", "five", "five@example.com", 0, Accepted},  // another address
        {"10.0.0.2", "six", "one@example.com", 0, Welcomed},
        {"10.0.0.1", "six", "one@example.com", 3600, Accepted}, // an hour later
    };
    int accepted = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.address) + " " + s.login);
        at = at.addSecs(s.waitSecs);
        address = QString::fromLatin1(s.address);
        const QString a = post(QStringLiteral("/~main/newuser"),
                               with(registration(QString::fromLatin1(s.login)), QStringLiteral("EMAIL"), QString::fromLatin1(s.email)));
        EXPECT_THAT(a, Contains(s.answer));
        // This compares pointers, not texts. It works because the table uses the constant itself;
        // a row with the same words written out as a literal need not count as accepted.
        accepted += s.answer == Accepted;
        // Checked after each step: an accepted registration queues exactly one welcome and a
        // refused one queues none.
        EXPECT_EQ(welcomes.size(), accepted);
    }
    // Six steps are accepted and six logins are listed, so the rows have to match the accepted
    // answers one for one.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM Users WHERE Name IN ('one', 'two', 'three', 'four', 'five', 'six')")).toInt(),
              accepted);

    // A trusted proxy that names no client is not one address.
    TrustedProxies = {QStringLiteral("10.0.0.3")};
    // The request now comes from the proxy itself and carries no header that names a client. One
    // more registration than the limit allows must go through, as the senders behind a proxy
    // cannot be told apart and would otherwise use up one common limit.
    address = QStringLiteral("10.0.0.3");
    // Login and mailbox are numbered, so neither "taken" nor the limit on welcome mails can get in
    // the way of what is counted here.
    for (int i = 0; i < LoginChecks::RegistrationsPerAddress + 1; ++i)
        EXPECT_THAT(post(QStringLiteral("/~main/newuser"),
                         with(registration(QStringLiteral("proxied%1").arg(i)), QStringLiteral("EMAIL"), QStringLiteral("p%1@example.com").arg(i))),
                    Contains(Accepted));
}

// The welcome mail's limit counts mailboxes, not spellings of an address:
// a tag, case and a domain in Unicode or ASCII still reach the one mailbox,
// and quotes or a display name, which could dress it up otherwise, are
// refused.
TEST_F(UsersTest, WelcomesPerMailboxIgnoreTagsCaseAndDomainSpelling)
{
    const char* const Accepted = "Talk main";
    const char* const Welcomed = "A welcome mail went to this e-mail address within the hour";
    const char* const Quoted = "An address in quotes is not taken";
    const char* const Named = "without a name or angle brackets";
    const struct {
        const char* login;
        const char* email;
        const char* answer;
    } steps[] = {
        {"vic", "vic@example.test", Accepted},
        {"vica", "vic+a@example.test", Welcomed},
        {"vicb", "VIC+b@Example.Test", Welcomed},
        {"vicq", "\"vic\"@example.test", Quoted},
        {"vicqt", "\"vic+q\"@example.test", Quoted},
        {"vicn", "Vic <vic@example.test>", Named},
        {"vicky", "vicky@example.test", Accepted},
        {"vico", "vic@example.org", Accepted},
        {"ida", "ida@exämple.test", Accepted},
        {"idaa", "IDA@xn--exmple-cua.test", Welcomed},
        {"idab", "ida+b@EXÄMPLE.test", Welcomed},
    };
    int n = 0;
    qsizetype accepted = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.email);
        // Each from an address of its own, below the registrations' limit.
        address = QStringLiteral("10.0.1.%1").arg(++n);
        // The address is read as UTF-8 because some rows hold letters beyond ASCII; the login is
        // plain ASCII in all of them.
        const QString a = post(QStringLiteral("/~main/newuser"),
                               with(registration(QString::fromLatin1(s.login)), QStringLiteral("EMAIL"), QString::fromUtf8(s.email)));
        EXPECT_THAT(a, Contains(s.answer));
        // A comparison of pointers again, so a row has to use the constants declared above.
        accepted += s.answer == Accepted;
        EXPECT_EQ(welcomes.size(), accepted);
    }
    // The domain is kept in its ASCII form.
    EXPECT_EQ(column(QStringLiteral("ida"), QStringLiteral("Email")).toString(), QStringLiteral("ida@xn--exmple-cua.test"));
}

TEST_F(UsersTest, RegistrationLogsInAtOnceAndTheCookiesOpenTheProfile)
{
    // The answer is kept because its cookies are used further down: the new user goes straight to
    // the menu without a login of his own.
    const QString a = post(QStringLiteral("/~main/newuser"), registration());
    ASSERT_THAT(a, Contains("HTTP/1.0 200 OK"));
    EXPECT_THAT(a, Contains("Set-Cookie: PX-User=newbie"));
    EXPECT_THAT(a, Contains("; HttpOnly"));
    EXPECT_THAT(a, Contains("Talk main"));   // the conference list
    // The password he typed must not be repeated anywhere in the answer, neither in the headers
    // nor in the page.
    EXPECT_THAT(a, Not(Contains("Passw0rd")));

    // A board that does not verify addresses marks the user as verified at once; the test for the
    // verifying board expects 0 at the same point.
    EXPECT_EQ(column(QStringLiteral("newbie"), QStringLiteral("Verified")).toInt(), 1);
    // The stored value is an Argon2id hash in its usual text form, which starts with the name of
    // the method, not the password.
    EXPECT_TRUE(column(QStringLiteral("newbie"), QStringLiteral("Password")).toString().startsWith(QStringLiteral("$argon2id$")));
    EXPECT_EQ(column(QStringLiteral("newbie"), QStringLiteral("Email")).toString(), QStringLiteral("nina@example.com"));
    EXPECT_EQ(column(QStringLiteral("newbie"), QStringLiteral("FullView")).toInt(), 0);
    EXPECT_EQ(column(QStringLiteral("newbie"), QStringLiteral("Layout")).toInt(), 0);
    const qint32 id = column(QStringLiteral("newbie"), QStringLiteral("UserID")).toInt();
    // Registering on a board also makes the user a member of it, by a Board_User row.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM Board_User WHERE UserID = ? AND BoardID = 1"), {id}).toInt(), 1);
    ASSERT_EQ(welcomes.size(), 1);
    EXPECT_EQ(welcomes[0].first, id);
    // The queue gets a fixed phrase in place of a password the user chose himself. A generated one
    // is handed over as it is, since the mail is the way he learns it.
    EXPECT_EQ(welcomes[0].second, QStringLiteral("(the password you chose)"));

    const QString menu = get(QStringLiteral("/~main/profile"), cookiesOf(a));
    EXPECT_THAT(menu, Contains("<h1>Your profile</h1>"));
    // req still holds the request for the menu, so this is the user whom the cookies were resolved
    // to.
    EXPECT_EQ(req->currentUser->userId, id);
    // The chosen password logs in.
    Req login;
    login.path = QStringLiteral("/~main/login");
    login.form = {{QStringLiteral("name"), QStringLiteral("newbie")}, {QStringLiteral("pass"), QStringLiteral("Passw0rd")}};
    EXPECT_THAT(serve(login), Contains("Set-Cookie: PX-Pass="));
}

// Follows each typed field to its stored form. The values are changed without a word to the user:
// the registrations here are accepted, not sent back.
TEST_F(UsersTest, TypedValuesAreCleanedBeforeTheyAreStored)
{
    // The outer blanks go, the double quote becomes a single one and the bar is dropped, which
    // leaves o'brien.
    Form form = registration(QStringLiteral("  o\"brien|  "));
    // After trimming, the name is cut to 20 characters and its first letter is raised: "åsa maria
    // theresa johanna" ends after "jo". The first letter is not ASCII, so the change of case has
    // to know more than a to z.
    form = with(form, QStringLiteral("FIRSTNAME"), QStringLiteral("  åsa maria theresa johanna  "));
    form = with(form, QStringLiteral("LASTNAME"), QStringLiteral("o'Brien"));
    form = with(form, QStringLiteral("CITY"), QStringLiteral("paris"));
    // Each "<" is stored as "(", so no tag can come out of this field: "<script>x</script>" turns
    // into "(script>x(/script)".
    form = with(form, QStringLiteral("STATE"), QStringLiteral("<script>x</script>"));
    ASSERT_THAT(post(QStringLiteral("/~main/newuser"), form), Contains("Talk main"));
    const QString login = QStringLiteral("o'brien");
    EXPECT_EQ(column(login, QStringLiteral("FirstName")).toString(), QStringLiteral("Åsa maria theresa jo"));
    EXPECT_EQ(column(login, QStringLiteral("LastName")).toString(), QStringLiteral("O'Brien"));
    EXPECT_EQ(column(login, QStringLiteral("City")).toString(), QStringLiteral("Paris"));
    EXPECT_EQ(column(login, QStringLiteral("State")).toString(), QStringLiteral("(script>x(/script)"));

    // Another mailbox: one gets one welcome mail an hour.
    Form solo = with(registration(QStringLiteral("solo")), QStringLiteral("EMAIL"), QStringLiteral("solo@example.com"));
    // Two edge cases in one form: a city of a single letter keeps its lower case, although "paris"
    // became "Paris", and an empty LAYOUT is stored as layout 1 instead of failing.
    ASSERT_THAT(post(QStringLiteral("/~main/newuser"), with(with(solo, QStringLiteral("CITY"), QStringLiteral("x")), QStringLiteral("LAYOUT"), QString())),
                Contains("Set-Cookie: PX-User=solo"));
    EXPECT_EQ(column(QStringLiteral("solo"), QStringLiteral("City")).toString(), QStringLiteral("x"));
    EXPECT_EQ(column(QStringLiteral("solo"), QStringLiteral("Layout")).toInt(), 1);
}

TEST_F(UsersTest, AVerifyingBoardMailsThePasswordWhoseFirstUseConfirmsTheAddress)
{
    // With a set of one character the generated password can be foretold: ten characters, each a
    // K. It has to be set before the registration that draws from it.
    ASSERT_TRUE(ValueAdd(Registry::SubKey(QStringLiteral("Email")), QStringLiteral("TempPassCharSet"), Registry::String,
                         QStringLiteral("K")));
    // The first password is changed and the second is not, yet there is no complaint: on this
    // board the typed passwords do not count and the server makes its own.
    const QString a = post(QStringLiteral("/~verify/newuser"),
                           with(registration(QStringLiteral("vera")), QStringLiteral("PASSWORD1"), QStringLiteral("ignored")));
    EXPECT_THAT(a, Contains("Your password is on its way"));
    // No cookies are set, because the address is not proven yet. The user has to come back with
    // the password from the mail.
    EXPECT_THAT(a, Not(Contains("Set-Cookie: PX-User")));
    EXPECT_THAT(a, Not(Contains("Set-Cookie: PX-Pass")));
    EXPECT_EQ(column(QStringLiteral("vera"), QStringLiteral("Verified")).toInt(), 0);
    ASSERT_EQ(welcomes.size(), 1);
    EXPECT_EQ(welcomes[0].second, QStringLiteral("KKKKKKKKKK"));

    Req login;
    login.path = QStringLiteral("/~verify/login");
    login.form = {{QStringLiteral("name"), QStringLiteral("vera")}, {QStringLiteral("pass"), QStringLiteral("KKKKKKKKKK")}};
    EXPECT_THAT(serve(login), Contains("Set-Cookie: PX-Pass="));
    // The login with the mailed password is itself the proof that the mail arrived, so it turns
    // Verified from 0 to 1.
    EXPECT_EQ(column(QStringLiteral("vera"), QStringLiteral("Verified")).toInt(), 1);
}

TEST_F(UsersTest, AFailedRegistrationDumpsTheFormOnlyWithTheDebugSwitch)
{
    // A layout that is no number causes the internal error. The two passwords differ as well, but
    // the answer is still the error and not the form with the password message. Both passwords
    // have a text of their own, so either can be looked for in the log.
    const Form bad = with(with(registration(QStringLiteral("dora")), QStringLiteral("LAYOUT"), QStringLiteral("x")),
                          QStringLiteral("PASSWORD1"), QStringLiteral("Hidden99"));
    EXPECT_THAT(post(QStringLiteral("/~main/newuser"), bad), Contains("500 Internal Error"));
    EXPECT_THAT(folder.events(), Not(Contains("NEW USER DEBUG INFORMATION")));

    // The switch is global, so it is turned off again right after the one request that needs it.
    DebugCommandLine = true;
    EXPECT_THAT(post(QStringLiteral("/~main/newuser"), bad), Contains("500 Internal Error"));
    DebugCommandLine = false;
    const QString events = folder.events();
    EXPECT_THAT(events, Contains("NEW USER DEBUG INFORMATION"));
    // Each line gives the value and its length: "dora,4". For a password the value is left out and
    // the length stays, so "Hidden99" shows up as ",8".
    EXPECT_THAT(events, Contains("login    = dora,4"));
    EXPECT_THAT(events, Contains("pass1    = ,8"));
    EXPECT_THAT(events, Contains("layout   = x,1"));
    EXPECT_THAT(events, Not(Contains("Hidden99")));
    EXPECT_THAT(events, Not(Contains("Passw0rd")));
    // No row has this login, so the lookup gives an invalid QVariant: the error left no half-made
    // user behind.
    EXPECT_EQ(column(QStringLiteral("dora"), QStringLiteral("UserID")), QVariant());
}

TEST_F(UsersTest, OnlyAPostFromThisServerRegisters)
{
    const int before = users();
    // The same page asked for by GET stores nothing even with fields in its query, so following a
    // link cannot create a user. The answer is 204, which leaves the browser on the page it shows.
    EXPECT_THAT(get(QStringLiteral("/~main/newuser?login=x&firstname=a")), Contains("204 No Response"));
    // The form itself is a good one here; the foreign ORIGIN alone is the reason for the refusal.
    EXPECT_THAT(send(QStringLiteral("/~main/newuser"), QStringLiteral("POST"), registration(), QString(),
                     QStringLiteral("http://evil.example")),
                Contains("204 No Response"));
    EXPECT_EQ(users(), before);
    // From the board's own page it goes through.
    EXPECT_THAT(send(QStringLiteral("/~main/newuser"), QStringLiteral("POST"), registration(), QString(),
                     QStringLiteral("http://board.example")),
                Contains("Talk main"));
}

TEST_F(UsersTest, TheFormAndTheQuestionPagePointIntoTheBoard)
{
    // The links and the form's action must name the board in the address, or a user would register
    // on another board than the one he came from.
    const QString form = get(QStringLiteral("/~main/new"));
    EXPECT_THAT(form, Contains("Register with"));
    EXPECT_THAT(form, Contains("action=\"px/~main/newuser\""));
    EXPECT_THAT(form, Contains("name=\"PASSWORD1\""));
    EXPECT_THAT(form, Contains("value=\"1\" CHECKED"));
    // Where the password is generated the form does not ask for one.
    EXPECT_THAT(get(QStringLiteral("/~verify/new")), Not(Contains("PASSWORD1")));
    EXPECT_THAT(get(QStringLiteral("/~closed/new")), Contains("[BOARDCLOSED]"));

    // A login with an unknown name leads to a page that asks what to do next, and it offers both
    // ways on: to register or to try again.
    Req unknown;
    unknown.path = QStringLiteral("/~main/login");
    unknown.form = {{QStringLiteral("name"), QStringLiteral("nobody")}, {QStringLiteral("pass"), QStringLiteral("x")}};
    const QString ask = serve(unknown);
    EXPECT_THAT(ask, Contains("href=\"/~main/new\""));
    EXPECT_THAT(ask, Contains("href=\"/~main/retry\""));
}

// ---- profile ----

TEST_F(UsersTest, TheEditFormNeverCarriesThePasswordAndShowsHostileTextAsText)
{
    // The quote and the bracket at the start would close the value attribute and the tag if they
    // were written out as they are.
    const QString hostileName = QStringLiteral("\"><img src=x onerror=alert(1)>");
    // Written straight into the row, past the cleaning done when a form is saved, so the escaping
    // on output is tested on its own. The last name is a template placeholder, and the page must
    // show it as text and not put the address in its place.
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET FirstName = ?, LastName = '<PX-EMAIL>', Bio = ?, City = '<script>' "
                                        "WHERE UserID = 5"),
                         {hostileName, QStringLiteral("</textarea><script>alert(2)</script>")}),
              0);
    const QString a = get(QStringLiteral("/~main/edituser"), loginCookies(QStringLiteral("main"), QStringLiteral("mia")));
    ASSERT_THAT(a, Contains(EditForm));
    EXPECT_THAT(a, Contains("value=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\""));
    EXPECT_THAT(a, Contains("value=\"&lt;PX-EMAIL&gt;\""));
    EXPECT_THAT(a, Contains("&lt;/textarea&gt;&lt;script&gt;"));
    EXPECT_THAT(a, Not(Contains("<script>")));
    // Neither the password nor its stored hash may be in the page; the password fields come empty,
    // and leaving them empty keeps the old password.
    EXPECT_THAT(a, Not(Contains("$argon2")));
    EXPECT_THAT(a, Contains("name=\"PASSWORD1\" type=\"password\" size=\"30\" maxlength=\"128\" value=\"\""));
    // The request named no user, and the form it got back points at the id of the one who is
    // logged in.
    EXPECT_THAT(a, Contains("saveuser?5\""));
    EXPECT_THAT(a, Contains("name=\"PAGE\""));   // the board allows paging

    // Opening the guests' page sets cookies too, but they do not make a member, so the edit form
    // is refused.
    const QString guest = cookiesOf(get(QStringLiteral("/~main/guests")));
    ASSERT_FALSE(guest.isEmpty());
    EXPECT_THAT(get(QStringLiteral("/~main/edituser"), guest), Contains("Members only"));
}

TEST_F(UsersTest, SavingOnesOwnProfile)
{
    // Not constant, because an accepted save answers with cookies of its own and the following
    // steps go on with those.
    QString cookies = loginCookies(QStringLiteral("main"), QStringLiteral("mia"));
    const QString hash = storedHash(QStringLiteral("mia"));
    // Gives mia a temporary password that is still good for a day, so the steps below can show
    // which save removes it and which leaves it alone.
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET TempPassword = ?, TempPasswordExpiry = ? WHERE UserID = 5"),
                         {hash, QDateTime::currentDateTime().addDays(1)}),
              0);

    // Nothing changed but the city: code 6, the password kept.
    QString a = post(QStringLiteral("/~main/saveuser?5"), profile(QStringLiteral("mia")), cookies);
    EXPECT_THAT(a, Contains("The profile is saved."));
    EXPECT_EQ(storedHash(QStringLiteral("mia")), hash);
    EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("City")).toString(), QStringLiteral("Oslo"));
    // A save without a new password must leave the temporary one in place, or someone waiting to
    // use it would lose it by changing his city.
    EXPECT_FALSE(column(QStringLiteral("mia"), QStringLiteral("TempPassword")).isNull());
    cookies = cookiesOf(a);

    // One password only: code 3, nothing saved.
    a = post(QStringLiteral("/~main/saveuser?5"), with(profile(QStringLiteral("mia"), QStringLiteral("Changed")), QStringLiteral("PASSWORD1"), QStringLiteral("x")),
             cookies);
    EXPECT_THAT(a, Contains("The two passwords are not the same"));
    // The first name in the refused form was a good value, but a refusal stores none of the
    // fields.
    EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("FirstName")).toString(), QStringLiteral("Mia"));

    // A new layout: code 5.
    a = post(QStringLiteral("/~main/saveuser?5"), with(profile(QStringLiteral("mia")), QStringLiteral("LAYOUT"), QStringLiteral("1")), cookies);
    EXPECT_THAT(a, Contains("The new layout shows"));
    cookies = cookiesOf(a);

    // A new password: stored, the temporary one gone, the old cookies dead,
    // the answer's cookies alive.
    Form form = with(with(with(profile(QStringLiteral("mia")), QStringLiteral("LAYOUT"), QStringLiteral("1")), QStringLiteral("PASSWORD1"), QStringLiteral("a long pass phrase of thirty")),
                     QStringLiteral("PASSWORD2"), QStringLiteral("a long pass phrase of thirty"));
    // Sent with the cookies of the save before. They are good for this request and stop working
    // with it, as the two requests for the menu below show.
    a = post(QStringLiteral("/~main/saveuser?5"), form, cookies);
    EXPECT_THAT(a, Contains("The profile is saved."));
    EXPECT_NE(storedHash(QStringLiteral("mia")), hash);
    EXPECT_TRUE(column(QStringLiteral("mia"), QStringLiteral("TempPassword")).isNull());
    const QString fresh = cookiesOf(a);
    EXPECT_THAT(get(QStringLiteral("/~main/profile"), cookies), Not(Contains("<h1>Your profile</h1>")));
    EXPECT_THAT(get(QStringLiteral("/~main/profile"), fresh), Contains("<h1>Your profile</h1>"));
    Req login;
    login.path = QStringLiteral("/~main/login");
    // The login takes the phrase with its first five words in capitals, whereas the registration
    // form calls "Aa1" and "aA1" two different passwords.
    login.form = {{QStringLiteral("name"), QStringLiteral("mia")}, {QStringLiteral("pass"), QStringLiteral("A LONG PASS PHRASE OF thirty")}};
    EXPECT_THAT(serve(login), Contains("Set-Cookie: PX-Pass="));
}

// The system administrator saves his own profile on a board without login
// (where his cookies make him himself), and also another user's: each is
// read back from its row, so his cached entry stays his login's entry.
TEST_F(UsersTest, AProfileSavedWithoutLoginIsReadBackFromTheRow)
{
    // He logs in on "main" and then saves on "open"; the cookies are the same.
    const QString cookies = loginCookies(QStringLiteral("main"), QStringLiteral("admin"));
    QString a = post(QStringLiteral("/~open/saveuser?2"), profile(QStringLiteral("admin"), QStringLiteral("Ada")), cookies);
    EXPECT_THAT(a, Contains("The profile is saved."));
    // The entry is fetched from the cache under his login and must hold the new first name
    // together with his id, his rank and his password hash, as later requests are judged by it.
    const std::shared_ptr<CUser> entry = catalog.users.item(QStringLiteral("admin"));
    EXPECT_EQ(entry->firstName, QStringLiteral("Ada"));
    EXPECT_EQ(entry->userId, 2);
    EXPECT_TRUE(entry->isSysAdmin);
    EXPECT_EQ(entry->storedPassword(), storedHash(QStringLiteral("admin")));

    // Here the one who saves and the one who is saved are different users. The row of user 5 must
    // change, although the request runs under the administrator's name.
    a = post(QStringLiteral("/~open/saveuser?5"), profile(QStringLiteral("mia"), QStringLiteral("Mira")), cookies);
    EXPECT_THAT(a, Contains("The profile is saved."));
    EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("FirstName")).toString(), QStringLiteral("Mira"));
}

TEST_F(UsersTest, ARenameIsCheckedAndReKeysTheLogin)
{
    // Kept to the end: these are the cookies of the old login, which must no longer work once the
    // name has changed.
    const QString cookies = loginCookies(QStringLiteral("main"), QStringLiteral("mia"));
    QString a = post(QStringLiteral("/~main/saveuser?5"), profile(QStringLiteral("ann")), cookies);
    EXPECT_THAT(a, Contains("That login name is taken"));
    // "Guest" is refused as if it were taken, as it is at registration, and in any case of its
    // letters.
    a = post(QStringLiteral("/~main/saveuser?5"), profile(QStringLiteral("Guest")), cookies);
    EXPECT_THAT(a, Contains("That login name is taken"));
    EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("UserID")).toInt(), 5);

    a = post(QStringLiteral("/~main/saveuser?5"), profile(QStringLiteral("MIA")), cookies);   // case only
    EXPECT_THAT(a, Contains("The profile is saved."));
    // The save before has answered with new cookies, so the rename goes on with those and not with
    // the ones from the login.
    a = post(QStringLiteral("/~main/saveuser?5"), profile(QStringLiteral("maya")), cookiesOf(a));
    EXPECT_THAT(a, Contains("The profile is saved."));
    // Looked up by the id, since the login is the very thing that changes here.
    EXPECT_EQ(value(QStringLiteral("SELECT Name FROM Users WHERE UserID = 5")).toString(), QStringLiteral("maya"));
    EXPECT_THAT(a, Contains("Set-Cookie: PX-User=maya"));
    // The cache is keyed by login, so a rename has to move the entry: a leftover under "mia" would
    // let the old name live on.
    EXPECT_TRUE(catalog.users.contains(QStringLiteral("maya")));
    EXPECT_FALSE(catalog.users.contains(QStringLiteral("mia")));
    EXPECT_THAT(get(QStringLiteral("/~main/profile"), cookies), Not(Contains("<h1>Your profile</h1>")));
    EXPECT_THAT(get(QStringLiteral("/~main/profile"), cookiesOf(a)), Contains("<h1>Your profile</h1>"));
}

TEST_F(UsersTest, WhoMayEditAndSaveWhom)
{
    // Own means that the actor gets his own form whatever target he asked for, Form_ that he gets
    // the target's. The underscore is needed because Form is the type of the field list, which the
    // loop below still uses.
    enum Outcome { Own,
                   Form_,
                   Refused,
                   NoAccess };
    // Ann, a plain member, falls back to her own form, but her saves for others are refused. Bob
    // manages board 1 and reaches mia; olly is not in his board, carl manages another, and vera
    // also belongs to board 2, so all three are refused. The administrator reaches each target
    // listed for him.
    struct Case {
        const char* actor;
        qint32 target;
        Outcome edit;   // EDITUSER?target
        bool saves;     // SAVEUSER?target
    } cases[] = {
        {"ann", 1, Form_, true},
        {"ann", 5, Own, false},
        {"ann", 7, Own, false},
        {"ann", 6, Own, false},
        {"ann", 2, Own, false},
        {"bob", 3, Form_, true},
        {"bob", 5, Form_, true},
        {"bob", 7, Refused, false},
        {"bob", 6, Refused, false},
        {"bob", 2, NoAccess, false},
        {"bob", 8, Refused, false},   // a member of board 1 who has been to board 2
        {"admin", 8, Form_, true},
        {"admin", 2, Form_, true},
        {"admin", 5, Form_, true},
        {"admin", 7, Form_, true},
        {"admin", 6, Form_, true},
        {"admin", 3, Form_, true},
    };
    // Vera is added here alone, as the fixture has no plain member who belongs to two boards. Her
    // rows must exist before bob's turn at id 8.
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, BoardID, Email, Layout) "
                                        "VALUES (8, 'vera', 'Vera', 'Roe', ?, 1, 'vera@example.com', 0)"),
                         {*secretHash}),
              0);
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (1, 8), (2, 8)")), 0);
    QMap<QString, QString> logins;   // one login per actor
    for (const Case& c : cases) {
        const QString actor = QString::fromLatin1(c.actor);
        const QString who = actor + QStringLiteral(" -> ") + QString::number(c.target);
        // The cookies last for all rows of an actor: the saves below change neither a login nor a
        // password, so the ones got at the first row stay good.
        if (!logins.contains(actor))
            logins[actor] = loginCookies(QStringLiteral("main"), actor);
        const QString cookies = logins[actor];
        const QString target = QStringLiteral("?") + QString::number(c.target);
        const QString a = get(QStringLiteral("/~main/edituser") + target, cookies);
        // Read now, because the queries and the post that follow replace req with the next
        // request.
        const qint32 self = req->currentUser->userId;
        switch (c.edit) {
        case Own: EXPECT_THAT(a, Contains("saveuser?" + std::to_string(self) + "\"")) << who.toStdString(); break;
        case Form_: EXPECT_THAT(a, Contains("saveuser" + target.toStdString() + "\"")) << who.toStdString(); break;
        case Refused: EXPECT_THAT(a, Contains("204 No Response")) << who.toStdString(); break;
        case NoAccess: EXPECT_THAT(a, Contains("You do not have access to System Administrator accounts.")) << who.toStdString(); break;
        }
        // The login is taken from the row, so the form posts the name the target already has. A
        // made-up one would turn the save into a rename and could fail as taken.
        const QString before = value(QStringLiteral("SELECT Name FROM Users WHERE UserID = ?"), {c.target}).toString();
        Form form = profile(before, QStringLiteral("Edited"));
        form = with(form, QStringLiteral("EMAIL"), QStringLiteral("x@example.com"));
        const QString s = post(QStringLiteral("/~main/saveuser") + target, form, cookies);
        const QString first = value(QStringLiteral("SELECT FirstName FROM Users WHERE UserID = ?"), {c.target}).toString();
        if (c.saves) {
            EXPECT_THAT(s, Contains("The profile is saved.")) << who.toStdString();
            EXPECT_EQ(first, QStringLiteral("Edited")) << who.toStdString();
        } else {
            // A refused save is a bare 204, even in the rows where the edit page gave an
            // explanation.
            EXPECT_THAT(s, Contains("204 No Response")) << who.toStdString();
            EXPECT_NE(first, QStringLiteral("Edited")) << who.toStdString();
        }
        // Sets the name back before the next row. Bob and the administrator both save user 5, and
        // without this the second check would find "Edited" left over from the first.
        ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET FirstName = 'Reset' WHERE UserID = ?"), {c.target}), 0);
    }
}

TEST_F(UsersTest, ASaveOfAnotherUserDropsHisLoginAndMalformedRequestsSaveNothing)
{
    // Mia logs in first so that the cache holds an entry for her; the line below makes sure of it,
    // as the check that it is dropped would otherwise pass for nothing.
    const QString miaCookies = loginCookies(QStringLiteral("main"), QStringLiteral("mia"));
    ASSERT_TRUE(catalog.users.contains(QStringLiteral("mia")));
    const QString admin = loginCookies(QStringLiteral("main"), QStringLiteral("admin"));
    EXPECT_THAT(post(QStringLiteral("/~main/saveuser?5"), profile(QStringLiteral("mia"), QStringLiteral("Renamed")), admin),
                Contains("The profile is saved."));
    EXPECT_FALSE(catalog.users.contains(QStringLiteral("mia")));
    // Her cookies still work, as neither login nor password was changed. The dropped entry is
    // loaded again from the row, and so she sees the name the administrator gave her.
    EXPECT_THAT(get(QStringLiteral("/~main/profile"), miaCookies), Contains("<h1>Your profile</h1>"));
    EXPECT_EQ(req->currentUser->firstName, QStringLiteral("Renamed"));

    const QString before = storedHash(QStringLiteral("mia"));
    // Each form but for one detail is a good one: a letter after the id, no id, a layout that is
    // no number, a digest of 256 and an empty FULLVIEW. They are sent by the administrator, so a
    // lack of rights cannot be what refuses them.
    for (const auto& [path, form] : std::initializer_list<std::pair<const char*, Form>>{
             {"/~main/saveuser?5x", profile(QStringLiteral("mia"), QStringLiteral("Bad"))},
             {"/~main/saveuser", profile(QStringLiteral("mia"), QStringLiteral("Bad"))},
             {"/~main/saveuser?5", with(profile(QStringLiteral("mia"), QStringLiteral("Bad")), QStringLiteral("LAYOUT"), QStringLiteral("x"))},
             {"/~main/saveuser?5", with(profile(QStringLiteral("mia"), QStringLiteral("Bad")), QStringLiteral("DIGEST"), QStringLiteral("256"))},
             {"/~main/saveuser?5", with(profile(QStringLiteral("mia"), QStringLiteral("Bad")), QStringLiteral("FULLVIEW"), QString())},
         }) {
        EXPECT_THAT(post(QString::fromLatin1(path), form, admin), Contains("204 No Response")) << path;
    }
    // A good id and fields in the query of a GET: the save takes its data from a post alone.
    EXPECT_THAT(get(QStringLiteral("/~main/saveuser?5&LOGIN=mia&FIRSTNAME=Bad"), admin), Contains("204 No Response"));
    EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("FirstName")).toString(), QStringLiteral("Renamed"));
    EXPECT_EQ(storedHash(QStringLiteral("mia")), before);

    // A field the form did not show keeps its value.
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET Digest = 2, Paging = 0 WHERE UserID = 5")), 0);
    // The full form would post DIGEST 0 and PAGE 1. The row holds 2 and 0, so either field would
    // show a change if a missing value were taken for a default.
    Form partial = profile(QStringLiteral("mia"));
    partial.removeIf([](const auto& f) { return f.first == QLatin1String("DIGEST") || f.first == QLatin1String("PAGE"); });
    EXPECT_THAT(post(QStringLiteral("/~main/saveuser?5"), partial, admin), Contains("The profile is saved."));
    EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("Digest")).toInt(), 2);
    EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("Paging")).toInt(), 0);
}

TEST_F(UsersTest, APlainUserOfAVerifyingBoardKeepsHisAddress)
{
    // Mia belongs to board 1, so she is entered as a member of board 6 before she logs in there.
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (6, 5)")), 0);
    const QString cookies = loginCookies(QStringLiteral("verify"), QStringLiteral("mia"));
    EXPECT_THAT(get(QStringLiteral("/~verify/edituser"), cookies), Not(Contains("name=\"EMAIL\"")));
    // The address is posted although the form had no field for it. It is ignored and not refused:
    // the save goes through and the row keeps the old address, as a new one would not have been
    // confirmed.
    EXPECT_THAT(post(QStringLiteral("/~verify/saveuser?5"), with(profile(QStringLiteral("mia")), QStringLiteral("EMAIL"), QStringLiteral("new@example.com")), cookies),
                Contains("The profile is saved."));
    EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("Email")).toString(), QStringLiteral("mia@example.com"));
}

// ---- public profile ----

TEST_F(UsersTest, ThePublicProfileShowsTheRowSafely)
{
    // Set directly in the row, so the page cannot count on the cleaning done at a save. State is
    // NULL, to see that the line of places copes with it.
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET Bio = ?, HomePage = 'https://mia.example/x', City = 'Oslo', "
                                        "State = NULL, Country = 'Norway', TotalConnects = 1234, FirstName = '<b>Mia' "
                                        "WHERE UserID = 5"),
                         {QStringLiteral("<p>Hi <script>alert(1)</script><img src=x onerror=alert(2)></p>")}),
              0);
    catalog.board(1)->showRealNames = true;
    const QString ann = loginCookies();
    // The id may be followed by one "C". The list of bad requests below has "5CC", which is
    // refused.
    const QString a = get(QStringLiteral("/~main/userpeek?5C"), ann);
    // The biography keeps its harmless markup and loses the script and the event handler, whereas
    // the name is plain text and has its tag escaped.
    EXPECT_THAT(a, Contains("<p>Hi "));
    EXPECT_THAT(a, Not(Contains("<script>")));
    EXPECT_THAT(a, Not(Contains("onerror")));
    EXPECT_THAT(a, Contains("&lt;b&gt;Mia"));
    EXPECT_THAT(a, Contains("<a target=_new rel=\"noopener\" href=\"https://mia.example/x\">"));
    EXPECT_THAT(a, Contains("Oslo Norway"));
    EXPECT_THAT(a, Contains("1,234"));
    // An address is for its owner, his board's managers and the system
    // administrators: ann sees none.
    EXPECT_THAT(a, Not(Contains("mia@example.com")));

    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET HomePage = 'mia.example', TotalConnects = 0 WHERE UserID = 5")), 0);
    const QString b = get(QStringLiteral("/~main/userpeek?5"), ann);
    EXPECT_THAT(b, Contains("href=\"http://mia.example\""));
    EXPECT_THAT(b, Contains("<th align=\"left\">Logins</th><td>&nbsp</td>"));

    // 99 and 0 are well-formed ids without a user and get a message; what cannot be read as an id,
    // or is missing, gets a bare 204.
    EXPECT_THAT(get(QStringLiteral("/~main/userpeek?99"), ann), Contains("User id #99 does not exist."));
    EXPECT_THAT(get(QStringLiteral("/~main/userpeek?0"), ann), Contains("User id #0 does not exist."));
    for (const char* bad : {"/~main/userpeek?5CC", "/~main/userpeek?x5", "/~main/userpeek?-5", "/~main/userpeek"})
        EXPECT_THAT(get(QString::fromLatin1(bad), ann), Contains("204 No Response")) << bad;
}

// Biography and signature are HTML that passes the filter: the edit form
// gives back what was typed unless the filter took something out; the form
// sent back unchanged stores the same again;
// the public profile shows the biography's text escaped once.
TEST_F(UsersTest, TheProfileFormGivesBackWhatWasTyped)
{
    // One text has up to four forms: as typed, as stored, as shown to others and as given back in
    // the edit form. The last is written down only where it differs from the first.
    struct Case {
        const char* typed;    // and given back by the form
        const char* stored;
        const char* shown;    // the public profile's markup
        const char* given = nullptr;   // given back by the form, where not as typed
    };
    // Stored text stays close to what was typed: "&" and a lone "<" are kept and are escaped on
    // display. An unknown tag has only its "<" stored as "&lt;", and the form turns that back. In
    // "</textarea><b>x" the end tag is taken out and the bold closed, so the form gives back
    // "<b>x</b>". HTML drops a line break right after the opening textarea tag, which is why one
    // row begins with a break.
    const Case cases[] = {
        {"Tom & Jerry \"q\"", "Tom & Jerry \"q\"", "Tom &amp; Jerry &quot;q&quot;"},
        {"It's 'single'", "It's 'single'", "It&#39;s &#39;single&#39;"},
        {"&amp;", "&amp;", "&amp;"},
        {"&lt;b&gt;", "&lt;b&gt;", "&lt;b&gt;"},
        {"</textarea><b>x", "<b>x</b>", "<b>x</b>", "<b>x</b>"},
        {"Zo\u00eb \u2014 \u65e5\u672c \U0001F600", "Zo\u00eb \u2014 \u65e5\u672c \U0001F600", "Zo\u00eb \u2014 \u65e5\u672c \U0001F600"},
        {"one\r\ntwo", "one\r\ntwo", "one\ntwo"},
        {"\r\nafter a break", "\r\nafter a break", "\nafter a break"},
        // A "<" that is text stays as typed.
        {"I think a < b", "I think a < b", "I think a &lt; b"},
        {"tomatoes <3 <<b>x</b>", "tomatoes <3 <<b>x</b>", "tomatoes &lt;3 &lt;<b>x</b>"},
        // Angle brackets the filter keeps no markup of are text, shown and
        // given back as typed; script and all, they do nothing there.
        {"-- Bob <bob@example.test>", "-- Bob &lt;bob@example.test>", "-- Bob &lt;bob@example.test&gt;"},
        {"<spade> & <b>bold</b></spade>", "&lt;spade> & <b>bold</b>&lt;/spade>", "&lt;spade&gt; &amp; <b>bold</b>&lt;/spade&gt;"},
        {"<script>alert(1)</script>", "&lt;script>alert(1)&lt;/script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"Hi <PX-USERNAME>, &lt;PX-EMAIL&gt;", "Hi &lt;PX-USERNAME>, &lt;PX-EMAIL&gt;", "Hi &lt;PX-USERNAME&gt;, &lt;PX-EMAIL&gt;"},
    };
    QString cookies = loginCookies(QStringLiteral("main"), QStringLiteral("mia"));
    // Posts a form and takes over the cookies of the answer when it sets some, so the next request
    // is sent with a login that still holds.
    const auto save = [&](const PageForm& form) {
        const QString a = post(form.path, form.fields, cookies);
        if (!cookiesOf(a).isEmpty())
            cookies = cookiesOf(a);
        return a;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const QString typed = QString::fromUtf8(c.typed), kept = QString::fromUtf8(c.stored);
        const QString given = QString::fromUtf8(c.given ? c.given : c.typed);
        PageForm form = pageForm(get(QStringLiteral("/~main/edituser"), cookies), QStringLiteral("saveuser"));
        ASSERT_FALSE(form.fields.isEmpty());
        // Both fields get the same text, as biography and signature are meant to be treated alike.
        form.set(QStringLiteral("BIO"), typed);
        form.set(QStringLiteral("SIGNATURE"), typed);
        const QString answer = save(form);
        ASSERT_THAT(answer, Contains("The profile is saved."));
        EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("Bio")).toString(), kept);
        EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("Signature")).toString(), kept);

        // The form of the answer gives it back; sent back unchanged it
        // stores the same.
        const PageForm again = pageForm(answer, QStringLiteral("saveuser"));
        EXPECT_EQ(again.value(QStringLiteral("BIO")), given);
        EXPECT_EQ(again.value(QStringLiteral("SIGNATURE")), given);
        // The second save is the real test: a step that escaped or unescaped once too often would
        // change the text a little with each round.
        ASSERT_THAT(save(again), Contains("The profile is saved."));
        EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("Bio")).toString(), kept);
        EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("Signature")).toString(), kept);

        // The div on both sides makes this an exact comparison; text added before or after the
        // expected markup would fail it.
        EXPECT_THAT(get(QStringLiteral("/~main/userpeek?5"), cookies),
                    Contains((QStringLiteral("<div id=\"bio\">") + QString::fromUtf8(c.shown) + QStringLiteral("</div>")).toUtf8().constData()));
    }

    // A row stored before, its text escaped afresh, keeps what it means:
    // the form gives it back as stored and a save changes nothing.
    const QString old = QStringLiteral("Tom &amp; Jerry &quot;q&quot; &amp;lt;b&amp;gt;");
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET Bio = ? WHERE UserID = 5"), {old}), 0);
    // The database was changed behind the server's back, so the cached user gets the same text.
    // Otherwise the form could still show the last biography saved in the loop.
    if (auto* cached = catalog.users.find(QStringLiteral("mia")))
        (*cached)->bio = old;
    const PageForm form = pageForm(get(QStringLiteral("/~main/edituser"), cookies), QStringLiteral("saveuser"));
    EXPECT_EQ(form.value(QStringLiteral("BIO")), old);
    ASSERT_THAT(save(form), Contains("The profile is saved."));
    EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("Bio")).toString(), old);
    EXPECT_THAT(get(QStringLiteral("/~main/userpeek?5"), cookies), Contains((QStringLiteral("<div id=\"bio\">") + old + QStringLiteral("</div>")).toUtf8().constData()));
}

// An over-long biography or signature is cut once: what is stored fits, and
// the form that gives it back, saved unchanged, stores the same text.
TEST_F(UsersTest, AnOverLongProfileTextIsCutOnce)
{
    // What is stored ends at 2000 characters. "a & b < c " has 10, so 260 typed copies become 200.
    // "<spade>" has 7 and is stored with 10, so 2100 typed characters become 200 whole copies. The
    // emoji takes two UTF-16 units and would span the limit after 1999 letters; it is dropped
    // whole and not cut in half.
    struct Case {
        QString typed;
        QString stored;
    };
    const Case cases[] = {
        {QStringLiteral("a & b < c ").repeated(260), QStringLiteral("a & b < c ").repeated(200)},
        // Each typed tag is stored longer than typed.
        {QStringLiteral("<spade>").repeated(300), QStringLiteral("&lt;spade>").repeated(200)},
        {QStringLiteral("x").repeated(1999) + QStringLiteral("\U0001F600"), QStringLiteral("x").repeated(1999)},
    };
    QString cookies = loginCookies(QStringLiteral("main"), QStringLiteral("mia"));
    const auto save = [&](const PageForm& form) {
        const QString a = post(form.path, form.fields, cookies);
        if (!cookiesOf(a).isEmpty())
            cookies = cookiesOf(a);
        return a;
    };
    for (const Case& c : cases) {
        // The first 20 characters are enough to tell the cases apart; the full texts would flood a
        // failure message.
        SCOPED_TRACE(c.typed.left(20).toStdString());
        PageForm form = pageForm(get(QStringLiteral("/~main/edituser"), cookies), QStringLiteral("saveuser"));
        form.set(QStringLiteral("BIO"), c.typed);
        form.set(QStringLiteral("SIGNATURE"), c.typed);
        const QString answer = save(form);
        ASSERT_THAT(answer, Contains("The profile is saved."));
        const QString stored = column(QStringLiteral("mia"), QStringLiteral("Bio")).toString();
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("Signature")).toString(), stored);

        // Saves the form from the answer untouched. Were the text measured in a longer form the
        // second time, it would lose another piece here.
        ASSERT_THAT(save(pageForm(answer, QStringLiteral("saveuser"))), Contains("The profile is saved."));
        EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("Bio")).toString(), stored);
        EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("Signature")).toString(), stored);
    }
}

// City and state are joined by a comma, the country follows after a blank, and a missing part
// takes its separator with it. A state of one blank counts as missing, and when nothing is left
// the cell holds "&nbsp".
TEST_F(UsersTest, ThePublicProfileJoinsOnlyThePlacesGiven)
{
    // The forms store a field left empty as ''; older rows hold NULL.
    struct Case {
        // A null pointer stands for NULL in the row and "" for an empty text; both have to lead to
        // the same line.
        const char* city;
        const char* state;
        const char* country;
        const char* shown;
    };
    const Case cases[] = {
        {"Oslo", "", "Norway", "Oslo Norway"},
        {"Oslo", nullptr, "Norway", "Oslo Norway"},
        {"", "Akershus", "Norway", "Akershus Norway"},
        {"Oslo", "Akershus", "", "Oslo, Akershus"},
        {"Oslo", "Akershus", "Norway", "Oslo, Akershus Norway"},
        {"", " ", nullptr, "&nbsp"},
        {"<b>", "", "", "&lt;b&gt;"},
    };
    const QString ann = loginCookies();
    for (const Case& c : cases) {
        // An invalid QVariant is bound as NULL, while an empty string stays an empty string.
        const auto place = [](const char* v) { return v ? QVariant(QString::fromLatin1(v)) : QVariant(); };
        ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET City = ?, State = ?, Country = ? WHERE UserID = 5"),
                             {place(c.city), place(c.state), place(c.country)}),
                  0);
        EXPECT_THAT(get(QStringLiteral("/~main/userpeek?5"), ann),
                    Contains(QStringLiteral("<th align=\"left\">Location</th><td>%1</td>").arg(QLatin1String(c.shown)).toUtf8()))
            << c.city << "|" << (c.state ? c.state : "NULL") << "|" << (c.country ? c.country : "NULL");
    }
}

TEST_F(UsersTest, TheProfileMenuListsTheConferencesTheUserMaySee)
{
    const QString a = get(QStringLiteral("/~main/profile"), loginCookies());
    // The link carries the conference's number, 11, and the cell next to it is blank.
    EXPECT_THAT(a, Contains("confinfo?11\">Talk main</a></td><td>&nbsp;</td>"));
    // With a number after the "?" the same address leads to the edit form and not to the menu.
    EXPECT_THAT(get(QStringLiteral("/~main/profile?1"), loginCookies()), Contains(EditForm));
}

// ---- deletion ----

TEST_F(UsersTest, WhoMayDeleteWhom)
{
    // Installed here because SetUp does not copy this page. If the file could not be read the
    // template would be empty, and the rows that expect the question would fail.
    writeTemplate(QStringLiteral("USERDELETE.HTML"), QString::fromUtf8([] {
                      QFile f(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/USERDELETE.HTML"));
                      return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                  }()));
    const char* const Confirm = "for good?";
    const char* const First = "You cannot delete UserId #1, the Parlorix Administrator account.";
    const char* const LastAdmin = "You cannot delete the last system administrator.";
    const char* const Manager = "Managers cannot delete Parlorix Managers.";
    const char* const Refused = "204 No Response";
    // Fetched before the logins so that the guest has cookies of his own; he must be refused as
    // well.
    const QString guest = cookiesOf(get(QStringLiteral("/~main/guests")));
    const QMap<QString, QString> cookies = {{QStringLiteral("admin"), loginCookies(QStringLiteral("main"), QStringLiteral("admin"))},
                                            {QStringLiteral("bob"), loginCookies(QStringLiteral("main"), QStringLiteral("bob"))},
                                            {QStringLiteral("mia"), loginCookies(QStringLiteral("main"), QStringLiteral("mia"))},
                                            {QStringLiteral("guest"), guest}};
    // The actor's own rights come first: mia gets a bare refusal for 1 and 2, where the others are
    // told the reason. Bob is told that carl is a manager, although carl belongs to his board, and
    // is refused olly, who does not. Asking for 99 gives a message, while -5 is no id.
    struct Case {
        const char* actor;
        int target;
        const char* answer;
    } cases[] = {
        {"admin", 1, First},
        {"admin", 2, LastAdmin},
        {"admin", 6, Confirm},
        {"admin", 5, Confirm},
        {"admin", 7, Confirm},
        {"bob", 1, First},
        {"bob", 2, LastAdmin},
        {"bob", 6, Manager},
        {"bob", 5, Confirm},
        {"bob", 7, Refused},
        {"mia", 1, Refused},
        {"mia", 2, Refused},
        {"mia", 6, Refused},
        {"mia", 5, Refused},
        {"mia", 7, Refused},
        {"guest", 5, Refused},
        {"admin", 99, "User id #99 does not exist."},
        {"admin", -5, Refused},
    };
    // This page only asks for confirmation, so the whole table can be run without a user being
    // lost.
    for (const Case& c : cases) {
        const QString path = QStringLiteral("/~main/userdelete?") + QString::number(c.target);
        EXPECT_THAT(get(path, cookies[QString::fromLatin1(c.actor)]), Contains(c.answer)) << c.actor << " " << c.target;
    }
    // The refused deletions change nothing.
    for (const Case& c : cases) {
        // The rows that were offered the question are left out, since posting those would really
        // delete the user.
        if (QLatin1String(c.answer) == QLatin1String(Confirm))
            continue;
        post(QStringLiteral("/~main/deleteuseryes?") + QString::number(c.target), {}, cookies[QString::fromLatin1(c.actor)]);
    }
    // The answers to the posts are not looked at; what counts is that all seven users are still
    // there: the three added in SetUp and the fixture's four.
    EXPECT_EQ(users(), 7);
    EXPECT_THAT(post(QStringLiteral("/~main/deleteuseryes?7"), {}, cookies[QStringLiteral("bob")]), Contains(Refused));
    // The administrator may delete mia, so it is the GET alone that is refused: a link must not be
    // able to delete anyone.
    EXPECT_THAT(get(QStringLiteral("/~main/deleteuseryes?5"), cookies[QStringLiteral("admin")]), Contains(Refused));
    EXPECT_EQ(users(), 7);
    // The event log is checked too, as a deletion that was started would have left its line there.
    EXPECT_THAT(folder.events(), Not(Contains("deleting user #")));
}

TEST_F(UsersTest, ADeletionTakesTheUsersRowsButNotHisMessages)
{
    // A small template in place of the real one, so the answer shows exactly which name and number
    // were put into the confirmation.
    writeTemplate(QStringLiteral("USERDELETE.HTML"),
                  QStringLiteral("<CONFIRM>\n[gone <PX-FULLNAME> #<PX-USERID>]</CONFIRM>\n<!-- Start HTML here --><html></html>"));
    // One row for mia in each table that refers to her, so the counts of 0 below are not true from
    // the start. Her membership of board 1 comes from SetUp.
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Messages (ForumID, UserID, ParentMsgId, Subject) VALUES (11, 5, 0, 'Hi')")), 0);
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO User_Lists (UserID, ForumId) VALUES (5, 11)")), 0);
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO User_Forum (UserID, ForumID) VALUES (5, 11)")), 0);
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (5, 3, 11)")), 0);
    const QString mia = loginCookies(QStringLiteral("main"), QStringLiteral("mia"));
    ASSERT_TRUE(catalog.users.contains(QStringLiteral("mia")));

    // Bob manages the board mia belongs to, and that is enough; no system administrator is needed.
    const QString a = post(QStringLiteral("/~main/deleteuseryes?5"), {}, loginCookies(QStringLiteral("main"), QStringLiteral("bob")));
    EXPECT_THAT(a, Contains("[gone Mia Roe #5]"));
    // One line for one deletion: the count would show a step that ran twice.
    EXPECT_EQ(folder.events().count(QStringLiteral("deleting user #")), 1);
    EXPECT_THAT(folder.events(), Contains("deleting user #5"));
    for (const char* table : {"Users", "Security", "Board_User", "User_Forum", "User_Lists"})
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM ") + QLatin1String(table) + QStringLiteral(" WHERE UserID = 5")).toInt(), 0)
            << table;
    // The message stays with the number of the deleted user, so code that shows messages has to
    // cope with a user id that has no row.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE UserID = 5")).toInt(), 1);
    // Without this an entry in the cache could keep her logged in after her row is gone.
    EXPECT_FALSE(catalog.users.contains(QStringLiteral("mia")));
    EXPECT_THAT(get(QStringLiteral("/~main/profile"), mia), Not(Contains("<h1>Your profile</h1>")));
}


// Text that looks like the templates' path placeholders is shown and saved
// as typed by every form and list that carries it.
TEST_F(UsersTest, PathLikeTextSurvivesEveryFormThatShowsAndSavesIt)
{
    const QString shipped = QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/");
    // The pages that list conferences need templates which SetUp does not install.
    for (const char* name : {"CONFNOTIFY.HTML", "MARKREAD.HTML", "CONFPROFILE.HTML"}) {
        QFile f(shipped + QString::fromLatin1(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name;
        writeTemplate(QString::fromLatin1(name), QString::fromUtf8(f.readAll()));
    }
    // Both paths are global, so they are remembered here and put back at the end for the tests
    // that follow.
    const QStringList paths = {ScriptPath, ImagePath};
    // Values that do not occur in the typed texts, so a placeholder replaced by mistake would show
    // as a difference.
    ScriptPath = QStringLiteral("/cgi/");
    ImagePath = QStringLiteral("/img/");
    QString cookies = loginCookies(QStringLiteral("main"), QStringLiteral("mia"));
    // Returns the value attribute of the named field as it stands in the page, still escaped, and
    // an empty string if the field is not found. It can stop at the next quote because a quote
    // inside the value is written as an entity.
    const auto fieldValue = [](const QString& page, const char* name) {
        const QRegularExpression field(QStringLiteral("name=\"") + QString::fromLatin1(name) + QStringLiteral("\"[^>]*value=\"([^\"]*)\""));
        return field.match(page).captured(1);
    };
    for (const char* typed : {"http://example.org/parlorix/guide.html", "http://example.org/PXIMAGES/a.gif",
                              "http://example.org/x/$prlx.exe?a=1"}) {
        SCOPED_TRACE(typed);
        const QString value = QString::fromUtf8(typed);
        const QString shown = HtmlEscape(value);

        // Saved, shown in the edit form, saved again untouched.
        QString a = post(QStringLiteral("/~main/saveuser?5"),
                         with(with(profile(QStringLiteral("mia")), QStringLiteral("HOMEPAGE"), value), QStringLiteral("SIGNATURE"), value),
                         cookies);
        ASSERT_THAT(a, Contains("The profile is saved."));
        if (!cookiesOf(a).isEmpty())
            cookies = cookiesOf(a);
        EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("HomePage")).toString(), value);
        a = get(QStringLiteral("/~main/edituser"), cookies);
        // The attribute is still escaped, so it is compared with the escaped text and not with the
        // typed one.
        EXPECT_EQ(fieldValue(a, "HOMEPAGE"), shown);
        EXPECT_THAT(a, Contains((QStringLiteral(">") + shown + QStringLiteral("</textarea>")).toUtf8().constData()));
        // A browser would undo the escaping before it sends the field, and the replacement does
        // that for "&amp;". The signature is not in this form and so keeps its value.
        a = post(QStringLiteral("/~main/saveuser?5"),
                 with(profile(QStringLiteral("mia")), QStringLiteral("HOMEPAGE"),
                      fieldValue(a, "HOMEPAGE").replace(QStringLiteral("&amp;"), QStringLiteral("&"))),
                 cookies);
        if (!cookiesOf(a).isEmpty())
            cookies = cookiesOf(a);
        EXPECT_EQ(column(QStringLiteral("mia"), QStringLiteral("HomePage")).toString(), value);

        // The public profile.
        EXPECT_THAT(get(QStringLiteral("/~main/userpeek?5"), cookies),
                    Contains((QStringLiteral("href=\"") + shown + QStringLiteral("\"")).toUtf8().constData()));

        // A conference of that name in the lists that show conferences.
        catalog.board(1)->forum(11)->name = QStringLiteral("Talk ") + value;
        const QByteArray name = (QStringLiteral("Talk ") + shown).toUtf8();
        for (const char* list : {"/~main/profile", "/~main/notify", "/~main/markread", "/~main/confinfo?11"})
            EXPECT_THAT(get(QString::fromLatin1(list), cookies), Contains(name.constData())) << list;
        // Marking as read is a post and answers with a page that names the conference, so the text
        // has to survive there as well.
        EXPECT_THAT(post(QStringLiteral("/~main/markread?11"), {}, cookies), Contains(name.constData()));
    }
    ScriptPath = paths[0];
    ImagePath = paths[1];
}

}   // namespace
