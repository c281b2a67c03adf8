/*
 * Groups changes to several files so that they can be undone together. Each path touched is
 * claimed for the whole process and gets a step; old content is renamed to a free name beside it
 * before a new file takes its place. commit() deletes the old contents, rollback() puts them back,
 * and both then release the claims and clear the steps. A set destroyed before either one rolls
 * back.
 */
#include "SaveSet.h"

#include "Fs.h"

#include <QFile>
#include <QFileInfo>

#include <QSet>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace Fs {

namespace {

std::function<void()>& beforeDropping()
{
    static std::function<void()> hook;
    return hook;
}

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

bool exists(const QString& path)
{
    return ::access(encoded(path).constData(), F_OK) == 0;
}

QString folderOf(const QString& path)
{
    const QFileInfo info(path);
    return info.absolutePath();
}

// A free name beside `path` for its former content.
QString asideName(const QString& path)
{
    thread_local std::mt19937_64 names{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString candidate = path + QStringLiteral(".old.") + QString::number(::getpid()) + QLatin1Char('.')
            + QString::number(names(), 16);
        if (!exists(candidate))
            return candidate;
    }
    throw error(QStringLiteral("cannot set aside"), path, EEXIST);
}

// Copies `from` to `to` through a temporary file beside `to`, flushed to
// disk and renamed into place (see AtomicFile).
void copyWhole(const QString& from, const QString& to)
{
    ScopedFd in = open(from, O_RDONLY);
    AtomicFile out(to, 0644);
    QByteArray chunk(1 << 16, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(in.get(), chunk.data(), size_t(chunk.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw error(QStringLiteral("cannot read"), from, errno);
        if (n == 0)
            break;
        // fromRawData does not copy, so `chunk` must stay unchanged until write() returns; only
        // the n bytes just read are passed on.
        out.write(QByteArray::fromRawData(chunk.constData(), n));
    }
    out.commit(AtomicFile::FolderSync::Now);
}

void renameOrThrow(const QString& from, const QString& to, const QString& action)
{
    if (std::rename(encoded(from).constData(), encoded(to).constData()) != 0)
        throw error(action, to, errno);
}

// The paths that a live set holds, of every set of the process.
struct Claims {
    // Guards `paths`; a thread waiting on `released` gives it up while it sleeps.
    std::mutex mutex;
    std::condition_variable released;
    QSet<QString> paths;
};

Claims& claims()
{
    static Claims c;
    return c;
}

QString claimKey(const QString& path)
{
    // Links are not resolved, so two names of one file through a link are two keys. A relative
    // path depends on the current folder, which must stay the same between claim and release.
    return QFileInfo(path).absoluteFilePath();
}

void claim(const QString& path, SaveSet::Busy busy)
{
    const QString key = claimKey(path);
    Claims& c = claims();
    std::unique_lock lock(c.mutex);
    // Checked again after each wakeup, since another waiter may have taken the path first. Sets
    // that wait should claim shared paths in one common order: one holding A and waiting for B
    // never goes on if the holder of B waits for A.
    while (c.paths.contains(key)) {
        if (busy == SaveSet::Busy::Fail)
            throw error(QStringLiteral("cannot save (another save holds it)"), path, EBUSY);
        c.released.wait(lock);
    }
    c.paths.insert(key);
}

}   // namespace

SaveSet::~SaveSet()
{
    if (!m_done)
        rollback();
}

SaveSet::Step& SaveSet::stepFor(const QString& path)
{
    // Paths are compared as written but claimed in absolute form, so a set has to use one spelling
    // for a file: a second spelling would run into the set's own claim.
    for (Step& s : m_steps)
        if (s.path == path)
            return s;
    // Claimed before the step is added: if this throws, there is no step through which rollback()
    // could touch or release a path that another set holds.
    claim(path, m_busy);
    m_steps.append(Step{path, QString(), QString(), false, false});
    return m_steps.last();
}

bool SaveSet::claimIfFree(const QString& path)
{
    const QString key = claimKey(path);
    {
        Claims& c = claims();
        const std::lock_guard lock(c.mutex);
        struct stat st {};
        // The look at the disk and the claim happen under one lock, so two sets cannot both find
        // the name free. lstat also sees a link whose target is missing, which exists() reports as
        // absent.
        if (c.paths.contains(key) || ::lstat(encoded(path).constData(), &st) == 0)
            return false;
        c.paths.insert(key);
    }
    m_steps.append(Step{path, QString(), QString(), false, false});
    return true;
}

void SaveSet::releaseClaims()
{
    Claims& c = claims();
    {
        const std::lock_guard lock(c.mutex);
        // The keys are worked out from the steps, so these must not be cleared before this call.
        for (const Step& s : std::as_const(m_steps))
            c.paths.remove(claimKey(s.path));
    }
    // Waiters may want different paths, so all are woken and each checks its own.
    c.released.notify_all();
}

void SaveSet::setAside(Step& step)
{
    // Only the content from before the set is kept. When a path is written twice, the first write
    // renames the old file aside and the second just replaces the set's own file, so a rollback
    // still brings back the original.
    if (!step.aside.isEmpty() || step.created || !exists(step.path))
        return;
    const QString aside = asideName(step.path);
    renameOrThrow(step.path, aside, QStringLiteral("cannot set aside"));
    // Noted only once the rename has succeeded, so rollback() does not look for a file that was
    // never set aside.
    step.aside = aside;
}

void SaveSet::write(const QString& path, const QByteArray& bytes, mode_t mode)
{
    Step& step = stepFor(path);
    setAside(step);
    AtomicFile file(path, mode);
    file.write(bytes);
    file.flushToDisk();
    file.commit(AtomicFile::FolderSync::Now);
    step.created = true;
}

void SaveSet::move(const QString& from, const QString& path, bool keepSource)
{
    Step& step = stepFor(path);
    setAside(step);
    if (std::rename(encoded(from).constData(), encoded(path).constData()) == 0) {
        step.created = true;
        // With the source noted, rollback() renames the file back to it; without, it deletes the
        // moved file.
        if (keepSource)
            step.source = from;
        syncFolder(folderOf(path));
        return;
    }
    if (errno != EXDEV)
        throw error(QStringLiteral("cannot move to"), path, errno);
    // The folders are on different mounts (another file system, or a bind
    // mount of the same one, as container volumes often are): the file is
    // copied whole, and the source goes once the copy is in place.
    copyWhole(from, path);
    step.created = true;
    if (keepSource) {
        // The source stays until commit(), so undoing a copy only means deleting it.
        step.source = from;
        step.copied = true;
    } else {
        ::unlink(encoded(from).constData());
    }
}

// For a file already put at `path` by other means: nothing is set aside, and on a path new to the
// set a rollback deletes the file.
void SaveSet::adopt(const QString& path)
{
    Step& step = stepFor(path);
    step.created = true;
}

void SaveSet::remove(const QString& path)
{
    Step& step = stepFor(path);
    if (step.created) {
        // A file this set made itself goes at once; what it replaced stays
        // aside for commit() or rollback().
        if (::unlink(encoded(path).constData()) != 0 && errno != ENOENT)
            throw error(QStringLiteral("cannot remove"), path, errno);
        step.created = false;
        return;
    }
    // Removal is only a rename at this point, so it can be undone; commit() does the deleting.
    setAside(step);
}

void SaveSet::setBeforeDropping(std::function<void()> hook) { beforeDropping() = std::move(hook); }

void SaveSet::commit()
{
    m_done = true;
    // The hook runs once, before the first old content is deleted, and not at all when nothing was
    // set aside.
    const bool drops = std::any_of(m_steps.cbegin(), m_steps.cend(), [](const Step& s) { return !s.aside.isEmpty(); });
    if (drops && beforeDropping())
        beforeDropping()();
    for (const Step& s : std::as_const(m_steps)) {
        if (!s.aside.isEmpty())
            ::unlink(encoded(s.aside).constData());
        if (s.copied)
            ::unlink(encoded(s.source).constData());   // the move is done
    }
    releaseClaims();
    m_steps.clear();
}

void SaveSet::rollback()
{
    m_done = true;
    // Newest first, so a path touched twice ends as it began.
    for (qsizetype i = m_steps.size() - 1; i >= 0; --i) {
        const Step& s = m_steps.at(i);
        // The new file has to leave the path before the old content returns: for a file moved here
        // by rename, putting the old one over it would destroy its only copy.
        if (s.created) {
            if (s.copied)
                ::unlink(encoded(s.path).constData());   // the source is still there
            else if (!s.source.isEmpty())
                std::rename(encoded(s.path).constData(), encoded(s.source).constData());
            else
                ::unlink(encoded(s.path).constData());
        }
        if (!s.aside.isEmpty())
            std::rename(encoded(s.aside).constData(), encoded(s.path).constData());
    }
    // Released only after the files have been put back, so a set waiting for one of these paths
    // does not start in the middle of the undoing.
    releaseClaims();
    m_steps.clear();
}

}   // namespace Fs
