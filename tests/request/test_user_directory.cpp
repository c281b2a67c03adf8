// The member directory: lists by letter, searches, paging and its links.
#include "RequestFixture.h"

#include "common/Html.h"

namespace {

using ::testing::Not;

// Board 1 "main" shows real names, board 2 "other" logins. The row template
// shows every tag so that a test sees what went where.
class DirectoryTest : public RequestTest {
protected:
    // The base SetUp has to run first, because the board switch, the templates and the login below
    // all work on members inherited from RequestTest.
    void SetUp() override
    {
        RequestTest::SetUp();
        catalog.board(1)->showRealNames = true;
        // The brackets and labels are markers for the expectations. Each row opens with a
        // parenthesis, which rows() counts, so the template has none elsewhere. A tag the page
        // does not fill stays in the output as written, so a test can also see which columns were
        // left out.
        const QString page = QStringLiteral(
            "<html><nosearch>[count <PX-COUNT> alpha <PX-ALPHA> rows <PX-BEGIN>-<PX-END>]</nosearch>"
            "<PX-NEXT html=\"[next <a href='users/<PX-START>'><PX-AMOUNT></a>]\">"
            "chk <px-chk1>,<px-chk2>,<px-chk3> <emailsearch0>{E0}</emailsearch0><emailsearch1>{E1}</emailsearch1>\n"
            "<LOOP>(<LOOP-FIRST>|<LOOP-LAST>|<LOOP-NAME>|<LOOP-EMAIL>|<LOOP-USERID>|<LOOP-CITY>)</LOOP>"
            "<PX-NEXT2 html=\"[again <PX-START>]\"></html>");
        // Both names get the same text, so an expectation does not depend on which of the two
        // templates a request loads.
        writeTemplate(QStringLiteral("UserList.HTML"), page);
        writeTemplate(QStringLiteral("UserList-l.HTML"), page);
        cookie = loginCookies(QStringLiteral("main"), QStringLiteral("ann"));
    }

    // Adds a user whose home is the given board, together with the matching Board_User row. An
    // empty email becomes the login at example.org. The default of -1 for verified makes the
    // member show in the lists; 0 keeps it out.
    qint64 member(int board, const QString& login, const QString& first, const QString& last, int verified = -1,
                  const QString& email = QString())
    {
        const qint64 id = db.Insert(QStringLiteral("INSERT INTO Users (Name, FirstName, LastName, Password, BoardID, Email, "
                                                   "Verified, FirstLogin) VALUES (?, ?, ?, 'x', ?, ?, ?, ?)"),
                                    {login, first, last, board, email.isEmpty() ? login + QStringLiteral("@example.org") : email,
                                     verified, QDateTime(QDate(2020, 1, 1), QTime(12, 0))},
                                    QStringLiteral("UserID"));
        EXPECT_GT(id, 0);
        // Users.BoardID and Board_User are separate records of belonging to a board. A test can
        // add further Board_User rows for the returned id to make a member who has been elsewhere
        // too.
        EXPECT_EQ(db.Execute(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (?, ?)"), {board, id}), 0);
        return id;
    }
    // Posts the search form as ann. NAME picks the field to search, such as last or email, and
    // SEARCHKEY is the text to find.
    QString search(const QString& name, const QString& key, const QString& alias = QStringLiteral("main"))
    {
        Req r;
        r.path = QStringLiteral("/~") + alias + QStringLiteral("/users/search");
        // The stored cookie is from the login on main, so another board gets a fresh login for
        // each search.
        r.cookie = alias == QLatin1String("main") ? cookie : loginCookies(alias, QStringLiteral("ann"));
        r.form = {{QStringLiteral("NAME"), name}, {QStringLiteral("SEARCHKEY"), key}};
        return serve(r);
    }
    // The address of the page's next link, as a browser follows it.
    static QString nextLink(const QString& page)
    {
        // The template writes the link in single quotes, but the served page has it in double
        // quotes, so that is the form to look for. Without a next link the result is an empty
        // string.
        const qsizetype at = page.indexOf(QStringLiteral("href=\"users/"));
        if (at < 0)
            return QString();
        // Six characters are skipped, the length of href=" with its quote, so the result starts at
        // users/ and can be appended to the board's path.
        const qsizetype from = at + 6;
        return page.mid(from, page.indexOf(QLatin1Char('"'), from) - from).replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    }
    // Counts opening parentheses in the whole response, so it suits only data without any. A name
    // such as alert(1) would add one to the count.
    static int rows(const QString& page) { return int(page.count(QLatin1Char('('))); }

    // Ann's login on main, made once in SetUp and used by the requests to that board.
    QString cookie;
};

TEST_F(DirectoryTest, TheFirstVisitRunsNoQueryAndShowsNoResults)
{
    const QString a = serve(QStringLiteral("/~main/users"), cookie);
    EXPECT_THAT(a, Contains("200 OK"));
    EXPECT_THAT(a, Not(Contains("[count")));
    EXPECT_THAT(a, Not(Contains("[next")));
    EXPECT_THAT(a, Not(Contains("[again")));
    EXPECT_EQ(rows(a), 0);
    // With nothing searched yet, the first of the three choices is preselected and the block for
    // non-address searches is shown.
    EXPECT_THAT(a, Contains("chk checked,,"));
    EXPECT_THAT(a, Contains("{E0}"));
    EXPECT_THAT(a, Not(Contains("{E1}")));
}

TEST_F(DirectoryTest, ALetterListsTheVerifiedMembersOfTheBoardInOrder)
{
    // Zoe goes in before Amy, so insertion order would fail the order check below. The lower-case
    // brown also has to match the capital B.
    member(1, QStringLiteral("zed"), QStringLiteral("Zoe"), QStringLiteral("brown"));
    member(1, QStringLiteral("amy"), QStringLiteral("Amy"), QStringLiteral("Baker"));
    member(1, QStringLiteral("hid"), QStringLiteral("Hid"), QStringLiteral("Bond"), 0);   // not verified
    member(2, QStringLiteral("far"), QStringLiteral("Far"), QStringLiteral("Bell"));      // another board
    member(2, QStringLiteral("bea"), QStringLiteral("Bea"), QStringLiteral("Cole"));
    const QString real = serve(QStringLiteral("/~main/users?B"), cookie);
    EXPECT_THAT(real, Contains("[count 2 alpha B rows 1-2]"));
    EXPECT_EQ(rows(real), 2);
    // On a board with real names the row fills first and last name, while the login and e-mail
    // tags stay unfilled.
    EXPECT_LT(real.indexOf(QStringLiteral("(Amy|Baker|<LOOP-NAME>|<LOOP-EMAIL>|")), real.indexOf(QStringLiteral("(Zoe|brown|")));
    EXPECT_THAT(real, Contains("|&nbsp)"));   // an empty city
    EXPECT_THAT(real, Not(Contains("[next")));

    // A board showing logins lists by the login's letter.
    const QString logins = serve(QStringLiteral("/~other/users?b"), loginCookies(QStringLiteral("other"), QStringLiteral("ann")));
    // Far Bell is on this board too, but her login starts with f, so a count of 1 shows that the
    // last name plays no part here.
    EXPECT_THAT(logins, Contains("[count 1 alpha b rows 1-1]"));
    EXPECT_THAT(logins, Contains("(<LOOP-FIRST>|<LOOP-LAST>|bea|<LOOP-EMAIL>|"));
}

TEST_F(DirectoryTest, TwentyFiveFitOnePageTheTwentySixthIsOnTheNext)
{
    // The last names are all equal, so the first name decides the order. The number is padded to
    // two digits: F03 sorts before F25, where a plain F3 would sort after it and F25 would not be
    // the row left for the second page.
    for (int i = 0; i < 25; ++i)
        member(1, QStringLiteral("m%1").arg(i), QStringLiteral("F%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("Moe"));
    QString a = serve(QStringLiteral("/~main/users?M"), cookie);
    EXPECT_EQ(rows(a), 25);
    EXPECT_THAT(a, Not(Contains("[next")));

    member(1, QStringLiteral("m25"), QStringLiteral("F25"), QStringLiteral("Moe"));
    a = serve(QStringLiteral("/~main/users?M"), cookie);
    EXPECT_EQ(rows(a), 25);
    EXPECT_THAT(a, Contains("[count 26 alpha M rows 1-25]"));
    // Pages count from zero, so f=1 is the second page. The amount shown is the page size of 25,
    // although a single row remains.
    EXPECT_THAT(a, Contains("[next <a href=\"users/Last?M&amp;f=1&amp;w=1\">25</a>]"));
    EXPECT_THAT(a, Contains("[again Last?M&amp;f=1&amp;w=1]"));

    a = serve(QStringLiteral("/~main/") + nextLink(a), cookie);
    EXPECT_THAT(a, Contains("[count 26 alpha M rows 26-26]"));
    EXPECT_EQ(rows(a), 1);
    EXPECT_THAT(a, Contains("(F25|Moe|"));
    EXPECT_THAT(a, Not(Contains("[next")));

    // A page past the end is empty; a malformed page number is refused.
    a = serve(QStringLiteral("/~main/users/Last?M&f=7&w=7"), cookie);
    // Page 7 would start after 7 * 25 = 175 rows. The rows are gone, but the total of 26 is still
    // reported.
    EXPECT_EQ(rows(a), 0);
    EXPECT_THAT(a, Contains("[count 26"));
    // The cases are a trailing letter, a negative number, a fraction, and a value above
    // 2147483647, the largest 32-bit signed integer. The last one uses the search form of the
    // link, so both forms are covered.
    for (const char* q : {"M&f=1x&w=1", "M&f=-1&w=1", "M&f=1&w=1.5", "A&s=1&n=last&q=x&w=9999999999"})
        EXPECT_THAT(serve(QStringLiteral("/~main/users/Last?") + QLatin1String(q), cookie), Contains("204 No Response")) << q;
}

TEST_F(DirectoryTest, SearchKeysAreLiteralAcrossPages)
{
    // Each decoy would be found if its key were not taken literally. As a LIKE wildcard, 50% would
    // match x50y and a_b would match Yaxb. If the link broke at the ampersand, the key would
    // shrink to AT and match AT&T.
    struct Case {
        QString key, matching, decoy;
    } cases[] = {
        {QStringLiteral("O'B"), QStringLiteral("O'Brien"), QStringLiteral("OBrien")},
        {QStringLiteral("50%"), QStringLiteral("x50%y"), QStringLiteral("x50y")},
        {QStringLiteral("a_b"), QStringLiteral("Ya_b"), QStringLiteral("Yaxb")},
        {QStringLiteral("AT&T f=1"), QStringLiteral("AT&T f=1 Co"), QStringLiteral("AT&T")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        // Users with ids up to 4 stay, ann's login among them. Removing the rest keeps the members
        // of one case out of the next one's count of 26.
        db.Execute(QStringLiteral("DELETE FROM Users WHERE UserID > 4"));
        db.Execute(QStringLiteral("DELETE FROM Board_User WHERE UserID > 4"));
        // 26 matches are one more than a page holds, so the key has to survive the trip through
        // the next link as well as the form.
        for (int i = 0; i < 26; ++i)
            member(1, QStringLiteral("u%1").arg(i), QStringLiteral("F%1").arg(i, 2, 10, QLatin1Char('0')), c.matching);
        member(1, QStringLiteral("decoy"), QStringLiteral("Decoy"), c.decoy);

        QString a = search(QStringLiteral("last"), c.key);
        // A search reports the letter A whatever the key starts with, and its links carry the same
        // A.
        EXPECT_THAT(a, Contains("[count 26 alpha A rows 1-25]"));
        EXPECT_THAT(a, Contains("chk ,checked,"));
        const QString link = nextLink(a);
        EXPECT_TRUE(link.startsWith(QStringLiteral("users/last?A&s=1&n=last&q="))) << link.toStdString();
        a = serve(QStringLiteral("/~main/") + link, cookie);
        EXPECT_THAT(a, Contains("[count 26 alpha A rows 26-26]"));
        EXPECT_EQ(rows(a), 1);
        // The name is compared in its escaped form, since AT&T reaches the page as AT&amp;T.
        EXPECT_THAT(a, Contains((QStringLiteral("(F25|") + HtmlEscape(c.matching) + QLatin1Char('|')).toUtf8().constData()));
        EXPECT_THAT(a, Not(Contains("Decoy")));
    }
}

TEST_F(DirectoryTest, AnEmailSearchShowsTheAddressBlocks)
{
    member(1, QStringLiteral("amy"), QStringLiteral("Amy"), QStringLiteral("Baker"), -1, QStringLiteral("amy@corp.test"));
    member(1, QStringLiteral("bo"), QStringLiteral("Bo"), QStringLiteral("Cole"), -1, QStringLiteral("bo@home.test"));
    // Addresses are searched by the system administrators and managers only.
    catalog.users.item(QStringLiteral("ann"))->security.push_back({CAccess::SysAdmin, 0});
    // The key is in capitals and the stored address in lower case, so a hit shows that case is
    // ignored.
    QString a = search(QStringLiteral("email"), QStringLiteral("CORP"));
    EXPECT_THAT(a, Contains("[count 1"));
    EXPECT_THAT(a, Contains("chk ,,checked"));
    EXPECT_THAT(a, Contains("{E1}"));
    EXPECT_THAT(a, Not(Contains("{E0}")));
    // An address search fills the e-mail column in place of the real names, even on a board that
    // shows them.
    EXPECT_THAT(a, Contains("(<LOOP-FIRST>|<LOOP-LAST>|<LOOP-NAME>|amy@corp.test|"));

    // On a board with logins, e-mail is the second choice instead of the third, and the row shows
    // the login beside the address.
    catalog.board(2)->showRealNames = false;
    member(2, QStringLiteral("cy"), QStringLiteral("Cy"), QStringLiteral("Dunn"), -1, QStringLiteral("cy@corp.test"));
    a = search(QStringLiteral("email"), QStringLiteral("corp"), QStringLiteral("other"));
    EXPECT_THAT(a, Contains("chk ,checked,"));
    EXPECT_THAT(a, Contains("(<LOOP-FIRST>|<LOOP-LAST>|cy|cy@corp.test|"));
}

// A manager's e-mail search matches only the addresses he may see: those of
// the members who live on his board alone. The members who have been to
// another board count nowhere, neither in the count nor on a page, and an
// address of theirs is answered as one that is nowhere.
TEST_F(DirectoryTest, AManagersEmailSearchCountsOnlyTheAddressesHeMaySee)
{
    catalog.users.item(QStringLiteral("ann"))->security.push_back({CAccess::Manager, 1});
    member(1, QStringLiteral("amy"), QStringLiteral("Amy"), QStringLiteral("Baker"), -1, QStringLiteral("amy@corp.test"));
    for (int i = 0; i < 26; ++i) {
        const qint64 id = member(1, QStringLiteral("vic%1").arg(i), QStringLiteral("Vic"), QStringLiteral("Hall"), -1,
                                 QStringLiteral("vic%1@corp.test").arg(i));
        // The second Board_User row is what hides these members from the manager. The test stops
        // if it fails, because the counts below would then mean something else.
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (2, ?)"), {id}), 0);
    }
    const QString found = search(QStringLiteral("email"), QStringLiteral("corp"));
    // All 27 addresses contain corp. If the 26 others were counted, the total would be 27 and a
    // next link would appear.
    EXPECT_THAT(found, Contains("[count 1 alpha A rows 1-1]"));
    EXPECT_EQ(rows(found), 1);
    EXPECT_THAT(found, Contains("|amy@corp.test|"));
    EXPECT_THAT(found, Not(Contains("vic")));
    EXPECT_THAT(found, Not(Contains("[next")));

    // The page for an address that does not exist is the yardstick for the hidden ones below.
    const QString nowhere = search(QStringLiteral("email"), QStringLiteral("zzzq@nowhere"));
    EXPECT_THAT(nowhere, Contains("[count 0 alpha A rows 0-0]"));
    EXPECT_THAT(nowhere, Contains("No users found."));
    // Decoded, the keys are vic1@corp and c12@, which are parts of the addresses of vic1 and
    // vic12. Both members exist but are out of the manager's sight.
    for (const QString& target : {QStringLiteral("/~main/users/email?A&s=0&n=email&q=vic1%40corp&w=0"),
                                  QStringLiteral("/~main/users/email?A&s=0&n=email&q=c12%40&w=0")}) {
        SCOPED_TRACE(target.toStdString());
        const QString hidden = serve(target, cookie);
        // The comparison starts at the html tag, which leaves the response headers out. The rest
        // must be identical, so the page gives no hint that the address exists.
        EXPECT_EQ(hidden.mid(hidden.indexOf(QStringLiteral("<html>"))), nowhere.mid(nowhere.indexOf(QStringLiteral("<html>"))));
    }
}

TEST_F(DirectoryTest, HostileNamesShowAsTextAndABoardWithoutLoginIsRefused)
{
    // The last name starts with S so that the letter list finds it, and it contains a template tag
    // that must come out as text instead of being filled in.
    member(1, QStringLiteral("evil"), QStringLiteral("<script>alert(1)</script>"), QStringLiteral("S/PARLORIX/<PX-EMAIL>"));
    const QString a = serve(QStringLiteral("/~main/users?S"), cookie);
    EXPECT_THAT(a, Contains("(&lt;script&gt;alert(1)&lt;/script&gt;|S/PARLORIX/&lt;PX-EMAIL&gt;|"));
    EXPECT_THAT(a, Not(Contains("<script>")));
    // The letter is echoed on the page, so it needs escaping as well; %3Cb%3E decodes to a bold
    // tag.
    const QString hostileLetter = serve(QStringLiteral("/~main/users?%3Cb%3E"), cookie);
    EXPECT_THAT(hostileLetter, Contains("alpha &lt;b&gt; rows"));

    // This request carries no cookie, so it arrives without a login.
    EXPECT_THAT(serve(QStringLiteral("/~open/users?A")), Contains("204 No Response"));
}

}   // namespace
