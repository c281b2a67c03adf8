#pragma once
#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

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
class SaveSet {
public:
    SaveSet() = default;
    ~SaveSet();
    SaveSet(const SaveSet&) = delete;
    SaveSet& operator=(const SaveSet&) = delete;

    // Writes a new content for `path` (see AtomicFile). An existing file is
    // kept under a temporary name until commit().
    void write(const QString& path, const QByteArray& bytes, mode_t mode = 0600);
    // Moves a finished file (an upload, say) to `path` on the same file
    // system, replacing what is there the same way. On failure it goes back
    // to `from` when `keepSource`, else it is removed.
    void move(const QString& from, const QString& path, bool keepSource = false);
    // Takes a file that another step already wrote: removed on failure.
    void adopt(const QString& path);
    // Removes `path` at commit(); until then it is only set aside, and comes
    // back on failure. A missing file is not an error.
    void remove(const QString& path);

    // The save succeeded: what was set aside goes. Never throws; a file
    // that cannot be removed is logged by the caller's housekeeping at most.
    void commit();
    // Undoes now (the destructor does it too). Never throws.
    void rollback();

    bool empty() const { return m_steps.isEmpty(); }

private:
    struct Step {
        QString path;           // the file as it should be after the save
        QString aside;          // where its former content waits; empty: none
        QString source;         // for move(): where the file came from
        bool created = false;   // the set put a new file at `path`
    };
    // Puts the current file at `path` aside (once per path).
    void setAside(Step& step);
    Step& stepFor(const QString& path);

    QList<Step> m_steps;
    bool m_done = false;
};

}   // namespace Fs
