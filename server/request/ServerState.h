#pragma once

// Whether the server is paused. While it is, every request gets the offline
// page and nothing else of it runs. The shell sets it from the pause and
// continue commands (the service signals and the window's menu).
bool IsServerPaused();
void SetServerPaused(bool paused);
