// The real pxserver without its internal web server: requests come through
// the Link from a connector, and the housekeeping timers run.
#include "QtPrinters.h"
#include "E2eSupport.h"

#include "common/Registry.h"
#include "platform/link/Link.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

using namespace e2e;

// Starts a server with its web server switched off and sends it requests over the Link. A profile
// file in the spool folder describes the request, CLink passes on its name, and the page comes
// back in the output file that the profile names. After that the test asks for a settings reload
// through the ini file and finally ends the server with SIGTERM. Settings and environment must be
// in place before the start.
TEST(PxServerLinkTest, ServesLinkRequestsAndReloadsItsSettingsOnRegUpdate)
{
    testsupport::app();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    layOut(root, freePort());
    const QString spool = root.filePath(QStringLiteral("spool"));
    QDir().mkpath(spool);
    // From here on ValueAdd() writes to this installation's ini file, which is also how the reload
    // request reaches the server.
    Registry::setFile(root.filePath(QStringLiteral("parlorix.ini")));
    ValueAdd(Registry::SubKey(QStringLiteral("WebServer")), QStringLiteral("Active"), Registry::DWord, 0);
    ValueAdd(Registry::SubKey(QStringLiteral("WebServer")), QStringLiteral("CGI Spool"), Registry::String, spool);
    {
        // The inner block closes the file, so its content is on disk before the server reads it.
        QFile f(spool + QStringLiteral("/x"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[CGI]\r\nLogical Path=/~admin\r\nRequest Method=GET\r\nRemote Address=127.0.0.1\r\n"
                "[System]\r\nOutput File=out.txt\r\n");
    }

    // The process id keeps this run's channel apart from others on the machine: process 1234 would
    // get "pxe2e-1234-ParlorixLink".
    const QByteArray prefix = "pxe2e-" + QByteArray::number(qint64(::getpid())) + "-";
    // Set in this process for the client, and before systemEnvironment() is copied below, so the
    // server gets the same prefix.
    qputenv("PARLORIX_LINK_PREFIX", prefix);
    QProcess server;
    server.setProgram(root.filePath(QStringLiteral("bin/pxserver")));
    // A short housekeeping tick, so that RegUpdate is taken at once.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PARLORIX_TICK_MS"), QStringLiteral("200"));
    server.setProcessEnvironment(env);
    server.setProcessChannelMode(QProcess::ForwardedChannels);
    server.start();
    ASSERT_TRUE(server.waitForStarted(5000));
    const QString shm = QStringLiteral("/dev/shm/") + QString::fromLatin1(prefix) + QStringLiteral("ParlorixLink");
    // Waits up to 600 times 50 ms, 30 seconds, for the channel to appear, since the client needs
    // it.
    for (int i = 0; i < 600 && !QFileInfo::exists(shm); ++i)
        QThread::msleep(50);

    CLink client(CLink::Role::Client);
    EXPECT_TRUE(client.send(QStringLiteral("x|CGI/1.3"), QStringLiteral("ParlorixLink")));
    EXPECT_EQ(client.ServerReply(), QStringLiteral("OK"));
    QFile out(spool + QStringLiteral("/out.txt"));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    const QByteArray answer = out.readAll();
    EXPECT_TRUE(answer.startsWith("HTTP/1.0 200 OK\r\n")) << answer.left(300).toStdString();
    EXPECT_TRUE(answer.contains("name=\"Pass\""));

    // Here send() returning true means that the server replied; the refusal itself is in
    // ServerReply().
    EXPECT_TRUE(client.send(QStringLiteral("/etc/passwd|CGI/1.3"), QStringLiteral("ParlorixLink")));
    EXPECT_EQ(client.ServerReply(), QStringLiteral("Profile file outside the spool folder"));

    // The properties program's signal is taken at the next tick.
    ValueAdd(Registry::MainKey, QStringLiteral("RegUpdate"), Registry::String, QStringLiteral("now"));
    QElapsedTimer waited;
    waited.start();
    const auto events = [&] {
        QFile f(root.filePath(QStringLiteral("logs/parlorix.log")));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    };
    // With a tick of 200 ms the reload should show soon; 12 seconds is the upper bound.
    while (waited.elapsed() < 12000 && !events().contains(QStringLiteral("Updated server properties")))
        QThread::msleep(100);
    EXPECT_TRUE(events().contains(QStringLiteral("Updated server properties"))) << events().toStdString();
    // The server removes the value once it has acted on it, so a later request can be told from
    // this one.
    EXPECT_FALSE(ValueExists(Registry::MainKey, QStringLiteral("RegUpdate")));

    ::kill(pid_t(server.processId()), SIGTERM);
    EXPECT_TRUE(server.waitForFinished(5000));
    // The channel is gone with the server.
    EXPECT_FALSE(QFileInfo::exists(shm));
    EXPECT_FALSE(client.send(QStringLiteral("x|CGI/1.3"), QStringLiteral("ParlorixLink")));
    EXPECT_EQ(client.ServerReply(), QStringLiteral("Server 'ParlorixLink' not found"));
    // Removes what is left under this run's prefix and leaves other channels alone.
    for (const QString& name : QDir(QStringLiteral("/dev/shm")).entryList({QString::fromLatin1(prefix) + QLatin1Char('*')}))
        QFile::remove(QStringLiteral("/dev/shm/") + name);
}

}   // namespace
