#include "server/request/CGI.h"
#include "server/request/ChangeGuard.h"
#include "server/settings/Settings.h"

#include <gtest/gtest.h>

namespace {

TEST(ChangeGuard, SourceMustNameOneOfTheServersHosts)
{
    struct Case {
        const char* source;
        QStringList hosts;
        bool names;
    };
    const QStringList plain{QStringLiteral("board.example:8080")};
    const Case cases[] = {
        {"http://board.example:8080", plain, true},
        {"https://board.example:8080/~x/read?1,2", plain, true},   // the scheme is not compared
        {"http://BOARD.example.:8080", plain, true},
        {"http://board.example", plain, false},   // port 80 is not 8080
        {"http://board.example:8081", plain, false},
        {"http://evil.example:8080", plain, false},
        {"http://board.example.evil.example:8080", plain, false},
        {"http://board.example:8080@evil.example/", plain, false},
        {"http://board.example", {QStringLiteral("board.example")}, true},
        {"https://board.example", {QStringLiteral("board.example")}, true},   // port 443 both sides
        {"https://board.example", {QStringLiteral("board.example:80")}, false},
        {"http://board.example:80", {QStringLiteral("board.example")}, true},
        {"http://[::1]:8080", {QStringLiteral("[::1]:8080")}, true},
        {"http://[::1]:8080", {QStringLiteral("[::2]:8080")}, false},
        {"ftp://board.example:8080", plain, false},
        {"null", plain, false},
        {"not a url", plain, false},
        {"http://board.example:8080", {}, false},
        {"http://board.example:8080", {QStringLiteral("board.example:x")}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SourceNamesHost(QString::fromLatin1(c.source), c.hosts), c.names) << c.source;
}

TEST(ChangeGuard, OnlyAPostFromThisServerOrFromNowhereMayChange)
{
    const QString savedName = ConfigServerName;
    ConfigServerName = QStringLiteral("boards.example");
    struct Case {
        const char* method;
        const char* referer;
        bool may;
    };
    const Case cases[] = {
        {"GET", "", false},
        {"HEAD", "", false},
        {"POST", "", true},   // a browser that sends neither header
        {"post", "http://boards.example/~x/post", true},
        {"POST", "http://other.example/", false},
        {"GET", "http://boards.example/~x/post", false},
    };
    for (const Case& c : cases) {
        CGI cgi;
        cgi.requestMethod = QString::fromLatin1(c.method);
        cgi.referer = QString::fromLatin1(c.referer);
        EXPECT_EQ(MayChange(cgi), c.may) << c.method << " " << c.referer;
    }
    // Origin wins over Referer when both are present.
    CGI cgi;
    cgi.requestMethod = QStringLiteral("POST");
    cgi.referer = QStringLiteral("http://boards.example/");
    cgi.extraHeaders.append(FormTuple{QStringLiteral("Origin"), QStringLiteral("http://other.example")});
    EXPECT_FALSE(MayChange(cgi));
    ConfigServerName = savedName;
}

TEST(ChangeGuard, TrustedProxiesAreListedAddresses)
{
    const QStringList saved = TrustedProxies;
    TrustedProxies = {QStringLiteral("10.0.0.1"), QStringLiteral("::1")};
    EXPECT_TRUE(IsTrustedProxy(QStringLiteral("10.0.0.1")));
    EXPECT_TRUE(IsTrustedProxy(QStringLiteral("::ffff:10.0.0.1")));
    EXPECT_TRUE(IsTrustedProxy(QStringLiteral("0:0:0:0:0:0:0:1")));
    EXPECT_FALSE(IsTrustedProxy(QStringLiteral("10.0.0.2")));
    EXPECT_FALSE(IsTrustedProxy(QString()));
    TrustedProxies.clear();
    EXPECT_FALSE(IsTrustedProxy(QStringLiteral("10.0.0.1")));
    TrustedProxies = saved;
}

}   // namespace
