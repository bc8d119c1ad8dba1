/*
 * Database tests of TIdNative, the agent that opens and saves business objects named by class.
 * Each fixture run connects, registers the bill family, creates its tables and clears TBillTrace,
 * which records hook calls so the order of header and child steps can be compared. TBill is a
 * combination of a header data set and two child sets: opening feeds the header row's key to the
 * children, and saving runs all members in one transaction, so a refusal or a stale row writes
 * nothing. Further tests cover procedure objects looked up by class name, the routine runner
 * inside a caller's transaction, and the refusals for wrong payloads or data set kinds.
 */
#include "BillFamily.h"
#include "DbFixture.h"
#include "uDbProcs.h"
#include "uIdComm.h"

class IdNativeTest : public TDbTest
{
protected:
    void SetUp() override
    {
        TDbTest::SetUp();
        // The base fixture may skip the test or fail to connect; building the agent after that
        // would work on a connection that is not there.
        if (IsSkipped() || HasFailure())
            return;
        RegisterBillFamily();
        agent = std::make_unique<TIdNative>();
        agent->Initialize(ConnectString());
        agent->Connect();
        CreateBillTables(agent.get());
        // The trace is cleared so each test's expected hook list starts empty.
        TBillTrace::Log().clear();
    }
    void TearDown() override
    {
        // The agent is released before the base fixture's teardown runs.
        agent.reset();
        TDbTest::TearDown();
    }

    // A saved bill B1 with two lines and one gift line.
    void SaveSampleBill()
    {
        TClientDataSet header, lines, gifts;
        // The three sets are opened for B1 while it does not exist yet, so they start empty with
        // their fields in place. The header values are COMP_ID, BILL_ID, date, MEMO and amount;
        // line and gift values are COMP_ID, BILL_ID, SEQ, product and QTY.
        OpenBill(agent.get(), QStringLiteral("TBill"), QStringLiteral("B1"), header, {&lines, &gifts});
        header.AppendRecord({OleVariant("001"),
            OleVariant("B1"),
            OleVariant("20261212"),
            OleVariant("new"),
            OleVariant(TMoney::FromInt(30))});
        lines.AppendRecord({OleVariant("001"),
            OleVariant("B1"),
            OleVariant(qint32(1)),
            OleVariant("P1"),
            OleVariant(TMoney::FromInt(1))});
        lines.AppendRecord({OleVariant("001"),
            OleVariant("B1"),
            OleVariant(qint32(2)),
            OleVariant("P2"),
            OleVariant(TMoney::FromInt(2))});
        gifts.AppendRecord({OleVariant("001"),
            OleVariant("B1"),
            OleVariant(qint32(9)),
            OleVariant("G1"),
            OleVariant(TMoney::FromInt(1))});
        // BillChanges gathers the change logs of all three sets into one variant, which is saved
        // as a single batch.
        OleVariant changes = BillChanges({&header, &lines, &gifts});
        agent->UpdateBatch(changes, QStringLiteral("TBill"), nullptr);
    }

    std::unique_ptr<TIdNative> agent;
};

TEST_P(IdNativeTest, OpensACombinationWithTheHeaderRowFeedingTheChildren)
{
    SaveSampleBill();
    TBillTrace::Log().clear();
    TClientDataSet header, lines, gifts;
    // The caller asks the lines for another bill; the header row's BILL_ID wins.
    OpenBill(
        agent.get(), QStringLiteral("tbill"), QStringLiteral("B1"), header, {&lines, &gifts}, QStringLiteral("X9"));
    // The lower-case class name "tbill" still finds the object, and the header comes back as
    // saved.
    EXPECT_EQ(header.RecordCount(), 1);
    EXPECT_EQ(header.FieldByName(QStringLiteral("MEMO"))->AsString(), QStringLiteral("new"));
    EXPECT_EQ(lines.RecordCount(), 2);
    EXPECT_EQ(gifts.RecordCount(), 1);
    // BeforeOpenRecord runs for the header first, then for the children in list order.
    EXPECT_EQ(
        TBillTrace::Log(), QStringList({"Bill.BeforeOpenRecord", "Lines.BeforeOpenRecord", "Gifts.BeforeOpenRecord"}));
}

TEST_P(IdNativeTest, RefusesACountMismatchBeforeAnySelect)
{
    TftParamList params;
    OleVariant data = IntsToHexVariant(1, 2); // the bill has three data sets
    try {
        // The packet announces two data sets while TBill has three, so Open refuses before any
        // hook or SELECT runs, which is why the trace stays empty.
        agent->Open(data, QStringLiteral("TBill"), &params);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "客户端跟服务端组合类型不一至");
    }
    EXPECT_TRUE(TBillTrace::Log().isEmpty()) << "no hook, no SELECT ran";

    // A first value of 0 marks a recordset payload and is refused with DLLException; text that is
    // not hex fails earlier with runtime_error.
    OleVariant recordset = IntsToHexVariant(0, 3);
    EXPECT_THROW(agent->Open(recordset, QStringLiteral("TBill"), &params), DLLException);
    OleVariant garbage(QStringLiteral("zz"));
    EXPECT_THROW(agent->Open(garbage, QStringLiteral("TBill"), &params), std::runtime_error);
}

TEST_P(IdNativeTest, SavesACombinationAtomically)
{
    SaveSampleBill();
    // The header goes to T_BILL, while lines and gifts share T_BILLLINE: 2 lines plus 1 gift make
    // 3 rows.
    EXPECT_EQ(CountRows(agent.get(), QStringLiteral("T_BILL")), 1);
    EXPECT_EQ(CountRows(agent.get(), QStringLiteral("T_BILLLINE")), 3);
    // The header's rows before the lines'; batch hooks of all members around all rows.
    EXPECT_EQ(TBillTrace::Log(),
        QStringList({"Bill.BeforeOpenRecord",
            "Lines.BeforeOpenRecord",
            "Gifts.BeforeOpenRecord",
            "Bill.BeforeUpdateBatch",
            "Lines.BeforeUpdateBatch",
            "Gifts.BeforeUpdateBatch",
            "Bill.BeforeInsertRecord",
            "Lines.Insert 1",
            "Lines.Insert 2",
            "Gifts.Insert 9",
            "Bill.AfterUpdateBatch",
            "Lines.AfterUpdateBatch",
            "Gifts.AfterUpdateBatch"}));

    // The second line set refuses its batch: nothing of the header or the first lines is written.
    TClientDataSet header, lines, gifts;
    // TBillRefusing's second child set refuses in BeforeUpdateBatch. The batch transaction is
    // rolled back, and the row counts stay at those of the sample bill.
    OpenBill(agent.get(), QStringLiteral("TBillRefusing"), QStringLiteral("B2"), header, {&lines, &gifts});
    header.AppendRecord(
        {OleVariant("001"), OleVariant("B2"), OleVariant("20261212"), OleVariant("x"), OleVariant(TMoney::FromInt(1))});
    lines.AppendRecord(
        {OleVariant("001"), OleVariant("B2"), OleVariant(qint32(1)), OleVariant("P1"), OleVariant(TMoney::FromInt(1))});
    OleVariant changes = BillChanges({&header, &lines, &gifts});
    try {
        agent->UpdateBatch(changes, QStringLiteral("TBillRefusing"), nullptr);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "执行BeforeUpdateBatch检测对象合法性错误");
    }
    // After the refusal no transaction is left open.
    EXPECT_FALSE(agent->InTransaction());
    EXPECT_EQ(CountRows(agent.get(), QStringLiteral("T_BILL")), 1);
    EXPECT_EQ(CountRows(agent.get(), QStringLiteral("T_BILLLINE")), 3);
}

TEST_P(IdNativeTest, ARowChangedBehindTheFormRollsBackTheHeaderToo)
{
    SaveSampleBill();
    TClientDataSet header, lines, gifts;
    OpenBill(agent.get(), QStringLiteral("TBill"), QStringLiteral("B1"), header, {&lines, &gifts});
    // Another operator changes line 2 meanwhile.
    agent->ExecSQL(QStringLiteral("UPDATE T_BILLLINE SET QTY = 7 WHERE SEQ = 2"), nullptr);

    header.Edit();
    header.FieldByName(QStringLiteral("MEMO"))->SetAsString(QStringLiteral("edited"));
    header.Post();
    lines.Last();
    lines.Edit();
    lines.FieldByName(QStringLiteral("QTY"))->SetValue(OleVariant(TMoney::FromInt(5)));
    lines.Post();
    OleVariant changes = BillChanges({&header, &lines, &gifts});
    try {
        agent->UpdateBatch(changes, QStringLiteral("TBill"), nullptr);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "更新记录数为零,是否被另一用户更改");
    }
    EXPECT_FALSE(agent->InTransaction());
    TClientDataSet again, l2, g2;
    OpenBill(agent.get(), QStringLiteral("TBill"), QStringLiteral("B1"), again, {&l2, &g2});
    EXPECT_EQ(again.FieldByName(QStringLiteral("MEMO"))->AsString(), QStringLiteral("new"));
}

TEST_P(IdNativeTest, DeletingABillWalksHeaderThenLines)
{
    SaveSampleBill();
    TClientDataSet header, lines, gifts;
    OpenBill(agent.get(), QStringLiteral("TBill"), QStringLiteral("B1"), header, {&lines, &gifts});
    TBillTrace::Log().clear();
    // Deleting every row of the three sets produces a batch that removes the header and all child
    // rows.
    header.Delete();
    while (lines.RecordCount() > 0)
        lines.Delete();
    gifts.Delete();
    OleVariant changes = BillChanges({&header, &lines, &gifts});
    agent->UpdateBatch(changes, QStringLiteral("TBill"), nullptr);
    EXPECT_EQ(CountRows(agent.get(), QStringLiteral("T_BILL")), 0);
    EXPECT_EQ(CountRows(agent.get(), QStringLiteral("T_BILLLINE")), 0);
    // Only entries containing Delete are kept: the header hook comes first, then the child rows by
    // set and by SEQ.
    const QStringList rows = TBillTrace::Log().filter(QStringLiteral("Delete"));
    EXPECT_EQ(rows, QStringList({"Bill.BeforeDeleteRecord", "Lines.Delete 1", "Lines.Delete 2", "Gifts.Delete 9"}));
}

TEST_P(IdNativeTest, BatchHooksRunInsideACallersTransaction)
{
    // A single object's save inside a transaction the caller opened still runs its batch hooks.
    TClientDataSet rows;
    TftParamList params;
    params.AddParam(QStringLiteral("COMP_ID"), OleVariant("001"), 2);
    agent->Open(&rows, QStringLiteral("TBillPlain"), &params);
    rows.AppendRecord({OleVariant("001"),
        OleVariant("P1"),
        OleVariant("20261212"),
        OleVariant("plain"),
        OleVariant(TMoney::FromInt(3))});
    TBillTrace::Log().clear();
    // UpdateBatch inside the caller's transaction still runs its batch hooks, but leaves
    // committing to the caller.
    agent->BeginTrans();
    agent->UpdateBatch(&rows, QStringLiteral("TBillPlain"), &params);
    EXPECT_TRUE(agent->InTransaction()) << "the caller's transaction stays open";
    agent->CommitTrans();
    EXPECT_TRUE(TBillTrace::Log().contains(QStringLiteral("Plain.BeforeUpdateBatch")));
    EXPECT_TRUE(TBillTrace::Log().contains(QStringLiteral("Plain.AfterUpdateBatch")));
    // After a successful save the change log is merged, so a second call would find nothing to
    // write.
    EXPECT_EQ(rows.ChangeCount(), 0) << "the change log is merged after the save";
    EXPECT_EQ(CountRows(agent.get(), QStringLiteral("T_BILL")), 1);

    // The provider writes through the opened rows; a row changed behind it is not found.
    agent->ExecSQL(QStringLiteral("UPDATE T_BILL SET MEMO = 'other' WHERE BILL_ID = 'P1'"), nullptr);
    rows.Edit();
    rows.FieldByName(QStringLiteral("AMOUNT"))->SetValue(OleVariant(TMoney::FromInt(4)));
    rows.Post();
    // The provider writes through the opened rows, so a row that changed in the database is not
    // found and the save is refused. The change log keeps its one change, and no transaction is
    // left open.
    try {
        agent->UpdateBatch(&rows, QStringLiteral("TBillPlain"), &params);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Record not found or changed by another user");
    }
    EXPECT_EQ(rows.ChangeCount(), 1) << "a failed save leaves the change log";
    EXPECT_FALSE(agent->InTransaction());
}

TEST_P(IdNativeTest, ProcedureObjectsByClassName)
{
    SaveSampleBill();
    TftParamList params;
    params.AddParam(QStringLiteral("BILL_ID"), OleVariant("B1"), 2);
    OleVariant msg;
    // The class name is matched here in lower case; a zero return comes with the object's message
    // in msg.
    EXPECT_EQ(agent->ExecProcMsg(QStringLiteral("tbillaudit"), &params, msg), 0);
    EXPECT_EQ(msg, OleVariant("审核成功"));

    struct Case
    {
        const char* why;
        const char* className;
        const char* error;
    };
    // TProcObj is matched only with its exact spelling. A refusal with a blank text is reported
    // with the generic "undefined error" text.
    const Case cases[] = {
        {"unregistered", "TNoSuchThing", "TNoSuchThing 对象没有被注册"},
        {"TProcObj only spelled exactly", "tprocobj", "tprocobj 对象没有被注册"},
        {"refusal with a blank text", "TBillSilentRefusal", "未定义的错误类型"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            agent->ExecProcMsg(QString::fromLatin1(c.className), &params, msg);
            ADD_FAILURE();
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    TftParamList missing;
    missing.AddParam(QStringLiteral("BILL_ID"), OleVariant("NONE"), 2);
    try {
        // A refusal raises the text the object itself supplies.
        agent->ExecProcMsg(QStringLiteral("TBillAudit"), &missing, msg);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "单据不存在") << "a refusal carries the object's own text";
    }
    // TBillQuiet succeeds without setting a message, and msg comes back as the text "null".
    EXPECT_EQ(agent->ExecProcMsg(QStringLiteral("TBillQuiet"), &params, msg), 0);
    EXPECT_EQ(msg, OleVariant("null"));
}

TEST_P(IdNativeTest, PlainDataSetsCannotBeSavedByClassName)
{
    TDataSet plain;
    plain.AddFieldDef(TFieldDef(QStringLiteral("BILL_ID"), ftString, 20));
    plain.CreateDataSet();
    plain.AppendRecord({OleVariant("X")});
    try {
        // Saving by class name needs a TClientDataSet; a plain TDataSet is refused with a message
        // that names the class.
        agent->UpdateBatch(&plain, QStringLiteral("TBillPlain"), nullptr);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "按业务对象TBillPlain保存数据只支持客户数据集");
    }
    TClientDataSet unchanged;
    // The overload without a class name returns 0 for a set with no changes.
    EXPECT_EQ(agent->UpdateBatch(&unchanged, nullptr), 0) << "a set without changes touches nothing";
}

TEST_P(IdNativeTest, TheProcedureRunnerWorksInsideTheCallersTransaction)
{
    // A database-side routine that writes a header and hands back what it was given.
    TDbProcRegistry::Instance().Register(QStringLiteral("ADD_BILL"), [](IaAgent& a, TftParamList& p) {
        a.ExecSQL(QStringLiteral("INSERT INTO T_BILL (COMP_ID, BILL_ID, MEMO) VALUES ('001', :BILL_ID, :MEMO)"), &p);
        p.ParamByName(QStringLiteral("ECHO"), true)->SetAsString(p.GetAsString(QStringLiteral("MEMO")));
        return OleVariant();
    });
    TftParamList params;
    params.AddParam(QStringLiteral("PROC_NAME"), OleVariant("ADD_BILL"), 2);
    params.AddParam(QStringLiteral("BILL_ID"), OleVariant("R1"), 2);
    params.AddParam(QStringLiteral("MEMO"), OleVariant("by routine"), 2);
    OleVariant msg;
    // Because the routine runs in the caller's transaction, its row is visible before the commit
    // and is gone after the caller's rollback.
    agent->BeginTrans();
    EXPECT_EQ(agent->ExecProcMsg(QStringLiteral("TProcObj"), &params, msg), 0);
    EXPECT_EQ(msg, OleVariant("执行ADD_BILL成功"));
    EXPECT_EQ(CountRows(agent.get(), QStringLiteral("T_BILL")), 1) << "seen inside the transaction";
    agent->RollbackTrans();
    EXPECT_EQ(CountRows(agent.get(), QStringLiteral("T_BILL")), 0) << "the caller's rollback undoes the routine";

    TftParamList empty;
    try {
        // Without PROC_NAME, TProcObj refuses with a message naming the missing parameter.
        agent->ExecProcMsg(QStringLiteral("TProcObj"), &empty, msg);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "PROC_NAME 参数没有被找到");
    }
    // The registry is a singleton, so the routine is unregistered to keep it from reaching other
    // tests.
    TDbProcRegistry::Instance().Unregister(QStringLiteral("ADD_BILL"));
}

VELRA_DB_TEST_SUITE(IdNativeTest);
