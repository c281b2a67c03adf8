#pragma once
#include <QByteArray>
#include <QString>

// Text as mail carries it: addresses and the quoted-printable encoding.

QString ExtractEmailAddress(QString& text);

// The rule for every address the system keeps as somebody's and sends mail
// to: exactly one plain address "local@domain", surrounding blanks
// trimmed. The local part is a dot-atom of ASCII letters, digits and
// !#$%&'*+-/=?^_`{|}~ (at most 64 characters); the domain is labels of
// letters, digits and inner hyphens (at most 63 each) with at least one dot,
// or "localhost". An internationalised domain is taken in its ASCII form
// ("xn--", as DNS and SMTP carry it); the whole is at most 254 characters. Lists, display names, angle brackets,
// quotes, comments, source routes, address literals, blanks and control
// characters are refused.
struct MailAddress {
    QString address;   // the address to keep and send to; empty when refused
    QString refusal;   // why the text is refused, a sentence for the user; empty when taken
    bool ok() const { return refusal.isEmpty(); }
};
MailAddress CheckMailAddress(const QString& text);
// The mailbox an address reaches, as a key for comparing addresses: case
// folded, a local part in quotes unquoted (double quotes, or the apostrophes
// that cleaned form input puts in their place; backslash escapes undone),
// and a "+tag" after the local part dropped. The domain follows the last
// "@"; a text without one is only trimmed and case folded.
QString MailboxKey(const QString& address);
// Undoes the quoted-printable transfer encoding (RFC 2045): "=XX" escapes
// and soft line breaks. A malformed escape is kept as it stands.
QByteArray VDecodeQuotedPrintable(const QByteArray& text);
// Same on text: decoded bytes are read as UTF-8 (Latin-1 when not valid).
QString VDecodeQuotedPrintable(const QString& text);

// The reverse path at the start of `text` (what follows "MAIL FROM:") by
// the SMTP grammar (RFC 5321 4.1.2): "<>" or "<" [source route ":"]
// mailbox ">", ASCII only. Returns the length of the path, or -1 when it is
// none; *mailbox is the one mailbox (empty for the null path), a source
// route being accepted and dropped as the RFC asks.
qsizetype ParseReversePath(const QByteArray& text, QByteArray* mailbox);
// Whether `text` is exactly one mailbox by the same grammar.
bool IsSmtpMailbox(const QByteArray& text);
