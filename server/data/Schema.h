#pragma once
#include <QStringList>

// The statements of one of the built-in schema scripts ("sqlite.sql",
// "sqlite-archive.sql", "postgres.sql"), comments removed, one statement per
// entry.
QStringList SchemaStatements(const QString& script);
