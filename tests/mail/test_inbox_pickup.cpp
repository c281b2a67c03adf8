// The pickup of spooled list mail inside one process: a message that cannot
// be stored is retried behind the others and then kept as ".bad", and a
// message interrupted half-way is stored exactly once after a restart.
#include "MailFixture.h"

#include "server/data/Board.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/mail/InboxPickup.h"

#include <QDir>

namespace {

QString readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class InboxPickupTest : public MailTest {
protected:
    void SetUp() override
    {
        MailTest::SetUp();
        in = root + QStringLiteral("/in");
        QDir().mkpath(in);
        catalog.board(1)->forum(11)->listName = QStringLiteral("talk");
        catalog.board(2)->forum(21)->listName = QStringLiteral("other");
    }
    // A finished spool file from ann to `list`.
    void spool(const QString& id, const QString& list, const QString& subject)
    {
        QFile f(in + QLatin1Char('/') + id + QStringLiteral(".txt"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(("Return-Path: <ann@example.com>\r\nReceived: From x ([192.0.2.1]) by PARLORIX-SMTP\r\nFrom: ann@example.com\r\n"
                 "To: "
                 + list + "@px.example.org\r\nSubject: " + subject + "\r\n\r\ntext of " + subject + "\r\n")
                    .toUtf8());
    }
    // One turn of the pickup, to its end.
    void turn()
    {
        pickup.CheckInBox();
        ASSERT_TRUE(waitUntil([this] { return !pickup.busy(); }));
    }
    QStringList files() const { return QDir(in).entryList(QDir::Files, QDir::Name); }
    QStringList subjects()
    {
        QStringList out;
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT Subject FROM Messages WHERE ViaEmail <> 0 ORDER BY MsgID"));
        for (; rs && !rs->eof(); rs->MoveNext())
            out << rs->Field(0).toString();
        return out;
    }

    QString in;
    InboxPickup pickup;
};

TEST_F(InboxPickupTest, UnstorableMessageIsRetriedBehindOthersThenKeptAsBad)
{
    // The conference's message folder is a file: its body cannot be written.
    QDir().mkpath(MessagePath);
    {
        QFile block(MessagePath + QStringLiteral("11"));
        ASSERT_TRUE(block.open(QIODevice::WriteOnly));
    }
    spool(QStringLiteral("1000001"), QStringLiteral("talk"), QStringLiteral("blocked"));
    spool(QStringLiteral("1000002"), QStringLiteral("other"), QStringLiteral("fine"));
    for (int i = 0; i < Inbox::MaxAttempts + 1; ++i)
        turn();
    EXPECT_EQ(subjects(), QStringList{QStringLiteral("fine")});
    EXPECT_EQ(files(), QStringList{QStringLiteral("1000001.bad")});
    const QString bad = readAll(in + QStringLiteral("/1000001.bad"));
    EXPECT_TRUE(bad.startsWith(QStringLiteral("The message could not be stored"))) << bad.toStdString();
    EXPECT_TRUE(bad.contains(QStringLiteral("text of blocked")));
    EXPECT_TRUE(smtpLog().contains(QStringLiteral("Bounced: 1000001.txt: The message could not be stored")));
    // Nothing of the failed attempts stays: no row, no post counted twice.
    RecordsetPtr posted = db.OpenRecordset(QStringLiteral("SELECT MsgsPosted FROM Users WHERE UserID = 1"));
    ASSERT_TRUE(posted && !posted->eof());
    EXPECT_EQ(posted->Field(0).toInt(), 1);
}

TEST_F(InboxPickupTest, InterruptedMessageIsStoredExactlyOnceAfterARestart)
{
    // A kill after the commit left the stored message's spool file aside;
    // a kill before it left one whose row never came to be.
    spool(QStringLiteral("2000001"), QStringLiteral("talk"), QStringLiteral("stored"));
    turn();
    ASSERT_EQ(subjects(), QStringList{QStringLiteral("stored")});
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT MsgID FROM Messages WHERE Subject = 'stored'"));
    ASSERT_TRUE(rs && !rs->eof());
    const qint32 stored = rs->Field(0).toInt();
    spool(QStringLiteral("2000001"), QStringLiteral("talk"), QStringLiteral("stored"));
    ASSERT_TRUE(QFile::rename(in + QStringLiteral("/2000001.txt"), in + QStringLiteral("/2000001.%1.taken").arg(stored)));
    spool(QStringLiteral("2000002"), QStringLiteral("talk"), QStringLiteral("lost"));
    ASSERT_TRUE(QFile::rename(in + QStringLiteral("/2000002.txt"), in + QStringLiteral("/2000002.%1.taken").arg(stored + 50)));

    InboxPickup restarted;
    restarted.CheckInBox();
    ASSERT_TRUE(waitUntil([&] { return !restarted.busy(); }));
    EXPECT_EQ(subjects(), (QStringList{QStringLiteral("stored"), QStringLiteral("lost")}));
    EXPECT_TRUE(files().isEmpty()) << files().join(QLatin1Char(',')).toStdString();
}

TEST_F(InboxPickupTest, APostByMailCountsInThePostersCachedEntries)
{
    // ann has two entries (one under a login she had before), bob one.
    const auto cache = [this](const char* login, qint32 id) {
        auto u = std::make_shared<CUser>();
        u->authUser = QString::fromLatin1(login);
        u->userId = id;
        catalog.users.add(u->authUser, u);
        return u;
    };
    const auto ann = cache("ann", 1), annAgain = cache("ann-before", 1), bob = cache("bob", 3);
    spool(QStringLiteral("3000001"), QStringLiteral("talk"), QStringLiteral("counted"));
    turn();
    ASSERT_EQ(subjects(), QStringList{QStringLiteral("counted")});
    RecordsetPtr posted = db.OpenRecordset(QStringLiteral("SELECT MsgsPosted FROM Users WHERE UserID = 1"));
    ASSERT_TRUE(posted && !posted->eof());
    EXPECT_EQ(posted->Field(0).toInt(), 1);
    EXPECT_EQ(ann->msgsPosted, 1);
    EXPECT_EQ(annAgain->msgsPosted, 1);
    EXPECT_EQ(bob->msgsPosted, 0);
}

// The first mail to a list after a start finds its conference's tree not
// loaded: the tree is read beside the loop and the mail is taken again from
// the top. It is stored once, and the tree has it.
TEST_F(InboxPickupTest, TheFirstMailToAConferenceNotLoadedYetIsStoredOnceAndInTheTree)
{
    // The row the tree's new entry is read with.
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (11, 1, 'Talk', 1, 2)")), 0);
    CForum& talk = *catalog.board(1)->forum(11);
    talk.msgsLoaded = false;
    spool(QStringLiteral("4000001"), QStringLiteral("talk"), QStringLiteral("first after a start"));
    turn();
    ASSERT_EQ(subjects(), QStringList{QStringLiteral("first after a start")});
    EXPECT_TRUE(talk.msgsLoaded);
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT MsgID FROM Messages WHERE Subject = 'first after a start'"));
    ASSERT_TRUE(rs && !rs->eof());
    EXPECT_TRUE(talk.MsgExists(rs->Field(0).toInt()));
    EXPECT_TRUE(files().isEmpty()) << files().join(QLatin1Char(',')).toStdString();
}

TEST(InboundSenderProven, OnlyOurVerifierBehindATrustedRelayCounts)
{
    const QList<QPair<QHostAddress, int>> relays = ParseRelayList(QStringLiteral("127.0.0.0/8, ::1, bogus"));
    ASSERT_EQ(relays.size(), 2);
    struct Case {
        const char* peer;
        const char* results;   // Authentication-Results headers, "|" between
        const char* id;
        bool proven;
    };
    const Case cases[] = {
        {"127.0.0.1", "mx.test; dmarc=pass header.from=example.org", "mx.test", true},
        {"::1", "mx.test 1; dkim=pass header.d=example.org", "mx.test", true},
        {"127.0.0.1", "mx.test; dkim=pass header.d=evil.example", "mx.test", false},
        {"127.0.0.1", "mx.test; dmarc=fail", "mx.test", false},
        {"127.0.0.1", "mx.test; dmarc=pass", "", false},                              // nothing trusted by default
        {"192.0.2.7", "mx.test; dmarc=pass", "mx.test", false},                       // not a trusted relay
        {"127.0.0.1", "other.test; dmarc=pass", "mx.test", false},                    // someone else's verdict
        {"127.0.0.1", "mx.test; dmarc=fail|mx.test; dmarc=pass", "mx.test", false},   // only the first of ours
        {"127.0.0.1", "", "mx.test", false},
    };
    for (const Case& c : cases) {
        QByteArray raw = QByteArray("Return-Path: <a@example.org>\r\nReceived: From h ([") + c.peer + "]) by PARLORIX-SMTP\r\n";
        for (const QByteArray& r : QByteArray(c.results).split('|'))
            if (!r.isEmpty())
                raw += "Authentication-Results: " + r + "\r\n";
        raw += "From: A <a@example.org>\r\nTo: talk@px.example.org\r\nSubject: s\r\n\r\nx\r\n";
        EXPECT_EQ(InboundSenderProven(ParseInboundMail(raw), relays, QString::fromLatin1(c.id)), c.proven)
            << c.peer << " " << c.results << " " << c.id;
    }
    // A Received header of the message itself names no peer we trust.
    const QByteArray forged = "Received: From h ([127.0.0.1]) by x\r\nAuthentication-Results: mx.test; dmarc=pass\r\n"
                              "From: a@example.org\r\nSubject: s\r\n\r\nx\r\n";
    EXPECT_FALSE(InboundSenderProven(ParseInboundMail(forged), relays, QStringLiteral("mx.test")));
}

}   // namespace
