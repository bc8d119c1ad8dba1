// The socket road against the in-process agent, in one run: small ExecSQL round trips and opens of a
// 1,000-row data packet through velra-server on loopback, beside the same calls made in process on the
// same database, best of three rounds each. SQLite always; PostgreSQL too when VELRA_TEST_PG is set.
//   velra_bench_socket [round trips] [opens]      (defaults 10000 and 1000)

#include "ClientDataSet.h"
#include "DbFixture.h"
#include "ServerProcess.h"
#include "uIdClient.h"
#include "uIdNative.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {
// Matches no row, since Fill inserts IDs 0 to 999, so each call is a round trip that changes
// nothing.
const QString kSmall = QStringLiteral("UPDATE BENCH_S SET QTY = QTY WHERE ID = -1");
// Reads all 1000 rows in ID order for the open test.
const QString kSelect = QStringLiteral("SELECT ID, NAME, AMOUNT, QTY, NOTE FROM BENCH_S ORDER BY ID");

// Creates BENCH_S and inserts 1000 rows in one transaction. It runs once, through the in-process
// agent, and the server later works on the same database.
void Fill(IaAgent& agent)
{
    agent.ExecSQL(QStringLiteral("CREATE TABLE BENCH_S (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40),"
                                 " AMOUNT NUMERIC(18,4), QTY INTEGER, NOTE VARCHAR(40))"),
        nullptr);
    agent.BeginTrans();
    for (int i = 0; i < 1000; ++i) {
        TftParamList p;
        // Row i gets ID i and AMOUNT 12.5 + i, so row 4 has amount 16.5.
        p.AddParam(QStringLiteral("ID"), OleVariant(qint32(i)), TftParam::dtNumber);
        p.AddParam(QStringLiteral("NAME"), OleVariant(QStringLiteral("商品%1").arg(i)), TftParam::dtString);
        p.AddParam(QStringLiteral("AMOUNT"), OleVariant(12.5 + i), TftParam::dtNumber);
        p.AddParam(QStringLiteral("QTY"), OleVariant(qint32(i % 97)), TftParam::dtNumber);
        p.AddParam(QStringLiteral("NOTE"), OleVariant(QStringLiteral("note")), TftParam::dtString);
        agent.ExecSQL(QStringLiteral("INSERT INTO BENCH_S (ID, NAME, AMOUNT, QTY, NOTE)"
                                     " VALUES (:ID, :NAME, :AMOUNT, :QTY, :NOTE)"),
            &p);
    }
    agent.CommitTrans();
}

double TimeRoundTrips(IaAgent& agent, int n)
{
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i)
        agent.ExecSQL(kSmall, nullptr);
    return t.nsecsElapsed() / 1e6;
}

double TimeOpens(IaAgent& agent, int n)
{
    QElapsedTimer t;
    t.start();
    // Each open builds a new data set and checks that all 1000 rows arrived, throwing otherwise so
    // that a short packet cannot pass as a fast one.
    for (int i = 0; i < n; ++i) {
        TClientDataSet cds;
        cds.SetCommandText(kSelect);
        agent.Open(&cds, nullptr);
        if (cds.RecordCount() != 1000)
            throw std::runtime_error("the packet lost rows");
    }
    return t.nsecsElapsed() / 1e6;
}

void Run(TDbKind kind, int trips, int opens)
{
    TTestDatabase db(kind);
    // On a fixture error this bench prints the reason and returns instead of throwing, so the
    // other database still runs.
    if (!db.Error().isEmpty()) {
        std::printf("%s: skipped (%s)\n", kind == TDbKind::SQLite ? "SQLite" : "PostgreSQL", qPrintable(db.Error()));
        return;
    }
    TIdNative native;
    native.Initialize(db.ConnectString());
    native.Connect();
    Fill(native);

    // The server gets one connection, id 1, on the fixture's database, with the password the
    // client repeats below.
    TServerProcess server(VelraServerPath(), {{1, QStringLiteral("bench"), db.ConnectString()}}, QStringLiteral("pw"));
    server.SetIniLines({QStringLiteral("ProbeIntervalMs=0")});
    const QString error = server.Start();
    if (!error.isEmpty())
        throw std::runtime_error(error.toStdString());
    TIdClient client;
    // ADOCONNECTID and SERIALNUMBER must match the id and password given to the server. The port
    // is whatever the server process reports.
    client.Initialize(QStringLiteral("ADOHOST=127.0.0.1;ADOPORT=%1;ADOCONNECTID=1;SERIALNUMBER=pw").arg(server.Port()));
    client.Connect();

    // Warm both roads (prepared statements, page cache) before timing.
    TimeRoundTrips(native, 200);
    TimeRoundTrips(client, 200);
    TimeOpens(native, 10);
    TimeOpens(client, 10);

    // Best of three rounds, the two roads taking turns, so that a slow spell of the machine does not
    // fall on one road only.
    double tripsIn = 1e300, tripsSock = 1e300, opensIn = 1e300, opensSock = 1e300;
    for (int round = 0; round < 3; ++round) {
        tripsIn = std::min(tripsIn, TimeRoundTrips(native, trips));
        tripsSock = std::min(tripsSock, TimeRoundTrips(client, trips));
        opensIn = std::min(opensIn, TimeOpens(native, opens));
        opensSock = std::min(opensSock, TimeOpens(client, opens));
    }
    client.DisConnect();
    // The server is stopped after the client disconnects.
    server.Stop();

    const char* name = kind == TDbKind::SQLite ? "SQLite" : "PostgreSQL";
    std::printf("%s\n", name);
    // Time per call is ms * 1000 / trips: 500 ms over 10000 trips gives 50.0 us each.
    std::printf("  %d small ExecSQL: in process %.0f ms (%.1f us each), socket %.0f ms (%.1f us each), socket/in "
                "process %.2f\n",
        trips,
        tripsIn,
        tripsIn * 1000 / trips,
        tripsSock,
        tripsSock * 1000 / trips,
        tripsSock / tripsIn);
    // Here time per call is ms / opens: 2000 ms over 1000 opens gives 2.00 ms each.
    std::printf("  %d opens of 1,000 rows: in process %.0f ms (%.2f ms each), socket %.0f ms (%.2f ms each), "
                "socket/in process %.2f\n",
        opens,
        opensIn,
        opensIn / opens,
        opensSock,
        opensSock / opens,
        opensSock / opensIn);
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int trips = argc > 1 ? std::atoi(argv[1]) : 10000;
    // The second argument sets the number of opens and works independently of the first.
    const int opens = argc > 2 ? std::atoi(argv[2]) : 1000;
    try {
        Run(TDbKind::SQLite, trips, opens);
        if (TTestDatabase::PgServerSettings().isEmpty())
            std::printf("PostgreSQL: skipped (VELRA_TEST_PG is not set)\n");
        else
            Run(TDbKind::PostgreSQL, trips, opens);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
