// The real pxserver with its mail worker, sending to the SMTP sink.
#include "MailFixture.h"
#include "e2e/E2eSupport.h"

#include <QRegularExpression>
#include <QThread>

#include <csignal>

namespace {

// Sends the body exactly as given, so callers must pass it already form-encoded. Content-Length
// counts its bytes: "epass=1&Name=admin" gives 18.
QByteArray post(int port, const QByteArray& path, const QByteArray& body)
{
    return e2e::exchange(port, "POST " + path + " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
}

TEST(MailServer, PasswordReminderThroughTheRunningServer)
{
    testsupport::app();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const int webPort = e2e::freePort();
    const quint16 smtpPort = freeLoopbackPort();
    SmtpSink sink(smtpPort);
    ASSERT_TRUE(sink.start());
    ASSERT_NO_FATAL_FAILURE(e2e::layOut(root, webPort));
    {
        // The enclosing block matters: both files are flushed and closed at its end, before the
        // server starts and can read them.
        QFile ini(root.filePath(QStringLiteral("parlorix.ini")));
        ASSERT_TRUE(ini.open(QIODevice::Append));
        ini.write("[Email]\nServer=127.0.0.1:" + QByteArray::number(smtpPort) + "\n");
        QFile tmpl(root.filePath(QStringLiteral("HTML/EMAILPASS.TXT")));
        ASSERT_TRUE(tmpl.open(QIODevice::WriteOnly));
        tmpl.write("<subject>Your login</subject>\npass=<px-password>\n");
    }
    // Declared after the folder and the sink, so it is destroyed first: when an assertion returns
    // early, QProcess kills the server before its folder is removed.
    QProcess server;
    server.setProgram(root.filePath(QStringLiteral("bin/pxserver")));
    server.setProcessChannelMode(QProcess::ForwardedChannels);
    server.start();
    ASSERT_TRUE(server.waitForStarted(5000));
    // An empty reply counts as not up yet. The 600 pauses of 50 ms allow at least 30 s; running
    // out fails nothing here, only the checks below.
    for (int i = 0; i < 600 && e2e::exchange(webPort, "GET / HTTP/1.0\r\n\r\n").isEmpty(); ++i)
        QThread::msleep(50);

    const QByteArray answer = post(webPort, "/~admin", "epass=1&Name=admin");
    EXPECT_TRUE(answer.contains("Password reminder")) << answer.left(400).toStdString();
    for (int i = 0; i < 600 && sink.count() == 0; ++i)
        QThread::msleep(50);
    // Must be fatal, because first() needs a non-empty list.
    ASSERT_EQ(sink.count(), 1);
    const SunkMail mail = sink.mails().first();
    EXPECT_EQ(mail.to, QStringList{QStringLiteral("ada@example.org")});
    EXPECT_EQ(mail.header(QStringLiteral("Subject")), QStringLiteral("Your login"));
    // The template's bare line feed is expected as CR LF in the mail. Capturing only capitals and
    // digits lets the password go into the next form unescaped.
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^pass=([A-Z0-9]{10})\r\n$")).match(mail.body());
    ASSERT_TRUE(m.hasMatch()) << mail.body().toStdString();

    // The temporary password logs in; the old one still did until then.
    const QByteArray login = post(webPort, "/~admin/login", "Name=admin&Pass=" + m.captured(1).toLatin1());
    EXPECT_TRUE(login.contains("Set-Cookie: PX-Pass=")) << login.left(400).toStdString();
    EXPECT_FALSE(post(webPort, "/~admin/login", "Name=admin&Pass=s3cret").contains("Set-Cookie: PX-Pass="));

    ::kill(pid_t(server.processId()), SIGTERM);
    // The log is read only after the process has ended, so no later entry can be missed.
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(server.exitCode(), 0);
    QFile events(root.filePath(QStringLiteral("logs/parlorix.log")));
    ASSERT_TRUE(events.open(QIODevice::ReadOnly));
    const QByteArray text = events.readAll();
    EXPECT_TRUE(text.contains("Sent password reminder message to Ada Lovelace at ada@example.org.")) << text.toStdString();
    // The temporary password itself must not reach the log.
    EXPECT_FALSE(text.contains(m.captured(1).toLatin1()));
}

}   // namespace
