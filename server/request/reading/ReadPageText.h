#pragma once
// The text work of the reading page that needs no request: its query, where
// a template's definitions end, and its long date.
#include <QDateTime>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace Reading {

// The ids of a "msgId,forumId" query (one id stands for both); nothing when
// the query is malformed: a "/", an id that is not plain digits, or 0.
struct MsgRef {
    qint32 msgId;
    qint32 forumId;
};
std::optional<MsgRef> ParseMsgRef(const QString& query);

// Where the definitions of a reading template end and its page begins: at
// the first "<!-- Start HTML here" marker (letter case ignored), or for the
// later sections of a whole-thread page (`fullMode` and not `first`) at the
// second one when there is a second; the end of the text without a marker.
qsizetype DefinitionsEnd(const QString& text, bool fullMode, bool first);

// A message's date as the reading page shows it, in US English:
// "Monday, March 4, 2024 1:05 PM"; "" for no date.
QString LongDateTime(const QDateTime& t);

}
