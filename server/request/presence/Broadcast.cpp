#include "Broadcast.h"

#include "common/TextFiles.h"
#include "server/data/Catalog.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/ChangeGuard.h"
#include "server/request/Templates.h"

namespace {

void activity(CGI& cgi, QString text) { cgi.LogActivity(text); }

// The form page; true when it was written or the template was missing.
bool showForm(CGI& cgi)
{
    activity(cgi, QStringLiteral("broadcasting msg to all users (all boards)"));
    const QString path = GetHTMLFile(cgi, QStringLiteral("BROADCAST.HTML"), true);
    if (path.isEmpty())
        return true;
    const QString text = ReadFile(cgi, path);
    cgi.SendHeader();
    cgi.SendLine(FillTemplate(cgi, text, {}));
    return true;
}

}   // namespace

bool PX_PageBroadcast(CGI& cgi)
{
    NamedProcedure named(cgi, QStringLiteral("PX_PageBroadcast"));
    if (!cgi.currentUser || !cgi.currentUser->isSysAdmin) {
        SendNoResponse(cgi);
        return true;
    }
    if (cgi.requestMethod != QLatin1String("POST"))
        return showForm(cgi);
    if (!RequireChange(cgi))
        return true;
    const QString msg = GetFormField(cgi, QStringLiteral("msg")).left(500);
    if (msg.trimmed().isEmpty())
        return showForm(cgi);

    const CUser& sender = *cgi.currentUser;
    const QString from = cgi.showRealNames ? sender.fullName(cgi.authMode) : sender.authUser;
    if (oCatalog)
        for (auto& entry : oCatalog->users)
            if (entry.value)
                entry.value->AddPage(from, msg, true);
    QString shown = msg;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    shown.replace(QLatin1Char('\r'), QLatin1Char(' '));
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    activity(cgi, QStringLiteral("broadcasted to all boards: ") + shown);
    return false;
}
