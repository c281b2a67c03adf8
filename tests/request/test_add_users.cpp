// Adding accounts by managers and system administrators: the form, the
// wizard, their refusals and the welcome mail.
#include "RequestFixture.h"

#include "server/request/users/Users.h"

namespace {

using ::testing::Not;
using Form = QList<std::pair<QString, QString>>;

// Drives the add-user page of board "main" through the request fixture, from the plain form and
// the three wizard pages to the rows stored in the database. Templates written by the fixture
// print their fields between bars, so one expected string checks which values a page gives back
// and in which order. The tests post a complete entry, change one field at a time, and then look
// at the answer, the user count and the queued welcomes. A refusal must leave both the count and
// the queue as they were.
const char* const Values = "<PX-MESSAGE>|<PX-NEW_LOGIN>|<PX-NEW_FIRSTNAME>|<PX-NEW_LASTNAME>|<PX-NEW_PASSWORD>|<PX-NEW_EMAIL>|"
                           "<PX-NEW_CITY>|<PX-NEW_STATE>|<PX-NEW_COUNTRY>]";

// bob (#3) manages board 1; zed (#5) belongs to board 2 only.
class AddUsersTest : public RequestTest {
protected:
    // The base class sets up the database and the root folder that the rest relies on, so it runs
    // first. Bob logs in last, when the templates and the row that makes him a manager are already
    // in place.
    void SetUp() override
    {
        // Everything below uses root and db, which belong to the base fixture.
        RequestTest::SetUp();
        QDir(root).mkpath(QStringLiteral("HTML/wizards"));
        writeTemplate(QStringLiteral("USERADD.HTML"), QStringLiteral("[form ") + QLatin1String(Values));
        writeTemplate(QStringLiteral("useradded.html"), QStringLiteral("[added ") + QLatin1String(Values));
        writeTemplate(QStringLiteral("wizards/addusers1.html"), QStringLiteral("[wizard1]"));
        writeTemplate(QStringLiteral("wizards/addusers2.html"), QStringLiteral("[wizard2 ") + QLatin1String(Values));
        writeTemplate(QStringLiteral("wizards/addusers3.html"), QStringLiteral("[wizard3 ") + QLatin1String(Values));
        for (const char* sql : {"INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (3, 2, 1)",
                                "INSERT INTO Users (UserID, Name, FirstName, LastName, Password, BoardID) VALUES (5, 'zed', "
                                "'Zed', 'Roe', 'x', 2)",
                                "INSERT INTO Board_User (BoardID, UserID) VALUES (2, 5)"})
            EXPECT_EQ(db.Execute(QString::fromLatin1(sql)), 0) << sql;
        // The handler stands in for the mail side: it records what would be sent and keeps a
        // pointer to this fixture.
        SetWelcomeQueue([this](qint32 id, const QString& password) { welcomes.append({id, password}); });
        bob = loginCookies(QStringLiteral("main"), QStringLiteral("bob"));
    }
    // The handler points into this object, so it is removed before the fixture is torn down.
    void TearDown() override
    {
        SetWelcomeQueue(nullptr);
        RequestTest::TearDown();
    }

    // A complete entry that is accepted as it stands. The lower-case names and city are
    // deliberate: a stored user reads O'neil, McLeod and Paris, while state, country and the
    // address keep their letters. The apostrophe checks the escaping in pages and the SQL
    // parameters.
    static Form entry(const QString& login = QStringLiteral("newbie"))
    {
        return {{QStringLiteral("LOGIN"), login},
                {QStringLiteral("FIRSTNAME"), QStringLiteral("o'neil")},
                {QStringLiteral("LASTNAME"), QStringLiteral("mcLeod")},
                {QStringLiteral("PASSWORD"), QStringLiteral("Pw-77-secret")},
                {QStringLiteral("EMAIL"), QStringLiteral("New.Bie@Example.com")},
                {QStringLiteral("CITY"), QStringLiteral("paris")},
                {QStringLiteral("STATE"), QStringLiteral("idf")},
                {QStringLiteral("COUNTRY"), QStringLiteral("france")}};
    }
    // Works on its own copy, so calls can be nested to change several fields. The first field of
    // that name gets the new value; a name the form lacks is appended.
    static Form with(Form form, const QString& name, const QString& v)
    {
        for (auto& [k, val] : form)
            if (k == name) {
                val = v;
                return form;
            }
        form.append({name, v});
        return form;
    }
    // The step becomes the query string, so an empty step asks for the plain form. Empty cookies
    // mean bob, which leaves this helper unable to send a request without a login.
    QString submit(const QString& step, const Form& form, const QString& cookies = QString())
    {
        Req r;
        r.path = QStringLiteral("/~main/addusers?") + step;
        r.cookie = cookies.isEmpty() ? bob : cookies;
        r.form = form;
        return serve(r);
    }
    // Gives the first field of the first row. A failed query and an empty result both give an
    // invalid QVariant, which toInt() turns into 0, so a test that needs a real id has to check
    // that it is above 0.
    QVariant value(const QString& sql, const QVariantList& params = {})
    {
        RecordsetPtr rs = db.OpenRecordset(sql, params);
        return rs && !rs->eof() ? rs->Field(0) : QVariant();
    }
    int users() { return value(QStringLiteral("SELECT COUNT(*) FROM Users")).toInt(); }

    QString bob;
    QList<std::pair<qint32, QString>> welcomes;
};

TEST_F(AddUsersTest, StepsShowTheirPagesAndOnlyManagersGetThem)
{
    // Nine fields make eight bars; with nothing entered, all of them are empty, the message
    // included.
    EXPECT_THAT(serve(QStringLiteral("/~main/addusers"), bob), Contains("[form ||||||||]"));
    QString a = serve(QStringLiteral("/~main/addusers?1"), bob);
    EXPECT_THAT(a, Contains("[wizard1]"));
    // The status line must appear once, so the page is not sent behind a second header.
    EXPECT_EQ(a.count(QStringLiteral("HTTP/1.0 200 OK")), 1);
    // The second wizard page puts "<p>" where the message would stand, unlike the plain form,
    // which leaves that place empty.
    EXPECT_THAT(serve(QStringLiteral("/~main/addusers?2"), bob), Contains("[wizard2 <p>||||||||]"));
    // Steps are compared as whole strings: "02" is not 2 and "21" is not 20. An unknown step
    // answers 200 with headers and no body, hence the blank line at the very end.
    for (const char* step : {"02", "21", "x"}) {
        a = serve(QStringLiteral("/~main/addusers?") + QLatin1String(step), bob);
        EXPECT_TRUE(a.startsWith(QStringLiteral("HTTP/1.0 200 OK"))) << step;
        EXPECT_TRUE(a.endsWith(QStringLiteral("\r\n\r\n"))) << step << a.toStdString();
    }
    const QString admin = loginCookies(QStringLiteral("main"), QStringLiteral("admin"));
    EXPECT_THAT(serve(QStringLiteral("/~main/addusers"), admin), Contains("[form "));
    const QString ann = loginCookies(QStringLiteral("main"), QStringLiteral("ann"));
    // Ann is refused for the form, a wizard page and the storing step alike, even with a complete
    // entry.
    for (const QString& step : {QString(), QStringLiteral("1"), QStringLiteral("20")})
        EXPECT_THAT(submit(step, entry(), ann), Contains("204 No Response")) << step.toStdString();
}

TEST_F(AddUsersTest, RefusedEntriesComeBackWithTheirMessageAndAddNobody)
{
    // No image: the forms mark the required fields with "*".
    const char* const Required = "One or more required fields (*) are empty.";
    const char* const Taken = "already exists. Choose another Login name.";
    // One refused entry and a part of the message it must bring. The second row uses a taken login
    // and also lacks two fields, and expects the message about required fields, so that check
    // comes before the one for taken logins. The row of 41 letters is one over the limit of 40.
    struct Case {
        Form form;
        const char* message;
    } cases[] = {
        {with(entry(), QStringLiteral("EMAIL"), QString()), Required},
        {with(with(entry(QStringLiteral("zed")), QStringLiteral("LASTNAME"), QString()), QStringLiteral("PASSWORD"), QString()),
         Required},
        {entry(QStringLiteral("ZED")), Taken},   // a login of another board
        {entry(QStringLiteral("Guest")), Taken},
        {entry(QString(41, QLatin1Char('x'))), "Logins have 1 to 40 characters."},
        {entry(QStringLiteral("bad\x01name")), "Logins have 1 to 40 characters."},
        // Invisible characters, and a login that is another's in full-width letters.
        {entry(QStringLiteral("zed\u200B")), "Logins have 1 to 40 characters."},
        {with(entry(QStringLiteral("ann2")), QStringLiteral("LASTNAME"), QStringLiteral("Mc\u202EdoeL")),
         "Names hold no invisible characters."},
        {entry(QStringLiteral("\uFF3A\uFF25\uFF24")), Taken},
        // One address the mail can go to, and nothing else.
        {with(entry(), QStringLiteral("EMAIL"), QStringLiteral("new@example.com,att@evil.test")), "not a list"},
        {with(entry(), QStringLiteral("EMAIL"), QStringLiteral("New Bie <new@example.com>")), "angle brackets"},
        {with(entry(), QStringLiteral("EMAIL"), QStringLiteral("\"q\"@example.com")), "in quotes"},
        {with(entry(), QStringLiteral("EMAIL"), QStringLiteral("new@[127.0.0.1]")), "address literal"},
        {with(entry(), QStringLiteral("EMAIL"), QStringLiteral("newbie")), "no &quot;@&quot;"},
    };
    // Counted once before the loop, so a single comparison at the end covers all the refusals.
    const int before = users();
    for (const Case& c : cases) {
        const QString a = submit(QStringLiteral("20"), c.form);
        EXPECT_THAT(a, Contains("[form <br><font face=\"Arial,Helv\" size=-1 color=red><b>")) << a.toStdString();
        EXPECT_THAT(a, Contains(c.message)) << a.toStdString();
        // The typed password is never sent back, not even to let the user correct another field.
        EXPECT_THAT(a, Not(Contains("Pw-77-secret")));
        EXPECT_THAT(a, Not(Contains("<img")));
        // The other values survive a refusal: the first name returns with its capital and its
        // apostrophe escaped.
        EXPECT_THAT(a, Contains("|O&#39;neil|"));
    }
    // Step 3 reports a taken login on the second wizard page instead of the plain form, and its
    // message names the login.
    EXPECT_THAT(submit(QStringLiteral("3"), entry(QStringLiteral("zed"))), Contains("User \"zed\" already exists."));
    EXPECT_THAT(answer(), Contains("[wizard2 "));
    EXPECT_THAT(answer(), Contains("</b></font>||O&#39;neil|"));   // the taken login is emptied
    EXPECT_EQ(users(), before);
    EXPECT_TRUE(welcomes.isEmpty());
}

TEST_F(AddUsersTest, AnAddedUserIsAMemberOfTheBoardWithAHashedPassword)
{
    const QString a = submit(QStringLiteral("20"), entry());
    // The message place holds "<p>" and the password place between McLeod and the address is
    // empty; the rest is the entry after its capitals were set.
    EXPECT_THAT(a, Contains("[added <p>|newbie|O&#39;neil|McLeod||New.Bie@Example.com|Paris|idf|france]"));
    // A missing user would give id 0, so the check below stops the test before the queries that
    // use the id.
    const qint32 id = value(QStringLiteral("SELECT UserID FROM Users WHERE Name = 'newbie'")).toInt();
    ASSERT_GT(id, 0);
    EXPECT_EQ(value(QStringLiteral("SELECT BoardID FROM Users WHERE UserID = ?"), {id}).toInt(), 1);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM Board_User WHERE BoardID = 1 AND UserID = ?"), {id}).toInt(), 1);
    // The apostrophe is stored as typed; the escaping belongs to the page alone.
    EXPECT_EQ(value(QStringLiteral("SELECT FirstName FROM Users WHERE UserID = ?"), {id}).toString(), QStringLiteral("O'neil"));
    const QString stored = value(QStringLiteral("SELECT Password FROM Users WHERE UserID = ?"), {id}).toString();
    EXPECT_NE(stored, QStringLiteral("Pw-77-secret"));
    // The entry has no SENDEMAIL field, so no welcome is queued.
    EXPECT_TRUE(welcomes.isEmpty());
    // The new member logs in with the password he was given.
    Req login;
    login.path = QStringLiteral("/~main/login");
    login.form = {{QStringLiteral("name"), QStringLiteral("newbie")}, {QStringLiteral("pass"), QStringLiteral("Pw-77-secret")}};
    EXPECT_THAT(serve(login), Contains("Set-Cookie: PX-Pass="));

    // A one-letter city stays as typed.
    EXPECT_THAT(submit(QStringLiteral("20"), with(entry(QStringLiteral("second")), QStringLiteral("CITY"), QStringLiteral("p"))),
                Contains("|New.Bie@Example.com|p|idf|"));
}

TEST_F(AddUsersTest, AnotherWithMailShowsAnEmptyFormAndQueuesTheWelcome)
{
    Form form = entry();
    // ANOTHER chooses the page that follows, SENDEMAIL queues the welcome; the two are
    // independent.
    form << std::pair{QStringLiteral("ANOTHER"), QStringLiteral("1")} << std::pair{QStringLiteral("SENDEMAIL"), QStringLiteral("1")};
    const QString a = submit(QStringLiteral("3"), form);
    EXPECT_THAT(a, Contains("[wizard2 <p>||||||||]"));
    EXPECT_THAT(a, Not(Contains("Pw-77-secret")));
    const qint32 id = value(QStringLiteral("SELECT UserID FROM Users WHERE Name = 'newbie'")).toInt();
    // The size is asserted first because the next lines read element 0.
    ASSERT_EQ(welcomes.size(), 1);
    EXPECT_EQ(welcomes[0].first, id);
    // The queue receives the password as typed, which could not be taken from the stored hash
    // afterwards.
    EXPECT_EQ(welcomes[0].second, QStringLiteral("Pw-77-secret"));

    // Without ANOTHER the wizard ends on its result page.
    EXPECT_THAT(submit(QStringLiteral("3"), entry(QStringLiteral("third"))), Contains("[wizard3 <p>|third|O&#39;neil|"));
}

TEST_F(AddUsersTest, OnlyAPostOfThisServerAddsAndAFailedInsertSaysSo)
{
    const int before = users();
    // Without a posted form, both storing steps are refused, even for a manager.
    for (const char* step : {"20", "3"})
        EXPECT_THAT(serve(QStringLiteral("/~main/addusers?") + QLatin1String(step), bob), Contains("204 No Response")) << step;
    Req foreign;
    foreign.path = QStringLiteral("/~main/addusers?3");
    foreign.cookie = bob;
    foreign.form = entry();
    // The origin names another host than the request was sent to, so bob's valid cookies are not
    // enough.
    foreign.headers = {{QStringLiteral("HOST"), QStringLiteral("board.example")},
                       {QStringLiteral("ORIGIN"), QStringLiteral("http://evil.example")}};
    EXPECT_THAT(serve(foreign), Contains("204 No Response"));
    EXPECT_EQ(users(), before);

    // The trigger makes every insert into Users fail, which brings the handler to its error branch
    // after the entry has passed all checks.
    ASSERT_EQ(db.Execute(QStringLiteral("CREATE TRIGGER refuse_users BEFORE INSERT ON Users BEGIN SELECT RAISE(ABORT, 'full'); END")),
              0);
    Form form = entry();
    // The welcome is asked for here so that the empty queue below shows it depends on the insert
    // having succeeded.
    form << std::pair{QStringLiteral("SENDEMAIL"), QStringLiteral("1")};
    const QString a = submit(QStringLiteral("20"), form);
    EXPECT_THAT(a, Contains("The user could not be stored."));
    EXPECT_THAT(a, Contains("[form "));
    EXPECT_EQ(users(), before);
    EXPECT_TRUE(welcomes.isEmpty());
}

}   // namespace
