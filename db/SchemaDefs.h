#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

// The one description of Velra's database, from which the DDL of both kinds is generated.
// Tables live in SchemaTables.cpp, views in SchemaViews.cpp, seed rows in SchemaSeed.cpp.
namespace DbSchema {

enum class TKind
{
    SQLite,
    PostgreSQL
};

// Portable column types; each maps onto one declaration per kind.
enum class TColType
{
    Text, // TEXT
    NoCaseText, // TEXT COLLATE NOCASE / CITEXT: codes compared without regard to case
    Money, // NUMERIC(18,4): money, quantities, prices, rates, costs
    Numeric18_3, // the cost queues' given precision
    Numeric18_6,
    Integer,
    Identity, // generated integer primary key
    Boolean,
    Blob, // BLOB / BYTEA
    AutoTime, // row version raised by a trigger on every update
};

struct TColumn
{
    QString name;
    TColType type = TColType::Text;
    bool notNull = false;
    QString defaultText; // a text default ('0' for the masters' FLAG), empty for none
};

struct TIndex
{
    QString name;
    QString columns; // the SQL list, e.g. "COMP_ID, BILL_DATE"
    bool unique = false;
};

struct TTable
{
    QString name;
    QList<TColumn> columns;
    QStringList primaryKey; // empty: the table has none
    QList<TIndex> indexes;
    QString twinOf; // for an HIS_ archive twin: the live table it copies
    bool work = false; // a per-connection temporary table

    const TColumn* Column(const QString& name) const; // without regard to case
    bool HasAutoTime() const;
    QStringList ColumnNames() const;
};

struct TView
{
    QString name;
    QString sqlite; // the text after "CREATE VIEW name AS"
    QString postgres; // the same; empty when the SQLite text serves both
};

// Every table of the schema, archive twins included, work tables excluded, in creation order.
const QList<TTable>& Tables();
// The per-connection work tables (RCKTMP, MIDTMP, PRECOUNT_DATA, ...); the schema does not create them.
const QList<TTable>& WorkTables();
// The views, in creation order (a view may read the views before it).
const QList<TView>& Views();
// A table or work table by name, without regard to case; nullptr when unknown.
const TTable* FindTable(const QString& name);

// Generated DDL.
QString CreateTableSql(const TTable& table, TKind kind);
QStringList CreateIndexSql(const TTable& table, TKind kind);
QStringList AutoTimeTriggerSql(const TTable& table, TKind kind);
QString ColumnDeclaration(const TColumn& column, TKind kind, bool inPrimaryKey);

// Seed rows: written when a database reaches the version `since` (a new database gets them all), and
// only where their key is absent. A later run never brings back a row the operator deleted.
struct TSeedRow
{
    QString table;
    QStringList columns;
    QList<QVariant> values;
    int since = 2;
};
QList<TSeedRow> SeedRows();

} // namespace DbSchema
