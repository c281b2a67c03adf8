/*
 * Inserts the three rows a new store starts with, one statement and one function each. None of
 * them opens a transaction, so rows written before a failure stay unless the caller holds a
 * TransactionGuard around the calls.
 */
#include "FirstInstall.h"

#include "Database.h"

qint64 InsertFirstAdministrator(CDatabase& db, const QString& login, const QString& firstName, const QString& lastName,
                                const QString& passwordHash, const QString& email)
{
    // Board 1 is the id that InsertAdminBoard writes, so the two literals have to stay equal.
    return db.Insert(QStringLiteral("INSERT INTO Users (Name, FirstName, LastName, Password, Email, Layout, BoardID) "
                                    "VALUES (?, ?, ?, ?, ?, 1, 1)"),
                     {login, firstName, lastName, passwordHash, email}, QStringLiteral("UserID"));
}

int InsertAdminBoard(CDatabase& db, const QString& managerEmail)
{
    return db.Execute(QStringLiteral("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff, Color1, Color2, Color3, Color4) "
                                     "VALUES (1, 'admin', 'Admin Board', ?, '/', '#FFFFFF', '#F7F1E2', '#E2DEC8', '#F7F1E2')"),
                      {managerEmail});
}

int GrantSystemAdministrator(CDatabase& db, qint32 userId)
{
    return db.Execute(QStringLiteral("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (?, 1, 0)"), {userId});
}
