#include "MessageSearch.h"
#include "Database.h"
#include "SqlConnection.h"

#include <QRegularExpression>

RecordsetPtr SearchMessages(CDatabase& db, int boardId, const QString& subjectText, const QString& confs)
{
    if (!db.hasSubjectIndex() || subjectText.size() < 3)
        return db.Query(QStringLiteral("Search"), boardId, subjectText, confs);

    QVariantList params;
    // A phrase of the upper-cased text: trigrams find it as a substring.
    params << QLatin1Char('"') + subjectText.toUpper().replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
    params << boardId << QStringLiteral("%") + EscapeLike(subjectText) + QStringLiteral("%");
    QString list;
    for (const QString& item : confs.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        bool ok = false;
        const qint64 id = item.toLongLong(&ok);
        if (!ok)
            continue;
        list += list.isEmpty() ? QStringLiteral("?") : QStringLiteral(", ?");
        params << id;
    }
    if (list.isEmpty())
        list = QStringLiteral("NULL");
    return db.OpenRecordset(
        QStringLiteral("SELECT DISTINCT m.ForumID, m.PostDate, m.Subject, m.MsgID"
                       " FROM Messages m INNER JOIN Forums f ON f.ForumID = m.ForumID"
                       " WHERE m.MsgID IN (SELECT rowid FROM MsgSearchSubject WHERE MsgSearchSubject MATCH ?)"
                       " AND f.BoardID = ? AND m.Verified <> 0"
                       " AND UPPER(m.Subject) LIKE UPPER(?) ESCAPE '\\'"
                       " AND m.ForumID IN (")
            + list + QStringLiteral(") ORDER BY m.ForumID, m.PostDate DESC, m.MsgID DESC"),
        params);
}
