/*
 * Checks pages that are mostly a template or fixed text: closed and unknown boards, offline,
 * about, help, options, the error log and the statistics. The fixture builds a temporary
 * installation with a seeded database and points the global paths, catalogue and script names at
 * it. A test writes the templates it needs, sets fields of the request, calls the page function
 * directly and compares the answer and the event log. The statistics tests add fixed registry
 * values, start time and memory figures, and the last two check the number and date formats alone.
 */
#include "QtPrinters.h"
#include "data/DataFixture.h"

#include "common/Environment.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "common/RequestCount.h"
#include "common/Version.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/FixedPages.h"
#include "server/request/Templates.h"
#include "server/request/RequestContext.h"
#include "server/settings/Settings.h"
#include "server/settings/ShellState.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What a page sends before its body, including the empty line that ends the header.
const QString Header = QStringLiteral("HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n");
const QString NoResponse = QStringLiteral("HTTP/1.0 204 No Response\r\n");

// Users ann (verified, new today), bob (verified, older) and dee (not
// verified); conference 11 with two topics, one of them posted today, and
// 1000 older replies.
QStringList seedStatements()
{
    // The statistics tests depend on these numbers. Two users are verified, and only ann is both
    // verified and new today, since dee is not verified. The recursive query counts x from 1 to
    // 1000 and adds one reply for each, with the second message as parent, so there are 2 + 1000 =
    // 1,002 messages but only two topics, those with parent 0.
    return {
        QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name) VALUES (1, 'sales', 'Sales')"),
        QStringLiteral("INSERT INTO Users (UserID, Name, Password, BoardID, Verified, FirstLogin) VALUES "
                       "(1, 'ann', 'x', 1, 1, datetime('now','localtime')),"
                       "(2, 'bob', 'x', 1, 1, '2000-01-01 00:00:00'),"
                       "(3, 'dee', 'x', 1, 0, datetime('now','localtime'))"),
        QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (11, 1, 'Open', 1, 1)"),
        QStringLiteral("INSERT INTO Messages (ForumID, UserID, Subject, ParentMsgId, PostDate) VALUES "
                       "(11, 1, 'today', 0, datetime('now','localtime')), (11, 2, 'old', 0, '2000-01-01 00:00:00')"),
        QStringLiteral("INSERT INTO Messages (ForumID, UserID, Subject, ParentMsgId, PostDate) "
                       "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000) "
                       "SELECT 11, 2, 're', 2, '2000-01-01 00:00:00' FROM n"),
    };
}

// A temporary installation (bin/ is the program folder, HTML/ the global
// templates, logs/ the logs) with its database; the request is on board 1
// ("sales") by the plain user ann.
class FixedPagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = folder.dir.path();
        QDir(root).mkpath(QStringLiteral("bin"));
        QDir(root).mkpath(QStringLiteral("HTML"));
        // The program folder has to be set before anything looks up a path, because the templates
        // and logs are found from it.
        Paths::setProgramFolder(root + QStringLiteral("/bin"));
        folder.makeEmbedded(seedStatements());
        // Requests that earlier tests of this process counted are not this
        // test's: the count pages show starts from nothing.
        FlushRequestCount();
        // Comes after the flush, so that anything the flush stored under this name is removed as
        // well.
        ValueDelete(Registry::MainKey, QStringLiteral("Requests"));
        db.setFolder(root);
        ASSERT_TRUE(db.OpenDB(true));
        oDatabase = &db;
        // Keeps the global names in the order script name, script path, image path. TearDown
        // restores them by index, so both places must change together.
        saved = {ScriptName, ScriptPath, ImagePath};
        savedWebServerActive = WebServerActive;

        cgi = std::make_unique<CGI>();
        // The catalogue starts empty and is not loaded from the database, so this board is the
        // only one it knows. Its name differs from the seeded one and contains an ampersand.
        board = std::make_shared<CBoard>();
        board->boardId = 1;
        board->alias = QStringLiteral("sales");
        board->name = QStringLiteral("Sales & Co");
        catalog.boards.add(QStringLiteral("1"), board);
        oCatalog = &catalog;
        cgi->currentBoardId = 1;
        cgi->currentBoardAlias = QStringLiteral("sales");
        // The board's own template folder, which SetUp does not create. Most tests write their
        // templates one level up in HTML/, so finding them shows the fallback to the global
        // folder.
        cgi->htmlDir = root + QStringLiteral("/HTML/sales/");
        cgi->serverAdmin = QStringLiteral("web@example.com");
        cgi->serverName = QStringLiteral("px.example");
        cgi->serverSoftware = QStringLiteral("Parlorix/3.0");
        ScriptName = QStringLiteral("px.exe");
        cgi->scriptName = ScriptName;   // the request was made before
        ScriptPath = QStringLiteral("/cgi/");
        ImagePath = QStringLiteral("/img/");

        // No access entries are added here, which leaves ann a plain user. Tests that need more
        // rights append them to security.
        user().userId = 1;
        user().authUser = QStringLiteral("ann");
        user().firstName = QStringLiteral("Ann");
        user().boardId = 1;
    }
    // The global pointers refer to members of this fixture, so they are cleared before those
    // members are destroyed. The hooks for start time, memory and drive root are emptied too,
    // because they would otherwise carry over into the next test.
    void TearDown() override
    {
        cgi.reset();
        oCatalog = nullptr;
        oDatabase = nullptr;
        FixedPagesEnv::SetServerStartTime(QDateTime());
        FixedPagesEnv::SetMemoryStatus(nullptr);
        FixedPagesEnv::SetDriveRoot(QString());
        ScriptName = saved[0];
        ScriptPath = saved[1];
        ImagePath = saved[2];
        WebServerActive = savedWebServerActive;
    }

    // SetUp fills in this user without ever creating one, so it relies on a new CGI already having
    // a user object.
    CUser& user() { return *cgi->currentUser; }
    // The next request of the same user: its context starts afresh.
    void resetContext()
    {
        // Assigns a new context to the base part of the request only; the members that CGI itself
        // adds keep their values. The answer so far and the header flag are gone afterwards, and
        // so are the fields a test has set, which is why callers set htmlDir and the query again.
        static_cast<RequestContext&>(*cgi) = RequestContext();
        cgi->serverPort = StartupServerPort;
    }
    // Writes a file below the temporary root, creates its folders and replaces an older file of
    // that name. The file is closed when f goes out of scope, so the text is on disk before a page
    // reads it.
    QString write(const QString& relative, const QString& text) const
    {
        const QString path = root + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
        return path;
    }
    QString response() const { return QString::fromUtf8(cgi->response.Bytes()); }
    // Builds the beginning of the page sent for a missing template. Machine folders are cut from
    // the path, so the expected text names the file without the temporary root. A notice to the
    // webmaster follows in the real answer, which is why most tests compare only the start.
    QString missingPage(const QString& path) const
    {
        return QStringLiteral(
                   "<HTML><HEAD><TITLE>ERROR: File Not Found</TITLE></HEAD><BODY BGCOLOR=#FFFFFF>\r\n"
                   "<font face=\"Verdana,Arial,Helv\" size=-1><b>ERROR: File missing: ")
            + Paths::withoutMachinePaths(path) + QStringLiteral(".</b></font>\r\n");
    }

    // Declared first and therefore destroyed last, so the temporary folder outlives the database
    // object that works in it.
    DataFolder folder;
    QString root;
    CDatabase db;
    CParlorix catalog{CParlorix::Empty{}};
    std::shared_ptr<CBoard> board;
    std::unique_ptr<CGI> cgi;
    QStringList saved;
    bool savedWebServerActive = false;
};

// ---- closed and unknown boards ----

TEST_F(FixedPagesTest, BoardClosedReplacesTheAnswerAndEmptiesTheCookies)
{
    write(QStringLiteral("HTML/BOARDCLOSED.HTML"), QStringLiteral("closed <PX-BOARDALIAS>"));
    // A header and a line are sent first on purpose. The page has to throw both away and start a
    // new answer, or the cookies could no longer go into the header.
    cgi->SendHeader();
    cgi->SendLine(QStringLiteral("written before"));

    PX_BoardClosed(*cgi);

    EXPECT_EQ(response(), QStringLiteral("HTTP/1.0 200 OK\r\nContent-type: text/html\r\n"
                                         "Set-Cookie: PX-Pass=; path=/; HttpOnly; SameSite=Lax\r\n"
                                         "Set-Cookie: PX-BoardId=; path=/; SameSite=Lax\r\n\r\n"
                                         "closed sales\r\n"));
    // The header flag must match the new answer, not the discarded one.
    EXPECT_TRUE(cgi->headerSent);
    EXPECT_THAT(folder.events().toStdString(), HasSubstr("attempted to illegally enter board #1"));
}

TEST_F(FixedPagesTest, BoardBadLogsWhatWasAskedFor)
{
    write(QStringLiteral("HTML/BOARDBAD.HTML"), QStringLiteral("no such board"));
    const struct {
        const char* path;
        const char* logged;
    } cases[] = {
        {"/~nosuch", "Invalid board specified: nosuch"},
        {"", "No board specified"},
    };
    for (const auto& c : cases) {
        // Both cases share one request. Without clearing the answer and the header flag, the
        // second case would see the output of the first and would send no header.
        cgi->response.Clear();
        cgi->headerSent = false;
        cgi->logicalPath = QString::fromUtf8(c.path);
        cgi->currentBoardId = 0;
        PX_BoardBad(*cgi);
        // A named but unknown board gets the template. With an empty path the visitor is sent to
        // the only board there is: script path "/cgi/", script name "px.exe" and alias "sales"
        // give "/cgi/px.exe/~sales/".
        if (*c.path)
            EXPECT_THAT(response().toStdString(), StartsWith("HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n"
                                                             "no such board\r\n"));
        else   // no board named: the only board
            EXPECT_THAT(response().toStdString(), StartsWith("HTTP/1.0 302 Object moved\r\nLocation: /cgi/px.exe/~sales/\r\n"));
        EXPECT_THAT(folder.events().toStdString(), HasSubstr(c.logged));
    }
}

TEST_F(FixedPagesTest, BoardBadWithoutItsTemplateSendsTheMissingPage)
{
    cgi->logicalPath = QStringLiteral("/~nosuch");
    PX_BoardBad(*cgi);
    EXPECT_THAT(response().toStdString(),
                StartsWith((Header + missingPage(root + QStringLiteral("/HTML/sales/BOARDBAD.HTML"))).toStdString()));
}

// ---- offline, about ----

TEST_F(FixedPagesTest, OfflinePageIsSentAndTheAnswerClosed)
{
    write(QStringLiteral("HTML/OFFLINE.HTML"), QStringLiteral("paused"));
    SendOfflinePage(*cgi);
    EXPECT_EQ(response(), Header + QStringLiteral("paused\r\n"));
    // Closing is part of this page's job: nothing may be added to the answer afterwards. The next
    // test expects the same when the template is missing.
    EXPECT_TRUE(cgi->response.IsClosed());
}

TEST_F(FixedPagesTest, OfflineWithoutItsTemplateStillClosesTheAnswer)
{
    SendOfflinePage(*cgi);
    // The page names the file, never the machine's folders.
    EXPECT_THAT(response().toStdString(), HasSubstr("File missing: OFFLINE.HTML."));
    EXPECT_THAT(response().toStdString(), Not(HasSubstr(root.toStdString())));
    EXPECT_TRUE(cgi->response.IsClosed());
}

TEST_F(FixedPagesTest, AboutIsTheFixedPage)
{
    About(*cgi);
    const QStringList lines = response().split(QStringLiteral("\r\n"));
    // Guards the fixed positions read below; a shorter answer ends the test here.
    ASSERT_GE(lines.size(), 12);
    EXPECT_EQ(lines.mid(0, 8),
              (QStringList{QStringLiteral("HTTP/1.0 200 OK"), QStringLiteral("Content-type: text/html"), QString(),
                           QStringLiteral("<html><head><title>About Parlorix</title></head><body bgcolor=white>"),
                           QStringLiteral("<CENTER><TABLE BGCOLOR=#EEEEEE BORDER=1 BORDERCOLOR=#333333 CELLPADDING=0>"),
                           QStringLiteral("<TR><TD><TABLE WIDTH=450><TR BGCOLOR=purple><TD COLSPAN=2 ALIGN=LEFT>"),
                           QStringLiteral("<FONT SIZE=3 FACE=\"Geneva,Arial\" color=yellow><b>About Parlorix</b>"),
                           QStringLiteral("</FONT></TD></TR><TR BGCOLOR=#FFFFFF><TD COLSPAN=2>")}));
    EXPECT_THAT(lines.at(8).toStdString(), StartsWith("<center><br><font face=\"Arial,Helv\">"));
    const qsizetype ok = lines.indexOf(
        QStringLiteral("<br></font><form><input type=button value=\"OK\" onclick=\"alert('Thank you for using Parlorix!!')\">"));
    // Also catches a button line that was not found, since indexOf then gives -1.
    ASSERT_GT(ok, 8);
    for (qsizetype i = 9; i < ok; ++i)
        EXPECT_THAT(lines.at(i).toStdString(), StartsWith("<br>"));
    // The answer ends with two line ends, and splitting there leaves two empty strings.
    EXPECT_EQ(lines.mid(ok + 1),
              (QStringList{QStringLiteral("</form></TD></TR></TABLE></TD></TR></TABLE></center></body></html>"),
                           QString(), QString()}));
}

// ---- forgot, intro, options ----

TEST_F(FixedPagesTest, PasswordForgotFillsTheTemplate)
{
    // Two kinds of placeholder are filled: $PRLX.EXE becomes the script name and the tag becomes
    // the board alias. The bare line feed inside the template stays as it is; a full line end is
    // added only after the text.
    write(QStringLiteral("HTML/forgot.HTML"), QStringLiteral("<form action=\"$PRLX.EXE/~<PX-BOARDALIAS>\">\n</form>"));
    PX_PasswordForgot(*cgi);
    EXPECT_EQ(response(), Header + QStringLiteral("<form action=\"px.exe/~sales\">\n</form>\r\n"));
    EXPECT_THAT(folder.events().toStdString(), HasSubstr("Accessing page: Forgot Your Password?"));
}

TEST_F(FixedPagesTest, PasswordForgotWithoutItsTemplateSendsTheHeaderOnce)
{
    PX_PasswordForgot(*cgi);
    // Counts over the whole answer, because a second header would sit inside the body, where a
    // check of the start would not notice it.
    EXPECT_EQ(response().count(QStringLiteral("HTTP/1.0 200 OK")), 1);
    EXPECT_THAT(response().toStdString(),
                StartsWith((Header + missingPage(root + QStringLiteral("/HTML/sales/forgot.HTML"))).toStdString()));
}

TEST_F(FixedPagesTest, EmptyPutsTheFooterBeforeEveryBodyEnd)
{
    // The two closing tags differ in case. The footer goes before both, and both come out in lower
    // case.
    write(QStringLiteral("HTML/INTRO.HTML"), QStringLiteral("<body>a</BODY><body>b</body>"));
    PX_Empty(*cgi);
    const QString r = response();
    EXPECT_THAT(r.toStdString(), StartsWith(Header.toStdString()));
    EXPECT_EQ(r.count(QStringLiteral("<font face=\"MS Sans Serif,Arial,Helv\" size=1>") + ProductTitle()), 2);
    EXPECT_EQ(r.count(QStringLiteral("</font>\r\n</body>")), 2);
    EXPECT_THAT(r.toStdString(), Not(HasSubstr("</BODY>")));
}

TEST_F(FixedPagesTest, OptionsFillsTheTemplateAndLogs)
{
    // The part between the admin tags is dropped for a plain user, tags included, which leaves
    // "more for Ann".
    write(QStringLiteral("HTML/MORE.HTML"), QStringLiteral("more for <PX-FIRST><admin> and admin</admin>"));
    cgi->showRealNames = true;
    PX_Options(*cgi);
    EXPECT_EQ(response(), Header + QStringLiteral("more for Ann\r\n"));
    EXPECT_THAT(folder.events().toStdString(), HasSubstr("accessed more options"));
}

TEST_F(FixedPagesTest, OptionsWithoutItsTemplateSendsOnlyTheMissingPage)
{
    PX_Options(*cgi);
    EXPECT_THAT(response().toStdString(),
                StartsWith((Header + missingPage(root + QStringLiteral("/HTML/sales/MORE.HTML"))).toStdString()));
    // The access is logged only when the page could be shown. Help differs: it logs the request
    // even if its template is missing.
    EXPECT_THAT(folder.events().toStdString(), Not(HasSubstr("accessed more options")));
}

// ---- error log ----

TEST_F(FixedPagesTest, ErrorLogIsRefusedToAnyoneButASystemAdministrator)
{
    write(QStringLiteral("logs/error.log"), QStringLiteral("secret\r\n"));
    user().security.append(CAccess{CAccess::Manager, 1});   // a board manager is not enough
    PX_ErrorLog(*cgi);
    EXPECT_THAT(response().toStdString(), StartsWith(NoResponse.toStdString()));
    EXPECT_THAT(response().toStdString(), Not(HasSubstr("secret")));
}

TEST_F(FixedPagesTest, ErrorLogShowsTheLogsAsEscapedText)
{
    user().security.append(CAccess{CAccess::SysAdmin, 0});
    write(QStringLiteral("logs/error.log"), QStringLiteral("a <script>alert(1)</script> & <PX-NAME>\r\n"));
    // The second log lies below the drive root, which is redirected into the temporary folder so
    // that no real drive is read.
    write(QStringLiteral("drive/hostyard/cgi-win/$prlx.log"), QStringLiteral("connector <b>\r\n"));
    FixedPagesEnv::SetDriveRoot(root + QStringLiteral("/drive"));
    cgi->serverName = QStringLiteral("px<1>");

    PX_ErrorLog(*cgi);

    // Log text is escaped but not filled like a template, so <PX-NAME> appears as written. The
    // empty line before </pre> comes from the line end in the file followed by the one the page
    // adds. The server name in the title is escaped too.
    EXPECT_EQ(response(), Header + QStringLiteral("<font size=5>Error Logs for px&lt;1&gt; (Parlorix/3.0)</font>\r\n"
                                                  "<font size=5>ERROR.LOG</font>\r\n<pre>\r\n"
                                                  "a &lt;script&gt;alert(1)&lt;/script&gt; &amp; &lt;PX-NAME&gt;\r\n\r\n"
                                                  "</pre>\r\n<hr size=10>\r\n<font size=5>$PRLX.LOG</font>\r\n<pre>\r\n"
                                                  "connector &lt;b&gt;\r\n\r\n</pre>\r\n</body></html>\r\n"));
}

TEST_F(FixedPagesTest, ErrorLogShowsOnlyTheTail)
{
    user().security.append(CAccess{CAccess::SysAdmin, 0});
    QString log;
    for (int i = 1; i <= FixedPagesEnv::LogTailLines + 50; ++i)
        log += QStringLiteral("line %1\r\n").arg(i);
    write(QStringLiteral("logs/error.log"), log);
    PX_ErrorLog(*cgi);
    const QString r = response();
    EXPECT_THAT(r.toStdString(), HasSubstr("<pre>\r\nline 51\r\n"));
    EXPECT_THAT(r.toStdString(), Not(HasSubstr("line 50\r\n")));
    EXPECT_THAT(r.toStdString(), HasSubstr("line 250\r\n\r\n</pre>"));
}

TEST_F(FixedPagesTest, ErrorLogWithoutALogIgnoresTheConnectorLog)
{
    user().security.append(CAccess{CAccess::SysAdmin, 0});
    // This log exists, yet the page does not mention it: when error.log is missing, the short
    // message is the whole result.
    write(QStringLiteral("drive/HOSTYARD/CGI-WIN/$PRLX.LOG"), QStringLiteral("connector\r\n"));
    FixedPagesEnv::SetDriveRoot(root + QStringLiteral("/drive"));
    PX_ErrorLog(*cgi);
    EXPECT_EQ(response(), Header + QStringLiteral("<font size=5>Error Logs for px.example (Parlorix/3.0)</font>\r\n"
                                                  "<h2>Lucky for you, no errors exist!</h2>\r\n</body></html>\r\n"));
}

// ---- help ----

TEST_F(FixedPagesTest, HelpChoosesTheTemplateByTopic)
{
    write(QStringLiteral("HTML/help/index.html"), QStringLiteral("index"));
    write(QStringLiteral("HTML/help/posting.html"), QStringLiteral("posting"));
    write(QStringLiteral("HTML/help/a/b.html"), QStringLiteral("nested"));
    write(QStringLiteral("HTML/CHAT.HELP"), QStringLiteral("chat"));
    // The topic finds its file whatever its letter case, and the log shows it in capitals. "chat"
    // has its own file outside the help folder. For "a/../b" the dots are dropped, not resolved:
    // resolving would lead to "b", which does not exist, while dropping them leaves a and b and
    // finds a/b.html.
    const struct {
        const char* query;
        const char* body;
        const char* logged;
    } cases[] = {
        {"", "index", "requested help index"},
        {"posting", "posting", "requested help for POSTING"},
        {"cHaT", "chat", "requested help for CHAT"},
        {"a/b", "nested", "requested help for A/B"},
        {"a/../b", "nested", "requested help for A/B"},
    };
    for (const auto& c : cases) {
        // Each case needs an empty answer. The reset also clears htmlDir, so it is set again
        // before the page runs.
        resetContext();
        cgi->htmlDir = root + QStringLiteral("/HTML/sales/");
        cgi->queryString = QString::fromUtf8(c.query);
        PX_Help(*cgi);
        EXPECT_EQ(response(), Header + QString::fromUtf8(c.body) + QStringLiteral("\r\n")) << c.query;
        EXPECT_THAT(folder.events().toStdString(), HasSubstr(c.logged)) << c.query;
    }
}

TEST_F(FixedPagesTest, HelpTopicsNeverLeaveTheTemplateFolder)
{
    write(QStringLiteral("secret.html"), QStringLiteral("secret"));
    // Two files with different places: seen from HTML/help, this one is one level up and the other
    // is two levels up.
    write(QStringLiteral("HTML/secret.html"), QStringLiteral("template secret"));
    QDir().mkpath(root + QStringLiteral("/HTML/help"));
    // The link itself lies inside the help folder but points out of it, so checking the topic name
    // alone would not notice it. The folder has to be made first, as no help template is written
    // in this test.
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/secret.html"), root + QStringLiteral("/HTML/help/LINKED.html")));
    // Topics that try to climb out end as a file that is not there, while the link is found and
    // then refused with a 204. Cutting "../" once out of "....//secret" would leave "../secret",
    // which the fourth row rules out.
    const struct {
        const char* query;
        const char* expected;   // the start of the answer
    } cases[] = {
        {"../../secret", "missing"},
        {"..%2f..%2fsecret", "missing"},
        {"/etc/passwd", "missing"},
        {"....//secret", "missing"},
        {"linked", "refused"},
    };
    for (const auto& c : cases) {
        resetContext();
        cgi->htmlDir = root + QStringLiteral("/HTML/sales/");
        cgi->queryString = QString::fromUtf8(c.query);
        PX_Help(*cgi);
        const std::string r = response().toStdString();
        // Both secret files end in this word, so one check covers them. The line end is part of
        // the match because the missing page may repeat the topic name itself.
        EXPECT_THAT(r, Not(HasSubstr("secret\r\n"))) << c.query;
        // Wrapped in a QByteArray so that the text is compared and not the addresses of two
        // literals.
        if (QByteArray(c.expected) == "refused")
            EXPECT_THAT(r, StartsWith(NoResponse.toStdString())) << c.query;
        else {
            EXPECT_THAT(r, HasSubstr("ERROR: File missing: ")) << c.query;
            EXPECT_THAT(r, Not(HasSubstr(root.toStdString()))) << c.query;
        }
    }
}

TEST_F(FixedPagesTest, HelpWithoutTheChatTemplateSendsOnlyTheMissingPage)
{
    cgi->queryString = QStringLiteral("chat");
    PX_Help(*cgi);
    // Compares the complete missing page once, including the notice whose mail address comes from
    // serverAdmin.
    EXPECT_EQ(response(), Header + missingPage(root + QStringLiteral("/HTML/sales/CHAT.HELP")) + QStringLiteral("<p>\r\n<font face=\"Verdana,Arial,Helv\" size=-1>Please alert the "
                                                                                                                "Webmaster, <a href=\"mailto:web@example.com\">web@example.com</a>, of "
                                                                                                                "this problem.</font>\r\n</BODY></HTML>\r\n"));
    EXPECT_THAT(folder.events().toStdString(), HasSubstr("requested help for CHAT"));
}

// ---- the shipped templates ----

// Every default template goes through its page without an unknown tag or a
// missing file.
TEST_F(FixedPagesTest, ShippedTemplatesFillCompletely)
{
    const QString source = QStringLiteral(PARLORIX_SOURCE_DIR "/HTML");
    QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString from = it.next();
        // Keeps the path below the source folder, so templates in subfolders such as help end up
        // where the pages look for them.
        const QString to = root + QStringLiteral("/HTML/") + QDir(source).relativeFilePath(from);
        QDir().mkpath(QFileInfo(to).path());
        // QFile::copy does not overwrite, so an existing file has to go first.
        QFile::remove(to);
        ASSERT_TRUE(QFile::copy(from, to)) << from.toStdString();
    }
    const struct {
        const char* name;
        void (*page)(CGI&);
        const char* query;
    } pages[] = {
        {"PX_BoardClosed", PX_BoardClosed, ""},
        {"PX_BoardBad", PX_BoardBad, ""},
        {"SendOfflinePage", SendOfflinePage, ""},
        {"PX_PasswordForgot", PX_PasswordForgot, ""},
        {"PX_Empty", PX_Empty, ""},
        {"PX_Options", PX_Options, ""},
        {"PX_Help", PX_Help, ""},
        {"PX_Help chat", PX_Help, "chat"},
    };
    for (const auto& p : pages) {
        resetContext();
        cgi->currentBoardId = 1;
        cgi->htmlDir = root + QStringLiteral("/HTML/sales/");
        cgi->queryString = QString::fromUtf8(p.query);
        // Without a named board PX_BoardBad would answer with a redirect, and the check for status
        // 200 would fail.
        cgi->logicalPath = QStringLiteral("/~nosuch");   // a board named, not found
        p.page(*cgi);
        const std::string r = response().toStdString();
        EXPECT_THAT(r, StartsWith("HTTP/1.0 200 OK\r\n")) << p.name;
        EXPECT_THAT(r, HasSubstr("<!DOCTYPE html>")) << p.name;
        EXPECT_THAT(r, HasSubstr("</html>")) << p.name;
        // These three checks catch different failures: a tag the filler does not know, a tag left
        // unfilled, and a template that was not found, whose page has ERROR in its title.
        EXPECT_THAT(r, Not(HasSubstr("INVALID TAG"))) << p.name;
        EXPECT_THAT(r, Not(HasSubstr("<PX-"))) << p.name;
        EXPECT_THAT(r, Not(HasSubstr("ERROR"))) << p.name;
    }
}

// ---- statistics ----

class StatsPageTest : public FixedPagesTest {
protected:
    // Runs after the base SetUp, which creates the request and deletes the stored request count;
    // the other way round the count set here would be lost.
    void SetUp() override
    {
        FixedPagesTest::SetUp();
        cgi->cgiVersion = QStringLiteral("CGI/1.3 (Win)");
        ASSERT_TRUE(ValueAdd(Registry::MainKey, QStringLiteral("Requests"), Registry::DWord, 1234567));
        ASSERT_TRUE(ValueAdd(Registry::MainKey, QStringLiteral("First Started"), Registry::String,
                             QStringLiteral("7/4/1998 3:05:09 PM")));
        FixedPagesEnv::SetServerStartTime(QDateTime(QDate(2024, 1, 2), QTime(8, 9, 10)));
        // Fixed figures that show the rounding: 64 MB are 65,536 KB, and 512 KB plus 600 bytes are
        // about 512.6 KB, shown as 513.
        FixedPagesEnv::SetMemoryStatus([](quint64& total, quint64& available) {
            total = 64ull * 1024 * 1024;
            available = 512ull * 1024 + 600;   // 512.6 KB
            return true;
        });
    }
    QStringList lines() const { return response().split(QStringLiteral("\r\n")); }
    QString head() const
    {
        return QStringLiteral("HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n"
                              "<html><head><title>Parlorix Statistics for px.example</title></head><body bgcolor=\"White\">\r\n"
                              "<font face=\"Arial,Helv\" size=+1>Parlorix Statistics for px.example</font>\r\n"
                              "<hr size=0>\r\n<pre>")
            + ProductTitle() + QStringLiteral(" (Build ") + QString::number(Version::Revision) + QStringLiteral(")\r\n");
    }
    // The system and processor texts depend on the machine running the test, so they come from
    // helper functions instead of literals. Only the memory line can be fixed, through the hook.
    QString machine() const
    {
        return QStringLiteral("\r\nOperating System is ") + GetOsText()
            + QStringLiteral("\r\nMemory Configuration is 65,536 KB Total, 513 KB Free\r\n"
                             "Processor Configuration is ")
            + GetProcessorText() + QStringLiteral("\r\n\r\n");
    }
};

TEST_F(StatsPageTest, LineForLineBehindAnOutsideWebServer)
{
    // With an outside web server the page adds two lines, the CGI version and the server software,
    // between the title and the machine part.
    WebServerActive = false;
    // The number of cached users comes from the catalogue and not from the database, so one entry
    // is added to get a count of 1.
    auto cached = std::make_shared<CUser>();
    catalog.users.add(QStringLiteral("bob"), cached);

    PX_Stats(*cgi);

    // The stored start "7/4/1998 3:05:09 PM" is read as month, day, year and shown on a 24-hour
    // clock as 15:05:09. The totals follow from the seeded rows: 2 verified users, 1,002 messages
    // and 2 topics.
    EXPECT_EQ(response(),
              head()
                  + QStringLiteral("Parlorix Client/CGI version is CGI/1.3 (Win)\r\n"
                                   "Web Server version is Parlorix/3.0\r\n")
                  + machine()
                  + QStringLiteral("Parlorix Server <u>first</u> started on Saturday, 04-July-98 15:05:09\r\n"
                                   "Parlorix Server <u>last</u> started on Tuesday, 02-January-24 08:09:10\r\n"
                                   "\r\n"
                                   "Total requests:              1,234,567\r\n"
                                   "Total number of Users:       2\r\n"
                                   "Total number of Boards:      1\r\n"
                                   "Total number of Conferences: 1\r\n"
                                   "Total number of Messages:    1,002\r\n"
                                   "Total number of Topics:      2\r\n"
                                   "Messages posted today:       1\r\n"
                                   "New users today:             1\r\n"
                                   "Current cached users:        1 (30 Min Timeout)\r\n"
                                   "</pre>\r\n"
                                   "</body></html>\r\n"));
}

TEST_F(StatsPageTest, InternalWebServerEmptyCountsAndMissingValues)
{
    WebServerActive = true;
    // A missing first start is shown as day zero of the date type, 30 December 1899, of which the
    // two-digit year leaves "99". An invalid last start leaves its place empty instead.
    ValueDelete(Registry::MainKey, QStringLiteral("Requests"));
    ValueDelete(Registry::MainKey, QStringLiteral("First Started"));
    FixedPagesEnv::SetServerStartTime(QDateTime());
    // The call removes many rows and still returns 0, so the result is not a row count.
    ASSERT_EQ(db.Execute(QStringLiteral("DELETE FROM Messages")), 0);

    PX_Stats(*cgi);

    // Totals in the number pattern show nothing for zero, while the messages posted today and the
    // cached users are written as a plain 0.
    EXPECT_EQ(response(),
              head() + machine()
                  + QStringLiteral("Parlorix Server <u>first</u> started on Saturday, 30-December-99 00:00:00\r\n"
                                   "Parlorix Server <u>last</u> started on \r\n"
                                   "\r\n"
                                   "Total requests:              \r\n"
                                   "Total number of Users:       2\r\n"
                                   "Total number of Boards:      1\r\n"
                                   "Total number of Conferences: 1\r\n"
                                   "Total number of Messages:    \r\n"
                                   "Total number of Topics:      \r\n"
                                   "Messages posted today:       0\r\n"
                                   "New users today:             1\r\n"
                                   "Current cached users:        0 (30 Min Timeout)\r\n"
                                   "</pre>\r\n"
                                   "</body></html>\r\n"));
}

TEST_F(StatsPageTest, ValuesThatCannotBeReadWriteNoLine)
{
    WebServerActive = true;
    // Without a database the lines that need it disappear completely, unlike totals of zero, which
    // keep their label. Boards and cached users remain because they are counted in the catalogue.
    oDatabase = nullptr;
    FixedPagesEnv::SetMemoryStatus([](quint64&, quint64&) { return false; });

    PX_Stats(*cgi);

    const QString r = response();
    EXPECT_THAT(r.toStdString(), Not(HasSubstr("Memory Configuration")));
    for (const char* label : {"Users:", "Conferences:", "Messages:", "Topics:", "posted today:", "New users today:"})
        EXPECT_THAT(r.toStdString(), Not(HasSubstr(label))) << label;
    // The two lines follow each other directly, which proves that nothing was written in place of
    // the missing ones.
    EXPECT_THAT(r.toStdString(), HasSubstr("Total number of Boards:      1\r\nCurrent cached users:        0 (30 Min Timeout)\r\n"
                                           "</pre>\r\n</body></html>\r\n"));
}

TEST_F(StatsPageTest, ServerNameIsEscaped)
{
    cgi->serverName = QStringLiteral("<script>");
    PX_Stats(*cgi);
    // Searches the whole page, since the name appears both in the title and in the heading.
    EXPECT_THAT(response().toStdString(), Not(HasSubstr("<script>")));
    EXPECT_THAT(response().toStdString(), HasSubstr("Parlorix Statistics for &lt;script&gt;</font>"));
}

TEST(StatsFormats, NumberPattern)
{
    // Values are rounded before the test for zero: 0.4 becomes 0 and gives no text, 0.5 becomes 1.
    // Halves go up, so 1234.5 gives 1,235; rounding to the even neighbour would give 1,234 and
    // leave 0.5 empty. A comma stands before each further group of three digits.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0, ""},
        {0.4, ""},
        {0.5, "1"},
        {999, "999"},
        {1000, "1,000"},
        {1234.5, "1,235"},
        {65536, "65,536"},
        {123456789, "123,456,789"},
        {1234567890, "1,234,567,890"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StatsNumberText(c.value), QString::fromUtf8(c.text)) << c.value;
}

TEST(StatsFormats, DatePattern)
{
    // Day and month names are written out in English; the day and year have two digits, so 9
    // December 2001 becomes 09-December-01. Midnight keeps its time as 00:00:00.
    EXPECT_EQ(StatsDateText(QDateTime(QDate(2024, 7, 4), QTime(15, 5, 9))), QStringLiteral("Thursday, 04-July-24 15:05:09"));
    EXPECT_EQ(StatsDateText(QDateTime(QDate(2001, 12, 9), QTime(0, 0, 0))), QStringLiteral("Sunday, 09-December-01 00:00:00"));
}

}   // namespace
