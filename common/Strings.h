#pragma once
#include "KeyedCollection.h"
#include <QString>
#include <QVariant>

// Text helpers used by every subsystem. Positions count from 1. Helpers
// whose first argument is a non-const reference change the caller's text
// as well as returning the result.

// The same as text.indexOf(find, from, Qt::CaseInsensitive), faster for
// the usual short ASCII tags: only places whose first two characters can
// match are compared, eight places at a time where the processor allows.
qsizetype IndexOfIgnoringCase(QStringView text, QStringView find, qsizetype from = 0);

// Replaces every occurrence of `find` (letter case ignored) by `replacement`;
// the inserted text is never searched again. An empty `find` leaves the text
// unchanged.
QString ReplaceStr(QString& text, const QString& find, const QString& replacement);
// Same with any value used as text (numbers, dates, fields). A value that
// cannot be turned into text (null) is reported as "ReplaceStr" and gives
// the empty text; the caller's text keeps the replacements made so far.
QString ReplaceStrValue(QString& text, const QString& find, const QVariant& replacement);
inline QString ReplaceStr(QString& text, const QString& find, const char* replacement)
{ return ReplaceStr(text, find, QString::fromUtf8(replacement)); }
inline QString ReplaceStr(QString& text, const QString& find, qint64 replacement)
{ return ReplaceStr(text, find, QString::number(replacement)); }
inline QString ReplaceStr(QString& text, const QString& find, int replacement)
{ return ReplaceStr(text, find, QString::number(replacement)); }

// Reads the quoted attributes of the first tag that starts with `tagStart`
// into `attributes` and reduces the tag to `tagStart` + ">".
void ParseTag(QString& tmpl, const QString& tagStart, KeyedCollection<QString>& attributes);

// Turns http, https, ftp, news and mailto addresses written as scheme "://"
// outside tags into links (and image addresses into images).
QString AutoLinkUrls(QString& text, bool activeLinks, bool activeImages);

// A new random password from the settings "TempPassLen" (10 when missing or
// 0, never below MinTempPasswordLength) and "TempPassCharSet" of the "Email"
// subkey. Never empty: throws RuntimeError when it cannot be made.
constexpr int MinTempPasswordLength = 8;
QString MakeTempPassword();
QString RandomCharOf(const QString& set);
QString MakeAlias(const QString& text);
QString ExtractEmailAddress(QString& text);
QString StripParentRefs(QString& text);
QString BoolDigit(bool flag);
QString EncodeSpaces(const QString& text);
QString EscapeAngles(QString& text);
bool StartsUpper(const QString& text);
bool StartsLower(const QString& text);
bool StartsLetter(const QString& text);
QString CleanInput(const QString& text);
QString QuotesToApostrophes(const QString& text);
QString TrimTrailingNewlines(QString& text);
QString SpacesToPlus(const QString& text);
QString TrimTrailingCrLf(QString& text);
QString ReplaceSpan(const QString& text, int start, int length, const QString& replacement);

// HTML escaping for page text and attribute values ("&", "<", ">", '"', "'").
QString HtmlEscape(const QString& text);
