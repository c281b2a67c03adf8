/*
 * Builds a table from file extension to content type and answers lookups from it. Setting the text
 * starts again from the built-in entries and lays the parsed ones over them; lookups then read the
 * finished table. Both sides lower-case the extension, which is what makes the keys match.
 */
#include "ContentTypes.h"

namespace pxweb {
namespace {

const QHash<QString, QString>& builtinContentTypes()
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("html"), QStringLiteral("text/html")},
        {QStringLiteral("htm"), QStringLiteral("text/html")},
        {QStringLiteral("gif"), QStringLiteral("image/gif")},
        {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("png"), QStringLiteral("image/png")},
        {QStringLiteral("css"), QStringLiteral("text/css")},
        {QStringLiteral("js"), QStringLiteral("application/javascript")},
        {QStringLiteral("txt"), QStringLiteral("text/plain")},
        {QStringLiteral("zip"), QStringLiteral("application/zip")},
        {QStringLiteral("wav"), QStringLiteral("audio/wav")},
        {QStringLiteral("class"), QStringLiteral("application/java-vm")},
        {QStringLiteral("svg"), QStringLiteral("image/svg+xml")},
    };
    return table;
}

}   // namespace

void ContentTypes::setText(const QString& text)
{
    m_text = text;
    // Starting from the built-ins drops overrides of an earlier text. The copy detaches on the
    // first insert, so the shared static table keeps its own entries.
    m_table = builtinContentTypes();
    QString t = text;
    t.replace(QLatin1Char(','), QLatin1Char(';'));
    for (const QString& entry : t.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const int eq = entry.indexOf(QLatin1Char('='));
        // Skips entries without "=" (-1) and those with nothing before it (0).
        if (eq <= 0)
            continue;
        QString ext = entry.left(eq).trimmed().toLower();
        while (ext.startsWith(QLatin1Char('.')))
            ext.remove(0, 1);
        QString type = entry.mid(eq + 1).trimmed();
        // trimmed() clears only the ends; this also takes line breaks from inside the value.
        type.remove(QLatin1Char('\r'));
        type.remove(QLatin1Char('\n'));
        if (!ext.isEmpty() && !type.isEmpty())
            m_table.insert(ext, type);
    }
}

QString ContentTypes::typeFor(const QString& fileName) const
{
    const QString base = fileName.section(QLatin1Char('/'), -1);
    const int dot = base.lastIndexOf(QLatin1Char('.'));
    // With a dot, only the last part counts: "a.tar.GZ" looks up "gz".
    if (dot < 0)
        return QStringLiteral("application/octet-stream");
    return m_table.value(base.mid(dot + 1).toLower(), QStringLiteral("application/octet-stream"));
}

}   // namespace pxweb
