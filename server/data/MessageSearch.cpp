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
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// An FTS5 phrase of the upper-cased text: inside double quotes every
// character is text (a double quote is written twice), so the operators
// of the query language (AND, OR, NEAR, *, ^, :, -, parentheses) mean
// nothing; the trigrams of the phrase find it as a substring.
QString phraseOf(const QString& text)
{
    return QLatin1Char('"') + text.toUpper().replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

// Where the code points of `upper` start, and its end last; a lone
// surrogate counts as a code point, as in IndexCanFind.
std::vector<qsizetype> codePointStarts(const QString& upper)
{
    std::vector<qsizetype> starts;
    for (qsizetype i = 0; i < upper.size(); ++i)
        if (!upper.at(i).isLowSurrogate() || i == 0 || !upper.at(i - 1).isHighSurrogate())
            starts.push_back(i);
    starts.push_back(upper.size());
    return starts;
}

// The trigrams (three code points) of the upper-cased text, one for each
// code point that starts one, in their order.
QStringList trigramsAt(const QString& upper, const std::vector<qsizetype>& starts)
{
    QStringList out;
    for (size_t i = 0; i + 3 < starts.size(); ++i)
        out << upper.mid(starts[i], starts[i + 3] - starts[i]);
    return out;
}

// The distinct trigrams of the upper-cased text, in their order.
QStringList trigramsOf(const QString& text)
{
    const QString upper = text.toUpper();
    QStringList out;
    for (const QString& trigram : trigramsAt(upper, codePointStarts(upper)))
        if (!out.contains(trigram))
            out << trigram;
    return out;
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

// The index's MATCH for subjects (or bodies) holding the upper-cased text,
// from the counts of its trigrams: the stretches of the text whose trigrams
// are all as rare as its second rarest, each a phrase, all of them
// required. Each stretch holds a rare trigram; a phrase keeps its trigrams
// in the text's order, which numbered subjects ("Topic 9999", "Re: reply
// 99990") share much less often than the trigrams themselves, and reads no
// other list of the index than theirs. `listed` is how many entries those
// lists hold together.
QString rareStretchesMatch(const QString& upper, const std::vector<qsizetype>& starts, const QStringList& trigrams,
                           const std::vector<qint64>& counts, qint64* listed)
{
    // The second smallest count among distinct trigrams (the smallest when
    // there is only one).
    std::vector<std::pair<qint64, QString>> distinct;
    for (qsizetype i = 0; i < trigrams.size(); ++i)
        if (std::none_of(distinct.cbegin(), distinct.cend(), [&](const auto& d) { return d.second == trigrams[i]; }))
            distinct.emplace_back(counts[size_t(i)], trigrams[i]);
    std::stable_sort(distinct.begin(), distinct.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const qint64 bound = distinct.at(std::min<size_t>(1, distinct.size() - 1)).first;
    *listed = 0;
    for (const auto& d : distinct)
        if (d.first <= bound)
            *listed += d.first;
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
        match += QLatin1Char('"') + upper.mid(starts[i], starts[last + 3] - starts[i]).replace(QLatin1Char('"'), QLatin1String("\"\""))
            + QLatin1Char('"');
        i = last + 1;
    }
    return match;
}

// The index's MATCH for subjects (or bodies) holding the text, when every
// count is known (rareStretchesMatch); without every count, the whole text
// as a phrase.
QString matchOf(TrigramIndex index, const QString& text)
{
    const QString upper = text.toUpper();
    const std::vector<qsizetype> starts = codePointStarts(upper);
    const QStringList trigrams = trigramsAt(upper, starts);
    const std::optional<std::vector<qint64>> counts = knownCounts(index, trigrams);
    if (!counts)
        return phraseOf(text);
    qint64 listed = 0;
    return rareStretchesMatch(upper, starts, trigrams, *counts, &listed);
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

}   // namespace

bool IndexCanFind(const QString& text)
{
    const QString upper = text.toUpper();
    qsizetype points = 0;
    for (qsizetype i = 0; i < upper.size() && points < 3; ++i)
        if (!upper.at(i).isLowSurrogate())
            ++points;
    return points >= 3;
}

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

}   // namespace

namespace {

// The rows of the named query "Search" among the messages that the statement
// `candidates` names by their column "id" (its bound values in `params`,
// first): the same columns, comparisons and order. The candidates come
// first (CROSS JOIN keeps that order), each found by its rowid: with the
// conferences first, each candidate was looked for again in every
// conference asked for. Joined, not listed with IN: the list was copied into
// a table of its own first for every search. The candidates name each
// message once, so no row comes twice; upper_like is the query's LIKE
// without the upper-cased copy of every subject.
SearchRead searchAmong(const QString& candidates, QVariantList params, int boardId, const QString& subjectText,
                       const QString& confs)
{
    params << boardId << QStringLiteral("%") + EscapeLike(subjectText) + QStringLiteral("%");
    QString list;
    // The ids apart by white space, read by hand: every search comes here.
    for (qsizetype at = 0; at < confs.size();) {
        if (confs.at(at).isSpace()) {
            ++at;
            continue;
        }
        const qsizetype from = at;
        while (at < confs.size() && !confs.at(at).isSpace())
            ++at;
        bool ok = false;
        const qint64 id = QStringView(confs).sliced(from, at - from).toLongLong(&ok);
        if (!ok)
            continue;
        list += list.isEmpty() ? QStringLiteral("?") : QStringLiteral(", ?");
        params << id;
    }
    if (list.isEmpty())
        list = QStringLiteral("NULL");
    return {QStringLiteral("SELECT m.ForumID, m.PostDate, m.Subject, m.MsgID FROM (") + candidates
                + QStringLiteral(") c CROSS JOIN Messages m CROSS JOIN Forums f"
                                 " WHERE m.MsgID = c.id AND f.ForumID = m.ForumID AND f.BoardID = ? AND m.Verified <> 0"
                                 " AND upper_like(m.Subject, UPPER(?))"
                                 " AND m.ForumID IN (")
                + list + QStringLiteral(") ORDER BY m.ForumID, m.PostDate DESC, m.MsgID DESC"),
            params, QStringLiteral("CDatabase.OpenRecordset")};
}

const QString SubjectCandidates = QStringLiteral("SELECT rowid AS id FROM MsgSearchSubject WHERE MsgSearchSubject MATCH ?");

const QString BodyCandidates = QStringLiteral("SELECT rowid AS id FROM MsgSearchBody WHERE MsgSearchBody MATCH ?"
                                              " UNION SELECT rowid FROM MsgSearchSubject WHERE MsgSearchSubject MATCH ?");

QVariantList bodyCandidatesParams(const QString& text)
{
    return {matchOf(TrigramIndex::Bodies, text), matchOf(TrigramIndex::Subjects, text)};
}

}   // namespace

SearchRead SearchMessagesRead(const CDatabase& db, int boardId, const QString& subjectText, const QString& confs)
{
    if (!db.hasSubjectIndex() || !IndexCanFind(subjectText))
        return namedRead(db, QStringLiteral("Search"), {boardId, subjectText, confs});
    const QString upper = subjectText.toUpper();
    const std::vector<qsizetype> starts = codePointStarts(upper);
    const QStringList trigrams = trigramsAt(upper, starts);
    const std::optional<std::vector<qint64>> counts = knownCounts(TrigramIndex::Subjects, trigrams);
    if (!counts)
        return searchAmong(SubjectCandidates, {phraseOf(subjectText)}, boardId, subjectText, confs);
    qint64 listed = 0;
    const QString stretches = rareStretchesMatch(upper, starts, trigrams, *counts, &listed);
    // The word index when its lists are no longer than the trigrams' would
    // be: a word's lists hold only the subjects that have it.
    if (db.hasSubjectWordIndex())
        if (const std::optional<WordLookup> word = wordLookupOf(starts, upper, *counts); word && word->bound <= listed)
            return searchAmong(QStringLiteral("SELECT rowid AS id FROM MsgSearchSubjectWords WHERE MsgSearchSubjectWords MATCH ?"),
                               {word->match}, boardId, subjectText, confs);
    return searchAmong(SubjectCandidates, {stretches}, boardId, subjectText, confs);
}

std::optional<SearchRead> BodySearchRowsRead(const CDatabase& db, int boardId, const QString& text, const QString& confs)
{
    if (!db.hasBodyIndex() || !db.hasSubjectIndex() || !IndexCanFind(text))
        return std::nullopt;
    return searchAmong(BodyCandidates, bodyCandidatesParams(text), boardId, QString(), confs);
}

std::optional<SearchRead> TrigramCountsRead(const CDatabase& db, TrigramIndex index, const QString& text)
{
    if (index == TrigramIndex::Subjects ? !db.hasSubjectIndex() : !db.hasBodyIndex())
        return std::nullopt;
    TrigramCounts& known = countsOf(index);
    QVariantList terms;
    {
        std::lock_guard lock(known.mutex);
        if (known.unavailable)
            return std::nullopt;
        for (const QString& t : trigramsOf(text))
            if (isAscii(t) && !known.counts.contains(t))
                terms << t.toLower();
    }
    if (terms.isEmpty())
        return std::nullopt;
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
    const SearchRead read = SearchMessagesRead(db, boardId, subjectText, confs);
    return db.OpenRecordset(read.sql, read.params);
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
    return SearchRead{BodyCandidates, bodyCandidatesParams(text), QStringLiteral("CDatabase.OpenRecordset")};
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
    if (db.Execute(QStringLiteral("DELETE FROM MsgSearchBody WHERE rowid = ?"), {msgId}) != 0
        || db.Execute(QStringLiteral("INSERT INTO MsgSearchBody (rowid, Body) VALUES (?, ?)"), {msgId, indexText}) != 0)
        throw RuntimeError(ErrNo::DbEngine, QStringLiteral("The message could not be added to the search index"));
}

bool IndexBodyTextInBackground(CDatabase& db, qint32 msgId, const QString& indexText, QObject* context,
                               std::function<void(bool committed)> done)
{
    if (!db.hasBodyIndexTable())
        return false;
    std::vector<StoreStatement> statements{
        {QStringLiteral("DELETE FROM MsgSearchBody WHERE rowid = ?"), {msgId}},
        {QStringLiteral("INSERT INTO MsgSearchBody (rowid, Body) VALUES (?, ?)"), {msgId, indexText}},
    };
    return db.WriteInBackground(std::move(statements), context,
                                [done = std::move(done)](bool committed, const std::vector<qint64>&) { done(committed); });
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
