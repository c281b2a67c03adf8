/*
 * Runs passive SQLite checkpoints on a private connection from a background thread. The
 * constructor opens and prepares the connection before it starts the thread; from then on run()
 * alone uses it, until the destructor has joined the thread and closes it. The mutex guards just
 * the stop flag.
 */
#include "WalCheckpointer.h"

#include "common/Logs.h"
#include "common/RuntimeError.h"

#include <QCoreApplication>
#include <QFile>

#include <sqlite3.h>

WalCheckpointer::WalCheckpointer(const QString& path, std::chrono::milliseconds interval) : m_interval(interval)
{
    sqlite3* db = nullptr;
    // NOMUTEX drops SQLite's own locking, so two threads must not use this connection at once.
    // Without the CREATE flag a missing file is an error and is not made.
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        LogError(QStringLiteral("WalCheckpointer"),
                 RuntimeError(rc, QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc))));
        // A failed open can still hand back a connection that has to be closed; closing null does
        // nothing.
        sqlite3_close(db);
        return;
    }
    // A connection learns that the file keeps a log when it first reads it.
    const int read = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (read != SQLITE_OK) {
        LogError(QStringLiteral("WalCheckpointer"), RuntimeError(read, QString::fromUtf8(sqlite3_errmsg(db))));
        sqlite3_close(db);
        return;
    }
    sqlite3_wal_autocheckpoint(db, 0);
    // Set before the thread starts, because run() reads it without a lock.
    m_db = db;
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        LogError(QStringLiteral("WalCheckpointer"), RuntimeError(ErrNo::Unexpected, QString::fromLocal8Bit(e.what())));
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

WalCheckpointer::~WalCheckpointer()
{
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the thread's
        // test and its wait.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    if (m_db)
        sqlite3_close(m_db);
}

void WalCheckpointer::run()
{
    int lastError = SQLITE_OK;
    std::unique_lock<std::mutex> lock(m_mutex);
    // A timeout gives false and leads to a checkpoint; a stop gives true and ends the loop.
    while (!m_wake.wait_for(lock, m_interval, [this] { return m_stop; })) {
        // Unlocked during the copy, so the destructor can set the flag meanwhile; the next wait
        // tests it first.
        lock.unlock();
        const int rc = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        // Busy: another connection is copying right now. Other failures are
        // reported once until the copy works again, on the main thread,
        // where the logs are written.
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
            // For the results 10, 10, 0, 10 the first and the last are reported.
            if (rc != SQLITE_OK && rc != lastError) {
                const RuntimeError error(rc, QString::fromUtf8(sqlite3_errmsg(m_db)));
                if (QCoreApplication* app = QCoreApplication::instance())
                    QMetaObject::invokeMethod(app, [error] { LogError(QStringLiteral("WalCheckpointer"), error); },
                                              Qt::QueuedConnection);
            }
            lastError = rc;
        }
        lock.lock();
    }
}
