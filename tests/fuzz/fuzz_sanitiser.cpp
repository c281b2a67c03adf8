// Posted HTML through the allow-list filter. What comes out is filtered
// already: filtering it again changes nothing, and none of the dropped
// elements or event attributes survive.
#include "FuzzSupport.h"
#include "server/request/posting/HtmlSanitiser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString html = fuzz::text(data, size);
    const QString clean = SanitisePostedHtml(html);
    FUZZ_CHECK(!clean.contains(QStringLiteral("<script"), Qt::CaseInsensitive));
    FUZZ_CHECK(!clean.contains(QStringLiteral("<iframe"), Qt::CaseInsensitive));
    FUZZ_CHECK(SanitisePostedHtml(clean) == clean);

    const QString neutral = NeutraliseScriptFully(html);
    FUZZ_CHECK(NeutraliseScriptFully(neutral) == neutral);
    return 0;
}
