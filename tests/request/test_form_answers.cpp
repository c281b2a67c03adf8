// The answers of the forms that change data hold no unfilled template text.
// Each form is taken from the page that offers it, sent once as a browser
// sends it (with a field typed where the case says so), and its answer is
// scanned for what the crawl looks for in every page it fetches.
#include "PageForms.h"
#include "RequestFixture.h"

namespace {

using ::testing::Not;

// Template text that a filled page never holds.
const char* const unfilledMarkers[] = {"<PX-", "$PRLX", "/PARLORIX/", "INVALID TAG"};

// Board 1 "main" with the shipped templates, paging on, an access log and
// one conference (11) that has a mailing list; admin (#2) is the system
// administrator.
class FormAnswers : public RequestTest {
protected:
    void SetUp() override
    {
        RequestTest::SetUp();
        const QDir shipped(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML"));
        for (const QString& t : shipped.entryList({QStringLiteral("*.HTML"), QStringLiteral("*.html")}, QDir::Files)) {
            QFile::remove(root + QStringLiteral("/HTML/") + t);
            ASSERT_TRUE(QFile::copy(shipped.filePath(t), root + QStringLiteral("/HTML/") + t)) << t.toStdString();
        }
        CBoard* main = catalog.board(1);
        main->paging = true;
        CForum* talk = main->forum(11);
        talk->subscribe = true;
        talk->listName = QStringLiteral("talk");
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Description, Subscribe, ListName, CreatorID, Weight) "
                                            "VALUES (11, 1, 'Talk main', '', 1, 'talk', 2, 0), (21, 2, 'Talk other', '', 0, '', 2, 0)")),
                  0);
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Logoff) VALUES (1, 'main', 'Board main', '/'), "
                                            "(2, 'other', 'Board other', '/')")),
                  0);
        // The board's access log, for the cycle.
        QDir(root).mkpath(QStringLiteral("logs"));
        QFile log(root + QStringLiteral("/logs/main.log"));
        ASSERT_TRUE(log.open(QIODevice::WriteOnly));
        log.write("one line\r\n");
    }
    QString post(const QString& path, const QList<std::pair<QString, QString>>& form, const QString& cookies)
    {
        Req r;
        r.path = path;
        r.method = QStringLiteral("POST");
        r.form = form;
        r.cookie = cookies;
        return serve(r);
    }
};

TEST_F(FormAnswers, NoAnswerHoldsUnfilledTemplateText)
{
    const QString ann = loginCookies();
    const QString admin = loginCookies(QStringLiteral("main"), QStringLiteral("admin"));
    const QString adminOnOther = loginCookies(QStringLiteral("other"), QStringLiteral("admin"));
    struct Case {
        const char* what;
        const char* page;     // the page that offers the form
        const char* action;   // a part of the form's address
        QString cookies;
        const char* answer;   // what the answer says
        QList<std::pair<QString, QString>> typed = {};
    };
    // In this order: the deletions come last.
    const Case cases[] = {
        {"conference added", "/~main/addconference", "addconference", admin, "The conference has been added", {{QStringLiteral("name"), QStringLiteral("Tea")}}},
        {"conference refused", "/~main/addconference", "addconference", admin, "You must enter a Conference Name", {{QStringLiteral("name"), QString()}}},
        {"conference edit saved", "/~main/confedit?11", "confeditsave", admin, "Changes have been saved!"},
        {"conference order saved", "/~main/conforder", "conforder", admin, "Your changes have been saved!"},
        {"colours saved", "/~main/editcolors", "editcolors", admin, "Board colours"},
        {"registration refused", "/~main/new", "newuser", QString(), "Please give a valid e-mail address", {{QStringLiteral("LOGIN"), QString()}}},
        {"profile saved", "/~main/edituser", "saveuser", ann, "The profile is saved."},
        {"notify saved", "/~main/notify", "notify", ann, "Your changes have been saved!"},
        {"lists saved", "/~main/lists", "lists", ann, "Your changes have been saved!"},
        {"user paged", "/~main/pageuser?1", "pageuser", admin, "Who is on now", {{QStringLiteral("msg"), QStringLiteral("Hello")}}},
        {"everybody paged", "/~main/pageall", "pageall", admin, "System administration", {{QStringLiteral("msg"), QStringLiteral("Hello")}}},
        {"log cycled", "/~main/admin", "admin?CYCLE", admin, "<b>cycle log file</b>, has been performed"},
        {"conference deleted", "/~main/confdelete?11", "deleteconfyes", admin, "has been deleted"},
        {"board deleted", "/~other/deleteboard", "deleteboard?yes", adminOnOther, "has been deleted. The boards left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString page = serve(QString::fromLatin1(c.page), c.cookies);
        PageForm form = pageForm(page, QString::fromLatin1(c.action));
        ASSERT_FALSE(form.path.isEmpty()) << page.toStdString();
        for (const auto& [name, value] : c.typed) {
            form.set(name, value);
            if (form.value(name) != value)
                form.fields.append({name, value});
        }
        const QString a = post(form.path, form.fields, c.cookies);
        EXPECT_THAT(a, Contains(c.answer));
        for (const char* marker : unfilledMarkers) {
            const qsizetype at = a.indexOf(QLatin1String(marker), 0, Qt::CaseInsensitive);
            EXPECT_LT(at, 0) << marker << " near \"" << a.mid(qMax<qsizetype>(0, at - 60), 140).toStdString() << "\"";
        }
    }
}

}   // namespace
