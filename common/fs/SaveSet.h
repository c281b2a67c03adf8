#pragma once
#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

#include <functional>

namespace Fs {

// The files of one save that also writes database rows. The rule of every
// writer: the files are complete on disk (written, flushed, renamed into
// place) before the rows are committed, and when anything fails nothing
// half made stays behind:
//
//     Fs::SaveSet files;
//     TransactionGuard transaction(db);
//     files.write(bodyPath, body);       // a replaced body is kept aside
//     ... insert or update the rows ...
//     transaction.commit();
//     files.commit();                    // drops what was kept aside
//
// When the set goes without commit() (an exception on the way), every file
// it wrote or took is removed and every file it replaced or removed is put
// back as it was. Each call throws on failure (Fs::error naming the file),
// after which the set still undoes what it did so far.
//
// A set may do its file steps on a worker thread and be committed or undone
// later on the loop (one thread at a time). Meanwhile each path it touches
// is claimed: no other set takes it until this one is committed or undone,
// so that two saves of one file never set each other's content aside. A set
// made with Busy::Wait (on a worker) waits for a claimed path; one made with
// Busy::Fail (on the loop, which must never wait for a worker) throws
// instead (EBUSY).
class SaveSet {
public:
    enum class Busy { Fail,
                      Wait };
    explicit SaveSet(Busy busy = Busy::Fail) : m_busy(busy) {}
    ~SaveSet();
    SaveSet(const SaveSet&) = delete;
    SaveSet& operator=(const SaveSet&) = delete;

    // Writes a new content for `path` (see AtomicFile). An existing file is
    // kept under a temporary name until commit().
    void write(const QString& path, const QByteArray& bytes, mode_t mode = 0600);
    // Moves a finished file (an upload, say) to `path`, replacing what is
    // there the same way. Where the rename cannot cross from one mount to the
    // other (EXDEV) the file is copied (flushed, renamed into place) and the
    // source removed: at once, or at commit() when `keepSource`. On failure
    // it goes back to `from` when `keepSource`, else it is removed.
    void move(const QString& from, const QString& path, bool keepSource = false);
    // Takes a file that another step already wrote: removed on failure.
    void adopt(const QString& path);
    // Removes `path` at commit(); until then it is only set aside, and comes
    // back on failure. A missing file is not an error.
    void remove(const QString& path);
    // Claims `path` for this set when no set holds it and no file (nor link)
    // is there; true when it did. Nothing is written yet: a name chosen this
    // way (a free name for a new file) stays this set's own until the set
    // ends, however long its save takes.
    bool claimIfFree(const QString& path);

    // The save succeeded: what was set aside goes. Never throws; a file
    // that cannot be removed is logged by the caller's housekeeping at most.
    void commit();
    // Undoes now (the destructor does it too). Never throws.
    void rollback();

    bool empty() const { return m_steps.isEmpty(); }

    // Runs in commit() before the first file is dropped, on the committing
    // thread: the database makes its last commits durable there, so that a
    // power cut never brings back rows whose former files are gone. Set once
    // at start-up.
    static void setBeforeDropping(std::function<void()> hook);

private:
    struct Step {
        QString path;           // the file as it should be after the save
        QString aside;          // where its former content waits; empty: none
        QString source;         // for move(): where the file came from
        bool created = false;   // the set put a new file at `path`
        bool copied = false;    // move() copied `source`, which stays until commit()
    };
    // Puts the current file at `path` aside (once per path).
    void setAside(Step& step);
    Step& stepFor(const QString& path);
    void releaseClaims();

    QList<Step> m_steps;
    Busy m_busy = Busy::Fail;
    bool m_done = false;
};

}   // namespace Fs
