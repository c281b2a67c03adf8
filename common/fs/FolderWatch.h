#pragma once
#include <QByteArray>
#include <QHash>
#include <QtGlobal>

// Changes in a few folders, as the kernel tells them (inotify): entries made,
// removed, renamed, written or given other attributes, and the folders
// themselves removed or moved. A cache that keeps answers read from those
// folders notes the generation when it last checked an answer against the
// disk; while the generation stays the same, nothing in the folders changed
// since, and the answer is used without looking at the disk again.
//
// The kernel queues an event within the call that makes the change, so a
// change made before a request was sent is always seen by that request.
// Not seen: a change of an ancestor of a watched folder (the path then
// leads elsewhere) and changes made on another machine of a network file
// system; the folders watched are the program's own templates.
//
// One thread only (the caller's).
class FolderWatch {
public:
    FolderWatch() = default;
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    ~FolderWatch();

    // Reads what the kernel has queued and answers the count of changes
    // seen so far; 0 when the kernel cannot tell (no watch can be made), in
    // which case no answer may be trusted on its strength.
    quint64 generation();
    // Watches the folder `path` (encoded). False when it cannot be watched.
    bool watch(const QByteArray& path);
    // Whether `path` is watched now (a removed folder's watch ends once
    // generation() has read its removal).
    bool watching(const QByteArray& path) const { return m_watches.contains(path); }

private:
    bool open();

    int m_fd = -2;   // -2: not opened yet; -1: inotify is not available
    quint64 m_generation = 1;
    QHash<QByteArray, int> m_watches;   // path to watch descriptor
    QHash<int, QByteArray> m_paths;     // and back
};
