#pragma once
#include "WebRequest.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <functional>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>

class InternalWebServer;
namespace pxweb {
class Connection;
// A client's address as the request reports it (IPv4 mapped into IPv6 as
// plain IPv4) and its port.
QHostAddress peerAddressOf(const sockaddr_storage& peer);
quint16 peerPortOf(const sockaddr_storage& peer);
}   // namespace pxweb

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
    // Made from the request's header the first time it is asked for.
    const SimpleWebRequest& request() const;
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
    // The same for a file that InternalWebServer::fileInside has just found
    // with a stat of its own (`st`), which then is not taken again.
    int SendFoundFile(const QString& resolved, const struct stat& st, const QByteArray& extraHeaders = QByteArray());
    // The length of the file being sent (0 when the answer is not a file).
    qint64 fileSize() const { return m_kind == Kind::File ? m_fileSize : 0; }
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
    enum class Kind { None,
                      Raw,
                      File };
    int sendFileChecked(const QString& resolved, int refusal, const QByteArray& extraHeaders = QByteArray(),
                        const struct stat* known = nullptr);
    void setFileHeader(const QString& resolved, const struct stat& st, const QByteArray& extraHeaders);
    // Back to a fresh request (the open file, if any, is closed).
    void reset();
    void buildRequest() const;
    void closeFile();

    const InternalWebServer* m_server = nullptr;
    // The request as the handler sees it: its form and uploads are put in
    // when the body is complete, the rest is made from the header fields
    // below when first asked for.
    mutable SimpleWebRequest m_request;
    mutable bool m_requestBuilt = false;
    bool m_hasHeader = false;   // the fields below are those of a request
    // The header's fields as received: name and value, each as a quint32
    // length and its bytes.
    QByteArray m_fields;
    QByteArray m_query;
    sockaddr_storage m_peer{};
    int m_port = 0;   // the server's
    unsigned m_version = 10;
    QString m_logicalPath;
    QByteArray m_rawTarget;
    QByteArray m_method;
    quint64 m_connectionId = 0;
    quint64 m_key = 0;   // the engine's key of the connection serving it
    Kind m_kind = Kind::None;
    QByteArray m_answer;      // raw answer, or the header block of a file answer
    int m_fileFd = -1;        // file answer: the open file that follows m_answer,
    QByteArray m_fileBytes;   // or its bytes when they were read whole
    qint64 m_fileSize = 0;
    int m_status = 0;
    bool m_deferred = false;
};
