#include "common/TimeRoutines.h"
// Message tree of one conference with 100,000 messages: time of a full load
// from the embedded database, resident memory per message once loaded, and
// the time of one navigation step.
//
// A load and the bare scan of its statements are timed by the clock and by
// the processor time of the thread: on a shared machine the clock counts
// the time other processes held the core, the processor time does not
// (both run on one thread from files in the page cache).
//
//   bench_tree [messages]
#include "common/Paths.h"
#include "common/Registry.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/Forum.h"
#include "server/data/Schema.h"
#include "server/data/SqlConnection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <ctime>
#include <malloc.h>
#include <random>
#include <unistd.h>

namespace {

// Processor time of this thread in milliseconds.
double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Resident bytes of the process, after handing freed heap back.
long residentBytes()
{
    malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Fills PARLORIX.DB: 500 users, conference 1 with `count` messages. One in
// five is a topic; a reply answers one of the 2,000 messages before it, so
// threads have a mix of widths and depths. One in twenty waits for a
// moderator, one in fifty has an attachment.
bool fill(const QString& path, int count)
{
    SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("bench-fill"));
    SqlFailure f;
    if (!c.openSqlite(path, true, &f))
        return false;
    for (const QString& s : SchemaStatements(QStringLiteral("sqlite.sql")))
        if (c.exec(s, {}, &f) < 0)
            return false;
    c.transaction();
    QSqlQuery q(c.db());
    q.exec(QStringLiteral("INSERT INTO Boards (BoardID, Name, Alias) VALUES (1, 'Bench', 'bench')"));
    q.exec(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (1, 1, 'Bench', 0, 1)"));
    q.prepare(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Email, Password) VALUES (?, ?, ?, ?, ?, 'x')"));
    for (int u = 1; u <= 500; ++u) {
        q.addBindValue(u);
        q.addBindValue(QStringLiteral("user%1").arg(u));
        q.addBindValue(QStringLiteral("First%1").arg(u));
        q.addBindValue(QStringLiteral("Last%1").arg(u));
        q.addBindValue(QStringLiteral("user%1@example.com").arg(u));
        q.exec();
    }
    std::mt19937 rng(42);
    QSqlQuery m(c.db());
    m.prepare(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, PostDate, Verified) "
                             "VALUES (?, 1, ?, ?, ?, ?, ?)"));
    QSqlQuery a(c.db());
    a.prepare(QStringLiteral("INSERT INTO MessageAttachment (MsgID, Location, CategoryID) VALUES (?, ?, 1)"));
    const QDateTime start(QDate(2020, 1, 1), QTime(0, 0));
    for (int id = 1; id <= count; ++id) {
        const bool topic = id == 1 || rng() % 5 == 0;
        const int parent = topic ? 0 : std::max(1, id - 1 - int(rng() % 2000));
        m.addBindValue(id);
        m.addBindValue(int(1 + rng() % 500));
        m.addBindValue(parent);
        m.addBindValue(topic ? QStringLiteral("Topic number %1 about things").arg(id) : QStringLiteral("Re: reply %1").arg(id));
        m.addBindValue(start.addSecs(qint64(id) * 600).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        m.addBindValue(rng() % 20 == 0 ? 0 : 1);
        if (!m.exec())
            return false;
        if (rng() % 50 == 0) {
            a.addBindValue(id);
            a.addBindValue(QStringLiteral("/upload/file%1.png").arg(id));
            a.exec();
        }
    }
    return c.commit();
}

struct Timing {
    const char* name;
    long calls;
    double ns;
};

template <typename F>
Timing timeOver(const char* name, const std::vector<qint32>& ids, F step)
{
    volatile qint64 sink = 0;
    QElapsedTimer t;
    t.start();
    for (qint32 id : ids)
        sink = sink + step(id);
    const double ns = double(t.nsecsElapsed()) / double(ids.size());
    (void)sink;
    return {name, long(ids.size()), ns};
}

// One statement straight through the SQLite C API: prepared once (as the
// data layer keeps its statements prepared), then per scan bound, stepped
// through every row reading every column in its stored type, and reset.
struct BareStatement {
    sqlite3_stmt* st = nullptr;
    QVariantList params;
};

quint64 bareRun(const BareStatement& b)
{
    for (int i = 0; i < b.params.size(); ++i)
        sqlite3_bind_int64(b.st, i + 1, b.params.at(i).toLongLong());
    quint64 sum = 0;
    while (sqlite3_step(b.st) == SQLITE_ROW) {
        const int columns = sqlite3_column_count(b.st);
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(b.st, c)) {
            case SQLITE_INTEGER: sum += quint64(sqlite3_column_int64(b.st, c)); break;
            case SQLITE_TEXT: {
                const unsigned char* p = sqlite3_column_text(b.st, c);
                const int n = sqlite3_column_bytes(b.st, c);
                sum += quint64(n) + (n ? p[0] : 0);
                break;
            }
            default: break;
            }
        }
    }
    sqlite3_reset(b.st);
    sqlite3_clear_bindings(b.st);
    return sum;
}

// The statements of a load, in the order the load runs them: what any load
// of the tree has to spend at least.
double bareScanMs(const std::vector<BareStatement>& statements)
{
    volatile quint64 sink = 0;
    QElapsedTimer t;
    t.start();
    for (const BareStatement& b : statements)
        sink = sink + bareRun(b);
    const double ms = double(t.nsecsElapsed()) / 1e6;
    (void)sink;
    return ms;
}

}   // namespace

int main(int argc, char** argv)
{
    PinLocalTimeZone();
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(10, atoi(argv[1])) : 100000;

    QTemporaryDir dir;
    Paths::setProgramFolder(dir.path());
    Registry::setFile(dir.filePath(QStringLiteral("parlorix.ini")));
    QElapsedTimer t;
    t.start();
    if (!fill(dir.filePath(QStringLiteral("PARLORIX.DB")), count)) {
        std::fprintf(stderr, "could not fill the database\n");
        return 1;
    }
    std::printf("generated %d messages in %.2f s\n", count, double(t.elapsed()) / 1000.0);

    CDatabase db;
    db.setFolder(dir.path());
    if (!db.OpenDB(true)) {
        std::fprintf(stderr, "could not open the database\n");
        return 1;
    }
    oDatabase = &db;
    CParlorix catalog{CParlorix::Empty{}};
    oCatalog = &catalog;
    auto board = std::make_shared<CBoard>();
    board->boardId = 1;
    board->showRealNames = true;
    catalog.boards.add(QStringLiteral("1"), board);
    auto forum = std::make_shared<CForum>();
    forum->forumId = 1;
    forum->boardId = 1;
    board->forums.add(QStringLiteral("1"), forum);

    // The query alone, which also warms the database's page cache so that
    // the memory below is the tree's.
    t.restart();
    {
        RecordsetPtr rs = db.Query(QStringLiteral("ListMessages"), 1);
        if (!rs || rs->RecordCount() != count) {
            std::fprintf(stderr, "query failed\n");
            return 1;
        }
    }
    const double queryMs = double(t.nsecsElapsed()) / 1e6;

    const long before = residentBytes();
    t.restart();
    forum->LoadMsgs(true);
    const double firstLoadMs = double(t.nsecsElapsed()) / 1e6;   // the first load of the process
    const long after = residentBytes();
    if (forum->cachedCount() != count) {
        std::fprintf(stderr, "loaded %d of %d messages\n", forum->cachedCount(), count);
        return 1;
    }
    // Loads into memory the process has just handed back (as for a
    // conference loaded for the first time in a while; the blocks the tree
    // keeps from the tree it replaced are not handed back). Then loads into memory that the previous load freed, each next to a
    // bare scan of the same statements on one open connection of its own
    // (its page cache as warm as the layer's), taking turns.
    std::vector<double> freshHeap, reusedHeap, bare, reusedCpu, bareCpu;
    for (int i = 0; i < 5; ++i) {
        residentBytes();
        t.restart();
        forum->LoadMsgs(true);
        freshHeap.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    // The bare connection is opened as the data layer's is (no mutexes: one
    // thread uses it), so that the two differ only in what the layer does
    // with the rows.
    sqlite3* bareDb = nullptr;
    if (sqlite3_open_v2(dir.filePath(QStringLiteral("PARLORIX.DB")).toUtf8().constData(), &bareDb,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK) {
        std::fprintf(stderr, "cannot open the file for the bare scan\n");
        return 1;
    }
    const CForum::LoadStatements statements = CForum::loadStatements(false, false, 1);
    std::vector<BareStatement> bareStatements;
    for (const auto& [sql, params] : {std::pair{statements.count, statements.countParams},
                                      std::pair{statements.messages, statements.params},
                                      std::pair{statements.authors, statements.params}}) {
        const QByteArray text = sql.toUtf8();
        BareStatement b;
        b.params = params;
        if (sqlite3_prepare_v2(bareDb, text.constData(), int(text.size()), &b.st, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "bare scan: %s\n", sqlite3_errmsg(bareDb));
            return 1;
        }
        bareStatements.push_back(b);
    }
    bareScanMs(bareStatements);   // warms its page cache
    for (int i = 0; i < 7; ++i) {
        double cpu = threadCpuMs();
        t.restart();
        forum->LoadMsgs(true);
        reusedHeap.push_back(double(t.nsecsElapsed()) / 1e6);
        reusedCpu.push_back(threadCpuMs() - cpu);
        cpu = threadCpuMs();
        bare.push_back(bareScanMs(bareStatements));
        bareCpu.push_back(threadCpuMs() - cpu);
    }
    for (const BareStatement& b : bareStatements)
        sqlite3_finalize(b.st);
    sqlite3_close(bareDb);
    std::sort(bare.begin(), bare.end());
    std::sort(freshHeap.begin(), freshHeap.end());
    std::sort(reusedHeap.begin(), reusedHeap.end());
    std::sort(reusedCpu.begin(), reusedCpu.end());
    std::sort(bareCpu.begin(), bareCpu.end());

    // Thread sizes: Position walks the whole thread of the message it is asked about.
    const CMessageTree& tree = forum->tree();
    double sizeSquares = 0;
    long largest = 0;
    for (qint32 topic : forum->topics()) {
        const quint32 root = tree.slotOf(topic);
        long size = 1;
        for (quint32 s = tree.nextInSubtree(root, root); s != CMessageTree::None; s = tree.nextInSubtree(root, s))
            ++size;
        sizeSquares += double(size) * double(size);
        largest = std::max(largest, size);
    }

    std::printf("\n%-34s %12s\n", "load", "value");
    std::printf("%-34s %9.1f ms\n", "ListMessages query alone", queryMs);
    std::printf("%-34s %9.1f ms\n", "LoadMsgs, first", firstLoadMs);
    std::printf("%-34s %9.1f ms\n", "LoadMsgs, fresh heap, median of 5", freshHeap[2]);
    std::printf("%-34s %9.1f ms\n", "LoadMsgs, reused heap, median of 7", reusedHeap[3]);
    std::printf("%-34s %9.1f ms\n", "bare scan of its statements, med.", bare[3]);
    std::printf("%-34s %9.2f\n", "LoadMsgs (reused) / bare scan", reusedHeap[3] / bare[3]);
    std::printf("%-34s %9.1f ms\n", "LoadMsgs, reused, processor time", reusedCpu[3]);
    std::printf("%-34s %9.1f ms\n", "bare scan, processor time", bareCpu[3]);
    std::printf("%-34s %9.2f\n", "LoadMsgs / bare scan, processor", reusedCpu[3] / bareCpu[3]);
    std::printf("%-34s %9.1f B\n", "resident memory per message", double(after - before) / count);
    std::printf("%-34s %9.1f B\n", "tree's own bytes per message", double(forum->tree().memoryBytes()) / count);
    const size_t treeBytesBeforeNavigation = forum->tree().memoryBytes();
    std::printf("%-34s %9zu B\n", "node size", sizeof(CMessageTree::Node));
    std::printf("%-34s %9d\n", "topics", forum->tree().topicCount());
    std::printf("%-34s %9.1f\n", "thread size seen from a message", sizeSquares / count);
    std::printf("%-34s %9ld\n", "largest thread", largest);

    // Navigation from random messages.
    std::vector<qint32> ids = forum->messageIds();
    std::mt19937 rng(7);
    std::vector<qint32> sample;
    sample.reserve(400000);
    while (sample.size() < 400000)
        sample.push_back(ids[rng() % ids.size()]);
    CForum& f = *forum;
    // Position numbers a thread on its first use after a change of the
    // tree; the first row pays that, once per thread.
    std::vector<qint32> firstOfThread;
    for (qint32 topic : f.topics())
        firstOfThread.push_back(f.LastMsg(topic));
    std::vector<Timing> rows = {
        timeOver("Position, thread not numbered yet", firstOfThread, [&](qint32 id) { return qint64(f.Position(id, false)[1]); }),
        timeOver("MsgExists", sample, [&](qint32 id) { return qint64(f.MsgExists(id)); }),
        timeOver("NextMsg", sample, [&](qint32 id) { return qint64(f.NextMsg(id)); }),
        timeOver("PreviousMsg", sample, [&](qint32 id) { return qint64(f.PreviousMsg(id)); }),
        timeOver("NextTopic", sample, [&](qint32 id) { return qint64(f.NextTopic(id)); }),
        timeOver("PreviousTopic", sample, [&](qint32 id) { return qint64(f.PreviousTopic(id)); }),
        timeOver("LastMsg", sample, [&](qint32 id) { return qint64(f.LastMsg(id)); }),
        timeOver("Position", sample, [&](qint32 id) { return qint64(f.Position(id, false)[1]); }),
        timeOver("Position (ModPlus)", sample, [&](qint32 id) { return qint64(f.Position(id, true)[1]); }),
        timeOver("message (record)", sample, [&](qint32 id) { return qint64(f.message(id)->msgId); }),
    };
    // Reading the whole conference in thread order, one NextMsg at a time.
    {
        const std::vector<qint32> topics = f.topics();
        long steps = 0;
        t.restart();
        for (qint32 m = topics.empty() ? 0 : topics.front(); m != 0; m = f.NextMsg(m))
            ++steps;
        rows.push_back({"NextMsg, walking every thread", steps, double(t.nsecsElapsed()) / double(std::max(1L, steps))});
    }
    std::printf("\n%-34s %10s %10s\n", "navigation step", "calls", "ns/call");
    for (const Timing& r : rows)
        std::printf("%-34s %10ld %10.0f\n", r.name, r.calls, r.ns);
    std::printf("\n%-34s %9.1f B\n", "thread numbers, bytes per message",
                double(forum->tree().memoryBytes() - treeBytesBeforeNavigation) / count);

    oCatalog = nullptr;
    oDatabase = nullptr;
    return 0;
}
