#include "MessageSearch.h"
#include "Database.h"
#include "Message.h"
#include "NamedQuery.h"
#include "SqlConnection.h"
#include "common/Async.h"
#include "common/Logs.h"
#include "common/PlainText.h"
#include "common/fs/Fs.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// An FTS5 phrase of `text` (upper-cased already): inside double quotes
// every character is text (a double quote is written twice), so the
// operators of the query language (AND, OR, NEAR, *, ^, :, -, parentheses)
// mean nothing; the trigrams of the phrase find it as a substring.
QString phraseOf(QStringView text)
{
    QString out;
    out.reserve(text.size() + 3);
    out += QLatin1Char('"');
    for (const QChar c : text) {
        if (c == QLatin1Char('"'))
            out += c;
        out += c;
    }
    out += QLatin1Char('"');
    return out;
}

// Where the code points of `upper` start, and its end last; a lone
// surrogate counts as a code point, as in IndexCanFind.
std::vector<qsizetype> codePointStarts(const QString& upper)
{
    std::vector<qsizetype> starts;
    starts.reserve(size_t(upper.size()) + 1);
    for (qsizetype i = 0; i < upper.size(); ++i)
        if (!upper.at(i).isLowSurrogate() || i == 0 || !upper.at(i - 1).isHighSurrogate())
            starts.push_back(i);
    starts.push_back(upper.size());
    return starts;
}

// A text as the trigram indexes are asked for it: its upper case, where
// its code points start, and its trigrams (three code points), one for
// each code point that starts one, in their order.
struct TextTrigrams {
    QString text;
    QString upper;
    std::vector<qsizetype> starts;
    QStringList trigrams;
};

// The analysis of `text`. Both reads of a search (its rows and the counts
// of its trigrams) are made one after the other on one thread for the same
// text: each thread keeps the last text it analysed for the next read.
const TextTrigrams& analysed(const QString& text)
{
    thread_local TextTrigrams last;
    thread_local bool made = false;
    if (made && last.text == text)
        return last;
    made = false;
    last.text = text;
    last.upper = text.toUpper();
    last.starts = codePointStarts(last.upper);
    last.trigrams.clear();
    for (size_t i = 0; i + 3 < last.starts.size(); ++i)
        last.trigrams << last.upper.mid(last.starts[i], last.starts[i + 3] - last.starts[i]);
    made = true;
    return last;
}

// How many subjects (or bodies) hold a trigram, as the index's vocabulary
// said when asked (MsgSearchSubjectTerms, MsgSearchBodyTerms), shared by
// the threads that search. The counts only choose which trigrams the index
// is asked for: a stale one makes a search slower, never different. Only
// trigrams of ASCII are asked for (the index folds their case as tolower
// does); any other is taken as rare, and rare it usually is.
struct TrigramCounts {
    std::mutex mutex;
    QHash<QString, qint64> counts;
    bool unavailable = false;
};
TrigramCounts g_subjectCounts;
TrigramCounts g_bodyCounts;
constexpr qsizetype MostCounts = 1 << 16;

TrigramCounts& countsOf(TrigramIndex index) { return index == TrigramIndex::Subjects ? g_subjectCounts : g_bodyCounts; }

bool isAscii(const QString& s)
{
    return std::all_of(s.cbegin(), s.cend(), [](QChar c) { return c.unicode() < 0x80; });
}

// The counts of the trigrams, in their order, when every one is known.
std::optional<std::vector<qint64>> knownCounts(TrigramIndex index, const QStringList& trigrams)
{
    TrigramCounts& known = countsOf(index);
    std::vector<qint64> counts;
    counts.reserve(size_t(trigrams.size()));
    std::lock_guard lock(known.mutex);
    for (const QString& t : trigrams) {
        if (!isAscii(t)) {
            counts.push_back(0);
            continue;
        }
        const auto it = known.counts.constFind(t);
        if (it == known.counts.cend())
            return std::nullopt;
        counts.push_back(*it);
    }
    return counts;
}

// How rare the rarest trigrams of a text are: the second smallest count
// among its distinct trigrams (the smallest when there is only one), and
// how many entries the lists of the trigrams so rare hold together.
struct Rarest {
    qint64 bound = 0;
    qint64 listed = 0;
};

Rarest rarestOf(const QStringList& trigrams, const std::vector<qint64>& counts)
{
    // A trigram that comes again has the same count.
    std::vector<qint64> distinct;
    distinct.reserve(counts.size());
    for (qsizetype i = 0; i < trigrams.size(); ++i)
        if (std::find(trigrams.cbegin(), trigrams.cbegin() + i, trigrams[i]) == trigrams.cbegin() + i)
            distinct.push_back(counts[size_t(i)]);
    std::sort(distinct.begin(), distinct.end());
    Rarest rarest;
    rarest.bound = distinct.at(std::min<size_t>(1, distinct.size() - 1));
    for (const qint64 count : distinct)
        if (count <= rarest.bound)
            rarest.listed += count;
    return rarest;
}

// The index's MATCH for subjects (or bodies) holding the upper-cased text,
// from the counts of its trigrams: the stretches of the text whose trigrams
// are all as rare as its second rarest (Rarest::bound), each a phrase, all
// of them required. Each stretch holds a rare trigram; a phrase keeps its
// trigrams in the text's order, which numbered subjects ("Topic 9999", "Re:
// reply 99990") share much less often than the trigrams themselves, and
// reads no other list of the index than theirs.
QString rareStretchesMatch(const QString& upper, const std::vector<qsizetype>& starts, const std::vector<qint64>& counts,
                           qint64 bound)
{
    QString match;
    for (size_t i = 0; i < counts.size();) {
        if (counts[i] > bound) {
            ++i;
            continue;
        }
        size_t last = i;
        while (last + 1 < counts.size() && counts[last + 1] <= bound)
            ++last;
        if (!match.isEmpty())
            match += QStringLiteral(" AND ");
        match += phraseOf(QStringView(upper).sliced(starts[i], starts[last + 3] - starts[i]));
        i = last + 1;
    }
    return match;
}

// The index's MATCH for subjects (or bodies) holding the text, when every
// count is known (rareStretchesMatch); without every count, the whole text
// as a phrase.
QString matchOf(TrigramIndex index, const QString& text)
{
    const TextTrigrams& t = analysed(text);
    const std::optional<std::vector<qint64>> counts = knownCounts(index, t.trigrams);
    if (!counts)
        return phraseOf(t.upper);
    return rareStretchesMatch(t.upper, t.starts, *counts, rarestOf(t.trigrams, *counts).bound);
}

bool isAsciiWordChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}

// A lookup in the subject word index that names every subject holding the
// upper-cased text, and an upper bound of how many it names.
struct WordLookup {
    QString match;
    qint64 bound = 0;
};

// The rarest word of the upper-cased text for the word index: a run of
// ASCII letters and digits with other ASCII before it, which the index
// splits words at. A subject holding the text holds that run at the start
// of one of its words; when other ASCII follows the run too, as that whole
// word ("WORD"), else as its start ("WORD"*: the text ends there, or a
// character follows that the index may count as a letter). A run at the
// text's start may be the end of a longer word, and one under three
// characters has no trigram count: neither is used. How rare a run is: its
// rarest trigram's count, which bounds the subjects holding it.
std::optional<WordLookup> wordLookupOf(const std::vector<qsizetype>& starts, const QString& upper, const std::vector<qint64>& counts)
{
    std::optional<WordLookup> best;
    const size_t points = starts.size() - 1;
    const auto ascii = [&](size_t p) { return starts[p + 1] - starts[p] == 1 && upper.at(starts[p]).unicode() < 0x80; };
    const auto wordChar = [&](size_t p) { return ascii(p) && isAsciiWordChar(upper.at(starts[p])); };
    for (size_t from = 1; from < points; ++from) {
        if (!wordChar(from) || !ascii(from - 1) || wordChar(from - 1))
            continue;
        size_t to = from;
        while (to < points && wordChar(to))
            ++to;
        if (to - from >= 3) {
            qint64 bound = counts[from];
            for (size_t t = from + 1; t + 3 <= to; ++t)
                bound = std::min(bound, counts[t]);
            if (!best || bound < best->bound) {
                const bool whole = to < points && ascii(to);
                best = WordLookup{QLatin1Char('"') + upper.mid(starts[from], qsizetype(to - from)) + QLatin1Char('"')
                                      + (whole ? QString() : QStringLiteral("*")),
                                  bound};
            }
        }
        from = to;
    }
    return best;
}

// IndexCanFind for a text in upper case already.
bool canFind(const QString& upper)
{
    qsizetype points = 0;
    for (qsizetype i = 0; i < upper.size() && points < 3; ++i)
        if (!upper.at(i).isLowSurrogate())
            ++points;
    return points >= 3;
}

}   // namespace

bool IndexCanFind(const QString& text) { return canFind(text.toUpper()); }

namespace {

// A named query as a read.
SearchRead namedRead(const CDatabase& db, const QString& name, const QVariantList& args)
{
    const NamedQuery* query = FindNamedQuery(name);
    if (!query)
        throw RuntimeError(ErrNo::DbNoSuchQuery, QStringLiteral("There is no query named '") + name + QStringLiteral("'"));
    BoundStatement bound = BindNamedQuery(*query, db.isODBC, args);
    return {std::move(bound.sql), std::move(bound.params), QStringLiteral("CDatabase.query=") + name.toLower()};
}

// The statements that name the candidates of a search by their column
// "id", each bound to its MATCH values first.
enum class Candidates { Subjects,
                        SubjectWords,
                        BodiesAndSubjects };

// A body's index text longer than one slice goes into the index in slices
// (BodyIndexSlices), each a row of its own: the first under the message's
// id, slice k under partRowid(id, k). Each slice reaches SliceOverlap code
// units into the next, so that any text of at most that many units lies
// whole in one of them: the body index is asked for a text's first
// FindableUnits units at most (findablePart), which a body holding the text
// holds too, so every such body is still a candidate.
constexpr qsizetype SliceChars = 128 * 1024;
constexpr qsizetype SliceOverlap = 2048;
constexpr qsizetype FindableUnits = SliceOverlap;
constexpr qint64 MostSlices = BodyIndexSliceIds;

qint64 partRowid(qint32 msgId, qint64 k) { return -(qint64(msgId) * MostSlices + k); }

// The statement that takes every slice after the first of message `msgId`
// out of the index (the first goes with "rowid = msgId").
StoreStatement deleteParts(qint32 msgId)
{
    return {QStringLiteral("DELETE FROM MsgSearchBody WHERE rowid BETWEEN ? AND ?"),
            {partRowid(msgId, MostSlices - 1), partRowid(msgId, 1)}};
}

// The start of `text` that the body index is asked for: at most
// FindableUnits code units, not ending inside a surrogate pair.
QString findablePart(const QString& text)
{
    if (text.size() <= FindableUnits)
        return text;
    qsizetype n = FindableUnits;
    if (text.at(n - 1).isHighSurrogate())
        --n;
    return text.left(n);
}

QString candidatesSql(Candidates from)
{
    switch (from) {
    case Candidates::Subjects:
        return QStringLiteral("SELECT rowid AS id FROM MsgSearchSubject WHERE MsgSearchSubject MATCH ?");
    case Candidates::SubjectWords:
        return QStringLiteral("SELECT rowid AS id FROM MsgSearchSubjectWords WHERE MsgSearchSubjectWords MATCH ?");
    case Candidates::BodiesAndSubjects:
        break;
    }
    // A slice after a body's first names its message.
    return QStringLiteral("SELECT CASE WHEN rowid < 0 THEN (-rowid) / ") + QString::number(MostSlices)
        + QStringLiteral(" ELSE rowid END AS id FROM MsgSearchBody WHERE MsgSearchBody MATCH ?"
                         " UNION SELECT rowid FROM MsgSearchSubject WHERE MsgSearchSubject MATCH ?");
}

// The statement of searchAmong for the candidates `from` and so many
// conferences (none: NULL). Every value of a search is bound, so the text
// depends on these two only: each thread that searches makes it once for
// each and keeps it (a board has a few dozen conferences at most).
QString searchSql(Candidates from, qsizetype conferences)
{
    constexpr qsizetype MostKept = 1024;
    thread_local std::array<std::vector<QString>, 3> kept;
    std::vector<QString>* made = conferences < MostKept ? &kept[size_t(from)] : nullptr;
    if (made && size_t(conferences) < made->size() && !(*made)[size_t(conferences)].isNull())
        return (*made)[size_t(conferences)];
    // The conferences as a CASE of the candidate's, not "IN (?, ...)": for
    // a list of values SQLite builds a table of them at every search, which
    // cost a tenth of the whole read. The same rows: each compares as "=".
    QString conference = conferences == 0 ? QStringLiteral("m.ForumID IN (NULL)") : QStringLiteral("CASE m.ForumID");
    for (qsizetype i = 0; i < conferences; ++i)
        conference += QStringLiteral(" WHEN ? THEN 1");
    if (conferences > 0)
        conference += QStringLiteral(" END");
    const QString sql = QStringLiteral("SELECT m.ForumID, m.PostDate, m.Subject, m.MsgID FROM (") + candidatesSql(from)
        + QStringLiteral(") c CROSS JOIN Messages m CROSS JOIN Forums f"
                         " WHERE m.MsgID = c.id AND f.ForumID = m.ForumID AND f.BoardID = ? AND m.Verified <> 0"
                         " AND upper_like(m.Subject, UPPER(?)) AND ")
        + conference + QStringLiteral(" ORDER BY m.ForumID, m.PostDate DESC, m.MsgID DESC");
    if (made) {
        if (made->size() <= size_t(conferences))
            made->resize(size_t(conferences) + 1);
        (*made)[size_t(conferences)] = sql;
    }
    return sql;
}

// A number of the list of conferences, as the named query reads one: a
// minus or not and 1 to 18 digits, else its type mismatch.
qint64 idOf(QStringView item)
{
    const bool minus = item.startsWith(QLatin1Char('-'));
    const QStringView digits = minus ? item.sliced(1) : item;
    if (digits.isEmpty() || digits.size() > 18)
        throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
    qint64 id = 0;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
        id = id * 10 + (c.unicode() - '0');
    }
    return minus ? -id : id;
}

// The rows of the named query "Search" among the messages that the
// candidates `from` name (their MATCH values in `params`): the same columns,
// comparisons and order. The candidates come first (CROSS JOIN keeps that
// order), each found by its rowid: with the conferences first, each
// candidate was looked for again in every conference asked for. Joined,
// not listed with IN: the list was copied into a table of its own first for
// every search. The candidates name each message once, so no row comes
// twice; upper_like is the query's LIKE without the upper-cased copy of
// every subject.
SearchRead searchAmong(Candidates from, QVariantList params, int boardId, const QString& subjectText, const QString& confs)
{
    params.reserve(params.size() + 3 + confs.size() / 2);
    params.emplaceBack(boardId);
    params.emplaceBack(QStringLiteral("%") + EscapeLike(subjectText) + QStringLiteral("%"));
    const qsizetype first = params.size();
    // The ids apart by white space, read by hand (every search comes here)
    // as the named query reads them: its "\s" is ASCII white space only.
    const auto space = [&](qsizetype at) {
        const char16_t c = confs.at(at).unicode();
        return c == ' ' || (c >= '\t' && c <= '\r');
    };
    for (qsizetype at = 0; at < confs.size();) {
        if (space(at)) {
            ++at;
            continue;
        }
        const qsizetype start = at;
        while (at < confs.size() && !space(at))
            ++at;
        params.emplaceBack(idOf(QStringView(confs).sliced(start, at - start)));
    }
    const qsizetype conferences = params.size() - first;
    return {searchSql(from, conferences), std::move(params), QStringLiteral("CDatabase.OpenRecordset")};
}

QVariantList bodyCandidatesParams(const QString& text)
{
    return {matchOf(TrigramIndex::Bodies, findablePart(text)), matchOf(TrigramIndex::Subjects, text)};
}

}   // namespace

SearchRead SearchMessagesRead(const CDatabase& db, int boardId, const QString& subjectText, const QString& confs)
{
    if (!db.hasSubjectIndex())
        return namedRead(db, QStringLiteral("Search"), {boardId, subjectText, confs});
    const TextTrigrams& t = analysed(subjectText);
    if (!canFind(t.upper))
        return namedRead(db, QStringLiteral("Search"), {boardId, subjectText, confs});
    const std::optional<std::vector<qint64>> counts = knownCounts(TrigramIndex::Subjects, t.trigrams);
    if (!counts)
        return searchAmong(Candidates::Subjects, {phraseOf(t.upper)}, boardId, subjectText, confs);
    const Rarest rarest = rarestOf(t.trigrams, *counts);
    // The word index when its lists are no longer than the trigrams' would
    // be: a word's lists hold only the subjects that have it.
    if (db.hasSubjectWordIndex())
        if (std::optional<WordLookup> word = wordLookupOf(t.starts, t.upper, *counts); word && word->bound <= rarest.listed)
            return searchAmong(Candidates::SubjectWords, {std::move(word->match)}, boardId, subjectText, confs);
    return searchAmong(Candidates::Subjects, {rareStretchesMatch(t.upper, t.starts, *counts, rarest.bound)}, boardId, subjectText,
                       confs);
}

std::optional<SearchRead> BodySearchRowsRead(const CDatabase& db, int boardId, const QString& text, const QString& confs)
{
    if (!db.hasBodyIndex() || !db.hasSubjectIndex() || !IndexCanFind(text))
        return std::nullopt;
    return searchAmong(Candidates::BodiesAndSubjects, bodyCandidatesParams(text), boardId, QString(), confs);
}

std::optional<SearchRead> TrigramCountsRead(const CDatabase& db, TrigramIndex index, const QString& text)
{
    if (index == TrigramIndex::Subjects ? !db.hasSubjectIndex() : !db.hasBodyIndex())
        return std::nullopt;
    const TextTrigrams& t = analysed(text);
    TrigramCounts& known = countsOf(index);
    QStringList unknown;
    {
        std::lock_guard lock(known.mutex);
        if (known.unavailable)
            return std::nullopt;
        for (const QString& trigram : t.trigrams)
            if (isAscii(trigram) && !known.counts.contains(trigram) && !unknown.contains(trigram))
                unknown << trigram;
    }
    if (unknown.isEmpty())
        return std::nullopt;
    QVariantList terms;
    for (const QString& trigram : std::as_const(unknown))
        terms << trigram.toLower();
    QString list = QStringLiteral("?");
    for (qsizetype i = 1; i < terms.size(); ++i)
        list += QStringLiteral(", ?");
    const QString table = index == TrigramIndex::Subjects ? QStringLiteral("MsgSearchSubjectTerms") : QStringLiteral("MsgSearchBodyTerms");
    return SearchRead{QStringLiteral("SELECT term, doc FROM ") + table + QStringLiteral(" WHERE term IN (") + list + QLatin1Char(')'),
                      terms, QStringLiteral("CDatabase.OpenRecordset")};
}

void KeepTrigramCounts(TrigramIndex index, const SearchRead& read, CRecordset* rows)
{
    TrigramCounts& known = countsOf(index);
    std::lock_guard lock(known.mutex);
    if (!rows) {
        known.unavailable = true;
        return;
    }
    if (known.counts.size() > MostCounts)
        known.counts.clear();
    // A trigram that no text holds has no row.
    for (const QVariant& term : read.params)
        known.counts.insert(term.toString().toUpper(), 0);
    for (rows->MoveFirst(); !rows->eof(); rows->MoveNext())
        known.counts.insert(rows->Field(0).toString().toUpper(), rows->Field(1).toLongLong());
}

RecordsetPtr SearchMessages(CDatabase& db, int boardId, const QString& subjectText, const QString& confs)
{
    if (!db.hasSubjectIndex() || !IndexCanFind(subjectText))
        return db.Query(QStringLiteral("Search"), boardId, subjectText, confs);
    try {
        const SearchRead read = SearchMessagesRead(db, boardId, subjectText, confs);
        return db.OpenRecordset(read.sql, read.params);
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CDatabase.query=search"), e);
        return nullptr;
    }
}

SearchRead SearchTodayRead(const CDatabase& db, int boardId) { return namedRead(db, QStringLiteral("SearchToday"), {boardId}); }

QString SearchableBodyText(const QString& path)
{
    if (!QFileInfo(path).isFile())
        return QString();
    try {
        return PlainTextFromHtml(QString::fromUtf8(Fs::readFile(path)));
    } catch (const RuntimeError&) {
        return QString();
    }
}

std::optional<SearchRead> BodySearchCandidatesRead(const CDatabase& db, const QString& text)
{
    if (!db.hasBodyIndex() || !db.hasSubjectIndex() || !IndexCanFind(text))
        return std::nullopt;
    return SearchRead{candidatesSql(Candidates::BodiesAndSubjects), bodyCandidatesParams(text), QStringLiteral("CDatabase.OpenRecordset")};
}

QSet<qint32> CandidateIds(CRecordset& rows)
{
    QSet<qint32> ids;
    for (rows.MoveFirst(); !rows.eof(); rows.MoveNext())
        ids.insert(rows.Field(0).toInt());
    return ids;
}

std::optional<QSet<qint32>> BodySearchCandidates(CDatabase& db, const QString& text)
{
    const std::optional<SearchRead> read = BodySearchCandidatesRead(db, text);
    if (!read)
        return std::nullopt;
    RecordsetPtr rs = db.OpenRecordset(read->sql, read->params);
    if (!rs)
        return std::nullopt;
    return CandidateIds(*rs);
}

QString BodyIndexText(const QString& fileText) { return PlainTextFromHtml(fileText).toUpper(); }

void IndexBodyText(CDatabase& db, qint32 msgId, const QString& indexText)
{
    if (!db.hasBodyIndexTable())
        return;
    const StoreStatement parts = deleteParts(msgId);
    if (db.Execute(QStringLiteral("DELETE FROM MsgSearchBody WHERE rowid = ?"), {msgId}) != 0
        || db.Execute(parts.sql, parts.params) != 0
        || db.Execute(QStringLiteral("INSERT INTO MsgSearchBody (rowid, Body) VALUES (?, ?)"), {msgId, indexText}) != 0)
        throw RuntimeError(ErrNo::DbEngine, QStringLiteral("The message could not be added to the search index"));
}

std::vector<std::vector<StoreStatement>> BodyIndexSlices(qint32 msgId, const QString& indexText)
{
    std::vector<std::vector<StoreStatement>> writes;
    // Where a slice may start or end: not between the halves of a pair.
    const auto boundary = [&indexText](qsizetype at) {
        if (at >= indexText.size())
            return indexText.size();
        return at > 0 && indexText.at(at).isLowSurrogate() && indexText.at(at - 1).isHighSurrogate() ? at - 1 : at;
    };
    qsizetype start = 0;
    for (qint64 k = 0; k == 0 || start < indexText.size(); ++k) {
        const qsizetype next = boundary(start + SliceChars);
        const qsizetype end = next >= indexText.size() ? next : boundary(next + SliceOverlap);
        std::vector<StoreStatement> write;
        if (k == 0) {
            write.push_back({QStringLiteral("DELETE FROM MsgSearchBody WHERE rowid = ?"), {msgId}});
            write.push_back(deleteParts(msgId));
        }
        write.push_back({QStringLiteral("INSERT INTO MsgSearchBody (rowid, Body) VALUES (?, ?)"),
                         {k == 0 ? qint64(msgId) : partRowid(msgId, k), indexText.mid(start, end - start)}});
        writes.push_back(std::move(write));
        start = next;
    }
    return writes;
}

namespace {

// Writes `writes` from `from` on, one after the other, each once the one
// before is committed: between two, the loop's own writes take the lock.
// Only the last waits for the disk; its commit carries the earlier ones
// with it.
void writeSlices(CDatabase& db, std::shared_ptr<std::vector<std::vector<StoreStatement>>> writes, size_t from,
                 QPointer<QObject> context, std::function<void(bool committed)> done)
{
    const bool last = from + 1 == writes->size();
    std::vector<StoreStatement> write = std::move((*writes)[from]);
    const bool started = db.WriteInBackground(
        std::move(write), context.data(),
        [&db, writes, from, context, done = std::move(done), last](bool committed, const std::vector<qint64>&) mutable {
            if (!committed || last || !context)
                done(committed);
            else
                writeSlices(db, writes, from + 1, context, std::move(done));
        },
        last);
    if (!started)
        QMetaObject::invokeMethod(context.data(), [done] { done(false); }, Qt::QueuedConnection);
}

}   // namespace

bool IndexBodyTextInBackground(CDatabase& db, qint32 msgId, const QString& indexText, QObject* context,
                               std::function<void(bool committed)> done)
{
    if (!db.hasBodyIndexTable() || !db.backgroundWrites())
        return false;
    writeSlices(db, std::make_shared<std::vector<std::vector<StoreStatement>>>(BodyIndexSlices(msgId, indexText)), 0,
                QPointer<QObject>(context), std::move(done));
    return true;
}

void IndexMessageBody(CDatabase& db, qint32 msgId, const QString& fileText)
{
    if (db.hasBodyIndexTable())
        IndexBodyText(db, msgId, BodyIndexText(fileText));
}

namespace {

constexpr int ReadSlice = 250;   // bodies read by one worker job
constexpr int MostPerCommit = 128;
// How many texts one commit writes: adapted to what the last commits took,
// so that one of them holds the loop for a few milliseconds at most.
int g_perCommit = 16;

// Keeps the connection's commits from waiting for the disk while it lives.
// The index's rows and how far the build got commit together, so a crash
// loses at most the last few commits of the build, which the next start
// redoes; the store is never inconsistent. Every other commit keeps the
// full wait.
class RelaxedSync {
public:
    explicit RelaxedSync(CDatabase& db) : m_db(db) { m_db.Execute(QStringLiteral("PRAGMA synchronous=NORMAL")); }
    ~RelaxedSync() { m_db.Execute(QStringLiteral("PRAGMA synchronous=FULL")); }
    RelaxedSync(const RelaxedSync&) = delete;
    RelaxedSync& operator=(const RelaxedSync&) = delete;

private:
    CDatabase& m_db;
};

using BodyTexts = std::vector<std::pair<qint64, QString>>;

void buildSlice(QPointer<QObject> context, qint64 after);

// Writes the texts from `from` on, a few in one statement and commit, and
// the rest in later events of the loop; then reads the next slice. A text
// already in the index was saved meanwhile, with its newer body: it stays.
void writeTexts(QPointer<QObject> context, std::shared_ptr<const BodyTexts> texts, size_t from)
{
    CDatabase& d = TheDatabase();
    if (!context || !d.hasBodyIndexTable() || d.bodyIndexComplete())
        return;
    const size_t to = std::min(texts->size(), from + size_t(g_perCommit));
    QElapsedTimer took;
    took.start();
    {
        RelaxedSync sync(d);
        TransactionGuard transaction(d);
        if (!transaction.active())
            return;
        // One statement for all: each statement on the index flushes its
        // pending terms to disk. A text is looked for by its rowid: a NOT IN
        // would read the whole index each time.
        QString values;
        QVariantList params;
        params.reserve(int(2 * (to - from)));
        for (size_t i = from; i < to; ++i) {
            values += i == from ? QStringLiteral("(?, ?)") : QStringLiteral(", (?, ?)");
            params << (*texts)[i].first << (*texts)[i].second;
        }
        if (d.Execute(QStringLiteral("INSERT INTO MsgSearchBody (rowid, Body) SELECT column1, column2 FROM (VALUES ") + values
                          + QStringLiteral(") WHERE NOT EXISTS (SELECT 1 FROM MsgSearchBody WHERE MsgSearchBody.rowid = column1)"),
                      params)
                != 0
            || d.Execute(QStringLiteral("INSERT OR REPLACE INTO MsgSearchState (Name, Value) VALUES ('BodyBuiltTo', ?)"),
                         {(*texts)[to - 1].first})
                != 0
            || !transaction.commit())
            return;   // reported; the next start goes on from the last commit
    }
    const qint64 ms = took.elapsed();
    if (ms < 2 && g_perCommit < MostPerCommit)
        g_perCommit *= 2;
    else if (ms > 6 && g_perCommit > 1)
        g_perCommit /= 2;
    if (to < texts->size())
        QTimer::singleShot(0, context.data(), [context, texts, to] { writeTexts(context, texts, to); });
    else
        buildSlice(context, texts->back().first);
}

// One slice of the build: the next messages after `after`, their files read
// on a worker, their texts written back here.
void buildSlice(QPointer<QObject> context, qint64 after)
{
    CDatabase& db = TheDatabase();
    if (!context || !db.hasBodyIndexTable() || db.bodyIndexComplete())
        return;
    RecordsetPtr rs = db.OpenRecordset(
        QStringLiteral("SELECT MsgID, ForumID FROM Messages WHERE MsgID > ? ORDER BY MsgID LIMIT ") + QString::number(ReadSlice),
        {after});
    if (!rs)
        return;   // reported; the next start tries again
    std::vector<std::pair<qint64, QString>> files;
    for (; !rs->eof(); rs->MoveNext()) {
        const qint32 msgId = rs->Field(0).toInt();
        files.emplace_back(msgId, CMessage::BodyFilePath(rs->Field(1).toInt(), msgId));
    }
    if (files.empty()) {
        db.MarkBodyIndexComplete();
        LogEvent(QStringLiteral("Built the body search index"));
        return;
    }
    Async::run(
        context.data(),
        [files] {
            BodyTexts texts;
            texts.reserve(files.size());
            for (const auto& [msgId, path] : files)
                texts.emplace_back(msgId, SearchableBodyText(path).toUpper());
            return texts;
        },
        [context](Async::Outcome<BodyTexts> outcome) {
            if (!outcome.ok()) {
                LogError(QStringLiteral("BuildBodySearchIndex"), outcome.error);
                return;
            }
            writeTexts(context, std::make_shared<const BodyTexts>(std::move(*outcome.value)), 0);
        });
}

}   // namespace

void BuildBodySearchIndex(QObject* context)
{
    CDatabase& db = TheDatabase();
    if (!db.hasBodyIndexTable() || db.bodyIndexComplete())
        return;
    LogEvent(QStringLiteral("Building the body search index"));
    buildSlice(QPointer<QObject>(context), db.bodyIndexBuiltTo());
}
