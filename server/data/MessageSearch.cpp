#include "MessageSearch.h"
#include "Database.h"
#include "Message.h"
#include "NamedQuery.h"
#include "SqlConnection.h"
#include "common/Async.h"
#include "common/Logs.h"
#include "common/PlainText.h"
#include "common/fs/Fs.h"

#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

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

SearchRead SearchMessagesRead(const CDatabase& db, int boardId, const QString& subjectText, const QString& confs)
{
    if (!db.hasSubjectIndex() || !IndexCanFind(subjectText))
        return namedRead(db, QStringLiteral("Search"), {boardId, subjectText, confs});

    QVariantList params;
    params << phraseOf(subjectText);
    params << boardId << QStringLiteral("%") + EscapeLike(subjectText) + QStringLiteral("%");
    QString list;
    for (const QString& item : confs.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        bool ok = false;
        const qint64 id = item.toLongLong(&ok);
        if (!ok)
            continue;
        list += list.isEmpty() ? QStringLiteral("?") : QStringLiteral(", ?");
        params << id;
    }
    if (list.isEmpty())
        list = QStringLiteral("NULL");
    return {QStringLiteral("SELECT DISTINCT m.ForumID, m.PostDate, m.Subject, m.MsgID"
                           " FROM Messages m INNER JOIN Forums f ON f.ForumID = m.ForumID"
                           " WHERE m.MsgID IN (SELECT rowid FROM MsgSearchSubject WHERE MsgSearchSubject MATCH ?)"
                           " AND f.BoardID = ? AND m.Verified <> 0"
                           " AND UPPER(m.Subject) LIKE UPPER(?) ESCAPE '\\'"
                           " AND m.ForumID IN (")
                + list + QStringLiteral(") ORDER BY m.ForumID, m.PostDate DESC, m.MsgID DESC"),
            params, QStringLiteral("CDatabase.OpenRecordset")};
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
    return SearchRead{QStringLiteral("SELECT rowid FROM MsgSearchBody WHERE MsgSearchBody MATCH ?1"
                                     " UNION SELECT rowid FROM MsgSearchSubject WHERE MsgSearchSubject MATCH ?1"),
                      {phraseOf(text)},
                      QStringLiteral("CDatabase.OpenRecordset")};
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

void IndexMessageBody(CDatabase& db, qint32 msgId, const QString& fileText)
{
    if (!db.hasBodyIndexTable())
        return;
    if (db.Execute(QStringLiteral("DELETE FROM MsgSearchBody WHERE rowid = ?"), {msgId}) != 0
        || db.Execute(QStringLiteral("INSERT INTO MsgSearchBody (rowid, Body) VALUES (?, ?)"),
                      {msgId, PlainTextFromHtml(fileText).toUpper()})
            != 0)
        throw RuntimeError(ErrNo::DbEngine, QStringLiteral("The message could not be added to the search index"));
}

namespace {

constexpr int BuildSlice = 250;

// One slice of the build: the next messages after `after`, their files read
// on a worker, their texts written back here; then the next slice.
void buildSlice(QPointer<QObject> context, qint64 after)
{
    CDatabase& db = TheDatabase();
    if (!context || !db.hasBodyIndexTable() || db.bodyIndexComplete())
        return;
    RecordsetPtr rs = db.OpenRecordset(
        QStringLiteral("SELECT MsgID, ForumID FROM Messages WHERE MsgID > ? ORDER BY MsgID LIMIT ") + QString::number(BuildSlice),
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
            std::vector<std::pair<qint64, QString>> texts;
            texts.reserve(files.size());
            for (const auto& [msgId, path] : files)
                texts.emplace_back(msgId, SearchableBodyText(path).toUpper());
            return texts;
        },
        [context](Async::Outcome<std::vector<std::pair<qint64, QString>>> outcome) {
            CDatabase& d = TheDatabase();
            if (!outcome.ok()) {
                LogError(QStringLiteral("BuildBodySearchIndex"), outcome.error);
                return;
            }
            if (!d.hasBodyIndexTable() || d.bodyIndexComplete())
                return;
            const qint64 last = outcome.value->back().first;
            TransactionGuard transaction(d);
            if (!transaction.active())
                return;
            // A body saved meanwhile is in already, with its newer text.
            for (const auto& [msgId, text] : *outcome.value)
                if (d.Execute(QStringLiteral("INSERT INTO MsgSearchBody (rowid, Body) SELECT ?, ?"
                                             " WHERE NOT EXISTS (SELECT 1 FROM MsgSearchBody WHERE rowid = ?)"),
                              {msgId, text, msgId})
                    != 0)
                    return;
            if (d.Execute(QStringLiteral("INSERT OR REPLACE INTO MsgSearchState (Name, Value) VALUES ('BodyBuiltTo', ?)"),
                          {last})
                    != 0
                || !transaction.commit())
                return;
            buildSlice(context, last);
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
