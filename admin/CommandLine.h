#pragma once
#include <QStringList>

// The command line of the properties program. One table names its options
// and the commands made of them; the parser and "admin --help" both come
// from it. The options of a command may come in any order, a value after
// its option ("--odbc DSN" or "--odbc=DSN"), and the values of --set
// anywhere among them.
namespace CommandLine {

enum class Command {
    Refused,   // unknown or repeated options, or no command has these
    Dialog,    // no arguments at all
    Help,
    Show,
    Set,
    ListDsn,
    Odbc,
    Verify,
    Upsize,
    UpsizeUnconfirmed,   // --upsize without --yes
};

struct Parsed {
    Command command = Command::Refused;
    QStringList values;   // the "Name=value" arguments of --set
    QString dsn;          // --odbc
    QString uid;          // --uid
};

// `args` are the arguments after the program name.
Parsed parse(const QStringList& args);

// Whether the command is one of the database steps (DatabaseCommands.h).
bool isDatabaseCommand(Command command);

// Every command, one a line with what it does.
QString usageText();

}   // namespace CommandLine
