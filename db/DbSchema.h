#pragma once

#include "SchemaDefs.h"

#include <QSqlDatabase>
#include <QString>

#include <functional>

// Creating and upgrading Velra's database, on SQLite and PostgreSQL, from one schema (SchemaDefs.h).
namespace DbSchema {
// The schema version this build writes.
int CurrentVersion();
// The version a database holds; 0 for a database without Velra's tables.
int InstalledVersion(QSqlDatabase& db);
// Creates every missing table, column, index, trigger, view and seed row, after running the upgrade
// steps from the installed version; harmless to run twice. Throws with the database's text on
// failure, leaving the database as it was (one transaction). Refuses a database newer than this build.
void CreateOrUpgrade(QSqlDatabase& db);
// For PostgreSQL: creates the named database on the server when it does not exist yet.
void EnsurePgDatabase(const QString& connectString);
// The program's embedded database: <homeDir>/DB/db.sqlite, created with the schema when missing and
// upgraded when older. Returns the file's path; throws with a clear message on failure.
QString EnsureEmbeddedDatabase(const QString& homeDir);

// The kind of an open Qt connection (QSQLITE or QPSQL); throws for another driver.
TKind KindOf(const QSqlDatabase& db);

// The work tables that each connection makes for itself: "CREATE TEMP TABLE IF NOT EXISTS ..." of
// RCKTMP, MIDTMP, PRECOUNT_DATA, PROD_UNIT, CA_ACCREDIT_BAK, SYS_INPI, SYS_OUTPO, SYS_RESULT and
// SYS_MONTHAVERAGE (a leading "#" of the name is ignored). Throws for another name.
QString WorkTableDdl(const QString& name, TKind kind);
QStringList WorkTableNames();

// One upgrade step: turns a database of version `fromVersion` into `fromVersion + 1`. Additive changes
// (a new table, column, index, view or seed row) need no step: the reconciliation after the steps adds
// them. A step does what reconciliation cannot (rename, move data, change a type); it sees the schema
// of `fromVersion` and runs inside the upgrade's transaction.
struct TUpgradeStep
{
    int fromVersion;
    QString what;
    std::function<void(QSqlDatabase&, TKind)> run; // empty: nothing beyond reconciliation
};
const QList<TUpgradeStep>& UpgradeSteps();
} // namespace DbSchema
