/*
 * Serves presence requests against a test board and checks the rendered text, the pages waiting
 * for a user and the recorded chat room. Small templates stand for the real pages, so a reply
 * shows directly which values and sections were filled in. Users placed in the catalog's cache are
 * shared objects: a test can change one after adding it, and the next request sees the change.
 * Board settings such as paging and chat mode are switched between requests in the same way. The
 * outside chat server's state is a global flag, so the test that turns it on puts it back.
 */
#include "RequestFixture.h"

#include "server/request/presence/PresencePages.h"
#include "server/settings/ShellState.h"

// The presence pages, paging and the chat-room list over the internal route.

namespace {

using ::testing::Not;

class PresenceTest : public RequestTest {
protected:
    void SetUp() override
    {
        // The base setup comes first, as the templates and the board used below belong to the
        // state it prepares.
        RequestTest::SetUp();
        writeTemplate(QStringLiteral("GUEST.HTML"), QStringLiteral("[GUEST]"));
        // The part inside LOOP is repeated for each listed user. The line end stands inside the
        // px-page section, so an entry without a page link also loses its line break, which the
        // expected texts rely on.
        writeTemplate(QStringLiteral("LoginsNow.HTML"),
                      QStringLiteral("<html>[NOW]<px-paging>(paging)</px-paging>|<LOOP>{<PX-USERID>:<PX-FIRST>/<PX-LAST>@"
                                     "<PX-LOCATION><px-page>[page]</px-page>\n}</LOOP></html>"));
        writeTemplate(QStringLiteral("LoginsToday.HTML"),
                      QStringLiteral("<html>[TODAY]<LOOP>{<PX-USERID>:<PX-FIRST>/<PX-LAST>@<PX-LOCATION>}</LOOP></html>"));
        writeTemplate(QStringLiteral("PAGEUSER.HTML"), QStringLiteral("<html>[PAGEUSER <PX-PAGENAME>|<PX-PAGEID>]</html>"));
        writeTemplate(QStringLiteral("PAGEALL.HTML"), QStringLiteral("<html>[PAGEALL]</html>"));
        // Paging is on at the start, and tests that need it off change it themselves.
        main().paging = 1;
    }

    CBoard& main() { return *catalog.boards.item(QStringLiteral("1")); }

    // A user in the cache of logged-in users.
    std::shared_ptr<CUser> cached(qint32 id, const QString& login, int minutesAgo, qint32 board = 1)
    {
        auto u = std::make_shared<CUser>();
        u->userId = id;
        u->authUser = login;
        // The names are made from the login, so an expected entry such as "Fquiet/Lquiet" shows at
        // once whose it is.
        u->firstName = QStringLiteral("F") + login;
        u->lastName = QStringLiteral("L") + login;
        u->boardId = board;
        u->canPage = true;
        // The list is set to an empty one so that tests can look into it before any page has
        // arrived.
        u->pages = QList<CPage>{};
        u->lastLogin = QDateTime::currentDateTime().addSecs(-60 * minutesAgo);
        // Ten days back keeps these users from being marked as new members.
        u->firstLogin = QDateTime::currentDateTime().addDays(-10);
        // The cache and the caller share the same object, so later changes through the returned
        // pointer count for the next request.
        catalog.users.add(login, u);
        return u;
    }

    QString as(const QString& cookies, const QString& path, const QString& method = QStringLiteral("GET"),
               const QList<std::pair<QString, QString>>& form = {})
    {
        Req r;
        r.path = path;
        r.cookie = cookies;
        r.method = method;
        r.form = form;
        return serve(r);
    }
};

// Twenty-nine minutes is still recent and thirty-one is not, so the two users stand on either side
// of the limit. The fourth was active a minute ago but on board 2.
TEST_F(PresenceTest, LoginsNowListsRecentUsersOfTheBoardWithEscapedText)
{
    const QString ann = loginCookies();
    auto recent = cached(20, QStringLiteral("recent"), 29);
    recent->firstName = QStringLiteral("<script>x</script>");
    recent->city = QStringLiteral("Boston");
    auto quiet = cached(21, QStringLiteral("quiet"), 10);
    quiet->canPage = false;
    quiet->state = QStringLiteral("MA");
    quiet->country = QStringLiteral("USA");
    cached(22, QStringLiteral("gone"), 31);
    cached(23, QStringLiteral("elsewhere"), 1, 2);
    main().showRealNames = true;

    QString a = as(ann, QStringLiteral("/~main/loginsnow"));
    EXPECT_THAT(a, Contains("(paging)"));
    // With a city and nothing else, the location is the city. The first name was changed after the
    // user was cached and is shown escaped.
    EXPECT_THAT(a, Contains("{20:&lt;script&gt;x&lt;/script&gt;/Lrecent@Boston[page]\n}"));
    EXPECT_THAT(a, Contains("{21:Fquiet/Lquiet@MA USA}"));   // refuses pages: no link
    EXPECT_THAT(a, Not(Contains("gone")));
    EXPECT_THAT(a, Not(Contains("elsewhere")));
    // The user who logged in is listed too. She has no location, so "Unknown" appears, and the
    // mark for new members is added as real markup behind the escaped name.
    EXPECT_THAT(a, Contains("{1:First1/Last1 <img border=0 src=\"new.gif\" alt=\"New!\">@Unknown[page]\n}"));

    // Without paging the blocks and the links go.
    main().paging = 0;
    a = as(ann, QStringLiteral("/~main/loginsnow"));
    EXPECT_THAT(a, Not(Contains("(paging)")));
    EXPECT_THAT(a, Contains("@Boston}"));
    // The word is searched for without brackets, so a leftover section tag would fail the check as
    // well.
    EXPECT_THAT(a, Not(Contains("page")));
}

TEST_F(PresenceTest, LoginsTodayMarksNewMembers)
{
    const QString ann = loginCookies();
    main().showRealNames = true;
    // ann logged in just now; her first login is today.
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET FirstLogin = ?, City = 'Bo<b>ston', FirstName = 'A&B'"
                                        " WHERE UserID = 1"),
                         {QDateTime::currentDateTime()}),
              0);
    // The changed names were written to the database after the login, so finding them here shows
    // that this page takes them from there and not from the cached user.
    const QString a = as(ann, QStringLiteral("/~main/loginstoday"));
    EXPECT_THAT(a, Contains("{1:A&amp;B/Last1 <img border=0 src=\""));
    EXPECT_THAT(a, Contains("new.gif\" alt=\"New!\">@Bo&lt;b&gt;ston}"));
}

// Follows one page from the form to the addressee's list, then through the cases in which nothing
// may be added to it.
TEST_F(PresenceTest, APageReachesTheAddresseeOnlyFromAPostAndIsCut)
{
    const QString ann = loginCookies();
    auto bob = cached(3, QStringLiteral("bob"), 1);
    const QString long200(200, QLatin1Char('x'));

    // The form: GET with the addressee's id.
    EXPECT_THAT(as(ann, QStringLiteral("/~main/pageuser?3")), Contains("[PAGEUSER bob|bob]"));
    // A well-formed number without a user gets a message. A value that isn't a plain number, as in
    // the next check, gets the empty answer.
    EXPECT_THAT(as(ann, QStringLiteral("/~main/pageuser?999")), Contains("User id #999 does not exist."));
    EXPECT_THAT(as(ann, QStringLiteral("/~main/pageuser?3%20OR%201")), Contains("204 No Response"));
    // A GET with the fields sends nothing.
    as(ann, QStringLiteral("/~main/pageuser"), QStringLiteral("GET"),
       {{QStringLiteral("pageid"), QStringLiteral("bob")}, {QStringLiteral("msg"), QStringLiteral("hi")}});
    EXPECT_TRUE(bob->pages->isEmpty());

    const QString a = as(ann, QStringLiteral("/~main/pageuser"), QStringLiteral("POST"),
                         {{QStringLiteral("pageid"), QStringLiteral("bob")}, {QStringLiteral("msg"), long200}});
    // After sending, the list of current users is the reply, so its template must exist.
    EXPECT_THAT(a, Contains("[NOW]"));
    ASSERT_EQ(bob->pages->size(), 1);
    // 200 characters were sent and 150 are kept.
    EXPECT_EQ(bob->pages->first().msg.size(), 150);

    // Paging switched off: the user's choice, or the board's.
    bob->canPage = false;
    as(ann, QStringLiteral("/~main/pageuser"), QStringLiteral("POST"),
       {{QStringLiteral("pageid"), QStringLiteral("bob")}, {QStringLiteral("msg"), QStringLiteral("again")}});
    // The count is still 1, so the page to a user who refuses pages was not delivered.
    EXPECT_EQ(bob->pages->size(), 1);
    bob->canPage = true;
    main().paging = 0;
    // The user accepts pages again here, which leaves the board's setting as the sole reason for
    // the refusal.
    EXPECT_THAT(as(ann, QStringLiteral("/~main/pageuser"), QStringLiteral("POST"),
                   {{QStringLiteral("pageid"), QStringLiteral("bob")}, {QStringLiteral("msg"), QStringLiteral("x")}}),
                Contains("204 No Response"));
    EXPECT_EQ(bob->pages->size(), 1);
}

TEST_F(PresenceTest, OnlyManagersPageTheWholeBoard)
{
    const QString ann = loginCookies();
    auto bob = cached(3, QStringLiteral("bob"), 1);
    bob->canPage = false;   // pages to everybody come all the same
    EXPECT_THAT(as(ann, QStringLiteral("/~main/pageall")), Contains("204 No Response"));
    EXPECT_THAT(as(ann, QStringLiteral("/~main/pageall"), QStringLiteral("POST"), {{QStringLiteral("msg"), QStringLiteral("x")}}),
                Contains("204 No Response"));
    // Checked after both the GET and the POST of an ordinary user, so neither may have delivered
    // anything.
    EXPECT_TRUE(bob->pages->isEmpty());

    const QString admin = loginCookies(QStringLiteral("main"), QStringLiteral("admin"));
    // Opening the form sends nothing, which the next check confirms before the real post.
    EXPECT_THAT(as(admin, QStringLiteral("/~main/pageall")), Contains("[PAGEALL]"));
    EXPECT_TRUE(bob->pages->isEmpty());
    // This is the page the manager gets after sending, so its template has to be written before
    // the post.
    writeTemplate(QStringLiteral("SYSADMIN.HTML"), QStringLiteral("<html>[SYSADMIN]</html>"));
    EXPECT_THAT(as(admin, QStringLiteral("/~main/pageall"), QStringLiteral("POST"),
                   {{QStringLiteral("msg"), QString(600, QLatin1Char('y'))}}),
                Contains("[SYSADMIN]"));
    ASSERT_EQ(bob->pages->size(), 1);
    // Pages to everybody have a longer limit than those to one user: 600 characters are cut to
    // 500, not to 150.
    EXPECT_EQ(bob->pages->first().msg.size(), 500);
}

TEST_F(PresenceTest, ChatRoomsCountThePeoplePresent)
{
    // The sections before the start mark are building blocks, and one of them is put in place of
    // PX-RESULTS in the page itself.
    writeTemplate(QStringLiteral("CHATROOMS.HTML"),
                  QStringLiteral("<NOTFOUND>none</NOTFOUND><JSCHAT>\n<LOOP>{<PX-roomid>=<PX-roomname>:<PX-activeusers>}</LOOP>"
                                 "</JSCHAT><CRCHAT>\n<LOOP>{openChat(<PX-channelname>)}</LOOP></CRCHAT>"
                                 "<!-- Start HTML here --><html><PX-RESULTS><px-paging>(paging)</px-paging></html>"));
    const QString ann = loginCookies();
    CForum& talk = *main().forums.item(QStringLiteral("11"));
    talk.name = QStringLiteral("<b>Talk</b>");
    talk.chatAllowed = true;
    main().chatMode = 0;
    EXPECT_THAT(as(ann, QStringLiteral("/~main/chatrooms")), Contains("<html>none(paging)</html>"));

    main().chatMode = 2;
    const QDateTime now = QDateTime::currentDateTime();
    // The tuples hold the user's id, the minutes since the last sign of life in the room and the
    // board. User 31 is too old with six minutes, while users 30 and 32 count although they are on
    // different boards, which gives the 2 expected below.
    for (auto [id, minutes, board] : {std::tuple{30, 4, 1}, {31, 6, 1}, {32, 1, 2}}) {
        auto u = cached(id, QStringLiteral("c%1").arg(id), 1, board);
        u->chatRoom = 11;
        u->chatRoomDate = now.addSecs(-60 * minutes);
    }
    EXPECT_THAT(as(ann, QStringLiteral("/~main/chatrooms")), Contains("{11=&lt;b&gt;Talk&lt;/b&gt;:2}"));

    // The outside chat server is not running here: nothing to list.
    main().chatMode = 1;
    // In this mode the rooms depend on the chat server, so with the flag off the list is empty
    // although the room allows chat.
    ChatServerStarted = false;
    EXPECT_THAT(as(ann, QStringLiteral("/~main/chatrooms")), Contains("<html>none"));
}

TEST_F(PresenceTest, TheOutsideChatRoomPageTakesOnlyVisibleRoomsOfTheBoard)
{
    QDir(root).mkpath(QStringLiteral("HTML/Chat"));
    writeTemplate(QStringLiteral("Chat/croom.HTML"),
                  QStringLiteral("<html>[ROOM <PX-CHATROOM>|<PX-NICK>|<PX-USER>]<public>(pub)</public><private>(priv)"
                                 "</private><public>(pub2)</public></html>"));
    writeTemplate(QStringLiteral("Chat/croom-o.HTML"), QStringLiteral("<html>[OPERATOR]</html>"));
    writeTemplate(QStringLiteral("Chat/off.HTML"), QStringLiteral("<html>[OFF]</html>"));
    const QString ann = loginCookies();
    CForum& talk = *main().forums.item(QStringLiteral("11"));
    talk.chatAllowed = true;
    // Calls the chat page directly. An ordinary request comes first to give req a logged-in user;
    // its output and sent-header mark are then cleared, or the answer would mix both pages.
    const auto room = [&](const QString& query) {
        as(ann, QStringLiteral("/~main/list"));
        req->response.Clear();
        req->headerSent = false;
        req->queryString = query;
        CHAT_CRoom(*req);
        return answer();
    };
    main().showRealNames = false;
    // Without the outside chat server running here there is no room.
    main().chatMode = 1;
    EXPECT_THAT(room(QStringLiteral("11")), Contains("[OFF]"));
    // The flag is global and outlives this test, so its old value is kept and restored at the end.
    const bool started = ChatServerStarted;
    ChatServerStarted = true;
    QString a = room(QStringLiteral("11"));
    // A public room says only that it is public.
    EXPECT_THAT(a, Contains("[ROOM Talk main|ann|](pub)(pub2)</html>"));
    // Entering the room is recorded with the user, which is what the list of rooms counts.
    EXPECT_EQ(lastUser->chatRoom, 11);
    talk.isPrivate = true;
    talk.authorizedUsers = {1};
    // A private room only that it is private.
    EXPECT_THAT(room(QStringLiteral("11")), Contains("](priv)</html>"));
    // A room of another board, an unknown one and texts that aren't plain numbers are all refused,
    // even "11 " with one trailing space.
    for (const char* bad : {"21", "99999", "11 ", "1x", "-11", ""}) {
        // Cleared before each try because the successful visits above left 11 there, which would
        // hide whether a refused request had recorded a room.
        lastUser->chatRoom = 0;
        EXPECT_THAT(room(QString::fromLatin1(bad)), Contains("204 No Response")) << bad;
        EXPECT_EQ(req->currentUser->chatRoom, 0) << bad;
    }
    talk.chatAllowed = false;
    EXPECT_THAT(room(QStringLiteral("11")), Contains("[OFF]"));
    ChatServerStarted = started;
}

}   // namespace
