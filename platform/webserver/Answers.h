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
// Gives a complete answer that a page wrote itself ("HTTP/1.x" status line,
// header lines, a blank line, the body) a Content-Length header for its body
// where it has none, so that the client knows where the answer ends without
// waiting for the close and can tell a cut-off answer from a whole one.
// Answers with no body by their status (1xx, 204, 304), with a length or a
// transfer coding of their own, or not in that form are left as they are.
// With `bodyBytes` the answer is only the head (up to its blank line) of one
// whose body of that many bytes is sent after it.
void addContentLength(QByteArray& answer, qint64 bodyBytes = -1);
// Text for a log line: control characters become '?', and it stays short.
QString loggable(const QByteArray& raw);

}   // namespace pxweb
