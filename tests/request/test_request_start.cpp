/*
 * Sends whole requests through the server and checks the answers, cookies, logs and stored copy
 * they leave behind. A test first arranges shared state such as the catalog, a template, a logging
 * switch or the paused flag, then calls serve(), or start() for the profile file route. Both leave
 * the finished request in req, so checks on req and answer() concern the latest request and must
 * come before the next one. A few plain tests call the cookie, alert and buffer code directly,
 * without a request.
 */
#include "request/RequestFixture.h"

#include <sys/stat.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A result of 0 stands for "no board". The cookie name is compared without regard to case and
// blanks after the semicolon are skipped, but the name must be complete and stand at the start of
// a pair: "XPX-BoardId=3" and a name inside another cookie's value both give 0.
TEST(BoardCookie, ReadsOnlyTheExactPairAndSmallNumbers)
{
    struct Case {
        const char* header;
        int id;
    };
    // Digits are read up to the first other character, so "12abc" gives 12 and "abc" gives 0. A
    // number too large for a board id gives 0 as well: 256 is refused rather than cut down, and so
    // is a value that overflows an int.
    const Case cases[] = {
        {"PX-BoardId=3; PX-User=x", 3},
        {"a=1;  px-boardid=7", 7},
        {"PX-BoardId=12abc", 12},
        {"PX-BoardId=abc", 0},
        {"PX-BoardId=256", 0},
        {"PX-BoardId=99999999999", 0},
        {"XPX-BoardId=3", 0},
        {"PX-User=PX-BoardId=4", 0},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BoardIdFromCookie(QString::fromLatin1(c.header)), c.id) << c.header;
}

// All pages share one alert, separated by an empty line, and the block brings its own closing body
// tag. The time 14:05:09 appears as 2:05:09 PM.
TEST(PageAlerts, BlockEscapesEveryTextForTheScript)
{
    // The first page holds ordinary text: the apostrophe gets a backslash, and the pair "\r\n"
    // becomes a single \n in the script.
    CPage page;
    page.name = QStringLiteral("Ann");
    page.msg = QStringLiteral("It's late\r\nok");
    page.timestamp = QDateTime(QDate(2026, 1, 2), QTime(14, 5, 9));
    // The second page holds what would end the string or the script element early. A backslash is
    // doubled, so that it cannot swallow the character after it, angle brackets become \x3C and
    // \x3E, and U+2028, which older JavaScript treats as a line end, is written as an escape.
    CPage evil;
    evil.name = QStringLiteral("x\\");
    evil.msg = QStringLiteral("</script><script>alert(1)\u2028\"");
    evil.timestamp = page.timestamp;
    const QString block = QString::fromUtf8(PageAlertBlock({page, evil}));
    EXPECT_EQ(block, QStringLiteral("<script language=\"JavaScript\">\r\n<!--\r\n"
                                    "alert('2:05:09 PM\\nAnn has paged you:\\n\\nIt\\'s late\\nok\\n\\n"
                                    "2:05:09 PM\\nx\\\\ has paged you:\\n\\n"
                                    "\\x3C/script\\x3E\\x3Cscript\\x3Ealert(1)\\u2028\\\"');\r\n"
                                    "//-->\r\n</script>\r\n</body>"));
}

TEST_F(RequestTest, TildePathChoosesBoardAndCutsTheCommandPath)
{
    // Path and cookie disagree on purpose: the cookie says board 2, the path says main, which is
    // board 1. The path wins, its alias matches in any case, and the answer moves the cookie to 1.
    const QString a = serve(QStringLiteral("/~MAIN/READ/5"), QStringLiteral("PX-BoardId=2"));
    EXPECT_EQ(req->currentBoardId, 1);
    EXPECT_EQ(req->currentBoardAlias, QStringLiteral("main"));
    EXPECT_THAT(a, Contains("Set-Cookie: PX-BoardId=1; path=/;\r\n"));
    // Not logged in: the login form carries the lower-cased command path.
    EXPECT_THAT(a, Contains("[LOGIN]"));
    EXPECT_THAT(a, Contains("<input name=\"hidden\" type=\"hidden\" value=\"/read/5\"></form>"));

    // The cookie already names the board: no board cookie line.
    EXPECT_THAT(serve(QStringLiteral("/~main"), QStringLiteral("PX-BoardId=1")), Not(Contains("PX-BoardId=")));
    // Nothing follows the alias in "/~main", so the command path is empty.
    EXPECT_EQ(req->logicalPath, QString());
}

// An unknown board leaves the login of the board the browser is on alone.
TEST_F(RequestTest, UnknownBoardsGetTheBadBoardPageAndKeepTheLogin)
{
    // The pairs cover an unknown alias with and without a valid cookie, then no alias with a
    // cookie that is unreadable, names no existing board or is absent. The second pair shows that
    // an unknown alias does not fall back to the board in the cookie.
    for (const auto& [path, cookie] : std::vector<std::pair<const char*, const char*>>{
             {"/~nosuch", ""}, {"/~nosuch/read", "PX-BoardId=1"}, {"/read", "PX-BoardId=abc"}, {"/read", "PX-BoardId=9"}, {"/read", ""}}) {
        const QString a = serve(QString::fromLatin1(path), QString::fromLatin1(cookie));
        EXPECT_THAT(a, Contains("[BOARDBAD]")) << path << " " << cookie;
        // A Set-Cookie line for PX-Pass would replace the login the browser holds for another
        // board.
        EXPECT_THAT(a, Not(Contains("Set-Cookie: PX-Pass=")) ) << path;
        EXPECT_THAT(a, Not(Contains("Set-Cookie: PX-BoardId=;"))) << path;
        EXPECT_THAT(a, Not(Contains("[LOGIN]")));
    }
    // Logged in on "main", a link to an unknown board and back: still logged in.
    const QString cookies = loginCookies();
    // Stops here if the login itself failed, since the last check would otherwise blame the
    // unknown board for it.
    ASSERT_FALSE(cookies.isEmpty());
    // The open bracket without its closing one in the check below matches any marker that begins
    // with LOGIN.
    serve(QStringLiteral("/~nosuch/read"), cookies + QStringLiteral("; PX-BoardId=1"));
    EXPECT_THAT(serve(QStringLiteral("/~main/forums"), cookies + QStringLiteral("; PX-BoardId=1")), Not(Contains("[LOGIN")));
}

// A browser that names no board gets the open boards to choose from, or the
// only one.
TEST_F(RequestTest, TheRootListsTheOpenBoards)
{
    // The part inside LOOP is repeated for each listed board. The program path written in the
    // template is replaced as well: for main, the link comes out as ScriptPath followed by
    // "px/~main/".
    writeTemplate(QStringLiteral("BOARDLIST.HTML"),
                  QStringLiteral("<ul><LOOP><li><a href=\"/PARLORIX/$PRLX.EXE/~<PX-boardalias>/\"><PX-boardname></a></LOOP></ul>"));
    QString a = serve(QStringLiteral("/"));
    EXPECT_THAT(a, Not(Contains("[BOARDBAD]")));
    for (const char* alias : {"main", "other", "browser", "open"})
        EXPECT_THAT(a, Contains((QStringLiteral("<a href=\"") + ScriptPath + QStringLiteral("px/~") + QString::fromLatin1(alias)
                                 + QStringLiteral("/\">"))
                                    .toUtf8()
                                    .constData()))
            << alias;
    EXPECT_THAT(a, Not(Contains("~closed")));
    EXPECT_THAT(a, Not(Contains("Set-Cookie: PX-Pass=")));

    // Boards are keyed by their id as text. With three of the four open boards gone, only main is
    // left to choose, so the root redirects there instead of showing a list.
    for (quint8 id : {2, 4, 5})
        catalog.boards.remove(QString::number(id));
    a = serve(QStringLiteral("/"));
    EXPECT_THAT(a, Contains("HTTP/1.0 302"));
    EXPECT_THAT(a, Contains((QStringLiteral("Location: ") + ScriptPath + QStringLiteral("px/~main/\r\n")).toUtf8().constData()));
}

TEST_F(RequestTest, BoardIndependentPages)
{
    // The word after the alias decides before the board is looked up. That is why an unknown alias
    // still gets the page, upper case works too, and currentBoardId stays 0 even for
    // "/~main/about".
    for (const char* path : {"/~about", "/~main/about", "/~nosuch/ABOUT"}) {
        EXPECT_THAT(serve(QString::fromLatin1(path)), Contains("About Parlorix")) << path;
        EXPECT_EQ(req->currentBoardId, 0) << path;
    }
    // Only a tilde path names them; elsewhere "about" is a command word.
    EXPECT_THAT(serve(QStringLiteral("/about"), QStringLiteral("PX-BoardId=1")), Contains("[LOGIN]"));
}

TEST_F(RequestTest, ClosedBoardRefusesNonMembers)
{
    // The login attempt on the closed board is itself refused; answer() gives the text of that
    // attempt.
    loginCookies(QStringLiteral("closed"));
    EXPECT_THAT(answer(), Contains("[BOARDCLOSED]"));
    // These cookies come from a successful login elsewhere. They prove who the user is but do not
    // make the user a member, so even the help page of the closed board is refused.
    const QString cookies = loginCookies();
    ASSERT_THAT(cookies, Contains("PX-Pass="));
    EXPECT_THAT(serve(QStringLiteral("/~closed/help"), cookies), Contains("[BOARDCLOSED]"));
    // A system administrator is a member of every board.
    Req r;
    r.path = QStringLiteral("/~closed/login");
    r.form = {{QStringLiteral("name"), QStringLiteral("admin")}, {QStringLiteral("pass"), QStringLiteral("Secret")}};
    EXPECT_THAT(serve(r), Not(Contains("[BOARDCLOSED]")));
}

TEST_F(RequestTest, PausedServerAnswersOfflineAndStillKeepsTheCopy)
{
    // The pause is noticed before the login check, so a visitor without cookies sees the offline
    // page and not the login form.
    SetServerPaused(true);
    const QString a = serve(QStringLiteral("/~main/read"));
    EXPECT_THAT(a, Contains("[OFFLINE]"));
    EXPECT_THAT(a, Not(Contains("[LOGIN]")));

    const QString copy = Paths::workFolder() + QStringLiteral("/output.txt");
    QFile f(copy);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), req->response.Bytes());
    // The mask drops the file type bits from st_mode. What remains must be exactly 0600: read and
    // write for the owner, nothing for group or others.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RequestTest, CopyIsRewrittenPrivateEvenWhenItExisted)
{
    const QString copy = Paths::workFolder() + QStringLiteral("/output.txt");
    {
        // The inner block closes the file, and so flushes it, before the request. The old content
        // is long so that bytes left behind a shorter answer would break the comparison, and the
        // extra read permission must be gone afterwards.
        QFile f(copy);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(5000, 'x'));
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    }
    serve(QStringLiteral("/~about"));
    QFile f(copy);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), req->response.Bytes());
    EXPECT_FALSE(f.permissions() & QFileDevice::ReadOther);
}

TEST_F(RequestTest, CopyFollowsEachAnswerAndComesBackWhenRemoved)
{
    const QString copy = Paths::workFolder() + QStringLiteral("/output.txt");
    // A missing file gives a marker text instead of empty bytes, so a failed comparison shows at
    // once that there was no copy.
    const auto copied = [&] {
        QFile f(copy);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    };
    serve(QStringLiteral("/~main/read"));
    const QByteArray longer = req->response.Bytes();
    EXPECT_EQ(copied(), longer);
    serve(QStringLiteral("/~about"));   // another answer of another length
    // The two answers must differ in length, or a tail left over from the longer one could go
    // unnoticed.
    ASSERT_NE(req->response.Bytes().size(), longer.size());
    EXPECT_EQ(copied(), req->response.Bytes());
    ASSERT_TRUE(QFile::remove(copy));
    serve(QStringLiteral("/~main/read"));
    EXPECT_EQ(copied(), req->response.Bytes());
    // Replaced by another file of that name: the new file gets the copy.
    ASSERT_TRUE(QFile::remove(copy));
    {
        // On POSIX systems a file handle opened earlier still refers to the removed file. A writer
        // that relied on one would leave "old" in this new file, so the copy has to follow the
        // name.
        QFile f(copy);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    serve(QStringLiteral("/~about"));
    EXPECT_EQ(copied(), req->response.Bytes());
}

TEST_F(RequestTest, WaitingPagesAreShownOnceBeforeBodyEnd)
{
    const QString cookies = loginCookies();
    std::shared_ptr<CUser> ann = catalog.users.item(QStringLiteral("ann"));
    // The list of pages is optional, and using an empty optional through the arrow is undefined,
    // hence the assertion first.
    ASSERT_TRUE(ann->pages.has_value());
    CPage page;
    page.name = QStringLiteral("Bob");
    page.msg = QStringLiteral("It's late\r\nok");
    ann->pages->append(page);

    const QString a = serve(QStringLiteral("/~main/forums"), cookies);
    // The page has no timestamp set, so the expected text starts after the time.
    EXPECT_THAT(a, Contains("\\nBob has paged you:\\n\\nIt\\'s late\\nok');\r\n//-->\r\n</script>\r\n</body>"));
    // Showing the pages empties the user's list, which is why the same request has no alert the
    // second time.
    EXPECT_TRUE(ann->pages->isEmpty());
    EXPECT_THAT(serve(QStringLiteral("/~main/forums"), cookies), Not(Contains("alert(")));
}

TEST_F(RequestTest, AnswerWithoutBodyEndKeepsThePages)
{
    const QString cookies = loginCookies();
    std::shared_ptr<CUser> ann = catalog.users.item(QStringLiteral("ann"));
    ann->pages->append(CPage());
    // This template has no closing body tag, so there is no place for the alert block. The page
    // then has to stay in the list for a later answer instead of being lost.
    writeTemplate(QStringLiteral("INTRO.HTML"), QStringLiteral("<html>[INTRO]</html>"));
    EXPECT_THAT(serve(QStringLiteral("/~main/empty"), cookies), Contains("[INTRO]"));
    EXPECT_THAT(answer(), Not(Contains("alert(")));
    EXPECT_EQ(ann->pages->size(), 1);
}

TEST_F(RequestTest, TimingLineNamesBoardAndPath)
{
    // The log is registered under its name and the switch turned on before the requests whose
    // timing is wanted.
    folder.logs->AddLog(QStringLiteral("timing.log"), folder.path(QStringLiteral("timing.log")));
    PerfLogOn = true;
    serve(QStringLiteral("/~main/list"));
    serve(QStringLiteral("/~nosuch"));   // ends before the authentication: no line
    const QStringList lines = folder.read(QStringLiteral("timing.log")).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // The empty piece after the final line end is skipped, so the count is that of real lines: one
    // for two requests.
    ASSERT_EQ(lines.size(), 1);
    const QStringList fields = lines[0].split(QLatin1Char(','));
    ASSERT_EQ(fields.size(), 6);
    // Counting from 0, field 3 is the board id and field 4 the command path, already without
    // "/~main".
    EXPECT_EQ(fields[3], QStringLiteral("1"));
    EXPECT_EQ(fields[4], QStringLiteral("/list"));
}

TEST_F(RequestTest, RegistrationPathsAreAnsweredBeforeTheLogin)
{
    // The numbered sections hold the message texts, and the chosen one replaces px-message. The
    // form below gives a login but no address, so message 4 is picked and "four" follows the
    // marker.
    writeTemplate(QStringLiteral("NEWUSER.HTML"), QStringLiteral("<1>one</1><4>four</4><html>[NEWUSER]<px-message></html>"));
    Req r;
    r.path = QStringLiteral("/~main/newuser");
    r.method = QStringLiteral("POST");
    r.form = {{QStringLiteral("login"), QStringLiteral("carl")}};
    EXPECT_THAT(serve(r), Contains("[NEWUSER]four"));   // no "@" in the empty address: the last check decides
    EXPECT_THAT(serve(QStringLiteral("/~main/new")), Contains("[NEWUSER]"));
    EXPECT_THAT(folder.events(), Contains("Sending new user form"));
    // A registration is never a GET.
    EXPECT_THAT(serve(QStringLiteral("/~main/newuser")), Contains("HTTP/1.0 204 No Response"));
    // A POST to "/newuser" without the field is an empty command path.
    r.form.clear();
    // The request is still a POST to the same path; only the missing login field turns it into an
    // empty command path, which leads to the login form.
    EXPECT_THAT(serve(r), Contains("[LOGIN]"));
    EXPECT_FALSE(catalog.users.contains(QStringLiteral("carl")));
}

TEST_F(RequestTest, GuestPathOfClosedBoardIsRefused)
{
    EXPECT_THAT(serve(QStringLiteral("/~closed/guests")), Contains("[BOARDCLOSED]"));
    // Without a board the guest path is an unknown board, not a failure.
    EXPECT_THAT(serve(QStringLiteral("/guests")), Contains("[BOARDBAD]"));
}

}   // namespace

namespace {

// The Windows CGI route: a profile file in the spool folder, read by Start.
class CgiRouteTest : public RequestTest {
protected:
    // The base setup runs first because it provides the folder used here. The spool folder must
    // exist and be entered in the settings before start() puts a profile file into it.
    void SetUp() override
    {
        RequestTest::SetUp();
        WebServerActive = false;
        spool = folder.path(QStringLiteral("spool"));
        QDir().mkpath(spool);
        ValueAdd(Registry::SubKey(QStringLiteral("WebServer")), QStringLiteral("CGI Spool"), Registry::String, spool);
    }
    // Writes the profile, runs it through Start with a new CGI object and returns the answer. The
    // text in moreCgi lands at the end of the [CGI] section, so each of its lines needs its own
    // line end, or [System] would no longer begin a line.
    QString start(const QString& path, const QString& version, const QString& user = QString(),
                  const QString& pass = QString(), const QString& moreCgi = QString())
    {
        QFile f(spool + QStringLiteral("/req.ini"));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write((QStringLiteral("[CGI]\r\nLogical Path=") + path + QStringLiteral("\r\nCGI Version=") + version
                 + QStringLiteral("\r\nRequest Method=GET\r\nRemote Address=10.0.0.7\r\nAuthenticated Username=") + user
                 + QStringLiteral("\r\nAuthenticated Password=") + pass + QStringLiteral("\r\n") + moreCgi
                 + QStringLiteral("[System]\r\nOutput File=out.txt\r\n"))
                    .toUtf8());
        // Closing flushes the profile to disk before Start reads it.
        f.close();
        req = std::make_unique<CGI>();
        // Set for each request, so the route does not depend on what an earlier call in the same
        // test left behind.
        WebServerActive = false;
        Start(*req, spool + QStringLiteral("/req.ini"), QStringLiteral("CGI/1.3"));
        return answer();
    }
    QString spool;
};

TEST_F(CgiRouteTest, GuestProgramsChooseTheirBoard)
{
    struct Case {
        const char* version;
        int board;
        const char* script;
        const char* conference;
    };
    // The path names browser in every row, so boards 2 and 1 can only come from the version text.
    // GUEST2 selects board 2, GUEST0 is treated as board 1 and also links as guest1.exe, and GUEST
    // without a digit keeps the board of the path, which is 4.
    const Case cases[] = {
        {"CGI/1.3 (GUEST2)", 2, "guest2.exe", "Talk other"},
        {"CGI/1.3 (GUEST0)", 1, "guest1.exe", "Talk main"},
        {"CGI/1.3 (GUEST)", 4, "guest.exe", "Talk browser"},
    };
    for (const Case& c : cases) {
        start(QStringLiteral("/~browser/forums"), QString::fromLatin1(c.version));
        EXPECT_TRUE(req->isGuest) << c.version;
        EXPECT_EQ(req->currentBoardId, c.board) << c.version;
        EXPECT_EQ(req->scriptName, QString::fromLatin1(c.script)) << c.version;
        EXPECT_THAT(answer(), Contains(c.conference)) << c.version;
        EXPECT_EQ(req->currentBoardAlias, QStringLiteral("browser"));   // only the id changes
    }
    // A guest program naming a board that does not exist.
    EXPECT_THAT(start(QStringLiteral("/~browser/forums"), QStringLiteral("CGI/1.3 (GUEST9)")), Contains("[BOARDBAD]"));

    // The same path with an ordinary version text and a valid name and password is a normal login:
    // the conference is shown, but not as a guest.
    EXPECT_THAT(start(QStringLiteral("/~browser/forums"), QStringLiteral("CGI/1.3"), QStringLiteral("ann"), QStringLiteral("Secret")),
                Contains("Talk browser"));
    EXPECT_EQ(req->scriptName, QStringLiteral("$prlx.exe"));
    EXPECT_FALSE(req->isGuest);
}

TEST_F(CgiRouteTest, AGuestProgramsNameLastsOneRequest)
{
    start(QStringLiteral("/~browser/forums"), QStringLiteral("CGI/1.3 (GUEST2)"));
    EXPECT_EQ(req->scriptName, QStringLiteral("guest2.exe"));
    // The setting keeps the configured name: what is built outside a
    // request (mail, chat) links with it.
    EXPECT_EQ(ScriptName, QStringLiteral("px"));
    // GetUrl receives no request, only a port and board 1, so it shows which name links built
    // outside a request would carry.
    EXPECT_THAT(GetUrl(StartupServerPort, 1).toStdString(), HasSubstr("px/~main"));
    // The next request, on a board that does not choose a program name,
    // links with the configured one.
    start(QStringLiteral("/~main/forums"), QStringLiteral("CGI/1.3"));
    EXPECT_EQ(req->scriptName, ScriptName);
    EXPECT_THAT(answer(), Not(Contains("guest2.exe")));
}

// Control characters and "%" sequences from outside stay escaped and in
// their own field of the activity and access logs.
TEST_F(CgiRouteTest, LogLinesKeepOutsideTextInItsField)
{
    // The access log is found by the board's alias, so it is registered as "browser".
    folder.logs->AddLog(QStringLiteral("browser"), folder.path(QStringLiteral("browser.log")));
    HttpLogging = true;
    const QString esc(QChar(0x1b));
    // Sequences such as %1 are place markers for QString::arg. If a log line were filled in by
    // successive arg calls, a %1 inside the visitor's text could be replaced by a later value, so
    // path, user name, referer and agent each carry some.
    start(QStringLiteral("/~browser/forums%0%1") + esc + QStringLiteral("[31m"), QStringLiteral("CGI/1.3"),
          QStringLiteral("eve%0") + esc + QStringLiteral("]2;x"), QStringLiteral("wrong"),
          QStringLiteral("Referer=http://ref/%1%2\r\nUser Agent=agent%0") + esc + QStringLiteral("\r\n"));
    HttpLogging = false;
    const QString access = folder.read(QStringLiteral("browser.log"));
    // MatchesRegex compares the whole text, so the log must hold exactly this one line. The escape
    // character appears as the four characters \x1b, the percent sequences are unchanged, and the
    // path has lost "/~browser".
    EXPECT_THAT(access.toStdString(),
                ::testing::MatchesRegex("10\\.0\\.0\\.7 \\S* eve%0\\\\x1b\\]2;x \\[[^]]+\\] "
                                        "\"GET /forums%0%1\\\\x1b\\[31m HTTP/1\\.0\" 200 [0-9]+ "
                                        "\"http://ref/%1%2\" \"agent%0\\\\x1b\"\r\n"));
    const QString events = folder.events();
    EXPECT_FALSE(events.contains(esc));
    EXPECT_THAT(events, Contains("eve%0\\x1b]2;x"));
}

TEST(ResponseBufferTest, AClosedAnswerOutlivesARewind)
{
    // Before Close, Rewind discards what was written, so "page" is gone. After Close, both Rewind
    // and WriteLine leave the bytes alone, so a late error cannot replace a finished answer.
    // WriteLine adds the "\r\n" seen in the result.
    ResponseBuffer out;
    out.WriteLine(QStringLiteral("page"));
    out.Rewind();
    out.WriteLine(QStringLiteral("error page"));
    out.Close();
    out.Rewind();
    out.WriteLine(QStringLiteral("later page"));
    EXPECT_TRUE(out.IsClosed());
    EXPECT_EQ(out.Bytes(), QByteArray("error page\r\n"));
}

TEST_F(CgiRouteTest, AccessLineOnlyOnThisRoute)
{
    folder.logs->AddLog(QStringLiteral("main"), folder.path(QStringLiteral("main.log")));
    HttpLogging = true;
    start(QStringLiteral("/~main/read"), QStringLiteral("CGI/1.3"));
    const QString line = folder.read(QStringLiteral("main.log"));
    EXPECT_THAT(line, Contains("10.0.0.7 "));
    // The number after the status is the size of the whole answer in the response buffer.
    EXPECT_THAT(line, Contains("\"GET /read HTTP/1.0\" 200 " + std::to_string(req->response.Bytes().size())));

    Req r;
    r.path = QStringLiteral("/~main/read");
    // Logging is still on during this request, so an unchanged log is due to the route and not to
    // the switch.
    serve(r);
    HttpLogging = false;
    EXPECT_EQ(folder.read(QStringLiteral("main.log")), line);
}

}   // namespace
