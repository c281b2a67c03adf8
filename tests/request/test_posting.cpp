// The posting pages through the request engine: the post form, the preview
// with its spelling round trip, the save, the uploads and the downloads.
#include "RequestFixture.h"

#include "server/data/Message.h"
#include "server/request/posting/HtmlSanitiser.h"
#include "server/request/posting/Posting.h"
#include "server/request/posting/PostingSteps.h"
#include "server/request/posting/Spelling.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>
#include <set>

namespace {

// A file that cannot be opened reads as an empty string, because the result of open() is not
// looked at. A comparison with some text then fails in the test itself, and a comparison with ""
// cannot tell an empty file from an absent one; tests that care use QFile::exists as well.
QString readAll(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

// The assertion returns from this helper only, not from the test that called it, so a file that
// could not be opened is reported as a failure while the calling test runs on.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Sets up conferences 11 and 12 on board 1 on top of the request fixture and sends whole requests
// through the internal route. The helpers build on each other: get and post go through send, save
// and preview go through post, and upload goes through uploadTo to send. Database rows, body files
// and the tree in memory are separate stores here, and the tests check them separately, since a
// request has to keep the three in step.
class PostingTest : public RequestTest {
protected:
    void SetUp() override
    {
        RequestTest::SetUp();
        // The templates are copied from the source tree, so the pages are checked with the real
        // HTML and not with short stand-alone templates. A page that needs a further template,
        // such as READ.HTML, has to write it in its own test.
        for (const char* name : {"POSTMSG", "POSTMSG-F", "CONFSELECT", "READONLY", "PREVIEW", "SUGGEST", "ATTACH"})
            writeTemplate(QString::fromLatin1(name) + QStringLiteral(".HTML"),
                          readAll(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/") + QString::fromLatin1(name) + QStringLiteral(".HTML")));
        // The three globals are saved in this order and put back by index in TearDown, so a new
        // entry has to be added at the end in both places. They must point below root before the
        // first request, because bodies and attachments are written to wherever they lead.
        savedPaths = {MessagePath, AttachmentPath, ContentTypes};
        MessagePath = root + QStringLiteral("/confs/");
        AttachmentPath = root + QStringLiteral("/upload");
        ContentTypes = QStringLiteral("doc=application/msword,txt=text/plain");
        QDir(root).mkpath(QStringLiteral("upload"));
        QDir(root).mkpath(QStringLiteral("logs"));

        // The rows are inserted for both conferences, since messages refer to them by ForumID. The
        // objects in memory are a separate matter: the catalogue already holds 11, while 12 is
        // built by hand below and added under its number as text.
        for (int id : {11, 12})
            ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (?, 1, ?, 1, 2)"),
                                 {id, QStringLiteral("Talk %1").arg(id)}),
                      0);
        CBoard* main = catalog.board(1);
        auto other = std::make_shared<CForum>();
        other->forumId = 12;
        other->boardId = 1;
        other->name = QStringLiteral("Talk 12");
        main->forums.add(QStringLiteral("12"), other);
        // All the options are switched on here for the conferences of the board, so that a test
        // turns off just the one it is about. The list copy in particular depends on autoVerify:
        // without it a new post sends no mail.
        for (const auto& entry : main->forums) {
            CForum& f = *entry.value;
            f.autoVerify = true;
            f.attachments = true;
            f.spellChecking = true;
            f.activeLinks = true;
        }
        // A plain pointer to an object that the catalogue holds. It stays usable while conference
        // 11 stays in the board's collection; a test that takes the conference out has to keep a
        // shared pointer of its own for that time.
        forum = main->forum(11);
        auto cat = std::make_shared<CCategory>();
        cat->Create(1, QStringLiteral("Document"), QStringLiteral("/images/doc.gif"));
        catalog.categories.add(QStringLiteral("1"), cat);

        // A tiny dictionary, so that results do not depend on the system's.
        writeBytes(root + QStringLiteral("/tiny.aff"), "SET UTF-8\nTRY esianrtolcdugmphbyfvkwz\n");
        // The first line gives the number of words that follow, as the dictionary format wants it:
        // 8 for hello to quick. A word added to the list should raise it. Test texts are built
        // from these words, so that a word such as wrold is the one reported.
        writeBytes(root + QStringLiteral("/tiny.dic"), "8\nhello\nworld\nthere\na\ntest\nrocks\nthe\nquick\n");
        // The engine gets a third file for words users add. It lies under root, so what a test
        // adds goes away with the test's folder and does not reach the next one.
        SetSpeller(std::make_unique<HunspellEngine>(root + QStringLiteral("/tiny.aff"), root + QStringLiteral("/tiny.dic"),
                                                    root + QStringLiteral("/bin/custom.dic")));
        // The handler keeps a copy of the mail in this fixture and answers true, which stands for
        // "queued". An answer of false makes the save fail as a whole, which the list copy test
        // uses.
        SetListMailHandler([this](const ListMail& m) { mails.push_back(m); return true; });
        ann = member("ann");
    }
    void TearDown() override
    {
        // The mail handler captures this fixture, so it has to go before the object does. The
        // speller and the paths are global too and would otherwise lead the next test to files of
        // this one. The base class is taken down last, as it was set up first.
        SetListMailHandler(nullptr);
        SetSpeller(nullptr);
        MessagePath = savedPaths[0];
        AttachmentPath = savedPaths[1];
        ContentTypes = savedPaths[2];
        RequestTest::TearDown();
    }

    // One request of the internal route; `target` may carry "?" and a query.
    QString send(const QString& method, const QString& target, const QList<std::pair<QString, QString>>& form,
                 const QString& cookie, const QList<UploadedFile>& files = {})
    {
        // The target is split at the first question mark. For "/post?11,5r" the path is "/post"
        // and the query is "11,5r"; without a mark, mark is -1, no QUERY_STRING is set and the
        // whole target is the path.
        const qsizetype mark = target.indexOf(QLatin1Char('?'));
        // The request and its web record are both made new, so no header, form field or upload of
        // the last request can show up in this one. The previous CGI is released here, which is
        // why a test that needs two requests at once cannot use send.
        req = std::make_unique<CGI>();
        web = SimpleWebRequest();
        web.cgiVariables.insert(QStringLiteral("REMOTE_ADDR"), remoteAddress);
        web.cgiVariables.insert(QStringLiteral("REQUEST_METHOD"), method);
        if (mark >= 0)
            web.cgiVariables.insert(QStringLiteral("QUERY_STRING"), target.mid(mark + 1));
        web.headers.insert(QStringLiteral("COOKIE"), cookie);
        // Form fields and files are passed on for POST alone; get() hands over an empty form
        // anyway.
        if (method == QLatin1String("POST")) {
            web.formItems = form;
            web.uploads = files;
        }
        WebServerActive = true;
        // The flag has to be set before the request starts, because it decides whether slow work
        // goes to a worker or runs inside StartInternal.
        req->handOffs = handOffRoute;
        InitializeInternal(*req, web, mark >= 0 ? target.left(mark) : target);
        StartInternal(*req);
        // Both flags are taken after the start and before the wait. Once the continuation has run,
        // the request no longer waits and the worker may have loaded the tree, so a later look
        // would say nothing about what happened. They describe the last request only, and a test
        // that sends another one has to copy them first.
        waitedWithoutTree = req->waiting() && !forum->msgsLoaded;
        waited = req->waiting();
        if (req->waiting()) {
            EXPECT_TRUE(waitForContinuation(req)) << "no answer within 30 s";
        }
        return answer();
    }
    QString get(const QString& target, const QString& cookie) { return send(QStringLiteral("GET"), target, {}, cookie); }
    QString post(const QString& path, const QList<std::pair<QString, QString>>& form, const QString& cookie)
    {
        return send(QStringLiteral("POST"), path, form, cookie);
    }
    // Logs the user in and adds the cookie that names board 1, so later requests need no board in
    // their path. Each call performs a login of its own, so a test that uses a user more than once
    // keeps the result.
    QString member(const char* login)
    {
        return loginCookies(QStringLiteral("main"), QString::fromLatin1(login)) + QStringLiteral("; PX-BoardId=1");
    }
    // A stored message of user `userId` in a conference, with its body file.
    qint32 addMessage(qint32 forumId, qint32 userId, const QString& body, bool anonymous = false)
    {
        // The row comes first because the body file is named after the id it returns. The tree is
        // loaded last, so that it sees the new row; without that step a request could not find the
        // message in memory. The subject is fixed as First, which the edit tests use to show that
        // nothing was changed.
        const qint32 id = qint32(db.Insert(QStringLiteral("INSERT INTO Messages (ForumID, UserID, Subject, Anonymous) VALUES (?, ?, 'First', ?)"),
                                           {forumId, userId, anonymous ? 1 : 0}, QStringLiteral("MsgID")));
        EXPECT_TRUE(CMessage::WriteBodyFile(forumId, id, body));
        catalog.board(1)->forum(forumId)->LoadMsgs(false);
        return id;
    }
    qint32 lastMsgId()
    {
        // MAX over an empty table still gives one row, with a null value that turns into 0. So 0
        // stands for "no message at all", and tests that expect a refusal on an empty table
        // compare with it.
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT MAX(MsgID) AS Hi FROM Messages"));
        return rs && !rs->eof() ? rs->Field(QStringLiteral("Hi")).toInt() : 0;
    }
    // The folder is fixed to conference 11, so this cannot read a body stored for 12 or 51. A body
    // that was not stored comes back as an empty string.
    QString storedBody(qint32 id) { return readAll(MessagePath + QStringLiteral("11/") + QString::number(id) + QStringLiteral(".HTM")); }
    QString subjectOf(qint32 id)
    {
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT Subject FROM Messages WHERE MsgID = ?"), {id});
        return rs && !rs->eof() ? rs->Field(QStringLiteral("Subject")).toString() : QString();
    }
    // Saves a body straight from the post form; returns the new message id.
    qint32 save(const QString& body, const QList<std::pair<QString, QString>>& more = {})
    {
        // The result is the highest id in the table and not something read from the answer. When a
        // save is refused it is therefore the id of an earlier message, or 0 if there is none, and
        // a test that must tell these apart has to compare with the id from before.
        QList<std::pair<QString, QString>> form = {{QStringLiteral("forumid"), QStringLiteral("11")},
                                                   {QStringLiteral("SUBJECT"), QStringLiteral("Test")},
                                                   {QStringLiteral("BODY"), body}};
        for (const auto& m : more) {
            // A field of the same name takes the new value in place, since sending a name twice
            // would leave it open which value counts. Names are compared exactly: "SUBJECT"
            // replaces the default, while "subject" would be added as a field beside it.
            bool replaced = false;
            for (auto& f : form)
                if (f.first == m.first)
                    f.second = m.second, replaced = true;
            if (!replaced)
                form.append(m);
        }
        post(QStringLiteral("/msgdone"), form, ann);
        return lastMsgId();
    }
    static QString hiddenValue(const QString& page, const QString& field)
    {
        // The pattern needs the attributes in the order name, type, value, though in either case.
        // The value comes back as it stands in the page, still escaped, so Q&A is read as
        // "Q&amp;A". A field that is not there gives an empty string.
        const QRegularExpression re(QStringLiteral("name=\"") + field + QStringLiteral("\" type=\"hidden\" value=\"([^\"]*)\""),
                                    QRegularExpression::CaseInsensitiveOption);
        return re.match(page).captured(1);
    }
    QString preview(const QString& body, const QList<std::pair<QString, QString>>& more = {}, const QString& cookie = QString())
    {
        // This is the form of a save with one field more: PREVIEW sends the same address to the
        // preview branch. The body field of the page it returns holds the name of a file and not
        // the text, which is what the save of a preview then posts.
        QList<std::pair<QString, QString>> form = {{QStringLiteral("forumid"), QStringLiteral("11")},
                                                   {QStringLiteral("SUBJECT"), QStringLiteral("Test")},
                                                   {QStringLiteral("BODY"), body},
                                                   {QStringLiteral("PREVIEW"), QStringLiteral("Preview")}};
        for (const auto& m : more) {
            bool replaced = false;
            for (auto& f : form)
                if (f.first == m.first)
                    f.second = m.second, replaced = true;
            if (!replaced)
                form.append(m);
        }
        // An empty cookie means ann, so a request without any login cannot be made through this
        // helper; such tests call post directly.
        return post(QStringLiteral("/msgdone"), form, cookie.isEmpty() ? ann : cookie);
    }
    // One upload through the internal web server's records.
    QString upload(const QString& cookie, const QString& query, const QString& clientName, const QByteArray& bytes,
                   const QList<std::pair<QString, QString>>& form = {{QStringLiteral("DESC"), QStringLiteral("The report")},
                                                                     {QStringLiteral("TYPE"), QStringLiteral("1")}})
    {
        return uploadTo(QStringLiteral("/upfile?") + query, cookie, clientName, bytes, form);
    }
    // The same to a target (an attach form's action) of its own.
    QString uploadTo(const QString& target, const QString& cookie, const QString& clientName, const QByteArray& bytes,
                     const QList<std::pair<QString, QString>>& form = {{QStringLiteral("DESC"), QStringLiteral("The report")},
                                                                       {QStringLiteral("TYPE"), QStringLiteral("1")}})
    {
        // The counter gives each upload a path of its own in the work folder. The path is
        // remembered, so that a test can check afterwards whether the request moved or removed the
        // received file; the next upload overwrites the memory but not the file.
        received = root + QStringLiteral("/bin/work/up") + QString::number(++uploads);
        writeBytes(received, bytes);
        QList<UploadedFile> files;
        // A null name, unlike an empty one, means that the request carries no upload record at
        // all, although the bytes have been written to the work folder. This lets a test send the
        // form fields alone.
        if (!clientName.isNull())
            files = {UploadedFile{QStringLiteral("upl-file"), received, clientName, bytes.size(), QStringLiteral("application/octet-stream")}};
        return send(QStringLiteral("POST"), target, form, cookie, files);
    }
    int attachmentRows(qint32 msgId)
    {
        // COUNT gives a row even when there are no attachments, so the field can be read without a
        // check for the end.
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT COUNT(*) AS N FROM MessageAttachment WHERE MsgID = ?"), {msgId});
        return rs->Field(QStringLiteral("N")).toInt();
    }

    // Whether send() takes the server's route, on which slow work is handed
    // to a worker and the answer waits for it (else it runs inline).
    bool handOffRoute = false;
    // Whether the last send() waited before conference 11's tree was loaded.
    bool waitedWithoutTree = false;
    bool waited = false;   // the last request handed work off
    CForum* forum = nullptr;
    QString ann;
    std::vector<ListMail> mails;
    QStringList savedPaths;
    QString received;
    int uploads = 0;
    QString remoteAddress = QStringLiteral("10.0.0.9");   // the sender of the next request
};

TEST_F(PostingTest, NewTopicFormCarriesOnlyTheConference)
{
    const QString page = get(QStringLiteral("/post?11"), ann);
    // The start of the page goes into the failure message, since a refusal shows in the status
    // line and the first words.
    ASSERT_TRUE(page.startsWith(QStringLiteral("HTTP/1.0 200 OK"))) << (page.left(300)).toStdString();
    EXPECT_EQ(hiddenValue(page, QStringLiteral("forumid")), QStringLiteral("11"));
    EXPECT_FALSE(page.contains(QStringLiteral("parentmsg")));
    EXPECT_FALSE(page.contains(QStringLiteral("editmsg")));
    EXPECT_TRUE(page.contains(QStringLiteral("Start a new topic")));
    // No template tag may be left in the page: one that still starts with "<PX-" was not
    // recognised or not replaced. Many of the page tests make the same check in the same way.
    EXPECT_FALSE(page.contains(QStringLiteral("<PX-"), Qt::CaseInsensitive)) << (page).toStdString();
    EXPECT_TRUE(page.contains(QStringLiteral("NAME=\"SPELL\"")));

    // The switches act on the next request without a reload, because the page reads them from the
    // conference object in memory. The form must then leave the two check boxes out.
    forum->spellChecking = false;
    forum->attachments = false;
    const QString plain = get(QStringLiteral("/post?11"), ann);
    EXPECT_FALSE(plain.contains(QStringLiteral("NAME=\"SPELL\"")));
    EXPECT_FALSE(plain.contains(QStringLiteral("NAME=\"FILE\"")));
}

// The post form, the preview and the save all use the conference's tree. On
// the route that waits for handed-off work, a tree not loaded yet is read on
// a worker thread first; the page then answers as one that loads the tree
// on the loop.
TEST_F(PostingTest, AConferenceNotLoadedYetIsLoadedBesideTheLoopFirst)
{
    // The parent is needed for the quoted form, the preview and the save alike: with the tree not
    // loaded, none of them could find it. Its author is ann, user 1, whose name the quoted form
    // shows.
    const qint32 first = addMessage(11, 1, QStringLiteral("the first"));
    const QList<std::pair<QString, QString>> reply = {{QStringLiteral("forumid"), QStringLiteral("11")},
                                                      {QStringLiteral("parentmsg"), QString::number(first)},
                                                      {QStringLiteral("SUBJECT"), QStringLiteral("Re: First")},
                                                      {QStringLiteral("BODY"), QStringLiteral("an answer")}};
    auto previewForm = reply;
    previewForm.append({QStringLiteral("PREVIEW"), QStringLiteral("Preview")});
    // A spelling link names the conference inside its DATA, not as a field.
    const QString spellPage = preview(QStringLiteral("Hello wrold"), {{QStringLiteral("SPELL"), QStringLiteral("on")}}, ann);
    // The link is taken from an HTML attribute, so "&amp;" has to be turned back into "&" before
    // it is posted as DATA. In its escaped form the fields inside it would not be found by their
    // names.
    const QString spellLink = QRegularExpression(QStringLiteral("href=\"[^\"]*/spell\\?([^\"]*)\">wrold</a>"))
                                  .match(spellPage)
                                  .captured(1)
                                  .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    ASSERT_FALSE(spellLink.isEmpty()) << spellPage.toStdString();
    struct Case {
        const char* name;
        // Each case is a function, so that the same request can be sent twice with different
        // settings between the runs.
        std::function<QString()> run;
        const char* shows;
    } cases[] = {
        {"post form", [&] { return get(QStringLiteral("/post?11,%1r").arg(first), ann); }, ", ann wrote:"},
        {"preview", [&] { return post(QStringLiteral("/msgdone"), previewForm, ann); }, "an answer"},
        {"save", [&] { return post(QStringLiteral("/msgdone"), reply, ann); }, "HTTP/1.0 "},
        {"spelling preview",
         [&] { return post(QStringLiteral("/preview"), {{QStringLiteral("DATA"), spellLink}, {QStringLiteral("WORD"), QStringLiteral("wrold")}}, ann); },
         "Hello <a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first run answers on the loop and gives the page to compare with. Marking the tree
        // as not loaded is repeated before the second run, because the first one has loaded it
        // again. waitedWithoutTree then shows that the second request really stopped before the
        // tree was there.
        handOffRoute = false;
        forum->msgsLoaded = false;
        const QString onLoop = c.run();
        EXPECT_FALSE(waitedWithoutTree);
        // Taken between the runs: the save on the loop has stored its message already, so the save
        // that waits must bring the highest id up by exactly one. A continuation that ran the save
        // twice would show as two.
        const qint32 before = lastMsgId();
        handOffRoute = true;
        forum->msgsLoaded = false;
        const QString waited = c.run();
        EXPECT_TRUE(waitedWithoutTree);
        EXPECT_TRUE(forum->msgsLoaded);
        EXPECT_TRUE(waited.contains(QLatin1String(c.shows))) << waited.toStdString();
        if (QLatin1String(c.name) == QLatin1String("save")) {
            // Saved once, as the save on the loop was, and in the tree.
            EXPECT_EQ(lastMsgId(), before + 1);
            EXPECT_TRUE(forum->MsgExists(lastMsgId()));
            EXPECT_EQ(waited.left(waited.indexOf(QLatin1Char('\n'))), onLoop.left(onLoop.indexOf(QLatin1Char('\n'))));
        } else {
            // Previews are numbered files: their names differ.
            static const QRegularExpression previewName(QStringLiteral("[0-9]C[0-9]{6}\\.TMP"));
            EXPECT_EQ(QString(waited).replace(previewName, QStringLiteral("P")), QString(onLoop).replace(previewName, QStringLiteral("P")));
        }
    }
}

TEST_F(PostingTest, QuotedReplyPrefillIsEscaped)
{
    // The body tries to close the text area and start a script. Quoted into the form it must stay
    // text, so the page may hold "&lt;/textarea&gt;" but just one real closing tag, the form's
    // own.
    const qint32 id = addMessage(11, 1, QStringLiteral("line one\r\n</textarea><script>evil()</script>"));
    const QString page = get(QStringLiteral("/post?11,%1r").arg(id), ann);
    ASSERT_TRUE(page.startsWith(QStringLiteral("HTTP/1.0 200 OK"))) << (page.left(300)).toStdString();
    EXPECT_EQ(hiddenValue(page, QStringLiteral("parentmsg")), QString::number(id));
    EXPECT_TRUE(page.contains(QStringLiteral(", ann wrote:"))) << (page).toStdString();
    // The quote mark is itself escaped in the page, and either form is accepted, with or without a
    // blank after it.
    EXPECT_TRUE(page.contains(QStringLiteral("&gt;line one")) || page.contains(QStringLiteral("&gt; line one"))) << (page).toStdString();
    EXPECT_TRUE(page.contains(QStringLiteral("&lt;/textarea&gt;")));
    EXPECT_EQ(page.count(QStringLiteral("</textarea>"), Qt::CaseInsensitive), 1);
    EXPECT_FALSE(page.contains(QStringLiteral("<script>")));
    EXPECT_TRUE(page.contains(QStringLiteral("VALUE=\"First\"")));
}

TEST_F(PostingTest, EditRightsAndTheStoredConference)
{
    // The message is anonymous, so the edit form must come back with that box checked. It was
    // stored without converted line breaks, and the box for them must stay clear.
    const qint32 id = addMessage(11, 1, QStringLiteral("mine"), true);
    const QString bob = member("bob");
    EXPECT_TRUE(get(QStringLiteral("/edit?11,%1").arg(id), bob).startsWith(QStringLiteral("HTTP/1.0 204 No Response")));

    const QString page = get(QStringLiteral("/edit?11,%1").arg(id), ann);
    EXPECT_EQ(hiddenValue(page, QStringLiteral("editmsg")), QString::number(id));
    EXPECT_TRUE(page.contains(QStringLiteral("NAME=\"ANONYMOUS\" value=\"on\" CHECKED>"))) << (page).toStdString();
    EXPECT_FALSE(page.contains(QStringLiteral("NAME=\"BREAKS\" value=\"on\" CHECKED")));

    // A save by bob, and a save naming another conference than the
    // message's, change nothing.
    const QList<std::pair<QString, QString>> edit = {{QStringLiteral("SUBJECT"), QStringLiteral("Changed")},
                                                     {QStringLiteral("BODY"), QStringLiteral("new")},
                                                     {QStringLiteral("EDITMSG"), QString::number(id)}};
    // Builds the same edit for either conference, so that the requests differ just in the
    // conference they name and in who sends them.
    auto with = [&](const QString& forumId) {
        auto f = edit;
        f.append({QStringLiteral("forumid"), forumId});
        return f;
    };
    EXPECT_TRUE(post(QStringLiteral("/msgdone"), with(QStringLiteral("11")), bob).startsWith(QStringLiteral("HTTP/1.0 204")));
    EXPECT_TRUE(post(QStringLiteral("/msgdone"), with(QStringLiteral("12")), ann).startsWith(QStringLiteral("HTTP/1.0 204")));
    // Both the row and the body file are looked at, since they are stored apart: a refusal that
    // came after the file was written would leave the subject alone and still lose the text.
    EXPECT_EQ(subjectOf(id), QStringLiteral("First"));
    EXPECT_TRUE(storedBody(id).startsWith(QStringLiteral("mine")));

    post(QStringLiteral("/msgdone"), with(QStringLiteral("11")), ann);
    EXPECT_EQ(subjectOf(id), QStringLiteral("Changed"));
    // The tree in memory has to follow the database in the same request, as later pages take the
    // subject from it. An edit sends no list copy either, although the conference is one that
    // sends them for new posts.
    EXPECT_EQ(forum->message(id)->subject, QStringLiteral("Changed"));
    EXPECT_TRUE(mails.empty());
}

TEST_F(PostingTest, ReadOnlyConferenceRefusesMembersButNotTheAdministrator)
{
    forum->readOnly = true;
    EXPECT_TRUE(get(QStringLiteral("/post?11"), ann).contains(QStringLiteral("This conference is read-only")));
    // The table is empty at this point, so the highest id is 0 when the post was refused. The
    // preview is refused as well, and it must be refused before its file is written, which is what
    // the empty folder shows.
    EXPECT_TRUE(save(QStringLiteral("sneaky")) == 0);
    EXPECT_TRUE(preview(QStringLiteral("sneaky")).contains(QStringLiteral("This conference is read-only")));
    EXPECT_TRUE(QDir(PreviewFolder()).entryList(QDir::Files).isEmpty());
    const QString admin = member("admin");
    EXPECT_TRUE(get(QStringLiteral("/post?11"), admin).contains(QStringLiteral("name=\"forumid\"")));
}

TEST_F(PostingTest, PreviewThenSavePreviewOnceForItsOwnerOnly)
{
    const QString page = preview(QStringLiteral("Hello there\r\nsecond line"), {{QStringLiteral("BREAKS"), QStringLiteral("on")}});
    // The page carries the name of the preview file in its body field, and the text stays on the
    // server. The name must match one digit, C, six digits and .TMP, the same form that the save
    // accepts back.
    const QString name = hiddenValue(page, QStringLiteral("body"));
    ASSERT_TRUE(QRegularExpression(QStringLiteral("^[0-9]C[0-9]{6}\\.TMP$")).match(name).hasMatch()) << (page).toStdString();
    // The form sends "on", and the preview page passes it on as "checked". The save has to take
    // this value for the same wish.
    EXPECT_EQ(hiddenValue(page, QStringLiteral("breaks")), QStringLiteral("checked"));
    EXPECT_FALSE(page.contains(QStringLiteral("INVALID TAG")) || page.contains(QStringLiteral("<PX-"), Qt::CaseInsensitive));
    EXPECT_EQ(hiddenValue(page, QStringLiteral("subject")), QStringLiteral("Test"));
    EXPECT_TRUE(page.contains(QStringLiteral("Hello there<br>")));
    const QString file = PreviewFolder() + QLatin1Char('/') + name;
    // The file keeps the text as typed, with a line end added at its close. The conversion to
    // "<br>" happens for the shown page and again at the save, so nothing is converted twice.
    EXPECT_EQ(readAll(file), QStringLiteral("Hello there\r\nsecond line\r\n"));

    const QList<std::pair<QString, QString>> form = {{QStringLiteral("forumid"), QStringLiteral("11")},
                                                     {QStringLiteral("subject"), QStringLiteral("Test")},
                                                     {QStringLiteral("body"), name},
                                                     {QStringLiteral("breaks"), QStringLiteral("checked")}};
    const QString bob = member("bob");
    // Bob knows the right name and still gets the answer for a file that was not found. His
    // attempt must leave the file in place, or ann could not save her preview afterwards.
    EXPECT_TRUE(post(QStringLiteral("/savepreview"), form, bob).contains(QStringLiteral("Your temporary message file was not found")));
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_EQ(lastMsgId(), 0);

    post(QStringLiteral("/savepreview"), form, ann);
    const qint32 id = lastMsgId();
    ASSERT_GT(id, 0);
    // The save uses the file up: it is removed once the message is stored. The same form sent
    // again, for instance by reloading the page, therefore finds no file and cannot store the
    // message a second time.
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(storedBody(id), QStringLiteral("Hello there<br>\r\nsecond line\r\n")) << storedBody(id).toUtf8().toHex().toStdString();
    EXPECT_TRUE(post(QStringLiteral("/savepreview"), form, ann).contains(QStringLiteral("Your temporary message file was not found")));
    EXPECT_EQ(lastMsgId(), id);

    // BODY never names any other file.
    writeBytes(root + QStringLiteral("/bin/work/x"), "keep");
    // Index 2 is the body field of the form above. The four values climb out of the folder, start
    // at the root, begin like a valid name and go on, or do not match the pattern at all. They get
    // a bare 204, unlike a well-formed name whose file is gone, which gets a page.
    for (const char* other : {"../x", "/etc/passwd", "1C234567.TMP/../../x", "x"}) {
        auto f = form;
        f[2].second = QString::fromLatin1(other);
        EXPECT_TRUE(post(QStringLiteral("/savepreview"), f, ann).startsWith(QStringLiteral("HTTP/1.0 204"))) << other;
    }
    // The file x really exists beside the folder, so its unchanged text shows that the request
    // neither read it as a message nor removed it as a used preview.
    EXPECT_EQ(readAll(root + QStringLiteral("/bin/work/x")), QStringLiteral("keep"));
    EXPECT_EQ(lastMsgId(), id);
}

TEST_F(PostingTest, SpellingRoundTripReplacesAWordAndAddsOne)
{
    const QString page = preview(QStringLiteral("Hello wrold"), {{QStringLiteral("SUBJECT"), QStringLiteral("Q&A time")}, {QStringLiteral("SPELL"), QStringLiteral("on")}});
    const QRegularExpression link(QStringLiteral("href=\"[^\"]*/spell\\?([^\"]*)\">wrold</a>"));
    const QString href = link.match(page).captured(1);
    ASSERT_FALSE(href.isEmpty()) << (page).toStdString();
    EXPECT_TRUE(page.contains(QStringLiteral("found 1 word(s)")));
    const QString q = QString(href).replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    // The link carries the word and its position, counted from 1: "Hello " takes 6 characters, so
    // wrold starts at 7. The fields behind it repeat the options of the preview, all 0 here,
    // because the link is the one thing that brings them to the next page.
    EXPECT_TRUE(q.startsWith(QStringLiteral("wrold,7&b=0&a=0&f=0&h=0&t="))) << (q).toStdString();
    // The ampersand of the subject is encoded as %26. Left as it is, it would end the field inside
    // DATA, and the subject would come back as a lone Q.
    EXPECT_TRUE(q.endsWith(QStringLiteral("&s=Q%26A+time"))) << (q).toStdString();

    const QString suggestions = get(QStringLiteral("/spell?") + q, ann);
    EXPECT_TRUE(suggestions.contains(QStringLiteral("VALUE=\"world\" TYPE=\"RADIO\""))) << (suggestions).toStdString();
    EXPECT_TRUE(suggestions.contains(QStringLiteral("NAME=\"DATA\"")));
    EXPECT_FALSE(suggestions.contains(QStringLiteral("INVALID TAG")) || suggestions.contains(QStringLiteral("<PX-"), Qt::CaseInsensitive))
        << suggestions.toStdString();

    // WORD is the replacement, and DATA says which word is meant and where. The page that comes
    // back is checked again, so with the last wrong word gone it holds no spelling link.
    const QString back = post(QStringLiteral("/preview"), {{QStringLiteral("DATA"), q}, {QStringLiteral("WORD"), QStringLiteral("world")}}, ann);
    EXPECT_FALSE(back.contains(QStringLiteral("/spell?"))) << (back).toStdString();
    EXPECT_TRUE(back.contains(QStringLiteral("Hello world")));
    EXPECT_EQ(hiddenValue(back, QStringLiteral("subject")), QStringLiteral("Q&amp;A time"));
    const QString name = hiddenValue(back, QStringLiteral("body"));
    // The replacement is written to the stored text as well as shown. The save reads this file, so
    // a change made in the page alone would be lost.
    EXPECT_EQ(readAll(PreviewFolder() + QLatin1Char('/') + name), QStringLiteral("Hello world\r\n"));

    // A stale link (the word is no longer where it said) changes nothing.
    post(QStringLiteral("/preview"), {{QStringLiteral("DATA"), q}, {QStringLiteral("WORD"), QStringLiteral("xx")}}, ann);
    EXPECT_EQ(readAll(PreviewFolder() + QLatin1Char('/') + name), QStringLiteral("Hello world\r\n"));

    // Adding a word: letters only, logged-in users, kept in custom.dic.
    const QString second = preview(QStringLiteral("Parlorix rocks"), {{QStringLiteral("SPELL"), QStringLiteral("on")}});
    const QString q2 = QRegularExpression(QStringLiteral("href=\"[^\"]*/spell\\?([^\"]*)\">Parlorix</a>")).match(second).captured(1).replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    ASSERT_FALSE(q2.isEmpty()) << (second).toStdString();
    // The first word holds a "<" and is refused without stopping the request. The file below must
    // then contain the second word alone, followed by a line end, and that word must no longer be
    // marked in the page.
    post(QStringLiteral("/preview"), {{QStringLiteral("DATA"), q2}, {QStringLiteral("ADD"), QStringLiteral("on")}, {QStringLiteral("BADWORD"), QStringLiteral("bad<word")}}, ann);
    const QString added = post(QStringLiteral("/preview"), {{QStringLiteral("DATA"), q2}, {QStringLiteral("ADD"), QStringLiteral("on")}, {QStringLiteral("BADWORD"), QStringLiteral("Parlorix")}}, ann);
    EXPECT_FALSE(added.contains(QStringLiteral(">Parlorix</a>"))) << (added).toStdString();
    EXPECT_EQ(readAll(root + QStringLiteral("/bin/custom.dic")), QStringLiteral("Parlorix\n"));
}

TEST_F(PostingTest, SuggestionRules)
{
    struct Case {
        const char* word;
        const char* expected;
    };
    // The capital of the typed word is kept in the suggestion, a word with a hyphen is offered as
    // two words, and a few short forms such as msg have their long form and its plural as
    // suggestions. The test asks that the expected word is in the list, not that it is the first.
    for (const Case& c : {Case{"Wrold", "World"}, Case{"wrold", "world"}, Case{"zzq-yyx", "zzq yyx"}, Case{"msg", "message"},
                          Case{"msgs", "messages"}}) {
        QStringList s;
        GetSuggestions(QString::fromLatin1(c.word), s);
        EXPECT_TRUE(s.contains(QString::fromLatin1(c.expected))) << c.word << " " << s.join(QLatin1Char('|')).toStdString();
    }
    std::vector<CWord> words;
    // Positions count from 1 and include the tags: "<zzb>" is 5 characters long, so the first
    // wrold is at 6. The tag, the word, the closing tag and a blank make 17, so the second is at
    // 18. Neither the tag name nor the word in the path is reported.
    CheckSpelling(QStringLiteral("<zzb>wrold</zzb> wrold /path/zzq ") + QStringLiteral("qqx ").repeated(120), words);
    // The text holds 2 + 120 unknown words and the list stops at 100. The limit keeps a long text
    // in a language the dictionary does not know from filling the page with links.
    ASSERT_EQ(words.size(), 100u);
    EXPECT_EQ(words[0].word, QStringLiteral("wrold"));
    EXPECT_EQ(words[0].Offset, 6);
    EXPECT_EQ(words[1].word, QStringLiteral("wrold"));
    EXPECT_EQ(words[1].Offset, 18);
    EXPECT_EQ(words[2].word, QStringLiteral("qqx"));
}

TEST_F(PostingTest, SavedBodiesAndPreviewsAreHarmlessButKeepFormatting)
{
    forum->activeImages = true;   // the image cases keep their images

    struct Case {
        const char* body;
        std::vector<const char*> absent;
        std::vector<const char*> present;
    };
    // Each body comes with parts that must be gone and parts that must be left. The cases cover
    // scripts inside scripts, event attributes, addresses with a scheme that runs code, one of
    // them split by an encoded tab, and tags that would break out of the page. The last entry is
    // the counterpart: ordinary formatting must come through unchanged.
    const std::vector<Case> cases = {
        {"<script>alert(1)</script>hi", {"<script", "alert("}, {"hi"}},
        {"<SCRI<script>PT>alert(1)</SCRIPT>x", {"<script"}, {"x"}},
        {"<img src=x onerror=alert(1)>pic", {"onerror", "<img"}, {"pic"}},
        {"<img src=\"https://example.com/a.png\" onload=\"x()\">", {"onload"}, {"<img src=\"https://example.com/a.png\">"}},
        {"<a href=\"javascript:evil()\">j</a>", {"javascript", "href"}, {"<a>j</a>"}},
        {"<a href=\" jav&#x09;ascript:evil()\">k</a>", {"ascript", "href"}, {">k</a>"}},
        {"<a href=\"data:text/html,x\">d</a>", {"data:"}, {">d</a>"}},
        {"</textarea><b>x", {"</textarea>"}, {"<b>x</b>"}},
        {"<b><i>unbalanced", {}, {"<b><i>unbalanced</i></b>"}},
        {"<px-script language=\"JScript\">response.write(1)</px-script>", {"<px-script"}, {}},
        {"<iframe src=\"http://evil\"></iframe><style>b{}</style><form action=x><input name=a></form>ok",
         {"<iframe", "<style", "<form", "<input"},
         {"ok"}},
        {"<div onclick=\"x()\" style=\"position:fixed\">t</div>", {"onclick", "style", "<div"}, {"t"}},
        {"<object data=\"x.swf\"></object><embed src=\"y\">e", {"<object", "<embed"}, {"e"}},
        {"<b>bold</b> <i>it</i> <u>u</u><p align=\"center\">para</p><a href=\"http://example.com/\">link</a>"
         "<ul><li>one</li></ul><ol><li>two</li></ol><table border=\"1\"><tr><td>c</td></tr></table>"
         "<blockquote>q</blockquote><font color=\"red\">f</font><hr><a href=\"mailto:a@example.com\">m</a>",
         {},
         {"<b>bold</b>", "<i>it</i>", "<u>u</u>", "<p align=\"center\">para</p>", "<a href=\"http://example.com/\">link</a>",
          "<ul><li>one</li></ul>", "<ol><li>two</li></ol>", "<td>c</td>", "<blockquote>q</blockquote>",
          "<font color=\"red\">f</font>", "<hr>", "<a href=\"mailto:a@example.com\">m</a>"}},
    };
    for (const Case& c : cases) {
        const QString body = QString::fromUtf8(c.body);
        // The same text goes through both ways a reader can meet it, the stored body and the
        // preview. They are checked separately, because a filter applied in one of them would not
        // help the other.
        const qint32 id = save(body);
        ASSERT_GT(id, 0) << c.body;
        const QString stored = storedBody(id);
        const QString shown = preview(body);
        // Cuts the part between the first and the last rule out of the preview page. The page
        // around it has a form and input fields of its own, so a search for "<form" or "<input" in
        // the whole page would fail for the wrong reason.
        const QString shownBody = shown.mid(shown.indexOf(QStringLiteral("<hr>")), shown.lastIndexOf(QStringLiteral("<hr>")) - shown.indexOf(QStringLiteral("<hr>")));
        for (const char* bad : c.absent) {
            // The unwanted parts are looked for in any case, since HTML tag names may be written
            // either way. The wanted ones are compared exactly, because the filter writes its tags
            // in lower case.
            EXPECT_FALSE(stored.contains(QString::fromUtf8(bad), Qt::CaseInsensitive)) << c.body << " stored " << stored.toStdString();
            EXPECT_FALSE(shownBody.contains(QString::fromUtf8(bad), Qt::CaseInsensitive)) << c.body << " shown " << shownBody.toStdString();
        }
        for (const char* good : c.present) {
            EXPECT_TRUE(stored.contains(QString::fromUtf8(good))) << c.body << " stored " << stored.toStdString();
            EXPECT_TRUE(shown.contains(QString::fromUtf8(good))) << c.body << " shown " << shownBody.toStdString();
        }
    }
}

TEST_F(PostingTest, SaveConversionsAndLineEnds)
{
    // The body mixes both kinds of line end, and the lone one must become a full CR LF without
    // doubling the CR that is already there. An empty subject is replaced by No Topic.
    const qint32 id = save(QStringLiteral("a\r\nb\nc <!-- hidden -->"), {{QStringLiteral("SUBJECT"), QString()}});
    ASSERT_GT(id, 0);
    EXPECT_EQ(subjectOf(id), QStringLiteral("No Topic"));
    const QString stored = storedBody(id);
    // A comment would hide what follows it, so its opening "<" is written as "(" and its closing
    // ">" is escaped: "<!-- hidden -->" is stored as "(!-- hidden --&gt;".
    EXPECT_TRUE(stored.startsWith(QStringLiteral("a\r\nb\r\nc (!-- hidden --&gt;"))) << (stored).toStdString();
    EXPECT_FALSE(stored.contains(QStringLiteral("\r\r")));

    // With both options set, the preformatted one wins. Line ends already count inside "<pre>", so
    // a "<br>" at each of them would double the lines.
    const qint32 both = save(QStringLiteral("x\r\ny"), {{QStringLiteral("PRE"), QStringLiteral("on")}, {QStringLiteral("BREAKS"), QStringLiteral("on")}});
    EXPECT_TRUE(storedBody(both).contains(QStringLiteral("<pre>x\r\ny</pre>"))) << (storedBody(both)).toStdString();
    EXPECT_FALSE(storedBody(both).contains(QStringLiteral("<br>")));
    // The subject is cut to 255 characters and the message is still stored, so 300 typed
    // characters do not lead to a refusal.
    const QString longSubject(300, QLatin1Char('s'));
    EXPECT_EQ(subjectOf(save(QStringLiteral("b"), {{QStringLiteral("SUBJECT"), longSubject}})).size(), 255);
}

TEST_F(PostingTest, ListCopyOnlyForVerifiedSignedNewPosts)
{
    struct Case {
        bool autoVerify;
        bool anonymous;
        size_t mails;
    };
    // A copy goes out when the message is visible at once and its author is named: verified and
    // signed gives 1 mail, an anonymous post 0, and a post that waits for approval 0. The list is
    // cleared for each case, so the count belongs to that post.
    for (const Case& c : {Case{true, false, 1}, Case{true, true, 0}, Case{false, false, 0}}) {
        mails.clear();
        forum->autoVerify = c.autoVerify;
        QList<std::pair<QString, QString>> more;
        if (c.anonymous)
            more.append({QStringLiteral("ANONYMOUS"), QStringLiteral("on")});
        const qint32 id = save(QStringLiteral("list body"), more);
        ASSERT_GT(id, 0);
        ASSERT_EQ(mails.size(), c.mails) << c.autoVerify << c.anonymous;
        if (c.mails) {
            // The copy carries the id of the stored message, so the row has to exist before the
            // mail is queued. The next part shows that it must not be committed by then.
            EXPECT_EQ(mails[0].msgId, id);
            EXPECT_EQ(mails[0].forumId, 11);
            EXPECT_EQ(mails[0].subject, QStringLiteral("Test"));
            EXPECT_TRUE(mails[0].sender.contains(QStringLiteral("<ann@example.com>")));
            EXPECT_TRUE(mails[0].text.contains(QStringLiteral("list body")));
        }
    }

    // The post and its list copy commit together: a copy that cannot be
    // queued takes the post with it, from the store, the tree and the disk.
    forum->autoVerify = true;
    // Taken before the failing post, so that before + 1 is the id its message could have had. The
    // row, the entry in the tree and the body file are then looked for under that number.
    const qint32 before = lastMsgId();
    SetListMailHandler([](const ListMail&) { return false; });
    const QString answer = post(QStringLiteral("/msgdone"),
                                {{QStringLiteral("forumid"), QStringLiteral("11")},
                                 {QStringLiteral("SUBJECT"), QStringLiteral("Lost copy")},
                                 {QStringLiteral("BODY"), QStringLiteral("no copy, no post")}},
                                ann);
    EXPECT_TRUE(answer.contains(QStringLiteral("could not be queued"))) << answer.toStdString();
    EXPECT_EQ(lastMsgId(), before);
    EXPECT_FALSE(forum->MsgExists(before + 1));
    EXPECT_FALSE(QFile::exists(CMessage::BodyFilePath(11, before + 1)));
    // The fixture's handler is set again, because the one above would refuse the copy of the next
    // post too. That post shows that the failure left nothing behind that stops later saves.
    SetListMailHandler([this](const ListMail& m) {
        mails.push_back(m);
        return true;
    });
    mails.clear();
    const qint32 next = save(QStringLiteral("list body"));
    // The next message must have a higher id, but not exactly the next one: an id given to the
    // failed post may stay unused.
    EXPECT_GT(next, before);
    EXPECT_TRUE(forum->MsgExists(next));
    EXPECT_EQ(mails.size(), 1u);
}

TEST_F(PostingTest, UploadsTakeOnlyTheServersRecordsWithinTheLimits)
{
    const qint32 id = addMessage(11, 1, QStringLiteral("has files"));
    const QString q = QStringLiteral("%1,11").arg(id);
    // The same name twice: the first file keeps it and the second is stored as report(1).doc, so
    // the earlier attachment is not overwritten. The received file is gone from the work folder
    // each time, and the log names the file as stored and not as sent.
    upload(ann, q, QStringLiteral("report.doc"), "first");
    upload(ann, q, QStringLiteral("report.doc"), "second");
    EXPECT_EQ(readAll(AttachmentPath + QStringLiteral("/report.doc")), QStringLiteral("first"));
    EXPECT_EQ(readAll(AttachmentPath + QStringLiteral("/report(1).doc")), QStringLiteral("second"));
    EXPECT_FALSE(QFile::exists(received));
    EXPECT_EQ(attachmentRows(id), 2);
    const QStringList log = readAll(root + QStringLiteral("/logs/uploads.log")).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(log.size(), 2);
    EXPECT_TRUE(log[1].endsWith(QStringLiteral(" report(1).doc by First1 Last1 <ann@example.com> (The report)"))) << (log[1]).toStdString();
    EXPECT_EQ(forum->message(id)->attachments, 2);

    // An upload changes one message of the cached tree: the rest stays as
    // cached, reads not yet written to the database included.
    const qint32 other = addMessage(11, 1, QStringLiteral("read only in memory"));
    // The empty handler takes the read count and does nothing with it, so the 1 exists in memory
    // alone. If the upload loaded the whole tree again from the database, timesRead would go back
    // to 0.
    SetReadCountHandler([](qint32) {});
    forum->message(other)->IncrementCount();
    upload(ann, q, QStringLiteral("third.txt"), "3");
    SetReadCountHandler(nullptr);
    EXPECT_EQ(forum->message(other)->timesRead, 1);
    EXPECT_EQ(forum->message(id)->attachments, 3);

    // Both kinds of slash separate folders, so "a\b/c.txt" is stored as c.txt directly in the
    // attachment folder.
    upload(ann, q, QStringLiteral("a\\b/c.txt"), "c");
    EXPECT_TRUE(QFile::exists(AttachmentPath + QStringLiteral("/c.txt")));

    // The limit itself is still allowed: 100000 bytes are stored and 100001 are refused, with the
    // limit written as 100,000 in the answer. A refused file is removed from the work folder as
    // well.
    forum->attachmentSizeLimit = 100000;
    upload(ann, q, QStringLiteral("exact.bin"), QByteArray(100000, 'x'));
    EXPECT_TRUE(QFile::exists(AttachmentPath + QStringLiteral("/exact.bin")));
    const QString tooBig = upload(ann, q, QStringLiteral("big.bin"), QByteArray(100001, 'x'));
    EXPECT_TRUE(tooBig.contains(QStringLiteral("100,000"))) << (tooBig).toStdString();
    EXPECT_FALSE(QFile::exists(AttachmentPath + QStringLiteral("/big.bin")));
    EXPECT_FALSE(QFile::exists(received));
    // Five uploads have been stored by now: two reports, third.txt, c.txt and exact.bin. The
    // number matters again further down, where a file limit of 5 is exactly reached.
    EXPECT_EQ(attachmentRows(id), 5);

    // A form value naming a work file is not an upload.
    writeBytes(root + QStringLiteral("/bin/work/victim.txt"), "mine");
    // The null name sends no upload record, just a form field that has the right key and the name
    // of an existing file. Files may come from the server's own records alone, so the file stays
    // where it is and is not attached.
    upload(ann, q, QString(), "unused", {{QStringLiteral("upl-file"), QStringLiteral("victim.txt")}, {QStringLiteral("TYPE"), QStringLiteral("1")}});
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/bin/work/victim.txt")));
    EXPECT_FALSE(QFile::exists(AttachmentPath + QStringLiteral("/victim.txt")));

    // Another user's message, and a count limit reached: refused, the file dropped.
    const QString bob = member("bob");
    EXPECT_TRUE(upload(bob, q, QStringLiteral("bob.txt"), "b").startsWith(QStringLiteral("HTTP/1.0 204")));
    EXPECT_FALSE(QFile::exists(received));
    // With 5 rows present and a limit of 5, the sixth upload is refused. The comparison has to
    // count what is stored before the new file is added.
    forum->attachmentFileLimit = 5;
    EXPECT_TRUE(upload(ann, q, QStringLiteral("sixth.txt"), "6").startsWith(QStringLiteral("HTTP/1.0 204")));
    EXPECT_EQ(attachmentRows(id), 5);
}

TEST_F(PostingTest, AttachPageAfterSaveListsCategories)
{
    const QString page = post(QStringLiteral("/msgdone"), {{QStringLiteral("forumid"), QStringLiteral("11")}, {QStringLiteral("SUBJECT"), QStringLiteral("With file")}, {QStringLiteral("BODY"), QStringLiteral("see file")}, {QStringLiteral("FILE"), QStringLiteral("on")}},
                              ann);
    const qint32 id = lastMsgId();
    // The form leads to the upload of the message just saved, with its id before the conference:
    // "id,11". The first category is checked in advance, so a user who touches nothing still sends
    // a kind.
    EXPECT_TRUE(page.contains(QStringLiteral("upfile?%1,11").arg(id))) << (page).toStdString();
    EXPECT_TRUE(page.contains(QStringLiteral("value=\"1\" CHECKED> <img src=\"/images/doc.gif\" alt=\"\"> Document")));
    EXPECT_TRUE(page.contains(QStringLiteral("name=\"ANOTHER\"")));
    EXPECT_FALSE(page.contains(QStringLiteral("INVALID TAG")) || page.contains(QStringLiteral("<PX-"), Qt::CaseInsensitive));
}

TEST_F(PostingTest, FreeNamesAndSafeNames)
{
    // The name is cut at its first bracket, whatever follows up to the extension is dropped, and
    // the number is raised. So "x(1)(5).txt" becomes "x(2).txt": the 1 counts and the 5 is lost. A
    // bracket without a number, as in "my(notes).doc", starts again at 1, and a name without an
    // extension gets the number at its end.
    const std::vector<std::pair<const char*, const char*>> next = {
        {"report.doc", "report(1).doc"}, {"report(1).doc", "report(2).doc"}, {"my(notes).doc", "my(1).doc"}, {"a(1)b.txt", "a(2).txt"}, {"x(1)(5).txt", "x(2).txt"}, {"notes", "notes(1)"}};
    for (const auto& [name, expected] : next)
        EXPECT_EQ(NextAttachmentName(QString::fromLatin1(name)), QString::fromLatin1(expected)) << name;

    // The part behind the last slash of either kind is kept, leading dots are dropped, and
    // characters outside the plain set become an underscore each. When nothing is left, as for
    // "..." or an empty name, the file is called attachment.
    const std::vector<std::pair<const char*, const char*>> safe = {
        {"a\\b/c.txt", "c.txt"}, {"../../etc/passwd", "passwd"}, {".htaccess", "htaccess"}, {"...", "attachment"}, {"", "attachment"}, {"my file?.doc", "my_file_.doc"}, {"C:\\x\\r\u00e9sum\u00e9.pdf", "r_sum_.pdf"}};
    for (const auto& [client, expected] : safe)
        EXPECT_EQ(SafeAttachmentName(QString::fromUtf8(client)), QString::fromLatin1(expected)) << client;
    // 84 characters come in and at most 36 may come out. The stem is shortened and the extension
    // kept, since the content type of a download is found by it.
    const QString longName = SafeAttachmentName(QString(80, QLatin1Char('n')) + QStringLiteral(".doc"));
    EXPECT_LE(longName.size(), 36);
    EXPECT_TRUE(longName.endsWith(QStringLiteral(".doc")));
}

TEST_F(PostingTest, DownloadsOnlyOfMessagesTheUserMayRead)
{
    // Both messages are by user 3, bob, so ann can reach them through the rights of a reader and
    // not as their author. Making conference 12 private closes it to her after the message is
    // stored.
    const qint32 open = addMessage(11, 3, QStringLiteral("open"));
    const qint32 hidden = addMessage(12, 3, QStringLiteral("private"));
    catalog.board(1)->forum(12)->isPrivate = true;
    writeBytes(AttachmentPath + QStringLiteral("/open.txt"), "open bytes");
    writeBytes(AttachmentPath + QStringLiteral("/hidden.txt"), "hidden bytes");
    // This file lies in the folder without a row in MessageAttachment. The row is what ties a file
    // to a message, and without one there is no right to check it against, so the download is
    // refused.
    writeBytes(AttachmentPath + QStringLiteral("/stray.txt"), "stray bytes");
    db.Execute(QStringLiteral("INSERT INTO MessageAttachment (MsgID, Location, Description, CategoryID) VALUES (?, '/upload/open.txt', '', 1)"), {open});
    db.Execute(QStringLiteral("INSERT INTO MessageAttachment (MsgID, Location, Description, CategoryID) VALUES (?, '/upload/hidden.txt', '', 1)"), {hidden});

    // The content type comes from the list set up in the fixture, where txt stands for text/plain.
    // The length is 10, the number of bytes in "open bytes", and the body follows the empty line
    // without any change.
    const QString got = get(QStringLiteral("/upload/open.txt"), ann);
    EXPECT_TRUE(got.startsWith(QStringLiteral("HTTP/1.0 200 OK\r\nServer: Parlorix/3.0\r\nAccept-ranges: bytes\r\n"
                                              "Content-type: text/plain; name=open.txt\r\nContent-length: 10\r\n"
                                              "Content-Disposition: attachment; filename=open.txt\r\n")))
        << (got).toStdString();
    EXPECT_TRUE(got.endsWith(QStringLiteral("\r\n\r\nopen bytes")));
    // The last two addresses hold encoded dots and slashes. They get the same answer as a name
    // without a right, so the answer does not tell whether such a file exists.
    for (const char* refused : {"/upload/hidden.txt", "/upload/stray.txt", "/upload/..%2fbin%2fPARLORIX.DB", "/upload/%2e%2e/open.txt"}) {
        const QString a = get(QString::fromLatin1(refused), ann);
        EXPECT_TRUE(a.startsWith(QStringLiteral("HTTP/1.0 204"))) << refused << (a.left(200)).toStdString();
        EXPECT_FALSE(a.contains(QStringLiteral("bytes\r\n\r\n")));
    }
    const QString admin = member("admin");
    EXPECT_TRUE(get(QStringLiteral("/upload/hidden.txt"), admin).endsWith(QStringLiteral("hidden bytes")));
}

// The chat client's files are optional: anyone may ask for one that is not
// there, and gets a plain "not found" that writes no error line.
TEST_F(PostingTest, AMissingChatClientFileIsNotFoundWithoutAnErrorLine)
{
    // The folder and one file are made first, so that the request for client.jar shows the address
    // works. The failing requests that follow then fail for their own reason and not because the
    // folder is absent.
    QDir(root).mkpath(QStringLiteral("WebMaster/data/java"));
    writeBytes(root + QStringLiteral("/WebMaster/data/java/client.jar"), "jar bytes");
    EXPECT_TRUE(serve(QStringLiteral("/~open/java/client.jar")).endsWith(QStringLiteral("\r\n\r\njar bytes")));
    // The folder itself, with and without a slash, counts as not found, and so does an encoded
    // path that would lead to a file which does exist. All four get the same 404 page, byte for
    // byte.
    for (const char* missing : {"/~open/java", "/~open/java/", "/~open/java/gone.class", "/~open/java/..%2fclient.jar"}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(serve(QString::fromLatin1(missing)),
                  QStringLiteral("HTTP/1.0 404 Not Found\r\nContent-type: text/html\r\n\r\n<html><body>Not found</body></html>\r\n"));
    }
    EXPECT_EQ(folder.errors(), QString());
}

// Filtered text is stored and filtered again at every edit: a second pass
// must change nothing.
TEST(HtmlSanitiser, FilteredTextFiltersToItself)
{
    // An HTML parser drops one line break directly after "<pre>". The filter must write one more
    // whenever its text starts with a break: from "\n\nindented" the parser keeps "\nindented",
    // which is written with two again. With a single break nothing is left to protect, so
    // "<pre>\nfirst" becomes "<pre>first".
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"<pre>\n\nindented</pre>", "<pre>\n\nindented</pre>"},
        {"<pre>\nfirst</pre>", "<pre>first</pre>"},
        {"<pre>\n</pre>", "<pre></pre>"},
        {"<pre>\n\n</pre>", "<pre>\n\n</pre>"},
        {"<pre><b>\nx</b></pre>", "<pre><b>\nx</b></pre>"},
        // The break sits inside an element the filter drops: it is then the
        // first thing after "<pre>" all the same.
        {"<pre><o>\n", "<pre>\n\n</pre>"},
        {"<pre><o></o>\nx</pre>", "<pre>\n\nx</pre>"},
        {"<pre><span>\r\n\r\nx</span></pre>", "<pre>\n\n\nx</pre>"},
    };
    // The first check compares with the known text, the second filters the result once more.
    // Without the second, a body could lose or gain an empty line each time it is edited. The same
    // is asked of the mode that keeps text as typed, without fixing its exact output here.
    for (const auto& [in, once] : cases) {
        const QString filtered = SanitisePostedHtml(QString::fromUtf8(in));
        EXPECT_EQ(filtered, QString::fromUtf8(once)) << in;
        EXPECT_EQ(SanitisePostedHtml(filtered), filtered) << in;
        const QString typed = SanitisePostedHtml(QString::fromUtf8(in), true, FilteredText::AsTyped);
        EXPECT_EQ(SanitisePostedHtml(typed, true, FilteredText::AsTyped), typed) << in;
    }
}

// A conference that allows no images keeps none: neither a typed image
// address nor an image tag, whose address every reader's browser would
// fetch.
TEST(HtmlSanitiser, ImagesStayOnlyWhereTheConferenceAllowsThem)
{
    // The text holds an image tag and, behind it, a plain address that ends in .gif. The address
    // matters for the stored body, where typed addresses are turned into markup: with images off
    // it must not become an image either.
    const QString typed = QStringLiteral("<p>a<img src=\"http://board.example/~other/list\" width=1>b</p> http://board.example/pic.gif");
    for (bool images : {true, false}) {
        const QString filtered = SanitisePostedHtml(typed, images);
        EXPECT_EQ(filtered.contains(QStringLiteral("<img")), images) << filtered.toStdString();
        EXPECT_TRUE(filtered.contains(QStringLiteral("<p>a"))) << filtered.toStdString();
        // Runs the whole conversion for storing and not the filter alone. The text around the
        // image must survive in both settings, so that dropping the image does not take its
        // paragraph along.
        const QString stored = posting::storedBody(typed, true, images, false, false);
        EXPECT_EQ(stored.contains(QStringLiteral("<img")), images) << stored.toStdString();
        EXPECT_TRUE(stored.contains(QStringLiteral("b</p>"))) << stored.toStdString();
    }
}

// A profile text keeps its text as typed wherever that reads the same, so
// that its form gives back what was typed; only markup the filter changes
// comes back changed. Either way a second pass changes nothing.
TEST(HtmlSanitiser, TextAsTypedStaysAsTyped)
{
    // Most pairs are the same on both sides, which is the point of this mode. A pair that differs
    // shows where the typed text could not be kept: a tag that was open is closed, or an unknown
    // tag is written as text by escaping its "<" while the ">" stays as it was.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"Tom & Jerry \"q\" 'x'", "Tom & Jerry \"q\" 'x'"},
        {"&amp; &lt;b&gt; &#169; &copy &nbsp;", "&amp; &lt;b&gt; &#169; &copy &nbsp;"},
        {"Zo\u00eb \u2014 \u65e5\u672c \U0001F600", "Zo\u00eb \u2014 \u65e5\u672c \U0001F600"},
        {"one\r\ntwo\r\n", "one\r\ntwo\r\n"},
        // A "<" that opens nothing stays; one that would is written "&lt;".
        {"a < b > c <3 <<b>x</b>", "a < b > c <3 <<b>x</b>"},
        {"<B>bold</B> & <i>open", "<b>bold</b> & <i>open</i>"},
        {"</textarea><b>x", "<b>x</b>"},
        // Tags the filter does not keep are text, content and all.
        {"-- Bob <bob@example.test>", "-- Bob &lt;bob@example.test>"},
        {"<spade> & <span class=x>a</span>", "&lt;spade> & &lt;span class=x>a&lt;/span>"},
        {"<script>alert(1)</script>", "&lt;script>alert(1)&lt;/script>"},
        {"Hi <PX-USERNAME> &lt;PX-EMAIL&gt;", "Hi &lt;PX-USERNAME> &lt;PX-EMAIL&gt;"},
        {"&am<span>p;</span>", "&am&lt;span>p;&lt;/span>"},
        // Joined where a comment went: read together, "&am" and "p;" would
        // be a reference that neither was.
        {"&am<!-- -->p;", "&amp;amp;"},
        {"x<!-- -->&amp;<!-- -->y", "x&amp;y"},
        // A text whose content is not HTML: its "&amp;" is not a reference.
        {"<noembed>&amp;<img src=x onerror=alert(1)></noembed>",
         "&lt;noembed&gt;&amp;amp;&lt;img src=x onerror=alert(1)&gt;&lt;/noembed&gt;"},
        {"<pre>\n\nindented</pre>", "<pre>\n\nindented</pre>"},
        {"<pre>\r\nfirst</pre>", "<pre>first</pre>"},
        {"<table>loose<tr><td>a & b</td></tr></table>", "loose<table><tbody><tr><td>a & b</td></tr></tbody></table>"},
    };
    // Checks one text in the typed mode twice over: the first pass against the expected text and
    // the second against the first. It is shared by the two tables below, which differ in what
    // else is tried with their entries.
    const auto filteredOnceForGood = [](const char* in, const char* once) {
        const QString filtered = SanitisePostedHtml(QString::fromUtf8(in), true, FilteredText::AsTyped);
        EXPECT_EQ(filtered, QString::fromUtf8(once)) << in;
        EXPECT_EQ(SanitisePostedHtml(filtered, true, FilteredText::AsTyped), filtered) << in;
    };
    for (const auto& [in, once] : cases) {
        filteredOnceForGood(in, once);
        // Text filtered the old way (escaped) is kept as it stands.
        const QString escaped = SanitisePostedHtml(QString::fromUtf8(in));
        EXPECT_EQ(SanitisePostedHtml(escaped, true, FilteredText::AsTyped), escaped) << in;
    }
    // Nested where the parser moves them, and moves them again when the
    // moved tree is read back: they are brought to rest.
    const std::vector<std::pair<const char*, const char*>> moved = {
        {"<li><table><li>", "<li></li><li></li><table></table>"},
        {"<a href=\"http://a.test/\"><table><a>x", "<a href=\"http://a.test/\"></a><a>x</a><table></table>"},
    };
    for (const auto& [in, once] : moved)
        filteredOnceForGood(in, once);
}

TEST(HtmlSanitiser, NeutraliseRunsUntilNothingChanges)
{
    // Taking "alert(" out of "<scalert(ript>" leaves "<script>", which was not there before. A
    // further pass then turns its "<" into "(" and gives "(script>". One pass alone would have
    // produced the tag it is meant to prevent.
    EXPECT_EQ(NeutraliseScriptFully(QStringLiteral("<scalert(ript>")), QStringLiteral("(script>"));
    EXPECT_EQ(SanitisePostedHtml(QStringLiteral("a < b & c")), QStringLiteral("a &lt; b &amp; c"));
}

}   // namespace

namespace {

// The engine on the dictionary the server loads, when it is installed.
TEST(SpellingEngine, SystemDictionaryFindsAndSuggests)
{
    const QString base = QStringLiteral("/usr/share/hunspell/en_US");
    // The dictionary belongs to the system and not to the test, so without it the test is skipped
    // and does not fail. The other spelling tests use the small dictionary of the fixture and run
    // anywhere.
    if (!QFile::exists(base + QStringLiteral(".dic")))
        GTEST_SKIP() << "hunspell-en-us is not installed";
    QTemporaryDir dir;
    writeBytes(dir.filePath(QStringLiteral("custom.dic")), "Parlorix\n");
    HunspellEngine engine(base + QStringLiteral(".aff"), base + QStringLiteral(".dic"), dir.filePath(QStringLiteral("custom.dic")));
    ASSERT_TRUE(engine.ok());
    // One word is reported. The hyphen splits wrold from famous, the custom word is known from the
    // file, isn't is one word with its apostrophe, and a group with digits such as 42x is not
    // checked.
    const auto found = engine.Check(QStringLiteral("The cat is wrold-famous, Parlorix isn't 42x."));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].word, QStringLiteral("wrold"));
    // The engine counts from 0: "The cat is " takes 11 characters, so wrold starts at 11. The list
    // that CheckSpelling fills counts from 1, so one has to be added where the two meet.
    EXPECT_EQ(found[0].position, 11);
    EXPECT_TRUE(engine.Suggest(QStringLiteral("wrold")).contains(QStringLiteral("world")));
    // A new word is known at once and also appended to the file, after the words already in it. A
    // word with a blank or with 41 letters is refused and leaves no trace in the file.
    EXPECT_TRUE(engine.AddWord(QStringLiteral("Zqwerty")));
    EXPECT_FALSE(engine.AddWord(QStringLiteral("a b")));
    EXPECT_FALSE(engine.AddWord(QString(41, QLatin1Char('z'))));
    EXPECT_TRUE(engine.Check(QStringLiteral("Zqwerty")).empty());
    EXPECT_EQ(readAll(dir.filePath(QStringLiteral("custom.dic"))), QStringLiteral("Parlorix\nZqwerty\n"));
}

}   // namespace

namespace {

TEST_F(PostingTest, NoLoginBoardStoresTheAuthorBesideTheMessage)
{
    // Conference 51 belongs to board 5, the one reached as open without a login. The row suffices
    // here: the conference object is asked for by its number right after and is not added by hand.
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (51, 5, 'Open talk', 1, 2)")), 0);
    CForum* open = catalog.board(5)->forum(51);
    open->autoVerify = true;
    // The name holds a line break followed by what looks like a mail header. The break must turn
    // into one blank, so that the name stays on one line wherever it is written. The request
    // carries an empty cookie, so nothing ties it to a member.
    const QString page = post(QStringLiteral("/~open/msgdone"), {{QStringLiteral("forumid"), QStringLiteral("51")}, {QStringLiteral("SUBJECT"), QStringLiteral("Hi")}, {QStringLiteral("NAME"), QStringLiteral("Nora\r\nBcc: x")}, {QStringLiteral("EMAIL"), QStringLiteral("nora@example.com")}, {QStringLiteral("BODY"), QStringLiteral("open words")}},
                              QString());
    ASSERT_TRUE(page.startsWith(QStringLiteral("HTTP/1.0 200 OK"))) << page.left(300).toStdString();
    // The author is joined from Users_Msgs, the table for authors without an account. Were the id
    // one from Users, this join would find no row or a different author.
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT m.MsgID, u.Name, u.Email FROM Messages m "
                                                      "INNER JOIN Users_Msgs u ON u.UserID = m.UserID WHERE m.ForumID = 51"));
    ASSERT_TRUE(rs && !rs->eof());
    EXPECT_EQ(rs->Field(QStringLiteral("Name")).toString(), QStringLiteral("Nora Bcc: x"));
    EXPECT_EQ(rs->Field(QStringLiteral("Email")).toString(), QStringLiteral("nora@example.com"));
    EXPECT_TRUE(open->message(rs->Field(QStringLiteral("MsgID")).toInt()) != nullptr);
    // The conference verifies posts at once and the post is signed, which on board 1 would send a
    // copy. On this board none is sent.
    EXPECT_TRUE(mails.empty());
}

// A system administrator (proven by his cookies) and a manager of both
// boards post on the board without login, then on their own board: each
// later post is stored under his own id, the author ids of the board
// without login (Users_Msgs rows, beyond every user id here) give nobody a
// membership, and only the administrator is served as himself there.
TEST_F(PostingTest, PostsWithoutLoginLeaveThePostersOwnIdsAlone)
{
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (51, 5, 'Open talk', 1, 2)")), 0);
    catalog.board(5)->forum(51)->autoVerify = true;
    // The row with id 40 moves the author ids of this table past the user ids, so the next one is
    // above 40. An author id can then be told from the ids 1 and 2 of the two posters by its size
    // alone.
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Users_Msgs (UserID, Name, Email) VALUES (40, 'Earlier', 'e@example.com')")), 0);
    for (int board : {1, 5})
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (1, 2, ?)"), {board}), 0);
    // Ann may be held in memory with the rights she had before the rows above. Taking her out
    // makes the login that follows read her again, now as a manager of both boards.
    catalog.users.remove(QStringLiteral("ann"));
    const QString manager = member("ann");
    const QString admin = member("admin");
    const auto value = [&](const QString& sql) {
        RecordsetPtr rs = db.OpenRecordset(sql);
        return rs && !rs->eof() ? rs->Field(0).toString() : QString();
    };
    // Reads the author of the newest message from the table, so it has to be called right after
    // the post it is about.
    const auto storedAuthor = [&] { return value(QStringLiteral("SELECT UserID FROM Messages WHERE MsgID = %1").arg(lastMsgId())); };

    struct Case {
        const char* who;
        QString cookie;
        int consoleStatus;   // the console of the board without login
        const char* ownId;
    };
    const Case cases[] = {{"administrator", admin, 200, "2"}, {"manager", manager, 204, "1"}};
    for (const Case& c : cases) {
        const QString open = post(QStringLiteral("/~open/msgdone"),
                                  {{QStringLiteral("forumid"), QStringLiteral("51")}, {QStringLiteral("SUBJECT"), QStringLiteral("Open")},
                                   {QStringLiteral("NAME"), QStringLiteral("Poster")}, {QStringLiteral("EMAIL"), QStringLiteral("p@example.com")},
                                   {QStringLiteral("BODY"), QStringLiteral("open words")}},
                                  c.cookie);
        ASSERT_TRUE(open.startsWith(QStringLiteral("HTTP/1.0 200 OK"))) << c.who << open.left(300).toStdString();
        // The order within a case is the point: the post without login comes first and is stored
        // under an id above 40, then the post on the own board must go back to the user's own id.
        // An author id left behind in the user object would show in the second post.
        EXPECT_GT(storedAuthor().toInt(), 40) << c.who;
        // The console address is asked between the two posts. The administrator gets the page and
        // the manager a 204, although both have a permission row or a login on the other board:
        // just the first is served there as himself.
        EXPECT_TRUE(get(QStringLiteral("/~open/admin"), c.cookie).contains(QStringLiteral("HTTP/1.0 %1 ").arg(c.consoleStatus))) << c.who;

        const QString own = post(QStringLiteral("/~main/msgdone"),
                                 {{QStringLiteral("forumid"), QStringLiteral("11")}, {QStringLiteral("SUBJECT"), QStringLiteral("Home")},
                                  {QStringLiteral("BODY"), QStringLiteral("home words")}},
                                 c.cookie);
        ASSERT_TRUE(own.startsWith(QStringLiteral("HTTP/1.0 200 OK"))) << c.who << own.left(300).toStdString();
        EXPECT_EQ(storedAuthor(), QLatin1String(c.ownId)) << c.who;
    }
    // An author id in Board_User would be a membership for a number that no user has. With ids
    // above 40 any such row stands out, since no entry in Users matches it.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM Board_User WHERE UserID NOT IN (SELECT UserID FROM Users)")), QStringLiteral("0"));
}

// A visitor of the board without login stays the author of his latest post
// there in the next requests from his address: he uploads a file through the
// attach form of the answer, edits and may delete the post, and reads it and
// its file while it waits for approval; another address may do none of it. His
// author id is bob's user id (#3), and it counts for nothing meant for
// users: bob's profile stays bob's. Nor is the administrator, served as
// himself there, the author of the board's author id 2, his own user id.
TEST_F(PostingTest, AVisitorWithoutLoginStaysTheAuthorOfHisPost)
{
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (51, 5, 'Open talk', 1, 2)")), 0);
    // Attachments are allowed but autoVerify stays off, so the post waits for approval. That is
    // what makes the later reads telling: a waiting message is shown to its author and not to
    // another visitor.
    catalog.board(5)->forum(51)->attachments = true;   // not approved at once
    for (const QString& t : {QStringLiteral("READ.HTML"), QStringLiteral("MSGDELETE.HTML")})
        writeTemplate(t, readAll(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/") + t));
    // With author id 2 taken, the visitor's post gets 3, which is also bob's user id. The clash is
    // wanted, and the assertion below makes sure that it happened, as the rest would prove little
    // without it.
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Users_Msgs (UserID, Name, Email) VALUES (2, 'Earlier', 'e@example.com')")), 0);
    const QString answer = post(QStringLiteral("/~open/msgdone"),
                                {{QStringLiteral("forumid"), QStringLiteral("51")}, {QStringLiteral("SUBJECT"), QStringLiteral("Mine")},
                                 {QStringLiteral("NAME"), QStringLiteral("Vera")}, {QStringLiteral("EMAIL"), QStringLiteral("v@example.com")},
                                 {QStringLiteral("BODY"), QStringLiteral("waiting words")}, {QStringLiteral("FILE"), QStringLiteral("on")}},
                                QString());
    const qint32 id = lastMsgId();
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT UserID FROM Messages WHERE MsgID = ?"), {id});
    ASSERT_TRUE(rs && !rs->eof());
    ASSERT_EQ(rs->Field(0).toInt(), 3);
    // Takes the address of the attach form without the part before the board's path. The answer is
    // used as a browser would use it, so whatever the form puts into its address goes back with
    // the upload.
    const QString attach = QRegularExpression(QStringLiteral("action=\"[^\"]*?(/~open/upfile\\?[^\"]+)\"")).match(answer).captured(1);
    ASSERT_FALSE(attach.isEmpty()) << answer.toStdString();
    const QString msg = QStringLiteral("%1,51").arg(id);

    struct Case {
        const char* address;
        bool author;
    };
    // The author's address comes first, because his upload creates the file that the last line of
    // the loop asks for. The second address then meets a message and a file that exist, so its
    // refusals are about the right and not about something absent.
    for (const Case c : {Case{"10.0.0.9", true}, Case{"10.0.0.7", false}}) {
        remoteAddress = QLatin1String(c.address);
        const QString refused = QStringLiteral("HTTP/1.0 204");
        // Each line compares the outcome with what the case expects, so the same request checks
        // the right of the author and the refusal for the other address. The upload of the second
        // address must leave no row, which the count of 1 after the loop shows.
        EXPECT_EQ(uploadTo(attach, QString(), QStringLiteral("vera.txt"), "v").startsWith(refused), !c.author) << c.address;
        EXPECT_EQ(get(QStringLiteral("/~open/edit?51,%1").arg(id), QString()).startsWith(refused), !c.author) << c.address;
        EXPECT_EQ(get(QStringLiteral("/~open/delete?") + msg, QString()).contains(QStringLiteral("Delete this message?")), c.author) << c.address;
        EXPECT_EQ(get(QStringLiteral("/~open/read?") + msg, QString()).contains(QStringLiteral("waiting words")), c.author) << c.address;
        EXPECT_EQ(get(QStringLiteral("/~open/upload/vera.txt"), QString()).endsWith(QStringLiteral("\r\n\r\nv")), c.author) << c.address;
    }
    EXPECT_EQ(attachmentRows(id), 1);

    const auto bobsName = [&] {
        RecordsetPtr row = db.OpenRecordset(QStringLiteral("SELECT FirstName FROM Users WHERE UserID = 3"));
        return row && !row->eof() ? row->Field(0).toString() : QString();
    };
    const QString before = bobsName();
    // The visitor asks to change the profile with the number 3, which is his author id and bob's
    // user id. Bob's first name must stay as it was, so the number alone gives no right to a
    // profile.
    post(QStringLiteral("/~open/saveuser?3"),
         {{QStringLiteral("LOGIN"), QStringLiteral("bob")}, {QStringLiteral("FIRSTNAME"), QStringLiteral("Vera")},
          {QStringLiteral("LASTNAME"), QStringLiteral("Roe")}, {QStringLiteral("EMAIL"), QStringLiteral("v@example.com")}},
         QString());
    EXPECT_EQ(bobsName(), before);
    // A visitor is kept in memory under his address instead of a login, and his user id stays 0.
    // The author id is held apart from it, so checks made for users do not take him for user 3.
    EXPECT_EQ(catalog.users.item(QStringLiteral("10.0.0.9"))->userId, 0);

    const QString admin = member("admin");
    ASSERT_TRUE(get(QStringLiteral("/~open/read?") + msg, admin).contains(QStringLiteral("waiting words")));
    const std::shared_ptr<CUser> himself = catalog.users.item(QStringLiteral("admin"));
    ASSERT_TRUE(himself && himself->isSysAdmin);
    // The administrator's own user id is 2, and so is the author id of the row inserted at the
    // start. He has just used this board, and still he must not count as the author of what that
    // visitor wrote.
    EXPECT_FALSE(himself->IsAuthorOf(2));
}

}   // namespace

namespace {

// On a board without login a message's author id is a Users_Msgs id: the
// "From" line must not link it to the public profile of the member who
// happens to have that number.
TEST_F(PostingTest, AnAuthorWithoutLoginHasNoProfileLink)
{
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (51, 5, 'Open talk', 1, 2)")), 0);
    catalog.board(5)->forum(51)->autoVerify = true;
    writeTemplate(QStringLiteral("READ.HTML"), readAll(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/READ.HTML")));
    // Again the id 2 is taken first, so that the new author gets 3, a number which also belongs to
    // a member with a public profile.
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Users_Msgs (UserID, Name, Email) VALUES (2, 'Earlier', 'e@example.com')")), 0);
    remoteAddress = QStringLiteral("10.0.0.9");
    post(QStringLiteral("/~open/msgdone"),
         {{QStringLiteral("forumid"), QStringLiteral("51")}, {QStringLiteral("SUBJECT"), QStringLiteral("Open")},
          {QStringLiteral("NAME"), QStringLiteral("Vera")}, {QStringLiteral("EMAIL"), QStringLiteral("v@example.com")},
          {QStringLiteral("BODY"), QStringLiteral("open words")}},
         QString());
    const QString msg = QStringLiteral("%1,51").arg(lastMsgId());
    // Reads the message from another address, so the page is the one a stranger sees and not the
    // author's own view. It must hold the text but neither a profile link nor the mail address
    // typed with the post.
    remoteAddress = QStringLiteral("10.0.0.7");
    const QString page = get(QStringLiteral("/~open/read?") + msg, QString());
    ASSERT_TRUE(page.contains(QStringLiteral("open words"))) << page.left(400).toStdString();
    EXPECT_FALSE(page.contains(QStringLiteral("/userpeek?"))) << page.toStdString();
    EXPECT_FALSE(page.contains(QStringLiteral("v@example.com")));
}

// Behind an outside web server the file comes from the profile file's
// first form file, which must carry the key "upl-file".
TEST_F(PostingTest, UploadBehindAnOutsideWebServer)
{
    const qint32 id = addMessage(11, 1, QStringLiteral("has files"));
    const QString decoded = root + QStringLiteral("/bin/work/decoded.bin");
    QString last;
    auto run = [&](const QString& key) {
        writeBytes(decoded, "plan bytes");
        // The probe is called with the name of the procedure before it runs. For the upload it
        // switches the request to the records of an outside web server, and the false it returns
        // lets the procedure go on as usual.
        SetDispatchProbe([&](const QString& procedure) {
            if (procedure == QLatin1String("PX_Upload")) {
                WebServerActive = false;
                // The file comes with its key, its path on this machine, a length of 10 for "plan
                // bytes" and the path on the sender's machine. The stored name is taken from the
                // last of these, as plan.txt without its folders.
                req->fileTuples = {FileTuple{key, decoded, 10, QStringLiteral("text/plain"), QStringLiteral("binary"),
                                             QStringLiteral("C:\\docs\\plan.txt")}};
                req->formTuples = {FormTuple{QStringLiteral("DESC"), QStringLiteral("Plan")},
                                   FormTuple{QStringLiteral("TYPE"), QStringLiteral("1")}};
            }
            return false;
        });
        last = send(QStringLiteral("POST"), QStringLiteral("/upfile?%1,11").arg(id),
                    {{QStringLiteral("DESC"), QStringLiteral("Plan")}, {QStringLiteral("TYPE"), QStringLiteral("1")}}, ann);
        // The probe refers to local variables of this test and has to be cleared before they go
        // out of scope.
        SetDispatchProbe(nullptr);
    };
    // With another key the file is left alone: it stays in place and no row is written. With the
    // right key the same file is moved to the upload folder and gets its row, so the key is what
    // makes the difference.
    run(QStringLiteral("other"));
    EXPECT_TRUE(QFile::exists(decoded));
    EXPECT_EQ(attachmentRows(id), 0);
    run(QStringLiteral("upl-file"));
    EXPECT_FALSE(QFile::exists(decoded));
    EXPECT_EQ(readAll(root + QStringLiteral("/upload/plan.txt")), QStringLiteral("plan bytes")) << last.left(600).toStdString();
    EXPECT_EQ(attachmentRows(id), 1);
}

}   // namespace

// ---- saves that fail, and messages that are hidden ----

#include <QDirIterator>

#include "support/Mounts.h"

namespace {

using testsupport::BindMount;
using testsupport::TmpfsMount;

// Recognises the general error page by its title text. A refusal with a 204 or an ordinary page
// with a message in it does not count as an error page here.
bool isErrorPage(const QString& page) { return page.contains(QStringLiteral("Error in Parlorix")); }
// The page of a save refused for a full disk says so, and not more.
bool saysDiskFull(const QString& page)
{
    // The status and the sentence must both be there and the general error text must not, so a
    // user is told the real reason and nothing that suggests a fault in the program.
    return page.startsWith(QStringLiteral("HTTP/1.0 507 ")) && page.contains(QStringLiteral("The server's disk is full: nothing was saved."))
        && !page.contains(QStringLiteral("An internal error"));
}

// Every file below a folder, by its path inside it.
QStringList filesBelow(const QString& folder)
{
    // The names keep whatever follows the folder: for a path that ends in a slash the result is
    // "11/5.HTM", for one without it "/bound.bin". Hidden files are listed too, so a temporary
    // file with a leading dot would be noticed. Sorting makes two lists comparable, because the
    // order of the iteration is not defined.
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next().mid(folder.size());
    out.sort();
    return out;
}

// On both routes: inline, and with the save's files written on a worker.
class SaveFailureTest : public PostingTest, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter becomes the route for the requests of the test. It is set after the base
    // setup, so logging ann in is the same for both routes.
    void SetUp() override
    {
        PostingTest::SetUp();
        handOffRoute = GetParam();
    }
    qint32 rowCount()
    {
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT COUNT(*) AS N FROM Messages"));
        return rs->Field(QStringLiteral("N")).toInt();
    }
    QString postBody(const QString& body, const QList<std::pair<QString, QString>>& more = {})
    {
        QList<std::pair<QString, QString>> form = {{QStringLiteral("forumid"), QStringLiteral("11")},
                                                   {QStringLiteral("SUBJECT"), QStringLiteral("Test")},
                                                   {QStringLiteral("BODY"), body}};
        // Fields are added behind the defaults and do not replace them, unlike in save and
        // preview. The answer is returned instead of an id, because these tests need to see
        // whether the request failed.
        form += more;
        return post(QStringLiteral("/msgdone"), form, ann);
    }
};

// Posts of growing size into a small message folder until it is full:
// every answer that says saved has its row and its whole body, every
// error answer leaves neither row nor file, and the error is logged.
TEST_P(SaveFailureTest, OnAFullDiskSavedMeansStoredAndAnErrorLeavesNothing)
{
    // The small file system is laid over the message folder, so bodies already stored there are
    // hidden while it lasts. Where mounting is not allowed, the test is skipped.
    TmpfsMount confs(MessagePath, 96);
    MOUNT_OR_SKIP(confs);
    int saved = 0, refused = 0;
    qint32 first = 0;
    for (int i = 1; i <= 24; ++i) {
        // The bodies grow from 2000 to 48000 characters, about 600000 over the 24 posts, so the
        // folder fills up on the way. Each starts with its own number, which tells one body from
        // another if they should get mixed up.
        const QString body = QStringLiteral("%1:").arg(i) + QString(i * 2000, QLatin1Char('x'));
        const qint32 before = lastMsgId();
        // The list of files is taken anew before each post, so a failure is compared with the
        // state right before it and not with the empty folder.
        const QStringList filesBefore = filesBelow(MessagePath);
        const QString page = postBody(body);
        const qint32 id = lastMsgId();
        if (isErrorPage(page)) {
            ++refused;
            EXPECT_TRUE(saysDiskFull(page)) << "post " << i << " " << page.left(600).toStdString();
            EXPECT_EQ(id, before) << "post " << i << ": an error answer left a row";
            // A full disk can fail in the middle of a write. The list of names must still be the
            // same afterwards, so a half-written body has to be removed before the error is
            // answered.
            EXPECT_EQ(filesBelow(MessagePath), filesBefore) << "post " << i << ": an error answer left a file";
        } else {
            ++saved;
            if (first == 0)
                first = id;
            ASSERT_GT(id, before) << "post " << i << " " << page.left(300).toStdString();
            EXPECT_EQ(storedBody(id), body + QStringLiteral("\r\n")) << "post " << i << ": saved, but the body is not whole";
            EXPECT_TRUE(forum->MsgExists(id));
        }
    }
    // Both outcomes have to occur, or one branch of the loop would not have been tried at all and
    // the test would pass without showing anything.
    EXPECT_GT(saved, 0);
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(folder.errors().contains(QStringLiteral("PX_MsgSave"))) << folder.errors().toStdString();

    // Full to the last byte: an edit keeps its former body and subject.
    ASSERT_GT(first, 0);
    const QString formerBody = storedBody(first);
    // Takes up the space that is left, so that even a small write fails. The edit must then have
    // kept the former body aside or written the new one elsewhere first, since the old text has to
    // be readable afterwards.
    confs.fill();
    const QString page = post(QStringLiteral("/msgdone"),
                              {{QStringLiteral("forumid"), QStringLiteral("11")},
                               {QStringLiteral("SUBJECT"), QStringLiteral("Changed")},
                               {QStringLiteral("BODY"), QString(9000, QLatin1Char('e'))},
                               {QStringLiteral("EDITMSG"), QString::number(first)}},
                              ann);
    EXPECT_TRUE(saysDiskFull(page)) << page.left(600).toStdString();
    EXPECT_EQ(storedBody(first), formerBody);
    EXPECT_EQ(subjectOf(first), QStringLiteral("Test"));
}

TEST_P(SaveFailureTest, OnAReadOnlyFolderNothingIsStoredAndEditsKeepTheirText)
{
    // This body is written to the folder below and is hidden once the mount is in place. It is
    // therefore written a second time on the mount, before that is made read-only, so that the
    // edit finds a text to keep.
    const qint32 id = addMessage(11, 1, QStringLiteral("the first words"));
    TmpfsMount confs(MessagePath, 256);
    MOUNT_OR_SKIP(confs);
    ASSERT_TRUE(CMessage::WriteBodyFile(11, id, QStringLiteral("the first words")));
    ASSERT_TRUE(confs.makeReadOnly());
    const qint32 rows = rowCount();

    struct Case {
        const char* what;
        QList<std::pair<QString, QString>> more;
    };
    const std::vector<Case> cases = {
        {"a new topic", {}},
        {"a reply", {{QStringLiteral("PARENTMSG"), QString::number(id)}}},
        {"an edit", {{QStringLiteral("EDITMSG"), QString::number(id)}, {QStringLiteral("SUBJECT"), QStringLiteral("Changed")}}},
    };
    for (const Case& c : cases) {
        const QString page = postBody(QStringLiteral("new words"), c.more);
        EXPECT_TRUE(isErrorPage(page)) << c.what << " " << page.left(300).toStdString();
        // The new topic and the reply must leave no row, and the edit must leave the subject
        // First. Checking all of it after each case shows which of the three changed something.
        EXPECT_EQ(rowCount(), rows) << c.what;
        EXPECT_EQ(subjectOf(id), QStringLiteral("First")) << c.what;
        EXPECT_EQ(storedBody(id), QStringLiteral("the first words\r\n")) << c.what;
    }
    EXPECT_EQ(filesBelow(MessagePath), QStringList{QStringLiteral("11/%1.HTM").arg(id)});
    EXPECT_EQ(forum->children(id), std::vector<qint32>{});
    // Each of the three failed saves has to leave its own entry with the number 75 in the error
    // text. More are allowed, since one failure may be written in several lines.
    EXPECT_GE(folder.errors().count(QStringLiteral("PX_MsgSave(): #75")), 3) << folder.errors().toStdString();
}

// A previewed message whose save fails keeps its preview, so the user can
// save it again; an upload that fails leaves no file and no row.
TEST_P(SaveFailureTest, FailedPreviewSavesAndUploadsLeaveNothingHalfMade)
{
    // The preview is made before the message folder is mounted read-only, so it succeeds, and what
    // fails later is the save alone.
    const QString page = preview(QStringLiteral("previewed words"));
    const QString name = hiddenValue(page, QStringLiteral("body"));
    ASSERT_FALSE(name.isEmpty()) << page.left(400).toStdString();
    {
        // The block ends the mount: when confs goes out of scope the ordinary folder is back, and
        // the same form can be sent again with a place to write to.
        TmpfsMount confs(MessagePath, 64);
        MOUNT_OR_SKIP(confs);
        ASSERT_TRUE(confs.makeReadOnly());
        const QList<std::pair<QString, QString>> form = {{QStringLiteral("forumid"), QStringLiteral("11")},
                                                         {QStringLiteral("subject"), QStringLiteral("Test")},
                                                         {QStringLiteral("body"), name}};
        EXPECT_TRUE(isErrorPage(post(QStringLiteral("/savepreview"), form, ann)));
        EXPECT_EQ(lastMsgId(), 0);
        // The preview file may be removed only after the message is stored. Removed earlier, the
        // user's text would be gone with the failed save.
        EXPECT_TRUE(QFile::exists(PreviewFolder() + QLatin1Char('/') + name));
    }
    const QList<std::pair<QString, QString>> form = {{QStringLiteral("forumid"), QStringLiteral("11")},
                                                     {QStringLiteral("subject"), QStringLiteral("Test")},
                                                     {QStringLiteral("body"), name}};
    post(QStringLiteral("/savepreview"), form, ann);
    const qint32 id = lastMsgId();
    ASSERT_GT(id, 0);
    EXPECT_EQ(storedBody(id), QStringLiteral("previewed words\r\n"));
    EXPECT_FALSE(QFile::exists(PreviewFolder() + QLatin1Char('/') + name));

    // The attachment folder is full: the upload answers an error, and the
    // folder, the rows and the work folder hold nothing of it.
    TmpfsMount uploads(AttachmentPath, 64);
    MOUNT_OR_SKIP(uploads);
    // The folder is filled before the list of its files is taken, so the filling file is part of
    // both lists and does not disturb the comparison.
    uploads.fill();
    const QStringList before = filesBelow(AttachmentPath);
    const QString answer = upload(ann, QStringLiteral("%1,11").arg(id), QStringLiteral("big.bin"), QByteArray(20000, 'b'));
    EXPECT_TRUE(saysDiskFull(answer)) << answer.left(600).toStdString();
    EXPECT_EQ(filesBelow(AttachmentPath), before);
    EXPECT_EQ(attachmentRows(id), 0);
    EXPECT_FALSE(QFile::exists(received));
    // The upload log is written for stored files alone, so a failed one must not appear there. The
    // received file is gone too, although the copy did not succeed.
    EXPECT_FALSE(readAll(root + QStringLiteral("/logs/uploads.log")).contains(QStringLiteral("big.bin")));
}

// The database's disk is full (its size capped at what it holds): the
// post that does not fit says the disk is full, and is not there.
TEST_P(SaveFailureTest, APostTheDatabaseCannotHoldSaysTheDiskIsFull)
{
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("PRAGMA page_count"));
    ASSERT_TRUE(rs && !rs->eof());
    const qint64 pages = rs->Field(0).toLongLong();
    // The recordset is released before the size is capped, so that no open query is left on the
    // database while the posts run.
    rs.reset();
    const qint32 rows = rowCount();
    const qsizetype files = filesBelow(MessagePath).size();
    // The cap is set to the number of pages the database has now, so it cannot grow any more.
    // Space inside those pages can still be used, which is why the first posts may fit and the
    // failure comes somewhere in the loop.
    ASSERT_EQ(db.Execute(QStringLiteral("PRAGMA max_page_count = %1").arg(pages)), 0);
    QString page;
    int saved = 0;
    // Stops at the first error page, so page holds that answer afterwards and saved counts the
    // posts before it. After 60 posts without an error the assertion below reports that the cap
    // had no effect.
    for (int i = 0; i < 60 && !isErrorPage(page); ++i) {
        page = postBody(QStringLiteral("%1 ").arg(i) + QString(3000, QLatin1Char('w')));
        saved += isErrorPage(page) ? 0 : 1;
    }
    // The cap is lifted before anything is checked, so that the fixture can write again. The
    // counts then have to match: one more row and one more body file for each saved post, and
    // neither for the one that failed.
    db.Execute(QStringLiteral("PRAGMA max_page_count = 1073741823"));
    ASSERT_TRUE(isErrorPage(page)) << "every post fitted";
    EXPECT_TRUE(saysDiskFull(page)) << page.left(600).toStdString();
    EXPECT_EQ(rowCount(), rows + saved);
    EXPECT_EQ(filesBelow(MessagePath).size(), files + saved);
}

// The upload folder on a mount of its own: the file is copied there whole,
// and the work folder keeps nothing of it.
TEST_P(SaveFailureTest, AnUploadFolderOnAnotherMountTakesTheFile)
{
    const qint32 id = addMessage(11, 1, QStringLiteral("has files"));
    const QString elsewhere = root + QStringLiteral("/volume");
    // A file cannot simply be renamed across mounts, even when both lie on the same file system,
    // as with a bind mount. Both kinds are tried, because the devices look the same in one case
    // and different in the other.
    for (const bool bind : {true, false}) {
        SCOPED_TRACE(bind ? "a bind mount of the same file system" : "another file system");
        std::unique_ptr<BindMount> bound;
        std::unique_ptr<TmpfsMount> tmpfs;
        if (bind) {
            bound = std::make_unique<BindMount>(elsewhere, AttachmentPath);
            MOUNT_OR_SKIP(*bound);
        } else {
            tmpfs = std::make_unique<TmpfsMount>(AttachmentPath, 256);
            MOUNT_OR_SKIP(*tmpfs);
        }
        // The bytes repeat after 251, a length that does not fit evenly into the usual block
        // sizes. A block copied twice or left out would therefore show in the comparison. With
        // 70000 bytes the copy is likely to take more than one step.
        QByteArray bytes(70000, '\0');
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i % 251);
        const QString name = bind ? QStringLiteral("bound.bin") : QStringLiteral("other.bin");
        const QString answer = upload(ann, QStringLiteral("%1,11").arg(id), name, bytes);
        EXPECT_FALSE(isErrorPage(answer)) << answer.left(300).toStdString();
        EXPECT_EQ(filesBelow(AttachmentPath), QStringList{QLatin1Char('/') + name});
        QFile stored(AttachmentPath + QLatin1Char('/') + name);
        ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
        EXPECT_EQ(stored.readAll(), bytes);
        EXPECT_FALSE(QFile::exists(received));
        // Empties the folder while the mount is still there, so the next round starts with a
        // folder that holds nothing. The rows are kept, which is why there are 2 at the end.
        QDir(AttachmentPath).removeRecursively();
    }
    EXPECT_EQ(attachmentRows(id), 2);
}

TEST_P(SaveFailureTest, AFullPreviewFolderAnswersAnErrorAndLeavesNoFile)
{
    TmpfsMount previews(PreviewFolder(), 64);
    MOUNT_OR_SKIP(previews);
    // With the preview folder full the text cannot be kept, so no preview page may be shown: its
    // form would name a file that does not hold the message.
    previews.fill();
    const QStringList before = filesBelow(PreviewFolder());
    EXPECT_TRUE(saysDiskFull(preview(QString(30000, QLatin1Char('p')))));
    EXPECT_EQ(filesBelow(PreviewFolder()), before);
}

// Each test of the class runs twice, and the suffix in its name tells the route, so a failure on
// one of them can be seen from the list of results.
INSTANTIATE_TEST_SUITE_P(Routes, SaveFailureTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "HandedOff" : "Inline"; });

}   // namespace

namespace {

// Adds a message that waits for approval, which its author and the administrator can see and ann
// cannot. The tests cover what such a message and other special bodies look like through the form,
// the quote, the preview and the reading page.
class VisibilityTest : public PostingTest {
protected:
    // A message of bob's that waits for a moderator.
    qint32 addWaiting()
    {
        // The row is written with Verified 0 and user 3, bob. The tree is loaded after the body is
        // in place, so the message is known in memory and its absence from a page is due to the
        // rights of the reader.
        const qint32 id = qint32(db.Insert(QStringLiteral("INSERT INTO Messages (ForumID, UserID, Subject, Verified) VALUES (11, 3, 'Pending', 0)"),
                                           {}, QStringLiteral("MsgID")));
        EXPECT_TRUE(CMessage::WriteBodyFile(11, id, QStringLiteral("secret words")));
        forum->LoadMsgs(false);
        return id;
    }
    qint32 rowCount()
    {
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT COUNT(*) AS N FROM Messages"));
        return rs->Field(QStringLiteral("N")).toInt();
    }
};

// A reply's parent is a message of the same conference that the user may
// see; anything else is neither quoted, previewed nor stored.
TEST_F(VisibilityTest, HiddenMissingAndForeignParentsAreRefusedEverywhere)
{
    const qint32 waiting = addWaiting();
    const qint32 elsewhere = addMessage(12, 1, QStringLiteral("elsewhere"));
    const qint32 rows = rowCount();
    // The four parents are a waiting message, a number without a message, a negative number and a
    // message of conference 12. All get the same words, so the answer for a hidden message does
    // not give away that it exists.
    for (const QString& parent : {QString::number(waiting), QStringLiteral("99999"), QStringLiteral("-5"), QString::number(elsewhere)}) {
        const QString form = get(QStringLiteral("/post?11,%1r").arg(parent), ann);
        EXPECT_TRUE(form.contains(QStringLiteral("does not exist"))) << parent.toStdString() << form.left(300).toStdString();
        // Neither the body nor the subject of the hidden message may slip into the refusal.
        EXPECT_FALSE(form.contains(QStringLiteral("secret words")) || form.contains(QStringLiteral("Pending")));

        const QString saved = post(QStringLiteral("/msgdone"),
                                   {{QStringLiteral("forumid"), QStringLiteral("11")},
                                    {QStringLiteral("SUBJECT"), QStringLiteral("Re")},
                                    {QStringLiteral("BODY"), QStringLiteral("answer")},
                                    {QStringLiteral("PARENTMSG"), parent}},
                                   ann);
        EXPECT_TRUE(saved.contains(QStringLiteral("does not exist"))) << parent.toStdString() << saved.left(300).toStdString();
        EXPECT_EQ(rowCount(), rows) << parent.toStdString();

        EXPECT_TRUE(preview(QStringLiteral("answer"), {{QStringLiteral("PARENTMSG"), parent}}).contains(QStringLiteral("does not exist")))
            << parent.toStdString();
        // No file may be left behind, so the parent has to be checked before the preview is
        // written.
        EXPECT_TRUE(QDir(PreviewFolder()).entryList(QDir::Files).isEmpty()) << parent.toStdString();
    }
    // The author and the administrator see it, and may answer it.
    EXPECT_TRUE(get(QStringLiteral("/post?11,%1r").arg(waiting), member("bob")).contains(QStringLiteral("&gt;secret words")));
    EXPECT_TRUE(get(QStringLiteral("/post?11,%1r").arg(waiting), member("admin")).contains(QStringLiteral("&gt;secret words")));
    post(QStringLiteral("/msgdone"),
         {{QStringLiteral("forumid"), QStringLiteral("11")}, {QStringLiteral("SUBJECT"), QStringLiteral("Re")}, {QStringLiteral("BODY"), QStringLiteral("answer")}, {QStringLiteral("PARENTMSG"), QString::number(waiting)}},
         member("admin"));
    EXPECT_EQ(rowCount(), rows + 1);
    // The reply must hang below its parent in the tree in memory, not just have a row, or the
    // topic would be shown without it until the next load.
    EXPECT_EQ(forum->children(waiting).size(), 1u);
}

// The edit form and the quote give back the text as written; the quote
// finds a body stored under a lower-case name.
TEST_F(VisibilityTest, EditAndQuoteShowTheTextAsWritten)
{
    const qint32 id = addMessage(11, 1, QStringLiteral("a &lt; b &amp; c"));
    const QString edit = get(QStringLiteral("/edit?11,%1").arg(id), ann);
    EXPECT_TRUE(edit.contains(QStringLiteral(">a &lt; b &amp; c"))) << edit.toStdString();
    // The stored text is already HTML, so "&lt;" must reach the text area escaped exactly once. A
    // second pass would give "&amp;lt;", and the user would see and save a text that is not his
    // own.
    EXPECT_FALSE(edit.contains(QStringLiteral("&amp;lt;")));
    const QString quote = get(QStringLiteral("/post?11,%1r").arg(id), ann);
    EXPECT_TRUE(quote.contains(QStringLiteral("&gt;a &lt; b &amp; c"))) << quote.toStdString();
    EXPECT_FALSE(quote.contains(QStringLiteral("&amp;lt;")));

    const qint32 lower = addMessage(11, 1, QString());
    const QString upper = CMessage::BodyFilePath(11, lower);
    // The file with the upper-case ending is removed first, so that the one in lower case is the
    // only body there is. The last four characters are the dot and the ending, and the new name
    // replaces just them.
    QFile::remove(upper);
    writeBytes(upper.left(upper.size() - 4) + QStringLiteral(".htm"), "from an old pickup\r\n");
    EXPECT_TRUE(get(QStringLiteral("/post?11,%1r").arg(lower), ann).contains(QStringLiteral("&gt;from an old pickup")));

    // A browser drops the line break right after the text area's opening
    // tag: a body that begins with one keeps it through the edit form.
    const qint32 spaced = addMessage(11, 1, QStringLiteral("\r\nafter a blank line"));
    const QString spacedEdit = get(QStringLiteral("/edit?11,%1").arg(spaced), ann);
    // The page holds two breaks where the body has one: the browser drops the first and keeps the
    // second. Without the extra one the blank line would vanish at each edit.
    EXPECT_TRUE(spacedEdit.contains(QStringLiteral("wrap=\"soft\">\r\n\r\nafter a blank line</TEXTAREA>"))) << spacedEdit.toStdString();
}

// A body file whose pages are not in memory is read beside the loop: the
// reading page waits for it and then shows what it shows with the body at
// hand (the read count aside). Where nothing waits, it is read at once.
TEST_F(VisibilityTest, TheReadingPageWaitsForABodyThatIsNotInMemory)
{
    writeTemplate(QStringLiteral("READ.HTML"), readAll(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/READ.HTML")));
    const qint32 id = addMessage(11, 1, QStringLiteral("words from the disk"));
    const QString target = QStringLiteral("/read?%1,11").arg(id);
    // The pages are fetched one after another and each read raises the count, so the number is cut
    // out before they are compared. Everything else in the page has to be the same.
    const auto withoutCount = [](QString page) {
        return page.replace(QRegularExpression(QStringLiteral("read \\d+ times")), QStringLiteral("read N times"));
    };
    handOffRoute = true;
    // The body was written just before, so its pages are still in memory and the request answers
    // at once, even on the route that may hand work off.
    const QString atHand = get(target, ann);
    EXPECT_FALSE(waited);
    ASSERT_TRUE(atHand.contains(QStringLiteral("words from the disk"))) << atHand.toStdString();

    // A switch for tests that makes bodies count as not in memory. It is global and is set back
    // before the checks, so that a failed check cannot leave it on.
    CMessage::SetBodiesOutOfMemory(true);
    const QString fromDisk = get(target, ann);
    // Copied at once, because the next get sets the flag again for its own request.
    const bool diskWaited = waited;
    handOffRoute = false;
    const QString inline_ = get(target, ann);
    CMessage::SetBodiesOutOfMemory(false);
    EXPECT_TRUE(diskWaited);
    EXPECT_EQ(withoutCount(fromDisk), withoutCount(atHand));
    EXPECT_EQ(withoutCount(inline_), withoutCount(atHand));
}

TEST_F(VisibilityTest, WhatUsersTypeIsShownAsTyped)
{
    // The two paths are changed to values that can be told from the typed ones. If typed text went
    // through the replacement of paths in the templates, "/parlorix/" in the subject would turn up
    // as "/scripts/".
    const QStringList saved = {ScriptPath, ImagePath};
    ScriptPath = QStringLiteral("/scripts/");
    ImagePath = QStringLiteral("/img/");
    // The automatic link keeps its new window.
    const qint32 id = save(QStringLiteral("see http://example.com/page now"),
                           {{QStringLiteral("SUBJECT"), QStringLiteral("on /parlorix/ and /pximages/ and $prlx.exe")}});
    EXPECT_TRUE(storedBody(id).contains(QStringLiteral("<a target=\"_new\" href=\"http://example.com/page\" rel=\"noopener\">")))
        << storedBody(id).toStdString();

    // The preview of an edit on a board without real names: the login
    // alone; typed paths are not rewritten in the shown or the kept values.
    catalog.board(1)->showRealNames = false;
    const QString page = preview(QStringLiteral("body"), {{QStringLiteral("EDITMSG"), QString::number(id)}, {QStringLiteral("SUBJECT"), QStringLiteral("on /parlorix/ and $prlx.exe")}});
    // With real names switched off, the preview shows the login alone. The last name in the page
    // would mean that the setting is not followed there.
    EXPECT_FALSE(page.contains(QStringLiteral("Last1"))) << page.toStdString();
    EXPECT_FALSE(page.contains(QStringLiteral("on /scripts/")) || page.contains(QStringLiteral("and px")));
    EXPECT_TRUE(page.contains(QStringLiteral("on /parlorix/ and $prlx.exe"))) << page.toStdString();

    writeTemplate(QStringLiteral("READ.HTML"), readAll(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/READ.HTML")));
    const QString read = get(QStringLiteral("/read?%1,11").arg(id), ann);
    EXPECT_TRUE(read.contains(QStringLiteral("on /parlorix/ and /pximages/ and $prlx.exe"))) << read.toStdString();
    EXPECT_FALSE(read.contains(QStringLiteral("/img/ and")));
    // Both paths are put back by hand, since the fixture's TearDown does not know them.
    ScriptPath = saved[0];
    ImagePath = saved[1];
}

TEST_F(VisibilityTest, PreviewsAreCappedPerUserOldestFirst)
{
    QStringList names;
    // Makes two previews more than the 20 a user may keep. The first two must be gone and the
    // newest must be there, so the oldest are dropped when a new one comes in.
    for (int i = 0; i < 20 + 2; ++i)
        names << hiddenValue(preview(QStringLiteral("draft %1").arg(i)), QStringLiteral("body"));
    const QStringList left = QDir(PreviewFolder()).entryList(QDir::Files);
    EXPECT_EQ(left.size(), 20);
    EXPECT_FALSE(left.contains(names[0]));
    EXPECT_FALSE(left.contains(names[1]));
    EXPECT_TRUE(left.contains(names.last()));
    // bob's previews do not push out ann's.
    preview(QStringLiteral("bob's"), {}, member("bob"));
    // The folder then holds more than 20 files in all. Ann's oldest remaining preview is still
    // there, which shows that the limit is counted for each user.
    EXPECT_TRUE(QDir(PreviewFolder()).exists(names[2]));

    // Bytes count too: three large drafts keep the last two.
    const QString big(7 * 1024 * 1024, QLatin1Char('b'));
    QStringList large;
    for (int i = 0; i < 3; ++i)
        large << hiddenValue(preview(big + QString::number(i)), QStringLiteral("body"));
    EXPECT_FALSE(QDir(PreviewFolder()).exists(large[0]));
    EXPECT_TRUE(QDir(PreviewFolder()).exists(large[1]));
    EXPECT_TRUE(QDir(PreviewFolder()).exists(large[2]));
}

// An installation without attachment kinds stores an upload under kind 0;
// with kinds, a missing kind is still refused.
TEST_F(VisibilityTest, UploadWithoutKindsStoresKindZero)
{
    const qint32 id = addMessage(11, 1, QStringLiteral("has files"));
    const QList<std::pair<QString, QString>> noType = {{QStringLiteral("DESC"), QStringLiteral("d")}};
    // A category exists at this point, so a form without TYPE is refused. After the list is
    // cleared, the same form is accepted, as there is nothing the user could have chosen.
    EXPECT_TRUE(upload(ann, QStringLiteral("%1,11").arg(id), QStringLiteral("a.txt"), "a", noType).startsWith(QStringLiteral("HTTP/1.0 204")));
    catalog.categories.clear();
    upload(ann, QStringLiteral("%1,11").arg(id), QStringLiteral("b.txt"), "b", noType);
    RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT Location, CategoryID FROM MessageAttachment WHERE MsgID = ?"), {id});
    ASSERT_TRUE(rs && !rs->eof());
    // The first row is b.txt, which also shows that the refused a.txt left no row in front of it.
    // The location is stored as an address below /upload and not as a path on the disk.
    EXPECT_EQ(rs->Field(0).toString(), QStringLiteral("/upload/b.txt"));
    EXPECT_EQ(rs->Field(1).toInt(), 0);
    EXPECT_EQ(readAll(AttachmentPath + QStringLiteral("/b.txt")), QStringLiteral("b"));
}

}   // namespace

// ---- the posting pages' answers and log lines, held in a golden file ----
//
// The post form, the preview and the save answer exactly what they answered
// when the file was recorded, and write the same activity and error lines.
// What changes from run to run (cookie values, preview file names, today's date
// and time, log stamps) is cut out. To record the file again, deliberately,
// after a change of a page's output:
//     PARLORIX_RECORD_ANSWERS=1 build/tests/test_request --gtest_filter='*PostingAnswers.*/Inline'
// Both routes answer the same: inline, and with the save's files written
// on a worker as on the server.

namespace {

const QString PostingGolden = QStringLiteral(PARLORIX_SOURCE_DIR "/tests/request/golden/posting_answers.txt");

// Sends a long fixed series of requests and compares everything they answer with a recorded text.
// The order of the requests is part of what is recorded: later ones use messages, previews and
// links made by earlier ones, and the logs are read at the end.
class PostingAnswers : public PostingTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        PostingTest::SetUp();
        handOffRoute = GetParam();
        // All templates are copied this time, since answers of many kinds are compared in full and
        // each may use a template of its own.
        for (const QString& t : QDir(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML")).entryList({QStringLiteral("*.HTML")}, QDir::Files))
            writeTemplate(t, readAll(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/") + t));
        // The global pointer is turned to logs owned by this class, which write to files below
        // root. It has to be put back before the base class is taken down and before the member
        // itself is destroyed.
        savedLogs = oLogs;
        oLogs = &logs;
        logs.AddLog(QStringLiteral("parlorix.log"), root + QStringLiteral("/logs/activity.txt"));
        logs.AddLog(QStringLiteral("error.log"), root + QStringLiteral("/logs/errors.txt"));
    }
    void TearDown() override
    {
        oLogs = savedLogs;
        PostingTest::TearDown();
    }

    QString normalised(QString a) const
    {
        // The root folder is different in each run, so it goes first, before the shorter patterns
        // could change a part of its path.
        a.replace(root, QStringLiteral("<root>"));
        static const QRegularExpression cookies(QStringLiteral("Set-Cookie: ([^=\r\n]*)=[^\r\n]*"));
        static const QRegularExpression previews(QStringLiteral("[0-9]C[0-9]{6}"));
        // The name of the cookie stays and its value goes, so a cookie that is set or left out is
        // still noticed.
        a.replace(cookies, QStringLiteral("Set-Cookie: \\1=<value>"));
        a.replace(previews, QStringLiteral("<preview>"));
        const QDate today = QDate::currentDate();
        const QLocale us(QLocale::English, QLocale::UnitedStates);
        // The longest form comes first because it contains a shorter one: cut out the other way
        // round, the weekday would be left in front of the mark. The names are written in US
        // English whatever the machine is set to.
        for (const QString& f : {QStringLiteral("dddd, MMMM d, yyyy"), QStringLiteral("M/d/yyyy"), QStringLiteral("M/dd/yyyy"),
                                 QStringLiteral("MM/dd/yyyy"), QStringLiteral("yyyy-MM-dd"), QStringLiteral("MMMM d, yyyy"),
                                 QStringLiteral("MMM d, yyyy")})
            a.replace(us.toString(today, f), QStringLiteral("<today>"));
        // A time is recognised by the mark for today that stands before it, so the dates have to
        // be replaced first. Fixed times, such as those of the messages dated by the test, stay in
        // the text and are compared.
        static const QRegularExpression times(QStringLiteral("<today>( ?)[0-9]{1,2}:[0-9]{2}(:[0-9]{2})?( ?[AaPp][Mm]?)?"));
        a.replace(times, QStringLiteral("<today>\\1<time>"));
        return a;
    }

    CLogs logs;
    CLogs* savedLogs = nullptr;
};

TEST_P(PostingAnswers, PostFormPreviewAndSave)
{
    using Form = QList<std::pair<QString, QString>>;
    const QString bob = member("bob");
    const QString admin = member("admin");
    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (51, 5, 'Open talk', 1, 2)")), 0);
    catalog.board(5)->forum(51)->autoVerify = true;
    catalog.board(5)->forum(51)->attachments = true;
    catalog.board(5)->forum(51)->spellChecking = true;
    const qint32 first = addMessage(11, 1, QStringLiteral("First &lt;text&gt; here\r\nline two"));
    const qint32 anonymous = addMessage(11, 1, QStringLiteral("hidden author"), true);
    const qint32 bobs = addMessage(11, 3, QStringLiteral("bob wrote this"));
    // The messages get one fixed date, as the time of the insert would differ in each run. The
    // tree is loaded again so that the pages take the new date.
    ASSERT_EQ(db.Execute(QStringLiteral("UPDATE Messages SET PostDate = ?"), {QDateTime(QDate(2023, 4, 5), QTime(14, 7, 9))}), 0);
    forum->LoadMsgs(false);
    // The first arg fills %1 with the conference and leaves "11,%2". Each later arg then puts a
    // message id in the place that is left, which gives "11,5" for message 5, and msg itself is
    // not changed by it.
    const QString msg = QStringLiteral("%1,%2").arg(11);
    // The form with the fields of `more` set (replaced or added).
    const auto add = [](Form form, const Form& more) {
        // The form is passed by value, so base and previewed stay as they are and can be used
        // again. Names are compared exactly, which is why the saves of a preview, with "body" in
        // lower case, add a field of that name.
        for (const auto& m : more) {
            auto it = std::find_if(form.begin(), form.end(), [&](const auto& f) { return f.first == m.first; });
            if (it != form.end())
                it->second = m.second;
            else
                form.append(m);
        }
        return form;
    };
    const Form base = {{QStringLiteral("forumid"), QStringLiteral("11")}, {QStringLiteral("SUBJECT"), QStringLiteral("Tea \"&\" <cake>")}};

    QString all;
    // Each answer is put behind its title, and the title is what a later difference is reported
    // under. Adding, removing or moving a step changes the recorded file.
    const auto step = [&](const QString& title, const QString& answer) {
        all += QStringLiteral("===== ") + title + QLatin1Char('\n') + normalised(answer) + QLatin1Char('\n');
    };
    // The post form.
    step(QStringLiteral("new topic"), get(QStringLiteral("/post?11"), ann));
    step(QStringLiteral("quoted reply"), get(QStringLiteral("/post?") + msg.arg(first) + QStringLiteral("r"), ann));
    step(QStringLiteral("reply"), get(QStringLiteral("/post?") + msg.arg(first), ann));
    // The letter that asks for a quote is tried in upper case here. The reader is bob, so the
    // author of the anonymous message must not be named to him.
    step(QStringLiteral("quote of an anonymous message"), get(QStringLiteral("/post?") + msg.arg(anonymous) + QStringLiteral("R"), bob));
    step(QStringLiteral("edit"), get(QStringLiteral("/edit?") + msg.arg(anonymous), ann));
    step(QStringLiteral("edit of another's message"), get(QStringLiteral("/edit?") + msg.arg(bobs), ann));
    step(QStringLiteral("edit by the administrator"), get(QStringLiteral("/edit?") + msg.arg(bobs), admin));
    step(QStringLiteral("no conference"), get(QStringLiteral("/post"), ann));
    step(QStringLiteral("unknown conference"), get(QStringLiteral("/post?99"), ann));
    step(QStringLiteral("missing parent"), get(QStringLiteral("/post?11,9999r"), ann));
    step(QStringLiteral("bad number"), get(QStringLiteral("/post?11,x"), ann));
    // The signature is set on the user object in memory, without the database. It holds a tag-like
    // word, so the form shows how it is escaped, and it is cleared again because the later answers
    // are recorded without it.
    CUser& annUser = **catalog.users.find(QStringLiteral("ann"));
    annUser.signature = QStringLiteral("-- ann <signs>");
    step(QStringLiteral("new topic with a signature"), get(QStringLiteral("/post?11"), ann));
    step(QStringLiteral("reply with a signature"), get(QStringLiteral("/post?") + msg.arg(first) + QStringLiteral("r"), ann));
    annUser.signature.clear();
    forum->spellChecking = false;
    forum->attachments = false;
    step(QStringLiteral("form without spelling and files"), get(QStringLiteral("/post?11"), ann));
    forum->spellChecking = true;
    forum->attachments = true;
    // Changed for two steps and put back at once. Conference 12 is used for this, so that the
    // messages in 11 are not affected.
    catalog.board(1)->forum(12)->readOnly = true;
    step(QStringLiteral("read-only conference"), get(QStringLiteral("/post?12"), ann));
    step(QStringLiteral("read-only preview"), post(QStringLiteral("/msgdone"), add(base, {{QStringLiteral("forumid"), QStringLiteral("12")}, {QStringLiteral("PREVIEW"), QStringLiteral("x")}}), ann));
    catalog.board(1)->forum(12)->readOnly = false;
    step(QStringLiteral("no-login form"), get(QStringLiteral("/~open/post?51"), QString()));

    // The preview.
    const Form previewed = add(base, {{QStringLiteral("BODY"), QStringLiteral("Hello <b>there</b>\r\nsee http://example.com/x <!-- hidden -->")}, {QStringLiteral("PREVIEW"), QStringLiteral("Preview")}});
    step(QStringLiteral("preview with breaks"), post(QStringLiteral("/msgdone"), add(previewed, {{QStringLiteral("BREAKS"), QStringLiteral("on")}, {QStringLiteral("ANONYMOUS"), QStringLiteral("on")}}), ann));
    step(QStringLiteral("preview pre and file"), post(QStringLiteral("/msgdone"), add(previewed, {{QStringLiteral("PRE"), QStringLiteral("on")}, {QStringLiteral("BREAKS"), QStringLiteral("on")}, {QStringLiteral("FILE"), QStringLiteral("on")}}), ann));
    const QString spelled = post(QStringLiteral("/msgdone"),
                                 add(base, {{QStringLiteral("BODY"), QStringLiteral("Hello wrold, the qiuck test\r\nrocks")}, {QStringLiteral("SPELL"), QStringLiteral("on")}, {QStringLiteral("PARENTMSG"), QString::number(first)}}),
                                 ann);
    step(QStringLiteral("preview with spelling"), spelled);
    // The link is taken from the real answer, because it holds the name of the preview file, which
    // is different in each run. The recorded text has that name cut out.
    const QString link = QRegularExpression(QStringLiteral("href=\"[^\"]*/spell\\?([^\"]*)\">qiuck</a>")).match(spelled).captured(1).replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    ASSERT_FALSE(link.isEmpty()) << spelled.toStdString();
    step(QStringLiteral("spelling round trip"), post(QStringLiteral("/preview"), {{QStringLiteral("DATA"), link}, {QStringLiteral("CHANGE"), QStringLiteral("quick")}}, ann));
    // The first use of the link has already replaced the word, so what it describes is no longer
    // there. The answer to a stale link is recorded in its own right.
    step(QStringLiteral("stale spelling link"), post(QStringLiteral("/preview"), {{QStringLiteral("DATA"), link}, {QStringLiteral("WORD"), QStringLiteral("quack")}}, ann));
    // The preview belongs to ann and bob sends its link. What he gets is recorded with the rest,
    // so a change in who may use a link would show up.
    step(QStringLiteral("spelling link of another user"), post(QStringLiteral("/preview"), {{QStringLiteral("DATA"), link}}, bob));
    step(QStringLiteral("malformed spelling data"), post(QStringLiteral("/preview"), {{QStringLiteral("DATA"), QStringLiteral("word,3")}}, ann));
    step(QStringLiteral("preview of an edit"), post(QStringLiteral("/msgdone"), add(previewed, {{QStringLiteral("EDITMSG"), QString::number(anonymous)}}), ann));
    step(QStringLiteral("preview of another's edit"), post(QStringLiteral("/msgdone"), add(previewed, {{QStringLiteral("EDITMSG"), QString::number(bobs)}}), ann));
    step(QStringLiteral("preview of a reply to nothing"), post(QStringLiteral("/msgdone"), add(previewed, {{QStringLiteral("PARENTMSG"), QStringLiteral("9999")}}), ann));
    step(QStringLiteral("no-login preview"),
         post(QStringLiteral("/~open/msgdone"), {{QStringLiteral("forumid"), QStringLiteral("51")}, {QStringLiteral("NAME"), QStringLiteral("Nora\r\nN")}, {QStringLiteral("EMAIL"), QStringLiteral("n@example.com")}, {QStringLiteral("BODY"), QStringLiteral("open wrold")}, {QStringLiteral("SPELL"), QStringLiteral("on")}, {QStringLiteral("ANONYMOUS"), QStringLiteral("on")}}, QString()));
    step(QStringLiteral("no-login preview, named"),
         post(QStringLiteral("/~open/msgdone"), {{QStringLiteral("forumid"), QStringLiteral("51")}, {QStringLiteral("NAME"), QStringLiteral("Nora")}, {QStringLiteral("EMAIL"), QStringLiteral("n@example.com")}, {QStringLiteral("BODY"), QStringLiteral("open words")}, {QStringLiteral("PREVIEW"), QStringLiteral("x")}}, QString()));

    // The save.
    const QString shown = post(QStringLiteral("/msgdone"), add(previewed, {{QStringLiteral("BREAKS"), QStringLiteral("on")}}), ann);
    // The name has to come from the page as received, before it is normalised, or the save would
    // ask for a file called by the mark.
    const QString name = hiddenValue(shown, QStringLiteral("body"));
    step(QStringLiteral("save of a preview"),
         post(QStringLiteral("/savepreview"), add(base, {{QStringLiteral("body"), name}, {QStringLiteral("breaks"), QStringLiteral("checked")}}), ann));
    // The preview was used up by the step before, so this form can no longer store anything. The
    // two steps must therefore stay in this order.
    step(QStringLiteral("save of a saved preview"), post(QStringLiteral("/savepreview"), add(base, {{QStringLiteral("body"), name}}), ann));
    step(QStringLiteral("save of a foreign file name"), post(QStringLiteral("/savepreview"), add(base, {{QStringLiteral("body"), QStringLiteral("../x")}}), ann));
    // A refusal comes before a malformed number read after it; a board
    // cookie set by this request stays with the answer.
    step(QStringLiteral("save of a foreign file name, bad parent"),
         post(QStringLiteral("/savepreview"), add(base, {{QStringLiteral("body"), QStringLiteral("x")}, {QStringLiteral("PARENTMSG"), QStringLiteral("y")}}), ann));
    // Logs ann in again without adding the cookie for the board, so that the request itself has to
    // set it and the recorded answer shows whether it does.
    const QString noBoardCookie = loginCookies(QStringLiteral("main"), QStringLiteral("ann"));
    step(QStringLiteral("save of a saved preview, bad edit, no board cookie"),
         post(QStringLiteral("/~main/savepreview"), add(base, {{QStringLiteral("body"), name}, {QStringLiteral("EDITMSG"), QStringLiteral("y")}}), noBoardCookie));
    step(QStringLiteral("spelling link of another user, no board cookie"),
         post(QStringLiteral("/~main/preview"), {{QStringLiteral("DATA"), link}}, loginCookies(QStringLiteral("main"), QStringLiteral("bob"))));
    step(QStringLiteral("save with breaks"), post(QStringLiteral("/msgdone"), add(base, {{QStringLiteral("BODY"), QStringLiteral("one\r\ntwo\nthree http://example.com/y")}, {QStringLiteral("BREAKS"), QStringLiteral("on")}}), ann));
    step(QStringLiteral("save of a reply, pre"), post(QStringLiteral("/msgdone"), add(base, {{QStringLiteral("BODY"), QStringLiteral("<script>x</script> <!-- c -->")}, {QStringLiteral("PRE"), QStringLiteral("on")}, {QStringLiteral("PARENTMSG"), QString::number(first)}}), ann));
    step(QStringLiteral("save of a reply to nothing"), post(QStringLiteral("/msgdone"), add(base, {{QStringLiteral("BODY"), QStringLiteral("x")}, {QStringLiteral("PARENTMSG"), QStringLiteral("9999")}}), ann));
    step(QStringLiteral("save of an edit"), post(QStringLiteral("/msgdone"), add(base, {{QStringLiteral("BODY"), QStringLiteral("changed")}, {QStringLiteral("EDITMSG"), QString::number(anonymous)}, {QStringLiteral("ANONYMOUS"), QStringLiteral("on")}}), ann));
    step(QStringLiteral("save of another's edit"), post(QStringLiteral("/msgdone"), add(base, {{QStringLiteral("BODY"), QStringLiteral("changed")}, {QStringLiteral("EDITMSG"), QString::number(bobs)}}), ann));
    step(QStringLiteral("save with a file"), post(QStringLiteral("/msgdone"), add(base, {{QStringLiteral("BODY"), QStringLiteral("see the file")}, {QStringLiteral("FILE"), QStringLiteral("on")}}), ann));
    // Sent straight to the save of a preview and, in the next step, through the address that
    // chooses between preview and save. The two may answer differently for the same absent
    // conference, so both are recorded.
    step(QStringLiteral("save without a conference"), post(QStringLiteral("/savepreview"), {{QStringLiteral("forumid"), QStringLiteral("0")}, {QStringLiteral("BODY"), QStringLiteral("x")}}, ann));
    step(QStringLiteral("save through the router without a conference"), post(QStringLiteral("/msgdone"), {{QStringLiteral("forumid"), QStringLiteral("0")}, {QStringLiteral("BODY"), QStringLiteral("x")}}, ann));
    step(QStringLiteral("save with a bad number"), post(QStringLiteral("/savepreview"), {{QStringLiteral("forumid"), QStringLiteral("x1")}, {QStringLiteral("BODY"), QStringLiteral("x")}}, ann));
    step(QStringLiteral("no-login save"),
         post(QStringLiteral("/~open/msgdone"), {{QStringLiteral("forumid"), QStringLiteral("51")}, {QStringLiteral("SUBJECT"), QStringLiteral("Hi")}, {QStringLiteral("NAME"), QStringLiteral("Nora")}, {QStringLiteral("EMAIL"), QStringLiteral("n@example.com")}, {QStringLiteral("BODY"), QStringLiteral("open words")}}, QString()));

    // Cuts the stamp at the start of each line and puts back the line end found in front of it.
    // The logs come last because they gather the lines of all the requests above.
    const auto logText = [&](const QString& file) {
        QString text = readAll(root + QStringLiteral("/logs/") + file);
        static const QRegularExpression stamps(QStringLiteral("(^|\n)[0-9]{1,2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}[ap] "));
        return text.replace(stamps, QStringLiteral("\\1"));
    };
    step(QStringLiteral("activity log"), logText(QStringLiteral("activity.txt")));
    step(QStringLiteral("error log"), logText(QStringLiteral("errors.txt")));

    // When recording, the file is written and the test is reported as skipped, so that a run which
    // compares nothing does not look like one that passed.
    if (qEnvironmentVariableIsSet("PARLORIX_RECORD_ANSWERS")) {
        QDir().mkpath(QFileInfo(PostingGolden).path());
        QFile out(PostingGolden);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(all.toUtf8());
        GTEST_SKIP() << "recorded " << PostingGolden.toStdString();
    }
    // Both texts are split at the titles, so a difference is reported for one request and does not
    // carry over to those behind it. The first piece is empty, as the text begins with a
    // separator.
    const QStringList want = readAll(PostingGolden).split(QStringLiteral("===== "));
    const QStringList got = all.split(QStringLiteral("===== "));
    // With different counts the pieces would be compared with the wrong partners, so the test
    // stops here. It also stops here when the recorded file cannot be read, since it then counts
    // as a single piece.
    ASSERT_EQ(want.size(), got.size()) << "the file holds another set of requests";
    for (qsizetype i = 0; i < want.size(); ++i) {
        // Counts the characters the two have in common, to give the place of the first difference.
        // The message then shows 240 characters from up to 80 before it, and the maximum with 0
        // keeps the start inside the text.
        qsizetype at = 0;
        while (at < want[i].size() && at < got[i].size() && want[i][at] == got[i][at])
            ++at;
        if (want[i] != got[i])
            ADD_FAILURE() << "answer to " << want[i].section(QLatin1Char('\n'), 0, 0).toStdString() << " differs at character "
                          << at << "\nwanted: " << want[i].mid(std::max<qsizetype>(0, at - 80), 240).toStdString()
                          << "\ngot:    " << got[i].mid(std::max<qsizetype>(0, at - 80), 240).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, PostingAnswers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "HandedOff" : "Inline"; });

}   // namespace

// ---- saves whose files are written on a worker ----

#include "server/data/MessageRows.h"

namespace {

using Form = QList<std::pair<QString, QString>>;

// Saves started on the server's route and finished later: what a test does
// in between is what other requests could have done meanwhile.
class InFlightTest : public PostingTest {
protected:
    // Does what send does up to the point where the request waits, and then returns. The caller
    // holds the request, so several can be under way together, which the single request of the
    // fixture does not allow.
    std::shared_ptr<CGI> begin(const QString& target, const Form& form, const QList<UploadedFile>& files = {})
    {
        // The web record must stay alive for as long as the request may use it, and the answer
        // comes after this function has returned. It is held by pointer, so its address stays the
        // same when the list grows.
        webs.push_back(std::make_unique<SimpleWebRequest>());
        SimpleWebRequest& w = *webs.back();
        const qsizetype mark = target.indexOf(QLatin1Char('?'));
        w.cgiVariables.insert(QStringLiteral("REMOTE_ADDR"), QStringLiteral("10.0.0.9"));
        w.cgiVariables.insert(QStringLiteral("REQUEST_METHOD"), QStringLiteral("POST"));
        if (mark >= 0)
            w.cgiVariables.insert(QStringLiteral("QUERY_STRING"), target.mid(mark + 1));
        w.headers.insert(QStringLiteral("COOKIE"), ann);
        w.formItems = form;
        w.uploads = files;
        auto c = std::make_shared<CGI>();
        c->handOffs = true;
        WebServerActive = true;
        InitializeInternal(*c, w, mark >= 0 ? target.left(mark) : target);
        StartInternal(*c);
        // Without this the changes made in between would come after the save had finished, and the
        // tests would show nothing about saves under way.
        EXPECT_TRUE(c->waiting()) << "nothing was handed off";
        return c;
    }
    static QString finish(const std::shared_ptr<CGI>& c)
    {
        // Runs the rest of the request and returns its answer. The requests of a test may be
        // finished in another order than they were begun, and some tests do so on purpose.
        EXPECT_TRUE(waitForContinuation(c)) << "no answer within 30 s";
        return QString::fromUtf8(c->response.Bytes());
    }
    // A received upload of `bytes` in the work folder.
    QList<UploadedFile> received(const QString& clientName, const QByteArray& bytes)
    {
        // Hides the string of the same name in the fixture. The counter is shared with the other
        // uploads, while the file name starts differently, so the two kinds do not overwrite each
        // other.
        const QString path = root + QStringLiteral("/bin/work/flight") + QString::number(++uploads);
        writeBytes(path, bytes);
        return {UploadedFile{QStringLiteral("upl-file"), path, clientName, bytes.size(), QStringLiteral("text/plain")}};
    }
    qint32 idOf(const QString& subject)
    {
        // Finds a message by its subject, because the highest id says little when several saves
        // overlap. The result 0 means that no such row exists, so tests give their messages
        // subjects of their own.
        RecordsetPtr rs = db.OpenRecordset(QStringLiteral("SELECT MsgID FROM Messages WHERE Subject = ?"), {subject});
        return rs && !rs->eof() ? rs->Field(QStringLiteral("MsgID")).toInt() : 0;
    }
    Form saveForm(const QString& subject, const QString& body, const Form& more = {})
    {
        return Form{{QStringLiteral("forumid"), QStringLiteral("11")}, {QStringLiteral("SUBJECT"), subject}, {QStringLiteral("BODY"), body}}
        + more;
    }
    std::vector<std::unique_ptr<SimpleWebRequest>> webs;
};

// What changed while the file was written is checked again: the save gets
// the answer it would get now, stores no row, and its file is undone (an
// edited body is back as it was; an upload leaves nothing behind). A
// conference gone meanwhile gets the save's answer for a conference the
// user cannot see (a save that starts after it is stopped earlier, by the
// router's error page).
TEST_F(InFlightTest, ChangesMeanwhileGiveTheirAnswerAndUndoTheFile)
{
    const qint32 mine = addMessage(11, 1, QStringLiteral("my first words"));
    const qint32 parent = addMessage(11, 3, QStringLiteral("a question"));
    const QString work = root + QStringLiteral("/bin/work");
    // Removes the row and loads the tree again, as if another request had deleted the message. The
    // body file stays, so the comparison of the folder is not disturbed by the change itself.
    auto removeRow = [&](qint32 id) {
        ASSERT_EQ(db.Execute(QStringLiteral("DELETE FROM Messages WHERE MsgID = ?"), {id}), 0);
        forum->LoadMsgs(false);
    };
    // Puts the row back under its old id, so that the next case finds the same message with the
    // same body file.
    auto restoreRow = [&](qint32 id, qint32 userId) {
        ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, Subject) VALUES (?, 11, ?, 'First')"), {id, userId}), 0);
        forum->LoadMsgs(false);
    };
    // Keeps the conference alive while it is out of the board's collection. The pointer forum in
    // the fixture leads to the same object and would otherwise be left without one.
    std::shared_ptr<CForum> held = *catalog.board(1)->forums.find(QStringLiteral("11"));
    struct Case {
        const char* what;
        QString target;
        Form form;
        bool upload;
        std::function<void()> change, undo;
        const char* answer = nullptr;   // else the answer of a save started after the change
    };
    // Each case has a request, a change that happens while its file is being written, and the way
    // back. Where no answer is given, the right one is found by sending the same request once more
    // with the change in place, so the texts need not be repeated here.
    const std::vector<Case> cases = {
        {"the conference is gone", QStringLiteral("/msgdone"), saveForm(QStringLiteral("In flight"), QStringLiteral("words")), false,
         [&] { catalog.board(1)->forums.remove(QStringLiteral("11")); },
         [&] { catalog.board(1)->forums.add(QStringLiteral("11"), held); },
         "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<html><body bgcolor=\"White\"><font face=\"Arial,Helv\"><b>ERROR!</b><p>\r\n"
         "That conference is not on this board. Your message was not saved."},
        {"the conference is read-only", QStringLiteral("/msgdone"), saveForm(QStringLiteral("In flight"), QStringLiteral("words")), false,
         [&] { forum->readOnly = true; }, [&] { forum->readOnly = false; }},
        {"a preview's conference is read-only", QStringLiteral("/msgdone"),
         saveForm(QStringLiteral("In flight"), QStringLiteral("words"), {{QStringLiteral("PREVIEW"), QStringLiteral("Preview")}}), false,
         [&] { forum->readOnly = true; }, [&] { forum->readOnly = false; }},
        {"the edited message is gone", QStringLiteral("/msgdone"),
         saveForm(QStringLiteral("In flight"), QStringLiteral("edited words"), {{QStringLiteral("EDITMSG"), QString::number(mine)}}), false,
         [&] { removeRow(mine); }, [&] { restoreRow(mine, 1); }},
        {"the answered message is gone", QStringLiteral("/msgdone"),
         saveForm(QStringLiteral("In flight"), QStringLiteral("an answer"), {{QStringLiteral("PARENTMSG"), QString::number(parent)}}), false,
         [&] { removeRow(parent); }, [&] { restoreRow(parent, 3); }},
        {"the message has its files", QStringLiteral("/upfile?%1,11").arg(mine), {{QStringLiteral("DESC"), QStringLiteral("d")}, {QStringLiteral("TYPE"), QStringLiteral("1")}}, true, [&] { forum->attachmentFileLimit = 1; ASSERT_EQ(InsertAttachment(db, mine, QStringLiteral("/upload/other.txt"), QStringLiteral("o"), 1), 0); }, [&] { forum->attachmentFileLimit = 0; ASSERT_EQ(db.Execute(QStringLiteral("DELETE FROM MessageAttachment")), 0); }},
    };
    for (const Case& c : cases) {
        // The folders are listed before the request starts, since the worker may write as soon as
        // it has begun. At the end they must look the same, whatever was written in between.
        const QStringList bodies = filesBelow(MessagePath);
        const QStringList attachments = filesBelow(AttachmentPath);
        const QString former = storedBody(mine);
        const QStringList workFiles = filesBelow(work);
        const QStringList previews = filesBelow(PreviewFolder());
        const qint32 highest = lastMsgId();
        const QList<UploadedFile> files = c.upload ? received(QStringLiteral("flight.txt"), "flight bytes") : QList<UploadedFile>{};
        const std::shared_ptr<CGI> started = begin(c.target, c.form, files);
        // The change falls between the start and the continuation. The checks made at the start
        // have already passed, so only a second check afterwards can notice it.
        c.change();
        const QString answer = finish(started);
        // The answer the save gets when it starts after the change.
        if (c.answer) {
            EXPECT_TRUE(answer.startsWith(QLatin1String(c.answer))) << c.what << answer.left(300).toStdString();
        } else {
            // An upload has its path and query in one string, and mid(8) cuts "/upfile?" off to
            // leave the query. It gets a newly received file, as the first one has been used.
            const QString now = c.upload ? upload(ann, c.target.mid(8), QStringLiteral("flight.txt"), "flight bytes", c.form)
                                         : post(c.target, c.form, ann);
            EXPECT_EQ(answer, now) << c.what;
        }
        EXPECT_FALSE(isErrorPage(answer)) << c.what << answer.left(300).toStdString();
        // Neither the save under way nor the one sent for comparison may store a row. The highest
        // id may be lower than before, because some changes delete a message.
        EXPECT_EQ(lastMsgId() <= highest, true) << c.what;
        EXPECT_EQ(idOf(QStringLiteral("In flight")), 0) << c.what;
        EXPECT_EQ(filesBelow(MessagePath), bodies) << c.what;
        // An edited body may have been replaced on the disk by the time the change is noticed, so
        // the same list of files is not enough: the text itself has to be back.
        EXPECT_EQ(storedBody(mine), former) << c.what;
        EXPECT_EQ(filesBelow(AttachmentPath), attachments) << c.what;
        EXPECT_EQ(filesBelow(work), workFiles) << c.what << ": the received file stays";
        EXPECT_EQ(filesBelow(PreviewFolder()), previews) << c.what;
        // Runs after the comparison request as well, since that one needs the changed state too.
        c.undo();
    }
}

// Saves in flight at the same time keep apart: new messages get ids of
// their own (also beside a message stored meanwhile, as a mail pickup
// does), two edits of one message end with the later one, and two uploads
// of one name get a name each.
TEST_F(InFlightTest, SavesInFlightAtOnceKeepApart)
{
    const std::shared_ptr<CGI> alpha = begin(QStringLiteral("/msgdone"), saveForm(QStringLiteral("Alpha"), QStringLiteral("alpha words")));
    const std::shared_ptr<CGI> beta = begin(QStringLiteral("/msgdone"), saveForm(QStringLiteral("Beta"), QStringLiteral("beta words")));
    // Stores a message directly while two saves are waiting, as another part of the server could.
    // Its id must not be one that the waiting saves have set aside for their body files.
    const qint32 meanwhile = qint32(InsertMessage(db, QStringLiteral("By mail"), true, 1, 11, 0, false, true));
    ASSERT_GT(meanwhile, 0);
    // The saves are finished in the opposite order to their start. Each body must still be found
    // under the id of its own subject, so the link between file and row cannot rest on the order
    // of the answers.
    finish(beta);
    finish(alpha);
    const qint32 a = idOf(QStringLiteral("Alpha")), b = idOf(QStringLiteral("Beta"));
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ((std::set<qint32>{a, b, meanwhile}).size(), 3u);
    EXPECT_EQ(storedBody(a), QStringLiteral("alpha words\r\n"));
    EXPECT_EQ(storedBody(b), QStringLiteral("beta words\r\n"));
    // This message was stored without a body. A file under its number would have been written by
    // one of the two saves, which would mean that both were given the same id.
    EXPECT_FALSE(QFile::exists(MessagePath + QStringLiteral("11/%1.HTM").arg(meanwhile))) << "a reserved id was given away";
    EXPECT_TRUE(forum->MsgExists(a) && forum->MsgExists(b));

    const Form edit = {{QStringLiteral("EDITMSG"), QString::number(a)}};
    // Both edits are begun before either is finished, so both had the same text in front of them.
    // Finished in the order of their start, the second decides subject and body together and not
    // one of each.
    const std::shared_ptr<CGI> first = begin(QStringLiteral("/msgdone"), saveForm(QStringLiteral("First edit"), QStringLiteral("first edit"), edit));
    const std::shared_ptr<CGI> second = begin(QStringLiteral("/msgdone"), saveForm(QStringLiteral("Second edit"), QStringLiteral("second edit"), edit));
    finish(first);
    finish(second);
    EXPECT_EQ(subjectOf(a), QStringLiteral("Second edit"));
    EXPECT_EQ(storedBody(a), QStringLiteral("second edit\r\n"));

    const QString target = QStringLiteral("/upfile?%1,11").arg(a);
    const Form kind = {{QStringLiteral("DESC"), QStringLiteral("d")}, {QStringLiteral("TYPE"), QStringLiteral("1")}};
    const std::shared_ptr<CGI> one = begin(target, kind, received(QStringLiteral("same.txt"), "one"));
    const std::shared_ptr<CGI> two = begin(target, kind, received(QStringLiteral("same.txt"), "two"));
    // Again the later one is finished first. Which of the two gets the plain name is left open;
    // the test asks for two files, two rows and both contents.
    finish(two);
    finish(one);
    EXPECT_EQ(attachmentRows(a), 2);
    const QStringList stored = filesBelow(AttachmentPath);
    ASSERT_EQ(stored.size(), 2) << stored.join(QLatin1Char(' ')).toStdString();
    QStringList contents;
    for (const QString& f : stored)
        contents << readAll(AttachmentPath + f);
    // The contents are sorted because the names do not tell which upload they belong to, and the
    // comparison then no longer depends on who came first.
    contents.sort();
    EXPECT_EQ(contents, (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    // Nothing set aside or half written stays anywhere.
    for (const QString& f : filesBelow(MessagePath) + stored)
        EXPECT_FALSE(f.contains(QStringLiteral(".old.")) || f.contains(QStringLiteral(".tmp."))) << f.toStdString();
}

}   // namespace
