/*
 * Tests the communication helpers with in-memory data only, so no connection or database is
 * needed. Two 32-bit integers are packed into a hex text variant and read back, and recordset
 * payloads are refused in both directions between variants and data sets. The dictionary looks up
 * a field title across a comma-separated list of tables. The locale check decides between the two
 * Chinese scripts, and TISNTransf converts text between simplified and traditional script and
 * their code pages.
 */
#include "TextCodec.h"
#include "TinyDataSet.h"
#include "uISNTransf.h"
#include "uIdComm.h"
#include "uRecord.h"
#include "uXDict.h"

#include <gtest/gtest.h>

TEST(IdComm, IntsTravelAsHexText)
{
    const OleVariant v = IntsToHexVariant(1, 3);
    // The text shows each integer as eight hex digits of its little-endian bytes, first value
    // first: 1 becomes 01000000 and 3 becomes 03000000.
    EXPECT_EQ(v.ToString(), QStringLiteral("0100000003000000"));
    qint32 a = 0, b = 0;
    HexVariantToInts(v, a, b);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 3);
    // -2 and the largest 32-bit value check that the sign bit and the top byte survive the round
    // trip.
    HexVariantToInts(IntsToHexVariant(-2, 0x7fffffff), a, b);
    EXPECT_EQ(a, -2);
    EXPECT_EQ(b, 0x7fffffff);

    // An empty variant, a plain integer and text with non-hex digits must each raise runtime_error
    // with the same message; FAIL after the call catches a case that raised nothing.
    for (const OleVariant& bad : {OleVariant(), OleVariant(qint32(5)), OleVariant(QStringLiteral("01zz"))}) {
        try {
            HexVariantToInts(bad, a, b);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid data packet");
        }
    }
}

TEST(IdComm, RecordsetPayloadsAreRefusedClearly)
{
    TTinyDataSet ds;
    // Null and empty payloads are accepted and leave ds as it was; a byte payload is refused with
    // DLLException carrying RecordsetFormatRefusal's text.
    EXPECT_NO_THROW(VariantToDataSet(OleVariant::Null(), ds)) << "null leaves the data set as it was";
    EXPECT_NO_THROW(VariantToDataSet(OleVariant(), ds));
    try {
        VariantToDataSet(OleVariant::Bytes("xyz"), ds);
        FAIL();
    } catch (const DLLException& e) {
        EXPECT_EQ(e.Message, RecordsetFormatRefusal());
    }
    OleVariant out;
    // The reverse direction is refused as well, even for an empty data set.
    EXPECT_THROW(DataSetToVariant(ds, out), DLLException);
}

namespace {
// Dictionary rows ordered by table name, as the facade reads them.
std::unique_ptr<TTinyDataSet> TitleRows()
{
    // The rows are built so that the two BAS_PROD spellings differ only in letter case, and so
    // that BAS_PROD's PRICE row has empty titles, which forces a lookup on to the next table in
    // the list.
    auto ds = std::make_unique<TTinyDataSet>();
    for (const char* f : {"TBL_NAME", "TBL_FIELD", "ENG_TITLE", "CHS_TITLE", "THS_TITLE", "FLD_TYPE"})
        ds->AddField(QString::fromLatin1(f), ftString);
    auto row = [&](const char* t, const char* f, const char* chs, const char* ths) {
        ds->AddRow(
            {OleVariant(t), OleVariant(f), OleVariant("en"), OleVariant(chs), OleVariant(ths), OleVariant(qint32(1))});
    };
    row("BAS_PRICE", "PRICE", "价格", "價格");
    row("BAS_PRICE", "PROD_NAME", "价格表货品", "價格表貨品");
    row("BAS_PROD", "PROD_NAME", "货品名称", "貨品名稱");
    row("BAS_PROD", "PRICE", "", "");
    row("bas_prod", "UNIT", "单位", "單位");
    return ds;
}
} // namespace

TEST(TXDict, TitleFromTheFirstTableThatHasOne)
{
    TXDict dict(TXDict::langCHS);
    auto rows = TitleRows();
    dict.LoadTitles(*rows);
    EXPECT_EQ(dict.TableCount(), 2) << "table names in other letter case share one list";

    struct Case
    {
        const char* why;
        const char* tables;
        const char* field;
        const char* expected;
    };
    // Tables are tried left to right and the first non-empty title wins. Example: for
    // "BAS_PROD,BAS_PRICE" and PRICE, BAS_PROD's title is empty, so BAS_PRICE's is returned. An
    // unknown field or table gives the default, but an empty table list gives an empty string
    // rather than the default.
    const Case cases[] = {
        {"title only in the second table", "BAS_PROD,BAS_PRICE", "PRICE", "价格"},
        {"first table wins", "BAS_PROD,BAS_PRICE", "PROD_NAME", "货品名称"},
        {"order of the list decides", "BAS_PRICE,BAS_PROD", "PROD_NAME", "价格表货品"},
        {"no title anywhere gives the default", "BAS_PROD,BAS_PRICE", "NOPE", "默认"},
        {"unknown tables give the default", "X,Y", "PRICE", "默认"},
        {"mixed-case rows are found", "BAS_PROD", "unit", "单位"},
        {"no tables gives nothing", "", "PRICE", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(dict.GetFieldTitle(QString::fromUtf8(c.tables), QString::fromLatin1(c.field), QStringLiteral("默认")),
            QString::fromUtf8(c.expected));
    }
    // A text key that was never loaded returns the default that was passed in.
    EXPECT_EQ(dict.GetText(QStringLiteral("btnOkCaption"), QStringLiteral("确定")), QStringLiteral("确定"));

    // The same rows under the traditional language setting are read from the THS_TITLE column.
    TXDict traditional(TXDict::langTHS);
    traditional.LoadTitles(*rows);
    EXPECT_EQ(traditional.GetFieldTitle(QStringLiteral("BAS_PROD"), QStringLiteral("PROD_NAME"), QString()),
        QStringLiteral("貨品名稱"));
}

TEST(Locale, ScriptFollowsTheLocale)
{
    struct Case
    {
        const char* locale;
        bool traditional;
    };
    // Taiwan and Hong Kong count as traditional; mainland, C and US English do not.
    const Case cases[] = {{"zh_CN", false}, {"zh_TW", true}, {"zh_HK", true}, {"C", false}, {"en_US", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(TextCodec::IsTraditionalLocale(QLocale(QString::fromLatin1(c.locale))), c.traditional);
    }
}

TEST(TISNTransf, ConvertsBetweenScriptsAndCodePages)
{
    TISNTransf conv(TISNTransf::scSimplified);
    QByteArray gbk = TextCodec::ToGbk(QStringLiteral("进货单"));
    const QByteArray original = gbk;
    // With equal client and server scripts ConvertToServer returns 1 and leaves the bytes
    // untouched.
    EXPECT_EQ(conv.ConvertToServer(gbk, 0), 1) << "equal scripts convert nothing";
    EXPECT_EQ(gbk, original);

    conv.SetServerScript(TISNTransf::scTraditional);
    // Once the server is traditional, the GBK bytes are replaced in place by the Big5 bytes of the
    // traditional text, and ConvertToClient turns them back; both calls return 0.
    EXPECT_EQ(conv.ConvertToServer(gbk, 0), 0);
    EXPECT_EQ(TextCodec::FromBig5(gbk), QStringLiteral("進貨單"));
    EXPECT_EQ(conv.ConvertToClient(gbk, 0), 0);
    EXPECT_EQ(TextCodec::FromGbk(gbk), QStringLiteral("进货单")) << "and back";

    // Pure ASCII comes through the conversion unchanged.
    QByteArray ascii("SELECT 1");
    conv.ConvertToServer(ascii, 0);
    EXPECT_EQ(ascii, QByteArray("SELECT 1"));

    QString text = QStringLiteral("货品");
    // TextToServer works on a QString and changes only the script, not the encoding.
    EXPECT_EQ(conv.TextToServer(text), 0);
    EXPECT_EQ(text, QStringLiteral("貨品"));
}
