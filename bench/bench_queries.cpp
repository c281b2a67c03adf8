// Latency of the read queries the pages run most, on a board of realistic
// size: 100,000 messages in 20 conferences, 2,000 users.
//
// Three stores answer the same calls:
//   SQLite layer   CDatabase on the embedded file PARLORIX.DB
//   SQLite floor   the very statements and values the layer sends, run
//                  straight through the sqlite3 C API on the same file with
//                  the same pragmas, the layer's own SQL functions
//                  (SqlConnection::AddSqliteFunctions) and the same threading
//                  mode (no mutexes), each statement prepared once and reset
//                  after use as the layer keeps them, every column read in
//                  its stored type as the layer reads it: what any layer on
//                  SQLite has to spend at least
//   PostgreSQL     CDatabase on an ODBC data source
// and the table shows, per query, the median and 99th percentile of the
// latency of one call (run, then read every row and every field as callers
// do), and how much the layer adds to the floor. The layer is timed twice:
// reading each field by name as a QVariant (Field, as most pages read a
// few fields), and reading each field by position in its stored form
// (Stored, as a loop over a long list reads it: the message tree's load).
//
// The PostgreSQL store needs a data source; use the throw-away cluster of the
// tests and source its environment first:
//     bash tests/support/pg-cluster.sh start /tmp/pxbench-pg
//     source /tmp/pxbench-pg/env.sh
//     bench_queries
//     bash tests/support/pg-cluster.sh stop /tmp/pxbench-pg
// Without PARLORIX_TEST_DSN in the environment that store is skipped. Its
// schema "public" is dropped and rebuilt: never point it at real data.
//
// Each query gets a number of calls by its cost and a time budget per store,
// so that a whole run takes about two minutes; the table shows the calls
// made. Like pxserver, the program pins the local time zone first: with TZ
// unset, every local date the layer makes would re-read /etc/localtime.
//
// Options:
//     --only NAME    time just that query (e.g. under valgrind)
//     --no-odbc      skip the PostgreSQL store
//     --scale F      multiply every number of calls by F

#include "BenchBoard.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "common/TimeRoutines.h"
#include "server/data/Database.h"
#include "server/data/NamedQuery.h"
#include "server/data/Schema.h"
#include "server/data/SqlConnection.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace BenchBoard;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double microsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

bool loadPostgres(const QString& dsn, const QString& uid, const QString& pass, const Board& board)
{
    SqlConnection c(SqlConnection::Kind::Odbc, QStringLiteral("bench-load"));
    SqlFailure f;
    if (!c.openOdbc(dsn, uid, pass, &f)) {
        std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(dsn), qPrintable(f.messages.join(QLatin1Char(' '))));
        return false;
    }
    if (!runAll(c, {QStringLiteral("DROP SCHEMA public CASCADE"), QStringLiteral("CREATE SCHEMA public")}, "reset")
        || !runAll(c, SchemaStatements(QStringLiteral("postgres.sql")), "schema"))
        return false;
    c.transaction();
    if (!runAll(c, board.inserts, "data"))
        return false;
    if (!c.commit())
        return false;
    QStringList after;
    for (const auto& [table, column] : {std::pair{"forums", "forumid"}, std::pair{"messages", "msgid"},
                                        std::pair{"users", "userid"}, std::pair{"attachmentcategories", "categoryid"}})
        after << QStringLiteral("SELECT setval(pg_get_serial_sequence('%1', '%2'), (SELECT max(%2) FROM %1))")
                     .arg(QLatin1String(table), QLatin1String(column));
    // A server that has been running a while has its statistics.
    after << QStringLiteral("ANALYZE");
    return runAll(c, after, "finish");
}

// ---------------------------------------------------------------------------
// The calls
// ---------------------------------------------------------------------------

// What one call asks for; each query takes the parts its tokens name.
struct CallArgs {
    qint64 msgId = 1;
    int forumId = 1;
    int userId = 1;
    QString word;
};

const QString AllConferences = [] {
    QString s = QStringLiteral(" ");
    for (int f = 1; f <= ConferenceCount; ++f)
        s += QString::number(f) + QLatin1Char(' ');
    return s;
}();

// The arguments q1..q4 of a named query, from its tokens.
std::optional<QVariantList> argumentsFor(const NamedQuery& q, const CallArgs& a)
{
    QVariantList out;
    for (const QString& token : q.tokens) {
        const QString t = token.toLower();
        if (t == QLatin1String("pboardid"))
            out << 1;
        else if (t == QLatin1String("pforumid"))
            out << a.forumId;
        else if (t == QLatin1String("pmsgid"))
            out << a.msgId;
        else if (t == QLatin1String("puserid"))
            out << a.userId;
        else if (t == QLatin1String("puser") || t == QLatin1String("pname") || t == QLatin1String("plogin"))
            out << QStringLiteral("user%1").arg(a.userId - 1);
        else if (t == QLatin1String("psubjsearch"))
            out << a.word;
        else if (t == QLatin1String("psearch"))
            out << QStringLiteral("%") + a.word + QStringLiteral("%");
        else if (t == QLatin1String("pconfs"))
            out << AllConferences;
        else if (t == QLatin1String("palpha"))
            out << QStringLiteral("u");
        else if (t == QLatin1String("pdate"))
            out << QDateTime(QDate(2022, 1, 1), QTime(0, 0));
        else {
            std::fprintf(stderr, "%s: no value for its token %s\n", qPrintable(q.name), qPrintable(token));
            return std::nullopt;
        }
    }
    return out;
}

// Folds a value into a sum so that reading it cannot be optimised away.
quint64 digest(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::Short:
        return quint64(v.toLongLong());
    case QMetaType::QString: {
        const QString s = v.toString();
        return quint64(s.size()) + (s.isEmpty() ? 0 : s.at(0).unicode());
    }
    case QMetaType::QDateTime:
        return quint64(v.toDateTime().date().toJulianDay());
    case QMetaType::Double:
        return quint64(v.toDouble());
    default:
        return v.isNull() ? 0 : 1;
    }
}

volatile quint64 g_sink = 0;

// One call through the database object: the query, then every field of
// every row by name, as the pages read them.
__attribute__((noinline)) int layerCall(CDatabase& db, const QString& name, const QVariantList& args)
{
    RecordsetPtr rs = db.Query(name, args.value(0), args.value(1), args.value(2), args.value(3));
    if (!rs)
        return -1;
    QStringList names;
    for (int i = 0; i < rs->FieldCount(); ++i)
        names << rs->FieldName(i);
    quint64 sum = 0;
    int rows = 0;
    for (; !rs->eof(); rs->MoveNext()) {
        ++rows;
        for (const QString& n : names)
            sum += digest(rs->Field(n));
    }
    g_sink = g_sink + sum;
    return rows;
}

// The same call reading every field by position as the store handed it
// over (CRecordset::Stored): no QVariant, no QString, no date made.
__attribute__((noinline)) int layerStoredCall(CDatabase& db, const QString& name, const QVariantList& args)
{
    RecordsetPtr rs = db.Query(name, args.value(0), args.value(1), args.value(2), args.value(3));
    if (!rs)
        return -1;
    std::vector<int> columns;
    for (int i = 0; i < rs->FieldCount(); ++i)
        columns.push_back(rs->FieldIndex(rs->FieldName(i)));
    quint64 sum = 0;
    int rows = 0;
    for (; !rs->eof(); rs->MoveNext()) {
        ++rows;
        for (int c : columns) {
            const CRecordset::StoredField f = rs->Stored(c);
            switch (f.kind) {
            case CRecordset::StoredField::Integer: sum += quint64(f.integer); break;
            case CRecordset::StoredField::Real: sum += quint64(f.real); break;
            case CRecordset::StoredField::Text: sum += quint64(f.bytes.size()) + (f.bytes.isEmpty() ? 0 : quint8(f.bytes[0])); break;
            case CRecordset::StoredField::Blob: sum += quint64(f.bytes.size()); break;
            case CRecordset::StoredField::Other: sum += digest(rs->Field(c)); break;
            case CRecordset::StoredField::Null: break;
            }
        }
    }
    g_sink = g_sink + sum;
    return rows;
}

// A bound statement as the SQLite C API takes it: the layer's text and values,
// with the values converted as the layer converts them for SQLite.
struct FloorParam {
    enum Kind { Null,
                Integer,
                Real,
                Text } kind = Null;
    qint64 i = 0;
    double d = 0;
    QByteArray text;
};
struct FloorStatement {
    QByteArray sql;
    std::vector<FloorParam> params;
};

FloorStatement floorStatement(const NamedQuery& q, const QVariantList& args)
{
    const BoundStatement b = BindNamedQuery(q, false, args);
    FloorStatement out;
    out.sql = b.sql.toUtf8();
    for (const QVariant& v : b.params) {
        FloorParam p;
        if (!v.isValid() || v.isNull()) {
            p.kind = FloorParam::Null;
        } else if (v.typeId() == QMetaType::QDateTime || v.typeId() == QMetaType::QDate) {
            QDateTime dt = v.typeId() == QMetaType::QDate ? QDateTime(v.toDate(), QTime(0, 0)) : v.toDateTime().toLocalTime();
            p.kind = FloorParam::Text;
            p.text = dt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8();
        } else if (v.typeId() == QMetaType::Bool) {
            p.kind = FloorParam::Integer;
            p.i = v.toBool() ? 1 : 0;
        } else if (v.typeId() == QMetaType::Double) {
            p.kind = FloorParam::Real;
            p.d = v.toDouble();
        } else if (v.typeId() == QMetaType::QString || v.typeId() == QMetaType::QByteArray) {
            p.kind = FloorParam::Text;
            p.text = v.toString().toUtf8();
        } else {
            p.kind = FloorParam::Integer;
            p.i = v.toLongLong();
        }
        out.params.push_back(std::move(p));
    }
    return out;
}

sqlite3* openFloor(const QString& path)
{
    sqlite3* h = nullptr;
    // Without mutexes, as Qt's driver opens the layer's connection: in the
    // default (serialized) mode every column read would take a lock.
    if (sqlite3_open_v2(path.toUtf8().constData(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK) {
        std::fprintf(stderr, "floor: cannot open %s: %s\n", qPrintable(path), h ? sqlite3_errmsg(h) : "out of memory");
        sqlite3_close(h);
        return nullptr;
    }
    sqlite3_busy_timeout(h, 5000);
    // The layer's own functions: a copy of upper() without its ASCII path
    // took three times the layer's time for a check of a login's name.
    SqlConnection::AddSqliteFunctions(h);
    sqlite3_exec(h, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(h, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    return h;
}

// Statements of the floor, prepared on first use and kept, as the layer
// keeps its own.
std::map<QByteArray, sqlite3_stmt*> g_floorStatements;

void finalizeFloorStatements()
{
    for (auto& [sql, st] : g_floorStatements)
        sqlite3_finalize(st);
    g_floorStatements.clear();
}

// One call straight through the C API: bind, step through every row reading
// every column in its stored type, reset.
__attribute__((noinline)) int floorCall(sqlite3* h, const FloorStatement& s)
{
    sqlite3_stmt*& st = g_floorStatements[s.sql];
    if (!st && sqlite3_prepare_v2(h, s.sql.constData(), int(s.sql.size()), &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "floor: %s\n", sqlite3_errmsg(h));
        return -1;
    }
    for (size_t i = 0; i < s.params.size(); ++i) {
        const FloorParam& p = s.params[i];
        const int n = int(i) + 1;
        switch (p.kind) {
        case FloorParam::Null: sqlite3_bind_null(st, n); break;
        case FloorParam::Integer: sqlite3_bind_int64(st, n, p.i); break;
        case FloorParam::Real: sqlite3_bind_double(st, n, p.d); break;
        case FloorParam::Text: sqlite3_bind_text(st, n, p.text.constData(), int(p.text.size()), SQLITE_STATIC); break;
        }
    }
    quint64 sum = 0;
    int rows = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        ++rows;
        const int columns = sqlite3_column_count(st);
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(st, c)) {
            case SQLITE_INTEGER: sum += quint64(sqlite3_column_int64(st, c)); break;
            case SQLITE_FLOAT: sum += quint64(sqlite3_column_double(st, c)); break;
            case SQLITE_TEXT: {
                const unsigned char* t = sqlite3_column_text(st, c);
                const int n = sqlite3_column_bytes(st, c);
                sum += quint64(n) + (n ? t[0] : 0);
                break;
            }
            case SQLITE_BLOB:
                sqlite3_column_blob(st, c);
                sum += quint64(sqlite3_column_bytes(st, c));
                break;
            default: break;
            }
        }
    }
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "floor: %s\n", sqlite3_errmsg(h));
        rows = -1;
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    g_sink = g_sink + sum;
    return rows;
}

// ---------------------------------------------------------------------------
// Timing
// ---------------------------------------------------------------------------

struct Stats {
    double median = 0;
    double p99 = 0;
    int calls = 0;
    double rows = 0;   // average rows per call
    bool ran = false;
};

Stats statsOf(std::vector<double> micros, double rows)
{
    Stats s;
    if (micros.empty())
        return s;
    std::sort(micros.begin(), micros.end());
    const size_t n = micros.size();
    s.median = n % 2 ? micros[n / 2] : (micros[n / 2 - 1] + micros[n / 2]) / 2;
    s.p99 = micros[std::min(n - 1, size_t(std::ceil(0.99 * double(n))) - 1)];
    s.calls = int(n);
    s.rows = rows;
    s.ran = true;
    return s;
}

struct Case {
    QString name;
    int iterations;   // the calls wanted; fewer when the time budget runs out
    std::function<CallArgs(std::mt19937_64&)> args;
};

struct Result {
    Stats layer, stored, floor, odbc;
};

// Time each query may take per store (the SQLite budget covers the layer
// and the floor together), so that a whole run stays within a few minutes.
constexpr double SqliteBudgetSeconds = 35;
constexpr double OdbcBudgetSeconds = 12;
// At least this many timed calls, even past the budget.
constexpr int MinimumCalls = 50;

// Times the layer and, when `floorDb` is given, the layer's stored reads and
// the floor on the same arguments, taking turns at going first. Stops after
// `c.iterations` calls or, past MinimumCalls, when `budgetSeconds` are spent.
bool timeCase(const Case& c, CDatabase& db, sqlite3* floorDb, double budgetSeconds, Stats& layerOut, Stats* storedOut,
              Stats* floorOut)
{
    const NamedQuery* q = FindNamedQuery(c.name);
    if (!q) {
        std::fprintf(stderr, "%s: not in the query table\n", qPrintable(c.name));
        return false;
    }
    std::mt19937_64 rng(7);
    std::vector<double> layerTimes, storedTimes, floorTimes;
    layerTimes.reserve(size_t(c.iterations));
    storedTimes.reserve(size_t(c.iterations));
    floorTimes.reserve(size_t(c.iterations));
    const int warmup = std::clamp(c.iterations / 100, 3, 20);
    qint64 totalRows = 0;
    Clock::time_point start;
    for (int i = -warmup; i < c.iterations; ++i) {
        if (i == 0)
            start = Clock::now();
        else if (i >= MinimumCalls && secondsSince(start) > budgetSeconds)
            break;
        const std::optional<QVariantList> args = argumentsFor(*q, c.args(rng));
        if (!args)
            return false;
        FloorStatement fs;
        if (floorDb)
            fs = floorStatement(*q, *args);
        int layerRows = 0, storedRows = 0, floorRows = 0;
        double layerUs = 0, storedUs = 0, floorUs = 0;
        auto runLayer = [&] {
            const auto t0 = Clock::now();
            layerRows = layerCall(db, c.name, *args);
            layerUs = microsBetween(t0, Clock::now());
        };
        auto runStored = [&] {
            const auto t0 = Clock::now();
            storedRows = layerStoredCall(db, c.name, *args);
            storedUs = microsBetween(t0, Clock::now());
        };
        auto runFloor = [&] {
            const auto t0 = Clock::now();
            floorRows = floorCall(floorDb, fs);
            floorUs = microsBetween(t0, Clock::now());
        };
        if (!floorDb) {
            runLayer();
        } else if (i % 3 == 0) {
            runLayer();
            runStored();
            runFloor();
        } else if (i % 3 == 1 || i % 3 == -1) {
            runFloor();
            runLayer();
            runStored();
        } else {
            runStored();
            runFloor();
            runLayer();
        }
        if (layerRows < 0 || (floorDb && (floorRows < 0 || storedRows < 0))) {
            std::fprintf(stderr, "%s failed (see error.log)\n", qPrintable(c.name));
            return false;
        }
        if (floorDb && (layerRows != floorRows || storedRows != floorRows)) {
            std::fprintf(stderr, "%s: the layer read %d rows (%d by stored reads), the floor %d\n", qPrintable(c.name),
                         layerRows, storedRows, floorRows);
            return false;
        }
        if (i < 0)
            continue;
        layerTimes.push_back(layerUs);
        if (floorDb) {
            storedTimes.push_back(storedUs);
            floorTimes.push_back(floorUs);
        }
        totalRows += layerRows;
    }
    const double rows = layerTimes.empty() ? 0 : double(totalRows) / double(layerTimes.size());
    layerOut = statsOf(std::move(layerTimes), rows);
    if (storedOut)
        *storedOut = statsOf(std::move(storedTimes), rows);
    if (floorOut)
        *floorOut = statsOf(std::move(floorTimes), rows);
    return true;
}

bool openDatabase(CDatabase& db, const QString& folder)
{
    db.setFolder(folder);
    return db.OpenDB(true);
}

void printErrors(const QString& folder)
{
    QFile f(folder + QStringLiteral("/error.log"));
    if (f.open(QIODevice::ReadOnly) && f.size())
        std::fprintf(stderr, "error.log:\n%s\n", f.readAll().constData());
}

}   // namespace

int main(int argc, char** argv)
{
    PinLocalTimeZone();   // as pxserver does
    QCoreApplication app(argc, argv);
    const auto runStart = Clock::now();

    QString only;
    bool skipOdbc = false;
    double scale = 1;
    const QStringList cli = app.arguments();
    for (qsizetype i = 1; i < cli.size(); ++i) {
        if (cli[i] == QLatin1String("--only") && i + 1 < cli.size())
            only = cli[++i];
        else if (cli[i] == QLatin1String("--no-odbc"))
            skipOdbc = true;
        else if (cli[i] == QLatin1String("--scale") && i + 1 < cli.size())
            scale = cli[++i].toDouble();
        else {
            std::fprintf(stderr, "usage: bench_queries [--only QUERY] [--no-odbc] [--scale F]\n");
            return 2;
        }
    }

    QTemporaryDir tmp;
    if (!tmp.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    const QString folder = tmp.path();
    Paths::setProgramFolder(folder);
    const QString ini = folder + QStringLiteral("/parlorix.ini");
    QFile(ini).open(QIODevice::WriteOnly);   // empty: the embedded store
    Registry::setFile(ini);
    CLogs logs;
    logs.AddLog(QStringLiteral("parlorix.log"), folder + QStringLiteral("/parlorix.log"));
    logs.AddLog(QStringLiteral("error.log"), folder + QStringLiteral("/error.log"));
    oLogs = &logs;

    // The board, once, as statements for both stores.
    auto t0 = Clock::now();
    const Board board = makeBoard();
    const double generateSeconds = secondsSince(t0);
    t0 = Clock::now();
    const QString mainFile = folder + QStringLiteral("/PARLORIX.DB");
    if (!loadSqlite(mainFile, board))
        return 1;
    const double sqliteLoadSeconds = secondsSince(t0);

    std::printf("Board: %d messages in %d conferences (%d..%d each), %d users\n", MessageCount, ConferenceCount,
                *std::min_element(board.perConference.begin() + 1, board.perConference.end()),
                *std::max_element(board.perConference.begin() + 1, board.perConference.end()), UserCount);
    std::printf("Search word \"%s\" is in %d subjects (%.2f%%)\n", qPrintable(board.searchWord), board.searchMatches,
                100.0 * board.searchMatches / MessageCount);
    std::printf("Generated in %.2f s; SQLite file written in %.2f s (%.1f MB)\n", generateSeconds, sqliteLoadSeconds,
                double(QFileInfo(mainFile).size()) / 1e6);
    std::printf("TZ is \"%s\"\n", qPrintable(qEnvironmentVariable("TZ")));
    std::fflush(stdout);

    auto iterations = [scale](int n) { return std::max(10, int(std::lround(n * scale))); };
    const QString word = board.searchWord;
    const std::vector<Case> cases = {
        {QStringLiteral("GetMsgById"), iterations(2000),
         [](std::mt19937_64& r) {
             CallArgs a;
             a.msgId = 1 + qint64(r() % MessageCount);
             return a;
         }},
        {QStringLiteral("ListMessages"), iterations(200),
         [](std::mt19937_64& r) {
             CallArgs a;
             a.forumId = 1 + int(r() % ConferenceCount);
             a.userId = 1 + int(r() % UserCount);
             return a;
         }},
        {QStringLiteral("CheckPassword"), iterations(2000),
         [](std::mt19937_64& r) {
             CallArgs a;
             a.userId = 1 + int(r() % UserCount);
             return a;
         }},
        {QStringLiteral("Search"), iterations(300),
         [word](std::mt19937_64& r) {
             CallArgs a;
             a.word = word;
             a.userId = 1 + int(r() % UserCount);
             return a;
         }},
    };

    std::map<QString, Result> results;
    bool failed = false;

    // The embedded store and the floor.
    t0 = Clock::now();
    {
        CDatabase db;
        if (!openDatabase(db, folder)) {
            std::fprintf(stderr, "cannot open the embedded store\n");
            printErrors(folder);
            return 1;
        }
        sqlite3* floorDb = openFloor(mainFile);
        if (!floorDb)
            return 1;
        for (const Case& c : cases) {
            if (!only.isEmpty() && c.name.compare(only, Qt::CaseInsensitive) != 0)
                continue;
            Result& r = results[c.name];
            if (!timeCase(c, db, floorDb, SqliteBudgetSeconds, r.layer, &r.stored, &r.floor))
                failed = true;
        }
        finalizeFloorStatements();
        sqlite3_close(floorDb);
    }
    const double sqliteSeconds = secondsSince(t0);

    // PostgreSQL through ODBC.
    const QString dsn = qEnvironmentVariable("PARLORIX_TEST_DSN");
    double pgLoadSeconds = 0, pgSeconds = 0;
    bool odbcRan = false;
    if (skipOdbc) {
        std::printf("PostgreSQL store skipped (--no-odbc)\n");
    } else if (dsn.isEmpty()) {
        std::printf("PostgreSQL store skipped: PARLORIX_TEST_DSN is not set (bash tests/support/pg-cluster.sh "
                    "start DIR, then source DIR/env.sh)\n");
    } else {
        const QString uid = qEnvironmentVariable("PARLORIX_TEST_UID");
        const QString pass = qEnvironmentVariable("PARLORIX_TEST_PASS");
        t0 = Clock::now();
        if (!loadPostgres(dsn, uid, pass, board)) {
            failed = true;
        } else {
            pgLoadSeconds = secondsSince(t0);
            const QString key = Registry::SubKey(QStringLiteral("Database"));
            ValueAdd(key, QStringLiteral("Mode"), Registry::DWord, 1);
            ValueAdd(key, QStringLiteral("DSN"), Registry::String, dsn);
            ValueAdd(key, QStringLiteral("UID"), Registry::String, uid);
            ValueAdd(key, QStringLiteral("PASS"), Registry::String, pass);
            t0 = Clock::now();
            CDatabase db;
            if (!openDatabase(db, folder)) {
                std::fprintf(stderr, "cannot open the ODBC store\n");
                failed = true;
            } else {
                odbcRan = true;
                for (const Case& c : cases) {
                    if (!only.isEmpty() && c.name.compare(only, Qt::CaseInsensitive) != 0)
                        continue;
                    Result& r = results[c.name];
                    if (!timeCase(c, db, nullptr, OdbcBudgetSeconds, r.odbc, nullptr, nullptr))
                        failed = true;
                }
            }
            pgSeconds = secondsSince(t0);
        }
    }

    std::printf("\nLatency of one call in microseconds (median / p99)\n");
    std::printf("%-14s %6s  %6s %21s  %21s  %21s  %13s  %13s  %6s %21s\n", "query", "rows", "calls",
                "SQLite layer (Field)", "layer (Stored)", "SQLite floor", "Field/floor", "Stored/floor", "calls",
                "PostgreSQL ODBC");
    for (const Case& c : cases) {
        auto it = results.find(c.name);
        if (it == results.end())
            continue;
        const Result& r = it->second;
        auto cell = [](const Stats& s) {
            char buf[64];
            if (s.ran)
                std::snprintf(buf, sizeof buf, "%9.1f / %9.1f", s.median, s.p99);
            else
                std::snprintf(buf, sizeof buf, "%21s", "-");
            return std::string(buf);
        };
        auto ratio = [&r](const Stats& s) {
            char buf[64] = "-";
            if (s.ran && r.floor.ran && r.floor.median > 0)
                std::snprintf(buf, sizeof buf, "%.2f / %.2f", s.median / r.floor.median, s.p99 / r.floor.p99);
            return std::string(buf);
        };
        const Stats& any = r.layer.ran ? r.layer : r.odbc;
        std::printf("%-14s %6.0f  %6d %21s  %21s  %21s  %13s  %13s  %6d %21s\n", qPrintable(c.name), any.rows,
                    r.layer.calls, cell(r.layer).c_str(), cell(r.stored).c_str(), cell(r.floor).c_str(),
                    ratio(r.layer).c_str(), ratio(r.stored).c_str(), r.odbc.calls, cell(r.odbc).c_str());
    }
    std::printf("\nSQLite layer and floor timed: %.1f s", sqliteSeconds);
    if (odbcRan)
        std::printf("; PostgreSQL loaded in %.1f s, timed in %.1f s", pgLoadSeconds, pgSeconds);
    std::printf("; whole run %.1f s\n", secondsSince(runStart));
    printErrors(folder);
    oLogs = nullptr;
    return failed ? 1 : 0;
}
