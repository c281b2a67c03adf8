#pragma once
#include <QString>

// Text files of the installation: whole-file reading, scratch-file names in
// the work folder and excerpts of message bodies.

// The whole file as text (UTF-8); "" when it is missing. A read error is
// reported as "<path> [<logicalPath>] ReadFile-2" and gives "".
QString ReadFile(const QString& path, const QString& logicalPath = QString());
bool DxFileExists(const QString& path);
QString StripParentRefs(QString& text);

// An unused scratch-file name of 8 characters, a digit, "C" and six digits
// (e.g. "4C715203"), drawn from a secure random source; no file of the work
// folder starts with it. "" on failure (reported as "GetMsgFileName").
QString GetMsgFileName();

// Looks for `search` in a message body file: "" when absent, "~" when found
// and no excerpt is wanted, else about 80 characters around the first hit
// with angle brackets escaped and the hit underlined.
QString SearchExcerpt(const QString& bodyPath, const QString& search, bool excerpt);
