// Attachments: the attach-file page, the two forms of the upload and the
// downloads.
#include "PostingCommon.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Version.h"
#include "common/fs/Fs.h"
#include "common/fs/SaveSet.h"
#include "platform/webserver/InternalWebServer.h"
#include "platform/webserver/WebRequest.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/Forum.h"
#include "server/data/Message.h"
#include "server/data/MessageRows.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/Templates.h"
#include "server/request/RequestContext.h"
#include "server/settings/Settings.h"
#include "server/request/ChangeGuard.h"
#include "server/request/HandOff.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace posting;

namespace {

// The message the request names, loaded; "Subscript out of range" when the
// conference holds no such message.
std::shared_ptr<CMessage> storedMessage(CForum& forum, qint32 msgId)
{
    forum.ConfirmLoad();
    std::shared_ptr<CMessage> msg = forum.message(msgId);
    if (!msg)
        throw RuntimeError(ErrNo::SubscriptRange, QStringLiteral("Subscript out of range (message %1)").arg(msgId));
    return msg;
}

// MessageAttachment.Location holds at most 50 characters: "/upload/" and
// the name.
constexpr int MaxStoredName = 42;
// Room left for the "(n)" of the free-name rule.
constexpr int MaxClientName = MaxStoredName - 6;

CDatabase& database()
{
    if (!oDatabase)
        throw RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("No database"));
    return *oDatabase;
}

qint32 attachmentCount(qint32 msgId)
{
    RecordsetPtr rs = database().Query(QStringLiteral("ListAttachments"), msgId);
    return rs ? rs->RecordCount() : 0;
}

// Whether a stored name is a plain file name of the folder.
bool bareName(const QString& name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
        && !name.contains(QChar(0)) && !name.contains(QStringLiteral("..")) && name != QLatin1String(".");
}

// The raw download answer: the header lines and the file's bytes.
void sendDownload(CGI& cgi, const QString& source, const QString& name, const QString& server, const QString& procName)
{
    QFile f(source);
    if (!QFileInfo(source).isFile() || !f.open(QIODevice::ReadOnly))
        throw RuntimeError(ErrNo::FileNotFound, QStringLiteral("File not found"));
    const QByteArray bytes = f.readAll();
    QString type = QStringLiteral("application/octet-stream");
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0) {
        const QString ext = name.mid(dot + 1);
        const QString list = QLatin1Char(',') + ContentTypes + QLatin1Char(',');
        const QString key = QLatin1Char(',') + ext + QLatin1Char('=');
        const qsizetype at = list.indexOf(key, 0, Qt::CaseInsensitive);
        if (at >= 0) {
            const qsizetype from = at + key.size();
            type = list.mid(from, list.indexOf(QLatin1Char(','), from) - from).trimmed();
        }
    }
    // Header values never carry line breaks or quotes from a name.
    QString shown = name;
    for (QChar& c : shown)
        if (c.unicode() < 0x20 || c == QLatin1Char('"') || c == QLatin1Char(';'))
            c = QLatin1Char('_');
    type = LogFormat::OneLine(type);
    type.remove(QLatin1Char('\r'));
    type.remove(QLatin1Char('\n'));
    QByteArray head;
    head += "HTTP/1.0 200 OK\r\n";
    head += server.toUtf8() + "\r\n";
    head += "Accept-ranges: bytes\r\n";
    head += "Content-type: " + type.toUtf8() + "; name=" + shown.toUtf8() + "\r\n";
    head += "Content-length: " + QByteArray::number(bytes.size()) + "\r\n";
    head += "Content-Disposition: attachment; filename=" + shown.toUtf8() + "\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    head += "\r\n";
    ResponseBuffer& out = cgi.response;
    out.Rewind();
    out.WriteRaw(head);
    out.WriteRaw(bytes);
    out.Close();
    cgi.headerSent = true;
    Q_UNUSED(procName);
}

}   // namespace

QString NextAttachmentName(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot >= 0 ? name.left(dot) : name;
    const QString ext = dot >= 0 ? QLatin1Char('.') + name.mid(dot + 1) : QString();
    const qsizetype open = base.indexOf(QLatin1Char('('));
    const qsizetype close = open >= 0 ? base.indexOf(QLatin1Char(')'), open) : -1;
    if (open >= 0 && close >= 0) {
        const QString inside = base.mid(open + 1, close - open - 1);
        qsizetype digits = 0;
        while (digits < inside.size() && (inside.at(digits).isDigit() || (digits == 0 && inside.at(0) == QLatin1Char('.'))))
            ++digits;
        QString numberText = inside.left(digits);
        // A number with a fraction is rounded; no number counts as 0.
        qint64 n = 0;
        if (!numberText.isEmpty()) {
            bool ok = false;
            const double v = numberText.toDouble(&ok);
            n = ok ? qRound64(v) : 0;
        }
        return base.left(open + 1) + QString::number(n + 1) + QLatin1Char(')') + ext;
    }
    return base + QStringLiteral("(1)") + ext;
}

namespace {

// One line of the uploads log. One try: a request never waits for the log;
// a line that cannot be written is reported in the error log.
void appendUploadsLog(const QString& line)
{
    const QString path = Paths::logsFolder() + QStringLiteral("/uploads.log");
    QDir().mkpath(Paths::logsFolder());
    const QByteArray bytes = (line + QStringLiteral("\r\n")).toUtf8();
    Fs::ScopedFd fd = Fs::tryOpen(path, O_WRONLY | O_APPEND | O_CREAT, 0640);
    const int failure = fd ? Fs::tryWriteAll(fd.get(), bytes.constData(), bytes.size()) : errno;
    if (failure != 0)
        LogError(QStringLiteral("IS_Upload"), Fs::error(QStringLiteral("cannot write"), path, failure));
}

// Puts a received upload at `target` (a free name) as one step of `files`:
// renamed when the folders share a file system (flushed first, so that the
// name never shows a part of it), else copied whole by the move (a separate
// mount, a bind mount of the same file system included). The received file
// goes only once the save is committed (see the caller).
void storeUpload(Fs::SaveSet& files, const QString& received, const QString& target)
{
    const QString folder = QFileInfo(target).absolutePath();
    struct stat from {
    }, to{};
    const bool sameFileSystem = ::stat(QFile::encodeName(received).constData(), &from) == 0
        && ::stat(QFile::encodeName(folder).constData(), &to) == 0 && from.st_dev == to.st_dev;
    if (sameFileSystem) {
        Fs::ScopedFd fd = Fs::open(received, O_RDONLY);
        if (::fsync(fd.get()) != 0)
            throw Fs::error(QStringLiteral("cannot flush"), received, errno);
    }
    files.move(received, target, true);
}

// The received file of an upload: its path and the name it had on the client.
struct Received {
    QString path;
    QString clientName;
    qint64 size = 0;
};

bool takeReceived(const CGI& cgi, bool internal, Received& r)
{
    if (internal) {
        // Only the web server's own records of this request: a form value
        // never names a file.
        if (!cgi.web)
            return false;
        for (const UploadedFile& u : cgi.web->Uploads()) {
            if (u.field.compare(QLatin1String("upl-file"), Qt::CaseInsensitive) != 0)
                continue;
            const QFileInfo info(u.serverPath);
            if (!info.isFile())
                return false;
            r.path = u.serverPath;
            r.clientName = u.clientName;
            r.size = info.size();
            return true;
        }
        return false;
    }
    if (cgi.fileTuples.isEmpty())
        return false;
    const FileTuple& t = cgi.fileTuples.first();
    if (t.key != QLatin1String("upl-file"))
        return false;
    const QFileInfo info(t.path);
    if (!info.isFile())
        return false;
    r.path = t.path;
    r.clientName = t.clientName;
    r.size = info.size();
    return true;
}

// An upload whose file is in place (flushed, renamed, its folder flushed)
// under a free name that no other save takes, put there on a worker before
// the page runs again to store its row. Undone when it goes uncommitted.
struct StoredUpload {
    Received received;
    QString name;
    std::shared_ptr<Fs::SaveSet> files;
};

// Puts the received file in place under the first free name from `start`
// in `folder`; on the loop (a route that does not hand off) a name another
// save holds is skipped all the same, and a path it holds fails at once.
StoredUpload placeUpload(const Received& received, const QString& folder, const QString& start)
{
    const QCoreApplication* app = QCoreApplication::instance();
    const bool onLoop = !app || QThread::currentThread() == app->thread();
    StoredUpload s;
    s.received = received;
    s.files = std::make_shared<Fs::SaveSet>(onLoop ? Fs::SaveSet::Busy::Fail : Fs::SaveSet::Busy::Wait);
    QDir().mkpath(folder);
    QString name = start;
    while (!s.files->claimIfFree(folder + QLatin1Char('/') + name))
        name = NextAttachmentName(name);
    if (name.size() > MaxStoredName)
        throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("Path/File access error (no free attachment name)"));
    storeUpload(*s.files, received.path, folder + QLatin1Char('/') + name);
    s.name = name;
    return s;
}

// The upload page; `stored`: the file that a first run put in place off the
// loop. The second run checks everything again (the message, the user's
// rights and the conference's limits may have changed meanwhile) and
// answers as the first would have; a refusal or an error undoes the file.
void upload(CGI& cgi, bool internal, const QString& procName, std::shared_ptr<StoredUpload> stored = nullptr)
{
    if (!RequireChange(cgi))
        return;
    const QString q = cgi.queryString;
    const qsizetype comma = q.indexOf(QLatin1Char(','));
    const QString msgIdText = comma >= 0 ? q.left(comma) : q;
    const QString forumIdText = comma >= 0 ? q.mid(comma + 1) : QString();
    const qint32 msgId = toId(msgIdText);
    const qint32 forumId = toId(forumIdText);
    CBoard& board = userBoard(cgi);
    if (!board.forum(forumId)) {
        refused(cgi, Refusal::OtherBoard);
        return;
    }
    CForum& forum = boardForum(board, forumId);
    std::shared_ptr<CMessage> msg = storedMessage(forum, msgId);
    const bool another = GetFormField(cgi, QStringLiteral("ANOTHER")).toUpper() == QLatin1String("YES");
    const QString activityText = QStringLiteral("uploaded an attachment to #") + msgIdText + QStringLiteral(" in \"")
        + forum.name + QLatin1Char('"');
    if (!internal && !stored) {
        QString a = activityText;
        cgi.LogActivity(a);
    }
    const QString description = GetFormField(cgi, QStringLiteral("DESC"));

    Received received;
    if (stored) {
        received = stored->received;
    } else if (!takeReceived(cgi, internal, received)) {
        showMessage(cgi, false, 0, false);
        return;
    }
    // The stored file goes back first, then the received one goes.
    auto discard = [&] {
        if (stored)
            stored->files->rollback();
        QFile::remove(received.path);
    };

    // The save's access tests, then the conference's rules for attachments.
    if (!postAccess(cgi, board, forumId)) {
        discard();
        return;
    }
    CUser& user = *cgi.currentUser;
    const qint32 count = attachmentCount(msgId);
    bool typeOk = false;
    qint32 categoryId = GetFormField(cgi, QStringLiteral("TYPE")).trimmed().toInt(&typeOk);
    // An installation without attachment kinds offers none to choose: the
    // file is stored under kind 0.
    if (!typeOk && oCatalog && oCatalog->categories.count() == 0) {
        categoryId = 0;
        typeOk = true;
    }
    if (!forum.attachments || (forum.attachmentFileLimit > 0 && count >= forum.attachmentFileLimit)
        || !mayEdit(user, msg->userId, forum.forumId) || !typeOk) {
        discard();
        SendNoResponse(cgi);
        return;
    }
    if (forum.attachmentSizeLimit > 0 && received.size > forum.attachmentSizeLimit) {
        discard();
        cgi.SendHeader();
        const QString path = GetHTMLFile(cgi, QStringLiteral("ATTACH.HTML"), true);
        if (path.isEmpty())
            return;
        cgi.SendLine(FillTemplate(
            cgi, NamedBlock(SplitTemplate(ReadFile(cgi, path)).head, QStringLiteral("SIZELIMIT")),
            {{QStringLiteral("<PX-bytes>"), QLocale(QLocale::English, QLocale::UnitedStates).toString(qlonglong(forum.attachmentSizeLimit))},
             {QStringLiteral("<PX-msgid>"), QString::number(msgId)},
             {QStringLiteral("<PX-forumid>"), QString::number(forumId)}}));
        return;
    }
    if (internal && !stored) {
        QString a = activityText;
        cgi.LogActivity(a);
    }

    if (!stored) {
        // Flushing a large file would hold the loop: it is put in place on
        // a worker, and the page runs again to store its row.
        const QString folder = internal ? AttachmentPath : Paths::installRoot() + QStringLiteral("/upload");
        HandOff(
            cgi, [received, folder, start = SafeAttachmentName(received.clientName)] { return placeUpload(received, folder, start); },
            [internal, procName, path = received.path](CGI& c, Async::Outcome<StoredUpload> outcome) {
                if (!outcome.ok()) {
                    QFile::remove(path);
                    throw outcome.error;
                }
                upload(c, internal, procName, std::make_shared<StoredUpload>(std::move(*outcome.value)));
            },
            Async::Lane::Files);
        return;
    }
    const QString name = stored->name;
    QString cleanDescription = description;
    NeutraliseScript(cleanDescription);
    cleanDescription = CleanInput(cleanDescription);
    {
        // The file complete in the folder before its row is committed; on
        // any failure neither stays (nor the received file).
        Fs::SaveSet& files = *stored->files;
        // The flush of the log goes off the loop where the route holds the
        // answer until it is done.
        TransactionGuard transaction(database(), cgi.handOffs ? TransactionGuard::Wait::Later : TransactionGuard::Wait::Disk);
        if (!transaction.active()) {
            discard();
            throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The attachment could not be saved: no transaction could be started"));
        }
        try {
            if (InsertAttachment(database(), msgId, QStringLiteral("/upload/") + name, cleanDescription, categoryId) != 0)
                throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The attachment row could not be stored"));
            if (!transaction.commit())
                throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The attachment could not be saved"));
            cgi.logMark = std::max(cgi.logMark, transaction.logMark());
        } catch (...) {
            files.rollback();
            discard();
            throw;
        }
        files.commit();
        discard();
    }
    appendUploadsLog(LogFormat::Stamp(QDateTime::currentDateTime()) + QLatin1Char(' ') + name + QStringLiteral(" by ")
                     + LogFormat::OneLine(user.fullName(cgi.authMode)) + QStringLiteral(" <") + LogFormat::OneLine(user.email)
                     + QStringLiteral("> (") + LogFormat::OneLine(description) + QLatin1Char(')'));
    // The cached tree counts the files of each message: only this one's changed.
    forum.RefreshAttachments(msgId);

    if (another) {
        PX_AttachFile(cgi, msgId, forumId);
        return;
    }
    cgi.queryString = msgIdText + QLatin1Char(',') + forumIdText;
    showMessage(cgi, false, 0, false);
    Q_UNUSED(procName);
}

// Whether the user may read the message a stored attachment belongs to.
bool mayDownload(CGI& cgi, const QString& location)
{
    CBoard* board = oCatalog ? oCatalog->board(cgi.currentBoardId) : nullptr;
    if (!board || !cgi.currentUser)
        return false;
    CUser& user = *cgi.currentUser;
    RecordsetPtr rs = OpenAttachmentMessages(database(), location);
    if (!rs)
        return false;
    const QString visible = board->SecureForumListStr(user);
    for (; !rs->eof(); rs->MoveNext()) {
        const qint32 forumId = rs->Field(QStringLiteral("ForumID")).toInt();
        if (!board->forum(forumId) || !visible.contains(QLatin1Char(' ') + QString::number(forumId) + QLatin1Char(' ')))
            continue;
        const bool verified = rs->Field(QStringLiteral("Verified")).toInt() != 0;
        const qint32 author = rs->Field(QStringLiteral("UserID")).toInt();
        if (verified || (user.IsAuthorOf(author) && !cgi.isGuest) || user.isSysAdmin || user.isManager
            || user.IsModeratorOf(forumId))
            return true;
    }
    return false;
}

}   // namespace

QString SafeAttachmentName(const QString& clientName)
{
    QString name = clientName;
    const qsizetype cut = qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    name = name.mid(cut + 1);
    QString safe;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' || u == '-'
            || u == '_' || u == '(' || u == ')';
        safe += keep ? c : QLatin1Char('_');
    }
    while (safe.startsWith(QLatin1Char('.')))
        safe.remove(0, 1);
    while (safe.contains(QStringLiteral("..")))
        safe.replace(QStringLiteral(".."), QStringLiteral("."));
    bool meaningful = false;
    for (const QChar c : safe)
        meaningful = meaningful || c.isLetterOrNumber();
    if (!meaningful)
        safe = QStringLiteral("attachment") + safe.mid(safe.lastIndexOf(QLatin1Char('.')) >= 0 ? safe.lastIndexOf(QLatin1Char('.')) : safe.size());
    if (safe.size() > MaxClientName) {
        const qsizetype dot = safe.lastIndexOf(QLatin1Char('.'));
        const QString ext = (dot > 0 && safe.size() - dot <= 10) ? safe.mid(dot) : QString();
        safe = safe.left(MaxClientName - ext.size()) + ext;
    }
    return safe;
}

void PX_AttachFile(CGI& cgi, qint32 msgId, qint32 forumId)
{
    NamedProcedure named(cgi, QStringLiteral("PX_AttachFile"));
    CBoard& board = userBoard(cgi);
    if (!board.forum(forumId)) {
        refused(cgi, Refusal::OtherBoard);
        return;
    }
    CForum& forum = boardForum(board, forumId);
    std::shared_ptr<CMessage> msg = storedMessage(forum, msgId);
    QString activity = QStringLiteral("attaching file to msg #") + QString::number(msgId) + QStringLiteral(" in \"") + forum.name
        + QLatin1Char('"');
    cgi.LogActivity(activity);
    cgi.SendHeader();
    const QString path = GetHTMLFile(cgi, QStringLiteral("ATTACH.HTML"), true);
    if (path.isEmpty())
        return;
    const TemplateParts parts = SplitTemplate(ReadFile(cgi, path));
    const qint32 count = attachmentCount(msgId);
    if (forum.attachmentFileLimit > 0 && count >= forum.attachmentFileLimit) {
        cgi.SendLine(FillTemplate(cgi, NamedBlock(parts.head, QStringLiteral("NUMLIMIT")),
                                  {{QStringLiteral("<PX-forumid>"), QString::number(forumId)},
                                   {QStringLiteral("<PX-msgid>"), QString::number(msgId)}}));
        return;
    }
    QString page = parts.page;
    if (forum.attachmentFileLimit > 0 && count + 1 == forum.attachmentFileLimit) {
        const qsizetype a = page.indexOf(QLatin1String("<another>"), 0, Qt::CaseInsensitive);
        const qsizetype b = a >= 0 ? page.indexOf(QLatin1String("</another>"), a, Qt::CaseInsensitive) : -1;
        if (a >= 0 && b >= 0)
            page.remove(a, qMin(page.size(), b + 10 + 1) - a);
    }
    const TemplateRow row(cgi, TakeLoopRow(page),
                          {QStringLiteral("<PX-CAT_ID>"), QStringLiteral("<PX-CAT_IMAGE>"), QStringLiteral("<PX-CAT_NAME>"),
                           QStringLiteral("<PX-CHECKED>"), QStringLiteral("<PX-TOPIC>"), QStringLiteral("<PX-MSGID>"),
                           QStringLiteral("<PX-FORUMID>")});
    const QString topic = HtmlEscape(msg->subject);
    QString rows;
    bool first = true;
    if (oCatalog) {
        for (const auto& entry : oCatalog->categories) {
            const CCategory& c = *entry.value;
            rows += row.fill({QString::number(c.categoryId), HtmlEscape(c.image), HtmlEscape(c.name),
                              first ? QStringLiteral(" CHECKED") : QString(), topic, QString::number(msgId),
                              QString::number(forumId)});
            first = false;
        }
    }
    cgi.SendLine(FillTemplate(cgi, page,
                              {{QStringLiteral("<REPLACE>"), rows},
                               {QStringLiteral("<PX-TOPIC>"), topic},
                               {QStringLiteral("<PX-MSGID>"), QString::number(msgId)},
                               {QStringLiteral("<PX-FORUMID>"), QString::number(forumId)}}));
}

void IS_Upload(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("IS_Upload"));
    upload(cgi, true, QStringLiteral("IS_Upload"));
}

void PX_Upload(CGI& cgi)
{
    upload(cgi, false, QStringLiteral("PX_Upload"));
}

void PX_SendAttach(CGI& cgi)
{
    QString name = cgi.logicalPath.mid(8);
    StripParentRefs(name);
    QString activity = QStringLiteral("requested attachment \"") + name.toUpper() + QLatin1Char('"');
    cgi.LogActivity(activity);
    const QString location = QStringLiteral("/upload/") + name;
    if (!bareName(name) || !mayDownload(cgi, location)) {
        SendNoResponse(cgi);
        return;
    }
    const QString source = AttachmentFilePath(location);
    if (source.isEmpty())
        throw RuntimeError(ErrNo::FileNotFound, QStringLiteral("File not found"));
    sendDownload(cgi, source, name,
                 QStringLiteral("Server: Parlorix/%1.%2").arg(Version::Major).arg(Version::Minor), QStringLiteral("PX_SendAttach"));
}

void PX_SendJava(CGI& cgi)
{
    QString name = cgi.logicalPath.mid(6);
    StripParentRefs(name);
    QString activity = QStringLiteral("requested java file \"") + name.toUpper() + QLatin1Char('"');
    cgi.LogActivity(activity);
    const QString folder = Paths::installRoot() + QStringLiteral("/WebMaster/data/java");
    QString resolved;
    // The chat client's files are optional: one that is not there is an
    // ordinary "not found", never an error line anyone could add to the logs.
    if (!bareName(name) || InternalWebServer::fileInside(folder, name, &resolved) != InternalWebServer::PathCheck::Ok) {
        SendNotFound(cgi);
        return;
    }
    sendDownload(cgi, resolved, name, QStringLiteral("Server: Parlorix %1.%2").arg(Version::Major).arg(Version::Minor),
                 QStringLiteral("PX_SendJava"));
}
