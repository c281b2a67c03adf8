#pragma once
#include <QString>
#include <QStringList>
#include <QVariant>

// Plain text operations used by every program: case-insensitive finding and
// replacing, substrings, trimming, clean-up, word-wrap and the small
// conversions the templates and forms need. Positions count from 1; none of
// them fails on an empty text. Helpers whose first argument is a non-const
// reference change the caller's text as well as returning the result.

// The same as text.indexOf(find, from, Qt::CaseInsensitive), faster for
// the usual short ASCII tags: only places whose first two characters can
// match are compared, eight places at a time where the processor allows.
qsizetype IndexOfIgnoringCase(QStringView text, QStringView find, qsizetype from = 0);

// Replaces every occurrence of `find` (letter case ignored) by `replacement`;
// the inserted text is never searched again. An empty `find` leaves the text
// unchanged.
QString ReplaceStr(QString& text, const QString& find, const QString& replacement);
inline QString ReplaceStr(QString& text, const QString& find, const char* replacement)
{
    return ReplaceStr(text, find, QString::fromUtf8(replacement));
}
inline QString ReplaceStr(QString& text, const QString& find, qint64 replacement)
{
    return ReplaceStr(text, find, QString::number(replacement));
}
inline QString ReplaceStr(QString& text, const QString& find, int replacement)
{
    return ReplaceStr(text, find, QString::number(replacement));
}
// Every occurrence of `sought` replaced by `replacement`, letter case kept
// (exact match); an empty `sought` gives the text unchanged.
QString DxReplaceStr(const QString& text, const QString& sought, const QString& replacement);
QString ReplaceSpan(const QString& text, int start, int length, const QString& replacement);

// Position of the first occurrence of `sought` at or after `start`, letter
// case ignored; 0 when there is none (or `sought` is empty).
int VFind(int start, const QString& text, const QString& sought);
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

QString MakeAlias(const QString& text);
QString BoolDigit(bool flag);
QString EncodeSpaces(const QString& text);
QString SpacesToPlus(const QString& text);
bool StartsUpper(const QString& text);
bool StartsLower(const QString& text);
bool StartsLetter(const QString& text);
QString CleanInput(const QString& text);
QString QuotesToApostrophes(const QString& text);
QString TrimTrailingNewlines(QString& text);
QString TrimTrailingCrLf(QString& text);

// Whether the text holds an invisible formatting character (Unicode
// category Cf: zero-width spaces and joiners, direction marks, overrides
// and isolates, the byte-order mark, tags): such a character makes a login
// or a name look like another, or turns the text around it, and none is
// allowed there.
bool HoldsInvisible(const QString& text);
// The value of a hexadecimal digit (either case); -1 for any other character.
constexpr int HexDigitValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}
// The form in which two logins are the same login: NFKC, then case folded
// ("Ａｄｍｉｎ" and "admin" give the same key).
QString LoginKey(const QString& login);
