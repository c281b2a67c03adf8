#pragma once
#include <QDateTime>
#include <QString>
#include <vector>

// The maintenance work of the database that the housekeeping timers run at
// night or on an operator's command, and the small user-name lookup of the
// same group. Every procedure reports its own failures through LogError
// under its own name and returns normally.
//
// The `now` arguments exist for tests; an invalid value means the current
// local time.

// Archives old messages of every conference of every board: by threshold
// (the oldest beyond `archiveThreshold`) and by age (posted more than
// `archiveDays` days ago), each with its event line. The first failure ends
// the pass; the conferences not yet visited wait for the next night.
void ArchiveMsgs(const QDateTime& now = QDateTime());

// Deletes the users of boards that ask for e-mail verification who have not
// verified in time: registered before yesterday 00:00 (embedded store) or
// more than 24 hours ago (ODBC store).
void PurgeUnverifiedUsers(const QDateTime& now = QDateTime());

// Deletes the users whose last login is more than `days` days ago (embedded
// store: fractional days count; ODBC store: day boundaries passed). A `days`
// of 0 becomes 1, also in the caller's variable. Users without a last login
// are kept.
void AdminDeleteOldUsers(qint16& days, const QDateTime& now = QDateTime());
// The same for a caller that reports the outcome itself: the ids of the
// users deleted; throws a RuntimeError on failure (nothing deleted then).
std::vector<qint32> DeleteOldUsers(qint16 days, const QDateTime& now = QDateTime());

// Deletes the users `ids` with their rights, board memberships, conference
// states and list subscriptions, in one transaction; their messages stay.
// When every system administrator is among them, the one seen most recently
// is kept. The deleted users' cached logins (the catalogue's user cache) and
// verified login pairs are forgotten. Returns the ids deleted. Throws a
// RuntimeError on failure; nothing is deleted then.
class CDatabase;
std::vector<qint32> deleteUsers(CDatabase& db, std::vector<qint32> ids);

// Both deletions above take the users' rows in Security, Board_User,
// User_Forum and User_Lists with them, in one transaction, and never delete
// the last system administrator: when every administrator is among the
// users to delete, the one seen most recently stays.

// Removes the built-in chat lines older than 30 minutes from every
// conference.
void CHAT_Clean(const QDateTime& now = QDateTime());

// "<first name> <last name>" of the user with this id; "Deleted User" when
// there is no such user or the lookup fails.
QString GetFullNameById(qint32 userId);
