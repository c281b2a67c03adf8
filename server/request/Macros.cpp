/*
 * Turns a page template into finished text by replacing path placeholders, colour tags and PX tags
 * and by cutting blocks the user may not see. The order is fixed: paths, colours, the noauth
 * blocks when authMode is 2, the tags through a lookup table, then the noguest blocks. Macros runs
 * it all on a copy and hands the result over at the end, while MacrosFirstHalf and
 * MacrosSecondHalf split the same work after the colours. Values come from the request, its user,
 * the global catalogue and the database. Helpers throw when one of these is missing, and the outer
 * functions turn that into a report and a fallback value.
 */
#include "Macros.h"
#include "CGI.h"
#include "Templates.h"
#include "common/Html.h"
#include "common/RequestCount.h"
#include "common/Text.h"
#include "common/Logs.h"
#include "common/Registry.h"
#include "common/RuntimeError.h"
#include "common/TimeRoutines.h"
#include "common/Version.h"
#include "server/chat/ConfRoom.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/User.h"
#include "server/request/RequestContext.h"
#include "server/settings/Settings.h"
#include "server/settings/ShellState.h"

#include <QHash>
#include <QLocale>
#include <array>
#include <vector>

namespace {

// One error for every missing object, whether user, catalogue, database or record set, so the
// callers' RuntimeError handlers treat them alike.
RuntimeError noObject()
{
    return RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("Object variable or With block variable not set"));
}

std::function<QDateTime()>& macroClock()
{
    // A function-local static exists from the first call on, and returning it by reference lets
    // SetMacroClock replace it. An empty function means the system clock.
    static std::function<QDateTime()> c;
    return c;
}

// Feeds the DATE, DATELONG, TIME and TIME24 tags. CountActiveUsers reads the system clock itself,
// so a replaced clock does not move its window.
QDateTime now()
{
    return macroClock() ? macroClock()() : QDateTime::currentDateTime();
}

const QLocale& usLocale()
{
    // A fixed locale keeps day names and digit grouping independent of the machine's settings:
    // 1234567 becomes 1,234,567 everywhere.
    static const QLocale locale(QLocale::English, QLocale::UnitedStates);
    return locale;
}

// "###,###,###": digits grouped by thousands, "" for 0.
QString groupedNumber(qint64 n)
{
    return n == 0 ? QString() : usLocale().toString(n);
}

// Throws instead of returning null, so a tag can use the result directly. Some tags call it only
// for this check and ignore the result.
const CUser& requestUser(CGI& cgi)
{
    if (!cgi.currentUser)
        throw noObject();
    return *cgi.currentUser;
}

CParlorix& catalog()
{
    if (!oCatalog)
        throw noObject();
    return *oCatalog;
}

CDatabase& database()
{
    if (!oDatabase)
        throw noObject();
    return *oDatabase;
}

// The board of the board tags: the current one, board 1 when there is none.
// A missing board fails.
const CBoard& tagBoard(const CGI& cgi)
{
    // Board number 0 means that no board is chosen. boardIdText applies the same fallback, so the
    // number tags and the name tags speak of the same board.
    const quint8 id = cgi.currentBoardId != 0 ? cgi.currentBoardId : 1;
    return *catalog().boards.item(QString::number(id));
}

// The chat-server tags have values only on a board of chat mode 1 (the
// current board itself, which must exist) while the chat server runs.
bool chatServerOn(const CGI& cgi)
{
    const CBoard& board = *catalog().boards.item(QString::number(cgi.currentBoardId));
    return board.chatMode == 1 && ChatServerStarted;
}

// The "nCount" field of a named count query's first row. A query that gave
// no record set fails.
QVariant countOf(const QString& query, const QVariant& arg)
{
    RecordsetPtr rs = database().Query(query, arg);
    if (!rs)
        throw noObject();
    // The value is copied out before the record set is closed.
    const QVariant value = rs->Field(QStringLiteral("nCount"));
    rs->Close();
    return value;
}

// A name as the board shows authors: the real one, or the login.
QString shownName(CGI& cgi, const QString& real)
{
    // The caller has already read the real name from the user, so a missing user fails in both
    // cases.
    return cgi.showRealNames ? real : requestUser(cgi).authUser;
}

QString time12(const QDateTime& t)
{
    const int hour = t.time().hour();
    // Hours 0 and 12 both show as 12: 00:05 gives 12:05am, 12:30 gives 12:30pm and 15:07 gives
    // 3:07pm.
    const int h12 = hour % 12 == 0 ? 12 : hour % 12;
    return QString::number(h12) + QLatin1Char(':') + QStringLiteral("%1").arg(t.time().minute(), 2, 10, QLatin1Char('0'))
        + (hour < 12 ? QStringLiteral("am") : QStringLiteral("pm"));
}

using TagValue = QString (*)(CGI&);
// The name is stored without the PX prefix and must be in capitals, because expandTags converts
// what it finds to capitals before an exact lookup.
struct Tag {
    const char* name;
    TagValue value;
};

QString boardIdText(CGI& cgi) { return QString::number(cgi.currentBoardId != 0 ? cgi.currentBoardId : 1); }

// The macro tag vocabulary.
const std::vector<Tag>& tags()
{
    // The lambdas capture nothing, so they convert to plain function pointers. expandTags inserts
    // a value exactly as it is returned, so a new entry that gives free text has to escape it
    // here.
    static const std::vector<Tag> list = {
        {"BOARD", boardIdText},
        {"BOARDID", boardIdText},
        {"BID", boardIdText},
        {"BOARDALIAS", [](CGI& cgi) { return HtmlEscape(cgi.currentBoardAlias); }},
        {"BOARDMANAGER", [](CGI& cgi) { return HtmlEscape(tagBoard(cgi).manager); }},
        {"BOARDNAME", [](CGI& cgi) { return HtmlEscape(tagBoard(cgi).name); }},
        {"BOARDLOGOFF", [](CGI& cgi) { return HtmlEscape(tagBoard(cgi).logOff); }},
        {"NAME", [](CGI& c) { return HtmlEscape(shownName(c, requestUser(c).fullName(c.authMode))); }},
        {"NAMEU", [](CGI& c) { return HtmlEscape(shownName(c, requestUser(c).fullName(c.authMode)).toUpper()); }},
        {"FIRST", [](CGI& c) { return HtmlEscape(shownName(c, requestUser(c).firstName)); }},
        {"FIRSTU", [](CGI& c) { return HtmlEscape(shownName(c, requestUser(c).firstName).toUpper()); }},
        {"LAST", [](CGI& c) { return HtmlEscape(shownName(c, requestUser(c).lastName)); }},
        {"LASTU", [](CGI& c) { return HtmlEscape(shownName(c, requestUser(c).lastName).toUpper()); }},
        {"CITY", [](CGI& c) { return HtmlEscape(requestUser(c).city); }},
        {"STATE", [](CGI& c) { return HtmlEscape(requestUser(c).state); }},
        {"COUNTRY", [](CGI& c) { return HtmlEscape(requestUser(c).country); }},
        {"EMAIL", [](CGI& c) { return HtmlEscape(requestUser(c).email); }},
        // The biography is posted HTML, sanitised when it is saved.
        {"BIO", [](CGI& c) { return requestUser(c).bio; }},
        {"HOMEPAGE", [](CGI& c) { return HtmlEscape(requestUser(c).homePage); }},
        {"USERID", [](CGI& c) { return QString::number(requestUser(c).userId); }},
        {"FIRSTLOGIN",
         [](CGI& c) {
             // A user without a valid first login gets an empty text; 4 July 2024 shows as
             // 7/4/2024.
             const QDateTime& first = requestUser(c).firstLogin;
             return first.isValid() ? first.toString(QStringLiteral("M/d/yyyy")) : QString();
         }},
        {"TOTALCONNECTS", [](CGI& c) { return groupedNumber(requestUser(c).totalConnects); }},
        {"POSTS", [](CGI& c) { return QString::number(requestUser(c).msgsPosted); }},
        {"NEWMSGS",
         [](CGI& c) {
             // PX_MsgsNewCount catches its own errors and would show 0 for a missing user.
             // Checking here first lets the error escape and fail the whole expansion instead.
             requestUser(c);
             return QString::number(PX_MsgsNewCount(c));
         }},
        {"HOSTNAME", [](CGI& cgi) { return HtmlEscape(cgi.remoteHost); }},
        {"IPADDRESS", [](CGI& cgi) { return HtmlEscape(cgi.remoteAddress); }},
        {"SVRSOFTWARE", [](CGI& cgi) { return HtmlEscape(cgi.serverSoftware); }},
        {"SVRNAME", [](CGI& cgi) { return HtmlEscape(cgi.serverName); }},
        {"SVRPORT", [](CGI& cgi) { return QString::number(cgi.serverPort); }},
        {"SVRPORT80",
         [](CGI& cgi) { return cgi.serverPort == 80 ? QString() : QLatin1Char(':') + QString::number(cgi.serverPort); }},
        {"SVRADMIN", [](CGI& cgi) { return HtmlEscape(cgi.serverAdmin); }},
        {"VERMAJOR", [](CGI&) { return QString::number(Version::Major); }},
        {"VERMINOR", [](CGI&) { return QString::number(Version::Minor); }},
        {"VERREVISION", [](CGI&) { return QString::number(Version::Revision); }},
        {"TOTALHITS",
         [](CGI&) { return groupedNumber(RequestCount()); }},
        {"TOTALREQUESTS",
         [](CGI&) { return groupedNumber(RequestCount()); }},
        {"DATE", [](CGI&) { return now().toString(QStringLiteral("MM/dd/yy")); }},
        {"DATELONG", [](CGI&) { return usLocale().toString(now(), QStringLiteral("dddd, MMMM d, yyyy")); }},
        {"TIME", [](CGI&) { return time12(now()); }},
        {"TIME24", [](CGI&) { return now().toString(QStringLiteral("H:mm")); }},
        {"USERS",
         [](CGI& c) {
             // Checked here for the same reason as in NEWMSGS: Macro_Users would swallow the error
             // and give an empty text.
             requestUser(c);
             return Macro_Users(c);
         }},
        {"TIMEOFFSET", [](CGI&) { return GmtOffsetText(); }},
        {"TIMESYSTEM", [](CGI&) { return SystemTimeText(); }},
        {"TIMELOCAL", [](CGI&) { return LocalTimeText(); }},
        {"TIMEZONE", [](CGI&) { return HtmlEscape(StandardZoneName()); }},
        {"TIMESAVINGS", [](CGI&) { return HtmlEscape(DaylightZoneName()); }},
        {"NEWUSERSTODAY", [](CGI& cgi) { return QString::number(PX_NewUsersTodayBoard(cgi.currentBoardId)); }},
        {"NEWUSERSTODAYALL",
         [](CGI& c) {
             // As in NEWMSGS, a missing user must fail here, before the callee turns it into 0.
             requestUser(c);
             return QString::number(Macro_NewUsersToday(c));
         }},
        {"USERSTODAY", [](CGI& cgi) { return PX_LoginsTodayCount(cgi.currentBoardId); }},
        {"USERSCURRENT", [](CGI& cgi) { return CountActiveUsers(cgi.currentBoardId); }},
        {"USERSCURRENTALL", [](CGI&) { return QString::number(catalog().users.count()); }},
        {"CRHTTPPORT", [](CGI& cgi) { return chatServerOn(cgi) ? HtmlEscape(CConfRoom().webPort()) : QString(); }},
        {"CRIRCPORT", [](CGI& cgi) { return chatServerOn(cgi) ? HtmlEscape(CConfRoom().ircPort()) : QString(); }},
        {"CRPORTLIST", [](CGI& cgi) { return chatServerOn(cgi) ? HtmlEscape(CConfRoom().serverPorts()) : QString(); }},
        {"CRVERSION",
         [](CGI& cgi) {
             if (!chatServerOn(cgi))
                 return QString();
             // Kept in a named variable because ReplaceStr edits its argument in place. A name
             // containing oom1.4 is shown with oom 1.4.
             QString version = CConfRoom().serverName();
             return HtmlEscape(ReplaceStr(version, QStringLiteral("oom1."), QStringLiteral("oom 1.")));
         }},
    };
    return list;
}

// Built once from the tag list on first use, so each tag costs one hash lookup. Should a name
// appear twice in the list, the later entry wins.
const QHash<QString, TagValue>& tagIndex()
{
    static const QHash<QString, TagValue> index = [] {
        QHash<QString, TagValue> h;
        for (const Tag& t : tags())
            h.insert(QString::fromLatin1(t.name), t.value);
        return h;
    }();
    return index;
}

QString tagValue(CGI& cgi, const QString& name)
{
    // The lookup is exact, so the name must already be in capitals. An unknown name gives a
    // visible marker, escaped because it comes from the page text, and does not stop the
    // expansion.
    if (const TagValue value = tagIndex().value(name, nullptr))
        return value(cgi);
    return QStringLiteral("*INVALID TAG: ") + HtmlEscape(name) + QLatin1Char('*');
}

// Replaces every "<PX-NAME>"; the scan goes on after each inserted value.
QString expandTags(CGI& cgi, const QString& text)
{
    static const QString opener = QStringLiteral("<PX-");
    QString out;
    out.reserve(text.size());
    qsizetype from = 0;
    for (;;) {
        // The search runs over the source text and not over the output, so a tag inside an
        // inserted value, such as a biography, is not expanded.
        const qsizetype start = IndexOfIgnoringCase(text, opener, from);
        if (start < 0)
            break;
        // With the BID tag after a single letter, start is 1 and end is 8: the name is the 3
        // characters from 5, and the scan resumes at 9. An opener that is never closed throws, and
        // Macros then leaves the caller's text as it was.
        const qsizetype end = text.indexOf(QLatin1Char('>'), start + opener.size());
        if (end < 0)
            throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument"));
        const QString name = text.mid(start + opener.size(), end - start - opener.size()).toUpper();
        out.append(QStringView(text).mid(from, start - from));
        out.append(tagValue(cgi, name));
        from = end + 1;
    }
    // Copies what follows the last tag, or the whole text when there was none.
    out.append(QStringView(text).mid(from));
    return out;
}

// The attribute form of a colour tag: name="tag".
QString attribute(const char* name, const QString& tag)
{
    return QLatin1String(name) + QStringLiteral("=\"") + tag + QLatin1Char('"');
}

// What becomes of one colour tag: its value, or, for `removeAttribute`,
// its attribute form ('bgcolor="<PX-CLR_BACKGROUND>"') is removed.
struct ColourRule {
    QLatin1StringView name;   // "BACKGROUND" for "<PX-CLR_BACKGROUND>"
    // Null when the tag has no attribute form; removeAttribute is then false.
    const char* attribute;
    bool removeAttribute;
    // Already escaped by applyColours, so it goes into the text unchanged.
    QString value;
};

const QString ColourOpener = QStringLiteral("<PX-CLR_");

// The rule whose tag stands at `at` of `text` (where "<PX-CLR_" was found).
const ColourRule* colourRuleAt(QStringView text, qsizetype at, const std::array<ColourRule, 7>& rules)
{
    // The closing bracket must follow the name directly, so a longer name that merely begins with
    // a rule's name does not match. The strict size test keeps that index inside the text.
    const QStringView rest = text.mid(at + ColourOpener.size());
    for (const ColourRule& r : rules)
        if (rest.size() > r.name.size() && rest.at(r.name.size()) == QLatin1Char('>')
            && rest.first(r.name.size()).compare(r.name, Qt::CaseInsensitive) == 0)
            return &r;
    return nullptr;
}

// Where the attribute form of `rule`'s tag at `at` begins (its closing
// quote follows the tag); -1 when the tag there is not in that form.
qsizetype attributeStart(QStringView text, qsizetype at, const ColourRule& rule)
{
    // Example: a bgcolor attribute begins at 6 and its tag stands at 15. The prefix with its
    // opening quote has 9 characters, so start is 6, and the closing quote is expected at 15 + 8 +
    // 10 + 1 = 34 for BACKGROUND.
    const QString prefix = QLatin1String(rule.attribute) + QStringLiteral("=\"");
    const qsizetype start = at - prefix.size();
    const qsizetype quote = at + ColourOpener.size() + rule.name.size() + 1;
    if (start < 0 || quote >= text.size() || text.at(quote) != QLatin1Char('"'))
        return -1;
    return text.mid(start, prefix.size()).compare(prefix, Qt::CaseInsensitive) == 0 ? start : -1;
}

// The rules one after the other, each over the whole text as the one
// before left it (what a removal joins may make a tag for a later rule).
void applyColoursInTurn(QString& text, const std::array<ColourRule, 7>& rules)
{
    // This order defines the right result, and applyColoursAtOnce may only succeed where it would
    // give the same. A removal takes the attribute form alone; a bare tag of that rule stays.
    for (const ColourRule& r : rules) {
        const QString tag = ColourOpener + r.name + QLatin1Char('>');
        if (r.removeAttribute)
            ReplaceStr(text, attribute(r.attribute, tag), QString());
        else
            ReplaceStr(text, tag, r.value);
    }
}

// The same in one pass over the text. That gives the same text unless what
// a rule puts in (or removes) makes, with the text around it, a tag or an
// attribute form for a rule; a page never has that, so the pass looks
// around each change for one, and leaves the text untouched and answers
// false when it finds one.
bool applyColoursAtOnce(QString& text, const std::array<ColourRule, 7>& rules)
{
    // A value holding an opening bracket could start a new tag, so such rules are left to the pass
    // that runs them in turn.
    for (const ColourRule& r : rules)
        if (r.value.contains(QLatin1Char('<')))
            return false;
    // What a rule changes in `t` at an opener at `at`: [start, end), or an
    // empty range.
    const auto change = [&rules](QStringView t, qsizetype at, const ColourRule** rule) -> std::pair<qsizetype, qsizetype> {
        *rule = colourRuleAt(t, at, rules);
        if (!*rule)
            return {at, at};
        // The end lies just past the tag's closing bracket. A removal adds one more to take in the
        // closing quote.
        const qsizetype end = at + ColourOpener.size() + (*rule)->name.size() + 1;
        if (!(*rule)->removeAttribute)
            return {at, end};
        const qsizetype start = attributeStart(t, at, **rule);
        return start < 0 ? std::pair<qsizetype, qsizetype>{at, at} : std::pair<qsizetype, qsizetype>{start, end + 1};
    };
    QString out;
    out.reserve(text.size() + 64);
    std::vector<std::pair<qsizetype, qsizetype>> changed;   // ranges of `out`
    qsizetype from = 0;
    for (qsizetype at = IndexOfIgnoringCase(text, ColourOpener, 0); at >= 0;) {
        const ColourRule* rule = nullptr;
        const auto [start, end] = change(text, at, &rule);
        // Nothing to change here: the name is unknown, or the colour is empty and the tag is not
        // in its attribute form. The tag stays, and expandTags later shows it as an invalid tag.
        if (start == end) {
            at = IndexOfIgnoringCase(text, ColourOpener, at + ColourOpener.size());
            continue;
        }
        if (start < from)
            return false;   // an attribute form begins inside the change before it
        out.append(QStringView(text).mid(from, start - from));
        const qsizetype a = out.size();
        if (!rule->removeAttribute)
            out.append(rule->value);
        // A removal is recorded too, as an empty range, because the texts it joins may form a tag
        // across the seam.
        changed.emplace_back(a, out.size());
        from = end;
        at = IndexOfIgnoringCase(text, ColourOpener, end);
    }
    if (changed.empty())
        return true;
    out.append(QStringView(text).mid(from));
    // A tag or attribute form that a rule would change, overlapping a
    // change: the longest form is shorter than 32 characters.
    constexpr qsizetype Reach = 32;
    for (const auto& [a, b] : changed) {
        // For a change at 100 to 107 the search starts at 68 and the view ends at 147; the extra 8
        // characters let an opener that begins within reach be found whole.
        const qsizetype lo = qMax<qsizetype>(0, a - Reach);
        const QStringView near = QStringView(out).first(qMin(out.size(), b + Reach + ColourOpener.size()));
        for (qsizetype at = IndexOfIgnoringCase(near, ColourOpener, lo); at >= 0;
             at = IndexOfIgnoringCase(near, ColourOpener, at + 1)) {
            const ColourRule* rule = nullptr;
            const auto [start, end] = change(out, at, &rule);
            // This also fires for a rule that had its turn earlier and would not have run again.
            // That costs only the slower pass, which then decides.
            if (start != end)
                return false;
        }
    }
    // The only write to the caller's text, so after a false answer applyColoursInTurn starts from
    // the original.
    text = out;
    return true;
}

// The colour step of Macros; a failure throws.
void applyColours(CGI& cgi, QString& text)
{
    const quint8 b = cgi.currentBoardId;
    // Runs before the quick exit below, so with a board chosen a missing catalogue fails even on a
    // page without colour tags. Board 0 does not touch the catalogue.
    const bool known = b != 0 && catalog().BoardExists(b);
    // Every colour tag (and every attribute form) begins so: a page
    // without one has nothing to replace.
    if (IndexOfIgnoringCase(text, ColourOpener) < 0)
        return;
    const auto colour = [](const char* name, const char* attr, const QString& value) {
        // An empty colour removes its attribute, where the tag has one.
        return ColourRule{QLatin1StringView(name), attr, attr && value.isEmpty(), HtmlEscape(value)};
    };
    std::array<ColourRule, 7> rules;
    if (!known) {
        // Without a known board the four surfaces get fixed colours, while the text and link
        // attributes are removed, which leaves those colours to the browser.
        rules = {colour("BACKGROUND", nullptr, QStringLiteral("#FFFFFF")), colour("TABLE", nullptr, QStringLiteral("#F7F1E2")),
                 colour("CONTRAST", nullptr, QStringLiteral("#E2DEC8")), colour("LEFTFRAME", nullptr, QStringLiteral("#F7F1E2")),
                 colour("TEXT", "text", QString()), colour("LINK", "link", QString()), colour("VLINK", "vlink", QString())};
    } else {
        const CBoard& board = *catalog().boards.item(QString::number(b));
        // TABLE and CONTRAST have no attribute form, so an empty colour there is put in as an
        // empty text.
        rules = {colour("BACKGROUND", "bgcolor", board.color1), colour("TABLE", nullptr, board.color2),
                 colour("CONTRAST", nullptr, board.color3), colour("LEFTFRAME", "bgcolor", board.color4),
                 colour("TEXT", "text", board.color5), colour("LINK", "link", board.color6),
                 colour("VLINK", "vlink", board.color7)};
    }
    if (!applyColoursAtOnce(text, rules))
        applyColoursInTurn(text, rules);
}

// The steps of Macros after the path placeholders and the colours.
void requestSteps(CGI& cgi, QString& work)
{
    // Cutting these blocks before the expansion means that tags inside them are never evaluated
    // and run no queries.
    if (cgi.authMode == 2)
        work = Macros_NoAuth(cgi, work);
    work = expandTags(cgi, work);
    // Done after the expansion, so blocks that came in with a tag's value are cut as well. The
    // user is looked up only for a guest page that has such a block, so other pages do not need
    // one at this step.
    if (cgi.isGuest && IndexOfIgnoringCase(work, u"<noguest>") >= 0 && !requestUser(cgi).isSysAdmin)
        CutBlocks(work, QStringLiteral("<noguest>"), QStringLiteral("</noguest>"));
}

}   // namespace

QString Macros(CGI& cgi, QString& text)
{
    if (text.isEmpty())
        return text;
    try {
        // Work on a copy: when a step throws, the caller's text keeps its earlier content and is
        // returned that way.
        QString work = text;
        ReplacePathPlaceholders(work, cgi.scriptName);
        // Both report their own failures and then give "".
        work = Macros_Color(cgi, work);
        requestSteps(cgi, work);
        text = work;
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("Macros"), e);
    }
    return text;
}

// Errors pass through to the caller, unlike in Macros, and the name must be given in capitals.
QString MacroTagValue(CGI& cgi, const QString& name) { return tagValue(cgi, name); }

// Takes a snapshot of the board, paths and colours. It stays invalid without a catalogue, and a
// board number missing from the catalogue is kept with known left unset.
MacroInputs MacroSettings(const CGI& cgi)
{
    MacroInputs in;
    if (!oCatalog)
        return in;
    in.valid = true;
    in.board = cgi.currentBoardId;
    in.scriptName = cgi.scriptName;
    in.scriptPath = ScriptPath;
    in.imagePath = ImagePath;
    if (in.board != 0 && oCatalog->BoardExists(in.board)) {
        const CBoard& board = *oCatalog->boards.item(QString::number(in.board));
        in.known = true;
        // The raw board colours, in the order of the rules in applyColours and not yet escaped.
        in.colours = {board.color1, board.color2, board.color3, board.color4, board.color5, board.color6, board.color7};
    }
    return in;
}

// Gives nothing for an empty text or a failed colour step. The caller then has to go through
// Macros, which reports the failure.
std::optional<MacroFirstHalf> MacrosFirstHalf(CGI& cgi, const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    QString work = text;
    ReplacePathPlaceholders(work, cgi.scriptName);
    try {
        // Called directly, because Macros_Color would report the error and hide it behind an empty
        // text.
        applyColours(cgi, work);
    } catch (const RuntimeError&) {
        return std::nullopt;   // Macros reports it
    }
    MacroFirstHalf half;
    // Both flags describe the text before the tags are expanded. A colour tag left in place counts
    // as a PX tag, since it has the same opener.
    half.hasMacroTags = IndexOfIgnoringCase(work, u"<PX-") >= 0;
    half.hasGuestBlocks = IndexOfIgnoringCase(work, u"<noguest>") >= 0;
    half.text = std::move(work);
    return half;
}

QString MacrosSecondHalf(CGI& cgi, QString& text, const MacroFirstHalf& half)
{
    try {
        // Copies the text, so one half can serve several requests. The caller's text is replaced
        // only on success, and errors are reported under the name Macros, as in the unsplit run.
        QString work = half.text;
        requestSteps(cgi, work);
        text = work;
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("Macros"), e);
    }
    return text;
}

// Changes the text in place and returns it. On failure it returns an empty text, which Macros
// takes over as its work, so the page comes out empty.
QString Macros_Color(CGI& cgi, QString& text)
{
    try {
        applyColours(cgi, text);
        return text;
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("Macros_Color"), e);
    }
    return QString();
}

QString Macros_NoAuth(CGI& cgi, QString& text)
{
    if (cgi.authMode != 2)
        return text;
    try {
        const CUser& user = requestUser(cgi);
        // Administrators and managers lose the noautha blocks, everyone else the noauth blocks.
        // The markers of the other kind stay in the text.
        const bool entitled = user.isSysAdmin || user.isManager;
        if (!entitled)
            CutBlocks(text, QStringLiteral("<noauth>"), QStringLiteral("</noauth>"));
        else
            CutBlocks(text, QStringLiteral("<noautha>"), QStringLiteral("</noautha>"));
        return text;
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("Macros_NoAuth"), e);
    }
    return QString();
}

QString Macro_Users(CGI& cgi)
{
    try {
        // Counts for the user's own board, which need not be the request's current board. On
        // failure the tag becomes empty and the rest of the page is still expanded.
        return countOf(QStringLiteral("UsersInBoard"), requestUser(cgi).boardId).toString();
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("Macro_Users"), e);
    }
    return QString();
}

qint32 Macro_NewUsersToday(CGI& cgi)
{
    try {
        // The query counts over all boards; it takes the board all the same.
        return countOf(QStringLiteral("NewUsersToday"), requestUser(cgi).boardId).toInt();
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("Macro_NewUsersToday"), e);
    }
    return 0;
}

qint32 PX_MsgsNewCount(CGI& cgi)
{
    try {
        const CUser& user = requestUser(cgi);
        // Guests and requests with authMode 2 get 0 without a query.
        if (cgi.isGuest || cgi.authMode == 2)
            return 0;
        const QString query = user.isSysAdmin || user.isManager ? QStringLiteral("MessagesNewCountAll")
                                                                : QStringLiteral("MessagesNewCount");
        RecordsetPtr rs = database().Query(query, user.userId, user.boardId);
        if (!rs)
            throw noObject();
        if (rs->eof())
            return 0;
        CBoard* board = catalog().board(user.boardId);
        if (!board)
            throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument"));
        // The list is searched as text, so the forum number is padded with blanks on both sides:
        // forum 1 must not match inside 12. Rows of forums the user may not see add nothing to the
        // sum.
        const QString visible = board->SecureForumListStr(user);
        qint32 total = 0;
        for (; !rs->eof(); rs->MoveNext()) {
            const QString forum = QLatin1Char(' ') + rs->Field(QStringLiteral("ForumID")).toString() + QLatin1Char(' ');
            if (visible.contains(forum))
                total += rs->Field(0).toInt();
        }
        rs->Close();
        return total;
    } catch (const RuntimeError& e) {
        cgi.ReportPageError(QStringLiteral("PX_MsgsNewCount"), e);
    }
    return 0;
}

// There is no request here to report on, so a failure goes to the log and the count is 0.
qint32 PX_NewUsersTodayBoard(quint8 boardId)
{
    try {
        return countOf(QStringLiteral("NewUsersTodayBoard"), boardId).toInt();
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("PX_NewUsersTodayBoard"), e);
    }
    return 0;
}

QString CountActiveUsers(quint8 boardId)
{
    // Counts users held in the catalogue whose last login is less than 30 minutes old. No database
    // is read, and a missing catalogue throws to the caller.
    const QDateTime since = QDateTime::currentDateTime().addSecs(-30 * 60);
    int count = 0;
    for (const auto& entry : catalog().users) {
        const CUser* u = entry.value.get();
        if (u && u->boardId == boardId && u->lastLogin > since)
            ++count;
    }
    return QString::number(count);
}

QString PX_LoginsTodayCount(quint8 boardId)
{
    try {
        RecordsetPtr rs = database().Query(QStringLiteral("LoginsToday"), boardId);
        if (!rs)
            throw noObject();
        // The number of rows is itself the answer. A failure gives an empty text, so it differs
        // from a real count of 0.
        const int rows = rs->RecordCount();
        rs->Close();
        return QString::number(rows);
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("PX_LoginsTodayCount"), e);
    }
    return QString();
}

// An empty function brings back the system clock.
void SetMacroClock(std::function<QDateTime()> c)
{
    macroClock() = std::move(c);
}
