/*
 * Each test seeds rows with plain SQL through db, calls the UserSettings functions, and then
 * compares what they return or the raw table rows with exact values. The fixture first lays down
 * two boards and four conferences, because a save is made for one board and the tests check that
 * rows of the other board survive it. A second user's row is seeded in both save tests, so a save
 * that forgot the user would show as well.
 */
#include "StoreFixture.h"
#include "QtPrinters.h"
#include "server/data/Database.h"
#include "server/data/Recordset.h"
#include "server/data/UserSettings.h"

#include <memory>

// A member's notice and list settings and the top-ten lists, on both stores:
// the embedded file and the PostgreSQL database of the test cluster.

namespace {

class UserSettingsTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // A fatal assertion or skip inside the base SetUp returns only from that function, so this
        // one has to check before it uses db.
        if (stopped())
            return;
        for (int board : {1, 2})
            exec(QStringLiteral("INSERT INTO Boards (BoardID, Name, Alias) VALUES (?, ?, ?)"),
                 {board, QStringLiteral("Board %1").arg(board), QStringLiteral("b%1").arg(board)});
        // Conferences 1..3 on board 1, 4 on board 2.
        for (int id = 1; id <= 4; ++id)
            exec(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (?, ?, ?, 0, 1)"),
                 {id, id <= 3 ? 1 : 2, QStringLiteral("Conf %1").arg(id)});
    }
    // Execute must return 0. ASSERT_EQ needs a void function and leaves only this helper, so a
    // test whose seeding fails is marked failed but still runs its checks.
    void exec(const QString& sql, const QVariantList& params = {})
    {
        ASSERT_EQ(db->Execute(sql, params), 0) << sql.toStdString();
    }
    // "forum:notify:flag" of the user's rows, by forum.
    QStringList notifyRows(int userId)
    {
        QStringList out;
        // SQL promises no row order without ORDER BY, and the callers compare whole lists.
        RecordsetPtr rs = db->OpenRecordset(
            QStringLiteral("SELECT ForumID, Notify, Flag FROM User_Forum WHERE UserID = ? ORDER BY ForumID"), {userId});
        for (; rs && !rs->eof(); rs->MoveNext())
            out << QStringLiteral("%1:%2:%3").arg(rs->Field(0).toInt()).arg(rs->Field(1).toInt()).arg(rs->Field(2).toInt());
        return out;
    }
    // Has no board filter, so the result also shows what a save left on the other board.
    QStringList lists(int userId)
    {
        QStringList out;
        RecordsetPtr rs = db->OpenRecordset(
            QStringLiteral("SELECT ForumID FROM User_Lists WHERE UserID = ? ORDER BY ForumID"), {userId});
        for (; rs && !rs->eof(); rs->MoveNext())
            out << rs->Field(0).toString();
        return out;
    }
};

TEST_P(UserSettingsTest, NoticesOfTheBoardAreReplacedAndOtherBoardsKept)
{
    // User 7 had conference 1 on (flag off), 2 never opened, 4 on another board.
    exec(QStringLiteral("INSERT INTO User_Forum (UserID, ForumID, Notify, Flag) VALUES (7, 1, 1, 0)"));
    exec(QStringLiteral("INSERT INTO User_Forum (UserID, ForumID, Notify, Flag) VALUES (7, 3, 1, 1)"));
    exec(QStringLiteral("INSERT INTO User_Forum (UserID, ForumID, Notify, Flag) VALUES (7, 4, 1, 1)"));
    exec(QStringLiteral("INSERT INTO User_Forum (UserID, ForumID, Notify, Flag) VALUES (8, 2, 1, 1)"));
    // Conference 1 counts as on with Notify 1 although its Flag is 0; 2 has no row and is left
    // out.
    EXPECT_EQ(UserSettings::NotifyOn(7, {1, 2, 3}), (QSet<qint32>{1, 3}));

    // Ticking 1 and 2 (twice): 1 switched on with its flag, 2 made, 3 off.
    UserSettings::SaveNotify(7, 1, {1, 2, 2});
    // Conference 3 keeps its row with both columns at zero, and the doubled 2 gives one row.
    EXPECT_EQ(notifyRows(7), (QStringList{"1:1:1", "2:1:1", "3:0:0", "4:1:1"}));
    EXPECT_EQ(notifyRows(8), (QStringList{"2:1:1"}));
    EXPECT_EQ(UserSettings::NotifyOn(7, {1, 2, 3}), (QSet<qint32>{1, 2}));

    // Nothing ticked clears the board.
    UserSettings::SaveNotify(7, 1, {});
    EXPECT_EQ(notifyRows(7), (QStringList{"1:0:0", "2:0:0", "3:0:0", "4:1:1"}));
}

TEST_P(UserSettingsTest, SubscriptionsOfTheBoardAreReplacedAndOtherBoardsKept)
{
    exec(QStringLiteral("INSERT INTO User_Lists (UserID, ForumID) VALUES (7, 3)"));
    exec(QStringLiteral("INSERT INTO User_Lists (UserID, ForumID) VALUES (7, 4)"));
    exec(QStringLiteral("INSERT INTO User_Lists (UserID, ForumID) VALUES (8, 1)"));
    // Here an unlisted conference loses its row: 3 goes, while 4 stays because it is on board 2.
    UserSettings::SaveSubscriptions(7, 1, {1, 2, 1});
    EXPECT_EQ(lists(7), (QStringList{"1", "2", "4"}));
    EXPECT_EQ(lists(8), (QStringList{"1"}));
    // Only the conferences asked about come back: 2 is subscribed but not in the question.
    EXPECT_EQ(UserSettings::Subscriptions(7, {1, 3}), (QSet<qint32>{1}));
    UserSettings::SaveSubscriptions(7, 1, {});
    EXPECT_EQ(lists(7), (QStringList{"4"}));
}

TEST_P(UserSettingsTest, TopTenCountsVerifiedMembersOfTheBoardWithTiesByUserId)
{
    // Twelve members of board 1 with posts 1..12 and logins in reverse; user
    // 13 has the most of both but lives on board 2; 14 is unverified.
    for (int id = 1; id <= 14; ++id)
        exec(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, BoardID, Verified, MsgsPosted,"
                            " TotalConnects) VALUES (?, ?, ?, ?, 'x', ?, ?, ?, ?)"),
             {id, QStringLiteral("u%1").arg(id), QStringLiteral("F%1").arg(id), QStringLiteral("L%1").arg(id),
              id == 13 ? 2 : 1, id == 14 ? 0 : 1, id >= 13 ? 1000 : id, id >= 13 ? 1000 : (id <= 2 ? 1234567 : 13 - id)});
    // Flattens a list to "id=count" words, so one comparison covers members, order, counts and
    // length.
    const auto order = [](const QList<UserSettings::TopUser>& top) {
        QStringList out;
        for (const auto& u : top)
            out << QStringLiteral("%1=%2").arg(u.userId).arg(u.count);
        return out.join(QLatin1Char(' '));
    };
    // Twelve members qualify and ten are kept, so 2 and 1 drop off. Counts must sort as numbers:
    // as text, 9 would come before 12.
    EXPECT_EQ(order(UserSettings::TopTen(UserSettings::TopList::Posters, 1)),
              QStringLiteral("12=12 11=11 10=10 9=9 8=8 7=7 6=6 5=5 4=4 3=3"));
    // Users 1 and 2 share the top count: by ascending id.
    EXPECT_EQ(order(UserSettings::TopTen(UserSettings::TopList::Logins, 1)),
              QStringLiteral("1=1234567 2=1234567 3=10 4=9 5=8 6=7 7=6 8=5 9=4 10=3"));
    const auto top = UserSettings::TopTen(UserSettings::TopList::Posters, 1);
    // first() must not be called on an empty list, so the test stops here if there is none.
    ASSERT_FALSE(top.isEmpty());
    EXPECT_EQ(top.first().firstName, QStringLiteral("F12"));
    EXPECT_EQ(top.first().login, QStringLiteral("u12"));
    EXPECT_TRUE(UserSettings::TopTen(UserSettings::TopList::Posters, 9).isEmpty());
}

// TEST_P only defines the tests; they run once they are instantiated with parameters.
INSTANTIATE_ON_BOTH_STORES(UserSettingsTest);

}   // namespace
