// Choosing the members of a private conference.
#include "RequestFixture.h"

namespace {

using ::testing::Not;
using ::testing::UnorderedElementsAre;
using Form = QList<std::pair<QString, QString>>;

// Conference 11 of board 1. Beside the fixture's users: bob (#3) moderates
// it, olly (#7) belongs to board 2 only. ann (#1) and nopass (#4) take the
// conference's list mail and notices; so does admin (#2).
class PrivateMembersTest : public RequestTest {
protected:
    void SetUp() override
    {
        RequestTest::SetUp();
        // The PUBLIC section is the page for a conference that is still open. The part after the
        // start mark shows both user lists and any message.
        writeTemplate(QStringLiteral("USERSELECT.HTML"),
                      QStringLiteral("<PUBLIC>\n[public <PX-FORUMID>]</PUBLIC>\n<!-- Start HTML here --><html><PX-message>"
                                     "[<PX-forumname> #<PX-forumid>]<with><PX-with></with><without><PX-without></without></html>"));
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, BoardID) "
                                            "VALUES (7, 'olly', 'Olly', 'Roe', ?, 2)"),
                             {*secretHash}),
                  0);
        // These rows make bob a moderator of conference 11 and sign three users up for its mail
        // and notices, so the tests can see who loses them.
        for (const char* sql : {"INSERT INTO Board_User (BoardID, UserID) VALUES (2, 7)",
                                "INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (3, 3, 11)",
                                "INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (11, 1, 'Talk main', 1, 2)",
                                "INSERT INTO User_Lists (UserID, ForumId) VALUES (1, 11), (4, 11), (2, 11)",
                                "INSERT INTO User_Forum (UserID, ForumID, Notify, Flag) VALUES (1, 11, 1, 1), (4, 11, 1, 1),"
                                " (2, 11, 1, 1)"})
            ASSERT_EQ(db.Execute(QString::fromLatin1(sql)), 0) << sql;
        // The cached name differs from the one in the database and contains markup. Its escaped
        // form in a reply shows that the page used the cached conference.
        catalog.board(1)->forum(11)->name = QStringLiteral("Talk <b>main</b>");
        admin = loginCookies(QStringLiteral("main"), QStringLiteral("admin"));
    }

    // Posts the form as a browser would. The conference number goes into the address and not into
    // the form, so a test can send a valid form for a wrong conference.
    QString save(const QString& cookies, const Form& form, const QString& forum = QStringLiteral("11"))
    {
        Req r;
        r.path = QStringLiteral("/~main/userselected?") + forum;
        r.cookie = cookies;
        r.form = form;
        r.method = QStringLiteral("POST");
        return serve(r);
    }
    // Joins the first column of all rows with commas, so a whole result can be compared as one
    // text. No rows give an empty text, as does a query that returns no recordset.
    QString one(const QString& sql)
    {
        RecordsetPtr rs = db.OpenRecordset(sql);
        QStringList out;
        for (; rs && !rs->eof(); rs->MoveNext())
            out << rs->Field(0).toString();
        return out.join(QLatin1Char(','));
    }
    // Membership is a Security row with permission 4; bob's moderator row has 3 and isn't counted.
    QString members() { return one(QStringLiteral("SELECT UserID FROM Security WHERE PermissionID = 4 AND AccessID = 11 ORDER BY UserID")); }
    // The conference held in memory. Tests check it next to the database, since the two must agree
    // after a save.
    CForum& forum() { return *catalog.board(1)->forum(11); }

    QString admin;
};

TEST_F(PrivateMembersTest, APublicConferenceBecomesPrivateWithTheFirstSave)
{
    EXPECT_THAT(serve(QStringLiteral("/~main/userselect?11"), admin), Contains("[public 11]"));

    // The button's field alone is enough: with nobody chosen, the conference becomes private with
    // an empty list of members.
    const QString a = save(admin, {{QStringLiteral("add"), QStringLiteral("Make private")}});
    EXPECT_THAT(a, Contains("Changes have been saved!"));
    EXPECT_THAT(a, Contains("[Talk &lt;b&gt;main&lt;/b&gt; #11]"));
    // An empty list still gets one line with an empty value, so choosing it names no user.
    EXPECT_THAT(a, Contains("<with>\r\n<option value=\"\"> No users have access.\r\n</with>"));
    // Members of the board without access, never the requester.
    EXPECT_THAT(a, Contains("<option value=\"+1\"> First1 Last1 (ann)"));
    EXPECT_THAT(a, Contains("<option value=\"+3\"> First3 Last3 (bob)"));
    // User 2 is the requester and user 7 isn't on this board, so neither may be offered.
    EXPECT_THAT(a, Not(Contains("value=\"+2\"")));
    EXPECT_THAT(a, Not(Contains("value=\"+7\"")));
    // The flag must change in memory and in the database, or the conference would be open again
    // after the data is reloaded.
    EXPECT_TRUE(forum().isPrivate);
    EXPECT_EQ(one(QStringLiteral("SELECT Private FROM Forums WHERE ForumID = 11")), QStringLiteral("1"));
    // Who can no longer see it gets no more list copies or notices: nopass
    // and ann; the system administrator keeps his.
    EXPECT_EQ(one(QStringLiteral("SELECT UserID FROM User_Lists WHERE ForumId = 11")), QStringLiteral("2"));
    EXPECT_EQ(one(QStringLiteral("SELECT UserID FROM User_Forum WHERE ForumID = 11 AND Notify <> 0 ORDER BY UserID")),
              QStringLiteral("2"));
}

TEST_F(PrivateMembersTest, AddingAndRemovingTakeOnlyOfferedUsers)
{
    // Memory and database are both set private, so this save starts from a consistent state and
    // tests adding alone.
    forum().isPrivate = true;
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Forums SET Private = 1 WHERE ForumID = 11")), 0);
    // Two chosen users; a forged one of another board, the requester, a
    // value of the wrong side and a malformed one are skipped.
    QString a = save(admin, {{QStringLiteral("add"), QStringLiteral("Add")}, {QStringLiteral("without"), QStringLiteral("+1")}, {QStringLiteral("without"), QStringLiteral("+4")}, {QStringLiteral("without"), QStringLiteral("+7")}, {QStringLiteral("without"), QStringLiteral("+2")}, {QStringLiteral("without"), QStringLiteral("-3")}, {QStringLiteral("without"), QStringLiteral("+3x")}, {QStringLiteral("with"), QStringLiteral("+3")}});
    EXPECT_THAT(a, Contains("Changes have been saved!"));
    // Of eight submitted values two survive: +1 and +4. The +3 for bob came in the field of the
    // other list and therefore doesn't count.
    EXPECT_EQ(members(), QStringLiteral("1,4"));
    EXPECT_THAT(forum().authorizedUsers, UnorderedElementsAre(1, 4));
    // The sign tells the lists apart: members are listed with a minus for removal, the others with
    // a plus for adding.
    EXPECT_THAT(a, Contains("<option value=\"-1\"> First1 Last1 (ann)"));
    EXPECT_THAT(a, Contains("<option value=\"+3\">"));

    // The moderator removes ann: her list copies and notices of the
    // conference end; nopass keeps his.
    const QString bob = loginCookies(QStringLiteral("main"), QStringLiteral("bob"));
    // Without the add field the post removes users, and the values come from the list of members.
    // Bob's own -3 has no effect, as he isn't a member.
    a = save(bob, {{QStringLiteral("with"), QStringLiteral("-1")}, {QStringLiteral("with"), QStringLiteral("-3")}});
    EXPECT_THAT(a, Contains("Changes have been saved!"));
    EXPECT_EQ(members(), QStringLiteral("4"));
    EXPECT_THAT(forum().authorizedUsers, UnorderedElementsAre(4));
    // Ann's row is gone from the mailing list, while the administrator and nopass keep theirs.
    EXPECT_EQ(one(QStringLiteral("SELECT UserID FROM User_Lists WHERE ForumId = 11 ORDER BY UserID")), QStringLiteral("2,4"));
    // The notice row isn't deleted but has both of its marks set to zero, so the query looks for
    // the row in that state.
    EXPECT_EQ(one(QStringLiteral("SELECT UserID FROM User_Forum WHERE ForumID = 11 AND Notify = 0 AND Flag = 0")),
              QStringLiteral("1"));
}

TEST_F(PrivateMembersTest, OnlyEntitledUsersChangeAndOnlyByAFormOfThisServer)
{
    const char* const Refused = "204 No Response";
    const QString ann = loginCookies(QStringLiteral("main"), QStringLiteral("ann"));
    // A form that would succeed if an entitled user sent it, so each refusal below is due to the
    // sender, the conference or the origin and not to the content.
    const Form add = {{QStringLiteral("add"), QStringLiteral("Add")}, {QStringLiteral("without"), QStringLiteral("+4")}};
    // Both the page and the save are tried, as hiding the form wouldn't stop a user from posting
    // to the second address.
    EXPECT_THAT(serve(QStringLiteral("/~main/userselect?11"), ann), Contains(Refused));
    EXPECT_THAT(save(ann, add), Contains(Refused));
    // Another board's conference, malformed ids.
    for (const char* id : {"21", "11x", "", "-11"}) {
        EXPECT_THAT(serve(QStringLiteral("/~main/userselect?") + QLatin1String(id), admin), Contains(Refused)) << id;
        EXPECT_THAT(save(admin, add, QLatin1String(id)), Contains(Refused)) << id;
    }
    // A link, or a form on another site.
    EXPECT_THAT(serve(QStringLiteral("/~main/userselected?11"), admin), Contains(Refused));
    // The administrator's own cookies are sent, but the Origin header names a different host than
    // the Host header, so being logged in isn't enough.
    Req foreign;
    foreign.path = QStringLiteral("/~main/userselected?11");
    foreign.cookie = admin;
    foreign.form = add;
    foreign.headers = {{QStringLiteral("HOST"), QStringLiteral("board.example")},
                       {QStringLiteral("ORIGIN"), QStringLiteral("http://evil.example")}};
    EXPECT_THAT(serve(foreign), Contains(Refused));
    // Checked after all the refusals together: none of them may have added a member or, as the
    // next line shows, made the conference private.
    EXPECT_EQ(members(), QString());
    EXPECT_FALSE(forum().isPrivate);
}

}   // namespace
