/*
 * Keeps the process's one link in a function-local static that is filled on first use, so
 * CurrentChatLink() can dereference it without a test.
 */
#include "ChatServerLink.h"

namespace {
std::unique_ptr<ChatServerLink>& currentLink()
{
    static std::unique_ptr<ChatServerLink> link;
    if (!link)
        link = std::make_unique<NoChatServerLink>();
    return link;
}
}   // namespace

ChatServerLink& CurrentChatLink()
{
    return *currentLink();
}

void SetChatLink(std::unique_ptr<ChatServerLink> link)
{
    if (!link)
        link = std::make_unique<NoChatServerLink>();
    currentLink() = std::move(link);
}
