#include "SqlConnection.h"
#include "BackgroundWriter.h"
#include "TreeWrites.h"
#include "common/RuntimeError.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimeZone>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>

#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <functional>
#include <thread>
#include <sys/stat.h>

namespace {

const QString SqliteDateFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// Waits for another connection's lock (the second connection's writes and
// index merges) in short steps, for up to five seconds in all. SQLite's own
// timeout backs off to waits of 25 to 100 ms, so that a lock held by a run
// of short transactions with pauses between them could keep this connection,
// and the requests behind it, waiting for a tenth of a second or more; in
// steps of a quarter millisecond it takes the lock soon after it is free.
int pollBusy(void*, int count)
{
    constexpr int StepMicroseconds = 250;
    if (count >= SqlConnection::BusyWaitMs * 1000 / StepMicroseconds)
        return 0;
    // A merge slice of the search indexes holds the lock for milliseconds;
    // it is stopped and done again later (see BackgroundWriter::YieldMerge).
    if (count == 0)
        BackgroundWriter::YieldMerge();
    std::this_thread::sleep_for(std::chrono::microseconds(StepMicroseconds));
    return 1;
}

// The busy handler of a wait that ends at the time `until` points to, in
// the same short steps.
int pollUntil(void* until, int)
{
    if (std::chrono::steady_clock::now() >= *static_cast<const std::chrono::steady_clock::time_point*>(until))
        return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(250));
    return 1;
}

// Whether the `bytes` of `text` are all ASCII.
bool allAscii(const char* text, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0x80) != 0)
            return false;
    return true;
}

// Qt's upper case of UTF-8 text, as UTF-8.
QByteArray qtUpper(const char* text, int bytes) { return QString::fromUtf8(text, bytes).toUpper().toUtf8(); }

// Unicode-aware upper(): names and logins compare ignoring case for every
// letter, not only ASCII ones.
void sqliteUpper(sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int bytes = sqlite3_value_bytes(argv[0]);
    // Plain ASCII, the common case, needs no conversion.
    if (allAscii(text, bytes)) {
        char small[256];
        QByteArray large;
        char* out = small;
        if (bytes > int(sizeof small)) {
            large.resize(bytes);
            out = large.data();
        }
        for (int i = 0; i < bytes; ++i) {
            const char c = text[i];
            out[i] = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
        }
        sqlite3_result_text(ctx, out, bytes, SQLITE_TRANSIENT);
        return;
    }
    const QByteArray upper = qtUpper(text, bytes);
    sqlite3_result_text(ctx, upper.constData(), int(upper.size()), SQLITE_TRANSIENT);
}

// A LIKE pattern as upper_like reads it: when it is "%...%" with no other
// wildcard, the text between, its escapes ("\\") undone and its ASCII
// letters upper-cased: a substring to look for.
struct LikeInfix {
    bool plain = false;
    std::string infix;
};

LikeInfix likeInfixOf(const char* pattern, size_t bytes)
{
    LikeInfix out;
    if (bytes < 2 || pattern[0] != '%' || pattern[bytes - 1] != '%')
        return out;
    for (size_t i = 1; i + 1 < bytes; ++i) {
        char c = pattern[i];
        if (c == '%' || c == '_')
            return out;
        if (c == '\\') {
            if (i + 2 >= bytes)   // it escapes the trailing "%"
                return out;
            c = pattern[++i];
        }
        out.infix += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    }
    out.plain = true;
    return out;
}

// upper_like(text, pattern): upper(text) LIKE pattern ESCAPE '\', as
// SQLite's own LIKE answers it, for the search's check of every candidate
// the index names. A text of ASCII and a pattern "%...%" with no other
// wildcard, the common case, is compared in place, without the upper-cased
// copy; the pattern is read once a statement. LIKE reads both up to their
// first zero byte, and so does this.
void sqliteUpperLike(sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* pattern = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    const int patternBytes = sqlite3_value_bytes(argv[1]);
    if (patternBytes > sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
        sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int textBytes = sqlite3_value_bytes(argv[0]);
    const size_t textLength = strnlen(text, size_t(textBytes));
    auto* read = static_cast<LikeInfix*>(sqlite3_get_auxdata(ctx, 1));
    std::unique_ptr<LikeInfix> fresh;
    if (!read) {
        fresh = std::make_unique<LikeInfix>(likeInfixOf(pattern, strnlen(pattern, size_t(patternBytes))));
        read = fresh.get();
    }
    int match = 0;
    if (read->plain && allAscii(text, int(textLength))) {
        // LIKE folds ASCII letters only: a text of ASCII holds an
        // upper-cased infix with other characters nowhere.
        const std::string& infix = read->infix;
        const size_t n = infix.size();
        for (size_t at = 0; !match && at + n <= textLength; ++at) {
            size_t k = 0;
            while (k < n) {
                const char c = text[at + k];
                if (((c >= 'a' && c <= 'z') ? char(c - 32) : c) != infix[k])
                    break;
                ++k;
            }
            match = k == n;
        }
    } else {
        QByteArray upper;
        if (allAscii(text, textBytes)) {
            upper = QByteArray(text, textBytes);
            for (char& c : upper)
                c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
        } else {
            upper = qtUpper(text, textBytes);
        }
        match = sqlite3_strlike(pattern, upper.constData(), '\\') == 0;
    }
    sqlite3_result_int(ctx, match);
    // Kept with the statement while the pattern stays the same; SQLite may
    // also drop it at once.
    if (fresh)
        sqlite3_set_auxdata(ctx, 1, fresh.release(), [](void* p) { delete static_cast<LikeInfix*>(p); });
}

sqlite3* sqliteHandle(const QSqlDatabase& db)
{
    const QVariant v = db.driver()->handle();
    if (v.isValid() && qstrcmp(v.typeName(), "sqlite3*") == 0)
        return *static_cast<sqlite3* const*>(v.constData());
    return nullptr;
}

SQLHANDLE odbcHandle(const QVariant& v)
{
    if (!v.isValid() || !v.constData())
        return nullptr;
    return *static_cast<SQLHANDLE const*>(v.constData());
}

// Every diagnostic record of an ODBC handle: its SQL state and message.
void odbcDiagnostics(SQLSMALLINT type, SQLHANDLE handle, QStringList& states, QStringList& messages)
{
    if (!handle)
        return;
    for (SQLSMALLINT i = 1; i < 20; ++i) {
        SQLCHAR state[6] = {0};
        SQLINTEGER native = 0;
        SQLCHAR text[1024] = {0};
        SQLSMALLINT len = 0;
        const SQLRETURN r = SQLGetDiagRecA(type, handle, i, state, &native, text, sizeof text, &len);
        if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO)
            break;
        states << QString::fromLatin1(reinterpret_cast<const char*>(state), 5);
        messages << QString::fromUtf8(reinterpret_cast<const char*>(text)).trimmed();
    }
}

bool isLinkState(const QString& state)
{
    return state.startsWith(QLatin1String("08")) || state == QLatin1String("57P01")
        || state == QLatin1String("57P02") || state == QLatin1String("57P03");
}

// ODBC connection-string value, braced when it holds characters that would
// otherwise end or change the attribute.
QString odbcValue(const QString& v)
{
    if (v.contains(QLatin1Char(';')) || v.contains(QLatin1Char('{')) || v.contains(QLatin1Char('}'))
        || v.contains(QLatin1Char('=')) || v != v.trimmed()) {
        QString b = v;
        b.replace(QLatin1Char('}'), QLatin1String("}}"));
        return QLatin1Char('{') + b + QLatin1Char('}');
    }
    return v;
}

// "yyyy-MM-dd HH:mm:ss" read digit by digit: the general parser costs
// microseconds a value, and list queries read tens of thousands of dates.
QDateTime parseStoredDate(const QString& t)
{
    if (t.size() != 19 || t[4] != QLatin1Char('-') || t[7] != QLatin1Char('-') || t[10] != QLatin1Char(' ')
        || t[13] != QLatin1Char(':') || t[16] != QLatin1Char(':'))
        return QDateTime();
    int v[6];
    const int starts[6] = {0, 5, 8, 11, 14, 17};
    const int lengths[6] = {4, 2, 2, 2, 2, 2};
    for (int i = 0; i < 6; ++i) {
        int n = 0;
        for (int k = 0; k < lengths[i]; ++k) {
            const QChar c = t[starts[i] + k];
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return QDateTime();
            n = n * 10 + (c.unicode() - '0');
        }
        v[i] = n;
    }
    const QDate d(v[0], v[1], v[2]);
    const QTime tm(v[3], v[4], v[5]);
    if (!d.isValid() || !tm.isValid())
        return QDateTime();
    return QDateTime(d, tm);
}

QDateTime parseSqliteDate(const QString& text)
{
    QDateTime dt = parseStoredDate(text);
    if (!dt.isValid())
        dt = QDateTime::fromString(text, SqliteDateFormat);
    if (!dt.isValid())
        dt = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!dt.isValid())
        dt = QDateTime::fromString(text, Qt::ISODate);
    if (!dt.isValid()) {
        const QDate d = QDate::fromString(text, Qt::ISODate);
        if (d.isValid())
            dt = QDateTime(d, QTime(0, 0));
    }
    return dt;
}

}   // namespace

QDateTime ParseStoredDate(const char* t, qsizetype bytes)
{
    // The common shape read straight from the bytes, as parseStoredDate
    // reads it from text.
    if (bytes == 19 && t[4] == '-' && t[7] == '-' && t[10] == ' ' && t[13] == ':' && t[16] == ':') {
        int v[6];
        const int starts[6] = {0, 5, 8, 11, 14, 17};
        const int lengths[6] = {4, 2, 2, 2, 2, 2};
        bool digits = true;
        for (int i = 0; i < 6 && digits; ++i) {
            int n = 0;
            for (int k = 0; k < lengths[i]; ++k) {
                const char c = t[starts[i] + k];
                if (c < '0' || c > '9') {
                    digits = false;
                    break;
                }
                n = n * 10 + (c - '0');
            }
            v[i] = n;
        }
        if (digits) {
            const QDate d(v[0], v[1], v[2]);
            const QTime tm(v[3], v[4], v[5]);
            if (d.isValid() && tm.isValid())
                return QDateTime(d, tm);
        }
    }
    return parseSqliteDate(QString::fromUtf8(t, bytes));
}

bool IsDateColumn(const QString& column)
{
    static const QLatin1String names[] = {
        QLatin1String("PostDate"),
        QLatin1String("LastPostDate"),
        QLatin1String("Created"),
        QLatin1String("FirstLogin"),
        QLatin1String("LastLogin"),
        QLatin1String("LastAccessDate"),
        QLatin1String("DeletedDate"),
    };
    for (const QLatin1String& n : names)
        if (column.compare(n, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QString EscapeLike(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('%') || c == QLatin1Char('_'))
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

SqlConnection::SqlConnection(Kind kind, QString name) : m_kind(kind), m_name(std::move(name)) {}

SqlConnection::~SqlConnection() { close(); }

bool SqlConnection::openSqlite(const QString& path, bool create, SqlFailure* failure)
{
    close();
    m_path = path;
    if (!create && !QFileInfo(path).isFile()) {
        if (failure) {
            failure->number = ErrNo::DbFileNotFound;
            failure->messages = {QStringLiteral("Could not find file '") + path + QStringLiteral("'.")};
        }
        return false;
    }
    // SQLite gives its log and shared-memory files the mode of the database
    // file, whatever the umask: the file (and what a run left beside it) is
    // made the owner's alone before the log is opened.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const QByteArray name = QFile::encodeName(path) + suffix;
        struct stat st {};
        if (::stat(name.constData(), &st) == 0 && (st.st_mode & 077) != 0)
            (void)::chmod(name.constData(), st.st_mode & 0700);
    }
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    m_db.setDatabaseName(path);
    m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=") + QString::number(BusyWaitMs));
    if (!m_db.open()) {
        fillFailure(nullptr, m_db.lastError(), failure);
        close();
        return false;
    }
    if (sqlite3* h = sqliteHandle(m_db)) {
        AddSqliteFunctions(h);
        sqlite3_busy_handler(h, &pollBusy, nullptr);
        TreeWrites::watch(h);
    }
    QSqlQuery q(m_db);
    q.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    // A commit is on disk when it returns: what a page answers as saved
    // survives a power cut, as its body file does.
    q.exec(QStringLiteral("PRAGMA synchronous=FULL"));
    // When the log starts over, a file grown by a burst is cut back.
    q.exec(QStringLiteral("PRAGMA journal_size_limit=") + QString::number(JournalSizeLimit));
    // A file that is not a database fails on its first read, not on open.
    if (!q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"))) {
        fillFailure(&q, q.lastError(), failure);
        q = QSqlQuery();
        close();
        return false;
    }
    return true;
}

void SqlConnection::AddSqliteFunctions(sqlite3* h)
{
    // Innocuous: the subject search index's triggers call upper().
    sqlite3_create_function_v2(h, "upper", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, &sqliteUpper,
                               nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(h, "upper_like", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                               &sqliteUpperLike, nullptr, nullptr, nullptr);
}

bool SqlConnection::openOdbc(const QString& dsn, const QString& uid, const QString& password, SqlFailure* failure)
{
    close();
    m_path = dsn;
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), m_name);
    // The driver builds "DSN=<name>;UID=<user>;PWD=<password>" from these.
    m_db.setDatabaseName(odbcValue(dsn));
    m_db.setUserName(odbcValue(uid));
    m_db.setPassword(odbcValue(password));
    m_db.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=15"));
    if (!m_db.open()) {
        fillFailure(nullptr, m_db.lastError(), failure);
        close();
        return false;
    }
    // The server's own "now" (column defaults) must be the program's local
    // time, as every date the program binds is. Data sources that do not
    // know the statement keep their own zone.
    const QByteArray zone = QTimeZone::systemTimeZoneId();
    if (!zone.isEmpty()) {
        QSqlQuery q(m_db);
        q.exec(QStringLiteral("SET TIME ZONE '") + QString::fromLatin1(zone).remove(QLatin1Char('\'')) + QLatin1Char('\''));
    }
    return true;
}

void SqlConnection::setLogWatch(LogWatch watch)
{
    sqlite3* h = isOpen() ? sqliteHandle(m_db) : nullptr;
    if (!h)
        return;
    m_logWatch = std::move(watch);
    if (!m_logWatch) {
        sqlite3_wal_autocheckpoint(h, 1000);
        sqlite3_exec(h, ("PRAGMA journal_size_limit=" + QByteArray::number(JournalSizeLimit)).constData(), nullptr, nullptr, nullptr);
        return;
    }
    // The watcher keeps the log short and cuts it when idle. A commit here
    // that starts the log over (the watcher's own start-over found this
    // connection writing) leaves the file at its size: cutting it back held
    // the write lock, and this thread, for milliseconds.
    sqlite3_exec(h, "PRAGMA journal_size_limit=-1", nullptr, nullptr, nullptr);
    if (RecordsetPtr rs = query(QStringLiteral("PRAGMA page_size"), {}, nullptr); rs && !rs->eof())
        m_pageSize = qMax<qint64>(512, rs->Field(0).toLongLong());
    // The pages written so far are none of the watch's.
    int written = 0;
    int highest = 0;
    sqlite3_db_status(h, SQLITE_DBSTATUS_CACHE_WRITE, &written, &highest, 1);
    sqlite3_wal_hook(h, &SqlConnection::logHook, this);
}

int SqlConnection::logHook(void* self, sqlite3* handle, const char* schema, int frames)
{
    auto* connection = static_cast<SqlConnection*>(self);
    // Only the main file's log: an attached store keeps its own.
    if (connection->m_logWatch && qstrcmp(schema, "main") == 0) {
        // The pages this connection wrote since the last call, counted anew
        // from here.
        int written = 0;
        int highest = 0;
        sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_WRITE, &written, &highest, 1);
        connection->m_logWatch(qint64(frames) * connection->m_pageSize, qint64(written) * connection->m_pageSize);
    }
    return SQLITE_OK;
}

void SqlConnection::copyLogBack(bool wait)
{
    sqlite3* h = isOpen() ? sqliteHandle(m_db) : nullptr;
    if (!h)
        return;
    if (!wait) {
        sqlite3_wal_checkpoint_v2(h, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return;
    }
    // Another connection's copying is not waited for by SQLite (it answers
    // "busy" at once): try again until the log starts over, for a while.
    // The restart holds the write lock while it waits for the other
    // connections' reads to end, and this thread with it: with the busy
    // wait of statements (BusyWaitMs) a long read (a search, a digest
    // build) held the loop, and every request, for five seconds. A read
    // that outlasts RestartWaitMs leaves the log to the next commit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RestartWaitMs);
    sqlite3_busy_handler(h, &pollUntil, &deadline);
    while (sqlite3_wal_checkpoint_v2(h, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr) == SQLITE_BUSY
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    sqlite3_busy_handler(h, &pollBusy, nullptr);
}

void SqlConnection::close()
{
    m_logWatch = nullptr;
    clearStatements();
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
    }
    if (QSqlDatabase::contains(m_name))
        QSqlDatabase::removeDatabase(m_name);
}

bool SqlConnection::isOpen() const { return m_db.isValid() && m_db.isOpen(); }

bool SqlConnection::alive()
{
    if (!isOpen())
        return false;
    if (m_kind == Kind::Odbc) {
        if (SQLHANDLE dbc = odbcHandle(m_db.driver()->handle())) {
            SQLUINTEGER dead = SQL_CD_FALSE;
            if (SQL_SUCCEEDED(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE)
                return false;
        }
    }
    QSqlQuery q(m_db);
    return q.exec(QStringLiteral("SELECT 1")) && q.next();
}

QString SqlConnection::engineVersion()
{
    QSqlQuery q(m_db);
    if (m_kind == Kind::Sqlite && q.exec(QStringLiteral("SELECT sqlite_version()")) && q.next())
        return QStringLiteral("SQLite ") + q.value(0).toString();
    if (m_kind == Kind::Odbc && q.exec(QStringLiteral("SELECT version()")) && q.next())
        return q.value(0).toString();
    return QString();
}

QVariant SqlConnection::toEngine(const QVariant& v) const { return engineValue(v, m_kind); }

QVariant SqlConnection::engineValue(const QVariant& v, Kind kind)
{
    if (!v.isValid() || v.isNull())
        return QVariant(QMetaType::fromType<QString>());
    switch (v.typeId()) {
    case QMetaType::QDateTime: {
        QDateTime dt = v.toDateTime().toLocalTime();
        dt.setTime(QTime(dt.time().hour(), dt.time().minute(), dt.time().second()));
        if (kind == Kind::Sqlite)
            return dt.toString(SqliteDateFormat);
        return dt;
    }
    case QMetaType::QDate:
        return engineValue(QDateTime(v.toDate(), QTime(0, 0)), kind);
    case QMetaType::Bool:
        return v.toBool() ? 1 : 0;
    default:
        return v;
    }
}

namespace {

std::atomic<quint64> g_diskFullFailures{0};

void countIfDiskFull(bool odbc, const SqlFailure& failure)
{
    if (odbc ? failure.states.contains(QStringLiteral("53100")) : failure.number == SQLITE_FULL)
        g_diskFullFailures.fetch_add(1, std::memory_order_relaxed);
}

}   // namespace

quint64 DiskFullFailures() { return g_diskFullFailures.load(std::memory_order_relaxed); }

void SqlConnection::fillFailure(const QSqlQuery* q, const QSqlError& err, SqlFailure* failure)
{
    if (!failure)
        return;
    failure->messages.clear();
    failure->states.clear();
    failure->linkLost = false;
    if (m_kind == Kind::Odbc) {
        if (q && q->result())
            odbcDiagnostics(SQL_HANDLE_STMT, odbcHandle(q->result()->handle()), failure->states, failure->messages);
        for (const QString& s : failure->states)
            if (isLinkState(s))
                failure->linkLost = true;
        if (!failure->linkLost && m_db.isValid() && m_db.isOpen()) {
            if (SQLHANDLE dbc = odbcHandle(m_db.driver()->handle())) {
                SQLUINTEGER dead = SQL_CD_FALSE;
                if (SQL_SUCCEEDED(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE)
                    failure->linkLost = true;
            }
        }
        failure->number = ErrNo::DbOdbcCallFailed;   // ODBC call failed; the driver's records say why
    } else {
        bool ok = false;
        const long native = err.nativeErrorCode().toLong(&ok);
        failure->number = ok && native > 0 ? native : ErrNo::DbEngine;
    }
    if (failure->messages.isEmpty()) {
        const QString text = err.databaseText().isEmpty() ? err.driverText() : err.databaseText();
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            failure->messages << line.trimmed();
        if (failure->messages.isEmpty())
            failure->messages << QStringLiteral("Unknown database error");
    }
    countIfDiskFull(m_kind == Kind::Odbc, *failure);
}

bool SqlConnection::prepareAndRun(QSqlQuery& q, const QString& sql, const QVariantList& params, SqlFailure* failure)
{
    if (!isOpen()) {
        if (failure) {
            failure->number = ErrNo::DbObjectInvalid;
            failure->messages = {QStringLiteral("Object invalid or no longer set.")};
            failure->states.clear();
            failure->linkLost = m_kind == Kind::Odbc;
        }
        return false;
    }
    q.setForwardOnly(true);
    bool ok;
    if (params.isEmpty()) {
        ok = q.exec(sql);
    } else {
        ok = q.prepare(sql);
        if (ok) {
            for (const QVariant& p : params)
                q.addBindValue(toEngine(p));
            ok = q.exec();
        }
    }
    if (!ok)
        fillFailure(&q, q.lastError(), failure);
    return ok;
}

// ---- the embedded store, straight on the SQLite handle of the connection ----
//
// The embedded store runs its statements on the connection's own sqlite3
// handle: the general row interface costs more than the statements
// themselves on large lists.

// A statement taken from the connection's cache (or prepared anew), given
// back reset when the call is done. It stays in the cache while in use,
// marked busy: a statement run for every request is then looked up once a
// call, not found, taken out and put back.
struct SqlConnection::CachedStatement {
    SqlConnection* owner;
    const QString& sql;
    KeptStatement* kept = nullptr;   // the cache's entry this call uses
    sqlite3_stmt* st = nullptr;
    CachedStatement(SqlConnection* c, const QString& text) : owner(c), sql(text)
    {
        auto it = owner->m_statements.find(sql);
        if (it != owner->m_statements.end() && !it->second.busy) {
            kept = &it->second;
            kept->busy = true;
            st = kept->st;
        }
    }
    ~CachedStatement()
    {
        if (!st)
            return;
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        if (kept) {
            if (kept->dropped) {
                sqlite3_finalize(st);
                owner->m_statements.erase(sql);
                return;
            }
            kept->busy = false;
            return;
        }
        // Prepared by this call: kept when its text has no entry yet and
        // there is room.
        if (owner->m_statements.size() >= 64 || owner->m_statements.count(sql)) {
            sqlite3_finalize(st);
            return;
        }
        owner->m_statements.emplace(sql, KeptStatement{st, false});
    }
};

void SqlConnection::clearStatements()
{
    // One still running is finalized by its call when it is done.
    for (auto it = m_statements.begin(); it != m_statements.end();) {
        if (it->second.busy) {
            it->second.dropped = true;
            ++it;
        } else {
            sqlite3_finalize(it->second.st);
            it = m_statements.erase(it);
        }
    }
}

int SqlConnection::BindSqlite(sqlite3_stmt* st, int index, const QVariant& value)
{
    const QVariant v = engineValue(value, Kind::Sqlite);
    int rc;
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::SChar:
    case QMetaType::Long:
        rc = v.isNull() ? sqlite3_bind_null(st, index) : sqlite3_bind_int64(st, index, v.toLongLong());
        break;
    case QMetaType::Double:
    case QMetaType::Float:
        rc = v.isNull() ? sqlite3_bind_null(st, index) : sqlite3_bind_double(st, index, v.toDouble());
        break;
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        rc = v.isNull() ? sqlite3_bind_null(st, index)
                        : sqlite3_bind_blob(st, index, b.constData(), int(b.size()), SQLITE_TRANSIENT);
        break;
    }
    default: {
        if (v.isNull()) {
            rc = sqlite3_bind_null(st, index);
            break;
        }
        const QByteArray b = v.toString().toUtf8();
        rc = sqlite3_bind_text(st, index, b.constData(), int(b.size()), SQLITE_TRANSIENT);
    }
    }
    return rc;
}

bool SqlConnection::sqliteRun(const QString& sql, const QVariantList& params, SqlFailure* failure,
                              const std::function<bool(sqlite3_stmt*)>& onRow, qint64* changes, qint64* lastId)
{
    sqlite3* h = isOpen() ? sqliteHandle(m_db) : nullptr;
    auto fail = [&](int code, const QString& message) {
        if (failure) {
            failure->number = code > 0 ? code : ErrNo::DbEngine;
            failure->messages = {message};
            failure->states.clear();
            failure->linkLost = false;
            countIfDiskFull(false, *failure);
        }
        return false;
    };
    if (!h)
        return fail(ErrNo::DbObjectInvalid, QStringLiteral("Object invalid or no longer set."));
    // Statements are kept prepared for the next call with the same text.
    CachedStatement s(this, sql);
    if (!s.st) {
        const QByteArray text = sql.toUtf8();
        if (sqlite3_prepare_v2(h, text.constData(), int(text.size()), &s.st, nullptr) != SQLITE_OK)
            return fail(sqlite3_extended_errcode(h), QString::fromUtf8(sqlite3_errmsg(h)));
        if (!s.st)
            return true;   // nothing but blanks or a comment
    }
    if (sqlite3_bind_parameter_count(s.st) != params.size())
        return fail(ErrNo::InvalidCall, QStringLiteral("The statement takes %1 values, %2 were given").arg(sqlite3_bind_parameter_count(s.st)).arg(params.size()));
    for (int i = 0; i < params.size(); ++i) {
        const int rc = BindSqlite(s.st, i + 1, params.at(i));
        if (rc != SQLITE_OK)
            return fail(sqlite3_extended_errcode(h), QString::fromUtf8(sqlite3_errmsg(h)));
    }
    for (;;) {
        const int rc = sqlite3_step(s.st);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            return fail(sqlite3_extended_errcode(h), QString::fromUtf8(sqlite3_errmsg(h)));
        if (onRow && !onRow(s.st))
            break;
    }
    if (changes)
        *changes = sqlite3_changes64(h);
    if (lastId)
        *lastId = sqlite3_last_insert_rowid(h);
    return true;
}

namespace {

// An empty record set with the columns of a prepared statement.
RecordsetPtr recordsetFor(sqlite3_stmt* st)
{
    const int n = sqlite3_column_count(st);
    QStringList columns;
    std::vector<bool> dates;
    for (int i = 0; i < n; ++i) {
        columns << QString::fromUtf8(sqlite3_column_name(st, i));
        dates.push_back(IsDateColumn(columns.back()));
    }
    auto rs = std::make_unique<CRecordset>(std::move(columns));
    rs->setDateColumns(std::move(dates));
    return rs;
}

// Appends the current row of the statement: the bytes as they are; the
// record set converts what is read.
void appendRow(CRecordset& rs, sqlite3_stmt* st, int columns)
{
    for (int i = 0; i < columns; ++i) {
        switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
            rs.addInteger(sqlite3_column_int64(st, i));
            break;
        case SQLITE_FLOAT:
            rs.addReal(sqlite3_column_double(st, i));
            break;
        case SQLITE_BLOB: {
            const void* b = sqlite3_column_blob(st, i);
            rs.addBlob(static_cast<const char*>(b), b ? sqlite3_column_bytes(st, i) : 0);
            break;
        }
        case SQLITE_NULL:
            rs.addNull();
            break;
        default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            rs.addText(text, sqlite3_column_bytes(st, i));
        }
        }
    }
    rs.endRow();
}

}   // namespace

RecordsetPtr SqlConnection::sqliteQuery(const QString& sql, const QVariantList& params, SqlFailure* failure)
{
    RecordsetPtr rs;
    int n = -1;
    const bool ok = sqliteRun(
        sql, params, failure,
        [&](sqlite3_stmt* st) {
            if (n < 0) {
                rs = recordsetFor(st);
                n = rs->FieldCount();
            }
            appendRow(*rs, st, n);
            return true;
        },
        nullptr, nullptr);
    if (!ok)
        return nullptr;
    if (rs)
        return rs;
    return emptyRecordset(sql);
}

RecordsetPtr SqlConnection::emptyRecordset(const QString& sql)
{
    // No rows: the column names still come from the statement.
    QStringList columns;
    sqlite3* h = sqliteHandle(m_db);
    CachedStatement s(this, sql);
    const QByteArray text = sql.toUtf8();
    if (!s.st && h)
        sqlite3_prepare_v2(h, text.constData(), int(text.size()), &s.st, nullptr);
    if (s.st)
        for (int i = 0; i < sqlite3_column_count(s.st); ++i)
            columns << QString::fromUtf8(sqlite3_column_name(s.st, i));
    return std::make_unique<CRecordset>(std::move(columns));
}

bool SqlConnection::eachRow(const QString& sql, const QVariantList& params, const RowHandler& onRow, SqlFailure* failure)
{
    if (m_kind == Kind::Odbc) {
        // The driver's rows are read whole first, so that a failure (and the
        // caller's retry after a reconnect) comes before any row is handed on.
        RecordsetPtr rs = query(sql, params, failure);
        if (!rs)
            return false;
        for (; !rs->eof(); rs->MoveNext())
            onRow(*rs);
        return true;
    }
    // One record set holds the current row only and is filled again for the
    // next: its vectors keep their room, so a list of any length costs the
    // memory of one row.
    RecordsetPtr row;
    int n = -1;
    return sqliteRun(
        sql, params, failure,
        [&](sqlite3_stmt* st) {
            if (n < 0) {
                row = recordsetFor(st);
                n = row->FieldCount();
            } else {
                row->Close();
            }
            appendRow(*row, st, n);
            onRow(*row);
            return true;
        },
        nullptr, nullptr);
}

RecordsetPtr SqlConnection::query(const QString& sql, const QVariantList& params, SqlFailure* failure)
{
    if (m_kind == Kind::Sqlite)
        return sqliteQuery(sql, params, failure);
    QSqlQuery q(m_db);
    if (!prepareAndRun(q, sql, params, failure))
        return nullptr;
    const QSqlRecord rec = q.record();
    QStringList columns;
    for (int i = 0; i < rec.count(); ++i)
        columns << rec.fieldName(i);
    auto rs = std::make_unique<CRecordset>(columns);
    // The driver's values, dates already typed by the server.
    while (q.next()) {
        for (int i = 0; i < columns.size(); ++i)
            rs->addValue(q.value(i));
        rs->endRow();
    }
    if (q.lastError().isValid()) {
        fillFailure(&q, q.lastError(), failure);
        return nullptr;
    }
    return rs;
}

int SqlConnection::exec(const QString& sql, const QVariantList& params, SqlFailure* failure)
{
    if (m_kind == Kind::Sqlite) {
        qint64 changes = 0;
        return sqliteRun(sql, params, failure, nullptr, &changes, nullptr) ? int(changes) : -1;
    }
    QSqlQuery q(m_db);
    if (!prepareAndRun(q, sql, params, failure))
        return -1;
    const int n = q.numRowsAffected();
    return n < 0 ? 0 : n;
}

qint64 SqlConnection::insert(const QString& sql, const QVariantList& params, const QString& idColumn, SqlFailure* failure)
{
    if (m_kind == Kind::Odbc) {
        RecordsetPtr rs = query(sql + QStringLiteral(" RETURNING ") + idColumn, params, failure);
        if (!rs || rs->eof())
            return 0;
        return rs->Field(0).toLongLong();
    }
    qint64 id = 0;
    return sqliteRun(sql, params, failure, nullptr, nullptr, &id) ? id : 0;
}

bool SqlConnection::transaction() { return m_db.transaction(); }
bool SqlConnection::commit()
{
    if (m_db.commit())
        return true;
    SqlFailure failure;   // counted when the disk is full
    fillFailure(nullptr, m_db.lastError(), &failure);
    return false;
}
bool SqlConnection::rollback() { return m_db.rollback(); }

bool SqlConnection::setLogFlushedByCommit(bool flushed)
{
    if (m_kind != Kind::Sqlite || !isOpen())
        return false;
    // In log mode NORMAL writes the log at a commit and flushes it only when
    // it is copied back: never a damaged file, only the last commits at risk
    // until someone flushes. Both statements stay prepared: every post sets
    // the mode twice.
    static const QString full = QStringLiteral("PRAGMA synchronous=FULL");
    static const QString normal = QStringLiteral("PRAGMA synchronous=NORMAL");
    return sqliteRun(flushed ? full : normal, {}, nullptr, {}, nullptr, nullptr);
}

QStringList SqlConnection::columns(const QString& table)
{
    QSqlRecord rec = m_db.record(table);
    if (rec.isEmpty() && m_kind == Kind::Odbc)
        rec = m_db.record(table.toLower());
    QStringList out;
    for (int i = 0; i < rec.count(); ++i)
        out << rec.fieldName(i);
    return out;
}
