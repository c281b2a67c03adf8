// The board's access log: sent as a zip archive, and cycled to a numbered name.
#include "BoardAdmin.h"

#include "common/Logs.h"
#include "common/Paths.h"
#include "server/data/Board.h"
#include "server/data/LogSync.h"
#include "server/request/CGI.h"
#include "server/request/RequestContext.h"
#include "server/settings/ShellState.h"

#include <QFile>
#include <QFileInfo>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <cstring>

namespace {

// The board's log; throws for an alias that cannot name a file.
QString logPath(const CGI& cgi)
{
    if (!CBoard::SafeAlias(cgi.currentBoardAlias))
        throw RuntimeError(ErrNo::FileNotFound, QStringLiteral("The board has no log file"));
    return Paths::logsFolder() + QLatin1Char('/') + cgi.currentBoardAlias + QStringLiteral(".log");
}

RuntimeError zipFailure() { return RuntimeError(ErrNo::PathFileAccess, QStringLiteral("The log could not be zipped")); }

// Registers the board's log again when it goes out of scope.
struct Reregister {
    QString alias, path;
    ~Reregister()
    {
        if (oLogs)
            oLogs->AddLog(alias, path);
    }
};

// A device over a byte array that keeps its first `room` bytes out of what
// it holds: the archive is written behind them and its offsets count from
// its own start. The array grows in place (a large one by remapping, not
// by copying).
class RoomyBuffer : public QIODevice {
public:
    RoomyBuffer(QByteArray& bytes, qsizetype room) : m_bytes(bytes), m_room(room) { m_bytes.resize(room); }
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_bytes.size() - m_room; }

protected:
    qint64 readData(char* data, qint64 most) override
    {
        const qint64 n = qMin(most, size() - pos());
        if (n <= 0)
            return 0;
        std::memcpy(data, m_bytes.constData() + m_room + pos(), size_t(n));
        return n;
    }
    qint64 writeData(const char* data, qint64 length) override
    {
        const qsizetype at = m_room + qsizetype(pos());
        if (at + length > m_bytes.size())
            m_bytes.resize(at + length);
        std::memcpy(m_bytes.data() + at, data, size_t(length));
        return length;
    }

private:
    QByteArray& m_bytes;
    const qsizetype m_room;
};

}   // namespace

QByteArray BoardAdmin::ZipOneFile(const QString& path, const QString& entryName, qsizetype room)
{
    QFile source(path);
    if (!QFileInfo(path).isFile() || !source.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw RuntimeError(ErrNo::FileNotFound, QStringLiteral("The board has no log file"));
    QByteArray archive;
    {
        RoomyBuffer buffer(archive, room);
        QuaZip zip(&buffer);
        zip.setZip64Enabled(source.size() >= 0xFFFFFFFFLL);
        if (!zip.open(QuaZip::mdCreate))
            throw zipFailure();
        QuaZipNewInfo info(entryName);
        info.dateTime = QFileInfo(path).lastModified();
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::WriteOnly, info, nullptr, 0, Z_DEFLATED, 3))
            throw zipFailure();
        // One buffer for every chunk, small enough to stay in the cache
        // between the read and the compression: a fresh megabyte a chunk
        // cost a page fault for every page of the file.
        constexpr qint64 ChunkSize = 256 * 1024;
        QByteArray chunk(ChunkSize, Qt::Uninitialized);
        qint64 got;
        while ((got = source.read(chunk.data(), ChunkSize)) > 0)
            if (entry.write(chunk.constData(), got) != got)
                throw zipFailure();
        if (got < 0 || source.error() != QFileDevice::NoError)
            throw zipFailure();
        entry.close();
        if (entry.getZipError() != 0)
            throw zipFailure();
        zip.close();
        if (zip.getZipError() != 0)
            throw zipFailure();
    }
    return archive;
}

void SendLogFile(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("SendLogFile"));
    const QString path = logPath(cgi);
    const QFileInfo log(path);
    if (!log.isFile())
        throw RuntimeError(ErrNo::FileNotFound, QStringLiteral("The board has no log file"));
    QString line = QStringLiteral("ZIPping (") + QString::number(log.size()) + QStringLiteral(") - ") + path;
    cgi.LogActivity(line);
    // Zipping a large log takes a while: where the route allows, a worker
    // thread builds the answer while other requests are served.
    auto work = [path, alias = cgi.currentBoardAlias, server = ProductTitle()] {
        // The log's lines are written straight to the file, so the archive
        // has every one of them; they are flushed to disk first, here rather
        // than on the loop, where the disk held every request for tens of
        // milliseconds.
        (void)LogSync::flushFile(QFile::encodeName(path));
        // The archive is made behind room for the head, which is written
        // into the end of that room once the length is known: a large
        // archive is not copied again (on a busy machine the fresh memory
        // of a copy cost as much as the compression).
        constexpr qsizetype Room = 1024;
        QByteArray answer = BoardAdmin::ZipOneFile(path, alias + QStringLiteral(".log"), Room);
        const QByteArray name = alias.toUtf8() + ".zip";
        QByteArray head;
        head += "HTTP/1.0 200 OK\r\n";
        head += "Server: " + server.toUtf8() + "\r\n";
        head += "Accept-ranges: bytes\r\n";
        head += "Content-type: application/zip; name=" + name + "\r\n";
        head += "Content-length: " + QByteArray::number(answer.size() - Room) + "\r\n";
        head += "Content-Disposition: attachment; filename=" + name + "\r\n";
        head += "\r\n";
        if (head.size() > Room)   // a very long server name or alias
            return head + answer.mid(Room);
        std::memcpy(answer.data() + Room - head.size(), head.constData(), size_t(head.size()));
        answer.remove(0, Room - head.size());   // the start moves; nothing is copied
        return answer;
    };
    ResponseBuffer& out = cgi.response;
    if (cgi.answerLater) {
        cgi.answerLater(std::move(work));
        out.Rewind();
    } else {
        const QByteArray answer = work();
        out.Rewind();
        out.WriteRaw(answer);
    }
    out.Close();
    cgi.headerSent = true;
}

void CycleLogFile(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("CycleLogFile"));
    const QString path = logPath(cgi);
    const QString stem = Paths::logsFolder() + QLatin1Char('/') + cgi.currentBoardAlias + QLatin1Char('.');
    // .001 to .999, then .000.
    QString target;
    for (int n = 1; n <= 1000 && target.isEmpty(); ++n) {
        const QString candidate = stem + QStringLiteral("%1").arg(n % 1000, 3, 10, QLatin1Char('0'));
        if (!QFileInfo::exists(candidate))
            target = candidate;
    }
    if (target.isEmpty())
        throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("Every numbered name of the log is taken"));
    if (oLogs)
        oLogs->RemoveLog(cgi.currentBoardAlias);
    const Reregister again{cgi.currentBoardAlias, path};
    if (!QFile::rename(path, target))
        throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("The log file could not be renamed"));
}
