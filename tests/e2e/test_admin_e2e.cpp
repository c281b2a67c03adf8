// The properties program's script form against a running server.
#include "E2eSupport.h"
#include "common/IniFile.h"
#include "platform/process/InstanceLock.h"

#include <QElapsedTimer>
#include <QRegularExpression>

namespace {

class AdminE2eTest : public e2e::ServerTest {
protected:
    void prepare() override
    {
        ASSERT_TRUE(QFile::copy(QStringLiteral(ADMIN_PATH), root.filePath(QStringLiteral("bin/admin"))));
    }
    struct Run {
        int code;
        QString out;
        QString err;
    };
    Run admin(const QStringList& args)
    {
        QProcess p;
        p.start(root.filePath(QStringLiteral("bin/admin")), args);
        if (!p.waitForFinished(10000)) {
            p.kill();
            p.waitForFinished(2000);
            return {-1, {}, {}};
        }
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }
    QByteArray settings() const
    {
        QFile f(root.filePath(QStringLiteral("parlorix.ini")));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    QString stored(const char* section, const char* name) const
    {
        return IniDocument::parse(settings()).value(QString::fromLatin1(section), QString::fromLatin1(name)).value_or(QString());
    }
};

// While the server counts requests and writes the count every ten seconds,
// admin changes settings several times: the server reloads them, and
// neither program loses what the other wrote.
TEST_F(AdminE2eTest, SetReachesTheRunningServerAndLosesNothing)
{
    const int nextPort = e2e::freePort();
    int answered = 0;
    int sets = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 lastSet = -10000;
    bool reloaded = false;
    // Past two count writes, with enough requests and sets behind it; a slow
    // machine only makes it take longer.
    const auto enough = [&] { return reloaded && answered > 20 && sets >= 10 && clock.elapsed() > 22000; };
    while (clock.elapsed() < 150000 && !enough()) {
        if (!get("/").isEmpty())
            ++answered;
        if (clock.elapsed() - lastSet >= 1500) {
            const Run r = admin({QStringLiteral("--set"), QStringLiteral("WebServer/Port=%1").arg(nextPort),
                                 QStringLiteral("Script Name=run-%1").arg(++sets)});
            ASSERT_EQ(r.code, 0) << qPrintable(r.err);
            lastSet = clock.elapsed();
        }
        reloaded = reloaded || log("parlorix.log").contains(QStringLiteral("Updated server properties"));
    }
    EXPECT_TRUE(reloaded) << qPrintable(log("parlorix.log"));
    ASSERT_TRUE(stopServer());

    // The last Apply is there whole, and every request was counted.
    EXPECT_EQ(stored("WebServer", "Port"), QString::number(nextPort));
    EXPECT_EQ(stored("WebServer", "Active"), QStringLiteral("1"));
    EXPECT_EQ(stored("General", "Script Name"), QStringLiteral("run-%1").arg(sets));
    EXPECT_EQ(stored("General", "Image Path"), QStringLiteral("/images/"));
    EXPECT_GE(stored("General", "Requests").toInt(), answered) << settings().constData();
    EXPECT_GT(answered, 20);
    EXPECT_GE(sets, 10);

    // A refused value leaves the file's bytes as they were.
    const QByteArray before = settings();
    const Run refused = admin({QStringLiteral("--set"), QStringLiteral("WebServer/Port=0")});
    EXPECT_EQ(refused.code, 2);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("Internal Server Port"))) << qPrintable(refused.err);
    EXPECT_EQ(settings(), before);

    // A second copy says so and changes nothing.
    InstanceLock first(root.filePath(QStringLiteral("ParlorixAdmin.lock")));
    ASSERT_EQ(first.acquire(), InstanceLock::Result::Acquired);
    const Run second = admin({QStringLiteral("--set"), QStringLiteral("Run Mode=1")});
    EXPECT_EQ(second.code, 3);
    EXPECT_TRUE(second.err.contains(QStringLiteral("another copy"))) << qPrintable(second.err);
    EXPECT_EQ(settings(), before);
}

}   // namespace

namespace {

// "admin --help" names every option that the README shows admin with.
TEST(AdminHelp, ListsEveryOptionTheReadmeDocuments)
{
    QFile readme(QStringLiteral(PARLORIX_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    QStringList options;
    const QRegularExpression use(QStringLiteral("bin/admin ((?:--[a-z-]+(?: [A-Z]+)?\\s*)+)"));
    for (auto it = use.globalMatch(QString::fromUtf8(readme.readAll())); it.hasNext();)
        for (const QString& word : it.next().captured(1).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
            if (word.startsWith(QStringLiteral("--")))
                options << word;
    ASSERT_GE(options.size(), 7) << options.join(' ').toStdString();

    QProcess p;
    p.start(QStringLiteral(ADMIN_PATH), {QStringLiteral("--help")});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0);
    const QString help = QString::fromUtf8(p.readAllStandardOutput());
    for (const QString& option : options)
        EXPECT_TRUE(help.contains(option)) << option.toStdString() << " missing from:\n" << help.toStdString();
}

}   // namespace
