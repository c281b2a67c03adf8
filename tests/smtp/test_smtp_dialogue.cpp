/*
 * Drives SMTP sessions without a network: bytes go in through feed(), reply bytes come back, and
 * time passes only when a test calls tick(). The fixture ties a temporary folder, a spool on that
 * folder, a configuration with a fixed clock and one session together. Most tests send a command
 * script through talk(), compare the reply lines, then look at the files left in the folder. The
 * replies and the folder are checked together because a refused or unfinished message must leave
 * no file, while a delivered one is found under the ID given in its reply.
 */
#include "smtp/SmtpDialogue.h"
#include "smtp/Spool.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// One connection's dialogue against a spool folder of its own.
class DialogueTest : public ::testing::Test {
public:
    // The framework runs this once before each test, and tests with several cases call it again
    // for a fresh connection. The temporary folder is not renewed then, so messages delivered by
    // an earlier case are still in it.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // A session's open spool file refers to its folder: end the session first.
        session.reset();
        spool = std::make_unique<SpoolFolder>(dir.path());
        ASSERT_TRUE(spool->open());
        config.greetingHost = QStringLiteral("mx.local");
        config.acceptDomain = QStringLiteral("example.org");
        // The tests build on this number: EHLO must offer SIZE 1000, SIZE=1001 is refused, and a
        // body of 1000 octets is the largest one taken.
        config.limits.maxMessageSize = 1000;
        // A fixed time lets the Received line and the goodbye reply be compared as exact text.
        config.now = [] { return QDateTime(QDate(2026, 3, 3), QTime(9, 5, 7)); };
        session = std::make_unique<SmtpSession>(config, *spool, QStringLiteral("192.0.2.7"), 3);
    }

    // Feeds each chunk in turn; returns every reply line.
    QStringList talk(const QList<QByteArray>& chunks)
    {
        // Replies are joined before they are split, so a reply may span feeds. The result does not
        // tell which chunk caused which line.
        QByteArray all;
        for (const QByteArray& c : chunks)
            all += session->feed(c);
        QStringList lines = QString::fromLatin1(all).split(QStringLiteral("\r\n"));
        // Text that ends in CR LF splits into its lines plus one empty string, which is taken off
        // here. No reply at all splits into a single empty string, so the returned list is then
        // empty.
        EXPECT_EQ(lines.takeLast(), QString()) << "every reply ends with CR LF";
        return lines;
    }
    // The list type is spelled out on purpose: a bare {chunk} would match this overload again and
    // recurse without end.
    QStringList talk(const QByteArray& chunk) { return talk(QList<QByteArray>{chunk}); }

    QStringList files() const { return QDir(dir.path()).entryList(QDir::Files, QDir::Name); }
    QByteArray content(const QString& name) const
    {
        QFile f(dir.filePath(name));
        // A file that cannot be opened reads as empty, so a missing message fails the comparison
        // with its expected text.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Builds the two lines expected in front of the message data. The name client.test comes from
    // the HELO in envelope(), so this fits only sessions opened with that. The address is given
    // without angle brackets, and an empty one yields the null path <>.
    QByteArray head(const QByteArray& from = "a@b.c") const
    {
        return "Return-Path: <" + from + ">\r\nReceived: From client.test ([192.0.2.7]) by PARLORIX-SMTP Tue, 3 Mar, 2026 at 9:05:07\r\n";
    }
    // Takes the path with its angle brackets, unlike head(). The four commands give four replies,
    // 250 three times and then 354, so the outcome of the message is replies[4] in the tests that
    // use this.
    static QByteArray envelope(const QByteArray& from = "<a@b.c>")
    {
        return "HELO client.test\r\nMAIL FROM:" + from + "\r\nRCPT TO:<list@example.org>\r\nDATA\r\n";
    }

    // Members are destroyed in reverse order: the session goes first, then the spool it refers to,
    // and the temporary folder last. Keep this order when adding members.
    QTemporaryDir dir;
    std::unique_ptr<SpoolFolder> spool;
    SmtpConfig config;
    std::unique_ptr<SmtpSession> session;
};

// The captured number is also the name of the spool file, with .txt added. It has 7 or 8 digits,
// and one blank may follow it.
const QRegularExpression Delivered(QStringLiteral("^250 Message ID: (\\d{7,8}) ?\\.  Mail Being Delivered\\.$"));

TEST_F(DialogueTest, GreetingNamesTheHostAndVersion)
{
    EXPECT_TRUE(session->greeting().startsWith("220 mx.local Parlorix SMTP Receiver Version "));
    EXPECT_TRUE(session->greeting().endsWith(" Ready\r\n"));
}

// Command-phase replies; each case is a fresh connection.
TEST_F(DialogueTest, CommandReplies)
{
    // The limit counts the whole line with its CR LF: 5 octets for "NOOP ", 505 for the filler and
    // 2 for the line end make 512. One more filler octet must be refused.
    const QByteArray line510 = "NOOP " + QByteArray(505, 'x') + "\r\n";   // 512 octets
    const QByteArray line513 = "NOOP " + QByteArray(506, 'x') + "\r\n";   // 513 octets
    // HELO without a name is answered with 250 but does not count as a greeting, so MAIL still
    // gets 503. RSET drops sender and recipients but keeps the greeting, as the 503 after it asks
    // for a sender, not for HELO. The accepted domain is compared without regard to case and as a
    // whole, so example.org.evil is refused. The case with a NUL passes its length of 8, as the
    // text would otherwise end at the NUL.
    const struct {
        QByteArray input;
        QStringList replies;
    } cases[] = {
        {"EHLO client.test\r\n", {"250-PARLORIX-SMTP", "250-SIZE 1000", "250 8BITMIME"}},
        {"HELO client.test\r\n", {"250 PARLORIX-SMTP"}},
        {"MAIL FROM:<a@b.c>\r\n", {"503 No HELO command specified - you are out of sequence"}},
        {"HELO\r\nMAIL FROM:<a@b.c>\r\n", {"250 PARLORIX-SMTP", "503 No HELO command specified - you are out of sequence"}},
        {"HELO x\r\nMAIL FROM: <a@b.c> SIZE=100 BODY=8BITMIME\r\n", {"250 PARLORIX-SMTP", "250 OK"}},
        {"HELO x\r\nMAIL FROM:<>\r\n", {"250 PARLORIX-SMTP", "250 OK"}},
        {"HELO x\r\nMAIL FROM:<a@b.c> SIZE=1001\r\n",
         {"250 PARLORIX-SMTP", "552 5.3.4 Message size exceeds fixed maximum message size"}},
        {"HELO x\r\nMAIL FROM:<a@b.c> SIZE=lots\r\n", {"250 PARLORIX-SMTP", "501 Syntax Error"}},
        {"HELO x\r\nRCPT TO:<list@example.org>\r\n", {"250 PARLORIX-SMTP", "503 No Mail From sender specified."}},
        {"HELO x\r\nMAIL FROM:<a@b.c>\r\nrcpt to:<list@EXAMPLE.org>\r\n", {"250 PARLORIX-SMTP", "250 OK", "250 Recipient OK"}},
        {"HELO x\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<>\r\n", {"250 PARLORIX-SMTP", "250 OK", "501 Syntax Error"}},
        {"HELO x\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<list@other.org>\r\n",
         {"250 PARLORIX-SMTP", "250 OK", "550 5.7.1 Relaying denied"}},
        {"HELO x\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<list@example.org.evil>\r\n",
         {"250 PARLORIX-SMTP", "250 OK", "550 5.7.1 Relaying denied"}},
        {"HELO x\r\nMAIL FROM:<a@b.c>\r\nDATA\r\n", {"250 PARLORIX-SMTP", "250 OK", "503 No Recipients specified"}},
        {"HELO x\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<l@example.org>\r\nRSET\r\nDATA\r\n",
         {"250 PARLORIX-SMTP", "250 OK", "250 Recipient OK", "250 OK", "503 No Mail From sender specified."}},
        {"NOOP\r\nNOOP\r\n", {"250 OK", "250 OK"}},
        {line510, {"250 OK"}},
        {line513, {"500 5.5.2 Line too long"}},
        {line513 + "NOOP\r\n", {"500 5.5.2 Line too long", "250 OK"}},
        {"NOOP\nNOOP\r\n", {"500 5.5.2 Syntax error: bare CR, LF or NUL in command", "250 OK"}},
        {"NO\rOP\r\n", {"500 5.5.2 Syntax error: bare CR, LF or NUL in command"}},
        {QByteArray("NOOP\0x\r\n", 8), {"500 5.5.2 Syntax error: bare CR, LF or NUL in command"}},
        {"VRFY smith\r\n", {"551 VRFY command is currently not available."}},
        {"HELP   \r\n",
         {"211-Supported commands are HELO, MAIL, RCPT, VRFY, HELP, NOOP, RSET, QUIT",
          "211 To get help on a specified command, use HELP "}},
        {"HELP rset\r\n", {"214 Usage:  RSET"}},
        {"HELP DATA\r\n", {"501 Syntax Error"}},
        {"TURN\r\n", {"500 Syntax Error, command unrecognized"}},
    };
    for (const auto& c : cases) {
        SetUp();
        EXPECT_EQ(talk(c.input), c.replies) << c.input.toStdString();
        // None of these errors ends the connection by itself.
        EXPECT_FALSE(session->closing()) << c.input.toStdString();
    }
}

// A reverse path is one mailbox or the null path: it is where a notice
// about the message goes, and what the spool file's Return-Path carries.
TEST_F(DialogueTest, ReversePathIsOneMailboxOrNull)
{
    const QByteArray Refused = "501 5.1.7 Syntax error in the reverse path: one mailbox or <> expected";
    // The expected path keeps its angle brackets, so the null path "<>" stays distinct from the
    // empty string that marks a refusal. Quoted blanks are fine in the local part, unquoted ones
    // are not. An unclosed quote, an empty part between two dots, a label that starts or ends with
    // a hyphen, a local part of 65 octets and an octet outside ASCII are refused.
    const struct {
        QByteArray from;
        QByteArray returnPath;   // empty: refused
    } cases[] = {
        {"<a@b.c>", "<a@b.c>"},
        {"<>", "<>"},
        {"<>  SIZE=10", "<>"},
        {"<first.last+tag@mail.example.org>", "<first.last+tag@mail.example.org>"},
        {"<\"two words\"@b.c>", "<\"two words\"@b.c>"},
        {"<a@[192.0.2.1]>", "<a@[192.0.2.1]>"},
        {"<@relay.one,@relay.two:a@b.c>", "<a@b.c>"},   // a source route is dropped
        {"<a@x.org,b@y.org>", ""},
        {"<a@x.org>,<b@y.org>", ""},
        {"<a@x.org b@y.org>", ""},
        {"<a@x.org>x", ""},
        {"a@b.c", ""},
        {"<a@b.c", ""},
        {"<a>", ""},
        {"<@b.c>", ""},
        {"<a@-b.c>", ""},
        {"<a@b-.c>", ""},
        {"<a..b@b.c>", ""},
        {"<a@b.c.>", ""},
        {"<@relay.one:>", ""},
        {"<@relay.one,a@b.c>", ""},
        {"<\"open@b.c>", ""},
        {"<" + QByteArray(65, 'x') + "@b.c>", ""},
        {"<a@b.c\x80>", ""},
    };
    for (const auto& c : cases) {
        SetUp();
        const QStringList replies = talk("HELO x\r\nMAIL FROM:" + c.from + "\r\n");
        ASSERT_EQ(replies.size(), 2) << c.from.toStdString();
        if (c.returnPath.isEmpty()) {
            EXPECT_EQ(replies.at(1), QString::fromLatin1(Refused)) << c.from.toStdString();
            continue;
        }
        EXPECT_EQ(replies.at(1), QStringLiteral("250 OK")) << c.from.toStdString();
        // The reply does not show which path was kept, so an empty message is delivered and its
        // file read. The CR LF in the comparison proves that nothing follows the path.
        const QStringList rest = talk("RCPT TO:<l@example.org>\r\nDATA\r\n.\r\n");
        const auto m = Delivered.match(rest.last());
        ASSERT_TRUE(m.hasMatch()) << c.from.toStdString();
        EXPECT_TRUE(content(m.captured(1) + QStringLiteral(".txt")).startsWith("Return-Path: " + c.returnPath + "\r\n"))
            << c.from.toStdString();
    }
}

// EHLO offers SIZE and 8BITMIME: MAIL FROM takes those, RCPT TO takes no
// parameter. Anything else after the path, a second address too, is refused.
TEST_F(DialogueTest, OnlyOfferedParametersAreTaken)
{
    const QString Unknown = QStringLiteral("555 5.5.4 MAIL FROM/RCPT TO parameters not recognized or not implemented");
    // 9223372036854775808 is one more than a signed 64-bit number holds, and twenty nines exceed
    // an unsigned one too: both must count as too large rather than wrap to a small size. Leading
    // zeros count as digits, so 21 digits are a syntax error though the value is 1, while 20
    // digits worth 999 pass. A repeated BODY is reported as such even when its second value is
    // unknown. A ">" inside quotes does not end the path.
    const struct {
        QByteArray command;
        QString reply;
    } cases[] = {
        {"MAIL FROM:<a@b.c> SIZE=100 BODY=8BITMIME", "250 OK"},
        {"MAIL FROM:<a@b.c> body=7bit size=0", "250 OK"},
        {"MAIL FROM:<a@b.c>   SIZE=10  ", "250 OK"},
        {"MAIL FROM:<a@x.test> <b@y.test>", Unknown},
        {"MAIL FROM:<a@b.c> b@y.test", Unknown},
        {"MAIL FROM:<a@b.c> RET=HDRS", Unknown},
        {"MAIL FROM:<a@b.c> BODY=BINARYMIME", Unknown},
        {"MAIL FROM:<a@b.c> BODY", Unknown},
        {"MAIL FROM:<a@b.c> SIZE=10 SMTPUTF8", Unknown},
        {"MAIL FROM:<a@b.c> SIZE", "501 Syntax Error"},
        // SIZE is 1 to 20 digits; one too large for any counter is too large.
        {"MAIL FROM:<a@b.c> SIZE=+5", "501 Syntax Error"},
        {"MAIL FROM:<a@b.c> SIZE=-5", "501 Syntax Error"},
        {"MAIL FROM:<a@b.c> SIZE=", "501 Syntax Error"},
        {"MAIL FROM:<a@b.c> SIZE=000000000000000000001", "501 Syntax Error"},
        {"MAIL FROM:<a@b.c> SIZE=00000000000000000999", "250 OK"},
        {"MAIL FROM:<a@b.c> SIZE=9223372036854775808", "552 5.3.4 Message size exceeds fixed maximum message size"},
        {"MAIL FROM:<a@b.c> SIZE=99999999999999999999", "552 5.3.4 Message size exceeds fixed maximum message size"},
        // Each at most once, separated by spaces only.
        {"MAIL FROM:<a@b.c> SIZE=5 SIZE=5", "501 5.5.4 Syntax error: SIZE given twice"},
        {"MAIL FROM:<a@b.c> size=5 BODY=7BIT SIZE=6", "501 5.5.4 Syntax error: SIZE given twice"},
        {"MAIL FROM:<a@b.c> BODY=7BIT body=8bitmime", "501 5.5.4 Syntax error: BODY given twice"},
        {"MAIL FROM:<a@b.c> BODY=7BIT BODY=BINARYMIME", "501 5.5.4 Syntax error: BODY given twice"},
        {"MAIL FROM:<a@b.c> \tSIZE=5", "501 5.5.4 Syntax error: parameters are separated by spaces"},
        {"MAIL FROM:<a@b.c> SIZE=5\tBODY=7BIT", "501 5.5.4 Syntax error: parameters are separated by spaces"},
        {"MAIL FROM:<a@b.c> SIZE=5 \v", "501 5.5.4 Syntax error: parameters are separated by spaces"},
        {"MAIL FROM:<> <b@y.test>", Unknown},
        {"RCPT TO:<l@example.org> <m@example.org>", Unknown},
        {"RCPT TO:<l@example.org> <m@other.org>", Unknown},
        {"RCPT TO:<l@example.org> NOTIFY=NEVER", Unknown},
        {"RCPT TO:<l@example.org>x", "501 Syntax Error"},
        {"RCPT TO: <l@example.org>  ", "250 Recipient OK"},
        {"RCPT TO:<\"a> b\"@example.org>", "250 Recipient OK"},
    };
    for (const auto& c : cases) {
        SetUp();
        // RCPT is valid only after an accepted MAIL, so those cases get one first. The number of
        // replies therefore differs, and the last one is compared.
        const QByteArray before = c.command.startsWith("RCPT") ? "HELO x\r\nMAIL FROM:<a@b.c>\r\n" : "HELO x\r\n";
        const QStringList replies = talk(before + c.command + "\r\n");
        ASSERT_FALSE(replies.isEmpty()) << c.command.toStdString();
        EXPECT_EQ(replies.last(), c.reply) << c.command.toStdString();
    }
    // A refused MAIL starts no message.
    SetUp();
    talk("HELO x\r\nMAIL FROM:<a@x.test> <b@y.test>\r\n");
    // An accepted MAIL has a spool file from the start, so an empty folder shows that this one
    // opened none. It also shows that the unfinished messages of the cases above went away with
    // their sessions.
    EXPECT_TRUE(files().isEmpty());
    EXPECT_EQ(talk("RCPT TO:<l@example.org>\r\n").last(), QStringLiteral("503 No Mail From sender specified."));
}

TEST_F(DialogueTest, QuitSaysGoodbyeAndCloses)
{
    // The NOOP behind QUIT in the same chunk gets no answer. The two blanks before the address
    // surround the HELO name, which is empty here.
    EXPECT_EQ(talk("QUIT\r\nNOOP\r\n"),
              QStringList{QStringLiteral("221 PARLORIX-SMTP says goodbye to  [192.0.2.7] at Tue 03 Mar 2026 09:05:07")});
    EXPECT_TRUE(session->closing());
}

TEST_F(DialogueTest, TwentiethErrorClosesTheConnection)
{
    QByteArray input;
    for (int i = 0; i < 25; ++i)
        input += "BOGUS\r\n";
    const QStringList replies = talk(input);
    // Twenty-five bad lines yield 21 replies: twenty, then the closing 421. What is left of the
    // input goes unanswered.
    ASSERT_EQ(replies.size(), 21);
    EXPECT_TRUE(replies.last().startsWith(QStringLiteral("421 ")));
    EXPECT_TRUE(session->closing());
}

TEST_F(DialogueTest, MessageIsUnstuffedAndHandedOverBeforeItsReply)
{
    // The terminator is split between two chunks, and the dots of the data
    // lines arrive in chunks of their own.
    const QStringList replies = talk({envelope(), "Subject: hi\r\n\r\n..one dot\r\n.", ".two dots\r\n.x\r\nend\r\n.",
                                      "\r\nQUIT\r\n"});
    // Three times 250, then 354, the delivery reply and the goodbye. QUIT shares a chunk with the
    // end of the terminator, so input behind the message must be handled as commands again.
    ASSERT_EQ(replies.size(), 6);
    EXPECT_EQ(replies[3], QStringLiteral("354 Send mail; end with a line containing only a period"));
    const auto m = Delivered.match(replies[4]);
    ASSERT_TRUE(m.hasMatch()) << replies[4].toStdString();
    EXPECT_TRUE(replies[5].startsWith(QStringLiteral("221 PARLORIX-SMTP says goodbye to client.test [192.0.2.7]")));

    const QString name = m.captured(1) + QStringLiteral(".txt");
    // The folder holds the finished message and nothing else, so no working file may stay beside
    // it.
    EXPECT_EQ(files(), QStringList{name});
    // One leading dot is removed from a data line: "..one dot" becomes ".one dot" and ".x" becomes
    // "x". The CR LF before the terminating dot is not stored, so the file ends with "end".
    EXPECT_EQ(content(name), head() + "Subject: hi\r\n\r\n.one dot\r\n.two dots\r\nx\r\nend");
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(dir.filePath(name)).constData(), &st), 0);
    // Only the owner may read or write a stored message.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DialogueTest, ByteByByteGivesTheSameFiles)
{
    // Two messages, pipelined, the second one empty, fed one octet at a time.
    const QByteArray input = envelope("<>") + "line 1\r\n..\r\nline 3\r\n.\r\n" + "MAIL FROM:<x@y>\r\nRCPT TO:<l@example.org>\r\nDATA\r\n.\r\n";
    QList<QByteArray> chunks;
    for (char c : input)
        chunks << QByteArray(1, c);
    const QStringList replies = talk(chunks);
    // Five replies belong to the first message. The second has four, as the greeting still holds
    // after a delivery and HELO is not sent again.
    ASSERT_EQ(replies.size(), 9);
    const auto first = Delivered.match(replies[4]);
    const auto second = Delivered.match(replies[8]);
    ASSERT_TRUE(first.hasMatch() && second.hasMatch());
    EXPECT_EQ(content(first.captured(1) + QStringLiteral(".txt")), head("") + "line 1\r\n.\r\nline 3");
    // With no data lines the file consists of the two header lines alone.
    EXPECT_EQ(content(second.captured(1) + QStringLiteral(".txt")), head("x@y"));
    EXPECT_EQ(files().size(), 2);
}

// A bare line end may end the data for other mail software: the message
// is refused at its real end, and the "commands" inside it stay data.
TEST_F(DialogueTest, SmuggledMessagesAreRefused)
{
    // In each of these sequences at least one line end next to the dot is a bare CR or LF, so none
    // is the exact CR LF, dot, CR LF that ends the data.
    for (const QByteArray& fakeEnd : {QByteArray("\n.\n"), QByteArray("\r.\r\n"), QByteArray("\n.\r\n"), QByteArray("\r\n.\n")}) {
        SetUp();
        const QStringList replies = talk({envelope(), "Subject: one\r\n\r\nbody" + fakeEnd + "MAIL FROM:<evil@x>\r\nRCPT TO:<list@example.org>\r\nDATA\r\nsmuggled\r\n",
                                          ".\r\nNOOP\r\n"});
        // Had the fake end been taken, the MAIL, RCPT and DATA lines behind it would have added
        // replies of their own. One 550 at the real end, then the answer to NOOP, shows they were
        // read as data and that the session goes on.
        const QStringList expected{QStringLiteral("250 PARLORIX-SMTP"), QStringLiteral("250 OK"),
                                   QStringLiteral("250 Recipient OK"),
                                   QStringLiteral("354 Send mail; end with a line containing only a period"),
                                   QStringLiteral("550 5.6.0 Message refused: bare CR or LF in the message"),
                                   QStringLiteral("250 OK")};
        EXPECT_EQ(replies, expected) << fakeEnd.toHex().toStdString();
        EXPECT_TRUE(files().isEmpty()) << fakeEnd.toHex().toStdString();
    }
}

TEST_F(DialogueTest, MessageSizeLimit)
{
    // Exactly the limit is taken (the header lines do not count), one more
    // octet is read to the end and dropped.
    const QByteArray fits(1000, 'a');
    // The CR LF before the final dot does not count either, or these 1000 octets would come to
    // 1002 and be refused.
    QStringList replies = talk({envelope(), fits + "\r\n.\r\n"});
    ASSERT_EQ(replies.size(), 5);
    EXPECT_TRUE(Delivered.match(replies[4]).hasMatch());
    EXPECT_EQ(files().size(), 1);

    SetUp();
    const QByteArray tooBig(1001, 'a');
    // The message delivered above is still in the folder and would spoil the check for an empty
    // folder below.
    QDir(dir.path()).removeRecursively();
    QDir().mkpath(dir.path());
    spool = std::make_unique<SpoolFolder>(dir.path());
    ASSERT_TRUE(spool->open());
    session = std::make_unique<SmtpSession>(config, *spool, QStringLiteral("192.0.2.7"), 3);
    // Chunks of 600 and 401 octets each stay below the limit, so the refusal shows that the size
    // is added up across feeds. The 552 comes after the final dot, and NOOP is then answered as a
    // command.
    replies = talk({envelope(), tooBig.left(600), tooBig.mid(600) + "\r\n", ".\r\nNOOP\r\n"});
    ASSERT_EQ(replies.size(), 6);
    EXPECT_EQ(replies[4], QStringLiteral("552 5.3.4 Message size exceeds fixed maximum message size"));
    EXPECT_EQ(replies[5], QStringLiteral("250 OK"));
    EXPECT_TRUE(files().isEmpty());
}

TEST_F(DialogueTest, HundredRecipientsAtMost)
{
    QByteArray input = "HELO x\r\nMAIL FROM:<a@b.c>\r\n";
    for (int i = 0; i < 101; ++i)
        input += "RCPT TO:<l" + QByteArray::number(i) + "@example.org>\r\n";
    const QStringList replies = talk(input);
    // Two replies for HELO and MAIL plus 101 for the recipients. Index 101 is thus the hundredth
    // recipient, the last one taken, and index 102 the one refused.
    ASSERT_EQ(replies.size(), 103);
    EXPECT_EQ(replies[101], QStringLiteral("250 Recipient OK"));
    EXPECT_EQ(replies[102], QStringLiteral("452 4.5.3 Too many recipients"));
    // The refused recipient is not added, and the hundred before it are kept.
    EXPECT_EQ(session->recipientCount(), 100);
}

// A message that does not end leaves nothing behind.
TEST_F(DialogueTest, UnfinishedMessagesLeaveNoFile)
{
    const QByteArray start = "HELO x\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<l@example.org>\r\n";
    talk(start);
    // The spool file exists before any data has arrived, so each way to drop a message has to
    // remove it.
    ASSERT_EQ(files().size(), 1);
    talk("RSET\r\n");
    EXPECT_TRUE(files().isEmpty()) << "RSET";

    // A second MAIL takes the place of the first message.
    talk(start + "MAIL FROM:<b@c.d>\r\n");
    // Two accepted MAIL commands but one file: the first message's file is removed when the second
    // begins.
    EXPECT_EQ(files().size(), 1);
    session->abort();
    EXPECT_TRUE(files().isEmpty()) << "dropped after MAIL";

    // Dropped in the middle of the data.
    SetUp();
    // The last data line has no line end yet, so the session is dropped while it still holds part
    // of a line.
    talk({envelope(), "Subject: x\r\n\r\nhalf a messa"});
    session->abort();
    EXPECT_TRUE(files().isEmpty()) << "dropped in the data";
}

TEST_F(DialogueTest, IdleConnectionClosesAfterThreeHundredTicks)
{
    talk({envelope(), "partial data\r\n"});
    QByteArray reply;
    // Three hundred silent ticks are allowed, and the next one, the 301st, closes the connection
    // and fills in the reply.
    for (int i = 0; i < 300; ++i)
        ASSERT_FALSE(session->tick(&reply)) << i;
    ASSERT_TRUE(session->tick(&reply));
    EXPECT_TRUE(reply.startsWith("421 4.4.2 "));
    EXPECT_TRUE(session->closing());
    EXPECT_TRUE(files().isEmpty());

    // Input starts the count again.
    SetUp();
    // Both rounds together make 600 ticks. Without the NOOP between them the first tick of the
    // second round would close the connection.
    for (int i = 0; i < 300; ++i)
        ASSERT_FALSE(session->tick(&reply));
    talk("NOOP\r\n");
    for (int i = 0; i < 300; ++i)
        ASSERT_FALSE(session->tick(&reply));
}

// A byte now and then keeps a connection from being idle, but not from its
// deadlines: a command line must end within 300 ticks of the last reply, the
// message data within 900 ticks of the 354.
TEST_F(DialogueTest, TricklingPeersMeetTheCommandAndDataDeadlines)
{
    // Closing happens on the tick after the last one allowed, hence 301 and 901. The "data lines"
    // case sends complete lines, which shows that a finished data line does not extend the
    // deadline for the message.
    const struct {
        const char* what;
        QByteArray before;   // sent at once
        QByteArray trickle;  // one byte a tick from it, round and round
        int closesAt;
        const char* reply;
    } cases[] = {
        {"greeting to HELO", "", "HELO slow.example", 301, "421 4.4.2 PARLORIX-SMTP Command took too long, closing connection\r\n"},
        {"MAIL FROM", "HELO x\r\n", "MAIL FROM:<a@b.c>", 301, "421 4.4.2 PARLORIX-SMTP Command took too long, closing connection\r\n"},
        {"message data", envelope(), "x", 901, "421 4.4.2 PARLORIX-SMTP Message data took too long, closing connection\r\n"},
        {"data lines", envelope(), "line\r\n", 901, "421 4.4.2 PARLORIX-SMTP Message data took too long, closing connection\r\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        talk(c.before);
        QByteArray reply;
        int tick = 0;
        // The bound ends the loop if the session stays open. The tick count is then 2001 and the
        // check below fails instead of the test hanging.
        for (; tick < 2000; ++tick) {
            // A byte before each tick keeps the idle count from running out. The command texts
            // repeat without a line end, and their 301 octets stay under the line limit. The 901
            // data octets stay under the size limit of 1000, so the deadline alone can end the
            // session.
            ASSERT_TRUE(session->feed(c.trickle.mid(tick % c.trickle.size(), 1)).isEmpty()) << c.what << " " << tick;
            if (session->tick(&reply))
                break;
        }
        // The loop counts from 0, so the tick that closed the session is one more than its index.
        EXPECT_EQ(tick + 1, c.closesAt) << c.what;
        EXPECT_EQ(reply, c.reply) << c.what;
        EXPECT_TRUE(session->closing()) << c.what;
        EXPECT_TRUE(files().isEmpty()) << c.what;
    }

    // Commands that end in time start the count again; a message that ends
    // in time is handed over.
    SetUp();
    QByteArray reply;
    // Five rounds of 299 ticks come to 1495, far beyond a single deadline, and pass because each
    // NOOP is answered just in time.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 299; ++i)
            ASSERT_FALSE(session->tick(&reply));
        talk("NOOP\r\n");
    }
    talk(envelope());
    // 899 ticks lie within the 900 allowed for data, and 899 octets within the size limit, so the
    // message can still be delivered.
    for (int i = 0; i < 899; ++i) {
        session->feed("x");
        ASSERT_FALSE(session->tick(&reply)) << i;
    }
    EXPECT_TRUE(Delivered.match(talk("\r\n.\r\n").last()).hasMatch());
}

TEST_F(DialogueTest, ReceivedLineNamesOnlyThePeersAddressInBrackets)
{
    const QStringList replies = talk(QByteArray("HELO [10.0.0.1](evil)x.y other words\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<l@example.org>\r\nDATA\r\n.\r\n"));
    const auto m = Delivered.match(replies.last());
    ASSERT_TRUE(m.hasMatch());
    // Brackets and parentheses are stripped from the HELO name, and the words after its first
    // blank are dropped. A client therefore cannot place a bracketed address of its own beside the
    // real one, which comes from the connection.
    EXPECT_EQ(content(m.captured(1) + QStringLiteral(".txt")),
              "Return-Path: <a@b.c>\r\nReceived: From 10.0.0.1evilx.y ([192.0.2.7]) by PARLORIX-SMTP Tue, 3 Mar, 2026 at 9:05:07\r\n");
}

}   // namespace
