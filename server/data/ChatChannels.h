#pragma once
#include <QString>
#include <memory>

// What conferences and users ask of the chat server: a conference registers
// and drops its channel, a user registers in a channel. The data layer reaches
// the chat server only through this; start-up sets the implementation that
// talks to it. Until then nothing is registered and nothing is answered, as
// when no chat server answers.
//
// Channel names are handed over with their "#" in front.
class ChatChannels {
public:
    virtual ~ChatChannels() = default;
    // Registers the channel of a conference with its topic, for the board `alias`.
    virtual void RegisterChannel(const QString& channelName, const QString& topic, const QString& alias) = 0;
    virtual void DropChannel(const QString& channelName) = 0;
    // Registers a user in the channel, as an operator when `userIsOp`; the
    // chat server's answer, "" when there is none.
    virtual QString RegisterUser(const QString& channelName, const QString& loginName, bool userIsOp) = 0;
};

// The process's implementation; one that does nothing until one is set.
ChatChannels& CurrentChatChannels();
// Replaces it; null restores the one that does nothing.
void SetChatChannels(std::unique_ptr<ChatChannels> channels);
