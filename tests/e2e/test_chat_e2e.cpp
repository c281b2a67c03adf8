// The built-in chat through the real pxserver: two users in one room, a
// table of hostile texts and names that must reach the page inert, rooms
// that do not exist, and the room's log.
#include "QtPrinters.h"
#include "E2eSupport.h"

#include "server/data/User.h"

#include <QRegularExpression>
#include <QUrl>

namespace {

using namespace e2e;

// Runs two users, ann and bob, in one chat room of a real server and checks what comes back as
// page text and log lines. prepare() seeds board 2, room 21 and both accounts, whose own names are
// already hostile. The test logs in through user(), then drives the chat through get() and post(),
// which hide the base class's versions and fix the address to /~chat/chat. Both users must open
// room 21 first, because the later commands name no room.
class ChatE2eTest : public ServerTest {
protected:
    void prepare() override
    {
        // QFile::copy creates no folders, so the target must exist before the templates are
        // copied.
        QDir().mkpath(root.filePath(QStringLiteral("HTML/Chat")));
        for (const QString& t : QDir(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/Chat")).entryList(QDir::Files))
            QFile::copy(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/Chat/") + t, root.filePath(QStringLiteral("HTML/Chat/") + t));
        const QString hash = HashPassword(QStringLiteral("pw"));
        sql(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff, ChatMode, ShowRealNames) "
                           "VALUES (2, 'chat', 'Chat Board', 'm@example.org', '/', 2, 1)"));
        // Names with quotes, tags and template tags.
        for (auto [id, login, first, last] : {std::tuple{10, "ann", "Ann'<script>alert(9)</script>", "O'Neil</a><b>"},
                                              std::tuple{11, "bob", "Bob", "<PX-NAME> <px-script language=JScript>1</px-script>"}}) {
            // ChatRefresh is in seconds: the 30 here is the 30000 milliseconds the test looks for
            // in the page's timer.
            sql(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, Layout, BoardID, ChatRefresh) "
                               "VALUES (?, ?, ?, ?, ?, ?, 0, 2, 30)"),
                {id, QString::fromLatin1(login), QString::fromUtf8(first), QString::fromUtf8(last), hash,
                 QString::fromLatin1(login) + QStringLiteral("@example.org")});
            sql(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (2, ?)"), {id});
        }
        sql(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID, Chat, ChatLogging) "
                           "VALUES (21, 2, 'Lobby', 1, 10, 1, 1)"));
    }
    QByteArray readyRequest() const override { return "GET /talker.tlk HTTP/1.0\r\n\r\n"; }

    QByteArray user(const char* name) { return "PX-BoardId=2; " + ServerTest::login("chat", name, "pw"); }
    QString get(const QByteArray& query, const QByteArray& cookies) { return QString::fromUtf8(ServerTest::get("/~chat/chat?" + query, cookies)); }
    QString post(const QByteArray& query, const QList<std::pair<QString, QString>>& fields, const QByteArray& cookies)
    {
        // Names and values are percent-encoded, so '&', '=' and '%' inside a hostile text arrive
        // as text instead of splitting the form. "%27" is sent as "%2527" and decodes once to the
        // typed "%27".
        QByteArray body;
        for (const auto& [name, value] : fields)
            body += (body.isEmpty() ? "" : "&") + QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
        return QString::fromUtf8(ServerTest::post("/~chat/chat?" + query, body, cookies));
    }
    // The digits of the page's "entries" variable, or an empty string when the page has none.
    static QString version(const QString& page)
    {
        static const QRegularExpression v(QStringLiteral("var entries = \"(\\d+)\""));
        return v.match(page).captured(1);
    }
};

TEST_F(ChatE2eTest, TwoUsersChatAndHostileTextStaysInert)
{
    const QByteArray ann = user("ann");
    const QByteArray bob = user("bob");
    ASSERT_TRUE(ann.contains("PX-Pass=")) << ann.toStdString();
    EXPECT_TRUE(get("21", ann).contains(QStringLiteral("name=\"RefreshBar\"")));
    get("21", bob);

    // A line posted by one shows in the other's message frame.
    EXPECT_TRUE(post("POST", {{QStringLiteral("message"), QStringLiteral("Hello there")}}, ann).startsWith(QStringLiteral("HTTP/1.0 200")));
    QString page = get("refresh", bob);
    EXPECT_TRUE(page.contains(QStringLiteral("Hello there"))) << page.toStdString();
    EXPECT_TRUE(page.contains(QStringLiteral("window.setTimeout(\"doUpdate(),updatePage();\", 30000);")));

    // Each text aims at another context: a tag, an attribute's end, a template tag, a server
    // script, a quoted script string inside a link, and a quote that appears only if the text is
    // decoded twice.
    const QStringList hostile = {QStringLiteral("<script>alert(1)</script>"), QStringLiteral("\"><img src=x onerror=alert(2)>"),
                                 QStringLiteral("<PX-NAME>"), QStringLiteral("<px-script language=JScript>Response.Write(3)</px-script>"),
                                 QStringLiteral("it's </a> done'); alert('4"), QStringLiteral("%27);alert(5)//")};
    for (const QString& text : hostile) {
        post("POST", {{QStringLiteral("message"), text}, {QStringLiteral("color"), text}, {QStringLiteral("size"), text}}, ann);
        // 11 is bob's UserID. The text stands on both sides of the '~', so both parts of the
        // message are tried.
        post("WHISPER", {{QStringLiteral("message"), QStringLiteral("11|") + text + QLatin1Char('~') + text}}, ann);
        post("USERS", {{QStringLiteral("users"), QStringLiteral("USERS_11|") + text}, {QStringLiteral("message"), text}}, ann);
        // Three lines, at the pace of one a second that a user may keep.
        QThread::msleep(3000);
    }
    for (const QByteArray& who : {bob, ann}) {
        page = get("refresh", who);
        for (const char* raw : {"<script>alert", "<img src=x", "<PX-NAME>", "<px-script", "INVALID TAG", "Ann'<script", "</a><b>"})
            EXPECT_FALSE(page.contains(QLatin1String(raw), Qt::CaseInsensitive)) << raw << "\n"
                                                                                 << page.toStdString();
        // Bob's last name starts with <PX-NAME>; filled in with his first name, it would make his
        // full name read "Bob Bob".
        EXPECT_FALSE(page.contains(QStringLiteral("Bob Bob"))) << "a typed tag was expanded";
    }
    // The names arrive escaped, and as script text inside the links.
    page = get("refresh", bob);
    EXPECT_TRUE(page.contains(QStringLiteral("Ann&#39;&lt;script&gt;alert(9)&lt;/script&gt; O&#39;Neil&lt;/a&gt;&lt;b&gt;"))) << page.toStdString();
    // Two layers of escaping: the browser first turns \&#39; in the link into \', which the script
    // then reads as a plain quote, while \x3C becomes '<' only inside the string.
    EXPECT_TRUE(page.contains(QStringLiteral("Whisper('10|Ann\\&#39;\\x3Cscript\\x3Ealert(9)\\x3C/script\\x3E O\\&#39;Neil"))) << page.toStdString();

    // A room that does not exist changes nothing.
    const QString shown = version(page);
    // Without a number, the ENTRIES request below would compare against nothing.
    ASSERT_FALSE(shown.isEmpty());
    const QString logBefore = log("chat-21.log");
    EXPECT_TRUE(get("99999", ann).startsWith(QStringLiteral("HTTP/1.0 204")));
    // Bob asks with the count his page already showed; 204 means ann's request for room 99999
    // added no entry.
    EXPECT_TRUE(get("ENTRIES=" + shown.toLatin1() + ".1", bob).startsWith(QStringLiteral("HTTP/1.0 204")));
    EXPECT_EQ(log("chat-21.log"), logBefore);

    // One log line per post and per whisper from the user list.
    const QStringList lines = log("chat-21.log").split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // 1 greeting plus 6 texts times 2 gives 13 lines; the WHISPER requests are not in the count.
    EXPECT_EQ(lines.size(), 1 + hostile.size() * 2) << log("chat-21.log").toStdString();
    // value(0) gives an empty string for an empty log, so the check fails without reading out of
    // range.
    EXPECT_TRUE(lines.value(0).endsWith(QStringLiteral(": Hello there"))) << lines.value(0).toStdString();
    EXPECT_FALSE(log("error.log").contains(QStringLiteral("ERROR"))) << log("error.log").toStdString();
}

}   // namespace
