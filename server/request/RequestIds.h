#pragma once
#include <QStringView>

#include <optional>

// An id written by a client (a query, a form value, a spot file's name): one
// to nine ASCII digits and nothing else, read as a number; nothing for any
// other text. Nine digits always fit a 32-bit int, so no overflow rule is
// needed; blanks, signs, separators and the digits of other scripts are
// refused, so such text reaches a query or a page only as a parsed number.
// Callers that allow surrounding blanks trim before asking.
std::optional<qint32> DigitsId(QStringView text);
