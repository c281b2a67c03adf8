// The posting road against the real pxserver over HTTP: the post form, the
// save, the preview files, the uploads and the attachment downloads.
#include "QtPrinters.h"
#include "E2eSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace e2e;

class PostingE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp();
        ASSERT_TRUE(root.isValid());
        port = freePort();
        layOut(root, port);
        {
            SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("e2e-posting-seed"));
            SqlFailure f;
            ASSERT_TRUE(c.openSqlite(root.filePath(QStringLiteral("bin/PARLORIX.DB")), false, &f));
            for (const char* st :
                 {"INSERT INTO Boards (BoardID, Alias, Name, AuthMode) VALUES (1, 'main', 'Main board', 0)",
                  "INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID, AttachmentSizeLimit) "
                  "VALUES (1, 1, 'General', 1, 1, 100000)",
                  "INSERT INTO AttachmentCategories (Name, Image) VALUES ('Document', '/images/doc.gif')"})
                ASSERT_GE(c.exec(QString::fromLatin1(st), {}, &f), 0) << st;
        }
        server.setProgram(root.filePath(QStringLiteral("bin/pxserver")));
        server.setProcessChannelMode(QProcess::ForwardedChannels);
        server.start();
        ASSERT_TRUE(server.waitForStarted(5000));
        for (int i = 0; i < 100 && exchange(port, "GET / HTTP/1.0\r\n\r\n").isEmpty(); ++i)
            QThread::msleep(50);

        const QByteArray body = "Name=admin&Pass=s3cret";
        const QByteArray login = exchange(port, "POST /~main/login HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                                "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QStringList pairs;
        for (const QByteArray& line : login.split('\n')) {
            if (line.startsWith("Set-Cookie: PX-User=") || line.startsWith("Set-Cookie: PX-Pass="))
                pairs << QString::fromLatin1(line.mid(12).split(';').first());
        }
        ASSERT_EQ(pairs.size(), 2) << login.left(400).toStdString();
        cookie = (pairs.join(QStringLiteral("; ")) + QStringLiteral("; PX-BoardId=1")).toLatin1();
    }
    void TearDown() override
    {
        if (server.state() != QProcess::NotRunning) {
            ::kill(pid_t(server.processId()), SIGTERM);
            server.waitForFinished(5000);
        }
    }

    QByteArray get(const QByteArray& target, bool withCookie = true)
    {
        return exchange(port, "GET " + target + " HTTP/1.0\r\n" + (withCookie ? "Cookie: " + cookie + "\r\n" : QByteArray()) + "\r\n");
    }
    QByteArray postForm(const QByteArray& target, const QList<std::pair<QString, QString>>& fields)
    {
        QByteArray body;
        for (const auto& [k, v] : fields) {
            if (!body.isEmpty())
                body += '&';
            body += QUrl::toPercentEncoding(k) + '=' + QUrl::toPercentEncoding(v);
        }
        return exchange(port, "POST " + target + " HTTP/1.0\r\nCookie: " + cookie
                                  + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                                  + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }
    QByteArray upload(const QByteArray& target, const QByteArray& fileName, const QByteArray& bytes)
    {
        const QByteArray b = "pxBoundary7MA4YWxk";
        QByteArray body;
        body += "--" + b + "\r\nContent-Disposition: form-data; name=\"DESC\"\r\n\r\nQuarterly report\r\n";
        body += "--" + b + "\r\nContent-Disposition: form-data; name=\"TYPE\"\r\n\r\n1\r\n";
        body += "--" + b + "\r\nContent-Disposition: form-data; name=\"upl-file\"; filename=\"" + fileName
                + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
        body += "--" + b + "--\r\n";
        return exchange(port, "POST " + target + " HTTP/1.0\r\nCookie: " + cookie
                                  + "\r\nContent-Type: multipart/form-data; boundary=" + b
                                  + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }
    QString file(const QString& relative) const
    {
        QFile f(root.filePath(relative));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

    QTemporaryDir root;
    QProcess server;
    int port = 0;
    QByteArray cookie;
};

TEST_F(PostingE2e, PostReplyPreviewUploadAndDownload)
{
    // A new topic with an empty subject, a comment and a script, going on
    // to the attach-file page.
    const QByteArray saved = postForm("/msgdone", {{QStringLiteral("forumid"), QStringLiteral("1")},
                                                   {QStringLiteral("SUBJECT"), QString()},
                                                   {QStringLiteral("BODY"), QStringLiteral("Hello all <!-- note --> <script>alert(1)</script>\r\nbye")},
                                                   {QStringLiteral("BREAKS"), QStringLiteral("on")},
                                                   {QStringLiteral("FILE"), QStringLiteral("on")}});
    ASSERT_TRUE(saved.startsWith("HTTP/1.0 200 OK")) << saved.left(600).toStdString();
    EXPECT_TRUE(saved.contains("/upfile?1,1")) << saved.toStdString();
    const QString stored = file(QStringLiteral("confs/1/1.HTM"));
    EXPECT_TRUE(stored.startsWith(QStringLiteral("Hello all (!-- note --&gt; "))) << stored.toStdString();
    EXPECT_FALSE(stored.contains(QStringLiteral("<script"), Qt::CaseInsensitive));
    EXPECT_TRUE(stored.contains(QStringLiteral("<br>\r\nbye")));

    // The quoted reply form.
    const QByteArray reply = get("/post?1,1r");
    EXPECT_TRUE(reply.contains(" wrote:")) << reply.toStdString();
    EXPECT_TRUE(reply.contains("&gt;Hello all") || reply.contains("&gt; Hello all")) << reply.toStdString();
    EXPECT_TRUE(reply.contains("VALUE=\"No Topic\""));
    EXPECT_TRUE(reply.contains("name=\"parentmsg\" type=\"hidden\" value=\"1\""));

    // Uploads within the size limit, each with a log line.
    EXPECT_TRUE(upload("/upfile?1,1", "report.doc", QByteArray(100000, 'a')).startsWith("HTTP/1.0 200"));
    EXPECT_TRUE(upload("/upfile?1,1", "report.doc", QByteArray(100000, 'b')).startsWith("HTTP/1.0 200"));
    const QByteArray tooBig = upload("/upfile?1,1", "big.doc", QByteArray(100001, 'c'));
    EXPECT_TRUE(tooBig.contains("100,000")) << tooBig.left(400).toStdString();
    EXPECT_EQ(QFileInfo(root.filePath(QStringLiteral("upload/report.doc"))).size(), 100000);
    EXPECT_EQ(QFileInfo(root.filePath(QStringLiteral("upload/report(1).doc"))).size(), 100000);
    EXPECT_FALSE(QFile::exists(root.filePath(QStringLiteral("upload/big.doc"))));
    const QStringList log = file(QStringLiteral("logs/uploads.log")).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(log.size(), 2);
    EXPECT_TRUE(log[1].contains(QStringLiteral(" report(1).doc by Ada Lovelace <ada@example.org> (Quarterly report)"))) << log[1].toStdString();

    // Downloads: for a reader of the message, not for a request without login.
    const QByteArray got = get("/upload/report(1).doc");
    EXPECT_TRUE(got.startsWith("HTTP/1.0 200 OK\r\n")) << got.left(300).toStdString();
    EXPECT_TRUE(got.contains("Content-Disposition: attachment; filename=report(1).doc\r\n"));
    EXPECT_TRUE(got.endsWith(QByteArray(100000, 'b')));
    const QByteArray anonymous = get("/upload/report(1).doc", false);
    EXPECT_FALSE(anonymous.contains(QByteArray(1000, 'b')));

    // Preview, then SAVEPREVIEW once.
    const QByteArray preview = postForm("/msgdone", {{QStringLiteral("forumid"), QStringLiteral("1")},
                                                     {QStringLiteral("parentmsg"), QStringLiteral("1")},
                                                     {QStringLiteral("SUBJECT"), QStringLiteral("Re: hello")},
                                                     {QStringLiteral("BODY"), QStringLiteral("A <b>bold</b> reply")},
                                                     {QStringLiteral("PREVIEW"), QStringLiteral("Preview")}});
    const QString name = QRegularExpression(QStringLiteral("name=\"body\" type=\"hidden\" value=\"([^\"]+)\""))
                             .match(QString::fromUtf8(preview)).captured(1);
    ASSERT_FALSE(name.isEmpty()) << preview.toStdString();
    EXPECT_TRUE(preview.contains("A <b>bold</b> reply"));
    EXPECT_TRUE(QFile::exists(root.filePath(QStringLiteral("bin/work/preview/") + name)));
    const QList<std::pair<QString, QString>> form = {{QStringLiteral("forumid"), QStringLiteral("1")},
                                                     {QStringLiteral("parentmsg"), QStringLiteral("1")},
                                                     {QStringLiteral("subject"), QStringLiteral("Re: hello")},
                                                     {QStringLiteral("body"), name}};
    EXPECT_TRUE(postForm("/savepreview", form).startsWith("HTTP/1.0 200 OK"));
    EXPECT_FALSE(QFile::exists(root.filePath(QStringLiteral("bin/work/preview/") + name)));
    EXPECT_TRUE(file(QStringLiteral("confs/1/2.HTM")).startsWith(QStringLiteral("A <b>bold</b> reply")));
    EXPECT_TRUE(postForm("/savepreview", form).contains("Your temporary message file was not found"));

    QFile x(root.filePath(QStringLiteral("bin/work/x")));
    ASSERT_TRUE(x.open(QIODevice::WriteOnly));
    x.write("keep");
    x.close();
    auto hostile = form;
    hostile[3].second = QStringLiteral("../x");
    EXPECT_TRUE(postForm("/savepreview", hostile).startsWith("HTTP/1.0 204"));
    EXPECT_EQ(file(QStringLiteral("bin/work/x")), QStringLiteral("keep"));
    EXPECT_FALSE(QFile::exists(root.filePath(QStringLiteral("confs/1/3.HTM"))));
}

} // namespace
