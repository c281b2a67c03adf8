#pragma once
#include <QString>
#include <QStringList>

// The ODBC data sources of this machine and the connection test that every
// database step of the properties program runs first.

// The text of the list entry that stands for no data source.
inline const QString NoDataSource = QStringLiteral("(None)");

// Names of the data sources that the driver manager reports, user and
// system ones alike, each once. Empty when there is no ODBC environment.
QStringList OdbcDataSourceNames();

// The logon dialog's list: "(None)" first, then the machine's data sources
// and `stored` (when it is set and not among them), sorted ignoring case.
QStringList GetDSNsAndDrivers(const QString& stored = QString());

// The outcome of opening a data source: empty when it could be opened,
// otherwise the failure's description and every diagnostic record of the
// driver manager and the driver, in their order.
struct ConnectionTest {
    QString description;
    QStringList records;
    bool ok() const { return description.isEmpty(); }
};

// Opens the data source with the user id and password and closes it again.
// The password goes to the driver only.
ConnectionTest TestConnection(const QString& dsn, const QString& uid, const QString& password);
