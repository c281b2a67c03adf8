// Bringing older database layouts up to date when the store is opened.
#include "Database.h"
#include "common/Logs.h"
#include "common/Registry.h"
#include "common/RuntimeError.h"

namespace {
// A failure without messages gives an error with an empty text, since value(0) does not fail on an
// empty list.
RuntimeError fromFailure(const SqlFailure& f) { return RuntimeError(f.number, f.messages.value(0)); }

QString settingText(const QString& sub, const QString& name)
{
    const QVariant v = ValueGet(Registry::SubKey(sub), name);
    return v.toString();
}
}   // namespace

// True means that the column was added just now; false means either that it was there already or
// that the statement failed, which is logged. Table, name, type and default go into the SQL as
// they stand, because a placeholder cannot take their place, so callers pass only fixed text. A
// text default brings its own quotes: two single quotes give DEFAULT '', while an empty string
// gives no DEFAULT at all.
bool CDatabase::FieldAdd(const QString& table, const QString& name, const QString& type, const QString& defaultValue,
                         const QString& upgradeName)
{
    Q_UNUSED(upgradeName);
    if (FieldExists(table, name))
        return false;   // an existing column is skipped without a word
    SqlFailure failure;
    QString sql = QStringLiteral("ALTER TABLE ") + table + QStringLiteral(" ADD COLUMN ") + name + QLatin1Char(' ') + type;
    if (!defaultValue.isEmpty())
        sql += QStringLiteral(" DEFAULT ") + defaultValue;
    if (m_main->exec(sql, {}, &failure) < 0) {
        LogError(QStringLiteral("FieldAdd[") + name + QStringLiteral(" in ") + table + QLatin1Char(']'), fromFailure(failure));
        return false;
    }
    LogEvent(QStringLiteral("Added new field: ") + name + QStringLiteral(" to table: ") + table);
    return true;
}

void CDatabase::UpdateQueries()
{
    // The old layout kept stored queries in the file; every query now lives
    // in the program.
    SqlFailure failure;
    // sqlite_master exists only in SQLite, which ties this step, and Upgrade2to3 that calls it, to
    // the embedded store. The newest views come first.
    RecordsetPtr views = m_main->query(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'view' ORDER BY rowid DESC"),
                                       {}, &failure);
    for (; views && !views->eof(); views->MoveNext()) {
        const QString name = views->Field(0).toString();
        // A name cannot be bound, so it is quoted and a quote inside it is doubled: a"b is dropped
        // as "a""b". A view that cannot be dropped is logged and the loop goes on to the next.
        if (m_main->exec(QStringLiteral("DROP VIEW \"") + QString(name).replace(QLatin1Char('"'), QLatin1String("\"\""))
                             + QLatin1Char('"'),
                         {}, &failure)
            < 0)
            WriteErrorLog(QStringLiteral("UpdateQueries ERROR #") + QString::number(failure.number) + QStringLiteral(", ")
                          + failure.messages.value(0));
    }
    LogEvent(QStringLiteral("Deleted old 2.0 queries"));
}

// There is no IF NOT EXISTS, so a table that is already there counts as a failure: it is logged,
// its index is not tried, and the caller carries on with its next step.
void CDatabase::Upgrade_TableAddUsers_Msgs()
{
    SqlFailure failure;
    if (m_main->exec(QStringLiteral("CREATE TABLE Users_Msgs (UserID INTEGER PRIMARY KEY AUTOINCREMENT, "
                                    "Name TEXT DEFAULT '', Email TEXT DEFAULT '')"),
                     {}, &failure)
        < 0) {
        LogError(QStringLiteral("Upgrade_TableAddUsers_Msgs"), fromFailure(failure));
        return;
    }
    m_main->exec(QStringLiteral("CREATE INDEX Users_Msgs_UserID ON Users_Msgs (UserID)"), {}, &failure);
    LogEvent(QStringLiteral("Added new table to the database: Users_Msgs"));
}

// Nothing makes a pair of UserID and ForumID unique, so the table accepts the same pair twice. The
// index starts with UserID and therefore also serves lookups by user alone.
void CDatabase::Upgrade_TableAddUser_Lists()
{
    SqlFailure failure;
    if (m_main->exec(QStringLiteral("CREATE TABLE User_Lists (UserID INTEGER NOT NULL DEFAULT 0, "
                                    "ForumID INTEGER NOT NULL DEFAULT 0)"),
                     {}, &failure)
        < 0) {
        LogError(QStringLiteral("Upgrade_TableAddUser_Lists"), fromFailure(failure));
        return;
    }
    m_main->exec(QStringLiteral("CREATE INDEX User_Lists_Index ON User_Lists (UserID, ForumID)"), {}, &failure);
    LogEvent(QStringLiteral("Added new table to the database: User_Lists"));
}

void CDatabase::Upgrade2to3()
{
    // ChatMode marks a finished upgrade because it is the last column in the list below. A run cut
    // short before it starts over the next time, passing over the columns it already has. A column
    // added to the list must go before ChatMode.
    if (FieldExists(QStringLiteral("Boards"), QStringLiteral("ChatMode")))
        return;
    UpdateQueries();
    Upgrade_TableAddUsers_Msgs();
    Upgrade_TableAddUser_Lists();

    QString serverName = settingText(QStringLiteral("WebServer"), QStringLiteral("Server Name"));
    if (serverName.size() > 7 && serverName.left(7).toLower() == QLatin1String("http://"))
        serverName = serverName.mid(7);
    const QString adminAddress = settingText(QStringLiteral("Email"), QStringLiteral("AdminEmail"));

    // Each new column, then the value its existing rows take. A column just
    // added holds its default in every existing row, so "empty" means null or
    // that default.
    struct Step {
        const char* table;
        const char* column;
        const char* type;
        // SQL text, used twice: as the column's DEFAULT and as the value that the UPDATE takes for
        // "not filled yet".
        const char* defaultValue;
        const char* fill;   // SET expression for the existing rows, or null
        // One value for each "?" in `fill`. Settings are bound this way, so a quote in them cannot
        // break the statement.
        QVariantList params;
    };
    // The fills are SQL expressions worked out row by row: board 7 gets the alias '7' and the name
    // 'Board 7'. A doubled quote inside a text stands for one, so NotifySubject is stored with
    // <confname> in single quotes. Steps with a null fill leave their rows at the default.
    const std::vector<Step> steps = {
        {"Messages", "ViaEmail", "INTEGER", "0", nullptr, {}},
        {"Forums", "Weight", "INTEGER", "0", "0", {}},
        {"Forums", "Subscribe", "INTEGER", "0", nullptr, {}},
        {"Forums", "ListName", "TEXT", "''", "CAST(ForumID AS TEXT)", {}},
        {"Forums", "ChatChannel", "TEXT", "''", nullptr, {}},
        {"Users", "Digest", "INTEGER NOT NULL", "0", "0", {}},
        {"Boards", "Alias", "TEXT", "''", "CAST(BoardID AS TEXT)", {}},
        {"Boards", "Name", "TEXT", "''", "'Board ' || BoardID", {}},
        {"Boards", "Manager", "TEXT", "''", "?", {adminAddress}},
        {"Boards", "AuthMode", "INTEGER", "0", "0", {}},
        {"Boards", "Logoff", "TEXT", "''", "?", {QStringLiteral("http://") + serverName}},
        {"Boards", "NotifyFrom", "TEXT", "''", "'<confname> at <boardname>'", {}},
        {"Boards", "NotifySubject", "TEXT", "''", "'New message in ''<confname>'''", {}},
        {"Boards", "Color1", "TEXT", "''", "'#FFFFFF'", {}},
        {"Boards", "Color2", "TEXT", "''", "'#F7F1E2'", {}},
        {"Boards", "Color3", "TEXT", "''", "'#E2DEC8'", {}},
        {"Boards", "Color4", "TEXT", "''", "'#F7F1E2'", {}},
        {"Boards", "Color5", "TEXT", "''", nullptr, {}},
        {"Boards", "Color6", "TEXT", "''", nullptr, {}},
        {"Boards", "Color7", "TEXT", "''", nullptr, {}},
        {"Boards", "ChatMode", "INTEGER", "0", "2", {}},
    };
    for (const Step& s : steps) {
        const QString table = QString::fromLatin1(s.table);
        const QString column = QString::fromLatin1(s.column);
        // The result is not needed: when the column was there already, the fill below still runs
        // for rows that hold null or the default.
        FieldAdd(table, column, QString::fromLatin1(s.type), QString::fromLatin1(s.defaultValue), QStringLiteral("Upgrade2to3"));
        if (!s.fill)
            continue;
        SqlFailure failure;
        // For the last step this reads UPDATE Boards SET ChatMode = 2 WHERE ChatMode IS NULL OR
        // ChatMode = 0. A row holding 1 would keep it, so values filled by an earlier, unfinished
        // run stay as they are.
        const QString sql = QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") + column + QStringLiteral(" = ")
            + QString::fromLatin1(s.fill) + QStringLiteral(" WHERE ") + column + QStringLiteral(" IS NULL OR ")
            + column + QStringLiteral(" = ") + QString::fromLatin1(s.defaultValue);
        if (m_main->exec(sql, s.params, &failure) < 0)
            LogError(QStringLiteral("Upgrade2to3"), fromFailure(failure));
    }
    Compact();
    LogEvent(QStringLiteral("Upgrade complete"));
}

void CDatabase::Upgrade3to31()
{
    // Verified stands for the whole step: once it exists, the other four columns are not looked at
    // here.
    if (FieldExists(QStringLiteral("Users"), QStringLiteral("Verified")))
        return;
    struct Step {
        const char* table;
        const char* column;
        // Both the default for later rows and the value written to the existing ones, so users
        // from before the upgrade count as verified.
        int value;
    };
    const Step steps[] = {
        {"Users", "Verified", 1},
        {"Users", "Reverse", 0},
        {"Users", "Paging", 1},
        {"Boards", "EmailVerify", 0},
        {"Boards", "Paging", 1},
    };
    for (const Step& s : steps) {
        const QString table = QString::fromLatin1(s.table);
        const QString column = QString::fromLatin1(s.column);
        // SQLite refuses to add a NOT NULL column to a table without a default other than null, so
        // the value has to be passed here too.
        FieldAdd(table, column, QStringLiteral("INTEGER NOT NULL"), QString::number(s.value), QStringLiteral("Upgrade3to31"));
        SqlFailure failure;
        // Without a WHERE this sets every row, whatever it holds. The check at the top keeps it to
        // one run; otherwise a user who had set Paging to 0 would be put back to 1 at the next
        // upgrade.
        if (m_main->exec(QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") + column + QStringLiteral(" = ?"),
                         {s.value}, &failure)
            < 0)
            LogError(QStringLiteral("Upgrade3to31"), fromFailure(failure));
    }
    Compact();
    LogEvent(QStringLiteral("Upgrade complete"));
}

void CDatabase::Upgrade3to31sql()
{
    // Each missing column is added on its own, so a database that has some of
    // them is completed rather than left half done.
    struct Step {
        const char* table;
        const char* column;
        // What rows inserted later take when they name no value.
        int defaultValue;
        // What rows still null after the column was added take. An engine that gives existing rows
        // the default leaves none of those: Users.Verified is then 1 in old rows, otherwise -1.
        // Code that reads these columns has to treat both as set.
        int existing;
    };
    const Step steps[] = {
        {"Users", "Verified", 1, -1},
        {"Users", "Reverse", 0, 0},
        {"Users", "Paging", 1, -1},
        {"Boards", "EmailVerify", 0, 0},
        {"Boards", "Paging", 1, -1},
    };
    bool changed = false;
    for (const Step& s : steps) {
        const QString table = QString::fromLatin1(s.table);
        const QString column = QString::fromLatin1(s.column);
        // A second run finds the five columns, changes nothing and logs nothing.
        if (FieldExists(table, column))
            continue;
        SqlFailure failure;
        // The word COLUMN is left out because not every SQL engine accepts it after ADD. The
        // column allows null, which is what the UPDATE below looks for.
        if (m_main->exec(QStringLiteral("ALTER TABLE ") + table + QStringLiteral(" ADD ") + column
                             + QStringLiteral(" INTEGER DEFAULT ") + QString::number(s.defaultValue),
                         {}, &failure)
            < 0) {
            LogError(QStringLiteral("Upgrade3to31sql"), fromFailure(failure));
            // The fill would name a column that does not exist, so it is skipped; the remaining
            // columns are still tried, and the next run tries this one again.
            continue;
        }
        changed = true;
        LogEvent(QStringLiteral("Added new field: ") + column + QStringLiteral(" to table: ") + table);
        if (m_main->exec(QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") + column + QStringLiteral(" = ? WHERE ")
                             + column + QStringLiteral(" IS NULL"),
                         {s.existing}, &failure)
            < 0)
            LogError(QStringLiteral("Upgrade3to31sql"), fromFailure(failure));
    }
    if (changed)
        LogEvent(QStringLiteral("Upgrade complete"));
}

// Both columns are added without a default, so existing users hold null in them until a temporary
// password is stored. FieldAdd checks each column by itself, so a store with only the first gets
// the second.
void CDatabase::UpgradeTemporaryPassword()
{
    // The password reminder's temporary password: its hash beside the
    // password's own, and when it stops working.
    FieldAdd(QStringLiteral("Users"), QStringLiteral("TempPassword"),
             isODBC ? QStringLiteral("VARCHAR(255) NULL") : QStringLiteral("TEXT NULL"), QString(),
             QStringLiteral("UpgradeTemporaryPassword"));
    // The type has no time zone, and the embedded store keeps dates as local-time text, so the
    // expiry is compared as local time on either engine.
    FieldAdd(QStringLiteral("Users"), QStringLiteral("TempPasswordExpiry"),
             isODBC ? QStringLiteral("TIMESTAMP(0) WITHOUT TIME ZONE NULL") : QStringLiteral("TEXT NULL"), QString(),
             QStringLiteral("UpgradeTemporaryPassword"));
}

void CDatabase::UpgradeMailQueue()
{
    // The outgoing mail queue, for files made before mail was kept across
    // restarts.
    if (FieldExists(QStringLiteral("MailQueue"), QStringLiteral("QueueID")))
        return;
    // Created defaults to local time in both forms. SQLite's 'now' is UTC, hence the 'localtime'
    // modifier, and its grammar wants parentheses around a default that is an expression. The text
    // it gives has the "yyyy-MM-dd HH:mm:ss" form that dates bound by SqlConnection have.
    const QString sql = isODBC
        ? QStringLiteral("CREATE TABLE MailQueue (QueueID INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
                         "Kind INTEGER NOT NULL, Created TIMESTAMP(0) WITHOUT TIME ZONE DEFAULT LOCALTIMESTAMP(0) NOT NULL, "
                         "Data TEXT NULL, Sealed TEXT NULL)")
        : QStringLiteral("CREATE TABLE MailQueue (QueueID INTEGER PRIMARY KEY AUTOINCREMENT, Kind INTEGER NOT NULL, "
                         "Created TEXT NOT NULL DEFAULT (datetime('now','localtime')), Data TEXT NULL, Sealed TEXT NULL)");
    SqlFailure failure;
    if (m_main->exec(sql, {}, &failure) < 0) {
        LogError(QStringLiteral("UpgradeMailQueue"), fromFailure(failure));
        return;
    }
    LogEvent(QStringLiteral("Added new table to the database: MailQueue"));
}

// The default also fills the existing rows, so every user starts at 0 and no reader has to deal
// with null.
void CDatabase::UpgradeLoginGeneration()
{
    // The count of revocations of a user's login cookies: part of every
    // login proof, raised by a log-off and a password change.
    FieldAdd(QStringLiteral("Users"), QStringLiteral("LoginGeneration"),
             QStringLiteral("INTEGER NOT NULL"), QStringLiteral("0"), QStringLiteral("UpgradeLoginGeneration"));
}

// A store without attachment kinds (a fresh installation) gets a small set,
// so that an upload has kinds to choose from. Only while no attachment is
// stored either: existing attachments never change their kind.
void CDatabase::SeedAttachmentKinds()
{
    // Both tables are checked through a column, so a store that lacks one of them is left alone
    // without an error in the log.
    if (!m_main || !FieldExists(QStringLiteral("AttachmentCategories"), QStringLiteral("Name"))
        || !FieldExists(QStringLiteral("MessageAttachment"), QStringLiteral("CategoryID")))
        return;
    SqlFailure failure;
    RecordsetPtr kinds = m_main->query(QStringLiteral("SELECT COUNT(*) FROM AttachmentCategories"), {}, &failure);
    // The second count runs only when the first worked; otherwise `failure` still describes the
    // first query when it is logged.
    RecordsetPtr files = kinds ? m_main->query(QStringLiteral("SELECT COUNT(*) FROM MessageAttachment"), {}, &failure) : nullptr;
    if (!kinds || !files) {
        LogError(QStringLiteral("SeedAttachmentKinds"), fromFailure(failure));
        return;
    }
    // Both counts have to be 0: a store with no kinds but 3 attachments gets none.
    if (kinds->eof() || kinds->Field(0).toLongLong() != 0 || files->eof() || files->Field(0).toLongLong() != 0)
        return;
    static const char* const seeds[][2] = {
        {"Documents", "/images/space.gif"},
        {"Images", "/images/space.gif"},
        {"Archives", "/images/space.gif"},
        {"Other", "/images/space.gif"},
    };
    // The four rows go in together or not at all. If only two were kept, the next run would count
    // 2 kinds, return early and never add the others.
    if (!m_main->transaction())
        return;
    for (const auto& seed : seeds) {
        if (m_main->exec(QStringLiteral("INSERT INTO AttachmentCategories (Name, Image) VALUES (?, ?)"),
                         {QString::fromLatin1(seed[0]), QString::fromLatin1(seed[1])}, &failure)
            < 0) {
            // rollback() is not given `failure`, so the INSERT's own message is still there to be
            // logged after it.
            m_main->rollback();
            LogError(QStringLiteral("SeedAttachmentKinds"), fromFailure(failure));
            return;
        }
    }
    // A failed commit can leave the transaction open, and later statements on this connection
    // would then join it; the rollback ends it. The tables stay empty, so the next run tries
    // again.
    if (!m_main->commit()) {
        m_main->rollback();
        return;
    }
    LogEvent(QStringLiteral("Added the default attachment kinds"));
}
