#pragma once
// The parts of the post form, the preview and the save that work on text
// alone: no request, no database, no files. The pages call them between
// reading the form and answering.
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

class CWord;

namespace posting {

// ---- the post form ("POST", "EDIT") ----

// What the post form's query asks for: "forumId" (a new topic),
// "forumId,msgId" (a reply, or with "EDIT" the edit of that message), with
// "R" at the end for a reply that quotes.
struct PostRequest {
    qint32 forumId = 0;
    qint32 msgId = 0;
    bool quote = false;
    bool isReply = false;
    bool editForm = false;   // an edit that names its message
};
// The query as the form reads it: upper case, trimmed; without one, the
// conference of the user's open tree ("11: 3 4" gives "11").
QString postQueryText(const QString& queryString, const QString& tree);
// Parses the query text; throws a type mismatch for a number that is not one.
PostRequest parsePostQuery(QString query, bool isEdit);
// The activity line of the post form.
QString postFormActivity(const PostRequest& request, const QString& forumName);
// The author named in a quote.
QString quoteAuthor(bool anonymous, const QString& firstName, const QString& lastName, bool showRealNames);
// The text a quoting reply starts with: who wrote when, and the quoted text.
QString quoteText(const QDateTime& postDate, const QString& author, const QString& quotedBody);

// The values the form shows of the edited message.
struct EditedValues {
    QString authorName;
    QString authorEmail;
    QString subject;
    bool anonymous = false;
};
// What the post form fills in from the template.
struct PostFormView {
    PostRequest request;
    QString confName;   // HTML-escaped
    QString subject;    // of the answered or edited message
    bool noLogin = false;
    EditedValues edited;   // the edit form only
    QString text;          // the quote or the edited text, as written
};
// The template of the post form filled in line by line: comment lines out,
// the markers of the kind of form kept or dropped, the hidden fields after
// the form's opening line and the subject. `fill` fills one line as a page is
// filled (FillTemplate): the line's own text through the page's macros, then
// the values (marker, HTML) put in. Lines of an edit form but the form line
// are not expanded: their values go straight in.
using LineValues = std::vector<std::pair<QString, QString>>;
using LineFiller = std::function<QString(const QString& line, const LineValues& values)>;
QString postFormLines(const QString& templ, const PostFormView& view, const LineFiller& fill);
// The text the text area starts with: the quote or the edited text, and
// the signature below a new text (after two line ends unless it quotes).
QString postFormPrefill(const PostRequest& request, const QString& body, const QString& signature);
// The sections of the filled page that the board and the conference do not
// offer taken out, and the text area filled (escaped).
QString finishPostForm(QString page, bool noLogin, const QString& prefill, bool spellChecking, bool attachments);

// ---- the preview ("PREVIEW", the preview step of "MSGDONE") ----

// What the preview works on: the post form's fields, or the values that a
// spelling link carries back.
struct PreviewForm {
    bool fromSpelling = false;   // a spelling link's round trip ("DATA")
    bool breaks = false;
    bool anonymous = false;
    bool pre = false;
    bool file = false;
    bool spell = false;
    QString tmpName;   // the preview file ("" until a new one is made)
    QString name;      // the author's name and address on a board without login
    QString email;
    QString subject;
    qint32 parentId = 0;
    qint32 editId = 0;
    qint32 forumId = 0;
    QString word;          // the word of the spelling link
    qint32 position = 0;   // its 1-based position in the text
    QString tail;          // what a spelling link carries after "word,position"
};
// The subject as the preview keeps it ("No Topic" for none).
QString previewSubject(const QString& typed);
// Parses a spelling link's "word,position&b=..&a=..&f=..&h=..&t=..&p=..&e=..&c=..
// [&n=..&m=..]&s=subject" (the values in their fixed order, the subject to the
// end). Throws an invalid call for a malformed link or file name and a type
// mismatch for a number that is not one.
PreviewForm parseSpellingData(const QString& data, bool noLogin);
// The values a spelling link carries after "word,position", as
// parseSpellingData reads them.
QString spellingTail(const PreviewForm& form, bool noLogin);
// Puts `replacement` (script defused, no word-link marks) in the place of the
// word at its 1-based position when the word still stands there; true when
// it did. A stale link (from before an earlier change) changes nothing.
bool replaceSpelledWord(QString& body, const QString& word, qint32 position, const QString& replacement);
// Each line end (CR LF, CR or LF) gets "<br>" before it.
QString breaksToHtml(const QString& body);

// The preview body with a mark for each misspelled word, and the links that
// take the marks' places once the body is filtered.
struct MarkedBody {
    QString text;
    QStringList links;   // the word links
    QStringList plain;   // the words alone, for a mark that ends up in a tag
};
// Marks the words (found in `body`) and makes their links: `linkBase` is the
// escaped address of the suggestion page up to "?", `tail` the link's values.
MarkedBody markWords(const QString& body, const std::vector<CWord>& words, const QString& linkBase, const QString& tail);
// The body as the preview shows it: addresses made links when no word is
// marked, the line breaks and preformatting, comments defused, the filter,
// then the word links in place of the marks.
QString shownPreviewBody(MarkedBody marked, bool activeLinks, bool activeImages, bool breaks, bool pre);
// The text without the marks of the word links: what users type never
// holds them.
QString withoutMarks(QString text);
// The preview template prepared line by line: the spelling notice (with the
// number of words) or nothing, and PreviewFieldsMarker after each line that
// opens a form. Throws an invalid call for a notice without "html".
QString previewTemplateLines(const QString& templ, qsizetype wordCount, const PreviewForm& form);
inline const QString PreviewFieldsMarker = QStringLiteral("<PX-PREVIEWFIELDS>");
// The form's hidden fields that take the marker's place (values escaped).
QString previewHiddenFields(const PreviewForm& form, bool noLogin);

// ---- the save ("SAVEPREVIEW", the save step of "MSGDONE") ----

// The subject as the save stores it ("No Topic" for none).
QString savedSubject(const QString& typed);
// The body as stored: script defused, addresses made links, line breaks,
// comments defused, preformatting and the filter.
QString storedBody(const QString& typed, bool activeLinks, bool activeImages, bool breaks, bool pre);
// Whether the save goes on to the attach-file page: asked for, allowed in
// the conference and served by this server's own web server.
bool attachPageFollows(bool asked, bool attachmentsAllowed, const QString& serverSoftware);

}   // namespace posting
