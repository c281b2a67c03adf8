/*
 * Requests the notify, lists, top10users and top10 pages and checks both the text they answer with
 * and the rows they leave in User_Forum and User_Lists. SetUp adds conferences as catalogue
 * objects and as database rows, and writes short templates whose markers ([NOTIFY], [LISTS],
 * [GUEST]) tell which page was served. The tests send requests as ann or as a guest through
 * serve() or post(), then read the tables back with rows(). Within a test the steps build on each
 * other, since forms, SQL and catalogue changes stay in effect, so their order matters.
 */
#include "RequestFixture.h"

#include "server/data/Recordset.h"

// The notice and list settings pages and the top-ten pages over the internal
// route, on the fixture's boards ("main" with cookie login, "open" without).

namespace {

using ::testing::Not;

class MemberSettingsTest : public RequestTest {
protected:
    void SetUp() override
    {
        // The base comes first: the catalogue, the database and the template folder used below are
        // the ones it sets up.
        RequestTest::SetUp();
        // Board 1: 11 "Talk main" (no list), 12 private (ann may not see it),
        // 13 with the list "news"; board 2: 21 with a list.
        CBoard& main = *catalog.boards.item(QStringLiteral("1"));
        addForum(main, 12, QStringLiteral("Secret"), true, QString());
        addForum(main, 13, QStringLiteral("News & <b>views</b>"), false, QStringLiteral("news"));
        // Conference 21 offers a list too, so when a form posted on "main" names it, what keeps it
        // out is its board and not a missing list.
        catalog.boards.item(QStringLiteral("2"))->forums.item(QStringLiteral("21"))->subscribe = true;
        catalog.boards.item(QStringLiteral("2"))->forums.item(QStringLiteral("21"))->listName = QStringLiteral("other");
        // The catalogue objects above live in memory; these rows give the database the same board
        // and conference ids.
        for (int board : {1, 2, 5})
            exec(QStringLiteral("INSERT INTO Boards (BoardID, Name, Alias) VALUES (?, 'b', ?)"), {board, QStringLiteral("b%1").arg(board)});
        for (auto [id, board] : {std::pair{11, 1}, {12, 1}, {13, 1}, {21, 2}})
            exec(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (?, ?, 'x', 0, 2)"),
                 {id, board});
        writeTemplate(QStringLiteral("GUEST.HTML"), QStringLiteral("[GUEST]"));
        writeTemplate(QStringLiteral("CONFNOTIFY.HTML"),
                      QStringLiteral("<html>[NOTIFY]<px-message><form><LOOP>{<px-forumname>=<checkbox>}</LOOP></form></html>"));
        // The NOEXIST block stands before the "Start HTML here" marker, outside the page proper,
        // so [NOLISTS] can appear without [LISTS].
        writeTemplate(QStringLiteral("LISTS.HTML"),
                      QStringLiteral("<NOEXIST>[NOLISTS]</NOEXIST><!-- Start HTML here -->"
                                     "<html>[LISTS]<px-message><form><LOOP>{<px-forumname>/<px-listname>=<checkbox>}</LOOP></form></html>"));
        cookies = loginCookies();
    }

    // Adds a conference to the catalogue only; its Forums row is written separately in SetUp. The
    // list name decides subscribe: an empty one means no list is offered.
    void addForum(CBoard& board, qint32 id, const QString& name, bool isPrivate, const QString& list)
    {
        auto f = std::make_shared<CForum>();
        f->forumId = id;
        f->boardId = board.boardId;
        f->name = name;
        f->isPrivate = isPrivate;
        f->subscribe = !list.isEmpty();
        f->listName = list;
        // The map is keyed by the id as decimal text, the same form the item() calls use.
        board.forums.add(QString::number(id), f);
    }
    void exec(const QString& sql, const QVariantList& params = {})
    {
        // A failed ASSERT leaves this helper but not the calling test, which goes on with the row
        // missing; look at the first failure reported.
        ASSERT_EQ(db.Execute(sql, params), 0) << sql.toStdString();
    }
    // Gives each row as its fields joined by colons, such as "1:11:0:0". A query that yields no
    // recordset gives an empty list, the same as one without rows.
    QStringList rows(const QString& sql)
    {
        QStringList out;
        RecordsetPtr rs = db.OpenRecordset(sql);
        for (; rs && !rs->eof(); rs->MoveNext()) {
            QStringList fields;
            for (int i = 0; i < rs->FieldCount(); ++i)
                fields << rs->Field(i).toString();
            out << fields.join(QLatin1Char(':'));
        }
        return out;
    }
    // The fixed order lets a test compare the whole table with a literal list.
    QStringList notifyRows() { return rows(QStringLiteral("SELECT UserID, ForumID, Notify, Flag FROM User_Forum ORDER BY UserID, ForumID")); }
    QStringList listRows() { return rows(QStringLiteral("SELECT UserID, ForumID FROM User_Lists ORDER BY UserID, ForumID")); }

    // Sends the form with ann's cookies under whatever method is named, so the same fields can be
    // sent as a GET to show that a GET saves nothing.
    QString post(const QString& path, const QList<std::pair<QString, QString>>& form, const QString& method = QStringLiteral("POST"))
    {
        Req r;
        r.path = path;
        r.cookie = cookies;
        r.method = method;
        r.form = form;
        return serve(r);
    }
    // One ticked box as the browser sends it. The value carries the leading backtick that the
    // pages print, so conference 11 is "`11".
    static std::pair<QString, QString> box(const QString& value) { return {QStringLiteral("forums"), value}; }

    QString cookies;
};

TEST_F(MemberSettingsTest, NotifyListsVisibleConferencesAndSavesOnlyTheOffered)
{
    // A listing writes nothing and hides the private conference.
    const QStringList before = notifyRows();
    QString a = serve(QStringLiteral("/~main/notify"), cookies);
    EXPECT_THAT(a, Contains("[NOTIFY]"));
    EXPECT_THAT(a, Contains("{Talk main=<input name=\"forums\" value=\"`11\" type=\"checkbox\">}"));
    EXPECT_THAT(a, Contains("{News &amp; &lt;b&gt;views&lt;/b&gt;=<input name=\"forums\" value=\"`13\" type=\"checkbox\">}"));
    EXPECT_THAT(a, Contains("<input name=\"hidden\" type=\"hidden\" value=\"true\"></form>"));
    EXPECT_THAT(a, Not(Contains("`12")));
    EXPECT_THAT(a, Not(Contains("saved")));
    EXPECT_EQ(notifyRows(), before);
    // Starts from an empty table, so that the rows expected below come from this test's own insert
    // and posts.
    exec(QStringLiteral("DELETE FROM User_Forum"));

    // Ann's row on the other board stays whatever this board's form says.
    exec(QStringLiteral("INSERT INTO User_Forum (UserID, ForumID, Notify, Flag) VALUES (1, 21, 1, 1)"));
    const auto hidden = std::pair{QStringLiteral("hidden"), QStringLiteral("true")};
    // Two of these boxes count, 11 and 13. The rest are a private conference, one of another
    // board, text that is no number, a number with SQL behind it, an id without its backtick and a
    // lone backtick; none of them may leave a row or stop the good ones from being saved.
    a = post(QStringLiteral("/~main/notify"),
             {hidden, box("`11"), box("`13"), box("`12"), box("`21"), box("`abc"), box("`1 OR 1=1"), box("11"), box("`")});
    EXPECT_THAT(a, Contains("Your changes have been saved!"));
    EXPECT_THAT(a, Contains("value=\"`11\" type=\"checkbox\" checked>"));
    EXPECT_THAT(a, Contains("value=\"`13\" type=\"checkbox\" checked>"));
    EXPECT_EQ(notifyRows(), (QStringList{"1:11:1:1", "1:13:1:1", "1:21:1:1"}));

    // A GET with the same fields, or a POST without "hidden", only shows.
    post(QStringLiteral("/~main/notify"), {hidden}, QStringLiteral("GET"));
    a = post(QStringLiteral("/~main/notify"), {box("`11")});
    EXPECT_THAT(a, Not(Contains("saved")));
    EXPECT_EQ(notifyRows(), (QStringList{"1:11:1:1", "1:13:1:1", "1:21:1:1"}));

    // No box ticked clears the board only.
    post(QStringLiteral("/~main/notify"), {hidden});
    // Unticking sets Notify and Flag to 0 and keeps the row, unlike the lists page, where the row
    // goes.
    EXPECT_EQ(notifyRows(), (QStringList{"1:11:0:0", "1:13:0:0", "1:21:1:1"}));
}

TEST_F(MemberSettingsTest, ListsOfferOnlyConferencesWithAListAndKeepOtherBoards)
{
    exec(QStringLiteral("INSERT INTO User_Lists (UserID, ForumID) VALUES (1, 21)"));
    // A subscription to a conference that no longer offers a list goes.
    exec(QStringLiteral("INSERT INTO User_Lists (UserID, ForumID) VALUES (1, 11)"));
    QString a = serve(QStringLiteral("/~main/lists"), cookies);
    EXPECT_THAT(a, Contains("{News &amp; &lt;b&gt;views&lt;/b&gt;/news=<input name=\"forums\" value=\"`13\" type=\"checkbox\">}"));
    // Conference 11 has no list, so it gets no box even though ann holds a subscription row for
    // it.
    EXPECT_THAT(a, Not(Contains("`11")));
    EXPECT_THAT(a, Not(Contains("[NOLISTS]")));

    // Sent as a GET, the full form changes nothing: the outdated row for 11 is still there.
    post(QStringLiteral("/~main/lists"), {box("`13"), box("`13"), box("`11"), box("`12"), box("`21")}, QStringLiteral("GET"));
    EXPECT_EQ(listRows(), (QStringList{"1:11", "1:21"}));

    // This form has no "hidden" field; the POST alone makes it a save. The box for 13 is sent
    // twice and must give one row, while 11, 12 and 21 are not on offer here and add none.
    a = post(QStringLiteral("/~main/lists"), {box("`13"), box("`13"), box("`11"), box("`12"), box("`21")});
    EXPECT_THAT(a, Contains("Your changes have been saved!"));
    EXPECT_THAT(a, Contains("value=\"`13\" type=\"checkbox\" checked>"));
    EXPECT_EQ(listRows(), (QStringList{"1:13", "1:21"}));

    // An empty form is a valid save that drops every subscription on this board; the row for 21
    // belongs to board 2 and stays.
    post(QStringLiteral("/~main/lists"), {});
    EXPECT_EQ(listRows(), (QStringList{"1:21"}));

    // No list offered: the "<NOEXIST>" block alone, or a plain sentence.
    catalog.boards.item(QStringLiteral("1"))->forums.item(QStringLiteral("13"))->subscribe = false;
    // The list name "news" is still set; clearing the subscribe flag is enough to withdraw the
    // offer.
    a = serve(QStringLiteral("/~main/lists"), cookies);
    EXPECT_THAT(a, Contains("[NOLISTS]"));
    EXPECT_THAT(a, Not(Contains("[LISTS]")));
    // Without a NOEXIST block in the template, the page falls back to its built-in sentence.
    writeTemplate(QStringLiteral("LISTS.HTML"), QStringLiteral("<!-- Start HTML here --><html>[LISTS]</html>"));
    EXPECT_THAT(serve(QStringLiteral("/~main/lists"), cookies), Contains("No mailing lists are offered on this board."));
}

TEST_F(MemberSettingsTest, GuestsGetTheGuestPageAndNothingIsWritten)
{
    const QStringList notices = notifyRows();
    for (const char* page : {"notify", "lists"}) {
        Req r;
        r.path = QStringLiteral("/~open/") + QLatin1String(page);
        r.method = QStringLiteral("POST");
        // (On a board without login a "hidden" field names the page to go
        // on to, so the form sends only its boxes here.)
        r.form = {box("`51")};
        // The page name is streamed so that a failure tells which of the two pages it came from.
        EXPECT_THAT(serve(r), Contains("[GUEST]")) << page;
    }
    EXPECT_EQ(notifyRows(), notices);
    EXPECT_TRUE(listRows().isEmpty());
}

TEST_F(MemberSettingsTest, TopTenRowsShowNamesAsTextAndCountsGrouped)
{
    writeTemplate(QStringLiteral("Top10Users.HTML"),
                  QStringLiteral("<html>me=<PX-FIRST>|<LOOP>{<PX-USERID>:<PX-FIRST>/<PX-LAST>=<PX-REQUESTS>}</LOOP></html>"));
    writeTemplate(QStringLiteral("Top10Posters.HTML"), QStringLiteral("<html><LOOP>{<PX-USERID>=<PX-POSTS>}</LOOP></html>"));
    // 1234567 shows the grouping by thousands, and the tags in the first name must come out as
    // text.
    exec(QStringLiteral("UPDATE Users SET TotalConnects = 1234567, FirstName = '<i>Bob</i>' WHERE UserID = 3"));
    exec(QStringLiteral("UPDATE Users SET TotalConnects = 0 WHERE UserID <> 3"));
    exec(QStringLiteral("UPDATE Users SET MsgsPosted = 5 WHERE UserID = 2"));
    CBoard& main = *catalog.boards.item(QStringLiteral("1"));

    // With real names on, a row shows first and last name; with them off, the login name stands in
    // the first-name tag and the last-name tag stays empty, hence "bob/".
    main.showRealNames = true;
    QString a = serve(QStringLiteral("/~main/top10users"), cookies);
    EXPECT_THAT(a, Contains("{3:&lt;i&gt;Bob&lt;/i&gt;/Last3=1,234,567}{1:First1/Last1=0}"));
    EXPECT_THAT(a, Contains("me=First1|"));   // outside the rows: the requester
    main.showRealNames = false;
    a = serve(QStringLiteral("/~main/top10users"), cookies);
    EXPECT_THAT(a, Contains("{3:bob/=1,234,567}"));
    // Ordered by MsgsPosted, highest first: user 2 with 5 comes before user 1 with 0.
    EXPECT_THAT(serve(QStringLiteral("/~main/top10"), cookies), Contains("{2=5}{1=0}"));

    // No login on the board: no answer.
    EXPECT_THAT(serve(QStringLiteral("/~open/top10")), Contains("204 No Response"));
}

}   // namespace
