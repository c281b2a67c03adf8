// A fresh installation as the run command lays it out (board 1 "admin", its
// conference "General"), used as a newcomer would: the administrator edits
// board 1 and opens chat for it and its first conference, two members who
// registered from the login page chat, and a later save of the board leaves
// the room's lines in place. Every address comes from a page.
#include "QtPrinters.h"
#include "Browsing.h"

namespace {

using namespace e2e;

class FreshBoardChatTest : public ServerTest {
protected:
    // Logs in from the board's front page; the page after the login.
    Page logIn(Browser& b, const char* login, const char* pass)
    {
        const Page front = b.open(QStringLiteral("/~admin"));
        PageForm form = Browser::form(front, QStringLiteral("login"));
        EXPECT_FALSE(form.action.isEmpty()) << front.body.toStdString();
        form.set(QStringLiteral("Name"), QLatin1String(login));
        form.set(QStringLiteral("Pass"), QLatin1String(pass));
        return b.submit(front, form);
    }
    // Registers from the login page's link; the page after the registration.
    Page registerMember(Browser& b, const char* login)
    {
        const Page front = b.open(QStringLiteral("/~admin"));
        const Page asked = b.follow(front, Browser::link(front, QStringLiteral("Register as a new user")));
        PageForm form = Browser::form(asked, QString());
        EXPECT_TRUE(form.post) << asked.body.toStdString();
        const QString name = QLatin1String(login);
        for (const auto& [field, value] : {std::pair{"LOGIN", name}, std::pair{"FIRSTNAME", name}, std::pair{"LASTNAME", QStringLiteral("Member")},
                                           std::pair{"PASSWORD1", QStringLiteral("pass phrase 9")},
                                           std::pair{"PASSWORD2", QStringLiteral("pass phrase 9")},
                                           std::pair{"EMAIL", name + QStringLiteral("@example.org")}})
            form.set(QLatin1String(field), value);
        return b.submit(asked, form);
    }
    // The board's settings page, reached from the front page.
    Page boardSettings(Browser& admin)
    {
        return admin.walk(admin.open(QStringLiteral("/~admin")), {QStringLiteral("More"), QStringLiteral("Administration"), QStringLiteral("Board settings")});
    }
    // A member's chat room: the board's chat page, then the room its link
    // opens (the page's script opens "chat?" and the room's id).
    Page enterRoom(Browser& b, const QString& room)
    {
        const Page rooms = b.walk(b.open(QStringLiteral("/~admin")), {QStringLiteral("Chat")});
        static const QRegularExpression opens(QStringLiteral("window\\.open\\('([^']*)' \\+ encodeURIComponent\\(room\\)"));
        const QString base = opens.match(rooms.body).captured(1);
        const QRegularExpression link(QStringLiteral("openChat\\('(\\d+)'\\)\">") + QRegularExpression::escape(room) + QStringLiteral("<"));
        const QString id = link.match(rooms.body).captured(1);
        EXPECT_FALSE(base.isEmpty() || id.isEmpty()) << rooms.body.toStdString();
        return b.follow(rooms, base + id);
    }
    // Says a line from the room's chat bar.
    Page say(Browser& b, const Page& room, const QString& text)
    {
        const Page bar = b.follow(room, Browser::link(room, QStringLiteral("BARSTART")));
        PageForm form = Browser::form(bar, QStringLiteral("BARMESSAGE"));
        EXPECT_FALSE(form.action.isEmpty()) << bar.body.toStdString();
        form.set(QStringLiteral("message"), text);
        return b.submit(bar, form);
    }
    QString lines(Browser& b, const Page& room) { return b.follow(room, Browser::link(room, QStringLiteral("refresh"))).body; }
};

TEST_F(FreshBoardChatTest, TheFirstBoardIsEditedChatIsOpenedAndASaveKeepsTheLines)
{
    Browser admin(port);
    const Page in = logIn(admin, "admin", "s3cret");
    ASSERT_TRUE(admin.cookies.contains(QStringLiteral("PX-Pass"))) << in.head.toStdString();

    // Board 1 keeps its alias "admin" and takes a new name.
    Page settings = boardSettings(admin);
    PageForm form = Browser::form(settings, QStringLiteral("editboard"));
    ASSERT_EQ(form.value(QStringLiteral("alias")), QStringLiteral("admin")) << settings.body.toStdString();
    form.set(QStringLiteral("name"), QStringLiteral("Our meeting place"));
    Page saved = admin.submit(settings, form);
    EXPECT_TRUE(saved.body.contains(QStringLiteral("Edits have been saved!"))) << saved.body.toStdString();
    EXPECT_TRUE(saved.body.contains(QStringLiteral("value=\"Our meeting place\"")));

    // Chat for the board (the built-in chat, mode 2), then for "General".
    form = Browser::form(saved, QStringLiteral("editboard"));
    ASSERT_TRUE(form.check(QStringLiteral("chatMode"), QStringLiteral("2"), true)) << saved.body.toStdString();
    saved = admin.submit(saved, form);
    EXPECT_TRUE(saved.body.contains(QStringLiteral("Edits have been saved!"))) << saved.body.toStdString();
    const Page general = admin.walk(admin.open(QStringLiteral("/~admin")),
                                    {QStringLiteral("More"), QStringLiteral("Administration"), QStringLiteral("Conferences"), QStringLiteral("Edit")});
    PageForm conference = Browser::form(general, QStringLiteral("confeditsave"));
    ASSERT_EQ(conference.value(QStringLiteral("name")), QStringLiteral("General")) << general.body.toStdString();
    ASSERT_TRUE(conference.check(QStringLiteral("chatAllowed"), QStringLiteral("1"), false)) << general.body.toStdString();
    const Page confSaved = admin.submit(general, conference);
    EXPECT_EQ(confSaved.status, 200) << confSaved.head.toStdString();

    // Two members register and chat in General's room.
    Browser ann(port), bob(port);
    registerMember(ann, "ann");
    registerMember(bob, "bob");
    ASSERT_TRUE(ann.cookies.contains(QStringLiteral("PX-Pass")));
    ASSERT_TRUE(bob.cookies.contains(QStringLiteral("PX-Pass")));
    const Page annRoom = enterRoom(ann, QStringLiteral("General"));
    const Page bobRoom = enterRoom(bob, QStringLiteral("General"));
    say(ann, annRoom, QStringLiteral("Hello from ann"));
    say(bob, bobRoom, QStringLiteral("Hello back from bob"));
    QString seen = lines(bob, bobRoom);
    EXPECT_TRUE(seen.contains(QStringLiteral("Hello from ann"))) << seen.toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("Hello back from bob")));

    // The board is saved again: the room keeps its lines.
    settings = boardSettings(admin);
    form = Browser::form(settings, QStringLiteral("editboard"));
    EXPECT_EQ(form.value(QStringLiteral("chatMode")), QStringLiteral("2"));
    form.set(QStringLiteral("name"), QStringLiteral("Our chat place"));
    saved = admin.submit(settings, form);
    EXPECT_TRUE(saved.body.contains(QStringLiteral("Edits have been saved!"))) << saved.body.toStdString();
    seen = lines(ann, annRoom);
    EXPECT_TRUE(seen.contains(QStringLiteral("Hello from ann"))) << seen.toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("Hello back from bob")));
    say(ann, annRoom, QStringLiteral("Still here"));
    seen = lines(bob, bobRoom);
    EXPECT_TRUE(seen.contains(QStringLiteral("Still here"))) << seen.toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("Hello from ann")));

    ASSERT_TRUE(stopServer());
    EXPECT_FALSE(log("error.log").contains(QStringLiteral("ERROR"))) << log("error.log").toStdString();
}

}   // namespace
