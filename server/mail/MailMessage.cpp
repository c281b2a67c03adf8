/*
 * Builds the text of an outgoing mail message and reads the address lists that go into it. Build
 * writes the headers first, then either one text body or a multipart body with a file. Free text
 * reaches a header through HeaderSafe, which takes out line breaks, and then mostly through
 * EncodeText or a quoted display name. Addresses go through ParseAddressList, which splits at
 * commas and keeps the parts that CheckMailAddress accepts. Body text gets CR LF line ends before
 * its transfer encoding is chosen, and the functions share no mutable state.
 */
#include "MailMessage.h"
#include "common/MailText.h"

#include <QLocale>
#include <QRandomGenerator>

#include <algorithm>
#include <QRegularExpression>

namespace MailText {

namespace {

// True for characters 0x20 to 0x7e only, so a tab or line break fails. Empty text passes, which
// makes EncodeText return it as it is.
bool isPrintableAscii(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    return true;
}

// The parts of a list split at commas that are outside double quotes and
// angle brackets.
QStringList splitList(const QString& text)
{
    QStringList parts;
    QString current;
    bool quoted = false;
    int angle = 0;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Inside quotes a backslash and the character after it are copied as a pair, so an escaped
        // quote mark does not end the quoted name and expose a comma behind it.
        if (c == QLatin1Char('\\') && quoted && i + 1 < text.size()) {
            current += c;
            current += text.at(++i);
            continue;
        }
        // A stray ">" is not counted: a negative depth would stop every later comma from
        // splitting. An unclosed quote or "<" keeps the rest of the text in one part.
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        else if (!quoted && c == QLatin1Char('<'))
            ++angle;
        else if (!quoted && c == QLatin1Char('>') && angle > 0)
            --angle;
        if (c == QLatin1Char(',') && !quoted && angle == 0) {
            parts << current;
            current.clear();
            continue;
        }
        current += c;
    }
    parts << current;
    return parts;
}

QString unquote(QString display)
{
    display = display.trimmed();
    // The size check keeps a lone quote mark, which both starts and ends the text, from being
    // taken as a pair.
    if (display.size() >= 2 && display.startsWith(QLatin1Char('"')) && display.endsWith(QLatin1Char('"'))) {
        display = display.mid(1, display.size() - 2);
        display.replace(QStringLiteral("\\\""), QStringLiteral("\""));
        display.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    }
    return display.trimmed();
}

// A display name as header text: quoted when plain ASCII, encoded-words
// otherwise.
QByteArray displayPhrase(const QString& display)
{
    const QString safe = HeaderSafe(display);
    if (!isPrintableAscii(safe))
        return EncodeText(safe);
    QString quoted = safe;
    // Backslashes are doubled before quote marks are escaped; in the other order the backslash
    // added for a quote mark would itself be doubled. Ann "X" becomes "Ann \"X\"".
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return '"' + quoted.toLatin1() + '"';
}

QByteArray formatAddress(const Address& a)
{
    if (a.display.isEmpty())
        return a.address.toLatin1();
    return displayPhrase(a.display) + " <" + a.address.toLatin1() + '>';
}

QByteArray formatList(const QList<Address>& list)
{
    QByteArray out;
    for (const Address& a : list) {
        // One address a line: the line end is followed by a space, which marks the next line as a
        // continuation of the same header.
        if (!out.isEmpty())
            out += ",\r\n ";
        out += formatAddress(a);
    }
    return out;
}

// A header whose value is an address list when it holds addresses, else
// display text.
QByteArray addressHeader(const char* name, const QString& value)
{
    // No refusal list is passed, so when at least one address is good the bad parts are dropped
    // silently. The text form is used only when no part is an address.
    const QList<Address> list = ParseAddressList(value);
    if (!list.isEmpty())
        return QByteArray(name) + ": " + formatList(list) + "\r\n";
    return QByteArray(name) + ": " + EncodeText(HeaderSafe(value).trimmed()) + "\r\n";
}

bool reservedHeader(const QString& name)
{
    // Names are held in lower case because the lookup lowers its argument. Most are headers that
    // Build writes itself and must not appear twice; Bcc, Sender and Return-Path are kept out
    // although Build writes none.
    static const QStringList reserved = {
        QStringLiteral("from"), QStringLiteral("to"), QStringLiteral("cc"), QStringLiteral("bcc"),
        QStringLiteral("reply-to"), QStringLiteral("subject"), QStringLiteral("date"), QStringLiteral("message-id"),
        QStringLiteral("mime-version"), QStringLiteral("content-type"), QStringLiteral("content-transfer-encoding"),
        QStringLiteral("sender"), QStringLiteral("return-path")};
    return reserved.contains(name.toLower());
}

}   // namespace

// Returns the accepted addresses in their order in the text, duplicates included. Refused parts
// are left out and reported through `refused`, which may be null.
QList<Address> ParseAddressList(const QString& text, QList<RefusedAddress>* refused)
{
    QList<Address> out;
    const auto refuse = [refused](const QString& part, const QString& reason) {
        // Only a part with an "@" is reported, so plain words such as a list's title vanish
        // without a refusal.
        if (refused && part.contains(QLatin1Char('@')))
            refused->append(RefusedAddress{part, reason});
    };
    for (const QString& rawPart : splitList(text)) {
        // Trimming comes before the control character test, so a line break around a part does no
        // harm while one inside it refuses the part. Empty parts, as in "a@x,,b@y", are skipped.
        const QString part = rawPart.trimmed();
        if (part.isEmpty())
            continue;
        // A part with control characters or several bracketed addresses is
        // not an address we can trust. Brackets inside a quoted display
        // name are text.
        int open = -1, close = -1, opens = 0, closes = 0;
        bool quoted = false;
        for (int i = 0; i < part.size(); ++i) {
            const QChar c = part.at(i);
            if (quoted && c == QLatin1Char('\\')) {
                ++i;
                continue;
            }
            if (c == QLatin1Char('"'))
                quoted = !quoted;
            else if (!quoted && c == QLatin1Char('<'))
                open = i, ++opens;
            else if (!quoted && c == QLatin1Char('>'))
                close = i, ++closes;
        }
        if (opens > 1 || closes > 1) {
            refuse(part, QStringLiteral("Several addresses in angle brackets."));
            continue;
        }
        if (std::any_of(part.begin(), part.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; })) {
            refuse(part, QStringLiteral("The address holds a control character or a line break."));
            continue;
        }
        Address a;
        QString address = part;
        // Without a pair of brackets in the right order the whole part is checked as the address
        // and the display name stays empty.
        if (open >= 0 && close > open) {
            address = part.mid(open + 1, close - open - 1).trimmed();
            a.display = unquote(part.left(open));
        }
        const MailAddress checked = CheckMailAddress(address);
        if (!checked.ok()) {
            refuse(address.contains(QLatin1Char('@')) ? address : part, checked.refusal);
            continue;
        }
        a.address = checked.address;
        out << a;
    }
    return out;
}

// Makes text fit for one header line: CR, LF, NUL and tab each become a space, other control
// characters are dropped. Without it a line break in a subject could start a new header. CR LF
// leaves two spaces.
QString HeaderSafe(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u == '\r' || u == '\n' || u == 0)
            out += QLatin1Char(' ');
        else if (u == '\t')
            out += QLatin1Char(' ');
        else if (u < 0x20 || u == 0x7f)
            continue;
        else
            out += c;
    }
    return out;
}

QByteArray EncodeText(const QString& text)
{
    if (isPrintableAscii(text))
        return text.toLatin1();
    // Encoded-words of at most 45 bytes of UTF-8 each (60 characters of
    // base64 plus the markers stay under 76), cut between characters.
    QByteArray out;
    QByteArray chunk;
    const auto flush = [&] {
        if (chunk.isEmpty())
            return;
        if (!out.isEmpty())
            out += "\r\n ";
        out += "=?UTF-8?B?" + chunk.toBase64() + "?=";
        chunk.clear();
    };
    for (int i = 0; i < text.size(); ++i) {
        QString one(text.at(i));
        // Both halves of a surrogate pair are converted together, since neither half alone is a
        // character that UTF-8 can hold.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size())
            one += text.at(++i);
        const QByteArray bytes = one.toUtf8();
        // Flushed before the limit is passed: fifteen characters of three bytes fill a word
        // exactly (45), and the sixteenth starts the next.
        if (chunk.size() + bytes.size() > 45)
            flush();
        chunk += bytes;
    }
    flush();
    return out;
}

QByteArray NormaliseLineEnds(const QByteArray& text)
{
    // Copied a run of plain bytes at a time: a list copy's text passes here
    // whole for every copy.
    QByteArray out;
    out.reserve(text.size() + text.size() / 32);
    const char* p = text.constData();
    const char* const end = p + text.size();
    while (p < end) {
        const char* q = p;
        while (q < end && *q != '\r' && *q != '\n')
            ++q;
        out.append(p, q - p);
        if (q == end)
            break;
        out.append("\r\n", 2);
        // CR LF is stepped over as one line end, a lone CR or LF as one each, so "a\r\r\nb" gives
        // two line ends.
        p = q + (*q == '\r' && q + 1 < end && q[1] == '\n' ? 2 : 1);
    }
    return out;
}

namespace {

QByteArray base64Lines(const QByteArray& bytes)
{
    const QByteArray b64 = bytes.toBase64();
    QByteArray out;
    // Each line of 76 characters gains two bytes, one for every 38, and the last 2 cover a short
    // final line.
    out.reserve(b64.size() + b64.size() / 38 + 2);
    for (qsizetype i = 0; i < b64.size(); i += 76) {
        out.append(b64.constData() + i, qMin<qsizetype>(76, b64.size() - i));
        out.append("\r\n", 2);
    }
    return out;
}

// The text in UTF-8 with CR LF line ends, as it is (7bit) when it is ASCII
// with short lines, else in base64; always ending in CR LF.
QByteArray textBody(const QString& text, QByteArray* encoding)
{
    QByteArray body = NormaliseLineEnds(text.toUtf8());
    bool plain = true;
    int lineLength = 0;
    for (const char c : body) {
        if (uchar(c) > 0x7e || c == 0) {
            plain = false;
            break;
        }
        // The CR of a line end is counted too, so a line of 997 characters stays 7bit and one of
        // 998 before its CR LF goes to base64.
        lineLength = c == '\n' ? 0 : lineLength + 1;
        if (lineLength > 998) {
            plain = false;
            break;
        }
    }
    if (plain) {
        *encoding = "7bit";
        if (!body.endsWith("\r\n"))
            body += "\r\n";
        return body;
    }
    *encoding = "base64";
    return base64Lines(body);
}

}   // namespace

// Returns the whole message, headers and body. `envelopeFrom` is used only when the From field
// holds no valid address, and `domain` only in the Message-ID.
QByteArray Build(const Fields& f, const QString& envelopeFrom, const QString& domain, const QDateTime& now)
{
    QByteArray head;
    const int offset = now.offsetFromUtc() / 60;
    // The sign is printed apart from the digits, because an offset of -30 minutes has zero hours
    // and would lose it: it gives "-0030", and -210 gives "-0330".
    const QString zone = QString::asprintf("%c%02d%02d", offset < 0 ? '-' : '+', qAbs(offset) / 60, qAbs(offset) % 60);
    // The C locale keeps day and month names in English, as mail dates require, whatever the
    // server's language.
    head += "Date: " + QLocale::c().toString(now, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss ")).toLatin1() + zone.toLatin1()
        + "\r\n";

    const QList<Address> from = ParseAddressList(f.from);
    if (!from.isEmpty()) {
        head += "From: " + formatList(from) + "\r\n";
    } else {
        // The field's text becomes the display name in front of the envelope address. Its outer
        // quotes come off first, as formatAddress adds its own.
        const QString display = unquote(HeaderSafe(f.from));
        Address a{display, envelopeFrom};
        head += "From: " + formatAddress(a) + "\r\n";
    }
    head += addressHeader("To", f.to);
    if (!HeaderSafe(f.cc).trimmed().isEmpty())
        head += addressHeader("Cc", f.cc);
    const QList<Address> replyTo = ParseAddressList(f.replyTo);
    if (!replyTo.isEmpty())
        head += "Reply-To: " + formatList(replyTo) + "\r\n";
    head += "Subject: " + EncodeText(HeaderSafe(f.subject)) + "\r\n";

    QByteArray id(16, '\0');
    // Four 32-bit words fill the 16 bytes exactly; the count must follow the array's size.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(id.data()), 4);
    head += "Message-ID: <" + id.toHex() + '.' + QByteArray::number(now.toMSecsSinceEpoch()) + '@'
        + (domain.isEmpty() ? QByteArray("localhost") : domain.toLatin1()) + ">\r\n";
    head += "MIME-Version: 1.0\r\n";
    // The content decides, not the name: an attachment of zero bytes gives a plain text message.
    const bool mixed = !f.attachment.isEmpty();
    QByteArray encoding;
    // The body and file are encoded before the Content-Type is written, because the boundary has
    // to be checked against the bytes that will be sent.
    const QByteArray body = textBody(f.text, &encoding);
    const QByteArray file = mixed ? base64Lines(f.attachment) : QByteArray();
    QByteArray boundary;
    if (mixed) {
        // Draws again until the boundary occurs in neither part. Base64 has no "_", so only a 7bit
        // text can ever clash.
        do {
            QByteArray random(12, '\0');
            QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()), 3);
            boundary = "=_px_" + random.toHex();
        } while (body.contains(boundary) || file.contains(boundary));
        head += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n";
    } else {
        head += "Content-Type: text/plain; charset=UTF-8\r\n";
    }

    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
    for (const QString& rawLine : f.otherHeaders.split(lineEnd)) {
        const int colon = rawLine.indexOf(QLatin1Char(':'));
        // Skips lines without a colon and lines that begin with one, which have no name.
        if (colon <= 0)
            continue;
        const QString name = rawLine.left(colon).trimmed();
        static const QRegularExpression token(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9\\-]*$"));
        // Names must be letters, digits and hyphens, and none of the reserved ones, so extra
        // headers cannot replace or repeat those written above.
        if (!token.match(name).hasMatch() || reservedHeader(name))
            continue;
        head += name.toLatin1() + ": " + EncodeText(HeaderSafe(rawLine.mid(colon + 1)).trimmed()) + "\r\n";
    }

    if (!mixed) {
        head += "Content-Transfer-Encoding: " + encoding + "\r\n";
        return head + "\r\n" + body;
    }
    QByteArray name = HeaderSafe(f.attachmentName).toUtf8();
    // A quote mark would end the quoted file name and a backslash would escape the character after
    // it, so both become "_".
    name.replace('"', '_');
    name.replace('\\', '_');
    QByteArray out = head + "\r\nThis is a multi-part message in MIME format.\r\n";
    out += "--" + boundary + "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: " + encoding
        + "\r\n\r\n" + body;
    // The line end before a delimiter belongs to the delimiter (RFC 2046):
    // one more keeps each part's own last line end.
    out += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream; name=\"" + name
        + "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n"
        + file;
    // The two hyphens after the boundary mark the end of the last part.
    out += "\r\n--" + boundary + "--\r\n";
    return out;
}

}
