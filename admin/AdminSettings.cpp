/*
 * Moves the admin settings between the Registry file and an AdminSettings value, and builds the
 * texts that go with them. load() tests the file itself first, then reads each value through a
 * Reader, which turns a reported file failure into an exception. save() runs refusal() before it
 * writes, and the two directions differ: port 0 with the web server active can be loaded but not
 * saved. runModeMessage(), pathWarning() and loadFailureText() work from their arguments alone.
 */
#include "AdminSettings.h"
#include "common/Registry.h"
#include "common/ServerName.h"

#include <QFile>
#include <optional>

namespace {

const QString WebKey = Registry::SubKey(QStringLiteral("WebServer"));
const QString DatabaseKey = Registry::SubKey(QStringLiteral("Database"));

// Reads one value through the Registry; nothing when it is missing. A
// failure of the file throws instead of reading as missing.
class Reader {
public:
    // The callback captures `this`, so the Reader has to stay at one address for as long as it is
    // installed.
    Reader()
    {
        Registry::setErrorReporter([this](const QString&, const RuntimeError& e) {
            // Only the first failure is kept; later ones do not replace it.
            if (!m_failure)
                m_failure = e;
        });
    }
    ~Reader()
    {
        // The installed callback points into this object, so an empty one takes its place before
        // the object goes. This also happens when get() throws out of load().
        Registry::setErrorReporter([](const QString&, const RuntimeError&) {});
    }

    std::optional<QVariant> get(const QString& key, const QString& name)
    {
        const bool exists = ValueExists(key, name);
        // A failed read can look like an absent value, so the failure is tested before `exists` is
        // used. m_failure is not cleared: after one failure, later calls on the same Reader throw
        // as well.
        if (m_failure)
            throw *m_failure;
        if (!exists)
            return std::nullopt;
        return ValueGet(key, name);
    }

private:
    std::optional<RuntimeError> m_failure;
};

// Missing and stored-empty text both come out as an empty string. Where the difference matters,
// the caller tests the optional first, as load() does for the Server Name.
QString text(const std::optional<QVariant>& v) { return v ? v->toString() : QString(); }

// A stored number that a control takes: an int within [low, high].
std::optional<qint64> whole(const std::optional<QVariant>& v)
{
    // Text is refused even when it consists of digits, so a port stored as the string "80" is
    // reported as not a number. The range is left to the caller.
    if (!v || v->typeId() == QMetaType::QString)
        return std::nullopt;
    return v->toLongLong();
}

// A stored value that its control cannot take: where it stands and why.
RuntimeError invalidProperty(const QString& key, const QString& name, const QString& why)
{
    return RuntimeError(ErrNo::InvalidPropertyValue, Registry::describeValue(key, name) + QStringLiteral(": ") + why,
                        QStringLiteral("admin"));
}

bool hasControlCharacters(const QString& s)
{
    // A tab (0x09) or line feed (0x0a) counts, a space (0x20) does not.
    for (const QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    return false;
}

}   // namespace

namespace AdminStore {

const QStringList& runModeNames()
{
    // The position in this list is the number stored as "Run Mode", and the list's size is the
    // upper bound in load() and refusal(). A change here also affects the texts that say "0 to 4"
    // and the range in ScriptForm's take().
    static const QStringList names = {
        QStringLiteral("Application (tray)"),
        QStringLiteral("Application (minimized)"),
        QStringLiteral("System service (hidden)"),
        QStringLiteral("System service (tray)"),
        QStringLiteral("System service (minimized)"),
    };
    return names;
}

AdminSettings load()
{
    const QString path = Registry::file();
    {
        // Opening the file directly gives a missing file and an unreadable one their own errors,
        // with the system's reason for the latter. The inner block closes it again before the
        // Registry reads.
        QFile f(path);
        if (!f.exists())
            throw RuntimeError(ErrNo::FileNotFound, QStringLiteral("File not found: ") + path, QStringLiteral("admin"));
        if (!f.open(QIODevice::ReadOnly))
            throw RuntimeError(ErrNo::PathFileAccess,
                               QStringLiteral("Path/File access error: ") + path + QStringLiteral(" (") + f.errorString()
                                   + QLatin1Char(')'),
                               QStringLiteral("admin"));
    }
    if (const std::optional<QString> why = Registry::checkFile())
        throw RuntimeError(ErrNo::PathFileAccess, *why, QStringLiteral("admin"));

    // Created after the file checks and alive until load() returns or throws, so the reads below
    // all share one failure state.
    Reader r;
    AdminSettings s;
    s.scriptPath = text(r.get(Registry::MainKey, QStringLiteral("Script Path")));
    s.scriptName = text(r.get(Registry::MainKey, QStringLiteral("Script Name")));
    s.imagePath = text(r.get(Registry::MainKey, QStringLiteral("Image Path")));
    if (const auto v = r.get(Registry::MainKey, QStringLiteral("Run Mode"))) {
        const auto n = whole(v);
        // The range is tested on the 64-bit value before it is narrowed: 4294967296 would
        // otherwise become run mode 0. When the value is absent, the default 0 stays.
        if (!n || *n < 0 || *n >= runModeNames().size())
            throw invalidProperty(Registry::MainKey, QStringLiteral("Run Mode"), QStringLiteral("not a number from 0 to 4"));
        s.runMode = int(*n);
    }
    if (const auto v = r.get(WebKey, QStringLiteral("Port"))) {
        const auto n = whole(v);
        // 0 is accepted here whatever "Active" says, because save() stores 0 for an empty port
        // box.
        if (!n || *n < 0 || *n > 65535)
            throw invalidProperty(WebKey, QStringLiteral("Port"), QStringLiteral("not a number from 0 to 65535"));
        s.port = QString::number(*n);
    }
    if (const auto v = r.get(WebKey, QStringLiteral("Active"))) {
        const auto n = whole(v);
        if (!n)
            throw invalidProperty(WebKey, QStringLiteral("Active"), QStringLiteral("not a number"));
        // Any non-zero number means on. A stored 2 is read as true, and the next save() writes it
        // back as 1.
        s.webServerActive = *n != 0;
    }
    // The optional stays unset when the value is missing, which tells save() not to create it. A
    // stored empty name is set and is written back.
    if (const auto v = r.get(WebKey, QStringLiteral("Server Name")))
        s.serverName = text(v);
    s.dsn = text(r.get(DatabaseKey, QStringLiteral("DSN")));
    s.uid = text(r.get(DatabaseKey, QStringLiteral("UID")));
    s.pass = text(r.get(DatabaseKey, QStringLiteral("PASS")));
    if (const auto v = r.get(DatabaseKey, QStringLiteral("MODE"))) {
        const auto n = whole(v);
        if (!n)
            throw RuntimeError(ErrNo::TypeMismatch,
                               Registry::describeValue(DatabaseKey, QStringLiteral("MODE")) + QStringLiteral(": not a number"),
                               QStringLiteral("admin"));
        // Taken over without a range check. save() does not write this value, so a changed
        // databaseMode is not stored by it.
        s.databaseMode = *n;
    }
    return s;
}

QString refusal(const AdminSettings& s)
{
    // Pairs the name used in the message with a pointer to the field, so the texts are not copied
    // for the check. The first offending field ends the function, so one problem is named at a
    // time.
    const std::pair<QString, const QString*> paths[] = {
        {QStringLiteral("Script Path"), &s.scriptPath},
        {QStringLiteral("Script Name"), &s.scriptName},
        {QStringLiteral("Image Path"), &s.imagePath},
    };
    for (const auto& [name, value] : paths)
        if (hasControlCharacters(*value))
            return QStringLiteral("The ") + name + QStringLiteral(" must not contain control characters.");
    if (s.runMode < 0 || s.runMode >= runModeNames().size())
        return QStringLiteral("The Run mode must be a number from 0 to 4.");
    // An unset or blank name passes without the host name check.
    if (s.serverName && !s.serverName->trimmed().isEmpty() && !IsServerNameSetting(*s.serverName))
        return QStringLiteral("The Server Name must be a host name, optionally with \"http://\" before it and \":port\" after it.");

    const QString port = s.port.trimmed();
    // At most five characters, each from 0 to 9, so toInt() cannot overflow and signs or digits of
    // other scripts are out. "8080" gives 8080, "70000" gives 70000 and fails the range test
    // below, "80a" and "123456" give -1.
    bool digits = !port.isEmpty() && port.size() <= 5;
    for (const QChar c : port)
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const int n = digits ? port.toInt() : -1;
    if (s.webServerActive) {
        // An empty port also gives -1, so it is refused here but allowed in the branch for an
        // inactive server.
        if (n < 1 || n > 65535)
            return QStringLiteral("The Internal Server Port must be a number from 1 to 65535 while Use Internal Web Server is set.");
    } else if (!port.isEmpty() && (n < 0 || n > 65535)) {
        return QStringLiteral("The Internal Server Port must be a number from 0 to 65535.");
    }
    return QString();
}

void save(const AdminSettings& s, const QDateTime& now)
{
    // Checked here again even if the caller has done so. The port conversion below relies on it,
    // since toInt() would turn bad text into 0.
    const QString why = refusal(s);
    if (!why.isEmpty())
        throw RuntimeError(ErrNo::InvalidPropertyValue, why, QStringLiteral("admin"));
    const QString port = s.port.trimmed();
    const QString& key = Registry::MainKey;
    // Collected first and handed to a single ValuesAdd() call; separate writes could leave the
    // file with only some of the new values.
    std::vector<Registry::Value> values = {
        {key, QStringLiteral("Script Path"), Registry::String, s.scriptPath},
        {key, QStringLiteral("Script Name"), Registry::String, s.scriptName},
        {key, QStringLiteral("Image Path"), Registry::String, s.imagePath},
        {key, QStringLiteral("Run Mode"), Registry::DWord, s.runMode},
        {key, QStringLiteral("RegUpdate"), Registry::String, now.toString(Qt::ISODate)},
        {WebKey, QStringLiteral("Port"), Registry::DWord, port.isEmpty() ? 0 : port.toInt()},
        {WebKey, QStringLiteral("Active"), Registry::DWord, s.webServerActive ? 1 : 0},
        {DatabaseKey, QStringLiteral("DSN"), Registry::String, s.dsn},
        {DatabaseKey, QStringLiteral("UID"), Registry::String, s.uid},
        {DatabaseKey, QStringLiteral("PASS"), Registry::String, s.pass},
    };
    if (s.serverName)
        values.push_back({WebKey, QStringLiteral("Server Name"), Registry::String, *s.serverName});
    RuntimeError failure;
    if (!ValuesAdd(values, &failure))
        throw failure;
}

QString runModeMessage(int oldMode, int newMode)
{
    const QString opening = QStringLiteral("The Run Mode has been changed. In order to implement the changes you must ");
    // Tested first, so saving an unchanged mode asks for nothing. A change from 3 to 1 leaves the
    // service modes and gets the text about the service.
    if (oldMode == newMode)
        return QString();
    if (newMode <= 1 && oldMode >= 2)
        return opening + QStringLiteral("first shut down the Parlorix service, then re-start it via the link in the Parlorix folder.");
    if (newMode >= 2 && oldMode <= 2)
        return opening + QStringLiteral("first shut down the Parlorix server, then re-start it via the services manager.");
    return QString();
}

QString pathWarning(PathKind kind, const QString& path)
{
    // A lone "/" passes, since one character is both start and end. An empty path gets the
    // warning.
    if (path.startsWith(QLatin1Char('/')) && path.endsWith(QLatin1Char('/')))
        return QString();
    return kind == PathKind::Script
        ? QStringLiteral("The SCRIPT PATH should start and end with a forward slash.\nFor example:\n\n/parlorix/")
        : QStringLiteral("The IMAGE PATH should start and end with a forward slash.\nFor example:\n\n/pximages/");
}

QString loadFailureText(const RuntimeError& e)
{
    // The line breaks are meant for a box; ScriptForm folds them into spaces before it prints this
    // text.
    return QStringLiteral("An error occurred in this application:\n\nError #") + QString::number(e.number)
        + QStringLiteral(": ") + e.description
        + QStringLiteral("\n\nThis application will now quit. Try re-installing Parlorix.");
}

}   // namespace AdminStore
