/*
 * Writes the pages that need little more than a template or a few values, from the closed-board
 * notice to the server statistics. Template pages look up their file, fill it or send it as it is,
 * and write through the CGI object; the log and statistics pages build their text in code. Start
 * time, memory source and drive root are process-wide values set through FixedPagesEnv and read by
 * those last two. Pages without a handler of their own leave a RuntimeError to their caller, which
 * is RunPage when the dispatcher runs them. A page that replaces the answer's head must do so
 * before it sends its body.
 */
#include "FixedPages.h"
#include "CGI.h"
#include "Macros.h"
#include "Templates.h"
#include "common/Environment.h"
#include "common/Html.h"
#include "common/RequestCount.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "common/RuntimeError.h"
#include "common/Version.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/User.h"
#include "server/request/RequestContext.h"
#include "server/settings/Settings.h"
#include "server/settings/ShellState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QUrl>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace {

// ---- outside sources ----

QDateTime& startTime()
{
    // A local static is built on first use, so it can be set at any point of the start-up. Until
    // then the time is invalid, which PX_Stats tests for.
    static QDateTime t;
    return t;
}

// Both results are in bytes and are written only when both were found; on false the caller's
// variables are untouched.
bool readProcMeminfo(quint64& total, quint64& available)
{
    QFile f(QStringLiteral("/proc/meminfo"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    std::optional<quint64> t, a;
    // The file is read whole, since files under /proc report a size of zero and cannot be read by
    // their length.
    for (const QByteArray& line : f.readAll().split('\n')) {
        // "MemTotal:       16318176 kB"
        const QList<QByteArray> parts = line.simplified().split(' ');
        // The empty piece after the last line end has a single part and is dropped here.
        if (parts.size() < 2)
            continue;
        bool ok = false;
        const quint64 kb = parts.at(1).toULongLong(&ok);
        if (!ok)
            continue;
        // The file counts in kB: 16318176 becomes 16709812224 bytes. PX_Stats divides by 1024
        // again, so an installed memory source has to deliver bytes too.
        if (parts.at(0) == "MemTotal:")
            t = kb * 1024;
        else if (parts.at(0) == "MemAvailable:")
            a = kb * 1024;
    }
    if (!t || !a)
        return false;
    total = *t;
    available = *a;
    return true;
}

FixedPagesEnv::MemoryStatus& memorySource()
{
    // Empty until a source is installed; PX_Stats then falls back to /proc/meminfo.
    static FixedPagesEnv::MemoryStatus s;
    return s;
}

QString& driveRoot()
{
    static QString r = QStringLiteral("/");
    return r;
}

const QLocale& usLocale()
{
    // A fixed locale keeps day names, month names and thousands separators the same whatever the
    // machine is set to.
    static const QLocale locale(QLocale::English, QLocale::UnitedStates);
    return locale;
}

// ---- small helpers ----

// `endLogin`: the answer also expires the login and board cookies (a closed
// board); an unknown board leaves the browser's login on its own board.
void replaceAnswerHead(CGI& cgi, bool endLogin)
{
    // The page replaces whatever was written before it.
    cgi.response.Rewind();
    cgi.SendLine(QStringLiteral("HTTP/1.0 200 OK"));
    cgi.SendLine(QStringLiteral("Content-type: text/html"));
    if (endLogin) {
        cgi.SendLine(QStringLiteral("Set-Cookie: PX-Pass=; path=/; HttpOnly; SameSite=Lax"));
        cgi.SendLine(QStringLiteral("Set-Cookie: PX-BoardId=; path=/; SameSite=Lax"));
    }
    // The empty line ends the head, so the cookies have to be sent before it.
    cgi.SendLine(QString());
    // Set by hand because this head goes out through SendLine and not through SendHeader.
    cgi.headerSent = true;
}

// The answer to a request that names no board: the only open board, or the
// list of the open boards (BOARDLIST.HTML). False when there is no open
// board or no list template.
bool sendBoardChoice(CGI& cgi)
{
    // The pointers are borrowed from the catalogue, which keeps owning the boards; they are not
    // kept beyond this call.
    QList<const CBoard*> open;
    if (oCatalog)
        for (const auto& entry : oCatalog->boards)
            if (entry.value && !entry.value->closed)
                open << entry.value.get();
    if (open.isEmpty())
        return false;
    // Sorting by number gives the visitor the same order whatever order the catalogue iterates in.
    std::sort(open.begin(), open.end(), [](const CBoard* a, const CBoard* b) { return a->boardId < b->boardId; });
    const auto address = [&cgi](const CBoard& b) {
        // An alias "my board" ends up as "/~my%20board/", so a space or a slash in an alias cannot
        // break the path.
        return ScriptPath + cgi.scriptName + QStringLiteral("/~") + QString::fromLatin1(QUrl::toPercentEncoding(b.alias))
            + QLatin1Char('/');
    };
    if (open.size() == 1) {
        const QString to = address(*open.first());
        // Drops what was written so far, so that the redirect's status line comes first in the
        // answer.
        cgi.response.Rewind();
        cgi.SendLine(QStringLiteral("HTTP/1.0 302 Object moved"));
        cgi.SendLine(QStringLiteral("Location: ") + to);
        cgi.SendLine(QStringLiteral("Content-type: text/html"));
        cgi.SendLine(QString());
        cgi.SendLine(QStringLiteral("<html><body><a href=\"") + HtmlEscape(to) + QStringLiteral("\">") + HtmlEscape(open.first()->name)
                     + QStringLiteral("</a></body></html>"));
        cgi.headerSent = true;
        return true;
    }
    // Nothing has been written yet at this point, so on a missing template the caller can still
    // answer with BOARDBAD.HTML.
    const QString path = GetHTMLFile(cgi, QStringLiteral("BOARDLIST.HTML"));
    if (path.isEmpty())
        return false;
    QString text = ReadFile(cgi, path);
    // The repeated row is taken from the text before the page is filled, and the finished rows go
    // in at the REPLACE mark.
    const TemplateRow row(cgi, TakeLoopRow(text),
                          {QStringLiteral("<PX-boardalias>"), QStringLiteral("<PX-boardname>"), QStringLiteral("<PX-icon>")});
    QString rows;
    // The values follow the order of the marks given to the row above. The alias is encoded for
    // the address first and escaped for HTML second; the icon mark is filled with nothing.
    for (const CBoard* b : open)
        rows += row.fill({HtmlEscape(QString::fromLatin1(QUrl::toPercentEncoding(b->alias))), HtmlEscape(b->name), QString()});
    replaceAnswerHead(cgi, false);
    cgi.SendLine(FillTemplate(cgi, text, {{QStringLiteral("<REPLACE>"), rows}}));
    return true;
}

void logActivity(CGI& cgi, const QString& text)
{
    // LogActivity is handed a copy, so the caller's text cannot be altered and a temporary can be
    // passed in.
    QString line = text;
    cgi.LogActivity(line);
}

QString globalTemplateRoot()
{
    return Paths::installRoot() + QStringLiteral("/HTML");
}

// Whether `path` (an existing file), with every link resolved, lies inside
// the template folder.
bool insideTemplates(const QString& path)
{
    const QString root = QFileInfo(globalTemplateRoot()).canonicalFilePath();
    const QString file = QFileInfo(path).canonicalFilePath();
    // The added slash keeps a sibling such as "HTML-old" from passing as the folder "HTML". A path
    // that does not exist resolves to an empty name and counts as outside.
    return !root.isEmpty() && !file.isEmpty() && file.startsWith(root + QLatin1Char('/'));
}

// The last `lines` lines of a text file, read from its end so that a large
// log costs no more than its tail.
QString fileTail(const QString& path, int lines)
{
    // For "a\nb\nc\n" and two lines, the final line end is skipped, the one before "c" counts as
    // the first and the one before "b" as the second, so "b\nc\n" is returned. A file with fewer
    // lines is returned whole, since start stays 0.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("Path/File access error"));
    // This limit wins over the line count: when the last 524288 bytes hold fewer lines than asked
    // for, fewer are returned.
    constexpr qint64 MaxTailBytes = 512 * 1024;
    const qint64 size = f.size();
    bool cut = false;
    if (size > MaxTailBytes) {
        f.seek(size - MaxTailBytes);
        cut = true;
    }
    QByteArray bytes = f.readAll();
    if (cut) {
        // The first line read is probably a piece of a line.
        const qsizetype nl = bytes.indexOf('\n');
        // Cutting at the first line end also removes a UTF-8 character that the seek may have
        // split. If the whole tail has no line end, the result is empty.
        bytes = nl < 0 ? QByteArray() : bytes.mid(nl + 1);
    }
    // Count back `lines` line ends, ignoring the one that ends the file.
    qsizetype from = bytes.size();
    if (from > 0 && bytes.at(from - 1) == '\n')
        --from;
    int seen = 0;
    qsizetype start = 0;
    // The condition also protects the search below: lastIndexOf takes a negative start as counted
    // from the end, so going on at 0 would begin again at the back.
    while (from > 0) {
        const qsizetype nl = bytes.lastIndexOf('\n', from - 1);
        if (nl < 0)
            break;
        if (++seen == lines) {
            start = nl + 1;
            break;
        }
        from = nl;
    }
    return QString::fromUtf8(bytes.mid(start));
}

// A log as page text: one output line, every "&", "<" and ">" (and quote) an
// entity, nothing of it treated as a template.
QString logAsText(const QString& path)
{
    return HtmlEscape(fileTail(path, FixedPagesEnv::LogTailLines));
}

// The existing file below `folder` named by `elements`, each matched ignoring
// letter case; "" when there is none.
QString findIgnoringCase(const QString& folder, const QStringList& elements)
{
    QString path = folder;
    for (const QString& element : elements) {
        // The exact spelling is tried first, so it wins where a case-sensitive file system also
        // holds other spellings, and the folder is listed only when it is missing.
        const QString exact = QDir(path).filePath(element);
        if (QFileInfo::exists(exact)) {
            path = exact;
            continue;
        }
        QString found;
        const QStringList entries = QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString& e : entries)
            if (e.compare(element, Qt::CaseInsensitive) == 0) {
                found = QDir(path).filePath(e);
                break;
            }
        if (found.isEmpty())
            return QString();
        path = found;
    }
    // Only a regular file counts; a folder with the last name gives the empty answer.
    return QFileInfo(path).isFile() ? path : QString();
}

// ---- the statistics formats ----

QString dateText(const QDate& d, const QTime& t)
{
    // Day zero at midnight reads "Saturday, 30-December-99 00:00:00". The time is digits only and
    // needs no locale.
    return usLocale().toString(d, QStringLiteral("dddd, dd-MMMM-yy")) + QLatin1Char(' ')
        + t.toString(QStringLiteral("HH:mm:ss"));
}

// A date value as the settings file holds it: a number of days since
// 30 December 1899 with the time of day as the fraction (0 when the value is
// missing), or a date written as text. Nothing when it is neither.
std::optional<QString> storedDateText(const QVariant& value)
{
    bool isNumber = false;
    const double days = value.toString().trimmed().toDouble(&isNumber);
    // The conversion also accepts infinity and not-a-number, which isfinite rejects. The bound
    // keeps the later conversion to whole days in range; a number beyond it is tried as text
    // below.
    if (isNumber && std::isfinite(days) && std::fabs(days) < 3.0e6) {
        const double whole = std::floor(days);
        // Fractions count from midnight even before day zero.
        const double fraction = std::fabs(days - std::trunc(days));
        // 36526.75 is 1 January 2000, 18:00. Negative values round towards zero because their
        // fraction still counts forward from midnight: -1.25 is 29 December 1899, 06:00.
        const QDate date = QDate(1899, 12, 30).addDays(qint64(days < 0 ? std::ceil(days) : whole));
        const int seconds = int(std::llround(fraction * 86400.0)) % 86400;
        return dateText(date, QTime(0, 0).addSecs(seconds));
    }
    const QString text = value.toString().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    for (const QString& format :
         {QStringLiteral("M/d/yyyy h:mm:ss AP"), QStringLiteral("M/d/yyyy h:mm AP"), QStringLiteral("M/d/yyyy H:mm:ss"),
          QStringLiteral("M/d/yyyy H:mm"), QStringLiteral("M/d/yyyy"), QStringLiteral("yyyy-MM-dd HH:mm:ss"),
          QStringLiteral("yyyy-MM-ddTHH:mm:ss"), QStringLiteral("yyyy-MM-dd")}) {
        // The first format that fits the whole text wins; one without a time gives midnight.
        const QDateTime parsed = usLocale().toDateTime(text, format);
        if (parsed.isValid())
            return dateText(parsed.date(), parsed.time());
    }
    return std::nullopt;
}

// The "nCount" of a named count query's first row; nothing when the query
// fails or gives no row.
std::optional<double> countOf(const QString& query)
{
    if (!oDatabase)
        return std::nullopt;
    RecordsetPtr rs = oDatabase->Query(query);
    if (!rs)
        return std::nullopt;
    std::optional<double> result;
    try {
        bool ok = false;
        // A RuntimeError raised while reading the field is swallowed below, so that the recordset
        // is still closed and the caller simply gets no value.
        const double v = rs->Field(QStringLiteral("nCount")).toDouble(&ok);
        if (ok)
            result = v;
    } catch (const RuntimeError&) {
    }
    rs->Close();
    return result;
}

// Unlike StatsNumberText this writes a zero as "0" and uses no separators: 1234 stays "1234".
QString plainCount(double v)
{
    return QString::number(qint64(std::llround(v)));
}

}   // namespace

// ---- outside sources ----

void FixedPagesEnv::SetServerStartTime(const QDateTime& when) { startTime() = when; }
QDateTime FixedPagesEnv::ServerStartTime() { return startTime(); }
// Installing an empty source brings back the reading of /proc/meminfo.
void FixedPagesEnv::SetMemoryStatus(MemoryStatus source) { memorySource() = std::move(source); }
// An empty root means "/" again, so the search for the connector log always has a folder to start
// from.
void FixedPagesEnv::SetDriveRoot(const QString& root) { driveRoot() = root.isEmpty() ? QStringLiteral("/") : root; }

QString StatsDateText(const QDateTime& when)
{
    return dateText(when.date(), when.time());
}

// 1234567.5 gives "1,234,568". Zero, and anything that rounds to it such as 0.4, gives an empty
// text, as do values that are not finite or too large; the upper bound also keeps the cast to
// qint64 in range.
QString StatsNumberText(double value)
{
    if (!std::isfinite(value))
        return QString();
    const double rounded = std::round(value);   // halves away from zero
    if (rounded == 0 || std::fabs(rounded) > 9.0e15)
        return QString();
    return usLocale().toString(qint64(rounded));
}

// ---- pages ----

void PX_BoardClosed(CGI& cgi)
{
    try {
        // Logged before the template is looked up, so the attempt is recorded even when no page
        // can be sent.
        logActivity(cgi, QStringLiteral("attempted to illegally enter board #") + QString::number(cgi.currentBoardId));
        const QString path = GetHTMLFile(cgi, QStringLiteral("BOARDCLOSED.HTML"), true);
        if (path.isEmpty())
            return;
        // Runs only once the template is found, and ahead of SendFile, because it rewinds the
        // answer.
        replaceAnswerHead(cgi, true);
        SendFile(cgi, path);
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("PX_BoardClosed"), e);
    }
}

void PX_BoardBad(CGI& cgi)
{
    try {
        // After the request start a path of "/~" and an unknown alias still
        // holds them; the alias is what follows the first two characters.
        const bool noneNamed = cgi.logicalPath.isEmpty() || cgi.logicalPath == QLatin1String("/");
        logActivity(cgi, noneNamed ? QStringLiteral("No board specified") : QStringLiteral("Invalid board specified: ") + cgi.logicalPath.mid(2));
        // An unknown alias goes straight to BOARDBAD.HTML. A request without a name gets there
        // only when no board is open or the list template is missing.
        if (noneNamed && sendBoardChoice(cgi))
            return;
        const QString path = GetHTMLFile(cgi, QStringLiteral("BOARDBAD.HTML"), true);
        if (path.isEmpty())
            return;
        replaceAnswerHead(cgi, false);
        SendFile(cgi, path);
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("PX_BoardBad"), e);
    }
}

void SendOfflinePage(CGI& cgi)
{
    // Every step on its own: a failure skips it and the answer is closed in
    // any case.
    QString path;
    try {
        path = GetHTMLFile(cgi, QStringLiteral("OFFLINE.HTML"), true);
    } catch (...) {
    }
    // Without a template neither head nor body is written here, and the answer is just closed.
    if (!path.isEmpty()) {
        try {
            cgi.SendHeader();
        } catch (...) {
        }
        try {
            SendFile(cgi, path);
        } catch (...) {
        }
    }
    cgi.response.Close();
}

void About(CGI& cgi)
{
    try {
        cgi.SendHeader();
        // The text stands in the code, so this page needs no template file. The product title is
        // the only value put in, and it is escaped.
        for (const QString& line : {
                 QStringLiteral("<html><head><title>About Parlorix</title></head><body bgcolor=white>"),
                 QStringLiteral("<CENTER><TABLE BGCOLOR=#EEEEEE BORDER=1 BORDERCOLOR=#333333 CELLPADDING=0>"),
                 QStringLiteral("<TR><TD><TABLE WIDTH=450><TR BGCOLOR=purple><TD COLSPAN=2 ALIGN=LEFT>"),
                 QStringLiteral("<FONT SIZE=3 FACE=\"Geneva,Arial\" color=yellow><b>About Parlorix</b>"),
                 QStringLiteral("</FONT></TD></TR><TR BGCOLOR=#FFFFFF><TD COLSPAN=2>"),
                 QStringLiteral("<center><br><font face=\"Arial,Helv\"><b>") + HtmlEscape(ProductTitle())
                     + QStringLiteral("</b>"),
                 QStringLiteral("<br>Conferences, messages and chat for your web site."),
                 QStringLiteral("<br>Copyright &copy; Quenmark. All rights reserved."),
                 QStringLiteral("<br></font><form><input type=button value=\"OK\" "
                                "onclick=\"alert('Thank you for using Parlorix!!')\">"),
                 QStringLiteral("</form></TD></TR></TABLE></TD></TR></TABLE></center></body></html>"),
                 QString(),
             })
            cgi.SendLine(line);
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("About"), e);
    }
}

void PX_PasswordForgot(CGI& cgi)
{
    try {
        cgi.SendHeader();
        logActivity(cgi, QStringLiteral("Accessing page: Forgot Your Password?"));
        const QString path = GetHTMLFile(cgi, QStringLiteral("forgot.HTML"), true);
        if (path.isEmpty())
            return;
        cgi.SendLine(FillTemplate(cgi, ReadFile(cgi, path), {}));
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("PX_PasswordForgot"), e);
    }
}

void PX_Empty(CGI& cgi)
{
    cgi.SendHeader();
    const QString path = GetHTMLFile(cgi, QStringLiteral("INTRO.HTML"), true);
    if (path.isEmpty())
        return;
    // The template is filled before the footer goes in, so the footer's text is not searched for
    // marks.
    QString text = FillTemplate(cgi, ReadFile(cgi, path), {});
    // The footer takes the place of the closing body tag and therefore ends with that tag itself.
    // A template without the tag gets no footer.
    const QString footer = QStringLiteral("<font face=\"MS Sans Serif,Arial,Helv\" size=1>") + HtmlEscape(ProductTitle())
        + QStringLiteral(" &ndash; web conferencing server") + QStringLiteral("\r\n")
        + QStringLiteral("<br>Copyright &copy; Quenmark. All rights reserved.</font>")
        + QStringLiteral("\r\n") + QStringLiteral("</body>");
    ReplaceStr(text, QStringLiteral("</body>"), footer);
    cgi.SendLine(text);
}

void PX_ErrorLog(CGI& cgi)
{
    try {
        // The logs tell about the whole server: only its administrators read them.
        if (!cgi.currentUser || !cgi.currentUser->isSysAdmin) {
            logActivity(cgi, QStringLiteral("refused the error log"));
            Refuse(cgi);
            return;
        }
        const QString errorLog = Paths::logsFolder() + QStringLiteral("/error.log");
        cgi.SendHeader();
        cgi.SendLine(QStringLiteral("<font size=5>Error Logs for ") + HtmlEscape(cgi.serverName) + QStringLiteral(" (")
                     + HtmlEscape(cgi.serverSoftware) + QStringLiteral(")</font>"));
        // The connector's log is looked for only inside this branch: while error.log does not
        // exist, the page reports no errors without checking the other file.
        if (QFileInfo(errorLog).isFile()) {
            cgi.SendLine(QStringLiteral("<font size=5>ERROR.LOG</font>"));
            cgi.SendLine(QStringLiteral("<pre>"));
            cgi.SendLine(logAsText(errorLog));
            cgi.SendLine(QStringLiteral("</pre>"));
            // This log lies outside the server's own folders, below the configured drive root, and
            // its folder and file names are matched in whatever letter case they have there.
            const QString connectorLog =
                findIgnoringCase(driveRoot(), {QStringLiteral("HOSTYARD"), QStringLiteral("CGI-WIN"), QStringLiteral("$PRLX.LOG")});
            if (!connectorLog.isEmpty()) {
                cgi.SendLine(QStringLiteral("<hr size=10>"));
                cgi.SendLine(QStringLiteral("<font size=5>$PRLX.LOG</font>"));
                cgi.SendLine(QStringLiteral("<pre>"));
                cgi.SendLine(logAsText(connectorLog));
                cgi.SendLine(QStringLiteral("</pre>"));
            }
        } else {
            cgi.SendLine(QStringLiteral("<h2>Lucky for you, no errors exist!</h2>"));
        }
        cgi.SendPageEnd();
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("PX_ErrorLog"), e);
    }
}

void PX_Help(CGI& cgi)
{
    // The topic is the query in upper case, so a query "post" asks for "help/POST.html".
    QString topic = cgi.queryString.toUpper();
    // Changes the topic in place, and has to come before the topic becomes part of a file name.
    StripParentRefs(topic);
    QString path;
    QString logLine;
    bool stopWhenMissing = true;
    if (topic == QLatin1String("CHAT")) {
        path = GetHTMLFile(cgi, topic + QStringLiteral(".HELP"), true);
        logLine = QStringLiteral("requested help for ") + topic;
        // With this off, a missing chat help still gets the header and the SendFile call; a
        // missing topic or index ends the page after its log line.
        stopWhenMissing = false;
    } else if (!topic.isEmpty()) {
        path = GetHTMLFile(cgi, QStringLiteral("help/") + topic + QStringLiteral(".html"), true);
        logLine = QStringLiteral("requested help for ") + topic;
    } else {
        path = GetHTMLFile(cgi, QStringLiteral("help/index.html"), true);
        logLine = QStringLiteral("requested help index");
    }
    // The topic comes from the request: whatever it names must be a
    // template, not a file a link inside the folder points to.
    if (!path.isEmpty() && !insideTemplates(path)) {
        logActivity(cgi, QStringLiteral("refused help outside the template folder: ") + topic);
        Refuse(cgi);
        return;
    }
    // Written after the folder check, so a refused topic is logged as refused and not as a help
    // request.
    logActivity(cgi, logLine);
    if (path.isEmpty() && stopWhenMissing)
        return;
    cgi.SendHeader();
    SendFile(cgi, path);
}

void PX_Options(CGI& cgi)
{
    const QString path = GetHTMLFile(cgi, QStringLiteral("MORE.HTML"), true);
    if (path.isEmpty())
        return;
    logActivity(cgi, QStringLiteral("accessed more options"));
    // Read before the header is sent, so a read that fails throws while this page has written
    // nothing.
    const QString text = ReadFile(cgi, path);
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, text, {}));
}

void PX_Stats(CGI& cgi)
{
    // Every step on its own: a value that cannot be read writes no line, and
    // the page still ends.
    const auto step = [](auto&& body) {
        // Catches everything, not just RuntimeError, so that one failing value costs no more than
        // its own line.
        try {
            body();
        } catch (...) {
        }
    };
    QString lastStarted;
    step([&] {
        const QDateTime t = FixedPagesEnv::ServerStartTime();
        // An invalid time leaves the text empty; the "last started" line further down is then
        // written without a date.
        if (t.isValid())
            lastStarted = StatsDateText(t);
    });
    const QString server = HtmlEscape(cgi.serverName);
    step([&] { cgi.SendHeader(); });
    step([&] {
        cgi.SendLine(QStringLiteral("<html><head><title>Parlorix Statistics for ") + server
                     + QStringLiteral("</title></head><body bgcolor=\"White\">"));
    });
    step([&] {
        cgi.SendLine(QStringLiteral("<font face=\"Arial,Helv\" size=+1>Parlorix Statistics for ") + server
                     + QStringLiteral("</font>"));
    });
    step([&] { cgi.SendLine(QStringLiteral("<hr size=0>")); });
    step([&] {
        cgi.SendLine(QStringLiteral("<pre>") + HtmlEscape(ProductTitle()) + QStringLiteral(" (Build ")
                     + QString::number(Version::Revision) + QLatin1Char(')'));
    });
    if (!WebServerActive) {
        step([&] { cgi.SendLine(QStringLiteral("Parlorix Client/CGI version is ") + HtmlEscape(cgi.cgiVersion)); });
        step([&] { cgi.SendLine(QStringLiteral("Web Server version is ") + HtmlEscape(cgi.serverSoftware)); });
    }
    step([&] { cgi.SendLine(QString()); });
    step([&] { cgi.SendLine(QStringLiteral("Operating System is ") + HtmlEscape(GetOsText())); });
    step([&] {
        quint64 total = 0, available = 0;
        // An installed source replaces /proc/meminfo completely: when it reports failure there is
        // no second try, and the line is left out.
        const bool ok = memorySource() ? memorySource()(total, available) : readProcMeminfo(total, available);
        if (ok)
            cgi.SendLine(QStringLiteral("Memory Configuration is ") + StatsNumberText(double(total) / 1024.0)
                         + QStringLiteral(" KB Total, ") + StatsNumberText(double(available) / 1024.0)
                         + QStringLiteral(" KB Free"));
    });
    step([&] { cgi.SendLine(QStringLiteral("Processor Configuration is ") + HtmlEscape(GetProcessorText())); });
    step([&] { cgi.SendLine(QString()); });
    step([&] {
        const std::optional<QString> first = storedDateText(ValueGet(Registry::MainKey, QStringLiteral("First Started")));
        if (first)
            cgi.SendLine(QStringLiteral("Parlorix Server <u>first</u> started on ") + *first);
    });
    step([&] { cgi.SendLine(QStringLiteral("Parlorix Server <u>last</u> started on ") + lastStarted); });
    step([&] { cgi.SendLine(QString()); });
    step([&] {
        bool ok = false;
        // The stored value serves only as a check here: it must be a whole number in the 32-bit
        // range for the line to appear. The number printed comes from RequestCount().
        const qint64 n = ValueGet(Registry::MainKey, QStringLiteral("Requests")).toLongLong(&ok);
        // The stored total plus the requests this process has counted since
        // it last wrote them.
        if (ok && n >= std::numeric_limits<qint32>::min() && n <= std::numeric_limits<qint32>::max())
            cgi.SendLine(QStringLiteral("Total requests:              ") + StatsNumberText(double(RequestCount())));
    });
    step([&] {
        // A query without a result leaves the line out, while a count of zero writes the label
        // with nothing after it, because StatsNumberText turns zero into an empty text.
        if (const auto v = countOf(QStringLiteral("UsersCount")))
            cgi.SendLine(QStringLiteral("Total number of Users:       ") + StatsNumberText(*v));
    });
    step([&] {
        // Counts the whole catalogue, closed boards included.
        if (oCatalog)
            cgi.SendLine(QStringLiteral("Total number of Boards:      ") + QString::number(oCatalog->boards.count()));
    });
    step([&] {
        if (const auto v = countOf(QStringLiteral("ForumsCount")))
            cgi.SendLine(QStringLiteral("Total number of Conferences: ") + StatsNumberText(*v));
    });
    step([&] {
        if (const auto v = countOf(QStringLiteral("MessagesCountAll")))
            cgi.SendLine(QStringLiteral("Total number of Messages:    ") + StatsNumberText(*v));
    });
    step([&] {
        if (const auto v = countOf(QStringLiteral("TopicsCount")))
            cgi.SendLine(QStringLiteral("Total number of Topics:      ") + StatsNumberText(*v));
    });
    step([&] {
        // Uses plainCount so that a day without messages shows "0" and not a blank.
        if (const auto v = countOf(QStringLiteral("PostsToday")))
            cgi.SendLine(QStringLiteral("Messages posted today:       ") + plainCount(*v));
    });
    step([&] {
        // Without a database there is nothing to count.
        if (oDatabase && cgi.currentUser)
            cgi.SendLine(QStringLiteral("New users today:             ") + QString::number(Macro_NewUsersToday(cgi)));
    });
    step([&] {
        // Counts the users in the cache the dispatcher fills. The timeout is fixed text and is not
        // read from the cache.
        if (oCatalog)
            cgi.SendLine(QStringLiteral("Current cached users:        ") + QString::number(oCatalog->users.count())
                         + QStringLiteral(" (30 Min Timeout)"));
    });
    // Closing the block is a step of its own, so a value that failed above cannot leave it open.
    step([&] { cgi.SendLine(QStringLiteral("</pre>")); });
    step([&] { cgi.SendPageEnd(); });
}
