/*
 * Shows the server's settings on three tabs and saves them through AdminStore. load() fills the
 * controls, edits enable Apply, and current() gathers the controls into one AdminSettings, which
 * apply() checks and then saves. The enabled state of Apply doubles as the record of unsaved
 * changes: onOk() reads it to decide whether to save. The Database tab hands its work to
 * m_actions, which may be null, and gets results back through setConnection() and
 * showServerDatabaseLayout(). load() has to run before the dialog is used, as it supplies the
 * version text, the samples and the run mode that later changes are compared with.
 */
#include "frmAdmin.h"
#include "common/Version.h"
#include "platform/ui/ProgramIcon.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// The dialog's measures were given in twips, 15 to a pixel.
constexpr int twips(int t) { return t / 15; }

const QString SampleHost = QStringLiteral("www.example.com");

// Makes a hint label at 85% of the normal font size, so a 10-point font gives 8.5 points.
QLabel* note(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont f = label->font();
    f.setPointSizeF(f.pointSizeF() * 0.85);
    label->setFont(f);
    return label;
}

// Returns the widget with its own type, so that creating, naming and assigning it fit in one
// expression.
template <typename W>
W* named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

}   // namespace

frmAdmin::frmAdmin(MessageBoxes& messages, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint), m_messages(messages)
{
    setObjectName(QStringLiteral("frmAdmin"));
    setWindowTitle(AdminStore::Title);
    // Has to come before buildAboutTab(), which draws its picture from windowIcon().
    setWindowIcon(ProgramIcon());

    SSTab1 = named(new QTabWidget(this), "SSTab1");
    auto* general = new QWidget;
    auto* database = new QWidget;
    auto* about = new QWidget;
    buildGeneralTab(general);
    buildDatabaseTab(database);
    buildAboutTab(about);
    SSTab1->addTab(general, QStringLiteral("General"));
    SSTab1->addTab(database, QStringLiteral("Database"));
    SSTab1->addTab(about, QStringLiteral("About"));

    btnOk = named(new QPushButton(QStringLiteral("OK"), this), "btnOk");
    btnCancel = named(new QPushButton(QStringLiteral("&Cancel"), this), "btnCancel");
    btnApply = named(new QPushButton(QStringLiteral("&Apply"), this), "btnApply");
    btnOk->setDefault(true);
    // Nothing is unsaved yet; changed() and onChange() enable the button later.
    btnApply->setEnabled(false);
    connect(btnOk, &QPushButton::clicked, this, &frmAdmin::onOk);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btnApply, &QPushButton::clicked, this, [this] { apply(); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);
    buttons->addWidget(btnApply);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(SSTab1);
    layout->addLayout(buttons);

    // 6045 and 6090 twips make a window of 403 by 406 pixels.
    setFixedSize(twips(6045), twips(6090));
}

void frmAdmin::buildGeneralTab(QWidget* page)
{
    auto* server = new QGroupBox(QStringLiteral("Server"), page);
    comboMode = named(new QComboBox(server), "comboMode");
    comboMode->addItems(AdminStore::runModeNames());
    txtPort = named(new QLineEdit(server), "txtPort");
    // Limits typing to digits and to five of them. An empty box and 99999 both match, so this
    // restricts the form of the entry and not its value; apply() asks AdminStore::refusal() before
    // it saves.
    txtPort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), txtPort));
    chkIS = named(new QCheckBox(QStringLiteral("Use Internal Web Server"), server), "chkIS");
    auto* serverForm = new QFormLayout(server);
    auto* modeLabel = new QLabel(QStringLiteral("&Run mode:"), server);
    modeLabel->setBuddy(comboMode);
    serverForm->addRow(modeLabel, comboMode);
    serverForm->addRow(QStringLiteral("Internal Server Port:"), txtPort);
    serverForm->addRow(chkIS);

    frameExternal = named(new QGroupBox(QStringLiteral("External Server Aliases"), page), "frameExternal");
    txtPath = named(new QLineEdit(frameExternal), "txtPath");
    txtName = named(new QLineEdit(frameExternal), "txtName");
    txtImages = named(new QLineEdit(frameExternal), "txtImages");
    labScript = named(new QLabel(frameExternal), "labScript");
    labImages = named(new QLabel(frameExternal), "labImages");
    labScript->setTextFormat(Qt::PlainText);
    labImages->setTextFormat(Qt::PlainText);
    auto* grid = new QGridLayout(frameExternal);
    grid->setVerticalSpacing(2);
    const std::tuple<QString, QLineEdit*, QString> boxes[] = {
        {QStringLiteral("Script &Path:"), txtPath, QStringLiteral("Path to your script or WinCGI folder")},
        {QStringLiteral("Script &Name:"), txtName, QStringLiteral("Name of script or WinCGI executable")},
        {QStringLiteral("I&mage Path:"), txtImages, QStringLiteral("Path to Parlorix images")},
    };
    // Each box takes two grid rows, the second for its hint: rows 0 and 1, 2 and 3, 4 and 5. The
    // loop leaves row at 6, and the two samples with their captions fill rows 6 to 9.
    int row = 0;
    for (const auto& [caption, box, hint] : boxes) {
        auto* label = new QLabel(caption, frameExternal);
        label->setBuddy(box);
        grid->addWidget(label, row, 0);
        grid->addWidget(box, row, 1);
        grid->addWidget(note(hint, frameExternal), row + 1, 1);
        row += 2;
    }
    grid->addWidget(new QLabel(QStringLiteral("Example URL to Parlorix script:"), frameExternal), row++, 0, 1, 2);
    grid->addWidget(labScript, row++, 0, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("Example URL to Parlorix images:"), frameExternal), row++, 0, 1, 2);
    grid->addWidget(labImages, row++, 0, 1, 2);

    auto* layout = new QVBoxLayout(page);
    layout->addWidget(server);
    layout->addWidget(frameExternal);
    layout->addStretch();

    // Connected after the controls are filled: addItems() above already selects an entry, and its
    // signal would reach changed() before the constructor has created btnApply. The port is not
    // part of the samples; it is in this list for the sake of changed().
    for (QLineEdit* box : {txtPath, txtName, txtImages, txtPort})
        connect(box, &QLineEdit::textChanged, this, [this] {
            refreshSamples();
            changed();
        });
    connect(comboMode, &QComboBox::currentIndexChanged, this, &frmAdmin::changed);
    connect(chkIS, &QCheckBox::toggled, this, [this] {
        updateAliasState();
        changed();
    });
    // The script name box gets no filter because only the two paths are checked on leaving.
    txtPath->installEventFilter(this);
    txtImages->installEventFilter(this);
}

void frmAdmin::buildDatabaseTab(QWidget* page)
{
    // Both frames stand at the top of the page, one of them shown; layouts
    // size them to the page and to their text, so that every control is
    // whole whatever the font.
    frameUpsize = named(new QGroupBox(QStringLiteral("Upsize to SQL Server"), page), "frameUpsize");
    auto* text = new QLabel(
        QStringLiteral("Parlorix is currently using an embedded SQLite database for its data storage and operation. "
                       "To upsize your current data to a database server reached through an ODBC data source "
                       "(such as PostgreSQL), click the continue button.  Note that this is a one-time operation "
                       "and cannot be reversed."),
        frameUpsize);
    text->setWordWrap(true);
    btnUpsize = named(new QPushButton(QStringLiteral("Continue"), frameUpsize), "btnUpsize");
    auto* upsizeLayout = new QVBoxLayout(frameUpsize);
    upsizeLayout->addWidget(text);
    auto* continueRow = new QHBoxLayout;
    continueRow->addStretch();
    continueRow->addWidget(btnUpsize);
    upsizeLayout->addLayout(continueRow);

    frameODBC = named(new QGroupBox(QStringLiteral("ODBC Database"), page), "frameODBC");
    frameODBC->hide();
    auto* grid = new QGridLayout(frameODBC);
    grid->setColumnStretch(1, 1);
    const QString captions[] = {QStringLiteral("DSN:"), QStringLiteral("User ID:"), QStringLiteral("Password:")};
    // Holds the addresses of the member pointers, so the loop can create the labels and store them
    // in the members. The three arrays have to keep the same order.
    QLabel** values[] = {&txtDSN, &txtUID, &txtPassHide};
    const char* names[] = {"txtDSN", "txtUID", "txtPassHide"};
    for (int i = 0; i < 3; ++i) {
        grid->addWidget(new QLabel(captions[i], frameODBC), i, 0);
        *values[i] = named(new QLabel(frameODBC), names[i]);
        (*values[i])->setTextFormat(Qt::PlainText);
        // A long data source name is cut at the frame's edge, not widening it.
        (*values[i])->setMinimumWidth(1);
        (*values[i])->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        grid->addWidget(*values[i], i, 1);
    }
    // Set once, after the loop has created the label. The mask is a constant, so it shows neither
    // the password nor its length; the real one is kept in m_pass.
    txtPassHide->setText(AdminStore::PasswordMask);
    btnODBC = named(new QPushButton(QStringLiteral("C&hange"), frameODBC), "btnODBC");
    btnVerify = named(new QPushButton(QStringLiteral("&Verify"), frameODBC), "btnVerify");
    btnUpsizeNow = named(new QPushButton(QStringLiteral("Upsize"), frameODBC), "btnUpsizeNow");
    grid->addWidget(btnODBC, 0, 2);
    grid->addWidget(btnVerify, 1, 2);
    grid->addWidget(btnUpsizeNow, 3, 2);

    auto* layout = new QVBoxLayout(page);
    layout->addWidget(frameUpsize);
    layout->addWidget(frameODBC);
    layout->addStretch();

    connect(btnUpsize, &QPushButton::clicked, this, &frmAdmin::onContinue);
    connect(btnODBC, &QPushButton::clicked, this, &frmAdmin::onChange);
    connect(btnVerify, &QPushButton::clicked, this, &frmAdmin::onVerify);
    connect(btnUpsizeNow, &QPushButton::clicked, this, &frmAdmin::onUpsize);
}

void frmAdmin::buildAboutTab(QWidget* page)
{
    auto* icon = new QLabel(page);
    icon->setPixmap(windowIcon().pixmap(32, 32));
    txtVersion = named(new QLabel(page), "txtVersion");
    auto* layout = new QHBoxLayout(page);
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(txtVersion, 1, Qt::AlignTop);
}

bool frmAdmin::load()
{
    SSTab1->setCurrentIndex(0);
    txtVersion->setText(Version::versionText());
    // Centres the window in the part of the screen left free by the taskbar. With 1920 by 1040
    // pixels free from the origin, the centres are (959, 519) and (201, 202), which puts the top
    // left corner at (758, 317).
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
    // Fills the samples even if all stored paths are empty, since setting an empty box to empty
    // text sends no textChanged.
    refreshSamples();
    try {
        // Read as a whole before any box is filled, so a failed read leaves the controls as they
        // were.
        const AdminSettings s = AdminStore::load();
        txtPath->setText(s.scriptPath);
        txtName->setText(s.scriptName);
        txtImages->setText(s.imagePath);
        // The run mode that apply() compares with to tell whether it has changed.
        m_lastRunMode = s.runMode;
        comboMode->setCurrentIndex(s.runMode);
        txtPort->setText(s.port);
        chkIS->setChecked(s.webServerActive);
        setConnection(s.dsn, s.uid, s.pass);
        if (s.databaseMode != 0)
            showServerDatabaseLayout();
    } catch (const RuntimeError& e) {
        m_messages.show(MessageBoxes::Icon::Critical, QStringLiteral("Error"), AdminStore::loadFailureText(e));
        return false;
    }
    // The check box starts unchecked, so a stored false sends no toggled signal and the alias
    // boxes would not be updated without this call.
    updateAliasState();
    // Filling the controls has run changed() through their signals, so Apply is switched off
    // again, after the last of them.
    btnApply->setEnabled(false);
    return true;
}

// Reads everything from the controls except the password, which comes from m_pass because its
// label holds just the mask. databaseMode has no control here and keeps the default of
// AdminSettings.
AdminSettings frmAdmin::current() const
{
    AdminSettings s;
    s.scriptPath = txtPath->text();
    s.scriptName = txtName->text();
    s.imagePath = txtImages->text();
    s.runMode = comboMode->currentIndex();
    s.port = txtPort->text();
    s.webServerActive = chkIS->isChecked();
    s.dsn = txtDSN->text();
    s.uid = txtUID->text();
    s.pass = m_pass;
    return s;
}

// Returns true only when the settings were saved; onOk() keeps the dialog open otherwise. A
// refusal comes before anything is written and leaves Apply enabled.
bool frmAdmin::apply()
{
    const AdminSettings s = current();
    const QString why = AdminStore::refusal(s);
    if (!why.isEmpty()) {
        m_messages.show(MessageBoxes::Icon::Warning, AdminStore::Title, why);
        return false;
    }
    btnApply->setEnabled(false);
    try {
        AdminStore::save(s);
    } catch (const RuntimeError& e) {
        // The changes are still unsaved, so Apply has to be available again, and OK will then try
        // to save them once more.
        btnApply->setEnabled(true);
        m_messages.show(MessageBoxes::Icon::Critical, AdminStore::Title,
                        QStringLiteral("The settings could not be saved; nothing was changed.\n\n") + e.description);
        return false;
    }
    // Runs only after a successful save. The new mode becomes the one to compare with even if
    // there is no message for the change, so the next Apply does not report it again.
    if (s.runMode != m_lastRunMode) {
        const QString message = AdminStore::runModeMessage(m_lastRunMode, s.runMode);
        if (!message.isEmpty())
            m_messages.show(MessageBoxes::Icon::Information, AdminStore::Title, message);
        m_lastRunMode = s.runMode;
    }
    return true;
}

void frmAdmin::onOk()
{
    // With Apply disabled there is nothing to save and the dialog simply closes.
    if (btnApply->isEnabled() && !apply())
        return;
    accept();
}

// The labels themselves store the data source name and user id; there is no separate copy to keep
// in step.
QString frmAdmin::dsn() const { return txtDSN->text(); }
QString frmAdmin::uid() const { return txtUID->text(); }

// Labels send no change signal to changed(), so Apply stays as it is and the caller has to enable
// it where the new values need saving.
void frmAdmin::setConnection(const QString& dsn, const QString& uid, const QString& password)
{
    txtDSN->setText(dsn);
    txtUID->setText(uid);
    m_pass = password;
}

// Leaves the Upsize button visible, for a data source that is chosen while the data is still in
// the embedded files.
void frmAdmin::showOdbcFrame()
{
    frameUpsize->hide();
    frameODBC->show();
}

// The layout once the server uses the data source: it also hides the Upsize button, as the move is
// done only once.
void frmAdmin::showServerDatabaseLayout()
{
    frameUpsize->hide();
    btnUpsizeNow->hide();
    frameODBC->show();
}

void frmAdmin::onContinue()
{
    // The frame comes first, so the chosen values are in view when the verification reports on
    // them.
    showOdbcFrame();
    onChange();
}

void frmAdmin::onChange()
{
    if (m_actions)
        m_actions->logon(*this);
    // logon() returns no result, so verification and the enabling of Apply follow even after a
    // cancelled logon, then with the old values.
    onVerify();
    btnApply->setEnabled(true);
}

void frmAdmin::onVerify()
{
    if (m_actions)
        m_actions->verify(*this);
}

void frmAdmin::onUpsize()
{
    if (m_actions)
        m_actions->upsize(*this);
}

void frmAdmin::changed() { btnApply->setEnabled(true); }

void frmAdmin::refreshSamples()
{
    const QString base = QStringLiteral("http://") + SampleHost;
    // The parts are joined without adding a slash: the path "/cgi/" and the name "px.exe" end the
    // sample in "/cgi/px.exe", while "/cgi" would give "/cgipx.exe". The user thus sees what the
    // entries really produce.
    labScript->setText(base + txtPath->text() + txtName->text());
    labImages->setText(base + txtImages->text());
}

void frmAdmin::updateAliasState()
{
    // The external aliases apply only while the internal web server is off.
    const bool aliases = !chkIS->isChecked();
    frameExternal->setEnabled(aliases);
    // The controls are disabled one by one as well as through their frame. Qt does not re-enable
    // such a child along with its parent, so both have to be switched together.
    for (QWidget* w : std::initializer_list<QWidget*>{txtPath, txtName, txtImages, labScript, labImages})
        w->setEnabled(aliases);
}

bool frmAdmin::eventFilter(QObject* watched, QEvent* event)
{
    // The path check runs when the user moves on from a path box, not when
    // the whole window loses the focus.
    if (event->type() == QEvent::FocusOut && (watched == txtPath || watched == txtImages)) {
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
            const bool script = watched == txtPath;
            const QString warning = AdminStore::pathWarning(script ? AdminStore::PathKind::Script : AdminStore::PathKind::Images,
                                                            script ? txtPath->text() : txtImages->text());
            if (!warning.isEmpty())
                m_messages.show(MessageBoxes::Icon::Warning, QStringLiteral("Warning!"), warning);
        }
    }
    // The event is passed on even after a warning, so the box still completes its own loss of
    // focus. The warning only informs; the entry stays as typed.
    return QDialog::eventFilter(watched, event);
}
