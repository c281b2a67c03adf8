// A user's road in a real browser: headless Chromium, driven over its
// DevTools protocol, logs in to a fresh installation, posts a topic with an
// attachment, replies with a quote and reads both messages. Every page must
// load without console errors or broken images and show no template tags.
// Skipped when Chromium is not installed (Debian package "chromium").
// PARLORIX_SMOKE_SHOTS names a folder to keep the screenshots in.
#include "QtPrinters.h"
#include "DevTools.h"
#include "E2eSupport.h"
#include "support/BrowserLogIn.h"

#include "server/data/User.h"

#include <QThread>

namespace {

using namespace e2e;
using testsupport::submitLogIn;

// Fixture with the steps that the browser tests share. Helpers that give back text use EXPECT,
// because ASSERT needs a function returning void; after a failure they hand on an empty or
// unexpected text, and the test's own ASSERT stops there. `shots` has to be set before the first
// checkPage().
class BrowserFlowTest : public BrowserServerTest {
protected:
    // The board and conference that a fresh installation makes ("admin",
    // "General"), with the shipped images and one kind of attachment.
    void prepare() override
    {
        // checkPage() reports images that do not load, so the pictures that the pages refer to
        // have to be in the installation.
        copyShippedImages();
        // The attach form offers one choice named TYPE for a category. Without this row the upload
        // test would have nothing to tick.
        sql(QStringLiteral("INSERT INTO AttachmentCategories (Name, Image) VALUES ('Document', '/images/new.gif')"));
    }

    // `path` starts with a slash. It is filled in after the port, so a percent sign in it is not
    // taken for a placeholder.
    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path); }

    // The page as loaded, with its frames: no console errors, no broken
    // images, no template tags left; kept as a screenshot. Gives the text a
    // user sees.
    QString checkPage(DevTools& browser, const QString& shot)
    {
        // The page itself comes first, then its direct frames; frames inside frames are not looked
        // into here, as they are by linkTo().
        const QString documents = QStringLiteral("[document].concat(Array.from(window.frames, f => f.document))");
        const QString html = browser.eval(documents + QStringLiteral(".map(d => d.documentElement.outerHTML).join('\\n')")).toString();
        // Empty markup means that the script gave nothing. Without this check the two searches for
        // leftover tags would pass on an empty string.
        EXPECT_FALSE(html.isEmpty()) << shot.toStdString();
        EXPECT_FALSE(html.contains(QLatin1String("<px-"), Qt::CaseInsensitive)) << shot.toStdString() << "\n"
                                                                                << html.toStdString();
        EXPECT_FALSE(html.contains(QLatin1String("INVALID TAG"))) << shot.toStdString();
        // An image counts as broken when it has no width after loading, but also while it is still
        // loading. A test that changes a frame by script has to wait for its images first, as the
        // chat test does.
        const QJsonArray broken = browser
                                      .eval(documents + QStringLiteral(".flatMap(d => Array.from(d.images))"
                                                                       ".filter(i => !i.complete || i.naturalWidth === 0).map(i => i.src)"))
                                      .toArray();
        EXPECT_TRUE(broken.isEmpty()) << shot.toStdString() << ": " << QJsonDocument(broken).toJson().toStdString();
        EXPECT_TRUE(browser.problems.isEmpty()) << shot.toStdString() << ":\n"
                                                << browser.problems.join('\n').toStdString();
        // Problems pile up in the browser object from page to page. Clearing them here ties each
        // one to the check at which it was found.
        browser.problems.clear();
        const QByteArray png = browser.screenshot();
        EXPECT_TRUE(png.startsWith("\x89PNG")) << shot.toStdString();
        // `shot` becomes the file name, so using it twice in one folder overwrites the earlier
        // picture. The tests set prefixes such as "m", "r" or "s" for that reason. A picture that
        // cannot be written does not fail the test.
        QFile f(shots + QLatin1Char('/') + shot + QStringLiteral(".png"));
        if (f.open(QIODevice::WriteOnly))
            f.write(png);
        // innerText is the text as rendered, so values typed into form fields are not part of it.
        // Tests that need those ask for the field's value with eval(). A document without a body
        // adds an empty text.
        return browser.eval(documents + QStringLiteral(".map(d => d.body ? d.body.innerText : '').join('\\n')")).toString();
    }

    // The address of the first link of the page or its frames whose address
    // matches `href` and whose text matches `text` (regular expressions,
    // ignoring case); empty when there is none.
    QString linkTo(DevTools& browser, const QString& href, const QString& text = QStringLiteral("."))
    {
        // Walks the window and its frames to any depth, passing over a frame whose document the
        // browser does not let the script read. The pattern is matched against the full address of
        // the link, so "/search$" fits whatever host and board come before it. With no match the
        // script gives '' and not undefined.
        const QString script = QStringLiteral(
            "(function all(w) { let d = []; try { d.push(w.document); } catch (e) {} "
            "for (const f of Array.from(w.frames)) d = d.concat(all(f)); return d; })(window)"
            ".flatMap(d => Array.from(d.links)).filter(a => new RegExp(%1, 'i').test(a.href) && new RegExp(%2, 'i').test(a.textContent))"
            ".map(a => a.href)[0] || ''");
        // Both patterns are filled in by one call, so a "%2" inside the first would not be
        // replaced. jsString() doubles the backslashes, and the browser's RegExp gets "\d" as it
        // was written.
        return browser.eval(script.arg(jsString(href), jsString(text))).toString();
    }
    // Opens the page of such a link in the whole window, as a click on it
    // with the frames left behind; gives the text of the page.
    QString follow(DevTools& browser, const QString& href, const QString& text, const QString& shot)
    {
        // The address is opened directly instead of clicking, which loads the page in the top
        // window even if the link sat in a frame. On a missing link the markup of the page goes
        // into the failure message, and the result is an empty text.
        const QString to = linkTo(browser, href, text);
        EXPECT_FALSE(to.isEmpty()) << shot.toStdString() << ": no link to /" << href.toStdString() << "/ \"" << text.toStdString()
                                   << "\" on\n" << browser.eval(QStringLiteral("document.documentElement.outerHTML")).toString().toStdString();
        if (to.isEmpty() || !browser.go(to))
            return QString();
        return checkPage(browser, shot);
    }
    // Like follow(), where the link may sit one page further: when the page
    // has none, the link to `via` (an address pattern) is followed first.
    QString followPerhapsVia(DevTools& browser, const QString& via, const QString& href, const QString& shot)
    {
        // The look ahead is silent, so a missing link is no failure yet; it becomes one in
        // follow() if the page in between does not have it either. The page in between gets its
        // own picture with "-via" in the name.
        if (linkTo(browser, href).isEmpty())
            follow(browser, via, QStringLiteral("."), shot + QStringLiteral("-via"));
        return follow(browser, href, QStringLiteral("."), shot);
    }
    // Logs in on the board "admin" and checks the page before and after. That the request to log
    // in is gone from the text is the sign of success. The picture names are fixed, so a second
    // call in the same folder replaces them.
    void logIn(DevTools& browser, const QString& login, const QString& password)
    {
        ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/"))));
        checkPage(browser, QStringLiteral("login"));
        ASSERT_TRUE(submitLogIn(browser, login, password));
        const QString text = checkPage(browser, QStringLiteral("logged-in"));
        ASSERT_FALSE(text.contains(QLatin1String("Please log in"))) << text.toStdString();
    }
    // Starts a browser with the screenshots going to PARLORIX_SMOKE_SHOTS.
    void start(DevTools& browser)
    {
        // Without the variable the pictures go to a folder of the test's own installation. The
        // folder has to exist before the first picture, because opening a file does not create it.
        shots = qEnvironmentVariable("PARLORIX_SMOKE_SHOTS", root.filePath(QStringLiteral("shots")));
        QDir().mkpath(shots);
        ASSERT_TRUE(browser.start(chromium, profile.path(), root.filePath(QStringLiteral("chromium.log"))))
            << file(QStringLiteral("chromium.log")).toStdString();
    }
    // A topic from the page's link to the new-topic form whose text matches
    // `link`; gives the text of the reading page that follows.
    QString postTopic(DevTools& browser, const QString& link, const QString& subject, const QString& body, const QString& shot)
    {
        // The link's text depends on the conference: an empty one leads to the form by its name,
        // such as "General", while one with messages offers "New topic". The pattern "/post\?\d+$"
        // takes any conference number.
        follow(browser, QStringLiteral("/post\\?\\d+$"), link, shot + QStringLiteral("-form"));
        // Values are set by script and the form is sent by a click on its button, as a user would.
        // Both texts pass through jsString(), so quotes and line breaks in them cannot end the
        // script's strings.
        EXPECT_TRUE(browser.act(QStringLiteral("document.querySelector('#pxsubject').value = %1;"
                                               "document.querySelector('#pxbody').value = %2;"
                                               "document.querySelector('input[type=submit]').click();")
                                    .arg(jsString(subject), jsString(body))));
        return checkPage(browser, shot);
    }
    static QString jsString(const QString& s)
    {
        // Turns text into a quoted JavaScript string. A JSON document needs an array or object
        // around it, so the text is wrapped and the brackets are cut off again: a"b gives ["a\"b"]
        // and then "a\"b". A line break comes out as \n.
        return QString::fromUtf8(QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    }

    // Folder for the pictures of checkPage(), set by start() or by the test itself.
    QString shots;
};

// In the fresh installation the topic becomes message 1 and the reply message 2, both in
// conference 1. The addresses "read?2,1" and "read?1,1" further down rest on that, so another
// message posted earlier would break them.
TEST_F(BrowserFlowTest, LogInPostWithAttachmentReplyWithQuoteAndRead)
{
    shots = qEnvironmentVariable("PARLORIX_SMOKE_SHOTS", root.filePath(QStringLiteral("shots")));
    QDir().mkpath(shots);
    // The file to upload. Its exact content, line break included, is compared with what the server
    // hands back at the end.
    write(QStringLiteral("report.txt"), "Figures for the quarter.\n");

    DevTools browser;
    ASSERT_TRUE(browser.start(chromium, profile.path(), root.filePath(QStringLiteral("chromium.log"))))
        << file(QStringLiteral("chromium.log")).toStdString();

    // Log in.
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/"))));
    QString text = checkPage(browser, QStringLiteral("1-login"));
    ASSERT_TRUE(text.contains(QLatin1String("Please log in"))) << text.toStdString();
    ASSERT_TRUE(submitLogIn(browser, QStringLiteral("admin"), QStringLiteral("s3cret")));
    text = checkPage(browser, QStringLiteral("2-after-login"));
    EXPECT_FALSE(text.contains(QLatin1String("Please log in"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("Logged in as Ada Lovelace."))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("General"))) << text.toStdString();

    // A new topic that goes on to the attach-file page.
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/post?1"))));
    text = checkPage(browser, QStringLiteral("3-new-topic-form"));
    ASSERT_TRUE(text.contains(QLatin1String("Start a new topic"))) << text.toStdString();
    // Ticking FILE makes the form lead to the attach page instead of straight to the topic. The
    // doubled backslash leaves \n for JavaScript, so the body has two lines and the quote can be
    // checked line by line.
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('#pxsubject').value = 'Quarterly figures';"
                                           "document.querySelector('#pxbody').value = 'The figures are in.\\nPlease have a look.';"
                                           "document.querySelector('input[name=FILE]').checked = true;"
                                           "document.querySelector('input[type=submit]').click();")));
    text = checkPage(browser, QStringLiteral("4-attach-form"));
    ASSERT_TRUE(text.contains(QLatin1String("Attach a file to"))) << text.toStdString();
    // A script may not set the value of a file field, so the file is chosen through the DevTools
    // connection.
    ASSERT_TRUE(browser.chooseFile(QStringLiteral("#pxfile"), root.filePath(QStringLiteral("report.txt"))));
    // The first TYPE choice is ticked, the "Document" category from prepare().
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('#pxdesc').value = 'The report';"
                                           "document.querySelector('input[name=TYPE]').checked = true;"
                                           "document.querySelector('input[type=submit]').click();")));
    text = checkPage(browser, QStringLiteral("5-topic-with-attachment"));
    EXPECT_TRUE(text.contains(QLatin1String("Quarterly figures"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("One attachment:"))) << text.toStdString();
    // The name is compared without regard to case, here and in the link below, so the server is
    // free to change it.
    EXPECT_TRUE(text.contains(QLatin1String("REPORT.TXT"), Qt::CaseInsensitive)) << text.toStdString();

    // Reply with a quote, from the link of the reading page.
    ASSERT_TRUE(browser.act(QStringLiteral("Array.from(document.links).find(a => a.textContent === 'Reply with quote').click();")));
    text = checkPage(browser, QStringLiteral("6-quoted-reply-form"));
    // The prefilled quote is the value of a text area and need not show up in the text that
    // checkPage() gives, so it is read from the field.
    const QString prefill = browser.eval(QStringLiteral("document.querySelector('#pxbody').value")).toString();
    EXPECT_TRUE(prefill.contains(QLatin1String(" wrote:"))) << prefill.toStdString();
    EXPECT_TRUE(prefill.contains(QLatin1String(">The figures are in.")) || prefill.contains(QLatin1String("> The figures are in.")))
        << prefill.toStdString();
    // The answer is added below the prefilled text instead of replacing it; the later pages are
    // checked for the quote as well as the answer.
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
    // The topic's page shows the reply too. That is why the quoted line with its ">" is expected
    // here next to the original one.
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/read?1,1"))));
    text = checkPage(browser, QStringLiteral("9-read-topic"));
    // The topic with its reply: the body, the attachment, the quote lines.
    EXPECT_TRUE(text.contains(QLatin1String("Please have a look."))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("One attachment:"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String(">The figures are in."))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("Thanks, looks good."))) << text.toStdString();
    const QString link = browser.eval(QStringLiteral("Array.from(document.links).map(a => a.href).find(h => /report/i.test(h)) || ''")).toString();
    // The link must lead into the upload folder. An empty result, when no link mentions the
    // report, fails here as well.
    EXPECT_TRUE(link.endsWith(QLatin1String("/upload/report.txt"), Qt::CaseInsensitive)) << link.toStdString();
    // The link serves the file to the logged-in browser.
    const QString fetched = browser.eval(QStringLiteral("fetch('%1').then(r => r.text())").arg(link), true).toString();
    // The fetch ran inside the page, so it carried the login's cookies, and its promise was waited
    // for. The text must equal the file written at the start of the test.
    EXPECT_EQ(fetched, QStringLiteral("Figures for the quarter.\n"));
    // The browser is stopped before the error log is read, so that it sends no more requests while
    // the log is being judged.
    browser.stop();
    EXPECT_FALSE(log("error.log").contains(QStringLiteral("ERROR"))) << log("error.log").toStdString();
}

// Walks through three stages that build on one another: the wizard creates the user, the directory
// finds her, and the list deletes her. ASSERT guards the steps without which the next page could
// not be reached.
TEST_F(BrowserFlowTest, AddAMemberWithTheWizardFindAndDeleteHim)
{
    shots = qEnvironmentVariable("PARLORIX_SMOKE_SHOTS", root.filePath(QStringLiteral("shots")));
    QDir().mkpath(shots);
    DevTools browser;
    ASSERT_TRUE(browser.start(chromium, profile.path(), root.filePath(QStringLiteral("chromium.log"))))
        << file(QStringLiteral("chromium.log")).toStdString();
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/"))));
    checkPage(browser, QStringLiteral("m1-login"));
    ASSERT_TRUE(submitLogIn(browser, QStringLiteral("admin"), QStringLiteral("s3cret")));
    checkPage(browser, QStringLiteral("m2-board"));

    // The wizard: the introduction, the form, the result.
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/addusers?1"))));
    QString text = checkPage(browser, QStringLiteral("m3-wizard"));
    ASSERT_TRUE(text.contains(QLatin1String("step 1 of 3"))) << text.toStdString();
    ASSERT_TRUE(browser.act(QStringLiteral("Array.from(document.links).find(a => /Next/.test(a.textContent)).click();")));
    text = checkPage(browser, QStringLiteral("m4-form"));
    ASSERT_TRUE(text.contains(QLatin1String("step 2 of 3"))) << text.toStdString();
    // The names are typed in lower case and "Nina Newman" is expected in the result, so the
    // capitals come from the server. The small helper v sets a field by its name.
    ASSERT_TRUE(browser.act(QStringLiteral("const v = (n, x) => document.querySelector('input[name=' + n + ']').value = x;"
                                           "v('LOGIN', 'nina'); v('FIRSTNAME', 'nina'); v('LASTNAME', 'newman');"
                                           "v('PASSWORD', 'a long pass phrase'); v('EMAIL', 'nina@example.com'); v('CITY', 'oslo');"
                                           "document.querySelector('input[type=submit]').click();")));
    text = checkPage(browser, QStringLiteral("m5-added"));
    ASSERT_TRUE(text.contains(QLatin1String("step 3 of 3"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("Nina Newman"))) << text.toStdString();
    // The result page sums up the new user but must not repeat the password.
    EXPECT_FALSE(text.contains(QLatin1String("a long pass phrase")));

    // Find her by last name.
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/users"))));
    checkPage(browser, QStringLiteral("m6-directory"));
    // "wma" sits in the middle of "Newman", so the search by last name has to find parts of a name
    // and not just its beginning.
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('input[name=NAME][value=last]').checked = true;"
                                           "document.querySelector('input[name=SEARCHKEY]').value = 'wma';"
                                           "document.querySelector('input[type=submit][value=Find]').click();")));
    text = checkPage(browser, QStringLiteral("m7-found"));
    // The page uses the same wording for one hit as for several. Exactly one matters here, because
    // the next step clicks the first "Delete" link in the list.
    ASSERT_TRUE(text.contains(QLatin1String("1 members found"))) << text.toStdString();
    ASSERT_TRUE(text.contains(QLatin1String("Newman"))) << text.toStdString();

    // Delete her from the list, with the confirmation.
    ASSERT_TRUE(browser.act(QStringLiteral("Array.from(document.links).find(a => a.textContent === 'Delete').click();")));
    text = checkPage(browser, QStringLiteral("m8-confirm"));
    ASSERT_TRUE(text.contains(QLatin1String("for good?"))) << text.toStdString();
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('#confirm').click();")));
    text = checkPage(browser, QStringLiteral("m9-deleted"));
    EXPECT_TRUE(text.contains(QLatin1String("Nina Newman (user id #"))) << text.toStdString();
    // Lists the names under the letter N. She was the one user there, the administrator being
    // Lovelace, so the list has to be empty now.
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
    // The password is typed twice, as the form has a field for the repetition.
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('#login').value = 'nina';"
                                           "document.querySelector('#firstname').value = 'Nina';"
                                           "document.querySelector('#lastname').value = 'New';"
                                           "document.querySelector('#password1').value = 'a long pass phrase';"
                                           "document.querySelector('#password2').value = 'a long pass phrase';"
                                           "document.querySelector('#email').value = 'nina@example.com';"
                                           "document.querySelector('#register').click();")));
    text = checkPage(browser, QStringLiteral("r3-registered"));
    // The conference's name shows that registering ends on the board's page with the new user let
    // in, so the profile can be opened next without logging in.
    EXPECT_TRUE(text.contains(QLatin1String("General"))) << text.toStdString();

    // Edit the profile: hostile text stays text.
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/edituser"))));
    text = checkPage(browser, QStringLiteral("r4-edit"));
    ASSERT_TRUE(text.contains(QLatin1String("Profile"))) << text.toStdString();
    // Put into the page unescaped, "</textarea>" would end the edit field early, and the script
    // after it would run as part of the page.
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('#city').value = 'Bergen';"
                                           "document.querySelector('#bio').value = '<b>Hello</b> </textarea><script>alert(1)</script>';"
                                           "document.querySelector('#save').click();")));
    text = checkPage(browser, QStringLiteral("r5-saved"));
    EXPECT_TRUE(text.contains(QLatin1String("The profile is saved."))) << text.toStdString();
    // The city is read from the reloaded form's field, since a field's value is not part of the
    // page's text.
    EXPECT_EQ(browser.eval(QStringLiteral("document.querySelector('#city').value")).toString(), QStringLiteral("Bergen"));

    // The public profile.
    const QString id = browser.eval(QStringLiteral("document.forms[0].action.split('?')[1]")).toString();
    // The form's address ends in "?" and the user's number, and the part after the "?" is taken.
    // An empty one would ask for the profile of nobody.
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/userpeek?") + id)));
    text = checkPage(browser, QStringLiteral("r6-peek"));
    EXPECT_TRUE(text.contains(QLatin1String("Bergen"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("Hello"))) << text.toStdString();
    // The word "Hello" was found above, so the text was not simply dropped; here no script element
    // may have come of it.
    EXPECT_EQ(browser.eval(QStringLiteral("document.querySelectorAll('#bio script').length")).toInt(), 0);
    browser.stop();
    EXPECT_FALSE(log("error.log").contains(QStringLiteral("ERROR"))) << log("error.log").toStdString();
}

// Search finds a message, and its result leads to it.
TEST_F(BrowserFlowTest, SearchClickAResultAndReadIt)
{
    DevTools browser;
    start(browser);
    logIn(browser, QStringLiteral("admin"), QStringLiteral("s3cret"));
    // The empty conference's name leads to the new-topic form.
    QString text = postTopic(browser, QStringLiteral("General"), QStringLiteral("Quarterly figures"),
                             QStringLiteral("The figures are in.\nPlease have a look."), QStringLiteral("s1-topic"));
    // The message has to exist before the search makes sense, so a failed posting ends the test
    // here.
    ASSERT_TRUE(text.contains(QLatin1String("Please have a look."))) << text.toStdString();

    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/"))));
    checkPage(browser, QStringLiteral("s2-board"));
    text = follow(browser, QStringLiteral("/search$"), QStringLiteral("Search"), QStringLiteral("s3-search-form"));
    // The search word is in lower case while the subject begins with a capital, so a hit also
    // shows that case does not matter.
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('#text').value = 'quarterly';"
                                           "document.querySelector('#both').checked = true;"
                                           "document.querySelector('input[type=submit]').click();")));
    text = checkPage(browser, QStringLiteral("s4-results"));
    EXPECT_TRUE(text.contains(QLatin1String("Quarterly figures"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1String("Board not found"))) << text.toStdString();

    // The pattern asks for the board's alias in the address. A result linking to another board or
    // to none would not match, and follow() would report the missing link.
    text = follow(browser, QStringLiteral("/~admin/read\\?\\d+,\\d+$"), QStringLiteral("Quarterly figures"), QStringLiteral("s5-result-read"));
    EXPECT_TRUE(text.contains(QLatin1String("Please have a look."))) << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1String("Board not found"))) << text.toStdString();
    // Still logged in: the result did not cost the login.
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/"))));
    text = checkPage(browser, QStringLiteral("s6-still-in"));
    // The name is checked and not just the absence of a login form, so the session must still be
    // the administrator's own.
    EXPECT_TRUE(text.contains(QLatin1String("Logged in as Ada Lovelace."))) << text.toStdString();
    browser.stop();
    EXPECT_FALSE(log("error.log").contains(QStringLiteral("ERROR"))) << log("error.log").toStdString();
}

// A deleted message goes to the archive; its moderator finds it there from
// the conference's pages, reads it and puts it back.
TEST_F(BrowserFlowTest, ArchiveAMessageAndPutItBack)
{
    DevTools browser;
    start(browser);
    logIn(browser, QStringLiteral("admin"), QStringLiteral("s3cret"));
    // The first topic is there to stay: with it the conference is not empty when the second one is
    // deleted. It also changes the link to the form from "General" to "New topic".
    postTopic(browser, QStringLiteral("General"), QStringLiteral("Keep this"), QStringLiteral("The topic stays."), QStringLiteral("a1-topic"));
    postTopic(browser, QStringLiteral("New topic"), QStringLiteral("Old news"), QStringLiteral("Yesterday's figures."),
              QStringLiteral("a2-second-topic"));
    // The browser is still on the page that followed the second posting, so the "Delete" link
    // found there belongs to "Old news".
    QString text = follow(browser, QStringLiteral("/delete\\?\\d+,\\d+$"), QStringLiteral("Delete"), QStringLiteral("a3-confirm"));
    // The form is picked by its address, because the page may hold other forms with a submit
    // button of their own.
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('form[action*=deletemsgyes] input[type=submit]').click();")));
    text = checkPage(browser, QStringLiteral("a4-deleted"));

    // From the board's administration to the conference's archive.
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/"))));
    checkPage(browser, QStringLiteral("a5-board"));
    follow(browser, QStringLiteral("/options$"), QStringLiteral("More"), QStringLiteral("a6-more"));
    follow(browser, QStringLiteral("/admin$"), QStringLiteral("Administration"), QStringLiteral("a7-console"));
    follow(browser, QStringLiteral("/admin\\?conferences$"), QStringLiteral("Conferences"), QStringLiteral("a8-conferences"));
    // The archive may be linked from the list of conferences or from the edit page of conference
    // 1, and either way is accepted.
    text = followPerhapsVia(browser, QStringLiteral("/confedit\\?1$"), QStringLiteral("/archive\\?1$"), QStringLiteral("a9-archive"));
    ASSERT_TRUE(text.contains(QLatin1String("Old news"))) << text.toStdString();

    // A single message was deleted, so the first link to an archived message is the right one.
    text = follow(browser, QStringLiteral("/archiveview\\?\\d+$"), QStringLiteral("."), QStringLiteral("a10-archived-message"));
    EXPECT_TRUE(text.contains(QLatin1String("Yesterday's figures."))) << text.toStdString();
    // The control may be an input, whose label is its value, or a button, whose label is its text,
    // so both are searched.
    ASSERT_TRUE(browser.act(QStringLiteral("Array.from(document.querySelectorAll('input[type=submit], button'))"
                                           ".find(b => /put .*back/i.test(b.value || b.textContent)).click();")));
    text = checkPage(browser, QStringLiteral("a11-put-back"));
    EXPECT_FALSE(text.contains(QLatin1String("Board not found"))) << text.toStdString();

    // Back in the conference.
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/"))));
    text = checkPage(browser, QStringLiteral("a12-board"));
    // The list shows one conference open at a time; after the visits to the
    // console none is, so the conference is opened first.
    if (linkTo(browser, QStringLiteral("/read\\?\\d+,1$"), QStringLiteral("Old news")).isEmpty())
        follow(browser, QStringLiteral("/expand\\?1#"), QStringLiteral("."), QStringLiteral("a13-expand"));
    // The pattern fixes the conference but takes any message number, so the test does not depend
    // on the message getting its old number back.
    text = follow(browser, QStringLiteral("/read\\?\\d+,1$"), QStringLiteral("Old news"), QStringLiteral("a14-read-again"));
    EXPECT_TRUE(text.contains(QLatin1String("Yesterday's figures."))) << text.toStdString();
    browser.stop();
    EXPECT_FALSE(log("error.log").contains(QStringLiteral("ERROR"))) << log("error.log").toStdString();
}

// The system administrator's console leads to the wizard that adds users.
TEST_F(BrowserFlowTest, AddAUserFromTheConsole)
{
    DevTools browser;
    start(browser);
    logIn(browser, QStringLiteral("admin"), QStringLiteral("s3cret"));
    follow(browser, QStringLiteral("/options$"), QStringLiteral("More"), QStringLiteral("u1-more"));
    follow(browser, QStringLiteral("/admin$"), QStringLiteral("Administration"), QStringLiteral("u2-console"));
    QString text = follow(browser, QStringLiteral("/addusers"), QStringLiteral("."), QStringLiteral("u3-wizard"));
    // The console may lead to the introduction or straight to the form. The "Next" link is
    // followed only when step 2 is not on the page yet, and the assertion after it covers both
    // ways.
    if (!text.contains(QLatin1String("step 2 of 3")))
        text = follow(browser, QStringLiteral("/addusers"), QStringLiteral("Next"), QStringLiteral("u4-form"));
    ASSERT_TRUE(text.contains(QLatin1String("step 2 of 3"))) << text.toStdString();
    ASSERT_TRUE(browser.act(QStringLiteral("const v = (n, x) => document.querySelector('input[name=' + n + ']').value = x;"
                                           "v('LOGIN', 'olaf'); v('FIRSTNAME', 'Olaf'); v('LASTNAME', 'Oak');"
                                           "v('PASSWORD', 'a long pass phrase'); v('EMAIL', 'olaf@example.com');"
                                           "document.querySelector('input[type=submit]').click();")));
    text = checkPage(browser, QStringLiteral("u5-added"));
    EXPECT_TRUE(text.contains(QLatin1String("step 3 of 3"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("Olaf Oak"))) << text.toStdString();
    // The administrator's browser is closed first; what follows has to work with the new user's
    // login alone.
    browser.stop();

    // He logs in with it.
    DevTools his;
    // A profile of its own keeps the administrator's cookies out. With the shared one the page
    // could show his session instead of a new login.
    QTemporaryDir hisProfile;
    ASSERT_TRUE(his.start(chromium, hisProfile.path(), root.filePath(QStringLiteral("chromium2.log"))));
    ASSERT_TRUE(his.go(url(QStringLiteral("/~admin/"))));
    ASSERT_TRUE(submitLogIn(his, QStringLiteral("olaf"), QStringLiteral("a long pass phrase")));
    text = checkPage(his, QStringLiteral("u6-his-board"));
    // The full name proves that the password from the wizard works and that it opened the new
    // account.
    EXPECT_TRUE(text.contains(QLatin1String("Logged in as Olaf Oak."))) << text.toStdString();
    his.stop();
}

// A private conference's members are chosen from its edit page.
class PrivateConferenceBrowserTest : public BrowserFlowTest {
protected:
    void prepare() override
    {
        // The base step stays necessary, since the pages of this test are checked for broken
        // images as well.
        BrowserFlowTest::prepare();
        sql(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, Layout, BoardID, Verified) "
                           "VALUES (10, 'pia', 'Pia', 'Park', ?, 'pia@example.org', 0, 1, 1)"),
            {HashPassword(QStringLiteral("pw"))});
        // Makes her a member of board 1. The conference's list of people to choose from is
        // expected to hold her.
        sql(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (1, 10)"));
    }
};

TEST_F(PrivateConferenceBrowserTest, ChooseTheMembersOfAPrivateConference)
{
    DevTools browser;
    start(browser);
    logIn(browser, QStringLiteral("admin"), QStringLiteral("s3cret"));
    follow(browser, QStringLiteral("/options$"), QStringLiteral("More"), QStringLiteral("p1-more"));
    follow(browser, QStringLiteral("/admin$"), QStringLiteral("Administration"), QStringLiteral("p2-console"));
    // The link to the form for a new conference may sit on the console or on its page of
    // conferences, hence the detour if needed.
    QString text = followPerhapsVia(browser, QStringLiteral("/admin\\?conferences$"), QStringLiteral("/addconference"),
                                    QStringLiteral("p3-add-form"));
    ASSERT_TRUE(browser.act(QStringLiteral("document.querySelector('#name').value = 'Inner circle';"
                                           "document.querySelector('input[name=isPrivate]').checked = true;"
                                           "document.querySelector('input[type=submit]').click();")));
    text = checkPage(browser, QStringLiteral("p4-added"));
    ASSERT_TRUE(text.contains(QLatin1String("Inner circle"))) << text.toStdString();

    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/"))));
    checkPage(browser, QStringLiteral("p5-board"));
    follow(browser, QStringLiteral("/options$"), QStringLiteral("More"), QStringLiteral("p6-more"));
    follow(browser, QStringLiteral("/admin$"), QStringLiteral("Administration"), QStringLiteral("p7-console"));
    follow(browser, QStringLiteral("/admin\\?conferences$"), QStringLiteral("Conferences"), QStringLiteral("p8-conferences"));
    // The installation comes with conference 1, so the one just added is number 2. The address of
    // the edit page and that of the member page both rely on this.
    text = follow(browser, QStringLiteral("/confedit\\?2$"), QStringLiteral("."), QStringLiteral("p9-edit"));
    text = follow(browser, QStringLiteral("/userselect\\?2$"), QStringLiteral("."), QStringLiteral("p10-members"));
    // The option is set for each entry, so one that was already selected is cleared and only Pia
    // is moved. The "add" button is looked up in the same form as the list.
    ASSERT_TRUE(browser.act(QStringLiteral("const w = document.querySelector('select[name=without]');"
                                           "Array.from(w.options).forEach(o => o.selected = /Pia/.test(o.textContent));"
                                           "w.form.querySelector('input[name=add]').click();")));
    text = checkPage(browser, QStringLiteral("p11-chosen"));
    // Checks the list of chosen members itself: her name in the page's text would not tell in
    // which of the two lists she stands.
    EXPECT_EQ(browser.eval(QStringLiteral("Array.from(document.querySelector('select[name=with]').options).some(o => /Pia/.test(o.textContent))"))
                  .toBool(),
              true)
        << text.toStdString();
    browser.stop();

    // Pia now sees the conference.
    DevTools hers;
    // Pia gets a fresh profile, so that she does not see the conference by way of the
    // administrator's login.
    QTemporaryDir herProfile;
    ASSERT_TRUE(hers.start(chromium, herProfile.path(), root.filePath(QStringLiteral("chromium2.log"))));
    ASSERT_TRUE(hers.go(url(QStringLiteral("/~admin/"))));
    ASSERT_TRUE(submitLogIn(hers, QStringLiteral("pia"), QStringLiteral("pw")));
    text = checkPage(hers, QStringLiteral("p12-her-board"));
    // The conference is private, so its name on her page shows that being chosen gave her access.
    EXPECT_TRUE(text.contains(QLatin1String("Inner circle"))) << text.toStdString();
    hers.stop();
}

// The built-in chat in a browser: the frameset of a room, a line typed into
// the bar, and the message frame showing it after its reload.
class ChatBrowserFlowTest : public BrowserFlowTest {
protected:
    void prepare() override
    {
        BrowserFlowTest::prepare();
        for (const char* folder : {"HTML/Chat", "images/chat"}) {
            // The folders are made first, because QFile::copy() does not create them. It does not
            // overwrite a file that is already there either.
            QDir().mkpath(root.filePath(QLatin1String(folder)));
            const QString from = QStringLiteral(PARLORIX_SOURCE_DIR "/") + QLatin1String(folder);
            // Copies the files lying directly in the source folder; folders inside it are left
            // out.
            for (const QString& f : QDir(from).entryList(QDir::Files))
                QFile::copy(from + QLatin1Char('/') + f, root.filePath(QLatin1String(folder) + QLatin1Char('/') + f));
        }
        // The chat runs on a board of its own, number 2 with alias "chat", which is why this
        // test's addresses begin with "/~chat/". Ann and the conference below both refer to this
        // number.
        sql(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff, ChatMode) "
                           "VALUES (2, 'chat', 'Chat Board', 'm@example.org', '/', 2)"));
        sql(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, Layout, BoardID) "
                           "VALUES (10, 'ann', 'Ann', 'Lee', ?, 'ann@example.org', 0, 2)"),
            {HashPassword(QStringLiteral("pw"))});
        sql(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (2, 10)"));
        // Conference 21 is the room that the test opens with "chat?21", and its name "Lobby" is
        // part of the expected greeting.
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
    ASSERT_TRUE(submitLogIn(browser, QStringLiteral("ann"), QStringLiteral("pw")));

    ASSERT_TRUE(browser.go(url(QStringLiteral("/~chat/chat?21"))));
    QString text = checkPage(browser, QStringLiteral("chat-1-frameset"));
    // The greeting stands in one of the frames and is found because checkPage() joins the text of
    // the page and its frames.
    EXPECT_TRUE(text.contains(QLatin1String("Welcome to \"Lobby\", Ann."))) << text.toStdString();

    // Run with eval() and not act(), since sending the bar's form loads a frame and leaves the top
    // page where it is. The typed ":)" is there for the smiley check at the end.
    browser.eval(QStringLiteral("const bar = window.frames.RefreshBar.document;"
                                "bar.forms.bar.message.value = 'Hello from the bar :)';"
                                "bar.forms.bar.submit();"));
    // The bar comes back and has the message frame catch up.
    bool shown = false;
    // Up to 300 looks at 100 ms apart, about 30 s. The message frame may be reloading at that
    // moment and have no body, so an empty text stands in and the loop tries again.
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
    // Waits up to about 5 s (100 rounds of 50 ms). A frame without images passes at once, as
    // every() is true for an empty list.
    for (int i = 0; i < 100 && !loaded; ++i) {
        loaded = browser.eval(QStringLiteral("Array.from(window.frames.Messages.document.images).every(i => i.complete)")).toBool();
        if (!loaded)
            QThread::msleep(50);
    }
    text = checkPage(browser, QStringLiteral("chat-2-line"));
    EXPECT_TRUE(text.contains(QLatin1String("Hello from the bar"))) << text.toStdString();
    // The ":)" must have become a picture. The address is matched by its end, so the path before
    // "chat/smiley.gif" does not matter.
    EXPECT_TRUE(browser.eval(QStringLiteral("window.frames.Messages.document.querySelector('img[src$=\"chat/smiley.gif\"]') !== null")).toBool());
    browser.stop();
    EXPECT_FALSE(log("error.log").contains(QStringLiteral("ERROR"))) << log("error.log").toStdString();
}

}   // namespace
