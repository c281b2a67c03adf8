#pragma once
#include "common/KeyedCollection.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

class CForum;
class CUser;

// One board as the server holds it for its whole life: the settings of its
// Boards row and its conferences, keyed by conference id as decimal text in
// the order of weight, then name.
class CBoard {
public:
    KeyedCollection<std::shared_ptr<CForum>> forums;
    quint8 boardId = 0;
    bool closed = false;          // only members and system administrators enter
    bool showRealNames = false;   // authors shown by first and last name
    QString alias;                // path element, template folder and access log name
    quint8 authMode = 0;          // 0 cookie login, 1 browser authentication, 2 no login
    QString manager;              // the manager's e-mail address
    QString name;
    QString logOff;
    QString notifyFrom;
    QString notifySubject;
    QString color1, color2, color3, color4, color5, color6, color7;
    quint8 chatMode = 0;   // 0 none, 1 external chat server, 2 built-in chat
    quint8 paging = 0;     // always 0 on a board without login
    bool emailVerify = false;

    bool ForumExists(const QString& forum) const;
    bool ForumIdExists(qint32 forumId) const;
    void DeleteForum(qint32 forumId);
    // What Create sets: the board's row as the catalogue reads it.
    struct Settings {
        quint8 boardId = 0;
        bool closed = false;
        bool showRealNames = false;
        QString alias;
        quint8 authMode = 0;
        QString manager;
        QString name;
        QString logOff;
        bool emailVerify = false;
        quint8 paging = 0;   // taken as 0 when authMode is 2
        QString notifyFrom;
        QString notifySubject;
        quint8 chatMode = 0;
        QString color1, color2, color3, color4, color5, color6, color7;   // trimmed; blank 2 and 3 get defaults
    };
    // Takes the settings, makes the template folder and access log of a
    // plain alias, then loads the conferences. Called again on a board that
    // holds conferences, it keeps their live state (see LoadForums); a change
    // of showRealNames or authMode has their trees loaded again.
    void Create(const Settings& s);
    // Reads the board's conferences: a conference already held keeps its
    // object with its chat lines, tree and counts and takes its row's
    // settings; a new one is created; one whose row is gone is dropped.
    void LoadForums();
    // Stores the seven colours (color1 to color7, in that order) in the
    // board's Boards row in one update, then in the fields. Throws a
    // RuntimeError when the row is missing or the update fails; the row and
    // the fields are then unchanged.
    void SaveColors(const QStringList& colors);
    // The conferences this user may see, the same objects as in `forums`;
    // null on failure.
    std::unique_ptr<KeyedCollection<std::shared_ptr<CForum>>> SecureForumList(const CUser& oUser);
    // The conferences this user may see, in the board's order, as a list of
    // the same objects.
    QList<std::shared_ptr<CForum>> VisibleForums(const CUser& oUser);
    // " 3 7 12 ": the ids of the conferences this user may see; "" on failure.
    QString SecureForumListStr(const CUser& oUser);
    // The conference with this id when this user may see it (one of
    // SecureForumListStr's), else null; without listing the others.
    CForum* VisibleForum(const CUser& oUser, qint32 forumId) const;

    // The conference with this id, or null.
    CForum* forum(qint32 forumId) const;
    // Whether an alias can name a folder and a log file: letters, digits, "_" and "-".
    static bool SafeAlias(const QString& alias);

private:
    bool visibleTo(const CForum& forum, const CUser& oUser, bool sysAdmin, bool manager) const;
};
