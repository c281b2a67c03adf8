#pragma once
#include <QString>
#include <functional>

class WebRequestContext;

// Where every request enters. Requests of the internal web server arrive
// through HandleWebRequest, those of an outside web server's connector
// through LinkReceivedRequest. For each request the engine makes one
// request object (CGI), fills it from the route, runs the request start on
// it and sends what it answered. One request is served at a time, on the
// thread of the event loop.
class RequestEngine {
public:
    // Called around every request served: the shell counts the requests
    // running (its caption shows them).
    struct BusyHooks {
        std::function<void()> more;
        std::function<void()> less;
    };
    explicit RequestEngine(BusyHooks busy = {});
    RequestEngine(const RequestEngine&) = delete;
    RequestEngine& operator=(const RequestEngine&) = delete;

    // Routes one request of the internal web server: images, chat-client
    // files and attachments straight from disk, "/talker.tlk" with its fixed
    // answer, everything else through the request start.
    void HandleWebRequest(WebRequestContext& ctx);
    // "<profile location>|<CGI version>" from an outside web server's
    // connector; the reply for the connector.
    QString LinkReceivedRequest(const QString& request);
    // The same for a connector that may wait: work a page hands off runs on
    // a worker thread meanwhile, and `reply` is called once, now or in a
    // later event of the loop.
    void LinkReceivedRequest(const QString& request, std::function<void(const QString&)> reply);

private:
    void serveLink(const QString& request, bool handOffs, std::function<void(const QString&)> reply);
    void busyMore();
    void busyLess();

    BusyHooks m_busy;
    // The board of the last request served: files sent straight from disk
    // are logged in its access log.
    QString m_lastBoardAlias;
};
