#pragma once
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/Registry.h"
#include "server/data/Database.h"
#include "server/data/Schema.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// A temporary installation with its own settings file and logs, and helpers
// to make an embedded database from the built-in schema.
class DataFolder {
public:
    DataFolder()
    {
        Paths::setProgramFolder(dir.path());
        Registry::setFile(dir.filePath(QStringLiteral("parlorix.ini")));
        logs = new CLogs;
        logs->AddLog(QStringLiteral("parlorix.log"), dir.filePath(QStringLiteral("parlorix.log")));
        logs->AddLog(QStringLiteral("error.log"), dir.filePath(QStringLiteral("error.log")));
        oLogs = logs;
    }
    ~DataFolder()
    {
        // A worker reports its failures through the loop (the database's
        // second connection does): those still waiting belong in these logs,
        // not in those of the next test that turns the loop.
        if (QCoreApplication::instance())
            QCoreApplication::sendPostedEvents();
        if (oLogs == logs)
            oLogs = nullptr;
        delete logs;
    }
    QString path(const QString& name) const { return dir.filePath(name); }
    QString read(const QString& name) const
    {
        QFile f(path(name));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }
    QString events() const { return read(QStringLiteral("parlorix.log")); }
    QString errors() const { return read(QStringLiteral("error.log")); }
    // Creates PARLORIX.DB from the schema and runs `extra` statements on it.
    void makeEmbedded(const QStringList& extra = {}) const
    {
        SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("fixture-create"));
        SqlFailure f;
        ASSERT_TRUE(c.openSqlite(path(QStringLiteral("PARLORIX.DB")), true, &f)) << f.messages.join(' ').toStdString();
        for (const QString& s : SchemaStatements(QStringLiteral("sqlite.sql")) + extra)
            ASSERT_GE(c.exec(s, {}, &f), 0) << s.toStdString() << ": " << f.messages.join(' ').toStdString();
    }

    QTemporaryDir dir;
    CLogs* logs = nullptr;
};
