#pragma once
// What the harnesses share: the Qt application object, a scratch
// installation root that is removed at exit, and text from raw bytes.
#include "common/Paths.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <cstdio>

namespace fuzz {

// Qt's warnings about odd input ("Broken filename" for a name holding NUL)
// would flood the log at thousands of inputs a second: only fatal messages
// are shown.
inline void quietMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

inline QCoreApplication& app()
{
    qInstallMessageHandler(quietMessages);
    static int argc = 1;
    static char name[] = "parlorix-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// A fresh installation root with bin/work and a settings file of its own,
// so nothing a harness does reaches a real installation.
inline const QString& scratchRoot()
{
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/parlorix-fuzz-XXXXXX"));
    static const QString root = [] {
        if (!dir.isValid()) {
            std::fprintf(stderr, "cannot create a scratch folder\n");
            std::abort();
        }
        QDir(dir.path()).mkpath(QStringLiteral("bin/work"));
        qputenv("PARLORIX_INI", (dir.path() + QStringLiteral("/parlorix.ini")).toUtf8());
        Paths::setProgramFolder(dir.path() + QStringLiteral("/bin"));
        return dir.path();
    }();
    return root;
}

inline QByteArray bytes(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

inline QString text(const uint8_t* data, size_t size)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
}

// A property that must hold whatever the input: a failure stops the run
// with the input saved, as a crash does.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

}   // namespace fuzz
