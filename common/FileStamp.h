#pragma once
#include <sys/stat.h>
#include <time.h>

// What tells a file or folder apart from its earlier self: which file it is,
// its size and its modification and change times. The caches of files read
// on every request keep their copy while the stamp stays the same.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static FileStamp of(const struct stat& st) { return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

    bool operator==(const FileStamp& o) const
    {
        const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
        return dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) && same(ctime, o.ctime);
    }

    // Whether a copy taken now may be kept: not while the file changed in
    // the last seconds, since a change within the same clock tick would
    // leave the times as they were.
    bool settled() const
    {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec - mtime.tv_sec > 2 && now.tv_sec - ctime.tv_sec > 2;
    }
};
