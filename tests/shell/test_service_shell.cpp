/*
 * Checks how the server behaves as a service and how it picks its windows: the systemd unit it
 * installs, the status it reports, and the run modes with and without a display. The code under
 * test is steered through environment variables and process-wide values such as ServiceMode,
 * RunMode and oLogs, so a test sets them before the call and puts them back afterwards. Unit files
 * go to temporary folders, and a local datagram socket stands in for the service manager.
 */
#include "QtPrinters.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "server/settings/ShellState.h"
#include "server/shell/ServerStatus.h"
#include "server/shell/ServiceShell.h"
#include "server/shell/TrayWindow.h"
#include "support/TestApp.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Sets (or, with a null value, removes) an environment variable for the
// life of the object.
class ScopedEnv {
public:
    // Whether the variable was set is kept apart from its old value, because qgetenv returns an
    // empty array both for an unset variable and for one set to nothing. Only the pointer to the
    // name is stored, so the name must outlive the object; the callers pass literals.
    ScopedEnv(const char* name, const char* value) : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

// A file that cannot be opened gives the same empty text as an empty file, so tests of absence ask
// QFile::exists instead.
QString readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The whole line must match, including case. "SERVICE" counts as no command because it is the
// argument the unit itself passes when it starts the server.
TEST(ServiceShellTest, OnlyTheExactCommandLinesInstallOrUninstall)
{
    using ServiceShell::Command;
    const struct {
        const char* line;
        Command expected;
    } cases[] = {
        {"-install", Command::Install},
        {"-uninstall", Command::Uninstall},
        {"-install now", Command::None},
        {"-INSTALL", Command::None},
        {"SERVICE", Command::None},
        {"", Command::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServiceShell::ParseCommand(QString::fromLatin1(c.line)), c.expected) << c.line;
}

TEST(ServiceShellTest, InstallWritesTheUnitAndUninstallRemovesIt)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QDir().mkpath(root.filePath(QStringLiteral("bin")));
    QDir().mkpath(root.filePath(QStringLiteral("units")));
    // Set before installing, since the unit's paths derive from it: a program folder /t/bin gives
    // ExecStart=/t/bin/pxserver SERVICE and WorkingDirectory=/t.
    Paths::setProgramFolder(root.filePath(QStringLiteral("bin")));
    const QByteArray units = root.filePath(QStringLiteral("units")).toLocal8Bit();
    ScopedEnv unitDir("PARLORIX_UNIT_DIR", units.constData());
    ScopedEnv user("PARLORIX_SERVICE_USER", "parlorix");

    const QString unit = root.filePath(QStringLiteral("units/parlorix.service"));
    EXPECT_EQ(ServiceShell::UnitPath(), unit);

    // Starts at a value that is neither success nor failure, so the 0 below must have been written
    // by the call. The return value tells only that the line was a service command; the outcome is
    // in code.
    int code = -1;
    ASSERT_TRUE(ServiceShell::HandleCommandLine(QStringLiteral("-install"), &code));
    EXPECT_EQ(code, 0);
    // Split so that entries are compared as whole lines; a search in the full text would also
    // accept a longer line that merely contains the entry.
    const QStringList lines = readAll(unit).split(QLatin1Char('\n'));
    const QString rootPath = QDir::cleanPath(root.path());
    for (const QString& expected : {QStringLiteral("Type=notify"),
                                    QStringLiteral("ExecStart=") + rootPath + QStringLiteral("/bin/pxserver SERVICE"),
                                    QStringLiteral("WorkingDirectory=") + rootPath,
                                    QStringLiteral("User=parlorix"),
                                    QStringLiteral("KillSignal=SIGTERM"),
                                    QStringLiteral("Restart=on-failure"),
                                    QStringLiteral("RestartPreventExitStatus=78"),
                                    QStringLiteral("WantedBy=multi-user.target")})
        EXPECT_TRUE(lines.contains(expected)) << expected.toStdString();
    EXPECT_FALSE(readAll(unit).contains(QLatin1String("ExecReload")));

    // Installing again rewrites the same unit.
    ASSERT_TRUE(ServiceShell::HandleCommandLine(QStringLiteral("-install"), &code));
    EXPECT_EQ(code, 0);

    ASSERT_TRUE(ServiceShell::HandleCommandLine(QStringLiteral("-uninstall"), &code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(QFile::exists(unit));
    // Nothing left to remove is not a failure.
    ASSERT_TRUE(ServiceShell::HandleCommandLine(QStringLiteral("-uninstall"), &code));
    EXPECT_EQ(code, 0);

    // A line that is not exactly a service command starts the server.
    EXPECT_FALSE(ServiceShell::HandleCommandLine(QStringLiteral("-install x"), &code));
    // The unit was removed above, so a file here could only come from the refused line.
    EXPECT_FALSE(QFile::exists(unit));
    // The setting is process-wide and must not go on pointing into the temporary folder, which is
    // deleted with this test.
    Paths::setProgramFolder(QString());
}

// Installing does not create the missing folders. The line still counts as handled, so the call
// returns true and the failure shows only in the code, which starts at 0 to make the change to 1
// visible.
TEST(ServiceShellTest, InstallIntoAMissingFolderFails)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QByteArray missing = root.filePath(QStringLiteral("no/such/folder")).toLocal8Bit();
    ScopedEnv unitDir("PARLORIX_UNIT_DIR", missing.constData());
    int code = 0;
    ASSERT_TRUE(ServiceShell::HandleCommandLine(QStringLiteral("-install"), &code));
    EXPECT_EQ(code, 1);
}

TEST(ServiceShellTest, UnitTextQuotesBlanksAndEscapesSpecifiers)
{
    // Blanks are treated differently by entry: the program path is quoted as a whole with the
    // argument outside the quotes, while WorkingDirectory takes the blank as it is. The line end
    // in the expected text proves that nothing follows.
    const QString text = ServiceShell::UnitText(QStringLiteral("/opt/My Px/bin"), QStringLiteral("/opt/My Px"),
                                                QStringLiteral("px"));
    EXPECT_TRUE(text.contains(QStringLiteral("ExecStart=\"/opt/My Px/bin/pxserver\" SERVICE\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("WorkingDirectory=/opt/My Px\n")));

    // systemd expands "%" sequences in a unit, so a literal one is doubled: /srv/100% becomes
    // /srv/100%%.
    const QString percent = ServiceShell::UnitText(QStringLiteral("/srv/100%/bin"), QStringLiteral("/srv/100%"),
                                                   QStringLiteral("px"));
    EXPECT_TRUE(percent.contains(QStringLiteral("ExecStart=/srv/100%%/bin/pxserver SERVICE\n")));
    EXPECT_TRUE(percent.contains(QStringLiteral("WorkingDirectory=/srv/100%%\n")));
}

TEST(ServiceShellTest, TheServiceManagerHearsTheCaptionOnceTheLoopTurnsAndOnlyWhenItChanged)
{
    testsupport::app();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("notify")));
    // Non-blocking, so that a read from the empty socket returns at once and the event loop below
    // keeps turning.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly smaller, because the path needs a closing zero; the zeroed structure supplies it.
    ASSERT_LT(size_t(path.size()), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Announced after the bind, since a datagram sent to a path with no socket behind it would be
    // lost.
    ScopedEnv socketEnv("NOTIFY_SOCKET", path.constData());
    const bool savedMode = ServiceMode;
    ServiceMode = true;

    QStringList heard;
    // Turns the loop and collects messages until the wanted status has come or 15 seconds are
    // over. It reports no failure itself; a status that never came shows in the comparison of the
    // whole list at the end.
    auto hear = [&](const QString& status) {
        const QDeadlineTimer deadline(15000);
        while (!heard.contains(status) && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            char buf[512];
            // Each datagram is one complete message, so nothing has to be joined. The loop empties
            // the queue and ends when recv returns -1.
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                heard << QString::fromUtf8(buf, qsizetype(n));
        }
    };
    {
        ServerStatus window;
        ServiceShell::FollowCaption(window);
        // Requests that begin and end within one event leave nothing to say.
        window.BusyMore();
        window.BusyMore();
        window.BusyLess();
        window.BusyLess();
        // Separates the two groups of changes. The count went 1, 2, 1, 0 within one event, so no
        // busy caption may be heard from it.
        QCoreApplication::processEvents();
        // A caption that stays until the loop turns is heard, once.
        window.BusyMore();
        window.BusyMore();
        // The count goes 1, 2, 1 before the loop turns again, so the only message is "busy (1)",
        // never "busy (2)".
        window.BusyLess();
        hear(QStringLiteral("STATUS=Parlorix busy (1)"));
        window.EnterPause();
        hear(QStringLiteral("STATUS=Parlorix paused"));
    }
    ServiceMode = savedMode;
    ::close(fd);
    // Comparing the full list checks the order and also that no status was repeated or slipped in
    // between.
    EXPECT_EQ(heard, (QStringList{QStringLiteral("STATUS=Parlorix idle"), QStringLiteral("STATUS=Parlorix busy (1)"), QStringLiteral("STATUS=Parlorix paused")}));
}

TEST(ShellWindowsTest, RunModeDecidesWindowAndTray)
{
    // Modes 3 and 4 give the same view as 0 and 1, and mode 2 gives neither part. An unknown
    // number gives no view at all, which differs from a view with both parts off.
    const struct {
        int mode;
        std::optional<RunModeView> view;
    } cases[] = {
        {0, RunModeView{false, true}},
        {1, RunModeView{true, false}},
        {2, RunModeView{false, false}},
        {3, RunModeView{false, true}},
        {4, RunModeView{true, false}},
        {5, std::nullopt},
        {255, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShellUi::ViewForRunMode(c.mode), c.view) << "run mode " << c.mode;
}

TEST(ShellWindowsTest, ADisplayNeedsAServerAndARealPlatform)
{
    // A null entry removes the variable for that pass. The offscreen and minimal platforms lose
    // even when a display is named; otherwise either DISPLAY or WAYLAND_DISPLAY is enough.
    const struct {
        const char* platform;
        const char* display;
        const char* wayland;
        bool expected;
    } cases[] = {
        {"offscreen", ":0", nullptr, false},
        {"minimal", ":0", nullptr, false},
        {nullptr, nullptr, nullptr, false},
        {nullptr, ":0", nullptr, true},
        {"xcb", ":1", nullptr, true},
        {"wayland", nullptr, "wayland-0", true},
        {"offscreen", nullptr, "wayland-0", false},
    };
    for (const auto& c : cases) {
        ScopedEnv platform("QT_QPA_PLATFORM", c.platform);
        ScopedEnv display("DISPLAY", c.display);
        ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(ShellUi::DisplayAvailable(), c.expected)
            << (c.platform ? c.platform : "-") << ' ' << (c.display ? c.display : "-") << ' ' << (c.wayland ? c.wayland : "-");
    }

    // Set again because the objects inside the loop restored the surroundings at the end of each
    // pass. With a display present, the answer now depends on the mode alone.
    ScopedEnv display("DISPLAY", ":0");
    ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    // These are the modes whose view has a part switched on; mode 2 has none and 7 is unknown, so
    // neither wants widgets.
    for (int mode : {0, 1, 3, 4})
        EXPECT_TRUE(ShellUi::WantsWidgets(mode)) << mode;
    for (int mode : {2, 7})
        EXPECT_FALSE(ShellUi::WantsWidgets(mode)) << mode;
}

TEST(ShellWindowsTest, WithoutADisplayTheWindowModesRunHiddenWithOneEventLine)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString events = root.filePath(QStringLiteral("parlorix.log"));
    // The global log object belongs to this test, which deletes it at the end and clears the
    // pointer so that later code does not reach freed memory.
    oLogs = new CLogs;
    oLogs->AddLog(QStringLiteral("parlorix.log"), events);
    const quint8 savedMode = RunMode;

    const struct {
        int mode;
        bool logs;
    } cases[] = {{0, true}, {1, true}, {2, false}, {3, true}, {4, true}, {9, false}};
    for (const auto& c : cases) {
        // The file is removed and the log registered anew, so each pass starts from an empty file
        // and the count below belongs to one mode.
        QFile::remove(events);
        oLogs->RemoveLog(QStringLiteral("parlorix.log"));
        oLogs->AddLog(QStringLiteral("parlorix.log"), events);
        // A new object for each pass, so that a line already logged for one mode cannot silence
        // the next.
        CShellWindows windows;
        EXPECT_FALSE(windows.hasWidgets());
        // The splash calls must do no harm when there are no widgets to show.
        windows.ShowSplash();
        windows.SetSplashStatus(QStringLiteral("Opening database..."));
        windows.CloseSplash();
        // ApplyRunMode takes no argument and goes by this global, so it must be set first.
        RunMode = quint8(c.mode);
        windows.ApplyRunMode();
        windows.ApplyRunMode();   // a reload into the same mode says nothing new
        EXPECT_FALSE(windows.windowVisible());
        EXPECT_FALSE(windows.trayShown());
        const QString text = readAll(events);
        // Modes 2 and 9 stay silent because they ask for no window; in the others, two calls leave
        // one line.
        EXPECT_EQ(text.count(QStringLiteral("run hidden")), c.logs ? 1 : 0) << "run mode " << c.mode << ": " << text.toStdString();
    }

    RunMode = savedMode;
    delete oLogs;
    oLogs = nullptr;
}

}   // namespace
