/*
 * Shows the settings form of a conference and saves what comes back. Both pages first resolve the
 * request through editTarget, which yields a conference only to a user with rights on it.
 * PX_ConfEdit fills a FormValues from the conference object in memory. PX_ConfEditSave reads and
 * checks the submission, writes the row and the moderators in one transaction, and only then
 * changes that object, the chat registration and the user cache. Both end in sendEditForm, so a
 * rejected form comes back with the typed values and a message.
 */
#include "ConfAdmin.h"
#include "ConfEditForm.h"
#include "ConferenceProperties.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/Templates.h"
#include "server/request/ChangeGuard.h"

#include <QMap>

using namespace confadmin;

namespace {

// The conference of a CONFEDIT/CONFEDITSAVE request: a conference of the
// request's board, which is the user's board, and a user who moderates it,
// manages the board or administers the system. Null otherwise.
struct Target {
    // Both pointers are set or both are null, so callers test only `forum`. They point into the
    // catalogue and are not freed here.
    CBoard* board = nullptr;
    CForum* forum = nullptr;
};

// The id is looked up through the user's own board, so the id of another board's conference gives
// the same empty result as an unknown one.
Target editTarget(CGI& cgi)
{
    bool ok = false;
    // The whole query string has to be the number: "12" is accepted, "12abc" leaves `ok` false,
    // and zero or a negative id is turned away below.
    const qint32 forumId = cgi.queryString.trimmed().toInt(&ok);
    CUser* user = cgi.currentUser.get();
    if (!ok || forumId <= 0 || !user || !oCatalog || user->boardId != cgi.currentBoardId)
        return {};
    CBoard* board = oCatalog->board(cgi.currentBoardId);
    CForum* forum = board ? board->forum(forumId) : nullptr;
    if (!forum)
        return {};
    // This check covers showing and saving alike, since both pages come through here. Being a
    // moderator counts for this one conference only, while the other two flags do not depend on
    // the conference.
    if (!(user->IsModeratorOf(forumId) || user->isManager || user->isSysAdmin))
        return {};
    return {board, forum};
}

// HTML marks a check box or radio button by the mere presence of this word, so the unmarked state
// must be empty text and not a value such as "0".
QString checked(bool b) { return b ? QStringLiteral("checked") : QString(); }

// What the edit form shows, from the conference or from a submission.
struct FormValues {
    // This text and `options` go into the page as finished HTML and are not escaped again. The
    // names, the channel and the spot texts are held raw and escaped in sendEditForm.
    QString message;
    qint32 forumId = 0;
    QString name, description, listName, chatChannel;
    QString options;
    // Inserted without escaping, because both pages make these four with QString::number.
    QString archiveThreshold, archiveDays, attachmentFileLimit, attachmentSizeLimit;
    // A name missing from the map shows as an unmarked box, so the keys must be spelled as in
    // ConfEditFlagTags.
    QMap<QString, bool> flags;   // tag name without "<PX-" and ">"
    // Wide enough for whatever LeadingNumber returns, because a rejected form can carry a number
    // that was never range-checked.
    qint64 spotMode = 0;
    QString spotPath, spotFreq;
};

QString tag(const QString& name) { return QStringLiteral("<PX-") + name + QLatin1Char('>'); }

// The moderator list of the form: the not-moderated option first.
QString moderatorOptions(quint8 boardId, qint32 forumId)
{
    // Read from the database and not from the conference object, so after a save the list shows
    // what was really stored.
    const QSet<qint32> mods = StoredModerators(forumId);
    const QString none = mods.isEmpty() ? QStringLiteral("<option selected value=\"0\">NOT Moderated")
                                        : QStringLiteral("<option value=\"0\">NOT Moderated");
    return none + QStringLiteral("\r\n") + ModeratorOptions(boardId, mods, true);
}

// Sections are cut and markers removed on the bare template, before any value is filled in, so
// texts typed by users are not searched for markers.
void sendEditForm(CGI& cgi, const CBoard& board, const FormValues& v)
{
    const QString path = GetHTMLFile(cgi, QStringLiteral("CONFEDIT.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    // The sections the board's chat mode keeps lose their markers, which
    // are no tags with a value.
    CutChatSections(text, board.chatMode, true);
    // The spot settings exist only in chat mode 2. In the other modes the block goes together with
    // its contents; in mode 2 only its two markers go.
    if (board.chatMode != 2) {
        CutBlocks(text, QStringLiteral("<px-chatspots>"), QStringLiteral("</px-chatspots>"));
    } else {
        ReplaceStr(text, QStringLiteral("<px-chatspots>"), QString());
        ReplaceStr(text, QStringLiteral("</px-chatspots>"), QString());
    }

    // The links to the members of a private conference.
    if (v.flags.value(QStringLiteral("isPrivate"))) {
        ReplaceStr(text, QStringLiteral("<private>"), QString());
        ReplaceStr(text, QStringLiteral("</private>"), QString());
    } else {
        CutBlocks(text, QStringLiteral("<private>"), QStringLiteral("</private>"));
    }

    TemplateValues values = {{tag(QStringLiteral("MESSAGE")), v.message},
                             {tag(QStringLiteral("forumid")), QString::number(v.forumId)},
                             {tag(QStringLiteral("forumname")), HtmlEscape(v.name)},
                             {tag(QStringLiteral("forumdesc")), HtmlEscape(v.description)},
                             {tag(QStringLiteral("listname")), HtmlEscape(v.listName)},
                             {tag(QStringLiteral("chatchannel")), HtmlEscape(v.chatChannel)},
                             {tag(QStringLiteral("OPTIONS")), v.options},
                             {tag(QStringLiteral("archiveThreshold")), v.archiveThreshold},
                             {tag(QStringLiteral("archiveDays")), v.archiveDays}};
    // The flag tags come from the same list that reads the submission, so a new check box has to
    // be added there to be shown as well as read.
    for (const QString& name : ConfEditFlagTags())
        values.emplace_back(tag(name), checked(v.flags.value(name)));
    values.emplace_back(tag(QStringLiteral("attachmentFileLimit")), v.attachmentFileLimit);
    values.emplace_back(tag(QStringLiteral("attachmentSizeLimit")), v.attachmentSizeLimit);
    // One tag for each radio button: with `spotMode` 1, "spot1" becomes "checked" while "spot0"
    // and "spot2" become empty. A mode above 2 marks none of them.
    for (int i = 0; i <= 2; ++i)
        values.emplace_back(tag(QStringLiteral("spot") + QString::number(i)), checked(v.spotMode == i));
    values.emplace_back(tag(QStringLiteral("chatSpotPath")), HtmlEscape(v.spotPath));
    values.emplace_back(tag(QStringLiteral("chatSpotFreq")), HtmlEscape(v.spotFreq));

    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, text, values));
}

// Turns the return code of a database call into an exception, so that storeConfEdit leaves before
// its commit at the first failing step.
void throwOnFailure(int rc, const QString& what)
{
    if (rc != 0)
        throw RuntimeError(rc, what);
}

// Stores the settings and the moderators together, or nothing of them.
void storeConfEdit(qint32 forumId, const QList<ConferenceColumn>& columns, const QList<qint32>& moderators,
                   bool withLogin)
{
    TransactionGuard transaction(*oDatabase);
    if (!transaction.active())
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The conference could not be saved: no transaction could be started"));
    // The code is checked before the moderators are touched, so a failing update ends the save
    // here.
    throwOnFailure(UpdateConference(*oDatabase, forumId, columns), QStringLiteral("The conference could not be saved"));
    // Without logins the moderator rows stay as they are; the empty list passed in that case must
    // not be taken as a wish to remove them.
    if (withLogin) {
        // The stored set is replaced as a whole: all rows go, then one is added for each chosen
        // id. ModeratorChoices has already dropped repeated ids, so no pair is added twice. An
        // empty list leaves the conference without moderators.
        throwOnFailure(RemoveModerators(*oDatabase, forumId), QStringLiteral("The moderators could not be saved"));
        for (qint32 id : moderators)
            throwOnFailure(AddModerator(*oDatabase, id, forumId), QStringLiteral("The moderators could not be saved"));
    }
    // A failed commit has to throw, because the caller changes the conference object as soon as
    // this function returns.
    if (!transaction.commit())
        throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The conference could not be saved"));
}

// The conference object follows the stored row. Returns the warnings about
// chat spot settings that were stored all the same.
QString applyConfEdit(CGI& cgi, const CBoard& board, CForum& forum, const ConfEditValues& v, bool withLogin,
                      bool makeModerated)
{
    // Called only after the commit. The conditions on logins and chat mode mirror those in
    // ConfEditColumns; a setting added to one place must be added to the other, or memory and row
    // drift apart.
    QString warnings;
    forum.name = v.name;
    if (withLogin)
        forum.listName = v.listName;
    forum.description = v.description;
    forum.archiveThreshold = v.archiveThreshold;
    // The narrowing relies on the range check that CheckConfEdit made against IntegerMin and
    // IntegerMax.
    forum.archiveDays = qint16(v.archiveDays);
    forum.autoVerify = v.autoVerify;
    forum.isPrivate = v.isPrivate;
    if (withLogin)
        forum.readOnly = v.readOnly;
    forum.spellChecking = v.spellChecking;
    forum.subscribe = v.subscribe;
    forum.activeLinks = v.activeLinks;
    forum.activeImages = v.activeImages;
    if (board.chatMode == 1) {
        // The old channel leaves the chat server under its old settings; the
        // new one is registered under the new ones.
        try {
            // Going from "news" to "talk" drops "news" first. An unchanged name is not dropped,
            // only registered again with the new settings.
            if (!forum.chatChannel.isEmpty() && forum.chatChannel != v.channel)
                forum.DropChannel();
            forum.chatAllowed = v.chatAllowed;
            forum.chatChannel = v.channel;
            forum.RegisterChannel(cgi.currentBoardAlias);
        } catch (const RuntimeError& e) {
            // DropChannel may have thrown before the two assignments above, so they are repeated.
            // The row is already committed, and a chat failure is therefore logged and does not
            // undo the save.
            forum.chatAllowed = v.chatAllowed;
            forum.chatChannel = v.channel;
            LogError(QStringLiteral("PX_ConfEditSave"), e);
        }
    } else if (board.chatMode > 0) {
        // Reached in chat mode 2, which has the switch but no channel to register.
        forum.chatAllowed = v.chatAllowed;
    }
    if (board.chatMode == 2) {
        forum.chatActiveLinks = v.chatActiveLinks;
        forum.chatActiveImages = v.chatActiveImages;
        forum.chatLogging = v.chatLogging;
        // The cast loses nothing, as the check accepts only 0 to 255.
        forum.chatSpotMode = quint8(v.spotMode);
        forum.chatSpotPath = v.spotPath;
        // The path matters only when spots are switched on. An empty path counts as not existing
        // and brings the warning too.
        if (forum.chatSpotMode > 0 && !SpotPathExists(v.spotPath))
            warnings += SpotPathWarning;
        // An entry such as "0" or "300" leaves `spotFreq` unset. The object then keeps its old
        // frequency, just as the row does, because ConfEditColumns leaves that column out.
        if (v.spotFreq)
            forum.chatSpotFreq = *v.spotFreq;
        else
            warnings += SpotFreqWarning;
    }
    forum.attachments = v.attachments;
    forum.attachmentFileLimit = v.fileLimit;
    forum.attachmentSizeLimit = v.sizeLimit;
    // The flag is only ever switched on here; saving with no moderators does not clear it.
    if (makeModerated)
        forum.moderated = true;
    return warnings;
}

// Everybody who gained or lost the moderator's right, and the editor, has
// his rights read again on his next request.
void forgetChangedRights(CGI& cgi, const QSet<qint32>& before, const QList<qint32>& moderators)
{
    const QSet<qint32> after(moderators.begin(), moderators.end());
    // Takes those in exactly one of the two sets: with 3 and 5 before and 5 and 8 after, users 3
    // and 8 are forgotten and 5 stays cached.
    ForgetCachedUsers((before - after) + (after - before));
    // The editor is removed by login name even if his own rights did not change.
    const QString login = cgi.currentUser->authUser;
    if (oCatalog && !login.isEmpty() && oCatalog->users.contains(login))
        oCatalog->users.remove(login);
}

// The form as it was sent, with the message; the texts of a saved form as
// they were stored.
FormValues submittedForm(const ConfEditFields& f, const ConfEditCheck& check, const CForum& forum, int chatMode,
                         bool withLogin, bool saved)
{
    FormValues v;
    v.message = check.message;
    v.forumId = forum.forumId;
    v.name = saved ? check.values.name : f.name;
    v.description = saved ? check.values.description : f.description;
    // A taken name is replaced by the conference's current one, while any other rejected name
    // comes back as typed for correction.
    v.listName = saved && withLogin ? check.values.listName : check.listNameTaken ? forum.listName
                                                                                  : f.listName;
    v.chatChannel = saved && chatMode == 1 ? check.values.channel : f.chatChannel;
    // Shown as the number that can be read from the entry, even after a rejection: "30 days" comes
    // back as 30 and "abc" as 0.
    v.archiveThreshold = QString::number(LeadingNumber(f.archiveThreshold));
    v.archiveDays = QString::number(LeadingNumber(f.archiveDays));
    v.attachmentFileLimit = QString::number(LeadingNumber(f.attachmentFileLimit));
    // Commas have to go first, because LeadingNumber stops at the first one and would turn "1,000"
    // into 1.
    v.attachmentSizeLimit = QString::number(LeadingNumber(QString(f.attachmentSizeLimit).remove(QLatin1Char(','))));
    for (const QString& name : ConfEditFlagTags())
        v.flags.insert(name, f.filled.value(name));
    v.spotMode = f.spots.trimmed().isEmpty() ? 0 : LeadingNumber(f.spots);
    v.spotPath = f.chatSpotPath;
    v.spotFreq = f.chatSpotFreq;
    return v;
}

}   // namespace

// Reads the settings from the object in the catalogue; only the moderator list comes from the
// database.
void PX_ConfEdit(CGI& cgi)
{
    if (cgi.queryString.isEmpty())
        return;
    const Target t = editTarget(cgi);
    if (!t.forum) {
        Refuse(cgi);
        return;
    }
    const CForum& f = *t.forum;
    FormValues v;
    v.forumId = f.forumId;
    v.name = f.name;
    v.description = f.description;
    v.listName = f.listName;
    v.chatChannel = f.chatChannel;
    v.options = moderatorOptions(cgi.currentUser->boardId, f.forumId);
    v.archiveThreshold = QString::number(f.archiveThreshold);
    v.archiveDays = QString::number(f.archiveDays);
    v.flags = {{QStringLiteral("autoVerify"), f.autoVerify}, {QStringLiteral("isPrivate"), f.isPrivate}, {QStringLiteral("readOnly"), f.readOnly}, {QStringLiteral("spellChecking"), f.spellChecking}, {QStringLiteral("subscribe"), f.subscribe}, {QStringLiteral("activeLinks"), f.activeLinks}, {QStringLiteral("activeImages"), f.activeImages}, {QStringLiteral("chatAllowed"), f.chatAllowed}, {QStringLiteral("chatActiveLinks"), f.chatActiveLinks}, {QStringLiteral("chatActiveImages"), f.chatActiveImages}, {QStringLiteral("chatLogging"), f.chatLogging}, {QStringLiteral("attachments"), f.attachments}};
    v.attachmentFileLimit = QString::number(f.attachmentFileLimit);
    v.attachmentSizeLimit = QString::number(f.attachmentSizeLimit);
    v.spotMode = f.chatSpotMode;
    v.spotPath = f.chatSpotPath;
    v.spotFreq = QString::number(f.chatSpotFreq);
    sendEditForm(cgi, *t.board, v);
}

// Nothing is changed until the whole form has passed. A failed check skips the storing block and
// falls through to the same form with the message.
void PX_ConfEditSave(CGI& cgi)
{
    if (!RequireChange(cgi))
        return;
    if (cgi.queryString.isEmpty()) {
        SendNoResponse(cgi);
        return;
    }
    const Target t = editTarget(cgi);
    if (!t.forum) {
        Refuse(cgi);
        return;
    }
    CBoard& board = *t.board;
    CForum& forum = *t.forum;
    const qint32 forumId = forum.forumId;
    ConfEditRules rules;
    // When this is false, the list name, the read-only flag and the moderators are neither checked
    // nor stored.
    rules.withLogin = cgi.authMode != 2;
    rules.chatMode = board.chatMode;
    // The conference's own id is excluded, or saving with an unchanged list name would be refused
    // as taken.
    rules.listNameTaken = [forumId](const QString& stored) { return ListNameTaken(stored, forumId); };

    // Every value is read and checked before anything is written.
    const ConfEditFields fields = ReadConfEditFields(cgi, rules.withLogin);
    ConfEditCheck check = CheckConfEdit(fields, rules);
    if (check.valid) {
        const ConfEditValues& v = check.values;
        // Choosing the first moderators also makes the conference moderated. The flag is worked
        // out once, so that the row and the object get the same answer.
        const bool makeModerated = rules.withLogin && !v.moderators.isEmpty() && !forum.moderated;
        // Must be read before storeConfEdit replaces the rows; afterwards nobody could be
        // recognised as having lost the right.
        const QSet<qint32> before = rules.withLogin ? StoredModerators(forumId) : QSet<qint32>();
        storeConfEdit(forumId, ConfEditColumns(v, rules, makeModerated), v.moderators, rules.withLogin);
        // The message of a valid check is empty, so the page shows any warnings first and then the
        // confirmation.
        check.message += applyConfEdit(cgi, board, forum, v, rules.withLogin, makeModerated);
        if (rules.withLogin)
            forgetChangedRights(cgi, before, v.moderators);
        check.message += SavedMessage;
    }

    FormValues form = submittedForm(fields, check, forum, board.chatMode, rules.withLogin, check.valid);
    // Built after the save and from the stored rows. On a rejected form it therefore shows the
    // moderators still in force, not those just picked.
    form.options = moderatorOptions(cgi.currentUser->boardId, forumId);
    sendEditForm(cgi, board, form);
}
