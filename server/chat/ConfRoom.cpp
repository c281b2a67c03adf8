/*
 * Talks to the chat server over one shared link, in exchanges of numbered queries with text items.
 * An exchange selects the server with SetServer, clears the buffer, adds its parameters in a fixed
 * order, runs the query, and then counts and copies the reply items; these steps cannot be
 * reordered. Information, user and command queries go to server 1, while registering, dropping and
 * setting the topic of a channel go to server 2. Since the link is shared, a member selects its
 * server again even when another member calls it. The adapter at the end offers the channel calls
 * to the rest of the program as ChatChannels.
 */
#include "ConfRoom.h"
#include "common/Logs.h"
#include "common/Registry.h"
#include "common/RuntimeError.h"
#include "common/Passwords.h"
#include "common/Text.h"
#include "platform/chatlink/ChatServerLink.h"
#include "server/data/Catalog.h"
#include "server/data/ChatChannels.h"
#include "server/settings/Settings.h"

namespace {
// Query numbers of the chat server.
enum Query : int {
    ServerInfo = 1,
    WakeUpQuery = 51,
    DieQuery = 52,
    RegisterUserQuery = 55,
    RegisterChannelQuery = 56,
    DropChannelQuery = 57,
    SetTopicQuery = 59,
    ChannelInfoQuery = 200,
    ChannelUsersQuery = 201,
    AdminCommand = 300,
    IrcPortQuery = 301,
    WebPortQuery = 302,
};

// Registration result of a channel that exists already.
constexpr int ChannelExists = 13;
// Size of the buffer a reply item is copied into.
constexpr int ItemBufferSize = 100;

ChatServerLink& link() { return CurrentChatLink(); }

// Changes the name in place: "lobby" becomes "#lobby", and "#lobby" stays as it is. Because a
// second pass changes nothing, members can hand the name on to each other, as the retry in
// registerChannel does.
void addHash(QString& channelName)
{
    if (!channelName.startsWith(QLatin1Char('#')))
        channelName.prepend(QLatin1Char('#'));
}

bool add(const QString& item)
{
    // AddString reports success with a nonzero value, the reverse of DoQuery and CopyString, where
    // 0 is success. This wrapper turns it into a plain bool.
    return link().AddString(item.toUtf8()) != 0;
}

// The text the link left in a buffer: up to its first NUL, trimmed.
QString bufferText(const QByteArray& buffer)
{
    // At most 100 bytes count, whatever size the link left the buffer. With "irc", a NUL and
    // blanks behind it, the cut at the NUL leaves "irc"; without a NUL the trimming removes the
    // blank filling.
    QByteArray bytes = buffer.left(ItemBufferSize);
    const qsizetype nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return VTrim(QString::fromUtf8(bytes));
}

// Copies reply item `index` into a blank-filled buffer; `text` gets the
// item only when the copy result is 0, which is returned.
int readItem(int index, QString& text)
{
    QByteArray buffer(ItemBufferSize, ' ');
    const int result = link().CopyString(index, ItemBufferSize, buffer);
    if (result == 0)
        text = bufferText(buffer);
    return result;
}

// Item `index` of the reply to a query without items; "" when the query
// fails, the reply is empty or the copy fails.
QString queryItem(int query, int index)
{
    link().ClearBuffer();
    // The order matters: the count describes a reply only after the query has returned 0.
    if (link().DoQuery(query) != 0 || link().GetCount() < 1)
        return QString();
    QString text;
    if (readItem(index, text) != 0)
        return QString();
    return text;
}
}   // namespace

// More than a test: SetServer also points the shared link at server 1 for the calls that follow,
// so it has to come before them.
bool CConfRoom::Connected()
{
    return link().SetServer(1) == 0;
}

bool CConfRoom::ConnectedServices()
{
    return link().SetServer(2) == 0;
}

QString CConfRoom::serverName()
{
    if (!Connected())
        return QString();
    QByteArray buffer;
    // Results 1 and 2 are logged; any other failure gives the empty text without a log entry.
    switch (link().CopyServerName(ItemBufferSize, buffer)) {
    case 0:
        return bufferText(buffer);
    // Nobody may be there to answer a message box: the operator reads these
    // in the error log.
    case 1:
        WriteErrorLog(QStringLiteral("ServerName request failed. Server not available."));
        break;
    case 2:
        WriteErrorLog(QStringLiteral("ServerName request failed. Buffer too small!"));
        break;
    default:
        break;
    }
    return QString();
}

QString CConfRoom::ServerInfoItem(qint16 item)
{
    if (!Connected())
        return QString();
    return queryItem(ServerInfo, item);
}

// The numbers are positions in the reply to query 1. Position 5 is missing from this row because
// serverLimit converts it to a number.
QString CConfRoom::serverDomain() { return ServerInfoItem(0); }
QString CConfRoom::serverDesc() { return ServerInfoItem(1); }
QString CConfRoom::contactInfo() { return ServerInfoItem(2); }
QString CConfRoom::serverKey() { return ServerInfoItem(3); }
QString CConfRoom::serverPorts() { return ServerInfoItem(4); }
QString CConfRoom::serverHostname() { return ServerInfoItem(6); }
QString CConfRoom::serverDNS() { return ServerInfoItem(7); }

qint32 CConfRoom::serverLimit()
{
    const QString text = ServerInfoItem(5);
    try {
        return SettingConvert::toInt32(text);
    } catch (const RuntimeError&) {
        // A failed conversion ends here, so a caller cannot tell it from a limit that really is 0.
        return 0;
    }
}

QString CConfRoom::AScmd(const QString& command)
{
    if (!Connected())
        return QString();
    link().ClearBuffer();
    if (!add(command))
        return QStringLiteral("0");
    // A failing query hands back its code in the string that otherwise carries the reply: result
    // 13 gives "13". The "0" above cannot be such a code, because 0 means the query succeeded.
    const int result = link().DoQuery(AdminCommand);
    if (result != 0)
        return QString::number(result);
    if (link().GetCount() < 1)
        return QString();
    QString text;
    if (readItem(0, text) != 0)
        return QString();
    return text;
}

QString CConfRoom::webPort()
{
    if (!Connected())
        return QString();
    return queryItem(WebPortQuery, 0);
}

QString CConfRoom::ircPort()
{
    if (!Connected())
        return QString();
    return queryItem(IrcPortQuery, 0);
}

void CConfRoom::ChannelInfo(QString& channelName, QString& currentTopic, qint16& userCount)
{
    if (!Connected())
        return;
    link().ClearBuffer();
    addHash(channelName);
    if (!add(channelName))
        return;
    const int result = link().DoQuery(ChannelInfoQuery);
    // These are result codes, not query numbers: 200 and 301 also occur in the Query enumeration,
    // with no connection to the cases here. The listed results go on to the reply items below; an
    // unlisted one returns at once.
    switch (result) {
    case 0:
    case 301:
        break;
    case 2:
    case 3:
    case 10:
        WriteErrorLog(QStringLiteral("ChannelInfo: Invalid parameters"));
        break;
    case 4:
        WriteErrorLog(QStringLiteral("ChannelInfo: Bad channel name: ") + channelName);
        break;
    case 200:
        WriteErrorLog(QStringLiteral("ChannelInfo: Server isn't running (not authorized or stopped)"));
        break;
    default:
        WriteErrorLog(QStringLiteral("ChannelInfo: Error #") + QString::number(result));
        return;
    }

    const int count = link().GetCount();
    for (int i = 0; i < count; ++i) {
        QString text;
        const int copied = readItem(i, text);
        // Copy results 1 and 2 end the reading, and outputs set by earlier items keep their new
        // values. Any other failure skips just this item; the index still advances, so later items
        // keep their meaning.
        if (copied == 1 || copied == 2)
            return;
        if (copied != 0)
            continue;
        switch (i) {
        case 0:
            channelName = text;
            break;
        case 1:
            currentTopic = text;
            break;
        case 2:
            // Name and topic are already assigned when this conversion raises, so a caller that
            // catches the error may find them changed.
            userCount = SettingConvert::toInt16(text);
            break;
        default:
            break;
        }
    }
}

void CConfRoom::ChannelUsers(QString& channelName, QString& userList)
{
    if (!Connected())
        return;
    link().ClearBuffer();
    addHash(channelName);
    if (!add(channelName))
        return;
    if (link().DoQuery(ChannelUsersQuery) != 0)
        return;
    // Collected apart from `userList`, so that a return in the middle of the loop leaves the
    // caller's list whole.
    QString list;
    const int count = link().GetCount();
    for (int i = 0; i < count; ++i) {
        QString text;
        const int copied = readItem(i, text);
        if (copied == 1 || copied == 2)
            return;
        if (copied == 0)
            list += text + QLatin1Char(',');
    }
    // Items "ann" and "bob" give "ann,bob," and then "ann,bob". A reply without items stores an
    // empty list.
    if (list.endsWith(QLatin1Char(',')))
        list.chop(1);
    userList = list;
}

void CConfRoom::RegisterChannel(QString& channelName, const QString& channelTopic, const QString& pass,
                                const QString& alias)
{
    registerChannel(channelName, channelTopic, pass, alias, true);
}

// `mayRetry` limits the recursion to one level. The first call passes true; on result 13 it drops
// the channel and calls itself with false, where another 13 matches neither branch and the method
// ends quietly.
void CConfRoom::registerChannel(QString& channelName, const QString& channelTopic, const QString& pass,
                                const QString& alias, bool mayRetry)
{
    if (!ConnectedServices())
        return;
    link().ClearBuffer();
    addHash(channelName);
    // The parameters go by position: channel, pass, topic, address. An empty topic registers the
    // channel's own name, "#" included, in its place.
    if (!add(channelName) || !add(pass) || !add(channelTopic.isEmpty() ? channelName : channelTopic)
        || !add(GetUrl(StartupServerPort) + alias))
        return;
    const int result = link().DoQuery(RegisterChannelQuery);
    if (result == 0) {
        // SetTopic starts an exchange of its own and gets the original topic, so an empty one
        // replaces the name registered above with two blanks.
        SetTopic(channelName, channelTopic);
    } else if (result == ChannelExists && mayRetry) {
        // A stale channel of the same name: drop it and register once more.
        // A server that keeps answering 13 is not asked a third time.
        DropChannel(channelName);
        registerChannel(channelName, channelTopic, pass, alias, false);
    }
}

void CConfRoom::SetTopic(QString& channelName, const QString& channelTopic)
{
    if (!ConnectedServices())
        return;
    link().ClearBuffer();
    addHash(channelName);
    if (!add(channelName) || !add(channelTopic.isEmpty() ? QStringLiteral("  ") : channelTopic))
        return;
    link().DoQuery(SetTopicQuery);
}

void CConfRoom::DropChannel(QString& channelName)
{
    if (!ConnectedServices())
        return;
    link().ClearBuffer();
    addHash(channelName);
    if (!add(channelName))
        return;
    link().DoQuery(DropChannelQuery);
}

QString CConfRoom::RegisterUser(QString& channelName, const QString& loginName, bool userIsOp)
{
    if (!Connected())
        return QString();
    link().ClearBuffer();
    addHash(channelName);
    // Here the login comes before the channel, unlike the channel queries, which begin with the
    // channel name.
    if (!add(loginName) || !add(channelName) || !add(userIsOp ? QStringLiteral("1") : QStringLiteral("0")))
        return QString();
    if (link().DoQuery(RegisterUserQuery) != 0 || link().GetCount() < 1)
        return QString();
    // The copy result is not looked at: the buffer starts empty, so a failed
    // copy leaves nothing to return.
    QByteArray buffer;
    link().CopyString(0, ItemBufferSize, buffer);
    return bufferText(buffer);
}

void CConfRoom::WakeUp()
{
    if (!Connected())
        return;
    link().ClearBuffer();
    // The result is dropped, here and in Die, so the caller does not learn whether the query
    // succeeded.
    link().DoQuery(WakeUpQuery);
}

void CConfRoom::Die()
{
    if (!Connected())
        return;
    link().ClearBuffer();
    link().DoQuery(DieQuery);
}

QString ConfRoomChannelPass()
{
    const QString key = Registry::SubKey(QStringLiteral("Chat"));
    const QString name = QStringLiteral("ChannelPass");
    // A missing value reads as the number 0.
    const QVariant stored = ValueGet(key, name);
    const QString text = stored.toString();
    // The type is tested as well as the value: the number 0 of a missing value turns into the
    // non-empty text "0", which would otherwise be taken for a pass. A pass stored as the text "0"
    // is still accepted.
    if (!text.isEmpty() && !(stored.typeId() == QMetaType::Int && stored.toInt() == 0))
        return text;

    static const QString set = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    QString pass;
    for (int i = 0; i < 24; ++i)
        pass += RandomCharOf(set);
    // Stored before it is returned, so that later calls find the same pass instead of making
    // another.
    ValueAdd(key, name, Registry::String, pass);
    return pass;
}

namespace {

// Conferences and users reach the chat server through this.
class ConfRoomChannels final : public ChatChannels {
public:
    void RegisterChannel(const QString& channelName, const QString& topic, const QString& alias) override
    {
        // CConfRoom writes the "#" into its argument, so it gets a copy, here and in the two
        // methods below. The caller's name stays unchanged, and the altered one is discarded.
        QString channel = channelName;
        CConfRoom().RegisterChannel(channel, topic, ConfRoomChannelPass(), alias);
    }
    void DropChannel(const QString& channelName) override
    {
        QString channel = channelName;
        CConfRoom().DropChannel(channel);
    }
    QString RegisterUser(const QString& channelName, const QString& loginName, bool userIsOp) override
    {
        QString channel = channelName;
        return CConfRoom().RegisterUser(channel, loginName, userIsOp);
    }
};

}   // namespace

// Ownership of the adapter passes to SetChatChannels. The adapter has no state and makes a new
// CConfRoom for each call.
void InstallConfRoomChannels() { SetChatChannels(std::make_unique<ConfRoomChannels>()); }
