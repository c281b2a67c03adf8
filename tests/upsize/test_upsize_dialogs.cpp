// The database dialogs of the properties program, offscreen: the ODBC logon,
// Verify and the upsizing with its progress window, on the test cluster.
#include "admin/AdminFixture.h"
#include "admin/UpsizeDialogs.h"
#include "server/data/Schema.h"
#include "server/data/SqlConnection.h"
#include "support/PgTestEnv.h"
#include "support/PgTestStore.h"

#include <QComboBox>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

using namespace admintest;

namespace {

// Drives the logon dialog and the verify and upsize actions without a user, and judges them by the
// message boxes they leave in the shared boxes list, by the dialog's state and by the stored
// settings. The fixture takes the login of the test data source, finds widgets by object name and
// sends key events directly. Yes/no questions are answered from a preset flag, so nothing waits
// for input. Because boxes collects across steps, a test clears it before a step whose messages it
// checks on their own.
class AnsweredQuestions : public Questions {
public:
    bool askYesNo(const QString& title, const QString& text) override
    {
        asked << title + QStringLiteral(": ") + text;
        return answer;
    }
    QStringList asked;
    bool answer = true;
};

class DatabaseDialogsTest : public AdminTest {
protected:
    void SetUp() override
    {
        // The skip returns from here, so neither the base set-up nor the test body runs without a
        // cluster, and the login fields stay empty.
        if (!PgTestEnv::load())
            GTEST_SKIP() << PgTestEnv::skipReason().toStdString();
        AdminTest::SetUp();
        const PgTestStore::Login login;
        dsn = login.dsn;
        uid = login.uid;
        pass = login.pass;
    }

    // Finds a descendant by both object name and type W. ASSERT macros need a void function, so a
    // missing widget is reported by name and comes back as null.
    template <typename W>
    static W* child(QWidget& parent, const char* name)
    {
        W* w = parent.findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Sends only the key press, straight to the widget, so neither focus nor a shown window is
    // needed. The event is handled before sendEvent returns, so callers can check the outcome on
    // the next line.
    static void pressEnter(QWidget* w)
    {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        QApplication::sendEvent(w, &press);
    }
    QStringList texts() const
    {
        QStringList out;
        for (const Box& b : boxes.shown)
            out << b.title + QStringLiteral(": ") + b.text;
        return out;
    }

    QString dsn, uid, pass;
};

TEST_F(DatabaseDialogsTest, NoneAfterASourceKeepsOkEnabledAndFailsTheTest)
{
    frmODBCLogon logon(boxes, QString(), uid, pass);
    auto* list = child<QComboBox>(logon, "cboDSNList");
    auto* ok = child<QPushButton>(logon, "cmdOK");
    ASSERT_EQ(list->currentText(), QStringLiteral("(None)"));
    EXPECT_FALSE(ok->isEnabled());
    // Once a source has been picked, OK stays enabled even after going back to the first entry.
    // That is how the click below reaches a logon with no source.
    list->setCurrentIndex(list->findText(dsn));
    EXPECT_TRUE(ok->isEnabled());
    list->setCurrentIndex(0);
    EXPECT_TRUE(ok->isEnabled());

    ok->click();
    EXPECT_NE(logon.result(), QDialog::Accepted);
    // Stops here on an empty list, since the loop below would then pass without checking anything.
    ASSERT_FALSE(boxes.shown.empty());
    for (const Box& b : boxes.shown) {
        EXPECT_EQ(b.icon, MessageBoxes::Icon::Critical);
        EXPECT_EQ(b.title, QStringLiteral("Parlorix Server Properties"));
        EXPECT_TRUE(b.text.startsWith(QStringLiteral("ERROR OPENING DATABASE:\n\n"))) << b.text.toStdString();
        // The driver's error text must not reveal the password. This needs a non-empty one,
        // because a string always contains the empty string.
        EXPECT_FALSE(b.text.contains(pass));
    }
    // The values entered stay.
    EXPECT_EQ(child<QLineEdit>(logon, "txtPWD")->text(), pass);
}

TEST_F(DatabaseDialogsTest, EnterInThePasswordBoxActsAsOk)
{
    {
        SCOPED_TRACE("with \"(None)\" selected and OK still disabled");
        frmODBCLogon logon(boxes, QString(), uid, pass);
        pressEnter(child<QLineEdit>(logon, "txtPWD"));
        EXPECT_FALSE(boxes.shown.empty());
        EXPECT_NE(logon.result(), QDialog::Accepted);
    }
    boxes.shown.clear();
    {
        SCOPED_TRACE("with the stored data source");
        // Starts with another user and no password, so the values read back at the end can only
        // come from the edited boxes.
        frmODBCLogon logon(boxes, dsn, QStringLiteral("someone"), QString());
        EXPECT_EQ(child<QComboBox>(logon, "cboDSNList")->currentText(), dsn);
        EXPECT_TRUE(child<QPushButton>(logon, "cmdOK")->isEnabled());
        child<QLineEdit>(logon, "txtUID")->setText(uid);
        child<QLineEdit>(logon, "txtPWD")->setText(pass);
        pressEnter(child<QLineEdit>(logon, "txtPWD"));
        EXPECT_EQ(logon.result(), QDialog::Accepted);
        EXPECT_TRUE(boxes.shown.empty()) << texts().join('\n').toStdString();
        EXPECT_EQ(logon.dsn(), dsn);
        EXPECT_EQ(logon.uid(), uid);
        EXPECT_EQ(logon.password(), pass);
    }
    {
        SCOPED_TRACE("a stored data source the machine no longer lists");
        // The stored name must still be displayed when the list lacks it, instead of falling back
        // to "(None)".
        frmODBCLogon logon(boxes, QStringLiteral("retired"), uid, pass);
        EXPECT_EQ(child<QComboBox>(logon, "cboDSNList")->currentText(), QStringLiteral("retired"));
    }
}

TEST_F(DatabaseDialogsTest, VerifyAndUpsizeFromTheDatabaseTab)
{
    // A small board beside the program, and an empty data source.
    QTemporaryDir bin;
    {
        SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("dialog-fixture"));
        SqlFailure f;
        ASSERT_TRUE(c.openSqlite(bin.filePath(QStringLiteral("PARLORIX.DB")), true, &f));
        for (const QString& s : SchemaStatements(QStringLiteral("sqlite.sql"))
                 + QStringList{QStringLiteral("INSERT INTO Boards (BoardID, Name) VALUES (1, 'Main')")})
            ASSERT_GE(c.exec(s, {}, &f), 0);
        SqlConnection target(SqlConnection::Kind::Odbc, QStringLiteral("dialog-reset"));
        ASSERT_TRUE(target.openOdbc(dsn, uid, pass, &f));
        // CASCADE drops the schema with all it holds. It has to go first, as creating a schema
        // that exists fails.
        for (const QString& s : {QStringLiteral("DROP SCHEMA public CASCADE"), QStringLiteral("CREATE SCHEMA public")})
            ASSERT_GE(target.exec(s, {}, &f), 0);
    }
    frmAdmin dialog(boxes);
    ASSERT_TRUE(dialog.load());
    AnsweredQuestions questions;
    UpsizeActions actions(boxes, questions, bin.path(), bin.filePath(QStringLiteral("ParlorixMutex.lock")));

    dialog.setConnection(dsn, uid, QStringLiteral("wrong"));
    actions.verify(dialog);
    // A failed verify gives at least two boxes: the open error comes first, the summary naming the
    // source last.
    ASSERT_GE(boxes.shown.size(), 2u);
    EXPECT_TRUE(boxes.shown.front().text.startsWith(QStringLiteral("ERROR OPENING DATABASE:")));
    EXPECT_TRUE(boxes.shown.back().text.startsWith(QStringLiteral("Connection to ") + dsn
                                                   + QStringLiteral(" was unsuccessful due to the following reason:\n\n")))
        << boxes.shown.back().text.toStdString();
    EXPECT_EQ(boxes.shown.back().title, QStringLiteral("Verify Database Connection"));

    boxes.shown.clear();
    // The answer is still yes here, so the upsizing fails on the wrong password and not on a
    // refusal. It must leave these bytes as they were.
    const QByteArray before = bytes();
    actions.upsize(dialog);
    EXPECT_EQ(boxes.shown.back().text, QStringLiteral("Upsize failed."));
    EXPECT_EQ(bytes(), before);

    boxes.shown.clear();
    dialog.setConnection(dsn, uid, pass);
    actions.verify(dialog);
    // Comparing the whole list also proves that success shows exactly one box.
    EXPECT_EQ(texts(), QStringList{QStringLiteral("Verify Database Connection: Connection to ") + dsn + QStringLiteral(" was successful.")});

    boxes.shown.clear();
    // Answering no ends the upsizing silently, with neither a success nor a failure box.
    questions.answer = false;
    actions.upsize(dialog);
    EXPECT_TRUE(boxes.shown.empty());

    questions.answer = true;
    // Shown first, so that the later visibility check proves the dialog survived the upsizing.
    dialog.show();
    actions.upsize(dialog);
    EXPECT_EQ(boxes.shown.back().text, QStringLiteral("Upsizing Complete!")) << texts().join('\n').toStdString();
    EXPECT_TRUE(dialog.isVisible());
    // isHidden reports an explicit hide, whereas isVisible would also be false if just a parent
    // were not showing.
    EXPECT_TRUE(child<QPushButton>(dialog, "btnUpsizeNow")->isHidden());
    EXPECT_EQ(stored("Database", "Mode"), QStringLiteral("1"));
    EXPECT_EQ(stored("Database", "PASS"), pass);
}

}   // namespace
