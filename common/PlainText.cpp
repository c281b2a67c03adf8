/*
 * Reduces HTML to readable plain text and, separately, decodes character references in a text.
 * PlainTextFromHtml walks the source once: tags are dropped, block tags only note a pending line
 * end, and the next text or <br> writes it out. A last pass over the lines then trims blanks and
 * surplus empty lines. Both public functions share decodeAt, so a reference means the same in
 * each.
 */
#include "PlainText.h"

#include <QHash>
#include <QStringList>

namespace {

// Keys are matched with their letter case, as "auml" and "Auml" are different characters; a name
// not listed here stays in the text as written.
const QHash<QString, char32_t>& namedEntities()
{
    static const QHash<QString, char32_t> table{
        {QStringLiteral("amp"), U'&'},
        {QStringLiteral("lt"), U'<'},
        {QStringLiteral("gt"), U'>'},
        {QStringLiteral("quot"), U'"'},
        {QStringLiteral("apos"), U'\''},
        {QStringLiteral("nbsp"), U' '},
        {QStringLiteral("copy"), U'\u00A9'},
        {QStringLiteral("reg"), U'\u00AE'},
        {QStringLiteral("trade"), U'\u2122'},
        {QStringLiteral("hellip"), U'\u2026'},
        {QStringLiteral("mdash"), U'\u2014'},
        {QStringLiteral("ndash"), U'\u2013'},
        {QStringLiteral("lsquo"), U'\u2018'},
        {QStringLiteral("rsquo"), U'\u2019'},
        {QStringLiteral("ldquo"), U'\u201C'},
        {QStringLiteral("rdquo"), U'\u201D'},
        {QStringLiteral("laquo"), U'\u00AB'},
        {QStringLiteral("raquo"), U'\u00BB'},
        {QStringLiteral("euro"), U'\u20AC'},
        {QStringLiteral("pound"), U'\u00A3'},
        {QStringLiteral("yen"), U'\u00A5'},
        {QStringLiteral("cent"), U'\u00A2'},
        {QStringLiteral("sect"), U'\u00A7'},
        {QStringLiteral("deg"), U'\u00B0'},
        {QStringLiteral("middot"), U'\u00B7'},
        {QStringLiteral("bull"), U'\u2022'},
        {QStringLiteral("times"), U'\u00D7'},
        {QStringLiteral("divide"), U'\u00F7'},
        {QStringLiteral("iexcl"), U'\u00A1'},
        {QStringLiteral("iquest"), U'\u00BF'},
        {QStringLiteral("auml"), U'\u00E4'},
        {QStringLiteral("ouml"), U'\u00F6'},
        {QStringLiteral("uuml"), U'\u00FC'},
        {QStringLiteral("Auml"), U'\u00C4'},
        {QStringLiteral("Ouml"), U'\u00D6'},
        {QStringLiteral("Uuml"), U'\u00DC'},
        {QStringLiteral("szlig"), U'\u00DF'},
        {QStringLiteral("eacute"), U'\u00E9'},
        {QStringLiteral("egrave"), U'\u00E8'},
        {QStringLiteral("Eacute"), U'\u00C9'},
        {QStringLiteral("agrave"), U'\u00E0'},
        {QStringLiteral("aacute"), U'\u00E1'},
        {QStringLiteral("ccedil"), U'\u00E7'},
        {QStringLiteral("ntilde"), U'\u00F1'},
        {QStringLiteral("oacute"), U'\u00F3'},
        {QStringLiteral("iacute"), U'\u00ED'},
        {QStringLiteral("uacute"), U'\u00FA'},
        {QStringLiteral("ecirc"), U'\u00EA'},
    };
    return table;
}

// The tags that end a line (before and after them).
bool endsLine(const QString& name)
{
    static const QStringList names{
        QStringLiteral("br"),
        QStringLiteral("p"),
        QStringLiteral("div"),
        QStringLiteral("li"),
        QStringLiteral("tr"),
        QStringLiteral("h1"),
        QStringLiteral("h2"),
        QStringLiteral("h3"),
        QStringLiteral("h4"),
        QStringLiteral("h5"),
        QStringLiteral("h6"),
        QStringLiteral("blockquote"),
        QStringLiteral("pre"),
        QStringLiteral("ul"),
        QStringLiteral("ol"),
        QStringLiteral("table"),
        QStringLiteral("hr"),
        QStringLiteral("dt"),
        QStringLiteral("dd"),
        QStringLiteral("address"),
    };
    return names.contains(name);
}

// Tells which of the line-ending tags also leave an empty line. The digit test lets "h1" to "h6"
// in but keeps "hr", which also has two letters and starts with "h", at a plain line end.
bool paragraph(const QString& name)
{
    return name == QLatin1String("p") || name == QLatin1String("blockquote") || name == QLatin1String("table")
        || (name.size() == 2 && name.at(0) == QLatin1Char('h') && name.at(1).isDigit());
}

void appendCodePoint(QString& out, char32_t cp)
{
    // Zero, surrogates and values above 0x10FFFF are no characters, yet a numeric reference can
    // spell them; each becomes U+FFFD.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    out += QString::fromUcs4(&cp, 1);
}

// A reference at text[at] == '&': appends its character and returns the
// length it took, or 0 when it is no reference (the '&' stays as it is).
qsizetype decodeAt(const QString& text, qsizetype at, QString& out)
{
    const qsizetype semi = text.indexOf(QLatin1Char(';'), at + 1);
    // The limit leaves at most 11 characters between "&" and ";", so an ordinary "&" with a
    // semicolon much later in the sentence is not taken for a reference.
    if (semi < 0 || semi - at > 12)
        return 0;
    const QString body = text.mid(at + 1, semi - at - 1);
    if (body.startsWith(QLatin1Char('#'))) {
        bool ok = false;
        // "&#x41;" and "&#65;" both give "A". A reference without digits, such as "&#;", fails the
        // conversion and stays as text.
        const bool hex = body.size() > 1 && (body.at(1) == QLatin1Char('x') || body.at(1) == QLatin1Char('X'));
        const uint cp = hex ? body.mid(2).toUInt(&ok, 16) : body.mid(1).toUInt(&ok, 10);
        if (!ok)
            return 0;
        appendCodePoint(out, cp);
        // Counts the "&" and the ";" as well: for "&#65;" the semicolon is 4 further on, so 5 is
        // returned.
        return semi - at + 1;
    }
    const auto it = namedEntities().constFind(body);
    if (it == namedEntities().constEnd())
        return 0;
    appendCodePoint(out, it.value());
    return semi - at + 1;
}

}   // namespace

// Works in a single pass and never looks at its own output again, so "&amp;lt;" becomes "&lt;" and
// not "<".
QString DecodeHtmlEntities(const QString& text)
{
    if (!text.contains(QLatin1Char('&')))
        return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('&')) {
            const qsizetype used = decodeAt(text, i, out);
            if (used > 0) {
                // The loop's own ++i supplies the last step.
                i += used - 1;
                continue;
            }
        }
        out += text.at(i);
    }
    return out;
}

// Returns an empty string when no text is left, otherwise lines joined by "\n" with one "\n" at
// the end.
QString PlainTextFromHtml(const QString& html)
{
    QString out;
    out.reserve(html.size());
    const qsizetype n = html.size();
    qsizetype i = 0;
    // A pending line end: 1 a new line, 2 an empty line between.
    int pendingBreak = 0;
    // The stronger request wins and requests do not add up: "a</div><div>b" asks twice for a new
    // line and gets one, and a <p> among them raises it to an empty line.
    const auto newline = [&](int kind) { pendingBreak = qMax(pendingBreak, kind); };
    const auto flushBreak = [&] {
        if (pendingBreak == 0)
            return;
        // With nothing written yet the request is simply forgotten, so block tags before the first
        // text leave no gap at the top.
        if (!out.isEmpty()) {
            while (out.endsWith(QLatin1Char(' ')))
                out.chop(1);
            out += QLatin1Char('\n');
            // After "a<br><p>b" the output already ends in one "\n" from the <br>; the line above
            // makes it two, and the test stops a third.
            if (pendingBreak == 2 && !out.endsWith(QLatin1String("\n\n")))
                out += QLatin1Char('\n');
        }
        pendingBreak = 0;
    };
    while (i < n) {
        const QChar c = html.at(i);
        if (c == QLatin1Char('<')) {
            // A comment goes whole.
            if (html.mid(i, 4) == QLatin1String("<!--")) {
                // A comment that is never closed swallows the rest of the source.
                const qsizetype end = html.indexOf(QLatin1String("-->"), i + 4);
                i = end < 0 ? n : end + 3;
                continue;
            }
            const qsizetype close = html.indexOf(QLatin1Char('>'), i + 1);
            qsizetype nameStart = i + 1;
            const bool closing = nameStart < n && html.at(nameStart) == QLatin1Char('/');
            if (closing)
                ++nameStart;
            qsizetype nameEnd = nameStart;
            while (nameEnd < n && (html.at(nameEnd).isLetterOrNumber()))
                ++nameEnd;
            // Without a ">" further on, or without a letter or digit right after "<" or "</", this
            // is no tag: "a < b" keeps its "<".
            if (close < 0 || nameEnd == nameStart) {
                // A lone "<" is text.
                flushBreak();
                out += c;
                ++i;
                continue;
            }
            // Lower case, because the name tests below compare exactly.
            const QString name = html.mid(nameStart, nameEnd - nameStart).toLower();
            i = close + 1;
            if (!closing && (name == QLatin1String("script") || name == QLatin1String("style"))) {
                // The content of a script or style is not text for the reader, and a "<" in it
                // must not be parsed as a tag, so the search goes straight for the end tag in any
                // letter case. Without one, the rest is dropped.
                const qsizetype end = html.indexOf(QLatin1String("</") + name, i, Qt::CaseInsensitive);
                const qsizetype endClose = end < 0 ? -1 : html.indexOf(QLatin1Char('>'), end);
                i = endClose < 0 ? n : endClose + 1;
                continue;
            }
            if (name == QLatin1String("br")) {
                // Each <br> is a line end of its own ("a<br><br>b" keeps the gap).
                flushBreak();
                while (out.endsWith(QLatin1Char(' ')))
                    out.chop(1);
                out += QLatin1Char('\n');
                continue;
            }
            // Opening and closing tags count alike; a tag with any other name vanishes without a
            // trace, so "a<b>b</b>" joins to "ab".
            if (endsLine(name))
                newline(paragraph(name) ? 2 : 1);
            continue;
        }
        if (c == QLatin1Char('\r')) {
            ++i;
            continue;
        }
        // Line ends inside the HTML source are blanks, as a browser shows them.
        if (c == QLatin1Char('\n') || c == QLatin1Char('\t')) {
            // No blank is added at the start, after another blank or a line end, or while a line
            // end is pending; otherwise the line breaks between source tags would indent the next
            // line.
            if (!out.isEmpty() && !out.endsWith(QLatin1Char(' ')) && !out.endsWith(QLatin1Char('\n')) && pendingBreak == 0)
                out += QLatin1Char(' ');
            ++i;
            continue;
        }
        flushBreak();
        if (c == QLatin1Char('&')) {
            const qsizetype used = decodeAt(html, i, out);
            if (used > 0) {
                // The decoded character is past the tag test by now, so "&lt;b&gt;" comes out as
                // the text "<b>".
                i += used;
                continue;
            }
        }
        out += c;
        ++i;
    }
    // No trailing blanks or empty lines; at most one empty line in a row.
    QStringList lines = out.split(QLatin1Char('\n'));
    QStringList kept;
    for (QString& line : lines) {
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        // An empty line is kept only after a line with text: "a", "", "", "b" becomes "a", "",
        // "b", and empty lines at the top disappear.
        if (line.isEmpty() && (kept.isEmpty() || kept.last().isEmpty()))
            continue;
        kept << line;
    }
    while (!kept.isEmpty() && kept.last().isEmpty())
        kept.removeLast();
    return kept.isEmpty() ? QString() : kept.join(QLatin1Char('\n')) + QLatin1Char('\n');
}
