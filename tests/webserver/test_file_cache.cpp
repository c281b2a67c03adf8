#include "platform/webserver/FileCache.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using pxweb::FileCache;

namespace {

struct OpenFile {
    int fd = -1;
    struct stat st {};
    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

class FileCacheTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    FileCache cache;

    QByteArray write(const char* name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return QFile::encodeName(path);
    }

    // The file open with its stat; `settled` backdates the stat's times so
    // that the cache may keep what it reads.
    static void open(const QByteArray& path, OpenFile& file, bool settled)
    {
        file.fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(file.fd, 0);
        ASSERT_EQ(::fstat(file.fd, &file.st), 0);
        if (settled) {
            file.st.st_mtim.tv_sec -= 60;
            file.st.st_ctim.tv_sec -= 60;
        }
    }
};

}   // namespace

TEST_F(FileCacheTest, KeepsASettledSmallFileWhileItsStampStaysTheSame)
{
    const QByteArray path = write("a.gif", "GIF89a-bytes");
    OpenFile file;
    open(path, file, true);
    const auto loaded = cache.load(path, file.fd, file.st);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->bytes, QByteArray("GIF89a-bytes"));

    const FileCache::File* hit = cache.find(path, file.st);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->bytes, QByteArray("GIF89a-bytes"));
    EXPECT_EQ(cache.totalBytes(), 12);

    // Any part of the stamp that differs is another file.
    struct stat changed = file.st;
    changed.st_mtim.tv_nsec += 1;
    EXPECT_EQ(cache.find(path, changed), nullptr);
    changed = file.st;
    changed.st_size += 1;
    EXPECT_EQ(cache.find(path, changed), nullptr);
    changed = file.st;
    changed.st_ino += 1;
    EXPECT_EQ(cache.find(path, changed), nullptr);
    EXPECT_EQ(cache.find(path + "x", file.st), nullptr);

    // Loaded again (it changed): the old copy goes, the count stays right.
    const QByteArray again = write("a.gif", "GIF89a-other");
    OpenFile second;
    open(again, second, true);
    ASSERT_TRUE(cache.load(again, second.fd, second.st));
    EXPECT_EQ(cache.totalBytes(), 12);
    ASSERT_NE(cache.find(path, second.st), nullptr);
    EXPECT_EQ(cache.find(path, second.st)->bytes, QByteArray("GIF89a-other"));
}

TEST_F(FileCacheTest, ReadsButDoesNotKeepWhatItMustNot)
{
    // Changed in the last seconds: sent, not kept.
    const QByteArray fresh = write("fresh.gif", "new");
    OpenFile a;
    open(fresh, a, false);
    const auto loaded = cache.load(fresh, a.fd, a.st);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->bytes, QByteArray("new"));
    EXPECT_EQ(cache.find(fresh, a.st), nullptr);

    // Too large to keep: left to be sent from the file.
    const QByteArray big = write("big.gif", QByteArray(FileCache::MaxFileBytes + 1, 'x'));
    OpenFile b;
    open(big, b, true);
    EXPECT_FALSE(cache.load(big, b.fd, b.st));

    // Shorter than its stat says (it shrank meanwhile): not read as whole.
    const QByteArray shrunk = write("shrunk.gif", "abc");
    OpenFile c;
    open(shrunk, c, true);
    c.st.st_size = 10;
    EXPECT_FALSE(cache.load(shrunk, c.fd, c.st));
    EXPECT_EQ(cache.find(shrunk, c.st), nullptr);
    EXPECT_EQ(cache.totalBytes(), 0);
}
