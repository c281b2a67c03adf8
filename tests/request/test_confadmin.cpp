// The conference administration pages: creation, edit form and edit save.
#include "RequestFixture.h"

#include "platform/chatlink/ChatServerLink.h"
#include "server/chat/ConfRoom.h"
#include "server/data/ChatChannels.h"
#include "server/request/confadmin/ConfAdmin.h"
#include "server/settings/ShellState.h"

#include <QFileInfo>

namespace {

using ::testing::Not;

const char* const UniqueList = "You must enter a <i>unique</i> list name that is not already in use";
const char* const Saved = "Changes have been saved!";
const char* const ControlChars = "The Conference Name and Description may not hold control characters";

// A chat server that answers every query and notes each one as its number
// and items ("56 #tea ...").
class RecordingChatLink : public ChatServerLink {
public:
    // Keeps a reference only: the list belongs to the test and must live until the link has been
    // removed with SetChatLink(nullptr).
    explicit RecordingChatLink(QStringList& log) : m_log(log) {}
    int SetServer(int) override { return 0; }
    void ClearBuffer() override { m_items.clear(); }
    int AddString(const QByteArray& item) override
    {
        m_items << QString::fromUtf8(item);
        return 1;
    }
    int DoQuery(int query) override
    {
        // Items are joined in the order of the AddString calls and stay until ClearBuffer, so a
        // query sent without clearing repeats the earlier ones. A query with no items is logged as
        // the bare number, because trimmed() drops the separating blank.
        m_log << (QString::number(query) + QLatin1Char(' ') + m_items.join(QLatin1Char(' '))).trimmed();
        return 0;
    }
    int GetCount() override { return 0; }
    int CopyString(int, int, QByteArray&) override { return 1; }
    int CopyServerName(int, QByteArray&) override { return 1; }

private:
    QStringList& m_log;
    QStringList m_items;
};

// Board 1 "main" gets the shipped templates, a manager (bob) and one more
// member (mia, #5); ann (#1) is a plain member and admin (#2) the system
// administrator.
class ConfAdminTest : public RequestTest {
protected:
    void SetUp() override
    {
        RequestTest::SetUp();
        const QString shipped = QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/");
        // The templates are read from the source tree rather than made up here, so the checks on
        // page markup below also fail when a shipped template changes its fields. A failed
        // assertion ends SetUp, and googletest then skips the test body.
        for (const char* name : {"CONFADD.HTML", "confadded.html", "CONFEDIT.HTML"}) {
            QFile f(shipped + QString::fromLatin1(name));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name;
            writeTemplate(QString::fromLatin1(name), QString::fromUtf8(f.readAll()));
        }
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, BoardID) "
                                            "VALUES (5, 'mia', 'Mia', 'Moss', ?, 1)"),
                             {*secretHash}),
                  0);
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (1, 5)")), 0);
        // Permission 2 on board 1 makes user 3, bob, the manager. For permission 3, which the
        // tests query below, AccessID holds a conference id instead, so its meaning depends on
        // PermissionID.
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (3, 2, 1)")), 0);
        adminCookies = loginCookies(QStringLiteral("main"), QStringLiteral("admin"));
    }

    // One request whose path may carry a query string after "?".
    QString serveQ(const Req& r)
    {
        // The text before the ? goes to InitializeInternal as the path and the rest becomes
        // QUERY_STRING: /~main/confedit?21 gives /~main/confedit and 21. A path without ? is left
        // to serve().
        const qsizetype q = r.path.indexOf(QLatin1Char('?'));
        if (q < 0)
            return serve(r);
        // Each request starts from a new CGI and an empty web request, so no header or form item
        // of the previous one remains. All of web has to be filled in before InitializeInternal
        // gets it.
        req = std::make_unique<CGI>();
        web = SimpleWebRequest();
        web.cgiVariables.insert(QStringLiteral("REMOTE_ADDR"), QStringLiteral("10.0.0.9"));
        const QString method = r.method.isEmpty() ? QStringLiteral("GET") : r.method;
        web.cgiVariables.insert(QStringLiteral("REQUEST_METHOD"), method);
        web.cgiVariables.insert(QStringLiteral("QUERY_STRING"), r.path.mid(q + 1));
        if (!r.cookie.isEmpty())
            web.headers.insert(QStringLiteral("COOKIE"), r.cookie);
        for (const auto& [name, value] : r.headers)
            web.headers.insert(name, value);
        if (method == QLatin1String("POST"))
            web.formItems = r.form;
        WebServerActive = true;
        InitializeInternal(*req, web, r.path.left(q));
        StartInternal(*req);
        // Keeps the user this request ran as, so that a test can afterwards ask the board what
        // that user may see.
        lastUser = req->currentUser;
        return answer();
    }
    QString get(const QString& path, const QString& cookies)
    {
        Req r;
        r.path = path;
        r.cookie = cookies;
        return serveQ(r);
    }
    QString post(const QString& path, const QList<std::pair<QString, QString>>& form, const QString& cookies)
    {
        Req r;
        r.path = path;
        r.method = QStringLiteral("POST");
        r.form = form;
        r.cookie = cookies;
        return serveQ(r);
    }
    QString add(const QList<std::pair<QString, QString>>& form, const QString& cookies = QString())
    {
        // The query "new" makes the page store the form; a GET without it shows the form to fill
        // in. Callers who pass no cookies act as the administrator.
        return post(QStringLiteral("/~main/addconference?new"), form, cookies.isEmpty() ? adminCookies : cookies);
    }
    QVariant value(const QString& sql, const QVariantList& params = {})
    {
        RecordsetPtr rs = db.OpenRecordset(sql, params);
        // A failed query and one without rows both give an invalid QVariant, which count() turns
        // into 0. MAX over an empty table is NULL and ends as 0 too, so an id read that way has to
        // be checked for being above 0.
        return rs && !rs->eof() ? rs->Field(0) : QVariant();
    }
    int count(const QString& sql, const QVariantList& params = {}) { return value(sql, params).toInt(); }
    // A conference made through the creation page; its id.
    qint32 makeConference(const QString& name, const QList<std::pair<QString, QString>>& more = {})
    {
        QList<std::pair<QString, QString>> form = {{QStringLiteral("name"), name}};
        form += more;
        const QString a = add(form);
        // EXPECT rather than ASSERT, since googletest's fatal assertions need a function that
        // returns void. The id returned next is the highest in the table, which is the new
        // conference only as long as ids rise.
        EXPECT_THAT(a, Contains("The conference has been added")) << a.toStdString();
        return value(QStringLiteral("SELECT MAX(ForumID) FROM Forums")).toInt();
    }
    // A complete edit form as the browser would send it.
    static QList<std::pair<QString, QString>> editForm(const QString& name)
    {
        // An empty threshold refuses the whole save, so the numbers are filled in even for tests
        // that do not care about them.
        return {{QStringLiteral("name"), name},
                {QStringLiteral("description"), QStringLiteral("About tea")},
                {QStringLiteral("archiveThreshold"), QStringLiteral("0")},
                {QStringLiteral("archiveDays"), QStringLiteral("0")},
                {QStringLiteral("attachmentFileLimit"), QStringLiteral("2")},
                {QStringLiteral("attachmentSizeLimit"), QStringLiteral("1,000,000")},
                {QStringLiteral("autoVerify"), QStringLiteral("1")},
                {QStringLiteral("attachments"), QStringLiteral("1")}};
    }
    static QList<std::pair<QString, QString>> with(QList<std::pair<QString, QString>> form, const QString& field,
                                                   const QString& value)
    {
        // Replaces the first item of that name or else appends one, so this helper cannot add a
        // second item of the same name. A test that needs two mods items has to write them out.
        for (auto& f : form)
            if (f.first == field) {
                f.second = value;
                return form;
            }
        form.append({field, value});
        return form;
    }

    QString adminCookies;
};

TEST_F(ConfAdminTest, CreationStoresModeratorsAndTheBoardHasItAtOnce)
{
    // Ann has to log in before the conference is made: only then is there a cached entry with her
    // old rights, which the creation must throw out. The check on catalog.users below relies on
    // it.
    const QString annCookies = loginCookies();
    ASSERT_TRUE(catalog.users.contains(QStringLiteral("ann")));
    const QString first = get(QStringLiteral("/~main/addconference"), adminCookies);
    EXPECT_THAT(first, Contains("<option value=\"5,Mia Moss\">Mia Moss (mia)"));
    EXPECT_THAT(first, Contains("<i>Required field</i>"));

    // The name needs escaping: the page shows its angle brackets as entities, while the catalogue
    // keeps the text as typed. The list name "Tea.Room 1" is stored as tearoom1, in lower case and
    // without the dot and the blank.
    const QString a = add({{QStringLiteral("name"), QStringLiteral("Tea <room>")},
                           {QStringLiteral("mods"), QStringLiteral("1,First1 Last1")},
                           {QStringLiteral("mods"), QStringLiteral("5,Mia Moss")},
                           {QStringLiteral("subscribe"), QStringLiteral("1")},
                           {QStringLiteral("listName"), QStringLiteral("Tea.Room 1")},
                           {QStringLiteral("attachmentSizeLimit"), QStringLiteral("1,000,000")}});
    EXPECT_THAT(a, Contains("<b>Tea &lt;room&gt;</b>"));
    const qint32 id = value(QStringLiteral("SELECT MAX(ForumID) FROM Forums")).toInt();
    ASSERT_GT(id, 0);
    // There is one row of permission 3 per moderator, with the conference id in AccessID. Both
    // mods items of the form must arrive, not just the last one.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Security WHERE PermissionID = 3 AND AccessID = ? AND UserID IN (1, 5)"), {id}), 2);
    EXPECT_EQ(count(QStringLiteral("SELECT Moderated FROM Forums WHERE ForumID = ?"), {id}), 1);
    EXPECT_EQ(value(QStringLiteral("SELECT ListName FROM Forums WHERE ForumID = ?"), {id}).toString(), QStringLiteral("tearoom1"));
    EXPECT_EQ(count(QStringLiteral("SELECT AttachmentSizeLimit FROM Forums WHERE ForumID = ?"), {id}), 1000000);

    // In the catalogue at once, visible in the board's list, and the new
    // moderator reads his rights again on his next request.
    CForum* f = catalog.board(1)->forum(id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, QStringLiteral("Tea <room>"));
    EXPECT_TRUE(f->moderated);
    // lastUser is still the administrator here, so this has to run before the next get(), which
    // replaces it with ann.
    EXPECT_EQ(catalog.board(1)->SecureForumListStr(*lastUser), QStringLiteral(" %1 ").arg(id));
    EXPECT_FALSE(catalog.users.contains(QStringLiteral("ann")));
    EXPECT_EQ(get(QStringLiteral("/~main/confedit?%1").arg(id), annCookies).left(12), QStringLiteral("HTTP/1.0 200"));
    EXPECT_THAT(folder.events(), Contains("added new conference: Tea <room>"));

    // The not-moderated choice gives no rows.
    const qint32 plain = makeConference(QStringLiteral("Plain"), {{QStringLiteral("mods"), QStringLiteral("0")}, {QStringLiteral("mods"), QStringLiteral("5,Mia Moss")}});
    // Choice 0 wins over the entry for Mia sent along with it, so neither a row nor the Moderated
    // flag is set.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Security WHERE AccessID = ? AND PermissionID = 3"), {plain}), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT Moderated FROM Forums WHERE ForumID = ?"), {plain}), 0);
}

// Creation cuts the name and the description as the edit save does, so that
// saving the untouched edit form changes neither.
TEST_F(ConfAdminTest, CreationCutsLikeTheEdit)
{
    // The name is 69 characters long and its 60th is the first x, so the expected text ends in
    // exactly one x and a cut one place off would show. The description works alike, with 300
    // characters and the border at 255.
    const QString name = QStringLiteral("N").repeated(59) + QStringLiteral("xyzzyxyzzy");
    const QString description = QStringLiteral("D").repeated(254) + QStringLiteral("x").repeated(46);
    const qint32 id = makeConference(name, {{QStringLiteral("description"), description}});
    EXPECT_EQ(value(QStringLiteral("SELECT Name FROM Forums WHERE ForumID = ?"), {id}).toString(), name.left(60));
    EXPECT_EQ(value(QStringLiteral("SELECT Description FROM Forums WHERE ForumID = ?"), {id}).toString(), description.left(255));
    EXPECT_EQ(catalog.board(1)->forum(id)->name, name.left(60));

    // Sends back what is stored, as an untouched edit form would. If creation kept more than the
    // edit does, this save would shorten texts that the user had not changed.
    const QString a = post(QStringLiteral("/~main/confeditsave?%1").arg(id),
                           with(editForm(name.left(60)), QStringLiteral("description"), description.left(255)), adminCookies);
    ASSERT_THAT(a, Contains(Saved));
    EXPECT_EQ(value(QStringLiteral("SELECT Name FROM Forums WHERE ForumID = ?"), {id}).toString(), name.left(60));
    EXPECT_EQ(value(QStringLiteral("SELECT Description FROM Forums WHERE ForumID = ?"), {id}).toString(), description.left(255));
}

TEST_F(ConfAdminTest, RefusedCreationsStoreNothing)
{
    // This conference owns the stored list name tearoom. Two cases below arrive at the same text,
    // TEAROOM by lower-casing and "Tea Room." by also losing its blank and dot.
    makeConference(QStringLiteral("First"), {{QStringLiteral("subscribe"), QStringLiteral("1")}, {QStringLiteral("listName"), QStringLiteral("tearoom")}});
    struct Case {
        const char* what;
        QList<std::pair<QString, QString>> form;
        const char* message;
    };
    const QString name = QStringLiteral("name");
    const QString sub = QStringLiteral("subscribe");
    const QString list = QStringLiteral("listName");
    // In the "empty list name" case the conference name is empty too, yet the page must speak of
    // the list name: unlike the edit save, creation goes on checking after an empty name. The
    // threshold of 20 digits does not fit even a 64-bit integer, so it must be refused and not
    // wrap to some smaller number. The NUL sits inside the name, where a C string would end after
    // "Tea".
    const std::vector<Case> cases = {
        {"empty name", {{name, QString()}}, "You must enter a Conference Name"},
        {"list name in other case", {{name, QStringLiteral("T")}, {sub, QStringLiteral("1")}, {list, QStringLiteral("TEAROOM")}}, UniqueList},
        {"same stored form", {{name, QStringLiteral("T")}, {sub, QStringLiteral("1")}, {list, QStringLiteral("Tea Room.")}}, UniqueList},
        {"empty list name", {{name, QString()}, {sub, QStringLiteral("1")}}, "You must enter a Mailing List Name"},
        {"list name not a mail name", {{name, QStringLiteral("T")}, {sub, QStringLiteral("1")}, {list, QStringLiteral("tea+room")}}, "may hold only letters, digits"},
        {"moderator not an id", {{name, QStringLiteral("T")}, {QStringLiteral("mods"), QStringLiteral("x,Someone")}}, "moderator choices"},
        {"number out of range", {{name, QStringLiteral("T")}, {QStringLiteral("archiveDays"), QStringLiteral("70000")}}, "Archive Days"},
        {"huge number", {{name, QStringLiteral("T")}, {QStringLiteral("archiveThreshold"), QStringLiteral("99999999999999999999")}}, "Archive Threshold"},
        {"NUL in the name", {{name, QStringLiteral("Tea") + QChar(0) + QStringLiteral("room")}}, ControlChars},
        {"line break in the description", {{name, QStringLiteral("T")}, {QStringLiteral("description"), QStringLiteral("a\r\nb")}}, ControlChars},
    };
    const int before = count(QStringLiteral("SELECT COUNT(*) FROM Forums"));
    for (const Case& c : cases) {
        const QString a = add(c.form);
        EXPECT_THAT(a, Contains(c.message)) << c.what;
        EXPECT_THAT(a, Contains("<< Required field")) << c.what;
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Forums")), before) << c.what;
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Security WHERE PermissionID = 3")), 0);
}

TEST_F(ConfAdminTest, OnlyTheRightUsersReachThePages)
{
    const qint32 id = makeConference(QStringLiteral("Tea"));
    const QString ann = loginCookies();
    const QString bob = loginCookies(QStringLiteral("main"), QStringLiteral("bob"));
    const QString edit = QStringLiteral("/~main/confedit?%1").arg(id);
    const QString save = QStringLiteral("/~main/confeditsave?%1").arg(id);
    // A plain member gets 204 everywhere, even with a complete form.
    for (const QString& path : {QStringLiteral("/~main/addconference"), QStringLiteral("/~main/addconference?new"), edit, save}) {
        // The form is complete, so the 204 stands for ann's missing rights and not for a bad
        // field. The two checks after the loop show that none of the posts stored anything.
        const QString a = post(path, editForm(QStringLiteral("Stolen")), ann);
        EXPECT_TRUE(a.startsWith(QStringLiteral("HTTP/1.0 204 No Response"))) << path.toStdString();
    }
    EXPECT_EQ(value(QStringLiteral("SELECT Name FROM Forums WHERE ForumID = ?"), {id}).toString(), QStringLiteral("Tea"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Forums")), 1);
    // The board's manager may; a conference of another board is not his.
    EXPECT_THAT(get(QStringLiteral("/~main/addconference"), bob), Contains("name=\"listName\""));
    EXPECT_THAT(get(edit, bob), Contains("value=\"Tea\""));
    // Bob manages board 1, and conference 21 lies on another board, so the id in the query must be
    // matched against the board in the path. An id that is no number gets the same 204, even for
    // the administrator.
    EXPECT_TRUE(get(QStringLiteral("/~main/confedit?21"), bob).startsWith(QStringLiteral("HTTP/1.0 204")));
    EXPECT_TRUE(get(QStringLiteral("/~main/confedit?abc"), adminCookies).startsWith(QStringLiteral("HTTP/1.0 204")));
}

TEST_F(ConfAdminTest, SpotFrequencyOutOfRangeWarnsAndTheRestIsSaved)
{
    // The spot settings are checked in chat mode 2; in mode 1 the values sent below would be
    // ignored and give no message.
    catalog.board(1)->chatMode = 2;
    const qint32 id = makeConference(QStringLiteral("Tea"));
    auto form = editForm(QStringLiteral("Tea ''time''"));
    form += {{QStringLiteral("chatAllowed"), QStringLiteral("1")},
             {QStringLiteral("spots"), QStringLiteral("1")},
             {QStringLiteral("chatSpotPath"), QStringLiteral("spots")},
             {QStringLiteral("chatSpotFreq"), QStringLiteral("300")}};
    const QString a = post(QStringLiteral("/~main/confeditsave?%1").arg(id), form, adminCookies);
    const qsizetype path = a.indexOf(QStringLiteral("WARNING: The Chat Spot HTML path does not exist."));
    const qsizetype freq = a.indexOf(QStringLiteral("WARNING: The Chat Spot message setting is invalid. It must be between 1 and 255."));
    const qsizetype saved = a.indexOf(QString::fromLatin1(Saved));
    // indexOf gives -1 for a missing text, so this chain fails when a message is absent as well as
    // when the order is wrong: path warning, frequency warning, then the saved line.
    EXPECT_TRUE(path > 0 && freq > path && saved > freq) << a.toStdString();
    EXPECT_THAT(a, Contains("value=\"300\""));
    EXPECT_THAT(a, Contains("value=\"Tea &#39;time&#39;\""));

    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT * FROM Forums WHERE ForumID = ?"), {id});
    ASSERT_TRUE(rs && !rs->eof());
    EXPECT_EQ(rs->Field(QStringLiteral("Name")).toString(), QStringLiteral("Tea 'time'"));
    // The 300 was left out of the update, so the 10 the conference had before is still there,
    // although the page shows 300 again. The missing folder is only a warning, and its path is
    // stored.
    EXPECT_EQ(rs->Field(QStringLiteral("ChatSpotFreq")).toInt(), 10);
    EXPECT_EQ(rs->Field(QStringLiteral("ChatSpotMode")).toInt(), 1);
    EXPECT_EQ(rs->Field(QStringLiteral("ChatSpotPath")).toString(), QStringLiteral("spots"));
    EXPECT_EQ(rs->Field(QStringLiteral("AttachmentSizeLimit")).toInt(), 1000000);
    // A ticked autoVerify is stored as -1 but Chat as 1, so code reading such columns has to
    // compare with 0 and not look for 1.
    EXPECT_EQ(rs->Field(QStringLiteral("AutoVerify")).toInt(), -1);
    EXPECT_EQ(rs->Field(QStringLiteral("Chat")).toInt(), 1);
    const CForum* f = catalog.board(1)->forum(id);
    EXPECT_EQ(f->name, QStringLiteral("Tea 'time'"));
    EXPECT_EQ(f->chatSpotFreq, 10);
    EXPECT_EQ(f->chatSpotMode, 1);

    // An existing folder inside HTML/ and a frequency in range: no warning.
    QDir(root).mkpath(QStringLiteral("HTML/spots"));
    const QString b = post(QStringLiteral("/~main/confeditsave?%1").arg(id), with(form, QStringLiteral("chatSpotFreq"), QStringLiteral("25")),
                           adminCookies);
    EXPECT_THAT(b, Not(Contains("WARNING")));
    EXPECT_EQ(count(QStringLiteral("SELECT ChatSpotFreq FROM Forums WHERE ForumID = ?"), {id}), 25);
}

TEST_F(ConfAdminTest, ModeratorChangesTakeEffectOnTheNextRequest)
{
    const qint32 id = makeConference(QStringLiteral("Tea"), {{QStringLiteral("mods"), QStringLiteral("5,Mia Moss")}});
    const QString mia = loginCookies(QStringLiteral("main"), QStringLiteral("mia"));
    const QString ann = loginCookies();
    const QString edit = QStringLiteral("/~main/confedit?%1").arg(id);
    const QString form = get(edit, mia);
    EXPECT_THAT(form, Contains("<option value=\"0\">NOT Moderated\r\n"));
    EXPECT_THAT(form, Contains("<option value=\"5,Mia Moss\" selected>Mia Moss (mia)"));
    EXPECT_TRUE(get(edit, ann).startsWith(QStringLiteral("HTTP/1.0 204")));

    // The administrator hands the conference from mia to ann.
    const QString a = post(QStringLiteral("/~main/confeditsave?%1").arg(id),
                           with(editForm(QStringLiteral("Tea")), QStringLiteral("mods"), QStringLiteral("1,First1 Last1")),
                           adminCookies);
    EXPECT_THAT(a, Contains(Saved));
    // Mia and ann both logged in before this save and go on using their old cookies. Rights have
    // to be read again without a new login, for the one who lost them as well as for the one who
    // gained them.
    EXPECT_TRUE(get(edit, mia).startsWith(QStringLiteral("HTTP/1.0 204")));
    EXPECT_THAT(get(edit, ann), Contains("<option value=\"1,First1 Last1\" selected>"));

    // Not moderated: every row goes, the flag stays.
    post(QStringLiteral("/~main/confeditsave?%1").arg(id), with(editForm(QStringLiteral("Tea")), QStringLiteral("mods"), QStringLiteral("0")),
         adminCookies);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Security WHERE PermissionID = 3")), 0);
    // The flag outlives the rows, so the form has to take its selection from the Security rows:
    // with Moderated at 1 and no row left it still selects "NOT Moderated".
    EXPECT_EQ(count(QStringLiteral("SELECT Moderated FROM Forums WHERE ForumID = ?"), {id}), 1);
    EXPECT_THAT(get(edit, adminCookies), Contains("<option selected value=\"0\">NOT Moderated"));
}

TEST_F(ConfAdminTest, ABadFieldLeavesTheConferenceAsItWas)
{
    catalog.board(1)->chatMode = 2;
    makeConference(QStringLiteral("Other"), {{QStringLiteral("subscribe"), QStringLiteral("1")}, {QStringLiteral("listName"), QStringLiteral("taken")}});
    const qint32 id = makeConference(QStringLiteral("Tea"), {{QStringLiteral("mods"), QStringLiteral("5,Mia Moss")}});
    const QString save = QStringLiteral("/~main/confeditsave?%1").arg(id);
    // The base form also renames the conference and hands it from mia to ann. Had a save written
    // anything before it met the bad field, the name, the moderator row or the catalogue entry
    // checked below would show it.
    const auto base = with(editForm(QStringLiteral("Renamed")), QStringLiteral("mods"), QStringLiteral("1,First1 Last1"));
    struct Case {
        const char* field;
        const char* value;
        const char* message;
    };
    // "TAKEN" clashes because the name is compared in its stored lower-case form, even though
    // subscribe is not ticked. The size limit has ten digits and is more than 32 bits can hold
    // once the commas are gone. A tab counts as a control character just like \x01; that escape
    // ends before the t only because t is no hex digit, and a word starting with a to f would be
    // drawn into it.
    const std::vector<Case> cases = {
        {"archiveThreshold", "", "Archive Threshold"},
        {"archiveThreshold", "lots", "Archive Threshold"},
        {"archiveDays", "40000", "Archive Days"},
        {"attachmentSizeLimit", "9,999,999,999", "size limit per file"},
        {"listName", "TAKEN", UniqueList},
        {"listName", "tea+room", "may hold only letters, digits"},
        {"chatSpotPath", "../bin", "inside the HTML folder"},
        {"chatSpotPath", "/etc", "inside the HTML folder"},
        {"spots", "999", "Chat Spot setting"},
        {"mods", "abc", "moderator choices"},
        {"description", "About\ttea", ControlChars},
        {"description", "About\x01tea", ControlChars},
    };
    for (const Case& c : cases) {
        const QString a = post(save, with(base, QString::fromLatin1(c.field), QString::fromLatin1(c.value)), adminCookies);
        EXPECT_THAT(a, Contains(c.message)) << c.field << "=" << c.value;
        EXPECT_THAT(a, Not(Contains(Saved))) << c.field;
        EXPECT_THAT(a, Contains("value=\"Renamed\"")) << c.field;
        EXPECT_EQ(value(QStringLiteral("SELECT Name FROM Forums WHERE ForumID = ?"), {id}).toString(), QStringLiteral("Tea")) << c.field;
        EXPECT_EQ(value(QStringLiteral("SELECT UserID FROM Security WHERE PermissionID = 3 AND AccessID = ?"), {id}).toInt(), 5) << c.field;
        EXPECT_EQ(catalog.board(1)->forum(id)->name, QStringLiteral("Tea")) << c.field;
    }
    // The taken list name shows the conference's own stored one.
    EXPECT_THAT(post(save, with(with(base, QStringLiteral("listName"), QStringLiteral("taken")), QStringLiteral("subscribe"), QStringLiteral("1")),
                     adminCookies),
                Contains("name=\"listName\" type=\"text\" size=\"20\" maxlength=\"20\" value=\"\""));
    // An empty name: the name message and nothing else checked.
    EXPECT_THAT(post(save, with(base, QStringLiteral("name"), QString()), adminCookies), Contains("You must enter a Conference Name"));
}

TEST_F(ConfAdminTest, RenamingTheChannelMovesItOnTheChatServer)
{
    QStringList queries;
    SetChatLink(std::make_unique<RecordingChatLink>(queries));
    InstallConfRoomChannels();
    ChatServerStarted = true;
    catalog.board(1)->chatMode = 1;
    // Gives the first item, the channel name, of each logged query with that number; here 56
    // registers a channel and 57 drops one. The blank in the prefix keeps 56 from matching a
    // longer number.
    const auto channels = [&](const char* number) {
        QStringList out;
        for (const QString& q : queries)
            if (q.startsWith(QLatin1String(number) + QLatin1Char(' ')))
                out << q.section(QLatin1Char(' '), 1, 1);
        return out;
    };

    // Chat on without a channel is refused; with one, the new conference's
    // channel is registered as the board loads its conferences again.
    EXPECT_THAT(add({{QStringLiteral("name"), QStringLiteral("Tea")}, {QStringLiteral("chat"), QStringLiteral("1")}}),
                Contains("You must enter a Chat Channel Name"));
    const qint32 id = makeConference(QStringLiteral("Tea"), {{QStringLiteral("chat"), QStringLiteral("1")}, {QStringLiteral("chatChannel"), QStringLiteral("Tea Time")}});
    // Creation drops the blank but keeps the capitals, so "Tea Time" becomes TeaTime, and the chat
    // server gets it with a # in front. The edit save lower-cases as well, as "Coffee" shows
    // below.
    EXPECT_EQ(channels("56"), QStringList{QStringLiteral("#TeaTime")});

    queries.clear();
    // This form has no chatChannel on purpose: two posts add one, and the last sends the form as
    // it is to get the refusal that chat mode 1 calls for.
    auto form = with(editForm(QStringLiteral("Tea")), QStringLiteral("chatAllowed"), QStringLiteral("1"));
    const QString a = post(QStringLiteral("/~main/confeditsave?%1").arg(id), with(form, QStringLiteral("chatChannel"), QStringLiteral("Coffee")),
                           adminCookies);
    EXPECT_THAT(a, Contains(Saved));
    EXPECT_THAT(a, Contains("value=\"coffee\""));
    // The drop must name the channel as it was before the save, so the old name has to be known
    // after the new one is stored. Otherwise #TeaTime would stay registered next to #coffee.
    EXPECT_EQ(channels("57"), QStringList{QStringLiteral("#TeaTime")});
    EXPECT_EQ(channels("56"), QStringList{QStringLiteral("#coffee")});
    EXPECT_EQ(value(QStringLiteral("SELECT ChatChannel FROM Forums WHERE ForumID = ?"), {id}).toString(), QStringLiteral("coffee"));

    // Saving under the same name drops nothing.
    queries.clear();
    post(QStringLiteral("/~main/confeditsave?%1").arg(id), with(form, QStringLiteral("chatChannel"), QStringLiteral("coffee")), adminCookies);
    EXPECT_TRUE(channels("57").isEmpty());
    EXPECT_THAT(post(QStringLiteral("/~main/confeditsave?%1").arg(id), form, adminCookies), Contains("You must enter a Chat Channel Name"));

    // The chat state set above is undone by hand, and the link must be gone before the test
    // returns because it refers to the local queries. The checks above are all EXPECT; a failing
    // ASSERT would return early and skip these lines.
    ChatServerStarted = false;
    SetChatChannels(nullptr);
    SetChatLink(nullptr);
}

TEST_F(ConfAdminTest, FirstConferenceOfAFreshInstallation)
{
    // Only on a board 1 that exists.
    EXPECT_EQ(CreateFirstConference(2), 0);
    // The function goes by the Boards table: the board 1 that the other tests use from the
    // catalogue was not enough for the call above, which returned 0.
    db.Execute(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name) VALUES (1, 'main', 'Main')"));
    const qint32 id = CreateFirstConference(2);
    ASSERT_GT(id, 0);
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT * FROM Forums WHERE ForumID = ?"), {id});
    ASSERT_TRUE(rs && !rs->eof());
    EXPECT_EQ(rs->Field(QStringLiteral("Name")).toString(), QStringLiteral("General"));
    EXPECT_EQ(rs->Field(QStringLiteral("ListName")).toString(), QStringLiteral("general"));
    EXPECT_EQ(rs->Field(QStringLiteral("BoardID")).toInt(), 1);
    EXPECT_NE(rs->Field(QStringLiteral("AutoVerify")).toInt(), 0);
    // Only once: a board with a conference gets no second one.
    EXPECT_EQ(CreateFirstConference(2), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Forums")), 1);
}

}   // namespace
