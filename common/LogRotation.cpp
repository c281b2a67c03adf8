#include "LogRotation.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LogRotation {

namespace {

QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

// Whether the open descriptor is the file that `path` names now.
bool isTheLog(int fd, const QString& path)
{
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::stat(nativePath(path).constData(), &named) == 0 && held.st_dev == named.st_dev
        && held.st_ino == named.st_ino;
}

void openLog(Fs::ScopedFd& fd, const QString& path, mode_t mode)
{
    fd = Fs::tryOpen(path, O_WRONLY | O_APPEND | O_CREAT, mode);
}

// "x.log.<kept>" is dropped, each "x.log.<n>" becomes "x.log.<n+1>", and the
// log becomes "x.log.1". A missing old file is no failure.
void moveAside(const QString& path, int kept)
{
    const auto old = [&](int n) { return nativePath(path + QLatin1Char('.') + QString::number(n)); };
    if (kept <= 0) {
        (void)::unlink(nativePath(path).constData());
        return;
    }
    (void)::unlink(old(kept).constData());
    for (int n = kept - 1; n >= 1; --n)
        (void)::rename(old(n).constData(), old(n + 1).constData());
    (void)::rename(nativePath(path).constData(), old(1).constData());
}

}   // namespace

bool Append(Fs::ScopedFd& fd, const QString& path, const QByteArray& bytes, const Limit& limit, mode_t mode)
{
    if (!fd || (limit.bytes > 0 && !isTheLog(fd.get(), path)))
        openLog(fd, path, mode);
    if (!fd)
        return false;
    struct stat st {};
    if (limit.bytes > 0 && ::fstat(fd.get(), &st) == 0 && st.st_size > 0 && st.st_size + bytes.size() > limit.bytes) {
        // Whoever holds the lock on the full log moves it; a writer that
        // waited finds it moved already and only opens the new one.
        if (::flock(fd.get(), LOCK_EX) == 0) {
            if (isTheLog(fd.get(), path))
                moveAside(path, limit.kept);
            (void)::flock(fd.get(), LOCK_UN);
        }
        openLog(fd, path, mode);
        if (!fd)
            return false;
    }
    return Fs::tryWriteAll(fd.get(), bytes.constData(), bytes.size()) == 0;
}

}   // namespace LogRotation
