#pragma once
// The text work of the reading page that needs no request: its query, where
// a template's definitions end, and putting tag values into a page.
#include <QDateTime>
#include <QString>
#include <QtGlobal>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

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

// Tags of a page and their values, keyed by the tag's name in upper case
// ("PX-MSGID" for "<PX-MSGID>"). A page has a few dozen at most: they are
// kept in a plain list, which costs less to fill and to search than a hash.
class TagValues {
public:
    TagValues() = default;
    TagValues(std::initializer_list<std::pair<QString, QString>> values)
    {
        for (const auto& [name, value] : values)
            insert(name, value);
    }
    // Sets the value of `name`, replacing the one it had.
    void insert(const QString& name, QString value)
    {
        for (auto& entry : m_entries)
            if (entry.first == name) {
                entry.second = std::move(value);
                return;
            }
        m_entries.emplace_back(name, std::move(value));
    }
    void remove(const QString& name)
    {
        std::erase_if(m_entries, [&](const auto& entry) { return entry.first == name; });
    }
    // The value of `name`, or null.
    const QString* find(QStringView name) const
    {
        for (const auto& entry : m_entries)
            if (entry.first.size() == name.size() && QStringView(entry.first) == name)
                return &entry.second;
        return nullptr;
    }
    const std::vector<std::pair<QString, QString>>& entries() const { return m_entries; }

private:
    std::vector<std::pair<QString, QString>> m_entries;
};
// Puts the values into the page in one pass: every "<NAME>" whose name (in
// upper case) is in the table is replaced, the inserted text is not searched
// again, and other tags stay as they are.
void ReplaceTags(QString& page, const TagValues& values);

// A message's date as the reading page shows it, in US English:
// "Monday, March 4, 2024 1:05 PM"; "" for no date.
QString LongDateTime(const QDateTime& t);

}
