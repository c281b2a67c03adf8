#pragma once
#include <functional>
#include <QString>
#include <QtGlobal>
#include <optional>

class CGI;

// The pages with which people read a board: the topic tree of the board's
// conferences (with its windows, open threads and the new-only view), the
// tree commands, the toolbar, marking messages read, the reading page of one
// message, the whole-thread page, and the conference list, order, profile
// and board list.
//
// Ids taken from the query string are decimal digits only, without leading
// zeros; anything else is refused ("204 No Response"). Every text that users
// supply (subjects, author, conference and board names, addresses,
// descriptions, attachment names) is HTML-escaped where it enters a page,
// so a macro tag in it shows as text and is never expanded.

// "F<id>", and the page the tree commands and the conference list end in:
// the board's conferences with their counts and the open conference's topic
// window. The query "new" turns the new-only view on, "all" off.
void PX_MsgList(CGI& cgi);
// "EXPAND" (expand true) and "COLLAPSE": opens or closes a conference
// ("?forumId") or one of its threads ("?msgId,forumId"), then the topic tree.
void PX_Tree(CGI& cgi, bool expand);
// "TREE?n": moves the open conference's topic window to position n.
void PX_TreeMove(CGI& cgi);
// "TOOLBAR": the toolbar page with its chat and paging blocks.
void PX_Toolbar(CGI& cgi);
// "MARKREAD": without a query the menu of conferences with their unread
// counts; "?forumId" marks one conference read, "?0" (or below) all.
void PX_MsgMarkRead(CGI& cgi);
// The reading page of the message named by cgi.queryString ("msgId,forumId",
// or one id for both). `first`, `lastMsgId` and `keepScript` as the whole-
// thread page and the saving pages pass them; 0, 0, 0 for READ. Failures
// are thrown to the caller, which reports them.
void PX_MsgRead(CGI& cgi, int first, qint32 lastMsgId, int keepScript);
// Before "READ" runs either reading page: when the conference the message
// reference names is one the user sees and its tree is not loaded yet, it
// is loaded on worker threads and `again` runs READ anew once it is there
// (Reading::LoadTreesFirst); true means READ must return at once.
bool MsgReadWaitsForTree(CGI& cgi, std::function<void(CGI&)> again);
// "READ" for a reader who reads whole threads: the message and every reply
// below it on one page.
void PX_MsgReadTopic(CGI& cgi);
// "CONFORDER": managers set the weights that order the board's conferences.
void PX_ConfOrder(CGI& cgi);
// "CONFINFO?forumId": the profile of a conference the user may see.
void PX_ConfProfile(CGI& cgi);
// "LISTBOARDS": the boards the user may enter.
void PX_BoardList(CGI& cgi);

// Helpers the pages share, exposed for their tests.
namespace Reading {
// A decimal id written with digits only and no leading zero ("0" itself is
// 0); nothing for anything else or for a value past 32 bits.
std::optional<qint32> ParseId(const QString& text);
// The size of an attachment as the reading page shows it: "0" without the
// file, "1" below 1000 bytes, else kilobytes rounded (halves to even) with
// thousands separated by commas.
QString AttachmentSizeText(qint64 bytes, bool exists);
}
