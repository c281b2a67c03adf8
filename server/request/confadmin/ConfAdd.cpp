/*
 * Handles adding a conference to a message board, both through a web form and as a first
 * conference made without one. A request with an empty query string gets the form; any other is
 * read into a NewConference, and a failed check sends the form back with a message. A submission
 * that passes is stored, the board is rebuilt from the database, the cached moderators are
 * dropped, and a summary page is drawn from the same NewConference. The second entry point fills a
 * NewConference with fixed values and stores it by the same call, but only while its board has no
 * conference.
 */
#include "ConfAdmin.h"
#include "ConferenceProperties.h"
#include "common/Logs.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "common/WholeNumber.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/Templates.h"
#include "server/request/ChangeGuard.h"

using namespace confadmin;

namespace {

QString yesNo(bool b) { return b ? QStringLiteral("Yes") : QStringLiteral("No"); }
// A field counts as on as soon as it holds any text, so a submitted value of "0" or "No" is on as
// well; only an absent or empty field is off.
bool filled(const CGI& cgi, const char* field) { return !GetFormField(cgi, QString::fromLatin1(field)).isEmpty(); }

// The board builds its conferences afresh from the database, so that a new
// conference is in the catalogue at once.
void reloadBoard(CBoard& b)
{
    // The board is rebuilt with the settings it has now, taken out into a separate object first. A
    // setting missing from this list would reach Create with its default and so be lost on the
    // live board.
    CBoard::Settings s;
    s.boardId = b.boardId;
    s.closed = b.closed;
    s.showRealNames = b.showRealNames;
    s.alias = b.alias;
    s.authMode = b.authMode;
    s.manager = b.manager;
    s.name = b.name;
    s.logOff = b.logOff;
    s.emailVerify = b.emailVerify;
    s.paging = b.paging;
    s.notifyFrom = b.notifyFrom;
    s.notifySubject = b.notifySubject;
    s.chatMode = b.chatMode;
    s.color1 = b.color1;
    s.color2 = b.color2;
    s.color3 = b.color3;
    s.color4 = b.color4;
    s.color5 = b.color5;
    s.color6 = b.color6;
    s.color7 = b.color7;
    b.Create(s);
}

// A submitted number of the creation form: the number typed, 0 when the
// text is not a number. Sets `message` when it lies outside the column's range.
qint32 formNumber(const QString& text, const QString& label, qint64 low, qint64 high, QString& message)
{
    // The number is compared as 64 bits before it is narrowed, so one too large for qint32 is
    // refused instead of wrapping round. When the value is in range, `message` is left alone and
    // an earlier failure stands.
    const qint64 v = LeadingNumber(text);
    if (v < low || v > high) {
        message = NumberMessage(label, low, high);
        return 0;
    }
    return qint32(v);
}

// Reads and checks the submitted conference. Returns the message of the
// last failing check ("" when every check passed).
QString readSubmission(const CGI& cgi, const CBoard& board, const CUser& user, NewConference& c)
{
    // A failed check does not stop the reading: later checks still run and may overwrite the
    // message. After a failure `c` is only partly valid, so it may be stored only when the
    // returned message is empty.
    QString message;
    c.boardId = user.boardId;
    c.creatorId = user.userId;
    // Cut as the edit form cuts them, so that a first save of the untouched
    // form keeps them.
    c.name = CleanInput(QuotesToApostrophes(GetFormField(cgi, QStringLiteral("name")).left(ConferenceNameWidth)));
    c.description = CleanInput(
        QuotesToApostrophes(GetFormField(cgi, QStringLiteral("description")).left(ConferenceDescriptionWidth)));
    // The name is tested after cutting and cleaning, so a text that cleaning leaves empty counts
    // as no name.
    if (c.name.isEmpty())
        message = NameMessage;
    else if (HasControlChar(c.name) || HasControlChar(c.description))
        message = ControlCharMessage;

    c.archiveThreshold = formNumber(GetFormField(cgi, QStringLiteral("archiveThreshold")), QStringLiteral("Archive Threshold"),
                                    LongMin, LongMax, message);
    c.archiveDays = formNumber(GetFormField(cgi, QStringLiteral("archiveDays")), QStringLiteral("Archive Days"), IntegerMin,
                               IntegerMax, message);
    c.attachmentFileLimit = formNumber(GetFormField(cgi, QStringLiteral("attachmentFileLimit")),
                                       QStringLiteral("number of files per message"), LongMin, LongMax, message);
    // Commas are taken out before the number is read, so a size typed as "50,000" is read as
    // 50000.
    c.attachmentSizeLimit = formNumber(GetFormField(cgi, QStringLiteral("attachmentSizeLimit")).remove(QLatin1Char(',')),
                                       QStringLiteral("size limit per file"), LongMin, LongMax, message);

    c.autoVerify = filled(cgi, "autoVerify");
    c.isPrivate = filled(cgi, "isPrivate");
    c.readOnly = filled(cgi, "readOnly");
    c.spellChecking = filled(cgi, "spellChecking");
    c.activeLinks = filled(cgi, "activeLinks");
    c.activeImages = filled(cgi, "activeImages");
    // The form's chat box is "chat"; "chatAllowed", the edit form's name, is read too.
    c.chat = filled(cgi, "chat") || filled(cgi, "chatAllowed");
    c.chatActiveLinks = filled(cgi, "chatActiveLinks");
    c.chatActiveImages = filled(cgi, "chatActiveImages");
    c.chatLogging = filled(cgi, "chatLogging");
    c.attachments = filled(cgi, "attachments");
    c.subscribe = filled(cgi, "subscribe");

    // The list name is checked in the form in which it is stored.
    if (cgi.authMode != 2 || c.subscribe)
        c.listName = StoredListName(GetFormField(cgi, QStringLiteral("listName")));
    // An empty list name is accepted as long as subscribing is off. The lookup for a name already
    // taken comes last, so it is made only for a name whose characters passed.
    if (c.subscribe && c.listName.isEmpty())
        message = ListNameMessage;
    else if (!c.listName.isEmpty() && !ListNameChars(c.listName))
        message = ListCharsMessage;
    else if (!c.listName.isEmpty() && ListNameTaken(c.listName, 0))
        message = UniqueListMessage;

    c.chatChannel = StoredChannelName(GetFormField(cgi, QStringLiteral("chatChannel")));
    if (c.chat && board.chatMode == 1 && c.chatChannel.isEmpty())
        message = ChannelMessage;

    // No value from ModeratorChoices is a failed check, while an empty list is a valid choice and
    // gives an unmoderated conference.
    if (cgi.authMode != 2) {
        const std::optional<QList<qint32>> mods = ModeratorChoices(cgi);
        if (!mods)
            message = ModeratorMessage;
        else
            c.moderators = *mods;
        c.moderated = !c.moderators.isEmpty();
    } else {
        // A board without login has no user rows to give the right to.
        c.moderated = !GetFormField(cgi, QStringLiteral("moderators")).isEmpty();
    }
    return message;
}

void sendForm(CGI& cgi, const CBoard& board, const CUser& user, const QString& message)
{
    const QString path = GetHTMLFile(cgi, QStringLiteral("CONFADD.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    CutChatSections(text, board.chatMode, true);
    // The marks go into the template before its macros are filled, so the same words inside the
    // message or the moderator options are not changed.
    if (!message.isEmpty())
        ReplaceStr(text, QStringLiteral("Required field"), QStringLiteral("<< Required field"));
    cgi.SendLine(FillTemplate(cgi, text,
                              {{QStringLiteral("<PX-MESSAGE>"), message},
                               {QStringLiteral("<PX-OPTIONS>"), ModeratorOptions(user.boardId, {}, false)}}));
}

void sendSummary(CGI& cgi, CBoard& board, const NewConference& c, const QString& text)
{
    // Texts that a user typed are escaped here, one by one. The two archive values are shown only
    // as set or not, so 30 days gives "Yes" and 0 gives "No", while the attachment limits are
    // shown as numbers.
    TemplateValues values = {
        {QStringLiteral("<PX-NEW_NAME>"), HtmlEscape(c.name)},
        {QStringLiteral("<PX-NEW_DESCRIPTION>"), HtmlEscape(c.description)},
        {QStringLiteral("<PX-NEW_ARCHIVETHRESHOLD>"), yesNo(c.archiveThreshold != 0)},
        {QStringLiteral("<PX-NEW_ARCHIVEDAYS>"), yesNo(c.archiveDays != 0)},
        {QStringLiteral("<PX-NEW_AUTOVERIFY>"), yesNo(c.autoVerify)},
        {QStringLiteral("<PX-NEW_MODERATED>"), yesNo(c.moderated)},
        {QStringLiteral("<PX-NEW_ISPRIVATE>"), yesNo(c.isPrivate)},
        {QStringLiteral("<PX-NEW_READONLY>"), yesNo(c.readOnly)},
        {QStringLiteral("<PX-NEW_SPELLCHECKING>"), yesNo(c.spellChecking)},
        {QStringLiteral("<PX-NEW_ACTIVELINKS>"), yesNo(c.activeLinks)},
        {QStringLiteral("<PX-NEW_ACTIVEIMAGES>"), yesNo(c.activeImages)},
        {QStringLiteral("<PX-NEW_Attachments>"), yesNo(c.attachments)},
        {QStringLiteral("<PX-NEW_AttachmentFileLimit>"), QString::number(c.attachmentFileLimit)},
        {QStringLiteral("<PX-NEW_AttachmentSizeLimit>"), QString::number(c.attachmentSizeLimit)},
        {QStringLiteral("<PX-NEW_Subscribe>"), yesNo(c.subscribe)},
        {QStringLiteral("<PX-NEW_ListName>"), c.listName.isEmpty() ? QStringLiteral("&nbsp;") : HtmlEscape(c.listName)}};
    const QStringList chatDetails = {QStringLiteral("<PX-NEW_CHATACTIVELINKS>"), QStringLiteral("<PX-NEW_CHATACTIVEIMAGES>"),
                                     QStringLiteral("<PX-NEW_CHATLOGGING>")};
    // Paired by index with the tags in `chatDetails`, so both lists must keep the same order and
    // length.
    const bool details[] = {c.chatActiveLinks, c.chatActiveImages, c.chatLogging};
    // With chat on in mode 1 the summary shows the channel, as in "Yes (lobby)"; with chat off, or
    // in mode 0, it shows "No". In all these cases the three details are "N/A", and only mode 2
    // shows their own values.
    if (!c.chat || board.chatMode == 0 || board.chatMode == 1) {
        values.emplace_back(QStringLiteral("<PX-NEW_CHAT>"),
                            c.chat && board.chatMode == 1 ? QStringLiteral("Yes (") + HtmlEscape(c.chatChannel) + QLatin1Char(')')
                                                          : QStringLiteral("No"));
        for (const QString& tag : chatDetails)
            values.emplace_back(tag, QStringLiteral("N/A"));
    } else if (board.chatMode == 2) {
        values.emplace_back(QStringLiteral("<PX-NEW_CHAT>"), QStringLiteral("Yes"));
        for (int i = 0; i < chatDetails.size(); ++i)
            values.emplace_back(chatDetails[i], yesNo(details[i]));
    }
    cgi.SendLine(FillTemplate(cgi, text, values));
}

}   // namespace

void AddConference(CGI& cgi)
{
    CUser* user = cgi.currentUser.get();
    CBoard* board = oCatalog ? oCatalog->board(cgi.currentBoardId) : nullptr;
    // The new conference goes on the user's current board: only its
    // managers and the system administrators may add one.
    if (!user || !board || user->boardId != cgi.currentBoardId || !(user->isSysAdmin || user->isManager)) {
        Refuse(cgi);
        return;
    }
    const QString cmd = cgi.queryString.toUpper();
    // The form is shown to anyone who may add; storing one needs this
    // server's own form.
    if (!cmd.isEmpty() && !RequireChange(cgi))
        return;
    NewConference c;
    // An empty message also results when there was no submission to check, which is why `cmd` is
    // tested again before anything is stored.
    const QString message = cmd.isEmpty() ? QString() : readSubmission(cgi, *board, *user, c);

    cgi.SendHeader();
    if (cmd.isEmpty() || !message.isEmpty()) {
        sendForm(cgi, *board, *user, message);
        return;
    }

    // Without the summary template nothing is stored.
    const QString path = GetHTMLFile(cgi, QStringLiteral("confadded.html"), true);
    if (path.isEmpty())
        return;
    const QString text = ReadFile(cgi, path);

    // The order matters: the board is rebuilt from the database, so the conference has to be
    // stored first. The summary afterwards needs only `c` and the template text read above, not
    // the rebuilt catalogue.
    StoreNewConference(c);
    reloadBoard(*board);
    ForgetCachedUsers(QSet<qint32>(c.moderators.begin(), c.moderators.end()));

    QString line = QStringLiteral("added new conference: ") + c.name;
    cgi.LogActivity(line);
    sendSummary(cgi, *board, c, text);
}

// Returns the id of the new conference, or 0 when none was added. A RuntimeError on the way is
// logged and also ends in 0, so the caller does not have to catch it.
qint32 CreateFirstConference(qint32 creatorId)
{
    try {
        if (!oDatabase || creatorId <= 0)
            return 0;
        RecordsetPtr board = oDatabase->Query(QStringLiteral("GetBoardById"), 1);
        RecordsetPtr existing = oDatabase->Query(QStringLiteral("ListForums"), 1);
        // The two tests run opposite ways: the board's row must be there, but the list of its
        // conferences must be at its end at once. A board that already has one is left as it is,
        // so a repeated call adds no second.
        if (!board || board->eof() || !existing || !existing->eof())
            return 0;
        NewConference c;
        c.boardId = 1;
        c.creatorId = creatorId;
        // The fixed texts pass through the same cleaning as typed ones, so they are stored in the
        // same form.
        c.name = CleanInput(QuotesToApostrophes(QStringLiteral("General")));
        c.description = CleanInput(QuotesToApostrophes(QStringLiteral("Talk about anything here")));
        c.autoVerify = true;
        c.spellChecking = true;
        c.activeLinks = true;
        c.attachments = true;
        c.subscribe = true;
        c.listName = StoredListName(QStringLiteral("general"));
        // An unusable list name does not prevent the conference: it is added without one, and
        // subscribing goes off with it, since readSubmission also refuses subscribing without a
        // list name.
        if (!ListNameChars(c.listName) || ListNameTaken(c.listName, 0))
            c.listName.clear(), c.subscribe = false;
        const qint32 id = StoreNewConference(c);
        LogEvent(QStringLiteral("Added the first conference \"") + c.name + QLatin1Char('"'));
        return id;
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("CreateFirstConference"), e);
    }
    return 0;
}
