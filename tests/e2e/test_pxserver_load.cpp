// Puts the real pxserver under many parallel connections, well-behaved and
// not, and checks that each gets an answer or a clean close in bounded time,
// that the server keeps serving afterwards and that its memory stays bounded.
#include "QtPrinters.h"
#include "E2eSupport.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <memory>
#include <sys/socket.h>
#include <vector>

namespace {

using namespace e2e;

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when unreadable.
qint64 procStatusKb(qint64 pid, const char* field)
{
    // A process that has ended and been reaped has no status file, so the open fails and the
    // caller gets -1.
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : f.readAll().split('\n')) {
        // The colon in the key makes the name match whole. A line "VmRSS:     5120 kB" loses its
        // key and padding, and the first word left gives 5120.
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

constexpr int ImageBytes = 10 * 1024;

class PxServerLoadTest : public ServerTest {
protected:
    void prepare() override
    {
        QByteArray bytes(ImageBytes, '\0');
        // Byte i is (i * 7 + 3) mod 256, so the body starts 3, 10, 17 and runs through all 256
        // values, zero bytes and line ends among them. Neighbours differ by 7, so no blank line
        // can arise inside the body.
        for (int i = 0; i < ImageBytes; ++i)
            bytes[i] = char(i * 7 + 3);
        write(QStringLiteral("images/load.gif"), bytes);
        // Every client of this test comes from loopback; as a trusted proxy
        // it may hold more than the 16 unfinished headers one address may.
        QFile ini(root.filePath(QStringLiteral("parlorix.ini")));
        ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
        QByteArray text = ini.readAll();
        ini.close();
        // The new key must stand directly under its section header to belong to it. The match
        // includes the line feed; when it is not found the text is written back unchanged.
        text.replace("[WebServer]\n", "[WebServer]\nTrusted Proxies=127.0.0.1,::1\n");
        write(QStringLiteral("parlorix.ini"), text);
    }
    QByteArray readyRequest() const override { return "GET /talker.tlk HTTP/1.0\r\n\r\n"; }
};

// Talker, Image and Board send a whole small request at once and must get a 200. Slow must get one
// too, although its request dribbles in. BigHeader must be refused with 431 and BigBody with 413,
// or at least be closed.
enum class Kind { Talker,
                  Image,
                  Board,
                  Slow,
                  BigHeader,
                  BigBody };

const char* kindName(Kind k)
{
    switch (k) {
    case Kind::Talker: return "talker";
    case Kind::Image: return "image";
    case Kind::Board: return "board";
    case Kind::Slow: return "slow";
    case Kind::BigHeader: return "big-header";
    case Kind::BigBody: return "big-body";
    }
    return "?";
}

// One client connection of the load, driven by the shared event loop.
struct LoadClient {
    int index = 0;
    Kind kind = Kind::Talker;
    // A child of the event loop, which deletes it; the client only borrows it. The loop is
    // declared before the client list and so outlives it.
    QTcpSocket* sock = nullptr;
    // Set only for a Slow client, and only once it has connected; null otherwise, which finish()
    // has to check.
    QTimer* trickle = nullptr;
    QByteArray got;
    // Set by the first signal that ends the connection. It keeps the client from being counted
    // down twice.
    bool done = false;
    bool reset = false;       // ended by an error other than the peer's orderly close
    bool halfClose = false;   // shuts its sending side after the request
    qint64 elapsedMs = -1;
};

// The test runs in phases: a baseline, 200 connections driven by one event loop, a verdict on each
// client once the loop has ended, then fresh requests and the memory figures. All callbacks run in
// this thread, so the clients and the counter need no lock.
TEST_F(PxServerLoadTest, ManyParallelClientsGoodAndBadAreAllSettled)
{
    const qint64 pid = server.processId();
    ASSERT_EQ(server.state(), QProcess::Running);
    ASSERT_TRUE(exchange(port, "GET /talker.tlk HTTP/1.0\r\n\r\n").startsWith("HTTP/1.0 200 OK"));
    // Measured after one answered request, so that what the server loads for its first answer is
    // already in the baseline.
    const qint64 rssBeforeKb = procStatusKb(pid, "VmRSS");
    ASSERT_GT(rssBeforeKb, 0);

    constexpr int Clients = 200;
    constexpr int DeadlineMs = 20000;
    const QByteArray slowLine = "GET /talker.tlk HTTP/1.0\r\n";
    const QByteArray bigHeader = "GET /talker.tlk HTTP/1.0\r\nX-Filler: " + QByteArray(20 * 1024, 'a') + "\r\n\r\n";
    // Announces 104857600 bytes (100 MiB) but carries 4096. As the rest never comes, the server
    // must refuse by the announced length; waiting for the body would run into the deadline.
    const QByteArray bigBody = "POST /~admin/login HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                               "Content-Length: 104857600\r\n\r\n"
        + QByteArray(4096, 'b');

    QEventLoop loop;
    QElapsedTimer clock;
    std::vector<std::unique_ptr<LoadClient>> clients;
    int remaining = Clients;
    auto finish = [&](LoadClient* c, bool orderly) {
        // One close can raise both errorOccurred and disconnected. The first call decides the
        // outcome, so a client that failed stays marked as reset even when disconnected follows
        // with orderly set.
        if (c->done)
            return;
        // Bytes that are still buffered when the connection ends would otherwise be missing from
        // the answer.
        c->got += c->sock->readAll();
        c->done = true;
        c->reset = !orderly;
        c->elapsedMs = clock.elapsed();
        if (c->trickle)
            c->trickle->stop();
        if (--remaining == 0)
            loop.quit();
    };

    clock.start();
    for (int i = 0; i < Clients; ++i) {
        auto c = std::make_unique<LoadClient>();
        c->index = i;
        // Each ten clients hold three Talkers, two Slow, two BigHeader and one BigBody; the
        // remaining two are Images, except that every second ten has a Board in place of one. For
        // 200 clients that makes 60 Talkers, 30 Images, 10 Boards, 40 Slow, 40 BigHeader and 20
        // BigBody, of which 10 half-close.
        switch (i % 10) {
        case 0:
        case 1:
        case 2: c->kind = Kind::Talker; break;
        case 3: c->kind = Kind::Image; break;
        case 4: c->kind = i % 20 == 4 ? Kind::Board : Kind::Image; break;
        case 5:
        case 6: c->kind = Kind::Slow; break;
        case 7:
        case 8: c->kind = Kind::BigHeader; break;
        default:
            c->kind = Kind::BigBody;
            c->halfClose = i % 20 == 9;
            break;
        }
        // The callbacks keep this plain pointer. It stays valid when the unique_ptr moves into the
        // vector and when the vector grows, because the object itself does not move.
        LoadClient* p = c.get();
        p->sock = new QTcpSocket(&loop);
        QObject::connect(p->sock, &QTcpSocket::readyRead, &loop, [p] { p->got += p->sock->readAll(); });
        QObject::connect(p->sock, &QTcpSocket::disconnected, &loop, [&finish, p] { finish(p, true); });
        QObject::connect(p->sock, &QAbstractSocket::errorOccurred, &loop, [&finish, p](QAbstractSocket::SocketError e) {
            finish(p, e == QAbstractSocket::RemoteHostClosedError);
        });
        QObject::connect(p->sock, &QTcpSocket::connected, &loop, [&, p] {
            switch (p->kind) {
            case Kind::Talker: p->sock->write("GET /talker.tlk HTTP/1.0\r\nUser-Agent: load\r\n\r\n"); break;
            case Kind::Image: p->sock->write("GET /images/load.gif HTTP/1.0\r\n\r\n"); break;
            case Kind::Board: p->sock->write("GET /~admin HTTP/1.0\r\n\r\n"); break;
            case Kind::BigHeader: p->sock->write(bigHeader); break;
            case Kind::BigBody:
                // The rest of the announced body never comes; half of these
                // clients also shut their sending side.
                p->sock->write(bigBody);
                if (!p->halfClose)
                    break;
                // shutdown() works on the descriptor and knows nothing of Qt's write buffer, so it
                // must wait until that buffer is empty or the request would be cut short. SHUT_WR
                // leaves the receiving side open for the answer.
                p->sock->flush();
                QObject::connect(p->sock, &QTcpSocket::bytesWritten, p->sock, [p] {
                    if (p->sock->bytesToWrite() == 0 && p->sock->socketDescriptor() >= 0)
                        ::shutdown(int(p->sock->socketDescriptor()), SHUT_WR);
                });
                // When the flush has already sent everything, no further bytesWritten comes to
                // trigger the handler above, so the same check is made once here.
                if (p->sock->bytesToWrite() == 0 && p->sock->socketDescriptor() >= 0)
                    ::shutdown(int(p->sock->socketDescriptor()), SHUT_WR);
                break;
            case Kind::Slow: {
                // The request line in pieces over 1 to 2 seconds, then the end
                // of the header.
                const int spanMs = 1000 + (p->index * 37) % 1000;
                constexpr int StepMs = 100;
                // Client 5 gets a span of 1000 + 185 = 1185 ms and so 11 steps; the division drops
                // the rest. Over all clients the count lies between 10 and 19.
                const int steps = spanMs / StepMs;
                // The counters are shared with the timer's callback, which still runs long after
                // this block has been left.
                auto sent = std::make_shared<int>(0);
                auto step = std::make_shared<int>(0);
                p->trickle = new QTimer(p->sock);
                p->trickle->setInterval(StepMs);
                QObject::connect(p->trickle, &QTimer::timeout, p->sock, [p, slowLine, steps, sent, step] {
                    ++*step;
                    // The target is the total due by now, not a fixed piece, so rounding never
                    // adds up and the last step reaches exactly the full length. With 26 bytes and
                    // 11 steps the first tick sends 2 bytes, and at step 11 the total is 26.
                    const int upto = int(qint64(slowLine.size()) * *step / steps);
                    if (upto > *sent) {
                        p->sock->write(slowLine.mid(*sent, upto - *sent));
                        *sent = upto;
                    }
                    if (*step >= steps) {
                        // The blank line that completes the request goes out only after the last
                        // piece of the request line.
                        p->sock->write("\r\n");
                        p->trickle->stop();
                    }
                });
                p->trickle->start();
                break;
            }
            }
        });
        p->sock->connectToHost(QHostAddress::LocalHost, quint16(port));
        clients.push_back(std::move(c));
    }
    QTimer::singleShot(DeadlineMs, &loop, &QEventLoop::quit);
    // A quit() before exec() has no effect, so if all clients had settled already the loop would
    // run on until the deadline timer.
    if (remaining > 0)
        loop.exec();
    const qint64 loadMs = clock.elapsed();

    int answered = 0, refused = 0, closedSilently = 0;
    for (const auto& c : clients) {
        const std::string who = std::string(kindName(c->kind)) + " #" + std::to_string(c->index);
        EXPECT_TRUE(c->done) << who << " not settled within " << DeadlineMs << " ms, got "
                             << c->got.left(60).toStdString() << " state " << int(c->sock->state());
        if (!c->done)
            continue;
        switch (c->kind) {
        case Kind::Talker:
        case Kind::Slow:
            EXPECT_FALSE(c->reset) << who << " " << c->sock->errorString().toStdString();
            EXPECT_TRUE(c->got.startsWith("HTTP/1.0 200 OK\r\nContent-type: application/x-tlk")) << who << ": " << c->got.left(80).toStdString();
            ++answered;
            break;
        case Kind::Image: {
            EXPECT_FALSE(c->reset) << who << " " << c->sock->errorString().toStdString();
            EXPECT_TRUE(c->got.startsWith("HTTP/1.0 200 OK")) << who << ": " << c->got.left(80).toStdString();
            const qsizetype head = c->got.indexOf("\r\n\r\n");
            // The 4 is the length of the blank line between header and body. An answer without one
            // counts as -1, which can never equal the image size.
            EXPECT_EQ(head < 0 ? -1 : c->got.size() - head - 4, ImageBytes) << who;
            ++answered;
            break;
        }
        case Kind::Board:
            EXPECT_FALSE(c->reset) << who << " " << c->sock->errorString().toStdString();
            EXPECT_TRUE(c->got.startsWith("HTTP/1.0 200 OK")) << who << ": " << c->got.left(80).toStdString();
            ++answered;
            break;
        case Kind::BigHeader:
        case Kind::BigBody:
            // A refusal with its status, or at least a close: never a 200.
            // A client that keeps its sending side open gets the status.
            if (c->kind == Kind::BigBody && !c->halfClose) {
                EXPECT_TRUE(c->got.startsWith("HTTP/1.0 413 ")) << who << ": " << c->got.left(80).toStdString();
            }
            // An empty answer is tolerated for BigHeader and for half-closing BigBody clients; for
            // the other BigBody clients the check above has already failed.
            if (c->got.isEmpty()) {
                ++closedSilently;
            } else {
                EXPECT_TRUE(c->got.startsWith(c->kind == Kind::BigHeader ? "HTTP/1.0 431 " : "HTTP/1.0 413 "))
                    << who << ": " << c->got.left(80).toStdString();
                ++refused;
            }
            break;
        }
    }
    EXPECT_LT(loadMs, DeadlineMs);
    // The refusals are answered, not just dropped.
    EXPECT_GT(refused, 0) << "closed silently: " << closedSilently;

    // Still serving, and still the same process.
    ASSERT_EQ(server.state(), QProcess::Running);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(exchange(port, "GET /talker.tlk HTTP/1.0\r\n\r\n").startsWith("HTTP/1.0 200 OK\r\nContent-type: application/x-tlk"));
        const QByteArray img = exchange(port, "GET /images/load.gif HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(img.startsWith("HTTP/1.0 200 OK")) << img.left(80).toStdString();
        EXPECT_EQ(img.size() - img.indexOf("\r\n\r\n") - 4, ImageBytes);
    }
    EXPECT_TRUE(exchange(port, "GET /~admin HTTP/1.0\r\n\r\n").startsWith("HTTP/1.0 200 OK"));

    // VmHWM is the highest resident size since the process started. It shows a peak during the
    // load that has been given back since, which VmRSS cannot.
    const qint64 peakKb = procStatusKb(pid, "VmHWM");
    const qint64 rssAfterKb = procStatusKb(pid, "VmRSS");
    // The limit is 204800 kB. Two bodies held at their announced 102400 kB each would already
    // reach it, and the load announces twenty.
    EXPECT_LT(peakKb - rssBeforeKb, 200 * 1024) << "peak " << peakKb << " kB, before " << rssBeforeKb << " kB";
    EXPECT_LT(rssAfterKb - rssBeforeKb, 200 * 1024) << "after " << rssAfterKb << " kB, before " << rssBeforeKb << " kB";
    std::printf("[load] %d clients settled in %lld ms: %d answered, %d refused, %d closed; RSS %lld kB -> %lld kB (peak %lld kB)\n",
                Clients, static_cast<long long>(loadMs), answered, refused, closedSilently,
                static_cast<long long>(rssBeforeKb), static_cast<long long>(rssAfterKb), static_cast<long long>(peakKb));
}

}   // namespace
