#include "Settings.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "common/RuntimeError.h"
#include "common/ServerName.h"
#include "common/Version.h"

#include <QDir>
#include <QRegularExpression>
#include <QFileInfo>
#include <cmath>

QString ImagePath = QStringLiteral("");
QString ScriptPath;
QString ScriptName;
qint16 MaxTopics = 0;
bool HttpLogging = false;
QString SecurityRealm;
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

bool RegistryStart(QString* failure)
{
    using namespace SettingConvert;
    const QString key = Registry::MainKey;
    const QString email = Registry::SubKey(QStringLiteral("Email"));
    const QString web = Registry::SubKey(QStringLiteral("WebServer"));
    const QString program = Paths::programFolder();
    // The value being read, for the message when it cannot be used, and the
    // values that were missing and so read as their defaults.
    QString atKey, atName;
    QStringList missing;
    const auto get = [&](const QString& keyPath, const QString& name) {
        atKey = keyPath;
        atName = name;
        if (!ValueExists(keyPath, name))
            missing << (keyPath == key ? name : keyPath.mid(key.size() + 1) + QLatin1Char('\\') + name);
        return ValueGet(keyPath, name);
    };
    try {
        // 1-3
        PerfLogOn = ValueExists(key, QStringLiteral("PerfLog"));
        if (!ValueExists(key, QStringLiteral("Requests")))
            ValueAdd(key, QStringLiteral("Requests"), Registry::DWord, 0);
        ValueAdd(key, QStringLiteral("Version"), Registry::String,
                 QStringLiteral("%1.%2").arg(Version::Major).arg(Version::Minor));

        // 4
        RunMode = toByte(get(key, QStringLiteral("Run Mode")));
        ImagePath = toText(get(key, QStringLiteral("Image Path")));
        ScriptPath = toText(get(key, QStringLiteral("Script Path")));
        MaxTopics = toInt16(get(key, QStringLiteral("TreeLen")));
        HttpLogging = toBool(get(key, QStringLiteral("Logging")));
        ScriptName = toText(get(key, QStringLiteral("Script Name")));

        // 5
        const bool minimised = g_window.isMinimised ? g_window.isMinimised() : false;
        if (!minimised) {
            ServerWindowTop = toInt32(get(key, QStringLiteral("Top")));
            ServerWindowLeft = toInt32(get(key, QStringLiteral("Left")));
            if (g_window.moveTo)
                g_window.moveTo(QPoint(ServerWindowLeft, ServerWindowTop));
        }

        // 6
        SecurityRealm = toText(get(Registry::SubKey(QStringLiteral("Security")), QStringLiteral("Realm"))).left(40);

        // 7
        MailServer = toText(get(email, QStringLiteral("Server")));
        MailHour = toByte(get(email, QStringLiteral("Hour")));
        BounceMode = toByte(get(email, QStringLiteral("BounceEmail")));
        KeepBounced = toBool(get(email, QStringLiteral("BounceKeep")));
        AdminAddress = toText(get(email, QStringLiteral("AdminEmail")));
        SmtpTracing = toBool(get(email, QStringLiteral("Logging")));

        // 8
        // The route requests arrive by is that of the process's start: a
        // reload never switches it.
        if (!g_routeFixed)
            WebServerActive = toBool(get(web, QStringLiteral("Active")));
        if (WebServerActive) {
            ScriptPath.clear();
            ScriptName.clear();
        }

        // 9
        // Ports above 32767 are ordinary here: the whole TCP range is accepted.
        {
            const qint32 port = toInt32(get(web, QStringLiteral("Port")));
            if (port < 0 || port > 65535)
                throw RuntimeError(ErrNo::Overflow, QStringLiteral("Overflow"));
            WebServerPort = port;
        }
        WebServerTracing = toBool(get(web, QStringLiteral("Tracing")));

        // 10-11: an empty folder setting gets the installation's folder
        if (readsAsEmptyText(get(web, QStringLiteral("Image Path"))))
            ValueAdd(web, QStringLiteral("Image Path"), Registry::String, QDir::cleanPath(program + QStringLiteral("/../images")));
        ImageFolder = Paths::fromWindows(toText(get(web, QStringLiteral("Image Path"))));
        if (readsAsEmptyText(get(web, QStringLiteral("Attachment Path"))))
            ValueAdd(web, QStringLiteral("Attachment Path"), Registry::String, QDir::cleanPath(program + QStringLiteral("/../upload")));
        AttachmentPath = Paths::fromWindows(toText(get(web, QStringLiteral("Attachment Path"))));

        // 12
        ConfigServerName = toText(get(web, QStringLiteral("Server Name")));
        if (ConfigServerName.size() > 7 && ConfigServerName.left(7).toLower() == QLatin1String("http://"))
            ConfigServerName = ConfigServerName.mid(7);

        // 13
        ContentTypes = toText(get(web, QStringLiteral("Content Types")));
        {
            // Only a positive whole number counts; anything else keeps the
            // web server's own limit and does not end the reading.
            bool ok = false;
            const qint64 bytes = ValueGet(web, QStringLiteral("Max Body")).toLongLong(&ok);
            WebServerMaxBody = ok && bytes > 0 ? bytes : 0;
        }
        {
            // Seconds a request's header may take to arrive; only a positive
            // whole number counts.
            bool ok = false;
            const qint64 seconds = ValueGet(web, QStringLiteral("Header Timeout")).toLongLong(&ok);
            WebServerHeaderTimeout = ok && seconds > 0 ? qint32(qMin<qint64>(seconds, 3600)) : 10;
        }
        TrustedProxies = toText(ValueGet(web, QStringLiteral("Trusted Proxies")))
                             .split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);

        // 14: default message folder
        if (readsAsEmptyText(get(key, QStringLiteral("Message Path")))) {
            const qsizetype at = program.indexOf(QStringLiteral("/SYSTEM"), 0, Qt::CaseInsensitive);
            const QString def = at >= 0 ? program.left(at + 1) + QStringLiteral("CONFS")
                                        : program + QStringLiteral("/SYSTEM");
            ValueAdd(key, QStringLiteral("Message Path"), Registry::String, def);
        }

        // 15: fall back to the installation's own message folder
        MessagePath = Paths::fromWindows(toText(get(key, QStringLiteral("Message Path"))));
        if (!folderExists(MessagePath)) {
            const QString candidate = Paths::installRoot() + QStringLiteral("/confs/");
            if (folderExists(candidate))
                MessagePath = candidate;
            ValueAdd(key, QStringLiteral("Message Path"), Registry::String, MessagePath);
        }

        // 16
        while (MessagePath.endsWith(QChar(0)))
            MessagePath.chop(1);
        if (!MessagePath.endsWith(QLatin1Char('/')))
            MessagePath += QLatin1Char('/');

        // 17
        if (!folderExists(MessagePath))
            WriteErrorLog(QStringLiteral("The folder which holds your Parlorix messages does not exist (") + MessagePath
                          + QStringLiteral("). You should go to the System Administrator menu and change it immediately"));
    } catch (const RuntimeError& e) {
        const QString reason = e.number == ErrNo::TypeMismatch ? QStringLiteral("not a number")
            : e.number == ErrNo::Overflow                   ? QStringLiteral("out of range")
                                                            : e.description;
        const QString text = Registry::describeValue(atKey, atName) + QStringLiteral(": ") + reason;
        if (failure) {
            *failure = text;
            return false;
        }
        // The error entry names the number and the procedure; the line
        // after it says which value.
        LogError(QStringLiteral("RegistryStart"), e);
        WriteErrorLog(text);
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
