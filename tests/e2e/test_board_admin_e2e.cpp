// The administration console through the real pxserver: pages by rights,
// settings changes, and the board log download.
#include "QtPrinters.h"
#include "E2eSupport.h"

#include "common/IniFile.h"
#include "server/data/User.h"

#include <gmock/gmock.h>

namespace {

using namespace e2e;

// Both sides become QString, with the pattern read as UTF-8. gmock's own matcher of this name
// stays in ::testing, so an unqualified Contains here means substring search.
MATCHER_P(Contains, text, "") { return QString(arg).contains(QString::fromUtf8(text)); }

// Board 1 "main" with conferences 11 and 12; bob manages the board, mia
// moderates conference 11, ann is a plain member; admin is the installer's
// first administrator. Access logging is on.
class BoardAdminE2eTest : public ServerTest {
protected:
    void prepare() override
    {
        // One hash serves all three members, which is why as() can default to the password "pw".
        const QString hash = HashPassword(QStringLiteral("pw"));
        sql(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff) VALUES (1, 'main', 'Main', 'm@example.org', '/')"));
        for (auto [id, name] : {std::pair{10, "bob"}, std::pair{11, "mia"}, std::pair{12, "ann"}}) {
            sql(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, Layout, BoardID) "
                               "VALUES (?, ?, ?, 'User', ?, ?, 0, 1)"),
                {id, QString::fromLatin1(name), QString::fromLatin1(name), hash, QString::fromLatin1(name) + QStringLiteral("@example.org")});
            sql(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (1, ?)"), {id});
        }
        // AccessID is a board id in bob's row (permission 2 on board 1) but a conference id in
        // mia's (permission 3 on conference 11). Ann gets no row, and the 204 checks depend on
        // that.
        sql(QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (10, 2, 1)"));
        sql(QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (11, 3, 11)"));
        // Each id is bound twice, as ForumID and as Weight, so Lobby has weight 11 and Backroom
        // 12.
        for (auto [id, name] : {std::pair{11, "Lobby"}, std::pair{12, "Backroom"}})
            sql(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (?, 1, ?, ?, 10)"),
                {id, QString::fromLatin1(name), id});
    }
    QByteArray readyRequest() const override { return "GET /talker.tlk HTTP/1.0\r\n\r\n"; }

    // Returns a cookie string for get() and post(), with the board's id put ahead of what the
    // login gave. The installer's administrator has another password and must pass it.
    QByteArray as(const char* name, const char* pass = "pw") { return "PX-BoardId=1; " + login("main", name, pass); }
    QByteArray adminPost(const QByteArray& sub, const QByteArray& body, const QByteArray& cookies)
    {
        return post("/~main/admin?" + sub, body, cookies);
    }
    // Parses the file afresh on each call, so it sees what the server has written by then. An
    // absent entry reads as an empty string.
    QString stored(const char* section, const char* name) const
    {
        QFile f(root.filePath(QStringLiteral("parlorix.ini")));
        f.open(QIODevice::ReadOnly);
        return IniDocument::parse(f.readAll()).value(QString::fromLatin1(section), QString::fromLatin1(name)).value_or(QString());
    }
    // An empty answer does not count, so a request that got nothing back fails the check instead
    // of passing as a refusal.
    static bool noResponse(const QByteArray& a) { return a.startsWith("HTTP/1.0 204"); }
};

TEST_F(BoardAdminE2eTest, ConsoleByRightsAndSettings)
{
    const QByteArray admin = as("admin", "s3cret"), bob = as("bob"), mia = as("mia"), ann = as("ann");
    ASSERT_TRUE(admin.contains("PX-Pass=")) << admin.toStdString();
    EXPECT_THAT(QString::fromUtf8(get("/~main/admin", admin)), Contains("System administration"));
    EXPECT_THAT(QString::fromUtf8(get("/~main/admin", bob)), Contains("Board administration"));
    EXPECT_TRUE(noResponse(get("/~main/admin", ann)));

    // Both conferences are on board 1, so Backroom's absence shows that the list is cut to the one
    // mia moderates.
    const QString own = QString::fromUtf8(get("/~main/admin?conferences", mia));
    EXPECT_THAT(own, Contains("Lobby"));
    EXPECT_THAT(own, ::testing::Not(Contains("Backroom")));
    EXPECT_TRUE(noResponse(get("/~main/admin?conferences", ann)));

    const QString port = stored("WebServer", "Port");
    // Managing a board gives bob no right over server settings: the post gets a 204 and the stored
    // port must stay as read above.
    EXPECT_TRUE(noResponse(adminPost("SVRPORT", "SVRPORT=8123", bob)));
    EXPECT_EQ(stored("WebServer", "Port"), port);

    EXPECT_THAT(QString::fromUtf8(adminPost("maxtopics", "MAXTOPICS=33", admin)),
                Contains("change maximum # of topics to 33</b>, has been performed"));
    // The MAXTOPICS field is kept under the name TreeLen, and must be in the file once the answer
    // has arrived.
    EXPECT_EQ(stored("General", "TreeLen"), QStringLiteral("33"));
    // For an administrator an unknown sub-command is answered with a page, not a 204; it shows the
    // name in upper case and an empty error message.
    EXPECT_THAT(QString::fromUtf8(adminPost("frobnicate", "", admin)),
                Contains("The requested action, <b>FROBNICATE</b>, failed with error message <i></i>."));
    // A GET of a changing sub-command changes nothing.
    EXPECT_TRUE(noResponse(get("/~main/admin?maxtopics", admin)));
}

// The image's address names no board and its request carries no cookies, so bob's list page has to
// come first for the line to land in main.log.
TEST_F(BoardAdminE2eTest, AnImageIsLoggedWithItsLengthOnTheBoardOfTheLastPage)
{
    const QByteArray bytes(1234, 'g');
    write(QStringLiteral("images/dot.gif"), bytes);
    get("/~main/list", as("bob"));
    ASSERT_TRUE(get("/images/dot.gif").endsWith(bytes));
    // The space after 1234 ends the number, so a longer length such as 12345 would not match.
    EXPECT_THAT(log("main.log"), Contains("\"GET /images/dot.gif HTTP/1.0\" 200 1234 "));
}

TEST_F(BoardAdminE2eTest, LogDownloadIsOneAnswerWithOneZipEntry)
{
    const QByteArray bob = as("bob");
    get("/~main/list", bob);
    const QByteArray answer = get("/~main/admin?logfile", bob);
    const qsizetype end = answer.indexOf("\r\n\r\n");
    ASSERT_GT(end, 0) << answer.left(300).toStdString();
    // The 4 skips the blank line's "\r\n\r\n". The head therefore ends without a line break, and
    // the Content-length check below matches only if another header follows it.
    const QByteArray head = answer.left(end), body = answer.mid(end + 4);
    EXPECT_EQ(head.count("HTTP/1.0 200 OK"), 1);
    EXPECT_TRUE(head.contains("Content-length: " + QByteArray::number(body.size()) + "\r\n")) << head.toStdString();
    EXPECT_TRUE(head.contains("filename=main.zip")) << head.toStdString();
    // A second response head inside the body would show up here. Log lines contain "HTTP/1.0" too,
    // so this also needs the entry to be compressed.
    EXPECT_FALSE(body.contains("HTTP/1.0"));

    const QString zip = root.filePath(QStringLiteral("got.zip"));
    write(QStringLiteral("got.zip"), body);
    QProcess python;
    // Python's zipfile module lists the archive, so the check does not rest on the server's own
    // zip code.
    python.start(QStringLiteral("python3"), {QStringLiteral("-m"), QStringLiteral("zipfile"), QStringLiteral("-l"), zip});
    ASSERT_TRUE(python.waitForFinished(10000));
    EXPECT_EQ(python.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(python.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << lines.join(QLatin1Char('|')).toStdString();   // the heading and one entry
    // The space after the name rules out a longer one, such as "main.log.1".
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("main.log "))) << lines[1].toStdString();

    // A new log after a cycle takes the next lines.
    EXPECT_THAT(QString::fromUtf8(adminPost("CYCLE", "", bob)), Contains("<b>cycle log file</b>, has been performed"));
    EXPECT_TRUE(QFileInfo::exists(root.filePath(QStringLiteral("logs/main.001"))));
    get("/~main/list", bob);
    // The earlier list request was logged before the cycle, so this line has to come from the
    // request just made.
    EXPECT_THAT(log("main.log"), Contains("/~main/list"));
}

}   // namespace
