#pragma once
#include "fs/Fs.h"
#include "KeyedCollection.h"
#include "LogRotation.h"
#include "RuntimeError.h"
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

// One log file, open for the life of its registration. Every line is one
// write(2) on a descriptor opened with O_APPEND, so lines that another
// process appends in between are never overwritten and each line stays whole.
class CLogFile {
public:
    CLogFile() = default;
    ~CLogFile();
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // Opens (creating when missing) the file; handle stays invalid on failure.
    bool OpenFile(const QString& path);
    // Appends the text and CR LF in one operation; failures are ignored.
    void WriteTo(const QString& output);
    void Flush();
    void CloseFile();

    Fs::ScopedFd handle;   // invalid when the open failed
    QString Path;
    // A log that outside input can grow is moved aside at a size (set
    // before the first line).
    LogRotation::Limit rotation = LogRotation::Never;
};

// The named logs of a process. Names compare ignoring case.
class CLogs {
public:
    // Registers a log. A name already registered keeps its first file.
    void AddLog(const QString& name, const QString& path, const LogRotation::Limit& rotation = LogRotation::Never);
    void RemoveLog(const QString& name);
    // Writes one line to the named log; an unknown name writes nothing.
    void WriteTo(const QString& name, const QString& output);
    int Count() const { return m_logs.count(); }
    void FlushLog(const QString& name);
    void FlushLogs();
    bool IsRegistered(const QString& name) const { return m_logs.contains(name); }

private:
    KeyedCollection<std::unique_ptr<CLogFile>> m_logs;
};

// The process's logs; null until the program has made them.
extern CLogs* oLogs;

namespace LogFormat {
// "M/DD/YYYY hh:nna/p", e.g. "7/04/1998 03:05p".
QString Stamp(const QDateTime& local);
// The same for the clock's current time.
QString StampNow();
// Writes every control character of outside input visibly: CR, LF and TAB
// as "\r", "\n" and "\t", the other C0 and C1 controls (ESC, NUL, ...) as
// "\xHH", the Unicode line and paragraph separators as "\uHHHH". One call
// never writes more than the line it means to, and nothing reaches a
// terminal that reads the log as a control sequence.
QString OneLine(const QString& text);

// Fields of the access (combined format) line of one request.
struct AccessFields {
    QString remoteAddress;
    QString serverName;
    QString authUser;
    QString method;
    QString path;
    qint32 bytes = 0;
    QString referer;
    QString userAgent;
    int status = 200;
};
// 'addr server user [dd/Mon/yyyy:hh:nn:ss +hhmm] "GET path HTTP/1.0" 200 n "ref" "agent"'
QString AccessLine(const AccessFields& f, const QDateTime& local);
// The status code of an answer that starts with an HTTP status line; 200 for
// one that starts with its header fields (a CGI answer).
int StatusOf(const QByteArray& answer);
// Line of "timing.log": revision,date,time,boardId,logicalPath,seconds.
QString TimingLine(int boardId, const QString& logicalPath, float seconds, const QDateTime& local);
// Single-precision number in its default text form ("0.015", "2", "1E-05").
QString SingleText(float value);
}

// One line in the event log "parlorix.log": stamp, blank, text. An empty text
// writes nothing; failures are ignored.
void LogEvent(const QString& text);
// One line in "error.log": stamp, blank, version, ",", text.
void WriteErrorLog(const QString& text);
// The universal error reporter: one entry naming the error's number, its
// source and the failing procedure, then every pending database error and
// the failing statement (or, when there are neither, the error's
// description), in "parlorix.log" and in "error.log".
void LogError(const QString& procName, const RuntimeError& err, const QString& statement = QString());

// A second home for event-log lines (the system log when running as a
// service): called with each event line's text and whether it reports an error.
using EventLogMirror = std::function<void(bool error, const QString& text)>;
void SetEventLogMirror(EventLogMirror mirror);

// The data layer supplies the database errors pending when LogError runs
// (their descriptions, in order). Without a hook there are none.
using PendingDatabaseErrorsHook = std::function<QStringList()>;
void SetPendingDatabaseErrorsHook(PendingDatabaseErrorsHook hook);
// The database errors pending at this moment (empty without a hook).
QStringList PendingDatabaseErrors();

// Writes the access line of a request to the log named by the board alias;
// nothing unless HTTP logging is on and the alias is not empty.
void LogAccess(bool httpLogging, const QString& boardAlias, const LogFormat::AccessFields& fields);
