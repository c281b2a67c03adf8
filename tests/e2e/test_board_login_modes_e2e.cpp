// A fresh installation as the run command lays it out (board 1 "admin"): its
// administrator moves the board between the login modes from the board's
// settings page, reached from the console as a browser reaches it, and the
// store follows every move, the move away from "no login" too. Every
// address comes from a page.
#include "QtPrinters.h"
#include "Browsing.h"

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

}   // namespace
