#pragma once
// Helpers shared by the posting pages (internal to this folder).
#include "Posting.h"
#include "common/RuntimeError.h"

#include <QDateTime>
#include <QString>

#include <memory>

class CBoard;
class CForum;
class CGI;
class CMessage;
class CUser;

namespace posting {

// The requesting user's board; throws when it is not loaded.
CBoard& userBoard(CGI& cgi);
// A conference of the board; throws (subscript out of range) when the board
// has none with that id.
CForum& boardForum(CBoard& board, qint32 forumId);
CForum& boardForum(CBoard& board, const QString& forumIdText);
// A whole decimal number; throws a type mismatch for anything else.
qint32 toId(const QString& text);
// Empty text gives 0, else as toId.
qint32 toIdOrZero(const QString& text);

// The post form's access tests for one conference: the guest, a conference
// of another board (a page that says so), a conference the user may not
// see and, in a read-only conference, a user who is
// neither system administrator, manager nor its moderator are refused with
// the post form's answers (the guest page, 204, the read-only page). True
// when the request may go on.
bool postAccess(CGI& cgi, CBoard& board, qint32 forumId);
// Whether the user may change a message of `authorId` in the conference.
bool mayEdit(const CUser& user, qint32 authorId, qint32 forumId);
// The message of the conference when the user may see it (the reading
// page's rule); null when it is missing or hidden from the user.
std::shared_ptr<CMessage> visibleMessage(CForum& forum, const CUser& user, qint32 msgId);
// The answer for a reply to a message that is missing or hidden: nothing
// was stored.
void missingParentPage(CGI& cgi);

// Why a posting page shows or stores nothing.
enum class Refusal {
    None,
    NoResponse,       // "204 No Response"
    ReadOnly,         // the post form's read-only page
    MissingParent,    // a reply to a message that is missing or hidden
    MissingPreview,   // a preview file that is gone or not the user's
    OtherBoard,       // a conference that is not on the board of the request
};
// Answers the refusal (nothing for None); true when there was one.
bool refused(CGI& cgi, Refusal refusal);
// The message reading page for cgi.queryString ("msgId,forumId").
void showMessage(CGI& cgi, bool first, qint32 lastMsgId, bool keepScript);

// Subjects, names and addresses: control characters and line breaks out.
QString cleanLine(const QString& text);
// "M/D/YYYY h:mm:ss AM": the server's general date format.
QString generalDate(const QDateTime& when);

// The round-trip values of the spelling links and the suggestion form:
// blanks become "+", and the characters that would end a value or the
// link, or change it when it is read back ("%", "&", "#", "+", quotes,
// angle brackets, control and non-ASCII characters), are percent-encoded.
// decodeValue undoes both ("+" becomes a blank).
QString encodeValue(const QString& text);
QString decodeValue(const QString& text);

// ---- the preview's temporary body files ----
// A name of the form digit, "C", six digits, ".TMP".
bool previewNameValid(const QString& name);
// Who owns the previews of this request: the login and the board.
QString previewOwner(const CGI& cgi);
// At most this many preview files, and bytes in them, per owner.
constexpr int MaxPreviewsPerOwner = 20;
constexpr qint64 MaxPreviewBytesPerOwner = 20 * 1024 * 1024;
// A fresh name, registered to the owner; "" on failure. The owner's oldest
// previews go first so that, with a new one of `bytes` bytes, the owner stays
// within the limits above.
QString newPreviewName(const QString& owner, qint64 bytes = 0);
// The path of a valid, owned preview file that exists; "" otherwise.
QString ownedPreviewPath(const QString& name, const QString& owner);
void forgetPreview(const QString& name);
// Removes preview files older than a day (all of them with `all`).
void sweepPreviews(bool all);

}   // namespace posting
