// Smoke test in a real browser: headless Chromium loads the conference list
// and a reading page of pxserver. The pages must load without console errors
// and every image they name must be served. Skipped when Chromium is not
// installed (Debian package "chromium").
#include "QtPrinters.h"
#include "E2eSupport.h"

#include <QProcess>
#include <QRegularExpression>

namespace {

using namespace e2e;

class BrowserSmokeTest : public BrowserServerTest {
protected:
    void prepare() override
    {
        copyShippedImages();
        seed();
        // Visitors of the board get the frames layout.
        QFile ini(root.filePath(QStringLiteral("parlorix.ini")));
        ASSERT_TRUE(ini.open(QIODevice::Append));
        ini.write("[Guest]\nLayout=1\n");
        ini.close();
    }

    // Board 2 "open" without login: conference 21 with a topic and a reply.
    void seed()
    {
        sql(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff, AuthMode, Color1) "
                           "VALUES (2, 'open', 'Open Board', 'm@example.org', '/', 2, '#FFFFFF')"));
        sql(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (21, 2, 'Lobby', 0, 1)"));
        sql(QStringLiteral("INSERT INTO Users_Msgs (UserID, Name, Email) VALUES (1, 'Visitor <b>', 'v@example.org')"));
        sql(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, Verified) "
                           "VALUES (1, 21, 1, 0, 'Welcome <script>alert(1)</script>', 1)"));
        sql(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, Verified) VALUES (2, 21, 1, 1, 'Thanks', 1)"));
        for (int id : {1, 2})
            write(QStringLiteral("confs/21/%1.HTM").arg(id), "<p>Hello from the smoke test.</p>\r\n");
    }

    struct Load {
        QString dom;
        QString console;   // the browser's log lines about the page's console
        bool finished = false;
    };
    Load load(const QString& path, const QString& screenshot = QString())
    {
        QProcess browser;
        QStringList args = {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                            QStringLiteral("--no-first-run"), QStringLiteral("--disable-extensions"),
                            QStringLiteral("--enable-logging=stderr"), QStringLiteral("--v=0"),
                            QStringLiteral("--user-data-dir=") + profile.path(), QStringLiteral("--window-size=1000,700")};
        args << (screenshot.isEmpty() ? QStringLiteral("--dump-dom") : QStringLiteral("--screenshot=") + screenshot);
        args << QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
        browser.start(chromium, args);
        Load l;
        l.finished = browser.waitForFinished(60000);
        if (!l.finished)
            browser.kill();
        l.dom = QString::fromUtf8(browser.readAllStandardOutput());
        EXPECT_FALSE(l.dom.contains(QLatin1String("INVALID TAG"))) << path.toStdString() << "\n"
                                                                   << l.dom.toStdString();
        for (const QString& line : QString::fromUtf8(browser.readAllStandardError()).split(QLatin1Char('\n')))
            if (line.contains(QLatin1String("CONSOLE")) || line.contains(QLatin1String("Failed to load resource")))
                l.console += line + QLatin1Char('\n');
        return l;
    }

    // Every image the page names is served as a GIF.
    void expectImagesServed(const QString& dom)
    {
        static const QRegularExpression img(QStringLiteral("<img[^>]*\\ssrc=\"([^\"]+)\""));
        int images = 0;
        for (auto it = img.globalMatch(dom); it.hasNext();) {
            const QString src = it.next().captured(1);
            ++images;
            const QByteArray got = exchange(port, "GET " + src.toUtf8() + " HTTP/1.0\r\n\r\n");
            EXPECT_TRUE(got.startsWith("HTTP/1.0 200")) << src.toStdString() << "\n"
                                                        << got.left(200).toStdString();
            EXPECT_TRUE(got.contains("\r\n\r\nGIF89a")) << src.toStdString();
        }
        EXPECT_GT(images, 0);
    }
};

TEST_F(BrowserSmokeTest, ConferenceListAndReadingPageLoadCleanly)
{
    Load list = load(QStringLiteral("/~open/expand?21"));
    ASSERT_TRUE(list.finished);
    EXPECT_TRUE(list.dom.contains(QLatin1String("Lobby"))) << list.dom.toStdString();
    EXPECT_TRUE(list.dom.contains(QLatin1String("Welcome &lt;script&gt;"))) << list.dom.toStdString();
    EXPECT_TRUE(list.console.isEmpty()) << list.console.toStdString();
    expectImagesServed(list.dom);

    Load read = load(QStringLiteral("/~open/read?1,21"));
    ASSERT_TRUE(read.finished);
    EXPECT_TRUE(read.dom.contains(QLatin1String("Hello from the smoke test."))) << read.dom.toStdString();
    EXPECT_TRUE(read.dom.contains(QLatin1String("Visitor &lt;b&gt;"))) << read.dom.toStdString();
    EXPECT_TRUE(read.console.isEmpty()) << read.console.toStdString();

    // The frames page of the conference list and its three frames.
    Load frames = load(QStringLiteral("/~open/"));
    ASSERT_TRUE(frames.finished);
    EXPECT_TRUE(frames.dom.contains(QLatin1String("name=\"messages\""))) << frames.dom.toStdString();
    EXPECT_TRUE(frames.console.isEmpty()) << frames.console.toStdString();

    // A picture for a person to look at when the layout changes:
    // PARLORIX_SMOKE_SHOTS names a folder to keep the screenshots in.
    const QString shots = qEnvironmentVariable("PARLORIX_SMOKE_SHOTS");
    if (!shots.isEmpty()) {
        QDir().mkpath(shots);
        load(QStringLiteral("/~open/expand?21"), shots + QStringLiteral("/conference-list.png"));
        load(QStringLiteral("/~open/read?1,21"), shots + QStringLiteral("/reading-page.png"));
        load(QStringLiteral("/~open/"), shots + QStringLiteral("/frames.png"));
    }
}

}   // namespace
