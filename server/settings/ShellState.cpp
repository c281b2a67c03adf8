/*
 * Holds the process-wide flags, which begin as a running, non-service application.
 */
#include "ShellState.h"
#include "common/Version.h"

bool ServerRunning = true;
bool ServiceMode = false;
quint8 RunMode = 0;
bool ChatServerStarted = false;
bool DebugCommandLine = false;

QString ProductTitle() { return Version::productTitle(); }
