/*
 * Checks the Crypto functions against a fixed digest, against hashes made during the run, and
 * against bounds on random values. The tests share only the key helper and can run in any order.
 */
#include "common/Crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// The bytes 0 to 31 in order. The first is a NUL, so code that took the key for a C string would
// see an empty one.
QByteArray key32()
{
    QByteArray k;
    for (int i = 0; i < 32; ++i)
        k += char(i);
    return k;
}

TEST(Crypto, HmacSha256MatchesTheStandardAndRefusesOtherKeySizes)
{
    ASSERT_TRUE(Crypto::ready());
    // The length is given because the text holds a NUL: 5 + 1 + 6 = 12 bytes. Without it
    // QByteArray would stop after "login".
    const QByteArray mac = Crypto::hmacSha256(key32(), QByteArray("login\0stored", 12));
    EXPECT_EQ(mac.toHex(), QByteArray("a90f03128bb45b767dec2cef85b666a5a32dc518c53c893a8228a30a8a0cb3f4"));
    EXPECT_TRUE(Crypto::hmacSha256(key32().left(31), "x").isEmpty());
    EXPECT_TRUE(Crypto::hmacSha256(key32() + 'x', "x").isEmpty());
}

TEST(Crypto, PasswordHashesAreArgon2idAndVerifyOnlyTheirPassword)
{
    const QString hash = Crypto::passwordHash("SECRET");
    ASSERT_TRUE(hash.startsWith(QLatin1String("$argon2id$"))) << hash.toStdString();
    EXPECT_NE(Crypto::passwordHash("SECRET"), hash);   // salted
    EXPECT_TRUE(Crypto::passwordVerify(hash, "SECRET"));
    EXPECT_FALSE(Crypto::passwordVerify(hash, "secret"));
    EXPECT_FALSE(Crypto::passwordVerify(hash, ""));
    // A cut, empty or overlong hash has to come back as false, not as an exception.
    EXPECT_FALSE(Crypto::passwordVerify(hash.left(hash.size() - 4), "SECRET"));
    EXPECT_FALSE(Crypto::passwordVerify(QString(), "SECRET"));
    EXPECT_FALSE(Crypto::passwordVerify(hash + QString(200, QLatin1Char('A')), "SECRET"));
}

TEST(Crypto, ConstantTimeCompare)
{
    struct Case {
        QByteArray a, b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"", "a", false},
        {QByteArray("a\0b", 3), QByteArray("a\0c", 3), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Crypto::equalConstantTime(c.a, c.b), c.equal) << c.a.toHex().constData() << " " << c.b.toHex().constData();
}

TEST(Crypto, RandomValuesStayInRange)
{
    EXPECT_EQ(Crypto::randomBytes(32).size(), 32);
    EXPECT_NE(Crypto::randomBytes(32), Crypto::randomBytes(32));
    EXPECT_EQ(Crypto::randomBelow(0), 0u);
    EXPECT_EQ(Crypto::randomBelow(1), 0u);
    // With even draws, the chance that 200 of them miss one of the five values is about 5 *
    // 0.8^200, far below one in a billion.
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 200; ++i) {
        const std::uint32_t v = Crypto::randomBelow(5);
        ASSERT_LT(v, 5u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 5u);
    // Wiping keeps the length: eight letters become eight NULs, not an empty array.
    QByteArray secret("password");
    Crypto::wipe(secret);
    EXPECT_EQ(secret, QByteArray(8, '\0'));
}

}   // namespace
