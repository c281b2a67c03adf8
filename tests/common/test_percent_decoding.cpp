// The three readings of percent-encoded text.
#include "common/PercentDecoding.h"

#include <QUrl>

#include <gtest/gtest.h>

namespace {

// Links, cookies and attachment locations were decoded by
// QUrl::fromPercentEncoding: the Escapes reading gives its answers, bad
// escapes, bytes that are not UTF-8 and null texts included.
TEST(PercentDecodingTest, EscapesDecodeAsQUrlDid)
{
    // The length is given because the bytes include NUL, where a C string would end. Repeating the
    // percent sign makes escapes, whole and broken, frequent.
    const QByteArray alphabet("%%%++aFz09 \xc3\xa9\xff\x80\x00", 17);
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    quint32 seed = 11;
    const auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    for (int round = 0; round < 20000; ++round) {
        QByteArray text;
        const int length = int(next() % 16);
        for (int i = 0; i < length; ++i)
            text += alphabet.at(qsizetype(next() % quint32(alphabet.size())));
        const QString want = QUrl::fromPercentEncoding(text);
        const QString got = PercentDecoded(text, PercentReading::Escapes);
        ASSERT_EQ(got, want) << text.toHex().constData();
        // QString treats null and empty as equal, so the null state needs its own check.
        ASSERT_EQ(got.isNull(), want.isNull()) << text.toHex().constData();
    }
    EXPECT_EQ(PercentDecoded(QByteArray(), PercentReading::Escapes).isNull(), QUrl::fromPercentEncoding(QByteArray()).isNull());
}

TEST(PercentDecodingTest, ReadingsOfBadInput)
{
    // Form alone turns a plus into a blank. Lenient differs on bad input: it keeps %zz, reduces %%
    // to one sign, and reads the lone byte E9 as é, where the other readings give U+FFFD.
    struct Case {
        const char* in;
        const char* form;
        const char* escapes;
        const char* lenient;
    } cases[] = {
        {"a+b%20c", "a b c", "a+b c", "a+b c"},
        {"100%%", "100%%", "100%%", "100%"},
        {"%zz!", "\xef\xbf\xbd!", "\xef\xbf\xbd!", "%zz!"},
        {"%4", "%4", "%4", "%4"},
        {"%E9t%C3%A9", "\xef\xbf\xbdt\xc3\xa9", "\xef\xbf\xbdt\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const Case& c : cases) {
        const QByteArray in(c.in);
        EXPECT_EQ(PercentDecoded(in, PercentReading::Form), QString::fromUtf8(c.form)) << c.in;
        EXPECT_EQ(PercentDecoded(in, PercentReading::Escapes), QString::fromUtf8(c.escapes)) << c.in;
        EXPECT_EQ(PercentDecoded(in, PercentReading::Lenient), QString::fromUtf8(c.lenient)) << c.in;
    }
}

}   // namespace
