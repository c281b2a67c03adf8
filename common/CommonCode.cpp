#include "CommonCode.h"
#include "FileStamp.h"
#include "Logs.h"
#include "Paths.h"
#include "Registry.h"
#include "StringLib.h"
#include "Strings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QThread>

#include "Crypto.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <vector>

QString ReadFile(const QString& path, const QString& logicalPath)
{
    QFile f(path);
    if (!f.exists())
        return QString();
    if (!f.open(QIODevice::ReadOnly)) {
        LogError(path + QStringLiteral(" [") + logicalPath + QStringLiteral("] ReadFile-2"),
                 RuntimeError(ErrNo::PathFileAccess, f.errorString()));
        return QString();
    }
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        LogError(path + QStringLiteral(" [") + logicalPath + QStringLiteral("] ReadFile-2"),
                 RuntimeError(ErrNo::PathFileAccess, f.errorString()));
        return QString();
    }
    return QString::fromUtf8(bytes);
}

QString NeutraliseScript(QString& text)
{
    static const std::pair<const char*, const char*> steps[] = {
        {"<script", "(script"}, {"</script>", "(/script)"}, {"alert (", ""}, {"alert(", ""},
        {"prompt (", ""},       {"prompt(", ""},            {"<px-script", "(px-script"},
    };
    for (const auto& s : steps) {
        const QString pattern = QString::fromLatin1(s.first);
        const QString replacement = QString::fromLatin1(s.second);
        // A removal can join two halves into a new occurrence: repeat until none is left.
        while (text.contains(pattern, Qt::CaseInsensitive))
            ReplaceStr(text, pattern, replacement);
    }
    return text;
}

namespace {

// The names of the files (anything but folders) in `folder`, in lower
// case. A request asks for a scratch name every time, so the listing is
// kept while the folder's change and modification times stay the same; a
// listing taken within seconds of a change is not kept, since a change in
// the same clock tick would leave the times as they were.
const std::vector<QByteArray>& fileNames(const QByteArray& folder)
{
    struct Listing {
        QByteArray folder;
        FileStamp stamp;
        bool kept = false;
        std::vector<QByteArray> names;
    };
    static Listing cache;
    struct stat st{};
    if (::stat(folder.constData(), &st) != 0) {
        cache = Listing{};
        return cache.names;   // a missing folder holds no files
    }
    // A folder's size says nothing of its entries; its times do.
    FileStamp stamp = FileStamp::of(st);
    stamp.size = 0;
    if (cache.kept && cache.folder == folder && cache.stamp == stamp)
        return cache.names;
    cache = Listing{folder, stamp, false, {}};
    if (DIR* dir = ::opendir(folder.constData())) {
        while (const dirent* e = ::readdir(dir)) {
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN || type == DT_LNK) {
                struct stat entry{};
                type = ::fstatat(::dirfd(dir), e->d_name, &entry, 0) == 0 && S_ISDIR(entry.st_mode) ? DT_DIR : DT_REG;
            }
            if (type != DT_DIR)
                cache.names.push_back(QByteArray(e->d_name).toLower());
        }
        ::closedir(dir);
    }
    cache.kept = stamp.settled();
    return cache.names;
}

// Whether a file in `folder` has a name that starts with `prefix`, ignoring
// the case of ASCII letters.
bool fileStartsWith(const QByteArray& folder, const QByteArray& prefix)
{
    const QByteArray lower = prefix.toLower();
    for (const QByteArray& name : fileNames(folder))
        if (name.startsWith(lower))
            return true;
    return false;
}

} // namespace

QString GetMsgFileName()
{
    if (!Crypto::ready()) {
        LogError(QStringLiteral("GetMsgFileName"), RuntimeError(ErrNo::Unexpected, QStringLiteral("No random source")));
        return QString();
    }
    const QByteArray work = QFile::encodeName(Paths::workFolder());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const QString digits = QString::number(1000000 + Crypto::randomBelow(9000000));
        const QString name = digits.left(1) + QLatin1Char('C') + digits.mid(1);
        if (!fileStartsWith(work, name.toLatin1()))
            return name;
    }
    LogError(QStringLiteral("GetMsgFileName"), RuntimeError(ErrNo::Unexpected, QStringLiteral("No free scratch-file name")));
    return QString();
}

QString SearchExcerpt(const QString& bodyPath, const QString& search, bool excerpt)
{
    if (search.isEmpty())
        return QString();
    const QString text = VCleanUp(ReadFile(bodyPath));
    const qsizetype a = text.indexOf(search, 0, Qt::CaseInsensitive);
    if (a < 0)
        return QString();
    if (!excerpt)
        return QStringLiteral("~");
    QString part = text.mid(a > 40 ? a - 40 : 0, 80).trimmed();
    part.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    part.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    const qsizetype b = part.indexOf(search, 0, Qt::CaseInsensitive);
    if (b < 0)
        return part;   // the hit was cut by the excerpt's edge or its escaping
    return part.left(b) + QStringLiteral("<u>") + part.mid(b, search.size()) + QStringLiteral("</u>") + part.mid(b + search.size());
}

bool ServerAnswersNoContent(const QString& serverSoftware)
{
    const QString s = serverSoftware.toLower();
    return s.contains(QLatin1String("parlorix")) || s.contains(QLatin1String("hostyard"));
}

bool InDevelopmentEnvironment() { return false; }

void PlayAlertSound(const QString& waveFile)
{
    LogEvent(QStringLiteral("Alert: ") + QFileInfo(waveFile).fileName());
}

void BeepAlert() { LogEvent(QStringLiteral("Alert")); }

namespace {

// Requests counted and not yet in the stored value. A flush takes the
// amount off in the same step that puts the new file in place, under the
// settings lock, so that RequestCount never counts a request twice or not
// at all.
std::atomic<qint64> g_unflushedRequests{0};
std::mutex g_oneFlush;   // one flush at a time

// The flush that runs on a thread of its own, so that the server's thread
// does not wait for the settings file to reach the disk.
struct BackgroundFlush {
    std::thread thread;
    std::atomic<bool> running{false};
    ~BackgroundFlush() { join(); }   // shutdown has waited already; this is the last resort
    void join()
    {
        if (thread.joinable())
            thread.join();
    }
} g_flush;

// Adds what is counted now to the stored value. Only one runs at a time.
bool flushRequests(RuntimeError* failure)
{
    const std::lock_guard<std::mutex> guard(g_oneFlush);
    const qint64 delta = g_unflushedRequests.load();
    if (delta == 0)
        return true;
    return ValueAddToNumber(Registry::MainKey, QStringLiteral("Requests"), delta,
                            [delta] { g_unflushedRequests -= delta; }, failure);
}

} // namespace

void CountRequest() { ++g_unflushedRequests; }

qint64 RequestCount()
{
    const Registry::Lock lock;
    const qint64 stored = ValueGet(Registry::MainKey, QStringLiteral("Requests")).toLongLong();
    return qint64(qint32(quint32(quint64(stored + g_unflushedRequests.load()))));
}

void FlushRequestCount()
{
    g_flush.join();
    flushRequests(nullptr);
}

bool ResetRequestCount(RuntimeError* failure)
{
    g_flush.join();
    const std::lock_guard<std::mutex> guard(g_oneFlush);
    if (!ValuesAdd({{Registry::MainKey, QStringLiteral("Requests"), Registry::DWord, 1}}, failure))
        return false;
    // Requests are counted on this thread, so none arrives between the write
    // and this step.
    g_unflushedRequests = 0;
    return true;
}

void FlushRequestCountInBackground()
{
    if (g_flush.running || g_unflushedRequests.load() == 0)
        return;
    g_flush.join();
    g_flush.running = true;
    try {
        g_flush.thread = std::thread([] {
            RuntimeError failure;
            if (!flushRequests(&failure)) {
                // Reported where the logs are written; the count stays for the next try.
                if (QCoreApplication* app = QCoreApplication::instance())
                    QMetaObject::invokeMethod(
                        app, [failure] { LogError(QStringLiteral("ValueAdd [Requests]"), failure); }, Qt::QueuedConnection);
            }
            g_flush.running = false;
        });
    } catch (const std::system_error&) {
        g_flush.running = false;
        flushRequests(nullptr);   // no thread to be had: write it here
    }
}

QString GetProcessorText()
{
    QString vendor, model, mhz;
    QFile f(QStringLiteral("/proc/cpuinfo"));
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : f.readAll().split('\n')) {
            const int colon = line.indexOf(':');
            if (colon < 0)
                continue;
            const QString key = QString::fromLatin1(line.left(colon)).trimmed();
            const QString value = QString::fromLatin1(line.mid(colon + 1)).trimmed();
            if (key == QLatin1String("vendor_id") && vendor.isEmpty())
                vendor = value;
            else if (key == QLatin1String("model name") && model.isEmpty())
                model = value;
            else if (key == QLatin1String("cpu MHz") && mhz.isEmpty())
                mhz = QString::number(qRound(value.toDouble()));
        }
    }
    vendor.remove(QStringLiteral("genuine"), Qt::CaseInsensitive);
    if (model.isEmpty())
        model = QSysInfo::currentCpuArchitecture();
    if (mhz.isEmpty())
        mhz = QStringLiteral("0");
    return (vendor.size() < 4 ? QString() : vendor + QLatin1Char(' ')) + model + QLatin1Char(' ') + mhz
           + QStringLiteral("MHz (") + QString::number(QThread::idealThreadCount()) + QStringLiteral(" Processor)");
}

QString GetOsText()
{
    return QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelType() + QLatin1Char(' ')
           + QSysInfo::kernelVersion() + QLatin1Char(')');
}
