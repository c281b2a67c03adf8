/*
 * Carries one text exchange at a time between processes through a shared buffer and two
 * semaphores. On the server, waiterLoop() sleeps in its own thread and queues serveOne() to the
 * object's thread, where a handler produces the reply at once or later through finishOne();
 * m_pending, guarded by m_mutex, holds the waiter back until then. On the client, send() takes the
 * file lock, maps the buffer, posts the request and waits. endExchange() gives all of that back,
 * so a reply left unread keeps other clients out.
 */
#include "Link.h"

#include <QMetaObject>
#include <QPointer>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t LinkMode = 0660;

QByteArray prefix()
{
    return qgetenv("PARLORIX_LINK_PREFIX");
}

// Named semaphores are made through the umask; give them the link's mode
// where the system keeps them as files.
void setSemaphoreMode(const QByteArray& name)
{
    // mid(1) drops the leading slash: "/Link1Ready" is kept as /dev/shm/sem.Link1Ready.
    const QByteArray file = QByteArrayLiteral("/dev/shm/sem.") + name.mid(1);
    ::chmod(file.constData(), LinkMode);
}

sem_t* openSemaphore(const QByteArray& name)
{
    // Without O_EXCL an existing semaphore is opened as it stands; the mode and the count 0 apply
    // only when this call makes it.
    sem_t* s = ::sem_open(name.constData(), O_CREAT, LinkMode, 0);
    if (s != SEM_FAILED)
        setSemaphoreMode(name);
    return s;
}

// Takes every pending post: the "reset" of an event.
void drain(sem_t* s)
{
    if (s == SEM_FAILED)
        return;
    while (::sem_trywait(s) == 0) {
    }
}

void closeSemaphore(sem_t*& s)
{
    if (s != SEM_FAILED)
        ::sem_close(s);
    s = SEM_FAILED;
}

using Clock = std::chrono::steady_clock;

bool expired(Clock::time_point start, qint16 seconds)
{
    // The steady clock keeps the limit right when the system time is changed.
    return Clock::now() - start > std::chrono::seconds(seconds);
}

}   // namespace

QByteArray CLink::objectName(const QString& name)
{
    return QByteArrayLiteral("/") + prefix() + name.toUtf8();
}

QByteArray CLink::toBuffer(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.size() > BufferSize) {
        // Example: a two-byte character at offsets 199 and 200 makes end step back from 200 to
        // 199, and one blank then fills the last byte.
        qsizetype end = BufferSize;
        // Never cut inside a character: back off over continuation bytes.
        while (end > 0 && (uchar(bytes.at(end)) & 0xC0) == 0x80)
            --end;
        bytes.truncate(end);
    }
    if (bytes.size() < BufferSize)
        bytes.append(BufferSize - bytes.size(), ' ');
    return bytes;
}

QString CLink::fromBuffer(const char* bytes)
{
    // A full buffer holds no NUL, so the length must be bounded. trimmed() also takes whitespace
    // that the text itself began or ended with.
    const qsizetype length = qsizetype(::strnlen(bytes, BufferSize));
    return QString::fromUtf8(bytes, length).trimmed();
}

CLink::CLink(Role role, const QString& linkName, QObject* parent) : QObject(parent), m_role(role), m_linkName(linkName) {}

CLink::~CLink()
{
    // The waiter thread uses this object's members, so it has to be joined before they are
    // destroyed.
    if (m_role == Role::Server)
        ShutdownServer();
    else
        endExchange();
}

// ------------------------------------------------------------------ server

bool CLink::StartServer()
{
    if (m_role != Role::Server || m_running)
        return m_running;
    const QByteArray shm = objectName(m_linkName);
    const QByteArray ready = objectName(m_linkName + QStringLiteral("Ready"));
    const QByteArray complete = objectName(m_linkName + QStringLiteral("Complete"));

    // Objects left by a server that ended without its shutdown are made anew,
    // so no stale request or reply is waiting.
    ::shm_unlink(shm.constData());
    ::sem_unlink(ready.constData());
    ::sem_unlink(complete.constData());

    m_shmFd = ::shm_open(shm.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, LinkMode);
    if (m_shmFd < 0)
        return false;
    ::fchmod(m_shmFd, LinkMode);
    const QByteArray blanks(BufferSize, ' ');
    void* view = MAP_FAILED;
    // A new object has size 0; it must be sized before the view is touched, or the access raises
    // SIGBUS.
    if (::ftruncate(m_shmFd, BufferSize) == 0)
        view = ::mmap(nullptr, BufferSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_shmFd, 0);
    if (view == MAP_FAILED) {
        ::close(m_shmFd);
        m_shmFd = -1;
        ::shm_unlink(shm.constData());
        return false;
    }
    m_view = static_cast<char*>(view);
    std::memcpy(m_view, blanks.constData(), BufferSize);

    m_ready = ::sem_open(ready.constData(), O_CREAT | O_EXCL, LinkMode, 0);
    m_complete = ::sem_open(complete.constData(), O_CREAT | O_EXCL, LinkMode, 0);
    // One of the two may have opened; closeSemaphore() skips the one that did not.
    if (m_ready == SEM_FAILED || m_complete == SEM_FAILED) {
        ::munmap(m_view, BufferSize);
        m_view = nullptr;
        ::close(m_shmFd);
        m_shmFd = -1;
        ::shm_unlink(shm.constData());
        closeSemaphore(m_ready);
        closeSemaphore(m_complete);
        ::sem_unlink(ready.constData());
        ::sem_unlink(complete.constData());
        return false;
    }
    setSemaphoreMode(ready);
    setSemaphoreMode(complete);

    // Reset before the thread starts: m_stop is still true after an earlier shutdown and would end
    // the new waiter at once.
    m_stop = false;
    m_pending = false;
    m_running = true;
    m_waiter = std::thread([this] { waiterLoop(); });
    return true;
}

void CLink::waiterLoop()
{
    for (;;) {
        if (::sem_wait(m_ready) != 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // ShutdownServer() posts Ready as well, so a wake-up is a request only when m_stop is not
        // set.
        if (m_stop)
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set before the call is queued. Set afterwards, it could overwrite the false of a
            // serveOne() that had already finished, and the waiter would sleep on.
            m_pending = true;
        }
        QMetaObject::invokeMethod(
            this, [this] { serveOne(); }, Qt::QueuedConnection);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_served.wait(lock, [this] { return !m_pending || m_stop; });
        if (m_stop)
            return;
    }
}

void CLink::serveOne()
{
    const quint64 exchange = ++m_exchange;
    if (m_running && m_view && m_enabled && m_deferredHandler) {
        const QString request = fromBuffer(m_view);
        // The handler may keep the reply function longer than this object lives; the guarded
        // pointer turns such a late call into nothing.
        QPointer<CLink> self(this);
        try {
            m_deferredHandler(request, [self, exchange](const QString& reply) {
                if (self)
                    self->finishOne(exchange, reply);
            });
        } catch (...) {
            // If the handler replied before it threw, the exchange number has moved on and this
            // second reply is ignored.
            finishOne(exchange, QStringLiteral("Server error"));
        }
        return;
    }
    if (m_running && m_view) {
        // While disabled or without a handler nothing is posted, yet the waiter is still released
        // below for the next request.
        if (m_enabled && m_handler) {
            const QString request = fromBuffer(m_view);
            QString reply;
            try {
                reply = m_handler(request);
            } catch (...) {
                reply = QStringLiteral("Server error");
            }
            const QByteArray bytes = toBuffer(reply);
            std::memcpy(m_view, bytes.constData(), BufferSize);
            ::sem_post(m_complete);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending = false;
    }
    m_served.notify_one();
}

void CLink::finishOne(quint64 exchange, const QString& reply)
{
    // Only the exchange still being served is answered, and only once.
    if (exchange != m_exchange)
        return;
    // Example: the first request is exchange 1 and its reply moves the number to 2, so a second
    // reply carrying 1 no longer matches; the next request becomes 3. The number has no lock, so
    // replies must come on the object's thread.
    ++m_exchange;
    if (m_running && m_view) {
        const QByteArray bytes = toBuffer(reply);
        // The reply must be in the buffer before the post, which lets the client read it.
        std::memcpy(m_view, bytes.constData(), BufferSize);
        ::sem_post(m_complete);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending = false;
    }
    m_served.notify_one();
}

void CLink::ShutdownServer()
{
    if (m_role != Role::Server || !m_running)
        return;
    m_running = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Changed under the mutex, so the waiter cannot miss the notification between testing its
        // condition and going to sleep.
        m_stop = true;
    }
    // The waiter may be sleeping in either of two places: the notification ends its wait for a
    // served request, the post its wait for a new one.
    m_served.notify_one();
    if (m_ready != SEM_FAILED)
        ::sem_post(m_ready);   // wakes the waiter
    if (m_waiter.joinable())
        m_waiter.join();

    // Only after the join, since the waiter sleeps on m_ready.
    closeSemaphore(m_ready);
    closeSemaphore(m_complete);
    if (m_view)
        ::munmap(m_view, BufferSize);
    m_view = nullptr;
    if (m_shmFd >= 0)
        ::close(m_shmFd);
    m_shmFd = -1;
    ::shm_unlink(objectName(m_linkName).constData());
    ::sem_unlink(objectName(m_linkName + QStringLiteral("Ready")).constData());
    ::sem_unlink(objectName(m_linkName + QStringLiteral("Complete")).constData());
}

// ------------------------------------------------------------------ client

bool CLink::send(const QString& sSend, const QString& sLink)
{
    if (m_role != Role::Client)
        return false;
    // An flock belongs to the open file, not the process: a lock kept from an unread reply would
    // block this send too.
    endExchange();
    bool success = true;
    m_reply.clear();
    // One start time covers both opening the lock object and locking it, so the two loops share a
    // single timeout.
    Clock::time_point start = Clock::now();
    const auto pause = std::chrono::milliseconds(1);

    // The client lock: one exchange at a time on this link.
    const QByteArray lockName = objectName(sLink + QStringLiteral("Mutex"));
    while (success) {
        m_lockFd = ::shm_open(lockName.constData(), O_RDWR | O_CREAT | O_CLOEXEC, LinkMode);
        if (m_lockFd >= 0)
            break;
        if (expired(start, m_timeout))
            success = false;
        else
            std::this_thread::sleep_for(pause);
    }
    if (success) {
        ::fchmod(m_lockFd, LinkMode);   // only the maker may; others keep its mode
        // A blocking flock has no time limit, hence the attempts one pause apart.
        while (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
            if (expired(start, m_timeout)) {
                success = false;
                break;
            }
            std::this_thread::sleep_for(pause);
        }
    }
    if (!success)
        m_reply = QStringLiteral("Timed out");
    // Set after a failure too, so that endExchange() closes a lock descriptor that was opened but
    // never locked.
    m_exchangeOpen = true;

    if (success) {
        m_shmFd = ::shm_open(objectName(sLink).constData(), O_RDWR | O_CLOEXEC, 0);
        struct stat st {};
        void* view = MAP_FAILED;
        // Between the server's shm_open and its ftruncate the object is still too small to be
        // used; it then counts as not found.
        if (m_shmFd >= 0 && ::fstat(m_shmFd, &st) == 0 && st.st_size >= BufferSize)
            view = ::mmap(nullptr, BufferSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_shmFd, 0);
        if (view == MAP_FAILED) {
            success = false;
            m_reply = QStringLiteral("Server '") + sLink + QStringLiteral("' not found");
        } else {
            m_view = static_cast<char*>(view);
        }
    }
    if (success) {
        const QByteArray bytes = toBuffer(sSend);
        std::memcpy(m_view, bytes.constData(), BufferSize);
        m_complete = openSemaphore(objectName(sLink + QStringLiteral("Complete")));
        m_ready = openSemaphore(objectName(sLink + QStringLiteral("Ready")));
        if (m_complete == SEM_FAILED || m_ready == SEM_FAILED) {
            success = false;
            m_reply = QStringLiteral("Server '") + sLink + QStringLiteral("' not found");
        }
    }
    if (success) {
        // A reply left by an exchange that timed out must not pass for ours.
        drain(m_complete);
        ::sem_post(m_ready);
        // The deadline is absolute, so a wait resumed after EINTR does not start its time over.
        timespec deadline{};
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += m_timeout;
        int rc;
        do
            rc = ::sem_clockwait(m_complete, CLOCK_MONOTONIC, &deadline);
        while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            m_reply = fromBuffer(m_view);
        } else {
            success = false;
            m_reply = QStringLiteral("Timed out");
        }
    }
    // On failure the lock is given back at once; m_reply keeps the error text for ServerReply().
    if (!success)
        endExchange();
    emit requestCompleted(success);
    return success;
}

QString CLink::ServerReply()
{
    // send() has already copied the reply out of the view, so unmapping it here loses nothing, and
    // a second call returns the same text.
    endExchange();
    return m_reply;
}

void CLink::endExchange()
{
    if (m_role != Role::Client || !m_exchangeOpen)
        return;
    m_exchangeOpen = false;
    // Reset both signals: a request the server never took is withdrawn.
    drain(m_complete);
    // Without the client lock neither semaphore was opened, so a send that timed out waiting for
    // it drains nothing of the holder's exchange.
    drain(m_ready);
    closeSemaphore(m_complete);
    closeSemaphore(m_ready);
    if (m_view)
        ::munmap(m_view, BufferSize);
    m_view = nullptr;
    if (m_shmFd >= 0)
        ::close(m_shmFd);
    m_shmFd = -1;
    // The lock goes last: the next client must not post before both semaphores are drained.
    if (m_lockFd >= 0) {
        ::flock(m_lockFd, LOCK_UN);
        ::close(m_lockFd);
    }
    m_lockFd = -1;
}
