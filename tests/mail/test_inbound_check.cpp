/*
 * Tests the decision made on a parsed mail: reject it, drop it, or take it for a list. Raw mail
 * text gets a fixed Return-Path and Received pair in front, goes through ParseInboundMail, and the
 * result is judged by CheckInboundHeaders for the domain localhost. The tests share no state, and
 * the table tests print the mail or address of a failing case.
 */
#include "server/mail/InboundCheck.h"

#include <gtest/gtest.h>

namespace {

// The text passed in must bring its own blank line before the body; without one the mail counts as
// having no body. No list lookup is handed on, so a test that needs known list names calls
// CheckInboundHeaders itself.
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
        // Stays empty for a missing or foreign addressee even though those mails have a From, so
        // the sender is filled in only after the addressee's domain has passed. A malformed number
        // such as general.12x is found later and does report the sender.
        QString sender;
        // False for automatic and bulk mail, because a notice sent in answer to a machine could
        // set two programs answering each other without end.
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

// The list manager's and distribution addresses are dropped, with a reason
// for the log, unless a list has that name.
TEST(InboundCheck, AddressesThatNameNoListAreDropped)
{
    // Compares exactly and knows only lower-case names, so X-List.42 is taken only if the name is
    // lower-cased before the lookup.
    const auto isList = [](const QString& name) { return name == QLatin1String("x-list") || name == QLatin1String("general"); };
    const struct {
        const char* to;
        InboundDecision::Kind kind;
        const char* listName;
        // The number after the dot in the local part: 42 for X-List.42, 0 where there is none. A
        // dropped mail reports 0 even if its address has a number, as other-list.7 does.
        qint32 parentId;
    } cases[] = {
        {"listmanager@localhost", InboundDecision::Drop, "", 0},
        {"general-list@localhost", InboundDecision::Drop, "", 0},
        {"other-list.7@localhost", InboundDecision::Drop, "", 0},
        {"x-list@localhost", InboundDecision::Take, "x-list", 0},
        {"X-List.42@localhost", InboundDecision::Take, "x-list", 42},
        {"general@localhost", InboundDecision::Take, "general", 0},
    };
    for (const auto& c : cases) {
        const QByteArray mail = "To: " + QByteArray(c.to) + "\r\nFrom: u@x.org\r\nSubject: s\r\n\r\nb";
        const InboundDecision d = CheckInboundHeaders(
            ParseInboundMail("Return-Path: <a@b.c>\r\nReceived: From x ([127.0.0.1]) by pxSMTP\r\n" + mail),
            QStringLiteral("localhost"), isList);
        EXPECT_EQ(d.kind, c.kind) << c.to;
        EXPECT_EQ(d.listName, QString::fromLatin1(c.listName)) << c.to;
        EXPECT_EQ(d.parentId, c.parentId) << c.to;
        if (d.kind == InboundDecision::Drop) {
            EXPECT_TRUE(d.reason.contains(QString::fromLatin1(c.to))) << d.reason.toStdString();
        }
    }
    // Without the lists at hand, such addresses name none.
    EXPECT_EQ(check("To: x-list@localhost\r\nFrom: u@x.org\r\n\r\nb").kind, InboundDecision::Drop);
}

TEST(InboundCheck, NewTopicsAndReplies)
{
    // Four tolerances in one mail: a foreign address ahead of ours is passed over, the domain
    // matches in any case, an empty Subject is enough as long as the header is there, and
    // "Auto-Submitted: no" does not make a mail automatic.
    InboundDecision d = check("To: Other <x@elsewhere.net>, \"General\" <General@LOCALHOST>\r\n"
                              "From: \"U\" <u@x.org>\r\nSubject:\r\nAuto-Submitted: no\r\n\r\nb");
    EXPECT_EQ(d.kind, InboundDecision::Take);
    // The address keeps its spelling; only the list name taken from it is lower-cased.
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
