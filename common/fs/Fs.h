#pragma once
#include "common/RuntimeError.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Files through POSIX descriptors, the way every part of the system wants
// them: descriptors that close themselves, whole writes and reads that go on
// after a signal or a short transfer, replacement of a file that a reader
// never sees half done, and errors that name the file.
//
// It sits at the bottom (beside the settings store and the logs that use it)
// so that every program and layer can use it.
namespace Fs {

// A descriptor that is closed when it goes.
class ScopedFd {
public:
    ScopedFd() = default;
    explicit ScopedFd(int fd) : m_fd(fd) {}
    ~ScopedFd() { reset(); }
    ScopedFd(ScopedFd&& other) noexcept : m_fd(other.release()) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);
    // Closes now and reports what close said (0, or the errno).
    int close();

private:
    int m_fd = -1;
};

// The error for a failed operation on a file: "<action> <path>: <reason>".
// ENOENT gives ErrNo::FileNotFound, ENOSPC and EDQUOT ErrNo::DiskFull,
// anything else ErrNo::PathFileAccess.
RuntimeError error(const QString& action, const QString& path, int errnum);

// Opens with O_CLOEXEC added; throws error("cannot open", path, errno).
ScopedFd open(const QString& path, int flags, mode_t mode = 0);
// The same without throwing: an invalid descriptor, errno set.
ScopedFd tryOpen(const QString& path, int flags, mode_t mode = 0);

// Writes all of the bytes, going on after EINTR and short writes; 0 or the
// errno of the write that failed.
int tryWriteAll(int fd, const char* data, qsizetype size);
int tryWriteAllAt(int fd, const char* data, qsizetype size, off_t offset);
// The same, throwing error("cannot write", path, errno).
void writeAll(int fd, const QByteArray& bytes, const QString& path);

// Reads up to the end of the file, going on after EINTR; throws
// error("cannot read", path, errno). `sizeHint`: the expected size.
QByteArray readAll(int fd, const QString& path, qint64 sizeHint = -1);
// The same for a regular file of `size` bytes as fstat gave it: a read that
// returns them all and nothing past them ends the reading.
QByteArray readRegular(int fd, const QString& path, qint64 size);
// The whole content of a regular file.
QByteArray readFile(const QString& path);

// Flushes a folder's entries (a rename or a new name in it) to disk.
void syncFolder(const QString& folder);

// A new content for a file that replaces the old one at once: written to a
// temporary file beside it, flushed to disk, renamed over the file, and the
// folder flushed. A reader sees the old file or the new one, never a part.
// The temporary file goes when the object goes without commit().
class AtomicFile {
public:
    // Creates the temporary file (mode as given, less the umask).
    explicit AtomicFile(const QString& path, mode_t mode = 0600);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(const QByteArray& bytes);
    // fsync and close of the temporary file (commit does it when not done).
    void flushToDisk();
    enum class FolderSync { Now,
                            Later };
    // Renames the temporary file over the file; with FolderSync::Later the
    // caller runs syncFolder() itself (outside a lock it holds, say).
    void commit(FolderSync sync = FolderSync::Now);
    void syncFolder();
    QString path() const { return m_path; }
    // The temporary file's descriptor (to set its owner, say).
    int descriptor() const { return m_fd.get(); }

private:
    QString m_path;
    QByteArray m_tmpName;
    ScopedFd m_fd;
    bool m_flushed = false;
    bool m_committed = false;
};

// Replaces the file's content in one step (see AtomicFile).
void replaceAtomically(const QString& path, const QByteArray& bytes, mode_t mode = 0600);

}   // namespace Fs
