/*
 * Runs RegistryStart and RegistryUpdate against a real settings file in a temporary folder and
 * checks the globals they fill, the values they write back and the lines they log. The fixture
 * points the program folder, the settings file and both logs at that folder; a test seeds values
 * with set(), calls RegistryStart() and then looks at globals, get() or errorLog(). The globals
 * outlive a test, so a test that depends on an old value or a process-wide switch sets it first or
 * undoes it at the end. Where a test starts several times, the rounds share one settings file, and
 * a value stays until it is overwritten.
 */
#include "QtPrinters.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "server/settings/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// A fresh installation tree with its settings file and logs.
class RegistryStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp makes googletest skip the test body, so no test runs against a
        // folder that could not be made.
        ASSERT_TRUE(root.isValid());
        useProgramFolder(QStringLiteral("bin"));
        Registry::setFile(root.filePath(QStringLiteral("parlorix.ini")));
        oLogs = new CLogs;
        // Both log names are mapped to files under the root, which is what lets the tests read
        // them back by path.
        oLogs->AddLog(QStringLiteral("error.log"), root.filePath(QStringLiteral("error.log")));
        oLogs->AddLog(QStringLiteral("parlorix.log"), root.filePath(QStringLiteral("parlorix.log")));
    }
    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the log object goes while
        // its folder still exists. Clearing the global keeps a later test from finding a dangling
        // pointer.
        delete oLogs;
        oLogs = nullptr;
    }
    void useProgramFolder(const QString& relative)
    {
        // The folder is made before it is named. With "bin" the tests expect the images and confs
        // folders beside it, directly under the root.
        QDir().mkpath(root.filePath(relative));
        Paths::setProgramFolder(root.filePath(relative));
    }
    // An empty sub means the main key, which the error texts call [General]. The variant's type
    // picks the storage: an int goes in as DWord, everything else as String, so 41000 and "8080"
    // take different ways in. The ASSERT returns from this helper only; the test goes on, marked
    // as failed.
    void set(const QString& sub, const QString& name, const QVariant& v)
    {
        const QString key = sub.isEmpty() ? Registry::MainKey : Registry::SubKey(sub);
        ASSERT_TRUE(ValueAdd(key, name, v.typeId() == QMetaType::Int ? Registry::DWord : Registry::String, v));
    }
    // Reads the stored value and not a global, so it shows what a start wrote back. A DWord comes
    // out as decimal text, such as "120".
    QString get(const QString& sub, const QString& name)
    {
        return ValueGet(sub.isEmpty() ? Registry::MainKey : Registry::SubKey(sub), name).toString();
    }
    // Opens the file afresh, so lines added since the last call are included. A log that does not
    // exist yet reads as an empty string, so a check that a line is absent also holds when nothing
    // was logged.
    QString errorLog()
    {
        QFile f(root.filePath(QStringLiteral("error.log")));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }
    QTemporaryDir root;
};

TEST_F(RegistryStartTest, FreshBlockGetsItsDefaults)
{
    // Nothing was seeded. The checks through get() show what the start wrote into the file itself;
    // the checks on globals show how an absent value reads.
    RegistryStart();
    EXPECT_EQ(get(QString(), QStringLiteral("Requests")), QStringLiteral("0"));
    EXPECT_EQ(get(QString(), QStringLiteral("Version")), QStringLiteral("3.0"));
    // Missing values read as 0: texts become "0", and no folder default is written.
    EXPECT_EQ(ImageFolder, QStringLiteral("0"));
    EXPECT_EQ(AttachmentPath, QStringLiteral("0"));
    EXPECT_EQ(ScriptName, QStringLiteral("0"));
    EXPECT_EQ(MaxTopics, 0);
    EXPECT_FALSE(WebServerActive);
    EXPECT_FALSE(PerfLogOn);
    // The message folder cannot be found either, and that goes to the error log, while the list of
    // absent names goes to parlorix.log.
    EXPECT_TRUE(errorLog().contains(QStringLiteral("The folder which holds your Parlorix messages does not exist")));
    // The event log names what was missing.
    QFile events(root.filePath(QStringLiteral("parlorix.log")));
    ASSERT_TRUE(events.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(events.readAll());
    // The head of the list is matched as one run, so the order of these four names counts;
    // WebServer\Port is looked for singly.
    EXPECT_TRUE(log.contains(QStringLiteral("Settings missing from ") + Registry::file()
                             + QStringLiteral(", read as 0 or their documented default: Run Mode, Image Path, Script Path, TreeLen")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("WebServer\\Port"))) << log.toStdString();
    // Not what a start does without: the window's place, written when the
    // server ends, and the realm, which has a default.
    const QString line = log.split(QLatin1Char('\n')).filter(QStringLiteral("Settings missing from ")).value(0);
    // "default: " has nine characters, so +9 lands on the first name. Whole list items are
    // compared because a short name such as "Top" could also occur inside a longer one.
    const QStringList named = line.mid(line.lastIndexOf(QStringLiteral("default: ")) + 9).trimmed().split(QStringLiteral(", "));
    for (const char* name : {"Top", "Left", "Security\\Realm"})
        EXPECT_FALSE(named.contains(QLatin1String(name))) << name << line.toStdString();
    EXPECT_EQ(SecurityRealm, QStringLiteral("Parlorix"));
}

TEST_F(RegistryStartTest, ReadsEveryValueAndCarriesPathsOver)
{
    set({}, QStringLiteral("Run Mode"), 1);
    set({}, QStringLiteral("TreeLen"), 40);
    set({}, QStringLiteral("Logging"), 1);
    set({}, QStringLiteral("Script Path"), QStringLiteral("/cgi-bin"));
    set({}, QStringLiteral("Script Name"), QStringLiteral("/px.exe"));
    set({}, QStringLiteral("PerfLog"), QStringLiteral(""));
    set(QStringLiteral("Security"), QStringLiteral("Realm"), QString(60, QLatin1Char('r')));
    set(QStringLiteral("Email"), QStringLiteral("Server"), QStringLiteral("mail.example.org"));
    set(QStringLiteral("Email"), QStringLiteral("Hour"), 3);
    set(QStringLiteral("Email"), QStringLiteral("BounceKeep"), 1);
    set(QStringLiteral("WebServer"), QStringLiteral("Port"), QStringLiteral("8080"));
    set(QStringLiteral("WebServer"), QStringLiteral("Server Name"), QStringLiteral("http://server1"));
    set(QStringLiteral("WebServer"), QStringLiteral("Image Path"), QStringLiteral(""));
    set(QStringLiteral("WebServer"), QStringLiteral("Attachment Path"), QStringLiteral("D:\\px\\Upload"));
    // With the folder in place the start has no reason to create one or fall back, so MessagePath
    // shows only the conversion: stored with backslashes, it comes back with forward slashes and a
    // closing one.
    QDir().mkpath(root.filePath(QStringLiteral("Msgs")));
    set({}, QStringLiteral("Message Path"), root.filePath(QStringLiteral("Msgs")).replace(QLatin1Char('/'), QLatin1Char('\\')));

    RegistryStart();
    EXPECT_EQ(RunMode, 1);
    EXPECT_EQ(MaxTopics, 40);
    EXPECT_TRUE(HttpLogging);
    // An empty PerfLog turns the log on, whereas an absent one, read as 0, leaves it off in the
    // fresh-block test.
    EXPECT_TRUE(PerfLogOn);
    // Active is not set in this file, so the script path and name are kept; SmallRules expects the
    // same two values emptied when it is 1.
    EXPECT_EQ(ScriptPath, QStringLiteral("/cgi-bin"));
    EXPECT_EQ(ScriptName, QStringLiteral("/px.exe"));
    // The realm is cut to 40 characters; 60 were stored.
    EXPECT_EQ(SecurityRealm, QString(40, QLatin1Char('r')));
    EXPECT_EQ(MailServer, QStringLiteral("mail.example.org"));
    EXPECT_EQ(MailHour, 3);
    EXPECT_TRUE(KeepBounced);
    EXPECT_EQ(WebServerPort, 8080);
    EXPECT_EQ(ConfigServerName, QStringLiteral("server1"));
    // An empty Image Path is replaced by the installation's images folder and the default is saved
    // as well. An absent one gets neither.
    EXPECT_EQ(ImageFolder, root.filePath(QStringLiteral("images")));
    EXPECT_EQ(get(QStringLiteral("WebServer"), QStringLiteral("Image Path")), root.filePath(QStringLiteral("images")));
    // Backslashes are turned here too, but unlike MessagePath no closing slash is added.
    EXPECT_EQ(AttachmentPath, QStringLiteral("D:/px/Upload"));
    EXPECT_EQ(MessagePath, root.filePath(QStringLiteral("Msgs")) + QLatin1Char('/'));
    EXPECT_FALSE(errorLog().contains(QStringLiteral("does not exist")));
}

TEST_F(RegistryStartTest, SmallRules)
{
    set(QStringLiteral("WebServer"), QStringLiteral("Server Name"), QStringLiteral("http://"));
    set(QStringLiteral("WebServer"), QStringLiteral("Active"), 1);
    set(QStringLiteral("WebServer"), QStringLiteral("Port"), 41000);   // the whole TCP range, not only 16-bit signed
    set({}, QStringLiteral("Script Path"), QStringLiteral("/cgi-bin"));
    set({}, QStringLiteral("Script Name"), QStringLiteral("/px.exe"));
    RegistryStart();
    EXPECT_EQ(ConfigServerName, QStringLiteral("http://"));
    EXPECT_TRUE(WebServerActive);
    EXPECT_TRUE(ScriptPath.isEmpty());
    EXPECT_TRUE(ScriptName.isEmpty());
    EXPECT_EQ(WebServerPort, 41000);
}

TEST_F(RegistryStartTest, MaxBodyIsReadForTheWebServerAndAJunkValueKeepsItsDefault)
{
    // The absent value has to come first: a round can overwrite Max Body in the shared file but
    // not remove it.
    const struct {
        QVariant value;
        // 64 bits wide because 3000000000 is past 2147483647, the largest 32-bit int.
        qint64 expected;
    } cases[] = {
        {QVariant(), 0},
        {5000, 5000},
        {QStringLiteral("3000000000"), 3000000000LL},
        {QStringLiteral("lots"), 0},
        {-5, 0},
        {0, 0},
    };
    for (const auto& c : cases) {
        if (c.value.isValid())
            set(QStringLiteral("WebServer"), QStringLiteral("Max Body"), c.value);
        RegistryStart();
        // Junk after 3000000000 gives 0, so a bad value falls back to the default and does not
        // keep the last good one.
        EXPECT_EQ(WebServerMaxBody, c.expected) << c.value.toString().toStdString();
    }
    // A junk limit does not end the reading of the settings after it.
    set(QStringLiteral("WebServer"), QStringLiteral("Max Body"), QStringLiteral("lots"));
    set({}, QStringLiteral("Message Path"), root.filePath(QStringLiteral("Msgs")));
    RegistryStart();
    // MessagePath holds this folder only if the reading got past Max Body.
    EXPECT_EQ(MessagePath, root.filePath(QStringLiteral("Msgs")) + QLatin1Char('/'));
}

TEST_F(RegistryStartTest, DefaultMessageFolder)
{
    struct Case {
        const char* program;
        const char* expected;
    };
    // In the first case the last part, SYSTEM, gives way to CONFS beside it; in the second, which
    // ends in Board, SYSTEM is added below it.
    const Case cases[] = {
        {"BOARD/SYSTEM", "BOARD/CONFS"},
        {"Apps/Board", "Apps/Board/SYSTEM"},   // the case of the path is kept
    };
    for (const Case& c : cases) {
        // The program folder is moved before the start because the default is worked out from it.
        useProgramFolder(QString::fromUtf8(c.program));
        set({}, QStringLiteral("Message Path"), QString());
        RegistryStart();
        // An empty Message Path is filled in and saved, here without a closing slash; the fallback
        // below is saved with one.
        EXPECT_EQ(get({}, QStringLiteral("Message Path")), root.filePath(QString::fromUtf8(c.expected)));
    }
    // A folder that does not exist gives way to the installation's "confs" folder.
    useProgramFolder(QStringLiteral("bin"));
    // The fallback needs this folder to exist. In the next test there is none under the root, and
    // a missing path is created or refused instead.
    QDir().mkpath(root.filePath(QStringLiteral("confs")));
    set({}, QStringLiteral("Message Path"), QStringLiteral("/no/such/folder"));
    RegistryStart();
    EXPECT_EQ(MessagePath, root.filePath(QStringLiteral("confs")) + QLatin1Char('/'));
    EXPECT_EQ(get({}, QStringLiteral("Message Path")), root.filePath(QStringLiteral("confs")) + QLatin1Char('/'));
    EXPECT_TRUE(errorLog().contains(QStringLiteral("The folder /no/such/folder named by [General] Message Path does not exist: "
                                                   "the installation's folder ")
                                    + root.filePath(QStringLiteral("confs/ is used and saved in its place"))))
        << errorLog().toStdString();
}

// A folder setting naming a whole path that does not exist gets its folder,
// as the installation makes its own; one that cannot be made ends the start
// with a line naming the value.
TEST_F(RegistryStartTest, AMissingMessageOrAttachmentFolderIsMadeOrEndsTheStart)
{
    // A plain file where a folder is needed: a path through it, such as a-file/confs, cannot be
    // created whatever the user's rights.
    QFile file(root.filePath(QStringLiteral("a-file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const struct {
        const char* section;
        const char* name;
        const char* path;   // under the root
        const char* refusal;   // empty: made
    } cases[] = {
        {"", "Message Path", "new/confs", ""},
        {"WebServer", "Attachment Path", "new/upload", ""},
        {"", "Message Path", "a-file/confs", "the folder does not exist and cannot be created: Not a directory"},
        {"WebServer", "Attachment Path", "a-file/upload", "the folder does not exist and cannot be created: Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.path);
        const QString section = QString::fromLatin1(c.section);
        const QString name = QString::fromLatin1(c.name);
        const QString folder = root.filePath(QString::fromLatin1(c.path));
        set({}, QStringLiteral("Message Path"), root.filePath(QStringLiteral("msgs")));
        // A good message folder is restored in each round, so only the setting under test can be
        // missing. For a Message Path case the next set() overwrites it.
        QDir().mkpath(root.filePath(QStringLiteral("msgs")));
        set(section, name, folder);
        QString why;
        const bool read = RegistryStart(&why);
        // An empty refusal marks a case whose folder is expected to be made.
        if (*c.refusal) {
            EXPECT_FALSE(read);
            EXPECT_EQ(why, QStringLiteral("The settings file ") + Registry::file() + QStringLiteral(", section [")
                               + (section.isEmpty() ? QStringLiteral("General") : section) + QStringLiteral("], value ") + name
                               + QStringLiteral(" = \"") + folder + QStringLiteral("\": ") + QString::fromLatin1(c.refusal));
            continue;
        }
        EXPECT_TRUE(read) << why.toStdString();
        EXPECT_TRUE(QFileInfo(folder).isDir());
        EXPECT_EQ(get(section, name), folder);   // the setting is kept as it was
        QFile events(root.filePath(QStringLiteral("parlorix.log")));
        ASSERT_TRUE(events.open(QIODevice::ReadOnly));
        // The event log grows from case to case, but the line names folder and setting, so an
        // earlier round's line cannot satisfy this one.
        EXPECT_TRUE(QString::fromUtf8(events.readAll())
                        .contains(QStringLiteral("The folder ") + folder + QStringLiteral(" named by [")
                                  + (section.isEmpty() ? QStringLiteral("General") : section) + QStringLiteral("] ") + name
                                  + QStringLiteral(" did not exist and was created")));
        // Removes the parent too, so the next case under new/ again starts without any part of its
        // path.
        QDir(root.filePath(QStringLiteral("new"))).removeRecursively();
    }
}

TEST_F(RegistryStartTest, ABadValueEndsTheReadingThere)
{
    // Known old values go in first; otherwise a value left alone could not be told from one read
    // anew.
    SecurityRealm = QStringLiteral("old realm");
    MailServer = QStringLiteral("old server");
    set({}, QStringLiteral("Image Path"), QStringLiteral("/img"));
    set({}, QStringLiteral("TreeLen"), QStringLiteral("lots"));
    set(QStringLiteral("Security"), QStringLiteral("Realm"), QStringLiteral("new realm"));
    set(QStringLiteral("Email"), QStringLiteral("Server"), QStringLiteral("new server"));
    RegistryStart();
    EXPECT_EQ(ImagePath, QStringLiteral("/img"));            // read before the bad value
    EXPECT_EQ(SecurityRealm, QStringLiteral("old realm"));   // after it: unchanged
    EXPECT_EQ(MailServer, QStringLiteral("old server"));
    const QString where = QStringLiteral("The settings file ") + Registry::file() + QStringLiteral(", section [General], value TreeLen");
    EXPECT_TRUE(errorLog().contains(QStringLiteral("ERROR #13: ParlorixServer.RegistryStart(): ")));
    EXPECT_TRUE(errorLog().contains(where + QStringLiteral(" = \"lots\": not a number")))
        << errorLog().toStdString();

    // At the start, the failure is handed back for the start to end on.
    set({}, QStringLiteral("TreeLen"), 70000);
    QString why;
    // Given a string to fill, RegistryStart returns false and puts the bare text there, without
    // the "ERROR #13" prefix of the log.
    EXPECT_FALSE(RegistryStart(&why));
    EXPECT_EQ(why, where + QStringLiteral(" = \"70000\": out of range"));
    set(QStringLiteral("WebServer"), QStringLiteral("Port"), QStringLiteral("eighteen"));
    set({}, QStringLiteral("TreeLen"), 50);
    // TreeLen had to be good again for the reading to get as far as the port.
    EXPECT_FALSE(RegistryStart(&why));
    EXPECT_EQ(why, QStringLiteral("The settings file ") + Registry::file()
                       + QStringLiteral(", section [WebServer], value Port = \"eighteen\": not a number"));
}

TEST_F(RegistryStartTest, WindowPositionIsReadAndSavedOnlyWhenShown)
{
    std::optional<QPoint> moved;
    bool minimised = false;
    std::optional<QPoint> shown;
    // The hooks stand in for the main window: whether it is minimised, where to move it, and where
    // it is shown, empty while hidden. They capture this test's locals by reference.
    SetMainWindowHooks({[&] { return minimised; }, [&](QPoint p) { moved = p; }, [&] { return shown; }});
    set({}, QStringLiteral("Top"), 120);
    set({}, QStringLiteral("Left"), 300);
    RegistryStart();
    // Left is x and Top is y, so 300 and 120 give QPoint(300, 120).
    EXPECT_EQ(moved, QPoint(300, 120));

    RegistryUpdate();   // hidden or minimised: nothing written
    EXPECT_EQ(get({}, QStringLiteral("Top")), QStringLiteral("120"));
    shown = QPoint(10, 20);
    RegistryUpdate();
    EXPECT_EQ(get({}, QStringLiteral("Left")), QStringLiteral("10"));
    EXPECT_EQ(get({}, QStringLiteral("Top")), QStringLiteral("20"));
    // Drops the hooks before their locals go; a later start would otherwise call into a dead stack
    // frame.
    SetMainWindowHooks({});
}

}   // namespace

namespace {

TEST_F(RegistryStartTest, AReloadKeepsTheRouteTheProcessStartedWith)
{
    set(QStringLiteral("WebServer"), QStringLiteral("Active"), 1);
    set({}, QStringLiteral("Script Name"), QStringLiteral("/px.exe"));
    RegistryStart();
    // Holds the route in use now, so it has to follow the start that read Active as 1.
    FixRequestRoute();
    set(QStringLiteral("WebServer"), QStringLiteral("Active"), 0);
    RegistryStart();
    EXPECT_TRUE(WebServerActive);
    EXPECT_TRUE(ScriptName.isEmpty());   // still the internal route's links

    // Lets go of the route: the next start follows Active = 0 and takes the stored script name
    // again. It also keeps the hold from reaching later tests.
    FixRequestRoute(false);
    RegistryStart();
    EXPECT_FALSE(WebServerActive);
    EXPECT_EQ(ScriptName, QStringLiteral("/px.exe"));
}

TEST_F(RegistryStartTest, HeaderTimeoutIsAPositiveNumberOfSecondsElseTen)
{
    struct Case {
        QVariant value;
        int seconds;
    };
    // The absent value comes first because the rounds share the file. The 0 after 25 gives 10,
    // which shows a return to the default and not the last good value kept.
    const Case cases[] = {{QVariant(), 10}, {25, 25}, {0, 10}, {-3, 10}, {QStringLiteral("soon"), 10}};
    for (const Case& c : cases) {
        if (c.value.isValid())
            set(QStringLiteral("WebServer"), QStringLiteral("Header Timeout"), c.value);
        RegistryStart();
        EXPECT_EQ(WebServerHeaderTimeout, c.seconds) << c.value.toString().toStdString();
    }
}

}   // namespace
