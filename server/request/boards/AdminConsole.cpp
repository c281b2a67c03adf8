// The administration console: the pages of system administrators and board
// managers and the sub-commands that change the running server's settings.
#include "BoardAdmin.h"

#include "common/Html.h"
#include "common/MailText.h"
#include "common/RequestCount.h"
#include "common/ServerName.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "common/WholeNumber.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "server/chat/ConfRoom.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/MessageRows.h"
#include "server/data/Database.h"
#include "server/data/Forum.h"
#include "server/data/Maintenance.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/ChangeGuard.h"
#include "server/request/Templates.h"
#include "server/request/presence/Broadcast.h"
#include "server/settings/Settings.h"
#include "server/settings/ShellState.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>

#include <functional>
#include <set>

namespace {

// Handles the console's requests: Admin takes the query string as the sub-command, checks the
// caller's rights and then shows a page or runs a handler from the settingCommands table. A
// handler that takes form input checks it before it changes anything, and reports back with an
// Outcome, which message turns into the HTML shown at the top of the console page. Settings live
// in two places, the stored values under the registry keys and the variables of the running
// server. Where a handler changes both, the stored value is written first and the variable follows
// only when that worked, so the two stay in step. The page functions read a template, gather its
// values and send the filled result after the header.
const QString WebKey = Registry::SubKey(QStringLiteral("WebServer"));
const QString EmailKey = Registry::SubKey(QStringLiteral("Email"));
const QString SmtpKey = Registry::SubKey(QStringLiteral("SMTPServer"));

void activity(CGI& cgi, QString text) { cgi.LogActivity(text); }

// Gives callers a reference, so a request without a user ends in a RuntimeError here and they need
// no null check of their own.
CUser& requestUser(CGI& cgi)
{
    if (!cgi.currentUser)
        throw RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("Object variable or With block variable not set"));
    return *cgi.currentUser;
}

// What a sub-command did: the action phrase (HTML, escaped) and, when it
// failed, why (HTML, escaped).
struct Outcome {
    // Goes into the page as it is, so text typed by the user must be escaped before it gets here,
    // as maxTopics does with its number.
    QString phrase;
    bool ok = false;
    QString reason;
};

Outcome done(const QString& phrase) { return Outcome{phrase, true, QString()}; }
// Escapes the reason but not the phrase: pass the reason as plain text, since escaping it
// beforehand would show the entities on the page, and pass the phrase as finished HTML.
Outcome failed(const QString& phrase, const QString& reason) { return Outcome{phrase, false, HtmlEscape(reason)}; }

// Joins the parts without escaping them, relying on what Outcome promises. The failure sentence
// puts its own full stop after the reason, so reasons are written without one.
QString message(const Outcome& o)
{
    if (o.ok)
        return QStringLiteral("<font face=\"Arial,Helv\" color=Red>The requested action, <b>") + o.phrase
            + QStringLiteral("</b>, has been performed.</font><p>");
    return QStringLiteral("<font face=\"Arial,Helv\" color=Red>The requested action, <b>") + o.phrase
        + QStringLiteral("</b>, failed with error message <i>") + o.reason + QStringLiteral("</i>.</font><p>");
}

// The numbers of the console's forms: plain decimal digits, a sign allowed.
constexpr NumberSyntax FormNumber{.sign = true, .mostDigits = 10};

// For "SMTPPORT", 1 and 65535 the text is "SMTPPORT must be a whole number from 1 to 65535". The
// limits should be the same ones the caller gave to WholeNumber.
QString rangeReason(const char* field, qint64 low, qint64 high)
{
    return QString::fromLatin1(field) + QStringLiteral(" must be a whole number from ") + QString::number(low)
        + QStringLiteral(" to ") + QString::number(high);
}

// Anything but "yes" in some letter case counts as off, an empty field included. The text is not
// trimmed, so "yes" with a blank beside it is off too.
bool isOn(const QString& typed) { return typed.toLower() == QLatin1String("yes"); }

// Writes the values in one step; a failure becomes the outcome's reason.
bool write(const std::vector<Registry::Value>& values, Outcome& outcome)
{
    // On success the outcome is left alone, so callers hand in one made by done and it turns into
    // a failure only here.
    RuntimeError failure;
    if (ValuesAdd(values, &failure))
        return true;
    // The phrase stays, so the message still names the action that failed.
    outcome.ok = false;
    // The fixed text stands in when the failure carries no description; the page would otherwise
    // show an empty reason.
    outcome.reason = HtmlEscape(failure.description.isEmpty() ? QStringLiteral("the settings file could not be written")
                                                              : failure.description);
    return false;
}

// The installation root as the console shows paths relative to it.
QString rootFolder() { return QDir::cleanPath(Paths::installRoot()); }

// The folder the console shows for a setting: relative to the root.
QString shownFolder(const QString& folder)
{
    // A setting that is not set shows as an empty field, not as some path.
    if (folder.isEmpty())
        return QString();
    // With the root /srv/px, the folder /srv/px/images shows as "images", a form that folderBelow
    // accepts when the page is sent back.
    return QDir(rootFolder()).relativeFilePath(QDir::cleanPath(folder));
}

// The folder `typed` names relative to the installation root when it is
// `base` (a folder of the root) or a folder below it and exists, with links
// followed: the absolute path as the settings file keeps it. Nothing, with
// `reason`, otherwise.
std::optional<QString> folderBelow(const QString& typed, const QString& base, QString& reason)
{
    const QString rel = Paths::fromWindows(typed.trimmed());
    // An absolute path is refused here because the next step puts the typed text behind the root,
    // which would turn it into a different folder.
    if (rel.isEmpty() || HasControlChar(rel) || QDir::isAbsolutePath(rel)) {
        reason = QStringLiteral("give a folder relative to the installation, such as \"") + base + QStringLiteral("\"");
        return std::nullopt;
    }
    // Resolves "." and ".." in the text alone: "images/../upload" becomes the root's "upload".
    // Whether the result may be used is decided below.
    const QString full = QDir::cleanPath(rootFolder() + QLatin1Char('/') + rel);
    // canonicalFilePath follows links and gives an empty string for a path that does not exist, so
    // the comparison below is about the place really reached, and one test covers missing folders.
    const QString real = QFileInfo(full).canonicalFilePath();
    // The base is resolved in the same way; if it were itself a link, the two paths could
    // otherwise not be compared.
    const QString allowed = QFileInfo(rootFolder() + QLatin1Char('/') + base).canonicalFilePath();
    if (real.isEmpty() || !QFileInfo(real).isDir()) {
        reason = QStringLiteral("the folder does not exist");
        return std::nullopt;
    }
    // The slash added to the base keeps a sibling out: with the base "images", the folder
    // "images2" starts with the same letters but is not below it.
    if (allowed.isEmpty() || (real != allowed && !real.startsWith(allowed + QLatin1Char('/')))) {
        reason = QStringLiteral("the folder must be \"") + base + QStringLiteral("\" or a folder below it");
        return std::nullopt;
    }
    // Returns the path with its links unresolved, so that shownFolder can still show it relative
    // to the root.
    return full;
}

// ---- the sub-commands of system administrators ----

// Notices, digests and delivery-failure notices are sent from the
// administrator's address: while a mail server is set it must be one.
const QString MailNeedsAdmin = QStringLiteral(
    "while a mail server is set, the administrator's address must be one plain mail address: mail is sent from it");

// Checks the whole form before the first change, so one bad field leaves the settings as they
// were.
Outcome list(CGI& cgi)
{
    const QString phrase = QStringLiteral("change mailing list settings");
    const QString b1 = GetFormField(cgi, QStringLiteral("bounceemail1")).trimmed();
    const QString b2 = GetFormField(cgi, QStringLiteral("bounceemail2")).trimmed();
    // An empty box counts as 0, while text that is no number from 0 to 3 gives no value and is
    // refused below.
    const std::optional<qint64> n1 = b1.isEmpty() ? 0 : WholeNumber(b1, 0, 3, FormNumber);
    const std::optional<qint64> n2 = b2.isEmpty() ? 0 : WholeNumber(b2, 0, 3, FormNumber);
    if (!n1 || !n2)
        return failed(phrase, QStringLiteral("the bounce settings must be numbers from 0 to 3"));
    // Two non-zero fields give 3, otherwise the non-zero one is taken: 1 and 2 give 3, 0 and 2
    // give 2, 1 and an empty field give 1. AdminPageSA undoes this by ticking both boxes for 3.
    const quint8 mode = quint8(*n1 != 0 && *n2 != 0 ? 3 : (*n2 != 0 ? *n2 : *n1));
    // Any text in the field counts as on; its value does not matter.
    const bool keep = !GetFormField(cgi, QStringLiteral("bouncekeep")).isEmpty();
    QString admin = GetFormField(cgi, QStringLiteral("ADMINEMAIL")).trimmed();
    if (!admin.isEmpty()) {
        const MailAddress checked = CheckMailAddress(admin);
        // The refusal's last character is dropped because more text follows it in message, which
        // sets its own full stop.
        if (!checked.ok())
            return failed(phrase, QStringLiteral("the administrator's address must be one plain mail address: ")
                                      + checked.refusal.chopped(1));
        // From here on the address is the form returned by the check, not the text as typed.
        admin = checked.address;
    }
    const QString name = GetFormField(cgi, QStringLiteral("SVRNAME")).trimmed();
    QString host = name;
    if (host.size() > 7 && host.left(7).toLower() == QLatin1String("http://"))
        host = host.mid(7);
    // Tests the name as typed, prefix included, since that is what gets stored. An empty name is
    // accepted and clears the setting.
    if (!name.isEmpty() && !IsServerNameSetting(name))
        return failed(phrase, QStringLiteral("the server name must be a host name, optionally with \"http://\" "
                                             "before it and \":port\" after it"));
    // Counterpart of the test in email: this one stops the address from being cleared while a mail
    // server is set, that one stops a server from being set without a good address.
    if (admin.isEmpty() && !MailServer.trimmed().isEmpty())
        return failed(phrase, MailNeedsAdmin);
    Outcome o = done(phrase);
    // The four values go in with one call, and the variables below change only after it succeeds,
    // so a failed write leaves the running server on its old settings.
    if (!write({{EmailKey, QStringLiteral("BounceEmail"), Registry::DWord, int(mode)},
                {EmailKey, QStringLiteral("BounceKeep"), Registry::DWord, keep ? 1 : 0},
                {EmailKey, QStringLiteral("AdminEmail"), Registry::String, admin},
                {WebKey, QStringLiteral("Server Name"), Registry::String, name}},
               o))
        return o;
    BounceMode = mode;
    KeepBounced = keep;
    AdminAddress = admin;
    ConfigServerName = host;
    return o;
}

// Changes the stored values only and touches no variable of the running server. AdminPageSA reads
// both values back from the store, so the page shows the new ones.
Outcome smtp(CGI& cgi)
{
    const QString phrase = QStringLiteral("change Parlorix SMTP Server settings");
    QString host = GetFormField(cgi, QStringLiteral("SMTPHOST")).trimmed();
    // A typed "0" means no particular address and is stored as an empty string.
    if (host == QLatin1String("0"))
        host.clear();
    if (!host.isEmpty() && !IsHostName(host))
        return failed(phrase, QStringLiteral("the listening address must be a host name or an address without a port"));
    QString portText = GetFormField(cgi, QStringLiteral("SMTPPORT")).trimmed();
    // A typed "0" asks for the usual SMTP port, 25; it has to be replaced before the range check,
    // which starts at 1.
    if (portText == QLatin1String("0"))
        portText = QStringLiteral("25");
    const std::optional<qint64> port = WholeNumber(portText, 1, 65535, FormNumber);
    if (!port)
        return failed(phrase, rangeReason("SMTPPORT", 1, 65535));
    Outcome o = done(phrase);
    // The result need not be tested: a failure is already recorded in the outcome, and no variable
    // has to follow.
    write({{SmtpKey, QStringLiteral("Hostname"), Registry::String, host},
           {SmtpKey, QStringLiteral("Port"), Registry::DWord, int(*port)}},
          o);
    return o;
}

// Sets the outgoing mail server and the mail hour together. An empty server is allowed and also
// lifts the need for an administrator's address.
Outcome email(CGI& cgi)
{
    const QString phrase = QStringLiteral("change email notification settings");
    const QString server = GetFormField(cgi, QStringLiteral("SMTP")).trimmed();
    if (!server.isEmpty() && !IsHostAndPort(server))
        return failed(phrase, QStringLiteral("the mail server must be a host name, optionally with \":port\""));
    const std::optional<qint64> hour = WholeNumber(GetFormField(cgi, QStringLiteral("MAILHOUR")), 0, 23, FormNumber);
    if (!hour)
        return failed(phrase, rangeReason("MAILHOUR", 0, 23));
    // Tests the address in use by the running server, which list sets, so the address has to be
    // saved before the mail server is.
    if (!server.isEmpty() && !CheckMailAddress(AdminAddress).ok())
        return failed(phrase, MailNeedsAdmin);
    Outcome o = done(phrase);
    if (!write({{EmailKey, QStringLiteral("Server"), Registry::String, server},
                {EmailKey, QStringLiteral("Hour"), Registry::DWord, int(*hour)}},
               o))
        return o;
    MailServer = server;
    MailHour = quint8(*hour);
    return o;
}

// Needs nothing from the request, so it takes no CGI and the command table wraps it in a lambda.
Outcome resetHits()
{
    Outcome o = done(QStringLiteral("reset hits"));
    RuntimeError failure;
    if (!ResetRequestCount(&failure)) {
        o.ok = false;
        o.reason = HtmlEscape(failure.description);
    }
    return o;
}

// Registers the access log of every board whose alias can name a file.
void registerBoardLogs()
{
    // Without the log registry or the catalog there is nothing to register, and the switch in
    // httpLog still takes effect.
    if (!oLogs || !oCatalog)
        return;
    for (const auto& entry : oCatalog->boards) {
        const QString alias = entry.value->alias;
        // The alias becomes part of a file name, hence the test. Logs already registered are
        // skipped, so turning logging on twice adds none a second time.
        if (CBoard::SafeAlias(alias) && !oLogs->IsRegistered(alias))
            oLogs->AddLog(alias, Paths::logsFolder() + QLatin1Char('/') + alias + QStringLiteral(".log"));
    }
}

Outcome httpLog(CGI& cgi)
{
    const bool on = isOn(GetFormField(cgi, QStringLiteral("HLOGGING")));
    Outcome o = done(on ? QStringLiteral("turn on HTTP logging") : QStringLiteral("turn off HTTP logging"));
    if (!write({{Registry::MainKey, QStringLiteral("Logging"), Registry::DWord, on ? 1 : 0}}, o))
        return o;
    HttpLogging = on;
    // Only switching on needs this step; switching off leaves the registered logs in place.
    if (on)
        registerBoardLogs();
    return o;
}

Outcome smtpLog(CGI& cgi)
{
    const bool on = isOn(GetFormField(cgi, QStringLiteral("SLOGGING")));
    Outcome o = done(on ? QStringLiteral("turn on SMTP tracing") : QStringLiteral("turn off SMTP tracing"));
    // The value has the same name as the HTTP one, "Logging", but lies under the Email key, so the
    // two switches do not overwrite each other.
    if (!write({{EmailKey, QStringLiteral("Logging"), Registry::DWord, on ? 1 : 0}}, o))
        return o;
    SmtpTracing = on;
    return o;
}

Outcome removeUsers(CGI& cgi)
{
    const QString phrase = QStringLiteral("remove old users");
    // The upper limit is the largest qint16, which makes the cast for DeleteOldUsers below
    // lossless.
    const std::optional<qint64> days = WholeNumber(GetFormField(cgi, QStringLiteral("RemoveUserDays")), 1, 32767, FormNumber);
    if (!days)
        return failed(phrase, rangeReason("RemoveUserDays", 1, 32767));
    std::vector<qint32> removed;
    // A failure is logged and shown on the console page. The function returns before the cache is
    // touched.
    try {
        removed = DeleteOldUsers(qint16(*days));
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("AdminDeleteOldUsers"), e);
        return failed(phrase, e.description);
    }
    // Their cache entries go, so that a stale entry serves no request.
    if (oCatalog && !removed.empty()) {
        const std::set<qint32> ids(removed.begin(), removed.end());
        QStringList gone;
        // The cache is keyed by something other than the id, so the entries are searched. Their
        // keys are collected first because removing entries inside the loop would disturb the
        // iteration.
        for (const auto& entry : oCatalog->users)
            if (entry.value && ids.count(entry.value->userId))
                gone << entry.key;
        for (const QString& key : gone)
            oCatalog->users.remove(key);
    }
    // The count comes from the ids handed back by the deletion: with 12 of them the phrase reads
    // "remove old users (12 removed)".
    return done(phrase + QStringLiteral(" (") + QString::number(removed.size()) + QStringLiteral(" removed)"));
}

// The tests run in this order because the later ones use the database object that the first one
// makes sure of.
Outcome compact()
{
    const QString phrase = QStringLiteral("compact database");
    if (!oDatabase)
        return failed(phrase, QStringLiteral("no database"));
    if (oDatabase->isODBC)
        return failed(phrase, QStringLiteral("not available on an ODBC data source"));
    if (!oDatabase->Compact())
        return failed(phrase, QStringLiteral("the database could not be compacted (see error.log)"));
    return done(phrase);
}

Outcome maxTopics(CGI& cgi)
{
    const QString typed = GetFormField(cgi, QStringLiteral("MAXTOPICS"));
    // Built before the check so that a refusal also shows what was typed, which is why the raw
    // text is escaped here.
    const QString phrase = QStringLiteral("change maximum # of topics to ") + HtmlEscape(typed.trimmed());
    const std::optional<qint64> n = WholeNumber(typed, 1, 32767, FormNumber);
    if (!n)
        return failed(phrase, rangeReason("MAXTOPICS", 1, 32767));
    Outcome o = done(phrase);
    // The variable is a qint16, and the limit of 32767 above keeps the cast exact.
    if (write({{Registry::MainKey, QStringLiteral("TreeLen"), Registry::DWord, int(*n)}}, o))
        MaxTopics = qint16(*n);
    return o;
}

// Stores the choice without starting or stopping anything here. AdminPageSA reads "Active" from
// the store, so the buttons show the new choice at once.
Outcome serverActive(CGI& cgi)
{
    const bool on = isOn(GetFormField(cgi, QStringLiteral("SVRACTIVE")));
    Outcome o = done(on ? QStringLiteral("turn on internal server") : QStringLiteral("turn off internal server"));
    write({{WebKey, QStringLiteral("Active"), Registry::DWord, on ? 1 : 0}}, o);
    return o;
}

// Like serverActive, this changes the stored value alone; the range is that of TCP ports, without
// 0.
Outcome serverPort(CGI& cgi)
{
    const QString typed = GetFormField(cgi, QStringLiteral("SVRPORT"));
    const QString phrase = QStringLiteral("change server port to ") + HtmlEscape(typed.trimmed());
    const std::optional<qint64> port = WholeNumber(typed, 1, 65535, FormNumber);
    if (!port)
        return failed(phrase, rangeReason("SVRPORT", 1, 65535));
    Outcome o = done(phrase);
    write({{WebKey, QStringLiteral("Port"), Registry::DWord, int(*port)}}, o);
    return o;
}

// Shared by the image and attachment folders. `base` is the folder under the root that the typed
// one must be or lie below, `value` the name in the store, `setting` the running variable, and
// `what` the word used in the phrase.
Outcome serverFolder(CGI& cgi, const char* field, const char* base, const char* value, QString& setting,
                     const char* what)
{
    const QString typed = GetFormField(cgi, QString::fromLatin1(field));
    const QString phrase = QStringLiteral("change ") + QString::fromLatin1(what) + QStringLiteral(" path to ")
        + HtmlEscape(typed.trimmed());
    QString reason;
    const std::optional<QString> folder = folderBelow(typed, QString::fromLatin1(base), reason);
    if (!folder)
        return failed(phrase, reason);
    Outcome o = done(phrase);
    if (write({{WebKey, QString::fromLatin1(value), Registry::String, *folder}}, o))
        setting = *folder;
    return o;
}

Outcome contentTypes(CGI& cgi)
{
    const QString phrase = QStringLiteral("change content types");
    const QString typed = GetFormField(cgi, QStringLiteral("SVRCONTENT")).trimmed();
    // Tested after trimming, so a line break at the end of the field does no harm, while one in
    // the middle is refused.
    if (HasControlChar(typed))
        return failed(phrase, QStringLiteral("the content types must be one line"));
    Outcome o = done(phrase);
    if (write({{WebKey, QStringLiteral("Content Types"), Registry::String, typed}}, o))
        ContentTypes = typed;
    return o;
}

// The sub-commands that change the server's settings or data.
const std::map<QString, std::function<Outcome(CGI&)>>& settingCommands()
{
    // Built once, at the first call. Keys must be in upper case, because Admin converts the query
    // string before the lookup. Being in this table is also what makes Admin call RequireChange,
    // so a new command that changes something belongs here.
    static const std::map<QString, std::function<Outcome(CGI&)>> table = {
        {QStringLiteral("LIST"), list},
        {QStringLiteral("SMTP"), smtp},
        {QStringLiteral("EMAIL"), email},
        {QStringLiteral("RESETHITS"), [](CGI&) { return resetHits(); }},
        {QStringLiteral("HTTPLOG"), httpLog},
        {QStringLiteral("SMTPLOG"), smtpLog},
        {QStringLiteral("REMOVEUSERS"), removeUsers},
        {QStringLiteral("COMPACT"), [](CGI&) { return compact(); }},
        {QStringLiteral("MAXTOPICS"), maxTopics},
        {QStringLiteral("SVRACTIVE"), serverActive},
        {QStringLiteral("SVRPORT"), serverPort},
        {QStringLiteral("SVRIMAGES"),
         [](CGI& c) { return serverFolder(c, "SVRIMAGES", "images", "Image Path", ImageFolder, "image"); }},
        {QStringLiteral("SVRATTACH"),
         [](CGI& c) { return serverFolder(c, "SVRATTACH", "upload", "Attachment Path", AttachmentPath, "attachment"); }},
        {QStringLiteral("SVRCONTENT"), contentTypes},
    };
    return table;
}

// The console page of the caller: the system administrator's or the manager's.
void consolePage(CGI& cgi, bool sysAdmin, const QString& text)
{
    if (sysAdmin)
        AdminPageSA(cgi, text);
    else
        AdminPageMgr(cgi, text);
}

QString boardLogPath(const CGI& cgi)
{
    // Must stay the same path that registerBoardLogs gives to AddLog, or the size shown would be
    // that of another file.
    return Paths::logsFolder() + QLatin1Char('/') + cgi.currentBoardAlias + QStringLiteral(".log");
}

QString logSize(const CGI& cgi)
{
    // The alias is tested before it goes into a path; one that cannot name a file shows as size 0
    // without a look at the disk.
    if (!CBoard::SafeAlias(cgi.currentBoardAlias))
        return QStringLiteral("0");
    const QFileInfo log(boardLogPath(cgi));
    return BoardAdmin::LogSizeText(log.isFile() ? log.size() : 0);
}

QString registryText(const QString& key, const QString& name) { return ValueGet(key, name).toString(); }

}   // namespace

QString BoardAdmin::LogSizeText(qint64 bytes)
{
    // The locale is fixed, so the grouping does not depend on the machine's settings: 1234567
    // becomes "1,234,567".
    static const QLocale us(QLocale::English, QLocale::UnitedStates);
    return bytes <= 0 ? QStringLiteral("0") : us.toString(bytes);
}

// The branches go from the widest rights to the narrowest: conferences are open to moderators too,
// the menu and the log commands to managers and system administrators, and what follows the last
// rights test to system administrators alone. A new branch has to sit on the right side of that
// test.
void Admin(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("Admin"));
    CUser& user = requestUser(cgi);
    const QString sub = cgi.queryString.toUpper();
    const bool sysAdmin = user.isSysAdmin;
    const bool manager = user.isManager();

    if (sub.isEmpty()) {
        if (!sysAdmin && !manager) {
            SendNoResponse(cgi);
            return;
        }
        activity(cgi, QStringLiteral("requested admin menu"));
        consolePage(cgi, sysAdmin, QString());
        return;
    }
    // A user without these rights falls through and is turned away by the system administrator
    // test further down.
    if (sub == QLatin1String("CONFERENCES") && (sysAdmin || manager || user.IsModerator())) {
        AdminPageConf(cgi);
        return;
    }
    if (sub == QLatin1String("LOGFILE") || sub == QLatin1String("CYCLE")) {
        if (!sysAdmin && !manager) {
            SendNoResponse(cgi);
            return;
        }
        if (sub == QLatin1String("LOGFILE")) {
            activity(cgi, QStringLiteral("downloaded board log file"));
            // A log that cannot be sent brings the caller's console page with the reason instead.
            try {
                SendLogFile(cgi);
            } catch (const RuntimeError& e) {
                consolePage(cgi, sysAdmin, message(failed(QStringLiteral("download board log file"), e.description)));
            }
            return;
        }
        // Stands after the download branch because fetching the log changes nothing, while cycling
        // does.
        if (!RequireChange(cgi))
            return;
        activity(cgi, QStringLiteral("cycled log file"));
        Outcome o = done(QStringLiteral("cycle log file"));
        try {
            CycleLogFile(cgi);
        } catch (const RuntimeError& e) {
            // Keeps the phrase and swaps in the error, so the page names the same action either
            // way.
            o = failed(o.phrase, e.description);
        }
        consolePage(cgi, sysAdmin, message(o));
        return;
    }
    if (!sysAdmin) {
        SendNoResponse(cgi);
        return;
    }

    const auto& commands = settingCommands();
    const auto command = commands.find(sub);
    const bool changes = command != commands.end();
    // Comes before the activity line and the command, so a request that does not pass leaves
    // neither behind.
    if (changes && !RequireChange(cgi))
        return;
    if (sub == QLatin1String("BROADCAST")) {
        activity(cgi, QStringLiteral("requested admin action: ") + sub);
        // True ends the request here; otherwise the console page follows with the message that the
        // broadcast was done.
        if (PX_PageBroadcast(cgi))
            return;
        AdminPageSA(cgi, message(done(QStringLiteral("broadcast msg to all users"))));
        return;
    }
    activity(cgi, QStringLiteral("requested admin action: ") + sub);
    // A name missing from the table becomes a failed outcome without a reason. The name comes from
    // the query string, so it is escaped before it serves as the phrase.
    const Outcome o = changes ? command->second(cgi) : Outcome{HtmlEscape(sub), false, QString()};
    AdminPageSA(cgi, message(o));
}

void AdminPageSA(CGI& cgi, const QString& text)
{
    NamedProcedure named(cgi, QStringLiteral("AdminPageSA"));
    // The last argument makes GetHTMLFile send the missing-template page itself, so an empty path
    // needs nothing more than a return.
    const QString path = GetHTMLFile(cgi, QStringLiteral("SYSADMIN.HTML"), true);
    if (path.isEmpty())
        return;
    QString page = ReadFile(cgi, path);
    // The block goes when the chat server was started but is not connected. The 2 also removes the
    // two characters after the closing tag, room for a CR LF line end.
    if (ChatServerStarted && !CConfRoom().Connected())
        CutBlocks(page, QStringLiteral("<cron>"), QStringLiteral("</cron>"), 2);
    if (oDatabase && oDatabase->isODBC)
        CutBlocks(page, QStringLiteral("<odbcoff>"), QStringLiteral("</odbcoff>"), 2);
    const auto checked = [](bool on) { return on ? QStringLiteral("CHECKED") : QString(); };
    // Read from the store because serverActive keeps no running variable; any value but 1 counts
    // as off.
    const bool active = ValueGet(WebKey, QStringLiteral("Active")).toLongLong() == 1;
    // FillTemplate inserts values as they are, so stored and typed text is escaped here. The
    // message is already HTML and must not be escaped again.
    TemplateValues values = {
        {QStringLiteral("<PX-MESSAGE>"), text},
        {QStringLiteral("<PX-MAXTOPICS>"), QString::number(MaxTopics)},
        {QStringLiteral("<PX-SVRPORT>"), HtmlEscape(registryText(WebKey, QStringLiteral("Port")))},
        {QStringLiteral("<PX-ADMINEMAIL>"), HtmlEscape(registryText(EmailKey, QStringLiteral("AdminEmail")))},
        {QStringLiteral("<PX-SVRNAME>"), HtmlEscape(registryText(WebKey, QStringLiteral("Server Name")))},
        {QStringLiteral("<PX-SVRIMAGES>"), HtmlEscape(shownFolder(ImageFolder))},
        {QStringLiteral("<PX-SVRATTACH>"), HtmlEscape(shownFolder(AttachmentPath))},
        {QStringLiteral("<PX-SVRCONTENT>"), HtmlEscape(ContentTypes)},
        {QStringLiteral("<PX-SMTP>"), HtmlEscape(MailServer)},
        {QStringLiteral("<PX-SMTPHOST>"), HtmlEscape(registryText(SmtpKey, QStringLiteral("Hostname")))},
        {QStringLiteral("<PX-SMTPPORT>"), HtmlEscape(registryText(SmtpKey, QStringLiteral("Port")))}};
    // Fills "<PX-0>" to "<PX-23>", one for each hour of the list. With MailHour 7 only "<PX-7>"
    // becomes SELECTED; the others get an empty value so that their markers vanish from the page.
    for (int hour = 0; hour < 24; ++hour)
        values.emplace_back(QStringLiteral("<PX-") + QString::number(hour) + QLatin1Char('>'),
                            hour == MailHour ? QStringLiteral("SELECTED") : QString());
    // The NO and YES markers of a pair get opposite values, so one button of each pair is set.
    // Bounce mode 3 ticks both bounce boxes, the reverse of the sum made in list.
    values.insert(values.end(),
                  {{QStringLiteral("<PX-CHECKEDNO>"), checked(!active)},
                   {QStringLiteral("<PX-CHECKEDYES>"), checked(active)},
                   {QStringLiteral("<PX-HLOGNO>"), checked(!HttpLogging)},
                   {QStringLiteral("<PX-HLOGYES>"), checked(HttpLogging)},
                   {QStringLiteral("<PX-SLOGNO>"), checked(!SmtpTracing)},
                   {QStringLiteral("<PX-SLOGYES>"), checked(SmtpTracing)},
                   {QStringLiteral("<PX-LOGSIZE>"), logSize(cgi)},
                   {QStringLiteral("<px-bounced1>"), BounceMode == 1 || BounceMode == 3 ? QStringLiteral("checked") : QString()},
                   {QStringLiteral("<px-bounced2>"), BounceMode == 2 || BounceMode == 3 ? QStringLiteral("checked") : QString()},
                   {QStringLiteral("<px-bouncekeep>"), KeepBounced ? QStringLiteral("checked") : QString()}});
    // Sent once the template is read and the values are gathered, so an error thrown by those
    // steps comes before the header.
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, page, values));
}

void AdminPageMgr(CGI& cgi, const QString& text)
{
    NamedProcedure named(cgi, QStringLiteral("AdminPageMgr"));
    const QString path = GetHTMLFile(cgi, QStringLiteral("MANAGER.HTML"), true);
    if (path.isEmpty())
        return;
    const QString page = ReadFile(cgi, path);
    const QString size = logSize(cgi);
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, page, {{QStringLiteral("<PX-MESSAGE>"), text}, {QStringLiteral("<PX-LOGSIZE>"), size}}));
}

// Checks no rights for the page as a whole, which Admin has done; it only limits which conferences
// are listed.
void AdminPageConf(CGI& cgi)
{
    CUser& user = requestUser(cgi);
    const QString path = GetHTMLFile(cgi, QStringLiteral("CONFMANAGE.HTML"), true);
    if (path.isEmpty())
        return;
    QString page = ReadFile(cgi, path);
    // The row of a private conference keeps its "<private>" block (the link
    // to its members); the row of a public one loses it.
    const QString rowText = TakeLoopRow(page);
    // Both kinds of row are prepared before the loop, so the macros run once for each kind and not
    // again for every conference.
    QString privateText = rowText;
    ReplaceStr(privateText, QStringLiteral("<private>"), QString());
    ReplaceStr(privateText, QStringLiteral("</private>"), QString());
    QString publicText = rowText;
    CutBlocks(publicText, QStringLiteral("<private>"), QStringLiteral("</private>"));
    // The order matters: fill matches values to markers by position, so a change here needs the
    // same change in the call below.
    const QStringList markers = {QStringLiteral("<PX-forumname>"), QStringLiteral("<PX-forumid>"), QStringLiteral("<PX-creatorid>"),
                                 QStringLiteral("<PX-creatorname>"), QStringLiteral("<PX-messages>")};
    const TemplateRow privateRow(cgi, privateText, markers);
    const TemplateRow publicRow(cgi, publicText, markers);
    // Managers and system administrators see the whole board; a moderator sees just the
    // conferences he moderates.
    const bool all = user.isManager() || user.isSysAdmin;
    QString rows;
    if (!oCatalog)
        throw RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("Object variable or With block variable not set"));
    // A board that is not in the catalog gives an empty list, not an error.
    if (const CBoard* board = oCatalog->board(user.boardId)) {
        for (const auto& entry : board->forums) {
            // A reference to the catalog's own object, so the fresh count read below is also kept
            // for later requests. When no count comes back, the one already there is shown.
            CForum& f = *entry.value;
            if (!all && !user.IsModeratorOf(f.forumId))
                continue;
            // The count as the store has it now: posts and deletions since
            // the board was loaded count.
            if (oDatabase)
                if (const std::optional<qint32> count = VerifiedMessageCount(*oDatabase, f.forumId))
                    f.msgCount = *count;
            // Trimmed first, so a name of blanks also shows as "Deleted User".
            const QString creator = f.creatorName.trimmed();
            rows += (f.isPrivate ? privateRow : publicRow)
                        .fill({HtmlEscape(f.name), QString::number(f.forumId), QString::number(f.creatorId),
                               creator.isEmpty() ? QStringLiteral("Deleted User") : HtmlEscape(creator), QString::number(f.msgCount)});
        }
    }
    cgi.SendHeader();
    // TakeLoopRow left "<REPLACE>" where the row block stood. Values are not scanned again, so a
    // conference name that looks like a marker shows as it is.
    cgi.SendLine(FillTemplate(cgi, page, {{QStringLiteral("<REPLACE>"), rows}}));
}
