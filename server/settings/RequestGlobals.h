#pragma once
#include <QString>
#include <QtGlobal>

// State of the request being served, shared by the request engine, the pages
// and the domain objects. The process serves one request at a time; outside a
// request these hold what the last one left.

extern quint8 CurrentBoardId;      // the board the request works on, 0 for none
extern QString CurrentBoardAlias;  // its alias, "" until the board is known
extern QString HTMLDir;            // template folder of the request, ending in "/"
extern bool HeaderSent;            // the status and header lines are written
// 0 cookie login, 1 browser authentication, 2 no login, 3 password reminder.
extern quint8 PX_AuthMode;
extern bool IsGuest;               // the request's user is the guest

// Request variables the domain objects read.
extern QString CGI_RemoteAddress;  // the client's address
extern QString CGI_AuthUser;       // the user name the request authenticated with
extern QString CGI_AuthPass;       // its password; never logged or shown
