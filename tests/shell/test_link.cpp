/*
 * Runs the request link end to end: a server-role CLink answers on the main thread while each
 * client sends from a thread of its own, and the two meet through named objects in shared memory.
 * The fixture tests write a profile file into the spool folder, send its name with "|CGI/1.3", and
 * then look at two results: the short reply on the link and the full answer in the output file.
 * The channel tests use a bare handler instead, to check text limits, timeouts and the client
 * lock. The link prefix must be set before a CLink is created, and the main thread must keep
 * turning its event loop while a client waits.
 */
#include "request/RequestFixture.h"

#include "common/IniFile.h"
#include "platform/link/Link.h"
#include "server/request/RequestEngine.h"
#include "server/shell/ServerStatus.h"
#include "support/TestApp.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using testsupport::app;

// Shared objects of this test process only, so parallel runs never meet;
// the client locks it leaves are removed when the test ends.
struct PrivateLinkNames {
    // The process id keeps the prefix unique among running processes. The variable stays set after
    // the object is gone, and a later object in the same process sets the same value again.
    PrivateLinkNames() { qputenv("PARLORIX_LINK_PREFIX", prefix()); }
    ~PrivateLinkNames()
    {
        const QDir shm(QStringLiteral("/dev/shm"));
        // The prefix ends in a dash, so the pattern for process 12, "pxtest-12-*", does not match
        // the objects of process 123.
        for (const QString& name : shm.entryList({QString::fromLatin1(prefix()) + QLatin1Char('*')}, QDir::Files))
            QFile::remove(shm.filePath(name));
    }
    static QByteArray prefix() { return "pxtest-" + QByteArray::number(qint64(::getpid())) + "-"; }
};

// Written by the client thread and read by the caller after the join. The defaults let a test tell
// "signal never raised" (completed false) from "raised with failure" (completed true,
// completedWith false).
struct Exchange {
    bool success = false;
    bool completed = false;   // requestCompleted was raised
    bool completedWith = false;
    QString reply;
    qint64 ms = 0;
};

// One client exchange on a thread of its own while this thread runs the
// event loop that the server role needs. With `keepOpen` the reply is not
// read, so the client keeps the lock; `client` then outlives the call.
Exchange exchange(const QString& text, const QString& link = QStringLiteral("ParlorixLink"), qint16 timeout = 10,
                  CLink* client = nullptr)
{
    app();
    Exchange result;
    // The one field both threads touch at the same time, hence atomic. The plain fields of the
    // result need no lock because they are read only after the join.
    std::atomic<bool> done{false};
    std::thread t([&] {
        CLink own(CLink::Role::Client);
        CLink& c = client ? *client : own;
        c.setTimeout(timeout);
        // Connected without a context object, so the lambda runs directly on the thread that
        // raises the signal, here the client's, and does not wait for an event loop.
        QObject::connect(&c, &CLink::requestCompleted, [&](bool ok) {
            result.completed = true;
            result.completedWith = ok;
        });
        // Times the send alone; starting the thread and reading the reply are left out, so the
        // limits tested on ms apply to the wait itself.
        QElapsedTimer timer;
        timer.start();
        result.success = c.send(text, link);
        result.ms = timer.elapsed();
        if (!client)
            result.reply = c.ServerReply();
        // Set last, after the reply is read, so the main thread goes on serving events through the
        // whole exchange.
        done = true;
    });
    // Joining at once would block the thread the server answers on, and the client would run into
    // its timeout. The 5 ms cap on a pass makes the flag be looked at again soon even when many
    // events are pending.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    t.join();
    return result;
}

// The server role answering through the main window's request entry, in an
// installation whose spool folder is "<root>/spool".
class LinkTest : public RequestTest {
protected:
    // The base set-up comes first because the spool path is built from root. The spool setting and
    // the handler are in place before StartServer, so the first request already finds both.
    void SetUp() override
    {
        RequestTest::SetUp();
        spool = root + QStringLiteral("/spool");
        QDir().mkpath(spool);
        ValueAdd(Registry::SubKey(QStringLiteral("WebServer")), QStringLiteral("CGI Spool"), Registry::String, spool);
        WebServerActive = false;
        server.setRequestHandler([this](const QString& r) { return engine.LinkReceivedRequest(r); });
        ASSERT_TRUE(server.StartServer());
    }
    void TearDown() override
    {
        server.ShutdownServer();
        RequestTest::TearDown();
    }
    // Writes a minimal GET profile. The output name goes in unchanged: a plain "out.txt" ends up
    // in the spool folder, while a full path tests the refusal. The file is closed on return, so
    // its text is on disk before a request names it. A failed assertion here leaves only this
    // helper, not the calling test.
    void profile(const QString& name, const QString& output)
    {
        QFile f(spool + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write((QStringLiteral("[CGI]\r\nLogical Path=/~main/forums\r\nRequest Method=GET\r\nRemote Address=10.0.0.7\r\n"
                                "[System]\r\nOutput File=")
                 + output + QStringLiteral("\r\n"))
                    .toUtf8());
    }

    // Declaration order matters in this group. The prefix is set before the server is constructed
    // and the leftovers are removed after it is destroyed; likewise the window outlives the
    // engine, whose callbacks use it.
    PrivateLinkNames names;
    QString spool;
    ServerStatus window;
    RequestEngine engine{{[this] { window.BusyMore(); }, [this] { window.BusyLess(); }}};
    CLink server{CLink::Role::Server, QStringLiteral("ParlorixLink")};
};

// The table takes one request through each refusal. The profile "y" itself lies in the spool and
// is found, so it fails only on its Output File, which points to root; "x" passes every check and
// is answered.
TEST_F(LinkTest, RequestsInsideTheSpoolFolderAreServedAndOthersRefused)
{
    profile(QStringLiteral("x"), QStringLiteral("out.txt"));
    profile(QStringLiteral("y"), root + QStringLiteral("/stolen.txt"));
    struct Case {
        QString request;
        const char* reply;
    };
    const Case cases[] = {
        {QStringLiteral("x|CGI/1.3"), "OK"},
        {QStringLiteral("abc"), "Invalid format. Expected <INI_LOCATION>|<CGI_VERSION>"},
        {QStringLiteral("/etc/passwd|CGI/1.3"), "Profile file outside the spool folder"},
        {QStringLiteral("../bin/work/x|CGI/1.3"), "Profile file outside the spool folder"},
        {QStringLiteral("missing|CGI/1.3"), "Profile file not found"},
        {QStringLiteral("|CGI/1.3"), "Profile file not given"},
        {QStringLiteral("y|CGI/1.3"), "Output file outside the spool folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.toStdString());
        const Exchange e = exchange(c.request);
        // A refusal is still a finished exchange: success tells that a reply came back, and the
        // reply text tells what became of the request.
        EXPECT_TRUE(e.success);
        EXPECT_EQ(e.reply, QString::fromLatin1(c.reply));
    }
    const QString answer = folder.read(QStringLiteral("spool/out.txt"));
    EXPECT_TRUE(answer.startsWith(QStringLiteral("HTTP/1.0 "))) << answer.toStdString();
    EXPECT_THAT(answer, Contains("[LOGIN]"));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/stolen.txt")));
    // Back at zero after seven requests, so the refused ones leave the busy count balanced as
    // well.
    EXPECT_EQ(window.busy(), 0);

    // Looked at while the server still runs. The mask drops the file type bits, leaving read and
    // write for owner and group and nothing for others.
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm" + CLink::objectName(QStringLiteral("ParlorixLink"))).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_size, CLink::BufferSize);
}

// The board log download through the Link: the output file holds the one
// complete answer, whose length is the archive's.
TEST_F(LinkTest, BoardLogDownloadIsOneAnswer)
{
    const QString cookies = loginCookies(QStringLiteral("main"), QStringLiteral("admin"));
    // SetUp cleared this already; clearing it again keeps the exchange independent of what the
    // login helper did to it.
    WebServerActive = false;
    QDir(root).mkpath(QStringLiteral("logs"));
    {
        QFile log(root + QStringLiteral("/logs/main.log"));
        ASSERT_TRUE(log.open(QIODevice::WriteOnly));
        log.write("10.0.0.7 - ann [01/Jan/2026:10:00:00 +0000] \"GET / HTTP/1.0\" 200 10\r\n");
    }
    // Written by hand because profile() has no place for a query string or a cookie.
    QFile f(spool + QStringLiteral("/z"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write((QStringLiteral("[CGI]\r\nLogical Path=/~main/admin\r\nQuery String=logfile\r\nRequest Method=GET\r\n"
                            "Remote Address=10.0.0.7\r\n[Extra Headers]\r\nCookie=")
             + cookies + QStringLiteral("\r\n[System]\r\nOutput File=zip.out\r\n"))
                .toUtf8());
    // The file object lives until the end of the test, so the text must be flushed by closing it
    // before the server reads the profile.
    f.close();
    const Exchange e = exchange(QStringLiteral("z|CGI/1.3"));
    ASSERT_TRUE(e.success);
    EXPECT_EQ(e.reply, QStringLiteral("OK"));
    QFile out(spool + QStringLiteral("/zip.out"));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    const QByteArray bytes = out.readAll();
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    ASSERT_GT(end, 0) << bytes.left(400).toStdString();
    // Skips the four bytes of the blank line. The head loses the line end of its last header, so
    // the length check below, which looks for a closing "\r\n", needs another header after
    // Content-length.
    const QByteArray head = bytes.left(end), body = bytes.mid(end + 4);
    EXPECT_TRUE(head.startsWith("HTTP/1.0 200 OK\r\n")) << head.toStdString();
    // The log line contains the same text, so a log stored uncompressed in the archive would raise
    // the count to 2, just as a second status line would.
    EXPECT_EQ(bytes.count("HTTP/1.0"), 1);
    EXPECT_TRUE(head.contains("Content-length: " + QByteArray::number(body.size()) + "\r\n")) << head.toStdString();
    EXPECT_TRUE(body.startsWith("PK\x03\x04"));
}

// A login through the Link whose password check runs on a worker thread:
// the connector gets its reply once the answer is written, and the answer
// is that of the check.
TEST_F(LinkTest, LoginCheckedBesideTheLoopRepliesWhenAnswered)
{
    // Installed on the running server, after the plain handler of SetUp. The reply object is moved
    // into the engine, which can then answer after the handler has returned.
    server.setDeferredRequestHandler(
        [this](const QString& r, CLink::Reply reply) { engine.LinkReceivedRequest(r, std::move(reply)); });
    struct Case {
        const char* pass;
        const char* status;
    };
    for (const Case& c : {Case{"Secret", "HTTP/1.0 200 OK"}, Case{"Wrong", "HTTP/1.0 401 Unauthorized"}}) {
        SCOPED_TRACE(c.pass);
        QFile f(spool + QStringLiteral("/b"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QStringLiteral("[CGI]\r\nLogical Path=/~browser/forums\r\nRequest Method=GET\r\nRemote Address=10.0.0.7\r\n"
                               "Authenticated Username=ann\r\nAuthenticated Password=%1\r\n[System]\r\nOutput File=b.out\r\n")
                    .arg(QLatin1String(c.pass))
                    .toUtf8());
        f.close();
        // Both passes use one output name; without the removal the second could read the answer of
        // the first and hide a missing one.
        QFile::remove(spool + QStringLiteral("/b.out"));
        const Exchange e = exchange(QStringLiteral("b|CGI/1.3"));
        ASSERT_TRUE(e.success);
        // "OK" is expected for the wrong password too: it reports that the answer was written,
        // while the 401 stands in the file.
        EXPECT_EQ(e.reply, QStringLiteral("OK"));
        const QString answer = folder.read(QStringLiteral("spool/b.out"));
        EXPECT_TRUE(answer.startsWith(QLatin1String(c.status))) << answer.left(300).toStdString();
    }
    EXPECT_EQ(window.busy(), 0);
}

TEST(LinkChannel, TextsAreTrimmedAndCutTo200Bytes)
{
    PrivateLinkNames names;
    app();
    CLink server(CLink::Role::Server, QStringLiteral("EchoLink"));
    // Filled by the handler on this thread while exchange() turns the loop, so it can be read
    // afterwards without a lock.
    QStringList seen;
    server.setRequestHandler([&](const QString& r) {
        seen << r;
        return r + r;   // a reply longer than the buffer is cut too
    });
    ASSERT_TRUE(server.StartServer());

    // 250 characters: the server should see 120 "a" and 80 "b". The handler doubles that to 400,
    // and the client gets the first 200 back.
    const QString longText = QString(120, QLatin1Char('a')) + QString(130, QLatin1Char('b'));
    Exchange e = exchange(longText, QStringLiteral("EchoLink"));
    ASSERT_TRUE(e.success);
    EXPECT_EQ(seen.value(0), longText.left(200));
    EXPECT_EQ(e.reply, (longText.left(200) + longText.left(200)).left(200));

    e = exchange(QStringLiteral("  abc  "), QStringLiteral("EchoLink"));
    EXPECT_EQ(seen.value(1), QStringLiteral("abc"));
    EXPECT_EQ(e.reply, QStringLiteral("abcabc"));

    // A character is never split: 199 bytes of "a" and a two-byte "é".
    EXPECT_EQ(CLink::toBuffer(QString(199, QLatin1Char('a')) + QStringLiteral("é")).size(), CLink::BufferSize);
    // 199 + 2 = 201 bytes would pass the limit by one, so the whole "é" is dropped and 199 bytes
    // remain; half of it would not decode.
    EXPECT_EQ(CLink::fromBuffer(CLink::toBuffer(QString(199, QLatin1Char('a')) + QStringLiteral("é")).constData()),
              QString(199, QLatin1Char('a')));
}

TEST(LinkChannel, ClientsGiveUpWithoutServerOrReplyAndQueueOnTheLock)
{
    // Declared before the server so that it is destroyed after it and the removal comes last.
    PrivateLinkNames names;
    app();
    // No server: told at once.
    Exchange e = exchange(QStringLiteral("x|CGI/1.3"), QStringLiteral("NoSuchLink"), 5);
    EXPECT_FALSE(e.success);
    EXPECT_TRUE(e.completed);
    EXPECT_FALSE(e.completedWith);
    EXPECT_EQ(e.reply, QStringLiteral("Server 'NoSuchLink' not found"));
    EXPECT_LT(e.ms, 4000) << "well before the 5 s timeout";

    // A server that does not answer: "Timed out" after the timeout.
    CLink server(CLink::Role::Server, QStringLiteral("SlowLink"));
    server.setRequestHandler([](const QString&) { return QStringLiteral("OK"); });
    ASSERT_TRUE(server.StartServer());
    // The server stays started, so the client finds it and waits, unlike the missing server above,
    // which is reported at once.
    server.setEnabled(false);
    e = exchange(QStringLiteral("one"), QStringLiteral("SlowLink"), 1);
    EXPECT_FALSE(e.success);
    EXPECT_EQ(e.reply, QStringLiteral("Timed out"));
    // The lower bound proves that the full second was waited; the upper one is wide to allow for a
    // slow machine.
    EXPECT_GE(e.ms, 1000);
    EXPECT_LT(e.ms, 10000);

    // The next client proceeds, and its request is not mistaken for the old one.
    server.setEnabled(true);
    e = exchange(QStringLiteral("two"), QStringLiteral("SlowLink"), 5);
    EXPECT_TRUE(e.success);
    EXPECT_EQ(e.reply, QStringLiteral("OK"));

    // A client that has not read its reply holds the lock; another waits and gives up.
    CLink holder(CLink::Role::Client);
    e = exchange(QStringLiteral("three"), QStringLiteral("SlowLink"), 5, &holder);
    ASSERT_TRUE(e.success);
    // The server is enabled, so this wait is for the lock and not for an answer, yet it ends with
    // the same text as a silent server.
    e = exchange(QStringLiteral("four"), QStringLiteral("SlowLink"), 1);
    EXPECT_EQ(e.reply, QStringLiteral("Timed out"));
    // The reply has survived the attempt of "four". Reading it releases the lock, which is why
    // "five" gets through within one second.
    EXPECT_EQ(holder.ServerReply(), QStringLiteral("OK"));
    e = exchange(QStringLiteral("five"), QStringLiteral("SlowLink"), 1);
    EXPECT_EQ(e.reply, QStringLiteral("OK"));
}

}   // namespace
