// Who may do what on which board, through the real pxserver over HTTP: each
// role against each action on both boards of an installation, the second
// board made through the pages. Links and forms come from the pages, as a
// browser finds them; the form of a refused action is the one the system
// administrator's page offers, sent by the role. The addresses typed are
// the boards' own and the pages no page links to yet (the member list, the
// new board and new conference forms). After each cell the store tells
// what really happened.
#include "QtPrinters.h"
#include "E2eSupport.h"

#include "server/data/SqlConnection.h"
#include "server/data/User.h"

#include <QMap>
#include <QRegularExpression>
#include <QUrl>

#include <functional>
#include <optional>

namespace {

using namespace e2e;

// ---- a small browser: cookies, links and forms ----

struct Answer {
    int status = 0;
    QString text;
};

// What a browser keeps for one person: the cookies the server set, and on a
// browser-authentication board the login it sends with every request.
struct Session {
    QString name;
    QMap<QByteArray, QByteArray> cookies;
    QByteArray basic;   // "login:password", sent as Basic authorization when set
};

QString unescape(QString s)
{
    s.replace(QStringLiteral("&quot;"), QStringLiteral("\"")).replace(QStringLiteral("&#39;"), QStringLiteral("'"));
    s.replace(QStringLiteral("&lt;"), QStringLiteral("<")).replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    return s.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
}

QString stripTags(const QString& html)
{
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    return unescape(QString(html).remove(tag)).simplified();
}

// The attributes of a tag's text ("name=x value='y' checked").
QMap<QString, QString> attributes(const QString& text)
{
    static const QRegularExpression attr(QStringLiteral(R"re(([\w-]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>"']+)))?)re"));
    QMap<QString, QString> out;
    for (auto it = attr.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        const QString value = m.captured(2) + m.captured(3) + m.captured(4);
        out.insert(m.captured(1).toLower(), unescape(value));
    }
    return out;
}

// The address of the first link whose text is `text`; empty when none.
QString linkByText(const QString& html, const QString& text)
{
    // An anchor without an end ("<a name=...>") ends where the next begins.
    static const QRegularExpression anchor(QStringLiteral(R"re(<a\s([^>]*)>((?:(?!<a[\s>]).)*?)</a>)re"),
                                           QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    for (auto it = anchor.globalMatch(html); it.hasNext();) {
        const auto m = it.next();
        if (stripTags(m.captured(2)) == text)
            return attributes(m.captured(1)).value(QStringLiteral("href"));
    }
    return QString();
}

// The address of the first link whose address holds `part`; empty when none.
QString linkByAddress(const QString& html, const QString& part)
{
    static const QRegularExpression anchor(QStringLiteral(R"re(<a\s([^>]*)>)re"), QRegularExpression::CaseInsensitiveOption);
    for (auto it = anchor.globalMatch(html); it.hasNext();) {
        const QString href = attributes(it.next().captured(1)).value(QStringLiteral("href"));
        if (href.contains(part, Qt::CaseInsensitive))
            return href;
    }
    return QString();
}

// One form as a browser would send it: its action and the values of its
// fields (text, hidden and password fields, checked boxes and buttons,
// chosen options, text areas).
struct Form {
    QString action;
    QList<std::pair<QString, QString>> fields;

    Form& set(const QString& name, const QString& value)
    {
        fields.removeIf([&](const auto& f) { return f.first.compare(name, Qt::CaseInsensitive) == 0; });
        fields.append({name, value});
        return *this;
    }
    QByteArray body() const
    {
        QByteArray b;
        for (const auto& [name, value] : fields)
            b += (b.isEmpty() ? "" : "&") + QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
        return b;
    }
};

// The first form whose action holds `actionPart`.
std::optional<Form> formByAction(const QString& html, const QString& actionPart)
{
    static const QRegularExpression formTag(QStringLiteral(R"re(<form\s([^>]*)>(.*?)</form>)re"),
                                            QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression input(QStringLiteral(R"re(<input\s([^>]*)>)re"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression area(QStringLiteral(R"re(<textarea\s([^>]*)>(.*?)</textarea>)re"),
                                         QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression select(QStringLiteral(R"re(<select\s([^>]*)>(.*?)</select>)re"),
                                           QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression option(QStringLiteral(R"re(<option\s([^>]*)>)re"), QRegularExpression::CaseInsensitiveOption);
    for (auto it = formTag.globalMatch(html); it.hasNext();) {
        const auto m = it.next();
        Form f;
        f.action = attributes(m.captured(1)).value(QStringLiteral("action"));
        if (!f.action.contains(actionPart, Qt::CaseInsensitive))
            continue;
        const QString inner = m.captured(2);
        for (auto i = input.globalMatch(inner); i.hasNext();) {
            const auto a = attributes(i.next().captured(1));
            const QString type = a.value(QStringLiteral("type"), QStringLiteral("text")).toLower();
            const QString name = a.value(QStringLiteral("name"));
            if (name.isEmpty() || type == QLatin1String("submit") || type == QLatin1String("image"))
                continue;
            if ((type == QLatin1String("radio") || type == QLatin1String("checkbox")) && !a.contains(QStringLiteral("checked")))
                continue;
            f.fields.append({name, a.value(QStringLiteral("value"), type == QLatin1String("checkbox") ? QStringLiteral("on") : QString())});
        }
        for (auto i = area.globalMatch(inner); i.hasNext();) {
            const auto t = i.next();
            f.fields.append({attributes(t.captured(1)).value(QStringLiteral("name")), unescape(t.captured(2))});
        }
        for (auto i = select.globalMatch(inner); i.hasNext();) {
            const auto s = i.next();
            const QString name = attributes(s.captured(1)).value(QStringLiteral("name"));
            for (auto o = option.globalMatch(s.captured(2)); o.hasNext();) {
                const auto a = attributes(o.next().captured(1));
                if (a.contains(QStringLiteral("selected")))
                    f.fields.append({name, a.value(QStringLiteral("value"))});
            }
        }
        return f;
    }
    return std::nullopt;
}

// ---- the installation ----

enum Role { Guest, Member, Visitor, Moderator, PrivateMember, Manager1, Manager2, SysAdmin, RoleCount };
const char* const RoleNames[RoleCount] = {"guest", "member", "member who visited the other board", "moderator",
                                          "private member", "manager of board 1", "manager of board 2",
                                          "system administrator"};
const char* const Logins[RoleCount] = {"", "ann", "vic", "mod", "pat", "man1", "man2", "admin"};

const char* const Aliases[3] = {"", "admin", "other"};

// Board 1 ("admin", the installer's) holds the conferences Open1, Private1
// (pat is a member) and Moderated1 (mod moderates it) with the waiting
// message "Waiting 1", the private "Secret 1" and, for each role, a waiting
// message to approve and one to remove. man1 manages board 1; man2 and
// poster2 live on board 2, which the test makes through the pages with man2
// as its manager, with the same conferences and messages made there through
// the pages.
//
// The users whom the user actions aim at, all seeded with the same password:
// on each board a member who lives there ("home") and one who lives on the
// other board and has been to this one ("visitor"); to edit, one of each
// a board (Edithome1, Editvisit1, ...); to delete, one of each for every
// role (Delhome1r0, Delvisit1r0, ...).
class RightsTableE2e : public ServerTest {
protected:
    static constexpr int FirstTarget = 400;

    void prepare() override
    {
        const QString hash = HashPassword(QStringLiteral("pw"));
        const auto user = [&](int id, const QString& login, const QString& last, int home, QList<int> boards) {
            sql(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, Layout, FullView, BoardID, Verified) "
                               "VALUES (?, ?, ?, ?, ?, ?, 0, 0, ?, 1)"),
                {id, login, login, last, hash, login.toLower() + QStringLiteral("@example.org"), home});
            for (int b : boards)
                sql(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (?, ?)"), {b, id});
        };
        for (int r = Member; r <= Manager2; ++r)
            user(300 + r, QString::fromLatin1(Logins[r]), QStringLiteral("Role"), r == Manager2 ? 2 : 1, {r == Manager2 ? 2 : 1});
        user(310, QStringLiteral("poster1"), QStringLiteral("Poster"), 1, {1});
        user(311, QStringLiteral("poster2"), QStringLiteral("Poster"), 2, {2});
        int id = FirstTarget;
        for (int b : {1, 2}) {
            const int other = 3 - b;
            // What a visit records: the membership of the board visited.
            user(id++, QStringLiteral("edithome%1").arg(b), QStringLiteral("Edithome%1").arg(b), b, {b});
            user(id++, QStringLiteral("editvisit%1").arg(b), QStringLiteral("Editvisit%1").arg(b), other, {other, b});
            for (int r = 0; r < RoleCount; ++r) {
                user(id++, QStringLiteral("delhome%1r%2").arg(b).arg(r), QStringLiteral("Delhome%1r%2").arg(b).arg(r), b, {b});
                user(id++, QStringLiteral("delvisit%1r%2").arg(b).arg(r), QStringLiteral("Delvisit%1r%2").arg(b).arg(r), other, {other, b});
            }
        }
        sql(QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (?, 2, 1)"), {300 + Manager1});
        sql(QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (?, 3, 103)"), {300 + Moderator});
        sql(QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (?, 4, 102)"), {300 + PrivateMember});
        for (auto [forum, name, priv, autoVerify] : {std::tuple{101, "Open1", 0, 1}, std::tuple{102, "Private1", 1, 1},
                                                     std::tuple{103, "Moderated1", 0, 0}})
            sql(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID, Private, AutoVerify) VALUES (?, 1, ?, ?, 310, ?, ?)"),
                {forum, QString::fromLatin1(name), forum, priv, autoVerify});
        int msg = 1000;
        const auto message = [&](int forum, const QString& subject, bool verified, const QString& body) {
            sql(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, Verified, PostDate) "
                               "VALUES (?, ?, 310, 0, ?, ?, '2026-01-02 10:00:00')"),
                {msg, forum, subject, verified ? 1 : 0});
            write(QStringLiteral("confs/%1/%2.HTM").arg(forum).arg(msg), body.toUtf8());
            ++msg;
        };
        message(101, QStringLiteral("Welcome 1"), true, QStringLiteral("<p>welcome</p>"));
        message(103, QStringLiteral("Waiting 1"), false, QStringLiteral("<p>WAITING-1-BODY</p>"));
        message(102, QStringLiteral("Secret 1"), true, QStringLiteral("<p>PRIVATE-1-BODY</p>"));
        for (int r = 0; r < RoleCount; ++r) {
            message(103, QStringLiteral("Approve 1 r%1").arg(r), false, QStringLiteral("<p>a</p>"));
            message(103, QStringLiteral("Remove 1 r%1").arg(r), false, QStringLiteral("<p>r</p>"));
        }
    }
    QByteArray readyRequest() const override { return "GET /talker.tlk HTTP/1.0\r\n\r\n"; }

    void SetUp() override
    {
        ServerTest::SetUp();
        if (HasFatalFailure())
            return;
        for (int r = 0; r < RoleCount; ++r)
            sessions[r].name = QString::fromLatin1(RoleNames[r]);
        for (int r = Member; r < RoleCount; ++r)
            ASSERT_NO_FATAL_FAILURE(signIn(sessions[r], 1, QString::fromLatin1(Logins[r]), r == SysAdmin ? "s3cret" : "pw"));
        ASSERT_NO_FATAL_FAILURE(enterAsGuest(sessions[Guest], 1));
        ASSERT_NO_FATAL_FAILURE(onePageLayout(sessions[SysAdmin]));
        ASSERT_NO_FATAL_FAILURE(makeBoard2());
        // The visits: one page of board 2 each.
        for (int r : {Visitor, Moderator, PrivateMember})
            ASSERT_EQ(open(sessions[r], front(2)).status, 200) << RoleNames[r];
    }

    // ---- requests ----

    Answer open(Session& s, const QString& address, const std::optional<QByteArray>& body = std::nullopt)
    {
        // The fragment stays with the browser.
        const QString target = address.section(QLatin1Char('#'), 0, 0);
        QByteArray request = (body ? "POST " : "GET ") + target.toUtf8() + " HTTP/1.0\r\n";
        if (!s.cookies.isEmpty()) {
            QByteArrayList pairs;
            for (auto it = s.cookies.cbegin(); it != s.cookies.cend(); ++it)
                pairs << it.key() + '=' + it.value();
            request += "Cookie: " + pairs.join("; ") + "\r\n";
        }
        if (!s.basic.isEmpty())
            request += "Authorization: Basic " + s.basic.toBase64() + "\r\n";
        if (body)
            request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + QByteArray::number(body->size()) + "\r\n";
        const QByteArray raw = exchange(port, request + "\r\n" + body.value_or(QByteArray()));
        Answer a;
        const qsizetype end = raw.indexOf("\r\n\r\n");
        const QByteArray head = raw.left(end < 0 ? raw.size() : end);
        a.status = head.mid(9, 3).toInt();
        a.text = QString::fromUtf8(end < 0 ? QByteArray() : raw.mid(end + 4));
        for (const QByteArray& line : head.split('\n')) {
            if (!line.startsWith("Set-Cookie: "))
                continue;
            const QByteArray pair = line.mid(12).split(';').first().trimmed();
            const qsizetype eq = pair.indexOf('=');
            const QByteArray name = pair.left(eq), value = pair.mid(eq + 1);
            if (value.isEmpty() || line.contains("01-Jan-70"))
                s.cookies.remove(name);
            else
                s.cookies.insert(name, value);
        }
        return a;
    }
    Answer submit(Session& s, const Form& f) { return open(s, f.action, f.body()); }

    // The board's address, as a person types it.
    static QString front(int board) { return QStringLiteral("/~") + QString::fromLatin1(Aliases[board]) + QLatin1Char('/'); }

    // The page behind the link with `text` on `page`, for `s`.
    Answer follow(Session& s, const Answer& page, const QString& text)
    {
        const QString href = linkByText(page.text, text);
        EXPECT_FALSE(href.isEmpty()) << "no link \"" << text.toStdString() << "\" on the page:\n" << page.text.left(3000).toStdString();
        return href.isEmpty() ? Answer{} : open(s, href);
    }

    void signIn(Session& s, int board, const QString& login, const char* password)
    {
        const Answer page = open(s, front(board));
        std::optional<Form> f = formByAction(page.text, QStringLiteral("/login"));
        ASSERT_TRUE(f) << "no login form for " << login.toStdString() << ":\n" << page.text.toStdString();
        f->set(QStringLiteral("Name"), login).set(QStringLiteral("Pass"), QString::fromLatin1(password));
        submit(s, *f);
        ASSERT_TRUE(s.cookies.contains("PX-Pass")) << login.toStdString() << " did not log in";
    }
    void enterAsGuest(Session& s, int board)
    {
        const Answer page = open(s, front(board));
        const QString guests = linkByAddress(page.text, QStringLiteral("/guests"));
        ASSERT_FALSE(guests.isEmpty()) << page.text.toStdString();
        open(s, guests);
        ASSERT_EQ(s.cookies.value("PX-User").toLower(), QByteArray("guest"));
    }

    // A page the pages do not link to yet, typed.
    static QString typed(int board, const char* word)
    {
        return QStringLiteral("/~") + QString::fromLatin1(Aliases[board]) + QLatin1Char('/') + QString::fromLatin1(word);
    }

    // The board's conference list with the conference's topics shown.
    Answer conference(Session& s, int board, const QString& name)
    {
        const Answer list = open(s, front(board));
        const QString href = linkByText(list.text, name);
        EXPECT_FALSE(href.isEmpty()) << "no conference " << name.toStdString() << ":\n" << list.text.toStdString();
        if (href.isEmpty() || href.contains(QStringLiteral("collapse")))
            return list;   // already open
        return open(s, href);
    }
    // The page that reads the message `subject` of the conference.
    Answer message(Session& s, int board, const QString& conf, const QString& subject)
    {
        return follow(s, conference(s, board, conf), subject);
    }
    // The console, from the board's "More" page.
    QString consoleLink(Session& s, int board)
    {
        return linkByText(follow(s, open(s, front(board)), QStringLiteral("More")).text, QStringLiteral("Administration"));
    }

    // The installer's administrator reads in frames; he takes the one-page
    // layout through his profile, as the other users have it.
    void onePageLayout(Session& s)
    {
        static const QRegularExpression frame(QStringLiteral(R"re(<iframe\s([^>]*)>)re"), QRegularExpression::CaseInsensitiveOption);
        const Answer frames = open(s, front(1));
        QString toolbar;
        for (auto it = frame.globalMatch(frames.text); it.hasNext();) {
            const auto a = attributes(it.next().captured(1));
            if (a.value(QStringLiteral("name")) == QLatin1String("toolbar"))
                toolbar = a.value(QStringLiteral("src"));
        }
        ASSERT_FALSE(toolbar.isEmpty()) << frames.text.toStdString();
        const Answer more = follow(s, open(s, toolbar), QStringLiteral("More"));
        const Answer edit = follow(s, follow(s, more, QStringLiteral("Your profile")), QStringLiteral("Edit your profile"));
        std::optional<Form> f = formByAction(edit.text, QStringLiteral("saveuser"));
        ASSERT_TRUE(f) << edit.text.toStdString();
        f->set(QStringLiteral("LAYOUT"), QStringLiteral("0"));
        submit(s, *f);
        ASSERT_TRUE(open(s, front(1)).text.contains(QStringLiteral("class=\"topics\""))) << "still in frames";
    }

    // Board 2 through the pages: the system administrator's console, its
    // new-board form with man2 as manager, then the conferences on it and
    // their messages, posted through the post form by poster2 and man2.
    void makeBoard2()
    {
        Session& admin = sessions[SysAdmin];
        const Answer addBoard = open(admin, typed(1, "addboard"));
        std::optional<Form> board = formByAction(addBoard.text, QStringLiteral("addboard"));
        ASSERT_TRUE(board) << addBoard.text.toStdString();
        const QString man2 = QStringLiteral("%1,man2 Role").arg(300 + Manager2);
        ASSERT_TRUE(addBoard.text.contains(man2)) << addBoard.text.toStdString();
        board->set(QStringLiteral("alias"), QStringLiteral("other")).set(QStringLiteral("name"), QStringLiteral("Other board"));
        board->set(QStringLiteral("admins"), man2);
        const Answer added = submit(admin, *board);
        ASSERT_TRUE(added.text.contains(QStringLiteral("man2 Role"))) << added.text.toStdString();
        ASSERT_EQ(value(QStringLiteral("SELECT BoardID FROM Boards WHERE Alias = 'other'")), QStringLiteral("2"));

        Session& man = sessions[Manager2];
        for (auto [name, priv, autoVerify] : {std::tuple{"Open2", false, true}, std::tuple{"Private2", true, true},
                                              std::tuple{"Moderated2", false, false}}) {
            const Answer c = open(man, typed(2, "addconference"));
            std::optional<Form> f = formByAction(c.text, QStringLiteral("addconference"));
            ASSERT_TRUE(f) << c.text.toStdString();
            f->set(QStringLiteral("name"), QString::fromLatin1(name));
            f->fields.removeIf([](const auto& field) { return field.first == QLatin1String("autoVerify") || field.first == QLatin1String("isPrivate"); });
            if (autoVerify)
                f->set(QStringLiteral("autoVerify"), QStringLiteral("1"));
            if (priv)
                f->set(QStringLiteral("isPrivate"), QStringLiteral("1"));
            const Answer made = submit(man, *f);
            ASSERT_TRUE(made.text.contains(QString::fromLatin1(name))) << made.text.toStdString();
        }
        Session poster;
        ASSERT_NO_FATAL_FAILURE(signIn(poster, 2, QStringLiteral("poster2"), "pw"));
        ASSERT_NO_FATAL_FAILURE(post(man, 2, QStringLiteral("Open2"), QStringLiteral("Welcome 2"), QStringLiteral("welcome")));
        ASSERT_NO_FATAL_FAILURE(post(poster, 2, QStringLiteral("Moderated2"), QStringLiteral("Waiting 2"), QStringLiteral("WAITING-2-BODY")));
        for (int r = 0; r < RoleCount; ++r) {
            // poster2 does not see his waiting messages listed: the form is the one man2's page offers.
            ASSERT_NO_FATAL_FAILURE(post(poster, 2, QStringLiteral("Moderated2"), QStringLiteral("Approve 2 r%1").arg(r), QStringLiteral("a"), &man));
            ASSERT_NO_FATAL_FAILURE(post(poster, 2, QStringLiteral("Moderated2"), QStringLiteral("Remove 2 r%1").arg(r), QStringLiteral("r"), &man));
        }
        ASSERT_NO_FATAL_FAILURE(post(man, 2, QStringLiteral("Private2"), QStringLiteral("Secret 2"), QStringLiteral("PRIVATE-2-BODY")));
    }

    // The post form of the conference as `s` finds it: an empty
    // conference's name leads to it, else "New topic" on the page of a
    // message of it. A role that finds none gets the system
    // administrator's, and is on the board when he sends it.
    Form postForm(Session& s, int board, const QString& conf, Session* formFrom = nullptr)
    {
        static const QMap<QString, QString> known = {{QStringLiteral("Open1"), QStringLiteral("Welcome 1")},
                                                     {QStringLiteral("Open2"), QStringLiteral("Welcome 2")},
                                                     {QStringLiteral("Moderated2"), QStringLiteral("Waiting 2")}};
        const auto formPage = [&](Session& who) -> QString {
            const Answer list = open(who, front(board));
            const QString href = linkByText(list.text, conf);
            if (href.isEmpty() || href.contains(QStringLiteral("/post?")))
                return href;
            const Answer topics = href.contains(QStringLiteral("collapse")) ? list : open(who, href);
            const QString read = linkByText(topics.text, known.value(conf));
            return read.isEmpty() ? QString() : linkByText(open(who, read).text, QStringLiteral("New topic"));
        };
        Session* from = formFrom ? formFrom : &s;
        QString href = formPage(*from);
        if (href.isEmpty() && from != &sessions[SysAdmin]) {
            from = &sessions[SysAdmin];
            href = formPage(*from);
        }
        const Answer form = open(*from, href);
        std::optional<Form> f = formByAction(form.text, QStringLiteral("msgdone"));
        EXPECT_TRUE(f) << "no post form in " << conf.toStdString() << ":\n" << form.text.toStdString();
        if (from != &s)
            open(s, front(board));
        return f.value_or(Form{});
    }
    void post(Session& s, int board, const QString& conf, const QString& subject, const QString& body, Session* formFrom = nullptr)
    {
        Form f = postForm(s, board, conf, formFrom);
        f.set(QStringLiteral("SUBJECT"), subject).set(QStringLiteral("BODY"), body);
        submit(s, f);
        ASSERT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE Subject = '%1'").arg(subject)), 1) << subject.toStdString();
    }

    // ---- the store ----

    QString msgField(const QString& subject, const char* column)
    {
        return value(QStringLiteral("SELECT %1 FROM Messages WHERE Subject = '%2'").arg(QLatin1String(column), subject));
    }

    // The link or form to the user `last` (a last name) on the system
    // administrator's member list of the board: "Edit", "Delete" or the
    // profile.
    QString memberLink(int board, const QString& last, const QString& text)
    {
        Session& admin = sessions[SysAdmin];
        const Answer members = open(admin, typed(board, "users"));
        std::optional<Form> search = formByAction(members.text, QStringLiteral("users/search"));
        EXPECT_TRUE(search) << members.text.toStdString();
        if (!search)
            return QString();
        search->set(QStringLiteral("NAME"), QStringLiteral("last")).set(QStringLiteral("SEARCHKEY"), last);
        const Answer found = submit(admin, *search);
        const QString href = text.isEmpty() ? linkByAddress(found.text, QStringLiteral("userpeek?")) : linkByText(found.text, text);
        EXPECT_FALSE(href.isEmpty()) << last.toStdString() << ":\n" << found.text.toStdString();
        return href;
    }

    Session sessions[RoleCount];
};

// What each role may do on a board: the system administrator everything,
// the board's manager everything on his board's users and messages, the
// moderator and the private member what their conference of board 1 gives,
// every logged-in user post; a visit gives nothing, and users who have been
// to another board are for the system administrators only.
enum Action { ReadWaiting, ReadPrivate, SeeAddress, FindHome, FindVisitor, EditHome, EditVisitor, DeleteHome, DeleteVisitor,
              Post, Approve, DeleteMsg, Console, ActionCount };
const char* const ActionNames[ActionCount] = {"read a waiting message", "read a private message", "see a member's address",
                                              "find a member by a part of his address",
                                              "find a visitor by a part of his address", "set a member's password",
                                              "set a visitor's password", "delete a member", "delete a visitor", "post",
                                              "approve", "delete a message", "open the console"};

bool allowed(Role r, Action a, int board)
{
    const bool manager = (r == Manager1 && board == 1) || (r == Manager2 && board == 2);
    if (r == SysAdmin)
        return true;
    switch (a) {
    case Post: return r != Guest;
    case FindVisitor:
    case EditVisitor:
    case DeleteVisitor: return false;
    case ReadWaiting:
    case Approve:
    case DeleteMsg: return manager || (r == Moderator && board == 1);
    case ReadPrivate: return manager || (r == PrivateMember && board == 1);
    default: return manager;
    }
}

TEST_F(RightsTableE2e, EachRoleOnEachBoard)
{
    Session& admin = sessions[SysAdmin];
    QStringList wrong;
    for (int board : {1, 2}) {
        const QString b = QString::number(board);
        const QString moderated = QStringLiteral("Moderated") + b, priv = QStringLiteral("Private") + b;
        // What the system administrator's pages offer, taken once a board.
        const QString waitingRead = linkByText(conference(admin, board, moderated).text, QStringLiteral("Waiting ") + b);
        const QString privateRead = linkByText(conference(admin, board, priv).text, QStringLiteral("Secret ") + b);
        const QString peek = memberLink(board, QStringLiteral("Edithome") + b, QString());
        const QString console = consoleLink(admin, board);
        ASSERT_FALSE(waitingRead.isEmpty() || privateRead.isEmpty() || peek.isEmpty() || console.isEmpty());
        const std::optional<Form> memberSearch = formByAction(open(admin, typed(board, "users")).text, QStringLiteral("users/search"));
        ASSERT_TRUE(memberSearch);
        std::optional<Form> editForm[2];
        for (int kind : {0, 1}) {
            const QString last = (kind == 0 ? QStringLiteral("Edithome") : QStringLiteral("Editvisit")) + b;
            editForm[kind] = formByAction(open(admin, memberLink(board, last, QStringLiteral("Edit"))).text, QStringLiteral("saveuser"));
            ASSERT_TRUE(editForm[kind]) << last.toStdString();
        }

        for (int r = 0; r < RoleCount; ++r) {
            Session& s = sessions[r];
            const QString tag = QStringLiteral(" r%1").arg(r);
            for (int a = 0; a < ActionCount; ++a) {
                bool done = false;
                QString seen;
                open(s, front(board));   // the role is on the board whose page he uses
                switch (Action(a)) {
                case ReadWaiting: done = open(s, waitingRead).text.contains(QStringLiteral("WAITING-%1-BODY").arg(b)); break;
                case ReadPrivate: done = open(s, privateRead).text.contains(QStringLiteral("PRIVATE-%1-BODY").arg(b)); break;
                case SeeAddress: done = open(s, peek).text.contains(QStringLiteral("edithome%1@example.org").arg(b)); break;
                case FindHome:
                case FindVisitor: {
                    // Found is counted: a count that a hidden address changes
                    // lets it be guessed a character at a time.
                    const QString login = (a == FindHome ? QStringLiteral("edithome") : QStringLiteral("editvisit")) + b;
                    Form f = *memberSearch;
                    f.set(QStringLiteral("NAME"), QStringLiteral("email")).set(QStringLiteral("SEARCHKEY"), login + QStringLiteral("@exam"));
                    seen = submit(s, f).text;
                    static const QRegularExpression found(QStringLiteral("([\\d,]+) members found"));
                    const QString n = found.match(stripTags(seen)).captured(1);
                    done = !n.isEmpty() && n != QLatin1String("0");
                    break;
                }
                case EditHome:
                case EditVisitor: {
                    const QString login = (a == EditHome ? QStringLiteral("edithome") : QStringLiteral("editvisit")) + b;
                    const QString query = QStringLiteral("SELECT Password FROM Users WHERE Name = '%1'").arg(login);
                    const QString before = value(query);
                    Form f = *editForm[a == EditHome ? 0 : 1];
                    f.set(QStringLiteral("PASSWORD1"), QStringLiteral("new") + tag).set(QStringLiteral("PASSWORD2"), QStringLiteral("new") + tag);
                    seen = submit(s, f).text;
                    done = value(query) != before;
                    break;
                }
                case DeleteHome:
                case DeleteVisitor: {
                    const QString last = (a == DeleteHome ? QStringLiteral("Delhome%1r%2") : QStringLiteral("Delvisit%1r%2")).arg(b).arg(r);
                    const std::optional<Form> f = formByAction(open(admin, memberLink(board, last, QStringLiteral("Delete"))).text,
                                                               QStringLiteral("deleteuseryes"));
                    EXPECT_TRUE(f) << last.toStdString();
                    if (!f)
                        break;
                    seen = submit(s, *f).text;
                    done = count(QStringLiteral("SELECT COUNT(*) FROM Users WHERE LastName = '%1'").arg(last)) == 0;
                    break;
                }
                case Post: {
                    const QString subject = QStringLiteral("Post ") + b + tag;
                    Form f = postForm(s, board, QStringLiteral("Open") + b);
                    f.set(QStringLiteral("SUBJECT"), subject).set(QStringLiteral("BODY"), QStringLiteral("posted"));
                    seen = submit(s, f).text;
                    done = count(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE Subject = '%1'").arg(subject)) == 1;
                    if (done) {
                        EXPECT_NE(msgField(subject, "UserID"), QStringLiteral("0")) << "a post stored without its author";
                    }
                    break;
                }
                case Approve: {
                    const QString subject = QStringLiteral("Approve ") + b + tag;
                    const Answer tree = conference(admin, board, moderated);
                    const QString read = linkByText(tree.text, subject);
                    const QString id = read.section(QLatin1Char('?'), 1).section(QLatin1Char(','), 0, 0);
                    const std::optional<Form> f = formByAction(tree.text, QStringLiteral("verify?") + id + QLatin1Char(','));
                    EXPECT_TRUE(f) << subject.toStdString() << ":\n" << tree.text.toStdString();
                    if (!f)
                        break;
                    seen = submit(s, *f).text;
                    done = msgField(subject, "Verified") != QStringLiteral("0");
                    break;
                }
                case DeleteMsg: {
                    const QString subject = QStringLiteral("Remove ") + b + tag;
                    const Answer read = message(admin, board, moderated, subject);
                    const std::optional<Form> f = formByAction(follow(admin, read, QStringLiteral("Delete")).text, QStringLiteral("deletemsgyes"));
                    EXPECT_TRUE(f) << subject.toStdString();
                    if (!f)
                        break;
                    seen = submit(s, *f).text;
                    done = count(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE Subject = '%1'").arg(subject)) == 0;
                    break;
                }
                case Console: done = open(s, console).text.contains(QStringLiteral("administration"), Qt::CaseInsensitive); break;
                case ActionCount: break;
                }
                if (done != allowed(Role(r), Action(a), board))
                    wrong << QStringLiteral("board %1, %2, %3: %4 (expected %5)")
                                 .arg(board)
                                 .arg(QString::fromLatin1(RoleNames[r]), QString::fromLatin1(ActionNames[a]),
                                      done ? QStringLiteral("done") : QStringLiteral("refused"),
                                      allowed(Role(r), Action(a), board) ? QStringLiteral("done") : QStringLiteral("refused"));
                EXPECT_FALSE(seen.contains(QStringLiteral("Subscript out of range"))) << RoleNames[r] << ", " << ActionNames[a];
            }
        }
    }
    EXPECT_TRUE(wrong.isEmpty()) << wrong.size() << " cells wrong:\n" << wrong.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(log("error.log").contains(QStringLiteral("Subscript out of range")));
}

// The reading page's "From" and the member list show an address only to
// those who may see it; a form of board 2 sent on board 1 is refused with a
// page that says so.
TEST_F(RightsTableE2e, AddressesAndAnotherBoardsForm)
{
    Session& ann = sessions[Member];
    ASSERT_NO_FATAL_FAILURE(post(ann, 1, QStringLiteral("Open1"), QStringLiteral("Hello from ann"), QStringLiteral("hi")));
    for (int r : {Guest, Member, Manager2, Manager1, SysAdmin}) {
        Session& s = sessions[r];
        const Answer read = message(s, 1, QStringLiteral("Open1"), QStringLiteral("Hello from ann"));
        const bool shown = r == Member || r == Manager1 || r == SysAdmin;
        EXPECT_EQ(read.text.contains(QStringLiteral("mailto:ann@example.org")), shown) << RoleNames[r];
        if (!shown) {
            const QString profile = linkByText(read.text, QStringLiteral("ann Role"));
            EXPECT_TRUE(profile.contains(QStringLiteral("userpeek?"))) << RoleNames[r] << ": \"From\" leads to " << profile.toStdString();
            EXPECT_FALSE(open(s, profile).text.contains(QStringLiteral("ann@example.org"))) << RoleNames[r];
        }

        const Answer members = open(s, typed(1, "users"));
        const bool offered = r == Manager1 || r == SysAdmin;
        EXPECT_EQ(members.text.contains(QStringLiteral("value=\"email\"")), offered) << RoleNames[r];
    }
    // The e-mail search of the administrator's page, sent by a guest.
    Session& admin = sessions[SysAdmin];
    std::optional<Form> search = formByAction(open(admin, typed(1, "users")).text, QStringLiteral("users/search"));
    ASSERT_TRUE(search);
    search->set(QStringLiteral("NAME"), QStringLiteral("email")).set(QStringLiteral("SEARCHKEY"), QStringLiteral("ann"));
    EXPECT_TRUE(submit(admin, *search).text.contains(QStringLiteral("ann@example.org")));
    open(sessions[Guest], front(1));
    EXPECT_FALSE(submit(sessions[Guest], *search).text.contains(QStringLiteral("ann@example.org")));

    // man2 takes the post form of board 2, goes to board 1 and sends it: the
    // form names its board, so the message goes where the form came from.
    Session& man2 = sessions[Manager2];
    Form f = postForm(man2, 2, QStringLiteral("Open2"));
    f.set(QStringLiteral("SUBJECT"), QStringLiteral("Across")).set(QStringLiteral("BODY"), QStringLiteral("x"));
    open(man2, front(1));
    const Answer across = submit(man2, f);
    EXPECT_EQ(across.status, 200);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE Subject = 'Across' AND ForumID IN "
                                   "(SELECT ForumID FROM Forums WHERE Name = 'Open2')")),
              1);
    // Its fields sent to board 1's post address are refused with a page that says so.
    Form other = f;
    other.action = postForm(man2, 1, QStringLiteral("Open1")).action;
    other.set(QStringLiteral("SUBJECT"), QStringLiteral("Across again"));
    const Answer refused = submit(man2, other);
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(refused.text.contains(QStringLiteral("not on this board"))) << refused.text.toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE Subject = 'Across again'")), 0);
}

// On a board with browser authentication a deleted user's next request is
// refused, although his name and password were verified a moment before.
class BasicDeletionE2e : public RightsTableE2e {
};

TEST_F(BasicDeletionE2e, ADeletedUserIsOutAtOnce)
{
    Session& admin = sessions[SysAdmin];
    std::optional<Form> board = formByAction(open(admin, typed(1, "addboard")).text, QStringLiteral("addboard"));
    ASSERT_TRUE(board);
    board->set(QStringLiteral("alias"), QStringLiteral("basic")).set(QStringLiteral("name"), QStringLiteral("Basic board"));
    board->set(QStringLiteral("authMode"), QStringLiteral("1"));
    submit(admin, *board);
    ASSERT_EQ(value(QStringLiteral("SELECT AuthMode FROM Boards WHERE Alias = 'basic'")), QStringLiteral("1"));

    Session doomed;
    doomed.basic = "delhome1r1:pw";
    const QString basicFront = QStringLiteral("/~basic/");
    const Answer first = open(doomed, basicFront);
    ASSERT_TRUE(first.text.contains(QStringLiteral("Logged in as delhome1r1"))) << first.text.toStdString();

    const std::optional<Form> f =
        formByAction(open(admin, memberLink(1, QStringLiteral("Delhome1r1"), QStringLiteral("Delete"))).text, QStringLiteral("deleteuseryes"));
    ASSERT_TRUE(f);
    submit(admin, *f);
    ASSERT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Users WHERE Name = 'delhome1r1'")), 0);

    // The pair verified a moment ago counts no more: the login is unknown.
    const Answer next = open(doomed, basicFront);
    EXPECT_FALSE(next.text.contains(QStringLiteral("Logged in as"))) << next.text.toStdString();
    EXPECT_TRUE(next.status == 401 || next.text.contains(QStringLiteral("new user"), Qt::CaseInsensitive)) << next.text.toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE UserID = 0")), 0);
}


// A board without login made through the pages, of which man1 is a manager
// too: there only the system administrator, proven by his cookies, is
// himself; everyone else, that manager included, is the visitor of his
// address, to whom the console answers "204 No Response".
class NoLoginConsoleE2e : public RightsTableE2e {
protected:
    void prepare() override
    {
        RightsTableE2e::prepare();
        // The board made below, after board 2, is board 3.
        sql(QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (?, 2, 3)"), {300 + Manager1});
    }
};

TEST_F(NoLoginConsoleE2e, OnlyTheAdministratorHasTheConsole)
{
    Session& admin = sessions[SysAdmin];
    std::optional<Form> board = formByAction(open(admin, typed(1, "addboard")).text, QStringLiteral("addboard"));
    ASSERT_TRUE(board);
    board->set(QStringLiteral("alias"), QStringLiteral("open")).set(QStringLiteral("name"), QStringLiteral("Open board"));
    board->set(QStringLiteral("authMode"), QStringLiteral("2"));
    submit(admin, *board);
    ASSERT_EQ(value(QStringLiteral("SELECT BoardID || ',' || AuthMode FROM Boards WHERE Alias = 'open'")), QStringLiteral("3,2"));

    const QString console = linkByText(follow(admin, open(admin, QStringLiteral("/~open/")), QStringLiteral("More")).text,
                                       QStringLiteral("Administration"));
    ASSERT_FALSE(console.isEmpty());
    for (int r = 0; r < RoleCount; ++r)
        EXPECT_EQ(open(sessions[r], console).status, r == SysAdmin ? 200 : 204) << RoleNames[r];
}

}   // namespace
