// Cookie headers as browsers (and anyone else) send them: the value lookup,
// the login cookie and the board cookie.
#include "FuzzSupport.h"
#include "server/request/Authentication.h"
#include "server/request/RequestStart.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::app();
    fuzz::scratchRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString header = fuzz::text(data, size);
    for (const char* name : {"PX-User", "PX-Pass", "PX-BoardId", ""}) {
        const std::optional<QString> value = CookieValue(header, QString::fromLatin1(name));
        // A value is a piece of the header between its separators.
        if (value)
            FUZZ_CHECK(!value->contains(QLatin1Char(';')));
    }
    const QString login = CookieLogin(header);
    (void)login;
    if (GuestByCookie(header))
        FUZZ_CHECK(CookieLogin(header) == QLatin1String("guest"));
    (void)BoardIdFromCookie(header);
    return 0;
}
