#pragma once
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// A message as pxSMTP left it in the spool folder, read apart: the envelope
// lines pxSMTP put in front ("Return-Path:" and its own "Received:" line),
// the message's header lines, and its text.
//
// Headers end at the first empty line; folded lines are joined, and a header
// is found only by its whole name at the start of a line. Transfer encodings
// (quoted-printable, base64) are undone per MIME part and never over the
// headers, so an encoded line break in a body cannot make a header. Encoded
// words (RFC 2047) in the subject and the sender are decoded, and every
// charset becomes Unicode.
struct InboundMail {
    // The envelope: the reverse path pxSMTP received (without the angle
    // brackets; empty for the null sender "<>") and its own Received line.
    bool hasReturnPath = false;
    QString returnPath;
    QString spoolReceived;

    // The message's header lines in order, names as written, values unfolded
    // (raw: not decoded).
    QList<QPair<QString, QByteArray>> headers;

    // True when the header part ended at an empty line.
    bool hasBody = false;

    // The first To header's addresses, in order.
    QStringList toAddresses;
    // The first From header, decoded, as written (display name included), and
    // the address in it.
    QString from;
    QString fromAddress;
    // The first Subject header decoded, without CR or LF, at most 255
    // characters.
    QString subject;
    // The text: the first text/plain part, or the text of the first text/html
    // part when there is none; line ends CR LF. Parts that were dropped
    // (attachments, images, ...) are noted at its end with
    // "(File attachment removed)".
    QString text;
    // Parts other than the text that were left out.
    int droppedParts = 0;

    bool hasHeader(const QString& name) const;
    // The first header of that name (case ignored), unfolded and trimmed;
    // empty when none.
    QByteArray header(const QString& name) const;
    QList<QByteArray> allHeaders(const QString& name) const;
};

// Reads a spool file's bytes. Never fails: what cannot be read is left out.
InboundMail ParseInboundMail(const QByteArray& raw);

// Decodes the encoded words (RFC 2047) of a header value; the rest of the
// value is read as UTF-8 (Latin-1 when not valid).
QString DecodeHeaderWords(const QByteArray& value);

// The addresses of an address-list header value ("Name" <a@b>, c@d (x)).
QStringList ParseAddressList(const QString& value);

// Bytes in the named charset as Unicode; unknown charsets are read as UTF-8
// when valid and as Latin-1 otherwise.
QString DecodeCharset(const QByteArray& bytes, const QByteArray& charset);
