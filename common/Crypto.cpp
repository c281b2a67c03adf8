/*
 * Wraps libsodium so that callers work with Qt strings and byte arrays and get an empty, false or
 * zero answer when the library cannot start. The operations that need it go through ready(), which
 * starts it on first use, so callers keep no start-up order. Sizes are checked before raw pointers
 * are handed over. Shared state is the start-up result, a process-wide verification counter and
 * one block of random numbers per thread.
 */
#include "Crypto.h"

#include <sodium.h>

#include <atomic>
#include <iterator>

// The header gives these sizes as plain numbers to stay free of sodium.h; a library that disagrees
// stops the build here.
static_assert(Crypto::HmacKeyBytes == crypto_auth_hmacsha256_KEYBYTES);
static_assert(Crypto::HmacBytes == crypto_auth_hmacsha256_BYTES);
static_assert(Crypto::SealKeyBytes == crypto_secretbox_KEYBYTES);

namespace Crypto {

namespace {
std::atomic<quint64> verifyCount{0};
}

// sodium_init() gives 0 or 1 on success and -1 on failure. The first answer stands for the whole
// process: a failed start is not retried.
bool ready()
{
    // sodium_init() may be called again; the static makes it once per process.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

bool randomFill(void* buffer, std::size_t size)
{
    if (!ready())
        return false;
    randombytes_buf(buffer, size);
    return true;
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, '\0');
    // A failed fill gives an empty array, not the zeros it was created with, so callers can tell
    // by the size.
    if (size > 0 && !randomFill(bytes.data(), std::size_t(size)))
        return QByteArray();
    return bytes;
}

std::uint32_t randomBelow(std::uint32_t upperBound)
{
    if (upperBound < 2 || !ready())
        return 0;
    // The system's source is asked for a block at a time: a scratch name per
    // request would otherwise cost a system call each. Each thread has its
    // own block, and every value is taken from it once.
    struct Block {
        std::uint32_t values[64];
        std::size_t next = std::size(values);
        ~Block() { sodium_memzero(values, sizeof values); }
    };
    thread_local Block block;
    const auto draw = [] {
        if (block.next == std::size(block.values)) {
            randombytes_buf(block.values, sizeof block.values);
            block.next = 0;
        }
        return block.values[block.next++];
    };
    // Values below 2^32 mod upperBound would make the low results likelier.
    const std::uint32_t floor = (0u - upperBound) % upperBound;
    // For upperBound 10 the floor is 2^32 mod 10 = 6: values 0 to 5 are drawn again, and the rest
    // give each last digit equally often.
    for (;;) {
        const std::uint32_t v = draw();
        if (v >= floor)
            return v % upperBound;
    }
}

QString passwordHash(const QByteArray& password, unsigned long long passes, std::size_t memory)
{
    if (!ready())
        return QString();
    char out[crypto_pwhash_STRBYTES];
    // The library picks a fresh salt each time, so equal passwords give different texts and must
    // be compared through passwordVerify.
    const int rc = crypto_pwhash_str(out, password.constData(), quint64(password.size()),
                                     passes, memory);
    return rc == 0 ? QString::fromLatin1(out) : QString();
}

bool passwordVerify(const QString& hash, const QByteArray& password)
{
    if (!ready())
        return false;
    const QByteArray text = hash.toLatin1();
    // The text must fit STRBYTES with its closing zero; a longer one is refused before it is
    // counted or costs any hashing.
    if (text.size() >= crypto_pwhash_STRBYTES)
        return false;
    verifyCount.fetch_add(1, std::memory_order_relaxed);
    return crypto_pwhash_str_verify(text.constData(), password.constData(), quint64(password.size())) == 0;
}

bool passwordNeedsRehash(const QString& hash)
{
    if (!ready())
        return false;
    const QByteArray text = hash.toLatin1();
    if (text.size() >= crypto_pwhash_STRBYTES)
        return true;
    // 0: made at this cost; 1: another cost; -1: not an Argon2id hash text.
    return crypto_pwhash_str_needs_rehash(text.constData(), PasswordHashPasses, PasswordHashMemory) != 0;
}

quint64 passwordVerifyCount() { return verifyCount.load(std::memory_order_relaxed); }

QByteArray hmacSha256(const QByteArray& key, const QByteArray& message)
{
    // The library reads HmacKeyBytes from the key pointer whatever the array's size, so a shorter
    // key must stop here.
    if (key.size() != HmacKeyBytes || !ready())
        return QByteArray();
    QByteArray mac(HmacBytes, '\0');
    crypto_auth_hmacsha256(reinterpret_cast<unsigned char*>(mac.data()),
                           reinterpret_cast<const unsigned char*>(message.constData()), quint64(message.size()),
                           reinterpret_cast<const unsigned char*>(key.constData()));
    return mac;
}

QByteArray seal(const QByteArray& key, const QByteArray& plain)
{
    if (key.size() != SealKeyBytes || !ready())
        return QByteArray();
    // Holds 24 bytes of nonce, 16 of authentication tag, then the ciphertext: 10 plain bytes
    // become 50.
    QByteArray out(int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // A nonce must not repeat under one key; at 24 random bytes a repeat is negligible, so no
    // counter is kept.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.constData()),
                          quint64(plain.size()), nonce, reinterpret_cast<const unsigned char*>(key.constData()));
    return out;
}

bool open(const QByteArray& key, const QByteArray& sealed, QByteArray* plain)
{
    const qsizetype overhead = qsizetype(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES);
    if (key.size() != SealKeyBytes || sealed.size() < overhead || !ready())
        return false;
    QByteArray out(sealed.size() - overhead, '\0');
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData());
    // The tag is checked before decryption; on failure *plain keeps its old value.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), nonce + crypto_secretbox_NONCEBYTES,
                                   quint64(sealed.size()) - crypto_secretbox_NONCEBYTES, nonce,
                                   reinterpret_cast<const unsigned char*>(key.constData()))
        != 0)
        return false;
    *plain = out;
    return true;
}

bool equalConstantTime(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    if (a.isEmpty())
        return true;
    return sodium_memcmp(a.constData(), b.constData(), std::size_t(a.size())) == 0;
}

void wipe(QByteArray& bytes)
{
    // A plain memset could be optimised away when the bytes are not read again; sodium_memzero is
    // not.
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), std::size_t(bytes.size()));
}

}   // namespace Crypto
