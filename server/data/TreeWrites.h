#pragma once
#include <QtGlobal>

struct sqlite3;

// Counts the rows this program changes, through any of its connections to
// the embedded store, in the tables a conference's message tree is read
// from (Messages, Users, Users_Msgs, MessageAttachment). A tree read beside
// the loop is put in place only when the count did not move while it was
// read: what was written meanwhile may be missing from it.
//
// A change counts when it is made (before its commit). A connection that
// commits on a thread other than the loop's counts it again once the
// commit is done (committed()), so that a count taken on the loop between
// the two still differs from the count after. Other programs' changes are
// not counted; a tree the server holds does not follow them either.
namespace TreeWrites {

quint64 count();
// Counts the changes made through `handle` from now on.
void watch(sqlite3* handle);
// After a commit on this thread: counts once more when this thread changed
// tree rows since the last call.
void committed();

// While one lives, the changes this thread makes do not count: the read
// counts, which a tree being read cannot be missing (a tree counts its
// reads only once it is in place).
class Ignored {
public:
    Ignored();
    ~Ignored();
    Ignored(const Ignored&) = delete;
    Ignored& operator=(const Ignored&) = delete;

private:
    bool m_was;
};

}   // namespace TreeWrites
