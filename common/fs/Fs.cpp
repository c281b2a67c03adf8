/*
 * Wraps POSIX file calls so that a signal or a short transfer does not end an operation early, and
 * turns failures into errors that name the path. The try functions report through errno or their
 * return value, and the throwing ones are built on them. An AtomicFile is constructed, written,
 * flushed and committed in that order: flushing closes the descriptor, so a later write throws.
 * Its destructor removes the temporary file unless the rename has been done.
 */
#include "Fs.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace Fs {

// `fd` must not be the descriptor already held, which would be closed here and then kept.
void ScopedFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

int ScopedFd::close()
{
    if (m_fd < 0)
        return 0;
    // Linux releases the descriptor even when close reports EINTR: never
    // close it twice.
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc == 0 ? 0 : errno;
}

RuntimeError error(const QString& action, const QString& path, int errnum)
{
    const long number = errnum == ENOENT                         ? ErrNo::FileNotFound
        : errnum == ENOSPC || errnum == EDQUOT ? ErrNo::DiskFull
                                               : ErrNo::PathFileAccess;
    return RuntimeError(number,
                        action + QLatin1Char(' ') + path + QStringLiteral(": ")
                            + QString::fromLocal8Bit(std::strerror(errnum)));
}

ScopedFd tryOpen(const QString& path, int flags, mode_t mode)
{
    const QByteArray name = QFile::encodeName(path);
    for (;;) {
        const int fd = ::open(name.constData(), flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR)
            return ScopedFd(fd);
    }
}

ScopedFd open(const QString& path, int flags, mode_t mode)
{
    ScopedFd fd = tryOpen(path, flags, mode);
    // The reason is taken from errno, so no call that may change it belongs between tryOpen and
    // this check.
    if (!fd)
        throw error(QStringLiteral("cannot open"), path, errno);
    return fd;
}

int tryWriteAll(int fd, const char* data, qsizetype size)
{
    qsizetype done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;   // nothing taken and no reason given
        done += n;
    }
    return 0;
}

int tryWriteAllAt(int fd, const char* data, qsizetype size, off_t offset)
{
    qsizetype done = 0;
    while (done < size) {
        // pwrite leaves the descriptor's own position alone, so the target moves with `done`: at
        // offset 100 with 40 bytes taken, the next call writes at 140.
        const ssize_t n = ::pwrite(fd, data + done, size_t(size - done), offset + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        done += n;
    }
    return 0;
}

void writeAll(int fd, const QByteArray& bytes, const QString& path)
{
    if (const int e = tryWriteAll(fd, bytes.constData(), bytes.size()))
        throw error(QStringLiteral("cannot write"), path, e);
}

namespace {

// A `regularSize` of -1 means reading on until read gives 0. Otherwise a file of 10 bytes gets a
// buffer of 11, and a read of 10 ends the loop at once. If the file has grown meanwhile, the 11th
// byte fills the buffer, which doubles to 22, and reading goes on.
QByteArray readToEnd(int fd, const QString& path, qint64 sizeHint, qint64 regularSize)
{
    QByteArray bytes;
    qsizetype used = 0;
    // One byte past the expected size, so that the end shows in one read.
    bytes.resize(qsizetype(sizeHint >= 0 ? sizeHint + 1 : 65536));
    for (;;) {
        // There must be room left before each read: a request for zero bytes would return 0 and
        // look like the end of the file.
        if (used == bytes.size())
            bytes.resize(bytes.size() * 2);
        const ssize_t n = ::read(fd, bytes.data() + used, size_t(bytes.size() - used));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw error(QStringLiteral("cannot read"), path, errno);
        if (n == 0)
            break;
        used += n;
        // A regular file that gave all fstat said it holds and left the byte
        // past it empty is at its end: the read that would say so is saved.
        if (regularSize >= 0 && used >= regularSize && used < bytes.size())
            break;
    }
    bytes.truncate(used);
    return bytes;
}

}   // namespace

QByteArray readAll(int fd, const QString& path, qint64 sizeHint)
{
    return readToEnd(fd, path, sizeHint, -1);
}

QByteArray readRegular(int fd, const QString& path, qint64 size)
{
    return readToEnd(fd, path, size, size);
}

QByteArray readFile(const QString& path)
{
    // Without waiting: a FIFO in the file's place must not hold the caller.
    ScopedFd fd = tryOpen(path, O_RDONLY | O_NONBLOCK);
    if (!fd)
        throw error(QStringLiteral("cannot read"), path, errno);
    // The type and size come from the open descriptor, not the path, so they belong to the very
    // file that is read even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw error(QStringLiteral("cannot read"), path, errno);
    if (!S_ISREG(st.st_mode))
        throw error(QStringLiteral("cannot read"), path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return readRegular(fd.get(), path, st.st_size);
}

void syncFolder(const QString& folder)
{
    ScopedFd fd = tryOpen(folder.isEmpty() ? QStringLiteral(".") : folder, O_RDONLY | O_DIRECTORY);
    if (!fd)
        throw error(QStringLiteral("cannot sync folder"), folder, errno);
    if (::fsync(fd.get()) != 0 && errno != EINVAL)   // EINVAL: a file system without it
        throw error(QStringLiteral("cannot sync folder"), folder, errno);
}

// ---- AtomicFile ----

AtomicFile::AtomicFile(const QString& path, mode_t mode) : m_path(path)
{
    // The process id and a random number make a clash unlikely, and O_EXCL settles it: a name
    // already taken is refused and another number tried, up to 16 times. The file lies beside its
    // target because rename cannot cross file systems.
    thread_local std::mt19937_64 names{std::random_device{}()};
    const QString base = path + QStringLiteral(".tmp.") + QString::number(::getpid()) + QLatin1Char('.');
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString candidate = base + QString::number(names(), 16);
        m_fd = tryOpen(candidate, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (m_fd) {
            m_tmpName = QFile::encodeName(candidate);
            return;
        }
        if (errno != EEXIST)
            break;
    }
    throw error(QStringLiteral("cannot write"), path, errno);
}

AtomicFile::~AtomicFile()
{
    if (m_committed)
        return;
    m_fd.reset();
    if (!m_tmpName.isEmpty())
        ::unlink(m_tmpName.constData());
}

void AtomicFile::write(const QByteArray& bytes)
{
    if (!m_fd)
        throw error(QStringLiteral("cannot write"), m_path, EBADF);
    writeAll(m_fd.get(), bytes, m_path);
}

void AtomicFile::flushToDisk()
{
    // commit() calls this again after a caller has flushed by itself; the descriptor is closed by
    // then and must not be used.
    if (m_flushed)
        return;
    if (!m_fd)
        throw error(QStringLiteral("cannot write"), m_path, EBADF);
    if (::fsync(m_fd.get()) != 0)
        throw error(QStringLiteral("cannot write"), m_path, errno);
    // Some file systems report a failed write only at close, so its result counts as much as that
    // of fsync.
    if (const int e = m_fd.close())
        throw error(QStringLiteral("cannot write"), m_path, e);
    m_flushed = true;
}

void AtomicFile::commit(FolderSync sync)
{
    // The content has to be on disk before the rename, or a crash could leave the file's name on
    // an empty or partial file.
    flushToDisk();
    if (::rename(m_tmpName.constData(), QFile::encodeName(m_path).constData()) != 0)
        throw error(QStringLiteral("cannot replace"), m_path, errno);
    // Set before the folder is synced: the temporary name no longer exists, and if the sync
    // throws, the new content stays in place.
    m_committed = true;
    if (sync == FolderSync::Now)
        syncFolder();
}

void AtomicFile::syncFolder()
{
    Fs::syncFolder(QFileInfo(m_path).absolutePath());
}

void replaceAtomically(const QString& path, const QByteArray& bytes, mode_t mode)
{
    AtomicFile file(path, mode);
    file.write(bytes);
    file.commit();
}

}   // namespace Fs
