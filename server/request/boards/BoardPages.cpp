// Creating, editing and deleting boards, and deleting conferences.
#include "BoardAdmin.h"

#include "common/Async.h"
#include "common/Logs.h"
#include "common/MailText.h"
#include "common/Paths.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "common/WholeNumber.h"
#include "server/data/Board.h"
#include "server/data/BoardStore.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/ChangeGuard.h"
#include "server/request/Templates.h"
#include "server/request/confadmin/ConferenceProperties.h"
#include "server/settings/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <cstdio>
#include <optional>

using BoardStore::BoardRow;

namespace {

void activity(CGI& cgi, QString text) { cgi.LogActivity(text); }

QString redMessage(const QString& bold)
{
    return QStringLiteral("<center><p><font face=\"Arial,Helv\" color=red><b>") + bold
        + QStringLiteral("</font></b></center>");
}

const QString RequiredMessage = redMessage(QStringLiteral("One or more required fields are missing."));
const QString AliasMessage = redMessage(QStringLiteral("The alias is not allowed or already in use."));
const QString SavedMessage = redMessage(QStringLiteral("Edits have been saved!")) + QStringLiteral("<p>");
// A save that did not take the login section says so, and why.
const QString LoginSectionKeptMessage =
    redMessage(QStringLiteral("The alias, name, manager's address, log-off address, managers and chat have been saved. "
                              "The login section (login, authors, options, notification sender and subject) was left as "
                              "it was, because on a board without login only a system administrator who logged in with "
                              "his login cookie may change it."))
    + QStringLiteral("<p>");

// User text as a value of a page (FillTemplate puts it in after the expansion).
QString shown(const QString& text) { return HtmlEscape(text); }

// The numbers of the board form: plain decimal digits, no sign.
constexpr NumberSyntax FormNumber{.sign = false, .mostDigits = 5};

// "True", "False" or a number (not 0 meaning true), or nothing.
std::optional<bool> booleanText(const QString& typed)
{
    const QString t = typed.trimmed();
    if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    static const QRegularExpression num(QStringLiteral("^[+-]?[0-9]{1,10}$"));
    if (!num.match(t).hasMatch())
        return std::nullopt;
    return t.toLongLong() != 0;
}

bool filled(const CGI& cgi, const char* field) { return !GetFormField(cgi, QString::fromLatin1(field)).isEmpty(); }

QString htmlFolder() { return QDir::cleanPath(Paths::installRoot() + QStringLiteral("/HTML")); }

// Names that no board may take as a new or changed alias: words that the
// server reads as its own page in a board's path ("about", "stats",
// "errorlog", "forgot"), the names of its programs and console ("admin",
// "parlorix"), and the names of its own log files beside the boards' access
// logs (<alias>.log): "error", "parlorix", "smtp", "timing", "uploads",
// "webserver" and every "chat-" room log. A board that already carries one
// (board 1 of every installation is "admin") keeps it.
bool reservedAlias(const QString& alias)
{
    static const char* const words[] = {"about", "stats", "errorlog", "forgot", "admin", "parlorix",
                                        "error", "smtp", "timing", "uploads", "webserver"};
    for (const char* w : words)
        if (alias.compare(QLatin1String(w), Qt::CaseInsensitive) == 0)
            return true;
    return alias.startsWith(QLatin1String("chat-"), Qt::CaseInsensitive);
}

bool aliasOfSomeBoard(const QString& name)
{
    if (!oCatalog)
        return false;
    for (const auto& b : oCatalog->boards)
        if (b.value->alias.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Whether a board (not `exceptBoardId`) may take the alias: a plain name,
// none of the reserved words, no other board's alias, and no file or
// folder of the HTML folder that no board owns (help, chat files, ...),
// letter case ignored throughout.
bool aliasAllowed(const QString& alias, int exceptBoardId)
{
    if (!CBoard::SafeAlias(alias) || reservedAlias(alias))
        return false;
    if (oCatalog)
        for (const auto& b : oCatalog->boards)
            if (b.value->boardId != exceptBoardId && b.value->alias.compare(alias, Qt::CaseInsensitive) == 0)
                return false;
    const QStringList entries =
        QDir(htmlFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& e : entries)
        if (e.compare(alias, Qt::CaseInsensitive) == 0 && !aliasOfSomeBoard(e))
            return false;
    return true;
}

// A log-off address: an http or https URL with a host, or a path from "/".
bool logOffAllowed(const QString& text)
{
    if (text.startsWith(QLatin1Char('/')))
        return !text.startsWith(QLatin1String("//")) && !text.contains(QLatin1Char('\\'));
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

// The chosen managers ("admins" values "id,name"; "0" for none): ids in
// order, each once, every one a verified user. Nothing when a value is bad.
std::optional<QList<qint32>> managerChoices(const CGI& cgi, const QList<BoardStore::UserName>& users)
{
    QList<qint32> ids;
    for (const QString& raw : GetFormFieldValues(cgi, QStringLiteral("admins"))) {
        const QString value = raw.trimmed();
        if (value.isEmpty())
            break;
        if (value == QLatin1String("0"))
            return QList<qint32>();
        const qsizetype comma = value.indexOf(QLatin1Char(','));
        bool ok = false;
        const qint32 userId = (comma >= 0 ? value.left(comma) : value).trimmed().toInt(&ok);
        if (!ok || userId <= 0)
            return std::nullopt;
        if (std::none_of(users.begin(), users.end(), [&](const BoardStore::UserName& u) { return u.userId == userId; }))
            return std::nullopt;
        if (!ids.contains(userId))
            ids << userId;
    }
    return ids;
}

// The alias as typed with the characters that cannot be part of one removed.
QString aliasRule(QString alias)
{
    static const QRegularExpression removed(QStringLiteral("[ \\\\/\".+*:?<>|~]"));
    return alias.remove(removed);
}

// The settings fields both forms share, checked; "" when all are fine.
QString readSettings(const CGI& cgi, BoardRow& r, bool loginSettings, quint8 storedAuthMode)
{
    r.name = CleanInput(GetFormField(cgi, QStringLiteral("name"))).left(50);
    // The manager's address is the sender of the board's welcome and
    // reminder mail: one address by the address rule, checked as typed
    // (the clean-up would change a quote), or none.
    const QString manager = GetFormField(cgi, QStringLiteral("manager")).trimmed();
    if (!manager.isEmpty()) {
        const MailAddress checked = CheckMailAddress(manager);
        if (!checked.ok())
            return redMessage(QStringLiteral("The manager's e-mail address is refused. ") + HtmlEscape(checked.refusal));
        if (checked.address.size() > 100)
            return redMessage(QStringLiteral("The manager's e-mail address has at most 100 characters."));
        r.manager = checked.address;
    }
    r.logOff = CleanInput(GetFormField(cgi, QStringLiteral("logoff"))).left(100);
    if (!logOffAllowed(r.logOff))
        return redMessage(QStringLiteral("The log-off address must be an http or https URL or a path beginning with \"/\"."));
    const std::optional<qint64> chat = WholeNumber(GetFormField(cgi, QStringLiteral("chatMode")), 0, 2, FormNumber);
    if (!chat)
        return redMessage(QStringLiteral("The chat mode must be 0, 1 or 2."));
    r.chatMode = quint8(*chat);
    r.authMode = storedAuthMode;
    if (loginSettings) {
        const std::optional<qint64> auth = WholeNumber(GetFormField(cgi, QStringLiteral("authMode")), 0, 2, FormNumber);
        if (!auth)
            return redMessage(QStringLiteral("The authentication mode must be 0, 1 or 2."));
        r.authMode = quint8(*auth);
        const std::optional<bool> real = booleanText(GetFormField(cgi, QStringLiteral("showRealNames")));
        if (!real)
            return redMessage(QStringLiteral("Show real names must be True or False."));
        r.showRealNames = *real;
        r.closed = filled(cgi, "closed");
        r.emailVerify = filled(cgi, "verify");
        r.paging = filled(cgi, "paging");
        r.notifyFrom = GetFormField(cgi, QStringLiteral("notifyfrom")).left(100);
        r.notifySubject = GetFormField(cgi, QStringLiteral("notifysubject")).left(100);
    }
    for (const QString* t : {&r.name, &r.manager, &r.logOff, &r.notifyFrom, &r.notifySubject})
        if (HasControlChar(*t))
            return redMessage(QStringLiteral("The fields may not hold control characters."));
    return QString();
}

// The manager choice list: one option per verified user, the ids in
// `selected` marked (with `firstSelected`, the first user instead).
QString managerOptions(const QList<BoardStore::UserName>& users, const QSet<qint32>& selected, bool firstSelected)
{
    QString out;
    for (qsizetype i = 0; i < users.size(); ++i) {
        const BoardStore::UserName& u = users.at(i);
        const bool mark = firstSelected ? i == 0 : selected.contains(u.userId);
        out += QStringLiteral("<option value=\"") + QString::number(u.userId) + QLatin1Char(',') + shown(u.displayName())
            + (mark ? QStringLiteral("\" selected>") : QStringLiteral("\">")) + shown(u.displayName())
            + QStringLiteral(" (") + shown(u.login) + QStringLiteral(")\r\n");
    }
    return out;
}

QString yesNo(bool b) { return b ? QStringLiteral("Yes") : QStringLiteral("No"); }

QString authModeName(int mode)
{
    switch (mode) {
    case 0: return QStringLiteral("Cookie");
    case 1: return QStringLiteral("Basic");
    case 2: return QStringLiteral("None");
    }
    return QString::number(mode);
}

QString chatModeName(int mode)
{
    switch (mode) {
    case 0: return QStringLiteral("No Chat");
    case 1: return QStringLiteral("Java (ConferenceRoom)");
    case 2: return QStringLiteral("JavaScript (Parlorix Internal)");
    }
    return QString::number(mode);
}

// "A", "A and B", "A, B and C".
QString joinNames(const QStringList& names)
{
    if (names.size() <= 1)
        return names.value(0);
    return QStringList(names.mid(0, names.size() - 1)).join(QStringLiteral(", ")) + QStringLiteral(" and ") + names.last();
}

void sendAddForm(CGI& cgi, const QString& message)
{
    const QString path = GetHTMLFile(cgi, QStringLiteral("BOARDADD.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    const QList<int> ids = BoardStore::BoardIds();
    int offered = 0;
    for (int i = 1; i <= 255 && offered == 0; ++i)
        if (!ids.contains(i))
            offered = i;
    cgi.SendLine(FillTemplate(cgi, text,
                              {{QStringLiteral("<PX-MESSAGE>"), message},
                               {QStringLiteral("<PX-NEWBOARDID>"), QString::number(offered)},
                               {QStringLiteral("<PX-OPTIONS2>"), managerOptions(BoardStore::VerifiedUsers(), {}, true)}}));
}

// Drops the cached users with these ids and the one with this login.
void forgetUsers(const QSet<qint32>& ids, const QString& login = QString())
{
    confadmin::ForgetCachedUsers(ids);
    if (oCatalog && !login.isEmpty())
        for (const QString& key : oCatalog->users.keys()) {
            const auto* u = oCatalog->users.find(key);
            if (u && *u && (*u)->authUser.compare(login, Qt::CaseInsensitive) == 0)
                oCatalog->users.remove(key);
        }
}

// The conference id of a conference page's query string; a text that is
// not a number is an error.
qint32 conferenceId(const CGI& cgi)
{
    bool ok = false;
    const qint32 id = cgi.queryString.trimmed().toInt(&ok);
    if (!ok)
        throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
    return id;
}

bool mayDeleteConference(const CGI& cgi, qint32 forumId)
{
    const CUser* u = cgi.currentUser.get();
    return u && (u->isSysAdmin || u->isManager || u->IsModeratorOf(forumId));
}

// A board of the catalogue, or null.
CBoard* boardOf(int boardId) { return oCatalog ? oCatalog->board(boardId) : nullptr; }

// The conference that a deletion page names in its query string, in the
// user's board (`forum` null when that board has no such conference).
struct ConferenceTarget {
    qint32 id = 0;
    CBoard* board = nullptr;
    const CForum* forum = nullptr;
};

// The conference of a deletion page when the user may delete it; nothing,
// and the request refused, when he may not.
std::optional<ConferenceTarget> conferenceToDelete(CGI& cgi)
{
    ConferenceTarget t;
    t.id = conferenceId(cgi);
    if (!mayDeleteConference(cgi, t.id)) {
        Refuse(cgi);
        return std::nullopt;
    }
    t.board = boardOf(cgi.currentUser->boardId);
    t.forum = t.board ? t.board->forum(t.id) : nullptr;
    return t;
}

void logLeftovers(const BoardStore::Leftovers& left, const QString& what)
{
    for (const QString& p : left.paths)
        WriteErrorLog(what + QStringLiteral(": left in place: ") + LogFormat::OneLine(p));
}

// Removes the message folders that a committed deletion set aside. In the
// server a worker thread does it, so that no request waits for the disk
// meanwhile (a conference of many messages holds many files); the rows are
// gone and no page finds the folders any more. What stays is logged.
void removeSetAside(const BoardStore::SetAside& set, const QString& what)
{
    if (set.folders.isEmpty() || !QCoreApplication::instance()) {
        logLeftovers(BoardStore::RemoveSetAside(set), what);
        return;
    }
    Async::run(
        QCoreApplication::instance(), [set] { return BoardStore::RemoveSetAside(set); },
        [what](Async::Outcome<BoardStore::Leftovers> outcome) {
            if (outcome.ok())
                logLeftovers(*outcome.value, what);
            else
                WriteErrorLog(what + QStringLiteral(": ") + LogFormat::OneLine(outcome.error.description));
        },
        Async::Lane::Files);
}

bool sysAdmin(const CGI& cgi) { return cgi.currentUser && cgi.currentUser->isSysAdmin; }

// The board pages are the system administrator's: for anyone else the
// request is refused.
bool requireSysAdmin(CGI& cgi)
{
    if (sysAdmin(cgi))
        return true;
    Refuse(cgi);
    return false;
}

// Whether the request is a form sent to be acted on: a POST that is not the
// page a login form continues to (that one is only shown). Whether it may
// act is the change guard's to say.
bool submitted(const CGI& cgi)
{
    return !cgi.continuesLogin && cgi.requestMethod.compare(QLatin1String("POST"), Qt::CaseInsensitive) == 0;
}

// Removes a deleted board's template folder: only a plain alias that no
// other board has and that is no reserved name, and only a real folder
// directly inside the HTML folder (a link is left alone).
void removeTemplateFolder(const QString& alias)
{
    if (!CBoard::SafeAlias(alias) || reservedAlias(alias) || aliasOfSomeBoard(alias))
        return;
    const QString folder = htmlFolder() + QLatin1Char('/') + alias;
    const QFileInfo info(folder);
    if (info.isSymLink() || !info.isDir())
        return;
    if (QFileInfo(info.absolutePath()).canonicalFilePath() != QFileInfo(htmlFolder()).canonicalFilePath())
        return;
    if (!QDir(folder).removeRecursively())
        WriteErrorLog(QStringLiteral("The template folder of the deleted board could not be removed: ") + folder);
}

}   // namespace

void AddBoard(CGI& cgi)
{
    if (!requireSysAdmin(cgi))
        return;
    if (!oCatalog || oCatalog->boards.count() >= 255) {
        Refuse(cgi);
        return;
    }
    // A GET, with or without the form's query string, shows the form.
    const bool submission = !cgi.queryString.isEmpty() && submitted(cgi);
    if (submission && !RequireChange(cgi))
        return;
    cgi.SendHeader();

    BoardRow r;
    QString message;
    r.alias = aliasRule(GetFormField(cgi, QStringLiteral("alias")));
    if (submission && (r.alias.isEmpty() || GetFormField(cgi, QStringLiteral("logoff")).isEmpty()))
        message = RequiredMessage;
    if (!submission || !message.isEmpty()) {
        sendAddForm(cgi, message);
        return;
    }

    const QList<int> ids = BoardStore::BoardIds();
    const std::optional<qint64> id = WholeNumber(GetFormField(cgi, QStringLiteral("ID")), 1, 255, FormNumber);
    const QList<BoardStore::UserName> users = BoardStore::VerifiedUsers();
    std::optional<QList<qint32>> managers;
    if (!id || ids.contains(int(*id)))
        message = redMessage(QStringLiteral("The board ID must be a whole number from 1 to 255 that no board uses."));
    else if (r.alias.size() > 50 || !aliasAllowed(r.alias, -1))
        message = AliasMessage;
    else if (!(managers = managerChoices(cgi, users)))
        message = redMessage(QStringLiteral("Every manager must be a verified user."));
    else
        message = readSettings(cgi, r, true, 0);
    if (!message.isEmpty()) {
        sendAddForm(cgi, message);
        return;
    }
    r.boardId = quint8(*id);
    // Fields not sent keep a board's usual values.
    if (GetFormField(cgi, QStringLiteral("authMode")).isEmpty())
        r.authMode = 0;

    const QString path = GetHTMLFile(cgi, QStringLiteral("boardadded.html"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);

    // With no manager chosen the creator manages the board; he stays on the
    // board he works from.
    QStringList names;
    const qint32 creator = cgi.currentUser->userId;
    if (managers->isEmpty())
        names << cgi.currentUser->fullName(cgi.authMode);
    for (qint32 m : *managers)
        for (const BoardStore::UserName& u : users)
            if (u.userId == m)
                names << u.displayName();
    BoardStore::CreateBoard(r, *managers, creator);

    oCatalog->GetBoards();
    forgetUsers(managers->isEmpty() ? QSet<qint32>{creator} : QSet<qint32>(managers->begin(), managers->end()));
    activity(cgi, QStringLiteral("Added new virtual board #") + QString::number(r.boardId) + QStringLiteral(" (") + r.alias + QLatin1Char(')'));

    cgi.SendLine(FillTemplate(cgi, text,
                              {{QStringLiteral("<PX-NEW_ALIAS>"), shown(r.alias)},
                               {QStringLiteral("<PX-NEW_NAME>"), shown(r.name)},
                               {QStringLiteral("<PX-NEW_MANAGER>"), shown(r.manager)},
                               {QStringLiteral("<PX-NEW_LOGOFF>"), shown(r.logOff)},
                               {QStringLiteral("<PX-NEW_AUTHMODE>"), authModeName(r.authMode)},
                               {QStringLiteral("<PX-NEW_CHATMODE>"), chatModeName(r.chatMode)},
                               {QStringLiteral("<PX-NEW_ADMINLIST>"), shown(joinNames(names))},
                               {QStringLiteral("<PX-NEW_CLOSED>"), yesNo(r.closed)},
                               {QStringLiteral("<PX-NEW_VERIFY>"), yesNo(r.emailVerify)},
                               {QStringLiteral("<PX-NEW_PAGING>"), yesNo(r.paging)},
                               {QStringLiteral("<PX-NEW_SHOWREALNAMES>"), yesNo(r.showRealNames)},
                               {QStringLiteral("<PX-NEW_NotifyFrom>"), shown(r.notifyFrom)},
                               {QStringLiteral("<PX-NEW_NotifySubject>"), shown(r.notifySubject)}}));
}

void PX_BoardEdit(CGI& cgi)
{
    if (!requireSysAdmin(cgi))
        return;
    const bool save = submitted(cgi);
    if (save && !RequireChange(cgi))
        return;
    const quint8 boardId = cgi.currentUser->boardId;
    if (!boardOf(boardId))
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument"));
    const QString path = GetHTMLFile(cgi, QStringLiteral("BOARDEDIT.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);

    QString message;
    if (!save) {
        activity(cgi, QStringLiteral("editing board #") + QString::number(boardId) + QStringLiteral(" (") + cgi.currentBoardAlias + QLatin1Char(')'));
    } else {
        const CBoard& board = *boardOf(boardId);
        BoardRow r;
        r.boardId = boardId;
        r.alias = aliasRule(CleanInput(GetFormField(cgi, QStringLiteral("alias"))).left(50));
        const QList<BoardStore::UserName> users = BoardStore::VerifiedUsers();
        std::optional<QList<qint32>> managers;
        // On a board without login the login section is left alone, unless
        // a system administrator's cookies proved who he is: the others
        // there are named by their address only.
        const bool loginSettings = cgi.authMode != 2 || cgi.provenByCookie;
        if (r.alias.isEmpty() || CleanInput(GetFormField(cgi, QStringLiteral("logoff"))).isEmpty())
            message = RequiredMessage;
        else if (r.alias != board.alias && !aliasAllowed(r.alias, boardId))
            message = AliasMessage;
        else if (!(managers = managerChoices(cgi, users)))
            message = redMessage(QStringLiteral("Every manager must be a verified user."));
        else
            message = readSettings(cgi, r, loginSettings, board.authMode);

        if (message.isEmpty()) {
            const QString oldAlias = board.alias;
            const QSet<qint32> before = BoardStore::BoardManagers(boardId);
            BoardStore::UpdateBoard(r, loginSettings, *managers);

            if (r.alias != oldAlias && CBoard::SafeAlias(oldAlias)) {
                const QString from = htmlFolder() + QLatin1Char('/') + oldAlias;
                const QString to = htmlFolder() + QLatin1Char('/') + r.alias;
                const QFileInfo old(from);
                if ((old.isDir() || old.isSymLink()) && !QFileInfo::exists(to)
                    && std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
                    WriteErrorLog(QStringLiteral("The template folder ") + from + QStringLiteral(" could not be renamed to ")
                                  + to);
            }
            cgi.currentBoardAlias = r.alias;
            activity(cgi, QStringLiteral("made changes to board #") + QString::number(boardId) + QStringLiteral(" (") + r.alias + QLatin1Char(')'));
            const QSet<qint32> after(managers->begin(), managers->end());
            forgetUsers((before - after) + (after - before), cgi.currentUser->authUser);
            oCatalog->GetBoards();
            message = loginSettings ? SavedMessage : LoginSectionKeptMessage;
        }
    }

    const CBoard* board = boardOf(boardId);
    if (!board)
        throw RuntimeError(ErrNo::InvalidCall, QStringLiteral("Invalid procedure call or argument"));
    const QString checked = QStringLiteral("checked");
    TemplateValues values = {
        {QStringLiteral("<PX-MESSAGE>"), message},
        {QStringLiteral("<PX-boardid>"), QString::number(boardId)},
        {QStringLiteral("<PX-options2>"), managerOptions(BoardStore::VerifiedUsers(), BoardStore::BoardManagers(boardId), false)},
        {QStringLiteral("<PX-closed>"), board->closed ? checked : QString()},
        {QStringLiteral("<PX-verify>"), board->emailVerify ? checked : QString()},
        {QStringLiteral("<PX-paging>"), board->paging ? checked : QString()},
        {QStringLiteral("<PX-realTrue>"), board->showRealNames ? checked : QString()},
        {QStringLiteral("<PX-realFalse>"), board->showRealNames ? QString() : checked}};
    if (board->authMode <= 2)
        for (int i = 0; i < 3; ++i)
            values.emplace_back(QStringLiteral("<PX-authMode") + QString::number(i) + QLatin1Char('>'),
                                board->authMode == i ? checked : QString());
    if (board->chatMode <= 2)
        for (int i = 0; i < 3; ++i)
            values.emplace_back(QStringLiteral("<PX-chat") + QString::number(i) + QLatin1Char('>'),
                                board->chatMode == i ? checked : QString());
    values.insert(values.end(), {{QStringLiteral("<px-notifyfrom>"), shown(board->notifyFrom)},
                                 {QStringLiteral("<px-notifysubject>"), shown(board->notifySubject)},
                                 {QStringLiteral("<PX-alias>"), shown(board->alias)},
                                 {QStringLiteral("<PX-name>"), shown(board->name)},
                                 {QStringLiteral("<PX-manager>"), shown(board->manager)},
                                 {QStringLiteral("<PX-logoff>"), shown(board->logOff)}});
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, text, values));
}

void PX_ConfDelete(CGI& cgi)
{
    const std::optional<ConferenceTarget> target = conferenceToDelete(cgi);
    if (!target)
        return;
    const qint32 id = target->id;
    const QString path = GetHTMLFile(cgi, QStringLiteral("CONFDELETE.HTML"), true);
    if (path.isEmpty())
        return;
    const TemplateParts parts = SplitTemplate(ReadFile(cgi, path));
    cgi.SendHeader();
    const CForum* forum = target->forum;
    if (!forum)
        cgi.SendLine(FillTemplate(cgi, NamedBlock(parts.head, QStringLiteral("NOEXIST")),
                                  {{QStringLiteral("<PX-FORUMID>"), QString::number(id)}}));
    else
        cgi.SendLine(FillTemplate(cgi, parts.page,
                                  {{QStringLiteral("<PX-forumid>"), QString::number(id)},
                                   {QStringLiteral("<PX-forumname>"), shown(forum->name)},
                                   {QStringLiteral("<PX-creatorname>"), shown(forum->creatorName)}}));
}

void PX_ConfDeleteYes(CGI& cgi)
{
    const std::optional<ConferenceTarget> target = conferenceToDelete(cgi);
    if (!target)
        return;
    if (!RequireChange(cgi))
        return;
    const qint32 id = target->id;
    const QString path = GetHTMLFile(cgi, QStringLiteral("CONFDELETE.HTML"), true);
    if (path.isEmpty())
        return;
    const TemplateParts parts = SplitTemplate(ReadFile(cgi, path));
    cgi.SendHeader();
    CBoard* board = target->board;
    const CForum* forum = target->forum;
    if (!forum) {
        cgi.SendLine(FillTemplate(cgi, NamedBlock(parts.head, QStringLiteral("NOEXIST")),
                                  {{QStringLiteral("<PX-FORUMID>"), QString::number(id)}}));
        return;
    }
    const QString name = forum->name;
    const BoardStore::SetAside set = BoardStore::DeleteConference(id);
    board->DeleteForum(id);
    activity(cgi, QStringLiteral("deleted conference #") + QString::number(id));
    removeSetAside(set, QStringLiteral("Deleting conference ") + QString::number(id));

    cgi.SendLine(FillTemplate(cgi, NamedBlock(parts.head, QStringLiteral("CONFIRM"), 0),
                              {{QStringLiteral("<PX-forumname>"), shown(name)}}));
}

void PX_BoardDelete(CGI& cgi)
{
    if (!requireSysAdmin(cgi))
        return;
    // The confirmation deletes only when posted; a GET of it asks again.
    if (!cgi.queryString.isEmpty() && submitted(cgi)) {
        if (RequireChange(cgi))
            PX_BoardDeleteYes(cgi);
        return;
    }
    const QString path = GetHTMLFile(cgi, QStringLiteral("BOARDDELETE.HTML"), true);
    if (path.isEmpty())
        return;
    const TemplateParts parts = SplitTemplate(ReadFile(cgi, path));
    cgi.SendHeader();
    QString text;
    TemplateValues values = {{QStringLiteral("<PX-boardId>"), QString::number(cgi.currentBoardId)}};
    if (!oCatalog || !oCatalog->BoardExists(quint8(cgi.currentBoardId))) {
        text = NamedBlock(parts.head, QStringLiteral("NOEXIST"));
    } else if (cgi.currentBoardId == 1) {
        text = NamedBlock(parts.head, QStringLiteral("BOARD1"));
    } else {
        text = parts.page;
        // The confirmation names the board in its path: it deletes the board
        // that was asked about even when the board cookie changed meanwhile.
        values.emplace_back(QStringLiteral("<PX-boardalias>"),
                            QString::fromLatin1(QUrl::toPercentEncoding(oCatalog->board(cgi.currentBoardId)->alias)));
    }
    cgi.SendLine(FillTemplate(cgi, text, values));
}

void PX_BoardDeleteYes(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("PX_BoardDeleteYes"));
    if (!requireSysAdmin(cgi))
        return;
    const QString path = GetHTMLFile(cgi, QStringLiteral("BOARDDELETE.HTML"), true);
    if (path.isEmpty())
        return;
    const TemplateParts parts = SplitTemplate(ReadFile(cgi, path));
    cgi.SendHeader();
    const int boardId = cgi.currentBoardId;
    CBoard* board = boardOf(boardId);
    if (!board) {
        cgi.SendLine(FillTemplate(cgi, NamedBlock(parts.head, QStringLiteral("NOEXIST")),
                                  {{QStringLiteral("<PX-boardalias>"), QString::number(boardId)}}));
        return;
    }
    if (boardId == 1) {
        cgi.SendLine(FillTemplate(cgi, NamedBlock(parts.head, QStringLiteral("BOARD1"), SkipLineBreak), {}));
        return;
    }
    const QString alias = board->alias;
    activity(cgi, QStringLiteral("deleted board \"") + alias + QLatin1Char('"'));

    QList<qint32> forumIds;
    for (const auto& f : board->forums)
        forumIds << f.value->forumId;
    const QSet<qint32> managers = BoardStore::BoardManagers(quint8(boardId));
    const BoardStore::SetAside set = BoardStore::DeleteBoard(quint8(boardId), forumIds);
    for (qint32 id : forumIds)
        board->DeleteForum(id);
    removeSetAside(set, QStringLiteral("Deleting board ") + QString::number(boardId));

    // Managers and users on the board read their rights and board again.
    QSet<qint32> forget = managers;
    QStringList logins;
    for (const auto& u : oCatalog->users)
        if (u.value && u.value->boardId == boardId)
            logins << u.value->authUser;
    confadmin::ForgetCachedUsers(forget);
    for (const QString& login : logins)
        forgetUsers({}, login);

    oCatalog->boards.remove(QString::number(boardId));
    removeTemplateFolder(alias);

    QString list;
    for (const auto& b : oCatalog->boards)
        list += QStringLiteral("<a target=_top href=\"") + ScriptPath + cgi.scriptName + QStringLiteral("/~")
            + QString::fromLatin1(QUrl::toPercentEncoding(b.value->alias)) + QStringLiteral("\">") + shown(b.value->name)
            + QStringLiteral(" (") + shown(b.value->alias) + QStringLiteral(")</a><p>\r\n");
    cgi.SendLine(FillTemplate(cgi, NamedBlock(parts.head, QStringLiteral("CONFIRM"), 0),
                              {{QStringLiteral("<PX-boardalias>"), shown(alias)}, {QStringLiteral("<PX-boardlist>"), list}}));
}
