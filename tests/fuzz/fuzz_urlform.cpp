// URL and form decoding: the percent-decoding of pages, the request path's
// single decoding of the web server, and the plus signs of form values.
#include "FuzzSupport.h"
#include "common/RuntimeError.h"
#include "platform/webserver/InternalWebServer.h"
#include "server/request/CGIFramework.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::app();
    fuzz::scratchRoot();   // the spool folder's setting is read from its settings file
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray raw = fuzz::bytes(data, size);
    const QString text = QString::fromUtf8(raw);

    const QString decoded = UrlDecode(text);
    // Decoding never makes a text longer, and a text without escapes stays.
    FUZZ_CHECK(decoded.size() <= text.size());
    if (!text.contains(QLatin1Char('%')))
        FUZZ_CHECK(decoded == text);

    QString plus = text;
    DecodePlusSigns(plus);
    FUZZ_CHECK(!plus.contains(QLatin1Char('+')) && plus.size() == text.size());

    try {
        const QString c = HexToChar(text.left(2));
        FUZZ_CHECK(c.size() == 1);
    } catch (const RuntimeError&) {
    }

    QString path;
    if (InternalWebServer::decodePathOnce(raw, &path))
        FUZZ_CHECK(!path.contains(QChar(0)));

    (void)CgiSpoolPath(text);
    return 0;
}
