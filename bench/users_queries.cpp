// The statements of the member directory alone through the data layer, on a
// database file that bench/users_bench.sh generated: the reference its page
// figures are compared with.
//
//     users_queries <folder of PARLORIX.DB> <board id> <letter> <calls>
//
// Prints two lines, "first <median ms>" and "page30 <median ms>": the CPU
// time of the count and the rows of the first page of the letter's list and
// of the page 30 pages further on, every field of every row read, as the
// page does (CPU time, like the page figures, so that a loaded machine does
// not count).

#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "common/TimeRoutines.h"
#include "server/data/Database.h"
#include "server/data/MemberDirectory.h"
#include "server/data/Recordset.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

double cpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

}   // namespace

int main(int argc, char** argv)
{
    PinLocalTimeZone();   // as pxserver does
    QCoreApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: users_queries FOLDER BOARD LETTER CALLS\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const int board = std::atoi(argv[2]);
    const QString letter = QString::fromLocal8Bit(argv[3]);
    const int calls = std::max(1, std::atoi(argv[4]));
    Paths::setProgramFolder(folder);
    const QString ini = folder + QStringLiteral("/users_queries.ini");
    QFile(ini).open(QIODevice::WriteOnly);   // empty: the embedded store
    Registry::setFile(ini);
    CLogs logs;
    logs.AddLog(QStringLiteral("error.log"), folder + QStringLiteral("/users_queries-error.log"));
    oLogs = &logs;

    CDatabase db;
    db.setFolder(folder);
    if (!db.OpenDB(true)) {
        std::fprintf(stderr, "cannot open %s/PARLORIX.DB\n", argv[1]);
        return 1;
    }
    for (const auto& [label, page] : {std::pair{"first", 0}, std::pair{"page30", 30}}) {
        const MemberDirectory::Statements st =
            MemberDirectory::StatementsOf(false, MemberDirectory::Listing::ByLast, board, letter, qint64(page) * 25, 25);
        std::vector<double> ms;
        long fields = 0;
        for (int i = 0; i < calls; ++i) {
            const double t0 = cpuMs();
            for (const BoundStatement* s : {&st.count, &st.rows}) {
                RecordsetPtr rs = db.OpenRecordset(s->sql, s->params);
                for (; rs && !rs->eof(); rs->MoveNext())
                    for (int f = 0; f < rs->FieldCount(); ++f)
                        fields += rs->Field(f).toString().size();
            }
            ms.push_back(cpuMs() - t0);
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%s %.3f\n", label, ms[ms.size() / 2]);
        if (fields == 0)
            std::fprintf(stderr, "%s returned no rows\n", label);
    }
    return 0;
}
