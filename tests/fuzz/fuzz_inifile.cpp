// The settings file and the profile files of the CGI route: both parsings,
// and the settings file written back and read again keeps every value.
#include "FuzzSupport.h"
#include "common/IniFile.h"

#include <QFile>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::app();
    fuzz::scratchRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray raw = fuzz::bytes(data, size);

    const IniDocument profile = IniDocument::parse(raw, IniDocument::Quotes::Strip);
    for (const QString& s : profile.sections())
        for (const QString& n : profile.valueNames(s))
            (void)profile.value(s, n);

    const IniDocument doc = IniDocument::parse(raw, IniDocument::Quotes::Unescape);
    const IniDocument again = IniDocument::parse(doc.serialise(), IniDocument::Quotes::Unescape);
    FUZZ_CHECK(again.sections() == doc.sections());
    for (const QString& s : doc.sections()) {
        FUZZ_CHECK(again.valueNames(s) == doc.valueNames(s));
        for (const QString& n : doc.valueNames(s))
            FUZZ_CHECK(again.value(s, n) == doc.value(s, n));
    }

    // The file reader of the profile route.
    static const QString file = fuzz::scratchRoot() + QStringLiteral("/profile.ini");
    QFile f(file);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        f.write(raw);
        f.close();
        for (const QString& s : profile.sections().mid(0, 4))
            for (const QString& n : profile.valueNames(s).mid(0, 4))
                FUZZ_CHECK(ProfileString(file, s, n) == profile.value(s, n).value_or(QString()));
    }
    return 0;
}
