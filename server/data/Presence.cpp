/*
 * Runs two named queries and turns their rows into MemberLogin values through one shared row
 * reader, so both results must carry the same column names. A query that yields no record set
 * throws, while one without rows gives an empty list or nullopt. LocationText works on plain
 * strings and needs no database.
 */
#include "Presence.h"

#include "Database.h"
#include "Recordset.h"
#include "common/RuntimeError.h"

namespace Presence {

namespace {

QString text(const CRecordset& rs, const QString& column)
{
    const QVariant v = rs.Field(column);
    return v.isNull() ? QString() : v.toString();
}

MemberLogin rowOf(const CRecordset& rs)
{
    MemberLogin m;
    m.userId = rs.Field(QStringLiteral("UserID")).toInt();
    m.login = text(rs, QStringLiteral("Name"));
    m.firstName = text(rs, QStringLiteral("FirstName"));
    m.lastName = text(rs, QStringLiteral("LastName"));
    m.city = text(rs, QStringLiteral("City"));
    m.state = text(rs, QStringLiteral("State"));
    m.country = text(rs, QStringLiteral("Country"));
    // A NULL date becomes an invalid QDateTime, not an error.
    m.lastLogin = rs.Field(QStringLiteral("LastLogin")).toDateTime();
    m.firstLogin = rs.Field(QStringLiteral("FirstLogin")).toDateTime();
    return m;
}

}   // namespace

QList<MemberLogin> LoginsToday(qint32 boardId)
{
    RecordsetPtr rs = TheDatabase().Query(QStringLiteral("LoginsToday"), boardId);
    if (!rs)
        throw RuntimeError(ErrNo::DbEngine, QStringLiteral("The logins of today could not be read"));
    QList<MemberLogin> out;
    for (; !rs->eof(); rs->MoveNext())
        out << rowOf(*rs);
    return out;
}

std::optional<MemberLogin> UserById(qint32 userId)
{
    RecordsetPtr rs = TheDatabase().Query(QStringLiteral("GetUserById"), userId);
    if (!rs)
        throw RuntimeError(ErrNo::DbEngine, QStringLiteral("The user could not be read"));
    if (rs->eof())
        return std::nullopt;
    return rowOf(*rs);
}

QString LocationText(const QString& city, const QString& state, const QString& country)
{
    QString out = city;
    if (!city.isEmpty())
        out += QLatin1Char(',');
    if (!state.isEmpty())
        out += QLatin1Char(' ') + state;
    if (!country.isEmpty())
        out += QLatin1Char(' ') + country;
    // Without a city the text starts with a blank, which goes here.
    out = out.trimmed();
    // A city alone leaves its comma behind: "Oslo," becomes "Oslo", while "Oslo" with country
    // "Norway" stays "Oslo, Norway".
    if (out.endsWith(QLatin1Char(',')))
        out.chop(1);
    return out.isEmpty() ? QStringLiteral("Unknown") : out;
}

}   // namespace Presence
