// Starts the real pxserver in a fresh installation on a free loopback port
// and talks HTTP to it.
#include "QtPrinters.h"
#include "E2eSupport.h"

#include <QDeadlineTimer>

#include <csignal>
#include <sys/socket.h>

namespace {

using namespace e2e;

// One exchange whose client shuts its sending side once the request is out
// (as "nc -N" does); reads until the server closes.
QByteArray exchangeHalfClosed(int port, const QByteArray& request)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    // No connection gives the same empty result as no answer.
    if (!s.waitForConnected(3000))
        return QByteArray();
    s.write(request);
    // write() merely fills Qt's buffer; shutting the sending side before it is empty would cut the
    // request short.
    while (s.bytesToWrite() > 0 && s.waitForBytesWritten(3000)) {
    }
    ::shutdown(int(s.socketDescriptor()), SHUT_WR);
    QByteArray got;
    // Ends when the server closes or when 5 seconds pass without data. The readAll() after the
    // loop picks up bytes that arrived together with the close.
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(5000))
        got += s.readAll();
    return got + s.readAll();
}

class PxServerTest : public ServerTest {};

// Goes through one whole run of the server: first page, login, odd requests, stop. The logs are
// read after the stop, when the server has finished writing them.
TEST_F(PxServerTest, ServesTheBoardLogsInAndStopsInOrder)
{
    const QByteArray first = exchange(port, "GET /~admin HTTP/1.0\r\nUser-Agent: e2e\r\n\r\n");
    ASSERT_TRUE(first.startsWith("HTTP/1.0 200 OK\r\n"))
        << first.left(200).toStdString() << "\n"
        << log("parlorix.log").toStdString() << log("error.log").toStdString()
        << " state " << int(server.state()) << " port " << port;
    EXPECT_TRUE(first.contains("Set-Cookie: PX-BoardId=1; path=/;"));
    EXPECT_TRUE(first.contains("name=\"Pass\""));

    // The password is sent in capitals although the other tests log in with "s3cret": its case
    // does not matter.
    const QByteArray login = post("/~admin/login", "Name=admin&Pass=S3CRET");
    EXPECT_TRUE(login.contains("Set-Cookie: PX-User=admin; path=/; SameSite=Lax")) << login.left(400).toStdString();
    EXPECT_TRUE(login.contains("Set-Cookie: PX-Pass="));
    EXPECT_TRUE(login.contains("HttpOnly"));

    const QByteArray wrong = post("/~admin/login", "Name=admin&Pass=nope1");
    EXPECT_FALSE(wrong.contains("PX-Pass=a"));
    // An unknown board still gets a page with status 200; the complaint is looked for in the log
    // further down.
    EXPECT_TRUE(exchange(port, "GET /~nosuch HTTP/1.0\r\n\r\n").startsWith("HTTP/1.0 200 OK"));
    EXPECT_TRUE(exchange(port, "GET /talker.tlk HTTP/1.0\r\n\r\n").startsWith("HTTP/1.0 200 OK\r\nContent-type: application/x-tlk"));

    ASSERT_TRUE(stopServer());
    // Tells a server that returned by itself from one ended by a signal; the exit code means
    // something in the first case alone.
    EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.exitCode(), 0);
    const QString events = log("parlorix.log");
    EXPECT_TRUE(events.contains(QStringLiteral("Added system administrator account for \"Ada Lovelace\"")));
    EXPECT_TRUE(events.contains(QStringLiteral("Invalid board specified: nosuch")));
    // Ignoring case also covers the capital spelling sent in the login above.
    EXPECT_FALSE(events.contains(QStringLiteral("s3cret"), Qt::CaseInsensitive));
    EXPECT_FALSE(log("error.log").contains(QStringLiteral("ERROR")));
    EXPECT_TRUE(log("admin.log").contains(QStringLiteral("\"GET /~admin HTTP/1.0\" 200 ")));
}

TEST_F(PxServerTest, AfterLogOffTheOldLoginCookiesGetTheLoginPage)
{
    const QByteArray cookies = login("admin", "admin", "s3cret");
    ASSERT_TRUE(cookies.contains("PX-Pass=")) << cookies.toStdString();
    const QByteArray before = get("/~admin/forums", cookies);
    // The password field marks the login page. Without this check before the log-off, cookies that
    // had not worked at all would pass the replay check below.
    ASSERT_FALSE(before.contains("name=\"Pass\"")) << before.left(400).toStdString();

    const QByteArray logoff = post("/~admin/logoff", QByteArray(), cookies);
    EXPECT_TRUE(logoff.startsWith("HTTP/1.0 302")) << logoff.left(300).toStdString();
    // The browser would drop its cookies; someone who kept them gets the
    // login page, however often the server is asked.
    for (int i = 0; i < 2; ++i) {
        const QByteArray replay = get("/~admin/forums", cookies);
        EXPECT_TRUE(replay.contains("name=\"Pass\"")) << replay.left(400).toStdString();
    }
}

TEST_F(PxServerTest, ASecondInstanceIsRefused)
{
    QProcess second;
    // The same program file in the same folder, so both processes share one installation.
    second.setProgram(server.program());
    second.start();
    ASSERT_TRUE(second.waitForFinished(5000));
    EXPECT_NE(second.exitCode(), 0);
    EXPECT_TRUE(log("error.log").contains(QStringLiteral("Load abort #2: Parlorix is already running")));
}

TEST_F(PxServerTest, ASecondStartLeavesTheRunningServersScratchFilesAlone)
{
    // Both files are made while the first server is already running, so a start that clears
    // leftovers would have to be the second one.
    write(QStringLiteral("bin/upload-1.tmp"), "an upload arriving");
    write(QStringLiteral("bin/work/temp.answer"), "scratch");
    QProcess second;
    second.setProgram(server.program());
    second.start();
    ASSERT_TRUE(second.waitForFinished(5000));
    EXPECT_NE(second.exitCode(), 0);
    EXPECT_TRUE(QFileInfo::exists(root.filePath(QStringLiteral("bin/upload-1.tmp"))));
    EXPECT_TRUE(QFileInfo::exists(root.filePath(QStringLiteral("bin/work/temp.answer"))));
}

// What the server makes is its user's alone, and its error pages name no
// folder of the machine.
TEST_F(PxServerTest, FilesArePrivateToTheServersUser)
{
    // A page is fetched first, so the server has worked with its files before their permissions
    // are read.
    EXPECT_TRUE(exchange(port, "GET /~admin HTTP/1.0\r\n\r\n").startsWith("HTTP/1.0 200 OK"));
    for (const char* name : {"bin/PARLORIX.DB", "bin/PARLORIX.DB-wal", "bin/PARLORIX.DB-shm", "logs/parlorix.log"}) {
        const QFileInfo info(root.filePath(QString::fromLatin1(name)));
        // SQLite keeps the -wal and -shm files just while it needs them, so a missing one is
        // skipped.
        if (!info.exists())
            continue;
        // No read or write bit may be set for group or others: mode 0600 passes, while 0640 fails
        // on the group's read bit.
        EXPECT_EQ(int(info.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther)), 0)
            << name;
    }
}

TEST_F(PxServerTest, FilesComeFromTheirFoldersOnly)
{
    write(QStringLiteral("images/logo.gif"), "GIF89a-logo");
    write(QStringLiteral("upload/my file.zip"), "PK-zip");
    // Placed in the installation root, one step above images and upload, where a single ".." would
    // lead.
    write(QStringLiteral("secret.txt"), "top secret");

    const QByteArray image = exchange(port, "GET /images/logo.gif HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(image.startsWith("HTTP/1.0 200 OK")) << image.left(100).toStdString();
    EXPECT_TRUE(image.endsWith("GIF89a-logo"));
    // The folder name is matched without regard to case.
    EXPECT_TRUE(exchange(port, "GET /IMAGES/logo.gif HTTP/1.0\r\n\r\n").endsWith("GIF89a-logo"));

    // An attachment is sent only for a message the requester may read: a
    // file without one is not sent (the posting tests cover the download).
    const QByteArray zip = exchange(port, "GET /upload/my%20file.zip HTTP/1.0\r\n\r\n");
    EXPECT_FALSE(zip.contains("PK-zip")) << zip.left(300).toStdString();
    // %2e is a dot and %2f a slash. The variants encode the dots, the slash or both, so a check
    // made before decoding would miss them.
    for (const char* escape : {"GET /upload/%2e%2e/secret.txt HTTP/1.0\r\n\r\n", "GET /upload/..%2fsecret.txt HTTP/1.0\r\n\r\n",
                               "GET /upload/%2e%2e%2fsecret.txt HTTP/1.0\r\n\r\n", "GET /images/%2e%2e/secret.txt HTTP/1.0\r\n\r\n",
                               "GET /images/..%2f..%2fsecret.txt HTTP/1.0\r\n\r\n"}) {
        const QByteArray got = exchange(port, escape);
        EXPECT_FALSE(got.contains("top secret")) << escape;
        // Checked besides the content, so that a success status with some other body fails as
        // well.
        EXPECT_FALSE(got.startsWith("HTTP/1.0 200")) << escape;
    }
    // The body is two CR LF pairs, four bytes, after the blank line that ends the header; this
    // agrees with the Content-Length.
    EXPECT_EQ(exchange(port, "GET /talker.tlk HTTP/1.0\r\n\r\n"),
              QByteArray("HTTP/1.0 200 OK\r\nContent-type: application/x-tlk\r\nContent-Length: 4\r\n\r\n\r\n\r\n"));
    // Unlike the images folder, this name has to match in case.
    EXPECT_FALSE(exchange(port, "GET /Talker.tlk HTTP/1.0\r\n\r\n").contains("application/x-tlk"));
    // A path in front of the board, ending in a program name, still leads to board 1.
    EXPECT_TRUE(exchange(port, "GET /parlorix/$prlx.exe/~admin HTTP/1.0\r\n\r\n").contains("Set-Cookie: PX-BoardId=1;"));

    ASSERT_TRUE(stopServer());
    // The log gives the decoded name in capitals, so my%20file.zip appears with a plain space.
    EXPECT_TRUE(log("parlorix.log").contains(QStringLiteral("Attachment \"MY FILE.ZIP\" was requested")));
}

TEST_F(PxServerTest, ClientsThatShutTheirSendingSideAfterTheRequestAreAnswered)
{
    write(QStringLiteral("images/logo.gif"), "GIF89a-logo");
    // The answer must be byte for byte the one that a client with an open sending side gets.
    EXPECT_EQ(exchangeHalfClosed(port, "GET /talker.tlk HTTP/1.0\r\n\r\n"),
              QByteArray("HTTP/1.0 200 OK\r\nContent-type: application/x-tlk\r\nContent-Length: 4\r\n\r\n\r\n\r\n"));
    const QByteArray image = exchangeHalfClosed(port, "GET /images/logo.gif HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(image.startsWith("HTTP/1.0 200 OK") && image.endsWith("GIF89a-logo")) << image.left(100).toStdString();
    const QByteArray page = exchangeHalfClosed(port, "GET /~admin HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(page.startsWith("HTTP/1.0 200 OK") && page.contains("Set-Cookie: PX-BoardId=1;")) << page.left(100).toStdString();
    // A request cut short by the close gets no answer, and the server goes on.
    EXPECT_EQ(exchangeHalfClosed(port, "GET /talker.tlk HTTP/1.0\r\n"), QByteArray());
    EXPECT_TRUE(exchange(port, "GET /talker.tlk HTTP/1.0\r\n\r\n").startsWith("HTTP/1.0 200 OK"));
}

TEST_F(PxServerTest, PauseAndContinueBySignal)
{
    const QByteArray normal = exchange(port, "GET /~admin HTTP/1.0\r\n\r\n");
    // The signal is handled when the server next runs: ask until it shows.
    const auto askUntil = [&](bool wantForm) {
        QByteArray answer;
        // Asks for up to 15 seconds. The pause of 100 ms is the loop's step, so it falls between
        // two tries and not after a match. If time runs out the last answer is returned and the
        // checks below report it.
        for (QDeadlineTimer t(15000); !t.hasExpired(); QThread::msleep(100)) {
            answer = exchange(port, "GET /~admin HTTP/1.0\r\n\r\n");
            if (answer.contains("name=\"Pass\"") == wantForm)
                break;
        }
        return answer;
    };
    ::kill(pid_t(server.processId()), SIGUSR1);
    // SIGUSR1 pauses the server and SIGUSR2 lets it go on; a paused server shows a page without
    // the login form.
    const QByteArray paused = askUntil(false);
    ::kill(pid_t(server.processId()), SIGUSR2);
    const QByteArray resumed = askUntil(true);
    EXPECT_TRUE(normal.contains("name=\"Pass\""));
    EXPECT_FALSE(paused.contains("name=\"Pass\"")) << paused.left(300).toStdString();
    // The page fetched before the pause serves as the comparison.
    EXPECT_NE(paused, normal);
    EXPECT_TRUE(resumed.contains("name=\"Pass\""));
}

TEST_F(PxServerTest, APortInUseEndsTheStartWithItsMessage)
{
    QTemporaryDir other;
    // A separate installation is needed: from the same folder the start would end with "already
    // running" and not reach the port.
    layOut(other, port);   // the port the running server holds
    QProcess second;
    second.setProgram(other.filePath(QStringLiteral("bin/pxserver")));
    second.start();
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_NE(second.exitCode(), 0);
    QFile errors(other.filePath(QStringLiteral("logs/error.log")));
    ASSERT_TRUE(errors.open(QIODevice::ReadOnly));
    // The message names the port, so the expected text is built with the number in use.
    EXPECT_TRUE(errors.readAll().contains(QStringLiteral("Could not open internal web server at port %1. Port could be in use, "
                                                         "or TCP/IP may be non-existent.")
                                              .arg(port)
                                              .toUtf8()));
}

// Does without the fixture because the database has to be gone before the server starts.
TEST(PxServerStartTest, AMissingDatabaseEndsTheStartWithCodeOne)
{
    testsupport::app();
    QTemporaryDir root;
    layOut(root, freePort());
    // The removal is asserted, which also shows that layOut() had put a database there.
    ASSERT_TRUE(QFile::remove(root.filePath(QStringLiteral("bin/PARLORIX.DB"))));
    QProcess server;
    server.setProgram(root.filePath(QStringLiteral("bin/pxserver")));
    server.start();
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.exitCode(), 1);
    QFile events(root.filePath(QStringLiteral("logs/parlorix.log")));
    ASSERT_TRUE(events.open(QIODevice::ReadOnly));
    EXPECT_TRUE(events.readAll().contains("ERROR: openDB(3024,Could not find file '"));
    // SQLite can create a missing file when it opens one; the failed start must not leave an empty
    // database behind.
    EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("bin/PARLORIX.DB"))));
}

}   // namespace
