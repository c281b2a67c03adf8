#pragma once
#include <QString>
#include <QtGlobal>
#include <optional>

// How a whole number may be written. Always: decimal digits (0 to 9), with
// blanks around them allowed. Beyond that, what the field allows.
struct NumberSyntax {
    bool sign = true;        // a leading "+" or "-"
    int mostDigits = 0;      // the most digits (leading zeros count); 0: any
    bool fraction = false;   // a fraction ("2.5", ".5", "3."), rounded half to even
};

// The number `text` holds when it is written as `syntax` allows and lies in
// [low, high]; nothing otherwise (an empty text included).
std::optional<qint64> WholeNumber(const QString& text, qint64 low, qint64 high, NumberSyntax syntax = {});

// A decimal number, with or without a sign and a fraction, rounded half to
// even; kept within ±9e15, far beyond the range of any field. Nothing when
// the text is not a number.
std::optional<qint64> RoundedNumber(const QString& number);

// Whether the text holds a control character (below U+0020, or DEL).
bool HasControlChar(const QString& text);
