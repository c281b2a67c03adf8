/*
 * Formats the receiver's log lines and appends them to its file, with an optional copy to stderr.
 * LoggingOn holds back events but not errors.
 */
#include "DaemonLog.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include <QDateTime>
#include <cstdio>

bool DaemonLog::LoggingOn = false;
QString DaemonLog::LastRemoteAddress;
bool DaemonLog::CopyToStderr = false;

QString DaemonLog::FilePath() { return Paths::logsFolder() + QStringLiteral("/smtp.log"); }

namespace {
void appendLine(const QString& line)
{
    // The stderr copy comes first, so it appears even when the log file cannot be opened and the
    // line is dropped there.
    if (DaemonLog::CopyToStderr)
        std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    CLogFile f;
    f.rotation = LogRotation::Limit{};
    if (f.OpenFile(DaemonLog::FilePath()))
        f.WriteTo(line);
}
QString prefix() { return LogFormat::Stamp(QDateTime::currentDateTime()) + QStringLiteral(" PXSMTP: "); }
}

void LogDaemonEvent(const QString& text)
{
    if (!DaemonLog::LoggingOn)
        return;
    QString t = text;
    // CR LF pairs vanish before OneLine() sees the text: "a\r\nb" becomes "ab". A lone CR or LF is
    // left to OneLine().
    t.remove(QStringLiteral("\r\n"));
    appendLine(prefix() + LogFormat::OneLine(t));
}

void LogDaemonError(const QString& procName, const RuntimeError& err)
{
    appendLine(prefix() + QStringLiteral("Error from ") + LogFormat::OneLine(DaemonLog::LastRemoteAddress)
               + QStringLiteral(": ") + procName + QStringLiteral("() #") + QString::number(err.number)
               + QLatin1Char(' ') + LogFormat::OneLine(err.description));
}
