// Saving documents of one header and ten lines through the in-process agent as combinations (hooks,
// SQL texts, deltas in their binary form) against the same rows through raw Qt Sql prepared statements,
// one transaction per document, on SQLite and (when VELRA_TEST_PG is set) PostgreSQL.
//   velra_bench_native [documents]      (default 10000)

#include "ClientDataSet.h"
#include "DbFixture.h"
#include "uClassRegistry.h"
#include "uIdComm.h"
#include "uIdNative.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>

#include <cstdio>
#include <stdexcept>

namespace {
// Lines per document. Each document writes 1 head row plus kLines line rows.
constexpr int kLines = 10;

// The line-table object. Its select takes COMP_ID and BILL_ID, and its rows are saved through the
// INSERT text below.
class TBenchLines : public TSingleObj
{
public:
    void InitObject() override
    {
        TSingleObj::InitObject();
        SetCommandText(QStringLiteral("SELECT COMP_ID, BILL_ID, SEQ, PROD_ID, QTY, PRICE FROM B_LINE"
                                      " WHERE COMP_ID = :COMP_ID AND BILL_ID = :BILL_ID"));
        // UpdateBySQL is on, so saves go through the SQL lists. Only an insert text is given, and
        // that covers the deltas MakeChanges builds, since those hold only appended rows.
        SetUpdateBySQL(true);
        InsertSQL.Add({},
                      QStringLiteral("INSERT INTO B_LINE (COMP_ID, BILL_ID, SEQ, PROD_ID, QTY, PRICE)"
                                     " VALUES (:COMP_ID, :BILL_ID, :SEQ, :PROD_ID, :QTY, :PRICE)"));
    }
};

// The document object: a combination whose own table is B_HEAD and whose single child is
// TBenchLines.
class TBenchBill : public TCombObj
{
public:
    void InitObject() override
    {
        TCombObj::InitObject();
        SetCommandText(QStringLiteral("SELECT COMP_ID, BILL_ID, BILL_DATE, CUST_ID, AMOUNT FROM B_HEAD"
                                      " WHERE COMP_ID = :COMP_ID AND BILL_ID = :BILL_ID"));
        SetUpdateBySQL(true);
        InsertSQL.Add({},
                      QStringLiteral("INSERT INTO B_HEAD (COMP_ID, BILL_ID, BILL_DATE, CUST_ID, AMOUNT)"
                                     " VALUES (:COMP_ID, :BILL_ID, :BILL_DATE, :CUST_ID, :AMOUNT)"));
        // AddObject takes ownership and copies this object's DbType to the child. The child then
        // sets its own command text and insert SQL.
        auto* lines = new TBenchLines;
        AddObject(lines);
        lines->InitObject();
    }
};

void Check(bool ok, const QSqlError& error)
{
    if (!ok)
        throw std::runtime_error(error.text().toStdString());
}

void Exec(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    Check(q.exec(sql), q.lastError());
}

// Round 3, document 42 gives "R3-000042". The round number keeps the IDs of different runs apart
// in tables that are never emptied.
QString BillId(int round, int doc)
{
    return QStringLiteral("R%1-%2").arg(round).arg(doc, 6, 10, QLatin1Char('0'));
}

TMoney Qty(int line)
{
    return TMoney::FromInt(line + 1);
}

// Document d has price raw 125000 + d, the same in RunRaw and MakeChanges.
TMoney Price(int doc)
{
    return TMoney::FromRaw(125000 + doc);
}

// Writes the same head and lines as the agent path. Both prepares fall inside the timed span.
double RunRaw(QSqlDatabase db, int docs, int round, bool postgres)
{
    // PostgreSQL gets money as fixed-point text, SQLite as a double.
    auto money = [postgres](TMoney m) { return postgres ? QVariant(m.ToFixedString()) : QVariant(m.ToDouble()); };
    QElapsedTimer timer;
    timer.start();
    QSqlQuery head(db), line(db);
    head.setForwardOnly(true);
    line.setForwardOnly(true);
    Check(head.prepare(QStringLiteral("INSERT INTO B_HEAD (COMP_ID, BILL_ID, BILL_DATE, CUST_ID, AMOUNT)"
                                      " VALUES (?, ?, ?, ?, ?)")),
          head.lastError());
    Check(line.prepare(QStringLiteral("INSERT INTO B_LINE (COMP_ID, BILL_ID, SEQ, PROD_ID, QTY, PRICE)"
                                      " VALUES (?, ?, ?, ?, ?, ?)")),
          line.lastError());
    for (int d = 0; d < docs; ++d) {
        // One transaction per document: it begins before the head insert and commits after the
        // document's ten lines.
        Check(db.transaction(), db.lastError());
        const QString id = BillId(round, d);
        head.bindValue(0, QStringLiteral("001"));
        head.bindValue(1, id);
        head.bindValue(2, QStringLiteral("20261212"));
        head.bindValue(3, QStringLiteral("C001"));
        head.bindValue(4, money(TMoney::FromInt(100)));
        Check(head.exec(), head.lastError());
        for (int l = 0; l < kLines; ++l) {
            line.bindValue(0, QStringLiteral("001"));
            line.bindValue(1, id);
            line.bindValue(2, l + 1);
            line.bindValue(3, QStringLiteral("P%1").arg(l));
            line.bindValue(4, money(Qty(l)));
            line.bindValue(5, money(Price(d)));
            Check(line.exec(), line.lastError());
        }
        Check(db.commit(), db.lastError());
    }
    return timer.nsecsElapsed() / 1e6;
}

// The change arrays the forms would send, made before the clock starts.
std::vector<OleVariant> MakeChanges(TIdNative& agent, int docs, int round)
{
    TftParamList params;
    params.AddParam(QStringLiteral("COMP_ID"), OleVariant("001"), 2, 0);
    params.AddParam(QStringLiteral("BILL_ID"), OleVariant("none"), 2, 0);
    OleVariant empty = IntsToHexVariant(1, 2);
    // Every generated bill ID starts with R, so "none" selects no rows, and the two packets taken
    // from elements 1 and 2 carry the field layouts without data.
    agent.Open(empty, QStringLiteral("TBenchBill"), &params);
    const TDataPacket headPacket = TDataPacket::FromBytes(empty.At(1).ToBytes());
    const TDataPacket linePacket = TDataPacket::FromBytes(empty.At(2).ToBytes());
    std::vector<OleVariant> out;
    out.reserve(docs);
    for (int d = 0; d < docs; ++d) {
        // Fresh data sets for each document, so each delta holds only this document's rows.
        TClientDataSet head, lines;
        head.SetData(headPacket);
        lines.SetData(linePacket);
        const QString id = BillId(round, d);
        // Values go in the head's field order: COMP_ID, BILL_ID, BILL_DATE, CUST_ID, AMOUNT.
        head.AppendRecord({OleVariant("001"), OleVariant(id), OleVariant("20261212"), OleVariant("C001"),
                           OleVariant(TMoney::FromInt(100))});
        for (int l = 0; l < kLines; ++l)
            lines.AppendRecord({OleVariant("001"), OleVariant(id), OleVariant(qint32(l + 1)),
                                OleVariant(QStringLiteral("P%1").arg(l)), OleVariant(Qty(l)), OleVariant(Price(d))});
        // An array with indexes 0 to 2: a leading integer, then the head delta and the line delta
        // as bytes, in the order of the object and its child.
        OleVariant data = OleVariant::Array(0, 2);
        data.SetAt(0, OleVariant(qint32(1)));
        data.SetAt(1, OleVariant::Bytes(head.Delta().ToBytes()));
        data.SetAt(2, OleVariant::Bytes(lines.Delta().ToBytes()));
        out.push_back(data);
    }
    return out;
}

// Only the UpdateBatch calls are timed. The deltas were built earlier, in MakeChanges.
double RunAgent(TIdNative& agent, std::vector<OleVariant>& changes)
{
    QElapsedTimer timer;
    timer.start();
    for (OleVariant& data : changes)
        agent.UpdateBatch(data, QStringLiteral("TBenchBill"), nullptr);
    return timer.nsecsElapsed() / 1e6;
}

void Bench(TDbKind kind, int docs)
{
    TTestDatabase database(kind);
    if (!database.Error().isEmpty())
        throw std::runtime_error(database.Error().toStdString());
    QSqlDatabase db = database.Db();
    const bool postgres = kind == TDbKind::PostgreSQL;
    // The tables are created once per Bench and never cleared, so every round must use bill IDs
    // that have not been used before.
    Exec(db, QStringLiteral("CREATE TABLE B_HEAD (COMP_ID VARCHAR(10) NOT NULL, BILL_ID VARCHAR(20) NOT NULL,"
                            " BILL_DATE VARCHAR(8), CUST_ID VARCHAR(20), AMOUNT NUMERIC(18,4),"
                            " PRIMARY KEY (COMP_ID, BILL_ID))"));
    Exec(db, QStringLiteral("CREATE TABLE B_LINE (COMP_ID VARCHAR(10) NOT NULL, BILL_ID VARCHAR(20) NOT NULL,"
                            " SEQ INTEGER NOT NULL, PROD_ID VARCHAR(20), QTY NUMERIC(18,4), PRICE NUMERIC(18,4),"
                            " PRIMARY KEY (COMP_ID, BILL_ID, SEQ))"));
    TIdNative agent;
    agent.Initialize(database.ConnectString());
    agent.Connect();

    // Best of three rounds for each path.
    double raw = 1e300, native = 1e300;
    for (int round = 0; round < 3; ++round) {
        // Raw runs use the even round numbers 0, 2 and 4 and agent runs the odd ones 1, 3 and 5,
        // so no bill ID repeats in the tables.
        raw = std::min(raw, RunRaw(db, docs, round * 2, postgres));
        std::vector<OleVariant> changes = MakeChanges(agent, docs, round * 2 + 1);
        native = std::min(native, RunAgent(agent, changes));
    }
    std::printf("%-10s  %d documents x (1 + %d lines)  raw %8.0f ms  agent %8.0f ms  agent/raw %.2f\n",
                postgres ? "PostgreSQL" : "SQLite",
                docs,
                kLines,
                raw,
                native,
                native / raw);
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int docs = argc > 1 ? std::atoi(argv[1]) : 10000;
    // Registers TBenchBill under the name that Open and UpdateBatch pass in. This has to happen
    // before Bench runs.
    TClassRegistry::Object<TBenchBill>(QStringLiteral("TBenchBill"));
    try {
        Bench(TDbKind::SQLite, docs);
        if (TTestDatabase::PgServerSettings().isEmpty())
            std::printf("PostgreSQL: VELRA_TEST_PG is not set, skipped\n");
        else
            Bench(TDbKind::PostgreSQL, docs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velra_bench_native: %s\n", e.what());
        return 1;
    }
    return 0;
}
