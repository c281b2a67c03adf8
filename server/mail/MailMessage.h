#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

// Building outgoing mail: address parsing for the envelope and the headers,
// and the message text itself (headers, MIME, CR LF line ends). Nothing that
// comes from outside reaches a header with a CR, LF or NUL in it, and the
// envelope holds only addresses that parsed as such.
namespace MailText {

struct Address {
    QString display;   // display name, may be empty
    QString address;   // local@domain
};

// An address of a list that is not sent to, and why (a sentence).
struct RefusedAddress {
    QString address;
    QString reason;
};

// The addresses of a header-style list ("Ann" <ann@x>, bob@y, ...), split at
// commas outside quotes and angle brackets. Each address must pass the
// address rule (CheckMailAddress, common/MailText.h) and is given in the
// form it keeps (an internationalised domain in ASCII); a part that holds
// control characters or several bracketed addresses, or whose address the
// rule refuses, is left out and, when it holds an "@" (a part without one
// is display text, such as "(Recipients of 'talk' suppressed)"), added to
// `refused`.
QList<Address> ParseAddressList(const QString& text, QList<RefusedAddress>* refused = nullptr);

// A header value made safe: every CR, LF and NUL becomes a blank, other
// control characters are dropped.
QString HeaderSafe(const QString& text);

// The value as header text: plain when it is printable ASCII, otherwise
// RFC 2047 encoded-words (UTF-8, base64), folded so no line is too long.
QByteArray EncodeText(const QString& text);

// Every line end (CR LF, lone CR, lone LF) made CR LF.
QByteArray NormaliseLineEnds(const QByteArray& text);

// The fields of one message as the SMTP client holds them.
struct Fields {
    QString from;
    QString to;
    QString cc;
    QString replyTo;
    QString subject;
    QString otherHeaders;   // "Name: value" lines separated by CR LF
    QString text;           // the message text (the attached file's content already appended)
    // One file attached: the message becomes multipart/mixed, the text its
    // first part and the file (base64) its second. No file when empty.
    QString attachmentName;
    QByteArray attachment;
};

// The whole message: Date, From, To, Cc, Reply-To, Subject, Message-ID,
// MIME headers, the extra headers, a blank line and the body in UTF-8. The
// body is sent as it is (7bit) when it is ASCII with short lines, else in
// base64. With an attachment the body is multipart/mixed under a random
// boundary found in neither part. `envelopeFrom` names the sender when `from` holds no address;
// `domain` goes into the Message-ID.
QByteArray Build(const Fields& f, const QString& envelopeFrom, const QString& domain, const QDateTime& now);

}
