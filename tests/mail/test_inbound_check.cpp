#include "server/mail/InboundCheck.h"

#include <gtest/gtest.h>

namespace {

InboundDecision check(const QByteArray& headersAndBody)
{
    return CheckInboundHeaders(
        ParseInboundMail("Return-Path: <a@b.c>\r\nReceived: From x ([127.0.0.1]) by pxSMTP\r\n" + headersAndBody),
        QStringLiteral("localhost"));
}

TEST(InboundCheck, Rejections)
{
    struct Case {
        QByteArray mail;
        QString reason;
        QString sender;
        bool mayNotify;
    } cases[] = {
        {"From: u@x.org\r\nSubject: s\r\n\r\nb", "No addressee (To:) specified in message", "", true},
        {"To: someone@elsewhere.net\r\nFrom: u@x.org\r\nSubject: s\r\n\r\nb",
         "Invalid addressee (To:) specified in message: someone@elsewhere.net", "", true},
        {"To: general@localhost\r\nSubject: s\r\n\r\nb", "No sender (From:) specified in message", "", true},
        {"To: general@localhost\r\nFrom: u@x.org\r\n\r\nb", "No subject (Subject:) specified in message", "u@x.org", true},
        {"To: general@localhost\r\nFrom: u@x.org\r\nSubject: s\r\n", "Empty message", "u@x.org", true},
        {"To: general.12x@localhost\r\nFrom: u@x.org\r\nSubject: s\r\n\r\nb",
         "Invalid addressee (To:) format: general.12x@localhost", "u@x.org", true},
        {"To: general.0@localhost\r\nFrom: u@x.org\r\nSubject: s\r\n\r\nb",
         "Invalid addressee (To:) format: general.0@localhost", "u@x.org", true},
        {"To: general@localhost\r\nFrom: u@x.org\r\nSubject: s\r\nAuto-Submitted: auto-replied\r\n\r\nb",
         "Automatic or bulk mail is not taken", "u@x.org", false},
        {"To: general@localhost\r\nFrom: u@x.org\r\nSubject: s\r\nPrecedence: bulk\r\n\r\nb",
         "Automatic or bulk mail is not taken", "u@x.org", false},
        {"To: general@localhost\r\nFrom: u@x.org\r\nSubject: s\r\nX-Board: 1\r\n\r\nb",
         "Automatic or bulk mail is not taken", "u@x.org", false},
    };
    for (const Case& c : cases) {
        const InboundDecision d = check(c.mail);
        EXPECT_EQ(d.kind, InboundDecision::Reject) << c.mail.constData();
        EXPECT_EQ(d.reason, c.reason) << c.mail.constData();
        EXPECT_EQ(d.sender, c.sender) << c.mail.constData();
        EXPECT_EQ(d.mayNotify, c.mayNotify) << c.mail.constData();
    }
}

TEST(InboundCheck, ListManagerAndDistributionAddressesAreDropped)
{
    EXPECT_EQ(check("To: listmanager@localhost\r\nFrom: u@x.org\r\n\r\nb").kind, InboundDecision::Drop);
    EXPECT_EQ(check("To: general-list@localhost\r\n\r\nb").kind, InboundDecision::Drop);
}

TEST(InboundCheck, NewTopicsAndReplies)
{
    InboundDecision d = check("To: Other <x@elsewhere.net>, \"General\" <General@LOCALHOST>\r\n"
                              "From: \"U\" <u@x.org>\r\nSubject:\r\nAuto-Submitted: no\r\n\r\nb");
    EXPECT_EQ(d.kind, InboundDecision::Take);
    EXPECT_EQ(d.toAddress, "General@LOCALHOST");
    EXPECT_EQ(d.listName, "general");
    EXPECT_EQ(d.parentId, 0);
    EXPECT_EQ(d.sender, "u@x.org");

    d = check("To: general.42@localhost\r\nFrom: u@x.org\r\nSubject: Re: s\r\n\r\nb");
    EXPECT_EQ(d.kind, InboundDecision::Take);
    EXPECT_EQ(d.listName, "general");
    EXPECT_EQ(d.parentId, 42);
}

}   // namespace
