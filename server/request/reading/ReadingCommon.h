#pragma once
// What the reading pages share among their source files.
#include "common/RuntimeError.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class CBoard;
class CForum;
class CGI;
class CMessage;
class CUser;

namespace Reading {

// The requesting user; a request without one fails as "object not set".
CUser& RequestUser(CGI& cgi);
// The board of the requesting user (his boardId); fails when it is unknown.
CBoard& UserBoard(CGI& cgi);
// The board of the request (cgi.currentBoardId), or null.
CBoard* CurrentBoard(const CGI& cgi);
// Writes an activity line.
void Log(CGI& cgi, const QString& text);
// Removes the block from `open` through `close` when `cut`, else only the
// two tags (letter case ignored, every occurrence).
void KeepOrCutBlock(QString& text, const QString& open, const QString& close, bool cut);
// Replaces every "<PX-TITLE ...>"-style tag `tagStart` by its attribute
// `attribute` ("new" or "all"); a tag without that attribute fails.
void ReplaceViewTag(QString& text, const QString& tagStart, const QString& attribute);
RuntimeError NotSet();
// Whether the user may see the message: one that waits for a moderator is
// there only for its author and for those who may approve it (system
// administrators, the board's managers, the conference's moderators); for
// everyone else it does not exist. Every page that shows or uses a message
// asks this.
bool MayReadMessage(const CUser& user, const CMessage& msg);
// Called by a page before anything else when it will need the message
// trees of `forums`: a conference's first load reads every message it has,
// which for a large one would hold up every other request. When one of the
// trees is not loaded and the route waits for handed-off work, they are read
// on worker threads, and once they are in place `again` runs the page
// anew; true means the page must return at once. False when there is
// nothing to wait for, on a route that does not wait, and in the run
// again: the page's ConfirmLoad then loads what is still missing, as it
// always did.
bool LoadTreesFirst(CGI& cgi, const std::vector<std::shared_ptr<CForum>>& forums, std::function<void(CGI&)> again);
// The conference `forumId` of `board` as the catalogue holds it, or null.
std::shared_ptr<CForum> ForumHandle(const CBoard& board, qint32 forumId);
// LoadTreesFirst for a page about one conference, `forumId` of the user's
// board: only when it is one the user sees (a page refuses the others
// before it loads anything) and its tree is not loaded yet. A loaded tree,
// as nearly every request finds, is told before the user's conferences are
// listed. A failure to find the user or the board waits for nothing: the
// page meets it again and reports it.
bool VisibleTreeFirst(CGI& cgi, qint32 forumId, std::function<void(CGI&)> again);

}
