// A fast SMTP sink for the mail benchmarks: it stands for the mail server
// the list mail goes to, and costs so little that the sender is what is
// measured. One thread, any number of connections; every command is
// answered at once (250, 354 for DATA, 221 for QUIT), the data is read up to
// its lone dot and un-stuffed.
//
//     smtp_sink <port> <stamps file> [<record file>]
//
// Prints "READY" once it listens. For each message it appends one line
// "<count> <seconds>" to the stamps file (the seconds of a monotonic clock
// when the message's end arrived), and with a record file the message
// itself: "MAIL <path>", one "RCPT <path>" a recipient, "DATA <bytes>", the
// bytes and a line end (what bench/list_send_reference.cpp sends again).
// Stops on SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

struct Session {
    std::string in;    // bytes not yet taken
    std::string out;   // replies not yet written
    bool inData = false;
    bool closing = false;
    std::string from;
    std::vector<std::string> rcpts;
    std::string data;
};

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string afterColon(const std::string& line)
{
    const size_t colon = line.find(':');
    return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

bool startsWith(const std::string& line, const char* verb)
{
    return strncasecmp(line.c_str(), verb, std::strlen(verb)) == 0;
}

}   // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: smtp_sink PORT STAMPS [RECORD]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa{};
    sa.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    FILE* stamps = std::fopen(argv[2], "w");
    FILE* record = argc > 3 ? std::fopen(argv[3], "wb") : nullptr;
    if (!stamps || (argc > 3 && !record)) {
        std::perror("smtp_sink");
        return 1;
    }

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 64) != 0) {
        std::perror("smtp_sink: listen");
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);

    std::map<int, Session> sessions;
    long count = 0;
    std::vector<pollfd> fds;
    char buf[1 << 16];
    while (!g_stop) {
        fds.clear();
        fds.push_back({listener, POLLIN, 0});
        for (auto& [fd, s] : sessions)
            fds.push_back({fd, short(POLLIN | (s.out.empty() ? 0 : POLLOUT)), 0});
        if (poll(fds.data(), fds.size(), 200) < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                sessions[fd].out = "220 sink ESMTP\r\n";
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            const int fd = fds[i].fd;
            Session& s = sessions[fd];
            bool gone = false;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0)
                    gone = true;
                else
                    s.in.append(buf, size_t(n));
            }
            // Whole lines: commands, or the lines of the data.
            size_t at = 0;
            for (size_t end; !gone && (end = s.in.find("\r\n", at)) != std::string::npos; at = end + 2) {
                std::string line = s.in.substr(at, end - at);
                if (s.inData) {
                    if (line == ".") {
                        s.inData = false;
                        ++count;
                        std::fprintf(stamps, "%ld %.6f\n", count, now());
                        std::fflush(stamps);
                        if (record) {
                            std::fprintf(record, "MAIL %s\n", s.from.c_str());
                            for (const std::string& r : s.rcpts)
                                std::fprintf(record, "RCPT %s\n", r.c_str());
                            std::fprintf(record, "DATA %zu\n", s.data.size());
                            std::fwrite(s.data.data(), 1, s.data.size(), record);
                            std::fputc('\n', record);
                            std::fflush(record);
                        }
                        s.out += "250 Message accepted\r\n";
                    } else {
                        if (!line.empty() && line[0] == '.')
                            line.erase(0, 1);
                        s.data += line;
                        s.data += "\r\n";
                    }
                } else if (startsWith(line, "EHLO")) {
                    s.out += "250-sink\r\n250-8BITMIME\r\n250 SIZE 104857600\r\n";
                } else if (startsWith(line, "MAIL")) {
                    s.from = afterColon(line);
                    s.rcpts.clear();
                    s.out += "250 OK\r\n";
                } else if (startsWith(line, "RCPT")) {
                    s.rcpts.push_back(afterColon(line));
                    s.out += "250 OK\r\n";
                } else if (startsWith(line, "DATA")) {
                    s.inData = true;
                    s.data.clear();
                    s.out += "354 Go ahead\r\n";
                } else if (startsWith(line, "QUIT")) {
                    s.out += "221 Bye\r\n";
                    s.closing = true;
                } else {
                    s.out += "250 OK\r\n";
                }
            }
            s.in.erase(0, at);
            if (!gone && !s.out.empty()) {
                const ssize_t n = write(fd, s.out.data(), s.out.size());
                if (n > 0)
                    s.out.erase(0, size_t(n));
                else if (n < 0)
                    gone = true;
            }
            if (gone || (s.closing && s.out.empty())) {
                close(fd);
                sessions.erase(fd);
            }
        }
    }
    if (record)
        std::fclose(record);
    std::fclose(stamps);
    return 0;
}
