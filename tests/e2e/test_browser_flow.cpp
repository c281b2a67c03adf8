// A user's road in a real browser: headless Chromium, driven over its
// DevTools protocol, logs in to a fresh installation, posts a topic with an
// attachment, replies with a quote and reads both messages. Every page must
// load without console errors or broken images and show no template tags.
// Skipped when Chromium is not installed (Debian package "chromium").
// PARLORIX_SMOKE_SHOTS names a folder to keep the screenshots in.
#include "QtPrinters.h"
#include "DevTools.h"
#include "E2eSupport.h"

#include "server/data/User.h"

#include <QThread>

namespace {

using namespace e2e;

class BrowserFlowTest : public BrowserServerTest {
protected:
    // The board and conference that a fresh installation makes ("admin",
    // "General"), with the shipped images and one kind of attachment.
    void prepare() override
    {
        copyShippedImages();
        sql(QStringLiteral("INSERT INTO AttachmentCategories (Name, Image) VALUES ('Document', '/images/new.gif')"));
    }

    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path); }

    // The page as loaded, with its frames: no console errors, no broken
    // images, no template tags left; kept as a screenshot. Gives the text a
    // user sees.
    QString checkPage(DevTools& browser, const QString& shot)
    {
        const QString documents = QStringLiteral("[document].concat(Array.from(window.frames, f => f.document))");
        const QString html = browser.eval(documents + QStringLiteral(".map(d => d.documentElement.outerHTML).join('\\n')")).toString();
        EXPECT_FALSE(html.isEmpty()) << shot.toStdString();
        EXPECT_FALSE(html.contains(QLatin1String("<px-"), Qt::CaseInsensitive)) << shot.toStdString() << "\n"
                                                                                << html.toStdString();
        EXPECT_FALSE(html.contains(QLatin1String("INVALID TAG"))) << shot.toStdString();
        const QJsonArray broken = browser
                                      .eval(documents + QStringLiteral(".flatMap(d => Array.from(d.images))"
                                                                       ".filter(i => !i.complete || i.naturalWidth === 0).map(i => i.src)"))
                                      .toArray();
        EXPECT_TRUE(broken.isEmpty()) << shot.toStdString() << ": " << QJsonDocument(broken).toJson().toStdString();
        EXPECT_TRUE(browser.problems.isEmpty()) << shot.toStdString() << ":\n"
                                                << browser.problems.join('\n').toStdString();
        browser.problems.clear();
        const QByteArray png = browser.screenshot();
        EXPECT_TRUE(png.startsWith("\x89PNG")) << shot.toStdString();
        QFile f(shots + QLatin1Char('/') + shot + QStringLiteral(".png"));
        if (f.open(QIODevice::WriteOnly))
            f.write(png);
        return browser.eval(documents + QStringLiteral(".map(d => d.body ? d.body.innerText : '').join('\\n')")).toString();
    }

    QString shots;
};

TEST_F(BrowserFlowTest, LogInPostWithAttachmentReplyWithQuoteAndRead)
{
    shots = qEnvironmentVariable("PARLORIX_SMOKE_SHOTS", root.filePath(QStringLiteral("shots")));
    QDir().mkpath(shots);
    write(QStringLiteral("report.txt"), "Figures for the quarter.\n");

    DevTools browser;
    ASSERT_TRUE(browser.start(chromium, profile.path(), root.filePath(QStringLiteral("chromium.log"))))
        << file(QStringLiteral("chromium.log")).toStdString();

    // Log in.
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/"))));
    QString text = checkPage(browser, QStringLiteral("1-login"));
    ASSERT_TRUE(text.contains(QLatin1String("Please log in"))) << text.toStdString();
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('#name').value = 'admin';"
                                           "document.querySelector('#pass').value = 's3cret';"
                                           "document.querySelector('input[type=submit]').click();")));
    text = checkPage(browser, QStringLiteral("2-after-login"));
    EXPECT_FALSE(text.contains(QLatin1String("Please log in"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("Logged in as Ada Lovelace."))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("General"))) << text.toStdString();

    // A new topic that goes on to the attach-file page.
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/post?1"))));
    text = checkPage(browser, QStringLiteral("3-new-topic-form"));
    ASSERT_TRUE(text.contains(QLatin1String("Start a new topic"))) << text.toStdString();
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('#pxsubject').value = 'Quarterly figures';"
                                           "document.querySelector('#pxbody').value = 'The figures are in.\\nPlease have a look.';"
                                           "document.querySelector('input[name=FILE]').checked = true;"
                                           "document.querySelector('input[type=submit]').click();")));
    text = checkPage(browser, QStringLiteral("4-attach-form"));
    ASSERT_TRUE(text.contains(QLatin1String("Attach a file to"))) << text.toStdString();
    ASSERT_TRUE(browser.chooseFile(QStringLiteral("#pxfile"), root.filePath(QStringLiteral("report.txt"))));
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('#pxdesc').value = 'The report';"
                                           "document.querySelector('input[name=TYPE]').checked = true;"
                                           "document.querySelector('input[type=submit]').click();")));
    text = checkPage(browser, QStringLiteral("5-topic-with-attachment"));
    EXPECT_TRUE(text.contains(QLatin1String("Quarterly figures"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("One attachment:"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("REPORT.TXT"), Qt::CaseInsensitive)) << text.toStdString();

    // Reply with a quote, from the link of the reading page.
    ASSERT_TRUE(browser.act(QStringLiteral("Array.from(document.links).find(a => a.textContent === 'Reply with quote').click();")));
    text = checkPage(browser, QStringLiteral("6-quoted-reply-form"));
    const QString prefill = browser.eval(QStringLiteral("document.querySelector('#pxbody').value")).toString();
    EXPECT_TRUE(prefill.contains(QLatin1String(" wrote:"))) << prefill.toStdString();
    EXPECT_TRUE(prefill.contains(QLatin1String(">The figures are in.")) || prefill.contains(QLatin1String("> The figures are in.")))
        << prefill.toStdString();
    ASSERT_TRUE(browser.act(QStringLiteral("const b = document.querySelector('#pxbody');"
                                           "b.value = b.value + '\\nThanks, looks good.';"
                                           "document.querySelector('input[type=submit]').click();")));
    text = checkPage(browser, QStringLiteral("7-reply"));
    EXPECT_TRUE(text.contains(QLatin1String("Thanks, looks good."))) << text.toStdString();

    // Read both.
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/read?2,1"))));
    text = checkPage(browser, QStringLiteral("8-read-reply"));
    EXPECT_TRUE(text.contains(QLatin1String(" wrote:"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("The figures are in."))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("Thanks, looks good."))) << text.toStdString();
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/read?1,1"))));
    text = checkPage(browser, QStringLiteral("9-read-topic"));
    // The topic with its reply: the body, the attachment, the quote lines.
    EXPECT_TRUE(text.contains(QLatin1String("Please have a look."))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("One attachment:"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String(">The figures are in."))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("Thanks, looks good."))) << text.toStdString();
    const QString link = browser.eval(QStringLiteral("Array.from(document.links).map(a => a.href).find(h => /report/i.test(h)) || ''")).toString();
    EXPECT_TRUE(link.endsWith(QLatin1String("/upload/report.txt"), Qt::CaseInsensitive)) << link.toStdString();
    // The link serves the file to the logged-in browser.
    const QString fetched = browser.eval(QStringLiteral("fetch('%1').then(r => r.text())").arg(link), true).toString();
    EXPECT_EQ(fetched, QStringLiteral("Figures for the quarter.\n"));
    browser.stop();
    EXPECT_FALSE(log("error.log").contains(QStringLiteral("ERROR"))) << log("error.log").toStdString();
}

TEST_F(BrowserFlowTest, AddAMemberWithTheWizardFindAndDeleteHim)
{
    shots = qEnvironmentVariable("PARLORIX_SMOKE_SHOTS", root.filePath(QStringLiteral("shots")));
    QDir().mkpath(shots);
    DevTools browser;
    ASSERT_TRUE(browser.start(chromium, profile.path(), root.filePath(QStringLiteral("chromium.log"))))
        << file(QStringLiteral("chromium.log")).toStdString();
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/"))));
    checkPage(browser, QStringLiteral("m1-login"));
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('#name').value = 'admin';"
                                           "document.querySelector('#pass').value = 's3cret';"
                                           "document.querySelector('input[type=submit]').click();")));
    checkPage(browser, QStringLiteral("m2-board"));

    // The wizard: the introduction, the form, the result.
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/addusers?1"))));
    QString text = checkPage(browser, QStringLiteral("m3-wizard"));
    ASSERT_TRUE(text.contains(QLatin1String("step 1 of 3"))) << text.toStdString();
    ASSERT_TRUE(browser.act(QStringLiteral("Array.from(document.links).find(a => /Next/.test(a.textContent)).click();")));
    text = checkPage(browser, QStringLiteral("m4-form"));
    ASSERT_TRUE(text.contains(QLatin1String("step 2 of 3"))) << text.toStdString();
    ASSERT_TRUE(browser.act(QStringLiteral("const v = (n, x) => document.querySelector('input[name=' + n + ']').value = x;"
                                           "v('LOGIN', 'nina'); v('FIRSTNAME', 'nina'); v('LASTNAME', 'newman');"
                                           "v('PASSWORD', 'a long pass phrase'); v('EMAIL', 'nina@example.com'); v('CITY', 'oslo');"
                                           "document.querySelector('input[type=submit]').click();")));
    text = checkPage(browser, QStringLiteral("m5-added"));
    ASSERT_TRUE(text.contains(QLatin1String("step 3 of 3"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("Nina Newman"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1String("a long pass phrase")));

    // Find her by last name.
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/users"))));
    checkPage(browser, QStringLiteral("m6-directory"));
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('input[name=NAME][value=last]').checked = true;"
                                           "document.querySelector('input[name=SEARCHKEY]').value = 'wma';"
                                           "document.querySelector('input[type=submit][value=Find]').click();")));
    text = checkPage(browser, QStringLiteral("m7-found"));
    ASSERT_TRUE(text.contains(QLatin1String("1 members found"))) << text.toStdString();
    ASSERT_TRUE(text.contains(QLatin1String("Newman"))) << text.toStdString();

    // Delete her from the list, with the confirmation.
    ASSERT_TRUE(browser.act(QStringLiteral("Array.from(document.links).find(a => a.textContent === 'Delete').click();")));
    text = checkPage(browser, QStringLiteral("m8-confirm"));
    ASSERT_TRUE(text.contains(QLatin1String("for good?"))) << text.toStdString();
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('#confirm').click();")));
    text = checkPage(browser, QStringLiteral("m9-deleted"));
    EXPECT_TRUE(text.contains(QLatin1String("Nina Newman (user id #"))) << text.toStdString();
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/users?N"))));
    text = checkPage(browser, QStringLiteral("m10-gone"));
    EXPECT_TRUE(text.contains(QLatin1String("No users found."))) << text.toStdString();
}

TEST_F(BrowserFlowTest, RegisterEditTheProfileAndViewIt)
{
    shots = qEnvironmentVariable("PARLORIX_SMOKE_SHOTS", root.filePath(QStringLiteral("shots")));
    QDir().mkpath(shots);
    DevTools browser;
    ASSERT_TRUE(browser.start(chromium, profile.path(), root.filePath(QStringLiteral("chromium.log"))))
        << file(QStringLiteral("chromium.log")).toStdString();

    // Register from the login page's link.
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/"))));
    checkPage(browser, QStringLiteral("r1-login"));
    ASSERT_TRUE(browser.act(QStringLiteral("Array.from(document.links).find(a => /Register/.test(a.textContent)).click();")));
    QString text = checkPage(browser, QStringLiteral("r2-form"));
    ASSERT_TRUE(text.contains(QLatin1String("Register with"))) << text.toStdString();
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('#login').value = 'nina';"
                                           "document.querySelector('#firstname').value = 'Nina';"
                                           "document.querySelector('#lastname').value = 'New';"
                                           "document.querySelector('#password1').value = 'a long pass phrase';"
                                           "document.querySelector('#password2').value = 'a long pass phrase';"
                                           "document.querySelector('#email').value = 'nina@example.com';"
                                           "document.querySelector('#register').click();")));
    text = checkPage(browser, QStringLiteral("r3-registered"));
    EXPECT_TRUE(text.contains(QLatin1String("General"))) << text.toStdString();

    // Edit the profile: hostile text stays text.
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/edituser"))));
    text = checkPage(browser, QStringLiteral("r4-edit"));
    ASSERT_TRUE(text.contains(QLatin1String("Profile"))) << text.toStdString();
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('#city').value = 'Bergen';"
                                           "document.querySelector('#bio').value = '<b>Hello</b> </textarea><script>alert(1)</script>';"
                                           "document.querySelector('#save').click();")));
    text = checkPage(browser, QStringLiteral("r5-saved"));
    EXPECT_TRUE(text.contains(QLatin1String("The profile is saved."))) << text.toStdString();
    EXPECT_EQ(browser.eval(QStringLiteral("document.querySelector('#city').value")).toString(), QStringLiteral("Bergen"));

    // The public profile.
    const QString id = browser.eval(QStringLiteral("document.forms[0].action.split('?')[1]")).toString();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/userpeek?") + id)));
    text = checkPage(browser, QStringLiteral("r6-peek"));
    EXPECT_TRUE(text.contains(QLatin1String("Bergen"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("Hello"))) << text.toStdString();
    EXPECT_EQ(browser.eval(QStringLiteral("document.querySelectorAll('#bio script').length")).toInt(), 0);
    browser.stop();
    EXPECT_FALSE(log("error.log").contains(QStringLiteral("ERROR"))) << log("error.log").toStdString();
}

// The built-in chat in a browser: the frameset of a room, a line typed into
// the bar, and the message frame showing it after its reload.
class ChatBrowserFlowTest : public BrowserFlowTest {
protected:
    void prepare() override
    {
        BrowserFlowTest::prepare();
        for (const char* folder : {"HTML/Chat", "images/chat"}) {
            QDir().mkpath(root.filePath(QLatin1String(folder)));
            const QString from = QStringLiteral(PARLORIX_SOURCE_DIR "/") + QLatin1String(folder);
            for (const QString& f : QDir(from).entryList(QDir::Files))
                QFile::copy(from + QLatin1Char('/') + f, root.filePath(QLatin1String(folder) + QLatin1Char('/') + f));
        }
        sql(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff, ChatMode) "
                           "VALUES (2, 'chat', 'Chat Board', 'm@example.org', '/', 2)"));
        sql(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, Layout, BoardID) "
                           "VALUES (10, 'ann', 'Ann', 'Lee', ?, 'ann@example.org', 0, 2)"),
            {HashPassword(QStringLiteral("pw"))});
        sql(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (2, 10)"));
        sql(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID, Chat) VALUES (21, 2, 'Lobby', 1, 10, 1)"));
    }
};

TEST_F(ChatBrowserFlowTest, TypeInTheBarAndSeeTheLine)
{
    shots = qEnvironmentVariable("PARLORIX_SMOKE_SHOTS", root.filePath(QStringLiteral("shots")));
    QDir().mkpath(shots);
    DevTools browser;
    ASSERT_TRUE(browser.start(chromium, profile.path(), root.filePath(QStringLiteral("chromium.log"))))
        << file(QStringLiteral("chromium.log")).toStdString();
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~chat/"))));
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('#name').value = 'ann';"
                                           "document.querySelector('#pass').value = 'pw';"
                                           "document.querySelector('input[type=submit]').click();")));

    ASSERT_TRUE(browser.go(url(QStringLiteral("/~chat/chat?21"))));
    QString text = checkPage(browser, QStringLiteral("chat-1-frameset"));
    EXPECT_TRUE(text.contains(QLatin1String("Welcome to \"Lobby\", Ann."))) << text.toStdString();

    browser.eval(QStringLiteral("const bar = window.frames.RefreshBar.document;"
                                "bar.forms.bar.message.value = 'Hello from the bar :)';"
                                "bar.forms.bar.submit();"));
    // The bar comes back and has the message frame catch up.
    bool shown = false;
    for (int i = 0; i < 300 && !shown; ++i) {
        QThread::msleep(100);
        shown = browser.eval(QStringLiteral("(window.frames.Messages.document.body || {innerText: ''}).innerText"
                                            ".includes('Hello from the bar')"))
                    .toBool();
    }
    EXPECT_TRUE(shown);
    // The new line's smiley may still be on its way when the text shows: the
    // check below takes an image still loading for a broken one. A failed
    // load also ends the wait (complete, with no width).
    bool loaded = false;
    for (int i = 0; i < 100 && !loaded; ++i) {
        loaded = browser.eval(QStringLiteral("Array.from(window.frames.Messages.document.images).every(i => i.complete)")).toBool();
        if (!loaded)
            QThread::msleep(50);
    }
    text = checkPage(browser, QStringLiteral("chat-2-line"));
    EXPECT_TRUE(text.contains(QLatin1String("Hello from the bar"))) << text.toStdString();
    EXPECT_TRUE(browser.eval(QStringLiteral("window.frames.Messages.document.querySelector('img[src$=\"chat/smiley.gif\"]') !== null")).toBool());
    browser.stop();
    EXPECT_FALSE(log("error.log").contains(QStringLiteral("ERROR"))) << log("error.log").toStdString();
}

}   // namespace
