#pragma once
#include <QByteArray>
#include <QString>

// Text as mail carries it: addresses and the quoted-printable encoding.

QString ExtractEmailAddress(QString& text);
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
