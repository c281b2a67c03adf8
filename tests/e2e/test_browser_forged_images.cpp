// A message whose body holds images pointing at commands of the board (a
// save and "add a conference"), read by an administrator in headless
// Chromium: the browser fetches both with the administrator's cookies, the
// server answers 204 and nothing is created. Skipped when Chromium is not
// installed (Debian package "chromium").
#include "QtPrinters.h"
#include "DevTools.h"
#include "E2eSupport.h"
#include "support/BrowserLogIn.h"

#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>

namespace {

using namespace e2e;
using testsupport::submitLogIn;

class ForgedImagesTest : public BrowserServerTest {
protected:
    // Conference 5 on the installation's board with one topic whose stored
    // body carries the two images.
    void prepare() override
    {
        copyShippedImages();
        sql(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID, ActiveImages, AutoVerify) "
                           "VALUES (5, 1, 'Lobby', 0, 1, 1, 1)"));
        sql(QStringLiteral("INSERT INTO Users_Msgs (UserID, Name, Email) VALUES (1, 'Mallory', 'm@example.org')"));
        sql(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, Verified) "
                           "VALUES (1, 5, 1, 0, 'Nice pictures', 1)"));
        write(QStringLiteral("confs/5/1.HTM"),
              "<p>Look:</p>\r\n"
              "<img src=\"/~admin/msgdone?forumid=5&amp;SUBJECT=Forged&amp;BODY=forged\" width=1 height=1>\r\n"
              "<img src=\"/~admin/addconference?new&amp;name=Forged&amp;description=x&amp;mods=2\" width=1 height=1>\r\n");
    }

    int count(const QString& statement) const
    {
        int n = -1;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("forged-count"));
            db.setDatabaseName(root.filePath(QStringLiteral("bin/PARLORIX.DB")));
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            if (db.open()) {
                QSqlQuery q(db);
                if (q.exec(statement) && q.next())
                    n = q.value(0).toInt();
                db.close();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("forged-count"));
        return n;
    }

    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path); }
};

TEST_F(ForgedImagesTest, ImagesInAPostActForNobody)
{
    DevTools browser;
    ASSERT_TRUE(browser.start(chromium, profile.path(), root.filePath(QStringLiteral("chromium.log"))))
        << file(QStringLiteral("chromium.log")).toStdString();

    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/"))));
    ASSERT_TRUE(submitLogIn(browser, QStringLiteral("admin"), QStringLiteral("s3cret")));
    const QString after = browser
                              .eval(QStringLiteral("[document].concat(Array.from(window.frames, f => f.document))"
                                                   ".map(d => d.body ? d.body.innerText : '').join('\\n')"))
                              .toString();
    ASSERT_TRUE(after.contains(QLatin1String("Logged in as Ada Lovelace."))) << after.toStdString();

    // The administrator reads the message; the page has loaded once both
    // images were answered.
    ASSERT_TRUE(browser.go(url(QStringLiteral("/~admin/read?1,5"))));
    const QString text = browser.eval(QStringLiteral("document.body.innerText")).toString();
    EXPECT_TRUE(text.contains(QLatin1String("Look:"))) << text.toStdString();
    const int images = browser.eval(QStringLiteral("Array.from(document.images).filter(i => /msgdone|addconference/.test(i.src)).length"))
                           .toInt();
    EXPECT_EQ(images, 2);
    browser.stop();

    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE Subject LIKE '%Forged%'")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Forums WHERE Name = 'Forged'")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Forums")), 1);

    // Both image requests arrived with the administrator's login and got 204.
    ASSERT_TRUE(stopServer());
    const QStringList lines = log("admin.log").split(QStringLiteral("\r\n"));
    for (const char* command : {"/~admin/msgdone", "/~admin/addconference"}) {
        const auto line = std::find_if(lines.begin(), lines.end(), [&](const QString& l) {
            return l.contains(QStringLiteral("\"GET %1 ").arg(QLatin1String(command)));
        });
        ASSERT_NE(line, lines.end()) << command << "\n"
                                     << log("admin.log").toStdString();
        EXPECT_TRUE(line->contains(QLatin1String(" admin [")) && line->contains(QLatin1String("\" 204 "))) << line->toStdString();
    }
}

}   // namespace
