#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Everything that belongs to the request being served: the request variables
// of the two routes (a Windows CGI profile file or the internal web server),
// the submitted form fields, the per-request globals the pages share, and the
// response being written. It lives in one object that is replaced whole at
// the start of every request, so nothing of one request leaks into the next.
// The process serves one request at a time; outside a request it holds what
// the last one left.

struct FormTuple {
    QString key;
    QString value;
};
struct HugeTuple {
    QString key;
    qint32 offset = 0;   // of the value inside the content file
    qint32 length = 0;
};
struct FileTuple {
    QString key;
    QString path;        // the decoded file the web server left
    qint32 length = 0;
    QString contentType;
    QString transferEncoding;
    QString clientName;  // the file's name on the client
};

// The complete raw HTTP answer, written line by line. A page that must
// replace what was written (error pages, refusals) rewinds it; after Close
// nothing more is written.
class ResponseBuffer {
public:
    void WriteLine(const QString& text);
    void WriteRaw(const QByteArray& bytes);
    void Rewind();
    void Close() { m_closed = true; }
    bool IsClosed() const { return m_closed; }
    const QByteArray& Bytes() const { return m_bytes; }
    void Clear() { m_bytes.clear(); m_closed = false; }

private:
    QByteArray m_bytes;
    bool m_closed = false;
};

struct RequestContext {
    // Per-request globals.
    quint8 currentBoardId = 0;
    QString currentBoardAlias;
    QString htmlDir;
    bool headerSent = false;
    quint8 authMode = 0;       // 0 cookie login, 1 browser authentication, 2 no login, 3 password reminder
    bool isGuest = false;

    // Request variables.
    QString serverSoftware, serverName, requestProtocol, serverAdmin, version, requestMethod;
    bool requestKeepAlive = false;
    QString logicalPath, physicalPath, executablePath, queryString, remoteHost, remoteAddress;
    QString requestRange, referer, from, userAgent;
    QString authUser, authPass, authRealm, authMethod;
    QString contentType;
    qint32 contentLength = 0;
    qint32 serverPort = 80;
    QString contentFile, outputFile;
    double gmtOffset = 0;      // as a fraction of a day
    bool debugMode = false;
    QString cookie;
    QString profileFile;
    QString commandLine;
    QStringList args;

    // Submitted fields of the profile-file route.
    QList<FormTuple> acceptTypes, extraHeaders, formTuples;
    QList<HugeTuple> hugeTuples;
    QList<FileTuple> fileTuples;

    ResponseBuffer response;
};

extern RequestContext g_request;
// The port a request starts with until its route sets one: the internal web
// server's port when it is in use, else 80 (set once at start-up).
extern qint32 StartupServerPort;
// Replaces the context by a fresh one for a new request.
void ResetRequest();

// The names the pages use for the context's members.
inline quint8& CurrentBoardId = g_request.currentBoardId;
inline QString& CurrentBoardAlias = g_request.currentBoardAlias;
inline QString& HTMLDir = g_request.htmlDir;
inline bool& HeaderSent = g_request.headerSent;
inline quint8& PX_AuthMode = g_request.authMode;
inline bool& IsGuest = g_request.isGuest;

inline QString& CGI_ServerSoftware = g_request.serverSoftware;
inline QString& CGI_ServerName = g_request.serverName;
inline QString& CGI_RequestProtocol = g_request.requestProtocol;
inline QString& CGI_ServerAdmin = g_request.serverAdmin;
inline QString& CGI_Version = g_request.version;
inline QString& CGI_RequestMethod = g_request.requestMethod;
inline bool& CGI_RequestKeepAlive = g_request.requestKeepAlive;
inline QString& CGI_LogicalPath = g_request.logicalPath;
inline QString& CGI_PhysicalPath = g_request.physicalPath;
inline QString& CGI_ExecutablePath = g_request.executablePath;
inline QString& CGI_QueryString = g_request.queryString;
inline QString& CGI_RemoteHost = g_request.remoteHost;
inline QString& CGI_RemoteAddress = g_request.remoteAddress;
inline QString& CGI_RequestRange = g_request.requestRange;
inline QString& CGI_Referer = g_request.referer;
inline QString& CGI_From = g_request.from;
inline QString& CGI_UserAgent = g_request.userAgent;
inline QString& CGI_AuthUser = g_request.authUser;
inline QString& CGI_AuthPass = g_request.authPass;
inline QString& CGI_AuthRealm = g_request.authRealm;
inline QString& CGI_AuthMethod = g_request.authMethod;
inline QString& CGI_ContentType = g_request.contentType;
inline qint32& CGI_ContentLength = g_request.contentLength;
inline qint32& CGI_ServerPort = g_request.serverPort;
inline QString& CGI_ContentFile = g_request.contentFile;
inline QString& CGI_OutputFile = g_request.outputFile;
inline double& CGI_GMTOffset = g_request.gmtOffset;
inline bool& CGI_DebugMode = g_request.debugMode;
inline QString& CGI_Cookie = g_request.cookie;
inline QString& CGI_ProfileFile = g_request.profileFile;
inline QString& CGI_CommandLine = g_request.commandLine;
