#include "ShellState.h"

bool ServerRunning = true;
bool ServiceMode = false;
quint8 RunMode = 0;
QString ProductTitle;
bool ChatServerStarted = false;
bool DebugCommandLine = false;
