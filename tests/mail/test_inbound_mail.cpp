/*
 * Tests the reading of a spooled mail into its envelope, headers, addresses and plain text. The
 * text goes through ParseInboundMail in one call, and the checks then look at the fields of the
 * InboundMail it returns. Header word decoding and address list parsing are also tested on their
 * own, through DecodeHeaderWords and ParseAddressList. The later tests cover how bodies in
 * different encodings and nested parts come down to one text and a count of dropped parts.
 */
#include "server/mail/InboundMail.h"

#include <gtest/gtest.h>

namespace {

// Puts the two envelope lines of a spool file ahead of the message. The argument continues the
// same header block, so it must supply the blank line itself if the mail is to have a body.
QByteArray spooled(const QByteArray& headersAndBody)
{
    return "Return-Path: <alice@example.org>\r\n"
           "Received: From client ([127.0.0.1]) by pxSMTP; Tue, 15 Dec 2026 02:00:00 +0000\r\n"
        + headersAndBody;
}

TEST(InboundMail, ReadsEnvelopeHeadersAndText)
{
    const InboundMail m = ParseInboundMail(spooled(
        "From: \"Alice A.\" <alice@example.org>\r\n"
        "To: General <general@localhost>, other@elsewhere.net\r\n"
        "Subject: Hello\r\n"
        "  there\r\n"
        "\r\n"
        "Line one\r\nLine two\r\n"));
    EXPECT_TRUE(m.hasReturnPath);
    EXPECT_EQ(m.returnPath, "alice@example.org");
    EXPECT_TRUE(m.spoolReceived.startsWith("From client ([127.0.0.1])"));
    // The leading Received line is kept apart in spoolReceived, so a lookup among the message's
    // own headers does not find it.
    EXPECT_FALSE(m.hasHeader("Received"));
    EXPECT_EQ(m.toAddresses, QStringList({"general@localhost", "other@elsewhere.net"}));
    EXPECT_EQ(m.from, "\"Alice A.\" <alice@example.org>");
    EXPECT_EQ(m.fromAddress, "alice@example.org");
    // The folded header is joined: the line break and the two spaces after it become a single
    // space.
    EXPECT_EQ(m.subject, "Hello there");
    EXPECT_TRUE(m.hasBody);
    // Breaks between lines stay as CRLF, while the one that ends the body is cut off.
    EXPECT_EQ(m.text, "Line one\r\nLine two");
}

TEST(InboundMail, NullSenderAndMissingParts)
{
    const InboundMail m = ParseInboundMail(
        "Return-Path: <>\r\nReceived: x\r\nFrom: a@b.c\r\nSubject: no body follows\r\n");
    // An empty reverse path still counts as present, so "<>" can be told from a mail that has no
    // Return-Path at all.
    EXPECT_TRUE(m.hasReturnPath);
    EXPECT_TRUE(m.returnPath.isEmpty());
    // The input ends after the Subject line with no blank line, which means no body, as opposed to
    // an empty one.
    EXPECT_FALSE(m.hasBody);
    EXPECT_FALSE(m.hasHeader("To"));
    EXPECT_TRUE(m.text.isEmpty());
}

// A header is matched by its whole name at a line start, only in the header
// part, and the first one counts.
TEST(InboundMail, HeadersCannotBeForgedFromTheBody)
{
    const InboundMail m = ParseInboundMail(spooled(
        "From: alice@example.org\r\n"
        "X-Reply-From: mallory@evil.test\r\n"
        "From: mallory@evil.test\r\n"
        "To: general@localhost\r\n"
        "Subject: hi\r\n"
        "Content-Type: text/plain\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n"
        "text=0D=0AFrom: mallory@evil.test=0D=0A\r\n"
        "From: bob@example.org\r\n"));
    EXPECT_EQ(m.fromAddress, "alice@example.org");
    // The two are alice's and the second From header. X-Reply-From is another name, and the From
    // lines in the body are text, including the one that appears only after decoding.
    EXPECT_EQ(m.allHeaders("From").size(), 2);
    EXPECT_TRUE(m.text.contains("From: mallory@evil.test"));
}

TEST(InboundMail, QuotedPrintableInAHeaderIsNotDecoded)
{
    const InboundMail m = ParseInboundMail(spooled(
        "From: alice@example.org\r\n"
        "Subject: a=0D=0AFrom: mallory@evil.test\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\nbody\r\n"));
    // Content-Transfer-Encoding applies to the body alone. Decoding the subject by it would turn
    // =0D=0A into a line break followed by what looks like a From header.
    EXPECT_EQ(m.subject, "a=0D=0AFrom: mallory@evil.test");
    EXPECT_EQ(m.fromAddress, "alice@example.org");
}

TEST(InboundMail, EncodedWordsAndCharsets)
{
    // In Q encoding an underscore is a space. The space between two adjacent encoded words
    // vanishes, giving "ab", but one beside plain text stays. An unknown encoding letter or an
    // unfinished word comes back unchanged. Raw bytes are read as UTF-8, and a lone E9, which is
    // not valid UTF-8, as the Latin-1 letter.
    struct Case {
        QByteArray raw;
        QString decoded;
    } cases[] = {
        {"=?UTF-8?B?SGVsbG8gw6l0w6k=?=", QString::fromUtf8("Hello \u00e9t\u00e9")},
        {"=?iso-8859-1?Q?caf=E9_cr=E8me?=", QString::fromUtf8("caf\u00e9 cr\u00e8me")},
        {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
        {"Re: =?utf-8?q?x?= tail", "Re: x tail"},
        {"=?windows-1252?Q?=80_5?=", QString::fromUtf8("\u20ac 5")},
        {"=?utf-8?x?bad?=", "=?utf-8?x?bad?="},
        {"=?broken", "=?broken"},
        {"plain \xc3\xa9", QString::fromUtf8("plain \u00e9")},
        {"latin \xe9", QString::fromUtf8("latin \u00e9")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeHeaderWords(c.raw), c.decoded) << c.raw.constData();
}

TEST(InboundMail, SubjectHasNoLineBreaksAndIsCut)
{
    const InboundMail m = ParseInboundMail(spooled(
        "From: a@b.c\r\nSubject: =?utf-8?q?one=0D=0ATo:_x@y.z?=\r\n\r\nbody"));
    EXPECT_EQ(m.subject, "one  To: x@y.z");
    const InboundMail longOne = ParseInboundMail(spooled("Subject: " + QByteArray(400, 'x') + "\r\n\r\nb"));
    EXPECT_EQ(longOne.subject.size(), 255);
}

TEST(InboundMail, AddressLists)
{
    struct Case {
        QString value;
        QStringList addresses;
    } cases[] = {
        {"general@localhost", {"general@localhost"}},
        {"\"Doe, John\" <john@x.org>, jane@y.org (Jane)", {"john@x.org", "jane@y.org"}},
        {"<general.42@localhost>", {"general.42@localhost"}},
        {"team: a@b.c, d@e.f;", {"a@b.c", "d@e.f"}},
        {"", {}},
        {"general@loca\rlhost, ok@x.org", {"ok@x.org"}},   // a control character makes no address
        {"<a@b.c\x01>", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseAddressList(c.value), c.addresses) << c.value.toStdString();
}

TEST(InboundMail, BodiesPerPart)
{
    struct Case {
        const char* name;
        // The base64 sample is split after \x9f because a hex escape takes in all hex digits that
        // follow, and the next letter, e, is one.
        QByteArray mail;
        QString text;
        // Counts parts removed as attachments, a text/plain part marked as an attachment among
        // them. The HTML twin of a plain part in multipart/alternative is not counted, since its
        // content is already there as text.
        int dropped;
    } cases[] = {
        {"base64 utf-8",
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
             + QByteArray("Gr\xc3\xbc\xc3\x9f"
                          "e\r\n")
                   .toBase64()
             + "\r\n",
         QString::fromUtf8("Gr\u00fc\u00dfe"), 0},
        {"qp latin-1 soft break",
         "Content-Type: text/plain; charset=\"ISO-8859-1\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "sch=F6n und la=\r\nng\r\n",
         QString::fromUtf8("sch\u00f6n und lang"), 0},
        {"8-bit utf-8 without headers", "\r\n\xe2\x82\xac ok\n second\n", QString::fromUtf8("\u20ac ok\r\n second"), 0},
        {"multipart with attachment",
         "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\npreamble\r\n--XX\r\n"
         "Content-Type: text/plain\r\n\r\nthe text\r\n--XX\r\n"
         "Content-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--XX--\r\n",
         "the text\r\n\r\n(File attachment removed)", 1},
        {"alternative keeps plain, drops nothing",
         "Content-Type: multipart/alternative; boundary=b1\r\n\r\n--b1\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nplain one\r\n--b1\r\n"
         "Content-Type: text/html\r\n\r\n<p>html one</p>\r\n--b1--\r\n",
         "plain one", 0},
        {"html only becomes text",
         "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Hi <b>there</b></p><script>x()</script><p>&amp; bye</p>",
         "Hi there\r\n\r\n& bye", 0},
        {"nested mixed/alternative with image",
         "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
         "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n"
         "Content-Type: text/html\r\n\r\n<div>only html</div>\r\n--i--\r\n--o\r\n"
         "Content-Type: image/png\r\nContent-Disposition: attachment; filename=x.png\r\n\r\niVBO\r\n--o--\r\n",
         "only html\r\n\r\n(File attachment removed)", 1},
        {"text attachment is not the text",
         "Content-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\n"
         "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"notes.txt\"\r\n\r\nsecret\r\n--z\r\n"
         "Content-Type: text/plain\r\n\r\nvisible\r\n--z--\r\n",
         "visible\r\n\r\n(File attachment removed)", 1},
        {"unterminated multipart keeps the last part",
         "Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\nContent-Type: text/plain\r\n\r\nlast part",
         "last part", 0},
    };
    for (const Case& c : cases) {
        // Each case carries on the header block begun here, so one with no further headers starts
        // with the blank line itself.
        const InboundMail m = ParseInboundMail(spooled("From: a@b.c\r\nTo: l@h\r\nSubject: s\r\n" + c.mail));
        EXPECT_EQ(m.text, c.text) << c.name;
        EXPECT_EQ(m.droppedParts, c.dropped) << c.name;
    }
}

TEST(InboundMail, DeepNestingStops)
{
    // Builds 50 multiparts, each opened inside the one before and none closed, with the text in
    // the innermost. The first Content-Type belongs to the mail itself, the next to its first
    // part, and so on.
    QByteArray body;
    for (int i = 0; i < 50; ++i)
        body += "Content-Type: multipart/mixed; boundary=b" + QByteArray::number(i) + "\r\n\r\n--b"
            + QByteArray::number(i) + "\r\n";
    body += "Content-Type: text/plain\r\n\r\ndeep\r\n";
    const InboundMail m = ParseInboundMail(spooled("From: a@b.c\r\n" + body));
    // Holds only while the parser's nesting limit is below 50; the exact limit is not fixed here.
    EXPECT_FALSE(m.text.contains("deep"));
}

}   // namespace
