/*
 * Turns the raw bytes of a spooled mail into decoded addresses, a one-line subject and one plain
 * text. ParseInboundMail takes the envelope lines off first, then splitPart separates headers from
 * body, and walk goes down through nested multiparts and collects the first plain and the first
 * HTML text in a TextChoice. Transfer encoding is undone before the character set, since the
 * charset applies to the decoded bytes. Malformed input does not stop the parsing: bad header
 * lines are left out, and undecodable bytes fall back to Latin-1.
 */
#include "InboundMail.h"

#include "common/PlainText.h"
#include "common/MailText.h"

#include <QStringDecoder>

namespace {

// Bounds the recursion of walk, so that deeply nested mail cannot exhaust the stack. The top level
// is depth 0, so multiparts at depths 0 to 7 are opened and one at depth 8 is skipped.
constexpr int MaxPartDepth = 8;
// Counted in QString's UTF-16 units after decoding, not in bytes of the header.
constexpr int MaxSubject = 255;

struct Part {
    QList<QPair<QString, QByteArray>> headers;
    QByteArray body;
    // Set once the empty line after the headers is found, even when nothing follows it; false
    // means the input ended within the headers.
    bool hasBody = false;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// One line of `raw` from `pos`: its bytes without the line end; `pos` moves
// past the line end (CR LF or LF).
QByteArray takeLine(const QByteArray& raw, qsizetype& pos)
{
    // Without a further LF the rest of the input is the line and pos becomes raw.size(), which
    // ends the callers' loops. A CR elsewhere in the line stays in it.
    const qsizetype lf = raw.indexOf('\n', pos);
    qsizetype end = lf < 0 ? raw.size() : lf;
    QByteArray line = raw.mid(pos, end - pos);
    if (line.endsWith('\r'))
        line.chop(1);
    pos = lf < 0 ? raw.size() : lf + 1;
    return line;
}

// Header lines up to the first empty line, unfolded; the rest is the body.
Part splitPart(const QByteArray& raw, qsizetype pos = 0)
{
    Part part;
    while (pos < raw.size()) {
        QByteArray line = takeLine(raw, pos);
        if (line.isEmpty()) {
            part.hasBody = true;
            part.body = raw.mid(pos);
            return part;
        }
        // A line that starts with a blank continues the header before it and is joined to it with
        // a single blank. A line of blanks alone therefore does not end the headers; only a truly
        // empty one does.
        if (isBlank(line.at(0))) {
            if (!part.headers.isEmpty())
                part.headers.last().second += ' ' + line.trimmed();
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;   // not a header line: left out
        const QString name = QString::fromLatin1(line.left(colon)).trimmed();
        // A header name holds no blank. This drops, for example, a line "From a@b Mon Jan 1
        // 10:30:00", whose text before the first colon would otherwise pass as a name.
        if (name.contains(QLatin1Char(' ')))
            continue;
        part.headers.append({name, line.mid(colon + 1).trimmed()});
    }
    return part;
}

// The first header of that name wins, whatever its case. An absent header and an empty one both
// give an empty result; hasHeader tells them apart.
QByteArray headerOf(const QList<QPair<QString, QByteArray>>& headers, const QString& name)
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second.trimmed();
    return QByteArray();
}

// "type/subtype; a=b; c="d"": the lower-cased type and the parameters
// (names lower-cased, quotes removed).
struct ContentType {
    QByteArray type;
    QList<QPair<QByteArray, QByteArray>> params;
    QByteArray param(const char* name) const
    {
        for (const auto& p : params)
            if (p.first == name)
                return p.second;
        return QByteArray();
    }
};

ContentType parseContentType(const QByteArray& value)
{
    ContentType ct;
    QList<QByteArray> pieces;
    QByteArray cur;
    bool quoted = false;
    for (char c : value) {
        // The quotes stay in the piece and only switch the splitting off, so boundary="a;b"
        // remains one parameter. They are taken off below, when the value is cut out.
        if (c == '"')
            quoted = !quoted;
        if (c == ';' && !quoted) {
            pieces.append(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    pieces.append(cur);
    ct.type = pieces.value(0).trimmed().toLower();
    for (int i = 1; i < pieces.size(); ++i) {
        const QByteArray p = pieces.at(i).trimmed();
        const qsizetype eq = p.indexOf('=');
        if (eq <= 0)
            continue;
        QByteArray v = p.mid(eq + 1).trimmed();
        // The size test keeps a value that is a single quote character from counting as both its
        // opening and its closing quote.
        if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"'))
            v = v.mid(1, v.size() - 2);
        ct.params.append({p.left(eq).trimmed().toLower(), v});
    }
    return ct;
}

// Any encoding other than these two, such as 7bit or 8bit or an unknown name, leaves the bytes as
// they are.
QByteArray decodeTransfer(const QByteArray& body, const QByteArray& encoding)
{
    const QByteArray enc = encoding.trimmed().toLower();
    if (enc == "quoted-printable")
        return VDecodeQuotedPrintable(body);
    if (enc == "base64")
        return QByteArray::fromBase64(body);
    return body;
}

// The body parts of a multipart body between its "--boundary" lines.
QList<QByteArray> splitMultipart(const QByteArray& body, const QByteArray& boundary)
{
    QList<QByteArray> parts;
    if (boundary.isEmpty())
        return parts;
    const QByteArray delimiter = "--" + boundary;
    qsizetype pos = 0;
    // Start of the current part, or -1 before the first delimiter. Text ahead of that delimiter is
    // thus never taken for a part.
    qsizetype start = -1;
    while (pos < body.size()) {
        const qsizetype lineStart = pos;
        const QByteArray line = takeLine(body, pos);
        if (!line.startsWith(delimiter))
            continue;
        // After the delimiter only blanks or the closing "--" may follow. Otherwise the boundary
        // "a" would also match the line "--ab", which may belong to a nested multipart.
        const QByteArray rest = line.mid(delimiter.size()).trimmed();
        if (rest != "--" && !rest.isEmpty())
            continue;
        if (start >= 0) {
            // The line end before the delimiter belongs to the delimiter.
            qsizetype end = lineStart;
            if (end > start && body.at(end - 1) == '\n')
                --end;
            if (end > start && body.at(end - 1) == '\r')
                --end;
            parts.append(body.mid(start, end - start));
        }
        // Whatever follows the closing delimiter is ignored.
        if (rest == "--")
            return parts;
        start = pos;
    }
    if (start >= 0 && start < body.size())
        parts.append(body.mid(start));   // no closing delimiter: the rest
    return parts;
}

struct TextChoice {
    bool havePlain = false;
    QString plain;
    bool haveHtml = false;
    QString html;
    // Counts the non-multipart parts met, attachments and unused texts included; ParseInboundMail
    // works out from it how many were dropped.
    int leaves = 0;
};

// A text part that carries a file name counts as an attachment even without an "attachment"
// disposition, so a text file sent along does not become the message text.
bool isAttachment(const QList<QPair<QString, QByteArray>>& headers, const ContentType& ct)
{
    const QByteArray disposition = headerOf(headers, QStringLiteral("Content-Disposition")).toLower();
    return disposition.startsWith("attachment") || !ct.param("name").isEmpty()
        || disposition.contains("filename");
}

void walk(const QList<QPair<QString, QByteArray>>& headers, const QByteArray& body, TextChoice& choice, int depth)
{
    ContentType ct = parseContentType(headerOf(headers, QStringLiteral("Content-Type")));
    // A part without a Content-Type is plain text, as MIME prescribes.
    if (ct.type.isEmpty())
        ct.type = "text/plain";
    if (ct.type.startsWith("multipart/")) {
        if (depth >= MaxPartDepth)
            return;
        for (const QByteArray& raw : splitMultipart(body, ct.param("boundary"))) {
            const Part part = splitPart(raw);
            walk(part.headers, part.body, choice, depth + 1);
        }
        return;
    }
    // Must come before the returns below: parts that are passed over have to be counted too, or
    // the note about removed attachments would be missing.
    ++choice.leaves;
    if (isAttachment(headers, ct))
        return;
    const bool plain = ct.type == "text/plain";
    const bool html = ct.type == "text/html";
    // The first text of each kind is kept. A second text/plain part is not appended; it ends up
    // among the dropped ones.
    if ((plain && choice.havePlain) || (html && choice.haveHtml) || (!plain && !html))
        return;
    const QByteArray decoded = decodeTransfer(body, headerOf(headers, QStringLiteral("Content-Transfer-Encoding")));
    const QString text = DecodeCharset(decoded, ct.param("charset"));
    if (plain) {
        choice.havePlain = true;
        choice.plain = text;
    } else {
        choice.haveHtml = true;
        choice.html = text;
    }
}

QString withCrLf(QString text)
{
    // CR LF has to become LF first; replacing lone CRs before that would turn each CR LF into two
    // line ends. "a\r\nb\rc" becomes "a\nb\nc" and then gets CR LF throughout.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return text;
}

// One unit of a header value without CR/LF and control characters.
QString oneLine(QString text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        // Line ends and tabs become blanks so that the words on either side stay apart; other
        // control characters vanish.
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('\t'))
            out += QLatin1Char(' ');
        else if (c.unicode() >= 0x20 && c.unicode() != 0x7f)
            out += c;
    }
    return out.trimmed();
}

// Characters for the bytes 0x80 to 0x9F, indexed by the byte less 0x80: byte 0x85 takes entry 5,
// 0x2026. The order and the 32 entries must stay. Entries such as 0x81 map the byte to itself.
const char16_t Cp1252High[32] = {
    0x20AC,
    0x81,
    0x201A,
    0x0192,
    0x201E,
    0x2026,
    0x2020,
    0x2021,
    0x02C6,
    0x2030,
    0x0160,
    0x2039,
    0x0152,
    0x8D,
    0x017D,
    0x8F,
    0x90,
    0x2018,
    0x2019,
    0x201C,
    0x201D,
    0x2022,
    0x2013,
    0x2014,
    0x02DC,
    0x2122,
    0x0161,
    0x203A,
    0x0153,
    0x9D,
    0x017E,
    0x0178,
};

QString fromUtf8OrLatin1(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end an error instead of something kept for a next
    // call. The error can be asked for only after the result has been converted to a QString,
    // which is what runs the decoder. Latin-1 has a character for every byte, so the fallback
    // cannot fail.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(bytes);
    if (!utf8.hasError())
        return decoded;
    return QString::fromLatin1(bytes);
}

}   // namespace

QString DecodeCharset(const QByteArray& bytes, const QByteArray& charset)
{
    const QByteArray name = charset.trimmed().toLower();
    if (name.isEmpty() || name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii")
        return fromUtf8OrLatin1(bytes);
    if (name == "iso-8859-1" || name == "latin1" || name == "iso8859-1")
        return QString::fromLatin1(bytes);
    if (name == "windows-1252" || name == "cp1252") {
        QString out;
        out.reserve(bytes.size());
        for (char b : bytes) {
            const uchar u = uchar(b);
            out += (u >= 0x80 && u < 0xA0) ? QChar(Cp1252High[u - 0x80]) : QChar(u);
        }
        return out;
    }
    // An unknown charset name gives an invalid decoder. That case and bytes that do not fit the
    // named charset both end in the UTF-8 or Latin-1 guess below.
    QStringDecoder decoder(name.constData(), QStringDecoder::Flag::Stateless);
    if (decoder.isValid()) {
        const QString decoded = decoder.decode(bytes);
        if (!decoder.hasError())
            return decoded;
    }
    return fromUtf8OrLatin1(bytes);
}

// Looks for "=?charset?kind?data?=" from pos on, copies the text before it and appends the decoded
// data. "=?utf-8?Q?a_b?= =?utf-8?Q?c?=" gives "a bc": the underscore is a blank, and the blank
// between the two words goes.
QString DecodeHeaderWords(const QByteArray& value)
{
    QString out;
    qsizetype pos = 0;
    bool lastWasEncoded = false;
    QByteArray pendingSpace;
    while (pos < value.size()) {
        const qsizetype start = value.indexOf("=?", pos);
        bool decoded = false;
        if (start >= 0) {
            const qsizetype q1 = value.indexOf('?', start + 2);
            const qsizetype q2 = q1 < 0 ? -1 : value.indexOf('?', q1 + 1);
            // The search starts behind q2, because Q data may begin with "=": in "?Q?=41?=" the
            // "?=" at q2 itself is not the end.
            const qsizetype end = q2 < 0 ? -1 : value.indexOf("?=", q2 + 1);
            if (q1 > 0 && q2 == q1 + 2 && end > 0) {
                QByteArray charset = value.mid(start + 2, q1 - start - 2);
                const qsizetype star = charset.indexOf('*');   // RFC 2231 language
                if (star >= 0)
                    charset.truncate(star);
                // Setting bit 0x20 lower-cases the letter, so B and b, Q and q are alike.
                const char kind = char(value.at(q1 + 1) | 0x20);
                const QByteArray data = value.mid(q2 + 1, end - q2 - 1);
                QByteArray bytes;
                bool ok = true;
                if (kind == 'b') {
                    bytes = QByteArray::fromBase64(data);
                } else if (kind == 'q') {
                    QByteArray q = data;
                    // Before the decoding, so that an underscore written as =5F survives.
                    q.replace('_', ' ');
                    bytes = VDecodeQuotedPrintable(q);
                } else {
                    ok = false;
                }
                if (ok) {
                    const QByteArray between = value.mid(pos, start - pos);
                    // Blanks between two encoded words are not part of the text.
                    if (!(lastWasEncoded && between.trimmed().isEmpty()))
                        out += fromUtf8OrLatin1(between);
                    out += DecodeCharset(bytes, charset);
                    pos = end + 2;
                    lastWasEncoded = true;
                    decoded = true;
                }
            }
            // Not a complete encoded word: the text up to and including "=?" is copied as it
            // stands and the search resumes after it, so the loop moves forward on any input.
            if (!decoded) {
                out += fromUtf8OrLatin1(value.mid(pos, start + 2 - pos));
                pos = start + 2;
                lastWasEncoded = false;
                continue;
            }
            continue;
        }
        out += fromUtf8OrLatin1(value.mid(pos));
        break;
    }
    return out;
}

// Splits at commas and semicolons outside quotes, comments and angle brackets, and reduces each
// item to its address. For "Doe, J" <a@b>; c@d with the name in quotes, the result is a@b and c@d.
// Items that leave no address are dropped, so the list may be empty.
QStringList ParseAddressList(const QString& value)
{
    QStringList out;
    QString cur;
    int angle = 0;
    int paren = 0;
    bool quoted = false;
    auto finish = [&out](const QString& item) {
        QString addr;
        const qsizetype lt = item.lastIndexOf(QLatin1Char('<'));
        if (lt >= 0) {
            const qsizetype gt = item.indexOf(QLatin1Char('>'), lt);
            // With no closing bracket the rest of the item is taken.
            addr = item.mid(lt + 1, gt < 0 ? -1 : gt - lt - 1);
        } else {
            addr = item;
        }
        addr = addr.trimmed();
        // A control character (a lone CR left in a header, say) makes no
        // address: it would otherwise reach log lines and notices.
        for (QChar ch : addr)
            if (ch.unicode() < 0x20 || ch.unicode() == 0x7f)
                return;
        if (!addr.isEmpty())
            out.append(addr);
    };
    for (QChar c : value) {
        if (quoted) {
            if (c == QLatin1Char('"'))
                quoted = false;
            if (angle > 0)
                cur += c;
            continue;
        }
        // Comments in parentheses may nest, so their depth is counted; their text is left out.
        if (paren > 0) {
            if (c == QLatin1Char('('))
                ++paren;
            else if (c == QLatin1Char(')'))
                --paren;
            continue;
        }
        if (c == QLatin1Char('"')) {
            quoted = true;
            continue;   // display names are not part of the address
        }
        if (c == QLatin1Char('(')) {
            paren = 1;
            continue;
        }
        if (c == QLatin1Char('<'))
            ++angle;
        else if (c == QLatin1Char('>') && angle > 0)
            --angle;
        if ((c == QLatin1Char(',') || c == QLatin1Char(';')) && angle == 0) {
            finish(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    finish(cur);
    // A group name ("team: a@b") is not an address.
    for (QString& a : out) {
        const qsizetype colon = a.indexOf(QLatin1Char(':'));
        if (colon >= 0 && !a.startsWith(QLatin1Char('<')))
            a = a.mid(colon + 1).trimmed();
        a.remove(QLatin1Char('<'));
        a.remove(QLatin1Char('>'));
        a.remove(QLatin1Char(' '));
    }
    // Stripping can leave an item empty, as with a group that has no members, "team:;".
    out.removeAll(QString());
    return out;
}

bool InboundMail::hasHeader(const QString& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QByteArray InboundMail::header(const QString& name) const
{
    return headerOf(headers, name);
}

QList<QByteArray> InboundMail::allHeaders(const QString& name) const
{
    QList<QByteArray> out;
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            out.append(h.second.trimmed());
    return out;
}

InboundMail ParseInboundMail(const QByteArray& raw)
{
    InboundMail mail;
    qsizetype pos = 0;
    // pxSMTP's envelope lines come first, each on one line.
    {
        qsizetype probe = 0;
        const QByteArray first = takeLine(raw, probe);
        if (first.startsWith("Return-Path:")) {
            mail.hasReturnPath = true;
            QString path = QString::fromUtf8(first.mid(12)).trimmed();
            if (path.startsWith(QLatin1Char('<')) && path.endsWith(QLatin1Char('>')))
                path = path.mid(1, path.size() - 2);
            mail.returnPath = oneLine(path);
            // Parsing resumes behind the lines taken here, so they do not show up among the
            // headers. Without a leading Return-Path: pos stays 0, and a Received: line is parsed
            // as an ordinary header.
            pos = probe;
            const QByteArray second = takeLine(raw, probe);
            if (second.startsWith("Received:")) {
                mail.spoolReceived = QString::fromLatin1(second.mid(9)).trimmed();
                pos = probe;
            }
        }
    }
    const Part top = splitPart(raw, pos);
    mail.headers = top.headers;
    mail.hasBody = top.hasBody;

    if (mail.hasHeader(QStringLiteral("To")))
        mail.toAddresses = ParseAddressList(DecodeHeaderWords(mail.header(QStringLiteral("To"))));
    if (mail.hasHeader(QStringLiteral("From"))) {
        // oneLine runs after the decoding, since an encoded word can itself contain CR or LF.
        mail.from = oneLine(DecodeHeaderWords(mail.header(QStringLiteral("From"))));
        mail.fromAddress = ParseAddressList(mail.from).value(0);
    }
    mail.subject = oneLine(DecodeHeaderWords(mail.header(QStringLiteral("Subject")))).left(MaxSubject);

    if (!mail.hasBody)
        return mail;
    TextChoice choice;
    walk(top.headers, top.body, choice, 0);
    QString text;
    int used = 0;
    if (choice.havePlain) {
        text = choice.plain;
        used = 1;
    } else if (choice.haveHtml) {
        text = PlainTextFromHtml(choice.html);
        used = 1;
    }
    // An HTML alternative of the plain text is the same text, not an attachment.
    if (choice.havePlain && choice.haveHtml)
        used = 2;
    // Plain text, its HTML alternative and a PDF make three leaves, two of them used, so one is
    // dropped. An HTML text with one image makes two leaves, one used, and again one dropped.
    mail.droppedParts = std::max(0, choice.leaves - used);
    // Trimmed before the note is added, so that exactly one empty line separates a text from the
    // note.
    text = withCrLf(text).trimmed();
    if (mail.droppedParts > 0)
        text += QStringLiteral("\r\n\r\n(File attachment removed)");
    mail.text = text;
    return mail;
}
