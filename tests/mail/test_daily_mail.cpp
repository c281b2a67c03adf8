// The daily mail: notices of new messages and the daily digests, sent
// through the worker's queue to the sink.
#include "MailFixture.h"

#include "server/data/Forum.h"
#include "common/Async.h"
#include "server/mail/DailyMail.h"

#include <QBuffer>
#include <QDir>
#include <QTemporaryDir>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Adds the daily mail object on top of the worker. It is built on *worker, so TearDown destroys it
// before the base class destroys the worker.
class DailyMailTest : public MailTest {
protected:
    void SetUp() override
    {
        MailTest::SetUp();
        daily = std::make_unique<CDailyMail>(*worker);
        // A login a day ago lies before the messages of an hour or two ago that the notice tests
        // write. The text form is the one message() uses, so both dates compare alike.
        const QString yesterday = QDateTime::currentDateTime().addDays(-1).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET LastLogin = ?"), {yesterday}), 0);
    }
    void TearDown() override
    {
        daily.reset();
        MailTest::TearDown();
    }
    void run(const QStringList& statements)
    {
        // A failed ASSERT leaves this helper only; the calling test goes on, with the failure
        // recorded.
        for (const QString& sql : statements)
            ASSERT_EQ(db.Execute(sql), 0) << sql.toStdString();
    }
    // A message `hoursAgo` old.
    void message(int id, int forum, int user, const char* subject, double hoursAgo, int verified = 1, int anonymous = 0)
    {
        // The age is turned into seconds and subtracted: 1 gives -3600, and a fraction such as 0.5
        // gives -1800.
        const QString when = QDateTime::currentDateTime().addSecs(qint64(-hoursAgo * 3600)).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, Subject, PostDate, Verified, Anonymous) "
                                            "VALUES (?, ?, ?, ?, ?, ?, ?)"),
                             {id, forum, user, QString::fromUtf8(subject), when, verified, anonymous}),
                  0);
    }
    // Runs the worker until the sink holds `n` mails and the queue is empty.
    bool drain(qsizetype n)
    {
        // A tick is made only when the run has ended and both channels are idle, so no send in
        // progress is disturbed. The queue is checked besides the sink, because a mail reaches the
        // sink before its row is removed. The sink may hold more than n mails, so a test that
        // needs an exact number checks it afterwards.
        return waitUntil([&] {
            if (!daily->running() && idle(2) && idle(3))
                tick();
            return sink->count() >= n && queueRows() == 0 && !daily->running();
        },
                         20000);
    }
    // Writes each row as user/forum=flag in a fixed order, for example "1/11=0 1/21=0", so one
    // comparison covers the whole table.
    QString flags()
    {
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT UserID, ForumID, Flag FROM User_Forum ORDER BY UserID, ForumID"));
        QStringList out;
        for (; rs && !rs->eof(); rs->MoveNext())
            out << QStringLiteral("%1/%2=%3").arg(rs->Field(0).toInt()).arg(rs->Field(1).toInt()).arg(rs->Field(2).toInt());
        return out.join(QLatin1Char(' '));
    }

    std::unique_ptr<CDailyMail> daily;
};

// ---- notices ----

TEST_F(DailyMailTest, OneNoticePerConferenceWithNewsToThoseWhoVisited)
{
    ASSERT_TRUE(sink->start());
    // The Notify values differ on purpose: ann's -1 for forum 21 counts as yes just like 1, while
    // dave's 0 for forum 11 keeps him out although that conference has news and his flag is set.
    run({"INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (11, 1, 'Talk main', 0, 1)",
         "INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (12, 1, 'Quiet', 0, 1)",
         "INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (21, 2, 'Other talk', 0, 1)",
         "INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID, Private) VALUES (13, 1, 'Inner', 0, 1, 1)",
         "UPDATE Boards SET NotifyFrom = '<confname> at <boardname>', NotifySubject = 'New in <confname>'",
         "INSERT INTO Users (UserID, Name, Password, Email) VALUES (20, 'cara', 'h', 'cara@example.com')",
         "INSERT INTO Users (UserID, Name, Password, Email) VALUES (21, 'dave', 'h', 'dave@example.com')",
         "INSERT INTO Users (UserID, Name, Password, Email) VALUES (22, 'former', 'h', 'former@example.com')",
         // ann: two conferences with news; cara: one, not visited since
         // the last notice; dave: only an unapproved message; former: a
         // private conference she was taken out of.
         "INSERT INTO User_Forum (UserID, ForumID, Notify, Flag) VALUES (1, 11, 1, 1), (1, 21, -1, 1), (20, 11, 1, 1), "
         "(20, 21, 1, 0), (21, 12, 1, 1), (22, 13, 1, 1), (21, 11, 0, 1)",
         "UPDATE Users SET LastLogin = datetime('now', 'localtime', '-1 day')"});
    // Three new messages in one conference must still lead to a single notice.
    message(1, 11, 2, "a", 1);
    message(2, 11, 2, "b", 1);
    message(3, 11, 2, "c", 1);
    message(4, 21, 2, "d", 2);
    // Verified is 0 here, so forum 12 has no news and dave gets nothing for it.
    message(5, 12, 2, "e", 1, 0);
    message(6, 13, 2, "f", 1);
    // The spellings vary to show that case does not matter: <PX-ConfName> beside <px-boardname>,
    // and the folder Other and NOTIFY.TXT for a board with the alias "other". That board's own
    // file must win over the global one.
    writeTemplate(QStringLiteral("notify.txt"), QStringLiteral("Global: <PX-ConfName> on <px-boardname> at <px-url>\n"));
    QDir(root).mkpath(QStringLiteral("HTML/Other"));
    writeTemplate(QStringLiteral("Other/NOTIFY.TXT"), QStringLiteral("Own: <px-confname>\n"));

    daily->SendNotifications();
    ASSERT_TRUE(drain(2));
    const QList<SunkMail> mails = sink->mails();
    ASSERT_EQ(mails.size(), 2);
    // The order of the recipients within a mail is not part of the promise, so they are sorted;
    // the order of the mails is, with forum 11 before forum 21.
    QStringList to = mails[0].to;
    to.sort();
    EXPECT_EQ(to, QStringList({"ann@example.com", "cara@example.com"}));
    EXPECT_EQ(mails[1].to, QStringList{"ann@example.com"});
    // The envelope sender is the administrator's address. The board's NotifyFrom text supplies
    // just the display name in the From header.
    EXPECT_EQ(mails[0].from, QStringLiteral("admin@example.com"));
    // The é makes the name non-ASCII, so it travels as a base64 encoded word, which header()
    // leaves undecoded.
    EXPECT_EQ(mails[0].header(QStringLiteral("From")), QStringLiteral("=?UTF-8?B?") + QString::fromLatin1(QStringLiteral("Talk main at Café Board").toUtf8().toBase64()) + QStringLiteral("?= <admin@example.com>"));
    // One mail serves several people, so their addresses stand in the envelope and not in the
    // headers. The check for "cara@" below covers the whole message, which ann receives too.
    EXPECT_EQ(mails[0].header(QStringLiteral("To")), QStringLiteral("(Recipients of 'Talk main' suppressed)"));
    EXPECT_EQ(mails[0].header(QStringLiteral("Subject")), QStringLiteral("New in Talk main"));
    EXPECT_EQ(mails[0].header(QStringLiteral("X-Mailer")), ProductTitle());
    // The template ends in a bare LF, which must go out as CRLF. The address of the board is the
    // server's URL followed by the alias.
    EXPECT_EQ(mails[0].body(), QStringLiteral("Global: Talk main on Café Board at ") + GetUrl(StartupServerPort, 0) + QStringLiteral("main\r\n"));
    EXPECT_EQ(mails[1].body(), QStringLiteral("Own: Other talk\r\n"));
    EXPECT_THAT(mails[0].data.toStdString(), Not(HasSubstr("cara@")));
    const QString events = folder.events();
    EXPECT_THAT(events.toStdString(), HasSubstr("Started checking Email Notifications"));
    // The count is of mails, not of recipients: ann and cara share the first, ann alone gets the
    // second.
    EXPECT_THAT(events.toStdString(), HasSubstr("Sent 2 email notifications."));
    // Every flag is cleared, in conferences without news too.
    EXPECT_EQ(flags(), QStringLiteral("1/11=0 1/21=0 20/11=0 20/21=0 21/11=0 21/12=0 22/13=0"));

    // Nothing pending: nothing sent, nothing logged.
    const qsizetype logged = folder.events().size();
    // The messages are still newer than the last login, but the first run cleared the flags, and
    // that alone keeps this run quiet.
    daily->SendNotifications();
    // The condition is never met, so this waits the full 200 ms, time for an unwanted mail to show
    // up.
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(folder.events().size(), logged);
    EXPECT_EQ(sink->count(), 2);

    // Without any notify.txt the built-in text.
    QFile::remove(root + QStringLiteral("/HTML/notify.txt"));
    // Setting one flag again stands for a new visit by ann, so just her notice for forum 11 is
    // due.
    run({"UPDATE User_Forum SET Flag = 1 WHERE UserID = 1 AND ForumID = 11"});
    daily->SendNotifications();
    // The sink still holds the first two mails, so three in all means one new one.
    ASSERT_TRUE(drain(3));
    EXPECT_EQ(sink->mails().last().body(),
              QStringLiteral("One or more new messages have been posted to \"Talk main\".\r\n\r\nTo return to the board, "
                             "Café Board, go to:\r\n\r\n")
                  + GetUrl(StartupServerPort, 0) + QStringLiteral("main"));
}

TEST_F(DailyMailTest, NoticesWaitForTheServerAndTheSenderCannotBeForged)
{
    // The names and texts try to bring in a second address, a closing quote and a header line of
    // their own. The subject uses a lone LF, the sender CR and LF, so both kinds of line break are
    // covered.
    run({"INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (11, 1, 'x'' <evil@example.net>, y', 0, 1)",
         "UPDATE Boards SET NotifyFrom = 'Desk\" <evil@example.net>, \"z' || char(13) || char(10) || 'Bcc: spy@example.net', "
         "NotifySubject = 'Hi' || char(10) || 'Bcc: spy@example.net'",
         "INSERT INTO User_Forum (UserID, ForumID, Notify, Flag) VALUES (1, 11, 1, 1)"});
    message(1, 11, 2, "a", 1);

    // The server is down: the notice is queued, its flag cleared, and it
    // goes out once the server is back.
    daily->SendNotifications();
    // Nothing listens on the port yet. The run ends all the same, because it queues its notices
    // and leaves the sending to the worker.
    ASSERT_TRUE(waitUntil([&] { return !daily->running(); }));
    // The run's count is written when the run ends, not when the server
    // accepts the last notice.
    EXPECT_THAT(folder.events().toStdString(), HasSubstr("Sent 1 email notifications."));
    // This tick makes the first attempt, which fails. Waiting for channel 3 to be idle as well
    // makes sure that attempt is over before the queue is looked at.
    tick();
    ASSERT_TRUE(waitUntil([&] { return smtpLog().contains(QStringLiteral("Error #26002")) && idle(3); }));
    // A failed send keeps the row, which is what the later attempt works from.
    EXPECT_EQ(queueRows(), 1);
    EXPECT_EQ(flags(), QStringLiteral("1/11=0"));
    ASSERT_TRUE(sink->start());
    ASSERT_TRUE(drain(1));
    const SunkMail m = sink->mails().first();
    EXPECT_EQ(m.from, QStringLiteral("admin@example.com"));
    EXPECT_EQ(m.to, QStringList{"ann@example.com"});
    // header() gives an empty string for an absent header, so this shows that no Bcc line came
    // into being.
    EXPECT_EQ(m.header(QStringLiteral("Bcc")), QString());
    // Whatever becomes of the display name, the last address, the one that counts, is the
    // administrator's.
    EXPECT_TRUE(m.header(QStringLiteral("From")).endsWith(QStringLiteral(" <admin@example.com>"))) << m.header(QStringLiteral("From")).toStdString();
    // The line break is dropped without a space in its place, so "Hi" and "Bcc:" run together in
    // one harmless subject line.
    EXPECT_EQ(m.header(QStringLiteral("Subject")), QStringLiteral("HiBcc: spy@example.net"));
    // The conference name is part of this header, and its "<" must not survive there to open an
    // address.
    EXPECT_THAT(m.header(QStringLiteral("To")).toStdString(), Not(HasSubstr("<")));
}

// ---- digests ----

class DigestTest : public DailyMailTest {
protected:
    void SetUp() override
    {
        DailyMailTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the code below would run on a half-made fixture.
        if (HasFatalFailure())
            return;
        // Each subscriber stands for a case. Users 20 and 21 have the same address apart from case
        // and must get one copy; 24's address contains 20's as a part and must still be served; 22
        // takes the zipped form; 23 has Digest 0 and gets no digest.
        run({"INSERT INTO Forums (ForumID, BoardID, Name, ListName, Subscribe, Weight, CreatorID) VALUES (11, 1, 'Talk', 'Talk-List', 1, 0, 1)",
             "UPDATE Users SET FirstName = 'Ann', LastName = '', Name = 'AnnLogin', Email = 'Ann@Example.com' WHERE UserID = 1",
             "INSERT INTO Users (UserID, Name, Password, Email, Digest) VALUES (20, 'plain', 'h', 'plain@example.com', 1)",
             "INSERT INTO Users (UserID, Name, Password, Email, Digest) VALUES (21, 'plain2', 'h', 'PLAIN@example.com', 1)",
             "INSERT INTO Users (UserID, Name, Password, Email, Digest) VALUES (22, 'zip', 'h', 'zip@example.com', 2)",
             "INSERT INTO Users (UserID, Name, Password, Email, Digest) VALUES (23, 'single', 'h', 'single@example.com', 0)",
             "INSERT INTO Users (UserID, Name, Password, Email, Digest) VALUES (24, 'longer', 'h', 'xplain@example.com', 1)",
             "INSERT INTO User_Lists (UserID, ForumId) VALUES (20, 11), (21, 11), (22, 11), (23, 11), (24, 11)"});
        // The catalogue in memory is separate from the rows just written, so its names are set to
        // match them. The catalogue keeps ownership of the conference.
        forum = catalog.board(1)->forum(11);
        forum->name = QStringLiteral("Talk");
        forum->listName = QStringLiteral("Talk-List");
    }
    CForum* forum = nullptr;
};

TEST_F(DigestTest, PlainAndZippedDigestsCarryTheSameIndex)
{
    ASSERT_TRUE(sink->start());
    // Authors then appear under their login names, and the expected texts show these in lower
    // case: AnnLogin becomes "annlogin".
    catalog.board(1)->showRealNames = false;
    // The ages are chosen so that order by date would be 9, 7, 123456. The index expects 7, 9,
    // 123456, the order of the ids.
    message(7, 11, 1, "First & last", 2);
    message(123456, 11, 1, "Six digits", 1);
    message(9, 11, 1, "Hidden author", 3, 1, 1);
    // 25 hours is just past the 24 hours a digest covers. The message after it is recent enough
    // but not verified, so it must be left out too.
    message(10, 11, 1, "Too old", 25);
    message(11, 11, 1, "Waiting", 1, 0);
    // The stored text is HTML: the entity must come out as "&", and the <br> with its line feed as
    // one line break, not two.
    ASSERT_TRUE(CMessage::WriteBodyFile(11, 7, QStringLiteral("Tom &amp; Jerry<br>\nsecond line")));
    ASSERT_TRUE(CMessage::WriteBodyFile(11, 9, QStringLiteral("<p>quiet</p>")));
    // 123456 has no body file: in the index only.

    daily->SendDigests();
    ASSERT_TRUE(drain(2));
    const QList<SunkMail> mails = sink->mails();
    ASSERT_EQ(mails.size(), 2);
    // The plain digest is sent before the zipped one, so the positions in the sink tell them
    // apart.
    const SunkMail& plain = mails[0];
    const SunkMail& zipped = mails[1];
    QStringList to = plain.to;
    to.sort();
    EXPECT_EQ(to, QStringList({"plain@example.com", "xplain@example.com"}));
    EXPECT_EQ(zipped.to, QStringList{"zip@example.com"});
    // Digests come from the list manager at the configured server name, unlike notices, which come
    // from the administrator.
    EXPECT_EQ(plain.from, QStringLiteral("listmanager@px.example.org"));
    // The C locale keeps the date the same on every machine, and M/d has no leading zeros: 3 March
    // 2026 reads 3/3/2026.
    const QString today = QLocale::c().toString(QDate::currentDate(), QStringLiteral("M/d/yyyy"));
    EXPECT_EQ(plain.header(QStringLiteral("Subject")), QStringLiteral("Talk Digest for ") + today);
    EXPECT_EQ(plain.header(QStringLiteral("To")), QStringLiteral("(Recipients of 'Talk-List' suppressed)"));
    EXPECT_EQ(zipped.header(QStringLiteral("X-Mailer")), QString());
    EXPECT_EQ(plain.header(QStringLiteral("X-Mailer")), ProductTitle());

    // Numbers are set right in five columns and show no more than the last five digits, so 7 has
    // four blanks before it and 123456 appears as 23456. An anonymous author has no address.
    const QString index = QStringLiteral("Talk Digest for ") + today + QStringLiteral("\r\nTopics covered in this issue include:\r\n"
                                                                                      "    7: First & last\r\n             by \"annlogin\" <ann@example.com>\r\n"
                                                                                      "    9: Hidden author\r\n             by Anonymous\r\n"
                                                                                      "23456: Six digits\r\n             by \"annlogin\" <ann@example.com>\r\n\r\n");
    const QString body = plain.body();
    ASSERT_TRUE(body.startsWith(index)) << body.toStdString();
    const QString rule(74, QLatin1Char('-'));
    // The number stands at both edges with the five-digit form in the middle: 1 + 32 + 13 + 27 + 1
    // characters make the 74 of the rule.
    const QString line7 = QStringLiteral("7") + QString(32, QLatin1Char(' ')) + QStringLiteral("Message:00007") + QString(27, QLatin1Char(' ')) + QStringLiteral("7");
    EXPECT_EQ(line7.size(), 74);
    EXPECT_THAT(body.toStdString(), HasSubstr((rule + QStringLiteral("\r\n") + line7 + QStringLiteral("\r\n") + rule + QStringLiteral("\r\nDate: ")).toStdString()));
    // The reply address is built from the list name, a dot and the message number, which ties an
    // answer to its message.
    EXPECT_THAT(body.toStdString(), HasSubstr("From: \"annlogin\" <ann@example.com> via the web\r\nSubject: First & last\r\n\r\n"
                                              "Tom & Jerry\r\nsecond line\r\n\r\nTo reply: mailto:Talk-List.7@px.example.org\r\n\r\n"));
    EXPECT_THAT(body.toStdString(), HasSubstr("From: Anonymous via the web\r\nSubject: Hidden author\r\n\r\nquiet\r\n\r\n"));
    // Message 123456 has no body file, so it is listed in the index but gets no section of its
    // own.
    EXPECT_THAT(body.toStdString(), Not(HasSubstr("Message:23456")));
    EXPECT_THAT(body.toStdString(), Not(HasSubstr("Too old")));
    EXPECT_THAT(body.toStdString(), Not(HasSubstr("Waiting")));

    // The zipped mail: the index as its text, the whole digest in the
    // archive; Python's email module reads both parts.
    QTemporaryDir dir;
    // The message is saved byte for byte as it was received, so Python reads what a mail client
    // would get.
    QFile raw(dir.filePath(QStringLiteral("mail.eml")));
    ASSERT_TRUE(raw.open(QIODevice::WriteOnly));
    raw.write(zipped.data);
    raw.close();
    QProcess py;
    // The script checks the structure with asserts, writes the decoded index to standard output,
    // saves the archive under the second path, and prints the attachment's name after a "|". The
    // index goes straight to the byte buffer and the name is flushed at exit, so they come out in
    // that order.
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"),
              QStringLiteral("import email,sys\n"
                             "m=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
                             "p=m.get_payload()\n"
                             "assert m.get_content_type()=='multipart/mixed' and len(p)==2\n"
                             "assert p[0].get_content_type()=='text/plain' and p[0].get_content_charset()=='utf-8'\n"
                             "assert p[1].get_content_disposition()=='attachment'\n"
                             "sys.stdout.buffer.write(p[0].get_payload(decode=True))\n"
                             "open(sys.argv[2],'wb').write(p[1].get_payload(decode=True))\n"
                             "print('|'+p[1].get_filename())\n"),
              raw.fileName(), dir.filePath(QStringLiteral("d.zip"))});
    ASSERT_TRUE(py.waitForFinished(20000));
    const QString out = QString::fromUtf8(py.readAllStandardOutput());
    // A failed assert in the script ends it with a non-zero code, and its traceback is then shown
    // with the failure.
    ASSERT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
    // Python's parser turns CRLF into LF when it reads the message, so the expected index is
    // changed the same way.
    EXPECT_EQ(out, QString(index).replace(QStringLiteral("\r\n"), QStringLiteral("\n")) + QStringLiteral("|talk-list.zip\n"));
    QProcess unzip;
    // With -p, unzip writes the file's bytes unchanged, so the line ends stay CRLF and the text
    // can be compared directly with the plain digest.
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-p"), dir.filePath(QStringLiteral("d.zip")), QStringLiteral("talk-list.txt")});
    ASSERT_TRUE(unzip.waitForFinished(20000));
    EXPECT_EQ(QString::fromUtf8(unzip.readAllStandardOutput()), body);

    const QString events = folder.events();
    EXPECT_THAT(events.toStdString(), HasSubstr("Sent digests for Talk-List (11)"));
    EXPECT_THAT(events.toStdString(), HasSubstr("Sent ZIPped digests for Talk-List (11)"));
    // Any file made on the way to the archive must be gone once the mails are out.
    EXPECT_TRUE(QDir(root + QStringLiteral("/bin/work")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

// Where the store has no read connection (ODBC), the rows and subscribers
// are read on the loop: the same digests as when a worker reads them.
TEST_F(DigestTest, TheSameDigestsWhenReadOnTheLoop)
{
    ASSERT_TRUE(sink->start());
    message(7, 11, 1, "First & last", 2);
    message(9, 11, 1, "Hidden author", 3, 1, 1);
    ASSERT_TRUE(CMessage::WriteBodyFile(11, 7, QStringLiteral("Tom &amp; Jerry<br>\nsecond line")));
    daily->SendDigests();
    ASSERT_TRUE(drain(2));
    // Closing the read connections in the middle of the test puts the second run on the other
    // path, with the same rows and subscribers.
    db.readConnections()->close();
    // A second run on the same day sends again, because SendDigests does not hold back a digest
    // that has already gone out.
    daily->SendDigests();
    ASSERT_TRUE(drain(4));
    const QList<SunkMail> mails = sink->mails();
    ASSERT_EQ(mails.size(), 4);
    // The first run left mails 0 and 1, the second 2 and 3, so each is compared with the one two
    // places on: plain with plain, zipped with zipped.
    for (int i = 0; i < 2; ++i) {
        QStringList beside = mails[i].to, onLoop = mails[i + 2].to;
        beside.sort();
        onLoop.sort();
        EXPECT_EQ(beside, onLoop);
        EXPECT_EQ(mails[i].header(QStringLiteral("Subject")), mails[i + 2].header(QStringLiteral("Subject")));
    }
    // Two empty digests would also be equal, so the real text is looked for first.
    EXPECT_THAT(mails[0].body().toStdString(), HasSubstr("Tom & Jerry\r\nsecond line"));
    EXPECT_EQ(mails[0].body(), mails[2].body());
    // Reading on the loop is a normal path and must not leave an error in the log.
    EXPECT_TRUE(folder.errors().isEmpty()) << folder.errors().toStdString();
}

TEST_F(DigestTest, RealNamesAndNothingToSend)
{
    ASSERT_TRUE(sink->start());
    // Nothing new in 24 hours: nothing sent, nothing logged.
    message(10, 11, 1, "Too old", 25);
    const qsizetype logged = folder.events().size();
    daily->SendDigests();
    waitUntil([] { return false; }, 200);
    EXPECT_FALSE(daily->running());
    EXPECT_EQ(folder.events().size(), logged);

    // No digest subscribers: nothing either.
    message(12, 11, 1, "New", 1);
    // Now there is news but nobody to send it to, the reverse of the case before.
    run({"UPDATE Users SET Digest = 0"});
    daily->SendDigests();
    // This run may start before it finds no subscribers, so the test waits for its end before it
    // looks at the log and the queue.
    ASSERT_TRUE(waitUntil([&] { return !daily->running(); }));
    EXPECT_EQ(folder.events().size(), logged);
    EXPECT_EQ(queueRows(), 0);

    // Real names: first name, and the last name when there is one.
    run({"UPDATE Users SET Digest = 1 WHERE UserID = 20", "UPDATE Users SET LastName = 'Smith' WHERE UserID = 1"});
    // With real names on, the author reads "Ann Smith" in its own spelling, unlike the lower-cased
    // login name.
    catalog.board(1)->showRealNames = true;
    daily->SendDigests();
    ASSERT_TRUE(drain(1));
    EXPECT_THAT(sink->mails().first().body().toStdString(), HasSubstr("   12: New\r\n             by \"Ann Smith\" <ann@example.com>\r\n"));
}

TEST_F(DigestTest, AStopHalfWayLosesNoDigestAndRepeatsNone)
{
    // Four list conferences with news, one subscriber who takes plain digests.
    run({"UPDATE Users SET Digest = 0", "UPDATE Users SET Digest = 1 WHERE UserID = 20"});
    // Together with forum 11 from SetUp this makes four conferences, enough for the run to be cut
    // off with some still to do.
    for (int f = 12; f <= 14; ++f) {
        run({QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, ListName, Subscribe, Weight, CreatorID) "
                            "VALUES (%1, 1, 'Talk %1', 'list%1', 1, 0, 1)")
                 .arg(f),
             QStringLiteral("INSERT INTO User_Lists (UserID, ForumId) VALUES (20, %1)").arg(f)});
        // The conference is put into the catalogue as well as the database, as forum 11 already
        // stands in both.
        auto c = std::make_shared<CForum>();
        c->forumId = f;
        c->boardId = 1;
        c->name = QStringLiteral("Talk %1").arg(f);
        c->listName = QStringLiteral("list%1").arg(f);
        catalog.board(1)->forums.add(QString::number(f), c);
    }
    for (int f = 11; f <= 14; ++f)
        message(f * 10, f, 1, "News", 1);

    // The mail server is down and the run stops once its first digest is
    // queued: the server goes down before the run ends.
    daily->SendDigests();
    QElapsedTimer t;
    t.start();
    // Nothing ticks the worker here, so no queued mail is sent and the rows stay. Events are
    // handled in steps of at most 5 ms with a count in between, so the run is caught soon after
    // the second row appears.
    while (queueRows() < 2 && t.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // The loop also ends when its time is up, so the count is checked once more.
    ASSERT_GE(queueRows(), 2);
    // The order is that of a real stop: the daily mail goes before the worker it was built on,
    // background jobs are waited for, the worker shuts down, and events still posted are handled
    // last.
    daily.reset();
    Async::waitForIdle();
    worker->Shutdown();
    QCoreApplication::processEvents();

    // The next start: the queued mail and the rest of the run go out, each
    // conference's digest once.
    worker = std::make_unique<CWorker>();
    // Stopped as in SetUp, or the new worker would tick by itself beside the test.
    worker->Timer.stop();
    // Assigning the new worker destroyed the old one, so the global pointer has to follow before
    // anything uses it.
    pxWorker = worker.get();
    daily = std::make_unique<CDailyMail>(*worker);
    // What remains of the run must be found without a new SendDigests call. The server is still
    // down at this point, so resuming cannot depend on it.
    daily->ResumeInterrupted();
    ASSERT_TRUE(sink->start());
    ASSERT_TRUE(drain(4));
    // drain() is content with at least four mails. These waits and the extra tick give a repeated
    // digest the time to arrive and be noticed.
    waitUntil([] { return false; }, 300);
    tick();
    waitUntil([] { return false; }, 300);
    QStringList subjects;
    // The last three words, "Digest for" and the date, are cut off: "Talk 12 Digest for 3/3/2026"
    // leaves "Talk 12". A digest sent twice would make the list longer than four.
    for (const SunkMail& m : sink->mails())
        subjects << m.header(QStringLiteral("Subject")).section(QLatin1Char(' '), 0, -4);
    subjects.sort();
    EXPECT_EQ(subjects, QStringList({"Talk", "Talk 12", "Talk 13", "Talk 14"}));
    EXPECT_EQ(queueRows(), 0);

    // A run that ended leaves nothing to resume.
    daily->ResumeInterrupted();
    EXPECT_FALSE(daily->running());
}

// These helpers are static, so they are tested without the fixture, its database or a mail server.
TEST(DailyMailParts, FileNamesAndArchives)
{
    // The name is lower-cased, and dots, slashes, the blank and the é each become one underscore,
    // so "../" gives "___" and no path can be formed. The hyphen of talk-list in the digest test
    // is kept.
    EXPECT_EQ(CDailyMail::SafeFileName(QStringLiteral("../Talk List/é")), QStringLiteral("___talk_list__"));
    // An empty name still has to give a usable file name.
    EXPECT_EQ(CDailyMail::SafeFileName(QString()), QStringLiteral("list"));
    // Tags must be handled before entities are decoded, or the "<b>" written as text would vanish
    // as a tag. A <br> and the line end after it count as one break, and breaks at the end are
    // dropped.
    EXPECT_EQ(CDailyMail::BodyText(QStringLiteral("a &lt;b&gt;<br>\r\nc<br><br>\r\n")), QStringLiteral("a <b>\r\nc"));
    const QByteArray zip = CDailyMail::ZipOneFile(QStringLiteral("x.txt"), QByteArray("hello\r\n"));
    // Zip archives start with these two letters. The content is checked by unzip in the digest
    // test.
    EXPECT_TRUE(zip.startsWith("PK"));
}

}   // namespace
