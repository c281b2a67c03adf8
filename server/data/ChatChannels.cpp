/*
 * Holds the process's one chat-channel implementation in a function-local static, so it is ready
 * at first use.
 */
#include "ChatChannels.h"

namespace {

class NoChatChannels final : public ChatChannels {
public:
    void RegisterChannel(const QString&, const QString&, const QString&) override {}
    void DropChannel(const QString&) override {}
    QString RegisterUser(const QString&, const QString&, bool) override { return QString(); }
};

std::unique_ptr<ChatChannels>& current()
{
    static std::unique_ptr<ChatChannels> channels = std::make_unique<NoChatChannels>();
    return channels;
}

}   // namespace

ChatChannels& CurrentChatChannels() { return *current(); }

void SetChatChannels(std::unique_ptr<ChatChannels> channels)
{
    // The previous implementation is destroyed here, so a reference from CurrentChatChannels must
    // not be kept across this call.
    current() = channels ? std::move(channels) : std::make_unique<NoChatChannels>();
}
