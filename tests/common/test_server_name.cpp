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

}   // namespace
