/*
 * Generates the benchmark board as INSERT statements and loads them into an SQLite file. makeBoard
 * draws from a single seeded generator and writes conferences first, then messages, then users,
 * because a user's post count and login dates depend on the finished message loop. InsertBatches
 * gathers the rows into long statements and hands over its last ones when its scope ends, so the
 * blocks in makeBoard matter. runAll executes such a list, and loadSqlite uses it for the schema
 * and then, inside one transaction, for the data.
 */
#include "BenchBoard.h"
#include "server/data/Schema.h"

#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <cstdio>
#include <random>

namespace BenchBoard {
namespace {

// Topic words: every topic subject holds exactly one of them and replies
// repeat their topic's subject, so each word is in about 1% of the subjects.
const char* const TopicWords[] = {
    "garden",
    "printer",
    "budget",
    "holiday",
    "kitchen",
    "bicycle",
    "camera",
    "recipe",
    "guitar",
    "laptop",
    "mortgage",
    "vaccine",
    "marathon",
    "telescope",
    "aquarium",
    "keyboard",
    "playlist",
    "invoice",
    "backpack",
    "sourdough",
    "compost",
    "thermostat",
    "router",
    "spreadsheet",
    "passport",
    "tutorial",
    "festival",
    "library",
    "museum",
    "orchestra",
    "painting",
    "pottery",
    "quilting",
    "robotics",
    "sailing",
    "saxophone",
    "scooter",
    "skateboard",
    "snowboard",
    "tennis",
    "tractor",
    "trumpet",
    "umbrella",
    "vinyl",
    "violin",
    "volcano",
    "waterfall",
    "wedding",
    "whiskey",
    "wildlife",
    "yoga",
    "zucchini",
    "chess",
    "canoe",
    "carpet",
    "cheese",
    "chimney",
    "chocolate",
    "coffee",
    "concert",
    "cottage",
    "cricket",
    "crossword",
    "dentist",
    "diesel",
    "dinosaur",
    "drone",
    "espresso",
    "fireplace",
    "fishing",
    "football",
    "furniture",
    "glacier",
    "hammock",
    "harvest",
    "helmet",
    "honey",
    "insurance",
    "jacket",
    "jigsaw",
    "kayak",
    "lantern",
    "lawnmower",
    "lighthouse",
    "magazine",
    "mushroom",
    "notebook",
    "origami",
    "paddle",
    "parrot",
    "piano",
    "pizza",
    "podcast",
    "pumpkin",
    "puzzle",
    "rainbow",
    "sandwich",
    "satellite",
    "sculpture",
    "tulip",
};

// Each template takes the topic word at %1. A template must not contain a topic word itself, or
// the matches counted at the end of makeBoard would no longer belong to one thread word.
const char* const SubjectTemplates[] = {
    "Question about the %1",
    "%1 not working after the update",
    "Looking for advice on %1",
    "Thoughts on the new %1",
    "Anyone else seeing %1 problems?",
    "Help with %1 settings",
    "%1 for beginners",
    "Best %1 this year",
    "Trouble with my %1",
    "Ideas for the %1",
    "Selling my old %1",
    "Which %1 should I get?",
};

const char* const FirstNames[] = {"Anna", "Ben", "Chloe", "David", "Emma", "Felix", "Grace", "Hugo",
                                  "Iris", "Jonas", "Karin", "Leo", "Mia", "Noah", "Olga", "Paul"};
const char* const LastNames[] = {"Smith", "Meyer", "Garcia", "Rossi", "Novak", "Dubois", "Jensen", "Kowalski",
                                 "Silva", "Nagy", "Berg", "Costa", "Fischer", "Moreau", "Wagner", "Young"};
const char* const Cities[] = {"Springfield", "Riverton", "Lakeside", "Hillcrest", "Fairview", "Brookfield"};
const char* const States[] = {"OR", "WA", "CA", "NY", "TX", "IL"};
// Indexed by ForumID - 1, so it needs at least ConferenceCount entries; the name and city lists
// are drawn by their own size and may change length.
const char* const ConferenceNames[] = {
    "General",
    "Announcements",
    "Help desk",
    "Hardware",
    "Software",
    "Travel",
    "Cooking",
    "Music",
    "Sports",
    "Books",
    "Gardening",
    "Photography",
    "Finance",
    "Health",
    "Outdoors",
    "Crafts",
    "Marketplace",
    "Off topic",
    "Feedback",
    "Archive talk",
};

// Quotes a text as an SQL literal, doubling the quotes inside it: O'Neil becomes 'O''Neil'.
QString sqlText(const QString& s)
{
    return QLatin1Char('\'') + QString(s).replace(QLatin1Char('\''), QLatin1String("''")) + QLatin1Char('\'');
}

// Multi-row INSERT statements of RowsPerInsert rows each.
class InsertBatches {
public:
    // Keeps a reference to the list, which must outlive this object.
    InsertBatches(QStringList& out, QString head) : m_out(out), m_head(std::move(head)) {}
    // Hands over the last, partly filled statement. The 20 conferences, for instance, never reach
    // 500 rows and are written only here.
    ~InsertBatches() { flush(); }
    void add(const QString& tuple)
    {
        // The first row of a statement brings the head and VALUES, each later one just a comma.
        m_current += m_rows ? QStringLiteral(",\n(") : m_head + QStringLiteral(" VALUES\n(");
        m_current += tuple;
        m_current += QLatin1Char(')');
        if (++m_rows == RowsPerInsert)
            flush();
    }
    void flush()
    {
        // With no rows waiting nothing is written, so a count that divides evenly, such as 2,000
        // users in 4 statements, leaves no INSERT without values at the end.
        if (m_rows)
            m_out << m_current;
        m_current.clear();
        m_rows = 0;
    }

private:
    QStringList& m_out;
    QString m_head;
    QString m_current;
    int m_rows = 0;
};

}   // namespace

Board makeBoard()
{
    // The seed fixes the engine's sequence, while the distributions' mapping to values is up to
    // the standard library. Each draw moves the one engine on, so adding, removing or reordering a
    // draw changes the data after it, and timings from before and after are then taken on
    // different boards.
    std::mt19937_64 rng(20240611);
    // Gives 0 to n - 1; n must be at least 1.
    auto pick = [&rng](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
    auto chance = [&rng](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    const QDateTime start(QDate(2021, 1, 4), QTime(8, 0), QTimeZone::utc());
    // Turns seconds since the start into a quoted date: 3600 gives '2021-01-04 09:00:00'. Counting
    // in UTC keeps the text independent of the machine's time zone and of daylight saving.
    auto dateText = [&start](qint64 secs) {
        return sqlText(start.addSecs(secs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    };
    constexpr int wordCount = int(std::size(TopicWords));

    Board board;
    // One slot more than there are conferences, as ForumIDs start at 1; slot 0 stays 0 and must be
    // skipped when looking for the smallest count.
    board.perConference.assign(ConferenceCount + 1, 0);
    QStringList& out = board.inserts;

    out << QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff, Color1, Color2, Color3, Color4) "
                          "VALUES (1, 'main', 'Community board', 'admin@example.com', 'http://example.com/', "
                          "'#FFFFFF', '#F7F1E2', '#E2DEC8', '#F7F1E2')");
    out << QStringLiteral("INSERT INTO AttachmentCategories (CategoryID, Name, Image) VALUES "
                          "(1, 'Image', 'image.gif'), (2, 'Document', 'doc.gif'), (3, 'Archive', 'zip.gif')");
    {
        InsertBatches forums(out, QStringLiteral("INSERT INTO Forums (ForumID, BoardID, Name, ListName, Description, "
                                                 "Weight, CreatorID, Created, LastPostDate)"));
        // The number f fills both %1 marks, ForumID and Weight. The four texts then go in through
        // one arg() call, which does not search inserted text for further marks. Created and
        // LastPostDate both hold the start date; the message loop does not touch them.
        for (int f = 1; f <= ConferenceCount; ++f)
            forums.add(QStringLiteral("%1, 1, %2, %3, %4, %1, 1, %5, %5")
                           .arg(f)
                           .arg(sqlText(QString::fromLatin1(ConferenceNames[f - 1])),
                                sqlText(QStringLiteral("conf%1").arg(f)),
                                sqlText(QStringLiteral("Talk about ") + QString::fromLatin1(ConferenceNames[f - 1]).toLower()),
                                dateText(0)));
    }

    // Messages: about one in five starts a thread; the others answer one of
    // the last fifty messages of their conference.
    std::vector<int> msgsPosted(UserCount + 1, 0);
    std::vector<QString> subjects(MessageCount + 1);
    // The message that began each message's thread; a thread's first message is its own root.
    std::vector<int> rootOf(MessageCount + 1, 0);
    // For each conference, the ids a new reply may answer, oldest first.
    std::vector<std::vector<int>> recent(ConferenceCount + 1);
    // Set for thread starters only; replies keep -1 and must be looked up through rootOf.
    std::vector<int> wordOfRoot(MessageCount + 1, -1);
    std::vector<int> wordHits(wordCount, 0);
    qint64 clock = 0;
    {
        InsertBatches messages(out, QStringLiteral("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, "
                                                   "PostDate, Verified, TimesRead, Anonymous, ViaEmail)"));
        InsertBatches attachments(out, QStringLiteral("INSERT INTO MessageAttachment (MsgID, Location, Description, CategoryID)"));
        for (int id = 1; id <= MessageCount; ++id) {
            const int forum = 1 + pick(ConferenceCount);
            // A few busy members write much of the traffic.
            const double r = std::uniform_real_distribution<double>(0, 1)(rng);
            // Squaring r crowds the posts onto low UserIDs: r below 0.5 gives 2000 * 0.25 = 500 at
            // most, so half of the messages come from the first 500 members. The min keeps an r
            // that rounds up to 1 inside msgsPosted.
            const int user = 1 + std::min(UserCount - 1, int(UserCount * r * r));
            std::vector<int>& last = recent[size_t(forum)];
            int parent = 0;
            // The first message of a conference has nothing to answer and must start a thread. A
            // parent comes from the same conference and has a lower id, so its root and subject
            // are already filled in.
            if (!last.empty() && !chance(0.2))
                parent = last[size_t(pick(int(last.size())))];
            if (parent == 0) {
                const int word = pick(wordCount);
                rootOf[size_t(id)] = id;
                wordOfRoot[size_t(id)] = word;
                subjects[size_t(id)] = QString::fromLatin1(SubjectTemplates[pick(int(std::size(SubjectTemplates)))])
                                           .arg(QString::fromLatin1(TopicWords[word]));
            } else {
                // Taking the parent's root keeps the lookup to one step at any depth: if 3 answers
                // 1 and 7 answers 3, both have root 1. The subject is built from the root's, so
                // "Re: " appears once and does not pile up.
                rootOf[size_t(id)] = rootOf[size_t(parent)];
                subjects[size_t(id)] = QStringLiteral("Re: ") + subjects[size_t(rootOf[size_t(id)])];
            }
            // Replies count too, since they repeat the thread's word in their subject.
            ++wordHits[size_t(wordOfRoot[size_t(rootOf[size_t(id)])])];
            last.push_back(id);
            if (last.size() > 50)
                last.erase(last.begin());
            ++board.perConference[size_t(forum)];
            ++msgsPosted[size_t(user)];
            // Moves on by 60 to 1859 seconds, so PostDate rises strictly with MsgID.
            clock += 60 + pick(1800);
            messages.add(QStringLiteral("%1, %2, %3, %4, %5, %6, %7, %8, 0, %9")
                             .arg(id)
                             .arg(forum)
                             .arg(user)
                             .arg(parent)
                             .arg(sqlText(subjects[size_t(id)]), dateText(clock))
                             .arg(chance(0.01) ? 0 : 1)
                             .arg(pick(400))
                             .arg(chance(0.05) ? 1 : 0));
            // About 500 messages get an attachment; its category is one of the three inserted
            // above.
            if (chance(0.005))
                attachments.add(QStringLiteral("%1, %2, %3, %4")
                                    .arg(id)
                                    .arg(sqlText(QStringLiteral("upload/%1/photo.jpg").arg(id)), sqlText(QStringLiteral("Photo")))
                                    .arg(1 + pick(3)));
        }
    }

    {
        InsertBatches users(out, QStringLiteral("INSERT INTO Users (UserID, Name, FirstName, LastName, Email, Password, "
                                                "City, State, Country, MsgsPosted, FirstLogin, LastLogin, Signature, "
                                                "TotalConnects, BoardID)"));
        InsertBatches boardUsers(out, QStringLiteral("INSERT INTO Board_User (BoardID, UserID)"));
        InsertBatches userForums(out, QStringLiteral("INSERT INTO User_Forum (UserID, ForumID, Notify, LastAccessDate, Flag)"));
        static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Fills the salt and hash parts of a text shaped like an argon2id hash. 22 and 43
        // characters are the lengths of 16 and 32 bytes in unpadded base64; the characters are
        // random and come from no password.
        auto randomB64 = [&](int n) {
            QString s;
            for (int i = 0; i < n; ++i)
                s += QLatin1Char(b64[pick(64)]);
            return s;
        };
        // UserID u is named user(u - 1), so UserID 1 is user0. The benchmark's login arguments are
        // built by the same rule.
        for (int u = 1; u <= UserCount; ++u) {
            const QString hash = QStringLiteral("$argon2id$v=19$m=65536,t=3,p=4$") + randomB64(22) + QLatin1Char('$')
                + randomB64(43);
            // The first login falls in the first half of the board's time, which leaves clock -
            // first positive for the draw of the last login.
            const qint64 first = qint64(pick(int(clock / 2)));
            users.add(QStringLiteral("%1, %2, %3, %4, %5, %6, %7, %8, 'USA', %9, ")
                          .arg(u)
                          .arg(sqlText(QStringLiteral("user%1").arg(u - 1)),
                               sqlText(QString::fromLatin1(FirstNames[pick(int(std::size(FirstNames)))])),
                               sqlText(QString::fromLatin1(LastNames[pick(int(std::size(LastNames)))])),
                               sqlText(QStringLiteral("user%1@example.com").arg(u - 1)), sqlText(hash),
                               sqlText(QString::fromLatin1(Cities[pick(int(std::size(Cities)))])),
                               sqlText(QString::fromLatin1(States[pick(int(std::size(States)))])))
                          .arg(msgsPosted[size_t(u)])
                      + QStringLiteral("%1, %2, %3, %4, 1")
                            .arg(dateText(first), dateText(first + pick(int(clock - first))),
                                 chance(0.3) ? sqlText(QStringLiteral("-- user%1").arg(u - 1)) : QStringLiteral("NULL"))
                            .arg(pick(500)));
            boardUsers.add(QStringLiteral("1, %1").arg(u));
            // Each member has visited three conferences.
            const int f0 = pick(ConferenceCount);
            // Steps of 7 around 20 conferences give three different ones: f0 = 15 leads to 16, 3
            // and 10. A ConferenceCount of 7 or 14 would repeat a conference for the same user.
            for (int k = 0; k < 3; ++k)
                userForums.add(QStringLiteral("%1, %2, %3, %4, 0")
                                   .arg(u)
                                   .arg(1 + (f0 + k * 7) % ConferenceCount)
                                   .arg(chance(0.2) ? 1 : 0)
                                   .arg(dateText(qint64(pick(int(clock))))));
        }
    }
    out << QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (1, 1, 0)");

    // The word whose share is nearest 1%. Subjects hold no other word that
    // contains a topic word, which the count below relies on.
    int best = 0;
    // The target is 1,000 messages. On a tie the earlier word stays, as only a strictly smaller
    // distance replaces it.
    for (int w = 1; w < wordCount; ++w)
        if (std::abs(wordHits[size_t(w)] - MessageCount / 100) < std::abs(wordHits[size_t(best)] - MessageCount / 100))
            best = w;
    board.searchWord = QString::fromLatin1(TopicWords[best]);
    board.searchMatches = 0;
    // Counts by looking into the subjects, ignoring case, so the figure is what a substring search
    // should find rather than the tally kept while generating.
    for (int id = 1; id <= MessageCount; ++id)
        if (subjects[size_t(id)].contains(board.searchWord, Qt::CaseInsensitive))
            ++board.searchMatches;
    return board;
}

// Stops at the first statement that fails and does not undo the ones before it; a transaction, if
// wanted, is the caller's to begin and commit.
bool runAll(SqlConnection& c, const QStringList& statements, const char* what)
{
    SqlFailure f;
    for (const QString& s : statements)
        if (c.exec(s, {}, &f) < 0) {
            // An INSERT here can hold 500 rows, so only its first 200 bytes are printed.
            std::fprintf(stderr, "%s: %s\n  in: %.200s\n", what, qPrintable(f.messages.join(QLatin1Char(' '))),
                         qPrintable(s));
            return false;
        }
    return true;
}

// The file gets the schema meant for SQLite, while the data statements are shared with the
// PostgreSQL load and must stay in SQL that both accept.
bool loadSqlite(const QString& path, const Board& board)
{
    SqlConnection c(SqlConnection::Kind::Sqlite, QStringLiteral("bench-load"));
    SqlFailure f;
    if (!c.openSqlite(path, true, &f)) {
        std::fprintf(stderr, "cannot create %s: %s\n", qPrintable(path), qPrintable(f.messages.join(QLatin1Char(' '))));
        return false;
    }
    if (!runAll(c, SchemaStatements(QStringLiteral("sqlite.sql")), "schema"))
        return false;
    // One transaction around all the data spares SQLite a commit for each statement. If a
    // statement fails, the function returns without reaching commit().
    c.transaction();
    if (!runAll(c, board.inserts, "data"))
        return false;
    return c.commit();
}

}   // namespace BenchBoard
