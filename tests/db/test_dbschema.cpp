#include "ConnectString.h"
#include "DbFixture.h"
#include "DbSchema.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <functional>
#include <memory>

using DbSchema::TKind;

namespace {
// One counter shared by every TEmptyDatabase, so the connection names and database names made in
// one process all differ; fetchAndAddRelaxed returns the value before the increment.
QAtomicInt g_names;

// A database with nothing in it: a new SQLite file, or a new PostgreSQL database (not the template's
// clone), dropped again at the end.
class TEmptyDatabase
{
public:
    // The PostgreSQL case draws two counter values, one for the connection and one for the
    // database, for example connection velra_empty_0 and database velra_empty_<pid>_1. The process
    // id keeps test programs that run at the same time apart on a shared server.
    explicit TEmptyDatabase(TDbKind kind)
        : m_conn(QStringLiteral("velra_empty_%1").arg(g_names.fetchAndAddRelaxed(1)))
    {
        if (kind == TDbKind::SQLite) {
            // The SQLite file sits in m_dir, which is declared first and is therefore already
            // constructed here; the file goes away with the object.
            m_connect =
                QStringLiteral("Provider=SQLite;Data Source=%1").arg(m_dir.filePath(QStringLiteral("e.sqlite")));
        } else {
            m_pgName = QStringLiteral("velra_empty_%1_%2")
                           .arg(QCoreApplication::applicationPid())
                           .arg(g_names.fetchAndAddRelaxed(1));
            m_connect =
                QStringLiteral("Provider=PostgreSQL;%1;Database=%2").arg(TTestDatabase::PgServerSettings(), m_pgName);
            DbSchema::EnsurePgDatabase(m_connect);
        }
        QSqlDatabase db = TConnectString(m_connect).MakeQtDatabase(m_conn);
        // A connection that fails to open throws, so a test never runs against a closed handle.
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
    }
    // The inner scope releases the handle before removeDatabase, as Qt expects. For PostgreSQL the
    // same connection name is then reused against the postgres database, because a database cannot
    // be dropped over a connection to itself; WITH (FORCE) also ends any other sessions on it.
    ~TEmptyDatabase()
    {
        {
            QSqlDatabase db = Db();
            db.close();
        }
        QSqlDatabase::removeDatabase(m_conn);
        if (m_pgName.isEmpty())
            return;
        TConnectString admin(m_connect);
        admin.Set(QStringLiteral("Database"), QStringLiteral("postgres"));
        {
            QSqlDatabase db = admin.MakeQtDatabase(m_conn);
            if (db.open()) {
                QSqlQuery q(db);
                q.exec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_pgName));
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(m_conn);
    }
    // Passing false fetches the handle without opening it again.
    QSqlDatabase Db() const { return QSqlDatabase::database(m_conn, false); }
    QString ConnectString() const { return m_connect; }

private:
    QTemporaryDir m_dir;
    QString m_conn;
    QString m_connect;
    QString m_pgName;
};

// Statements without binds run through exec because PostgreSQL will not prepare DDL. With binds,
// the values are bound by position in list order. A failed prepare leaves ok false, so its error
// text is the one thrown.
void Sql(QSqlDatabase db, const QString& sql, const QVariantList& binds = {})
{
    QSqlQuery q(db);
    bool ok = false;
    if (binds.isEmpty()) { // PostgreSQL cannot prepare DDL
        ok = q.exec(sql);
    } else if (q.prepare(sql)) {
        for (const QVariant& v : binds)
            q.addBindValue(v);
        ok = q.exec();
    }
    if (!ok)
        throw std::runtime_error((sql + QStringLiteral(": ") + q.lastError().text()).toStdString());
}

// Always prepares and binds, then returns the first column of the first row, or a null QVariant
// when the query returns no row.
QVariant Value(QSqlDatabase db, const QString& sql, const QVariantList& binds = {})
{
    QSqlQuery q(db);
    if (!q.prepare(sql))
        throw std::runtime_error((sql + QStringLiteral(": ") + q.lastError().text()).toStdString());
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec())
        throw std::runtime_error((sql + QStringLiteral(": ") + q.lastError().text()).toStdString());
    return q.next() ? q.value(0) : QVariant();
}

struct TColumnInfo
{
    QString type; // canonical: text, numeric(18,4), integer, boolean, blob
    bool notNull = false;
};

// A table's columns as the database declares them (lower-cased names).
QMap<QString, TColumnInfo> CatalogueColumns(QSqlDatabase db, const QString& table)
{
    QMap<QString, TColumnInfo> out;
    QSqlQuery q(db);
    if (DbSchema::KindOf(db) == TKind::SQLite) {
        q.prepare(QStringLiteral("SELECT name, type, \"notnull\", pk FROM pragma_table_info(?)"));
        q.addBindValue(table);
        if (!q.exec())
            throw std::runtime_error(q.lastError().text().toStdString());
        while (q.next()) {
            QString type = q.value(1).toString().toLower();
            // Only the first word is kept, so "text collate nocase" becomes "text", while
            // "numeric(18,4)" contains no space and stays whole.
            type = type.section(u' ', 0, 0); // "text collate nocase"
            // An INTEGER PRIMARY KEY is NOT NULL by nature.
            const bool notNull =
                q.value(2).toInt() != 0 || (type == QLatin1String("integer") && q.value(3).toInt() > 0);
            // An integer key column such as ASYSID reports notnull 0 and pk 1, and is counted as
            // NOT NULL.
            out.insert(q.value(0).toString().toLower(), {type, notNull});
        }
        return out;
    }
    q.prepare(
        QStringLiteral("SELECT column_name, udt_name, numeric_precision, numeric_scale, is_nullable"
                       " FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = ?"));
    // The name is lowered to match PostgreSQL's folding of unquoted identifiers; current_schema()
    // keeps tables of other schemas out.
    q.addBindValue(table.toLower());
    if (!q.exec())
        throw std::runtime_error(q.lastError().text().toStdString());
    while (q.next()) {
        const QString udt = q.value(1).toString();
        QString type = udt;
        // Maps PostgreSQL's internal type names onto the canonical set. A numeric with precision
        // 18 and scale 4 becomes "numeric(18,4)"; any other name, such as text, is kept as it is.
        if (udt == QLatin1String("numeric"))
            type = QStringLiteral("numeric(%1,%2)").arg(q.value(2).toInt()).arg(q.value(3).toInt());
        else if (udt == QLatin1String("int4"))
            type = QStringLiteral("integer");
        else if (udt == QLatin1String("bool"))
            type = QStringLiteral("boolean");
        else if (udt == QLatin1String("bytea"))
            type = QStringLiteral("blob");
        else if (udt == QLatin1String("citext"))
            type = QStringLiteral("text");
        // is_nullable holds "NO" for a NOT NULL column.
        out.insert(q.value(0).toString().toLower(), {type, q.value(4).toString() == QLatin1String("NO")});
    }
    return out;
}

QSet<QString> Lower(const QStringList& names)
{
    // A set drops order and duplicates, so two name lists compare equal when they hold the same
    // names in any letter case.
    QSet<QString> out;
    for (const QString& n : names)
        out.insert(n.toLower());
    return out;
}

bool TableExists(QSqlDatabase db, const QString& table)
{
    // Both catalogue queries return no rows for an absent table, so an empty column map means the
    // table is missing.
    return !CatalogueColumns(db, table).isEmpty();
}

// The persistent tables of the schema, copied by hand from the design's table inventory (work tables
// left out), so that a table forgotten in the schema source is caught.
const QStringList kInventoryTables = QStringLiteral(
    "BANK_ADJUST BANK_EXPENSEDATA BANK_EXPENSEORDER BANK_OTHER BANK_PAY BANK_RECE BAS_BANK BAS_BARCODE "
    "BAS_BARCODEXPAND BAS_BASIC BAS_COST BAS_CURR BAS_CUST BAS_CUSTOMER BAS_CUSTPRICE BAS_GRADEPRICE BAS_IMAGE "
    "BAS_MONTHSTOR BAS_MONTHSTOREXPAND BAS_PARA BAS_PRICE BAS_PRICEDEFINE BAS_PROD BAS_PROSTORAGE BAS_PROSTORAGEEXPAND "
    "BAS_SORT BAS_STORAGE BAS_VER BUY_INPUTDATA BUY_INPUTORDER BUY_PAYMENTDATA BUY_PAYMENTORDER BUY_PODATA BUY_POORDER "
    "BUY_RETURNDATA BUY_RETURNORDER CA_ACCREDIT CA_COMPANY CA_DEPARTMENT CA_DEPTDUTY CA_MODULE CA_USERS "
    "DCT_TABLEXDICT DCT_XDICTEXT HIS_BUY_INPUTDATA HIS_BUY_INPUTORDER HIS_BUY_RETURNDATA HIS_BUY_RETURNORDER "
    "HIS_POS_SALES HIS_PROD_MOUNTDATA HIS_PROD_MOUNTORDER HIS_PROD_TEARDATA HIS_PROD_TEARORDER HIS_SAL_BACKDATA "
    "HIS_SAL_BACKORDER HIS_SAL_OUTPUTDATA HIS_SAL_OUTPUTORDER HIS_STO_CHANGEDATA HIS_STO_CHANGEORDER "
    "HIS_STO_COUNTDATA HIS_STO_COUNTORDER HIS_STO_EXCEOUTDATA HIS_STO_EXCEOUTORDER HIS_STO_PRODINORDER "
    "HIS_STO_PRODINOUTDATA HIS_STO_PRODINOUTORDER HIS_STO_SELFWATEDATA HIS_STO_SELFWATEORDER POS_SALES POS_STATION "
    "PROD_MOUNTDATA PROD_MOUNTORDER PROD_TEARDATA PROD_TEARORDER RCK_STORAGE_ACCOUNT REP_FASTFILE SAL_BACKDATA "
    "SAL_BACKORDER SAL_INCOMEDATA SAL_INCOMEORDER SAL_OUTPUTDATA SAL_OUTPUTORDER SAL_SELLDATA SAL_SELLORDER "
    "STO_CHANGEDATA STO_CHANGEORDER STO_COUNTDATA STO_COUNTORDER STO_EXCEOUTDATA STO_EXCEOUTORDER STO_FILLDATA "
    "STO_FILLORDER STO_PRECOUNTDATA STO_PRECOUNTORDER STO_PRODINDATA STO_PRODINORDER STO_PRODINOUTDATA "
    "STO_PRODINOUTORDER STO_RECKONING STO_SCRWORDER STO_SELFWATEDATA STO_SELFWATEORDER SYS_OPLOG SYS_RIGHT "
    "SYS_SEQUENCE")
                                         .split(u' ', Qt::SkipEmptyParts);

// Values for the key columns of a row that tests insert.
QVariant KeyValue(const DbSchema::TColumn& c)
{
    // Every integer key column gets 1 and every other key column gets "K", so a test can rebuild
    // the key of the row it inserted; the AutoTime test relies on COMP_ID = 'K' AND INPUT_ID =
    // 'K'.
    if (c.type == DbSchema::TColType::Integer)
        return 1;
    return QStringLiteral("K");
}
} // namespace

class DbSchemaTest : public TDbTest
{
protected:
    // The suites run from the schema's template; without one (a run outside ./test.sh) the schema is made here.
    void SetUp() override
    {
        // A skipped or already failing base setup leaves no usable database, so nothing more is
        // done; otherwise the schema is created or upgraded only when the version differs.
        TDbTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        QSqlDatabase db = Db();
        if (DbSchema::InstalledVersion(db) != DbSchema::CurrentVersion())
            DbSchema::CreateOrUpgrade(db);
    }
    // Uses the fixture's kind, so the empty database is on the same back end as the test's
    // parameter.
    std::unique_ptr<TEmptyDatabase> Empty() const { return std::make_unique<TEmptyDatabase>(Kind()); }
};

TEST_P(DbSchemaTest, CreatesEveryTableFromNothing)
{
    auto empty = Empty();
    QSqlDatabase db = empty->Db();
    // Version 0 is what InstalledVersion reports for a database with no schema yet.
    EXPECT_EQ(DbSchema::InstalledVersion(db), 0);
    DbSchema::CreateOrUpgrade(db);
    EXPECT_EQ(DbSchema::InstalledVersion(db), DbSchema::CurrentVersion());

    // The source names exactly the inventory's tables.
    QStringList sourceTables;
    for (const DbSchema::TTable& t : DbSchema::Tables())
        sourceTables << t.name;
    // Set equality: a table missing from the source, or one the inventory lacks, fails this check.
    EXPECT_EQ(Lower(sourceTables), Lower(kInventoryTables));

    // Every table stands with exactly the source's columns.
    for (const DbSchema::TTable& t : DbSchema::Tables()) {
        SCOPED_TRACE(t.name.toStdString());
        // Column names compared as lowered sets, so order and letter case in the catalogue do not
        // matter.
        EXPECT_EQ(Lower(CatalogueColumns(db, t.name).keys()), Lower(t.ColumnNames()));
    }
    // Work tables belong to each connection and are not part of the stored schema.
    for (const QString& name : DbSchema::WorkTableNames())
        EXPECT_FALSE(TableExists(db, name)) << name.toStdString();
    // '001' is the seeded company, so 'none' matches no seeded row. The query only shows that each
    // view compiles and has a COMP_ID column.
    for (const DbSchema::TView& v : DbSchema::Views())
        EXPECT_NO_THROW(Sql(db, QStringLiteral("SELECT * FROM %1 WHERE COMP_ID = 'none'").arg(v.name)))
            << v.name.toStdString();
}

// A few tables checked column by column against the inventory, so that the source itself is checked.
TEST_P(DbSchemaTest, ColumnsAndTypesFollowTheInventory)
{
    struct Case
    {
        const char* why;
        const char* table;
        const char* columns;
    };
    const Case cases[] = {
        {"parameters, the super user's rows too",
            "BAS_PARA",
            "COMP_ID PARA_ID VALUE PARA_SIMPNAME PARA_OTHERNAME PARA_TWNAME MODE"},
        {"document counters", "SYS_SEQUENCE", "COMP_ID SEQU_ID FLAG_TEXT SEQU_NO"},
        {"payment lines keyed by SEQ",
            "BUY_PAYMENTDATA",
            "COMP_ID PAYMENT_ID SEQ DEAL_ID SOURCE_NUM SOURCE_PAY ALREADY_PAY PAY_MONEY REMAIN_PAY BRIEF NOTE"},
        {"custom out-going lines with their identity",
            "STO_EXCEOUTDATA",
            "ASYSID COMP_ID EXCEOUT_ID PROD_ID SEQ STOR_ID PROD_NAME PROD_SPEC CHECK_QTY UNIT_ID UNIT_SORT NOTE "
            "UNIT_RAGE"
            " QTY CALC_QTY APRICE OLD_APRICE REBATE AMONEY CALC_MONEY COST"},
        {"archive twin: the live columns plus YEAR_MONTH",
            "HIS_SAL_BACKORDER",
            "COMP_ID BACK_ID CUST_BILLID CUST_ID BILL_DATE SAL_MAN STOR_ID STOCK_ID CURR_ID FREIGHT ALLMONEY ALLQTY "
            "NOTE OP"
            " CHECK_DATE CHECK_TIME ASSESSOR BILL_STATE AutoTime INPUT_DATE PAY_ID TERM_ID SHIP_ID SHIP_ADDR SOUR_FLAG"
            " CONT_TAX EXCH_RATE PROC_RATE POUNDAGE YEAR_MONTH"},
        {"point-of-sale rows written by another program",
            "POS_SALES",
            "COMP_ID SAL_ID STOR_ID PROD_ID BILL_DATE ATIME CALC_AMOUNT COST OP SAL_MAN"},
        {"periods", "STO_RECKONING", "COMP_ID RECK_MONTH BEGIN_DATE END_DATE RECK_MARK RECK_USER AutoTime"},
    };
    QSqlDatabase db = Db();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Each table's catalogue columns must equal the listed names exactly, with no extra and no
        // missing ones.
        EXPECT_EQ(Lower(CatalogueColumns(db, QLatin1String(c.table)).keys()),
            Lower(QString::fromLatin1(c.columns).split(u' ', Qt::SkipEmptyParts)));
    }

    struct TypeCase
    {
        const char* why;
        const char* table;
        const char* column;
        const char* type;
        bool notNull;
    };
    const TypeCase types[] = {
        {"money is NUMERIC(18,4)", "BANK_PAY", "MUST_PAY", "numeric(18,4)", false},
        {"unit costs too", "BAS_PROSTORAGE", "COST", "numeric(18,4)", false},
        {"codes are text, even 'integer' ones", "BAS_BANK", "ACCO_TYPE", "text", false},
        {"the journal counter is an integer", "BAS_BANK", "MAKE", "integer", false},
        {"line numbers are integers", "BUY_INPUTDATA", "SEQ", "integer", false},
        {"key columns are NOT NULL", "BUY_INPUTDATA", "PROD_ID", "text", true},
        {"AutoTime is a NOT NULL integer", "BUY_INPUTORDER", "AutoTime", "integer", true},
        {"archived AutoTime may be NULL", "HIS_BUY_INPUTORDER", "AutoTime", "integer", false},
        {"archived identity is a plain integer key", "HIS_STO_EXCEOUTDATA", "ASYSID", "integer", true},
        {"the tick column is boolean", "BAS_PROD", "selflag", "boolean", false},
        {"the new program file is binary", "BAS_VER", "EFILE", "blob", false},
        {"templates are binary", "REP_FASTFILE", "frfBlob", "blob", false},
        {"a goods may repeat: identity key", "STO_EXCEOUTDATA", "ASYSID", "integer", true},
    };
    for (const TypeCase& c : types) {
        SCOPED_TRACE(c.why);
        const auto columns = CatalogueColumns(db, QLatin1String(c.table));
        const QString column = QString::fromLatin1(c.column).toLower();
        // ASSERT stops the test here, because indexing a missing column in the QMap would insert a
        // default entry and mask the failure.
        ASSERT_TRUE(columns.contains(column));
        EXPECT_EQ(columns[column].type, QLatin1String(c.type));
        EXPECT_EQ(columns[column].notNull, c.notNull);
    }
}

TEST_P(DbSchemaTest, AutoTimeRisesOnEveryUpdate)
{
    QSqlDatabase db = Db();
    QStringList versioned;
    for (const DbSchema::TTable& t : DbSchema::Tables()) {
        // Only tables the source marks with AutoTime take part; their names are gathered to
        // compare with the inventory's twelve afterwards.
        if (!t.HasAutoTime())
            continue;
        versioned << t.name;
        SCOPED_TRACE(t.name.toStdString());
        QStringList marks;
        QVariantList keys;
        QStringList where;
        for (const QString& k : t.primaryKey) {
            marks << QStringLiteral("?");
            keys << KeyValue(*t.Column(k));
            where << k + QStringLiteral(" = ?");
        }
        // Inserts a row holding only the key, for example INSERT INTO BUY_INPUTORDER
        // (COMP_ID,INPUT_ID) VALUES (?,?) with {'K','K'}, so AutoTime starts from its default,
        // which the next check expects to be 0.
        Sql(db,
            QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(t.name, t.primaryKey.join(u','), marks.join(u',')),
            keys);
        const QString select =
            QStringLiteral("SELECT AutoTime FROM %1 WHERE %2").arg(t.name, where.join(QStringLiteral(" AND ")));
        EXPECT_EQ(Value(db, select, keys).toInt(), 0);
        // A column that is neither key nor version.
        QString other;
        // Takes the last text column outside the key, so the update changes neither the key nor
        // the version column.
        for (const DbSchema::TColumn& c : t.columns)
            if (c.type == DbSchema::TColType::Text && !t.primaryKey.contains(c.name))
                other = c.name;
        for (int expected : {1, 2}) {
            Sql(db,
                QStringLiteral("UPDATE %1 SET %2 = ? WHERE %3").arg(t.name, other, where.join(QStringLiteral(" AND "))),
                QVariantList{QString::number(expected)} + keys);
            EXPECT_EQ(Value(db, select, keys).toInt(), expected);
        }
    }
    // The twelve versioned headers of the inventory.
    EXPECT_EQ(Lower(versioned),
        Lower(QStringLiteral("BUY_INPUTORDER BUY_RETURNORDER SAL_OUTPUTORDER SAL_BACKORDER STO_CHANGEORDER "
                             "STO_COUNTORDER STO_EXCEOUTORDER STO_SELFWATEORDER STO_PRODINORDER SAL_INCOMEORDER "
                             "BUY_PAYMENTORDER STO_RECKONING")
                  .split(u' ', Qt::SkipEmptyParts)));

    // An update that renames the key still counts; an archived copy has no trigger.
    Sql(db, QStringLiteral("UPDATE BUY_INPUTORDER SET INPUT_ID = 'K2' WHERE COMP_ID = 'K' AND INPUT_ID = 'K'"));
    // The loop left this row at AutoTime 2, so the update that renames the key must raise it to 3.
    EXPECT_EQ(Value(db, QStringLiteral("SELECT AutoTime FROM BUY_INPUTORDER WHERE INPUT_ID = 'K2'")).toInt(), 3);
    Sql(db,
        QStringLiteral("INSERT INTO HIS_BUY_INPUTORDER (COMP_ID, INPUT_ID, YEAR_MONTH) VALUES ('K', 'K', '202401')"));
    Sql(db, QStringLiteral("UPDATE HIS_BUY_INPUTORDER SET BILL_STATE = '3'"));
    // The archive table has no trigger, and the insert gave AutoTime no value, so it stays NULL
    // after the update.
    EXPECT_TRUE(Value(db, QStringLiteral("SELECT AutoTime FROM HIS_BUY_INPUTORDER")).isNull());
}

TEST_P(DbSchemaTest, CodesCompareWithoutRegardToCase)
{
    QSqlDatabase db = Db();
    Sql(db,
        QStringLiteral(
            "INSERT INTO SYS_SEQUENCE (COMP_ID, SEQU_ID, FLAG_TEXT, SEQU_NO) VALUES ('001', 'INCOME_ID', 'ab', 7)"));
    Sql(db, QStringLiteral("INSERT INTO CA_USERS (COMP_ID, USER_ID, ACCOUNT) VALUES ('001', '001ABC', 'ABC')"));
    Sql(db, QStringLiteral("INSERT INTO REP_FASTFILE (frfFileName, frfType) VALUES ('frfpoOrder', 'A')"));
    Sql(db, QStringLiteral("INSERT INTO DCT_TABLEXDICT (TBL_NAME, TBL_FIELD) VALUES ('BANK_ExpenseOrder', 'NOTE')"));
    struct Case
    {
        const char* why;
        const char* table;
        const char* column;
        const char* lookedUp;
        int expected;
    };
    // The BAS_PARA case finds the seeded password row, which this test does not insert; the other
    // rows come from the inserts above.
    const Case cases[] = {
        {"the password row, read as 'passwrd' by the password change", "BAS_PARA", "PARA_ID", "passwrd", 1},
        {"the receipt counter under both spellings", "SYS_SEQUENCE", "SEQU_ID", "Income_ID", 1},
        {"accounts", "CA_USERS", "ACCOUNT", "abc", 1},
        {"report keys", "REP_FASTFILE", "frfFileName", "frfPOOrder", 1},
        {"dictionary keys", "DCT_TABLEXDICT", "TBL_NAME", "bank_expenseorder", 1},
        {"the counter's prefix compares with case", "SYS_SEQUENCE", "FLAG_TEXT", "AB", 0},
        {"so do ordinary codes", "CA_USERS", "USER_ID", "001abc", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(Value(db,
                      QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2 = ?")
                          .arg(QLatin1String(c.table), QLatin1String(c.column)),
                      {QString::fromLatin1(c.lookedUp)})
                      .toInt(),
            c.expected);
    }
    // One counter, one report style: the other spelling is the same key.
    Sql(db,
        QStringLiteral("INSERT INTO SYS_SEQUENCE (COMP_ID, SEQU_ID, FLAG_TEXT, SEQU_NO) VALUES (?, ?, ?, ?) ON "
                       "CONFLICT DO NOTHING"),
        {QStringLiteral("001"), QStringLiteral("Income_ID"), QStringLiteral("ab"), 1});
    // 'Income_ID' collides with the stored 'INCOME_ID' because SEQU_ID ignores case, so DO NOTHING
    // keeps SEQU_NO at 7 instead of adding a second counter.
    EXPECT_EQ(Value(db, QStringLiteral("SELECT SEQU_NO FROM SYS_SEQUENCE WHERE COMP_ID = ?"), {QStringLiteral("001")})
                  .toInt(),
        7);
    // 'FRFPOORDER' with type 'A' repeats the key of the row inserted above, differing only in
    // case, so the insert is refused.
    EXPECT_ANY_THROW(
        Sql(db, QStringLiteral("INSERT INTO REP_FASTFILE (frfFileName, frfType) VALUES ('FRFPOORDER', 'A')")));
    // The default style has no type: one default row per report.
    Sql(db, QStringLiteral("INSERT INTO REP_FASTFILE (frfFileName) VALUES ('frfpoOrder')"));
    EXPECT_ANY_THROW(
        Sql(db, QStringLiteral("INSERT INTO REP_FASTFILE (frfFileName, frfType) VALUES ('frfPOOrder', '')")));
}

TEST_P(DbSchemaTest, SeedLetsAdminLogIntoTheFirstCompany)
{
    QSqlDatabase db = Db();
    // The company list of the login dialog.
    QSqlQuery companies(db);
    ASSERT_TRUE(companies.exec(QStringLiteral("SELECT COMP_ID, COMP_NAME FROM CA_COMPANY")));
    ASSERT_TRUE(companies.next());
    const QString company = companies.value(0).toString();
    EXPECT_EQ(company, QStringLiteral("001"));
    EXPECT_FALSE(companies.value(1).toString().isEmpty());

    // The start of the books exists, so the login inserts nothing.
    EXPECT_EQ(
        Value(db, QStringLiteral("SELECT COUNT(*) FROM BAS_PARA WHERE PARA_ID = ?"), {QStringLiteral("StartYear")})
            .toInt(),
        1);

    // The super-user check reads every parameter row and finds ADMIN and PASSWRD.
    QSqlQuery para(db);
    // The aliases DEFINE and AVALUE give the column names the super-user check reads.
    ASSERT_TRUE(para.exec(QStringLiteral("SELECT PARA_ID AS DEFINE, PARA_SIMPNAME AS AVALUE FROM BAS_PARA")));
    QMap<QString, QVariant> byDefine;
    while (para.next())
        byDefine.insert(para.value(0).toString(), para.value(1));
    ASSERT_TRUE(byDefine.contains(QStringLiteral("ADMIN")));
    ASSERT_TRUE(byDefine.contains(QStringLiteral("PASSWRD")));
    // Upper-cased before comparing, so the seed may store the name in either case; the version 1
    // upgrade test expects "admin".
    EXPECT_EQ(byDefine[QStringLiteral("ADMIN")].toString().toUpper(), QStringLiteral("ADMIN"));
    // The empty default password: its cipher is the empty text.
    EXPECT_EQ(byDefine[QStringLiteral("PASSWRD")].toString(), QString());

    // The super user is no ordinary user row.
    EXPECT_EQ(Value(db,
                  QStringLiteral("SELECT COUNT(*) FROM CA_USERS WHERE COMP_ID = ? AND ACCOUNT = ?"),
                  {company, QStringLiteral("admin")})
                  .toInt(),
        0);

    // The session: start of the books, currencies, storage, parameters of the first company.
    EXPECT_EQ(Value(db,
                  QStringLiteral("SELECT VALUE FROM BAS_PARA WHERE COMP_ID = ? AND PARA_ID = ?"),
                  {company, QStringLiteral("StartYear")})
                  .toString()
                  .size(),
        8);
    EXPECT_EQ(Value(db,
                  QStringLiteral("SELECT VALUE AS CURR_ID FROM BAS_PARA WHERE COMP_ID = ? AND PARA_ID = ?"),
                  {company, QStringLiteral("cbbCurr")})
                  .toString(),
        QStringLiteral("RMB"));
    EXPECT_EQ(Value(db, QStringLiteral("SELECT CURR_NAME FROM BAS_CURR WHERE CURR_ID = ?"), {QStringLiteral("RMB")})
                  .toString(),
        QStringLiteral("人民币"));
    EXPECT_EQ(Value(db,
                  QStringLiteral("SELECT STOR_NAME FROM BAS_STORAGE WHERE COMP_ID = ? AND STOR_ID = ?"),
                  {company, QStringLiteral("001")})
                  .toString(),
        QStringLiteral("总仓"));

    struct Case
    {
        const char* id;
        const char* value;
    };
    // Each seeded parameter of the first company, compared as text.
    const Case defaults[] = {
        {"IsZeroStor", "0"},
        {"WRITETOINPRICE", "0"},
        {"WRITETOOUTPRICE", "0"},
        {"GETLASTIN", "0"},
        {"SELPRODMODE", "1"},
        {"IsOffline_sell", "1"},
        {"cleanScreen", "0"},
        {"cbbWAY_PRICE", "2"},
        {"FocusModal", "1"},
        {"CalcDate", "0"},
        {"BAKKG", "0"},
        {"BAKT", "0"},
        {"BAKTYPE", "0"},
        {"BAKNAME", "0"},
        {"IsChange", "0"},
        {"checkStorage", "0"},
        {"IsRck", "0"},
        {"CostCalcType", "0"},
        {"StorCalcType", "1"},
        {"REBARCODE", "0"},
        {"DownTYPE", "0"},
        {"cbbBUY_Aprice", "2"},
        {"CbbAPrice", "2"},
    };
    for (const Case& c : defaults) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(Value(db,
                      QStringLiteral("SELECT VALUE FROM BAS_PARA WHERE COMP_ID = ? AND PARA_ID = ?"),
                      {company, QString::fromLatin1(c.id)})
                      .toString(),
            QLatin1String(c.value));
    }
    // The protected code rows.
    EXPECT_EQ(
        Value(db, QStringLiteral("SELECT COUNT(*) FROM BAS_BASIC WHERE BAS_ID = '001' AND SORT IN ('1', '2', '8')"))
            .toInt(),
        3);
}

TEST_P(DbSchemaTest, CreateTwiceIsHarmless)
{
    auto empty = Empty();
    QSqlDatabase db = empty->Db();
    // A first run on an empty database; the updates, delete and insert that follow change the
    // seeded state, and the second run must keep those changes.
    DbSchema::CreateOrUpgrade(db);
    // An operator's choices and work since the first run.
    Sql(db, QStringLiteral("UPDATE BAS_PARA SET VALUE = '1' WHERE COMP_ID = '001' AND PARA_ID = 'IsZeroStor'"));
    Sql(db, QStringLiteral("UPDATE CA_COMPANY SET COMP_NAME = '华南公司' WHERE COMP_ID = '001'"));
    Sql(db, QStringLiteral("DELETE FROM BAS_BASIC WHERE SORT = '2'"));
    Sql(db,
        QStringLiteral("INSERT INTO BUY_INPUTORDER (COMP_ID, INPUT_ID, ALLMONEY) VALUES ('001', '240101001', 12.5)"));
    QMap<QString, int> before;
    // Row counts per table before the second run; any row the second run adds or removes shows up
    // as a mismatch.
    for (const DbSchema::TTable& t : DbSchema::Tables())
        before.insert(t.name, Value(db, QStringLiteral("SELECT COUNT(*) FROM %1").arg(t.name)).toInt());

    DbSchema::CreateOrUpgrade(db);

    EXPECT_EQ(DbSchema::InstalledVersion(db), DbSchema::CurrentVersion());
    // A single row shows that the second run recorded no new version step.
    EXPECT_EQ(Value(db, QStringLiteral("SELECT COUNT(*) FROM SYS_SCHEMA_VERSION")).toInt(), 1);
    // BAS_VER's SchemaVer row must carry the same number as the version table.
    EXPECT_EQ(Value(db, QStringLiteral("SELECT VER_V FROM BAS_VER WHERE VER_ID = 'SchemaVer'")).toInt(),
        DbSchema::CurrentVersion());
    for (const DbSchema::TTable& t : DbSchema::Tables())
        EXPECT_EQ(Value(db, QStringLiteral("SELECT COUNT(*) FROM %1").arg(t.name)).toInt(), before[t.name])
            << t.name.toStdString();
    // The seed belongs to a new database: what the operator changed or deleted stays so.
    EXPECT_EQ(Value(db, QStringLiteral("SELECT VALUE FROM BAS_PARA WHERE PARA_ID = 'IsZeroStor'")).toString(),
        QStringLiteral("1"));
    EXPECT_EQ(Value(db, QStringLiteral("SELECT COMP_NAME FROM CA_COMPANY")).toString(), QStringLiteral("华南公司"));
}

TEST_P(DbSchemaTest, UpgradeFromVersionOneKeepsItsRows)
{
    auto empty = Empty();
    QSqlDatabase db = empty->Db();
    // Version 1 held only the version table.
    Sql(db, QStringLiteral("CREATE TABLE SYS_SCHEMA_VERSION (VERSION INTEGER NOT NULL PRIMARY KEY)"));
    Sql(db, QStringLiteral("INSERT INTO SYS_SCHEMA_VERSION (VERSION) VALUES (1)"));
    ASSERT_EQ(DbSchema::InstalledVersion(db), 1);

    DbSchema::CreateOrUpgrade(db);

    EXPECT_EQ(DbSchema::InstalledVersion(db), DbSchema::CurrentVersion());
    // Both steps are recorded after the upgrade, so version rows are added and the old one is
    // kept.
    EXPECT_EQ(Value(db, QStringLiteral("SELECT COUNT(*) FROM SYS_SCHEMA_VERSION WHERE VERSION IN (1, 2)")).toInt(), 2);
    for (const DbSchema::TTable& t : DbSchema::Tables())
        EXPECT_TRUE(TableExists(db, t.name)) << t.name.toStdString();
    // Version 1 had no BAS_PARA, so the seed rows come from the upgrade itself.
    EXPECT_EQ(Value(db, QStringLiteral("SELECT PARA_SIMPNAME FROM BAS_PARA WHERE PARA_ID = 'ADMIN'")).toString(),
        QStringLiteral("admin"));
}

// A database of the previous version lacks what this version adds; the upgrade adds it and keeps rows.
TEST_P(DbSchemaTest, UpgradeFromPreviousVersionKeepsTheData)
{
    QSqlDatabase db = Db();
    Sql(db,
        QStringLiteral("INSERT INTO BUY_INPUTORDER (COMP_ID, INPUT_ID, CUST_ID, ALLMONEY) VALUES ('001', '240101001', "
                       "'S1', 12.5)"));
    // The trigger still exists at this point, so this update sets AutoTime to 1 before the trigger
    // is dropped below.
    Sql(db, QStringLiteral("UPDATE BUY_INPUTORDER SET NOTE = 'n' WHERE INPUT_ID = '240101001'"));
    Sql(db,
        QStringLiteral("INSERT INTO BUY_INPUTDATA (COMP_ID, INPUT_ID, PROD_ID, SEQ, QTY) VALUES ('001', '240101001', "
                       "'P1', 1, 3)"));
    Sql(db, QStringLiteral("UPDATE BAS_PARA SET VALUE = '1' WHERE PARA_ID = 'IsZeroStor'"));
    // The older state: a column, a table, an index, a trigger and a view missing, version one step back.
    Sql(db, QStringLiteral("ALTER TABLE BUY_INPUTORDER DROP COLUMN POUNDAGE"));
    Sql(db, QStringLiteral("DROP TABLE STO_FILLDATA"));
    Sql(db, QStringLiteral("DROP INDEX IX_BANK_PAY_1"));
    Sql(db,
        IsPostgres() ? QStringLiteral("DROP TRIGGER TR_BUY_INPUTORDER_AUTOTIME ON BUY_INPUTORDER")
                     : QStringLiteral("DROP TRIGGER TR_BUY_INPUTORDER_AUTOTIME"));
    Sql(db, QStringLiteral("DROP VIEW PRODBIGSMALLSTOR_VIEW"));
    Sql(db, QStringLiteral("DELETE FROM SYS_SCHEMA_VERSION"));
    // The current version minus one, so the upgrade runs exactly the last step on a database that
    // already holds rows.
    Sql(db, QStringLiteral("INSERT INTO SYS_SCHEMA_VERSION (VERSION) VALUES (?)"), {DbSchema::CurrentVersion() - 1});

    DbSchema::CreateOrUpgrade(db);

    EXPECT_EQ(DbSchema::InstalledVersion(db), DbSchema::CurrentVersion());
    EXPECT_EQ(Value(db, QStringLiteral("SELECT CUST_ID FROM BUY_INPUTORDER WHERE INPUT_ID = '240101001'")).toString(),
        QStringLiteral("S1"));
    // Scaling 12.5 by 10000 and rounding gives the integer 125000, which compares the same way
    // whether the driver returns a numeric, a double or text.
    EXPECT_EQ(Value(db, QStringLiteral("SELECT ROUND(ALLMONEY * 10000, 0) FROM BUY_INPUTORDER")).toLongLong(), 125000);
    // Still 1: the upgrade keeps the value set before the trigger was dropped and does not reset
    // it.
    EXPECT_EQ(Value(db, QStringLiteral("SELECT AutoTime FROM BUY_INPUTORDER")).toInt(), 1);
    EXPECT_EQ(Value(db, QStringLiteral("SELECT COUNT(*) FROM BUY_INPUTDATA WHERE INPUT_ID = '240101001'")).toInt(), 1);
    EXPECT_EQ(Value(db, QStringLiteral("SELECT VALUE FROM BAS_PARA WHERE PARA_ID = 'IsZeroStor'")).toString(),
        QStringLiteral("1"));
    EXPECT_TRUE(CatalogueColumns(db, QStringLiteral("BUY_INPUTORDER")).contains(QStringLiteral("poundage")));
    EXPECT_TRUE(TableExists(db, QStringLiteral("STO_FILLDATA")));
    EXPECT_NO_THROW(Sql(db, QStringLiteral("SELECT * FROM PRODBIGSMALLSTOR_VIEW")));
    // The version trigger works again.
    Sql(db, QStringLiteral("UPDATE BUY_INPUTORDER SET NOTE = 'm'"));
    // One more update takes AutoTime from 1 to 2, which shows the trigger was made again.
    EXPECT_EQ(Value(db, QStringLiteral("SELECT AutoTime FROM BUY_INPUTORDER")).toInt(), 2);
    // Index back: creating it again under its name is refused.
    EXPECT_ANY_THROW(Sql(db, QStringLiteral("CREATE INDEX IX_BANK_PAY_1 ON BANK_PAY (NUM)")));
}

TEST_P(DbSchemaTest, NewerDatabaseIsRefusedAndLeftAlone)
{
    QSqlDatabase db = Db();
    // The dropped table shows afterwards whether the refused upgrade touched anything.
    Sql(db, QStringLiteral("DROP TABLE STO_FILLDATA"));
    // The version table now holds both the current version and the one above it; the test expects
    // InstalledVersion to report the higher one.
    Sql(db, QStringLiteral("INSERT INTO SYS_SCHEMA_VERSION (VERSION) VALUES (?)"), {DbSchema::CurrentVersion() + 1});
    try {
        DbSchema::CreateOrUpgrade(db);
        FAIL() << "a newer database was upgraded";
    } catch (const std::runtime_error& e) {
        // The message must carry the text that asks the user to upgrade the program.
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("请升级程序"))) << e.what();
    }
    EXPECT_FALSE(TableExists(db, QStringLiteral("STO_FILLDATA")));
    EXPECT_EQ(DbSchema::InstalledVersion(db), DbSchema::CurrentVersion() + 1);
}

TEST_P(DbSchemaTest, WorkTablesBelongToTheirConnection)
{
    QSqlDatabase db = Db();
    const TKind kind = DbSchema::KindOf(db);
    for (const QString& name : DbSchema::WorkTableNames()) {
        SCOPED_TRACE(name.toStdString());
        // Made by whoever needs it first; a second make is harmless.
        Sql(db, DbSchema::WorkTableDdl(name, kind));
        Sql(db, DbSchema::WorkTableDdl(name, kind));
        const DbSchema::TTable* table = DbSchema::FindTable(name);
        ASSERT_NE(table, nullptr);
        // COMP_ID plus each key column that is not an identity, skipping duplicates without regard
        // to case, because identity columns number themselves.
        QStringList columns{QStringLiteral("COMP_ID")};
        for (const QString& k : table->primaryKey)
            if (!columns.contains(k, Qt::CaseInsensitive) && table->Column(k)->type != DbSchema::TColType::Identity)
                columns << k;
        QStringList marks;
        QVariantList values;
        for (const QString& c : columns) {
            marks << QStringLiteral("?");
            values << KeyValue(*table->Column(c));
        }
        Sql(db,
            QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(name, columns.join(u','), marks.join(u',')),
            values);
    }
    // The legacy "#" names reach the same tables; the queues number themselves.
    EXPECT_TRUE(DbSchema::WorkTableDdl(QStringLiteral("#SYS_INPI"), kind).contains(QLatin1String("TEMP")));
    Sql(db, QStringLiteral("INSERT INTO SYS_INPI (COMP_ID, IN_AMOUNT) VALUES ('001', 1.5)"));
    // The test expects 2 here: the loop's row in SYS_INPI took the first number.
    EXPECT_EQ(Value(db, QStringLiteral("SELECT MAX(PI) FROM SYS_INPI")).toInt(), 2);
    // A table that is not a work table has no work-table DDL, and asking for one throws.
    EXPECT_THROW(DbSchema::WorkTableDdl(QStringLiteral("BAS_PROD"), kind), std::invalid_argument);

    // Another connection of the same database sees none of them.
    TConnectString cs(ConnectString());
    const QString other = QStringLiteral("velra_other_connection");
    {
        QSqlDatabase second = cs.MakeQtDatabase(other);
        ASSERT_TRUE(second.open());
        QSqlQuery q(second);
        // The work tables are temporary to the first connection, so a second connection to the
        // same database cannot see RCKTMP.
        EXPECT_FALSE(q.exec(QStringLiteral("SELECT COUNT(*) FROM RCKTMP")));
        second.close();
    }
    QSqlDatabase::removeDatabase(other);
}

TEST_P(DbSchemaTest, StockViewShowsEveryUnit)
{
    QSqlDatabase db = Db();
    // One product with a small unit that holds 6 base units and no big unit, 12 units in storage
    // 001, and prices for unit sorts 0 and 1.
    Sql(db,
        QStringLiteral(
            "INSERT INTO BAS_PROD (COMP_ID, PROD_ID, PROD_NAME, CALC_UNITS, SMALL_UNIT, SMALL_CHANGE, BIG_UNIT)"
            " VALUES ('001', 'P1', '茶', '001', '002', 6, NULL)"));
    Sql(db,
        QStringLiteral(
            "INSERT INTO BAS_PROSTORAGE (COMP_ID, STOR_ID, PROD_ID, STOR_QTY) VALUES ('001', '001', 'P1', 12)"));
    Sql(db,
        QStringLiteral("INSERT INTO BAS_PRICE (COMP_ID, PROD_ID, UNIT_SORT, APRICE, RETAIL_PRICE) VALUES ('001', 'P1', "
                       "'0', 2, 3)"));
    Sql(db,
        QStringLiteral("INSERT INTO BAS_PRICE (COMP_ID, PROD_ID, UNIT_SORT, APRICE, RETAIL_PRICE) VALUES ('001', 'P1', "
                       "'1', 11, 17)"));
    QSqlQuery q(db);
    ASSERT_TRUE(
        q.exec(QStringLiteral("SELECT PROD_NAME, A_QTY, A_PRICE, B_QTY, B_OPRICE, C_QTY FROM PRODBIGSMALLSTOR_VIEW"
                              " WHERE COMP_ID = '001' AND PROD_ID = 'P1'")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("茶"));
    // A_QTY is the stored 12 and A_PRICE is the sort-0 purchase price 2; B_QTY is 12 /
    // SMALL_CHANGE 6 = 2 and B_OPRICE is the sort-1 retail price 17.
    EXPECT_DOUBLE_EQ(q.value(1).toDouble(), 12);
    EXPECT_DOUBLE_EQ(q.value(2).toDouble(), 2);
    EXPECT_DOUBLE_EQ(q.value(3).toDouble(), 2);
    EXPECT_DOUBLE_EQ(q.value(4).toDouble(), 17);
    EXPECT_TRUE(q.value(5).isNull()) << "no big unit";
    EXPECT_FALSE(q.next());
}

VELRA_DB_TEST_SUITE(DbSchemaTest);

// The program's first start makes its own database; later starts reuse or upgrade it.
TEST(EmbeddedDatabase, CreatedOnFirstStartAndUpgradedLater)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // The first call creates the file and returns its path, DB/db.sqlite under the given home.
    const QString file = DbSchema::EnsureEmbeddedDatabase(home.path());
    EXPECT_EQ(QDir::cleanPath(file), QDir::cleanPath(home.filePath(QStringLiteral("DB/db.sqlite"))));
    ASSERT_TRUE(QFile::exists(file));

    const QString conn = QStringLiteral("velra_embedded_test");
    // Opens a connection for the body and closes it afterwards. The handle is scoped so that
    // removeDatabase runs after the last copy of it is gone.
    auto withDb = [&](const std::function<void(QSqlDatabase)>& body) {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), conn);
            db.setDatabaseName(file);
            ASSERT_TRUE(db.open());
            body(db);
            db.close();
        }
        QSqlDatabase::removeDatabase(conn);
    };
    withDb([](QSqlDatabase db) {
        EXPECT_EQ(DbSchema::InstalledVersion(db), DbSchema::CurrentVersion());
        Sql(db, QStringLiteral("INSERT INTO BAS_PROD (COMP_ID, PROD_ID) VALUES ('001', 'P1')"));
        // As a database of the previous version would be.
        Sql(db, QStringLiteral("DROP TABLE STO_SCRWORDER"));
        Sql(db, QStringLiteral("DELETE FROM SYS_SCHEMA_VERSION"));
        Sql(db,
            QStringLiteral("INSERT INTO SYS_SCHEMA_VERSION (VERSION) VALUES (?)"),
            {DbSchema::CurrentVersion() - 1});
    });
    // The same path comes back, and the call upgrades the database from the version set just
    // before.
    EXPECT_EQ(DbSchema::EnsureEmbeddedDatabase(home.path()), file);
    withDb([](QSqlDatabase db) {
        EXPECT_EQ(DbSchema::InstalledVersion(db), DbSchema::CurrentVersion());
        EXPECT_TRUE(TableExists(db, QStringLiteral("STO_SCRWORDER")));
        // The BAS_PROD row from before the upgrade is still there.
        EXPECT_EQ(Value(db, QStringLiteral("SELECT COUNT(*) FROM BAS_PROD")).toInt(), 1);
        // A version five steps ahead, as a newer program would leave the database, so the next
        // call must refuse it.
        Sql(db,
            QStringLiteral("INSERT INTO SYS_SCHEMA_VERSION (VERSION) VALUES (?)"),
            {DbSchema::CurrentVersion() + 5});
    });
    // A database from a newer program is refused, not touched.
    EXPECT_THROW(DbSchema::EnsureEmbeddedDatabase(home.path()), std::runtime_error);
}
