// The outgoing mail table: what is queued outlives the worker, follows the
// transaction that caused it, keeps passwords sealed, and list copies go as
// plain text to the conference's readers only.
#include "MailFixture.h"

#include "server/data/Database.h"
#include "server/data/Forum.h"
#include "server/mail/MailQueue.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class MailQueueTest : public MailTest {
protected:
    void restartWorker()
    {
        worker.reset();
        worker = std::make_unique<CWorker>();
        worker->Timer.stop();
        pxWorker = worker.get();
    }
    QString column(const char* sql)
    {
        RecordsetPtr rs = db.OpenRecordset(QString::fromLatin1(sql));
        QStringList out;
        for (; rs && !rs->eof(); rs->MoveNext())
            out << rs->Field(0).toString();
        return out.join(QLatin1Char('|'));
    }
    // Drains the list queue and answers the sorted recipients of each mail sent.
    QList<QStringList> sendLists(qsizetype before)
    {
        for (int i = 0; i < 20 && (worker->mailQueued() > 0 || !idle(1)); ++i) {
            tick();
            waitUntil([&] { return idle(1); });
        }
        QList<QStringList> out;
        const QList<SunkMail> all = sink->mails();
        for (qsizetype i = before; i < all.size(); ++i) {
            QStringList to = all[i].to;
            to.sort();
            out << to;
        }
        return out;
    }
};

TEST_F(MailQueueTest, ListCopiesGoOnlyToReadersOfTheConferenceAsItIsWhenSent)
{
    ASSERT_TRUE(sink->start());
    for (const char* sql : {
             "INSERT INTO Boards (BoardID, Name, Alias, Manager, Private) VALUES (3, 'Closed', 'closed', 'c@example.com', 1)",
             "INSERT INTO Forums (ForumID, BoardID, Name, ListName, Subscribe, Weight, CreatorID, Private) VALUES (31, 1, 'Inner', 'inner', 1, 0, 1, 1)",
             "INSERT INTO Forums (ForumID, BoardID, Name, ListName, Subscribe, Weight, CreatorID, Private) VALUES (41, 3, 'Shut', 'shut', 1, 0, 1, 0)",
             "INSERT INTO Users (UserID, Name, Password, Email) VALUES (20, 'member', 'h', 'member@example.com')",
             "INSERT INTO Users (UserID, Name, Password, Email) VALUES (21, 'outsider', 'h', 'outsider@example.com')",
             "INSERT INTO Users (UserID, Name, Password, Email) VALUES (22, 'mod', 'h', 'mod@example.com')",
             "INSERT INTO Users (UserID, Name, Password, Email) VALUES (23, 'boss', 'h', 'boss@example.com')",
             "INSERT INTO Users (UserID, Name, Password, Email) VALUES (24, 'leaver', 'h', 'leaver@example.com')",
             "INSERT INTO Users (UserID, Name, Password, Email) VALUES (25, 'inside', 'h', 'inside@example.com')",
             "INSERT INTO Users (UserID, Name, Password, Email) VALUES (26, 'broken', 'h', 'not an address')",
             "INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (20, 4, 31)",
             "INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (22, 3, 31)",
             "INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (23, 2, 1)",
             "INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (24, 4, 31)",
             "INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (26, 4, 31)",
             "INSERT INTO Board_User (BoardID, UserID) VALUES (3, 25)",
             "INSERT INTO User_Lists (UserID, ForumId) SELECT UserID, 31 FROM Users",
             "INSERT INTO User_Lists (UserID, ForumId) SELECT UserID, 41 FROM Users",
         })
        ASSERT_EQ(db.Execute(QString::fromLatin1(sql)), 0) << sql;
    ASSERT_TRUE(worker->AddMail(QStringLiteral("S"), QStringLiteral("\"Ann\" <ann@example.com>"), QStringLiteral("b"), QString(),
                                31, 1, 5, QStringLiteral("inner"), false));
    ASSERT_TRUE(worker->AddMail(QStringLiteral("S"), QStringLiteral("\"Ann\" <ann@example.com>"), QStringLiteral("b"), QString(),
                                41, 3, 6, QStringLiteral("shut"), false));
    // Taken out of the conference after the post, before the copy goes.
    ASSERT_EQ(db.Execute(QStringLiteral("DELETE FROM Security WHERE UserID = 24")), 0);

    const QList<QStringList> sent = sendLists(0);
    ASSERT_EQ(sent.size(), 2);
    // Private conference: members, its moderator, the board's manager, the system administrator.
    EXPECT_EQ(sent[0], QStringList({"admin@example.com", "boss@example.com", "member@example.com", "mod@example.com"}));
    // Closed board: its members and the system administrator.
    EXPECT_EQ(sent[1], QStringList({"admin@example.com", "inside@example.com"}));
    EXPECT_EQ(queueRows(), 0);
}

TEST_F(MailQueueTest, ListCopyIsPlainTextAndWaitsWhileTheServerIsDown)
{
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, ListName, Subscribe, Weight, CreatorID) "
                                        "VALUES (11, 1, 'Talk', 'talk', 1, 0, 1)")),
              0);
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO User_Lists (UserID, ForumId) VALUES (1, 11)")), 0);
    CForum* forum = catalog.board(1)->forum(11);
    ASSERT_TRUE(forum);
    forum->name = QStringLiteral("Talk");
    forum->listName = QStringLiteral("talk");
    SetListMailHandler([](const ListMail& m) {
        return pxWorker->AddMail(m.subject, m.sender, m.text, m.replyTo, m.forumId, m.boardId, m.msgId, m.listName, m.readOnly);
    });
    ASSERT_TRUE(CMessage::WriteBodyFile(11, 7, QStringLiteral("Tom &amp; Jerry<br>\nline <b>two</b> &lt;3")));

    CMessage stored;   // approved later: the stored body as text
    stored.forumId = 11;
    stored.msgId = 7;
    stored.subject = QStringLiteral("Stored");
    stored.firstName = QStringLiteral("Ann");
    stored.email = QStringLiteral("ann@example.com");
    stored.Verify(1);
    CMessage typed = stored;   // approved at once: the text as typed
    typed.msgId = 8;
    typed.Verify(1, QStringLiteral("As typed: a < b & c"));
    EXPECT_EQ(worker->mailQueued(), 2);
    EXPECT_EQ(queueRows(), 2);

    // Nothing listens: both stay queued, in memory and in the table.
    tick();
    ASSERT_TRUE(waitUntil([&] { return smtpLog().contains(QStringLiteral("Error #26002")) && idle(1); }));
    EXPECT_EQ(worker->mailQueued(), 2);
    EXPECT_EQ(queueRows(), 2);

    ASSERT_TRUE(sink->start());
    ASSERT_EQ(sendLists(0).size(), 2);
    const QList<SunkMail> mails = sink->mails();
    EXPECT_EQ(mails[0].body(), QStringLiteral("From: \"Ann\" <ann@example.com>\r\n\r\nTom & Jerry\r\nline two <3\r\n"));
    EXPECT_EQ(mails[1].body(), QStringLiteral("From: \"Ann\" <ann@example.com>\r\n\r\nAs typed: a < b & c\r\n"));
    EXPECT_EQ(queueRows(), 0);
    EXPECT_EQ(worker->mailQueued(), 0);
}

// One tick sends the copies of several lists on one connection. A copy the
// server asks to retry puts itself and those after it back at the front of
// the queue; a copy it refuses is logged and dropped, and the next still goes.
TEST_F(MailQueueTest, ACopyToRetryWaitsWithThoseAfterItAndARefusedOneIsDropped)
{
    ASSERT_TRUE(sink->start());
    for (const char* sql : {
             "INSERT INTO Forums (ForumID, BoardID, Name, ListName, Subscribe, Weight, CreatorID) VALUES (51, 1, 'Open', 'open', 1, 0, 1)",
             "INSERT INTO Forums (ForumID, BoardID, Name, ListName, Subscribe, Weight, CreatorID) VALUES (52, 1, 'Far', 'far', 1, 0, 1)",
             "INSERT INTO Users (UserID, Name, Password, Email) VALUES (30, 'near', 'h', 'near@example.com')",
             "INSERT INTO Users (UserID, Name, Password, Email) VALUES (31, 'far', 'h', 'later@example.com')",
             "INSERT INTO User_Lists (UserID, ForumId) VALUES (30, 51)",
             "INSERT INTO User_Lists (UserID, ForumId) VALUES (31, 52)",
         })
        ASSERT_EQ(db.Execute(QString::fromLatin1(sql)), 0) << sql;
    const struct {
        const char* subject;
        qint32 forumId;
        const char* listName;
    } copies[] = {{"first", 51, "open"}, {"far", 52, "far"}, {"last", 51, "open"}};
    for (const auto& c : copies)
        ASSERT_TRUE(worker->AddMail(QString::fromLatin1(c.subject), QStringLiteral("\"Ann\" <ann@example.com>"), QStringLiteral("b"),
                                    QString(), c.forumId, 1, 60 + c.forumId, QString::fromLatin1(c.listName), false));
    const auto subjects = [&] {
        QStringList out;
        for (const SunkMail& m : sink->mails())
            out << m.header(QStringLiteral("Subject"));
        return out;
    };

    tick();
    ASSERT_TRUE(waitUntil([&] { return sink->count() == 1 && idle(1); }));
    EXPECT_EQ(subjects(), QStringList{QStringLiteral("first")});
    EXPECT_EQ(worker->mailQueued(), 2);
    EXPECT_EQ(queueRows(), 2);

    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET Email = 'refused@example.com' WHERE UserID = 31")), 0);
    tick();
    ASSERT_TRUE(waitUntil([&] { return sink->count() == 2 && idle(1); }));
    EXPECT_EQ(subjects(), QStringList({QStringLiteral("first"), QStringLiteral("last")}));
    EXPECT_THAT(folder.events(), Contains("Could not send email from \"Ann\" <ann@example.com>: Refused"));
    EXPECT_EQ(worker->mailQueued(), 0);
    EXPECT_EQ(queueRows(), 0);
}

// The mail server took the mail but its row could not be deleted (the
// disk was full): once the store takes writes again the row goes, so a
// restart sends nothing twice. A stop tries once more, and names the rows
// it still could not delete.
TEST_F(MailQueueTest, MailTheServerTookIsNotSentAgainWhenItsRowOutlivedAFullDisk)
{
    ASSERT_TRUE(sink->start());
    for (const char* sql : {
             "INSERT INTO Forums (ForumID, BoardID, Name, ListName, Subscribe, Weight, CreatorID) VALUES (51, 1, 'Open', 'open', 1, 0, 1)",
             "INSERT INTO Users (UserID, Name, Password, Email) VALUES (30, 'near', 'h', 'near@example.com')",
             "INSERT INTO User_Lists (UserID, ForumId) VALUES (30, 51)",
         })
        ASSERT_EQ(db.Execute(QString::fromLatin1(sql)), 0) << sql;
    writeTemplate(QStringLiteral("WELCOME.TXT"), QStringLiteral("<subject>Hi</subject>\nwelcome\n"));
    // The store refuses every deletion from the queue, as a full disk does.
    const auto diskFull = [&](bool full) {
        ASSERT_EQ(db.Execute(full ? QStringLiteral("CREATE TRIGGER DiskFull BEFORE DELETE ON MailQueue "
                                                   "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
                                  : QStringLiteral("DROP TRIGGER DiskFull")),
                  0);
    };
    const auto sendAll = [&](qsizetype total) {
        tick();
        ASSERT_TRUE(waitUntil([&] { return sink->count() == total && idle(1) && idle(3); }));
    };

    diskFull(true);
    for (const char* subject : {"one", "two"})
        ASSERT_TRUE(worker->AddMail(QString::fromLatin1(subject), QStringLiteral("\"Ann\" <ann@example.com>"), QStringLiteral("b"),
                                    QString(), 51, 1, 61, QStringLiteral("open"), false));
    ASSERT_TRUE(worker->AddWelcome(1, QString()));
    sendAll(3);
    EXPECT_EQ(queueRows(), 3);
    for (int i = 0; i < 5; ++i)
        tick();   // still full: the rows stay owed
    EXPECT_EQ(queueRows(), 3);

    diskFull(false);
    EXPECT_TRUE(waitUntil([&] {
        tick();
        return queueRows() == 0;
    }));
    restartWorker();
    tick();
    EXPECT_FALSE(waitUntil([&] { return sink->count() > 3; }, 500));

    // Space returns just before a stop: the stop deletes the rows.
    diskFull(true);
    ASSERT_TRUE(worker->AddWelcome(1, QString()));
    sendAll(4);
    diskFull(false);
    worker->Shutdown();
    EXPECT_EQ(queueRows(), 0);

    // Still full at the stop: error.log names the row, whose mail the next
    // start sends again.
    restartWorker();
    diskFull(true);
    ASSERT_TRUE(worker->AddWelcome(1, QString()));
    sendAll(5);
    worker->Shutdown();
    EXPECT_EQ(queueRows(), 1);
    EXPECT_THAT(folder.errors().toStdString(), HasSubstr("the rows of 1 mail already sent could not be deleted"));
}

// A setting the administrator can mend never costs a queued mail: it
// waits, error.log says why once, and it goes out once the setting is there.
TEST_F(MailQueueTest, QueuedMailWaitsForAMissingSettingAndGoesOnceItIsMended)
{
    ASSERT_TRUE(sink->start());
    const QString sinkServer = MailServer;
    const struct {
        const char* what;
        const char* adminAddress;
        bool server;
        const char* cause;
    } cases[] = {
        {"empty administrator's address", "", true, "([Email] AdminEmail) is empty or not valid"},
        {"invalid administrator's address", "not an address", true, "([Email] AdminEmail) is empty or not valid"},
        {"no mail server", "admin@example.com", false, "No mail server is set ([Email] Server)"},
    };
    qsizetype sent = 0;
    for (const auto& c : cases) {
        AdminAddress = QString::fromLatin1(c.adminAddress);
        MailServer = c.server ? sinkServer : QString();
        ReadyMailJob job;   // as the notifications are queued: the board's name and the administrator's address
        job.from = QStringLiteral("\"Board\" <") + AdminAddress + QLatin1Char('>');
        job.sTo = QStringLiteral("ann@example.com");
        job.subject = QString::fromLatin1(c.what);
        job.text = QStringLiteral("text");
        const qsizetype logged = folder.errors().count(QString::fromLatin1(c.cause));
        ASSERT_TRUE(worker->AddReadyMail(MailQueue::Notice, job)) << c.what;
        for (int i = 0; i < 4; ++i) {
            tick();
            waitUntil([&] { return idle(3); });
        }
        EXPECT_EQ(queueRows(), 1) << c.what;
        EXPECT_EQ(sink->count(), sent) << c.what;
        EXPECT_EQ(folder.errors().count(QString::fromLatin1(c.cause)), logged + 1) << c.what << folder.errors().toStdString();

        AdminAddress = QStringLiteral("admin@example.com");
        MailServer = sinkServer;
        ASSERT_TRUE(tickUntilMails(++sent)) << c.what;
        // The run ends before the next case changes the settings: a mail
        // queued during a run goes out with the run's settings.
        ASSERT_TRUE(waitUntil([&] { return queueRows() == 0 && idle(3); })) << c.what;
        EXPECT_EQ(sink->mails().last().from, QStringLiteral("admin@example.com")) << c.what;
    }
}

TEST_F(MailQueueTest, QueuedMailFollowsTheTransactionThatCausedIt)
{
    {
        TransactionGuard rolledBack(db);
        ASSERT_TRUE(rolledBack.active());
        ASSERT_TRUE(worker->AddWelcome(1, QStringLiteral("gone")));
        EXPECT_EQ(worker->welcomeQueued(), 0);   // not before the transaction ends
    }
    {
        TransactionGuard kept(db);
        ASSERT_TRUE(worker->AddScriptMail(QStringLiteral("robot@example.com"), QStringLiteral("ann@example.com"), QString(),
                                          QString(), QStringLiteral("kept"), QStringLiteral("b")));
        ASSERT_TRUE(kept.commit());
    }
    waitUntil([] { return false; }, 50);
    EXPECT_EQ(worker->welcomeQueued(), 0);
    EXPECT_EQ(worker->scriptQueued(), 1);
    EXPECT_EQ(column("SELECT Kind FROM MailQueue"), QStringLiteral("4"));

    // An approval rolled back with the caller's transaction takes its list
    // copy with it.
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, Subject, Verified) VALUES (9, 11, 1, 'x', 0)")),
              0);
    catalog.board(1)->forum(11)->listName = QStringLiteral("talk");
    SetListMailHandler([](const ListMail& m) {
        return pxWorker->AddMail(m.subject, m.sender, m.text, m.replyTo, m.forumId, m.boardId, m.msgId, m.listName, m.readOnly);
    });
    {
        TransactionGuard post(db);
        CMessage m;
        m.forumId = 11;
        m.msgId = 9;
        m.email = QStringLiteral("ann@example.com");
        m.Verify(1, QStringLiteral("text"));
    }
    waitUntil([] { return false; }, 50);
    EXPECT_EQ(worker->mailQueued(), 0);
    EXPECT_EQ(column("SELECT Verified FROM Messages WHERE MsgID = 9"), QStringLiteral("0"));
    EXPECT_EQ(column("SELECT Kind FROM MailQueue"), QStringLiteral("4"));

    // A copy that cannot be queued fails the approval: nothing of it stays.
    SetListMailHandler([](const ListMail&) { return false; });
    CMessage m;
    m.forumId = 11;
    m.msgId = 9;
    m.email = QStringLiteral("ann@example.com");
    EXPECT_THROW(m.Verify(1), RuntimeError);
    EXPECT_FALSE(m.verified);
    EXPECT_EQ(column("SELECT Verified FROM Messages WHERE MsgID = 9"), QStringLiteral("0"));
}

TEST_F(MailQueueTest, PasswordsAreStoredSealedAndSurviveARestart)
{
    writeTemplate(QStringLiteral("WELCOME.TXT"), QStringLiteral("<subject>Hi</subject>\npass=<px-password>\n"));
    writeTemplate(QStringLiteral("EMAILPASS.TXT"), QStringLiteral("<subject>R</subject>\ntemp=<px-password>\n"));
    ASSERT_TRUE(worker->AddWelcome(1, QStringLiteral("Welcome-Pw-1")));
    ASSERT_TRUE(worker->AddReminder(1, QStringLiteral("Temp-Pw-2")));
    ASSERT_TRUE(worker->AddWelcome(1, QString()));   // no password: nothing sealed

    const QString stored = column("SELECT Kind || ':' || COALESCE(Data, '') || ':' || COALESCE(Sealed, '') FROM MailQueue");
    EXPECT_THAT(stored.toStdString(), Not(HasSubstr("Pw-")));
    EXPECT_EQ(column("SELECT COUNT(*) FROM MailQueue WHERE Sealed IS NOT NULL"), QStringLiteral("2"));
    const QString key = ValueGet(Registry::SubKey(QStringLiteral("Security")), QStringLiteral("MailKey")).toString();
    EXPECT_EQ(key.size(), 64);
    QString opened;
    EXPECT_FALSE(MailQueue::Unseal(QStringLiteral("bm90IHNlYWxlZA=="), &opened));

    // A stop sends nothing; the next worker sends all three with their passwords.
    ASSERT_TRUE(sink->start());
    worker->Shutdown();
    restartWorker();
    EXPECT_EQ(worker->welcomeQueued(), 2);
    EXPECT_EQ(worker->reminderQueued(), 1);
    ASSERT_TRUE(tickUntilMails(3));
    ASSERT_TRUE(waitUntil([&] { return idle(3) && idle(5) && queueRows() == 0; }));
    QStringList bodies;
    for (const SunkMail& m : sink->mails())
        bodies << m.body();
    bodies.sort();
    EXPECT_EQ(bodies, QStringList({"pass=\r\n", "pass=Welcome-Pw-1\r\n", "temp=Temp-Pw-2\r\n"}));

    // A sealed password that does not open (another key, a changed row) is
    // dropped with a line, never sent with an empty password.
    ASSERT_TRUE(worker->AddWelcome(1, QStringLiteral("Welcome-Pw-3")));
    worker->Shutdown();
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE MailQueue SET Sealed = 'AAAA' || Sealed")), 0);
    restartWorker();
    tick();
    ASSERT_TRUE(waitUntil([&] { return queueRows() == 0 && idle(3); }));
    EXPECT_EQ(sink->count(), 3);
    EXPECT_THAT(folder.events().toStdString(), HasSubstr("could not be unsealed; the mail is dropped."));
}

// Rows whose mail is at hand come without their data; the others, between
// them, come whole, with their secrets, in order.
TEST_F(MailQueueTest, LoadingSkipsTheDataOfRowsAtHandAndReadsTheOthers)
{
    const auto data = [](const char* text) { return QJsonObject{{QStringLiteral("text"), QString::fromLatin1(text)}}; };
    const qint64 before = column("SELECT COALESCE(MAX(QueueID), 0) FROM MailQueue").toLongLong();
    const qint64 a = MailQueue::Add(db, MailQueue::Digest, data("digest a"));
    const qint64 b = MailQueue::Add(db, MailQueue::Welcome, data("welcome b"), QStringLiteral("Secret-b"));
    const qint64 c = MailQueue::Add(db, MailQueue::Digest, data("digest c"));
    ASSERT_TRUE(a > before && b > a && c > b);

    for (const bool skipping : {false, true}) {
        std::vector<MailQueue::Row> rows;
        std::function<bool(qint64)> skip;
        if (skipping)
            skip = [&](qint64 id) { return id == a || id == c; };
        ASSERT_TRUE(MailQueue::LoadAfter(db, before, &rows, skip));
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].id, a);
        EXPECT_EQ(rows[1].id, b);
        EXPECT_EQ(rows[2].id, c);
        EXPECT_EQ(rows[0].kind, int(MailQueue::Digest));
        EXPECT_EQ(rows[1].kind, int(MailQueue::Welcome));
        EXPECT_EQ(rows[1].data, data("welcome b")) << skipping;
        EXPECT_EQ(rows[1].secret, QStringLiteral("Secret-b"));
        EXPECT_EQ(rows[0].data.isEmpty(), skipping);
        EXPECT_EQ(rows[2].data.isEmpty(), skipping);
        if (!skipping) {
            EXPECT_EQ(rows[2].data, data("digest c"));
        }
    }
}

TEST_F(MailQueueTest, OlderDatabasesGetTheQueueTable)
{
    ASSERT_EQ(db.Execute(QStringLiteral("DROP TABLE MailQueue")), 0);
    db.CloseDB();
    ASSERT_TRUE(db.OpenDB());
    EXPECT_TRUE(db.FieldExists(QStringLiteral("MailQueue"), QStringLiteral("Sealed")));
    EXPECT_THAT(folder.events().toStdString(), HasSubstr("Added new table to the database: MailQueue"));
    EXPECT_TRUE(worker->AddWelcome(1, QStringLiteral("x")));
    EXPECT_EQ(queueRows(), 1);
}

}   // namespace
