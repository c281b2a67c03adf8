/*
 * Answers what a template script asks of the server: plain members copy a field of the request
 * context or call a shared helper, while most board members look the board up in the catalogue
 * afresh on each read. Those lookups run inside guarded, which turns a RuntimeError into an
 * exception the script can catch, because a C++ exception must not travel through the script
 * engine. Script mail leaves through one process-wide handler, which has to be set with
 * SetScriptMailHandler before the first SendEmail, or the mail is dropped.
 */
#include "ScriptObjects.h"

#include "common/Logs.h"
#include "common/RuntimeError.h"
#include "common/Text.h"
#include "common/TimeRoutines.h"
#include "common/Version.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/request/CGIFramework.h"
#include "server/request/Macros.h"
#include "server/request/RequestContext.h"

#include <QJSEngine>

namespace {

ScriptMailHandler& mailHandler()
{
    // A function-local static is built on first use, so the handler can be set even during the
    // static initialisation of another source file. It starts empty, which SendEmail tests for.
    static ScriptMailHandler handler;
    return handler;
}

// Raises `err` in the script that called the member `self`, as an Error
// object carrying "number" and "description".
void raiseInScript(const QObject* self, const RuntimeError& err)
{
    QJSEngine* engine = qjsEngine(self);
    // An object that no engine has wrapped, such as one called directly from C++, has no engine to
    // raise in. The error is then dropped and the caller goes on with its fallback.
    if (!engine)
        return;
    QJSValue error = engine->newErrorObject(QJSValue::GenericError, err.description);
    // QJSValue has no constructor for long, so the number goes in as a double, the script's own
    // number type.
    error.setProperty(QStringLiteral("number"), double(err.number));
    error.setProperty(QStringLiteral("description"), err.description);
    // throwError only marks the exception as pending and returns here. The script sees it once the
    // C++ member has returned, so callers must leave without further effects.
    engine->throwError(error);
}

// Returns the error instead of throwing it, so that setDigest can hand it straight to
// raiseInScript and getForumCount can throw it inside guarded.
RuntimeError overflow()
{
    return RuntimeError(ErrNo::Overflow, QStringLiteral("Overflow"));
}

// The current board in the catalogue; throws when there is none.
const CBoard& currentBoard(const RequestContext& ctx)
{
    if (!oCatalog)
        throw RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("Object variable or With block variable not set"));
    // Boards are keyed by the decimal text of their id, so id 12 is looked up as "12".
    const auto& board = oCatalog->boards.item(QString::number(ctx.currentBoardId));
    if (!board)
        throw RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("Object variable or With block variable not set"));
    return *board;
}

// Calls `read` and turns a failure into a run-time error of the script;
// the member then gives `fallback`.
template <typename T, typename F>
T guarded(const QObject* self, F read, T fallback = T())
{
    try {
        return read();
    } catch (const RuntimeError& e) {
        raiseInScript(self, e);
    }
    // Reached only after a failure. The script gets the pending exception instead of this value.
    return fallback;
}

// The pointer to member lets one function serve all the plain text fields of a board. The field is
// copied out, so no reference into the catalogue is kept.
QString boardText(const QObject* self, const RequestContext& ctx, QString CBoard::*field)
{
    return guarded<QString>(self, [&ctx, field] { return currentBoard(ctx).*field; });
}

}   // namespace

void SetScriptMailHandler(ScriptMailHandler handler)
{
    mailHandler() = std::move(handler);
}

// ---- user ----

void CScriptUser::SendEmail(const QString& from, const QString& cc, const QString& bcc, const QString& subject,
                            const QString& body)
{
    // Calling an empty std::function would throw std::bad_function_call, which is no RuntimeError.
    if (!mailHandler()) {
        LogEvent(QStringLiteral("Script mail to ") + email + QStringLiteral(" dropped: no mail worker is running"));
        return;
    }
    // The handler takes the addressee second, whereas the script passes only from, cc and bcc.
    mailHandler()(from, email, cc, bcc, subject, body);
}

void CScriptUser::setDigest(int value)
{
    // Checked before the narrowing below, which would wrap 256 to 0 and -1 to 255.
    if (value < 0 || value > 255) {
        raiseInScript(this, overflow());
        // Raising does not leave the function; this return keeps the old digest.
        return;
    }
    digest = quint8(value);
}

// ---- client ----

QString CScriptClient::getIP() const { return m_ctx.remoteHost; }
QString CScriptClient::getAuthMethod() const { return m_ctx.authMethod; }
QString CScriptClient::getAuthRealm() const { return m_ctx.authRealm; }
QString CScriptClient::getAuthUser() const { return m_ctx.authUser; }
QString CScriptClient::getUserAgent() const { return m_ctx.userAgent; }
QString CScriptClient::getHostName() const { return m_ctx.remoteHost; }

// ---- request ----

QString CScriptRequest::getMethod() const { return m_ctx.requestMethod; }
QString CScriptRequest::getLogicalPath() const { return m_ctx.logicalPath; }
QString CScriptRequest::getCookies() const { return m_ctx.cookie; }
QString CScriptRequest::getQueryString() const { return m_ctx.queryString; }
QString CScriptRequest::getReferer() const { return m_ctx.referer; }

// ---- server ----

QString CScriptServer::getPort() const { return QString::number(m_ctx.serverPort); }
QString CScriptServer::getAdminEmail() const { return m_ctx.serverAdmin; }
QString CScriptServer::getProduct() const { return m_ctx.serverSoftware; }
QString CScriptServer::getVersion() const
{
    // Text, not a decimal fraction: major 2 with minor 10 gives "2.10", which differs from "2.1".
    return QString::number(Version::Major) + QLatin1Char('.') + QString::number(Version::Minor);
}
QString CScriptServer::getGMTOffset() const { return GmtOffsetText(); }
QString CScriptServer::getTimeSystem() const { return SystemTimeText(); }
QString CScriptServer::getTimeLocal() const { return LocalTimeText(); }
QString CScriptServer::getTimeZone() const { return StandardZoneName(); }
QString CScriptServer::getTimeSavings() const { return DaylightZoneName(); }
QString CScriptServer::constructUrl() const
{
    QString url = GetUrl(m_ctx.serverPort, 0, m_ctx.scriptName);
    // chop drops the last character whatever it is, so this depends on how GetUrl ends its result.
    url.chop(1);   // the "~" the board pages' address ends with
    return url;
}
void CScriptServer::logMessage(const QString& text) { LogEvent(text); }
// Not an exact inverse of unescapeURL: "a%20b" passes through here unchanged, yet unescapeURL
// turns it into "a b".
QString CScriptServer::escapeURL(const QString& text) const { return EncodeSpaces(text); }
QString CScriptServer::unescapeURL(const QString& text) const { return UrlDecode(text); }

// ---- form ----

QString CScriptForm::getField(const QString& name) const { return GetFormField(m_ctx, name); }
bool CScriptForm::containsField(const QString& name) const { return FormFieldPresent(m_ctx, name); }

// ---- board ----

QString CScriptBoard::getId() const { return QString::number(m_ctx.currentBoardId); }
bool CScriptBoard::isClosed() const
{
    return guarded<bool>(this, [this] { return currentBoard(m_ctx).closed; });
}
bool CScriptBoard::showRealNames() const
{
    return guarded<bool>(this, [this] { return currentBoard(m_ctx).showRealNames; });
}
int CScriptBoard::getAuthModeId() const
{
    return guarded<int>(this, [this] { return int(currentBoard(m_ctx).authMode); });
}
int CScriptBoard::getForumCount() const
{
    return guarded<int>(this, [this] {
        const int count = currentBoard(m_ctx).forums.count();
        // 255 is still returned and 256 raises. The throw is caught by the surrounding guarded and
        // reaches the script as an overflow error.
        if (count > 255)
            throw overflow();
        return count;
    });
}
int CScriptBoard::getChatModeId() const
{
    return guarded<int>(this, [this] { return int(currentBoard(m_ctx).chatMode); });
}
QString CScriptBoard::getChatModeName() const
{
    return guarded<QString>(this, [this] {
        // A mode without a name here gives an empty text and no error, unlike a missing board,
        // which raises.
        switch (currentBoard(m_ctx).chatMode) {
        case 0:
            return QStringLiteral("None");
        case 1:
            return QStringLiteral("Java");
        case 2:
            return QStringLiteral("JavaScript");
        default:
            return QString();
        }
    });
}
QString CScriptBoard::getAuthModeName() const
{
    return guarded<QString>(this, [this] {
        // The numbering is separate from the chat modes: "None" is 2 here but 0 there.
        switch (currentBoard(m_ctx).authMode) {
        case 0:
            return QStringLiteral("Cookie");
        case 1:
            return QStringLiteral("Basic");
        case 2:
            return QStringLiteral("None");
        default:
            return QString();
        }
    });
}
// Taken from the request context without a catalogue lookup, so it also answers when no board is
// found.
QString CScriptBoard::getAlias() const { return m_ctx.currentBoardAlias; }
QString CScriptBoard::getManager() const { return boardText(this, m_ctx, &CBoard::manager); }
QString CScriptBoard::getName() const { return boardText(this, m_ctx, &CBoard::name); }
QString CScriptBoard::getLogoffUrl() const { return boardText(this, m_ctx, &CBoard::logOff); }
QString CScriptBoard::getNewUserCount() const { return QString::number(PX_NewUsersTodayBoard(m_ctx.currentBoardId)); }
QString CScriptBoard::getCurrentUserCount() const
{
    return guarded<QString>(this, [this] { return CountActiveUsers(m_ctx.currentBoardId); });
}
QString CScriptBoard::getUsersTodayCount() const { return PX_LoginsTodayCount(m_ctx.currentBoardId); }
// The colours are told apart only by the field number, so each pairing of role and number must
// stay as it is.
QString CScriptBoard::getColorBackground() const { return boardText(this, m_ctx, &CBoard::color1); }
QString CScriptBoard::getColorTable() const { return boardText(this, m_ctx, &CBoard::color2); }
QString CScriptBoard::getColorContrast() const { return boardText(this, m_ctx, &CBoard::color3); }
QString CScriptBoard::getColorLeftFrame() const { return boardText(this, m_ctx, &CBoard::color4); }
QString CScriptBoard::getColorText() const { return boardText(this, m_ctx, &CBoard::color5); }
QString CScriptBoard::getColorLink() const { return boardText(this, m_ctx, &CBoard::color6); }
QString CScriptBoard::getColorVLink() const { return boardText(this, m_ctx, &CBoard::color7); }
