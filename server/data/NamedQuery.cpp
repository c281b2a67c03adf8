/*
 * Finds a named query and turns its text into a statement with "?" marks and a matching parameter
 * list. BindNamedQuery walks the text once, left to right, and lets kindOf decide how each token's
 * argument is checked and bound. Values go only into the parameters, so a token-like word inside
 * an argument is never expanded. An argument that does not fit throws before any statement is
 * returned.
 */
#include "NamedQuery.h"
#include "SqlConnection.h"
#include "common/RuntimeError.h"

#include <QDateTime>
#include <QHash>
#include <QRegularExpression>

#include <climits>
#include <cmath>
#include <optional>

namespace {

// Decides the check and the binding of a token's argument; the two Today kinds take no argument.
enum class TokenKind { Id,
                       Text,
                       Date,
                       Contains,
                       IdList,
                       TodayStart,
                       TodayEnd };

// Nothing for a word that is no token, which BindNamedQuery then leaves in the SQL as it stands.
std::optional<TokenKind> kindOf(const QString& token)
{
    static const QHash<QString, TokenKind> kinds = {
        {QStringLiteral("pboardid"), TokenKind::Id},
        {QStringLiteral("pforumid"), TokenKind::Id},
        {QStringLiteral("puserid"), TokenKind::Id},
        {QStringLiteral("pmsgid"), TokenKind::Id},
        {QStringLiteral("puser"), TokenKind::Text},
        {QStringLiteral("pname"), TokenKind::Text},
        {QStringLiteral("plogin"), TokenKind::Text},
        {QStringLiteral("palpha"), TokenKind::Text},
        {QStringLiteral("psearch"), TokenKind::Text},
        {QStringLiteral("pdate"), TokenKind::Date},
        {QStringLiteral("psubjsearch"), TokenKind::Contains},
        {QStringLiteral("pconfs"), TokenKind::IdList},
        {QStringLiteral("ptodaystart"), TokenKind::TodayStart},
        {QStringLiteral("ptodayend"), TokenKind::TodayEnd},
    };
    auto it = kinds.constFind(token.toLower());
    if (it == kinds.constEnd())
        return std::nullopt;
    return *it;
}

RuntimeError typeMismatch() { return RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch")); }

// Strict on purpose: text such as "12abc", a fraction or a type not listed here throws instead of
// becoming 0 or being rounded.
qint64 wholeNumber(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::SChar:
    case QMetaType::Long:
        return v.toLongLong();
    case QMetaType::ULongLong:
        if (v.toULongLong() > quint64(LLONG_MAX))
            throw typeMismatch();
        return v.toLongLong();
    case QMetaType::Double: {
        const double d = v.toDouble();
        // Up to 9e15 a double holds every whole number exactly (the limit is 2^53, about
        // 9.007e15). NaN fails the first test and infinity the second.
        if (d != std::floor(d) || std::fabs(d) > 9e15)
            throw typeMismatch();
        return qint64(d);
    }
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        // Eighteen digits always fit in 64 bits, so the conversion below cannot overflow.
        static const QRegularExpression digits(QStringLiteral("^-?[0-9]{1,18}$"));
        const QString t = v.toString();
        if (!digits.match(t).hasMatch())
            throw typeMismatch();
        return t.toLongLong();
    }
    default:
        throw typeMismatch();
    }
}

QDateTime dateValue(const QVariant& v)
{
    QDateTime dt;
    if (v.typeId() == QMetaType::QDateTime)
        dt = v.toDateTime();
    else if (v.typeId() == QMetaType::QDate)
        dt = QDateTime(v.toDate(), QTime(0, 0));
    else if (v.typeId() == QMetaType::QString)
        dt = QDateTime::fromString(v.toString(), Qt::ISODate);
    // Also catches unparsable text and every other type, since dt then stays invalid.
    if (!dt.isValid())
        throw typeMismatch();
    return dt;
}

}   // namespace

const NamedQuery* FindNamedQuery(const QString& name)
{
    // Built once, on the first call. The pointers stay good because they point into the static
    // table that NamedQueries() returns by reference.
    static const QHash<QString, const NamedQuery*> index = [] {
        QHash<QString, const NamedQuery*> h;
        for (const NamedQuery& q : NamedQueries())
            h.insert(q.name.toLower(), &q);
        return h;
    }();
    return index.value(name.toLower(), nullptr);
}

BoundStatement BindNamedQuery(const NamedQuery& query, bool server, const QVariantList& args)
{
    // Matches a lower-case "p" only, so columns such as PostDate or ParentMsgId are never taken
    // for tokens.
    static const QRegularExpression word(QStringLiteral("\\bp[A-Za-z]+\\b"));
    const QString& text = server && !query.server.isEmpty() ? query.server : query.embedded;

    QStringList tokens;
    for (const QString& t : query.tokens)
        tokens << t.toLower();

    BoundStatement out;
    qsizetype last = 0;
    auto it = word.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString token = m.captured(0).toLower();
        const auto kind = kindOf(token);
        // Arguments go by their place in query.tokens, parameters by their place in the text.
        // MessagesNewCount lists pUserId before pBoardId but uses the board first, so arguments
        // (7, 3) bind as 3, 7. A token used twice binds its argument twice.
        const qsizetype argIndex = tokens.indexOf(token);
        if (!kind || (argIndex < 0 && *kind != TokenKind::TodayStart && *kind != TokenKind::TodayEnd))
            continue;   // a column name that merely starts with "p"
        out.sql += text.mid(last, m.capturedStart() - last);
        last = m.capturedEnd();

        QVariant arg;
        if (argIndex >= 0) {
            // value() gives an invalid QVariant past the end of the list, so too few arguments
            // throw here.
            arg = args.value(argIndex);
            if (!arg.isValid())
                throw RuntimeError(ErrNo::ArgumentNotOptional, QStringLiteral("Argument not optional"));
        }
        switch (*kind) {
        case TokenKind::Id:
            out.sql += QLatin1Char('?');
            out.params << wholeNumber(arg);
            break;
        case TokenKind::Text:
            if (arg.isNull())
                throw RuntimeError(ErrNo::InvalidUseOfNull, QStringLiteral("Invalid use of Null"));
            out.sql += QLatin1Char('?');
            out.params << arg.toString();
            break;
        case TokenKind::Contains:
            if (arg.isNull())
                throw RuntimeError(ErrNo::InvalidUseOfNull, QStringLiteral("Invalid use of Null"));
            out.sql += QLatin1Char('?');
            // The outer wildcards are added after escaping, so only they act as wildcards: "50%"
            // binds as %50\%%.
            out.params << QStringLiteral("%") + EscapeLike(arg.toString()) + QStringLiteral("%");
            break;
        case TokenKind::Date:
            out.sql += QLatin1Char('?');
            out.params << dateValue(arg);
            break;
        case TokenKind::IdList: {
            const QStringList items = arg.toString().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
            // NULL keeps the SQL valid, as "IN ()" would not be on every store, and IN (NULL) is
            // true for no row.
            if (items.isEmpty()) {
                out.sql += QStringLiteral("NULL");
                break;
            }
            // " 4 9 " becomes "?, ?" with parameters 4 and 9; one item that is not a number fails
            // the whole binding.
            for (qsizetype i = 0; i < items.size(); ++i) {
                out.sql += i ? QStringLiteral(", ?") : QStringLiteral("?");
                out.params << wholeNumber(items.at(i));
            }
            break;
        }
        case TokenKind::TodayStart:
            out.sql += QLatin1Char('?');
            out.params << QDateTime(QDate::currentDate(), QTime(0, 0));
            break;
        case TokenKind::TodayEnd:
            out.sql += QLatin1Char('?');
            // Adding a calendar day, not 24 hours, keeps this at local midnight when the clocks
            // change. The queries compare with "<", so midnight itself belongs to tomorrow.
            out.params << QDateTime(QDate::currentDate().addDays(1), QTime(0, 0));
            break;
        }
    }
    // The rest after the last token, or the whole text when it has none.
    out.sql += text.mid(last);
    return out;
}
