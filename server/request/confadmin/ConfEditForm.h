#pragma once
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "server/data/ConferenceRows.h"

class CGI;

// The conference settings form ("CONFEDITSAVE"): what was sent, the checks
// made before anything is written, and the columns a valid form stores.
namespace confadmin {

// The tag names of the form's check boxes, which are also their field names.
const QStringList& ConfEditFlagTags();

// The fields of a submitted settings form, as sent.
struct ConfEditFields {
    QString name, description;
    QString listName, chatChannel;   // lower-cased
    QString archiveThreshold, archiveDays, attachmentFileLimit, attachmentSizeLimit;
    QString spots, chatSpotPath, chatSpotFreq;
    // The check boxes by tag name ("autoVerify", "isPrivate", ...): whether
    // the field was sent at all, and whether it was sent with a value.
    QMap<QString, bool> sent, filled;
    // The moderator choices; nothing when one of them is malformed.
    std::optional<QList<qint32>> moderators;
};

// Reads the form of the request; the moderator choices only when
// `withLogin` (a board without logins has no moderators to choose).
ConfEditFields ReadConfEditFields(const CGI& cgi, bool withLogin);

// What the checks depend on besides the fields.
struct ConfEditRules {
    bool withLogin = true;   // the board has logins (its mode is not 2)
    int chatMode = 0;        // the board's chat mode
    // Whether another conference has this stored list name; asked only of a
    // list name that passed the other list checks. May throw RuntimeError.
    std::function<bool(const QString& stored)> listNameTaken;
};

// The conference settings as a valid form stores them.
struct ConfEditValues {
    QString name, description, listName, channel, spotPath;
    qint32 archiveThreshold = 0, archiveDays = 0, fileLimit = 0, sizeLimit = 0, spotMode = 0;
    QList<qint32> moderators;
    bool autoVerify = false, isPrivate = false, readOnly = false, spellChecking = false, subscribe = false;
    bool activeLinks = false, activeImages = false, chatAllowed = false, chatActiveLinks = false;
    bool chatActiveImages = false, chatLogging = false, attachments = false;
    // The spot frequency when it lies in 1..255; else it is not stored.
    std::optional<qint32> spotFreq;
};

struct ConfEditCheck {
    bool valid = true;
    QString message;   // that of the last check that failed
    // The list name is another conference's: the form shows the stored one.
    bool listNameTaken = false;
    ConfEditValues values;   // meaningful only when valid
};

// Checks every value of the form before anything is written. An empty name
// stops the checks; otherwise every check runs and the last failure's
// message is kept.
ConfEditCheck CheckConfEdit(const ConfEditFields& fields, const ConfEditRules& rules);

// The columns of the conference's row that a valid form sets, in their
// order: the list name and read-only flag only with logins, the chat
// columns by chat mode, "Moderated" only when `makeModerated`.
QList<ConferenceColumn> ConfEditColumns(const ConfEditValues& v, const ConfEditRules& rules, bool makeModerated);

}   // namespace confadmin
