/*
 * Turns text into text for three jobs: filling in the post form, building the preview with its
 * word links, and shaping the subject and body that are saved. For the form, the query becomes a
 * PostRequest, whose flags decide which template lines stay, and the filled page then has its
 * sections cut and its text area filled. For the preview, misspelled words are swapped for marks,
 * the body is converted and filtered, and the links take the marks' places last. A word link
 * carries the form's values in a fixed order, so its writer and its parser must change together.
 * Nothing is kept between calls apart from constants.
 */
#include "PostingSteps.h"
#include "PostingCommon.h"
#include "Spelling.h"
#include "common/Html.h"
#include "common/HtmlSanitiser.h"
#include "common/KeyedCollection.h"
#include "common/Text.h"
#include "server/request/Templates.h"

namespace posting {

namespace {

bool lineHas(const QString& line, const char* text) { return line.contains(QLatin1String(text), Qt::CaseInsensitive); }

// The line from its 7th character on: the six characters of "<PX-n>" dropped.
QString afterMarker(const QString& line) { return line.mid(6); }

// Cuts the first block from `open` through `close` and one more character,
// when both are present.
void cutOnce(QString& page, const QString& open, const QString& close)
{
    const qsizetype a = page.indexOf(open, 0, Qt::CaseInsensitive);
    if (a < 0)
        return;
    // The search starts at the opening text, so a closing text that stands earlier in the page is
    // not taken for its end.
    const qsizetype b = page.indexOf(close, a, Qt::CaseInsensitive);
    if (b < 0)
        return;
    // The extra character is the CR when the closing tag ends its line, so the LF stays behind.
    // The limit keeps the count within the page when the closing tag is the last thing in it.
    page.remove(a, qMin(page.size(), b + close.size() + 1) - a);
}

// Removes every block from `open` to the next `close`, with its content,
// while both are present.
void cutAll(QString& page, const QString& open, const QString& close)
{
    // Each pass takes out at least the opening text, so the loop ends. An opening without a
    // closing after it stops the work and stays in the page with everything behind it.
    for (;;) {
        const qsizetype a = page.indexOf(open, 0, Qt::CaseInsensitive);
        if (a < 0)
            return;
        const qsizetype b = page.indexOf(close, a, Qt::CaseInsensitive);
        if (b < 0)
            return;
        page.remove(a, b + close.size() - a);
    }
}

// The template's lines without their line ends (the last, empty one after
// a final line end dropped).
QStringList templateLines(const QString& text)
{
    // "a\r\nb\r\n" splits into "a\r", "b\r" and "", and comes out as "a" and "b". Empty text
    // splits into one empty line, which is dropped, so the result is an empty list.
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString& line : lines)
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    return lines;
}

QString flagText(bool on) { return on ? QStringLiteral("-1") : QStringLiteral("0"); }
// Any text but "0" and blanks counts as on, so the "-1" of flagText reads back as on and a value
// absent from a link reads as off.
bool flagValue(const QString& text) { return text.trimmed() != QLatin1String("0") && !text.trimmed().isEmpty(); }

// Marks that stand for the word links while the body is converted and
// filtered: they are plain text to the filter and cannot come from a user
// (they are taken out of every body first).
const QChar MarkOpen(0xE000);
// Both characters lie in Unicode's private use area. Between them stands the decimal index of the
// word in the link list, so the first word's mark is the open mark, "0" and the close mark.
const QChar MarkClose(0xE001);

// Puts the word links in the place of their marks; a mark that the filter
// left inside a tag (an attribute value) gets the plain word.
QString placeLinks(const QString& html, const QStringList& links, const QStringList& plain)
{
    QString out;
    bool inTag = false;
    for (qsizetype i = 0; i < html.size(); ++i) {
        const QChar c = html.at(i);
        // Whether a mark lies in a tag is judged by the last angle bracket passed. A full link
        // inside an attribute value would break the tag around it.
        if (c == QLatin1Char('<'))
            inTag = true;
        else if (c == QLatin1Char('>'))
            inTag = false;
        if (c != MarkOpen) {
            out += c;
            continue;
        }
        const qsizetype end = html.indexOf(MarkClose, i + 1);
        if (end < 0)
            break;
        const int index = html.mid(i + 1, end - i - 1).toInt();
        // An index outside the list puts nothing in the mark's place. Both lists must be equally
        // long, as markWords makes them, because only the length of the links is tested.
        if (index >= 0 && index < links.size())
            out += inTag ? plain.at(index) : links.at(index);
        i = end;
    }
    return out;
}

// Returns the error for the caller to throw. The detail is joined on directly, so it has to bring
// its own leading blank.
RuntimeError invalidCall(const QString& what = QString())
{
    return RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument") + what);
}

}   // namespace

// ---- the post form ----

QString postQueryText(const QString& queryString, const QString& tree)
{
    // The upper case lets parsePostQuery recognise a small "r" at the end as the quote sign.
    QString q = queryString.toUpper().trimmed();
    if (q.isEmpty() && tree.contains(QLatin1Char(':')))
        q = tree.left(tree.indexOf(QLatin1Char(':')));
    return q;
}

// "11,42R" loses its "R" and gives conference 11, message 42 and quote, as a reply when it is not
// an edit. isReply and editForm are never both set. An edit query without a comma sets neither, so
// the later steps treat it as a new topic.
PostRequest parsePostQuery(QString query, bool isEdit)
{
    PostRequest r;
    if (query.endsWith(QLatin1Char('R'))) {
        query.chop(1);
        r.quote = true;
    }
    const qsizetype comma = query.indexOf(QLatin1Char(','));
    if (comma >= 0) {
        r.forumId = toId(query.left(comma));
        r.msgId = toId(query.mid(comma + 1));
        r.isReply = !isEdit;
    } else {
        r.forumId = toId(query);
    }
    // An edit needs the message it edits.
    r.editForm = isEdit && comma >= 0;
    return r;
}

QString postFormActivity(const PostRequest& request, const QString& forumName)
{
    const QString in = QStringLiteral(" in \"") + forumName + QLatin1Char('"');
    if (request.editForm)
        return QStringLiteral("editing msg #") + QString::number(request.msgId) + in;
    if (request.isReply)
        return QStringLiteral("replying to msg #") + QString::number(request.msgId) + in;
    return QStringLiteral("posting a new msg in \"") + forumName + QLatin1Char('"');
}

QString quoteAuthor(bool anonymous, const QString& firstName, const QString& lastName, bool showRealNames)
{
    if (anonymous)
        return QStringLiteral("Anonymous");
    // A null first name stands for no known author; one that is merely empty passes on to the
    // lines below. The anonymous test comes first so that no name is used for such a message.
    if (firstName.isNull())
        return QStringLiteral("a user");
    if (showRealNames)
        return firstName + QLatin1Char(' ') + lastName;
    return firstName;
}

// Gives, for example, "On 3/5/2024 2:07:09 PM, Ann wrote:" above the quoted text. The three line
// ends at the close already part the quote from what follows, which postFormPrefill relies on.
QString quoteText(const QDateTime& postDate, const QString& author, const QString& quotedBody)
{
    return QStringLiteral("On ") + generalDate(postDate) + QStringLiteral(", ") + author.trimmed() + QStringLiteral(" wrote:\r\n")
        + quotedBody + QStringLiteral("\r\n\r\n\r\n");
}

QString postFormLines(const QString& templ, const PostFormView& view, const LineFiller& fill)
{
    const PostRequest& r = view.request;
    // The edit form's lines are not expanded: values go straight in.
    const auto put = [&r, &fill](const QString& line, const LineValues& values) {
        // Here the values travel beside the line, so that filling expands the template's own text
        // and not what a user wrote.
        if (!r.editForm)
            return fill(line, values);
        QString out = line;
        for (const auto& [marker, value] : values)
            ReplaceStr(out, marker, value);
        return out;
    };
    // The value after 'VALUE="' of a field: a marker there, filled later.
    const QString fieldValue = QStringLiteral("<PX-FIELDVALUE>");
    const QString valueOpen = QStringLiteral("VALUE=\"");
    QString page;
    for (QString line : templateLines(templ)) {
        // The whole line goes, whatever follows the comment on it. A comment that starts later in
        // a line is kept.
        if (line.trimmed().startsWith(QLatin1String("<!--")))
            continue;
        LineValues values = {{QStringLiteral("<PX-CONFNAME>"), view.confName}};
        if (r.editForm) {
            if (view.noLogin) {
                // The name goes in directly behind the opening quote and whatever the template had
                // there follows it, so VALUE="" becomes VALUE="Ann".
                if (lineHas(line, "NAME=\"NAME"))
                    ReplaceStr(line, valueOpen, QStringLiteral("VALUE=\"") + HtmlEscape(view.edited.authorName));
                if (lineHas(line, "NAME=\"EMAIL"))
                    ReplaceStr(line, valueOpen, QStringLiteral("VALUE=\"") + HtmlEscape(view.edited.authorEmail));
            }
            values.emplace_back(QStringLiteral("<PX-TOPIC>"), HtmlEscape(view.edited.subject));
            if (lineHas(line, "NAME=\"ANONYMOUS\"")) {
                // The second test reads the line as the first left it. They cannot undo each
                // other, because one needs an anonymous message and the other one that is not.
                if (!lineHas(line, "CHECKED") && view.edited.anonymous)
                    line.replace(QLatin1Char('>'), QStringLiteral(" CHECKED>"));
                if (lineHas(line, "CHECKED") && !view.edited.anonymous)
                    ReplaceStr(line, QStringLiteral("CHECKED"), QString());
            }
            // storedBody keeps the line ends beside the "<br>" it adds, so a body loaded as stored
            // would get a second set if the box stayed ticked.
            if (lineHas(line, "NAME=\"BREAKS\"") && lineHas(line, "CHECKED"))
                ReplaceStr(line, QStringLiteral("CHECKED"), QString());
        }
        // The three numbered markers select lines for a new topic, a reply and an edit.
        // afterMarker drops six characters by position, so the marker must open its line. A line
        // that is not wanted becomes empty but still adds a line end to the page.
        if (lineHas(line, "<PX-1>"))
            line = (!r.isReply && !r.editForm) ? afterMarker(line) : QString();
        if (lineHas(line, "<PX-2>")) {
            if (r.isReply) {
                line = afterMarker(line);
                values.emplace_back(QStringLiteral("<PX-FOLLOW>"), HtmlEscape(view.subject));
            } else {
                line.clear();
            }
        }
        if (lineHas(line, "<PX-3>"))
            line = r.editForm ? afterMarker(line) : QString();
        // This line is filled through the page's macros even in an edit form. The hidden fields
        // must follow the form's opening tag to be sent with it, so the tag has to end on this
        // line. Clearing the line afterwards keeps it from being added a second time below.
        if (lineHas(line, "FORM ACTION")) {
            QString formLine = fill(line, values);
            formLine += QStringLiteral("<input name=\"forumid\" type=\"hidden\" value=\"") + QString::number(r.forumId)
                + QStringLiteral("\">");
            if (r.isReply)
                formLine += QStringLiteral("<input name=\"parentmsg\" type=\"hidden\" value=\"") + QString::number(r.msgId)
                    + QStringLiteral("\">");
            if (r.editForm)
                formLine += QStringLiteral("<input name=\"editmsg\" type=\"hidden\" value=\"") + QString::number(r.msgId)
                    + QStringLiteral("\">");
            page += formLine;
            line.clear();
        }
        if ((r.isReply || r.editForm) && lineHas(line, "NAME=\"SUBJECT")) {
            // Only a marker goes into the line; the subject itself joins the values, so it is put
            // in after the line has been expanded.
            ReplaceStr(line, valueOpen, valueOpen + fieldValue);
            values.emplace_back(fieldValue, HtmlEscape(view.subject));
        }
        page += put(line, values) + QStringLiteral("\r\n");
    }
    return page;
}

QString postFormPrefill(const PostRequest& request, const QString& body, const QString& signature)
{
    // A new topic ignores the body passed in.
    QString prefill = (request.isReply || request.editForm) ? body : QString();
    if (!signature.isEmpty() && !request.editForm) {
        // A quote from quoteText already ends in three line ends, so the signature can follow it
        // directly.
        if (!request.quote)
            prefill += QStringLiteral("\r\n\r\n");
        prefill += signature;
    }
    return prefill;
}

QString finishPostForm(QString page, bool noLogin, const QString& prefill, bool spellChecking, bool attachments)
{
    // Without login the "noauth" sections lose their tags and keep their content, while the "anon"
    // sections go entirely. These cuts run before the user's text is in the page, so they work on
    // the template alone.
    if (noLogin) {
        ReplaceStr(page, QStringLiteral("<noauth>"), QString());
        ReplaceStr(page, QStringLiteral("</noauth>"), QString());
        cutAll(page, QStringLiteral("<anon>"), QStringLiteral("</anon>"));
    } else {
        cutAll(page, QStringLiteral("<noauth>"), QStringLiteral("</noauth>"));
    }
    // The text goes into the text area escaped, so nothing in it can end
    // the text area or the form, and keeps a line break it begins with.
    ReplaceStr(page, QStringLiteral("</TEXTAREA>"), TextAreaText(prefill) + QStringLiteral("</TEXTAREA>"));
    // The user's text is in the page by now, but its angle brackets are escaped, so a "<spell>"
    // typed there is not found as a section.
    if (!spellChecking)
        cutOnce(page, QStringLiteral("<spell>"), QStringLiteral("</spell>"));
    if (!attachments)
        cutOnce(page, QStringLiteral("<attach>"), QStringLiteral("</attach>"));
    return page;
}

// ---- the preview ----

QString previewSubject(const QString& typed)
{
    const QString subject = typed.isEmpty() ? QStringLiteral("No Topic") : typed;
    // Cleaning comes before the cut, so characters it takes out do not count towards the 255.
    // savedSubject does these two steps the other way round.
    return QuotesToApostrophes(cleanLine(subject).left(255));
}

// For "teh,5&b=-1&a=0&f=0&h=0&t=1C000123&p=0&e=0&c=11&s=Hi" the word is "teh" at position 5,
// breaks are on, the file is "1C000123.TMP", the conference is 11 and the subject is "Hi".
PreviewForm parseSpellingData(const QString& data, bool noLogin)
{
    PreviewForm f;
    f.fromSpelling = true;
    const qsizetype amp = data.indexOf(QLatin1Char('&'));
    if (amp < 0)
        throw invalidCall();
    const QString head = data.left(amp);
    const QString rest = data.mid(amp + 1);
    const qsizetype comma = head.indexOf(QLatin1Char(','));
    if (comma < 0)
        throw invalidCall();
    f.word = decodeValue(head.left(comma));
    f.position = toId(head.mid(comma + 1));
    // The values in their fixed order; the subject runs to the end.
    const qsizetype s = rest.indexOf(QStringLiteral("&s="));
    const QString before = s >= 0 ? rest.left(s) : rest;
    f.subject = s >= 0 ? decodeValue(rest.mid(s + 3)) : QString();
    const QStringList parts = before.split(QLatin1Char('&'));
    // Values are found by place alone: the two characters of "b=" and the like are dropped
    // unchecked. A missing flag reads as off, but a missing id is empty text, which toId refuses.
    auto value = [&](int i) { return i < parts.size() ? parts.at(i).mid(2) : QString(); };
    f.breaks = flagValue(value(0));
    f.anonymous = flagValue(value(1));
    f.pre = flagValue(value(2));
    f.file = flagValue(value(3));
    f.tmpName = value(4) + QStringLiteral(".TMP");
    f.parentId = toId(value(5));
    f.editId = toId(value(6));
    f.forumId = toId(value(7));
    if (noLogin) {
        f.name = decodeValue(value(8));
        f.email = decodeValue(value(9));
    }
    // The name comes from the link and later names a file, so any other form is refused here.
    if (!previewNameValid(f.tmpName))
        throw invalidCall(QStringLiteral(" (file name)"));
    f.spell = true;
    // The rest is kept as it came, still encoded, so new links can carry the same values without
    // encoding them again.
    f.tail = QStringLiteral("&") + rest;
    return f;
}

// The order is the one parseSpellingData counts by, so a new value must be added in both. Only the
// first eight characters of the file name travel: "1C000123.TMP" goes as "1C000123" and the parser
// puts the ending back.
QString spellingTail(const PreviewForm& form, bool noLogin)
{
    QString tail = QStringLiteral("&b=") + flagText(form.breaks) + QStringLiteral("&a=") + flagText(form.anonymous)
        + QStringLiteral("&f=") + flagText(form.pre) + QStringLiteral("&h=") + flagText(form.file) + QStringLiteral("&t=")
        + form.tmpName.left(8) + QStringLiteral("&p=") + QString::number(form.parentId) + QStringLiteral("&e=")
        + QString::number(form.editId) + QStringLiteral("&c=") + QString::number(form.forumId);
    if (noLogin)
        tail += QStringLiteral("&n=") + encodeValue(form.name) + QStringLiteral("&m=") + encodeValue(form.email);
    tail += QStringLiteral("&s=") + encodeValue(form.subject);
    return tail;
}

bool replaceSpelledWord(QString& body, const QString& word, qint32 position, const QString& replacement)
{
    // Only a word still standing where the link said: a stale link (a page
    // from before an earlier change) leaves the text alone.
    if (replacement.isEmpty() || position < 1 || body.mid(position - 1, word.size()) != word)
        return false;
    body = withoutMarks(NeutraliseScriptFully(ReplaceSpan(body, position, int(word.size()), replacement)));
    return true;
}

QString breaksToHtml(const QString& body)
{
    QString out;
    out.reserve(body.size() + body.size() / 8);
    for (qsizetype i = 0; i < body.size(); ++i) {
        const QChar c = body.at(i);
        // The LF of a CR LF pair is passed over because its CR already got the tag: "a\r\nb" gives
        // one "<br>", while "a\n\nb" gives two. The line ends themselves stay in the text.
        if (c == QLatin1Char('\r') || (c == QLatin1Char('\n') && (i == 0 || body.at(i - 1) != QLatin1Char('\r'))))
            out += QStringLiteral("<br>");
        out += c;
    }
    return out;
}

QString withoutMarks(QString text)
{
    // This has to happen before markWords sees the text; otherwise placeLinks would take a typed
    // mark for one of its own and put a word link there.
    text.remove(MarkOpen);
    text.remove(MarkClose);
    return text;
}

MarkedBody markWords(const QString& body, const std::vector<CWord>& words, const QString& linkBase, const QString& tail)
{
    MarkedBody m;
    m.text = body;
    // Offsets refer to the unmarked body, so the words must come in rising order without overlap.
    // If a word of 6 characters gives way to a mark of 3, the shift is -3 and a next word at
    // offset 20 is replaced at 17.
    qsizetype shift = 0;
    for (const CWord& w : words) {
        QString wd = w.word;
        // parseSpellingData splits the word from its position at the first comma, so the word in a
        // link may not hold one.
        if (wd.contains(QLatin1Char(',')))
            wd = wd.left(wd.indexOf(QLatin1Char(',')));
        // The link carries the unshifted offset, because replaceSpelledWord looks the word up in a
        // body without marks. The word is encoded for the address first and then escaped for the
        // attribute.
        m.links << QStringLiteral("<a onmouseover=\"status='Click to look up word.';return true\" href=\"") + linkBase
                + HtmlEscape(encodeValue(wd)) + QLatin1Char(',') + QString::number(w.Offset) + HtmlEscape(tail)
                + QStringLiteral("\">") + HtmlEscape(wd) + QStringLiteral("</a>");
        m.plain << HtmlEscape(wd);
        const QString mark = MarkOpen + QString::number(m.links.size() - 1) + MarkClose;
        m.text = ReplaceSpan(m.text, int(w.Offset + shift), w.Length, mark);
        shift += mark.size() - w.Length;
    }
    return m;
}

QString shownPreviewBody(MarkedBody marked, bool activeLinks, bool activeImages, bool breaks, bool pre)
{
    QString shown = std::move(marked.text);
    // As soon as one word is marked, addresses stay plain text in the preview, although storedBody
    // would still make links of them.
    if (marked.links.isEmpty())
        AutoLinkUrls(shown, activeLinks, activeImages);
    if (breaks)
        shown = breaksToHtml(shown);
    if (pre)
        shown = QStringLiteral("\r<PRE>") + shown + QStringLiteral("</PRE>");
    ReplaceStr(shown, QStringLiteral("<!--"), QStringLiteral("(!--"));
    // The links go in after the filter, which therefore meets only the marks and never the links'
    // own "onmouseover" script.
    return placeLinks(SanitisePostedHtml(shown, activeImages), marked.links, marked.plain);
}

QString previewTemplateLines(const QString& templ, qsizetype wordCount, const PreviewForm& form)
{
    QString page;
    for (QString line : templateLines(templ)) {
        if (line.contains(QLatin1String("<px-spell"), Qt::CaseInsensitive)) {
            KeyedCollection<QString> attributes;
            ParseTag(line, QStringLiteral("<PX-SPELL"), attributes);
            const QString* html = attributes.find(QStringLiteral("html"));
            // This is tested before the word count, so a template lacking the attribute fails even
            // when no word is misspelled.
            if (!html)
                throw invalidCall(QStringLiteral(" (PX-SPELL without html)"));
            if (wordCount > 0) {
                QString h = *html;
                ReplaceStr(h, QStringLiteral("<PX-WORDS>"), qint64(wordCount));
                ReplaceStr(line, QStringLiteral("<PX-SPELL>"), h);
            } else {
                ReplaceStr(line, QStringLiteral("<PX-SPELL>"), QString());
            }
        }
        page += line;
        // The marker goes behind the whole line, so the form's opening tag must end on the same
        // line for the fields to lie inside the form.
        if (line.contains(QLatin1String("<form"), Qt::CaseInsensitive))
            page += PreviewFieldsMarker;
        page += QStringLiteral("\r\n");
    }
    return page;
}

QString previewHiddenFields(const PreviewForm& form, bool noLogin)
{
    QString fields;
    auto hidden = [&](const char* field, const QString& value) {
        fields += QStringLiteral("<input name=\"") + QLatin1String(field) + QStringLiteral("\" type=\"hidden\" value=\"")
            + HtmlEscape(value) + QStringLiteral("\">");
    };
    hidden("forumid", QString::number(form.forumId));
    // An id of 0 means there is no such message, and its field is left out rather than sent as 0.
    if (form.parentId > 0)
        hidden("parentmsg", QString::number(form.parentId));
    if (form.editId > 0)
        hidden("editmsg", QString::number(form.editId));
    hidden("subject", form.subject);
    if (noLogin) {
        hidden("name", form.name);
        hidden("email", form.email);
    }
    // The field named "body" carries the name of the preview file here, not the text.
    hidden("body", form.tmpName);
    // As with a browser's own check boxes, an option that is off sends no field at all.
    if (form.breaks)
        hidden("breaks", QStringLiteral("checked"));
    if (form.pre)
        hidden("pre", QStringLiteral("checked"));
    if (form.file)
        hidden("file", QStringLiteral("checked"));
    if (form.anonymous)
        hidden("anonymous", QStringLiteral("checked"));
    return fields;
}

// ---- the save ----

QString savedSubject(const QString& typed)
{
    const QString subject = typed.isEmpty() ? QStringLiteral("No Topic") : typed;
    // The cut comes first, so control characters count towards the 255 even though they are then
    // removed. What CleanInput returns is not cut again.
    return CleanInput(cleanLine(subject.left(255)));
}

QString storedBody(const QString& typed, bool activeLinks, bool activeImages, bool breaks, bool pre)
{
    // The order matters. Breaks are added before the preformatting, so the CR in front of "<PRE>"
    // gets no "<br>", and the filter comes last so that it also sees the tags added here.
    QString body = NeutraliseScriptFully(typed);
    AutoLinkUrls(body, activeLinks, activeImages);
    if (breaks)
        body = breaksToHtml(body);
    ReplaceStr(body, QStringLiteral("<!--"), QStringLiteral("(!--"));
    if (pre)
        body = QStringLiteral("\r<PRE>") + body + QStringLiteral("</PRE>");
    return SanitisePostedHtml(body, activeImages);
}

bool attachPageFollows(bool asked, bool attachmentsAllowed, const QString& serverSoftware)
{
    // The names searched for are in lower case, so the server's text is lowered first. A server
    // whose text holds neither name gets no attach page, even when one was asked for and is
    // allowed.
    const QString software = serverSoftware.toLower();
    return asked && attachmentsAllowed
        && (software.contains(QLatin1String("parlorix")) || software.contains(QLatin1String("hostyard")));
}

}   // namespace posting
