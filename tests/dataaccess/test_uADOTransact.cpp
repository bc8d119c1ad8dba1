/*
 * Tests TADOTransact, the database agent, first with checks that need no database and then against
 * a live database through the TDbTest fixture. The checks without a database cover how a
 * connection string maps to a kind number, how old provider strings are rewritten, how named
 * :parameters become ? placeholders, which methods refuse with a fixed text, and the
 * case-insensitive procedure registry. Each fixture test gets a fresh AGENT_T table and a
 * connected m_agent, while Rows and Scalar read through another connection and so see only
 * committed work. The database tests cover row counts, value binding, nested transactions, reading
 * into and batch-writing a TClientDataSet, registered routines, cancelling from another thread and
 * the statement cache.
 */
#include "ClientDataSet.h"
#include "ConnectString.h"
#include "DbFixture.h"
#include "ObjProc.h"
#include "uADOTransact.h"
#include "uDbProcs.h"

#include <QDir>
#include <QSqlQuery>

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace {
// Turns an exception's what() bytes into a QString so the expected texts, written as UTF-8
// literals, compare equal character by character.
QString Utf8(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// The text of the exception a call raises; empty when it raises none.
QString Raised(const std::function<void()>& call)
{
    // Only std::exception is caught; anything else escapes and fails the test on its own.
    try {
        call();
    } catch (const std::exception& e) {
        return Utf8(e);
    }
    // An empty result means the call raised nothing, so comparing it with an expected message
    // fails visibly when no refusal happened.
    return {};
}
} // namespace

// ---- without a database ----

TEST(TADOTransactKind, ProviderTableFirstMatchWins)
{
    struct Case
    {
        const char* why;
        const char* connStr;
        int kind;
    };
    // The last three rows show that the lookup searches the whole string, not just the Provider
    // value, for each known name in table order, and the first hit wins. For example, a Jet string
    // whose Data Source path contains SQLOLEDB.1 comes out as kind 0.
    const Case cases[] = {
        {"the desktop-database provider", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\a\\db.mdb", 3},
        {"the server-database provider", "Provider=SQLOLEDB.1;Data Source=srv;Initial Catalog=x", 0},
        {"Oracle, the first name", "Provider=MSDAORA.1;Data Source=ora", 1},
        {"Oracle, the second name", "Provider=OraOLEDB.Oracle.1;Data Source=ora", 1},
        {"Sybase", "Provider=Sybase.ASEOLEDBProvider.2;Data Source=syb", 2},
        {"DB2", "Provider=IBMDADB2.1;Data Source=db2", 4},
        {"ODBC: no registry here, the lookup's not-found kind", "Provider=MSDASQL.1;Data Source=dsn", 5},
        {"our local database", "Provider=SQLite;Data Source=/tmp/db.sqlite", 3},
        {"our server database", "Provider=PostgreSQL;Host=127.0.0.1;Database=x", 0},
        {"the test ignores case", "provider=sqlite;data source=/tmp/db.sqlite", 3},
        {"an unknown provider falls to 0", "Provider=Foo.Bar.1;Data Source=x", 0},
        {"no provider at all falls to 0", "", 0},
        {"SQLOLEDB.1 anywhere wins over the named Jet provider",
            "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\SQLOLEDB.1\\db.mdb",
            0},
        {"two providers named: Oracle's row comes before DB2's", "Provider=IBMDADB2.1;Data Source=MSDAORA.1", 1},
        {"ODBC's row comes before our SQLite row", "Provider=SQLite;Data Source=/x/msdasql.1.db", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The static lookup and an initialized agent must agree on every row.
        EXPECT_EQ(TADOTransact::KindOfConnectString(QString::fromUtf8(c.connStr)), c.kind);
        TADOTransact agent;
        agent.Initialize(QString::fromUtf8(c.connStr));
        EXPECT_EQ(agent.DbType(), c.kind);
        // Initialize keeps the string exactly as given, even when it names an old provider that
        // NativeConnectString would rewrite.
        EXPECT_EQ(agent.GetConnectionString(), QString::fromUtf8(c.connStr));
    }
}

// Refusal happens at Connect, not at Initialize, and each refused case leaves the agent
// disconnected.
TEST(TADOTransactKind, RefusedKindsAtConnect)
{
    struct Case
    {
        const char* why;
        const char* connStr;
        const char* text;
    };
    // The last two rows are refused even though SQLite is named. The first has a server provider
    // name inside its file path, which makes the kind 0. The second points at a file that does not
    // exist, and Connect will not create it.
    const Case cases[] = {
        {"Oracle",
            "Provider=MSDAORA.1;Data Source=ora",
            "本系统不支持 Oracle 数据库，请使用 SQLite 或 PostgreSQL 的连接串"},
        {"Sybase",
            "Provider=Sybase.ASEOLEDBProvider.2",
            "本系统不支持 Sybase 数据库，请使用 SQLite 或 PostgreSQL 的连接串"},
        {"DB2", "Provider=IBMDADB2.1", "本系统不支持 DB2 数据库，请使用 SQLite 或 PostgreSQL 的连接串"},
        {"ODBC",
            "Provider=MSDASQL.1;Data Source=dsn",
            "本系统不支持 ODBC 数据源（MSDASQL.1），请使用 SQLite 或 PostgreSQL 的连接串"},
        {"an unknown provider is kind 0 but has no database here",
            "Provider=Foo.Bar.1",
            "不支持的数据库提供程序：Foo.Bar.1"},
        {"a SQLite path naming the server provider: kind 0 must not run on SQLite",
            "Provider=SQLite;Data Source=/tmp/SQLOLEDB.1.sqlite",
            "连接串中出现了另一个数据库提供程序的名称，数据库类型（0）与提供程序 SQLite 不符"},
        {"connecting never creates a missing database file",
            "Provider=SQLite;Data Source=/nonexistent/velra/db.sqlite",
            "数据库文件不存在：/nonexistent/velra/db.sqlite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TADOTransact agent;
        agent.Initialize(QString::fromUtf8(c.connStr));
        // The whole message is compared, so any change to a refusal text breaks this row.
        EXPECT_EQ(Raised([&] { agent.Connect(); }), QString::fromUtf8(c.text));
        EXPECT_FALSE(agent.Connected());
    }
}

// Jet strings keep only their Data Source. SQLOLEDB strings become PostgreSQL ones: Initial
// Catalog turns into Database, and "db.example\SQLEXPRESS,5433" splits into Host=db.example and
// Port=5433, with the part after the backslash dropped. Persist Security Info is dropped in both
// cases.
TEST(TADOTransactKind, OriginalProvidersTranslate)
{
    EXPECT_EQ(TADOTransact::NativeConnectString(QStringLiteral(
                  "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/home/u/DB/db.sqlite;Persist Security Info=False")),
        QStringLiteral("Provider=SQLite;Data Source=/home/u/DB/db.sqlite"));
    EXPECT_EQ(TADOTransact::NativeConnectString(
                  QStringLiteral("Provider=SQLOLEDB.1;Password=pw;Persist Security Info=True;User ID=sa;"
                                 "Initial Catalog=velra;Data Source=db.example\\SQLEXPRESS,5433")),
        QStringLiteral("Provider=PostgreSQL;Host=db.example;Port=5433;Database=velra;User ID=sa;Password=pw"));
    // A Jet string without a Data Source cannot be rewritten and raises instead of producing an
    // empty path.
    EXPECT_EQ(Raised([] { TADOTransact::NativeConnectString(QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0")); }),
        QStringLiteral("连接串没有指定数据库文件（Data Source）"));
}

// ScanParams turns each :name into ? and lists the names, repeats included, in the order they
// appear, one per placeholder, so binding follows position.
TEST(TADOTransactScan, NamesQuotesAndColons)
{
    struct Case
    {
        const char* why;
        const char* text;
        bool postgres;
        const char* scanned;
        QStringList names;
    };
    // The postgres flag only changes how a doubled colon is read. With the flag on, "::integer"
    // after a name is kept as a cast. With it off, ":A::B" gives "?:B": the name A ends at the
    // colon, and "::" collapses to one literal colon.
    const Case cases[] = {
        {"names end at blanks, commas, parentheses, semicolons and operators",
            "INSERT INTO T (A,B) VALUES (:A,:B_2);UPDATE T SET A=:A+1 WHERE B=:B_2\r\n",
            false,
            "INSERT INTO T (A,B) VALUES (?,?);UPDATE T SET A=?+1 WHERE B=?\r\n",
            {"A", "B_2", "A", "B_2"}},
        {"quoted texts are not scanned, a doubled quote included",
            "SELECT ':X', \":Y\", `:Z`, 'it'':s :W' FROM T WHERE C = :C",
            false,
            "SELECT ':X', \":Y\", `:Z`, 'it'':s :W' FROM T WHERE C = ?",
            {"C"}},
        {"the PostgreSQL cast stays", "SELECT :N::integer, 'a'::text", true, "SELECT ?::integer, 'a'::text", {"N"}},
        {"elsewhere a doubled colon is one literal colon", "SELECT 'x' || :A::B", false, "SELECT 'x' || ?:B", {"A"}},
        {"a quoted name", "WHERE A = :\"MY NAME\" AND B = :'X'", false, "WHERE A = ? AND B = ?", {"MY NAME", "X"}},
        {"Chinese text or a digit never starts a name",
            "SELECT a[1:2] FROM T WHERE N = :中文",
            true,
            "SELECT a[1:2] FROM T WHERE N = :中文",
            {}},
        {"comments are not scanned",
            "SELECT 1 -- note :X\n, :Y /* :Z */",
            false,
            "SELECT 1 -- note :X\n, ? /* :Z */",
            {"Y"}},
        {"a colon at the end stays", "SELECT :", false, "SELECT :", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // TSqlScan carries the rewritten Text and the Names list that goes with it.
        const TSqlScan scan = TADOTransact::ScanParams(QString::fromUtf8(c.text), c.postgres);
        EXPECT_EQ(scan.Text, QString::fromUtf8(c.scanned));
        EXPECT_EQ(scan.Names, c.names);
    }
}

TEST(TADOTransactRefusals, MethodTextsWithoutTouchingTheConnection)
{
    TADOTransact agent; // never connected: a refusal must not need the connection
    OleVariant data;
    QString text;
    struct Case
    {
        std::function<void()> call;
        const char* method;
    };
    // Each row pairs a call with the method text that must open its refusal message. The overloads
    // are told apart by their argument types alone.
    const Case cases[] = {
        {[&] { agent.Open(nullptr, QStringLiteral("TX"), nullptr); },
            "Open(DataSet: TDataSet; const ClassName: WideString;Params: IIdParamList)"},
        {[&] { agent.Open(data, QStringLiteral("TX"), nullptr); },
            "(var Data: OleVariant; const ClassName: WideString;Params: IIdParamList"},
        {[&] { agent.Open(data); }, "Open(var Data: OleVariant)"},
        {[&] { agent.UpdateBatch(nullptr, QStringLiteral("TX"), nullptr); },
            "UpdateBatch(DataSet: TDataSet;const ClassName: WideString; Params: IIdParamList)"},
        {[&] { agent.UpdateBatch(data, QStringLiteral("TX"), nullptr); },
            "UpdateBatch(var Data: OleVariant;const ClassName: WideString; Params: IIdParamList)"},
        {[&] { agent.UpdateBatch(data); }, "UpdateBatch(var Data: OleVariant)"},
        {[&] { agent.Synchronize(nullptr, QStringLiteral("TX"), nullptr); }, "Synchronize"},
        {[&] { agent.GsmSendMessage(QStringLiteral("a"), QStringLiteral("b")); }, "GsmSendMessage"},
        {[&] { agent.GqqSendMessage(nullptr); }, "GqqSendMessage"},
        {[&] { agent.GetRemoteAddress(QStringLiteral("x")); }, "GetRemoteAddress"},
        {[&] { agent.SndLocaleAddress(QStringLiteral("x")); }, "SndLocaleAddress"},
        {[&] { agent.ISNTransf(); }, "ISNTransf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Every refusal is the method text followed by the same fixed suffix.
        EXPECT_EQ(Raised(c.call), QString::fromUtf8(c.method) + QStringLiteral(" 不支持方法"));
    }
    // The two-argument Open and UpdateBatch with null arguments raise a different, shared text
    // rather than the refusal.
    EXPECT_EQ(Raised([&] { agent.Open(nullptr, nullptr); }), QStringLiteral("初始化 ADO 属性错误"));
    EXPECT_EQ(Raised([&] { agent.UpdateBatch(nullptr, nullptr); }), QStringLiteral("初始化 ADO 属性错误"));
    // What this level simply does nothing for.
    EXPECT_EQ(agent.GetLoginDataBlock(), nullptr);
    // UserLogin returns 0 without checking anything.
    EXPECT_EQ(agent.UserLogin(QStringLiteral("u"), QStringLiteral("n")), 0);
    text = QStringLiteral("x");
    // SendText takes its argument by reference but leaves it unchanged.
    agent.SendText(text);
    EXPECT_EQ(text, QStringLiteral("x"));
    // None of the calls above opened a connection as a side effect.
    EXPECT_FALSE(agent.Connected());
}

TEST(TDbProcRegistryTest, LookupIgnoresCaseAndUnknownNamesAreClear)
{
    // The registry is one shared instance for the whole test run, so names added here are removed
    // again before the test ends.
    auto& registry = TDbProcRegistry::Instance();
    registry.Register(QStringLiteral("Test_Lookup"), [](IaAgent&, TftParamList&) { return OleVariant(qint32(7)); });
    // Names match whatever their case, both for Contains and for Unregister.
    EXPECT_TRUE(registry.Contains(QStringLiteral("TEST_LOOKUP")));
    EXPECT_TRUE(registry.Contains(QStringLiteral("test_lookup")));
    registry.Unregister(QStringLiteral("test_LOOKUP"));
    EXPECT_FALSE(registry.Contains(QStringLiteral("Test_Lookup")));
    // Looking up an unknown name raises a message that includes the name instead of returning
    // nothing.
    EXPECT_EQ(Raised([&] { registry.Find(QStringLiteral("NO_SUCH_PROC")); }),
        QStringLiteral("数据库过程 NO_SUCH_PROC 没有注册"));
}

// ---- on both databases ----

class TADOTransactTest : public TDbTest
{
protected:
    void SetUp() override
    {
        TDbTest::SetUp();
        // When the fixture has skipped or failed, there is no database to create the table in or
        // to connect to.
        if (IsSkipped() || HasFatalFailure())
            return;
        Exec(QStringLiteral("CREATE TABLE AGENT_T (ID INTEGER NOT NULL PRIMARY KEY, NAME TEXT, AMOUNT NUMERIC(18,4),"
                            " NOTE TEXT, FLAG BOOLEAN)"));
        // The agent takes the fixture's own connection string, so it works on the same database
        // that Rows and Scalar read.
        m_agent.Initialize(ConnectString());
        m_agent.Connect();
    }

    void TearDown() override
    {
        // Before the fixture drops the database under it.
        m_agent.DisConnect();
        TDbTest::TearDown();
    }

    // The condition is pasted into the SQL text as it is, so it is only fed conditions written in
    // these tests.
    int Rows(const QString& where = QStringLiteral("1=1")) const
    {
        return Scalar(QStringLiteral("SELECT COUNT(*) FROM AGENT_T WHERE ") + where).toInt();
    }

    // Returns ExecSQL's affected-row count, which is 1 when the insert succeeds.
    int Insert(int id, const QString& name)
    {
        TftParamList p;
        p.SetAsInteger(QStringLiteral("ID"), id);
        p.SetAsString(QStringLiteral("NAME"), name);
        return m_agent.ExecSQL(QStringLiteral("INSERT INTO AGENT_T (ID, NAME) VALUES (:ID, :NAME)"), &p);
    }

    TADOTransact m_agent;
};

// Kind 0 is what the table above gives PostgreSQL and 3 what it gives SQLite.
TEST_P(TADOTransactTest, ConnectsWithTheKindOfItsDatabase)
{
    EXPECT_TRUE(m_agent.Connected());
    EXPECT_EQ(m_agent.DbType(), IsPostgres() ? 0 : 3);
    m_agent.DisConnect();
    EXPECT_FALSE(m_agent.Connected());
    // Once disconnected, ExecSQL raises rather than reconnecting by itself.
    EXPECT_EQ(Raised([&] { Insert(1, QStringLiteral("a")); }), QStringLiteral("数据库没有连接"));
    // DbLogin reconnects and returns 0.
    EXPECT_EQ(m_agent.DbLogin(5), 0); // connects on demand
    EXPECT_TRUE(m_agent.Connected());
}

TEST_P(TADOTransactTest, OriginalProviderConnectStringsOpenOurDatabases)
{
    // The desktop-database provider opens the SQLite file, the server-database provider the PostgreSQL database.
    const TConnectString ours(ConnectString());
    // Builds an old-provider string from the parts of the fixture's own connection string, so both
    // forms point at the same database.
    const QString original = IsPostgres()
        ? QStringLiteral(
            "Provider=SQLOLEDB.1;Persist Security Info=True;User ID=%1;Initial Catalog=%2;Data Source=%3,%4")
              .arg(ours.Value(QStringLiteral("User ID")),
                  ours.Value(QStringLiteral("Database")),
                  ours.Value(QStringLiteral("Host")),
                  ours.Value(QStringLiteral("Port")))
        : QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=%1;Persist Security Info=False")
              .arg(ours.Value(QStringLiteral("Data Source")));
    TADOTransact agent;
    agent.Initialize(original);
    agent.Connect();
    EXPECT_EQ(agent.DbType(), IsPostgres() ? 0 : 3);
    // Outside a transaction the insert is committed at once, which is why the fixture's other
    // connection counts it.
    EXPECT_EQ(agent.ExecSQL(QStringLiteral("INSERT INTO AGENT_T (ID) VALUES (1)"), nullptr), 1);
    EXPECT_EQ(Rows(), 1);
    agent.DisConnect();
}

TEST_P(TADOTransactTest, RowsAffected)
{
    for (int id = 1; id <= 3; ++id)
        EXPECT_EQ(Insert(id, QStringLiteral("n%1").arg(id)), 1);
    TftParamList p;
    p.SetAsInteger(QStringLiteral("LOW"), 2);
    // Only IDs 2 and 3 meet ID >= 2, so the count is 2. The DELETE with no match returns 0, and
    // the full DELETE returns all 3 rows.
    EXPECT_EQ(m_agent.ExecSQL(QStringLiteral("UPDATE AGENT_T SET NOTE = 'x' WHERE ID >= :LOW"), &p), 2);
    EXPECT_EQ(m_agent.ExecSQL(QStringLiteral("DELETE FROM AGENT_T WHERE ID > 100"), nullptr), 0);
    EXPECT_EQ(m_agent.ExecSQL(QStringLiteral("DELETE FROM AGENT_T"), nullptr), 3);
}

TEST_P(TADOTransactTest, ValuesBindByTheirKind)
{
    struct Case
    {
        const char* why;
        OleVariant value;
        const char* stored; // NOTE, a text column, shows what the database received
    };
    // NOTE is a text column, so it shows how each value was bound. For example, 9007199254740993
    // is 2^53+1, and a trip through a double would store it as ...992.
    const Case cases[] = {
        {"an integer stays an integer, no 12.0", OleVariant(qint32(12)), "12"},
        {"a large integer keeps every digit", OleVariant(qint64(9007199254740993LL)), "9007199254740993"},
        {"whole money is an integer", OleVariant(TMoney::FromInt(5)), "5"},
        {"a date without time", OleVariant(QDate(2024, 3, 5)), "2024-03-05"},
        {"a date with time", OleVariant(QDateTime(QDate(2024, 3, 5), QTime(10, 20, 30))), "2024-03-05 10:20:30"},
        {"a text with quotes is a value, never SQL",
            OleVariant(QStringLiteral("O'Brien; DROP TABLE AGENT_T")),
            "O'Brien; DROP TABLE AGENT_T"},
    };
    // The id counts up across cases so every insert gets its own key.
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TftParamList p;
        p.SetAsInteger(QStringLiteral("ID"), ++id);
        p.SetValue(QStringLiteral("NOTE"), c.value);
        m_agent.ExecSQL(QStringLiteral("INSERT INTO AGENT_T (ID, NOTE) VALUES (:ID, :NOTE)"), &p);
        // Scalar binds the positional ? from its list through the fixture's connection.
        EXPECT_EQ(Scalar(QStringLiteral("SELECT NOTE FROM AGENT_T WHERE ID = ?"), {id}).toString(),
            QString::fromUtf8(c.stored));
    }

    // Money into a NUMERIC column, exact; Null and booleans.
    TftParamList p;
    p.SetAsInteger(QStringLiteral("ID"), 100);
    // FromRaw counts ten-thousandths: 125 is 0.0125, and the WHERE clause below checks exactly
    // that.
    p.SetValue(QStringLiteral("AMOUNT"), OleVariant(TMoney::FromRaw(125)));
    p.SetValue(QStringLiteral("NAME"), OleVariant::Null());
    p.SetValue(QStringLiteral("FLAG"), OleVariant(true));
    m_agent.ExecSQL(
        QStringLiteral("INSERT INTO AGENT_T (ID, AMOUNT, NAME, FLAG) VALUES (:ID, :AMOUNT, :NAME, :FLAG)"), &p);
    EXPECT_EQ(Rows(QStringLiteral("ID = 100 AND AMOUNT = 0.0125 AND NAME IS NULL AND FLAG")), 1);
    // 999999999999999999 raw units is 99999999999999.9999, eighteen significant digits, more than
    // a double holds exactly.
    if (IsPostgres()) {
        // The server database keeps all eighteen digits: no detour through a double.
        p.SetValue(QStringLiteral("AMOUNT"), OleVariant(TMoney::FromRaw(999999999999999999LL)));
        m_agent.ExecSQL(QStringLiteral("UPDATE AGENT_T SET AMOUNT = :AMOUNT WHERE ID = :ID"), &p);
        EXPECT_EQ(Scalar(QStringLiteral("SELECT CAST(AMOUNT AS TEXT) FROM AGENT_T WHERE ID = 100")).toString(),
            QStringLiteral("99999999999999.9999"));
    }
}

TEST_P(TADOTransactTest, AReferenceWithoutAValueIsRefusedBeforeTheDatabase)
{
    // A :name with no value is refused before anything reaches the database. This holds with no
    // list at all (below) and with a list that lacks that name.
    EXPECT_EQ(Raised([&] { m_agent.ExecSQL(QStringLiteral("DELETE FROM AGENT_T WHERE ID = :ID"), nullptr); }),
        QStringLiteral("ID参数没有找到。"));
    TftParamList p;
    p.SetAsInteger(QStringLiteral("OTHER"), 1);
    EXPECT_EQ(Raised([&] { m_agent.ExecSQL(QStringLiteral("DELETE FROM AGENT_T WHERE ID = :ID"), &p); }),
        QStringLiteral("ID参数没有找到。"));
}

TEST_P(TADOTransactTest, DatabaseErrorsCarryTheDatabaseText)
{
    Insert(1, QStringLiteral("a"));
    // A repeated primary key must raise the database's own error text, not a generic one.
    const QString text = Raised([&] { Insert(1, QStringLiteral("again")); });
    EXPECT_FALSE(text.isEmpty());
    // SQLite reports a UNIQUE failure and PostgreSQL a duplicate key, so either word is accepted.
    EXPECT_TRUE(text.contains(QStringLiteral("UNIQUE"), Qt::CaseInsensitive)
        || text.contains(QStringLiteral("duplicate"), Qt::CaseInsensitive))
        << text.toStdString();
    // Outside a transaction the agent goes on working.
    EXPECT_EQ(Insert(2, QStringLiteral("b")), 1);
}

// BeginTrans only counts depth past the first level, and an inner CommitTrans just steps back one
// level. The database commits only when the outermost level ends.
TEST_P(TADOTransactTest, NestedCommitReachesTheDatabaseOnlyAtTheOutermost)
{
    m_agent.BeginTrans();
    m_agent.BeginTrans();
    EXPECT_EQ(m_agent.TransactionDepth(), 2);
    Insert(1, QStringLiteral("a"));
    m_agent.CommitTrans();
    EXPECT_TRUE(m_agent.InTransaction());
    EXPECT_EQ(Rows(), 0) << "another connection does not see it yet";
    m_agent.CommitTrans();
    EXPECT_FALSE(m_agent.InTransaction());
    EXPECT_EQ(Rows(), 1);
    // A commit with no transaction raises, but a rollback with none returns 0.
    EXPECT_EQ(Raised([&] { m_agent.CommitTrans(); }), QStringLiteral("没有活动的事务，不能提交"));
    EXPECT_EQ(m_agent.RollbackTrans(), 0); // nothing to roll back: harmless in a caller's error path
}

TEST_P(TADOTransactTest, RollbackAtAnyDepthUndoesEverything)
{
    struct Case
    {
        const char* why;
        int depth; // begins before the rollback
        int rollbackAt; // depth at which the rollback comes
    };
    // With the depth-3, rollback-at-2 case, one commit brings the depth to 2. The rollback then
    // leaves depth 1 in a failed state, so the loop below runs once.
    const Case cases[] = {
        {"the outermost rollback", 1, 1},
        {"a rollback at an inner depth", 3, 3},
        {"a rollback one level in", 3, 2},
    };
    // Ids run on across cases, and every insert is rolled back, so Rows stays 0 after each case.
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (int level = 1; level <= c.depth; ++level) {
            m_agent.BeginTrans();
            Insert(++id, QStringLiteral("level %1").arg(level));
        }
        // Commits the inner levels down to the depth where the rollback is wanted.
        while (m_agent.TransactionDepth() > c.rollbackAt)
            m_agent.CommitTrans();
        m_agent.RollbackTrans();
        EXPECT_EQ(Rows(), 0) << "the rollback reaches the database at once";
        // Until the outermost level ends: statements refused, commits refused without leaving their level.
        while (m_agent.TransactionDepth() > 0) {
            EXPECT_TRUE(m_agent.TransactionFailed());
            // 1000+id keeps the refused insert's key apart from any id used before.
            EXPECT_EQ(Raised([&] { Insert(1000 + id, QStringLiteral("late")); }),
                QStringLiteral("当前事务已经回滚，语句没有执行"));
            const int depth = m_agent.TransactionDepth();
            // A refused commit must not pop its level. Only RollbackTrans steps down from a failed
            // transaction.
            EXPECT_EQ(Raised([&] { m_agent.CommitTrans(); }), QStringLiteral("当前事务已经回滚，不能提交"));
            EXPECT_EQ(m_agent.TransactionDepth(), depth);
            m_agent.RollbackTrans();
        }
        EXPECT_FALSE(m_agent.InTransaction());
        EXPECT_FALSE(m_agent.TransactionFailed());
        EXPECT_EQ(Rows(), 0);
    }
    // The agent is whole again.
    m_agent.BeginTrans();
    Insert(1, QStringLiteral("after"));
    m_agent.CommitTrans();
    EXPECT_EQ(Rows(), 1);
}

// After a failed statement, the agent itself refuses further statements and commits. The caller
// sees the same behaviour on both databases, whatever each database does with a failed statement
// inside a transaction.
TEST_P(TADOTransactTest, AFailedStatementFailsTheTransactionOnBothDatabases)
{
    m_agent.BeginTrans();
    // This row, written at depth 1, is also gone after the rollbacks, as Rows() = 0 below shows.
    Insert(1, QStringLiteral("a"));
    m_agent.BeginTrans();
    EXPECT_FALSE(Raised([&] { Insert(1, QStringLiteral("duplicate")); }).isEmpty());
    EXPECT_TRUE(m_agent.TransactionFailed());
    // A caller that would catch and go on cannot commit half of the work.
    EXPECT_EQ(Raised([&] { Insert(2, QStringLiteral("b")); }), QStringLiteral("当前事务已经回滚，语句没有执行"));
    EXPECT_EQ(Raised([&] { m_agent.CommitTrans(); }), QStringLiteral("当前事务已经回滚，不能提交"));
    // Each RollbackTrans pops one level. Two levels are open here, so two rollbacks are needed
    // before InTransaction turns false.
    m_agent.RollbackTrans();
    EXPECT_EQ(Raised([&] { m_agent.CommitTrans(); }), QStringLiteral("当前事务已经回滚，不能提交"));
    m_agent.RollbackTrans();
    EXPECT_FALSE(m_agent.InTransaction());
    EXPECT_EQ(Rows(), 0);
}

TEST_P(TADOTransactTest, OpenReadsTheRowsWithBoundParameters)
{
    for (int id = 1; id <= 4; ++id)
        Insert(id, QStringLiteral("名%1").arg(id));
    Exec(QStringLiteral("UPDATE AGENT_T SET AMOUNT = 12.3456 WHERE ID = 3"));
    TClientDataSet cds;
    cds.SetCommandText(QStringLiteral("SELECT ID, NAME, AMOUNT FROM AGENT_T WHERE ID >= :LOW ORDER BY ID"));
    TftParamList p;
    p.SetAsInteger(QStringLiteral("LOW"), 2);
    // Open runs the data set's command text with the bound parameters and returns 0. IDs 2, 3 and
    // 4 match, giving 3 records.
    EXPECT_EQ(m_agent.Open(&cds, &p), 0);
    ASSERT_EQ(cds.RecordCount(), 3);
    // After Open the cursor is on the first record, ID 2, and two Next calls reach ID 4.
    EXPECT_EQ(cds.FieldByName(QStringLiteral("NAME"))->AsString(), QStringLiteral("名2"));
    cds.Next();
    cds.Next();
    EXPECT_EQ(cds.FieldByName(QStringLiteral("ID"))->AsInteger(), 4);
    ASSERT_TRUE(cds.Locate(QStringLiteral("ID"), OleVariant(qint32(3))));
    // 12.3456 comes back as 123456 raw ten-thousandths, with no rounding.
    EXPECT_EQ(cds.FieldByName(QStringLiteral("AMOUNT"))->AsMoney(), TMoney::FromRaw(123456));

    TClientDataSet noText;
    EXPECT_EQ(Raised([&] { m_agent.Open(&noText, nullptr); }), QStringLiteral("数据集没有设置查询语句"));
}

TEST_P(TADOTransactTest, UpdateBatchWritesEveryPendingChange)
{
    for (int id = 1; id <= 3; ++id)
        Insert(id, QStringLiteral("n%1").arg(id));
    // A money value SQLite keeps as an inexact double must still find its row.
    Exec(QStringLiteral("UPDATE AGENT_T SET AMOUNT = 0.1 + 0.2 WHERE ID = 1"));
    TClientDataSet cds;
    cds.SetCommandText(QStringLiteral("SELECT ID, NAME, AMOUNT, NOTE FROM AGENT_T ORDER BY ID"));
    m_agent.Open(&cds, nullptr);

    ASSERT_TRUE(cds.Locate(QStringLiteral("ID"), OleVariant(qint32(1))));
    cds.Edit();
    cds.FieldByName(QStringLiteral("NAME"))->SetAsString(QStringLiteral("改过"));
    cds.Post();
    ASSERT_TRUE(cds.Locate(QStringLiteral("ID"), OleVariant(qint32(2))));
    cds.Delete();
    cds.Append();
    cds.FieldByName(QStringLiteral("ID"))->SetAsInteger(10);
    cds.FieldByName(QStringLiteral("NAME"))->SetAsString(QStringLiteral("新"));
    // 25000 raw is 2.5, which the check after UpdateBatch expects. NOTE is never set, so it stays
    // NULL.
    cds.FieldByName(QStringLiteral("AMOUNT"))->SetAsMoney(TMoney::FromRaw(25000));
    cds.Post();
    ASSERT_TRUE(cds.Locate(QStringLiteral("ID"), OleVariant(qint32(3))));
    cds.Edit(); // a pending edit is posted first
    cds.FieldByName(QStringLiteral("NOTE"))->SetAsString(QStringLiteral("备注"));

    // UpdateBatch writes the edit, the delete, the append and the still-open edit on row 3, then
    // returns 0.
    EXPECT_EQ(m_agent.UpdateBatch(&cds, nullptr), 0);
    EXPECT_EQ(cds.ChangeCount(), 0) << "written changes become the data set's data";
    EXPECT_EQ(Rows(), 3);
    EXPECT_EQ(Rows(QStringLiteral("ID = 1 AND NAME = '改过'")), 1);
    EXPECT_EQ(Rows(QStringLiteral("ID = 2")), 0);
    EXPECT_EQ(Rows(QStringLiteral("ID = 10 AND NAME = '新' AND AMOUNT = 2.5 AND NOTE IS NULL")), 1);
    EXPECT_EQ(Rows(QStringLiteral("ID = 3 AND NOTE = '备注'")), 1);
    // Called with no transaction open, UpdateBatch leaves none open behind it.
    EXPECT_FALSE(m_agent.InTransaction());
}

// A row is found for UPDATE or DELETE only if every column read still has its read value. Any
// change by another user, even to a column this data set did not touch, refuses the whole batch.
TEST_P(TADOTransactTest, UpdateBatchFindsRowsByAllColumnsAndRefusesChangedOnes)
{
    struct Case
    {
        const char* why;
        const char* otherUser; // what another user does after the data set was read
        bool deleteRow; // the data set deletes row 1 instead of changing its name
    };
    const Case cases[] = {
        {"another user changed a column this data set did not touch",
            "UPDATE AGENT_T SET NOTE = 'other' WHERE ID = 1",
            false},
        {"another user changed the money", "UPDATE AGENT_T SET AMOUNT = 7 WHERE ID = 1", false},
        {"another user deleted the row", "DELETE FROM AGENT_T WHERE ID = 1", false},
        {"the row to delete was changed", "UPDATE AGENT_T SET NAME = 'other' WHERE ID = 1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case starts from a single row, ID 1 with AMOUNT 1.5, read fresh into a new data
        // set.
        Exec(QStringLiteral("DELETE FROM AGENT_T"));
        Insert(1, QStringLiteral("a"));
        Exec(QStringLiteral("UPDATE AGENT_T SET AMOUNT = 1.5 WHERE ID = 1"));
        TClientDataSet cds;
        cds.SetCommandText(QStringLiteral("SELECT ID, NAME, AMOUNT, NOTE FROM AGENT_T"));
        m_agent.Open(&cds, nullptr);
        // An insert comes first in the batch: it must not stay behind when a later row is refused.
        cds.Append();
        cds.FieldByName(QStringLiteral("ID"))->SetAsInteger(20);
        cds.Post();
        ASSERT_TRUE(cds.Locate(QStringLiteral("ID"), OleVariant(qint32(1))));
        if (c.deleteRow) {
            cds.Delete();
        } else {
            cds.Edit();
            cds.FieldByName(QStringLiteral("NAME"))->SetAsString(QStringLiteral("mine"));
            cds.Post();
        }
        // The other user's change goes through the fixture's connection after the data set was
        // read.
        Exec(QString::fromUtf8(c.otherUser));
        const int before = Rows();
        EXPECT_EQ(Raised([&] { m_agent.UpdateBatch(&cds, nullptr); }),
            QStringLiteral("Record not found or changed by another user"));
        // Nothing from the refused batch remains: not the appended row 20, not the count, not the
        // changed name.
        EXPECT_EQ(Rows(QStringLiteral("ID = 20")), 0);
        EXPECT_EQ(Rows(), before);
        EXPECT_EQ(Rows(QStringLiteral("NAME = 'mine'")), 0);
        // The append plus the edit or delete make two pending changes, still held for another
        // attempt.
        EXPECT_EQ(cds.ChangeCount(), 2) << "the data set keeps its changes to try again";
        EXPECT_FALSE(m_agent.InTransaction());
    }
}

TEST_P(TADOTransactTest, UpdateBatchJoinsTheCallersTransaction)
{
    Insert(1, QStringLiteral("a"));
    TClientDataSet cds;
    cds.SetCommandText(QStringLiteral("SELECT ID, NAME FROM AGENT_T"));
    m_agent.Open(&cds, nullptr);
    // The cursor is on the only row after Open, so the edit changes ID 1.
    cds.Edit();
    cds.FieldByName(QStringLiteral("NAME"))->SetAsString(QStringLiteral("b"));
    cds.Post();
    m_agent.BeginTrans();
    m_agent.UpdateBatch(&cds, nullptr);
    // UpdateBatch neither adds a level nor commits inside the caller's transaction, so the
    // caller's rollback undoes its write.
    EXPECT_EQ(m_agent.TransactionDepth(), 1);
    m_agent.RollbackTrans();
    EXPECT_EQ(Rows(QStringLiteral("NAME = 'a'")), 1);
}

TEST_P(TADOTransactTest, RegisteredRoutineRunsInsideTheCallersTransaction)
{
    // Adds a row through the agent it is handed and reports the count as an output and its text.
    TDbProcRegistry::Instance().Register(QStringLiteral("TEST_AddRow"), [](IaAgent& agent, TftParamList& params) {
        TftParamList row;
        row.SetAsInteger(QStringLiteral("ID"), params.GetAsInteger(QStringLiteral("IN_ID")));
        row.SetAsString(QStringLiteral("NAME"), params.GetAsString(QStringLiteral("IN_NAME")));
        agent.ExecSQL(QStringLiteral("INSERT INTO AGENT_T (ID, NAME) VALUES (:ID, :NAME)"), &row);
        // The routine sees only IaAgent, so it casts to TADOTransact to reach Select. The count
        // includes its own uncommitted insert, read on the same connection.
        QSqlQuery q =
            dynamic_cast<TADOTransact&>(agent).Select(QStringLiteral("SELECT COUNT(*) FROM AGENT_T"), nullptr);
        q.next();
        params.SetAsInteger(QStringLiteral("OUT_COUNT"), q.value(0).toInt());
        return OleVariant(QStringLiteral("已添加 %1").arg(params.GetAsString(QStringLiteral("IN_NAME"))));
    });
    TDbProcRegistry::Instance().Register(
        QStringLiteral("TEST_Answer"), [](IaAgent&, TftParamList&) { return OleVariant(qint32(42)); });

    m_agent.BeginTrans();
    TftParamList p;
    p.SetAsInteger(QStringLiteral("IN_ID"), 7);
    p.SetAsString(QStringLiteral("IN_NAME"), QStringLiteral("甲"));
    OleVariant msg;
    // The name is matched without regard to case. A text result comes back through msg with a
    // return of 0, while the integer result further down comes back as the return value with msg
    // left empty.
    EXPECT_EQ(m_agent.ExecProcMsg(QStringLiteral("test_addrow"), &p, msg), 0);
    EXPECT_EQ(msg.ToString(), QStringLiteral("已添加 甲"));
    ASSERT_NE(p.FindParam(QStringLiteral("OUT_COUNT")), nullptr) << "an output the caller did not hold is created";
    EXPECT_EQ(p.GetAsInteger(QStringLiteral("OUT_COUNT")), 1);
    EXPECT_EQ(m_agent.ExecProcMsg(QStringLiteral("TEST_ANSWER"), nullptr, msg), 42);
    EXPECT_TRUE(msg.IsEmpty());

    // The procedure object's runner goes the same way: PROC_NAME first, then the inputs.
    TftParamList objParams;
    objParams.SetAsString(QStringLiteral("PROC_NAME"), QStringLiteral("TEST_AddRow"));
    objParams.SetAsInteger(QStringLiteral("IN_ID"), 8);
    objParams.SetAsString(QStringLiteral("IN_NAME"), QStringLiteral("乙"));
    // TProcObj reads the routine's name from PROC_NAME and passes the other parameters through.
    // Run reports success and builds its message from that name.
    TProcObj proc(&objParams);
    EXPECT_TRUE(proc.Run(&m_agent, true));
    EXPECT_EQ(proc.GetMessageText(), QStringLiteral("执行TEST_AddRow成功"));

    // The routine's writes go with the caller's rollback.
    m_agent.RollbackTrans();
    EXPECT_EQ(Rows(), 0);

    OleVariant none;
    // Running an unknown name raises the same text as the registry's Find.
    EXPECT_EQ(Raised([&] { m_agent.ExecProcMsg(QStringLiteral("NO_SUCH_PROC"), nullptr, none); }),
        QStringLiteral("数据库过程 NO_SUCH_PROC 没有注册"));
    TDbProcRegistry::Instance().Unregister(QStringLiteral("TEST_AddRow"));
    TDbProcRegistry::Instance().Unregister(QStringLiteral("TEST_Answer"));
}

TEST_P(TADOTransactTest, AFailingRoutineFailsTheCallersTransaction)
{
    // Writes a row and then throws, so the caller's transaction already holds work when the
    // routine fails.
    TDbProcRegistry::Instance().Register(QStringLiteral("TEST_Half"), [](IaAgent& agent, TftParamList&) -> OleVariant {
        agent.ExecSQL(QStringLiteral("INSERT INTO AGENT_T (ID) VALUES (50)"), nullptr);
        throw std::runtime_error("库存不足");
    });
    m_agent.BeginTrans();
    Insert(1, QStringLiteral("a"));
    OleVariant msg;
    EXPECT_EQ(
        Raised([&] { m_agent.ExecProcMsg(QStringLiteral("TEST_Half"), nullptr, msg); }), QStringLiteral("库存不足"));
    // The routine's failure marks the caller's transaction as failed, so its commit is refused.
    // One rollback then ends the single open level.
    EXPECT_EQ(Raised([&] { m_agent.CommitTrans(); }), QStringLiteral("当前事务已经回滚，不能提交"));
    m_agent.RollbackTrans();
    // Both the caller's row 1 and the routine's row 50 are gone.
    EXPECT_EQ(Rows(), 0);
    TDbProcRegistry::Instance().Unregister(QStringLiteral("TEST_Half"));
}

TEST_P(TADOTransactTest, DoTerminateCancelsTheRunningStatementFromAnotherThread)
{
    // A statement that would run for minutes.
    const QString slow = IsPostgres()
        ? QStringLiteral("SELECT pg_sleep(120)")
        : QStringLiteral("WITH RECURSIVE C(X) AS (SELECT 1 UNION ALL SELECT X + 1 FROM C LIMIT 2000000000)"
                         " SELECT COUNT(*) FROM C");
    // Shared between the test thread and the cancelling thread, so it must be atomic.
    std::atomic<bool> done = false;
    std::thread canceller([&] {
        // Until the statement has started, a cancel request finds nothing to cancel: repeat it.
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // While connected, DoTerminate returns 0 even when no statement is running, so
            // repeating it early is harmless.
            EXPECT_EQ(m_agent.DoTerminate(), 0);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    // The cancelled statement raises. Only the fact that it raises is checked, not its text.
    const QString text = Raised([&] { m_agent.ExecSQL(slow, nullptr); });
    done = true;
    canceller.join();
    EXPECT_FALSE(text.isEmpty());
    // Well below the 120-second sleep, which shows the statement was cut short rather than allowed
    // to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(Insert(1, QStringLiteral("after")), 1) << "the connection stays usable";
    m_agent.DisConnect();
    // Once disconnected there is nothing to cancel, and DoTerminate returns -1.
    EXPECT_EQ(m_agent.DoTerminate(), -1);
}

TEST_P(TADOTransactTest, CachedStatementsStayCorrectPastTheCacheSize)
{
    // More distinct texts than the cache holds, each run twice: evicted statements prepare again.
    const int texts = TADOTransact::StatementCacheSize + 8;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < texts; ++i) {
            TftParamList p;
            p.SetAsInteger(QStringLiteral("ID"), round * 1000 + i);
            m_agent.ExecSQL(QStringLiteral("INSERT INTO AGENT_T (ID, NOTE) VALUES (:ID, '%1')").arg(i), &p);
        }
    // The cache stays full at its size and never grows past it.
    EXPECT_EQ(m_agent.CachedStatementCount(), TADOTransact::StatementCacheSize);
    EXPECT_EQ(Rows(), 2 * texts);
    // Text 5 ran once in each round, so two rows carry NOTE '5'.
    EXPECT_EQ(Rows(QStringLiteral("NOTE = '5'")), 2);
}

// Registers this fixture's TEST_P cases with the database suite. IsPostgres tells each run which
// database it is on.
VELRA_DB_TEST_SUITE(TADOTransactTest);
