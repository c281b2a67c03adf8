/*
 * Checks how page text with PX tags is expanded: each test brings a request, a seeded database and
 * a small in-memory catalogue into a known state, expands some text, and compares the result, the
 * response buffer and the error log. The code under test reaches much of that state through
 * process-wide globals, so the fixture points them at its own members before a test and detaches
 * them afterwards. The table-driven tests build a fresh request for each row, let the row alter
 * it, and then expand the row's text. An empty response after an expansion means that no error
 * page was produced.
 */
#include "QtPrinters.h"
#include "data/DataFixture.h"

#include "common/Paths.h"
#include "common/Registry.h"
#include "common/RequestCount.h"
#include "common/TimeRoutines.h"
#include "common/Version.h"
#include "platform/chatlink/ChatServerLink.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/Macros.h"
#include "server/request/Templates.h"
#include "server/request/RequestContext.h"
#include "server/settings/Settings.h"
#include "server/settings/ShellState.h"

#include <QDir>
#include <array>
#include <QMap>
#include <QRegularExpression>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

// The header SendHeader is expected to leave in the response ahead of the page; the golden test
// puts it in front of its expected lines.
const QString Header = QStringLiteral("HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n");

// Users 1 ann (board 1, new today), 2 bob (board 1, older), 3 cy (board 2,
// new today), 4 dee (board 1, not verified). Conferences 11 and 12 (private)
// of board 1 and 21 of board 2; ann last read them all long ago, and they
// hold 2 (plus one unverified), 1 and 1 messages.
QStringList seedStatements()
{
    // The expected counts come from these rows. Verified users of board 1 are ann and bob, so
    // USERS is 2; of these ann alone is new today, so NEWUSERSTODAY is 1, and cy raises the count
    // over both boards to 2. NEWMSGS is 2 for ann, from the verified messages of conference 11,
    // and 3 once a manager's right adds the one in conference 12. Dates that must mean today are
    // taken from the database clock, so the counts hold on whatever day the test runs.
    return {
        QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name) VALUES (1, 'sales', 'Sales'), (2, 'other', 'Other')"),
        QStringLiteral("INSERT INTO Users (UserID, Name, Password, BoardID, Verified, FirstLogin, LastLogin) VALUES "
                       "(1, 'ann', 'x', 1, 1, datetime('now','localtime'), datetime('now','localtime')),"
                       "(2, 'bob', 'x', 1, 1, '2000-01-01 00:00:00', datetime('now','localtime')),"
                       "(3, 'cy', 'x', 2, 1, datetime('now','localtime'), '2000-01-01 00:00:00'),"
                       "(4, 'dee', 'x', 1, 0, datetime('now','localtime'), datetime('now','localtime'))"),
        QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (1, 1), (1, 2), (1, 4), (2, 3)"),
        QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID, Private) VALUES "
                       "(11, 1, 'Open', 1, 1, 0), (12, 1, 'Closed', 2, 1, 1), (21, 2, 'Elsewhere', 1, 1, 0)"),
        QStringLiteral("INSERT INTO User_Forum (UserID, ForumID, LastAccessDate) VALUES "
                       "(1, 11, '2000-01-01 00:00:00'), (1, 12, '2000-01-01 00:00:00'), (1, 21, '2000-01-01 00:00:00')"),
        QStringLiteral("INSERT INTO Messages (ForumID, UserID, Subject, Verified) VALUES "
                       "(11, 2, 'a', 1), (11, 2, 'b', 1), (11, 2, 'c', 0), (12, 2, 'd', 1), (21, 3, 'e', 1)"),
    };
}

// A chat server that answers the port and name queries.
class ChatServer : public ChatServerLink {
public:
    int SetServer(int) override { return 0; }
    void ClearBuffer() override {}
    int AddString(const QByteArray&) override { return 1; }
    // Replaces the previous reply. A query without an entry yields an empty list but still returns
    // 0, so the caller finds out through GetCount giving 0 or CopyString giving 1.
    int DoQuery(int query) override
    {
        // The ports agree with each other on purpose: the first reply lists 6667,7000 and the
        // other two give one of them each. The golden test expects exactly these values for
        // CRPORTLIST, CRIRCPORT and CRHTTPPORT, so change both places together.
        static const QMap<int, QList<QByteArray>> replies = {
            {1, {"example.com", "desc", "contact", "key", "6667,7000", "100", "host", "dns"}},
            {301, {"6667"}},
            {302, {"7000"}},
        };
        m_reply = replies.value(query);
        return 0;
    }
    int GetCount() override { return int(m_reply.size()); }
    int CopyString(int index, int, QByteArray& out) override
    {
        // An index past the end returns 1 and leaves out as it was.
        if (index >= m_reply.size())
            return 1;
        // The terminating zero is a counted byte of the array, so "6667" is handed over as five
        // bytes. The expected tag values have no such byte, so the reader has to drop it.
        out = m_reply.at(index) + '\0';
        return 0;
    }
    int CopyServerName(int, QByteArray& out) override
    {
        // There is no space between the product and its number here, while the golden test expects
        // "ConferenceRoom 1.8 Build 7"; the expansion has to put it in.
        out = QByteArray("ConferenceRoom1.8 Build 7") + '\0';
        return 0;
    }

private:
    // The reply to the latest DoQuery. GetCount and CopyString read it, so they mean something
    // only after a query.
    QList<QByteArray> m_reply;
};

// GoogleTest builds a new fixture object for each test, so the folder, database and catalogue
// start afresh; what could carry over between tests is the global state that SetUp and TearDown
// handle.
class MacroTest : public ::testing::Test {
public:   // the case tables set the request up through the fixture
    void SetUp() override
    {
        root = folder.dir.path();
        QDir(root).mkpath(QStringLiteral("bin"));
        Paths::setProgramFolder(root + QStringLiteral("/bin"));
        folder.makeEmbedded(seedStatements());
        // Requests that earlier tests of this process counted are not this
        // test's: the count pages show starts from nothing.
        FlushRequestCount();
        // Deleting after the flush also removes a value that the flush may just have written. The
        // row "nothing counted" needs the value absent to get an empty TOTALHITS.
        ValueDelete(Registry::MainKey, QStringLiteral("Requests"));
        db.setFolder(root);
        ASSERT_TRUE(db.OpenDB(true));
        oDatabase = &db;
        // Must be taken before freshRequest overwrites these three globals. TearDown restores them
        // by index, so the order here and there has to match.
        savedSettings = {ScriptName, ScriptPath, ImagePath};
        freshRequest();
    }
    // A new request on board 1 by ann, with a fresh catalogue.
    void freshRequest()
    {
        // Destroys the old request before the next one is built. The assignment below would by
        // itself construct the new object first, and the two would exist side by side.
        cgi.reset();
        cgi = std::make_unique<CGI>();
        // Set again although SetUp did it, because some table rows null the pointer and the next
        // row needs the database back.
        oDatabase = &db;
        ChatServerStarted = false;
        SetChatLink(nullptr);
        catalog.boards.clear();
        catalog.users.clear();
        // A new object per request, so colours or a chat mode set by one row are gone in the next.
        board = std::make_shared<CBoard>();
        board->boardId = 1;
        board->alias = QStringLiteral("sales");
        // Differs from the name 'Sales' in the database, so an expected "Sales &amp; Co" shows
        // both that the value comes from the catalogue and that it is escaped.
        board->name = QStringLiteral("Sales & Co");
        board->manager = QStringLiteral("boss@example.com");
        board->logOff = QStringLiteral("http://example.com/bye?a=1&b=2");
        board->chatMode = 1;
        // The same ids and private flags as the seeded rows of board 1. Conference 21 belongs to
        // board 2 and is left out.
        for (auto [id, isPrivate] : {std::pair{11, false}, std::pair{12, true}}) {
            auto f = std::make_shared<CForum>();
            f->forumId = id;
            f->boardId = 1;
            f->isPrivate = isPrivate;
            board->forums.add(QString::number(id), f);
        }
        catalog.boards.add(QStringLiteral("1"), board);
        oCatalog = &catalog;

        cgi->currentBoardId = 1;
        cgi->currentBoardAlias = QStringLiteral("sales");
        cgi->htmlDir = Paths::installRoot() + QStringLiteral("/HTML/sales/");
        cgi->serverAdmin = QStringLiteral("web@example.com");
        cgi->serverSoftware = QStringLiteral("Parlorix/3.0");
        ScriptName = QStringLiteral("px.exe");
        cgi->scriptName = ScriptName;   // the request was made before
        ScriptPath = QStringLiteral("/cgi/");
        ImagePath = QStringLiteral("/img/");
        // A fixed moment makes DATE 07/04/24, TIME 3:05pm and TIME24 15:05 on any run. The logins
        // in the seed rows and the cached users follow the real clock instead.
        SetMacroClock([] { return QDateTime(QDate(2024, 7, 4), QTime(15, 5, 9)); });

        CUser& u = *cgi->currentUser;
        u.userId = 1;
        u.authUser = QStringLiteral("ann");
        u.firstName = QStringLiteral("Ann");
        // The apostrophe tells escaped from raw output: pages show O&#39;Lee, the error log O'Lee.
        u.lastName = QStringLiteral("O'Lee");
        u.boardId = 1;
        u.lastLogin = QDateTime::currentDateTime();
        cgi->showRealNames = true;
    }
    void TearDown() override
    {
        // The request goes first, while the catalogue and database pointers still lead to live
        // objects. The pointers are then nulled because the members they refer to die with the
        // fixture.
        cgi.reset();
        oCatalog = nullptr;
        oDatabase = nullptr;
        ChatServerStarted = false;
        SetChatLink(nullptr);
        SetMacroClock(nullptr);
        // Same order as in SetUp: ScriptName, ScriptPath, ImagePath.
        ScriptName = savedSettings[0];
        ScriptPath = savedSettings[1];
        ImagePath = savedSettings[2];
    }

    // Valid only while the request has a user; rows that remove it reset cgi->currentUser
    // directly.
    CUser& user() { return *cgi->currentUser; }
    // Works on a copy, so callers can pass literals. What Macros does to its argument is lost
    // here; the tests that care about it call Macros themselves.
    QString expand(const QString& text)
    {
        QString t = text;
        return Macros(*cgi, t);
    }
    QString response() const { return QString::fromUtf8(cgi->response.Bytes()); }
    // The age is turned into a negative offset: 45 minutes ago becomes addSecs(-2700). In the
    // golden test ann (now) and bob (45 minutes ago) are both on board 1, yet USERSCURRENT is 1,
    // while USERSCURRENTALL counts bob and cy too and gives 3.
    void cacheUser(const QString& login, quint8 boardId, int minutesAgo)
    {
        auto u = std::make_shared<CUser>();
        u->authUser = login;
        u->boardId = boardId;
        u->lastLogin = QDateTime::currentDateTime().addSecs(-60 * minutesAgo);
        catalog.users.add(login, u);
    }

    // Declared before db, and members are destroyed in reverse order, so the database object goes
    // away before the folder it was opened in.
    DataFolder folder;
    QString root;
    CDatabase db;
    CParlorix catalog{CParlorix::Empty{}};
    // Shared with the catalogue, so a change made through this pointer is what the macros see.
    std::shared_ptr<CBoard> board;
    std::unique_ptr<CGI> cgi;
    QStringList savedSettings;
};

// Replaces log times such as 7/04/2024 03:05p, which depend on the moment of the run, with a fixed
// word. The text is taken by value, so the caller's string is unchanged.
QString withoutStamps(QString text)
{
    static const QRegularExpression stamp(QStringLiteral("\\d{1,2}/\\d\\d/\\d{4} \\d\\d:\\d\\d[ap]"));
    return text.replace(stamp, QStringLiteral("<STAMP>"));
}

// Every macro tag on one page, sent through SendFile.
TEST_F(MacroTest, EveryTagGolden)
{
    CUser& u = user();
    u.city = QStringLiteral("K\u00f6ln <x>");
    u.state = QStringLiteral("NRW");
    u.country = QStringLiteral("DE");
    u.email = QStringLiteral("ann@example.com");
    // Expected back as markup, unlike the city and home page, whose special characters are
    // expected escaped.
    u.bio = QStringLiteral("<b>Posted</b> bio");
    u.homePage = QStringLiteral("http://a.example/?x=1&y=2");
    // FIRSTLOGIN is expected as 2/3/2001, without leading zeros or the time, whereas DATE has two
    // digits for each part.
    u.firstLogin = QDateTime(QDate(2001, 2, 3), QTime(4, 5));
    u.totalConnects = 1234567;
    u.msgsPosted = 42;
    cgi->remoteHost = QStringLiteral("host.example");
    cgi->remoteAddress = QStringLiteral("10.0.0.9");
    cgi->serverName = QStringLiteral("px.example");
    cgi->serverPort = 8080;
    // SetUp deleted this value, so the number is set here. TOTALHITS and TOTALREQUESTS both show
    // it, with thousands separators.
    ASSERT_TRUE(ValueAdd(Registry::MainKey, QStringLiteral("Requests"), Registry::DWord, 1234567));
    cacheUser(QStringLiteral("ann"), 1, 0);
    cacheUser(QStringLiteral("bob"), 1, 45);
    cacheUser(QStringLiteral("cy"), 2, 0);
    SetChatLink(std::make_unique<ChatServer>());
    ChatServerStarted = true;

    // Pairs of tag name and expected value, in page order. The zone entries are computed by the
    // same helpers the program has, because they depend on the machine, and <CLOCK> stands for a
    // running time that is masked before the comparison.
    const std::vector<std::pair<const char*, QString>> tags = {
        {"BOARD", "1"},
        {"BOARDID", "1"},
        {"BID", "1"},
        {"BOARDALIAS", "sales"},
        {"BOARDMANAGER", "boss@example.com"},
        {"BOARDNAME", "Sales &amp; Co"},
        {"BOARDLOGOFF", "http://example.com/bye?a=1&amp;b=2"},
        {"NAME", "Ann O&#39;Lee"},
        {"NAMEU", "ANN O&#39;LEE"},
        {"FIRST", "Ann"},
        {"FIRSTU", "ANN"},
        {"LAST", "O&#39;Lee"},
        {"LASTU", "O&#39;LEE"},
        {"CITY", "K\u00f6ln &lt;x&gt;"},
        {"STATE", "NRW"},
        {"COUNTRY", "DE"},
        {"EMAIL", "ann@example.com"},
        {"BIO", "<b>Posted</b> bio"},
        {"HOMEPAGE", "http://a.example/?x=1&amp;y=2"},
        {"USERID", "1"},
        {"FIRSTLOGIN", "2/3/2001"},
        {"TOTALCONNECTS", "1,234,567"},
        {"POSTS", "42"},
        {"NEWMSGS", "2"},
        {"HOSTNAME", "host.example"},
        {"IPADDRESS", "10.0.0.9"},
        {"SVRSOFTWARE", "Parlorix/3.0"},
        {"SVRNAME", "px.example"},
        {"SVRPORT", "8080"},
        {"SVRPORT80", ":8080"},
        {"SVRADMIN", "web@example.com"},
        {"VERMAJOR", QString::number(Version::Major)},
        {"VERMINOR", QString::number(Version::Minor)},
        {"VERREVISION", QString::number(Version::Revision)},
        {"TOTALHITS", "1,234,567"},
        {"TOTALREQUESTS", "1,234,567"},
        {"DATE", "07/04/24"},
        {"DATELONG", "Thursday, July 4, 2024"},
        {"TIME", "3:05pm"},
        {"TIME24", "15:05"},
        {"USERS", "2"},
        {"TIMEOFFSET", GmtOffsetText()},
        {"TIMESYSTEM", "<CLOCK>"},
        {"TIMELOCAL", "<CLOCK>"},
        {"TIMEZONE", StandardZoneName()},
        {"TIMESAVINGS", DaylightZoneName()},
        {"NEWUSERSTODAY", "1"},
        {"NEWUSERSTODAYALL", "2"},
        {"USERSTODAY", "2"},
        {"USERSCURRENT", "1"},
        {"USERSCURRENTALL", "3"},
        {"CRHTTPPORT", "7000"},
        {"CRIRCPORT", "6667"},
        {"CRPORTLIST", "6667,7000"},
        {"CRVERSION", "ConferenceRoom 1.8 Build 7"},
    };
    // Guards against a row lost or added by accident; a tag added on purpose has to raise this
    // number.
    ASSERT_EQ(tags.size(), 55u);
    QStringList lines, expected;
    for (size_t i = 0; i < tags.size(); ++i) {
        const QString name = QString::fromUtf8(tags[i].first);
        // Tags are found in any letter case.
        const QString tag = i % 2 ? QStringLiteral("<px-") + name.toLower() : QStringLiteral("<PX-") + name;
        // The label before the equals sign stays in upper case, and the bar closes the value so
        // that stray characters at its end show up. Row 1, for example, gives
        // "BOARDID=<px-boardid>|" and expects "BOARDID=1|".
        lines << name + QLatin1Char('=') + tag + QStringLiteral(">|");
        expected << name + QLatin1Char('=') + tags[i].second + QLatin1Char('|');
    }
    // Written in upper case but requested as all.html, and placed in HTML rather than in the
    // board's own HTML/sales folder, so the lookup has to cope with both.
    const QString path = Paths::installRoot() + QStringLiteral("/HTML/ALL.HTML");
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(lines.join(QStringLiteral("\r\n")).toUtf8());
    // Closing writes out buffered data; SendFile reads the file right after.
    f.close();

    cgi->SendHeader();
    SendFile(*cgi, GetHTMLFile(*cgi, QStringLiteral("all.html")));
    // Matches a whole value between the equals sign and the bar, such as "=3:05:09 PM|". TIME is
    // not touched, since 3:05pm has no seconds.
    static const QRegularExpression clock(QStringLiteral("=\\d{1,2}:\\d\\d:\\d\\d [AP]M\\|"));
    // The file has no line end after its last line, yet the response is expected to end with one,
    // so sending has to add it.
    EXPECT_EQ(response().replace(clock, QStringLiteral("=<CLOCK>|")),
              Header + expected.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
    EXPECT_TRUE(folder.errors().isEmpty()) << folder.errors().toStdString();
}

// Each row changes one aspect of the standard request and states what the text becomes. Some pairs
// worth knowing: a tag opening inside a bio is left alone, while one in the page text that never
// closes is an error; and an unknown tag is reported in the page by its upper-cased, escaped name
// instead of failing.
TEST_F(MacroTest, ValuesThatDependOnTheRequest)
{
    // The lambdas capture nothing and get the fixture as an argument, so they act on the request
    // built just before the row runs.
    const struct {
        const char* what;
        std::function<void(MacroTest&)> setUp;
        const char* text;
        const char* expected;
    } cases[] = {
        {"no board selected: the board tags name board 1",
         [](MacroTest& t) {
             // Board 1 stays in the catalogue, so the number and name tags can fall back to it.
             // The alias comes out empty because it is the request's own.
             t.cgi->currentBoardId = 0;
             t.cgi->currentBoardAlias.clear();
         },
         "<PX-BOARD>,<PX-BOARDID>,<PX-BID>,[<PX-BOARDALIAS>],<PX-BOARDNAME>", "1,1,1,[],Sales &amp; Co"},
        {"login names when real names are off",
         [](MacroTest& t) { t.cgi->showRealNames = false; }, "<PX-NAME> <PX-LASTU> <PX-FIRSTU>", "ann ANN ANN"},
        {"port 80", [](MacroTest& t) { t.cgi->serverPort = 80; }, "[<PX-SVRPORT80>] <PX-SVRPORT>", "[] 80"},
        {"nothing counted", [](MacroTest&) {}, "[<PX-TOTALCONNECTS>][<PX-TOTALHITS>]", "[][]"},
        {"unknown names", [](MacroTest&) {}, "<PX-Foo> <px-a b=\"c\">", "*INVALID TAG: FOO* *INVALID TAG: A B=&quot;C&quot;*"},
        {"a value is never expanded again",
         [](MacroTest& t) { t.user().bio = QStringLiteral("<PX-BIO><PX-"); }, "<PX-BIO>|<PX-FIRST>",
         "<PX-BIO><PX-|Ann"},
        {"a name that looks like a tag is shown as text",
         [](MacroTest& t) { t.user().firstName = QStringLiteral("<PX-FIRST>"); }, "<PX-FIRST>", "&lt;PX-FIRST&gt;"},
        {"chat server not started", [](MacroTest&) { ChatServerStarted = false; }, "[<PX-CRHTTPPORT>]", "[]"},
        {"board with the built-in chat",
         [](MacroTest& t) {
             // freshRequest turned this off. Without setting it, the tags would be empty for that
             // reason and the row would prove nothing about the chat mode.
             ChatServerStarted = true;
             t.board->chatMode = 2;
         },
         "[<PX-CRHTTPPORT>][<PX-CRVERSION>]", "[][]"},
        {"path placeholders", [](MacroTest& t) { t.cgi->scriptName = QStringLiteral("board.exe"); },
         "/PARLORIX/$prlx.exe /pximages/x.gif", "/cgi/board.exe /img/x.gif"},
        {"colour tags outside their attribute without a board",
         [](MacroTest& t) { t.cgi->currentBoardId = 0; }, "<PX-CLR_TEXT> <font color=\"<PX-CLR_TABLE>\">",
         "*INVALID TAG: CLR_TEXT* <font color=\"#F7F1E2\">"},
        {"no new messages for the guest", [](MacroTest& t) { t.cgi->isGuest = true; }, "<PX-NEWMSGS>", "0"},
        {"no new messages without login", [](MacroTest& t) { t.cgi->authMode = 2; }, "<PX-NEWMSGS>", "0"},
        {"a manager counts the private conference too",
         [](MacroTest& t) { t.user().security.append(CAccess{CAccess::Manager, 1}); }, "<PX-NEWMSGS>", "3"},
    };
    for (const auto& c : cases) {
        // Has to come before the row's own changes, since it resets what they touch.
        freshRequest();
        c.setUp(*this);
        EXPECT_EQ(expand(QString::fromUtf8(c.text)), QString::fromUtf8(c.expected)) << c.what;
        EXPECT_TRUE(response().isEmpty()) << c.what;
    }
}

// The replacements run colour by colour over the whole text, in the order BACKGROUND, TABLE,
// CONTRAST, LEFTFRAME, TEXT, LINK, VLINK, and the last rows depend on it. With an empty first
// colour, removing the bgcolor attribute joins "<" and "PX-CLR_TEXT>" into a tag that the fifth
// colour then turns into #5. The other way round, a BACKGROUND tag joined while TEXT is handled
// comes too late and stays.
TEST_F(MacroTest, ColourTagsAndTheirAttributes)
{
    const struct {
        const char* what;
        // False selects board 0, where the expected output has built-in colours for the
        // background, table, contrast and left frame, and drops the text, link and vlink
        // attributes. The three spaces that stood before them remain.
        bool board;
        // Entry i goes to the board's colour i+1, so the fifth entry is the text colour.
        std::array<const char*, 7> colours;
        const char* text;
        const char* expected;
    } cases[] = {
        {"every tag, in any letter case", true, {"#1", "#2", "#3", "#4", "#5", "#6", "#7"}, "<body bgcolor=\"<PX-CLR_BACKGROUND>\" text=\"<px-clr_text>\" LINK=\"<PX-CLR_LINK>\" vlink=\"<PX-CLR_VLINK>\">"
                                                                                            "<td bgcolor=\"<PX-CLR_LEFTFRAME>\"><PX-CLR_TABLE><PX-CLR_CONTRAST><PX-CLR_FOO>",
         "<body bgcolor=\"#1\" text=\"#5\" LINK=\"#6\" vlink=\"#7\"><td bgcolor=\"#4\">#2#3<PX-CLR_FOO>"},
        {"empty colours remove their attributes; a bare tag of one stays", true, {"", "", "", "", "", "", ""}, "<body bgcolor=\"<PX-CLR_BACKGROUND>\" text=\"<PX-CLR_TEXT>\">[<PX-CLR_TABLE>][<PX-CLR_BACKGROUND>]", "<body  >[][<PX-CLR_BACKGROUND>]"},
        {"colours are escaped", true, {"#1", "a&b", "#3", "#4", "#5", "#6", "#7"}, "<PX-CLR_TABLE>", "a&amp;b"},
        {"a letter that folds to an ASCII one", true, {"#1", "#2", "#3", "#4", "#5", "#6", "#7"}, "link=\"<px-clr_lin\u212A>\"", "link=\"#6\""},
        {"without a board", false, {"", "", "", "", "", "", ""}, "<PX-CLR_BACKGROUND>|<PX-CLR_TABLE>|<PX-CLR_CONTRAST>|<PX-CLR_LEFTFRAME>|x text=\"<PX-CLR_TEXT>\" "
                                                                 "link=\"<PX-CLR_LINK>\" vlink=\"<PX-CLR_VLINK>\"",
         "#FFFFFF|#F7F1E2|#E2DEC8|#F7F1E2|x   "},
        // Each colour goes over the text the one before left.
        {"a removal joins a tag for a later colour", true, {"", "#2", "#3", "#4", "#5", "#6", "#7"}, "<bgcolor=\"<PX-CLR_BACKGROUND>\"PX-CLR_TEXT>", "#5"},
        {"an empty colour joins an attribute for a later one", true, {"#1", "", "#3", "#4", "", "#6", "#7"}, "te<PX-CLR_TABLE>xt=\"<PX-CLR_TEXT>\".", "."},
        {"a tag joined for an earlier colour stays", true, {"#1", "#2", "#3", "#4", "", "#6", "#7"}, "<text=\"<PX-CLR_TEXT>\"PX-CLR_BACKGROUND>", "<PX-CLR_BACKGROUND>"},
    };
    for (const auto& c : cases) {
        freshRequest();
        if (!c.board)
            cgi->currentBoardId = 0;
        // Built after freshRequest, because that call replaces the board these pointers lead into.
        QString* colours[] = {&board->color1, &board->color2, &board->color3, &board->color4,
                              &board->color5, &board->color6, &board->color7};
        for (int i = 0; i < 7; ++i)
            *colours[i] = QString::fromUtf8(c.colours[i]);
        QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(Macros_Color(*cgi, text), QString::fromUtf8(c.expected)) << c.what;
        // Macros_Color both returns the result and leaves it in its argument, so the two are
        // checked separately.
        EXPECT_EQ(text, QString::fromUtf8(c.expected)) << c.what;
        EXPECT_TRUE(response().isEmpty()) << c.what;
    }
}

// With no catalogue, even the text "x" ends in the error page, as the row "colours without a
// catalogue" shows. The empty response here therefore proves that empty text returns before the
// first rule.
TEST_F(MacroTest, EmptyTextStaysEmpty)
{
    cgi->currentBoardId = 0;
    oCatalog = nullptr;   // no rule may run
    QString text;
    EXPECT_EQ(Macros(*cgi, text), QString());
    EXPECT_TRUE(response().isEmpty());
}

// One tag without a closing bracket fails the whole text: the valid <PX-FIRST> before it is not
// expanded either, and both the result and the argument keep the original wording.
TEST_F(MacroTest, UnterminatedTagGivesTheErrorPage)
{
    cgi->logicalPath = QStringLiteral("/topics");
    cgi->userAgent = QStringLiteral("Agent/1");
    // By the time of the failure a 200 header and part of a page are in the response. The expected
    // output starts with the 500 header and holds neither, so the error page must replace what was
    // collected.
    cgi->SendHeader();
    cgi->SendLine(QStringLiteral("<html>partial"));
    QString text = QStringLiteral("<PX-FIRST> and <PX-NAME");
    EXPECT_EQ(Macros(*cgi, text), QStringLiteral("<PX-FIRST> and <PX-NAME"));
    EXPECT_EQ(text, QStringLiteral("<PX-FIRST> and <PX-NAME"));

    // The raw wording for the log; the page needs the escaped form below. The parts after the time
    // are the board alias, the full name and the login.
    const QString message = QStringLiteral(
        "<STAMP> (sales) Ann O'Lee (ann) ERROR in ParlorixServer.Macros(): #5: Invalid procedure call or argument");
    const QString shown = QStringLiteral(
        "<STAMP> (sales) Ann O&#39;Lee (ann) ERROR in ParlorixServer.Macros(): #5: Invalid procedure call or argument");
    EXPECT_EQ(withoutStamps(response()),
              QStringLiteral("HTTP/1.0 500 Internal Error\r\n"
                             "Server: Parlorix/3.0\r\n"
                             "MIME-Version: 1.0\r\n"
                             "Content-type: text/html\r\n"
                             "\r\n"
                             "<HTML><HEAD>\r\n"
                             "<TITLE>Error in Parlorix</TITLE>\r\n"
                             "</HEAD><body bgcolor=\"White\">\r\n"
                             "<font face=\"Verdana,Arial,Helv\" size=\"-1\"><font size=\"+2\" "
                             "color=\"#FF0000\"><b>Error in Parlorix</b></font><br>\r\n"
                             "An internal error has occurred in Parlorix.<P>\r\n"
                             "<font face=\"Courier New,Courier\">")
                  + shown
                  + QStringLiteral("</font><p>\r\n"
                                   "<i>Please</i> note what you were doing when this problem occurred,\r\n"
                                   "so we can identify and correct it. Write down the Web page you were using,\r\n"
                                   "any data you may have entered into a form or search box, and\r\n"
                                   "anything else that may help us duplicate the problem. Then contact the\r\n"
                                   "administrator of this service:<p>\r\n"
                                   "<A HREF=\"mailto:web@example.com\">web@example.com</a>\r\n"
                                   "</font></body></html>\r\n"));
    // The failure is logged twice, the second time with the path as TOPICS and the user agent
    // added. Each line has its own leading time besides the one inside the message, hence the two
    // stamps per line.
    EXPECT_EQ(withoutStamps(folder.errors()), QStringLiteral("<STAMP> ") + ProductTitle() + QLatin1Char(',') + message + QStringLiteral("\r\n<STAMP> ") + ProductTitle() + QLatin1Char(',') + message + QStringLiteral(", TOPICS, Agent/1\r\n"));
}

// Failures that end in the error page, each under the name of the routine
// that met it.
TEST_F(MacroTest, FailuresReportUnderTheirRoutine)
{
    const struct {
        const char* what;
        std::function<void(MacroTest&)> setUp;
        const char* text;
        const char* reporter;
    } cases[] = {
        {"board tag without the board",
         [](MacroTest& t) {
             // Selecting no board is not enough, since the board tags then fall back to board 1;
             // that board has to be gone as well.
             t.cgi->currentBoardId = 0;
             t.catalog.boards.clear();
         },
         "<PX-BOARDNAME>", "Macros"},
        {"chat tag without a current board", [](MacroTest& t) { t.cgi->currentBoardId = 0; }, "<PX-CRHTTPPORT>", "Macros"},
        {"user tag without a user", [](MacroTest& t) { t.cgi->currentUser.reset(); }, "<PX-DATE><PX-EMAIL>", "Macros"},
        {"count without a database", [](MacroTest&) { oDatabase = nullptr; }, "<PX-USERS>", "Macro_Users"},
        {"new users without a database", [](MacroTest&) { oDatabase = nullptr; }, "<PX-NEWUSERSTODAYALL>",
         "Macro_NewUsersToday"},
        {"no-login blocks without a user",
         [](MacroTest& t) {
             t.cgi->authMode = 2;
             t.cgi->currentUser.reset();
         },
         "<noauth>x</noauth>", "Macros_NoAuth"},
        {"colours without a catalogue", [](MacroTest&) { oCatalog = nullptr; }, "x", "Macros_Color"},
    };
    for (const auto& c : cases) {
        freshRequest();
        c.setUp(*this);
        // The log grows from row to row, so its length is noted first and only the text added by
        // this row is searched.
        const qsizetype logged = folder.errors().size();
        expand(QString::fromUtf8(c.text));
        EXPECT_TRUE(response().startsWith(QStringLiteral("HTTP/1.0 500 Internal Error\r\n"))) << c.what;
        // The dot in front and the brackets behind pin the full routine name, so ".Macros(): #"
        // cannot be satisfied by an entry from Macros_NoAuth.
        EXPECT_THAT(folder.errors().mid(logged).toStdString(),
                    HasSubstr(QStringLiteral(".%1(): #").arg(QString::fromUtf8(c.reporter)).toStdString()))
            << c.what;
    }
}

// The board counts log their failures and give their failure values; the
// page goes on.
TEST_F(MacroTest, BoardCountsWithoutADatabase)
{
    // USERS and NEWUSERSTODAYALL end in the error page in this situation, but these two counts do
    // not: NEWUSERSTODAY becomes 0 and USERSTODAY empty, and the log names the query that failed
    // for each.
    oDatabase = nullptr;
    EXPECT_EQ(expand(QStringLiteral("[<PX-NEWUSERSTODAY>][<PX-USERSTODAY>]")), QStringLiteral("[0][]"));
    EXPECT_TRUE(response().isEmpty());
    EXPECT_THAT(folder.errors().toStdString(), HasSubstr("PX_NewUsersTodayBoard"));
    EXPECT_THAT(folder.errors().toStdString(), HasSubstr("PX_LoginsTodayCount"));
}

}   // namespace
