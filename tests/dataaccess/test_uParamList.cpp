/*
 * Checks how TftParamList turns named, typed and grouped parameters into comma-separated hex text
 * and reads that text back. GetParamsStr writes one group, or all groups when given -1.
 * SetParamsStr merges what it reads into the list: with -1 each item's own digits choose its
 * group, and any other number forces that group. Further tests cover code page 936 encoding, names
 * that ignore case, and the exceptions for unsupported types, missing or duplicate names and bad
 * hex. The last test checks the data type each setter assigns.
 */
#include "TextCodec.h"
#include "uParamList.h"
#include "uRecord.h"

#include <gtest/gtest.h>

namespace {
// COMP_ID "001" in group 0 and SORT 1 in group 1.
void FillExample(TftParamList& list)
{
    // The fourth argument is the group, so the first tests expect one text for group 0 and one for
    // group 1.
    list.AddParam(QStringLiteral("COMP_ID"), OleVariant(QStringLiteral("001")), TftParam::dtString, 0);
    list.AddParam(QStringLiteral("SORT"), OleVariant(qint32(1)), TftParam::dtNumber, 1);
}
} // namespace

TEST(TftParamList, WritesTheThreeTextsOfTheExample)
{
    TftParamList list;
    FillExample(list);
    // With -1 the per-group texts are joined by a comma. Both a group with no items and an empty
    // list give a null QString, not a separator.
    EXPECT_EQ(list.GetParamsStr(-1), QStringLiteral("434f4d505f49443d32303030303031,534f52543d3130303131"));
    EXPECT_EQ(list.GetParamsStr(0), QStringLiteral("434f4d505f49443d32303030303031"));
    EXPECT_EQ(list.GetParamsStr(1), QStringLiteral("534f52543d3130303031"));
    EXPECT_EQ(list.GetParamsStr(5), QString()) << "a group with no parameters";
    EXPECT_EQ(TftParamList().GetParamsStr(-1), QString());
}

TEST(TftParamList, ReadsTextsIntoGroups)
{
    TftParamList read;
    // With -1 the receiver does not force a group, so each item lands in the group encoded inside
    // it.
    read.SetParamsStr(QStringLiteral("434f4d505f49443d32303030303031,534f52543d3130303131"), -1);
    ASSERT_EQ(read.Count(), 2);
    const TftParam* comp = read.FindParam(QStringLiteral("COMP_ID"), 0);
    ASSERT_NE(comp, nullptr);
    EXPECT_EQ(comp->DataType, TftParam::dtString);
    EXPECT_EQ(comp->GetAsString(), QStringLiteral("001"));
    const TftParam* sort = read.FindParam(QStringLiteral("SORT"), 1);
    ASSERT_NE(sort, nullptr);
    EXPECT_EQ(sort->DataType, TftParam::dtNumber);
    EXPECT_EQ(sort->Value.VarType(), varDouble) << "numbers come back as floats";
    EXPECT_EQ(sort->GetAsFloat(), 1.0);

    TftParamList third;
    third.SetParamsStr(QStringLiteral("534f52543d3130303031"), 2);
    EXPECT_NE(third.FindParam(QStringLiteral("SORT"), 2), nullptr) << "the receiver decides the group";

    TftParamList groupSpecific;
    groupSpecific.SetParamsStr(QStringLiteral("534f52543d3130303031"), -1);
    EXPECT_NE(groupSpecific.FindParam(QStringLiteral("SORT"), 0), nullptr) << "digits 000 put it into group 0";
}

TEST(TftParamList, RoundTripKeepsValuesAndNormalisesTypes)
{
    TftParamList list;
    // Names and values travel hex encoded, so the commas and '=' in this value are never taken for
    // separators. The Chinese characters check the code page round trip.
    list.AddParam(QStringLiteral("MEMO"), OleVariant(QStringLiteral("a,b=c,=d 进货")), TftParam::dtString);
    // With true, ParamByName creates the parameter when it is missing. Only the data type is then
    // set, so these three carry no value.
    list.ParamByName(QStringLiteral("NULLTEXT"), true)->DataType = TftParam::dtString;
    list.ParamByName(QStringLiteral("NULLNUM"), true)->DataType = TftParam::dtNumber;
    list.ParamByName(QStringLiteral("NOTYPE"), true);
    list.AddParam(QStringLiteral("QTY"), OleVariant(qint32(42)), TftParam::dtNumber);

    TftParamList back;
    // Present before reading, to show that SetParamsStr adds to the list instead of replacing it.
    back.AddParam(QStringLiteral("KEPT"), OleVariant(QStringLiteral("x")), TftParam::dtString);
    back.SetParamsStr(list.GetParamsStr(-1), -1);

    EXPECT_EQ(back.GetAsString(QStringLiteral("MEMO")), QStringLiteral("a,b=c,=d 进货"));
    // Parameters without a value come back as their type's empty value: an empty text for strings
    // and 0.0 for numbers. One with no type comes back typed as a string.
    EXPECT_EQ(back.GetValue(QStringLiteral("NULLTEXT")), OleVariant(QString()));
    EXPECT_EQ(back.GetValue(QStringLiteral("NULLNUM")), OleVariant(0.0));
    EXPECT_EQ(back.FindParam(QStringLiteral("NOTYPE"))->DataType, TftParam::dtString);
    EXPECT_EQ(back.GetValue(QStringLiteral("QTY")), OleVariant(42.0));
    EXPECT_EQ(back.GetAsString(QStringLiteral("KEPT")), QStringLiteral("x")) << "reading merges, never clears";

    const int before = back.Count();
    back.SetParamsStr(QString(), -1);
    EXPECT_EQ(back.Count(), before) << "an empty text changes nothing";
}

TEST(TftParamList, EncodesNamesAndValuesAsCodePage936)
{
    TftParamList list;
    list.AddParam(QStringLiteral("名"), OleVariant(QStringLiteral("货")), TftParam::dtString);
    // The expected item is the hex of the code page 936 bytes of the name, '=', the digits 2000
    // and the value. This is the layout for a string item in group 0.
    const QByteArray expected = TextCodec::ToGbk(QStringLiteral("名=2000货")).toHex();
    EXPECT_EQ(list.GetParamsStr(0), QString::fromLatin1(expected));
}

TEST(TftParamList, NamesIgnoreCaseAndTakeTheLastSpelling)
{
    TftParamList list;
    // The second call uses the same name in another case, so it replaces the first parameter
    // instead of adding one, and the later spelling is kept.
    list.AddParam(QStringLiteral("Comp_Id"), OleVariant(QStringLiteral("1")), TftParam::dtString);
    list.AddParam(QStringLiteral("COMP_ID"), OleVariant(QStringLiteral("2")), TftParam::dtString);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.GetParam(0)->Name, QStringLiteral("COMP_ID"));
    EXPECT_EQ(list.GetAsString(QStringLiteral("comp_id")), QStringLiteral("2"));
}

TEST(TftParamList, RefusesWhatItCannotCarry)
{
    TftParamList list;
    list.AddParam(QStringLiteral("A"), OleVariant(QStringLiteral("1")), TftParam::dtString);
    // Writing the boolean succeeds. The failure only appears while reading, after A has already
    // been read.
    list.AddParam(QStringLiteral("FLAG"), OleVariant(true), TftParam::dtBoolean);
    TftParamList back;
    try {
        back.SetParamsStr(list.GetParamsStr(-1), -1);
        FAIL() << "a boolean parameter cannot travel as text";
    } catch (const DLLException& e) {
        EXPECT_EQ(e.Message, QStringLiteral("不支持的参数类型。"));
        EXPECT_EQ(e.Code, 0);
    }
    EXPECT_NE(back.FindParam(QStringLiteral("A")), nullptr) << "items read before the bad one stay";

    try {
        // Without the create flag, a missing name throws a DLLException whose message is the name
        // followed by fixed text.
        list.ParamByName(QStringLiteral("MISSING"));
        FAIL();
    } catch (const DLLException& e) {
        EXPECT_EQ(e.Message, QStringLiteral("MISSING参数没有找到。"));
    }
    EXPECT_THROW(list.GetAsString(QStringLiteral("MISSING")), DLLException);
    try {
        // The unnamed parameter goes in without a check. The second call has the duplicate check
        // on and throws, because names ignore case and "A" is already in the list.
        list.InsertParam(new TftParam, false);
        auto* dup = new TftParam;
        dup->Name = QStringLiteral("a");
        list.InsertParam(dup, true);
        FAIL();
    } catch (const DLLException& e) {
        EXPECT_EQ(e.Message, QStringLiteral("a参数已经定义。"));
    }
    // Index access is bounds checked and throws std::out_of_range. Malformed hex throws
    // std::runtime_error rather than DLLException.
    EXPECT_THROW(list.GetParam(99), std::out_of_range);
    EXPECT_THROW(back.SetParamsStr(QStringLiteral("zz"), -1), std::runtime_error);
}

TEST(TftParamList, TypesFollowTheSetters)
{
    struct Case
    {
        const char* why;
        OleVariant value;
        quint8 type;
        quint8 fieldType;
    };
    // fieldType is the number GetFieldType reports for each value. Integer and currency share one
    // number, and both null and a date are treated as text.
    const Case cases[] = {
        {"integer is a number", OleVariant(qint32(3)), TftParam::dtNumber, 6},
        {"currency is a number", OleVariant(TMoney::FromInt(2)), TftParam::dtNumber, 6},
        {"boolean", OleVariant(true), TftParam::dtBoolean, 5},
        {"text", OleVariant(QStringLiteral("x")), TftParam::dtString, 1},
        {"null is a text", OleVariant::Null(), TftParam::dtString, 1},
        {"date is a text", OleVariant(QDate(2026, 1, 2)), TftParam::dtString, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TftParamList list;
        // SetValue on a missing name creates the parameter and takes its data type from the
        // variant.
        list.SetValue(QStringLiteral("P"), c.value);
        EXPECT_EQ(list.FindParam(QStringLiteral("P"))->DataType, c.type);
        EXPECT_EQ(list.GetFieldType(QStringLiteral("P")), c.fieldType);
    }
    TftParamList list;
    list.SetAsString(QStringLiteral("N"), QStringLiteral("5"));
    // SetAsString already made N a string, so SetAsInteger leaves the type as dtString.
    list.SetAsInteger(QStringLiteral("N"), 6);
    EXPECT_EQ(list.FindParam(QStringLiteral("N"))->DataType, TftParam::dtString) << "a setter keeps a set type";
    list.AddParam(QStringLiteral("G1"), OleVariant(qint32(1)), TftParam::dtNumber, 1);
    // GetFieldType looks only in group 0, and a name missing there throws std::runtime_error.
    EXPECT_THROW(list.GetFieldType(QStringLiteral("G1")), std::runtime_error) << "by name works on group 0";
}
