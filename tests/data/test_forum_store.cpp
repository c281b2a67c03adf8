/*
 * Checks that a conference's in-memory message tree stays in step with what is stored for it:
 * message rows, body files, the archive and attachments. Tests write rows first, load the tree
 * with ConfirmLoad or LoadMsgs, change it through the conference object, then compare the tree
 * with the rows and files. A reload from the store must give the same threads. The last test
 * covers creating a conference and registering its chat channel, using a link that records what is
 * sent.
 */
#include "ForumFixture.h"
#include "platform/chatlink/ChatServerLink.h"
#include "server/chat/ConfRoom.h"
#include "server/data/ChatChannels.h"
#include "server/data/User.h"

#include <QFile>
#include <QFileInfo>

namespace {

// Adds to the shared fixture a message with a body file and a view of the archive. Tests that call
// row directly get a message without a body file, which deletion treats differently.
class ForumStoreTest : public ForumFixture {
protected:
    // A message row with a body file.
    void post(qint32 id, qint32 parent, const QString& text = QStringLiteral("<p>text</p>"))
    {
        row(id, parent);
        ASSERT_TRUE(CMessage::WriteBodyFile(1, id, text));
    }
    // Gives one entry per archived row, so a list of one element proves that a message was copied
    // once. A failed query gives an empty list, the same as no copy.
    QStringList archivedBodies(qint32 id)
    {
        QStringList out;
        RecordsetPtr rs = db.ArchiveRecordset(QStringLiteral("SELECT Body FROM Messages WHERE MsgId = ?"), {id});
        for (; rs && !rs->eof(); rs->MoveNext())
            out << rs->Field(0).toString();
        return out;
    }
};

TEST_F(ForumStoreTest, DeletionRelinksRepliesAndAReloadKeepsThemAll)
{
    // T (1) with replies R (2) and S (4); R has the reply R1 (3).
    post(1, 0);
    // Deleting 2 hands its reply 3 to 1, where it goes behind the existing reply, giving {4, 3}.
    // Deleting 1 then promotes its first reply, 4, which takes 3.
    post(2, 1);
    post(3, 2);
    post(4, 1);
    forum->ConfirmLoad();

    ASSERT_TRUE(forum->DeleteMsg(2));
    EXPECT_EQ(forum->children(1), (std::vector<qint32>{4, 3}));
    EXPECT_EQ(parentRow(3), 1);

    ASSERT_TRUE(forum->DeleteMsg(1));   // S becomes the topic and takes R1
    EXPECT_EQ(forum->topics(), (std::vector<qint32>{4}));
    EXPECT_EQ(forum->children(4), (std::vector<qint32>{3}));
    EXPECT_EQ(parentRow(4), 0);
    EXPECT_EQ(parentRow(3), 4);
    // A deleted message has no row left, which parentRow shows as -1; 0 means a topic.
    EXPECT_EQ(parentRow(1), -1);

    // R1 now comes before its parent in id order and is still in the thread.
    forum->LoadMsgs(true, 0);
    EXPECT_EQ(forum->topics(), (std::vector<qint32>{4}));
    EXPECT_EQ(forum->children(4), (std::vector<qint32>{3}));
    // The next message follows the thread and not the ids, so 3 comes after 4.
    EXPECT_EQ(forum->NextMsg(4), 3);
    EXPECT_FALSE(QFileInfo::exists(CMessage::BodyFilePath(1, 1)));
    EXPECT_TRUE(QFileInfo::exists(CMessage::BodyFilePath(1, 3)));
}

TEST_F(ForumStoreTest, APromotedTopicKeepsItsPlaceAndTakesTheOtherReplies)
{
    // Topics 1, 2, 7; topic 2 has the replies 3 (with reply 4), 5 and 6.
    for (auto [id, parent] : std::vector<std::pair<qint32, qint32>>{{1, 0}, {2, 0}, {3, 2}, {4, 3}, {5, 2}, {6, 2}, {7, 0}})
        post(id, parent);
    forum->ConfirmLoad();
    ASSERT_TRUE(forum->DeleteMsg(2));
    // The first reply takes the place of the deleted topic between 1 and 7 instead of going to the
    // end.
    EXPECT_EQ(forum->topics(), (std::vector<qint32>{1, 3, 7}));
    // Message 3 keeps its own reply 4 in front, and its former siblings 5 and 6 are added behind
    // it.
    EXPECT_EQ(forum->children(3), (std::vector<qint32>{4, 5, 6}));
    EXPECT_EQ(forum->message(3)->parentMsgId, 0);
    EXPECT_EQ(forum->message(5)->parentMsgId, 3);
    EXPECT_EQ(parentRow(3), 0);
    EXPECT_EQ(parentRow(5), 3);
    EXPECT_EQ(parentRow(6), 3);
    // Reading order is now 1, 3, 4, 5, 6, 7, so the step back from topic 7 lands on the last reply
    // of the thread before it.
    EXPECT_EQ(forum->NextMsg(1), 3);
    EXPECT_EQ(forum->PreviousMsg(7), 6);
}

TEST_F(ForumStoreTest, ADeletedMessageIsArchivedOnceWithItsBody)
{
    post(1, 0, QStringLiteral("Zoë's <b>text</b>"));
    row(2, 0);   // no body file: deleted without a copy
    forum->ConfirmLoad();

    // The attachment rows cannot be read: the deletion stops after the copy.
    ASSERT_EQ(db.Execute(QStringLiteral("ALTER TABLE MessageAttachment RENAME TO Away")), 0);
    // A deletion that stops half way must leave the message in the tree and its row in place, so
    // that it can be tried again.
    EXPECT_FALSE(forum->DeleteMsg(1));
    EXPECT_TRUE(forum->MsgExists(1));
    EXPECT_EQ(parentRow(1), 0);
    ASSERT_EQ(db.Execute(QStringLiteral("ALTER TABLE Away RENAME TO MessageAttachment")), 0);

    EXPECT_TRUE(forum->DeleteMsg(1));
    // The first attempt had already archived the message, so a second copy would show here as two
    // entries. The archived text ends in a line break that the posted text did not have.
    EXPECT_EQ(archivedBodies(1), QStringList{QStringLiteral("Zoë's <b>text</b>\r\n")});
    RecordsetPtr rs = db.ArchiveRecordset(QStringLiteral("SELECT ForumId, UserId, Subject, DeletedDate FROM Messages WHERE MsgId = 1"));
    ASSERT_TRUE(rs && !rs->eof());
    EXPECT_EQ(rs->Field(QStringLiteral("UserId")).toInt(), 1);
    EXPECT_EQ(rs->Field(QStringLiteral("Subject")).toString(), QStringLiteral("Subject 1"));
    EXPECT_FALSE(rs->Field(QStringLiteral("DeletedDate")).isNull());
    EXPECT_FALSE(QFileInfo::exists(CMessage::BodyFilePath(1, 1)));

    EXPECT_TRUE(forum->DeleteMsg(2));
    EXPECT_TRUE(archivedBodies(2).isEmpty());
    EXPECT_EQ(parentRow(2), -1);
    EXPECT_FALSE(forum->DeleteMsg(2));   // no longer cached
    // Two calls in this test returned false: the one without the attachment table and the one for
    // the message already gone.
    EXPECT_EQ(reports(QStringLiteral("CForum: DeleteMsg")), 2);
}

TEST_F(ForumStoreTest, WithoutAnArchiveNothingIsDeleted)
{
    // A folder where ARCHIVE.DB should be: the archive can be neither made nor opened.
    QFile::remove(db.archiveFile());
    db.CloseDB();
    ASSERT_TRUE(QDir().mkpath(db.archiveFile()));
    // Opening has to succeed without the archive; its absence matters only once a message is to be
    // deleted.
    ASSERT_TRUE(db.OpenDB(true));
    post(1, 0);
    forum->ConfirmLoad();
    // With no place for the copy, the deletion is refused before anything is touched: tree, row
    // and body file all stay.
    EXPECT_FALSE(forum->DeleteMsg(1));
    EXPECT_TRUE(forum->MsgExists(1));
    EXPECT_EQ(parentRow(1), 0);
    EXPECT_TRUE(QFileInfo::exists(CMessage::BodyFilePath(1, 1)));
    EXPECT_EQ(reports(QStringLiteral("CForum: ArchiveMsg: ARCHIVE.DB missing!")), 1);
}

TEST_F(ForumStoreTest, AttachmentsGoWithTheMessageButNothingOutsideTheirFolder)
{
    post(1, 0);
    const QString inside = AttachmentPath + QStringLiteral("/pic.png");
    const QString outside = folder.path(QStringLiteral("keep.txt"));
    for (const QString& f : {inside, outside}) {
        QFile file(f);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    // The second location hides its slash as %2F, so it turns into a path leading upwards only
    // after decoding. The third does so openly. Both must be refused.
    for (const char* location : {"/upload/pic.png", "/upload/..%2Fkeep.txt", "/upload/../keep.txt"})
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO MessageAttachment (MsgID, Location, CategoryID) VALUES (1, ?, 1)"),
                             {QString::fromUtf8(location)}),
                  0);
    forum->ConfirmLoad();
    // All three rows count as attachments, and all three are removed with the message. Refusing a
    // file name skips the file, not the row or the deletion.
    EXPECT_EQ(forum->message(1)->attachments, 3);
    EXPECT_TRUE(forum->DeleteMsg(1));
    EXPECT_FALSE(QFileInfo::exists(inside));
    EXPECT_TRUE(QFileInfo::exists(outside));
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT COUNT(*) FROM MessageAttachment"));
    EXPECT_EQ(rs->Field(0).toInt(), 0);
    EXPECT_EQ(folder.errors().count(QStringLiteral("attachment file name refused")), 2);
}

TEST_F(ForumStoreTest, AddMsgJoinsTheTreeWithTheBoardsNames)
{
    post(1, 0);
    forum->AddMsg(1);   // tree never loaded: refused
    EXPECT_EQ(reports(QStringLiteral("CForum: AddMsg")), 1);
    forum->ConfirmLoad();

    // A reply posted by bob, not yet verified, in a conference that verifies automatically.
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Forums SET AutoVerify = 1 WHERE ForumID = 1")), 0);
    // The row is inserted behind the tree's back, as AddMsg expects: it takes an id and reads the
    // message from the store.
    const qint64 id = db.Insert(QStringLiteral("INSERT INTO Messages (ForumID, UserID, ParentMsgId, Subject, Verified) VALUES (1, 2, 1, ?, 0)"),
                                {QStringLiteral("Grüße")}, QStringLiteral("MsgID"));
    ASSERT_GT(id, 1);
    // The second argument marks the message as having come by mail.
    forum->AddMsg(qint32(id), true);
    std::shared_ptr<CMessage> m = forum->message(qint32(id));
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->verified);   // the row's flag, not the conference's rule
    EXPECT_TRUE(m->viaEmail);
    EXPECT_EQ(m->subject, QStringLiteral("Grüße"));
    EXPECT_EQ(m->firstName, QStringLiteral("Bob"));
    EXPECT_EQ(forum->children(1), (std::vector<qint32>{qint32(id)}));

    // Without real names the login is shown; a reply to an unknown parent is refused.
    board->showRealNames = false;
    const qint64 orphan = db.Insert(QStringLiteral("INSERT INTO Messages (ForumID, UserID, ParentMsgId) VALUES (1, 1, 999)"), {},
                                    QStringLiteral("MsgID"));
    const qint64 topic = db.Insert(QStringLiteral("INSERT INTO Messages (ForumID, UserID, ParentMsgId) VALUES (1, 1, 0)"), {},
                                   QStringLiteral("MsgID"));
    forum->AddMsg(qint32(orphan));
    forum->AddMsg(qint32(topic));
    EXPECT_FALSE(forum->MsgExists(qint32(orphan)));
    // One report is from the call before the tree was loaded, the other from the orphan. The topic
    // added after it is accepted.
    EXPECT_EQ(reports(QStringLiteral("CForum: AddMsg")), 2);
    EXPECT_EQ(forum->message(qint32(topic))->firstName, QStringLiteral("ann"));
    EXPECT_EQ(forum->topics().back(), qint32(topic));
}

TEST_F(ForumStoreTest, AuthorNamesFollowTheModeAndTheBoard)
{
    // This row is present for all the cases, but its name and email show up only in the case with
    // mode 2.
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Users_Msgs (UserID, Name, Email) VALUES (1, 'Guest Poster', 'g@example.com')")), 0);
    row(1, 0, true, 1);
    row(2, 0, true, 77);   // the author's row is gone
    struct Case {
        bool realNames;
        quint8 mode;
        qint32 msg;
        const char* first;
        const char* last;
        const char* email;
        qint32 userId;
    };
    // Without real names the login replaces the first name while the last name stays. A message
    // whose author no longer exists gets the name "Deleted User", no email and user id 0.
    const Case cases[] = {
        {true, 0, 1, "Ann", "Smith", "ann@example.com", 1},
        {false, 1, 1, "ann", "Smith", "ann@example.com", 1},
        {true, 0, 2, "Deleted", "User", "", 0},
        {true, 2, 1, "Guest Poster", "", "g@example.com", 1},
    };
    for (const Case& c : cases) {
        forum->LoadMsgs(c.realNames, c.mode);
        std::shared_ptr<CMessage> m = forum->message(c.msg);
        ASSERT_TRUE(m) << c.msg;
        EXPECT_EQ(m->firstName, QString::fromUtf8(c.first));
        EXPECT_EQ(m->lastName, QString::fromUtf8(c.last));
        EXPECT_EQ(m->email, QString::fromUtf8(c.email));
        EXPECT_EQ(m->userId, c.userId);
    }
}

TEST_F(ForumStoreTest, CountsAndVisibilityAskWhetherTheUserMaySeeUnverified)
{
    const QDateTime old(QDate(2024, 1, 1), QTime(9, 0));
    const QDateTime fresh(QDate(2024, 6, 1), QTime(9, 0));
    // The tree is 1 with replies 2 and 4, and 2 has the reply 3. Messages 1 and 4 are unverified;
    // 3 and 4 are newer than the last access.
    row(1, 0, false, 2, old);   // bob's unverified topic
    row(2, 1, true, 1, old);
    row(3, 2, true, 1, fresh);    // a new grandchild under an old reply
    row(4, 1, false, 1, fresh);   // a new reply, unverified
    forum->LoadMsgs(true, 0);
    const QDateTime lastAccess(QDate(2024, 3, 1), QTime(0, 0));

    CUser reader;
    reader.userId = 1;
    CUser moderator;
    moderator.userId = 3;
    moderator.security = {CAccess{CAccess::Moderator, 1}};
    qint32 all = -1;
    // The reader sees 2 and 3, of which 3 is new, so the result is 1 of 2. Message 4 is left out
    // although the reader wrote it. The moderator sees all four, with 3 and 4 new.
    EXPECT_EQ(forum->NewCount(lastAccess, all, reader), 1);
    EXPECT_EQ(all, 2);
    EXPECT_EQ(forum->NewCount(lastAccess, all, moderator), 2);
    EXPECT_EQ(all, 4);
    EXPECT_EQ(forum->NewCount(fresh, all, moderator), 0);   // posted at the mark is not after it
    // Without a last access date everything the user may see counts as new.
    EXPECT_EQ(forum->NewCount(QDateTime(), all, reader), 2);

    // The counts follow the tree: a verified message, a new one, a deleted one.
    forum->message(4)->Verify(1);
    // Once 4 is verified the reader has 3 and 4 as new, out of 2, 3 and 4. Message 5 raises both
    // numbers by one, and its deletion takes them back.
    EXPECT_EQ(forum->NewCount(lastAccess, all, reader), 2);
    EXPECT_EQ(all, 3);
    row(5, 3, true, 1, fresh.addDays(1));
    forum->AddMsg(5);
    EXPECT_EQ(forum->NewCount(lastAccess, all, reader), 3);
    EXPECT_EQ(all, 4);
    ASSERT_TRUE(forum->DeleteMsg(5));
    EXPECT_EQ(forum->NewCount(lastAccess, all, reader), 2);
    EXPECT_EQ(forum->NewCount(lastAccess, all, moderator), 2);
    EXPECT_EQ(all, 4);
    forum->LoadMsgs(true, 0);

    // Message 1 is old itself; the new messages are below it, one of them two levels down. For
    // message 2 the only reply was posted exactly at the mark, which is not new.
    EXPECT_TRUE(forum->message(1)->NewMsgs(*forum, lastAccess));
    EXPECT_FALSE(forum->message(2)->NewMsgs(*forum, fresh));
    EXPECT_TRUE(forum->message(1)->CheckVerify(*forum, false, false, false));
    EXPECT_FALSE(forum->message(3)->CheckVerify(*forum, false, false, false));

    // The only topic is unverified: seen by its author and by the privileged.
    EXPECT_TRUE(forum->CheckVerify(false, false, false, 2));
    EXPECT_FALSE(forum->CheckVerify(false, false, false, 1));
    EXPECT_TRUE(forum->CheckVerify(false, false, true, 1));
}

// Records the chat-server queries and their items.
class RecordingLink final : public ChatServerLink {
public:
    QList<int> queries;
    QList<QByteArray> items;
    int SetServer(int) override { return 0; }
    void ClearBuffer() override {}
    int AddString(const QByteArray& item) override
    {
        items << item;
        return 1;
    }
    int DoQuery(int query) override
    {
        queries << query;
        return 0;
    }
    int GetCount() override { return 1; }
    int CopyString(int, int, QByteArray& out) override
    {
        // The length of 2 includes the terminating zero byte after the digit.
        out = QByteArray("0", 2);
        return 0;
    }
    int CopyServerName(int, QByteArray&) override { return 1; }
};

TEST_F(ForumStoreTest, CreateNamesTheChannelAndTheListAndReadsTheMembers)
{
    // AccessID 5 is the id of the conference created below, which is how user 2 gets into its
    // member list.
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (2, 4, 5)")), 0);
    struct Case {
        const char* name;
        const char* channel;
        const char* list;
        const char* wantChannel;
        const char* wantList;
    };
    // An empty or blank channel is built from the name without its spaces, cut to 20 characters:
    // the 30 letters end at T. A channel with text in it is kept as given, outer spaces included.
    // The list name loses its dot.
    const Case cases[] = {
        {"Sales Talk", "", "sales.team", "SalesTalk", "salesteam"},
        {"Sales Talk", "   ", "", "SalesTalk", ""},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCD", "", "", "ABCDEFGHIJKLMNOPQRST", ""},
        {"Sales", " my chan ", "", " my chan ", ""},
    };
    for (const Case& c : cases) {
        CForum f;
        CForum::Settings s;
        s.forumId = 5;
        s.boardId = 1;
        s.name = QString::fromUtf8(c.name);
        s.description = QStringLiteral("About sales");
        s.autoVerify = true;
        s.isPrivate = true;
        s.creatorId = 1;
        s.creatorName = QStringLiteral("Ann");
        s.chatSpotFreq = 10;
        s.spellChecking = true;
        s.activeLinks = true;
        s.activeImages = true;
        s.attachments = true;
        s.chatAllowed = true;
        s.chatActiveLinks = true;
        s.chatActiveImages = true;
        s.weight = 3;
        s.chatLogging = true;
        s.listName = QString::fromUtf8(c.list);
        s.chatChannel = QString::fromUtf8(c.channel);
        f.Create(s);
        EXPECT_EQ(f.chatChannel, QString::fromUtf8(c.wantChannel)) << c.name;
        EXPECT_EQ(f.listName, QString::fromUtf8(c.wantList));
        EXPECT_EQ(f.authorizedUsers, (std::vector<qint32>{2}));
        EXPECT_EQ(f.chatSpotPos, 1);
        EXPECT_FALSE(f.msgsLoaded);
    }

    // The channel is registered only with chat allowed and the chat server
    // started, and its name gets one "#".
    auto link = std::make_unique<RecordingLink>();
    // SetChatLink takes ownership, so this pointer is good only until the link is set again.
    RecordingLink* rec = link.get();
    SetChatLink(std::move(link));
    InstallConfRoomChannels();
    CForum f;
    f.chatChannel = QStringLiteral("#sales");
    f.chatAllowed = true;
    ChatServerStarted = false;
    f.RegisterChannel(QStringLiteral("b"));
    f.DropChannel();
    EXPECT_TRUE(rec->queries.isEmpty());
    ChatServerStarted = true;
    f.RegisterChannel(QStringLiteral("b"));
    // The flag and the channel hook are global, so they are put back before the checks that could
    // end the test early.
    ChatServerStarted = false;
    SetChatChannels(nullptr);
    // Setting the link again deletes the recording one: keep what it saw.
    const auto items = rec->items;
    SetChatLink(nullptr);
    ASSERT_FALSE(items.isEmpty());
    // The channel name already begins with "#", so registering it must not add a second one.
    EXPECT_TRUE(items.contains(QByteArray("#sales")));
    EXPECT_FALSE(items.contains(QByteArray("##sales")));
}

}   // namespace
