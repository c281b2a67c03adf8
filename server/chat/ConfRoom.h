#pragma once
#include <QString>

// The link to the ConferenceRoom chat server that chat-mode-1 boards use.
// It keeps no state: a caller makes one, makes a call or a few, and drops
// it. Every member first tests that the chat server answers and gives its
// empty result (or does nothing) when it does not. Members that take a
// channel name put "#" in front of a name that lacks it and hand the changed
// name back through the argument. The exchanges go through
// CurrentChatLink().
//
// Members catch no errors: a reply item 2 of ChannelInfo that is not a
// number raises RuntimeError to the caller.
class CConfRoom {
public:
    // The chat server's name and version, trimmed; "" when it does not
    // answer or the name cannot be read (the reason goes to "error.log").
    QString serverName();
    // Items of the server information (query 1), trimmed; "" on any failure.
    QString serverDesc();
    QString serverHostname();
    QString serverDNS();
    QString contactInfo();
    QString serverDomain();
    QString serverKey();
    QString serverPorts();
    // Item 5 of the server information as a number; 0 when it is missing
    // or not a 32-bit whole number.
    qint32 serverLimit();

    // One administration command line (query 300). The first reply item,
    // trimmed; "" when the server does not answer or sends no item; "0"
    // when the line could not be added; the query's error code as decimal
    // text when the query fails.
    QString AScmd(const QString& command);
    // The chat server's web port (query 302) and IRC port (query 301) as
    // text; "" on any failure.
    QString webPort();
    QString ircPort();

    // The channel's name, topic and number of users (query 200). An output
    // whose reply item is missing keeps the caller's value. Unexpected
    // query results are written to "error.log".
    void ChannelInfo(QString& channelName, QString& currentTopic, qint16& userCount);
    // The channel's users separated by "," (query 201); `userList` is left
    // as it was when the query or a read fails.
    void ChannelUsers(QString& channelName, QString& userList);

    // Registers the channel of a conference (query 56) and then sets its
    // topic. A channel that exists already (result 13) is dropped and
    // registered once more; a second 13 is left as it is.
    void RegisterChannel(QString& channelName, const QString& channelTopic, const QString& pass,
                         const QString& alias);
    // Sets the channel's topic (query 59); an empty topic is sent as two blanks.
    void SetTopic(QString& channelName, const QString& channelTopic);
    // Removes the channel (query 57).
    void DropChannel(QString& channelName);
    // Registers a user in the channel (query 55), as an operator when
    // `userIsOp`. The first reply item, trimmed; "" on any failure.
    QString RegisterUser(QString& channelName, const QString& loginName, bool userIsOp);

    // Whether the chat server answers.
    bool Connected();
    // Whether its channel services answer.
    bool ConnectedServices();
    // Queries 51 and 52 when the chat server answers.
    void WakeUp();
    void Die();

private:
    QString ServerInfoItem(qint16 item);
    void registerChannel(QString& channelName, const QString& channelTopic, const QString& pass,
                         const QString& alias, bool mayRetry);
};

// The pass that conferences register their chat channels with: the same for
// every channel of the installation, a random secret made on first use and
// kept in the settings ([Chat] ChannelPass).
QString ConfRoomChannelPass();

// Makes conferences and users register their channels through CConfRoom.
void InstallConfRoomChannels();
