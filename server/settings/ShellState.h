#pragma once
#include <QString>
#include <QtGlobal>

// Process-wide state of pxserver that outlives every request. One thread
// reads and writes it.

// Set at start, cleared by the shutdown so that no window refuses to close
// any more.
extern bool ServerRunning;
// Running under the service manager: windows refuse to close, the pause and
// exit menu items are hidden, the admin shutdown command is refused.
extern bool ServiceMode;
// "Run Mode": 0 application with tray icon, 1 application with minimised
// window, 2 service hidden, 3 service with tray icon, 4 service minimised.
extern quint8 RunMode;
// "Quenmark Parlorix " and the version, as the three programs all name
// themselves (Version::productTitle()).
QString ProductTitle();
// The external chat server program was found and started.
extern bool ChatServerStarted;
// The server was started with the command line "-debug" (exactly): pages
// that fail write what was submitted (never a password) to the activity log.
extern bool DebugCommandLine;
