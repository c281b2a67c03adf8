/*
 * Checks mail addresses, reduces them to comparison keys, decodes quoted-printable text and parses
 * SMTP paths. Typed addresses go through CheckMailAddress, which gives either a normalised address
 * or a reason to show the user, and MailboxKey builds on its result. SMTP input is read as bytes
 * by small cursor functions, joined in mailbox and used by ParseReversePath and IsSmtpMailbox. The
 * two rule sets differ on purpose: the SMTP grammar takes quoted local parts and address literals,
 * which the typed check refuses. No state is kept between calls.
 */
#include "MailText.h"
#include "Text.h"

#include <QStringDecoder>
#include <algorithm>
#include <QUrl>
#include <cstring>

namespace {

bool isLinearSpace(char c) { return c == ' ' || c == '\t'; }

// Marks where an address ends inside running text: controls, blanks, brackets, quotes, colon and
// comma. Other characters count as part of the address, so this finds its bounds and does not
// check it.
bool isAddressStop(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 32 || u == 127)
        return true;
    switch (u) {
    case '<':
    case '>':
    case ' ':
    case '"':
    case '\'':
    case '(':
    case ')':
    case ':':
    case ',':
        return true;
    default:
        return false;
    }
}

}   // namespace

QString ExtractEmailAddress(QString& text)
{
    if (text.isEmpty())
        return QString();
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    if (at < 0)
        return text;
    qsizetype left = at - 1;
    while (left >= 0 && !isAddressStop(text.at(left)))
        --left;
    qsizetype right = at + 1;
    while (right < text.size() && !isAddressStop(text.at(right)))
        ++right;
    // When no stop is found on the left, left ends at -1 and the cut starts at 0.
    text = text.mid(left + 1, right - left - 1);
    return text;
}

namespace {

// A refusal carries an empty address, so a caller cannot use a half-checked one by mistake.
MailAddress refused(const char* why) { return MailAddress{QString(), QString::fromUtf8(why)}; }

bool isControl(char16_t u) { return u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f); }
bool isAsciiLetDig(char16_t u) { return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'); }

// A dot-atom: atoms of atext joined by single dots.
bool isDotAtom(const QString& text)
{
    // True at the start and after each dot, when an atom must still begin. A dot seen then is a
    // leading or doubled one; if it is still true at the end, the text is empty or ends in a dot.
    bool atomStart = true;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '.') {
            if (atomStart)
                return false;
            atomStart = true;
            continue;
        }
        // The range is tested before the cast, since char(u) would cut a wide character down to
        // one that might match. strchr also finds the terminating NUL, so this relies on
        // CheckMailAddress having refused control characters already.
        if (!isAsciiLetDig(u) && (u > 0x7e || !std::strchr("!#$%&'*+-/=?^_`{|}~", char(u))))
            return false;
        atomStart = false;
    }
    return !atomStart;
}

// Labels of letters, digits and inner hyphens, 1 to 63 each, joined by dots.
bool isHostName(const QString& domain)
{
    // A leading, doubled or trailing dot gives an empty label in the split and is refused with it.
    for (const QString& label : domain.split(QLatin1Char('.'))) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-')))
            return false;
        for (const QChar c : label)
            if (!isAsciiLetDig(c.unicode()) && c != QLatin1Char('-'))
                return false;
    }
    return true;
}

}   // namespace

MailAddress CheckMailAddress(const QString& typed)
{
    const QString text = typed.trimmed();
    if (text.isEmpty())
        return refused("The e-mail address is empty.");
    for (const QChar c : text)
        if (isControl(c.unicode()))
            return refused("The e-mail address holds a control character or a line break.");
    const qsizetype ats = text.count(QLatin1Char('@'));
    const bool blanks = std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); });
    if (text.startsWith(QLatin1Char('@')) && text.contains(QLatin1Char(':')))
        return refused("A source route (\"@host:\" before the address) is not taken: give the address alone.");
    // Several "@" with blanks between are taken as a list parted by blanks. Several without blanks
    // get the plainer message further down.
    if (text.contains(QLatin1Char(',')) || text.contains(QLatin1Char(';')) || (ats > 1 && blanks))
        return refused("Give one e-mail address, not a list of addresses.");
    if (text.contains(QLatin1Char('<')) || text.contains(QLatin1Char('>')))
        return refused("Give the address alone, without a name or angle brackets, as in name@example.com.");
    if (text.contains(QLatin1Char('"')))
        return refused("An address in quotes is not taken: give a plain address, as in name@example.com.");
    if (text.contains(QLatin1Char('(')) || text.contains(QLatin1Char(')')))
        return refused("An e-mail address holds no comment in parentheses.");
    if (text.contains(QLatin1Char('[')) || text.contains(QLatin1Char(']')))
        return refused("An address literal (a network address in brackets) is not taken: give the mail domain's name.");
    if (blanks)
        return refused("An e-mail address holds no blanks.");
    if (ats == 0)
        return refused("The e-mail address has no \"@\".");
    if (ats > 1)
        return refused("An e-mail address has one \"@\" only.");

    // Exactly one "@" is left at this point, so the first is also the last and both parts are free
    // of it.
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    const QString local = text.left(at);
    const QString domain = text.mid(at + 1);
    if (local.isEmpty())
        return refused("The part before the \"@\" is empty.");
    // Comes before isDotAtom, which would refuse these letters too but with a less helpful reason.
    if (std::any_of(local.begin(), local.end(), [](QChar c) { return c.unicode() > 0x7e; }))
        return refused("The part before the \"@\" takes plain ASCII characters only: mail cannot be sent to other letters there.");
    if (local.size() > 64)
        return refused("The part before the \"@\" has more than 64 characters.");
    if (!isDotAtom(local))
        return refused("The part before the \"@\" takes letters, digits, the characters !#$%&'*+-/=?^_`{|}~ and single "
                       "dots between them.");
    if (domain.isEmpty())
        return refused("The part after the \"@\" is empty.");

    // An internationalised domain goes by its ASCII form, which is what
    // DNS and the mail server know.
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](QChar c) { return c.unicode() <= 0x7e; });
    // toAce gives an empty result for a domain it cannot convert, and the next test refuses that.
    // An ASCII domain skips the conversion and keeps its spelling.
    const QString ace = ascii ? domain : QString::fromLatin1(QUrl::toAce(domain));
    if (ace.isEmpty() || !isHostName(ace))
        return refused("The mail domain takes letters, digits and hyphens between dots, as in mail.example.com.");
    const qsizetype lastDot = ace.lastIndexOf(QLatin1Char('.'));
    if (lastDot < 0 && ace.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        return refused("The mail domain has at least one dot, as in example.com.");
    // Without a dot lastDot is -1, so top is the whole name, here "localhost". A last label made
    // of digits alone marks a numeric network address, which isHostName lets through.
    const QString top = ace.mid(lastDot + 1);
    if (std::all_of(top.begin(), top.end(), [](QChar c) { return c.isDigit(); }))
        return refused("The mail domain is a name, not a network address.");
    const QString address = local + QLatin1Char('@') + ace;
    // The length is measured on the ASCII form, which can be longer than what was typed.
    if (address.size() > 254)
        return refused("The e-mail address has more than 254 characters.");
    return MailAddress{address, QString()};
}

QString MailboxKey(const QString& address)
{
    // An address the rule takes is keyed in its kept form (the domain in
    // ASCII), so that its Unicode and ASCII spellings give one key.
    const MailAddress checked = CheckMailAddress(address);
    const QString text = (checked.ok() ? checked.address : address.trimmed()).toCaseFolded();
    // The last "@" is the separator, since a quoted local part may hold others.
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return text;
    QString local = text.left(at);
    const QChar open = local.isEmpty() ? QChar() : local.front();
    // Takes off a matching pair of quotes, single ones included. The size test keeps a lone quote
    // from being read as both the opening and the closing one.
    if (local.size() >= 2 && (open == QLatin1Char('"') || open == QLatin1Char('\'')) && local.back() == open) {
        QString inner;
        for (qsizetype i = 1; i + 1 < local.size(); ++i) {
            // A backslash is dropped and the character after it kept. The bound stops this at the
            // closing quote: a backslash right before that quote stays as a character.
            if (local.at(i) == QLatin1Char('\\') && i + 2 < local.size())
                ++i;
            inner += local.at(i);
        }
        local = inner;
    }
    // "box+tag" reaches "box"; a local part that begins with "+" is its own.
    const qsizetype plus = local.indexOf(QLatin1Char('+'));
    // Runs after the quotes are gone, so a tag inside a quoted local part is cut as well.
    if (plus > 0)
        local.truncate(plus);
    return local + text.mid(at);
}

// Decodes in one pass and takes malformed input without failing. Trailing blanks are cut when a
// line end arrives, down to lineStart, which moves past each decoded byte. In "a=20 " before a
// line end, the decoded blank stays and the plain one after it goes.
QByteArray VDecodeQuotedPrintable(const QByteArray& text)
{
    QByteArray out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    qsizetype lineStart = 0;   // first byte of the current output line

    for (qsizetype i = 0; i < n; ++i) {
        const char c = text.at(i);
        if (c == '=') {
            // A soft line break: "=", optional padding the transport added,
            // then CR LF, LF or the end of the text.
            qsizetype j = i + 1;
            while (j < n && isLinearSpace(text.at(j)))
                ++j;
            // A "=" with nothing but blanks up to the end of the text is a soft break too, and is
            // dropped with them.
            if (j == n) {
                i = n;
                break;
            }
            if (text.at(j) == '\n' || (text.at(j) == '\r' && j + 1 < n && text.at(j + 1) == '\n')) {
                // Leaves i on the LF, and the loop's own step moves past it. Nothing is put out,
                // so the two lines join.
                i = text.at(j) == '\n' ? j : j + 1;
                // Blanks before a soft break are content: "one =" followed by "two" gives "one
                // two". Moving lineStart keeps a later line end from trimming them.
                lineStart = out.size();
                continue;
            }
            // Looks right after the "=", not at j, so blanks between "=" and the digits make the
            // escape malformed. "=3D" gives 3 * 16 + 13 = 61, which is "=" itself.
            if (i + 2 < n && HexDigitValue(text.at(i + 1)) >= 0 && HexDigitValue(text.at(i + 2)) >= 0) {
                out += char(HexDigitValue(text.at(i + 1)) * 16 + HexDigitValue(text.at(i + 2)));
                i += 2;
                lineStart = out.size();
                continue;
            }
            // Just the "=" is put out here; the characters after it are read again as ordinary
            // text.
            out += c;   // malformed escape: kept as it stands
            continue;
        }
        if (c == '\n' || (c == '\r' && i + 1 < n && text.at(i + 1) == '\n')) {
            // Blanks at the end of an encoded line were added in transport;
            // encoded blanks ("=20") were protected from this by lineStart.
            qsizetype keep = out.size();
            while (keep > lineStart && isLinearSpace(out.at(keep - 1)))
                --keep;
            out.truncate(keep);
            if (c == '\r') {
                out += "\r\n";
                ++i;
            } else {
                out += '\n';
            }
            lineStart = out.size();
            continue;
        }
        out += c;
    }
    // Blanks at the very end of a text without a final line end are kept, since trimming happens
    // at a line end.
    return out;
}

// Decodes the bytes and reads them as UTF-8, or all of them as Latin-1 when they are not valid
// UTF-8. "caf=E9 noir" holds the single byte E9, which UTF-8 does not allow there, so it is read
// as Latin-1 and gives "café noir".
QString VDecodeQuotedPrintable(const QString& text)
{
    const QByteArray bytes = VDecodeQuotedPrintable(text.toUtf8());
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(bytes);
    if (!utf8.hasError())
        return decoded;
    return QString::fromLatin1(bytes);
}

// ---- the SMTP path grammar ----

namespace {

bool isAtext(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // The NUL is excluded first because strchr would find it at the end of the list.
    return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}
bool isLetDig(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Each reader takes what its rule matches from `p` and returns where it
// stopped, or nullptr when the rule does not match there.
using Cursor = const char*;

// Stops at the first byte that cannot belong to the name and leaves it to the caller to judge: for
// "example.com>" the result points at ">". A dot must be followed by another label, so a trailing
// dot fails.
Cursor domain(Cursor p, Cursor end)
{
    const Cursor start = p;
    for (;;) {
        if (p == end || !isLetDig(*p))
            return nullptr;
        Cursor last = p++;
        while (p < end && (isLetDig(*p) || *p == '-')) {
            if (isLetDig(*p))
                last = p;
            ++p;
        }
        // last is the latest letter or digit of the label. For "ab-" it stays on "b" while p - 1
        // is the hyphen, so the label is refused.
        if (last != p - 1)   // a sub-domain ends in a letter or digit
            return nullptr;
        if (p == end || *p != '.')
            break;
        ++p;
    }
    return p - start <= 255 ? p : nullptr;
}

// Checks the form only: brackets around at least one printable character that is no blank, bracket
// or backslash. Whether the inside is a real network address is left open.
Cursor addressLiteral(Cursor p, Cursor end)
{
    if (p == end || *p != '[')
        return nullptr;
    const Cursor start = ++p;
    while (p < end && *p >= 33 && *p <= 126 && *p != '[' && *p != ']' && *p != '\\')
        ++p;
    return p > start && p < end && *p == ']' ? p + 1 : nullptr;
}

Cursor localPart(Cursor p, Cursor end)
{
    const Cursor start = p;
    if (p < end && *p == '"') {
        ++p;
        while (p < end && *p != '"') {
            if (*p == '\\') {
                // The character after a backslash is stepped over here, so an escaped quote does
                // not end the string. A backslash as the last byte fails.
                if (++p == end || *p < 32 || *p > 126)
                    return nullptr;
            } else if (*p < 32 || *p > 126) {
                return nullptr;
            }
            ++p;
        }
        // The end was reached without a closing quote.
        if (p == end)
            return nullptr;
        ++p;
    } else {
        for (;;) {
            const Cursor atom = p;
            while (p < end && isAtext(*p))
                ++p;
            // An atom needs at least one character, which refuses a leading, doubled or trailing
            // dot.
            if (p == atom)
                return nullptr;
            if (p == end || *p != '.')
                break;
            ++p;
        }
    }
    // The length is that of the text as written, with quotes and backslashes counted.
    return p - start <= 64 ? p : nullptr;
}

Cursor mailbox(Cursor p, Cursor end)
{
    p = localPart(p, end);
    if (!p || p == end || *p != '@')
        return nullptr;
    ++p;
    // The first byte after the "@" chooses the rule. If nothing follows, domain refuses the empty
    // rest.
    return p < end && *p == '[' ? addressLiteral(p, end) : domain(p, end);
}

}   // namespace

qsizetype ParseReversePath(const QByteArray& text, QByteArray* out)
{
    const Cursor begin = text.constData();
    const Cursor end = begin + text.size();
    if (begin == end || *begin != '<')
        return -1;
    Cursor p = begin + 1;
    if (p < end && *p == '>') {
        out->clear();
        return 2;
    }
    // A source route: "@one,@two:".
    if (p < end && *p == '@') {
        for (;;) {
            // p stands on an "@" at the start of each round, and the host begins one byte later.
            // After a comma the next byte must be "@" again, so the step past the comma restores
            // this.
            p = domain(p + 1, end);
            if (!p || p == end)
                return -1;
            if (*p == ':') {
                ++p;
                break;
            }
            if (*p != ',' || p + 1 == end || p[1] != '@')
                return -1;
            ++p;
        }
    }
    // Marks where the mailbox begins. A source route before it has been checked for form but is
    // not passed on in out.
    const Cursor box = p;
    p = mailbox(p, end);
    if (!p || p == end || *p != '>' || p - begin > 256)
        return -1;
    *out = QByteArray(box, p - box);
    return p + 1 - begin;
}

// The mailbox must use up the whole text: a reader that stops early, or fails with nullptr, does
// not return end.
bool IsSmtpMailbox(const QByteArray& text)
{
    const Cursor end = text.constData() + text.size();
    return !text.isEmpty() && mailbox(text.constData(), end) == end;
}
