/*
 * Decides from tables in memory whether a password check, reminder, registration or welcome may go
 * ahead, and remembers recent password results as keyed hashes. Failures pass from `RecordFailure`
 * through `count`, which sets a lock that `LoginLimit` later reads through `locked`. Reminders and
 * welcomes share `takeOnce`, while registrations keep their own list of times. Tables are trimmed
 * only when an entry is touched or a new key would grow a large one; no timer runs. The tables
 * have no mutex, so calls must stay on one thread.
 */
#include "LoginChecks.h"
#include "User.h"
#include "common/Crypto.h"
#include "common/MailText.h"

#include <QHash>
#include <QList>

namespace LoginChecks {

namespace {

std::function<QDateTime()> clockFunction;

struct Failures {
    QList<QDateTime> times;   // failures within the window, oldest first
    QDateTime lockedUntil;    // invalid: not locked
};

// Counts by key: "P" login and address, "A" address, "L" login.
QHash<QString, Failures> failures;

struct Pair {
    qint32 userId = 0;
    QDateTime expiry;
};
QHash<QByteArray, Pair> verifiedPairs;

struct Temporary {
    QByteArray fingerprint;
    QDateTime expiry;
};
QHash<qint32, Temporary> temporaries;

// Past this many entries a table drops what has run out before it grows;
// the failure table then waits until it has doubled, so that pruning costs
// little per failure however many entries are live.
constexpr qsizetype PruneAbove = 4096;
qsizetype failuresPruneAt = PruneAbove;
qsizetype registrationsPruneAt = PruneAbove;

// The last time of something allowed once an interval, by key.
struct Intervals {
    QHash<QString, QDateTime> last;
    qsizetype pruneAt = PruneAbove;
};
Intervals reminders;
Intervals welcomes;

// Registrations by address: their times within the window, oldest first.
QHash<QString, QList<QDateTime>> registrations;

// Login names that differ only in case share one key, and the cut keeps a very long typed login
// from filling memory.
QString loginKey(const QString& login) { return login.left(MaxLoginLength).toUpper(); }
QString pairKey(const QString& login, const QString& address)
{
    // The separator keeps login and address apart: without it "AB" with "C" and "A" with "BC"
    // would share a count. The leading letter does the same for the three kinds of key in one
    // table.
    return QStringLiteral("P") + loginKey(login) + QChar(0x1f) + address;
}
QString addressKey(const QString& address) { return QStringLiteral("A") + address; }
QString onlyLoginKey(const QString& login) { return QStringLiteral("L") + loginKey(login); }

// This process's key for the keyed hashes; made at the first use.
const QByteArray& processKey()
{
    // Made once and then kept, because every stored fingerprint depends on it; with another key
    // none of them would match again.
    static const QByteArray key = Crypto::randomBytes(Crypto::HmacKeyBytes);
    return key;
}

QByteArray fingerprint(const QByteArray& message)
{
    return Crypto::hmacSha256(processKey(), message);
}

// Remembering and looking up both go through this form. Changing it for one side alone would make
// remembered passwords stop matching.
QByteArray comparedPassword(const QString& password) { return password.left(MaxPasswordLength).toUpper().toUtf8(); }

// Looks up without inserting, so asking about an unknown login adds no entry. The lock is over at
// the very second of `lockedUntil`.
bool locked(const QString& key, const QDateTime& at)
{
    const auto it = failures.constFind(key);
    return it != failures.cend() && it->lockedUntil.isValid() && at < it->lockedUntil;
}

void prune(const QDateTime& at)
{
    const QDateTime windowStart = at.addSecs(-FailureWindowSecs);
    for (auto it = failures.begin(); it != failures.end();) {
        // Both tests are needed: `count` empties the times when it sets a lock, so judging by the
        // times alone would drop a lock still in force.
        const bool lockOver = !it->lockedUntil.isValid() || it->lockedUntil <= at;
        const bool countsOver = it->times.isEmpty() || it->times.last() < windowStart;
        it = lockOver && countsOver ? failures.erase(it) : std::next(it);
    }
}

// Adds one failure and locks the key once `limit` of them lie within the window. With a limit of 5
// and failures at minutes 0, 1, 2, 3 and 4, the fifth locks until minute 14. With failures at
// minutes 0 and 11, the first has left the ten-minute window and only one counts.
void count(const QString& key, int limit, const QDateTime& at)
{
    // A known key does not grow the table, so it never causes a prune. This must come before the
    // reference below is taken, since erasing entries could leave it dangling.
    if (failures.size() > failuresPruneAt && !failures.contains(key)) {
        prune(at);
        // If 5000 entries survive, the next prune waits until there are more than 10000; if 1000
        // survive, the threshold is 4096 again.
        failuresPruneAt = qMax(PruneAbove, 2 * failures.size());
    }
    Failures& f = failures[key];
    const QDateTime windowStart = at.addSecs(-FailureWindowSecs);
    while (!f.times.isEmpty() && f.times.first() < windowStart)
        f.times.removeFirst();
    f.times.append(at);
    if (f.times.size() >= limit) {
        f.lockedUntil = at.addSecs(LockSecs);
        // The count starts afresh after a lock, so it takes `limit` new failures to lock the key
        // again.
        f.times.clear();
    }
}

// Whether `key` may have its once-an-interval thing now; a true answer
// counts it. A time in the future (the clock went back) holds nothing back.
bool takeOnce(Intervals& table, const QString& key, qint64 intervalSecs)
{
    const QDateTime at = now();
    if (table.last.size() > table.pruneAt && !table.last.contains(key)) {
        for (auto it = table.last.begin(); it != table.last.end();)
            it = it->secsTo(at) >= intervalSecs ? table.last.erase(it) : std::next(it);
        table.pruneAt = qMax(PruneAbove, 2 * table.last.size());
    }
    const auto it = table.last.constFind(key);
    // With a 15-minute interval, a key taken at 12:00 is refused at 12:14 and granted at 12:15. A
    // refusal leaves the stored time alone, so repeated asking does not push the next grant
    // further away.
    if (it != table.last.cend() && it->secsTo(at) < intervalSecs && *it <= at)
        return false;
    table.last.insert(key, at);
    return true;
}

// The registrations of the address still within the window.
QList<QDateTime>* recentRegistrations(const QString& address, const QDateTime& at)
{
    // Null for an address without an entry, so that a mere question adds none. The pointer leads
    // into the table and holds only until the table changes; the list may be empty after trimming.
    const auto it = registrations.find(address);
    if (it == registrations.end())
        return nullptr;
    const QDateTime windowStart = at.addSecs(-RegistrationWindowSecs);
    while (!it->isEmpty() && it->first() <= windowStart)
        it->removeFirst();
    return &*it;
}

}   // namespace

QDateTime now() { return clockFunction ? clockFunction() : QDateTime::currentDateTimeUtc(); }

void SetClock(std::function<QDateTime()> clock) { clockFunction = std::move(clock); }

Limit LoginLimit(const QString& login, const QString& address, bool countAddress)
{
    const QDateTime at = now();
    // The narrowest limit is reported first. The limit on the login alone comes last and holds
    // even when the address is not counted.
    if (countAddress && locked(pairKey(login, address), at))
        return Limit::LoginAndAddress;
    if (countAddress && locked(addressKey(address), at))
        return Limit::Address;
    if (locked(onlyLoginKey(login), at))
        return Limit::Login;
    return Limit::None;
}

void RecordFailure(const QString& login, const QString& address, bool countAddress, bool loginExists)
{
    const QDateTime at = now();
    if (countAddress) {
        if (loginExists)
            count(pairKey(login, address), FailuresPerLoginAndAddress, at);
        count(addressKey(address), FailuresPerAddress, at);
    }
    if (loginExists)
        count(onlyLoginKey(login), FailuresPerLogin, at);
}

void RecordSuccess(const QString& login, const QString& address)
{
    // The entries go whole, so a lock in them ends too. Counts of this login paired with other
    // addresses are separate entries and stay.
    failures.remove(pairKey(login, address));
    failures.remove(onlyLoginKey(login));
}

QString LimitText(Limit limit)
{
    switch (limit) {
    case Limit::LoginAndAddress: return QStringLiteral("too many failed logins for this login from this address");
    case Limit::Address: return QStringLiteral("too many failed logins from this address");
    case Limit::Login: return QStringLiteral("too many failed logins for this login");
    case Limit::None: break;
    }
    return QString();
}

bool TakeReminder(const QString& login) { return takeOnce(reminders, loginKey(login), ReminderIntervalSecs); }

bool RegistrationLimited(const QString& address, bool countAddress)
{
    if (!countAddress)
        return false;
    const QList<QDateTime>* times = recentRegistrations(address, now());
    return times && times->size() >= RegistrationsPerAddress;
}

void RecordRegistration(const QString& address, bool countAddress)
{
    if (!countAddress)
        return;
    const QDateTime at = now();
    if (registrations.size() > registrationsPruneAt && !registrations.contains(address)) {
        const QDateTime windowStart = at.addSecs(-RegistrationWindowSecs);
        // An empty list can be left behind by `recentRegistrations`, so it has to be tested before
        // `last()`, which needs an element.
        for (auto it = registrations.begin(); it != registrations.end();)
            it = it->isEmpty() || it->last() <= windowStart ? registrations.erase(it) : std::next(it);
        registrationsPruneAt = qMax(PruneAbove, 2 * registrations.size());
    }
    // Called for its trimming only; the line below creates the entry when the address is new.
    recentRegistrations(address, at);
    registrations[address].append(at);
}

bool TakeWelcome(const QString& email)
{
    return takeOnce(welcomes, MailboxKey(email), WelcomeIntervalSecs);
}

qint32 VerifiedPair(const QString& login, const QString& password)
{
    if (password.isEmpty())
        return 0;
    // The zero byte marks where the login ends, so a different split of the same characters gives
    // another hash. `RememberVerifiedPair` must build the message in exactly the same way.
    const QByteArray key = fingerprint(loginKey(login).toUtf8() + '\0' + comparedPassword(password));
    if (key.isEmpty())
        return 0;
    const auto it = verifiedPairs.constFind(key);
    if (it == verifiedPairs.cend())
        return 0;
    if (now() >= it->expiry) {
        // The entry is dropped on sight; `it` must not be used after this.
        verifiedPairs.remove(key);
        return 0;
    }
    return it->userId;
}

void RememberVerifiedPair(const QString& login, const QString& password, qint32 userId)
{
    if (password.isEmpty() || userId <= 0)
        return;
    const QByteArray key = fingerprint(loginKey(login).toUtf8() + '\0' + comparedPassword(password));
    if (key.isEmpty())
        return;
    const QDateTime at = now();
    if (verifiedPairs.size() > PruneAbove && !verifiedPairs.contains(key)) {
        for (auto it = verifiedPairs.begin(); it != verifiedPairs.end();)
            it = at >= it->expiry ? verifiedPairs.erase(it) : std::next(it);
    }
    // Storing a known pair again replaces its entry and so starts its five minutes anew.
    verifiedPairs.insert(key, Pair{userId, at.addSecs(VerifiedPairSecs)});
}

void RememberTemporaryPassword(qint32 userId, const QString& password, const QDateTime& expiry)
{
    // The user id is part of the message, so the same password made for two users gives two
    // different hashes.
    const QByteArray print = fingerprint(QByteArray::number(userId) + '\0' + comparedPassword(password));
    if (print.isEmpty() || userId <= 0)
        return;
    // One entry per user: a newer temporary password replaces the older one, which then no longer
    // matches.
    temporaries.insert(userId, Temporary{print, expiry});
}

int IsTemporaryPassword(qint32 userId, const QString& password)
{
    const auto it = temporaries.constFind(userId);
    if (it == temporaries.cend())
        return -1;
    if (QDateTime::currentDateTime() >= it->expiry) {
        temporaries.remove(userId);
        return 0;
    }
    const QByteArray print = fingerprint(QByteArray::number(userId) + '\0' + comparedPassword(password));
    // Comparing in constant time keeps the duration from telling how many leading bytes agreed.
    return Crypto::equalConstantTime(print, it->fingerprint) ? 1 : 0;
}

void ForgetTemporaryPassword(qint32 userId) { temporaries.remove(userId); }

void ForgetVerifiedPairs(qint32 userId)
{
    // The table is keyed by hash, which does not reveal the user, so the whole of it has to be
    // walked.
    for (auto it = verifiedPairs.begin(); it != verifiedPairs.end();)
        it = it->userId == userId ? verifiedPairs.erase(it) : std::next(it);
}

void Reset()
{
    // A clock set through `SetClock` and the process key are left as they are.
    failures.clear();
    failuresPruneAt = PruneAbove;
    registrationsPruneAt = PruneAbove;
    reminders = Intervals();
    welcomes = Intervals();
    registrations.clear();
    verifiedPairs.clear();
    temporaries.clear();
}

}   // namespace LoginChecks
