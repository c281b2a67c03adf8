/*
 * Holds what the posting requests share: lookups, access tests, refusal pages, text conversions
 * and the bookkeeping of temporary preview files. The board and conference lookups throw when
 * nothing is found, so their callers use the reference without a test. The access helpers send a
 * refusal themselves and return a bool that tells the caller whether to go on. A preview name
 * starts in newPreviewName, which clears old files and records the owner, and ownedPreviewPath
 * later gives the path to that same owner only. The records live in two static tables in memory,
 * so they do not outlast the process.
 */
#include "PostingCommon.h"
#include "Spelling.h"
#include "server/request/reading/ReadingCommon.h"
#include "server/request/reading/ReadingPages.h"
#include "common/PercentDecoding.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "common/Paths.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/Message.h"
#include "server/data/PostRights.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/Templates.h"
#include "server/request/RequestContext.h"
#include "server/settings/Settings.h"

#include <QDateTime>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>

namespace {

// Preview file name -> owner. The files of a previous run have no owner
// here and are removed at start.
QHash<QString, QString>& previewOwners()
{
    static QHash<QString, QString> owners;
    return owners;
}

// Preview file name -> when it was made, in the order of making: a file's
// time is as coarse as the system's tick, and previews made within one tick
// are still told apart.
QHash<QString, quint64>& previewsMade()
{
    static QHash<QString, quint64> made;
    return made;
}

// Both tables lose the name together, so a name used again later starts without an old owner or an
// old place in the order.
void dropPreview(const QString& name)
{
    previewOwners().remove(name);
    previewsMade().remove(name);
}

}   // namespace

QString PreviewFolder() { return Paths::workFolder() + QStringLiteral("/preview"); }

void PostingStart()
{
    LoadSpeller();
    posting::sweepPreviews(true);
}

namespace posting {

CBoard& userBoard(CGI& cgi)
{
    // The board of the logged-in user wins over the board of the request, which counts only when
    // there is no user.
    const int id = cgi.currentUser ? cgi.currentUser->boardId : cgi.currentBoardId;
    CBoard* board = oCatalog ? oCatalog->board(id) : nullptr;
    if (!board)
        throw RuntimeError(ErrNo::SubscriptRange, QStringLiteral("Subscript out of range (board %1)").arg(id));
    return *board;
}

CForum& boardForum(CBoard& board, qint32 forumId)
{
    CForum* forum = board.forum(forumId);
    if (!forum)
        throw RuntimeError(ErrNo::SubscriptRange, QStringLiteral("Subscript out of range (conference %1)").arg(forumId));
    return *forum;
}

CForum& boardForum(CBoard& board, const QString& forumIdText)
{
    // The text is the lookup key as it stands and does not pass through toId, so text that is no
    // number ends in the same range error as an unknown conference.
    std::shared_ptr<CForum>* f = board.forums.find(forumIdText);
    if (!f || !*f)
        throw RuntimeError(ErrNo::SubscriptRange, QStringLiteral("Subscript out of range (conference ") + forumIdText + QLatin1Char(')'));
    return **f;
}

// Spaces around the number are accepted, so " 12 " gives 12. Empty text, "12a" and a number beyond
// 32 bits, such as 3000000000, throw.
qint32 toId(const QString& text)
{
    bool ok = false;
    const qint32 v = text.trimmed().toInt(&ok);
    if (!ok)
        throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
    return v;
}

// Only blank text becomes 0; "x" still throws. visibleMessage finds nothing for 0, so 0 can stand
// for no message.
qint32 toIdOrZero(const QString& text) { return text.trimmed().isEmpty() ? 0 : toId(text); }

// True means that nothing was sent and the caller may go on; after false the caller must stop.
bool postAccess(CGI& cgi, CBoard& board, qint32 forumId)
{
    if (cgi.isGuest || !cgi.currentUser) {
        cgi.SendHeader();
        SendFile(cgi, GetHTMLFile(cgi, QStringLiteral("GUEST.HTML"), true));
        return false;
    }
    CUser& user = *cgi.currentUser;
    // This test has to come before boardForum below, which would throw for an unknown conference
    // instead of giving the user a page.
    if (!board.forum(forumId)) {
        refused(cgi, Refusal::OtherBoard);
        return false;
    }
    switch (MayPostTo(board, boardForum(board, forumId), user)) {
    case PostRight::Granted:
        return true;
    case PostRight::Hidden:
        SendNoResponse(cgi);
        return false;
    case PostRight::ReadOnly:
        if (const QString path = GetHTMLFile(cgi, QStringLiteral("READONLY.HTML")); !path.isEmpty()) {
            cgi.SendHeader();
            SendFile(cgi, path);
        }
        return false;
    }
    // Reached only by a value outside the three cases, which counts as a refusal.
    return false;
}

// One of the four grounds is enough; the moderator's right holds only for the conference given.
bool mayEdit(const CUser& user, qint32 authorId, qint32 forumId)
{
    return user.IsAuthorOf(authorId) || user.isManager || user.isSysAdmin || user.IsModeratorOf(forumId);
}

// Null covers an absent message, one of another conference and one the user may not read, so the
// caller cannot tell these apart.
std::shared_ptr<CMessage> visibleMessage(CForum& forum, const CUser& user, qint32 msgId)
{
    if (msgId <= 0 || !forum.MsgExists(msgId))
        return nullptr;
    std::shared_ptr<CMessage> msg = forum.message(msgId);
    if (!msg || msg->forumId != forum.forumId || !Reading::MayReadMessage(user, *msg))
        return nullptr;
    return msg;
}

void missingParentPage(CGI& cgi)
{
    // Output may already have begun when the parent turns out to be missing, so the response is
    // rewound and the flag cleared before the header goes out again.
    cgi.response.Rewind();
    cgi.headerSent = false;
    cgi.SendHeader();
    cgi.SendLine(QStringLiteral("<html><body bgcolor=\"White\"><font face=\"Arial,Helv\"><b>ERROR!</b><p>"));
    cgi.SendLine(QStringLiteral("The message you are replying to does not exist. Your message was not saved.</font>"));
    cgi.SendPageEnd();
}

// True means the request is finished and the caller must return, even when the read-only template
// was not found.
bool refused(CGI& cgi, Refusal refusal)
{
    switch (refusal) {
    case Refusal::None:
        return false;
    case Refusal::NoResponse:
        SendNoResponse(cgi);
        break;
    case Refusal::ReadOnly:
        if (const QString path = GetHTMLFile(cgi, QStringLiteral("READONLY.HTML"), true); !path.isEmpty()) {
            cgi.SendHeader();
            SendFile(cgi, path);
        }
        break;
    case Refusal::MissingParent:
        missingParentPage(cgi);
        break;
    case Refusal::MissingPreview:
        cgi.SendHeader();
        cgi.SendLine(QStringLiteral("<html><body bgcolor=\"White\"><font face=\"Arial,Helv\"><b>ERROR!</b><p>"));
        cgi.SendLine(QStringLiteral("Your temporary message file was not found. Please use your browser to go BACK to the form "
                                    "which contains your message and post the message again.</font>"));
        cgi.SendPageEnd();
        break;
    case Refusal::OtherBoard:
        cgi.SendHeader();
        cgi.SendLine(QStringLiteral("<html><body bgcolor=\"White\"><font face=\"Arial,Helv\"><b>ERROR!</b><p>"));
        cgi.SendLine(QStringLiteral("That conference is not on this board. Your message was not saved.</font>"));
        cgi.SendPageEnd();
        break;
    }
    return true;
}

void showMessage(CGI& cgi, bool first, qint32 lastMsgId, bool keepScript)
{
    PX_MsgRead(cgi, first ? 1 : 0, lastMsgId, keepScript ? 1 : 0);
}

QString cleanLine(const QString& text)
{
    QString t = VCleanUp(text);
    // The pair goes first so that one line break gives one space: "a\r\nb" becomes "a b", while
    // the loop below alone would leave two spaces.
    t.replace(QLatin1String("\r\n"), QLatin1String(" "));
    for (QChar& c : t)
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('\t'))
            c = QLatin1Char(' ');
    return t;
}

QString generalDate(const QDateTime& when)
{
    // The fixed locale keeps the server's own settings out of the text: 14:05:09 on 7 March 2024
    // gives "3/7/2024 2:05:09 PM".
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(when, QStringLiteral("M/d/yyyy h:mm:ss AP"));
}

// A space becomes "+", so a real "+" and "%" must be escaped too or decoding would misread them:
// "1+1 &" gives "1%2B1+%26".
QString encodeValue(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (c == QLatin1Char(' ')) {
            out += QLatin1Char('+');
        } else if (u < 0x20 || u >= 0x7F || QStringLiteral("%&#\"'<>\\=?+").contains(c)) {
            // The escape is made per UTF-8 byte, so "é" gives "%C3%A9"; the cast keeps each byte
            // within 0 to 255 and thus two hex digits.
            for (const char b : QString(c).toUtf8())
                out += QStringLiteral("%%1").arg(uchar(b), 2, 16, QLatin1Char('0')).toUpper();
        } else {
            out += c;
        }
    }
    return out;
}

QString decodeValue(const QString& text)
{
    return PercentDecoded(text.toUtf8(), PercentReading::Form);
}

bool previewNameValid(const QString& name)
{
    // A name such as "3C004217.TMP" passes. The pattern has no place for a slash, so a matching
    // name joined to the preview folder cannot point into another one.
    static const QRegularExpression pattern(QStringLiteral("^[0-9]C[0-9]{6}\\.TMP$"));
    return pattern.match(name).hasMatch();
}

QString previewOwner(const CGI& cgi)
{
    // Lower case makes "Anna" and "anna" one owner, while the board number keeps equal logins on
    // two boards apart, as in "2:anna" and "3:anna".
    return QString::number(cgi.currentBoardId) + QLatin1Char(':') + cgi.authUser.toLower();
}

namespace {

// Removes the owner's oldest previews until one more of `bytes` bytes fits.
void capPreviews(const QDir& folder, const QString& owner, qint64 bytes)
{
    QList<QFileInfo> files;
    qint64 total = 0;
    for (auto it = previewOwners().cbegin(); it != previewOwners().cend(); ++it) {
        if (it.value() != owner)
            continue;
        // A recorded name may have no file, because it is recorded before the file is written;
        // such a name counts towards neither limit.
        const QFileInfo f(folder.filePath(it.key()));
        if (!f.isFile())
            continue;
        files.append(f);
        total += f.size();
    }
    std::sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
        return a.lastModified() != b.lastModified() ? a.lastModified() < b.lastModified()
                                                    : previewsMade().value(a.fileName()) < previewsMade().value(b.fileName());
    });
    qsizetype count = files.size();
    for (const QFileInfo& f : std::as_const(files)) {
        // The count must be below the limit, not at it, to leave room for the new file: with a
        // limit of 5 and 5 files held, one goes. If the new text alone exceeds the byte limit, all
        // the listed files go and the loop simply ends.
        if (count < MaxPreviewsPerOwner && total + bytes <= MaxPreviewBytesPerOwner)
            break;
        QFile::remove(f.filePath());
        dropPreview(f.fileName());
        --count;
        // QFileInfo still holds the size it read for the total, so the right amount is subtracted
        // though the file is gone.
        total -= f.size();
    }
}

}   // namespace

// Reserves a name without creating the file. An empty result means that the folder could not be
// made or no free name was found.
QString newPreviewName(const QString& owner, qint64 bytes)
{
    const QDir folder(PreviewFolder());
    if (!folder.exists() && !QDir().mkpath(PreviewFolder()))
        return QString();
    // Sweeping first keeps expired files out of the owner's totals, so newer previews are not
    // removed on their account.
    sweepPreviews(false);
    capPreviews(folder, owner, bytes);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString base = GetMsgFileName();
        if (base.isEmpty())
            return QString();
        // The base must be a digit, "C" and six digits, since ownedPreviewPath refuses a name of
        // another shape.
        const QString name = base + QStringLiteral(".TMP");
        // The disk alone is not enough: a name handed out a moment ago may have no file yet and is
        // known only to the table.
        if (!QFileInfo::exists(folder.filePath(name)) && !previewOwners().contains(name)) {
            static quint64 made = 0;
            previewOwners().insert(name, owner);
            previewsMade().insert(name, ++made);
            return name;
        }
    }
    return QString();
}

QString ownedPreviewPath(const QString& name, const QString& owner)
{
    // An unrecorded name yields an empty owner, which never equals a text from previewOwner, as
    // that has at least its colon.
    if (!previewNameValid(name) || previewOwners().value(name) != owner)
        return QString();
    const QString path = PreviewFolder() + QLatin1Char('/') + name;
    const QFileInfo info(path);
    // isFile follows a symbolic link to its target, so links need their own test.
    if (!info.isFile() || info.isSymLink())
        return QString();
    return path;
}

// Only the record goes and the file stays on disk; from then on ownedPreviewPath refuses the name.
void forgetPreview(const QString& name) { dropPreview(name); }

// With all set every file in the folder goes, whoever owns it; otherwise only those last changed
// more than a day ago. Subfolders are left alone.
void sweepPreviews(bool all)
{
    QDir folder(PreviewFolder());
    if (!folder.exists())
        return;
    const QDateTime limit = QDateTime::currentDateTime().addDays(-1);
    for (const QFileInfo& f : folder.entryInfoList(QDir::Files | QDir::System | QDir::Hidden)) {
        if (all || f.lastModified() < limit) {
            QFile::remove(f.filePath());
            dropPreview(f.fileName());
        }
    }
}

}   // namespace posting
