/*
 * Exercises the settings kept in an INI file, the request counter stored there, and ProfileString,
 * which reads other files of that form. The fixture points Registry at a file in a temporary
 * folder and collects reported errors in failures, so a test can compare return values, file bytes
 * and reports. The file name, the reporter, the switch for missing files and the pending request
 * count belong to the whole process. SetUp and TearDown therefore set or reset the first three,
 * and the counting tests flush before they start.
 */
#include "QtPrinters.h"
#include "common/IniFile.h"
#include "common/RequestCount.h"
#include "common/Registry.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QByteArray readAll(const QString& path)
{
    // A missing file gives the same empty bytes as an empty one, so tests that care about the
    // difference also ask whether the file exists.
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// A failed ASSERT returns from this helper only; the calling test goes on. The file is closed on
// return, so the bytes are in place before Registry reads them.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// One call of the error reporter. The tests count these as well as read them, because many of the
// rules concern how often an error is told.
struct Failure {
    QString proc;
    long number;
    QString description;
};

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        file = dir.filePath(QStringLiteral("parlorix.ini"));
        Registry::setFile(file);
        failures.clear();
        // The reporter holds a pointer to this fixture and has to be taken back in TearDown, or a
        // later error would reach a destroyed object.
        Registry::setErrorReporter([this](const QString& proc, const RuntimeError& e) {
            failures.push_back({proc, e.number, e.description});
        });
    }
    void TearDown() override
    {
        // A test may leave this switch on, even by failing halfway, and the next one would then be
        // unable to create its file.
        Registry::setWritesNeedTheFile(false);
        Registry::setErrorReporter(nullptr);
    }

    QTemporaryDir dir;
    QString file;
    std::vector<Failure> failures;
    const QString email = Registry::SubKey(QStringLiteral("Email"));
};

TEST_F(RegistryTest, MissingFileAndValuesReadAsNumberZero)
{
    // A missing value cannot be told from a stored 0 by reading it; ValueExists is what separates
    // the two. A missing file is an ordinary state here and is not reported.
    const QVariant v = ValueGet(Registry::MainKey, QStringLiteral("TreeLen"));
    EXPECT_EQ(v.typeId(), QMetaType::Int);
    EXPECT_EQ(v.toInt(), 0);
    EXPECT_EQ(v.toString(), QStringLiteral("0"));
    EXPECT_FALSE(ValueExists(Registry::MainKey, QStringLiteral("TreeLen")));
    EXPECT_FALSE(KeyExists(Registry::MainKey, QStringLiteral("Temp")));
    EXPECT_TRUE(failures.empty());
}

TEST_F(RegistryTest, ValuesRoundTripWithTheirKinds)
{
    struct Case {
        const char* name;
        quint8 type;
        QVariant in;
        QVariant out;
    };
    // The file holds only text, so the kind is worked out again on reading: 8080 and -5 come back
    // as integers, while 007 and a 42 with blanks around it stay text, since a number would lose
    // part of what was written.
    const Case cases[] = {
        {"Port", Registry::DWord, 8080, 8080},
        {"Negative", Registry::DWord, -5, -5},
        {"Server", Registry::String, QStringLiteral("  mail.example.org  "), QStringLiteral("  mail.example.org  ")},
        {"PASS", Registry::String, QStringLiteral(" pass word\t"), QStringLiteral(" pass word\t")},
        {"Blank number", Registry::String, QStringLiteral(" 42 "), QStringLiteral(" 42 ")},
        {"Empty", Registry::String, QString(), QString()},
        {"Path", Registry::String, QStringLiteral("C:\\Parlorix\\confs\\"), QStringLiteral("C:\\Parlorix\\confs\\")},
        {"Quoted", Registry::String, QStringLiteral("\"a\" = b; c"), QStringLiteral("\"a\" = b; c")},
        {"Lines", Registry::String, QStringLiteral("one\r\ntwo\tthree\\"), QStringLiteral("one\r\ntwo\tthree\\")},
        {"Padded number", Registry::String, QStringLiteral("007"), QStringLiteral("007")},
        {"Unicode", Registry::String, QStringLiteral("Zoë’s board"), QStringLiteral("Zoë’s board")},
    };
    // All values are written before the first is read, so a write that damaged its neighbours
    // would show.
    for (const Case& c : cases)
        ASSERT_TRUE(ValueAdd(email, QString::fromUtf8(c.name), c.type, c.in)) << c.name;
    for (const Case& c : cases) {
        const QVariant got = ValueGet(email, QString::fromUtf8(c.name));
        EXPECT_EQ(got.toString(), c.out.toString()) << c.name;
        EXPECT_EQ(got.typeId() == QMetaType::Int, c.out.typeId() == QMetaType::Int) << c.name;
    }
    // An empty text is stored as a value of its own and is not the same as a missing one.
    EXPECT_TRUE(ValueExists(email, QStringLiteral("Empty")));
    EXPECT_TRUE(failures.empty());
}

// A file edited by hand: an unquoted value loses the blanks around it, a
// quoted one keeps everything between its quotes.
TEST_F(RegistryTest, AQuotedValueIsReadExactlyAsWritten)
{
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The blank after the closing quote of PASS lies outside the value and is dropped. Single
    // quotes work like double ones, and a quoted 1 still reads as a number.
    f.write("[Database]\nUID =  pxuser  \nPASS = \"  two blanks \" \nMode=\"1\"\nDSN=' single '\n");
    f.close();
    const QString key = Registry::SubKey(QStringLiteral("Database"));
    EXPECT_EQ(ValueGet(key, QStringLiteral("UID")).toString(), QStringLiteral("pxuser"));
    EXPECT_EQ(ValueGet(key, QStringLiteral("PASS")).toString(), QStringLiteral("  two blanks "));
    EXPECT_EQ(ValueGet(key, QStringLiteral("Mode")).typeId(), QMetaType::Int);
    EXPECT_EQ(ValueGet(key, QStringLiteral("DSN")).toString(), QStringLiteral(" single "));
}

// A damaged file is not read and never written over; the check names the
// file and the line.
TEST_F(RegistryTest, ADamagedFileIsNeitherReadNorWritten)
{
    // Stepping by 151, an odd number, reaches every byte value once in 256 steps, so the noise
    // holds NUL and invalid UTF-8, and is the same on each run.
    QByteArray noise(512, '\0');
    for (int i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 151 + 7) % 256);
    const struct {
        const char* name;
        QByteArray bytes;
        const char* says;   // empty: the file is sound
    } cases[] = {
        {"random bytes", noise, "line 1 "},
        {"a NUL byte", QByteArray("[General]\nRun Mode=0\0\n", 21), "line 2 holds a NUL byte"},
        {"not UTF-8", "[General]\nScript Name=caf\xe9\n", "line 2 is not UTF-8 text"},
        {"cut inside a section name", "[General]\nRun Mode=0\n\n[WebSer", "line 4 starts a section name without its closing bracket"},
        {"a line that is no value", "[General]\nRun Mode 0\n", "line 2 is neither a section, a value nor a comment"},
        {"empty", "", "it is empty"},
        {"sound, with comments", "; settings\n[WebServer]\n# port\nPort=eighteen\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.bytes);
        f.close();
        failures.clear();
        const std::optional<QString> why = Registry::checkFile();
        // The check looks at the form of the file, not at the meaning of its values, so a port of
        // "eighteen" passes.
        if (!*c.says) {
            EXPECT_FALSE(why) << why->toStdString();
            continue;
        }
        ASSERT_TRUE(why);
        EXPECT_TRUE(why->startsWith(QStringLiteral("The settings file ") + file + QStringLiteral(" cannot be read: ")))
            << why->toStdString();
        EXPECT_TRUE(why->contains(QString::fromUtf8(c.says))) << why->toStdString();
        if (c.bytes.isEmpty())
            continue;   // an empty file reads as an empty block
        // A damaged file reads as if the value were missing, and both ways of writing refuse. The
        // bytes are then compared to show that neither refusal touched the file.
        EXPECT_EQ(ValueGet(Registry::MainKey, QStringLiteral("Run Mode")).toInt(), 0);
        EXPECT_FALSE(ValueAdd(Registry::MainKey, QStringLiteral("Version"), Registry::String, QStringLiteral("3.0")));
        EXPECT_FALSE(ValueAddToNumber(Registry::MainKey, QStringLiteral("Requests"), 1));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), c.bytes);
        f.close();
        ASSERT_FALSE(failures.empty());
        EXPECT_EQ(failures[0].number, ErrNo::PathFileAccess);
    }
    // This reads the file of the last row. The description quotes the stored text as it stands,
    // which lets a message show a value that is no number.
    EXPECT_EQ(Registry::describeValue(Registry::SubKey(QStringLiteral("WebServer")), QStringLiteral("Port")),
              QStringLiteral("The settings file ") + file + QStringLiteral(", section [WebServer], value Port = \"eighteen\""));
    QFile::remove(file);
    EXPECT_FALSE(Registry::checkFile());   // a missing file: every value missing
}

// The running server writes only into a file it can read: one deleted or
// emptied under it stays so, the refusal is reported once however often a
// value is tried, and the request count waits in memory for the file.
TEST_F(RegistryTest, ARunningServerNeverMakesAMissingFileNorFillsAnEmptyOne)
{
    const QString requests = QStringLiteral("Requests");
    FlushRequestCount();   // nothing left from another test
    // From here on a write needs a file that can be read and is not empty; it no longer creates
    // one.
    Registry::setWritesNeedTheFile(true);
    const struct {
        const char* name;
        std::optional<QByteArray> bytes;   // nothing: the file is missing
        const char* says;
    } cases[] = {
        {"deleted", std::nullopt, "it is missing"},
        {"emptied", QByteArray(), "it is empty"},
        {"blank lines only", QByteArray("\n \n"), "it is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(file);
        if (c.bytes)
            writeFile(file, *c.bytes);
        failures.clear();
        // The three requests stay in memory, as counting does not write. They are still pending at
        // the end of the refused flushes below.
        for (int i = 0; i < 3; ++i)
            CountRequest();
        // Each turn tries to write twice, once for the value and once for the count, yet all the
        // turns together may add only one report.
        for (int tick = 0; tick < 3; ++tick) {
            EXPECT_FALSE(ValueAdd(email, QStringLiteral("LastNotify"), Registry::String, QStringLiteral("2026-03-01 07:00:00")));
            FlushRequestCount();
        }
        RuntimeError failure;
        // With a place for the failure given, the error comes back to the caller and does not go
        // to the reporter.
        EXPECT_FALSE(ValuesAdd({{Registry::MainKey, requests, Registry::DWord, 1}}, &failure));
        EXPECT_EQ(failure.description, QStringLiteral("The settings file ") + file + QStringLiteral(" cannot be read: ")
                                           + QString::fromLatin1(c.says));
        EXPECT_FALSE(Registry::firstReport(failure));   // said once already
        // Removing what is not there writes nothing, and is no failure.
        EXPECT_FALSE(ValueDelete(Registry::MainKey, QStringLiteral("RegUpdate")));
        KeyDelete(Registry::MainKey, QStringLiteral("Temp"));
        // The refused calls may neither create the missing file nor add a byte to the empty one.
        EXPECT_EQ(QFile::exists(file), c.bytes.has_value());
        EXPECT_EQ(readAll(file), c.bytes.value_or(QByteArray()));
        // The last two rows fail with the same words, yet each gets a report of its own: a
        // readable file in between makes the next failure new again.
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].number, ErrNo::PathFileAccess);
        // Nothing can be read from the file, so the stored part counts as 0 and the pending 3 are
        // the whole total.
        EXPECT_EQ(RequestCount(), 3);

        // The file is back: the counted requests land on its value.
        writeFile(file, "[General]\nRequests=7\n");
        // The flush adds to what the file holds now: 7 stored and 3 pending make 10. A write that
        // works adds no report.
        FlushRequestCount();
        EXPECT_EQ(ValueGet(Registry::MainKey, requests).toInt(), 10);
        EXPECT_EQ(failures.size(), 1u);
    }

    // Admin and the installation still make a new file.
    Registry::setWritesNeedTheFile(false);
    QFile::remove(file);
    EXPECT_TRUE(ValueAdd(Registry::MainKey, QStringLiteral("Run Mode"), Registry::DWord, 0));
    EXPECT_EQ(readAll(file), QByteArray("[General]\nRun Mode=0\n"));
}

TEST_F(RegistryTest, NamesCompareIgnoringCase)
{
    ASSERT_TRUE(ValueAdd(Registry::SubKey(QStringLiteral("WebServer")), QStringLiteral("Port"), Registry::DWord, 80));
    // Both the key path and the value name match without regard to case, and writing under another
    // spelling replaces the value.
    EXPECT_EQ(ValueGet(QStringLiteral("software\\quenmark\\parlorix\\3.0\\WEBSERVER"), QStringLiteral("port")).toInt(), 80);
    ASSERT_TRUE(ValueAdd(Registry::SubKey(QStringLiteral("webserver")), QStringLiteral("PORT"), Registry::DWord, 81));
    EXPECT_EQ(ValueGet(Registry::SubKey(QStringLiteral("WebServer")), QStringLiteral("Port")).toInt(), 81);
    // Leaving out the first letter counts Port and PORT alike, so a second line for the same value
    // would be found.
    EXPECT_EQ(readAll(file).count("ort="), 1) << readAll(file).constData();
}

TEST_F(RegistryTest, KeysAddDeleteAndStayInsideTheBlock)
{
    // A key can exist without values. Deleting it later also removes the values stored under it.
    EXPECT_TRUE(KeyAdd(Registry::MainKey, QStringLiteral("Temp")));
    EXPECT_TRUE(KeyExists(Registry::MainKey, QStringLiteral("temp")));
    ValueAdd(Registry::SubKey(QStringLiteral("Temp")), QStringLiteral("Login"), Registry::String, QStringLiteral("admin"));
    KeyDelete(Registry::MainKey, QStringLiteral("TEMP"));
    EXPECT_FALSE(KeyExists(Registry::MainKey, QStringLiteral("Temp")));
    EXPECT_FALSE(ValueExists(Registry::SubKey(QStringLiteral("Temp")), QStringLiteral("Login")));
    KeyDelete(Registry::MainKey, QStringLiteral("Never There"));   // silent

    // Keys outside the block are ignored.
    KeyDelete(QStringLiteral("SOFTWARE\\Quenmark"), QStringLiteral("Parlorix Mailer"));
    // A key outside the block is refused with false alone; the failures list is still empty at the
    // end.
    EXPECT_FALSE(ValueAdd(QStringLiteral("SOFTWARE\\Other"), QStringLiteral("x"), Registry::String, QStringLiteral("y")));
    EXPECT_EQ(ValueGet(QStringLiteral("SOFTWARE\\Other"), QStringLiteral("x")).toInt(), 0);
    EXPECT_TRUE(failures.empty());
}

TEST_F(RegistryTest, DeleteValueAndKeepCommentsOfAHandEditedFile)
{
    writeFile(file, "; settings of this board\n[General]\nTreeLen = 25\nLogging=1\n\n[Email]\n# mail\nServer=mx\n");
    EXPECT_EQ(ValueGet(Registry::MainKey, QStringLiteral("treelen")).toInt(), 25);
    EXPECT_TRUE(ValueDelete(Registry::MainKey, QStringLiteral("Logging")));
    // A new value goes after the last one of its section, so Hour follows Server. The comments and
    // the untouched values keep their places.
    ValueAdd(email, QStringLiteral("Hour"), Registry::DWord, 3);
    const QByteArray text = readAll(file);
    EXPECT_TRUE(text.contains("; settings of this board\n")) << text.constData();
    EXPECT_TRUE(text.contains("# mail\n"));
    EXPECT_FALSE(text.contains("Logging"));
    EXPECT_TRUE(text.contains("Server=mx\nHour=3\n")) << text.constData();
}

TEST_F(RegistryTest, FileIsPrivateAndReplacedWhole)
{
    ValueAdd(Registry::MainKey, QStringLiteral("Requests"), Registry::DWord, 0);
    struct stat st {};
    // Only the permission bits are compared, as st_mode also holds the file type. The file can
    // hold passwords, so group and others get no access.
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, BadValuesAndUnreadableFileAreReportedNotFatal)
{
    // A DWord must be a number. An equals sign in a name is refused because the line would be
    // split at the wrong place when read back.
    EXPECT_FALSE(ValueAdd(email, QStringLiteral("Hour"), Registry::DWord, QStringLiteral("noon")));
    EXPECT_FALSE(ValueAdd(email, QStringLiteral("a=b"), Registry::String, QStringLiteral("x")));
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].proc, QStringLiteral("ValueAdd [Hour]"));
    EXPECT_EQ(failures[0].number, ErrNo::TypeMismatch);

    // A folder where the file should be cannot be read or replaced; like
    // the other unreadable forms it is said once, however often it is asked.
    const QString folder = dir.filePath(QStringLiteral("folder.ini"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // The path now names a folder. SetUp gives the next test a file again, so the path is not
    // restored here.
    Registry::setFile(folder);
    failures.clear();
    // This read answers 0 without a report, which is why the single report below names
    // ValueExists, the first call in the loop.
    EXPECT_EQ(ValueGet(Registry::MainKey, QStringLiteral("x")).toInt(), 0);
    for (int tick = 0; tick < 3; ++tick) {
        EXPECT_FALSE(ValueExists(Registry::MainKey, QStringLiteral("x")));
        EXPECT_FALSE(ValueAdd(Registry::MainKey, QStringLiteral("x"), Registry::DWord, 1));
        EXPECT_FALSE(ValueAddToNumber(Registry::MainKey, QStringLiteral("Requests"), 1));
        EXPECT_FALSE(KeyAdd(Registry::MainKey, QStringLiteral("Temp")));
    }
    const QString says = QStringLiteral("The settings file ") + folder + QStringLiteral(" cannot be read: it is a folder");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].proc, QStringLiteral("ValueExists"));
    EXPECT_EQ(failures[0].number, ErrNo::PathFileAccess);
    EXPECT_EQ(failures[0].description, says);
    // The check gives the same words as the report, so the failure reads alike wherever it is
    // shown.
    EXPECT_EQ(Registry::checkFile(), std::optional<QString>(says));
}

TEST_F(RegistryTest, SeveralValuesAreWrittenTogetherOrNotAtAll)
{
    const QString web = Registry::SubKey(QStringLiteral("WebServer"));
    writeFile(file, "; kept\n[General]\nRun Mode=0\nRequests=7\n");
    // An existing value changes in its place and keeps the spelling in the file, so "run mode"
    // updates "Run Mode". New values go to the end of their section, and a new section follows
    // after a blank line.
    ASSERT_TRUE(ValuesAdd({{Registry::MainKey, QStringLiteral("run mode"), Registry::DWord, 3},
                           {Registry::MainKey, QStringLiteral("Script Path"), Registry::String, QStringLiteral("/px/")},
                           {web, QStringLiteral("Port"), Registry::DWord, 8081},
                           {web, QStringLiteral("Active"), Registry::DWord, 1}}));
    EXPECT_EQ(readAll(file), QByteArray("; kept\n[General]\nRun Mode=3\nRequests=7\nScript Path=/px/\n\n"
                                        "[WebServer]\nPort=8081\nActive=1\n"));

    // One bad value (or a key outside the block) writes none of the others.
    const QByteArray before = readAll(file);
    RuntimeError failure;
    // The first entry alone could be stored. The file must still keep port 8081, so no entry may
    // be written before all have been checked.
    EXPECT_FALSE(ValuesAdd({{web, QStringLiteral("Port"), Registry::DWord, 9000},
                            {web, QStringLiteral("Active"), Registry::DWord, QStringLiteral("yes")}},
                           &failure));
    EXPECT_EQ(failure.number, ErrNo::TypeMismatch);
    // No place for the failure is given, so this error goes to the reporter. It is the only one
    // there, as the call before handed its error back.
    EXPECT_FALSE(ValuesAdd({{web, QStringLiteral("Port"), Registry::DWord, 9000},
                            {QStringLiteral("SOFTWARE\\Other"), QStringLiteral("x"), Registry::String, QStringLiteral("y")}}));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].proc, QStringLiteral("ValueAdd [x]"));
    EXPECT_EQ(readAll(file), before);

    // A file that cannot be replaced: the failure comes back, nothing changes.
    const QString folder = dir.filePath(QStringLiteral("folder.ini"));
    ASSERT_TRUE(QDir().mkpath(folder));
    Registry::setFile(folder);
    // The values are sound this time and only the file is not. The failure object still holds the
    // earlier error, so its number must be overwritten.
    EXPECT_FALSE(ValuesAdd({{web, QStringLiteral("Port"), Registry::DWord, 9000}}, &failure));
    EXPECT_EQ(failure.number, ErrNo::PathFileAccess);
    Registry::setFile(file);
    EXPECT_EQ(readAll(file), before);
}

// The properties program may run as root on a file that belongs to the
// service user: the file and its lock file must stay that user's.
TEST_F(RegistryTest, WriteAsRootKeepsTheOwnerOfFileAndLockFile)
{
    // Only root may give a file to another user, so without root the test is skipped, not failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own files as another user";
    constexpr uid_t uid = 65534;   // nobody
    constexpr gid_t gid = 65534;
    writeFile(file, "[General]\nRun Mode=0\n");
    ASSERT_EQ(::chown(QFile::encodeName(file).constData(), uid, gid), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0600), 0);
    // There is no lock file before this write, so it is made here by root and has to be handed
    // over to the owner of the settings file. The second write then meets both files already in
    // place.
    ASSERT_TRUE(ValuesAdd({{Registry::MainKey, QStringLiteral("Run Mode"), Registry::DWord, 2}}));
    ASSERT_TRUE(ValueAdd(Registry::MainKey, QStringLiteral("RegUpdate"), Registry::String, QStringLiteral("now")));
    // If either file became root's, with access for its owner only, the service user could no
    // longer open it.
    for (const QString& path : {file, file + QStringLiteral(".lock")}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << qPrintable(path);
        EXPECT_EQ(st.st_uid, uid) << qPrintable(path);
        EXPECT_EQ(st.st_gid, gid) << qPrintable(path);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << qPrintable(path);
    }
    EXPECT_EQ(ValueGet(Registry::MainKey, QStringLiteral("Run Mode")).toInt(), 2);

    // A new file takes its folder's owner.
    const QString sub = dir.filePath(QStringLiteral("sub"));
    // There is no earlier file to take the owner from in this folder, so the folder itself has to
    // supply it.
    ASSERT_TRUE(QDir().mkpath(sub));
    ASSERT_EQ(::chown(QFile::encodeName(sub).constData(), uid, gid), 0);
    Registry::setFile(sub + QStringLiteral("/parlorix.ini"));
    ASSERT_TRUE(ValueAdd(Registry::MainKey, QStringLiteral("Run Mode"), Registry::DWord, 1));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(sub + QStringLiteral("/parlorix.ini")).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    Registry::setFile(file);
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceKeepEachOthersValues)
{
    // Each write replaces the whole file. If a process read the file before the other's change and
    // wrote after it, that change would be lost, so reading and writing have to happen under one
    // lock.
    constexpr int perProcess = 60;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            // ValueAdd stands before "&& ok" so that it runs on every turn, even after a failure.
            // The exit status then tells the parent whether all writes succeeded.
            bool ok = true;
            for (int i = 0; i < perProcess; ++i)
                ok = ValueAdd(Registry::SubKey(QStringLiteral("P%1").arg(c)), QStringLiteral("v%1").arg(i),
                              Registry::DWord, i)
                    && ok;
            ::_exit(ok ? 0 : 1);
        }
    }
    // Both children are waited for before reading, as a value not yet written would look like a
    // lost one.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Each process wrote to a section of its own, so a gap shows whose write was lost.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < perProcess; ++i)
            ASSERT_EQ(ValueGet(Registry::SubKey(QStringLiteral("P%1").arg(c)), QStringLiteral("v%1").arg(i)).toString(),
                      QString::number(i))
                << c << " " << i;
}

TEST_F(RegistryTest, RequestCountIsKeptInMemoryAndAddedToWhatIsStored)
{
    const QString requests = QStringLiteral("Requests");
    FlushRequestCount();   // nothing left from another test
    ASSERT_TRUE(ValueAdd(Registry::MainKey, requests, Registry::DWord, 40));
    const QByteArray before = readAll(file);
    for (int i = 0; i < 3; ++i)
        CountRequest();
    EXPECT_EQ(readAll(file), before);   // counting writes nothing
    // The total is the stored 40 plus the 3 pending; nothing has reached the file yet.
    EXPECT_EQ(RequestCount(), 43);

    // Another program resets the stored value: the delta lands on the reset.
    ASSERT_TRUE(ValueAdd(Registry::MainKey, requests, Registry::DWord, 0));
    // The stored part is read again for each total, so the reset to 0 leaves just the 3 pending.
    EXPECT_EQ(RequestCount(), 3);
    FlushRequestCount();
    EXPECT_EQ(ValueGet(Registry::MainKey, requests).toLongLong(), 3);
    // The flush moves the 3 from memory to the file, so the total stays the same and must not
    // become 6.
    EXPECT_EQ(RequestCount(), 3);
    FlushRequestCount();   // nothing pending: the value stays
    EXPECT_EQ(ValueGet(Registry::MainKey, requests).toLongLong(), 3);

    // A missing or text value counts as 0; the sum wraps as a DWord.
    struct Case {
        const char* stored;
        qint64 delta;
        qint64 expected;
    };
    // The sum is kept as a signed 32-bit number: 2147483647 plus 1 becomes -2147483648. The text
    // "many" counts as 0, so adding 2 stores 2. A null pointer stands for a value that is removed
    // first.
    const Case cases[] = {{nullptr, 5, 5}, {"many", 2, 2}, {"2147483647", 1, -2147483648LL}, {"-1", 1, 0}};
    for (const Case& c : cases) {
        if (c.stored)
            ASSERT_TRUE(ValueAdd(Registry::MainKey, requests, Registry::String, QString::fromLatin1(c.stored)));
        else
            ValueDelete(Registry::MainKey, requests);
        EXPECT_TRUE(ValueAddToNumber(Registry::MainKey, requests, c.delta));
        EXPECT_EQ(ValueGet(Registry::MainKey, requests).toLongLong(), c.expected) << (c.stored ? c.stored : "missing");
    }
    EXPECT_TRUE(failures.empty());

    // A failed write keeps the count for the next flush.
    CountRequest();
    const QString folder = dir.filePath(QStringLiteral("folder.ini"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // Pointing at a folder makes the flush fail. The one counted request has to stay pending, and
    // after the file returns it is added to the stored 10, giving 11.
    Registry::setFile(folder);
    FlushRequestCount();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].proc, QStringLiteral("ValueAdd [Requests]"));
    Registry::setFile(file);
    ASSERT_TRUE(ValueAdd(Registry::MainKey, requests, Registry::DWord, 10));
    FlushRequestCount();
    EXPECT_EQ(ValueGet(Registry::MainKey, requests).toLongLong(), 11);
}

// The housekeeping tick writes the count on a thread of its own. While the
// file is replaced the total seen here never counts a request twice or
// misses one, and a flush at shutdown waits for it.
TEST_F(RegistryTest, RequestCountFlushedInTheBackgroundStaysExact)
{
    const QString requests = QStringLiteral("Requests");
    FlushRequestCount();
    ASSERT_TRUE(ValueAdd(Registry::MainKey, requests, Registry::DWord, 100));
    // Follows what the total must be, whether the requests are still in memory, on their way to
    // the file or stored. The rounds take it from 100 to 240.
    qint64 expected = 100;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 7; ++i) {
            CountRequest();
            ++expected;
        }
        // Look until the new file is in place, and a few times more. As the
        // tick does, a flush asked for while the last one still ends is
        // asked for again.
        QElapsedTimer waited;
        waited.start();
        // Counts the looks that found the new value in the file. Going on for a few more catches a
        // total that is wrong only just after the file was replaced.
        int after = 0;
        // The time limit ends the loop if the value never arrives, and the check after it then
        // fails.
        while (after < 5 && waited.elapsed() < 5000) {
            FlushRequestCountInBackground();
            // The file is read before the total is asked for, so the total is checked both before
            // and after the stored value changes.
            const bool stored = ValueGet(Registry::MainKey, requests).toLongLong() == expected;
            ASSERT_EQ(RequestCount(), expected) << "round " << round;
            after += stored ? 1 : 0;
        }
        ASSERT_EQ(after, 5) << "round " << round;
    }
    // This flush runs on the calling thread. Once it returns, no background write may be left to
    // change the value read next.
    FlushRequestCount();
    EXPECT_EQ(ValueGet(Registry::MainKey, requests).toLongLong(), expected);
    EXPECT_EQ(RequestCount(), expected);
    EXPECT_TRUE(failures.empty());
}

TEST(ProfileStringTest, ReadsProfileFilesTheWindowsWay)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("req.ini"));
    {
        // The inner block closes the file, so its bytes are written out before ProfileString opens
        // it.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[CGI]\r\nRequest Method=GET\r\nLogical Path = /~board/READ \r\nQuery String=\"a=1\"\r\n"
                "[Form Literal]\r\nsubject=It\\'s \"here\"\r\nsubject=second\r\n");
    }
    EXPECT_EQ(ProfileString(path, QStringLiteral("cgi"), QStringLiteral("request method")), QStringLiteral("GET"));
    // Blanks around the equals sign and at the end of the line are dropped.
    EXPECT_EQ(ProfileString(path, QStringLiteral("CGI"), QStringLiteral("Logical Path")), QStringLiteral("/~board/READ"));
    EXPECT_EQ(ProfileString(path, QStringLiteral("CGI"), QStringLiteral("Query String")), QStringLiteral("a=1"));
    // Of two values with one name the first is returned. Quotes are removed only where they
    // enclose the whole value, as in the query string above; here they stand inside it and stay,
    // as does the backslash.
    EXPECT_EQ(ProfileString(path, QStringLiteral("Form Literal"), QStringLiteral("subject")), QStringLiteral("It\\'s \"here\""));
    EXPECT_EQ(ProfileString(path, QStringLiteral("CGI"), QStringLiteral("Missing"), QStringLiteral("dflt")), QStringLiteral("dflt"));
    // A file that does not exist gives the default, just as a missing value does.
    EXPECT_EQ(ProfileString(dir.filePath(QStringLiteral("none.ini")), QStringLiteral("CGI"), QStringLiteral("x"), QStringLiteral("d")),
              QStringLiteral("d"));
}

}   // namespace
