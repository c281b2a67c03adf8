// The web server's request reader, from the first byte of the request line
// to the last byte of a multipart body, through a real loopback connection:
// each input is what one client sends before it stops sending. The server
// must answer or close, never crash or hang, and what it hands the page
// must agree with itself (each upload is a file of the size reported).
#include "FuzzSupport.h"
#include "platform/webserver/InternalWebServer.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

InternalWebServer* server = nullptr;
int handled = 0;

void handle(WebRequestContext& ctx)
{
    ++handled;
    const SimpleWebRequest& r = ctx.request();
    qsizetype total = ctx.logicalPath().size() + ctx.rawTarget().size();
    for (const auto& [name, value] : r.formItems)
        total += name.size() + value.size();
    for (auto it = r.headers.cbegin(); it != r.headers.cend(); ++it)
        total += it.key().size() + it.value().size();
    for (const UploadedFile& u : r.Uploads()) {
        const QFileInfo file(u.serverPath);
        FUZZ_CHECK(file.isFile() && file.size() == u.size);
        FUZZ_CHECK(file.absolutePath() == QFileInfo(server->uploadDirectory()).absoluteFilePath());
    }
    ctx.SendRawString("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + QByteArray::number(total));
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::app();
    const QString root = fuzz::scratchRoot();
    QDir(root).mkpath(QStringLiteral("upload"));
    server = new InternalWebServer;
    server->setListenAddress(QHostAddress::LocalHost);
    server->setPort(0);
    server->setRootDirectory(root);
    server->setUploadDirectory(root + QStringLiteral("/upload"));
    server->setMaxBodyBytes(256 * 1024);
    server->setMaxHeaderBytes(8 * 1024);
    server->setIdleTimeoutMs(5000);
    server->setRequestHandler(handle);
    if (server->Open() != 0) {
        std::fprintf(stderr, "cannot open the web server: %s\n", qPrintable(server->errorString()));
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    FUZZ_CHECK(rc == 0 || errno == EINPROGRESS);

    // Sends the input, then shuts the sending side and reads until the
    // server closes. The server gets the event loop between the steps.
    size_t sent = 0;
    bool shut = false;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        pollfd p{fd, short(POLLIN | (shut ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, 1) > 0) {
            if (!shut && (p.revents & POLLOUT)) {
                if (sent < size) {
                    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
                    if (n > 0)
                        sent += size_t(n);
                    else if (n < 0 && errno != EAGAIN && errno != EINTR)
                        shut = true;   // the server has refused and closed
                }
                if (sent == size && !shut) {
                    ::shutdown(fd, SHUT_WR);
                    shut = true;
                }
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                    break;
            }
        }
        // Twice the idle timeout: the server must have closed by then.
        if (clock.elapsed() > 10000) {
            std::fprintf(stderr, "the server neither answered nor closed within 10 s\n");
            std::abort();
        }
    }
    ::close(fd);
    // Let the server finish its side before the next client comes.
    while (server->openConnections() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (clock.elapsed() > 10000) {
            std::fprintf(stderr, "a connection stayed open after its client left\n");
            std::abort();
        }
    }
    return 0;
}
