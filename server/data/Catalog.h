#pragma once
#include "common/KeyedCollection.h"

#include <QDateTime>
#include <QString>
#include <memory>

class CBoard;
class CUser;

// One attachment of a message (a MessageAttachment row).
class CFile {
public:
    void Create(const QString& p_location, const QString& p_description, quint8 p_categoryId);
    QString location;   // URL path of the stored file; the file name follows the last "/"
    QString description;
    quint8 categoryId = 0;
};

// One attachment category (an AttachmentCategories row).
class CCategory {
public:
    void Create(qint32 p_categoryId, const QString& p_name, const QString& p_image);
    qint32 categoryId = 0;
    QString name;
    QString image;   // icon shown beside attachments of the category
};

// One page: a short message queued for a logged-in user.
class CPage {
public:
    CPage() : timestamp(QDateTime::currentDateTime()) {}
    QString name;   // sender's name
    QString msg;
    QDateTime timestamp;   // when it was made
};

// The catalogue of the running server: every board with its conferences,
// the attachment categories, the users with a live login and the counter of
// built-in chat lines. Boards are keyed by their id as decimal text, users
// by the login as the browser gave it.
class CParlorix {
public:
    // Loads boards, conferences and categories (GetBoards).
    CParlorix();
    // An empty catalogue for tests that fill it themselves.
    struct Empty {};
    explicit CParlorix(Empty) {}

    KeyedCollection<std::shared_ptr<CBoard>> boards;
    KeyedCollection<std::shared_ptr<CUser>> users;
    KeyedCollection<std::shared_ptr<CCategory>> categories;

    bool CategoryExists(const QString& category) const;
    // Drops every cached user but the one with this login (letter case ignored).
    void ClearUsers(const QString& login);
    // One more post of user `userId` in each of his cached entries, after a
    // post that stored the count in his row.
    void CountCachedPost(qint32 userId);
    void GetBoards();
    void GetCategories();
    qint32 GetChatId() { return ++lastChatId; }
    // Whether some conference of some board has this list name (exact).
    bool ListExists(const QString& queryName) const;
    bool UserExists(const QString& user) const;
    // The full name (verbose, as on a board of login mode `authMode`) or
    // login of a cached user with this id; "" when none.
    QString UserExistsById(qint32 userId, bool verbose, quint8 authMode) const;
    bool BoardExists(quint8 boardId) const;

    // The board with this id, or null.
    CBoard* board(int boardId) const;

private:
    qint32 lastChatId = 0;
};

// The catalogue of the process; null until start-up makes it.
extern CParlorix* oCatalog;

// The absolute address of the server's board pages: "http://", the server
// name, ":" and `port` unless it is 80, the script path and name, "/~",
// and the board's alias when a board other than 0 is given. "" on failure.
// A request passes its own port and program name; mail and chat pass
// StartupServerPort and have the configured program name (ScriptName).
QString GetUrl(qint32 port, quint8 boardId, const QString& scriptName);
QString GetUrl(qint32 port, quint8 boardId = 0);
