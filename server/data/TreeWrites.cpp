/*
 * SQLite's update hook runs onRowChange inside the statement that changes a row, on that
 * statement's thread. There a tree table's name raises the process-wide counter and sets the
 * thread's own mark, which committed() later turns into a second count.
 */
#include "TreeWrites.h"

#include <sqlite3.h>

#include <atomic>

namespace TreeWrites {

namespace {

std::atomic<quint64> g_count{0};
thread_local bool t_ignored = false;
thread_local bool t_changed = false;

void onRowChange(void*, int, const char*, const char* table, sqlite3_int64)
{
    if (t_ignored || !table)
        return;
    static const char* const TreeTables[] = {"Messages", "Users", "Users_Msgs", "MessageAttachment"};
    for (const char* t : TreeTables)
        if (sqlite3_stricmp(t, table) == 0) {
            g_count.fetch_add(1, std::memory_order_acq_rel);
            t_changed = true;
            return;
        }
}

}   // namespace

quint64 count() { return g_count.load(std::memory_order_acquire); }

void watch(sqlite3* handle)
{
    // A connection holds one update hook, so this call replaces an earlier one.
    if (handle)
        sqlite3_update_hook(handle, &onRowChange, nullptr);
}

void committed()
{
    if (t_changed) {
        t_changed = false;
        g_count.fetch_add(1, std::memory_order_acq_rel);
    }
}

Ignored::Ignored() : m_was(t_ignored) { t_ignored = true; }

Ignored::~Ignored() { t_ignored = m_was; }

}   // namespace TreeWrites
