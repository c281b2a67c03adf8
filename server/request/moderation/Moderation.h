#pragma once
#include <QString>
#include <QtGlobal>

class CGI;

// The pages with which authors and moderators take messages away or let
// them through, moderators look into a conference's archive and put
// messages back, and everyone searches the board.
//
// Ids in query strings are decimal digits only; anything else, and a
// conference that is not on the board, is refused ("204 No Response").
// The pages that change something (DELETEMSGYES, VERIFY, RETRIEVE) act only
// on a POST from this server's own pages, so that a link or an image in a
// posted body can neither delete nor approve anything.

// "DELETE?msgId,forumId": asks the author or a moderator to confirm the
// deletion of one message.
void PX_MsgDelete(CGI& cgi);
// "DELETEMSGYES?msgId,forumId": deletes the message (it goes to the archive)
// and shows its neighbour, the new-topic form or the topic tree.
void PX_MsgDeleteYes(CGI& cgi);
// "VERIFY?[x|y]msgId,forumId": approves a waiting message (which also hands
// it to the conference's mailing list) and shows the topic tree, or with
// "y" the today list again.
void PX_MsgVerify(CGI& cgi);

// "ARCHIVE?forumId": the archived messages of a conference, newest archiving
// first, with `message` above the list.
void PX_ConfArchive(CGI& cgi, const QString& message);
// "ARCHIVEVIEW?msgId": one archived message with its text.
void PX_MsgArchiveView(CGI& cgi);
// "RETRIEVE?msgId": puts an archived message back into its conference as a
// new topic, then shows the archive list with the result.
void PX_MsgArchiveRetrieve(CGI& cgi);

// "SEARCH": the search form, the results of a search (25 at a time, with a
// link to the next 25), and with "TODAY" the list of today's messages.
void PX_MsgSearch(CGI& cgi);

// The approve mark beside a waiting message: a one-button form that posts
// "VERIFY" for the message on the request's board (with `backToToday`, the
// today list follows).
QString VerifyButton(const CGI& cgi, qint32 msgId, qint32 forumId, bool backToToday);

namespace Moderation {
// The archive list's excerpt of a stored body: its plain text with line
// ends and runs of blanks as one blank; the first 80 characters and "..." when longer, "&nbsp;"
// when shorter than 5 characters; HTML-escaped.
QString ArchiveExcerpt(const QString& body);
// Whether `text` holds `search`, compared as the subject search compares
// (both in Qt's upper case). An empty search is found everywhere.
bool ContainsText(const QString& text, const QString& search);
}
