// Template scripts in the real pxserver: the login page's template holds a
// script block.
#include "QtPrinters.h"
#include "E2eSupport.h"

#include "common/Registry.h"

#include <QElapsedTimer>

namespace {

using namespace e2e;

class ScriptServerTest : public ServerTest {
protected:
    void prepare() override
    {
        // Registry calls made in the test process now go to the settings file under root, so this
        // must come before the ValueAdd below.
        Registry::setFile(root.filePath(QStringLiteral("parlorix.ini")));
        ASSERT_TRUE(ValueAdd(Registry::MainKey, QStringLiteral("Language"), Registry::String, QStringLiteral("JavaScript")));
        QDir().mkpath(root.filePath(QStringLiteral("bin/scripts")));
    }
    QByteArray loginPage() { return get("/~admin"); }
};

TEST_F(ScriptServerTest, BlocksRunAndRunawayScriptsAreStopped)
{
    // In plain JavaScript `typeof` gives "undefined" for a name that does not exist instead of
    // throwing, so the script can report that it has no console object.
    write(QStringLiteral("bin/scripts/hi.js"),
          "function Main() { response.send('script on ' + board.getAlias + ', ' + typeof console); }");
    write(QStringLiteral("bin/scripts/loop.js"), "function Main() { for (;;) {} }");
    // The square brackets pin the place: the check below matches only if the script's output, and
    // nothing else, stands where the tag was.
    write(QStringLiteral("HTML/LOGIN.HTML"),
          "<html><body>[<px-script virtual=\"/scripts/hi.js\">]<form><input name=\"Pass\"></form></body></html>");
    const QByteArray page = loginPage();
    EXPECT_TRUE(page.contains("[script on admin, undefined]")) << page.toStdString();

    // The path has no leading slash here, unlike the first template; both forms must lead to
    // bin/scripts.
    write(QStringLiteral("HTML/LOGIN.HTML"), "<html><body><px-script virtual=\"scripts/loop.js\"></body></html>");
    QElapsedTimer clock;
    clock.start();
    const QByteArray stopped = loginPage();
    // An error status on the first line means that no part of the page went out before the script
    // was stopped.
    EXPECT_TRUE(stopped.startsWith("HTTP/1.0 500 Internal Error")) << stopped.toStdString();
    EXPECT_TRUE(stopped.contains("Parlorix Scripting Error"));
    EXPECT_TRUE(stopped.contains("<b>LOOP.JS</b>"));
    // The lower bound shows that the loop really ran up to its limit, with 100 ms of slack.
    EXPECT_GE(clock.elapsed(), 1900);   // the default limit of 2 seconds
    EXPECT_LT(clock.elapsed(), 6000);

    // The server goes on serving.
    write(QStringLiteral("HTML/LOGIN.HTML"), "<html><body>[<px-script virtual=\"scripts/hi.js\">]</body></html>");
    EXPECT_TRUE(loginPage().contains("[script on admin, undefined]"));
}

}   // namespace
