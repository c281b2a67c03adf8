#pragma once
#include "common/FileStamp.h"

#include <QByteArray>
#include <QHash>

#include <optional>

namespace pxweb {

// The bytes of the small files the server sends from disk (images, chat
// client files), kept between requests. An entry is used only while a stat
// of the file shows the same file, size and times as when it was read; a
// file that changed in the last seconds is read but not kept (see
// FileStamp::settled). Used on the event loop's thread only.
class FileCache {
public:
    static constexpr qint64 MaxFileBytes = 64 * 1024;
    static constexpr qint64 MaxTotalBytes = 16 * 1024 * 1024;

    struct File {
        FileStamp stamp;
        QByteArray bytes;
    };

    // The cached file at `path` when `st` (a stat of it just taken) shows it
    // unchanged since it was read.
    const File* find(const QByteArray& path, const struct stat& st) const;
    // Reads the whole regular file open as `fd`, whose fstat is `st`, and
    // keeps it when it is small and settled. Empty when it cannot be read
    // whole or is too large to keep.
    std::optional<File> load(const QByteArray& path, int fd, const struct stat& st);
    void clear();
    qint64 totalBytes() const { return m_total; }

private:
    QHash<QByteArray, File> m_files;
    qint64 m_total = 0;
};

}   // namespace pxweb
