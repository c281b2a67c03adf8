#pragma once
// A browser without scripts for the end-to-end tests: it keeps the cookies
// the server sets, follows the links and frames of a page and submits its
// forms as they stand, with the fields a test changes as a user would. No
// address is built by hand: every request goes where a page points.
#include "E2eSupport.h"

#include <QMap>
#include <QRegularExpression>
#include <QUrl>

namespace e2e {

// One answer: the status, the header block and the body as text, with the
// address it came from (links in it are resolved against that).
struct Page {
    int status = 0;
    QByteArray head;
    QString body;
    QString address;
};

// A form of a page: where it goes and the fields a browser would send now,
// in the page's order (a radio button or check box only when checked, a
// list's chosen options).
struct PageForm {
    QString action;
    bool post = false;
    QList<std::pair<QString, QString>> fields;
    // Every radio button and check box, checked or not: name and value.
    QList<std::pair<QString, QString>> choices;

    QString value(const QString& name) const
    {
        for (const auto& [n, v] : fields)
            if (n == name)
                return v;
        return QString();
    }
    // Types into a text field (added when the page has none of that name).
    void set(const QString& name, const QString& text)
    {
        for (auto& [n, v] : fields)
            if (n == name) {
                v = text;
                return;
            }
        fields.append({name, text});
    }
    // Clicks the radio button or check box `name` with `value`; false when
    // the form offers none. A radio button replaces the group's choice.
    bool check(const QString& name, const QString& value, bool radio)
    {
        if (!choices.contains(std::pair{name, value}))
            return false;
        if (radio)
            fields.removeIf([&](const std::pair<QString, QString>& f) { return f.first == name; });
        if (!fields.contains(std::pair{name, value}))
            fields.append({name, value});
        return true;
    }
};

inline QString decodeEntities(QString text)
{
    static const QRegularExpression numeric(QStringLiteral("&#(\\d+);"));
    QRegularExpressionMatch m;
    while ((m = numeric.match(text)).hasMatch())
        text.replace(m.capturedStart(), m.capturedLength(), QChar(m.captured(1).toInt()));
    return text.replace(QStringLiteral("&lt;"), QStringLiteral("<"))
        .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
        .replace(QStringLiteral("&quot;"), QStringLiteral("\""))
        .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
}

// The attributes of one tag's text ("input name=x checked"), names in lower
// case; a bare attribute has the value "".
inline QMap<QString, QString> attributes(const QString& tag)
{
    static const QRegularExpression attr(
        QStringLiteral("([A-Za-z_:][-A-Za-z0-9_:.]*)(?:\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s\"'>]+)))?"));
    QMap<QString, QString> out;
    const qsizetype space = tag.indexOf(QRegularExpression(QStringLiteral("\\s")));
    if (space < 0)
        return out;
    auto it = attr.globalMatch(tag.mid(space));
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString value = m.captured(2) + m.captured(3) + m.captured(4);
        out.insert(m.captured(1).toLower(), decodeEntities(value));
    }
    return out;
}

class Browser {
public:
    explicit Browser(const int& port) : m_port(port) {}

    Page open(const QString& address) { return request(QStringLiteral("GET"), resolve(address, QString()), QByteArray(), QString()); }
    // Follows an address of `from` (a link, a frame, a form's action).
    Page follow(const Page& from, const QString& address)
    {
        return request(QStringLiteral("GET"), resolve(address, from.address), QByteArray(), from.address);
    }
    Page submit(const Page& from, const PageForm& form)
    {
        QByteArray body;
        for (const auto& [name, value] : form.fields)
            body += (body.isEmpty() ? "" : "&") + QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
        const QString target = resolve(form.action, from.address);
        if (!form.post)
            return request(QStringLiteral("GET"), target.section(QLatin1Char('?'), 0, 0) + QLatin1Char('?') + QString::fromLatin1(body),
                           QByteArray(), from.address);
        return request(QStringLiteral("POST"), target, body, from.address);
    }

    // The addresses of the page's links, frames and inline frames, with the
    // text of each link ("" for a frame), scripts left out.
    static QList<std::pair<QString, QString>> links(const Page& page)
    {
        static const QRegularExpression anchor(QStringLiteral("<a\\b([^>]*)>(.*?)</a>"),
                                               QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
        static const QRegularExpression frame(QStringLiteral("<i?frame\\b[^>]*>"), QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
        QList<std::pair<QString, QString>> out;
        auto a = anchor.globalMatch(page.body);
        while (a.hasNext()) {
            const QRegularExpressionMatch m = a.next();
            const QString href = attributes(QStringLiteral("a ") + m.captured(1)).value(QStringLiteral("href"));
            if (!href.isEmpty() && !href.startsWith(QLatin1String("javascript:"), Qt::CaseInsensitive))
                out.append({href, decodeEntities(QString(m.captured(2)).remove(tags)).simplified()});
        }
        auto f = frame.globalMatch(page.body);
        while (f.hasNext()) {
            const QString src = attributes(f.next().captured(0)).value(QStringLiteral("src"));
            if (!src.isEmpty())
                out.append({src, QString()});
        }
        return out;
    }
    // The address of the first link whose text is `text` (or of the first
    // frame whose address contains `text`); "" when the page has none.
    static QString link(const Page& page, const QString& text)
    {
        for (const auto& [address, shown] : links(page))
            if (shown.isEmpty() ? address.contains(text, Qt::CaseInsensitive) : shown == text)
                return address;
        return QString();
    }

    // From a page to the one the links of these texts lead to in turn, each
    // found on the page or in one of its frames; the last page reached when
    // a link is missing (a test failure unless `expectAll` is false).
    Page walk(Page page, const QStringList& texts, bool expectAll = true)
    {
        for (const QString& text : texts) {
            QString address = link(page, text);
            for (const auto& [frame, shown] : links(page)) {
                if (!address.isEmpty())
                    break;
                if (!shown.isEmpty())
                    continue;
                const Page inner = follow(page, frame);
                address = link(inner, text);
                if (!address.isEmpty())
                    page = inner;
            }
            if (address.isEmpty()) {
                EXPECT_FALSE(expectAll) << "no link \"" << text.toStdString() << "\" on " << page.address.toStdString()
                                        << "\n"
                                        << page.body.toStdString();
                return page;
            }
            page = follow(page, address);
        }
        return page;
    }

    static QList<PageForm> forms(const Page& page)
    {
        static const QRegularExpression form(QStringLiteral("<form\\b([^>]*)>(.*?)</form>"),
                                             QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
        static const QRegularExpression control(
            QStringLiteral("<input\\b[^>]*>|<select\\b[^>]*>.*?</select>|<textarea\\b[^>]*>.*?</textarea>"),
            QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
        static const QRegularExpression option(QStringLiteral("<option\\b([^>]*)>([^<]*)"), QRegularExpression::CaseInsensitiveOption);
        QList<PageForm> out;
        auto f = form.globalMatch(page.body);
        while (f.hasNext()) {
            const QRegularExpressionMatch fm = f.next();
            const QMap<QString, QString> fa = attributes(QStringLiteral("form ") + fm.captured(1));
            PageForm pf;
            pf.action = fa.value(QStringLiteral("action"));
            pf.post = fa.value(QStringLiteral("method")).compare(QLatin1String("post"), Qt::CaseInsensitive) == 0;
            auto c = control.globalMatch(fm.captured(2));
            while (c.hasNext()) {
                const QString text = c.next().captured(0);
                const QString open = text.left(text.indexOf(QLatin1Char('>')) + 1);
                const QMap<QString, QString> a = attributes(open);
                const QString name = a.value(QStringLiteral("name"));
                if (name.isEmpty())
                    continue;
                const QString kind = open.mid(1, open.indexOf(QRegularExpression(QStringLiteral("[\\s>]"))) - 1).toLower();
                if (kind == QLatin1String("select")) {
                    QList<std::pair<QString, bool>> options;
                    auto o = option.globalMatch(text);
                    while (o.hasNext()) {
                        const QRegularExpressionMatch om = o.next();
                        const QMap<QString, QString> oa = attributes(QStringLiteral("option ") + om.captured(1));
                        options.append({oa.contains(QStringLiteral("value")) ? oa.value(QStringLiteral("value")) : om.captured(2).trimmed(),
                                        oa.contains(QStringLiteral("selected"))});
                    }
                    bool any = false;
                    for (const auto& [v, selected] : options)
                        if (selected) {
                            pf.fields.append({name, v});
                            any = true;
                        }
                    if (!any && !a.contains(QStringLiteral("multiple")) && !options.isEmpty())
                        pf.fields.append({name, options.first().first});
                } else if (kind == QLatin1String("textarea")) {
                    pf.fields.append({name, decodeEntities(text.mid(open.size(), text.lastIndexOf(QLatin1Char('<')) - open.size()))});
                } else {
                    const QString type = a.value(QStringLiteral("type"), QStringLiteral("text")).toLower();
                    if (type == QLatin1String("submit") || type == QLatin1String("button") || type == QLatin1String("reset")
                        || type == QLatin1String("image"))
                        continue;
                    const QString value = a.contains(QStringLiteral("value")) ? a.value(QStringLiteral("value"))
                                                                              : (type == QLatin1String("radio") || type == QLatin1String("checkbox") ? QStringLiteral("on") : QString());
                    if (type == QLatin1String("radio") || type == QLatin1String("checkbox")) {
                        pf.choices.append({name, value});
                        if (a.contains(QStringLiteral("checked")))
                            pf.fields.append({name, value});
                    } else {
                        pf.fields.append({name, value});
                    }
                }
            }
            out.append(pf);
        }
        return out;
    }
    // The first form whose action contains `action`; an empty form (no
    // action) when the page has none.
    static PageForm form(const Page& page, const QString& action)
    {
        for (const PageForm& f : forms(page))
            if (f.action.contains(action, Qt::CaseInsensitive))
                return f;
        return PageForm();
    }

    QMap<QString, QString> cookies;
    // The login and password a browser sends with every request once it was
    // asked for them (basic authentication); none while the login is empty.
    QString basicLogin, basicPassword;

private:
    QString origin() const { return QStringLiteral("http://127.0.0.1:") + QString::number(m_port); }

    // The path and query that `address` names, seen from the page at `base`.
    QString resolve(const QString& address, const QString& base) const
    {
        const QUrl url = QUrl(origin() + (base.isEmpty() ? QStringLiteral("/") : base)).resolved(QUrl(address));
        return url.path(QUrl::FullyEncoded) + (url.hasQuery() ? QLatin1Char('?') + url.query(QUrl::FullyEncoded) : QString());
    }

    Page request(const QString& method, const QString& target, const QByteArray& body, const QString& referer, int redirects = 0)
    {
        QByteArray head = method.toLatin1() + ' ' + target.toLatin1() + " HTTP/1.0\r\nHost: 127.0.0.1:" + QByteArray::number(m_port) + "\r\n";
        QStringList pairs;
        for (auto it = cookies.cbegin(); it != cookies.cend(); ++it)
            pairs << it.key() + QLatin1Char('=') + it.value();
        if (!pairs.isEmpty())
            head += "Cookie: " + pairs.join(QStringLiteral("; ")).toLatin1() + "\r\n";
        if (!basicLogin.isEmpty())
            head += "Authorization: Basic " + (basicLogin + QLatin1Char(':') + basicPassword).toUtf8().toBase64() + "\r\n";
        if (!referer.isEmpty())
            head += "Referer: " + (origin() + referer).toLatin1() + "\r\n";
        if (method == QLatin1String("POST"))
            head += "Origin: " + origin().toLatin1() + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\n";
        const QByteArray answer = exchange(m_port, head + "\r\n" + body);
        Page page;
        page.address = target;
        const qsizetype end = answer.indexOf("\r\n\r\n");
        page.head = end < 0 ? answer : answer.left(end);
        page.body = end < 0 ? QString() : QString::fromUtf8(answer.mid(end + 4));
        page.status = page.head.mid(9, 3).toInt();
        QString location;
        for (const QByteArray& raw : page.head.split('\n')) {
            const QByteArray line = raw.trimmed();
            if (line.toLower().startsWith("set-cookie:")) {
                const QByteArray pair = line.mid(11).split(';').first().trimmed();
                const qsizetype eq = pair.indexOf('=');
                const QString name = QString::fromLatin1(pair.left(eq)), value = QString::fromLatin1(pair.mid(eq + 1));
                if (value.isEmpty() || line.contains("01-Jan-70"))
                    cookies.remove(name);
                else
                    cookies.insert(name, value);
            } else if (line.toLower().startsWith("location:")) {
                location = QString::fromLatin1(line.mid(9).trimmed());
            }
        }
        if ((page.status == 301 || page.status == 302 || page.status == 303) && !location.isEmpty() && redirects < 5)
            return request(QStringLiteral("GET"), resolve(location, target), QByteArray(), QString(), redirects + 1);
        return page;
    }

    const int& m_port;
};

}   // namespace e2e
