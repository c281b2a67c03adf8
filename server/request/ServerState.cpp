/*
 * Keeps one process-wide pause flag, false until set, behind two functions.
 */
#include "ServerState.h"

namespace {
bool serverPaused = false;
}

bool IsServerPaused() { return serverPaused; }

void SetServerPaused(bool paused) { serverPaused = paused; }
