// A fresh installation as the run command lays it out (board 1 "admin"): its
// administrator moves the board between the login modes from the board's
// settings page, reached from the console as a browser reaches it, and the
// store follows every move, the move away from "no login" too. And what a
// post on a board without login leaves of its poster. Every address comes
// from a page.
#include "QtPrinters.h"
#include "Browsing.h"

#include "server/data/User.h"

#include <tuple>

namespace {

using namespace e2e;

class BoardLoginModesTest : public ServerTest {
protected:
    static Page settingsOf(Browser& b)
    {
        return b.walk(b.open(QStringLiteral("/~admin")),
                      {QStringLiteral("More"), QStringLiteral("Administration"), QStringLiteral("Board settings")});
    }
    // Board 1's (AuthMode, Private, EmailVerify) as stored.
    QString loginSection() const
    {
        return value(QStringLiteral("SELECT AuthMode || ',' || Private || ',' || EmailVerify FROM Boards WHERE BoardID = 1"));
    }
    // Chooses a login mode on the settings page and the two check boxes,
    // and saves; the answer.
    static Page save(Browser& b, const Page& settings, const char* mode, bool closed, bool verify)
    {
        PageForm form = Browser::form(settings, QStringLiteral("editboard"));
        EXPECT_TRUE(form.check(QStringLiteral("authMode"), QLatin1String(mode), true)) << settings.body.toStdString();
        for (const auto& box : {std::pair{QStringLiteral("closed"), closed}, std::pair{QStringLiteral("verify"), verify}}) {
            const QString& name = box.first;
            const bool on = box.second;
            form.fields.removeIf([&](const std::pair<QString, QString>& f) { return f.first == name; });
            if (on) {
                EXPECT_TRUE(form.check(name, QStringLiteral("1"), false)) << name.toStdString();
            }
        }
        return b.submit(settings, form);
    }
};

TEST_F(BoardLoginModesTest, TheFirstBoardGoesToNoLoginAndBackWithItsAdministratorsCookies)
{
    ASSERT_TRUE(loginSection().startsWith(QStringLiteral("0,"))) << loginSection().toStdString();
    Browser admin(port);
    const Page front = admin.open(QStringLiteral("/~admin"));
    PageForm login = Browser::form(front, QStringLiteral("login"));
    ASSERT_FALSE(login.action.isEmpty()) << front.body.toStdString();
    login.set(QStringLiteral("Name"), QStringLiteral("admin"));
    login.set(QStringLiteral("Pass"), QStringLiteral("s3cret"));
    admin.submit(front, login);
    ASSERT_TRUE(admin.cookies.contains(QStringLiteral("PX-Pass")));

    struct Step {
        const char* mode;
        bool closed, verify;
        const char* stored;
    };
    // Cookie -> None -> Cookie (closed, no e-mail check) -> None -> Basic.
    const Step steps[] = {{"2", false, true, "2,0,1"}, {"0", true, false, "0,1,0"}, {"2", true, false, "2,1,0"}, {"1", true, false, "1,1,0"}};
    for (const Step& s : steps) {
        // Each save drops the administrator's cached user: the next step
        // starts from his cookies alone.
        const Page settings = settingsOf(admin);
        const Page saved = save(admin, settings, s.mode, s.closed, s.verify);
        EXPECT_TRUE(saved.body.contains(QStringLiteral("Edits have been saved!"))) << s.mode << "\n"
                                                                                   << saved.body.toStdString();
        EXPECT_FALSE(saved.body.contains(QStringLiteral("left as it was"))) << s.mode;
        EXPECT_TRUE(saved.body.contains(QStringLiteral("name=\"authMode\" type=\"radio\" value=\"%1\" checked").arg(QLatin1String(s.mode))))
            << s.mode;
        EXPECT_EQ(loginSection(), QLatin1String(s.stored)) << "after mode " << s.mode;

        if (QLatin1String(s.mode) == QLatin1String("2")) {
            // Without login nobody else reaches the console, nor the page
            // the administrator was shown (a closed board shows its
            // members-only page instead).
            Browser stranger(port);
            const Page more = stranger.walk(stranger.open(QStringLiteral("/~admin")), {QStringLiteral("More")}, !s.closed);
            EXPECT_TRUE(Browser::link(more, QStringLiteral("Administration")).isEmpty()) << more.body.toStdString();
            const auto refused = [](const Page& p) { return p.status == 204 || p.body.contains(QStringLiteral("members only")); };
            EXPECT_TRUE(refused(stranger.follow(settings, settings.address)));
            // Nor do cookies that name the administrator without his proof.
            stranger.cookies = admin.cookies;
            stranger.cookies[QStringLiteral("PX-Pass")] = QString(64, QLatin1Char('0'));
            EXPECT_TRUE(refused(stranger.follow(settings, settings.address)));
            EXPECT_TRUE(refused(stranger.submit(settings, Browser::form(settings, QStringLiteral("editboard")))));
            EXPECT_EQ(loginSection(), QLatin1String(s.stored));
        }
    }

    // Basic -> Cookie, the browser now giving the administrator's login.
    admin.basicLogin = QStringLiteral("admin");
    admin.basicPassword = QStringLiteral("s3cret");
    const Page settings = settingsOf(admin);
    const Page saved = save(admin, settings, "0", false, true);
    EXPECT_TRUE(saved.body.contains(QStringLiteral("Edits have been saved!"))) << saved.body.toStdString();
    EXPECT_EQ(loginSection(), QStringLiteral("0,0,1"));
}


// A fresh installation with a second board "two" without login, one
// conference on each board and mia (#1, before the administrator, #2),
// manager of both. The administrator and mia, logged in on the first board,
// post on "two" and then at home: each home post is stored under its
// poster's own id, though the author ids of "two" (1 and 2) are their ids
// crossed, and on "two" only the administrator has a console.
class NoLoginPostsTest : public ServerTest {
protected:
    void prepare() override
    {
        sql(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Logoff, AuthMode) VALUES (2, 'two', 'Board two', '/', 2)"));
        for (auto [forum, board, name] : {std::tuple{11, 1, "Home talk"}, std::tuple{21, 2, "Open talk"}})
            sql(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID, AutoVerify) VALUES (?, ?, ?, 1, 1, 1)"),
                {forum, board, QString::fromLatin1(name)});
        sql(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, Layout, BoardID, Verified) "
                           "VALUES (1, 'mia', 'Mia', 'Moss', ?, 'mia@example.org', 0, 1, 1)"),
            {HashPassword(QStringLiteral("pw"))});
        for (int board : {1, 2}) {
            sql(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (?, 1)"), {board});
            sql(QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (1, 2, ?)"), {board});
        }
    }

    static void logIn(Browser& b, const char* name, const char* password)
    {
        const Page front = b.open(QStringLiteral("/~admin"));
        PageForm login = Browser::form(front, QStringLiteral("login"));
        login.set(QStringLiteral("Name"), QLatin1String(name));
        login.set(QStringLiteral("Pass"), QLatin1String(password));
        b.submit(front, login);
        ASSERT_TRUE(b.cookies.contains(QStringLiteral("PX-Pass"))) << name;
    }
    // The first page holding a link to a conference's new-topic form, and
    // that link, from the board's front page through its frames and, once
    // the conference has topics, its expanded list and a topic. (An anchor
    // "<a name=...>" stands right before the link: it is read from the
    // page's text.)
    static std::pair<Page, QString> postLink(Browser& b, const QString& board)
    {
        static const QRegularExpression post(QStringLiteral("href=\"([^\"]*/post\\?\\d+)\""));
        static const QRegularExpression onward(QStringLiteral("href=\"([^\"]*/(?:expand|read)\\?[^\"]*)\""));
        QList<Page> pages{b.open(QStringLiteral("/~") + board)};
        QSet<QString> seen;
        for (int depth = 0; depth < 4 && !pages.isEmpty(); ++depth) {
            QList<Page> next;
            for (const Page& page : pages) {
                if (const QRegularExpressionMatch m = post.match(page.body); m.hasMatch())
                    return {page, decodeEntities(m.captured(1))};
                QStringList addresses;
                for (const auto& [address, shown] : Browser::links(page))
                    if (shown.isEmpty())
                        addresses << address;
                for (auto it = onward.globalMatch(page.body); it.hasNext();)
                    addresses << decodeEntities(it.next().captured(1));
                for (const QString& address : addresses)
                    if (!seen.contains(address)) {
                        seen.insert(address);
                        next.append(b.follow(page, address));
                    }
            }
            pages = next;
        }
        return {};
    }

    // A new topic in the board's conference, from its post form; the answer.
    static Page postTopic(Browser& b, const QString& board, const QString& subject)
    {
        const auto [page, address] = postLink(b, board);
        EXPECT_FALSE(address.isEmpty()) << board.toStdString();
        const Page form = b.follow(page, address);
        PageForm topic = Browser::form(form, QStringLiteral("msgdone"));
        EXPECT_FALSE(topic.action.isEmpty()) << form.body.toStdString();
        topic.set(QStringLiteral("SUBJECT"), subject);
        topic.set(QStringLiteral("BODY"), subject + QStringLiteral(" words"));
        topic.set(QStringLiteral("NAME"), QStringLiteral("Someone"));
        topic.set(QStringLiteral("EMAIL"), QStringLiteral("someone@example.org"));
        return b.submit(form, topic);
    }
    QString authorOf(const QString& subject) const
    {
        return value(QStringLiteral("SELECT UserID FROM Messages WHERE Subject = '%1'").arg(subject));
    }
};

TEST_F(NoLoginPostsTest, PostsWithoutLoginLeaveThePostersOwnIdsAlone)
{
    Browser admin(port), mia(port);
    logIn(admin, "admin", "s3cret");
    logIn(mia, "mia", "pw");
    // The administrator's console on "two", where only he is served as himself.
    const Page console = admin.walk(admin.open(QStringLiteral("/~two")), {QStringLiteral("More"), QStringLiteral("Administration")});
    ASSERT_EQ(console.status, 200) << console.body.toStdString();

    ASSERT_EQ(value(QStringLiteral("SELECT UserID FROM Users WHERE Name = 'admin'")), QStringLiteral("2"));
    struct Poster {
        Browser& browser;
        const char* name;
        int consoleStatus;
    };
    const Poster posters[] = {{admin, "admin", 200}, {mia, "mia", 204}};
    for (const Poster& p : posters) {
        const QString open = QStringLiteral("Open by ") + QLatin1String(p.name);
        const QString home = QStringLiteral("Home by ") + QLatin1String(p.name);
        EXPECT_EQ(postTopic(p.browser, QStringLiteral("two"), open).status, 200) << p.name;
        EXPECT_EQ(value(QStringLiteral("SELECT u.Name FROM Messages m JOIN Users_Msgs u ON u.UserID = m.UserID WHERE m.Subject = '%1'").arg(open)),
                  QStringLiteral("Someone"))
            << p.name;
        EXPECT_EQ(p.browser.follow(console, console.address).status, p.consoleStatus) << p.name;
        EXPECT_EQ(postTopic(p.browser, QStringLiteral("admin"), home).status, 200) << p.name;
        EXPECT_EQ(authorOf(home), value(QStringLiteral("SELECT UserID FROM Users WHERE Name = '%1'").arg(QLatin1String(p.name)))) << p.name;
    }
}

}   // namespace
