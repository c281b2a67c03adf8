// A fresh installation starts with the conference "General", and the
// administrator adds and edits conferences over HTTP.
#include "QtPrinters.h"
#include "E2eSupport.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace e2e;

class FirstConferenceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp();
        ASSERT_TRUE(root.isValid());
        port = freePort();
        layOut(root, port);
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
    QByteArray post(const QByteArray& path, const QByteArray& body, const QByteArray& cookies = QByteArray())
    {
        return exchange(port, "POST " + path + " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                  + (cookies.isEmpty() ? QByteArray() : "Cookie: " + cookies + "\r\n")
                                  + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }
    // The login cookies of a form login, as a browser sends them back.
    QByteArray login(const QByteArray& name, const QByteArray& pass)
    {
        const QByteArray answer = post("/~admin/login", "Name=" + name + "&Pass=" + pass);
        QList<QByteArray> pairs;
        for (const QByteArray& line : answer.split('\n'))
            if (line.startsWith("Set-Cookie: PX-User=") || line.startsWith("Set-Cookie: PX-Pass="))
                pairs << line.mid(12).split(';').first().trimmed();
        return pairs.join("; ");
    }
    QString log(const char* name) const
    {
        QFile f(root.filePath(QStringLiteral("logs/") + QString::fromLatin1(name)));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

    QTemporaryDir root;
    QProcess server;
    int port = 0;
};

TEST_F(FirstConferenceTest, FreshInstallationHasGeneralAndTakesNewConferences)
{
    const QByteArray cookies = login("admin", "s3cret");
    ASSERT_TRUE(cookies.contains("PX-Pass=")) << cookies.toStdString();

    const QByteArray general = exchange(port, "GET /~admin/confedit?1 HTTP/1.0\r\nCookie: " + cookies + "\r\n\r\n");
    EXPECT_TRUE(general.startsWith("HTTP/1.0 200 OK")) << general.left(300).toStdString();
    EXPECT_TRUE(general.contains("value=\"General\"")) << general.toStdString();
    EXPECT_TRUE(general.contains("value=\"general\""));

    const QByteArray added = post("/~admin/addconference?new", "name=Garden+chat&description=Plants&mods=0&autoVerify=1", cookies);
    EXPECT_TRUE(added.contains("<b>Garden chat</b>")) << added.toStdString();
    const QByteArray garden = exchange(port, "GET /~admin/confedit?2 HTTP/1.0\r\nCookie: " + cookies + "\r\n\r\n");
    EXPECT_TRUE(garden.contains("value=\"Garden chat\"")) << garden.left(600).toStdString();

    // Nobody without a login reaches the form.
    EXPECT_FALSE(exchange(port, "GET /~admin/confedit?1 HTTP/1.0\r\n\r\n").contains("value=\"General\""));

    ::kill(pid_t(server.processId()), SIGTERM);
    ASSERT_TRUE(server.waitForFinished(5000));
    EXPECT_TRUE(log("parlorix.log").contains(QStringLiteral("Added the first conference \"General\"")));
    EXPECT_TRUE(log("parlorix.log").contains(QStringLiteral("added new conference: Garden chat")));
    EXPECT_FALSE(log("error.log").contains(QStringLiteral("ERROR")));
}

} // namespace
