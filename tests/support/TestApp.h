#pragma once
// The application object and the event loop, for the tests of code that
// hands its work back through the loop.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cerrno>
#include <functional>

namespace testsupport {

// The process's application object: the one a test or fixture made
// already, else one made now under the program's name that lives as long as
// the process (tests of any order in one program share it).
inline QCoreApplication* app()
{
    if (QCoreApplication* made = QCoreApplication::instance())
        return made;
    static int argc = 1;
    static char* argv[] = {program_invocation_short_name, nullptr};
    return new QCoreApplication(argc, argv);
}

// Runs the event loop in steps of `stepMs` until cond holds (true) or `ms`
// have passed (false).
inline bool waitUntil(const std::function<bool()>& cond, int ms = 5000, int stepMs = 5)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        QEventLoop loop;
        QTimer::singleShot(stepMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

}   // namespace testsupport
