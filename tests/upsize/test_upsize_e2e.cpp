// The upsizing end to end: the real admin in an installation whose real
// pxserver first runs on the embedded file and then, after the upsizing, on
// the test cluster's data source.
#include "QtPrinters.h"
#include "admin/AdminFixture.h"
#include "e2e/E2eSupport.h"
#include "server/data/User.h"
#include "support/PgTestEnv.h"
#include "support/PgTestStore.h"

#include <QUrl>

namespace {

using namespace e2e;

// Takes one installation through the whole move: the admin stores the ODBC login, is refused while
// the server runs, copies the data once it has stopped, and the restarted server then works on the
// new database. The fixture empties the target and seeds a board, a user, forums and messages for
// the server's first run. After the restart the test logs in, lists the forums and posts a
// message, then reads that row back through a connection of its own. The steps build on each
// other, so their order matters.
class UpsizeE2e : public ServerTest {
protected:
    void SetUp() override
    {
        if (!PgTestEnv::load())
            GTEST_SKIP() << PgTestEnv::skipReason().toStdString();
        const PgTestStore::Login login;
        dsn = login.dsn;
        uid = login.uid;
        pass = login.pass;
        // This program's dialog tests need a GUI application object; made
        // here first, it serves them in any order.
        admintest::ensureApp();
        SqlConnection target(SqlConnection::Kind::Odbc, QStringLiteral("upsize-e2e-reset"));
        // A fatal failure inside a called function only leaves that function; the wrapper makes it
        // end this set-up too, before the base class set-up runs.
        ASSERT_NO_FATAL_FAILURE(PgTestStore::reset(target, false));
        ServerTest::SetUp();
    }
    void prepare() override
    {
        // The admin is run from this copy, so it belongs to the temporary installation and not to
        // the build tree.
        ASSERT_TRUE(QFile::copy(QStringLiteral(ADMIN_PATH), root.filePath(QStringLiteral("bin/admin"))));
        sql(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff) VALUES (2, 'main', 'Main Board', 'm@example.org', '/')"));
        // The password is stored hashed, while the test logs in with the plain "pw".
        sql(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, BoardID) "
                           "VALUES (10, 'bob', 'Bob', 'Reader', ?, 'bob@example.org', 2)"),
            {HashPassword(QStringLiteral("pw"))});
        sql(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (2, 10)"));
        // The id serves as the weight too: Lobby gets 21 and 21, Kitchen 22 and 22.
        for (auto [id, name] : {std::pair{21, "Lobby"}, std::pair{22, "Kitchen"}})
            sql(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (?, 2, ?, ?, 10)"),
                {id, QString::fromLatin1(name), id});
        // The highest message given so far, 9, was deleted.
        for (int id : {1, 2, 9}) {
            sql(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, PostDate) "
                               "VALUES (?, 21, 10, 0, ?, '2024-05-01 12:00:00')"),
                {id, QStringLiteral("Topic %1").arg(id)});
            write(QStringLiteral("confs/21/%1.HTM").arg(id), "<p>Body</p>\r\n");
        }
        // Only the row goes; 9.HTM stays on disk. The highest remaining row is 2, so numbering
        // from the rows alone would give the next message 3, while continuing after 9 gives 10.
        sql(QStringLiteral("DELETE FROM Messages WHERE MsgID = 9"));
    }
    QByteArray readyRequest() const override { return "GET /talker.tlk HTTP/1.0\r\n\r\n"; }

    // Runs the installation's admin; its exit code, standard output and error.
    int admin(const QStringList& args, const QByteArray& input, QString* out = nullptr, QString* err = nullptr)
    {
        QProcess p;
        p.setProgram(root.filePath(QStringLiteral("bin/admin")));
        p.setArguments(args);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Taken out so that the tester's own settings do not reach the program, and so that it has
        // to work without a display.
        env.remove(QStringLiteral("PARLORIX_INI"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        p.setProcessEnvironment(env);
        p.start();
        EXPECT_TRUE(p.waitForStarted(5000));
        p.write(input);
        // Signals end of input once the pending bytes are written, so a read to the end of
        // standard input can finish.
        p.closeWriteChannel();
        // Allows two minutes, as this call also covers the copying of the tables. QProcess buffers
        // the output meanwhile, so it can be read after the exit.
        EXPECT_TRUE(p.waitForFinished(120000));
        if (out)
            *out = QString::fromUtf8(p.readAllStandardOutput());
        if (err)
            *err = QString::fromUtf8(p.readAllStandardError());
        return p.exitCode();
    }

    QString dsn, uid, pass;
};

TEST_F(UpsizeE2e, TheServerRunsOnTheDataSourceAfterTheUpsizing)
{
    QString out, err;
    ASSERT_EQ(admin({QStringLiteral("--odbc"), dsn, QStringLiteral("--uid"), uid, QStringLiteral("--password-stdin")},
                    pass.toUtf8() + "\n", &out, &err),
              0)
        << err.toStdString();
    // Storing the login alone must not switch the server over to the data source.
    EXPECT_FALSE(file(QStringLiteral("parlorix.ini")).contains(QStringLiteral("Mode=1")));

    // While the server runs, the upsizing refuses.
    EXPECT_EQ(admin({QStringLiteral("--upsize"), QStringLiteral("--yes")}, {}, &out, &err), 1);
    EXPECT_TRUE(err.contains(QStringLiteral("Parlorix is running"))) << err.toStdString();

    ASSERT_TRUE(stopServer());
    ASSERT_EQ(admin({QStringLiteral("--upsize"), QStringLiteral("--yes")}, {}, &out, &err), 0) << err.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("Copying Messages table..."))) << out.toStdString();
    // The password must show up in neither output stream.
    EXPECT_FALSE(out.contains(pass));
    EXPECT_FALSE(err.contains(pass));

    startServer();
    // Shows that the restarted server opened the data source, so the pages below are not served
    // from the embedded file.
    EXPECT_TRUE(log("parlorix.log").contains(QStringLiteral("Opened ODBC data source: ") + dsn));
    // Board 2 is the seeded board with the alias "main".
    const QByteArray cookie = "PX-BoardId=2; " + login("main", "bob", "pw");
    ASSERT_TRUE(cookie.contains("PX-Pass=")) << cookie.toStdString();
    const QByteArray list = get("/~main/list?all", cookie);
    EXPECT_TRUE(list.contains(">Lobby</a>")) << list.left(2000).toStdString();
    EXPECT_TRUE(list.contains(">Kitchen</a>"));

    // The body is percent-encoded for the form, its spaces becoming %20.
    const QByteArray saved = post("/msgdone", "forumid=21&SUBJECT=After&BODY=" + QUrl::toPercentEncoding(QStringLiteral("On the server")),
                                  cookie);
    ASSERT_TRUE(saved.startsWith("HTTP/1.0 200 OK")) << saved.left(600).toStdString();
    // The new body is number 10, one past the deleted 9, and is still written as a file in the
    // forum's folder.
    EXPECT_TRUE(QFile::exists(root.filePath(QStringLiteral("confs/21/10.HTM"))));
    SqlConnection target(SqlConnection::Kind::Odbc, QStringLiteral("upsize-e2e-check"));
    SqlFailure f;
    ASSERT_TRUE(target.openOdbc(dsn, uid, pass, &f));
    RecordsetPtr rs = target.query(QStringLiteral("SELECT MsgID FROM Messages WHERE Subject = 'After'"), {}, &f);
    ASSERT_TRUE(rs && !rs->eof());
    // The row must carry the same number as the body file, or the two would not belong together.
    EXPECT_EQ(rs->Field(0).toInt(), 10);
}

}   // namespace
