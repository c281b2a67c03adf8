/*
 * Joins the lines of a script read from the resources into statements; one that cannot be opened
 * gives an empty list.
 */
#include "Schema.h"
#include <QFile>

// Resources linked in from a static library may stay unregistered without this call.
static void initSchemaResource() { Q_INIT_RESOURCE(schema); }

QStringList SchemaStatements(const QString& script)
{
    initSchemaResource();
    QFile f(QStringLiteral(":/schema/") + script);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList out;
    QString current;
    for (const QString& raw : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        QString line = raw;
        const qsizetype comment = line.indexOf(QStringLiteral("--"));
        if (comment >= 0)
            line.truncate(comment);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        if (!current.isEmpty())
            current += QLatin1Char('\n');
        current += line;
        // Only a semicolon ending a line closes a statement: "a; b;" on one line stays one entry,
        // "a; b".
        if (current.endsWith(QLatin1Char(';'))) {
            current.chop(1);
            out << current.trimmed();
            current.clear();
        }
    }
    if (!current.trimmed().isEmpty())
        out << current.trimmed();
    return out;
}
