/*
 * Checks which page a request path leads to, and what the commands behind such paths do for
 * visitors, members and administrators. The dispatch tests put a probe in front of the pages, send
 * a path through the request and compare the names the probe collected. The tests after them let
 * the real pages run and look at the answer, the user cache, the event log or the database. The
 * last two tests need no board: they run a page that throws and read which procedure name the
 * error page reports.
 */
#include "request/RequestFixture.h"

#include "server/request/boards/BoardAdmin.h"
#include "server/request/posting/Posting.h"
#include "server/request/reading/ReadingPages.h"
#include "server/settings/ShellState.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Requests on the no-login board "open", with a probe that records the page
// the dispatcher chose instead of running it.
class DispatchTest : public RequestTest {
protected:
    void SetUp() override
    {
        RequestTest::SetUp();
        // The probe stays installed for the whole test, so one test can serve many paths and read
        // the chosen page from ran after each.
        SetDispatchProbe([this](const QString& name) {
            ran << name;
            return true;
        });
    }
    // Serves one path below the board "open" and returns the names of the pages it led to. "/help"
    // is served as "/~open/help" and gives "PX_Help". Two pages for one request would come back as
    // "A|B" and none as an empty string, so comparing with a single name also proves that exactly
    // one page was chosen.
    QString route(const QString& path)
    {
        ran.clear();
        serve(QStringLiteral("/~open") + path);
        return ran.join(QLatin1Char('|'));
    }
    // Holds the names since the last clear, in the order they were dispatched. route() clears it
    // first; a test that dispatches by other means has to clear it itself.
    QStringList ran;
};

TEST_F(DispatchTest, WordsReachTheirPages)
{
    struct Case {
        const char* path;
        const char* procedure;
    };
    // The rows cover the whole word, letter case and what follows the word: "/help/extra" is still
    // help, while "/helpme" is a different word and falls back to the list. "/f" needs its number
    // to mean a topic tree.
    const Case cases[] = {
        {"", "PX_ConfList"},
        {"/forums", "PX_ConfList"},
        {"/MainMenu", "PX_ConfList"},
        {"/help", "PX_Help"},
        {"/help/extra", "PX_Help"},
        {"/~help", "PX_Help"},   // /~open/~help: a leftover "~" is dropped
        {"/empty", "PX_Empty"},
        {"/options", "PX_Options"},
        {"/logoff", "PX_LogOff"},
        {"/loginagain", "Auth_LoginAgain"},
        {"/~admin", "PX_ConfList"},   // the default row
        {"/f12", "PX_Tree"},          // the topic tree of conference 12
        {"/f", "PX_ConfList"},
        {"/read", "PX_MsgRead"},
        {"/nosuchword", "PX_ConfList"},
        {"/helpme", "PX_ConfList"},   // no prefix matches
    };
    for (const Case& c : cases)
        EXPECT_EQ(route(QString::fromLatin1(c.path)), QString::fromLatin1(c.procedure)) << c.path;
}

// Sends each word of the command table through the dispatcher, in lower case although the special
// words below are stored in capitals, so matching must ignore case. A row marked as not available
// has to end at the conference list, just like an unknown word.
TEST_F(DispatchTest, EveryWordOfTheTableIsDispatched)
{
    const QList<CommandRow> table = CommandTable();
    // Pins the number of rows, so adding or removing a command means changing this number on
    // purpose.
    EXPECT_EQ(table.size(), 70);
    QStringList words;
    for (const CommandRow& row : table) {
        words << row.word;
        const QString expected = row.available ? row.procedure : QStringLiteral("PX_ConfList");
        const QString got = route(QLatin1Char('/') + row.word.toLower());
        // This word is expected at ServerStop whatever its row says in procedure and available.
        if (row.word == QLatin1String("PLEASEDIE"))
            EXPECT_EQ(got, QStringLiteral("ServerStop"));
        else if (row.word == QLatin1String("NEWUSER"))
            EXPECT_EQ(got, QString());   // "/newuser" is the registration's, answered before any login
        else
            EXPECT_EQ(got, expected) << row.word.toStdString();
    }
    // Removing duplicates shortens the list if a word occurs twice, so equal sizes mean that each
    // word has one row.
    words.removeDuplicates();
    EXPECT_EQ(words.size(), table.size());
    for (const char* w : {"READ", "UPFILE", "SAVEUSER", "USERS", "EDITCOLORS", "PLEASEDIE", "NEWUSER", "LISTBOARDS"})
        EXPECT_TRUE(words.contains(QString::fromLatin1(w))) << w;
}

TEST_F(DispatchTest, ActivityTextsOfTheListRows)
{
    // All four requests end at PX_ConfList, so the page name cannot tell them apart. The text in
    // the event log can: two of them log topics and two log conferences. The log grows over the
    // four calls, which is why occurrences are counted once at the end.
    route(QString());
    route(QStringLiteral("/mainmenu"));
    route(QStringLiteral("/whatever"));
    route(QStringLiteral("/~admin"));
    const QString events = folder.events();
    EXPECT_EQ(events.count(QStringLiteral("requested topics")), 2);
    EXPECT_EQ(events.count(QStringLiteral("requested conferences")), 2);
}

TEST_F(DispatchTest, GotoPlaceSplitsTheQuery)
{
    // GotoPlace is called directly here, not through serve(), so the request is put together by
    // hand. It gets the address of the fixture's web object, which therefore has to live as long
    // as the request uses it.
    req = std::make_unique<CGI>();
    web = SimpleWebRequest();
    web.formItems = {{QStringLiteral("PLACE"), QStringLiteral("help?topic=x")}};
    req->web = &web;
    req->currentBoardId = 5;
    req->authMode = 2;
    ran.clear();
    GotoPlace(*req);
    // The value "help?topic=x" is cut at the question mark: "help" gets a leading slash and
    // becomes the path, "topic=x" becomes the query. Comparing the whole list shows that the page
    // was dispatched once.
    EXPECT_EQ(ran, QStringList{QStringLiteral("PX_Help")});
    EXPECT_EQ(req->logicalPath, QStringLiteral("/help"));
    EXPECT_EQ(req->queryString, QStringLiteral("topic=x"));
}

TEST_F(RequestTest, LogOffMovesToTheBoardsAddressAndForgetsTheLogin)
{
    const QString cookies = loginCookies();
    // The cached entry must exist at this point, otherwise the checks below that it stays and
    // later goes would prove nothing.
    ASSERT_TRUE(catalog.users.contains(QStringLiteral("ann")));
    // A link expires this browser's cookies only.
    const QString viaLink = serve(QStringLiteral("/~main/logoff"), cookies);
    EXPECT_TRUE(viaLink.startsWith(QStringLiteral("HTTP/1.0 302 Object moved\r\nLocation: http://example.com/bye\r\n")));
    EXPECT_THAT(viaLink, Contains("Set-Cookie: PX-Pass=; path=/; expires="));
    EXPECT_TRUE(catalog.users.contains(QStringLiteral("ann")));

    // The same address and cookies sent as a POST. The browser gets the same redirect, but this
    // time the server also drops its cached entry for the user.
    Req r;
    r.path = QStringLiteral("/~main/logoff");
    r.method = QStringLiteral("POST");
    r.cookie = cookies;
    const QString a = serve(r);
    EXPECT_TRUE(a.startsWith(QStringLiteral("HTTP/1.0 302 Object moved\r\nLocation: http://example.com/bye\r\n")));
    EXPECT_THAT(a, Contains("Set-Cookie: PX-Pass=; path=/; expires="));
    // The body repeats the redirect as a page that refreshes to the same address after one second.
    EXPECT_THAT(a, Contains("\r\n\r\n<html><head><title>Logoff</title></head>\r\n"
                            "<meta http-equiv=\"Refresh\" content=\"1;URL=http://example.com/bye\">\r\n"
                            "<body bgcolor=#ffffff></body></html>\r\n"));
    EXPECT_FALSE(catalog.users.contains(QStringLiteral("ann")));
    EXPECT_THAT(folder.events(), Contains("has logged off"));
}

// A member's cached entry never serves a board without login: there he is
// the visitor of his address, and his entry stays as his own board left it.
TEST_F(RequestTest, OnlyTheAdministratorsEntryServesABoardWithoutLogin)
{
    const QString cookies = loginCookies();
    std::shared_ptr<CUser> ann = catalog.users.item(QStringLiteral("ann"));
    EXPECT_EQ(ann->firstName, QStringLiteral("First1"));

    // The member's cookies are sent to the board without login. The request then runs under the
    // client address, with a user object that is not the cached one, and the cached one keeps its
    // name and its board 1.
    serve(QStringLiteral("/~open/forums"), cookies);
    EXPECT_EQ(req->authUser, QStringLiteral("10.0.0.9"));
    EXPECT_NE(lastUser, ann);
    EXPECT_TRUE(lastUser->firstName.startsWith(QStringLiteral("User@")));
    EXPECT_EQ(ann->firstName, QStringLiteral("First1"));
    EXPECT_EQ(ann->boardId, 1);

    serve(QStringLiteral("/~main/forums"), cookies);
    // Compares pointers: back on his own board the member is served by the very same cached
    // object, not by a fresh copy.
    EXPECT_EQ(lastUser, ann);
    EXPECT_EQ(ann->firstName, QStringLiteral("First1"));
    EXPECT_EQ(ann->boardId, 1);

    // A system administrator keeps the database entry on a no-login board.
    const QString adminCookies = loginCookies(QStringLiteral("main"), QStringLiteral("admin"));
    serve(QStringLiteral("/~open/forums"), adminCookies);
    EXPECT_EQ(lastUser->firstName, QStringLiteral("First2"));
    EXPECT_TRUE(lastUser->isSysAdmin);
}

TEST_F(RequestTest, ServerStopOnlyFromAnAdministratorsOwnForm)
{
    int stops = 0;
    // The hook counts the stops, so the test process survives a request that is accepted.
    SetServerStopHook([&] { ++stops; });
    const QString admin = loginCookies(QStringLiteral("main"), QStringLiteral("admin"));
    // Sends the stop command with the confirming field "really" in each request, so a refusal can
    // come only from the user, the method, the origin or the service mode. The two headers are
    // added only when an origin is given; HOST is then board.example, and the origin has to match
    // it.
    const auto stopRequest = [&](const QString& cookies, const QString& method, const QString& origin = QString()) {
        Req r;
        r.path = QStringLiteral("/~main/pleasedie");
        r.method = method;
        r.cookie = cookies;
        r.form = {{QStringLiteral("really"), QStringLiteral("1")}};
        if (!origin.isEmpty())
            r.headers = {{QStringLiteral("ORIGIN"), origin}, {QStringLiteral("HOST"), QStringLiteral("board.example")}};
        return serve(r);
    };
    // Every refusal is answered.
    EXPECT_THAT(stopRequest(loginCookies(), QStringLiteral("POST")), Contains("HTTP/1.0 204 No Response"));
    EXPECT_THAT(stopRequest(admin, QStringLiteral("GET")), Contains("HTTP/1.0 204 No Response"));
    EXPECT_THAT(stopRequest(admin, QStringLiteral("POST"), QStringLiteral("http://elsewhere.example")),
                Contains("HTTP/1.0 204 No Response"));
    // A global switch, so it has to be turned off again before the accepted request below and
    // before other tests run.
    ServiceMode = true;
    EXPECT_THAT(stopRequest(admin, QStringLiteral("POST")), Contains("HTTP/1.0 204 No Response"));
    ServiceMode = false;
    // An accepted stop is answered with the same 204 as a refused one, so the counter is what
    // tells them apart.
    EXPECT_EQ(stops, 0);
    EXPECT_THAT(stopRequest(admin, QStringLiteral("POST"), QStringLiteral("http://board.example")),
                Contains("HTTP/1.0 204 No Response"));
    EXPECT_EQ(stops, 1);
    EXPECT_THAT(folder.events(), Contains("Parlorix Admin shut down Parlorix"));
}

// The page a login form continues to is shown as a GET would show it: a
// logged-out administrator who followed a link to a command and logs in
// carries out nothing.
TEST_F(RequestTest, ALoginNeverCarriesOutTheCommandItContinuesTo)
{
    int stops = 0;
    SetServerStopHook([&] { ++stops; });
    // Logs in as the administrator; hidden names the page to continue to, and more adds fields to
    // the same form, as a posted command would carry them.
    const auto loginTo = [&](const QString& hidden, const QList<std::pair<QString, QString>>& more = {}) {
        Req r;
        r.path = QStringLiteral("/~main/login");
        r.form = {{QStringLiteral("name"), QStringLiteral("admin")}, {QStringLiteral("pass"), QStringLiteral("Secret")}, {QStringLiteral("hidden"), hidden}};
        r.form += more;
        return serve(r);
    };
    const QString a = loginTo(QStringLiteral("/pleasedie"));
    EXPECT_EQ(stops, 0);
    // The login itself holds: its cookies go out with the refusal.
    EXPECT_THAT(a, Contains("HTTP/1.0 204 No Response"));
    EXPECT_THAT(a, Contains("Set-Cookie: PX-Pass="));
    // The request remembers that it continues a login, although the right user is logged in by
    // now.
    EXPECT_TRUE(req->continuesLogin);

    // A save the form smuggles along with the login stores nothing.
    loginTo(QStringLiteral("/msgdone"), {{QStringLiteral("forumid"), QStringLiteral("11")}, {QStringLiteral("SUBJECT"), QStringLiteral("Smuggled")}, {QStringLiteral("BODY"), QStringLiteral("x")}});
    EXPECT_THAT(answer(), Contains("HTTP/1.0 204 No Response"));
    // The answer alone would not show whether something was stored, so the table is counted.
    // COUNT(*) yields a row even for an empty table, so eof here would mean that the query failed.
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT COUNT(*) FROM Messages"));
    ASSERT_TRUE(rs && !rs->eof());
    EXPECT_EQ(rs->Field(0).toInt(), 0);

    // A page that only shows something is shown.
    EXPECT_THAT(loginTo(QStringLiteral("/forums")), Contains("Talk main"));
}

TEST_F(RequestTest, ErrorLogAfterTheLoginForSystemAdministratorsOnly)
{
    QDir().mkpath(Paths::logsFolder());
    QFile log(Paths::logsFolder() + QStringLiteral("/error.log"));
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    log.write("12/1/2026 10:00:00 AM Parlorix,ERROR #5: the last line\r\n");
    // Closing writes the line to disk, where the page can read it.
    log.close();

    // Nobody logged in: the login page, not the log.
    EXPECT_THAT(serve(QStringLiteral("/~main/errorlog")), Contains("[LOGIN]"));
    // Being logged in is not enough: a plain member gets an empty refusal instead of the login
    // page.
    EXPECT_THAT(serve(QStringLiteral("/~main/errorlog"), loginCookies()), Contains("HTTP/1.0 204 No Response"));
    const QString admin = loginCookies(QStringLiteral("main"), QStringLiteral("admin"));
    EXPECT_THAT(serve(QStringLiteral("/~main/errorlog"), admin), Contains("the last line"));
    // Without a board in the path, the board of the cookie.
    EXPECT_THAT(serve(QStringLiteral("/~errorlog"), admin + QStringLiteral("; PX-BoardId=1")), Contains("the last line"));
    EXPECT_THAT(serve(QStringLiteral("/~errorlog"), loginCookies() + QStringLiteral("; PX-BoardId=1")),
                Contains("HTTP/1.0 204 No Response"));
}

TEST_F(RequestTest, ConferenceListShowsWhatTheUserMaySee)
{
    // Changes the catalogue in memory, not the database, and the list shows the new name. The
    // markup in it must arrive as text.
    catalog.board(5)->forums.at(0)->name = QStringLiteral("<b>Tea & cake</b>");
    const QString a = serve(QStringLiteral("/~open"));
    EXPECT_THAT(a, Contains("&lt;b&gt;Tea &amp; cake&lt;/b&gt;"));
    EXPECT_THAT(a, Not(Contains("Talk main")));
}

}   // namespace

// The one error handler names the innermost named procedure an error left,
// else the page; a named procedure that ended, or whose error was dropped,
// names nothing.
TEST(PageErrorHandler, NamesTheInnermostNamedProcedureElseThePage)
{
    // Throws the same error in each case, so only the reported name differs between them.
    const auto fail = [] { throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("boom")); };
    struct Case {
        const char* what;
        std::function<void(CGI&)> page;
        const char* reported;
    };
    const std::vector<Case> cases = {
        {"template read fails inside the page",
         [&](CGI& c) {
             NamedProcedure read(c, QStringLiteral("GetHTMLFile"));
             fail();
         },
         "GetHTMLFile"},
        {"the page itself fails", [&](CGI&) { fail(); }, "PX_Page"},
        {"innermost of two",
         [&](CGI& c) {
             // When the error leaves the block, inner is destroyed before outer. The name noted
             // first has to stay, or "Macros" would replace "ReadFile".
             NamedProcedure outer(c, QStringLiteral("Macros"));
             NamedProcedure inner(c, QStringLiteral("ReadFile"));
             fail();
         },
         "ReadFile"},
        {"after a named procedure ended",
         [&](CGI& c) {
             {
                 NamedProcedure done(c, QStringLiteral("ReadFile"));
             }
             fail();
         },
         "PX_Page"},
        {"after an error of a named procedure was dropped",
         [&](CGI& c) {
             // The error is caught inside the page, which carries on. Its name must not linger
             // until the later error, even after another named procedure has begun and ended in
             // between.
             try {
                 NamedProcedure dropped(c, QStringLiteral("ReadFile"));
                 fail();
             } catch (const RuntimeError&) {
             }
             {
                 NamedProcedure next(c, QStringLiteral("Macros"));
             }
             fail();
         },
         "PX_Page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CGI cgi;
        // Stands for whatever was running before the page. RunPage must put it back after the
        // error and leave no failed name behind for the next page.
        cgi.procedure = QStringLiteral("Outer");
        RunPage(cgi, QStringLiteral("PX_Page"), c.page);
        const QString page = QString::fromUtf8(cgi.response.Bytes());
        EXPECT_TRUE(page.startsWith(QStringLiteral("HTTP/1.0 500 Internal Error"))) << page.toStdString();
        EXPECT_THAT(page.toStdString(),
                    HasSubstr(QStringLiteral("ERROR in ParlorixServer.%1(): #%2: boom")
                                  .arg(QLatin1String(c.reported))
                                  .arg(long(ErrNo::InvalidCall))
                                  .toStdString()));
        EXPECT_EQ(cgi.procedure, QStringLiteral("Outer"));
        EXPECT_TRUE(cgi.failedProcedure.isEmpty());
    }
}

// A page procedure with its own name in error lines keeps it when another
// page hands the request over to it: its failure (here: a request without a
// user or board) is reported under its name, not the caller's.
TEST(PageErrorHandler, PagesRunByOtherPagesReportUnderTheirOwnName)
{
    struct Case {
        const char* name;
        std::function<void(CGI&)> page;
        const char* query;
    };
    // The lambdas bring pages with different parameters to one signature. The query is filled in
    // only for PX_MsgReadTopic, which gets "1,1".
    const std::vector<Case> cases = {
        {"PX_MsgList", [](CGI& c) { PX_MsgList(c); }, ""},
        {"PX_ConfList", [](CGI& c) { PX_ConfList(c); }, ""},
        {"Admin", [](CGI& c) { Admin(c); }, ""},
        {"PX_AttachFile", [](CGI& c) { PX_AttachFile(c, 1, 1); }, ""},
        {"PX_MsgReadTopic", [](CGI& c) { PX_MsgReadTopic(c); }, "1,1"},
    };
    // Without a catalogue there is no board, which makes the pages fail. The pointer is global and
    // is put back after the loop; the checks in between are EXPECTs, which do not leave the
    // function early.
    CParlorix* const catalog = oCatalog;
    oCatalog = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CGI cgi;
        cgi.currentUser.reset();
        cgi.queryString = QString::fromLatin1(c.query);
        RunPage(cgi, QStringLiteral("PX_Caller"), [&](CGI& r) {
            // The caller's name is still active while the page fails, so a page without a name of
            // its own would be reported as PX_Caller.
            NamedProcedure caller(r, QStringLiteral("PX_Caller"));
            c.page(r);
        });
        const std::string page = cgi.response.Bytes().toStdString();
        EXPECT_THAT(page, HasSubstr("HTTP/1.0 500 Internal Error"));
        // The match stops at "#", because which error a page runs into first is not the point
        // here.
        EXPECT_THAT(page, HasSubstr(QStringLiteral("ERROR in ParlorixServer.%1(): #").arg(QLatin1String(c.name)).toStdString()));
    }
    oCatalog = catalog;
}
