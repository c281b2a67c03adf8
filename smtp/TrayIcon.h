#pragma once
#include <QObject>
#include <QString>

class QMenu;
class QSystemTrayIcon;
class QWidget;

// The icon in the notification area (only with a display): a double click
// or "What Is This?" shows the help card, "Shut down Parlorix SMTP server"
// ends the program.
class ReceiverTray : public QObject {
    Q_OBJECT
public:
    explicit ReceiverTray(const QString& tip, QObject* parent = nullptr);
    ~ReceiverTray() override;

signals:
    void shutdownRequested();

private:
    void showHelpCard();
    QSystemTrayIcon* m_icon = nullptr;
    QMenu* m_menu = nullptr;
    QWidget* m_card = nullptr;
};
