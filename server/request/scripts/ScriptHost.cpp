#include "ScriptHost.h"

#include <QJSEngine>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QRegularExpression>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Interrupts the engine when the watched operation is still running after
// the time limit. The helper thread only waits and, at most once, calls
// QJSEngine::setInterrupted, which is made to be called from another thread.
class Watchdog {
public:
    Watchdog(QJSEngine& engine, std::chrono::milliseconds limit)
        : m_thread([this, &engine, limit] {
              std::unique_lock lock(m_mutex);
              if (!m_cv.wait_for(lock, limit, [this] { return m_done; })) {
                  m_fired = true;
                  engine.setInterrupted(true);
              }
          })
    {
    }
    // Ends the watch; afterwards fired() tells whether it interrupted.
    void stop()
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_one();
        m_thread.join();
    }
    ~Watchdog() { stop(); }
    bool fired() const { return m_fired; }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    bool m_fired = false;   // written by the helper, read after join
    std::thread m_thread;
};

long numberForType(QJSValue::ErrorType type)
{
    switch (type) {
    case QJSValue::SyntaxError:
        return ScriptErrNo::SyntaxError;
    case QJSValue::TypeError:
        return ScriptErrNo::TypeError;
    case QJSValue::ReferenceError:
        return ScriptErrNo::ReferenceError;
    case QJSValue::RangeError:
        return ScriptErrNo::RangeError;
    default:
        return ScriptErrNo::ScriptFault;
    }
}

// The error a thrown value stands for. An object with a numeric "number"
// (and a text "description") keeps them, as the members of the script
// objects and scripts written for a script control throw them.
ScriptError errorOf(const QJSValue& thrown)
{
    long number = 0;
    QString description;
    if (thrown.isObject()) {
        const QJSValue n = thrown.property(QStringLiteral("number"));
        if (n.isNumber())
            number = long(n.toNumber());
        const QJSValue d = thrown.property(QStringLiteral("description"));
        if (d.isString())
            description = d.toString();
    }
    if (thrown.isError()) {
        if (number == 0)
            number = numberForType(thrown.errorType());
        if (description.isEmpty())
            description = thrown.toString();
        const int line = thrown.property(QStringLiteral("lineNumber")).toInt();
        if (line > 0)
            description += QStringLiteral(" (line ") + QString::number(line) + QLatin1Char(')');
    } else {
        if (number == 0)
            number = ScriptErrNo::Uncaught;
        if (description.isEmpty())
            description = QStringLiteral("Exception thrown and not caught: ") + thrown.toString();
    }
    return ScriptError(number, description);
}

// Builds the object a script sees for a server object: accessors and
// functions for the listed members only, each forwarding to the wrapped
// object, which the script itself cannot reach (it lives in the closure).
const char* const FacadeMaker = R"JS(
(function (target, properties, writable, methods) {
    "use strict";
    var o = {};
    properties.forEach(function (p, i) {
        var d = { enumerable: true, get: function () { return target[p]; } };
        if (writable[i])
            d.set = function (v) { target[p] = v; };
        Object.defineProperty(o, p, d);
    });
    methods.forEach(function (m) {
        Object.defineProperty(o, m, { enumerable: true, value: function () {
            return target[m].apply(target, arguments);
        } });
    });
    return Object.freeze(o);
})
)JS";

}   // namespace

CScriptHost::CScriptHost(std::chrono::milliseconds timeLimit) : m_timeLimit(timeLimit) {}

CScriptHost::~CScriptHost()
{
    m_facadeMaker = QJSValue();
}

bool CScriptHost::KnowsLanguage(const QString& language)
{
    return language.compare(QLatin1String("JScript"), Qt::CaseInsensitive) == 0
        || language.compare(QLatin1String("JavaScript"), Qt::CaseInsensitive) == 0;
}

QJSEngine& CScriptHost::engine()
{
    // Made at first use, so that a host that is reset and then dropped
    // never builds an engine it does not need.
    if (!m_engine) {
        m_engine = std::make_unique<QJSEngine>();
        // No extensions are installed: the global object holds the
        // ECMAScript built-ins only.
        m_facadeMaker = m_engine->evaluate(QString::fromLatin1(FacadeMaker));
    }
    return *m_engine;
}

void CScriptHost::requireLanguage() const
{
    if (!KnowsLanguage(m_language))
        throw ScriptError(ScriptErrNo::UnknownLanguage,
                          QStringLiteral("Invalid property value: the script language \"") + m_language
                              + QStringLiteral("\" is not available (use JScript or JavaScript)"));
}

QJSValue CScriptHost::evaluateWatched(const QString& program)
{
    QStringList trace;
    QJSValue result;
    bool interrupted = false;
    {
        Watchdog watch(engine(), m_timeLimit);
        result = engine().evaluate(program, m_codeName, 1, &trace);
        watch.stop();
        interrupted = watch.fired();
    }
    if (interrupted) {
        m_engine->setInterrupted(false);
        // A watch that fired just as the code ended leaves its result alone.
        if (result.isError() && trace.isEmpty())
            throw ScriptError(ScriptErrNo::Interrupted,
                              QStringLiteral("The script ran longer than ")
                                  + QString::number(double(m_timeLimit.count()) / 1000.0)
                                  + QStringLiteral(" seconds and was stopped"));
    }
    if (!trace.isEmpty())
        throw errorOf(result);
    return result;
}

void CScriptHost::AddCode(const QString& code)
{
    requireLanguage();
    evaluateWatched(code);
}

void CScriptHost::AddObject(const QString& name, QObject* object)
{
    if (!object)
        throw ScriptError(ScriptErrNo::ObjectNotSet, QStringLiteral("Object variable not set: ") + name);
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_$][A-Za-z0-9_$]*$"));
    if (!identifier.match(name).hasMatch())
        throw ScriptError(ScriptErrNo::ScriptFault, QStringLiteral("Invalid object name: ") + name);

    // The members the object's own classes declare, above QObject.
    const QMetaObject* meta = object->metaObject();
    QJSEngine& js = engine();
    QJSValue properties = js.newArray();
    QJSValue writable = js.newArray();
    QJSValue methods = js.newArray();
    quint32 p = 0;
    for (int i = QObject::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
        const QMetaProperty prop = meta->property(i);
        properties.setProperty(p, QString::fromLatin1(prop.name()));
        writable.setProperty(p, prop.isWritable());
        ++p;
    }
    QStringList methodNames;
    for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() != QMetaMethod::Method || method.access() != QMetaMethod::Public)
            continue;
        const QString methodName = QString::fromLatin1(method.name());
        if (!methodNames.contains(methodName))
            methodNames << methodName;
    }
    for (int i = 0; i < methodNames.size(); ++i)
        methods.setProperty(quint32(i), methodNames.at(i));

    QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    const QJSValue facade = m_facadeMaker.call({js.newQObject(object), properties, writable, methods});
    if (facade.isError())
        throw errorOf(facade);
    js.globalObject().setProperty(name, facade);
}

QString CScriptHost::Run(const QString& procedure)
{
    requireLanguage();
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_$][A-Za-z0-9_$]*$"));
    if (!identifier.match(procedure).hasMatch() || !engine().globalObject().property(procedure).isCallable())
        throw ScriptError(ScriptErrNo::ProcedureNotDefined, QStringLiteral("Sub or Function not defined: ") + procedure);
    const QJSValue result = evaluateWatched(procedure + QStringLiteral("()"));
    return result.isUndefined() || result.isNull() ? QString() : result.toString();
}

void CScriptHost::Reset()
{
    m_facadeMaker = QJSValue();
    m_engine.reset();
}
