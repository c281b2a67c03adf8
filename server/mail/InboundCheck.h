#pragma once
#include "InboundMail.h"

#include <QString>
#include <functional>

// What the pickup does with a spooled message before it looks at lists,
// users and rights: drop it quietly, reject it (with or without a notice),
// or take it on to the list `listName` as a new topic (parentId 0) or as a
// reply to message `parentId`.
struct InboundDecision {
    enum Kind { Take,
                Drop,
                Reject };
    Kind kind = Reject;
    QString reason;          // the rejection's text
    QString sender;          // the address a notice may go to; empty: none
    bool mayNotify = true;   // false for automatic and bulk mail
    QString toAddress;
    QString listName;   // lower case
    qint32 parentId = 0;
};

// Checks the headers of `mail` addressed to the lists at `serverHost`
// (the host name the lists' addresses carry). Mail to the list manager or
// to a "-list" address is dropped (reason set) unless `isList` says that
// the address's list name (lower case) is a list: then it is a list's mail.
InboundDecision CheckInboundHeaders(const InboundMail& mail, const QString& serverHost,
                                    const std::function<bool(const QString&)>& isList = {});
