#pragma once
#include <QString>
#include <QStringView>

class CGI;

// This board's address of a command, as a page writes it into a link or a
// form: ScriptPath, the request's program name, "/~" and the alias of the request's board
// (percent-encoded), then "/" and `command` with its query ("read?5,2"),
// what "/PARLORIX/$PRLX.EXE/~<PX-BOARDALIAS>/read?5,2" becomes in a
// template. Naming the board keeps the link on it when another board was
// opened meanwhile in another tab (the board cookie then names that one).
// Without `command`, the address of the board itself, without the "/".
// A request without a board gets the address without "/~alias".
QString BoardAddress(const CGI& cgi, QStringView command = {});

// This board's address of a stored attachment (its location, "/upload/"
// and the file name): the download then checks the rights of the board
// whose page showed the link, whatever board the cookie names by then.
QString AttachmentAddress(const CGI& cgi, const QString& location);
