/*
 * Creates and upgrades the application's schema on SQLite or PostgreSQL from shared table, view
 * and seed definitions. CreateOrUpgrade does everything in one transaction. It reads the installed
 * version from SYS_SCHEMA_VERSION, runs and records each upgrade step from that version on, then
 * calls Reconcile. Reconcile adds missing tables, columns, indexes and triggers, recreates the
 * views, inserts seed rows newer than the installed version and stores the version in BAS_VER.
 * EnsureEmbeddedDatabase and EnsurePgDatabase make the SQLite file or the PostgreSQL database
 * exist first, each through a short-lived connection whose name is made unique by a shared
 * counter.
 */
#include "DbSchema.h"

#include "ConnectString.h"

#include <QAtomicInt>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <stdexcept>

namespace {
using namespace DbSchema;

// Turns every failure here into a std::runtime_error carrying the statement or step and the
// driver's error text. CreateOrUpgrade catches it only to roll back, then rethrows it.
[[noreturn]] void Fail(const QString& what, const QSqlError& e)
{
    throw std::runtime_error((what + QStringLiteral("：") + e.text()).toStdString());
}

// Statements without values run directly: PostgreSQL cannot prepare DDL.
void Exec(QSqlDatabase& db, const QString& sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql))
        Fail(sql, q.lastError());
}

// Values bind positionally in list order, one for each '?' in the statement.
void ExecBound(QSqlDatabase& db, const QString& sql, const QList<QVariant>& values)
{
    QSqlQuery q(db);
    if (!q.prepare(sql))
        Fail(sql, q.lastError());
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec())
        Fail(sql, q.lastError());
}

// Lower-cased table name -> lower-cased column names, of the ordinary tables that exist.
QHash<QString, QSet<QString>> ExistingColumns(QSqlDatabase& db, TKind kind)
{
    const QString sql = kind == TKind::SQLite
        ? QStringLiteral("SELECT m.name, p.name FROM sqlite_master AS m, pragma_table_info(m.name) AS p"
                         " WHERE m.type = 'table'")
        : QStringLiteral("SELECT c.table_name, c.column_name FROM information_schema.columns AS c"
                         " JOIN information_schema.tables AS t ON t.table_schema = c.table_schema"
                         " AND t.table_name = c.table_name"
                         " WHERE c.table_schema = current_schema() AND t.table_type = 'BASE TABLE'");
    QSqlQuery q(db);
    if (!q.exec(sql))
        Fail(QStringLiteral("读取数据库结构"), q.lastError());
    QHash<QString, QSet<QString>> out;
    while (q.next())
        out[q.value(0).toString().toLower()].insert(q.value(1).toString().toLower());
    return out;
}

void EnsureTables(QSqlDatabase& db, TKind kind)
{
    const auto existing = ExistingColumns(db, kind);
    for (const TTable& table : Tables()) {
        const auto found = existing.constFind(table.name.toLower());
        // A missing table is created whole, so only tables that already exist have their columns
        // checked.
        if (found == existing.constEnd()) {
            Exec(db, CreateTableSql(table, kind));
            continue;
        }
        for (const TColumn& c : table.columns) {
            if (found->contains(c.name.toLower()))
                continue;
            // A missing key or identity column is refused with an error that rolls the transaction
            // back. Only plain columns are added here, and anything else needs an upgrade step.
            const bool inKey = table.primaryKey.contains(c.name, Qt::CaseInsensitive);
            if (inKey || c.type == TColType::Identity)
                throw std::runtime_error(
                    QStringLiteral("表 %1 缺少主键列 %2，需要升级步骤才能补上").arg(table.name, c.name).toStdString());
            Exec(db,
                QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                    .arg(table.name, c.name, ColumnDeclaration(c, kind, false)));
        }
    }
    // Indexes and triggers come after every table exists, and they run on every reconcile, for old
    // and new tables alike.
    for (const TTable& table : Tables()) {
        for (const QString& sql : CreateIndexSql(table, kind))
            Exec(db, sql);
        for (const QString& sql : AutoTimeTriggerSql(table, kind))
            Exec(db, sql);
    }
}

void RecreateViews(QSqlDatabase& db)
{
    const TKind kind = KindOf(db);
    const QList<TView>& views = Views();
    // Views are dropped in reverse list order and created in forward order. That way a view that
    // reads an earlier one is dropped before it and created after it.
    for (auto it = views.crbegin(); it != views.crend(); ++it)
        Exec(db, QStringLiteral("DROP VIEW IF EXISTS %1").arg(it->name));
    for (const TView& v : views) {
        // The SQLite text is used for both engines unless a separate PostgreSQL text is given.
        const QString text = kind == TKind::PostgreSQL && !v.postgres.isEmpty() ? v.postgres : v.sqlite;
        Exec(db, QStringLiteral("CREATE VIEW %1 AS %2").arg(v.name, text));
    }
}

void Seed(QSqlDatabase& db, int fromVersion)
{
    for (const TSeedRow& row : SeedRows()) {
        // With fromVersion 0, a new database gets every row whose since is at least 1. A database
        // at version 1 gets only rows with since of 2 or more. ON CONFLICT DO NOTHING keeps any
        // row already present.
        if (row.since <= fromVersion)
            continue;
        QStringList marks;
        for (qsizetype i = 0; i < row.columns.size(); ++i)
            marks << QStringLiteral("?");
        ExecBound(db,
            QStringLiteral("INSERT INTO %1 (%2) VALUES (%3) ON CONFLICT DO NOTHING")
                .arg(row.table, row.columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", "))),
            row.values);
    }
}

void RecordVersion(QSqlDatabase& db, int version)
{
    // Duplicates are ignored, so recording the same version from both the step loop and the final
    // call is harmless.
    ExecBound(
        db, QStringLiteral("INSERT INTO SYS_SCHEMA_VERSION (VERSION) VALUES (?) ON CONFLICT DO NOTHING"), {version});
}

// Brings every object of the current schema into being; changes nothing that already stands. Seed
// rows go only into a database coming from a version before them.
void Reconcile(QSqlDatabase& db, TKind kind, int fromVersion)
{
    if (kind == TKind::PostgreSQL) {
        // The extension and trigger function are created before EnsureTables so that later DDL can
        // refer to them. On insert OLD is null, so AutoTime starts at 0 + 1 = 1 and then goes up
        // by one on each update.
        Exec(db, QStringLiteral("CREATE EXTENSION IF NOT EXISTS citext"));
        Exec(db,
            QStringLiteral("CREATE OR REPLACE FUNCTION VELRA_AUTOTIME() RETURNS trigger LANGUAGE plpgsql AS"
                           " $$BEGIN NEW.AutoTime := COALESCE(OLD.AutoTime, 0) + 1; RETURN NEW; END$$"));
    }
    EnsureTables(db, kind);
    RecreateViews(db);
    Seed(db, fromVersion);
    // The schema version is also upserted as text under the key SchemaVer.
    ExecBound(db,
        QStringLiteral("INSERT INTO BAS_VER (VER_ID, VER_V) VALUES (?, ?)"
                       " ON CONFLICT (VER_ID) DO UPDATE SET VER_V = excluded.VER_V"),
        {QStringLiteral("SchemaVer"), QString::number(CurrentVersion())});
}

QString CreatePgDatabaseIfMissing(QSqlDatabase& db, const QString& name)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT 1 FROM pg_database WHERE datname = :N"));
    q.bindValue(QStringLiteral(":N"), name);
    if (!q.exec())
        return QStringLiteral("查询数据库：") + q.lastError().text();
    if (q.next())
        return {};
    // A database name cannot be bound; quote it as an identifier.
    QString ident = name;
    // Embedded quotes are doubled, so a"b becomes "a""b" inside the quoted identifier.
    ident.replace(u'"', QStringLiteral("\"\""));
    QSqlQuery c(db);
    // Using template0 lets the UTF8 encoding be set whatever the encoding of template1.
    if (!c.exec(QStringLiteral("CREATE DATABASE \"%1\" ENCODING 'UTF8' TEMPLATE template0").arg(ident)))
        return QStringLiteral("创建数据库：") + c.lastError().text();
    return {};
}

// The counter is atomic, so concurrent callers still get distinct connection names.
QAtomicInt g_connections;
} // namespace

namespace DbSchema {
const QList<TUpgradeStep>& UpgradeSteps()
{
    // In order; the step of version N turns N into N + 1.
    static const QList<TUpgradeStep> steps = {
        {1, QStringLiteral("全部业务表、索引、触发器与初始数据"), {}},
    };
    return steps;
}

int CurrentVersion()
{
    // One step gives a current version of 1 + 1 = 2.
    return 1 + static_cast<int>(UpgradeSteps().size());
}

TKind KindOf(const QSqlDatabase& db)
{
    const QString driver = db.driverName();
    if (driver == QLatin1String("QSQLITE"))
        return TKind::SQLite;
    if (driver == QLatin1String("QPSQL"))
        return TKind::PostgreSQL;
    throw std::runtime_error(QStringLiteral("不支持的数据库驱动：%1").arg(driver).toStdString());
}

int InstalledVersion(QSqlDatabase& db)
{
    // Returns 0 when the version table is absent, the query fails or the table is empty (MAX over
    // no rows is NULL, which converts to 0).
    if (!db.tables().contains(QStringLiteral("sys_schema_version"), Qt::CaseInsensitive))
        return 0;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT MAX(VERSION) FROM SYS_SCHEMA_VERSION")) || !q.next())
        return 0;
    return q.value(0).toInt();
}

void CreateOrUpgrade(QSqlDatabase& db)
{
    const TKind kind = KindOf(db);
    if (kind == TKind::SQLite) {
        // Take the write lock at once: two programs making the same new file wait for each other
        // instead of failing halfway through.
        QSqlQuery begin(db);
        if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
            Fail(QStringLiteral("开始事务"), begin.lastError());
    } else if (!db.transaction()) {
        Fail(QStringLiteral("开始事务"), db.lastError());
    }
    try {
        if (kind == TKind::PostgreSQL) // "already exists, skipping" for every object is noise
            Exec(db, QStringLiteral("SET LOCAL client_min_messages = warning"));
        Exec(
            db, QStringLiteral("CREATE TABLE IF NOT EXISTS SYS_SCHEMA_VERSION (VERSION INTEGER NOT NULL PRIMARY KEY)"));
        // The version table was just created if it was absent, so 0 here means a new database.
        const int installed = InstalledVersion(db);
        if (installed > CurrentVersion())
            throw std::runtime_error(QStringLiteral("数据库版本 %1 比程序新（%2），请升级程序")
                                         .arg(installed)
                                         .arg(CurrentVersion())
                                         .toStdString());
        // An installed version of 1 runs the step from 1 and records 2, while a version of 2 skips
        // it. A new database (0) skips the steps and goes straight to Reconcile.
        if (installed > 0) {
            for (const TUpgradeStep& step : UpgradeSteps()) {
                if (step.fromVersion < installed)
                    continue;
                if (step.run)
                    step.run(db, kind);
                RecordVersion(db, step.fromVersion + 1);
            }
        }
        Reconcile(db, kind, installed);
        RecordVersion(db, CurrentVersion());
        if (!db.commit())
            Fail(QStringLiteral("提交事务"), db.lastError());
    } catch (...) {
        // The rollback undoes the DDL as well, so a failed run leaves the database as it was.
        db.rollback();
        throw;
    }
}

QString WorkTableDdl(const QString& name, TKind kind)
{
    // A leading '#' is removed, so "#Name" and "Name" find the same table. A table that is not a
    // work table throws std::invalid_argument.
    QString bare = name.trimmed();
    if (bare.startsWith(u'#'))
        bare.remove(0, 1);
    const TTable* table = FindTable(bare);
    if (!table || !table->work)
        throw std::invalid_argument(QStringLiteral("不是工作表：%1").arg(name).toStdString());
    return CreateTableSql(*table, kind);
}

QStringList WorkTableNames()
{
    QStringList names;
    for (const TTable& t : WorkTables())
        names << t.name;
    return names;
}

QString EnsureEmbeddedDatabase(const QString& homeDir)
{
    // The file is homeDir/DB/db.sqlite, and the directory is created when missing.
    const QString dir = QDir(homeDir).filePath(QStringLiteral("DB"));
    if (!QDir().mkpath(dir))
        throw std::runtime_error(QStringLiteral("无法创建数据库目录 %1").arg(dir).toStdString());
    const QString file = QDir(dir).filePath(QStringLiteral("db.sqlite"));
    const QString conn = QStringLiteral("velra_embedded_%1").arg(g_connections.fetchAndAddRelaxed(1));
    QString error;
    {
        // The handle lives in an inner scope so it is destroyed before removeDatabase, which needs
        // the connection to be unused.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), conn);
        db.setDatabaseName(file);
        if (!db.open()) {
            error = QStringLiteral("无法打开数据库 %1：%2").arg(file, db.lastError().text());
        } else {
            try {
                const int installed = InstalledVersion(db);
                // A newer database is refused without changes, and an equal version skips
                // CreateOrUpgrade. Errors are collected and thrown only after the connection is
                // removed.
                if (installed > CurrentVersion())
                    error =
                        QStringLiteral("数据库版本 %1 比程序新（%2），请升级程序").arg(installed).arg(CurrentVersion());
                else if (installed < CurrentVersion())
                    CreateOrUpgrade(db);
            } catch (const std::exception& e) {
                error = QStringLiteral("创建数据库 %1 失败：%2").arg(file, QString::fromUtf8(e.what()));
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(conn);
    if (!error.isEmpty())
        throw std::runtime_error(error.toStdString());
    return file;
}

void EnsurePgDatabase(const QString& connectString)
{
    const TConnectString cs(connectString);
    if (!cs.IsPostgres())
        return;
    const QString name = cs.Value(QStringLiteral("Database"));
    if (name.isEmpty())
        throw std::runtime_error("连接串中没有数据库名（Database=）");
    TConnectString admin(connectString);
    // It connects to the maintenance database postgres, because the target database may not exist
    // yet.
    admin.Set(QStringLiteral("Database"), QStringLiteral("postgres"));
    const QString conn = QStringLiteral("velra_db_admin_%1").arg(g_connections.fetchAndAddRelaxed(1));
    QString error;
    {
        QSqlDatabase db = admin.MakeQtDatabase(conn);
        if (!db.open()) {
            error = QStringLiteral("连接数据库服务器：") + db.lastError().text();
        } else {
            error = CreatePgDatabaseIfMissing(db, name);
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(conn);
    if (!error.isEmpty())
        throw std::runtime_error(error.toStdString());
}
} // namespace DbSchema
