#pragma once
#include "common/RuntimeError.h"
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

// The settings that the properties program edits, as its controls hold them.
// A value missing from the settings file is empty, clear or 0, as the
// server reads it.
struct AdminSettings {
    QString scriptPath;             // [General] "Script Path"
    QString scriptName;             // [General] "Script Name"
    QString imagePath;              // [General] "Image Path"
    int runMode = 0;                // [General] "Run Mode", 0 to 4
    QString port;                   // [WebServer] "Port", the port box's text
    bool webServerActive = false;   // [WebServer] "Active"
    std::optional<QString> serverName;  // [WebServer] "Server Name": the host of mailed links; not on the
                                        // dialog, kept and written only when the file or `--set` has it
    QString dsn;                    // [Database] "DSN"
    QString uid;                    // [Database] "UID"
    QString pass;                   // [Database] "PASS": never shown or printed
    qint64 databaseMode = 0;        // [Database] "Mode": non-zero once the data is on the ODBC server
};

namespace AdminStore {
inline const QString Title = QStringLiteral("Parlorix Server Properties");
inline const QString PasswordMask = QStringLiteral("********");

// The five run modes in index order: 0 and 1 are the application modes,
// 2 to 4 the service modes.
const QStringList& runModeNames();

// Reads the settings. Throws RuntimeError when the file cannot be read or a
// present value does not fit its control (a run mode outside 0 to 4, a port
// outside 0 to 65535, a switch or database mode that is not a number).
AdminSettings load();

// Why Apply must refuse these values, naming the field; empty when they may
// be written.
QString refusal(const AdminSettings& s);

// Writes the ten values of an Apply, "RegUpdate" (`now` in ISO form) among
// them, in one locked write of the settings file: the server reloads either
// all of them or none. An empty port box is stored as 0 (the web server is
// off then). Throws RuntimeError; nothing is written then.
void save(const AdminSettings& s, const QDateTime& now = QDateTime::currentDateTime());

// What the administrator must do after the run mode went from `oldMode` to
// `newMode`; empty when nothing.
QString runModeMessage(int oldMode, int newMode);

// The warning for a script or image path that does not both begin and end
// with "/"; empty when it does.
enum class PathKind { Script,
                      Images };
QString pathWarning(PathKind kind, const QString& path);

// The text of the box shown when the settings cannot be loaded.
QString loadFailureText(const RuntimeError& e);
}
