#pragma once
#include <QStringList>

// The life of the pxserver process: Main starts it in order and returns the
// exit code of its event loop; ServerShutdown ends it in order.
int Main(int argc, char** argv);

// Whether the run mode of the settings allows a start with or without the
// command word "SERVICE": a service mode (2 to 4) runs only under the
// service manager, an application mode (0 or 1) never does.
enum class RunModeStart { Allowed,
                          ServiceInApplicationMode,
                          ApplicationInServiceMode };
RunModeStart CheckRunModeStart(quint8 runMode, bool startedAsService);

// Ends the event loop after closing what start-up opened; a nested call
// returns at once.
void ServerShutdown();

// Creates the first system administrator, its board and its rights from the
// settings subkey "Temp" that the installation leaves, then deletes the subkey.
void CreateFirstAdministrator();

// Settles the event dispatcher and the allocator for a server that opens
// and closes many connections; call before the application object exists.
void TuneForManyConnections();

// Deletes the scratch files: program folder "*.tmp", "work/*.txt" and
// "work/temp.*"; a file that cannot be deleted is skipped.
void DeleteTempFiles();

class CLogs;
// The server's logs in `folder`: the event log "parlorix.log", "error.log"
// and "smtp.log", each moved aside at 10 MB (see LogRotation.h).
CLogs* OpenServerLogs(const QString& folder);

// Appends one line in the "error.log" format straight to the file, for the
// moments before the logs exist.
void AppendErrorLogFile(const QString& text);
