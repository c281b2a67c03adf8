/*
 * Checks how templates are found, read, filled and sent, using a temporary installation folder.
 * GetHTMLFile turns a name into a path, ReadFile loads it and cuts the blocks that do not suit the
 * user, and SendFile and FillTemplate expand macros and put values in; the toolkit functions at
 * the end split template texts without a request. The fixture points the global catalogue and path
 * settings at its own objects and puts the settings back afterwards. Tests change the user's
 * layout, rights or board and compare the returned text or the collected response. Lookups and
 * templates may be answered from memory depending on file times, so several tests set those times
 * or wait.
 */
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "QtPrinters.h"
#include "data/DataFixture.h"

#include "common/Paths.h"
#include "server/data/Board.h"
#include "server/data/Catalog.h"
#include "server/data/Forum.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/Macros.h"
#include "server/request/Templates.h"
#include "server/request/RequestContext.h"
#include "server/settings/Settings.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ctime>
#include <sys/stat.h>
#include <fcntl.h>

namespace {

using ::testing::HasSubstr;

// What SendHeader puts out in tests that leave serverSoftware alone; with it set, answers such as
// the one of Refuse carry a Server line as well.
const QString Header = QStringLiteral("HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n");

// A temporary installation: bin/ as the program folder, HTML/ with the
// global templates and HTML/sales/ for board 1 ("sales"). Board 1 has the
// conference 11; the request is on board 1 with a plain user.
class TemplateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = folder.dir.path();
        QDir(root).mkpath(QStringLiteral("bin"));
        Paths::setProgramFolder(root + QStringLiteral("/bin"));
        // Saved before freshRequest overwrites them, in the order in which TearDown reads them
        // back by index.
        savedSettings = {ScriptName, ScriptPath, ImagePath};
        freshRequest();
    }
    // A new request on board 1 by the plain user ann, with a fresh catalogue.
    void freshRequest()
    {
        // The old request is destroyed before the new one is made; assigning directly would have
        // both alive for a moment.
        cgi.reset();
        cgi = std::make_unique<CGI>();
        // SendFileGoldenPages calls this function once for each case, and a case may empty the
        // board's colours or change rights, so board, catalogue entry and request are built anew.
        catalog.boards.clear();
        board = std::make_shared<CBoard>();
        board->boardId = 1;
        board->alias = QStringLiteral("sales");
        board->name = QStringLiteral("Sales & Co");
        // Seven different values show which colour a tag takes. In the golden pages color1 is the
        // background, color2 the table, color3 the contrast, color4 the left frame, and color5 to
        // color7 are text, link and visited link.
        board->color1 = QStringLiteral("#000001");
        board->color2 = QStringLiteral("#000002");
        board->color3 = QStringLiteral("#000003");
        board->color4 = QStringLiteral("#000004");
        board->color5 = QStringLiteral("#000005");
        board->color6 = QStringLiteral("#000006");
        board->color7 = QStringLiteral("#000007");
        // The forum ties the number 11 to board 1: a moderator of 11 counts as moderator here, a
        // moderator of 99 does not.
        auto forum = std::make_shared<CForum>();
        forum->forumId = 11;
        forum->boardId = 1;
        board->forums.add(QStringLiteral("11"), forum);
        catalog.boards.add(QStringLiteral("1"), board);
        oCatalog = &catalog;

        onBoard();
        cgi->serverAdmin = QStringLiteral("web@example.com");
        ScriptName = QStringLiteral("px.exe");
        cgi->scriptName = ScriptName;   // the request was made before
        ScriptPath = QStringLiteral("/cgi/");
        ImagePath = QStringLiteral("/img/");

        user().authUser = QStringLiteral("ann");
        user().firstName = QStringLiteral("Ann");
        user().lastName = QStringLiteral("Lee");
        user().boardId = 1;
        // With this on, <px-name> gives "Ann Lee" for a board with login; the golden page that
        // turns it off shows the login name "ann" instead.
        cgi->showRealNames = true;
    }
    void TearDown() override
    {
        cgi.reset();
        // The global pointer refers to a member of this fixture, so it must not stay set once the
        // fixture is gone. The script hook below it is global in the same way and is set by one of
        // the tests.
        oCatalog = nullptr;
        RunTemplateScripts = nullptr;
        ScriptName = savedSettings[0];
        ScriptPath = savedSettings[1];
        ImagePath = savedSettings[2];
    }

    CUser& user() { return *cgi->currentUser; }
    // Goes through Paths and thus depends on the program folder set in SetUp, while write() starts
    // from root; both must mean the same folder.
    QString html() const { return Paths::installRoot() + QStringLiteral("/HTML"); }
    // ID, alias and template folder have to change together. On a board the folder is a subfolder
    // of the global HTML folder, which serves as the fallback.
    void onBoard()
    {
        cgi->currentBoardId = 1;
        cgi->currentBoardAlias = QStringLiteral("sales");
        cgi->htmlDir = html() + QStringLiteral("/sales/");
    }
    // Makes the global folder itself the template folder, so there is no second folder to fall
    // back to. The board stays in the catalogue.
    void noBoard()
    {
        cgi->currentBoardId = 0;
        cgi->currentBoardAlias.clear();
        cgi->htmlDir = html() + QLatin1Char('/');
    }
    // Writes a file below the installation root.
    QString write(const QString& relative, const QString& text) const
    {
        // The file keeps the letter case given here, which the lookup tests rely on, and an
        // existing file is overwritten. The returned path is the full one, ready for ReadFile.
        const QString path = root + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
        return path;
    }
    // The buffer collects everything since the request was made, so a test that sends twice sees
    // both answers in a row.
    QString response() const { return QString::fromUtf8(cgi->response.Bytes()); }
    // The template through the reader, from a file written for the purpose.
    QString read(const QString& text)
    {
        // The same file is rewritten for each call, so cases that follow one another also need the
        // reader to notice new content under an old path.
        return ReadFile(*cgi, write(QStringLiteral("HTML/read.html"), text));
    }
    // What the access number means depends on the permission: a board for a manager, a forum for a
    // moderator, and 0 for a system administrator in these tests.
    void grant(qint32 permission, qint32 access) { user().security.append(CAccess{permission, access}); }

    // Declared before the request and the catalogue, so it is destroyed after them.
    DataFolder folder;
    QString root;
    CParlorix catalog{CParlorix::Empty{}};
    std::shared_ptr<CBoard> board;
    std::unique_ptr<CGI> cgi;
    QStringList savedSettings;
};

// The stamp of log lines, which moves with the clock.
QString withoutStamps(QString text)
{
    // Month with one or two digits, then day, year and time, ending in "a" or "p". Texts passed
    // through here can be compared whole although the time of the run is in them.
    static const QRegularExpression stamp(QStringLiteral("\\d{1,2}/\\d\\d/\\d{4} \\d\\d:\\d\\d[ap]"));
    return text.replace(stamp, QStringLiteral("<STAMP>"));
}

// ---- finding templates ----

TEST_F(TemplateTest, GetHTMLFilePrefersTheBoardCopyAndIgnoresCaseAndSlashKind)
{
    // TOPICS.HTML exists in both folders, so the board's copy has to win; the other names exist in
    // the global folder alone and test the fallback, with letter case and slashes varied against
    // the name on disk.
    const QString boardTopics = write(QStringLiteral("HTML/sales/TOPICS.HTML"), QStringLiteral("board"));
    write(QStringLiteral("HTML/TOPICS.HTML"), QStringLiteral("global"));
    const QString intro = write(QStringLiteral("HTML/INTRO.HTML"), QStringLiteral("global"));
    const QString chatOff = write(QStringLiteral("HTML/Chat/off.HTML"), QStringLiteral("chat"));
    const QString readFull = write(QStringLiteral("HTML/READFULL.html"), QStringLiteral("full"));
    const QString help = write(QStringLiteral("HTML/help/index.html"), QStringLiteral("help"));

    const struct {
        const char* name;
        QString expected;
    } cases[] = {
        {"TOPICS.HTML", boardTopics},
        {"topics.html", boardTopics},
        {"INTRO.HTML", intro},
        {"Chat\\off.HTML", chatOff},
        {"chat\\off.HTML", chatOff},
        {"chat/OFF.html", chatOff},
        {"READFull.HTML", readFull},
        {"help/index.html", help},
    };
    // Both sides are made canonical, so what counts is which file is reached and not how the path
    // is spelled.
    for (const auto& c : cases)
        EXPECT_EQ(QFileInfo(GetHTMLFile(*cgi, QString::fromUtf8(c.name))).canonicalFilePath(),
                  QFileInfo(c.expected).canonicalFilePath())
            << c.name;
    // Without the third argument a lookup is silent: nothing is written to the response.
    EXPECT_TRUE(response().isEmpty());
}

TEST_F(TemplateTest, GetHTMLFileFindsTheBoardFolderWhateverTheCaseOfTheAlias)
{
    // The request's folder ends in "sales" while the folder on disk is "Sales", so the board part
    // of the path needs the same tolerance as the file name.
    const QString own = write(QStringLiteral("HTML/Sales/ASKNEW.HTML"), QStringLiteral("own"));
    EXPECT_EQ(QFileInfo(GetHTMLFile(*cgi, QStringLiteral("ASKNEW.HTML"))).canonicalFilePath(),
              QFileInfo(own).canonicalFilePath());
}

TEST_F(TemplateTest, GetHTMLFileSeesFilesRenamedInAFolderItListedBefore)
{
    // Folders last changed long ago, as an installation's usually are: their
    // listings are kept between lookups, and a change must still be seen.
    const QString html = root + QStringLiteral("/HTML");
    const QString first = write(QStringLiteral("HTML/Help.HTML"), QStringLiteral("first"));
    // Sets access and modification time an hour back. The change time cannot be set this way: the
    // call itself moves it to now.
    const auto age = [](const QString& path) {
        const timespec old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), old, 0), 0);
    };
    age(html);
    // Asks with a spelling that differs from both names the file has on disk. When nothing is
    // found the path is empty, and so is its canonical form.
    const auto found = [&] { return QFileInfo(GetHTMLFile(*cgi, QStringLiteral("HELP.html"))).canonicalFilePath(); };
    EXPECT_EQ(found(), QFileInfo(first).canonicalFilePath());
    // Asked twice so that the second answer may come from a kept listing.
    EXPECT_EQ(found(), QFileInfo(first).canonicalFilePath());
    const QString second = html + QStringLiteral("/hELP.html");
    // Renaming changes letter case alone, so an old listing would still match the asked name but
    // give a path that no longer exists.
    ASSERT_TRUE(QFile::rename(first, second));
    EXPECT_EQ(found(), QFileInfo(second).canonicalFilePath());
    age(html);   // the times set back as they were: the change time still moved
    ASSERT_TRUE(QFile::remove(second));
    age(html);
    EXPECT_EQ(found(), QString());
}

TEST_F(TemplateTest, AKeptLookupSeesFilesAndBoardFoldersAddedOrRemovedLater)
{
    // Every folder last changed long ago, so that the answers are kept; a
    // board folder made later, a file added to a subfolder, and a file
    // removed must each change the next answer.
    const QString global = write(QStringLiteral("HTML/ASKNEW.HTML"), QStringLiteral("global"));
    // The three files cover three places a kept answer depends on: the global folder, a subfolder
    // of it and the board's own folder, whose name differs from the alias in letter case.
    const QString chatOff = write(QStringLiteral("HTML/Chat/off.HTML"), QStringLiteral("chat"));
    const QString own = write(QStringLiteral("HTML/SALES/asknew.html"), QStringLiteral("own"));
    std::time_t aged = 0;
    for (const char* folder : {"HTML", "HTML/Chat", "HTML/SALES"}) {
        const timespec old[2] = {{1700000000, 0}, {1700000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(root + QLatin1Char('/') + QLatin1String(folder)).constData(),
                              old, 0),
                  0);
        // Taken again after each folder, so it ends up as the time of the last change.
        aged = std::time(nullptr);
    }
    // Kept only once the change times (moved by utimensat) are a few seconds old.
    for (int i = 0; i < 200 && std::time(nullptr) - aged <= 3; ++i)
        QThread::msleep(50);
    // Without this check a run that was too early would pass without testing any kept answer.
    ASSERT_GT(std::time(nullptr) - aged, 3);

    const auto found = [&](const char* name) {
        return QFileInfo(GetHTMLFile(*cgi, QString::fromLatin1(name))).canonicalFilePath();
    };
    const auto canonical = [](const QString& path) { return QFileInfo(path).canonicalFilePath(); };
    // The first round fills the memory and the second is answered from it. The lookup of
    // chat/new.html fails both times, so a kept "not found" is tested too.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(found("asknew.html"), canonical(own));
        EXPECT_EQ(found("CHAT/OFF.HTML"), canonical(chatOff));
        EXPECT_EQ(found("chat/new.html"), QString());
    }
    // The board's own copy is gone, so the answer has to move to the global file rather than stay
    // or turn empty.
    ASSERT_TRUE(QFile::remove(own));
    EXPECT_EQ(found("asknew.html"), canonical(global));
    const QString added = write(QStringLiteral("HTML/Chat/NEW.HTML"), QStringLiteral("new"));
    // The name that was not found twice above has to be found now, as adding the file changed the
    // Chat folder.
    EXPECT_EQ(found("chat/new.html"), canonical(added));
    ASSERT_TRUE(QFile::remove(chatOff));
    EXPECT_EQ(found("CHAT/OFF.HTML"), QString());

    // Another board without a folder of its own, until one is made.
    cgi->htmlDir = html() + QStringLiteral("/north/");
    EXPECT_EQ(found("ASKNEW.HTML"), canonical(global));
    EXPECT_EQ(found("ASKNEW.HTML"), canonical(global));
    // Making the board folder changes the HTML folder above it, not a folder that was searched for
    // this board before. Its name again differs in letter case from the one asked for.
    const QString north = write(QStringLiteral("HTML/North/AskNew.html"), QStringLiteral("north"));
    EXPECT_EQ(found("ASKNEW.HTML"), canonical(north));
}

TEST_F(TemplateTest, GetHTMLFileRefusesNamesThatLeaveTheTemplateFolder)
{
    // These files really exist where the names below lead. From HTML, "../secret.html" reaches the
    // one in the root; from HTML/sales, "../../bin/secret.html" reaches the one in bin. An empty
    // result therefore means refused and not merely missing. "sub" exists as well, but as a
    // folder, and a folder is no template.
    write(QStringLiteral("secret.html"), QStringLiteral("root"));
    write(QStringLiteral("bin/secret.html"), QStringLiteral("bin"));
    write(QStringLiteral("HTML/sub/x.html"), QStringLiteral("x"));
    for (const char* name : {"../secret.html", "..\\secret.html", "sub/../../secret.html", "../../bin/secret.html",
                             "/etc/passwd", "", "sub", "sub/"})
        EXPECT_EQ(GetHTMLFile(*cgi, QString::fromUtf8(name)), QString()) << name;

    // Without a board the template folder is the global one: the folder
    // above it is never searched.
    noBoard();
    // The file of that name lies directly above HTML, where a fallback to the parent folder would
    // find it.
    EXPECT_EQ(GetHTMLFile(*cgi, QStringLiteral("secret.html")), QString());
    EXPECT_TRUE(response().isEmpty());
}

TEST_F(TemplateTest, MissingTemplateGivesNothingOrTheMissingPage)
{
    EXPECT_EQ(GetHTMLFile(*cgi, QStringLiteral("NOPE.HTML")), QString());
    EXPECT_TRUE(response().isEmpty());

    // The ampersand and the tag in the file name are there to show that address and path are
    // escaped in the page.
    cgi->serverAdmin = QStringLiteral("web&admin@example.com");
    EXPECT_EQ(GetHTMLFile(*cgi, QStringLiteral("<b>NOPE.HTML"), true), QString());
    // The reported path is the one in the board's folder, although the global folder was searched
    // too.
    const QString path = html() + QStringLiteral("/sales/<b>NOPE.HTML");
    EXPECT_EQ(response(),
              Header
                  + QStringLiteral("<HTML><HEAD><TITLE>ERROR: File Not Found</TITLE></HEAD><BODY BGCOLOR=#FFFFFF>\r\n"
                                   "<font face=\"Verdana,Arial,Helv\" size=-1><b>ERROR: File missing: ")
                  + HtmlEscape(Paths::withoutMachinePaths(path))
                  + QStringLiteral(".</b></font>\r\n"
                                   "<p>\r\n"
                                   "<font face=\"Verdana,Arial,Helv\" size=-1>Please alert the Webmaster, <a "
                                   "href=\"mailto:web&amp;admin@example.com\">web&amp;admin@example.com</a>, of this "
                                   "problem.</font>\r\n"
                                   "</BODY></HTML>\r\n"));
    // The log gets the full path and the name unescaped, while the page shows the path without its
    // machine part and escaped.
    EXPECT_THAT(withoutStamps(folder.events()).toStdString(),
                HasSubstr((QStringLiteral("<STAMP> (sales) Ann Lee (ann) ERROR: ") + html()
                           + QStringLiteral("/sales/<b>NOPE.HTML missing!\r\n"))
                              .toStdString()));
}

// ---- the reader ----

TEST_F(TemplateTest, FrameBlocksFollowTheLayout)
{
    // Layout 0 keeps the framesoff blocks, while 1 and 2 keep the frameson blocks. A kept block
    // loses its tags, and a cut one also takes the line break after it: the first text gives "ab"
    // when cut and "ax", line break, "b" when kept. An opening or closing tag without its partner
    // stays in the text, and letter case does not matter.
    const struct {
        quint8 layout;
        const char* text;
        const char* expected;
    } cases[] = {
        {1, "a<framesoff>x</framesoff>\r\nb", "ab"},
        {0, "a<framesoff>x</framesoff>\r\nb", "ax\r\nb"},
        {0, "a<frameson>x</frameson>\r\nb", "ab"},
        {2, "a<frameson>x</frameson>\r\nb", "ax\r\nb"},
        {0, "<FrameSon>1</FRAMESON>\r\n<FRAMESOFF>2</framesoff>\r\n<frameson>3</frameson>\r\n", "2\r\n"},
        {1, "<FrameSon>1</FRAMESON>\r\n<FRAMESOFF>2</framesoff>\r\n<frameson>3</frameson>\r\n", "1\r\n3\r\n"},
        {1, "a<framesoff>x</framesoff>", "a"},
        {1, "a<framesoff>x", "a<framesoff>x"},
        {0, "a</framesoff>b", "a</framesoff>b"},
    };
    for (const auto& c : cases) {
        user().layout = c.layout;
        EXPECT_EQ(read(QString::fromUtf8(c.text)), QString::fromUtf8(c.expected))
            << "layout " << int(c.layout) << ": " << c.text;
    }
}

TEST_F(TemplateTest, RoleBlocksFollowTheRights)
{
    // Unlike frame blocks, a kept role block keeps its tags. The three blocks are separated by
    // bars so that the expected text shows which place is empty.
    const QString page = QStringLiteral("<admin>A</admin>|<manager>M</manager>|<moderator>D</moderator>");
    const struct {
        const char* who;
        QList<CAccess> rights;
        const char* expected;
    } cases[] = {
        {"plain", {}, "||"},
        {"sysadmin", {{CAccess::SysAdmin, 0}}, "<admin>A</admin>||"},
        {"sysadmin and manager", {{CAccess::SysAdmin, 0}, {CAccess::Manager, 1}}, "<admin>A</admin>||"},
        {"manager", {{CAccess::Manager, 1}}, "|<manager>M</manager>|"},
        {"manager and moderator", {{CAccess::Manager, 1}, {CAccess::Moderator, 11}}, "|<manager>M</manager>|"},
        {"manager of another board", {{CAccess::Manager, 2}}, "||"},
        {"moderator", {{CAccess::Moderator, 11}}, "||<moderator>D</moderator>"},
        {"moderator elsewhere", {{CAccess::Moderator, 99}}, "||"},
    };
    for (const auto& c : cases) {
        user().security = c.rights;
        EXPECT_EQ(read(page), QString::fromUtf8(c.expected)) << c.who;
    }
}

TEST_F(TemplateTest, BlockCuttingRules)
{
    // The user has no rights, so role blocks are cut in every case. A block runs from an opening
    // tag to the first closing tag after it, which leaves "c</admin>" in the first text. After a
    // cut the joined text is searched again: taking the inner block out of
    // "<adm<admin>x</admin>in>" forms a new opening tag, and that block goes too.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"x<admin>a<admin>b</admin>c</admin>", "xc</admin>"},
        {"<admin>x", "<admin>x"},
        {"a</admin>b<admin>c</admin>d", "a</admin>bd"},
        {"<ADMIN>1</Admin>2<admin>3</admin>4", "24"},
        {"<adm<admin>x</admin>in>y</admin>z", "z"},
        {"<mana<admin>x</admin>ger>m</manager>z", "z"},   // a cut that makes another role's marker
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(QString::fromUtf8(c.text)), QString::fromUtf8(c.expected)) << c.text;
}

// Role blocks are cut before the script hook sees the text, so a script inside a block the user
// may not see does not run.
TEST_F(TemplateTest, ScriptBlocksPassUntouchedUntilAHostIsInstalled)
{
    const QString text = QStringLiteral("<admin>a</admin><px-script language=\"JScript\">x</px-script>");
    // With no hook installed the reader returns the script tags as they are.
    EXPECT_EQ(read(text), QStringLiteral("<px-script language=\"JScript\">x</px-script>"));

    // Static so that the lambda, which must not capture anything to fit the hook, can write to it.
    static QString seen;
    RunTemplateScripts = [](CGI&, QString& t) {
        seen = t;
        t = QStringLiteral("ran");
    };
    // What the hook leaves in the text is what the reader returns, with nothing of the original
    // added.
    EXPECT_EQ(read(text), QStringLiteral("ran"));
    EXPECT_EQ(seen, QStringLiteral("<px-script language=\"JScript\">x</px-script>"));
}

// Templates that have not changed for a while are kept in memory; a change
// is still seen at once, even one that keeps the size and the modification
// time.
TEST_F(TemplateTest, AChangedTemplateIsNeverServedFromMemory)
{
    const auto age = [](const QString& path) {
        const timespec old[2] = {{1700000000, 0}, {1700000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), old, 0), 0);
    };
    // "first" and "again" are both five characters long and get the same modification time, so
    // only the change time tells the two versions apart.
    const QString path = write(QStringLiteral("HTML/kept.html"), QStringLiteral("first"));
    age(path);
    EXPECT_EQ(ReadFile(*cgi, path), QStringLiteral("first"));
    // The second read of an unchanged file may come from memory and has to equal the first.
    EXPECT_EQ(ReadFile(*cgi, path), QStringLiteral("first"));
    write(QStringLiteral("HTML/kept.html"), QStringLiteral("again"));
    age(path);
    EXPECT_EQ(ReadFile(*cgi, path), QStringLiteral("again"));
    ASSERT_TRUE(QFile::remove(path));
    // A removed file gives an empty text, even though its content was read before.
    EXPECT_EQ(ReadFile(*cgi, path), QString());
}

// A template kept in memory is kept with its forms for either layout and
// the role blocks it holds: each reader still gets the form that is theirs.
TEST_F(TemplateTest, AKeptTemplateGivesEachReaderTheirOwnForm)
{
    // For layout 1 and no rights, "F" stays with its line break, the framesoff block goes with its
    // own, and the three role blocks vanish in front of the dot, which leaves "F", line break,
    // dot.
    const QString path = write(QStringLiteral("HTML/both.html"),
                               QStringLiteral("<frameson>F</frameson>\r\n<framesoff>N</framesoff>\r\n"
                                              "<admin>A</admin><manager>M</manager><moderator>D</moderator>."));
    // Kept only once it has not changed for a few seconds.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The file's own change time is the reference here. The loop ends once it is more than 3
    // seconds old, or after about 10 seconds, and then the assertion below stops the test.
    for (int i = 0; i < 200 && std::time(nullptr) - st.st_ctime <= 3; ++i)
        QThread::msleep(50);
    ASSERT_GT(std::time(nullptr) - st.st_ctime, 3);
    // Layouts and rights alternate, and the last case repeats the first. A form that was stored
    // for one reader and handed to the next would show up as a wrong block.
    const struct {
        quint8 layout;
        QList<CAccess> rights;
        const char* expected;
    } cases[] = {
        {1, {}, "F\r\n."},
        {0, {}, "N\r\n."},
        {2, {{CAccess::SysAdmin, 0}}, "F\r\n<admin>A</admin>."},
        {0, {{CAccess::SysAdmin, 0}}, "N\r\n<admin>A</admin>."},
        {1, {{CAccess::Manager, 1}}, "F\r\n<manager>M</manager>."},
        {1, {{CAccess::Moderator, 11}}, "F\r\n<moderator>D</moderator>."},
        {1, {{CAccess::Moderator, 99}}, "F\r\n."},
        {1, {}, "F\r\n."},
    };
    for (const auto& c : cases) {
        user().layout = c.layout;
        user().security = c.rights;
        EXPECT_EQ(ReadFile(*cgi, path), QString::fromUtf8(c.expected)) << int(c.layout) << " " << c.rights.size();
    }
}

TEST_F(TemplateTest, UnreadableTemplateGivesTheErrorPage)
{
    // Path and agent are set because the error log names them.
    cgi->logicalPath = QStringLiteral("/msglist/12");
    cgi->userAgent = QStringLiteral("Agent/1");
    cgi->serverSoftware = QStringLiteral("Parlorix/3.0");
    // A header and part of a page are already in the response. The expected text starts with the
    // status 500, so the error page has to replace them and not follow them.
    cgi->SendHeader();
    cgi->SendLine(QStringLiteral("partial page"));
    // An empty path is treated as an error of its own kind, number 53, and not as a missing
    // template with its milder page.
    EXPECT_EQ(ReadFile(*cgi, QString()), QString());

    const QString message =
        QStringLiteral("<STAMP> (sales) Ann Lee (ann) ERROR in ParlorixServer.ReadFile(): #53: File not found");
    EXPECT_EQ(withoutStamps(response()),
              QStringLiteral("HTTP/1.0 500 Internal Error\r\n"
                             "Server: Parlorix/3.0\r\n"
                             "MIME-Version: 1.0\r\n"
                             "Content-type: text/html\r\n"
                             "\r\n"
                             "<HTML><HEAD>\r\n"
                             "<TITLE>Error in Parlorix</TITLE>\r\n"
                             "</HEAD><body bgcolor=\"White\">\r\n"
                             "<font face=\"Verdana,Arial,Helv\" size=\"-1\"><font size=\"+2\" "
                             "color=\"#FF0000\"><b>Error in Parlorix</b></font><br>\r\n"
                             "An internal error has occurred in Parlorix.<P>\r\n"
                             "<font face=\"Courier New,Courier\">")
                  + message
                  + QStringLiteral("</font><p>\r\n"
                                   "<i>Please</i> note what you were doing when this problem occurred,\r\n"
                                   "so we can identify and correct it. Write down the Web page you were using,\r\n"
                                   "any data you may have entered into a form or search box, and\r\n"
                                   "anything else that may help us duplicate the problem. Then contact the\r\n"
                                   "administrator of this service:<p>\r\n"
                                   "<A HREF=\"mailto:web@example.com\">web@example.com</a>\r\n"
                                   "</font></body></html>\r\n"));
    // One error leaves two lines: the bare message, then the same message with the request's path,
    // upper case and without its first slash, and the agent.
    EXPECT_EQ(withoutStamps(folder.errors()), QStringLiteral("<STAMP> ") + ProductTitle() + QLatin1Char(',') + message + QStringLiteral("\r\n<STAMP> ") + ProductTitle() + QLatin1Char(',') + message + QStringLiteral(", MSGLIST/12, Agent/1\r\n"));
}

// ---- whole pages ----

// One template with every block kind, the path placeholders and the colour
// tags, sent by SendFile for a few kinds of request.
TEST_F(TemplateTest, SendFileGoldenPages)
{
    // Tags are spelled in mixed letter case on purpose, and the file is later asked for as
    // topics.html.
    const QString page = QStringLiteral(
        "<html><head><title><PX-BOARDNAME></title></head>\r\n"
        "<body bgcolor=\"<PX-CLR_BACKGROUND>\" text=\"<PX-CLR_TEXT>\" link=\"<PX-CLR_LINK>\" vlink=\"<PX-CLR_VLINK>\">\r\n"
        "<FramesOff><a href=\"/PARLORIX/$prlx.exe/msglist\">list</a></FramesOff>\r\n"
        "<FRAMESON><img src=\"/pximages/top.gif\"></FRAMESON>\r\n"
        "<admin>[admin]</admin><manager>[manager]</manager><moderator>[moderator]</moderator>\r\n"
        "<noauth>[noauth]</noauth><noautha>[noautha]</noautha><noguest>[noguest]</noguest>\r\n"
        "<table bgcolor=\"<PX-CLR_TABLE>\"><td bgcolor=\"<PX-CLR_CONTRAST>\"><px-name></td>"
        "<td bgcolor=\"<PX-CLR_LEFTFRAME>\"></td></table>\r\n"
        "</body></html>");
    write(QStringLiteral("HTML/TOPICS.HTML"), page);

    // The three "no" blocks keep their tags when they stay. In these cases a plain guest loses
    // noauth and noguest, a member on a board with authMode 2 loses noautha, and a guest who is a
    // system administrator is treated like a member.
    const struct {
        const char* what;
        std::function<void()> setUp;
        const char* body;
    } cases[] = {
        {"plain user, no frames, cookie login",
         [] {},
         "<html><head><title>Sales &amp; Co</title></head>\r\n"
         "<body bgcolor=\"#000001\" text=\"#000005\" link=\"#000006\" vlink=\"#000007\">\r\n"
         "<a href=\"/cgi/px.exe/msglist\">list</a>\r\n"
         "\r\n"
         "<noauth>[noauth]</noauth><noautha>[noautha]</noautha><noguest>[noguest]</noguest>\r\n"
         "<table bgcolor=\"#000002\"><td bgcolor=\"#000003\">Ann Lee</td><td bgcolor=\"#000004\"></td></table>\r\n"
         "</body></html>"},
        {"system administrator, frames, no login, colours left empty",
         [this] {
             grant(CAccess::SysAdmin, 0);
             user().layout = 1;
             cgi->showRealNames = false;
             cgi->authMode = 2;
             // color2 is left out, so the table keeps its colour while the others are empty. An
             // empty colour takes its whole attribute away, which leaves the four spaces in the
             // body tag; the contrast colour is the exception and stays as an empty bgcolor.
             for (QString* c : {&board->color1, &board->color3, &board->color4, &board->color5, &board->color6,
                                &board->color7})
                 c->clear();
         },
         "<html><head><title>Sales &amp; Co</title></head>\r\n"
         "<body    >\r\n"
         "<img src=\"/img/top.gif\">\r\n"
         "<admin>[admin]</admin>\r\n"
         "<noauth>[noauth]</noauth><noguest>[noguest]</noguest>\r\n"
         "<table bgcolor=\"#000002\"><td bgcolor=\"\">ann</td><td ></td></table>\r\n"
         "</body></html>"},
        {"manager, no login",
         [this] {
             grant(CAccess::Manager, 1);
             // The name changes with this setting as well: the last name is dropped although
             // showRealNames is still on.
             cgi->authMode = 2;
         },
         "<html><head><title>Sales &amp; Co</title></head>\r\n"
         "<body bgcolor=\"#000001\" text=\"#000005\" link=\"#000006\" vlink=\"#000007\">\r\n"
         "<a href=\"/cgi/px.exe/msglist\">list</a>\r\n"
         "<manager>[manager]</manager>\r\n"
         "<noauth>[noauth]</noauth><noguest>[noguest]</noguest>\r\n"
         // Without login the full name is the first name alone.
         "<table bgcolor=\"#000002\"><td bgcolor=\"#000003\">Ann</td><td bgcolor=\"#000004\"></td></table>\r\n"
         "</body></html>"},
        {"guest before the board is known, no login",
         [this] {
             // Without a current board the colours fall back to built-in ones for background,
             // table, contrast and left frame, while text, link and visited link have none and
             // lose their attributes. The title still shows the name of the board in the
             // catalogue.
             noBoard();
             cgi->isGuest = true;
             cgi->authMode = 2;
             user().authUser = QStringLiteral("guest");
             user().firstName = QStringLiteral("Guest");
             user().lastName.clear();
         },
         "<html><head><title>Sales &amp; Co</title></head>\r\n"
         "<body bgcolor=\"#FFFFFF\"   >\r\n"
         "<a href=\"/cgi/px.exe/msglist\">list</a>\r\n"
         "\r\n"
         "<noautha>[noautha]</noautha>\r\n"
         "<table bgcolor=\"#F7F1E2\"><td bgcolor=\"#E2DEC8\">Guest</td><td bgcolor=\"#F7F1E2\"></td></table>\r\n"
         "</body></html>"},
        {"guest who is a system administrator",
         [this] {
             // authMode stays as freshRequest left it, so the full name appears here, unlike in
             // the guest case above.
             cgi->isGuest = true;
             grant(CAccess::SysAdmin, 0);
         },
         "<html><head><title>Sales &amp; Co</title></head>\r\n"
         "<body bgcolor=\"#000001\" text=\"#000005\" link=\"#000006\" vlink=\"#000007\">\r\n"
         "<a href=\"/cgi/px.exe/msglist\">list</a>\r\n"
         "<admin>[admin]</admin>\r\n"
         "<noauth>[noauth]</noauth><noautha>[noautha]</noautha><noguest>[noguest]</noguest>\r\n"
         "<table bgcolor=\"#000002\"><td bgcolor=\"#000003\">Ann Lee</td><td bgcolor=\"#000004\"></td></table>\r\n"
         "</body></html>"},
    };
    for (const auto& c : cases) {
        // Undoes what the case before changed; the template file on disk stays.
        freshRequest();
        c.setUp();
        // SendFile adds the body and a final line break but no header for a template that exists,
        // so the header is sent first.
        cgi->SendHeader();
        SendFile(*cgi, GetHTMLFile(*cgi, QStringLiteral("topics.html"), true));
        EXPECT_EQ(response(), Header + QString::fromUtf8(c.body) + QStringLiteral("\r\n")) << c.what;
    }
}

TEST_F(TemplateTest, SendFileReplacementAndEmptyPath)
{
    const QString path = write(QStringLiteral("HTML/x.html"), QStringLiteral("[Who] [WHO] [who]"));

    // An empty path sends nothing, which lets the result of a failed GetHTMLFile go straight in:
    // the missing page has been written by then and is not followed by a second error.
    SendFile(*cgi, QString());
    EXPECT_TRUE(cgi->response.Bytes().isEmpty());

    // A search text without a replacement leaves the page as it is; with one, each spelling of the
    // marker is replaced, as letter case does not count.
    SendFile(*cgi, path, QStringLiteral("[who]"));
    SendFile(*cgi, path, QStringLiteral("[who]"), QStringLiteral("<PX-FIRST>"));
    // The replacement is a value: it goes in after the macros ran.
    EXPECT_EQ(response(), QStringLiteral("[Who] [WHO] [who]\r\n<PX-FIRST> <PX-FIRST> <PX-FIRST>\r\n"));
}

TEST_F(TemplateTest, SendFileOfAMissingFileSendsTheMissingPage)
{
    const QString path = html() + QStringLiteral("/GONE.HTML");
    // No header was sent before, so the missing page has to bring its own.
    SendFile(*cgi, path);
    EXPECT_THAT(response().toStdString(),
                HasSubstr((QStringLiteral("<b>ERROR: File missing: ") + Paths::withoutMachinePaths(path) + QStringLiteral(".</b>")).toStdString()));
    EXPECT_TRUE(response().startsWith(Header));
}

// Both the returned text and the caller's own string are checked, because FixPath changes its
// argument in place.
TEST_F(TemplateTest, FixPathReplacesConfiguredPlaceholders)
{
    const struct {
        const char* scriptName;
        const char* text;
        const char* expected;
    } cases[] = {
        {"board.exe", "/parlorix/$prlx.exe?x /PXIMAGES/a.gif", "/cgi/board.exe?x /img/a.gif"},
        {"$prlx.exe", "/PARLORIX/$PRLX.EXE", "/cgi/$PRLX.EXE"},
        {"board.exe", "", ""},
        {"board.exe", "no placeholders", "no placeholders"},
    };
    for (const auto& c : cases) {
        // The name comes from the request and not from the global setting, which still says
        // px.exe.
        cgi->scriptName = QString::fromUtf8(c.scriptName);
        QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(FixPath(*cgi, text), QString::fromUtf8(c.expected)) << c.text;
        EXPECT_EQ(text, QString::fromUtf8(c.expected)) << "caller's text: " << c.text;
    }
}

// ---- filling a template ----

TEST_F(TemplateTest, FillTemplateExpandsTheTemplateOnceAndPutsValuesInAsTheyAre)
{
    // The values hold what the macros would rewrite: path placeholders, a
    // macro tag, another value's marker, the private character that stands
    // for markers while the macros run.
    const QString typed = QStringLiteral("/parlorix/ /PXIMAGES/ $prlx.exe <PX-FIRST> <PX-B> \ue000\ue002");
    // The template spells the first marker in two ways and both are filled. The "<PX-B>" inside
    // the typed value stays, although the same marker in the template becomes "b", so values are
    // not searched again.
    const QString page = FillTemplate(*cgi,
                                      QStringLiteral("<a href=\"/PARLORIX/$PRLX.EXE/~<PX-BOARDALIAS>/read?<px-a>\"><PX-A></a> "
                                                     "<PX-FIRST> [<PX-B>] \ue000"),
                                      {{QStringLiteral("<PX-A>"), typed}, {QStringLiteral("<PX-B>"), QStringLiteral("b")}});
    EXPECT_EQ(page, QStringLiteral("<a href=\"/cgi/px.exe/~sales/read?") + typed + QStringLiteral("\">") + typed
                        + QStringLiteral("</a> Ann [b] \ue000"));

    // The row form: the row template expanded once, filled for each row.
    const TemplateRow row(*cgi, QStringLiteral("<li><a href=\"/PARLORIX/$PRLX.EXE/~<PX-BOARDALIAS>/read?<PX-ID>\"><PX-NAME></a>"),
                          {QStringLiteral("<PX-ID>"), QStringLiteral("<PX-NAME>")});
    // Values go to the markers by position, in the order of the names given when the row was made.
    // The board alias was expanded at that time and is the same in both rows.
    EXPECT_EQ(row.fill({QStringLiteral("3,2"), typed}) + row.fill({QStringLiteral("4,2"), QStringLiteral("x")}),
              QStringLiteral("<li><a href=\"/cgi/px.exe/~sales/read?3,2\">") + typed
                  + QStringLiteral("</a><li><a href=\"/cgi/px.exe/~sales/read?4,2\">x</a>"));
    // A marker the page does not fill is a macro tag as before.
    EXPECT_EQ(FillTemplate(*cgi, QStringLiteral("<PX-NAME>"), {}), QStringLiteral("Ann Lee"));
}

TEST_F(TemplateTest, FillTemplatePutsEveryMarkerWhereAChainOfReplacementsWould)
{
    // Random texts of brackets and letters against markers in and out of the
    // plain tag form ("<...>"): the values must land exactly where replacing
    // marker after marker, letter case ignored, puts them. The Kelvin sign
    // folds to "k"; "a-x" is no tag and goes the slow way.
    const QString alphabet = QStringLiteral("<<>>aAxX- K\u212A");
    // Some entries differ in letter case only, such as "<a>" and "<A>". When both are drawn the
    // earlier one takes the places, as a chain would have left none for the later.
    const QStringList pool = {QStringLiteral("<a>"),  QStringLiteral("<A-x>"), QStringLiteral("<ax>"), QStringLiteral("<K>"),
                              QStringLiteral("<k-a>"), QStringLiteral("<A>"),  QStringLiteral("< a>"), QStringLiteral("a-x")};
    // A fixed seed makes each run try the same texts, so a failure can be repeated.
    quint32 seed = 12345;
    const auto next = [&seed](quint32 below) {
        // The product may exceed 32 bits; unsigned arithmetic wraps, which the generator counts
        // on. The upper half is used because the low bits of such a sequence repeat quickly.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % below;
    };
    for (int round = 0; round < 3000; ++round) {
        QString text;
        // Gives texts of 0 to 23 characters, so the empty text is among the possible ones.
        for (quint32 n = next(24); n > 0; --n)
            text += alphabet.at(qsizetype(next(quint32(alphabet.size()))));
        TemplateValues values;
        // In about one round of four the last entry, "a-x", may be drawn as well; the other rounds
        // stay with markers in angle brackets.
        const bool withSlowOne = next(4) == 0;
        for (quint32 n = next(5) + 1; n > 0; --n) {
            const QString marker = pool.at(qsizetype(next(withSlowOne ? 8 : 7)));
            // Values such as "[0]" contain no marker and cannot form one, so replacing one after
            // the other gives the same result as putting them in together.
            values.emplace_back(marker, QStringLiteral("[") + QString::number(values.size()) + QStringLiteral("]"));
        }
        QString expected = text;
        for (const auto& [marker, value] : values)
            ReplaceStr(expected, marker, value);
        EXPECT_EQ(FillTemplate(*cgi, text, values), expected) << text.toStdString() << " / " << values.size();
    }
}

TEST_F(TemplateTest, AFilledTemplateFollowsTheSettingsAndTheRequestEveryTime)
{
    // The same texts filled request after request, while what the macros
    // read changes in between: each fill must give what the macros give on
    // the text at that moment.
    const QStringList texts = {
        QStringLiteral("<body bgcolor=\"<PX-CLR_BACKGROUND>\" text=\"<PX-CLR_TEXT>\"><a href=\"/PARLORIX/$PRLX.EXE\">[<VAL>]</a>"
                       "<noguest>members</noguest><noauth>n</noauth><noautha>a</noautha>"),
        QStringLiteral("<img src=\"/PXIMAGES/x.gif\"><PX-FIRST> [<VAL>] <PX-CLR_TABLE>")};
    const struct {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"as set up", [] {}},
        {"a colour changed", [this] { board->color1 = QStringLiteral("#ABCDEF"); }},
        {"a colour emptied", [this] { board->color5.clear(); }},
        {"the paths changed", [] { ScriptPath = QStringLiteral("/other/"); ImagePath = QStringLiteral("/pics/"); }},
        {"another member", [this] { user().firstName = QStringLiteral("Bo"); }},
        {"the guest", [this] { cgi->isGuest = true; }},
        {"a board without login", [this] { cgi->isGuest = false; cgi->authMode = 2; }},
        {"no board", [this] { cgi->authMode = 0; noBoard(); }},
        {"back on the board", [this] { onBoard(); }},
    };
    for (const auto& step : steps) {
        step.change();
        for (const QString& text : texts) {
            // The expected text is worked out afresh at each step by running the macros over the
            // whole template, so a fill that reused something outdated would differ from it.
            QString expected = text;
            Macros(*cgi, expected);
            ReplaceStr(expected, QStringLiteral("<VAL>"), QStringLiteral("v"));
            EXPECT_EQ(FillTemplate(*cgi, text, {{QStringLiteral("<VAL>"), QStringLiteral("v")}}), expected)
                << step.what << ": " << text.toStdString();
        }
    }
    // No step so far may have reported an error, or the check for "Macros" below could be met by
    // an older message.
    EXPECT_TRUE(response().isEmpty());
    // A tag whose value fails: reported as the macros report it, and the
    // text comes as it was, markers filled.
    cgi->currentUser.reset();
    EXPECT_EQ(FillTemplate(*cgi, texts.at(1), {{QStringLiteral("<VAL>"), QStringLiteral("v")}}),
              QString(texts.at(1)).replace(QStringLiteral("<VAL>"), QStringLiteral("v")));
    EXPECT_THAT(response().toStdString(), HasSubstr("Macros"));
}

// ---- page toolkit ----

TEST(TemplateToolkit, SplitAtStartMarkerAndNamedBlocks)
{
    // The blocks in front of the start marker hold messages, and the page itself begins at the
    // marker, which stays in it and is found whatever its letter case.
    const QString text = QStringLiteral("<NOEXIST>\r\nNo such <b>message</b></NOEXIST>\r\n"
                                        "<CONFIRM>\r\n\r\nSure?</Confirm>\r\n"
                                        "<!-- start html here -->\r\n<html>page</html>");
    const TemplateParts parts = SplitTemplate(text);
    EXPECT_EQ(parts.page, QStringLiteral("<!-- start html here -->\r\n<html>page</html>"));
    // The last argument is the number of characters skipped after the tag. By default it is one,
    // so of the line break "\\r\\n" the "\\n" remains; 2 removes it whole, and 4 also removes the
    // empty line in front of "Sure?". A skip beyond the end of the block gives an empty text, as
    // does a missing or unclosed block.
    EXPECT_EQ(NamedBlock(parts.head, QStringLiteral("NOEXIST")), QStringLiteral("\nNo such <b>message</b>"));
    EXPECT_EQ(NamedBlock(parts.head, QStringLiteral("noexist"), 2), QStringLiteral("No such <b>message</b>"));
    EXPECT_EQ(NamedBlock(parts.head, QStringLiteral("CONFIRM"), 4), QStringLiteral("Sure?"));
    EXPECT_EQ(NamedBlock(parts.head, QStringLiteral("CONFIRM"), 40), QString());
    EXPECT_EQ(NamedBlock(parts.head, QStringLiteral("PUBLIC")), QString());
    EXPECT_EQ(NamedBlock(QStringLiteral("<OPEN>\r\nnever closed"), QStringLiteral("OPEN")), QString());

    // The line break after the tag, whichever line end the template has.
    for (const char* lineEnd : {"\r\n", "\n", "\r", ""})
        EXPECT_EQ(NamedBlock(QStringLiteral("<FOUND>") + QString::fromLatin1(lineEnd) + QStringLiteral("<p>found</FOUND>"),
                             QStringLiteral("FOUND"), SkipLineBreak),
                  QStringLiteral("<p>found"))
            << "line end of " << strlen(lineEnd) << " characters";

    // Without a marker the whole text counts as head and the page is empty.
    const TemplateParts none = SplitTemplate(QStringLiteral("<A>\nx</A>"));
    EXPECT_EQ(none.head, QStringLiteral("<A>\nx</A>"));
    EXPECT_EQ(none.page, QString());

    // Searched from a later position, a marker before it does not count.
    const TemplateParts later = SplitTemplate(QStringLiteral("<!-- Start HTML here A<!-- Start HTML here B"), 15);
    EXPECT_EQ(later.head, QStringLiteral("<!-- Start HTML here A"));
    EXPECT_EQ(later.page, QStringLiteral("<!-- Start HTML here B"));
}

TEST(TemplateToolkit, NumberedMessageBlocksBeforeHtml)
{
    // Here the page begins at the html tag. The block numbered 3 lies behind it, so it belongs to
    // the page and a search in the head does not find it.
    const QString text = QStringLiteral("<1>Fill in every field.</1>\r\n<2>That login is taken.</2>\r\n"
                                        "<HTML><body><3>not a block</3></body></HTML>");
    const TemplateParts parts = SplitAtHtml(text);
    EXPECT_EQ(parts.page, QStringLiteral("<HTML><body><3>not a block</3></body></HTML>"));
    EXPECT_EQ(MessageBlock(parts.head, 1), QStringLiteral("Fill in every field."));
    EXPECT_EQ(MessageBlock(parts.head, 2), QStringLiteral("That login is taken."));
    EXPECT_EQ(MessageBlock(parts.head, 3), QString());

    // With no html tag the whole text is head, so its message blocks can still be looked up.
    const TemplateParts noHtml = SplitAtHtml(QStringLiteral("<1>x</1>"));
    EXPECT_EQ(noHtml.head, QStringLiteral("<1>x</1>"));
    EXPECT_EQ(noHtml.page, QString());
}

TEST(TemplateToolkit, LoopRow)
{
    // TakeLoopRow returns the text between the tags and changes its argument: a <REPLACE> marker
    // takes the place of the block, where the finished rows can go. The second loop stays, so one
    // call handles one block.
    QString text = QStringLiteral("<table><Loop><tr><td><PX-forumname></td></tr></LOOP></table><loop>2</loop>");
    const QString row = TakeLoopRow(text);
    EXPECT_EQ(row, QStringLiteral("<tr><td><PX-forumname></td></tr>"));
    EXPECT_EQ(text, QStringLiteral("<table><REPLACE></table><loop>2</loop>"));

    // No loop, a loop without an end, and an end before the start: in each case the row is empty
    // and the text has to stay as it was, without a marker.
    for (const char* unchanged : {"<table></table>", "<LOOP>no end", "</LOOP><LOOP>"}) {
        QString t = QString::fromUtf8(unchanged);
        EXPECT_EQ(TakeLoopRow(t), QString()) << unchanged;
        EXPECT_EQ(t, QString::fromUtf8(unchanged));
    }
}

TEST_F(TemplateTest, RefuseAnswersNoResponse)
{
    // Set so that the answer carries a Server line.
    cgi->serverSoftware = QStringLiteral("Parlorix/3.0");
    cgi->SendHeader();
    // Half a page is already waiting in the response; Refuse has to discard it, as the 204 answer
    // consists of header lines alone.
    cgi->SendLine(QStringLiteral("<html>half a page"));
    Refuse(*cgi);
    EXPECT_EQ(response(), QStringLiteral("HTTP/1.0 204 No Response\r\nServer: Parlorix/3.0\r\n\r\n"));
}

}   // namespace
