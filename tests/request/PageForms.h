#pragma once
// The forms of a page as a browser sends them back, for the tests that take
// a form from the page an answer gave.
#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>

// Text of a page as a browser reads it: the entities that pages write
// turned back into their characters.
inline QString decoded(const QString& text)
{
    static const QRegularExpression entity(QStringLiteral("&(#[0-9]+|amp|lt|gt|quot);"));
    static const QHash<QString, QString> named = {{QStringLiteral("amp"), QStringLiteral("&")}, {QStringLiteral("lt"), QStringLiteral("<")}, {QStringLiteral("gt"), QStringLiteral(">")}, {QStringLiteral("quot"), QStringLiteral("\"")}};
    QString out;
    qsizetype from = 0;
    for (auto it = entity.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(from, m.capturedStart() - from);
        const QString name = m.captured(1);
        if (name.startsWith(QLatin1Char('#'))) {
            const char32_t c = name.mid(1).toUInt();
            out += QString::fromUcs4(&c, 1);
        } else {
            out += named.value(name);
        }
        from = m.capturedEnd();
    }
    return out + text.mid(from);
}

// A form of a page as a browser sends it back untouched: where it goes
// (from "/~" on, as the fixture takes a path) and its fields: inputs,
// checked radio buttons and check boxes, and text areas as a browser reads
// them (the line break right after the opening tag dropped, every line
// break sent as CR LF).
struct PageForm {
    QString path;
    QList<std::pair<QString, QString>> fields;
    QString value(const QString& name) const
    {
        for (const auto& [n, v] : fields)
            if (n == name)
                return v;
        return QStringLiteral("<none>");
    }
    void set(const QString& name, const QString& v)
    {
        for (auto& [n, old] : fields)
            if (n == name)
                old = v;
    }
};

inline PageForm pageForm(const QString& page, const QString& action)
{
    static const QRegularExpression form(QStringLiteral("<form\\b([^>]*)>(.*?)</form>"),
                                         QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression control(QStringLiteral("<input\\b([^>]*)>|<textarea\\b([^>]*)>(.*?)</textarea>|<select\\b([^>]*)>(.*?)</select>"),
                                            QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression attribute(QStringLiteral("([A-Za-z]+)(?:=\"([^\"]*)\")?"));
    const auto attributes = [](const QString& text) {
        QHash<QString, QString> out;
        for (auto it = attribute.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            out.insert(m.captured(1).toLower(), decoded(m.captured(2)));
        }
        return out;
    };
    for (auto f = form.globalMatch(page); f.hasNext();) {
        const QRegularExpressionMatch fm = f.next();
        const QString target = attributes(fm.captured(1)).value(QStringLiteral("action"));
        if (!target.contains(action))
            continue;
        PageForm out;
        out.path = target.mid(target.indexOf(QStringLiteral("/~")));
        for (auto c = control.globalMatch(fm.captured(2)); c.hasNext();) {
            const QRegularExpressionMatch m = c.next();
            if (m.capturedLength(1) > 0) {
                const QHash<QString, QString> a = attributes(m.captured(1));
                const QString type = a.value(QStringLiteral("type")).toLower();
                if ((type == QLatin1String("radio") || type == QLatin1String("checkbox")) && !a.contains(QStringLiteral("checked")))
                    continue;
                if (a.contains(QStringLiteral("name")) && type != QLatin1String("submit"))
                    out.fields.append({a.value(QStringLiteral("name")), a.value(QStringLiteral("value"))});
                continue;
            }
            if (m.capturedLength(4) > 0) {
                // A list sends its chosen options; one that may hold only
                // one sends its first when none is chosen.
                static const QRegularExpression option(QStringLiteral("<option\\b([^>]*)>([^<]*)"), QRegularExpression::CaseInsensitiveOption);
                const QString name = attributes(m.captured(4)).value(QStringLiteral("name"));
                QList<QString> chosen, all;
                for (auto o = option.globalMatch(m.captured(5)); o.hasNext();) {
                    const QRegularExpressionMatch om = o.next();
                    const QHash<QString, QString> a = attributes(om.captured(1));
                    all << (a.contains(QStringLiteral("value")) ? a.value(QStringLiteral("value")) : decoded(om.captured(2)).trimmed());
                    if (a.contains(QStringLiteral("selected")))
                        chosen << all.last();
                }
                if (chosen.isEmpty() && !all.isEmpty() && !attributes(m.captured(4)).contains(QStringLiteral("multiple")))
                    chosen << all.first();
                for (const QString& v : chosen)
                    out.fields.append({name, v});
                continue;
            }
            QString text = decoded(m.captured(3)).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
            if (text.startsWith(QLatin1Char('\n')))
                text.remove(0, 1);
            out.fields.append({attributes(m.captured(2)).value(QStringLiteral("name")), text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"))});
        }
        return out;
    }
    return PageForm{};
}
