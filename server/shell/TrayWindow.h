#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

class ServerStatus;
class QAction;
class QMainWindow;
class QMenu;
class QSplashScreen;
class QSystemTrayIcon;
class QTimer;

// What a run mode shows: the main window (minimised) and the tray icon.
struct RunModeView {
    bool windowVisible = false;
    bool trayShown = false;
    bool operator==(const RunModeView&) const = default;
};

namespace ShellUi {
// 0 and 3: tray icon only; 1 and 4: the window only; 2: nothing. Other
// values change nothing (empty).
std::optional<RunModeView> ViewForRunMode(int runMode);
// A display to draw on: $DISPLAY or $WAYLAND_DISPLAY is set and the Qt
// platform (the running application's, else $QT_QPA_PLATFORM) is neither
// "offscreen" nor "minimal".
bool DisplayAvailable();
// The process needs a QApplication: a display and a run mode that shows
// the window or the tray icon.
bool WantsWidgets(int runMode);
}

// The windows around the server: the splash during start-up, the main window
// with its "&Control" menu and the tray icon with its menu. They exist only
// when the process is a QApplication on a display; otherwise every operation
// does nothing and the first run mode that would show something writes one
// event line saying the windows run hidden.
class CShellWindows : public QObject {
    Q_OBJECT
public:
    explicit CShellWindows(QObject* parent = nullptr);
    ~CShellWindows() override;

    // The windows in use (a display and a QApplication).
    bool hasWidgets() const { return m_widgets; }

    // The splash and its status line.
    void ShowSplash();
    void SetSplashStatus(const QString& text);
    void CloseSplash();

    // Follows the server window's caption and pause state from now on.
    void Attach(ServerStatus& server);
    // Shows or hides the main window and the tray icon for RunMode.
    void ApplyRunMode();

    bool windowVisible() const;
    bool trayShown() const;

    // The instance that ApplyRunMode() acts on (the last one made).
    static CShellWindows* instance();

private:
    void createMainWindow();
    void createTray();
    void removeTray();
    void refreshFromServer();
    void showHelpCard();

    bool m_widgets = false;
    bool m_loggedHidden = false;
    QPointer<ServerStatus> m_server;
    QSplashScreen* m_splash = nullptr;
    QMainWindow* m_main = nullptr;
    QAction* m_mainPause = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_trayMenu = nullptr;
    QAction* m_trayPause = nullptr;
    QTimer* m_trayRetry = nullptr;
    bool m_trayWasAvailable = false;
};

// Applies RunMode to the windows of the running process, at start and after
// a settings reload.
void ApplyRunMode();
