#pragma once
#include "QtPrinters.h"
#include "data/DataFixture.h"

#include "common/Paths.h"
#include "platform/webserver/WebRequest.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Database.h"
#include "server/data/Forum.h"
#include "server/data/LoginChecks.h"
#include "server/data/User.h"
#include "server/request/Authentication.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/Dispatch.h"
#include "server/request/RequestStart.h"
#include "server/request/ServerState.h"
#include "server/request/RequestContext.h"
#include "server/settings/Settings.h"
#include "support/TestApp.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTimeZone>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Whether a QString holds the text.
MATCHER_P(Contains, text, "")
{
    return QString(arg).contains(QString::fromUtf8(text));
}

// One request of the internal route; `path` may end in "?" and a query. A
// request with form fields is a POST unless `method` says otherwise; as on
// the real server, only a POST carries them to the page.
struct Req {
    QString path = QStringLiteral("/");
    QString cookie;
    QList<std::pair<QString, QString>> form;
    QString user, pass;   // REMOTE_USER / REMOTE_PASSWORD
    QString method;       // empty: POST with a form, else GET
    QString remoteAddress = QStringLiteral("10.0.0.9");
    QList<std::pair<QString, QString>> headers;   // names in upper case
};

// A temporary installation (bin/ as the program folder, HTML/ with small
// marker templates, PARLORIX.DB) and a catalogue of five boards:
//   1 "main"    cookie login        2 "other"  cookie login
//   3 "closed"  cookie login, closed (ann is no member)
//   4 "browser" browser login       5 "open"   no login
// Users (password "Secret"): ann (#1, member of 1, 2, 4, 5, e-mail set),
// admin (#2, system administrator), bob (#3, no e-mail), nopass (#4, empty
// password). Requests go through the internal web server route.
class RequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Handed-off work comes back through the event loop.
        testsupport::app();
        secretHash = new QString(HashPassword(QStringLiteral("Secret")));
        emptyHash = new QString(HashPassword(QString()));
    }
    static void TearDownTestSuite()
    {
        delete secretHash;
        delete emptyHash;
        secretHash = emptyHash = nullptr;
    }

    void SetUp() override
    {
        root = folder.dir.path();
        QDir(root).mkpath(QStringLiteral("bin/work"));
        Paths::setProgramFolder(root + QStringLiteral("/bin"));
        for (const char* name : {"LOGIN", "LOGINFAILED", "AUTHFAIL", "LOGINAGAIN", "EmailPass", "BOARDBAD", "BOARDCLOSED",
                                 "OFFLINE"})
            writeTemplate(QString::fromLatin1(name) + QStringLiteral(".HTML"),
                          QStringLiteral("<html><body>[") + QString::fromLatin1(name)
                              + QStringLiteral("]<form action=\"x\"></form></body></html>"));
        // The conference list: the topic tree of the board's conferences.
        writeTemplate(QStringLiteral("TOPICS.HTML"),
                      QStringLiteral("<NOFORUMS>\nNone</NOFORUMS>\n<!-- Start HTML here --><html><title><PX-TITLE new=\"New\" "
                                     "all=\"All\"></title><body><PX-TOPICS></body></html>"));

        folder.makeEmbedded(seed());
        db.setFolder(root);
        ASSERT_TRUE(db.OpenDB(true));
        oDatabase = &db;

        addBoard(1, "main", 0, false);
        addBoard(2, "other", 0, false);
        addBoard(3, "closed", 0, true);
        addBoard(4, "browser", 1, false);
        addBoard(5, "open", 2, false);
        oCatalog = &catalog;

        saved = {ScriptName, SecurityRealm};
        ScriptName = QStringLiteral("px");
        SecurityRealm = QStringLiteral("Parlorix Test");
        WebServerActive = true;
        HttpLogging = false;
        PerfLogOn = false;
        SetServerPaused(false);
        LoginChecks::Reset();
        LoginChecks::SetClock(nullptr);
    }
    void TearDown() override
    {
        WebServerActive = false;
        PerfLogOn = false;
        SetServerPaused(false);
        SetDispatchProbe(nullptr);
        SetReminderQueue(nullptr);
        SetServerStopHook(nullptr);
        LoginChecks::Reset();
        LoginChecks::SetClock(nullptr);
        TrustedProxies.clear();
        ScriptName = saved[0];
        SecurityRealm = saved[1];
        oCatalog = nullptr;
        oDatabase = nullptr;
    }

    static QStringList seed()
    {
        QStringList s;
        const auto user = [&](int id, const char* name, const QString& hash, const char* email) {
            s << QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, BoardID, Email) "
                                "VALUES (%1, '%2', 'First%1', 'Last%1', '%3', 1, '%4')")
                     .arg(id)
                     .arg(QLatin1String(name), hash, QLatin1String(email));
        };
        user(1, "ann", *secretHash, "ann@example.com");
        user(2, "admin", *secretHash, "admin@example.com");
        user(3, "bob", *secretHash, "");
        user(4, "nopass", *emptyHash, "");
        s << QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (2, 1, 0)");
        for (int board : {1, 2, 4, 5})
            s << QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (%1, 1)").arg(board);
        s << QStringLiteral("UPDATE Users SET Layout = 0");
        s << QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (1, 3)")
          << QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (1, 4)");
        return s;
    }

    void addBoard(quint8 id, const char* alias, quint8 mode, bool closed)
    {
        auto b = std::make_shared<CBoard>();
        b->boardId = id;
        b->alias = QString::fromLatin1(alias);
        b->name = QStringLiteral("Board ") + b->alias;
        b->authMode = mode;
        b->closed = closed;
        b->logOff = QStringLiteral("http://example.com/bye");
        auto f = std::make_shared<CForum>();
        f->forumId = id * 10 + 1;
        f->boardId = id;
        f->name = QStringLiteral("Talk ") + b->alias;
        b->forums.add(QString::number(f->forumId), f);
        catalog.boards.add(QString::number(id), b);
    }

    void writeTemplate(const QString& name, const QString& text)
    {
        QDir(root).mkpath(QStringLiteral("HTML"));
        QFile f(root + QStringLiteral("/HTML/") + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.toUtf8());
    }

    // Serves one request through the internal route; returns the answer.
    QString serve(const Req& r)
    {
        start(r);
        if (req->waiting()) {
            EXPECT_TRUE(waitForContinuation(req)) << "no answer within 30 s";
        }
        lastUser = req->currentUser;
        return answer();
    }
    // Starts one request into `req` (with `request` as the web server's
    // request, the fixture's own by default): the start returns, with the
    // answer, or with work handed off (req->waiting()).
    void start(const Req& r, SimpleWebRequest* request = nullptr)
    {
        SimpleWebRequest& web = request ? *request : this->web;
        req = std::make_shared<CGI>();
        web = SimpleWebRequest();
        web.cgiVariables.insert(QStringLiteral("REMOTE_ADDR"), r.remoteAddress);
        const QString method = !r.method.isEmpty() ? r.method : r.form.isEmpty() ? QStringLiteral("GET")
                                                                                 : QStringLiteral("POST");
        web.cgiVariables.insert(QStringLiteral("REQUEST_METHOD"), method);
        if (!r.user.isEmpty())
            web.cgiVariables.insert(QStringLiteral("REMOTE_USER"), r.user);
        if (!r.pass.isEmpty())
            web.cgiVariables.insert(QStringLiteral("REMOTE_PASSWORD"), r.pass);
        if (!r.cookie.isEmpty())
            web.headers.insert(QStringLiteral("COOKIE"), r.cookie);
        for (const auto& [name, value] : r.headers)
            web.headers.insert(name, value);
        if (method == QLatin1String("POST"))
            web.formItems = r.form;
        WebServerActive = true;
        // A path may carry its query string after "?".
        const qsizetype q = r.path.indexOf(QLatin1Char('?'));
        if (q >= 0)
            web.cgiVariables.insert(QStringLiteral("QUERY_STRING"), r.path.mid(q + 1));
        req->handOffs = handOffs;
        InitializeInternal(*req, web, q >= 0 ? r.path.left(q) : r.path);
        StartInternal(*req);
    }
    // Runs the loop until the request that handed off work has its answer.
    static bool waitForContinuation(const std::shared_ptr<CGI>& cgi)
    {
        auto done = std::make_shared<bool>(false);
        ContinueRequest(cgi, [done](CGI&) { *done = true; });
        QDeadlineTimer deadline(30000);
        while (!*done && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return *done;
    }
    QString serve(const QString& path, const QString& cookie = QString())
    {
        Req r;
        r.path = path;
        r.cookie = cookie;
        return serve(r);
    }
    // The answer of the last request served.
    QString answer() const { return QString::fromUtf8(req->response.Bytes()); }

    // A form login of ann on board `alias`; returns the cookie header a
    // browser would send back.
    QString loginCookies(const QString& alias = QStringLiteral("main"), const QString& login = QStringLiteral("ann"))
    {
        Req r;
        r.path = QStringLiteral("/~") + alias + QStringLiteral("/login");
        r.form = {{QStringLiteral("name"), login}, {QStringLiteral("pass"), QStringLiteral("Secret")}};
        const QString a = serve(r);
        QStringList pairs;
        for (const QString& line : a.split(QStringLiteral("\r\n"))) {
            if (!line.startsWith(QStringLiteral("Set-Cookie: PX-User=")) && !line.startsWith(QStringLiteral("Set-Cookie: PX-Pass=")))
                continue;
            pairs << line.mid(12).section(QLatin1Char(';'), 0, 0);
        }
        return pairs.join(QStringLiteral("; "));
    }
    QString storedHash(const QString& login)
    {
        CUser u;
        EXPECT_TRUE(u.GetUserInfo(login));
        return u.storedPassword();
    }

    inline static QString* secretHash = nullptr;
    inline static QString* emptyHash = nullptr;
    DataFolder folder;
    QString root;
    CDatabase db;
    CParlorix catalog{CParlorix::Empty{}};
    SimpleWebRequest web;
    // The request object of the last request served (or of the one a test
    // builds by hand); a fresh one before the first.
    std::shared_ptr<CGI> req = std::make_shared<CGI>();
    // Pages hand slow work to worker threads as on the real server; serve()
    // waits for their answer.
    bool handOffs = true;
    std::shared_ptr<CUser> lastUser;
    QStringList saved;
};
