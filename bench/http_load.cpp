// A closed-loop HTTP/1.0 load client that behaves as a browser does with
// "Connection: close": each of its connections sends one request, reads the
// answer to its end (the length the answer names, else the close), closes,
// and connects again for the next request. wrk, by contrast, opens a second
// connection for every answer that ends with the close and drops it unused,
// which fills the client's side with TIME_WAIT sockets and slows its own
// connects; this client never does.
//
//   http_load [options] PORT
//     --connections N   connections kept busy (default 16)
//     --threads N       client threads, the connections shared out (default 2)
//     --duration S      seconds (default 10)
//     --header "K: V"   a request header (repeatable)
//     --path P          the request target (default "/")
//     --paths FILE      one target a line; each request picks one at random
//
// The latency of a request runs from its connect to the answer's last byte.
// Prints one line: requests, requests per second, p50, p90, p99, p99.9 and
// maximum in milliseconds, answers whose status is not 2xx or 3xx, and
// connections that failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    int connections = 16;
    int threads = 2;
    double duration = 10;
    std::string headers;
    std::vector<std::string> paths{"/"};
};

struct Result {
    std::vector<double> latencies;   // milliseconds
    long long bad = 0;               // answers not 2xx or 3xx
    long long failed = 0;            // connections that failed
};

struct Conn {
    int fd = -1;
    bool sent = false;
    Clock::time_point start;
    std::string in;
    size_t headerEnd = std::string::npos;
    long long length = -1;   // Content-Length, -1 when the answer has none
};

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: http_load [--connections N] [--threads N] [--duration S] [--header \"K: V\"]... "
                         "[--path P | --paths FILE] PORT\n");
    std::exit(2);
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--connections")
            o.connections = std::atoi(value().c_str());
        else if (a == "--threads")
            o.threads = std::atoi(value().c_str());
        else if (a == "--duration")
            o.duration = std::atof(value().c_str());
        else if (a == "--header")
            o.headers += value() + "\r\n";
        else if (a == "--path") {
            o.paths = {value()};
        } else if (a == "--paths") {
            std::ifstream f(value());
            o.paths.clear();
            for (std::string line; std::getline(f, line);)
                if (!line.empty())
                    o.paths.push_back(line);
            if (o.paths.empty()) {
                std::fprintf(stderr, "http_load: no targets in the file\n");
                std::exit(2);
            }
        } else if (!a.empty() && a[0] != '-' && o.port == 0)
            o.port = std::atoi(a.c_str());
        else
            usage();
    }
    if (o.port <= 0 || o.port > 65535 || o.connections < 1 || o.threads < 1 || o.duration <= 0)
        usage();
    o.threads = std::min(o.threads, o.connections);
    return o;
}

class Worker {
public:
    Worker(const Options& o, int connections, unsigned seed, Clock::time_point until)
        : m_o(o), m_conns(size_t(connections)), m_random(seed), m_until(until)
    {
    }

    Result run()
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < m_conns.size(); ++i)
            open(i);
        std::vector<epoll_event> events(64);
        while (Clock::now() < m_until) {
            const int n = ::epoll_wait(m_epoll, events.data(), int(events.size()), 100);
            for (int k = 0; k < n; ++k)
                step(size_t(events[size_t(k)].data.u64), events[size_t(k)].events);
        }
        for (Conn& c : m_conns)
            if (c.fd >= 0)
                ::close(c.fd);
        ::close(m_epoll);
        return std::move(m_result);
    }

private:
    void open(size_t i)
    {
        Conn& c = m_conns[i];
        c = Conn{};
        c.start = Clock::now();
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            std::perror("socket");
            std::exit(1);
        }
        const int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(m_o.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            fail(i);
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = i;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.fd, &ev);
    }

    void fail(size_t i)
    {
        ++m_result.failed;
        ::close(m_conns[i].fd);
        m_conns[i].fd = -1;
        // A refused connect would spin: give the server a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        open(i);
    }

    void step(size_t i, uint32_t events)
    {
        Conn& c = m_conns[i];
        if (!c.sent) {
            int error = 0;
            socklen_t len = sizeof error;
            if ((events & (EPOLLERR | EPOLLHUP)) || ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
                fail(i);
                return;
            }
            const std::string& path = m_o.paths.size() == 1 ? m_o.paths[0] : m_o.paths[m_random() % m_o.paths.size()];
            const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + m_o.headers + "\r\n";
            if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
                fail(i);
                return;
            }
            c.sent = true;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &ev);
            return;
        }
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(c.fd, buf, sizeof buf);
            if (n > 0) {
                c.in.append(buf, size_t(n));
                if (c.headerEnd == std::string::npos)
                    readHeader(c);
                if (c.length >= 0 && c.headerEnd != std::string::npos
                    && static_cast<long long>(c.in.size() - c.headerEnd) >= c.length) {
                    complete(i);
                    return;
                }
                continue;
            }
            if (n == 0) {
                complete(i);
                return;
            }
            if (errno == EAGAIN || errno == EINTR)
                return;
            fail(i);
            return;
        }
    }

    static void readHeader(Conn& c)
    {
        const size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        c.headerEnd = end + 4;
        std::string head = c.in.substr(0, end);
        for (char& ch : head)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        const size_t at = head.find("\r\ncontent-length:");
        if (at != std::string::npos)
            c.length = std::atoll(head.c_str() + at + 17);
    }

    void complete(size_t i)
    {
        Conn& c = m_conns[i];
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - c.start).count();
        // "HTTP/1.x 2.." or 3..
        const bool ok = c.in.size() >= 12 && c.in.compare(0, 5, "HTTP/") == 0 && (c.in[9] == '2' || c.in[9] == '3');
        if (c.headerEnd == std::string::npos && !ok)
            ++m_result.failed;
        else {
            if (!ok)
                ++m_result.bad;
            m_result.latencies.push_back(ms);
        }
        ::close(c.fd);
        c.fd = -1;
        if (Clock::now() < m_until)
            open(i);
    }

    const Options& m_o;
    std::vector<Conn> m_conns;
    std::mt19937_64 m_random;
    Clock::time_point m_until;
    int m_epoll = -1;
    Result m_result;
};

}   // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    const Clock::time_point begin = Clock::now();
    const Clock::time_point until = begin + std::chrono::microseconds(static_cast<long long>(o.duration * 1e6));
    std::vector<Result> results(size_t(o.threads));
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        const int share = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
        threads.emplace_back([&, t, share] { results[size_t(t)] = Worker(o, share, 11u + unsigned(t), until).run(); });
    }
    for (std::thread& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    Result all;
    for (Result& r : results) {
        all.latencies.insert(all.latencies.end(), r.latencies.begin(), r.latencies.end());
        all.bad += r.bad;
        all.failed += r.failed;
    }
    std::sort(all.latencies.begin(), all.latencies.end());
    const auto pct = [&all](double p) {
        if (all.latencies.empty())
            return 0.0;
        const size_t at = std::min(all.latencies.size() - 1, size_t(p / 100.0 * double(all.latencies.size())));
        return all.latencies[at];
    };
    std::printf("requests %zu rps %.1f p50 %.3f p90 %.3f p99 %.3f p99.9 %.3f max %.3f non2xx %lld failed %lld\n",
                all.latencies.size(), double(all.latencies.size()) / seconds, pct(50), pct(90), pct(99), pct(99.9),
                all.latencies.empty() ? 0.0 : all.latencies.back(), all.bad, all.failed);
    return all.latencies.empty() ? 1 : 0;
}
