#pragma once
#include <QString>

class ServerStatus;

// The service side of pxserver. Under systemd the program runs as
// "pxserver SERVICE" from the unit "parlorix.service": it reports READY once
// start-up is complete, its caption as STATUS while it runs and STOPPING when
// it shuts down. SIGUSR1 pauses it and SIGUSR2 continues it; those two are
// written to syslog as the service's own events. "-install" and "-uninstall"
// write and remove the unit file and end the process.
namespace ServiceShell {

inline constexpr const char* UnitName = "parlorix.service";
inline constexpr const char* DisplayName = "Parlorix";
// Exit status of a start that the settings forbid or that cannot use them (a
// service start of an application run mode, a damaged settings file, a value
// out of range): the unit does not restart on it, since another try would
// end the same way (EX_CONFIG).
inline constexpr int ExitBadSettings = 78;
inline constexpr int ExitWrongRunMode = ExitBadSettings;

enum class Command { None,
                     Install,
                     Uninstall };
// Only the exact command lines "-install" and "-uninstall" count; anything
// else on the line means an ordinary start.
Command ParseCommand(const QString& commandLine);

// Folder of the unit file: $PARLORIX_UNIT_DIR, else /etc/systemd/system.
QString UnitFolder();
QString UnitPath();
// The account the service runs as: $PARLORIX_SERVICE_USER, else the user
// running the installation.
QString ServiceUser();
// The unit text for a program folder (holding pxserver) and the installation
// root (the working directory).
QString UnitText(const QString& programFolder, const QString& installRoot, const QString& user);

// Writes the unit for the running installation and prints the commands that
// enable it; on failure prints "Parlorix service failed to install" with the
// reason. True when written.
bool Install();
// Removes the unit; a unit that is not there is not a failure.
bool Uninstall();
// Handles "-install" / "-uninstall": true when the command line was one of
// them, with the process's exit code in *exitCode.
bool HandleCommandLine(const QString& commandLine, int* exitCode);

// Notifications to the service manager; each does nothing outside service
// mode or when the process was not started by systemd.
void NotifyReady();
void NotifyStopping();
void NotifyStatus(const QString& caption);
// Keeps STATUS= in step with the window's caption (in service mode), told
// once the event loop turns and only when it changed.
void FollowCaption(ServerStatus& window);

// The service manager's pause and continue requests: the server's pause
// operations, then the event entry (error 109 "Service paused",
// information 110 "Service continued").
void Pause(ServerStatus& window);
void Continue(ServerStatus& window);

// One entry in the system log under "pxserver"; type 1 error, 2 warning,
// anything else information.
// Every event-log line also goes to the system log (service mode).
void MirrorEventsToSystemLog();
void WriteEventLog(int type, int id, const QString& text);

}
