/*
 * Gives GoogleTest printers for Qt values, found through the argument's type, so failed
 * comparisons show text.
 */
#pragma once
#include <QByteArray>
#include <QString>
#include <QVariant>
#include <ostream>

// Readable test failure messages for Qt values.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
// A value with no string form prints as "QVariant()".
inline void PrintTo(const QVariant& v, std::ostream* os) { *os << "QVariant(" << v.toString().toStdString() << ')'; }
