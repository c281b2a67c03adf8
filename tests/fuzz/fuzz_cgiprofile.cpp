// The CGI route: the profile file that an outside web server writes for each
// request, read into the request variables and the form fields. Every file
// it names must lie inside the spool folder, whatever the file says.
#include "FuzzSupport.h"
#include "server/request/CGIFramework.h"
#include "server/request/RequestContext.h"
#include "server/settings/Settings.h"

#include <QFile>

namespace {

bool insideSpool(const QString& path)
{
    static const QString spool = Paths::workFolder() + QLatin1Char('/');
    return path.startsWith(spool) && !path.contains(QStringLiteral("/../"));
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::app();
    fuzz::scratchRoot();
    // Files a profile file may name, as the outside web server leaves them.
    for (const char* name : {"content.txt", "huge.txt", "upload.tmp"}) {
        QFile f(Paths::workFolder() + QLatin1Char('/') + QLatin1String(name));
        if (f.open(QIODevice::WriteOnly))
            f.write("Name=ann&Pass=secret");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const QString file = Paths::workFolder() + QStringLiteral("/request.ini");
    QFile f(file);
    FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(reinterpret_cast<const char*>(data), qint64(size));
    f.close();

    RequestContext ctx;
    WebServerActive = false;
    ctx.commandLine = file + QStringLiteral(" arg2");
    InitializeCGI(ctx);

    if (!ctx.contentFile.isEmpty())
        FUZZ_CHECK(insideSpool(ctx.contentFile));
    if (!ctx.OutputFile().isEmpty())
        FUZZ_CHECK(insideSpool(ctx.OutputFile()));
    for (const FileTuple& t : ctx.fileTuples)
        FUZZ_CHECK(insideSpool(t.path));
    for (const char* name : {"Name", "Pass", "Upload"}) {
        (void)GetFormField(ctx, QString::fromLatin1(name));
        (void)GetFormFieldValues(ctx, QString::fromLatin1(name));
    }
    (void)GetProfile(ctx, QStringLiteral("CGI"), QString());
    return 0;
}
