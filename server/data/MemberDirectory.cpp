/*
 * Builds and runs the two statements behind one page of a member list. StatementsOf takes the
 * named query of the listing, binds the board and the key, and cuts the text into condition and
 * order, from which it makes a count and a limited row query that share the same condition. Find
 * runs the count first and reads rows only when the page can have some. For the e-mail search it
 * also adds the condition on which addresses the searcher may see, so both statements obey it.
 */
#include "MemberDirectory.h"

#include "Accounts.h"
#include "Database.h"
#include "Recordset.h"
#include "SqlConnection.h"
#include "common/RuntimeError.h"

namespace MemberDirectory {

namespace {

const char* queryName(Listing listing)
{
    switch (listing) {
    case Listing::ByLast: return "ListUsersByLast";
    case Listing::ByLogin: return "ListUsersByLogin";
    case Listing::SearchFirst: return "ListUsersBySearchFirst";
    case Listing::SearchLast: return "ListUsersBySearchLast";
    case Listing::SearchLogin: return "ListUsersBySearchLogin";
    case Listing::SearchEmail: return "ListUsersBySearchEmail";
    }
    return "ListUsersByLast";
}

bool isSearch(Listing listing) { return listing != Listing::ByLast && listing != Listing::ByLogin; }

// Column names missing from the record set read as empty text, just as Null does.
QString text(const CRecordset& rs, const char* column)
{
    const QString name = QString::fromLatin1(column);
    if (!rs.HasField(name))
        return QString();
    const QVariant v = rs.Field(name);
    return v.isNull() ? QString() : v.toString();
}

}   // namespace

Statements StatementsOf(bool server, Listing listing, qint32 boardId, const QString& key, qint64 offset, int limit,
                        const BoundStatement& seen)
{
    const NamedQuery* query = FindNamedQuery(QString::fromLatin1(queryName(listing)));
    if (!query)
        throw RuntimeError(ErrNo::DbEngine, QStringLiteral("The member list query is missing"));
    // Searching for "an" binds "%an%", which also finds "Hanna"; a letter listing binds the key as
    // it is.
    const QString bound = isSearch(listing) ? QStringLiteral("%") + EscapeLike(key) + QStringLiteral("%") : key;
    const BoundStatement all = BindNamedQuery(*query, server, {boardId, bound});

    // The statement as its WHERE and its ORDER BY: the count needs no order,
    // and the e-mail search's condition goes between the two.
    const qsizetype order = all.sql.lastIndexOf(QStringLiteral(" ORDER BY "), -1, Qt::CaseInsensitive);
    QString where = order < 0 ? all.sql : all.sql.left(order);
    const QString orderBy = order < 0 ? QString() : all.sql.mid(order);
    QVariantList params = all.params;
    // The text appended here continues the query's WHERE clause, which must therefore stand last
    // before the ORDER BY. Placeholders are filled by position: the query's own values, then those
    // of this condition, then limit and offset.
    if (listing == Listing::SearchEmail && !seen.sql.isEmpty()) {
        where += QStringLiteral(" AND (") + seen.sql + QLatin1Char(')');
        params += seen.params;
    }

    Statements out;
    out.count.sql = QStringLiteral("SELECT COUNT(*) AS nCount FROM (") + where + QStringLiteral(") m");
    out.count.params = params;
    out.rows.sql = where + orderBy + QStringLiteral(" LIMIT ? OFFSET ?");
    out.rows.params = params;
    // Negative numbers are raised to 0: a limit of -1 gives no rows and an offset of -5 starts at
    // the first row.
    out.rows.params << qint64(std::max(0, limit)) << std::max<qint64>(0, offset);
    return out;
}

Page Find(CDatabase& db, Listing listing, qint32 boardId, const QString& key, qint64 offset, int limit,
          const CUser& searcher)
{
    const BoundStatement seen = listing == Listing::SearchEmail ? MaySeeAddressCondition(searcher) : BoundStatement{};
    const Statements st = StatementsOf(db.isODBC, listing, boardId, key, offset, limit, seen);
    Page page;
    RecordsetPtr count = db.OpenRecordset(st.count.sql, st.count.params);
    if (!count || count->eof())
        throw RuntimeError(ErrNo::DbEngine, QStringLiteral("The members could not be counted"));
    page.count = count->Field(0).toLongLong();
    // With 40 members found, an offset of 40 or more skips the row query; the caller still gets
    // the count.
    if (page.count <= offset || limit <= 0)
        return page;
    RecordsetPtr rs = db.OpenRecordset(st.rows.sql, st.rows.params);
    if (!rs)
        throw RuntimeError(ErrNo::DbEngine, QStringLiteral("The members could not be read"));
    for (; !rs->eof(); rs->MoveNext()) {
        Member m;
        m.userId = rs->Field(QStringLiteral("UserID")).toInt();
        m.login = text(*rs, "Name");
        m.firstName = text(*rs, "FirstName");
        m.lastName = text(*rs, "LastName");
        m.email = text(*rs, "Email");
        m.city = text(*rs, "City");
        m.state = text(*rs, "State");
        m.country = text(*rs, "Country");
        m.firstLogin = rs->Field(QStringLiteral("FirstLogin")).toDateTime();
        page.rows << m;
    }
    return page;
}

}   // namespace MemberDirectory
