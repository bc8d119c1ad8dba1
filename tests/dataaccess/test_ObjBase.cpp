/*
 * Tests the object-factory base classes without a database. The tests cover how a single object
 * renders its select with parameters and turns query references into untyped parameters. They also
 * cover reading field and parameter values from a loaded data set, how a combination passes its
 * database kind to children, the default hook answers, text conversion, procedure messages, and
 * the login list's variant form. Objects are built directly and fed a TTinyDataSet or a parameter
 * list.
 */
#include "ObjBase.h"
#include "ObjProc.h"
#include "TinyDataSet.h"
#include "uISNTransf.h"

#include <gtest/gtest.h>

namespace {
TSingleObj* ObjectWith(const QString& select)
{
    auto* o = new TSingleObj;
    // Create runs before SetCommandText, so the text is parsed and its references become
    // parameters. The caller owns the returned object.
    o->Create();
    o->SetCommandText(select);
    return o;
}
} // namespace

TEST(TIdObjectFactory, RendersTheSelectWithParameters)
{
    struct Case
    {
        const char* why;
        const char* select;
        const char* rendered;
    };
    const Case cases[] = {
        {"text between quotes, a colon inside quotes copied",
            "select * from T where A=:A and B=':B'",
            "select * from T where A='x' and B=':B'"},
        {"number as its text", "select * from T where N=:N", "select * from T where N=5"},
        {"null parameter", "select * from T where Z=:Z", "select * from T where Z=null"},
        {"kept parameter stays a reference", "select * from T where K=:K", "select * from T where K=:K"},
        {"two colons give one", "select a::text from T", "select a:text from T"},
        {"quoted name may hold delimiters", "select :\"A\" ", "select 'x'"},
        {"a quote inside a value is doubled", "select * from T where O=:O", "select * from T where O='it''s'"},
        {"blanks at the ends removed", "\n  select 1  \r\n", "select 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets a fresh object with the same four typed parameters.
        std::unique_ptr<TSingleObj> o(ObjectWith(QString::fromUtf8(c.select)));
        o->Params->AddParam(QStringLiteral("A"), OleVariant("x"), TftParam::dtString);
        o->Params->AddParam(QStringLiteral("N"), OleVariant(qint32(5)), TftParam::dtNumber);
        o->Params->AddParam(QStringLiteral("O"), OleVariant("it's"), TftParam::dtString);
        // K is marked to stay as a reference in the rendered text instead of taking its value.
        o->Params->AddParam(QStringLiteral("K"), OleVariant("k"), TftParam::dtString)->SetKeepAsParam(true);
        // Z exists only when the case's text refers to :Z, through parsing; it is typed here so
        // its null value renders as null.
        if (TftParam* z = o->FindParam(QStringLiteral("Z")))
            z->DataType = TftParam::dtString;
        EXPECT_EQ(o->GetSelectSQL(), QString::fromUtf8(c.rendered));
    }
    // A reference without a parameter (the text was set without parsing) stays for a later binder.
    TSingleObj bare;
    // Assigning CommandText directly skips parsing, so Q has no parameter. The expected text also
    // shows a blank put before the closing parenthesis.
    bare.CommandText = QStringLiteral("select * from T where Q=:Q)");
    EXPECT_EQ(bare.GetSelectSQL(), QStringLiteral("select * from T where Q=:Q )"));
}

TEST(TIdObjectFactory, ParsesReferencesIntoUntypedParameters)
{
    // The reference names differ in case from the later lookups, so FindParam matches regardless
    // of case.
    std::unique_ptr<TSingleObj> o(ObjectWith(QStringLiteral("select * from T where A=:COMP_ID and B=:Bill_Id")));
    ASSERT_NE(o->FindParam(QStringLiteral("comp_id")), nullptr);
    EXPECT_EQ(o->FindParam(QStringLiteral("BILL_ID"))->DataType, TftParam::dtNone);
    EXPECT_TRUE(o->FindParam(QStringLiteral("BILL_ID"))->Value.IsNull());
    o->FindParam(QStringLiteral("BILL_ID"))->Value = OleVariant("1");
    // Once an untyped parameter has a value, rendering throws a DLLException that names the
    // parameter as written in the text.
    try {
        o->GetSelectSQL();
        FAIL() << "an untyped parameter with a value cannot be rendered";
    } catch (const DLLException& e) {
        EXPECT_EQ(e.Message, QStringLiteral("Bill_Id无效参数类型。"));
    }
}

TEST(TIdObjectFactory, FieldValuesByTypeAndKind)
{
    TTinyDataSet ds;
    ds.AddField(QStringLiteral("NAME"), ftString);
    ds.AddField(QStringLiteral("QTY"), ftFloat);
    ds.AddField(QStringLiteral("OK"), ftBoolean);
    ds.AddField(QStringLiteral("DAY"), ftDateTime);
    ds.AddField(QStringLiteral("PIC"), ftBlob);
    const OleVariant day(QDateTime(QDate(2026, 1, 2), QTime(0, 0), Qt::UTC));
    // A Modified row: NAME changed from null and QTY from 1 to 2. The empty OleVariant() cells in
    // the new values mark OK, DAY and PIC as unchanged.
    ds.AddRow({OleVariant("new"), OleVariant(2.0), OleVariant::Null(), day, OleVariant::Null()},
        TUpdateStatus::Modified,
        {OleVariant::Null(), OleVariant(1.0), OleVariant::Null(), day, OleVariant::Null()},
        {OleVariant("new"), OleVariant(2.0), OleVariant(), OleVariant(), OleVariant()});
    TSingleObj o;
    o.Create();
    o.LoadFromDataSet(ds, true);
    o.Params->AddParam(QStringLiteral("P"), OleVariant("p"), TftParam::dtString);
    o.Params->AddParam(QStringLiteral("B"), OleVariant(true), TftParam::dtBoolean);

    EXPECT_EQ(o.GetFieldValue(QStringLiteral("name")), OleVariant("new"));
    // An OLD_ prefix reads the old value: null for NAME, 1.0 for QTY.
    EXPECT_TRUE(o.GetFieldValue(QStringLiteral("OLD_NAME")).IsNull());
    EXPECT_EQ(o.GetFieldValue(QStringLiteral("OLD_QTY")), OleVariant(1.0));
    EXPECT_EQ(o.GetFieldValue(QStringLiteral("OK")), OleVariant(qint32(0))) << "a null boolean reads 0";
    EXPECT_EQ(o.GetFieldValue(QStringLiteral("p")), OleVariant("p")) << "not a field: the parameter";
    EXPECT_EQ(o.GetFieldType(QStringLiteral("P")), ftString);
    EXPECT_EQ(o.GetFieldType(QStringLiteral("OLD_QTY")), ftFloat);

    struct Case
    {
        const char* why;
        const char* name;
        int dbType;
        const char* error;
    };
    const Case cases[] = {
        {"neither field nor parameter", "NOPE", 0, "NOPE 参数没有被找到"},
        {"OLD_ never falls back to parameters", "OLD_P", 0, "OLD_P 参数没有被找到"},
        {"a date on the file database", "DAY", 3, "不支持的数据库类型"},
        {"a blob field", "PIC", 0, "PIC 不支持的参数数值类型"},
        {"a boolean parameter", "B", 0, "B 不支持的参数数值类型"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case sets DbType; only the DAY case depends on it, failing under kind 3.
        o.DbType = c.dbType;
        try {
            o.GetFieldValue(QString::fromLatin1(c.name));
            ADD_FAILURE();
        } catch (const DLLException& e) {
            EXPECT_EQ(e.Message, QString::fromUtf8(c.error));
        }
    }
    // Back to kind 0, the same date field reads back as the stored UTC value.
    o.DbType = 0;
    EXPECT_EQ(o.GetFieldValue(QStringLiteral("DAY")), day);
}

TEST(TCombObj, ChildrenShareTheKindAndCannotBeCombinations)
{
    TCombObj header;
    header.Create();
    auto* early = new TSingleObj;
    header.AddObject(early, QStringLiteral("early"));
    // The kind is set between the two adds, so only the later child copies it.
    header.DbType = 3;
    auto* late = new TSingleObj;
    header.AddObject(late);
    EXPECT_EQ(early->DbType, 0) << "a child added before the kind was set keeps 0";
    EXPECT_EQ(late->DbType, 3);
    EXPECT_EQ(late->Parent, &header);
    EXPECT_EQ(header.Intf()->GetChild(1), late->Intf());
    EXPECT_EQ(late->Intf()->GetParent(), header.Intf());
    EXPECT_TRUE(header.Intf()->IsCombination());
    // A combination cannot hold another combination. The rejected child does not count, so the
    // count stays at 2.
    try {
        header.AddObject(new TCombObj);
        FAIL();
    } catch (const DLLException& e) {
        EXPECT_EQ(e.Message, QStringLiteral("TCombObj不能是组合对象。"));
    }
    EXPECT_EQ(header.GetChildCount(), 2);
}

TEST(TSingleObj, AnswersTrueToEveryHook)
{
    TSingleObj o;
    IIdObjectFactory* i = o.Intf();
    // Starts true, so the expectation shows that the hook itself clears it.
    bool applied = true;
    // Through the interface each hook answers 0; the test's name ties 0 to a true answer.
    EXPECT_EQ(i->BeforeUpdateBatch(nullptr), 0);
    EXPECT_EQ(i->BeforeOpenRecord(nullptr), 0);
    EXPECT_EQ(i->BeforeInsertRecord(nullptr), 0);
    EXPECT_EQ(i->BeforeModifyRecord(nullptr), 0);
    EXPECT_EQ(i->BeforeDeleteRecord(nullptr), 0);
    EXPECT_EQ(i->BeforeUpdateRecord(nullptr, 1, applied), 0);
    EXPECT_FALSE(applied);
    EXPECT_EQ(i->AfterUpdateBatch(nullptr), 0);

    // The stored text comes back with its LF turned into CRLF and a CRLF appended at the end.
    o.InsertSQL.Add(QString(), QStringLiteral("insert into T\nvalues (:A)"));
    EXPECT_EQ(i->GetInsertSQLCount(), 1);
    EXPECT_EQ(i->GetInsertSQL(0), QStringLiteral("insert into T\r\nvalues (:A)\r\n"));
}

TEST(TIdObjectFactory, TransformsTextFieldsBothWays)
{
    TTinyDataSet ds;
    ds.AddField(QStringLiteral("NAME"), ftString);
    ds.AddField(QStringLiteral("QTY"), ftFloat);
    ds.AddRow({OleVariant("货品"), OleVariant(1.0)});
    TSingleObj o;
    o.LoadFromDataSet(ds, true);
    TISNTransf conv(TISNTransf::scSimplified);
    conv.SetServerScript(TISNTransf::scTraditional);
    // Direction 0 converts simplified to traditional in both the value and the old value;
    // direction 1 converts back.
    o.TransformStrings(0, &conv);
    EXPECT_EQ(o.FieldByName(QStringLiteral("NAME"))->Value, OleVariant("貨品"));
    EXPECT_EQ(o.FieldByName(QStringLiteral("NAME"))->OldValue, OleVariant("貨品"));
    o.TransformStrings(1, &conv);
    EXPECT_EQ(o.FieldByName(QStringLiteral("NAME"))->Value, OleVariant("货品"));
    o.TransformStrings(7, &conv);
    EXPECT_EQ(o.FieldByName(QStringLiteral("NAME"))->Value, OleVariant("货品")) << "other directions do nothing";
}

TEST(TProcObj, KeepsGroupsAndRepliesNullWithoutAMessage)
{
    struct TSilent : TProcObj
    {
        using TProcObj::TProcObj;
        bool Execute(IaAgent*, TftParamList*) override { return true; }
    };
    struct TSays : TProcObj
    {
        using TProcObj::TProcObj;
        bool Execute(IaAgent*, TftParamList* p) override
        {
            SetMessage(QStringLiteral("审核成功") + p->ParamByName(QStringLiteral("X"), false, 1)->GetAsString());
            return true;
        }
    };
    TftParamList request;
    // Two values of X in groups 0 and 1; TSays reads the one in group 1.
    request.AddParam(QStringLiteral("X"), OleVariant("0"), TftParam::dtString, 0);
    request.AddParam(QStringLiteral("X"), OleVariant("1"), TftParam::dtString, 1);

    TSays says(&request);
    ASSERT_EQ(says.Params->Count(), 2) << "both groups kept";
    EXPECT_TRUE(says.Run(nullptr, true));
    EXPECT_EQ(says.GetMessageText(), QStringLiteral("审核成功1"));

    TSilent silent(&request);
    // With no message, Run(…, true) leaves the text "null" as the message variant, while Run(…,
    // false) leaves it empty. GetMessageText is empty in both cases.
    EXPECT_TRUE(silent.Run(nullptr, true));
    EXPECT_EQ(silent.GetMessage(), OleVariant("null"));
    EXPECT_TRUE(silent.Run(nullptr, false));
    EXPECT_TRUE(silent.GetMessage().IsEmpty());
    EXPECT_EQ(silent.GetMessageText(), QString());

    // A procedure object built without a request has no PROC_NAME parameter, so Run throws.
    TProcObj empty;
    try {
        empty.Run(nullptr, true);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "PROC_NAME 参数没有被找到");
    }
}

TEST(DataBlocks, LoginListTravelsAsSevenValuesEach)
{
    TLoginDataBlock list;
    list.Add(new TLoginBlock{1, QStringLiteral("总账"), QStringLiteral("Provider=SQLite"), {}, 0, 7, 0});
    list.Add(new TLoginBlock{2, QStringLiteral("分店"), QStringLiteral("x"), {}, 0, 9, 0});
    const OleVariant v = list.ToVariant();
    // Two blocks of seven values each make 14 elements.
    EXPECT_EQ(v.ElementCount(), 14);
    TLoginDataBlock back;
    TLoginDataBlock::FromVariant(v, back);
    ASSERT_EQ(back.GetCount(), 2);
    EXPECT_EQ(back.GetName(0), QStringLiteral("总账"));
    EXPECT_EQ(back.GetDbId(1), 9);
    TGqqDataBlock block;
    // Setting one value leaves the other values read here at 0.
    block.SetIntA(5);
    EXPECT_EQ(block.IntC(), 0);
    EXPECT_EQ(block.IntF(), 0);
}
