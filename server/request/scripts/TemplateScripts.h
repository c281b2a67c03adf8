#pragma once
#include "ScriptObjects.h"

#include <QString>

class CGI;

// Template scripts: the "<px-script" blocks of a template.
//
// A block tag names a script file by "file" (a full path, used as written)
// or "virtual" (a path below the program folder; "/" and "\" both separate,
// and the path must stay inside that folder). "file" wins when both are
// given; a tag with neither runs the previous block's file again. The file
// is read like a template (frame, role and script blocks resolved, macros
// not expanded), its code handed to the script host in the language of the
// settings value "Language", and its function "Main" run with the objects
// user, client, request, server, form, board and response.
//
// Each block's output (what its Main sent to `response`, which starts empty
// for every block) takes the place of its own tag. Output is never searched
// for further blocks, so the processing always ends. A script file that
// does not exist shows a red "File not found" text in place of its tag and
// ends the processing, leaving later tags as they are. After each block the
// profile fields the script changed (bio, city, state, country, digest,
// email, firstName, lastName, signature) are cleaned, cut to their column
// sizes and written to the user's Users row and the requesting user.
//
// A script's failure (syntax, run-time error, a member's error, no Main,
// running past the time limit, an unknown language) ends the processing
// with the scripting error page; any other failure with the request error
// page ("PX_Script"). The time limit is the settings value "ScriptTimeout"
// in seconds, 2 when it is missing or not a positive number.
void PX_Script(CGI& cgi, QString& text);

// Makes PX_Script the template reader's script runner (RunTemplateScripts).
void InstallTemplateScripts();
