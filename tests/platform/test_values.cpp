/*
 * Checks the value types beneath the data sets: fixed-point money, Chinese text encodings, the
 * variant type with its kinds and arrays, and parsing of connection strings.
 */
#include "ConnectString.h"
#include "Money.h"
#include "TextCodec.h"
#include "uOleVariant.h"

#include <gtest/gtest.h>

TEST(Money, ParsesRoundsAndFormats)
{
    struct Case
    {
        const char* why;
        const char* text;
        qint64 raw;
        const char* shown;
    };
    // Money keeps four decimals in a raw integer scaled by 10000; a fifth decimal of 5 rounds up,
    // and trailing zeros are dropped when shown.
    const Case cases[] = {
        {"whole number", "5", 50000, "5"},
        {"one decimal", "2.5", 25000, "2.5"},
        {"four decimals", "0.0001", 1, "0.0001"},
        {"fifth decimal rounds up", "0.00005", 1, "0.0001"},
        {"negative", "-3.25", -32500, "-3.25"},
        {"trailing zeros dropped", "100.0000", 1000000, "100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TMoney m;
        ASSERT_TRUE(TMoney::TryParse(QString::fromUtf8(c.text), m));
        EXPECT_EQ(m.Raw(), c.raw);
        EXPECT_EQ(m.ToString(), QString::fromUtf8(c.shown));
    }
    TMoney m;
    EXPECT_FALSE(TMoney::TryParse(QStringLiteral("12a"), m));
    EXPECT_FALSE(TMoney::TryParse(QStringLiteral("."), m));
    // Each double is converted to money on its own, so 0.1 + 0.2 gives exactly raw 3000.
    EXPECT_EQ((TMoney::FromDouble(0.1) + TMoney::FromDouble(0.2)).Raw(), 3000); // no binary drift
    // Division keeps four decimals: 10 / 3 shows as 3.3333.
    EXPECT_EQ((TMoney::FromInt(10) / TMoney::FromInt(3)).ToFixedString(), QStringLiteral("3.3333"));
    EXPECT_EQ(FormatNumber(0.25), QStringLiteral("0.25"));
}

TEST(TextCodec, GbkAndBig5RoundTrip)
{
    const QString text = QStringLiteral("进货单ABC");
    // GBK bytes are compared as hex, then decoded back to the same text.
    const QByteArray gbk = TextCodec::ToGbk(text);
    EXPECT_EQ(gbk.toHex(), QByteArray("bdf8bbf5b5a5414243"));
    EXPECT_EQ(TextCodec::FromGbk(gbk), text);
    EXPECT_EQ(TextCodec::FromBig5(TextCodec::ToBig5(QStringLiteral("進貨單"))), QStringLiteral("進貨單"));
    // DecodeExternal accepts UTF-8 with a byte order mark and also GBK bytes that have no mark.
    EXPECT_EQ(TextCodec::DecodeExternal(QByteArray("\xEF\xBB\xBF") + text.toUtf8()), text);
    EXPECT_EQ(TextCodec::DecodeExternal(gbk), text);
}

TEST(OleVariant, KeepsKindsAndConverts)
{
    // An unset variant is Empty, which is a different kind from Null.
    EXPECT_TRUE(OleVariant().IsEmpty());
    EXPECT_TRUE(OleVariant::Null().IsNull());
    EXPECT_EQ(OleVariant::Null().ToString(), QString());
    EXPECT_EQ(OleVariant(qint32(7)).VarType(), varInteger);
    EXPECT_EQ(OleVariant(2.5).ToString(), QStringLiteral("2.5"));
    EXPECT_EQ(OleVariant(1.0).ToString(), QStringLiteral("1"));
    EXPECT_EQ(OleVariant(TMoney::FromRaw(12345)).ToString(), QStringLiteral("1.2345"));
    EXPECT_EQ(OleVariant(QStringLiteral("12.5")).ToDouble(), 12.5);
    EXPECT_THROW(OleVariant(QStringLiteral("abc")).ToDouble(), std::runtime_error);
    const QDateTime dt(QDate(2026, 12, 12), QTime(6, 30), Qt::UTC);
    EXPECT_EQ(OleVariant(dt).ToDateTime(), dt);
    EXPECT_DOUBLE_EQ(OleVariant(QDate(1899, 12, 31)).RawFloat(), 1.0);

    // An array with bounds 1 to 3 takes indexes from 1; asking for index 4 throws out_of_range.
    OleVariant a = OleVariant::Array(1, 3);
    a.SetAt(1, OleVariant(QStringLiteral("x")));
    a.SetAt(3, OleVariant::Bytes("ab"));
    OleVariant copy = a;
    copy.SetAt(2, OleVariant(qint32(5)));
    EXPECT_TRUE(a.At(2).IsEmpty()) << "arrays are values: a copy's change stays in the copy";
    EXPECT_EQ(copy.At(3).ToBytes(), QByteArray("ab"));
    EXPECT_THROW(a.At(4), std::out_of_range);
}

TEST(ConnectString, ParsesQuotesAndKinds)
{
    // Keys match without regard to case, and a value in double quotes may hold semicolons, with a
    // doubled quote standing for one quote.
    TConnectString cs(QStringLiteral("Provider=PostgreSQL;Host=127.0.0.1; Password=\"a;b\"\"c\";Database=x"));
    EXPECT_TRUE(cs.IsPostgres());
    EXPECT_EQ(cs.Value(QStringLiteral("password")), QStringLiteral("a;b\"c"));
    // Text() writes the value back with its quoting, so parsing it again gives the same password.
    EXPECT_EQ(TConnectString(cs.Text()).Value(QStringLiteral("PASSWORD")), QStringLiteral("a;b\"c"));
    // A provider that is not supported makes MakeQtDatabase throw.
    EXPECT_THROW(
        TConnectString(QStringLiteral("Provider=Oracle")).MakeQtDatabase(QStringLiteral("x")), std::runtime_error);
}
