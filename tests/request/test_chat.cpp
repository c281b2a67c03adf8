// The built-in chat over the internal route: rooms and presence, the change
// guard, posting and its commands, whispers and pages, the message frame
// with its "nothing changed" answer, the user list, spots and the room log.
#include "RequestFixture.h"
#include "server/request/chat/ChatPace.h"

#include "common/Paths.h"
#include "server/request/chat/ChatCommon.h"
#include "server/settings/Settings.h"

#include <QRegularExpression>

namespace {

using ::testing::Not;

// A file that cannot be opened reads as an empty string rather than failing. The log checks lean
// on this, because a room that has had no post yet may have no log file at all.
QString readAll(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

// Drives the chat through whole web requests and then looks at two sides: the text of the answer,
// and the rooms and users in the in-memory catalogue. Both sides are live, so a test may change a
// room or a user between two requests and the next request sees it.
class ChatTest : public RequestTest {
protected:
    void SetUp() override
    {
        // The base class goes first because the catalogue, the database and the root folder used
        // below are its work.
        RequestTest::SetUp();
        savedImagePath = ImagePath;
        ImagePath = QStringLiteral("/images/");
        // Board 1 has the built-in chat: 11 "Talk main", 12 "Lounge", 13 a
        // private room ann may not see. Board 2 has no chat.
        CBoard& main = *catalog.board(1);
        main.chatMode = 2;
        addForum(main, 12, QStringLiteral("Lounge"), false);
        addForum(main, 13, QStringLiteral("Back room"), true);
        // Chat is opened in the private room as well, so when a test finds room 13 refused, its
        // privacy is the cause and not a closed chat.
        for (const auto& f : main.forums) {
            f.value->chatAllowed = true;
            f.value->chatLogging = true;
        }
        // carl is added as a third user, because a whisper between ann and bob needs a bystander
        // who must not see it. His row must stand before the login further down. A failure here
        // stops the setup and the test body is not run.
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, BoardID) "
                                            "VALUES (5, 'carl', 'Carl', 'Cole', ?, 1)"),
                             {*secretHash}),
                  0);
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (1, 5)")), 0);
        QDir(root).mkpath(QStringLiteral("HTML/Chat"));
        QDir(root).mkpath(QStringLiteral("logs"));
        // The real chat templates of the source tree are copied into the test root, so the answers
        // have the wording and form fields of the shipped pages. The message frame is then
        // replaced by a one-line template, and that write has to follow the loop or the copy would
        // overwrite it. Its brackets make the room version and the refresh script easy to pick out
        // of an answer.
        for (const QString& name : QDir(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/Chat")).entryList(QDir::Files))
            writeTemplate(QStringLiteral("Chat/") + name, readAll(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/Chat/") + name));
        writeTemplate(QStringLiteral("Chat/messages.HTML"), QStringLiteral("<html>[V=<PX-ENTRIES>][<PX-JSCRIPT>]<PX-MESSAGES></html>"));
        // The cookies are the whole identity of a user in these tests. In the links and forms
        // below ann has the id 1, bob 3 and carl 5.
        ann = loginCookies(QStringLiteral("main"), QStringLiteral("ann"));
        bob = loginCookies(QStringLiteral("main"), QStringLiteral("bob"));
        carl = loginCookies(QStringLiteral("main"), QStringLiteral("carl"));
        // A second passes between any two lines unless a test holds the clock.
        SetChatPaceClock([this] { return paceMs += (holdPace ? 0 : 1000); });
    }
    void TearDown() override
    {
        // The clock function holds a pointer to this fixture, so it is taken out before the
        // fixture is destroyed. Left in place, a later chat request would call into a dead object.
        SetChatPaceClock(nullptr);
        ImagePath = savedImagePath;
        RequestTest::TearDown();
    }

    // The forum is stored under its number written as text. Chat is not opened here, so a caller
    // who wants a chat room must also set chatAllowed, as the loop in SetUp does.
    void addForum(CBoard& board, qint32 id, const QString& name, bool isPrivate)
    {
        auto f = std::make_shared<CForum>();
        f->forumId = id;
        f->boardId = board.boardId;
        f->name = name;
        f->isPrivate = isPrivate;
        board.forums.add(QString::number(id), f);
    }

    // One chat request on a board; a form makes it a POST.
    QString chat(const QString& query, const QString& cookies, const QList<std::pair<QString, QString>>& form = {},
                 const QString& board = QStringLiteral("main"), const QList<std::pair<QString, QString>>& headers = {})
    {
        // Both objects are renewed for each request, so no cookie, header or form field of one
        // request leaks into the next. The price is that the previous response is gone: answer()
        // can only give that of the latest request.
        req = std::make_unique<CGI>();
        web = SimpleWebRequest();
        web.cgiVariables.insert(QStringLiteral("REMOTE_ADDR"), remote);
        // The method follows from the form alone, so a POST without any field cannot be sent this
        // way. Tests that need a bare POST, such as those for EXIT, pass a dummy field.
        web.cgiVariables.insert(QStringLiteral("REQUEST_METHOD"), form.isEmpty() ? QStringLiteral("GET") : QStringLiteral("POST"));
        web.cgiVariables.insert(QStringLiteral("QUERY_STRING"), query);
        // Without cookies the header is left out altogether instead of being sent empty; the board
        // without login is visited like this.
        if (!cookies.isEmpty())
            web.headers.insert(QStringLiteral("COOKIE"), cookies);
        for (const auto& [name, value] : headers)
            web.headers.insert(name, value);
        web.formItems = form;
        WebServerActive = true;
        InitializeInternal(*req, web, QStringLiteral("/~") + board + QStringLiteral("/chat"));
        StartInternal(*req);
        lastUser = req->currentUser;
        return answer();
    }
    // Sends one line through the input bar. Text such as "r=30" or "!page" goes the same way, so
    // the bar commands are tested with this method too.
    QString say(const QString& cookies, const QString& text) { return chat(QStringLiteral("BARMESSAGE"), cookies, {{QStringLiteral("message"), text}}); }

    // The result of the lookup is dereferenced unchecked, so the id must be a conference of board
    // 1. The reference is to the live room, and the private one can be reached too.
    CForum& room(qint32 id) { return *catalog.board(1)->forum(id); }
    // Needs a user who is in the cache, which the logins in SetUp see to. Changes made through the
    // reference take effect in the next request.
    CUser& cached(const char* login) { return *catalog.users.item(QLatin1String(login)); }
    // The messages of a room, newest first.
    QStringList messages(qint32 id)
    {
        QStringList out;
        for (const auto& line : room(id).chat)
            out << line->message;
        return out;
    }
    // Status 204 tells a browser to keep the page it shows. The chat gives it for a refused
    // command as well as for an unchanged frame, so a test that expects a refusal also checks that
    // the rooms are untouched.
    static bool is204(const QString& a) { return a.startsWith(QStringLiteral("HTTP/1.0 204")); }
    QString chatLog(qint32 id) { return readAll(root + QStringLiteral("/logs/chat-%1.log").arg(id)); }

    QString ann, bob, carl;
    // The time in milliseconds that the pace limit sees. Reading it moves it on by 1000 unless
    // holdPace is set, and a test may also add to it directly.
    qint64 paceMs = 0;
    bool holdPace = false;
    // The address the requests come from. On a board without login it also serves as the visitor's
    // name, so changing it makes another visitor.
    QString remote = QStringLiteral("10.0.0.9");
    QString savedImagePath;
};

TEST_F(ChatTest, WithoutChatTheFramesetIsOffAndEverythingElseGetsNoResponse)
{
    // The guest's cookies, as the guest entry sets them.
    QStringList pairs;
    // The prefix "Set-Cookie: " has 12 characters, so mid(12) starts at the cookie's name, and
    // section() drops the attributes after the first semicolon. "Set-Cookie: PX-A=1; path=/"
    // becomes "PX-A=1", the form in which a browser sends it back.
    for (const QString& line : serve(QStringLiteral("/~main/guests")).split(QStringLiteral("\r\n")))
        if (line.startsWith(QStringLiteral("Set-Cookie: PX-")))
            pairs << line.mid(12).section(QLatin1Char(';'), 0, 0);
    const QString guest = pairs.join(QStringLiteral("; "));
    struct Case {
        const char* board;
        bool guest;
        quint8 mode;
    };
    // The first round is a member on the board without chat, the second a guest on the board whose
    // chat is on. In the second round chat mode 2 is set, so the refusal there can come only from
    // the visitor being a guest.
    for (const Case& c : {Case{"other", false, 0}, Case{"main", true, 2}}) {
        catalog.board(1)->chatMode = c.mode;
        const QString who = c.guest ? guest : ann;
        // These three draw a whole window, so they must answer with a page that explains the
        // refusal. The commands further down fill a frame or act in the background, where a 204
        // leaves the window as it stands.
        for (const char* frameset : {"START", "11", "DIALOG%11"}) {
            const QString a = chat(QLatin1String(frameset), who, {}, QLatin1String(c.board));
            EXPECT_THAT(a, Contains("Chat is closed")) << c.board << " " << frameset;
        }
        for (const char* other : {"refresh", "ENTRIES=1.1", "BARSTART", "USERS", "ROOMS"})
            EXPECT_TRUE(is204(chat(QLatin1String(other), who, {}, QLatin1String(c.board)))) << c.board << " " << other;
        EXPECT_TRUE(is204(chat(QStringLiteral("POST"), who, {{QStringLiteral("message"), QStringLiteral("hi")}}, QLatin1String(c.board))));
        EXPECT_TRUE(room(11).chat.isEmpty());
    }
    // Chat mode 1 belongs to the external chat server's room page.
    catalog.board(1)->chatMode = 1;
    // The visit is answered and remembered as ann's room, but the built-in room gets no entry or
    // welcome line in this mode.
    EXPECT_FALSE(is204(chat(QStringLiteral("11"), ann)));
    EXPECT_EQ(cached("ann").chatRoom, 11);
    EXPECT_TRUE(room(11).chat.isEmpty());
}

TEST_F(ChatTest, EnteringRoomsWritesEntryWelcomeAndLeaveLines)
{
    // No room yet: the board's first conference, with the linked entry line
    // and the welcome only ann sees.
    EXPECT_THAT(chat(QStringLiteral("START"), ann), Contains("<title>Chat: Talk main"));
    CUser& a = cached("ann");
    EXPECT_EQ(a.chatRoom, 11);
    // Index 0 is the newest line, so with START the entry line was written first and the welcome
    // after it. The whisper id 1 is ann's own, which keeps the welcome from other users.
    ASSERT_EQ(room(11).chat.count(), 2);
    EXPECT_EQ(room(11).chat.at(0).message, QStringLiteral("<b>Welcome to \"Talk main\", ann.</b>"));
    EXPECT_EQ(room(11).chat.at(0).whisperId, 1);
    EXPECT_EQ(room(11).chat.at(1).message, QStringLiteral("<a href=\"javascript:openPeek(1)\">ann</a> entered the room."));
    EXPECT_THAT(folder.events(), Contains("entered chat room #11"));

    // By number: moved first, so no "left" line; the first visit brings
    // the welcome and a plain entry line.
    chat(QStringLiteral("12"), ann);
    EXPECT_EQ(room(11).chat.count(), 2);
    // Entering by number writes the two lines the other way round: the welcome first, then the
    // entry line, which is therefore the newer one. Entering the same room again adds nothing, as
    // the unchanged count below shows.
    EXPECT_EQ(messages(12), (QStringList{QStringLiteral("ann entered the room."), QStringLiteral("<b>Welcome to \"Lounge\", ann.</b>")}));
    chat(QStringLiteral("12"), ann);
    EXPECT_EQ(room(12).chat.count(), 2);

    // Named in DIALOG%: left and entered, no second welcome.
    chat(QStringLiteral("DIALOG%11"), ann);
    EXPECT_EQ(messages(12).first(), QStringLiteral("<a href=\"javascript:openPeek(1)\">ann</a> left the room."));
    EXPECT_EQ(messages(11).first(), QStringLiteral("<a href=\"javascript:openPeek(1)\">ann</a> entered the room."));
    // Two lines came with the first visit and one now, 3 in all; a second welcome would make it 4.
    EXPECT_EQ(room(11).chat.count(), 3);

    // The open topic list names the room of a user without one.
    CUser& b = *catalog.users.item(QStringLiteral("bob"));
    b.tree = QStringLiteral("12:");
    chat(QStringLiteral("START"), bob);
    EXPECT_EQ(b.chatRoom, 12);
    EXPECT_TRUE(b.chatRoomDate.secsTo(QDateTime::currentDateTime()) < 5);
}

TEST_F(ChatTest, RoomsNamedFromOutsideMustBeVisibleConferencesOfTheBoard)
{
    chat(QStringLiteral("11"), ann);
    // The version is compared instead of the number of lines, because the number stays the same
    // when one line is added and another removed, while the version changes with both.
    const quint64 before = room(11).chat.version();
    const qint32 other = catalog.board(2)->forums.at(0)->forumId;
    // Covers an unknown number, a private room, a number with letters behind it, a conference of
    // another board, and zero. "12abc" matters because a reader that stops at the first letter
    // would take it as 12, which is a room ann may enter.
    for (const QString& query : {QStringLiteral("99999"), QStringLiteral("13"), QStringLiteral("12abc"), QStringLiteral("%1").arg(other),
                                 QStringLiteral("DIALOG%99999"), QStringLiteral("DIALOG%12x"), QStringLiteral("0")})
        EXPECT_TRUE(is204(chat(query, ann))) << query.toStdString();
    // The form of the room list takes another way to the same decision, so it gets its own wrong
    // values. "12 OR 1" and "-12" both contain the number of a visible room and must still be
    // refused as a whole.
    for (const QString& wanted : {QStringLiteral("99999"), QStringLiteral("13"), QStringLiteral("12 OR 1"), QStringLiteral("-12")})
        EXPECT_TRUE(is204(chat(QStringLiteral("ROOMS"), ann, {{QStringLiteral("rooms"), wanted}}))) << wanted.toStdString();
    EXPECT_EQ(cached("ann").chatRoom, 11);
    EXPECT_EQ(room(11).chat.version(), before);
    EXPECT_TRUE(room(12).chat.isEmpty());
    EXPECT_TRUE(room(13).chat.isEmpty());

    // The room cookie of a user without a room, and the open topic list.
    cached("bob").tree = QStringLiteral("13:");
    // The open topic list names the private room, and that refuses the entry outright; bob is not
    // sent to the first conference instead.
    EXPECT_TRUE(is204(chat(QStringLiteral("START"), bob)));
    EXPECT_TRUE(is204(chat(QStringLiteral("refresh"), bob + QStringLiteral("; PX-RoomId=13"))));
    EXPECT_TRUE(is204(chat(QStringLiteral("refresh"), bob + QStringLiteral("; PX-RoomId=12%20"))));
    EXPECT_EQ(cached("bob").chatRoom, 0);
    // The accepted cookie has to come last. Once bob has a room he is no longer a user without
    // one, and the refusals above would not test the cookie any more.
    EXPECT_THAT(chat(QStringLiteral("refresh"), bob + QStringLiteral("; PX-RoomId=12")), Contains("[V="));
    EXPECT_EQ(cached("bob").chatRoom, 12);
}

TEST_F(ChatTest, AfterAPageOfAnotherBoardWhatIsSaidGoesToTheRoomOfTheCookie)
{
    // ann is in room 12; a page of board 2 makes the server forget it, and
    // her browser still holds the room cookie of room 12 (or none, or one
    // of a room she may not see).
    struct Case {
        const char* command;
        const char* message;
        const char* roomCookie;   // null: no room cookie
        const char* said;         // part of the line in room 12; null: 204 and no line anywhere
    };
    const Case cases[] = {
        {"BARMESSAGE", "from the bar", "12", "from the bar"},
        {"POST", "from the window", "12", "from the window"},
        {"WHISPER", "3|bob~psst", "12", "psst"},
        {"PAGE", "3", "12", "You have been paged by ann"},
        {"BARMESSAGE", "no cookie", nullptr, nullptr},
        {"POST", "no cookie", nullptr, nullptr},
        {"WHISPER", "3|bob~no cookie", nullptr, nullptr},
        {"BARMESSAGE", "private room", "13", nullptr},
        {"BARMESSAGE", "not a room", "12x", nullptr},
    };
    // bob enters first so that the whisper and the page in the table have an addressee who is
    // present in room 12.
    chat(QStringLiteral("12"), bob);
    for (const Case& c : cases) {
        // Each case starts from the same point: ann enters room 12, then a request on the other
        // board clears her room. The ASSERT guards this, because with a room still set the cookie
        // would not be what decides.
        chat(QStringLiteral("12"), ann);
        chat(QStringLiteral("refresh"), ann, {}, QStringLiteral("other"));
        ASSERT_EQ(cached("ann").chatRoom, 0);
        // Read after the preparation, since ann's entry into room 12 may itself write lines and
        // change the version.
        const quint64 before11 = room(11).chat.version(), before12 = room(12).chat.version(), before13 = room(13).chat.version();
        const QString cookies = c.roomCookie ? ann + QStringLiteral("; PX-RoomId=") + QLatin1String(c.roomCookie) : ann;
        const QString a = chat(QLatin1String(c.command), cookies, {{QStringLiteral("message"), QLatin1String(c.message)}});
        EXPECT_EQ(room(11).chat.version(), before11) << c.command << " " << c.message;
        EXPECT_EQ(room(13).chat.version(), before13) << c.command << " " << c.message;
        // On success the cookie brings ann back into room 12 and her text is the newest line
        // there. Otherwise nothing may change: not the three rooms, and not her state of having no
        // room.
        if (c.said) {
            ASSERT_FALSE(room(12).chat.isEmpty());
            EXPECT_THAT(room(12).chat.at(0).message, Contains(c.said)) << c.command;
            EXPECT_EQ(cached("ann").chatRoom, 12) << c.command;
        } else {
            EXPECT_TRUE(is204(a)) << c.command << " " << c.message;
            EXPECT_EQ(room(12).chat.version(), before12) << c.command << " " << c.message;
            EXPECT_EQ(cached("ann").chatRoom, 0) << c.command << " " << c.message;
        }
    }
}

TEST_F(ChatTest, ChangesNeedAPostFromThisServer)
{
    chat(QStringLiteral("11"), ann);
    const quint64 before = room(11).chat.version();
    // The same sub-commands as links (no form), or forms from elsewhere.
    for (const char* command : {"POST", "BARMESSAGE", "WHISPER", "PAGE", "EXIT"})
        EXPECT_TRUE(is204(chat(QLatin1String(command), ann))) << command;
    const QList<std::pair<QString, QString>> evil = {{QStringLiteral("ORIGIN"), QStringLiteral("http://evil.example")}};
    // The text has the form a whisper needs, a number, a name and "~", so a refusal cannot be
    // blamed on a malformed message. USERS joins the list here because with a form it sends
    // whispers; without a form it merely shows the list, so it is missing from the loop above.
    for (const char* command : {"POST", "BARMESSAGE", "WHISPER", "PAGE", "EXIT", "USERS"})
        EXPECT_TRUE(is204(chat(QLatin1String(command), ann, {{QStringLiteral("message"), QStringLiteral("2|bob~hi")}}, QStringLiteral("main"), evil)))
            << command;
    // Room 12 is a valid choice for ann, so without the check of the origin this form would move
    // her.
    EXPECT_TRUE(is204(chat(QStringLiteral("ROOMS"), ann, {{QStringLiteral("rooms"), QStringLiteral("12")}}, QStringLiteral("main"), evil)));
    EXPECT_EQ(cached("ann").chatRoom, 11);
    EXPECT_EQ(room(11).chat.version(), before);

    // A room closed to chat takes nothing, even from a proper form.
    room(11).chatAllowed = false;
    EXPECT_TRUE(is204(say(ann, QStringLiteral("hello"))));
    EXPECT_EQ(room(11).chat.version(), before);
    EXPECT_THAT(chat(QStringLiteral("START"), ann), Contains("Chat is closed"));
}

TEST_F(ChatTest, PostedLinesAreFormattedAndEscaped)
{
    // Addresses in a text become links only in rooms with this switch on; the case with the
    // address in the table needs it.
    room(11).chatActiveLinks = true;
    chat(QStringLiteral("11"), ann);
    struct Case {
        QList<std::pair<QString, QString>> form;
        QString message;
    };
    const QString m = QStringLiteral("message");
    // Each case pairs the posted fields with the exact stored line. A size or colour that does not
    // fit falls back to -1 and #000000: "8" and "-7 onmouseover=x" are dropped whole, while "+3"
    // and the short colour "abc" are kept. Angle brackets turn into round ones, which is why ":>"
    // ends up as ":)". A leading "!" is removed, and "r=30" inside a sentence is plain text, not a
    // command.
    const QList<Case> cases = {
        {{{m, QStringLiteral("hi")}}, QStringLiteral("<font size=-1 color=\"#000000\">hi</font>")},
        {{{m, QStringLiteral("hi")}, {QStringLiteral("bold"), QStringLiteral("1")}, {QStringLiteral("italic"), QStringLiteral("1")}, {QStringLiteral("center"), QStringLiteral("1")}, {QStringLiteral("color"), QStringLiteral("c0FFee")}, {QStringLiteral("size"), QStringLiteral("+3")}},
         QStringLiteral("<b><i><center><font size=+3 color=\"#c0FFee\">hi</b></i></center></font>")},
        {{{m, QStringLiteral("x")}, {QStringLiteral("color"), QStringLiteral("red\"><script>")}, {QStringLiteral("size"), QStringLiteral("8")}},
         QStringLiteral("<font size=-1 color=\"#000000\">x</font>")},
        {{{m, QStringLiteral("x")}, {QStringLiteral("color"), QStringLiteral("abc")}, {QStringLiteral("size"), QStringLiteral("-7 onmouseover=x")}},
         QStringLiteral("<font size=-1 color=\"#abc\">x</font>")},
        {{{m, QStringLiteral("<script>alert(1)</script> :>")}}, QStringLiteral("<font size=-1 color=\"#000000\">(script)alert(1)(/script) :)</font>")},
        {{{m, QStringLiteral("!hello")}}, QStringLiteral("<font size=-1 color=\"#000000\">hello</font>")},
        {{{m, QStringLiteral("say r=30 please")}}, QStringLiteral("<font size=-1 color=\"#000000\">say r=30 please</font>")},
        {{{m, QStringLiteral("see http://example.org/a?b=1")}},
         QStringLiteral("<font size=-1 color=\"#000000\">see <a target=_new rel=\"noopener\" href=\"http://example.org/a?b=1\">http://example.org/a?b=1</a></font>")},
        // The message window posts even an empty text.
        {{{QStringLiteral("bold"), QStringLiteral("1")}}, QStringLiteral("<b><font size=-1 color=\"#000000\"></b></font>")},
    };
    for (const Case& c : cases) {
        const QString a = chat(QStringLiteral("POST"), ann, c.form);
        EXPECT_THAT(a, Contains("<textarea name=\"message\"")) << c.message.toStdString();
        EXPECT_EQ(room(11).chat.at(0).message, c.message);
        EXPECT_EQ(room(11).chat.at(0).fullName, QStringLiteral("ann"));
    }
    // 600 characters: the typed text is cut to 500 before links are made.
    const QString longText = QString(495, QLatin1Char('a')) + QStringLiteral(" http://example.org/") + QString(85, QLatin1Char('b'));
    // The 495 letters, the space and the four letters "http" fill the 500 characters. What remains
    // of the address is no longer one, so no link is made; cutting after linking could have split
    // a tag.
    chat(QStringLiteral("POST"), ann, {{m, longText}});
    EXPECT_EQ(room(11).chat.at(0).message,
              QStringLiteral("<font size=-1 color=\"#000000\">") + QString(495, QLatin1Char('a')) + QStringLiteral(" http</font>"));

    // "!page" plays the sound and posts nothing; an empty bar message adds
    // nothing either.
    const quint64 before = room(11).chat.version();
    // The word is found in any case and anywhere behind the "!", not just as the whole text.
    say(ann, QStringLiteral("!Please PAGE the admin"));
    EXPECT_TRUE(is204(say(ann, QString())));
    EXPECT_EQ(room(11).chat.version(), before);
    EXPECT_THAT(say(ann, QStringLiteral("bar line")), Contains("Set-Cookie: PX-RoomId=11; path=/; SameSite=Lax"));
    EXPECT_EQ(room(11).chat.at(0).message, QStringLiteral("<font size=-1 color=\"#000000\">bar line</font>"));
}

TEST_F(ChatTest, RefreshRateCommands)
{
    chat(QStringLiteral("11"), ann);
    CUser& a = cached("ann");
    a.chatRefresh = 10;
    struct Case {
        const char* typed;
        qint32 rate;
        const char* line;   // the private line ann gets; null for none
    };
    // The cases build on each other, as each starts with the rate the previous one left. 10
    // becomes 30; repeating 30 changes nothing and says nothing; 5 and 121 are refused with a
    // line, -3 without one; 0 switches the refresh off. "12.5" is reported as typed but stored as
    // 12, and a value that is no number counts as 0.
    for (const Case& c : {Case{"r=30", 30, "First1 Last1, your refresh rate has been changed from 10 seconds to 30 seconds."},
                          Case{"R=30", 30, nullptr}, Case{"r=5", 30, "you specified an invalid refresh rate"},
                          Case{"r=121", 30, "you specified an invalid refresh rate"}, Case{"r=-3", 30, nullptr},
                          Case{"r=0", 0, "First1 Last1, your refresh rate has been turned off."},
                          Case{"r=12.5", 12, "changed from 0 seconds to 12.5 seconds."},
                          Case{"r=oops", 0, "your refresh rate has been turned off."}}) {
        const quint64 before = room(11).chat.version();
        EXPECT_THAT(say(ann, QLatin1String(c.typed)), Contains("name=\"bar\"")) << c.typed;
        EXPECT_EQ(a.chatRefresh, c.rate) << c.typed;
        if (!c.line) {
            EXPECT_EQ(room(11).chat.version(), before) << c.typed;
            continue;
        }
        ASSERT_NE(room(11).chat.version(), before) << c.typed;
        EXPECT_THAT(room(11).chat.at(0).message, Contains(c.line)) << c.typed;
        // The line is addressed to ann, id 1, and has the author 0, which marks it as coming from
        // the system and not from a user.
        EXPECT_EQ(room(11).chat.at(0).whisperId, 1);
        EXPECT_EQ(room(11).chat.at(0).userId, 0);
    }
    a.chatRefresh = 30;
    // The rate is kept in seconds while the browser's timer counts milliseconds, so 30 appears as
    // 30000. With 0 a script comment takes the place of the timer.
    EXPECT_THAT(chat(QStringLiteral("refresh"), ann), Contains("[window.setTimeout(\"doUpdate(),updatePage();\", 30000);]"));
    a.chatRefresh = 0;
    EXPECT_THAT(chat(QStringLiteral("refresh"), ann), Contains("[// Refresh has been turned off]"));
}

TEST_F(ChatTest, WhispersReachTheirAddresseeOnly)
{
    for (const QString& who : {ann, bob, carl})
        chat(QStringLiteral("11"), who);
    const auto whisper = [&](const QString& text) { return chat(QStringLiteral("WHISPER"), ann, {{QStringLiteral("message"), text}}); };
    // The text is the addressee's id, "|", his name, "~" and then the message. "3|bob~psst"
    // therefore goes to user 3, and the name is kept to be shown to the sender.
    EXPECT_THAT(whisper(QStringLiteral("3|bob~psst <b>bob</b>")), Contains("name=\"bar\""));
    const CChat& line = room(11).chat.at(0);
    EXPECT_EQ(line.whisperId, 3);
    EXPECT_EQ(line.whisperName, QStringLiteral("bob"));
    EXPECT_EQ(line.message, QStringLiteral("<font size=-1>psst (b)bob(/b)</font>"));

    const QString seenByAnn = chat(QStringLiteral("refresh"), ann);
    EXPECT_THAT(seenByAnn, Contains("psst"));
    // The sender sees the whisper with its addressee behind it, whereas bob gets an icon in front
    // of it and links that whisper back to, or page, ann by her id.
    EXPECT_THAT(seenByAnn, Contains(" (to <a href=\"javascript:openPeek(3)\">bob</a>)"));
    const QString seenByBob = chat(QStringLiteral("refresh"), bob);
    EXPECT_THAT(seenByBob, Contains("alt=\"Whisper from ann\""));
    EXPECT_THAT(seenByBob, Contains("javascript:top.RefreshBar.Whisper('1|ann')"));
    EXPECT_THAT(seenByBob, Contains("javascript:top.RefreshBar.Page(1)"));
    EXPECT_THAT(chat(QStringLiteral("refresh"), carl), Not(Contains("psst")));

    // No "~": 204; an empty text or an addressee that is no user adds
    // nothing.
    const quint64 before = room(11).chat.version();
    // Without "~" the name cannot be told from the message, so the request is refused. The three
    // calls after it have the right shape and fail on their content: no text, the id 0, and an id
    // that is no number.
    EXPECT_TRUE(is204(whisper(QStringLiteral("3|bob"))));
    whisper(QStringLiteral("3|bob~"));
    whisper(QStringLiteral("0|all~everyone"));
    whisper(QStringLiteral("x|bob~hi"));
    EXPECT_EQ(room(11).chat.version(), before);
    // To -1: a line only its author sees; alone at the top of a room it
    // leaves the room without activity.
    whisper(QStringLiteral("-1|me~note to self"));
    EXPECT_EQ(room(11).chat.at(0).whisperId, -1);
    EXPECT_THAT(chat(QStringLiteral("refresh"), carl), Not(Contains("note to self")));
}

TEST_F(ChatTest, APageIsDeliveredOnceToThePagedUser)
{
    for (const QString& who : {ann, bob, carl})
        chat(QStringLiteral("11"), who);
    chat(QStringLiteral("PAGE"), ann, {{QStringLiteral("message"), QStringLiteral("3")}});
    EXPECT_THAT(chatLog(11), Contains(": Page\r\n"));
    const QString script = QStringLiteral("<script>alert('You have been paged by ann from chat room \"Talk main\"')</script>");
    // The order of the reloads is the point here. The sender and a bystander load first, which
    // must neither show the page nor use it up; bob then gets it, and his second reload finds it
    // gone.
    EXPECT_THAT(chat(QStringLiteral("refresh"), ann), Not(Contains("alert(")));
    EXPECT_THAT(chat(QStringLiteral("refresh"), carl), Not(Contains("alert(")));
    EXPECT_THAT(chat(QStringLiteral("refresh"), bob), Contains(script.toUtf8().constData()));
    EXPECT_THAT(chat(QStringLiteral("refresh"), bob), Not(Contains("alert(")));

    // Nobody logged in has the id: the line stays undelivered, the log
    // says so; a page that is no number is an error.
    chat(QStringLiteral("PAGE"), ann, {{QStringLiteral("message"), QStringLiteral("77")}});
    EXPECT_THAT(chatLog(11), Contains(": Paged non-existent user\r\n"));
    EXPECT_THAT(chat(QStringLiteral("PAGE"), ann, {{QStringLiteral("message"), QStringLiteral("bob")}}), Contains("500"));
}

TEST_F(ChatTest, UnchangedIncrementalReloadGetsNoResponse)
{
    chat(QStringLiteral("11"), bob);
    chat(QStringLiteral("11"), ann);
    // Takes the digits out of the "[V=...]" that the short template from SetUp prints. An answer
    // without them, such as a 204, gives an empty string.
    const auto shown = [](const QString& a) {
        static const QRegularExpression v(QStringLiteral("\\[V=(\\d+)\\]"));
        return v.match(a).captured(1);
    };
    QString version = shown(chat(QStringLiteral("refresh"), ann));
    ASSERT_FALSE(version.isEmpty());
    // The ".1" behind the version marks the automatic reload that asks for changes. The same
    // version without it is a full reload and is drawn even if nothing is new.
    EXPECT_TRUE(is204(chat(QStringLiteral("ENTRIES=") + version + QStringLiteral(".1"), ann)));
    // A full reload never is.
    EXPECT_EQ(shown(chat(QStringLiteral("ENTRIES=") + version, ann)), version);
    // A new line, and an old one removed, change the version.
    say(bob, QStringLiteral("hello"));
    EXPECT_FALSE(is204(chat(QStringLiteral("ENTRIES=") + version + QStringLiteral(".1"), ann)));
    // No new request is made: answer() still holds the page that the check just above asked for.
    version = shown(answer());
    // A limit one minute in the future makes every line in the room count as old, so the room is
    // emptied.
    room(11).chat.removeOlderThan(QDateTime::currentDateTime().addSecs(60));
    const QString empty = chat(QStringLiteral("ENTRIES=") + version + QStringLiteral(".1"), ann);
    EXPECT_THAT(empty, Contains("There is currently no activity in this room.  Why not start some?"));
    // An empty room is never "unchanged".
    EXPECT_FALSE(is204(chat(QStringLiteral("ENTRIES=") + shown(empty) + QStringLiteral(".1"), ann)));
    // No room and no room cookie: nothing to show.
    cached("carl").chatRoom = 0;
    EXPECT_TRUE(is204(chat(QStringLiteral("refresh"), carl)));
}

TEST_F(ChatTest, MessageFrameDrawsEachKindOfLine)
{
    for (const QString& who : {ann, bob})
        chat(QStringLiteral("11"), who);
    say(bob, QStringLiteral("hi :) and :) again"));
    say(ann, QStringLiteral("mine <PX-NAME> <px-script language=JScript>x</px-script>"));
    const QString a = chat(QStringLiteral("refresh"), ann);
    // Others' lines carry the whisper and page icons, one's own do not.
    EXPECT_THAT(a, Contains("<a href=\"javascript:openPeek(3)\">bob</a></font>  <a href=\"javascript:top.RefreshBar.Whisper("));
    EXPECT_THAT(a, Contains("<a href=\"javascript:openPeek(1)\">ann</a></font> <br><font size=-1"));
    // One smiley per kind is drawn; the second stays as typed.
    EXPECT_THAT(a, Contains("hi <img src=\"/images/chat/smiley.gif\"> and :) again"));
    // Typed tags reach the page inert, never expanded.
    EXPECT_THAT(a, Contains("mine (PX-NAME) (px-script language=JScript)x(/px-script)"));
    // System lines: time and text.
    EXPECT_THAT(a, Contains(" <b>Welcome to \"Talk main\", ann.</b></font>"));
    EXPECT_THAT(a, Not(Contains("Welcome to \"Talk main\", bob")));
    // The room holds 6 lines: an entry and a welcome for each of the two users, and one text from
    // each. ann sees 5 of them, and as the rules stand between lines, 5 lines have 4 rules.
    EXPECT_EQ(a.count(QStringLiteral("<hr size=0>")), room(11).chat.count() - 2);   // bob's welcome is not shown to ann

    // Names from outside are escaped in every place they go.
    CChat hostile;
    // A whisper from user 9 to ann in room 11. The name is handed straight to the line, past the
    // login and the posting code, so the drawing of the frame alone has to make it harmless.
    hostile.Create(9, 11, 1, QStringLiteral("x"), QStringLiteral("O'Neil</a><img src=x onerror=alert(1)>%27"),
                   QStringLiteral("\"><b>"));
    room(11).chat.add(std::make_shared<CChat>(hostile));
    const QString h = chat(QStringLiteral("refresh"), ann);
    EXPECT_THAT(h, Contains("alt=\"Whisper from O&#39;Neil&lt;/a&gt;&lt;img src=x onerror=alert(1)&gt;%27\""));
    // The name stands inside a script string inside a link, so it needs more than the escapes for
    // plain text. The quote gets a backslash as well as its entity. "%27" must not stay as it is,
    // because a browser decodes percent signs in a javascript link before running it and would
    // turn it into a quote that ends the string; "\x2527" gives "%27" back only in the script.
    EXPECT_THAT(h, Contains("Whisper('9|O\\&#39;Neil\\x3C/a\\x3E\\x3Cimg src=x onerror=alert(1)\\x3E\\x2527')"));
    EXPECT_THAT(h, Not(Contains("<img src=x")));
}

// A full reload reuses what it drew of a line only while the line is the
// same: a line of another room or catalogue may come with the same id.
TEST_F(ChatTest, ALineIsDrawnAsItIsNowForItsAuthorAndForOthers)
{
    for (const QString& who : {ann, bob})
        chat(QStringLiteral("11"), who);
    CForum& r = room(11);
    // Puts a line with the fixed id 7001 into the room, after taking out the one that had it. The
    // id and the time stay the same from call to call, so anything keyed to them alone would bring
    // back the old drawing.
    const auto put = [&](qint32 from, const QString& name, const QString& message) {
        r.chat.remove(7001);
        auto line = std::make_shared<CChat>();
        line->chatId = 7001;
        line->userId = from;
        line->forumId = 11;
        line->fullName = name;
        line->message = message;
        line->postDate = QDateTime(QDate(2026, 3, 9), QTime(14, 5, 7));
        r.chat.add(std::move(line));
    };
    put(3, QStringLiteral("bob"), QStringLiteral("first :)"));
    for (const QString& who : {ann, bob}) {
        const QString page = chat(QStringLiteral("refresh"), who);
        EXPECT_THAT(page, Contains("first <img"));
        // The same line is drawn in two ways: ann gets the link to whisper to its author, bob as
        // the author does not. A kept drawing must not pass from one to the other.
        EXPECT_EQ(page.contains(QStringLiteral("Whisper('3|bob')")), who == ann);
    }
    put(1, QStringLiteral("ann"), QStringLiteral("second"));
    const QString a = chat(QStringLiteral("refresh"), ann);
    EXPECT_THAT(a, Contains("openPeek(1)\">ann</a></font> <br>second</font>"));
    EXPECT_THAT(a, Not(Contains("first")));
    EXPECT_THAT(chat(QStringLiteral("refresh"), bob), Contains("Whisper('1|ann')"));
    // The image folder goes into the drawing too, so changing it must also lead to a new one
    // although the line is the same.
    ImagePath = QStringLiteral("/other/");
    EXPECT_THAT(chat(QStringLiteral("refresh"), bob), Contains("<img src=\"/other/chat/whispericon.gif\""));
}

TEST_F(ChatTest, BoardsWithoutLoginShowNoPrivateLinesNoLinksNoIcons)
{
    CBoard& open = *catalog.board(5);
    open.chatMode = 2;
    open.forums.at(0)->chatAllowed = true;
    const QString board = QStringLiteral("open");
    const auto form = [](const char* text) { return QList<std::pair<QString, QString>>{{QStringLiteral("message"), QLatin1String(text)}}; };
    // The first address writes one line of each kind, and the second then reads the room. A board
    // without login cannot tell who an addressee or an author is, so the whisper, the note and the
    // page must be missing from what the reader gets.
    remote = QStringLiteral("10.0.0.8");
    chat(QStringLiteral("51"), QString(), {}, board);
    chat(QStringLiteral("BARMESSAGE"), QString(), form("from eight"), board);
    chat(QStringLiteral("WHISPER"), QString(), form("1|ann~a secret"), board);
    chat(QStringLiteral("WHISPER"), QString(), form("-1|me~a note"), board);
    chat(QStringLiteral("PAGE"), QString(), form("1"), board);
    remote = QStringLiteral("10.0.0.9");
    chat(QStringLiteral("51"), QString(), {}, board);
    const QString a = chat(QStringLiteral("refresh"), QString(), {}, board);
    EXPECT_THAT(a, Contains("<font color=\"blue\"> 10.0.0.8</font> <br><font size=-1 color=\"#000000\">from eight</font>"));
    EXPECT_THAT(a, Contains(" 10.0.0.8 entered the room.</font>"));
    for (const char* hidden : {"openPeek", "RefreshBar", "a secret", "a note", "alert("})
        EXPECT_THAT(a, Not(Contains(hidden))) << hidden;
}

TEST_F(ChatTest, UserListShowsThePresentAndWhispersToTheChosen)
{
    for (const QString& who : {ann, bob, carl})
        chat(QStringLiteral("11"), who);
    // A user counts as present for some minutes after his last visit: 4 minutes ago is still
    // listed, 6 minutes ago is not. carl comes back into the list as soon as his time is renewed.
    cached("bob").chatRoomDate = QDateTime::currentDateTime().addSecs(-4 * 60);
    cached("carl").chatRoomDate = QDateTime::currentDateTime().addSecs(-6 * 60);
    cached("carl").authUser = QStringLiteral("carl-with-a-long-login-name");
    const QString a = chat(QStringLiteral("USERS"), ann);
    EXPECT_THAT(a, Contains("    <option value=\"USERS_1|ann\">ann\r\n"));
    EXPECT_THAT(a, Contains("    <option value=\"USERS_3|bob\">bob\r\n"));
    EXPECT_THAT(a, Not(Contains("USERS_5")));
    cached("carl").chatRoomDate = QDateTime::currentDateTime();
    // The shown name is cut to 20 characters, "carl-with-a-long-log", but the value keeps the full
    // name, since that is what is sent back with a whisper.
    EXPECT_THAT(chat(QStringLiteral("USERS"), ann), Contains("    <option value=\"USERS_5|carl-with-a-long-login-name\">carl-with-a-long-log\r\n"));
    // bob's visit is still recent, so it is the other room that takes him off the list.
    cached("bob").chatRoom = 12;
    EXPECT_THAT(chat(QStringLiteral("USERS"), ann), Not(Contains("USERS_3")));
    EXPECT_THAT(folder.events(), Contains("viewed active users in chat room #11"));

    const int before = room(11).chat.count();
    // Each chosen user gets a line of his own, and the id 0 gets none, so four choices make 3
    // lines. They are written in the order of the form: bob, chosen first, is at index 2 and the
    // last valid one at index 0. The line break in the text becomes a space.
    chat(QStringLiteral("USERS"), ann,
         {{QStringLiteral("users"), QStringLiteral("USERS_3|bob")}, {QStringLiteral("users"), QStringLiteral("USERS_5|carl")}, {QStringLiteral("users"), QStringLiteral("USERS_2|<i>admin</i>")}, {QStringLiteral("users"), QStringLiteral("USERS_0|nobody")}, {QStringLiteral("message"), QStringLiteral("a <b>secret</b>\r\nshared")}});
    ASSERT_EQ(room(11).chat.count(), before + 3);
    EXPECT_EQ(room(11).chat.at(0).whisperId, 2);
    EXPECT_EQ(room(11).chat.at(0).whisperName, QStringLiteral("(i)admin(/i)"));
    EXPECT_EQ(room(11).chat.at(2).whisperId, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(room(11).chat.at(i).message, QStringLiteral("a (b)secret(/b) shared"));
}

TEST_F(ChatTest, RoomListChangesRoomsAndMarksActiveRooms)
{
    chat(QStringLiteral("11"), ann);
    // The mark "(A)" depends on the last chat of the room: 14 minutes ago still earns it, 16
    // minutes ago does not.
    room(12).lastChatDate = QDateTime::currentDateTime().addSecs(-14 * 60);
    room(11).lastChatDate = QDateTime::currentDateTime().addSecs(-16 * 60);
    room(11).name = QStringLiteral("A conference & a name longer than thirty");
    const QString a = chat(QStringLiteral("ROOMS"), ann);
    // The name is cut to 30 characters before it is escaped. The "&" counts as one of them, so the
    // text ends after "longer t" and no entity is cut in half.
    EXPECT_THAT(a, Contains("    <option value=\"11\" selected>A conference &amp; a name longer t\r\n"));
    EXPECT_THAT(a, Contains("    <option value=\"12\">(A) Lounge\r\n"));
    EXPECT_THAT(a, Not(Contains("value=\"13\"")));

    chat(QStringLiteral("ROOMS"), ann, {{QStringLiteral("rooms"), QStringLiteral("12")}});
    EXPECT_EQ(cached("ann").chatRoom, 12);
    // Changing rooms through the list writes a plain entry line and no welcome, unlike a first
    // visit by number.
    EXPECT_EQ(messages(12), QStringList{QStringLiteral("ann entered the room.")});
    EXPECT_EQ(room(11).chat.count(), 2);   // no line goes to the old room
}

TEST_F(ChatTest, ExitLeavesTheRoomAndTheNextEntryWelcomesAgain)
{
    chat(QStringLiteral("11"), ann);
    EXPECT_TRUE(is204(chat(QStringLiteral("EXIT"), ann, {{QStringLiteral("x"), QStringLiteral("1")}})));
    EXPECT_EQ(messages(11).first(), QStringLiteral("<a href=\"javascript:openPeek(1)\">ann</a> exited chat."));
    EXPECT_EQ(cached("ann").chatRoom, 0);
    // Leaving by EXIT makes the next entry count as a first visit. Both of the newest lines are
    // searched because the welcome need not be the newest.
    chat(QStringLiteral("11"), ann);
    EXPECT_THAT(messages(11).mid(0, 2).join(QLatin1Char(' ')), Contains("Welcome to"));
    // A user gone from the cache leaves without an error.
    catalog.users.remove(QStringLiteral("bob"));
    EXPECT_TRUE(is204(chat(QStringLiteral("EXIT"), bob, {{QStringLiteral("x"), QStringLiteral("1")}})));
}

TEST_F(ChatTest, SpotsComeEveryFewPostsInOrder)
{
    QDir(root).mkpath(QStringLiteral("HTML/spots"));
    for (int n : {1, 2, 5})
        writeTemplate(QStringLiteral("spots/%1.HTML").arg(n), QStringLiteral("[spot %1]").arg(n));
    writeTemplate(QStringLiteral("spots/notes.html"), QStringLiteral("[not a spot]"));
    CForum& r = room(11);
    // A spot is due after every second post and is taken from the files in this folder. Files 3
    // and 4 are left out on purpose to show what a gap does, and the one without a number as its
    // name must be ignored.
    r.chatSpotMode = 1;
    r.chatSpotFreq = 2;
    r.chatSpotPath = QStringLiteral("spots");
    chat(QStringLiteral("11"), ann);
    QStringList spots;
    for (int i = 0; i < 12; ++i) {
        say(ann, QStringLiteral("post %1").arg(i));
        // A posted text is stored inside a font tag and so starts with "<", while the spot files
        // start with "[". When a post brings a spot, the spot is the newest line.
        if (r.chat.at(0).message.startsWith(QLatin1Char('[')))
            spots << r.chat.at(0).message;
    }
    // Every second post; the first spot is number 2 (the position starts
    // at 1), then 3 and 4 are skipped silently (no files), 5, 1 and 2.
    EXPECT_EQ(spots, (QStringList{QStringLiteral("[spot 2]"), QStringLiteral("[spot 5]"), QStringLiteral("[spot 1]"), QStringLiteral("[spot 2]")}));
    // The 12 posts give 6 turns at the positions 2, 3, 4, 5, 1 and 2. A missing file uses up its
    // turn, so four spots appear and the position ends at 2.
    EXPECT_EQ(r.chatSpotPos, 2);

    // A folder outside the HTML folder gives no spots and counts nothing.
    r.chatSpotPath = QStringLiteral("../bin");
    r.chatSpotCount = 0;
    say(ann, QStringLiteral("x"));
    EXPECT_EQ(r.chatSpotCount, 0);
}

TEST_F(ChatTest, EachUserSpeaksABurstThenAboutOneLineASecond)
{
    // The clock now stands still between requests, so the waits in the table are the whole of the
    // time that passes.
    holdPace = true;
    const auto whisper = [&](const QString& cookies, const QString& text) {
        return chat(QStringLiteral("WHISPER"), cookies, {{QStringLiteral("message"), QStringLiteral("5|Carl~") + text}});
    };
    // Five lines pass at once and the sixth is refused. A refused try costs nothing: after 999 ms
    // "eight" is still too early, and 1 ms later, with a full second gone, "nine" passes. That
    // second is then spent, so "ten" is refused until time passes again. A name starting with "w-"
    // marks a whisper.
    struct Step {
        const char* who;
        const char* line;
        qint64 waitMs;   // before the line
        bool taken;
    } steps[] = {
        {"ann", "one", 0, true},   {"ann", "two", 0, true},     {"ann", "three", 0, true},
        {"ann", "four", 0, true},  {"ann", "five", 0, true},    {"ann", "six", 0, false},
        {"ann", "w-seven", 0, false},  // a whisper is a line too
        {"bob", "bobs", 0, true},     // every user has his own pace
        {"ann", "eight", 999, false}, {"ann", "nine", 1, true}, {"ann", "ten", 0, false},
        {"ann", "w-eleven", 5000, true},
    };
    // Entering a room is not counted as a line, as ann still has all five after it.
    chat(QStringLiteral("11"), ann);
    chat(QStringLiteral("11"), bob);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        paceMs += s.waitMs;
        const QString text = QString::fromLatin1(s.line);
        const QString cookies = QLatin1String(s.who) == QLatin1String("ann") ? ann : bob;
        const QString a = text.startsWith(QLatin1String("w-")) ? whisper(cookies, text) : say(cookies, text);
        EXPECT_EQ(is204(a), !s.taken) << a.left(200).toStdString();
        EXPECT_EQ(messages(11).join(QLatin1Char('|')).contains(text), s.taken);
        // Spoken lines that were taken go to the log; whispers never do, and neither does a
        // refused line.
        EXPECT_EQ(chatLog(11).contains(QStringLiteral(": ") + text), s.taken && !text.startsWith(QLatin1String("w-")));
    }
}

TEST_F(ChatTest, RoomLogHoldsOneLinePerPost)
{
    chat(QStringLiteral("11"), ann);
    say(ann, QStringLiteral("first"));
    // A line break becomes a space and the control character is written out as "\x01", so one post
    // cannot pass for two entries in the log.
    chat(QStringLiteral("POST"), ann, {{QStringLiteral("message"), QStringLiteral("two\r\nlines\x01 <b>")}});
    const QStringList lines = chatLog(11).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" ann: first")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" ann: two lines\\x01 (b)"))) << lines[1].toStdString();
    // Switched off before ann enters, so that neither her entry nor her post creates the file.
    room(12).chatLogging = false;
    chat(QStringLiteral("12"), ann);
    say(ann, QStringLiteral("unlogged"));
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/logs/chat-12.log")));
}

TEST(ChatRoom, NewestFirstBoundedAndVersioned)
{
    CChatRoom a, b;
    EXPECT_EQ(a.version(), 0u);
    // Five lines more than the room holds, so the ids 1 to 5 fall out at the old end and 6 is the
    // oldest left.
    for (int i = 1; i <= CChatRoom::MaxLines + 5; ++i) {
        auto line = std::make_shared<CChat>();
        line->chatId = i;
        line->postDate = QDateTime::currentDateTime().addSecs(i - 2000);
        a.add(line);
    }
    EXPECT_EQ(a.count(), CChatRoom::MaxLines);
    EXPECT_EQ(a.at(0).chatId, CChatRoom::MaxLines + 5);
    EXPECT_EQ(a.at(a.count() - 1).chatId, 6);
    const quint64 v = a.version();
    b.add(std::make_shared<CChat>());
    EXPECT_NE(b.version(), v);
    EXPECT_FALSE(a.remove(3));
    EXPECT_EQ(a.version(), v);
    EXPECT_TRUE(a.remove(6));
    EXPECT_GT(a.version(), v);
}

TEST(ChatIcons, FirstOfEachOutsideTags)
{
    const QString saved = ImagePath;
    ImagePath = QStringLiteral("/i/");
    EXPECT_EQ(CHAT_Icon(QStringLiteral("no colon")), QStringLiteral("no colon"));
    EXPECT_EQ(CHAT_Icon(QStringLiteral(":( :O :)")),
              QStringLiteral("<img src=\"/i/chat/smiley-frown.gif\"> <img src=\"/i/chat/smiley-surprise.gif\"> "
                             "<img src=\"/i/chat/smiley.gif\">"));
    // The smiley inside the address is left alone and does not count as the first of its kind, so
    // the one in the text is still drawn.
    EXPECT_EQ(CHAT_Icon(QStringLiteral("<a href=\"http://x/:)\">see :)</a>")),
              QStringLiteral("<a href=\"http://x/:)\">see <img src=\"/i/chat/smiley.gif\"></a>"));
    // This is a plain test without the fixture, so it has to put the global image folder back
    // itself.
    ImagePath = saved;
}

}   // namespace

// The whole message frame, byte for byte, over a fixed room that holds every
// kind of line: names and texts with markup, quotes, "%", accented letters,
// characters outside the basic plane and a lone surrogate; smileys inside
// and outside tags; a page waiting for the viewer. The expected answer was
// recorded from the first version of the frame and guards every rewrite of
// its drawing.
TEST_F(ChatTest, MessageFrameAnswerStaysByteForByte)
{
    for (const QString& who : {ann, bob})
        chat(QStringLiteral("11"), who);
    // Brings back the real template, which SetUp had replaced by the short one, since here the
    // complete page is compared.
    writeTemplate(QStringLiteral("Chat/messages.HTML"), readAll(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/Chat/messages.HTML")));
    cached("ann").chatRefresh = 30;
    CForum& r = room(11);
    // The entry and welcome lines carry the ids and the time of this run, which would make the
    // answer different on each run.
    while (r.chat.count() > 0)
        r.chat.remove(r.chat.at(0).chatId);
    const QDateTime base(QDate(2026, 3, 9), QTime(0, 5, 7));
    qint32 id = 9000;
    // Adds a line with a fixed id and time. The ids run from 9001, and each line is 4321 seconds,
    // or 1:12:01, after the one before. The first is at 01:17:08 and the tenth at 12:05:17, so the
    // times also pass noon.
    const auto add = [&](qint32 from, qint32 to, const QString& message, const QString& name, const QString& toName) {
        auto line = std::make_shared<CChat>();
        line->userId = from;
        line->forumId = 11;
        line->whisperId = to;
        line->message = message;
        line->fullName = name;
        line->whisperName = toName;
        line->chatId = ++id;
        line->postDate = base.addSecs(qint64(id - 9000) * 4321);
        r.chat.add(std::move(line));
    };
    const QString odd = QStringLiteral("Zo\u00eb \U0001F600 O'Neil</a>\"%27&") + QChar(0xD800) + QStringLiteral("x");
    add(0, 0, QStringLiteral("<b>Welcome to \"Talk main\", ann.</b>"), QString(), QString());
    add(3, 0, QStringLiteral("<font size=-1>hi :) :( :o <a href=\"http://x/:o\">:)</a> \u00e9t\u00e9 \U0001F600</font>"),
        QStringLiteral("bob"), QString());
    add(1, 0, QStringLiteral("<font size=-1>mine :(</font>"), QStringLiteral("ann"), QString());
    add(3, 1, QStringLiteral("<font size=-1>psst :o</font>"), odd, QStringLiteral("ann"));
    add(1, 3, QStringLiteral("<font size=-1>back</font>"), QStringLiteral("ann"), odd);
    add(1, -1, QStringLiteral("<font size=-1>note to self</font>"), QStringLiteral("ann"), QString());
    // Goes from bob to carl, so the recorded answer for ann must not contain it.
    add(3, 5, QStringLiteral("<font size=-1>only carl</font>"), QStringLiteral("bob"), QStringLiteral("carl"));
    add(3, 1, QStringLiteral("<script>alert('paged by bob')</script>"), QStringLiteral("bob"), QString());
    add(9, 0, QStringLiteral("<font size=-1>") + odd + QStringLiteral(" :)</font>"), odd, QString());
    add(1, -1, QStringLiteral("<font size=-1>top note</font>"), QStringLiteral("ann"), QString());

    chat(QStringLiteral("refresh"), ann);
    // The version counter is the one part of the page that is not fixed here, so its digits are
    // replaced by "V" before the comparison.
    static const QRegularExpression version(QStringLiteral("var entries = \"\\d+\""));
    QByteArray got = req->response.Bytes();
    // Latin-1 maps every byte to one character and back, so the match cannot be upset by the UTF-8
    // text in the page, and the captured part turns into exactly the bytes to be replaced.
    const QRegularExpressionMatch m = version.match(QString::fromLatin1(got));
    ASSERT_TRUE(m.hasMatch());
    got.replace(m.captured().toLatin1(), "var entries = \"V\"");
    QFile expected(QStringLiteral(PARLORIX_SOURCE_DIR "/tests/request/data/chat-frame.txt"));
    ASSERT_TRUE(expected.open(QIODevice::ReadOnly));
    EXPECT_EQ(got, expected.readAll());
    // The page went to its addressee and left the room.
    EXPECT_EQ(r.chat.count(), 9);
}
