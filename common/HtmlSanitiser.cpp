#include "HtmlSanitiser.h"
#include "common/Html.h"

#include <QHash>
#include <QSet>
#include <gumbo.h>

namespace {

// Elements dropped with everything inside them.
const QSet<QString>& droppedWhole()
{
    static const QSet<QString> set = {
        QStringLiteral("script"),
        QStringLiteral("style"),
        QStringLiteral("iframe"),
        QStringLiteral("frame"),
        QStringLiteral("frameset"),
        QStringLiteral("noframes"),
        QStringLiteral("object"),
        QStringLiteral("embed"),
        QStringLiteral("applet"),
        QStringLiteral("param"),
        QStringLiteral("form"),
        QStringLiteral("input"),
        QStringLiteral("button"),
        QStringLiteral("select"),
        QStringLiteral("option"),
        QStringLiteral("textarea"),
        QStringLiteral("noscript"),
        QStringLiteral("template"),
        QStringLiteral("title"),
        QStringLiteral("head"),
        QStringLiteral("meta"),
        QStringLiteral("link"),
        QStringLiteral("base"),
        QStringLiteral("svg"),
        QStringLiteral("math"),
        QStringLiteral("audio"),
        QStringLiteral("video"),
        QStringLiteral("source"),
        QStringLiteral("canvas"),
        QStringLiteral("xmp"),
        QStringLiteral("plaintext"),
        QStringLiteral("isindex"),
    };
    return set;
}

// Kept elements and their allowed attributes.
const QHash<QString, QSet<QString>>& allowed()
{
    static const QSet<QString> align = {QStringLiteral("align")};
    static const QHash<QString, QSet<QString>> table = {
        {QStringLiteral("b"), {}},
        {QStringLiteral("i"), {}},
        {QStringLiteral("u"), {}},
        {QStringLiteral("p"), align},
        {QStringLiteral("br"), {}},
        {QStringLiteral("a"), {QStringLiteral("href"), QStringLiteral("title"), QStringLiteral("target")}},
        {QStringLiteral("img"),
         {QStringLiteral("src"), QStringLiteral("alt"), QStringLiteral("width"), QStringLiteral("height"),
          QStringLiteral("border"), QStringLiteral("align")}},
        {QStringLiteral("ul"), {QStringLiteral("type")}},
        {QStringLiteral("ol"), {QStringLiteral("type"), QStringLiteral("start")}},
        {QStringLiteral("li"), {QStringLiteral("type"), QStringLiteral("value")}},
        {QStringLiteral("dl"), {}},
        {QStringLiteral("dt"), {}},
        {QStringLiteral("dd"), {}},
        {QStringLiteral("table"),
         {QStringLiteral("border"), QStringLiteral("cellpadding"), QStringLiteral("cellspacing"), QStringLiteral("width"),
          QStringLiteral("align"), QStringLiteral("bgcolor")}},
        {QStringLiteral("caption"), align},
        {QStringLiteral("thead"), {}},
        {QStringLiteral("tbody"), {}},
        {QStringLiteral("tfoot"), {}},
        {QStringLiteral("tr"), {QStringLiteral("align"), QStringLiteral("valign"), QStringLiteral("bgcolor")}},
        {QStringLiteral("td"),
         {QStringLiteral("colspan"), QStringLiteral("rowspan"), QStringLiteral("align"), QStringLiteral("valign"),
          QStringLiteral("width"), QStringLiteral("bgcolor"), QStringLiteral("nowrap")}},
        {QStringLiteral("th"),
         {QStringLiteral("colspan"), QStringLiteral("rowspan"), QStringLiteral("align"), QStringLiteral("valign"),
          QStringLiteral("width"), QStringLiteral("bgcolor"), QStringLiteral("nowrap")}},
        {QStringLiteral("pre"), {}},
        {QStringLiteral("blockquote"), {}},
        {QStringLiteral("font"), {QStringLiteral("color"), QStringLiteral("size"), QStringLiteral("face")}},
        {QStringLiteral("hr"), {QStringLiteral("size"), QStringLiteral("width"), QStringLiteral("noshade"), QStringLiteral("align")}},
    };
    return table;
}

bool isVoid(const QString& tag)
{
    return tag == QLatin1String("br") || tag == QLatin1String("hr") || tag == QLatin1String("img");
}

// Whether an address may stay: an absolute address of one of the schemes,
// read the way a browser reads it (blanks and control characters inside
// ignored, letter case ignored).
bool addressAllowed(const QString& value, bool image)
{
    QString v;
    for (QChar c : value)
        if (c.unicode() > 0x20 && c.unicode() != 0x7F)
            v += c;
    v = v.toLower();
    if (image)
        return v.startsWith(QLatin1String("http://")) || v.startsWith(QLatin1String("https://"));
    for (const char* scheme : {"http://", "https://", "ftp://", "mailto:", "news:"})
        if (v.startsWith(QLatin1String(scheme)))
            return v.size() > qsizetype(qstrlen(scheme));
    return false;
}

QString tagName(const GumboNode* node)
{
    const GumboElement& e = node->v.element;
    if (e.tag != GUMBO_TAG_UNKNOWN)
        return QString::fromUtf8(gumbo_normalized_tagname(e.tag));
    GumboStringPiece original = e.original_tag;
    gumbo_tag_from_original_text(&original);
    return QString::fromUtf8(original.data, qsizetype(original.length)).toLower();
}

// The parse of `html` as the body of a document, as the filter reads it:
// the parser closes what is left open and moves misplaced table parts the
// way a browser would.
class BodyParse {
public:
    explicit BodyParse(const QString& html)
        : m_utf8((QStringLiteral("<!DOCTYPE html><html><body>") + html).toUtf8()),
          m_output(gumbo_parse_with_options(&kGumboDefaultOptions, m_utf8.constData(), size_t(m_utf8.size())))
    {
    }
    ~BodyParse() { gumbo_destroy_output(&kGumboDefaultOptions, m_output); }
    BodyParse(const BodyParse&) = delete;
    BodyParse& operator=(const BodyParse&) = delete;

    // The body element; null when the parser made none.
    const GumboNode* body() const { return findBody(m_output->root); }

private:
    static const GumboNode* findBody(const GumboNode* node)
    {
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT)
            return nullptr;
        if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_BODY)
            return node;
        const GumboVector& children =
            node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
        for (unsigned i = 0; i < children.length; ++i)
            if (const GumboNode* b = findBody(static_cast<const GumboNode*>(children.data[i])))
                return b;
        return nullptr;
    }

    QByteArray m_utf8;
    GumboOutput* m_output;
};

// What a text without markup reads as: the text of the body it makes.
QString readsAs(const QString& text)
{
    const BodyParse parsed(text);
    const GumboNode* body = parsed.body();
    QString out;
    if (!body)
        return out;
    const GumboVector& children = body->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(children.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE)
            out += QString::fromUtf8(child->v.text.text);
    }
    return out;
}

// Whether the character after a "<" makes it open markup (a tag, an end tag,
// a comment or a declaration) rather than stand as text.
bool opensMarkup(QChar next)
{
    const char16_t u = next.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '/' || u == '!' || u == '?';
}

// `text` with each "<" that would open markup written "&lt;"; a "<" that a
// parser reads as text ("a < b", "<3") stays.
QString openingsEscaped(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('<') && i + 1 < text.size() && opensMarkup(text.at(i + 1)))
            out += QStringLiteral("&lt;");
        else
            out += text.at(i);
    }
    return out;
}

// The filtered text as it is written, whether images may stay and how text
// is written. With `asTyped` the texts between two tags are gathered into
// one run first: texts that the filter joined (an element between them
// dropped) are judged together, so that "&am" and "p;" cannot become a
// reference that neither of them was.
struct Output {
    QString text;
    bool images = true;
    bool asTyped = false;

    // Markup, and text written as it stands.
    template <typename T>
    Output& operator+=(const T& piece)
    {
        flushText();
        write(QString(piece));
        return *this;
    }
    // After "<pre>" a parser drops one line break that comes right after
    // it, whatever element the break was inside of in the posted text: a
    // text written there that starts with one gets it twice, so that the
    // filtered text reads back the same and a message does not lose a line
    // each time it is saved again.
    void openPre()
    {
        *this += QStringLiteral("<pre>");
        m_afterPre = true;
    }
    // The tag of an element the filter does not keep, as it was typed:
    // written as text, so that "<spade>" or "<bob@example.test>" shows as
    // typed in place of going without a word. Elements the parser made up
    // have no typed tag and add nothing.
    void addTagText(const GumboStringPiece& original)
    {
        if (!original.data || original.length == 0)
            return;
        const QString tag = QString::fromUtf8(original.data, qsizetype(original.length));
        m_typed += tag;
        m_meaning += readsAs(openingsEscaped(tag));
    }
    void addText(const GumboText& node)
    {
        const QString meaning = QString::fromUtf8(node.text);
        if (!asTyped) {
            write(HtmlEscape(meaning));
            return;
        }
        m_meaning += meaning;
        if (node.original_text.data)
            m_typed += QString::fromUtf8(node.original_text.data, qsizetype(node.original_text.length));
        else
            m_typedKept = false;
    }
    // Writes the gathered run: as typed when that reads back as the same
    // text, only a "<" that would open a tag written "&lt;" (or, should that
    // not do, every "<"); escaped afresh when neither does (the parser left
    // something out of it, a stray end tag or a NUL, or read its references
    // otherwise, as in an element whose content is not HTML).
    void flushText()
    {
        if (m_meaning.isEmpty() && m_typed.isEmpty())
            return;
        const auto readsTheSame = [this](const QString& typed) {
            return m_typedKept && !typed.contains(QChar(0)) && readsAs(typed) == m_meaning;
        };
        const QString typed = openingsEscaped(m_typed);
        QString allEscaped = m_typed;
        allEscaped.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
        if (readsTheSame(typed))
            write(typed);
        else if (readsTheSame(allEscaped))
            write(allEscaped);
        else
            write(HtmlEscape(m_meaning));
        m_meaning.clear();
        m_typed.clear();
        m_typedKept = true;
    }

private:
    void write(const QString& piece)
    {
        if (piece.isEmpty())
            return;
        if (m_afterPre && (piece.front() == QLatin1Char('\n') || piece.front() == QLatin1Char('\r')))
            text += QLatin1Char('\n');
        m_afterPre = false;
        text += piece;
    }

    QString m_meaning;
    QString m_typed;
    bool m_typedKept = true;
    bool m_afterPre = false;
};

void writeNode(const GumboNode* node, Output& out);

void writeChildren(const GumboVector& children, Output& out)
{
    for (unsigned i = 0; i < children.length; ++i)
        writeNode(static_cast<const GumboNode*>(children.data[i]), out);
}

void writeNode(const GumboNode* node, Output& out)
{
    switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
        out.addText(node->v.text);
        return;
    case GUMBO_NODE_CDATA:
        out += HtmlEscape(QString::fromUtf8(node->v.text.text));
        return;
    case GUMBO_NODE_COMMENT:
        return;
    case GUMBO_NODE_DOCUMENT:
        writeChildren(node->v.document.children, out);
        return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
        break;
    }
    const GumboElement& e = node->v.element;
    const bool html = e.tag_namespace == GUMBO_NAMESPACE_HTML;
    const QString tag = tagName(node);
    const auto rule = html && node->type == GUMBO_NODE_ELEMENT ? allowed().constFind(tag) : allowed().constEnd();
    // Text kept as typed keeps an element the filter does not keep as the
    // text it was typed as, its content included: escaped as text, it does
    // nothing, and it shows as typed.
    if (out.asTyped && rule == allowed().constEnd()) {
        out.addTagText(e.original_tag);
        writeChildren(e.children, out);
        out.addTagText(e.original_end_tag);
        return;
    }
    if (!html || droppedWhole().contains(tag) || node->type == GUMBO_NODE_TEMPLATE)
        return;
    // Where images are not allowed an image goes whole: its source would be
    // fetched by every reader's browser.
    if (tag == QLatin1String("img") && !out.images)
        return;
    if (rule == allowed().constEnd()) {
        writeChildren(e.children, out);
        return;
    }
    QString open = QLatin1Char('<') + tag;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        const QString name = QString::fromUtf8(a->name).toLower();
        if (!rule->contains(name))
            continue;
        const QString value = QString::fromUtf8(a->value);
        // A link may open a new window (automatic links do, so that they do
        // not open inside the messages frame), never name another frame.
        if (tag == QLatin1String("a") && name == QLatin1String("target") && value.compare(QLatin1String("_new"), Qt::CaseInsensitive) != 0
            && value.compare(QLatin1String("_blank"), Qt::CaseInsensitive) != 0)
            continue;
        if ((tag == QLatin1String("a") && name == QLatin1String("href") && !addressAllowed(value, false))
            || (tag == QLatin1String("img") && name == QLatin1String("src") && !addressAllowed(value, true)))
            continue;
        open += QLatin1Char(' ') + name + QStringLiteral("=\"") + HtmlEscape(value) + QLatin1Char('"');
    }
    if (tag == QLatin1String("img") && !open.contains(QStringLiteral(" src=")))
        return;
    // The page a new window opens gets no hold on this one.
    if (tag == QLatin1String("a") && open.contains(QStringLiteral(" target=")))
        open += QStringLiteral(" rel=\"noopener\"");
    if (tag == QLatin1String("pre"))
        out.openPre();
    else
        out += open + QLatin1Char('>');
    if (isVoid(tag))
        return;
    writeChildren(e.children, out);
    out += QStringLiteral("</") + tag + QLatin1Char('>');
}

QString filtered(const QString& html, bool images, bool asTyped)
{
    const BodyParse parsed(html);
    Output out;
    out.images = images;
    out.asTyped = asTyped;
    if (const GumboNode* body = parsed.body())
        writeChildren(body->v.element.children, out);
    out.flushText();
    return out.text;
}

}   // namespace

QString SanitisePostedHtml(const QString& html, bool images, FilteredText text)
{
    if (text == FilteredText::Escaped)
        return filtered(html, images, false);
    // Stored text is filtered again at every save of its form, so what is
    // stored must filter to itself: should a text written as typed not, it
    // is written escaped.
    const QString typed = filtered(html, images, true);
    if (filtered(typed, images, true) == typed)
        return typed;
    QString rest = filtered(html, images, false);
    // Markup nested where the parser does not allow it (a list item inside a
    // table inside another one, a link inside a link) is moved by the parser,
    // and the moved tree, written out, is read back moved once more. Each
    // pass only moves elements, and a few bring it to rest.
    for (int pass = 0; pass < 8; ++pass) {
        const QString again = filtered(rest, images, true);
        if (again == rest)
            break;
        rest = again;
    }
    return rest;
}

QString NeutraliseScriptFully(const QString& text)
{
    QString t = text;
    for (;;) {
        const QString before = t;
        NeutraliseScript(t);
        if (t == before)
            return t;
    }
}
