#pragma once
// What the dialog and script-form tests share: the application object, a
// settings file in a temporary folder, and message boxes that are recorded
// instead of shown.
#include "QtPrinters.h"
#include "admin/MessageBoxes.h"
#include "common/IniFile.h"
#include "common/Registry.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace admintest {

inline void ensureApp()
{
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "test_admin";
    static char* argv[] = {name, nullptr};
    // Never destroyed: tearing a GUI application down from the exit
    // handlers crashes once a window has been shown.
    new QApplication(argc, argv);
}

struct Box {
    MessageBoxes::Icon icon;
    QString title;
    QString text;
};

class RecordedBoxes : public MessageBoxes {
public:
    void show(Icon icon, const QString& title, const QString& text) override { shown.push_back({icon, title, text}); }
    std::vector<Box> shown;
};

// A board installation's settings as the server and admin keep them.
inline const QByteArray FixtureIni =
    "; written by the installer\n"
    "[General]\nScript Path=/parlorix/\nScript Name=px.cgi\nImage Path=/pximages/\nRun Mode=2\nRequests=12\n\n"
    "[WebServer]\nPort=8080\nActive=0\nTracing=1\n\n"
    "[Database]\nDSN=boards\nUID=px\nPASS=s3cret-Pa55\n";

class AdminTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp();
        ASSERT_TRUE(dir.isValid());
        file = dir.filePath(QStringLiteral("parlorix.ini"));
        Registry::setFile(file);
        writeIni(FixtureIni);
    }

    void writeIni(const QByteArray& bytes) const
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    QByteArray bytes() const
    {
        QFile f(file);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    // A value as it stands in the file; nothing when missing.
    std::optional<QString> stored(const char* section, const char* name) const
    {
        return IniDocument::parse(bytes()).value(QString::fromLatin1(section), QString::fromLatin1(name));
    }

    QTemporaryDir dir;
    QString file;
    RecordedBoxes boxes;
};

}
