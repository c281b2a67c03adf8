#pragma once
#include "ShellState.h"
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>

// Server settings read from the settings block by RegistryStart, at start and
// on every reload. Some are also changed in memory by the board
// administration pages; a reload overwrites them all. Paths use "/".
extern QString ImagePath;          // URL prefix of the server's images
extern QString ScriptPath;         // URL folder of the program behind an outside web server
extern QString ScriptName;         // the configured program name in links ("Script Name")
extern qint16 MaxTopics;           // "TreeLen"
extern bool HttpLogging;           // per-board access logs
extern QString SecurityRealm;      // first 40 characters of Security\Realm
// The realm of a settings file that names none; a new installation writes it.
extern const QString DefaultSecurityRealm;
extern QString MailServer;
extern quint8 MailHour;
extern quint8 BounceMode;
extern bool KeepBounced;
extern QString AdminAddress;
extern bool SmtpTracing;
extern bool WebServerActive;
extern qint32 WebServerPort;   // 0 to 65535
// The port a request starts with until its route sets one, and the port of
// the addresses that mail and chat build outside a request: the internal web
// server's port when it is in use, else 80 (set once at start-up).
extern qint32 StartupServerPort;
extern bool WebServerTracing;
extern QString ImageFolder;        // folder of the images on disk
extern QString AttachmentPath;     // folder of the attachments on disk
extern QString ConfigServerName;   // host name, a leading "http://" cut off
// This server's mail domain: the host of ConfigServerName without a port,
// as the lists' addresses, the pickup and every reply address carry it.
QString ServerMailDomain();
extern QString ContentTypes;
extern qint64 WebServerMaxBody;   // "Max Body" in bytes; 0: the web server's default
// "Trusted Proxies": addresses of reverse proxies in front of the server
// (separated by commas or blanks); empty by default.
extern QStringList TrustedProxies;
// "Header Timeout": seconds within which a request's header must have
// arrived whole (10 unless a positive number is set).
extern qint32 WebServerHeaderTimeout;
extern QString MessagePath;   // root of the message body files, ending in "/"
extern bool PerfLogOn;        // the value "PerfLog" exists
// Window position of the main window as last saved ("Top", "Left").
extern qint32 ServerWindowTop;
extern qint32 ServerWindowLeft;

// Reads every setting in a fixed order. A value that cannot be converted to
// its setting's type ends the reading at that step; the settings after it
// keep their previous values. The failure, one line naming the file, the
// section and the value, goes to `failure` when given (the start ends on
// it), else to the error log ("RegistryStart"); the result is then false.
// Values that were missing, and so read as their defaults, are named in one
// event-log line.
bool RegistryStart(QString* failure = nullptr);
// Once fixed (at start-up, after the first reading), RegistryStart keeps
// WebServerActive: the route requests arrive by stays the one the process
// started with, whatever a reload reads.
void FixRequestRoute(bool fixed = true);

// The main window as RegistryStart and RegistryUpdate see it; the shell's
// window fills these in once it exists.
struct MainWindowHooks {
    std::function<bool()> isMinimised;    // default: not minimised
    std::function<void(QPoint)> moveTo;   // default: nothing
    // The position to save: only when visible and not minimised.
    std::function<std::optional<QPoint>()> savePosition;
};
void SetMainWindowHooks(MainWindowHooks hooks);

// Saves the main window's position ("Top", "Left") when it is visible and not
// minimised.
void RegistryUpdate();

// Conversions of settings values, as the settings reader applies them. Each
// throws a RuntimeError (13 type mismatch, 6 overflow) when the value does
// not convert.
namespace SettingConvert {
QString toText(const QVariant& v);
qint64 toWhole(const QVariant& v);   // numbers and numeric texts, halves to even
quint8 toByte(const QVariant& v);
qint16 toInt16(const QVariant& v);
qint32 toInt32(const QVariant& v);
bool toBool(const QVariant& v);
}
