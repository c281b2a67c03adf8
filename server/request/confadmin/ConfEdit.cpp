#include "ConfAdmin.h"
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
#include "server/request/Macros.h"
#include "server/request/Templates.h"
#include "server/request/ChangeGuard.h"

#include <QMap>

using namespace confadmin;

namespace {

// The conference of a CONFEDIT/CONFEDITSAVE request: a conference of the
// request's board, which is the user's board, and a user who moderates it,
// manages the board or administers the system. Null otherwise.
struct Target {
    CBoard* board = nullptr;
    CForum* forum = nullptr;
};

Target editTarget(CGI& cgi)
{
    bool ok = false;
    const qint32 forumId = cgi.queryString.trimmed().toInt(&ok);
    CUser* user = cgi.currentUser.get();
    if (!ok || forumId <= 0 || !user || !oCatalog || user->boardId != cgi.currentBoardId)
        return {};
    CBoard* board = oCatalog->board(cgi.currentBoardId);
    CForum* forum = board ? board->forum(forumId) : nullptr;
    if (!forum)
        return {};
    if (!(user->IsModeratorOf(forumId) || user->isManager || user->isSysAdmin))
        return {};
    return {board, forum};
}

QString checked(bool b) { return b ? QStringLiteral("checked") : QString(); }

// What the edit form shows, from the conference or from a submission.
struct FormValues {
    QString message;
    qint32 forumId = 0;
    QString name, description, listName, chatChannel;
    QString options;
    QString archiveThreshold, archiveDays, attachmentFileLimit, attachmentSizeLimit;
    QMap<QString, bool> flags;   // tag name without "<PX-" and ">"
    qint64 spotMode = 0;
    QString spotPath, spotFreq;
};

const QStringList& flagTags()
{
    static const QStringList tags = {QStringLiteral("autoVerify"), QStringLiteral("isPrivate"),
                                     QStringLiteral("readOnly"), QStringLiteral("spellChecking"),
                                     QStringLiteral("subscribe"), QStringLiteral("activeLinks"),
                                     QStringLiteral("activeImages"), QStringLiteral("chatAllowed"),
                                     QStringLiteral("chatActiveLinks"), QStringLiteral("chatActiveImages"),
                                     QStringLiteral("chatLogging"), QStringLiteral("attachments")};
    return tags;
}

QString tag(const QString& name) { return QStringLiteral("<PX-") + name + QLatin1Char('>'); }

// The moderator list of the form: the not-moderated option first.
QString moderatorOptions(quint8 boardId, qint32 forumId)
{
    const QSet<qint32> mods = StoredModerators(forumId);
    const QString none = mods.isEmpty() ? QStringLiteral("<option selected value=\"0\">NOT Moderated")
                                        : QStringLiteral("<option value=\"0\">NOT Moderated");
    return none + QStringLiteral("\r\n") + ModeratorOptions(boardId, mods, true);
}

void sendEditForm(CGI& cgi, const CBoard& board, const FormValues& v, bool noAuthBlocks)
{
    const QString path = GetHTMLFile(cgi, QStringLiteral("CONFEDIT.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    CutChatSections(text, board.chatMode, false);
    if (board.chatMode != 2)
        CutBlocks(text, QStringLiteral("<px-chatspots>"), QStringLiteral("</px-chatspots>"));

    ReplaceStr(text, tag(QStringLiteral("MESSAGE")), v.message);
    ReplaceStr(text, tag(QStringLiteral("forumid")), QString::number(v.forumId));
    ReplaceStr(text, tag(QStringLiteral("forumname")), HtmlEscape(v.name));
    ReplaceStr(text, tag(QStringLiteral("forumdesc")), HtmlEscape(v.description));
    ReplaceStr(text, tag(QStringLiteral("listname")), HtmlEscape(v.listName));
    ReplaceStr(text, tag(QStringLiteral("chatchannel")), HtmlEscape(v.chatChannel));
    ReplaceStr(text, tag(QStringLiteral("OPTIONS")), v.options);
    ReplaceStr(text, tag(QStringLiteral("archiveThreshold")), v.archiveThreshold);
    ReplaceStr(text, tag(QStringLiteral("archiveDays")), v.archiveDays);
    for (const QString& name : flagTags())
        ReplaceStr(text, tag(name), checked(v.flags.value(name)));
    ReplaceStr(text, tag(QStringLiteral("attachmentFileLimit")), v.attachmentFileLimit);
    ReplaceStr(text, tag(QStringLiteral("attachmentSizeLimit")), v.attachmentSizeLimit);
    if (v.spotMode >= 0 && v.spotMode <= 2)
        for (int i = 0; i <= 2; ++i)
            ReplaceStr(text, tag(QStringLiteral("spot") + QString::number(i)), checked(v.spotMode == i));
    ReplaceStr(text, tag(QStringLiteral("chatSpotPath")), HtmlEscape(v.spotPath));
    ReplaceStr(text, tag(QStringLiteral("chatSpotFreq")), HtmlEscape(v.spotFreq));

    cgi.SendHeader();
    Macros_Color(cgi, text);
    if (noAuthBlocks)
        Macros_NoAuth(cgi, text);
    FixPath(cgi, text);
    cgi.SendLine(text);
}

bool present(const CGI& cgi, const char* field) { return FormFieldPresent(cgi, QString::fromLatin1(field)); }
bool filled(const CGI& cgi, const char* field) { return !GetFormField(cgi, QString::fromLatin1(field)).isEmpty(); }
QString field(const CGI& cgi, const char* name) { return GetFormField(cgi, QString::fromLatin1(name)); }

// A whole-number field of the save; sets the message and clears `valid`
// when it is empty, not a number or out of range.
qint32 wholeField(const QString& text, const QString& label, qint64 low, qint64 high, QString& message, bool& valid)
{
    const std::optional<qint64> v = WholeNumber(text, low, high);
    if (!v) {
        message = NumberMessage(label, low, high);
        valid = false;
        return 0;
    }
    return qint32(*v);
}

// Names typed into the edit form: at most `width` characters, two
// apostrophes in a row stored as one.
QString editText(const QString& typed, int width)
{
    return CleanInput(DxReplaceStr(typed.left(width), QStringLiteral("''"), QStringLiteral("\"")));
}

void throwOnFailure(int rc, const QString& what)
{
    if (rc != 0)
        throw RuntimeError(rc, what);
}

}   // namespace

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
    sendEditForm(cgi, *t.board, v, true);
}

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
    const bool withLogin = cgi.authMode != 2;

    QString message;
    bool valid = true;
    QString nameValue = field(cgi, "NAME");
    QString listValue = field(cgi, "listName").toLower();
    QString channelValue = field(cgi, "chatChannel").toLower();
    QString descriptionValue = field(cgi, "description");
    const bool subscribe = filled(cgi, "subscribe");

    // Every value is read and checked before anything is written.
    QString name, description, listName, channel, spotPath;
    qint32 archiveThreshold = 0, archiveDays = 0, fileLimit = 0, sizeLimit = 0, spotMode = 0;
    QList<qint32> moderators;
    if (nameValue.isEmpty()) {
        message = NameMessage;
        valid = false;
    } else {
        name = editText(nameValue, 60);
        description = editText(descriptionValue, 255);
        archiveThreshold = wholeField(field(cgi, "archiveThreshold"), QStringLiteral("Archive Threshold"), LongMin, LongMax,
                                      message, valid);
        archiveDays = wholeField(field(cgi, "archiveDays"), QStringLiteral("Archive Days"), IntegerMin, IntegerMax, message, valid);
        fileLimit = wholeField(field(cgi, "attachmentFileLimit"), QStringLiteral("number of files per message"), LongMin,
                               LongMax, message, valid);
        sizeLimit = wholeField(field(cgi, "attachmentSizeLimit").remove(QLatin1Char(',')), QStringLiteral("size limit per file"),
                               LongMin, LongMax, message, valid);
        if (withLogin) {
            listName = StoredListName(listValue);
            if (subscribe && listName.isEmpty()) {
                message = ListNameMessage;
                valid = false;
            } else if (!listName.isEmpty() && !ListNameChars(listName)) {
                message = ListCharsMessage;
                valid = false;
            } else if (!listName.isEmpty() && ListNameTaken(listName, forumId)) {
                listValue = forum.listName;
                message = UniqueListMessage;
                valid = false;
            }
        }
        channel = StoredChannelName(channelValue);
        if (filled(cgi, "chatAllowed") && board.chatMode == 1 && channel.isEmpty()) {
            message = ChannelMessage;
            valid = false;
        }
        if (board.chatMode == 2) {
            // No spot choice sent (no radio button marked) means no spots.
            const QString spots = field(cgi, "spots");
            if (!spots.trimmed().isEmpty())
                spotMode = wholeField(spots, QStringLiteral("Chat Spot setting"), 0, 255, message, valid);
            spotPath = Paths::fromWindows(field(cgi, "chatSpotPath").trimmed());
            if (!SpotPathAllowed(spotPath)) {
                message = SpotPathMessage;
                valid = false;
            }
        }
        if (withLogin) {
            const std::optional<QList<qint32>> mods = ModeratorChoices(cgi);
            if (mods) {
                moderators = *mods;
            } else {
                message = ModeratorMessage;
                valid = false;
            }
        }
    }

    if (valid) {
        const auto bit = [](bool b) { return b ? 1 : 0; };
        const bool autoVerify = filled(cgi, "autoVerify");
        const bool isPrivate = present(cgi, "isPrivate"), readOnly = present(cgi, "readOnly");
        const bool spellChecking = present(cgi, "spellChecking"), subscribed = present(cgi, "subscribe");
        const bool activeLinks = present(cgi, "activeLinks"), activeImages = present(cgi, "activeImages");
        const bool chatAllowed = present(cgi, "chatAllowed"), chatActiveLinks = present(cgi, "chatActiveLinks");
        const bool chatActiveImages = present(cgi, "chatActiveImages"), chatLogging = present(cgi, "chatLogging");
        const bool attachments = present(cgi, "attachments");
        const qint64 spotFreq = LeadingNumber(field(cgi, "chatSpotFreq"));
        const bool spotFreqValid = spotFreq >= 1 && spotFreq <= 255;
        const bool makeModerated = withLogin && !moderators.isEmpty() && !forum.moderated;

        QList<ConferenceColumn> columns;
        const auto set = [&](const char* column, const QVariant& value) {
            columns.append({QString::fromLatin1(column), value});
        };
        set("Name", name);
        if (withLogin)
            set("ListName", listName);
        set("Description", description);
        set("ArchiveThreshold", archiveThreshold);
        set("ArchiveDays", archiveDays);
        set("AutoVerify", autoVerify ? -1 : 0);
        set("Private", bit(isPrivate));
        if (withLogin)
            set("ReadOnly", bit(readOnly));
        set("SpellChecking", bit(spellChecking));
        set("Subscribe", bit(subscribed));
        set("ActiveLinks", bit(activeLinks));
        set("ActiveImages", bit(activeImages));
        if (board.chatMode == 1)
            set("ChatChannel", channel);
        if (board.chatMode > 0)
            set("Chat", bit(chatAllowed));
        if (board.chatMode == 2) {
            set("ChatActiveLinks", bit(chatActiveLinks));
            set("ChatActiveImages", bit(chatActiveImages));
            set("ChatLogging", bit(chatLogging));
            set("ChatSpotMode", spotMode);
            set("ChatSpotPath", spotPath);
            if (spotFreqValid)
                set("ChatSpotFreq", int(spotFreq));
        }
        set("Attachments", bit(attachments));
        set("AttachmentFileLimit", fileLimit);
        set("AttachmentSizeLimit", sizeLimit);
        if (makeModerated)
            set("Moderated", 1);

        // The settings and the moderators change together or not at all.
        const QSet<qint32> before = withLogin ? StoredModerators(forumId) : QSet<qint32>();
        TransactionGuard transaction(*oDatabase);
        if (!transaction.active())
            throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The conference could not be saved: no transaction could be started"));
        {
            throwOnFailure(UpdateConference(*oDatabase, forumId, columns), QStringLiteral("The conference could not be saved"));
            if (withLogin) {
                throwOnFailure(RemoveModerators(*oDatabase, forumId), QStringLiteral("The moderators could not be saved"));
                for (qint32 id : moderators)
                    throwOnFailure(AddModerator(*oDatabase, id, forumId), QStringLiteral("The moderators could not be saved"));
            }
            if (!transaction.commit())
                throw RuntimeError(ErrNo::DbTransaction, QStringLiteral("The conference could not be saved"));
        }

        // The conference object follows the stored row.
        forum.name = name;
        if (withLogin)
            forum.listName = listName;
        forum.description = description;
        forum.archiveThreshold = archiveThreshold;
        forum.archiveDays = qint16(archiveDays);
        forum.autoVerify = autoVerify;
        forum.isPrivate = isPrivate;
        if (withLogin)
            forum.readOnly = readOnly;
        forum.spellChecking = spellChecking;
        forum.subscribe = subscribed;
        forum.activeLinks = activeLinks;
        forum.activeImages = activeImages;
        if (board.chatMode == 1) {
            // The old channel leaves the chat server under its old
            // settings; the new one is registered under the new ones.
            try {
                if (!forum.chatChannel.isEmpty() && forum.chatChannel != channel)
                    forum.DropChannel();
                forum.chatAllowed = chatAllowed;
                forum.chatChannel = channel;
                forum.RegisterChannel(cgi.currentBoardAlias);
            } catch (const RuntimeError& e) {
                forum.chatAllowed = chatAllowed;
                forum.chatChannel = channel;
                LogError(QStringLiteral("PX_ConfEditSave"), e);
            }
        } else if (board.chatMode > 0) {
            forum.chatAllowed = chatAllowed;
        }
        if (board.chatMode == 2) {
            forum.chatActiveLinks = chatActiveLinks;
            forum.chatActiveImages = chatActiveImages;
            forum.chatLogging = chatLogging;
            forum.chatSpotMode = quint8(spotMode);
            forum.chatSpotPath = spotPath;
            if (forum.chatSpotMode > 0 && !SpotPathExists(spotPath))
                message += SpotPathWarning;
            if (spotFreqValid)
                forum.chatSpotFreq = qint32(spotFreq);
            else
                message += SpotFreqWarning;
        }
        forum.attachments = attachments;
        forum.attachmentFileLimit = fileLimit;
        forum.attachmentSizeLimit = sizeLimit;
        if (makeModerated)
            forum.moderated = true;

        if (withLogin) {
            // Everybody who gained or lost the right, and the editor,
            // has his rights read again on his next request.
            const QSet<qint32> after(moderators.begin(), moderators.end());
            ForgetCachedUsers((before - after) + (after - before));
            const QString login = cgi.currentUser->authUser;
            if (oCatalog && !login.isEmpty() && oCatalog->users.contains(login))
                oCatalog->users.remove(login);
        }
        nameValue = name;
        if (withLogin)
            listValue = listName;
        if (board.chatMode == 1)
            channelValue = channel;
        descriptionValue = description;
        message += SavedMessage;
    }

    FormValues v;
    v.message = message;
    v.forumId = forumId;
    v.name = nameValue;
    v.description = descriptionValue;
    v.listName = listValue;
    v.chatChannel = channelValue;
    v.options = moderatorOptions(cgi.currentUser->boardId, forumId);
    v.archiveThreshold = QString::number(LeadingNumber(field(cgi, "archiveThreshold")));
    v.archiveDays = QString::number(LeadingNumber(field(cgi, "archiveDays")));
    v.attachmentFileLimit = QString::number(LeadingNumber(field(cgi, "attachmentFileLimit")));
    v.attachmentSizeLimit = QString::number(LeadingNumber(field(cgi, "attachmentSizeLimit").remove(QLatin1Char(','))));
    for (const QString& name : flagTags())
        v.flags.insert(name, !GetFormField(cgi, name).isEmpty());
    const QString spots = field(cgi, "spots");
    v.spotMode = spots.trimmed().isEmpty() ? 0 : LeadingNumber(spots);
    v.spotPath = field(cgi, "chatSpotPath");
    v.spotFreq = field(cgi, "chatSpotFreq");
    sendEditForm(cgi, board, v, false);
}
