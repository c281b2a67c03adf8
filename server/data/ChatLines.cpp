/*
 * Fills chat lines and keeps each room's lines with the newest in front. A line gets its id from
 * the global catalogue before a room takes it in, and each change to a room then draws its version
 * from one counter shared by all rooms.
 */
#include "ChatLines.h"
#include "Catalog.h"
#include "common/Logs.h"
#include "common/RuntimeError.h"

namespace {

// The last version handed to a room. Rooms change only on the event-loop
// thread (requests and the clean-up tick).
quint64 lastVersion = 0;

}   // namespace

void CChat::Create(qint32 p_UserId, qint32 p_forumId, qint32 p_whisperId, const QString& p_message,
                   const QString& p_fullName, const QString& p_whisperName)
{
    userId = p_UserId;
    forumId = p_forumId;
    whisperId = p_whisperId;
    message = p_message;
    fullName = p_fullName;
    whisperName = p_whisperName;
    postDate = QDateTime::currentDateTime();
    try {
        if (!oCatalog)
            throw RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("Object variable or With block variable not set"));
        chatId = oCatalog->GetChatId();
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CChat: Create"), e);
    }
}

void CChatRoom::changed() { m_version = ++lastVersion; }

void CChatRoom::add(Line line)
{
    // Null lines are kept out here because the other methods dereference each line unchecked.
    if (!line)
        return;
    m_lines.push_front(std::move(line));
    while (m_lines.size() > size_t(MaxLines))
        m_lines.pop_back();
    changed();
}

bool CChatRoom::remove(qint32 chatId)
{
    for (auto it = m_lines.begin(); it != m_lines.end(); ++it)
        if ((*it)->chatId == chatId) {
            m_lines.erase(it);
            changed();
            // Returning at once matters: the erase has made the iterator invalid.
            return true;
        }
    return false;
}

int CChatRoom::removeOlderThan(const QDateTime& limit)
{
    const size_t before = m_lines.size();
    std::erase_if(m_lines, [&limit](const Line& l) { return l->postDate < limit; });
    const int gone = int(before - m_lines.size());
    // A clean-up that removes nothing keeps the version, so browsers are not told of a change. A
    // line dated exactly at the limit stays.
    if (gone > 0)
        changed();
    return gone;
}

QStringList CChatRoom::keys() const
{
    QStringList out;
    for (const Line& l : m_lines)
        out << QString::number(l->chatId);
    return out;
}
