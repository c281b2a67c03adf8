/*
 * Holds an exclusive flock on the lock file while m_fd is open, and tells a lock held elsewhere
 * from a file that cannot be opened or locked.
 */
#include "InstanceLock.h"
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

InstanceLock::Result InstanceLock::acquire()
{
    if (m_fd >= 0)
        return Result::Acquired;
    const QByteArray name = QFile::encodeName(m_path);
    // O_EXCL shows whether this call made the file; only then is its owner changed.
    int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // Made by root (a program started by hand), the file takes its
        // folder's owner, so that the service user can still open it.
        struct stat folder {};
        if (::geteuid() == 0 && ::stat(QFile::encodeName(QFileInfo(m_path).absolutePath()).constData(), &folder) == 0
            && (folder.st_uid != 0 || folder.st_gid != 0))
            (void)::fchown(fd, folder.st_uid, folder.st_gid);
    } else if (errno == EEXIST) {
        fd = ::open(name.constData(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0)
        return Result::Failed;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close() may overwrite errno.
        const int e = errno;
        ::close(fd);
        return e == EWOULDBLOCK ? Result::HeldElsewhere : Result::Failed;
    }
    m_fd = fd;
    return Result::Acquired;
}

// The file stays in place, so later instances lock the same one.
void InstanceLock::release()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
        m_fd = -1;
    }
}
