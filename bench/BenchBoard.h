#pragma once
// The generated board of the benchmarks: 100,000 messages in 20
// conferences, 2,000 users, always the same (fixed seed).
#include "server/data/SqlConnection.h"

#include <QString>
#include <QStringList>
#include <vector>

namespace BenchBoard {

constexpr int UserCount = 2000;
constexpr int ConferenceCount = 20;
constexpr int MessageCount = 100000;
constexpr int RowsPerInsert = 500;

struct Board {
    QStringList inserts;   // the data, as statements both stores take
    QString searchWord;    // a topic word in about 1% of the subjects
    int searchMatches = 0;
    std::vector<int> perConference;   // messages per conference, index = ForumID
};

// The board as INSERT statements that both stores take.
Board makeBoard();
// Runs the statements, printing the first failure.
bool runAll(SqlConnection& c, const QStringList& statements, const char* what);
// Creates the embedded file at `path` from the schema and the board.
bool loadSqlite(const QString& path, const Board& board);

}   // namespace BenchBoard
