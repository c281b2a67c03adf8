#include "Answers.h"
#include "common/Logs.h"
#include "InternalWebServer.h"

#include <cstdio>

namespace pxweb {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

}   // namespace

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"): fixed English names,
// whatever the process locale.
QByteArray httpDate(time_t t)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[40];
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
                                tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return QByteArray(text, n);
}

// The header lines every answer of the server itself carries. The date
// changes once a second, so the block is made once a second (everything
// runs on the one event-loop thread).
const QByteArray& commonHeaders()
{
    static time_t madeAt = -1;
    static QByteArray block;
    const time_t now = std::time(nullptr);
    if (now != madeAt) {
        block = "Server: " + InternalWebServer::serverSoftware().toLatin1() + "\r\n"
            + "Date: " + httpDate(now) + "\r\n"
            + "Connection: close\r\n";
        madeAt = now;
    }
    return block;
}

QByteArray errorAnswer(int status)
{
    const QByteArray text = QByteArray::number(status) + ' ' + reasonPhrase(status);
    const QByteArray body = "<html><head><title>" + text + "</title></head><body><h1>" + text
        + "</h1></body></html>\r\n";
    return "HTTP/1.0 " + text + "\r\n" + commonHeaders()
        + "Content-Type: text/html\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Text for a log line: control characters written escaped, and it stays short.
QString loggable(const QByteArray& raw)
{
    return LogFormat::OneLine(QString::fromUtf8(raw.left(2048)));
}

}   // namespace pxweb
