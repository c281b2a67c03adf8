// The bare reference of bench/pickup_bench.sh: the rows and body files that
// the pickup stored for a burst of mail, stored once more by a plain loop on
// the SQLite C API, in the same database with its settings (WAL, a commit
// that waits for the disk). Each message as one save: a transaction with the
// message row, the author's post count and the body's search text, and the
// body file written to a temporary name, flushed, renamed and its folder
// flushed, before the commit.
//
//     pickup_reference <PARLORIX.DB> <conference folder> <first message id>
//
// Reads the messages from the first id on (the pickup's) and their body
// files, then stores a copy of each under a new id and prints
// "<messages> <seconds>" for the loop alone.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Row {
    std::string subject;
    int verified = 0, userId = 0, forumId = 0, parentId = 0, anonymous = 0, viaEmail = 0;
    std::string body;         // the body file's bytes
    std::string searchText;   // the row of the body search index, when there is one
};

[[noreturn]] void fail(sqlite3* db, const char* what)
{
    std::fprintf(stderr, "pickup_reference: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
    std::exit(1);
}

void exec(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(db, sql);
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
        fail(db, sql);
    return st;
}

std::string column(sqlite3_stmt* st, int i)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return text ? std::string(text, size_t(sqlite3_column_bytes(st, i))) : std::string();
}

std::string readFile(const std::string& path)
{
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "pickup_reference: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

void writeDurably(const std::string& folder, const std::string& name, const std::string& bytes)
{
    const std::string path = folder + "/" + name, tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::fsync(fd) != 0 || ::close(fd) != 0
        || ::rename(tmp.c_str(), path.c_str()) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0 || ::close(dir) != 0) {
        std::perror(folder.c_str());
        std::exit(1);
    }
}

}   // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: pickup_reference PARLORIX.DB FOLDER FIRST-ID\n");
        return 2;
    }
    const std::string folder = argv[2];
    sqlite3* db = nullptr;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK)
        fail(db, "open");
    sqlite3_busy_timeout(db, 10000);
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, "PRAGMA synchronous=FULL");

    bool indexed = false;
    {
        sqlite3_stmt* st = prepare(db, "SELECT count(*) FROM sqlite_master WHERE name = 'MsgSearchBody'");
        indexed = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) > 0;
        sqlite3_finalize(st);
    }
    std::vector<Row> rows;
    {
        sqlite3_stmt* st = prepare(db, "SELECT MsgID, Subject, Verified, UserID, ForumID, ParentMsgId, Anonymous, ViaEmail "
                                       "FROM Messages WHERE MsgID >= ? ORDER BY MsgID");
        sqlite3_stmt* text = indexed ? prepare(db, "SELECT Body FROM MsgSearchBody WHERE rowid = ?") : nullptr;
        sqlite3_bind_int64(st, 1, std::atoll(argv[3]));
        while (sqlite3_step(st) == SQLITE_ROW) {
            Row r;
            const long long id = sqlite3_column_int64(st, 0);
            r.subject = column(st, 1);
            r.verified = sqlite3_column_int(st, 2);
            r.userId = sqlite3_column_int(st, 3);
            r.forumId = sqlite3_column_int(st, 4);
            r.parentId = sqlite3_column_int(st, 5);
            r.anonymous = sqlite3_column_int(st, 6);
            r.viaEmail = sqlite3_column_int(st, 7);
            r.body = readFile(folder + "/" + std::to_string(id) + ".HTM");
            if (text) {
                sqlite3_bind_int64(text, 1, id);
                if (sqlite3_step(text) == SQLITE_ROW)
                    r.searchText = column(text, 0);
                sqlite3_reset(text);
            }
            rows.push_back(std::move(r));
        }
        sqlite3_finalize(st);
        sqlite3_finalize(text);
    }
    if (rows.empty()) {
        std::fprintf(stderr, "pickup_reference: no messages from id %s on\n", argv[3]);
        return 1;
    }

    sqlite3_stmt* insert = prepare(db, "INSERT INTO Messages (Subject, Verified, UserID, ForumID, ParentMsgId, Anonymous, ViaEmail) "
                                       "VALUES (?, ?, ?, ?, ?, ?, ?)");
    sqlite3_stmt* count = prepare(db, "UPDATE Users SET MsgsPosted = MsgsPosted + 1 WHERE UserID = ?");
    sqlite3_stmt* unindex = indexed ? prepare(db, "DELETE FROM MsgSearchBody WHERE rowid = ?") : nullptr;
    sqlite3_stmt* index = indexed ? prepare(db, "INSERT INTO MsgSearchBody (rowid, Body) VALUES (?, ?)") : nullptr;
    const auto step = [db](sqlite3_stmt* st) {
        if (sqlite3_step(st) != SQLITE_DONE)
            fail(db, "step");
        sqlite3_reset(st);
    };

    const auto start = std::chrono::steady_clock::now();
    for (const Row& r : rows) {
        exec(db, "BEGIN IMMEDIATE");
        sqlite3_bind_text(insert, 1, r.subject.data(), int(r.subject.size()), SQLITE_STATIC);
        sqlite3_bind_int(insert, 2, r.verified);
        sqlite3_bind_int(insert, 3, r.userId);
        sqlite3_bind_int(insert, 4, r.forumId);
        sqlite3_bind_int(insert, 5, r.parentId);
        sqlite3_bind_int(insert, 6, r.anonymous);
        sqlite3_bind_int(insert, 7, r.viaEmail);
        step(insert);
        const long long id = sqlite3_last_insert_rowid(db);
        sqlite3_bind_int(count, 1, r.userId);
        step(count);
        if (index) {
            sqlite3_bind_int64(unindex, 1, id);
            step(unindex);
            sqlite3_bind_int64(index, 1, id);
            sqlite3_bind_text(index, 2, r.searchText.data(), int(r.searchText.size()), SQLITE_STATIC);
            step(index);
        }
        writeDurably(folder, std::to_string(id) + ".HTM", r.body);
        exec(db, "COMMIT");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu %.3f\n", rows.size(), seconds);
    for (sqlite3_stmt* st : {insert, count, unindex, index})
        sqlite3_finalize(st);
    sqlite3_close(db);
    return 0;
}
