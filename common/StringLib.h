#pragma once
#include <QByteArray>
#include <QString>

// The string and file routines that every program calls: case-insensitive
// find, find last, substring, trim, clean-up, word-wrap and quoted-printable
// decoding. Positions count from 1; none of them fails on an empty text.

// Position of the first occurrence of `sought` at or after `start`, letter
// case ignored; 0 when there is none (or `sought` is empty).
int VFind(int start, const QString& text, const QString& sought);
// Position of the last occurrence of `sought` in the whole text; 0 when none.
int VFindLast(const QString& text, const QString& sought);
// `length` characters of `text` from `start`; shorter at the end; -1 = rest.
QString VSubstr(const QString& text, int start, int length);
// `text` without its leading and trailing blanks (spaces, tabs, CR, LF, NUL).
QString VTrim(const QString& text);
// `text` cleaned for showing in a page or a mail: control characters other
// than tab, CR and LF removed, runs of CR/LF normalised to CR LF.
QString VCleanUp(const QString& text);
// Splits `text` into lines of at most `width` characters at blanks; a word
// longer than `width` is broken. Existing line breaks are kept.
QStringList VWordWrap(const QString& text, int width);
// Undoes the quoted-printable transfer encoding (RFC 2045): "=XX" escapes
// and soft line breaks. A malformed escape is kept as it stands.
QByteArray VDecodeQuotedPrintable(const QByteArray& text);
// Same on text: decoded bytes are read as UTF-8 (Latin-1 when not valid).
QString VDecodeQuotedPrintable(const QString& text);

bool DxFileExists(const QString& path);
// Every occurrence of `sought` replaced by `replacement`, letter case kept
// (exact match); an empty `sought` gives the text unchanged.
QString DxReplaceStr(const QString& text, const QString& sought, const QString& replacement);
