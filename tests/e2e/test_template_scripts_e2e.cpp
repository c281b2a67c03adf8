// Template scripts in the real pxserver: the login page's template holds a
// script block.
#include "QtPrinters.h"
#include "E2eSupport.h"

#include "common/Registry.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace e2e;

class ScriptServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp();
        ASSERT_TRUE(root.isValid());
        port = freePort();
        layOut(root, port);
        Registry::setFile(root.filePath(QStringLiteral("parlorix.ini")));
        ASSERT_TRUE(ValueAdd(Registry::MainKey, QStringLiteral("Language"), Registry::String, QStringLiteral("JavaScript")));
        QDir().mkpath(root.filePath(QStringLiteral("bin/scripts")));
        server.setProgram(root.filePath(QStringLiteral("bin/pxserver")));
        server.setProcessChannelMode(QProcess::ForwardedChannels);
        server.start();
        ASSERT_TRUE(server.waitForStarted(5000));
        for (int i = 0; i < 100 && exchange(port, "GET / HTTP/1.0\r\n\r\n").isEmpty(); ++i)
            QThread::msleep(50);
    }
    void TearDown() override
    {
        if (server.state() != QProcess::NotRunning) {
            ::kill(pid_t(server.processId()), SIGTERM);
            server.waitForFinished(5000);
        }
    }
    void write(const QString& relative, const QByteArray& bytes) const
    {
        QFile f(root.filePath(relative));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    QByteArray loginPage() { return exchange(port, "GET /~admin HTTP/1.0\r\n\r\n"); }

    QTemporaryDir root;
    QProcess server;
    int port = 0;
};

TEST_F(ScriptServerTest, BlocksRunAndRunawayScriptsAreStopped)
{
    write(QStringLiteral("bin/scripts/hi.js"),
          "function Main() { response.send('script on ' + board.getAlias + ', ' + typeof console); }");
    write(QStringLiteral("bin/scripts/loop.js"), "function Main() { for (;;) {} }");
    write(QStringLiteral("HTML/LOGIN.HTML"),
          "<html><body>[<px-script virtual=\"/scripts/hi.js\">]<form><input name=\"Pass\"></form></body></html>");
    const QByteArray page = loginPage();
    EXPECT_TRUE(page.contains("[script on admin, undefined]")) << page.toStdString();

    write(QStringLiteral("HTML/LOGIN.HTML"), "<html><body><px-script virtual=\"scripts/loop.js\"></body></html>");
    QElapsedTimer clock;
    clock.start();
    const QByteArray stopped = loginPage();
    EXPECT_TRUE(stopped.startsWith("HTTP/1.0 500 Internal Error")) << stopped.toStdString();
    EXPECT_TRUE(stopped.contains("Parlorix Scripting Error"));
    EXPECT_TRUE(stopped.contains("<b>LOOP.JS</b>"));
    EXPECT_GE(clock.elapsed(), 1900);   // the default limit of 2 seconds
    EXPECT_LT(clock.elapsed(), 6000);

    // The server goes on serving.
    write(QStringLiteral("HTML/LOGIN.HTML"), "<html><body>[<px-script virtual=\"scripts/hi.js\">]</body></html>");
    EXPECT_TRUE(loginPage().contains("[script on admin, undefined]"));
}

} // namespace
