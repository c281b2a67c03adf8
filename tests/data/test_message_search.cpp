#include "DataFixture.h"
#include "QtPrinters.h"
#include "server/data/Database.h"
#include "server/data/MessageSearch.h"
#include "common/PlainText.h"
#include "server/data/ReadConnections.h"
#include "server/data/Message.h"
#include "server/settings/Settings.h"
#include "common/fs/Fs.h"
#include "support/TestApp.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>

#include <QRandomGenerator>

#include <thread>

namespace {

// The subject search through its index against the plain scan of the named
// query "Search", on a generated board with case and non-ASCII subjects.
class MessageSearchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder.makeEmbedded({QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name) VALUES (1, 'b', 'B')"),
                             QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name) VALUES (2, 'c', 'C')"),
                             QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (1, 1, 'one', 1, 1)"),
                             QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (2, 1, 'two', 1, 1)"),
                             QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (3, 2, 'other', 1, 1)")});
        // Rows made before the index exists: the first open indexes them.
        {
            SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("fixture-rows"));
            SqlFailure f;
            ASSERT_TRUE(c.openSqlite(folder.path(QStringLiteral("PARLORIX.DB")), false, &f));
            for (int i = 0; i < 300; ++i)
                ASSERT_GE(c.exec(QStringLiteral("INSERT INTO Messages (ForumID, UserID, Subject, Verified) VALUES (?, 1, ?, ?)"),
                                 {1 + i % 3, subjectFor(i), i % 7 == 0 ? 0 : 1}, &f),
                          0);
        }
        db.setFolder(folder.path(QString()));
        db.setBackgroundWrites(false);
        ASSERT_TRUE(db.OpenDB(true));
        ASSERT_TRUE(db.hasSubjectIndex());
    }
    static QString subjectFor(int i)
    {
        static const QStringList words = {QStringLiteral("Åsa"), QStringLiteral("åsa"), QStringLiteral("Straße"), QStringLiteral("STRASSE"),
                                          QStringLiteral("apple"), QStringLiteral("APPLE pie"), QStringLiteral("100% sure"),
                                          QStringLiteral("a_b"), QStringLiteral("say \"hi\""), QStringLiteral("Çà et là"),
                                          QStringLiteral("Grüße"), QStringLiteral("plain")};
        return words[i % words.size()] + QLatin1Char(' ') + words[(i / words.size()) % words.size()] + QStringLiteral(" #")
            + QString::number(i);
    }
    static QStringList rows(RecordsetPtr rs)
    {
        QStringList out;
        for (; rs && !rs->eof(); rs->MoveNext())
            out << rs->Field(QStringLiteral("MsgID")).toString() + QLatin1Char(' ') + rs->Field(QStringLiteral("Subject")).toString();
        return out;
    }
    // The same rows as the scan before the trigram counts of the text are
    // known (the whole text is looked up) and after (its rarest parts, or
    // one of its words).
    void expectSameAsScan(const QString& text, const QString& confs = QStringLiteral("1 2 3"))
    {
        const QStringList scan = rows(db.Query(QStringLiteral("Search"), 1, text, confs));
        EXPECT_EQ(rows(SearchMessages(db, 1, text, confs)), scan) << text.toStdString();
        learnCounts(text);
        EXPECT_EQ(rows(SearchMessages(db, 1, text, confs)), scan) << text.toStdString() << " (counts known)";
    }
    void learnCounts(const QString& text)
    {
        if (const std::optional<SearchRead> read = TrigramCountsRead(db, TrigramIndex::Subjects, text)) {
            RecordsetPtr rs = db.OpenRecordset(read->sql, read->params);
            KeepTrigramCounts(TrigramIndex::Subjects, *read, rs.get());
        }
    }

    DataFolder folder;
    CDatabase db;
};

TEST_F(MessageSearchTest, SameRowsAsThePlainScan)
{
    // Words that start after a separator, whole or cut by the text's end,
    // beside letters the word index may read otherwise than Qt does.
    const QStringList texts = {QStringLiteral("åsa"), QStringLiteral("ÅSA"), QStringLiteral("strasse"), QStringLiteral("straße"),
                               QStringLiteral("STRASSE #1"), QStringLiteral("apple"), QStringLiteral("pie"),
                               QStringLiteral("100%"), QStringLiteral("0% s"), QStringLiteral("a_b"), QStringLiteral("\"hi\""),
                               QStringLiteral("çà"), QStringLiteral("GRÜSSE"), QStringLiteral("ab"), QStringLiteral("#"),
                               QStringLiteral("nothing at all"), QString(), QStringLiteral("apple pie"), QStringLiteral("e pi"),
                               QStringLiteral("% sure"), QStringLiteral("0% sure #"), QStringLiteral("a_b pla"),
                               QStringLiteral("e straß"), QStringLiteral("Åsa stras"), QStringLiteral("#10"), QStringLiteral("# 12"),
                               QStringLiteral("y \"hi\" #13"), QStringLiteral("ße app"), QStringLiteral("t là")};
    for (const QString& t : texts)
        expectSameAsScan(t);
    learnCounts(QStringLiteral("APPLE pie"));
    EXPECT_TRUE(SearchMessagesRead(db, 1, QStringLiteral("APPLE pie"), QStringLiteral("1")).sql.contains(QStringLiteral("MsgSearchSubjectWords")));
    expectSameAsScan(QStringLiteral("apple"), QStringLiteral("2"));
    // Lists of conferences as the named query reads them, or refuses them.
    for (const char* confs : {" 01\t2 ", "2 2 1", "1 -2", "1\u00a02", "+1", "1 x", "1 1234567890123456789", "1 -", ""}) {
        SCOPED_TRACE(confs);
        expectSameAsScan(QStringLiteral("apple"), QString::fromUtf8(confs));
    }
    EXPECT_FALSE(rows(SearchMessages(db, 1, QStringLiteral("åsa"), QStringLiteral("1 2"))).isEmpty());
    EXPECT_TRUE(rows(SearchMessages(db, 1, QStringLiteral("åsa"), QStringLiteral("3"))).isEmpty());   // another board's
}

TEST_F(MessageSearchTest, IndexFollowsEveryWriter)
{
    const qint64 added = db.Insert(QStringLiteral("INSERT INTO Messages (ForumID, UserID, Subject, Verified) VALUES (1, 1, ?, 1)"),
                                   {QStringLiteral("Fresh Zebra")}, QStringLiteral("MsgID"));
    ASSERT_GT(added, 0);
    expectSameAsScan(QStringLiteral("zebra"));
    expectSameAsScan(QStringLiteral("h zeb"));   // through the word index too
    EXPECT_EQ(rows(SearchMessages(db, 1, QStringLiteral("zebra"), QStringLiteral("1"))).size(), 1);
    EXPECT_EQ(rows(SearchMessages(db, 1, QStringLiteral("h zeb"), QStringLiteral("1"))).size(), 1);

    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Messages SET Subject = 'Quiet okapi' WHERE MsgID = ?"), {added}), 0);
    EXPECT_TRUE(rows(SearchMessages(db, 1, QStringLiteral("zebra"), QStringLiteral("1"))).isEmpty());
    EXPECT_TRUE(rows(SearchMessages(db, 1, QStringLiteral("h zeb"), QStringLiteral("1"))).isEmpty());
    expectSameAsScan(QStringLiteral("okapi"));
    expectSameAsScan(QStringLiteral("t okapi"));

    {   // a writer's rollback takes its index rows with it
        TransactionGuard t(db);
        db.Execute(QStringLiteral("DELETE FROM Messages WHERE MsgID = ?"), {added});
    }
    expectSameAsScan(QStringLiteral("okapi"));
    EXPECT_EQ(rows(SearchMessages(db, 1, QStringLiteral("okapi"), QStringLiteral("1"))).size(), 1);
    ASSERT_EQ(db.Execute(QStringLiteral("DELETE FROM Messages WHERE MsgID = ?"), {added}), 0);
    EXPECT_TRUE(rows(SearchMessages(db, 1, QStringLiteral("okapi"), QStringLiteral("1"))).isEmpty());
    EXPECT_TRUE(rows(SearchMessages(db, 1, QStringLiteral("t okapi"), QStringLiteral("1"))).isEmpty());

    // A random mix, then the same answers as the scan after reopening.
    QRandomGenerator rng(5);
    for (int i = 0; i < 50; ++i)
        db.Execute(QStringLiteral("UPDATE Messages SET Subject = ? WHERE MsgID = ?"),
                   {subjectFor(int(rng.bounded(1000))), int(rng.bounded(300)) + 1});
    db.CloseDB();
    ASSERT_TRUE(db.OpenDB(true));
    for (const char* t : {"åsa", "strasse", "apple pie", "#12", "e pie #1"})
        expectSameAsScan(QString::fromUtf8(t));
}

// A word index made before it had its lists of word starts is made again on
// open, once, whole, and kept by the writers from then on.
TEST_F(MessageSearchTest, AnOlderWordIndexIsRebuiltOnceOnOpen)
{
    const auto single = [&](const QString& sql) {
        RecordsetPtr rs = db.OpenRecordset(sql, {});
        return rs && !rs->eof() ? rs->Field(0) : QVariant();
    };
    db.CloseDB();
    {   // the older index, its triggers and none of the subjects: answers from it would be wrong
        SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("older-words"));
        SqlFailure f;
        ASSERT_TRUE(c.openSqlite(folder.path(QStringLiteral("PARLORIX.DB")), false, &f));
        for (const char* sql :
             {"DROP TRIGGER MsgSearchSubjectWords_Insert", "DROP TRIGGER MsgSearchSubjectWords_Delete", "DROP TRIGGER MsgSearchSubjectWords_Update",
              "DROP TABLE MsgSearchSubjectWords",
              "CREATE VIRTUAL TABLE MsgSearchSubjectWords USING fts5(Subject, tokenize='unicode61 remove_diacritics 0')",
              "CREATE TRIGGER MsgSearchSubjectWords_Insert AFTER INSERT ON Messages BEGIN "
              "INSERT INTO MsgSearchSubjectWords (rowid, Subject) VALUES (new.MsgID, upper(new.Subject)); END"})
            ASSERT_GE(c.exec(QString::fromUtf8(sql), {}, &f), 0) << sql << " " << f.messages.value(0).toStdString();
    }
    ASSERT_TRUE(db.OpenDB(true));
    ASSERT_TRUE(db.hasSubjectWordIndex());
    EXPECT_TRUE(single(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'MsgSearchSubjectWords'")).toString().contains(QStringLiteral("prefix=")));
    EXPECT_EQ(single(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'MsgSearchSubjectWords%'")).toInt(), 3);
    EXPECT_EQ(single(QStringLiteral("SELECT count(*) FROM MsgSearchSubjectWords")).toInt(), 300);
    // Word starts of three, four and five characters, and whole words.
    for (const char* t : {"e pla", "e plai", "y \"hi\" #13", "e straß", "Åsa stras", "a_b plain ", "0% sure #1"})
        expectSameAsScan(QString::fromUtf8(t));

    // A row of the index's own shows that the next open leaves it be.
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO MsgSearchSubjectWords (rowid, Subject) VALUES (100000, 'MARK')")), 0);
    db.CloseDB();
    ASSERT_TRUE(db.OpenDB(true));
    EXPECT_EQ(single(QStringLiteral("SELECT count(*) FROM MsgSearchSubjectWords WHERE MsgSearchSubjectWords MATCH 'MARK'")).toInt(), 1);
    ASSERT_GT(db.Insert(QStringLiteral("INSERT INTO Messages (ForumID, UserID, Subject, Verified) VALUES (1, 1, 'Plaice Zebra', 1)"), {},
                        QStringLiteral("MsgID")),
              0);
    expectSameAsScan(QStringLiteral("e zebr"));
    EXPECT_EQ(rows(SearchMessages(db, 1, QStringLiteral("e zebr"), QStringLiteral("1"))).size(), 1);
}

// upper_like(t, p), the check of every candidate, answers as
// upper(t) LIKE p ESCAPE '\' does, for texts of ASCII or not, with zero
// bytes, and patterns with escapes, other wildcards or letters in lower case.
TEST_F(MessageSearchTest, UpperLikeAnswersAsLike)
{
    const QStringList texts = {QStringLiteral("Topic 999 of conference 2"), QStringLiteral("100% sure_ok \\ back"), QStringLiteral("Straße"),
                               QStringLiteral("Åsa and apple"), QStringLiteral("ıſ dotless"), QString(), QStringLiteral("plain")};
    const QStringList patterns = {QStringLiteral("%TOPIC 999%"), QStringLiteral("%topic 999%"), QStringLiteral("%100\\%%"),
                                  QStringLiteral("%E\\_O%"), QStringLiteral("%\\\\%"), QStringLiteral("%STRASSE%"), QStringLiteral("%ÅSA%"),
                                  QStringLiteral("%IS%"), QStringLiteral("%%"), QStringLiteral("%T_PIC%"), QStringLiteral("TOPIC%"),
                                  QStringLiteral("%PLAIN"), QStringLiteral("%PLAIN\\%"), QStringLiteral("%N%"), QStringLiteral("%")};
    const auto ask = [&](const QString& sql, const QVariantList& args) {
        RecordsetPtr rs = db.OpenRecordset(sql, args);
        return rs && !rs->eof() ? rs->Field(0) : QVariant(QStringLiteral("failed"));
    };
    for (const QString& t : texts)
        for (const QString& p : patterns) {
            const QVariant like = ask(QStringLiteral("SELECT upper(?) LIKE ? ESCAPE '\\'"), {t.isNull() ? QVariant() : QVariant(t), p});
            EXPECT_EQ(ask(QStringLiteral("SELECT upper_like(?, ?)"), {t.isNull() ? QVariant() : QVariant(t), p}), like)
                << t.toStdString() << " " << p.toStdString();
        }
    // Zero bytes end either text for LIKE.
    for (const char* sql : {"SELECT upper_like('ab' || char(0) || 'cd', '%CD%'), upper('ab' || char(0) || 'cd') LIKE '%CD%'",
                            "SELECT upper_like('ab' || char(0) || 'é', '%AB%'), upper('ab' || char(0) || 'é') LIKE '%AB%'",
                            "SELECT upper_like('abcd', '%B' || char(0) || 'X%'), upper('abcd') LIKE '%B' || char(0) || 'X%'"}) {
        RecordsetPtr rs = db.OpenRecordset(QString::fromUtf8(sql));
        ASSERT_TRUE(rs && !rs->eof()) << sql;
        EXPECT_EQ(rs->Field(0).toInt(), rs->Field(1).toInt()) << sql;
    }
}

// The build of the body index for messages saved before it existed: every
// body goes in as the search compares it, a text saved meanwhile stays, it
// goes on from where an earlier start stopped, and leaves every later
// commit waiting for the disk again.
TEST_F(MessageSearchTest, BodyIndexBuildAddsTheOlderBodies)
{
    testsupport::app();
    ASSERT_FALSE(db.bodyIndexComplete());
    const QString savedMessagePath = MessagePath;
    MessagePath = folder.path(QStringLiteral("confs")) + QLatin1Char('/');
    for (int id = 1; id <= 300; ++id) {
        if (id % 50 == 7)
            continue;   // no body file: in the index without text
        const QString path = CMessage::BodyFilePath(1 + (id - 1) % 3, id);
        QDir().mkpath(QFileInfo(path).path());
        Fs::replaceAtomically(path, QStringLiteral("<p>Body of <b>message</b> %1 &amp; Straße</p>").arg(id).toUtf8());
    }
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT OR REPLACE INTO MsgSearchState (Name, Value) VALUES ('BodyBuiltTo', 20)")), 0);
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO MsgSearchBody (rowid, Body) VALUES (150, 'SAVED MEANWHILE')")), 0);

    CDatabase* const savedDatabase = oDatabase;
    oDatabase = &db;
    QObject context;
    BuildBodySearchIndex(&context);
    const QDeadlineTimer deadline(60000);
    while (!db.bodyIndexComplete() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    oDatabase = savedDatabase;
    MessagePath = savedMessagePath;
    ASSERT_TRUE(db.bodyIndexComplete());

    std::map<qint64, QString> indexed;
    for (RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT rowid, Body FROM MsgSearchBody")); rs && !rs->eof(); rs->MoveNext())
        indexed[rs->Field(0).toLongLong()] = rs->Field(1).toString();
    EXPECT_EQ(indexed.size(), 280u);    // 21 to 300
    EXPECT_EQ(indexed.count(20), 0u);   // done by an earlier start
    EXPECT_EQ(indexed[150], QStringLiteral("SAVED MEANWHILE"));
    EXPECT_EQ(indexed[57], QString());
    for (const qint64 id : {21, 149, 151, 300})
        EXPECT_EQ(indexed[id], PlainTextFromHtml(QStringLiteral("<p>Body of <b>message</b> %1 &amp; Straße</p>").arg(id)).toUpper());
    EXPECT_TRUE(indexed[300].startsWith(QStringLiteral("BODY OF MESSAGE 300 & STRASSE")));
    RecordsetPtr sync = db.OpenRecordset(QStringLiteral("PRAGMA synchronous"));
    ASSERT_TRUE(sync && !sync->eof());
    EXPECT_EQ(sync->Field(0).toInt(), 2);   // FULL
    EXPECT_TRUE(folder.errors().isEmpty()) << folder.errors().toStdString();
}

// A long body goes into the index in slices, each in a transaction of its
// own: a search finds any of its text, at its end and across the slices'
// borders, and a write cut short between slices stays unseen until the
// id's next save replaces it. A deleted row takes every slice along, also
// through the trigger of a store made before there were slices.
TEST_F(MessageSearchTest, LongBodyIndexedInSlices)
{
    testsupport::app();
    ASSERT_EQ(db.Execute(QStringLiteral("DROP TRIGGER MsgSearchBody_Delete")), 0);
    ASSERT_EQ(db.Execute(QStringLiteral("CREATE TRIGGER MsgSearchBody_Delete AFTER DELETE ON Messages BEGIN "
                                        "DELETE FROM MsgSearchBody WHERE rowid = old.MsgID; END")),
              0);
    db.CloseDB();
    db.setBackgroundWrites(true);
    ASSERT_TRUE(db.OpenDB(true));
    db.MarkBodyIndexComplete();
    ASSERT_TRUE(db.hasBodyIndex());

    // Lines of numbered words with a letter outside the basic plane now and
    // then, so that slices end beside surrogate pairs too.
    const auto bodyText = [](const QString& word, int lines) {
        QString text;
        for (int i = 0; i < lines; ++i)
            text += QStringLiteral("%1 %2 \U0001F600 of a long mailed report.\r\n").arg(word).arg(i);
        return BodyIndexText(text);
    };
    const QString first = bodyText(QStringLiteral("Alpha"), 12000);
    const qint32 id = 301;
    const auto indexAhead = [&](const QString& text) {
        std::optional<bool> committed;
        QObject context;
        EXPECT_TRUE(IndexBodyTextInBackground(db, id, text, &context, [&](bool c) { committed = c; }));
        const QDeadlineTimer deadline(60000);
        while (!committed && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return committed.value_or(false);
    };
    const auto named = [&](const QString& text) {
        const std::optional<QSet<qint32>> ids = BodySearchCandidates(db, text);
        return ids && ids->contains(id);
    };
    const auto slices = [&] {
        return db.OpenRecordset(QStringLiteral("SELECT count(*) FROM MsgSearchBody WHERE rowid = ? OR rowid BETWEEN ? AND ?"),
                                {id, -(qint64(id) * BodyIndexSliceIds + BodyIndexSliceIds - 1), -(qint64(id) * BodyIndexSliceIds + 1)})
            ->Field(0)
            .toInt();
    };
    const std::vector<std::vector<StoreStatement>> writes = BodyIndexSlices(id, first);
    ASSERT_GE(writes.size(), 3u);

    // Cut short after its first slice: the text's start names an id whose
    // rows are not there, so no search answers with it.
    {
        TransactionGuard t(db);
        for (const StoreStatement& w : writes[0])
            ASSERT_EQ(db.Execute(w.sql, w.params), 0);
        ASSERT_TRUE(t.commit());
    }
    EXPECT_TRUE(named(QStringLiteral("ALPHA 3 ")));
    EXPECT_FALSE(named(QStringLiteral("ALPHA 11999 ")));
    const auto bodyRows = [&](const QString& text) {
        std::optional<SearchRead> read = BodySearchRowsRead(db, 1, text, QStringLiteral("1 2 3"));
        return read ? rows(db.OpenRecordset(read->sql, read->params)) : QStringList{QStringLiteral("no index")};
    };
    EXPECT_EQ(bodyRows(QStringLiteral("ALPHA 3 ")), QStringList());

    // The id's next save: the whole text, in slices, in place of the start.
    ASSERT_TRUE(indexAhead(first));
    EXPECT_EQ(slices(), int(writes.size()));
    ASSERT_GT(db.Insert(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, Subject, Verified) VALUES (?, 1, 1, 'long', 1)"),
                        {id}, QStringLiteral("MsgID")),
              0);
    EXPECT_EQ(bodyRows(QStringLiteral("ALPHA 11999 ")), QStringList({QStringLiteral("301 long")}));
    // Every border: a text across where the next slice starts and across
    // where this one ends, short and longer than a search asks the index
    // for; never half a surrogate pair.
    const auto piece = [&first](qsizetype from, qsizetype n) {
        from += first.at(from).isLowSurrogate() ? 1 : 0;
        qsizetype to = std::min(first.size(), from + n);
        to += to < first.size() && first.at(to).isLowSurrogate() ? 1 : 0;
        return first.mid(from, to - from);
    };
    qsizetype next = 0;
    for (size_t k = 0; k + 1 < writes.size(); ++k) {
        const QString slice = writes[k].back().params.value(1).toString();
        const qsizetype end = next + slice.size();
        next = first.indexOf(writes[k + 1].back().params.value(1).toString().left(200), next + 1);
        ASSERT_GT(next, 0);
        for (const qsizetype half : {10, 40, 3000}) {
            SCOPED_TRACE(QStringLiteral("slice %1, %2 either side").arg(k).arg(half).toStdString());
            EXPECT_TRUE(named(piece(next - half, 2 * half)));
            EXPECT_TRUE(named(piece(end - half, 2 * half)));
        }
    }
    EXPECT_FALSE(named(QStringLiteral("ALPHA 12000 ")));

    // Saved again with another text: nothing of the first is left.
    ASSERT_TRUE(indexAhead(bodyText(QStringLiteral("Beta"), 100)));
    EXPECT_EQ(slices(), 1);
    EXPECT_FALSE(named(QStringLiteral("ALPHA 11999 ")));
    EXPECT_TRUE(named(QStringLiteral("BETA 99 ")));
    ASSERT_TRUE(indexAhead(first));
    ASSERT_EQ(db.Execute(QStringLiteral("DELETE FROM Messages WHERE MsgID = ?"), {id}), 0);
    EXPECT_EQ(slices(), 0);
    EXPECT_TRUE(folder.errors().isEmpty()) << folder.errors().toStdString();
}

}   // namespace

namespace {

// Runs a read on a thread of its own, as the searches do.
RecordsetPtr readBeside(ReadConnections& readers, const SearchRead& read, SqlFailure* failure = nullptr)
{
    RecordsetPtr rs;
    SqlFailure f;
    std::thread([&] { rs = readers.query(read.sql, read.params, &f); }).join();
    if (failure)
        *failure = f;
    return rs;
}

// The read connections give the rows of the loop's connection from another
// thread, see each commit and nothing uncommitted, never write, and are all
// closed before the file may be replaced.
TEST_F(MessageSearchTest, ReadConnectionsReadTheLastCommitBesideTheLoop)
{
    std::shared_ptr<ReadConnections> readers = db.readConnections();
    ASSERT_TRUE(readers);
    for (const char* text : {"apple", "ab", ""}) {
        const SearchRead read = SearchMessagesRead(db, 1, QString::fromUtf8(text), QStringLiteral("1 2 3"));
        ASSERT_TRUE(readers->reserve());
        EXPECT_EQ(rows(readBeside(*readers, read)), rows(SearchMessages(db, 1, QString::fromUtf8(text), QStringLiteral("1 2 3"))))
            << text;
    }
    EXPECT_EQ(readers->openCount(), 1);   // one at a time needs one

    const SearchRead zebra = SearchMessagesRead(db, 1, QStringLiteral("zebra"), QStringLiteral("1"));
    qint64 added = 0;
    {   // what the loop has not committed is not seen, and does not block the read
        TransactionGuard t(db);
        added = db.Insert(QStringLiteral("INSERT INTO Messages (ForumID, UserID, Subject, Verified) VALUES (1, 1, 'Zebra', 1)"), {},
                          QStringLiteral("MsgID"));
        ASSERT_GT(added, 0);
        ASSERT_TRUE(readers->reserve());
        EXPECT_TRUE(rows(readBeside(*readers, zebra)).isEmpty());
        ASSERT_TRUE(t.commit());
    }
    ASSERT_TRUE(readers->reserve());
    EXPECT_EQ(rows(readBeside(*readers, zebra)), QStringList{QString::number(added) + QStringLiteral(" Zebra")});

    ASSERT_TRUE(readers->reserve());
    SqlFailure failure;
    EXPECT_FALSE(readBeside(*readers, {QStringLiteral("DELETE FROM Messages"), {}, QString()}, &failure));
    EXPECT_FALSE(failure.messages.isEmpty());
    EXPECT_EQ(rows(SearchMessages(db, 1, QStringLiteral("zebra"), QStringLiteral("1"))).size(), 1);

    // Compaction replaces the file: the old connections are closed first,
    // new ones read the new file.
    ASSERT_TRUE(db.Compact());
    EXPECT_EQ(readers->openCount(), 0);
    EXPECT_FALSE(readers->reserve());
    EXPECT_FALSE(readers->query(zebra.sql, zebra.params, &failure));
    std::shared_ptr<ReadConnections> fresh = db.readConnections();
    ASSERT_TRUE(fresh);
    ASSERT_NE(fresh, readers);
    ASSERT_TRUE(fresh->reserve());
    EXPECT_EQ(rows(readBeside(*fresh, zebra)).size(), 1);
}

}   // namespace
