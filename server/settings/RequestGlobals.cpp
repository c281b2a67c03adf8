/*
 * Defines the per-request variables, starting with no board and cookie login.
 */
#include "RequestGlobals.h"

quint8 CurrentBoardId = 0;
QString CurrentBoardAlias;
QString HTMLDir;
bool HeaderSent = false;
quint8 PX_AuthMode = 0;
bool IsGuest = false;
QString CGI_RemoteAddress;
QString CGI_AuthUser;
QString CGI_AuthPass;
