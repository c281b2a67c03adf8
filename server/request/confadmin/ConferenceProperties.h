#pragma once
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <optional>

#include "server/data/ConferenceRows.h"

class CGI;

// What the conference pages share: the rules that turn submitted fields
// into stored values, the checks made before anything is written, the one
// transaction that stores a new conference with its moderators, the
// moderator option list and the chat sections of the templates.
namespace confadmin {

// The longest name and description stored, on creation as on editing.
constexpr int ConferenceNameWidth = 60;
constexpr int ConferenceDescriptionWidth = 255;

// The outcome messages, written at "<PX-MESSAGE>".
QString Message(const QString& bold);
extern const QString NameMessage;
extern const QString ListNameMessage;
extern const QString UniqueListMessage;
extern const QString ChannelMessage;
extern const QString SavedMessage;
extern const QString SpotPathWarning;
extern const QString SpotFreqWarning;
extern const QString ListCharsMessage;
extern const QString SpotPathMessage;
extern const QString ModeratorMessage;
extern const QString ControlCharMessage;
// "The <label> must be a whole number from <low> to <high>".
QString NumberMessage(const QString& label, qint64 low, qint64 high);

// The list name as it is stored: clean-up of control characters, no
// blanks, no dots, at most 20 characters, lower case.
QString StoredListName(const QString& typed);
// Whether a stored list name can serve as a mail address and a file name:
// ASCII letters, digits, "_" and "-" (dots never survive StoredListName).
bool ListNameChars(const QString& stored);
// Whether another conference (any board; not `exceptForumId`) has this list
// name, letter case ignored. Throws RuntimeError when the database fails.
bool ListNameTaken(const QString& stored, qint32 exceptForumId);
// The channel name as it is stored: clean-up, no blanks, at most 20 characters.
QString StoredChannelName(const QString& typed);

// The leading number of a text (blanks before it skipped, a fraction
// rounded); 0 when the text does not start with one.
qint64 LeadingNumber(const QString& text);
constexpr qint64 LongMin = -2147483648LL, LongMax = 2147483647LL;
constexpr qint64 IntegerMin = -32768, IntegerMax = 32767;

// The chat spot folder: empty, or a relative folder name of at most 100
// characters inside the template folder ("\" taken as "/", no "." or ".."
// element).
bool SpotPathAllowed(const QString& typed);
// Whether that folder exists under the installation's HTML folder.
bool SpotPathExists(const QString& typed);

// The moderator choices ("mods" values: "id,First Last", or "0" for no
// moderator). Ids in the order chosen, each once; nothing when a value is
// not a positive whole number.
std::optional<QList<qint32>> ModeratorChoices(const CGI& cgi);
// The ids of the conference's moderators ("ForumModerators").
QSet<qint32> StoredModerators(qint32 forumId);
// The moderator option lines of the board's verified users, each ended by
// CR LF; users in `selected` are marked selected.
QString ModeratorOptions(quint8 boardId, const QSet<qint32>& selected, bool markSelected);
// Drops the cached users with these ids, so that their next request reads
// their rights again.
void ForgetCachedUsers(const QSet<qint32>& userIds);

// Cuts the chat section that the board's chat mode does not use; with
// `removeTags` the tags of the kept sections go too.
void CutChatSections(QString& text, int chatMode, bool removeTags);

// A conference as the creation stores it (server/data).
using ::NewConference;

// Stores the conference and its moderator rows in one transaction and
// returns its id. Throws RuntimeError (after a rollback) when any statement
// fails: then nothing of it is stored.
qint32 StoreNewConference(const NewConference& c);

}   // namespace confadmin
