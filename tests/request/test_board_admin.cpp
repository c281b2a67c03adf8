// The administration console, the board log download and cycle, the board
// colours and the page to everyone.
#include "RequestFixture.h"

#include "common/RequestCount.h"
#include "common/IniFile.h"
#include "common/Logs.h"
#include "common/Registry.h"
#include "server/request/boards/BoardAdmin.h"

#include <QBuffer>
#include <QFileInfo>

#include <quazip.h>
#include <quazipfile.h>

namespace {

using ::testing::Not;

// Success wording common to the console's answers. Tests that care only whether an action went
// through match this phrase, while the others also match the action's own text in front of it.
const char* const Performed = "has been performed";

// Board 1 "main" with the shipped console templates and a second conference
// (12); bob (#3) manages board 1, mia (#5) moderates conference 11 only; ann
// (#1) is a plain member and admin (#2) the system administrator. The
// settings file and the logs live in the temporary installation.
class BoardAdminTest : public RequestTest {
protected:
    // The base set-up has to run first: the steps below use db, root, catalog and secretHash, none
    // of which this class declares. A failed ASSERT here ends SetUp at once, and the test body is
    // then not run.
    void SetUp() override
    {
        RequestTest::SetUp();
        const QString shipped = QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/");
        // The templates are copied from the source tree, so the tests read the wording and links
        // that ship. A changed phrase in one of these pages can therefore fail a test below.
        for (const char* name : {"SYSADMIN.HTML", "MANAGER.HTML", "CONFMANAGE.HTML", "BOARDCOLORS.HTML", "COLORS.HTML",
                                 "BROADCAST.HTML"}) {
            QFile f(shipped + QString::fromLatin1(name));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name;
            writeTemplate(QString::fromLatin1(name), QString::fromUtf8(f.readAll()));
        }
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, BoardID) "
                                            "VALUES (5, 'mia', 'Mia', 'Moss', ?, 1)"),
                             {*secretHash}),
                  0);
        // A Security row ties a user to a permission and to the thing it applies to. Bob's row is
        // permission 2 on board 1, and mia's is permission 3 on conference 11. Mia also needs a
        // Board_User row to belong to board 1.
        for (const char* sql : {"INSERT INTO Board_User (BoardID, UserID) VALUES (1, 5)",
                                "INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (3, 2, 1)",
                                "INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (5, 3, 11)",
                                "INSERT INTO Boards (BoardID, Alias, Name) VALUES (1, 'main', 'Board main')"})
            ASSERT_EQ(db.Execute(QString::fromLatin1(sql)), 0) << sql;
        // This conference is put straight into the catalog in memory; only its messages go into
        // the database. Its name carries markup so that the pages can be checked for escaping.
        auto extra = std::make_shared<CForum>();
        extra->forumId = 12;
        extra->boardId = 1;
        extra->name = QStringLiteral("Hidden <b>room</b>");
        extra->msgCount = 99;   // as loaded long ago: the console counts again
        // Seven rows against the 99 in msgCount: a page showing 7 must have counted the table, and
        // one showing 99 used the loaded number.
        for (int id = 1; id <= 7; ++id)
            ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, Subject, ParentMsgID, Verified) "
                                                "VALUES (?, 12, 1, 'm', 0, 1)"),
                                 {id}),
                      0);
        // Boards and forums are keyed by their number as text, so the key "12" has to agree with
        // forumId 12.
        catalog.boards.item(QStringLiteral("1"))->forums.add(QStringLiteral("12"), extra);

        QDir(root).mkpath(QStringLiteral("logs"));
        QDir(root).mkpath(QStringLiteral("images"));
        QDir(root).mkpath(QStringLiteral("upload"));
        // The global log list is pointed at the fixture's own object, so registrations made by a
        // test are seen in logs and do not reach the list that was there before.
        savedLogs = oLogs;
        oLogs = &logs;
        // The values are copied before any of them is replaced. TearDown reads this list by
        // position, so a setting added here needs the same index there.
        kept = {ImageFolder, AttachmentPath, ContentTypes, MailServer, AdminAddress, ConfigServerName};
        keptMaxTopics = MaxTopics;
        keptMailHour = MailHour;
        ImageFolder = root + QStringLiteral("/images");
        AttachmentPath = root + QStringLiteral("/upload");

        // The administrator's cookies are fetched once and reused by admin(), so a test can log in
        // other users in between without losing them.
        adminCookies = loginCookies(QStringLiteral("main"), QStringLiteral("admin"));
    }
    void TearDown() override
    {
        // The global pointer goes back before the fixture and its logs member are destroyed;
        // otherwise oLogs would point at a dead object in the next test.
        oLogs = savedLogs;
        ImageFolder = kept[0];
        AttachmentPath = kept[1];
        ContentTypes = kept[2];
        MailServer = kept[3];
        AdminAddress = kept[4];
        ConfigServerName = kept[5];
        MaxTopics = keptMaxTopics;
        MailHour = keptMailHour;
        // Set to a fixed value instead of a saved one: one test switches logging on, and a failure
        // halfway through it would leave the flag set for the tests that follow.
        HttpLogging = false;
        RequestTest::TearDown();
    }

    // One request; the path may carry a query string after "?".
    QString send(const QString& method, const QString& path, const QList<std::pair<QString, QString>>& form,
                 const QString& cookies, const QString& origin = QString())
    {
        // Every call starts from a new CGI and an empty web request, so no header, form item or
        // variable of an earlier request carries over. The new req stays alive after the return,
        // which lets a test read req->response or call answer() again for the same page.
        req = std::make_unique<CGI>();
        web = SimpleWebRequest();
        web.cgiVariables.insert(QStringLiteral("REMOTE_ADDR"), QStringLiteral("10.0.0.9"));
        web.cgiVariables.insert(QStringLiteral("REQUEST_METHOD"), method);
        // The path is split at the first question mark. "/~main/admin?SVRPORT" gives the path
        // "/~main/admin" and the QUERY_STRING "SVRPORT"; without a question mark the variable is
        // not set at all.
        const qsizetype q = path.indexOf(QLatin1Char('?'));
        if (q >= 0)
            web.cgiVariables.insert(QStringLiteral("QUERY_STRING"), path.mid(q + 1));
        if (!cookies.isEmpty())
            web.headers.insert(QStringLiteral("COOKIE"), cookies);
        // The header is sent only when a test names an origin, so ordinary posts go out without
        // one and are expected to be accepted.
        if (!origin.isEmpty())
            web.headers.insert(QStringLiteral("ORIGIN"), origin);
        web.formItems = form;
        WebServerActive = true;
        InitializeInternal(*req, web, q >= 0 ? path.left(q) : path);
        StartInternal(*req);
        // Taken from the request now, because the next send() replaces req.
        lastUser = req->currentUser;
        return answer();
    }
    QString get(const QString& path, const QString& cookies) { return send(QStringLiteral("GET"), path, {}, cookies); }
    QString post(const QString& path, const QList<std::pair<QString, QString>>& form, const QString& cookies)
    {
        return send(QStringLiteral("POST"), path, form, cookies);
    }
    // Posts a sub-command of board main's console as the administrator. The sub-command travels in
    // the query string and its values in the form, so a command without values is a POST with an
    // empty form.
    QString admin(const QString& sub, const QList<std::pair<QString, QString>>& form = {})
    {
        return post(QStringLiteral("/~main/admin?") + sub, form, adminCookies);
    }
    // A refused request is expected to get a bare 204 status instead of an error page, so the
    // start of the status line is enough to recognise it.
    static bool noResponse(const QString& a) { return a.startsWith(QStringLiteral("HTTP/1.0 204")); }

    // Reads the stored value, not the global variable the running server uses. Tests compare both,
    // since a change has to reach each of them.
    QVariant setting(const QString& key, const QString& name) { return ValueGet(key, name); }
    // The whole settings file as text, for comparing before and after. An unreadable file gives an
    // empty string.
    QString iniText()
    {
        QFile f(Registry::file());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // Path of board main's log or of one of its numbered copies: "log" gives main.log and "001"
    // gives main.001.
    QString logFile(const QString& ext = QStringLiteral("log")) const
    {
        return root + QStringLiteral("/logs/main.") + ext;
    }
    // Replaces whatever the file held; empty bytes leave an empty file. The function returns void
    // because ASSERT_TRUE needs that, and a failed open leaves only this helper, not the calling
    // test.
    static void writeFile(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        f.write(bytes);
    }
    // An absent file and an empty one both come back as empty bytes, so a check that a file exists
    // has to compare against content that is not empty.
    static QByteArray readFile(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    CLogs logs;
    CLogs* savedLogs = nullptr;
    // Text settings saved by SetUp, in the order in which TearDown puts them back.
    QStringList kept;
    qint16 keptMaxTopics = 0;
    quint8 keptMailHour = 0;
    QString adminCookies;
    // Registry sections the tests look into. The trailing underscore keeps this one apart from
    // web, the request that send() fills.
    const QString web_ = Registry::SubKey(QStringLiteral("WebServer"));
    const QString email_ = Registry::SubKey(QStringLiteral("Email"));
    const QString smtp_ = Registry::SubKey(QStringLiteral("SMTPServer"));
};

// The callers ask for the same paths and differ only in their cookies, so each difference between
// the pages comes from the rights set up in SetUp.
TEST_F(BoardAdminTest, ConsolePagesFollowTheCallersRights)
{
    EXPECT_THAT(get(QStringLiteral("/~main/admin"), adminCookies), Contains("System administration"));
    const QString bob = loginCookies(QStringLiteral("main"), QStringLiteral("bob"));
    EXPECT_THAT(get(QStringLiteral("/~main/admin"), bob), Contains("Board administration"));
    const QString ann = loginCookies(QStringLiteral("main"), QStringLiteral("ann"));
    EXPECT_TRUE(noResponse(get(QStringLiteral("/~main/admin"), ann)));

    // Conferences: every one for the manager, only his own for a moderator,
    // none for a plain user.
    const QString all = get(QStringLiteral("/~main/admin?conferences"), bob);
    // Bob sees both conferences, with the markup in the second name escaped and its count taken
    // from the seven message rows.
    EXPECT_THAT(all, Contains("Talk main"));
    EXPECT_THAT(all, Contains("Hidden &lt;b&gt;room&lt;/b&gt;"));
    EXPECT_THAT(all, Contains("<td>7</td>"));
    // The count follows posts and deletions since the board was loaded.
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, Subject, ParentMsgID, Verified) "
                                        "VALUES (8, 12, 1, 'm', 0, 1)")),
              0);
    // One row more makes 8, and deleting three of them leaves 5. The board is not reloaded in
    // between, so a count kept in memory would still show the old number.
    EXPECT_THAT(get(QStringLiteral("/~main/admin?conferences"), bob), Contains("<td>8</td>"));
    ASSERT_EQ(db.Execute(QStringLiteral("DELETE FROM Messages WHERE MsgID IN (1, 2, 3)")), 0);
    EXPECT_THAT(get(QStringLiteral("/~main/admin?conferences"), bob), Contains("<td>5</td>"));
    const QString mia = loginCookies(QStringLiteral("main"), QStringLiteral("mia"));
    // The upper-case word also shows that the case of a sub-command does not matter on a GET.
    const QString own = get(QStringLiteral("/~main/admin?CONFERENCES"), mia);
    EXPECT_THAT(own, Contains("Talk main"));
    EXPECT_THAT(own, Not(Contains("Hidden")));
    EXPECT_TRUE(noResponse(get(QStringLiteral("/~main/admin?conferences"), ann)));

    // Each page a role may use is linked from the page the role looks at.
    const QString console = get(QStringLiteral("/~main/admin"), adminCookies);
    // The closing quote is part of each word, so the link has to end there: "/addusers?1" alone
    // would also match a link to board 12.
    for (const char* word : {"/addboard\"", "/editboard\"", "/deleteboard\"", "/addusers?1\"", "/admin?conferences\""})
        EXPECT_THAT(console, Contains(word)) << word;
    const QString manager = get(QStringLiteral("/~main/admin"), bob);
    for (const char* word : {"/addconference\"", "/addusers?1\""})
        EXPECT_THAT(manager, Contains(word)) << word;
    // Here the quote is left out on purpose, so that a link to addboard fails the test whatever
    // follows the word.
    EXPECT_THAT(manager, Not(Contains("/addboard")));
    // The members of a private conference, and every conference's archive.
    catalog.board(1)->forum(12)->isPrivate = true;
    const QString rows = get(QStringLiteral("/~main/admin?conferences"), bob);
    EXPECT_THAT(rows, Contains("/userselect?12\">Members"));
    EXPECT_THAT(rows, Not(Contains("/userselect?11")));
    EXPECT_THAT(rows, Contains("/archive?11\">Archive"));
    EXPECT_THAT(rows, Contains("/archive?12\">Archive"));

    // A manager may not change server settings; a plain user not the log.
    EXPECT_TRUE(noResponse(post(QStringLiteral("/~main/admin?SVRPORT"), {{QStringLiteral("SVRPORT"), QStringLiteral("81")}}, bob)));
    EXPECT_EQ(setting(web_, QStringLiteral("Port")), QVariant(0));
    // The log has to exist before ann tries to cycle or download it; otherwise a refusal could
    // come from the absent file instead of her rights. The check for main.001 then shows that
    // nothing was renamed.
    writeFile(logFile(), "line\r\n");
    EXPECT_TRUE(noResponse(post(QStringLiteral("/~main/admin?CYCLE"), {}, ann)));
    EXPECT_TRUE(noResponse(get(QStringLiteral("/~main/admin?logfile"), ann)));
    EXPECT_FALSE(QFileInfo::exists(logFile(QStringLiteral("001"))));
    // The manager cycles.
    EXPECT_THAT(post(QStringLiteral("/~main/admin?CYCLE"), {}, bob), Contains("<b>cycle log file</b>, has been performed"));
}

TEST_F(BoardAdminTest, ChangesNeedAFormPostedFromThisServer)
{
    // The same form is used for the refused and the accepted requests, so only the method and the
    // origin make the difference.
    const QList<std::pair<QString, QString>> form = {{QStringLiteral("MAXTOPICS"), QStringLiteral("40")}};
    // The form items and the administrator's cookies are all present here; the method alone has to
    // cause the refusal.
    EXPECT_TRUE(noResponse(send(QStringLiteral("GET"), QStringLiteral("/~main/admin?MAXTOPICS"), form, adminCookies)));
    EXPECT_TRUE(noResponse(send(QStringLiteral("POST"), QStringLiteral("/~main/admin?MAXTOPICS"), form, adminCookies,
                                QStringLiteral("http://evil.example"))));
    // Read after both refusals and before the accepted post, so one look covers the two. TreeLen
    // is the name under which MAXTOPICS is stored.
    EXPECT_EQ(setting(Registry::MainKey, QStringLiteral("TreeLen")), QVariant(0));
    // The sub-command is upper-cased.
    EXPECT_THAT(admin(QStringLiteral("maxtopics"), form), Contains("change maximum # of topics to 40</b>, has been performed"));
    EXPECT_EQ(setting(Registry::MainKey, QStringLiteral("TreeLen")), QVariant(40));
    // The running value has to change together with the stored one, without a restart.
    EXPECT_EQ(MaxTopics, 40);
}

TEST_F(BoardAdminTest, SettingsAreCheckedWrittenAndUsedAtOnce)
{
    using Form = QList<std::pair<QString, QString>>;
    // Posts the complete LIST form each time and varies only the two bounce boxes, so the mode is
    // the only thing that differs between the rounds.
    const auto list = [&](const QString& b1, const QString& b2) {
        return admin(QStringLiteral("LIST"), {{QStringLiteral("bounceemail1"), b1}, {QStringLiteral("bounceemail2"), b2}, {QStringLiteral("bouncekeep"), QStringLiteral("1")}, {QStringLiteral("ADMINEMAIL"), QStringLiteral("root@example.com")}, {QStringLiteral("SVRNAME"), QStringLiteral("http://x.example")}});
    };
    struct Bounce {
        const char* b1;
        const char* b2;
        int mode;
    };
    // The first box counts 1 and the second 2, and the mode is their sum: both give 3, none gives
    // 0. Neighbouring rows differ in mode, so a save that wrote nothing would show the previous
    // row's value and fail.
    for (const Bounce& c : {Bounce{"1", "2", 3}, Bounce{"", "2", 2}, Bounce{"", "", 0}, Bounce{"1", "", 1}}) {
        EXPECT_THAT(list(QString::fromLatin1(c.b1), QString::fromLatin1(c.b2)), Contains(Performed)) << c.b1 << "," << c.b2;
        EXPECT_EQ(setting(email_, QStringLiteral("BounceEmail")), QVariant(c.mode));
        EXPECT_EQ(BounceMode, c.mode);
    }
    EXPECT_TRUE(KeepBounced);
    EXPECT_EQ(AdminAddress, QStringLiteral("root@example.com"));
    EXPECT_EQ(setting(web_, QStringLiteral("Server Name")), QVariant(QStringLiteral("http://x.example")));
    EXPECT_EQ(ConfigServerName, QStringLiteral("x.example"));

    // Zero stands for no value in both fields: the host "0" is stored as an empty string and the
    // port 0 becomes 25.
    EXPECT_THAT(admin(QStringLiteral("SMTP"), {{QStringLiteral("SMTPHOST"), QStringLiteral("0")}, {QStringLiteral("SMTPPORT"), QStringLiteral("0")}}),
                Contains(Performed));
    EXPECT_EQ(setting(smtp_, QStringLiteral("Hostname")), QVariant(QString()));
    EXPECT_EQ(setting(smtp_, QStringLiteral("Port")), QVariant(25));

    // Refusals: the reason on the page, nothing of the sub-command written.
    struct Refused {
        const char* sub;
        Form form;
        const char* reason;
    };
    // Several rows probe a borderline case. EMAIL pairs a good server with the hour 300, so the
    // server must not be written before the hour is checked. "images/../bin" begins with the
    // permitted folder but leads out of it, "images" exists but is wrong for attachments, and the
    // address with a line break would add a second line to the mail dialogue.
    const Refused refused[] = {
        {"EMAIL", {{QStringLiteral("SMTP"), QStringLiteral("mail.example")}, {QStringLiteral("MAILHOUR"), QStringLiteral("300")}}, "MAILHOUR must be a whole number from 0 to 23"},
        {"SVRIMAGES", {{QStringLiteral("SVRIMAGES"), QStringLiteral("/")}}, "relative to the installation"},
        {"SVRIMAGES", {{QStringLiteral("SVRIMAGES"), QStringLiteral("../bin")}}, "change image path to ../bin"},
        {"SVRIMAGES", {{QStringLiteral("SVRIMAGES"), QStringLiteral("images/../bin")}}, "must be &quot;images&quot; or a folder below it"},
        {"SVRATTACH", {{QStringLiteral("SVRATTACH"), QStringLiteral("images")}}, "must be &quot;upload&quot; or a folder below it"},
        {"SVRATTACH", {{QStringLiteral("SVRATTACH"), QStringLiteral("upload/none")}}, "does not exist"},
        {"LIST", {{QStringLiteral("ADMINEMAIL"), QStringLiteral("a@b.example\r\nRCPT TO:<x@y>")}}, "one plain mail address"},
        {"LIST", {{QStringLiteral("SVRNAME"), QStringLiteral("x.example/\"><script>")}}, "host name"},
        {"LIST", {{QStringLiteral("ADMINEMAIL"), QStringLiteral("")}}, "while a mail server is set, the administrator"},
        {"SMTP", {{QStringLiteral("SMTPHOST"), QStringLiteral("h.example:25")}, {QStringLiteral("SMTPPORT"), QStringLiteral("25")}}, "without a port"},
        {"SVRPORT", {{QStringLiteral("SVRPORT"), QStringLiteral("70000")}}, "SVRPORT must be a whole number from 1 to 65535"},
        {"MAXTOPICS", {{QStringLiteral("MAXTOPICS"), QStringLiteral("0")}}, "from 1 to 32767"},
        {"REMOVEUSERS", {{QStringLiteral("RemoveUserDays"), QStringLiteral("-1")}}, "from 1 to 32767"},
    };
    // Set in the running variable only, not in the settings file. The row with an empty ADMINEMAIL
    // needs it, because an empty address is refused only while a mail server is set.
    MailServer = QStringLiteral("mail.example");
    // The snapshots are taken after the mail server is set and before the first refusal, so any
    // later difference comes from a refused command.
    const QString before = iniText();
    const QString images = ImageFolder, mail = MailServer;
    for (const Refused& r : refused) {
        const QString a = admin(QString::fromLatin1(r.sub), r.form);
        EXPECT_THAT(a, Contains("failed with error message <i>")) << r.sub;
        EXPECT_THAT(a, Contains(r.reason)) << r.sub << ": " << a.toStdString();
        EXPECT_THAT(a, Not(Contains("<script>"))) << r.sub;
    }
    // One comparison after the loop is enough: a write by any of the refused commands would still
    // show in the file.
    EXPECT_EQ(iniText(), before);
    EXPECT_EQ(ImageFolder, images);
    EXPECT_EQ(MailServer, mail);

    // Without a mail server the administrator's address may be empty; a
    // mail server is then refused until there is one.
    const Form noServer = {{QStringLiteral("SMTP"), QString()}, {QStringLiteral("MAILHOUR"), QStringLiteral("3")}};
    const Form server = {{QStringLiteral("SMTP"), QStringLiteral("mail.example")}, {QStringLiteral("MAILHOUR"), QStringLiteral("3")}};
    const Form noAdmin = {{QStringLiteral("ADMINEMAIL"), QString()}};
    EXPECT_THAT(admin(QStringLiteral("EMAIL"), noServer), Contains(Performed));
    EXPECT_THAT(admin(QStringLiteral("LIST"), noAdmin), Contains(Performed));
    EXPECT_EQ(AdminAddress, QString());
    EXPECT_THAT(admin(QStringLiteral("EMAIL"), server), Contains("must be one plain mail address: mail is sent from it"));
    // The refused post must leave the server empty, as the accepted one before it did.
    EXPECT_EQ(MailServer, QString());
    EXPECT_THAT(admin(QStringLiteral("LIST"), {{QStringLiteral("ADMINEMAIL"), QStringLiteral("root@example.com")}}), Contains(Performed));
    EXPECT_THAT(admin(QStringLiteral("EMAIL"), server), Contains(Performed));
    EXPECT_THAT(admin(QStringLiteral("LIST"), noAdmin), Contains("while a mail server is set"));
    EXPECT_EQ(AdminAddress, QStringLiteral("root@example.com"));

    // A folder below images/ is taken and shown relative to the installation;
    // a link inside images/ that leads out of it is refused.
    QDir(root).mkpath(QStringLiteral("images/x"));
    EXPECT_THAT(admin(QStringLiteral("SVRIMAGES"), {{QStringLiteral("SVRIMAGES"), QStringLiteral("images/x")}}), Contains(Performed));
    // Canonical paths are compared, since the two sides may spell the same folder differently, for
    // example when the temporary directory is reached through a link.
    EXPECT_EQ(QFileInfo(ImageFolder).canonicalFilePath(), QFileInfo(root + QStringLiteral("/images/x")).canonicalFilePath());
    // No request was sent since the post above, so answer() still gives that page.
    EXPECT_THAT(answer(), Contains("value=\"images/x\""));
    // The target comes first and the link's name second. By its text images/out lies below
    // images/, so only resolving the link shows that it leads elsewhere.
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/bin"), root + QStringLiteral("/images/out")));
    EXPECT_THAT(admin(QStringLiteral("SVRIMAGES"), {{QStringLiteral("SVRIMAGES"), QStringLiteral("images/out")}}),
                Contains("failed with error message"));

    // A value is escaped on the page; an unknown word is named in the failure.
    EXPECT_THAT(admin(QStringLiteral("SVRCONTENT"), {{QStringLiteral("SVRCONTENT"), QStringLiteral("zip=a/b\"><b>")}}),
                Contains("value=\"zip=a/b&quot;&gt;&lt;b&gt;\""));
    // The word is upper-cased and then escaped, so frob<i> appears as FROB&lt;I&gt;. The empty
    // pair of tags at the end means that an unknown command comes with no reason text.
    EXPECT_THAT(admin(QStringLiteral("frob<i>")),
                Contains("The requested action, <b>FROB&lt;I&gt;</b>, failed with error message <i></i>."));
}

TEST_F(BoardAdminTest, MaintenanceReportsItsRealOutcome)
{
    // Raises the count to at least five, so the 1 expected afterwards cannot be a count that was
    // never reset.
    for (int i = 0; i < 5; ++i)
        CountRequest();
    EXPECT_THAT(admin(QStringLiteral("RESETHITS")), Contains("<b>reset hits</b>, has been performed"));
    EXPECT_EQ(RequestCount(), 1);

    EXPECT_THAT(admin(QStringLiteral("COMPACT")), Contains("<b>compact database</b>, has been performed"));
    // Compacting is expected to leave a copy of the database in the installation folder.
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/BACKUP.DB")));

    // bob has not been seen for a year: he goes, with his cache entry.
    loginCookies(QStringLiteral("main"), QStringLiteral("bob"));
    ASSERT_TRUE(catalog.users.contains(QStringLiteral("bob")));
    // The dates are written after the logins, so no login can change them again. Everyone but bob
    // gets the present time and bob 400 days ago, beyond the limit of 365, which is why the page
    // must report exactly one removal.
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET LastLogin = ? WHERE UserID <> 3"), {QDateTime::currentDateTime()}), 0);
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET LastLogin = ? WHERE UserID = 3"),
                         {QDateTime::currentDateTime().addDays(-400)}),
              0);
    EXPECT_THAT(admin(QStringLiteral("REMOVEUSERS"), {{QStringLiteral("RemoveUserDays"), QStringLiteral("365")}}),
                Contains("remove old users (1 removed)</b>, has been performed"));
    EXPECT_FALSE(catalog.users.contains(QStringLiteral("bob")));
    // A new object looks bob up by name, so the answer does not come from an object filled
    // earlier.
    CUser gone;
    EXPECT_FALSE(gone.GetUserInfo(QStringLiteral("bob")).loaded);
}

TEST_F(BoardAdminTest, LoggingOnRegistersEveryBoardsLog)
{
    // The command is posted on board main but has to register the logs of the other boards too,
    // among them the closed one. The registrations land in the fixture's logs, since oLogs points
    // there.
    EXPECT_THAT(admin(QStringLiteral("HTTPLOG"), {{QStringLiteral("HLOGGING"), QStringLiteral("YES")}}),
                Contains("turn on HTTP logging"));
    EXPECT_TRUE(HttpLogging);
    for (const char* alias : {"main", "other", "closed", "browser", "open"})
        EXPECT_TRUE(logs.IsRegistered(QString::fromLatin1(alias))) << alias;
    EXPECT_EQ(setting(Registry::MainKey, QStringLiteral("Logging")), QVariant(1));
    EXPECT_THAT(admin(QStringLiteral("HTTPLOG"), {{QStringLiteral("HLOGGING"), QStringLiteral("no")}}),
                Contains("turn off HTTP logging"));
    EXPECT_FALSE(HttpLogging);
}

// The entries of a zip archive: name and bytes.
QList<std::pair<QString, QByteArray>> unzip(QByteArray archive)
{
    // The result stays empty when the archive cannot be opened, so the caller's check for one
    // entry fails. The archive is passed by value because QBuffer needs a byte array it may
    // modify.
    QList<std::pair<QString, QByteArray>> out;
    QBuffer buffer(&archive);
    QuaZip zip(&buffer);
    if (!zip.open(QuaZip::mdUnzip))
        return out;
    // An archive without entries makes goToFirstFile return false, and the loop then never starts.
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFile entry(&zip);
        // An unreadable entry discards the whole list, so a damaged archive is not mistaken for
        // one with fewer entries.
        if (!entry.open(QIODevice::ReadOnly))
            return {};
        out.append({zip.getCurrentFileName(), entry.readAll()});
    }
    return out;
}

// Whether the archive's own offsets count from its first byte, as strict
// readers (and the end record's arithmetic) want: its central directory
// ends where the end record starts, and its first entry starts at 0.
bool offsetsFromItsStart(const QByteArray& archive)
{
    // Reads four bytes, lowest first: 10 02 00 00 in hexadecimal gives 0x210, or 528. Each byte
    // passes through quint8 because char may be signed, and a byte of 0x80 or more would otherwise
    // fill the higher bits with ones. The caller has to make sure that four bytes are there.
    const auto le32 = [&](qsizetype at) {
        return quint32(quint8(archive[at])) | quint32(quint8(archive[at + 1])) << 8 | quint32(quint8(archive[at + 2])) << 16
            | quint32(quint8(archive[at + 3])) << 24;
    };
    // The end record is searched from the back, because its four signature bytes could also turn
    // up by chance in the compressed data.
    const qsizetype end = archive.lastIndexOf(QByteArray("PK\x05\x06", 4));
    // The record's fixed part is 22 bytes long. This check has to come before the two reads below,
    // which reach up to byte 19 of it.
    if (end < 0 || end + 22 > archive.size())
        return false;
    const quint32 size = le32(end + 12), offset = le32(end + 16);
    // With offset 100 and size 54 the end record must start at byte 154. If other bytes stood in
    // front of the archive uncounted, the sum would fall short. The directory's signature is
    // compared before the field 42 bytes into its entry is read, as that position means something
    // only in a real entry.
    return offset + size == quint32(end) && archive.mid(offset, 4) == QByteArray("PK\x01\x02", 4) && le32(offset + 42) == 0
        && archive.startsWith(QByteArray("PK\x03\x04", 4));
}

TEST_F(BoardAdminTest, LogDownloadIsOneZippedEntry)
{
    QByteArray large;   // several chunks of the reader
    for (int i = 0; large.size() < 700 * 1024; ++i)
        large += "10.0." + QByteArray::number(i % 256) + ".1 - user" + QByteArray::number(i * 7919 % 5000) + " \"GET /read?"
            + QByteArray::number(i) + " HTTP/1.0\" 200\r\n";
    // The empty log is a case of its own: it must arrive as one entry of no bytes, whereas a log
    // that does not exist is an error, as checked after the loop.
    for (const QByteArray& content : {QByteArray("1.2.3.4 - ann [x] \"GET / HTTP/1.0\" 200 5\r\n"), QByteArray(), large}) {
        writeFile(logFile(), content);
        // The request is sent for its effect and its text is dropped by the comma operator. The
        // raw response bytes are taken instead, because zip data would not survive a conversion to
        // text.
        const QByteArray bytes = (get(QStringLiteral("/~main/admin?logfile"), adminCookies), req->response.Bytes());
        // The first blank line ends the header. Searching from the front matters, since the zip
        // data after it may contain the same four bytes; the body starts just behind them.
        const qsizetype end = bytes.indexOf("\r\n\r\n");
        ASSERT_GT(end, 0);
        const QString head = QString::fromUtf8(bytes.left(end));
        const QByteArray body = bytes.mid(end + 4);
        EXPECT_THAT(head, Contains("HTTP/1.0 200 OK\r\n"));
        EXPECT_THAT(head, Contains("Content-type: application/zip; name=main.zip"));
        EXPECT_THAT(head, Contains("Content-Disposition: attachment; filename=main.zip"));
        // The length has to be that of the zip archive, not of the log inside it.
        EXPECT_THAT(head, Contains("Content-length: " + std::to_string(body.size()) + "\r\n"));
        EXPECT_TRUE(offsetsFromItsStart(body)) << content.size();
        const auto entries = unzip(body);
        ASSERT_EQ(entries.size(), 1) << content.size();
        EXPECT_EQ(entries[0].first, QStringLiteral("main.log"));
        EXPECT_EQ(entries[0].second, content);
    }
    QFile::remove(logFile());
    EXPECT_THAT(get(QStringLiteral("/~main/admin?LOGFILE"), adminCookies),
                Contains("<b>download board log file</b>, failed with error message <i>The board has no log file</i>"));
}

TEST_F(BoardAdminTest, CycleTakesTheFirstFreeNumber)
{
    const auto cycle = [&] { return admin(QStringLiteral("CYCLE")); };
    // With 001 and 002 taken the old log has to become 003. The name 000 is free at this point and
    // is not chosen, so the count starts at 001.
    writeFile(logFile(), "old\r\n");
    writeFile(logFile(QStringLiteral("001")), "1");
    writeFile(logFile(QStringLiteral("002")), "2");
    // Registered beforehand, as on a running server, so the cycle has to deal with a log that is
    // in use.
    logs.AddLog(QStringLiteral("main"), logFile());
    EXPECT_THAT(cycle(), Contains("<b>cycle log file</b>, has been performed"));
    EXPECT_EQ(readFile(logFile(QStringLiteral("003"))), QByteArray("old\r\n"));
    // The new log under the old name takes the next lines.
    ASSERT_TRUE(logs.IsRegistered(QStringLiteral("main")));
    // WriteTo adds the line end itself: "next" arrives in the file as "next\r\n". Reading it back
    // under the old name shows that the log list no longer writes to the renamed file.
    logs.WriteTo(QStringLiteral("main"), QStringLiteral("next"));
    EXPECT_EQ(readFile(logFile()), QByteArray("next\r\n"));

    // Opens a gap below 002 and 003. The next cycle must fill it, which tells the first free
    // number apart from the highest number plus one.
    QFile::remove(logFile(QStringLiteral("001")));
    EXPECT_THAT(cycle(), Contains(Performed));
    EXPECT_EQ(readFile(logFile(QStringLiteral("001"))), QByteArray("next\r\n"));

    // Every name taken: nothing moves, and the log stays registered.
    for (int n = 0; n < 1000; ++n)
        writeFile(logFile(QStringLiteral("%1").arg(n, 3, 10, QLatin1Char('0'))), "x");
    // Written before the failing cycle, so the log has content of its own whose survival can be
    // checked.
    logs.WriteTo(QStringLiteral("main"), QStringLiteral("kept"));
    EXPECT_THAT(cycle(), Contains("failed with error message <i>Every numbered name of the log is taken</i>"));
    EXPECT_EQ(readFile(logFile()), QByteArray("kept\r\n"));
    EXPECT_TRUE(logs.IsRegistered(QStringLiteral("main")));

    // A failed rename (no log at all) still registers the log again.
    QFile::remove(logFile(QStringLiteral("500")));
    // The registration is taken away as well, so if the log is registered at the end, the failed
    // cycle itself must have done it.
    logs.RemoveLog(QStringLiteral("main"));
    QFile::remove(logFile());
    EXPECT_THAT(cycle(), Contains("The log file could not be renamed"));
    EXPECT_TRUE(logs.IsRegistered(QStringLiteral("main")));
}

TEST_F(BoardAdminTest, BroadcastPagesEveryLoggedInUser)
{
    // The login and the page request that follows bring ann into the user cache with a list for
    // her pages, which the next lines insist on before going further.
    const QString ann = loginCookies(QStringLiteral("main"), QStringLiteral("ann"));
    get(QStringLiteral("/~main/list"), ann);
    std::shared_ptr<CUser>* entry = catalog.users.find(QStringLiteral("ann"));
    ASSERT_TRUE(entry && (*entry)->pages);
    // A shared copy is kept because entry points into the cache itself: a change to the cache
    // could make that pointer invalid, while this copy keeps the user alive.
    const std::shared_ptr<CUser> cached = *entry;
    const auto waiting = [&] { return cached->pages->size(); };

    EXPECT_THAT(get(QStringLiteral("/~main/admin?broadcast"), adminCookies), Contains("Page everyone"));
    // An empty message is treated as a request for the form: the page appears again and nobody is
    // paged.
    EXPECT_THAT(admin(QStringLiteral("BROADCAST"), {{QStringLiteral("msg"), QString()}}), Contains("Page everyone"));
    EXPECT_EQ(waiting(), 0);

    // The 600 characters are accepted and cut to 500 instead of being refused.
    EXPECT_THAT(admin(QStringLiteral("BROADCAST"), {{QStringLiteral("msg"), QString(600, QLatin1Char('m'))}}),
                Contains("<b>broadcast msg to all users</b>, has been performed"));
    ASSERT_EQ(waiting(), 1);
    EXPECT_EQ(cached->pages->first().msg.size(), 500);

    const QString bob = loginCookies(QStringLiteral("main"), QStringLiteral("bob"));
    // Managing a board is not enough to page everyone. The number of waiting pages has to stay at
    // one after bob's attempt.
    EXPECT_TRUE(noResponse(post(QStringLiteral("/~main/admin?BROADCAST"), {{QStringLiteral("msg"), QStringLiteral("hi")}}, bob)));
    EXPECT_EQ(waiting(), 1);
}

TEST_F(BoardAdminTest, ColoursAreCheckedAndStored)
{
    // A reference to the board in the catalog, so the checks below see each change as soon as a
    // request has made it.
    const CBoard& board = *catalog.board(1);
    // Sends all seven fields each time. QStringList::value returns an empty string past the end of
    // the list, so a call with one colour posts the other six as empty.
    const auto save = [&](QStringList values, const QString& cookies) {
        QList<std::pair<QString, QString>> form;
        for (int i = 0; i < 7; ++i)
            form.append({QStringLiteral("color") + QString::number(i + 1), values.value(i)});
        return post(QStringLiteral("/~main/editcolors"), form, cookies);
    };
    // Thirty letters, more than the twenty that are kept of a colour name.
    const QString letters30 = QStringLiteral("abcdefghijklmnopqrstuvwxyzabcd");
    EXPECT_THAT(save({QString(), QString(), QString(), QStringLiteral(" #abc "), QString(), QStringLiteral("navy"), letters30},
                     adminCookies),
                Contains("Changes have been saved!"));
    const QStringList stored = {board.color1, board.color2, board.color3, board.color4, board.color5, board.color6, board.color7};
    // Empty fields are not all treated alike: colours 2 and 3 fall back to a default, while 1 and
    // 5 stay empty. " #abc " loses its spaces and is upper-cased, and the thirty letters end as
    // ABCDEFGHIJKLMNOPQRST.
    EXPECT_EQ(stored, (QStringList{QString(), QStringLiteral("#F7F1E2"), QStringLiteral("#E2DEC8"), QStringLiteral("#ABC"), QString(), QStringLiteral("NAVY"), letters30.left(20).toUpper()}));
    // The row is read back from the database, since the catalog's copy alone would not show that
    // the colours were stored.
    RecordsetPtr row = db.OpenRecordset(QStringLiteral("SELECT Color2, Color4, Color7 FROM Boards WHERE BoardID = 1"));
    ASSERT_TRUE(row && !row->eof());
    EXPECT_EQ(row->Field(0).toString(), QStringLiteral("#F7F1E2"));
    EXPECT_EQ(row->Field(1).toString(), QStringLiteral("#ABC"));
    // An empty text colour: the editor shows black.
    EXPECT_THAT(answer(), Contains("text=\"#000000\""));

    // Refused values store nothing.
    for (const char* bad : {"\"><script>", "#12", "#GGGGGG", "red blue"}) {
        const QString a = save({QStringLiteral("#000000"), QString::fromLatin1(bad)}, adminCookies);
        EXPECT_THAT(a, Contains("is not a colour")) << bad;
        EXPECT_THAT(a, Not(Contains("<script>"))) << bad;
        EXPECT_EQ(board.color1, QString()) << bad;
    }
    // A GET shows the form and changes nothing; a manager may edit, a plain user not.
    const QString bob = loginCookies(QStringLiteral("main"), QStringLiteral("bob"));
    // The GET carries a new color1, which must be ignored; the page shows the #ABC saved earlier
    // as the fourth colour.
    EXPECT_THAT(send(QStringLiteral("GET"), QStringLiteral("/~main/editcolors"),
                     {{QStringLiteral("color1"), QStringLiteral("#111111")}}, bob),
                Contains("value=\"#ABC\""));
    EXPECT_EQ(board.color1, QString());
    EXPECT_THAT(save({QStringLiteral("#111111")}, bob), Contains("Changes have been saved!"));
    EXPECT_EQ(board.color1, QStringLiteral("#111111"));
    const QString ann = loginCookies(QStringLiteral("main"), QStringLiteral("ann"));
    // Ann's post and her GET are both refused, and color1 must still hold what bob saved.
    EXPECT_TRUE(noResponse(save({QStringLiteral("#222222")}, ann)));
    EXPECT_TRUE(noResponse(get(QStringLiteral("/~main/editcolors"), ann)));
    EXPECT_EQ(board.color1, QStringLiteral("#111111"));
    // The picker is for anyone, also on a board without login.
    EXPECT_THAT(get(QStringLiteral("/~main/colors"), ann), Contains("#F7F1E2"));
    // Sent without any cookies, so no user is logged in for this request.
    EXPECT_THAT(get(QStringLiteral("/~open/colors"), QString()), Contains("#F7F1E2"));
}

// Needs no installation or request, so it calls the function directly and without the fixture.
// Digits are grouped in threes from the right: 999 is the largest number without a comma, and
// 1234567 becomes 1,234,567.
TEST(BoardAdminPieces, LogSizes)
{
    EXPECT_EQ(BoardAdmin::LogSizeText(0), QStringLiteral("0"));
    EXPECT_EQ(BoardAdmin::LogSizeText(999), QStringLiteral("999"));
    EXPECT_EQ(BoardAdmin::LogSizeText(1234567), QStringLiteral("1,234,567"));
}

}   // namespace
