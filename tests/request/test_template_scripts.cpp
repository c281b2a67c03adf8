/*
 * Runs the script blocks of template texts through PX_Script against a test database and checks
 * what comes out: the text with each block's output in place, the error page in the response, and
 * ann's stored row. The fixture writes small script files to disk, sets the script language and
 * timeout in the registry, and installs the script host. Each test then calls run(), which clears
 * the response and loads ann again before the blocks run, and compares with answer() and column().
 * The database keeps its changes between runs of one test, so later cases see what earlier scripts
 * stored.
 */
#include "RequestFixture.h"

#include "common/Registry.h"
#include "server/request/Templates.h"
#include "server/request/scripts/ScriptHost.h"
#include "server/request/scripts/TemplateScripts.h"
#include "support/TestApp.h"

#include <QCoreApplication>
#include <QElapsedTimer>

// Template script blocks run against ann (#1) of the request fixture, with
// the script files of scriptFiles() below the program folder.
class TemplateScriptTest : public RequestTest {
protected:
    // This static function hides the one of the base class, so the suite setup of the base runs
    // because it is called here.
    static void SetUpTestSuite()
    {
        RequestTest::SetUpTestSuite();
        // The script engine needs the application object, as in the server.
        testsupport::app();
    }

    void SetUp() override
    {
        // The base fixture provides root, req and catalog, so it has to be set up before files are
        // written below root and the request is filled in.
        RequestTest::SetUp();
        for (const auto& [name, code] : scriptFiles())
            writeFile(QString::fromUtf8(name), QString::fromUtf8(code));
        setLanguage(QStringLiteral("JScript"));
        // A short limit keeps the endless loop case quick: the table test wants each case done in
        // under 5000 ms.
        ValueAdd(Registry::MainKey, QStringLiteral("ScriptTimeout"), Registry::DWord, 1);
        InstallTemplateScripts();
        // The values from here on come back through objects.js: board 1 as "1", chatMode 1 as
        // "Java", the query string as "q=1" and the form field q as "v". Changing one of them
        // changes the expected text of "what the objects give".
        req->currentBoardId = 1;
        req->currentBoardAlias = QStringLiteral("main");
        catalog.boards.item(QStringLiteral("1"))->chatMode = 1;
        // A password is set here so that its absence from script output means something.
        // user.password and client.getAuthPass both come out empty, which are the two empty parts
        // in front of "||true".
        req->authPass = QStringLiteral("Secret");
        req->remoteHost = QStringLiteral("10.0.0.9");
        req->queryString = QStringLiteral("q=1");
        web = SimpleWebRequest();
        web.formItems = {{QStringLiteral("q"), QStringLiteral("v")}};
        req->web = &web;
        WebServerActive = true;
    }
    void TearDown() override
    {
        // Both hooks outlive the fixture object, so they are cleared here; otherwise a later test
        // in the same process that expects no script host or mail handler would still find one.
        RunTemplateScripts = nullptr;
        SetScriptMailHandler(nullptr);
        RequestTest::TearDown();
    }

    static std::vector<std::pair<const char*, const char*>> scriptFiles()
    {
        // Names are relative to root, while a virtual path starts in bin, so other/f.js is reached
        // through the file attribute. Assigning response.response replaces what was sent before,
        // which is why "dropped" does not appear. echo.js joins its tag from two pieces because
        // script files are themselves searched for blocks, and loop.js catches errors inside its
        // loop so that the interruption has to get past a catch.
        return {
            {"bin/scripts/hello.js", "function Main() { response.send('Hello ' + user.firstName); }"},
            {"bin/scripts/quiet.js", "function Main() { }"},
            {"bin/scripts/twice.js", "function Main() { response.send('one'); response.send('two'); }"},
            {"bin/scripts/city.js", "function Main() { user.city = '<script>' + new Array(61).join('x'); }"},
            {"bin/scripts/names.js",
             "function Main() { user.firstName = '  Zed  '; user.email = 'Zed.Lee@Example.COM'; }"},
            {"bin/scripts/list.js", "function Main() { user.email = 'zed@example.com, att@evil.test'; }"},
            {"bin/scripts/locked.js",
             "function Main() { user.totalConnects = 99; user.password = 'new'; response.send(user.totalConnects); }"},
            {"bin/scripts/connects.js", "function Main() { response.send(user.totalConnects); }"},
            {"bin/scripts/broken.js", "function Main( {"},
            {"bin/scripts/loop.js", "function Main() { while (true) { try { for (;;) {} } catch (e) {} } }"},
            {"bin/scripts/echo.js", "function Main() { response.send('<px-' + 'script virtual=\"scripts/hello.js\">'); }"},
            {"bin/scripts/sandbox.js",
             "function Main() { response.send([typeof response.deleteLater, typeof response.objectName,"
             " typeof console, typeof print, typeof Qt, typeof XMLHttpRequest].join()); }"},
            {"bin/scripts/noboard.js", "function Main() { response.send(board.getId + board.getName); }"},
            {"bin/scripts/member.js",
             "function Main() { try { board.getName; } catch (e) { response.send(e.number + ' ' + e.description); } }"},
            {"bin/scripts/objects.js",
             "function Main() { response.send('dropped'); response.response = [user.password, client.getAuthPass,"
             " client.getIP == client.getHostName, server.escapeURL('a b&c/d  e'), server.unescapeURL('a%20b+c'),"
             " board.getChatModeName, board.getId, request.getQueryString, form.getField('q'),"
             " form.containsField('none')].join('|'); response.send(''); }"},
            {"bin/Tools/Mixed.JS", "function Main() { response.send('mixed'); }"},
            {"other/f.js", "function Main() { response.send('from file'); }"},
            {"secret.js", "function Main() { response.send('outside'); }"},
        };
    }

    // Creates missing folders on the way and replaces a file of the same name. The QFile closes at
    // the end of the function, so the text is on disk before a script block reads it.
    void writeFile(const QString& name, const QString& text)
    {
        const QString path = root + QLatin1Char('/') + name;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        // A failed assertion leaves this helper but not the test that called it, which goes on
        // with the failure recorded.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.toUtf8());
    }
    static void setLanguage(const QString& language)
    {
        ValueAdd(Registry::MainKey, QStringLiteral("Language"), Registry::String, language);
    }

    // Runs the blocks of `text` for ann as a request of board 1; returns the
    // text, leaves the request's answer in answer().
    // With `noDatabase` the blocks run without a database object.
    QString run(QString text, bool noDatabase = false)
    {
        // answer() must hold the output of this run alone, so the response of the previous one
        // goes first.
        req->response.Clear();
        // ann is loaded from the database again, so that values a script changed only in memory do
        // not leak into the next run, such as the 99 that locked.js sets for totalConnects. The
        // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
        req->currentUser = std::make_shared<CUser>();
        EXPECT_TRUE(req->currentUser->GetUserInfo(QStringLiteral("ann")));
        // Set to null only after the user is loaded, since GetUserInfo reads the database; the
        // pointer is put back right after the blocks ran, for column() and the next run.
        if (noDatabase)
            oDatabase = nullptr;
        PX_Script(*req, text);
        oDatabase = &db;
        return text;
    }
    // Reads ann's row straight from the table, past the user object in memory. A failed query
    // gives an invalid QVariant, which compares as an empty string.
    QVariant column(const char* name)
    {
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT * FROM Users WHERE UserID = 1"));
        return rs ? rs->Field(QString::fromLatin1(name)) : QVariant();
    }
};

// The cases fix how blocks are worked off from left to right. A tag without a path runs the file
// of the tag before it, or reports an empty name when there was none, and a missing file ends the
// work, so that later tags stay in the text as they are.
TEST_F(TemplateScriptTest, BlocksOfATemplate)
{
    struct Case {
        const char* name;
        const char* text;
        const char* expected;                                // the text afterwards; null: an error page answers
        std::vector<const char*> page;                       // parts of that error page
        std::vector<std::pair<const char*, QVariant>> row;   // ann's Users row afterwards
        const char* language = "JScript";
    };
    // city.js sets "<script>" and 60 times x, as joining 61 empty elements gives 60 separators.
    // That is 68 characters; the first bracket becomes a parenthesis, and the cut to 50 leaves the
    // 8 of "(script>" and 42 x.
    const QString fifty = QStringLiteral("(script>") + QString(42, QLatin1Char('x'));
    const Case cases[] = {
        {"no block", "<p>plain</p>", "<p>plain</p>", {}, {}},
        {"capital tag", "<P><PX-SCRIPT VIRTUAL=\"scripts/hello.js\"></P>", "<P>Hello First1</P>", {}, {}},
        {"JavaScript in any case", "<px-script virtual=\"scripts/hello.js\">", "Hello First1", {}, {}, "javascript"},
        {"file over virtual", "[<px-script file=\"$ROOT/other/f.js\" virtual=\"scripts/hello.js\">]", "[from file]", {}, {}},
        {"both virtual spellings, each output in its own place",
         "[<px-script virtual=\"scripts/hello.js\">][<px-script virtual=\"/scripts/hello.js\">]"
         "[<px-script virtual=\"\\scripts\\hello.js\">]",
         "[Hello First1][Hello First1][Hello First1]",
         {},
         {}},
        {"names ignore case", "<px-script virtual=\"tools/mixed.js\">", "mixed", {}, {}},
        {"missing file leaves later blocks",
         "A<px-script virtual=\"scripts/none.js\">B<px-script virtual=\"scripts/hello.js\">C",
         "A<font color=Red>File not found: <b>$ROOT/bin/scripts/none.js</b></font>B"
         "<px-script virtual=\"scripts/hello.js\">C",
         {},
         {}},
        {"first block without a path", "<px-script>", "<font color=Red>File not found: <b></b></font>", {}, {}},
        {"virtual outside the program folder", "<px-script virtual=\"../secret.js\">", "<font color=Red>File not found: <b>$ROOT/bin/../secret.js</b></font>", {}, {}},
        {"two sends, and nothing sent", "<px-script virtual=\"scripts/twice.js\">|<px-script virtual=\"scripts/quiet.js\">|", "onetwo||", {}, {}},
        {"a tag without path runs the previous file", "<px-script virtual=\"scripts/twice.js\">,<px-script>", "onetwo,onetwo", {}, {}},
        {"what the objects give", "<px-script virtual=\"scripts/objects.js\">", "||true|a%20b&c/d%20%20e|a b+c|Java|1|q=1|v|false", {}, {}},
        {"output is not searched for blocks", "<px-script virtual=\"scripts/echo.js\">", "<px-script virtual=\"scripts/hello.js\">", {}, {}},
        {"only the seven objects", "<px-script virtual=\"scripts/sandbox.js\">", "undefined,undefined,undefined,undefined,undefined,undefined", {}, {}},
        {"city neutralised and cut to 50", "<px-script virtual=\"scripts/city.js\">", "", {}, {{"City", fifty}}},
        {"first name trimmed, e-mail lower case", "<px-script virtual=\"scripts/names.js\">", "", {}, {{"FirstName", QStringLiteral("Zed")}, {"Email", QStringLiteral("zed.lee@example.com")}}},
        {"an address list not stored", "<px-script virtual=\"scripts/list.js\">", "", {}, {{"Email", QStringLiteral("zed.lee@example.com")}}},
        {"connects and password not stored", "<px-script virtual=\"scripts/locked.js\">", "99", {}, {{"TotalConnects", 0}, {"Password", *secretHash}}},
        {"syntax error", "<px-script virtual=\"scripts/broken.js\">", nullptr, {"Parlorix Scripting Error", "<b>BROKEN.JS</b>", "ERROR #1002<br>"}, {}},
        {"endless loop interrupted", "x<px-script virtual=\"scripts/loop.js\">", nullptr, {"Parlorix Scripting Error", "<b>LOOP.JS</b>", "ERROR #5100<br>"}, {}},
        {"unknown language", "<px-script virtual=\"scripts/hello.js\">", nullptr, {"Parlorix Scripting Error", "<b>HELLO.JS</b>", "ERROR #380<br>"}, {}, "VBScript"},
        {"missing language", "<px-script virtual=\"scripts/hello.js\">", nullptr, {"ERROR #380<br>"}, {}, ""},
    };
    // The folder is known only at run time, so the table writes $ROOT, which is replaced in the
    // input and in the expected text alike.
    const auto withRoot = [this](const char* text) {
        return QString::fromUtf8(text).replace(QStringLiteral("$ROOT"), root);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty language stands for a missing registry value, not for a stored empty string.
        if (*c.language)
            setLanguage(QString::fromUtf8(c.language));
        else
            ValueDelete(Registry::MainKey, QStringLiteral("Language"));
        // Without a block the database is not touched at all.
        const bool noBlock = !QString::fromUtf8(c.text).contains(QStringLiteral("px-script"), Qt::CaseInsensitive);
        QElapsedTimer clock;
        clock.start();
        const QString text = run(withRoot(c.text), noBlock);

        // Script output goes into the text, so a successful case leaves the response empty. In an
        // error case the text is not compared, only parts of the error page.
        if (c.expected) {
            EXPECT_EQ(text, withRoot(c.expected));
            EXPECT_EQ(answer(), QString());
        } else {
            for (const char* part : c.page)
                EXPECT_THAT(answer(), Contains(part));
        }
        // Compared as text, so the number 0 in the table matches whatever numeric type the column
        // has.
        for (const auto& [name, value] : c.row)
            EXPECT_EQ(column(name).toString(), value.toString()) << name;
        // The requesting user holds what is stored.
        EXPECT_EQ(req->currentUser->city, column("City").toString());
        EXPECT_EQ(req->currentUser->firstName, column("FirstName").toString());
        EXPECT_EQ(req->currentUser->email, column("Email").toString());
        EXPECT_LT(clock.elapsed(), 5000);
    }
}

// The page a login lands on shows the login count the login made, through
// the tag and through the script object: a form login, also when the
// login's user is cached already (the second), and a kept login's cookies
// when he is not (after a restart).
TEST_F(TemplateScriptTest, ALoginShowsTheLoginCountItMade)
{
    // The brackets come in pairs: the first number is from the macro tag, the second from
    // connects.js, so "[5][5]" shows that both agree.
    writeTemplate(QStringLiteral("TOPICS.HTML"),
                  QStringLiteral("<NOFORUMS>\nNone</NOFORUMS>\n<!-- Start HTML here --><html><title><PX-TITLE new=\"New\" all=\"All\"></title><body>[<PX-TOTALCONNECTS>]"
                                 "[<px-script virtual=\"scripts/connects.js\">]<PX-TOPICS></body></html>"));
    // The count starts at 4, so the two form logins must show 5 and 6 and the login by cookies 7.
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET TotalConnects = 4 WHERE UserID = 1")), 0);
    QStringList cookies;
    for (const char* shown : {"[5][5]", "[6][6]"}) {
        Req r;
        r.path = QStringLiteral("/~main/login");
        r.form = {{QStringLiteral("name"), QStringLiteral("ann")}, {QStringLiteral("pass"), QStringLiteral("Secret")},
                  {QStringLiteral("hidden"), QStringLiteral("/list?all")}};
        const QString page = serve(r);
        EXPECT_THAT(page, Contains(shown));
        // Cleared in each round, so that the cookies of the second login are the ones sent later.
        cookies.clear();
        // The answer is cut into header lines. "Set-Cookie: " has 12 characters, so mid(12) starts
        // at the cookie's name, and the section before the first semicolon drops the attributes.
        for (const QString& line : page.split(QStringLiteral("\r\n")))
            if (line.startsWith(QStringLiteral("Set-Cookie: PX-User=")) || line.startsWith(QStringLiteral("Set-Cookie: PX-Pass=")))
                cookies << line.mid(12).section(QLatin1Char(';'), 0, 0);
    }
    // With ann out of the kept users, the cookies have to log her in again, and that login is
    // counted too.
    catalog.users.remove(QStringLiteral("ann"));
    EXPECT_THAT(serve(QStringLiteral("/~main/list?all"), cookies.join(QStringLiteral("; "))), Contains("[7][7]"));
    EXPECT_EQ(column("TotalConnects").toInt(), 7);
}

TEST_F(TemplateScriptTest, BoardMembersFailWithoutABoard)
{
    // The ID alone is cleared while the alias stays "main", so it is the ID that decides whether
    // the board object works.
    req->currentBoardId = 0;
    run(QStringLiteral("<px-script virtual=\"scripts/noboard.js\">"));
    // An uncaught script error ends in the error page with its number, while member.js below
    // catches the same error and writes number and description as ordinary output.
    EXPECT_THAT(answer(), Contains("<b>NOBOARD.JS</b>"));
    EXPECT_THAT(answer(), Contains("ERROR #5<br>"));

    // The script may catch such an error.
    EXPECT_EQ(run(QStringLiteral("<px-script virtual=\"scripts/member.js\">")),
              QStringLiteral("5 Invalid procedure call or argument"));

    req->currentBoardId = 1;
    // The script joins ID and name with a plus, so 1 and "Board main" come out as one text without
    // a space.
    EXPECT_EQ(run(QStringLiteral("<px-script virtual=\"scripts/noboard.js\">")), QStringLiteral("1Board main"));
}

// SendEmail takes no recipient: the script passes sender, cc, bcc, subject and body, and the
// address comes from the user object, already changed by the line before.
TEST_F(TemplateScriptTest, ScriptMailGoesToTheAddressTheScriptSet)
{
    writeFile(QStringLiteral("bin/scripts/mail.js"),
              QStringLiteral("function Main() { user.email = 'new@example.com';"
                             " user.SendEmail('from@example.com', 'cc@x', 'bcc@x', 'Hi', 'Body'); }"));
    // Static because the handler is a lambda without captures; cleared because a static keeps its
    // content when the test is repeated.
    static QStringList sent;
    sent.clear();
    SetScriptMailHandler([](const QString& from, const QString& to, const QString& cc, const QString& bcc,
                            const QString& subject, const QString& body) {
        sent = {from, to, cc, bcc, subject, body};
    });
    run(QStringLiteral("<px-script virtual=\"scripts/mail.js\">"));
    EXPECT_EQ(sent, (QStringList{"from@example.com", "new@example.com", "cc@x", "bcc@x", "Hi", "Body"}));
    EXPECT_EQ(column("Email").toString(), QStringLiteral("new@example.com"));

    // Without a mail worker the mail is dropped, and the page goes on.
    SetScriptMailHandler(nullptr);
    // Emptied so that a mail from the first run cannot be taken for one from the second.
    sent.clear();
    run(QStringLiteral("<px-script virtual=\"scripts/mail.js\">"));
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_EQ(answer(), QString());
}

TEST_F(TemplateScriptTest, ScriptFilesNamingThemselvesEndInAnError)
{
    // The tag stands in the script file itself, so working off its blocks leads back to the same
    // file before Main could run. Without a limit on the depth this would not end.
    writeFile(QStringLiteral("bin/scripts/self.js"),
              QStringLiteral("<px-script virtual=\"scripts/self.js\">\nfunction Main() { }"));
    run(QStringLiteral("<px-script virtual=\"scripts/self.js\">"));
    EXPECT_THAT(answer(), Contains("<b>SELF.JS</b>"));
    // The text stops before the number, so the limit can change without changing this test.
    EXPECT_THAT(answer(), Contains("nested more than"));
}
