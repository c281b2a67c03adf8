#pragma once
#include "RuntimeError.h"
#include <QtGlobal>

// The count of requests served, kept in the settings value "Requests".

// Counts one request. The count is kept in memory and added to the
// settings value "Requests" by the housekeeping tick and at shutdown, so
// that a request does not rewrite the settings file.
void CountRequest();
// The total as this process sees it: the stored "Requests" plus what it has
// counted since its last flush, wrapped to 32 bits as the stored DWord.
qint64 RequestCount();
// Adds the requests counted since the last flush to the stored "Requests",
// under the settings lock (a value another program wrote meanwhile keeps
// the delta). Kept in memory for the next try when the write fails.
// Waits for a flush under way in the background first.
void FlushRequestCount();
// The same on a thread of its own (the housekeeping tick): returns at once;
// nothing happens while the previous one still runs. A failure is reported
// through the event loop, a settings file that stays unreadable once.
void FlushRequestCountInBackground();
// Starts the count again at 1: the stored "Requests" becomes 1 and what was
// counted but not yet flushed is dropped, so RequestCount answers 1 at once.
// Waits for a flush under way first. False when the settings write failed
// (handed back in `failure`); the count is then unchanged.
bool ResetRequestCount(RuntimeError* failure);
