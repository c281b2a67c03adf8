/*
 * Groundwork for the reading pages: it finds the user, board and forum of a request, decides who
 * sees a message, edits template text, checks ids and puts a page off until message trees are
 * loaded. RequestUser and UserBoard throw where CurrentBoard and ForumHandle give null, so the
 * choice between them settles whether absence is an error. A page that waits goes through
 * LoadTreesFirst, and the request's treesWaited flag keeps its second run from waiting again.
 */
#include "ReadingCommon.h"
#include "ReadingPages.h"

#include "common/KeyedCollection.h"
#include "common/Html.h"
#include "common/Text.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/Message.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/Macros.h"
#include "server/request/RequestContext.h"

#include <QCoreApplication>
#include <QLocale>
#include <algorithm>
#include <cmath>
#include <limits>

namespace Reading {

bool MayReadMessage(const CUser& user, const CMessage& msg)
{
    if (msg.verified)
        return true;
    if (user.IsAuthorOf(msg.userId))
        return true;
    // Manager rights are asked for the user's own board, moderator rights for the message's forum.
    return user.isSysAdmin || user.isManager(user.boardId) || user.IsModeratorOf(msg.forumId);
}

RuntimeError NotSet()
{
    return RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("Object variable or With block variable not set"));
}

CUser& RequestUser(CGI& cgi)
{
    if (!cgi.currentUser)
        throw NotSet();
    return *cgi.currentUser;
}

CBoard& UserBoard(CGI& cgi)
{
    if (!oCatalog)
        throw NotSet();
    CBoard* board = oCatalog->board(RequestUser(cgi).boardId);
    if (!board)
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument"));
    return *board;
}

CBoard* CurrentBoard(const CGI& cgi)
{
    return oCatalog ? oCatalog->board(cgi.currentBoardId) : nullptr;
}

void Log(CGI& cgi, const QString& text)
{
    // LogActivity gets a local copy, so the caller's text stays as it is.
    QString line = text;
    cgi.LogActivity(line);
}

void KeepOrCutBlock(QString& text, const QString& open, const QString& close, bool cut)
{
    if (cut) {
        // Every block, also one whose closing tag comes before a later opening one.
        for (;;) {
            const qsizetype start = IndexOfIgnoringCase(text, open, 0);
            if (start < 0)
                return;
            // The closing tag is sought only behind the opening one, so the length removed is
            // never negative. If none follows, the work ends with the remaining text unchanged.
            const qsizetype end = IndexOfIgnoringCase(text, close, start + open.size());
            if (end < 0)
                return;
            text.remove(start, end + close.size() - start);
        }
    }
    ReplaceStr(text, open, QString());
    ReplaceStr(text, close, QString());
}

void ReplaceViewTag(QString& text, const QString& tagStart, const QString& attribute)
{
    KeyedCollection<QString> attrs;
    ParseTag(text, tagStart, attrs);
    const QString* value = attrs.find(attribute);
    if (!value)
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument (") + tagStart + QStringLiteral(" without ") + attribute + QLatin1Char(')'));
    // Only the bare tag matches here, so this counts on ParseTag having taken the attributes out
    // of the text.
    ReplaceStr(text, tagStart + QLatin1Char('>'), *value);
}

std::optional<qint32> ParseId(const QString& text)
{
    // The largest result, 2147483647, has ten digits, so longer text cannot fit, and ten digits
    // cannot overflow the 64-bit value below. "2147483648" passes here and fails the range check.
    if (text.isEmpty() || text.size() > 10)
        return std::nullopt;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    if (text.size() > 1 && text.at(0) == QLatin1Char('0'))
        return std::nullopt;
    const qint64 v = text.toLongLong();
    if (v > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return qint32(v);
}

QString AttachmentSizeText(qint64 bytes, bool exists)
{
    if (!exists)
        return QStringLiteral("0");
    if (bytes < 1000)
        return QStringLiteral("1");
    // Kilobytes rounded to the nearest whole number, halves to the even one.
    const double kb = std::nearbyint(double(bytes) / 1000.0);
    static const QLocale us(QLocale::English, QLocale::UnitedStates);
    // 2500 bytes give 2.5 and so "2", 3500 give "4", and 1234567 give "1,235".
    return us.toString(qint64(kb));
}

bool LoadTreesFirst(CGI& cgi, const std::vector<std::shared_ptr<CForum>>& forums, std::function<void(CGI&)> again)
{
    if (!cgi.handOffs || cgi.treesWaited || !QCoreApplication::instance())
        return false;
    // Null handles are passed over, and an empty list has nothing to wait for.
    if (std::none_of(forums.begin(), forums.end(), [](const auto& f) { return f && !f->msgsLoaded; }))
        return false;
    // The captured copy of the list shares ownership of the forums while the work is pending.
    cgi.BeginHandOff([forums, again = std::move(again)](QObject* context,
                                                        std::function<void(CGI::Continuation)> resume) {
        auto go = [resume, again] {
            resume([again](CGI& c) {
                // Set before the page runs anew, or a tree that is still not loaded would send it
                // back to waiting.
                c.treesWaited = true;
                again(c);
            });
        };
        // Nothing to wait for after all: the page goes on in a later event.
        if (!CForum::LoadInBackground(forums, go))
            QMetaObject::invokeMethod(context, go, Qt::QueuedConnection);
    });
    return true;
}

std::shared_ptr<CForum> ForumHandle(const CBoard& board, qint32 forumId)
{
    // The collection is keyed by the id's decimal text.
    const std::shared_ptr<CForum>* forum = board.forums.find(QString::number(forumId));
    return forum ? *forum : nullptr;
}

bool VisibleTreeFirst(CGI& cgi, qint32 forumId, std::function<void(CGI&)> again)
{
    if (!cgi.handOffs || cgi.treesWaited)
        return false;
    try {
        CBoard& board = UserBoard(cgi);
        std::shared_ptr<CForum> forum = ForumHandle(board, forumId);
        if (!forum || forum->msgsLoaded || !board.VisibleForum(RequestUser(cgi), forumId))
            return false;
        return LoadTreesFirst(cgi, {std::move(forum)}, std::move(again));
    } catch (const RuntimeError&) {
        return false;
    }
}

}
