// Inserting rows through TADOTransact::ExecSQL with bound parameters against the same rows through raw Qt
// Sql prepared statements, each in one transaction, on SQLite and (when VELRA_TEST_PG is set) PostgreSQL.
//   velra_bench_agent [rows]      (default 100000)

#include "DbFixture.h"
#include "uADOTransact.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {
// The table both runs fill. ID is the primary key, so each run must start from an empty table or
// the inserts fail on duplicate IDs.
const QString kCreate = QStringLiteral("CREATE TABLE BENCH_T (ID INTEGER NOT NULL PRIMARY KEY, NAME TEXT,"
                                       " AMOUNT NUMERIC(18,4), QTY INTEGER, NOTE TEXT)");
// Named placeholders, filled in RunAgent by TftParamList entries of the same names.
const QString kAgentInsert =
    QStringLiteral("INSERT INTO BENCH_T (ID, NAME, AMOUNT, QTY, NOTE) VALUES (:ID, :NAME, :AMOUNT, :QTY, :NOTE)");
// Positional placeholders, bound in RunRaw by index 0 to 4 in column order.
const QString kRawInsert = QStringLiteral("INSERT INTO BENCH_T (ID, NAME, AMOUNT, QTY, NOTE) VALUES (?, ?, ?, ?, ?)");

// Turns a failed Qt Sql call into an exception, which main catches and reports with exit code 1.
void Check(bool ok, const QSqlError& error)
{
    if (!ok)
        throw std::runtime_error(error.text().toStdString());
}

// Empties the table between runs so that IDs 0 to rows-1 can be inserted again.
void Clear(QSqlDatabase db)
{
    QSqlQuery q(db);
    Check(q.exec(QStringLiteral("DELETE FROM BENCH_T")), q.lastError());
}

double RunRaw(QSqlDatabase db, int rows, bool postgres)
{
    QElapsedTimer timer;
    timer.start();
    // All rows go in one transaction. The timer is already running, so begin, prepare and commit
    // all count.
    Check(db.transaction(), db.lastError());
    {
        // The query lives in this inner block so that it is destroyed before the commit below.
        QSqlQuery q(db);
        q.setForwardOnly(true);
        Check(q.prepare(kRawInsert), q.lastError());
        for (int i = 0; i < rows; ++i) {
            // Row i gets raw amount 1234500 + i, so row 3 gets 1234503. RunAgent builds the same
            // values.
            const TMoney amount = TMoney::FromRaw(1234500 + i);
            q.bindValue(0, i);
            q.bindValue(1, QStringLiteral("商品%1").arg(i));
            // The same representation the agent binds, so both send the same bytes.
            q.bindValue(2, postgres ? QVariant(amount.ToFixedString()) : QVariant(amount.ToDouble()));
            q.bindValue(3, i % 97);
            q.bindValue(4, QStringLiteral("note"));
            Check(q.exec(), q.lastError());
        }
    }
    Check(db.commit(), db.lastError());
    // Nanoseconds to milliseconds: 2,500,000,000 ns gives 2500.0 ms.
    return timer.nsecsElapsed() / 1e6;
}

double RunAgent(TADOTransact& agent, int rows)
{
    QElapsedTimer timer;
    timer.start();
    agent.BeginTrans();
    // One parameter list serves every row, and each iteration sets all five names again before
    // ExecSQL.
    TftParamList p;
    for (int i = 0; i < rows; ++i) {
        p.SetAsInteger(QStringLiteral("ID"), i);
        p.SetAsString(QStringLiteral("NAME"), QStringLiteral("商品%1").arg(i));
        p.SetValue(QStringLiteral("AMOUNT"), OleVariant(TMoney::FromRaw(1234500 + i)));
        p.SetAsInteger(QStringLiteral("QTY"), i % 97);
        p.SetAsString(QStringLiteral("NOTE"), QStringLiteral("note"));
        agent.ExecSQL(kAgentInsert, &p);
    }
    // Timing stops after the commit, as it does in RunRaw.
    agent.CommitTrans();
    return timer.nsecsElapsed() / 1e6;
}

void Bench(TDbKind kind, int rows)
{
    const char* name = kind == TDbKind::SQLite ? "SQLite" : "PostgreSQL";
    TTestDatabase db(kind);
    if (!db.Error().isEmpty())
        throw std::runtime_error(db.Error().toStdString());
    {
        QSqlQuery q(db.Db());
        Check(q.exec(kCreate), q.lastError());
    }
    // A second connection, made through the agent, to the database the fixture opened. The raw
    // runs use the fixture's own connection.
    TADOTransact agent;
    agent.Initialize(db.ConnectString());
    agent.Connect();
    // Alternate the two, three rounds each, and keep the best of each: the first round warms caches.
    double raw = 1e300, viaAgent = 1e300;
    for (int round = 0; round < 3; ++round) {
        Clear(db.Db());
        // The PostgreSQL flag makes RunRaw bind amounts as fixed-point text rather than as
        // doubles.
        raw = std::min(raw, RunRaw(db.Db(), rows, kind == TDbKind::PostgreSQL));
        Clear(db.Db());
        viaAgent = std::min(viaAgent, RunAgent(agent, rows));
    }
    agent.DisConnect();
    // A ratio above 1 means the agent took longer: raw 800 ms and agent 1000 ms print 1.25.
    std::printf(
        "%-10s %7d rows  raw %8.1f ms  agent %8.1f ms  agent/raw %.2f\n", name, rows, raw, viaAgent, viaAgent / raw);
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The row count comes from the first argument. atoi gives 0 for text that is not a number.
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    try {
        Bench(TDbKind::SQLite, rows);
        // SQLite always runs. PostgreSQL runs only when the fixture finds server settings.
        if (TTestDatabase::PgServerSettings().isEmpty())
            std::printf("PostgreSQL: VELRA_TEST_PG is not set, skipped\n");
        else
            Bench(TDbKind::PostgreSQL, rows);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
