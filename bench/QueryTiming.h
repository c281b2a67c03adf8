// What the bench programs that time data-layer statements alone share: the
// database file a benchmark script generated, opened as pxserver opens the
// embedded store, and the CPU time of repeated calls that read every row and
// field, as a page does (CPU time, like the page figures, so that a loaded
// machine does not count).

#pragma once

#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "server/data/Database.h"
#include "server/data/Recordset.h"

#include <QFile>
#include <QString>

#include <algorithm>
#include <ctime>
#include <vector>

namespace QueryTiming {

// FOLDER/PARLORIX.DB with an empty settings file NAME.ini (the embedded
// store) and the error log NAME-error.log, both in FOLDER.
class Store {
    CLogs logs_;   // outlives the database, which may log as it closes

public:
    Store(const QString& folder, const QString& name)
    {
        Paths::setProgramFolder(folder);
        const QString ini = folder + QLatin1Char('/') + name + QStringLiteral(".ini");
        QFile(ini).open(QIODevice::WriteOnly);
        Registry::setFile(ini);
        logs_.AddLog(QStringLiteral("error.log"), folder + QLatin1Char('/') + name + QStringLiteral("-error.log"));
        oLogs = &logs_;
        db.setFolder(folder);
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    bool open() { return db.OpenDB(true); }

    CDatabase db;
};

// Reads every field of every row; returns the characters read.
inline long ReadAll(RecordsetPtr rs)
{
    long chars = 0;
    for (; rs && !rs->eof(); rs->MoveNext())
        for (int f = 0; f < rs->FieldCount(); ++f)
            chars += rs->Field(f).toString().size();
    return chars;
}

struct Timing {
    double medianMs = 0;
    double meanMs = 0;
    long chars = 0;   // read over all calls: 0 when no call found a row
};

// CALLS calls of CALL (which returns the characters it read), each timed in
// CPU milliseconds of this thread.
template <typename Call>
Timing TimeCalls(int calls, Call call)
{
    const auto cpuMs = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
    };
    Timing timing;
    std::vector<double> ms;
    for (int i = 0; i < std::max(1, calls); ++i) {
        const double t0 = cpuMs();
        timing.chars += call();
        ms.push_back(cpuMs() - t0);
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms)
        sum += v;
    timing.medianMs = ms[ms.size() / 2];
    timing.meanMs = sum / double(ms.size());
    return timing;
}

}   // namespace QueryTiming
