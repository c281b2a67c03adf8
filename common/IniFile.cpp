/*
 * Reads INI text into an ordered list of sections, each an ordered list of lines, and writes it
 * back so that comments, blank lines and unreadable lines survive an edit. A line is either a name
 * with a value or raw text kept as it came. Entry 0 of the section list holds what stands before
 * the first header; lookups start at entry 1, so those lines are written out again but can't be
 * reached by name. Editing goes through the same lookup as reading, and the first match wins in
 * both.
 */
#include "IniFile.h"
#include "fs/Fs.h"

#include <QStringDecoder>
#include <QStringList>

namespace {

bool sameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Undoes what quote does. An unknown escape yields the character after the backslash, and a lone
// backslash at the very end stays, since there is nothing left to pair it with.
QString unescape(const QString& in)
{
    QString out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const QChar c = in.at(i);
        if (c == QLatin1Char('\\') && i + 1 < in.size()) {
            const QChar n = in.at(++i);
            switch (n.unicode()) {
            case 'r': out += QLatin1Char('\r'); break;
            case 'n': out += QLatin1Char('\n'); break;
            case 't': out += QLatin1Char('\t'); break;
            case '0': out += QChar(0); break;
            default: out += n; break;   // \\ and \" and anything else: the character itself
            }
        } else {
            out += c;
        }
    }
    return out;
}

// True for a value that parse would not read back if written bare: outer blanks would be trimmed,
// a leading quote could be taken for a delimiter, and a line break would split the line.
// Backslashes alone need no quotes, as escapes are read only inside double quotes: C:\new is
// written as it is.
bool needsQuotes(const QString& v)
{
    if (v.isEmpty())
        return false;
    if (v.front().isSpace() || v.back().isSpace())
        return true;
    if (v.front() == QLatin1Char('"') || v.front() == QLatin1Char('\''))
        return true;
    for (QChar c : v)
        if (c.unicode() < 32)
            return true;
    return false;
}

// The backslash is escaped too, so that a literal backslash followed by n doesn't come back as a
// line break. The result reads back unchanged only with Quotes::Unescape; Quotes::Strip leaves the
// escapes in.
QString quote(const QString& v)
{
    QString out = QStringLiteral("\"");
    for (QChar c : v) {
        switch (c.unicode()) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '"': out += QLatin1String("\\\""); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\t': out += QLatin1String("\\t"); break;
        case 0: out += QLatin1String("\\0"); break;
        default: out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

}   // namespace

// Accepts any text: a line that is no header, and has no "=" or starts as a comment, is kept raw.
IniDocument IniDocument::parse(const QByteArray& utf8, Quotes mode)
{
    IniDocument doc;
    const QString text = QString::fromUtf8(utf8);
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype li = 0; li < lines.size(); ++li) {
        QString line = lines.at(li);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // Splitting "a=1\n" gives "a=1" and an empty piece. Keeping that piece would add a blank
        // line at each load and save, because serialise ends every line itself.
        if (li == lines.size() - 1 && line.isEmpty())
            break;   // the text's final line end
        const QString t = line.trimmed();
        // Text after the closing bracket is not kept. A "[" without "]" falls through and is read
        // as a value or a raw line.
        if (t.startsWith(QLatin1Char('[')) && t.contains(QLatin1Char(']'))) {
            Section s;
            s.name = t.mid(1, t.indexOf(QLatin1Char(']')) - 1).trimmed();
            doc.m_sections.push_back(std::move(s));
            continue;
        }
        Line l;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (t.isEmpty() || t.startsWith(QLatin1Char(';')) || t.startsWith(QLatin1Char('#')) || eq < 0) {
            l.raw = line;
        } else {
            l.isValue = true;
            l.name = line.left(eq).trimmed();
            QString v = line.mid(eq + 1).trimmed();
            if (v.size() >= 2 && v.front() == v.back()
                && (v.front() == QLatin1Char('"') || v.front() == QLatin1Char('\''))) {
                v = v.mid(1, v.size() - 2);
                // The outer quotes are already gone from v, so the line is read again to see which
                // kind they were. Single-quoted text is never unescaped.
                if (mode == Quotes::Unescape && line.mid(eq + 1).trimmed().front() == QLatin1Char('"'))
                    v = unescape(v);
            }
            l.value = v;
        }
        doc.m_sections.back().lines.push_back(std::move(l));
    }
    return doc;
}

// Describes the first line that breaks the stricter form, or returns nullopt. It is separate from
// parse, which takes "=x" or a bare word without complaint.
std::optional<QString> IniDocument::fault(const QByteArray& utf8)
{
    const QList<QByteArray> lines = utf8.split('\n');
    for (qsizetype li = 0; li < lines.size(); ++li) {
        const QByteArray& bytes = lines.at(li);
        const QString where = QStringLiteral("line ") + QString::number(li + 1);
        if (bytes.contains('\0'))
            return where + QStringLiteral(" holds a NUL byte");
        // Stateless makes a character cut off at the line's end count as an error instead of
        // waiting for more bytes. The error flag is set only once the text has been decoded.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString line = decoder(bytes);
        if (decoder.hasError())
            return where + QStringLiteral(" is not UTF-8 text");
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1Char(';')) || t.startsWith(QLatin1Char('#')))
            continue;
        if (t.startsWith(QLatin1Char('['))) {
            if (!t.contains(QLatin1Char(']')))
                return where + QStringLiteral(" starts a section name without its closing bracket: ") + t.left(60);
            continue;
        }
        if (!t.contains(QLatin1Char('=')) || t.startsWith(QLatin1Char('=')))
            return where + QStringLiteral(" is neither a section, a value nor a comment: ") + t.left(60);
    }
    return std::nullopt;
}

QByteArray IniDocument::serialise() const
{
    QString out;
    bool first = true;
    for (const Section& s : m_sections) {
        // The leading section gets no header while it is unnamed; a later section with an empty
        // name is still written as "[]".
        if (!s.name.isEmpty() || !first) {
            out += QLatin1Char('[') + s.name + QLatin1String("]\n");
        }
        first = false;
        for (const Line& l : s.lines) {
            if (l.isValue)
                out += l.name + QLatin1Char('=') + (needsQuotes(l.value) ? quote(l.value) : l.value);
            else
                out += l.raw;
            out += QLatin1Char('\n');
        }
    }
    return out.toUtf8();
}

IniDocument::Section* IniDocument::find(const QString& section)
{
    for (size_t i = 1; i < m_sections.size(); ++i)
        if (sameName(m_sections[i].name, section))
            return &m_sections[i];
    return nullptr;
}

const IniDocument::Section* IniDocument::find(const QString& section) const
{
    return const_cast<IniDocument*>(this)->find(section);
}

bool IniDocument::hasSection(const QString& section) const { return find(section) != nullptr; }

QStringList IniDocument::sections() const
{
    QStringList out;
    for (size_t i = 1; i < m_sections.size(); ++i)
        out << m_sections[i].name;
    return out;
}

QStringList IniDocument::valueNames(const QString& section) const
{
    QStringList out;
    if (const Section* s = find(section))
        for (const Line& l : s->lines)
            if (l.isValue)
                out << l.name;
    return out;
}

std::optional<QString> IniDocument::value(const QString& section, const QString& name) const
{
    if (const Section* s = find(section))
        for (const Line& l : s->lines)
            if (l.isValue && sameName(l.name, name))
                return l.value;
    return std::nullopt;
}

// Changes the first value of that name in place, keeping its position and spelling; later
// duplicates stay.
void IniDocument::setValue(const QString& section, const QString& name, const QString& value)
{
    addSection(section);
    // Looked up only after addSection, whose push_back may move the sections and leave an earlier
    // pointer dangling.
    Section* s = find(section);
    for (Line& l : s->lines)
        if (l.isValue && sameName(l.name, name)) {
            l.value = value;
            return;
        }
    // A new value goes after the section's last value, ahead of trailing blank lines.
    size_t pos = s->lines.size();
    // Steps back over blank lines only: with "a=1" and two blank lines, pos goes from 3 to 1. A
    // trailing comment stops it, so the value lands below the comment.
    while (pos > 0 && !s->lines[pos - 1].isValue && s->lines[pos - 1].raw.trimmed().isEmpty())
        --pos;
    Line l;
    l.isValue = true;
    l.name = name;
    l.value = value;
    s->lines.insert(s->lines.begin() + qsizetype(pos), std::move(l));
}

// Removes every duplicate, since otherwise value would start returning the next one.
bool IniDocument::removeValue(const QString& section, const QString& name)
{
    Section* s = find(section);
    if (!s)
        return false;
    bool removed = false;
    for (auto it = s->lines.begin(); it != s->lines.end();) {
        if (it->isValue && sameName(it->name, name)) {
            it = s->lines.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

void IniDocument::addSection(const QString& section)
{
    if (find(section))
        return;
    // False only for a document with nothing in it yet, so its first header isn't preceded by a
    // blank line.
    if (m_sections.size() > 1 || !m_sections.front().lines.empty()) {
        // Keep one blank line between sections for readability.
        auto& prev = m_sections.back().lines;
        if (prev.empty() || prev.back().isValue || !prev.back().raw.trimmed().isEmpty())
            prev.push_back(Line{});
    }
    Section s;
    s.name = section;
    m_sections.push_back(std::move(s));
}

bool IniDocument::removeSection(const QString& section)
{
    for (size_t i = 1; i < m_sections.size(); ++i)
        if (sameName(m_sections[i].name, section)) {
            m_sections.erase(m_sections.begin() + qsizetype(i));
            return true;
        }
    return false;
}

// Reads and parses the file at each call. The fallback covers an unreadable file and a missing
// key, but "key=" returns an empty string. Backslashes stay literal even in quotes.
QString ProfileString(const QString& file, const QString& section, const QString& key, const QString& fallback)
{
    QByteArray bytes;
    try {
        bytes = Fs::readFile(file);
    } catch (const RuntimeError&) {
        return fallback;
    }
    const IniDocument doc = IniDocument::parse(bytes, IniDocument::Quotes::Strip);
    return doc.value(section, key).value_or(fallback);
}
