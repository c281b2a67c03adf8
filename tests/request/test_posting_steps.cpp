// The text steps of the post form, the preview and the save, without a
// request: the form's query, the spelling link's values, the conversions of
// a body and the filling of the templates.
#include "common/RuntimeError.h"
#include "server/request/posting/PostingSteps.h"
#include "server/request/posting/Spelling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace posting;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Turns a QString into UTF-8, the form the gmock substring matchers take. Characters outside ASCII
// become several bytes, so a check for a private-use character has to look for its encoded bytes.
std::string s(const QString& text) { return text.toStdString(); }

// The number of the error that `f` throws; 0 when it throws none.
long errorOf(const std::function<void()>& f)
{
    // Nothing but RuntimeError is caught here. Another exception leaves the helper and fails the
    // running test, so it can't pass for a number.
    try {
        f();
    } catch (const RuntimeError& e) {
        return e.number;
    }
    // Zero stands for success, which lets a table hold good and bad input side by side: a valid
    // row simply expects error 0.
    return 0;
}

// Covers both steps from link to form: parsePostQuery splits "forum,message" with an optional R
// for quoting, and postQueryText first decides which text is parsed at all.
TEST(PostQuery, KindOfFormFromTheQuery)
{
    struct Case {
        const char* query;
        bool isEdit;
        qint32 forumId, msgId;
        bool quote, isReply, editForm;
    };
    // The same text means different forms depending on isEdit: "11,5" is a reply to message 5 when
    // it is false and the edit form of message 5 when it is true. Without a message number there
    // is neither a reply nor an edit form, so "11" with isEdit true sets no flag. Spaces around
    // the numbers and before the R are accepted, and "11R" sets quote although msgId stays 0.
    for (const Case& c : {Case{"11", false, 11, 0, false, false, false}, Case{"11,5", false, 11, 5, false, true, false},
                          Case{"11,5R", false, 11, 5, true, true, false}, Case{" 11 , 5 R", false, 11, 5, true, true, false},
                          Case{"11,5", true, 11, 5, false, false, true}, Case{"11", true, 11, 0, false, false, false},
                          Case{"11R", false, 11, 0, true, false, false}}) {
        const PostRequest r = parsePostQuery(QString::fromLatin1(c.query), c.isEdit);
        EXPECT_EQ(r.forumId, c.forumId) << c.query;
        EXPECT_EQ(r.msgId, c.msgId) << c.query;
        EXPECT_EQ(r.quote, c.quote) << c.query;
        EXPECT_EQ(r.isReply, c.isReply) << c.query;
        EXPECT_EQ(r.editForm, c.editForm) << c.query;
    }
    // An empty part is refused just like a non-numeric one, so "11," is an error and not message
    // 0. A lower-case r is refused too, which is why postQueryText has to upper-case its text
    // before it reaches the parser.
    for (const char* bad : {"", "X", "11,X", "11,", ",5", "11,5,6", "11r"})
        EXPECT_EQ(errorOf([&] { parsePostQuery(QString::fromLatin1(bad), false); }), ErrNo::TypeMismatch) << bad;

    // A query that is present wins over the second text and is trimmed and upper-cased: " 11,5r "
    // becomes "11,5R".
    EXPECT_EQ(postQueryText(QStringLiteral(" 11,5r "), QStringLiteral("12: 1 ")), QStringLiteral("11,5R"));
    // With no query, the part of the second text before the colon is used, so "12: 1 " gives "12".
    // The next check shows that the colon is required: a bare "12" gives an empty text.
    EXPECT_EQ(postQueryText(QString(), QStringLiteral("12: 1 ")), QStringLiteral("12"));
    EXPECT_EQ(postQueryText(QString(), QStringLiteral("12")), QString());
}

// Follows the small texts around a reply: what the user is shown to be doing, who is quoted, how
// the quotation is introduced and how body and signature are joined.
TEST(PostQuery, ActivityQuoteAndPrefill)
{
    PostRequest r;
    // The message number alone doesn't change the wording. With both flags false it is still a new
    // message, and the 7 doesn't appear.
    r.msgId = 7;
    EXPECT_EQ(postFormActivity(r, QStringLiteral("Tea")), QStringLiteral("posting a new msg in \"Tea\""));
    r.isReply = true;
    EXPECT_EQ(postFormActivity(r, QStringLiteral("Tea")), QStringLiteral("replying to msg #7 in \"Tea\""));
    // The reply flag is cleared before the edit flag is set, so the next check sees one kind of
    // form and doesn't depend on which flag would win.
    r.isReply = false;
    r.editForm = true;
    EXPECT_EQ(postFormActivity(r, QStringLiteral("Tea")), QStringLiteral("editing msg #7 in \"Tea\""));

    // The anonymous mark comes before everything else: the name stays hidden even though both
    // names are given and the last argument is true.
    EXPECT_EQ(quoteAuthor(true, QStringLiteral("Ann"), QStringLiteral("Lee"), true), QStringLiteral("Anonymous"));
    EXPECT_EQ(quoteAuthor(false, QString(), QString(), true), QStringLiteral("a user"));
    EXPECT_EQ(quoteAuthor(false, QStringLiteral("Ann"), QStringLiteral("Lee"), true), QStringLiteral("Ann Lee"));
    // With the last argument false the second name is left out, so "ann" and "Lee" give "ann" and
    // not "ann Lee".
    EXPECT_EQ(quoteAuthor(false, QStringLiteral("ann"), QStringLiteral("Lee"), false), QStringLiteral("ann"));
    // The date is written month first without leading zeros, and the time on a twelve-hour clock,
    // so 14:07:09 becomes 2:07:09 PM. The name is trimmed, or "Ann " would leave two spaces before
    // "wrote". The text ends with line breaks of its own, which the prefill relies on when it adds
    // a signature.
    EXPECT_EQ(quoteText(QDateTime(QDate(2023, 4, 5), QTime(14, 7, 9)), QStringLiteral("Ann "), QStringLiteral(">hi")),
              QStringLiteral("On 4/5/2023 2:07:09 PM, Ann wrote:\r\n>hi\r\n\r\n\r\n"));

    struct Case {
        bool isReply, editForm, quote;
        const char* signature;
        const char* expected;
    };
    // A plain reply puts an empty line between body and signature. A quoting reply joins them
    // directly, because quoteText already ends in empty lines. An edit form gets the body
    // unchanged, so saving a message again doesn't add a second signature.
    for (const Case& c : {Case{false, false, false, "", ""}, Case{false, false, false, "-- me", "body\r\n\r\n-- me"},
                          Case{true, false, false, "-- me", "body\r\n\r\n-- me"}, Case{true, false, true, "-- me", "body-- me"},
                          Case{false, true, false, "-- me", "body"}, Case{true, false, true, "", "body"}}) {
        PostRequest p;
        p.isReply = c.isReply;
        p.editForm = c.editForm;
        p.quote = c.quote;
        // A new topic starts without the body, only with the signature.
        const QString want = !c.isReply && !c.editForm && *c.signature ? QStringLiteral("\r\n\r\n-- me") : QString::fromLatin1(c.expected);
        // The streamed flags and signature identify the failing row, since the expected text is
        // the same for several of them.
        EXPECT_EQ(postFormPrefill(p, QStringLiteral("body"), QString::fromLatin1(c.signature)), want)
            << c.isReply << c.editForm << c.quote << c.signature;
    }
}

// Holds one line for each rule of postFormLines: a leading comment, the three headings of which
// one is kept, the form line, fields to be filled and check boxes. The last two lines end in a
// lone LF, the others in CRLF. It has 17 lines, and the count of filler calls in the test below
// depends on that, so adding a line here changes the expected number.
const QString PostTemplate = QStringLiteral(
    "<!-- a comment line -->\r\n"
    "<h1><PX-CONFNAME></h1>\r\n"
    "<PX-1>Start a new topic\r\n"
    "<PX-2>Reply to <PX-FOLLOW>\r\n"
    "<PX-3>Edit <PX-TOPIC>\r\n"
    "<FORM ACTION=\"/x\" METHOD=\"POST\">\r\n"
    "<INPUT NAME=\"SUBJECT\" VALUE=\"\">\r\n"
    "<noauth>\r\n"
    "<INPUT NAME=\"NAME\" VALUE=\"\">\r\n"
    "<INPUT NAME=\"EMAIL\" VALUE=\"\">\r\n"
    "</noauth><anon>\r\n"
    "<INPUT TYPE=\"checkbox\" NAME=\"ANONYMOUS\" value=\"on\">\r\n"
    "</anon>\r\n"
    "<INPUT TYPE=\"checkbox\" NAME=\"BREAKS\" value=\"on\" CHECKED>\r\n"
    "<TEXTAREA NAME=\"BODY\"></TEXTAREA>\r\n"
    "<spell><INPUT NAME=\"SPELL\"></spell>\n"
    "<attach><INPUT NAME=\"FILE\"></attach>\n");

TEST(PostFormTemplate, NewReplyAndEditForms)
{
    // The filler as the page's: the line's own text expanded ("/x" and the
    // path placeholder), then the values put in as they are.
    int expanded = 0;
    // The order inside the filler matters. Template text is replaced first and the values go in
    // last, so a path that happens to stand in a user's subject is not rewritten. The counter
    // shows how many lines were handed over.
    const LineFiller expand = [&](const QString& line, const LineValues& values) {
        ++expanded;
        QString out = line;
        out.replace(QStringLiteral("/x"), QStringLiteral("/px/msgdone"));
        out.replace(QStringLiteral("/parlorix/"), QStringLiteral("/cgi/"));
        for (const auto& [marker, value] : values)
            out.replace(marker, value);
        return out;
    };
    // The same view is reused for all three forms below, with its flags changed in between, so the
    // order of the blocks matters.
    PostFormView view;
    view.request.forumId = 11;
    view.confName = QStringLiteral("Tea &amp; cake");
    const QString fresh = postFormLines(PostTemplate, view, expand);
    // The word "comment" occurs in no other line of the template, so its absence proves that the
    // comment line was dropped.
    EXPECT_THAT(s(fresh), Not(HasSubstr("comment")));
    // The conference name is already escaped in the view and must not be escaped again, or "&amp;"
    // would turn into "&amp;amp;". The two headings that don't apply leave empty lines behind.
    EXPECT_THAT(s(fresh), HasSubstr("<h1>Tea &amp; cake</h1>\r\nStart a new topic\r\n\r\n\r\n"));
    // The hidden forum number follows the form tag on the same line, and the action has gone
    // through the filler.
    EXPECT_THAT(s(fresh),
                HasSubstr("<FORM ACTION=\"/px/msgdone\" METHOD=\"POST\"><input name=\"forumid\" type=\"hidden\" value=\"11\">\r\n"));
    EXPECT_THAT(s(fresh), Not(HasSubstr("parentmsg")));
    // Of the 17 template lines the comment is skipped, which leaves 16, and the second call for
    // the form line makes 17.
    EXPECT_EQ(expanded, 17);   // every line but the comment, the form line twice (itself, then empty)

    view.request.isReply = true;
    view.request.msgId = 5;
    view.subject = QStringLiteral("Re: <b> /parlorix/");
    const QString reply = postFormLines(PostTemplate, view, expand);
    // Unlike the conference name, the subject arrives as plain text and is escaped on the way in.
    // Its path must survive, which would fail if the filler expanded the line after inserting the
    // values.
    EXPECT_THAT(s(reply), HasSubstr("\r\n\r\nReply to Re: &lt;b&gt; /parlorix/\r\n\r\n"));
    // A reply sends the message number as parentmsg, while the edit form below sends the same
    // number as editmsg.
    EXPECT_THAT(s(reply), HasSubstr("value=\"11\"><input name=\"parentmsg\" type=\"hidden\" value=\"5\">"));
    EXPECT_THAT(s(reply), HasSubstr("NAME=\"SUBJECT\" VALUE=\"Re: &lt;b&gt; /parlorix/\""));

    // The edit form: the message's values, its anonymous mark, no line-break
    // mark, and no macros but the form line's.
    view.request.isReply = false;
    view.request.editForm = true;
    view.noLogin = true;
    view.edited = {QStringLiteral("Nora <N>"), QStringLiteral("n@example.com"), QStringLiteral("Old & new"), true};
    view.subject = view.edited.subject;
    // The counter has been running since the first form, so it is reset to measure the edit form
    // alone.
    expanded = 0;
    const QString edit = postFormLines(PostTemplate, view, expand);
    // The form line is the one line that still passes through the filler, since its action needs
    // the expanded path.
    EXPECT_EQ(expanded, 1);
    // The first line end closes the title line, and the other two are the empty remains of the
    // headings for a new topic and a reply.
    EXPECT_THAT(s(edit), HasSubstr("\r\n\r\n\r\nEdit Old &amp; new\r\n"));
    EXPECT_THAT(s(edit), HasSubstr("value=\"11\"><input name=\"editmsg\" type=\"hidden\" value=\"5\">"));
    EXPECT_THAT(s(edit), HasSubstr("NAME=\"NAME\" VALUE=\"Nora &lt;N&gt;\">\r\n<INPUT NAME=\"EMAIL\" VALUE=\"n@example.com\">"));
    EXPECT_THAT(s(edit), HasSubstr("NAME=\"ANONYMOUS\" value=\"on\" CHECKED>\r\n"));
    // The template ships this box checked. The mark is taken out but the space before it stays,
    // hence the gap before the closing bracket.
    EXPECT_THAT(s(edit), HasSubstr("NAME=\"BREAKS\" value=\"on\" >"));

    // The opposite direction: the template now has the anonymous box checked while the message
    // isn't anonymous, so the mark must be removed and not merely left unadded.
    view.edited.anonymous = false;
    QString marked = PostTemplate;
    marked.replace(QStringLiteral("\"ANONYMOUS\" value=\"on\">"), QStringLiteral("\"ANONYMOUS\" value=\"on\" CHECKED>"));
    EXPECT_THAT(s(postFormLines(marked, view, expand)), HasSubstr("NAME=\"ANONYMOUS\" value=\"on\" >\r\n"));
}

// finishPostForm works on the filled page: it keeps or cuts the optional sections and puts the
// message text into the text area.
TEST(PostFormTemplate, SectionsAndTheTextArea)
{
    // Two anonymous sections show that the cutting doesn't stop at the first one. The letters
    // after the spelling and file sections make it visible how much is removed behind each.
    const QString page = QStringLiteral("a<noauth>N</noauth>b<anon>A</anon>c<anon>B</anon>d<TEXTAREA></TEXTAREA>"
                                        "<spell>S</spell>xy<attach>F</attach>zw");
    // This text would close the text area early if it were inserted unescaped, and the rest would
    // become markup of the page.
    const QString text = QStringLiteral("</TEXTAREA><b>&");
    EXPECT_EQ(finishPostForm(page, false, text, true, true),
              QStringLiteral("ab<anon>A</anon>c<anon>B</anon>d<TEXTAREA>&lt;/TEXTAREA&gt;&lt;b&gt;&amp;</TEXTAREA>"
                             "<spell>S</spell>xy<attach>F</attach>zw"));
    // Without login the name fields stay and the anonymous box goes; the
    // spelling and file sections go with one character after them.
    EXPECT_EQ(finishPostForm(page, true, QString(), false, false), QStringLiteral("aNbcd<TEXTAREA></TEXTAREA>yw"));
}

// Sends a form through spellingTail and back through parseSpellingData, because the preview's
// state travels inside the link of a misspelled word.
TEST(SpellingLink, ValuesComeBackAsTheyWent)
{
    PreviewForm f;
    f.breaks = true;
    f.file = true;
    f.tmpName = QStringLiteral("3C123456.TMP");
    f.parentId = 5;
    f.editId = 0;
    f.forumId = 11;
    for (bool noLogin : {false, true}) {
        // The second subject imitates the link's own fields and contains a percent sign, a plus,
        // quotes and an accented letter. If it weren't encoded, its "&b=0" would be read as a
        // field and switch line breaks off. The last subject is empty and must come back empty.
        for (const QString& subject : {QStringLiteral("Q&A time"), QStringLiteral("&s=x&b=0 100% +1 \"caf\u00e9\""), QString()}) {
            f.subject = subject;
            f.name = QStringLiteral("Nora & N=1");
            f.email = QStringLiteral("n+1@example.com");
            const QString tail = spellingTail(f, noLogin);
            // A space or a quote could end the link early, and a number sign would start a
            // fragment that a browser doesn't send to the server.
            EXPECT_FALSE(tail.contains(QLatin1Char(' ')) || tail.contains(QLatin1Char('"')) || tail.contains(QLatin1Char('#')))
                << s(tail);
            // The tail is preceded by the word and its position, separated by a comma. A plus is
            // read as a space and the percent codes as UTF-8, so the word is "café x".
            const PreviewForm back = parseSpellingData(QStringLiteral("caf%C3%A9+x,7") + tail, noLogin);
            EXPECT_TRUE(back.fromSpelling && back.spell);
            EXPECT_EQ(back.word, QStringLiteral("caf\u00e9 x"));
            EXPECT_EQ(back.position, 7);
            EXPECT_EQ(back.subject, subject) << s(tail);
            EXPECT_TRUE(back.breaks && back.file && !back.anonymous && !back.pre);
            EXPECT_EQ(back.tmpName, f.tmpName);
            EXPECT_EQ(back.parentId, 5);
            EXPECT_EQ(back.editId, 0);
            EXPECT_EQ(back.forumId, 11);
            // Name and address come back when noLogin is set and are empty otherwise, although the
            // form had both filled in either way.
            EXPECT_EQ(back.name, noLogin ? f.name : QString());
            EXPECT_EQ(back.email, noLogin ? f.email : QString());
            // The received tail is kept character for character, still encoded, and isn't built
            // again from the parsed values.
            EXPECT_EQ(back.tail, tail);
        }
    }
}

TEST(SpellingLink, MalformedLinksAreRefused)
{
    // A complete link, used as the base of some rows and as the accepted case at the end. Its t
    // value has eight characters and no extension.
    const QString good = QStringLiteral("&b=0&a=0&f=0&h=0&t=3C123456&p=0&e=0&c=11&s=x");
    struct Case {
        QString data;
        long error;
    };
    // The rows go from missing parts to bad values. A missing tail or position is an invalid call,
    // while a position or number that can't be read, or a missing c, is a type mismatch. The t
    // value names a file, so it has to have the right form: a path such as "../../x" or a name of
    // seven characters is refused. The last row shows that the base link passes.
    for (const Case& c : {Case{QStringLiteral("word,3"), ErrNo::InvalidCall}, Case{QStringLiteral("word") + good, ErrNo::InvalidCall},
                          Case{QStringLiteral("word,x") + good, ErrNo::TypeMismatch},
                          Case{QStringLiteral("word,3&b=0&a=0&f=0&h=0&t=3C123456&p=x&e=0&c=11"), ErrNo::TypeMismatch},
                          Case{QStringLiteral("word,3&b=0&a=0&f=0&h=0&t=3C123456&p=0&e=0"), ErrNo::TypeMismatch},
                          Case{QStringLiteral("word,3&b=0&a=0&f=0&h=0&t=../../x&p=0&e=0&c=11"), ErrNo::InvalidCall},
                          Case{QStringLiteral("word,3&b=0&a=0&f=0&h=0&t=3C12345&p=0&e=0&c=11"), ErrNo::InvalidCall},
                          Case{QStringLiteral("word,3") + good, 0}})
        EXPECT_EQ(errorOf([&] { parseSpellingData(c.data, false); }), c.error) << s(c.data);
}

TEST(PreviewBody, ReplacingASpelledWord)
{
    struct Case {
        const char* word;
        qint32 position;
        const char* replacement;
        bool replaced;
        const char* expected;
    };
    // Positions count from 1, so in "Hello wrold!" the word starts at 7 and the exclamation mark
    // is at 12. The word must stand exactly there: 6 and 9 change nothing, nor do position 0 and
    // an empty replacement. A replacement is cleaned too: "<script>x" goes in as "(script>x", and
    // the private-use character before the question mark is dropped.
    for (const Case& c : {Case{"wrold", 7, "world", true, "Hello world!"}, Case{"wrold", 6, "world", false, "Hello wrold!"},
                          Case{"wrold", 0, "world", false, "Hello wrold!"}, Case{"wrold", 7, "", false, "Hello wrold!"},
                          Case{"wrold", 9, "world", false, "Hello wrold!"}, Case{"Hello", 1, "<script>x", true, "(script>x wrold!"},
                          Case{"!", 12, "\xee\x80\x80?", true, "Hello wrold?"}}) {
        // The body is changed in place, so each row needs a fresh one.
        QString body = QStringLiteral("Hello wrold!");
        EXPECT_EQ(replaceSpelledWord(body, QString::fromUtf8(c.word), c.position, QString::fromUtf8(c.replacement)), c.replaced)
            << c.word << c.position;
        // Checked for refused rows as well, since a false result must leave the body untouched.
        EXPECT_EQ(body, QString::fromUtf8(c.expected)) << c.word << c.position;
    }
}

TEST(PreviewBody, LineBreaksSubjectsAndTheAttachPage)
{
    // The tag goes in front of the line end, which is kept as it was. CRLF counts as one break,
    // but LF followed by CR counts as two, so "a\n\rb" gets two tags.
    for (const auto& [in, out] : std::vector<std::pair<const char*, const char*>>{
             {"a\r\nb", "a<br>\r\nb"}, {"a\nb", "a<br>\nb"}, {"a\rb", "a<br>\rb"}, {"\nx", "<br>\nx"}, {"a\r\n\r\n", "a<br>\r\n<br>\r\n"}, {"a\n\rb", "a<br>\n<br>\rb"}, {"", ""}})
        EXPECT_EQ(breaksToHtml(QString::fromLatin1(in)), QString::fromLatin1(out)) << in;

    EXPECT_EQ(previewSubject(QString()), QStringLiteral("No Topic"));
    EXPECT_EQ(savedSubject(QString()), QStringLiteral("No Topic"));
    // A CRLF becomes a single space, not two, and a tab becomes a space as well. Preview and save
    // must agree here, or the user would approve a subject that is stored differently.
    EXPECT_EQ(previewSubject(QStringLiteral("a\r\nb\tc")), QStringLiteral("a b c"));
    EXPECT_EQ(savedSubject(QStringLiteral("a\r\nb\tc")), QStringLiteral("a b c"));
    // Subjects are cut at 255 characters: 300 go in and 255 come out, for the preview and for the
    // save.
    EXPECT_EQ(previewSubject(QString(300, QLatin1Char('s'))).size(), 255);
    EXPECT_EQ(savedSubject(QString(300, QLatin1Char('s'))).size(), 255);

    // Three conditions must hold together: the user asked for a file, files are allowed and the
    // server software is one of those recognised. The third row fails on the software alone, and
    // the last two fail on one of the other conditions.
    for (const auto& [asked, allowed, software, follows] : std::vector<std::tuple<bool, bool, const char*, bool>>{
             {true, true, "Parlorix/3.0", true}, {true, true, "HostYard 2", true}, {true, true, "nginx", false}, {false, true, "Parlorix", false}, {true, false, "Parlorix", false}})
        EXPECT_EQ(attachPageFollows(asked, allowed, QString::fromLatin1(software)), follows) << software << asked << allowed;
}

// Builds the spell checker's findings by hand from pairs of a word and its position, counted from
// 1. The position must match the body exactly.
std::vector<CWord> wordsAt(std::initializer_list<std::pair<const char*, qint16>> list)
{
    std::vector<CWord> words;
    for (const auto& [w, at] : list) {
        words.emplace_back();
        words.back().Create(QString::fromLatin1(w), at);
    }
    return words;
}

// markWords takes the misspelled words out of the body and keeps their links apart, and
// shownPreviewBody filters the text before the links are put back. The links' own markup is
// therefore not treated as the user's.
TEST(PreviewBody, WordLinksTakeThePlacesOfTheirWords)
{
    const QString base = QStringLiteral("/scripts/px/spell?");
    // The positions below are counted in this text, tags included: the first word is at 1, the
    // bold one at 10 after "wrold <b>", the second "wrold" at 20 and the attribute's word at 36.
    // Changing the text means counting again.
    const QString body = QStringLiteral("wrold <b>qiuck</b> wrold <a title=\"zzq\">x</a>");
    const MarkedBody marked = markWords(body, wordsAt({{"wrold", 1}, {"qiuck", 10}, {"wrold", 20}, {"zzq", 36}}), base,
                                        QStringLiteral("&s=A&B"));
    // Stops the test if the number is wrong, because the next checks read links by index.
    ASSERT_EQ(marked.links.size(), 4);
    // A link consists of the base, the word, its position and the tail. The ampersands of the tail
    // are escaped because they stand in an attribute.
    EXPECT_EQ(marked.links[1], QStringLiteral("<a onmouseover=\"status='Click to look up word.';return true\" "
                                              "href=\"/scripts/px/spell?qiuck,10&amp;s=A&amp;B\">qiuck</a>"));
    EXPECT_EQ(marked.links[2].count(QStringLiteral("wrold,20")), 1);

    const QString shown = shownPreviewBody(marked, true, false, false, false);
    // The same word occurs twice, and each place gets its own link with its own position.
    EXPECT_EQ(shown.count(QStringLiteral("spell?wrold,")), 2) << s(shown);
    EXPECT_THAT(s(shown), HasSubstr("<b>" + s(marked.links[1]) + "</b>"));
    // A word inside a tag is the word alone, not a link.
    EXPECT_THAT(s(shown), HasSubstr("title=\"zzq\""));
    // These two bytes begin the UTF-8 form of the private-use marks, so none of them may be left
    // in the shown text.
    EXPECT_THAT(s(shown), Not(HasSubstr("\xee\x80")));

    // Addresses become links only when no word is marked.
    const QString address = QStringLiteral("see http://example.com/a wrold");
    EXPECT_THAT(s(shownPreviewBody(markWords(address, {}, base, QString()), true, false, false, false)),
                HasSubstr("href=\"http://example.com/a\""));
    EXPECT_THAT(s(shownPreviewBody(markWords(address, wordsAt({{"wrold", 26}}), base, QString()), true, false, false, false)),
                Not(HasSubstr("href=\"http://example.com/a\"")));

    // The filter writes line ends as LF.
    EXPECT_EQ(shownPreviewBody(markWords(QStringLiteral("a\r\nb <!-- c"), {}, base, QString()), false, false, true, false),
              QStringLiteral("a<br>\nb (!-- c"));
    // Preformatted text keeps its line ends without break tags, and the block starts on a new
    // line.
    EXPECT_EQ(shownPreviewBody(markWords(QStringLiteral("a\r\nb"), {}, base, QString()), false, false, false, true),
              QStringLiteral("\n<pre>a\nb</pre>"));
    EXPECT_EQ(withoutMarks(QStringLiteral("a\ue000b\ue001c")), QStringLiteral("abc"));
}

// The template step leaves a marker behind the form tag, and previewHiddenFields builds the fields
// separately.
TEST(PreviewTemplate, SpellingNoticeAndHiddenFields)
{
    PreviewForm f;
    f.forumId = 11;
    f.parentId = 5;
    f.subject = QStringLiteral("Tea \"&\" /parlorix/");
    f.tmpName = QStringLiteral("3C123456.TMP");
    f.name = QStringLiteral("Nora");
    f.email = QStringLiteral("n@example.com");
    f.pre = true;
    f.anonymous = true;
    // The last line ends in a lone LF and comes out with CRLF, while the empty notice for zero
    // words vanishes with its whole tag.
    const QString templ = QStringLiteral("<p><PX-SPELL html=\"found <PX-WORDS> word(s)\"></p>\r\n<FORM action=\"x\">\r\n</form>\n");
    EXPECT_EQ(previewTemplateLines(templ, 0, f), QStringLiteral("<p></p>\r\n<FORM action=\"x\">") + PreviewFieldsMarker
                                                     + QStringLiteral("\r\n</form>\r\n"));
    // The body field carries the name of the temporary file and not the text. Quotes and
    // ampersands in the subject are escaped for the attribute. Name and address are absent because
    // the second argument is false, and the flags that are off produce no field.
    EXPECT_EQ(previewHiddenFields(f, false), QStringLiteral("<input name=\"forumid\" type=\"hidden\" value=\"11\">"
                                                            "<input name=\"parentmsg\" type=\"hidden\" value=\"5\">"
                                                            "<input name=\"subject\" type=\"hidden\" value=\"Tea &quot;&amp;&quot; /parlorix/\">"
                                                            "<input name=\"body\" type=\"hidden\" value=\"3C123456.TMP\">"
                                                            "<input name=\"pre\" type=\"hidden\" value=\"checked\">"
                                                            "<input name=\"anonymous\" type=\"hidden\" value=\"checked\">"));
    EXPECT_THAT(s(previewTemplateLines(templ, 3, f)), HasSubstr("<p>found 3 word(s)</p>"));
    EXPECT_THAT(s(previewHiddenFields(f, true)), HasSubstr("<input name=\"name\" type=\"hidden\" value=\"Nora\">"
                                                             "<input name=\"email\" type=\"hidden\" value=\"n@example.com\">"));
    // The notice needs its html attribute as soon as there is a word to report; a tag without it
    // is an error and isn't skipped silently.
    EXPECT_EQ(errorOf([&] { previewTemplateLines(QStringLiteral("<PX-SPELL words=\"x\">"), 1, f); }), ErrNo::InvalidCall);
}

// storedBody takes its flags in the same order as the preview's function, and for the first two
// inputs gives the same result as the preview checks above, so what the user saw is what is saved.
TEST(SavedBody, ConversionsInTheirOrder)
{
    EXPECT_EQ(storedBody(QStringLiteral("a\r\nb <!-- c"), false, false, true, false), QStringLiteral("a<br>\nb (!-- c"));
    EXPECT_EQ(storedBody(QStringLiteral("x\r\ny"), false, false, false, true), QStringLiteral("\n<pre>x\ny</pre>"));
    // Script is defused before addresses become links, so a link's own
    // markup is never taken for the user's.
    EXPECT_EQ(storedBody(QStringLiteral("<script>x</script> http://example.com/p"), true, false, false, false),
              QStringLiteral("(script&gt;x(/script) <a target=\"_new\" href=\"http://example.com/p\" rel=\"noopener\">"
                             "http://example.com/p</a>"));
}

}   // namespace
