/*
 * Checks how a configured server name is split and judged, with one table of cases per rule. The
 * first test derives the mail domain and the links' authority from the same text; the second sorts
 * texts into those that pass as a bare host name and those that pass as the setting, which may
 * also carry a scheme and a port. The tests share no state, and a failure prints the input that
 * caused it.
 */
#include "common/ServerName.h"

#include <gtest/gtest.h>

namespace {

// The mail domain is the host alone; the links' authority keeps a port the
// setting names and otherwise adds the listening one.
TEST(ServerNameTest, MailDomainAndUrlAuthority)
{
    const struct {
        const char* serverName;
        qint32 port;
        const char* domain;
        const char* authority;
    } cases[] = {
        {"lists.example.org", 80, "lists.example.org", "lists.example.org"},
        {"lists.example.org", 8080, "lists.example.org", "lists.example.org:8080"},
        {"localhost:18700", 18700, "localhost", "localhost:18700"},
        {"localhost:18700", 80, "localhost", "localhost:18700"},
        {"http://lists.example.org:8080", 18700, "lists.example.org", "lists.example.org:8080"},
        {"HTTP://Lists.Example.org/boards", 80, "Lists.Example.org", "Lists.Example.org"},
        {"https://example.org", 443, "example.org", "example.org:443"},
        {" example.org: ", 81, "example.org", "example.org:81"},
        {"[2001:db8::1]:8080", 80, "[2001:db8::1]", "[2001:db8::1]:8080"},
        {"[2001:db8::1]", 8080, "[2001:db8::1]", "[2001:db8::1]:8080"},
        {"", 80, "", ""},
    };
    for (const auto& c : cases) {
        const QString name = QString::fromLatin1(c.serverName);
        EXPECT_EQ(MailDomainFromServerName(name), QString::fromLatin1(c.domain)) << c.serverName;
        EXPECT_EQ(UrlAuthorityFromServerName(name, c.port), QString::fromLatin1(c.authority)) << c.serverName;
    }
}

// What the console's mail settings and `admin --set` accept as the setting.
TEST(ServerNameTest, HostNamesAndSettings)
{
    for (const char* good : {"mail.example.com", "localhost", "10.0.0.1", "::1", "fe80::1"})
        EXPECT_TRUE(IsHostName(QString::fromLatin1(good))) << good;
    for (const char* bad : {"", "a b", "-x.example", "x..example", "h:25", "x.example/", "a\r\nb"})
        EXPECT_FALSE(IsHostName(QString::fromLatin1(bad))) << bad;
    for (const char* good : {"board.example.org", "http://board.example.org", "HTTP://board.example.org:8080",
                             "localhost:18700", "[2001:db8::1]", "2001:db8::1", " example.org "})
        EXPECT_TRUE(IsServerNameSetting(QString::fromLatin1(good))) << good;
    // A port must lie from 1 to 65535, so 0 and 65536 are the nearest refused values. A path and
    // "https" are refused here, though the functions above still get a host out of both.
    for (const char* bad : {"", "board.example.org:0", "board.example.org:65536", "board.example.org:x",
                            "board.example.org/path", "https://board.example.org", "a b", "x\r\nBcc: y", "http://"})
        EXPECT_FALSE(IsServerNameSetting(QString::fromLatin1(bad))) << bad;
}

}   // namespace
