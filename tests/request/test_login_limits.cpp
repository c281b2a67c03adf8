#include "request/RequestFixture.h"

#include "common/Crypto.h"
#include "server/data/LoginChecks.h"

namespace {

using ::testing::Not;

Req formLogin(const QString& name, const QString& pass, const QString& address = QStringLiteral("10.0.0.9"))
{
    Req r;
    r.path = QStringLiteral("/~main/login");
    r.method = QStringLiteral("POST");
    r.form = {{QStringLiteral("name"), name}, {QStringLiteral("pass"), pass}};
    r.remoteAddress = address;
    return r;
}

Req browserPage(const QString& user, const QString& pass)
{
    Req r;
    r.path = QStringLiteral("/~browser/forums");
    r.user = user;
    r.pass = pass;
    return r;
}

// A clock the test moves by hand.
struct TestClock {
    QDateTime at = QDateTime(QDate(2030, 1, 1), QTime(12, 0), QTimeZone::utc());
    TestClock()
    {
        LoginChecks::SetClock([this] { return at; });
    }
    ~TestClock() { LoginChecks::SetClock(nullptr); }
    void advance(qint64 secs) { at = at.addSecs(secs); }
};

TEST(LoginChecks, EachLimitHoldsForTenMinutesAfterItsCount)
{
    using LoginChecks::Limit;
    struct Case {
        const char* name;
        int logins;      // failures spread over this many logins
        int addresses;   // and over this many addresses
        int failures;
        Limit limit;
    };
    const Case cases[] = {
        {"login from one address", 1, 1, 5, Limit::LoginAndAddress},
        {"one address, many logins", 20, 1, 20, Limit::Address},
        {"one login, many addresses", 1, 50, 50, Limit::Login},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoginChecks::Reset();
        TestClock clock;
        const auto login = [&](int i) { return QStringLiteral("user%1").arg(i % c.logins); };
        const auto address = [&](int i) { return QStringLiteral("10.1.0.%1").arg(i % c.addresses); };
        for (int i = 0; i < c.failures - 1; ++i) {
            LoginChecks::RecordFailure(login(i), address(i), true);
            clock.advance(5);
        }
        EXPECT_EQ(LoginChecks::LoginLimit(login(c.failures - 1), address(c.failures - 1), true), Limit::None);
        LoginChecks::RecordFailure(login(c.failures - 1), address(c.failures - 1), true);
        EXPECT_EQ(LoginChecks::LoginLimit(login(0), address(0), true), c.limit);
        clock.advance(LoginChecks::LockSecs - 1);
        EXPECT_EQ(LoginChecks::LoginLimit(login(0), address(0), true), c.limit);
        clock.advance(1);
        EXPECT_EQ(LoginChecks::LoginLimit(login(0), address(0), true), Limit::None);
    }
}

TEST(LoginChecks, OldFailuresAndSuccessesDoNotCount)
{
    using LoginChecks::Limit;
    LoginChecks::Reset();
    TestClock clock;
    const QString ann = QStringLiteral("ann"), here = QStringLiteral("10.1.0.1");
    // Four failures, a success, four more: no limit.
    for (int i = 0; i < 4; ++i)
        LoginChecks::RecordFailure(ann, here, true);
    LoginChecks::RecordSuccess(QStringLiteral("ANN"), here);
    for (int i = 0; i < 4; ++i)
        LoginChecks::RecordFailure(ann, here, true);
    EXPECT_EQ(LoginChecks::LoginLimit(ann, here, true), Limit::None);
    // Failures older than ten minutes have gone out of the count.
    clock.advance(LoginChecks::FailureWindowSecs + 1);
    LoginChecks::RecordFailure(ann, here, true);
    EXPECT_EQ(LoginChecks::LoginLimit(ann, here, true), Limit::None);
    // An address that is not counted (a proxy) never holds anyone back.
    for (int i = 0; i < 30; ++i)
        LoginChecks::RecordFailure(QStringLiteral("x%1").arg(i), QStringLiteral("10.9.9.9"), false);
    EXPECT_EQ(LoginChecks::LoginLimit(QStringLiteral("other"), QStringLiteral("10.9.9.9"), false), Limit::None);
    // Logins that do not exist count for their address only.
    const QString there = QStringLiteral("10.1.0.2");
    for (int i = 0; i < LoginChecks::FailuresPerAddress - 1; ++i)
        LoginChecks::RecordFailure(QStringLiteral("ghost"), there, true, false);
    EXPECT_EQ(LoginChecks::LoginLimit(QStringLiteral("ghost"), there, true), Limit::None);
    EXPECT_EQ(LoginChecks::LoginLimit(QStringLiteral("ghost"), here, true), Limit::None);
    LoginChecks::RecordFailure(QStringLiteral("ghost"), there, true, false);
    EXPECT_EQ(LoginChecks::LoginLimit(QStringLiteral("ann"), there, true), Limit::Address);
    LoginChecks::Reset();
}

TEST_F(RequestTest, FiftyWrongPasswordsCostAtMostFiveHashes)
{
    TestClock clock;
    const quint64 before = Crypto::passwordVerifyCount();
    for (int i = 0; i < 50; ++i) {
        EXPECT_THAT(serve(formLogin(QStringLiteral("ann"), QStringLiteral("guess%1").arg(i))), Contains("[LOGINFAILED]"));
        clock.advance(2);
    }
    EXPECT_LE(Crypto::passwordVerifyCount() - before, 5u);
    EXPECT_THAT(folder.events(),
                Contains("Login of 'ann' from 10.0.0.9 refused without a check: too many failed logins for this login from "
                         "this address"));

    // The right password is held back too while the lock lasts.
    EXPECT_THAT(serve(formLogin(QStringLiteral("ann"), QStringLiteral("Secret"))), Contains("[LOGINFAILED]"));
    // Another address, or another login, is not held back.
    EXPECT_THAT(serve(formLogin(QStringLiteral("bob"), QStringLiteral("Secret"))), Not(Contains("[LOGINFAILED]")));
    clock.advance(LoginChecks::LockSecs);
    const QString a = serve(formLogin(QStringLiteral("ann"), QStringLiteral("Secret")));
    EXPECT_THAT(a, Contains("Set-Cookie: PX-Pass="));
    EXPECT_TRUE(req->loginProven);
}

// The time of a login's answer must not tell whether the login exists: an
// unknown login costs the one hash that a known login's wrong password
// costs, and an empty password costs none either way.
TEST_F(RequestTest, AnUnknownLoginCostsTheHashOfAKnownOne)
{
    struct Case {
        const char* login;
        const char* pass;
        quint64 hashes;
    } cases[] = {
        {"ann", "wrong", 1},
        {"nobody", "wrong", 1},
        {"nobody", "Secret", 1},
        {"ann", "", 0},
        {"nobody", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.login) + "/" + c.pass);
        const quint64 before = Crypto::passwordVerifyCount();
        const QString a = serve(formLogin(QString::fromLatin1(c.login), QString::fromLatin1(c.pass)));
        EXPECT_EQ(Crypto::passwordVerifyCount() - before, c.hashes);
        EXPECT_THAT(a, Not(Contains("Set-Cookie: PX-Pass=")));
    }
    // Still only a failure of its address, as before.
    EXPECT_EQ(LoginChecks::LoginLimit(QStringLiteral("nobody"), QStringLiteral("10.0.0.8"), true), LoginChecks::Limit::None);
}

TEST_F(RequestTest, ATrustedProxyNamesItsClient)
{
    TrustedProxies = {QStringLiteral("10.0.0.1")};
    Req r = formLogin(QStringLiteral("nobody"), QStringLiteral("x"), QStringLiteral("10.0.0.1"));
    r.headers = {{QStringLiteral("X-FORWARDED-FOR"), QStringLiteral("203.0.113.5, 198.51.100.7")}};
    serve(r);
    EXPECT_EQ(req->remoteAddress, QStringLiteral("198.51.100.7"));
    EXPECT_EQ(req->proxyAddress, QStringLiteral("10.0.0.1"));

    // Any other sender of the header is taken at its own address, and so is
    // a hop that is no address.
    r.remoteAddress = QStringLiteral("10.0.0.2");
    serve(r);
    EXPECT_EQ(req->remoteAddress, QStringLiteral("10.0.0.2"));
    r.remoteAddress = QStringLiteral("10.0.0.1");
    r.headers = {{QStringLiteral("X-FORWARDED-FOR"), QStringLiteral("1.2.3.4, unknown")}};
    serve(r);
    EXPECT_EQ(req->remoteAddress, QStringLiteral("10.0.0.1"));

    // Clients behind the proxy are limited one by one, the proxy itself
    // (a request without the header) never as an address.
    for (int i = 0; i < 25; ++i) {
        Req bare = formLogin(QStringLiteral("nobody%1").arg(i), QStringLiteral("x"), QStringLiteral("10.0.0.1"));
        serve(bare);
    }
    EXPECT_THAT(serve(formLogin(QStringLiteral("ann"), QStringLiteral("Secret"), QStringLiteral("10.0.0.1"))),
                Contains("Set-Cookie: PX-Pass="));
    for (int i = 0; i < 20; ++i) {
        Req client = formLogin(QStringLiteral("nobody%1").arg(i), QStringLiteral("x"), QStringLiteral("10.0.0.1"));
        client.headers = {{QStringLiteral("X-FORWARDED-FOR"), QStringLiteral("203.0.113.5")}};
        serve(client);
    }
    Req held = formLogin(QStringLiteral("ann"), QStringLiteral("Secret"), QStringLiteral("10.0.0.1"));
    held.headers = {{QStringLiteral("X-FORWARDED-FOR"), QStringLiteral("203.0.113.5")}};
    EXPECT_THAT(serve(held), Contains("[LOGINFAILED]"));
    EXPECT_THAT(folder.events(), Contains("from 203.0.113.5 refused without a check: too many failed logins from this address"));
}

TEST_F(RequestTest, BrowserLoginHashesAPairOnceForManyPages)
{
    TestClock clock;
    const quint64 before = Crypto::passwordVerifyCount();
    for (int i = 0; i < 20; ++i)
        ASSERT_THAT(serve(browserPage(QStringLiteral("ann"), QStringLiteral("Secret"))), Contains("Talk browser"));
    EXPECT_EQ(Crypto::passwordVerifyCount() - before, 1u);
    // Letter case does not make another pair; a wrong password is never
    // remembered.
    EXPECT_THAT(serve(browserPage(QStringLiteral("ANN"), QStringLiteral("secret"))), Contains("Talk browser"));
    EXPECT_EQ(Crypto::passwordVerifyCount() - before, 1u);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(serve(browserPage(QStringLiteral("ann"), QStringLiteral("wrong"))).startsWith(QStringLiteral("HTTP/1.0 401")));
    EXPECT_EQ(Crypto::passwordVerifyCount() - before, 3u);

    // The pair is checked again once its time is over, and after the
    // user's logins were revoked.
    clock.advance(LoginChecks::VerifiedPairSecs);
    serve(browserPage(QStringLiteral("ann"), QStringLiteral("Secret")));
    EXPECT_EQ(Crypto::passwordVerifyCount() - before, 4u);
    ASSERT_TRUE(CUser::RevokeLogins(1));
    serve(browserPage(QStringLiteral("ann"), QStringLiteral("Secret")));
    EXPECT_EQ(Crypto::passwordVerifyCount() - before, 5u);
    EXPECT_TRUE(req->loginProven);
}

TEST_F(RequestTest, LogOffRevokesTheLoginCookies)
{
    const QString cookies = loginCookies();
    ASSERT_THAT(cookies, Contains("PX-Pass="));
    const QString second = loginCookies();   // another browser of the same user
    // A link to the log-off only expires this browser's cookies.
    serve(QStringLiteral("/~main/logoff"), cookies);
    EXPECT_THAT(serve(QStringLiteral("/~main/forums"), cookies), Contains("Talk main"));

    Req logoff;
    logoff.path = QStringLiteral("/~main/logoff");
    logoff.method = QStringLiteral("POST");
    logoff.cookie = cookies;
    EXPECT_THAT(serve(logoff), Contains("302 Object moved"));
    for (const QString& replayed : {cookies, second}) {
        const QString a = serve(QStringLiteral("/~main/forums"), replayed);
        EXPECT_THAT(a, Contains("[LOGIN"));
        EXPECT_THAT(a, Not(Contains("Talk main")));
        catalog.users.clear();
        EXPECT_THAT(serve(QStringLiteral("/~main/forums"), replayed), Contains("[LOGIN"));
    }
    // A new login gives cookies that work.
    EXPECT_THAT(serve(QStringLiteral("/~main/forums"), loginCookies()), Contains("Talk main"));
}

TEST_F(RequestTest, AHashOfAnOlderCostIsRenewedAtTheNextLogin)
{
    const QString old = Crypto::passwordHash(QByteArrayLiteral("SECRET"), 3, 8 * 1024 * 1024);
    ASSERT_TRUE(Crypto::passwordNeedsRehash(old));
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET Password = ? WHERE UserID = 3"), {old}), 0);
    EXPECT_THAT(serve(formLogin(QStringLiteral("bob"), QStringLiteral("Secret"))), Contains("Set-Cookie: PX-Pass="));
    const QString renewed = storedHash(QStringLiteral("bob"));
    EXPECT_NE(renewed, old);
    EXPECT_FALSE(Crypto::passwordNeedsRehash(renewed));
    EXPECT_TRUE(VerifyPassword(QStringLiteral("secret"), renewed));
}

}   // namespace
