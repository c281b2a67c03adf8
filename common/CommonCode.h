#pragma once
#include "RuntimeError.h"
#include <QString>

// Small shared procedures of the server: whole-file reading, the script
// neutraliser for user text, scratch-file names, search excerpts, alerts and
// texts describing the machine.

// The whole file as text (UTF-8); "" when it is missing. A read error is
// reported as "<path> [<logicalPath>] ReadFile-2" and gives "".
QString ReadFile(const QString& path, const QString& logicalPath = QString());

// Defuses script in user text, ignoring letter case and repeating each step
// until its pattern is gone: "<script" → "(script", "</script>" → "(/script)",
// "alert (", "alert(", "prompt (", "prompt(" removed, "<px-script" → "(px-script".
QString NeutraliseScript(QString& text);

// An unused scratch-file name of 8 characters, a digit, "C" and six digits
// (e.g. "4C715203"), drawn from a secure random source; no file of the work
// folder starts with it. "" on failure (reported as "GetMsgFileName").
QString GetMsgFileName();

// Looks for `search` in a message body file: "" when absent, "~" when found
// and no excerpt is wanted, else about 80 characters around the first hit
// with angle brackets escaped and the hit underlined.
QString SearchExcerpt(const QString& bodyPath, const QString& search, bool excerpt);

// True when the server software text names a web server that accepts the
// answer "204 No Response".
bool ServerAnswersNoContent(const QString& serverSoftware);
// Never: the server always runs as an installed program.
bool InDevelopmentEnvironment();
// Alerts have no sound device here: they are noted in the event log.
void PlayAlertSound(const QString& waveFile);
void BeepAlert();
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
// through the event loop.
void FlushRequestCountInBackground();
// Starts the count again at 1: the stored "Requests" becomes 1 and what was
// counted but not yet flushed is dropped, so RequestCount answers 1 at once.
// Waits for a flush under way first. False when the settings write failed
// (handed back in `failure`); the count is then unchanged.
bool ResetRequestCount(RuntimeError* failure);
// "<vendor> <model> <MHz>MHz (<n> Processor)" and the system's name.
QString GetProcessorText();
QString GetOsText();
