// The whole product walked as each of its roles walks it. One installation
// like the one `scripts/px.sh run` makes (board 1 "admin") is seeded through
// its own pages: a second board, a public conference with chat, a private
// one, a moderated one and a mailing-list one, topics with replies, an
// attachment, an archived message and one waiting for approval. Then each
// role starts at the board's front page and follows every link, frame and
// scripted address, submits every GET form and the POST forms that change
// nothing lasting, and reads the action of every other POST form (and the
// links of the answer the seed got from it). The walk is made once in each
// layout the users may choose: the board in frames, and in one page.
//
// A failure names the role, the page, the link and the reason:
//   - an answer holds an unfilled tag (`<PX-`, `$PRLX`, `/PARLORIX/`,
//     `INVALID TAG`);
//   - a link or action leads to no answer, 404, 500, "Board not found", a
//     command the dispatcher does not know, another server, or an answer
//     that logs the user out;
//   - a link, frame, form or redirect names a command or an attachment
//     without the board ("/~alias/command"): after a page of another board
//     in another tab, the board cookie names that one;
//   - a link or form of a page shown in a pane of the board's frameset
//     leads to a whole-window page (the frameset itself or its toolbar)
//     without target "_top", which puts the board inside the pane, or to
//     the page of another pane (the topic tree) without naming that pane,
//     which shows it twice;
//   - a command that the role may use is reached from no page.
// The commands come from the dispatcher's table in server/request/Dispatch.cpp:
// a command added there fails this test until it is placed in the table of
// who may use it below.
#include "QtPrinters.h"
#include "E2eSupport.h"
#include "PageScan.h"

#include <QElapsedTimer>
#include <algorithm>
#include <iostream>
#include <QMap>
#include <QRegularExpression>
#include <QUrl>

#include <optional>

namespace {

using namespace e2e;

// The least role that may use a command, in this installation (board 1
// asks for a login; paging and chat are on).
enum class Level { Guest, Member, Moderator, Manager, SysAdmin };

struct CommandUse {
    const char* word;
    Level level;
    bool loggedOut = false;   // offered only to who has not logged in
};

const CommandUse commandUses[] = {
    // Without a login: the login page's own offers.
    {"NEWUSER", Level::Guest, true},
    {"HELP", Level::Guest},
    // Reading, writing and the member's own settings.
    {"READ", Level::Member},
    {"TREE", Level::Member},
    {"LOGINAGAIN", Level::Member},
    {"CHAT", Level::Member},
    {"CHATROOMS", Level::Member},
    {"TOOLBAR", Level::Member},
    {"EXPAND", Level::Member},
    {"COLLAPSE", Level::Member},
    {"SEARCH", Level::Member},
    {"LIST", Level::Member},
    {"MAINMENU", Level::Member},
    {"FORUMS", Level::Member},
    {"CONFERENCES", Level::Member},
    {"CONFS", Level::Member},
    {"TOP10", Level::Member},
    {"TOP10POSTERS", Level::Member},
    {"TOP10USERS", Level::Member},
    {"CONFINFO", Level::Member},
    {"LOGINSTODAY", Level::Member},
    {"LOGINSNOW", Level::Member},
    {"USERPEEK", Level::Member},
    {"PAGEUSER", Level::Member},
    {"EDITUSER", Level::Member},
    {"PROFILE", Level::Member},
    {"MARKREAD", Level::Member},
    {"SAVEUSER", Level::Member},
    {"USERS", Level::Member},
    {"DELETE", Level::Member},
    {"DELETEMSGYES", Level::Member},
    {"SAVEPREVIEW", Level::Member},
    {"PREVIEW", Level::Member},
    {"UPLOAD", Level::Member},
    {"UPFILE", Level::Member},
    {"MSGDONE", Level::Member},
    {"POST", Level::Member},
    {"EDIT", Level::Member},
    {"SPELL", Level::Member},
    {"NOTIFY", Level::Member},
    {"EMPTY", Level::Member},
    {"OPTIONS", Level::Member},
    {"LOGOFF", Level::Member},
    {"LISTBOARDS", Level::Member},
    {"LISTS", Level::Member},
    {"JAVA", Level::Member},
    // A conference's moderator.
    {"VERIFY", Level::Moderator},
    {"ARCHIVE", Level::Moderator},
    {"ARCHIVEVIEW", Level::Moderator},
    {"RETRIEVE", Level::Moderator},
    // The board's manager.
    {"ADMIN", Level::Manager},
    {"CONFEDIT", Level::Manager},
    {"CONFDELETE", Level::Manager},
    {"DELETECONFYES", Level::Manager},
    {"CONFEDITSAVE", Level::Manager},
    {"CONFORDER", Level::Manager},
    {"PAGEALL", Level::Manager},
    {"USERDELETE", Level::Manager},
    {"DELETEUSERYES", Level::Manager},
    {"USERSELECT", Level::Manager},
    {"USERSELECTED", Level::Manager},
    {"ADDUSERS", Level::Manager},
    {"ADDCONFERENCE", Level::Manager},
    {"EDITCOLORS", Level::Manager},
    {"COLORS", Level::Manager},   // the colour picker of the board colours page
    // The system administrator.
    {"PLEASEDIE", Level::SysAdmin},
    {"ADDBOARD", Level::SysAdmin},
    {"EDITBOARD", Level::SysAdmin},
    {"DELETEBOARD", Level::SysAdmin},
    {"ERRORLOG", Level::SysAdmin},
};

// Commands that the walk does not reach from a page, each with its reason:
// offered by no page on purpose, or only after a change the walk does not make.
struct BeyondTheWalk {
    const char* word;
    const char* reason;
};
const BeyondTheWalk beyondTheWalk[] = {
    {"PLEASEDIE", "stops the server: the shell's command, sent from no page"},
    {"JAVA", "the files of the outside chat server's client, which this installation does not have"},
    {"MAINMENU", "an old name of the conference list, kept for bookmarks"},
    {"FORUMS", "an old name of the conference list, kept for bookmarks"},
    {"CONFERENCES", "an old name of the conference list, kept for bookmarks"},
    {"CONFS", "an old name of the conference list, kept for bookmarks"},
    {"TOP10POSTERS", "an old name of the top ten posters, kept for bookmarks"},
    {"LOGINAGAIN", "offered on the guest's page of a board open to guests; board admin asks for a login"},
    {"UPFILE", "the attach-file form follows the saving of a message, which the walk does not do"},
    {"TREE", "its links show only in a conference with more topics than the tree holds (50)"},
};
// Commands that only the frameset's frames ask for: in the one-page
// layout no page reaches them.
const char* const framesOnly[] = {"TOOLBAR", "EMPTY"};
// Words that the request start answers before the dispatcher.
const char* const startWords[] = {"LOGIN", "FORGOT", "GUESTS", "NEW"};
// Commands that answer the page of the topic tree, as its pane's own
// address ("list?all") does; the conference links ("F" and its id) too.
const char* const topicTreeWords[] = {"LIST", "EXPAND", "COLLAPSE", "TREE"};

// Commands whose form the crawl submits: they show and store nothing.
const char* const harmlessPosts[] = {"SEARCH", "PREVIEW", "SPELL", "USERS"};
// Commands that the crawl does not ask for in the role's session: asking
// ends it. They count as reached, and are fetched without the session.
const char* const sessionEnders[] = {"LOGOFF"};
// What no answer may hold: template text that was not filled in.
const char* const unfilledMarkers[] = {"<PX-", "$PRLX", "/PARLORIX/", "INVALID TAG"};

struct Role {
    const char* name;
    const char* login;   // empty: the guest
    const char* password;
    const char* home;    // the board he logs in on
    Level level;         // what he may use on board "admin"
};
const char* const Password = "a long pass phrase";
const Role roles[] = {
    {"guest", "", "", "admin", Level::Guest},
    {"member", "mem", Password, "admin", Level::Member},
    {"moderator", "mod", Password, "admin", Level::Moderator},
    {"manager", "mgr", Password, "admin", Level::Manager},
    {"system administrator", "admin", "s3cret", "admin", Level::SysAdmin},
    // A visit to another board grants nothing there.
    {"member of the other board", "other", Password, "second", Level::Guest},
};

// The bounds of one role's walk. Pages of one shape (the same command with
// other numbers) look alike: a few of each are enough.
constexpr int MaxPages = 400;
constexpr int MaxOfOneShape = 5;
constexpr qint64 MaxMillisecondsPerRole = 20000;

// The dispatcher's commands, read from its table.
QStringList dispatcherCommands()
{
    QFile f(QStringLiteral(PARLORIX_SOURCE_DIR "/server/request/Dispatch.cpp"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(f.readAll());
    const qsizetype from = text.indexOf(QLatin1String("static const std::vector<Row> table"));
    static const QRegularExpression row(QStringLiteral(R"re(\{"([A-Z0-9]+)", "\w+")re"));
    QStringList words;
    for (auto it = row.globalMatch(text, from < 0 ? 0 : from); it.hasNext();)
        words << it.next().captured(1);
    return words;
}

QString commandOf(const QString& target)
{
    QString path = target.section(QLatin1Char('?'), 0, 0);
    if (path.startsWith(QLatin1String("/~"))) {
        const qsizetype slash = path.indexOf(QLatin1Char('/'), 2);
        path = slash < 0 ? QString() : path.mid(slash + 1);
    } else {
        path = path.mid(1);
    }
    return path.section(QLatin1Char('/'), 0, 0).toUpper();
}

// A file the web server sends as it is, not a page.
bool isFile(const QString& target)
{
    const QString path = target.section(QLatin1Char('?'), 0, 0).toLower();
    return path.startsWith(QLatin1String("/images/")) || path.startsWith(QLatin1String("/upload/"))
        || path.section(QLatin1Char('/'), -1).contains(QLatin1Char('.'));
}

// An attachment: a file, but sent only to who may read its message on the
// board the request names, so its link names the board as a page's does.
bool isAttachment(const QString& target) { return commandOf(target) == QLatin1String("UPLOAD"); }

// Whether a command answers the page of the topic tree.
bool answersTopicTree(const QString& word)
{
    static const QRegularExpression conference(QStringLiteral("^F\\d+$"));
    return conference.match(word).hasMatch()
        || std::any_of(std::begin(topicTreeWords), std::end(topicTreeWords), [&](const char* w) { return word == QLatin1String(w); });
}

QString shapeOf(const QString& method, const QString& target)
{
    static const QRegularExpression digits(QStringLiteral("\\d+"));
    return method + QLatin1Char(' ') + QString(target).replace(digits, QStringLiteral("9"));
}

// The cookies a browser keeps for this server: each one an answer sets,
// dropped again when an answer empties it.
struct Jar {
    QMap<QByteArray, QByteArray> values;

    QByteArray header() const
    {
        QByteArray out;
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            out += (out.isEmpty() ? "" : "; ") + it.key() + '=' + it.value();
        return out;
    }
    void take(const Answer& a)
    {
        for (const QByteArray& c : a.headers("Set-Cookie")) {
            const QByteArray pair = c.split(';').first().trimmed();
            const qsizetype eq = pair.indexOf('=');
            if (eq <= 0)
                continue;
            if (pair.mid(eq + 1).isEmpty())
                values.remove(pair.left(eq));
            else
                values.insert(pair.left(eq), pair.mid(eq + 1));
        }
    }
    bool loggedIn() const { return values.contains("PX-Pass"); }
};

struct Failure {
    QString role, page, link, reason;
};

struct Visit {
    QString target;
    QString from;   // the page that offered it
    QString how;    // "link", "frame", "form", ...
    QByteArray post;   // the body of a POST; empty for a GET
    bool isPost = false;
    QString pane;   // the frame of a frameset it is shown in (its name); "" for a whole window
};

// The layouts a user may choose on his profile (its "Layout" field).
enum class Layout { Frames = 1, Plain = 0 };

// The frame that what a link or form with target `target` opens is shown
// in, when the page it is on is shown in frame `fromPane` ("" for a whole
// window). A name of the frameset's frames (`frameNames`) opens in that
// frame; "_top", "_parent", "_blank" and other names open a window of
// their own ("").
QString paneOpened(const QString& fromPane, const QString& target, const QSet<QString>& frameNames)
{
    const QString t = target.trimmed().toLower();
    if (t.isEmpty() || t == QLatin1String("_self"))
        return fromPane;
    return !t.startsWith(QLatin1Char('_')) && frameNames.contains(t) ? t : QString();
}

// A frame's name as the walk keeps it: in lower case, and a name for a
// frame that has none.
QString paneName(const QString& frameName)
{
    return frameName.isEmpty() ? QStringLiteral("(unnamed frame)") : frameName.toLower();
}

// What the frameset's frame for a page is known by: its command, the same
// for every command that answers the topic tree.
QString paneKey(const QString& word) { return answersTopicTree(word) ? QStringLiteral("(topic tree)") : word; }

class CrawlTest : public ServerTest, public ::testing::WithParamInterface<Layout> {
protected:
    void prepare() override
    {
        // As `scripts/px.sh run` lays it out: every shipped image.
        QDirIterator images(QStringLiteral(PARLORIX_SOURCE_DIR "/images"), QDir::Files, QDirIterator::Subdirectories);
        while (images.hasNext()) {
            const QString from = images.next();
            const QString to = root.filePath(QStringLiteral("images/")
                                             + QDir(QStringLiteral(PARLORIX_SOURCE_DIR "/images")).relativeFilePath(from));
            QDir().mkpath(QFileInfo(to).path());
            QFile::copy(from, to);
        }
        // Attachment kinds are set in the admin program; no page makes them.
        sql(QStringLiteral("INSERT INTO AttachmentCategories (Name, Image) VALUES ('Document', '/images/new.gif')"));
        write(QStringLiteral("report.txt"), "Figures for the quarter.\n");
    }
    QByteArray readyRequest() const override { return "GET /talker.tlk HTTP/1.0\r\n\r\n"; }

    // ---- HTTP as a browser speaks it

    Answer fetch(const QString& target, Jar& jar, const QByteArray* postBody = nullptr,
                 const QByteArray& contentType = "application/x-www-form-urlencoded")
    {
        QByteArray request = (postBody ? "POST " : "GET ") + target.toUtf8() + " HTTP/1.0\r\nHost: 127.0.0.1:"
            + QByteArray::number(port) + "\r\n";
        if (!jar.values.isEmpty())
            request += "Cookie: " + jar.header() + "\r\n";
        if (postBody)
            request += "Content-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(postBody->size())
                + "\r\n\r\n" + *postBody;
        else
            request += "\r\n";
        const Answer a = Answer::parse(exchange(port, request));
        jar.take(a);
        if (seeding && postBody)
            seededAnswers.insert(commandOf(target), {target, a});
        return a;
    }
    // While the seed runs: the last answer to a POST of each command, with
    // the address it was sent to. The walk reads the forms of those
    // commands without sending them; it checks the links of these answers.
    bool seeding = false;
    QMap<QString, std::pair<QString, Answer>> seededAnswers;

    // The address on this server that `href` on page `from` leads to; empty
    // for one that leaves it (or a fragment, script or mail address), and
    // `elsewhere` set for one that names this host on another port.
    QString resolve(const QString& from, const QString& href, bool* elsewhere = nullptr) const
    {
        if (elsewhere)
            *elsewhere = false;
        const QString h = href.trimmed();
        if (h.isEmpty() || h.startsWith(QLatin1Char('#')) || h.startsWith(QLatin1String("javascript:"), Qt::CaseInsensitive)
            || h.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive))
            return QString();
        const QUrl base(QStringLiteral("http://127.0.0.1:%1").arg(port) + from);
        const QUrl url = base.resolved(QUrl(h));
        if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
            return QString();
        if (url.host() != QLatin1String("127.0.0.1") && url.host() != QLatin1String("localhost"))
            return QString();
        if (url.port(80) != port) {
            if (elsewhere)
                *elsewhere = true;
            return QString();
        }
        return url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment | QUrl::FullyEncoded);
    }

    // The cookies of a login through the login form of `board`'s front page.
    Jar logIn(const QString& board, const QString& login, const QString& password)
    {
        Jar jar;
        const QString front = QStringLiteral("/~") + board + QLatin1Char('/');
        const std::optional<Form> form = formOn(front, QStringLiteral("login"), jar);
        if (!form)
            return jar;
        const QByteArray body = form->encoded({{QStringLiteral("Name"), login}, {QStringLiteral("Pass"), password}});
        fetch(resolve(front, form->action), jar, &body);
        return jar;
    }

    // ---- the seed, through the pages

    // The first form of `page` whose action holds `action`.
    std::optional<Form> formOn(const QString& page, const QString& action, Jar& cookies)
    {
        const Answer a = fetch(page, cookies);
        for (const Form& f : PageScan::of(QString::fromUtf8(a.body)).forms)
            if (f.action.contains(action, Qt::CaseInsensitive))
                return f;
        ADD_FAILURE() << "seed: no form \"" << action.toStdString() << "\" on " << page.toStdString() << ":\n"
                      << a.body.left(3000).toStdString();
        return std::nullopt;
    }
    // Fills the form `action` of `page` as a user would and sends it.
    Answer submit(const QString& page, const QString& action, Jar& cookies,
                  const QList<std::pair<QString, QString>>& set, const QString& press = QString(),
                  const QStringList& untick = {})
    {
        std::optional<Form> form = formOn(page, action, cookies);
        if (!form)
            return Answer();
        form->fields.removeIf([&](const Field& f) { return untick.contains(f.name); });
        const QByteArray body = form->encoded(set, press);
        return fetch(resolve(page, form->action), cookies, &body);
    }
    // The address of the link whose text matches `text` (a regular
    // expression) on `page` (an answer's body).
    QString linkNamed(const Answer& page, const QString& text, const QString& from)
    {
        const QRegularExpression link(QStringLiteral(R"re(<a\s[^>]*href="([^"]*)"[^>]*>\s*%1\s*</a>)re")
                                          .arg(text),
                                      QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch m = link.match(QString::fromUtf8(page.body));
        if (!m.hasMatch()) {
            ADD_FAILURE() << "seed: no link \"" << text.toStdString() << "\" on " << from.toStdString() << ":\n"
                          << page.body.left(3000).toStdString();
            return QString();
        }
        return resolve(from, PageScan::unescape(m.captured(1)));
    }
    // The value of the option of select `name` on `page` whose text holds `text`.
    QString optionNamed(const QString& page, const QString& name, const QString& text, Jar& cookies)
    {
        const QRegularExpression select(
            QStringLiteral(R"re(<select[^>]*name="%1"[^>]*>(.*?)</select>)re").arg(name),
            QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
        const QRegularExpression option(QStringLiteral(R"re(<option[^>]*value="([^"]*)"[^>]*>([^<]*))re"),
                                        QRegularExpression::CaseInsensitiveOption);
        const QString html = QString::fromUtf8(fetch(page, cookies).body);
        for (auto s = select.globalMatch(html); s.hasNext();)
            for (auto o = option.globalMatch(s.next().captured(1)); o.hasNext();) {
                const QRegularExpressionMatch m = o.next();
                if (m.captured(2).contains(text))
                    return PageScan::unescape(m.captured(1));
            }
        ADD_FAILURE() << "seed: no option \"" << text.toStdString() << "\" in " << name.toStdString() << " on "
                      << page.toStdString();
        return QString();
    }

    void addUser(const QString& board, Jar& admin, const QString& login, const QString& first, const QString& last)
    {
        // The wizard's introduction leads on to its form.
        const QString intro = QStringLiteral("/~") + board + QStringLiteral("/addusers?1");
        const QString form = linkNamed(fetch(intro, admin), QStringLiteral("Next[^<]*"), intro);
        const Answer a = submit(form, QStringLiteral("addusers"), admin,
                                {{QStringLiteral("LOGIN"), login}, {QStringLiteral("FIRSTNAME"), first},
                                 {QStringLiteral("LASTNAME"), last}, {QStringLiteral("PASSWORD"), QString::fromLatin1(Password)},
                                 {QStringLiteral("EMAIL"), login + QStringLiteral("@example.org")}});
        ASSERT_TRUE(a.body.contains(last.toUtf8())) << a.body.toStdString();
    }
    // A topic in conference `forum` by the user of `cookies`; the reading page it answers.
    Answer postTopic(Jar& cookies, int forum, const QString& subject, const QString& body, bool attach = false)
    {
        const QString page = QStringLiteral("/~admin/post?%1").arg(forum);
        QList<std::pair<QString, QString>> set = {{QStringLiteral("SUBJECT"), subject}, {QStringLiteral("BODY"), body}};
        if (attach)
            set.append({QStringLiteral("FILE"), QStringLiteral("on")});
        return submit(page, QStringLiteral("msgdone"), cookies, set);
    }
    Answer reply(Jar& cookies, const Answer& readingPage, const QString& body)
    {
        const QString page = linkNamed(readingPage, QStringLiteral("Reply"), QStringLiteral("/~admin/"));
        return submit(page, QStringLiteral("msgdone"), cookies, {{QStringLiteral("BODY"), body}});
    }
    // The attach-file form of `page`, sent with report.txt as a browser
    // sends a file.
    Answer attach(Jar& cookies, const Answer& page)
    {
        std::optional<Form> form;
        for (const Form& f : PageScan::of(QString::fromUtf8(page.body)).forms)
            if (f.action.contains(QLatin1String("upfile"), Qt::CaseInsensitive))
                form = f;
        if (!form) {
            ADD_FAILURE() << "seed: no attach form:\n" << page.body.left(3000).toStdString();
            return Answer();
        }
        const QByteArray boundary = "----crawlboundary";
        QByteArray body;
        auto part = [&](const QByteArray& name, const QByteArray& value, const QByteArray& filename = QByteArray()) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\""
                + (filename.isEmpty() ? QByteArray() : "; filename=\"" + filename + "\"\r\nContent-Type: text/plain") + "\r\n\r\n"
                + value + "\r\n";
        };
        part("upl-file", file(QStringLiteral("report.txt")).toUtf8(), "report.txt");
        part("DESC", "The report");
        for (const Field& f : form->fields)
            if (f.name != QLatin1String("DESC") && f.type != QLatin1String("file"))
                part(f.name.toUtf8(), f.value.toUtf8());
        if (!form->has(QStringLiteral("TYPE")))
            part("TYPE", "1");
        body += "--" + boundary + "--\r\n";
        return fetch(resolve(QStringLiteral("/~admin/"), form->action), cookies, &body,
                     "multipart/form-data; boundary=" + boundary);
    }

    // Two boards, four conferences beside "General", the people of each
    // role, topics with replies, an attachment, an archived message and
    // one waiting for approval.
    void seed()
    {
        seeding = true;
        Jar admin = logIn(QStringLiteral("admin"), QStringLiteral("admin"), QStringLiteral("s3cret"));
        ASSERT_TRUE(admin.loggedIn()) << admin.header().toStdString();
        const QString a = QStringLiteral("admin");
        addUser(a, admin, QStringLiteral("mem"), QStringLiteral("Mary"), QStringLiteral("Member"));
        addUser(a, admin, QStringLiteral("mod"), QStringLiteral("Moe"), QStringLiteral("Moderator"));
        addUser(a, admin, QStringLiteral("mgr"), QStringLiteral("Max"), QStringLiteral("Manager"));
        if (HasFatalFailure())
            return;

        // Board 1 with chat and paging, Max as a manager beside the administrator.
        const QString edit = QStringLiteral("/~admin/editboard");
        const QString max = optionNamed(edit, QStringLiteral("admins"), QStringLiteral("Max Manager"), admin);
        std::optional<Form> board = formOn(edit, QStringLiteral("editboard"), admin);
        ASSERT_TRUE(board);
        board->fields.append({QStringLiteral("admins"), max, QStringLiteral("select")});
        const QByteArray body = board->encoded({{QStringLiteral("chatMode"), QStringLiteral("2")}, {QStringLiteral("paging"), QStringLiteral("1")}});
        Answer saved = fetch(resolve(edit, board->action), admin, &body);
        ASSERT_EQ(saved.status, 200) << saved.head.toStdString();
        ASSERT_FALSE(saved.body.contains("is not allowed or already in use")) << saved.body.toStdString();

        // The second board and its member.
        saved = submit(QStringLiteral("/~admin/addboard"), QStringLiteral("addboard"), admin,
                       {{QStringLiteral("alias"), QStringLiteral("second")}, {QStringLiteral("name"), QStringLiteral("Second board")},
                        {QStringLiteral("manager"), QStringLiteral("second@example.org")}});
        ASSERT_TRUE(saved.body.contains("second")) << saved.body.toStdString();
        addUser(QStringLiteral("second"), admin, QStringLiteral("other"), QStringLiteral("Olga"), QStringLiteral("Other"));

        // Conferences 2 to 5 (1 is "General").
        const QString add = QStringLiteral("/~admin/addconference");
        const QString moe = optionNamed(add, QStringLiteral("mods"), QStringLiteral("Moe Moderator"), admin);
        struct Conference {
            const char* name;
            QList<std::pair<QString, QString>> set;
            QStringList untick;
        };
        const Conference conferences[] = {
            {"Open talk", {{QStringLiteral("chat"), QStringLiteral("1")}}, {}},
            {"Inner circle", {{QStringLiteral("isPrivate"), QStringLiteral("1")}}, {}},
            {"Checked posts", {{QStringLiteral("mods"), moe}}, {QStringLiteral("autoVerify")}},
            {"Mail list", {{QStringLiteral("subscribe"), QStringLiteral("1")}, {QStringLiteral("listName"), QStringLiteral("pxlist")}}, {}},
        };
        for (const Conference& c : conferences) {
            QList<std::pair<QString, QString>> set = c.set;
            set.append({QStringLiteral("name"), QString::fromLatin1(c.name)});
            set.append({QStringLiteral("description"), QStringLiteral("About ") + QString::fromLatin1(c.name)});
            saved = submit(add, QStringLiteral("addconference"), admin, set, QString(), c.untick);
            ASSERT_TRUE(saved.body.contains(c.name)) << saved.body.toStdString();
        }
        // Mary in the private conference.
        const QString select = QStringLiteral("/~admin/userselect?3");
        const QString mary = optionNamed(select, QStringLiteral("without"), QStringLiteral("Member"), admin);
        submit(select, QStringLiteral("userselected"), admin, {{QStringLiteral("without"), mary}}, QStringLiteral("add"));

        // Topics, replies and an attachment.
        Jar mem = logIn(a, QStringLiteral("mem"), QString::fromLatin1(Password));
        Jar mod = logIn(a, QStringLiteral("mod"), QString::fromLatin1(Password));
        ASSERT_TRUE(mem.loggedIn() && mod.loggedIn()) << mem.header().toStdString() << mod.header().toStdString();
        const Answer figures = postTopic(mem, 2, QStringLiteral("Quarterly figures"), QStringLiteral("The figures are in."), true);
        const Answer attached = attach(mem, figures);
        EXPECT_TRUE(attached.body.contains("REPORT.TXT") || attached.body.contains("report.txt")) << attached.body.toStdString();
        const Answer thanks = reply(admin, attached, QStringLiteral("Thanks, the figures look good."));
        reply(mod, thanks, QStringLiteral("Agreed on the figures."));
        for (int i = 1; i <= 3; ++i)
            postTopic(mem, 2, QStringLiteral("More figures %1").arg(i), QStringLiteral("Figures, part %1.").arg(i));
        postTopic(mem, 3, QStringLiteral("Secret figures"), QStringLiteral("Only for the circle."));
        postTopic(mem, 5, QStringLiteral("List figures"), QStringLiteral("Sent to the list."));

        // In the moderated conference: the moderator's topic, a reply that he
        // deletes (it goes to the archive), and Mary's topic, waiting.
        const Answer rules = postTopic(mod, 4, QStringLiteral("House rules"), QStringLiteral("Be kind with figures."));
        const Answer old = reply(mod, rules, QStringLiteral("An old rule."));
        const QString del = linkNamed(old, QStringLiteral("Delete"), QStringLiteral("/~admin/"));
        const Answer gone = submit(del, QStringLiteral("deletemsgyes"), mod, {});
        EXPECT_EQ(gone.status, 200) << gone.head.toStdString();
        postTopic(mem, 4, QStringLiteral("A question on figures"), QStringLiteral("Waiting for approval."));
        seeding = false;

        // The layout of the walk, chosen by each user on his profile
        // (accounts start with frames).
        if (GetParam() == Layout::Plain)
            for (const Role& role : roles) {
                if (QByteArray(role.login).isEmpty())
                    continue;
                const QString home = QString::fromLatin1(role.home);
                Jar jar = logIn(home, QString::fromLatin1(role.login), QString::fromLatin1(role.password));
                const Answer saved = submit(QStringLiteral("/~%1/edituser").arg(home), QStringLiteral("saveuser"), jar,
                                            {{QStringLiteral("LAYOUT"), QStringLiteral("0")}});
                EXPECT_EQ(saved.status, 200) << role.login << ": " << saved.head.toStdString();
            }
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Users WHERE Layout <> %1").arg(int(GetParam()))), 0)
            << "users left in the other layout";
    }

    // ---- the walk

    // Walks board "admin" as `role`, adding what fails to `failures`.
    void walk(const Role& role, const QStringList& known, QList<Failure>& failures)
    {
        const QString who = QString::fromLatin1(role.name);
        const bool guest = QByteArray(role.login).isEmpty();
        auto login = [&] {
            return guest ? Jar() : logIn(QString::fromLatin1(role.home), QString::fromLatin1(role.login), QString::fromLatin1(role.password));
        };
        Jar cookies = login();
        if (!guest && !cookies.loggedIn()) {
            failures.append({who, QStringLiteral("/~%1/").arg(QString::fromLatin1(role.home)), QStringLiteral("login"), QStringLiteral("cannot log in")});
            return;
        }
        // `detail` goes with the link, so that one reason groups its cases.
        auto fail = [&](const Visit& v, const QString& reason, const QString& detail = QString()) {
            failures.append({who, v.from,
                             (v.isPost ? QStringLiteral("POST ") : QString()) + v.target + QStringLiteral(" (") + v.how + QLatin1Char(')')
                                 + detail,
                             reason});
        };

        QList<Visit> queue{{QStringLiteral("/~admin/"), QStringLiteral("(start)"), QStringLiteral("front page"), QByteArray(), false, QString()}};
        QSet<QString> seen;
        QMap<QString, int> shapes;
        QSet<QString> reached;
        QSet<QString> frameNames;   // of the framesets met, in lower case
        QList<Visit> paneLinks;     // links and forms that open in a pane
        QHash<QString, QString> paneOfPage;   // paneKey() of a frame's address -> that frame's name
        // What each page fetched is: "frameset", "toolbar" (the pages of the
        // whole window) or "" (any other), by request and by shape.
        QHash<QString, QString> kinds, kindsOfShape;
        auto requestKey = [](const Visit& v) {
            return (v.isPost ? QStringLiteral("POST ") + QString::fromUtf8(v.post) + QLatin1Char(' ') : QString()) + v.target;
        };
        // The board's frameset is the page whose frames hold its toolbar.
        auto kindOf = [&](const QString& address, const PageScan& page) {
            if (commandOf(address) == QLatin1String("TOOLBAR"))
                return QStringLiteral("toolbar");
            for (const QString& src : page.frames)
                if (commandOf(resolve(address, src)) == QLatin1String("TOOLBAR"))
                    return QStringLiteral("frameset");
            return QString();
        };
        int pages = 0;
        QElapsedTimer clock;
        clock.start();

        // Queues `href` of page `from`; checks the command it names. `pane`:
        // what it leads to is shown inside a frame of a frameset.
        // A form's action that is read but not sent (`send` false) is only checked.
        // `press` names the command of the button a form is sent with.
        // An address that `counts` false is checked but reaches no command.
        auto offer = [&](const QString& from, const QString& href, const QString& how, const QString& pane,
                         const QByteArray* post = nullptr, bool send = true, const QString* press = nullptr, bool counts = true) {
            bool elsewhere = false;
            const QString target = resolve(from, href, &elsewhere);
            Visit v{target.isEmpty() ? href : target, from, how, post ? *post : QByteArray(), post != nullptr, pane};
            if (elsewhere) {
                fail(v, QStringLiteral("leads to another server"));
                return;
            }
            if (target.isEmpty())
                return;
            const QString word = commandOf(target);
            if ((!isFile(target) || isAttachment(target)) && !target.startsWith(QLatin1String("/~")))
                fail(v, QStringLiteral("names no board (\"/~alias/\")"));
            // The frames of a frameset are its panes; what else opens in one
            // must not be the frameset, its toolbar or another pane's page.
            if (!pane.isEmpty() && how != QLatin1String("frame") && how != QLatin1String("image"))
                paneLinks.append(v);
            if (!counts)
                return;
            if (!isFile(target)) {
                static const QRegularExpression tree(QStringLiteral("^F\\d+$"));
                const bool atStart = std::any_of(std::begin(startWords), std::end(startWords), [&](const char* w) { return word == QLatin1String(w); });
                if (!word.isEmpty() && !known.contains(word) && !atStart && !tree.match(word).hasMatch()) {
                    fail(v, QStringLiteral("names no command of the dispatcher (it answers the conference list)"));
                    return;
                }
                reached.insert(word);
            } else if (isAttachment(target)) {
                reached.insert(QStringLiteral("UPLOAD"));   // attachments are sent by that command
            }
            if (press)
                reached.insert(*press);
            if (!send)
                return;
            const QString key = (pane.isEmpty() ? QString() : QStringLiteral("pane ")) + requestKey(v);
            if (seen.contains(key))
                return;
            seen.insert(key);
            queue.append(v);
        };

        while (!queue.isEmpty()) {
            if (pages >= MaxPages || clock.elapsed() > MaxMillisecondsPerRole) {
                failures.append({who, QString(), QString(),
                                 QStringLiteral("the walk reached its bound (%1 pages, %2 ms) with %3 addresses left: raise the bound or "
                                                "narrow the shapes")
                                     .arg(pages)
                                     .arg(clock.elapsed())
                                     .arg(queue.size())});
                break;
            }
            const Visit v = queue.takeFirst();
            const QString word = commandOf(v.target);
            const bool file = isFile(v.target);
            if (!file && ++shapes[shapeOf(v.isPost ? QStringLiteral("POST") : QStringLiteral("GET"), v.target)] > MaxOfOneShape)
                continue;
            const bool ender = std::any_of(std::begin(sessionEnders), std::end(sessionEnders),
                                           [&](const char* e) { return word == QLatin1String(e); });
            ++pages;
            Jar none;
            const Answer a = fetch(v.target, ender ? none : cookies, v.isPost ? &v.post : nullptr);
            if (a.status == 0) {
                fail(v, QStringLiteral("no answer"));
                continue;
            }
            if (a.status == 404 || a.status >= 500) {
                fail(v, QStringLiteral("answers ") + QString::fromLatin1(a.head.left(a.head.indexOf('\r'))));
                continue;
            }
            if (file)
                continue;
            const QString body = QString::fromUtf8(a.body);
            for (const char* marker : unfilledMarkers) {
                const qsizetype at = body.indexOf(QLatin1String(marker), 0, Qt::CaseInsensitive);
                if (at >= 0) {
                    // One marker tells the fault: an unfilled link holds all of them.
                    fail(v, QStringLiteral("holds unfilled template text"),
                         QStringLiteral(" near \"%1\"").arg(body.mid(qMax<qsizetype>(0, at - 40), 100).simplified()));
                    break;
                }
            }
            if (body.contains(QLatin1String("Board not found")))
                fail(v, QStringLiteral("answers \"Board not found\""));
            if (!guest && !ender && (a.clearsCookie("PX-Pass") || a.clearsCookie("PX-User"))) {
                fail(v, QStringLiteral("logs the user out"));
                cookies = login();
            }
            if (a.status >= 300 && a.status < 400) {
                offer(v.target, QString::fromUtf8(a.header("Location")), QStringLiteral("redirect"), v.pane);
                continue;
            }
            const PageScan page = PageScan::of(body);
            const QString kind = kindOf(v.target, page);
            kinds.insert(requestKey(v), kind);
            kindsOfShape.insert(shapeOf(v.isPost ? QStringLiteral("POST") : QStringLiteral("GET"), v.target), kind);
            for (const QString& name : page.frameNames)
                frameNames.insert(paneName(name));
            if (kind == QLatin1String("frameset"))
                for (qsizetype i = 0; i < page.frames.size(); ++i)
                    paneOfPage.insert(paneKey(commandOf(resolve(v.target, page.frames[i]))), paneName(page.frameNames[i]));
            for (qsizetype i = 0; i < page.links.size(); ++i)
                offer(v.target, page.links[i], QStringLiteral("link"), paneOpened(v.pane, page.linkTargets[i], frameNames));
            for (qsizetype i = 0; i < page.frames.size(); ++i)
                offer(v.target, page.frames[i], QStringLiteral("frame"), paneName(page.frameNames[i]));
            // Scripts open windows of their own (or reload a frame).
            for (const QString& src : page.scripted)
                offer(v.target, src, QStringLiteral("script"), QString());
            for (const QString& src : page.images)
                offer(v.target, src, QStringLiteral("image"), v.pane);
            for (const Form& f : page.forms) {
                const QString pane = paneOpened(v.pane, f.target, frameNames);
                offerForm(v.target, f, offer, pane);
                // The answer of a form the walk does not send, as the seed got it.
                const QString sent = commandOf(resolve(v.target, f.action.isEmpty() ? v.target : f.action));
                if (f.method == QLatin1String("POST") && seededAnswers.contains(sent)) {
                    const auto& [address, answer] = seededAnswers.value(sent);
                    const PageScan shown = PageScan::of(QString::fromUtf8(answer.body));
                    for (qsizetype i = 0; i < shown.links.size(); ++i) {
                        const QString to = resolve(address, shown.links[i]);
                        offer(v.target, to.isEmpty() ? shown.links[i] : to, QStringLiteral("link of the form's answer"),
                              paneOpened(pane, shown.linkTargets[i], frameNames), nullptr, false, nullptr, false);
                    }
                }
            }
        }

        // The links and forms that open in a pane, against what they lead
        // to; one the walk did not fetch is fetched now when its shape is
        // not known.
        for (const Visit& p : paneLinks) {
            const QString shape = shapeOf(p.isPost ? QStringLiteral("POST") : QStringLiteral("GET"), p.target);
            QString kind = kinds.value(requestKey(p), kindsOfShape.value(shape, QStringLiteral("?")));
            const QString word = commandOf(p.target);
            const bool ender = std::any_of(std::begin(sessionEnders), std::end(sessionEnders),
                                           [&](const char* e) { return word == QLatin1String(e); });
            if (kind == QLatin1String("?") && !p.isPost && !ender && !isFile(p.target)) {
                const Answer a = fetch(p.target, cookies);
                kind = a.status == 200 ? kindOf(p.target, PageScan::of(QString::fromUtf8(a.body))) : QString();
                kinds.insert(requestKey(p), kind);
                kindsOfShape.insert(shape, kind);
            }
            if (kind == QLatin1String("frameset") || kind == QLatin1String("toolbar")) {
                fail(p, QStringLiteral("puts a page of the whole window inside a pane (its link names no target \"_top\")"),
                     QStringLiteral(": a ") + kind);
                continue;
            }
            const QString home = paneOfPage.value(paneKey(word));
            if (!home.isEmpty() && home != p.pane)
                fail(p, QStringLiteral("puts the page of another pane inside this one (its link names not that pane as target)"),
                     QStringLiteral(": pane \"%1\" shows the page of pane \"%2\"").arg(p.pane, home));
        }

        // Every command the role may use, reached from some page.
        for (const CommandUse& use : commandUses) {
            if (use.level > role.level || (use.loggedOut && !guest) || reached.contains(QLatin1String(use.word)))
                continue;
            if (std::any_of(std::begin(beyondTheWalk), std::end(beyondTheWalk), [&](const BeyondTheWalk& t) { return qstrcmp(t.word, use.word) == 0; }))
                continue;
            if (GetParam() == Layout::Plain
                && std::any_of(std::begin(framesOnly), std::end(framesOnly), [&](const char* w) { return qstrcmp(w, use.word) == 0; }))
                continue;
            failures.append({who, QString(), QString::fromLatin1(use.word), QStringLiteral("reached from no page")});
        }
    }

    // A GET form is submitted as it stands, its empty text fields filled and
    // every option of a multiple choice chosen;
    // a POST form only when it changes nothing lasting (a message form by
    // its Preview button). The action of every form counts as reached.
    template <typename Offer>
    void offerForm(const QString& from, const Form& f, Offer& offer, const QString& pane)
    {
        QList<std::pair<QString, QString>> filled;
        for (const Field& field : f.fields)
            if (field.type == QLatin1String("text") && field.value.isEmpty())
                filled.append({field.name, QStringLiteral("figures")});
            else if (field.type == QLatin1String("textarea") && field.value.isEmpty())
                filled.append({field.name, QStringLiteral("Teh figures.")});   // a misspelling for the spelling check
        for (auto choice = f.multiple.cbegin(); choice != f.multiple.cend(); ++choice)
            for (const QString& value : choice.value())
                filled.append({choice.key(), value});
        const QString action = f.action.isEmpty() ? from : f.action;
        if (f.method == QLatin1String("GET")) {
            QUrl url(action);
            url.setQuery(QString::fromUtf8(f.encoded(filled)), QUrl::StrictMode);
            offer(from, url.toString(QUrl::FullyEncoded), QStringLiteral("GET form"), pane);
            return;
        }
        bool elsewhere = false;
        const QString word = commandOf(resolve(from, action, &elsewhere));
        QString press;
        bool harmless = std::any_of(std::begin(harmlessPosts), std::end(harmlessPosts), [&](const char* h) { return word == QLatin1String(h); });
        for (const Field& s : f.submits)
            if (s.name.compare(QLatin1String("PREVIEW"), Qt::CaseInsensitive) == 0) {
                press = s.name;
                harmless = true;
                if (!f.has(QStringLiteral("SPELL")))
                    filled.append({QStringLiteral("SPELL"), QStringLiteral("on")});   // the preview with its spelling check
            }
        const QByteArray body = f.encoded(filled, press);
        const QString pressed = press.toUpper();
        offer(from, action, harmless ? QStringLiteral("POST form") : QStringLiteral("POST form, read"), pane, &body, harmless,
              press.isEmpty() ? nullptr : &pressed);
    }
};

// The failures grouped by reason, one line for a role's link however many
// pages offer it.
QString report(const QList<Failure>& failures)
{
    QMap<QString, QMap<QString, QStringList>> byReason;   // reason -> "role | link" -> pages
    for (const Failure& f : failures)
        byReason[f.reason][f.role + QStringLiteral(" | ") + f.link] << f.page;
    QString out;
    for (auto reason = byReason.cbegin(); reason != byReason.cend(); ++reason) {
        out += QStringLiteral("-- ") + reason.key() + QLatin1Char('\n');
        for (auto line = reason->cbegin(); line != reason->cend(); ++line) {
            const QStringList& pages = line.value();
            out += QStringLiteral("   %1 | from %2%3\n")
                       .arg(line.key(), pages.first().isEmpty() ? QStringLiteral("-") : pages.first(),
                            pages.size() > 1 ? QStringLiteral(" and %1 other pages").arg(pages.size() - 1) : QString());
        }
    }
    return out;
}

TEST_P(CrawlTest, EveryRoleFindsEveryPageItMayUseAndNoDeadEnds)
{
    QElapsedTimer clock;
    clock.start();
    seed();
    ASSERT_FALSE(HasFatalFailure());
    const qint64 seeded = clock.elapsed();

    const QStringList known = dispatcherCommands();
    ASSERT_GE(known.size(), 50) << "the dispatcher's table was not found in Dispatch.cpp";
    QStringList unplaced;
    for (const QString& word : known)
        if (std::none_of(std::begin(commandUses), std::end(commandUses), [&](const CommandUse& u) { return word == QLatin1String(u.word); }))
            unplaced << word;
    EXPECT_TRUE(unplaced.isEmpty()) << "commands of the dispatcher that the crawl does not place (say who may use them): "
                                    << unplaced.join(QStringLiteral(", ")).toStdString();

    QList<Failure> failures;
    for (const Role& role : roles)
        walk(role, known, failures);

    EXPECT_TRUE(failures.isEmpty()) << failures.size() << " failures (role | page | link | reason):\n" << report(failures).toStdString();
    for (const BeyondTheWalk& b : beyondTheWalk)
        std::cerr << "not looked for on the pages: " << b.word << " (" << b.reason << ")\n";
    std::cerr << "seeded in " << seeded << " ms, walked in " << clock.elapsed() - seeded << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Layouts, CrawlTest, ::testing::Values(Layout::Frames, Layout::Plain),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param == Layout::Frames ? "Frames" : "OnePage");
                         });

}   // namespace
