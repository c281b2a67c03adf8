/*
 * Turns events, errors, requests and timings into single text lines and appends the first three to
 * named files. A reporter such as LogEvent or LogAccess builds its line with the LogFormat helpers
 * and hands it to CLogs::WriteTo, which looks the name up and passes the line to that CLogFile.
 * The reporters write to no file while oLogs is null, though LogEvent and LogError still reach the
 * mirror if one is set. Text from outside goes through OneLine, so that one entry cannot pose as
 * several. Time stamps are cached per thread, because formatting a local time costs more than the
 * rest of a line.
 */
#include "Logs.h"
#include "TimeRoutines.h"
#include "Version.h"

#include <QFile>
#include <QLocale>

#include <cerrno>
#include <limits>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CLogs* oLogs = nullptr;

namespace {
PendingDatabaseErrorsHook g_pendingDbErrors;
EventLogMirror g_mirror;

// These are the names under which the two logs are looked up, not paths: AddLog must have
// registered a log under the same name, or the line is dropped.
const QString EventLog = QStringLiteral("parlorix.log");
const QString ErrorLog = QStringLiteral("error.log");

// Prepares a field that stands between double quotes in the access line. The order matters:
// backslashes are doubled first, so those put before quotes stay single, and OneLine runs last, so
// the backslashes of its own escapes are not doubled. The text a"b becomes a\"b.
QString quoted(const QString& field)
{
    QString s = field;
    s.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    s.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return LogFormat::OneLine(s);
}

// The wall-clock second of `local` (its own offset applied) and that
// offset: two times with the same pair print the same stamp.
struct WallSecond {
    // The lowest value stands for "no stamp yet", so the first real time does not match it and a
    // text is made.
    qint64 second = std::numeric_limits<qint64>::min();
    int offset = 0;
    bool operator==(const WallSecond&) const = default;

    static WallSecond of(const QDateTime& local)
    {
        const int offset = local.offsetFromUtc();
        const qint64 ms = local.toMSecsSinceEpoch() + qint64(offset) * 1000;
        // Rounds down for times before 1970 too, where plain division would round towards zero: -1
        // ms gives second -1, not 0, so the seconds on either side of the epoch stay apart.
        return {ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000), offset};
    }
};

// A busy server writes many log lines within one second: the stamp of the
// last `unit` seconds is kept, per thread since the logs are written from
// the work threads too.
template <typename Make>
const QString& keptStamp(const QDateTime& local, Make make, WallSecond& lastAt, QString& lastText, qint64 unit)
{
    // An invalid time has no second to compare. Resetting the key makes the next valid time build
    // its own text instead of reusing this one.
    if (!local.isValid()) {
        lastAt = WallSecond{};
        lastText = make(local);
        return lastText;
    }
    WallSecond at = WallSecond::of(local);
    // Rounds down to a whole unit, again for negative values too. With unit 60, seconds 120 to 179
    // all become 2 and share one minute stamp.
    at.second = at.second >= 0 ? at.second / unit : -((-at.second + unit - 1) / unit);
    if (!(at == lastAt)) {
        lastText = make(local);
        lastAt = at;
    }
    // The reference is to the caller's cached text, which the next call with the same cache may
    // overwrite. Copy it if it must last longer.
    return lastText;
}

QString minuteStamp(const QDateTime& local)
{
    const QTime t = local.time();
    // Twelve-hour clock: 0:05 gives 0 and is shown as 12:05a, 12:05 as 12:05p, and 15:05 as
    // 03:05p.
    int h = t.hour() % 12;
    if (h == 0)
        h = 12;
    return QStringLiteral("%1/%2/%3 %4:%5%6")
        .arg(local.date().month())
        .arg(local.date().day(), 2, 10, QLatin1Char('0'))
        .arg(local.date().year(), 4, 10, QLatin1Char('0'))
        .arg(h, 2, 10, QLatin1Char('0'))
        .arg(t.minute(), 2, 10, QLatin1Char('0'))
        .arg(t.hour() < 12 ? QLatin1Char('a') : QLatin1Char('p'));
}

QString accessStamp(const QDateTime& local)
{
    // The C locale keeps the month names English whatever the system's language is, so programs
    // that read the log can rely on them.
    return QLocale::c().toString(local, QStringLiteral("dd/MMM/yyyy:HH:mm:ss")) + QLatin1Char(' ')
        + TimeRoutines::GmtOffsetTextAt(local);
}
}   // namespace

// ---- CLogFile ----

CLogFile::~CLogFile() { CloseFile(); }

// Can be called again on an open log: the old descriptor is closed first. Path is kept even when
// the open fails, and rotation later uses it to find the log.
bool CLogFile::OpenFile(const QString& path)
{
    CloseFile();
    Path = path;
    handle = Fs::tryOpen(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    // A log made before (or by another umask) becomes the owner's alone.
    struct stat st {};
    // Clears the rights of group and others and keeps the owner's as they are: 0644 becomes 0600.
    // The change is made on the descriptor, so it applies to the very file that was opened.
    if (handle && ::fstat(handle.get(), &st) == 0 && (st.st_mode & 077) != 0)
        (void)::fchmod(handle.get(), st.st_mode & 0700);
    return handle.valid();
}

void CLogFile::WriteTo(const QString& output)
{
    // A log that could not be opened swallows its lines; no new attempt to open it is made here.
    if (!handle)
        return;
    // The line end is joined to the text before writing, so both go out in the same call and
    // another process's line cannot fall between them.
    const QByteArray line = output.toUtf8() + "\r\n";
    // A lost line is not worth stopping for.
    if (rotation.bytes > 0)
        (void)LogRotation::Append(handle, Path, line, rotation, 0600);
    else
        (void)Fs::tryWriteAll(handle.get(), line.constData(), line.size());
}

void CLogFile::Flush()
{
    // Asks the system to put the data on the disk. There is no buffer in this class to empty,
    // since WriteTo hands each line straight to the descriptor.
    if (handle)
        ::fsync(handle.get());
}

void CLogFile::CloseFile()
{
    handle.reset();
}

// ---- CLogs ----

void CLogs::AddLog(const QString& name, const QString& path, const LogRotation::Limit& rotation)
{
    if (m_logs.contains(name))
        return;   // the first registration stays
    auto file = std::make_unique<CLogFile>();
    // The limit is set before the log is published in m_logs, so the first line already obeys it.
    file->rotation = rotation;
    file->OpenFile(path);
    // The log is registered even when its file could not be opened. IsRegistered then says true,
    // and lines written to it are dropped.
    m_logs.add(name, std::move(file));
}

void CLogs::RemoveLog(const QString& name)
{
    // The test comes first because KeyedCollection::remove throws for a missing key. Removing the
    // entry destroys the CLogFile, which closes its descriptor.
    if (m_logs.contains(name))
        m_logs.remove(name);
}

void CLogs::WriteTo(const QString& name, const QString& output)
{
    if (auto* f = m_logs.find(name))
        (*f)->WriteTo(output);
}

void CLogs::FlushLog(const QString& name)
{
    if (auto* f = m_logs.find(name))
        (*f)->Flush();
}

void CLogs::FlushLogs()
{
    for (auto& e : m_logs)
        e.value->Flush();
}

// ---- formats ----

namespace {
// A stamp of the clock's current second, made again only when that second
// changes, and made from that very second: reading the local time costs
// more than the rest of a log line.
template <typename Make>
const QString& stampOfNow(Make make, qint64& lastAt, QString& lastText)
{
    timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const qint64 now = qint64(ts.tv_sec);
    // The null test covers the first call on a thread, where lastAt is 0 without any text having
    // been made.
    if (now != lastAt || lastText.isNull()) {
        lastText = make(QDateTime::fromSecsSinceEpoch(now));
        lastAt = now;
    }
    return lastText;
}
}   // namespace

QString LogFormat::StampNow()
{
    thread_local qint64 lastAt = 0;
    thread_local QString lastText;
    return stampOfNow(minuteStamp, lastAt, lastText);
}

QString LogFormat::Stamp(const QDateTime& local)
{
    thread_local WallSecond lastAt;
    thread_local QString lastText;
    return keptStamp(local, minuteStamp, lastAt, lastText, 60);
}

QString LogFormat::OneLine(const QString& text)
{
    auto isControl = [](char16_t c) {
        return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
    };
    // Most lines hold no control character. They are returned as they are, without building a new
    // string.
    qsizetype first = 0;
    while (first < text.size() && !isControl(text.at(first).unicode()))
        ++first;
    if (first == text.size())
        return text;
    QString s = text.left(first);
    s.reserve(text.size() + 16);
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (!isControl(c)) {
            s += QChar(c);
            continue;
        }
        switch (c) {
        case u'\r': s += QLatin1String("\\r"); break;
        case u'\n': s += QLatin1String("\\n"); break;
        case u'\t': s += QLatin1String("\\t"); break;
        default:
            if (c > 0xff)
                s += QLatin1String("\\u") + QString::number(c, 16).rightJustified(4, QLatin1Char('0'));
            else
                s += QLatin1String("\\x") + QString::number(c, 16).rightJustified(2, QLatin1Char('0'));
        }
    }
    return s;
}

namespace {
const QString& accessStampOf(const QDateTime& local)
{
    thread_local WallSecond lastAt;
    thread_local QString lastText;
    return keptStamp(local, accessStamp, lastAt, lastText, 1);
}

// The line is put together piece by piece: a field never passes through a
// later substitution, so a "%1" in a path stays what it is.
QString accessLine(const LogFormat::AccessFields& f, const QString& stamp)
{
    QString line;
    line.reserve(160 + f.path.size() + f.referer.size() + f.userAgent.size());
    line += LogFormat::OneLine(f.remoteAddress);
    line += QLatin1Char(' ');
    line += LogFormat::OneLine(f.serverName);
    line += QLatin1Char(' ');
    // Blanks separate the fields of this line, so a user name must not contain one: "guest one" is
    // written as guest_one, and a missing name as "-" to keep the field count.
    if (f.authUser.isEmpty())
        line += QLatin1Char('-');
    else
        line += LogFormat::OneLine(f.authUser).replace(QLatin1Char(' '), QLatin1Char('_'));
    line += QLatin1StringView(" [");
    line += stamp;
    line += QLatin1StringView("] \"");
    line += quoted(f.method);
    line += QLatin1Char(' ');
    line += quoted(f.path);
    line += QLatin1StringView(" HTTP/1.0\" ");
    line += QString::number(f.status);
    line += QLatin1Char(' ');
    line += QString::number(f.bytes);
    line += QLatin1StringView(" \"");
    line += quoted(f.referer);
    line += QLatin1StringView("\" \"");
    line += quoted(f.userAgent);
    line += QLatin1Char('"');
    return line;
}

}   // namespace

QString LogFormat::AccessLine(const AccessFields& f, const QDateTime& local)
{
    return accessLine(f, accessStampOf(local));
}

// Reads the three characters after the first blank. In "HTTP/1.0 204 No Response" the blank is at
// 8, so the code is taken from 9 to 11. Anything too short, not a number or outside 100 to 599
// counts as 200.
int LogFormat::StatusOf(const QByteArray& answer)
{
    // "HTTP/1.0 204 No Response"
    if (!answer.startsWith("HTTP/"))
        return 200;
    const qsizetype blank = answer.indexOf(' ');
    if (blank < 0 || blank > 10 || answer.size() < blank + 4)
        return 200;
    bool ok = false;
    const int code = answer.mid(blank + 1, 3).toInt(&ok);
    return ok && code >= 100 && code <= 599 ? code : 200;
}

QString LogFormat::SingleText(float value)
{
    char buf[64];
    // Seven significant digits are about what a float holds, so the noise of its conversion to
    // double is not printed. G also drops trailing zeros.
    std::snprintf(buf, sizeof buf, "%.7G", double(value));
    return QString::fromLatin1(buf);
}

QString LogFormat::TimingLine(int boardId, const QString& logicalPath, float seconds, const QDateTime& local)
{
    return QString::number(Version::Revision) + QLatin1Char(',') + QLocale::c().toString(local.date(), QStringLiteral("M/d/yyyy"))
        + QLatin1Char(',') + QLocale::c().toString(local.time(), QStringLiteral("h:mm:ss AP")) + QLatin1Char(',')
        + QString::number(boardId) + QLatin1Char(',') + LogFormat::OneLine(logicalPath) + QLatin1Char(',')
        + SingleText(seconds);
}

// ---- reporters ----

void SetPendingDatabaseErrorsHook(PendingDatabaseErrorsHook hook) { g_pendingDbErrors = std::move(hook); }

// Calling an empty std::function would throw, so a missing hook is answered with an empty list.
QStringList PendingDatabaseErrors() { return g_pendingDbErrors ? g_pendingDbErrors() : QStringList(); }

void SetEventLogMirror(EventLogMirror mirror) { g_mirror = std::move(mirror); }

void LogEvent(const QString& text)
{
    if (text.isEmpty())
        return;
    // The mirror comes before the test of oLogs, so events that occur before the logs exist still
    // reach it. It gets the text without a stamp.
    if (g_mirror)
        g_mirror(false, LogFormat::OneLine(text));
    if (!oLogs)
        return;
    oLogs->WriteTo(EventLog, LogFormat::Stamp(QDateTime::currentDateTime()) + QLatin1Char(' ') + LogFormat::OneLine(text));
}

void WriteErrorLog(const QString& text)
{
    if (!oLogs)
        return;
    oLogs->WriteTo(ErrorLog, LogFormat::Stamp(QDateTime::currentDateTime()) + QLatin1Char(' ') + Version::full() + QLatin1Char(',') + LogFormat::OneLine(text));
}

// Builds one entry for both logs. Error 5 from source Mail in procedure Send, with no statement
// and nothing pending, gives "ERROR #5: Mail.Send(): " and the description.
void LogError(const QString& procName, const RuntimeError& err, const QString& statement)
{
    const QString sep = QStringLiteral("\r\n\t");
    QString dbPart;
    {
        for (const QString& d : PendingDatabaseErrors()) {
            if (!dbPart.isEmpty())
                dbPart += sep;
            // The hook supplies descriptions without numbers, so each one is labelled with the
            // number of the reported error.
            dbPart += QLatin1Char('#') + QString::number(err.number) + QStringLiteral(": ") + LogFormat::OneLine(d);
        }
    }
    if (!statement.isEmpty())
        dbPart += sep + QStringLiteral("Statement: ") + LogFormat::OneLine(statement);
    // Without the database's own words, the line names its cause by the
    // error's description: a bare number and procedure send the reader to
    // the source.
    else if (dbPart.isEmpty())
        dbPart = LogFormat::OneLine(err.description);
    // Each part has passed through OneLine by now, so the line breaks in the entry are those of
    // sep. The tab after them marks a line as belonging to the entry above it.
    const QString entry = QStringLiteral("ERROR #") + QString::number(err.number) + QStringLiteral(": ")
        + LogFormat::OneLine(err.source) + QLatin1Char('.') + LogFormat::OneLine(procName)
        + QStringLiteral("(): ") + (statement.isEmpty() ? QString() : sep) + dbPart;
    // The mirror gets a copy on one line, with " | " for each break. The entry itself keeps its
    // breaks for the files.
    if (g_mirror)
        g_mirror(true, QString(entry).replace(QStringLiteral("\r\n\t"), QStringLiteral(" | ")));
    if (!oLogs)
        return;
    // One stamp serves both logs, so the same error can be matched between them.
    const QString stamp = LogFormat::Stamp(QDateTime::currentDateTime());
    oLogs->WriteTo(EventLog, stamp + QLatin1Char(' ') + entry);
    oLogs->WriteTo(ErrorLog, stamp + QLatin1Char(' ') + Version::productTitle() + QLatin1Char(',') + entry);
}

// The board alias is the name of the log, so a board whose log was not registered leaves no line.
// The stamp is the time of writing, not the time the request arrived.
void LogAccess(bool httpLogging, const QString& boardAlias, const LogFormat::AccessFields& fields)
{
    if (!httpLogging || boardAlias.isEmpty() || !oLogs)
        return;
    thread_local qint64 lastAt = 0;
    thread_local QString lastText;
    oLogs->WriteTo(boardAlias, accessLine(fields, stampOfNow(accessStamp, lastAt, lastText)));
}
