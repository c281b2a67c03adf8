#include "Registry.h"
#include "IniFile.h"
#include "Logs.h"
#include "Paths.h"
#include "fs/Fs.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Guards the file name and the cache: the request count is written from a
// thread of its own. Held while a reader uses the cache and around each
// step of a write, never while a write waits for the disk.
std::recursive_mutex g_lock;
using Guard = std::lock_guard<std::recursive_mutex>;

QString g_file;
Registry::ErrorReporter g_reporter;
bool g_writesNeedTheFile = false;
// The last refusal of a file that cannot be read, and whether it has been
// reported: once until a write succeeds again.
QString g_refusal;
bool g_refusalReported = false;

// What load() found on disk.
enum class Found : quint8 { Missing,
                            Empty,
                            Text };

// The last parse of the file, reused while the file is unchanged on disk.
struct Cache {
    bool valid = false;
    Found found = Found::Missing;
    QString path;
    dev_t dev = 0;
    ino_t ino = 0;
    qint64 size = -1;
    timespec mtime{};
    IniDocument doc;
} g_cache;

const QString GeneralSection = QStringLiteral("General");

void report(const QString& proc, const RuntimeError& err)
{
    if (!Registry::firstReport(err))
        return;
    if (g_reporter)
        g_reporter(proc, err);
    else
        LogError(proc, err);
}

// The INI section behind a key path, or nothing for a key outside the block.
std::optional<QString> sectionFor(QString keyPath)
{
    keyPath.replace(QLatin1Char('/'), QLatin1Char('\\'));
    while (keyPath.endsWith(QLatin1Char('\\')))
        keyPath.chop(1);
    while (keyPath.startsWith(QLatin1Char('\\')))
        keyPath.remove(0, 1);
    if (keyPath.compare(Registry::MainKey, Qt::CaseInsensitive) == 0)
        return GeneralSection;
    const QString prefix = Registry::MainKey + QLatin1Char('\\');
    if (keyPath.startsWith(prefix, Qt::CaseInsensitive) && keyPath.size() > prefix.size())
        return keyPath.mid(prefix.size());
    return std::nullopt;
}

// The failure of a file that cannot be read, kept for firstReport.
RuntimeError unreadable(const QString& path, const QString& why)
{
    const QString text = QStringLiteral("The settings file ") + path + QStringLiteral(" cannot be read: ") + why;
    if (text != g_refusal) {
        g_refusal = text;
        g_refusalReported = false;
    }
    return RuntimeError(ErrNo::PathFileAccess, text);
}

// The bytes of the settings file that `st` describes. Whatever keeps them
// from being read (a folder in the file's place, no permission) is a file
// that cannot be read, said once as the other forms are.
QByteArray readSettings(const QString& path, const struct stat& st)
{
    if (S_ISDIR(st.st_mode))
        throw unreadable(path, QStringLiteral("it is a folder"));
    if (!S_ISREG(st.st_mode))
        throw unreadable(path, QStringLiteral("it is not a regular file"));
    try {
        return Fs::readFile(path);
    } catch (const RuntimeError& e) {
        // "cannot read <path>: <reason>"
        throw unreadable(path, e.description.mid(e.description.lastIndexOf(QStringLiteral(": ")) + 2));
    }
}

// Reads the current document; a missing file is an empty block.
const IniDocument& load()
{
    const QString path = Registry::file();
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        if (errno != ENOENT)
            throw unreadable(path, QString::fromLocal8Bit(std::strerror(errno)));
        g_cache = Cache{};
        g_cache.valid = true;
        g_cache.found = Found::Missing;
        g_cache.path = path;
        return g_cache.doc;
    }
    if (g_cache.valid && g_cache.path == path && g_cache.dev == st.st_dev && g_cache.ino == st.st_ino
        && g_cache.size == st.st_size && g_cache.mtime.tv_sec == st.st_mtim.tv_sec
        && g_cache.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return g_cache.doc;
    const QByteArray bytes = readSettings(path, st);
    // A damaged file is neither read nor, since every write loads it first,
    // written over.
    if (const std::optional<QString> fault = IniDocument::fault(bytes))
        throw unreadable(path, *fault);
    g_cache.doc = IniDocument::parse(bytes);
    g_cache.valid = true;
    g_cache.found = bytes.trimmed().isEmpty() ? Found::Empty : Found::Text;
    g_cache.path = path;
    g_cache.dev = st.st_dev;
    g_cache.ino = st.st_ino;
    g_cache.size = st.st_size;
    g_cache.mtime = st.st_mtim;
    return g_cache.doc;
}

// The owner that the settings file and its lock file keep: the file's own,
// or its folder's while the file does not exist yet.
bool referenceOwner(const QString& path, uid_t& uid, gid_t& gid)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0
        && ::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &st) != 0)
        return false;
    uid = st.st_uid;
    gid = st.st_gid;
    return true;
}

// A file that this process creates beside the settings file gets that file's
// owner and group, so a write as root (the properties program run by hand)
// leaves nothing the service user can no longer open. Only root can give a
// file away; anyone else keeps it.
void keepOwner(int fd, const QString& path)
{
    if (::geteuid() != 0)
        return;
    uid_t uid = 0;
    gid_t gid = 0;
    if (referenceOwner(path, uid, gid) && (uid != 0 || gid != 0))
        if (::fchown(fd, uid, gid) != 0)
            throw Fs::error(QStringLiteral("cannot keep the owner of"), path, errno);
}

// Opens (creating it when needed) the lock file beside the settings file.
Fs::ScopedFd openLockFile(const QString& path)
{
    const QString lockName = path + QStringLiteral(".lock");
    Fs::ScopedFd fd = Fs::tryOpen(lockName, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd) {
        try {
            keepOwner(fd.get(), path);
        } catch (...) {
            fd.reset();
            ::unlink(QFile::encodeName(lockName).constData());
            throw;
        }
        return fd;
    }
    if (errno != EEXIST)
        throw Fs::error(QStringLiteral("cannot lock"), path, errno);
    fd = Fs::tryOpen(lockName, O_RDWR);
    if (!fd)
        throw Fs::error(QStringLiteral("cannot lock"), path, errno);
    return fd;
}

// Changes the file under an exclusive lock: reads it fresh, applies `change`
// and, when it reports a change, writes a temporary file and renames it over
// the old one. `committed` runs right after the rename, under the same lock
// as the readers of the cache.
template <typename F>
void mutate(F change, const std::function<void()>& committed = {})
{
    const QString path = Registry::file();
    // Closing the descriptor releases the lock.
    const Fs::ScopedFd lockFd = openLockFile(path);
    while (::flock(lockFd.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            throw Fs::error(QStringLiteral("cannot lock"), path, errno);

    IniDocument doc;
    Found found = Found::Missing;
    {
        const Guard guard(g_lock);
        g_cache.valid = false;
        doc = load();
        found = g_cache.found;
    }
    if (!change(doc))
        return;
    if (found != Found::Text) {
        // A file that is gone or was emptied is not made again from the few
        // values this process happens to write: all else it held would be
        // lost without a word.
        const Guard guard(g_lock);
        if (g_writesNeedTheFile)
            throw unreadable(path, found == Found::Missing ? QStringLiteral("it is missing") : QStringLiteral("it is empty"));
    }

    // Written and flushed to disk without holding up the readers; only the
    // rename happens under their lock.
    Fs::AtomicFile file(path, 0600);
    keepOwner(file.descriptor(), path);
    file.write(doc.serialise());
    file.flushToDisk();
    {
        const Guard guard(g_lock);
        file.commit(Fs::AtomicFile::FolderSync::Later);
        g_cache.valid = false;
        g_refusal.clear();
        if (committed)
            committed();
    }
    file.syncFolder();
}

QVariant typed(const QString& raw)
{
    // A whole decimal number of at most 19 digits, with an optional minus.
    // The parse has trimmed an unquoted value; a quoted one keeps its blanks.
    const QString& t = raw;
    const qsizetype digits = t.size() - (t.startsWith(QLatin1Char('-')) ? 1 : 0);
    bool allDigits = digits >= 1 && digits <= 19;
    for (qsizetype i = t.size() - digits; allDigits && i < t.size(); ++i)
        allDigits = t.at(i) >= QLatin1Char('0') && t.at(i) <= QLatin1Char('9');
    if (allDigits) {
        bool ok = false;
        const qint64 n = t.toLongLong(&ok);
        if (ok && QString::number(n) == t) {
            if (n >= INT_MIN && n <= INT_MAX)
                return QVariant(int(n));
            return QVariant(n);
        }
    }
    return QVariant(t);
}

// The text that stands in the file for a value of the given type; throws
// for a name the file cannot hold or a value that does not fit the type.
QString storedText(const QString& valueName, quint8 type, const QVariant& value)
{
    if (valueName.trimmed().isEmpty() || valueName.contains(QLatin1Char('='))
        || valueName.contains(QLatin1Char('\n')) || valueName.contains(QLatin1Char('\r'))
        || valueName.trimmed().startsWith(QLatin1Char('[')) || valueName.trimmed().startsWith(QLatin1Char(';'))
        || valueName.trimmed().startsWith(QLatin1Char('#')))
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid value name"));
    if (type == Registry::DWord) {
        bool ok = false;
        const qint64 n = value.toLongLong(&ok);
        if (!ok || n < INT_MIN || n > qint64(UINT_MAX))
            throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
        return QString::number(n > INT_MAX ? qint64(qint32(quint32(n))) : n);
    }
    if (type == Registry::String) {
        if (!value.isValid() || value.isNull())
            throw RuntimeError(ErrNo::InvalidUseOfNull, QStringLiteral("Invalid use of Null"));
        return value.toString();
    }
    throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid value type"));
}

QString requireSection(const QString& keyPath)
{
    if (auto s = sectionFor(keyPath))
        return *s;
    return QString();
}

}   // namespace

namespace Registry {
void setFile(const QString& path)
{
    const Guard guard(g_lock);
    g_file = path;
    g_cache.valid = false;
}

QString file()
{
    const Guard guard(g_lock);
    return g_file.isEmpty() ? Paths::settingsFile() : g_file;
}

std::optional<QString> checkFile()
{
    const QString path = file();
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return QStringLiteral("The settings file ") + path + QStringLiteral(" cannot be read: ")
            + QString::fromLocal8Bit(std::strerror(errno));
    }
    try {
        const Guard guard(g_lock);
        const QByteArray bytes = readSettings(path, st);
        if (bytes.trimmed().isEmpty())
            return QStringLiteral("The settings file ") + path + QStringLiteral(" cannot be read: it is empty");
        g_cache.valid = false;
        load();
    } catch (const RuntimeError& e) {
        return e.description;
    }
    return std::nullopt;
}

QString describeValue(const QString& keyPath, const QString& valueName)
{
    const QString section = sectionFor(keyPath).value_or(keyPath);
    QString text = QStringLiteral("The settings file ") + file() + QStringLiteral(", section [") + section
        + QStringLiteral("], value ") + valueName;
    try {
        const Guard guard(g_lock);
        if (const std::optional<QString> v = load().value(section, valueName))
            text += QStringLiteral(" = \"") + v->left(80) + QLatin1Char('"');
        else
            text += QStringLiteral(" (missing)");
    } catch (const RuntimeError&) {
    }
    return text;
}

void setWritesNeedTheFile(bool on)
{
    const Guard guard(g_lock);
    g_writesNeedTheFile = on;
}

bool firstReport(const RuntimeError& failure)
{
    const Guard guard(g_lock);
    if (g_refusal.isEmpty() || failure.description != g_refusal)
        return true;
    return !std::exchange(g_refusalReported, true);
}

Lock::Lock() { g_lock.lock(); }
Lock::~Lock() { g_lock.unlock(); }

void setErrorReporter(ErrorReporter reporter) { g_reporter = std::move(reporter); }
}   // namespace Registry

QVariant ValueGet(const QString& keyPath, const QString& valueName)
{
    try {
        const QString section = requireSection(keyPath);
        if (section.isEmpty())
            return QVariant(0);
        const Guard guard(g_lock);
        if (auto v = load().value(section, valueName))
            return typed(*v);
    } catch (...) {
    }
    return QVariant(0);
}

bool ValueAdd(const QString& keyPath, const QString& valueName, quint8 type, const QVariant& value)
{
    const QString proc = QStringLiteral("ValueAdd [") + valueName + QLatin1Char(']');
    try {
        const QString section = requireSection(keyPath);
        if (section.isEmpty())
            return false;
        const QString text = storedText(valueName, type, value);
        mutate([&](IniDocument& doc) {
            if (doc.value(section, valueName) == std::optional<QString>(text))
                return false;
            doc.setValue(section, valueName, text);
            return true;
        });
        return true;
    } catch (const RuntimeError& e) {
        report(proc, e);
    }
    return false;
}

bool ValuesAdd(const std::vector<Registry::Value>& values, RuntimeError* failure)
{
    QString proc = QStringLiteral("ValueAdd [") + (values.empty() ? QString() : values.front().name) + QLatin1Char(']');
    try {
        // Every value is checked before the file is touched.
        struct Entry {
            QString section, name, text;
        };
        std::vector<Entry> entries;
        entries.reserve(values.size());
        for (const Registry::Value& v : values) {
            proc = QStringLiteral("ValueAdd [") + v.name + QLatin1Char(']');
            const QString section = requireSection(v.keyPath);
            if (section.isEmpty())
                throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Key outside the settings: ") + v.keyPath);
            entries.push_back({section, v.name, storedText(v.name, v.type, v.value)});
        }
        if (entries.empty())
            return true;
        proc = QStringLiteral("ValueAdd [") + entries.front().name + QLatin1Char(']');
        mutate([&](IniDocument& doc) {
            bool changed = false;
            for (const Entry& e : entries) {
                if (doc.value(e.section, e.name) == std::optional<QString>(e.text))
                    continue;
                doc.setValue(e.section, e.name, e.text);
                changed = true;
            }
            return changed;
        });
        return true;
    } catch (const RuntimeError& e) {
        if (failure)
            *failure = e;
        else
            report(proc, e);
    }
    return false;
}

bool ValueAddToNumber(const QString& keyPath, const QString& valueName, qint64 delta,
                      const std::function<void()>& committed, RuntimeError* failure)
{
    try {
        const QString section = requireSection(keyPath);
        if (section.isEmpty())
            return false;
        mutate(
            [&](IniDocument& doc) {
                qint64 n = 0;
                if (auto v = doc.value(section, valueName)) {
                    const QVariant t = typed(*v);
                    if (t.typeId() != QMetaType::QString)
                        n = t.toLongLong();
                }
                const QString text = QString::number(qint64(qint32(quint32(quint64(n + delta)))));
                if (doc.value(section, valueName) == std::optional<QString>(text))
                    return false;
                doc.setValue(section, valueName, text);
                return true;
            },
            committed);
        return true;
    } catch (const RuntimeError& e) {
        if (failure)
            *failure = e;
        else
            report(QStringLiteral("ValueAdd [") + valueName + QLatin1Char(']'), e);
    }
    return false;
}

bool ValueExists(const QString& keyPath, const QString& valueName)
{
    try {
        const QString section = requireSection(keyPath);
        if (section.isEmpty())
            return false;
        const Guard guard(g_lock);
        return load().value(section, valueName).has_value();
    } catch (const RuntimeError& e) {
        report(QStringLiteral("ValueExists"), e);
    }
    return false;
}

bool ValueDelete(const QString& keyPath, const QString& valueName)
{
    try {
        const QString section = requireSection(keyPath);
        if (section.isEmpty())
            return false;
        bool removed = false;
        mutate([&](IniDocument& doc) { return removed = doc.removeValue(section, valueName); });
        return removed;
    } catch (const RuntimeError& e) {
        report(QStringLiteral("ValueDelete"), e);
    }
    return false;
}

bool KeyExists(const QString& keyPath, const QString& subKeyName)
{
    try {
        const QString section = requireSection(keyPath + QLatin1Char('\\') + subKeyName);
        if (section.isEmpty())
            return false;
        const Guard guard(g_lock);
        return load().hasSection(section);
    } catch (const RuntimeError& e) {
        report(QStringLiteral("KeyExists"), e);
    }
    return false;
}

void KeyDelete(const QString& keyPath, const QString& subKeyName)
{
    try {
        const QString section = requireSection(keyPath + QLatin1Char('\\') + subKeyName);
        if (section.isEmpty() || subKeyName.trimmed().isEmpty())
            return;
        mutate([&](IniDocument& doc) {
            bool changed = false;
            // The subkey and every key below it.
            for (const QString& s : doc.sections())
                if (s.compare(section, Qt::CaseInsensitive) == 0
                    || s.startsWith(section + QLatin1Char('\\'), Qt::CaseInsensitive))
                    changed = doc.removeSection(s) || changed;
            return changed;
        });
    } catch (...) {
    }
}

bool KeyAdd(const QString& keyPath, const QString& subKeyName)
{
    try {
        const QString section = requireSection(keyPath + QLatin1Char('\\') + subKeyName);
        if (section.isEmpty() || subKeyName.trimmed().isEmpty())
            return false;
        if (KeyExists(keyPath, subKeyName))
            return true;
        mutate([&](IniDocument& doc) {
            if (doc.hasSection(section))
                return false;
            doc.addSection(section);
            return true;
        });
        return true;
    } catch (const RuntimeError& e) {
        report(QStringLiteral("KeyAdd"), e);
    }
    return false;
}
