#pragma once
#include "AdminSettings.h"
#include "MessageBoxes.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class frmAdmin;

// What the Database tab's buttons do with the ODBC data source. The dialog
// does its own part (switching the tab's layout, enabling Apply) and hands
// the rest to these.
class DatabaseActions {
public:
    virtual ~DatabaseActions() = default;
    // "C&hange": the ODBC logon, modal over the dialog. On success it has put
    // the new data source, user id and password into the dialog
    // (setConnection); on cancel it has changed nothing.
    virtual void logon(frmAdmin& dialog) = 0;
    // "&Verify": tests the dialog's connection and tells the outcome.
    virtual void verify(frmAdmin& dialog) = 0;
    // "Upsize": moves the board data to the dialog's data source; once the
    // tables are there it calls showServerDatabaseLayout().
    virtual void upsize(frmAdmin& dialog) = 0;
};

// The settings dialog "Parlorix Server Properties": run mode, internal web
// server and outside server aliases on "General", the database in use on
// "Database", the version on "About". OK, Cancel and Apply; Apply writes all
// its values at once and asks the running server to reload them.
class frmAdmin : public QDialog {
    Q_OBJECT
public:
    explicit frmAdmin(MessageBoxes& messages, QWidget* parent = nullptr);

    // The load sequence: reads the settings into the controls. On failure
    // it shows the error box and returns false; the program then ends.
    bool load();

    // The Apply sequence. False when a value was refused or the write failed
    // (Apply stays enabled then, and the failure has been shown).
    bool apply();

    void setDatabaseActions(DatabaseActions* actions) { m_actions = actions; }
    MessageBoxes& messages() { return m_messages; }

    // The data source, user id and password in force in the dialog. The
    // password is kept here only, never in a control.
    QString dsn() const;
    QString uid() const;
    QString password() const { return m_pass; }
    void setConnection(const QString& dsn, const QString& uid, const QString& password);

    // The Database tab's layouts: the ODBC frame with or without "Upsize"
    // (without it once the data is on the ODBC server).
    void showOdbcFrame();
    void showServerDatabaseLayout();

    // The values as the controls hold them now.
    AdminSettings current() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildGeneralTab(QWidget* page);
    void buildDatabaseTab(QWidget* page);
    void buildAboutTab(QWidget* page);
    void changed();
    void refreshSamples();
    void updateAliasState();
    void onOk();
    void onContinue();
    void onChange();
    void onVerify();
    void onUpsize();

    MessageBoxes& m_messages;
    DatabaseActions* m_actions = nullptr;
    int m_lastRunMode = 0;
    QString m_pass;

    QTabWidget* SSTab1 = nullptr;
    QComboBox* comboMode = nullptr;
    QLineEdit* txtPort = nullptr;
    QCheckBox* chkIS = nullptr;
    QGroupBox* frameExternal = nullptr;
    QLineEdit* txtPath = nullptr;
    QLineEdit* txtName = nullptr;
    QLineEdit* txtImages = nullptr;
    QLabel* labScript = nullptr;
    QLabel* labImages = nullptr;
    QGroupBox* frameUpsize = nullptr;
    QGroupBox* frameODBC = nullptr;
    QLabel* txtDSN = nullptr;
    QLabel* txtUID = nullptr;
    QLabel* txtPassHide = nullptr;
    QPushButton* btnUpsize = nullptr;
    QPushButton* btnODBC = nullptr;
    QPushButton* btnVerify = nullptr;
    QPushButton* btnUpsizeNow = nullptr;
    QLabel* txtVersion = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnApply = nullptr;
};
