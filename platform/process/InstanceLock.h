#pragma once
#include <QString>

// Marks the one running instance of a program: an exclusive flock on a lock
// file, released when the holder closes it or the process ends (so a crashed
// instance never blocks the next start).
class InstanceLock {
public:
    explicit InstanceLock(QString path) : m_path(std::move(path)) {}
    ~InstanceLock() { release(); }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    enum class Result { Acquired,
                        HeldElsewhere,
                        Failed };
    Result acquire();
    void release();
    bool held() const { return m_fd >= 0; }
    QString path() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
};
