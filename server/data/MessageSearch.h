#pragma once
#include "BackgroundWriter.h"
#include "ReadConnections.h"
#include "Recordset.h"

#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class CDatabase;
class QObject;

// A read that a search makes (see StoreRead).
using SearchRead = StoreRead;

// The rows of the named query "Search" (verified messages of the board in
// the listed conferences whose subject holds `subjectText`, in its order),
// found through the subject search index where the store has one and the
// text is long enough for it (IndexCanFind): the index names the
// candidates, and each is checked again with the query's own comparison, so
// the rows are the same as the plain scan's. Null on failure (reported).
RecordsetPtr SearchMessages(CDatabase& db, int boardId, const QString& subjectText, const QString& confs);
// The same as a read to run elsewhere: the same rows (a list of conferences
// that is not one of numbers throws, as the named query does). The index is
// asked for the stretches of the text made of its rarest trigrams (the rows
// are checked again all the same), once their counts are known: until then,
// for the whole text.
SearchRead SearchMessagesRead(const CDatabase& db, int boardId, const QString& subjectText, const QString& confs);
// The search index whose trigram counts are meant.
enum class TrigramIndex { Subjects, Bodies };
// A read of how many subjects (or bodies) hold each trigram of `text` whose
// count is not known yet (rows: trigram, count), to run with the search;
// none when every count is known or cannot be had. KeepTrigramCounts keeps
// what it found (null rows: it failed, and counts are asked for no more).
std::optional<SearchRead> TrigramCountsRead(const CDatabase& db, TrigramIndex index, const QString& text);
void KeepTrigramCounts(TrigramIndex index, const SearchRead& read, CRecordset* rows);
// The rows of SearchMessagesRead(db, boardId, "", confs) whose subject or
// body the indexes name as perhaps holding `text` (as BodySearchCandidates),
// in the same order; none when the indexes cannot tell.
std::optional<SearchRead> BodySearchRowsRead(const CDatabase& db, int boardId, const QString& text, const QString& confs);
// The named query "SearchToday" (every message of the board posted today)
// as a read to run elsewhere.
SearchRead SearchTodayRead(const CDatabase& db, int boardId);

// Whether a trigram index can name the candidates for `text`: its upper case
// has 3 characters (code points) or more. Shorter texts match nothing in
// such an index, so they are searched by reading every row.
bool IndexCanFind(const QString& text);

// The text a body search compares for a stored body file: its plain text
// (PlainTextFromHtml of the file read as UTF-8); "" when the file is
// missing or cannot be read.
QString SearchableBodyText(const QString& path);

// The ids of the messages whose subject or body may hold `text` (ignoring
// case), from the subject and body search indexes; every one must still be
// checked against its subject and body file. Nothing when the index cannot tell (no index, not complete yet, a
// text too short, a failed lookup): the caller then reads every body.
std::optional<QSet<qint32>> BodySearchCandidates(CDatabase& db, const QString& text);
// The same as a read to run elsewhere, none when the index cannot tell;
// CandidateIds makes the set of its rows.
std::optional<SearchRead> BodySearchCandidatesRead(const CDatabase& db, const QString& text);
QSet<qint32> CandidateIds(CRecordset& rows);

// Puts the body of message `msgId` into the body search index in place of
// what it held, in the caller's transaction; `fileText` is the body file's
// text as written. Does nothing where the store has no such index. Throws
// RuntimeError on failure.
void IndexMessageBody(CDatabase& db, qint32 msgId, const QString& fileText);
// IndexMessageBody in two halves, for a save that makes the text off the
// loop: the text the index holds for a body file's text (any thread), and
// that text into the index in the caller's transaction (on the loop).
QString BodyIndexText(const QString& fileText);
void IndexBodyText(CDatabase& db, qint32 msgId, const QString& indexText);
// The same on the store's second connection, for a new message whose rows
// the loop stores afterwards: the index of a body of megabytes took the
// better part of a second to write, holding the write lock all the while.
// A long text goes in slices (BodyIndexSlices), each in a short
// transaction of its own, the next once the last is committed, so that the
// loop's writes wait for one slice at most. `done` runs on the thread of
// `context` once the last is committed (true) or one failed. A text whose
// message never comes to be, whole or cut short by a failure or a stop
// between slices, stays unseen: every candidate of the index is checked
// against its row, and the id's next save replaces all of it. False when
// there is no such index or connection: nothing was done.
bool IndexBodyTextInBackground(CDatabase& db, qint32 msgId, const QString& indexText, QObject* context,
                               std::function<void(bool committed)> done);
// The writes of IndexBodyTextInBackground, one transaction each, in their
// order: the first takes the id's old text out and adds the text's first
// slice under the id; each later one adds a slice of its own, which
// overlaps the next so that a search finds a text across their border.
std::vector<std::vector<StoreStatement>> BodyIndexSlices(qint32 msgId, const QString& indexText);
// Slice k (from 1) of message m is the index's row -(m * BodyIndexSliceIds + k).
constexpr qint64 BodyIndexSliceIds = qint64(1) << 20;
// A new message's index text longer than this is written ahead of its rows
// that way, by the web save and the mail pickup alike; a shorter one goes
// with the rows.
constexpr qsizetype BodyIndexAheadChars = 256 * 1024;

// Adds the bodies saved before the body search index existed, a slice at a
// time: the files are read on worker threads and each slice is written on
// the thread of `context` in a later event, so requests go on meanwhile.
// Once every message is in, the index is marked complete and searches use
// it. Does nothing when there is no index or it is complete.
void BuildBodySearchIndex(QObject* context);
