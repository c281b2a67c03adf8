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

// The last parse of the file, reused while the file is unchanged on disk.
struct Cache {
    bool valid = false;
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

// Reads the current document; a missing file is an empty block.
const IniDocument& load()
{
    const QString path = Registry::file();
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        if (errno != ENOENT)
            throw Fs::error(QStringLiteral("cannot read"), path, errno);
        g_cache = Cache{};
        g_cache.valid = true;
        g_cache.path = path;
        return g_cache.doc;
    }
    if (g_cache.valid && g_cache.path == path && g_cache.dev == st.st_dev && g_cache.ino == st.st_ino
        && g_cache.size == st.st_size && g_cache.mtime.tv_sec == st.st_mtim.tv_sec
        && g_cache.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return g_cache.doc;
    const QByteArray bytes = Fs::readFile(path);
    g_cache.doc = IniDocument::parse(bytes);
    g_cache.valid = true;
    g_cache.path = path;
    g_cache.dev = st.st_dev;
    g_cache.ino = st.st_ino;
    g_cache.size = st.st_size;
    g_cache.mtime = st.st_mtim;
    return g_cache.doc;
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
    const Fs::ScopedFd lockFd = Fs::tryOpen(path + QStringLiteral(".lock"), O_RDWR | O_CREAT, 0600);
    if (!lockFd)
        throw Fs::error(QStringLiteral("cannot lock"), path, errno);
    while (::flock(lockFd.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            throw Fs::error(QStringLiteral("cannot lock"), path, errno);

    IniDocument doc;
    {
        const Guard guard(g_lock);
        g_cache.valid = false;
        doc = load();
    }
    if (!change(doc))
        return;

    // Written and flushed to disk without holding up the readers; only the
    // rename happens under their lock.
    Fs::AtomicFile file(path, 0600);
    file.write(doc.serialise());
    file.flushToDisk();
    {
        const Guard guard(g_lock);
        file.commit(Fs::AtomicFile::FolderSync::Later);
        g_cache.valid = false;
        if (committed)
            committed();
    }
    file.syncFolder();
}

QVariant typed(const QString& raw)
{
    // A whole decimal number of at most 19 digits, with an optional minus.
    const QString t = raw.trimmed();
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

QString requireSection(const QString& keyPath)
{
    if (auto s = sectionFor(keyPath))
        return *s;
    return QString();
}

} // namespace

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

Lock::Lock() { g_lock.lock(); }
Lock::~Lock() { g_lock.unlock(); }

void setErrorReporter(ErrorReporter reporter) { g_reporter = std::move(reporter); }
} // namespace Registry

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
        if (valueName.trimmed().isEmpty() || valueName.contains(QLatin1Char('='))
            || valueName.contains(QLatin1Char('\n')) || valueName.contains(QLatin1Char('\r'))
            || valueName.trimmed().startsWith(QLatin1Char('[')) || valueName.trimmed().startsWith(QLatin1Char(';'))
            || valueName.trimmed().startsWith(QLatin1Char('#')))
            throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid value name"));
        QString text;
        if (type == Registry::DWord) {
            bool ok = false;
            const qint64 n = value.toLongLong(&ok);
            if (!ok || n < INT_MIN || n > qint64(UINT_MAX))
                throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
            text = QString::number(n > INT_MAX ? qint64(qint32(quint32(n))) : n);
        } else if (type == Registry::String) {
            if (!value.isValid() || value.isNull())
                throw RuntimeError(ErrNo::InvalidUseOfNull, QStringLiteral("Invalid use of Null"));
            text = value.toString();
        } else {
            throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid value type"));
        }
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
