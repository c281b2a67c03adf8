#pragma once
#include "MessageBoxes.h"
#include "Upsize.h"
#include "frmAdmin.h"

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

// Yes/No questions of the database steps, beside the message boxes, so that
// tests answer them instead of a modal box.
class Questions {
public:
    virtual ~Questions() = default;
    // True when the user answers Yes.
    virtual bool askYesNo(const QString& title, const QString& text) = 0;
};

class WidgetQuestions : public Questions {
public:
    explicit WidgetQuestions(QWidget* parent = nullptr) : m_parent(parent) {}
    void setParent(QWidget* parent) { m_parent = parent; }
    bool askYesNo(const QString& title, const QString& text) override;

private:
    QWidget* m_parent;
};

// Shows the connection test's failure, one critical box per diagnostic
// record under "ERROR OPENING DATABASE:".
void ShowConnectionErrors(MessageBoxes& boxes, const QStringList& records, const QString& description);

// "ODBC Logon Information": picks one of the machine's data sources and
// takes the user id and password. OK tests the connection and closes only
// when it works; Cancel changes nothing.
class frmODBCLogon : public QDialog {
    Q_OBJECT
public:
    frmODBCLogon(MessageBoxes& boxes, const QString& dsn, const QString& uid, const QString& password,
                 QWidget* parent = nullptr);

    QString dsn() const;
    QString uid() const;
    QString password() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void onOK();

    MessageBoxes& m_boxes;
    QComboBox* cboDSNList = nullptr;
    QLineEdit* txtUID = nullptr;
    QLineEdit* txtPWD = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;
};

// "Parlorix Upsize Status": the progress window of the upsizing. It shows
// the job's progress ten times a second and asks before it cancels.
class frmStatus : public QDialog {
    Q_OBJECT
public:
    frmStatus(UpsizeJob& job, Questions& questions, QWidget* parent = nullptr);

    // Runs the window until the job has finished.
    void runUntilFinished();
    // Shows the job's progress now.
    void refresh();

    void reject() override;   // Esc and the close button ask as Cancel does

private:
    void onCancel();

    UpsizeJob& m_job;
    Questions& m_questions;
    bool m_asking = false;
    QLabel* txtStatus = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* txtCurrent = nullptr;
    QLabel* txtTime = nullptr;
    QPushButton* btnCancel = nullptr;
};

// The Database tab's buttons: logon, Verify and the upsizing.
class UpsizeActions : public DatabaseActions {
public:
    // `folder`: where the embedded files are; `lockFile`: the server's
    // instance lock.
    UpsizeActions(MessageBoxes& boxes, Questions& questions, QString folder, QString lockFile)
        : m_boxes(boxes), m_questions(questions), m_folder(std::move(folder)), m_lockFile(std::move(lockFile))
    {
    }
    void logon(frmAdmin& dialog) override;
    void verify(frmAdmin& dialog) override;
    void upsize(frmAdmin& dialog) override;

private:
    MessageBoxes& m_boxes;
    Questions& m_questions;
    QString m_folder;
    QString m_lockFile;
};
