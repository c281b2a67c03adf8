// Mail to a list against the real programs: pxSMTP receives it, pxserver
// picks it up from the spool folder and stores it as a conference message,
// or rejects it with a "Bounced:" line, a ".bad" file and a notice to the
// envelope sender (an aiosmtpd sink stands in for the mail server).
#include "E2eSupport.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

using namespace e2e;

bool haveSwaks() { return !QStandardPaths::findExecutable(QStringLiteral("swaks")).isEmpty(); }

// Polls until `cond` holds; generous, as the machine may be busy.
bool waitFor(const std::function<bool()>& cond, int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        QThread::msleep(50);
    }
    return true;
}

class ListMailE2e : public ServerTest {
protected:
    void prepare() override
    {
        sinkPort = freePort();
        smtpPort = freePort();
        ASSERT_TRUE(QFile::copy(QStringLiteral(PXSMTP_PATH), root.filePath(QStringLiteral("bin/pxSMTP"))));
        sql(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, AuthMode) VALUES (2, 'main', 'Main board', 0)"));
        sql(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID, ListName, Subscribe, AutoVerify) "
                           "VALUES (1, 2, 'General', 1, 1, 'general', 1, 1)"));
        sql(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID, ListName, Private) "
                           "VALUES (2, 2, 'Secret', 2, 1, 'secret', 1)"));
        sql(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID, ListName, ReadOnly) "
                           "VALUES (3, 2, 'News', 3, 1, 'news', 1)"));
        sql(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID, ListName) "
                           "VALUES (4, 2, 'Other', 4, 1, 'other')"));
        // bob is a member of the board and reads the list by mail; carol is
        // not a member; dave is a member whom forged headers name.
        for (const char* row : {"(2, 'bob', 'Bob', 'Bee', 'x', 'bob@example.org', 0, 2)",
                                "(3, 'carol', 'Carol', 'Cee', 'x', 'carol@example.org', 0, 2)",
                                "(4, 'dave', 'Dave', 'Dee', 'x', 'dave@example.org', 0, 2)"})
            sql(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, Layout, BoardID) VALUES ")
                + QString::fromLatin1(row));
        sql(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (2, 2)"));
        sql(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (2, 4)"));
        sql(QStringLiteral("INSERT INTO User_Lists (UserID, ForumId) VALUES (2, 1)"));
        sql(QStringLiteral("INSERT INTO Messages (MsgID, Subject, Verified, UserID, ForumID, ParentMsgId) "
                           "VALUES (500, 'elsewhere', 1, 1, 4, 0)"));
        QFile ini(root.filePath(QStringLiteral("parlorix.ini")));
        ASSERT_TRUE(ini.open(QIODevice::Append));
        ini.write(QStringLiteral("[Email]\nServer=127.0.0.1:%1\nAdminEmail=admin@example.org\nBounceEmail=2\nBounceKeep=1\n"
                                 "[SMTPServer]\nPort=%2\nAuthServId=mx.test\n")
                      .arg(sinkPort)
                      .arg(smtpPort)
                      .toUtf8());
        ini.close();

        ASSERT_TRUE(sink.start(sinkPort)) << "python3-aiosmtpd is needed";

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("PARLORIX_INI"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("NOTIFY_SOCKET"));
        env.remove(QStringLiteral("LISTEN_FDS"));
        receiver.setProcessEnvironment(env);
        receiver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        receiver.start(root.filePath(QStringLiteral("bin/pxSMTP")), {});
        ASSERT_TRUE(receiver.waitForStarted(5000));
        ASSERT_TRUE(waitFor([this] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, quint16(smtpPort));
            return probe.waitForConnected(200) && probe.waitForReadyRead(2000) && probe.readAll().startsWith("220 ");
        }));
    }
    void TearDown() override
    {
        ServerTest::TearDown();
        if (receiver.state() != QProcess::NotRunning) {
            ::kill(pid_t(receiver.processId()), SIGTERM);
            if (!receiver.waitForFinished(5000))
                receiver.kill();
        }
    }

    QByteArray swaks(const QStringList& args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("swaks"), QStringList{QStringLiteral("--server"), QStringLiteral("127.0.0.1:%1").arg(smtpPort)} + args);
        p.waitForFinished(30000);
        return p.readAll();
    }
    // One message over a plain SMTP dialogue; true when pxSMTP took it.
    bool send(const QByteArray& envelopeFrom, const QByteArray& rcpt, QByteArray message)
    {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, quint16(smtpPort));
        if (!s.waitForConnected(3000))
            return false;
        QByteArray got;
        auto reply = [&s, &got] {
            QDeadlineTimer deadline(10000);
            while (!deadline.hasExpired()) {
                const qsizetype eol = got.indexOf("\r\n");
                if (eol >= 0) {
                    const QByteArray line = got.left(eol);
                    got.remove(0, eol + 2);
                    if (line.size() >= 4 && line.at(3) == '-')
                        continue;
                    return line;
                }
                if (!s.waitForReadyRead(200) && s.state() != QAbstractSocket::ConnectedState)
                    break;
                got += s.readAll();
            }
            return QByteArray();
        };
        auto say = [&](const QByteArray& line) {
            s.write(line + "\r\n");
            s.waitForBytesWritten(3000);
            return reply();
        };
        if (!reply().startsWith("220"))
            return false;
        say("EHLO tester.example");
        if (!say("MAIL FROM:<" + envelopeFrom + ">").startsWith("250") || !say("RCPT TO:<" + rcpt + ">").startsWith("250")
            || !say("DATA").startsWith("354"))
            return false;
        message.replace("\r\n", "\n").replace("\n", "\r\n");
        message.replace("\r\n.", "\r\n..");
        const bool taken = say(message + "\r\n.").startsWith("250");
        say("QUIT");
        return taken;
    }

    // Rows of Messages, read on a connection of the test's own.
    struct Row {
        int msgId = 0, userId = 0, forumId = 0, parent = 0, verified = 0, viaEmail = 0;
        QString subject;
    };
    QList<Row> messages()
    {
        SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("e2e-listmail-check"));
        SqlFailure f;
        QList<Row> out;
        if (!c.openSqlite(root.filePath(QStringLiteral("bin/PARLORIX.DB")), false, &f))
            return out;
        RecordsetPtr rs = c.query(QStringLiteral("SELECT MsgID, UserID, ForumID, ParentMsgId, Verified, ViaEmail, Subject "
                                                 "FROM Messages WHERE MsgID <> 500 ORDER BY MsgID"),
                                  {}, &f);
        for (; rs && !rs->eof(); rs->MoveNext())
            out << Row{rs->Field(0).toInt(), rs->Field(1).toInt(), rs->Field(2).toInt(), rs->Field(3).toInt(),
                       rs->Field(4).toInt(), rs->Field(5).toInt(), rs->Field(6).toString()};
        return out;
    }
    QStringList spool(const QString& pattern) const
    {
        return QDir(root.filePath(QStringLiteral("in"))).entryList({pattern}, QDir::Files, QDir::Name);
    }
    QList<QJsonObject> sunk() const
    {
        QList<QJsonObject> out;
        QFile f(sink.file());
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                out << QJsonDocument::fromJson(line).object();
        return out;
    }

    int sinkPort = 0;
    int smtpPort = 0;
    MailSink sink;
    QProcess receiver;
};

TEST_F(ListMailE2e, TopicAndReplyByMailBecomeMessagesOnce)
{
    if (!haveSwaks())
        GTEST_SKIP() << "swaks is not installed";
    // A new topic, sent as the outside checkers send it, with hostile text.
    const QByteArray out = swaks({QStringLiteral("--to"), QStringLiteral("general@localhost"), QStringLiteral("--from"),
                                  QStringLiteral("bob@example.org"), QStringLiteral("--header"),
                                  QStringLiteral("Subject: =?UTF-8?B?R3LDvMOfZQ==?= by mail"), QStringLiteral("--body"),
                                  QStringLiteral("Hello <script>alert(1)</script></textarea>\n<img src=x onerror=alert(2)> "
                                                 "javascript:alert(3)\nsecond line")});
    ASSERT_TRUE(out.contains("Mail Being Delivered.")) << out.toStdString();
    ASSERT_TRUE(waitFor([this] { return messages().size() == 1; })) << log("error.log").toStdString();
    const Row topic = messages().at(0);
    EXPECT_EQ(topic.userId, 2);
    EXPECT_EQ(topic.forumId, 1);
    EXPECT_EQ(topic.parent, 0);
    EXPECT_EQ(topic.viaEmail, 1);
    // Not proven by our own verifier: it waits for a moderator.
    EXPECT_EQ(topic.verified, 0);
    EXPECT_EQ(topic.subject, QStringLiteral("Grüße by mail"));
    const QString body = file(QStringLiteral("confs/1/%1.HTM").arg(topic.msgId));
    EXPECT_TRUE(body.contains(QStringLiteral("second line"))) << body.toStdString();
    // The markup shows as text: nothing of it is a tag or a link.
    for (const char* bad : {"<script", "</textarea>", "<img", "href=\"javascript"})
        EXPECT_FALSE(body.contains(QLatin1String(bad), Qt::CaseInsensitive)) << bad << "\n"
                                                                             << body.toStdString();
    EXPECT_TRUE(body.contains(QStringLiteral("&lt;img src=x onerror="))) << body.toStdString();
    EXPECT_TRUE(waitFor([this] { return spool(QStringLiteral("*")).isEmpty(); })) << spool("*").join(',').toStdString();

    // A reply to the list copy's address lands under the topic; a sender
    // proven by our verifier is approved in a conference that verifies at
    // once, and its list copy goes to the subscribers.
    ASSERT_TRUE(send("bob@example.org", "general." + QByteArray::number(topic.msgId) + "@localhost",
                     "From: Bob <bob@example.org>\nTo: general." + QByteArray::number(topic.msgId)
                         + "@localhost\nSubject: Re: topic\nAuthentication-Results: mx.test; dmarc=pass header.from=example.org\n"
                           "\nan answer\n"));
    ASSERT_TRUE(waitFor([this] { return messages().size() == 2; })) << log("error.log").toStdString();
    const Row reply = messages().at(1);
    EXPECT_EQ(reply.parent, topic.msgId);
    EXPECT_EQ(reply.verified, 1);
    ASSERT_TRUE(waitFor([this] {
        for (const QJsonObject& m : sunk())
            if (m.value(QStringLiteral("data")).toString().contains(QStringLiteral("Subject: Re: topic")))
                return true;
        return false;
    })) << "no list copy\n"
        << log("smtp.log").toStdString() << log("error.log").toStdString()
        << log("parlorix.log").toStdString();

    // The server killed and started again stores nothing twice.
    ASSERT_TRUE(stopServer());
    startServer();
    ASSERT_TRUE(send("bob@example.org", "general@localhost", "From: bob@example.org\nTo: general@localhost\nSubject: third\n\nx\n"));
    ASSERT_TRUE(waitFor([this] { return messages().size() == 3; }));
    EXPECT_EQ(messages().at(2).subject, QStringLiteral("third"));
    // The spool file goes once the log's flush has the rows on disk, a
    // moment after they can be read.
    EXPECT_TRUE(waitFor([this] { return spool(QStringLiteral("*.taken")).isEmpty(); }));
}

TEST_F(ListMailE2e, RejectedMailIsLoggedKeptAndAnsweredButNeverStored)
{
    struct Case {
        QByteArray envelope, rcpt, message, reason;
        bool notice;
    };
    // Each case has its own envelope sender (notices go there, one an hour
    // to an address), except the second "nolist" one, whose notice is held
    // back: the notice of the case after it proves nothing came between.
    const QList<Case> cases = {
        {"a1@example.net", "general@localhost", "From: bob@example.org\nSubject: s\n\nx\n", "No addressee (To:)", false},
        {"a2@example.net", "general@localhost", "To: general@localhost\nSubject: s\n\nx\n", "No sender (From:)", false},
        {"a3@example.net", "general@localhost", "From: bob@example.org\nTo: general@localhost\n\nx\n", "No subject", true},
        {"a4@example.net", "general@localhost", "From: bob@example.org\nTo: general@localhost\nSubject: s\n", "Empty message", true},
        {"a5@example.net", "nolist@localhost", "From: bob@example.org\nTo: nolist@localhost\nSubject: s\n\nx\n",
         "Invalid addressee (To:) format: nolist@localhost", true},
        {"a5@example.net", "nolist@localhost", "From: bob@example.org\nTo: nolist@localhost\nSubject: s\n\nx\n",
         "Invalid addressee (To:) format: nolist@localhost", false},
        {"a6@example.net", "general.500@localhost", "From: bob@example.org\nTo: general.500@localhost\nSubject: s\n\nx\n",
         "Invalid message specified: 500", true},
        {"a7@example.net", "general@localhost", "From: who@example.org\nTo: general@localhost\nSubject: s\n\nx\n",
         "User does not exist: who@example.org", true},
        {"a8@example.net", "general@localhost", "From: carol@example.org\nTo: general@localhost\nSubject: s\n\nx\n",
         "User carol@example.org is not a member of board 2", true},
        {"a9@example.net", "news@localhost", "From: bob@example.org\nTo: news@localhost\nSubject: s\n\nx\n",
         "Cannot post to read-only list.", true},
        {"b1@example.net", "secret@localhost", "From: bob@example.org\nTo: secret@localhost\nSubject: s\n\nx\n",
         "may not post to mailing list: secret", true},
        // Automatic mail is refused without an answer.
        {"b2@example.net", "general@localhost",
         "From: bob@example.org\nTo: general@localhost\nSubject: s\nAuto-Submitted: auto-replied\n\nx\n", "Automatic", false},
        // A header break hidden in quoted-printable text makes no header.
        {"b3@example.net", "general@localhost",
         "From: carol@example.org\nTo: general@localhost\nSubject: s\nContent-Transfer-Encoding: quoted-printable\n\n"
         "x=0D=0AFrom: bob@example.org\n",
         "User carol@example.org is not a member of board 2", true},
    };
    int notices = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason.toStdString());
        const qsizetype before = spool(QStringLiteral("*.bad")).size();
        ASSERT_TRUE(send(c.envelope, c.rcpt, c.message));
        ASSERT_TRUE(waitFor([&] { return spool(QStringLiteral("*.bad")).size() == before + 1; }));
        EXPECT_TRUE(log("smtp.log").contains(QStringLiteral(" Bounced: ")));
        EXPECT_TRUE(log("smtp.log").contains(QString::fromUtf8(c.reason)));
        // The kept file begins with the reason and an empty line.
        bool kept = false;
        for (const QString& bad : spool(QStringLiteral("*.bad")))
            kept = kept || file(QStringLiteral("in/") + bad).contains(QString::fromUtf8(c.reason));
        EXPECT_TRUE(kept);
        if (c.notice) {
            ++notices;
            // The notice goes to the envelope sender, from the null sender.
            ASSERT_TRUE(waitFor([&] { return sunk().size() == notices; }));
            const QJsonObject n = sunk().last();
            EXPECT_TRUE(n.value(QStringLiteral("from")).toString() == QString() || n.value(QStringLiteral("from")).toString() == QStringLiteral("<>"));
            EXPECT_EQ(n.value(QStringLiteral("to")).toArray().at(0).toString(), QString::fromUtf8(c.envelope));
            const QString data = n.value(QStringLiteral("data")).toString();
            EXPECT_TRUE(data.contains(QStringLiteral("Subject: Delivery failure")));
            EXPECT_TRUE(data.contains(QStringLiteral("Auto-Submitted: auto-replied")));
            EXPECT_TRUE(data.contains(QString::fromUtf8(c.reason)));
        }
    }
    EXPECT_TRUE(messages().isEmpty());
    EXPECT_TRUE(spool(QStringLiteral("*.txt")).isEmpty());
}

// Where notices go in each bounce mode, the server restarted to read it:
// 0 none, 1 the administrator, 2 the envelope sender, 3 the envelope sender
// with the administrator as blind copy (the administrator alone when the
// sender had his notice of the hour), never the null sender. A case
// without a notice is followed by one with a notice: the count of mails at
// the sink shows that nothing came between.
TEST_F(ListMailE2e, NoticesGoWhereTheBounceModeSays)
{
    struct Case {
        int mode;
        QByteArray envelope;
        QStringList to;   // envelope recipients of the notice; none when empty
    };
    const QString admin = QStringLiteral("admin@example.org");
    const QList<Case> cases = {
        {2, "", {}},
        {0, "c1@example.net", {}},
        {1, "c2@example.net", {admin}},
        {1, "c3@example.net", {admin}},
        {3, "c4@example.net", {QStringLiteral("c4@example.net"), admin}},
        // Within the hour the sender is spared; the administrator is not.
        {3, "c4@example.net", {admin}},
        {3, "", {admin}},
    };
    int mode = 2;
    int notices = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SCOPED_TRACE(c.envelope.toStdString());
        if (c.mode != mode) {
            ASSERT_TRUE(stopServer());
            QFile ini(root.filePath(QStringLiteral("parlorix.ini")));
            ASSERT_TRUE(ini.open(QIODevice::ReadWrite));
            const QByteArray text = ini.readAll().replace("BounceEmail=" + QByteArray::number(mode),
                                                          "BounceEmail=" + QByteArray::number(c.mode));
            ini.resize(0);
            ini.write(text);
            ini.close();
            mode = c.mode;
            startServer();
        }
        const qsizetype before = spool(QStringLiteral("*.bad")).size();
        ASSERT_TRUE(send(c.envelope, "general@localhost", "From: who@example.org\nTo: general@localhost\nSubject: s\n\nx\n"));
        ASSERT_TRUE(waitFor([&] { return spool(QStringLiteral("*.bad")).size() == before + 1; }));
        if (c.to.isEmpty())
            continue;
        ++notices;
        ASSERT_TRUE(waitFor([&] { return sunk().size() >= notices; }));
        ASSERT_EQ(sunk().size(), notices);
        const QJsonObject n = sunk().last();
        QStringList to;
        for (const QJsonValue& v : n.value(QStringLiteral("to")).toArray())
            to << v.toString();
        to.sort();
        QStringList want = c.to;
        want.sort();
        EXPECT_EQ(to, want);
        const QString data = n.value(QStringLiteral("data")).toString();
        EXPECT_TRUE(data.contains(QStringLiteral("User does not exist: who@example.org")));
        // The blind copy is not named in the headers.
        EXPECT_FALSE(data.contains(QStringLiteral("Bcc:"), Qt::CaseInsensitive)) << data.toStdString();
        EXPECT_TRUE(data.contains(QStringLiteral("\nTo: ") + c.to.first())) << data.toStdString();
    }
    EXPECT_TRUE(messages().isEmpty());
}

// Markup, forged headers and encodings in a mail show as text on the
// reading page, under the name of the member who sent it.
TEST_F(ListMailE2e, HostileMailShowsAsTextOnTheReadPage)
{
    // The subject is "Grüße <b id=x5 onmouseover=x6()>" as an encoded word;
    // the body is quoted-printable with 8-bit UTF-8 left in it and an
    // encoded line break that would start a From header if it were decoded
    // over the headers.
    ASSERT_TRUE(send("bob@example.org", "general@localhost",
                     "From: Bob <bob@example.org>\nFrom: Dave <dave@example.org>\nTo: general@localhost\n"
                     "Subject: =?UTF-8?B?"
                         + QByteArray("Gr\xc3\xbc\xc3\x9f"
                                      "e <b id=x5 onmouseover=x6()>")
                               .toBase64()
                         + "?=\n"
                           "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
                           "Hello <script>x1()</script></textarea><b id=3Dx7>\n"
                           "<img src=3Dx onerror=3Dx2()> <a href=3D\"javascript:x3()\">click</a> javascript:x4()\n"
                           "x=0D=0AFrom: Dave <dave@example.org>=0D=0A\n"
                           "Caf\xc3\xa9 =E2=82=AC end\n"));
    ASSERT_TRUE(waitFor([this] { return messages().size() == 1; })) << log("error.log").toStdString();
    const Row row = messages().at(0);
    EXPECT_EQ(row.userId, 2);

    const QByteArray admin = login("main", "admin", "s3cret") + "; PX-BoardId=2";
    ASSERT_TRUE(admin.contains("PX-Pass=")) << admin.toStdString();
    const QString tree = QString::fromUtf8(get("/~main/expand?1", admin));
    EXPECT_TRUE(tree.contains(QStringLiteral("/read?%1,1\"").arg(row.msgId))) << tree.toStdString();
    EXPECT_TRUE(tree.contains(QStringLiteral("Grüße"))) << tree.toStdString();

    const QString page = QString::fromUtf8(get("/~main/read?" + QByteArray::number(row.msgId) + ",1", admin));
    ASSERT_TRUE(page.startsWith(QLatin1String("HTTP/1.0 200 OK"))) << page.left(400).toStdString();
    // Every tag of the page is the page's own: none carries a piece of the
    // mail, and the mail's closing textarea tag is not one of them.
    static const QRegularExpression tag(QStringLiteral("<[^<>]*>"));
    for (auto it = tag.globalMatch(page); it.hasNext();) {
        const QString t = it.next().captured(0);
        for (const char* mark : {"x1", "x2", "x3", "x4", "x5", "x6", "x7", "onerror", "javascript:"})
            EXPECT_FALSE(t.contains(QLatin1String(mark), Qt::CaseInsensitive)) << t.toStdString();
    }
    EXPECT_EQ(page.count(QStringLiteral("</textarea"), Qt::CaseInsensitive), page.count(QStringLiteral("<textarea"), Qt::CaseInsensitive));
    // What was written shows as text.
    for (const char* shown : {"onerror=x2()", "javascript:x3()", "javascript:x4()", "Café € end", "Grüße", "x5"})
        EXPECT_TRUE(page.contains(QString::fromUtf8(shown))) << shown << "\n"
                                                             << page.toStdString();
    // The author is the first From, not a forged one.
    EXPECT_TRUE(page.contains(QLatin1String("<a href=\"mailto:bob@example.org\">Bob Bee</a>"))) << page.toStdString();
    EXPECT_FALSE(page.contains(QLatin1String("Dee"))) << page.toStdString();
}

}   // namespace
