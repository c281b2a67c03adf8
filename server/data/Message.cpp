/*
 * Keeps a message's body in a file and its record in the store, and carries changes to both.
 * Writing normalises the text, puts the file in place and feeds the search index with the same
 * text; reading tries the two spellings of the file name and can be told not to wait for the disk.
 * Approval updates the store and queues the list copy under one transaction guard before the flags
 * in memory change. List mail, deferred statements and read counts go through handlers set from
 * outside, and the code tests whether one is set before calling it.
 */
#include "Message.h"
#include "Board.h"
#include "Catalog.h"
#include "Database.h"
#include "Forum.h"
#include "MessageRows.h"
#include "MessageSearch.h"
#include "common/PercentDecoding.h"
#include "common/Logs.h"
#include "common/PlainText.h"
#include "common/Text.h"
#include "common/fs/Fs.h"
#include "common/fs/SaveSet.h"
#include "server/settings/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

std::function<bool(const ListMail&)> g_listMail;
std::function<void(DeferredWrite)> g_deferred;
std::function<void(qint32)> g_readCount;

CDatabase& db() { return TheDatabase(); }

// The body file as it exists: ".HTM", or ".htm" as older mail pickups wrote
// it; "" when there is none.
QString existingBodyFile(qint32 forumId, qint32 msgId)
{
    // Both spellings may exist side by side; the upper-case one wins. The other name is made by
    // cutting off the four characters of ".HTM".
    const QString path = CMessage::BodyFilePath(forumId, msgId);
    if (QFileInfo::exists(path))
        return path;
    const QString lower = path.left(path.size() - 4) + QStringLiteral(".htm");
    if (QFileInfo::exists(lower))
        return lower;
    return QString();
}

// A body file's text: UTF-8, or Latin-1 for an old file that is not valid UTF-8.
QString decodeBody(const QByteArray& bytes)
{
    // Decoding without state makes a sequence cut off at the end count as an error instead of
    // being held back for more input. One bad byte turns the whole text to Latin-1, which has a
    // character for each byte and so cannot fail.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString out = utf8.decode(bytes);
    if (utf8.hasError())
        out = QString::fromLatin1(bytes);
    return out;
}

// Reads a body file (see decodeBody).
QString readText(const QString& path)
{
    return decodeBody(Fs::readFile(path));
}

// Set by tests: reads from memory find nothing there.
std::atomic<bool> g_bodiesOutOfMemory{false};

// The body of a message for the reading pages from its body file `path`,
// opened straight away under its two possible names (one look-up less than
// finding it first); "" when there is none. With `noWait` the bytes are
// taken only from memory: when some are not there, `wouldBlock` is set and
// "" given.
QString readBodyAt(QString path, bool noWait, bool* wouldBlock)
{
    // Only a missing file leads to the second name; another error, such as a denied permission, is
    // thrown. O_NONBLOCK keeps the open from hanging on a pipe that lies under this name. The path
    // must end in a four-character extension, since the second name is derived from it.
    Fs::ScopedFd fd = Fs::tryOpen(path, O_RDONLY | O_NONBLOCK);
    if (!fd && errno == ENOENT) {
        path = path.left(path.size() - 4) + QStringLiteral(".htm");
        fd = Fs::tryOpen(path, O_RDONLY | O_NONBLOCK);
        if (!fd && errno == ENOENT)
            return QString();
    }
    if (!fd)
        throw Fs::error(QStringLiteral("cannot read"), path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw Fs::error(QStringLiteral("cannot read"), path, errno);
    // Checked on the open descriptor, so the answer holds for the very file that is read below.
    if (!S_ISREG(st.st_mode))
        throw Fs::error(QStringLiteral("cannot read"), path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (noWait) {
        if (g_bodiesOutOfMemory.load(std::memory_order_relaxed)) {
            *wouldBlock = true;
            return QString();
        }
        // A body file is replaced whole, never written in place: the open
        // file keeps the size it has now.
        QByteArray bytes(qsizetype(st.st_size), Qt::Uninitialized);
        iovec part{bytes.data(), size_t(bytes.size())};
        ssize_t n = 0;
        // RWF_NOWAIT gives what the page cache holds: the full size, a shorter count, or EAGAIN
        // when nothing is there. A signal only repeats the call.
        do
            n = ::preadv2(fd.get(), &part, 1, 0, RWF_NOWAIT);
        while (n < 0 && errno == EINTR);
        // An empty file ends here too, with 0 bytes wanted and 0 read, so it does not count as
        // blocked.
        if (n == ssize_t(bytes.size()))
            return decodeBody(bytes);
        // A part is no use: of 8192 bytes with only the first 4096 in memory, the read gives 4096
        // and the caller is told it would have to wait.
        if (n >= 0 || errno == EAGAIN) {
            *wouldBlock = true;
            return QString();
        }
        // A system without reads from memory only reads as usual.
        if (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)
            throw Fs::error(QStringLiteral("cannot read"), path, errno);
    }
    return decodeBody(Fs::readRegular(fd.get(), path, st.st_size));
}

QString readBody(qint32 forumId, qint32 msgId)
{
    bool wouldBlock = false;
    return readBodyAt(CMessage::BodyFilePath(forumId, msgId), false, &wouldBlock);
}

// Lines as a reply quotes them: a line ends at CR LF, CR or LF; a line end
// at the very end of the text does not start another line.
QStringList splitBodyLines(const QString& text)
{
    // The text "a", CR LF, "b", LF, LF, "c" gives the four lines "a", "b", "" and "c"; an empty
    // text gives no line at all.
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\r') && c != QLatin1Char('\n'))
            continue;
        lines << text.mid(start, i - start);
        // Skips the LF of a CR LF pair, which would otherwise add an empty line.
        if (c == QLatin1Char('\r') && i + 1 < n && text.at(i + 1) == QLatin1Char('\n'))
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines << text.mid(start);
    return lines;
}

QString withoutTrailingBr(const QString& line)
{
    return line.endsWith(QLatin1String("<br>")) ? line.left(line.size() - 4) : line;
}

// Text that goes into a mail header: no line breaks, no double quotes.
QString headerSafe(QString text)
{
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('"'), QLatin1Char('\''));
    return text;
}
// The result stands between "<" and ">", so these two characters are removed along with line
// breaks; either could end the address early or begin a new header line.
QString addressSafe(QString text)
{
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    text.remove(QLatin1Char('<'));
    text.remove(QLatin1Char('>'));
    return text;
}

}   // namespace

// The handler answers whether the mail was queued; false makes the approval of the message fail.
// Without a handler, messages are approved and no copy is queued.
void SetListMailHandler(std::function<bool(const ListMail&)> handler) { g_listMail = std::move(handler); }

// Without this handler the read count statement runs at once on the main database object.
void SetDeferredStatementHandler(std::function<void(DeferredWrite)> handler)
{
    g_deferred = std::move(handler);
}

// When set, this handler takes over the stored count entirely, and the deferred statement is not
// used.
void SetReadCountHandler(std::function<void(qint32)> handler) { g_readCount = std::move(handler); }

QString CMessage::BodyFilePath(qint32 forumId, qint32 msgId) { return BodyFilePath(MessagePath, forumId, msgId); }

// The folder must end with its separator, as the conference number is joined straight on:
// "messages/", 12 and 345 give "messages/12/345.HTM".
QString CMessage::BodyFilePath(const QString& messageFolder, qint32 forumId, qint32 msgId)
{
    return messageFolder + QString::number(forumId) + QLatin1Char('/') + QString::number(msgId) + QStringLiteral(".HTM");
}

namespace {

// A body file's bytes: UTF-8, every line end CR LF, and CR LF after the text.
QByteArray bodyFileBytes(const QString& text)
{
    // The order matters: pairs become a single LF first, or a CR LF would turn into two line ends.
    // So "a", CR LF, "b", CR, "c" ends as three lines, each closed by CR LF. A text that already
    // ends with a line break gets one more.
    QString lines = text;
    lines.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    lines.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    lines += QLatin1String("\r\n");
    return lines.toUtf8();
}

QString conferenceFolder(qint32 forumId) { return MessagePath + QString::number(forumId); }

QString lowerCaseBodyFile(qint32 forumId, qint32 msgId)
{
    return conferenceFolder(forumId) + QLatin1Char('/') + QString::number(msgId) + QStringLiteral(".htm");
}

void makeConferenceFolder(qint32 forumId)
{
    const QString folder = conferenceFolder(forumId);
    if (!QDir().mkpath(folder))
        throw RuntimeError(ErrNo::PathNotFound, QStringLiteral("Path not found: ") + folder);
}

}   // namespace

// Puts the new file in place before the old spelling goes, so a reader finds a body at each
// moment. A RuntimeError on the way is logged and answered with false.
bool CMessage::WriteBodyFile(qint32 forumId, qint32 msgId, const QString& text)
{
    try {
        makeConferenceFolder(forumId);
        // What is answered as saved is on disk: file and folder flushed.
        const QByteArray bytes = bodyFileBytes(text);
        Fs::replaceAtomically(BodyFilePath(forumId, msgId), bytes, 0666);
        // An older lower-case copy would otherwise stay beside the new file.
        const QString lower = lowerCaseBodyFile(forumId, msgId);
        if (QFileInfo::exists(lower))
            QFile::remove(lower);
        // Indexes the text decoded from the written bytes, line ends included, not the text as it
        // was passed in.
        IndexMessageBody(db(), msgId, QString::fromUtf8(bytes));
        return true;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CMessage: WriteBody"), e);
    }
    return false;
}

// Unlike WriteBodyFile this catches nothing: an error reaches the caller, who owns the save set
// and decides about the rest of it.
void CMessage::SaveBodyFile(Fs::SaveSet& files, qint32 forumId, qint32 msgId, const QString& text)
{
    IndexSavedBody(msgId, SaveBodyFileOnly(files, forumId, msgId, text));
}

// Adds the file changes to the save set and returns the index text without storing it, so that a
// caller can hand it to IndexSavedBody later.
QString CMessage::SaveBodyFileOnly(Fs::SaveSet& files, qint32 forumId, qint32 msgId, const QString& text)
{
    makeConferenceFolder(forumId);
    const QByteArray bytes = bodyFileBytes(text);
    files.write(BodyFilePath(forumId, msgId), bytes, 0666);
    const QString lower = lowerCaseBodyFile(forumId, msgId);
    if (QFileInfo::exists(lower))
        files.remove(lower);
    // The search index holds the text as a search reads it back from the file.
    return BodyIndexText(QString::fromUtf8(bytes));
}

// Prepares the body file ahead of the message's row. The result carries the save set, the reserved
// id and the index text together, so they stay alive until the caller is done with them.
WrittenBodyFile CMessage::WriteBodyAhead(qint32 forumId, qint32 msgId, const QString& text,
                                         std::shared_ptr<ReservedMessageId> reserved)
{
    const QCoreApplication* app = QCoreApplication::instance();
    // The application's own thread runs the event loop and must not be held up, so there a busy
    // save set fails instead of waiting. Running without an application object counts as that
    // thread.
    const bool onLoop = !app || QThread::currentThread() == app->thread();
    WrittenBodyFile w;
    w.forumId = forumId;
    w.msgId = msgId;
    w.reserved = std::move(reserved);
    w.files = std::make_shared<Fs::SaveSet>(onLoop ? Fs::SaveSet::Busy::Fail : Fs::SaveSet::Busy::Wait);
    w.indexText = SaveBodyFileOnly(*w.files, forumId, msgId, text);
    return w;
}

void CMessage::IndexSavedBody(qint32 msgId, const QString& indexText) { IndexBodyText(db(), msgId, indexText); }

bool CMessage::hasBodyFile() const { return !existingBodyFile(forumId, msgId).isEmpty(); }

void CMessage::DeleteBodyFile(qint32 forumId, qint32 msgId)
{
    // Looks again after each removal, because both spellings may exist: the first round takes
    // ".HTM", the second ".htm". A file that cannot be removed must end the loop, or it would be
    // found again forever.
    for (QString path = existingBodyFile(forumId, msgId); !path.isEmpty(); path = existingBodyFile(forumId, msgId))
        if (!QFile::remove(path))
            break;
}

QString CMessage::body() const
{
    try {
        return readBody(forumId, msgId);
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CMessage: Body"), e);
    }
    return QString();
}

// Three outcomes: no value means the bytes are not all in memory and the caller must read by the
// waiting way; a text is the body; an empty text means an empty or missing file, or an error that
// was logged.
std::optional<QString> CMessage::bodyInMemory() const
{
    try {
        bool wouldBlock = false;
        QString text = readBodyAt(BodyFilePath(forumId, msgId), true, &wouldBlock);
        if (wouldBlock)
            return std::nullopt;
        return text;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CMessage: Body"), e);
    }
    return QString();
}

// Takes a full path, which must end in a four-character extension, as the lower-case name is tried
// when it is missing.
QString CMessage::ReadBodyFile(const QString& path)
{
    try {
        bool wouldBlock = false;
        return readBodyAt(path, false, &wouldBlock);
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CMessage: Body"), e);
    }
    return QString();
}

void CMessage::SetBodiesOutOfMemory(bool out) { g_bodiesOutOfMemory = out; }

// Quotes the body for a reply, wrapping at 30 characters, or at 40 from the first line that
// contains both "on" and "wrote". That line itself already has the wider limit, and the flag keeps
// later ones from widening it again. A line of 34 characters is thus wrapped above it and left
// whole below.
QString CMessage::BodyWrap() const
{
    try {
        const QString path = existingBodyFile(forumId, msgId);
        if (path.isEmpty())
            return QString();
        QString out;
        int width = 30;
        bool headerSeen = false;
        for (const QString& raw : splitBodyLines(readText(path))) {
            const QString line = VCleanUp(raw);
            if (!headerSeen && line.contains(QLatin1String("on"), Qt::CaseInsensitive)
                && line.contains(QLatin1String("wrote"), Qt::CaseInsensitive)) {
                // Below "... on <date> ... wrote:" the quoted mail gets wider lines.
                headerSeen = true;
                width += 10;
            }
            // Lines that are already quoted are never wrapped, whatever their length; they only
            // gain one more ">". The length is measured with a closing "<br>" still on the line.
            if (line.startsWith(QLatin1Char('>')) || line.size() <= width) {
                out += QLatin1Char('>') + withoutTrailingBr(line) + QLatin1String("\r\n");
                continue;
            }
            for (const QString& piece : VWordWrap(line, width)) {
                if (piece.startsWith(QLatin1Char('>')))
                    out += QLatin1String(">>") + piece + QLatin1String("\r\n");
                else
                    out += QLatin1Char('>') + withoutTrailingBr(piece) + QLatin1String("\r\n");
            }
        }
        return out;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CMessage: BodyWrap"), e);
    }
    return QString();
}

// The walk starts below the message, so its own state does not count: an unverified message with a
// verified reply gives true. A message that is not in the tree makes require throw, which is
// logged and gives false.
bool CMessage::CheckVerify(const CForum& oForum, bool isManager, bool isSU, bool isMod) const
{
    if (isManager || isSU || isMod)
        return true;
    try {
        // Some reply below is verified (the walk stops at the first one).
        const CMessageTree& t = oForum.tree();
        const quint32 root = t.require(msgId);
        for (quint32 s = t.nextInSubtree(root, root); s != CMessageTree::None; s = t.nextInSubtree(root, s))
            if (t.isVerified(s))
                return true;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CMessage: CheckVerify"), e);
    }
    return false;
}

// Looks only at the replies, not at the message itself, and skips unverified ones. wallMs brings
// the last access to the scale of the stored post dates; a reply posted at exactly that moment is
// not new.
bool CMessage::NewMsgs(const CForum& oForum, const QDateTime& lastAccess) const
{
    try {
        const CMessageTree& t = oForum.tree();
        const qint64 since = CMessageTree::wallMs(lastAccess);
        const quint32 root = t.require(msgId);
        for (quint32 s = t.nextInSubtree(root, root); s != CMessageTree::None; s = t.nextInSubtree(root, s))
            if (t.isVerified(s) && t.node(s).postDate > since)
                return true;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CMessage: NewMsgs"), e);
    }
    return false;
}

QString CMessage::fullName() const
{
    return lastName.isEmpty() ? firstName : firstName + QLatin1Char(' ') + lastName;
}

void CMessage::Create(qint32 p_forumId, qint32 p_MsgId, const QString& p_LastName, const QString& p_FirstName,
                      const QDateTime& p_PostDate, const QString& p_Subject, qint32 p_ParentMsg, qint32 p_UserId,
                      const QString& p_Email, bool p_anonymous, qint32 p_Attachments, bool p_Verified,
                      qint32 p_timesRead, bool p_viaEmail)
{
    forumId = p_forumId;
    msgId = p_MsgId;
    lastName = p_LastName;
    firstName = p_FirstName;
    postDate = p_PostDate;
    subject = p_Subject;
    parentMsgId = p_ParentMsg;
    userId = p_UserId;
    email = p_Email;
    anonymous = p_anonymous;
    attachments = p_Attachments;
    verified = p_Verified;
    timesRead = p_timesRead;
    viaEmail = p_viaEmail;
    // An object filled again must not keep the replies of its former message. The attachment list
    // and the link to the tree are left as they are.
    children.clear();
}

// Collects the attachments in a separate list and swaps it in at the end. When the query fails,
// gives no rows or breaks on its first row, the previous list stays. With three rows of which the
// second is unreadable, the first and third are taken.
void CMessage::GetAttachments()
{
    RecordsetPtr rs;
    try {
        rs = db().Query(QStringLiteral("ListAttachments"), msgId);
        if (!rs || rs->eof())
            return;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CMessage: GetAttachments"), e);
        return;
    }
    std::vector<std::shared_ptr<CFile>> list;
    for (bool first = true; !rs->eof(); rs->MoveNext(), first = false) {
        try {
            const QVariant location = rs->Field(QStringLiteral("Location"));
            const QVariant description = rs->Field(QStringLiteral("Description"));
            auto file = std::make_shared<CFile>();
            file->Create(location.toString(), description.isNull() ? QString() : description.toString(),
                         quint8(rs->Field(QStringLiteral("CategoryId")).toInt()));
            list.push_back(std::move(file));
        } catch (const RuntimeError& e) {
            // A row that cannot be read is left out; the first one ends the list.
            LogError(QStringLiteral("CMessage: GetAttachments"), e);
            if (first)
                return;
        }
    }
    files = std::move(list);
}

// Counts in this object and in the tree at once, then hands the stored count to exactly one of
// three ways: the read count handler, the deferred handler, or a direct statement.
void CMessage::IncrementCount()
{
    try {
        ++timesRead;
        if (auto tree = m_tree.lock())
            tree->addTimesRead(msgId);
        if (g_readCount) {
            g_readCount(msgId);
            return;
        }
        // Captures the id by value, not the message, because a deferred statement may run after
        // this object is gone. Adding 1 in the statement, instead of storing timesRead, keeps
        // reads counted elsewhere.
        DeferredWrite write = [id = msgId](CDatabase& d) {
            d.Execute(QStringLiteral("UPDATE Messages SET TimesRead = TimesRead + 1 WHERE MsgID = ?"), {id});
        };
        if (g_deferred)
            g_deferred(std::move(write));
        else
            write(db());
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CMessage.IncrementCount"), e);
    }
}

// Checks board and conference first, so a missing one throws before the store is touched. The
// conference is required only when a list copy is due; boards with authMode 2 and anonymous
// messages send none.
void CMessage::Verify(quint8 boardId, const QString& submittedText)
{
    const CBoard* board = oCatalog ? oCatalog->board(boardId) : nullptr;
    if (!board)
        throw RuntimeError(ErrNo::InvalidCall,
                           QStringLiteral("Invalid procedure call or argument (board %1 is not loaded)").arg(boardId));
    const CForum* forum = board->forum(forumId);
    const bool listCopy = board->authMode != 2 && !anonymous;
    if (listCopy && !forum)
        throw RuntimeError(ErrNo::InvalidCall,
                           QStringLiteral("Invalid procedure call or argument (conference %1 is not loaded)").arg(forumId));

    // The approval and its list copy stand or fall together.
    TransactionGuard transaction(db());
    const bool own = transaction.active();
    if (db().Execute(QStringLiteral("UPDATE Messages SET Verified = 1 WHERE MsgID = ?"), {msgId}) != 0)
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The message could not be approved"));
    // May throw, which leaves before the commit below and before the flags in memory are set.
    if (listCopy)
        queueListCopy(*board, *forum, submittedText);
    if (own && !transaction.commit())
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The message could not be approved"));
    // The object and the tree follow only now, so that a failed approval leaves them unverified
    // like the row.
    verified = true;
    if (auto tree = m_tree.lock())
        tree->setVerified(msgId);
}

void CMessage::queueListCopy(const CBoard& board, const CForum& forumRef, const QString& submittedText) const
{
    const CForum* forum = &forumRef;
    ListMail mail;
    mail.subject = headerSafe(subject);
    // Boards that do not show real names give away only the first name here.
    mail.sender = QLatin1Char('"') + headerSafe(board.showRealNames ? fullName() : firstName) + QStringLiteral("\" <")
        + addressSafe(email) + QLatin1Char('>');
    // Mail is plain text: the text as its author wrote it, or the stored
    // HTML body turned back into text.
    mail.text = VCleanUp(submittedText.isEmpty() ? PlainTextFromHtml(body()) : submittedText);
    // The message number is part of the address, so a reply names the message it answers: list
    // "news" and message 345 give "news.345" before the "@".
    mail.replyTo = QLatin1Char('"') + headerSafe(VCleanUp(forum->name)) + QStringLiteral("\" <") + addressSafe(forum->listName)
        + QLatin1Char('.') + QString::number(msgId) + QLatin1Char('@') + addressSafe(ServerMailDomain())
        + QLatin1Char('>');
    mail.forumId = forumId;
    mail.boardId = board.boardId;
    mail.msgId = msgId;
    mail.listName = forum->listName;
    mail.readOnly = forum->readOnly;
    if (g_listMail && !g_listMail(mail))
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The list copy of message %1 could not be queued").arg(msgId));
}

// Gives the path inside the attachment folder, or an empty text when the location is refused;
// callers must test for that. A file that does not exist yet still gets its path.
QString AttachmentFilePath(const QString& location)
{
    if (AttachmentPath.isEmpty())
        return QString();
    // A location with a ".." step, a backslash or a NUL, written plainly or
    // percent-encoded, is not one the upload made: refused whole.
    const QString decoded = PercentDecoded(location.toUtf8(), PercentReading::Escapes);
    for (const QString& form : {location, decoded}) {
        if (form.contains(QLatin1Char('\\')) || form.contains(QChar(0)))
            return QString();
        // Compares whole steps, so a name such as "a..b" passes and only a step that is exactly
        // ".." is refused.
        for (QStringView step : QStringView(form).split(QLatin1Char('/')))
            if (step == QLatin1String(".."))
                return QString();
    }
    // Only the last step counts: "x/y/pic.png" gives "pic.png". It comes from the location as
    // stored, so a "%20" in the name stays as it is.
    const QString name = location.mid(location.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty() || name == QLatin1String("."))
        return QString();
    const QString folder = QDir::cleanPath(QDir(AttachmentPath).absolutePath());
    const QString path = QDir::cleanPath(folder + QLatin1Char('/') + name);
    // The slash belongs to the comparison: without it, a folder "/data/att" would also accept
    // "/data/attic/pic.png".
    if (!path.startsWith(folder + QLatin1Char('/')))
        return QString();
    // A file that is a link to somewhere else is not the folder's to touch.
    const QFileInfo file(path);
    // A link whose target is missing does not count as existing, hence the second test; its
    // canonical path is empty and it is refused. The folder is resolved as well, since it may
    // itself be reached through a link.
    if (file.exists() || file.isSymLink()) {
        const QString realFolder = QFileInfo(folder).canonicalFilePath();
        const QString real = file.canonicalFilePath();
        if (real.isEmpty() || !real.startsWith(realFolder + QLatin1Char('/')))
            return QString();
    }
    return path;
}

// Adds a number of reads in one statement, so that 5 collected reads cost one update instead of
// five. Returns the error number of Execute, 0 for success.
int AddTimesRead(CDatabase& db, qint32 msgId, qint64 reads)
{
    return db.Execute(QStringLiteral("UPDATE Messages SET TimesRead = TimesRead + ? WHERE MsgID = ?"), {reads, msgId});
}
