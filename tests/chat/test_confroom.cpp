/*
 * Checks how CConfRoom turns member calls into numbered chat server queries, and how results and
 * replies come back as values, log lines or untouched arguments. A test fills the script in
 * ScriptedLink, calls the room, then compares the recorded calls, queries and copied indexes with
 * what it expects. Through the link, SetServer picks a part, AddString gathers items, DoQuery
 * records them and loads the reply, and CopyString hands it out. Script and record last for a
 * whole test, so loops over cases reset what they reuse. The last two tests do without the script:
 * one uses the default link, the other looks at the channel password in the settings.
 */
#include "QtPrinters.h"
#include "data/DataFixture.h"
#include "platform/chatlink/ChatServerLink.h"
#include "server/chat/ConfRoom.h"
#include "server/data/Catalog.h"
#include "server/settings/Settings.h"

#include <QMap>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One query as the chat server received it.
struct SentQuery {
    int number = 0;
    QList<QByteArray> items;
    // Compares the number and the items in order, which ElementsAre and EXPECT_EQ need to match
    // whole queries.
    bool operator==(const SentQuery&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SentQuery. Without it a failed match would print raw bytes instead of the query.
void PrintTo(const SentQuery& q, std::ostream* os)
{
    *os << "query " << q.number << " [";
    for (const QByteArray& i : q.items)
        *os << '"' << i.toStdString() << "\" ";
    *os << ']';
}

// A chat server link that answers from a script and records every call.
class ScriptedLink : public ChatServerLink {
public:
    // Script.
    QMap<int, int> setServerResult;         // part -> result; 0 when absent
    int failAddAt = -1;                     // AddString call (from 0 since the last clear) that fails
    QMap<int, QList<int>> queryResults;     // query -> results in turn; 0 when used up
    QMap<int, QList<QByteArray>> replies;   // query -> reply items
    QMap<int, int> copyResults;             // item index -> result instead of copying
    QByteArray serverName;
    int serverNameResult = 0;

    // Record.
    QStringList calls;   // every call but the reads, in order
    QList<SentQuery> queries;
    QList<int> copied;   // indexes asked of CopyString

    // A part with no scripted result answers 0, which the room takes as available, so tests script
    // just the parts that should be down.
    int SetServer(int part) override
    {
        calls << QStringLiteral("SetServer(%1)").arg(part);
        return setServerResult.value(part, 0);
    }
    // Restarting m_adds makes failAddAt count within one query rather than over the whole test.
    // The reply of the last query is left alone.
    void ClearBuffer() override
    {
        calls << QStringLiteral("ClearBuffer");
        m_items.clear();
        m_adds = 0;
    }
    int AddString(const QByteArray& item) override
    {
        calls << QStringLiteral("AddString(%1)").arg(QString::fromUtf8(item));
        // The count goes up even on the failing call. With failAddAt 1 the first item is stored,
        // and the second returns 0 and is not. The default -1 never matches, as the count starts
        // at 0.
        if (m_adds++ == failAddAt)
            return 0;
        m_items << item;
        return 1;
    }
    // The items are recorded but not cleared, so a caller that skips ClearBuffer would send them
    // again with its next query. The reply is loaded whatever the result is, which lets a test see
    // whether the room reads it after an error.
    int DoQuery(int query) override
    {
        calls << QStringLiteral("DoQuery(%1)").arg(query);
        queries << SentQuery{query, m_items};
        m_reply = replies.value(query);
        // A reference is needed so that takeFirst uses up the script itself. With {13, 0} the
        // first call returns 13, the second 0, and later ones 0 because the list is empty. The
        // lookup adds an empty list for a query without a script.
        QList<int>& results = queryResults[query];
        return results.isEmpty() ? 0 : results.takeFirst();
    }
    int GetCount() override { return int(m_reply.size()); }
    int CopyString(int index, int size, QByteArray& out) override
    {
        // Noted before any check, so an index whose copy fails is on record too.
        copied << index;
        if (copyResults.contains(index))
            return copyResults.value(index);
        // An index outside the reply gives 1, while copyInto gives 2 for a buffer that is too
        // small. The tests use both codes as copy failures that end the reading.
        if (index < 0 || index >= m_reply.size())
            return 1;
        return copyInto(m_reply.at(index), size, out);
    }
    // The name does not travel as a query, so it shows up in calls but not in queries. The buffer
    // is written just for result 0; any other result leaves it as the caller passed it.
    int CopyServerName(int size, QByteArray& out) override
    {
        calls << QStringLiteral("CopyServerName(%1)").arg(size);
        if (serverNameResult == 0)
            copyInto(serverName, size, out);
        return serverNameResult;
    }

    // SetServer merely asks whether a part is there, so it does not count as sending. A lone
    // ClearBuffer does count.
    bool sentAnything() const
    {
        for (const QString& c : calls)
            if (!c.startsWith(QLatin1String("SetServer")))
                return true;
        return false;
    }

private:
    // Writes the text and its NUL over the start of the buffer, as C would.
    static int copyInto(const QByteArray& text, int size, QByteArray& out)
    {
        // The size includes the NUL, so "ann" needs a size of at least 4.
        if (text.size() + 1 > size)
            return 2;
        // The buffer grows when needed but is never shortened. Bytes after the NUL stay as they
        // were, so the end of the text is the NUL and not the size of the array.
        if (out.size() < text.size() + 1)
            out.resize(text.size() + 1);
        std::memcpy(out.data(), text.constData(), size_t(text.size()));
        out[text.size()] = '\0';
        return 0;
    }

    QList<QByteArray> m_items;
    int m_adds = 0;
    // Holds the reply of the latest DoQuery until the next one replaces it; GetCount and
    // CopyString read from here.
    QList<QByteArray> m_reply;
};

// Puts a fresh ScriptedLink behind the room for each test. The link is global state, so TearDown
// has to take it out again or it would still answer in later tests.
class ConfRoomTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto fake = std::make_unique<ScriptedLink>();
        // The plain pointer is taken before the move, since fake is empty afterwards. SetChatLink
        // receives the ownership, so link is for use up to TearDown and must not be deleted here.
        link = fake.get();
        SetChatLink(std::move(fake));
    }
    void TearDown() override { SetChatLink(nullptr); }

    // Declared before room, so the data folder exists before the room is built and outlives it.
    DataFolder folder;
    ScriptedLink* link = nullptr;
    CConfRoom room;
};

// Builds an expected query in short form: Q(200, {"#lobby"}) stands for number 200 with one item,
// Q(51) for a query without items.
SentQuery Q(int number, std::initializer_list<const char*> items = {})
{
    SentQuery q{number, {}};
    for (const char* i : items)
        q.items << QByteArray(i);
    return q;
}

// ---------------------------------------------------------------- ChannelInfo

TEST_F(ConfRoomTest, ChannelInfoSendsTheNameWithItsHashAndHandsItBack)
{
    // The leading # is added when it is missing and not doubled when it is there, so both
    // spellings must send the same item.
    for (const char* given : {"lobby", "#lobby"}) {
        link->queries.clear();
        QString name = QString::fromUtf8(given);
        QString topic = QStringLiteral("old");
        qint16 users = 9;
        room.ChannelInfo(name, topic, users);
        EXPECT_EQ(name, QStringLiteral("#lobby")) << given;
        EXPECT_THAT(link->queries, ElementsAre(Q(200, {"#lobby"}))) << given;
        // An empty reply leaves the other outputs as they were.
        EXPECT_EQ(topic, QStringLiteral("old"));
        EXPECT_EQ(users, 9);
    }
}

TEST_F(ConfRoomTest, ChannelInfoTakesNameTopicAndCountFromTheReply)
{
    link->replies[200] = {"  #Lobby  ", "Welcome all ", " 12", "ignored"};
    QString name = QStringLiteral("lobby"), topic;
    qint16 users = 0;
    room.ChannelInfo(name, topic, users);
    // The server's spelling replaces the caller's: "lobby" goes out as "#lobby" and comes back as
    // "#Lobby", with the blanks around it trimmed.
    EXPECT_EQ(name, QStringLiteral("#Lobby"));
    EXPECT_EQ(topic, QStringLiteral("Welcome all"));
    EXPECT_EQ(users, 12);
    // The fourth item is fetched too, although its text changes none of the outputs.
    EXPECT_THAT(link->copied, ElementsAre(0, 1, 2, 3));
}

TEST_F(ConfRoomTest, ChannelInfoLogsQueryResultsAndReadsTheReplyOnlyForKnownOnes)
{
    // A null logged means that the error log must stay empty. The reads flag tells whether topic
    // and user count come from the reply or keep their old values.
    struct Case {
        int result;
        const char* logged;
        bool reads;
    };
    const Case cases[] = {
        {0, nullptr, true},
        {301, nullptr, true},
        {2, "ChannelInfo: Invalid parameters", true},
        {3, "ChannelInfo: Invalid parameters", true},
        {10, "ChannelInfo: Invalid parameters", true},
        {4, "ChannelInfo: Bad channel name: #lobby", true},
        {200, "ChannelInfo: Server isn't running (not authorized or stopped)", true},
        {7, "ChannelInfo: Error #7", false},
        {1, "ChannelInfo: Error #1", false},
    };
    link->replies[200] = {"#lobby", "Topic", "3"};
    for (const Case& c : cases) {
        // Each case needs an empty log, because the check below counts exactly one line end. The
        // file is deleted and the log registered again under the same name and path.
        QFile::remove(folder.path(QStringLiteral("error.log")));
        folder.logs->RemoveLog(QStringLiteral("error.log"));
        folder.logs->AddLog(QStringLiteral("error.log"), folder.path(QStringLiteral("error.log")));
        link->queryResults[200] = {c.result};

        QString name = QStringLiteral("lobby"), topic = QStringLiteral("old");
        qint16 users = -1;
        room.ChannelInfo(name, topic, users);

        const QString log = folder.errors();
        if (c.logged) {
            // The comma before and the line end after pin the whole message, so extra text on
            // either side of "ChannelInfo: Error #7" would fail the match.
            EXPECT_THAT(log.toStdString(), HasSubstr(std::string(",") + c.logged + "\r\n")) << c.result;
            EXPECT_EQ(log.count(QLatin1String("\r\n")), 1) << c.result;
        } else {
            EXPECT_EQ(log, QString()) << c.result;
        }
        EXPECT_EQ(topic, c.reads ? QStringLiteral("Topic") : QStringLiteral("old")) << c.result;
        EXPECT_EQ(users, c.reads ? 3 : -1) << c.result;
        // The # is there even for results 7 and 1, where no reply is read, so it comes from
        // preparing the query and not from the server.
        EXPECT_EQ(name, QStringLiteral("#lobby")) << c.result;
    }
}

TEST_F(ConfRoomTest, ChannelInfoCopyFailuresStopAndOtherCopyResultsSkipTheItem)
{
    link->replies[200] = {"#a", "Topic", "3"};
    {
        // Skipping differs from stopping: with code 5 the topic keeps "old", yet item 2 is still
        // read and gives 3 users.
        link->copyResults = {{1, 5}};   // an unknown copy result: item 1 skipped
        QString name = QStringLiteral("a"), topic = QStringLiteral("old");
        qint16 users = 0;
        room.ChannelInfo(name, topic, users);
        EXPECT_EQ(topic, QStringLiteral("old"));
        EXPECT_EQ(users, 3);
    }
    // Codes 1 and 2 end the reading at item 1. The name from item 0 is already taken over, while
    // item 2 is never reached and users stays 0.
    for (int failure : {1, 2}) {
        link->copyResults = {{1, failure}};
        QString name = QStringLiteral("a"), topic = QStringLiteral("old");
        qint16 users = 0;
        room.ChannelInfo(name, topic, users);
        EXPECT_EQ(name, QStringLiteral("#a")) << failure;
        EXPECT_EQ(topic, QStringLiteral("old")) << failure;
        EXPECT_EQ(users, 0) << failure;
    }
}

TEST_F(ConfRoomTest, ChannelInfoRaisesOnAUserCountThatIsNoNumber)
{
    link->replies[200] = {"#a", "Topic", "many"};
    QString name = QStringLiteral("a"), topic;
    qint16 users = 0;
    // A catch block is used because the error number has to be checked as well as the type. FAIL
    // leaves the test at once if nothing is raised.
    try {
        room.ChannelInfo(name, topic, users);
        FAIL() << "no error raised";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.number, ErrNo::TypeMismatch);
    }
    // Items are applied one by one, so the topic from item 1 is already set when item 2 raises the
    // error.
    EXPECT_EQ(topic, QStringLiteral("Topic"));
}

// --------------------------------------------------------------- ChannelUsers

TEST_F(ConfRoomTest, ChannelUsersJoinsTheReplyItems)
{
    struct Case {
        QList<QByteArray> reply;
        int queryResult;
        QMap<int, int> copyResults;
        const char* list;
    };
    // An empty reply empties the list, whereas a failed query or copy leaves it untouched. The
    // failure at item 1 shows that "ann" is not handed out alone: the list is assigned after the
    // loop has succeeded. An unknown code such as 7 drops its item without leaving an empty place
    // between the commas.
    const Case cases[] = {
        {{"ann", " bob "}, 0, {}, "ann,bob"},
        {{}, 0, {}, ""},
        {{"ann", "x", "bob"}, 0, {{1, 7}}, "ann,bob"},
        {{"ann", "bob"}, 0, {{1, 2}}, "untouched"},
        {{"ann", "bob"}, 0, {{0, 1}}, "untouched"},
        {{"ann", "bob"}, 5, {}, "untouched"},
    };
    for (const Case& c : cases) {
        link->replies[201] = c.reply;
        link->queryResults[201] = {c.queryResult};
        link->copyResults = c.copyResults;
        link->queries.clear();
        QString name = QStringLiteral("room"), list = QStringLiteral("untouched");
        room.ChannelUsers(name, list);
        EXPECT_EQ(list, QString::fromUtf8(c.list));
        EXPECT_THAT(link->queries, ElementsAre(Q(201, {"#room"})));
    }
}

// ----------------------------------------------------- channel registration

TEST_F(ConfRoomTest, RegisterChannelSendsFourItemsAndThenTheTopic)
{
    // The fourth item is the server's own address with the page name appended, built here the same
    // way so that the test does not depend on the port.
    const QByteArray address = (GetUrl(StartupServerPort) + QStringLiteral("main")).toUtf8();
    struct Case {
        const char* topic;
        const char* third;
        const char* sentTopic;
    };
    // With an empty topic the channel name takes its place as third item of query 56, while query
    // 59 carries two blanks instead of an empty text.
    const Case cases[] = {
        {"", "#general", "  "},
        {"Talk here", "Talk here", "Talk here"},
    };
    for (const Case& c : cases) {
        link->calls.clear();
        link->queries.clear();
        QString name = QStringLiteral("general");
        room.RegisterChannel(name, QString::fromUtf8(c.topic), QStringLiteral("pw"), QStringLiteral("main"));
        EXPECT_EQ(name, QStringLiteral("#general"));
        // ASSERT ends the test here, because the lines below index both queries and would run past
        // a shorter list.
        ASSERT_EQ(link->queries.size(), 2) << c.topic;
        // The extra parentheses keep the preprocessor from splitting the macro argument at the
        // commas inside the braces.
        EXPECT_EQ(link->queries[0], (SentQuery{56, {"#general", "pw", c.third, address}}));
        EXPECT_EQ(link->queries[1], Q(59, {"#general", c.sentTopic}));
        // The channel queries ask for the channel services, not the server.
        EXPECT_THAT(link->calls, Not(testing::Contains(QStringLiteral("SetServer(1)"))));
        EXPECT_TRUE(link->calls.contains(QStringLiteral("SetServer(2)")));
    }
}

TEST_F(ConfRoomTest, RegisterChannelReplacesAnExistingChannelOnce)
{
    struct Case {
        QList<int> results;
        QList<int> queries;
    };
    // Result 13 means that the channel exists: query 57 drops it and 56 is tried once more. In
    // {13, 0} the second try succeeds and the topic follows as 59. In {13, 13, 13} the second 13
    // ends it, so the third is never used. Result 4 ends it without a drop.
    const Case cases[] = {
        {{13, 0}, {56, 57, 56, 59}},
        {{13, 13, 13}, {56, 57, 56}},
        {{13, 4}, {56, 57, 56}},
        {{4}, {56}},
    };
    for (const Case& c : cases) {
        link->queries.clear();
        // Assigning replaces the whole list, so a result left over from the case before cannot
        // leak into this one.
        link->queryResults[56] = c.results;
        QString name = QStringLiteral("#general");
        room.RegisterChannel(name, QStringLiteral("T"), QStringLiteral("pw"), QStringLiteral("main"));
        QList<int> numbers;
        for (const SentQuery& q : link->queries)
            numbers << q.number;
        EXPECT_EQ(numbers, c.queries) << c.results.first() << "," << c.results.size();
        for (const SentQuery& q : link->queries) {
            if (q.number == 57) {
                EXPECT_EQ(q, Q(57, {"#general"}));
            }
        }
    }
}

TEST_F(ConfRoomTest, ChannelQueriesStopAtAFailedItem)
{
    // Fails each of the four items of query 56 in turn. An incomplete query must not be sent, and
    // no topic query may follow it.
    for (int at : {0, 1, 2, 3}) {
        link->queries.clear();
        link->failAddAt = at;
        QString name = QStringLiteral("general");
        room.RegisterChannel(name, QStringLiteral("T"), QStringLiteral("pw"), QStringLiteral("main"));
        EXPECT_THAT(link->queries, IsEmpty()) << at;
    }
    // With 0 both members fail on their first item. With 1 SetTopic fails on its second item, but
    // DropChannel has just one and gets through, which leaves one query.
    for (int at : {0, 1}) {
        link->queries.clear();
        link->failAddAt = at;
        QString name = QStringLiteral("general");
        room.SetTopic(name, QStringLiteral("T"));
        room.DropChannel(name);
        EXPECT_THAT(link->queries, at == 0 ? testing::SizeIs(0) : testing::SizeIs(1)) << at;
    }
}

TEST_F(ConfRoomTest, ChannelServicesDownSendsNothingEvenWhenTheServerAnswers)
{
    link->setServerResult = {{1, 0}, {2, 3}};
    QString name = QStringLiteral("general");
    room.RegisterChannel(name, QStringLiteral("T"), QStringLiteral("pw"), QStringLiteral("main"));
    room.SetTopic(name, QStringLiteral("T"));
    room.DropChannel(name);
    EXPECT_FALSE(link->sentAnything());
    // The name has no #, so the room checks the services before it touches the caller's name.
    EXPECT_EQ(name, QStringLiteral("general"));
    EXPECT_TRUE(room.Connected());
    EXPECT_FALSE(room.ConnectedServices());
}

// ---------------------------------------------------------------------- AScmd

TEST_F(ConfRoomTest, AScmdAnswers)
{
    struct Case {
        int setServer;
        int failAddAt;
        int queryResult;
        QList<QByteArray> reply;
        QMap<int, int> copy;
        const char* answer;
    };
    // The three kinds of failure look different to the caller: a failed AddString answers "0", a
    // failed query its result as text, such as "-3", and an unavailable server or a failed copy
    // the empty text. On success the first reply item alone is returned, trimmed.
    const Case cases[] = {
        {0, -1, 0, {"  done  ", "more"}, {}, "done"},
        {0, -1, 0, {}, {}, ""},
        {0, -1, 0, {"done"}, {{0, 2}}, ""},
        {0, 0, 0, {"done"}, {}, "0"},
        {0, -1, 5, {"done"}, {}, "5"},
        {0, -1, -3, {"done"}, {}, "-3"},
        {1, -1, 0, {"done"}, {}, ""},
    };
    for (const Case& c : cases) {
        link->setServerResult = {{1, c.setServer}};
        link->failAddAt = c.failAddAt;
        link->queryResults[300] = {c.queryResult};
        link->replies[300] = c.reply;
        link->copyResults = c.copy;
        link->calls.clear();
        link->queries.clear();
        EXPECT_EQ(room.AScmd(QStringLiteral("general set host example.org")), QString::fromUtf8(c.answer));
        // An unavailable server must see nothing but SetServer. A failed item does leave
        // ClearBuffer and AddString in the record, so that case checks for the absence of a query
        // instead.
        if (c.setServer != 0)
            EXPECT_FALSE(link->sentAnything());
        else if (c.failAddAt < 0)
            EXPECT_THAT(link->queries, ElementsAre(Q(300, {"general set host example.org"})));
        else
            EXPECT_THAT(link->queries, IsEmpty());
    }
}

TEST_F(ConfRoomTest, TextCrossesTheLinkAsUtf8)
{
    link->replies[300] = {QStringLiteral("  Grüße  ").toUtf8()};
    EXPECT_EQ(room.AScmd(QStringLiteral("say café")), QStringLiteral("Grüße"));
    // value(0) yields an empty SentQuery if nothing was sent, so the comparison fails cleanly
    // instead of indexing an empty list.
    EXPECT_EQ(link->queries.value(0).items, QList<QByteArray>{QStringLiteral("say café").toUtf8()});
    // A reply item longer than the 100-byte buffer cannot be copied.
    link->replies[300] = {QByteArray(100, 'x')};
    EXPECT_EQ(room.AScmd(QStringLiteral("x")), QString());
    // 99 bytes and the NUL fill the 100-byte buffer exactly, the longest item that gets through.
    link->replies[300] = {QByteArray(99, 'x')};
    EXPECT_EQ(room.AScmd(QStringLiteral("x")), QString(99, QLatin1Char('x')));
}

// --------------------------------------------------------------- RegisterUser

TEST_F(ConfRoomTest, RegisterUserSendsLoginChannelAndOperatorFlag)
{
    link->replies[55] = {" nick_1 "};
    for (bool op : {true, false}) {
        link->queries.clear();
        QString name = QStringLiteral("lobby");
        EXPECT_EQ(room.RegisterUser(name, QStringLiteral("ann"), op), QStringLiteral("nick_1"));
        EXPECT_EQ(name, QStringLiteral("#lobby"));
        // The operator flag travels as text, "1" or "0", after the login and the completed channel
        // name.
        EXPECT_THAT(link->queries, ElementsAre(Q(55, {"ann", "#lobby", op ? "1" : "0"})));
    }
}

TEST_F(ConfRoomTest, RegisterUserFailuresGiveTheEmptyText)
{
    struct Case {
        int failAddAt;
        int queryResult;
        QList<QByteArray> reply;
        QMap<int, int> copy;
    };
    // The cases fail the first and the last of the three items, then the query itself, then the
    // reply by leaving it empty.
    const Case cases[] = {
        {0, 0, {"nick"}, {}},
        {2, 0, {"nick"}, {}},
        {-1, 6, {"nick"}, {}},
        {-1, 0, {}, {}},
        {-1, 0, {"nick"}, {{0, 1}}},   // a failed copy leaves the empty buffer
    };
    for (const Case& c : cases) {
        link->failAddAt = c.failAddAt;
        link->queryResults[55] = {c.queryResult};
        link->replies[55] = c.reply;
        link->copyResults = c.copy;
        QString name = QStringLiteral("lobby");
        EXPECT_EQ(room.RegisterUser(name, QStringLiteral("ann"), false), QString());
    }
}

// ------------------------------------------------------ server information

TEST_F(ConfRoomTest, ServerInformationItems)
{
    // The position decides the meaning: 0 domain, 1 description, 2 contact, 3 key, 4 ports, 5 user
    // limit, 6 host name, 7 DNS name. Swapping two entries would break the members that read them.
    link->replies[1] = {"example.org", "Our chat", "admin@example.org", "KEY", "7000,6667",
                        " 250 ", "chat.example.org", "dns.example.org"};
    struct Case {
        QString (CConfRoom::*member)();
        const char* text;
    };
    const Case cases[] = {
        {&CConfRoom::serverDomain, "example.org"},
        {&CConfRoom::serverDesc, "Our chat"},
        {&CConfRoom::contactInfo, "admin@example.org"},
        {&CConfRoom::serverKey, "KEY"},
        {&CConfRoom::serverPorts, "7000,6667"},
        {&CConfRoom::serverHostname, "chat.example.org"},
        {&CConfRoom::serverDNS, "dns.example.org"},
    };
    for (const Case& c : cases) {
        // Cleared for each member because each sends its own query 1; no reply is kept from an
        // earlier call.
        link->queries.clear();
        // The parentheses around room.*c.member are required, since a call binds tighter than the
        // .* operator.
        EXPECT_EQ((room.*c.member)(), QString::fromUtf8(c.text));
        EXPECT_THAT(link->queries, ElementsAre(Q(1)));
    }
    EXPECT_EQ(room.serverLimit(), 250);

    // A failed query, an empty reply or a missing item give the empty text.
    link->queryResults[1] = {9};
    EXPECT_EQ(room.serverDesc(), QString());
    link->replies[1] = {};
    EXPECT_EQ(room.serverDesc(), QString());
    link->replies[1] = {"example.org"};
    EXPECT_EQ(room.serverDNS(), QString());
}

TEST_F(ConfRoomTest, ServerLimitIsZeroWithoutANumber)
{
    // The limit is item 5, hence the five fillers. The last value is numeric but too large for 32
    // bits, and gives 0 just like text does.
    for (const char* item : {"", "lots", "99999999999"}) {
        link->replies[1] = {"d", "d", "c", "k", "p", item};
        EXPECT_EQ(room.serverLimit(), 0) << item;
    }
}

TEST_F(ConfRoomTest, PortsAreTheFirstReplyItem)
{
    link->replies[302] = {" 7000 "};
    link->replies[301] = {"6667"};
    EXPECT_EQ(room.webPort(), QStringLiteral("7000"));
    EXPECT_EQ(room.ircPort(), QStringLiteral("6667"));
    EXPECT_THAT(link->queries, ElementsAre(Q(302), Q(301)));
    // Two ways to the empty text: webPort has a reply but a failed query, ircPort a good query but
    // no item.
    link->queryResults[302] = {1};
    link->replies[301] = {};
    EXPECT_EQ(room.webPort(), QString());
    EXPECT_EQ(room.ircPort(), QString());
}

TEST_F(ConfRoomTest, ServerNameAndItsFailuresInTheErrorLog)
{
    link->serverName = "  ConferenceRoom1.8 ";
    EXPECT_EQ(room.serverName(), QStringLiteral("ConferenceRoom1.8"));
    EXPECT_THAT(link->queries, IsEmpty());
    EXPECT_EQ(folder.errors(), QString());

    struct Case {
        int result;
        const char* logged;
    };
    const Case cases[] = {
        {1, "ServerName request failed. Server not available."},
        {2, "ServerName request failed. Buffer too small!"},
        {3, nullptr},
    };
    for (const Case& c : cases) {
        // The error log keeps growing over the cases, so only the part added after this mark
        // belongs to the current call.
        const qsizetype before = folder.errors().size();
        link->serverNameResult = c.result;
        EXPECT_EQ(room.serverName(), QString()) << c.result;
        const QString added = folder.errors().mid(before);
        if (c.logged)
            EXPECT_THAT(added.toStdString(), HasSubstr(std::string(",") + c.logged + "\r\n"));
        else
            EXPECT_EQ(added, QString());
    }
}

TEST_F(ConfRoomTest, WakeUpAndDieSendTheirQueriesWithoutItems)
{
    room.WakeUp();
    room.Die();
    EXPECT_THAT(link->queries, ElementsAre(Q(51), Q(52)));
    EXPECT_THAT(link->copied, IsEmpty());

    link->queries.clear();
    // WakeUp and Die depend on part 1, so with it down neither query may go out.
    link->setServerResult = {{1, 1}};
    room.WakeUp();
    room.Die();
    EXPECT_THAT(link->queries, IsEmpty());
}

// ------------------------------------------------------------- default link

TEST(ConfRoomWithoutChatServer, EveryMemberGivesItsEmptyResult)
{
    DataFolder folder;
    SetChatLink(nullptr);
    CConfRoom room;
    EXPECT_FALSE(room.Connected());
    EXPECT_FALSE(room.ConnectedServices());
    for (QString (CConfRoom::*m)() : {&CConfRoom::serverName, &CConfRoom::serverDesc, &CConfRoom::serverHostname,
                                      &CConfRoom::serverDNS, &CConfRoom::contactInfo, &CConfRoom::serverDomain,
                                      &CConfRoom::serverKey, &CConfRoom::serverPorts, &CConfRoom::webPort,
                                      &CConfRoom::ircPort})
        EXPECT_EQ((room.*m)(), QString());
    EXPECT_EQ(room.serverLimit(), 0);
    EXPECT_EQ(room.AScmd(QStringLiteral("general set host x")), QString());

    QString name = QStringLiteral("lobby"), topic = QStringLiteral("t"), list = QStringLiteral("l");
    qint16 users = 4;
    room.ChannelInfo(name, topic, users);
    room.ChannelUsers(name, list);
    EXPECT_EQ(name, QStringLiteral("lobby"));
    EXPECT_EQ(topic, QStringLiteral("t"));
    EXPECT_EQ(users, 4);
    EXPECT_EQ(list, QStringLiteral("l"));
    EXPECT_EQ(room.RegisterUser(name, QStringLiteral("ann"), true), QString());
    room.RegisterChannel(name, QString(), QStringLiteral("pw"), QStringLiteral("main"));
    room.SetTopic(name, QString());
    room.DropChannel(name);
    room.WakeUp();
    room.Die();
    // Still without the #, even after the registration calls: a room with no server leaves the
    // name alone.
    EXPECT_EQ(name, QStringLiteral("lobby"));
    EXPECT_EQ(folder.errors(), QString());
}

// ------------------------------------------------------------- channel pass

TEST(ConfRoomChannelPassTest, MadeOnceAndKeptInTheSettings)
{
    // Declared outside the blocks so that the password outlives the first data folder and can be
    // compared with the one from the second.
    QString first;
    {
        DataFolder folder;
        first = ConfRoomChannelPass();
        EXPECT_EQ(first.size(), 24);
        // The second call must return the stored password; making a new one would cut the room off
        // from the value in the settings.
        EXPECT_EQ(ConfRoomChannelPass(), first);
        EXPECT_EQ(ValueGet(Registry::SubKey(QStringLiteral("Chat")), QStringLiteral("ChannelPass")).toString(), first);
        EXPECT_THAT(folder.read(QStringLiteral("parlorix.ini")).toStdString(), HasSubstr("[Chat]"));
        // The password belongs in the settings and must not show up in the event log.
        EXPECT_THAT(folder.events().toStdString(), Not(HasSubstr(first.toStdString())));
    }
    {
        // Another installation gets its own.
        DataFolder folder;
        EXPECT_NE(ConfRoomChannelPass(), first);
        // A value set by hand wins, even after a password was made and although it is not 24
        // characters long. The settings are thus read again on each call rather than remembered.
        ValueAdd(Registry::SubKey(QStringLiteral("Chat")), QStringLiteral("ChannelPass"), Registry::String,
                 QStringLiteral("set by hand"));
        EXPECT_EQ(ConfRoomChannelPass(), QStringLiteral("set by hand"));
    }
}

}   // namespace
