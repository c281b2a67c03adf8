// The reading pages of a generated board answer exactly what they answered
// when the golden file was recorded: the same requests, byte for byte. It
// guards the data layer (record sets, the message tree and its load) against
// changes that are meant to make it faster and nothing else.
//
// Every date of the board is fixed and the answers are cut free of what
// changes between runs (cookies and the dates of today), so the file holds
// only what the pages make of the data. To record it again, deliberately,
// after a change of a page's output:
//     PARLORIX_RECORD_ANSWERS=1 build/tests/test_request --gtest_filter='AnswersUnchanged.*'
#include "RequestFixture.h"

#include "server/data/Message.h"
#include "server/settings/Settings.h"

#include <QRegularExpression>

#include <random>

namespace {

const QString GoldenFile = QStringLiteral(PARLORIX_SOURCE_DIR "/tests/request/golden/reading_answers.txt");

class AnswersUnchanged : public RequestTest {
protected:
    void SetUp() override
    {
        RequestTest::SetUp();
        for (const QString& t : QDir(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML")).entryList({QStringLiteral("*.HTML")}, QDir::Files)) {
            QFile::remove(root + QStringLiteral("/HTML/") + t);
            QFile::copy(QStringLiteral(PARLORIX_SOURCE_DIR "/HTML/") + t, root + QStringLiteral("/HTML/") + t);
        }
        savedPaths = {MessagePath, AttachmentPath, ImagePath};
        savedMax = MaxTopics;
        MessagePath = root + QStringLiteral("/confs/");
        AttachmentPath = root + QStringLiteral("/upload");
        ImagePath = QStringLiteral("/images/");
        QDir().mkpath(AttachmentPath);
        MaxTopics = 15;
        SetDeferredStatementHandler([](DeferredWrite) {});
    }
    void TearDown() override
    {
        SetDeferredStatementHandler(nullptr);
        MessagePath = savedPaths[0];
        AttachmentPath = savedPaths[1];
        ImagePath = savedPaths[2];
        MaxTopics = savedMax;
        RequestTest::TearDown();
    }

    // Conference 11 of board "main" (cookie login) and 51 of board "open"
    // (no login): threads of mixed width and depth, some messages waiting
    // for a moderator, authors among the members and one whose row is gone,
    // subjects with markup and letters outside ASCII, attachments.
    void generateBoard()
    {
        for (int board : {1, 5})
            ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, Description, Weight, CreatorID, "
                                                "Created) VALUES (?, ?, ?, 'About things', 0, 2, ?)"),
                                 {board * 10 + 1, board, catalog.board(quint8(board))->forums.at(0)->name,
                                  QDateTime(QDate(2022, 3, 4), QTime(5, 6, 7))}),
                      0);
        for (int u : {1, 3, 9})
            ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Users_Msgs (UserID, Name, Email) VALUES (?, ?, ?)"),
                                 {u, QStringLiteral("Guest %1").arg(u), QStringLiteral("guest%1@example.org").arg(u)}),
                      0);
        std::mt19937 rng(2024);
        const QDateTime start(QDate(2023, 1, 1), QTime(8, 0));
        const int authors[] = {1, 1, 2, 3, 4, 9};   // 9 has no user row
        const char* words[] = {"Plans", "Caf\xc3\xa9 menu", "<b>bold</b> & \"quoted\"", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
                               "Long subject about the many things that were said at the meeting last week"};
        TransactionGuard guard(db);
        for (int forum : {11, 51}) {
            const int first = forum == 11 ? 1 : 1001;
            const int count = forum == 11 ? 300 : 60;
            for (int id = first; id < first + count; ++id) {
                const bool topic = id == first || rng() % 5 == 0;
                const int parent = topic ? 0 : std::max(first, id - 1 - int(rng() % 12));
                const int user = authors[rng() % 6];
                const bool verified = rng() % 12 != 0;
                const QString subject = (topic ? QString() : QStringLiteral("Re: "))
                    + QString::fromUtf8(words[rng() % 5]) + QStringLiteral(" %1").arg(id);
                ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, "
                                                    "PostDate, Verified, TimesRead, Anonymous) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                                     {id, forum, user, parent, subject, start.addSecs(qint64(id) * 3671), verified ? 1 : 0,
                                      int(rng() % 40), rng() % 10 == 0 ? 1 : 0}),
                          0);
                CMessage::WriteBodyFile(forum, id, QStringLiteral("<p>Body of %1 with <i>markup</i></p>").arg(id));
                if (rng() % 9 == 0) {
                    ASSERT_EQ(db.Execute(QStringLiteral("INSERT INTO MessageAttachment (MsgID, Location, Description, CategoryID) "
                                                        "VALUES (?, ?, 'a file', 1)"),
                                         {id, QStringLiteral("/upload/f%1.txt").arg(id)}),
                              0);
                }
            }
        }
        ASSERT_TRUE(guard.commit());
        for (int board : {1, 5})
            catalog.board(quint8(board))->forums.at(0)->msgsLoaded = false;
    }

    // The answer without what differs from run to run: cookies carry a
    // keyed hash and dates of now; the date of today may show in a page.
    static QString normalised(QString a)
    {
        static const QRegularExpression cookies(QStringLiteral("Set-Cookie: [^\r\n]*\r\n"));
        a.remove(cookies);
        const QDate today = QDate::currentDate();
        for (const QString& f : {QStringLiteral("M/d/yyyy"), QStringLiteral("MM/dd/yyyy"), QStringLiteral("yyyy-MM-dd"),
                                 QStringLiteral("MMMM d, yyyy"), QStringLiteral("MMM d, yyyy")})
            a.replace(QLocale::c().toString(today, f), QStringLiteral("<today>"));
        return a;
    }

    QString serveAs(const QString& cookies, const QString& path)
    {
        Req r;
        r.path = path;
        r.cookie = cookies;
        return normalised(serve(r));
    }

    QStringList savedPaths;
    qint16 savedMax = 0;
};

TEST_F(AnswersUnchanged, ReadingPagesOfAGeneratedBoard)
{
    generateBoard();
    const QString ann = loginCookies();
    const QString admin = loginCookies(QStringLiteral("main"), QStringLiteral("admin"));
    ASSERT_FALSE(ann.isEmpty());
    ASSERT_FALSE(admin.isEmpty());
    CUser& annUser = **catalog.users.find(QStringLiteral("ann"));
    CUser& adminUser = **catalog.users.find(QStringLiteral("admin"));
    // Last visits before every message, so that the "new" marks do not
    // depend on the day the test runs.
    db.Execute(QStringLiteral("UPDATE User_Forum SET LastAccessDate = ?"), {QDateTime(QDate(2022, 12, 1), QTime(0, 0))});

    struct Step {
        QString who;   // "ann", "admin", "guest"
        QString path;
        std::function<void()> before;
    };
    std::vector<Step> steps;
    const auto add = [&](const QString& who, const QString& path, std::function<void()> before = nullptr) {
        steps.push_back({who, path, std::move(before)});
    };
    add(QStringLiteral("ann"), QStringLiteral("/~main/list"));
    add(QStringLiteral("ann"), QStringLiteral("/~main/expand?11"));
    for (const char* pos : {"0", "15", "45", "1000"})
        add(QStringLiteral("ann"), QStringLiteral("/~main/tree?") + QLatin1String(pos));
    add(QStringLiteral("ann"), QStringLiteral("/~main/list?all"), [&] { annUser.tree = QStringLiteral("11: 1 "); });
    add(QStringLiteral("ann"), QStringLiteral("/~main/tree?30"), [&] { annUser.reverse = true; });
    add(QStringLiteral("ann"), QStringLiteral("/~main/list?new"), [&] { annUser.reverse = false; });
    add(QStringLiteral("ann"), QStringLiteral("/~main/confinfo?11"));
    add(QStringLiteral("ann"), QStringLiteral("/~main/markread"));
    for (int id : {1, 2, 3, 7, 12, 40, 77, 150, 151, 222, 299, 300, 301})
        add(QStringLiteral("ann"), QStringLiteral("/~main/read?%1,11").arg(id));
    add(QStringLiteral("ann"), QStringLiteral("/~main/read?1,11"), [&] { annUser.fullView = true; });
    add(QStringLiteral("ann"), QStringLiteral("/~main/read?60,11"));
    add(QStringLiteral("ann"), QStringLiteral("/~main/read?5,11"), [&] { annUser.fullView = false; });
    add(QStringLiteral("admin"), QStringLiteral("/~main/expand?11"));
    add(QStringLiteral("admin"), QStringLiteral("/~main/tree?0"));
    add(QStringLiteral("admin"), QStringLiteral("/~main/tree?60"));
    for (int id : {2, 13, 88, 199, 250})
        add(QStringLiteral("admin"), QStringLiteral("/~main/read?%1,11").arg(id));
    add(QStringLiteral("admin"), QStringLiteral("/~main/top10"));
    add(QStringLiteral("guest"), QStringLiteral("/~open/list"));
    add(QStringLiteral("guest"), QStringLiteral("/~open/expand?51"));
    add(QStringLiteral("guest"), QStringLiteral("/~open/tree?0"));
    for (int id : {1001, 1002, 1010, 1033, 1060})
        add(QStringLiteral("guest"), QStringLiteral("/~open/read?%1,51").arg(id));

    QString all;
    for (const Step& s : steps) {
        if (s.before)
            s.before();
        const QString cookies = s.who == QLatin1String("ann") ? ann : s.who == QLatin1String("admin") ? admin
                                                                                                      : QString();
        all += QStringLiteral("===== ") + s.who + QLatin1Char(' ') + s.path + QLatin1Char('\n');
        all += serveAs(cookies, s.path);
        all += QLatin1Char('\n');
    }
    (void)adminUser;

    if (qEnvironmentVariableIsSet("PARLORIX_RECORD_ANSWERS")) {
        QDir().mkpath(QFileInfo(GoldenFile).path());
        QFile out(GoldenFile);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(all.toUtf8());
        GTEST_SKIP() << "recorded " << GoldenFile.toStdString();
    }
    QFile in(GoldenFile);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << GoldenFile.toStdString();
    const QString golden = QString::fromUtf8(in.readAll());
    if (golden == all)
        return;
    // The first request whose answer differs, with the place of the difference.
    const QStringList want = golden.split(QStringLiteral("===== "));
    const QStringList got = all.split(QStringLiteral("===== "));
    ASSERT_EQ(want.size(), got.size()) << "the file holds another set of requests";
    for (qsizetype i = 0; i < want.size(); ++i) {
        if (want[i] == got[i])
            continue;
        qsizetype at = 0;
        while (at < want[i].size() && at < got[i].size() && want[i][at] == got[i][at])
            ++at;
        FAIL() << "answer to " << want[i].section(QLatin1Char('\n'), 0, 0).toStdString() << " differs at character " << at
               << "\nwanted: " << want[i].mid(std::max<qsizetype>(0, at - 80), 240).toStdString()
               << "\ngot:    " << got[i].mid(std::max<qsizetype>(0, at - 80), 240).toStdString();
    }
}

}   // namespace
