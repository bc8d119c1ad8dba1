/*
 * Defines the bill object family that the data-access tests drive: a header with two line sets, a
 * single-table variant, and three procedure objects, all registered by class name so agent calls
 * can create them. TTraced overrides each listed hook to append Who() and the hook name to
 * TBillTrace's shared log and answer true, so tests can read the call order afterwards. The free
 * functions create the two tables, open a combination into client data sets through the agent's
 * variant array, build the change array a save sends back, and count rows through an agent-opened
 * query.
 */
#include "BillFamily.h"

#include "uClassRegistry.h"
#include "uIdComm.h"

#include <stdexcept>

namespace {
// Adds the trace to any base that declares these virtual hooks. A subclass names itself through
// Who(); a subclass that overrides a hook calls the traced version to keep the log entry.
template <class Base>
class TTraced : public Base
{
public:
    bool BeforeUpdateBatch(IaAgent*) override { return Trace("BeforeUpdateBatch"); }
    bool AfterUpdateBatch(IaAgent*) override { return Trace("AfterUpdateBatch"); }
    bool BeforeOpenRecord(IaAgent*) override { return Trace("BeforeOpenRecord"); }
    bool BeforeInsertRecord(IaAgent*) override { return Trace("BeforeInsertRecord"); }
    bool BeforeModifyRecord(IaAgent*) override { return Trace("BeforeModifyRecord"); }
    bool BeforeDeleteRecord(IaAgent*) override { return Trace("BeforeDeleteRecord"); }

protected:
    virtual QString Who() const = 0;
    // Always returns true, so a hook override can return its result directly.
    bool Trace(const char* hook)
    {
        TBillTrace::Log() << Who() + u'.' + QString::fromLatin1(hook);
        return true;
    }
};

// The lines of one bill.
class TBillLines : public TTraced<TSingleObj>
{
public:
    TBillLines(bool gifts, bool refuseBatch)
        : m_gifts(gifts)
        , m_refuseBatch(refuseBatch)
    { }
    void InitObject() override
    {
        TSingleObj::InitObject();
        // The key fields repeat the primary key of T_BILLLINE.
        SetKeyFields(QStringLiteral("COMP_ID;BILL_ID;SEQ"));
        // Lines are numbered below 9, gifts from 9 on.
        SetCommandText(QStringLiteral("SELECT COMP_ID, BILL_ID, SEQ, PROD_ID, QTY FROM T_BILLLINE"
                                      " WHERE COMP_ID = :COMP_ID AND BILL_ID = :BILL_ID AND SEQ %1 9 ORDER BY SEQ")
                           .arg(m_gifts ? QStringLiteral(">=") : QStringLiteral("<")));
        // With update-by-SQL on, changes are written by the three texts below rather than through
        // the opened rows, which is how TBillPlain is written.
        SetUpdateBySQL(true);
        InsertSQL.Add({},
            QStringLiteral("INSERT INTO T_BILLLINE (COMP_ID, BILL_ID, SEQ, PROD_ID, QTY)"
                           " VALUES (:COMP_ID, :BILL_ID, :SEQ, :PROD_ID, :QTY)"));
        // The OLD_QTY condition makes the update touch no row if the stored quantity differs from
        // the one read.
        UpdateSQL.Add({},
            QStringLiteral("UPDATE T_BILLLINE SET PROD_ID = :PROD_ID, QTY = :QTY"
                           " WHERE COMP_ID = :OLD_COMP_ID AND BILL_ID = :OLD_BILL_ID AND SEQ = :OLD_SEQ"
                           " AND QTY = :OLD_QTY"));
        DeleteSQL.Add({},
            QStringLiteral("DELETE FROM T_BILLLINE"
                           " WHERE COMP_ID = :OLD_COMP_ID AND BILL_ID = :OLD_BILL_ID AND SEQ = :OLD_SEQ"));
    }
    // Logs first and only then refuses when asked, so a test sees that the hook ran even when it
    // vetoes the batch.
    bool BeforeUpdateBatch(IaAgent* a) override
    {
        TTraced<TSingleObj>::BeforeUpdateBatch(a);
        return !m_refuseBatch;
    }
    bool BeforeInsertRecord(IaAgent*) override
    {
        // Logs the SEQ of the record, for example "Lines.Insert 2" in place of the bare hook name.
        // qPrintable's pointer lives until the end of this full expression, which covers the Trace
        // call.
        return Trace(qPrintable(QStringLiteral("Insert ") + FieldByName(QStringLiteral("SEQ"))->GetAsString()));
    }
    bool BeforeDeleteRecord(IaAgent*) override
    {
        return Trace(qPrintable(QStringLiteral("Delete ") + FieldByName(QStringLiteral("SEQ"))->GetAsString()));
    }

protected:
    QString Who() const override { return m_gifts ? QStringLiteral("Gifts") : QStringLiteral("Lines"); }
    bool m_gifts;
    bool m_refuseBatch;
};

// The header with its lines; a second line set (gifts) whose batch hook can refuse.
class TBill : public TTraced<TCombObj>
{
public:
    explicit TBill(bool refuseSecond = false)
        : m_refuseSecond(refuseSecond)
    { }
    void InitObject() override
    {
        TCombObj::InitObject();
        SetKeyFields(QStringLiteral("COMP_ID;BILL_ID"));
        SetCommandText(QStringLiteral("SELECT COMP_ID, BILL_ID, BILL_DATE, MEMO, AMOUNT FROM T_BILL"
                                      " WHERE COMP_ID = :COMP_ID AND BILL_ID = :BILL_ID"));
        SetUpdateBySQL(true);
        InsertSQL.Add({},
            QStringLiteral("INSERT INTO T_BILL (COMP_ID, BILL_ID, BILL_DATE, MEMO, AMOUNT)"
                           " VALUES (:COMP_ID, :BILL_ID, :BILL_DATE, :MEMO, :AMOUNT)"));
        UpdateSQL.Add({},
            QStringLiteral("UPDATE T_BILL SET MEMO = :MEMO, AMOUNT = :AMOUNT"
                           " WHERE COMP_ID = :OLD_COMP_ID AND BILL_ID = :OLD_BILL_ID"));
        DeleteSQL.Add({}, QStringLiteral("DELETE FROM T_BILL WHERE COMP_ID = :OLD_COMP_ID AND BILL_ID = :OLD_BILL_ID"));
        // Each line object is added, then defined, so it takes the header's database kind.
        for (bool gifts : {false, true}) {
            // Only the second child, the gifts set, can refuse, and only when m_refuseSecond is
            // true. The loop adds lines before gifts, which fixes their order in OpenBill's and
            // BillChanges' arrays.
            auto* lines = new TBillLines(gifts, gifts && m_refuseSecond);
            AddObject(lines);
            lines->InitObject();
        }
    }

protected:
    QString Who() const override { return QStringLiteral("Bill"); }
    bool m_refuseSecond;
};

// Its own class, so the registry can create the refusing variant by name with no arguments.
class TBillRefusing : public TBill
{
public:
    TBillRefusing()
        : TBill(true)
    { }
};

// A bill over one table that the provider writes through the opened rows (no SQL texts).
class TBillPlain : public TTraced<TSingleObj>
{
public:
    // Sets no key fields and no SQL texts; its select is filtered by company only.
    void InitObject() override
    {
        TSingleObj::InitObject();
        SetCommandText(QStringLiteral("SELECT COMP_ID, BILL_ID, BILL_DATE, MEMO, AMOUNT FROM T_BILL"
                                      " WHERE COMP_ID = :COMP_ID"));
    }

protected:
    QString Who() const override { return QStringLiteral("Plain"); }
};

// Procedure objects: one that replies, one that refuses with a text, one that refuses with none.
class TBillAudit : public TProcObj
{
public:
    using TProcObj::TProcObj;
    // Copies BILL_ID from the request into a fresh parameter list and updates the memo through the
    // agent. When no row matches, it returns false with a failure message; otherwise it returns
    // true with a success message.
    bool Execute(IaAgent* agent, TftParamList* params) override
    {
        TftParamList p;
        p.AddParam(QStringLiteral("BILL_ID"), params->ParamByName(QStringLiteral("BILL_ID"))->Value, 2);
        const int rows =
            agent->ExecSQL(QStringLiteral("UPDATE T_BILL SET MEMO = 'audited' WHERE BILL_ID = :BILL_ID"), &p);
        if (rows == 0) {
            SetMessage(QStringLiteral("单据不存在"));
            return false;
        }
        SetMessage(QStringLiteral("审核成功"));
        return true;
    }
};

class TBillSilentRefusal : public TProcObj
{
public:
    using TProcObj::TProcObj;
    bool Execute(IaAgent*, TftParamList*) override
    {
        // The message holds only blanks, so the refusal has no readable text.
        SetMessage(QStringLiteral("   "));
        return false;
    }
};

class TBillQuiet : public TProcObj
{
public:
    using TProcObj::TProcObj;
    // Succeeds without setting any message.
    bool Execute(IaAgent*, TftParamList*) override { return true; }
};
} // namespace

void CreateBillTables(IaAgent* agent)
{
    // DDL runs with no parameters, and the agent's results for both statements are ignored.
    agent->ExecSQL(QStringLiteral("CREATE TABLE T_BILL (COMP_ID VARCHAR(10) NOT NULL, BILL_ID VARCHAR(20) NOT NULL,"
                                  " BILL_DATE VARCHAR(8), MEMO VARCHAR(100), AMOUNT NUMERIC(18,4),"
                                  " PRIMARY KEY (COMP_ID, BILL_ID))"),
        nullptr);
    agent->ExecSQL(QStringLiteral("CREATE TABLE T_BILLLINE (COMP_ID VARCHAR(10) NOT NULL, BILL_ID VARCHAR(20) NOT NULL,"
                                  " SEQ INTEGER NOT NULL, PROD_ID VARCHAR(20), QTY NUMERIC(18,4),"
                                  " PRIMARY KEY (COMP_ID, BILL_ID, SEQ))"),
        nullptr);
}

// Registers each object and procedure class under its own class name.
void RegisterBillFamily()
{
    TClassRegistry::Object<TBill>(QStringLiteral("TBill"));
    TClassRegistry::Object<TBillRefusing>(QStringLiteral("TBillRefusing"));
    TClassRegistry::Object<TBillPlain>(QStringLiteral("TBillPlain"));
    TClassRegistry::Proc<TBillAudit>(QStringLiteral("TBillAudit"));
    TClassRegistry::Proc<TBillSilentRefusal>(QStringLiteral("TBillSilentRefusal"));
    TClassRegistry::Proc<TBillQuiet>(QStringLiteral("TBillQuiet"));
}

void OpenBill(IaAgent* agent,
    const QString& className,
    const QString& billId,
    TClientDataSet& header,
    std::vector<TClientDataSet*> lines,
    const QString& childBillId)
{
    // Group 0 holds the header's COMP_ID and BILL_ID. Each line set i gets the same pair in group
    // i+1, using childBillId when a test points the children at another bill.
    TftParamList params;
    params.AddParam(QStringLiteral("COMP_ID"), OleVariant("001"), 2, 0);
    params.AddParam(QStringLiteral("BILL_ID"), OleVariant(billId), 2, 0);
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
        params.AddParam(QStringLiteral("COMP_ID"), OleVariant("001"), 2, i + 1);
        params.AddParam(QStringLiteral("BILL_ID"), OleVariant(childBillId.isEmpty() ? billId : childBillId), 2, i + 1);
    }
    // The request is built from 1 and the number of sets (the header plus the lines). After Open,
    // element 1 of data holds the header's packet, and element i+2 holds line set i's packet.
    OleVariant data = IntsToHexVariant(1, static_cast<qint32>(lines.size()) + 1);
    agent->Open(data, className, &params);
    header.SetData(TDataPacket::FromBytes(data.At(1).ToBytes()));
    for (size_t i = 0; i < lines.size(); ++i)
        lines[i]->SetData(TDataPacket::FromBytes(data.At(static_cast<int>(i) + 2).ToBytes()));
}

OleVariant BillChanges(std::vector<TClientDataSet*> sets)
{
    // Bounds 0 to the set count. Element 0 holds format 1, and element i+1 gets set i's delta only
    // when that set has changes. Example: with the header changed and both line sets untouched,
    // only elements 0 and 1 are filled.
    OleVariant data = OleVariant::Array(0, static_cast<qint32>(sets.size()));
    data.SetAt(0, OleVariant(qint32(1)));
    for (size_t i = 0; i < sets.size(); ++i) {
        // Called before ChangeCount, so a record still being edited is settled first.
        sets[i]->CheckBrowseMode();
        if (sets[i]->ChangeCount() > 0)
            data.SetAt(static_cast<int>(i) + 1, OleVariant::Bytes(sets[i]->Delta().ToBytes()));
    }
    return data;
}

int CountRows(IaAgent* agent, const QString& table)
{
    TClientDataSet count;
    count.SetCommandText(QStringLiteral("SELECT COUNT(*) AS N FROM ") + table);
    agent->Open(&count, nullptr);
    // The count comes back as column N of the single row.
    return count.FieldByName(QStringLiteral("N"))->AsInteger();
}
