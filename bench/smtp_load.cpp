// Load client for SMTP receivers: N connections send messages of one size
// as fast as the server answers, one command at a time, and report
// messages/s, MB/s and the 99th percentile of the time from the end of the
// data to the server's reply.
//   smtp_load <port> <connections> <messages> <size> [recipient]
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Drives the load with one thread per connection. The threads draw messages from the shared
// counter next until it reaches the total, so a faster connection can send more of them. Each
// thread holds the SMTP dialogue over its own Conn, where say sends a command and waits for the
// reply, and keeps its times in its own vector, so no lock is needed. main joins the threads
// before it merges and sorts the times.
struct Conn {
    int fd = -1;
    // Bytes received but not yet consumed; what follows one reply stays here for the next call.
    std::string buf;

    bool open(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return false;
        // Without this, Nagle's algorithm could hold back the short last piece of a message until
        // the body before it is acknowledged, which would add to the measured time.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    bool sendAll(const std::string& s)
    {
        size_t off = 0;
        while (off < s.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed
            // peer an error return instead of a SIGPIPE that ends the process.
            const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += size_t(n);
        }
        return true;
    }
    // One complete reply (the line whose fourth character is a blank); its code.
    int reply()
    {
        while (true) {
            size_t start = 0;
            while (true) {
                const size_t eol = buf.find("\r\n", start);
                if (eol == std::string::npos)
                    break;
                // For the lines "250-A" and "250 B" the hyphen moves start on to 7, where the
                // blank is found; the result is 250 and both lines leave buf.
                if (eol - start >= 4 && buf[start + 3] == ' ') {
                    const int code = std::atoi(buf.substr(start, 3).c_str());
                    buf.erase(0, eol + 2);
                    return code;
                }
                start = eol + 2;
            }
            char tmp[4096];
            const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0)
                return -1;
            buf.append(tmp, size_t(n));
        }
    }
    // The -1 of a failed send or receive equals no SMTP code, so callers need only compare with
    // the code they expect.
    int say(const std::string& s) { return sendAll(s) ? reply() : -1; }
};

std::string makeBody(size_t size)
{
    std::string b = "From: bench@example.net\r\nTo: list@localhost\r\nSubject: load\r\n\r\n";
    const std::string line(76, 'x');
    while (b.size() + line.size() + 2 < size)
        b += line + "\r\n";
    b += std::string(size > b.size() ? size - b.size() : 0, 'y');
    return b;
}

}   // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s port connections messages size [recipient]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int conns = std::atoi(argv[2]);
    const int messages = std::atoi(argv[3]);
    const size_t size = size_t(std::atoll(argv[4]));
    const std::string rcpt = argc > 5 ? argv[5] : "list@localhost";
    const std::string data = makeBody(size) + "\r\n.\r\n";
    const std::string envelope = "MAIL FROM:<bench@example.net>\r\n";

    std::atomic<int> next{0}, failures{0};
    std::vector<std::vector<double>> latencies(static_cast<size_t>(conns));
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int c = 0; c < conns; ++c) {
        threads.emplace_back([&, c] {
            Conn k;
            if (!k.open(port) || k.reply() != 220 || k.say("HELO bench.example.net\r\n") != 250) {
                failures += 1;
                return;
            }
            auto& lat = latencies[size_t(c)];
            while (next.fetch_add(1) < messages) {
                if (k.say(envelope) != 250 || k.say("RCPT TO:<" + rcpt + ">\r\n") != 250 || k.say("DATA\r\n") != 354) {
                    ++failures;
                    return;
                }
                // The data goes out in one piece except its last line, so the
                // clock covers the server's hand-over of the message.
                if (!k.sendAll(data.substr(0, data.size() - 5))) {
                    ++failures;
                    return;
                }
                const auto s = Clock::now();
                const int code = k.say(data.substr(data.size() - 5));
                lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
                // Any code but 250 counts as a failure, yet its time stays in lat and so in the
                // message count.
                if (code != 250)
                    ++failures;
            }
            k.say("QUIT\r\n");
            ::close(k.fd);
        });
    }
    for (auto& t : threads)
        t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // For 200 times the index is 198, the second largest.
    const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, size_t(double(all.size()) * 0.99))];
    const size_t done = all.size();
    std::printf("messages=%zu failures=%d seconds=%.2f msgs_per_s=%.0f MB_per_s=%.1f p99_ms=%.2f\n", done, failures.load(),
                secs, double(done) / secs, double(done) * double(size) / secs / 1e6, p99);
    return failures.load() ? 1 : 0;
}
