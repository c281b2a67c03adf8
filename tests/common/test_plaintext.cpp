/*
 * Checks how stored HTML becomes plain text with line breaks, and that decoding entities alone
 * leaves the tags in place.
 */
#include "common/PlainText.h"

#include <gtest/gtest.h>

namespace {

TEST(PlainText, StoredHtmlBecomesTheTextAsWritten)
{
    struct Case {
        const char* html;
        const char* text;
    };
    // Text that is not empty ends in one newline, while breaks without text give nothing. Source
    // line breaks become blanks, unknown or unfinished entities stay as written, and NUL or a
    // surrogate becomes U+FFFD.
    const Case cases[] = {
        {"Fish &amp; chips<br>second line", "Fish & chips\nsecond line\n"},
        {"one<br><br>three", "one\n\nthree\n"},
        {"<p>First paragraph</p><p>Second</p>", "First paragraph\n\nSecond\n"},
        {"a &lt;b&gt; &quot;c&quot; &#39;d&#39; &#x20AC; &#233; &nbsp;x", "a <b> \"c\" 'd' \u20AC \u00E9  x\n"},
        {"<b>bold</b> and <a href=\"http://x.example/\" target=\"_new\">link</a>", "bold and link\n"},
        {"<script>alert(1)</script>text<style>p{}</style>", "text\n"},
        {"<!-- note -->kept", "kept\n"},
        {"a < b and c > d", "a < b and c > d\n"},
        {"&unknown; &amp &#xZZ;", "&unknown; &amp &#xZZ;\n"},
        {"&#0;&#xD800;", "\uFFFD\uFFFD\n"},
        {"<ul><li>one</li><li>two</li></ul>", "one\ntwo\n"},
        {"line\r\nwrapped in source", "line wrapped in source\n"},
        {"", ""},
        {"<br><br><p></p>", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PlainTextFromHtml(QString::fromUtf8(c.html)).toStdString(), std::string(c.text)) << c.html;
}

TEST(PlainText, EntitiesAloneAreDecoded)
{
    EXPECT_EQ(DecodeHtmlEntities(QStringLiteral("<b>&amp;&lt;</b>")), QStringLiteral("<b>&<</b>"));
}

}   // namespace
