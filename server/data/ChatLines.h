#pragma once
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <deque>
#include <memory>

// One line of a conference's built-in chat room, held in memory only.
class CChat {
public:
    qint32 chatId = 0;      // from CParlorix::GetChatId
    qint32 userId = 0;      // 0 for a line of the system
    qint32 forumId = 0;     // the room
    qint32 whisperId = 0;   // 0 for a public line, -1 for its author only, else the only addressee
    QString whisperName;    // the addressee's name, plain text
    QString message;        // HTML as it is shown
    QString fullName;       // the author's name as shown when the line was made, plain text
    QDateTime postDate;     // when the line was made

    // Fills the line: the six values, now as its date and the next chat id
    // of the catalogue. Without a catalogue the id stays 0 (reported as
    // "CChat: Create").
    void Create(qint32 p_UserId, qint32 p_forumId, qint32 p_whisperId, const QString& p_message,
                const QString& p_fullName, const QString& p_whisperName);
};

// The lines of one built-in chat room, newest first. A room keeps at most
// MaxLines lines: a line added to a full room pushes its oldest one out, so
// that a busy room cannot grow without bound between two clean-ups.
//
// Every line added or removed gives the room a new version, drawn from one
// counter of the process: two versions of any rooms never coincide, so a
// browser that reports the version it shows can be told "nothing changed"
// without any risk of mixing up rooms. An empty room that never changed has
// version 0.
class CChatRoom {
public:
    static constexpr int MaxLines = 1000;
    using Line = std::shared_ptr<CChat>;

    int count() const { return int(m_lines.size()); }
    bool isEmpty() const { return m_lines.empty(); }
    quint64 version() const { return m_version; }

    // Puts the line first (it is the newest).
    void add(Line line);
    // Removes the line with this chat id; false when the room has none.
    bool remove(qint32 chatId);
    // Removes every line older than `limit`; how many went.
    int removeOlderThan(const QDateTime& limit);

    const CChat& at(int index) const { return *m_lines.at(size_t(index)); }
    auto begin() const { return m_lines.cbegin(); }
    auto end() const { return m_lines.cend(); }
    // The decimal chat ids, newest first.
    QStringList keys() const;

private:
    void changed();

    std::deque<Line> m_lines;
    quint64 m_version = 0;
};
