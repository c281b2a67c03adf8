#pragma once
#include "fs/Fs.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Logs that outside input can grow (chat rooms, the SMTP dialogue) are moved
// aside at a size, keeping a few old files: "x.log" becomes "x.log.1", the
// one before "x.log.2", and the oldest beyond `kept` is dropped. Several
// processes may append to one log: the move is made under a lock on the
// file, and a writer whose descriptor names a file moved aside by another
// opens the log again.
//
//   Fs::ScopedFd fd;   // kept between lines, or a new one each time
//   LogRotation::Append(fd, logs + "/chat-7.log", line.toUtf8(), LogRotation::Limit{}, 0640);
namespace LogRotation {

struct Limit {
    qint64 bytes = 10 * 1024 * 1024;   // 0: never moved aside
    int kept = 3;                      // old files kept beside the log
};
constexpr Limit Never{0, 0};

// Appends `bytes` to the log at `path` in one write on an appending
// descriptor (`fd`, opened here when it is invalid or names a file that is
// no longer the log; a new log gets `mode`). When the log holds something
// and the write would take it past `limit.bytes`, the log is moved aside
// first. False when nothing could be written.
bool Append(Fs::ScopedFd& fd, const QString& path, const QByteArray& bytes, const Limit& limit, mode_t mode);

}   // namespace LogRotation
