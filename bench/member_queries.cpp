// The top-ten queries alone through the data layer, on a database file that
// bench/member_bench.sh generated: the reference its page figures are
// compared with.
//
//     member_queries <folder of PARLORIX.DB> <board id> <calls>
//
// Prints one line per query: "<name> <median ms> <mean ms>", the CPU time of
// one call that runs the query and reads every row and field, as the page
// does (CPU time, like the page figures, so that a loaded machine does not
// count).

#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "common/TimeRoutines.h"
#include "server/data/Database.h"
#include "server/data/Recordset.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <ctime>
#include <cstdio>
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
    if (argc != 4) {
        std::fprintf(stderr, "usage: member_queries FOLDER BOARD CALLS\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const int board = std::atoi(argv[2]);
    const int calls = std::max(1, std::atoi(argv[3]));
    Paths::setProgramFolder(folder);
    const QString ini = folder + QStringLiteral("/member_queries.ini");
    QFile(ini).open(QIODevice::WriteOnly);   // empty: the embedded store
    Registry::setFile(ini);
    CLogs logs;
    logs.AddLog(QStringLiteral("error.log"), folder + QStringLiteral("/member_queries-error.log"));
    oLogs = &logs;

    CDatabase db;
    db.setFolder(folder);
    if (!db.OpenDB(true)) {
        std::fprintf(stderr, "cannot open %s/PARLORIX.DB\n", argv[1]);
        return 1;
    }
    for (const char* name : {"Top10Posters", "Top10Users"}) {
        std::vector<double> ms;
        long fields = 0;
        for (int i = 0; i < calls; ++i) {
            const double t0 = cpuMs();
            RecordsetPtr rs = db.Query(QString::fromLatin1(name), board);
            for (; rs && !rs->eof(); rs->MoveNext())
                for (int f = 0; f < rs->FieldCount(); ++f)
                    fields += rs->Field(f).toString().size();
            ms.push_back(cpuMs() - t0);
        }
        std::sort(ms.begin(), ms.end());
        double sum = 0;
        for (double v : ms)
            sum += v;
        std::printf("%s %.3f %.3f\n", name, ms[ms.size() / 2], sum / double(ms.size()));
        if (fields == 0)
            std::fprintf(stderr, "%s returned no rows\n", name);
    }
    return 0;
}
