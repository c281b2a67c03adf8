// The top-ten queries alone through the data layer, on a database file that
// bench/member_bench.sh generated: the reference its page figures are
// compared with.
//
//     member_queries <folder of PARLORIX.DB> <board id> <calls>
//
// Prints one line per query: "<name> <median ms> <mean ms>", the CPU time of
// one call that runs the query and reads every row and field, as the page
// does.

#include "QueryTiming.h"

#include "common/TimeRoutines.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    PinLocalTimeZone();   // as pxserver does
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: member_queries FOLDER BOARD CALLS\n");
        return 2;
    }
    const int board = std::atoi(argv[2]);
    const int calls = std::atoi(argv[3]);
    QueryTiming::Store store(QString::fromLocal8Bit(argv[1]), QStringLiteral("member_queries"));
    if (!store.open()) {
        std::fprintf(stderr, "cannot open %s/PARLORIX.DB\n", argv[1]);
        return 1;
    }
    for (const char* name : {"Top10Posters", "Top10Users"}) {
        const QueryTiming::Timing t = QueryTiming::TimeCalls(
            calls, [&] { return QueryTiming::ReadAll(store.db.Query(QString::fromLatin1(name), board)); });
        std::printf("%s %.3f %.3f\n", name, t.medianMs, t.meanMs);
        if (t.chars == 0)
            std::fprintf(stderr, "%s returned no rows\n", name);
    }
    return 0;
}
