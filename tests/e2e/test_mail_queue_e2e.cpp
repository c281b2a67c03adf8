// The outgoing mail queue against the real pxserver: a server killed in the
// middle of a burst of posts to a mailing list loses neither a post it
// answered as saved nor the list copy of one.
#include "E2eSupport.h"

#include "common/Registry.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace e2e;

class MailQueueE2e : public ServerTest {
protected:
    void prepare() override
    {
        sinkPort = freePort();
        sql(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, AuthMode) VALUES (2, 'main', 'Main board', 0)"));
        sql(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID, ListName, Subscribe) "
                           "VALUES (1, 2, 'Main general', 1, 1, 'talk', 1)"));
        // The first administrator, made at the first start, is user 1.
        sql(QStringLiteral("INSERT INTO User_Lists (UserID, ForumId) VALUES (1, 1)"));
        QFile ini(root.filePath(QStringLiteral("parlorix.ini")));
        ASSERT_TRUE(ini.open(QIODevice::Append));
        ini.write(QStringLiteral("[Email]\nServer=127.0.0.1:%1\nAdminEmail=admin@example.org\n").arg(sinkPort).toUtf8());
        ini.close();
        ASSERT_TRUE(sink.start(sinkPort)) << "python3-aiosmtpd is needed";
    }
    // Subject -> how many list copies the sink received.
    std::map<QString, int> copies() const
    {
        std::map<QString, int> out;
        QFile f(sink.file());
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QByteArray data = QJsonDocument::fromJson(line).object().value(QStringLiteral("data")).toString().toUtf8();
            for (const QByteArray& h : data.left(data.indexOf("\r\n\r\n")).split('\n'))
                if (h.startsWith("Subject: "))
                    ++out[QString::fromUtf8(h.mid(9).trimmed())];
        }
        return out;
    }

    int sinkPort = 0;
    MailSink sink;
};

TEST_F(MailQueueE2e, KilledDuringABurstOfListPostsLosesNoPostAndNoCopy)
{
    const QList<QByteArray> pairs = loginCookies("main", "admin", "s3cret");
    ASSERT_EQ(pairs.size(), 2);
    const QByteArray cookie = pairs.join("; ") + "; PX-BoardId=2";

    // Three writers post until the server dies under them.
    std::mutex lock;
    std::set<QString> acknowledged;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; !stop && i < 200; ++i) {
                const QString subject = QStringLiteral("burst-%1-%2").arg(w).arg(i);
                const QByteArray body = "forumid=1&SUBJECT=" + QUrl::toPercentEncoding(subject) + "&BODY=Tom+%26+Jerry";
                const QByteArray answer = exchange(port, "POST /msgdone HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                                         "Cookie: "
                                                       + cookie + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                if (!answer.startsWith("HTTP/1.0 200 OK"))
                    return;
                std::lock_guard<std::mutex> g(lock);
                acknowledged.insert(subject);
            }
        });
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (acknowledged.size() >= 15)
                break;
        }
        QThread::msleep(5);
    }
    ::kill(pid_t(server.processId()), SIGKILL);
    server.waitForFinished(5000);
    stop = true;
    for (std::thread& t : writers)
        t.join();
    ASSERT_GE(acknowledged.size(), 15u);

    // The restarted server sends every copy still queued.
    startServer();
    clock.restart();
    const auto missing = [&] {
        const std::map<QString, int> got = copies();
        QStringList out;
        for (const QString& s : acknowledged)
            if (!got.count(s))
                out << s;
        return out;
    };
    // Also a post saved just before the kill but never answered has its
    // copy queued: wait until the queue is empty as well.
    const auto queued = [&] {
        SqlConnection q(SqlConnection::Kind::Sqlite, QStringLiteral("e2e-mailqueue-poll"));
        SqlFailure qf;
        if (!q.openSqlite(root.filePath(QStringLiteral("bin/PARLORIX.DB")), false, &qf))
            return -1;
        RecordsetPtr n = q.query(QStringLiteral("SELECT COUNT(*) FROM MailQueue"), {}, &qf);
        return n && !n->eof() ? n->Field(0).toInt() : -1;
    };
    while ((!missing().isEmpty() || queued() != 0) && clock.elapsed() < 90000)
        QThread::msleep(200);
    EXPECT_EQ(missing(), QStringList());
    ASSERT_TRUE(stopServer());

    // Every post answered as saved is there, with its body.
    SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("e2e-mailqueue-check"));
    SqlFailure f;
    ASSERT_TRUE(c.openSqlite(root.filePath(QStringLiteral("bin/PARLORIX.DB")), false, &f));
    RecordsetPtr rs = c.query(QStringLiteral("SELECT Subject, MsgID FROM Messages"), {}, &f);
    std::map<QString, int> stored;
    for (; rs && !rs->eof(); rs->MoveNext())
        stored[rs->Field(0).toString()] = rs->Field(1).toInt();
    for (const QString& s : acknowledged) {
        ASSERT_TRUE(stored.count(s)) << s.toStdString();
        EXPECT_TRUE(QFileInfo(root.filePath(QStringLiteral("confs/1/%1.HTM").arg(stored[s]))).size() > 0) << s.toStdString();
    }
    // A copy repeats only when the kill fell between the mail server's
    // answer and the removal of its row: one mail at most.
    int repeated = 0;
    for (const auto& [subject, n] : copies()) {
        EXPECT_LE(n, 2) << subject.toStdString();
        repeated += n - 1;
    }
    EXPECT_LE(repeated, 1);
    RecordsetPtr left = c.query(QStringLiteral("SELECT COUNT(*) FROM MailQueue"), {}, &f);
    ASSERT_TRUE(left && !left->eof());
    EXPECT_EQ(left->Field(0).toInt(), 0);
    EXPECT_FALSE(log("parlorix.log").contains(QStringLiteral("Not sent at shutdown")));
}

// The daily mail of the real server: the mail hour sends notices and
// digests; "pxmail" sends the notices at once and no digest.
class DailyMailE2e : public MailQueueE2e {
protected:
    void prepare() override
    {
        MailQueueE2e::prepare();
        if (HasFatalFailure())
            return;
        sql(QStringLiteral("INSERT INTO Users (UserID, Name, Password, Email, Digest, LastLogin) "
                           "VALUES (5, 'sub', 'x', 'sub@example.org', 1, datetime('now', 'localtime', '-1 day'))"));
        sql(QStringLiteral("INSERT INTO User_Lists (UserID, ForumId) VALUES (5, 1)"));
        sql(QStringLiteral("INSERT INTO User_Forum (UserID, ForumID, Notify, Flag) VALUES (5, 1, 1, 1)"));
        sql(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, Subject, Verified, PostDate) "
                           "VALUES (1, 1, 5, 'News', 1, datetime('now', 'localtime', '-1 hour'))"));
        write(QStringLiteral("confs/1/1.HTM"), "Body of the news\r\n");
        // Housekeeping looks at the mail hour every second, not every ten.
        qputenv("PARLORIX_TICK_MS", "1000");
        Registry::setFile(root.filePath(QStringLiteral("parlorix.ini")));
        const QString email = Registry::SubKey(QStringLiteral("Email"));
        ValueAdd(email, QStringLiteral("Hour"), Registry::String, QString::number((hour() + hourShift) % 24));
        ValueAdd(email, QStringLiteral("LastNotify"), Registry::String,
                 QDateTime::currentDateTime().addDays(-1).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    }
    // The hour of the run, past the last 20 seconds of an hour.
    static int hour()
    {
        QTime now = QTime::currentTime();
        if (now.minute() == 59 && now.second() >= 40)
            QThread::sleep(unsigned(61 - now.second()));
        return QTime::currentTime().hour();
    }
    QStringList subjects() const
    {
        QStringList out;
        for (const auto& [subject, n] : copies())
            for (int i = 0; i < n; ++i)
                out << subject;
        return out;
    }
    int hourShift = 0;
};

TEST_F(DailyMailE2e, TheMailHourSendsNoticesAndDigests)
{
    QElapsedTimer clock;
    clock.start();
    while (subjects().size() < 2 && clock.elapsed() < 30000)
        QThread::msleep(100);
    QStringList got = subjects();
    got.sort();
    ASSERT_EQ(got.size(), 2) << got.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(got[0].startsWith(QStringLiteral("Main general Digest for "))) << got[0].toStdString();
    EXPECT_EQ(got[1], QStringLiteral("New message in Main general"));
    EXPECT_TRUE(log("parlorix.log").contains(QStringLiteral("Sent 1 email notifications."))) << log("parlorix.log").toStdString();
}

class PxmailE2e : public DailyMailE2e {
protected:
    void prepare() override
    {
        hourShift = 12;   // no daily run while the test lasts
        DailyMailE2e::prepare();
    }
};

TEST_F(PxmailE2e, PxmailSendsTheNoticesAtOnceAndNoDigest)
{
    QThread::msleep(1500);
    EXPECT_TRUE(subjects().isEmpty());
    ASSERT_TRUE(ValueAdd(Registry::MainKey, QStringLiteral("pxmail"), Registry::String, QStringLiteral("1")));
    QElapsedTimer clock;
    clock.start();
    while (subjects().isEmpty() && clock.elapsed() < 30000)
        QThread::msleep(100);
    QThread::msleep(1500);
    EXPECT_EQ(subjects(), QStringList{QStringLiteral("New message in Main general")});
    EXPECT_FALSE(ValueExists(Registry::MainKey, QStringLiteral("pxmail")));
}

}   // namespace
