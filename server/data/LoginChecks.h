#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <functional>

// What keeps password checks cheap and rare on the one request thread: the
// clock they use, the limits on failed logins and reminders, the short-lived
// memory of login/password pairs a browser-authentication board has already
// verified, and the fingerprints of the reminder's temporary passwords. All
// of it lives in memory only, in the loop thread, and is lost with the
// process (which only makes the next attempt cost one hash again).
namespace LoginChecks {

// The time every limit and expiry here uses; the current time unless a test
// sets another clock (an empty function sets the real one back).
QDateTime now();
void SetClock(std::function<QDateTime()> clock);

// ---- failed logins ----

constexpr int FailuresPerLoginAndAddress = 5;
constexpr int FailuresPerAddress = 20;
constexpr int FailuresPerLogin = 50;
constexpr qint64 FailureWindowSecs = 10 * 60;
constexpr qint64 LockSecs = 10 * 60;

// Which limit holds a login back; None when the attempt may be checked.
enum class Limit { None,
                   LoginAndAddress,
                   Address,
                   Login };
// Whether an attempt for `login` from `address` may be checked. `countAddress`
// is false for an address that stands for many clients (a trusted proxy):
// its limits then neither count nor hold.
Limit LoginLimit(const QString& login, const QString& address, bool countAddress);
// A failed check: after FailuresPerLoginAndAddress failures of the login from
// the address, FailuresPerAddress from the address or FailuresPerLogin of the
// login within FailureWindowSecs, further attempts are held back for LockSecs.
// An attempt for a login that does not exist (`loginExists` false) counts
// for its address only, so that made-up logins fill no table.
void RecordFailure(const QString& login, const QString& address, bool countAddress, bool loginExists = true);
// A successful login clears the failures of the login (from every address
// and from this one); the address keeps its own count.
void RecordSuccess(const QString& login, const QString& address);
// A text for the log that names the limit.
QString LimitText(Limit limit);

// ---- password reminders ----

constexpr qint64 ReminderIntervalSecs = 15 * 60;
// Whether a reminder for the login may be made now (at most one per
// ReminderIntervalSecs, whether or not the login exists); a true answer
// counts as the reminder.
bool TakeReminder(const QString& login);

// ---- registrations ----

constexpr int RegistrationsPerAddress = 5;
constexpr qint64 RegistrationWindowSecs = 60 * 60;
constexpr qint64 WelcomeIntervalSecs = 60 * 60;
// Whether the address has made RegistrationsPerAddress registrations (made
// accounts, or attempts told that their login is taken) within
// RegistrationWindowSecs; never for an address that is not counted (a
// trusted proxy that did not name its client).
bool RegistrationLimited(const QString& address, bool countAddress);
// Counts a registration of the address toward that limit.
void RecordRegistration(const QString& address, bool countAddress);
// Whether a welcome mail may go to the e-mail address now (at most one per
// WelcomeIntervalSecs, addresses compared by the mailbox they reach:
// ignoring case, quotes around the local part and a "+tag"); a true answer
// counts as the mail.
bool TakeWelcome(const QString& email);

// ---- verified pairs of browser-authentication boards ----

constexpr qint64 VerifiedPairSecs = 5 * 60;
// The user id of a login/password pair verified within VerifiedPairSecs,
// else 0. The pair is kept only as a keyed hash under a key made at random
// for this process, never as text.
qint32 VerifiedPair(const QString& login, const QString& password);
void RememberVerifiedPair(const QString& login, const QString& password, qint32 userId);

// ---- temporary passwords ----

// A keyed hash, under this process's random key, of the temporary password
// made for a user, valid until `expiry`: a login attempt tells by it, without
// a password hash, whether the password typed is the temporary one.
void RememberTemporaryPassword(qint32 userId, const QString& password, const QDateTime& expiry);
// 1: the typed password is the user's temporary password's; 0: it is not;
// -1: nothing is known of the user's temporary password here (made by an
// earlier run of the process).
int IsTemporaryPassword(qint32 userId, const QString& password);
void ForgetTemporaryPassword(qint32 userId);

// Forgets every verified pair of the user: its logins were revoked.
void ForgetVerifiedPairs(qint32 userId);
// Forgets everything (tests).
void Reset();

}   // namespace LoginChecks
