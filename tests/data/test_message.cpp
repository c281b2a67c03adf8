/*
 * Exercises messages on their own and inside a forum: the body file on disk, its quoted form, the
 * mapping of attachment locations to paths, the attachment list and the mail sent on verification.
 * The body and attachment list tests use a detached CMessage, while the mail test loads the forum
 * and calls Verify on its cached messages. Global paths, the server name and the mail handler are
 * shared state that the tests read or set.
 */
#include "ForumFixture.h"

#include <QDir>
#include <QFile>

namespace {

class MessageTest : public ForumFixture {
protected:
    // Needs no message row and no loaded forum: the leading 1 and the id are enough for body() to
    // find the file, 1/42.HTM for id 42.
    CMessage message(qint32 id) const
    {
        CMessage m;
        m.Create(1, id, QString(), QStringLiteral("Ann"), QDateTime(), QStringLiteral("s"), 0, 1, QString(), false, 0, true, 0,
                 false);
        return m;
    }
    // Reads the raw bytes, past the decoding in body(). The marker keeps a file that cannot be
    // opened apart from an empty one.
    QByteArray bytesOf(qint32 id) const
    {
        QFile f(CMessage::BodyFilePath(1, id));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
};

TEST_F(MessageTest, BodyFilesAreUtf8WithCrLfLineEnds)
{
    EXPECT_EQ(CMessage::BodyFilePath(1, 42), MessagePath + QStringLiteral("1/42.HTM"));
    // Holds all three line ends: a lone LF, a CR LF pair and a lone CR each become one CR LF, and
    // the last line gains one.
    const QString text = QStringLiteral("Grüße, Zoë — ✓\nsecond\r\nthird\rlast");
    ASSERT_TRUE(CMessage::WriteBodyFile(1, 42, text));
    EXPECT_EQ(bytesOf(42), QStringLiteral("Grüße, Zoë — ✓\r\nsecond\r\nthird\r\nlast\r\n").toUtf8());
    EXPECT_EQ(message(42).body(), QStringLiteral("Grüße, Zoë — ✓\r\nsecond\r\nthird\r\nlast\r\n"));

    // A rewrite replaces the file; a missing file reads as nothing.
    ASSERT_TRUE(message(42).WriteBody(QStringLiteral("new")));
    EXPECT_EQ(message(42).body(), QStringLiteral("new\r\n"));
    EXPECT_EQ(message(43).body(), QString());
    EXPECT_EQ(message(43).BodyWrap(), QString());
    CMessage::DeleteBodyFile(1, 42);
    EXPECT_EQ(message(42).body(), QString());

    // An old file under the lower-case name, in Latin-1; a folder is no body.
    {
        QFile old(MessagePath + QStringLiteral("1/44.htm"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        // Byte E9 followed by CR is not valid UTF-8, so the read has to fall back to Latin-1,
        // where it is é. The block closes the file before body() reads it.
        old.write("caf\xe9\r\n");
    }
    EXPECT_EQ(message(44).body(), QStringLiteral("caf\u00e9\r\n"));
    ASSERT_TRUE(QDir().mkpath(MessagePath + QStringLiteral("1/45.HTM")));
    EXPECT_EQ(message(45).body(), QString());
}

TEST_F(MessageTest, BodyWrapQuotesEveryLine)
{
    const QString line35 = QStringLiteral("aaaa bbbb cccc dddd eeee ffff gggg");   // 34 characters
    struct Case {
        QString body;
        QString quoted;
    };
    // The limit counts the text without its quote mark. In the last case two words take 21
    // characters and the third would make 32, over 30, so it starts a new piece; the trailing br
    // tag is dropped.
    const Case cases[] = {
        {QStringLiteral("Hello there<br>"), QStringLiteral(">Hello there\r\n")},
        {QStringLiteral(">quoted<br>"), QStringLiteral(">>quoted\r\n")},
        {QStringLiteral("one\r\n\r\ntwo"), QStringLiteral(">one\r\n>\r\n>two\r\n")},
        // Wrapped at 30 until a "... on ... wrote" line; then 40 applies to that line and after.
        {line35 + QStringLiteral("\r\nOn Monday Bob wrote:\r\n") + line35,
         QStringLiteral(">aaaa bbbb cccc dddd eeee ffff\r\n>gggg\r\n>On Monday Bob wrote:\r\n>") + line35 + QStringLiteral("\r\n")},
        // A long line's pieces: one that starts with ">" is quoted twice and keeps its "<br>".
        {QStringLiteral("aaaaaaaaaa bbbbbbbbbb cccccc >quoted text<br>"),
         QStringLiteral(">aaaaaaaaaa bbbbbbbbbb cccccc\r\n>>>quoted text<br>\r\n")},
        {QStringLiteral("aaaaaaaaaa bbbbbbbbbb cccccccccc dd<br>"),
         QStringLiteral(">aaaaaaaaaa bbbbbbbbbb\r\n>cccccccccc dd\r\n")},
    };
    qint32 id = 100;
    for (const Case& c : cases) {
        ASSERT_TRUE(CMessage::WriteBodyFile(1, ++id, c.body));
        EXPECT_EQ(message(id).BodyWrap(), c.quoted) << c.body.toStdString();
    }

    // No limit on the number of pieces of one line.
    QString longLine;
    // Each word takes 7 characters: three with their spaces make 23, a fourth would make 31, over
    // the limit of 30. That gives 167 pieces, well past the 101 checked below.
    for (int i = 0; i < 500; ++i)
        longLine += QStringLiteral("word%1 ").arg(i, 3, 10, QLatin1Char('0'));
    ASSERT_TRUE(CMessage::WriteBodyFile(1, 200, longLine.trimmed()));
    const QStringList pieces = message(200).BodyWrap().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    EXPECT_GT(pieces.size(), 101);
    // Joining the pieces gives back the line, so no word is lost, doubled or cut. The 31 in the
    // loop below is the limit of 30 plus the quote mark.
    EXPECT_EQ(pieces.join(QLatin1Char(' ')).remove(QLatin1Char('>')), longLine.trimmed());
    for (const QString& p : pieces)
        EXPECT_LE(p.size(), 31);
}

TEST_F(MessageTest, AttachmentNamesStayInsideTheirFolder)
{
    const QString folderPath = QDir::cleanPath(AttachmentPath);
    struct Case {
        const char* location;
        bool inside;
    };
    // A refused location gives an empty path. The refused ones are empty or folder-only names,
    // climbing with dots, plain or percent-encoded, and paths with backslashes or a drive letter.
    const Case cases[] = {
        {"/upload/pic.png", true},
        {"pic.png", true},
        {"/upload/a b%20c.txt", true},
        {"", false},
        {"/upload/", false},
        {"/upload/.", false},
        {"/upload/..", false},
        {"/upload/../../etc/passwd", false},
        {"/upload/%2e%2e", false},
        {"/upload/..%2Fsecret", false},
        {"..\\..\\etc\\passwd", false},
        {"C:\\upload\\pic.png", false},
    };
    for (const Case& c : cases) {
        const QString path = AttachmentFilePath(QString::fromUtf8(c.location));
        if (c.inside)
            EXPECT_TRUE(path.startsWith(folderPath + QLatin1Char('/'))) << c.location << " -> " << path.toStdString();
        else
            EXPECT_EQ(path, QString()) << c.location;
    }
    EXPECT_EQ(AttachmentFilePath(QStringLiteral("/upload/pic.png")), folderPath + QStringLiteral("/pic.png"));

    // A link in the folder that leads outside it is not followed.
    const QString outside = folder.path(QStringLiteral("outside.txt"));
    QFile out(outside);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.close();
    ASSERT_TRUE(QFile::link(outside, AttachmentPath + QStringLiteral("/link.txt")));
    EXPECT_EQ(AttachmentFilePath(QStringLiteral("/upload/link.txt")), QString());
}

TEST_F(MessageTest, AttachmentsAreListedInRowOrder)
{
    CMessage m = message(5);
    m.GetAttachments();
    EXPECT_FALSE(m.files.has_value());   // no rows: stays absent
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO MessageAttachment (MsgID, Location, Description, CategoryID) VALUES "
                                        "(5, '/upload/a.png', 'first', 2), (5, '/upload/b.zip', NULL, 3)")),
              0);
    // The same object is asked again: its earlier empty answer must not stick.
    m.GetAttachments();
    ASSERT_TRUE(m.files.has_value());
    ASSERT_EQ(m.files->size(), 2u);
    EXPECT_EQ(m.files->at(0)->location, QStringLiteral("/upload/a.png"));
    EXPECT_EQ(m.files->at(0)->description, QStringLiteral("first"));
    EXPECT_EQ(m.files->at(1)->description, QString());
    EXPECT_EQ(m.files->at(1)->categoryId, 3);
}

TEST_F(MessageTest, VerifySendsTheListCopyOnlyForNamedAuthorsOnBoardsWithLogin)
{
    forum->listName = QStringLiteral("talk");
    ConfigServerName = QStringLiteral("example.org");
    std::vector<ListMail> sent;
    SetListMailHandler([&](const ListMail& m) { sent.push_back(m); return true; });
    row(5, 0, false);
    row(6, 0, false);
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Messages SET Anonymous = 1 WHERE MsgID = 6")), 0);
    forum->LoadMsgs(true, 0);
    ASSERT_TRUE(CMessage::WriteBodyFile(1, 5, QStringLiteral("Hi\x01 there")));

    std::shared_ptr<CMessage> m = forum->message(5);
    // A double quote would end the quoted display name and a line break would start a new mail
    // header. The expected sender has single quotes and one space each for CR and LF, so Bcc stays
    // part of the name.
    m->firstName = QStringLiteral("Ann \"the\"\r\nBcc: x");
    m->Verify(1);
    forum->message(6)->Verify(1);
    // The handler holds a reference to the local sent and must be gone before that vector is.
    SetListMailHandler(nullptr);

    EXPECT_TRUE(forum->message(5)->verified);
    EXPECT_TRUE(forum->message(6)->verified);
    // 6 is verified as well but anonymous, so just the mail for 5 went out.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sender, QStringLiteral("\"Ann 'the'  Bcc: x Smith\" <ann@example.com>"));
    EXPECT_EQ(sent[0].replyTo, QStringLiteral("\"Talk\" <talk.5@example.org>"));
    EXPECT_EQ(sent[0].text, QStringLiteral("Hi there\r\n"));
    EXPECT_EQ(sent[0].msgId, 5);
    EXPECT_THROW(forum->message(5)->Verify(9), RuntimeError);   // unknown board
}

}   // namespace
