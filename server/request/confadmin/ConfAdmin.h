#pragma once
#include <QString>

class CGI;

// The conference administration pages: creating a conference with its
// moderators ("ADDCONFERENCE"), its settings form ("CONFEDIT") and saving
// that form ("CONFEDITSAVE"). Each page checks the requesting user's rights
// first and answers "204 No Response" to anybody without them.
void AddConference(CGI& cgi);
void PX_ConfEdit(CGI& cgi);
void PX_ConfEditSave(CGI& cgi);

// The first conference of a fresh installation: "General" on board 1, made
// by `creatorId` (the first system administrator), through the same checks
// and store as the creation page. Runs before the catalogue is loaded, so
// the catalogue finds it. Does nothing when board 1 already has a
// conference; failures are logged. Returns the new conference id, 0 when
// none was made.
qint32 CreateFirstConference(qint32 creatorId);
