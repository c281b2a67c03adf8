/*
 * Gives forum tests a small, known world: database rows for one board, one conference and two
 * users, and catalogue objects built by hand to match them. SetUp publishes the database, the
 * catalogue and both paths through globals, and TearDown takes them back before the members are
 * destroyed. The helpers write and read Messages with plain SQL, so tests can arrange and check
 * rows without going through the forum object.
 */
#pragma once
#include "DataFixture.h"
#include "QtPrinters.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/settings/Settings.h"

#include <QDir>

// An installation with PARLORIX.DB, a message and an attachment folder, and
// a catalogue holding board 1 (real names, cookie login) with conference 1.
class ForumFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Ann has a full name and an address, while Bob's last name and email are NULL, so tests
        // can cover both kinds of user.
        folder.makeEmbedded({
            QStringLiteral("INSERT INTO Boards (BoardID, Name, Alias) VALUES (1, 'Board', 'b')"),
            QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID, AutoVerify) VALUES (1, 1, 'Talk', 0, 1, 0)"),
            QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Email, Password) "
                           "VALUES (1, 'ann', 'Ann', 'Smith', 'ann@example.com', 'h')"),
            QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Email, Password) "
                           "VALUES (2, 'bob', 'Bob', NULL, NULL, 'h')"),
        });
        db.setFolder(folder.dir.path());
        ASSERT_TRUE(db.OpenDB(true));
        oDatabase = &db;
        // The paths are globals that outlive the test, so their old values are kept for TearDown.
        savedMessagePath = MessagePath;
        savedAttachmentPath = AttachmentPath;
        // MessagePath ends in a slash and AttachmentPath does not.
        MessagePath = folder.path(QStringLiteral("messages")) + QLatin1Char('/');
        AttachmentPath = folder.path(QStringLiteral("upload"));
        QDir().mkpath(AttachmentPath);

        // The catalogue starts empty and is not loaded from the tables, so the ids and names set
        // below must agree with the rows inserted above.
        catalog = std::make_unique<CParlorix>(CParlorix::Empty{});
        oCatalog = catalog.get();
        board = std::make_shared<CBoard>();
        board->boardId = 1;
        board->showRealNames = true;
        catalog->boards.add(QStringLiteral("1"), board);
        forum = std::make_shared<CForum>();
        forum->forumId = 1;
        forum->boardId = 1;
        forum->name = QStringLiteral("Talk");
        board->forums.add(QStringLiteral("1"), forum);
    }
    void TearDown() override
    {
        // Cleared first, because the objects these point to are members and go away after
        // TearDown.
        oCatalog = nullptr;
        oDatabase = nullptr;
        MessagePath = savedMessagePath;
        AttachmentPath = savedAttachmentPath;
    }

    // A Messages row of conference 1 under its own id.
    void row(qint32 id, qint32 parent, bool verified = true, qint32 userId = 1,
             const QDateTime& posted = QDateTime(QDate(2024, 5, 1), QTime(12, 0)))
    {
        // A failed assertion ends only this helper; the calling test carries on unless it checks
        // for fatal failures.
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, PostDate, Verified) "
                                            "VALUES (?, 1, ?, ?, ?, ?, ?)"),
                             {id, userId, parent, QStringLiteral("Subject %1").arg(id), posted, verified ? 1 : 0}),
                  0);
    }
    void setVerified(qint32 id, bool verified)
    {
        ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Messages SET Verified = ? WHERE MsgID = ?"), {verified ? 1 : 0, id}), 0);
    }
    qint32 parentRow(qint32 id)
    {
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT ParentMsgId FROM Messages WHERE MsgID = ?"), {id});
        // Returns -1 when the query fails or the message has no row.
        return rs && !rs->eof() ? rs->Field(0).toInt() : -1;
    }
    // Number of times a procedure name was reported in "error.log".
    int reports(const QString& procName) const { return int(folder.errors().count(QStringLiteral(".") + procName + QStringLiteral("()"))); }

    // Declared before `db`, so it is destroyed after it: the temporary folder and the logs are
    // still there while the database closes.
    DataFolder folder;
    CDatabase db;
    std::unique_ptr<CParlorix> catalog;
    std::shared_ptr<CBoard> board;
    std::shared_ptr<CForum> forum;
    QString savedMessagePath;
    QString savedAttachmentPath;
};
