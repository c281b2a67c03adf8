/*
 * Runs a real InternalWebServer on a loopback port and checks the bytes it sends, the request data
 * it hands to the page handler and the files it leaves on disk. A fixture gives each test its own
 * temporary folder, server and request recorder; a test sets limits and files, calls open(),
 * installs a handler and then talks to the server through a Qt client or a bare socket client.
 * Server and tests share one thread, so a wait has to run the event loop or nothing is served.
 * Most tests treat the server closing the connection as the end of an answer. A few tests need no
 * connection and check content types, path decoding and answer framing directly.
 */
#include "common/Async.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "platform/webserver/Answers.h"
#include "platform/webserver/InternalWebServer.h"
#include "support/Mounts.h"
#include "support/TestApp.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::app;
using testsupport::waitUntil;

// Waits inside a nested event loop instead of sleeping: the server lives on this thread, so a
// plain sleep would stop it as well. Called from a handler, it lets other connections be read
// while that handler is still running.
void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A loopback client that collects everything the server sends.
class Client {
public:
    // The three callbacks capture this, so a Client must stay at its address; that is why
    // exchange() hands it out by pointer. They are connected before connectToHost() so that no
    // early event is missed. If the connection is not up within 3 seconds, connected stays false
    // and the test decides what to do.
    explicit Client(int port)
    {
        QObject::connect(&sock, &QTcpSocket::readyRead, [this] { got += sock.readAll(); });
        QObject::connect(&sock, &QTcpSocket::disconnected, [this] { closed = true; });
        QObject::connect(&sock, &QTcpSocket::errorOccurred, [this](QAbstractSocket::SocketError) {
            // A close by the server is reported as an error too. The rest of the data is read
            // before closed is set, because tests look at got as soon as waitClosed() returns.
            got += sock.readAll();
            closed = true;
        });
        sock.connectToHost(QHostAddress::LocalHost, quint16(port));
        connected = waitUntil([this] { return sock.state() == QAbstractSocket::ConnectedState; }, 3000);
    }
    void send(const QByteArray& bytes)
    {
        sock.write(bytes);
        // write() only queues the bytes. flush() pushes out what the kernel takes now, and the
        // rest goes when the event loop runs, so a large request needs a wait after it.
        sock.flush();
    }
    bool waitClosed(int ms = 5000)
    {
        return waitUntil([this] { return closed; }, ms);
    }

    // Takes the second word of the first line: "HTTP/1.0 404 Not Found" gives 404. As long as no
    // CR LF has arrived, left(-1) is empty, the split yields a single word and the result is 0, so
    // a connection closed without an answer reads as status 0.
    int status() const
    {
        const QList<QByteArray> words = got.left(got.indexOf("\r\n")).split(' ');
        return words.size() > 1 ? words[1].toInt() : 0;
    }
    // Looks only at the text before the blank line, so a body that resembles a header cannot
    // match. Splitting at LF leaves a CR on each line, which trimmed() removes. The first match
    // wins, letter case is ignored, and a missing header gives the same empty result as one
    // without a value.
    QByteArray header(const QByteArray& name) const
    {
        const QByteArray head = got.left(got.indexOf("\r\n\r\n"));
        for (const QByteArray& line : head.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return QByteArray();
    }
    // Empty both when the header never ended and when nothing follows it; check status() or got to
    // tell the two apart.
    QByteArray body() const
    {
        const qsizetype at = got.indexOf("\r\n\r\n");
        return at < 0 ? QByteArray() : got.mid(at + 4);
    }

    QTcpSocket sock;
    QByteArray got;
    bool closed = false;
    bool connected = false;
};

// A plain loopback socket, for what QTcpSocket does not do: shutting its
// sending side after the request (as "nc -N" and some HTTP/1.0 clients do),
// or a small receive buffer that it does not read.
class RawClient {
public:
    explicit RawClient(int port, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The buffer size has to be set before connect(), because the receive window is agreed
        // during the handshake. Zero keeps the system's default.
        if (m_fd >= 0 && receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(quint16(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Loopback: the kernel completes the handshake from the listen queue.
        connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Blocks until the kernel has taken every byte, and the event loop does not run meanwhile.
    // Keep the data small enough for the socket buffers, or the server on this same thread could
    // never drain them. MSG_NOSIGNAL turns a write to a closed connection into a false result
    // instead of a signal that ends the test program.
    bool send(const QByteArray& bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }
    // Only the sending direction ends: the server reads an end of input after the last byte, while
    // its answer can still come back on the same socket.
    bool sendAndShut(const QByteArray& bytes) { return send(bytes) && ::shutdown(m_fd, SHUT_WR) == 0; }
    // Reads without blocking while the event loop runs, until the server
    // closes (or resets) the connection.
    bool waitClosed(int ms = 5000)
    {
        // Each poll empties the socket and then tells three outcomes apart: nothing to read yet
        // goes on waiting, a read of zero bytes is an orderly close, and another error also ends
        // the wait but sets reset. Emptying it each time keeps the server's answer moving through
        // a full buffer.
        return waitUntil([this] {
            char buf[16384];
            for (;;) {
                const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    got.append(buf, n);
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return false;
                reset = n < 0;
                return true;
            }
        },
                         ms);
    }

    QByteArray got;
    bool connected = false;
    bool reset = false;

private:
    int m_fd = -1;
};

// With boundary "b" and one part {"H: v", "x"} the result is "--b", "H: v", an empty line, "x" and
// "--b--", each ended by CR LF. The line end after a body belongs to the delimiter that follows,
// so a parser must not count it as content. A part needs at least its body, since last() is taken
// without a check.
QByteArray multipart(const QByteArray& boundary, const QList<QList<QByteArray>>& parts)
{
    // Each part: {headers..., body}
    QByteArray out;
    for (const auto& p : parts) {
        out += "--" + boundary + "\r\n";
        for (int i = 0; i + 1 < p.size(); ++i)
            out += p[i] + "\r\n";
        out += "\r\n" + p.last() + "\r\n";
    }
    out += "--" + boundary + "--\r\n";
    return out;
}

// Settings are made on the server before open(), while handler may be replaced between requests
// because it is looked up for each one. Handlers often capture a test's local variables by
// reference, so a test has to see its requests finished before it returns.
class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(dir.isValid());
        // The settings file and the program folder are process-wide, so both are pointed into the
        // temporary folder before the server is used; otherwise a test would work on the real
        // ones.
        Registry::setFile(dir.filePath(QStringLiteral("parlorix.ini")));
        Paths::setProgramFolder(dir.filePath(QStringLiteral("bin")));
        root = dir.filePath(QStringLiteral("html"));
        // This path is not given to the server. Uploads land in the work folder below the program
        // folder set above, and this string has to stay in step with that for the checks on
        // leftover files to mean anything.
        uploads = dir.filePath(QStringLiteral("bin/work"));
        QDir().mkpath(root);
        server.setListenAddress(QHostAddress::LocalHost);
        // Port 0 lets the system choose a free port, so test runs do not collide. The real number
        // is known only after Open(), from server.port().
        server.setPort(0);
        server.setRootDirectory(root);
        server.setRequestHandler([this](WebRequestContext& c) {
            // Counted before the handler runs, so a test can wait for calls to change while the
            // handler is still busy or has deferred its answer. The request is copied into seen
            // because tests read it after the connection has gone. The default answer carries no
            // Content-Length, which leaves the framing to the server.
            ++calls;
            seen = c.request();
            seenPath = c.logicalPath();
            if (handler)
                handler(c);
            else
                c.SendRawString("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello");
        });
    }
    void TearDown() override
    {
        server.Close();
        // Connections end through the event loop, so it has to run for a while after Close(),
        // before the server and the temporary folder are destroyed.
        waitUntil([this] { return server.openConnections() == 0; }, 2000);
        Paths::setProgramFolder(QString());
    }

    int open()
    {
        const int rc = server.Open();
        EXPECT_EQ(rc, 0) << server.errorString().toStdString();
        return server.port();
    }

    // One whole round trip: connect, send, then wait until the server closes. Call open() first.
    // Failures are recorded but do not stop the test, so the returned client may hold an
    // incomplete answer; status() then tends to show it as 0.
    std::unique_ptr<Client> exchange(const QByteArray& raw, int ms = 5000)
    {
        auto c = std::make_unique<Client>(server.port());
        EXPECT_TRUE(c->connected);
        c->send(raw);
        EXPECT_TRUE(c->waitClosed(ms)) << raw.left(80).toStdString();
        return c;
    }

    // The file is flushed and closed when f goes out of scope, so a request made right afterwards
    // sees all of it. A failed open leaves only this helper, not the calling test.
    void writeFile(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    QTemporaryDir dir;
    QString root, uploads;
    InternalWebServer server;
    std::function<void(WebRequestContext&)> handler;
    int calls = 0;
    SimpleWebRequest seen;
    QString seenPath;
};

TEST_F(WebServerTest, GetWithQueryFillsTheRequestAndAnswersRawBytes)
{
    const int port = open();
    ASSERT_GT(port, 0);
    auto c = exchange("GET /Dir/page%20x?a=1&b=x%20y+z&a=2 HTTP/1.0\r\n"
                      "User-Agent: probe/1\r\nCookie: k=1\r\nCookie: j=2\r\nX-Thing: v\r\n\r\n");
    // The handler sent no length; the server counts the 5 bytes of "hello" and puts the header
    // after the page's own ones. The rest of the page's bytes pass through unchanged, and no
    // Server header is added to them.
    EXPECT_EQ(c->got, QByteArray("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"));
    ASSERT_EQ(calls, 1);
    // The logical path stops at the question mark and keeps its escapes: "%20" is still there, so
    // whoever opens a file with it must decode it first.
    EXPECT_EQ(seenPath, QStringLiteral("/Dir/page%20x"));
    EXPECT_EQ(seen.GetCGIVariable(QStringLiteral("REQUEST_METHOD")), QStringLiteral("GET"));
    EXPECT_EQ(seen.GetCGIVariable(QStringLiteral("query_string")), QStringLiteral("a=1&b=x%20y+z&a=2"));
    EXPECT_EQ(seen.GetCGIVariable(QStringLiteral("REMOTE_ADDR")), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(seen.GetCGIVariable(QStringLiteral("REMOTE_USER")), QString());
    EXPECT_TRUE(seen.GetCGIVariable(QStringLiteral("SERVER_SOFTWARE")).contains(QStringLiteral("Parlorix")));
    EXPECT_EQ(seen.GetHeaderItemValue(QStringLiteral("user-agent")), QStringLiteral("probe/1"));
    // Repeated Cookie headers arrive as one value joined with "; ", in the order they were sent.
    // Header names and CGI variable names are found whatever their letter case.
    EXPECT_EQ(seen.GetHeaderItemValue(QStringLiteral("COOKIE")), QStringLiteral("k=1; j=2"));
    EXPECT_EQ(seen.GetHeaderItemValue(QStringLiteral("X-THING")), QStringLiteral("v"));
    EXPECT_EQ(seen.Port(), port);
    // The query string is no form: a link never fills in one.
    EXPECT_TRUE(seen.formItems.isEmpty());
    EXPECT_EQ(seen.GetFormItemValueCount(QStringLiteral("A")), 0);
}

TEST_F(WebServerTest, OnlyAPostBodyHoldsFormItems)
{
    open();
    const QByteArray body = "name=x";
    for (const QByteArray& method : {QByteArray("PUT"), QByteArray("DELETE"), QByteArray("OPTIONS")}) {
        auto c = exchange(method + " /form?q=1 HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                   "Content-Length: "
                          + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        if (calls == 0)
            continue;   // a method the server does not take
        EXPECT_TRUE(seen.formItems.isEmpty()) << method.constData();
        // Back to zero, so that the test above for a method not taken speaks for the next method
        // alone.
        calls = 0;
    }
}

TEST_F(WebServerTest, PostUrlEncodedTakesItsItemsFromTheBody)
{
    open();
    const QByteArray body = "name=J%C3%BCrgen+M&msg=a%26b%3Dc&empty=&flag";
    auto c = exchange("POST /post?q=1 HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: "
                      + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(c->status(), 200);
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(seen.GetCGIVariable(QStringLiteral("REQUEST_METHOD")), QStringLiteral("POST"));
    EXPECT_EQ(seen.GetCGIVariable(QStringLiteral("QUERY_STRING")), QStringLiteral("q=1"));
    EXPECT_EQ(seen.GetFormItemValueCount(QStringLiteral("q")), 0);
    // Items are split at "&" and "=" before the escapes are decoded, so "a%26b%3Dc" stays one
    // value, "a&b=c". "%C3%BC" is two UTF-8 bytes for one letter and "+" becomes a space. A name
    // with nothing after "=" and a name with no "=" at all both count as items with an empty
    // value.
    const QList<std::pair<QString, QString>> expected = {
        {QStringLiteral("name"), QStringLiteral("J\u00fcrgen M")},
        {QStringLiteral("msg"), QStringLiteral("a&b=c")},
        {QStringLiteral("empty"), QString()},
        {QStringLiteral("flag"), QString()},
    };
    EXPECT_EQ(seen.formItems, expected);
}

TEST_F(WebServerTest, MultipartUploadIsStoredUnderASafeNameAndHandedOverAsARecord)
{
    open();
    // Random bytes bring in zeros, line ends and dashes, so a parser that treats the file as text
    // or as lines would damage it.
    QByteArray content(300 * 1024, '\0');
    for (char& ch : content)
        ch = char(QRandomGenerator::global()->bounded(256));
    // The planted text shares its first nine bytes with the real delimiter and then breaks off, so
    // the parser has to give back what it had held as a possible match. Twelve bytes are replaced
    // by eleven, which is why later checks use content.size() and not 300 * 1024.
    content.replace(1000, 12, "\r\n--XyZzY\r\n");   // looks like the boundary but is not
    const QByteArray boundary = "XyZzY1234";
    const QByteArray body = multipart(boundary, {
                                                    {"Content-Disposition: form-data; name=\"title\"", "Hello \xc3\xa9t\xc3\xa9"},
                                                    {"Content-Disposition: form-data; name=\"attach\"; filename=\"../../etc/passwd\"", "Content-Type: text/plain", content},
                                                    {"Content-Disposition: form-data; name=\"none\"; filename=\"\"", "Content-Type: application/octet-stream", ""},
                                                    {"Content-Disposition: form-data; name=\"title\"", "second"},
                                                });
    QByteArray onDisk;
    UploadedFile record;
    handler = [&](WebRequestContext& c) {
        // Two parts carry a filename, but the one whose filename is empty, as a browser sends for
        // a file field left blank, makes no upload record.
        ASSERT_EQ(c.request().uploads.size(), 1);
        record = c.request().uploads.first();
        QFile f(record.serverPath);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        onDisk = f.readAll();
        c.SendRawString("HTTP/1.0 200 OK\r\n\r\n");
    };
    Client c(server.port());
    ASSERT_TRUE(c.connected);
    c.send("POST /up HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary
           + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
    // In uneven chunks, so that delimiters straddle reads.
    for (qsizetype at = 0; at < body.size(); at += 70001) {
        // The body is a little over 300 KiB, so it goes out in five pieces. The pause after each
        // one lets the server read it before the next arrives.
        c.send(body.mid(at, 70001));
        pause(2);
    }
    ASSERT_TRUE(c.waitClosed());
    EXPECT_EQ(c.status(), 200);
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(record.field, QStringLiteral("attach"));
    // The client's name is kept exactly as sent, path and all, but only as information. The name
    // on disk is made by the server, starts with "upload-" and takes nothing from the client's
    // name.
    EXPECT_EQ(record.clientName, QStringLiteral("../../etc/passwd"));
    EXPECT_EQ(record.size, content.size());
    EXPECT_EQ(record.contentType, QStringLiteral("text/plain"));
    EXPECT_EQ(QFileInfo(record.serverPath).absolutePath(), QFileInfo(uploads).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(record.serverPath).fileName().startsWith(QStringLiteral("upload-")));
    EXPECT_FALSE(record.serverPath.contains(QStringLiteral("passwd")));
    EXPECT_EQ(onDisk, content);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("etc/passwd"))));
    // Text parts are form items in order; file parts are not.
    const QList<std::pair<QString, QString>> expected = {
        {QStringLiteral("title"), QStringLiteral("Hello \u00e9t\u00e9")},
        {QStringLiteral("title"), QStringLiteral("second")},
    };
    EXPECT_EQ(seen.formItems, expected);
    // What the page left behind is gone once the request has ended.
    EXPECT_FALSE(QFileInfo::exists(record.serverPath));
}

// Files of several megabytes arrive faster than a disk may take them: the
// page sees each one whole, and a client that leaves in the middle of one
// leaves nothing behind.
TEST_F(WebServerTest, LargeUploadsAreWholeForThePageAndAnAbandonedOneLeavesNoFile)
{
    open();
    QByteArray first(6 * 1024 * 1024 + 3, '\0'), second(3 * 1024 * 1024, '\0');
    // Multiplying by 7 alone would repeat every 256 bytes. The slowly growing i / 4093 shifts the
    // pattern, so a block that is lost, doubled or written in the wrong place shows up in the
    // comparison.
    for (qsizetype i = 0; i < first.size(); ++i)
        first[i] = char((i * 7 + i / 4093) % 256);
    for (qsizetype i = 0; i < second.size(); ++i)
        second[i] = char((i * 13 + 5) % 256);
    const QByteArray boundary = "bIgB0undary";
    const QByteArray body = multipart(boundary, {
                                                    {"Content-Disposition: form-data; name=\"a\"; filename=\"a.bin\"", first},
                                                    {"Content-Disposition: form-data; name=\"t\"", "between"},
                                                    {"Content-Disposition: form-data; name=\"b\"; filename=\"b.bin\"", second},
                                                });
    const QByteArray head = "POST /up HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    QList<QByteArray> onDisk;
    QList<qint64> sizes;
    handler = [&](WebRequestContext& c) {
        for (const UploadedFile& u : c.request().uploads) {
            QFile f(u.serverPath);
            onDisk.append(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
            sizes.append(u.size);
        }
        c.SendRawString("HTTP/1.0 200 OK\r\n\r\n");
    };
    auto c = exchange(head + body, 20000);
    EXPECT_EQ(c->status(), 200);
    ASSERT_EQ(onDisk.size(), 2);
    EXPECT_EQ(sizes, (QList<qint64>{first.size(), second.size()}));
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
    EXPECT_TRUE(onDisk[0] == first);
    EXPECT_TRUE(onDisk[1] == second);
    EXPECT_EQ(seen.GetFormItemValue(QStringLiteral("t"), 0), QStringLiteral("between"));

    // Half of the body, then the client is gone.
    {
        Client gone(server.port());
        ASSERT_TRUE(gone.connected);
        // Half of the roughly 9 MiB body ends about 4.5 MiB in, which is still inside the first
        // file of 6 MiB. The client therefore leaves while that file is partly received.
        gone.send(head + body.left(body.size() / 2));
        pause(50);
    }
    ASSERT_TRUE(waitUntil([&] { return server.openConnections() == 0; }, 5000));
    // An empty connection list is not enough: background work has to be idle as well before the
    // upload folder is judged.
    ASSERT_TRUE(Async::waitForIdle(5000));
    // The one call is from the complete upload; the abandoned request never reached the handler.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(QDir(uploads).entryList(QDir::Files).isEmpty());
}

TEST_F(WebServerTest, AnUploadMovedByThePageStaysWhereThePagePutIt)
{
    open();
    const QString kept = dir.filePath(QStringLiteral("kept.bin"));
    handler = [&](WebRequestContext& c) {
        ASSERT_EQ(c.request().uploads.size(), 1);
        // Moving the file is how a page keeps an upload. The clean-up after the request works on
        // serverPath, where nothing is left to remove, so the moved file survives.
        EXPECT_TRUE(QFile::rename(c.request().uploads.first().serverPath, kept));
        c.SendRawString("HTTP/1.0 200 OK\r\n\r\n");
    };
    // The boundary is quoted in the request header below and bare in the body; both forms must
    // name the same delimiter.
    const QByteArray body = multipart("b0", {{"Content-Disposition: form-data; name=\"f\"; filename=\"C:\\docs\\a.ZIP\"", "zipdata"}});
    auto c = exchange("POST /up HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=\"b0\"\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(c->status(), 200);
    QFile f(kept);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("zipdata"));
    EXPECT_TRUE(QDir(uploads).entryList(QDir::Files).isEmpty());
}

TEST_F(WebServerTest, FilesAreNotStoredWhenUploadsAreOff)
{
    server.setEnableFileUpload(false);
    open();
    const QByteArray body = multipart("b1", {
                                                {"Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"", "data"},
                                                {"Content-Disposition: form-data; name=\"t\"", "text"},
                                            });
    auto c = exchange("POST /up HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b1\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(c->status(), 200);
    // Switching uploads off drops the file part without refusing the request: the status is still
    // 200 and the text part beside it is read as usual.
    EXPECT_TRUE(seen.uploads.isEmpty());
    EXPECT_EQ(seen.GetFormItemValue(QStringLiteral("t"), 0), QStringLiteral("text"));
    // Holds for an upload folder that was never created as well as for an empty one.
    EXPECT_FALSE(QDir(uploads).exists() && !QDir(uploads).entryList(QDir::Files).isEmpty());
}

TEST_F(WebServerTest, MalformedMultipartIsRefusedAndLeavesNoFile)
{
    open();
    struct Case {
        const char* what;
        QByteArray contentType;
        QByteArray body;
    };
    // The first body stops inside the file part, so a started file may have to be removed. The
    // second has a multipart type without the boundary needed to read it. In the third, the
    // delimiter is followed by neither a line end nor the closing dashes. All three must end in
    // 400 before the handler is called.
    const QList<Case> cases = {
        {"no closing delimiter", "multipart/form-data; boundary=zz",
         "--zz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\ndata"},
        {"no boundary", "multipart/form-data", "--zz--\r\n"},
        {"garbage after delimiter", "multipart/form-data; boundary=zz", "--zzjunk\r\n\r\nx\r\n--zz--\r\n"},
    };
    for (const Case& k : cases) {
        auto c = exchange("POST /up HTTP/1.0\r\nContent-Type: " + k.contentType + "\r\nContent-Length: "
                          + QByteArray::number(k.body.size()) + "\r\n\r\n" + k.body);
        EXPECT_EQ(c->status(), 400) << k.what;
    }
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(QDir(uploads).entryList(QDir::Files).isEmpty());
}

// An upload that meets a full disk is refused with a page that says so,
// the page never runs and no part of the file stays.
TEST_F(WebServerTest, AnUploadOntoAFullDiskIsRefusedSayingSo)
{
    // The small file system has to cover the upload folder before the server writes there, and it
    // must stay mounted until the last check, which lists that same folder. The uploaded file of
    // 200 KiB is more than it can hold.
    testsupport::TmpfsMount work(uploads, 64);
    MOUNT_OR_SKIP(work);
    open();
    const QByteArray body = multipart("zz", {{"Content-Disposition: form-data; name=\"f\"; filename=\"big.bin\"",
                                              "Content-Type: application/octet-stream", QByteArray(200 * 1024, 'b')}});
    auto c = exchange("POST /up HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=zz\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(c->status(), 507) << c->got.left(200).toStdString();
    EXPECT_TRUE(c->got.contains("The server's disk is full: nothing was saved.")) << c->got.toStdString();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(QDir(uploads).entryList(QDir::Files).isEmpty());
}

TEST_F(WebServerTest, BasicAuthenticationIsDecoded)
{
    server.setAuthRealm(QStringLiteral("Parlorix"));
    open();
    struct Case {
        QByteArray header;
        QString type, user, password;
    };
    // The decoded text is cut at the first colon only, so "a:b:c" gives user "a" and password
    // "b:c", and "solo" gives a user with an empty password. The scheme keeps the spelling the
    // client used. Text that is not base64, or a scheme other than Basic, leaves user and password
    // empty.
    const QList<Case> cases = {
        {"Basic " + QByteArray("user:pa ss").toBase64(), "Basic", "user", "pa ss"},
        {"basic " + QByteArray("a:b:c").toBase64(), "basic", "a", "b:c"},
        {"Basic " + QByteArray("solo").toBase64(), "Basic", "solo", ""},
        {"Basic " + QByteArray("J\xc3\xbcrgen:\xc3\xa9").toBase64(), "Basic", "J\u00fcrgen", "\u00e9"},
        {"Basic !!notbase64!!", "Basic", "", ""},
        {"Bearer abc", "Bearer", "", ""},
    };
    for (const Case& k : cases) {
        exchange("GET / HTTP/1.0\r\nAuthorization: " + k.header + "\r\n\r\n");
        EXPECT_EQ(seen.GetCGIVariable(QStringLiteral("AUTH_TYPE")), k.type) << k.header.constData();
        EXPECT_EQ(seen.GetCGIVariable(QStringLiteral("REMOTE_USER")), k.user) << k.header.constData();
        EXPECT_EQ(seen.GetCGIVariable(QStringLiteral("REMOTE_PASSWORD")), k.password) << k.header.constData();
        EXPECT_EQ(seen.GetCGIVariable(QStringLiteral("AUTH_REALM")), QStringLiteral("Parlorix"));
    }
    // Every request got through, even those with unusable credentials: the server decodes the
    // header but refuses nobody, so the decision lies with the page.
    EXPECT_EQ(calls, cases.size());
}

TEST_F(WebServerTest, OversizedOrBrokenHeadersGetA4xx)
{
    open();
    struct Case {
        const char* what;
        QByteArray request;
        int status;
    };
    // A header of 20 KiB is over the limit although it is complete. The second one never ends, so
    // it has to be refused from the amount received so far, without waiting for its blank line.
    // Both give 431, while lines that are not an HTTP request give 400.
    const QList<Case> cases = {
        {"huge header", "GET / HTTP/1.0\r\nCookie: " + QByteArray(20 * 1024, 'c') + "\r\n\r\n", 431},
        {"never-ending header", "GET / HTTP/1.0\r\nX: " + QByteArray(40 * 1024, 'x'), 431},
        {"not http", "HELLO THERE\r\n\r\n", 400},
        {"bad version", "GET / HTTP/x\r\n\r\n", 400},
    };
    for (const Case& k : cases) {
        auto c = exchange(k.request);
        EXPECT_EQ(c->status(), k.status) << k.what;
        // Answers the server makes itself carry its name, unlike the raw answers of a page.
        EXPECT_TRUE(c->header("Server").contains("Parlorix")) << k.what;
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(WebServerTest, BodyPastTheLimitIsRefusedWithoutReadingIt)
{
    server.setMaxBodyBytes(1000);
    open();
    EXPECT_EQ(server.maxBodyBytes(), 1000);

    // Announced length past the limit: answered at once, although most of
    // the body never comes.
    Client big(server.port());
    ASSERT_TRUE(big.connected);
    big.send("POST /p HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 50000000\r\n\r\n"
             + QByteArray(3000, 'a'));
    ASSERT_TRUE(big.waitClosed());
    EXPECT_EQ(big.status(), 413);

    // Chunked past the limit.
    auto chunked = exchange("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5dc\r\n"
                            + QByteArray(1500, 'b') + "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked->status(), 413);
    EXPECT_EQ(calls, 0);

    // Exactly the limit is fine.
    const QByteArray body = "x=" + QByteArray(998, 'y');
    auto ok = exchange("POST /p HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\n" + body);
    EXPECT_EQ(ok->status(), 200);
    EXPECT_EQ(seen.GetFormItemValue(QStringLiteral("x"), 0).size(), 998);
}

TEST_F(WebServerTest, BodyLimitDefaultsToTwentyMebibytesAndIsNotReadFromTheSettingsFile)
{
    // The start-up hands the limit over; the server itself never reads it.
    ASSERT_TRUE(ValueAdd(Registry::SubKey(QStringLiteral("WebServer")), QStringLiteral("Max Body"), Registry::DWord, 1000));
    open();
    EXPECT_EQ(server.maxBodyBytes(), 20 * 1024 * 1024);
    // Zero does not mean that no body is allowed; the default of 20971520 bytes stands.
    server.setMaxBodyBytes(0);
    EXPECT_EQ(server.maxBodyBytes(), 20 * 1024 * 1024);
}

TEST_F(WebServerTest, RootFilesAreServedAndTraversalIsRefused)
{
    writeFile(root + QStringLiteral("/index.html"), "<html>hi</html>");
    writeFile(root + QStringLiteral("/sub/a.css"), "p{}");
    writeFile(root + QStringLiteral("/sub/my file.txt"), "spaced");
    writeFile(root + QStringLiteral("/img.PNG"), "png");
    writeFile(root + QStringLiteral("/data.foo"), "foo");
    writeFile(root + QStringLiteral("/noext"), "raw");
    writeFile(dir.filePath(QStringLiteral("secret.txt")), "secret");
    // Links are judged by where they lead. This one and "up" point out of the root and must be
    // refused, while "alias.html" points to a file inside it and is served like any other.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("secret.txt")), root + QStringLiteral("/link.txt")));
    ASSERT_TRUE(QFile::link(dir.path(), root + QStringLiteral("/up")));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/index.html"), root + QStringLiteral("/alias.html")));
    // Extensions may be written with or without the dot and match in any letter case, so "img.PNG"
    // takes the type given for ".png" in place of the built-in one.
    server.setContentTypes(QStringLiteral("foo=application/x-foo;.png=image/x-custom"));
    handler = [](WebRequestContext& c) { c.SendRootFile(); };
    open();
    struct Case {
        QByteArray target;
        int status;
        QByteArray type;
        QByteArray body;
    };
    // A path that climbs is refused with 403 even if it would end inside the root, as
    // "/sub/../index.html" does, and a backslash counts as a separator. Escapes are decoded once:
    // "%252e%252e" becomes the literal name "%2e%2e", which does not exist, hence 404. Extra
    // leading slashes still mean the root, so "//etc/passwd" is merely missing there. A zero byte
    // or a broken escape gives 400.
    const QList<Case> cases = {
        {"/index.html", 200, "text/html", "<html>hi</html>"},
        {"/index.html?x=1", 200, "text/html", "<html>hi</html>"},
        {"/sub/a.css", 200, "text/css", "p{}"},
        {"/sub/my%20file.txt", 200, "text/plain", "spaced"},
        {"/img.PNG", 200, "image/x-custom", "png"},
        {"/data.foo", 200, "application/x-foo", "foo"},
        {"/noext", 200, "application/octet-stream", "raw"},
        {"/alias.html", 200, "text/html", "<html>hi</html>"},
        {"//index.html", 200, "text/html", "<html>hi</html>"},
        {"/missing.html", 404, "", ""},
        {"/sub", 404, "", ""},
        {"//etc/passwd", 404, "", ""},
        {"/%252e%252e/secret.txt", 404, "", ""},
        {"/../secret.txt", 403, "", ""},
        {"/sub/../../secret.txt", 403, "", ""},
        {"/sub/../index.html", 403, "", ""},
        {"/%2e%2e/secret.txt", 403, "", ""},
        {"/..%5csecret.txt", 403, "", ""},
        {"/link.txt", 403, "", ""},
        {"/up/secret.txt", 403, "", ""},
        {"/c:/secret.txt", 403, "", ""},
        {"/index.html%00.txt", 400, "", ""},
        {"/%zz", 400, "", ""},
    };
    for (const Case& k : cases) {
        auto c = exchange("GET " + k.target + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(c->status(), k.status) << k.target.constData();
        if (k.status != 200)
            continue;
        EXPECT_EQ(c->header("Content-Type"), k.type) << k.target.constData();
        EXPECT_EQ(c->header("Content-Length"), QByteArray::number(k.body.size())) << k.target.constData();
        EXPECT_EQ(c->body(), k.body) << k.target.constData();
        EXPECT_TRUE(c->header("Server").contains("Parlorix"));
    }

    auto head = exchange("HEAD /index.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head->status(), 200);
    // "<html>hi</html>" is 15 bytes: HEAD reports the length a GET would have, but sends no body.
    EXPECT_EQ(head->header("Content-Length"), "15");
    EXPECT_TRUE(head->body().isEmpty());
}

TEST_F(WebServerTest, SendFileTakesTheApplicationsPathsAndLargeFiles)
{
    // The odd 17 bytes leave a last piece shorter than a round block size, which is where a copy
    // loop would lose or repeat data.
    QByteArray big(1024 * 1024 + 17, '\0');
    for (char& ch : big)
        ch = char(QRandomGenerator::global()->bounded(256));
    const QString outside = dir.filePath(QStringLiteral("images/logo.gif"));
    writeFile(outside, big);
    writeFile(root + QStringLiteral("/page.htm"), "page");
    QString path;
    int sent = -1;
    // The handler reads path by reference, so each request below sends whatever the test has put
    // there. The result of SendFile is the HTTP status it answered with.
    handler = [&](WebRequestContext& c) { sent = c.SendFile(path); };
    open();

    path = outside;   // an absolute path the application built
    auto a = exchange("GET /logo HTTP/1.0\r\n\r\n");
    EXPECT_EQ(sent, 200);
    EXPECT_EQ(a->header("Content-Type"), "image/gif");
    EXPECT_EQ(a->body(), big);

    path = QStringLiteral("page.htm");   // relative: inside the root
    auto b = exchange("GET /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(b->body(), "page");

    // This names the same existing file as the absolute path above. Only the relative form is held
    // to the root, so it is refused with 403 instead of being served.
    path = QStringLiteral("../images/logo.gif");
    auto c = exchange("GET /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(sent, 403);
    EXPECT_EQ(c->status(), 403);

    path = dir.filePath(QStringLiteral("images/none.gif"));
    auto d = exchange("GET /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(sent, 404);
    EXPECT_EQ(d->status(), 404);
}

TEST(InternalWebServerTypes, ContentTypesByExtension)
{
    InternalWebServer s;
    struct Case {
        const char* name;
        const char* type;
    };
    // Only the last path component is searched for an extension: the dot in "dir.x/none" belongs
    // to the folder, so the file gets the general binary type, as an unknown extension does.
    const Case defaults[] = {
        {"a.html", "text/html"},
        {"a.HTM", "text/html"},
        {"a.gif", "image/gif"},
        {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.png", "image/png"},
        {"a.css", "text/css"},
        {"a.js", "application/javascript"},
        {"a.txt", "text/plain"},
        {"a.zip", "application/zip"},
        {"a.wav", "audio/wav"},
        {"a.class", "application/java-vm"},
        {"a.svg", "image/svg+xml"},
        {"dir.x/none", "application/octet-stream"},
        {"a.unknown", "application/octet-stream"},
    };
    for (const Case& k : defaults)
        EXPECT_EQ(s.contentTypeFor(QString::fromLatin1(k.name)), QString::fromLatin1(k.type)) << k.name;
    // Entries may be separated by semicolons or commas, with blanks around names and values. An
    // entry without "=" and one without an extension are skipped and do not spoil the rest. The
    // list adds to the built-in types or overrides them, so "png" below keeps its default.
    s.setContentTypes(QStringLiteral(" doc = application/msword ; GIF=image/x-gif,pdf=application/pdf;broken;=x"));
    EXPECT_EQ(s.contentTypeFor(QStringLiteral("r.DOC")), QStringLiteral("application/msword"));
    EXPECT_EQ(s.contentTypeFor(QStringLiteral("r.gif")), QStringLiteral("image/x-gif"));
    EXPECT_EQ(s.contentTypeFor(QStringLiteral("r.pdf")), QStringLiteral("application/pdf"));
    EXPECT_EQ(s.contentTypeFor(QStringLiteral("r.png")), QStringLiteral("image/png"));
}

// A page's own answer gets the length of its body, unless it has one, has
// no body by its status, or is not a whole status line and header block.
TEST(AnswerFraming, ContentLengthIsAddedOnlyWhereItBelongs)
{
    struct Case {
        QByteArray in, out;
    };
    // The new header goes in after the last one, just before the blank line. Everything after the
    // first blank line is body, even if it is only line ends: the 302 case has two CR LF pairs
    // there and so gets a length of 4.
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<p>x</p>",
         "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nContent-Length: 8\r\n\r\n<p>x</p>"},
        {"HTTP/1.0 200 OK\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n\r\n\r\n", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 4\r\n\r\n\r\n\r\n"},
        // Letters outside ASCII count as the bytes they are.
        {"HTTP/1.0 200 OK\r\n\r\n\xc3\xa9", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n\xc3\xa9"},
        // Already framed, in any spelling, or after a bare LF.
        {"HTTP/1.0 200 OK\r\ncontent-LENGTH: 3\r\n\r\nabc", {}},
        {"HTTP/1.0 200 OK\r\nX: 1\nContent-Length: 3\r\n\r\nabc", {}},
        {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {}},
        // No body by the status.
        {"HTTP/1.0 304 Not Modified\r\n\r\n", {}},
        {"HTTP/1.0 204 No Content\r\n\r\n", {}},
        {"HTTP/1.1 100 Continue\r\n\r\n", {}},
        // Not a status line and header block: bytes passed on as they are.
        {"hello", {}},
        {"HTTP/1.0 2x0 OK\r\n\r\nabc", {}},
        {"HTTP/1.0 200 OK\r\nContent-type: text/html\r\n", {}},
        // The header ended at a bare blank line: the CR LF CR LF is the body's.
        {"HTTP/1.0 200 OK\nContent-type: text/plain\n\nline\r\n\r\nmore", {}},
        {"HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\nline\r\n\r\nmore", {}},
        {"", {}},
    };
    for (const Case& k : cases) {
        QByteArray answer = k.in;
        pxweb::addContentLength(answer);
        // A null out means that the answer must come back unchanged, which saves repeating the
        // input in those cases. The call edits its argument in place, so it works on a copy and
        // k.in remains for the comparison.
        EXPECT_EQ(answer, k.out.isNull() ? k.in : k.out) << k.in.toStdString();
    }
}

TEST(InternalWebServerPaths, DecodePathOnce)
{
    struct Case {
        QByteArray raw;
        bool ok;
        QString decoded;
    };
    // Decoding happens exactly once, so "%252e" yields the text "%2e" and not a dot. A plus sign
    // stays a plus sign, since it means a space only in form data. Escapes that are cut short, a
    // zero byte and bytes that are not valid UTF-8 make the call fail.
    const QList<Case> cases = {
        {"/a%20b", true, "/a b"},
        {"/%252e", true, "/%2e"},
        {"/a+b", true, "/a+b"},
        {"/%C3%A9", true, "/\u00e9"},
        {"/%", false, ""},
        {"/%4", false, ""},
        {"/%00", false, ""},
        {"/%FF", false, ""},
    };
    for (const Case& k : cases) {
        QString out;
        EXPECT_EQ(InternalWebServer::decodePathOnce(k.raw, &out), k.ok) << k.raw.constData();
        if (k.ok) {
            EXPECT_EQ(out, k.decoded) << k.raw.constData();
        }
    }
}

TEST_F(WebServerTest, ConnectionIsClosedAfterTheAnswerEvenWhenKeepAliveIsAsked)
{
    open();
    Client c(server.port());
    ASSERT_TRUE(c.connected);
    // Both requests go out in one write, so the second is already with the server when the first
    // is answered. One connection still carries one request: the second is never handed over.
    c.send("GET /one HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.waitClosed());
    EXPECT_EQ(c.status(), 200);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seenPath, QStringLiteral("/one"));
}

TEST_F(WebServerTest, AClientThatShutsItsSendingSideAfterTheRequestGetsTheWholeAnswer)
{
    QByteArray big(600 * 1024, '\0');
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 31 + 7);
    writeFile(root + QStringLiteral("/big.bin"), big);
    // An answer made in memory, larger than what one turn of the loop sends.
    QByteArray made(1024 * 1024 + 3, '\0');
    for (qsizetype i = 0; i < made.size(); ++i)
        made[i] = char(i * 17 + 3);
    server.setIdleTimeoutMs(20000);   // a close must not wait for the timeout
    handler = [&made](WebRequestContext& c) {
        if (c.logicalPath() == QStringLiteral("/big.bin"))
            c.SendRootFile();
        else if (c.logicalPath() == QStringLiteral("/made"))
            c.SendRawString("HTTP/1.0 200 OK\r\n\r\n" + made);
        else
            c.SendRawString("HTTP/1.0 200 OK\r\n\r\n" + c.request().GetFormItemValue(QStringLiteral("x"), 0).toUtf8());
    };
    open();
    const QByteArray post = "POST /p HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\n";
    struct Case {
        const char* what;
        QByteArray request;
        bool answered;
        QByteArray body;
    };
    // The body announces 5 bytes: "x=abc" fills them and "x=a" stops after 3. The end of input
    // after a whole request must not cancel the answer, while after a partial one it leaves
    // nothing to answer, not even with an error page.
    const QList<Case> cases = {
        {"complete GET", "GET /q?x=got HTTP/1.0\r\n\r\n", true, ""},   // a query string is no form
        {"complete POST", post + "x=abc", true, "abc"},
        {"file larger than the socket buffers", "GET /big.bin HTTP/1.0\r\n\r\n", true, big},
        {"answer made in memory, sent in several turns", "GET /made HTTP/1.0\r\n\r\n", true, made},
        {"header cut short", "GET /q?x=1 HTTP/1.0\r\nHost: a", false, ""},
        {"request line only", "GET /q HTTP/1.0\r\n", false, ""},
        {"body cut short", post + "x=a", false, ""},
    };
    for (const Case& k : cases) {
        calls = 0;
        QElapsedTimer t;
        t.start();
        RawClient c(server.port());
        ASSERT_TRUE(c.connected) << k.what;
        ASSERT_TRUE(c.sendAndShut(k.request)) << k.what;
        ASSERT_TRUE(c.waitClosed()) << k.what;
        // Far below the idle timeout of 20 seconds set above, so a connection that is closed only
        // by that timeout fails here.
        EXPECT_LT(t.elapsed(), 4000) << k.what;
        EXPECT_FALSE(c.reset) << k.what;
        if (k.answered) {
            EXPECT_EQ(calls, 1) << k.what;
            EXPECT_TRUE(c.got.startsWith("HTTP/1.0 200 OK\r\n")) << k.what;
            const qsizetype at = c.got.indexOf("\r\n\r\n");
            EXPECT_TRUE(at >= 0 && c.got.mid(at + 4) == k.body) << k.what << ": " << c.got.size() << " bytes";
            // Framed, the large ones too (their length is added without a copy).
            EXPECT_TRUE(c.got.left(at + 2).contains("\r\nContent-Length: " + QByteArray::number(k.body.size()) + "\r\n"))
                << k.what;
        } else {
            // Nothing to answer: the connection is simply closed.
            EXPECT_EQ(calls, 0) << k.what;
            EXPECT_TRUE(c.got.isEmpty()) << k.what << ": " << c.got.left(40).toStdString();
        }
    }
    EXPECT_TRUE(waitUntil([this] { return server.openConnections() == 0; }));
}

TEST_F(WebServerTest, BytesSentAfterTheRequestDoNotCostTheClientItsAnswer)
{
    open();
    RawClient c(server.port());
    ASSERT_TRUE(c.connected);
    // More bytes after the request (a stray line end), already in the
    // server's socket when the answer goes out.
    handler = [&c](WebRequestContext& ctx) {
        // Sent from inside the handler, so the server has no chance to read these bytes before it
        // answers. Closing a TCP socket with unread input resets the connection, and a reset can
        // destroy an answer still on its way; the server therefore has to deal with the extra
        // bytes before it closes.
        EXPECT_TRUE(c.send("\r\n\r\n"));
        ctx.SendRawString("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nanswer");
    };
    ASSERT_TRUE(c.send("GET /x HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(c.waitClosed());
    EXPECT_FALSE(c.reset);
    EXPECT_EQ(c.got, QByteArray("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nanswer"));
}

TEST_F(WebServerTest, AQueuedRequestWhoseClientShutsItsSendingSideIsStillAnswered)
{
    open();
    bool firstStarted = false;
    handler = [&](WebRequestContext& c) {
        if (c.logicalPath() == QStringLiteral("/first")) {
            firstStarted = true;
            pause(300);   // the event loop runs: the second request queues
        }
        c.SendRawString("HTTP/1.0 200 OK\r\n\r\n" + c.logicalPath().toUtf8());
    };
    Client a(server.port());
    ASSERT_TRUE(a.connected);
    a.send("GET /first HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return firstStarted; }));
    RawClient b(server.port());
    ASSERT_TRUE(b.connected);
    // By the time this request gets its turn, its client has long ended its sending side. The
    // server must not take that for a client that has left, and must keep the request in the
    // queue.
    ASSERT_TRUE(b.sendAndShut("GET /second HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(a.waitClosed());
    ASSERT_TRUE(b.waitClosed());
    EXPECT_EQ(a.body(), "/first");
    EXPECT_EQ(b.got, "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\n/second");
    EXPECT_EQ(calls, 2);
}

TEST_F(WebServerTest, IdleConnectionsAreClosed)
{
    server.setIdleTimeoutMs(300);
    open();
    QElapsedTimer t;
    t.start();
    Client silent(server.port());
    Client partial(server.port());
    ASSERT_TRUE(silent.connected && partial.connected);
    // Some bytes of a request have arrived here, so this client is told with a 408 why it is cut
    // off. The silent one asked for nothing and is closed without a word.
    partial.send("GET /slow HTTP/1.0\r\nHost:");
    ASSERT_TRUE(silent.waitClosed(3000));
    ASSERT_TRUE(partial.waitClosed(3000));
    EXPECT_LT(t.elapsed(), 3000);
    EXPECT_TRUE(silent.got.isEmpty());
    EXPECT_EQ(partial.status(), 408);
    EXPECT_EQ(calls, 0);
}

TEST_F(WebServerTest, AHeaderThatTricklesInMeetsItsDeadline)
{
    server.setIdleTimeoutMs(5000);
    server.setHeaderTimeoutMs(400);
    open();
    QElapsedTimer t;
    t.start();
    RawClient slow(server.port());
    ASSERT_TRUE(slow.connected);
    // A header line every 100 ms keeps the idle timeout from ever passing.
    bool closed = false;
    // Up to 40 rounds of 100 ms would last about 4 seconds, but the header deadline of 400 ms
    // should end the loop after a few of them. The result of send() is ignored because the server
    // may already have closed.
    for (int i = 0; i < 40 && !closed; ++i) {
        slow.send(i == 0 ? QByteArray("GET / HTTP/1.0\r\n") : "X-" + QByteArray::number(i) + ": y\r\n");
        closed = slow.waitClosed(100);
    }
    EXPECT_TRUE(closed);
    // Two seconds is less than the idle timeout of 5, so only the header deadline can have closed
    // the connection.
    EXPECT_LT(t.elapsed(), 2000);
    EXPECT_TRUE(slow.got.startsWith("HTTP/1.0 408 ")) << slow.got.left(40).constData();
    EXPECT_EQ(calls, 0);
    // A request that arrives in time is served.
    EXPECT_EQ(exchange("GET / HTTP/1.0\r\n\r\n")->status(), 200);
}

TEST_F(WebServerTest, OneAddressHoldsOnlySoManyIncompleteHeaders)
{
    server.setMaxIncompletePerAddress(3);
    open();
    // Kept by pointer because a RawClient owns its descriptor: if the vector copied one while
    // growing, the copy that is destroyed would close the socket of the other.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(held.back()->send("GET / HTTP/1.0\r\n"));
    }
    ASSERT_TRUE(waitUntil([this] { return server.openConnections() == 3; }));
    // The limit is applied to the connection itself: this client sends nothing and still gets its
    // 503.
    RawClient fourth(server.port());
    ASSERT_TRUE(fourth.waitClosed());
    EXPECT_TRUE(fourth.got.startsWith("HTTP/1.0 503 ")) << fourth.got.left(40).constData();
    // Once a header is complete, its address may open another.
    ASSERT_TRUE(held[0]->send("\r\n"));
    ASSERT_TRUE(held[0]->waitClosed());
    EXPECT_EQ(exchange("GET / HTTP/1.0\r\n\r\n")->status(), 200);
}

TEST_F(WebServerTest, ARequestAlreadyWholeIsServedWhileItsAddressHoldsTheMostIncompleteHeaders)
{
    server.setMaxIncompletePerAddress(2);
    open();
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(held.back()->send("GET / HTTP/1.0\r\n"));
    }
    ASSERT_TRUE(waitUntil([this] { return server.openConnections() == 2; }));
    // Connected and sent before the server's loop turns: the whole request
    // is there when the connection is taken, so it holds no place waiting.
    RawClient whole(server.port());
    // Connecting and sending are plain system calls with no event loop between them, so the server
    // cannot see the connection before the request is complete.
    ASSERT_TRUE(whole.send("GET /whole HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(whole.waitClosed());
    EXPECT_TRUE(whole.got.startsWith("HTTP/1.0 200 ")) << whole.got.left(40).constData();
    // One that has sent only part of its header is still refused.
    RawClient part(server.port());
    ASSERT_TRUE(part.send("GET /part HTTP/1.0\r\n"));
    ASSERT_TRUE(part.waitClosed());
    EXPECT_TRUE(part.got.startsWith("HTTP/1.0 503 ")) << part.got.left(40).constData();
    // Only the whole request reached the handler; the two held headers never ended and the partial
    // one was refused.
    EXPECT_EQ(calls, 1);
}

TEST_F(WebServerTest, AnUnlimitedAddressIsNotCountedPerAddress)
{
    server.setMaxIncompletePerAddress(2);
    server.setUnlimitedAddresses({QHostAddress(QStringLiteral("127.0.0.1"))});
    open();
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(held.back()->send("GET / HTTP/1.0\r\n"));
    }
    EXPECT_TRUE(waitUntil([this] { return server.openConnections() == 5; }));
    // Five incomplete headers are held against a limit of 2, and a sixth connection is still
    // served: the listed address is left out of the count altogether.
    EXPECT_EQ(exchange("GET / HTTP/1.0\r\n\r\n")->status(), 200);
}

TEST_F(WebServerTest, AtTheConnectionCapTheOldestIncompleteHeaderGivesWay)
{
    server.setMaxConnections(4);
    // All clients here share one address, so it is taken out of the per-address limit; only the
    // cap of 4 connections is left to act.
    server.setUnlimitedAddresses({QHostAddress(QStringLiteral("127.0.0.1"))});
    open();
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(held.back()->send("GET / HTTP/1.0\r\nX-Hold: " + QByteArray::number(i) + "\r\n"));
        // Waiting for each connection to be counted fixes the order in which the server takes
        // them, which makes held[0] the oldest for certain.
        ASSERT_TRUE(waitUntil([&] { return server.openConnections() == i + 1; }));
    }
    // A new client is served, in place of the oldest of the holders.
    EXPECT_EQ(exchange("GET / HTTP/1.0\r\n\r\n")->status(), 200);
    EXPECT_TRUE(held[0]->waitClosed(2000));
    // The client that gives way may be cut off silently or told with a 503; both are accepted.
    EXPECT_TRUE(held[0]->got.isEmpty() || held[0]->got.startsWith("HTTP/1.0 503 "));
    // The others still hold their connections, and complete normally.
    ASSERT_TRUE(held[3]->send("\r\n"));
    ASSERT_TRUE(held[3]->waitClosed());
    EXPECT_TRUE(held[3]->got.startsWith("HTTP/1.0 200 "));
}

TEST_F(WebServerTest, AClientThatStopsReadingTheAnswerIsClosedAfterTheIdleTimeout)
{
    writeFile(root + QStringLiteral("/big.bin"), QByteArray(16 * 1024 * 1024, 'z'));
    server.setIdleTimeoutMs(300);
    handler = [](WebRequestContext& c) { c.SendRootFile(); };
    open();
    QElapsedTimer t;
    t.start();
    // The small receive buffer and the 16 MiB file make sure that the answer cannot fit into the
    // socket buffers, so sending really stalls. The client stays open to the end of the test, so
    // the connection can only be ended by the server.
    RawClient stalled(server.port(), 4096);
    ASSERT_TRUE(stalled.connected);
    ASSERT_TRUE(stalled.send("GET /big.bin HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(waitUntil([this] { return calls == 1; }));
    // Never read: the answer fills the socket buffers and stops moving.
    EXPECT_TRUE(waitUntil([this] { return server.openConnections() == 0; }, 4000));
    EXPECT_LT(t.elapsed(), 4000);
    // The server itself goes on serving.
    handler = nullptr;
    EXPECT_EQ(exchange("GET / HTTP/1.0\r\n\r\n")->status(), 200);
}

TEST_F(WebServerTest, AHandlerThatDoesNotAnswerOrThrowsGives500)
{
    open();
    handler = [](WebRequestContext&) {};
    EXPECT_EQ(exchange("GET / HTTP/1.0\r\n\r\n")->status(), 500);
    handler = [](WebRequestContext&) { throw std::runtime_error("boom"); };
    EXPECT_EQ(exchange("GET / HTTP/1.0\r\n\r\n")->status(), 500);
    // Pieces sent one after another are collected into a single answer before the length is added:
    // the header comes with the first call, the 8 bytes of "part two" with the second. Once an
    // answer has begun, SendFile adds nothing and returns 0.
    handler = [](WebRequestContext& c) {
        c.SendRawString("HTTP/1.0 200 OK\r\n\r\n");
        c.SendRawString("part two");
        EXPECT_EQ(c.SendFile(QStringLiteral("x")), 0);   // already answered
    };
    EXPECT_EQ(exchange("GET / HTTP/1.0\r\n\r\n")->got, QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\npart two"));
}

TEST_F(WebServerTest, ADeferredAnswerReachesTheClientWhileOthersAreServed)
{
    open();
    QObject loopContext;
    QList<UploadedFile> uploadsSeen;
    bool uploadThere = false;
    handler = [&](WebRequestContext& c) {
        if (c.logicalPath() != QStringLiteral("/slow"))
            return c.SendRawString("HTTP/1.0 200 OK\r\n\r\nquick");
        DeferredAnswer answer = c.defer();
        // The text is taken out of the request before the work starts and passed by value, so the
        // background function touches neither the request nor the connection.
        const QString input = c.request().GetFormItemValue(QStringLiteral("text"), 0);
        Async::run(
            &loopContext,
            [input] {
                QThread::msleep(200);
                return input.toUpper();
            },
            [&, answer](Async::Outcome<QString> outcome) mutable {
                // The answer is made in a continuation that is given the context again; the one
                // the handler received must not be kept. The upload is checked here because it has
                // to last until this point, not merely until the handler returned.
                answer.complete([&, outcome](WebRequestContext& c) {
                    // The request object is the one the handler had.
                    uploadsSeen = c.request().uploads;
                    uploadThere = !uploadsSeen.isEmpty() && QFile::exists(uploadsSeen.first().serverPath);
                    c.SendRawString("HTTP/1.0 200 OK\r\n\r\n" + outcome.value.value_or(QString()).toUtf8() + " from "
                                    + c.request().GetFormItemValue(QStringLiteral("text"), 0).toUtf8());
                });
            });
    };
    const QByteArray boundary = "b0undary";
    const QByteArray body = multipart(boundary, {
                                                    {"Content-Disposition: form-data; name=\"text\"", "abc"},
                                                    {"Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"", "file body"},
                                                });
    Client slow(server.port());
    ASSERT_TRUE(slow.connected);
    slow.send("POST /slow HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary
              + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    // Waits until the slow request has been handed over, so the quick one really arrives while its
    // work is under way. That work sleeps for 200 ms on its own, which leaves room for the whole
    // exchange below.
    ASSERT_TRUE(waitUntil([this] { return calls == 1; }));
    // The loop is free while the work runs.
    EXPECT_EQ(exchange("GET /quick HTTP/1.0\r\n\r\n")->body(), QByteArray("quick"));
    EXPECT_FALSE(slow.closed);
    ASSERT_TRUE(slow.waitClosed());
    EXPECT_EQ(slow.got, QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\nABC from abc"));
    EXPECT_TRUE(uploadThere);
    // As with any request, what the page left in the upload folder goes.
    ASSERT_EQ(uploadsSeen.size(), 1);
    EXPECT_FALSE(QFile::exists(uploadsSeen.first().serverPath));
    EXPECT_TRUE(waitUntil([this] { return server.openConnections() == 0; }));
}

TEST_F(WebServerTest, ADeferredRequestOutlivesItsClientAndItsIdleTimeout)
{
    server.setIdleTimeoutMs(300);
    open();
    std::vector<DeferredAnswer> held;
    int continuations = 0;
    handler = [&](WebRequestContext& c) { held.push_back(c.defer()); };
    // Completes each kept request and then drops the handles. Whether the continuation runs, and
    // whether anybody receives its answer, depends on what has happened to the request in the
    // meantime.
    auto finishAll = [&] {
        for (DeferredAnswer& a : held)
            a.complete([&](WebRequestContext& c) {
                ++continuations;
                c.SendRawString("HTTP/1.0 200 OK\r\n\r\nlate");
            });
        held.clear();
    };

    // The client goes away while the work runs: the continuation still runs,
    // its answer is dropped and the connection freed.
    {
        RawClient gone(server.port());
        ASSERT_TRUE(gone.connected);
        ASSERT_TRUE(gone.send("GET /a HTTP/1.0\r\n\r\n"));
        // The request must have reached the handler before the client is destroyed at the end of
        // this block; otherwise it would be a client that left before asking.
        ASSERT_TRUE(waitUntil([this] { return calls == 1; }));
    }
    // Gives the server time to notice that the client has gone, so the connection counted next is
    // one it keeps on purpose.
    pause(50);
    EXPECT_EQ(server.openConnections(), 1);   // kept for the continuation
    finishAll();
    ASSERT_TRUE(waitUntil([&] { return continuations == 1 && server.openConnections() == 0; }));

    // No answer within the idle timeout: the client gets a 503; the
    // continuation that comes later finds nobody to answer.
    auto timedOut = exchange("GET /b HTTP/1.0\r\n\r\n", 3000);
    EXPECT_EQ(timedOut->status(), 503);
    finishAll();
    ASSERT_TRUE(waitUntil([&] { return continuations == 2 && server.openConnections() == 0; }));

    // A handle dropped without an answer ends the request with a 500.
    handler = [&](WebRequestContext& c) { c.defer(); };
    EXPECT_EQ(exchange("GET /c HTTP/1.0\r\n\r\n")->status(), 500);

    // An answer given after all is sent; the handle then does nothing.
    handler = [&](WebRequestContext& c) {
        held.push_back(c.defer());
        c.SendRawString("HTTP/1.0 200 OK\r\n\r\nnow");
    };
    EXPECT_EQ(exchange("GET /d HTTP/1.0\r\n\r\n")->body(), QByteArray("now"));
    finishAll();
    // Leaves time for a continuation that was queued by mistake to run, since the count below is
    // meant to stay at 2.
    pause(20);
    EXPECT_EQ(continuations, 2);
    EXPECT_EQ(exchange("GET /e HTTP/1.0\r\n\r\n")->body(), QByteArray("now"));
}

TEST_F(WebServerTest, RequestsAreHandedOverOneAtATime)
{
    open();
    QStringList order;
    bool firstStarted = false;
    handler = [&](WebRequestContext& c) {
        order << QStringLiteral("start ") + c.logicalPath();
        if (c.logicalPath() == QStringLiteral("/first")) {
            firstStarted = true;
            pause(300);   // a wait that lets the event loop run (as a reconnect does)
        }
        order << QStringLiteral("end ") + c.logicalPath();
        c.SendRawString("HTTP/1.0 200 OK\r\n\r\n" + c.logicalPath().toUtf8());
    };
    Client a(server.port());
    Client b(server.port());
    a.send("GET /first HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return firstStarted; }));
    // Sent only once the first handler is inside its pause. The event loop reads this request
    // during that time, so only the server's own queue keeps it from starting before the first has
    // ended.
    b.send("GET /second HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(a.waitClosed());
    ASSERT_TRUE(b.waitClosed());
    EXPECT_EQ(order, QStringList({"start /first", "end /first", "start /second", "end /second"}));
    EXPECT_EQ(a.body(), "/first");
    EXPECT_EQ(b.body(), "/second");
}

TEST_F(WebServerTest, LogLinesAreWrittenWhenEnabled)
{
    const QString log = dir.filePath(QStringLiteral("logs/webserver.log"));
    QDir().mkpath(QFileInfo(log).absolutePath());
    server.setEnableLog(true);
    server.setLogFileName(log);
    open();
    exchange("GET /hello?x=1 HTTP/1.0\r\n\r\n");
    // A request refused for its header never reaches the handler, yet it has to appear in the log
    // with its 431.
    exchange("GET / HTTP/1.0\r\nX: " + QByteArray(40 * 1024, 'x') + "\r\n\r\n");
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    // Two lines, each ended by a line feed, split into three pieces, the last of them empty. The
    // lines end in CR LF, so the CR is still at the end of each piece.
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[0].contains("127.0.0.1 \"GET /hello?x=1\" 200 ")) << lines[0].constData();
    EXPECT_TRUE(lines[0].endsWith('\r'));
    EXPECT_TRUE(lines[1].contains("\" 431 ")) << lines[1].constData();
}

TEST_F(WebServerTest, OpenAndCloseReportTheirResults)
{
    const int port = open();
    EXPECT_TRUE(server.isOpen());
    EXPECT_EQ(server.Open(), InternalWebServer::AlreadyOpen);
    InternalWebServer other;
    other.setListenAddress(QHostAddress::LocalHost);
    other.setPort(port);
    EXPECT_EQ(other.Open(), InternalWebServer::AddressInUse);
    EXPECT_EQ(server.Close(), 0);
    EXPECT_EQ(server.Close(), InternalWebServer::NotOpen);
    // A failed Open() leaves the object usable: the same server gets the same port as soon as the
    // first one has given it up.
    EXPECT_EQ(other.Open(), 0);
    EXPECT_EQ(other.port(), port);
}

}   // namespace
