// The posting road against the real pxserver over HTTP: the post form, the
// save, the preview files, the uploads and the attachment downloads.
#include "QtPrinters.h"
#include "E2eSupport.h"
#include "PageScan.h"

#include <QRegularExpression>
#include <QUrl>

namespace {

using namespace e2e;

// Sends posts, uploads and downloads to a running server and checks both its answers and the files
// it leaves under the installation root. prepare() seeds a second board with a forum and a member,
// then SetUp() logs the administrator in and stores the Cookie header value in `cookie`. The
// helpers get(), postForm() and upload() send that value, so replacing it changes the acting user
// or board. The tests rely on the seeded ids and on the numbers the server gives out, so their
// steps have to run in the written order.
class PostingE2e : public ServerTest {
protected:
    // The ids are fixed because the tests spell them out in addresses, fields and cookies, such as
    // forumid=1, /upfile?1,1 and PX-BoardId=2.
    void prepare() override
    {
        sql(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, AuthMode) VALUES (2, 'main', 'Main board', 0)"));
        // The limit of 100000 bytes is what the upload checks probe, with files of exactly 100000
        // and of 100001 bytes.
        sql(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID, AttachmentSizeLimit) "
                           "VALUES (1, 2, 'Main general', 1, 1, 100000)"));
        sql(QStringLiteral("INSERT INTO AttachmentCategories (Name, Image) VALUES ('Document', '/images/doc.gif')"));
        // Mia, a member of both boards (a password stored before hashing:
        // her first login hashes it).
        sql(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, BoardID, Email, Layout) "
                           "VALUES (50, 'mia', 'Mia', 'Moss', 'minutes', 2, 'mia@example.org', 0)"));
        // The link test takes mia from /~main to /~admin on one login, so she needs a membership
        // row for both boards.
        for (int board : {1, 2})
            sql(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (?, 50)"), {board});
    }
    void SetUp() override
    {
        ServerTest::SetUp();
        // A failed ASSERT in the base SetUp() returns from that function alone, so without this
        // check the login would go to a server that may not be up.
        if (HasFatalFailure())
            return;
        const QList<QByteArray> pairs = loginCookies("main", "admin", "s3cret");
        ASSERT_EQ(pairs.size(), 2);
        // The board cookie is added by hand because addresses such as /msgdone and /post?1,1r name
        // no board themselves.
        cookie = pairs.join("; ") + "; PX-BoardId=2";
        // The seeded board sits beside the installation's own first board.
        EXPECT_FALSE(log("error.log").contains(QStringLiteral("constraint"))) << log("error.log").toStdString();
    }

    // Hides the base get(), so a test sends its login by default; with withCookie false the cookie
    // is empty and the request counts as not logged in.
    QByteArray get(const QByteArray& target, bool withCookie = true)
    {
        return ServerTest::get(target, withCookie ? cookie : QByteArray());
    }
    // Names and values are both percent-encoded, so an ampersand, an equals sign or a line break
    // inside a value stays data: CR LF travels as %0D%0A. Fields go out in list order, and an
    // empty value is still sent, as in "SUBJECT=".
    QByteArray postForm(const QByteArray& target, const QList<std::pair<QString, QString>>& fields)
    {
        QByteArray body;
        for (const auto& [k, v] : fields) {
            if (!body.isEmpty())
                body += '&';
            body += QUrl::toPercentEncoding(k) + '=' + QUrl::toPercentEncoding(v);
        }
        return post(target, body, cookie);
    }
    // Builds a multipart body by hand with a description, a type and the file. The file name goes
    // into the quoted header as it is, so it must hold no quote or line break, and the bytes must
    // not contain the boundary.
    QByteArray upload(const QByteArray& target, const QByteArray& fileName, const QByteArray& bytes)
    {
        const QByteArray b = "pxBoundary7MA4YWxk";
        QByteArray body;
        body += "--" + b + "\r\nContent-Disposition: form-data; name=\"DESC\"\r\n\r\nQuarterly report\r\n";
        body += "--" + b + "\r\nContent-Disposition: form-data; name=\"TYPE\"\r\n\r\n1\r\n";
        // The CR LF after the bytes belongs to the next delimiter, not to the file, so 100000
        // bytes sent are 100000 bytes stored.
        body += "--" + b + "\r\nContent-Disposition: form-data; name=\"upl-file\"; filename=\"" + fileName
            + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
        body += "--" + b + "--\r\n";
        // The length is taken after the closing delimiter has been added, so it covers the whole
        // body.
        return exchange(port, "POST " + target + " HTTP/1.0\r\nCookie: " + cookie + "\r\nContent-Type: multipart/form-data; boundary=" + b + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }
    // Value of the Cookie header without its name; SetUp() fills it and a test may overwrite it.
    QByteArray cookie;
};

TEST_F(PostingE2e, PostReplyPreviewUploadAndDownload)
{
    // A new topic with an empty subject, a comment and a script, going on
    // to the attach-file page.
    const QByteArray saved = postForm("/msgdone", {{QStringLiteral("forumid"), QStringLiteral("1")}, {QStringLiteral("SUBJECT"), QString()}, {QStringLiteral("BODY"), QStringLiteral("Hello all <!-- note --> <script>alert(1)</script>\r\nbye")}, {QStringLiteral("BREAKS"), QStringLiteral("on")}, {QStringLiteral("FILE"), QStringLiteral("on")}});
    // Everything below works on message 1, so the test stops here if it was not saved.
    ASSERT_TRUE(saved.startsWith("HTTP/1.0 200 OK")) << saved.left(600).toStdString();
    EXPECT_TRUE(saved.contains("/upfile?1,1")) << saved.toStdString();
    const QString stored = file(QStringLiteral("confs/1/1.HTM"));
    // The opening "<" of the HTML comment becomes "(" and its closing ">" becomes "&gt;", so the
    // note is stored as visible text and cannot hide what follows it.
    EXPECT_TRUE(stored.startsWith(QStringLiteral("Hello all (!-- note --&gt; "))) << stored.toStdString();
    EXPECT_FALSE(stored.contains(QStringLiteral("<script"), Qt::CaseInsensitive));
    // With BREAKS on, the line break typed in the body gains a <br> and keeps its CR LF.
    EXPECT_TRUE(stored.contains(QStringLiteral("<br>\r\nbye")));

    // The quoted reply form.
    const QByteArray reply = get("/post?1,1r");
    EXPECT_TRUE(reply.contains(" wrote:")) << reply.toStdString();
    EXPECT_TRUE(reply.contains("&gt;Hello all") || reply.contains("&gt; Hello all")) << reply.toStdString();
    // The topic was posted with an empty subject, for which the reply form shows this text.
    EXPECT_TRUE(reply.contains("VALUE=\"No Topic\""));
    EXPECT_TRUE(reply.contains("name=\"parentmsg\" type=\"hidden\" value=\"1\""));

    // Uploads within the size limit, each with a log line.
    EXPECT_TRUE(upload("/upfile?1,1", "report.doc", QByteArray(100000, 'a')).startsWith("HTTP/1.0 200"));
    // The same name with other bytes must not replace the first file; the fill letters tell the
    // two apart later.
    EXPECT_TRUE(upload("/upfile?1,1", "report.doc", QByteArray(100000, 'b')).startsWith("HTTP/1.0 200"));
    // One byte over the limit: the answer names the limit with a thousands separator and nothing
    // is stored.
    const QByteArray tooBig = upload("/upfile?1,1", "big.doc", QByteArray(100001, 'c'));
    EXPECT_TRUE(tooBig.contains("100,000")) << tooBig.left(400).toStdString();
    EXPECT_EQ(QFileInfo(root.filePath(QStringLiteral("upload/report.doc"))).size(), 100000);
    EXPECT_EQ(QFileInfo(root.filePath(QStringLiteral("upload/report(1).doc"))).size(), 100000);
    EXPECT_FALSE(QFile::exists(root.filePath(QStringLiteral("upload/big.doc"))));
    const QStringList log = file(QStringLiteral("logs/uploads.log")).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // Three uploads but two lines, since the refused one is not logged.
    ASSERT_EQ(log.size(), 2);
    EXPECT_TRUE(log[1].contains(QStringLiteral(" report(1).doc by Ada Lovelace <ada@example.org> (Quarterly report)"))) << log[1].toStdString();

    // Downloads: for a reader of the message, not for a request without login.
    const QByteArray got = get("/upload/report(1).doc");
    EXPECT_TRUE(got.startsWith("HTTP/1.0 200 OK\r\n")) << got.left(300).toStdString();
    EXPECT_TRUE(got.contains("Content-Disposition: attachment; filename=report(1).doc\r\n"));
    // The 'b' fill proves that the second file was sent and not the first.
    EXPECT_TRUE(got.endsWith(QByteArray(100000, 'b')));
    const QByteArray anonymous = get("/upload/report(1).doc", false);
    // Looks for a run of 1000 bytes instead of the whole file, so that a partly sent attachment
    // fails the check too.
    EXPECT_FALSE(anonymous.contains(QByteArray(1000, 'b')));

    // Preview, then SAVEPREVIEW once.
    const QByteArray preview = postForm("/msgdone", {{QStringLiteral("forumid"), QStringLiteral("1")}, {QStringLiteral("parentmsg"), QStringLiteral("1")}, {QStringLiteral("SUBJECT"), QStringLiteral("Re: hello")}, {QStringLiteral("BODY"), QStringLiteral("A <b>bold</b> reply")}, {QStringLiteral("PREVIEW"), QStringLiteral("Preview")}});
    // In the preview page the hidden body field holds the name of a file, not the message text;
    // the name is needed to save the preview. Without a match the capture is empty and the ASSERT
    // below stops the test.
    const QString name = QRegularExpression(QStringLiteral("name=\"body\" type=\"hidden\" value=\"([^\"]+)\""))
                             .match(QString::fromUtf8(preview))
                             .captured(1);
    ASSERT_FALSE(name.isEmpty()) << preview.toStdString();
    EXPECT_TRUE(preview.contains("A <b>bold</b> reply"));
    EXPECT_TRUE(QFile::exists(root.filePath(QStringLiteral("bin/work/preview/") + name)));
    const QList<std::pair<QString, QString>> form = {{QStringLiteral("forumid"), QStringLiteral("1")},
                                                     {QStringLiteral("parentmsg"), QStringLiteral("1")},
                                                     {QStringLiteral("subject"), QStringLiteral("Re: hello")},
                                                     {QStringLiteral("body"), name}};
    EXPECT_TRUE(postForm("/savepreview", form).startsWith("HTTP/1.0 200 OK"));
    // Saving uses the preview file up, which is why posting the same form again finds nothing.
    EXPECT_FALSE(QFile::exists(root.filePath(QStringLiteral("bin/work/preview/") + name)));
    EXPECT_TRUE(file(QStringLiteral("confs/1/2.HTM")).startsWith(QStringLiteral("A <b>bold</b> reply")));
    EXPECT_TRUE(postForm("/savepreview", form).contains("Your temporary message file was not found"));

    // This file lies one folder above bin/work/preview, just where the name "../x" leads from
    // there.
    QFile x(root.filePath(QStringLiteral("bin/work/x")));
    ASSERT_TRUE(x.open(QIODevice::WriteOnly));
    x.write("keep");
    x.close();
    auto hostile = form;
    // Index 3 is the body field of the form above.
    hostile[3].second = QStringLiteral("../x");
    EXPECT_TRUE(postForm("/savepreview", hostile).startsWith("HTTP/1.0 204"));
    EXPECT_EQ(file(QStringLiteral("bin/work/x")), QStringLiteral("keep"));
    // The refused save must not have become a third message either.
    EXPECT_FALSE(QFile::exists(root.filePath(QStringLiteral("confs/1/3.HTM"))));
}

// An attachment's link names the board of the page that shows it: it still
// downloads after its reader opened another board, whose number the board
// cookie then holds.
TEST_F(PostingE2e, AnAttachmentLinkKeepsItsBoardWhenAnotherBoardIsOpened)
{
    cookie = login("main", "mia", "minutes") + "; PX-BoardId=2";
    ASSERT_TRUE(cookie.contains("PX-Pass=")) << cookie.toStdString();
    // Returns the first form whose action contains the text. A lambda that returns a value cannot
    // use ASSERT, so a missing form is recorded as a failure and an empty form is returned.
    const auto formOf = [](const Answer& page, const char* action) {
        for (const Form& f : PageScan::of(QString::fromUtf8(page.body)).forms)
            if (f.action.contains(QLatin1String(action)))
                return f;
        ADD_FAILURE() << "no form " << action << " in:\n" << page.body.left(2000).toStdString();
        return Form();
    };
    // This local hides the fixture's postForm(); the post goes to the action the page itself
    // offers.
    const Form postForm = formOf(Answer::parse(get("/~main/post?1")), "msgdone");
    const QByteArray body = postForm.encoded({{QStringLiteral("SUBJECT"), QStringLiteral("Minutes")},
                                              {QStringLiteral("BODY"), QStringLiteral("The minutes are attached.")},
                                              {QStringLiteral("FILE"), QStringLiteral("on")}});
    const Answer saved = Answer::parse(post(postForm.action.toUtf8(), body, cookie));
    const QByteArray bytes = "Minutes of the meeting.\r\n";
    const Answer read = Answer::parse(upload(formOf(saved, "upfile").action.toUtf8(), "minutes.txt", bytes));
    QString link;
    for (const QString& href : PageScan::of(QString::fromUtf8(read.body)).links)
        if (href.contains(QLatin1String("/upload/"), Qt::CaseInsensitive))
            link = href;
    ASSERT_FALSE(link.isEmpty()) << read.body.toStdString();

    const Answer other = Answer::parse(get("/~admin/"));
    ASSERT_TRUE(other.headers("Set-Cookie").contains("PX-BoardId=1; path=/;")) << other.head.toStdString();
    // The test keeps its cookies by hand, so it has to carry out the board change that a browser
    // would take from Set-Cookie.
    cookie.replace("PX-BoardId=2", "PX-BoardId=1");
    const Answer got = Answer::parse(get(link.toUtf8()));
    EXPECT_EQ(got.status, 200) << link.toStdString() << "\n" << got.head.toStdString();
    EXPECT_EQ(got.body, bytes);
}

}   // namespace
