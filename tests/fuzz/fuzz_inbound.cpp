// Spooled mail read apart. Whatever the bytes, reading never fails, the
// subject and the sender hold no line break (they go into log lines, notices
// and the message row), the subject keeps its limit, and reading the same
// bytes twice gives the same message.
#include "FuzzSupport.h"
#include "server/mail/InboundMail.h"

namespace {

bool hasLineBreak(const QString& s) { return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n')); }

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::app();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray raw = fuzz::bytes(data, size);
    const InboundMail mail = ParseInboundMail(raw);
    FUZZ_CHECK(mail.subject.size() <= 255);
    FUZZ_CHECK(!hasLineBreak(mail.subject));
    FUZZ_CHECK(!hasLineBreak(mail.fromAddress));
    FUZZ_CHECK(!hasLineBreak(mail.returnPath));
    for (const QString& to : mail.toAddresses)
        FUZZ_CHECK(!hasLineBreak(to));
    FUZZ_CHECK(mail.droppedParts >= 0);

    const InboundMail again = ParseInboundMail(raw);
    FUZZ_CHECK(again.subject == mail.subject && again.text == mail.text && again.fromAddress == mail.fromAddress);

    // The header helpers on their own, on the same bytes.
    DecodeHeaderWords(raw.left(4096));
    ParseAddressList(QString::fromUtf8(raw.left(4096)));
    return 0;
}
