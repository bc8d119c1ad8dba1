#pragma once

#include <QSqlDatabase>
#include <QString>

// Creating and upgrading Velra's database, on SQLite and PostgreSQL, from one schema.
namespace DbSchema {
// The schema version this build writes.
int CurrentVersion();
// The version a database holds; 0 for a database without Velra's tables.
int InstalledVersion(QSqlDatabase& db);
// Creates every missing table and upgrades an older schema; harmless to run twice. Throws with
// the database's text on failure, leaving the database as it was (one transaction).
void CreateOrUpgrade(QSqlDatabase& db);
// For PostgreSQL: creates the named database on the server when it does not exist yet.
void EnsurePgDatabase(const QString& connectString);
} // namespace DbSchema
