#pragma once
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

class CGI;

// Page templates: finding them, reading them with the blocks the user may
// not see removed, and the small toolkit every page uses to take a template
// apart (definitions area, named blocks, numbered message blocks, the row
// block of list pages).
//
// A template name is relative to the template folder of the request and may
// hold a subfolder, written with "\" or "/". Names are looked up ignoring
// letter case. A name that would leave the folder (a ".." element, an
// absolute path) finds nothing.

// ---- finding and sending templates ----

// The path of the template to use: cgi.htmlDir (the board's folder once the board
// is known) first, then the global folder <install root>/HTML/. "" when it
// exists in neither; with `reportMissing` the missing-template page is then
// sent for the path in cgi.htmlDir.
QString GetHTMLFile(CGI& cgi, const QString& name, bool reportMissing = false);

// The template reader: the whole file as text, with the frame blocks of the
// user's layout and the role blocks of the user's rights removed, and the
// script blocks run (see RunTemplateScripts). Path placeholders and macro
// tags are still in it. A file that cannot be read (the empty path of a
// missing template too) is reported as "ReadFile" and gives "".
QString ReadFile(CGI& cgi, const QString& path);

// Removes the "<admin>", "<manager>" and "<moderator>" blocks that the
// requesting user may not see. Throws a RuntimeError when there is no user.
void Macros_Roles(CGI& cgi, QString& text);

// Writes a whole template as the page body (the caller has written the
// header): nothing for an empty path, the missing-template page for a path
// that is no file, else ReadFile filled by FillTemplate (with `replacement`
// as the value of every `find`, when one is given), then one SendLine.
void SendFile(CGI& cgi, const QString& path, const QString& find = QString(),
              const std::optional<QString>& replacement = std::nullopt);

// ---- filling a template ----

// The values of one page: each marker (found ignoring case, e.g.
// "<PX-TOPIC>") and the HTML that takes its place.
using TemplateValues = std::vector<std::pair<QString, QString>>;

// Fills a page, the one way every page does it: the template's own text goes
// through Macros once, with the markers of `values` kept out of it; then every
// marker is replaced by its value in one pass. A value is never scanned again,
// neither by the macros nor for another marker, so user text, names and built
// rows show as they are. Markers are taken in the order given (the first of
// two that overlap wins), as a chain of ReplaceStr would.
QString FillTemplate(CGI& cgi, const QString& text, const TemplateValues& values);

// The row form of the same rule, for list pages: the row template's own text
// goes through Macros once, here; each row is then the template with its
// markers replaced by that row's values (in the order of `markers`).
class TemplateRow {
public:
    TemplateRow(CGI& cgi, const QString& rowText, const QStringList& markers);
    QString fill(const QStringList& values) const;
    // The same row put at the end of `out`, for lists that join their rows.
    void fillInto(QString& out, const QStringList& values) const;
    bool isEmpty() const;

private:
    // The expanded text between the markers, and which marker follows each
    // piece (-1 for the literal placeholder character, see the .cpp; below
    // -1 a macro tag's value of this request, macroValues_[-2 - slot]).
    std::vector<QString> pieces_;
    std::vector<int> slots_;
    std::vector<QString> macroValues_;
};

// Replaces the path placeholders "$PRLX.EXE", "/PARLORIX/" and "/PXIMAGES/"
// by the request's program name, ScriptPath and ImagePath (each only when
// the value is not the placeholder itself, compared in upper case); also in
// the caller's text.
QString FixPath(CGI& cgi, QString& text);
// The same step with the program name given (Macros runs it first).
QString ReplacePathPlaceholders(QString& text, const QString& scriptName);

// The page for a template that does not exist: activity line, "200 OK" page
// naming the path (escaped) and the server's administrator.
void SendFileMissing(CGI& cgi, const QString& path);

// The template script host. It replaces each "<px-script" block of a
// template text by the script's output and reports its own failures. While
// no host is installed the blocks stay in the text untouched.
using TemplateScriptRunner = void (*)(CGI& cgi, QString& text);
extern TemplateScriptRunner RunTemplateScripts;

// ---- block rules ----

// Cuts every block from `open` to the next `close` after it (markers found
// ignoring case), with `trailing` more characters after the closing marker.
// Each cut starts the search again; a block without its closing marker, and
// everything after it, stays.
void CutBlocks(QString& text, const QString& open, const QString& close, int trailing = 0);

// ---- page toolkit ----

// A template split at its first "<!-- Start HTML here" (found ignoring case,
// searched from position `from`, counting from 1): the definitions area
// before it, never sent, and the page from the marker on. Without the marker
// the whole text is the definitions area and the page is empty.
struct TemplateParts {
    QString head;
    QString page;
};
TemplateParts SplitTemplate(const QString& text, int from = 1);

// The text of the named block "<NAME>" … "</NAME>" of a definitions area
// (tags found ignoring case; `name` without angle brackets): from `skip`
// characters after the opening tag to just before the closing tag; with
// SkipLineBreak, from after the line break that follows the opening tag,
// whichever line end it is (CR LF, LF or CR; none: nothing is skipped). ""
// when either tag is missing.
inline constexpr int SkipLineBreak = -1;
QString NamedBlock(const QString& head, const QString& name, int skip = 1);

// A form template split at its first "<html" (found ignoring case): the
// numbered message blocks before it and the page from "<html" on. Without
// "<html" the whole text is the block part and the page is empty.
TemplateParts SplitAtHtml(const QString& text);
// The message of block `number` ("<3>" … "</3>") of the block part; "" when
// the block is missing.
QString MessageBlock(const QString& blocks, int number);

// The row block of a list page: the text between the first "<LOOP>" and the
// first "</LOOP>" after it is the row template; the whole block, tags
// included, becomes "<REPLACE>" in `text`. Without a complete block the row
// is empty and the text stays as it is.
QString TakeLoopRow(QString& text);

// Refuses the request for lack of rights or a malformed argument: the answer
// becomes "HTTP/1.0 204 No Response" and the browser stays on its page.
void Refuse(CGI& cgi);
