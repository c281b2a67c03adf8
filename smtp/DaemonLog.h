#pragma once
#include "common/RuntimeError.h"
#include <QString>

// The receiver's lines in "smtp.log", the file the server's mail worker
// writes too. Each line opens the file for appending, writes in one
// operation and closes it again.
namespace DaemonLog {
// Whether event lines are written (the Email "Logging" setting, read once).
extern bool LoggingOn;
// The address of the last peer, named in error lines.
extern QString LastRemoteAddress;
// Every line also goes to stderr ("-debug").
extern bool CopyToStderr;
QString FilePath();
}
// An event line, only while logging is on: "M/DD/YYYY hh:nna/p PXSMTP: text".
void LogDaemonEvent(const QString& text);
// An error line, always: "... PXSMTP: Error from <addr>: <proc>() #<n> <description>".
void LogDaemonError(const QString& procName, const RuntimeError& err);
