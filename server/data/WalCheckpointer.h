#pragma once
#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

struct sqlite3;

// Copies the write-ahead log of an SQLite database back into the database
// file on a thread of its own, once a second while there is something to
// copy. A connection's own automatic checkpoint runs inside the commit that
// crosses the log's limit and waits for two disk flushes there; on the
// server's one thread that held up every request behind it.
//
// The checkpoints are passive: they never wait for readers or writers, so
// neither waits for them. Other programs keep their automatic checkpoints.
class WalCheckpointer {
public:
    // Opens its own connection to `path`; isActive() says whether it runs.
    explicit WalCheckpointer(const QString& path, std::chrono::milliseconds interval = std::chrono::seconds(1));
    ~WalCheckpointer();   // stops the thread; a checkpoint under way ends first
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    bool isActive() const { return m_thread.joinable(); }

private:
    void run();

    sqlite3* m_db = nullptr;
    std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};
