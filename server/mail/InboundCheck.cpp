/*
 * Decides from a mail's addresses and headers, and from whether it has a body, what becomes of it,
 * without reading its text. The tests run in a fixed order and the first that fails settles the
 * result: addressee, list manager and "-list" addresses, sender, automatic mail, subject, body,
 * then the list name and message number in the address. Rejections made before the sender is known
 * leave it empty, so they name nobody for a notice.
 */
#include "InboundCheck.h"

namespace {

InboundDecision reject(const QString& reason, const QString& sender = QString())
{
    InboundDecision d;
    d.kind = InboundDecision::Reject;
    d.reason = reason;
    d.sender = sender;
    return d;
}

// Mail written by a program (auto-replies, bounces, other lists, our own
// list copies) is never answered and never posted: answering it could start
// a mail loop.
bool isAutomatic(const InboundMail& mail)
{
    if (mail.hasHeader(QStringLiteral("X-Board")))
        return true;
    // "Auto-Submitted: no" marks mail written by a person; the prefix test also lets through a
    // value with something after it, such as "no; x".
    const QByteArray auto_ = mail.header(QStringLiteral("Auto-Submitted")).toLower();
    if (!auto_.isEmpty() && !auto_.startsWith("no"))
        return true;
    const QByteArray precedence = mail.header(QStringLiteral("Precedence")).toLower();
    return precedence == "bulk" || precedence == "junk" || precedence == "list";
}

}   // namespace

InboundDecision CheckInboundHeaders(const InboundMail& mail, const QString& serverHost,
                                    const std::function<bool(const QString&)>& isList)
{
    if (!mail.hasHeader(QStringLiteral("To")) || mail.toAddresses.isEmpty())
        return reject(QStringLiteral("No addressee (To:) specified in message"));
    QString toAddr;
    // The first address at our host wins, so a mail to two lists here counts for the first one
    // only. An address with nothing before the @ is passed over.
    for (const QString& a : mail.toAddresses) {
        const qsizetype at = a.lastIndexOf(QLatin1Char('@'));
        if (at > 0 && a.mid(at + 1).compare(serverHost, Qt::CaseInsensitive) == 0) {
            toAddr = a;
            break;
        }
    }
    if (toAddr.isEmpty())
        return reject(QStringLiteral("Invalid addressee (To:) specified in message: ") + mail.toAddresses.first());

    const QString local = toAddr.left(toAddr.lastIndexOf(QLatin1Char('@'))).toLower();
    // The list manager's address and distribution addresses are not lists'
    // addresses, unless a list has that name: conference names may end in
    // "-list" too.
    if (local == QLatin1String("listmanager") || local.contains(QLatin1String("-list"))) {
        // "news-list.42" is looked up as "news-list": the reply number is not part of the name.
        // When no isList is given, such mail is dropped.
        const QString named = local.section(QLatin1Char('.'), 0, 0);
        if (!isList || !isList(named)) {
            InboundDecision d;
            d.kind = InboundDecision::Drop;
            d.toAddress = toAddr;
            d.reason = QStringLiteral("Mail to ") + toAddr + QStringLiteral(", which names no list, is not taken");
            return d;
        }
    }
    if (!mail.hasHeader(QStringLiteral("From")) || mail.fromAddress.isEmpty())
        return reject(QStringLiteral("No sender (From:) specified in message"));

    InboundDecision d;
    d.toAddress = toAddr;
    d.sender = mail.fromAddress;
    d.mayNotify = !isAutomatic(mail);
    if (!d.mayNotify) {
        d.kind = InboundDecision::Reject;
        d.reason = QStringLiteral("Automatic or bulk mail is not taken");
        return d;
    }
    auto fail = [&d](const QString& reason) {
        d.kind = InboundDecision::Reject;
        d.reason = reason;
        return d;
    };
    if (!mail.hasHeader(QStringLiteral("Subject")))
        return fail(QStringLiteral("No subject (Subject:) specified in message"));
    if (!mail.hasBody)
        return fail(QStringLiteral("Empty message"));

    const qsizetype point = local.indexOf(QLatin1Char('.'));
    if (point < 0) {
        d.listName = local;
    } else {
        d.listName = local.left(point);
        const QString id = local.mid(point + 1);
        // At most ten digits, enough for 2147483647, so toLongLong cannot overflow. "news.12"
        // gives parent 12; "news.", "news.1x" and "news.12.3" are refused, and so is "news.0",
        // because parentId 0 stands for a new topic.
        bool ok = !id.isEmpty() && id.size() <= 10;
        for (QChar c : id)
            ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const qint64 parent = ok ? id.toLongLong() : 0;
        if (!ok || parent <= 0 || parent > 0x7fffffff)
            return fail(QStringLiteral("Invalid addressee (To:) format: ") + toAddr);
        d.parentId = qint32(parent);
    }
    if (d.listName.isEmpty())
        return fail(QStringLiteral("Invalid addressee (To:) format: ") + toAddr);
    d.kind = InboundDecision::Take;
    return d;
}
