#pragma once
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariant>
#include <optional>

class CDatabase;

// The statements of the conference pages on the Forums rows, their
// moderators (Security rows of permission 3) and the users' read marks
// (User_Forum). Each runs one statement with bound values; a failure is
// reported by the database object and returned, and the caller decides
// what it means (the transactions are the caller's).

// A conference as the creation stores it.
struct NewConference {
    quint8 boardId = 0;
    qint32 creatorId = 0;
    QString name;
    QString description;
    qint32 archiveThreshold = 0;
    qint32 archiveDays = 0;
    bool autoVerify = false;
    bool moderated = false;
    bool isPrivate = false;
    bool readOnly = false;
    bool spellChecking = false;
    bool activeLinks = false;
    bool activeImages = false;
    bool chat = false;
    bool chatActiveLinks = false;
    bool chatActiveImages = false;
    bool chatLogging = false;
    bool attachments = false;
    qint32 attachmentFileLimit = 0;
    qint32 attachmentSizeLimit = 0;
    bool subscribe = false;
    QString listName;
    QString chatChannel;
    QList<qint32> moderators;   // Security rows of permission 3 written with it
};

// Writes the Forums row of a new conference, created and last posted to at
// `now`, and returns its id; 0 on failure. The moderators are not written.
qint64 InsertConference(CDatabase& db, const NewConference& c, const QDateTime& now);

// One column of a conference's row and its new value.
struct ConferenceColumn {
    QString column;   // a column of Forums, named by the code, never by input
    QVariant value;
};
// Sets these columns of conference `forumId` in one statement, in the order
// given; 0, else the error number. A column that Forums does not have is
// refused (ErrNo::InvalidCall) without running anything.
int UpdateConference(CDatabase& db, qint32 forumId, const QList<ConferenceColumn>& columns);

// Whether a conference other than `exceptForumId` (any board) has this list
// name, letter case ignored; nothing when the store cannot answer.
std::optional<bool> ListNameInUse(CDatabase& db, const QString& listName, qint32 exceptForumId);

// The conference's weight on the conference list.
int SetConferenceWeight(CDatabase& db, qint32 forumId, int weight);

// Makes user `userId` a moderator of conference `forumId`.
int AddModerator(CDatabase& db, qint32 userId, qint32 forumId);
// Removes every moderator of conference `forumId`.
int RemoveModerators(CDatabase& db, qint32 forumId);

// Marks conference `forumId` read by user `userId` at `when` (the user's
// existing User_Forum row).
int MarkConferenceRead(CDatabase& db, qint32 userId, qint32 forumId, const QDateTime& when);
// The same for every conference of board `boardId` in one statement.
int MarkBoardRead(CDatabase& db, qint32 userId, int boardId, const QDateTime& when);
