#pragma once
#include <QString>
#include <QStringList>
#include <QVariant>
#include <vector>

// A read query that callers know by name. Its text names its arguments by
// placeholder tokens written bare in the statement (pBoardId, pUser, ...);
// binding turns every token into a bound parameter, so no argument ever
// becomes part of the SQL text.
//
// Token kinds:
//   pBoardId, pForumId, pUserId, pMsgId     a whole number, parsed strictly
//   pUser, pName, pLogin, pAlpha, pSearch   text (pSearch: a LIKE pattern of the caller's)
//   pDate                                    a date and time
//   pSubjSearch                              text to find anywhere: bound as '%' + text + '%'
//                                            with the LIKE wildcards of the text escaped (ESCAPE '\')
//   pConfs                                   a list of conference ids " 1 2 3 ": expands to ?, ?, ?
//                                            (to NULL when empty, so IN (...) selects nothing)
//   pTodayStart, pTodayEnd                   no argument: local midnight today and tomorrow
struct NamedQuery {
    QString name;         // as callers write it; matched ignoring case
    QString embedded;     // the text for the embedded (SQLite) store
    QString server;       // the text for the ODBC (PostgreSQL) store; empty: same as embedded
    QStringList tokens;   // the tokens that q1, q2, q3, q4 fill, in that order
    QString table;        // base table whose rows the record set may write back (optional)
    QString key;          // its key column, selected by the statement
};

// The fixed table of named queries.
const std::vector<NamedQuery>& NamedQueries();
// The query of that name (letter case ignored), or null.
const NamedQuery* FindNamedQuery(const QString& name);

struct BoundStatement {
    QString sql;
    QVariantList params;
};
// The statement of `query` for the chosen store with its arguments bound.
// Throws RuntimeError 13 for an argument that does not fit its token and
// 449 for a missing one.
BoundStatement BindNamedQuery(const NamedQuery& query, bool server, const QVariantList& args);
