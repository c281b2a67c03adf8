/*
 * Handles "--show" and "--set" without a display. run() loads the settings, then either prints
 * them or applies the arguments to the copy in memory through take(). Only when all arguments and
 * the final refusal() pass does it save, so one bad argument leaves the file as it was. Exit code
 * 1 means the settings could not be loaded; 2 means wrong usage, a refused value or a failed save.
 */
#include "ScriptForm.h"
#include "AdminSettings.h"
#include "CommandLine.h"
#include "common/Registry.h"
#include "common/WholeNumber.h"

#include <optional>

namespace {

QString oneLine(QString text)
{
    // Pairs go first: "a\n\nb" becomes "a b", while replacing single breaks first would leave two
    // spaces.
    text.replace(QStringLiteral("\n\n"), QStringLiteral(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

void show(const AdminSettings& s, QTextStream& out)
{
    // The password line shows the fixed mask even when no password is stored, so it does not tell
    // whether there is one.
    out << "Script Path=" << s.scriptPath << '\n'
        << "Script Name=" << s.scriptName << '\n'
        << "Image Path=" << s.imagePath << '\n'
        << "Run Mode=" << s.runMode << '\n'
        << "WebServer/Port=" << s.port << '\n'
        << "WebServer/Active=" << (s.webServerActive ? 1 : 0) << '\n'
        << "WebServer/Server Name=" << s.serverName.value_or(QString()) << '\n'
        << "Database/DSN=" << s.dsn << '\n'
        << "Database/UID=" << s.uid << '\n'
        << "Database/PASS=" << AdminStore::PasswordMask << '\n'
        << "Database/MODE=" << s.databaseMode << '\n';
}

// Puts one "Name=value" argument into `s`; the reason when it is refused.
// `written` gets the setting's name and the value as it will be stored.
QString take(const QString& arg, AdminSettings& s, bool& scriptPath, bool& imagePath, QStringList& written)
{
    const qsizetype eq = arg.indexOf(QLatin1Char('='));
    // Covers both a missing "=" (-1) and an empty name (0). The first "=" separates, so a value
    // may itself contain one.
    if (eq <= 0)
        return QStringLiteral("expected Name=value, got \"") + arg + QLatin1Char('"');
    const QString name = arg.left(eq).trimmed();
    // Kept as typed, spaces included; the port and the server name are trimmed in their branches
    // below.
    const QString value = arg.mid(eq + 1);
    const auto is = [&](const char* n) { return name.compare(QLatin1String(n), Qt::CaseInsensitive) == 0; };
    if (is("Script Path")) {
        s.scriptPath = value;
        // Remembers that this path was given, so that run() does not warn about one that was
        // already stored.
        scriptPath = true;
    } else if (is("Script Name"))
        s.scriptName = value;
    else if (is("Image Path")) {
        s.imagePath = value;
        imagePath = true;
    } else if (is("Run Mode")) {
        const std::optional<qint64> n = WholeNumber(value, 0, 4);
        if (!n)
            return QStringLiteral("The Run mode must be a number from 0 to 4.");
        // Only the number is set here. Whether it differs from the stored mode is worked out in
        // run() after saving.
        s.runMode = int(*n);
    } else if (is("WebServer/Port"))
        s.port = value.trimmed();
    else if (is("WebServer/Active")) {
        const std::optional<qint64> n = WholeNumber(value, 0, 1);
        if (!n)
            return QStringLiteral("WebServer/Active must be 0 or 1.");
        s.webServerActive = *n != 0;
    } else if (is("WebServer/Server Name"))
        s.serverName = value.trimmed();
    else if (is("Database/DSN") || is("Database/UID") || is("Database/PASS") || is("Database/MODE"))
        return name + QStringLiteral(" changes only through the ODBC logon of the settings dialog.");
    else
        return QStringLiteral("unknown setting \"") + name + QLatin1Char('"');
    // The report uses the table's spelling and the value taken over: "webserver/port= 80 " is
    // listed as "WebServer/Port=80".
    QString canonical = name;
    for (const char* known : {"Script Path", "Script Name", "Image Path", "Run Mode", "WebServer/Port", "WebServer/Active",
                             "WebServer/Server Name"})
        if (is(known))
            canonical = QString::fromLatin1(known);
    const QString stored = is("Run Mode")           ? QString::number(s.runMode)
        : is("WebServer/Active")                   ? QString::number(s.webServerActive ? 1 : 0)
        : is("WebServer/Port")                     ? s.port
        : is("WebServer/Server Name")              ? s.serverName.value_or(QString())
                                                   : value;
    written << canonical + QLatin1Char('=') + stored;
    return QString();
}

}   // namespace

namespace ScriptForm {

QString usageText() { return CommandLine::usageText(); }

// Any argument at all, even an invalid one, selects the text form; run() then answers an invalid
// one with the usage.
bool wanted(const QStringList& args) { return !args.isEmpty(); }

int run(const QStringList& args, QTextStream& out, QTextStream& err)
{
    const CommandLine::Parsed parsed = CommandLine::parse(args);
    const bool showing = parsed.command == CommandLine::Command::Show;
    const bool setting = parsed.command == CommandLine::Command::Set;
    // The other commands end here too, because this function carries out only these two.
    if (!showing && !setting) {
        err << usageText();
        return 2;
    }

    AdminSettings s;
    try {
        s = AdminStore::load();
    } catch (const RuntimeError& e) {
        err << "admin: " << oneLine(AdminStore::loadFailureText(e)) << '\n';
        return 1;
    }
    if (showing) {
        show(s, out);
        return 0;
    }

    // Taken before the arguments overwrite it, since runModeMessage() needs the mode from before
    // the change.
    const int oldRunMode = s.runMode;
    bool scriptPath = false;
    bool imagePath = false;
    QStringList written;
    // Arguments are applied in order, so the last one for a setting wins, while `written` lists
    // each of them.
    for (const QString& arg : parsed.values) {
        const QString why = take(arg, s, scriptPath, imagePath, written);
        if (!why.isEmpty()) {
            err << "admin: " << why << " Nothing was changed.\n";
            return 2;
        }
    }
    // Looks at the combined result, which take() cannot do for a single argument:
    // "WebServer/Active=1" is refused if the port, given or stored, is 0. Doing it before the
    // warnings keeps them from appearing for values that are not saved.
    const QString why = AdminStore::refusal(s);
    if (!why.isEmpty()) {
        err << "admin: " << why << " Nothing was changed.\n";
        return 2;
    }
    // As on screen, the slash checks only warn, and only about a path typed.
    for (const QString& warning : {scriptPath ? AdminStore::pathWarning(AdminStore::PathKind::Script, s.scriptPath) : QString(),
                                   imagePath ? AdminStore::pathWarning(AdminStore::PathKind::Images, s.imagePath) : QString()})
        if (!warning.isEmpty())
            err << "admin: warning: " << oneLine(warning) << '\n';
    try {
        // save() can still fail when it writes, and the success line and the run mode message
        // below are then not reached.
        AdminStore::save(s);
    } catch (const RuntimeError& e) {
        err << "admin: the settings could not be saved; nothing was changed: " << e.description << '\n';
        return 2;
    }
    out << "Saved to " << Registry::file() << ": " << written.join(QStringLiteral(", ")) << '\n';
    const QString message = AdminStore::runModeMessage(oldRunMode, s.runMode);
    if (!message.isEmpty())
        out << message << '\n';
    return 0;
}

}   // namespace ScriptForm
