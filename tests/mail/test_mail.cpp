/*
 * Tests that drive outgoing mail from its text to the mail server's record of it. The first two
 * check message building and list headers as plain functions; the others queue work on a worker,
 * move it on with explicit ticks and compare what the sink received with the queues, the database
 * rows and the log files. The sink notes a mail before the client has necessarily finished with
 * it, so a test waits for the sink's count, then for the client to be idle, and only then looks at
 * queues or logs. Sink and logs add up within one test, so later expectations count from earlier
 * totals. The last tests cover deferred SQL, read counts, timed runs, templates and temporary
 * passwords on the same fixture.
 */
#include "MailFixture.h"

#include "common/Crypto.h"

#include "server/mail/MailMessage.h"
#include "server/mail/MailQueue.h"
#include "server/mail/SmtpClient.h"

#include <QRegularExpression>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every line end of the raw message is CR LF.
bool onlyCrLf(const QByteArray& data)
{
    // Both directions are checked, so a lone CR fails as well as a lone LF: in "a\r\r\n" the first
    // CR is followed by another CR and the result is false. Empty data passes.
    for (qsizetype i = 0; i < data.size(); ++i) {
        // The test for i == 0 comes first because data[i - 1] would otherwise read before the
        // start.
        if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r'))
            return false;
        if (data[i] == '\r' && (i + 1 >= data.size() || data[i + 1] != '\n'))
            return false;
    }
    return true;
}

// Builds the expected header form of a short text as one single encoded word: "Zoë" is the bytes
// 5A 6F C3 AB and gives "=?UTF-8?B?Wm/Dqw==?=". It doesn't fold, so it suits only texts that fit
// into one word.
QString encodedWord(const QString& text) { return QStringLiteral("=?UTF-8?B?") + QString::fromLatin1(text.toUtf8().toBase64()) + QStringLiteral("?="); }

// ---- building messages ----

TEST(MailText, AddressesAndHeaders)
{
    // Six entries, of which three survive. The comma inside the quotes doesn't split Ann's entry;
    // the entry with the line break is dropped whole, both of its addresses included; the space in
    // "bad domain.org" rules that one out.
    const QList<MailText::Address> list = MailText::ParseAddressList(
        QStringLiteral("\"Smith, Ann\" <ann@example.com>, bob@example.com, not an address, <evil@x.org>\r\nRCPT TO:<y@z.org>, "
                       "x@bad domain.org, a@b.co"));
    QStringList addresses;
    for (const auto& a : list)
        addresses << a.address;
    EXPECT_EQ(addresses, QStringList({QStringLiteral("ann@example.com"), QStringLiteral("bob@example.com"), QStringLiteral("a@b.co")}));
    EXPECT_EQ(list.first().display, QStringLiteral("Smith, Ann"));

    MailText::Fields f;
    f.from = QStringLiteral("\"Zoë\" <zoe@example.com>");
    f.to = QStringLiteral("(Recipients of 'talk' suppressed)");
    // The "\0x" is a NUL followed by the letter x. CR, LF and NUL each turn into one space, which
    // is why the expected subject has two spaces after "Hi" and one before "x", and no second
    // header line arises.
    f.subject = QStringLiteral("Hi\r\nBcc: victim@example.com\0x");
    // Lines may end in LF or CR LF here. X-Mailer, X-Note and X-Board are well formed; the Bcc
    // line must not reach the message, and "bad header" has a space in its name and is left out.
    f.otherHeaders = QStringLiteral("X-Mailer: Test\r\nX-Note: a\nBcc: sneaky@example.com\r\nbad header: v\r\nX-Board: http://b/~x");
    f.text = QStringLiteral("one\ntwo\rthree\r\n.dot\r\n");
    const QByteArray m = MailText::Build(f, QStringLiteral("zoe@example.com"), QStringLiteral("px.example.org"),
                                         QDateTime(QDate(2024, 5, 1), QTime(12, 0), QTimeZone::utc()));
    EXPECT_TRUE(onlyCrLf(m));
    // Only the raw data matters for reading headers and body, so sender and recipients stay empty.
    SunkMail s{QString(), {}, m};
    EXPECT_EQ(s.header(QStringLiteral("Subject")), QStringLiteral("Hi  Bcc: victim@example.com x"));
    EXPECT_EQ(s.header(QStringLiteral("Bcc")), QString());
    EXPECT_EQ(s.header(QStringLiteral("From")), encodedWord(QStringLiteral("Zoë")) + QStringLiteral(" <zoe@example.com>"));
    EXPECT_EQ(s.header(QStringLiteral("To")), QStringLiteral("(Recipients of 'talk' suppressed)"));
    EXPECT_EQ(s.header(QStringLiteral("X-Note")), QStringLiteral("a"));
    EXPECT_EQ(s.header(QStringLiteral("X-Board")), QStringLiteral("http://b/~x"));
    // The time comes from the QDateTime handed to Build, so the exact text can be expected,
    // weekday and UTC offset included.
    EXPECT_EQ(s.header(QStringLiteral("Date")), QStringLiteral("Wed, 01 May 2024 12:00:00 +0000"));
    // The identifier is 32 hex digits, a dot and a decimal number, under the host name passed as
    // Build's third argument. It differs from message to message, hence a pattern instead of a
    // fixed text.
    EXPECT_THAT(s.header(QStringLiteral("Message-ID")).toStdString(), ::testing::MatchesRegex("<[0-9a-f]{32}\\.[0-9]+@px\\.example\\.org>"));
    EXPECT_EQ(s.header(QStringLiteral("Content-Type")), QStringLiteral("text/plain; charset=UTF-8"));
    EXPECT_THAT(m.toStdString(), Not(HasSubstr("bad header")));
    // LF, a lone CR and CR LF each become exactly one CR LF, and the leading dot of ".dot" is not
    // doubled in the built message.
    EXPECT_EQ(s.rawBody(), QByteArray("one\r\ntwo\r\nthree\r\n.dot\r\n"));

    // Non-ASCII text goes in base64; long subjects fold into several words.
    f.text = QStringLiteral("Grüße\n");
    // Forty é are 80 UTF-8 bytes, or 108 base64 characters. One encoded word may be 75 characters
    // long at most, so the subject needs a second one.
    f.subject = QString(40, QChar(0x00e9));
    const SunkMail u{QString(), {}, MailText::Build(f, QString(), QString(), QDateTime::currentDateTime())};
    EXPECT_EQ(u.header(QStringLiteral("Content-Transfer-Encoding")), QStringLiteral("base64"));
    EXPECT_EQ(u.body(), QStringLiteral("Grüße\r\n"));
    EXPECT_EQ(u.header(QStringLiteral("Subject")).count(QStringLiteral("=?UTF-8?B?")), 2);
}

// ---- list mail ----

TEST(ListHeadersTest, ListIdUnderTheMailDomainAndTheListsPage)
{
    const struct {
        const char* list;
        const char* domain;
        const char* headers;
    } cases[] = {
        {"talk", "px.example.org", "\r\nList-Id: <talk.px.example.org>\r\nList-Unsubscribe: <http://b/~x/lists>"},
        {"x-list", "localhost", "\r\nList-Id: <x-list.localhost>\r\nList-Unsubscribe: <http://b/~x/lists>"},
        {"talk", "[192.0.2.1]", "\r\nList-Id: <talk.localhost>\r\nList-Unsubscribe: <http://b/~x/lists>"},
        {"", "px.example.org", "\r\nList-Unsubscribe: <http://b/~x/lists>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CWorker::ListHeaders(QString::fromLatin1(c.list), QString::fromLatin1(c.domain), QStringLiteral("http://b/~x")),
                  QString::fromLatin1(c.headers))
            << c.list << " " << c.domain;
}

// Follows a post from Verify through the list mail handler into the worker's queue and out by
// client 1, once with the list manager as sender and once with the poster. Afterwards it covers a
// list without open subscriptions and two copies queued together.
TEST_F(MailTest, ListCopyOfVerifiedPost)
{
    ASSERT_TRUE(sink->start());
    for (const char* sql : {
             "INSERT INTO Forums (ForumID, BoardID, Name, ListName, Subscribe, Weight, CreatorID) VALUES (11, 1, 'Talk main', 'talk', 1, 0, 1)",
             "INSERT INTO Forums (ForumID, BoardID, Name, ListName, Subscribe, Weight, CreatorID) VALUES (21, 2, 'Talk other', 'quiet', 0, 0, 1)",
             "INSERT INTO Users (UserID, Name, Password, Email, Digest) VALUES (10, 'cara', 'h', 'cara@example.com', 0)",
             "INSERT INTO Users (UserID, Name, Password, Email, Digest) VALUES (11, 'dave', 'h', 'dave@example.com', 1)",
             "INSERT INTO Users (UserID, Name, Password, Email, Digest) VALUES (12, 'gone', 'h', 'refused@example.com', 0)",
             "INSERT INTO Users (UserID, Name, Password, Email, Digest) VALUES (13, 'eve', 'h', 'eve@example.com', 0)",
             "INSERT INTO User_Lists (UserID, ForumId) VALUES (1, 11)",
             "INSERT INTO User_Lists (UserID, ForumId) VALUES (1, 11)",
             "INSERT INTO User_Lists (UserID, ForumId) VALUES (10, 11)",
             "INSERT INTO User_Lists (UserID, ForumId) VALUES (11, 11)",
             "INSERT INTO User_Lists (UserID, ForumId) VALUES (12, 11)",
             "INSERT INTO User_Lists (UserID, ForumId) VALUES (13, 21)",
         })
        ASSERT_EQ(db.Execute(QString::fromLatin1(sql)), 0) << sql;
    // With real names shown, the sender is expected as "Ann Smith", put together from the
    // message's firstName and lastName.
    CBoard* board = catalog.board(1);
    board->showRealNames = true;
    // The lookup gives a pointer to the map's shared pointer, null when the forum is absent, so it
    // is asserted before it is followed. The list name has to be set on this object too, because
    // the INSERT above changes only the table.
    const std::shared_ptr<CForum>* forum = board->forums.find(QStringLiteral("11"));
    ASSERT_TRUE(forum);
    (*forum)->listName = QStringLiteral("talk");
    // The tags are filled from the post: message 7 of list talk gives the footer "list talk #7 on
    // px.example.org".
    writeTemplate(QStringLiteral("mlmsg.txt"), QStringLiteral("<px-msgbody>\n--\nlist <px-listname> #<px-msgid> on <px-svrname>\n"));
    // The handler goes through pxWorker and captures nothing, so it reaches whichever worker that
    // pointer names at the time of the call.
    SetListMailHandler([](const ListMail& m) {
        return pxWorker->AddMail(m.subject, m.sender, m.text, m.replyTo, m.forumId, m.boardId, m.msgId, m.listName, m.readOnly);
    });
    // The text is written as the body file of message 7 in forum 11; the CMessage below is given
    // no body. It also shows the conversion: "<br>" with its LF becomes one line end, and the
    // escaped tag is decoded and then replaced by the board's address.
    ASSERT_TRUE(CMessage::WriteBodyFile(11, 7, QStringLiteral("First line<br>\nsee &lt;px-url&gt;")));
    const QString boardUrl = GetUrl(StartupServerPort, 1);

    for (const int fromOp : {0, 1}) {
        SCOPED_TRACE(fromOp);
        // The setting is written before Verify on each round, so the mail is made under the value
        // being tested.
        ValueAdd(Registry::SubKey(QStringLiteral("Email")), QStringLiteral("FromOp"), 4, fromOp);
        CMessage m;
        m.forumId = 11;
        m.msgId = 7;
        m.subject = QStringLiteral("Hello list");
        m.firstName = QStringLiteral("Ann");
        m.lastName = QStringLiteral("Smith");
        m.email = QStringLiteral("ann@example.com");
        m.Verify(1);
        // Verify only queues the mail; nothing is sent until the first tick below.
        ASSERT_EQ(worker->mailQueued(), 1);
        // The sink's count runs on through both rounds, so round 0 waits for one mail and round 1
        // for two.
        ASSERT_TRUE(tickUntilMails(fromOp + 1));
        ASSERT_TRUE(waitUntil([&] { return idle(1); }));
        EXPECT_EQ(worker->mailQueued(), 0);
        const SunkMail mail = sink->mails().last();

        QStringList to = mail.to;
        // The order of the recipients is no part of the expectation, so they are sorted before
        // comparing.
        to.sort();
        EXPECT_EQ(to, QStringList({QStringLiteral("ann@example.com"), QStringLiteral("cara@example.com")}));
        EXPECT_EQ(mail.header(QStringLiteral("To")), QStringLiteral("(Recipients of 'talk' suppressed)"));
        // Subscribers appear only in the envelope. The message data names nobody but the list, so
        // no subscriber learns another's address.
        EXPECT_THAT(mail.data.toStdString(), Not(HasSubstr("cara@")));
        EXPECT_EQ(mail.header(QStringLiteral("X-Mailer")), ProductTitle());
        EXPECT_EQ(mail.header(QStringLiteral("X-Board")), boardUrl);
        EXPECT_EQ(mail.header(QStringLiteral("List-Id")), QStringLiteral("<talk.px.example.org>"));
        EXPECT_EQ(mail.header(QStringLiteral("List-Unsubscribe")), QStringLiteral("<") + boardUrl + QStringLiteral("/lists>"));
        EXPECT_EQ(mail.header(QStringLiteral("Subject")), QStringLiteral("Hello list"));
        // The reply address carries the list name and the message number, "talk.7", under the
        // forum's name as display text.
        EXPECT_EQ(mail.header(QStringLiteral("Reply-To")), QStringLiteral("\"Talk main\" <talk.7@px.example.org>"));
        EXPECT_FALSE(mail.header(QStringLiteral("Date")).isEmpty());
        EXPECT_TRUE(onlyCrLf(mail.data));
        // The blank line before "--" arises because the body is put in with a line end of its own
        // and the template has another after the tag.
        const QString text = QStringLiteral("First line\r\nsee ") + boardUrl + QStringLiteral("\r\n\r\n--\r\nlist talk #7 on px.example.org\r\n");
        // With FromOp set, the poster is both envelope sender and From header. Otherwise the list
        // manager takes both places, and the poster is named in an extra first line of the body,
        // followed by a blank line.
        if (fromOp == 1) {
            EXPECT_EQ(mail.from, QStringLiteral("ann@example.com"));
            EXPECT_EQ(mail.header(QStringLiteral("From")), QStringLiteral("\"Ann Smith\" <ann@example.com>"));
            EXPECT_EQ(mail.body(), text);
        } else {
            EXPECT_EQ(mail.from, QStringLiteral("listmanager@px.example.org"));
            EXPECT_EQ(mail.header(QStringLiteral("From")), QStringLiteral("\"Listmanager\" <listmanager@px.example.org>"));
            EXPECT_EQ(mail.body(), QStringLiteral("From: \"Ann Smith\" <ann@example.com>\r\n\r\n") + text);
        }
    }
    EXPECT_THAT(folder.events(), Contains("Sent email to list #11 from \"Ann Smith\" <ann@example.com>"));

    // A list that is not open has no subscribers: nothing is sent.
    worker->AddMail(QStringLiteral("S"), QStringLiteral("Eve Doe <eve@example.com>"), QStringLiteral("b"), QString(), 21, 2, 9,
                    QStringLiteral("quiet"), false);
    tick();
    // Client 1 goes idle here without having sent anything, so the sink's count must still be 2.
    EXPECT_TRUE(waitUntil([&] { return idle(1); }));
    EXPECT_THAT(folder.events(), Contains("Could not send email from \"Eve Doe\" <eve@example.com>: No subscribers to list."));
    EXPECT_EQ(sink->count(), 2);

    // One tick starts the list copies; each sent copy brings on the next,
    // not a tick later.
    for (int i = 0; i < 2; ++i)
        worker->AddMail(QStringLiteral("Again"), QStringLiteral("\"Ann\" <ann@example.com>"), QStringLiteral("b"), QString(), 11,
                        1, 8 + i, QStringLiteral("talk"), false);
    ASSERT_TRUE(tickUntilMails(4));
    ASSERT_TRUE(waitUntil([&] { return idle(1); }));
    EXPECT_EQ(worker->mailQueued(), 0);
    // Each queued mail also has a row in the database. The row has to be gone once the mail is
    // sent, or the next start would send it again.
    EXPECT_EQ(queueRows(), 0);
}

// ---- welcome, reminder and script mail ----

TEST_F(MailTest, WelcomeReminderAndScriptMail)
{
    ASSERT_TRUE(sink->start());
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET City = 'Bern', HomePage = 'http://ann.example.com' WHERE UserID = 1")), 0);
    // Number of mails from earlier rounds; the sink isn't emptied between them.
    qsizetype sent = 0;
    // A template must give the same mail whether its lines end in LF or CR LF, so both rounds
    // share one set of expectations.
    for (const QString& nl : {QStringLiteral("\n"), QStringLiteral("\r\n")}) {
        SCOPED_TRACE(nl.size());
        // Tags are recognised in either case, as <SUBJECT> and <PX-LAST> show. The board name is
        // filled in within the subject only; in the body <px-boardname> stays as it is, and the
        // expected text below keeps it.
        writeTemplate(QStringLiteral("welcome.txt"),
                      QStringLiteral("<SUBJECT>Welcome to <px-boardname></subject>") + nl
                          + QStringLiteral("Hi <px-first> <PX-LAST> (<px-nameu>) from <px-city>") + nl
                          + QStringLiteral("login=<px-login> pass=<px-password> url=<px-url> home=<px-homepage>") + nl
                          + QStringLiteral("mail=<px-email> id=<px-userid> board=<px-board> mgr=<px-boardmanager> "
                                           "bn=<px-boardname> n=<px-totalconnects>")
                          + nl);
        writeTemplate(QStringLiteral("EMAILPASS.TXT"),
                      QStringLiteral("<subject>Reminder for <px-login> on <px-boardname></subject>") + nl + QStringLiteral("pass=<px-password>") + nl);
        worker->AddWelcome(999, QStringLiteral("nobody"));   // no such user: dropped
        worker->AddWelcome(3, QStringLiteral("nomail"));     // bob has no address: dropped
        worker->AddWelcome(1, QStringLiteral("Welcome1"));
        worker->AddReminder(1, QStringLiteral("Temp99"));
        worker->AddScriptMail(QStringLiteral("Script Robot <robot@example.com>"), QStringLiteral("ann@example.com"),
                              QStringLiteral("cara@example.com"), QStringLiteral("hidden@example.com"),
                              QStringLiteral("From a script"), QStringLiteral("line1\nline2"));
        // Five mails are queued but two are dropped, so each round adds three.
        ASSERT_TRUE(tickUntilMails(sent + 3));
        // Client 3 carries welcome and script mail, client 5 the reminders. They run side by side,
        // so both must be idle.
        ASSERT_TRUE(waitUntil([&] { return idle(3) && idle(5); }));
        EXPECT_EQ(worker->welcomeQueued() + worker->reminderQueued() + worker->scriptQueued(), 0);
        const QList<SunkMail> all = sink->mails().mid(sent);
        sent += 3;
        ASSERT_EQ(all.size(), 3);
        // The mails of two clients can arrive in either order, so they are told apart by the start
        // of their bodies. When none matches, an empty mail is returned and the comparisons after
        // it fail without reading past the list.
        const auto find = [&](const char* bodyStart) {
            for (const SunkMail& m : all)
                if (m.body().startsWith(QString::fromUtf8(bodyStart)))
                    return m;
            return SunkMail();
        };
        for (const SunkMail& m : all)
            EXPECT_TRUE(onlyCrLf(m.data));

        const SunkMail welcome = find("Hi ");
        EXPECT_EQ(welcome.header(QStringLiteral("Subject")), encodedWord(QStringLiteral("Welcome to Café Board")));
        EXPECT_EQ(welcome.from, QStringLiteral("boss@example.com"));
        EXPECT_EQ(welcome.header(QStringLiteral("From")), QStringLiteral("boss@example.com"));
        EXPECT_EQ(welcome.to, QStringList{QStringLiteral("ann@example.com")});
        EXPECT_EQ(welcome.header(QStringLiteral("X-Mailer")), ProductTitle());
        EXPECT_EQ(welcome.body(),
                  QStringLiteral("Hi First1 Last1 (FIRST1 LAST1) from Bern\r\nlogin=ann pass=Welcome1 url=") + GetUrl(StartupServerPort, 0)
                      + QStringLiteral("main home=http://ann.example.com\r\nmail=ann@example.com id=1 board=main "
                                       "mgr=Board Boss <boss@example.com> bn=<px-boardname> n=0\r\n"));

        const SunkMail reminder = find("pass=");
        // Only the board's name is filled in within a subject; <px-login> comes out unchanged.
        EXPECT_EQ(reminder.header(QStringLiteral("Subject")), encodedWord(QStringLiteral("Reminder for <px-login> on Café Board")));
        EXPECT_EQ(reminder.header(QStringLiteral("From")), QStringLiteral("\"Board Boss\" <boss@example.com>"));
        EXPECT_EQ(reminder.body(), QStringLiteral("pass=Temp99\r\n"));

        const SunkMail script = find("line1");
        QStringList to = script.to;
        to.sort();
        // To, Cc and Bcc all become envelope recipients. Cc also gets a header, while the hidden
        // address must not appear anywhere in the data.
        EXPECT_EQ(to, QStringList({QStringLiteral("ann@example.com"), QStringLiteral("cara@example.com"), QStringLiteral("hidden@example.com")}));
        EXPECT_EQ(script.header(QStringLiteral("Cc")), QStringLiteral("cara@example.com"));
        EXPECT_THAT(script.data.toStdString(), Not(HasSubstr("hidden@")));
        // The script's text had no line end after its last line; one is added.
        EXPECT_EQ(script.body(), QStringLiteral("line1\r\nline2\r\n"));
    }
    // The event log spans both rounds, so each line is expected twice.
    const QString events = folder.events();
    EXPECT_EQ(events.count(QStringLiteral("Sent welcome message to First1 Last1.")), 2);
    EXPECT_EQ(events.count(QStringLiteral("Sent password reminder message to First1 Last1 at ann@example.com.")), 2);
    EXPECT_EQ(events.count(QStringLiteral("Sent email from script to ann@example.com.")), 2);
    // The reminder's event names the user and the address, but the temporary password itself must
    // never be logged.
    EXPECT_THAT(events, Not(Contains("Temp99")));
}

// Addresses stored before the address rule (or written around the forms)
// go as one address or not at all: a list is never split into recipients,
// an internationalised domain goes in its ASCII form, and every address
// left out is logged with the reason, in error.log and in smtp.log for the
// clients that write there.
TEST_F(MailTest, StoredAddressesTheRuleRefusesAreLoggedAndNeverSplit)
{
    ASSERT_TRUE(sink->start());
    // Each stored address breaks or stretches the rule differently: vic holds two addresses, quin
    // a quoted local part, ida a domain with ä (the bytes C3 A4, hence fromUtf8), nico a display
    // name. Nico isn't subscribed and is used for a welcome only.
    for (const char* sql : {
             "INSERT INTO Forums (ForumID, BoardID, Name, ListName, Subscribe, Weight, CreatorID) VALUES (11, 1, 'Talk main', 'talk', 1, 0, 1)",
             "INSERT INTO Users (UserID, Name, Password, Email) VALUES (20, 'vic', 'h', 'vic@example.test,att@evil.test')",
             "INSERT INTO Users (UserID, Name, Password, Email) VALUES (21, 'quin', 'h', '\"q\"@example.test')",
             "INSERT INTO Users (UserID, Name, Password, Email) VALUES (22, 'ida', 'h', 'ida@ex\xc3\xa4mple.test')",
             "INSERT INTO Users (UserID, Name, Password, Email) VALUES (23, 'nico', 'h', 'Nico <nico@example.test>')",
             "INSERT INTO User_Lists (UserID, ForumId) VALUES (20, 11)",
             "INSERT INTO User_Lists (UserID, ForumId) VALUES (21, 11)",
             "INSERT INTO User_Lists (UserID, ForumId) VALUES (22, 11)",
         })
        ASSERT_EQ(db.Execute(QString::fromUtf8(sql)), 0) << sql;
    writeTemplate(QStringLiteral("WELCOME.TXT"), QStringLiteral("<subject>Hi</subject>\npass=<px-password>\n"));
    writeTemplate(QStringLiteral("EMAILPASS.TXT"), QStringLiteral("<subject>R</subject>\npass=<px-password>\n"));
    // Read afresh on each call, because the log grows during the test.
    const auto errors = [&] { return folder.errors(); };

    // Welcome (client 3) and reminder (client 5) to a stored list, quotes
    // or a display name: nothing goes, each is logged.
    worker->AddWelcome(20, QStringLiteral("w"));
    worker->AddWelcome(23, QStringLiteral("w"));
    worker->AddReminder(21, QStringLiteral("r"));
    tick();
    // The queues empty although nothing was sent: a refused address is final, unlike a server that
    // can't be reached, and must not hold up the mails behind it.
    ASSERT_TRUE(waitUntil([&] { return worker->welcomeQueued() + worker->reminderQueued() == 0 && idle(3) && idle(5); }));
    EXPECT_THAT(errors(), Contains("Mail to \"vic@example.test,att@evil.test\" not sent: Give one e-mail address, not a list"));
    EXPECT_THAT(errors(), Contains("Mail to \"Nico <nico@example.test>\" not sent: Give the address alone"));
    EXPECT_THAT(errors(), Contains("Mail to \"\"q\"@example.test\" not sent: An address in quotes is not taken"));
    EXPECT_THAT(smtpLog(), Contains("(3) "));
    EXPECT_THAT(smtpLog(), Contains("Error #26004 Mail to \"vic@example.test,att@evil.test\" not sent"));
    EXPECT_THAT(smtpLog(), Not(Contains("\"q\"@example.test")));   // the reminders' client writes nothing there

    // A list copy: to the one good subscriber (its domain in ASCII); the
    // others logged by the list's client.
    worker->AddMail(QStringLiteral("S"), QStringLiteral("\"Ann\" <ann@example.com>"), QStringLiteral("b"), QString(), 11, 1, 7,
                    QStringLiteral("talk"), false);
    ASSERT_TRUE(tickUntilMails(1));
    ASSERT_TRUE(waitUntil([&] { return idle(1); }));
    // The domain "exämple" becomes "xn--exmple-cua". Of the three subscribers ida is the only one
    // left in the envelope.
    EXPECT_EQ(sink->mails().last().to, QStringList{QStringLiteral("ida@xn--exmple-cua.test")});
    // Once from the welcome by client 3 and once from this list copy; each attempt logs its own
    // line.
    EXPECT_EQ(errors().count(QStringLiteral("Mail to \"vic@example.test,att@evil.test\" not sent")), 2);
    EXPECT_THAT(smtpLog(), Contains("(1) "));
    // Only client 1 wrote this one. The reminder to the same address went through client 5, which
    // left smtp.log alone.
    EXPECT_EQ(smtpLog().count(QStringLiteral("Error #26004 Mail to \"\"q\"@example.test\" not sent: An address in quotes")), 1);

    // A script's list: its good addresses go, the refused one is logged.
    worker->AddScriptMail(QStringLiteral("robot@example.com"), QStringLiteral("Vic <vic@example.test>, x(y)@example.test"),
                          QString(), QString(), QStringLiteral("s"), QStringLiteral("b"));
    ASSERT_TRUE(tickUntilMails(2));
    ASSERT_TRUE(waitUntil([&] { return idle(3); }));
    EXPECT_EQ(sink->mails().last().to, QStringList{QStringLiteral("vic@example.test")});
    EXPECT_THAT(errors(), Contains("Mail to \"x(y)@example.test\" not sent: An e-mail address holds no comment"));
    for (const SunkMail& m : sink->mails())
        EXPECT_FALSE(m.to.contains(QStringLiteral("att@evil.test")));
}

// Takes one welcome through three states of the server: nothing listening, a server that accepts
// and stays silent, and the sink. The mail must stay queued through the first two and leave in the
// third.
TEST_F(MailTest, WelcomeStaysQueuedWhileTheServerIsDownWithoutBlockingTheLoop)
{
    writeTemplate(QStringLiteral("WELCOME.TXT"), QStringLiteral("<subject>Hi</subject>\npass=<px-password>\n"));
    worker->AddWelcome(1, QStringLiteral("pw"));

    // Nothing listens: the mail stays at the front of its queue.
    tick();
    // The error in the log shows that the attempt was made, and the idle client that it is over.
    // Only then does a queue length of 1 prove that the mail was kept.
    ASSERT_TRUE(waitUntil([&] { return smtpLog().contains(QStringLiteral("Error #26002")) && idle(3); }));
    EXPECT_EQ(worker->welcomeQueued(), 1);

    // A server that accepts and never answers: the loop keeps running.
    QTcpServer stalled;
    // Listens on the port the worker's mail server setting points to, so the next attempt lands
    // here.
    ASSERT_TRUE(stalled.listen(QHostAddress::LocalHost, port));
    QList<QTcpSocket*> held;
    // One signal may stand for several waiting connections, so they are all taken. Holding the
    // sockets without writing to them is what makes the server silent.
    QObject::connect(&stalled, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = stalled.nextPendingConnection())
            held << s;
    });
    // A 10 ms timer on the same event loop measures whether the loop is held up. In 1000 ms about
    // 100 beats are possible and half of them, 50, are demanded, which leaves room for a slow
    // machine.
    int beats = 0;
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { ++beats; });
    heartbeat.start(10);
    QElapsedTimer clock;
    clock.start();
    tick();
    // A condition that is never true keeps the event loop running for the full time given; a plain
    // sleep would stop the heartbeat as well.
    waitUntil([] { return false; }, 1000);
    const qint64 elapsed = clock.elapsed();
    EXPECT_GE(beats, int(elapsed / 10 / 2)) << elapsed;
    EXPECT_EQ(held.size(), 1);
    EXPECT_FALSE(idle(3));
    tick();   // a tick while the transfer hangs starts nothing new
    EXPECT_EQ(held.size(), 1);
    // Breaking the connection from the server's side ends the transfer with the second #26002, and
    // the mail keeps its place.
    for (QTcpSocket* s : held)
        s->abort();
    // The listener has to give up the port before the sink takes its place there.
    stalled.close();
    ASSERT_TRUE(waitUntil([&] { return idle(3); }));
    EXPECT_EQ(smtpLog().count(QStringLiteral("Error #26002")), 2);
    EXPECT_EQ(worker->welcomeQueued(), 1);

    // The server is back: the mail goes out on the next tick.
    ASSERT_TRUE(sink->start());
    ASSERT_TRUE(tickUntilMails(1));
    ASSERT_TRUE(waitUntil([&] { return idle(3); }));
    EXPECT_EQ(worker->welcomeQueued(), 0);
    EXPECT_EQ(sink->mails().first().body(), QStringLiteral("pass=pw\r\n"));
}

// Checks which lines reach smtp.log with tracing off and on, which clients write there, and that a
// reminder's password stays out of it.
TEST_F(MailTest, SmtpLogFollowsTheLoggingSwitch)
{
    ASSERT_TRUE(sink->start());
    writeTemplate(QStringLiteral("EMAILPASS.TXT"), QStringLiteral("<subject>R</subject>\npass=<px-password>\n"));
    // Matches a client number and a time stamp such as "(3) 5/01/2024 09:30a ", with a or p for
    // the half of the day.
    const QRegularExpression line(QStringLiteral("^\\(3\\) \\d{1,2}/\\d\\d/\\d{4} \\d\\d:\\d\\d[ap] "));

    // Tracing off: only lines with "error" in them, the server's capitals too.
    worker->AddScriptMail(QStringLiteral("robot@example.com"), QStringLiteral("ann@example.com, shout@example.com"), QString(),
                          QString(), QStringLiteral("S1"), QStringLiteral("b"));
    ASSERT_TRUE(tickUntilMails(1));
    ASSERT_TRUE(waitUntil([&] { return idle(3); }));
    EXPECT_EQ(sink->mails().first().to, QStringList{QStringLiteral("ann@example.com")});
    QStringList lines = smtpLog().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << smtpLog().toStdString();
    EXPECT_TRUE(line.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_THAT(lines[0], Contains("Server: 550 ERROR mailbox unavailable"));

    // Every recipient refused for good: the mail is dropped.
    worker->AddScriptMail(QStringLiteral("robot@example.com"), QStringLiteral("refused@example.com"), QString(), QString(),
                          QStringLiteral("S2"), QStringLiteral("b"));
    tick();
    ASSERT_TRUE(waitUntil([&] { return smtpLog().contains(QStringLiteral("Error #26003")) && idle(3); }));
    // An empty queue tells this final refusal (#26003) from the unreachable server (#26002), after
    // which the mail would be kept.
    EXPECT_EQ(worker->scriptQueued(), 0);

    // Tracing on: the whole dialogue of clients 1 to 4; client 5 (reminders)
    // writes nothing.
    SmtpTracing = true;
    // The log is only added to, so everything from this position on was written under tracing.
    const qsizetype before = smtpLog().size();
    worker->AddScriptMail(QStringLiteral("robot@example.com"), QStringLiteral("ann@example.com"), QString(), QString(),
                          QStringLiteral("S3"), QStringLiteral("b"));
    worker->AddReminder(1, QStringLiteral("Secret42"));
    // S1, S3 and the reminder make three; S2 had no accepted recipient and never reached the sink.
    ASSERT_TRUE(tickUntilMails(3));
    ASSERT_TRUE(waitUntil([&] { return idle(3) && idle(5); }));
    const QString traced = smtpLog().mid(before);
    for (const char* expected : {"Start Transfer", "Client: MAIL FROM:<robot@example.com>", "Server: 250", "End Transfer", "Comment: "})
        EXPECT_THAT(traced, Contains(expected)) << expected;
    // The reminder went out in the same stretch, so finding only "(3) " lines shows that client 5
    // wrote none.
    for (const QString& l : traced.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
        EXPECT_TRUE(l.startsWith(QStringLiteral("(3) "))) << l.toStdString();
    EXPECT_THAT(smtpLog(), Not(Contains("Secret42")));
}

TEST_F(MailTest, ShutdownSendsNothingAndTheNextStartSendsWhatWasQueued)
{
    writeTemplate(QStringLiteral("WELCOME.TXT"), QStringLiteral("<subject>Hi</subject>\npass=<px-password>\n"));
    ASSERT_TRUE(sink->start());
    // Statements and mail fare differently at shutdown: the UPDATE is carried out, while the two
    // mails stay behind as rows.
    worker->AddSQL(QStringLiteral("UPDATE Users SET City = ? WHERE UserID = 1"), {QStringLiteral("Oslo")});
    ASSERT_TRUE(worker->AddWelcome(1, QStringLiteral("pw1")));
    ASSERT_TRUE(worker->AddScriptMail(QStringLiteral("robot@example.com"), QStringLiteral("ann@example.com"), QString(),
                                      QString(), QStringLiteral("S"), QStringLiteral("b")));
    worker->Shutdown();
    // The statements ran; no mail went out and none was given up.
    EXPECT_EQ(worker->sqlQueued() + worker->welcomeQueued() + worker->scriptQueued(), 0);
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT City FROM Users WHERE UserID = 1"));
    ASSERT_TRUE(rs && !rs->eof());
    EXPECT_EQ(rs->Field(0).toString(), QStringLiteral("Oslo"));
    EXPECT_THAT(folder.events(), Not(Contains("Not sent at shutdown")));
    tick();   // a stopped worker does nothing more
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(sink->count(), 0);
    // The queues in memory are empty by now. These rows are all that carries the welcome and the
    // script mail over to the next worker.
    EXPECT_EQ(queueRows(), 2);

    // The next start takes both up again and sends them.
    worker.reset();
    worker = std::make_unique<CWorker>();
    // The new worker's own timer is stopped, so that only the test's ticks move it, and pxWorker
    // is pointed at it because the old object is gone.
    worker->Timer.stop();
    pxWorker = worker.get();
    // The constructor has already read the rows back, before any tick.
    EXPECT_EQ(worker->welcomeQueued(), 1);
    EXPECT_EQ(worker->scriptQueued(), 1);
    ASSERT_TRUE(tickUntilMails(2));
    ASSERT_TRUE(waitUntil([&] { return idle(3) && queueRows() == 0; }));
    EXPECT_EQ(sink->mails().first().body(), QStringLiteral("pass=pw1\r\n"));
}

// A stop gives a mail whose whole text the mail server has a while for the
// server's answer (the sink records a "slow" recipient's mail at once and
// answers a second later): the notice it took is not sent again after the
// next start; one it did not answer in time keeps its row and goes again.
TEST_F(MailTest, AStopTakesInTheAnswerToAMailTheServerHasForAWhile)
{
    struct Case {
        int graceMs;
        qsizetype queuedAfterRestart;
    };
    // The sink answers after about one second. A grace of 5000 ms takes that answer in and nothing
    // is left; 100 ms runs out first and leaves one notice to be sent again.
    const Case cases[] = {{5000, 0}, {100, 1}};
    ASSERT_TRUE(sink->start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.graceMs);
        const qsizetype before = sink->count();
        ReadyMailJob notice;
        notice.from = AdminAddress;
        notice.sTo = QStringLiteral("slow@example.com");
        notice.subject = QStringLiteral("Delivery failure");
        notice.text = QStringLiteral("x");
        notice.nullSender = true;
        ASSERT_TRUE(worker->AddReadyMail(MailQueue::Notice, notice));
        // Returns as soon as the sink has noted the mail, which is before it answers, so Shutdown
        // falls into the gap between the two.
        ASSERT_TRUE(tickUntilMails(before + 1));
        worker->stopGraceMs = c.graceMs;
        worker->Shutdown();
        // The row is removed only on the server's answer. If it went when the text was handed
        // over, a mail the server then turned down would be lost.
        EXPECT_EQ(queueRows(), c.queuedAfterRestart);

        worker.reset();
        worker = std::make_unique<CWorker>();
        worker->Timer.stop();
        pxWorker = worker.get();
        EXPECT_EQ(worker->noticesQueued(), c.queuedAfterRestart);
        tick();
        ASSERT_TRUE(waitUntil([&] { return idle(3) && queueRows() == 0; }));
        // The first case adds one mail to the sink. The second adds two, the original and the
        // repeat, because the client can't know that the server had taken it.
        EXPECT_EQ(sink->count(), before + 1 + c.queuedAfterRestart);
    }
}

// A client builds its message off the loop. Until the transfer ends it
// takes no other message, and ending the connection drops the message being
// built without a callback.
TEST_F(MailTest, AClientTakesOneMessageAtATimeAndAStopDropsTheOneBeingBuilt)
{
    ASSERT_TRUE(sink->start());
    // A client of the test's own, numbered 9; the worker's clients seen in these tests are 1, 3
    // and 5.
    SmtpClient c(9);
    QList<int> results;
    // Resets the client, fills in the message and sends it. The outcome arrives later through the
    // callback, so results holds one code per message that was reported.
    const auto send = [&](const QString& subject, const QString& to) {
        c.SetAction(SmtpClient::ActionReset);
        c.MailServer = MailServer;
        c.From = QStringLiteral("robot@example.com");
        c.SendTo = to;
        c.Subject = subject;
        c.MessageText = QStringLiteral("text");
        c.Send([&](int error, const QString&) { results << error; });
    };
    send(QStringLiteral("dropped"), QStringLiteral("ann@example.com"));
    EXPECT_TRUE(c.busy());
    // The refusal of a second message is reported through that message's own callback and leaves
    // the first one going.
    c.Send([&](int error, const QString&) { results << error; });
    c.SetAction(SmtpClient::ActionDisconnect);
    EXPECT_FALSE(c.busy());
    ASSERT_TRUE(waitUntil([&] { return !results.isEmpty(); }));
    // Gives a late callback for the dropped message time to show up; the list must still hold the
    // busy code alone.
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(results, QList<int>{SmtpClient::ErrBusy});

    send(QStringLiteral("sent"), QStringLiteral("ann@example.com"));
    ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results.last(), 0);
    ASSERT_TRUE(waitUntil([&] { return sink->count() == 1; }));
    EXPECT_THAT(sink->mails().first().data.toStdString(), HasSubstr("Subject: sent"));

    // No usable recipient is left, so the client ends with an error of its own and the sink's
    // count doesn't change.
    send(QStringLiteral("nobody"), QStringLiteral("not an address"));
    ASSERT_TRUE(waitUntil([&] { return results.size() == 3; }));
    EXPECT_EQ(results.last(), SmtpClient::ErrNothingToSend);
    EXPECT_FALSE(c.busy());
    EXPECT_EQ(sink->count(), 1);
}

// The conversation runs on the client's own thread: the messages of a run
// share one connection, and ending the connection stops a transfer that
// waits for a silent server at once, without a callback.
TEST_F(MailTest, AClientKeepsItsConnectionForARunAndAStopEndsAStalledTransferAtOnce)
{
    ASSERT_TRUE(sink->start());
    QStringList trail;
    QList<int> results;
    // Held by pointer so that the end of the test can destroy it in the middle of a transfer.
    auto c = std::make_unique<SmtpClient>(9);
    // The context object belongs to the test's thread. A signal emitted on another thread is
    // queued to it, so trail is touched by this thread only.
    QObject context;
    QObject::connect(c.get(), &SmtpClient::PITrail, &context,
                     [&](qint16 direction, const QString& text) { trail << QString::number(direction) + text; });
    const auto send = [&](const QString& server, const QString& subject) {
        c->SetAction(SmtpClient::ActionReset);
        c->MailServer = server;
        c->From = QStringLiteral("robot@example.com");
        c->SendTo = QStringLiteral("ann@example.com");
        c->Subject = subject;
        c->MessageText = QStringLiteral("text");
        c->Send([&](int error, const QString&) { results << error; });
    };
    for (int i = 1; i <= 3; ++i) {
        send(MailServer, QStringLiteral("run %1").arg(i));
        ASSERT_TRUE(waitUntil([&] { return results.size() == i; }));
        EXPECT_EQ(results.last(), 0);
    }
    ASSERT_TRUE(waitUntil([&] { return sink->count() == 3; }));
    // Trail entries start with the direction, 0 for what the client says. One EHLO against three
    // MAIL FROM shows that the three messages used a single connection.
    EXPECT_EQ(trail.filter(QRegularExpression(QStringLiteral("^0EHLO "))).size(), 1) << trail.join('\n').toStdString();
    EXPECT_EQ(trail.filter(QRegularExpression(QStringLiteral("^0MAIL FROM:"))).size(), 3);

    // A server that takes the connection and never answers.
    QTcpServer stalled;
    // Port 0 lets the system choose a free port, which serverPort gives back below.
    ASSERT_TRUE(stalled.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket*> held;
    QObject::connect(&stalled, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = stalled.nextPendingConnection())
            held << s;
    });
    // Ends the connection kept from the run, so the next message starts with a new one.
    c->SetAction(SmtpClient::ActionDisconnect);
    send(QStringLiteral("127.0.0.1:") + QString::number(stalled.serverPort()), QStringLiteral("stalled"));
    // Waiting until the server holds the connection makes sure the stop hits a transfer already
    // under way.
    ASSERT_TRUE(waitUntil([&] { return held.size() == 1; }));
    QElapsedTimer clock;
    clock.start();
    c->SetAction(SmtpClient::ActionDisconnect);
    EXPECT_FALSE(c->busy());
    // The client, stopped, goes on: the next message goes out at once.
    send(MailServer, QStringLiteral("after"));
    ASSERT_TRUE(waitUntil([&] { return results.size() == 4; }));
    EXPECT_EQ(results.last(), 0);
    // The limit covers both the stop and the complete sending of the next message, so the stop
    // can't have waited for the silent server's timeout.
    EXPECT_LT(clock.elapsed(), 2000);
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(results.size(), 4);   // no callback for the stalled one

    // Destroying a client in the middle of a stalled transfer does not wait for it.
    send(QStringLiteral("127.0.0.1:") + QString::number(stalled.serverPort()), QStringLiteral("stalled again"));
    ASSERT_TRUE(waitUntil([&] { return held.size() == 2; }));
    clock.restart();
    c.reset();
    EXPECT_LT(clock.elapsed(), 2000);
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(results.size(), 4);
    // The sockets are kept open until here, since closing one would end the stall. They are
    // deleted before their server, which is their parent, goes out of scope.
    qDeleteAll(held);
}

// ---- deferred statements ----

TEST_F(MailTest, DeferredStatementsRunFivePerTick)
{
    int pickups = 0;
    // The inbox check stands for the rest of a tick's work: the counter rises only when a tick
    // gets past the statements.
    worker->SetInboxCheck([&] { ++pickups; });
    const auto rows = [&] {
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT COUNT(*) FROM Users_Msgs WHERE Name LIKE 'O''Brien%'"));
        // A failed query gives -1, which can't be mistaken for a count.
        return rs ? rs->Field(0).toInt() : -1;
    };
    // The values are bound and not pasted into the statement, so the quote and the DROP TABLE text
    // are stored as part of the name.
    const auto queue = [&](int n) {
        for (int i = 0; i < n; ++i)
            worker->AddSQL(QStringLiteral("INSERT INTO Users_Msgs (Name, Email) VALUES (?, ?)"),
                           {QStringLiteral("O'Brien %1'); DROP TABLE Users; --").arg(i), QStringLiteral("x@example.com")});
    };
    queue(7);
    tick();
    EXPECT_EQ(rows(), 5);
    EXPECT_EQ(pickups, 0);   // a tick that ran five statements does nothing else
    tick();
    EXPECT_EQ(rows(), 7);
    EXPECT_EQ(pickups, 1);
    // Exactly five: the tick that runs them ends there even though the queue is now empty, and the
    // inbox check waits for the following one.
    queue(5);
    tick();
    EXPECT_EQ(rows(), 12);
    EXPECT_EQ(pickups, 1);
    tick();
    EXPECT_EQ(pickups, 2);
    EXPECT_EQ(worker->sqlQueued(), 0);
}

// Messages 901 and 902, read ten times each, for the read count tests.
class ReadCountTest : public MailTest {
protected:
    // The starting count of 10 is the base for the sums below: 1000 further reads must give 1010.
    void addReadMessages()
    {
        for (int id : {901, 902})
            ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, TimesRead) VALUES (?, 1, 1, 10)"),
                                 {id}),
                      0);
    }
    // Gives -1 for a missing message or a failed query, to keep both apart from a count of 0.
    int timesRead(int id)
    {
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT TimesRead FROM Messages WHERE MsgID = ?"), {id});
        return rs && !rs->eof() ? rs->Field(0).toInt() : -1;
    }
};

// Over ODBC the worker writes the counts itself, in batches; the embedded
// store is opened without its second connection to take that path.
TEST_F(ReadCountTest, ReadCountsAreAddedUpAndWrittenOnTheNextTick)
{
    // The store is already open from the fixture. It is closed first because the switch has to be
    // in place when OpenDB runs.
    db.CloseDB();
    db.setBackgroundWrites(false);
    ASSERT_TRUE(db.OpenDB(true));
    addReadMessages();
    // The handler captures this test, so it is taken out again after the first tick.
    SetReadCountHandler([this](qint32 msgId) { worker->AddReadCount(msgId); });
    CMessage m;
    m.msgId = 901;
    for (int i = 0; i < 1000; ++i)
        m.IncrementCount();
    worker->AddReadCount(902);
    worker->AddReadCount(999);   // a message deleted meanwhile: no row, no error
    // Entries are counted per message and not per read: 901 with its 1000 reads, 902 and 999 make
    // three.
    EXPECT_EQ(worker->readCountsQueued(), 3);
    EXPECT_EQ(worker->sqlQueued(), 0);
    EXPECT_EQ(m.timesRead, 1000);
    EXPECT_EQ(timesRead(901), 10);   // nothing written inside the request

    // The reads go out on a tick that also runs its five deferred statements.
    for (int i = 0; i < 6; ++i)
        worker->AddSQL(QStringLiteral("INSERT INTO Users_Msgs (Name, Email) VALUES (?, 'x@example.com')"),
                       {QStringLiteral("r%1").arg(i)});
    tick();
    SetReadCountHandler(nullptr);
    EXPECT_EQ(timesRead(901), 1010);
    // 10 + 1 = 11: the reads of one message don't spill over to another in the same batch.
    EXPECT_EQ(timesRead(902), 11);
    EXPECT_EQ(worker->readCountsQueued(), 0);
    // Six statements were queued and five ran. The counts were written in the same tick and took
    // none of those five places.
    EXPECT_EQ(worker->sqlQueued(), 1);
    tick();
    EXPECT_EQ(timesRead(901), 1010);   // written once

    // More messages than one batch: the rest follows without waiting for
    // the next tick.
    const int many = int(CWorker::ReadCountBatch) * 2 + 50;
    for (int id = 1000; id < 1000 + many; ++id)
        worker->AddReadCount(id);
    worker->AddReadCount(902);
    tick();
    EXPECT_EQ(worker->readCountsQueued(), many + 1 - CWorker::ReadCountBatch);
    EXPECT_TRUE(waitUntil([&] { return worker->readCountsQueued() == 0; }, 5000));
    // 902 was queued last and has a row, unlike the invented numbers, so its count shows that the
    // run got to the end.
    EXPECT_EQ(timesRead(902), 12);

    // What is left at shutdown is written then, all batches.
    for (int id = 1000; id < 1000 + many; ++id)
        worker->AddReadCount(id);
    worker->AddReadCount(902);
    worker->Shutdown();
    EXPECT_EQ(worker->readCountsQueued(), 0);
    EXPECT_EQ(timesRead(902), 13);
    // The numbers from 1000 on belong to no message, and writing them must not count as a database
    // error. A log that doesn't exist passes too.
    QFile errors(Paths::logsFolder() + QStringLiteral("/error.log"));
    EXPECT_FALSE(errors.open(QIODevice::ReadOnly) && errors.readAll().contains("CDatabase"));
}

// The embedded store takes all counts of a tick to its second connection,
// which writes them off the event loop; shutdown waits for them.
TEST_F(ReadCountTest, ReadCountsGoToTheEmbeddedStoresSecondConnection)
{
    addReadMessages();
    const int many = int(CWorker::ReadCountBatch) * 2 + 50;
    for (int id = 1000; id < 1000 + many; ++id)
        worker->AddReadCount(id);
    for (int i = 0; i < 3; ++i)
        worker->AddReadCount(901);
    tick();
    // The same load as in the batch test, but here a single tick empties the queue.
    EXPECT_EQ(worker->readCountsQueued(), 0);   // all handed over at once
    EXPECT_TRUE(waitUntil([&] { return timesRead(901) == 13; }, 20000));   // written every fifth round

    worker->AddReadCount(902);
    worker->Shutdown();
    // Checked straight after Shutdown with no further waiting, so the second connection must have
    // finished by the time it returns.
    EXPECT_EQ(timesRead(902), 11);
    EXPECT_EQ(timesRead(901), 13);
}

// Covers the two triggers of the timed runs: the pxmail flag, which brings on notifications alone,
// and EnableTimerNotify, which brings on notifications and digests.
TEST_F(MailTest, PxmailFlagAndTheDailyRun)
{
    const QString flag = QStringLiteral("pxmail");
    ValueAdd(Registry::MainKey, flag, Registry::String, QStringLiteral("1"));
    tick();   // no notification run yet: the flag stays
    EXPECT_TRUE(ValueExists(Registry::MainKey, flag));

    int notifications = 0, digests = 0;
    worker->SetNotificationRun([&] {
        // Checked inside the run itself, because after the tick the order of deletion and run
        // could no longer be seen.
        EXPECT_FALSE(ValueExists(Registry::MainKey, flag));   // deleted before the run
        ++notifications;
    });
    worker->SetDigestRun([&] { ++digests; });
    tick();
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(digests, 0);
    tick();
    // The flag was used up by the tick before, so this tick finds nothing to start.
    EXPECT_EQ(notifications, 1);

    // Each enabling gives one daily run: notifications, then digests.
    worker->EnableTimerNotify();
    ASSERT_TRUE(waitUntil([&] { return digests == 1; }, 5000));
    EXPECT_EQ(notifications, 2);
    // The timer has stopped after its run; another run needs another enabling.
    EXPECT_FALSE(worker->TimerNotify.isActive());
}

TEST_F(MailTest, TemplatesFilesAndAddresses)
{
    writeTemplate(QStringLiteral("mlmsg.txt"), QStringLiteral("global"));
    QDir(root).mkpath(QStringLiteral("HTML/Other"));
    QDir(root).mkpath(QStringLiteral("HTML/main"));
    // Board 2 uses the folder "Other" and board 1 "main". Each copy holds its own text, so the
    // content found tells which file was chosen.
    writeTemplate(QStringLiteral("Other/MLMSG.TXT"), QStringLiteral("board 2"));
    writeTemplate(QStringLiteral("main/mlmsg.txt"), QStringLiteral("board 1"));
    // Gives the content of the template found, or "-" when the search gives an empty path.
    const auto found = [](const char* name, quint8 board) {
        const QString path = CWorker::FindTemplate(QString::fromLatin1(name), board);
        return path.isEmpty() ? QStringLiteral("-") : CWorker::GetFile(path);
    };
    EXPECT_EQ(found("MLMSG.txt", 2), QStringLiteral("board 2"));   // board folder first, names ignore case
    EXPECT_EQ(found("mlmsg.txt", 1), QStringLiteral("global"));    // board 1 never looks in a board folder
    EXPECT_EQ(found("mlmsg.txt", 5), QStringLiteral("global"));    // no copy of its own
    EXPECT_EQ(found("mlmsg-r.txt", 2), QStringLiteral("-"));
    // A name that leads out of the template folder is not found, so a caller can't read the
    // program's settings file as a template.
    EXPECT_EQ(found("../parlorix.ini", 0), QStringLiteral("-"));

    const QString missing = root + QStringLiteral("/HTML/none.txt");
    // A missing file gives a readable sentence and not an empty text, so a caller can't tell
    // failure from content by checking for emptiness; the event log records it once.
    EXPECT_EQ(CWorker::GetFile(missing), QStringLiteral("File: ") + missing + QStringLiteral(" is missing."));
    EXPECT_EQ(folder.events().count(QStringLiteral("GetFile() ERROR: #53 (File not found)")), 1);

    // "a@b" has three characters and fails while "a@bc" has four and passes; "abcd" is long enough
    // but has no @. A null value, as from an empty database field, counts as no address.
    const std::pair<QVariant, bool> addresses[] = {
        {QVariant(), false}, {QStringLiteral("a@b"), false}, {QStringLiteral("a@bc"), true}, {QStringLiteral("abcd"), false}};
    for (const auto& [value, expected] : addresses)
        EXPECT_EQ(CWorker::IsMailAddress(value), expected) << value.toString().toStdString();
}

// ---- the password reminder ----

TEST_F(MailTest, PasswordReminderSendsATemporaryPassword)
{
    ASSERT_TRUE(sink->start());
    writeTemplate(QStringLiteral("EMAILPASS.TXT"), QStringLiteral("<subject>R</subject>\r\npass=<px-password>\r\n"));
    // Takes the temporary password from the request to the worker's reminder queue; the mail then
    // goes out on a tick.
    SetReminderQueue([this](qint32 userId, const QString& temporary) {
        worker->AddReminder(userId, temporary);
        return true;
    });
    // Asks for a reminder for ann through the web form, waits for the mail and reads the
    // ten-character password from it. Gives an empty string when the body doesn't match.
    const auto remind = [&]() -> QString {
        Req r;
        r.path = QStringLiteral("/~main");
        r.form = {{QStringLiteral("epass"), QStringLiteral("1")}, {QStringLiteral("name"), QStringLiteral("ann")}};
        EXPECT_THAT(serve(r), Contains("[EmailPass]"));
        const qsizetype before = sink->count();
        EXPECT_TRUE(tickUntilMails(before + 1));
        EXPECT_TRUE(waitUntil([&] { return idle(5); }));
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^pass=([A-Z0-9]{10})\r\n$")).match(sink->mails().last().body());
        return m.hasMatch() ? m.captured(1) : QString();
    };
    // Uses a new CUser for each call, so nothing carries over from the last check. In the results,
    // 1 means accepted and 2 refused.
    const auto check = [](const QString& pass) {
        CUser u;
        QString login = QStringLiteral("ann");
        QString p = pass;
        return u.CheckPassword(login, p);
    };

    // Taken before the reminder, so that the same cookies can be tried before and after the
    // password changes.
    const QString cookies = loginCookies();
    const QString temp = remind();
    ASSERT_FALSE(temp.isEmpty());
    EXPECT_EQ(storedHash(QStringLiteral("ann")), *secretHash);   // the password itself is untouched
    EXPECT_EQ(check(QStringLiteral("Secret")), 1);               // and keeps working
    EXPECT_THAT(serve(QStringLiteral("/~main/forums"), cookies), Contains("Talk main"));
    // The counter is read before and after, because it isn't reset for the test and only the
    // difference counts.
    const quint64 verifies = Crypto::passwordVerifyCount();
    EXPECT_EQ(check(temp.toLower()), 1);                       // the temporary one works (case ignored)
    EXPECT_EQ(Crypto::passwordVerifyCount() - verifies, 1u);   // with one hash, not two
    EXPECT_EQ(check(QStringLiteral("Secret")), 2);             // and has replaced the old one
    // The password changed: the login cookies issued before stop working.
    catalog.users.clear();
    // The users held in the catalogue were cleared first, so the request has to judge the cookies
    // by what the database now holds.
    EXPECT_THAT(serve(QStringLiteral("/~main/forums"), cookies), Contains("[LOGINFAILED]"));
    EXPECT_EQ(check(temp), 1);
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT TempPassword, TempPasswordExpiry FROM Users WHERE UserID = 1"));
    ASSERT_TRUE(rs && !rs->eof());
    // On its first use the temporary password became the ordinary one. Both columns are cleared,
    // so no expiry applies to it any more.
    EXPECT_TRUE(rs->Field(0).isNull());
    EXPECT_TRUE(rs->Field(1).isNull());

    // A temporary password is good for 24 hours only (and a reminder is
    // made at most once in 15 minutes).
    const QDateTime start = LoginChecks::now();
    // Moves the reminder check 16 minutes on, just past the 15-minute limit. The clock stands
    // still at that moment.
    LoginChecks::SetClock([start] { return start.addSecs(16 * 60); });
    const QString second = remind();
    ASSERT_FALSE(second.isEmpty());
    ASSERT_NE(second, temp);
    rs = db.OpenRecordset(QStringLiteral("SELECT TempPasswordExpiry FROM Users WHERE UserID = 1"));
    ASSERT_TRUE(rs && !rs->eof());
    const QDateTime expiry = rs->Field(0).toDateTime();
    // Compared with the system clock and not the shifted one: 16 minutes are 960 seconds and would
    // break the 60-second tolerance, so the expiry is counted from the system time.
    EXPECT_LE(qAbs(QDateTime::currentDateTime().addSecs(24 * 3600).secsTo(expiry)), 60);
    // Puts the end of validity one second into the past instead of waiting for a day.
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET TempPasswordExpiry = ? WHERE UserID = 1"),
                         {QDateTime::currentDateTime().addSecs(-1)}),
              0);
    EXPECT_EQ(check(second), 2);
    // An expired temporary password changes nothing, so the password set by the first reminder
    // still holds.
    EXPECT_EQ(check(temp), 1);
    EXPECT_FALSE(folder.events().contains(second));
}

// Removes three columns to imitate an older database, reopens it and checks that they are back and
// usable.
TEST_F(MailTest, OlderDatabasesGetTheTemporaryPasswordColumns)
{
    db.CloseDB();
    {
        // This side connection lives in a block of its own, so it is gone before the store is
        // opened again.
        SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("drop-temp"));
        SqlFailure f;
        ASSERT_TRUE(c.openSqlite(folder.path(QStringLiteral("PARLORIX.DB")), false, &f));
        // The result is compared with 0 or more, since a failed statement gives a negative number.
        ASSERT_GE(c.exec(QStringLiteral("ALTER TABLE Users DROP COLUMN TempPassword"), {}, &f), 0);
        ASSERT_GE(c.exec(QStringLiteral("ALTER TABLE Users DROP COLUMN TempPasswordExpiry"), {}, &f), 0);
        ASSERT_GE(c.exec(QStringLiteral("ALTER TABLE Users DROP COLUMN LoginGeneration"), {}, &f), 0);
    }
    ASSERT_TRUE(db.OpenDB(true));
    EXPECT_TRUE(db.FieldExists(QStringLiteral("Users"), QStringLiteral("TempPassword")));
    EXPECT_TRUE(db.FieldExists(QStringLiteral("Users"), QStringLiteral("TempPasswordExpiry")));
    EXPECT_TRUE(db.FieldExists(QStringLiteral("Users"), QStringLiteral("LoginGeneration")));
    EXPECT_TRUE(CUser::RevokeLogins(1));
    CUser ann;
    ASSERT_TRUE(ann.GetUserInfo(QStringLiteral("ann")));
    // One revocation brings the number to 1, so the newly added column counts from zero for users
    // who were there before.
    EXPECT_EQ(ann.loginGeneration(), 1);
    QString login = QStringLiteral("ann"), pass = QStringLiteral("Secret");
    // Neither the added columns nor the revoked logins affect the stored password.
    EXPECT_EQ(CUser().CheckPassword(login, pass), 1);
}

}   // namespace
