#pragma once
#include <QList>
#include <QSet>
#include <QString>
#include <QtGlobal>

// What a member chose for the conferences of a board: notices of new
// messages (User_Forum.Notify/Flag) and mailing-list subscriptions
// (User_Lists), and the board's most active members. Each read is one
// query; each save is one transaction, all or nothing.
namespace UserSettings {

// The conferences among `forumIds` whose notice the user switched on.
QSet<qint32> NotifyOn(qint32 userId, const QList<qint32>& forumIds);
// Switches the notices of every conference of the board off for the user
// (Notify and Flag 0) and those of `chosen` on (Notify and Flag 1, the row
// made when missing). Throws RuntimeError when it could not be saved;
// then nothing changed.
void SaveNotify(qint32 userId, qint32 boardId, const QList<qint32>& chosen);

// The conferences among `forumIds` whose list the user receives.
QSet<qint32> Subscriptions(qint32 userId, const QList<qint32>& forumIds);
// Replaces the user's subscriptions in the board's conferences by `chosen`
// (each once). Other boards' subscriptions stay. Throws RuntimeError when it
// could not be saved; then nothing changed.
void SaveSubscriptions(qint32 userId, qint32 boardId, const QList<qint32>& chosen);

// One row of a top-ten list.
struct TopUser {
    qint64 count = 0;   // messages posted, or logins
    qint32 userId = 0;
    QString firstName, lastName, login;
};
enum class TopList { Posters,
                     Logins };
// The ten verified members whose home board is `boardId` with the most
// posts or logins; equal counts by ascending user id.
QList<TopUser> TopTen(TopList list, qint32 boardId);

}   // namespace UserSettings
