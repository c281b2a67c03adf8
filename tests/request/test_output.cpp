/*
 * Runs CGI objects by hand, without a web server, and compares the bytes gathered in their
 * response with the exact text expected. The fixture supplies one board, id 4 with the alias help,
 * through the global catalogue pointer, because log and error lines take their prefix from it.
 * Failures are checked in two places: the page that replaces the output so far, and the event and
 * error text read back from the data folder.
 */
#include "QtPrinters.h"
#include "data/DataFixture.h"
#include "server/data/Board.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/settings/ShellState.h"

#include <QRegularExpression>

namespace {

QString response(const CGI& cgi) { return QString::fromUtf8(cgi.response.Bytes()); }

// Drops the "M/DD/YYYY hh:nna/p " stamps so lines compare exactly.
QString unstamped(QString text)
{
    // The pattern takes the blank behind the a or p too, so the cut line starts right with its
    // prefix. One digit is enough for the month, while day, hour and minute need two.
    static const QRegularExpression stamp(QStringLiteral("\\d{1,2}/\\d{2}/\\d{4} \\d{2}:\\d{2}[ap] "));
    return text.replace(stamp, QString());
}

class OutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        catalog = std::make_unique<CParlorix>(CParlorix::Empty{});
        auto board = std::make_shared<CBoard>();
        CBoard::Settings s;
        s.boardId = 4;
        s.alias = QStringLiteral("help");
        s.name = QStringLiteral("Help");
        s.paging = 1;
        board->Create(s);
        catalog->boards.add(QStringLiteral("4"), board);
        oCatalog = catalog.get();
    }
    // The fixture's members outlive this call, so clearing the plain pointer here keeps it from
    // dangling once catalog is destroyed.
    void TearDown() override { oCatalog = nullptr; }

    DataFolder folder;
    std::unique_ptr<CParlorix> catalog;
};

TEST_F(OutputTest, HeadersAreWrittenOnce)
{
    CGI cgi;
    cgi.SendHeader();
    cgi.SendHeader();
    cgi.SendHeaderNoCache();
    cgi.SendLine(QStringLiteral("<p>hi</p>"));
    cgi.SendPageEnd();
    EXPECT_EQ(response(cgi), QStringLiteral("HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<p>hi</p>\r\n</body></html>\r\n"));

    CGI next;
    next.SendHeaderNoCache();
    EXPECT_EQ(response(next), QStringLiteral("HTTP/1.0 200 OK\r\nContent-type: text/html\r\nPragma: no-cache\r\n"
                                             "Cache-Control: no-cache\r\n\r\n"));
}

TEST_F(OutputTest, ActivityLinePrefixFollowsUserAndBoard)
{
    struct Case {
        quint8 board;
        const char* first;
        const char* last;
        const char* expected;
    };
    const Case cases[] = {
        {4, "Ann", "", "(help) Ann (ann) requested topics"},
        {4, "Ann", "Lee", "(help) Ann Lee (ann) requested topics"},
        {4, "", "", "(help) requested topics"},
        {0, "", "", "requested topics"},
        {0, "Ann", "", "requested topics"},   // a name but no board: no prefix at all
    };
    for (const Case& c : cases) {
        CGI cgi;
        cgi.currentBoardId = c.board;
        cgi.currentUser->firstName = QString::fromUtf8(c.first);
        cgi.currentUser->lastName = QString::fromUtf8(c.last);
        cgi.currentUser->authUser = QStringLiteral("ann");
        QString text = QStringLiteral("requested topics");
        cgi.LogActivity(text);
        EXPECT_EQ(unstamped(text), QString::fromUtf8(c.expected));
    }
    QString empty;
    // Empty text stays empty: no prefix is put before it. The count of 5 below is one event line
    // for each table entry.
    CGI().LogActivity(empty);
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(unstamped(folder.events()).count(QStringLiteral("requested topics\r\n")), 5);
}

TEST_F(OutputTest, APageFailureReplacesTheAnswerWithTheErrorPage)
{
    CGI cgi;
    cgi.currentBoardId = 4;
    cgi.logicalPath = QStringLiteral("/msglist/12");
    cgi.userAgent = QStringLiteral("TestAgent/1.0");
    cgi.serverSoftware = QStringLiteral("Parlorix/3.0");
    cgi.serverAdmin = QStringLiteral("admin@example.org");
    cgi.SendHeader();
    for (int i = 0; i < 200; ++i)
        cgi.SendLine(QStringLiteral("a long page that must not survive the error page"));

    cgi.ReportPageError(QStringLiteral("PX_MsgList"), RuntimeError(9, QStringLiteral("Subscript out of range")));
    const QString page = response(cgi);
    EXPECT_TRUE(page.startsWith(QStringLiteral("HTTP/1.0 500 Internal Error\r\nServer: Parlorix/3.0\r\nMIME-Version: 1.0\r\n"
                                               "Content-type: text/html\r\n\r\n<HTML><HEAD>\r\n")));
    EXPECT_FALSE(page.contains(QStringLiteral("a long page")));
    EXPECT_TRUE(page.contains(QStringLiteral("(help) ERROR in ParlorixServer.PX_MsgList(): #9: Subscript out of range</font><p>")));
    EXPECT_TRUE(page.endsWith(QStringLiteral("<A HREF=\"mailto:admin@example.org\">admin@example.org</a>\r\n</font></body></html>\r\n")));

    const QStringList errors = unstamped(folder.errors()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // One failure writes two lines: the first with the prefix and the error, the second ending
    // with the request path, in upper case and without its leading slash, and the user agent. The
    // later failure below therefore brings the line ends to 4.
    ASSERT_EQ(errors.size(), 2);
    EXPECT_EQ(errors[0], QStringLiteral("Quenmark Parlorix 3.0.0,(help) ERROR in ParlorixServer.PX_MsgList(): #9: Subscript out of range"));
    EXPECT_TRUE(errors[1].endsWith(QStringLiteral("Subscript out of range, MSGLIST/12, TestAgent/1.0")));
    EXPECT_TRUE(unstamped(folder.events()).contains(QStringLiteral("(help) ERROR in ParlorixServer.PX_MsgList(): #9: ")));

    // The first error page stays the answer; later failures only log.
    cgi.ReportPageError(QStringLiteral("Macros"), RuntimeError(5, QStringLiteral("second")));
    EXPECT_EQ(response(cgi), page);
    EXPECT_EQ(unstamped(folder.errors()).count(QStringLiteral("\r\n")), 4);
}

TEST_F(OutputTest, PendingDatabaseErrorsAreCounted)
{
    // Pending database errors take the place of the exception's own text, so "ignored" does not
    // show up. Each repeats the number 3061, and the counter in brackets starts at the second. The
    // hook outlasts the request and is cleared before the check.
    SetPendingDatabaseErrorsHook([] { return QStringList{QStringLiteral("first text"), QStringLiteral("second text"), QStringLiteral("third")}; });
    CGI cgi;
    cgi.ReportPageError(QStringLiteral("PX_Read"), RuntimeError(3061, QStringLiteral("ignored"), QStringLiteral("SQLite")));
    SetPendingDatabaseErrorsHook(nullptr);
    EXPECT_TRUE(response(cgi).contains(QStringLiteral("ERROR in SQLite.PX_Read(): #3061: first text (2) #3061: second text (3) #3061: third")));
}

TEST_F(OutputTest, ScriptErrorPage)
{
    CGI cgi;
    cgi.logicalPath = QStringLiteral("/topics");
    cgi.SendHeader();
    cgi.SendLine(QStringLiteral("partial"));
    cgi.SendScriptErrorPage(QStringLiteral("menu.js"), QStringLiteral("Line 3: x is not defined<br>"));
    EXPECT_TRUE(response(cgi).startsWith(QStringLiteral("HTTP/1.0 500 Internal Error\r\n")));
    EXPECT_TRUE(response(cgi).contains(QStringLiteral("<TITLE>Scripting Error in Parlorix</TITLE>")));
    EXPECT_TRUE(response(cgi).contains(QStringLiteral("The following error has occurred in the script, <b>menu.js</b>.<p>")));
    EXPECT_FALSE(response(cgi).contains(QStringLiteral("partial")));
    EXPECT_TRUE(unstamped(folder.errors()).contains(QStringLiteral("Quenmark Parlorix 3.0.0,Line 3: x is not defined<br>,TOPICS")));
    // The script error page closes the answer: a line sent after it is dropped.
    cgi.SendLine(QStringLiteral("after the end"));
    EXPECT_FALSE(response(cgi).contains(QStringLiteral("after the end")));
}

}   // namespace
