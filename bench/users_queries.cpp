// The statements of the member directory alone through the data layer, on a
// database file that bench/users_bench.sh generated: the reference its page
// figures are compared with.
//
//     users_queries <folder of PARLORIX.DB> <board id> <letter> <calls>
//
// Prints two lines, "first <median ms>" and "page30 <median ms>": the CPU
// time of the count and the rows of the first page of the letter's list and
// of the page 30 pages further on, every field of every row read, as the
// page does.

#include "QueryTiming.h"

#include "common/TimeRoutines.h"
#include "server/data/MemberDirectory.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <utility>

int main(int argc, char** argv)
{
    PinLocalTimeZone();   // as pxserver does
    QCoreApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: users_queries FOLDER BOARD LETTER CALLS\n");
        return 2;
    }
    const int board = std::atoi(argv[2]);
    const QString letter = QString::fromLocal8Bit(argv[3]);
    const int calls = std::atoi(argv[4]);
    QueryTiming::Store store(QString::fromLocal8Bit(argv[1]), QStringLiteral("users_queries"));
    if (!store.open()) {
        std::fprintf(stderr, "cannot open %s/PARLORIX.DB\n", argv[1]);
        return 1;
    }
    for (const auto& [label, page] : {std::pair{"first", 0}, std::pair{"page30", 30}}) {
        const MemberDirectory::Statements st =
            MemberDirectory::StatementsOf(false, MemberDirectory::Listing::ByLast, board, letter, qint64(page) * 25, 25, {});
        const QueryTiming::Timing t = QueryTiming::TimeCalls(calls, [&] {
            long chars = 0;
            for (const BoundStatement* s : {&st.count, &st.rows})
                chars += QueryTiming::ReadAll(store.db.OpenRecordset(s->sql, s->params));
            return chars;
        });
        std::printf("%s %.3f\n", label, t.medianMs);
        if (t.chars == 0)
            std::fprintf(stderr, "%s returned no rows\n", label);
    }
    return 0;
}
