/*
 * Gives the server its desktop side: a splash picture during start, a small main window, and a
 * tray icon with a menu. The constructor of CShellWindows decides once whether widgets can exist,
 * and the other methods rely on that answer. Attach then ties the windows to a ServerStatus: its
 * captionChanged signal refreshes titles and pause items, while clicks go back through TogglePause
 * and ServerShutdown. ApplyRunMode turns the current RunMode into what is on screen and can run
 * again after the mode changes. Under the service manager the items that pause or stop the server
 * are hidden.
 */
#include "TrayWindow.h"
#include "ServerStatus.h"
#include "Startup.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Version.h"
#include "platform/ui/ProgramIcon.h"
#include "server/settings/Settings.h"
#include "server/settings/ShellState.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QSplashScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The latest CShellWindows built, not owned. It lets the free function ApplyRunMode reach the
// object that Main keeps on its stack.
CShellWindows* g_instance = nullptr;

const QString kPauseTray = QStringLiteral("Pause Parlorix server");
const QString kResumeTray = QStringLiteral("Resume Parlorix server");

// ServerShutdown clears both flags, so a window close that arrives after it is no longer held
// back.
bool serviceLocked() { return ServerRunning && ServiceMode; }

// The version part of the product title ("3.0.0").
QString versionText() { return ProductTitle().mid(18); }

void startProperties()
{
    // A missing or failing properties program is ignored.
    QProcess::startDetached(Paths::programFolder() + QStringLiteral("/admin"), {}, Paths::programFolder());
}

// QPixmap needs a GUI application, so this is called only on paths where m_widgets is true. The
// same picture serves the splash and the main window.
QPixmap splashPicture()
{
    QPixmap pm(360, 160);
    pm.fill(Qt::white);
    QPainter p(&pm);
    p.setPen(Qt::black);
    QFont f = p.font();
    f.setPixelSize(28);
    f.setBold(true);
    p.setFont(f);
    // The title takes rows 20 to 69 and the version rows 70 to 93 of 160; the rest below stays
    // free for the splash status text.
    p.drawText(QRect(0, 20, pm.width(), 50), Qt::AlignCenter, QStringLiteral("Parlorix"));
    f.setPixelSize(14);
    f.setBold(false);
    p.setFont(f);
    p.drawText(QRect(0, 70, pm.width(), 24), Qt::AlignCenter, versionText());
    return pm;
}

// The main window: closing it shuts the server down, except under the
// service manager, where it cannot be closed.
class MainWindow : public QMainWindow {
public:
    using QMainWindow::QMainWindow;

protected:
    void closeEvent(QCloseEvent* e) override
    {
        if (serviceLocked()) {
            e->ignore();
            return;
        }
        e->accept();
        // Closing the last window does not end the process here, so the stop has to be asked for.
        // If a shutdown is already under way, the call returns at once.
        ServerShutdown();
    }
};

// The picture of the main window; a right click shows the version box.
class VersionPicture : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        // exec() runs a nested event loop, so the server goes on handling its events while the box
        // is open.
        if (e->button() == Qt::RightButton)
            QMessageBox(QMessageBox::NoIcon, QStringLiteral("Version Information"),
                        Version::versionText(),
                        QMessageBox::Ok, window())
                .exec();
    }
};

// The help card of the tray menu: gone at the first click, key or loss of
// focus.
class HelpCard : public QFrame {
public:
    HelpCard() : QFrame(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint)
    {
        // showHelpCard keeps no pointer to the card, so closing is what frees it; a card must
        // therefore be made with new.
        setAttribute(Qt::WA_DeleteOnClose);
        setFrameShape(QFrame::Box);
        setAutoFillBackground(true);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, QColor(0xFF, 0xFF, 0xE7));
        setPalette(pal);
        auto* layout = new QVBoxLayout(this);
        // Bold marks the heading and blue the names of menu items; plain text explains them.
        auto add = [&](const QString& text, bool bold = false, bool blue = false) {
            auto* l = new QLabel(text, this);
            l->setWordWrap(true);
            QFont f = l->font();
            f.setBold(bold);
            l->setFont(f);
            if (blue)
                l->setStyleSheet(QStringLiteral("color: #000080"));
            layout->addWidget(l);
        };
        add(Version::versionText());
        add(QStringLiteral("This icon in the tray represents the Quenmark Parlorix Server."));
        add(QStringLiteral("Server Menu Options"), true);
        add(QStringLiteral("Properties..."), false, true);
        add(QStringLiteral("Displays the Parlorix server properties sheet. There you can change various aspects of the server."));
        add(QStringLiteral("Pause Parlorix server (not available in service mode)"), false, true);
        add(QStringLiteral("If you need to perform maintenance on your Parlorix and temporarily restrict user access, select this "
                           "option. Selecting it again will resume the server."));
        add(QStringLiteral("Shut down Parlorix server (not available in service mode)"), false, true);
        add(QStringLiteral("This option will shut down the Parlorix server and prevent all access to the system."));
        setFixedWidth(380);
    }

protected:
    void mousePressEvent(QMouseEvent*) override { close(); }
    void keyPressEvent(QKeyEvent*) override { close(); }
    void focusOutEvent(QFocusEvent*) override { close(); }
    // A focus-out event reaches only a widget that had the focus, so loss of activation is watched
    // as well. The same event type also comes when the card becomes active, hence the
    // isActiveWindow test.
    void changeEvent(QEvent* e) override
    {
        if (e->type() == QEvent::ActivationChange && !isActiveWindow())
            close();
        QFrame::changeEvent(e);
    }
};

// Needs the widget's final size, so call it after adjustSize. A 360x160 widget on a free area of
// 1920x1040 at the origin goes to (959-179, 519-79) = (780, 440).
void centre(QWidget* w)
{
    if (QScreen* s = QGuiApplication::primaryScreen())
        w->move(s->availableGeometry().center() - w->rect().center());
}

}   // namespace

// Modes 0 and 3 show the tray icon, 1 and 4 the main window, 2 neither. Any other number gives no
// view, which callers treat as nothing to do.
std::optional<RunModeView> ShellUi::ViewForRunMode(int runMode)
{
    switch (runMode) {
    case 0:
    case 3:
        return RunModeView{false, true};
    case 1:
    case 4:
        return RunModeView{true, false};
    case 2:
        return RunModeView{false, false};
    default:
        return std::nullopt;
    }
}

// Asked both before the application object exists, to choose its class, and afterwards, to decide
// on widgets.
bool ShellUi::DisplayAvailable()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return false;
    // A running GUI application knows its real platform. Before that only the environment can
    // tell, and options after the colon are cut off: "offscreen:x" counts as "offscreen". An unset
    // variable gives an empty name, which passes.
    const QString platform = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
        ? QGuiApplication::platformName()
        : qEnvironmentVariable("QT_QPA_PLATFORM").section(QLatin1Char(':'), 0, 0);
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

bool ShellUi::WantsWidgets(int runMode)
{
    const std::optional<RunModeView> view = ViewForRunMode(runMode);
    return view && (view->windowVisible || view->trayShown) && DisplayAvailable();
}

// The application object must exist already and must outlive this one, as widgets require.
CShellWindows::CShellWindows(QObject* parent) : QObject(parent)
{
    g_instance = this;
    // Fixed for the object's life. A process started in mode 2 has only a QCoreApplication, so a
    // later change to mode 0 cannot bring up a tray icon.
    m_widgets = qobject_cast<QApplication*>(QCoreApplication::instance()) && ShellUi::DisplayAvailable();
    if (!m_widgets)
        return;
    // The windows come and go with the run mode; only ServerShutdown ends
    // the process.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // Made in tray modes too, because refreshFromServer uses m_main whenever m_widgets is true.
    createMainWindow();
}

CShellWindows::~CShellWindows()
{
    if (g_instance == this)
        g_instance = nullptr;
    // The hooks are held outside this object, so they are withdrawn before the window goes.
    if (m_widgets)
        SetMainWindowHooks({});
    removeTray();
    // Still set when a start fails before CloseSplash.
    delete m_splash;
    delete m_main;
}

CShellWindows* CShellWindows::instance() { return g_instance; }

void CShellWindows::ShowSplash()
{
    if (!m_widgets || m_splash)
        return;
    m_splash = new QSplashScreen(splashPicture());
    m_splash->show();
    SetSplashStatus(QStringLiteral("Loading..."));
}

// Does nothing without a splash, so start-up reports its steps without asking whether there is a
// display.
void CShellWindows::SetSplashStatus(const QString& text)
{
    if (m_splash)
        m_splash->showMessage(text, Qt::AlignHCenter | Qt::AlignBottom, Qt::black);
}

void CShellWindows::CloseSplash()
{
    if (!m_splash)
        return;
    m_splash->close();
    delete m_splash;
    // Cleared so that the destructor does not delete it again and later status texts are dropped.
    m_splash = nullptr;
}

void CShellWindows::createMainWindow()
{
    m_main = new MainWindow;
    m_main->setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
                           | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    m_main->setWindowTitle(QStringLiteral("Parlorix idle"));
    m_main->setWindowIcon(ProgramIcon());

    auto* picture = new VersionPicture;
    picture->setPixmap(splashPicture());
    m_main->setCentralWidget(picture);

    QMenu* control = m_main->menuBar()->addMenu(QStringLiteral("&Control"));
    control->addAction(QStringLiteral("&Properties..."), [] { startProperties(); });
    QAction* dash = control->addSeparator();
    m_mainPause = control->addAction(QStringLiteral("Pa&use"), this, [this] {
        // Null until Attach; a click before then has no effect.
        if (m_server)
            m_server->TogglePause();
    });
    m_mainPause->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    // Goes through closeEvent, so the service check there covers this item as well.
    QAction* exitItem = control->addAction(QStringLiteral("E&xit"), [this] { m_main->close(); });
    exitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_X));
    // Decided once, at creation: start-up settles ServerRunning and ServiceMode before it builds
    // this object.
    if (serviceLocked()) {
        dash->setVisible(false);
        m_mainPause->setVisible(false);
        exitItem->setVisible(false);
    }

    m_main->adjustSize();
    m_main->setFixedSize(m_main->sizeHint());
    centre(m_main);
    // Designed minimised: a saved position applies only once it is restored.
    m_main->setWindowState(Qt::WindowMinimized);

    // The hooks keep copies of this guarded pointer, which turns null when the window is deleted.
    // A missing window then counts as minimised and has no position.
    QPointer<QMainWindow> main = m_main;
    SetMainWindowHooks({[main] { return !main || main->isMinimized(); },
                        [main](QPoint p) {
                            if (main)
                                main->move(p);
                        },
                        [main]() -> std::optional<QPoint> {
                            // A hidden or minimised window reports no position, so callers get one
                            // only from a window in its normal place.
                            if (!main || !main->isVisible() || main->isMinimized())
                                return std::nullopt;
                            return main->pos();
                        }});
}

// The server is borrowed and must live as long as menu clicks can arrive. Call once: a second call
// would add another connection.
void CShellWindows::Attach(ServerStatus& server)
{
    m_server = &server;
    connect(&server, &ServerStatus::captionChanged, this, [this] { refreshFromServer(); });
    refreshFromServer();
}

void CShellWindows::refreshFromServer()
{
    if (!m_server || !m_widgets)
        return;
    const QString caption = m_server->caption();
    // The state is read from the menu text, so this literal must match ServerStatus exactly;
    // otherwise the tray item would offer Resume while the server runs.
    const bool running = m_server->pauseMenuText() == QLatin1String("Pa&use");
    m_main->setWindowTitle(caption);
    m_mainPause->setText(m_server->pauseMenuText());
    if (m_tray) {
        m_tray->setToolTip(caption.left(63));
        if (RunMode == 0 || RunMode == 3)
            m_trayPause->setText(running ? kPauseTray : kResumeTray);
    }
}

void CShellWindows::createTray()
{
    if (m_tray)
        return;
    // setContextMenu does not take ownership, so the menu has no owner but this object, and
    // removeTray deletes it.
    m_trayMenu = new QMenu;
    m_trayMenu->addAction(QStringLiteral("What Is This?"), this, [this] { showHelpCard(); });
    m_trayMenu->addAction(QStringLiteral("Properties..."), [] { startProperties(); });
    QAction* dash = m_trayMenu->addSeparator();
    m_trayPause = m_trayMenu->addAction(kPauseTray, this, [this] {
        if (m_server)
            m_server->TogglePause();
    });
    QAction* shutDown = m_trayMenu->addAction(QStringLiteral("Shut down Parlorix server"), this, [] {
        // Tested again at the click, since the item's visibility was settled when the menu was
        // made.
        if (!serviceLocked())
            ServerShutdown();
    });
    if (serviceLocked()) {
        dash->setVisible(false);
        m_trayPause->setVisible(false);
        shutDown->setVisible(false);
    }

    m_tray = new QSystemTrayIcon(ProgramIcon(), this);
    m_tray->setContextMenu(m_trayMenu);
    connect(m_tray, &QSystemTrayIcon::activated, this, [](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            startProperties();
    });
    m_tray->show();

    // A notification area that was not there yet (or was restarted) gets
    // the icon again within five seconds.
    m_trayWasAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    m_trayRetry = new QTimer(this);
    m_trayRetry->setInterval(5000);
    connect(m_trayRetry, &QTimer::timeout, this, [this] {
        const bool available = QSystemTrayIcon::isSystemTrayAvailable();
        // Acts only on the change from absent to present: with false stored and true found, the
        // icon is shown anew, then true is stored and later ticks leave it alone.
        if (available && !m_trayWasAvailable && m_tray) {
            m_tray->hide();
            m_tray->show();
        }
        m_trayWasAvailable = available;
    });
    m_trayRetry->start();
    // A new menu starts with the Pause text; this corrects it if the server is already paused.
    refreshFromServer();
}

// Also runs when no tray exists. The timer goes first, as its handler uses the icon, and the icon
// goes before the menu it points to. m_trayPause belongs to the menu and is deleted with it.
void CShellWindows::removeTray()
{
    delete m_trayRetry;
    m_trayRetry = nullptr;
    if (m_tray)
        m_tray->hide();
    delete m_tray;
    m_tray = nullptr;
    delete m_trayMenu;
    m_trayMenu = nullptr;
    m_trayPause = nullptr;
}

void CShellWindows::showHelpCard()
{
    auto* card = new HelpCard;
    card->adjustSize();
    centre(card);
    card->show();
    // Without activation the card could not lose it, and a click elsewhere would not close it.
    card->activateWindow();
}

void CShellWindows::ApplyRunMode()
{
    const std::optional<RunModeView> view = ShellUi::ViewForRunMode(RunMode);
    // An unknown mode leaves the windows as they are.
    if (!view)
        return;
    if (!m_widgets) {
        // Logged once per object, however often the mode is applied; mode 2 wants no windows and
        // logs nothing.
        if ((view->windowVisible || view->trayShown) && !m_loggedHidden) {
            m_loggedHidden = true;
            LogEvent(QStringLiteral("No display: the windows of run mode ") + QString::number(RunMode)
                     + QStringLiteral(" run hidden"));
        }
        return;
    }
    // Changing from mode 0 to 1, for example, shows the window minimised here and removes the tray
    // below.
    if (view->windowVisible)
        m_main->showMinimized();
    else
        m_main->hide();
    if (view->trayShown)
        createTray();
    else
        removeTray();
}

// Qt counts a minimised window as visible, so this is true in modes 1 and 4 even before the user
// restores it.
bool CShellWindows::windowVisible() const { return m_main && m_main->isVisible(); }
bool CShellWindows::trayShown() const { return m_tray != nullptr; }

// For callers that hold no CShellWindows; without one, nothing happens.
void ApplyRunMode()
{
    if (CShellWindows* w = CShellWindows::instance())
        w->ApplyRunMode();
}
