#include "Users.h"
#include "common/PercentDecoding.h"
#include "common/KeyedCollection.h"
#include "common/Html.h"
#include "common/Text.h"
#include "common/TextFiles.h"
#include "server/data/Accounts.h"
#include "server/data/Database.h"
#include "server/data/MemberDirectory.h"
#include "server/data/User.h"
#include "server/request/CGI.h"
#include "server/request/CGIFramework.h"
#include "server/request/Templates.h"
#include "server/settings/Settings.h"

#include <QDate>
#include <QLocale>
#include <QUrl>

using MemberDirectory::Listing;

namespace {

constexpr int PageSize = 25;

// What the query string of a directory link says. Links carry
// "letter&f=index&w=shown" (a list) or
// "A&s=index&n=field&q=key&w=shown" (a search), every value percent-encoded
// and read by its name.
struct DirectoryQuery {
    QString letter = QStringLiteral("A");
    bool listLink = false;
    bool searchLink = false;
    qint64 pageIndex = 0;
    qint64 shownPage = 0;
    QString field, key;
    bool haveField = false, haveKey = false;
};

QString decoded(const QString& value)
{
    return PercentDecoded(value.toUtf8(), PercentReading::Escapes);
}

QString encoded(const QString& value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// A page number: digits only; an empty value is 0.
std::optional<qint64> pageNumber(const QString& value)
{
    if (value.isEmpty())
        return 0;
    if (value.size() > 9)
        return std::nullopt;
    for (const QChar c : value)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    return value.toLongLong();
}

// Empty when a page number is malformed.
std::optional<DirectoryQuery> readQuery(const QString& query)
{
    DirectoryQuery q;
    if (query.isEmpty())
        return q;
    const qsizetype amp = query.indexOf(QLatin1Char('&'));
    q.letter = decoded(amp < 0 ? query : query.left(amp));
    if (amp < 0)
        return q;
    QMap<QString, QString> values;
    for (const QString& pair : query.mid(amp + 1).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        const QString name = (eq < 0 ? pair : pair.left(eq)).toLower();
        if (!values.contains(name))
            values.insert(name, eq < 0 ? QString() : decoded(pair.mid(eq + 1)));
    }
    q.listLink = values.contains(QStringLiteral("f"));
    q.searchLink = !q.listLink && values.contains(QStringLiteral("s"));
    if (!q.listLink && !q.searchLink)
        return q;
    const std::optional<qint64> index = pageNumber(values.value(q.listLink ? QStringLiteral("f") : QStringLiteral("s")));
    const std::optional<qint64> shown = pageNumber(values.value(QStringLiteral("w")));
    if (!index || !shown)
        return std::nullopt;
    q.pageIndex = *index;
    q.shownPage = *shown;
    if (q.searchLink) {
        q.haveField = values.contains(QStringLiteral("n"));
        q.field = values.value(QStringLiteral("n"));
        q.haveKey = values.contains(QStringLiteral("q"));
        q.key = values.value(QStringLiteral("q"));
    }
    return q;
}

QString newMark()
{
    return QStringLiteral("<img border=0 src=\"") + HtmlEscape(ImagePath) + QStringLiteral("new.gif\" alt=\"New!\">");
}

// The value of a row tag; an empty column shows as "&nbsp".
QString placeText(const QString& value)
{
    return value.isEmpty() ? QStringLiteral("&nbsp") : HtmlEscape(value);
}

QString formatted(qint64 n)
{
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(n);
}

// The text of the "html" attribute of the first `tag` ("<PX-NEXT"), which
// then reads `tag` + ">" and is renamed `placeholder`.
QString takeLinkText(QString& text, const QString& tag, const QString& placeholder)
{
    KeyedCollection<QString> attributes;
    ParseTag(text, tag, attributes);
    QString link;
    if (const QString* html = attributes.find(QStringLiteral("html")))
        link = QString(*html).replace(QLatin1Char('\''), QLatin1Char('"'));
    ReplaceStr(text, tag + QLatin1Char('>'), placeholder);
    return link;
}

// Cuts every `name` block with its content; removes the tags of `keep`.
void chooseBlocks(QString& text, const QString& cut, const QString& keep)
{
    CutBlocks(text, QLatin1Char('<') + cut + QLatin1Char('>'), QStringLiteral("</") + cut + QLatin1Char('>'));
    ReplaceStr(text, QLatin1Char('<') + keep + QLatin1Char('>'), QString());
    ReplaceStr(text, QStringLiteral("</") + keep + QLatin1Char('>'), QString());
}

// What the page lists: the letter's members or a search's.
struct DirectoryMode {
    QString field;      // the search field as asked for
    QString linkWord;   // the path word of the next link
    bool emailMode = false;
    Listing listing = Listing::ByLogin;
    QString key;
};

// The mode of the page. A search starts over at "A": `q.letter` is reset.
// `formName` and `formKey` are the search form's NAME and SEARCHKEY.
DirectoryMode chooseMode(DirectoryQuery& q, bool searching, bool realNames, const QString& formName,
                         const QString& formKey)
{
    DirectoryMode mode;
    mode.listing = realNames ? Listing::ByLast : Listing::ByLogin;
    mode.key = q.letter;
    if (!searching) {
        mode.linkWord = realNames ? QStringLiteral("Last") : QStringLiteral("Login");
        return mode;
    }
    const QString field = q.haveField ? q.field.toLower() : formName;
    mode.field = field;
    if (field == QLatin1String("first"))
        mode.listing = Listing::SearchFirst;
    else if (field == QLatin1String("login"))
        mode.listing = Listing::SearchLogin;
    else if (field == QLatin1String("email"))
        mode.listing = Listing::SearchEmail, mode.emailMode = true;
    else
        mode.listing = Listing::SearchLast;
    mode.key = q.haveKey ? q.key : formKey;
    mode.linkWord = mode.listing == Listing::SearchLast && field != QLatin1String("last") ? QStringLiteral("last") : field;
    q.letter = QStringLiteral("A");
    return mode;
}

// The radio buttons of the search form, and its e-mail blocks.
void markSearchForm(QString& text, const QString& field, bool realNames, bool emailMode)
{
    QString chk1 = QStringLiteral("checked"), chk2, chk3;
    bool setChk3 = true;
    if (field == QLatin1String("last")) {
        chk1.clear();
        chk2 = QStringLiteral("checked");
    } else if (field == QLatin1String("login")) {
        setChk3 = false;
    } else if (field == QLatin1String("email")) {
        chk1.clear();
        if (realNames) {
            chk3 = QStringLiteral("checked");
        } else {
            chk2 = QStringLiteral("checked");
            setChk3 = false;
        }
    }
    ReplaceStr(text, QStringLiteral("<px-chk1>"), chk1);
    ReplaceStr(text, QStringLiteral("<px-chk2>"), chk2);
    if (setChk3)
        ReplaceStr(text, QStringLiteral("<px-chk3>"), chk3);

    if (emailMode)
        chooseBlocks(text, QStringLiteral("emailsearch0"), QStringLiteral("emailsearch1"));
    else
        chooseBlocks(text, QStringLiteral("emailsearch1"), QStringLiteral("emailsearch0"));
}

// The markers of a row, in the order of memberValues.
QStringList rowMarkers(bool emailMode, bool realNames)
{
    QStringList markers;
    if (emailMode) {
        markers << QStringLiteral("<LOOP-EMAIL>");
        if (!realNames)
            markers << QStringLiteral("<LOOP-NAME>");
    } else if (realNames) {
        markers << QStringLiteral("<LOOP-FIRST>") << QStringLiteral("<LOOP-LAST>");
    } else {
        markers << QStringLiteral("<LOOP-NAME>");
    }
    markers << QStringLiteral("<LOOP-USERID>") << QStringLiteral("<LOOP-CITY>") << QStringLiteral("<LOOP-STATE>")
            << QStringLiteral("<LOOP-COUNTRY>");
    return markers;
}

// A member's values for the row's markers, escaped; `mark` follows the name.
QStringList memberValues(const MemberDirectory::Member& m, bool emailMode, bool realNames, const QString& mark)
{
    QStringList values;
    if (emailMode) {
        values << HtmlEscape(m.email);
        if (!realNames)
            values << HtmlEscape(m.login);
    } else if (realNames) {
        values << HtmlEscape(m.firstName) << HtmlEscape(m.lastName) + mark;
    } else {
        values << HtmlEscape(m.login) + mark;
    }
    values << QString::number(m.userId) << placeText(m.city) << placeText(m.state) << placeText(m.country);
    return values;
}

// The rows of the members found. Every value goes in after the expansion
// (TemplateRow), so that nothing a member typed is ever read as a tag or a
// path.
QString memberRows(CGI& cgi, const QString& rowText, const MemberDirectory::Page& found, CUser& me,
                   bool addressReader, bool emailMode, bool realNames)
{
    if (found.count == 0)
        return QStringLiteral("<tr><td><font face=\"Arial,Helv\" size=\"-1\">No users found.</font></td></tr>");
    const QStringList markers = rowMarkers(emailMode, realNames);
    const TemplateRow row(cgi, rowText, markers);
    QString unmanagedText = rowText;
    CutBlocks(unmanagedText, QStringLiteral("<manager>"), QStringLiteral("</manager>"));
    const TemplateRow unmanagedRow(cgi, unmanagedText, markers);
    const QDate today = QDate::currentDate();
    QStringList lines;
    for (const MemberDirectory::Member& m : found.rows) {
        // A manager sees the addresses, and the edit links, of the members
        // he may manage only. The e-mail search has found only those
        // already; a row the rules see otherwise is left out all the same.
        const bool managed = me.isSysAdmin || (addressReader && MaySeeAddress(me, m.userId));
        if (emailMode && !managed)
            continue;
        const bool isNew = m.firstLogin.isValid() && m.firstLogin.date() == today;
        const QString mark = isNew ? QStringLiteral(" ") + newMark() : QString();
        lines << (managed ? row : unmanagedRow).fill(memberValues(m, emailMode, realNames, mark));
    }
    return lines.join(QStringLiteral("\r\n"));
}

// The address of the next page: a search link when a search field was
// asked for or the search form sent, a list link otherwise.
QString nextPageAddress(const DirectoryQuery& q, const DirectoryMode& mode, bool formNamePresent)
{
    if (!mode.field.isEmpty() || formNamePresent)
        return encoded(mode.linkWord) + QStringLiteral("?") + encoded(q.letter) + QStringLiteral("&s=")
            + QString::number(q.pageIndex + 1) + QStringLiteral("&n=") + encoded(mode.field) + QStringLiteral("&q=")
            + encoded(mode.key) + QStringLiteral("&w=") + QString::number(q.shownPage + 1);
    return encoded(mode.linkWord) + QStringLiteral("?") + encoded(q.letter) + QStringLiteral("&f=")
        + QString::number(q.pageIndex + 1) + QStringLiteral("&w=") + QString::number(q.shownPage + 1);
}

// The page's counts, letter, next links and rows put in after the expansion.
QString filledDirectory(CGI& cgi, const QString& text, const DirectoryQuery& q, const MemberDirectory::Page& found,
                        const QString& next1, const QString& next2, const QString& rows)
{
    const qint64 first = found.count == 0 ? 0 : q.shownPage * PageSize + 1;
    const qint64 last = found.count == 0 ? 0 : std::min(found.count, q.shownPage * PageSize + PageSize);
    return FillTemplate(
        cgi, text,
        {{QStringLiteral("<PX-COUNT>"), found.count == 0 ? QStringLiteral("0") : formatted(found.count)},
         {QStringLiteral("<PX-ALPHA>"), HtmlEscape(q.letter)},
         {QStringLiteral("<PX-BEGIN>"), found.count == 0 ? QStringLiteral("0") : formatted(first)},
         {QStringLiteral("<PX-END>"), found.count == 0 ? QStringLiteral("0") : formatted(last)},
         {QStringLiteral("<T1>"), next1},
         {QStringLiteral("<T1A>"), next2},
         {QStringLiteral("<REPLACE>"), rows}});
}

}   // namespace

void PX_UserSearch(CGI& cgi, const QString& stateWord)
{
    if (cgi.authMode == 2 || !cgi.currentUser) {
        Refuse(cgi);
        return;
    }
    const std::optional<DirectoryQuery> parsed = readQuery(cgi.queryString);
    if (!parsed) {
        Refuse(cgi);
        return;
    }
    DirectoryQuery q = *parsed;
    const bool realNames = cgi.showRealNames;
    const QString formName = GetFormField(cgi, QStringLiteral("NAME"));
    const bool formNamePresent = FormFieldPresent(cgi, QStringLiteral("NAME"));
    const bool searching = stateWord.toUpper() == QLatin1String("SEARCH") || q.searchLink;
    const DirectoryMode mode = chooseMode(q, searching, realNames, formName,
                                          searching && !q.haveKey ? GetFormField(cgi, QStringLiteral("SEARCHKEY")) : QString());

    // The e-mail search is for those who may see addresses: the system
    // administrators and the board's managers.
    CUser& me = *cgi.currentUser;
    const bool addressReader = me.isSysAdmin || (me.userId > 0 && !cgi.isGuest && me.isManager);
    if (mode.emailMode && !addressReader) {
        Refuse(cgi);
        return;
    }

    const bool firstVisit = formName.isEmpty() && cgi.queryString.isEmpty();
    MemberDirectory::Page found;
    if (!firstVisit)
        found = MemberDirectory::Find(TheDatabase(), mode.listing, cgi.currentUser->boardId, mode.key,
                                      q.pageIndex * PageSize, PageSize, me);

    cgi.SendHeader();
    const QString path = GetHTMLFile(cgi, realNames ? QStringLiteral("UserList.HTML") : QStringLiteral("UserList-l.HTML"), true);
    if (path.isEmpty())
        return;
    QString text = ReadFile(cgi, path);
    markSearchForm(text, mode.field, realNames, mode.emailMode);
    const QString rowText = TakeLoopRow(text);
    const QString linkText1 = takeLinkText(text, QStringLiteral("<PX-NEXT"), QStringLiteral("<T1>"));
    const QString linkText2 = takeLinkText(text, QStringLiteral("<PX-NEXT2"), QStringLiteral("<T1A>"));
    const bool nothingAsked = firstVisit && found.count == 0;
    if (nothingAsked) {
        CutBlocks(text, QStringLiteral("<nosearch>"), QStringLiteral("</nosearch>"));
    } else {
        ReplaceStr(text, QStringLiteral("<nosearch>"), QString());
        ReplaceStr(text, QStringLiteral("</nosearch>"), QString());
    }

    QString rows;
    bool more = false;
    if (!nothingAsked) {
        rows = memberRows(cgi, rowText, found, me, addressReader, mode.emailMode, realNames);
        more = found.count != 0 && found.rows.size() == PageSize && found.count > (q.pageIndex + 1) * PageSize;
    }
    QString next1, next2;
    if (more) {
        const QString address = nextPageAddress(q, mode, formNamePresent);
        for (auto [link, out] : {std::pair{&linkText1, &next1}, std::pair{&linkText2, &next2}})
            *out = TemplateRow(cgi, *link, {QStringLiteral("<PX-START>"), QStringLiteral("<PX-AMOUNT>")})
                       .fill({HtmlEscape(address), QString::number(PageSize)});
    }
    cgi.SendLine(filledDirectory(cgi, text, q, found, next1, next2, rows));
}
