// A conference's archive: the list of archived messages, one archived
// message, and putting one back into its conference.
#include "Moderation.h"

#include "common/PlainText.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "common/fs/SaveSet.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/Forum.h"
#include "server/data/Maintenance.h"
#include "server/data/Message.h"
#include "server/data/MessageRows.h"
#include "server/data/MessageSearch.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/ChangeGuard.h"
#include "server/request/RequestContext.h"
#include "server/request/Templates.h"
#include "server/request/posting/HtmlSanitiser.h"
#include "server/request/reading/ReadingCommon.h"
#include "server/request/reading/ReadingPages.h"
#include "server/settings/Settings.h"

#include <QDir>

using Reading::ParseId;

namespace {

// Decides for one conference: its own moderators, and besides them managers and system
// administrators, whatever the conference. Both the list page and archivedRow ask it before
// anything of the archive is shown.
bool mayModerate(const CUser& user, qint32 forumId)
{
    return user.IsModeratorOf(forumId) || user.isManager || user.isSysAdmin;
}

// Gives month and day without leading zeros, so 5 March 2024 becomes "3/5/2024".
QString shortDate(const QVariant& stored)
{
    const qint64 wall = CMessageTree::wallMs(stored);
    // A row without a date gives an empty text, which leaves the place on the page blank.
    if (wall == CMessageTree::NullDate)
        return QString();
    return CMessageTree::fromWallMs(wall).date().toString(QStringLiteral("M/d/yyyy"));
}

// The result is already HTML-escaped, so callers put it into the page as it is.
QString authorOf(const CRecordset& row)
{
    // Tested before the name is looked up, so the real name of an anonymous author never reaches
    // the page, not even for moderators.
    if (row.Field(QStringLiteral("Anonymous")).toInt() != 0)
        return QStringLiteral("Anonymous");
    return HtmlEscape(GetFullNameById(row.Field(QStringLiteral("UserId")).toInt()));
}

// Whether the user may see some archive of the request's board.
bool mayModerateSome(CGI& cgi)
{
    const CUser& user = Reading::RequestUser(cgi);
    // Asks for moderator rights without a conference id, because a message that is not archived
    // has no row to name its conference.
    return user.IsModerator() || user.isManager || user.isSysAdmin;
}

// The archived row of a message id; null (with a 204 sent) when the id is
// malformed, not archived (`missing` set then, when it is given and the
// user may see some archive of the board: the caller answers), of a
// conference not on the request's board, or the user may not moderate that
// conference.
RecordsetPtr archivedRow(CGI& cgi, qint32& msgId, CForum*& forum, bool* missing = nullptr)
{
    const auto id = ParseId(cgi.queryString);
    if (!id) {
        SendNoResponse(cgi);
        return nullptr;
    }
    msgId = *id;
    RecordsetPtr row = OpenArchivedMessage(TheDatabase(), msgId);
    // A null recordset means the read failed; an id that is not archived gives a recordset already
    // at its end instead.
    if (!row)
        throw RuntimeError(ErrNo::DbCannotOpen, QStringLiteral("The archive cannot be read"));
    // Must come before the conference lookup, which treats an empty row as a refusal. `forum` is
    // left as the caller set it here, so the caller may not use it when `missing` is set.
    if (row->eof() && missing && mayModerateSome(cgi)) {
        *missing = true;
        return nullptr;
    }
    CBoard* board = Reading::CurrentBoard(cgi);
    // The conference is looked up on the request's board only, so a message archived from another
    // board finds none and gets the same 204 as one that is not archived.
    forum = row->eof() || !board ? nullptr : board->forum(row->Field(QStringLiteral("ForumId")).toInt());
    if (!forum || !mayModerate(Reading::RequestUser(cgi), forum->forumId)) {
        SendNoResponse(cgi);
        return nullptr;
    }
    return row;
}

}   // namespace

namespace Moderation {

QString ArchiveExcerpt(const QString& body)
{
    // Line ends (and the blank line between paragraphs) become one blank.
    const QString text = PlainTextFromHtml(body).simplified();
    // The text is cut before it is escaped, so the cut cannot split an entity such as "&amp;" and
    // the limit counts visible characters: 80 are shown whole, 81 become the first 80 and "...".
    if (text.size() > 80)
        return HtmlEscape(text.left(80)) + QStringLiteral("...");
    if (text.size() < 5)
        return QStringLiteral("&nbsp;");
    return HtmlEscape(text);
}

}   // namespace Moderation

// `message` goes into the page as finished HTML, so a caller must escape whatever it builds in.
// The conference id is taken from cgi.queryString, also when another page calls this one.
void PX_ConfArchive(CGI& cgi, const QString& message)
{
    NamedProcedure named(cgi, QStringLiteral("PX_ConfArchive"));
    const auto id = ParseId(cgi.queryString);
    CBoard* board = Reading::CurrentBoard(cgi);
    // The order matters: the id and the board are used only after the tests before them have shown
    // that they are there.
    if (!id || !board || !board->forum(*id) || !mayModerate(Reading::RequestUser(cgi), *id)) {
        SendNoResponse(cgi);
        return;
    }
    const qint32 forumId = *id;
    Reading::Log(cgi, QStringLiteral("requested list of archived messages in ForumId ") + QString::number(forumId));
    const QString path = GetHTMLFile(cgi, QStringLiteral("CONFARCHIVE.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    // TakeLoopRow changes `text`, so it has to run before SplitTemplate takes the page from it.
    // The values given to row.fill below must stay in the order of these markers.
    const TemplateRow row(cgi, TakeLoopRow(text),
                          {QStringLiteral("<PX-msgid>"), QStringLiteral("<PX-author>"), QStringLiteral("<PX-posted>"),
                           QStringLiteral("<PX-topic>"), QStringLiteral("<PX-archived>"), QStringLiteral("<PX-msgdetail>")});
    const QString page = SplitTemplate(text).page;

    RecordsetPtr rs = OpenArchivedMessages(TheDatabase(), forumId);
    if (!rs)
        throw RuntimeError(ErrNo::DbCannotOpen, QStringLiteral("The archive cannot be read"));
    QString rows;
    for (; !rs->eof(); rs->MoveNext())
        rows += row.fill({QString::number(rs->Field(QStringLiteral("MsgId")).toInt()), authorOf(*rs),
                          shortDate(rs->Field(QStringLiteral("PostDate"))), HtmlEscape(rs->Field(QStringLiteral("Subject")).toString()),
                          shortDate(rs->Field(QStringLiteral("DeletedDate"))),
                          Moderation::ArchiveExcerpt(rs->Field(QStringLiteral("Body")).toString())});
    // The notice is added after `message` instead of replacing it: when the last archived message
    // has just been put back, the page shows both the result and the empty list.
    const QString filled =
        FillTemplate(cgi, page,
                     {{QStringLiteral("<PX-message>"),
                       rs->RecordCount() > 0
                           ? message
                           : message + QStringLiteral("<p><font face=\"Arial,Helv\">No archived messages found.</font><p>")},
                      {QStringLiteral("<PX-forumid>"), QString::number(forumId)},
                      {QStringLiteral("<REPLACE>"), rows}});
    cgi.SendHeader();
    cgi.SendLine(filled);
}

void PX_MsgArchiveView(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("PX_MsgArchiveView"));
    qint32 msgId = 0;
    CForum* forum = nullptr;
    bool missing = false;
    RecordsetPtr row = archivedRow(cgi, msgId, forum, &missing);
    // A null row without `missing` means that archivedRow has already sent the 204, so nothing
    // more may be sent.
    if (!row && !missing)
        return;
    const QString path = GetHTMLFile(cgi, QStringLiteral("MSGVIEW.HTML"), true);
    if (path.isEmpty())
        return;
    // `forum` is still null here, so this branch has to return before the code below that reads
    // its name and id.
    if (missing) {
        // An id the archive does not hold: the view says so, for no conference.
        TemplateValues values{{QStringLiteral("<PX-forumid>"), QString()},
                              {QStringLiteral("<PX-msgbody>"),
                               QStringLiteral("<p><font face=\"Arial,Helv\">No archived messages found.</font>")}};
        // The template's other markers get empty values, as there is no row to fill them from.
        for (const char* tag : {"<PX-topic>", "<PX-timesread>", "<PX-msgid>", "<PX-forumname>", "<PX-username>", "<PX-date>"})
            values.emplace_back(QString::fromLatin1(tag), QString());
        const QString filled = FillTemplate(cgi, ReadFile(cgi, path), values);
        cgi.SendHeader();
        cgi.SendLine(filled);
        return;
    }
    // Subject and names are escaped as plain text, while the body is HTML meant to be displayed
    // and goes through the sanitiser instead.
    const QString filled = FillTemplate(
        cgi, ReadFile(cgi, path),
        {{QStringLiteral("<PX-topic>"), HtmlEscape(row->Field(QStringLiteral("Subject")).toString())},
         {QStringLiteral("<PX-timesread>"), QString::number(row->Field(QStringLiteral("TimesRead")).toInt())},
         {QStringLiteral("<PX-msgid>"), QString::number(msgId)},
         {QStringLiteral("<PX-forumname>"), HtmlEscape(forum->name)},
         {QStringLiteral("<PX-username>"), authorOf(*row)},
         {QStringLiteral("<PX-date>"), shortDate(row->Field(QStringLiteral("PostDate")))},
         {QStringLiteral("<PX-forumid>"), QString::number(forum->forumId)},
         {QStringLiteral("<PX-msgbody>"), SanitisePostedHtml(row->Field(QStringLiteral("Body")).toString())}});
    cgi.SendHeader();
    cgi.SendLine(filled);
}

// Stores the archived message as a new one with a new id, then removes the archive copy, adds the
// message to the conference's tree and shows the archive list.
void PX_MsgArchiveRetrieve(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("PX_MsgArchiveRetrieve"));
    if (!RequireChange(cgi))
        return;
    qint32 archivedId = 0;
    CForum* forum = nullptr;
    // Called without `missing`, so an id no longer archived ends in a 204; sending the same form
    // again after a success therefore stores nothing twice.
    RecordsetPtr row = archivedRow(cgi, archivedId, forum);
    if (!row)
        return;
    const qint32 forumId = forum->forumId;
    // The page hands itself over to be run again from its start, so nothing may be stored or
    // deleted above this point.
    if (Reading::VisibleTreeFirst(cgi, forumId, [](CGI& c) { PX_MsgArchiveRetrieve(c); }))
        return;
    const QString subject = row->Field(QStringLiteral("Subject")).toString();
    const bool verified = row->Field(QStringLiteral("Verified")).toInt() != 0;
    const bool anonymous = row->Field(QStringLiteral("Anonymous")).toInt() != 0;
    const qint32 userId = row->Field(QStringLiteral("UserId")).toInt();
    QString body = SanitisePostedHtml(row->Field(QStringLiteral("Body")).toString());
    // Brings all line ends to CR LF. The pairs must be reduced first, or the next step would turn
    // one CR LF into two line ends: "a\r\nb\rc" becomes "a\nb\nc" and then "a\r\nb\r\nc".
    body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    body.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    body.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    body += QLatin1String("\r\n");

    forum->ConfirmLoad();
    CDatabase& d = TheDatabase();
    qint32 newId = 0;
    {
        // The row and its body file together, or neither; the archive copy
        // goes only once both are there.
        Fs::SaveSet files;
        TransactionGuard transaction(d);
        // The post date is the table's: the old one would be archived again
        // by the next night's run.
        newId = qint32(InsertRetrievedMessage(d, subject, verified, userId, forumId, anonymous));
        if (newId <= 0)
            throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The message could not be stored again"));
        const QString folder = MessagePath + QString::number(forumId);
        // mkpath also succeeds when the folder is already there, so only a real failure to create
        // it ends the retrieval.
        if (!QDir().mkpath(folder))
            throw RuntimeError(ErrNo::PathNotFound, QStringLiteral("Path not found: ") + folder);
        // The same bytes go to the file and, read back as text, to the index, so a search sees
        // what the file holds.
        const QByteArray bytes = body.toUtf8();
        files.write(CMessage::BodyFilePath(forumId, newId), bytes, 0666);
        IndexMessageBody(d, newId, QString::fromUtf8(bytes));
        // The database commits before the file set: if it refuses, the exception skips
        // files.commit().
        if (!transaction.commit())
            throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The message could not be stored again"));
        files.commit();
    }
    // Runs after both commits, so a failure here leaves the message in two places rather than in
    // none; the error names both ids so that the copies can be told apart.
    if (DeleteArchivedMessage(d, archivedId) != 0)
        throw RuntimeError(ErrNo::Unexpected, QStringLiteral("Message #%1 is back as message #%2, but its archive copy could "
                                                             "not be removed")
                                                  .arg(archivedId)
                                                  .arg(newId));
    forum->AddMsg(newId);

    const QString result = QStringLiteral("<p><font color=\"Red\" face=\"Arial,Helv\"><b>Message #") + QString::number(newId)
        + QStringLiteral(" retrieved.</b></font><p>");
    // PX_ConfArchive reads a conference id from the query string, which still holds the message
    // id. For message 57 of conference 4, "57" has to become "4", or the list of conference 57
    // would be asked for.
    cgi.queryString = QString::number(forumId);
    PX_ConfArchive(cgi, result);
}
