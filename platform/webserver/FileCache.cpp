/*
 * Keeps whole file contents in memory by path: a caller asks find() with a fresh stat first and
 * falls back to load() when it returns null.
 */
#include "FileCache.h"

#include <cerrno>
#include <unistd.h>

namespace pxweb {

const FileCache::File* FileCache::find(const QByteArray& path, const struct stat& st) const
{
    const auto it = m_files.constFind(path);
    if (it == m_files.cend() || !(it->stamp == FileStamp::of(st)))
        return nullptr;
    // The pointer reaches into the hash, so a later load() or clear() can leave it dangling.
    return &*it;
}

std::optional<FileCache::File> FileCache::load(const QByteArray& path, int fd, const struct stat& st)
{
    if (!S_ISREG(st.st_mode) || st.st_size > MaxFileBytes)
        return std::nullopt;
    File file{FileStamp::of(st), QByteArray(qsizetype(st.st_size), Qt::Uninitialized)};
    qsizetype got = 0;
    while (got < file.bytes.size()) {
        const ssize_t n = ::pread(fd, file.bytes.data() + got, size_t(file.bytes.size() - got), off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;   // an error, or the file shrank meanwhile
        got += n;
    }
    // The old entry goes even if the new bytes are unsettled, and m_total follows.
    if (const auto old = m_files.constFind(path); old != m_files.cend()) {
        m_total -= old->bytes.size();
        m_files.erase(old);
    }
    if (file.stamp.settled()) {
        // There is no eviction by age: an overflow empties the whole cache.
        if (m_total + file.bytes.size() > MaxTotalBytes)
            clear();
        m_files.insert(path, file);
        m_total += file.bytes.size();
    }
    return file;
}

void FileCache::clear()
{
    m_files.clear();
    m_total = 0;
}

}   // namespace pxweb
