#pragma once
#include "RequestContext.h"

class WebRequest;

#include <QString>
#include <QStringList>

// The two routes by which a request arrives, turned into one picture of the
// request in its context: the Windows CGI 1.3 profile file that an outside
// web server writes, and the internal web server's request (ctx.web). Also
// the form field lookups and text decoders every page uses.
//
// Files named by a profile file (the profile file itself, "Content File",
// "Output File", "Form External" and "Form File" paths) are accepted only
// inside the spool folder: the setting "CGI Spool" of the WebServer key, or
// the program's work folder when that setting is missing or 0. A "\" becomes
// "/", a leading drive letter "X:" is dropped and a relative path is taken
// relative to the spool folder.

// A path named by a profile file, or the location of the profile file
// itself, as a path inside the spool folder by the rules above; "" when it
// is empty or lies outside.
QString CgiSpoolPath(const QString& raw);

// Windows CGI route: reads the profile file named by the first argument of
// ctx.commandLine into the request variables and the form-field store.
// Failures are logged as "InitializeCGI" (or "GetFormTuples" while reading the
// form sections) and end the reading; what was read so far stands.
void InitializeCGI(RequestContext& ctx);

// Internal route: fills the request variables from the web server's request
// `web`, which the context keeps (ctx.web) for the form fields; `path` is the
// request path as received (it is URL-decoded here).
void InitializeInternal(RequestContext& ctx, const WebRequest& web, const QString& path);

// The value of `key` in `section` of the current profile file, "" when the
// file, section or key is missing. With an empty key: the names of the keys
// of the section, each followed by a NUL character. The file is read once per
// request.
QString GetProfile(const RequestContext& ctx, const QString& section, const QString& key);

// A submitted form field: from the internal web server when it is in use (as
// it gives the first value), else from the profile file's fields (first key
// equal to the name ignoring case, value trimmed). "" when absent; never fails.
QString GetFormField(const RequestContext& ctx, const QString& name);
// Whether the request holds the field. With the internal web server a field
// sent empty counts as absent; in the profile file it is present.
bool FormFieldPresent(const RequestContext& ctx, const QString& name);
// Every value of a field in submission order, untrimmed. In the profile file
// a field sent several times appears as "name", "name_1", "name_2", ...; keys
// equal to the name or to the name, "_" and a number are taken.
QStringList GetFormFieldValues(const RequestContext& ctx, const QString& name);

// Percent-decoding: "%%" gives "%", "%XX" a byte; runs of bytes are read as
// UTF-8 (a byte that is not part of a valid sequence is read as Latin-1). A
// "%" without two hexadecimal digits after it is kept as it stands; "+" is
// kept (see DecodePlusSigns). A text without "%" is returned unchanged.
QString UrlDecode(const QString& text);
// The character whose code is the two hexadecimal digits (Latin-1 above 127).
// Throws a RuntimeError (13, type mismatch) when `two` is not two hex digits.
QString HexToChar(const QString& two);
// Replaces every "+" of `text` by a blank, in place, and returns the result.
QString DecodePlusSigns(QString& text);

// Cuts ctx.commandLine at runs of blanks into ctx.args: at most nine
// arguments, the ninth holding the rest of the line. Returns their number;
// 0 for an empty command line (the arguments are then left as they were).
int SplitCommandArgs(RequestContext& ctx);

// Section readers of the profile file, in the order InitializeCGI runs them.
void ReadAcceptTypes(RequestContext& ctx);    // [Accept], at most 100 entries
void ReadExtraHeaders(RequestContext& ctx);   // [Extra Headers], at most 100; sets ctx.cookie
// [Form Literal] and [Form External] (100 together), [Form Huge] (16) and
// [Form File] (16). Failures are logged as "GetFormTuples" and end the reading.
void GetFormTuples(RequestContext& ctx);
// Fills `tuple` (all but the key) from a "Form File" value:
// "[path] length content-type transfer-encoding [client name]". Throws a
// RuntimeError for a malformed value or a path outside the spool folder.
void ParseFileTuple(const QString& value, FileTuple& tuple);

// One line of the answer: the text and CR LF.
void OutputLine(RequestContext& ctx, const QString& text);
// Replaces the answer written so far by "204 No Response".
void SendNoResponse(RequestContext& ctx);
// Replaces the answer written so far by a plain "404 Not Found", as the
// internal web server answers for a file it does not have.
void SendNotFound(RequestContext& ctx);
