#pragma once
#include <QByteArray>
#include <QString>

// Text as mail carries it: addresses and the quoted-printable encoding.

QString ExtractEmailAddress(QString& text);
// Undoes the quoted-printable transfer encoding (RFC 2045): "=XX" escapes
// and soft line breaks. A malformed escape is kept as it stands.
QByteArray VDecodeQuotedPrintable(const QByteArray& text);
// Same on text: decoded bytes are read as UTF-8 (Latin-1 when not valid).
QString VDecodeQuotedPrintable(const QString& text);
