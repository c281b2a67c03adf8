#pragma once
#include <QStringList>
#include <QTextStream>

// The properties program without a display:
//   admin --show                 prints the settings, one "Name=value" a line
//   admin --set Name=value ...   changes General-tab values as Apply does
// Returns the exit code: 0 done; 1 the settings cannot be read; 2 a refused
// argument or value, or a failed write (the reason on `err`, nothing written).
namespace ScriptForm {
bool wanted(const QStringList& args);   // the arguments after the program name
int run(const QStringList& args, QTextStream& out, QTextStream& err);
}
