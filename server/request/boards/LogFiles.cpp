// The board's access log: sent as a zip archive, and cycled to a numbered name.
#include "BoardAdmin.h"

#include "common/Logs.h"
#include "common/Paths.h"
#include "server/data/Board.h"
#include "server/request/CGI.h"
#include "server/request/RequestContext.h"
#include "server/settings/ShellState.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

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

}   // namespace

QByteArray BoardAdmin::ZipOneFile(const QString& path, const QString& entryName)
{
    QFile source(path);
    if (!QFileInfo(path).isFile() || !source.open(QIODevice::ReadOnly))
        throw RuntimeError(ErrNo::FileNotFound, QStringLiteral("The board has no log file"));
    QByteArray archive;
    {
        QBuffer buffer(&archive);
        QuaZip zip(&buffer);
        zip.setZip64Enabled(source.size() >= 0xFFFFFFFFLL);
        if (!zip.open(QuaZip::mdCreate))
            throw zipFailure();
        QuaZipNewInfo info(entryName);
        info.dateTime = QFileInfo(path).lastModified();
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::WriteOnly, info, nullptr, 0, Z_DEFLATED, 3))
            throw zipFailure();
        QByteArray chunk;
        constexpr qint64 ChunkSize = 1 << 20;
        while (!(chunk = source.read(ChunkSize)).isEmpty())
            if (entry.write(chunk) != chunk.size())
                throw zipFailure();
        if (source.error() != QFileDevice::NoError)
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
    if (oLogs)
        oLogs->FlushLog(cgi.currentBoardAlias);
    // Zipping a large log takes a while: where the route allows, a worker
    // thread builds the answer while other requests are served.
    auto work = [path, alias = cgi.currentBoardAlias, server = ProductTitle] {
        const QByteArray archive = BoardAdmin::ZipOneFile(path, alias + QStringLiteral(".log"));
        const QByteArray name = alias.toUtf8() + ".zip";
        QByteArray answer;
        answer.reserve(archive.size() + 400);
        answer += "HTTP/1.0 200 OK\r\n";
        answer += "Server: " + server.toUtf8() + "\r\n";
        answer += "Accept-ranges: bytes\r\n";
        answer += "Content-type: application/zip; name=" + name + "\r\n";
        answer += "Content-length: " + QByteArray::number(archive.size()) + "\r\n";
        answer += "Content-Disposition: attachment; filename=" + name + "\r\n";
        answer += "\r\n";
        answer += archive;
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
