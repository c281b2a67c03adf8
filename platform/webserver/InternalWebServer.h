#pragma once
#include "ContentTypes.h"
#include "FileCache.h"
#include "WebRequest.h"
#include "WebRequestContext.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <sys/stat.h>

class QTcpServer;
namespace pxweb {
class Connection;
class Engine;
}

// The internal web server: HTTP/1.0 on a QTcpServer, one request per
// connection, parsed as it arrives with header and body limits. The
// QTcpServer binds and listens; the accepted sockets are plain non-blocking
// descriptors watched through one epoll set on the event loop, so a
// connection costs few system calls and no objects of its own. Urlencoded
// and multipart/form-data forms are decoded; uploaded files are written to
// the upload directory under names of the server's choosing and handed to
// the page as UploadedFile records. The page must move or copy an upload
// while it serves the request; what it leaves there is removed when the
// request ends.
//
// Everything runs on the thread of the event loop. The handler is called
// synchronously, one request at a time; a request that completes while
// another one is being served waits until that one has returned.
class InternalWebServer : public QObject {
    Q_OBJECT
public:
    using RequestHandler = std::function<void(WebRequestContext&)>;

    // Results of Open and Close besides 0 (success).
    enum OpenError {
        AlreadyOpen = 1,
        AddressInUse = 2,
        AccessDenied = 3,
        ListenFailed = 4,
        NotOpen = 5
    };

    static constexpr qint64 DefaultMaxBodyBytes = 20 * 1024 * 1024;
    static constexpr int DefaultMaxHeaderBytes = 16 * 1024;
    static constexpr int DefaultIdleTimeoutMs = 30000;
    static constexpr int DefaultMaxConnections = 256;
    static constexpr int DefaultHeaderTimeoutMs = 10000;
    static constexpr int DefaultMaxIncompletePerAddress = 16;

    explicit InternalWebServer(QObject* parent = nullptr);
    ~InternalWebServer() override;

    // Properties, set before Open.
    QString rootDirectory() const { return m_rootDirectory; }
    void setRootDirectory(const QString& dir);
    bool enableFileUpload() const { return m_enableFileUpload; }
    void setEnableFileUpload(bool on) { m_enableFileUpload = on; }
    // Defaults to Paths::workFolder().
    QString uploadDirectory() const;
    void setUploadDirectory(const QString& dir);
    // Kept for the settings that set it; upload names are always fresh, so
    // an upload never replaces an existing file.
    bool overwriteExistingFiles() const { return m_overwrite; }
    void setOverwriteExistingFiles(bool on) { m_overwrite = on; }
    bool enableLog() const { return m_enableLog; }
    void setEnableLog(bool on) { m_enableLog = on; }
    QString logFileName() const { return m_logFileName; }
    void setLogFileName(const QString& path);
    // "ext=type" entries separated by ";" (or ","), added to and overriding
    // the built-in table.
    QString contentTypes() const { return m_types.text(); }
    void setContentTypes(const QString& text);
    // 0 picks a free port; after Open port() is the bound one.
    int port() const;
    void setPort(int port) { m_port = port; }
    QHostAddress listenAddress() const { return m_address; }
    void setListenAddress(const QHostAddress& address) { m_address = address; }
    // Realm reported as AUTH_REALM.
    QString authRealm() const { return m_authRealm; }
    void setAuthRealm(const QString& realm) { m_authRealm = realm; }

    // Limits, taken at Open. A body limit <= 0 is the default; an idle
    // timeout <= 0 is none.
    qint64 maxBodyBytes() const { return m_maxBody; }
    void setMaxBodyBytes(qint64 bytes) { m_maxBody = bytes > 0 ? bytes : DefaultMaxBodyBytes; }
    int maxHeaderBytes() const { return m_maxHeader; }
    void setMaxHeaderBytes(int bytes) { m_maxHeader = bytes; }
    int idleTimeoutMs() const { return m_idleTimeoutMs; }
    void setIdleTimeoutMs(int ms) { m_idleTimeoutMs = ms; }
    int maxConnections() const { return m_maxConnections; }
    void setMaxConnections(int n) { m_maxConnections = n; }
    // A request's header must have arrived whole within this time of the
    // connection, however slowly it trickles in (<= 0: the default).
    int headerTimeoutMs() const { return m_headerTimeoutMs; }
    void setHeaderTimeoutMs(int ms) { m_headerTimeoutMs = ms > 0 ? ms : DefaultHeaderTimeoutMs; }
    // Connections of one client address whose request header is still
    // incomplete; a further one is refused (<= 0: the default).
    int maxIncompletePerAddress() const { return m_maxIncompletePerAddress; }
    void setMaxIncompletePerAddress(int n) { m_maxIncompletePerAddress = n > 0 ? n : DefaultMaxIncompletePerAddress; }
    // Addresses that the per-address limit does not count (reverse proxies
    // in front of the server, through which every client comes).
    void setUnlimitedAddresses(const QList<QHostAddress>& addresses) { m_unlimited = addresses; }
    const QList<QHostAddress>& unlimitedAddresses() const { return m_unlimited; }
    bool isUnlimited(const QHostAddress& address) const;

    void setRequestHandler(RequestHandler handler) { m_handler = std::move(handler); }

    int Open();
    int Close();
    bool isOpen() const;
    QString errorString() const { return m_errorString; }

    // Content type for a file name by its extension; application/octet-stream
    // when unknown.
    QString contentTypeFor(const QString& fileName) const;
    static QString serverSoftware();

    // Percent-decodes a URL path once (UTF-8). Fails on a bad escape, NUL or
    // invalid UTF-8.
    static bool decodePathOnce(const QByteArray& raw, QString* out);
    enum class PathCheck { Ok,
                           NotFound,
                           Refused };
    // Finds the file that the decoded relative path names inside folder.
    // Refused: a ".." segment, NUL, a drive or a path that (symbolic links
    // resolved) lands outside the folder. NotFound: missing or not a file.
    // `found`, when given, is set when the check's own stat of a plain file
    // (not a link) found it, and that stat is left in `st`.
    static PathCheck fileInside(const QString& folder, const QString& relativePath, QString* resolved,
                                bool* found = nullptr, struct stat* st = nullptr);

    int openConnections() const;

signals:
    // A request that has been fully received, before the handler is called.
    void requestStarted();
    void requestFinished();

private:
    friend class pxweb::Connection;
    friend class WebRequestContext;
    friend class DeferredAnswer;
    void connectionReady(pxweb::Connection* c);
    void serve(pxweb::Connection* c);
    // Runs a handler or a continuation on the connection's request, then
    // answers unless it deferred again.
    void runOn(pxweb::Connection* c, const std::function<void(WebRequestContext&)>& fn);
    // A deferred answer completes (respond null: nobody will answer).
    void completeDeferred(quint64 key, DeferredAnswer::Respond respond);
    void dispatchPending();
    void logLine(const QString& line) const;

    QTcpServer* m_server = nullptr;
    QString m_rootDirectory;
    bool m_enableFileUpload = true;
    QString m_uploadDirectory;
    bool m_overwrite = true;
    bool m_enableLog = false;
    QString m_logFileName;
    pxweb::ContentTypes m_types;
    int m_port = 80;
    QHostAddress m_address = QHostAddress::Any;
    QString m_authRealm;
    qint64 m_maxBody = DefaultMaxBodyBytes;
    int m_maxHeader = DefaultMaxHeaderBytes;
    int m_idleTimeoutMs = DefaultIdleTimeoutMs;
    int m_maxConnections = DefaultMaxConnections;
    int m_headerTimeoutMs = DefaultHeaderTimeoutMs;
    int m_maxIncompletePerAddress = DefaultMaxIncompletePerAddress;
    QList<QHostAddress> m_unlimited;
    RequestHandler m_handler;
    QString m_errorString;
    std::unique_ptr<pxweb::Engine> m_engine;
    bool m_serving = false;
    // Small files sent from disk, kept between requests.
    mutable pxweb::FileCache m_files;
    // Deferred answers that completed while a request was being served.
    std::deque<std::pair<quint64, DeferredAnswer::Respond>> m_completions;
};
