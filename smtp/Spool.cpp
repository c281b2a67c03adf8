/*
 * Stores each incoming message as a file that gets its final name after its bytes have been synced
 * to disk. The folder object holds one directory descriptor, and create() hands out file objects
 * that keep a reference to the folder, so the folder must outlive them. Data goes through write()
 * into the ".tmp" file; then commit() renames it, or discard(), which the destructor also runs,
 * removes it. A descriptor of -1 marks a folder not yet opened or a file already finished.
 */
#include "Spool.h"
#include "common/Crypto.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Reads errno, so it has to run right after the failed call, before cleanup such as unlinkat() can
// overwrite the reason.
QString errnoText(const char* what)
{
    return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// Any failure other than ENOENT counts as "exists", so a name that cannot be checked is not used.
// A symbolic link counts by itself, even when its target is gone.
bool existsAt(int dirFd, const QByteArray& name)
{
    struct stat st;
    return fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}
}   // namespace

SpoolFolder::SpoolFolder(QString path) : m_path(QDir::cleanPath(std::move(path))), m_nativePath(QFile::encodeName(m_path)) {}

SpoolFolder::~SpoolFolder()
{
    if (m_dirFd >= 0)
        ::close(m_dirFd);
}

bool SpoolFolder::open(QString* error)
{
    if (m_dirFd >= 0)
        return true;
    if (!QDir().mkpath(m_path)) {
        if (error)
            *error = QStringLiteral("cannot create ") + m_path;
        return false;
    }
    m_dirFd = ::open(m_nativePath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_dirFd < 0) {
        if (error)
            *error = errnoText("open folder");
        return false;
    }
    if (!Crypto::ready()) {
        if (error)
            *error = QStringLiteral("no random source");
        return false;
    }
    return true;
}

int SpoolFolder::removeLeftovers()
{
    int removed = 0;
    // A leftover looks the same as a file still being received, so this has to run before the
    // first create(). A file that cannot be removed is skipped and not counted.
    const QStringList names = QDir(m_path).entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden);
    for (const QString& name : names)
        if (QFile::remove(m_path + QLatin1Char('/') + name))
            ++removed;
    return removed;
}

std::unique_ptr<SpoolFile> SpoolFolder::create(QString* error)
{
    if (m_dirFd < 0 && !open(error))
        return nullptr;
    // Ids stay in the form the pickup knows, 1,000,000 to 99,999,999, but
    // come from the system's secure random source so they cannot be guessed.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A draw of 0 gives 1000000 and a draw of 98999999 gives 99999999, so the id has 7 or 8
        // digits.
        const quint32 n = 1000000u + Crypto::randomBelow(99000000u);
        const QByteArray id = QByteArray::number(n);
        // O_EXCL makes the check for the name and its creation one step, so two creators cannot
        // end up with the same file.
        const int fd = ::openat(m_dirFd, (id + ".tmp").constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // A taken name costs one of the 100 attempts; any other error ends the search at once.
            if (errno == EEXIST)
                continue;
            if (error)
                *error = errnoText("create");
            return nullptr;
        }
        // The ".tmp" name is ours now; a ".txt" or ".bad" under the same id
        // can only come from an earlier message, so draw again.
        if (existsAt(m_dirFd, id + ".txt") || existsAt(m_dirFd, id + ".bad")) {
            ::unlinkat(m_dirFd, (id + ".tmp").constData(), 0);
            ::close(fd);
            continue;
        }
        return std::unique_ptr<SpoolFile>(new SpoolFile(*this, QString::fromLatin1(id), fd));
    }
    if (error)
        *error = QStringLiteral("no free message id");
    return nullptr;
}

bool SpoolFolder::syncFolder()
{
    return ::fsync(m_dirFd) == 0;
}

SpoolFile::~SpoolFile()
{
    discard();
}

QString SpoolFile::tmpPath() const { return m_folder.path() + QLatin1Char('/') + m_id + QStringLiteral(".tmp"); }
QString SpoolFile::txtPath() const { return m_folder.path() + QLatin1Char('/') + m_id + QStringLiteral(".txt"); }

bool SpoolFile::write(const char* data, qsizetype size)
{
    if (m_fd < 0) {
        m_error = QStringLiteral("file closed");
        return false;
    }
    // The system may take fewer bytes than offered: if 4 of 10 are written, the next round offers
    // the remaining 6.
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_error = errnoText("write");
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

bool SpoolFile::commit()
{
    if (m_fd < 0) {
        m_error = QStringLiteral("file closed");
        return false;
    }
    const QByteArray tmp = m_id.toLatin1() + ".tmp";
    const QByteArray txt = m_id.toLatin1() + ".txt";
    // The data must be on disk before the rename, or a crash could leave a ".txt" name on an
    // incomplete message.
    if (::fsync(m_fd) != 0) {
        m_error = errnoText("fsync");
        discard();
        return false;
    }
    // A late write error can show up here. The descriptor is given up even on failure, since
    // closing it again could hit an unrelated file that has reused the number.
    if (::close(m_fd) != 0) {
        m_fd = -1;
        m_error = errnoText("close");
        ::unlinkat(m_folder.m_dirFd, tmp.constData(), 0);
        return false;
    }
    // From here discard() does nothing, so the failure branches below remove the file themselves.
    m_fd = -1;
    if (::renameat(m_folder.m_dirFd, tmp.constData(), m_folder.m_dirFd, txt.constData()) != 0) {
        m_error = errnoText("rename");
        ::unlinkat(m_folder.m_dirFd, tmp.constData(), 0);
        return false;
    }
    if (!m_folder.syncFolder()) {
        // The rename may not survive a crash: take the file back rather than
        // answer for a message that could be lost. The pickup may already
        // hold it; then it was delivered and the sender sends it again.
        m_error = errnoText("fsync folder");
        ::unlinkat(m_folder.m_dirFd, txt.constData(), 0);
        return false;
    }
    return true;
}

void SpoolFile::discard()
{
    // A repeated call, or the destructor after commit(), ends here.
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
    ::unlinkat(m_folder.m_dirFd, (m_id.toLatin1() + ".tmp").constData(), 0);
}
