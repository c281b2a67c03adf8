#pragma once
#include <QStringList>
#include <QTextStream>

// The properties program without a display:
//   admin --show                 prints the settings, one "Name=value" a line
//   admin --set Name=value ...   changes General-tab values as Apply does
// Returns the exit code: 0 done; 1 the settings cannot be read; 2 a refused
// argument or value, or a failed write (the reason on `err`, nothing written).
namespace ScriptForm {
// Every option of the program without a display, one a line with what it
// does: printed by "admin --help" and after a refused command line.
QString usageText();
bool wanted(const QStringList& args);   // the arguments after the program name
int run(const QStringList& args, QTextStream& out, QTextStream& err);
}
