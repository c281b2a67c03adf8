/*
 * Blocks five signals and reads them from a signalfd, whose notifier runs the registered handlers
 * from the event loop.
 */
#include "UnixSignals.h"
#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {
sigset_t handledSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2})
        sigaddset(&set, s);
    return set;
}
}

void UnixSignals::blockHandledSignals()
{
    sigset_t set = handledSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

UnixSignals::UnixSignals(QObject* parent) : QObject(parent)
{
    // A signal that is not blocked would still take its default action instead of waiting in the
    // descriptor.
    blockHandledSignals();
    sigset_t set = handledSet();
    m_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_fd >= 0) {
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &UnixSignals::readSignals);
    }
}

UnixSignals::~UnixSignals()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void UnixSignals::on(int signo, Handler handler) { m_handlers[signo] = std::move(handler); }

void UnixSignals::readSignals()
{
    signalfd_siginfo info{};
    // Reads until the nonblocking descriptor is empty. A signal without a handler is consumed and
    // dropped, so SIGTERM alone does not end the program.
    while (::read(m_fd, &info, sizeof info) == ssize_t(sizeof info)) {
        auto it = m_handlers.find(int(info.ssi_signo));
        if (it != m_handlers.end())
            it->second(int(info.ssi_signo));
    }
}
