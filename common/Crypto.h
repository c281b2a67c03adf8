#pragma once
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// The one door to the cryptographic library: random bytes, password hashes,
// HMAC-SHA256 and constant-time comparison. Nothing else includes it.
namespace Crypto {

constexpr int HmacKeyBytes = 32;
constexpr int HmacBytes = 32;

// False when the library cannot start (no random source); every operation
// below then fails as it documents.
bool ready();

// Random bytes from the system's source; false when not ready.
bool randomFill(void* buffer, std::size_t size);
QByteArray randomBytes(int size);
// Uniform in [0, upperBound) (0 when upperBound < 2 or not ready).
std::uint32_t randomBelow(std::uint32_t upperBound);

// The cost of a new password hash: Argon2id with 19 MiB of memory and two
// passes, so that one hash takes tens of milliseconds of one core.
constexpr unsigned long long PasswordHashPasses = 2;
constexpr std::size_t PasswordHashMemory = std::size_t(19) * 1024 * 1024;

// A password hash in the library's text form ("$argon2id$..."): Argon2id at
// the cost above. Empty on failure.
// Another cost may be given (tests of hashes made at an older cost).
QString passwordHash(const QByteArray& password, unsigned long long passes = PasswordHashPasses,
                     std::size_t memory = PasswordHashMemory);
// Whether `password` matches the hash text; false for a malformed hash.
bool passwordVerify(const QString& hash, const QByteArray& password);
// Whether a hash text was made at another cost (or is not ours) and should
// be made again the next time its password is shown.
bool passwordNeedsRehash(const QString& hash);
// How many password verifications this process has run (each one costs a
// full hash); for tests and benchmarks.
quint64 passwordVerifyCount();

// HMAC-SHA256 of `message` under a key of HmacKeyBytes; empty when the key
// has another size or the library is not ready.
QByteArray hmacSha256(const QByteArray& key, const QByteArray& message);

// Secret-key sealing (XSalsa20-Poly1305): a secret kept where it must not
// be read in the clear, such as a password inside a queued mail.
constexpr int SealKeyBytes = 32;
// The random nonce followed by the sealed bytes; empty when the key has
// another size or the library is not ready.
QByteArray seal(const QByteArray& key, const QByteArray& plain);
// The bytes sealed under `key`; false when the key is wrong or the sealed
// bytes were changed or cut.
bool open(const QByteArray& key, const QByteArray& sealed, QByteArray* plain);

// Equal size and bytes, in a time that does not depend on where they differ.
bool equalConstantTime(const QByteArray& a, const QByteArray& b);

// Overwrites the bytes so that a secret does not linger in freed memory.
void wipe(QByteArray& bytes);

}   // namespace Crypto
