#pragma once
// What the end-to-end tests share: the application object, a free loopback
// port, one blocking HTTP exchange and a fresh installation around a copy of
// the real pxserver.
#include "server/data/Schema.h"
#include "server/data/SqlConnection.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace e2e {

inline void ensureApp()
{
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "test_e2e";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
}

inline int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// One HTTP exchange; the server closes the connection after its answer.
inline QByteArray exchange(int port, const QByteArray& request)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!s.waitForConnected(3000))
        return QByteArray();
    s.write(request);
    s.waitForBytesWritten(3000);
    QByteArray got;
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(5000))
        got += s.readAll();
    return got + s.readAll();
}

// Lays out an installation in `dir` whose web server uses `webPort`: the
// program, the shipped templates, an empty database and the settings with
// the seed of the first administrator (admin / s3cret).
inline void layOut(const QTemporaryDir& dir, int webPort)
{
    for (const char* d : {"bin/work", "HTML", "images", "upload", "logs", "in", "confs"})
        QDir().mkpath(dir.filePath(QString::fromLatin1(d)));
    ASSERT_TRUE(QFile::copy(QStringLiteral(PXSERVER_PATH), dir.filePath(QStringLiteral("bin/pxserver"))));
    for (const QString& t : QDir(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML")).entryList({QStringLiteral("*.HTML")}, QDir::Files))
        QFile::copy(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/") + t, dir.filePath(QStringLiteral("HTML/") + t));
    {
        SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("e2e-create"));
        SqlFailure f;
        ASSERT_TRUE(c.openSqlite(dir.filePath(QStringLiteral("bin/PARLORIX.DB")), true, &f));
        for (const QString& st : SchemaStatements(QStringLiteral("sqlite.sql")))
            ASSERT_GE(c.exec(st, {}, &f), 0);
    }
    QFile ini(dir.filePath(QStringLiteral("parlorix.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[General]\nRun Mode=0\nImage Path=/images/\nTreeLen=50\nLogging=1\nMessage Path=%1/confs/\n"
                             "[WebServer]\nActive=1\nPort=%2\nServer Name=localhost\nImage Path=%1/images\n"
                             "Attachment Path=%1/upload\n[Temp]\nLogin=admin\nFirst=Ada\nLast=Lovelace\nPassword=s3cret\n"
                             "Email=ada@example.org\n")
                  .arg(dir.path())
                  .arg(webPort)
                  .toUtf8());
}

} // namespace e2e
