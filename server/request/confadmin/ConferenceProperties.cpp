/*
 * Holds what the conference pages share: the messages they show, the cleaning and checking of list
 * names, channel names, spot paths and numbers, the moderator list in both directions, the cutting
 * of chat sections from templates, and the storing of a new conference. Most functions work only
 * on their arguments; the rest use the global database, catalogue or installation folder. A
 * database that is absent or cannot answer raises RuntimeError, so callers never take a failed
 * read for an empty result.
 */
#include "ConferenceProperties.h"
#include "server/request/CGI.h"
#include "common/Paths.h"
#include "common/RuntimeError.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/WholeNumber.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/User.h"
#include "server/request/CGIFramework.h"
#include "server/request/Templates.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace confadmin {

// The text is inserted as HTML without escaping, which lets a message carry markup of its own.
// Text typed by a user would have to be escaped by the caller first.
QString Message(const QString& bold)
{
    return QStringLiteral("<center><p><font face=\"Arial,Helv\" color=red><b>") + bold
        + QStringLiteral("</font></b></center>");
}

// These constants are built during static initialization, so static objects in other source files
// must not use them while they are being constructed.
const QString NameMessage = Message(QStringLiteral("You must enter a Conference Name"));
const QString ListNameMessage = Message(QStringLiteral("You must enter a Mailing List Name"));
const QString UniqueListMessage = Message(QStringLiteral("You must enter a <i>unique</i> list name that is not already in use"));
const QString ChannelMessage = Message(QStringLiteral("You must enter a Chat Channel Name"));
const QString SavedMessage = Message(QStringLiteral("Changes have been saved!"));
// The two warnings end in a line break because others may follow them in the same message, as when
// both apply and the confirmation is added.
const QString SpotPathWarning = Message(QStringLiteral("WARNING: The Chat Spot HTML path does not exist.")) + QStringLiteral("<br>");
const QString SpotFreqWarning =
    Message(QStringLiteral("WARNING: The Chat Spot message setting is invalid. It must be between 1 and 255.")) + QStringLiteral("<br>");
const QString ListCharsMessage =
    Message(QStringLiteral("The Mailing List Name may hold only letters, digits, \"_\" and \"-\""));
const QString SpotPathMessage =
    Message(QStringLiteral("The Chat Spot HTML path must name a folder inside the HTML folder (no \"..\", no leading \"/\")"));
const QString ModeratorMessage = Message(QStringLiteral("The moderator choices are not valid: choose users from the list"));
const QString ControlCharMessage = Message(QStringLiteral("The Conference Name and Description may not hold control characters"));

// With the label "Chat Spot setting" and the bounds 0 and 255 it says that the Chat Spot setting
// must be a whole number from 0 to 255.
QString NumberMessage(const QString& label, qint64 low, qint64 high)
{
    return Message(QStringLiteral("The ") + label + QStringLiteral(" must be a whole number from ") + QString::number(low)
                   + QStringLiteral(" to ") + QString::number(high));
}

// Spaces and dots go before the cut, so they do not use up any of the 20 characters. Names that
// differ only in case, spaces or dots end up equal, which is why uniqueness has to be tested on
// this result.
QString StoredListName(const QString& typed)
{
    QString s = VCleanUp(CleanInput(typed));
    s.remove(QLatin1Char(' '));
    s.remove(QLatin1Char('.'));
    return s.left(20).toLower();
}

// Expects a name that StoredListName has already lower-cased, since capitals do not match. An
// empty name does match, so callers test for that themselves.
bool ListNameChars(const QString& stored)
{
    static const QRegularExpression ok(QStringLiteral("^[a-z0-9_-]*$"));
    return ok.match(stored).hasMatch();
}

bool ListNameTaken(const QString& stored, qint32 exceptForumId)
{
    if (!oDatabase)
        throw RuntimeError(ErrNo::DbObjectInvalid, QStringLiteral("Object invalid or no longer set."));
    const std::optional<bool> taken = ListNameInUse(*oDatabase, stored, exceptForumId);
    // No answer is not the same as "free": treating it so could give two conferences one list
    // name.
    if (!taken)
        throw RuntimeError(ErrNo::DbInvalidArgument, QStringLiteral("The list names of the conferences cannot be read"));
    return *taken;
}

// Unlike a list name, a channel name keeps its dots, and its case is left to the caller.
QString StoredChannelName(const QString& typed)
{
    QString s = VCleanUp(CleanInput(typed));
    s.remove(QLatin1Char(' '));
    return s.left(20);
}

namespace {
const QRegularExpression& numberPattern()
{
    // Matches an optional sign and then "12", "12.", "12.5" or ".5" at the start of the text. A
    // lone "." or a sign without digits does not match.
    static const QRegularExpression re(QStringLiteral("^[+-]?(\\d+(\\.\\d*)?|\\.\\d+)"));
    return re;
}
}

// Never fails: text after the number is ignored and a text without one gives 0. From "12abc" it
// takes 12, and from "1.5.2" it hands "1.5" to the rounding. Meant for showing and lenient
// reading; strict fields go through WholeNumber.
qint64 LeadingNumber(const QString& text)
{
    const QRegularExpressionMatch m = numberPattern().match(text.trimmed());
    if (!m.hasMatch())
        return 0;
    return RoundedNumber(m.captured(0)).value_or(0);
}

bool SpotPathAllowed(const QString& typed)
{
    const QString path = Paths::fromWindows(typed.trimmed());
    // No path is a valid setting, although SpotPathExists answers false for it.
    if (path.isEmpty())
        return true;
    if (path.size() > 100)   // the width of its column
        return false;
    // A leading slash or a colon, as in "C:/spots", would make the path something other than one
    // below the HTML folder.
    if (path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char(':')))
        return false;
    for (const QString& element : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // Whole elements are compared, so "a/../b" is refused while "v1..2/b" is accepted. Doubled
        // slashes leave empty elements, which the split skips.
        if (element == QLatin1String(".") || element == QLatin1String(".."))
            return false;
        for (const QChar c : element)
            if (c.unicode() < 32 || c == QChar(0x7F))
                return false;
    }
    return true;
}

bool SpotPathExists(const QString& typed)
{
    const QString path = Paths::fromWindows(typed.trimmed());
    // The rules are applied before the disk is asked, so a refused path is never looked up.
    if (path.isEmpty() || !SpotPathAllowed(path))
        return false;
    return QFileInfo(Paths::installRoot() + QStringLiteral("/HTML/") + path).isDir();
}

// Each value has the form that ModeratorOptions writes, such as "17,First Last", and only the
// number before the first comma is used. The result is empty when nothing was sent.
std::optional<QList<qint32>> ModeratorChoices(const CGI& cgi)
{
    QList<qint32> ids;
    for (const QString& raw : GetFormFieldValues(cgi, QStringLiteral("mods"))) {
        const QString value = raw.trimmed();
        // The not-moderated option outweighs the users marked with it: "17,First Last" and "0"
        // together give an empty list. A malformed value that comes earlier still rejects the
        // whole choice.
        if (value == QLatin1String("0"))
            return QList<qint32>();
        const qsizetype comma = value.indexOf(QLatin1Char(','));
        const QString idText = (comma >= 0 ? value.left(comma) : value).trimmed();
        bool ok = false;
        const qint32 id = idText.toInt(&ok);
        if (!ok || id <= 0)
            return std::nullopt;
        // Keeps the first of repeated ids, since callers add one row for each id returned.
        if (!ids.contains(id))
            ids << id;
    }
    return ids;
}

QSet<qint32> StoredModerators(qint32 forumId)
{
    QSet<qint32> ids;
    RecordsetPtr rs = oDatabase ? oDatabase->Query(QStringLiteral("ForumModerators"), forumId) : nullptr;
    // An empty set means that the conference has no moderators, so a failed query has to throw
    // instead of looking like one.
    if (!rs)
        throw RuntimeError(ErrNo::DbInvalidArgument, QStringLiteral("The moderators of the conference cannot be read"));
    for (; !rs->eof(); rs->MoveNext())
        ids.insert(rs->Field(QStringLiteral("UserID")).toInt());
    return ids;
}

QString ModeratorOptions(quint8 boardId, const QSet<qint32>& selected, bool markSelected)
{
    RecordsetPtr rs = oDatabase ? oDatabase->Query(QStringLiteral("ListUsersNamesInBoard"), int(boardId)) : nullptr;
    if (!rs)
        throw RuntimeError(ErrNo::DbInvalidArgument, QStringLiteral("The users of the board cannot be read"));
    QString out;
    for (; !rs->eof(); rs->MoveNext()) {
        const qint32 id = rs->Field(QStringLiteral("UserID")).toInt();
        const QString name = rs->Field(QStringLiteral("FirstName")).toString() + QLatin1Char(' ')
            + rs->Field(QStringLiteral("LastName")).toString();
        const QString login = rs->Field(QStringLiteral("Name")).toString();
        // The value starts with the id and a comma because ModeratorChoices reads it back from
        // there. The names are escaped both in the value and in the visible text, so a quotation
        // mark in a name cannot end the attribute early.
        out += QStringLiteral("<option value=\"") + QString::number(id) + QLatin1Char(',') + HtmlEscape(name)
            + (markSelected && selected.contains(id) ? QStringLiteral("\" selected>") : QStringLiteral("\">"))
            + HtmlEscape(name) + QStringLiteral(" (") + HtmlEscape(login) + QStringLiteral(")\r\n");
    }
    return out;
}

void ForgetCachedUsers(const QSet<qint32>& userIds)
{
    if (!oCatalog || userIds.isEmpty())
        return;
    // Goes over the list of keys that keys() returned, since entries are removed during the loop.
    // It does not stop at the first match, so a user cached under several keys is removed from all
    // of them.
    for (const QString& key : oCatalog->users.keys()) {
        const auto* u = oCatalog->users.find(key);
        if (u && *u && (*u)->userId > 0 && userIds.contains((*u)->userId))
            oCatalog->users.remove(key);
    }
}

// Mode 0 cuts the general chat block, mode 1 the block for mode 2, and mode 2 the block for mode
// 1. Any other mode leaves the text as it is, markers included.
void CutChatSections(QString& text, int chatMode, bool removeTags)
{
    QString cut;
    QStringList kept;
    switch (chatMode) {
    case 0:
        cut = QStringLiteral("px-chat");
        kept = {QStringLiteral("px-chat1"), QStringLiteral("px-chat2")};
        break;
    case 1:
        cut = QStringLiteral("px-chat2");
        kept = {QStringLiteral("px-chat1"), QStringLiteral("px-chat")};
        break;
    case 2:
        cut = QStringLiteral("px-chat1");
        kept = {QStringLiteral("px-chat2"), QStringLiteral("px-chat")};
        break;
    default:
        return;
    }
    // The marker is matched with its closing bracket, so cutting "px-chat" does not touch
    // "px-chat1" or "px-chat2" blocks standing outside it.
    CutBlocks(text, QLatin1Char('<') + cut + QLatin1Char('>'), QStringLiteral("</") + cut + QLatin1Char('>'));
    if (!removeTags)
        return;
    for (const QString& tag : kept) {
        ReplaceStr(text, QLatin1Char('<') + tag + QLatin1Char('>'), QString());
        ReplaceStr(text, QStringLiteral("</") + tag + QLatin1Char('>'), QString());
    }
}

// Stores the conference row and its moderators in one transaction and returns the new id only
// after the commit. The catalogue is not touched here.
qint32 StoreNewConference(const NewConference& c)
{
    if (!oDatabase)
        throw RuntimeError(ErrNo::DbObjectInvalid, QStringLiteral("Object invalid or no longer set."));
    TransactionGuard transaction(*oDatabase);
    if (!transaction.active())
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The conference could not be stored: no transaction could be started"));
    qint64 forumId = 0;
    {
        // The row comes first because the moderator rows need its id. An id of zero or less means
        // that nothing was inserted.
        forumId = InsertConference(*oDatabase, c, QDateTime::currentDateTime());
        if (forumId <= 0)
            throw RuntimeError(ErrNo::DbDuplicateValue, QStringLiteral("The conference could not be stored"));
        // Repeated ids are not filtered here, so the list should come without them, as
        // ModeratorChoices delivers it.
        for (qint32 id : c.moderators) {
            const int rc = AddModerator(*oDatabase, id, qint32(forumId));
            if (rc != 0)
                throw RuntimeError(rc, QStringLiteral("The moderators of the conference could not be stored"));
        }
    }
    if (!transaction.commit())
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The conference could not be stored"));
    return qint32(forumId);
}

}   // namespace confadmin
