/*
 * Tests the byte form of TDataPacket and TDelta, and the TClientDataSet built on them.
 * SamplePacket builds one packet with a column of each type, two params and three rows. The
 * round-trip, delta, malformed-stream and cache-file tests all start from it. Other tests fill a
 * data set page by page from a callback or a QSqlQuery, and load column types and values from
 * SQLite and, through the parameterized DataSetQuery suite, from each database that
 * VELRA_DB_TEST_SUITE registers. Bad input must raise TDataSetError and never crash.
 */
#include "ClientDataSet.h"
#include "DataPacket.h"
#include "DbFixture.h"

#include <QBuffer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {
// Turns UTF-8 literals into QString so the non-ASCII names and values compare correctly.
QString Q(const char* s)
{
    return QString::fromUtf8(s);
}

// Row 1 holds a typical value per column. Row 2 is null except for its key. Row 3 holds edge
// values: an empty key text, quotes, a tiny negative decimal, -1e300, a negative large integer,
// the date 1899-12-30 and an empty blob.
TDataPacket SamplePacket()
{
    TDataPacket p;
    TFieldDef id{Q("CUST_ID"), ftString, 10, true};
    // These provider flags and this origin are checked again after the delta round trip.
    id.ProviderFlags = pfInUpdate | pfInWhere | pfInKey;
    id.Origin = Q("BAS_CUST.CUST_ID");
    TFieldDef name{Q("CUST_NAME"), ftWideString, 60};
    name.DisplayLabel = Q("客户名称");
    name.ReadOnly = true;
    p.DefineFields({id,
        name,
        {Q("BALANCE"), ftBCD, 4},
        {Q("RATE"), ftFloat},
        {Q("CNT"), ftLargeint},
        {Q("OK"), ftBoolean},
        {Q("STAMP"), ftDateTime},
        {Q("PIC"), ftBlob}});
    p.Params.push_back({Q("PRIMARY_KEY"),
        [] {
            OleVariant a = OleVariant::Array(0, 0, varInteger);
            a.SetAt(0, OleVariant(qint32(1)));
            return a;
        }(),
        -1,
        false});
    p.Params.push_back({Q("ORIGIN"), OleVariant(Q("BAS_CUST.CUST_ID")), 0, true});
    // BALANCE is given as the text "1234.5678" for a BCD column declared with 4.
    p.AppendRow({Q("C1"),
        Q("甲公司"),
        Q("1234.5678"),
        0.25,
        qint64(1) << 40,
        true,
        QDateTime(QDate(2024, 3, 1), QTime(8, 30, 15), Qt::UTC),
        OleVariant::Bytes(QByteArray("\x00\x01\xff", 3))});
    p.AppendRow({Q("C2"),
        OleVariant::Null(),
        OleVariant::Null(),
        OleVariant::Null(),
        OleVariant::Null(),
        OleVariant::Null(),
        OleVariant::Null(),
        OleVariant::Null()});
    p.AppendRow({Q(""),
        Q("it's \"quoted\""),
        Q("-0.0001"),
        -1e300,
        qint64(-5),
        false,
        QDate(1899, 12, 30),
        OleVariant::Bytes({})});
    return p;
}

// Field definitions are compared first and stop the test on a mismatch, so the cell loop never
// indexes past either packet. Each cell is then compared, with its row and column in the failure
// message.
void ExpectSameRows(const TDataPacket& a, const TDataPacket& b)
{
    ASSERT_EQ(a.Fields, b.Fields);
    ASSERT_EQ(a.RowCount(), b.RowCount());
    for (qint64 r = 0; r < a.RowCount(); ++r)
        for (int c = 0; c < static_cast<int>(a.Fields.size()); ++c)
            EXPECT_EQ(a.Value(r, c), b.Value(r, c)) << "row " << r << " column " << c;
}
} // namespace

TEST(DataPacket, RoundTripKeepsColumnsAttributesParamsAndRows)
{
    const TDataPacket p = SamplePacket();
    const TDataPacket back = TDataPacket::FromBytes(p.ToBytes());
    ExpectSameRows(p, back);
    ASSERT_EQ(back.Params.size(), 2u);
    // Param lookup by name ignores case.
    EXPECT_EQ(back.FindParam(Q("primary_key"))->Value.At(0), OleVariant(qint32(1)));
    EXPECT_TRUE(back.FindParam(Q("ORIGIN"), 0)->InDelta);
    EXPECT_TRUE(back.Value(1, 1).IsNull());
    // Row 3's key is an empty text and must not come back as a null.
    EXPECT_EQ(back.Value(2, 0), OleVariant(Q(""))) << "an empty text is not a null";

    // a data set opened from it, edited, and cut again keeps the edit
    TClientDataSet ds;
    ds.SetData(TDataPacket::FromBytes(p.ToBytes()));
    ds.Edit();
    // The edit goes through the field's string setter; after Post, Data must hold
    // TMoney::FromInt(1) at row 0, column 2 (BALANCE).
    ds.FieldByName(Q("BALANCE"))->SetAsString(Q("1"));
    ds.Post();
    const TDataPacket cut = ds.Data();
    EXPECT_EQ(cut.Value(0, 2), OleVariant(TMoney::FromInt(1)));
}

TEST(DataPacket, DeltaRoundTripKeepsUnchangedMarks)
{
    TClientDataSet ds;
    ds.SetData(SamplePacket());
    ds.Edit();
    ds.FieldByName(Q("RATE"))->SetAsFloat(0.5);
    ds.Post();
    ds.Append();
    ds.FieldByName(Q("CUST_ID"))->SetAsString(Q("C9"));
    ds.Post();
    // The delta has two rows: the edited first row and the appended one.
    const TDelta d = ds.Delta();
    const TDelta back = TDelta::FromBytes(d.ToBytes());
    ASSERT_EQ(back.Fields, d.Fields);
    ASSERT_EQ(back.Rows.size(), 2u);
    for (size_t r = 0; r < d.Rows.size(); ++r) {
        EXPECT_EQ(back.Rows[r].Status, d.Rows[r].Status);
        EXPECT_EQ(back.Rows[r].Old, d.Rows[r].Old);
        EXPECT_EQ(back.Rows[r].New, d.Rows[r].New);
    }
    // CUST_ID was not touched in the edited row, so its New value carries the empty mark rather
    // than a null. RATE, column 3, carries the new 0.5.
    EXPECT_TRUE(back.Rows[0].New[0].IsEmpty()) << "the unchanged mark survives";
    EXPECT_EQ(back.Rows[0].New[3], OleVariant(0.5));
    EXPECT_EQ(back.Fields[0].ProviderFlags, pfInUpdate | pfInWhere | pfInKey);
    EXPECT_EQ(back.Fields[0].Origin, Q("BAS_CUST.CUST_ID"));
}

TEST(DataPacket, MalformedStreamsAreRefused)
{
    const QByteArray good = SamplePacket().ToBytes();
    QByteArray hugeRows = good;
    struct Case
    {
        const char* why;
        QByteArray bytes;
    };
    QByteArray wrongVersion = good;
    // Each copy of the good stream breaks one spot: offset 5 is set to 9 for the wrong-version
    // case, offset 6 holds the field count's high byte, and offset 10 holds the first name's
    // length.
    wrongVersion[5] = 9;
    QByteArray hugeFieldCount = good;
    hugeFieldCount[6] = '\x7f'; // field count's high byte
    QByteArray hugeName = good;
    hugeName[10] = '\x7f'; // first name's length
    QByteArray trailing = good + "x";
    // Each case must throw TDataSetError with the fixed message prefix checked below; a returned
    // packet fails the test.
    const Case cases[] = {
        {"empty", QByteArray()},
        {"garbage", QByteArray("this is not a packet at all, just text")},
        {"wrong version", wrongVersion},
        {"absurd field count", hugeFieldCount},
        {"absurd text length", hugeName},
        {"cut in the header", good.left(5)},
        {"cut in the fields", good.left(40)},
        {"cut in the rows", good.left(good.size() - 3)},
        {"bytes after the end", trailing},
        {"a delta where a packet is expected", TDelta().ToBytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            TDataPacket::FromBytes(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const TDataSetError& e) {
            EXPECT_TRUE(e.Message().startsWith(Q("数据包已损坏"))) << e.what();
        }
    }
    // every truncation is refused, none crashes
    for (int n = 0; n < good.size(); n += 7)
        EXPECT_THROW(TDataPacket::FromBytes(good.left(n)), TDataSetError) << n;
    // flipping bytes never crashes: either refused or read
    for (int i = 0; i < good.size(); ++i) {
        QByteArray b = good;
        b[i] = static_cast<char>(b[i] ^ 0x5a);
        try {
            TDataPacket::FromBytes(b);
        } catch (const TDataSetError&) { }
    }
    // The delta reader refuses a packet stream, just as the packet reader refused a delta stream
    // above; an empty delta missing its last byte is refused too.
    EXPECT_THROW(TDelta::FromBytes(good), TDataSetError);
    QByteArray d = TDelta().ToBytes();
    EXPECT_THROW(TDelta::FromBytes(d.left(d.size() - 1)), TDataSetError);
}

TEST(DataPacket, CacheFileRoundTrip)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(Q("BAS_CUST.dat"));
    TClientDataSet ds;
    ds.SetData(SamplePacket());
    ds.SaveToFile(path);
    TClientDataSet again;
    again.LoadFromFile(path);
    ExpectSameRows(ds.Data(), again.Data());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Halving the saved file must make LoadFromFile throw a message naming the path, and the
    // failed load must leave the three open rows in place.
    f.resize(f.size() / 2);
    f.close();
    try {
        again.LoadFromFile(path);
        FAIL() << "a cut file was read";
    } catch (const TDataSetError& e) {
        EXPECT_TRUE(e.Message().contains(path)) << e.what();
    }
    EXPECT_EQ(again.RecordCount(), 3) << "the open data stays";
}

TEST(DataPacket, PacketsOfNRows)
{
    TClientDataSet source;
    source.AddFieldDef(Q("N"), ftInteger);
    source.CreateDataSet();
    // Seven rows with N = 0..6 serve as the source, read from its first row.
    for (int i = 0; i < 7; ++i)
        source.AppendRecord({i});
    source.First();
    auto* src = &source;
    TClientDataSet ds;
    ds.SetPacketRecords(3);
    // The callback cuts up to maxRows rows from the source's current position and returns true
    // while rows remain. With a page size of 3, Open loads 3 rows and each GetNextPacket adds up
    // to 3 more, so the count goes 3, 6, 7. After the seventh row AllFetched is true, and a
    // further GetNextPacket returns false.
    ds.SetPacketSource([src](qint64 maxRows, TDataPacket& p) {
        p = static_cast<TClientDataSet*>(src)->CutPacket(maxRows);
        return !src->Eof();
    });
    ds.Open();
    EXPECT_EQ(ds.RecordCount(), 3);
    EXPECT_FALSE(ds.AllFetched());
    EXPECT_TRUE(ds.GetNextPacket());
    EXPECT_EQ(ds.RecordCount(), 6);
    EXPECT_TRUE(ds.GetNextPacket());
    EXPECT_EQ(ds.RecordCount(), 7);
    EXPECT_TRUE(ds.AllFetched());
    EXPECT_FALSE(ds.GetNextPacket());
    ds.Last();
    EXPECT_EQ(ds.FieldByName(Q("N"))->AsInteger(), 6);
    // Rows fetched by paging are not counted as changes.
    EXPECT_EQ(ds.ChangeCount(), 0);
}

TEST(DataPacket, LoadsFromSqliteQuery)
{
    // A named connection keeps this in-memory database apart from the default connection.
    auto db = QSqlDatabase::addDatabase(Q("QSQLITE"), Q("dataset-sqlite"));
    db.setDatabaseName(Q(":memory:"));
    ASSERT_TRUE(db.open());
    {
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(Q("CREATE TABLE BAS_PROD (PROD_ID VARCHAR(20) NOT NULL, PROD_NAME VARCHAR(60),"
                             " PRICE NUMERIC(18,4), QTY DECIMAL(18,4), SORT INTEGER, RATE REAL, IS_USE BOOLEAN,"
                             " BILL_DATE DATE, MODI_TIME TIMESTAMP, PIC BLOB)")))
            << q.lastError().text().toStdString();
        ASSERT_TRUE(q.prepare(Q("INSERT INTO BAS_PROD VALUES (?,?,?,?,?,?,?,?,?,?)")));
        // Row P2 binds PRICE as the double 0.1 and leaves most other columns null.
        const QVariantList rows[] = {
            {Q("P1"), Q("螺丝"), 2.5, 10, 1, 0.5, 1, Q("2024-01-05"), Q("2024-01-05 10:20:30"), QByteArray("ab")},
            {Q("P2"), QVariant(), 0.1, 3.3333, 2, QVariant(), 0, QVariant(), QVariant(), QVariant()},
        };
        for (const auto& r : rows) {
            for (const auto& v : r)
                q.addBindValue(v);
            ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
        }
    }
    QSqlQuery q(db);
    q.setForwardOnly(true);
    ASSERT_TRUE(q.exec(Q("SELECT PROD_ID, PROD_NAME, PRICE, QTY, SORT, RATE, IS_USE, BILL_DATE, MODI_TIME, PIC,"
                         " PRICE * 2 AS DOUBLED FROM BAS_PROD ORDER BY PROD_ID")));
    TClientDataSet ds;
    // The override is given in lower case for the DOUBLED column, so overrides are matched without
    // regard to case.
    ds.SetFieldTypeOverride(Q("doubled"), ftBCD); // an expression has no declared type
    ds.LoadFromQuery(q);
    struct Case
    {
        const char* field;
        quint8 type;
        int size;
    };
    // VARCHAR(n) maps to ftString of size n; NUMERIC, DECIMAL and the overridden expression map to
    // ftBCD with size 4; the other types have size 0.
    const Case cases[] = {
        {"PROD_ID", ftString, 20},
        {"PROD_NAME", ftString, 60},
        {"PRICE", ftBCD, 4},
        {"QTY", ftBCD, 4},
        {"SORT", ftInteger, 0},
        {"RATE", ftFloat, 0},
        {"IS_USE", ftBoolean, 0},
        {"BILL_DATE", ftDate, 0},
        {"MODI_TIME", ftDateTime, 0},
        {"PIC", ftBlob, 0},
        {"DOUBLED", ftBCD, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(ds.FieldByName(Q(c.field))->DataTypeCode(), c.type);
        EXPECT_EQ(ds.FieldByName(Q(c.field))->Size(), c.size);
    }
    EXPECT_EQ(ds.FieldByName(Q("PROD_ID"))->Origin(), Q("BAS_PROD.PROD_ID"));
    ASSERT_EQ(ds.RecordCount(), 2);
    // Raw is the value scaled by 10000: 2.5 gives 25000, 0.1 gives 1000 and 3.3333 gives 33333.
    // DOUBLED is 2.5 * 2 and prints as "5".
    EXPECT_EQ(ds.FieldByName(Q("PRICE"))->AsMoney().Raw(), 25000);
    EXPECT_EQ(ds.FieldByName(Q("DOUBLED"))->AsString(), Q("5"));
    // A DATE column reads back as midnight UTC.
    EXPECT_EQ(ds.FieldByName(Q("BILL_DATE"))->AsDateTime(), QDateTime(QDate(2024, 1, 5), QTime(0, 0), Qt::UTC));
    EXPECT_EQ(ds.FieldByName(Q("MODI_TIME"))->AsDateTime().time(), QTime(10, 20, 30));
    EXPECT_EQ(ds.FieldByName(Q("PIC"))->AsBytes(), QByteArray("ab"));
    EXPECT_TRUE(ds.FieldByName(Q("IS_USE"))->AsBoolean());
    ds.Next();
    EXPECT_EQ(ds.FieldByName(Q("PRICE"))->AsMoney().Raw(), 1000) << "0.1 stored as a float reads back exactly";
    EXPECT_EQ(ds.FieldByName(Q("QTY"))->AsMoney().Raw(), 33333);
    EXPECT_TRUE(ds.FieldByName(Q("PROD_NAME"))->IsNull());
    EXPECT_TRUE(ds.FieldByName(Q("BILL_DATE"))->IsNull());
    EXPECT_EQ(ds.ChangeCount(), 0);

    // a text that is no number in a column forced to integer names the row and field
    QSqlQuery bad(db);
    ASSERT_TRUE(bad.exec(Q("SELECT PROD_NAME FROM BAS_PROD WHERE PROD_ID = 'P1'")));
    TClientDataSet wrong;
    // Forcing a text column to integer makes the load throw a message naming the field, and the
    // data set must stay closed afterwards.
    wrong.SetFieldTypeOverride(Q("PROD_NAME"), ftInteger);
    try {
        wrong.LoadFromQuery(bad);
        FAIL() << "loaded";
    } catch (const TDataSetError& e) {
        EXPECT_TRUE(e.Message().contains(Q("PROD_NAME"))) << e.what();
    }
    EXPECT_FALSE(wrong.Active());

    // paging straight from a query
    auto paged = std::make_shared<QSqlQuery>(db);
    ASSERT_TRUE(paged->exec(Q("SELECT PROD_ID FROM BAS_PROD ORDER BY PROD_ID")));
    TClientDataSet pages;
    // With one row per page the query gives 1, then 2 records, and the third fetch finds nothing
    // more.
    pages.SetPacketRecords(1);
    pages.SetPacketSource(TClientDataSet::QuerySource(paged));
    pages.Open();
    EXPECT_EQ(pages.RecordCount(), 1);
    EXPECT_TRUE(pages.GetNextPacket());
    EXPECT_EQ(pages.RecordCount(), 2);
    EXPECT_FALSE(pages.GetNextPacket());
    // Every query is released or finished before the connection is closed.
    paged.reset();
    q.finish();
    bad.finish();
    db.close();
}

// The same query on both databases gives the same field types and values.
class DataSetQuery : public TDbTest
{ };

TEST_P(DataSetQuery, ColumnTypesAndValuesFromEitherDatabase)
{
    // The table is created on the fixture's database for the current test parameter.
    QSqlQuery q(Db());
    ASSERT_TRUE(q.exec(Q("CREATE TABLE DS_PROBE (CODE VARCHAR(20) NOT NULL, NAME VARCHAR(60), PRICE NUMERIC(18,4),"
                         " N INTEGER, BIG BIGINT, RATE DOUBLE PRECISION, OK BOOLEAN, BILL_DATE DATE,"
                         " STAMP TIMESTAMP)")))
        << q.lastError().text().toStdString();
    ASSERT_TRUE(q.prepare(Q("INSERT INTO DS_PROBE VALUES (:CODE, :NAME, :PRICE, :N, :BIG, :RATE, :OK, :BILL_DATE,"
                            " :STAMP)")));
    q.bindValue(Q(":CODE"), Q("A1"));
    q.bindValue(Q(":NAME"), Q("甲"));
    q.bindValue(Q(":PRICE"), 12.3456);
    q.bindValue(Q(":N"), 7);
    q.bindValue(Q(":BIG"), qint64(1) << 40);
    q.bindValue(Q(":RATE"), 0.5);
    q.bindValue(Q(":OK"), true);
    q.bindValue(Q(":BILL_DATE"), QDate(2024, 5, 6));
    q.bindValue(Q(":STAMP"), QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9)));
    ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();

    QSqlQuery sel(Db());
    // The columns are selected in lower case while FieldByName is called with upper-case names, so
    // field lookup has to ignore case.
    ASSERT_TRUE(sel.exec(Q("SELECT code, name, price, n, big, rate, ok, bill_date, stamp FROM DS_PROBE")));
    TClientDataSet ds;
    ds.LoadFromQuery(sel);
    struct Case
    {
        const char* field;
        quint8 type;
        OleVariant value;
    };
    // PRICE 12.3456 is expected as raw 123456, the bound double scaled by 10000. STAMP is bound
    // without a time spec and expected back as UTC with the same clock time.
    const Case cases[] = {
        {"CODE", ftString, OleVariant(Q("A1"))},
        {"NAME", ftString, OleVariant(Q("甲"))},
        {"PRICE", ftBCD, OleVariant(TMoney::FromRaw(123456))},
        {"N", ftInteger, OleVariant(qint32(7))},
        {"BIG", ftLargeint, OleVariant(qint64(1) << 40)},
        {"RATE", ftFloat, OleVariant(0.5)},
        {"OK", ftBoolean, OleVariant(true)},
        {"BILL_DATE", ftDate, OleVariant(QDate(2024, 5, 6))},
        {"STAMP", ftDateTime, OleVariant(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const TDsField* f = ds.FieldByName(Q(c.field)); // PostgreSQL names come back in lower case
        EXPECT_EQ(f->DataTypeCode(), c.type);
        EXPECT_EQ(f->Value(), c.value);
    }
    // VARCHAR(20) gives size 20 on every database.
    EXPECT_EQ(ds.FieldByName(Q("CODE"))->Size(), 20);
}

VELRA_DB_TEST_SUITE(DataSetQuery);
