#include "ShellState.h"

bool IsNT = true;
bool ServiceMode = false;
quint8 RunMode = 0;
QString ProductTitle;
bool ChatServerStarted = false;
bool DebugCommandLine = false;
