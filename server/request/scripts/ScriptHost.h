#pragma once
#include "common/RuntimeError.h"

#include <QJSValue>
#include <QString>
#include <chrono>
#include <memory>

class QJSEngine;
class QObject;

// Errors of the script host: a number and a description, like every other
// run-time error, but kept apart so that the template script runner can tell
// a fault of the script (shown on the scripting error page) from a fault of
// the server.
struct ScriptError : RuntimeError {
    ScriptError(long n, QString desc) : RuntimeError(n, std::move(desc), QStringLiteral("ScriptHost")) {}
};

// The numbers the host raises. Scripts may throw their own numbers: an
// object thrown with a numeric "number" property keeps it.
namespace ScriptErrNo {
constexpr long ProcedureNotDefined = 35;                        // Run of a name the code does not define as a function
constexpr long UnknownLanguage = ErrNo::InvalidPropertyValue;   // the language named is not one the host runs
constexpr long ObjectNotSet = ErrNo::ObjectNotSet;              // AddObject without an object
constexpr long ScriptFault = 5000;                              // any other error object (Error, EvalError, URIError)
constexpr long SyntaxError = 1002;
constexpr long TypeError = 5007;        // "object expected": a call of something that is no function, ...
constexpr long ReferenceError = 5009;   // an undefined name
constexpr long RangeError = 5029;       // includes a too deep recursion
constexpr long Uncaught = 5022;         // a value thrown by the script and not caught
constexpr long Interrupted = 5100;      // the script ran past the time limit
}

// A small script host over QJSEngine with the operations of a script control:
// a language, code added in parts, named objects, running a procedure
// by name, and a reset that forgets code and objects.
//
// Scripts see the ECMAScript built-ins and the objects added with AddObject,
// nothing else: no console, no file, process or network access, no module
// loading. Of each object only the properties and invokable methods its own
// class declares are reachable (not those of QObject, such as deleteLater).
//
// Every AddCode and Run is watched by a helper thread that interrupts the
// engine when the operation runs longer than the time limit; the operation
// then fails with ScriptErrNo::Interrupted. That thread does nothing else.
class CScriptHost {
public:
    explicit CScriptHost(std::chrono::milliseconds timeLimit = std::chrono::seconds(2));
    ~CScriptHost();
    CScriptHost(const CScriptHost&) = delete;
    CScriptHost& operator=(const CScriptHost&) = delete;

    // The language of the code. "JScript" and "JavaScript" (any letter case)
    // run; any other name is kept, and AddCode and Run then fail with
    // ScriptErrNo::UnknownLanguage.
    void SetLanguage(const QString& language) { m_language = language; }
    QString Language() const { return m_language; }
    static bool KnowsLanguage(const QString& language);

    // Runs the code's top level (function definitions and statements). A
    // syntax error, an uncaught exception or the time limit throw ScriptError.
    void AddCode(const QString& code);
    // Makes `object` reachable under the global `name` (added again under the
    // same name, it replaces the earlier one). The object stays owned by the
    // caller and must outlive the host or its next Reset.
    void AddObject(const QString& name, QObject* object);
    // Calls the global function `procedure` without arguments and returns
    // its result as text. Throws ScriptError.
    QString Run(const QString& procedure);
    // Forgets all code and objects; the language stays.
    void Reset();

    std::chrono::milliseconds timeLimit() const { return m_timeLimit; }

    // The file name under which code is compiled (for line numbers in
    // messages).
    void setCodeName(const QString& name) { m_codeName = name; }

private:
    void requireLanguage() const;
    QJSValue evaluateWatched(const QString& program);
    QJSEngine& engine();

    std::chrono::milliseconds m_timeLimit;
    QString m_language;
    QString m_codeName;
    std::unique_ptr<QJSEngine> m_engine;
    QJSValue m_facadeMaker;
};
