#pragma once
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <optional>

class CGI;

// The last step of every page: fills in what any template may ask for.
// In order: the path placeholders, the colour tags of the board, the
// "<noauth>"/"<noautha>" blocks on boards without login, the macro tags
// "<PX-NAME>" (found ignoring case; a value is inserted once and never
// scanned again; an unknown name gives "*INVALID TAG: NAME*"), and last the
// "<noguest>" blocks for the guest. Plain text of users and of the request
// is HTML-escaped as it goes in.
//
// Returns the expanded text and leaves it in the caller's variable. Any
// failure (a "<PX-" without ">" after it, a board tag without a board, a
// user tag without a user) is reported as "Macros" (the error page replaces
// the answer) and the text comes back as it was passed in.
QString Macros(CGI& cgi, QString& text);

// Macros in two halves, for a template text that is filled request after
// request. The first half (the path placeholders and the colour tags)
// depends only on the text and on what MacroSettings gives, so its result
// may be kept for that text while MacroSettings gives the same; the second
// half is the rest of Macros, run for each request.
struct MacroFirstHalf {
    QString text;
    bool hasMacroTags = false;     // a "<PX-" is left for the second half
    bool hasGuestBlocks = false;   // a "<noguest>" is
};
// The settings the first half reads; not `valid` when they cannot be read
// (nothing may be kept then).
struct MacroInputs {
    bool valid = false;
    quint8 board = 0;
    bool known = false;   // the board is in the catalogue
    QString scriptName, scriptPath, imagePath;
    std::array<QString, 7> colours;
    bool operator==(const MacroInputs&) const = default;
};
MacroInputs MacroSettings(const CGI& cgi);
// The first half of Macros over `text`; nothing when it fails or the text is
// empty (then Macros itself runs and reports the failure).
std::optional<MacroFirstHalf> MacrosFirstHalf(CGI& cgi, const QString& text);
// The value of the macro tag "<PX-NAME>" (NAME in upper case) as the second
// half puts it in: escaped where it is text of users or of the request, "*INVALID
// TAG: NAME*" for an unknown name. A failure throws, as the second half fails.
QString MacroTagValue(CGI& cgi, const QString& name);
// The second half over `half`, which is MacrosFirstHalf of `text`: gives and
// leaves in `text` what Macros(cgi, text) would, failures reported as it
// reports them.
QString MacrosSecondHalf(CGI& cgi, QString& text, const MacroFirstHalf& half);

// Fills the seven colour tags "<PX-CLR_...>" from the board's colours; an
// empty colour (or, without a board, the text, link and vlink colours)
// removes its whole attribute ('bgcolor="<PX-CLR_BACKGROUND>"'). Reports as
// "Macros_Color" and gives "" on failure.
QString Macros_Color(CGI& cgi, QString& text);

// On a board without login (cgi.authMode 2): cuts the "<noauth>" blocks for
// users who are neither system administrator nor manager of their board, and
// the "<noautha>" blocks for those who are. Other modes: the text unchanged.
// Reports as "Macros_NoAuth" and gives "" on failure.
QString Macros_NoAuth(CGI& cgi, QString& text);

// The number of users of the requesting user's board ("UsersInBoard"); ""
// on failure (reported as "Macro_Users").
QString Macro_Users(CGI& cgi);
// New users today over all boards ("NewUsersToday"); 0 on failure
// (reported as "Macro_NewUsersToday").
qint32 Macro_NewUsersToday(CGI& cgi);

// Messages new to the requesting user in the conferences of his board that
// he may read: 0 for the guest and on boards without login. 0 on failure
// (reported as "PX_MsgsNewCount").
qint32 PX_MsgsNewCount(CGI& cgi);

// Counts of the current board (cgi.currentBoardId) for the statistics tags and
// the board script object.
// New users of the board today ("NewUsersTodayBoard"); 0 on failure (logged).
qint32 PX_NewUsersTodayBoard(quint8 boardId);
// Cached users of the board seen in the last 30 minutes, as decimal text.
QString CountActiveUsers(quint8 boardId);
// Logins today on the board ("LoginsToday") as decimal text; "" on failure
// (logged).
QString PX_LoginsTodayCount(quint8 boardId);

// The clock of the date and time tags; null restores the system clock.
void SetMacroClock(std::function<QDateTime()> clock);
