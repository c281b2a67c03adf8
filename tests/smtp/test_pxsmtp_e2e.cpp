// The real pxSMTP in a fresh installation on a loopback port, driven by
// swaks and by raw sockets.
#include "support/TestApp.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

namespace {

// A port that is free now, drawn below the kernel's range for outgoing
// connections: a port the kernel hands out (port 0) can be taken by any
// client socket of a test running beside this one before the server binds
// it.
int freePort()
{
    // bounded(12000) gives 0 to 11999, so the candidates run from 20000 to 31999. The probe closes
    // when it goes out of scope, which frees the port for the server to bind.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int candidate = 20000 + int(QRandomGenerator::global()->bounded(12000));
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, quint16(candidate)))
            return candidate;
    }
    // After 200 misses the kernel chooses: port 0 asks for any free one.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A blocking client on one connection.
class Client {
public:
    bool connect(int port)
    {
        s.connectToHost(QHostAddress::LocalHost, quint16(port));
        return s.waitForConnected(3000);
    }
    // Reads until a complete reply (its last line "nnn " CR LF) arrives.
    QByteArray reply(int ms = 5000)
    {
        // One deadline covers the whole reply, so many partial reads cannot add up to more than
        // ms. Bytes behind the reply stay in buf for the next call, which is how pipelined replies
        // are handed out one by one. On a timeout or a closed connection the incomplete text is
        // returned and also stays in buf.
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            const qsizetype end = complete();
            if (end >= 0) {
                QByteArray r = buf.left(end);
                buf.remove(0, end);
                return r;
            }
            // Waits at least 1 ms, even if the deadline runs out between the loop's test and this
            // call.
            if (!s.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
                break;
            buf += s.readAll();
        }
        return buf;
    }
    // Sends the text and reads `replies` replies (one per pipelined command).
    QByteArray say(const QByteArray& text, int replies = 1)
    {
        // The caller has to give the right number of replies: one too many waits out the five
        // seconds of reply(), one too few leaves a reply in buf for the next command.
        s.write(text);
        s.waitForBytesWritten(3000);
        QByteArray all;
        for (int i = 0; i < replies; ++i)
            all += reply();
        return all;
    }
    bool closedByPeer(int ms = 3000)
    {
        // Without an event loop the socket notices the peer's close only inside its waiting
        // functions, hence the repeated short waits.
        QDeadlineTimer deadline(ms);
        while (s.state() != QAbstractSocket::UnconnectedState && !deadline.hasExpired())
            s.waitForReadyRead(50);
        return s.state() == QAbstractSocket::UnconnectedState;
    }
    // Public because tests also write half a message, drop the connection or look at its state
    // directly.
    QTcpSocket s;

private:
    // Gives the length of the first complete reply in buf, or -1 while its last line is still to
    // come. The last line has a space as its fourth character, earlier ones a dash: for "250-SIZE
    // 5000" and "250 8BITMIME", each with CR LF, the first is passed over and the result is 15 +
    // 14 = 29.
    qsizetype complete() const
    {
        qsizetype start = 0;
        while (true) {
            const qsizetype eol = buf.indexOf("\r\n", start);
            if (eol < 0)
                return -1;
            // The length test keeps the look at the fourth character inside the line.
            if (eol - start >= 4 && buf.at(start + 3) == ' ')
                return eol + 2;
            start = eol + 2;
        }
    }
    QByteArray buf;
};

// Gives each test an installation tree of its own: a copy of the program in bin, the settings file
// at the root, the spool in "in" and the logs in logs. start() runs the program as a server that
// stays up, runOnce() runs it for calls that end by themselves.
class PxSmtpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::app();
        ASSERT_TRUE(dir.isValid());
        for (const char* d : {"bin", "logs", "in", "units"})
            QDir().mkpath(dir.filePath(QString::fromLatin1(d)));
        ASSERT_TRUE(QFile::copy(QStringLiteral(PXSMTP_PATH), program()));
        // The port is chosen first because writeSettings() puts it into the file.
        port = freePort();
        writeSettings(QString());
    }
    void TearDown() override
    {
        // Kills only a program that is still running, and waits so that it is gone before the
        // folder is removed.
        if (proc && proc->state() != QProcess::NotRunning) {
            proc->kill();
            proc->waitForFinished(3000);
        }
    }
    QString program() const { return dir.filePath(QStringLiteral("bin/pxSMTP")); }
    QString in() const { return dir.filePath(QStringLiteral("in")); }
    void writeSettings(const QString& extra)
    {
        // Writes the whole file anew. The extra text follows the [SMTPServer] lines, so its keys
        // belong to that section. The server name has a scheme and a port, while the tests address
        // mail to lists.example.org: only the host part counts for recipients.
        QFile ini(dir.filePath(QStringLiteral("parlorix.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write(QStringLiteral("[Email]\nLogging=1\n[WebServer]\nServer Name=http://lists.example.org:8080\n"
                                 "[SMTPServer]\nPort=%1\n%2")
                      .arg(port)
                      .arg(extra)
                      .toUtf8());
    }
    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        // What the session running the tests has set must not reach the program. NOTIFY_SOCKET and
        // LISTEN_FDS, for instance, are how systemd hands a service its readiness socket and its
        // open listeners.
        e.remove(QStringLiteral("PARLORIX_INI"));
        e.remove(QStringLiteral("DISPLAY"));
        e.remove(QStringLiteral("WAYLAND_DISPLAY"));
        e.remove(QStringLiteral("NOTIFY_SOCKET"));
        e.remove(QStringLiteral("LISTEN_FDS"));
        // Makes -install write its unit into this tree, where the test can read it.
        e.insert(QStringLiteral("PARLORIX_UNIT_DIR"), dir.filePath(QStringLiteral("units")));
        return e;
    }
    // Starts the program and waits until it answers.
    bool start()
    {
        // Replacing proc destroys the QProcess of an earlier start, so a test that restarts the
        // program ends the old one first.
        proc = std::make_unique<QProcess>();
        proc->setProcessEnvironment(env());
        proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc->start(program(), {});
        if (!proc->waitForStarted(5000))
            return false;
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, quint16(port));
            if (probe.waitForConnected(200)) {
                // The greeting is awaited and not just the connection, since the kernel can
                // complete a connection before the program has taken it up.
                probe.waitForReadyRead(2000);
                return probe.readAll().startsWith("220 ");
            }
            // A program that has already ended, say over a bad setting, is reported at once and
            // not after 30 seconds.
            if (proc->state() == QProcess::NotRunning)
                return false;
            QThread::msleep(50);
        }
        return false;
    }
    // Returns the exit code, or -1 if the program crashed. The output is all of standard output
    // followed by all of standard error, not in the order written.
    int runOnce(const QStringList& args, QByteArray* output = nullptr)
    {
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(program(), args);
        p.waitForFinished(10000);
        if (output)
            *output = p.readAllStandardOutput() + p.readAllStandardError();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    QByteArray swaks(const QStringList& args)
    {
        QProcess p;
        // The channels are merged so that tests can search the transcript as one text, with
        // swaks's marks "<-  " before an accepted reply and "<** " before a refused one.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("swaks"), QStringList{QStringLiteral("--server"), QStringLiteral("127.0.0.1:%1").arg(port)} + args);
        p.waitForFinished(20000);
        return p.readAll();
    }
    // Without a pattern this lists unfinished .tmp files as well as finished ones, so a check of
    // the count also shows that none is left over.
    QStringList files(const QString& pattern = QStringLiteral("*")) const
    {
        return QDir(in()).entryList({pattern}, QDir::Files, QDir::Name);
    }
    QByteArray content(const QString& name) const
    {
        QFile f(in() + QLatin1Char('/') + name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void signal(int signo) { ::kill(pid_t(proc->processId()), signo); }

    QTemporaryDir dir;
    int port = 0;
    std::unique_ptr<QProcess> proc;
};

bool haveSwaks()
{
    return !QStandardPaths::findExecutable(QStringLiteral("swaks")).isEmpty();
}

TEST_F(PxSmtpTest, SwaksHeloAndEhloDeliverOneFileEach)
{
    if (!haveSwaks())
        GTEST_SKIP() << "swaks is not installed";
    ASSERT_TRUE(start());
    // "--protocol SMTP" makes swaks greet with HELO; by default it uses EHLO, as in the second
    // run.
    const QByteArray helo = swaks({QStringLiteral("--protocol"), QStringLiteral("SMTP"), QStringLiteral("--to"),
                                   QStringLiteral("general@lists.example.org"), QStringLiteral("--from"),
                                   QStringLiteral("ada@example.net"), QStringLiteral("--body"), QStringLiteral("first\n.dotted")});
    EXPECT_TRUE(helo.contains("<-  250 PARLORIX-SMTP")) << helo.toStdString();
    EXPECT_TRUE(helo.contains("Mail Being Delivered.")) << helo.toStdString();
    // The capitals in the recipient's domain check that host names are compared without regard to
    // case.
    const QByteArray ehlo = swaks({QStringLiteral("--to"), QStringLiteral("general@LISTS.example.org"), QStringLiteral("--body"),
                                   QStringLiteral("second")});
    EXPECT_TRUE(ehlo.contains("<-  250-SIZE 10485760")) << ehlo.toStdString();
    EXPECT_TRUE(ehlo.contains("<-  250 8BITMIME")) << ehlo.toStdString();
    EXPECT_TRUE(ehlo.contains("Mail Being Delivered.")) << ehlo.toStdString();
    const QByteArray relay = swaks({QStringLiteral("--to"), QStringLiteral("someone@elsewhere.example")});
    EXPECT_TRUE(relay.contains("<** 550 5.7.1 Relaying denied")) << relay.toStdString();

    const QStringList txt = files();
    // Three attempts give two files: the refused one leaves nothing.
    ASSERT_EQ(txt.size(), 2) << txt.join(QLatin1Char(' ')).toStdString();
    // Joined because the file names do not tell which message is which.
    QByteArray both = content(txt[0]) + content(txt[1]);
    // On the wire the line starts with two dots, as SMTP requires for a leading dot; the stored
    // text has the single dot again.
    EXPECT_TRUE(both.contains("\r\nfirst\r\n.dotted")) << both.toStdString();
    EXPECT_TRUE(both.contains("Return-Path: <ada@example.net>\r\nReceived: From "));
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("logs/smtp.log"))));
}

TEST_F(PxSmtpTest, TwoMessagesOnOneConnectionAndADropLeavesNothing)
{
    ASSERT_TRUE(start());
    Client c;
    ASSERT_TRUE(c.connect(port));
    EXPECT_TRUE(c.reply().startsWith("220 "));
    // These are the texts the files should hold. On the wire a line that starts with a dot carries
    // one more: "..leading dot" goes out as "...leading dot" and "..." as "....", and the server
    // takes one off.
    const QByteArray first = "Subject: one\r\n\r\n..leading dot\r\nbody one";
    const QByteArray second = QByteArray("Subject: two\r\n\r\n") + QByteArray(200000, 'x') + "\r\n...\r\nend";
    const QByteArray wire2 = QByteArray(second).replace("\r\n...", "\r\n....");
    EXPECT_TRUE(c.say("HELO client.test\r\n").startsWith("250"));
    QStringList ids;
    for (const QByteArray& wire : {QByteArray("Subject: one\r\n\r\n...leading dot\r\nbody one"), wire2}) {
        // The three commands go out in one write, and the replies are compared whole and in order.
        EXPECT_EQ(c.say("MAIL FROM:<a@b.c>\r\nRCPT TO:<general@lists.example.org>\r\nDATA\r\n", 3),
                  "250 OK\r\n250 Recipient OK\r\n354 Send mail; end with a line containing only a period\r\n");
        // The CR LF before the lone dot belongs to the end mark: the files are expected to end
        // with the last body line and no line end after it.
        const QByteArray r = c.say(wire + "\r\n.\r\n");
        // The number in the reply is also the file's name, which tells the two messages apart.
        const auto m = QRegularExpression(QStringLiteral("^250 Message ID: (\\d+)")).match(QString::fromLatin1(r));
        ASSERT_TRUE(m.hasMatch()) << r.toStdString();
        ids << m.captured(1);
    }
    // Both are handed over before their replies, with the connection open.
    ASSERT_EQ(files().size(), 2);
    QByteArray a = content(ids[0] + QStringLiteral(".txt")), b = content(ids[1] + QStringLiteral(".txt"));
    EXPECT_TRUE(a.endsWith("\r\n" + first)) << a.left(300).toStdString();
    EXPECT_TRUE(b.endsWith("\r\n" + second));
    // The message has three line ends and the file five, so exactly two header lines were put in
    // front.
    EXPECT_EQ(a.count("\r\n") - first.count("\r\n"), 2) << "Return-Path and Received only";

    // A third message dropped in its data leaves nothing.
    c.say("MAIL FROM:<a@b.c>\r\nRCPT TO:<general@lists.example.org>\r\nDATA\r\n", 3);
    c.s.write("Subject: three\r\n\r\nhalf of it");
    c.s.waitForBytesWritten(2000);
    // Gives the program time to take in the half message before the connection is dropped.
    QThread::msleep(200);
    c.s.abort();
    // The program notices the drop in its own time, so the test polls for the temporary file to
    // go.
    QDeadlineTimer gone(15000);
    while (!files(QStringLiteral("*.tmp")).isEmpty() && !gone.hasExpired())
        QThread::msleep(50);
    EXPECT_EQ(files().size(), 2);
    EXPECT_TRUE(files(QStringLiteral("*.tmp")).isEmpty());
}

// The real program refuses a second address after MAIL FROM's path and the
// parameters it does not offer, and takes the ones it does.
TEST_F(PxSmtpTest, ParametersNotOfferedAreRefused)
{
    ASSERT_TRUE(start());
    Client c;
    ASSERT_TRUE(c.connect(port));
    EXPECT_TRUE(c.reply().startsWith("220 "));
    EXPECT_TRUE(c.say("EHLO client.test\r\n").startsWith("250-"));
    const QByteArray unknown = "555 5.5.4 MAIL FROM/RCPT TO parameters not recognized or not implemented\r\n";
    EXPECT_EQ(c.say("MAIL FROM:<a@x.test> <b@y.test>\r\n"), unknown);
    // The refused MAIL FROM began nothing, so a second one is accepted on the same connection.
    EXPECT_EQ(c.say("MAIL FROM:<a@x.test> SIZE=20 BODY=8BITMIME\r\n"), "250 OK\r\n");
    // A refused recipient does not end the transaction: the next RCPT TO works without a new MAIL
    // FROM.
    EXPECT_EQ(c.say("RCPT TO:<general@lists.example.org> <other@lists.example.org>\r\n"), unknown);
    EXPECT_EQ(c.say("RCPT TO:<general@lists.example.org>\r\nDATA\r\n", 2),
              "250 Recipient OK\r\n354 Send mail; end with a line containing only a period\r\n");
    EXPECT_TRUE(c.say("Subject: one\r\n\r\nbody\r\n.\r\n").startsWith("250 Message ID: "));
    EXPECT_EQ(files().size(), 1);
}

// The receiver follows the settings file while it runs: a server name set
// with admin --set is taken within seconds, on a connection opened before
// the change too, and the old one is refused from then on. The other values
// follow as well; a new port is said once and waits for the next start, and
// a file that goes missing keeps the values in use.
TEST_F(PxSmtpTest, FollowsChangedSettingsWithoutARestart)
{
    // The tool runs from the same bin folder and with the same environment as the receiver, so
    // both work on one settings file.
    ASSERT_TRUE(QFile::copy(QStringLiteral(ADMIN_PATH), dir.filePath(QStringLiteral("bin/admin"))));
    ASSERT_TRUE(start());
    // RSET ends the transaction, so one connection can be asked again and again. Three single-line
    // replies come back; the second, index 1, answers RCPT TO, and trimmed() takes off its CR.
    const auto recipient = [](Client& c, const QByteArray& to) {
        return c.say("MAIL FROM:<a@x.test>\r\nRCPT TO:<" + to + ">\r\nRSET\r\n", 3).split('\n').value(1).trimmed();
    };
    // Asks on a new connection. "no connection" equals neither expected answer, so a poll simply
    // tries again.
    const auto fresh = [&](const QByteArray& to) {
        Client c;
        if (!c.connect(port) || !c.reply().startsWith("220 ") || !c.say("EHLO client.test\r\n").startsWith("250"))
            return QByteArray("no connection");
        return recipient(c, to);
    };
    const QByteArray ok = "250 Recipient OK", denied = "550 5.7.1 Relaying denied";
    Client before;
    ASSERT_TRUE(before.connect(port));
    ASSERT_TRUE(before.reply().startsWith("220 "));
    ASSERT_TRUE(before.say("EHLO client.test\r\n").startsWith("250"));
    ASSERT_EQ(recipient(before, "general@board.example.org"), denied);

    QProcess admin;
    admin.setProcessEnvironment(env());
    admin.start(dir.filePath(QStringLiteral("bin/admin")),
                {QStringLiteral("--set"), QStringLiteral("WebServer/Server Name=board.example.org")});
    ASSERT_TRUE(admin.waitForFinished(20000));
    ASSERT_EQ(admin.exitCode(), 0) << admin.readAllStandardError().constData();
    QElapsedTimer taken;
    taken.start();
    // The wait allows 30 seconds but the next check only 15: a change that comes late fails there
    // with its time shown.
    ASSERT_TRUE(testsupport::waitUntil([&] { return fresh("general@board.example.org") == ok; }, 30000, 100));
    EXPECT_LT(taken.elapsed(), 15000);
    EXPECT_EQ(fresh("general@lists.example.org"), denied);
    EXPECT_EQ(recipient(before, "general@board.example.org"), ok);
    EXPECT_EQ(recipient(before, "general@lists.example.org"), denied);

    // Another program's write of the size limit and the port.
    const QString ini = dir.filePath(QStringLiteral("parlorix.ini"));
    QFile current(ini);
    ASSERT_TRUE(current.open(QIODevice::ReadOnly));
    QByteArray text = current.readAll();
    current.close();
    // The line break in front keeps the match from hitting a key that merely ends in "Port=".
    const QByteArray portLine = "\nPort=" + QByteArray::number(port) + "\n";
    const int otherPort = freePort();
    // If the line were missing, replace() would change nothing and the new port and limit would
    // never reach the file.
    ASSERT_TRUE(text.contains(portLine));
    text.replace(portLine, "\nPort=" + QByteArray::number(otherPort) + "\nMaxMessageSize=5000\n");
    const auto replaceFile = [&](const QByteArray& bytes) {
        QFile next(ini + QStringLiteral(".next"));
        ASSERT_TRUE(next.open(QIODevice::WriteOnly));
        next.write(bytes);
        next.close();
        // rename() swaps the file in one step, so the program cannot read one half written.
        ASSERT_EQ(::rename(QFile::encodeName(next.fileName()).constData(), QFile::encodeName(ini).constData()), 0);
    };
    replaceFile(text);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            Client c;
            return c.connect(port) && c.reply().startsWith("220 ") && c.say("EHLO client.test\r\n").contains("250-SIZE 5000\r\n");
        },
        30000, 100));
    // 5001 is one byte over the new limit, and this connection was opened before the change.
    EXPECT_EQ(before.say("MAIL FROM:<a@x.test> SIZE=5001\r\n"), "552 5.3.4 Message size exceeds fixed maximum message size\r\n");
    const auto smtpLog = [&] {
        QFile log(dir.filePath(QStringLiteral("logs/smtp.log")));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    };
    // The new port stands in the quotes; the one still listened on comes after it.
    const QString portNote = QStringLiteral("value Port = \"%1\": pxSMTP listens on port %2 and the address it started with until its next start")
                                 .arg(otherPort)
                                 .arg(port);
    EXPECT_EQ(smtpLog().count(portNote), 1) << smtpLog().toStdString();

    // A file that goes missing is said once, and the values stay.
    ASSERT_TRUE(QFile::remove(ini));
    const QString missing = QStringLiteral("The settings file ") + ini
        + QStringLiteral(" cannot be read: it is missing; the settings read before stay in use");
    EXPECT_TRUE(testsupport::waitUntil([&] { return smtpLog().contains(missing); }, 30000, 100)) << smtpLog().toStdString();
    // Leaves time for further looks at the settings file, so a line repeated at each of them would
    // be counted.
    QThread::msleep(4500);
    EXPECT_EQ(smtpLog().count(missing), 1);
    // board.example.org was known only from the file now removed, so it must come from the values
    // in use.
    EXPECT_EQ(fresh("general@board.example.org"), ok);
    EXPECT_EQ(smtpLog().count(portNote), 1);
}

TEST_F(PxSmtpTest, ConnectionLimits)
{
    ASSERT_TRUE(start());
    // Loopback is trusted: only the limit of 100 in all applies.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->connect(port));
        // Each greeting is read before the next client connects, which makes the first one the
        // longest idle.
        ASSERT_TRUE(clients.back()->reply().startsWith("220 ")) << i;
    }
    // The 101st is greeted: the connection idle longest, the first, gave way.
    Client extra;
    ASSERT_TRUE(extra.connect(port));
    EXPECT_TRUE(extra.reply().startsWith("220 ")) << "the 101st";
    EXPECT_TRUE(clients.front()->reply().startsWith("421 4.3.2 "));
    EXPECT_TRUE(clients.front()->closedByPeer());
    clients.clear();

    // An untrusted peer gets 10.
    proc->terminate();
    ASSERT_TRUE(proc->waitForFinished(5000));
    writeSettings(QStringLiteral("TrustedRelays=192.0.2.0/24\n"));
    ASSERT_TRUE(start());
    // The probe of start() comes from the same address and holds a place until the program sees it
    // close; without the pause it could be one of the ten.
    QThread::msleep(100);
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->connect(port));
        ASSERT_TRUE(clients.back()->reply().startsWith("220 ")) << i;
    }
    Client eleventh;
    ASSERT_TRUE(eleventh.connect(port));
    // Here the newcomer is turned away, whereas at the overall limit the longest idle connection
    // gives way.
    EXPECT_TRUE(eleventh.reply().startsWith("421 4.3.2 "));
}

// Sessions that trickle a byte now and then hold every place: a new peer is
// still greeted and delivers, the one idle longest giving way; the listener
// logs its events.
TEST_F(PxSmtpTest, ADaemonFullOfSlowSessionsStillGreetsANewPeer)
{
    // Trusted relays are left as they are, so the limit of 10 for one peer does not stop twenty
    // sessions from loopback.
    writeSettings(QStringLiteral("MaxConnections=20\n"));
    ASSERT_TRUE(start());
    QThread::msleep(200);   // the start's probe has gone
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(std::make_unique<Client>());
        ASSERT_TRUE(slow.back()->connect(port));
        ASSERT_TRUE(slow.back()->reply().startsWith("220 ")) << i;
        // The 354 shows that the session is in the middle of its message, where the bytes sent
        // below count as data.
        ASSERT_TRUE(slow.back()->say("HELO slow.example\r\nMAIL FROM:<s@example.net>\r\nRCPT TO:<talk@lists.example.org>\r\nDATA\r\n", 4)
                        .contains("354 "))
            << i;
    }
    // Both rounds go in the same order with 5 ms between sessions, so the first session's last
    // byte is the oldest.
    for (int round = 0; round < 2; ++round)
        for (auto& c : slow) {
            c->s.write("x");
            c->s.waitForBytesWritten(1000);
            QThread::msleep(5);
        }
    QThread::msleep(100);

    Client fresh;
    ASSERT_TRUE(fresh.connect(port));
    ASSERT_TRUE(fresh.reply().startsWith("220 ")) << "a new peer is greeted";
    EXPECT_TRUE(slow.front()->reply().startsWith("421 4.3.2 ")) << "the one idle longest gave way";
    EXPECT_TRUE(slow.front()->closedByPeer());
    // Six replies are due: HELO, MAIL, RCPT, DATA, the message itself and QUIT.
    const QByteArray delivered = fresh.say("HELO fresh.example\r\nMAIL FROM:<f@example.net>\r\nRCPT TO:<talk@lists.example.org>\r\n"
                                           "DATA\r\nSubject: s\r\n\r\nbody\r\n.\r\nQUIT\r\n",
                                           6);
    EXPECT_TRUE(delivered.contains("Mail Being Delivered")) << delivered.constData();
    EXPECT_EQ(files(QStringLiteral("*.txt")).size(), 1);
    for (size_t i = 1; i < slow.size(); ++i)
        EXPECT_EQ(slow[i]->s.state(), QAbstractSocket::ConnectedState) << i;

    QFile log(dir.filePath(QStringLiteral("logs/smtp.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    for (const QString& line : {QStringLiteral("PXSMTP: Connection request"), QStringLiteral("PXSMTP: Connected: ("),
                                QStringLiteral(") Status: 0 OK"), QStringLiteral("PXSMTP: Ready (")})
        EXPECT_TRUE(text.contains(line)) << line.toStdString();
}

TEST_F(PxSmtpTest, SignalsSecondCopyAndLeftovers)
{
    // A crash's half-written file goes at start; finished ones stay.
    QFile(in() + QStringLiteral("/1234567.tmp")).open(QIODevice::WriteOnly);
    // Opening for writing creates the file, and the temporary QFile closes it at the end of the
    // statement.
    QFile(in() + QStringLiteral("/7654321.txt")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(start());
    EXPECT_EQ(files(), QStringList{QStringLiteral("7654321.txt")});

    // The first copy is still running in the same installation, so this one has to give up by
    // itself.
    EXPECT_EQ(runOnce({}), 1) << "a second copy";

    // Signals are handled in the program's own time, so the test polls. A pause shows as a refused
    // connection, and after SIGUSR2 connections succeed again.
    signal(SIGUSR1);
    bool paused = false;
    for (QDeadlineTimer t(15000); !paused && !t.hasExpired();) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, quint16(port));
        paused = !probe.waitForConnected(1000);
        if (!paused)
            QThread::msleep(100);
    }
    EXPECT_TRUE(paused) << "paused";
    signal(SIGUSR2);
    bool listening = false;
    for (QDeadlineTimer t(15000); !listening && !t.hasExpired();) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, quint16(port));
        listening = probe.waitForConnected(1000);
        if (!listening)
            QThread::msleep(100);
    }
    Client c;
    ASSERT_TRUE(c.connect(port));
    EXPECT_TRUE(c.reply().startsWith("220 ")) << "continued";
    c.say("HELO x\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<l@lists.example.org>\r\nDATA\r\n", 4);
    // Leaves a message open in its data, so SIGTERM meets a busy session.
    c.s.write("unfinished");
    c.s.waitForBytesWritten(1000);
    QThread::msleep(100);

    QElapsedTimer t;
    t.start();
    signal(SIGTERM);
    ASSERT_TRUE(proc->waitForFinished(5000));
    EXPECT_LT(t.elapsed(), 5000);
    // An unhandled SIGTERM would be reported as a crash; a normal exit with code 0 shows that the
    // program shut itself down.
    EXPECT_EQ(proc->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(proc->exitCode(), 0);
    EXPECT_EQ(files(), QStringList{QStringLiteral("7654321.txt")}) << "the unfinished message is dropped";
}

TEST_F(PxSmtpTest, BadPortAndPortInUse)
{
    // The program is told to listen on the very address and port that the holder below has taken.
    writeSettings(QStringLiteral("Hostname=127.0.0.1\n"));
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, quint16(port)));
    QByteArray out;
    EXPECT_EQ(runOnce({}, &out), 1);
    EXPECT_TRUE(out.contains("The host name or port specified is already in use by another application.")) << out.toStdString();
    // Released so that the second failure can only come from the port number.
    holder.close();

    QFile::remove(dir.filePath(QStringLiteral("parlorix.ini")));
    QFile ini(dir.filePath(QStringLiteral("parlorix.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    // 70000 is above 65535, the highest TCP port.
    ini.write("[SMTPServer]\nPort=70000\n");
    ini.close();
    EXPECT_EQ(runOnce({}), 1);
    QFile log(dir.filePath(QStringLiteral("logs/smtp.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // One entry for each of the two failed runs.
    EXPECT_EQ(text.count("SMTP_Load()"), 2) << text.toStdString();
}

TEST_F(PxSmtpTest, InstallWritesAUnitThatVerifies)
{
    QByteArray out;
    ASSERT_EQ(runOnce({QStringLiteral("-install")}, &out), 0) << out.toStdString();
    const QString unit = dir.filePath(QStringLiteral("units/parlorix-smtp.service"));
    QFile f(unit);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    // Type=notify makes systemd wait until the service reports ready, and CAP_NET_BIND_SERVICE
    // lets a service without root rights bind a port below 1024.
    for (const char* line : {"Type=notify", "AmbientCapabilities=CAP_NET_BIND_SERVICE", "Description=Parlorix Mail Server"})
        EXPECT_TRUE(text.contains(line)) << line;
    // The line end in the match makes "service" the last argument on its line.
    EXPECT_TRUE(text.contains("/bin/pxSMTP service\n")) << text.toStdString();
    EXPECT_TRUE(files().isEmpty());
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("ParlorixSMTP.lock")))) << "no instance lock taken";

    if (!QStandardPaths::findExecutable(QStringLiteral("systemd-analyze")).isEmpty()) {
        QProcess verify;
        verify.setProcessChannelMode(QProcess::MergedChannels);
        verify.start(QStringLiteral("systemd-analyze"), {QStringLiteral("verify"), unit});
        ASSERT_TRUE(verify.waitForFinished(30000));
        const QByteArray said = verify.readAll();
        EXPECT_EQ(verify.exitCode(), 0) << said.toStdString();
        // systemd-analyze can also speak of other units on the machine, so only lines naming this
        // one count.
        EXPECT_FALSE(said.contains("parlorix-smtp.service:")) << said.toStdString();
    }

    ASSERT_EQ(runOnce({QStringLiteral("-uninstall")}), 0);
    EXPECT_FALSE(QFile::exists(unit));
}

// A reader polling the spool sees only complete files.
TEST_F(PxSmtpTest, PollingReaderSeesOnlyCompleteFiles)
{
    ASSERT_TRUE(start());
    // These are shared with the reader thread, which only counts; the expectations are checked
    // here after it has ended.
    std::atomic<bool> done{false};
    std::atomic<int> seen{0}, incomplete{0};
    const QString folder = in();
    std::thread reader([&] {
        QSet<QString> checked;
        while (!done.load()) {
            for (const QString& name : QDir(folder).entryList({QStringLiteral("*.txt")}, QDir::Files)) {
                // A name is judged at first sight, when an unfinished file would show; a later
                // look could find it completed.
                if (checked.contains(name))
                    continue;
                checked.insert(name);
                QFile f(folder + QLatin1Char('/') + name);
                if (!f.open(QIODevice::ReadOnly))
                    continue;
                ++seen;
                // "THE END" closes the body, so a file cut short lacks it.
                if (!f.readAll().endsWith("THE END"))
                    ++incomplete;
            }
        }
    });
    Client c;
    ASSERT_TRUE(c.connect(port));
    c.reply();
    c.say("HELO x\r\n");
    const QByteArray body = QByteArray(300000, 'y') + "\r\nTHE END";
    for (int i = 0; i < 20; ++i) {
        c.say("MAIL FROM:<a@b.c>\r\nRCPT TO:<l@lists.example.org>\r\nDATA\r\n", 3);
        // Sent in pieces so the file grows while the reader looks.
        for (int off = 0; off < body.size(); off += 65536) {
            // The body is 300009 bytes long and goes out in five pieces of at most 65536.
            c.s.write(body.mid(off, 65536));
            c.s.waitForBytesWritten(2000);
        }
        EXPECT_TRUE(c.say("\r\n.\r\n").startsWith("250 Message ID"));
    }
    // The reader may be behind when the last reply comes, so it gets up to 15 seconds to see all
    // 20 files before it is stopped.
    for (QDeadlineTimer t(15000); seen.load() < 20 && !t.hasExpired();)
        QThread::msleep(20);
    done = true;
    reader.join();
    EXPECT_EQ(seen.load(), 20);
    EXPECT_EQ(incomplete.load(), 0);
}

}   // namespace
