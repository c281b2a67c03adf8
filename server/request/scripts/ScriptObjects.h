#pragma once
#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>

struct RequestContext;

// The seven objects a template script sees of the server, under the names
// user, client, request, server, form, board and response. Apart from the
// user's fields and the response text, every member reads the request it
// was made for at the moment the script asks. A member that fails raises a
// run-time error in the script (a number and a description), which the
// script may catch.
//
// Scripts reach only the properties and invokable methods declared here (see
// CScriptHost::AddObject).

// Queues one script mail with the mail worker: from, to, cc, bcc, subject,
// body. Without a handler a script mail is dropped with an event-log line.
using ScriptMailHandler =
    std::function<void(const QString& from, const QString& to, const QString& cc, const QString& bcc,
                       const QString& subject, const QString& body)>;
void SetScriptMailHandler(ScriptMailHandler handler);

// `user`: a copy of the requesting user's record that the script may change.
// Only the runner decides which changes are stored.
class CScriptUser : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString authUser MEMBER authUser)
    Q_PROPERTY(QString password MEMBER password)
    Q_PROPERTY(QString firstName MEMBER firstName)
    Q_PROPERTY(QString lastName MEMBER lastName)
    Q_PROPERTY(QString fullName MEMBER fullName)
    Q_PROPERTY(QString signature MEMBER signature)
    Q_PROPERTY(qint32 userId MEMBER userId)
    Q_PROPERTY(QString homePage MEMBER homePage)
    Q_PROPERTY(QString city MEMBER city)
    Q_PROPERTY(QString state MEMBER state)
    Q_PROPERTY(QString country MEMBER country)
    Q_PROPERTY(QString email MEMBER email)
    Q_PROPERTY(qint32 msgsPosted MEMBER msgsPosted)
    Q_PROPERTY(QDateTime firstLogin MEMBER firstLogin)
    Q_PROPERTY(QDateTime lastLogin MEMBER lastLogin)
    Q_PROPERTY(QString bio MEMBER bio)
    Q_PROPERTY(qint32 totalConnects MEMBER totalConnects)
    Q_PROPERTY(bool fullView MEMBER fullView)
    Q_PROPERTY(bool frames MEMBER frames)
    Q_PROPERTY(int digest READ getDigest WRITE setDigest)
    Q_PROPERTY(qint32 newMessages MEMBER newMessages)
    Q_PROPERTY(bool isAdmin MEMBER isAdmin)
    Q_PROPERTY(bool isManager MEMBER isManager)
    Q_PROPERTY(bool isGuest MEMBER isGuest)

public:
    QString authUser;
    QString password;   // never filled: the stored password is not handed to scripts
    QString firstName;
    QString lastName;
    QString fullName;
    QString signature;
    qint32 userId = 0;
    QString homePage;   // never filled
    QString city;
    QString state;
    QString country;
    QString email;           // also the addressee of SendEmail
    qint32 msgsPosted = 0;   // 32-bit, so that a prolific poster never overflows it
    QDateTime firstLogin;
    QDateTime lastLogin;
    QString bio;
    qint32 totalConnects = 0;
    bool fullView = false;   // never filled
    bool frames = false;     // never filled
    quint8 digest = 0;
    qint32 newMessages = 0;
    bool isAdmin = false;
    bool isManager = false;
    bool isGuest = false;

    // Queues a mail to the address in `email` at the time of the call.
    Q_INVOKABLE void SendEmail(const QString& from, const QString& cc, const QString& bcc, const QString& subject,
                               const QString& body);

    int getDigest() const { return digest; }
    // A value outside 0..255 raises an overflow error.
    void setDigest(int value);
};

// `client`: the requesting client.
class CScriptClient : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString getIP READ getIP)
    Q_PROPERTY(QString getAuthMethod READ getAuthMethod)
    Q_PROPERTY(QString getAuthPass READ getAuthPass)
    Q_PROPERTY(QString getAuthRealm READ getAuthRealm)
    Q_PROPERTY(QString getAuthUser READ getAuthUser)
    Q_PROPERTY(QString getUserAgent READ getUserAgent)
    Q_PROPERTY(QString getHostName READ getHostName)

public:
    explicit CScriptClient(const RequestContext& request) : m_ctx(request) {}

    QString getIP() const;
    QString getAuthMethod() const;
    // Always empty: the password the browser sent is not handed to scripts.
    QString getAuthPass() const { return QString(); }
    QString getAuthRealm() const;
    QString getAuthUser() const;
    QString getUserAgent() const;
    // The same value as getIP.
    QString getHostName() const;

private:
    const RequestContext& m_ctx;
};

// `request`: the request as the engine holds it.
class CScriptRequest : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString getMethod READ getMethod)
    Q_PROPERTY(QString getLogicalPath READ getLogicalPath)
    Q_PROPERTY(QString getCookies READ getCookies)
    Q_PROPERTY(QString getQueryString READ getQueryString)
    Q_PROPERTY(QString getReferer READ getReferer)

public:
    explicit CScriptRequest(const RequestContext& request) : m_ctx(request) {}

    QString getMethod() const;
    QString getLogicalPath() const;
    QString getCookies() const;
    QString getQueryString() const;
    QString getReferer() const;

private:
    const RequestContext& m_ctx;
};

// `server`: identity, version, clock and time zone texts, a log line and
// URL conversions.
class CScriptServer : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString getPort READ getPort)
    Q_PROPERTY(QString getAdminEmail READ getAdminEmail)
    Q_PROPERTY(QString getProduct READ getProduct)
    Q_PROPERTY(QString getVersion READ getVersion)
    Q_PROPERTY(QString getGMTOffset READ getGMTOffset)
    Q_PROPERTY(QString getTimeSystem READ getTimeSystem)
    Q_PROPERTY(QString getTimeLocal READ getTimeLocal)
    Q_PROPERTY(QString getTimeZone READ getTimeZone)
    Q_PROPERTY(QString getTimeSavings READ getTimeSavings)
    Q_PROPERTY(QString constructUrl READ constructUrl)

public:
    explicit CScriptServer(const RequestContext& request) : m_ctx(request) {}

    QString getPort() const;
    QString getAdminEmail() const;
    QString getProduct() const;
    // "major.minor"
    QString getVersion() const;
    QString getGMTOffset() const;
    QString getTimeSystem() const;
    QString getTimeLocal() const;
    QString getTimeZone() const;
    QString getTimeSavings() const;
    // The server's base address for links, ending with "/".
    QString constructUrl() const;

    // One line in the event log; nothing for an empty text.
    Q_INVOKABLE void logMessage(const QString& text);
    // Every blank as "%20", nothing else changed.
    Q_INVOKABLE QString escapeURL(const QString& text) const;
    // Every "%" with two hexadecimal digits decoded; "+" kept.
    Q_INVOKABLE QString unescapeURL(const QString& text) const;

private:
    const RequestContext& m_ctx;
};

// `form`: the submitted form fields.
class CScriptForm : public QObject {
    Q_OBJECT

public:
    explicit CScriptForm(const RequestContext& request) : m_ctx(request) {}

    Q_INVOKABLE QString getField(const QString& name) const;
    Q_INVOKABLE bool containsField(const QString& name) const;

private:
    const RequestContext& m_ctx;
};

// `board`: the current board. Except getId, getAlias and the three counts,
// the members fail when no board is current or the board is not in the
// catalogue.
class CScriptBoard : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString getId READ getId)
    Q_PROPERTY(bool isClosed READ isClosed)
    Q_PROPERTY(bool showRealNames READ showRealNames)
    Q_PROPERTY(int getAuthModeId READ getAuthModeId)
    Q_PROPERTY(int getForumCount READ getForumCount)
    Q_PROPERTY(int getChatModeId READ getChatModeId)
    Q_PROPERTY(QString getChatModeName READ getChatModeName)
    Q_PROPERTY(QString getAuthModeName READ getAuthModeName)
    Q_PROPERTY(QString getAlias READ getAlias)
    Q_PROPERTY(QString getManager READ getManager)
    Q_PROPERTY(QString getName READ getName)
    Q_PROPERTY(QString getLogoffUrl READ getLogoffUrl)
    Q_PROPERTY(QString getNewUserCount READ getNewUserCount)
    Q_PROPERTY(QString getCurrentUserCount READ getCurrentUserCount)
    Q_PROPERTY(QString getUsersTodayCount READ getUsersTodayCount)
    Q_PROPERTY(QString getColorBackground READ getColorBackground)
    Q_PROPERTY(QString getColorTable READ getColorTable)
    Q_PROPERTY(QString getColorContrast READ getColorContrast)
    Q_PROPERTY(QString getColorLeftFrame READ getColorLeftFrame)
    Q_PROPERTY(QString getColorText READ getColorText)
    Q_PROPERTY(QString getColorLink READ getColorLink)
    Q_PROPERTY(QString getColorVLink READ getColorVLink)

public:
    explicit CScriptBoard(const RequestContext& request) : m_ctx(request) {}

    QString getId() const;
    bool isClosed() const;
    bool showRealNames() const;
    int getAuthModeId() const;
    // Overflow error above 255 conferences.
    int getForumCount() const;
    int getChatModeId() const;
    QString getChatModeName() const;
    QString getAuthModeName() const;
    QString getAlias() const;
    QString getManager() const;
    QString getName() const;
    QString getLogoffUrl() const;
    QString getNewUserCount() const;
    QString getCurrentUserCount() const;
    QString getUsersTodayCount() const;
    QString getColorBackground() const;
    QString getColorTable() const;
    QString getColorContrast() const;
    QString getColorLeftFrame() const;
    QString getColorText() const;
    QString getColorLink() const;
    QString getColorVLink() const;

private:
    const RequestContext& m_ctx;
};

// `response`: the text the script produces for its tag.
class CScriptResponse : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString response MEMBER response)

public:
    QString response;

    Q_INVOKABLE QString getResponse() const { return response; }
    // Appends the text.
    Q_INVOKABLE void send(const QString& text) { response += text; }
};
