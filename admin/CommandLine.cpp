/*
 * Recognises a command by the exact set of options given and prints the usage from the same data.
 * `options` describes single options for the Qt parser, and forms() describes which of them make a
 * command. parse() compares the given options with each form and stays at Refused when none fits,
 * while usageText() walks the forms in table order. A new command therefore needs a form, and an
 * entry in `options` for each option name it uses.
 */
#include "CommandLine.h"

#include <QCommandLineParser>

#include <algorithm>

namespace {

using CommandLine::Command;

struct Option {
    const char* name;
    const char* shortName;   // "" for none
    const char* valueName;   // "" for a switch
};

// A non-empty value name makes the Qt parser demand a value, so "--odbc" with nothing after it
// fails to parse.
const Option options[] = {
    {"show", "", ""},      {"set", "", ""},    {"list-dsn", "", ""},       {"odbc", "", "DSN"}, {"uid", "", "UID"},
    {"password-stdin", "", ""}, {"verify", "", ""}, {"upsize", "", ""}, {"yes", "", ""},    {"help", "h", ""},
};

struct CommandForm {
    Command command;
    QStringList options;        // exactly these, each once, in the order the usage shows
    const char* values;         // the --set values as the usage shows them; "" for none
    QStringList description;    // its lines in the usage; none keeps the command out of it
};

const QList<CommandForm>& forms()
{
    // Built on first use and shared afterwards. The order of entries is the order of the usage
    // lines. "--upsize" alone has its own form without a description, so it is recognised but not
    // listed.
    static const QList<CommandForm> table = {
        {Command::Dialog, {}, "", {QStringLiteral("the settings dialog (needs a display)")}},
        {Command::Show, {QStringLiteral("show")}, "", {QStringLiteral("print the settings, one Name=value a line")}},
        {Command::Set,
         {QStringLiteral("set")},
         "\"Name=value\" ...",
         {QStringLiteral("change Script Path, Script Name, Image Path,"),
          QStringLiteral("Run Mode (0-4), WebServer/Port, WebServer/Active (0 or 1),"),
          QStringLiteral("WebServer/Server Name (the host in mailed links)")}},
        {Command::ListDsn, {QStringLiteral("list-dsn")}, "", {QStringLiteral("list the ODBC data sources")}},
        {Command::Odbc,
         {QStringLiteral("odbc"), QStringLiteral("uid"), QStringLiteral("password-stdin")},
         "",
         {QStringLiteral("test the data source, then store it")}},
        {Command::Verify, {QStringLiteral("verify")}, "", {QStringLiteral("test the stored data source")}},
        {Command::Upsize,
         {QStringLiteral("upsize"), QStringLiteral("yes")},
         "",
         {QStringLiteral("move the embedded database to the stored data source")}},
        {Command::UpsizeUnconfirmed, {QStringLiteral("upsize")}, "", {}},
        {Command::Help, {QStringLiteral("help")}, "", {QStringLiteral("this text")}},
    };
    return table;
}

// The name must be in `options`. An unknown one reaches Q_UNREACHABLE(), which is undefined
// behaviour and not an error return, so names in forms() have to match the table.
const Option& option(const QString& name)
{
    for (const Option& o : options)
        if (name == QLatin1String(o.name))
            return o;
    Q_UNREACHABLE();
}

}   // namespace

namespace CommandLine {

Parsed parse(const QStringList& args)
{
    Parsed parsed;
    if (args.isEmpty()) {
        parsed.command = Command::Dialog;
        return parsed;
    }
    QCommandLineParser parser;
    // Makes "-show" mean the same as "--show" instead of a cluster of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const Option& o : options) {
        QStringList names{QString::fromLatin1(o.name)};
        if (*o.shortName)
            names << QString::fromLatin1(o.shortName);
        parser.addOption(QCommandLineOption(names, QString(), QString::fromLatin1(o.valueName)));
    }
    // The Qt parser skips the first entry as the program name, so one is put in front. Unknown
    // options and missing values return here with the command still Refused.
    if (!parser.parse(QStringList{QStringLiteral("admin")} + args))
        return parsed;
    // The options as given, each under its long name.
    QStringList given;
    for (const QString& name : parser.optionNames())
        given << (name == QLatin1String("h") ? QStringLiteral("help") : name);
    // Runs after "h" has become "help", so "-h --help" counts as a repetition and is refused.
    QStringList unique = given;
    unique.removeDuplicates();
    if (unique.size() != given.size())
        return parsed;
    // Both lists are sorted before they are compared, which makes the order on the command line
    // irrelevant.
    std::sort(given.begin(), given.end());
    const QStringList values = parser.positionalArguments();
    for (const CommandForm& f : forms()) {
        QStringList wanted = f.options;
        std::sort(wanted.begin(), wanted.end());
        // The second test skips a form when values are present but not wanted, or wanted but
        // absent. "--set" alone gives true == true and is skipped; "--show x" gives false == false
        // and is skipped too.
        if (wanted != given || values.isEmpty() == (*f.values != '\0'))
            continue;
        parsed.command = f.command;
        parsed.values = values;
        // An option that was not given yields an empty string, so these stay empty for commands
        // other than Odbc.
        parsed.dsn = parser.value(QStringLiteral("odbc"));
        parsed.uid = parser.value(QStringLiteral("uid"));
        return parsed;
    }
    return parsed;
}

bool isDatabaseCommand(Command command)
{
    // The unconfirmed upsize belongs here as well, so that RunDatabaseCommand() can answer it with
    // its request to confirm.
    return command == Command::ListDsn || command == Command::Odbc || command == Command::Verify
        || command == Command::Upsize || command == Command::UpsizeUnconfirmed;
}

QString usageText()
{
    // A command's description starts in this column, or on a line of its
    // own when the command is too long to leave room before it.
    constexpr qsizetype column = 38;
    QString text;
    for (const CommandForm& f : forms()) {
        if (f.description.isEmpty())
            continue;
        // Both prefixes are 12 characters long, so the commands line up under each other.
        QString line = text.isEmpty() ? QStringLiteral("usage: admin") : QStringLiteral("       admin");
        for (const QString& name : f.options) {
            const Option& o = option(name);
            line += QStringLiteral(" --") + name;
            if (*o.valueName)
                line += QLatin1Char(' ') + QString::fromLatin1(o.valueName);
        }
        if (*f.values)
            line += QLatin1Char(' ') + QString::fromLatin1(f.values);
        // At least two spaces must fit before the description. The --set line is 35 characters and
        // is padded with three; the --odbc line is 50, so its description moves to the next line.
        if (line.size() >= column - 1)
            line += QLatin1Char('\n') + QString(column, QLatin1Char(' '));
        else
            line = line.leftJustified(column);
        line += f.description.join(QLatin1Char('\n') + QString(column, QLatin1Char(' ')));
        text += line + QLatin1Char('\n');
    }
    return text;
}

}   // namespace CommandLine
