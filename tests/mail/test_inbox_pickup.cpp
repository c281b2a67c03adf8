// The pickup of spooled list mail inside one process: a message that cannot
// be stored yet waits in the spool behind the others until it can, and a
// message interrupted half-way is stored exactly once after a restart.
#include "MailFixture.h"

#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/Message.h"
#include "server/data/User.h"
#include "server/mail/InboxPickup.h"
#include "server/settings/Settings.h"

#include <QDir>

namespace {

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
    void spool(const QString& id, const QString& list, const QString& subject, const QString& domain = QStringLiteral("px.example.org"))
    {
        QFile f(in + QLatin1Char('/') + id + QStringLiteral(".txt"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(("Return-Path: <ann@example.com>\r\nReceived: From x ([192.0.2.1]) by PARLORIX-SMTP\r\nFrom: ann@example.com\r\n"
                 "To: "
                 + list + QLatin1Char('@') + domain + "\r\nSubject: " + subject + "\r\n\r\ntext of " + subject + "\r\n")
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

// A store that fails for a while (here the conference's message folder is
// a file, as a full disk fails the body's write) keeps the mail in the
// spool behind the others; once the cause is gone it is stored, once.
TEST_F(InboxPickupTest, AFailingStoreKeepsTheMailUntilItCanBeStoredOnce)
{
    pickup.setRetryPauses(0, 0);
    QDir().mkpath(MessagePath);
    {
        QFile block(MessagePath + QStringLiteral("11"));
        ASSERT_TRUE(block.open(QIODevice::WriteOnly));
    }
    spool(QStringLiteral("1000001"), QStringLiteral("talk"), QStringLiteral("blocked"));
    spool(QStringLiteral("1000002"), QStringLiteral("other"), QStringLiteral("fine"));
    for (int i = 0; i < 12; ++i)
        turn();
    EXPECT_EQ(subjects(), QStringList{QStringLiteral("fine")});
    EXPECT_EQ(files(), QStringList{QStringLiteral("1000001.txt")}) << "kept where the 250 left it";
    EXPECT_FALSE(smtpLog().contains(QStringLiteral("Bounced:")));
    // Every error line names its cause; the pickup's name the file too.
    const QStringList lines = folder.errors().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    EXPECT_GE(lines.filter(QStringLiteral("CheckInBox(): The spooled mail 1000001.txt is kept and tried again in 0 s (failure ")).size(), 11)
        << lines.join(QLatin1Char('\n')).toStdString();
    for (const QString& line : lines)
        EXPECT_FALSE(line.trimmed().endsWith(QStringLiteral("():"))) << line.toStdString();

    ASSERT_TRUE(QFile::remove(MessagePath + QStringLiteral("11")));
    turn();
    turn();
    EXPECT_EQ(subjects(), (QStringList{QStringLiteral("fine"), QStringLiteral("blocked")}));
    EXPECT_TRUE(files().isEmpty()) << files().join(QLatin1Char(',')).toStdString();
    // Nothing of the failed attempts stays: no row, no post counted twice.
    RecordsetPtr posted = db.OpenRecordset(QStringLiteral("SELECT MsgsPosted FROM Users WHERE UserID = 1"));
    ASSERT_TRUE(posted && !posted->eof());
    EXPECT_EQ(posted->Field(0).toInt(), 2);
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

// A post, mailed or saved through the web page, small or large enough for
// its search text to be written ahead of its rows, is stored once under one
// id: its row, its body file and its search text, and nothing of its work
// is left behind.
TEST_F(InboxPickupTest, APostsRowBodyFileAndSearchTextShareOneId)
{
    const QString cookie = loginCookies();
    for (const bool web : {false, true}) {
        for (const qsizetype lines : {qsizetype(1), qsizetype(40000)}) {
            const QString subject = QStringLiteral("%1 lines %2").arg(web ? QStringLiteral("web") : QStringLiteral("mail")).arg(lines);
            if (web) {
                QString body = QStringLiteral("text of ") + subject + QStringLiteral("\r\n");
                for (qsizetype i = 1; i < lines; ++i)
                    body += QStringLiteral("another line of the post\r\n");
                Req r;
                r.path = QStringLiteral("/~main/msgdone");
                r.cookie = cookie;
                r.form = {{QStringLiteral("forumid"), QStringLiteral("11")}, {QStringLiteral("SUBJECT"), subject}, {QStringLiteral("BODY"), body}};
                serve(r);
            } else {
                spool(QString::number(5000000 + lines), QStringLiteral("talk"), subject);
                {
                    QFile f(in + QLatin1Char('/') + QString::number(5000000 + lines) + QStringLiteral(".txt"));
                    ASSERT_TRUE(f.open(QIODevice::Append));
                    for (qsizetype i = 1; i < lines; ++i)
                        f.write("another line of the mail\r\n");
                }
                turn();
            }
            RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT MsgID FROM Messages WHERE Subject = ?"), {subject});
            ASSERT_TRUE(rs && !rs->eof()) << subject.toStdString() << answer().left(2000).toStdString();
            const qint32 id = rs->Field(0).toInt();
            QFile body(CMessage::BodyFilePath(11, id));
            ASSERT_TRUE(body.open(QIODevice::ReadOnly)) << subject.toStdString();
            EXPECT_TRUE(body.readAll().contains("text of " + subject.toUtf8()));
            RecordsetPtr found = db.OpenRecordset(QStringLiteral("SELECT rowid FROM MsgSearchBody WHERE MsgSearchBody MATCH ?"),
                                                  {QStringLiteral("\"TEXT OF %1\"").arg(subject.toUpper())});
            ASSERT_TRUE(found && !found->eof()) << subject.toStdString();
            EXPECT_EQ(found->Field(0).toInt(), id);
            EXPECT_TRUE(files().isEmpty()) << files().join(QLatin1Char(',')).toStdString();
        }
    }
}

// The lists' domain is the Server Name's host, whatever port or scheme the
// setting carries; the server's own links keep the port.
TEST_F(InboxPickupTest, AServerNameWithAPortStillTakesListMail)
{
    const struct {
        const char* serverName;
        const char* url;
    } cases[] = {
        {"px.example.org", "http://px.example.org:18700"},
        {"px.example.org:18700", "http://px.example.org:18700"},
        {"PX.example.org:8080", "http://PX.example.org:8080"},
    };
    int n = 0;
    for (const auto& c : cases) {
        ConfigServerName = QString::fromLatin1(c.serverName);
        const QString subject = QStringLiteral("via ") + ConfigServerName;
        spool(QString::number(5000001 + n++), QStringLiteral("talk"), subject);
        turn();
        EXPECT_TRUE(subjects().contains(subject)) << c.serverName << " " << smtpLog().toStdString();
        EXPECT_EQ(ServerMailDomain().toLower(), QStringLiteral("px.example.org"));
        EXPECT_EQ(GetUrl(18700), QString::fromLatin1(c.url) + ScriptPath + ScriptName + QStringLiteral("/~"));
    }
    EXPECT_TRUE(files().isEmpty()) << files().join(QLatin1Char(',')).toStdString();
}

// A refusal's notice goes to the reverse path only when it is one mailbox,
// and at most once an hour to it; the administrator's copy is not held back.
TEST_F(InboxPickupTest, ARefusalsNoticeGoesToOneAddressAtMost)
{
    const quint8 savedMode = BounceMode;
    const bool savedKeep = KeepBounced;
    KeepBounced = false;
    const struct {
        const char* returnPath;
        quint8 mode;
        qint64 notices;
        const char* to;   // of the last notice
    } cases[] = {
        {"<zed@example.net>", 2, 1, "zed@example.net"},
        {"<zed@example.net>", 2, 0, ""},   // within the hour
        {"<a@example.net,b@example.net,c@example.net>", 2, 0, ""},
        {"<a@example.net>,<b@example.net>", 2, 0, ""},
        {"<>", 2, 0, ""},
        {"<d@example.net,e@example.net>", 3, 1, "admin@example.com"},
        {"<f@example.net>", 3, 1, "f@example.net"},
    };
    int n = 0;
    for (const auto& c : cases) {
        BounceMode = c.mode;
        const qint64 before = queueRows();
        const QString id = QString::number(7000001 + n++);
        QFile f(in + QLatin1Char('/') + id + QStringLiteral(".txt"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("Return-Path: " + QByteArray(c.returnPath) + "\r\nReceived: From x ([192.0.2.1]) by PARLORIX-SMTP\r\n"
                "From: zed@example.net\r\nTo: talk@px.example.org\r\nSubject: s\r\n\r\ntext\r\n");
        f.close();
        turn();
        EXPECT_TRUE(smtpLog().contains(QStringLiteral("Bounced: ") + id + QStringLiteral(".txt: User does not exist"))) << c.returnPath;
        EXPECT_EQ(queueRows() - before, c.notices) << c.returnPath;
        if (c.notices) {
            RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT Data FROM MailQueue ORDER BY QueueID DESC"));
            ASSERT_TRUE(rs && !rs->eof());
            const QJsonObject data = QJsonDocument::fromJson(rs->Field(0).toString().toUtf8()).object();
            EXPECT_EQ(data.value(QStringLiteral("to")).toString(), QString::fromLatin1(c.to)) << c.returnPath;
            EXPECT_EQ(data.value(QStringLiteral("bcc")).toString().contains(QLatin1Char(',')), false) << c.returnPath;
        }
    }
    BounceMode = savedMode;
    KeepBounced = savedKeep;
}

// A list may be named "...-list"; mail to a distribution address that names
// no list is dropped, and the log says so.
TEST_F(InboxPickupTest, AListNamedDashListTakesItsMailAndEveryDropIsLogged)
{
    catalog.board(1)->forum(11)->listName = QStringLiteral("x-list");
    spool(QStringLiteral("6000001"), QStringLiteral("x-list"), QStringLiteral("to x-list"));
    spool(QStringLiteral("6000002"), QStringLiteral("nothing-list"), QStringLiteral("to no list"));
    spool(QStringLiteral("6000003"), QStringLiteral("listmanager"), QStringLiteral("to the manager"));
    for (int i = 0; i < 3; ++i)
        turn();
    EXPECT_EQ(subjects(), QStringList{QStringLiteral("to x-list")});
    EXPECT_TRUE(files().isEmpty()) << files().join(QLatin1Char(',')).toStdString();
    const QString log = smtpLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Dropped: 6000002.txt: Mail to nothing-list@px.example.org"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Dropped: 6000003.txt: Mail to listmanager@px.example.org"))) << log.toStdString();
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
        const char* from = "From: A <a@example.org>\r\n";
    };
    const Case cases[] = {
        {"127.0.0.1", "mx.test; dmarc=pass header.from=example.org", "mx.test", true},
        {"127.0.0.1", "mx.test; dmarc=pass (p=none) header.from=EXAMPLE.org", "mx.test", true},
        {"127.0.0.1", "mx.test; dmarc=pass header.from=evil.example", "mx.test", false},   // another domain's proof
        {"127.0.0.1", "mx.test; dmarc=pass header.from=sub.example.org", "mx.test", false},
        {"127.0.0.1", "mx.test; dmarc=pass header.from=example.org", "mx.test", false,
         "From: a@example.org\r\nFrom: b@evil.example\r\n"},   // two From headers
        {"127.0.0.1", "mx.test; dmarc=pass header.from=evil.example", "mx.test", false,
         "From: a@example.org\r\nFrom: b@evil.example\r\n"},
        {"127.0.0.1", "mx.test; dkim=pass header.d=example.org", "mx.test", false,
         "From: a@example.org\r\nfrom: a@example.org\r\n"},
        {"::1", "mx.test 1; dkim=pass header.d=example.org", "mx.test", true},
        {"127.0.0.1", "mx.test; dkim=pass header.d=evil.example", "mx.test", false},
        {"127.0.0.1", "mx.test; dmarc=fail", "mx.test", false},
        {"127.0.0.1", "mx.test; dmarc=pass", "mx.test", false},                                        // names no domain
        {"127.0.0.1", "mx.test; dmarc=pass header.from=example.org", "", false},                         // nothing trusted by default
        {"192.0.2.7", "mx.test; dmarc=pass header.from=example.org", "mx.test", false},                  // not a trusted relay
        {"127.0.0.1", "other.test; dmarc=pass header.from=example.org", "mx.test", false},               // someone else's verdict
        {"127.0.0.1", "mx.test; dmarc=fail|mx.test; dmarc=pass header.from=example.org", "mx.test", false},   // only the first of ours
        {"127.0.0.1", "", "mx.test", false},
    };
    for (const Case& c : cases) {
        QByteArray raw = QByteArray("Return-Path: <a@example.org>\r\nReceived: From h ([") + c.peer + "]) by PARLORIX-SMTP\r\n";
        for (const QByteArray& r : QByteArray(c.results).split('|'))
            if (!r.isEmpty())
                raw += "Authentication-Results: " + r + "\r\n";
        raw += QByteArray(c.from) + "To: talk@px.example.org\r\nSubject: s\r\n\r\nx\r\n";
        EXPECT_EQ(InboundSenderProven(ParseInboundMail(raw), relays, QString::fromLatin1(c.id)), c.proven)
            << c.peer << " " << c.results << " " << c.id;
    }
    // A Received header of the message itself names no peer we trust.
    const QByteArray forged = "Received: From h ([127.0.0.1]) by x\r\nAuthentication-Results: mx.test; dmarc=pass\r\n"
                              "From: a@example.org\r\nSubject: s\r\n\r\nx\r\n";
    EXPECT_FALSE(InboundSenderProven(ParseInboundMail(forged), relays, QStringLiteral("mx.test")));
}

}   // namespace
