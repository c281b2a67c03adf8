#include "TextFiles.h"
#include "Crypto.h"
#include "FileStamp.h"
#include "Logs.h"
#include "Paths.h"
#include "Text.h"

#include <QFile>
#include <QFileInfo>

#include <vector>

#include <dirent.h>
#include <sys/stat.h>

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
    struct stat st {};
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
                struct stat entry {};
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

}   // namespace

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

bool DxFileExists(const QString& path)
{
    if (path.isEmpty())
        return false;
    return QFileInfo(path).isFile();
}

QString StripParentRefs(QString& text)
{
    return ReplaceStr(text, QStringLiteral(".."), QString());
}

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
