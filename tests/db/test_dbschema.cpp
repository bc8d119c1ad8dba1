#include "DbFixture.h"
#include "DbSchema.h"

#include <QSqlQuery>

class DbSchemaTest : public TDbTest
{
};

TEST_P(DbSchemaTest, CreateTwiceIsHarmless)
{
    QSqlDatabase db = Db();
    DbSchema::CreateOrUpgrade(db);
    DbSchema::CreateOrUpgrade(db);
    EXPECT_EQ(DbSchema::InstalledVersion(db), DbSchema::CurrentVersion());
    EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM SYS_SCHEMA_VERSION")).toInt(), 1);
}

TEST_P(DbSchemaTest, RoundTripOnBothDatabases)
{
    Exec(QStringLiteral("CREATE TABLE T_ROUND (ID INTEGER PRIMARY KEY, NAME VARCHAR(20), AMOUNT NUMERIC(18,4))"));
    Exec(QStringLiteral("INSERT INTO T_ROUND (ID, NAME, AMOUNT) VALUES (?, ?, ?)"),
         {1, QStringLiteral("进货单 'x'"), QStringLiteral("12.3456")});
    EXPECT_EQ(Scalar(QStringLiteral("SELECT NAME FROM T_ROUND WHERE ID = ?"), {1}).toString(),
              QStringLiteral("进货单 'x'"));
    EXPECT_EQ(Scalar(QStringLiteral("SELECT ROUND(AMOUNT * 10000, 0) FROM T_ROUND")).toLongLong(), 123456);
}

VELRA_DB_TEST_SUITE(DbSchemaTest);
