#include "NamedQuery.h"

const std::vector<NamedQuery>& NamedQueries()
{
    static const std::vector<NamedQuery> table = {
        {QStringLiteral("GetUserByName"), QStringLiteral("SELECT * FROM Users WHERE UPPER(Name) = UPPER(pName)"), QString(),
         {QStringLiteral("pName")}, QStringLiteral("Users"), QStringLiteral("UserID")},
    };
    return table;
}
