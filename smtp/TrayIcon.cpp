/*
 * Puts an icon with a menu in the notification area and turns the user's choices into a help card
 * or a shutdownRequested() signal. Nothing here quits the application; that is left to whoever is
 * connected to the signal. The card is built on first use and kept for later calls.
 */
#include "TrayIcon.h"
#include "common/Version.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

namespace {
// Closes the help card on a click or any key.
class HelpCard : public QLabel {
public:
    HelpCard()
    {
        setWindowTitle(QStringLiteral("Parlorix SMTP Server"));
        setText(QStringLiteral("<b>Parlorix SMTP Server</b><p>Receives the mail sent to the conferences' mailing "
                               "lists and leaves it for the Parlorix server.</p><p>")
                + Version::versionText().toHtmlEscaped() + QStringLiteral("</p><p>Click or press a key to close.</p>"));
        setMargin(16);
        setStyleSheet(QStringLiteral("background: white"));
        setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    }

protected:
    // Closing only hides the card, since it is not set to delete itself, so m_card stays valid for
    // the next showHelpCard().
    void mousePressEvent(QMouseEvent*) override { close(); }
    void keyPressEvent(QKeyEvent*) override { close(); }
};
}   // namespace

ReceiverTray::ReceiverTray(const QString& tip, QObject* parent) : QObject(parent)
{
    // Without this, closing the help card as the last window would end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    // The menu has no parent and setContextMenu() does not take ownership, so the destructor
    // deletes it. The icon is a child of this object and goes with it.
    m_menu = new QMenu;
    m_menu->addAction(QStringLiteral("What Is This?"), this, [this] { showHelpCard(); });
    m_menu->addSeparator();
    m_menu->addAction(QStringLiteral("Shut down Parlorix SMTP server"), this, [this] { emit shutdownRequested(); });
    m_icon = new QSystemTrayIcon(QApplication::style()->standardIcon(QStyle::SP_DriveNetIcon), this);
    m_icon->setToolTip(tip);
    m_icon->setContextMenu(m_menu);
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::DoubleClick)
            showHelpCard();
    });
    m_icon->show();
}

ReceiverTray::~ReceiverTray()
{
    delete m_card;
    delete m_menu;
}

void ReceiverTray::showHelpCard()
{
    if (!m_card)
        m_card = new HelpCard;
    m_card->adjustSize();
    m_card->show();
    m_card->raise();
}
