#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <QStringList>
#include <QtGlobal>

class WebRequest;

// Everything that belongs to the request being served: the request variables
// of the two routes (a Windows CGI profile file or the internal web server),
// the submitted form fields, the per-request values the pages share, and the
// response being written. The request object (CGI) is one; it is made fresh
// for every request, so nothing of one request leaks into the next.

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
    QString path;   // the decoded file the web server left
    qint32 length = 0;
    QString contentType;
    QString transferEncoding;
    QString clientName;   // the file's name on the client
};

// The complete raw HTTP answer, written line by line. A page that must
// replace what was written (error pages, refusals) rewinds it; after Close
// nothing more is written.
class ResponseBuffer {
public:
    void WriteLine(const QString& text);
    // The text in UTF-8, with no line end after it: a line may be written
    // in pieces, ended by WriteLine.
    void WriteText(QStringView text);
    void WriteRaw(const QByteArray& bytes);
    // Starts the answer over, unless it has been closed: nothing later in
    // the request replaces a closed answer.
    void Rewind();
    void Close() { m_closed = true; }
    bool IsClosed() const { return m_closed; }
    const QByteArray& Bytes() const { return m_bytes; }
    void Clear()
    {
        m_bytes.clear();
        m_closed = false;
    }

private:
    QByteArray m_bytes;
    bool m_closed = false;
};

struct RequestContext {
    // Per-request values.
    quint8 currentBoardId = 0;
    QString currentBoardAlias;
    QString htmlDir;
    bool headerSent = false;
    quint8 authMode = 0;   // 0 cookie login, 1 browser authentication, 2 no login, 3 password reminder
    bool isGuest = false;
    // The program name in this request's links: the configured "Script Name"
    // (the setting ScriptName) unless the request's route names another
    // ("$prlx.exe", a guest program's "guest2.exe").
    QString scriptName;
    // This request proved its login (a checked password or basic login, or a
    // valid proof cookie). The dispatcher never hands a cached entry with
    // rights to a request without one.
    bool loginProven = false;
    // The login was proven by its cookies ("PX-User" and "PX-Pass") on a
    // board without login, where a system administrator so proven keeps
    // his rights and changes the board's login settings.
    bool provenByCookie = false;
    // The page runs as the continuation of a login form: it is shown as a
    // GET would show it, with no form fields and no change.
    bool continuesLogin = false;

    // The internal web server's request while one is served through it; null
    // on the profile-file route.
    const WebRequest* web = nullptr;

    // Request variables.
    QString serverSoftware, serverName, requestProtocol, serverAdmin, version, requestMethod;
    bool requestKeepAlive = false;
    QString logicalPath, physicalPath, executablePath, queryString, remoteHost, remoteAddress;
    QString requestRange, referer, from, userAgent;
    // The trusted proxy the request came through, when remoteAddress was
    // taken from its X-Forwarded-For; empty for a direct request.
    QString proxyAddress;
    QString authUser, authPass, authRealm, authMethod;
    QString contentType;
    qint32 contentLength = 0;
    qint32 serverPort = 80;   // set from StartupServerPort when the request object is made
    QString contentFile;
    // The file the answer goes to. The profile-file route names it; the
    // internal route gets a free scratch name in the work folder, made the
    // first time it is asked for: nothing on that route writes the file, so
    // most requests never pay for the search of a free name.
    const QString& OutputFile();
    void SetOutputFile(const QString& path)
    {
        m_outputFile = path;
        m_scratchOutput = false;
    }
    void UseScratchOutputFile()
    {
        m_outputFile.clear();
        m_scratchOutput = true;
    }
    double gmtOffset = 0;   // as a fraction of a day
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

    // The internal web server's route only: takes slow work that builds the
    // complete raw answer (status, headers, body) and sends its result once
    // a worker thread has made it, while other requests are served. The work
    // takes its input by value and touches nothing of the request. Null on
    // the other routes: a page then runs the work itself.
    std::function<void(std::function<QByteArray()> work)> answerLater;

private:
    QString m_outputFile;
    bool m_scratchOutput = false;
};
