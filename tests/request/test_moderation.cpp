// Deleting and approving messages, the conference archive and the search
// pages through the request engine.
#include "RequestFixture.h"

#include "server/data/Message.h"
#include "server/request/moderation/Moderation.h"

#include <QRegularExpression>

namespace {

using ::testing::Not;

// Gives the file's text as UTF-8, or an empty string when it cannot be opened. A check that
// something is absent would pass on that empty string, so pair it with a check that something is
// present.
QString readAll(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

using Form = QList<std::pair<QString, QString>>;

// Board 1 "main" with conferences 11 (open), 12 (open) and 13 (private,
// nobody admitted); ann (#1) writes, bob (#3) moderates 11, admin (#2)
// administers the system.
class ModerationTest : public RequestTest {
protected:
    // Prepares templates, folders, rights and conferences before it logs the four users in; the
    // logins come last because carl's account has to exist first.
    void SetUp() override
    {
        RequestTest::SetUp();
        // These are the program's own templates, copied from the source tree, so the sentences the
        // tests look for, such as "Delete this message?", can come from those files and change
        // with them.
        for (const char* name : {"MSGDELETE", "CONFARCHIVE", "MSGVIEW", "MSGSEARCH", "MSGSEARCHED", "MSGTODAY", "READ",
                                 "POSTMSG-F", "GUEST"})
            writeTemplate(QString::fromLatin1(name) + QStringLiteral(".HTML"),
                          readAll(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/") + QString::fromLatin1(name) + QStringLiteral(".HTML")));
        // MessagePath is a global. It points into this test's own folder while the test runs, and
        // TearDown puts the saved value back.
        savedPath = MessagePath;
        MessagePath = root + QStringLiteral("/confs/");
        QDir(root).mkpath(QStringLiteral("logs"));

        // This row makes bob (#3) moderator of conference 11; there is none for 12 or 13, so he is
        // refused there.
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (3, 3, 11)")), 0);
        CBoard* main = catalog.board(1);
        for (int id : {11, 12, 13}) {
            ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (?, 1, ?, 1, 2)"),
                                 {id, QStringLiteral("Talk %1").arg(id)}),
                      0);
            // The fixture's catalogue already holds conference 11, so it needs just the database
            // row above.
            if (id == 11)
                continue;
            auto f = std::make_shared<CForum>();
            f->forumId = id;
            f->boardId = 1;
            // The angle brackets let the search form test see whether conference names are
            // escaped.
            f->name = id == 12 ? QStringLiteral("Talk <12>") : QStringLiteral("Secret");
            f->isPrivate = id == 13;
            main->forums.add(QString::number(id), f);
        }
        // Collects list mail instead of sending it and reports success. The handler captures the
        // fixture, so it must be removed before the fixture goes.
        SetListMailHandler([this](const ListMail& m) { mails.push_back(m); return true; });
        // Carl is the member with no special right: he writes none of the messages and moderates
        // nothing, so refusals to him rest on nothing else.
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, BoardID, Layout) "
                                            "VALUES (5, 'carl', 'Carl', 'C', ?, 1, 0)"),
                             {*secretHash}),
                  0);
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Board_User (BoardID, UserID) VALUES (1, 5)")), 0);
        carl = member("carl");
        ann = member("ann");
        bob = member("bob");
        admin = member("admin");
    }
    // Undoes SetUp in reverse: the handler and the global path go first, the base's own cleanup
    // last.
    void TearDown() override
    {
        SetListMailHandler(nullptr);
        MessagePath = savedPath;
        RequestTest::TearDown();
    }

    // Runs one request through the engine and returns its page. The part of the target after "?"
    // becomes QUERY_STRING and the part before it the path. If the request hands work off, send()
    // waits for the continuation unless waitForAnswers is false; then the text returned is not the
    // final page, and the caller waits on req and calls answer() itself.
    QString send(const QString& method, const QString& target, const Form& form, const QString& cookie,
                 const QString& origin = QString())
    {
        const qsizetype mark = target.indexOf(QLatin1Char('?'));
        // Each call replaces the request and its web side, so nothing of an earlier request
        // carries over; a test that looks at req sees the latest one.
        req = std::make_unique<CGI>();
        web = SimpleWebRequest();
        web.cgiVariables.insert(QStringLiteral("REMOTE_ADDR"), QStringLiteral("10.0.0.9"));
        web.cgiVariables.insert(QStringLiteral("REQUEST_METHOD"), method);
        if (mark >= 0)
            web.cgiVariables.insert(QStringLiteral("QUERY_STRING"), target.mid(mark + 1));
        web.headers.insert(QStringLiteral("COOKIE"), cookie);
        // With no origin given the header is left out altogether, which is not the same as sending
        // it empty.
        if (!origin.isEmpty())
            web.headers.insert(QStringLiteral("ORIGIN"), origin);
        web.formItems = form;
        WebServerActive = true;
        req->handOffs = handOffs;
        InitializeInternal(*req, web, mark >= 0 ? target.left(mark) : target);
        StartInternal(*req);
        // Taken before the wait below, because the tree may be loaded by the time the continuation
        // has run.
        waitedWithoutTree = req->waiting() && !catalog.board(1)->forum(11)->msgsLoaded;
        // A search in bodies is made on a worker thread.
        if (req->waiting() && waitForAnswers) {
            EXPECT_TRUE(waitForContinuation(req));
        }
        return answer();
    }
    // Whether send() waits for the answer of a request that handed work off.
    bool waitForAnswers = true;
    // Whether the last request waited while conference 11's tree was not loaded.
    bool waitedWithoutTree = false;
    // The shorthand for links and query strings; the form is empty.
    QString get(const QString& target, const QString& cookie) { return send(QStringLiteral("GET"), target, {}, cookie); }
    QString post(const QString& target, const QString& cookie, const Form& form = {}, const QString& origin = QString())
    {
        return send(QStringLiteral("POST"), target, form, cookie, origin);
    }
    // Logs the user in on "main" and adds the board cookie, so that targets without "/~main", such
    // as "/delete?...", are answered for board 1.
    QString member(const char* login)
    {
        return loginCookies(QStringLiteral("main"), QString::fromLatin1(login)) + QStringLiteral("; PX-BoardId=1");
    }
    // Writes the row and the body file and returns the new id. The tree in memory does not learn
    // of it, so call reload() once the messages are in place. With verified false the message
    // waits for a moderator; parent 0 makes it a topic.
    qint32 addMessage(qint32 forumId, qint32 userId, const QString& subject, const QString& body, bool verified = true,
                      qint32 parent = 0, bool anonymous = false)
    {
        const qint32 id = qint32(db.Insert(QStringLiteral("INSERT INTO Messages (ForumID, UserID, Subject, Verified, ParentMsgId, "
                                                          "Anonymous) VALUES (?, ?, ?, ?, ?, ?)"),
                                           {forumId, userId, subject, verified ? 1 : 0, parent, anonymous ? 1 : 0},
                                           QStringLiteral("MsgID")));
        EXPECT_GT(id, 0);
        // The body lies in a file named by conference and id, so it can be written only once the
        // insert has given the id.
        EXPECT_TRUE(CMessage::WriteBodyFile(forumId, id, body));
        return id;
    }
    // Loads the trees again after rows were written behind their back.
    void reload()
    {
        // This covers board 1's conferences, which are the ones the tests here write messages to.
        for (const auto& entry : catalog.board(1)->forums)
            entry.value->LoadMsgs(false);
    }
    // The first column of the first row as a number. It is -1 when there is no row or no
    // recordset, so a failed query cannot pass for an expected count of 0.
    int count(const QString& sql, const QVariantList& params = {})
    {
        RecordsetPtr rs = db.OpenRecordset(sql, params);
        return rs && !rs->eof() ? rs->Field(0).toInt() : -1;
    }
    // The same for the archive database. The condition is put into the statement as text; values
    // belong in params.
    int archived(const QString& where, const QVariantList& params = {})
    {
        RecordsetPtr rs = db.ArchiveRecordset(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE ") + where, params);
        return rs && !rs->eof() ? rs->Field(0).toInt() : -1;
    }
    QString bodyPath(qint32 forumId, qint32 msgId) { return CMessage::BodyFilePath(forumId, msgId); }
    // The engine's refusals in these tests are a bare 204 answer, so the start of the status line
    // is enough to tell.
    static bool is204(const QString& page) { return page.startsWith(QLatin1String("HTTP/1.0 204")); }
    // The href of the "Next..." link, without the script name ("px").
    static QString nextLink(const QString& page)
    {
        static const QRegularExpression re(QStringLiteral("href=\"px(/[^\"]*)\">Next\\.\\.\\.</a>"));
        // Without a match the captured text is empty, which the tests read as "no further page".
        // The ampersands are turned back so that the link can be passed to get() as a browser
        // would follow it.
        return re.match(page).captured(1).replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    }
    // Result rows: links to a message (the next-page row has none).
    static int rowsShown(const QString& page)
    {
        // The digit after "/read?" is what marks a link to a message, so other links to the read
        // page do not count.
        static const QRegularExpression re(QStringLiteral("/read\\?\\d"));
        int n = 0;
        for (auto it = re.globalMatch(page); it.hasNext(); it.next())
            ++n;
        return n;
    }

    // Cookie strings ready for send(), one for each user, filled at the end of SetUp.
    QString ann, bob, admin, carl;
    // The list copies caught by the handler, in the order they were sent.
    std::vector<ListMail> mails;
    QString savedPath;
};

TEST_F(ModerationTest, ConfirmationOnlyForTheAuthorAndModerators)
{
    const qint32 id = addMessage(11, 1, QStringLiteral("<b>Hi</b> & bye"), QStringLiteral("text"));
    const qint32 other = addMessage(12, 1, QStringLiteral("Elsewhere"), QStringLiteral("text"));
    reload();
    // The query names the message and its conference as "id,conference".
    const QString q = QString::number(id) + QStringLiteral(",11");

    const QString page = get(QStringLiteral("/delete?") + q, ann);
    // The subject appears as text: its tags and ampersand are escaped.
    EXPECT_THAT(page, Contains("&lt;b&gt;Hi&lt;/b&gt; &amp; bye"));
    EXPECT_THAT(page, Contains("deletemsgyes?" + q.toStdString()));
    EXPECT_THAT(get(QStringLiteral("/delete?") + q, bob), Contains("Delete this message?"));   // moderator of 11
    // bob moderates 11 only; a conference of another board or none, and
    // ids that are not plain digits, are refused.
    for (const QString& query : {QString::number(other) + QStringLiteral(",12"), QStringLiteral("%1,21").arg(id),
                                 QStringLiteral("%1,99").arg(id), QStringLiteral("+%1,11").arg(id), QStringLiteral("x,11"),
                                 QString::number(id)})
        EXPECT_TRUE(is204(get(QStringLiteral("/delete?") + query, bob))) << query.toStdString();
    // A message the conference no longer holds: the not-found block, id filled in.
    EXPECT_THAT(get(QStringLiteral("/delete?999,11"), bob), Contains("Message #999 is no longer"));
}

// A message the user may not see (in a private conference he is not
// admitted to, or waiting for a moderator) is answered as an id that is
// nowhere, on the confirmation and on the deletion alike: the same bytes
// but for the id, so that no id can be told from a missing one.
TEST_F(ModerationTest, AMessageTheUserMayNotSeeIsAnsweredAsOneThatIsNowhere)
{
    // Not verified, so other members cannot see it until a moderator approves it.
    const qint32 waiting = addMessage(11, 1, QStringLiteral("Waiting"), QStringLiteral("text"), false);
    const qint32 secret = addMessage(13, 1, QStringLiteral("Secret plan"), QStringLiteral("text"));
    const qint32 missing = secret + 1;   // as many digits, so that the answers may be compared whole
    ASSERT_EQ(QString::number(missing).size(), QString::number(secret).size());
    reload();
    // Puts the missing id in place of the real one, so that two pages can be compared byte for
    // byte. The space after the number keeps a longer number that starts with the same digits from
    // being changed.
    const auto asMissing = [&](QString page, qint32 id) {
        return page.replace(QStringLiteral("#%1 ").arg(id), QStringLiteral("#%1 ").arg(missing));
    };
    struct Case {
        const char* what;
        QString cookie;
        qint32 id;
        int forum;
    };
    // Writing the message does not help ann in the private conference, and moderating 11 does not
    // help bob in 13.
    const Case cases[] = {
        {"a private conference's message, to a member", carl, secret, 13},
        {"a private conference's message, to its moderator elsewhere", bob, secret, 13},
        {"a private conference's message, to its author who is not admitted", ann, secret, 13},
        {"a waiting message, to a member", carl, waiting, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString query = QStringLiteral("%1,%2").arg(c.id).arg(c.forum);
        const QString none = QStringLiteral("%1,%2").arg(missing).arg(c.forum);
        // The answer for the missing id is fetched with the same cookie and conference, so the
        // message id is the one thing that differs between the two requests.
        const QString nowhere = get(QStringLiteral("/delete?") + none, c.cookie);
        EXPECT_THAT(nowhere, Contains(QStringLiteral("Message #%1 is no longer").arg(missing).toStdString()));
        EXPECT_EQ(asMissing(get(QStringLiteral("/delete?") + query, c.cookie), c.id), nowhere);
        // The same comparison for the POST that would delete. Equal pages do not prove that
        // nothing happened, hence the row count after it.
        EXPECT_EQ(asMissing(post(QStringLiteral("/deletemsgyes?") + query, c.cookie), c.id),
                  post(QStringLiteral("/deletemsgyes?") + none, c.cookie));
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE MsgID = ?"), {c.id}), 1);
    }
    // Those who see them are asked to confirm as before.
    EXPECT_THAT(get(QStringLiteral("/delete?%1,13").arg(secret), admin), Contains("Delete this message?"));
    // The waiting message is in conference 11, so its moderator bob sees it; ann, next, sees it as
    // its author.
    EXPECT_THAT(get(QStringLiteral("/delete?%1,11").arg(waiting), bob), Contains("Delete this message?"));
    EXPECT_THAT(get(QStringLiteral("/delete?%1,11").arg(waiting), ann), Contains("Delete this message?"));
}

TEST_F(ModerationTest, DeletionNeedsAPostFromThisServerAndArchivesTheMessage)
{
    // Two messages, so that the first deletion leaves a neighbour to show and the second empties
    // the conference.
    const qint32 first = addMessage(11, 1, QStringLiteral("First"), QStringLiteral("<p>first body</p>"));
    const qint32 second = addMessage(11, 1, QStringLiteral("Second"), QStringLiteral("<p>second body</p>"));
    reload();
    const QString target = QStringLiteral("/deletemsgyes?%1,11").arg(first);

    // A plain link must not delete, so the GET is refused even for the author.
    EXPECT_TRUE(is204(get(target, ann)));
    // The right user and method, but the Origin header names another server.
    EXPECT_TRUE(is204(post(target, ann, {}, QStringLiteral("http://evil.example"))));
    EXPECT_TRUE(is204(post(target, carl)));   // neither author nor moderator
    // After the three refusals the row is still there, so the deletion checked below is the work
    // of the next POST.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE MsgID = ?"), {first}), 1);

    const QString page = post(target, ann);
    // A deletion has to reach four places: the row goes, the body file goes, the archive gets a
    // copy with the body, and the tree in memory forgets the id.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE MsgID = ?"), {first}), 0);
    EXPECT_FALSE(QFileInfo::exists(bodyPath(11, first)));
    EXPECT_EQ(archived(QStringLiteral("MsgId = ? AND Body LIKE '%first body%'"), {first}), 1);
    EXPECT_THAT(page, Contains("second body"));   // the neighbour is shown
    EXPECT_FALSE(catalog.board(1)->forum(11)->MsgExists(first));

    // Gone meanwhile: the not-found block, nothing else happens.
    EXPECT_THAT(post(target, ann), Contains("is no longer in this conference"));

    // The last message: the topic tree without frames, the new-topic form with them.
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Users SET Layout = 1 WHERE UserID = 1")), 0);
    // The layout was changed by SQL behind the catalogue's back, so the cached users are dropped
    // and ann logs in again to have it read afresh.
    catalog.users.clear();
    const QString framed = member("ann");
    // With this message gone the conference is empty and has no neighbour left to show, so the
    // page is the form for a new topic.
    const QString last = post(QStringLiteral("/deletemsgyes?%1,11").arg(second), framed);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE ForumID = 11")), 0);
    EXPECT_THAT(last, Contains("Start a new topic"));
}

TEST_F(ModerationTest, FailedDeletionChangesNothingAndSaysSo)
{
    const qint32 id = addMessage(11, 1, QStringLiteral("Stays"), QStringLiteral("stays text"));
    reload();
    // The database refuses to delete the row after the archive copy was made.
    ASSERT_EQ(db.Execute(QStringLiteral("CREATE TRIGGER NoDelete BEFORE DELETE ON Messages BEGIN SELECT RAISE(ABORT, 'refused'); END")), 0);
    const QString page = post(QStringLiteral("/deletemsgyes?%1,11").arg(id), ann);
    // The user is told with a 500 page, and every store is as before: row, body file and tree
    // still hold the message, and no archive copy remains.
    EXPECT_THAT(page, Contains("500"));
    EXPECT_THAT(page, Contains(QStringLiteral("Message #%1 could not be deleted").arg(id).toStdString()));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE MsgID = ?"), {id}), 1);
    EXPECT_TRUE(QFileInfo::exists(bodyPath(11, id)));
    EXPECT_EQ(archived(QStringLiteral("MsgId = ?"), {id}), 0);
    EXPECT_TRUE(catalog.board(1)->forum(11)->MsgExists(id));
}

TEST_F(ModerationTest, ApprovalByModeratorsOnceWithOneListCopy)
{
    // Both messages wait for approval; the second one is for the "xy" form of the request.
    const qint32 waiting = addMessage(11, 1, QStringLiteral("Waiting"), QStringLiteral("please approve"), false);
    const qint32 other = addMessage(11, 1, QStringLiteral("Other"), QStringLiteral("later"), false);
    reload();
    const QString q = QString::number(waiting) + QStringLiteral(",11");

    EXPECT_TRUE(is204(post(QStringLiteral("/verify?") + q, ann)));    // the author has no say
    EXPECT_TRUE(is204(get(QStringLiteral("/verify?") + q, bob)));     // a link or an image cannot approve
    EXPECT_TRUE(is204(post(QStringLiteral("/verify?X") + q, bob)));   // upper case is no prefix
    EXPECT_TRUE(is204(post(QStringLiteral("/verify?Y") + q, bob)));
    EXPECT_TRUE(is204(post(QStringLiteral("/verify?999,11"), bob)));
    // None of the refused requests sent a copy to the list, so the mails counted from here on come
    // from the approvals below.
    EXPECT_TRUE(mails.empty());

    // A lower-case "x" before the id is accepted where the upper-case letters were refused.
    EXPECT_FALSE(is204(post(QStringLiteral("/verify?x") + q, bob)));
    EXPECT_EQ(count(QStringLiteral("SELECT Verified FROM Messages WHERE MsgID = ?"), {waiting}), 1);
    post(QStringLiteral("/verify?") + q, bob);   // approved already: no second copy
    // An ASSERT, because the next line reads the first mail and must not run on an empty vector.
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].msgId, waiting);

    // "y" and "xy" go back to the today list.
    EXPECT_THAT(post(QStringLiteral("/verify?xy%1,11").arg(other), bob), Contains("Today's messages"));
    // Approving the second message adds one mail to the one already there.
    EXPECT_EQ(mails.size(), 2u);
}

TEST_F(ModerationTest, AConferenceNotLoadedYetIsLoadedBesideTheLoopFirst)
{
    const qint32 shown = addMessage(11, 1, QStringLiteral("Shown"), QStringLiteral("shown text"));
    const qint32 waiting = addMessage(11, 1, QStringLiteral("Waiting"), QStringLiteral("please approve"), false);
    const qint32 doomed = addMessage(11, 1, QStringLiteral("Doomed"), QStringLiteral("doomed text"));
    const qint32 archivedId = addMessage(11, 1, QStringLiteral("Put away"), QStringLiteral("put away text"));
    reload();
    // Deleted while the tree is still loaded, so that the archive holds a message for the
    // retrieval case.
    post(QStringLiteral("/deletemsgyes?%1,11").arg(archivedId), ann);
    ASSERT_EQ(archived(QStringLiteral("MsgId = ?"), {archivedId}), 1);
    CForum& forum = *catalog.board(1)->forum(11);
    // Counts by subject and not by id, because a retrieved message comes back under a new id.
    auto stored = [&](const char* subject) { return count(QStringLiteral("SELECT COUNT(*) FROM Messages WHERE Subject = ?"), {QString::fromLatin1(subject)}); };

    // One action that needs the tree: how to run it, a text its page must show, and a check of
    // what it left behind. The cases run in the order listed and share their data; the approval,
    // for one, expects to have sent the only mail.
    struct Case {
        const char* name;
        std::function<QString()> run;
        const char* shows;
        std::function<bool()> done;
    } cases[] = {
        {"delete form", [&] { return get(QStringLiteral("/delete?%1,11").arg(shown), bob); }, "Delete this message?",
         [&] { return forum.MsgExists(shown); }},
        {"approval", [&] { return post(QStringLiteral("/verify?x%1,11").arg(waiting), bob); }, "HTTP/1.0 200",
         [&] { return count(QStringLiteral("SELECT Verified FROM Messages WHERE MsgID = ?"), {waiting}) == 1 && mails.size() == 1; }},
        {"deletion", [&] { return post(QStringLiteral("/deletemsgyes?%1,11").arg(doomed), ann); }, "HTTP/1.0 200",
         [&] { return stored("Doomed") == 0 && !forum.MsgExists(doomed) && forum.MsgExists(shown); }},
        {"retrieval", [&] { return post(QStringLiteral("/retrieve?%1").arg(archivedId), bob); }, "retrieved.",
         [&] { return stored("Put away") == 1 && archived(QStringLiteral("MsgId = ?"), {archivedId}) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Marks the tree as not loaded before each case, since the case before has loaded it
        // again.
        forum.msgsLoaded = false;
        const QString page = c.run();
        // The request has to give way while the tree is missing and finish afterwards with the
        // tree in place, which the next line checks.
        EXPECT_TRUE(waitedWithoutTree);
        EXPECT_TRUE(forum.msgsLoaded);
        EXPECT_THAT(page, Contains(c.shows));
        // The action must have been carried out once the tree was there; a good page alone would
        // not show that.
        EXPECT_TRUE(c.done());
    }
    // The retrieved message is in the tree that was loaded for it.
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT MsgID FROM Messages WHERE Subject = 'Put away'"));
    ASSERT_TRUE(rs && !rs->eof());
    // The message came back under a new id, which is read from the database and then looked up in
    // the tree.
    EXPECT_TRUE(forum.MsgExists(rs->Field(0).toInt()));
}

TEST_F(ModerationTest, ArchiveListForModeratorsNewestFirstWithExcerpts)
{
    // Eighty characters is the limit of an excerpt: a body of 80 is shown whole, one of 81 is cut
    // to 80 and gets "...".
    const QString eighty(80, QLatin1Char('e'));
    struct Case {
        QString body;
        QString excerpt;
    };
    // Besides the limit: "abcd" is too short and gives a blank cell, tags between paragraphs
    // become a space, and markup written as text stays escaped.
    const std::vector<Case> cases = {
        {eighty, eighty},
        {eighty + QLatin1Char('f'), eighty + QStringLiteral("...")},
        {QStringLiteral("abcd"), QStringLiteral("&nbsp;")},
        {QStringLiteral("<p>one</p><p>&lt;b&gt;two</p>"), QStringLiteral("one &lt;b&gt;two")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Moderation::ArchiveExcerpt(c.body), c.excerpt) << c.body.toStdString();

    const qint32 older = addMessage(11, 1, QStringLiteral("Older"), QStringLiteral("older text"));
    // Posted anonymously, so the list has to show "Anonymous" for this one and ann's real name for
    // the other.
    const qint32 newer = addMessage(11, 1, QStringLiteral("<i>Newer</i>"), QStringLiteral("newer text"), true, 0, true);
    reload();
    post(QStringLiteral("/deletemsgyes?%1,11").arg(older), ann);
    // One second apart, so that the order does not rest on the ids alone.
    db.ArchiveExecute(QStringLiteral("UPDATE Messages SET DeletedDate = '2001-01-01 10:00:00' WHERE MsgId = ?"), {older});
    post(QStringLiteral("/deletemsgyes?%1,11").arg(newer), ann);

    // Ann may delete her own message but not look into the archive; that takes a moderator of the
    // conference.
    EXPECT_TRUE(is204(get(QStringLiteral("/archive?11"), ann)));
    EXPECT_TRUE(is204(get(QStringLiteral("/archive?12"), bob)));     // not his conference
    EXPECT_TRUE(is204(get(QStringLiteral("/archive?21"), admin)));   // another board's
    const QString page = get(QStringLiteral("/archive?11"), bob);
    const qsizetype n = page.indexOf(QStringLiteral("&lt;i&gt;Newer&lt;/i&gt;"));
    const qsizetype o = page.indexOf(QStringLiteral(">Older<"));
    // A missing subject gives -1. That would pass the comparison below if it were the first one,
    // so it is ruled out here; a missing second subject fails the comparison by itself.
    ASSERT_GE(n, 0);
    EXPECT_LT(n, o);
    EXPECT_THAT(page, Contains("Anonymous"));
    EXPECT_THAT(page, Contains("First1 Last1"));
    EXPECT_THAT(get(QStringLiteral("/archive?12"), admin), Contains("No archived messages found."));
}

TEST_F(ModerationTest, ArchivedMessageViewedAndPutBackAsATopic)
{
    const qint32 topic = addMessage(11, 1, QStringLiteral("Topic"), QStringLiteral("topic text"));
    // A reply with a script in its body: the view must drop the script, and the return from the
    // archive must drop the thread.
    const qint32 reply = addMessage(11, 1, QStringLiteral("Reply"), QStringLiteral("<p>reply</p><script>alert(1)</script>"), true, topic);
    reload();
    post(QStringLiteral("/deletemsgyes?%1,11").arg(reply), ann);
    ASSERT_EQ(archived(QStringLiteral("MsgId = ?"), {reply}), 1);

    EXPECT_TRUE(is204(get(QStringLiteral("/archiveview?%1").arg(reply), ann)));
    // An id that is not archived: who may see no archive learns nothing; a
    // moderator gets the view saying so, for no conference.
    EXPECT_TRUE(is204(get(QStringLiteral("/archiveview?%1").arg(topic), ann)));
    const QString none = get(QStringLiteral("/archiveview?%1").arg(topic), bob);
    EXPECT_THAT(none, Contains("HTTP/1.0 200"));
    EXPECT_THAT(none, Contains("No archived messages found."));
    // With no message found there is no conference to go back to, so the link ends at the question
    // mark.
    EXPECT_THAT(none, Contains("/archive?\">Back to the archive"));
    // Tags left unfilled would show up as "<PX-".
    EXPECT_THAT(none, Not(Contains("<PX-")));
    const QString view = get(QStringLiteral("/archiveview?%1").arg(reply), bob);
    EXPECT_THAT(view, Contains("<p>reply</p>"));
    EXPECT_THAT(view, Not(Contains("<script>")));

    const QString target = QStringLiteral("/retrieve?%1").arg(reply);
    // Retrieving changes data, so like deleting it needs a POST; a GET is refused even for the
    // moderator.
    EXPECT_TRUE(is204(get(target, bob)));
    EXPECT_TRUE(is204(post(target, ann)));
    const QString page = post(target, bob);
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT MsgID, ParentMsgId FROM Messages WHERE Subject = 'Reply'"));
    ASSERT_TRUE(rs && !rs->eof());
    const qint32 fresh = rs->Field(0).toInt();
    // The message is stored as a new one with a higher id, and its parent is 0: it returns as a
    // topic although it was a reply to one that still exists.
    EXPECT_GT(fresh, reply);
    EXPECT_EQ(rs->Field(1).toInt(), 0);
    EXPECT_THAT(page, Contains(QStringLiteral("Message #%1 retrieved.").arg(fresh).toStdString()));
    // The body file is written under the new id, and the script is gone from the file as well as
    // from the view.
    EXPECT_THAT(readAll(bodyPath(11, fresh)), Contains("<p>reply</p>"));
    EXPECT_THAT(readAll(bodyPath(11, fresh)), Not(Contains("<script")));
    EXPECT_EQ(archived(QStringLiteral("MsgId = ?"), {reply}), 0);
    EXPECT_TRUE(catalog.board(1)->forum(11)->MsgExists(fresh));
    // The archive copy was removed on success, so a second retrieval finds nothing and adds no
    // second message.
    EXPECT_TRUE(is204(post(target, bob)));   // no longer archived
}

TEST_F(ModerationTest, RetrieveKeepsTheArchiveRowWhenTheBodyCannotBeWritten)
{
    // Conference 12 is used here, which bob does not moderate, so the administrator deletes and
    // retrieves.
    const qint32 id = addMessage(12, 1, QStringLiteral("Kept"), QStringLiteral("kept text"));
    reload();
    post(QStringLiteral("/deletemsgyes?%1,12").arg(id), admin);
    ASSERT_EQ(archived(QStringLiteral("MsgId = ?"), {id}), 1);
    const int before = count(QStringLiteral("SELECT COUNT(*) FROM Messages"));
    // The conference's folder cannot be made: a file stands in its place.
    QDir(MessagePath + QStringLiteral("12")).removeRecursively();
    // The old folder must be gone before a plain file can take its name; with the file in place no
    // body can be written for conference 12.
    QFile blocker(MessagePath + QStringLiteral("12"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    const QString page = post(QStringLiteral("/retrieve?%1").arg(id), admin);
    EXPECT_THAT(page, Contains("500"));
    // The same number of messages as before: no row without a body is left in the conference, and
    // the archive still has its copy for another try.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Messages")), before);
    EXPECT_EQ(archived(QStringLiteral("MsgId = ?"), {id}), 1);
}

TEST_F(ModerationTest, SearchFormListsVisibleConferences)
{
    const QString page = get(QStringLiteral("/search"), ann);
    // Conference 11 is preselected and 12 is not; the name of 12 is escaped, and the private 13 is
    // left out for ann but offered to the administrator.
    EXPECT_THAT(page, Contains("<option name=\"confs\" value=\"11\" selected>Talk main"));
    EXPECT_THAT(page, Contains("value=\"12\">Talk &lt;12&gt;"));
    EXPECT_THAT(page, Not(Contains("Secret")));
    EXPECT_THAT(get(QStringLiteral("/search"), admin), Contains("Secret"));
}

TEST_F(ModerationTest, SubjectSearchPagesOf25)
{
    // Subjects run from "Apple 00" to "Apple 25", one more than a page holds. Newest come first,
    // so 25 is on page one and 00 is alone on page two.
    for (int i = 0; i < 26; ++i)
        addMessage(11, 1, QStringLiteral("Apple %1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("x"));
    // The word is in the body alone, so this message must stay out of a search by subject.
    addMessage(11, 1, QStringLiteral("Pear"), QStringLiteral("apple in the body"));
    addMessage(13, 2, QStringLiteral("Apple secret"), QStringLiteral("x"));
    reload();
    const Form form = {{QStringLiteral("text"), QStringLiteral("apple")},
                       {QStringLiteral("confs"), QStringLiteral("11")},
                       {QStringLiteral("confs"), QStringLiteral("13")},   // not his: dropped
                       {QStringLiteral("action"), QStringLiteral("TOPIC")}};
    const QString page1 = post(QStringLiteral("/search"), ann, form);
    // The page stops at 25 rows while the count beside it gives all 26 hits.
    EXPECT_EQ(rowsShown(page1), 25);
    EXPECT_THAT(page1, Contains("26 message(s) found."));
    EXPECT_THAT(page1, Contains("<b>Apple</b> 25"));
    EXPECT_THAT(page1, Not(Contains("secret")));
    const QString link = nextLink(page1);
    // It names the board: the board cookie may name another one by then.
    EXPECT_EQ(link, QStringLiteral("/~main/search?apple,offset=25,confs=11,terse=0,body=0"));

    // The link carries body=0, so following it continues the search by subject and does not turn
    // up "Pear".
    const QString page2 = get(link, ann);   // subjects only, still
    EXPECT_EQ(rowsShown(page2), 1);
    EXPECT_THAT(page2, Contains("<b>Apple</b> 00"));
    EXPECT_THAT(page2, Not(Contains("Pear")));
    EXPECT_TRUE(nextLink(page2).isEmpty());
    // An offset past the last hit is an empty result and not an error; one that is no number, as
    // in the next check, is refused.
    EXPECT_THAT(get(QStringLiteral("/search?apple,offset=99,confs=11,terse=0,body=0"), ann), Contains("No messages found."));
    EXPECT_TRUE(is204(get(QStringLiteral("/search?apple,offset=x,confs=11"), ann)));
    // A next page at offset 0 is no next page: the search form.
    const QString first = get(QStringLiteral("/search?apple,offset=0,confs=11,terse=0,body=0"), ann);
    EXPECT_THAT(first, Contains("<option name=\"confs\" value=\"11\" selected>Talk main"));
    EXPECT_THAT(first, Not(Contains("message(s) found.")));

    // Every result leads to its message on this board: the row template's
    // own tags and paths are filled like the page's.
    for (const QString& page : {page1, page2}) {
        EXPECT_THAT(page, Not(Contains("<PX-")));
        EXPECT_THAT(page, Not(Contains("/PARLORIX/")));
        EXPECT_THAT(page, Not(Contains("$PRLX")));
    }
    EXPECT_THAT(page2, Contains("/~main/read?"));
}

// The results page follows its template when the template changes between
// two searches: the found block, its row and the not-found block.
TEST_F(ModerationTest, ResultsFollowTheirTemplateWhenItChanges)
{
    addMessage(11, 1, QStringLiteral("Apple"), QStringLiteral("x"));
    reload();
    // The same search by subject each time, so that the pages differ by the word searched and by
    // the template in use.
    const auto search = [&](const QString& text) {
        return post(QStringLiteral("/search"), ann,
                    {{QStringLiteral("text"), text}, {QStringLiteral("confs"), QStringLiteral("11")}, {QStringLiteral("action"), QStringLiteral("TOPIC")}});
    };
    EXPECT_THAT(search(QStringLiteral("apple")), Contains("1 message(s) found."));
    EXPECT_THAT(search(QStringLiteral("kiwi")), Contains("No messages found."));
    // The blocks stand before the marker and are put in at PX-RESULTS. Their texts differ from
    // those of the first template, so a page made from a remembered template would show.
    writeTemplate(QStringLiteral("MSGSEARCHED.HTML"),
                  QStringLiteral("<NOTFOUND>\n[none]\n</NOTFOUND>\n<FOUND>\n[<PX-COUNT> hits]<LOOP>(row <PX-MSGSUBJECT>)</LOOP>\n</FOUND>\n"
                                 "<FOUNDVERBOSE>\n[verbose]\n</FOUNDVERBOSE>\n<!-- Start HTML here -->\n<html><PX-RESULTS></html>"));
    const QString found = search(QStringLiteral("apple"));
    EXPECT_THAT(found, Contains("[1 hits](row <b>Apple</b>)"));
    EXPECT_THAT(found, Not(Contains("message(s) found.")));
    // The line break after the opening NOTFOUND tag is not part of the block: the text follows
    // "<html>" directly.
    EXPECT_THAT(search(QStringLiteral("kiwi")), Contains("<html>[none]"));
}

TEST_F(ModerationTest, BodySearchFindsPlainTextAndExcerpts)
{
    // The word is split by a tag-free entity: "Stra&szlig;e" has to be decoded and then match
    // "STRASSE", with case ignored and ß equal to ss.
    addMessage(11, 1, QStringLiteral("First"), QStringLiteral("<p>The <b>Stra&szlig;e</b> is long</p>"));
    addMessage(11, 1, QStringLiteral("Second"), QStringLiteral("nothing here"));
    addMessage(11, 1, QStringLiteral("<script>Strasse</script>"), QStringLiteral("x"));
    reload();
    const Form form = {{QStringLiteral("text"), QStringLiteral("STRASSE")},
                       {QStringLiteral("confs"), QStringLiteral("11")},
                       {QStringLiteral("action"), QStringLiteral("TOPICMSG")},
                       {QStringLiteral("terse"), QStringLiteral("VERBOSE")}};
    const QString page = post(QStringLiteral("/search"), ann, form);
    // One hit is in a body and one in a subject; the second message has the word in neither.
    EXPECT_EQ(rowsShown(page), 2);
    // The block with excerpts starts whole whatever the template's line ends.
    EXPECT_THAT(page, Contains("<p>2 message(s) found."));
    EXPECT_THAT(page, Contains("The Straße is long"));
    // The match is marked in bold inside a subject whose own tags are escaped, so marking must not
    // break the escaping.
    EXPECT_THAT(page, Contains("&lt;script&gt;<b>Strasse</b>&lt;/script&gt;"));
    EXPECT_THAT(page, Not(Contains("<script>")));
    EXPECT_THAT(page, Not(Contains("Second")));

    // Texts for the comparison by itself: letters beyond ASCII in either case, ß against SS, an
    // empty search that is found in any text, and a plain miss.
    struct Case {
        const char* text;
        const char* search;
        bool found;
    };
    for (const Case& c : {Case{"Åsa", "åsa", true}, Case{"Straße", "STRASSE", true}, Case{"abc", "", true},
                          Case{"abc", "abd", false}})
        EXPECT_EQ(Moderation::ContainsText(QString::fromUtf8(c.text), QString::fromUtf8(c.search)), c.found) << c.text;
}

// The bodies are read beside the loop; what the page then shows is checked
// against the catalogue as it is when the reading ends.
TEST_F(ModerationTest, BodySearchShowsWhatIsStillThereWhenItsScanEnds)
{
    addMessage(11, 1, QStringLiteral("First"), QStringLiteral("<p>a needle here</p>"));
    addMessage(12, 1, QStringLiteral("Second"), QStringLiteral("<p>a needle there</p>"));
    reload();
    const Form form = {{QStringLiteral("text"), QStringLiteral("needle")},
                       {QStringLiteral("confs"), QStringLiteral("11")},
                       {QStringLiteral("confs"), QStringLiteral("12")},
                       {QStringLiteral("action"), QStringLiteral("TOPICMSG")}};
    // From here on send() returns without waiting, so the catalogue can be changed between the
    // start of the search and its end.
    waitForAnswers = false;
    post(QStringLiteral("/search"), ann, form);
    ASSERT_TRUE(req->waiting());
    // Removed while the search is under way: the hit in conference 12 may already have been read
    // but must not be shown.
    oCatalog->board(1)->forums.remove(QStringLiteral("12"));
    ASSERT_TRUE(waitForContinuation(req));
    // The page has to be fetched here, since the text that post() returned was taken before the
    // answer was ready.
    const QString page = answer();
    EXPECT_EQ(rowsShown(page), 1);
    EXPECT_THAT(page, Contains("First"));
    EXPECT_THAT(page, Not(Contains("Second")));
}

// Searches without bodies read their rows beside the loop too: the page and
// its count follow the conferences as they are when the read ends.
TEST_F(ModerationTest, RowSearchesCountWhatIsStillThereWhenTheirReadEnds)
{
    addMessage(11, 1, QStringLiteral("First needle"), QStringLiteral("x"));
    addMessage(11, 1, QStringLiteral("Third needle"), QStringLiteral("x"));
    addMessage(12, 1, QStringLiteral("Second needle"), QStringLiteral("x"));
    reload();
    const Form subjects = {{QStringLiteral("text"), QStringLiteral("needle")},
                           {QStringLiteral("confs"), QStringLiteral("11")},
                           {QStringLiteral("confs"), QStringLiteral("12")},
                           {QStringLiteral("action"), QStringLiteral("TOPIC")}};
    // Holding the pointer keeps the conference alive once it is removed, so the second round can
    // put the same one back.
    const std::shared_ptr<CForum> twelve = oCatalog->board(1)->forums.item(QStringLiteral("12"));
    ASSERT_TRUE(twelve);
    waitForAnswers = false;
    for (const bool today : {false, true}) {
        SCOPED_TRACE(today ? "today list" : "subject search");
        // The first round has removed conference 12; without this the second would search without
        // it from the start and prove nothing.
        if (!oCatalog->board(1)->forum(12))
            oCatalog->board(1)->forums.add(QStringLiteral("12"), twelve);
        if (today)
            get(QStringLiteral("/search?today"), ann);
        else
            post(QStringLiteral("/search"), ann, subjects);
        // If the request did not wait, the removal below would come too late to test anything.
        ASSERT_TRUE(req->waiting());
        oCatalog->board(1)->forums.remove(QStringLiteral("12"));
        ASSERT_TRUE(waitForContinuation(req));
        const QString page = answer();
        EXPECT_EQ(rowsShown(page), 2);
        // Three messages match at the start. The count falls to two along with the rows, so it is
        // taken after the removal.
        EXPECT_THAT(page, Contains("2 message(s) found."));
        EXPECT_THAT(page, Not(Contains("Second")));
    }
}

TEST_F(ModerationTest, NextPageLinkCarriesTheTextWhole)
{
    // The text contains what the link itself is built from: a comma, "offset=", and the word
    // "today".
    const QString text = QStringLiteral("a,offset=5 today");
    for (int i = 0; i < 26; ++i)
        addMessage(11, 1, QStringLiteral("Topic %1 ").arg(i) + text, QStringLiteral("x"));
    reload();
    const Form form = {{QStringLiteral("text"), text}, {QStringLiteral("confs"), QStringLiteral("11")}, {QStringLiteral("action"), QStringLiteral("TOPICMSG")}, {QStringLiteral("terse"), QStringLiteral("STANDARD")}};
    const QString link = nextLink(post(QStringLiteral("/search"), ann, form));
    // Comma, equals sign and space are encoded, so the text is not taken for the link's own parts.
    // Here body=1, because the search went through bodies too.
    EXPECT_EQ(link, QStringLiteral("/~main/search?a%2Coffset%3D5%20today,offset=25,confs=11,terse=0,body=1"));
    const QString page2 = get(link, ann);
    EXPECT_EQ(rowsShown(page2), 1);
    // The whole text is marked as one match, so it came through the link uncut.
    EXPECT_THAT(page2, Contains("<b>a,offset=5 today</b>"));
}

TEST_F(ModerationTest, TodayListSkipsHiddenRowsAndRepeatsNone)
{
    // 20 visible, 10 of the private conference, then 10 visible: the first
    // 25 rows hold hidden ones, so page 1 reads past them.
    for (int i = 0; i < 40; ++i)
        addMessage(i >= 20 && i < 30 ? 13 : 11, 2, QStringLiteral("Today %1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("x"));
    // A message that waits for approval: it is neither listed nor counted for ann.
    addMessage(12, 1, QStringLiteral("Waiting today"), QStringLiteral("x"), false);
    reload();

    const QString page1 = get(QStringLiteral("/search?today"), ann);
    EXPECT_EQ(rowsShown(page1), 25);
    EXPECT_THAT(page1, Contains("30 message(s) found."));
    EXPECT_THAT(page1, Not(Contains("Waiting today")));
    const QString link = nextLink(page1);
    // The offset counts rows read and not rows shown. Page one shows 0 to 19 and 30 to 34, which
    // is 25, but has read 35 rows to get there, so page two starts at row 35.
    EXPECT_EQ(link, QStringLiteral("/~main/search?today,offset=35"));
    const QString page2 = get(link, ann);
    EXPECT_EQ(rowsShown(page2), 5);
    for (int i = 35; i < 40; ++i)
        EXPECT_THAT(page2, Contains(QStringLiteral("Today %1").arg(i).toStdString()));
    // The last row of page one must not come again on page two.
    EXPECT_THAT(page2, Not(Contains("Today 34")));

    // A moderator of 12 would see the waiting one with its approve button;
    // the system administrator sees it too.
    const QString adminPage = get(QStringLiteral("/search?TODAY,offset=40"), admin);
    EXPECT_THAT(adminPage, Contains("Waiting today"));
    EXPECT_THAT(adminPage, Contains("action=\"px/~main/verify?y"));
    EXPECT_THAT(adminPage, Contains("<form method=\"post\""));
}

}   // namespace

namespace {

// The search pages answer the same whether the subject and body indexes
// name the candidates or every row and body is read: for texts that are
// query syntax to the index (quotes, wildcards, operators), short, empty,
// very long or non-ASCII.
TEST_F(ModerationTest, SearchAnswersTheSameWithAndWithoutIndexes)
{
    // Without both indexes the two runs below would take the same way and agree whatever the index
    // code does, so the test stops here.
    ASSERT_TRUE(db.hasSubjectIndex());
    ASSERT_TRUE(db.hasBodyIndex());
    const QString longWord(300, QLatin1Char('x'));
    const QStringList subjects = {
        QStringLiteral("Åsa and apple"), QStringLiteral("say \"hi\" now"), QStringLiteral("100% sure_ok"),
        QStringLiteral("NEAR(a b) AND OR"), QStringLiteral("app*le ^start -minus a:b"), QStringLiteral("plain"),
        QStringLiteral("Grüße"), QStringLiteral("😀a smile"), QStringLiteral("(brackets) {col}: 'single'"),
        QStringLiteral("back\\slash"), QStringLiteral("Re: plain"), QStringLiteral("Topic 999 of conference 2"),
        QStringLiteral("Re: reply 99912"), QStringLiteral("the Straßenbahn way"), QStringLiteral("word café au lait")};
    const QStringList bodies = {
        QStringLiteral("<p>The <b>Stra&szlig;e</b> is long</p>"), QStringLiteral("apple AND pie OR cake"),
        QStringLiteral("NEAR(apple pie, 2) \"quoted words\""), QStringLiteral("<i>ÅSA</i> met åsa &amp; co"),
        QStringLiteral("a*b ^c -d e:f"), QStringLiteral("emoji 😀a here"), QStringLiteral("100% _under_ back\\slash"),
        QStringLiteral("nothing<br>special"), longWord + QStringLiteral(" end"), QStringLiteral("STRASSE in capitals")};
    // Each subject ends in its own number. Conferences 11 and 12 take turns, the step of 7 pairs
    // the 15 subjects with varying bodies, and messages 4, 13, 22 and 31 are left waiting for
    // approval.
    for (int i = 0; i < 40; ++i)
        addMessage(11 + i % 2, 1, subjects[i % subjects.size()] + QStringLiteral(" #") + QString::number(i),
                   bodies[(i * 7) % bodies.size()], i % 9 != 4);
    // Ann may not see conference 13, so an index that names this message as a candidate must not
    // bring it onto her page.
    addMessage(13, 2, QStringLiteral("apple secret"), QStringLiteral("apple secret body"));
    reload();

    // Texts with and without hits are both wanted. "a b) AND OR #3" finds messages 3 and 33, while
    // "say \"hi\" now #12" finds none, because that subject is on 1, 16 and 31: both its parts
    // occur, but never together.
    const QStringList texts = {
        QString(), QStringLiteral("a"), QStringLiteral("ap"), QStringLiteral("apple"), QStringLiteral("APPLE PIE"),
        QStringLiteral("\""), QStringLiteral("\"hi\""), QStringLiteral("say \"hi"), QStringLiteral("\"quoted words\""),
        QStringLiteral("*"), QStringLiteral("app*"), QStringLiteral("a*b"), QStringLiteral(":"), QStringLiteral("a:b"),
        QStringLiteral("e:f"), QStringLiteral("^start"), QStringLiteral("^c"), QStringLiteral("-minus"), QStringLiteral("-d"),
        QStringLiteral("NEAR"), QStringLiteral("NEAR(apple pie, 2)"), QStringLiteral("apple AND pie"),
        QStringLiteral("AND"), QStringLiteral("OR cake"), QStringLiteral("(brackets)"), QStringLiteral("{col}:"),
        QStringLiteral("'single'"), QStringLiteral("100%"), QStringLiteral("%"), QStringLiteral("_"),
        QStringLiteral("_under_"), QStringLiteral("back\\slash"), QStringLiteral("\\"), QStringLiteral("åsa"),
        QStringLiteral("ÅSA"), QStringLiteral("straße"), QStringLiteral("STRASSE"), QStringLiteral("grüsse"),
        QStringLiteral("😀a"), QStringLiteral("😀"), QStringLiteral("nothing special"), QStringLiteral("nothing"),
        longWord, longWord + QStringLiteral(" end"), QString(2000, QLatin1Char('y')), QStringLiteral("secret"),
        QStringLiteral("  "), QStringLiteral("#1"), QStringLiteral("no such words anywhere"),
        // Rare stretches apart, a commoner one between them.
        QStringLiteral("a b) AND OR #3"), QStringLiteral("say \"hi\" now #12"),
        // Words after a separator, whole or cut by the text's end.
        QStringLiteral("Topic 999"), QStringLiteral("opic 99"), QStringLiteral("and apple"), QStringLiteral("a and app"),
        QStringLiteral("the stra"), QStringLiteral("the STRAß"), QStringLiteral("Re: pla"), QStringLiteral("d caf"),
        QStringLiteral("d café"), QStringLiteral("a smile"), QStringLiteral("% sure_ok")};
    // Runs one text through four searches, by subject or with bodies, each short and with
    // excerpts, and adds the second page where there is one. The order is fixed, so the two runs
    // can be compared page by page.
    auto pages = [&](const QString& text) {
        QStringList out;
        for (const char* action : {"TOPIC", "TOPICMSG"}) {
            for (const char* terse : {"STANDARD", "VERBOSE"}) {
                const QString page = post(QStringLiteral("/search"), ann,
                                          {{QStringLiteral("text"), text},
                                           {QStringLiteral("confs"), QStringLiteral("11")},
                                           {QStringLiteral("confs"), QStringLiteral("12")},
                                           {QStringLiteral("confs"), QStringLiteral("13")},
                                           {QStringLiteral("action"), QString::fromLatin1(action)},
                                           {QStringLiteral("terse"), QString::fromLatin1(terse)}});
                out << page;
                const QString link = nextLink(page);
                if (!link.isEmpty())
                    out << get(link, ann);
            }
        }
        return out;
    };
    int found = 0;
    for (const QString& text : texts) {
        // The same database answers both times; the switch decides whether the indexes are used.
        db.setSearchIndexesUsed(true);
        const QStringList indexed = pages(text);
        db.setSearchIndexesUsed(false);
        const QStringList scanned = pages(text);
        // A differing number of pages means that one run had a next page the other lacked;
        // stopping here also keeps the loop below within both lists.
        ASSERT_EQ(indexed.size(), scanned.size()) << text.toStdString();
        for (qsizetype i = 0; i < indexed.size(); ++i)
            EXPECT_EQ(indexed[i], scanned[i]) << text.toStdString() << " page " << i;
        // The third entry is the first page of the third search, or of the second if the first ran
        // to two pages. Either way it tells whether the text found something.
        if (rowsShown(indexed.value(2)) > 0)
            ++found;
    }
    // Turns the indexes back on, since the loop ends with them off.
    db.setSearchIndexesUsed(true);
    EXPECT_GT(found, 20);   // most texts find something: the comparison is not of empty pages
}

}   // namespace
