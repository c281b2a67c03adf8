/*
 * Runs the conference edit form's checks without a database or a web request. The raw texts of a
 * ConfEditFields go through CheckConfEdit, whose result carries either a message or the values to
 * store, and ConfEditColumns turns those values into the columns to write. Login setting, chat
 * mode and list name lookup come in as ConfEditRules, so a test can play the part of any board.
 * The tests start from one valid form and alter it, which ties each outcome to the altered fields.
 */
#include "server/request/confadmin/ConfEditForm.h"
#include "server/request/confadmin/ConferenceProperties.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace confadmin;

namespace {

// A form that passes every check on a board with logins and chat mode 2.
ConfEditFields goodForm()
{
    ConfEditFields f;
    f.name = QStringLiteral("Tea");
    f.description = QStringLiteral("About tea");
    f.archiveThreshold = QStringLiteral("100");
    f.archiveDays = QStringLiteral("30");
    f.attachmentFileLimit = QStringLiteral("3");
    // The check accepts the thousands separators and reads this text as 1000000.
    f.attachmentSizeLimit = QStringLiteral("1,000,000");
    f.chatSpotFreq = QStringLiteral("10");
    // The moderators are optional: a list is a readable choice, while reset() in the cases below
    // stands for a malformed one.
    f.moderators = QList<qint32>{7, 9};
    return f;
}

ConfEditRules rulesFor(bool withLogin, int chatMode, QStringList taken = {})
{
    ConfEditRules r;
    r.withLogin = withLogin;
    r.chatMode = chatMode;
    // The lambda holds its own copy of the list, since the rules are stored in the case table and
    // called after the argument is gone. The comparison is exact and case-sensitive, so taken must
    // hold names in their stored form.
    r.listNameTaken = [taken](const QString& stored) { return taken.contains(stored); };
    return r;
}

TEST(ConfEditForm, ChecksEveryValueAndKeepsTheLastFailure)
{
    struct Case {
        const char* what;
        std::function<void(ConfEditFields&)> change;
        ConfEditRules rules;
        QString message;   // empty: the form is valid
        bool listNameTaken = false;
    };
    const std::vector<Case> cases = {
        {"a good form", [](ConfEditFields&) {}, rulesFor(true, 2), {}},
        {"no name", [](ConfEditFields& f) { f.name.clear(); }, rulesFor(true, 2), NameMessage},
        {"no name stops the other checks",
         [](ConfEditFields& f) {
             // An empty name must win over the bad day count: if the checks ran on, the later
             // message about the days would replace this one.
             f.name.clear();
             f.archiveDays = QStringLiteral("x");
         },
         rulesFor(true, 2), NameMessage},
        {"archive days out of range", [](ConfEditFields& f) { f.archiveDays = QStringLiteral("40000"); },
         rulesFor(true, 2), NumberMessage(QStringLiteral("Archive Days"), IntegerMin, IntegerMax)},
        {"an empty threshold", [](ConfEditFields& f) { f.archiveThreshold.clear(); }, rulesFor(true, 2),
         NumberMessage(QStringLiteral("Archive Threshold"), LongMin, LongMax)},
        {"a size limit that is no number", [](ConfEditFields& f) { f.attachmentSizeLimit = QStringLiteral("big"); },
         rulesFor(true, 2), NumberMessage(QStringLiteral("size limit per file"), LongMin, LongMax)},
        {"subscription without a list name", [](ConfEditFields& f) { f.filled[QStringLiteral("subscribe")] = true; },
         rulesFor(true, 2), ListNameMessage},
        {"without logins the list is not asked for",
         [](ConfEditFields& f) {
             // On a board with logins both changes would be refused, the first for its missing
             // list name and the second for its moderators; without logins neither is looked at.
             f.filled[QStringLiteral("subscribe")] = true;
             f.moderators.reset();
         },
         rulesFor(false, 2),
         {}},
        {"a list name that cannot be an address", [](ConfEditFields& f) { f.listName = QStringLiteral("tée"); },
         rulesFor(true, 2), ListCharsMessage},
        {"a list name of another conference", [](ConfEditFields& f) { f.listName = QStringLiteral("tea"); },
         rulesFor(true, 2, {QStringLiteral("tea")}), UniqueListMessage, true},
        {"chat allowed without a channel in chat mode 1",
         [](ConfEditFields& f) { f.filled[QStringLiteral("chatAllowed")] = true; }, rulesFor(true, 1),
         ChannelMessage},
        {"chat allowed without a channel in chat mode 2",
         [](ConfEditFields& f) { f.filled[QStringLiteral("chatAllowed")] = true; },
         rulesFor(true, 2),
         {}},
        {"a spot setting out of range", [](ConfEditFields& f) { f.spots = QStringLiteral("256"); },
         rulesFor(true, 2), NumberMessage(QStringLiteral("Chat Spot setting"), 0, 255)},
        {"a spot folder outside the templates", [](ConfEditFields& f) { f.chatSpotPath = QStringLiteral("..\\x"); },
         rulesFor(true, 2), SpotPathMessage},
        {"spot settings are not checked without built-in chat",
         [](ConfEditFields& f) {
             // Both kinds of bad value are refused in chat mode 2; in mode 1 they are ignored, so
             // leftover spot settings cannot block a save.
             f.spots = QStringLiteral("256");
             f.chatSpotPath = QStringLiteral("../x");
         },
         rulesFor(true, 1),
         {}},
        {"a malformed moderator choice", [](ConfEditFields& f) { f.moderators.reset(); }, rulesFor(true, 2),
         ModeratorMessage},
        {"several failures: the last one speaks",
         [](ConfEditFields& f) {
             // The days are checked before the moderators, so the moderator message replaces the
             // one about "x". Reordering the checks would change what the user reads.
             f.archiveDays = QStringLiteral("x");
             f.moderators.reset();
         },
         rulesFor(true, 2), ModeratorMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfEditFields f = goodForm();
        c.change(f);
        const ConfEditCheck check = CheckConfEdit(f, c.rules);
        EXPECT_EQ(check.valid, c.message.isEmpty());
        EXPECT_EQ(check.message, c.message);
        EXPECT_EQ(check.listNameTaken, c.listNameTaken);
    }
}

TEST(ConfEditForm, ValidFormGivesTheValuesAsStored)
{
    ConfEditFields f = goodForm();
    f.name = QStringLiteral("Tea ''n'' cake") + QString(60, QLatin1Char('x'));
    f.listName = QStringLiteral("tea.lovers");
    f.chatChannel = QStringLiteral("tea room");
    f.spots = QStringLiteral("2");
    f.chatSpotPath = QStringLiteral("spots\\tea");
    f.chatSpotFreq = QStringLiteral("0");   // out of range: kept as it was
    // filled and sent are separate maps: autoVerify is set in both, isPrivate only in sent and
    // readOnly in neither, and only readOnly comes out false.
    f.filled[QStringLiteral("autoVerify")] = true;
    f.sent[QStringLiteral("autoVerify")] = true;
    f.sent[QStringLiteral("isPrivate")] = true;   // a box sent empty still counts
    f.moderators = QList<qint32>{9, 7};
    int asked = 0;
    ConfEditRules rules = rulesFor(true, 2);
    // The lookup must get the name as it would be stored, without the dot, or a clash of
    // tea.lovers with tealovers would be missed. The counter shows that it is asked just once.
    rules.listNameTaken = [&asked](const QString& stored) {
        ++asked;
        EXPECT_EQ(stored, QStringLiteral("tealovers"));
        return false;
    };
    const ConfEditCheck check = CheckConfEdit(f, rules);
    ASSERT_TRUE(check.valid) << check.message.toStdString();
    const ConfEditValues& v = check.values;
    // The cut to 60 comes before the doubled quotes shrink: the 14 characters and 46 of the x's
    // are kept, then each '' becomes ', which leaves 58 characters. With the steps swapped, 48 x's
    // would remain.
    EXPECT_EQ(v.name, QStringLiteral("Tea 'n' cake") + QString(60 - 14, QLatin1Char('x')));
    EXPECT_EQ(v.listName, QStringLiteral("tealovers"));
    EXPECT_EQ(v.channel, QStringLiteral("tearoom"));
    EXPECT_EQ(v.sizeLimit, 1000000);
    EXPECT_EQ(v.spotMode, 2);
    EXPECT_EQ(v.spotPath, QStringLiteral("spots/tea"));
    EXPECT_FALSE(v.spotFreq.has_value());
    EXPECT_TRUE(v.autoVerify);
    EXPECT_TRUE(v.isPrivate);
    EXPECT_FALSE(v.readOnly);
    EXPECT_EQ(v.moderators, (QList<qint32>{9, 7}));
    EXPECT_EQ(asked, 1);
}

TEST(ConfEditForm, ColumnsFollowTheBoardsModes)
{
    ConfEditFields f = goodForm();
    // The form is captured by reference, so the change of chatSpotFreq further down shows in the
    // next call.
    const auto names = [&f](bool withLogin, int chatMode, bool makeModerated) {
        const ConfEditRules rules = rulesFor(withLogin, chatMode);
        QStringList out;
        for (const ConferenceColumn& c : ConfEditColumns(CheckConfEdit(f, rules).values, rules, makeModerated))
            out << c.column;
        return out.join(QLatin1Char(' '));
    };
    const QString common = QStringLiteral("SpellChecking Subscribe ActiveLinks ActiveImages");
    const QString tail = QStringLiteral("Attachments AttachmentFileLimit AttachmentSizeLimit");
    EXPECT_EQ(names(false, 0, false),
              QStringLiteral("Name Description ArchiveThreshold ArchiveDays AutoVerify Private ") + common + ' ' + tail);
    EXPECT_EQ(names(true, 1, true), QStringLiteral("Name ListName Description ArchiveThreshold ArchiveDays AutoVerify "
                                                   "Private ReadOnly ")
                  + common + QStringLiteral(" ChatChannel Chat ") + tail + QStringLiteral(" Moderated"));
    EXPECT_EQ(names(true, 2, false), QStringLiteral("Name ListName Description ArchiveThreshold ArchiveDays AutoVerify "
                                                    "Private ReadOnly ")
                  + common + QStringLiteral(" Chat ChatActiveLinks ChatActiveImages ChatLogging "
                                            "ChatSpotMode ChatSpotPath ChatSpotFreq ")
                  + tail);
    // 300 is out of range, so the value is absent and its column is left out, which leaves the
    // stored frequency alone.
    f.chatSpotFreq = QStringLiteral("300");
    EXPECT_FALSE(names(true, 2, false).contains(QStringLiteral("ChatSpotFreq")));
}

}   // namespace
