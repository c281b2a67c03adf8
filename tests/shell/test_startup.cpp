/*
 * Checks the steps around a server start: tuning the heap, turning the installation's seed values
 * into the first administrator, deciding whether a run mode allows this kind of start, and opening
 * logs that are moved aside when full. The functions under test reach the database and the logs
 * through the globals oDatabase and oLogs. So the tests point these at objects of their own, and
 * reset or restore them before those objects are destroyed.
 */
#include "QtPrinters.h"
#include "data/DataFixture.h"
#include "server/data/User.h"
#include "server/shell/Startup.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

#include <malloc.h>

namespace {

// A large block (a long list read for a page) comes from the heap, not from
// a mapping of its own whose release would wait for the process's memory
// map.
TEST(StartupTest, LargeBlocksComeFromTheHeapNotAMappingOfTheirOwn)
{
    // The tuning acts on the whole process and has to come before the allocation it is meant to
    // affect.
    TuneForManyConnections();
    // hblks counts the blocks malloc took by mmap. It is compared with itself and not with zero,
    // since other code may hold some already.
    const size_t before = mallinfo2().hblks;
    // 8 MB is far above glibc's default mmap threshold of 128 KB, so without the tuning such a
    // block would normally get its own mapping.
    void* block = std::malloc(8 * 1024 * 1024);
    ASSERT_NE(block, nullptr);
    // The volatile write makes real use of the block, so the compiler cannot leave the allocation
    // out.
    static_cast<volatile char*>(block)[0] = 1;
    EXPECT_EQ(mallinfo2().hblks, before);
    std::free(block);
}

TEST(StartupTest, TheInstallationSeedBecomesTheFirstAdministratorOnce)
{
    DataFolder folder;
    folder.makeEmbedded();
    CDatabase db;
    db.setFolder(folder.dir.path());
    ASSERT_TRUE(db.OpenDB());
    oDatabase = &db;

    // The Temp subkey is the seed: CreateFirstAdministrator() takes its input from here and has no
    // arguments.
    const QString temp = Registry::SubKey(QStringLiteral("Temp"));
    ValueAdd(temp, QStringLiteral("Login"), Registry::String, QStringLiteral("root"));
    ValueAdd(temp, QStringLiteral("First"), Registry::String, QStringLiteral("Ada"));
    ValueAdd(temp, QStringLiteral("Last"), Registry::String, QStringLiteral("Lovelace"));
    ValueAdd(temp, QStringLiteral("Password"), Registry::String, QStringLiteral("s3cret"));
    ValueAdd(temp, QStringLiteral("Email"), Registry::String, QStringLiteral("ada@example.org"));

    CreateFirstAdministrator();
    // The key goes as a whole, and the password with it. That is also why the second call below
    // finds nothing to do.
    EXPECT_FALSE(KeyExists(Registry::MainKey, QStringLiteral("Temp")));
    EXPECT_TRUE(folder.events().contains(QStringLiteral("Added system administrator account for \"Ada Lovelace\"")));
    EXPECT_FALSE(folder.events().contains(QStringLiteral("s3cret")));

    CUser admin;
    // The seed says root and s3cret; looking up ROOT and checking S3CRET shows that case does not
    // count for either.
    ASSERT_TRUE(admin.GetUserInfo(QStringLiteral("ROOT")));
    EXPECT_TRUE(admin.isSysAdmin);
    EXPECT_EQ(admin.boardId, 1);
    QString login = QStringLiteral("root"), password = QStringLiteral("S3CRET");
    EXPECT_EQ(admin.CheckPassword(login, password), 1);
    RecordsetPtr board = db.Query(QStringLiteral("GetBoardById"), 1);
    ASSERT_TRUE(board && !board->eof());
    EXPECT_EQ(board->Field(QStringLiteral("Alias")).toString(), QStringLiteral("admin"));
    // The board's manager is the seed's Email value, so the seed reaches the board record as well
    // as the user.
    EXPECT_EQ(board->Field(QStringLiteral("Manager")).toString(), QStringLiteral("ada@example.org"));

    // Without the seed a second start adds nothing.
    CreateFirstAdministrator();
    // After two calls there is still one user and one row of rights.
    EXPECT_EQ(db.OpenRecordset(QStringLiteral("SELECT COUNT(*) FROM Users"))->Field(0).toInt(), 1);
    EXPECT_EQ(db.OpenRecordset(QStringLiteral("SELECT COUNT(*) FROM Security"))->Field(0).toInt(), 1);
    oDatabase = nullptr;
}

}   // namespace

namespace {

TEST(StartupTest, AnExistingLoginNeverGainsRightsFromTheSeed)
{
    DataFolder folder;
    // The user present is Root and the seed says root, so the clash has to be found without regard
    // to case.
    folder.makeEmbedded({QStringLiteral("INSERT INTO Users (Name, Password) VALUES ('Root', 'x')")});
    CDatabase db;
    db.setFolder(folder.dir.path());
    ASSERT_TRUE(db.OpenDB());
    oDatabase = &db;
    const QString temp = Registry::SubKey(QStringLiteral("Temp"));
    ValueAdd(temp, QStringLiteral("Login"), Registry::String, QStringLiteral("root"));
    ValueAdd(temp, QStringLiteral("Password"), Registry::String, QStringLiteral("pw"));

    CreateFirstAdministrator();
    // The seed is removed although it was refused, so a later start does not meet it again.
    EXPECT_FALSE(KeyExists(Registry::MainKey, QStringLiteral("Temp")));
    // No row in Security means that the existing user got no rights.
    EXPECT_EQ(db.OpenRecordset(QStringLiteral("SELECT COUNT(*) FROM Security"))->Field(0).toInt(), 0);
    EXPECT_FALSE(folder.events().contains(QStringLiteral("Added system administrator")));
    EXPECT_EQ(db.OpenRecordset(QStringLiteral("SELECT COUNT(*) FROM Users"))->Field(0).toInt(), 1);
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("the login \"root\" exists already")));
    oDatabase = nullptr;
}

// A service-mode installation starts only under the service manager, an
// application-mode one never does; run modes above 4 count as service modes.
TEST(StartupTest, RunModeDecidesWhoMayStartTheServer)
{
    // Together the two loops try six modes with and without the service manager, twelve
    // combinations in all.
    for (quint8 mode : {0, 1})
        for (bool service : {false, true}) {
            SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " service " << service);
            EXPECT_EQ(CheckRunModeStart(mode, service),
                      service ? RunModeStart::ServiceInApplicationMode : RunModeStart::Allowed);
        }
    for (quint8 mode : {2, 3, 4, 9})
        for (bool service : {false, true}) {
            SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " service " << service);
            EXPECT_EQ(CheckRunModeStart(mode, service),
                      service ? RunModeStart::Allowed : RunModeStart::ApplicationInServiceMode);
        }
}


// Any visitor's requests add lines to the event and error logs: like
// smtp.log, they are moved aside at 10 MB and cannot fill the disk.
TEST(StartupTest, TheServerLogsAreMovedAsideAtTenMegabytes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const qint64 full = 10 * 1024 * 1024;
    const QStringList names = {QStringLiteral("parlorix.log"), QStringLiteral("error.log"), QStringLiteral("smtp.log")};
    for (const QString& name : names) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Growing the file by resize() reaches the size without writing the data. Exactly 10 MB is
        // already enough for a move.
        ASSERT_TRUE(f.resize(full));
    }
    CLogs* const saved = oLogs;
    // The unique_ptr owns the logs and the global only borrows them, so the saved pointer goes
    // back before this scope ends.
    const std::unique_ptr<CLogs> logs(OpenServerLogs(dir.path()));
    oLogs = logs.get();
    // One line in the event log and one in the error log.
    LogError(QStringLiteral("PX_SendJava"), RuntimeError(ErrNo::FileNotFound, QStringLiteral("File not found")));
    // LogError() does not write to smtp.log, so that file gets a line of its own to set off its
    // move.
    oLogs->WriteTo(QStringLiteral("smtp.log"), QStringLiteral("220 ready"));
    oLogs = saved;
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        // The old file is kept whole under ".1", and the new one holds just the fresh text: more
        // than 0 bytes and fewer than 1000.
        EXPECT_EQ(QFileInfo(dir.filePath(name + QStringLiteral(".1"))).size(), full);
        EXPECT_GT(QFileInfo(dir.filePath(name)).size(), 0);
        EXPECT_LT(QFileInfo(dir.filePath(name)).size(), 1000);
    }
}

}   // namespace
