// Rows per second of the upsizing of the generated board (100,000 messages,
// 2,000 users, 20 conferences) into an ODBC data source, next to the floor:
// a bare loop of prepared single-row INSERTs of the same rows over the same
// data source in one transaction (read from the same file, the same
// statements, no checks, no progress, no identity moves).
//
// It needs a data source whose schema "public" may be dropped: use the
// throw-away cluster of the tests and source its environment first:
//     bash tests/support/pg-cluster.sh start /tmp/pxbench-pg
//     source /tmp/pxbench-pg/env.sh
//     upsize_bench [--runs N]
//     bash tests/support/pg-cluster.sh stop /tmp/pxbench-pg
// Each of the two is run N times (default 2), alternating, and the best run
// of each counts.

#include "BenchBoard.h"
#include "admin/Upsize.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "common/TimeRoutines.h"
#include "server/data/Schema.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool resetTarget(const UpsizeTarget& t)
{
    SqlConnection c(SqlConnection::Kind::Odbc, QStringLiteral("bench-reset"));
    SqlFailure f;
    if (!c.openOdbc(t.dsn, t.uid, t.password, &f)) {
        std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(t.dsn), qPrintable(f.messages.join(QLatin1Char(' '))));
        return false;
    }
    return BenchBoard::runAll(c, {QStringLiteral("DROP SCHEMA public CASCADE"), QStringLiteral("CREATE SCHEMA public")},
                              "reset");
}

// The floor: schema, then every row of every table through one prepared
// INSERT per table, values bound as read, in one transaction.
bool bareLoop(const QString& file, const UpsizeTarget& t, qint64* rows)
{
    SqlConnection source(SqlConnection::Kind::Sqlite, QStringLiteral("bench-source"));
    SqlConnection target(SqlConnection::Kind::Odbc, QStringLiteral("bench-target"));
    SqlFailure f;
    if (!source.openSqlite(file, false, &f) || !target.openOdbc(t.dsn, t.uid, t.password, &f)) {
        std::fprintf(stderr, "bare loop: %s\n", qPrintable(f.messages.join(QLatin1Char(' '))));
        return false;
    }
    target.transaction();
    if (!BenchBoard::runAll(target, SchemaStatements(QStringLiteral("postgres.sql")), "schema"))
        return false;
    const QStringList tables = {"AttachmentCategories", "Board_User", "Boards", "Forums", "MessageAttachment", "Messages",
                                "Permissions", "Security", "User_Forum", "Users_Msgs", "User_Lists", "Users"};
    *rows = 0;
    for (const QString& table : tables) {
        const QStringList columns = source.columns(table);
        QStringList placeholders;
        for (const QString& c : columns)
            placeholders << (IsDateColumn(c) || c == QLatin1String("TempPasswordExpiry") ? QStringLiteral("CAST(? AS TIMESTAMP(0))")
                                                                                         : QStringLiteral("?"));
        QSqlQuery read(source.db());
        read.setForwardOnly(true);
        QSqlQuery insert(target.db());
        if (!read.exec(QStringLiteral("SELECT ") + columns.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") + table)
            || !insert.prepare(QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (") + columns.join(QStringLiteral(", "))
                               + QStringLiteral(") VALUES (") + placeholders.join(QStringLiteral(", ")) + QLatin1Char(')'))) {
            std::fprintf(stderr, "bare loop: %s\n", qPrintable(read.lastError().text() + insert.lastError().text()));
            return false;
        }
        const int n = int(columns.size());
        while (read.next()) {
            for (int i = 0; i < n; ++i)
                insert.bindValue(i, read.value(i));
            if (!insert.exec()) {
                std::fprintf(stderr, "bare loop, %s: %s\n", qPrintable(table), qPrintable(insert.lastError().text()));
                return false;
            }
            ++*rows;
        }
    }
    return target.commit();
}

}   // namespace

int main(int argc, char** argv)
{
    PinLocalTimeZone();
    QCoreApplication app(argc, argv);
    int runs = 2;
    const QStringList cli = app.arguments();
    for (qsizetype i = 1; i < cli.size(); ++i) {
        if (cli[i] == QLatin1String("--runs") && i + 1 < cli.size())
            runs = std::max(1, cli[++i].toInt());
        else {
            std::fprintf(stderr, "usage: upsize_bench [--runs N]\n");
            return 2;
        }
    }
    const UpsizeTarget target{qEnvironmentVariable("PARLORIX_TEST_DSN"), qEnvironmentVariable("PARLORIX_TEST_UID"),
                              qEnvironmentVariable("PARLORIX_TEST_PASS")};
    if (target.dsn.isEmpty()) {
        std::fprintf(stderr, "PARLORIX_TEST_DSN is not set: source the env.sh of a test cluster first\n");
        return 2;
    }

    QTemporaryDir tmp;
    const QString folder = tmp.path() + QStringLiteral("/bin");
    QDir().mkpath(folder);
    Paths::setProgramFolder(folder);
    Registry::setFile(tmp.path() + QStringLiteral("/parlorix.ini"));
    CLogs logs;
    logs.AddLog(QStringLiteral("error.log"), tmp.path() + QStringLiteral("/error.log"));
    oLogs = &logs;

    auto t0 = Clock::now();
    const BenchBoard::Board board = BenchBoard::makeBoard();
    const QString file = folder + QStringLiteral("/PARLORIX.DB");
    if (!BenchBoard::loadSqlite(file, board))
        return 1;
    std::printf("Board: %d messages, %d users, %d conferences; generated and written in %.1f s\n",
                BenchBoard::MessageCount, BenchBoard::UserCount, BenchBoard::ConferenceCount, secondsSince(t0));

    double bestUpsize = 1e30, bestBare = 1e30;
    qint64 rows = 0;
    for (int run = 1; run <= runs; ++run) {
        if (!resetTarget(target))
            return 1;
        t0 = Clock::now();
        if (!bareLoop(file, target, &rows))
            return 1;
        const double bare = secondsSince(t0);
        bestBare = std::min(bestBare, bare);

        if (!resetTarget(target))
            return 1;
        Registry::Value mode{Registry::SubKey(QStringLiteral("Database")), QStringLiteral("Mode"), Registry::DWord, 0};
        ValuesAdd({mode});
        t0 = Clock::now();
        UpsizeJob job(target, folder, tmp.path() + QStringLiteral("/ParlorixMutex.lock"));
        job.start();
        // Looked at ten times a second, as the progress window does.
        while (!job.finished()) {
            QThread::msleep(100);
            const UpsizeProgress p = job.upsizer().progress();
            (void)UpsizeRecordText(p.row, p.rows);
        }
        const Upsizer::Result r = job.wait();
        const double upsize = secondsSince(t0);
        if (r.outcome != Upsizer::Outcome::Done) {
            std::fprintf(stderr, "upsizing failed: %s\n", qPrintable(r.text));
            return 1;
        }
        bestUpsize = std::min(bestUpsize, upsize);
        std::printf("run %d: bare loop %.2f s, upsizing %.2f s (%lld rows)\n", run, bare, upsize, (long long)rows);
    }
    std::printf("\n%-34s %10s %12s\n", "", "seconds", "rows/s");
    std::printf("%-34s %10.2f %12.0f\n", "bare prepared INSERT loop", bestBare, double(rows) / bestBare);
    std::printf("%-34s %10.2f %12.0f\n", "upsizing (admin)", bestUpsize, double(rows) / bestUpsize);
    std::printf("ratio upsizing / bare loop: %.2f (goal 1.30 or less)\n", bestUpsize / bestBare);
    resetTarget(target);
    return 0;
}
