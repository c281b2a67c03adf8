// Starts the real pxserver in a fresh installation on a free loopback port
// and talks HTTP to it.
#include "QtPrinters.h"
#include "server/data/Schema.h"
#include "server/data/SqlConnection.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>

namespace {

QCoreApplication* app()
{
    static int argc = 1;
    static char name[] = "test_e2e";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return &instance;
}

int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// One HTTP exchange; the server closes the connection after its answer.
QByteArray exchange(int port, const QByteArray& request)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!s.waitForConnected(3000))
        return QByteArray();
    s.write(request);
    s.waitForBytesWritten(3000);
    QByteArray got;
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(5000))
        got += s.readAll();
    return got + s.readAll();
}

class PxServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(root.isValid());
        for (const char* d : {"bin/work", "HTML", "images", "upload", "logs", "in", "confs"})
            QDir().mkpath(root.filePath(QString::fromLatin1(d)));
        const QString bin = root.filePath(QStringLiteral("bin/pxserver"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(PXSERVER_PATH), bin));
        for (const QString& t : QDir(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML")).entryList({QStringLiteral("*.HTML")}, QDir::Files))
            QFile::copy(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/") + t, root.filePath(QStringLiteral("HTML/") + t));
        {
            SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("e2e-create"));
            SqlFailure f;
            ASSERT_TRUE(c.openSqlite(root.filePath(QStringLiteral("bin/PARLORIX.DB")), true, &f));
            for (const QString& st : SchemaStatements(QStringLiteral("sqlite.sql")))
                ASSERT_GE(c.exec(st, {}, &f), 0);
        }
        port = freePort();
        QFile ini(root.filePath(QStringLiteral("parlorix.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(QStringLiteral("[General]\nRun Mode=0\nImage Path=/images/\nTreeLen=50\nLogging=1\nMessage Path=%1/confs/\n"
                                 "[WebServer]\nActive=1\nPort=%2\nServer Name=localhost\nImage Path=%1/images\n"
                                 "Attachment Path=%1/upload\n[Temp]\nLogin=admin\nFirst=Ada\nLast=Lovelace\nPassword=s3cret\n"
                                 "Email=ada@example.org\n")
                      .arg(root.path())
                      .arg(port)
                      .toUtf8());
        ini.close();
        server.setProgram(bin);
        server.setProcessChannelMode(QProcess::ForwardedChannels);
        server.start();
        ASSERT_TRUE(server.waitForStarted(5000));
        // Ready once it answers.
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

TEST_F(PxServerTest, ServesTheBoardLogsInAndStopsInOrder)
{
    const QByteArray first = exchange(port, "GET /~admin HTTP/1.0\r\nUser-Agent: e2e\r\n\r\n");
    ASSERT_TRUE(first.startsWith("HTTP/1.0 200 OK\r\n"))
        << first.left(200).toStdString() << "\n" << log("parlorix.log").toStdString() << log("error.log").toStdString()
        << " state " << int(server.state()) << " port " << port;
    EXPECT_TRUE(first.contains("Set-Cookie: PX-BoardId=1; path=/;"));
    EXPECT_TRUE(first.contains("name=\"Pass\""));

    const QByteArray body = "Name=admin&Pass=S3CRET";
    const QByteArray login = exchange(port, "POST /~admin/login HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                            "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(login.contains("Set-Cookie: PX-User=admin; path=/; SameSite=Lax")) << login.left(400).toStdString();
    EXPECT_TRUE(login.contains("Set-Cookie: PX-Pass=")) ;
    EXPECT_TRUE(login.contains("HttpOnly"));

    const QByteArray wrong = exchange(port, "POST /~admin/login HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                            "Content-Length: 21\r\n\r\nName=admin&Pass=nope1");
    EXPECT_FALSE(wrong.contains("PX-Pass=a"));
    EXPECT_TRUE(exchange(port, "GET /~nosuch HTTP/1.0\r\n\r\n").startsWith("HTTP/1.0 200 OK"));
    EXPECT_TRUE(exchange(port, "GET /talker.tlk HTTP/1.0\r\n\r\n").startsWith("HTTP/1.0 200 OK\r\nContent-type: application/x-tlk"));

    ::kill(pid_t(server.processId()), SIGTERM);
    ASSERT_TRUE(server.waitForFinished(5000));
    EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.exitCode(), 0);
    const QString events = log("parlorix.log");
    EXPECT_TRUE(events.contains(QStringLiteral("Added system administrator account for \"Ada Lovelace\"")));
    EXPECT_TRUE(events.contains(QStringLiteral("Invalid board specified: nosuch")));
    EXPECT_FALSE(events.contains(QStringLiteral("s3cret"), Qt::CaseInsensitive));
    EXPECT_FALSE(log("error.log").contains(QStringLiteral("ERROR")));
    EXPECT_TRUE(log("admin.log").contains(QStringLiteral("\"GET /~admin HTTP/1.0\" 200 ")));
}

TEST_F(PxServerTest, ASecondInstanceIsRefused)
{
    QProcess second;
    second.setProgram(server.program());
    second.start();
    ASSERT_TRUE(second.waitForFinished(5000));
    EXPECT_NE(second.exitCode(), 0);
    EXPECT_TRUE(log("error.log").contains(QStringLiteral("Load abort #2: Parlorix is already running")));
}

} // namespace
