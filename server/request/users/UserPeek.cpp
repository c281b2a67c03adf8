/*
 * Answers a request for one member's profile page, with the member's id as the whole query string.
 * The id is checked first, then the profile is looked up, and a bad id or an unknown member ends
 * the request with its own answer. Otherwise the visit is logged, a page template is chosen and
 * its tags are filled. The helpers above the handler each turn one column into finished HTML or
 * plain text, so the handler puts their results in without escaping them again.
 */
#include "Users.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Accounts.h"
#include "server/request/CGI.h"
#include "server/request/RequestIds.h"
#include "server/request/Templates.h"
#include "server/request/posting/HtmlSanitiser.h"

#include <QLocale>

namespace {

const QString Blank = QStringLiteral("&nbsp");

// "12" or "12C": the id text without the "C"; empty when malformed.
std::optional<QString> peekId(const QString& query)
{
    // Only one capital "C" at the end is dropped: "12C" gives "12", while "12c" goes to the digit
    // check with its letter.
    QString t = query.trimmed();
    if (t.endsWith(QLatin1Char('C')))
        t.chop(1);
    if (!DigitsId(t))
        return std::nullopt;
    return t;
}

// A place column of the row: NULL and '' (how the forms store a field left
// empty) are both no value.
std::optional<QString> placeGiven(const std::optional<QString>& value)
{
    if (!value || value->trimmed().isEmpty())
        return std::nullopt;
    // Trimming only decides whether there is a value; the text itself goes back with its blanks.
    return value;
}

QString location(const PublicProfile& p)
{
    const std::optional<QString> city = placeGiven(p.city), state = placeGiven(p.state), country = placeGiven(p.country);
    QString text;
    if (city && state)
        text = *city + QStringLiteral(", ") + *state;
    else if (city)
        text = *city;
    else if (state)
        text = *state;
    // City, state and country join as "Austin, Texas USA"; a country alone gets no leading blank.
    if (country)
        text = text.isEmpty() ? *country : text + QLatin1Char(' ') + *country;
    // Blank is markup itself, so it has to return before the escaping.
    if (text.isEmpty())
        return Blank;
    return HtmlEscape(text);
}

QString homePageLink(const std::optional<QString>& homePage)
{
    if (!homePage || homePage->isEmpty())
        return Blank;
    QString address = *homePage;
    const QString upper = address.left(8).toUpper();
    if (address.size() > 2 && !upper.startsWith(QLatin1String("HTTP://")) && !upper.startsWith(QLatin1String("HTTPS://")))
        address.prepend(QStringLiteral("http://"));
    const QString escaped = HtmlEscape(address);
    // The page the new window opens gets no hold on this one.
    return QStringLiteral("<a target=_new rel=\"noopener\" href=\"") + escaped + QStringLiteral("\">") + escaped + QStringLiteral("</A>");
}

QString loginTime(const QDateTime& when)
{
    if (!when.isValid())
        return QString();
    // A fixed locale keeps day names, month names and AM/PM in English whatever the server's own
    // locale is; 14:05 shows as "2:05 PM".
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    return us.toString(when, QStringLiteral("dddd, MMMM d, yyyy")) + QLatin1Char(' ') + us.toString(when, QStringLiteral("h:mm AP"));
}

QString connectsText(qint64 n)
{
    // Zero connects show as a blank cell, 12345 as "12,345". The post count on the same page is
    // written plainly, zero included.
    if (n == 0)
        return Blank;
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(n);
}

void sendNoSuchUser(CGI& cgi, const QString& idText)
{
    cgi.SendHeader();
    cgi.SendLine(QStringLiteral("<HTML><HEAD><TITLE>User Information Error</TITLE></HEAD><body bgcolor=#ffffff>"));
    cgi.SendLine(QStringLiteral("<font face=\"Arial,Helv\" size=\"-1\"><br><b>&nbsp;User id #") + HtmlEscape(idText.trimmed())
                 + QStringLiteral(" does not exist.<p>&nbsp;The user may have been deleted, or is anonymous.</b></font>"));
    cgi.SendPageEnd();
}

}   // namespace

void PX_UserPeek(CGI& cgi)
{
    const std::optional<QString> idText = peekId(cgi.queryString);
    if (!idText) {
        Refuse(cgi);
        return;
    }
    const std::optional<PublicProfile> found = PublicProfileOf(idText->toInt());
    if (!found) {
        sendNoSuchUser(cgi, *idText);
        return;
    }
    const PublicProfile& p = *found;
    const QString first = p.firstName.value_or(QString());
    const QString last = p.lastName.value_or(QString());
    // Logged only once the member is found, but before the template is looked up, so a missing
    // template still leaves the entry.
    QString line = QStringLiteral("peeking at user ") + first + QLatin1Char(' ') + last;
    cgi.LogActivity(line);

    const QString path = GetHTMLFile(
        cgi, cgi.showRealNames ? QStringLiteral("USER-PROFILE.HTML") : QStringLiteral("USER-PROFILE-L.HTML"), true);
    if (path.isEmpty())
        return;
    // The biography was sanitised when it was saved; rows written before
    // that, or by other programs, are sanitised here as well.
    const QString text = ReadFile(cgi, path);
    // The address is for its owner, his board's managers and the system
    // administrators; everyone else sees the profile without it.
    const bool addressShown = p.email && cgi.currentUser && MaySeeAddress(*cgi.currentUser, idText->toInt());
    cgi.SendHeader();
    // A set addressShown implies that p.email holds a value, which makes the dereference valid.
    // The biography is the one member text that keeps its markup, so it is sanitised instead of
    // escaped.
    cgi.SendLine(FillTemplate(cgi, text,
                                        {{QStringLiteral("<PX-LOGIN>"), HtmlEscape(p.login)},
                                         {QStringLiteral("<PX-NAME>"), HtmlEscape(first + QLatin1Char(' ') + last)},
                                         {QStringLiteral("<PX-FIRST>"), HtmlEscape(first)},
                                         {QStringLiteral("<PX-LAST>"), HtmlEscape(last)},
                                         {QStringLiteral("<PX-USERBIO>"), SanitisePostedHtml(p.bio.value_or(QString()))},
                                         {QStringLiteral("<PX-EMAIL>"), addressShown ? HtmlEscape(*p.email) : Blank},
                                         {QStringLiteral("<PX-LOCATION>"), location(p)},
                                         {QStringLiteral("<PX-HOMEPAGE>"), homePageLink(p.homePage)},
                                         {QStringLiteral("<PX-FIRSTLOGIN>"), loginTime(p.firstLogin)},
                                         {QStringLiteral("<PX-LASTLOGIN>"), loginTime(p.lastLogin)},
                                         {QStringLiteral("<PX-TOTALCONNECTS>"), connectsText(p.totalConnects)},
                                         {QStringLiteral("<PX-POSTS>"), QString::number(p.msgsPosted)},
                                         {QStringLiteral("<PX-USERID>"), *idText}}));
}
