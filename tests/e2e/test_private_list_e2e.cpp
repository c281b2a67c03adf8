// A private conference's mailing list against the real pxserver: a member
// taken off the conference gets no further list copies.
#include "E2eSupport.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

using namespace e2e;

// Follows list mail from a post in a forum to a local SMTP sink and checks who gets a copy before
// and after a member is taken off. prepare() subscribes three users and points the server's mail
// settings at the sink. The test edits the members through the userselected page and posts with
// postAndDeliver(), which polls recipients() for what the sink received and queuedMail() for what
// the server still holds. Subjects tell the two rounds apart, so they must differ.
class PrivateListE2e : public ServerTest {
protected:
    void prepare() override
    {
        // Picked first because the ini section and the sink must use the same port.
        sinkPort = freePort();
        sql(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, AuthMode) VALUES (2, 'main', 'Main board', 0)"));
        sql(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID, ListName, Subscribe) "
                           "VALUES (1, 2, 'Main general', 1, 1, 'talk', 1)"));
        sql(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, BoardID) "
                           "VALUES (5, 'sub', 'Sue', 'Sub', 'x', 'sub@example.org', 2)"));
        sql(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, BoardID) "
                           "VALUES (6, 'kim', 'Kim', 'Keep', 'x', 'kim@example.org', 2)"));
        sql(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (2, 5)"));
        sql(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (2, 6)"));
        // The first administrator, made at the first start, is user 1.
        sql(QStringLiteral("INSERT INTO User_Lists (UserID, ForumId) VALUES (1, 1)"));
        sql(QStringLiteral("INSERT INTO User_Lists (UserID, ForumId) VALUES (5, 1)"));
        sql(QStringLiteral("INSERT INTO User_Lists (UserID, ForumId) VALUES (6, 1)"));
        QFile ini(root.filePath(QStringLiteral("parlorix.ini")));
        // Appending keeps the settings that the file already holds.
        ASSERT_TRUE(ini.open(QIODevice::Append));
        ini.write(QStringLiteral("[Email]\nServer=127.0.0.1:%1\nAdminEmail=admin@example.org\n").arg(sinkPort).toUtf8());
        ini.close();
        ASSERT_TRUE(sink.start(sinkPort)) << "python3-aiosmtpd is needed";
    }
    // The recipients of the mails with this subject.
    QStringList recipients(const QString& subject) const
    {
        QStringList out;
        QFile f(sink.file());
        // No file yet counts as no mail so far, which lets postAndDeliver() simply ask again.
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : f.readAll().split('\n')) {
            // A line that is empty or still being written does not parse and gives an empty
            // object, which adds no recipient.
            const QJsonObject record = QJsonDocument::fromJson(line).object();
            const QByteArray data = record.value(QStringLiteral("data")).toString().toUtf8();
            bool match = false;
            // Searches the header part, up to the first blank line, so a similar line in the text
            // does not count. Splitting at the line feed leaves a CR at the end, which trimmed()
            // removes.
            for (const QByteArray& h : data.left(data.indexOf("\r\n\r\n")).split('\n'))
                match = match || (h.startsWith("Subject: ") && QString::fromUtf8(h.mid(9).trimmed()) == subject);
            if (match)
                for (const QJsonValue& to : record.value(QStringLiteral("to")).toArray())
                    out << to.toString().toLower();
        }
        // Sorting makes the result independent of the delivery order. Duplicates stay in, so a
        // copy sent twice to one member would fail the comparison.
        out.sort();
        return out;
    }
    // Reads the queue through a connection of its own to the server's database. A failure gives
    // -1, which is not 0, so the waiting loop does not mistake it for an empty queue.
    int queuedMail()
    {
        SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("e2e-private-queue"));
        SqlFailure f;
        if (!c.openSqlite(root.filePath(QStringLiteral("bin/PARLORIX.DB")), false, &f))
            return -1;
        RecordsetPtr rs = c.query(QStringLiteral("SELECT COUNT(*) FROM MailQueue"), {}, &f);
        return rs && !rs->eof() ? rs->Field(0).toInt() : -1;
    }
    // The body must already be form-encoded; it is sent as it is.
    QByteArray send(const QByteArray& cookie, const QByteArray& path, const QByteArray& body)
    {
        return exchange(port, "POST " + path + " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nCookie: " + cookie + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }
    // Posts a topic and waits until kim's copy is out and nothing is queued
    // any more; returns who got it besides the author.
    QStringList postAndDeliver(const QByteArray& cookie, const QString& subject)
    {
        // The subject is put in without encoding, so it has to be a plain word.
        EXPECT_TRUE(send(cookie, "/msgdone", "forumid=1&SUBJECT=" + subject.toUtf8() + "&BODY=Hello").startsWith("HTTP/1.0 200 OK"));
        QElapsedTimer clock;
        clock.start();
        // Both conditions are needed: an empty queue alone could be seen before the copies were
        // queued, and kim's copy alone could arrive while another still waits. After 30 seconds
        // the loop gives up and the caller compares what has arrived.
        while (clock.elapsed() < 30000 && !(recipients(subject).contains(QStringLiteral("kim@example.org")) && queuedMail() == 0))
            QThread::msleep(100);
        QStringList got = recipients(subject);
        // Ada is the author and is subscribed as user 1, so her own copy is left out.
        got.removeAll(QStringLiteral("ada@example.org"));
        return got;
    }

    int sinkPort = 0;
    MailSink sink;
};

TEST_F(PrivateListE2e, AMemberTakenOffGetsNoFurtherListCopies)
{
    const QByteArray cookie = loginCookies("main", "admin", "s3cret").join("; ") + "; PX-BoardId=2";
    // %2B is an encoded plus, since a bare one would be read as a space. The fields therefore say
    // +5 and +6, and the later -5 takes user 5 off again.
    ASSERT_TRUE(send(cookie, "/~main/userselected?1", "add=Add&without=%2B5&without=%2B6").contains("Changes have been saved!"));
    EXPECT_EQ(postAndDeliver(cookie, QStringLiteral("first")),
              (QStringList{QStringLiteral("kim@example.org"), QStringLiteral("sub@example.org")}));

    ASSERT_TRUE(send(cookie, "/~main/userselected?1", "with=-5").contains("Changes have been saved!"));
    // Kim's copy shows that the list still works, so sub's missing copy comes from the removal and
    // not from a stalled delivery.
    EXPECT_EQ(postAndDeliver(cookie, QStringLiteral("second")), QStringList{QStringLiteral("kim@example.org")});
}

}   // namespace
