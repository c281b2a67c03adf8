/*
 * Checks how a request proves who is asking, in the three login modes used here: cookies on board
 * "main", basic authentication on "browser" and no login on "open". The first tests call the
 * cookie and proof functions directly; the later ones send whole requests through the fixture and
 * look at the answer, the logs, the current request and the cache of users. A typed login yields a
 * cookie pair, and later requests are accepted on that pair alone. Several tests empty or fill the
 * user cache first, because a cached user and one read from the database must lead to the same
 * decision.
 */
#include "request/RequestFixture.h"

#include "common/Registry.h"

#include <QRegularExpression>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Keeps just the two login cookies, in the order sent. The board cookie is left out, so a complete
// login counts 2 even when PX-BoardId is set as well.
QStringList cookieLines(const QString& answer)
{
    QStringList out;
    for (const QString& line : answer.split(QStringLiteral("\r\n")))
        if (line.startsWith(QStringLiteral("Set-Cookie: PX-User=")) || line.startsWith(QStringLiteral("Set-Cookie: PX-Pass=")))
            out << line;
    return out;
}

// Builds the post of the login page. The hidden field carries the path to land on after the login
// and is left out when empty; savelogin is what gives the cookies an expiry date.
Req formLogin(const QString& name, const QString& pass, bool keep = false, const QString& hidden = QString())
{
    Req r;
    r.path = QStringLiteral("/~main/login");
    r.method = QStringLiteral("POST");
    r.form = {{QStringLiteral("name"), name}, {QStringLiteral("pass"), pass}};
    if (keep)
        r.form.append({QStringLiteral("savelogin"), QStringLiteral("on")});
    if (!hidden.isEmpty())
        r.form.append({QStringLiteral("hidden"), hidden});
    return r;
}

TEST(Cookies, ExactPairs)
{
    // The header holds traps around the real pair: a longer name in front, spaces around the name
    // and the value, and a second PX-User at the end. The first exact name wins, so "second" is
    // not seen.
    const QString header = QStringLiteral("PX-Userx=a; x-user=guest;  PX-User = ann%20lee ; PX-Pass=AB; PX-User=second");
    EXPECT_EQ(CookieValue(header, QStringLiteral("PX-User")), std::optional<QString>(QStringLiteral("ann%20lee")));
    // CookieValue leaves the percent encoding in place, and CookieLogin decodes it: "ann%20lee"
    // becomes "ann lee".
    EXPECT_EQ(CookieLogin(header), QStringLiteral("ann lee"));
    // Cookie names are compared ignoring case.
    EXPECT_EQ(CookieValue(header, QStringLiteral("px-pass")), std::optional<QString>(QStringLiteral("AB")));
    EXPECT_EQ(CookieValue(header, QStringLiteral("Missing")), std::nullopt);
    // An x-user cookie does not make a guest, whether or not a PX-User cookie names somebody else.
    EXPECT_FALSE(GuestByCookie(header));
    EXPECT_FALSE(GuestByCookie(QStringLiteral("PX-User=admin; x-user=guest")));
    // The guest name is matched exactly, so a capital letter makes it an ordinary login.
    EXPECT_FALSE(GuestByCookie(QStringLiteral("PX-User=Guest")));
    EXPECT_TRUE(GuestByCookie(QStringLiteral("a=b; PX-User=guest")));

    // Edges of the pairs: the first, the last, one without "=", empty ones.
    struct Case {
        // An absent cookie gives nullopt, and one without "=" or without a value gives an empty
        // string. The value starts after the first "=", so "PX-User=x=y" gives "x=y".
        const char* header;
        std::optional<QString> value;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {";", std::nullopt},
        {"PX-User", QString()},
        {"a=1; PX-User ;", QString()},
        {"PX-User=x=y", QStringLiteral("x=y")},
        {"PX-User=", QString()},
        {"a=1;PX-User=last", QStringLiteral("last")},
        {"a=1; ; PX-User = \tspaced\t ;", QStringLiteral("spaced")},
        {"PX-Users=1;XPX-User=2", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CookieValue(QString::fromLatin1(c.header), QStringLiteral("PX-User")), c.value) << c.header;
}

// Which login a request presents: the guest entry, a typed login, or the
// cookie pair; anything short of those asks for a login.
TEST(Cookies, ThePresentedLoginComesFromThePathTheFormOrTheCookiePair)
{
    using Source = PresentedLogin::Source;
    const LoginFormFields noForm;
    // The three fields are the name, the password and the wish to stay logged in.
    const LoginFormFields typed{QStringLiteral("ann"), QStringLiteral("secret"), true};
    const LoginFormFields nameOnly{QStringLiteral("ann"), QString(), false};
    const QString pair = QStringLiteral("PX-User=ann%20lee; PX-Pass=ab12");
    // The expected login for one path, cookie header and form. complete says whether there is
    // something to check at all; without it the visitor is asked to log in. source follows the
    // path even when the form is empty, while formLogin tells whether the login came from
    // somewhere other than the cookies.
    struct Case {
        const char* what;
        QString path, cookies;
        LoginFormFields form;
        Source source;
        bool complete, formLogin, isGuest, keep;
        QString name, password;
    };
    const std::vector<Case> cases = {
        {"cookie pair", "/~main/read", pair, noForm, Source::Cookies, true, false, false, false, "ann lee", "ab12"},
        {"form fields off the login path are not read", "/~main/read", pair, typed, Source::Cookies, true, false, false,
         false, "ann lee", "ab12"},
        {"nothing presented", "/~main/read", "", noForm, Source::Cookies, false, false, false, false, "", ""},
        {"a user cookie without its proof", "/~main/read", "PX-User=ann", noForm, Source::Cookies, false, false, false,
         false, "", ""},
        {"a proof without its user", "/~main/read", "PX-Pass=ab12", noForm, Source::Cookies, false, false, false, false,
         "", ""},
        {"an empty login in the cookie", "/~main/read", "PX-User=; PX-Pass=ab12", noForm, Source::Cookies, false, false,
         false, false, "", ""},
        {"the guest by cookie", "/~main/read", "PX-User=guest; PX-Pass=x", noForm, Source::Cookies, true, false, true,
         false, "guest", "x"},
        {"typed login", "/~main/LOGIN", "", typed, Source::LoginForm, true, true, false, true, "ann", "secret"},
        {"typed login wins over the cookies", "/~main/login", pair, typed, Source::LoginForm, true, true, false, true,
         "ann", "secret"},
        {"a typed name needs no cookie pair", "/~main/login", "PX-Pass=ab12", nameOnly, Source::LoginForm, true, true,
         false, false, "ann", ""},
        {"an empty form falls back to the cookies", "/~main/login", pair, noForm, Source::LoginForm, true, false, false,
         false, "ann lee", "ab12"},
        {"an empty form without cookies", "/~main/login", "", noForm, Source::LoginForm, false, false, false, false, "",
         ""},
        {"guest entry", "/~main/Guests", pair, typed, Source::GuestEntry, true, true, true, false, "guest",
         GuestPasswordPlaceholder},
    };
    for (const Case& c : cases) {
        // Names the row in each failure message, as all rows share the same checks.
        SCOPED_TRACE(c.what);
        const PresentedLogin p = PresentedCookieLogin(c.path, c.cookies, c.form);
        EXPECT_EQ(p.source, c.source);
        EXPECT_EQ(p.complete, c.complete);
        EXPECT_EQ(p.formLogin, c.formLogin);
        EXPECT_EQ(p.isGuest, c.isGuest);
        EXPECT_EQ(p.keep, c.keep);
        // Rows that are not complete leave name and password blank, and what the function puts
        // there is not part of the contract tested here.
        if (c.complete) {
            EXPECT_EQ(p.name, c.name);
            EXPECT_EQ(p.password, c.password);
        }
    }
}

TEST(Cookies, KeptLoginExpiryIs182DaysAheadInGmt)
{
    // 14:05:09 at one hour east of Greenwich is 13:05:09 GMT, and 8 June plus 182 days is 7
    // December, a Monday in 1998.
    const QDateTime now(QDate(1998, 6, 8), QTime(14, 5, 9), QTimeZone(3600));
    EXPECT_EQ(KeptLoginExpiry(now), QStringLiteral("Monday, 07-Dec-98 13:05:09 GMT"));
}

// The proof depends on the login, the stored hash and a number that revokes older proofs when it
// changes. Each refusal below alters one of these or damages the proof itself.
TEST_F(RequestTest, ProofIsKeyedHexAndCheckedStrictly)
{
    const QString stored = storedHash(QStringLiteral("ann"));
    const QString proof = LoginProof(QStringLiteral("ann"), stored, 0);
    // Asserted because the cuts to 63 and 62 characters below assume this length.
    ASSERT_EQ(proof.size(), 64);
    // The key was made once and kept in the settings file.
    const QString key = ValueGet(Registry::SubKey(QStringLiteral("Security")), QStringLiteral("CookieKey")).toString();
    EXPECT_THAT(key.toStdString(), ::testing::MatchesRegex("[0-9a-f]{64}"));
    // The login is folded to one case before hashing, so a user may type it either way.
    EXPECT_EQ(LoginProof(QStringLiteral("ANN"), stored, 0), proof);

    // The hex digits are accepted in capitals too.
    EXPECT_TRUE(ProofMatches(proof.toUpper(), QStringLiteral("Ann"), stored, 0));
    EXPECT_FALSE(ProofMatches(proof, QStringLiteral("ann"), stored, 1));   // revoked
    EXPECT_FALSE(ProofMatches(proof, QStringLiteral("bob"), stored, 0));
    EXPECT_FALSE(ProofMatches(proof, QStringLiteral("ann"), storedHash(QStringLiteral("nopass")), 0));
    // One digit short and two characters that are not hex, at the right length, are both refused.
    EXPECT_FALSE(ProofMatches(proof.left(63), QStringLiteral("ann"), stored, 0));
    EXPECT_FALSE(ProofMatches(proof.left(62) + QStringLiteral("zz"), QStringLiteral("ann"), stored, 0));
    // A user without a stored hash cannot be proven, not even by the proof computed from that
    // empty hash.
    EXPECT_FALSE(ProofMatches(LoginProof(QStringLiteral("ann"), QString(), 0), QStringLiteral("ann"), QString(), 0));
    // Knowing the stored hash is not enough, since the proof also needs the key.
    EXPECT_FALSE(ProofMatches(stored, QStringLiteral("ann"), stored, 0));

    // The result is 1 for a valid proof, 2 for a known user with a wrong one and 0 for a login
    // that does not exist.
    EXPECT_EQ(CheckLoginProof(QStringLiteral("ann"), proof), 1);
    EXPECT_EQ(CheckLoginProof(QStringLiteral("ann"), QString(64, QLatin1Char('0'))), 2);
    EXPECT_EQ(CheckLoginProof(QStringLiteral("nobody"), proof), 0);
}

TEST_F(RequestTest, CookieModeAsksForLoginWithoutCookies)
{
    // The path names no board here, and the only cookie is that of the board, so the visitor gets
    // the login page with the path he asked for as its target.
    const QString a = serve(QStringLiteral("/read"), QStringLiteral("PX-BoardId=1"));
    EXPECT_THAT(a, Contains("[LOGIN]"));
    EXPECT_THAT(a, Contains("value=\"/read\"></form>"));
    EXPECT_THAT(folder.events(), Contains("Authenticating user"));

    // The target is escaped into the attribute.
    Req r;
    // The board prefix is dropped from the target, and the quote and angle brackets are escaped so
    // that they cannot end the attribute.
    r.path = QStringLiteral("/~main/x\"><script>");
    EXPECT_THAT(serve(r), Contains("value=\"/x&quot;&gt;&lt;script&gt;\"></form>"));
}

TEST_F(RequestTest, FormLoginLandingOnANoResponsePageKeepsItsCookies)
{
    // "/read?abc" answers 204; the login's cookies must still reach the browser.
    const QString a = serve(formLogin(QStringLiteral("ann"), QStringLiteral("Secret"), true, QStringLiteral("/read?abc")));
    EXPECT_TRUE(a.startsWith(QStringLiteral("HTTP/1.0 204 No Response\r\n"))) << a.toStdString();
    EXPECT_EQ(cookieLines(a).size(), 2) << a.toStdString();
    // The board cookie has to get through as well; cookieLines does not count it.
    EXPECT_THAT(a, Contains("Set-Cookie: PX-BoardId=1; path=/;"));
    EXPECT_TRUE(a.endsWith(QStringLiteral("\r\n\r\n")));
}

TEST_F(RequestTest, FormLoginWritesCookiesAndLandsOnTheAskedPath)
{
    // Taken before the request, so the expiry can be compared with a time known to the test.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const QString a = serve(formLogin(QStringLiteral("ann"), QStringLiteral("Secret"), true, QStringLiteral("/help?7")));
    const QStringList lines = cookieLines(a);
    ASSERT_EQ(lines.size(), 2) << (a).toStdString();
    // The whole line is matched, up to its end, so an additional attribute would fail too. The
    // second group captures the date without GMT.
    static const QRegularExpression kept(
        QStringLiteral("^Set-Cookie: PX-(User=ann|Pass=[0-9a-f]{64}); path=/; expires=(\\w+, \\d\\d-\\w{3}-\\d\\d \\d\\d:\\d\\d:\\d\\d) GMT"
                       "(; HttpOnly)?; SameSite=Lax$"));
    for (const QString& line : lines) {
        const QRegularExpressionMatch m = kept.match(line);
        ASSERT_TRUE(m.hasMatch()) << (line).toStdString();
        // Just the proof is hidden from scripts; the login name stays readable.
        EXPECT_EQ(line.contains(QStringLiteral("HttpOnly")), line.contains(QStringLiteral("PX-Pass")));
        // A two-digit year is read as 19yy, so 100 years are added, and the zone is set to UTC
        // because GMT was left out of the captured text.
        QDateTime at = QLocale(QLocale::English).toDateTime(m.captured(2), QStringLiteral("dddd, dd-MMM-yy hh:mm:ss"));
        at = QDateTime(at.date().addYears(100), at.time(), QTimeZone::utc());
        // Two minutes of tolerance cover a slow run between taking the time and building the
        // cookie.
        EXPECT_LE(qAbs(at.secsTo(before.addDays(182))), 120) << (line).toStdString();
    }
    EXPECT_THAT(a, Contains("Set-Cookie: PX-BoardId=1; path=/;"));
    // The hidden path replaced that of the login page and was split at the question mark.
    EXPECT_EQ(req->logicalPath, QStringLiteral("/help"));
    EXPECT_EQ(req->queryString, QStringLiteral("7"));
    EXPECT_TRUE(catalog.users.contains(QStringLiteral("ann")));
    EXPECT_FALSE(a.contains(QStringLiteral("Secret")));

    // Without "savelogin" the lines have no expiry.
    for (const QString& line : cookieLines(serve(formLogin(QStringLiteral("ann"), QStringLiteral("Secret")))))
        EXPECT_THAT(line, ::testing::AnyOf(Contains("; path=/; SameSite=Lax"), Contains("; path=/; HttpOnly; SameSite=Lax")));
}

TEST_F(RequestTest, EmptyPasswordNeverLogsIn)
{
    // Not even a user whose stored hash is that of the empty password.
    const QString a = serve(formLogin(QStringLiteral("nopass"), QString()));
    EXPECT_THAT(a, Contains("[LOGINFAILED]"));
    EXPECT_TRUE(cookieLines(a).isEmpty()) << a.toStdString();

    // The same user by basic authentication, again with no password: the board asks again instead
    // of accepting the name.
    Req r;
    r.path = QStringLiteral("/~browser/forums");
    r.user = QStringLiteral("nopass");
    EXPECT_TRUE(serve(r).startsWith(QStringLiteral("HTTP/1.0 401 Unauthorized")));
    EXPECT_FALSE(req->loginProven);

    // On the board without login, the bare name is ignored and the visitor goes by his address.
    r.path = QStringLiteral("/~open/forums");
    serve(r);
    EXPECT_EQ(req->authUser, QStringLiteral("10.0.0.9"));
}

TEST_F(RequestTest, KeptLoginAndItsForgeries)
{
    const QString cookies = loginCookies();
    ASSERT_THAT(cookies, Contains("PX-Pass="));
    // Cached and uncached, the cookies log in.
    EXPECT_THAT(serve(QStringLiteral("/~main/forums"), cookies), Contains("Talk main"));
    // With the cache empty, the proof has to be checked against the user read from the database;
    // before this, the user was still cached from the login.
    catalog.users.clear();
    EXPECT_THAT(serve(QStringLiteral("/~main/forums"), cookies), Contains("Talk main"));
    EXPECT_EQ(lastUser->userId, 1);

    QString tampered = cookies;
    // The 8 is the length of "PX-Pass=", so the position is that of the first digit of the proof.
    const qsizetype at = tampered.indexOf(QStringLiteral("PX-Pass=")) + 8;
    // The digit is swapped for a different one that is still valid hex, so the refusal comes from
    // the comparison and not from the format.
    tampered[at] = tampered[at] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    // The first cookie alone, which is the login name without its proof.
    const QString user = cookies.section(QLatin1Char(';'), 0, 0);
    // A complete pair that fails its check leads to the page for a failed login, while anything
    // less than a pair just asks for a login. The proof of ann does not work for admin, and names
    // that merely end in the right text are not matched.
    struct Case {
        QString cookie;
        const char* page;
    };
    const Case cases[] = {
        {tampered, "[LOGINFAILED]"},
        {user, "[LOGIN]"},   // PX-User without PX-Pass
        {QStringLiteral("PX-User=admin; x-user=guest"), "[LOGIN]"},
        {QStringLiteral("PX-User=admin; PX-Pass=") + LoginProof(QStringLiteral("ann"), storedHash(QStringLiteral("ann")), 0),
         "[LOGINFAILED]"},
        {QStringLiteral("xPX-User=ann; xPX-Pass=00"), "[LOGIN]"},
    };
    for (const Case& c : cases) {
        // Emptied for each row, so that the check below shows a refused login leaves nobody in the
        // cache.
        catalog.users.clear();
        EXPECT_THAT(serve(QStringLiteral("/~main/forums"), c.cookie), Contains(c.page)) << (c.cookie).toStdString();
        EXPECT_TRUE(catalog.users.isEmpty()) << (c.cookie).toStdString();
        EXPECT_FALSE(req->isGuest) << (c.cookie).toStdString();
    }
}

TEST_F(RequestTest, WrongPasswordIsNeverLogged)
{
    EXPECT_THAT(serve(formLogin(QStringLiteral("ann"), QStringLiteral("Wr0ngPw"))), Contains("[LOGINFAILED]"));
    EXPECT_THAT(folder.events(), Contains("Password for user 'ann' incorrect. Authenticate again."));
    // The second way to send a password, by basic authentication, has to keep it out of the logs
    // as well.
    Req r;
    r.path = QStringLiteral("/~browser/forums");
    r.user = QStringLiteral("ann");
    r.pass = QStringLiteral("Wr0ngPw");
    serve(r);
    EXPECT_THAT(folder.events(), Not(Contains("Wr0ngPw")));
    EXPECT_THAT(folder.errors(), Not(Contains("Wr0ngPw")));
}

// An unknown login leads to the question whether the visitor is new, not to a failure. Its link
// "/new" gains the prefix of the current board.
TEST_F(RequestTest, UnknownLoginAndRetry)
{
    writeTemplate(QStringLiteral("ASKNEW.HTML"), QStringLiteral("<html><body>[ASKNEW]<a href=\"/new\">new</a></body></html>"));
    const QString ask = serve(formLogin(QStringLiteral("nobody"), QStringLiteral("x")));
    EXPECT_THAT(ask, Contains("[ASKNEW]"));
    EXPECT_THAT(ask, Contains("href=\"/~main/new\""));
    EXPECT_THAT(folder.events(), Contains("Asking nobody if new to system"));
    Req r = formLogin(QStringLiteral("nobody"), QStringLiteral("x"));
    // The form is the same, but "retry" in the path goes back to the login page without asking
    // again whether the visitor is new.
    r.path = QStringLiteral("/~main/retry/login");
    EXPECT_THAT(serve(r), Contains("[LOGIN]"));
    EXPECT_THAT(folder.events(), Contains("nobody is retrying password"));
}

TEST_F(RequestTest, GuestEntryOfCookieMode)
{
    const QString a = serve(QStringLiteral("/~main/guests"));
    // The guest's cookie has no expiry, so it ends with the browser session.
    EXPECT_THAT(a, Contains("Set-Cookie: PX-User=guest; path=/; SameSite=Lax"));
    EXPECT_THAT(a, Contains("Set-Cookie: PX-Pass="));
    EXPECT_TRUE(req->isGuest);
    EXPECT_EQ(lastUser->userId, 0);
    EXPECT_EQ(lastUser->firstName, QStringLiteral("Guest"));

    // A guest never takes the entry of a real user cached under "guest".
    catalog.users.clear();
    // Puts an administrator's record into the cache under the guest's name, the worst entry a
    // guest could be handed.
    auto impostor = std::make_shared<CUser>();
    ASSERT_TRUE(impostor->GetUserInfo(QStringLiteral("admin")));
    catalog.users.add(QStringLiteral("guest"), impostor);
    // The pair is complete, so the request goes on as guest and reaches the cache lookup that must
    // pass over this entry.
    serve(QStringLiteral("/~main/forums"), QStringLiteral("PX-User=guest; PX-Pass=00"));
    EXPECT_NE(lastUser, impostor);
    EXPECT_FALSE(lastUser->isSysAdmin);
}

// One request is reused and its login changed step by step: none, right, wrong, then unknown.
TEST_F(RequestTest, BrowserModeChallengeAndCheck)
{
    Req r;
    r.path = QStringLiteral("/~browser/forums");
    const QString challenge = serve(r);
    EXPECT_TRUE(challenge.startsWith(QStringLiteral("HTTP/1.0 401 Unauthorized\r\nServer: Parlorix/")));
    // The realm is part of the header, and the page follows for a visitor who cancels the
    // browser's dialog.
    EXPECT_THAT(challenge, Contains("\r\nWWW-Authenticate: basic realm=\"Parlorix Test\"\r\nContent-type: text/html\r\n\r\n"
                                    "<html><body>[AUTHFAIL]"));
    EXPECT_THAT(folder.events(), Contains("Authenticate"));

    r.user = QStringLiteral("ann");
    r.pass = QStringLiteral("secret");   // passwords compare ignoring case
    const QString ok = serve(r);
    EXPECT_TRUE(ok.startsWith(QStringLiteral("HTTP/1.0 200 OK"))) << (ok.left(200)).toStdString();
    EXPECT_THAT(ok, Contains("Talk browser"));

    // A known login with a wrong password is challenged again; only one that matches no user gets
    // the question below.
    r.pass = QStringLiteral("nope");
    EXPECT_TRUE(serve(r).startsWith(QStringLiteral("HTTP/1.0 401 Unauthorized")));
    // A login that matches nobody is asked whether it is new.
    writeTemplate(QStringLiteral("ASKNEW.HTML"), QStringLiteral("<html><body>[ASKNEW]</body></html>"));
    r.user = QStringLiteral("nobody");
    EXPECT_THAT(serve(r), Contains("[ASKNEW]"));

    // The guest of the internal web server.
    const QString guest = serve(QStringLiteral("/~browser/guests"));
    EXPECT_THAT(guest, Contains("Set-Cookie: PX-User=guest; path=/; SameSite=Lax"));
    EXPECT_TRUE(req->isGuest);
}

TEST_F(RequestTest, NoLoginModeNamesTheAddressUnlessTheAdministratorsCookiesProveHim)
{
    // With no login at all, the address serves as login, as part of the first name and as key in
    // the cache.
    serve(QStringLiteral("/~open/forums"));
    EXPECT_EQ(req->authUser, QStringLiteral("10.0.0.9"));
    EXPECT_EQ(lastUser->firstName, QStringLiteral("User@10.0.0.9"));
    EXPECT_TRUE(catalog.users.contains(QStringLiteral("10.0.0.9")));

    // Basic login, cookies and the name the request should end up with; just the last row, a
    // system administrator with a valid proof, keeps its own name.
    struct Case {
        QString user, pass, cookie;
        const char* expected;
    };
    // Both proofs are genuine, so the difference between the two rows that use them lies in the
    // user's rights alone.
    const QString annProof = LoginProof(QStringLiteral("ann"), storedHash(QStringLiteral("ann")), 0);
    const QString adminProof = LoginProof(QStringLiteral("admin"), storedHash(QStringLiteral("admin")), 0);
    // A proven login of anybody but a system administrator, and a basic
    // login even when right, are the visitor of the address.
    const Case cases[] = {
        {QString(), QString(), QStringLiteral("PX-User=ann; PX-Pass=") + QString(64, QLatin1Char('a')), "10.0.0.9"},
        {QString(), QString(), QStringLiteral("PX-User=ann"), "10.0.0.9"},
        {QStringLiteral("admin"), QStringLiteral("wrong"), QString(), "10.0.0.9"},
        {QStringLiteral("admin"), QString(), QString(), "10.0.0.9"},
        {QStringLiteral("admin"), QStringLiteral("Secret"), QString(), "10.0.0.9"},
        {QString(), QString(), QStringLiteral("PX-User=ann; PX-Pass=") + annProof, "10.0.0.9"},
        {QString(), QString(), QStringLiteral("PX-User=admin; PX-Pass=") + adminProof, "admin"},
    };
    for (const Case& c : cases) {
        Req r;
        r.path = QStringLiteral("/~open/forums");
        r.user = c.user;
        r.pass = c.pass;
        r.cookie = c.cookie;
        serve(r);
        EXPECT_EQ(req->authUser, QString::fromLatin1(c.expected)) << (c.user).toStdString() << " " << (c.cookie).toStdString();
    }
}

TEST_F(RequestTest, NoLoginModeNeverHandsOutACachedAdministrator)
{
    auto admin = std::make_shared<CUser>();
    ASSERT_TRUE(admin->GetUserInfo(QStringLiteral("admin")));
    // The administrator is cached under the visitor's address, where the lookup for this request
    // would find him.
    catalog.users.add(QStringLiteral("10.0.0.9"), admin);
    serve(QStringLiteral("/~open/forums"));
    EXPECT_NE(lastUser, admin);
    EXPECT_FALSE(lastUser->isSysAdmin);
    // The visitor gets a user of his own, and the cached entry is neither replaced nor removed.
    EXPECT_EQ(catalog.users.item(QStringLiteral("10.0.0.9")), admin);
}

TEST_F(RequestTest, LoginAgainByMode)
{
    // Without logins there is nothing to repeat, so the browser stays on its page.
    EXPECT_THAT(serve(QStringLiteral("/~open/loginagain")), Contains("HTTP/1.0 204 No Response"));

    Req r;
    r.path = QStringLiteral("/~browser/loginagain");
    r.user = QStringLiteral("ann");
    r.pass = QStringLiteral("Secret");
    // Basic authentication gets a page of its own even though the login sent is right.
    EXPECT_THAT(serve(r), Contains("[LOGINAGAIN]"));

    const QString cookies = loginCookies();
    // Asserted first, since the later check that ann has left the cache means nothing unless she
    // was in it.
    ASSERT_TRUE(catalog.users.contains(QStringLiteral("ann")));
    EXPECT_THAT(serve(QStringLiteral("/~main/loginagain"), cookies), Contains("[LOGIN]"));
    // Asking to log in again drops the cached user, and the next login starts afresh.
    EXPECT_FALSE(catalog.users.contains(QStringLiteral("ann")));
    EXPECT_THAT(folder.events(), Contains("requested to login as a new user"));
}

TEST_F(RequestTest, PasswordReminder)
{
    std::vector<qint32> queued;
    // Posts the reminder form with the given name and returns the answer, so the pages can be
    // compared as whole strings.
    const auto remind = [&](const QString& name) {
        Req r;
        r.path = QStringLiteral("/~main");
        r.form = {{QStringLiteral("epass"), QStringLiteral("1")}, {QStringLiteral("name"), name}};
        return serve(r);
    };
    // No mail worker: nothing can be sent.
    EXPECT_THAT(remind(QStringLiteral("ann")), Contains("[LOGINFAILED]"));
    EXPECT_THAT(folder.events(), Contains("not sent: mail is not available"));

    // Stands in for the mail worker: it notes the user and reports that the reminder was taken.
    // The earlier attempt without a worker must not have started the 15 minutes, or the next one
    // would not be queued.
    SetReminderQueue([&](qint32 id, const QString&) {
        queued.push_back(id);
        return true;
    });
    // Spaces around the name are ignored. This answer is the yardstick for the ones below, which
    // must not reveal whether a login exists or has an address.
    const QString sent = remind(QStringLiteral("  ann "));
    EXPECT_THAT(sent, Contains("[EmailPass]"));
    // A login without an e-mail address, an unknown login, the guest, and a
    // second reminder within 15 minutes get the very same page, and nothing
    // is sent.
    for (const char* name : {"bob", "nobody", "guest", "ANN"})
        EXPECT_EQ(remind(QString::fromLatin1(name)), sent) << name;
    // An empty name is no reminder at all, so the login page comes back.
    EXPECT_THAT(remind(QString()), Contains("[LOGIN]"));
    // Of all the requests so far, just the one for ann, user 1, reached the queue.
    EXPECT_EQ(queued, std::vector<qint32>{1});
    EXPECT_THAT(folder.events(), Contains("Password reminder for 'ANN' not sent: one was asked for within 15 minutes"));

    // 15 minutes later a reminder goes out again.
    const QDateTime start = LoginChecks::now();
    // The clock is moved ahead by 900 seconds instead of waiting. A reminder is allowed from the
    // full 15 minutes on, so the queue then holds user 1 twice.
    LoginChecks::SetClock([start] { return start.addSecs(15 * 60); });
    EXPECT_EQ(remind(QStringLiteral("ann")), sent);
    EXPECT_EQ(queued, (std::vector<qint32>{1, 1}));
}

}   // namespace
