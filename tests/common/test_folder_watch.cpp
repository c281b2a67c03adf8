/*
 * Makes real changes in temporary folders and watches how generation() answers them. A test notes
 * the number, changes something on disk and asks again: a different number means the change was
 * told. No event loop runs in between, so generation() has to take in what happened by the time it
 * returns. The second test also follows a watch through the loss of its folder.
 */
#include "common/fs/FolderWatch.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <sys/time.h>

namespace {

// Truncates an existing file. The file is closed when f goes out of scope, so the whole change is
// on disk before the caller asks for the generation. A failed ASSERT leaves only this helper, not
// the calling test.
void write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

}   // namespace

// Every kind of change a kept template answer depends on moves the
// generation; reading, and changes in folders not watched, do not.
TEST(FolderWatch, EveryChangeInAWatchedFolderIsTold)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString dir = root.filePath(QStringLiteral("HTML"));
    const QString other = root.filePath(QStringLiteral("other"));
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_TRUE(QDir().mkpath(other));
    write(dir + QStringLiteral("/READ.HTML"), "page");
    write(other + QStringLiteral("/x.txt"), "x");

    FolderWatch watch;
    ASSERT_TRUE(watch.watch(QFile::encodeName(dir)));
    const quint64 start = watch.generation();
    ASSERT_NE(start, 0u);

    struct Case {
        const char* change;
        std::function<void()> make;
        bool told;
    };
    const QString page = dir + QStringLiteral("/READ.HTML");
    // The order matters, as later cases use what earlier ones left: read.html is made and then
    // removed, and x.txt is renamed in as X.HTML and then out again.
    const Case cases[] = {
        {"reading the file", [&] { QFile f(page); f.open(QIODevice::ReadOnly); (void)f.readAll(); }, false},
        {"a change in another folder", [&] { write(other + QStringLiteral("/x.txt"), "y"); }, false},
        {"the file rewritten with the same size", [&] { write(page, "PAGE"); }, true},
        {"its times set back", [&] { ::utimes(QFile::encodeName(page).constData(), nullptr); }, true},
        {"its mode changed", [&] { ::chmod(QFile::encodeName(page).constData(), 0600); }, true},
        {"a new file", [&] { write(dir + QStringLiteral("/read.html"), "other case"); }, true},
        {"a file removed", [&] { QFile::remove(dir + QStringLiteral("/read.html")); }, true},
        {"a file renamed in", [&] { QFile::rename(other + QStringLiteral("/x.txt"), dir + QStringLiteral("/X.HTML")); }, true},
        {"a file renamed out", [&] { QFile::rename(dir + QStringLiteral("/X.HTML"), other + QStringLiteral("/x.txt")); }, true},
        {"a folder made", [&] { QDir().mkdir(dir + QStringLiteral("/board")); }, true},
        {"the file replaced by a rename", [&] {
             // Written outside the watched folder, so that the rename alone can move the
             // generation. The plain rename() is used because QFile::rename() refuses a target
             // that exists.
             write(other + QStringLiteral("/new"), "new page");
             ASSERT_EQ(::rename(QFile::encodeName(other + QStringLiteral("/new")).constData(), QFile::encodeName(page).constData()), 0);
         }, true},
    };
    quint64 last = start;
    for (const Case& c : cases) {
        c.make();
        const quint64 now = watch.generation();
        EXPECT_EQ(now != last, c.told) << c.change;
        // One change can raise several events, such as a truncation and a write. The first call
        // has to take them all in, or a second call with nothing new would differ.
        EXPECT_EQ(watch.generation(), now) << c.change << ": told once";
        // Each case is measured from the one before, not from the start, so an earlier change
        // can't pass for this one.
        last = now;
    }
}

// A removed folder's watch ends; the folder made again under its name is
// watched anew, and its changes are told.
TEST(FolderWatch, AFolderRemovedAndMadeAgainIsWatchedAgain)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString dir = root.filePath(QStringLiteral("board"));
    const QByteArray path = QFile::encodeName(dir);
    ASSERT_TRUE(QDir().mkpath(dir));
    FolderWatch watch;
    ASSERT_TRUE(watch.watch(path));
    const quint64 start = watch.generation();

    ASSERT_TRUE(QDir(dir).removeRecursively());
    const quint64 removed = watch.generation();
    EXPECT_NE(removed, start);
    EXPECT_FALSE(watch.watching(path));
    EXPECT_FALSE(watch.watch(path));   // nothing there to watch

    ASSERT_TRUE(QDir().mkpath(dir));
    EXPECT_TRUE(watch.watch(path));
    // Taken after the new watch() call, so that a number moved by watching again isn't mistaken
    // for the write below.
    const quint64 again = watch.generation();
    write(dir + QStringLiteral("/READ.HTML"), "page");
    EXPECT_NE(watch.generation(), again);
}
