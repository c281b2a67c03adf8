#include "request/RequestFixture.h"

#include "server/request/HandOff.h"

#include <QThread>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Req formLogin(const QString& name, const QString& pass, const QString& hidden = QString())
{
    Req r;
    r.path = QStringLiteral("/~main/login");
    r.method = QStringLiteral("POST");
    r.form = {{QStringLiteral("name"), name}, {QStringLiteral("pass"), pass}};
    if (!hidden.isEmpty())
        r.form.append({QStringLiteral("hidden"), hidden});
    return r;
}

// A probe page: hands work off, and writes the value it brings back; either
// step may fail, and the continuation may hand off once more.
struct Probe {
    bool failInWork = false;
    bool failInThen = false;
    bool again = false;
    bool named = false;   // the page hands off inside a named procedure
};

void probePage(CGI& cgi, Probe p)
{
    std::optional<NamedProcedure> scope;
    if (p.named)
        scope.emplace(cgi, QStringLiteral("ProbeInner"));
    const Qt::HANDLE loop = QThread::currentThreadId();
    HandOff(
        cgi,
        [p, loop] {
            if (p.failInWork)
                throw RuntimeError(ErrNo::FileNotFound, QStringLiteral("work failed"));
            // The work runs beside the loop, not on it.
            return QThread::currentThreadId() != loop ? QStringLiteral("worker") : QStringLiteral("loop");
        },
        [p](CGI& c, Async::Outcome<QString> outcome) {
            if (!outcome.ok())
                throw outcome.error;
            if (p.failInThen)
                throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("continuation failed"));
            c.SendHeader();
            c.SendLine(QStringLiteral("first:") + *outcome.value);
            if (p.again)
                HandOff(
                    c, [] { return 2; }, [](CGI& c2, Async::Outcome<int> o) { c2.SendLine(QStringLiteral("second:%1").arg(*o.value)); });
        });
}

}   // namespace

// The login's password check runs on a worker thread; the request waits
// with nothing answered, keeps its form (the hidden target is read after
// the check) and its cookies, and lands where a login in one piece does.
TEST_F(RequestTest, FormLoginWaitsForItsCheckAndKeepsFormAndCookies)
{
    Req r = formLogin(QStringLiteral("ann"), QStringLiteral("Secret"), QStringLiteral("/help?7"));
    r.cookie = QStringLiteral("PX-BoardId=2");
    start(r);
    ASSERT_TRUE(req->waiting());
    EXPECT_THAT(answer(), Not(Contains("PX-User")));
    ASSERT_TRUE(waitForContinuation(req));
    const QString a = answer();
    EXPECT_THAT(a, Contains("Set-Cookie: PX-User=ann; path=/; SameSite=Lax"));
    EXPECT_THAT(a, Contains("Set-Cookie: PX-Pass="));
    // The cookie named board 2; the login was on board 1.
    EXPECT_THAT(a, Contains("Set-Cookie: PX-BoardId=1; path=/;"));
    EXPECT_EQ(req->logicalPath, QStringLiteral("/help"));
    EXPECT_EQ(req->queryString, QStringLiteral("7"));
    EXPECT_TRUE(req->loginProven);
    EXPECT_TRUE(catalog.users.contains(QStringLiteral("ann")));

    // The same login where nothing waits (another route) answers the same.
    handOffs = false;
    const QString inline_ = serve(r);
    EXPECT_FALSE(req->waiting());
    EXPECT_EQ(inline_.section(QStringLiteral("Set-Cookie: PX-Pass="), 0, 0), a.section(QStringLiteral("Set-Cookie: PX-Pass="), 0, 0));
}

// Two logins in flight at once: each request object gets its own answer,
// whichever check ends first.
TEST_F(RequestTest, TwoLoginsInFlightEachGetTheirOwnAnswer)
{
    SimpleWebRequest second;
    start(formLogin(QStringLiteral("bob"), QStringLiteral("Wrong")), &second);
    const std::shared_ptr<CGI> bobs = req;
    start(formLogin(QStringLiteral("ann"), QStringLiteral("Secret"), QStringLiteral("/help?7")));
    const std::shared_ptr<CGI> anns = req;
    ASSERT_TRUE(bobs->waiting());
    ASSERT_TRUE(anns->waiting());

    ASSERT_TRUE(waitForContinuation(anns));
    ASSERT_TRUE(waitForContinuation(bobs));
    const QString ann = QString::fromUtf8(anns->response.Bytes());
    const QString bob = QString::fromUtf8(bobs->response.Bytes());
    EXPECT_THAT(ann, Contains("Set-Cookie: PX-User=ann;"));
    EXPECT_THAT(ann, Not(Contains("[LOGINFAILED]")));
    EXPECT_EQ(anns->logicalPath, QStringLiteral("/help"));
    EXPECT_THAT(bob, Contains("[LOGINFAILED]"));
    EXPECT_THAT(bob, Not(Contains("Set-Cookie: PX-User")));
    EXPECT_FALSE(bobs->loginProven);
    EXPECT_THAT(folder.events(), Contains("Password for user 'bob' incorrect"));
}

// A password changed while its check ran: the verdict about the old one
// does not log in.
TEST_F(RequestTest, PasswordChangedDuringTheCheckRefusesTheLogin)
{
    start(formLogin(QStringLiteral("ann"), QStringLiteral("Secret")));
    ASSERT_TRUE(req->waiting());
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET Password = ? WHERE UserID = 1"), {HashPassword(QStringLiteral("Other"))}), 0);
    ASSERT_TRUE(waitForContinuation(req));
    EXPECT_THAT(answer(), Contains("[LOGINFAILED]"));
    EXPECT_FALSE(req->loginProven);
}

// What the work or the continuation throws is reported as the page's own
// failure: under the innermost named procedure running when the work was
// handed off, else under the page's name; a continuation may hand off again.
TEST_F(RequestTest, HandedOffWorkAnswersOrFailsUnderThePageName)
{
    struct Case {
        const char* what;
        Probe probe;
        const char* expected;
    };
    const Case cases[] = {
        {"answer", {}, "first:worker"},
        {"chained", {false, false, true, false}, "first:worker\r\nsecond:2"},
        {"work fails", {true, false, false, false}, ".PX_Probe(): #53: work failed"},
        {"continuation fails", {false, true, false, false}, ".PX_Probe(): #75: continuation failed"},
        {"inside a named procedure", {true, false, false, true}, ".ProbeInner(): #53: work failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        req = std::make_shared<CGI>();
        req->handOffs = true;
        RunPage(*req, QStringLiteral("PX_Probe"), [p = c.probe](CGI& cgi) { probePage(cgi, p); });
        ASSERT_TRUE(req->waiting());
        ASSERT_TRUE(waitForContinuation(req));
        EXPECT_THAT(answer(), Contains(c.expected));
        EXPECT_FALSE(req->waiting());
    }
    EXPECT_THAT(folder.errors(), Contains("PX_Probe(): #75: continuation failed"));
}

// A request that is not waited for (the client went away, the server
// stops) leaves nothing behind: its work ends, its continuation runs on a
// request object nobody answers, and other requests go on.
TEST_F(RequestTest, AContinuationWithoutItsClientHarmsNothing)
{
    start(formLogin(QStringLiteral("ann"), QStringLiteral("Secret")));
    std::weak_ptr<CGI> dropped = req;
    auto finished = std::make_shared<bool>(false);
    ContinueRequest(req, [finished](CGI&) { *finished = true; });
    req.reset();
    // Another login meanwhile.
    EXPECT_THAT(serve(formLogin(QStringLiteral("bob"), QStringLiteral("Secret"))), Contains("Set-Cookie: PX-User=bob;"));
    QDeadlineTimer deadline(30000);
    while (!*finished && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(*finished);
    EXPECT_TRUE(Async::waitForIdle(30000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(dropped.expired());
}

// Checks in flight cannot outrun the failed-login limits, which learn of a
// check only when it ends: past a few at once from one address, an attempt
// is refused without a check.
TEST_F(RequestTest, ChecksInFlightCannotOutrunTheFailedLoginLimits)
{
    const int most = LoginChecks::FailuresPerLoginAndAddress;
    std::vector<SimpleWebRequest> requests(size_t(most) + 1);
    std::vector<std::shared_ptr<CGI>> inFlight;
    for (int i = 0; i < most; ++i) {
        start(formLogin(QStringLiteral("bob"), QStringLiteral("Wrong")), &requests[size_t(i)]);
        ASSERT_TRUE(req->waiting());
        inFlight.push_back(req);
    }
    start(formLogin(QStringLiteral("bob"), QStringLiteral("Wrong")), &requests.back());
    EXPECT_FALSE(req->waiting());
    EXPECT_THAT(answer(), Contains("[LOGINFAILED]"));
    EXPECT_THAT(folder.events(), Contains("refused without a check: too many failed logins from this address"));
    for (const std::shared_ptr<CGI>& r : inFlight)
        ASSERT_TRUE(waitForContinuation(r));
    // Once they ended, the limits themselves answer.
    EXPECT_EQ(LoginChecks::LoginLimit(QStringLiteral("bob"), QStringLiteral("10.0.0.9"), true), LoginChecks::Limit::LoginAndAddress);
}
