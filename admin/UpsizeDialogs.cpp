/*
 * Carries out the database buttons of the settings dialog: choosing and testing an ODBC data
 * source, verifying it, and copying the embedded data into it. The values travel from frmAdmin
 * into a logon window or an UpsizeTarget, and a connection test has to succeed before they are
 * accepted or a copy starts. The copy runs on the worker thread of an UpsizeJob, while the status
 * window polls it from a timer on the window's own thread and sends nothing back but a cancel
 * request. The status window keeps a reference to the job, so the job has to outlive it and be
 * started before the window begins to wait.
 */
#include "UpsizeDialogs.h"
#include "OdbcSources.h"

#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {
const QString ProgramTitle = QStringLiteral("Parlorix Server Properties");

// Gives one summary sentence for either outcome. On failure it uses test.description alone,
// because verify() has already shown the diagnostic records one by one.
QString verifyText(const QString& dsn, const ConnectionTest& test)
{
    if (test.ok())
        return QStringLiteral("Connection to ") + dsn + QStringLiteral(" was successful.");
    return QStringLiteral("Connection to ") + dsn + QStringLiteral(" was unsuccessful due to the following reason:\n\n")
        + test.description;
}
}   // namespace

bool WidgetQuestions::askYesNo(const QString& title, const QString& text)
{
    // Enter picks No because it is the default button, and closing the box without a choice also
    // counts as No, since the result is compared with Yes alone.
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, m_parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void ShowConnectionErrors(MessageBoxes& boxes, const QStringList& records, const QString& description)
{
    // An empty record list is replaced by a list holding just the description, so a failure shows
    // at least one box; three records show three. The loop keeps the temporary list alive until it
    // ends.
    for (const QString& r : records.isEmpty() ? QStringList{description} : records)
        boxes.show(MessageBoxes::Icon::Critical, ProgramTitle, QStringLiteral("ERROR OPENING DATABASE:\n\n") + r);
}

// ---- frmODBCLogon ----

frmODBCLogon::frmODBCLogon(MessageBoxes& boxes, const QString& dsn, const QString& uid, const QString& password,
                           QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), m_boxes(boxes)
{
    setObjectName(QStringLiteral("frmODBCLogon"));
    setWindowTitle(QStringLiteral("ODBC Logon Information"));
    setModal(true);

    auto* frame = new QGroupBox(QStringLiteral("Connection Values"), this);
    auto* form = new QFormLayout(frame);
    cboDSNList = new QComboBox(frame);
    cboDSNList->setObjectName(QStringLiteral("cboDSNList"));
    cboDSNList->setEditable(false);
    txtUID = new QLineEdit(frame);
    txtUID->setObjectName(QStringLiteral("txtUID"));
    txtPWD = new QLineEdit(frame);
    txtPWD->setObjectName(QStringLiteral("txtPWD"));
    txtPWD->setEchoMode(QLineEdit::Password);
    auto* dsnLabel = new QLabel(QStringLiteral("&DSN:"), frame);
    dsnLabel->setBuddy(cboDSNList);
    auto* uidLabel = new QLabel(QStringLiteral("&User ID:"), frame);
    uidLabel->setBuddy(txtUID);
    auto* pwdLabel = new QLabel(QStringLiteral("&Password:"), frame);
    pwdLabel->setBuddy(txtPWD);
    form->addRow(dsnLabel, cboDSNList);
    form->addRow(uidLabel, txtUID);
    form->addRow(pwdLabel, txtPWD);

    cmdOK = new QPushButton(QStringLiteral("&OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setEnabled(false);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    // Enter belongs to the password box (below); no button takes it.
    cmdOK->setAutoDefault(false);
    cmdCancel->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(frame);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // The list, then the stored data source as the selection (a stored
    // name that the machine no longer lists is in the list as well).
    cboDSNList->addItems(GetDSNsAndDrivers(dsn));
    cboDSNList->setCurrentIndex(0);
    // Any data source but "(None)" enables OK, which then stays enabled.
    connect(cboDSNList, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        if (text != NoDataSource)
            cmdOK->setEnabled(true);
    });
    // findText() gives -1 for a name that is not in the list; the lower bound of 0 turns that into
    // the first entry, so the box does not end up without a selection.
    if (!dsn.isEmpty())
        cboDSNList->setCurrentIndex(std::max(0, cboDSNList->findText(dsn, Qt::MatchExactly)));
    // The signal connected above fires only when the selected text changes. If the stored data
    // source is already the first entry, nothing changes, so OK has to be enabled here directly.
    if (cboDSNList->currentText() != NoDataSource)
        cmdOK->setEnabled(true);
    txtUID->setText(uid);
    txtPWD->setText(password);

    txtPWD->installEventFilter(this);
    connect(cmdOK, &QPushButton::clicked, this, &frmODBCLogon::onOK);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// The three getters read the controls directly. They still work after exec() has returned, because
// closing the dialog hides it without destroying its controls.
QString frmODBCLogon::dsn() const { return cboDSNList->currentText(); }
QString frmODBCLogon::uid() const { return txtUID->text(); }
QString frmODBCLogon::password() const { return txtPWD->text(); }

bool frmODBCLogon::eventFilter(QObject* watched, QEvent* event)
{
    // Enter in the password box acts as OK, even while the button is
    // still disabled.
    if (watched == txtPWD && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // Calls the handler itself instead of clicking cmdOK, since a click on a disabled
            // button does nothing. Returning true then keeps the key from being handled a second
            // time by the dialog.
            onOK();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Shared by the OK button and Enter. accept() is reached only after a successful test, so a caller
// that sees Accepted knows the values have just opened a connection. The test runs on this thread,
// and the window does not respond until it returns.
void frmODBCLogon::onOK()
{
    const ConnectionTest test = TestConnection(dsn(), uid(), password());
    if (!test.ok()) {
        ShowConnectionErrors(m_boxes, test.records, test.description);
        return;   // stays open with the values entered
    }
    accept();
}

// ---- frmStatus ----

frmStatus::frmStatus(UpsizeJob& job, Questions& questions, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), m_job(job), m_questions(questions)
{
    setObjectName(QStringLiteral("frmStatus"));
    setWindowTitle(QStringLiteral("Parlorix Upsize Status"));
    setModal(true);
    txtStatus = new QLabel(QStringLiteral("Upsizing Status"), this);
    txtStatus->setObjectName(QStringLiteral("txtStatus"));
    bar = new QProgressBar(this);
    bar->setObjectName(QStringLiteral("bar"));
    bar->setTextVisible(false);
    // The maximum must not be 0 here: a range of 0 to 0 turns the bar into Qt's moving busy
    // indicator.
    bar->setRange(0, 1);
    bar->setValue(0);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    txtCurrent = new QLabel(this);
    txtCurrent->setObjectName(QStringLiteral("txtCurrent"));
    txtTime = new QLabel(this);
    txtTime->setObjectName(QStringLiteral("txtTime"));
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(txtStatus);
    layout->addWidget(bar);
    layout->addWidget(line);
    layout->addWidget(txtCurrent);
    layout->addWidget(txtTime);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnCancel);
    layout->addLayout(buttons);
    setMinimumWidth(360);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    connect(btnCancel, &QPushButton::clicked, this, &frmStatus::onCancel);
}

void frmStatus::refresh()
{
    const UpsizeProgress p = m_job.upsizer().progress();
    txtStatus->setText(p.status);
    // Before the job has set a maximum, 0 is raised to 1 and the bar shows 0 of 1 instead of the
    // busy indicator. The value is capped in the same way, so 7 of 5 would be shown as 5 of 5.
    bar->setRange(0, std::max(1, p.barMaximum));
    bar->setValue(std::min(p.barValue, std::max(1, p.barMaximum)));
    txtCurrent->setText(UpsizeRecordText(p.row, p.rows));
    txtTime->setText(UpsizeElapsedText(m_job.elapsedMs()));
}

void frmStatus::runUntilFinished()
{
    refresh();
    QTimer timer;
    // At most ten refreshes a second; the copy does not wait for them.
    timer.setInterval(100);
    connect(&timer, &QTimer::timeout, this, [this] {
        refresh();
        // While the Cancel question is open the window waits for its answer.
        if (m_job.finished() && !m_asking)
            accept();
    });
    timer.start();
    // A job that is already done needs no event loop. If it finishes just after this check, the
    // first timer tick sees the flag and closes the window, so the wait cannot hang.
    if (!m_job.finished())
        exec();
    timer.stop();
    // The job may have moved on since the last tick, so the labels are brought to its final state.
    refresh();
}

// The base class is not called on purpose: it would end exec() while the copy is still running.
// The window closes through accept() once the job has finished.
void frmStatus::reject() { onCancel(); }

void frmStatus::onCancel()
{
    // A finished job can no longer be cancelled, and a second question is pointless while an
    // earlier cancel is still being carried out.
    if (m_job.finished() || m_job.upsizer().cancelRequested())
        return;
    m_asking = true;
    const bool yes = m_questions.askYesNo(QStringLiteral("Cancel Upsizing?"),
                                          QStringLiteral("Are you sure you wish to cancel the upsizing process?"));
    m_asking = false;
    if (yes) {
        // This only sets a flag. The window stays open while the worker stops and rolls back, and
        // the timer closes it afterwards.
        m_job.upsizer().cancel();
        txtStatus->setText(QStringLiteral("Cancelling..."));
    }
    // The timer keeps ticking while the question is open but leaves the window alone, so a job
    // that ended in the meantime is noticed here.
    if (m_job.finished())
        accept();
}

// ---- UpsizeActions ----

void UpsizeActions::logon(frmAdmin& dialog)
{
    // Accepted values go into the dialog's fields only; saving them is left to its Apply or OK.
    // After Cancel the dialog keeps its old values.
    frmODBCLogon logon(m_boxes, dialog.dsn(), dialog.uid(), dialog.password(), &dialog);
    if (logon.exec() == QDialog::Accepted)
        dialog.setConnection(logon.dsn(), logon.uid(), logon.password());
}

void UpsizeActions::verify(frmAdmin& dialog)
{
    const ConnectionTest test = TestConnection(dialog.dsn(), dialog.uid(), dialog.password());
    if (!test.ok())
        ShowConnectionErrors(m_boxes, test.records, test.description);
    m_boxes.show(MessageBoxes::Icon::Information, QStringLiteral("Verify Database Connection"),
                 verifyText(dialog.dsn(), test));
}

void UpsizeActions::upsize(frmAdmin& dialog)
{
    if (!m_questions.askYesNo(QStringLiteral("Are you sure?"),
                              QStringLiteral("Are you sure you want to PERMANENTLY upsize your embedded database "
                                             "to the ODBC data source?")))
        return;
    m_boxes.show(MessageBoxes::Icon::Information, QStringLiteral("WARNING!"),
                 QStringLiteral("Please confirm that Parlorix 3.0 is NOT running.  If it is, shut it down and "
                                "continue when ready."));
    // One copy of the values serves both the test and the job, so the data source tested is the
    // one written to.
    const UpsizeTarget target{dialog.dsn(), dialog.uid(), dialog.password()};
    const ConnectionTest test = TestConnection(target.dsn, target.uid, target.password);
    if (!test.ok()) {
        ShowConnectionErrors(m_boxes, test.records, test.description);
        m_boxes.show(MessageBoxes::Icon::Critical, QStringLiteral("Upsize"), QStringLiteral("Upsize failed."));
        return;
    }

    // The settings dialog is hidden while the copy runs, and shown again
    // at every end of it.
    dialog.hide();
    // Declared outside the inner block so that it outlives the status window, which is gone before
    // the result boxes appear.
    UpsizeJob job(target, m_folder, m_lockFile);
    Upsizer::Result result;
    {
        frmStatus status(job, m_questions);
        job.start();
        status.runUntilFinished();
        result = job.wait();
    }
    // The description can be empty because it is used only when there are no records.
    if (!result.records.isEmpty())
        ShowConnectionErrors(m_boxes, result.records, QString());
    // Only a completed copy has switched the settings to the data source. After a failure or a
    // cancel the Upsize button stays available for another try.
    if (result.outcome == Upsizer::Outcome::Done)
        dialog.showServerDatabaseLayout();
    m_boxes.show(result.icon == Upsizer::Icon::Information ? MessageBoxes::Icon::Information : MessageBoxes::Icon::Critical,
                 result.title, result.text);
    dialog.show();
}
