/*
 * Checks how the receiver's relay list is parsed and matched, and how its settings are read from
 * an ini file in a temporary folder, with the default values and the limits of the port number.
 */
#include "common/Registry.h"
#include "smtp/ReceiverSettings.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(ReceiverSettingsTest, TrustedRelaysTakeAddressesAndRanges)
{
    QStringList skipped;
    // Four entries are kept although blanks surround some of them. The empty entry between two
    // commas is dropped without a report, while "bogus" lands in skipped.
    const auto relays = ParseTrustedRelays(QStringLiteral(" 127.0.0.0/8, ::1,,10.1.2.3 ,bogus, 2001:db8::/32"), &skipped);
    EXPECT_EQ(relays.size(), 4);
    EXPECT_EQ(skipped, QStringList{QStringLiteral("bogus")});
    ReceiverSettings s;
    s.trustedRelays = relays;
    for (const char* yes : {"127.5.6.7", "::1", "10.1.2.3", "2001:db8::25"})
        EXPECT_TRUE(s.isTrusted(QHostAddress(QString::fromLatin1(yes)))) << yes;
    for (const char* no : {"10.1.2.4", "192.0.2.1", "::2", "2001:db9::1"})
        EXPECT_FALSE(s.isTrusted(QHostAddress(QString::fromLatin1(no)))) << no;
}

TEST(ReceiverSettingsTest, DefaultsAndThePortRange)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString ini = dir.filePath(QStringLiteral("parlorix.ini"));
    qputenv("PARLORIX_INI", ini.toLocal8Bit());

    // A first start creates Port=25 and an empty Hostname.
    ReceiverSettings s;
    QString error;
    ASSERT_TRUE(ReadReceiverSettings(&s, &error)) << error.toStdString();
    EXPECT_EQ(s.port, 25);
    EXPECT_EQ(s.maxMessageSize, 10485760);
    EXPECT_EQ(s.maxConnections, 100);
    EXPECT_TRUE(s.isTrusted(QHostAddress(QStringLiteral("127.0.0.1"))));
    const QString key = Registry::SubKey(QStringLiteral("SMTPServer"));
    EXPECT_EQ(ValueGet(key, QStringLiteral("Port")).toInt(), 25);
    EXPECT_TRUE(ValueExists(key, QStringLiteral("Hostname")));

    const struct {
        const char* port;
        bool ok;
    } cases[] = {{"1", true}, {"65535", true}, {"2525", true}, {"0", false}, {"65536", false}, {"70000", false}, {"x25", false}};
    for (const auto& c : cases) {
        // 65535 is the highest port taken, 0 and 65536 are the nearest refused. A fresh struct per
        // case keeps an earlier port out of the result.
        ValueAdd(key, QStringLiteral("Port"), Registry::String, QString::fromLatin1(c.port));
        ReceiverSettings r;
        EXPECT_EQ(ReadReceiverSettings(&r, &error), c.ok) << c.port;
    }
    qunsetenv("PARLORIX_INI");
}

}   // namespace
