#pragma once
#include <QString>

// The start and end of pxSMTP: command line, service unit, single instance,
// spool folder, settings, listener, signals, tray icon.
namespace ReceiverShell {

inline constexpr const char* UnitName = "parlorix-smtp.service";
inline constexpr const char* DisplayName = "Parlorix Mail Server";
inline constexpr const char* Caption = "SMTP Mail Server";

// "service" anywhere in the command line, in any case.
bool IsServiceCommandLine(const QString& commandLine);
// The unit for a program folder (holding pxSMTP) and installation root.
QString UnitText(const QString& programFolder, const QString& installRoot, const QString& user);
QString UnitPath();
// The stderr text when the address and port are taken.
QString PortInUseText(quint16 port, const QString& hostName);

int Main(int argc, char** argv);

}
