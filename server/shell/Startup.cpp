#include "Startup.h"
#include "server/request/confadmin/ConfAdmin.h"
#include "server/settings/Settings.h"
#include "server/settings/ShellState.h"
#include "common/Async.h"
#include "common/RequestCount.h"
#include "common/Logs.h"
#include "common/TimeRoutines.h"
#include "server/data/BoardStore.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/FirstInstall.h"
#include "server/chat/ConfRoom.h"
#include "server/data/Message.h"
#include "server/data/MessageSearch.h"
#include "server/data/User.h"
#include "server/mail/DailyMail.h"
#include "server/mail/InboxPickup.h"
#include "server/mail/MailQueue.h"
#include "server/mail/Worker.h"
#include "server/request/Authentication.h"
#include "platform/webserver/InternalWebServer.h"
#include "server/request/Dispatch.h"
#include "server/request/scripts/TemplateScripts.h"
#include "server/request/scripts/ScriptObjects.h"
#include "Housekeeping.h"
#include "server/request/posting/Posting.h"
#include "ServerStatus.h"
#include "server/request/RequestEngine.h"
#include "server/request/users/Users.h"
#include "ServiceShell.h"
#include "TrayWindow.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "common/Version.h"
#include "platform/link/Link.h"
#include "platform/process/InstanceLock.h"
#include "platform/process/UnixSignals.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

#include <csignal>
#include <sys/stat.h>
#include <malloc.h>
#include <cstdio>
#include <memory>
#include <optional>

namespace {
std::unique_ptr<InstanceLock> g_instance;
InternalWebServer* g_web = nullptr;
ServerStatus* g_window = nullptr;
CLink* g_link = nullptr;
bool g_shutdownStarted = false;

// Deletes the files of `folder` whose names match `pattern`, ignoring case as
// the original platform did.
void removeMatching(const QString& folder, const QString& pattern)
{
    const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(pattern),
                                QRegularExpression::CaseInsensitiveOption);
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
        if (re.match(name).hasMatch())
            QFile::remove(folder + QLatin1Char('/') + name);
}

// Message folders that a deletion set aside and a crash left behind: those
// of conferences still stored go back at once; the others are removed by a
// worker thread while the server already serves (no page finds them).
void FinishInterruptedDeletions()
{
    BoardStore::SetAside set;
    try {
        set = BoardStore::RecoverSetAside();
    } catch (const RuntimeError& e) {
        WriteErrorLog(QStringLiteral("Message folders set aside by deletions: ") + LogFormat::OneLine(e.description));
        return;
    }
    if (set.folders.isEmpty())
        return;
    const auto logLeft = [](const BoardStore::Leftovers& left) {
        for (const QString& p : left.paths)
            WriteErrorLog(QStringLiteral("Message folder set aside by a deletion: left in place: ") + LogFormat::OneLine(p));
    };
    Async::run(
        QCoreApplication::instance(), [set] { return BoardStore::RemoveSetAside(set); },
        [logLeft](Async::Outcome<BoardStore::Leftovers> outcome) {
            if (outcome.ok())
                logLeft(*outcome.value);
            else
                WriteErrorLog(QStringLiteral("Message folders set aside by deletions: ")
                              + LogFormat::OneLine(outcome.error.description));
        },
        Async::Lane::Files);
}
}   // namespace

void TuneForManyConnections()
{
    // Qt's own event dispatcher watches many sockets at a lower cost per
    // event than the GLib main loop.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // Every connection allocates and frees a few buffers; without a margin
    // the allocator hands the top of the heap back to the system and asks
    // for it again on each request.
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TOP_PAD, 4 * 1024 * 1024);
    // Setting those turns off the allocator's own rule that raises, as large
    // blocks are freed, the size from which a block gets a mapping of its
    // own (up to 32 MB): every block over 128 KB would be mapped and
    // unmapped again. An unmapping waits for any thread that holds the
    // process's memory map, such as a password check mapping and filling its
    // work memory (10-17 ms a check), and the loop, freeing a large list,
    // waited with it. The size is set to where the rule would take it.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

void DeleteTempFiles()
{
    const QString program = Paths::programFolder();
    removeMatching(program, QStringLiteral("*.tmp"));
    removeMatching(Paths::workFolder(), QStringLiteral("*.txt"));
    removeMatching(Paths::workFolder(), QStringLiteral("temp.*"));
}

void AppendErrorLogFile(const QString& text)
{
    CLogFile f;
    f.rotation = LogRotation::Limit{};
    if (f.OpenFile(Paths::logsFolder() + QStringLiteral("/error.log")))
        f.WriteTo(LogFormat::Stamp(QDateTime::currentDateTime()) + QLatin1Char(' ') + Version::full()
                  + QLatin1Char(',') + LogFormat::OneLine(text));
}

CLogs* OpenServerLogs(const QString& folder)
{
    // Any visitor's requests add lines to all three: each is moved aside at
    // a size.
    auto* logs = new CLogs;
    logs->AddLog(QStringLiteral("parlorix.log"), folder + QStringLiteral("/parlorix.log"), LogRotation::Limit{});
    logs->AddLog(QStringLiteral("error.log"), folder + QStringLiteral("/error.log"), LogRotation::Limit{});
    logs->AddLog(QStringLiteral("smtp.log"), folder + QStringLiteral("/smtp.log"), LogRotation::Limit{});
    return logs;
}

void CreateFirstAdministrator()
{
    if (!KeyExists(Registry::MainKey, QStringLiteral("Temp")))
        return;
    const QString temp = Registry::SubKey(QStringLiteral("Temp"));
    auto value = [&](const char* name) { return ValueGet(temp, QString::fromLatin1(name)).toString(); };
    const QString login = value("Login");
    const QString first = value("First");
    const QString last = value("Last");
    const QString email = value("Email");
    // The statements report their own failures (a login that exists, a
    // board 1 already there); the seed is consumed either way.
    const QString hash = HashPassword(value("Password"));
    // Rights go only to a user this seed created: an existing login with
    // the same name never gains them.
    RecordsetPtr existing = oDatabase->Query(QStringLiteral("UserExists"), login);
    const bool taken = !existing || !existing->eof();
    if (taken)
        WriteErrorLog(QStringLiteral("The first administrator was not created: the login \"") + login
                      + QStringLiteral("\" exists already"));
    const qint64 userId = hash.isEmpty() || taken ? 0
                                                  : InsertFirstAdministrator(*oDatabase, login, first, last, hash, email);
    InsertAdminBoard(*oDatabase, email);
    CUser admin;
    if (userId > 0 && admin.GetUserInfo(login) && admin.userId == userId) {
        admin.SetBoardId(1, true);
        if (GrantSystemAdministrator(*oDatabase, admin.userId) == 0) {
            LogEvent(QStringLiteral("Added system administrator account for \"") + first + QLatin1Char(' ') + last + QLatin1Char('"'));
            // A fresh installation starts with one conference, so that users can post at once.
            CreateFirstConference(admin.userId);
        }
    }
    KeyDelete(Registry::MainKey, QStringLiteral("Temp"));
}

void ServerShutdown()
{
    if (g_shutdownStarted)
        return;
    g_shutdownStarted = true;
    ServiceShell::NotifyStopping();
    // The mail worker writes what it holds in memory while the database is
    // still open; unsent mail stays in its table for the next start.
    if (pxWorker)
        pxWorker->Shutdown();
    if (g_web && g_web->Close() != 0)
        WriteErrorLog(QStringLiteral("Could not close Web Server at port #") + QString::number(g_web->port()) + QLatin1Char('!'));
    if (g_link)
        g_link->ShutdownServer();
    if (oDatabase)
        oDatabase->CloseDB();
    FlushRequestCount();
    RegistryUpdate();
    ServiceMode = false;
    ServerRunning = false;
    if (g_instance)
        g_instance->release();
    delete oCatalog;
    oCatalog = nullptr;
    delete oDatabase;
    oDatabase = nullptr;
    delete oLogs;
    oLogs = nullptr;
    if (QCoreApplication::instance())
        QCoreApplication::exit(0);
}

RunModeStart CheckRunModeStart(quint8 runMode, bool startedAsService)
{
    if (runMode <= 1 && startedAsService)
        return RunModeStart::ServiceInApplicationMode;
    if (runMode >= 2 && !startedAsService)
        return RunModeStart::ApplicationInServiceMode;
    return RunModeStart::Allowed;
}

namespace {

// Process-wide settings made before anything else exists.
void prepareProcess()
{
    // Every file the server makes (database and its journal, logs, uploads,
    // scratch files) is its user's alone; the few shared with an outside
    // connector are given their mode where they are made.
    ::umask(077);
    UnixSignals::blockHandledSignals();
    PinLocalTimeZone();
    TuneForManyConnections();
}

// Windows need a QApplication, and only a display and a run mode that shows
// something need windows. Reads "Run Mode".
std::unique_ptr<QCoreApplication> makeApplication(int& argc, char** argv)
{
    // A mode outside 0-4 counts as 0 here: the settings check further on
    // ends the start on it with a line that names it.
    const int mode = ValueGet(Registry::MainKey, QStringLiteral("Run Mode")).toInt();
    RunMode = mode >= 0 && mode <= 4 ? quint8(mode) : 0;
    if (ShellUi::WantsWidgets(RunMode))
        return std::make_unique<QApplication>(argc, argv);
    return std::make_unique<QCoreApplication>(argc, argv);
}

// A service-mode installation runs only under the service manager, and an
// application-mode one never does. The exit code when the start is refused.
std::optional<int> refusedByRunMode(const QString& commandLine)
{
    const bool startedAsService = commandLine.toUpper() == QLatin1String("SERVICE");
    switch (CheckRunModeStart(RunMode, startedAsService)) {
    case RunModeStart::ServiceInApplicationMode: {
        // Said on stderr (the service's journal) and in the error log; the
        // exit status is one the unit does not restart on.
        const QString text = QStringLiteral("Service start refused: \"Run Mode\" is ") + QString::number(RunMode)
            + QStringLiteral(", an application mode; set a service mode (2 to 4) or start pxserver without SERVICE");
        std::fprintf(stderr, "pxserver: %s\n", qPrintable(text));
        if (QDir().mkpath(Paths::logsFolder()))
            AppendErrorLogFile(text);
        return ServiceShell::ExitWrongRunMode;
    }
    case RunModeStart::ApplicationInServiceMode:
        std::fprintf(stderr, "pxserver: \"Run Mode\" is %d, a service mode: start it through the service manager\n", RunMode);
        return 1;
    case RunModeStart::Allowed: break;
    }
    ServiceMode = startedAsService;
    if (ServiceMode)
        ServiceShell::MirrorEventsToSystemLog();
    return std::nullopt;
}

// One server per installation. Only the instance that holds the lock clears
// the scratch files: those of a server already running (uploads arriving,
// its answer copy) are never touched by a second start.
bool takeInstanceLock()
{
    g_instance = std::make_unique<InstanceLock>(Paths::installRoot() + QStringLiteral("/ParlorixMutex.lock"));
    if (g_instance->acquire() != InstanceLock::Result::Acquired) {
        AppendErrorLogFile(QStringLiteral("Load abort #2: Parlorix is already running"));
        std::fprintf(stderr, "pxserver: Parlorix is already running in %s\n", qPrintable(Paths::installRoot()));
        return false;
    }
    DeleteTempFiles();
    return true;
}

// Without [WebServer] Active the internal web server is off and requests
// come only through the Link: a file that lost the section would otherwise
// leave the server running without a word and without a port. Nothing when
// the value is there (Active=0 is a choice). Asked before the settings are
// read, which may add the section's folders.
std::optional<QString> webServerOffByMissingValue()
{
    const QString web = Registry::SubKey(QStringLiteral("WebServer"));
    if (ValueExists(web, QStringLiteral("Active")))
        return std::nullopt;
    const QString what = KeyExists(Registry::MainKey, QStringLiteral("WebServer"))
        ? QStringLiteral(" has no value Active in its [WebServer] section")
        : QStringLiteral(" has no [WebServer] section");
    return QStringLiteral("The settings file ") + Registry::file() + what
        + QStringLiteral(": the internal web server is off, and requests are taken only through the Link from an "
                         "outside web server");
}

// The keys the server made on first use ([Security] CookieKey, MailKey): a
// damaged one would be replaced silently, ending every kept login or leaving
// the queued mail's sealed passwords unreadable. The first damaged one.
std::optional<QString> damagedKey()
{
    if (std::optional<QString> why = CookieKeyFault())
        return why;
    return MailQueue::SealKeyFault();
}

// A start without a settings file makes it (RegistryStart's first writes)
// with the defaults, which leave the internal web server off: said in place
// of the missing [WebServer] section it would otherwise name.
QString missingSettingsFileText()
{
    const QString file = QStringLiteral("The settings file ") + Registry::file();
    const QString off = QStringLiteral(": the internal web server is off, and requests are taken only through the Link "
                                       "from an outside web server");
    if (QFileInfo::exists(Registry::file()))
        return file + QStringLiteral(" was missing and was created with the defaults") + off;
    return file + QStringLiteral(" is missing and could not be created") + off;
}

void sayOnStart(const QString& text)
{
    std::fprintf(stderr, "pxserver: %s\n", qPrintable(LogFormat::OneLine(text)));
    std::fflush(stderr);
    LogEvent(text);
}

// Ends the start on a settings file or value that it cannot use: one line on
// standard error (the journal under systemd), in error.log and in the event
// log, and nothing more is read or written.
void refuseSettings(const QString& why)
{
    std::fprintf(stderr, "pxserver: %s\n", qPrintable(LogFormat::OneLine(why)));
    std::fflush(stderr);
    WriteErrorLog(why);
    LogEvent(why);
}

// The event log's first lines, once the settings file is known to be sound.
void announceStart(const QString& logs)
{
    if (ValueExists(Registry::MainKey, QStringLiteral("PerfLog")))
        oLogs->AddLog(QStringLiteral("timing.log"), logs + QStringLiteral("/timing.log"));
    LogEvent(ProductTitle() + QStringLiteral(" started"));
}

// "REPAIR" on the command line repairs the database and ends the run.
bool repairIfAsked(const QString& commandLine)
{
    if (!commandLine.contains(QStringLiteral("REPAIR"), Qt::CaseInsensitive))
        return false;
    const QString result = CDatabase::Repair(Paths::programFolder() + QStringLiteral("/PARLORIX.DB"));
    LogEvent(result);
    std::printf("%s\n", qPrintable(result));
    return true;
}

// The database, the first administrator of a fresh installation and the
// catalogue. False when the store cannot be opened (OpenDB has logged why).
bool loadData(CShellWindows& windows)
{
    windows.SetSplashStatus(QStringLiteral("Opening database..."));
    oDatabase = new CDatabase;
    if (!oDatabase->OpenDB())
        return false;
    CreateFirstAdministrator();

    StartupServerPort = WebServerActive ? WebServerPort : 80;
    windows.SetSplashStatus(QStringLiteral("Loading data into cache..."));
    // Conferences register their chat channels as the catalogue loads them.
    InstallConfRoomChannels();
    oCatalog = new CParlorix;
    FinishInterruptedDeletions();
    PostingStart();
    // Bodies saved before the body search index existed go in while the
    // server already serves; searches read the files until then.
    BuildBodySearchIndex(QCoreApplication::instance());
    KeyDelete(QStringLiteral("SOFTWARE\\Quenmark"), QStringLiteral("Parlorix Mailer"));
    return true;
}

// Without the internal web server, requests come from an outside web
// server's connector through the Link; they are served once the event loop
// runs.
void startLink(CLink& link, RequestEngine& engine)
{
    if (WebServerActive)
        return;
    link.setDeferredRequestHandler([&engine](const QString& request, CLink::Reply reply) {
        engine.LinkReceivedRequest(request, std::move(reply));
    });
    if (link.StartServer())
        g_link = &link;
    else
        WriteErrorLog(QStringLiteral("Could not open the Link channel \"ParlorixLink\""));
}

// The internal web server with the settings' properties. False when it is
// active and its port cannot be opened (said in the error log and on stderr).
bool openWebServer(InternalWebServer& web, RequestEngine& engine, const QString& logs)
{
    if (!WebServerActive)
        return true;
    web.setRootDirectory(Paths::installRoot() + QStringLiteral("/HTML"));
    web.setEnableFileUpload(true);
    web.setUploadDirectory(Paths::workFolder());
    web.setOverwriteExistingFiles(true);
    web.setEnableLog(WebServerTracing);
    if (WebServerTracing)
        web.setLogFileName(logs + QStringLiteral("/webserver.log"));
    if (ContentTypes != QLatin1String("0"))
        web.setContentTypes(ContentTypes);
    web.setPort(quint16(WebServerPort));
    web.setAuthRealm(SecurityRealm);
    web.setMaxBodyBytes(WebServerMaxBody);
    web.setHeaderTimeoutMs(WebServerHeaderTimeout * 1000);
    // Every client behind a reverse proxy shares its address: the
    // per-address limit does not count the proxies.
    QList<QHostAddress> proxies;
    for (const QString& text : std::as_const(TrustedProxies))
        if (QHostAddress a(text); !a.isNull())
            proxies << a;
    web.setUnlimitedAddresses(proxies);
    web.setRequestHandler([&engine](WebRequestContext& ctx) { engine.HandleWebRequest(ctx); });
    if (web.Open() != 0) {
        const QString text = QStringLiteral("Could not open internal web server at port ") + QString::number(WebServerPort)
            + QStringLiteral(". Port could be in use, or TCP/IP may be non-existent.");
        WriteErrorLog(text);
        std::fprintf(stderr, "pxserver: %s\n", qPrintable(text));
        return false;
    }
    g_web = &web;
    return true;
}

void installSignalHandlers(UnixSignals& unixSignals, ServerStatus& window)
{
    unixSignals.on(SIGTERM, [](int) { ServerShutdown(); });
    unixSignals.on(SIGINT, [](int) { ServerShutdown(); });
    unixSignals.on(SIGUSR1, [&window](int) { ServiceShell::Pause(window); });
    unixSignals.on(SIGUSR2, [&window](int) { ServiceShell::Continue(window); });
}

// The mail worker, which pages hand their mail and deferred statements to
// from now on, with its daily runs and the list mail that pxSMTP spooled.
void connectMailWorker(CWorker& worker, CDailyMail& dailyMail, InboxPickup& inboxPickup)
{
    pxWorker = &worker;
    worker.SetNotificationRun([&dailyMail] { dailyMail.SendNotifications(); });
    worker.SetDigestRun([&dailyMail] { dailyMail.SendDigests(); });
    // A daily run that the last stop cut short goes on.
    dailyMail.ResumeInterrupted();
    // Mail for the lists that pxSMTP spooled: one message a tick.
    worker.SetInboxCheck([&inboxPickup] { inboxPickup.CheckInBox(); });
    SetListMailHandler([](const ListMail& m) {
        return pxWorker
            && pxWorker->AddMail(m.subject, m.sender, m.text, m.replyTo, m.forumId, m.boardId, m.msgId, m.listName,
                                 m.readOnly);
    });
    SetDeferredStatementHandler([](DeferredWrite write) {
        if (pxWorker)
            pxWorker->AddDeferred(std::move(write));
        else if (oDatabase)
            write(*oDatabase);
    });
    SetReadCountHandler([](qint32 msgId) {
        if (pxWorker)
            pxWorker->AddReadCount(msgId);
        else if (oDatabase)
            AddTimesRead(*oDatabase, msgId, 1);
    });
    SetReminderQueue([](qint32 userId, const QString& temporaryPassword) {
        if (!pxWorker)
            return false;
        return pxWorker->AddReminder(userId, temporaryPassword);
    });
    SetWelcomeQueue([](qint32 userId, const QString& password) {
        if (pxWorker)
            pxWorker->AddWelcome(userId, password);
    });
    SetScriptMailHandler([](const QString& from, const QString& to, const QString& cc, const QString& bcc,
                            const QString& subject, const QString& body) {
        if (pxWorker)
            pxWorker->AddScriptMail(from, to, cc, bcc, subject, body);
    });
    SetDailyMailRunHook([] {
        if (pxWorker)
            pxWorker->EnableTimerNotify();
    });
}

// After the event loop: nothing hands work to the objects Main made.
void disconnectAfterRun()
{
    SetListMailHandler(nullptr);
    SetDeferredStatementHandler(nullptr);
    SetReadCountHandler(nullptr);
    SetReminderQueue(nullptr);
    SetWelcomeQueue(nullptr);
    SetScriptMailHandler(nullptr);
    SetDailyMailRunHook(nullptr);
    pxWorker = nullptr;
    g_web = nullptr;
    g_link = nullptr;
    g_window = nullptr;
}

}   // namespace

int Main(int argc, char** argv)
{
    prepareProcess();
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const QString commandLine = args.join(QLatin1Char(' ')).trimmed();

    ServerRunning = true;
    ServiceMode = false;
    DebugCommandLine = commandLine == QLatin1String("-debug");
    // "-install" and "-uninstall" write or remove the service unit and end here.
    if (int code = 0; ServiceShell::HandleCommandLine(args.join(QLatin1Char(' ')), &code))
        return code;

    const std::unique_ptr<QCoreApplication> app = makeApplication(argc, argv);
    if (const std::optional<int> code = refusedByRunMode(commandLine))
        return *code;

    // The logs folder comes first: every later failure is reported there.
    const QString logs = Paths::logsFolder();
    if (!QDir().mkpath(logs)) {
        std::fprintf(stderr, "pxserver: cannot create the logs folder %s\n", qPrintable(logs));
        return 2;
    }
    if (!takeInstanceLock())
        return 1;

    CShellWindows windows;
    windows.ShowSplash();
    windows.SetSplashStatus(QStringLiteral("Loading ") + ProductTitle().mid(9) + QStringLiteral("..."));
    oLogs = OpenServerLogs(logs);
    if (const std::optional<QString> why = Registry::checkFile()) {
        refuseSettings(*why);
        return ServiceShell::ExitBadSettings;
    }
    announceStart(logs);
    if (repairIfAsked(commandLine))
        return 0;
    if (const std::optional<QString> why = damagedKey()) {
        refuseSettings(*why);
        return ServiceShell::ExitBadSettings;
    }
    const bool settingsFileMissing = !QFileInfo::exists(Registry::file());
    const std::optional<QString> webServerOff = webServerOffByMissingValue();
    if (QString why; !RegistryStart(&why)) {
        refuseSettings(why);
        return ServiceShell::ExitBadSettings;
    }
    // From here on the running server writes only into a file it can read.
    Registry::setWritesNeedTheFile(true);
    if (settingsFileMissing)
        sayOnStart(missingSettingsFileText());
    else if (webServerOff)
        sayOnStart(*webServerOff);
    FixRequestRoute();
    if (!loadData(windows))
        return 1;

    ServerStatus window;
    g_window = &window;
    RequestEngine engine({[&window] { window.BusyMore(); }, [&window] { window.BusyLess(); }});
    // The stop runs once the request that asked for it has been answered:
    // shutting down tears down the web server, the catalogue and the logs
    // that request is still using.
    SetServerStopHook([] { QTimer::singleShot(0, [] { ServerShutdown(); }); });
    InstallTemplateScripts();
    windows.Attach(window);
    windows.ApplyRunMode();

    CLink link(CLink::Role::Server, QStringLiteral("ParlorixLink"));
    startLink(link, engine);
    InternalWebServer web;
    if (!openWebServer(web, engine, logs))
        return 1;
    UnixSignals unixSignals;
    installSignalHandlers(unixSignals, window);

    // Last step: the mail worker.
    CWorker worker;
    CDailyMail dailyMail(worker);
    InboxPickup inboxPickup;
    connectMailWorker(worker, dailyMail, inboxPickup);
    CHousekeeping housekeeping(window);
    housekeeping.setTickInterval(HousekeepingTickFromEnvironment());
    housekeeping.Start();

    windows.CloseSplash();
    ServiceShell::FollowCaption(window);
    ServiceShell::NotifyReady();
    Async::favourLoopThread();
    const int code = app->exec();
    // Work handed to the pools (a mailed body's filtering, a zip, a hash)
    // may still run: let it end before the store closes and the process's
    // static tables go, which such work still reads. Its results are not
    // wanted any more; the bound keeps a stop from hanging on a long job.
    if (!Async::waitForIdle(10000))
        WriteErrorLog(QStringLiteral("Stopped with background work still running after 10 s"));
    disconnectAfterRun();
    return code;
}
