#pragma once
#include <QDateTime>
#include <QString>

// Texts about the clock and the machine's time zone for log lines, mail
// headers, macros and scripts. Times are shown in fixed US English forms.
namespace TimeRoutines {
// The offset from UTC in force at `when` (daylight saving included), as
// "+hhmm" or "-hhmm": "+0530", "-0500", "+0000".
QString GmtOffsetTextAt(const QDateTime& when);
}
QString GmtOffsetText();
// Name of the standard time zone; computed once and kept.
QString StandardZoneName();
// Name of the daylight-saving time zone; computed on every call.
QString DaylightZoneName();
// The local and the UTC time of day, e.g. "3:05:09 PM".
QString LocalTimeText();
QString SystemTimeText();
// Makes the C library read the machine's zone once instead of checking
// /etc/localtime at every local-time conversion (it does that while TZ is
// unset). Call at the start of a program, before any thread starts.
void PinLocalTimeZone();
// Cleans a zone name as read from the system: NUL characters removed, and the
// text cut before the first "w" (either case) followed by a double quote.
QString CleanZoneName(const QString& raw);
