#include "TemplateScripts.h"
#include "ScriptHost.h"

#include "common/MailText.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "common/KeyedCollection.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "server/data/Database.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/Macros.h"
#include "server/request/Templates.h"
#include "server/request/RequestContext.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

const QString BlockTag = QStringLiteral("<px-script");
const QString BareTag = QStringLiteral("<px-script>");

// Script files may hold blocks of their own, run when the file is read. A
// file that (directly or not) names itself would otherwise recurse without
// end.
constexpr int MaxNesting = 8;
int g_nesting = 0;

struct NestingGuard {
    NestingGuard() { ++g_nesting; }
    ~NestingGuard() { --g_nesting; }
};

RuntimeError noObject()
{
    return RuntimeError(ErrNo::ObjectNotSet, QStringLiteral("Object variable or With block variable not set"));
}

std::chrono::milliseconds scriptTimeLimit()
{
    const int seconds = ValueGet(Registry::MainKey, QStringLiteral("ScriptTimeout")).toInt();
    return std::chrono::seconds(seconds > 0 ? seconds : 2);
}

QString programFolder()
{
    return QDir::cleanPath(Paths::programFolder());
}

bool inside(const QString& path, const QString& folder)
{
    return !folder.isEmpty() && path.startsWith(folder + QLatin1Char('/'));
}

// The file a "virtual" path names below the program folder, each element
// matched ignoring letter case (as the names were on Windows); "" when it
// does not exist or would lie outside the folder.
QString findVirtual(const QString& path)
{
    const QString folder = programFolder();
    const QString clean = QDir::cleanPath(path);
    if (!inside(clean, folder))
        return QString();
    QString found = folder;
    const QStringList elements = clean.mid(folder.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (int i = 0; i < elements.size(); ++i) {
        const QString exact = found + QLatin1Char('/') + elements.at(i);
        if (QFileInfo::exists(exact)) {
            found = exact;
        } else {
            const QStringList entries = QDir(found).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            QString match;
            for (const QString& entry : entries)
                if (entry.compare(elements.at(i), Qt::CaseInsensitive) == 0) {
                    match = entry;
                    break;
                }
            if (match.isEmpty())
                return QString();
            found += QLatin1Char('/') + match;
        }
        if (i + 1 < elements.size() && !QFileInfo(found).isDir())
            return QString();
    }
    if (!DxFileExists(found))
        return QString();
    // A link must not lead out of the folder either.
    const QString real = QFileInfo(found).canonicalFilePath();
    const QString realFolder = QFileInfo(folder).canonicalFilePath();
    return inside(real, realFolder) ? found : QString();
}

// The path a block tag sets: "file" as written, else "virtual" below the
// program folder; `path` keeps its value when the tag has neither.
void choosePath(const KeyedCollection<QString>& attributes, QString& path, bool& isVirtual)
{
    if (const QString* file = attributes.find(QStringLiteral("file"))) {
        path = Paths::fromWindows(*file);
        isVirtual = false;
    } else if (const QString* virt = attributes.find(QStringLiteral("virtual"))) {
        QString v = *virt;
        if (!v.startsWith(QLatin1Char('\\')))
            v.prepend(QLatin1Char('\\'));
        v.replace(QLatin1Char('/'), QLatin1Char('\\'));
        path = Paths::fromWindows(Paths::programFolder() + v);
        isVirtual = true;
    }
}

// The profile fields stored in one line: the text clean-up, and no line
// break (they end up in mail headers and one-line page fields).
QString oneLineField(const QString& text)
{
    QString clean = VCleanUp(text);
    clean.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    return clean;
}

QString neutralised(QString text, int length)
{
    NeutraliseScript(text);
    return text.left(length);
}

void fillUser(CGI& cgi, const CUser& current, CScriptUser& user)
{
    user.authUser = current.authUser;
    user.password.clear();
    user.firstName = current.firstName;
    user.lastName = current.lastName;
    user.fullName = current.fullName(cgi.authMode);
    user.signature = current.signature;
    user.userId = current.userId;
    user.city = current.city;
    user.state = current.state;
    user.country = current.country;
    user.email = current.email;
    user.msgsPosted = current.msgsPosted;
    user.firstLogin = current.firstLogin;
    user.lastLogin = current.lastLogin;
    user.bio = current.bio;
    user.totalConnects = current.totalConnects;
    user.digest = current.digest;
    user.isAdmin = current.isSysAdmin();
    user.isManager = current.isManager();
    user.isGuest = cgi.isGuest;
    user.newMessages = PX_MsgsNewCount(cgi);
}

// Stores the profile fields the script changed, each with its own edit and
// update of the user's row, and takes the stored value into the requesting
// user. No other field is ever stored.
void writeBack(CRecordset& row, const CScriptUser& user, CUser& current)
{
    const auto store = [&row](const QString& column, const QVariant& value) {
        row.Edit();
        row.SetField(column, value);
        row.Update();
        return row.Field(column);
    };
    const auto text = [&](const QString& changed, QString& field, const QString& column, const QString& value) {
        if (changed != field)
            field = store(column, value).toString();
    };
    text(user.bio, current.bio, QStringLiteral("Bio"), neutralised(user.bio, 2000));
    text(user.city, current.city, QStringLiteral("City"), neutralised(user.city, 50));
    text(user.state, current.state, QStringLiteral("State"), neutralised(user.state, 50));
    text(user.country, current.country, QStringLiteral("Country"), neutralised(user.country, 50));
    if (user.digest != current.digest)
        current.digest = quint8(store(QStringLiteral("Digest"), int(user.digest)).toInt());
    // An address is stored only as the profile form takes it: one address
    // by the address rule, within the column's width.
    if (user.email != current.email) {
        const MailAddress address = CheckMailAddress(user.email);
        if (address.ok() && address.address.size() <= 50)
            text(user.email, current.email, QStringLiteral("Email"), address.address.toLower());
    }
    // A name with an invisible character is not stored (as the profile
    // form refuses it).
    const auto name = [&](const QString& changed, QString& field, const QString& column, int width) {
        const QString value = oneLineField(VTrim(changed)).left(width);
        if (!HoldsInvisible(value))
            text(changed, field, column, value);
    };
    name(user.firstName, current.firstName, QStringLiteral("FirstName"), 20);
    name(user.lastName, current.lastName, QStringLiteral("LastName"), 40);
    text(user.signature, current.signature, QStringLiteral("Signature"), neutralised(user.signature, 2000));
}

QString scriptErrorText(const RuntimeError& e)
{
    return QStringLiteral("ERROR #") + QString::number(e.number) + QStringLiteral("<br>") + HtmlEscape(e.description);
}

}   // namespace

void PX_Script(CGI& cgi, QString& text)
{
    if (IndexOfIgnoringCase(text, BlockTag) < 0)
        return;

    NestingGuard nesting;
    // The text is taken apart into what is finished (template text and the
    // output of the blocks run so far, never searched again) and the rest.
    QString done;
    QString rest = text;
    QString path;
    try {
        if (!cgi.currentUser)
            throw noObject();
        CUser& current = *cgi.currentUser;
        RecordsetPtr row = oDatabase ? oDatabase->Query(QStringLiteral("GetUserById"), current.userId) : nullptr;
        if (!row)
            throw noObject();
        if (!QCoreApplication::instance())
            throw RuntimeError(ErrNo::Unexpected, QStringLiteral("The script host needs the application object"));

        // The objects outlive the host that refers to them.
        CScriptUser user;
        CScriptClient client(cgi);
        CScriptRequest request(cgi);
        CScriptServer server(cgi);
        CScriptForm form(cgi);
        CScriptBoard board(cgi);
        CScriptResponse response;
        CScriptHost host(scriptTimeLimit());
        host.SetLanguage(ValueGet(Registry::MainKey, QStringLiteral("Language")).toString());
        fillUser(cgi, current, user);

        bool isVirtual = false;
        for (qsizetype at; (at = rest.indexOf(BlockTag, 0, Qt::CaseInsensitive)) >= 0;) {
            done += rest.left(at);
            rest.remove(0, at);

            KeyedCollection<QString> attributes;
            ParseTag(rest, BlockTag, attributes);
            if (!rest.startsWith(BareTag)) {
                // A tag that cannot be read (no ">", a broken attribute) is
                // left as it stands.
                done += rest.left(BlockTag.size());
                rest.remove(0, BlockTag.size());
                continue;
            }
            rest.remove(0, BareTag.size());

            choosePath(attributes, path, isVirtual);
            const QString file = isVirtual ? findVirtual(path) : (DxFileExists(path) ? path : QString());
            if (file.isEmpty()) {
                const QString notFound = QStringLiteral("<font color=Red>File not found: <b>") + HtmlEscape(path)
                    + QStringLiteral("</b></font>");
                done += notFound;
                ReplaceStr(rest, BareTag, notFound);
                text = done + rest;
                return;
            }

            const QString name = QFileInfo(path).fileName().toUpper();
            try {
                if (g_nesting >= MaxNesting)
                    throw ScriptError(ScriptErrNo::ScriptFault,
                                      QStringLiteral("Script files hold script blocks nested more than ")
                                          + QString::number(MaxNesting) + QStringLiteral(" deep"));
                if (!QFileInfo(file).isReadable())
                    throw ScriptError(ErrNo::PathFileAccess, QStringLiteral("Path/File access error"));
                const QString code = ReadFile(cgi, file);
                if (cgi.response.IsClosed()) {
                    // Reading it (or a block inside it) has already answered
                    // with an error page.
                    text = done + BareTag + rest;
                    return;
                }
                response.response.clear();
                host.setCodeName(name);
                host.AddCode(code);
                host.AddObject(QStringLiteral("user"), &user);
                host.AddObject(QStringLiteral("client"), &client);
                host.AddObject(QStringLiteral("request"), &request);
                host.AddObject(QStringLiteral("server"), &server);
                host.AddObject(QStringLiteral("form"), &form);
                host.AddObject(QStringLiteral("board"), &board);
                host.AddObject(QStringLiteral("response"), &response);
                host.Run(QStringLiteral("Main"));
            } catch (const RuntimeError& e) {
                text = done + BareTag + rest;
                cgi.SendScriptErrorPage(name, scriptErrorText(e));
                return;
            }
            done += response.response;
            writeBack(*row, user, current);
        }
        text = done + rest;
        row->Close();
        host.Reset();
    } catch (const RuntimeError& e) {
        text = done + rest;
        cgi.ReportPageError(QStringLiteral("PX_Script"), e);
    }
}

void InstallTemplateScripts()
{
    RunTemplateScripts = &PX_Script;
}
