/*
 * Copies the embedded SQLite files PARLORIX.DB and, when present, ARCHIVE.DB into an empty
 * PostgreSQL database reached over ODBC, then switches the program's settings to it. Upsizer::run
 * takes the server's lock and runLocked walks a Run object through its steps in a fixed order,
 * stopping at the first one that returns a result. Creating the tables, copying the rows and
 * setting the next ids share one write transaction, which Run's destructor rolls back unless the
 * commit was reached. UpsizeJob runs this on a thread of its own, while progress() hands out a
 * snapshot guarded by a mutex and an atomic row counter. Cancelling is cooperative: the steps look
 * at m_cancel between statements, tables and rows, up to the commit.
 */
#include "Upsize.h"
#include "common/Registry.h"
#include "platform/process/InstanceLock.h"
#include "server/data/Schema.h"
#include "server/data/SqlConnection.h"

#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include <cmath>
#include <optional>
#include <vector>

namespace {

// Numbers the upsizings of this process. The number goes into the connection names,
// "upsize-main-1" and so on, so a second run does not meet the names of the first; atomic because
// runs may start on different threads.
std::atomic<int> g_serial{0};

// Closes the message of a run that stopped before its commit. It may be shown only where the
// rollback, or the dropping of the copied tables, makes it true.
const QString NothingWritten = QStringLiteral("Nothing was written to the data source; the settings are unchanged.");

// The tables whose key column the data source numbers itself.
struct Identity {
    const char* table;
    const char* column;
};
// The table names are compared with the schema's own spelling, case included, in setNextIds, so an
// entry must be written exactly as in the CREATE TABLE statement. A numbered table missing here
// would start again at its first id and collide with copied rows.
const Identity Identities[] = {
    {"AttachmentCategories", "CategoryID"},
    {"Forums", "ForumID"},
    {"Messages", "MsgID"},
    {"Users_Msgs", "UserID"},
    {"Users", "UserID"},
    {"MailQueue", "QueueID"},
};

// Decides how a value is converted in toTarget and whether its placeholder gets a cast in
// insertStatement. Other passes the value on as it was read.
enum class ValueKind { Integer,
                       Text,
                       Timestamp,
                       Other };

// One column of the copy: source is the name as the SQLite file spells it, target the name as the
// data source reports it. The two may differ in case, since planTable matches them without regard
// to it.
struct Column {
    QString source;
    QString target;
    ValueKind kind = ValueKind::Other;
};

// Names written into statements come from the two catalogues, never from
// row data; they are still checked to be plain identifiers.
bool plainIdentifier(const QString& name)
{
    // Target names are written into the INSERT without quotes, so a name with a space, a quote or
    // a leading digit has to be refused here.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return re.match(name).hasMatch();
}

QString quotedSqlite(const QString& name)
{
    // Doubles a quote inside the name, as SQL asks: a"b becomes "a""b". Names from a SQLite file
    // can hold such characters, so they are quoted where target names are merely checked.
    return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

bool skippedColumn(const QString& name)
{
    // Columns of these names are left behind. Without this, planTable would refuse a file that has
    // them when the data source's table does not.
    return name.compare(QLatin1String("dynamicload"), Qt::CaseInsensitive) == 0
        || name.compare(QLatin1String("follows"), Qt::CaseInsensitive) == 0;
}

// SQLite's own tables and the subject search index, which the data source
// keeps in its own way.
bool skippedTable(const QString& name)
{
    // By prefix, so that the tables SQLite makes itself, such as sqlite_sequence, and the several
    // tables behind a search index are covered together. A table not skipped here must have a
    // counterpart in the schema, or planCopy stops.
    return name.startsWith(QLatin1String("sqlite_"), Qt::CaseInsensitive)
        || name.startsWith(QLatin1String("MsgSearch"), Qt::CaseInsensitive);
}

QString tableOfCreate(const QString& statement)
{
    // "CREATE TABLE Forums (" gives "Forums"; a CREATE INDEX statement gives an empty string,
    // which callers take as "creates no table". The schema must put a plain, unquoted name right
    // after CREATE TABLE: with IF NOT EXISTS in between, the match would return "IF".
    static const QRegularExpression re(QStringLiteral("^CREATE\\s+TABLE\\s+([A-Za-z_][A-Za-z0-9_]*)"),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(statement);
    return m.hasMatch() ? m.captured(1) : QString();
}

ValueKind kindOf(const QString& dataType)
{
    // Takes the type names of information_schema, which are spelled out: "character varying" and
    // "timestamp without time zone" rather than their short forms. Hence the comparison by prefix
    // for those two.
    const QString t = dataType.toLower();
    if (t == QLatin1String("integer") || t == QLatin1String("smallint") || t == QLatin1String("bigint"))
        return ValueKind::Integer;
    if (t.startsWith(QLatin1String("timestamp")) || t == QLatin1String("date"))
        return ValueKind::Timestamp;
    if (t.startsWith(QLatin1String("character")) || t == QLatin1String("text"))
        return ValueKind::Text;
    return ValueKind::Other;
}

QString shown(const QVariant& v)
{
    // Shortens a value for an error message to at most 60 characters: 57 of its own and three
    // dots.
    QString s = v.toString();
    if (s.size() > 60)
        s = s.left(57) + QStringLiteral("...");
    return s;
}

// A stored value as the data source's column takes it; false with the
// reason when it cannot be taken.
bool toTarget(const QVariant& v, ValueKind kind, QVariant* out, QString* why)
{
    // SQLite lets a column hold values of a type other than the declared one, so the choice goes
    // first by the target column's kind and then by the type actually stored in this row.
    switch (kind) {
    case ValueKind::Integer: {
        // The null keeps the integer type, so that the driver binds a number parameter without a
        // value rather than one of unknown type.
        if (v.isNull()) {
            *out = QVariant(QMetaType::fromType<qlonglong>());
            return true;
        }
        switch (v.typeId()) {
        case QMetaType::LongLong:
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::Short:
        case QMetaType::ULongLong:
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::UShort:
            *out = QVariant(v.toLongLong());
            return true;
        // A real number passes when nothing is lost: 3.0 becomes 3, while 3.5, infinity and NaN
        // are refused. The bound stays a little below 2^63, about 9.223e18, because converting a
        // larger double to qlonglong is undefined.
        case QMetaType::Double:
        case QMetaType::Float: {
            const double d = v.toDouble();
            if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
                *out = QVariant(qlonglong(d));
                return true;
            }
            break;
        }
        // Numbers kept as text are accepted when the whole text is a number: "12" becomes 12, but
        // "12a" and the empty string are refused with the reason.
        default: {
            bool ok = false;
            const qlonglong n = v.toString().toLongLong(&ok);
            if (ok) {
                *out = QVariant(n);
                return true;
            }
        }
        }
        *why = QStringLiteral("the value '") + shown(v) + QStringLiteral("' is not a whole number");
        return false;
    }
    // Text stored as a blob arrives as a byte array and is decoded as UTF-8. Timestamps share this
    // path because insertStatement puts the cast around their placeholder.
    case ValueKind::Text:
    case ValueKind::Timestamp:
        // Dates go over as their stored local-time text and are read by the
        // data source itself: no time zone or daylight-saving conversion.
        if (v.isNull())
            *out = QVariant(QMetaType::fromType<QString>());
        else if (v.typeId() == QMetaType::QByteArray)
            *out = QString::fromUtf8(v.toByteArray());
        else
            *out = v.toString();
        return true;
    case ValueKind::Other:
        *out = v.isNull() ? QVariant(QMetaType::fromType<QString>()) : v;
        return true;
    }
    return false;
}

QStringList errorLines(const QSqlError& e)
{
    QStringList out;
    // The database's own text says more than the driver's, which serves when the former is empty.
    // The list returned holds at least one line, so messages built from it are not left without a
    // reason.
    const QString text = e.databaseText().isEmpty() ? e.driverText() : e.databaseText();
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (!line.trimmed().isEmpty())
            out << line.trimmed();
    if (out.isEmpty())
        out << QStringLiteral("Unknown database error");
    return out;
}

}   // namespace

QString UpsizeRecordText(qint64 row, qint64 rows)
{
    // Guards the division below; an empty table, or no table being copied, gives no text.
    if (rows <= 0)
        return QString();
    // A fixed locale keeps the comma grouping whatever the system's language. Row 1234 of 5000
    // reads "Copying record 1,234 of 5,000 (24%)": 123400 / 5000 is 24.68 and integer division
    // drops the fraction.
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    return QStringLiteral("Copying record ") + us.toString(row) + QStringLiteral(" of ") + us.toString(rows)
        + QStringLiteral(" (") + QString::number(row * 100 / rows) + QStringLiteral("%)");
}

QString UpsizeElapsedText(qint64 milliseconds)
{
    // Part seconds are dropped: 3,725,999 ms is 3725 seconds, shown as 01:02:05, each part padded
    // to two digits.
    const qint64 seconds = milliseconds / 1000;
    return QStringLiteral("Time elapsed: %1:%2:%3")
        .arg((seconds / 3600) % 24, 2, 10, QLatin1Char('0'))
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

namespace {
// Writes the data source's name and login in one call. With switchMode it also sets Mode to 1,
// which is the difference between taking the data source into use and merely remembering it. The
// error pointer may be null.
bool writeDatabaseValues(const UpsizeTarget& target, bool switchMode, QString* error)
{
    const QString key = Registry::SubKey(QStringLiteral("Database"));
    std::vector<Registry::Value> values = {
        {key, QStringLiteral("DSN"), Registry::String, target.dsn},
        {key, QStringLiteral("UID"), Registry::String, target.uid},
        {key, QStringLiteral("PASS"), Registry::String, target.password},
    };
    // Mode joins the same list instead of getting a call of its own, so that the switch and the
    // login it depends on are handed over together.
    if (switchMode)
        values.insert(values.begin(), {key, QStringLiteral("Mode"), Registry::DWord, 1});
    RuntimeError failure(0, QString());
    if (ValuesAdd(values, &failure))
        return true;
    if (error)
        *error = QStringLiteral("The settings file ") + Registry::file() + QStringLiteral(" could not be written: ")
            + failure.description;
    return false;
}
}   // namespace

bool WriteDatabaseSettings(const UpsizeTarget& target, QString* error)
{
    // The default for m_switch, called by switchSettings once the copy is committed.
    return writeDatabaseValues(target, true, error);
}

bool StoreDataSource(const UpsizeTarget& target, QString* error)
{
    // Leaves Mode as it stands, so the store in use does not change.
    return writeDatabaseValues(target, false, error);
}

// ---- Upsizer ----

struct Upsizer::Plan {
    // One table to copy, filled by planTable and read by copyRows and setNextIds. The order of
    // columns is binding: the SELECT list, the INSERT placeholders and the bind positions in
    // copyTableRows all follow it.
    struct Table {
        QString source;   // its name in the embedded file
        QString target;   // its name in the schema
        // Set for the rows from ARCHIVE.DB. It picks the connection to read from, the wording of
        // the status, and the file that setNextIds asks for its highest id.
        bool archive = false;
        std::vector<Column> columns;
        // Counted while planning. It gives the progress its total and lets copyRows pass over an
        // empty table.
        qint64 rows = 0;
    };
    // In the order in which the schema creates the tables, with the archive last; rows are copied
    // in this same order.
    std::vector<Table> tables;
};

namespace {

Upsizer::Result failedResult(const QString& title, const QString& text)
{
    // For endings where the data source is left as it was found, since the closing sentence says
    // so.
    return {Upsizer::Outcome::Failed, title, text + QStringLiteral("\n\n") + NothingWritten, Upsizer::Icon::Critical, {}};
}

Upsizer::Result abortedResult(const QString& text)
{
    return failedResult(QStringLiteral("Upsizing Aborted!"), text);
}

Upsizer::Result cancelledResult()
{
    // Returning this from a step is enough to undo the work: the write transaction is rolled back
    // when Run is destroyed.
    return {Upsizer::Outcome::Cancelled, QStringLiteral("Upsizing Cancelled"), QStringLiteral("Upsizing cancelled.\n\n") + NothingWritten, Upsizer::Icon::Information, {}};
}

// The tables that the schema's statements create, in their order.
QStringList schemaTablesOf(const QStringList& statements)
{
    // Indexes and other statements drop out, because tableOfCreate gives an empty name for them.
    QStringList tables;
    for (const QString& s : statements) {
        const QString t = tableOfCreate(s);
        if (!t.isEmpty())
            tables << t;
    }
    return tables;
}

QString lackingCoreTablesText(const QString& mainFile, const QStringList& lacking)
{
    // The names of the lacking tables are gathered first so that one message lists them together,
    // with "table" or "tables" to suit.
    return QStringLiteral("ERROR: CopyDatabase() ") + mainFile
        + QStringLiteral(" is not a Parlorix database: it lacks the table")
        + (lacking.size() > 1 ? QStringLiteral("s ") : QStringLiteral(" ")) + lacking.join(QStringLiteral(", "))
        + QLatin1Char('.');
}

QString selectStatement(const QString& sourceTable, const std::vector<Column>& columns)
{
    // Columns are named one by one rather than with *, so that value(i) of the result belongs to
    // columns[i] whatever else the table holds.
    QStringList selectList;
    for (const Column& c : columns)
        selectList << quotedSqlite(c.source);
    return QStringLiteral("SELECT ") + selectList.join(QStringLiteral(", ")) + QStringLiteral(" FROM ")
        + quotedSqlite(sourceTable);
}

// Dates are read by the data source itself from their stored text.
QString insertStatement(const QString& targetTable, const std::vector<Column>& columns)
{
    // Target columns that the file does not have are not mentioned, so the data source fills them
    // with their defaults. For a text and a timestamp column the statement ends in VALUES (?,
    // CAST(? AS TIMESTAMP(0))), which also rounds to whole seconds.
    QStringList insertList, placeholders;
    for (const Column& c : columns) {
        insertList << c.target;
        placeholders << (c.kind == ValueKind::Timestamp ? QStringLiteral("CAST(? AS TIMESTAMP(0))")
                                                        : QStringLiteral("?"));
    }
    return QStringLiteral("INSERT INTO ") + targetTable + QStringLiteral(" (") + insertList.join(QStringLiteral(", "))
        + QStringLiteral(") VALUES (") + placeholders.join(QStringLiteral(", ")) + QLatin1Char(')');
}

// A row the data source did not take, named by its table, its number and
// its first column's value.
Upsizer::Result rowFailureResult(const QString& table, qint64 row, const QString& firstColumn,
                                 const QString& firstValue, const QString& reason)
{
    return {Upsizer::Outcome::Failed, QStringLiteral("Database Error"), QStringLiteral("Table ") + table + QStringLiteral(", row ") + QString::number(row) + QStringLiteral(" (") + firstColumn + QLatin1Char(' ') + firstValue + QStringLiteral("): ") + reason + QStringLiteral("\n\n") + NothingWritten, Upsizer::Icon::Critical, {}};
}

}   // namespace

// One upsizing: its connections, their transactions and what it found out.
// Each step gives a result when the upsizing stops there, nothing when it
// goes on.
struct Upsizer::Run {
    using Step = std::optional<Result>;

    Run(Upsizer& upsizer, int serial);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // The steps in the order in which runLocked calls them. Each relies on what the ones before
    // left in the fields below, such as the open connections, schemaTables and plan.
    Step openSources();
    Step checkCoreTables();
    Step openTarget();
    Step checkTargetEmpty();
    Step createTables();
    Step planCopy();
    Step copyRows();
    Step setNextIds();
    Step commit();
    Step switchSettings();
    int tableCount() const { return int(plan.tables.size()); }

private:
    bool targetColumns(const QString& table, std::vector<std::pair<QString, ValueKind>>* out);
    bool sourceTables(SqlConnection& c, QStringList* out);
    bool planTable(SqlConnection& c, const QString& sourceName, const QString& targetName, bool isArchive,
                   const QString& fileName, QString* problem);
    Step copyTableRows(const Plan::Table& t);
    qint64 number(SqlConnection& c, const QString& sql, const QVariantList& params);
    QString failureText() const { return failure.messages.join(QLatin1Char('\n')); }

    // A reference, not a copy: Run reports progress and reads the cancel flag through it and must
    // not outlive its Upsizer.
    Upsizer& up;
    const int serial;
    const QString mainFile;
    const QString archiveFile;
    SqlConnection source;
    SqlConnection archive;
    bool haveArchive = false;
    // The files are each read in one read transaction, rolled back at the end.
    bool mainReading = false;
    bool archiveReading = false;
    std::optional<SqlConnection> target;   // opened once the files passed their checks
    // Leaving the upsizing by any other way than the commit rolls back.
    bool writing = false;
    // Shared by the queries of the steps, so failureText() has to be read right after the call
    // that failed, before another one is made.
    SqlFailure failure;
    QStringList statements;     // the schema of the data source
    QStringList schemaTables;   // the tables it creates
    Plan plan;
};

Upsizer::Run::Run(Upsizer& upsizer, int serialNumber)
    : up(upsizer), serial(serialNumber), mainFile(upsizer.m_folder + QStringLiteral("/PARLORIX.DB")),
      archiveFile(upsizer.m_folder + QStringLiteral("/ARCHIVE.DB")),
      source(SqlConnection::Kind::Sqlite, QStringLiteral("upsize-main-%1").arg(serialNumber)),
      archive(SqlConnection::Kind::Sqlite, QStringLiteral("upsize-archive-%1").arg(serialNumber))
{
}

Upsizer::Run::~Run()
{
    // True between the start of the write transaction and its commit, so a stop at any step in
    // between undoes the created tables with their rows. The rollback must come before the reset,
    // which destroys the connection.
    if (writing)
        target->rollback();
    target.reset();
    if (archiveReading)
        archive.rollback();
    if (mainReading)
        source.rollback();
}

Upsizer::Run::Step Upsizer::Run::openSources()
{
    if (!source.openSqlite(mainFile, false, &failure))
        return abortedResult(QStringLiteral("ERROR: CopyDatabase() ") + failureText());
    // The archive is optional: without the file the Archive table is created but stays empty. A
    // file that exists but does not open stops the run, since its messages would otherwise be left
    // out unnoticed.
    haveArchive = QFileInfo(archiveFile).isFile();
    if (haveArchive && !archive.openSqlite(archiveFile, false, &failure))
        return abortedResult(QStringLiteral("ERROR: CopyArchive() ") + failureText());
    // Reading inside one transaction gives the row counts of planCopy, the rows of copyRows and
    // the ids of setNextIds from the same state of the file. The flags tell the destructor which
    // rollbacks are due.
    mainReading = source.isOpen() && source.transaction();
    archiveReading = archive.isOpen() && archive.transaction();
    return std::nullopt;
}

// A file without the board's core tables (an empty file, another program's
// database) is refused before the data source is touched: its "upsizing"
// would switch the server to a database with no boards.
Upsizer::Run::Step Upsizer::Run::checkCoreTables()
{
    QStringList lacking;
    for (const char* core : {"Boards", "Users", "Forums", "Messages"}) {
        // Both sides are lowered, so a file that spells a table "users" passes, and a view of that
        // name does not count as a table.
        RecordsetPtr rs = source.query(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' "
                                                      "AND lower(name) = lower(?)"),
                                       {QString::fromLatin1(core)}, &failure);
        if (!rs)
            return abortedResult(QStringLiteral("ERROR: CopyDatabase() ") + failureText());
        if (rs->eof())
            lacking << QString::fromLatin1(core);
    }
    if (!lacking.isEmpty())
        return abortedResult(lackingCoreTablesText(mainFile, lacking));
    return std::nullopt;
}

Upsizer::Run::Step Upsizer::Run::openTarget()
{
    target.emplace(SqlConnection::Kind::Odbc, QStringLiteral("upsize-target-%1").arg(serial));
    // The messages of the connection go into the result's last field and not into its text, unlike
    // in the other failures.
    if (!target->openOdbc(up.m_target.dsn, up.m_target.uid, up.m_target.password, &failure))
        return Result{Outcome::Failed, QStringLiteral("Upsize"), QStringLiteral("Upsize failed."), Icon::Critical,
                      failure.messages};
    // The table names are taken from the statements themselves, so the checks, the bar and the
    // copy follow the schema file without a second list to maintain.
    statements = SchemaStatements(QStringLiteral("postgres.sql"));
    schemaTables = schemaTablesOf(statements);
    if (schemaTables.isEmpty())
        return abortedResult(QStringLiteral("ERROR: CreateTables() the schema of the data source is missing."));
    return std::nullopt;
}

// Nothing is created when any of the tables exists already.
Upsizer::Run::Step Upsizer::Run::checkTargetEmpty()
{
    // Compared in lower case, because PostgreSQL folds unquoted names: a table created as Users is
    // listed as users. It has to run before createTables, after which the tables would be found in
    // any case.
    for (const QString& t : schemaTables) {
        RecordsetPtr rs = target->query(QStringLiteral("SELECT table_name FROM information_schema.tables "
                                                       "WHERE table_schema = current_schema() AND lower(table_name) = ?"),
                                        {t.toLower()}, &failure);
        if (!rs)
            return abortedResult(QStringLiteral("ERROR: CreateTables() ") + failureText());
        if (!rs->eof())
            return failedResult(QStringLiteral("Upsize"),
                                QStringLiteral("The data source ") + up.m_target.dsn + QStringLiteral(" already holds the table ")
                                    + t + QStringLiteral(". Upsizing needs an empty database: drop the Parlorix tables "
                                                         "there, or choose another data source."));
    }
    return std::nullopt;
}

// The write transaction starts here, then the tables and indexes.
Upsizer::Run::Step Upsizer::Run::createTables()
{
    if (!target->transaction())
        return abortedResult(QStringLiteral("ERROR: CreateTables() the data source refused to start a transaction: ")
                             + errorLines(target->db().lastError()).join(QLatin1Char('\n')));
    // Set as soon as the transaction is open, so that a failure in the very first statement is
    // rolled back too.
    writing = true;
    up.setBar(0, int(schemaTables.size()));
    int created = 0;
    for (const QString& s : statements) {
        const QString t = tableOfCreate(s);
        if (!t.isEmpty()) {
            // The bar counts finished tables: when the second CREATE TABLE comes up, created is
            // still 1 and the bar moves to 1. Index statements in between leave it alone.
            if (created)
                up.setBar(created, int(schemaTables.size()));
            ++created;
            up.setStatus(QStringLiteral("Creating table: ") + t + QStringLiteral("..."));
        }
        // Looked at before each statement, so a cancel waits for no more than the statement
        // already running.
        if (up.m_cancel)
            return cancelledResult();
        if (target->exec(s, {}, &failure) < 0)
            return abortedResult(QStringLiteral("ERROR: CreateTables() ") + QString::number(failure.number) + QLatin1Char(',')
                                 + failureText());
    }
    up.setBar(created, int(schemaTables.size()));
    return std::nullopt;
}

bool Upsizer::Run::targetColumns(const QString& table, std::vector<std::pair<QString, ValueKind>>* out)
{
    // Asks the data source for the columns it really made rather than parsing the schema. This
    // works before the commit because the query runs on the connection that created the tables,
    // within the same transaction.
    RecordsetPtr rs = target->query(QStringLiteral("SELECT column_name, data_type FROM information_schema.columns "
                                                   "WHERE table_schema = current_schema() AND lower(table_name) = ? "
                                                   "ORDER BY ordinal_position"),
                                    {table.toLower()}, &failure);
    if (!rs)
        return false;
    for (; !rs->eof(); rs->MoveNext())
        out->emplace_back(rs->Field(0).toString(), kindOf(rs->Field(1).toString()));
    return true;
}

bool Upsizer::Run::sourceTables(SqlConnection& c, QStringList* out)
{
    // Ordered by rowid, which makes the list, and thus the table named first in planCopy's
    // refusal, come out the same on each run.
    RecordsetPtr rs = c.query(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"), {},
                              &failure);
    if (!rs)
        return false;
    for (; !rs->eof(); rs->MoveNext())
        if (!skippedTable(rs->Field(0).toString()))
            *out << rs->Field(0).toString();
    return true;
}

bool Upsizer::Run::planTable(SqlConnection& c, const QString& sourceName, const QString& targetName, bool isArchive,
                             const QString& fileName, QString* problem)
{
    Plan::Table t;
    t.source = sourceName;
    t.target = targetName;
    t.archive = isArchive;
    std::vector<std::pair<QString, ValueKind>> columns;
    // The column list comes from the tables just created, so planning has to follow createTables.
    if (!targetColumns(targetName, &columns)) {
        *problem = failureText();
        return false;
    }
    for (const QString& name : c.columns(sourceName)) {
        if (skippedColumn(name))
            continue;
        auto it = std::find_if(columns.begin(), columns.end(), [&](const auto& col) {
            return col.first.compare(name, Qt::CaseInsensitive) == 0;
        });
        // A source column without a counterpart stops the upsizing instead of being dropped
        // silently with its data.
        if (it == columns.end() || !plainIdentifier(it->first)) {
            *problem = QStringLiteral("The column ") + name + QStringLiteral(" of the table ") + sourceName
                + QStringLiteral(" in ") + fileName + QStringLiteral(" has no column of that name in the table ")
                + targetName + QStringLiteral(" of the data source.");
            return false;
        }
        // Keeps the file's spelling for reading and the data source's spelling and kind for
        // writing.
        t.columns.push_back({name, it->first, it->second});
    }
    RecordsetPtr count = c.query(QStringLiteral("SELECT count(*) FROM ") + quotedSqlite(sourceName), {}, &failure);
    if (!count || count->eof()) {
        *problem = failureText();
        return false;
    }
    t.rows = count->Field(0).toLongLong();
    plan.tables.push_back(std::move(t));
    return true;
}

// What goes where: every table and column checked before the first row.
Upsizer::Run::Step Upsizer::Run::planCopy()
{
    QStringList mainTables;
    if (!sourceTables(source, &mainTables))
        return abortedResult(QStringLiteral("ERROR: CopyDatabase() ") + failureText());
    QString problem;
    for (const QString& schemaTable : schemaTables) {
        // The Archive table gets its rows from the Messages table of ARCHIVE.DB further down, not
        // from the main file.
        if (schemaTable.compare(QLatin1String("Archive"), Qt::CaseInsensitive) == 0)
            continue;
        const auto it = std::find_if(mainTables.begin(), mainTables.end(), [&](const QString& n) {
            return n.compare(schemaTable, Qt::CaseInsensitive) == 0;
        });
        if (it == mainTables.end())
            continue;   // an older file without the table: nothing to copy
        if (!planTable(source, *it, schemaTable, false, QStringLiteral("PARLORIX.DB"), &problem))
            return abortedResult(QStringLiteral("ERROR: CopyDatabase() ") + problem);
        // What has found its place is struck off, so the names still in the list afterwards are
        // tables the schema does not know.
        mainTables.erase(it);
    }
    // Refused before a row is copied: going on would lose that table's contents without a word.
    if (!mainTables.isEmpty())
        return abortedResult(QStringLiteral("ERROR: CopyDatabase() The table ") + mainTables.first()
                             + QStringLiteral(" of PARLORIX.DB has no table of that name in the data source."));
    if (haveArchive) {
        QStringList archiveTables;
        if (!sourceTables(archive, &archiveTables))
            return abortedResult(QStringLiteral("ERROR: CopyArchive() ") + failureText());
        // Of ARCHIVE.DB only the Messages table is used; other tables there are passed over, and a
        // file without Messages simply adds nothing to the plan.
        const auto it = std::find_if(archiveTables.begin(), archiveTables.end(), [](const QString& n) {
            return n.compare(QLatin1String("Messages"), Qt::CaseInsensitive) == 0;
        });
        if (it != archiveTables.end()
            && !planTable(archive, *it, QStringLiteral("Archive"), true, QStringLiteral("ARCHIVE.DB"), &problem))
            return abortedResult(QStringLiteral("ERROR: CopyArchive() ") + problem);
    }
    return std::nullopt;
}

Upsizer::Run::Step Upsizer::Run::copyRows()
{
    const int tableCount = int(plan.tables.size());
    up.setBar(0, tableCount);
    int done = 0;
    for (const Plan::Table& t : plan.tables) {
        {
            // The table, its row total and the reset counter change under one lock, and progress()
            // reads them under the same one. Otherwise a reader could see the new table with the
            // last row number of the old one.
            std::lock_guard<std::mutex> lock(up.m_mutex);
            up.m_progress.table = t.target;
            up.m_progress.rows = t.rows;
            up.m_row.store(0, std::memory_order_relaxed);
        }
        up.setStatus(t.archive ? QStringLiteral("Copying Archive table...")
                               : QStringLiteral("Copying ") + t.target + QStringLiteral(" table..."));
        if (up.m_cancel)
            return cancelledResult();
        // A table with no matching columns has to be passed over, as a SELECT or INSERT with an
        // empty list is not valid SQL and copyTableRows reads columns[0].
        if (!t.columns.empty() && t.rows > 0) {
            if (Step stop = copyTableRows(t))
                return stop;
        }
        up.setBar(++done, tableCount);
        {
            std::lock_guard<std::mutex> lock(up.m_mutex);
            up.m_progress.table.clear();
            up.m_progress.rows = 0;
        }
        // Called after the lock is released, so the callback may itself ask for progress().
        if (up.m_tableDone)
            up.m_tableDone(t.target);
    }
    return std::nullopt;
}

Upsizer::Run::Step Upsizer::Run::copyTableRows(const Plan::Table& t)
{
    const QString where = t.archive ? QStringLiteral("ERROR: CopyArchive() ") : QStringLiteral("ERROR: CopyDatabase() ");
    SqlConnection& from = t.archive ? archive : source;
    QSqlQuery read(from.db());
    // Rows are read once from first to last, so Qt need not keep the earlier ones in memory; that
    // matters for a large message table.
    read.setForwardOnly(true);
    if (!read.exec(selectStatement(t.source, t.columns)))
        return abortedResult(where + errorLines(read.lastError()).join(QLatin1Char('\n')));
    QSqlQuery insert(target->db());
    // Prepared once and executed for each row with fresh values. The positions bound below match
    // the placeholders because both follow t.columns.
    if (!insert.prepare(insertStatement(t.target, t.columns)))
        return abortedResult(where + errorLines(insert.lastError()).join(QLatin1Char('\n')));
    const int n = int(t.columns.size());
    qint64 row = 0;
    QVariant value;
    QString why;
    while (read.next()) {
        ++row;
        // Captures row by reference and reads value(0) when called, so the message names the row
        // that failed: row 1 is the first one, and the first column's value usually identifies it
        // in the file.
        auto rowFailure = [&](const QString& reason) {
            return rowFailureResult(t.target, row, t.columns[0].source, read.value(0).toString(), reason);
        };
        for (int i = 0; i < n; ++i) {
            if (!toTarget(read.value(i), t.columns[size_t(i)].kind, &value, &why))
                return rowFailure(QStringLiteral("column ") + t.columns[size_t(i)].source + QStringLiteral(": ") + why);
            insert.bindValue(i, value);
        }
        if (!insert.exec())
            return rowFailure(errorLines(insert.lastError()).join(QLatin1Char('\n')));
        // An atomic store instead of the mutex keeps the per-row cost small; the value is for
        // display and orders no other data, so relaxed is enough.
        up.m_row.store(row, std::memory_order_relaxed);
        if (up.m_cancel.load(std::memory_order_relaxed))
            return cancelledResult();
    }
    // next() returns false at the end and on a read error alike. Without this check a file that
    // breaks off halfway would be taken as fully copied and then committed.
    if (read.lastError().isValid())
        return abortedResult(QStringLiteral("ERROR: CopyDatabase() ") + errorLines(read.lastError()).join(QLatin1Char('\n')));
    return std::nullopt;
}

qint64 Upsizer::Run::number(SqlConnection& c, const QString& sql, const QVariantList& params)
{
    RecordsetPtr rs = c.query(sql, params, nullptr);
    // max() over an empty table gives NULL, which reads as 0, so a table without rows starts at id
    // 1.
    return rs && !rs->eof() ? rs->Field(0).toLongLong() : 0;
}

// Identities continue after the highest id the embedded store gave.
Upsizer::Run::Step Upsizer::Run::setNextIds()
{
    up.setStatus(QStringLiteral("Setting the next ids..."));
    // SQLite creates sqlite_sequence when a table with AUTOINCREMENT is first made, so a file may
    // lack it and the query on it would fail.
    const bool haveSequence =
        number(source, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), {}) > 0;
    for (const Identity& id : Identities) {
        const QString table = QString::fromLatin1(id.table);
        const QString column = QString::fromLatin1(id.column);
        // The largest of several sources wins. sqlite_sequence remembers ids whose rows have since
        // been deleted, and the tables themselves cover files without it. If the sequence says 57
        // and the highest row is 40, the next id is 58.
        qint64 highest = 0;
        if (haveSequence)
            highest = number(source, QStringLiteral("SELECT max(seq) FROM sqlite_sequence WHERE lower(name) = ?"),
                             {table.toLower()});
        for (const Plan::Table& t : plan.tables) {
            // Archived messages count towards the ids of Messages, so a new message does not get
            // the number of one that lies in the archive.
            if (t.archive && table == QLatin1String("Messages")) {
                highest = std::max(highest, number(archive, QStringLiteral("SELECT max(MsgId) FROM ") + quotedSqlite(t.source), {}));
            } else if (!t.archive && t.target == table) {
                highest = std::max(highest, number(source, QStringLiteral("SELECT max(") + quotedSqlite(column) + QStringLiteral(") FROM ") + quotedSqlite(t.source), {}));
            }
        }
        // The last argument, false, makes the sequence give this very value next: with a highest
        // id of 41 it is set to 42 and the next row gets 42. The column name is lowered because
        // pg_get_serial_sequence takes it literally, without folding its case.
        if (!target->query(QStringLiteral("SELECT setval(pg_get_serial_sequence(?, ?), ?, false)"),
                           {table.toLower(), column.toLower(), highest + 1}, &failure))
            return abortedResult(QStringLiteral("ERROR: CopyDatabase() ") + failureText());
    }
    return std::nullopt;
}

Upsizer::Run::Step Upsizer::Run::commit()
{
    // The last point at which a cancel is heeded. From here on the copy is kept unless the
    // settings cannot be switched.
    if (up.m_cancel)
        return cancelledResult();
    up.setStatus(QStringLiteral("Saving..."));
    if (!target->commit())
        return abortedResult(QStringLiteral("ERROR: CopyDatabase() the data source did not take the commit: ")
                             + errorLines(target->db().lastError()).join(QLatin1Char('\n')));
    // Cleared only after the commit succeeded, so a refused commit is still followed by the
    // destructor's rollback.
    writing = false;
    return std::nullopt;
}

// After the commit. When the settings cannot be switched, the server would
// go on with the embedded store while the data source holds a copy that
// ages: the copy is taken out again.
Upsizer::Run::Step Upsizer::Run::switchSettings()
{
    QString switchError;
    // A missing switch function counts as a failure, just like one that returns false.
    if (up.m_switch && up.m_switch(up.m_target, &switchError))
        return std::nullopt;
    QStringList leftovers;
    // The transaction is over, so the tables must be dropped one by one. The reverse order removes
    // a table before the earlier ones it may refer to, and a failed drop is noted while the others
    // are still tried.
    for (auto it = schemaTables.crbegin(); it != schemaTables.crend(); ++it)
        if (target->exec(QStringLiteral("DROP TABLE IF EXISTS ") + *it, {}, &failure) < 0)
            leftovers << *it;
    QString text = QStringLiteral("The settings could not be switched to the data source: ") + switchError;
    if (leftovers.isEmpty())
        return failedResult(QStringLiteral("Upsize"), text);
    // Here the usual closing sentence would be untrue, as tables remain in the data source; the
    // text names them so that they can be dropped by hand.
    return Result{Outcome::Failed, QStringLiteral("Upsize"), text + QStringLiteral("\n\nThe copied tables could not all be dropped again from ") + up.m_target.dsn + QStringLiteral(": ") + leftovers.join(QStringLiteral(", ")) + QStringLiteral(". The settings are unchanged."), Icon::Critical, {}};
}

Upsizer::Upsizer(UpsizeTarget target, QString folder, QString lockFile)

    : m_target(std::move(target)), m_folder(std::move(folder)), m_lockFile(std::move(lockFile)),
      m_switch(&WriteDatabaseSettings)
{
}

UpsizeProgress Upsizer::progress() const
{
    // The row counter is loaded under the lock too, which pairs it with the table and total it
    // belongs to; copyRows resets it under the same lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    UpsizeProgress p = m_progress;
    p.row = m_row.load(std::memory_order_relaxed);
    return p;
}

void Upsizer::setStatus(const QString& status)
{
    {
        // The lock ends before the hook is called. The mutex is not recursive, so a hook that
        // asked for progress() while it was held would deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_progress.status = status;
    }
    if (m_statusHook)
        m_statusHook(status);
}

void Upsizer::setBar(int value, int maximum)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress.barValue = value;
    m_progress.barMaximum = maximum;
}

Upsizer::Result Upsizer::run()
{
    // The server must not run meanwhile: it would write to PARLORIX.DB
    // after its rows were read, and those writes would be lost.
    InstanceLock serverLock(m_lockFile);
    // serverLock lives until this method returns, and by then runLocked has destroyed its Run. The
    // lock therefore spans the whole work, including the rollback and the switch of the settings.
    switch (serverLock.acquire()) {
    case InstanceLock::Result::Acquired:
        break;
    case InstanceLock::Result::HeldElsewhere:
        return {Outcome::Failed, QStringLiteral("Upsize"), QStringLiteral("Parlorix is running. Shut it down and start the upsizing again.\n\n") + NothingWritten, Icon::Critical, {}};
    case InstanceLock::Result::Failed:
        return {Outcome::Failed, QStringLiteral("Upsize"), QStringLiteral("The lock file ") + m_lockFile + QStringLiteral(" cannot be opened.\n\n") + NothingWritten, Icon::Critical, {}};
    }
    return runLocked();
}

Upsizer::Result Upsizer::runLocked()
{
    const int serial = ++g_serial;
    setStatus(QStringLiteral("Opening database..."));
    Run run(*this, serial);
    // The order is part of the design: the files are checked before the data source is opened, the
    // data source is found empty before tables are made, the columns are planned once those exist,
    // and the settings change after the commit. An early return destroys run, which rolls back
    // whatever is still open.
    for (Run::Step (Run::*step)() : {&Run::openSources, &Run::checkCoreTables, &Run::openTarget, &Run::checkTargetEmpty,
                                     &Run::createTables, &Run::planCopy, &Run::copyRows, &Run::setNextIds, &Run::commit,
                                     &Run::switchSettings})
        if (Run::Step stop = (run.*step)())
            return *stop;
    setBar(run.tableCount(), run.tableCount());
    setStatus(QStringLiteral("Upsizing Complete!"));
    return {Outcome::Done, QStringLiteral("Parlorix Server Properties"), QStringLiteral("Upsizing Complete!"), Icon::Information, {}};
}

// ---- UpsizeJob ----

UpsizeJob::UpsizeJob(UpsizeTarget target, QString folder, QString lockFile)
    : m_upsizer(std::move(target), std::move(folder), std::move(lockFile))
{
}

UpsizeJob::~UpsizeJob()
{
    // A std::thread destroyed while joinable ends the program, so the job asks the upsizing to
    // stop and waits for it. The wait also keeps m_upsizer and m_result alive for as long as the
    // thread uses them.
    if (m_thread.joinable()) {
        m_upsizer.cancel();
        m_thread.join();
    }
}

void UpsizeJob::start()
{
    // To be called once per job: assigning to m_thread while it still holds a running thread would
    // terminate the program.
    m_clock.start();
    m_thread = std::thread([this] {
        // The result is stored before m_finished is set, so that a caller who polls the flag does
        // not find it raised ahead of the result. Keep the two lines in this order.
        m_result = m_upsizer.run();
        m_finished = true;
    });
}

Upsizer::Result UpsizeJob::wait()
{
    // Joining first makes the thread's write to m_result visible here. A second call finds nothing
    // to join and returns the same result again.
    if (m_thread.joinable())
        m_thread.join();
    return m_result;
}
