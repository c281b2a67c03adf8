#pragma once
#include <QString>

class CDatabase;

// The rows a fresh installation starts with: the first administrator that
// the installer left in the settings file, the admin board and his rights.
// Each runs one statement with bound values; a failure is reported by the
// database object ("CDatabase.execute").

// Writes the Users row of the first administrator (layout 1, board 1) and
// returns its id; 0 on failure.
qint64 InsertFirstAdministrator(CDatabase& db, const QString& login, const QString& firstName, const QString& lastName,
                                const QString& passwordHash, const QString& email);
// Writes board 1, "admin", managed by `managerEmail`; 0, else the error number.
int InsertAdminBoard(CDatabase& db, const QString& managerEmail);
// Makes user `userId` a system administrator; 0, else the error number.
int GrantSystemAdministrator(CDatabase& db, qint32 userId);
