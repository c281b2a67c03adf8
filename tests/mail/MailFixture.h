/*
 * Runs the mail worker against a real SMTP server in a child process and reads back what that
 * server accepted. A test queues mail, calls tick() to make the worker send, and waits until the
 * sink's file of JSON lines holds enough messages, each of which can then be asked for its headers
 * and body. SetUp creates the sink without starting it, so a test that needs the server up calls
 * sink->start() itself, and one that wants it down starts it later or not at all. The global mail
 * settings are replaced in SetUp and put back in TearDown, so a derived class calls the base SetUp
 * first and the base TearDown last.
 */
#pragma once
#include "request/RequestFixture.h"

#include "common/Logs.h"
#include "common/Registry.h"
#include "server/data/Message.h"
#include "server/mail/Worker.h"
#include "server/settings/ShellState.h"
#include "support/TestApp.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

// The shared wait, with the mail tests' longer default and coarser steps.
inline bool waitUntil(const std::function<bool()>& cond, int ms = 10000)
{
    return testsupport::waitUntil(cond, ms, 10);
}

// A free port below the kernel's range for outgoing connections, so that
// no client socket of a test running beside this one takes it first.
inline quint16 freeLoopbackPort()
{
    // bounded(12000) leaves out its upper end, so candidates run from 20000 to 31999; Linux by
    // default hands out outgoing ports from 32768.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const quint16 candidate = quint16(20000 + QRandomGenerator::global()->bounded(12000));
        QTcpServer probe;
        // Listening on every interface also turns down a port that is in use on one address only.
        // The probe's destructor frees the port again, so the number is chosen but not reserved.
        if (probe.listen(QHostAddress::Any, candidate))
            return candidate;
    }
    // After 200 misses the kernel picks the port, which may then lie in its outgoing range.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// One message as the sink received it.
struct SunkMail {
    QString from;
    QStringList to;
    QByteArray data;

    // The separator is four bytes long. head() keeps the first two, the line end of the last
    // header, and rawBody() skips all four. Both count on the blank line being there.
    QByteArray head() const { return data.left(data.indexOf("\r\n\r\n") + 2); }
    QByteArray rawBody() const { return data.mid(data.indexOf("\r\n\r\n") + 4); }
    // The unfolded value of the first header of that name; "" when absent.
    QString header(const QString& name) const
    {
        // Splitting at LF leaves the CR on each line, so it is chopped off here and again for
        // continuation lines.
        const QList<QByteArray> lines = head().split('\n');
        for (int i = 0; i < lines.size(); ++i) {
            QByteArray line = lines[i];
            if (line.endsWith('\r'))
                line.chop(1);
            const int colon = line.indexOf(':');
            // A continuation line that holds a colon still has its leading blank, so it does not
            // match a plain header name.
            if (colon <= 0 || QString::fromLatin1(line.left(colon)).compare(name, Qt::CaseInsensitive) != 0)
                continue;
            QByteArray value = line.mid(colon + 1).trimmed();
            // Folded lines are joined by one space: "a" followed by "  b" gives "a b". Encoded
            // words stay encoded, so tests compare them in that form.
            while (i + 1 < lines.size() && (lines[i + 1].startsWith(' ') || lines[i + 1].startsWith('\t'))) {
                QByteArray next = lines[++i];
                if (next.endsWith('\r'))
                    next.chop(1);
                value += ' ' + next.trimmed();
            }
            return QString::fromUtf8(value);
        }
        return QString();
    }
    // The body as text, base64 undone.
    QString body() const
    {
        // fromBase64 skips the line breaks of the encoded text. Any other transfer encoding is
        // returned as it was sent.
        if (header(QStringLiteral("Content-Transfer-Encoding")).compare(QStringLiteral("base64"), Qt::CaseInsensitive) == 0)
            return QString::fromUtf8(QByteArray::fromBase64(rawBody()));
        return QString::fromUtf8(rawBody());
    }
};

// python3-aiosmtpd on a loopback port, recording every message.
class SmtpSink {
public:
    explicit SmtpSink(quint16 port) : m_port(port), m_out(m_dir.filePath(QStringLiteral("sink.jsonl"))) {}
    ~SmtpSink() { stop(); }

    bool start()
    {
        m_process.setProgram(QStringLiteral("/usr/bin/python3"));
        m_process.setArguments({QStringLiteral(PARLORIX_MAIL_SINK), QString::number(m_port), m_out});
        // Errors of the child show up in the test's own output, while its standard output stays
        // readable for the READY line.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return false;
        QElapsedTimer t;
        t.start();
        QByteArray seen;
        // The output is collected, because READY may arrive split over two reads.
        while (!seen.contains("READY") && t.elapsed() < 15000) {
            m_process.waitForReadyRead(200);
            seen += m_process.readAllStandardOutput();
            // A child that has exited will not report any more, so the wait ends at once instead
            // of after 15 seconds.
            if (m_process.state() == QProcess::NotRunning)
                return false;
        }
        return seen.contains("READY");
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        // The end of its standard input asks the child to finish; if it is still running after
        // five seconds it is killed.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
    QList<SunkMail> mails() const
    {
        QList<SunkMail> out;
        QFile f(m_out);
        // Without a file no mail has been recorded yet, which counts as none and is no error.
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.trimmed().isEmpty())
                continue;
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            SunkMail m;
            m.from = o.value(QStringLiteral("from")).toString();
            for (const QJsonValue& v : o.value(QStringLiteral("to")).toArray())
                m.to << v.toString();
            m.data = o.value(QStringLiteral("data")).toString().toUtf8();
            out << m;
        }
        return out;
    }
    qsizetype count() const { return mails().size(); }

private:
    // Members are built in this order, and m_out takes its path from m_dir, so m_dir has to stand
    // first. m_process is destroyed before the folder it writes to is removed.
    QTemporaryDir m_dir;
    quint16 m_port;
    QString m_out;
    QProcess m_process;
};

// The request fixture's installation with a mail worker whose dispatcher the
// test drives tick by tick, sending to a sink on a loopback port.
class MailTest : public RequestTest {
protected:
    void SetUp() override
    {
        testsupport::app();
        RequestTest::SetUp();
        port = freeLoopbackPort();
        sink = std::make_unique<SmtpSink>(port);
        // TearDown restores these by index, so the order here and there must stay the same.
        savedSettings = {MailServer, ConfigServerName, AdminAddress, MessagePath};
        savedTracing = SmtpTracing;
        MailServer = QStringLiteral("127.0.0.1:") + QString::number(port);
        ConfigServerName = QStringLiteral("px.example.org");
        AdminAddress = QStringLiteral("admin@example.com");
        MessagePath = root + QStringLiteral("/messages/");
        SmtpTracing = false;
        folder.logs->AddLog(QStringLiteral("smtp.log"), folder.path(QStringLiteral("smtp.log")));
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Boards (BoardID, Name, Alias, Manager) VALUES (1, ?, 'main', ?)"),
                             {QStringLiteral("Café Board"), QStringLiteral("Board Boss <boss@example.com>")}),
                  0);
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Boards (BoardID, Name, Alias, Manager) VALUES (2, 'Other', 'other', 'x@example.com')")), 0);
        worker = std::make_unique<CWorker>();
        worker->Timer.stop();   // the test drives the ticks
        pxWorker = worker.get();
    }
    void TearDown() override
    {
        // The worker goes first, while the sink, the settings and the database it uses still
        // exist.
        worker.reset();
        pxWorker = nullptr;
        sink.reset();
        // Cleared so that no handler set during this test is still in place for the next one.
        SetListMailHandler(nullptr);
        SetDeferredStatementHandler(nullptr);
        MailServer = savedSettings[0];
        ConfigServerName = savedSettings[1];
        AdminAddress = savedSettings[2];
        MessagePath = savedSettings[3];
        SmtpTracing = savedTracing;
        RequestTest::TearDown();
    }

    void tick() { worker->Timer_Timer(); }
    // Ticks once and waits until the sink holds `n` messages in all.
    bool tickUntilMails(qsizetype n)
    {
        tick();
        return waitUntil([&] { return sink->count() >= n; });
    }
    QString smtpLog() const { return folder.read(QStringLiteral("smtp.log")); }
    // The rows of the mail queue, once the writes handed to the store's
    // second connection (the removal of sent mail) are made.
    qint64 queueRows()
    {
        db.FlushBackgroundWrites();
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT COUNT(*) FROM MailQueue"));
        // A failed query gives -1, which a wait for an empty queue does not mistake for 0.
        return rs && !rs->eof() ? rs->Field(0).toLongLong() : -1;
    }
    bool idle(int client) const { return !worker->sending(MailChannel(client)); }

    quint16 port = 0;
    std::unique_ptr<SmtpSink> sink;
    std::unique_ptr<CWorker> worker;
    QStringList savedSettings;
    bool savedTracing = false;
};
