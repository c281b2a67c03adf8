// The three programs on a damaged settings file: each ends its start at once
// with one line naming the file, the section and the value, and exits
// non-zero; a file that cannot be read is left as it was found.
#include "E2eSupport.h"

namespace {

using namespace e2e;

// The result of one program run. When finished is false the program had to be ended by the test,
// so code and err then tell nothing about how it ends by itself.
struct Outcome {
    bool finished = false;
    int code = 0;
    QString err;
};

class DamagedSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The Qt application object comes first, ahead of the processes and waits used below.
        testsupport::app();
        ASSERT_TRUE(root.isValid());
        // Besides the directories this has to supply the settings file and pxserver, since only
        // admin and pxSMTP are copied in here.
        layOut(root, freePort());
        ASSERT_TRUE(QFile::copy(QStringLiteral(ADMIN_PATH), root.filePath(QStringLiteral("bin/admin"))));
        ASSERT_TRUE(QFile::copy(QStringLiteral(PXSMTP_PATH), root.filePath(QStringLiteral("bin/pxSMTP"))));
        ini = root.filePath(QStringLiteral("parlorix.ini"));
    }

    // A file that cannot be opened reads as empty, so a check that some text is absent from a log
    // also holds when that log does not exist.
    QByteArray read(const QString& path) const
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void writeSettings(const QByteArray& bytes)
    {
        QFile f(ini);
        // Truncating leaves no tail of a longer earlier case, and the file is closed on return, so
        // the bytes are complete before a program starts.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // Runs an installed program without a display; a program still running
    // after 20 s went on with its start, and is ended.
    Outcome run(const QString& program, const QStringList& args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Values inherited from the shell that runs the tests would make the outcome depend on the
        // machine.
        for (const char* name : {"PARLORIX_INI", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        p.setProcessEnvironment(env);
        p.start(root.filePath(QStringLiteral("bin/") + program), args);
        Outcome o;
        o.finished = p.waitForFinished(20000);
        // Asks first and kills after 5 s; the last wait reaps the process so that its output can
        // be collected. finished stays false even if the program obeys.
        if (!o.finished) {
            p.terminate();
            if (!p.waitForFinished(5000))
                p.kill();
            p.waitForFinished(2000);
        }
        o.code = p.exitCode();
        o.err = QString::fromUtf8(p.readAllStandardError());
        return o;
    }

    QTemporaryDir root;
    QString ini;
};

// Runs each case against each program that has an expected text: three for each of the first four
// cases, two for the run mode and one for each key, 16 runs in all.
TEST_F(DamagedSettings, EveryProgramEndsItsStartWithOneLineAndLeavesTheFile)
{
    // Taken before anything is overwritten; the damaged variants below, apart from the noise and
    // the empty file, are built from these bytes.
    const QByteArray sound = read(ini);
    QByteArray noise(2048, '\0');
    // The same bytes on each run: 11, 204, 141 and so on. As 193 is odd, every byte value occurs
    // once in each 256, and the first newline comes only at index 191.
    for (int i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 193 + 11) % 256);
    QByteArray badPort = sound;
    // Renaming the good Port has to come before the insertion below, because this pattern needs
    // Active=1 directly under the section name. The result reads Port=eighteen, Active=1, Old
    // Port=, with a single Port key in the section.
    badPort.replace(QByteArray("[WebServer]\nActive=1\nPort="), QByteArray("[WebServer]\nActive=1\nOld Port="));
    badPort.replace(QByteArray("[WebServer]\n"), QByteArray("[WebServer]\nPort=eighteen\n"));
    badPort += "[SMTPServer]\nPort=eighteen\n";
    QByteArray bigRunMode = sound;
    bigRunMode.replace(QByteArray("Run Mode=0"), QByteArray("Run Mode=300"));
    // Keys cut short or with a stray character would be replaced by new ones.
    const QByteArray key(64, 'a');
    // Only one key is wrong in each variant, so the message can be pinned to it. Here the cookie
    // key has 10 digits and the mail key is good.
    const QByteArray shortCookieKey = sound + "[Security]\nCookieKey=0123456789\nMailKey=" + key + "\n";
    // The right length, 63 digits and one more character, but g is not hexadecimal: this tests the
    // characters and not the length.
    const QByteArray badMailKey = sound + "[Security]\nCookieKey=" + key + "\nMailKey=" + key.left(63) + "g\n";

    const QString file = QStringLiteral("The settings file ") + ini;
    // An empty text for a program means it is not run for that case. The cut case keeps 7 bytes
    // from the bracket on, which gives the "[WebSer" quoted in its message.
    const struct {
        const char* name;
        bool untouched;   // the file is left as it was; a readable one may otherwise get its missing values
        QByteArray bytes;
        QString pxserver, pxSMTP, admin;   // what each one's line says after the file's name
    } cases[] = {
        {"random bytes", true, noise, " cannot be read: line 1 ", " cannot be read: line 1 ", " cannot be read: line 1 "},
        {"emptied", true, QByteArray(), " cannot be read: it is empty", " cannot be read: it is empty",
         " cannot be read: it is empty"},
        {"cut short inside a section name", true, sound.left(sound.indexOf("[WebServer]") + 7),
         " cannot be read: line 7 starts a section name without its closing bracket: [WebSer",
         " cannot be read: line 7 starts a section name without its closing bracket: [WebSer",
         " cannot be read: line 7 starts a section name without its closing bracket: [WebSer"},
        {"Port=eighteen", false, badPort, ", section [WebServer], value Port = \"eighteen\": not a number",
         ", section [SMTPServer], value Port = \"eighteen\": not a number from 1 to 65535",
         ", section [WebServer], value Port = \"eighteen\": not a number from 0 to 65535"},
        {"a run mode out of range", false, bigRunMode, ", section [General], value Run Mode = \"300\": out of range", QString(),
         ", section [General], value Run Mode = \"300\": not a number from 0 to 4"},
        // The key's text is a secret: the line does not show it.
        {"a cookie key cut short", true, shortCookieKey,
         ", section [Security], value CookieKey: not a key of 64 hexadecimal digits", QString(), QString()},
        {"a mail key with a stray character", true, badMailKey,
         ", section [Security], value MailKey: not a key of 64 hexadecimal digits", QString(), QString()},
    };
    for (const auto& c : cases) {
        for (const auto& [program, args, says, log] :
             {std::tuple{QStringLiteral("pxserver"), QStringList(), c.pxserver, QStringLiteral("logs/error.log")},
              std::tuple{QStringLiteral("pxSMTP"), QStringList(), c.pxSMTP, QStringLiteral("logs/smtp.log")},
              std::tuple{QStringLiteral("admin"), QStringList{QStringLiteral("--show")}, c.admin, QString()}}) {
            if (says.isEmpty())
                continue;   // a value this program does not read
            SCOPED_TRACE(std::string(c.name) + ", " + program.toStdString());
            // Written anew for each program, as the one before may have filled in missing values.
            writeSettings(c.bytes);
            // Old logs go first, or a line left by an earlier run could satisfy the check below.
            QFile::remove(root.filePath(QStringLiteral("logs/error.log")));
            QFile::remove(root.filePath(QStringLiteral("logs/smtp.log")));
            const Outcome o = run(program, args);
            ASSERT_TRUE(o.finished) << "went on with its start";
            EXPECT_NE(o.code, 0);
            const QString line = file + says;
            const QStringList lines = o.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            // Other output on stderr is allowed, but just one line may speak of the settings file.
            EXPECT_EQ(lines.filter(QStringLiteral("settings file")).size(), 1) << o.err.toStdString();
            // The expected text may be only the beginning of the message: pxserver's "not a
            // number" is matched without what follows it.
            EXPECT_TRUE(o.err.contains(line)) << o.err.toStdString();
            // Looks for 16 digits of the long key, so a shortened quotation is caught too.
            EXPECT_FALSE(o.err.contains(QString::fromLatin1(key.left(16))) || o.err.contains(QStringLiteral("0123456789")))
                << "a key is shown";
            // admin has no log to look in; the other two must repeat the line in theirs.
            if (!log.isEmpty()) {
                EXPECT_TRUE(QString::fromUtf8(read(root.filePath(log))).contains(line)) << read(root.filePath(log)).toStdString();
            }
            if (c.untouched) {
                EXPECT_EQ(read(ini), c.bytes) << "the file was written";
            }
            // This log is not removed between runs, so the check covers all runs so far: none may
            // get as far as the database.
            EXPECT_FALSE(QString::fromUtf8(read(root.filePath(QStringLiteral("logs/parlorix.log"))))
                             .contains(QStringLiteral("Opened database")));
        }
    }
}

// A value that is merely missing takes its default, and the event log names it.
class MissingValue : public ServerTest {
protected:
    // Takes one line out of the settings file, which has to happen before the server reads it.
    void prepare() override
    {
        QFile f(root.filePath(QStringLiteral("parlorix.ini")));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        QByteArray settings = f.readAll();
        settings.replace(QByteArray("TreeLen=50\n"), QByteArray());
        // Shrinking the file also moves the position back to the start, so the shorter text is
        // written from byte 0 with nothing old behind it.
        ASSERT_TRUE(f.resize(0));
        f.write(settings);
    }
};

TEST_F(MissingValue, IsReadAsItsDefaultAndNamedInTheEventLog)
{
    // Unlike a damaged value, a missing one does not stop the start.
    ASSERT_EQ(server.state(), QProcess::Running);
    QFile events(root.filePath(QStringLiteral("logs/parlorix.log")));
    ASSERT_TRUE(events.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(events.readAll());
    const QStringList lines =
        log.split(QLatin1Char('\n')).filter(QStringLiteral("Settings missing from ") + root.filePath(QStringLiteral("parlorix.ini")));
    // One line is expected for the file, however many values are missing.
    ASSERT_EQ(lines.size(), 1) << log.toStdString();
    EXPECT_TRUE(lines.front().contains(QStringLiteral("TreeLen"))) << lines.front().toStdString();
    // A value that is present must not be listed.
    EXPECT_FALSE(lines.front().contains(QStringLiteral("WebServer\\Port"))) << lines.front().toStdString();
}

}   // namespace
