// Logins whose password checks run beside the server's loop, over HTTP:
// several at once, and clients that do not wait for their answer.
#include "QtPrinters.h"
#include "E2eSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using namespace e2e;

// A blocking socket with the request sent; -1 when it cannot connect.
int sendRequest(int port, const QByteArray& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0
        || ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends until it closes; the socket is closed.
QByteArray readAnswer(int fd)
{
    QByteArray got;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, n);
    }
    ::close(fd);
    return got;
}

QByteArray loginRequest(const QByteArray& name, const QByteArray& pass)
{
    const QByteArray body = "Name=" + name + "&Pass=" + pass + "&hidden=%2Fhelp";
    return "POST /~admin/login HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

class HandOffTest : public ServerTest {};

TEST_F(HandOffTest, LoginsInFlightAtOnceEachGetTheirOwnAnswer)
{
    // All sent before any answer is read: the checks overlap.
    const int right1 = sendRequest(port, loginRequest("admin", "s3cret"));
    const int wrong = sendRequest(port, loginRequest("admin", "nope1"));
    const int right2 = sendRequest(port, loginRequest("ADMIN", "S3CRET"));
    ASSERT_GE(right1, 0);
    ASSERT_GE(wrong, 0);
    ASSERT_GE(right2, 0);
    const QByteArray a1 = readAnswer(right1);
    const QByteArray w = readAnswer(wrong);
    const QByteArray a2 = readAnswer(right2);
    for (const QByteArray& a : {a1, a2}) {
        EXPECT_TRUE(a.startsWith("HTTP/1.0 200 OK")) << a.left(300).toStdString();
        EXPECT_TRUE(a.contains("Set-Cookie: PX-Pass=")) << a.left(600).toStdString();
    }
    EXPECT_TRUE(a1.contains("Set-Cookie: PX-User=admin;"));
    EXPECT_TRUE(a2.contains("Set-Cookie: PX-User=ADMIN;"));
    EXPECT_FALSE(w.contains("Set-Cookie: PX-Pass=")) << w.left(600).toStdString();
    EXPECT_TRUE(w.contains("<form")) << w.left(600).toStdString();
}

TEST_F(HandOffTest, ClientsThatLeaveBeforeTheAnswerHarmNothing)
{
    // Each closes its connection as soon as the login is sent.
    for (int i = 0; i < 4; ++i) {
        const int fd = sendRequest(port, loginRequest("admin", i % 2 ? "s3cret" : "nope1"));
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // The server goes on answering, logins included, and its last answer
    // is that of its last request.
    const QByteArray cookies = login("admin", "admin", "s3cret");
    EXPECT_TRUE(cookies.contains("PX-Pass=")) << cookies.toStdString();
    const QByteArray page = get("/~admin/", cookies);
    EXPECT_TRUE(page.startsWith("HTTP/1.0 200 OK")) << page.left(300).toStdString();
    EXPECT_EQ(server.state(), QProcess::Running);
    EXPECT_TRUE(stopServer());
    EXPECT_EQ(server.exitCode(), 0);
}

}   // namespace
