#pragma once
#include "NamedQuery.h"

#include <QDateTime>
#include <QList>
#include <QString>

class CDatabase;
class CUser;

// The member directory of a board: its verified members by the first letter
// of the last name or login, or found by a part of a name, login or e-mail
// address, one page at a time. Each page costs one count and one query of
// that page's rows, whatever page it is.
namespace MemberDirectory {

enum class Listing {
    ByLast,        // key: the letter the last name begins with
    ByLogin,       // key: the letter the login begins with
    SearchFirst,   // key: text found anywhere in the first name
    SearchLast,
    SearchLogin,
    SearchEmail,
};

// One listed member; a Null column reads as the empty text.
struct Member {
    qint32 userId = 0;
    QString login, firstName, lastName, email, city, state, country;
    QDateTime firstLogin;
};

struct Page {
    qint64 count = 0;     // members found in all
    QList<Member> rows;   // the rows of the page asked for (none past the end)
};

// The two statements of one page on the store `server` names: the count of
// all matches and the rows from `offset` on, at most `limit`. The key is
// bound; in a search its "%", "_" and "\" match themselves. The e-mail
// search matches only the rows for which `seen` holds (a condition on the
// Users row "u", MaySeeAddressCondition; empty: every row), so that an
// address the searcher may not see changes neither the count nor a page;
// the other listings ignore it.
struct Statements {
    BoundStatement count;
    BoundStatement rows;
};
Statements StatementsOf(bool server, Listing listing, qint32 boardId, const QString& key, qint64 offset, int limit,
                        const BoundStatement& seen);

// Runs both for `searcher`, whose e-mail search finds the addresses he may
// see (MaySeeAddress) only. Throws a RuntimeError when the store cannot
// answer.
Page Find(CDatabase& db, Listing listing, qint32 boardId, const QString& key, qint64 offset, int limit,
          const CUser& searcher);

}   // namespace MemberDirectory
