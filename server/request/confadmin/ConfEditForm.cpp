/*
 * Turns a submitted conference settings form into checked values and then into database columns.
 * ReadConfEditFields copies the fields out of the request, CheckConfEdit judges them under the
 * rules of the board and fills ConfEditValues, and ConfEditColumns lists what is to be written.
 * None of the three writes anything; the only outside question is the list name lookup passed in
 * with the rules. The values may be used for storing only if the check ended valid.
 */
#include "ConfEditForm.h"
#include "ConferenceProperties.h"
#include "common/Paths.h"
#include "common/Text.h"
#include "common/WholeNumber.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"

namespace confadmin {

namespace {

// A whole-number field (a fraction rounded); sets the message and clears
// `valid` when it is empty, not a number or out of range.
qint32 wholeField(const QString& text, const QString& label, qint64 low, qint64 high, ConfEditCheck& check)
{
    // The bounds must lie within 32 bits, as the result is cast to qint32 below. After a failure
    // the returned 0 is only a filler, kept from being stored by the cleared `valid`.
    const std::optional<qint64> v = WholeNumber(text, low, high, NumberSyntax{.fraction = true});
    if (!v) {
        check.message = NumberMessage(label, low, high);
        check.valid = false;
        return 0;
    }
    return qint32(*v);
}

// Names typed into the form: at most `width` characters, two apostrophes in
// a row stored as one.
QString editText(const QString& typed, int width)
{
    return CleanInput(DxReplaceStr(typed.left(width), QStringLiteral("''"), QStringLiteral("\"")));
}

// Overwrites any earlier message and never sets `valid` back, so one failure is enough to reject
// the form whatever passes later.
void fail(ConfEditCheck& check, const QString& message)
{
    check.message = message;
    check.valid = false;
}

}   // namespace

const QStringList& ConfEditFlagTags()
{
    // Built once and shared by reading, checking and showing the form. The spelling must match
    // both the template's tags and the names of the form fields.
    static const QStringList tags = {QStringLiteral("autoVerify"), QStringLiteral("isPrivate"),
                                     QStringLiteral("readOnly"), QStringLiteral("spellChecking"),
                                     QStringLiteral("subscribe"), QStringLiteral("activeLinks"),
                                     QStringLiteral("activeImages"), QStringLiteral("chatAllowed"),
                                     QStringLiteral("chatActiveLinks"), QStringLiteral("chatActiveImages"),
                                     QStringLiteral("chatLogging"), QStringLiteral("attachments")};
    return tags;
}

ConfEditFields ReadConfEditFields(const CGI& cgi, bool withLogin)
{
    const auto field = [&cgi](const char* name) { return GetFormField(cgi, QString::fromLatin1(name)); };
    ConfEditFields f;
    f.name = field("NAME");
    f.description = field("description");
    // Lower-cased here already, so a rejected form also shows it in lower case.
    f.listName = field("listName").toLower();
    f.chatChannel = field("chatChannel").toLower();
    f.archiveThreshold = field("archiveThreshold");
    f.archiveDays = field("archiveDays");
    f.attachmentFileLimit = field("attachmentFileLimit");
    f.attachmentSizeLimit = field("attachmentSizeLimit");
    f.spots = field("spots");
    f.chatSpotPath = field("chatSpotPath");
    f.chatSpotFreq = field("chatSpotFreq");
    for (const QString& tag : ConfEditFlagTags()) {
        // Browsers leave an unmarked box out of the submission, so presence alone can mean
        // "marked". A field sent with an empty value is recorded as sent but not filled.
        f.sent.insert(tag, FormFieldPresent(cgi, tag));
        f.filled.insert(tag, !GetFormField(cgi, tag).isEmpty());
    }
    // Left unset without logins; CheckConfEdit looks at it only under the same condition, so unset
    // is not mistaken for malformed there.
    if (withLogin)
        f.moderators = ModeratorChoices(cgi);
    return f;
}

// An empty name or a control character returns at once; after that the checks go on past a failure
// and the last message wins. With bad archive days and a taken list name, the user sees the
// message about the list name.
ConfEditCheck CheckConfEdit(const ConfEditFields& f, const ConfEditRules& rules)
{
    ConfEditCheck check;
    if (f.name.isEmpty()) {
        fail(check, NameMessage);
        return check;
    }
    ConfEditValues& v = check.values;
    // Cut to the column width and cleaned before the control character test, so the test sees the
    // text that would be stored.
    v.name = editText(f.name, ConferenceNameWidth);
    v.description = editText(f.description, ConferenceDescriptionWidth);
    // Control characters show as nothing or as garbage, and PostgreSQL cuts
    // a text at a NUL.
    if (HasControlChar(v.name) || HasControlChar(v.description)) {
        fail(check, ControlCharMessage);
        return check;
    }
    v.archiveThreshold =
        wholeField(f.archiveThreshold, QStringLiteral("Archive Threshold"), LongMin, LongMax, check);
    v.archiveDays = wholeField(f.archiveDays, QStringLiteral("Archive Days"), IntegerMin, IntegerMax, check);
    v.fileLimit = wholeField(f.attachmentFileLimit, QStringLiteral("number of files per message"), LongMin, LongMax,
                             check);
    // Commas used for grouping are dropped first, so "1,048,576" is checked as 1048576.
    // submittedForm drops them in the same way.
    v.sizeLimit = wholeField(QString(f.attachmentSizeLimit).remove(QLatin1Char(',')),
                             QStringLiteral("size limit per file"), LongMin, LongMax, check);
    if (rules.withLogin) {
        // The checks run on the form that would be stored, not on the typed one, so the comparison
        // with other conferences is like with like. An empty name is accepted unless "subscribe"
        // is filled. The lookup comes last because it asks the database, and it is skipped if no
        // function was given.
        v.listName = StoredListName(f.listName);
        if (f.filled.value(QStringLiteral("subscribe")) && v.listName.isEmpty()) {
            fail(check, ListNameMessage);
        } else if (!v.listName.isEmpty() && !ListNameChars(v.listName)) {
            fail(check, ListCharsMessage);
        } else if (!v.listName.isEmpty() && rules.listNameTaken && rules.listNameTaken(v.listName)) {
            check.listNameTaken = true;
            fail(check, UniqueListMessage);
        }
    }
    // Worked out in every chat mode, but required and stored only in mode 1.
    v.channel = StoredChannelName(f.chatChannel);
    if (f.filled.value(QStringLiteral("chatAllowed")) && rules.chatMode == 1 && v.channel.isEmpty())
        fail(check, ChannelMessage);
    if (rules.chatMode == 2) {
        // No spot choice sent (no radio button marked) means no spots.
        if (!f.spots.trimmed().isEmpty())
            v.spotMode = wholeField(f.spots, QStringLiteral("Chat Spot setting"), 0, 255, check);
        // Converted before the check, so what is checked is also what gets stored. The check
        // applies even when no spots are chosen; an empty path passes.
        v.spotPath = Paths::fromWindows(f.chatSpotPath.trimmed());
        if (!SpotPathAllowed(v.spotPath))
            fail(check, SpotPathMessage);
    }
    if (rules.withLogin) {
        // An empty list is a valid choice and means no moderators. Only a missing one, which
        // stands for a malformed entry, rejects the form.
        if (f.moderators)
            v.moderators = *f.moderators;
        else
            fail(check, ModeratorMessage);
    }

    // The check boxes: "autoVerify" counts only with a value, the others
    // when they were sent at all.
    const auto sent = [&f](const char* tag) { return f.sent.value(QString::fromLatin1(tag)); };
    v.autoVerify = f.filled.value(QStringLiteral("autoVerify"));
    v.isPrivate = sent("isPrivate");
    v.readOnly = sent("readOnly");
    v.spellChecking = sent("spellChecking");
    v.subscribe = sent("subscribe");
    v.activeLinks = sent("activeLinks");
    v.activeImages = sent("activeImages");
    v.chatAllowed = sent("chatAllowed");
    v.chatActiveLinks = sent("chatActiveLinks");
    v.chatActiveImages = sent("chatActiveImages");
    v.chatLogging = sent("chatLogging");
    v.attachments = sent("attachments");
    // A bad frequency does not reject the form. "20" is kept; "0", "abc" and "300" leave
    // `spotFreq` unset, so the stored value stays and applyConfEdit adds a warning.
    const qint64 freq = LeadingNumber(f.chatSpotFreq);
    if (freq >= 1 && freq <= 255)
        v.spotFreq = qint32(freq);
    return check;
}

QList<ConferenceColumn> ConfEditColumns(const ConfEditValues& v, const ConfEditRules& rules, bool makeModerated)
{
    // Flags are stored as 1 or 0, except "AutoVerify", which is written as -1 when set.
    const auto bit = [](bool b) { return b ? 1 : 0; };
    QList<ConferenceColumn> columns;
    const auto set = [&columns](const char* column, const QVariant& value) {
        columns.append({QString::fromLatin1(column), value});
    };
    set("Name", v.name);
    // Left out rather than written empty, so without logins the stored name survives the save.
    if (rules.withLogin)
        set("ListName", v.listName);
    set("Description", v.description);
    set("ArchiveThreshold", v.archiveThreshold);
    set("ArchiveDays", v.archiveDays);
    set("AutoVerify", v.autoVerify ? -1 : 0);
    set("Private", bit(v.isPrivate));
    if (rules.withLogin)
        set("ReadOnly", bit(v.readOnly));
    set("SpellChecking", bit(v.spellChecking));
    set("Subscribe", bit(v.subscribe));
    set("ActiveLinks", bit(v.activeLinks));
    set("ActiveImages", bit(v.activeImages));
    // Columns of a chat mode the board does not use are omitted, so their old contents stay in the
    // row.
    if (rules.chatMode == 1)
        set("ChatChannel", v.channel);
    if (rules.chatMode > 0)
        set("Chat", bit(v.chatAllowed));
    if (rules.chatMode == 2) {
        set("ChatActiveLinks", bit(v.chatActiveLinks));
        set("ChatActiveImages", bit(v.chatActiveImages));
        set("ChatLogging", bit(v.chatLogging));
        set("ChatSpotMode", v.spotMode);
        set("ChatSpotPath", v.spotPath);
        // An absent frequency must not be written as 0; leaving the column out keeps the last
        // valid one.
        if (v.spotFreq)
            set("ChatSpotFreq", *v.spotFreq);
    }
    set("Attachments", bit(v.attachments));
    set("AttachmentFileLimit", v.fileLimit);
    set("AttachmentSizeLimit", v.sizeLimit);
    // The column is never set to 0 here, so a save cannot take moderation away.
    if (makeModerated)
        set("Moderated", 1);
    return columns;
}

}   // namespace confadmin
