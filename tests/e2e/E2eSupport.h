#pragma once
// What the end-to-end tests share: the application object, a free loopback
// port, one blocking HTTP exchange, a fresh installation around a copy of
// the real pxserver, and `ServerTest`, the fixture that runs that server.
#include "server/data/Schema.h"
#include "server/data/SqlConnection.h"
#include "support/TestApp.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include <unistd.h>

namespace e2e {

// A port that is free now, drawn below the kernel's range for outgoing
// connections: a port the kernel hands out (port 0) can be taken by any
// client socket of a test running beside this one before the server binds
// it.
// A port is handed out once per test process: a test that takes two (its
// server's and a mail peer's) must not get the same one twice.
inline int freePort()
{
    static QSet<int> handedOut;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int candidate = 20000 + int(QRandomGenerator::global()->bounded(12000));
        if (handedOut.contains(candidate))
            continue;
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, quint16(candidate))) {
            handedOut.insert(candidate);
            return candidate;
        }
    }
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// One HTTP exchange; the server closes the connection after its answer.
inline QByteArray exchange(int port, const QByteArray& request)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    // Generous waits: a loaded machine (or a sanitizer build) can take
    // seconds for a login's password hash; a server that answers closes
    // the connection and ends the wait at once.
    if (!s.waitForConnected(10000))
        return QByteArray();
    s.write(request);
    s.waitForBytesWritten(10000);
    QByteArray got;
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(20000))
        got += s.readAll();
    return got + s.readAll();
}

// python3-aiosmtpd on a loopback port, one JSON line per received message
// in file(); stopped when the object goes.
class MailSink {
public:
    ~MailSink()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.closeWriteChannel();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(2000);
        }
    }
    // Starts the sink and waits until it listens.
    bool start(int port)
    {
        process.setProgram(QStringLiteral("/usr/bin/python3"));
        process.setArguments({QStringLiteral(PARLORIX_SOURCE_DIR "/tests/mail/smtp_sink.py"), QString::number(port), file()});
        process.start();
        if (!process.waitForStarted(5000))
            return false;
        QElapsedTimer t;
        t.start();
        QByteArray seen;
        while (!seen.contains("READY") && t.elapsed() < 30000 && process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(200);
            seen += process.readAllStandardOutput();
        }
        return seen.contains("READY");
    }
    QString file() const { return dir.filePath(QStringLiteral("sink.jsonl")); }

    QTemporaryDir dir;
    QProcess process;
};

// Lays out an installation in `dir` whose web server uses `webPort`: the
// program, the shipped templates, an empty database and the settings with
// the seed of the first administrator (admin / s3cret).
inline void layOut(const QTemporaryDir& dir, int webPort)
{
    for (const char* d : {"bin/work", "HTML", "images", "upload", "logs", "in", "confs"})
        QDir().mkpath(dir.filePath(QString::fromLatin1(d)));
    ASSERT_TRUE(QFile::copy(QStringLiteral(PXSERVER_PATH), dir.filePath(QStringLiteral("bin/pxserver"))));
    // The whole template tree, subfolders (chat, wizards, help) included, as
    // an installation gets it.
    const QDir html(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML"));
    QDirIterator files(html.path(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString from = files.next();
        const QString to = dir.filePath(QStringLiteral("HTML/") + html.relativeFilePath(from));
        QDir().mkpath(QFileInfo(to).path());
        QFile::copy(from, to);
    }
    {
        SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("e2e-create"));
        SqlFailure f;
        ASSERT_TRUE(c.openSqlite(dir.filePath(QStringLiteral("bin/PARLORIX.DB")), true, &f));
        for (const QString& st : SchemaStatements(QStringLiteral("sqlite.sql")))
            ASSERT_GE(c.exec(st, {}, &f), 0);
    }
    QFile ini(dir.filePath(QStringLiteral("parlorix.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[General]\nRun Mode=0\nImage Path=/images/\nTreeLen=50\nLogging=1\nMessage Path=%1/confs/\n"
                             "[WebServer]\nActive=1\nPort=%2\nServer Name=localhost\nImage Path=%1/images\n"
                             "Attachment Path=%1/upload\n[Temp]\nLogin=admin\nFirst=Ada\nLast=Lovelace\nPassword=s3cret\n"
                             "Email=ada@example.org\n")
                  .arg(dir.path())
                  .arg(webPort)
                  .toUtf8());
}

// Whether process `pid` has a listening TCP socket on `port` (from /proc).
inline bool listensOn(qint64 pid, int port)
{
    QSet<QByteArray> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            // sl local_address rem_address st ... inode
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 10 || fields[3] != "0A")
                continue;
            const QByteArray local = fields[1];
            bool ok = false;
            if (local.mid(local.lastIndexOf(':') + 1).toInt(&ok, 16) == port && ok)
                inodes.insert(fields[9]);
        }
    }
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char buf[64] = {};
        const QByteArray path = QFile::encodeName(fds.filePath(fd));
        const ssize_t n = ::readlink(path.constData(), buf, sizeof buf - 1);
        if (n > 9 && QByteArray(buf, int(n)).startsWith("socket:[") && inodes.contains(QByteArray(buf + 8, int(n) - 9)))
            return true;
    }
    return false;
}

// A fresh installation with the real pxserver running in it on a free
// loopback port, stopped by SIGTERM after the test. A test that needs other
// settings, seed data or files before the start overrides prepare().
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::app();
        ASSERT_TRUE(root.isValid());
        port = freePort();
        layOut(root, port);
        if (HasFatalFailure())
            return;
        prepare();
        db.reset();   // the seed connection is closed before the server opens the file
        if (HasFatalFailure() || IsSkipped())
            return;
        startServer();
    }
    void TearDown() override { stopServer(); }

    // Runs after the installation is laid out and before the server starts.
    virtual void prepare() {}
    // The request whose answer shows that the server is up.
    virtual QByteArray readyRequest() const { return "GET / HTTP/1.0\r\n\r\n"; }

    // Starts the server and waits until it answers. A server that ends
    // before that most likely found its port taken by a test running beside
    // this one (the port was free when drawn); it is started again on
    // another port, at most twice. Only an answer from a port that the
    // server itself listens on counts: another test's server may answer
    // there while this one fails to open it.
    void startServer()
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0)
                movePort(freePort());
            server.setProgram(root.filePath(QStringLiteral("bin/pxserver")));
            server.setProcessChannelMode(QProcess::ForwardedChannels);
            server.start();
            ASSERT_TRUE(server.waitForStarted(30000));
            QElapsedTimer waited;
            waited.start();
            while (waited.elapsed() < 60000 && server.state() == QProcess::Running
                   && (!listensOn(server.processId(), port) || exchange(port, readyRequest()).isEmpty()))
                QThread::msleep(50);
            if (server.state() == QProcess::Running && listensOn(server.processId(), port))
                return;
            stopServer();
        }
    }
    // Moves the web server of the installation to `to`.
    void movePort(int to)
    {
        QFile ini(root.filePath(QStringLiteral("parlorix.ini")));
        ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
        QByteArray text = ini.readAll();
        ini.close();
        const qsizetype section = text.indexOf("[WebServer]\n");
        ASSERT_GE(section, 0);
        const QByteArray line = "\nPort=" + QByteArray::number(port) + "\n";
        const qsizetype at = text.indexOf(line, section);
        ASSERT_GE(at, 0);
        text.replace(at, line.size(), "\nPort=" + QByteArray::number(to) + "\n");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write(text);
        ini.close();
        port = to;
    }
    // Stops the server as the service manager does; true when it ended in
    // time (else it is killed).
    bool stopServer()
    {
        if (server.state() == QProcess::NotRunning)
            return true;
        ::kill(pid_t(server.processId()), SIGTERM);
        if (server.waitForFinished(30000))
            return true;
        server.kill();
        server.waitForFinished(2000);
        return false;
    }

    QByteArray get(const QByteArray& target, const QByteArray& cookies = QByteArray())
    {
        return exchange(port, "GET " + target + " HTTP/1.0\r\n" + (cookies.isEmpty() ? QByteArray() : "Cookie: " + cookies + "\r\n") + "\r\n");
    }
    // A urlencoded form; `body` is already encoded.
    QByteArray post(const QByteArray& target, const QByteArray& body, const QByteArray& cookies = QByteArray())
    {
        return exchange(port, "POST " + target + " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n" + (cookies.isEmpty() ? QByteArray() : "Cookie: " + cookies + "\r\n") + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }
    // The PX-User and PX-Pass pairs that a form login on the board sets, as
    // a browser sends them back.
    QList<QByteArray> loginCookies(const QByteArray& board, const QByteArray& name, const QByteArray& pass)
    {
        const QByteArray answer = post("/~" + board + "/login", "Name=" + name + "&Pass=" + pass);
        QList<QByteArray> pairs;
        for (const QByteArray& line : answer.split('\n'))
            if (line.startsWith("Set-Cookie: PX-User=") || line.startsWith("Set-Cookie: PX-Pass="))
                pairs << line.mid(12).split(';').first().trimmed();
        return pairs;
    }
    QByteArray login(const QByteArray& board, const QByteArray& name, const QByteArray& pass)
    {
        return loginCookies(board, name, pass).join("; ");
    }

    // One statement on the installation's database; only in prepare().
    void sql(const QString& statement, const QVariantList& params = {})
    {
        SqlFailure f;
        if (!db) {
            db = std::make_unique<SqlConnection>(SqlConnection::Kind::Sqlite, QStringLiteral("e2e-seed"));
            ASSERT_TRUE(db->openSqlite(root.filePath(QStringLiteral("bin/PARLORIX.DB")), false, &f));
        }
        ASSERT_GE(db->exec(statement, params, &f), 0) << statement.toStdString();
    }
    // A file of the installation, its folder made when missing.
    void write(const QString& relative, const QByteArray& bytes) const
    {
        QDir().mkpath(QFileInfo(root.filePath(relative)).absolutePath());
        QFile f(root.filePath(relative));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    QString file(const QString& relative) const
    {
        QFile f(root.filePath(relative));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }
    QString log(const char* name) const { return file(QStringLiteral("logs/") + QString::fromLatin1(name)); }
    // The images of the checkout, as an installation ships them.
    void copyShippedImages() const
    {
        for (const QString& image : QDir(QStringLiteral(PARLORIX_SOURCE_DIR "/images")).entryList({QStringLiteral("*.gif")}))
            QFile::copy(QStringLiteral(PARLORIX_SOURCE_DIR "/images/") + image, root.filePath(QStringLiteral("images/") + image));
    }

    // The first column of the statement's first row, in the database as the
    // server left it.
    QString value(const QString& statement) const
    {
        SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("e2e-read"));
        SqlFailure f;
        if (!c.openSqlite(root.filePath(QStringLiteral("bin/PARLORIX.DB")), false, &f))
            return QStringLiteral("<no database>");
        RecordsetPtr rs = c.query(statement, {}, &f);
        return rs && !rs->eof() ? rs->Field(0).toString() : QStringLiteral("<none>");
    }
    int count(const QString& statement) const { return value(statement).toInt(); }

    QTemporaryDir root;
    QProcess server;
    int port = 0;

private:
    std::unique_ptr<SqlConnection> db;
};

// A ServerTest for a real browser, skipped when Chromium is not installed
// (Debian package "chromium"); the browser keeps its profile in `profile`.
class BrowserServerTest : public ServerTest {
protected:
    void SetUp() override
    {
        chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            GTEST_SKIP() << "chromium is not installed";
        ServerTest::SetUp();
    }
    QByteArray readyRequest() const override { return "GET /talker.tlk HTTP/1.0\r\n\r\n"; }

    QString chromium;
    QTemporaryDir profile;
};

}   // namespace e2e
