#include "Settings.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "common/RuntimeError.h"
#include "common/ServerName.h"
#include "common/Version.h"

#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QFileInfo>
#include <cmath>
#include <filesystem>
#include <system_error>

QString ImagePath = QStringLiteral("");
QString ScriptPath;
QString ScriptName;
qint16 MaxTopics = 0;
bool HttpLogging = false;
QString SecurityRealm;
const QString DefaultSecurityRealm = QStringLiteral("Parlorix");
QString MailServer;
quint8 MailHour = 0;
quint8 BounceMode = 0;
bool KeepBounced = false;
QString AdminAddress;
bool SmtpTracing = false;
bool WebServerActive = false;
qint32 WebServerPort = 0;
qint32 StartupServerPort = 80;
qint64 WebServerMaxBody = 0;
QStringList TrustedProxies;
bool WebServerTracing = false;
QString ImageFolder;
QString AttachmentPath;
QString ConfigServerName;

QString ServerMailDomain() { return MailDomainFromServerName(ConfigServerName); }
QString ContentTypes;
QString MessagePath;
bool PerfLogOn = false;
qint32 ServerWindowTop = 0;
qint32 ServerWindowLeft = 0;

qint32 WebServerHeaderTimeout = 10;

namespace {
MainWindowHooks g_window;
bool g_routeFixed = false;

RuntimeError typeMismatch() { return RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch")); }
RuntimeError overflow() { return RuntimeError(ErrNo::Overflow, QStringLiteral("Overflow")); }

bool folderExists(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

// A value that exists and holds an empty text.
bool readsAsEmptyText(const QVariant& v)
{
    return v.typeId() == QMetaType::QString && v.toString().isEmpty();
}
}   // namespace

QString SettingConvert::toText(const QVariant& v)
{
    if (!v.isValid() || v.isNull())
        throw RuntimeError(ErrNo::InvalidUseOfNull, QStringLiteral("Invalid use of Null"));
    return v.toString();
}

qint64 SettingConvert::toWhole(const QVariant& v)
{
    if (!v.isValid() || v.isNull())
        throw RuntimeError(ErrNo::InvalidUseOfNull, QStringLiteral("Invalid use of Null"));
    if (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::UInt)
        return v.toLongLong();
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? -1 : 0;
    bool ok = false;
    const QString t = v.toString().trimmed();
    const double d = t.toDouble(&ok);
    if (!ok || !std::isfinite(d))
        throw typeMismatch();
    if (std::fabs(d) > 9.2e18)
        throw overflow();
    return qint64(std::nearbyint(d));   // the default rounding mode: halves to even
}

quint8 SettingConvert::toByte(const QVariant& v)
{
    const qint64 n = toWhole(v);
    if (n < 0 || n > 255)
        throw overflow();
    return quint8(n);
}

qint16 SettingConvert::toInt16(const QVariant& v)
{
    const qint64 n = toWhole(v);
    if (n < -32768 || n > 32767)
        throw overflow();
    return qint16(n);
}

qint32 SettingConvert::toInt32(const QVariant& v)
{
    const qint64 n = toWhole(v);
    if (n < INT32_MIN || n > INT32_MAX)
        throw overflow();
    return qint32(n);
}

bool SettingConvert::toBool(const QVariant& v)
{
    if (v.typeId() == QMetaType::QString) {
        const QString t = v.toString().trimmed();
        if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return true;
        if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
            return false;
    }
    return toWhole(v) != 0;
}

void SetMainWindowHooks(MainWindowHooks hooks) { g_window = std::move(hooks); }

void FixRequestRoute(bool fixed) { g_routeFixed = fixed; }

namespace {
// Where a value is: the main key or one of its sections.
enum class Section { Main, Security, Email, WebServer };

QString sectionName(Section s)
{
    switch (s) {
    case Section::Security:
        return QStringLiteral("Security");
    case Section::Email:
        return QStringLiteral("Email");
    case Section::WebServer:
        return QStringLiteral("WebServer");
    case Section::Main:
        break;
    }
    return QString();
}

QString keyOf(Section s) { return s == Section::Main ? Registry::MainKey : Registry::SubKey(sectionName(s)); }

// One value of the settings file as RegistryStart reads it.
struct SettingRow {
    Section section;
    QString name;
    // The value saved over one that reads as an empty text before it is
    // read; none: the value is converted as it reads (a missing one as 0).
    std::function<QString()> emptyDefault;
    // Converts the value into its setting; throws when it does not convert.
    std::function<void(const QVariant&)> convert;
    // The value is not read at all while this says so.
    std::function<bool()> skip = {};
    // Runs after the row, whether it was read or skipped.
    std::function<void()> then = {};
    // Read without being named when missing; its conversion never fails.
    bool quiet = false;
    // A start does without it (a value of its own that the server writes
    // later, or one with a default): not named when missing.
    bool optional = false;
};

// Only a positive whole number counts.
qint64 positiveWhole(const QVariant& v)
{
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    return ok && n > 0 ? n : 0;
}
}   // namespace

namespace {

// A folder setting naming a whole path that does not exist gets its folder
// made, parents and all, as the installation makes its own: pages would
// otherwise fail on every save into it. Throws, naming why, when it cannot
// be made. A relative path (or a missing value, read as "0") is left as it
// is.
void makeMissingFolder(const QString& path, const QString& valueName)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path) || folderExists(path))
        return;
    std::error_code error;
    std::filesystem::create_directories(QFile::encodeName(path).toStdString(), error);
    if (error || !folderExists(path))
        throw RuntimeError(ErrNo::PathFileAccess, QStringLiteral("the folder does not exist and cannot be created: ")
                                                      + QString::fromLocal8Bit(error ? error.message().c_str() : "not a folder"));
    LogEvent(QStringLiteral("The folder ") + path + QStringLiteral(" named by ") + valueName
             + QStringLiteral(" did not exist and was created"));
}

// A message folder that does not exist gives way to the installation's own
// when there is one (a moved installation keeps its bodies there), which is
// saved and said; otherwise it is made when the setting names a whole path.
// The folder ends with one slash.
void settleMessageFolder()
{
    if (!folderExists(MessagePath)) {
        const QString candidate = Paths::installRoot() + QStringLiteral("/confs/");
        if (folderExists(candidate)) {
            if (QDir::isAbsolutePath(MessagePath))
                WriteErrorLog(QStringLiteral("The folder ") + MessagePath
                              + QStringLiteral(" named by [General] Message Path does not exist: the installation's folder ")
                              + candidate + QStringLiteral(" is used and saved in its place"));
            MessagePath = candidate;
        } else {
            makeMissingFolder(MessagePath, QStringLiteral("[General] Message Path"));
        }
        ValueAdd(Registry::MainKey, QStringLiteral("Message Path"), Registry::String, MessagePath);
    }
    while (MessagePath.endsWith(QChar(0)))
        MessagePath.chop(1);
    if (!MessagePath.endsWith(QLatin1Char('/')))
        MessagePath += QLatin1Char('/');
    if (!folderExists(MessagePath))
        WriteErrorLog(QStringLiteral("The folder which holds your Parlorix messages does not exist (") + MessagePath
                      + QStringLiteral("). You should go to the System Administrator menu and change it immediately"));
}

// A value the start cannot use: the text naming it goes to `failure` when
// the caller asks for it, else to the error log after the error's entry
// (which names the number and the procedure).
void reportUnusableValue(const RuntimeError& e, const QString& atKey, const QString& atName, QString* failure)
{
    const QString reason = e.number == ErrNo::TypeMismatch ? QStringLiteral("not a number")
        : e.number == ErrNo::Overflow                   ? QStringLiteral("out of range")
                                                        : e.description;
    const QString text = Registry::describeValue(atKey, atName) + QStringLiteral(": ") + reason;
    if (failure) {
        *failure = text;
        return;
    }
    LogError(QStringLiteral("RegistryStart"), e);
    WriteErrorLog(text);
}

}   // namespace

bool RegistryStart(QString* failure)
{
    using namespace SettingConvert;
    const QString key = Registry::MainKey;
    const QString program = Paths::programFolder();
    // The value being read, for the message when it cannot be used, and the
    // values that were missing and so read as their defaults.
    QString atKey, atName;
    QStringList missing;
    const auto get = [&](Section section, const QString& name, bool optional = false) {
        atKey = keyOf(section);
        atName = name;
        if (!optional && !ValueExists(atKey, name))
            missing << (section == Section::Main ? name : sectionName(section) + QLatin1Char('\\') + name);
        return ValueGet(atKey, name);
    };
    // Asked once, when the window's position is first read.
    std::optional<bool> minimised;
    const auto isMinimised = [&] {
        if (!minimised)
            minimised = g_window.isMinimised ? g_window.isMinimised() : false;
        return *minimised;
    };
    // An empty folder setting gets the installation's folder.
    const auto installed = [&](const char* folder) {
        return [&program, folder] { return QDir::cleanPath(program + QLatin1String(folder)); };
    };

    // The values in the order they are read: a value that does not convert
    // ends the reading there.
    const SettingRow rows[] = {
        {Section::Main, QStringLiteral("Run Mode"), {}, [](const QVariant& v) { RunMode = toByte(v); }},
        {Section::Main, QStringLiteral("Image Path"), {}, [](const QVariant& v) { ImagePath = toText(v); }},
        {Section::Main, QStringLiteral("Script Path"), {}, [](const QVariant& v) { ScriptPath = toText(v); }},
        {Section::Main, QStringLiteral("TreeLen"), {}, [](const QVariant& v) { MaxTopics = toInt16(v); }},
        {Section::Main, QStringLiteral("Logging"), {}, [](const QVariant& v) { HttpLogging = toBool(v); }},
        {Section::Main, QStringLiteral("Script Name"), {}, [](const QVariant& v) { ScriptName = toText(v); }},
        // The window's place, saved when the server ends.
        {Section::Main, QStringLiteral("Top"), {}, [](const QVariant& v) { ServerWindowTop = toInt32(v); }, isMinimised, {}, false, true},
        {Section::Main, QStringLiteral("Left"), {},
         [](const QVariant& v) {
             ServerWindowLeft = toInt32(v);
             if (g_window.moveTo)
                 g_window.moveTo(QPoint(ServerWindowLeft, ServerWindowTop));
         },
         isMinimised, {}, false, true},
        // A browser shows the realm when it asks for a login: a missing one
        // is the product's name, not "0".
        {Section::Security, QStringLiteral("Realm"), {},
         [](const QVariant& v) {
             SecurityRealm = ValueExists(keyOf(Section::Security), QStringLiteral("Realm"))
                 ? toText(v).left(40)
                 : DefaultSecurityRealm;
         },
         {}, {}, false, true},
        {Section::Email, QStringLiteral("Server"), {}, [](const QVariant& v) { MailServer = toText(v); }},
        {Section::Email, QStringLiteral("Hour"), {}, [](const QVariant& v) { MailHour = toByte(v); }},
        {Section::Email, QStringLiteral("BounceEmail"), {}, [](const QVariant& v) { BounceMode = toByte(v); }},
        {Section::Email, QStringLiteral("BounceKeep"), {}, [](const QVariant& v) { KeepBounced = toBool(v); }},
        {Section::Email, QStringLiteral("AdminEmail"), {}, [](const QVariant& v) { AdminAddress = toText(v); }},
        {Section::Email, QStringLiteral("Logging"), {}, [](const QVariant& v) { SmtpTracing = toBool(v); }},
        // The route requests arrive by is that of the process's start: a
        // reload never switches it. The internal web server's links have no
        // script path and name.
        {Section::WebServer, QStringLiteral("Active"), {}, [](const QVariant& v) { WebServerActive = toBool(v); },
         [] { return g_routeFixed; },
         [] {
             if (WebServerActive) {
                 ScriptPath.clear();
                 ScriptName.clear();
             }
         }},
        // Ports above 32767 are ordinary here: the whole TCP range is accepted.
        {Section::WebServer, QStringLiteral("Port"), {},
         [](const QVariant& v) {
             const qint32 port = toInt32(v);
             if (port < 0 || port > 65535)
                 throw RuntimeError(ErrNo::Overflow, QStringLiteral("Overflow"));
             WebServerPort = port;
         }},
        {Section::WebServer, QStringLiteral("Tracing"), {}, [](const QVariant& v) { WebServerTracing = toBool(v); }},
        {Section::WebServer, QStringLiteral("Image Path"), installed("/../images"),
         [](const QVariant& v) { ImageFolder = Paths::fromWindows(toText(v)); }},
        {Section::WebServer, QStringLiteral("Attachment Path"), installed("/../upload"),
         [](const QVariant& v) {
             AttachmentPath = Paths::fromWindows(toText(v));
             makeMissingFolder(AttachmentPath, QStringLiteral("[WebServer] Attachment Path"));
         }},
        {Section::WebServer, QStringLiteral("Server Name"), {},
         [](const QVariant& v) {
             ConfigServerName = toText(v);
             if (ConfigServerName.size() > 7 && ConfigServerName.left(7).toLower() == QLatin1String("http://"))
                 ConfigServerName = ConfigServerName.mid(7);
         }},
        {Section::WebServer, QStringLiteral("Content Types"), {}, [](const QVariant& v) { ContentTypes = toText(v); }},
        // Anything but a positive whole number keeps the web server's own
        // limit and does not end the reading.
        {Section::WebServer, QStringLiteral("Max Body"), {}, [](const QVariant& v) { WebServerMaxBody = positiveWhole(v); },
         {}, {}, true},
        // Seconds a request's header may take to arrive; only a positive
        // whole number counts.
        {Section::WebServer, QStringLiteral("Header Timeout"), {},
         [](const QVariant& v) {
             const qint64 seconds = positiveWhole(v);
             WebServerHeaderTimeout = seconds > 0 ? qint32(qMin<qint64>(seconds, 3600)) : 10;
         },
         {}, {}, true},
        {Section::WebServer, QStringLiteral("Trusted Proxies"), {},
         [](const QVariant& v) {
             TrustedProxies = toText(v).split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
         },
         {}, {}, true},
        // The default message folder: "CONFS" beside the program's "SYSTEM"
        // folder, else "SYSTEM" inside the program's folder.
        {Section::Main, QStringLiteral("Message Path"),
         [&program] {
             const qsizetype at = program.indexOf(QStringLiteral("/SYSTEM"), 0, Qt::CaseInsensitive);
             return at >= 0 ? program.left(at + 1) + QStringLiteral("CONFS") : program + QStringLiteral("/SYSTEM");
         },
         [](const QVariant& v) { MessagePath = Paths::fromWindows(toText(v)); }},
    };

    try {
        PerfLogOn = ValueExists(key, QStringLiteral("PerfLog"));
        if (!ValueExists(key, QStringLiteral("Requests")))
            ValueAdd(key, QStringLiteral("Requests"), Registry::DWord, 0);
        ValueAdd(key, QStringLiteral("Version"), Registry::String,
                 QStringLiteral("%1.%2").arg(Version::Major).arg(Version::Minor));

        for (const SettingRow& row : rows) {
            if (!row.skip || !row.skip()) {
                if (row.quiet) {
                    row.convert(ValueGet(keyOf(row.section), row.name));
                } else {
                    if (row.emptyDefault && readsAsEmptyText(get(row.section, row.name)))
                        ValueAdd(keyOf(row.section), row.name, Registry::String, row.emptyDefault());
                    row.convert(get(row.section, row.name, row.optional));
                }
            }
            if (row.then)
                row.then();
        }

        settleMessageFolder();
    } catch (const RuntimeError& e) {
        reportUnusableValue(e, atKey, atName, failure);
        return false;
    }
    missing.removeDuplicates();
    if (!missing.isEmpty())
        LogEvent(QStringLiteral("Settings missing from ") + Registry::file()
                 + QStringLiteral(", read as 0 or their documented default: ") + missing.join(QStringLiteral(", ")));
    return true;
}

void RegistryUpdate()
{
    try {
        if (!g_window.savePosition)
            return;
        const std::optional<QPoint> pos = g_window.savePosition();
        if (!pos)
            return;
        ValueAdd(Registry::MainKey, QStringLiteral("Top"), Registry::DWord, pos->y());
        ValueAdd(Registry::MainKey, QStringLiteral("Left"), Registry::DWord, pos->x());
    } catch (const RuntimeError& e) {
        LogError(QStringLiteral("RegistryUpdate"), e);
    }
}
