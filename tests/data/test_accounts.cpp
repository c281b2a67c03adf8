/*
 * Creates accounts, saves profiles and checks logins through the account functions, then reads the
 * touched columns back with plain SELECT statements, so a wrong write is not hidden by the
 * function that made it. Each test starts from one row made by CreateAccount and uses its id in
 * every later query. The first test covers what a new row holds and how logins are compared; the
 * second saves the same row three times, and each step builds on the state the one before it left.
 */
#include "StoreFixture.h"
#include "QtPrinters.h"
#include "server/data/Accounts.h"
#include "server/data/User.h"

// The account rows of registration and profile saves, on both stores: the
// embedded SQLite file and the PostgreSQL database of the test cluster.

namespace {

class AccountsTest : public StoreTest {
protected:
    // A failed query, an empty result and a stored Null all come back as a null QVariant, which
    // toInt() turns into 0.
    QVariant value(const QString& sql, const QVariantList& params)
    {
        RecordsetPtr rs = db->OpenRecordset(sql, params);
        return rs && !rs->eof() ? rs->Field(0) : QVariant();
    }
    static NewAccount account(const QString& login)
    {
        // The quote and the non-ASCII letter have to survive both stores: pasted unescaped into a
        // statement, O'Brien would end the string early.
        NewAccount a;
        a.login = login;
        a.firstName = QStringLiteral("Åsa");
        a.lastName = QStringLiteral("O'Brien");
        a.passwordHash = QStringLiteral("$argon2id$stand-in");
        a.email = QStringLiteral("asa@example.com");
        a.city = QStringLiteral("Oslo");
        a.boardId = 1;
        a.layout = 0;
        a.fullView = false;
        a.verified = false;
        return a;
    }
};

TEST_P(AccountsTest, ANewAccountWithItsMembershipAndItsPublicProfile)
{
    const qint32 id = CreateAccount(account(QStringLiteral("asa")));
    ASSERT_GT(id, 0);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM Board_User WHERE UserID = ? AND BoardID = 1"), {id}).toInt(), 1);
    EXPECT_EQ(value(QStringLiteral("SELECT Verified FROM Users WHERE UserID = ?"), {id}).toInt(), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT ChatRefresh FROM Users WHERE UserID = ?"), {id}).toInt(), 10);
    EXPECT_EQ(value(QStringLiteral("SELECT FullView FROM Users WHERE UserID = ?"), {id}).toInt(), 0);

    const std::optional<PublicProfile> p = PublicProfileOf(id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->login, QStringLiteral("asa"));
    EXPECT_EQ(p->lastName, QStringLiteral("O'Brien"));
    EXPECT_EQ(p->state, QStringLiteral(""));   // written empty, not Null
    EXPECT_TRUE(p->firstLogin.isValid());
    EXPECT_FALSE(PublicProfileOf(id + 100));

    // Letter case is ignored, but the text is no pattern: as a LIKE pattern, "as%" below would
    // match "asa". The id in the second call leaves that user's row out, so a user can change the
    // case of his own login.
    EXPECT_TRUE(LoginTaken(QStringLiteral("ASA")));
    EXPECT_FALSE(LoginTaken(QStringLiteral("Asa"), id));   // his own row
    EXPECT_TRUE(LoginTaken(QStringLiteral("gUeSt")));
    EXPECT_FALSE(LoginTaken(QStringLiteral("as%")));
}

TEST_P(AccountsTest, AProfileSaveEndsATemporaryPasswordOnlyWithANewPasswordOrLogin)
{
    const qint32 id = CreateAccount(account(QStringLiteral("asa")));
    const auto setTemporary = [&] {
        ASSERT_EQ(db->Execute(QStringLiteral("UPDATE Users SET TempPassword = 'x', TempPasswordExpiry = ? WHERE UserID = ?"),
                              {QDateTime::currentDateTime(), id}),
                  0);
    };
    const auto temporary = [&] { return value(QStringLiteral("SELECT TempPassword FROM Users WHERE UserID = ?"), {id}); };
    ProfileValues v;
    v.login = QStringLiteral("asa");
    v.firstName = QStringLiteral("Åsa");
    v.email = QStringLiteral("asa@example.com");
    v.bio = QStringLiteral("<p>Hi</p>");
    v.digest = 2;

    setTemporary();
    // No password is given and the login equals the last argument, the login before the save, so
    // the temporary password stays while Digest is still written.
    SaveProfile(id, v, std::nullopt, QStringLiteral("asa"));
    EXPECT_FALSE(temporary().isNull());
    EXPECT_EQ(value(QStringLiteral("SELECT Digest FROM Users WHERE UserID = ?"), {id}).toInt(), 2);
    EXPECT_EQ(value(QStringLiteral("SELECT Password FROM Users WHERE UserID = ?"), {id}).toString(),
              QStringLiteral("$argon2id$stand-in"));

    SaveProfile(id, v, QStringLiteral("$argon2id$new"), QStringLiteral("asa"));
    EXPECT_TRUE(temporary().isNull());
    EXPECT_EQ(value(QStringLiteral("SELECT Password FROM Users WHERE UserID = ?"), {id}).toString(), QStringLiteral("$argon2id$new"));

    // The save before this cleared the temporary password, so it has to be set again.
    setTemporary();
    // A change of letter case alone counts as a new login here, unlike in LoginTaken.
    v.login = QStringLiteral("Asa");
    SaveProfile(id, v, std::nullopt, QStringLiteral("asa"));
    EXPECT_TRUE(temporary().isNull());
    EXPECT_EQ(value(QStringLiteral("SELECT Name FROM Users WHERE UserID = ?"), {id}).toString(), QStringLiteral("Asa"));
}

INSTANTIATE_ON_BOTH_STORES(AccountsTest);

}   // namespace
