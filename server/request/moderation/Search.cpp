// The board's search: the form, the results 25 at a time, and the list of
// today's messages with the approve buttons for moderators.
#include "Moderation.h"

#include "common/PercentDecoding.h"
#include "common/PlainText.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "common/fs/Fs.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/Forum.h"
#include "server/data/Message.h"
#include "server/data/MessageSearch.h"
#include "server/data/ReadConnections.h"
#include "server/data/User.h"
#include "server/request/BoardAddress.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/HandOff.h"
#include "server/request/RequestContext.h"
#include "server/request/Templates.h"
#include "server/request/reading/ReadingCommon.h"
#include "server/request/reading/ReadingPages.h"
#include "server/settings/Settings.h"

#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QUrl>

#include <optional>

using Reading::ParseId;

namespace {

constexpr int PageSize = 25;

// What one search page asks for.
struct SearchAsk {
    bool today = false;
    bool link = false;      // a next-page link
    bool bodies = false;    // message bodies are searched too
    bool verbose = false;   // rows carry excerpts of the bodies
    QString text;
    qint32 offset = 0;   // rows of the query read by earlier pages
    QStringList confs;   // chosen conference ids
};

// "TODAY" or "TODAY,offset=n", letter case ignored.
bool parseToday(const QString& query, SearchAsk& ask)
{
    if (!query.startsWith(QLatin1String("today"), Qt::CaseInsensitive))
        return false;
    static const QRegularExpression re(QStringLiteral("^today(?:,offset=(\\d{1,9}))?$"),
                                       QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(query);
    if (!m.hasMatch())
        return false;
    ask.today = true;
    ask.offset = m.captured(1).isEmpty() ? 0 : m.captured(1).toInt();
    return true;
}

// The next-page link: the text percent-encoded (no comma left in it),
// ",offset=n,confs=1%202,terse=0|1,body=0|1".
bool parseLink(const QString& query, SearchAsk& ask)
{
    if (IndexOfIgnoringCase(query, u",offset=") < 0)
        return false;
    static const QRegularExpression re(
        QStringLiteral("^([^,]*),offset=(\\d{1,9}),confs=(\\d{1,9}(?:%20\\d{1,9})*)?,terse=([01]),body=([01])$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(query);
    if (!m.hasMatch())
        return false;
    ask.link = true;
    ask.text = PercentDecoded(m.captured(1).toUtf8(), PercentReading::Escapes);
    ask.offset = m.captured(2).toInt();
    ask.confs = m.captured(3).split(QStringLiteral("%20"), Qt::SkipEmptyParts);
    ask.verbose = m.captured(4) == QLatin1String("1");
    ask.bodies = m.captured(5) == QLatin1String("1");
    return true;
}

// A text for one activity line.
QString oneLine(QString text)
{
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char(' ');
    return text;
}

// The subject with the first occurrence of the text in bold, escaped.
QString markedSubject(const QString& subject, const QString& text)
{
    const qsizetype p = text.isEmpty() ? -1 : IndexOfIgnoringCase(subject, text);
    if (p < 0)
        return HtmlEscape(subject);
    const QStringView s(subject);
    QString out;
    out.reserve(subject.size() + 16);
    AppendHtmlEscaped(out, s.left(p));
    out += QLatin1String("<b>");
    AppendHtmlEscaped(out, s.mid(p, text.size()));
    out += QLatin1String("</b>");
    AppendHtmlEscaped(out, s.mid(p + text.size()));
    return out;
}

// About 80 characters of the body's text around the first hit, the hit
// underlined, escaped.
QString bodyExcerpt(QString plain, const QString& text)
{
    for (QChar& c : plain)
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('\t'))
            c = QLatin1Char(' ');
    const qsizetype a = plain.indexOf(text, 0, Qt::CaseInsensitive);
    const QString part = plain.mid(a > 40 ? a - 40 : 0, 80).trimmed();
    const qsizetype b = part.indexOf(text, 0, Qt::CaseInsensitive);
    if (b < 0 || text.isEmpty())
        return HtmlEscape(part);
    return HtmlEscape(part.left(b)) + QStringLiteral("<u>") + HtmlEscape(part.mid(b, text.size())) + QStringLiteral("</u>")
        + HtmlEscape(part.mid(b + text.size()));
}

// The day of a row ("M/d/yyyy"), or its time in the today list ("h:mm:ss
// AP"); `wall` as CMessageTree::wallMs gives it.
QString dateText(qint64 wall, bool timeOnly)
{
    if (wall == CMessageTree::NullDate)
        return QString();
    static const QLocale us(QLocale::English, QLocale::UnitedStates);
    if (timeOnly)
        return us.toString(CMessageTree::fromWallMs(wall).time(), QStringLiteral("h:mm:ss AP"));
    const QDate day = CMessageTree::dateOfWallMs(wall);
    int year = 0;
    int month = 0;
    int dayOfMonth = 0;
    day.getDate(&year, &month, &dayOfMonth);
    if (year < 1000 || year > 9999)
        return day.toString(QStringLiteral("M/d/yyyy"));
    // By hand: QDate::toString reads its format anew for every row, and
    // QString::number makes a string of each part.
    char16_t out[10];
    qsizetype n = 0;
    const auto put = [&out, &n](int value, int digits) {
        for (int unit = digits == 4 ? 1000 : 10; unit > 0; unit /= 10)
            if (unit == 1 || value >= unit || digits == 4)
                out[n++] = char16_t(u'0' + (value / unit) % 10);
    };
    put(month, 2);
    out[n++] = u'/';
    put(dayOfMonth, 2);
    out[n++] = u'/';
    put(year, 4);
    return QString(reinterpret_cast<const QChar*>(out), n);
}

// A row's date as wall-clock milliseconds, from the stored text where the
// store hands it over as text, as the message trees read it.
qint64 storedWallMs(const CRecordset& rs, int column)
{
    if (const auto stored = rs.StoredText(column))
        return CMessageTree::wallMs(*stored);
    return CMessageTree::wallMs(rs.Field(column));
}

// The markers of a result row, in the order of rowValues.
QStringList rowMarkers(bool verbose)
{
    QStringList markers = {QStringLiteral("<PX-SEARCH>"), QStringLiteral("<PX-FORUMID>"), QStringLiteral("<PX-FORUMNAME>"),
                           QStringLiteral("<PX-MSGID>"), QStringLiteral("<PX-MSGSUBJECT>"), QStringLiteral("<PX-MSGDATE>")};
    if (verbose)
        markers << QStringLiteral("<PX-MSGDETAIL>");
    return markers;
}

void searchForm(CGI& cgi, CBoard& board, const CUser& user, QString page)
{
    Reading::Log(cgi, QStringLiteral("requested search form"));
    QString options;
    bool first = true;
    if (auto list = board.SecureForumList(user)) {
        for (const auto& entry : *list) {
            const CForum& f = *entry.value;
            options += QStringLiteral("<option name=\"confs\" value=\"") + QString::number(f.forumId)
                + (first ? QStringLiteral("\" selected>") : QStringLiteral("\">")) + HtmlEscape(f.name)
                + QStringLiteral("\r\n");
            first = false;
        }
    }
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, page, {{QStringLiteral("<px-options>"), options}}));
}

// One row found.
struct Hit {
    qint32 msgId = 0;
    qint32 forumId = 0;
    QString subject;
    qint64 postDate = CMessageTree::NullDate;   // wall-clock milliseconds
    bool unverified = false;   // the today list's row waiting for approval
    QString detail;            // the excerpt of the body, verbose only
};

// The rows of one results page, and where the query stands after it.
struct ScanResult {
    std::vector<Hit> hits;
    int count = 0;   // what the page says was found
    int read = 0;    // rows of the query read so far, over all pages
    bool more = false;
};

// What a search reads and picks its page from, all of it its own: made on
// the loop, used on a worker thread.
struct SearchJob {
    SearchAsk ask;
    // Where the reads run; null: they were made on the loop already and
    // their rows are below.
    std::shared_ptr<ReadConnections> readers;
    std::optional<SearchRead> rowsRead;   // none: no conference asked for, no rows
    std::optional<SearchRead> candidatesRead;
    // A first page of a body search: the rows the indexes name (see
    // runSearch).
    std::optional<SearchRead> namedRowsRead;
    // The subject trigram counts to learn once the search is read.
    std::optional<SearchRead> countsRead;
    TrigramIndex countsIndex = TrigramIndex::Subjects;
    std::shared_ptr<CRecordset> rows;
    std::optional<QSet<qint32>> candidates;
    QSet<qint32> forums;      // the conferences whose rows may be shown
    QSet<qint32> moderated;   // of those, where the today list shows rows waiting for approval
    QString messageFolder;
};

// A read that failed beside the loop, reported on the loop.
struct ReadFailure {
    SearchRead read;
    SqlFailure failure;
};

// What the worker found.
struct SearchDone {
    ScanResult scan;
    bool found = false;   // the query had rows past the offset
    // The rows a page was picked from without reading bodies: picked again
    // on the loop when the conferences the user may see changed meanwhile.
    std::shared_ptr<CRecordset> rows;
    std::optional<ReadFailure> rowsFailure;
    std::optional<ReadFailure> candidatesFailure;
    std::optional<ReadFailure> countsFailure;
};

// The conferences of the board that the user may see; `shown`, when given,
// gets each of them by its id.
QSet<qint32> visibleForums(CBoard& board, const CUser& user, QHash<qint32, const CForum*>* shown = nullptr)
{
    const QList<std::shared_ptr<CForum>> forums = board.VisibleForums(user);
    QSet<qint32> ids;
    ids.reserve(forums.size());
    if (shown)
        shown->reserve(forums.size());
    for (const auto& f : forums) {
        ids.insert(f->forumId);
        if (shown)
            shown->insert(f->forumId, f.get());
    }
    return ids;
}

// Of `forums`, those where the today list shows the user rows waiting for
// approval: all for the system administrator and the board's manager, else
// those he moderates.
QSet<qint32> moderatedForums(const CUser& user, const QSet<qint32>& forums, bool today)
{
    QSet<qint32> ids;
    if (!today)
        return ids;
    for (const qint32 id : forums)
        if (bool(user.isSysAdmin) || bool(user.isManager) || user.IsModeratorOf(id))
            ids.insert(id);
    return ids;
}

// The rows of a search in message bodies from the offset on, until a page
// is full: a row whose subject lacks the text is read from its body file.
// Runs on a worker thread: it uses its input only.
ScanResult scanBodies(const SearchJob& in)
{
    ScanResult scan;
    scan.read = in.ask.offset;
    CRecordset& rs = *in.rows;
    rs.MoveFirst();
    for (int i = 0; i < in.ask.offset; ++i)
        rs.MoveNext();
    for (; !rs.eof() && int(scan.hits.size()) < PageSize; rs.MoveNext()) {
        ++scan.read;
        const qint32 msgId = rs.Field(QStringLiteral("MsgID")).toInt();
        if (in.candidates && !in.candidates->contains(msgId))
            continue;
        const qint32 forumId = rs.Field(QStringLiteral("ForumID")).toInt();
        if (!in.forums.contains(forumId))
            continue;
        Hit h;
        h.msgId = msgId;
        h.forumId = forumId;
        h.subject = rs.Field(QStringLiteral("Subject")).toString();
        if (!Moderation::ContainsText(h.subject, in.ask.text)) {
            const QString plain = SearchableBodyText(CMessage::BodyFilePath(in.messageFolder, forumId, msgId));
            if (!Moderation::ContainsText(plain, in.ask.text))
                continue;
            if (in.ask.verbose)
                h.detail = bodyExcerpt(plain, in.ask.text);
        }
        h.postDate = storedWallMs(rs, rs.FieldIndex(QStringLiteral("PostDate")));
        scan.hits.push_back(std::move(h));
    }
    scan.count = int(scan.hits.size());
    scan.more = !rs.eof();
    return scan;
}

// The rows of a page of a search that reads no bodies (subjects only, the
// today list, or no text), from the offset on: the rows the user may see
// (of a visible conference and, in the today list, approved or of a
// conference where he may approve them). Counts all of them first when
// subjects only are searched.
ScanResult pickRows(CRecordset& rs, const SearchAsk& ask, const QSet<qint32>& forums, const QSet<qint32>& moderated)
{
    // The columns by their place: found once, not by name for every row.
    const int forumColumn = rs.FieldIndex(QStringLiteral("ForumID"));
    const int msgColumn = rs.FieldIndex(QStringLiteral("MsgID"));
    const int subjectColumn = rs.FieldIndex(QStringLiteral("Subject"));
    const int dateColumn = rs.FieldIndex(QStringLiteral("PostDate"));
    const int verifiedColumn = ask.today ? rs.FieldIndex(QStringLiteral("Verified")) : -1;
    const auto rowVisible = [&](const CRecordset& row) {
        const qint32 forumId = qint32(row.IntField(forumColumn));
        if (!forums.contains(forumId))
            return false;
        if (ask.today && row.IntField(verifiedColumn) == 0)
            return moderated.contains(forumId);
        return true;
    };
    ScanResult scan;
    scan.read = ask.offset;   // rows of the query read so far, over all pages
    if (!ask.bodies)
        for (rs.MoveFirst(); !rs.eof(); rs.MoveNext())
            if (rowVisible(rs))
                ++scan.count;
    rs.MoveFirst();
    for (int i = 0; i < ask.offset; ++i)
        rs.MoveNext();
    for (; !rs.eof() && int(scan.hits.size()) < PageSize; rs.MoveNext()) {
        ++scan.read;
        if (!rowVisible(rs))
            continue;
        Hit h;
        h.msgId = qint32(rs.IntField(msgColumn));
        h.forumId = qint32(rs.IntField(forumColumn));
        const std::optional<QByteArrayView> subject = rs.StoredText(subjectColumn);
        h.subject = subject ? QString::fromUtf8(subject->data(), subject->size()) : rs.Field(subjectColumn).toString();
        h.postDate = storedWallMs(rs, dateColumn);
        h.unverified = ask.today && rs.IntField(verifiedColumn) == 0;
        scan.hits.push_back(std::move(h));
    }
    if (ask.bodies) {
        scan.count = int(scan.hits.size());
        scan.more = !rs.eof();
    } else {
        // Cheap to tell whether anything the user may see is left.
        for (; !rs.eof() && !scan.more; rs.MoveNext())
            scan.more = rowVisible(rs);
    }
    return scan;
}

// Reads the rows (and the candidates of a body search) where the job says,
// then picks the page. Runs on a worker thread: it uses its input only.
SearchDone runSearch(SearchJob job)
{
    SearchDone done;
    if (job.readers && job.countsRead) {
        SqlFailure failure;
        RecordsetPtr rs = job.readers->query(job.countsRead->sql, job.countsRead->params, &failure);
        KeepTrigramCounts(job.countsIndex, *job.countsRead, rs.get());
        if (!rs)
            done.countsFailure = ReadFailure{*job.countsRead, failure};
    }
    if (job.readers && job.namedRowsRead) {
        // The rows the indexes name are those of all the rows that the scan
        // below would look at further, in the same order: when they do not
        // fill the page, it is the page, and no row is left after it. A full
        // page needs where the next one starts among all the rows.
        SqlFailure failure;
        if (RecordsetPtr rs = job.readers->query(job.namedRowsRead->sql, job.namedRowsRead->params, &failure)) {
            job.rows = std::shared_ptr<CRecordset>(rs.release());
            job.candidates = QSet<qint32>();
            for (job.rows->MoveFirst(); !job.rows->eof(); job.rows->MoveNext())
                job.candidates->insert(job.rows->Field(QStringLiteral("MsgID")).toInt());
            done.scan = scanBodies(job);
            if (int(done.scan.hits.size()) < PageSize) {
                done.found = job.rows->RecordCount() > 0;
                return done;
            }
            job.rows.reset();
            job.candidatesRead.reset();
        } else {
            done.candidatesFailure = ReadFailure{*job.namedRowsRead, failure};
        }
    }
    if (job.readers) {
        if (job.rowsRead) {
            SqlFailure failure;
            RecordsetPtr rs = job.readers->query(job.rowsRead->sql, job.rowsRead->params, &failure);
            if (!rs) {
                done.rowsFailure = ReadFailure{*job.rowsRead, failure};
                return done;
            }
            job.rows = std::shared_ptr<CRecordset>(rs.release());
        }
        if (job.candidatesRead) {
            SqlFailure failure;
            if (RecordsetPtr rs = job.readers->query(job.candidatesRead->sql, job.candidatesRead->params, &failure))
                job.candidates = CandidateIds(*rs);
            else
                done.candidatesFailure = ReadFailure{*job.candidatesRead, failure};   // every body is read
        }
    }
    done.scan.read = job.ask.offset;
    done.found = job.rows && job.rows->RecordCount() > job.ask.offset;
    if (!done.found)
        return done;
    if (job.ask.bodies && !job.ask.text.isEmpty()) {
        done.scan = scanBodies(job);
    } else {
        done.scan = pickRows(*job.rows, job.ask, job.forums, job.moderated);
        done.rows = std::move(job.rows);
    }
    return done;
}

// What the results template makes of itself, the same for every search:
// the page with its result block in place and the found block's loop row.
// Made from the template's text as the page reads it, and kept while that
// text stays the same (the loop's only).
class ResultsLayout {
public:
    enum Block { NotFound, Found, FoundVerbose, NoBlock };

    void use(const QString& text)
    {
        if (have_ && text_ == text)
            return;
        *this = ResultsLayout();
        text_ = text;
        have_ = true;
    }
    // The page with "<PX-RESULTS>" replaced by the block.
    QString page(Block block)
    {
        std::optional<QString>& kept = pages_[block];
        if (!kept) {
            const TemplateParts parts = SplitTemplate(text_);
            QString page = parts.page;
            ReplaceStr(page, QStringLiteral("<PX-RESULTS>"),
                       block == NotFound ? NamedBlock(parts.head, QStringLiteral("NOTFOUND"), 1)
                                         : (block == NoBlock ? QString() : foundBlock(parts.head, block == FoundVerbose, nullptr)));
            kept = page;
        }
        return *kept;
    }
    // The loop row of the found block.
    QString row(bool verbose)
    {
        std::optional<QString>& kept = rows_[verbose ? 1 : 0];
        if (!kept) {
            QString row;
            foundBlock(SplitTemplate(text_).head, verbose, &row);
            kept = row;
        }
        return *kept;
    }

private:
    static QString foundBlock(const QString& head, bool verbose, QString* row)
    {
        QString block = NamedBlock(head, verbose ? QStringLiteral("FOUNDVERBOSE") : QStringLiteral("FOUND"), verbose ? SkipLineBreak : 1);
        const QString loopRow = TakeLoopRow(block);
        if (row)
            *row = loopRow;
        return block;
    }

    bool have_ = false;
    QString text_;
    std::optional<QString> pages_[4];
    std::optional<QString> rows_[2];
};

ResultsLayout& resultsLayout()
{
    static ResultsLayout layout;
    return layout;
}

// The results page: the rows found, a next-page link when more are left
// (`found`: the query had rows past the offset). `shown` names the
// conferences the user may see, which the rows are of.
void sendResults(CGI& cgi, const QHash<qint32, const CForum*>& shown, const SearchAsk& ask, const QStringList& confs,
                 const QString& templateText, const ScanResult& scan, bool found)
{
    ResultsLayout& layout = resultsLayout();
    layout.use(templateText);
    const QString escapedText = HtmlEscape(ask.text);
    QString rows;
    if (found) {
        const TemplateRow row(cgi, layout.row(ask.verbose), rowMarkers(ask.verbose));
        // The rows come by conference: its name is escaped once for each run
        // of its rows. One list of values serves every row.
        qint32 shownForumId = 0;
        const CForum* forum = nullptr;
        QStringList values(7);
        values[0] = escapedText;
        for (const Hit& h : scan.hits) {
            if (!forum || h.forumId != shownForumId) {
                forum = shown.value(h.forumId);
                if (!forum)
                    continue;
                shownForumId = h.forumId;
                values[1] = QString::number(h.forumId);
                values[2] = HtmlEscape(forum->name);
            }
            values[3] = QString::number(h.msgId);
            values[4] = markedSubject(h.subject, ask.text);
            if (h.unverified)
                values[4] += VerifyButton(cgi, h.msgId, h.forumId, true);
            values[5] = dateText(h.postDate, ask.today);
            values[6] = h.detail;
            row.fillInto(rows, values);
        }
        if (scan.more) {
            QString target = BoardAddress(cgi, u"search?");
            if (ask.today)
                target += QStringLiteral("today,offset=") + QString::number(scan.read);
            else
                target += QString::fromLatin1(QUrl::toPercentEncoding(ask.text)) + QStringLiteral(",offset=") + QString::number(scan.read)
                    + QStringLiteral(",confs=") + confs.join(QStringLiteral("%20")) + QStringLiteral(",terse=")
                    + (ask.verbose ? QLatin1Char('1') : QLatin1Char('0')) + QStringLiteral(",body=")
                    + (ask.bodies ? QLatin1Char('1') : QLatin1Char('0'));
            row.fillInto(rows, {QString(), QString(),
                              QStringLiteral("<a onmouseover=\"window.status='Next... (more messages)'; return true\" href=\"")
                                  + HtmlEscape(target) + QStringLiteral("\">Next...</a>"),
                              QString(), QString(), QStringLiteral("&nbsp;"), QString()});
        }
    }
    // The result block is template text, put in before the page is filled.
    const QString page = layout.page(scan.hits.empty() ? ResultsLayout::NotFound
                                                       : (!found ? ResultsLayout::NoBlock
                                                                 : (ask.verbose ? ResultsLayout::FoundVerbose : ResultsLayout::Found)));
    const QString filled = FillTemplate(cgi, page,
                                        {{QStringLiteral("<PX-SEARCH>"), escapedText},
                                         {QStringLiteral("<PX-COUNT>"), QString::number(scan.count)},
                                         {QStringLiteral("<REPLACE>"), rows}});
    cgi.SendHeader();
    cgi.SendLine(filled);
}

}   // namespace

namespace Moderation {

bool ContainsText(const QString& text, const QString& search)
{
    return search.isEmpty() || text.toUpper().contains(search.toUpper());
}

}   // namespace Moderation

void PX_MsgSearch(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("PX_MsgSearch"));
    CUser& user = Reading::RequestUser(cgi);
    CBoard* board = Reading::CurrentBoard(cgi);
    if (!board)
        throw Reading::NotSet();

    SearchAsk ask;
    const QString query = cgi.queryString;
    if (!parseToday(query, ask) && !parseLink(query, ask) && IndexOfIgnoringCase(query, u",offset=") >= 0) {
        SendNoResponse(cgi);   // a next-page link that this server did not make
        return;
    }
    // A next page starts after the first rows: one at offset 0 is no next
    // page, and the address shows the search form.
    if (ask.link && ask.offset == 0)
        ask = SearchAsk{};
    const bool results = ask.today || ask.link || cgi.requestMethod.compare(QStringLiteral("POST"), Qt::CaseInsensitive) == 0;
    const QString name = ask.today ? QStringLiteral("MSGTODAY.HTML")
                                   : (results ? QStringLiteral("MSGSEARCHED.HTML") : QStringLiteral("MSGSEARCH.HTML"));
    const QString path = GetHTMLFile(cgi, name, true);
    if (path.isEmpty())
        return;
    const QString templateText = ReadFile(cgi, path);
    if (!results) {
        searchForm(cgi, *board, user, SplitTemplate(templateText).page);
        return;
    }

    if (ask.today) {
        Reading::Log(cgi, QStringLiteral("requested list of msgs posted today"));
    } else if (!ask.link) {
        ask.bodies = GetFormField(cgi, QStringLiteral("action")).toUpper() == QLatin1String("TOPICMSG");
        ask.text = GetFormField(cgi, QStringLiteral("text"));
        ask.verbose = ask.bodies && GetFormField(cgi, QStringLiteral("terse")).toUpper() != QLatin1String("STANDARD");
        ask.confs = GetFormFieldValues(cgi, QStringLiteral("confs"));
    }
    // Only conferences the user may see are asked for, each once.
    const QSet<qint32> visibleIds = visibleForums(*board, user);
    QStringList confs;
    QSet<qint32> asked;
    for (const QString& c : std::as_const(ask.confs)) {
        // ParseId takes digits without a leading zero only: the text is
        // the number as QString::number writes it.
        const QString trimmed = c.trimmed();
        const auto id = ParseId(trimmed);
        if (id && visibleIds.contains(*id) && !asked.contains(*id)) {
            asked.insert(*id);
            confs << trimmed;
        }
    }

    if (!ask.today)
        Reading::Log(cgi, QStringLiteral("searched for \"") + oneLine(ask.text) + QLatin1Char('"') + (ask.offset > 0 ? QStringLiteral(" (more)") : QString()));

    SearchJob job;
    job.ask = ask;
    job.forums = visibleIds;
    job.moderated = moderatedForums(user, job.forums, ask.today);
    job.messageFolder = MessagePath;
    CDatabase& d = TheDatabase();
    if (ask.today)
        job.rowsRead = SearchTodayRead(d, int(cgi.currentBoardId));
    else if (!confs.isEmpty())
        job.rowsRead = SearchMessagesRead(d, int(cgi.currentBoardId), ask.bodies ? QString() : ask.text, confs.join(QLatin1Char(' ')));
    // With the search indexes, only the messages they name can hold the text
    // in subject or body; each of them is still compared as without them,
    // and no other is looked at further.
    if (ask.bodies && !ask.text.isEmpty())
        job.candidatesRead = BodySearchCandidatesRead(d, ask.text);
    if (job.candidatesRead && ask.offset == 0 && !confs.isEmpty())
        job.namedRowsRead = BodySearchRowsRead(d, int(cgi.currentBoardId), ask.text, confs.join(QLatin1Char(' ')));
    if (!ask.today && !ask.bodies && !confs.isEmpty())
        job.countsRead = TrigramCountsRead(d, TrigramIndex::Subjects, ask.text);
    if (job.candidatesRead) {
        job.countsIndex = TrigramIndex::Bodies;
        job.countsRead = TrigramCountsRead(d, TrigramIndex::Bodies, ask.text);
    }

    // The store's reads of a large board hold it for a while, and reading
    // and comparing bodies more so: a worker thread does both where the
    // store has read connections, else it picks the page from the rows read
    // here. The page is made once it is done.
    job.readers = d.readConnections();
    if (job.readers && (job.rowsRead || job.candidatesRead) && !job.readers->reserve())
        job.readers.reset();
    if (!job.readers) {
        if (job.rowsRead) {
            RecordsetPtr rs = ask.today ? d.Query(QStringLiteral("SearchToday"), int(cgi.currentBoardId))
                                        : SearchMessages(d, int(cgi.currentBoardId), ask.bodies ? QString() : ask.text,
                                                         confs.join(QLatin1Char(' ')));
            if (!rs)
                throw RuntimeError(ErrNo::DbCannotOpen, QStringLiteral("The messages cannot be searched"));
            job.rows = std::shared_ptr<CRecordset>(rs.release());
        }
        if (job.candidatesRead)
            job.candidates = BodySearchCandidates(d, ask.text);
        if (job.countsRead) {
            RecordsetPtr counts = d.OpenRecordset(job.countsRead->sql, job.countsRead->params);
            KeepTrigramCounts(job.countsIndex, *job.countsRead, counts.get());
        }
        job.rowsRead.reset();
        job.candidatesRead.reset();
        job.namedRowsRead.reset();
        job.countsRead.reset();
    }
    const QSet<qint32> forums = job.forums;
    const QSet<qint32> moderated = job.moderated;
    HandOff(
        cgi, [job = std::move(job)] { return runSearch(job); },
        [ask, confs, templateText, forums, moderated](CGI& c, Async::Outcome<SearchDone> outcome) {
            if (!outcome.ok())
                throw outcome.error;
            SearchDone done = std::move(*outcome.value);
            CDatabase& db = TheDatabase();
            for (const auto* failed : {&done.rowsFailure, &done.candidatesFailure, &done.countsFailure})
                if (*failed)
                    db.ReportFailure((*failed)->read.procName, (*failed)->failure, (*failed)->read.sql);
            if (done.rowsFailure)
                throw RuntimeError(ErrNo::DbCannotOpen, QStringLiteral("The messages cannot be searched"));
            // The board, the user's rights and the conferences may have
            // changed meanwhile: what is shown is checked again.
            CUser& u = Reading::RequestUser(c);
            CBoard* b = Reading::CurrentBoard(c);
            if (!b)
                throw Reading::NotSet();
            QHash<qint32, const CForum*> nowShown;
            const QSet<qint32> nowForums = visibleForums(*b, u, &nowShown);
            if (done.rows) {
                const QSet<qint32> nowModerated = moderatedForums(u, nowForums, ask.today);
                if (nowForums != forums || nowModerated != moderated)
                    done.scan = pickRows(*done.rows, ask, nowForums, nowModerated);
            } else {
                std::erase_if(done.scan.hits, [&](const Hit& h) { return !nowForums.contains(h.forumId); });
                done.scan.count = int(done.scan.hits.size());
            }
            sendResults(c, nowShown, ask, confs, templateText, done.scan, done.found);
        });
}
