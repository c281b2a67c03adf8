/*
 * Tests the settings dialog by driving its real controls, found by object name, and comparing the
 * settings file and the recorded message boxes afterwards. A test usually gets a loaded dialog
 * from open(), edits or clicks, and then reads the file through stored() or bytes(). Message boxes
 * land in the shared list boxes.shown, which tests clear between steps so that counts refer to one
 * action. A fake takes the place of the database actions, so no ODBC connection is needed.
 */
#include "AdminFixture.h"
#include "admin/frmAdmin.h"
#include "common/Version.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFocusEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QKeyEvent>

using namespace admintest;

namespace {

class SettingsDialogTest : public AdminTest {
protected:
    // The dialog after its load sequence.
    std::unique_ptr<frmAdmin> open()
    {
        // The dialog gets the recording message boxes, so an error is noted in boxes.shown and
        // does not wait for a click.
        auto dialog = std::make_unique<frmAdmin>(boxes);
        EXPECT_TRUE(dialog->load());
        return dialog;
    }
    // The object names are part of what the tests rely on: renaming a control in the dialog makes
    // the lookup fail here, with the name in the message.
    template <typename W>
    static W* child(frmAdmin& d, const char* name)
    {
        W* w = d.findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    static QLineEdit* box(frmAdmin& d, const char* name) { return child<QLineEdit>(d, name); }
    static QPushButton* button(frmAdmin& d, const char* name) { return child<QPushButton>(d, name); }
    // Shows the Database tab at the dialog's size and checks that every
    // control on it lies whole inside its parent, and the page inside the
    // dialog, with each button at least as large as it asks to be.
    static std::string str(const QRect& r)
    {
        // Formats a rectangle for failure messages: x 8, y 20, width 100 and height 25 give "(8,20
        // 100x25)".
        return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
    }
    static void expectDatabaseTabWhole(frmAdmin& d)
    {
        auto* tabs = child<QTabWidget>(d, "SSTab1");
        // Page 1 is the Database tab. It has to be the current page for its layout to be worked
        // out at the dialog's size.
        tabs->setCurrentIndex(1);
        // Layout changes are posted as events and no event loop runs here, so without this the
        // geometry could still be the old one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QWidget* page = tabs->widget(1);
        // A widget's geometry is in its parent's coordinates, so each level is compared with its
        // own parent, from the page up to the dialog.
        for (QWidget* w = page; w != &d; w = w->parentWidget())
            EXPECT_TRUE(w->parentWidget()->rect().contains(w->geometry()))
                << w->metaObject()->className() << " " << str(w->geometry()) << " outside " << str(w->parentWidget()->rect());
        int shown = 0;
        for (QWidget* w : page->findChildren<QWidget*>()) {
            // Leaves out what the present layout hides, such as the other frame, whose geometry
            // may be out of date.
            if (!w->isVisibleTo(page))
                continue;
            ++shown;
            // Widgets without an object name are reported by their class.
            const std::string name = (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                                : w->objectName()).toStdString();
            EXPECT_TRUE(w->parentWidget()->rect().contains(w->geometry()))
                << name << " " << str(w->geometry()) << " outside its parent " << str(w->parentWidget()->rect());
            if (qobject_cast<QPushButton*>(w)) {
                // A button smaller than its size hint may cut off its caption.
                EXPECT_GE(w->width(), w->sizeHint().width()) << name;
                EXPECT_GE(w->height(), w->sizeHint().height()) << name;
            }
        }
        // Guards against an empty pass: with nothing visible, the loop above would have checked
        // nothing.
        EXPECT_GE(shown, 3);
    }
    // Sends the focus event straight to the box, so the test needs neither an active window nor
    // real focus. The reason tells moving to another control from switching to another window.
    static void leave(QLineEdit* box, Qt::FocusReason reason = Qt::TabFocusReason)
    {
        QFocusEvent out(QEvent::FocusOut, reason);
        QApplication::sendEvent(box, &out);
    }
};

TEST_F(SettingsDialogTest, OpensWithTheStoredValuesAndApplyDisabled)
{
    auto d = open();
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Parlorix Server Properties"));
    // The size is compared exactly, so a change of the dialog's dimensions has to be made here
    // too.
    EXPECT_EQ(d->size(), QSize(403, 406));
    EXPECT_EQ(box(*d, "txtPath")->text(), QStringLiteral("/parlorix/"));
    EXPECT_EQ(box(*d, "txtName")->text(), QStringLiteral("px.cgi"));
    EXPECT_EQ(box(*d, "txtImages")->text(), QStringLiteral("/pximages/"));
    EXPECT_EQ(box(*d, "txtPort")->text(), QStringLiteral("8080"));
    // The fixture stores run mode 2. The list has one entry for each mode from 0 to 4, and the
    // entry's index is the mode.
    EXPECT_EQ(child<QComboBox>(*d, "comboMode")->currentText(), QStringLiteral("System service (hidden)"));
    EXPECT_EQ(child<QComboBox>(*d, "comboMode")->count(), 5);
    EXPECT_FALSE(child<QCheckBox>(*d, "chkIS")->isChecked());
    EXPECT_EQ(child<QLabel>(*d, "txtDSN")->text(), QStringLiteral("boards"));
    // The sample address joins a fixed host, the script path and the script name: "/parlorix/" and
    // "px.cgi" give the ending "/parlorix/px.cgi".
    EXPECT_EQ(child<QLabel>(*d, "labScript")->text(), QStringLiteral("http://www.example.com/parlorix/px.cgi"));
    EXPECT_EQ(child<QLabel>(*d, "labImages")->text(), QStringLiteral("http://www.example.com/pximages/"));
    // The marker %3 stands twice and one arg() call fills both places, so the build number shown
    // is the revision.
    EXPECT_EQ(child<QLabel>(*d, "txtVersion")->text(),
              QStringLiteral("Quenmark Parlorix %1.%2.%3 (Build %3)").arg(Version::Major).arg(Version::Minor).arg(Version::Revision));
    // Filling the controls during loading must not count as an edit.
    EXPECT_FALSE(button(*d, "btnApply")->isEnabled());
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(SettingsDialogTest, ApplyAfterEditingOnlyThePortWritesAllTenValues)
{
    auto d = open();
    box(*d, "txtPort")->setText(QStringLiteral("8081"));
    // A click on a disabled button does nothing, so the test stops here if the edit went
    // unnoticed.
    ASSERT_TRUE(button(*d, "btnApply")->isEnabled());
    // The stored time has whole seconds: a save at 12:00:05.7 is stored as 12:00:05, before the
    // moment of the click. The second taken off here allows for that.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    button(*d, "btnApply")->click();
    EXPECT_FALSE(button(*d, "btnApply")->isEnabled());

    EXPECT_EQ(stored("General", "Script Path"), QStringLiteral("/parlorix/"));
    EXPECT_EQ(stored("General", "Script Name"), QStringLiteral("px.cgi"));
    EXPECT_EQ(stored("General", "Image Path"), QStringLiteral("/pximages/"));
    EXPECT_EQ(stored("General", "Run Mode"), QStringLiteral("2"));
    // A missing entry becomes an empty text, which parses to an invalid date and stops the test at
    // the next check.
    const QDateTime update = QDateTime::fromString(stored("General", "RegUpdate").value_or(QString()), Qt::ISODate);
    ASSERT_TRUE(update.isValid()) << bytes().constData();
    EXPECT_GE(update, before);
    EXPECT_LE(update, QDateTime::currentDateTime().addSecs(1));
    EXPECT_EQ(stored("WebServer", "Port"), QStringLiteral("8081"));
    EXPECT_EQ(stored("WebServer", "Active"), QStringLiteral("0"));
    EXPECT_EQ(stored("Database", "DSN"), QStringLiteral("boards"));
    EXPECT_EQ(stored("Database", "UID"), QStringLiteral("px"));
    EXPECT_EQ(stored("Database", "PASS"), QStringLiteral("s3cret-Pa55"));
    // Values the dialog does not edit stay, comments too.
    EXPECT_EQ(stored("General", "Requests"), QStringLiteral("12"));
    EXPECT_EQ(stored("WebServer", "Tracing"), QStringLiteral("1"));
    // The leading comment line is still there, so saving edits the existing file and does not
    // build a new one.
    EXPECT_TRUE(bytes().startsWith("; written by the installer\n"));
    EXPECT_TRUE(boxes.shown.empty());
}

// Covers OK without a change, Cancel after a change and Escape after a change; none of them may
// touch the file.
TEST_F(SettingsDialogTest, ClosingWithoutApplyWritesNothing)
{
    {
        auto d = open();
        button(*d, "btnOk")->click();   // nothing changed: OK only closes
        EXPECT_EQ(d->result(), QDialog::Accepted);
    }
    {
        auto d = open();
        box(*d, "txtPort")->setText(QStringLiteral("9999"));
        button(*d, "btnCancel")->click();
        EXPECT_EQ(d->result(), QDialog::Rejected);
    }
    {
        auto d = open();
        // The dialog is shown here so that the check after the key press can see it go away.
        d->show();
        box(*d, "txtName")->setText(QStringLiteral("other.cgi"));
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        // The key goes to the edit box, as it would while typing, and has to pass on from there to
        // the dialog.
        QApplication::sendEvent(box(*d, "txtName"), &esc);
        EXPECT_FALSE(d->isVisible());
        EXPECT_EQ(d->result(), QDialog::Rejected);
    }
    // One comparison covers the three dialogs above, since nothing has rewritten the file in
    // between.
    EXPECT_EQ(bytes(), FixtureIni);
    EXPECT_TRUE(boxes.shown.empty());

    // OK after a change applies first.
    auto d = open();
    box(*d, "txtName")->setText(QStringLiteral("other.cgi"));
    button(*d, "btnOk")->click();
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(stored("General", "Script Name"), QStringLiteral("other.cgi"));
}

// Applies a chain of run modes in one dialog and checks which restart notice, if any, each change
// brings.
TEST_F(SettingsDialogTest, RunModeChangesTellWhatToRestart)
{
    const QString opening = QStringLiteral("The Run Mode has been changed. In order to implement the changes you must ");
    const QString toService = opening + QStringLiteral("first shut down the Parlorix server, then re-start it via the services manager.");
    const QString toApplication =
        opening + QStringLiteral("first shut down the Parlorix service, then re-start it via the link in the Parlorix folder.");
    struct Step {
        int mode;
        QString expected;
    };
    // Each step starts from the mode the step before it saved, so the order matters. The notice
    // depends on the direction: 2 to 3 asks for a restart through the services manager, while 3 to
    // 2 says nothing. Going from 3 to 0 names the link in the folder instead.
    const Step steps[] = {
        {3, toService},       // 2 to 3
        {2, QString()},       // 3 to 2
        {3, toService},       // 2 to 3 again
        {0, toApplication},   // 3 to 0
        {0, QString()},       // a second Apply without a change
        {1, QString()},       // 0 to 1: both application modes
        {4, toService},       // 1 to 4
        {3, QString()},       // 4 to 3: both service modes above 2
    };
    auto d = open();
    for (const Step& step : steps) {
        boxes.shown.clear();
        child<QComboBox>(*d, "comboMode")->setCurrentIndex(step.mode);
        // Switches the port between 8080 and 8081, so that each step has an edit to save, even the
        // one that leaves the mode at 0.
        box(*d, "txtPort")->setText(box(*d, "txtPort")->text() == QLatin1String("8080") ? QStringLiteral("8081") : QStringLiteral("8080"));
        ASSERT_TRUE(d->apply());
        EXPECT_EQ(stored("General", "Run Mode"), QString::number(step.mode));
        if (step.expected.isEmpty()) {
            EXPECT_TRUE(boxes.shown.empty()) << "to " << step.mode;
        } else {
            // Stops the test before the list is indexed if the notice did not come.
            ASSERT_EQ(boxes.shown.size(), 1u) << "to " << step.mode;
            EXPECT_EQ(boxes.shown[0].icon, MessageBoxes::Icon::Information);
            EXPECT_EQ(boxes.shown[0].title, QStringLiteral("Parlorix Server Properties"));
            EXPECT_EQ(boxes.shown[0].text, step.expected) << "to " << step.mode;
        }
    }
}

TEST_F(SettingsDialogTest, InternalWebServerDisablesTheAliases)
{
    auto d = open();
    auto* check = child<QCheckBox>(*d, "chkIS");
    // These controls describe paths on an external web server, so they are of no use while the
    // internal one is switched on.
    const char* aliases[] = {"txtPath", "txtName", "txtImages", "labScript", "labImages", "frameExternal"};
    for (const char* name : aliases)
        EXPECT_TRUE(child<QWidget>(*d, name)->isEnabled()) << name;
    // A click is used because it sends the same signals as a user's action; the second click
    // further down has to undo the effect of this one.
    check->click();
    EXPECT_TRUE(button(*d, "btnApply")->isEnabled());
    for (const char* name : aliases)
        EXPECT_FALSE(child<QWidget>(*d, name)->isEnabled()) << name;
    check->click();
    for (const char* name : aliases)
        EXPECT_TRUE(child<QWidget>(*d, name)->isEnabled()) << name;

    // Opened with the switch set, the aliases start disabled.
    writeIni("[General]\nRun Mode=0\n[WebServer]\nActive=1\nPort=80\n");
    // A second dialog reads the new file while the first stays open with its old values.
    auto set = open();
    EXPECT_TRUE(child<QCheckBox>(*set, "chkIS")->isChecked());
    for (const char* name : aliases)
        EXPECT_FALSE(child<QWidget>(*set, name)->isEnabled()) << name;
    // Disabling the controls while loading must not mark the settings as changed.
    EXPECT_FALSE(button(*set, "btnApply")->isEnabled());
}

// Stands in for the ODBC logon and the upsizing.
struct FakeDatabase : DatabaseActions {
    // Keeps the calls in order, so a test can check both which actions ran and their sequence.
    std::vector<QString> calls;
    void logon(frmAdmin& d) override
    {
        calls.push_back(QStringLiteral("logon"));
        // Puts a new connection into the dialog, as a successful logon would, with values that
        // differ from the fixture's.
        d.setConnection(QStringLiteral("pgboards"), QStringLiteral("parlorix"), QStringLiteral("n3w"));
    }
    // Records the data source the dialog holds at that moment, which shows whether the logon had
    // already set it.
    void verify(frmAdmin& d) override { calls.push_back(QStringLiteral("verify ") + d.dsn()); }
    void upsize(frmAdmin& d) override
    {
        calls.push_back(QStringLiteral("upsize"));
        // Switches the dialog to the layout for data already on a server, the one without the
        // Upsize button.
        d.showServerDatabaseLayout();
    }
};

TEST_F(SettingsDialogTest, DatabaseTabLayouts)
{
    // The embedded database: the upsize frame; Continue opens the ODBC frame
    // with Upsize, runs the logon and the check, and enables Apply.
    auto d = open();
    // Shown so that the layouts are applied to real sizes before the geometry is measured.
    d->show();
    FakeDatabase db;
    d->setDatabaseActions(&db);
    auto* upsizeFrame = child<QGroupBox>(*d, "frameUpsize");
    auto* odbcFrame = child<QGroupBox>(*d, "frameODBC");
    // isHidden() reports whether the frame itself was hidden, so the answer does not depend on
    // which tab is in front.
    EXPECT_FALSE(upsizeFrame->isHidden());
    EXPECT_TRUE(odbcFrame->isHidden());
    {
        // The helper runs for several layouts, and the trace tells in a failure message which one
        // it was.
        SCOPED_TRACE("the upsize frame");
        expectDatabaseTabWhole(*d);
    }
    button(*d, "btnUpsize")->click();
    EXPECT_TRUE(upsizeFrame->isHidden());
    EXPECT_FALSE(odbcFrame->isHidden());
    EXPECT_FALSE(button(*d, "btnUpsizeNow")->isHidden());
    {
        SCOPED_TRACE("the ODBC frame with Upsize");
        expectDatabaseTabWhole(*d);
    }
    // The check names pgboards and not boards, so it ran after the logon had replaced the
    // connection. The exact list also rules out a second call of either.
    EXPECT_EQ(db.calls, (std::vector<QString>{QStringLiteral("logon"), QStringLiteral("verify pgboards")}));
    // The new connection counts as an edit although no text box was touched.
    EXPECT_TRUE(button(*d, "btnApply")->isEnabled());
    // The fake switches the layout, which is why the button is gone afterwards.
    button(*d, "btnUpsizeNow")->click();
    EXPECT_TRUE(button(*d, "btnUpsizeNow")->isHidden());
    ASSERT_TRUE(d->apply());
    // The three values set by the fake logon reach the file through apply().
    EXPECT_EQ(stored("Database", "DSN"), QStringLiteral("pgboards"));
    EXPECT_EQ(stored("Database", "UID"), QStringLiteral("parlorix"));
    EXPECT_EQ(stored("Database", "PASS"), QStringLiteral("n3w"));

    // Data already on the ODBC server: the ODBC frame without Upsize.
    writeIni(FixtureIni + "Mode=1\n");
    // The appended Mode=1 falls into the fixture's last section, [Database], and makes this dialog
    // start with the ODBC frame.
    auto server = open();
    server->show();
    EXPECT_TRUE(child<QGroupBox>(*server, "frameUpsize")->isHidden());
    EXPECT_FALSE(child<QGroupBox>(*server, "frameODBC")->isHidden());
    EXPECT_TRUE(button(*server, "btnUpsizeNow")->isHidden());
    {
        SCOPED_TRACE("the ODBC frame without Upsize");
        expectDatabaseTabWhole(*server);
    }
    EXPECT_FALSE(button(*server, "btnApply")->isEnabled());
}

TEST_F(SettingsDialogTest, PasswordIsNeverShown)
{
    // An empty, a very short and a long password must all show the same eight stars, so the mask
    // does not give away the length. The short one is outside Latin-1 and also tests the UTF-8
    // reading of the file.
    for (const QString& password : {QString(), QStringLiteral("Ω"), QStringLiteral("a-much-longer-password-of-40-characters!")}) {
        writeIni("[General]\nRun Mode=0\n[Database]\nDSN=boards\nUID=px\nPASS=" + password.toUtf8() + "\n");
        auto d = open();
        EXPECT_EQ(child<QLabel>(*d, "txtPassHide")->text(), QStringLiteral("********"));
        // The dialog still holds the real password, which apply() needs to write it back.
        EXPECT_EQ(d->password(), password);
        // Each text contains the empty string, so the search below would fail for an empty
        // password.
        if (password.isEmpty())
            continue;
        // Looks through all labels and edit boxes, not just the password label, in case the text
        // turns up elsewhere.
        for (const QLabel* label : d->findChildren<QLabel*>())
            EXPECT_FALSE(label->text().contains(password)) << qPrintable(label->objectName());
        for (const QLineEdit* edit : d->findChildren<QLineEdit*>())
            EXPECT_FALSE(edit->text().contains(password)) << qPrintable(edit->objectName());
    }
}

TEST_F(SettingsDialogTest, PathsWithoutTheirSlashesWarnAndAreStoredAsTyped)
{
    auto d = open();
    box(*d, "txtPath")->setText(QStringLiteral("parlorix"));
    leave(box(*d, "txtPath"));
    // This path has its first slash and lacks the last; one missing slash is enough for a warning.
    box(*d, "txtImages")->setText(QStringLiteral("/pximages"));
    leave(box(*d, "txtImages"));
    // One warning for each box, in the order they were left. The check also protects the indexing
    // below.
    ASSERT_EQ(boxes.shown.size(), 2u);
    EXPECT_EQ(boxes.shown[0].icon, MessageBoxes::Icon::Warning);
    EXPECT_EQ(boxes.shown[0].title, QStringLiteral("Warning!"));
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("The SCRIPT PATH should start and end with a forward slash.\nFor example:\n\n/parlorix/"));
    EXPECT_EQ(boxes.shown[1].text, QStringLiteral("The IMAGE PATH should start and end with a forward slash.\nFor example:\n\n/pximages/"));

    // Good paths, other boxes and the window losing the focus: no warning.
    boxes.shown.clear();
    // The box still holds the bad path "parlorix", so it is the focus reason alone that keeps the
    // warning away.
    leave(box(*d, "txtPath"), Qt::ActiveWindowFocusReason);
    leave(box(*d, "txtName"));
    // A single slash both starts and ends the path, so it passes.
    box(*d, "txtImages")->setText(QStringLiteral("/"));
    leave(box(*d, "txtImages"));
    EXPECT_TRUE(boxes.shown.empty());

    // The warning does not hold up saving: the bad path is stored just as typed.
    ASSERT_TRUE(d->apply());
    EXPECT_EQ(stored("General", "Script Path"), QStringLiteral("parlorix"));
    EXPECT_EQ(stored("General", "Image Path"), QStringLiteral("/"));
}

TEST_F(SettingsDialogTest, MissingValuesOpenEmpty)
{
    writeIni("[General]\nRequests=3\n");   // a fresh installation
    auto d = open();
    for (const char* name : {"txtPath", "txtName", "txtImages", "txtPort"})
        EXPECT_EQ(box(*d, name)->text(), QString()) << name;
    // A missing run mode opens as mode 0, the first entry.
    EXPECT_EQ(child<QComboBox>(*d, "comboMode")->currentIndex(), 0);
    EXPECT_FALSE(child<QCheckBox>(*d, "chkIS")->isChecked());
    EXPECT_EQ(child<QLabel>(*d, "txtDSN")->text(), QString());
    // Without a stored database mode the dialog takes the data to be in the embedded database and
    // offers the upsizing.
    EXPECT_FALSE(child<QGroupBox>(*d, "frameUpsize")->isHidden());
    EXPECT_TRUE(boxes.shown.empty());

    // With the web server off an empty port is stored as 0.
    box(*d, "txtName")->setText(QStringLiteral("px.cgi"));
    ASSERT_TRUE(d->apply());
    // An empty box is written as a number here; the same empty port is refused once the web server
    // is switched on.
    EXPECT_EQ(stored("WebServer", "Port"), QStringLiteral("0"));
    // The entry now exists with an empty value, although the file had no [Database] section
    // before.
    EXPECT_EQ(stored("Database", "PASS"), QString());
    EXPECT_EQ(stored("General", "Requests"), QStringLiteral("3"));
}

// Each bad file must make load() return false, bring one critical box with the expected error
// number, and stay as it is on disk.
TEST_F(SettingsDialogTest, SettingsThatCannotBeLoadedEndTheProgram)
{
    struct Case {
        const char* what;
        QByteArray ini;
        long number;
    };
    // Run modes just outside the range 0 to 4, a port one above 65535, and words where numbers
    // belong. A bad database mode is reported under number 13, the others under 380.
    const Case cases[] = {
        {"run mode above 4", "[General]\nRun Mode=5\n", 380},
        {"negative run mode", "[General]\nRun Mode=-1\n", 380},
        {"run mode text", "[General]\nRun Mode=service\n", 380},
        {"port above 65535", "[WebServer]\nPort=65536\n", 380},
        {"port text", "[WebServer]\nPort=http\n", 380},
        {"switch text", "[WebServer]\nActive=on\n", 380},
        {"database mode text", "[Database]\nMode=odbc\n", 13},
    };
    for (const Case& c : cases) {
        writeIni(c.ini);
        boxes.shown.clear();
        // Built directly, because open() expects the loading to succeed.
        frmAdmin d(boxes);
        EXPECT_FALSE(d.load()) << c.what;
        ASSERT_EQ(boxes.shown.size(), 1u) << c.what;
        EXPECT_EQ(boxes.shown[0].icon, MessageBoxes::Icon::Critical);
        EXPECT_EQ(boxes.shown[0].title, QStringLiteral("Error"));
        EXPECT_TRUE(boxes.shown[0].text.startsWith(QStringLiteral("An error occurred in this application:\n\nError #%1: ").arg(c.number)))
            << qPrintable(boxes.shown[0].text);
        EXPECT_TRUE(boxes.shown[0].text.endsWith(QStringLiteral("\n\nThis application will now quit. Try re-installing Parlorix.")));
        EXPECT_EQ(bytes(), c.ini) << c.what;
    }

    // A settings file that is missing or cannot be read.
    for (const QString& path : {dir.filePath(QStringLiteral("none.ini")), dir.filePath(QStringLiteral("folder.ini"))}) {
        // Creates a folder under the name of a settings file, so that path exists but cannot be
        // read as a file. The other path, none.ini, is not created at all.
        QDir().mkpath(dir.filePath(QStringLiteral("folder.ini")));
        Registry::setFile(path);
        boxes.shown.clear();
        frmAdmin d(boxes);
        EXPECT_FALSE(d.load());
        ASSERT_EQ(boxes.shown.size(), 1u);
        // The message has to name the file, so the user can tell which one is at fault.
        EXPECT_TRUE(boxes.shown[0].text.contains(path)) << qPrintable(boxes.shown[0].text);
    }
}

TEST_F(SettingsDialogTest, ApplyRefusesValuesTheServerCannotUse)
{
    struct Case {
        const char* what;
        const char* port;
        bool webServer;
        const char* path;
        const char* field;
    };
    // Port 0 and an empty port are refused because the web server is on, while 70000 is refused
    // even with it off. The tab character makes the last path invalid although its slashes are in
    // place.
    const Case cases[] = {
        {"port 0 with the web server", "0", true, "/px/", "Internal Server Port"},
        {"no port with the web server", "", true, "/px/", "Internal Server Port"},
        {"port above 65535", "70000", false, "/px/", "Internal Server Port"},
        {"control character in a path", "80", false, "/px/\t", "Script Path"},
    };
    for (const Case& c : cases) {
        auto d = open();
        boxes.shown.clear();
        box(*d, "txtPort")->setText(QString::fromLatin1(c.port));
        // Sets the state outright instead of clicking, so the case does not depend on what the
        // file held.
        child<QCheckBox>(*d, "chkIS")->setChecked(c.webServer);
        box(*d, "txtPath")->setText(QString::fromLatin1(c.path));
        // OK applies first and may close the dialog only if that worked, so a refused value has to
        // keep it from being accepted.
        button(*d, "btnOk")->click();
        EXPECT_FALSE(d->result() == QDialog::Accepted) << c.what;
        // The edits are still unsaved, so the user can correct the value and apply again.
        EXPECT_TRUE(button(*d, "btnApply")->isEnabled()) << c.what;
        ASSERT_EQ(boxes.shown.size(), 1u) << c.what;
        EXPECT_EQ(boxes.shown[0].icon, MessageBoxes::Icon::Warning);
        EXPECT_TRUE(boxes.shown[0].text.contains(QString::fromLatin1(c.field))) << qPrintable(boxes.shown[0].text);
        EXPECT_EQ(bytes(), FixtureIni) << c.what;
    }
}

TEST_F(SettingsDialogTest, AFailedWriteIsReportedAndCanBeRetried)
{
    auto d = open();
    // A change from 2 to 3 would normally bring the restart notice, which is what the second half
    // of the test looks for.
    child<QComboBox>(*d, "comboMode")->setCurrentIndex(3);
    // The folder "gone" does not exist, so the write fails after the dialog has loaded properly.
    Registry::setFile(dir.filePath(QStringLiteral("gone/parlorix.ini")));
    EXPECT_FALSE(d->apply());
    // One box means that the error came alone, without a restart notice for a mode that was not
    // saved.
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].icon, MessageBoxes::Icon::Critical);
    EXPECT_TRUE(boxes.shown[0].text.startsWith(QStringLiteral("The settings could not be saved; nothing was changed.")));
    EXPECT_TRUE(button(*d, "btnApply")->isEnabled());

    // The run mode still counts as changed on the next try.
    Registry::setFile(file);
    boxes.shown.clear();
    ASSERT_TRUE(d->apply());
    ASSERT_EQ(boxes.shown.size(), 1u);
    // Had the failed attempt already taken 3 as the current mode, this retry would see no change
    // and show no notice.
    EXPECT_TRUE(boxes.shown[0].text.endsWith(QStringLiteral("via the services manager.")));
}

}   // namespace
