// The settings file around a running pxserver: a file deleted, emptied or
// replaced by a folder while it runs is not made again by what the server
// writes meanwhile (the request count of every tick); one line says why, and
// the count waits for the file to come back. A start that finds no [WebServer] Active says that
// the internal web server is off, and why.
#include "E2eSupport.h"

#include <QRegularExpression>
#include <QUuid>

#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using namespace e2e;

QByteArray readBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class RunningServerSettings : public ServerTest {
protected:
    // The request count is flushed every 200 ms instead of every 10 s.
    void prepare() override { qputenv("PARLORIX_TICK_MS", "200"); }
    void TearDown() override
    {
        ServerTest::TearDown();
        qunsetenv("PARLORIX_TICK_MS");
    }
};

TEST_F(RunningServerSettings, ADeletedOrEmptiedFileIsNotMadeAgainAndTheCountWaitsForIt)
{
    ASSERT_EQ(server.state(), QProcess::Running);
    const QString ini = root.filePath(QStringLiteral("parlorix.ini"));
    // The file as the start left it; once back, it counts from 1000.
    static const QRegularExpression requests(QStringLiteral("\nRequests=(-?[0-9]+)\n"));
    QString text = QString::fromUtf8(readBytes(ini));
    ASSERT_TRUE(text.contains(requests)) << text.toStdString();
    text.replace(requests, QStringLiteral("\nRequests=1000\n"));
    const QByteArray back = text.toUtf8();
    enum class Form { Deleted, Emptied, Folder };
    const struct {
        Form form;
        const char* name;
        const char* says;
    } forms[] = {{Form::Deleted, "deleted", "missing"}, {Form::Emptied, "emptied", "empty"}, {Form::Folder, "a folder in its place", "a folder"}};
    for (const auto& c : forms) {
        SCOPED_TRACE(c.name);
        {
            // Under the settings lock, as any careful editor changes the
            // file: a write of the server's that had already read the file
            // would otherwise put it back whole.
            const int lock = ::open(QFile::encodeName(ini + QStringLiteral(".lock")).constData(), O_RDWR | O_CREAT, 0600);
            ASSERT_GE(lock, 0);
            ASSERT_EQ(::flock(lock, LOCK_EX), 0);
            const bool removed = QFile::remove(ini);
            bool replaced = true;
            if (c.form == Form::Emptied) {
                replaced = QFile(ini).open(QIODevice::WriteOnly);
            } else if (c.form == Form::Folder) {
                replaced = QDir().mkdir(ini);
            }
            ::close(lock);
            ASSERT_TRUE(removed);
            ASSERT_TRUE(replaced);
        }
        const QString said = QStringLiteral("The settings file ") + ini + QStringLiteral(" cannot be read: it is ")
            + QString::fromLatin1(c.says);
        for (int i = 0; i < 3; ++i)
            ASSERT_FALSE(get("/").isEmpty());
        // Ten ticks and more.
        ASSERT_TRUE(testsupport::waitUntil([&] { return log("error.log").contains(said); }, 20000, 50)) << log("error.log").toStdString();
        QThread::msleep(2500);
        EXPECT_EQ(QFile::exists(ini), c.form != Form::Deleted);
        EXPECT_EQ(QFileInfo(ini).isDir(), c.form == Form::Folder);
        EXPECT_EQ(readBytes(ini), QByteArray());
        EXPECT_EQ(log("error.log").count(said), 1) << log("error.log").toStdString();
        EXPECT_EQ(log("parlorix.log").count(said), 1);

        if (c.form == Form::Folder) {
            ASSERT_TRUE(QDir().rmdir(ini));
        }
        QFile f(ini);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(back);
        f.close();
        const auto countWritten = [&] {
            const QRegularExpressionMatch m = requests.match(QString::fromUtf8(readBytes(ini)));
            return m.hasMatch() && m.captured(1).toInt() >= 1003;
        };
        ASSERT_TRUE(testsupport::waitUntil(countWritten, 20000, 50)) << readBytes(ini).constData();
    }
    EXPECT_TRUE(stopServer());
    EXPECT_EQ(server.exitCode(), 0);
}

// A file without [WebServer] Active (lost by hand, or a file that a running
// server once made again) starts the server without its internal web
// server: the start says so on standard error and in the event log, and a
// start without any file says that it made one with the defaults.
class StartSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::app();
        ASSERT_TRUE(root.isValid());
        layOut(root, freePort());
        ini = root.filePath(QStringLiteral("parlorix.ini"));
    }

    QTemporaryDir root;
    QString ini;
};

TEST_F(StartSettings, WithoutWebServerActiveTheStartSaysTheInternalWebServerIsOff)
{
    const QByteArray laidOut = readBytes(ini);
    const qsizetype web = laidOut.indexOf("[WebServer]\n");
    const qsizetype temp = laidOut.indexOf("[Temp]\n");
    ASSERT_GT(temp, web);
    QByteArray withoutSection = laidOut;
    withoutSection.remove(web, temp - web);
    QByteArray withoutActive = laidOut;
    withoutActive.replace("[WebServer]\nActive=1\n", "[WebServer]\n");
    ASSERT_NE(withoutActive, laidOut);
    const QString file = QStringLiteral("The settings file ") + ini;
    const struct {
        const char* name;
        std::optional<QByteArray> bytes;   // nothing: there is no file
        QString says;
    } cases[] = {
        {"no section", withoutSection, file + QStringLiteral(" has no [WebServer] section: the internal web server is off")},
        {"no value Active", withoutActive,
         file + QStringLiteral(" has no value Active in its [WebServer] section: the internal web server is off")},
        {"no file", std::nullopt,
         file + QStringLiteral(" was missing and was created with the defaults: the internal web server is off")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(ini);
        if (c.bytes) {
            QFile f(ini);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(*c.bytes);
        }
        QFile::remove(root.filePath(QStringLiteral("logs/parlorix.log")));
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"PARLORIX_INI", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("PARLORIX_TICK_MS"), QStringLiteral("200"));
        // Its own Link names: another test's server may hold the usual ones.
        env.insert(QStringLiteral("PARLORIX_LINK_PREFIX"), QUuid::createUuid().toString(QUuid::Id128).left(12));
        p.setProcessEnvironment(env);
        p.start(root.filePath(QStringLiteral("bin/pxserver")), {});
        ASSERT_TRUE(p.waitForStarted(30000));
        // The first tick writes the date of the daily run: the start is over.
        const bool ran = testsupport::waitUntil([&] { return readBytes(ini).contains("LastNotify="); }, 60000, 50);
        ::kill(pid_t(p.processId()), SIGTERM);
        ASSERT_TRUE(p.waitForFinished(30000));
        ASSERT_TRUE(ran);
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_TRUE(err.contains(QStringLiteral("pxserver: ") + c.says)) << err.toStdString();
        QFile eventLog(root.filePath(QStringLiteral("logs/parlorix.log")));
        ASSERT_TRUE(eventLog.open(QIODevice::ReadOnly));
        const QString events = QString::fromUtf8(eventLog.readAll());
        EXPECT_EQ(events.count(c.says), 1);
        EXPECT_EQ(events.count(QStringLiteral(": the internal web server is off")), 1) << events.toStdString();
    }
}

}   // namespace
