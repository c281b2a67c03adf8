/*
 * Runs the shared text helpers on literal inputs and compares what comes back: replacing, tag
 * parsing, URL linking, HTML escaping, mail addresses, wrapping and case-insensitive search. Many
 * tests walk a table of cases and print the failing input. Several helpers change their argument
 * and return it too, so their tests hold a named copy and look at both. The temporary password
 * tests share a fixture that points the registry at a fresh file and puts the earlier one back
 * afterwards. The last two tests take Qt's own search as the reference.
 */
#include "QtPrinters.h"
#include "common/Registry.h"
#include "common/RuntimeError.h"
#include "common/Html.h"
#include "common/MailText.h"
#include "common/Passwords.h"
#include "common/Text.h"
#include "common/TextFiles.h"

#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>
#include <random>

namespace {

// Expected when TempPassCharSet is absent or "0". It has to follow the default that
// MakeTempPassword falls back to.
const QString kDefaultSet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");

// True for an empty text as well, so the callers check the size separately. The comparison
// respects case: a lower-case letter fails against kDefaultSet.
bool allCharsIn(const QString& text, const QString& set)
{
    for (QChar c : text)
        if (!set.contains(c))
            return false;
    return true;
}

// ---------------------------------------------------------------- ReplaceStr

TEST(StringsTest, ReplaceStrReplacesEveryOccurrenceIgnoringCase)
{
    struct Case {
        const char* text;
        const char* find;
        const char* repl;
        const char* expected;
    };
    // Hits are taken from left to right in the text as it was. "banana" has three of them and
    // grows from six characters to nine. If inserted text were searched too, replacements that
    // contain the sought text, such as "b" to "xbx", would never come to an end.
    const Case cases[] = {
        {"banana", "a", "aa", "baanaanaa"},   // doubling ends, each once
        {"A-a-A", "a", "aa", "aa-aa-aa"},     // case ignored
        {"<PX-NAME> <px-name> <Px-Name>!", "<px-name>", "Bob", "Bob Bob Bob!"},
        {"aaa", "aa", "X", "Xa"},       // search goes on behind the hit
        {"abc", "b", "xbx", "axbxc"},   // inserted text not searched
        {"abc", "z", "y", "abc"},
        {"abc", "", "y", "abc"},   // empty find: unchanged
        {"", "a", "b", ""},
        {"ab", "ab", "", ""},
    };
    for (const auto& c : cases) {
        QString text = QString::fromUtf8(c.text);
        const QString result = ReplaceStr(text, QString::fromUtf8(c.find), QString::fromUtf8(c.repl));
        EXPECT_EQ(result, QString::fromUtf8(c.expected)) << c.text << " / " << c.find;
        EXPECT_EQ(text, result) << "caller's text holds the result";
    }
}

TEST(StringsTest, ReplaceStrFoldsCaseBeyondAscii)
{
    // The sought "äRG" matches "ÄRG" and "ärg" alike, so both words lose three letters and keep
    // their own endings, "ER" and "er". Folding limited to ASCII would find neither, as the first
    // letter is an umlaut.
    QString text = QStringLiteral("ÄRGER ärger");
    EXPECT_EQ(ReplaceStr(text, QStringLiteral("äRG"), "x"), QStringLiteral("xER xer"));
}

// ------------------------------------------------------------------ ParseTag

TEST(StringsTest, ParseTagReadsQuotedAttributesAndLeavesBareTag)
{
    struct Case {
        const char* tmpl;
        const char* tagStart;
        const char* expectedTmpl;
        QStringList expectedPairs;   // key, value, key, value, ...
    };
    // A successful parse moves the attributes out of the template into the collection. What stays
    // behind is the bare tag in the spelling of tagStart, one fixed text that a later replace can
    // look for, whatever blanks, line breaks or attributes the template had there.
    const Case cases[] = {
        {"<h1><PX-TITLE new=\"New\" all=\"All\"></h1>", "<PX-TITLE", "<h1><PX-TITLE></h1>", {"new", "New", "all", "All"}},
        // letter case of the tag ignored, the caller's tagStart written back
        {"x<px-title  a=\"\"   b=\"2 3\">y", "<PX-TITLE", "x<PX-TITLE>y", {"a", "", "b", "2 3"}},
        // attributes over several lines
        {"<px-next\n  label=\"Next\"\n  size=\"5\">", "<PX-NEXT", "<PX-NEXT>", {"label", "Next", "size", "5"}},
        // a ">" inside a quoted value does not close the tag
        {"<PX-IF test=\"a>b\">rest", "<PX-IF", "<PX-IF>rest", {"test", "a>b"}},
        // no tag: nothing changes
        {"<h1>Title</h1>", "<PX-TITLE", "<h1>Title</h1>", {}},
        // a bare tag keeps every character after its ">"
        {"<PX-TITLE>abc", "<PX-TITLE", "<PX-TITLE>abc", {}},
        {"<PX-TITLE x>abc", "<PX-TITLE", "<PX-TITLE>abc", {}},
        // a bare tag does not reach into the next tag's attributes
        {"<PX-TITLE> <a href=\"u\">link</a>", "<PX-TITLE", "<PX-TITLE> <a href=\"u\">link</a>", {}},
        // only the first tag of the kind
        {"<PX-T a=\"1\"><PX-T a=\"2\">", "<PX-T", "<PX-T><PX-T a=\"2\">", {"a", "1"}},
        // no closing ">" at all: not a tag
        {"<PX-T a=\"1\"", "<PX-T", "<PX-T a=\"1\"", {}},
    };
    for (const auto& c : cases) {
        QString tmpl = QString::fromUtf8(c.tmpl);
        KeyedCollection<QString> attrs;
        ParseTag(tmpl, QString::fromUtf8(c.tagStart), attrs);
        EXPECT_EQ(tmpl, QString::fromUtf8(c.expectedTmpl)) << c.tmpl;
        // Flattening the collection compares keys, values and their order in one go, so the
        // attributes must come out in the order in which they stand in the tag.
        QStringList pairs;
        for (const auto& e : attrs)
            pairs << e.key << e.value;
        EXPECT_EQ(pairs, c.expectedPairs) << c.tmpl;
    }
}

TEST(StringsTest, ParseTagKeysIgnoreCase)
{
    QString tmpl = QStringLiteral("<PX-SCRIPT Language=\"JScript\">");
    KeyedCollection<QString> attrs;
    ParseTag(tmpl, QStringLiteral("<px-script"), attrs);
    // The key was stored as "Language" and has to be found in two other spellings. This is an
    // assertion, so item() is not reached when the key is missing.
    ASSERT_TRUE(attrs.contains(QStringLiteral("LANGUAGE")));
    EXPECT_EQ(attrs.item(QStringLiteral("language")), QStringLiteral("JScript"));
}

TEST(StringsTest, ParseTagStopsAtUnquotedOrDuplicateAttribute)
{
    struct Case {
        const char* tmpl;
        QStringList expectedPairs;
    };
    // A failed parse leaves the template whole, yet the pairs read up to then remain in the
    // collection, so a filled collection is no sign of success. In the second case "A" counts as a
    // duplicate because keys ignore case, and the "c" behind it is never read.
    const Case cases[] = {
        // an unquoted value runs to the end of the attributes, then the parse stops
        {"<PX-T a=\"1\" b=2 c=\"3\">z", {"a", "1", "b", "2 c=\"3\""}},
        // the second "a" is refused; what came before stays
        {"<PX-T a=\"1\" A=\"2\" c=\"3\">z", {"a", "1"}},
    };
    for (const auto& c : cases) {
        const QString original = QString::fromUtf8(c.tmpl);
        QString tmpl = original;
        KeyedCollection<QString> attrs;
        ParseTag(tmpl, QStringLiteral("<PX-T"), attrs);
        EXPECT_EQ(tmpl, original) << "template unchanged on failure";
        QStringList pairs;
        for (const auto& e : attrs)
            pairs << e.key << e.value;
        EXPECT_EQ(pairs, c.expectedPairs) << c.tmpl;
    }
}

// -------------------------------------------------------------- AutoLinkUrls

QString link(const char* url)
{
    // One arg() call fills both places of %1, the address and the visible text. The text goes in
    // as it stands, so a case with "&" in its address must pass it escaped already, as
    // "?a=1&amp;b=2" does below.
    return QStringLiteral("<a target=_new rel=\"noopener\" href=\"%1\">%1</a>").arg(QString::fromUtf8(url));
}
QString img(const char* url) { return QStringLiteral("<img src=\"%1\">").arg(QString::fromUtf8(url)); }

TEST(StringsTest, AutoLinkUrlsLinksAddressesOutsideTags)
{
    struct Case {
        QString text;
        bool links;
        bool images;
        QString expected;
    };
    const Case cases[] = {
        {"see http://a.com/x, then", true, false, "see " + link("http://a.com/x") + ", then"},
        {"http://a.com/x,y", true, false, link("http://a.com/x,y")},   // comma kept
        {"http://start.com and ftp://end.org", true, false,
         link("http://start.com") + " and " + link("ftp://end.org")},
        {"line\nHTTPS://a.b\r\nnext", true, false, "line\n" + link("HTTPS://a.b") + "\r\nnext"},
        {"x\thttp://a.b\tz", true, false, "x\t" + link("http://a.b") + "\tz"},
        {"a http://a.b<br>", true, false, "a " + link("http://a.b") + "<br>"},
        {"mailto://x@y.z news://n.s", true, false, link("mailto://x@y.z") + " " + link("news://n.s")},
        // inside an attribute, right after "=" or a tag: left alone
        {"<a href=\"http://a.com\">x</a>", true, true, "<a href=\"http://a.com\">x</a>"},
        {"<img src=http://a.com/p.gif>", true, true, "<img src=http://a.com/p.gif>"},
        {"<b>http://a.com</b>", true, true, "<b>http://a.com</b>"},
        // images: ".GIF" anywhere from the second character on, any case
        {"pic http://a.com/P.GIF", true, true, "pic " + img("http://a.com/P.GIF")},
        {"pic http://a.com/P.GIF", true, false, "pic http://a.com/P.GIF"},
        {"pic http://a.com/P.GIF", false, true, "pic " + img("http://a.com/P.GIF")},
        {"http://a.com/x.jpeg?s=1 http://b.bmp.org", false, true,
         img("http://a.com/x.jpeg?s=1") + " " + img("http://b.bmp.org")},
        {"http://a.com", false, false, "http://a.com"},
        {"http://a.com", false, true, "http://a.com"},
        // only the known schemes
        {"javascript://%0aalert(1)", true, true, "javascript://%0aalert(1)"},
        {"x data://abc file://etc/passwd", true, true, "x data://abc file://etc/passwd"},
        {"nothing here :// at all", true, true, "nothing here :// at all"},
        {"http:// alone", true, true, "http:// alone"},
    };
    for (const auto& c : cases) {
        // The helper writes into its argument, so each round works on a copy and c.text stays
        // intact for the failure message.
        QString text = c.text;
        const QString result = AutoLinkUrls(text, c.links, c.images);
        EXPECT_EQ(result, c.expected) << c.text.toStdString();
        EXPECT_EQ(text, result);
    }
}

TEST(StringsTest, AutoLinkUrlsEndsAtQuotesAndEscapesTheAddress)
{
    struct Case {
        QString text;
        QString expected;
    };
    // Quotes and ">" end an address. In the first case the link stops before the double quote, so
    // "onmouseover" stays plain text behind the link; taken into the address, it would close href
    // and start an attribute of its own. An "&" is escaped in href and in the visible text alike.
    const Case cases[] = {
        {"http://a.com/\"onmouseover=alert(1)",
         link("http://a.com/") + "\"onmouseover=alert(1)"},
        {"'http://a.com/x'", "'http://a.com/x'"},   // scheme would be "'http"
        {"go http://a.com/x'y", "go " + link("http://a.com/x") + "'y"},
        {"go http://a.com/x>y", "go " + link("http://a.com/x") + ">y"},
        {"go http://a.com/?a=1&b=2", "go " + link("http://a.com/?a=1&amp;b=2")},
        // right after a link made here, as right after any tag: left alone
        {"go http://a.com/x'http://b.c", "go " + link("http://a.com/x") + "'http://b.c"},
        // the walk back from a second separator passes the first
        {"x zz://q'http://a.b", "x zz://q'http://a.b"},
    };
    for (const auto& c : cases) {
        QString text = c.text;
        EXPECT_EQ(AutoLinkUrls(text, true, true), c.expected) << c.text.toStdString();
    }
}

// A long mail with an address on every line is linked in one pass: done
// address by address in place, a few megabytes took minutes.
TEST(StringsTest, AutoLinkUrlsKeepsUpWithALongText)
{
    // Lines of about fifty characters, 60000 times, make a text of some three million characters.
    // The running number gives each address its own ending, which lets the last check recognise
    // the final one.
    QString text;
    for (int i = 0; i < 60000; ++i)
        text += QStringLiteral("a line of words http://example.org/p%1 and more\r\n").arg(i);
    QElapsedTimer clock;
    // Started once the text is built, so only the linking is timed. Ten seconds leaves a slow
    // machine ample room for a single pass. The count and the ending checked afterwards show that
    // no address was skipped on the way.
    clock.start();
    AutoLinkUrls(text, true, true);
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(text.count(QStringLiteral("<a target=_new")), 60000);
    EXPECT_TRUE(text.endsWith(link("http://example.org/p59999") + " and more\r\n"));
}

// -------------------------------------------------- MakeTempPassword & random

class StringsRegistryTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so each gets its own directory and settings
    // written by one test do not reach the next. The earlier file name has to be read before
    // setFile replaces it. A failed assertion here also keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        previous = Registry::file();
        Registry::setFile(dir.filePath(QStringLiteral("parlorix.ini")));
    }
    // Runs before the members are destroyed, so the registry has let go of the file by the time
    // dir removes its directory.
    void TearDown() override { Registry::setFile(previous); }

    // Key under which the tests put TempPassLen and TempPassCharSet, the two values
    // MakeTempPassword reads.
    QString emailKey() const { return Registry::SubKey(QStringLiteral("Email")); }

    QTemporaryDir dir;
    QString previous;
};

TEST_F(StringsRegistryTest, MakeTempPasswordDefaultsToTenCapitalsAndDigits)
{
    // Nothing is set in the fresh file, so the defaults apply. With 36 characters in ten places a
    // repeat within twenty draws is next to impossible; fifteen or fewer different passwords would
    // point to a generator that starts from the same state again and again.
    QSet<QString> seen;
    for (int i = 0; i < 20; ++i) {
        const QString pw = MakeTempPassword();
        EXPECT_EQ(pw.size(), 10);
        EXPECT_TRUE(allCharsIn(pw, kDefaultSet)) << pw.toStdString();
        seen.insert(pw);
    }
    EXPECT_GT(seen.size(), 15) << "passwords should differ from call to call";
}

TEST_F(StringsRegistryTest, MakeTempPasswordReadsSettingsAtEachCall)
{
    // The new values count from the next call on, with no reload in between. Changing both at once
    // shows that length and set are read independently of the defaults.
    ASSERT_TRUE(ValueAdd(emailKey(), QStringLiteral("TempPassLen"), Registry::DWord, 12));
    ASSERT_TRUE(ValueAdd(emailKey(), QStringLiteral("TempPassCharSet"), Registry::String, QStringLiteral("xyz")));
    QString pw = MakeTempPassword();
    EXPECT_EQ(pw.size(), 12);
    EXPECT_TRUE(allCharsIn(pw, QStringLiteral("xyz"))) << pw.toStdString();

    // Zero stands for "not set" in both values, also when it is stored as text. The length goes
    // back to ten, and the set goes back to the default instead of yielding a password made of the
    // digit 0 alone. Writing the same names again replaces the earlier values together with their
    // type.
    ASSERT_TRUE(ValueAdd(emailKey(), QStringLiteral("TempPassLen"), Registry::String, QStringLiteral("0")));
    ASSERT_TRUE(ValueAdd(emailKey(), QStringLiteral("TempPassCharSet"), Registry::String, QStringLiteral("0")));
    pw = MakeTempPassword();
    EXPECT_EQ(pw.size(), 10);
    EXPECT_TRUE(allCharsIn(pw, kDefaultSet));
}

TEST_F(StringsRegistryTest, MakeTempPasswordIsNeverShorterThanEight)
{
    struct Case {
        Registry::ValueType type;
        QVariant value;
        int length;
    };
    // Zero falls back to ten, while the other values below eight are raised to eight, negative
    // ones included: 3 and -3 both give 8. Eight itself stays, and 12 passes unchanged. The text
    // "-32768" is converted to a number first and then meets the same rule.
    const Case cases[] = {
        {Registry::DWord, -1, 8},
        {Registry::DWord, 3, 8},
        {Registry::DWord, -3, 8},
        {Registry::String, QStringLiteral("-32768"), 8},
        {Registry::DWord, 0, 10},
        {Registry::DWord, 8, 8},
        {Registry::DWord, 12, 12},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(ValueAdd(emailKey(), QStringLiteral("TempPassLen"), c.type, c.value));
        const QString pw = MakeTempPassword();
        EXPECT_EQ(pw.size(), c.length) << c.value.toString().toStdString();
        EXPECT_TRUE(allCharsIn(pw, kDefaultSet)) << pw.toStdString();
    }
}

TEST_F(StringsRegistryTest, MakeTempPasswordRefusesLengthThatIsNoNumber)
{
    ASSERT_TRUE(ValueAdd(emailKey(), QStringLiteral("TempPassLen"), Registry::String, QStringLiteral("ten")));
    // A text that is no number is an error, unlike zero, which falls back quietly. FAIL() returns
    // from the test and does not throw, so the handler sees only what MakeTempPassword throws. An
    // exception of another type leaves the test body, and gtest reports it as a failure.
    try {
        MakeTempPassword();
        FAIL() << "expected a RuntimeError";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.number, ErrNo::TypeMismatch);
    }
}

TEST(StringsTest, RandomCharOfDrawsEveryCharacterOfTheSet)
{
    // An empty set gives an empty text, so callers need no check of their own before drawing.
    EXPECT_EQ(RandomCharOf(QString()), QString());
    EXPECT_EQ(RandomCharOf(QStringLiteral("Q")), QStringLiteral("Q"));

    // Five characters in six UTF-16 units, as the last one is a surrogate pair. A lone half would
    // still pass the contains() check below, but the two halves drawn singly would bring the count
    // to six. With even draws, the chance of missing a given character in 400 rounds is (4/5)^400,
    // practically nil.
    const QString set = QStringLiteral("abcd\U0001F600");
    QSet<QString> seen;
    for (int i = 0; i < 400; ++i) {
        const QString c = RandomCharOf(set);
        ASSERT_TRUE(set.contains(c)) << c.toStdString();
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), 5) << "every position, the non-BMP character whole";
}

// ------------------------------------------------------------ Small helpers

TEST(StringsTest, MakeAliasKeepsNickCharacters)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    // A blank turns into an underscore, while other characters outside the nick set are dropped
    // without a substitute: "Zoë.O'Neil@x" loses four of them and becomes "ZoONeilx". The result
    // is cut at 32 characters, so the forty digits lose their last eight.
    const Case cases[] = {
        {"John Smith (admin)|x", "John_Smith_adminx"},
        {"a-[b]\\^_{c}", "a-[b]\\^_{c}"},
        {"Zoë.O'Neil@x", "ZoONeilx"},
        {"0123456789012345678901234567890123456789", "01234567890123456789012345678901"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MakeAlias(QString::fromUtf8(c.text)), QString::fromUtf8(c.expected)) << c.text;
}

TEST(StringsTest, TrimTrailingLineEnds)
{
    struct Case {
        const char* text;
        const char* crlf;
        const char* newlines;
    };
    // TrimTrailingCrLf takes whole CR LF pairs only: "a\n\r\n" loses the pair and stops at the
    // single line feed. TrimTrailingNewlines takes CR and LF in any mixture. Both work from the
    // end, so a break in the middle of the text stays.
    const Case cases[] = {
        {"a\r\n\r\n", "a", "a"},
        {"a\n", "a\n", "a"},
        {"a\r", "a\r", "a"},
        {"a\n\r\n", "a\n", "a"},
        {"a\r\nb", "a\r\nb", "a\r\nb"},
        {"\r\n", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // Each function gets a fresh copy, since both shorten their argument; on a shared one the
        // second would see text that is already trimmed.
        QString t1 = QString::fromUtf8(c.text);
        EXPECT_EQ(TrimTrailingCrLf(t1), QString::fromUtf8(c.crlf));
        EXPECT_EQ(t1, QString::fromUtf8(c.crlf));
        QString t2 = QString::fromUtf8(c.text);
        EXPECT_EQ(TrimTrailingNewlines(t2), QString::fromUtf8(c.newlines));
        EXPECT_EQ(t2, QString::fromUtf8(c.newlines));
    }
}

TEST(StringsTest, ExtractEmailAddress)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    // The address is what surrounds the first "@" up to a blank, quote, bracket, colon, comma or
    // control character, so a "Bcc" line behind a line break does not come along. A text with no
    // address comes back unchanged, which means that a result is not necessarily an address.
    const Case cases[] = {
        {"\"Jane Doe\" <jane@example.com>", "jane@example.com"},
        {"Jane Doe <jane@example.com>", "jane@example.com"},
        {"jane@example.com (Jane)", "jane@example.com"},
        {"mailto:jane@example.com, bob@x", "jane@example.com"},
        {"'jane@example.com'", "jane@example.com"},
        {"jane@example.com\r\nBcc: evil@x", "jane@example.com"},
        {"x\tjane@example.com\x7f", "jane@example.com"},
        {"no address here", "no address here"},
        {"", ""},
        {"@", "@"},
    };
    for (const auto& c : cases) {
        QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(ExtractEmailAddress(text), QString::fromUtf8(c.expected)) << c.text;
        EXPECT_EQ(text, QString::fromUtf8(c.expected));
    }
}

// Addresses that reach one mailbox give one key.
TEST(StringsTest, MailboxKeyIgnoresCaseTagAndQuotes)
{
    // Quotes come off before the tag is cut and the case folded: "\"VIC+x\"" turns into VIC+x,
    // then VIC, then vic. The tag starts at the first "+", and the domain at the last "@", which
    // is why "a@b@c" can stand in quotes. The key is made for comparing and is not always an
    // address one could write to: "\"a b\"" loses the quotes its blank needs.
    const struct {
        const char* address;
        const char* key;
    } cases[] = {
        {"vic@example.test", "vic@example.test"},
        {"  VIC@Example.TEST ", "vic@example.test"},              // case, local part and domain
        {"vic+a@example.test", "vic@example.test"},               // a tag
        {"Vic+a+b@example.test", "vic@example.test"},
        {"\"vic\"@example.test", "vic@example.test"},             // a quoted local part
        {"'vic'@example.test", "vic@example.test"},               // the same as cleaned form input
        {"\"VIC+x\"@example.test", "vic@example.test"},
        {"\"v\\\"i\\\\c\"@example.test", "v\"i\\c@example.test"},   // escaped characters
        {"\"a b\"@example.test", "a b@example.test"},
        {"\"a@b\"@example.test", "a@b@example.test"},             // '@' inside quotes
        {"\"a@b@c\"@EXAMPLE.test", "a@b@c@example.test"},
        {"o'neil@example.test", "o'neil@example.test"},           // an apostrophe that quotes nothing
        {"+tag@example.test", "+tag@example.test"},               // no mailbox before the tag
        {"\"\"@example.test", "@example.test"},
        {"\"@example.test", "\"@example.test"},                   // one quote is no quoting
        {"vicky@example.test", "vicky@example.test"},
        {"vic@example.org", "vic@example.org"},
        {"vic@EXÄMPLE.test", "vic@xn--exmple-cua.test"},          // a domain and its ASCII form
        {"Vic@xn--exmple-cua.test", "vic@xn--exmple-cua.test"},
        {" No-At-Sign ", "no-at-sign"},                            // no '@': the text itself
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MailboxKey(QString::fromUtf8(c.address)), QString::fromUtf8(c.key)) << c.address;
}

// The one address rule: what it keeps (empty: refused) and, for a refusal,
// a word its sentence must hold, so that each form names its own problem.
TEST(StringsTest, MailAddressRuleTakesOnePlainAddress)
{
    const struct {
        const char* typed;
        const char* kept;
        const char* reasonHas;
    } cases[] = {
        {"vic@example.test", "vic@example.test", ""},
        {"  vic@example.test\t", "vic@example.test", ""},                     // surrounding blanks
        {"Vic.Ann+tag@Mail.Example.TEST", "Vic.Ann+tag@Mail.Example.TEST", ""},
        {"o'neil!#$%&*/=?^_`{|}~-@example.test", "o'neil!#$%&*/=?^_`{|}~-@example.test", ""},
        {"admin@localhost", "admin@localhost", ""},                           // the one name without a dot
        {"admin@LocalHost", "admin@LocalHost", ""},
        {"vic@ex-ample.co.uk", "vic@ex-ample.co.uk", ""},
        {"vic@exämple.test", "vic@xn--exmple-cua.test", ""},                  // IDN: its ASCII form
        {"vic@BÜCHER.example", "vic@xn--bcher-kva.example", ""},
        // lists, in each spelling
        {"vic@example.test,att@evil.test", "", "list"},
        {"vic@example.test;att@evil.test", "", "list"},
        {"vic@example.test att@evil.test", "", "list"},
        {"vic@example.test, att@evil.test", "", "list"},
        {"vic@example.test,", "", "list"},
        // display names, quotes, comments, routes, literals
        {"Vic <vic@example.test>", "", "angle brackets"},
        {"<vic@example.test>", "", "angle brackets"},
        {"\"Vic\" <vic@example.test>", "", "angle brackets"},
        {"\"q\"@example.test", "", "quotes"},
        {"\"a b\"@example.test", "", "quotes"},
        {"vic(x)@example.test", "", "comment"},
        {"vic@example.test (Vic)", "", "comment"},
        {"@relay.test:vic@example.test", "", "source route"},
        {"vic@[127.0.0.1]", "", "literal"},
        {"vic@[IPv6:::1]", "", "literal"},
        {"vic@127.0.0.1", "", "network address"},
        // blanks, controls, the "@"
        {"Vic vic@example.test", "", "blanks"},
        {"vic @example.test", "", "blanks"},
        {"vic@example.test\r\nBcc: att@evil.test", "", "control"},
        {"vic\x01@example.test", "", "control"},
        {"", "", "empty"},
        {"   ", "", "empty"},
        {"vic.example.test", "", "no \"@\""},
        {"vic@ann@example.test", "", "one \"@\""},
        // the local part
        {"@example.test", "", "before the \"@\" is empty"},
        {"vïc@example.test", "", "ASCII"},
        {".vic@example.test", "", "single dots"},
        {"vic.@example.test", "", "single dots"},
        {"v..ic@example.test", "", "single dots"},
        {"vi\\c@example.test", "", "single dots"},
        // the domain
        {"vic@", "", "after the \"@\" is empty"},
        {"vic@example", "", "at least one dot"},
        {"vic@example.test.", "", "hyphens between dots"},
        {"vic@.example.test", "", "hyphens between dots"},
        {"vic@ex..ample.test", "", "hyphens between dots"},
        {"vic@-example.test", "", "hyphens between dots"},
        {"vic@example-.test", "", "hyphens between dots"},
        {"vic@ex_ample.test", "", "hyphens between dots"},
        {"vic@ex*ample.test", "", "hyphens between dots"},
    };
    for (const auto& c : cases) {
        const MailAddress a = CheckMailAddress(QString::fromUtf8(c.typed));
        EXPECT_EQ(a.address, QString::fromUtf8(c.kept)) << c.typed;
        // ok() has to agree with the address: a text is accepted exactly when something is kept.
        EXPECT_EQ(a.ok(), *c.kept != '\0') << c.typed;
        // An accepted case has an empty reasonHas, and contains() is true for an empty text, so
        // this line demands something of the refused cases only.
        EXPECT_TRUE(a.refusal.contains(QString::fromUtf8(c.reasonHas))) << c.typed << ": " << a.refusal.toStdString();
    }

    // Lengths: 64 before the "@", 63 a label, 254 in all.
    const QString label(63, QLatin1Char('d'));
    // Three labels of 63, three dots and 57 more characters make 249. "abcd@" adds five and
    // reaches 254, and "abcde@" goes one beyond. The last label stays under 63, so only the total
    // length decides.
    const QString longDomain = label + QLatin1Char('.') + label + QLatin1Char('.') + label + QLatin1Char('.') + QString(57, QLatin1Char('d'));
    // The cases come in pairs, one at a limit and one just past it, with the other parts kept
    // short so that a single limit is tested at a time.
    const struct {
        QString typed;
        bool ok;
    } lengths[] = {
        {QString(64, QLatin1Char('a')) + QStringLiteral("@example.test"), true},
        {QString(65, QLatin1Char('a')) + QStringLiteral("@example.test"), false},
        {QStringLiteral("a@") + label + QStringLiteral(".test"), true},
        {QStringLiteral("a@") + label + QLatin1Char('d') + QStringLiteral(".test"), false},
        {QStringLiteral("abcd@") + longDomain, true},    // 254
        {QStringLiteral("abcde@") + longDomain, false},  // 255
    };
    for (const auto& l : lengths)
        EXPECT_EQ(CheckMailAddress(l.typed).ok(), l.ok) << l.typed.size();
}

TEST(StringsTest, EscapingAndReplacingHelpers)
{
    // Pairs of dots are taken out from left to right: four dots vanish, three leave one. The
    // slashes stay, so the result is not a normalised path and can hold "//".
    QString path = QStringLiteral("a/../b/..../c...d");
    EXPECT_EQ(StripParentRefs(path), QStringLiteral("a//b//c.d"));
    EXPECT_EQ(path, QStringLiteral("a//b//c.d"));

    // Only the angle brackets are replaced; "&" and the double quote stay as they are. Text bound
    // for an attribute value needs HtmlEscape instead.
    QString angles = QStringLiteral("<b>&\"</b>");
    EXPECT_EQ(EscapeAngles(angles), QStringLiteral("&lt;b&gt;&\"&lt;/b&gt;"));
    EXPECT_EQ(angles, QStringLiteral("&lt;b&gt;&\"&lt;/b&gt;"));

    EXPECT_EQ(HtmlEscape(QStringLiteral("<a href=\"x\">Tom's & Jerry's</a>")),
              QStringLiteral("&lt;a href=&quot;x&quot;&gt;Tom&#39;s &amp; Jerry&#39;s&lt;/a&gt;"));
    // Existing entities are not recognised, so escaping twice shows on the page. Text must go
    // through HtmlEscape exactly once.
    EXPECT_EQ(HtmlEscape(QStringLiteral("&amp;")), QStringLiteral("&amp;amp;"));
    // In two steps, into room made ahead: what escaping in one gives, from
    // UTF-16 and from Latin-1 text.
    for (const char* latin1 : {"", "plain", "<a href=\"x\">Tom's & Jerry's</a>", "Caf\xe9 & <co>", "'\"'"}) {
        const QString text = QString::fromLatin1(latin1);
        for (const qsizetype length : {HtmlEscapedLength(text), HtmlEscapedLength(QLatin1StringView(latin1))}) {
            // An assertion, because the room below is made exactly this long: with too small a
            // length the writes would have no space for the whole text.
            ASSERT_EQ(length, HtmlEscape(text).size()) << latin1;
            QString room(length, QLatin1Char('?'));
            // QChar has the size and layout of char16_t, which makes the cast work. The pointer
            // stays good across fill(), as the size does not change and the string is not shared.
            char16_t* to = reinterpret_cast<char16_t*>(room.data());
            EXPECT_EQ(WriteHtmlEscaped(to, text, length), to + length);
            EXPECT_EQ(room, HtmlEscape(text)) << latin1;
            // Overwrites the first result, so that characters left from the UTF-16 pass cannot be
            // taken for output of the Latin-1 pass.
            room.fill(QLatin1Char('?'));
            EXPECT_EQ(WriteHtmlEscaped(to, QLatin1StringView(latin1), length), to + length);
            EXPECT_EQ(room, HtmlEscape(text)) << latin1;
        }
    }
    // Characters to escape at every place of texts of every length up to a
    // few blocks of sixteen bytes, beside characters that differ from them
    // only in their high byte.
    for (int size = 0; size <= 40; ++size)
        for (int at = 0; at < size; ++at)
            for (const char special : {'&', '<', '>', '"', '\''}) {
                // The low byte of 0x0126 is 0x26, the code of "&". A search that looked at low
                // bytes alone would count each filler character as one to escape.
                QString text(size, QChar(0x0126));
                QByteArray bytes(size, 'a');
                text[at] = QLatin1Char(special);
                bytes[at] = special;
                // Growth is the length of the entity less the one character it replaces: "&amp;"
                // and "&#39;" add four, "&quot;" five, "&lt;" and "&gt;" three.
                const qsizetype more = special == '&' ? 4 : special == '"' ? 5 : special == '\'' ? 4 : 3;
                ASSERT_EQ(HtmlEscapedLength(text), size + more) << size << " " << at << " " << special;
                ASSERT_EQ(HtmlEscapedLength(QLatin1StringView(bytes)), size + more) << size << " " << at << " " << special;
                text[size - 1 - at] = QLatin1Char(special);
                bytes[size - 1 - at] = special;
                // The second special character sits at the mirrored place. In the middle of an odd
                // length both places coincide, as with size 5 and place 2, and the growth counts
                // once.
                const qsizetype both = at == size - 1 - at ? more : 2 * more;
                ASSERT_EQ(HtmlEscapedLength(text), size + both) << size << " " << at << " " << special;
                ASSERT_EQ(HtmlEscapedLength(QLatin1StringView(bytes)), size + both) << size << " " << at << " " << special;
            }
    // As bytes: UTF-8 comes out as the UTF-8 of the escaped text.
    for (const char* utf8 : {"", "plain", "Caf\xc3\xa9 & <co>", "\xd0\x9f\"\xd0\xb8'"}) {
        // The Latin-1 view hands the UTF-8 bytes over one by one. That works because the bytes of
        // a multi-byte character all lie at 0x80 or above and cannot be mistaken for one of the
        // five characters to escape, which are ASCII.
        const qsizetype length = HtmlEscapedLength(QLatin1StringView(utf8));
        QByteArray room(length, '?');
        EXPECT_EQ(WriteHtmlEscaped(room.data(), QLatin1StringView(utf8), length), room.data() + length);
        EXPECT_EQ(room, HtmlEscape(QString::fromUtf8(utf8)).toUtf8()) << utf8;
    }
    // A "+" in the text is left alone here, while SpacesToPlus turns blanks into the same sign, so
    // the two results are not interchangeable.
    EXPECT_EQ(EncodeSpaces(QStringLiteral(" a b+c ")), QStringLiteral("%20a%20b+c%20"));
    EXPECT_EQ(SpacesToPlus(QStringLiteral(" a b ")), QStringLiteral("+a+b+"));
    // CleanInput drops the bar as well as changing the quotes, and the blanks on both sides of it
    // remain, hence two in a row. QuotesToApostrophes keeps the bar.
    EXPECT_EQ(CleanInput(QStringLiteral("say \"hi\" | bye||")), QStringLiteral("say 'hi'  bye"));
    EXPECT_EQ(QuotesToApostrophes(QStringLiteral("\"a|b\"")), QStringLiteral("'a|b'"));
    EXPECT_EQ(BoolDigit(true), QStringLiteral("1"));
    EXPECT_EQ(BoolDigit(false), QStringLiteral("0"));
}

TEST(StringsTest, ReplaceSpan)
{
    struct Case {
        const char* text;
        int start;
        int length;
        const char* expected;
    };
    // Positions count from one, so 7 is the "w" of "Hello world". A length of zero or less inserts
    // without removing, and a start past the end appends. With start 0 and length 2 the span
    // covers places 0 and 1, of which only the second exists, so a single character goes.
    const Case cases[] = {
        {"Hello world", 7, 5, "Hello [R]"},
        {"Hello world", 1, 0, "[R]Hello world"},
        {"Hello", 6, 0, "Hello[R]"},
        {"Hello", 3, 100, "He[R]"},
        {"Hello", 9, 2, "Hello[R]"},
        {"Hello", 0, 2, "[R]ello"},
        {"Hello", 2, -1, "H[R]ello"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplaceSpan(QString::fromUtf8(c.text), c.start, c.length, QStringLiteral("[R]")),
                  QString::fromUtf8(c.expected))
            << c.text << " " << c.start << " " << c.length;
}

TEST(StringsTest, StartsUpperLowerLetterUseAsciiLetters)
{
    struct Case {
        const char* text;
        bool upper;
        bool lower;
        bool letter;
    };
    // "@", "[", "`" and "{" are the direct neighbours of A to Z and a to z in ASCII, so a bound
    // that is off by one shows up here. "Ä" is a letter to Qt but not to these functions, and an
    // empty text gives false for all three.
    const Case cases[] = {
        {"Abc", true, false, true},
        {"Z", true, false, true},
        {"abc", false, true, true},
        {"z", false, true, true},
        {"1a", false, false, false},
        {"@", false, false, false},
        {"[", false, false, false},
        {"`", false, false, false},
        {"{", false, false, false},
        {"Äb", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        const QString t = QString::fromUtf8(c.text);
        EXPECT_EQ(StartsUpper(t), c.upper) << c.text;
        EXPECT_EQ(StartsLower(t), c.lower) << c.text;
        EXPECT_EQ(StartsLetter(t), c.letter) << c.text;
    }
}

// ---------------------------------------------------------------- positions and wrapping

TEST(TextPositionsTest, FindIgnoresCase)
{
    struct Case {
        int start;
        const char* text;
        const char* sought;
        int expected;
    };
    // Positions count from one, which leaves 0 free to mean "not found". The first tag stands
    // behind six characters, at 7, and the next one at 17; a search from 18 misses both. Start 0
    // is treated as 1. An empty sought text is never found, whereas Qt's indexOf would report the
    // start.
    const Case cases[] = {
        {1, "Hello <PX-Name> <px-name>", "<px-NAME>", 7},
        {8, "Hello <PX-Name> <px-name>", "<px-NAME>", 17},
        {18, "Hello <PX-Name> <px-name>", "<px-NAME>", 0},
        {0, "abc", "A", 1},
        {3, "abc", "c", 3},
        {4, "abc", "c", 0},
        {1, "abc", "", 0},
        {1, "", "a", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VFind(c.start, QString::fromUtf8(c.text), QString::fromUtf8(c.sought)), c.expected)
            << c.start << " " << c.text << " " << c.sought;
}

TEST(TextPositionsTest, SubstrAndTrim)
{
    struct Case {
        int start;
        int length;
        const char* expected;
    };
    // A length of -1 means up to the end, and a length that is too large is cut there. Start 0 is
    // treated as 1 with the length kept, so 0 and 2 give "He"; ReplaceSpan, by contrast, loses a
    // place in that case.
    const Case cases[] = {
        {1, 3, "Hel"},
        {4, 10, "lo"},
        {2, -1, "ello"},
        {6, 1, ""},
        {0, 2, "He"},
        {1, 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VSubstr(QStringLiteral("Hello"), c.start, c.length), QString::fromUtf8(c.expected))
            << c.start << " " << c.length;

    // The size is passed because the text ends in a NUL, at which fromUtf8 would otherwise stop.
    // The NUL is trimmed along with the blanks and line breaks.
    EXPECT_EQ(VTrim(QString::fromUtf8(" \t\r\n a b \n\0", 11)), QStringLiteral("a b"));
    EXPECT_EQ(VTrim(QStringLiteral("   ")), QString());
}

TEST(TextPositionsTest, CleanUpRemovesControlsAndNormalisesLineBreaks)
{
    struct Case {
        QString text;
        QString expected;
    };
    // The first literal is split because a hex escape takes in every hex digit that follows:
    // "\x01b" in one piece would be a single character. Of the escape sequence only the control
    // character goes, and "[0m" stays. A lone CR or LF grows into a pair, while a pair stays one;
    // U+0085 is removed and not taken for a line break.
    const Case cases[] = {
        {QStringLiteral("a\x01"
                        "b\x1b[0m\x7f"
                        "c"),
         QStringLiteral("ab[0mc")},
        {QStringLiteral("a\nb\rc\r\nd"), QStringLiteral("a\r\nb\r\nc\r\nd")},
        {QStringLiteral("a\r\n\r\nb"), QStringLiteral("a\r\n\r\nb")},
        {QStringLiteral("tab\there"), QStringLiteral("tab\there")},
        {QStringLiteral("x\u0085y é"), QStringLiteral("xy é")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VCleanUp(c.text), c.expected);
}

TEST(TextPositionsTest, WordWrapBreaksAtBlanks)
{
    struct Case {
        const char* text;
        int width;
        QStringList expected;
    };
    // The blank at a break does not count towards the width, so "the quick" fits into 9 exactly. A
    // word longer than the width is cut into pieces: ten letters at width 4 give 4, 4 and 2.
    // Breaks already in the text end a line, and an empty line between two of them is kept. A run
    // of blanks at a break disappears whole.
    const Case cases[] = {
        {"the quick brown fox", 10, {"the quick", "brown fox"}},
        {"the quick brown fox", 9, {"the quick", "brown fox"}},
        {"abcdefghij klm", 4, {"abcd", "efgh", "ij", "klm"}},
        {"one\r\ntwo three", 5, {"one", "two", "three"}},
        {"a\n\nb", 5, {"a", "", "b"}},
        {"short", 80, {"short"}},
        {"a    b", 2, {"a", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VWordWrap(QString::fromUtf8(c.text), c.width), c.expected) << c.text;
}

TEST(TextPositionsTest, DecodeQuotedPrintable)
{
    struct Case {
        QByteArray text;
        QByteArray expected;
    };
    // Blanks at the end of a line are dropped before decoding, which is why the encoded "=20"
    // survives there. A "=" before a line end joins the lines, even with blanks between. What is
    // no valid escape stays as written, including "=" before a lone CR, which does not count as a
    // line end.
    const Case cases[] = {
        {"caf=C3=A9 =3d =3D", "caf\xC3\xA9 = ="},
        {"long li=\r\nne and=\nmore", "long line andmore"},
        {"pad=  \r\nded", "padded"},
        {"end=", "end"},
        {"bad =ZZ =4 =\rx", "bad =ZZ =4 =\rx"},
        {"trail   \r\nnext \t\nlast", "trail\r\nnext\nlast"},
        {"kept=20\r\n", "kept \r\n"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VDecodeQuotedPrintable(c.text), c.expected) << c.text.toStdString();

    // The text overload has to choose a character set after decoding. C3 BC and C3 9F are valid
    // UTF-8 pairs; FC and DF are not, so those bytes are read as Latin-1, and both spellings give
    // the same word.
    EXPECT_EQ(VDecodeQuotedPrintable(QStringLiteral("Gr=C3=BC=C3=9Fe")), QStringLiteral("Grüße"));
    EXPECT_EQ(VDecodeQuotedPrintable(QStringLiteral("Gr=FC=DFe")), QStringLiteral("Grüße"));   // Latin-1 bytes
}

TEST(TextPositionsTest, DxReplaceStrKeepsCase)
{
    // Unlike ReplaceStr, this one respects case and takes temporaries, handing back the result
    // only. Inserted text is not searched again here either.
    EXPECT_EQ(DxReplaceStr(QStringLiteral("aAaA"), QStringLiteral("a"), QStringLiteral("bb")),
              QStringLiteral("bbAbbA"));
    EXPECT_EQ(DxReplaceStr(QStringLiteral("xyx"), QStringLiteral("x"), QStringLiteral("xx")),
              QStringLiteral("xxyxx"));
    EXPECT_EQ(DxReplaceStr(QStringLiteral("abc"), QString(), QStringLiteral("z")), QStringLiteral("abc"));
}

TEST(TextPositionsTest, DxFileExistsOnlyForFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("f.txt"));
    EXPECT_FALSE(DxFileExists(path));
    // Opening for writing creates the file, and closing it at once leaves it empty, so existence
    // is judged without regard to content. The directory itself exists too but does not count.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    EXPECT_TRUE(DxFileExists(path));
    EXPECT_FALSE(DxFileExists(dir.path()));
    EXPECT_FALSE(DxFileExists(QString()));
}

}   // namespace

TEST(StringsTest, IndexOfIgnoringCaseFindsWhatQtFinds)
{
    // The Kelvin sign folds to "k" and the long s to "s", so "key" and "<script>" must be found
    // here although the text does not hold them in ASCII. The accented letters fold among
    // themselves but not to "e": "e <px-name" comes close at the very end and still must not
    // match.
    const QString text = QStringLiteral("<p>x</P><PX-Name> <px-NAME>\u212Aey <\u017Fcript> \u00C9t\u00E9 <px-name");
    const QStringList needles = {QStringLiteral("<px-name>"), QStringLiteral("<PX-NAME"), QStringLiteral("</p>"),
                                 QStringLiteral("key"), QStringLiteral("<script>"), QStringLiteral("\u00E9t\u00C9"),
                                 QStringLiteral("e"), QStringLiteral("absent"), QStringLiteral("<px-name>x"),
                                 QStringLiteral("ey <SCR"), QStringLiteral("KEY <"), QStringLiteral("t>"),
                                 QStringLiteral("e <px-name")};
    for (const QString& needle : needles)
        for (qsizetype from = 0; from <= text.size() + 1; ++from)
            ASSERT_EQ(IndexOfIgnoringCase(text, needle, from), text.indexOf(needle, from, Qt::CaseInsensitive))
                << needle.toStdString() << " from " << from;
    // Both complete tags are replaced, while the last one, which lacks its ">", stays. Text
    // between the hits is copied and not folded, so the Kelvin sign and the long s come through as
    // they were.
    QString replaced = text;
    ReplaceStr(replaced, QStringLiteral("<PX-name>"), QStringLiteral("Ann"));
    EXPECT_EQ(replaced, QStringLiteral("<p>x</P>Ann Ann\u212Aey <\u017Fcript> \u00C9t\u00E9 <px-name"));
}

// Random texts over an alphabet where case folding has its traps (the Kelvin
// sign and the long s fold to ASCII letters), long enough for the search to
// take places in blocks, against Qt's own case-insensitive search.
TEST(StringsTest, IndexOfIgnoringCaseMatchesQtOnRandomTexts)
{
    const QString alphabet = QStringLiteral("kKsS<>-x\u212A\u017F\u00E9");
    const QString asciiAlphabet = QStringLiteral("kKsS<>-x");
    // The fixed seed gives the same texts in every run, so a failure can be repeated. The modulus
    // below, unlike the standard distributions, also picks the same characters with each standard
    // library.
    std::mt19937 random(17);
    const auto pick = [&](const QString& from, int size) {
        QString out;
        for (int i = 0; i < size; ++i)
            out += from.at(int(random() % from.size()));
        return out;
    };
    for (int round = 0; round < 300; ++round) {
        const QString text = pick(alphabet, int(random() % 200));
        // Nine needles in ten are plain ASCII and must still hit the Kelvin sign and the long s in
        // the text; the tenth may hold such characters itself. Texts run from 0 to 199 characters
        // and needles from 1 to 12, so a needle can be longer than its text.
        const QString needle = pick(round % 10 == 0 ? alphabet : asciiAlphabet, 1 + int(random() % 12));
        // The start goes one place past the end, so the answers for the end itself and for a start
        // out of range are compared with Qt's as well.
        for (qsizetype from = 0; from <= text.size() + 1; ++from)
            ASSERT_EQ(IndexOfIgnoringCase(text, needle, from), text.indexOf(needle, from, Qt::CaseInsensitive))
                << "text " << text.toStdString() << " needle " << needle.toStdString() << " from " << from;
    }
}
