#pragma once
#include <QByteArray>
#include <memory>

// The operations of the chat server's link library. A query exchange
// empties the item list, appends the items one by one, runs the query by
// its number and then reads the reply: the number of reply items and each
// item by its index from 0. The item list and the reply belong to the link
// and are shared by the whole process; the server's one thread never
// interleaves two exchanges.
//
// Items and replies cross the interface as 8-bit text: UTF-8.
class ChatServerLink {
public:
    virtual ~ChatServerLink() = default;

    // Selects the part of the chat server that the next queries go to
    // (1: the chat server itself, 2: its channel services). 0 when that part
    // answers; any other value when it does not.
    virtual int SetServer(int part) = 0;
    // Empties the item list.
    virtual void ClearBuffer() = 0;
    // Appends one item; not 0 when it was added.
    virtual int AddString(const QByteArray& item) = 0;
    // Runs the query on the items; 0 on success, else an error code.
    virtual int DoQuery(int query) = 0;
    // The number of items of the last reply.
    virtual int GetCount() = 0;
    // Copies reply item `index` into `out` as a C library would fill a
    // buffer of `size` bytes: at most `size` bytes, the text ending at a NUL
    // when one is written; bytes beyond what the link writes keep what the
    // caller put there. 0 when copied; 1 and 2 are failures.
    virtual int CopyString(int index, int size, QByteArray& out) = 0;
    // Copies the chat server's name and version the same way. 0 when copied,
    // 1 when the chat server is not available, 2 when `size` is too small.
    virtual int CopyServerName(int size, QByteArray& out) = 0;
};

// The link of an installation without a chat server: no part ever answers,
// so every caller stops at its connection test.
class NoChatServerLink final : public ChatServerLink {
public:
    int SetServer(int) override { return 1; }
    void ClearBuffer() override {}
    int AddString(const QByteArray&) override { return 0; }
    int DoQuery(int) override { return 1; }
    int GetCount() override { return 0; }
    int CopyString(int, int, QByteArray&) override { return 1; }
    int CopyServerName(int, QByteArray&) override { return 1; }
};

// The process's link; a NoChatServerLink until one is set.
ChatServerLink& CurrentChatLink();
// Replaces the process's link; null restores the NoChatServerLink.
void SetChatLink(std::unique_ptr<ChatServerLink> link);
