#pragma once
#include "WebRequest.h"
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <memory>

class QTcpServer;
class InternalWebServer;
namespace pxweb { class Connection; class Engine; }

class WebRequestContext;

// The answer to a request that its handler leaves for later (see
// WebRequestContext::defer). A handle that may be copied; used on the
// event loop's thread.
class DeferredAnswer {
public:
    using Respond = std::function<void(WebRequestContext&)>;

    DeferredAnswer() = default;
    // Runs `respond` on the request in a later event of the loop and sends
    // what it answered (a 500 when it answers nothing or throws). It runs
    // even when the client has gone meanwhile: what the request does is
    // done, only the answer is dropped. Only the first call counts. When the
    // last handle goes without a call, the client gets a 500.
    void complete(Respond respond);
    bool pending() const;

private:
    friend class WebRequestContext;
    struct State;
    std::shared_ptr<State> m_state;
};

// One request while the application serves it. The handler answers through
// SendRawString (the complete HTTP answer, written as it stands) or SendFile;
// the connection is closed once the answer is written. A handler that does
// not answer gets a 500, unless it deferred its answer.
class WebRequestContext {
public:
    const SimpleWebRequest& request() const { return m_request; }
    // The requested path as the browser wrote it (no query, not decoded).
    QString logicalPath() const { return m_logicalPath; }
    QByteArray rawTarget() const { return m_rawTarget; }
    quint64 connectionId() const { return m_connectionId; }

    // Appends raw bytes to the answer (several calls are written in order).
    void SendRawString(const QByteArray& bytes);
    // Answers with a file: 200 and the content type of its extension, or 404.
    // A relative path is looked up inside the root directory and must stay
    // inside it (403 when it tries to leave). Returns the status sent, or 0
    // when an answer had already been given.
    // `extraHeaders`: further header lines, each ending in CR LF, put into
    // a 200 answer (for instance a download disposition).
    int SendFile(const QString& path, const QByteArray& extraHeaders = QByteArray());
    // Answers with the file of the root directory that the request path
    // names (decoded once; 403 when it tries to leave the root, else 404).
    int SendRootFile();

    bool answered() const { return m_kind != Kind::None; }

    // Leaves the answer for later: the handler may return without one, and
    // the request (this object, its form and its uploads) is kept until the
    // returned handle completes. Meanwhile other requests are served; the
    // connection keeps its idle timeout (past it the client gets a 503 and
    // the continuation's answer is dropped). Called from the handler before
    // it answers; an answered request returns an empty handle.
    DeferredAnswer defer();
    bool deferred() const { return m_deferred; }

    WebRequestContext() = default;
    ~WebRequestContext();
    WebRequestContext(const WebRequestContext&) = delete;
    WebRequestContext& operator=(const WebRequestContext&) = delete;

private:
    friend class InternalWebServer;
    friend class pxweb::Connection;
    enum class Kind { None, Raw, File };
    int sendFileChecked(const QString& resolved, int refusal, const QByteArray& extraHeaders = QByteArray());
    // Back to a fresh request (the open file, if any, is closed).
    void reset();
    void closeFile();

    const InternalWebServer* m_server = nullptr;
    SimpleWebRequest m_request;
    QString m_logicalPath;
    QByteArray m_rawTarget;
    QByteArray m_method;
    quint64 m_connectionId = 0;
    quint64 m_key = 0;        // the engine's key of the connection serving it
    Kind m_kind = Kind::None;
    QByteArray m_answer;      // raw answer, or the header block of a file answer
    int m_fileFd = -1;        // file answer: the open file that follows m_answer
    qint64 m_fileSize = 0;
    int m_status = 0;
    bool m_deferred = false;
};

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
    QString contentTypes() const { return m_contentTypesText; }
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
    enum class PathCheck { Ok, NotFound, Refused };
    // Finds the file that the decoded relative path names inside folder.
    // Refused: a ".." segment, NUL, a drive or a path that (symbolic links
    // resolved) lands outside the folder. NotFound: missing or not a file.
    static PathCheck fileInside(const QString& folder, const QString& relativePath, QString* resolved);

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
    QString m_contentTypesText;
    QHash<QString, QString> m_contentTypes;
    int m_port = 80;
    QHostAddress m_address = QHostAddress::Any;
    QString m_authRealm;
    qint64 m_maxBody = DefaultMaxBodyBytes;
    int m_maxHeader = DefaultMaxHeaderBytes;
    int m_idleTimeoutMs = DefaultIdleTimeoutMs;
    int m_maxConnections = DefaultMaxConnections;
    RequestHandler m_handler;
    QString m_errorString;
    std::unique_ptr<pxweb::Engine> m_engine;
    bool m_serving = false;
    // Deferred answers that completed while a request was being served.
    std::deque<std::pair<quint64, DeferredAnswer::Respond>> m_completions;
};
