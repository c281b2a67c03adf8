#pragma once
#include "RuntimeError.h"
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>
#include <vector>

// The settings block of all three programs, kept in one INI file (see
// IniFile.h). Key paths are written as in the original registry layout:
// "SOFTWARE\Quenmark\Parlorix\3.0" is the main key, whose own values live in
// the section [General]; each subkey below it ("...\3.0\Email") is a section
// of the same name. Key paths outside the block are ignored. Section and
// value names compare ignoring case.
//
// Every write is a read-modify-write of the whole file under an exclusive
// flock on "<file>.lock", written to a temporary file (mode 0600) and
// renamed into place, so that processes writing different values at the
// same time keep each other's values and a reader never sees half a file.
// Run as root, a write keeps the file's owner and group (a new file and a new
// lock file take those of the folder).

namespace Registry {
inline const QString MainKey = QStringLiteral("SOFTWARE\\Quenmark\\Parlorix\\3.0");
inline QString SubKey(const QString& name) { return MainKey + QLatin1Char('\\') + name; }

enum ValueType : quint8 { String = 1,
                          DWord = 4 };

// The file behind the block; defaults to Paths::settingsFile(). Tests point
// it elsewhere.
void setFile(const QString& path);
QString file();

// Why the settings file cannot be used, in one line naming it: it cannot be
// opened, is empty, or its text is damaged (see IniDocument::fault). Nothing
// when it is sound or does not exist (every value then missing). The
// programs ask this first at their start, and end there when it answers.
std::optional<QString> checkFile();
// "The settings file <path>, section [<section>], value <name> = "<text>"":
// where a value that a program cannot use stands, for its failure message.
QString describeValue(const QString& keyPath, const QString& valueName);

// From the call on (pxserver, once its start has read the file), a write of
// this process never makes a missing settings file nor fills an empty one:
// such a file counts as one that cannot be read, and the write fails with
// "The settings file <path> cannot be read: it is missing" (or "empty"). The
// start's own writes, admin's and the installation's may still make it.
void setWritesNeedTheFile(bool on);
// Whether a write's failure is news: false for the same unreadable file
// (missing, empty or damaged) refused again before any write succeeded, so
// that a writer that tries every few seconds reports it once. Answers true
// once per refusal; the reports of these functions ask it too.
bool firstReport(const RuntimeError& failure);

// Who hears about failures: pxserver's LogError by default; pxSMTP sets its
// own reporter. The procedure name is the one the caller would report.
using ErrorReporter = std::function<void(const QString& procName, const RuntimeError& err)>;
void setErrorReporter(ErrorReporter reporter);

// Held, no write of this process replaces the file and no `committed` step
// of ValueAddToNumber runs: for a reader that combines a stored value with
// what it keeps in memory. Writes may come from any thread; the lock is
// never held while a write waits for the disk. Only read while holding it:
// a write takes the file's lock first and this one after.
// One value of a ValuesAdd.
struct Value {
    QString keyPath;
    QString name;
    quint8 type = String;
    QVariant value;
};

class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};
}

// The value's content: a whole decimal number as an int (qint64 when it does
// not fit), anything else as its text: an unquoted value without surrounding
// blanks, a quoted one exactly as it was written. The
// number 0 when the key or value is missing or on any failure; never reports.
QVariant ValueGet(const QString& keyPath, const QString& valueName);
// Creates or overwrites a value. Failure: reported as "ValueAdd [<name>]".
bool ValueAdd(const QString& keyPath, const QString& valueName, quint8 type, const QVariant& value);
// Creates or overwrites several values, under one key or several, in one
// read-modify-write under the file's lock: another program reads either all
// of them or none, and keeps the values it wrote meanwhile. Every value is
// checked first; a name or value that ValueAdd would refuse, or a key outside
// the block, writes nothing. Failure: handed back in `failure` when given,
// else reported as "ValueAdd [<name>]"; result false and the file unchanged.
bool ValuesAdd(const std::vector<Registry::Value>& values, RuntimeError* failure = nullptr);
// Adds `delta` to a DWord value in one read-modify-write under the file's
// lock, so that a value another program wrote in the meantime (a reset, say)
// is kept and the delta lands on it. A missing or non-numeric value counts
// as 0; the sum wraps to 32 bits as a DWord does. Failure: reported as
// "ValueAdd [<name>]", result false and the file unchanged. `committed`
// runs right after the new file is in place, under Registry::Lock. With
// `failure` the failure is handed back there instead of reported (for a
// caller on another thread than the logs').
bool ValueAddToNumber(const QString& keyPath, const QString& valueName, qint64 delta,
                      const std::function<void()>& committed = {}, RuntimeError* failure = nullptr);
// Failure: reported as "ValueExists", result false.
bool ValueExists(const QString& keyPath, const QString& valueName);
// Failure: reported as "ValueDelete".
bool ValueDelete(const QString& keyPath, const QString& valueName);
// Failure: reported as "KeyExists", result false.
bool KeyExists(const QString& keyPath, const QString& subKeyName);
// Removes the subkey (section) and its values; failures are ignored.
void KeyDelete(const QString& keyPath, const QString& subKeyName);
// Adds the subkey unless it exists. Failure: reported as "KeyAdd".
bool KeyAdd(const QString& keyPath, const QString& subKeyName);
