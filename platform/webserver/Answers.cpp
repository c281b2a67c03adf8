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
    case 507: return "Insufficient Storage";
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
    // The one failure whose cause the user can be told: the disk is full.
    const QByteArray why = status == 507 ? "<p>The server's disk is full: nothing was saved.</p>" : "";
    const QByteArray body = "<html><head><title>" + text + "</title></head><body><h1>" + text + "</h1>" + why
        + "</body></html>\r\n";
    return "HTTP/1.0 " + text + "\r\n" + commonHeaders()
        + "Content-Type: text/html\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

void addContentLength(QByteArray& answer, qint64 bodyBytes)
{
    // "HTTP/1.0 200" at least, then the header block up to its blank line.
    if (answer.size() < 12 || !answer.startsWith("HTTP/1.") || answer[8] != ' ')
        return;
    const char* s = answer.constData();
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return;
        status = status * 10 + (s[i] - '0');
    }
    if (status < 200 || status == 204 || status == 304)
        return;
    const qsizetype end = answer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    // Each header line after the status line, up to the blank one, whether
    // it began after a CR LF or a bare LF. A blank line before that one ends
    // the header there, and the CR LF CR LF found is the body's: left as is.
    for (qsizetype at = 0; at < end + 2; ++at) {
        if (s[at] != '\n')
            continue;
        if (at < end + 1 && (s[at + 1] == '\n' || (s[at + 1] == '\r' && s[at + 2] == '\n')))
            return;
        const auto isHeader = [&](const char* name) {
            const qsizetype n = qsizetype(qstrlen(name));
            return end + 2 - (at + 1) >= n && qstrnicmp(s + at + 1, name, size_t(n)) == 0;
        };
        if (isHeader("content-length:") || isHeader("transfer-encoding:"))
            return;
    }
    const qint64 body = bodyBytes >= 0 ? bodyBytes : answer.size() - (end + 4);
    answer.insert(end + 2, "Content-Length: " + QByteArray::number(body) + "\r\n");
}

// Text for a log line: control characters written escaped, and it stays short.
QString loggable(const QByteArray& raw)
{
    return LogFormat::OneLine(QString::fromUtf8(raw.left(2048)));
}

}   // namespace pxweb
