/*
 * Deletes boards and conferences from a small fixed data set and checks both the rows and the
 * files that remain. A deletion works in two steps: DeleteBoard or DeleteConference removes the
 * rows and renames the message folders aside, then RemoveSetAside deletes what was renamed and
 * reports the paths it could not remove. RecoverSetAside handles folders left between these steps
 * by an interrupted run. The expected counts are strings worked out from the rows SetUp inserts,
 * so a change to that data has to be carried into them.
 */
#include "StoreFixture.h"
#include "QtPrinters.h"
#include "server/data/BoardStore.h"
#include "server/settings/Settings.h"

#include <QProcess>
#include <QStandardPaths>

// Deleting a board with its conferences, rows and files, on both stores: the
// embedded SQLite file and the PostgreSQL database of the test cluster, where
// the rows left are counted with psql, outside the program's own connection.

namespace {

// Board 2 with conferences 7, 8 and 9 (messages with body files, an
// attachment, visit marks, a list subscription, a moderator and a private
// member), its manager, members and users whose current board it is; board 1
// with conference 11 beside it.
class BoardStoreTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // After a skip or failure in the base class there may be no store to fill. Returning
        // before kept is set also tells TearDown that the paths were not changed.
        if (stopped())
            return;
        kept = {MessagePath, AttachmentPath};
        // The trailing slash matters: the tests build expected paths as MessagePath + "7".
        MessagePath = folder.path(QStringLiteral("confs/"));
        AttachmentPath = folder.path(QStringLiteral("upload"));
        QDir().mkpath(AttachmentPath);

        QStringList sql;
        for (int board : {1, 2})
            sql << QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Logoff) VALUES (%1, 'b%1', 'Board %1', '/')").arg(board);
        // Users 10 and 11 have board 2 as their current board and user 12 has board 1, but all
        // three are members of both. That gives three memberships for each board, against two
        // current users for board 2 and one for board 1.
        for (int user : {10, 11, 12})
            sql << QStringLiteral("INSERT INTO Users (UserID, Name, Password, BoardID) VALUES (%1, 'u%1', 'x', %2)")
                       .arg(user)
                       .arg(user == 12 ? 1 : 2)
                << QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (2, %1)").arg(user)
                << QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (1, %1)").arg(user);
        // AccessID means a board with permission 2 and a conference with permissions 3 and 4.
        // Three of these rows belong to board 2 or its conferences, two to board 1 or conference
        // 11.
        sql << QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (10, 2, 2)")
            << QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (10, 2, 1)")
            << QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (11, 3, 7)")
            << QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (11, 4, 9)")
            << QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (11, 3, 11)");
        for (auto [forum, board] : {std::pair{7, 2}, std::pair{8, 2}, std::pair{9, 2}, std::pair{11, 1}}) {
            sql << QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (%1, %2, 'F%1', 1, 10)")
                       .arg(forum)
                       .arg(board)
                << QStringLiteral("INSERT INTO User_Forum (UserID, ForumID) VALUES (11, %1)").arg(forum)
                << QStringLiteral("INSERT INTO User_Lists (UserID, ForumId) VALUES (11, %1)").arg(forum);
            // Conference 7 gets messages 70 and 71, with files 70.HTM and 71.htm: even ids have
            // the upper-case extension, odd ones the lower-case one, so the deletion has to find
            // both spellings.
            for (int msg : {forum * 10, forum * 10 + 1}) {
                sql << QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, Subject) VALUES (%1, %2, 10, 's')").arg(msg).arg(forum);
                write(QStringLiteral("confs/%1/%2.%3").arg(forum).arg(msg).arg(msg % 2 ? QStringLiteral("htm") : QStringLiteral("HTM")));
            }
        }
        // One attachment on each side: message 70 goes with board 2, message 110 stays with board
        // 1.
        sql << QStringLiteral("INSERT INTO MessageAttachment (MsgID, Location, CategoryID) VALUES (70, '/upload/a70.txt', 1)")
            << QStringLiteral("INSERT INTO MessageAttachment (MsgID, Location, CategoryID) VALUES (110, '/upload/a110.txt', 1)");
        write(QStringLiteral("upload/a70.txt"));
        write(QStringLiteral("upload/a110.txt"));
        for (const QString& s : sql)
            ASSERT_EQ(db->Execute(s), 0) << s.toStdString();
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped early; kept is empty then and there is nothing to
        // put back. Otherwise the paths would go on pointing into this test's folder for the tests
        // that follow.
        if (!kept.isEmpty()) {
            MessagePath = kept[0];
            AttachmentPath = kept[1];
        }
        StoreTest::TearDown();
    }

    void write(const QString& relative) const
    {
        // Missing parent folders are made first, so a test can create a whole conference folder
        // just by writing a file into it. A failed open ends only this helper, not the calling
        // test.
        QDir().mkpath(QFileInfo(folder.path(relative)).absolutePath());
        QFile f(folder.path(relative));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<p>body</p>\r\n");
    }
    bool exists(const QString& relative) const { return QFileInfo::exists(folder.path(relative)); }

    // The number of rows a count statement finds: on the server through
    // psql, on the embedded file through the program's connection.
    QString counted(const QString& statement)
    {
        // The embedded branch reads through the connection that may have made the change. psql
        // below is a separate session and sees only committed rows, so there the counts also prove
        // the commit.
        if (GetParam() == Store::Embedded) {
            RecordsetPtr rs = db->OpenRecordset(statement);
            return rs && !rs->eof() ? rs->Field(0).toString() : QStringLiteral("<none>");
        }
        // If psql is not on the path, the versioned install folders are searched. The loop does
        // not stop at a hit, so the last folder by name wins: with 14 and 16 installed, 16 is
        // used. Each failure returns a text in angle brackets, which matches no expected count and
        // shows the cause in the test's output.
        QString psql = QStandardPaths::findExecutable(QStringLiteral("psql"));
        if (psql.isEmpty())
            for (const QString& v : QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                if (QFileInfo::exists(QStringLiteral("/usr/lib/postgresql/") + v + QStringLiteral("/bin/psql")))
                    psql = QStringLiteral("/usr/lib/postgresql/") + v + QStringLiteral("/bin/psql");
        if (psql.isEmpty())
            return QStringLiteral("<no psql>");
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Passed in the environment, the password stays off the command line and psql has no need
        // to prompt for it, which would hang the test until the timeout.
        env.insert(QStringLiteral("PGPASSWORD"), qEnvironmentVariable("PARLORIX_TEST_PASS"));
        env.insert(QStringLiteral("PGCONNECT_TIMEOUT"), QStringLiteral("10"));
        p.setProcessEnvironment(env);
        // -X ignores a personal psqlrc, and -q, -t and -A leave only the bare value, without
        // headings, row count or padding. Anything more would break the string comparison.
        p.start(psql, {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("-A"), QStringLiteral("-h"), qEnvironmentVariable("PARLORIX_TEST_PGHOST"), QStringLiteral("-p"), qEnvironmentVariable("PARLORIX_TEST_PGPORT"), QStringLiteral("-U"), qEnvironmentVariable("PARLORIX_TEST_UID"), QStringLiteral("-d"), QStringLiteral("parlorix_test"), QStringLiteral("-c"), statement});
        if (!p.waitForFinished(60000) || p.exitCode() != 0)
            return QStringLiteral("<psql failed: ") + QString::fromUtf8(p.readAllStandardError()) + QLatin1Char('>');
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    // The rows of board 2 and of its conferences, in one line.
    QString boardTwoRows()
    {
        // In order: boards, conferences, messages, attachments, visit marks, list subscriptions,
        // permissions, memberships and users whose current board is 2. SetUp gives
        // 1/3/6/1/3/3/3/3/2, the 6 being two messages in each of three conferences.
        return counted(QStringLiteral(
            "SELECT (SELECT COUNT(*) FROM Boards WHERE BoardID = 2) || '/' || (SELECT COUNT(*) FROM Forums WHERE BoardID = 2) || '/' || "
            "(SELECT COUNT(*) FROM Messages WHERE ForumID IN (7, 8, 9)) || '/' || "
            "(SELECT COUNT(*) FROM MessageAttachment WHERE MsgID = 70) || '/' || "
            "(SELECT COUNT(*) FROM User_Forum WHERE ForumID IN (7, 8, 9)) || '/' || "
            "(SELECT COUNT(*) FROM User_Lists WHERE ForumId IN (7, 8, 9)) || '/' || "
            "(SELECT COUNT(*) FROM Security WHERE (PermissionID = 2 AND AccessID = 2) OR "
            "(PermissionID IN (3, 4) AND AccessID IN (7, 8, 9))) || '/' || "
            "(SELECT COUNT(*) FROM Board_User WHERE BoardID = 2) || '/' || (SELECT COUNT(*) FROM Users WHERE BoardID = 2)"));
    }
    // The rows of board 1, which no deletion of board 2 may touch.
    QString boardOneRows()
    {
        // In order: conferences, messages, permissions, memberships and current users. SetUp gives
        // 1/2/2/3/1.
        return counted(QStringLiteral(
            "SELECT (SELECT COUNT(*) FROM Forums WHERE BoardID = 1) || '/' || (SELECT COUNT(*) FROM Messages WHERE ForumID = 11) || '/' || "
            "(SELECT COUNT(*) FROM Security WHERE AccessID IN (1, 11)) || '/' || (SELECT COUNT(*) FROM Board_User WHERE BoardID = 1) || "
            "'/' || (SELECT COUNT(*) FROM Users WHERE BoardID = 1)"));
    }

    // The MessagePath and AttachmentPath from before the test, in that order.
    QStringList kept;
};

TEST_P(BoardStoreTest, ABoardGoesWithAllItsConferencesRowsAndFiles)
{
    // Checked before the deletion, so that the zeros below cannot come from data that was not
    // there.
    ASSERT_EQ(boardTwoRows(), QStringLiteral("1/3/6/1/3/3/3/3/2"));
    const QString before = boardOneRows();
    ASSERT_EQ(before, QStringLiteral("1/2/2/3/1"));

    // Conference 9 is not in the list the caller knows: it goes as well.
    const BoardStore::SetAside set = BoardStore::DeleteBoard(2, {7, 8});
    // Three folders for two listed conferences: the third was found from the board's stored rows.
    EXPECT_EQ(set.folders.size(), 3);
    EXPECT_EQ(boardTwoRows(), QStringLiteral("0/0/0/0/0/0/0/0/0"));
    // The folders are out of the way at once, and then removed.
    for (const char* gone : {"confs/7", "confs/8", "confs/9"})
        EXPECT_FALSE(exists(QString::fromLatin1(gone))) << gone;
    const BoardStore::Leftovers left = BoardStore::RemoveSetAside(set);
    EXPECT_TRUE(left.paths.isEmpty()) << left.paths.join(' ').toStdString();
    // The user count for board 1 is still 1, so users 10 and 11 were not simply switched over to
    // it.
    EXPECT_EQ(boardOneRows(), before);
    for (const char* gone : {"confs/7", "confs/8", "confs/9", "upload/a70.txt"})
        EXPECT_FALSE(exists(QString::fromLatin1(gone))) << gone;
    EXPECT_TRUE(exists(QStringLiteral("confs/11/110.HTM")) && exists(QStringLiteral("upload/a110.txt")));
    // Listing the folder also catches one still lying there under its set-aside name, which the
    // checks by name above would miss.
    EXPECT_EQ(QDir(folder.path(QStringLiteral("confs"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("11")});
}

TEST_P(BoardStoreTest, AFolderThatHoldsMoreThanBodiesKeepsItAndItsName)
{
    // Neither a file that is no message body nor a subfolder, even an empty one, may be deleted
    // with the conference.
    write(QStringLiteral("confs/7/notes.txt"));
    QDir().mkpath(folder.path(QStringLiteral("confs/7/sub")));
    const BoardStore::Leftovers left = BoardStore::RemoveSetAside(BoardStore::DeleteConference(7));
    // The folder is reported under its own name, not the set-aside one: what could not be emptied
    // has been renamed back. Its two bodies are gone all the same.
    EXPECT_EQ(left.paths, QStringList{MessagePath + QStringLiteral("7")});
    EXPECT_EQ(QDir(folder.path(QStringLiteral("confs/7"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("notes.txt"), QStringLiteral("sub")}));
    EXPECT_EQ(counted(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE ForumID = 7")), QStringLiteral("0"));
}

TEST_P(BoardStoreTest, AFailedBoardDeletionLeavesRowsAndFilesAsTheyWere)
{
    // The last statement of the deletion fails: its column is gone.
    ASSERT_EQ(db->Execute(QStringLiteral("ALTER TABLE Users RENAME COLUMN BoardID TO OldBoardID")), 0);
    // The statements before the failing one have already run inside the deletion, so the exception
    // has to undo their rows and bring any renamed folder back.
    EXPECT_THROW(BoardStore::DeleteBoard(2, {7, 8, 9}), RuntimeError);
    // The column needs its old name again before the counting, since boardTwoRows selects users by
    // BoardID.
    ASSERT_EQ(db->Execute(QStringLiteral("ALTER TABLE Users RENAME COLUMN OldBoardID TO BoardID")), 0);
    EXPECT_EQ(boardTwoRows(), QStringLiteral("1/3/6/1/3/3/3/3/2"));
    for (const char* kept : {"confs/7/70.HTM", "confs/7/71.htm", "confs/8/80.HTM", "confs/9/91.htm", "upload/a70.txt"})
        EXPECT_TRUE(exists(QString::fromLatin1(kept))) << kept;
    // No name with ".deleting." may remain beside the four conference folders.
    EXPECT_EQ(QDir(folder.path(QStringLiteral("confs"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("11"), QStringLiteral("7"), QStringLiteral("8"), QStringLiteral("9")}));
}

TEST_P(BoardStoreTest, FoldersSetAsideByAnInterruptedDeletionGoBackOrGo)
{
    // A failed rename leaves only this lambda; the test goes on and fails at its later checks.
    const auto rename = [this](const char* from, const char* to) {
        ASSERT_TRUE(QDir().rename(folder.path(QString::fromLatin1(from)), folder.path(QString::fromLatin1(to))));
    };
    // Conference 7 is still stored: its deletion never committed.
    rename("confs/7", "confs/7.deleting.4242.1f");
    // Conference 5 is gone: its rows were deleted before the crash.
    write(QStringLiteral("confs/5.deleting.4242.2e/50.HTM"));
    write(QStringLiteral("confs/5.deleting.4242.2e/51.htm"));
    // Conference 8 has a folder of its own again: the one aside stays.
    write(QStringLiteral("confs/8.deleting.17.3d/80.HTM"));
    // Names that no deletion gives.
    for (const char* other : {"confs/6.deleting/60.HTM", "confs/notes.deleting.1.a/x.HTM", "confs/5.deleting.1.xyz/52.HTM"})
        write(QString::fromLatin1(other));

    // Three outcomes: folder 7 is renamed back, folder 5 is returned for removal, and folder 8's
    // copy is left alone because its proper name is in use. The other names do not fit the pattern
    // of conference number, ".deleting.", number and hexadecimal number: "notes" is no conference
    // number, "xyz" is not hexadecimal and "6.deleting" lacks both numbers.
    const BoardStore::SetAside set = BoardStore::RecoverSetAside();
    ASSERT_EQ(set.folders.size(), 1);
    // folder is the name the conference had, even though nothing exists there now; aside is where
    // its files are.
    EXPECT_EQ(set.folders[0].folder, MessagePath + QStringLiteral("5"));
    EXPECT_EQ(set.folders[0].aside, MessagePath + QStringLiteral("5.deleting.4242.2e"));
    EXPECT_TRUE(exists(QStringLiteral("confs/7/70.HTM")) && exists(QStringLiteral("confs/7/71.htm")));
    // The copy that stays is named in the error log, since it is not among the returned folders.
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("8.deleting.17.3d"))) << folder.errors().toStdString();

    const BoardStore::Leftovers left = BoardStore::RemoveSetAside(set);
    EXPECT_TRUE(left.paths.isEmpty()) << left.paths.join(' ').toStdString();
    // Only 5.deleting.4242.2e has gone. The copy of 8 is still there at the second start below and
    // again is not handed over for removal.
    EXPECT_EQ(QDir(folder.path(QStringLiteral("confs"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("11"), QStringLiteral("5.deleting.1.xyz"), QStringLiteral("6.deleting"),
                           QStringLiteral("7"), QStringLiteral("8"), QStringLiteral("8.deleting.17.3d"), QStringLiteral("9"),
                           QStringLiteral("notes.deleting.1.a")}));
    // A second start finds nothing more to do.
    EXPECT_TRUE(BoardStore::RecoverSetAside().folders.isEmpty());
}

INSTANTIATE_ON_BOTH_STORES(BoardStoreTest);

}   // namespace
