#include "DbSchema.h"

#include "ConnectString.h"

#include <QSqlError>
#include <QSqlQuery>

#include <stdexcept>

namespace {
[[noreturn]] void Fail(const QString& what, const QSqlError& e)
{
    throw std::runtime_error((what + QStringLiteral("：") + e.text()).toStdString());
}

void Exec(QSqlDatabase& db, const QString& sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql))
        Fail(sql, q.lastError());
}
} // namespace

namespace DbSchema {
int CurrentVersion()
{
    return 1;
}

int InstalledVersion(QSqlDatabase& db)
{
    if (!db.tables().contains(QStringLiteral("sys_schema_version"), Qt::CaseInsensitive))
        return 0;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT MAX(VERSION) FROM SYS_SCHEMA_VERSION")) || !q.next())
        return 0;
    return q.value(0).toInt();
}

void CreateOrUpgrade(QSqlDatabase& db)
{
    if (!db.transaction())
        Fail(QStringLiteral("开始事务"), db.lastError());
    try {
        Exec(db, QStringLiteral("CREATE TABLE IF NOT EXISTS SYS_SCHEMA_VERSION (VERSION INTEGER NOT NULL PRIMARY KEY)"));
        const int installed = InstalledVersion(db);
        if (installed > CurrentVersion())
            throw std::runtime_error(
                QStringLiteral("数据库版本 %1 比程序新（%2），请升级程序").arg(installed).arg(CurrentVersion()).toStdString());
        if (installed < CurrentVersion()) {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("INSERT INTO SYS_SCHEMA_VERSION (VERSION) VALUES (:V)"));
            q.bindValue(QStringLiteral(":V"), CurrentVersion());
            if (!q.exec())
                Fail(QStringLiteral("写入数据库版本"), q.lastError());
        }
        if (!db.commit())
            Fail(QStringLiteral("提交事务"), db.lastError());
    } catch (...) {
        db.rollback();
        throw;
    }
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
    admin.Set(QStringLiteral("Database"), QStringLiteral("postgres"));
    const QString conn = QStringLiteral("velra_db_admin");
    {
        QSqlDatabase db = admin.MakeQtDatabase(conn);
        if (!db.open())
            Fail(QStringLiteral("连接数据库服务器"), db.lastError());
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT 1 FROM pg_database WHERE datname = :N"));
        q.bindValue(QStringLiteral(":N"), name);
        if (!q.exec())
            Fail(QStringLiteral("查询数据库"), q.lastError());
        if (!q.next()) {
            // A database name cannot be bound; quote it as an identifier.
            QString ident = name;
            ident.replace(u'"', QStringLiteral("\"\""));
            QSqlQuery c(db);
            if (!c.exec(QStringLiteral("CREATE DATABASE \"%1\" ENCODING 'UTF8' TEMPLATE template0").arg(ident)))
                Fail(QStringLiteral("创建数据库"), c.lastError());
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(conn);
}
} // namespace DbSchema
