#pragma once
#include <QByteArray>
#include <QString>

#include <ctime>

// Pieces of the answers that the web server writes itself.
namespace pxweb {

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), whatever the locale.
QByteArray httpDate(time_t t);
// The header lines every answer of the server itself carries (Server, Date,
// Connection), each ending in CR LF.
const QByteArray& commonHeaders();
// A complete small HTML answer for an error status.
QByteArray errorAnswer(int status);
// Text for a log line: control characters become '?', and it stays short.
QString loggable(const QByteArray& raw);

}   // namespace pxweb
