// A user's road in a real browser: headless Chromium, driven over its
// DevTools protocol, logs in to a fresh installation, posts a topic with an
// attachment, replies with a quote and reads both messages. Every page must
// load without console errors or broken images and show no template tags.
// Skipped when Chromium is not installed (Debian package "chromium").
// PARLORIX_SMOKE_SHOTS names a folder to keep the screenshots in.
#include "QtPrinters.h"
#include "E2eSupport.h"

#include "server/data/User.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace e2e;

// Chromium with its DevTools protocol on a pipe: the browser reads commands
// from its fd 3 and writes answers and events to its fd 4, each a JSON text
// ended by a NUL byte. One page target, attached in flat mode.
class DevTools {
public:
    ~DevTools() { stop(); }

    bool start(const QString& chromium, const QString& profile, const QString& errorLog)
    {
        int toBrowser[2], fromBrowser[2];
        if (::pipe(toBrowser) != 0 || ::pipe(fromBrowser) != 0)
            return false;
        // Above 3 and 4, so that moving them there cannot close one another.
        int high[4];
        for (int i = 0; i < 2; ++i) {
            high[i] = ::fcntl(toBrowser[i], F_DUPFD_CLOEXEC, 10);
            high[2 + i] = ::fcntl(fromBrowser[i], F_DUPFD_CLOEXEC, 10);
            ::close(toBrowser[i]);
            ::close(fromBrowser[i]);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, high[0], 3);
        posix_spawn_file_actions_adddup2(&actions, high[3], 4);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const QByteArray logPath = errorLog.toLocal8Bit();
        posix_spawn_file_actions_addopen(&actions, 2, logPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        QList<QByteArray> args = {chromium.toLocal8Bit(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                  "--disable-extensions", "--disable-background-networking", "--remote-debugging-pipe",
                                  "--user-data-dir=" + profile.toLocal8Bit(), "--window-size=1000,800", "about:blank"};
        std::vector<char*> argv;
        for (QByteArray& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(high[0]);
        ::close(high[3]);
        out = high[1];
        in = high[2];
        if (rc != 0) {
            pid = -1;
            return false;
        }
        const QJsonObject created = call(QStringLiteral("Target.createTarget"), {{QStringLiteral("url"), QStringLiteral("about:blank")}});
        const QString target = created[QLatin1String("result")][QLatin1String("targetId")].toString();
        const QJsonObject attached = call(QStringLiteral("Target.attachToTarget"),
                                          {{QStringLiteral("targetId"), target}, {QStringLiteral("flatten"), true}});
        session = attached[QLatin1String("result")][QLatin1String("sessionId")].toString();
        if (session.isEmpty())
            return false;
        for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable"})
            if (!call(QString::fromLatin1(domain)).contains(QLatin1String("result")))
                return false;
        return true;
    }

    void stop()
    {
        if (out >= 0 && pid > 0)
            call(QStringLiteral("Browser.close"), {}, 5000, false);
        if (out >= 0)
            ::close(out);
        if (in >= 0)
            ::close(in);
        out = in = -1;
        if (pid > 0) {
            // The browser ends once its pipe closes; kill it if it lingers.
            QDeadlineTimer wait(5000);
            int status = 0;
            while (::waitpid(pid, &status, WNOHANG) == 0 && !wait.hasExpired())
                ::usleep(50000);
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            pid = -1;
        }
    }

    // One command; the whole answer ("result" or "error"), empty on timeout.
    QJsonObject call(const QString& method, const QJsonObject& params = {}, int timeoutMs = 20000, bool inPage = true)
    {
        const int id = nextId++;
        QJsonObject message{{QStringLiteral("id"), id}, {QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
        if (inPage && !session.isEmpty())
            message[QStringLiteral("sessionId")] = session;
        const QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\0';
        for (qsizetype sent = 0; sent < bytes.size();) {
            const ssize_t n = ::write(out, bytes.constData() + sent, size_t(bytes.size() - sent));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return {};
            sent += n;
        }
        QDeadlineTimer deadline(timeoutMs);
        QJsonObject got;
        while (next(got, deadline)) {
            if (got[QLatin1String("id")].toInt(-1) == id)
                return got;
        }
        return {};
    }

    // Runs a script in the page and gives its value (that of its promise
    // when `await` is set).
    QJsonValue eval(const QString& script, bool await = false)
    {
        const QJsonObject answer = call(QStringLiteral("Runtime.evaluate"), {{QStringLiteral("expression"), script},
                                                                             {QStringLiteral("returnByValue"), true},
                                                                             {QStringLiteral("awaitPromise"), await}});
        const QJsonObject result = answer[QLatin1String("result")].toObject();
        if (result.contains(QLatin1String("exceptionDetails")))
            problems << QStringLiteral("script failed: ") + script;
        return result[QLatin1String("result")][QLatin1String("value")];
    }

    // Runs a script that leads to a new page and waits until it has loaded.
    bool act(const QString& script)
    {
        events.clear();
        eval(script);
        return waitFor(QStringLiteral("Page.loadEventFired"));
    }
    bool go(const QString& url)
    {
        events.clear();
        call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), url}});
        return waitFor(QStringLiteral("Page.loadEventFired"));
    }

    // Gives the selected file input a file, as the file chooser would.
    bool chooseFile(const QString& selector, const QString& path)
    {
        const QJsonObject found = call(QStringLiteral("Runtime.evaluate"),
                                       {{QStringLiteral("expression"), QStringLiteral("document.querySelector('%1')").arg(selector)}});
        const QString object = found[QLatin1String("result")][QLatin1String("result")][QLatin1String("objectId")].toString();
        if (object.isEmpty())
            return false;
        const QJsonObject set = call(QStringLiteral("DOM.setFileInputFiles"),
                                     {{QStringLiteral("files"), QJsonArray{path}}, {QStringLiteral("objectId"), object}});
        return set.contains(QLatin1String("result"));
    }

    QByteArray screenshot()
    {
        const QJsonObject shot = call(QStringLiteral("Page.captureScreenshot"), {{QStringLiteral("format"), QStringLiteral("png")}});
        return QByteArray::fromBase64(shot[QLatin1String("result")][QLatin1String("data")].toString().toLatin1());
    }

    // What the page's console and the browser's log reported as errors.
    QStringList problems;

private:
    bool waitFor(const QString& method, int timeoutMs = 20000)
    {
        QDeadlineTimer deadline(timeoutMs);
        QJsonObject got;
        while (!events.contains(method)) {
            if (!next(got, deadline))
                return false;
        }
        return true;
    }

    // The next message from the browser; events are noted on the way.
    bool next(QJsonObject& message, const QDeadlineTimer& deadline)
    {
        for (;;) {
            const qsizetype end = buffer.indexOf('\0');
            if (end >= 0) {
                message = QJsonDocument::fromJson(buffer.left(end)).object();
                buffer.remove(0, end + 1);
                if (message.contains(QLatin1String("method")))
                    note(message);
                return true;
            }
            pollfd p{in, POLLIN, 0};
            const int ready = ::poll(&p, 1, int(qMax<qint64>(0, deadline.remainingTime())));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            char chunk[65536];
            const ssize_t n = ::read(in, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            buffer.append(chunk, n);
        }
    }

    void note(const QJsonObject& event)
    {
        const QString method = event[QLatin1String("method")].toString();
        const QJsonObject params = event[QLatin1String("params")].toObject();
        events << method;
        if (method == QLatin1String("Runtime.consoleAPICalled")) {
            const QString type = params[QLatin1String("type")].toString();
            if (type == QLatin1String("error") || type == QLatin1String("assert"))
                problems << QStringLiteral("console %1: %2").arg(type, QString::fromUtf8(QJsonDocument(params[QLatin1String("args")].toArray()).toJson()));
        } else if (method == QLatin1String("Runtime.exceptionThrown")) {
            problems << QStringLiteral("exception: ") + QString::fromUtf8(QJsonDocument(params).toJson(QJsonDocument::Compact));
        } else if (method == QLatin1String("Log.entryAdded")) {
            const QJsonObject entry = params[QLatin1String("entry")].toObject();
            if (entry[QLatin1String("level")].toString() == QLatin1String("error"))
                problems << entry[QLatin1String("text")].toString() + QLatin1Char(' ') + entry[QLatin1String("url")].toString();
        }
    }

    pid_t pid = -1;
    int out = -1;
    int in = -1;
    int nextId = 1;
    QString session;
    QByteArray buffer;
    QStringList events;
};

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
        EXPECT_FALSE(html.contains(QLatin1String("<px-"), Qt::CaseInsensitive)) << shot.toStdString() << "\n" << html.toStdString();
        EXPECT_FALSE(html.contains(QLatin1String("INVALID TAG"))) << shot.toStdString();
        const QJsonArray broken = browser
                                      .eval(documents + QStringLiteral(".flatMap(d => Array.from(d.images))"
                                                                       ".filter(i => !i.complete || i.naturalWidth === 0).map(i => i.src)"))
                                      .toArray();
        EXPECT_TRUE(broken.isEmpty()) << shot.toStdString() << ": " << QJsonDocument(broken).toJson().toStdString();
        EXPECT_TRUE(browser.problems.isEmpty()) << shot.toStdString() << ":\n" << browser.problems.join('\n').toStdString();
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
    for (int i = 0; i < 100 && !shown; ++i) {
        QThread::msleep(100);
        shown = browser.eval(QStringLiteral("(window.frames.Messages.document.body || {innerText: ''}).innerText"
                                            ".includes('Hello from the bar')")).toBool();
    }
    EXPECT_TRUE(shown);
    text = checkPage(browser, QStringLiteral("chat-2-line"));
    EXPECT_TRUE(text.contains(QLatin1String("Hello from the bar"))) << text.toStdString();
    EXPECT_TRUE(browser.eval(QStringLiteral("window.frames.Messages.document.querySelector('img[src$=\"chat/smiley.gif\"]') !== null")).toBool());
    browser.stop();
    EXPECT_FALSE(log("error.log").contains(QStringLiteral("ERROR"))) << log("error.log").toStdString();
}

} // namespace
