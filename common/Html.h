#pragma once
#include "KeyedCollection.h"
#include <QString>

// HTML in pages and in user text: escaping, the attributes of a template
// tag, links made from addresses, and script defused.

// HTML escaping for page text and attribute values ("&", "<", ">", '"', "'").
QString HtmlEscape(const QString& text);
// The same, appended to `out`.
void AppendHtmlEscaped(QString& out, QStringView text);
// The same in two steps, for text written straight into room made ahead:
// the length of the escaped text, then its characters written at `to`
// (returns where they end). Latin-1 text is escaped as its code points;
// written as bytes, the bytes other than those escaped stay as they are, so
// UTF-8 text comes out as UTF-8.
qsizetype HtmlEscapedLength(QStringView text);
qsizetype HtmlEscapedLength(QLatin1StringView text);
char16_t* WriteHtmlEscaped(char16_t* to, QStringView text, qsizetype escapedLength);
char16_t* WriteHtmlEscaped(char16_t* to, QLatin1StringView text, qsizetype escapedLength);
char* WriteHtmlEscaped(char* to, QLatin1StringView text, qsizetype escapedLength);
QString EscapeAngles(QString& text);
// A text as the content of a text area: escaped, and with a line break in
// front when it begins with one, since a browser drops the line break that
// directly follows the opening tag.
QString TextAreaText(const QString& text);

// Reads the quoted attributes of the first tag that starts with `tagStart`
// into `attributes` and reduces the tag to `tagStart` + ">".
void ParseTag(QString& tmpl, const QString& tagStart, KeyedCollection<QString>& attributes);

// Turns http, https, ftp, news and mailto addresses written as scheme "://"
// outside tags into links (and image addresses into images).
QString AutoLinkUrls(QString& text, bool activeLinks, bool activeImages);

// Defuses script in user text, ignoring letter case and repeating each step
// until its pattern is gone: "<script" → "(script", "</script>" → "(/script)",
// "alert (", "alert(", "prompt (", "prompt(" removed, "<px-script" → "(px-script".
QString NeutraliseScript(QString& text);
