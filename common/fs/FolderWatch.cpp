#include "FolderWatch.h"

#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

namespace {
// What a cached answer read from a folder can depend on.
constexpr uint32_t Events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE
    | IN_DELETE_SELF | IN_MOVE_SELF;
// Watches beyond this many are not made: the answers fall back to the disk.
constexpr qsizetype MaxWatches = 512;
}   // namespace

FolderWatch::~FolderWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool FolderWatch::open()
{
    if (m_fd == -2)
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return m_fd >= 0;
}

quint64 FolderWatch::generation()
{
    if (!open())
        return 0;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;   // nothing more queued
        ++m_generation;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            // A removed folder's watch is gone: a folder made later under
            // that name needs a watch of its own.
            if (e->mask & IN_IGNORED) {
                const auto it = m_paths.find(e->wd);
                if (it != m_paths.end()) {
                    m_watches.remove(*it);
                    m_paths.erase(it);
                }
            }
            at += ssize_t(sizeof(inotify_event)) + ssize_t(e->len);
        }
    }
    return m_generation;
}

bool FolderWatch::watch(const QByteArray& path)
{
    if (!open())
        return false;
    if (m_watches.contains(path))
        return true;
    if (m_watches.size() >= MaxWatches)
        return false;
    const int wd = ::inotify_add_watch(m_fd, path.constData(), Events | IN_ONLYDIR);
    if (wd < 0)
        return false;
    // Two paths of one folder (a link) share the descriptor.
    const auto old = m_paths.constFind(wd);
    if (old != m_paths.cend())
        m_watches.remove(*old);
    m_watches.insert(path, wd);
    m_paths.insert(wd, path);
    return true;
}
