#pragma once
// What a crawler reads from the server as a browser would: an answer split
// into its status, headers and body, and from an HTML body the links,
// frames, images, scripted addresses and forms it offers, each form with
// the fields a browser would submit untouched.
//
//     const Answer a = Answer::parse(exchange(port, request));
//     const PageScan page = PageScan::of(QString::fromUtf8(a.body));
//     for (const Form& f : page.forms) ...   // f.encoded() is its body
//
// A scan is regular expressions over the markup, not a parser: enough for
// the markup of our own templates, which a test reads, not a stranger's.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <utility>

namespace e2e {

struct Answer {
    int status = 0;   // 0: no answer at all
    QByteArray head;  // the status line and headers
    QByteArray body;

    static Answer parse(const QByteArray& raw)
    {
        Answer a;
        const qsizetype end = raw.indexOf("\r\n\r\n");
        a.head = end < 0 ? raw : raw.left(end);
        a.body = end < 0 ? QByteArray() : raw.mid(end + 4);
        const QList<QByteArray> words = a.head.left(a.head.indexOf("\r\n")).split(' ');
        if (words.size() >= 2 && words[0].startsWith("HTTP/"))
            a.status = words[1].toInt();
        return a;
    }
    // Every value of the header `name` (compared ignoring case).
    QList<QByteArray> headers(const QByteArray& name) const
    {
        QList<QByteArray> out;
        for (const QByteArray& line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                out << line.mid(colon + 1).trimmed();
        }
        return out;
    }
    QByteArray header(const QByteArray& name) const
    {
        const QList<QByteArray> all = headers(name);
        return all.isEmpty() ? QByteArray() : all.first();
    }
    // Whether the answer expires the cookie `name` (sets it empty).
    bool clearsCookie(const QByteArray& name) const
    {
        for (const QByteArray& c : headers("Set-Cookie"))
            if (c.startsWith(name + "=;") || c == name + "=")
                return true;
        return false;
    }
};

// One field as a browser submits it.
struct Field {
    QString name;
    QString value;
    QString type;   // input type ("text", "hidden", "file", ...), "select" or "textarea"
};

struct Form {
    QString method;   // upper case; "GET" when the form names none
    QString action;   // as written, entities decoded
    QString target;   // the window or frame it opens its answer in ("" for its own)
    QList<Field> fields;
    QList<Field> submits;   // the named submit buttons: a browser sends the one pressed
    QMap<QString, QStringList> multiple;   // each multiple select's option values

    // The form's body with `set` in place of the fields of those names (a
    // name given but not in the form is added), and the submit button
    // `press` (by name; empty: none named).
    QByteArray encoded(const QList<std::pair<QString, QString>>& set = {}, const QString& press = QString()) const
    {
        QList<std::pair<QString, QString>> pairs;
        QStringList overridden;
        for (const auto& [name, value] : set)
            overridden << name;
        for (const Field& f : fields)
            if (!overridden.contains(f.name) && f.type != QLatin1String("file"))
                pairs.append({f.name, f.value});
        pairs += set;
        for (const Field& s : submits)
            if (s.name == press)
                pairs.append({s.name, s.value});
        QByteArray body;
        for (const auto& [name, value] : pairs)
            body += (body.isEmpty() ? "" : "&") + QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
        return body;
    }
    bool has(const QString& name) const
    {
        for (const Field& f : fields + submits)
            if (f.name.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    }
};

struct PageScan {
    QStringList links;      // <a href>, <area href>
    QStringList linkTargets;   // the target of each of links ("" for the link's own frame)
    QStringList frames;     // <frame src>, <iframe src>
    QStringList frameNames; // the name of each of frames
    QStringList images;     // <img src>, <input type=image src>, background=
    QStringList scripted;   // window.open('...'), location = '...', meta refresh
    QList<Form> forms;

    static QString unescape(QString s)
    {
        s.replace(QLatin1String("&quot;"), QLatin1String("\""));
        s.replace(QLatin1String("&#39;"), QLatin1String("'"));
        s.replace(QLatin1String("&lt;"), QLatin1String("<"));
        s.replace(QLatin1String("&gt;"), QLatin1String(">"));
        s.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
        s.replace(QLatin1String("&amp;"), QLatin1String("&"));
        return s;
    }
    // The attributes of a tag, names in lower case, values unescaped; a
    // name without a value maps to itself ("checked").
    static QList<std::pair<QString, QString>> attributes(const QString& text)
    {
        static const QRegularExpression attr(QStringLiteral(R"re(([A-Za-z_:][-\w:.]*)\s*(?:=\s*("[^"]*"|'[^']*'|[^\s"'>]+))?)re"));
        QList<std::pair<QString, QString>> out;
        for (auto it = attr.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            QString value = m.captured(2);
            if (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('\'')))
                value = value.mid(1, value.size() - 2);
            const QString name = m.captured(1).toLower();
            out.append({name, m.capturedLength(2) > 0 ? unescape(value) : name});
        }
        return out;
    }
    static QString attribute(const QList<std::pair<QString, QString>>& attrs, const char* name, bool* present = nullptr)
    {
        for (const auto& [n, v] : attrs)
            if (n == QLatin1String(name)) {
                if (present)
                    *present = true;
                return v;
            }
        if (present)
            *present = false;
        return QString();
    }

    static PageScan of(const QString& html)
    {
        PageScan page;
        static const QRegularExpression tag(QStringLiteral(R"re(<(/?)([A-Za-z]+)\b([^>]*)>)re"));
        Form* form = nullptr;
        Form outside;   // fields of no form are dropped
        QString baseTarget;
        QString selectName;
        bool selectMultiple = false;
        bool selectChosen = false;
        QString firstOption;
        bool selectHasOptions = false;
        auto closeSelect = [&] {
            if (!selectName.isEmpty() && !selectMultiple && !selectChosen && selectHasOptions)
                (form ? form : &outside)->fields.append({selectName, firstOption, QStringLiteral("select")});
            selectName.clear();
        };
        for (auto it = tag.globalMatch(html); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            const bool closing = !m.captured(1).isEmpty();
            const QString name = m.captured(2).toLower();
            const auto attrs = attributes(m.captured(3));
            Form* into = form ? form : &outside;
            if (closing) {
                if (name == QLatin1String("form"))
                    form = nullptr;
                else if (name == QLatin1String("select"))
                    closeSelect();
                continue;
            }
            if (name == QLatin1String("a") || name == QLatin1String("area")) {
                // A value-less "href" is a tag that something else broke.
                const QString href = attribute(attrs, "href");
                if (href != QLatin1String("href")) {
                    page.links << href;
                    page.linkTargets << attribute(attrs, "target");
                }
            } else if (name == QLatin1String("base")) {
                baseTarget = attribute(attrs, "target");
            } else if (name == QLatin1String("frame") || name == QLatin1String("iframe")) {
                page.frames << attribute(attrs, "src");
                page.frameNames << attribute(attrs, "name");
            } else if (name == QLatin1String("img")) {
                page.images << attribute(attrs, "src");
            } else if (name == QLatin1String("meta")) {
                static const QRegularExpression refresh(QStringLiteral(R"re(url\s*=\s*['"]?([^'"]+))re"),
                                                        QRegularExpression::CaseInsensitiveOption);
                if (attribute(attrs, "http-equiv").compare(QLatin1String("refresh"), Qt::CaseInsensitive) == 0) {
                    const QRegularExpressionMatch r = refresh.match(attribute(attrs, "content"));
                    if (r.hasMatch())
                        page.scripted << r.captured(1).trimmed();
                }
            } else if (name == QLatin1String("form")) {
                page.forms.append(Form{attribute(attrs, "method").toUpper(), attribute(attrs, "action"), attribute(attrs, "target"), {}, {}, {}});
                if (page.forms.last().method.isEmpty())
                    page.forms.last().method = QStringLiteral("GET");
                form = &page.forms.last();
            } else if (name == QLatin1String("input")) {
                const QString type = attribute(attrs, "type").toLower();
                const QString fieldName = attribute(attrs, "name");
                bool hasValue = false;
                QString value = attribute(attrs, "value", &hasValue);
                bool checked = false;
                attribute(attrs, "checked", &checked);
                if (type == QLatin1String("image"))
                    page.images << attribute(attrs, "src");
                if (fieldName.isEmpty())
                    continue;
                if (type == QLatin1String("submit") || type == QLatin1String("image")) {
                    into->submits.append({fieldName, value, type});
                } else if (type == QLatin1String("checkbox") || type == QLatin1String("radio")) {
                    if (checked)
                        into->fields.append({fieldName, hasValue ? value : QStringLiteral("on"), type});
                } else if (type != QLatin1String("button") && type != QLatin1String("reset")) {
                    into->fields.append({fieldName, value, type.isEmpty() ? QStringLiteral("text") : type});
                }
            } else if (name == QLatin1String("select")) {
                closeSelect();
                selectName = attribute(attrs, "name");
                attribute(attrs, "multiple", &selectMultiple);
                selectChosen = false;
                selectHasOptions = false;
            } else if (name == QLatin1String("option") && !selectName.isEmpty()) {
                bool hasValue = false;
                QString value = attribute(attrs, "value", &hasValue);
                if (!hasValue) {
                    const qsizetype from = m.capturedEnd(0);
                    value = unescape(html.mid(from, html.indexOf(QLatin1Char('<'), from) - from)).trimmed();
                }
                bool selected = false;
                attribute(attrs, "selected", &selected);
                if (!selectHasOptions)
                    firstOption = value;
                if (selectMultiple)
                    into->multiple[selectName] << value;
                selectHasOptions = true;
                if (selected && (selectMultiple || !selectChosen)) {
                    into->fields.append({selectName, value, QStringLiteral("select")});
                    selectChosen = true;
                }
            } else if (name == QLatin1String("textarea")) {
                const qsizetype from = m.capturedEnd(0);
                const qsizetype to = html.indexOf(QLatin1String("</textarea"), from, Qt::CaseInsensitive);
                into->fields.append({attribute(attrs, "name"), unescape(html.mid(from, to < 0 ? 0 : to - from)), QStringLiteral("textarea")});
            }
        }
        closeSelect();
        // A <base target> is the target of every link and form without one.
        for (QString& t : page.linkTargets)
            if (t.isEmpty())
                t = baseTarget;
        for (Form& f : page.forms)
            if (f.target.isEmpty())
                f.target = baseTarget;
        // Addresses that scripts open or go to.
        static const QRegularExpression script(QStringLiteral(R"re((?:window\.open\s*\(|location(?:\.href)?\s*=)\s*['"]([^'"]+)['"])re"));
        for (auto it = script.globalMatch(html); it.hasNext();)
            page.scripted << unescape(it.next().captured(1));
        return page;
    }
};

}   // namespace e2e
