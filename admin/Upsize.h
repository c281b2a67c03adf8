#pragma once
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

// Moving an installation's data from the embedded store (PARLORIX.DB and
// ARCHIVE.DB beside the programs) into an empty ODBC data source.
//
// Everything written to the data source (tables, indexes, rows, archive,
// identity moves) is one transaction there; the settings switch to the data
// source comes only after its commit. Any failure, or a cancel, rolls the
// transaction back and leaves data source and settings as they were. While
// it runs, the upsizing holds the server's instance lock, so pxserver cannot
// start and write to PARLORIX.DB meanwhile; the files are read in one read
// transaction each.

struct UpsizeTarget {
    QString dsn;
    QString uid;
    QString password;   // given to the driver only
};

// What the progress window shows, taken as one consistent snapshot.
struct UpsizeProgress {
    QString status = QStringLiteral("Upsizing Status");
    QString table;     // the table being copied; empty between tables
    qint64 row = 0;    // rows of `table` copied so far
    qint64 rows = 0;   // rows of `table` in all
    int barValue = 0;
    int barMaximum = 0;
};

// "Copying record 1,234 of 1,234 (100%)": digits grouped in threes, the
// share cut to a whole number. Empty while no rows are counted.
QString UpsizeRecordText(qint64 row, qint64 rows);
// "Time elapsed: hh:mm:ss", the hours wrapping after 24.
QString UpsizeElapsedText(qint64 milliseconds);

class Upsizer {
public:
    enum class Outcome { Done,
                         Failed,
                         Cancelled };
    enum class Icon { Information,
                      Critical };
    struct Result {
        Outcome outcome = Outcome::Failed;
        QString title;
        QString text;
        Icon icon = Icon::Critical;
        QStringList records;   // a failed connection's diagnostic records
    };

    // `folder`: where PARLORIX.DB and ARCHIVE.DB are; `lockFile`: the
    // server's instance lock.
    Upsizer(UpsizeTarget target, QString folder, QString lockFile);

    // Runs the whole upsizing on the calling thread, with connections of
    // its own.
    Result run();

    // Thread-safe: asks the copy to stop; it stops between two rows and
    // rolls back. Has no effect once the transaction is committed.
    void cancel() { m_cancel = true; }
    bool cancelRequested() const { return m_cancel; }
    UpsizeProgress progress() const;

    // Writes the settings that make the server use the data source; called
    // after the commit, still under the instance lock. The default writes
    // Mode, DSN, UID and PASS of the Database key in one write.
    using SettingsSwitch = std::function<bool(const UpsizeTarget& target, QString* error)>;
    void setSettingsSwitch(SettingsSwitch s) { m_switch = std::move(s); }
    // Called on the working thread with every new status line.
    void setStatusHook(std::function<void(const QString& status)> hook) { m_statusHook = std::move(hook); }
    // Called on the working thread after each table's rows, with the
    // target table's name (tests cancel there).
    void setTableDoneHook(std::function<void(const QString& table)> hook) { m_tableDone = std::move(hook); }

private:
    struct Plan;
    struct Run;   // one upsizing, step by step
    Result runLocked();
    void setStatus(const QString& status);
    void setBar(int value, int maximum);

    UpsizeTarget m_target;
    QString m_folder;
    QString m_lockFile;
    SettingsSwitch m_switch;
    std::function<void(const QString&)> m_tableDone;
    std::function<void(const QString&)> m_statusHook;
    std::atomic<bool> m_cancel{false};
    std::atomic<qint64> m_row{0};
    mutable std::mutex m_mutex;
    UpsizeProgress m_progress;   // under m_mutex, except `row`
};

// The upsizing on a worker thread, for a window that looks at its progress
// from time to time.
class UpsizeJob {
public:
    UpsizeJob(UpsizeTarget target, QString folder, QString lockFile);
    ~UpsizeJob();   // waits for the worker
    UpsizeJob(const UpsizeJob&) = delete;
    UpsizeJob& operator=(const UpsizeJob&) = delete;

    Upsizer& upsizer() { return m_upsizer; }
    void start();
    bool finished() const { return m_finished; }
    // Waits for the worker; the result once finished.
    Upsizer::Result wait();
    qint64 elapsedMs() const { return m_clock.elapsed(); }

private:
    Upsizer m_upsizer;
    std::thread m_thread;
    std::atomic<bool> m_finished{false};
    Upsizer::Result m_result;
    QElapsedTimer m_clock;
};

// The four settings values of the data source in one write of the
// settings file.
bool WriteDatabaseSettings(const UpsizeTarget& target, QString* error);
// DSN, UID and PASS alone (the logon's OK and Apply), in one write.
bool StoreDataSource(const UpsizeTarget& target, QString* error = nullptr);
