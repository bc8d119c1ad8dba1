/*
 * Runs end-to-end tests against a real server child process that uses the fixture's database.
 * SetUp creates the bill tables, starts the test server host with one account set and the constant
 * server id and password, and TearDown expects a clean SIGTERM exit. The tests reach the server at
 * three levels: TIdClient as an application would, TRawCaller through the packet interpreter
 * without the client's checks, and TRawPeer with bytes written by hand. They cover login gating,
 * password checks, reconnecting after a dropped link, concurrent transactions, malformed packets,
 * rollback on disconnect or stop, and message records.
 */
#include "BillFamily.h"
#include "DbFixture.h"
#include "ServerProcess.h"
#include "uIdClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtEndian>

#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
// Passed to the server in SetUp and sent by every login, so logins match the configured server id.
const QString kGuid = QStringLiteral("{6A1B0C3D-0000-4000-8000-00000000F0C2}");
// The server's password in its configuration, and the SERIALNUMBER the clients send.
const QString kPassword = QStringLiteral("口令-pw1");
const QString kLinkLost = QStringLiteral("程序已经断开跟服务器连接,请检查网络是否正常或人为中断");
const QString kNotLoggedIn = QStringLiteral("尚未登录账套，服务器拒绝执行该调用");
const QString kWrongPassword = QStringLiteral("应用服务器密码错误");

QString TextOf(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// Four little-endian bytes: U32(1) gives 01 00 00 00. Packets are framed as a signature word, a
// payload length word, then the payload.
QByteArray U32(quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    return QByteArray(b, 4);
}

// A connection written by hand, so that it can send anything at all.
class TRawPeer
{
public:
    explicit TRawPeer(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The outcome is only recorded; callers assert Connected before writing.
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~TRawPeer() { ::close(m_fd); }
    bool Connected() const { return m_connected; }
    // One call written by hand; the answer's result code (or -1 when none came).
    qint32 Call(qint32 id, qint32 sub, const QVector<TIdArgument>& args)
    {
        IIdDataBlockPtr block = NewDataBlock();
        for (qint32 v : {id, 0, sub})
            TIdDataBlockInterpreter::WriteValue(OleVariant(v), *block);
        TIdDataBlockInterpreter::WriteValue(OleVariant(false), *block);
        TIdDataBlockInterpreter::WriteValue(OleVariant(qint32(args.size())), *block);
        TIdDataBlockInterpreter::WriteValue(OleVariant(qint32(0)), *block);
        for (const TIdArgument& a : args)
            TIdDataBlockInterpreter::WriteArgument(a, *block);
        block->SetSignature(IdSigInvoke);
        Write(block->Memory());
        const QByteArray header = ReadExact(8);
        if (header.size() < 8)
            return -1;
        const QByteArray payload = ReadExact(qFromLittleEndian<quint32>(header.constData() + 4));
        IIdDataBlockPtr reply = NewDataBlock();
        reply->SetSignature(qFromLittleEndian<quint32>(header.constData()));
        reply->SetPayload(payload);
        return TIdDataBlockInterpreter::ReadValue(*reply).ToInt();
    }
    // Each wait for data lasts up to 5 s. On timeout or close it returns the bytes it has, which
    // may be fewer than count. recv is capped at the bytes still missing, so it never reads into
    // the next packet.
    QByteArray ReadExact(qint64 count)
    {
        QByteArray out;
        while (out.size() < count) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1)
                break;
            char buf[65536];
            const ssize_t n = ::recv(m_fd, buf, size_t(std::min<qint64>(count - out.size(), sizeof buf)), 0);
            if (n <= 0)
                break;
            out.append(buf, n);
        }
        return out;
    }
    void Write(const QByteArray& bytes)
    {
        qint64 sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL keeps a peer closed by the server from raising SIGPIPE, which would end
            // the test process.
            const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return; // the server may close while we still write garbage
            sent += n;
        }
    }
    // Everything the server sends until it closes or goes quiet; closed tells which.
    QByteArray ReadUntilQuiet(int quietMs, bool& closed)
    {
        QByteArray out;
        closed = false;
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, quietMs) != 1)
                return out;
            char buf[65536];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                return out;
            }
            out.append(buf, n);
        }
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// Raw calls through the packet interpreter, without the client's own checks in the way.
class TRawCaller
{
public:
    // Members are built in declaration order, thread, sender, interpreter, each taking a pointer
    // to the previous one.
    explicit TRawCaller(int port)
        : m_thread(std::make_shared<TIdSocketTransport>(QStringLiteral("127.0.0.1"), port))
        , m_sender(&m_thread, 10000)
        , m_interpreter(&m_sender)
    {
        // The transport thread must be running before the first call.
        m_thread.WaitStarted(5000);
    }
    // The description of a refused call, empty when it succeeded.
    QString Invoke(qint32 id, qint32 sub, QVector<TIdArgument> args = {}, OleVariant* result = nullptr)
    {
        TDispParams params;
        params.Args = std::move(args);
        TExcepInfo excep;
        OleVariant slot;
        // Without a result pointer the answer lands in a local slot and is dropped. Code 0 means
        // success.
        const qint32 code = m_interpreter.InvokeRemote(id, 0, sub, params, result ? result : &slot, excep);
        // Kept so tests can read by-reference arguments the server filled in, such as the database
        // kind after a login.
        m_last = params;
        return code == 0 ? QString() : excep.Description;
    }
    QString Login(int connectId)
    {
        // Call 22, sub 1: the connect id by value, two by-reference integers, then the server id.
        return Invoke(22,
            1,
            {TIdArgument::Val(OleVariant(qint32(connectId))),
                TIdArgument::Ref(OleVariant(qint32(1))),
                TIdArgument::Ref(OleVariant(qint32(-1))),
                TIdArgument::Val(OleVariant(kGuid))});
    }
    TDispParams m_last;

private:
    TIdTransportThread m_thread;
    TIdThreadSender m_sender;
    TIdDataBlockInterpreter m_interpreter;
};

class VelraServerTest : public TDbTest
{
protected:
    void SetUp() override
    {
        TDbTest::SetUp();
        // A skipped or failed fixture leaves server null, so TearDown then checks nothing.
        if (IsSkipped() || HasFailure())
            return;
        RegisterBillFamily();
        {
            // The scope ends this direct connection before the server starts using the database.
            TIdNative local;
            local.Initialize(ConnectString());
            local.Connect();
            CreateBillTables(&local);
        }
        // One account set, id 1, on the fixture's own connect string; the other tests log in to it
        // by default.
        server = std::make_unique<TServerProcess>(TestServerHostPath(),
            QList<TServerProcess::TAccountSet>{{1, QStringLiteral("测试帐套"), ConnectString()}},
            kPassword,
            kGuid);
        server->SetIniLines({QStringLiteral("StallLimitMs=1000"), QStringLiteral("ProbeIntervalMs=0")});
        const QString error = server->Start();
        // Even on failure, server is already set, so TearDown still stops whatever was started.
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }
    void TearDown() override
    {
        if (server) {
            EXPECT_TRUE(server->Stop()) << "stopped cleanly: " << server->Output().toStdString();
        }
        // The child is gone before the fixture's own teardown touches the database.
        server.reset();
        TDbTest::TearDown();
    }

    std::unique_ptr<TIdClient> Client(int connectId = 1, const QString& password = kPassword)
    {
        auto c = std::make_unique<TIdClient>();
        // The port is the one the server reported, so a server started on port 0 is reached
        // correctly.
        c->Initialize(QStringLiteral("SERVERGUID=%1;ADOHOST=127.0.0.1;ADOPORT=%2;ADOTYPE=False;ADOCONNECTID=%3;"
                                     "SERIALNUMBER=%4")
                          .arg(kGuid)
                          .arg(server->Port())
                          .arg(connectId)
                          .arg(password));
        TIdTransportOptions quick;
        quick.StallLimitMs = 2000;
        c->SetTransportOptions(quick);
        return c;
    }
    int Rows(const QString& where = {})
    {
        // The where text is appended directly, so it must begin with a space.
        return Scalar(QStringLiteral("SELECT COUNT(*) FROM T_BILL") + where).toInt();
    }

    std::unique_ptr<TServerProcess> server;
};
} // namespace

TEST_P(VelraServerTest, DataCallsOnlyAfterLoginAndThePasswordWhereItTravels)
{
    TRawCaller raw(server->Port());
    struct Case
    {
        const char* why;
        qint32 id;
        qint32 sub;
        QVector<TIdArgument> args;
    };
    // Data calls made before any account set login; each must be refused with kNotLoggedIn.
    const Case before[] = {
        {"open by text", 0, 0, {TIdArgument::Val(OleVariant("SELECT * FROM T_BILL"))}},
        {"open by class", 1, 0, {TIdArgument::Val(OleVariant("TBill")), TIdArgument::Val(OleVariant(""))}},
        {"statement",
            19,
            0,
            {TIdArgument::Ref(OleVariant(qint32(0))), TIdArgument::Val(OleVariant("DELETE FROM T_BILL"))}},
        {"procedure", 21, 0, {TIdArgument::Val(OleVariant("TBillAudit")), TIdArgument::Val(OleVariant(""))}},
        {"begin", 14, 0, {}},
        {"database kind", 17, 0, {TIdArgument::Ref(OleVariant(qint32(0)))}},
        {"user login, even with the right password",
            24,
            0,
            {TIdArgument::Val(OleVariant("U1")),
                TIdArgument::Val(OleVariant("u")),
                TIdArgument::Val(OleVariant(kPassword))}},
        {"message record", 23, 0, {}},
        {"remote address", 26, 0, {TIdArgument::Ref(OleVariant("x"))}},
    };
    for (const Case& c : before) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(raw.Invoke(c.id, c.sub, c.args), kNotLoggedIn);
    }
    EXPECT_EQ(raw.Login(7), QStringLiteral("账套7不存在")) << "only account sets of the configuration";
    // A server id other than the configured one is refused at login.
    EXPECT_TRUE(raw.Invoke(22,
                       1,
                       {TIdArgument::Val(OleVariant(qint32(1))),
                           TIdArgument::Ref(OleVariant(qint32(1))),
                           TIdArgument::Ref(OleVariant(qint32(-1))),
                           TIdArgument::Val(OleVariant("{00000000-0000-0000-0000-000000000000}"))})
                    .startsWith(QStringLiteral("服务器标识不符")));

    // The password travels in three calls only; a wrong one is refused in each.
    OleVariant list;
    // Call 22, sub 2 returns the account set list only with the right password.
    EXPECT_EQ(raw.Invoke(22, 2, {TIdArgument::Val(OleVariant(kGuid)), TIdArgument::Val(OleVariant("guess"))}, &list),
        kWrongPassword);
    EXPECT_EQ(raw.Invoke(22, 2, {TIdArgument::Val(OleVariant(kGuid)), TIdArgument::Val(OleVariant(kPassword))}, &list),
        QString());
    ASSERT_EQ(list.ElementCount(), 7);
    EXPECT_EQ(list.At(1).ToString(), QStringLiteral("测试帐套"));
    EXPECT_EQ(list.At(2).ToString(), QString()) << "the database's connect string never leaves the server";
    EXPECT_EQ(list.At(5).ToInt(), 1);

    ASSERT_EQ(raw.Login(1), QString());
    // The third argument, passed by reference, comes back as the database kind: 0 on PostgreSQL, 3
    // otherwise.
    EXPECT_EQ(raw.m_last.Args[2].Value.ToInt(), IsPostgres() ? 0 : 3) << "the login answers the database kind";
    // The user login (24) and storing a remote address (26, sub 1) check the password too.
    EXPECT_EQ(raw.Invoke(24,
                  0,
                  {TIdArgument::Val(OleVariant("U1")),
                      TIdArgument::Val(OleVariant("张三")),
                      TIdArgument::Val(OleVariant("guess"))}),
        kWrongPassword);
    EXPECT_EQ(raw.Invoke(26, 1, {TIdArgument::Val(OleVariant("")), TIdArgument::Val(OleVariant("10.0.0.5"))}),
        kWrongPassword);

    // What the protocol lets through without the password: after the login call, every data call.
    EXPECT_EQ(raw.Invoke(19,
                  0,
                  {TIdArgument::Ref(OleVariant(qint32(0))),
                      TIdArgument::Val(OleVariant("INSERT INTO T_BILL (COMP_ID, BILL_ID) VALUES ('001', 'NOPW')"))}),
        QString());
    // Counted through the fixture's connection; the insert ran outside any transaction, so it is
    // already committed.
    EXPECT_EQ(Rows(), 1);

    // The same through the client agent: a wrong password fails the list and the user login.
    auto wrong = Client(1, QStringLiteral("guess"));
    // Connect succeeds even with a wrong password, since only the password-carrying calls below
    // check it.
    ASSERT_EQ(wrong->Connect(), 0);
    try {
        wrong->GetLoginDataBlock();
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(TextOf(e), kWrongPassword);
    }
    try {
        wrong->UserLogin(QStringLiteral("U1"), QStringLiteral("张三"));
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(TextOf(e), kWrongPassword);
    }
    EXPECT_TRUE(wrong->KeptUserId().isEmpty()) << "a refused user is not kept for the next reconnect";
}

TEST_P(VelraServerTest, ADroppedLinkGivesTheTextAndTheNextCallLogsInAgain)
{
    auto client = Client();
    ASSERT_EQ(client->Connect(), 0);
    ASSERT_EQ(client->UserLogin(QStringLiteral("U1"), QStringLiteral("张三")), 0);
    EXPECT_EQ(client->DbType(), IsPostgres() ? 0 : 3);

    // Saved so the server can restart on the port this client was configured with.
    const int port = server->Port();
    // The server dies while the call waits for its answer.
    TftParamList slow;
    // 3000 ms is far longer than the 300 ms before the kill, so the call is still waiting when the
    // server dies.
    slow.AddParam(QStringLiteral("MS"), OleVariant(qint32(3000)), TftParam::dtNumber);
    // QProcess is not to be touched from another thread: the killer only needs the process id.
    const qint64 pid = server->Pid();
    std::atomic<bool> called{false};
    std::thread killer([&] {
        while (!called)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(pid_t(pid), SIGKILL);
    });
    try {
        OleVariant msg;
        // Set just before the call so the killer's delay counts from here.
        called = true;
        client->ExecProcMsg(QStringLiteral("TSlowProc"), &slow, msg);
        ADD_FAILURE() << "the call cannot have an answer";
    } catch (const std::exception& e) {
        EXPECT_EQ(TextOf(e), kLinkLost);
    }
    killer.join();
    server->Kill(); // reaps the process

    // Restarting rewrites the configuration and listens on the same port again.
    ASSERT_TRUE(server->Start(port).isEmpty()) << server->Output().toStdString();
    // The next call connects again, selects the account set and logs the kept user in again: the new
    // session knows the user, or it would refuse to take an address for it.
    EXPECT_EQ(
        client->ExecSQL(QStringLiteral("INSERT INTO T_BILL (COMP_ID, BILL_ID) VALUES ('001', 'R1')"), nullptr), 1);
    client->SndLocaleAddress(QStringLiteral("10.0.0.5"));
    EXPECT_EQ(client->GetRemoteAddress(QStringLiteral("张三")), QStringLiteral("10.0.0.5"));

    // Inside a transaction a lost link is not papered over: the commit fails, nothing was kept, and the
    // rollback the form then makes is no error.
    ASSERT_EQ(client->BeginTrans(), 0);
    client->ExecSQL(QStringLiteral("INSERT INTO T_BILL (COMP_ID, BILL_ID) VALUES ('001', 'T1')"), nullptr);
    // The server dies with the transaction open and the T1 row not committed, then comes back on
    // the same port.
    server->Kill();
    ASSERT_TRUE(server->Start(port).isEmpty());
    try {
        client->CommitTrans();
        FAIL() << "a commit after a lost link must not report success";
    } catch (const std::exception& e) {
        EXPECT_EQ(TextOf(e), kLinkLost);
    }
    // After the failed commit there is no server-side transaction left, and the rollback still
    // reports 0.
    EXPECT_EQ(client->RollbackTrans(), 0);
    EXPECT_EQ(Rows(QStringLiteral(" WHERE BILL_ID = 'T1'")), 0);
    EXPECT_EQ(Rows(QStringLiteral(" WHERE BILL_ID = 'R1'")), 1);
    // The client no longer counts itself in a transaction after the lost commit.
    EXPECT_FALSE(client->InTransaction());
}

TEST_P(VelraServerTest, TwoClientsSaveAtOnceEachInItsOwnTransaction)
{
    // Each save uses its own client and connection. The 200 ms pause keeps the three transactions
    // open at the same time, and an exception escaping here would surface through get.
    auto save = [this](const QString& billId, bool keep) {
        auto client = Client();
        client->Connect();
        client->BeginTrans();
        TClientDataSet header, lines, gifts;
        OpenBill(client.get(), QStringLiteral("TBill"), billId, header, {&lines, &gifts});
        header.AppendRecord({OleVariant("001"),
            OleVariant(billId),
            OleVariant("20261212"),
            OleVariant("x"),
            OleVariant(TMoney::FromInt(1))});
        lines.AppendRecord({OleVariant("001"),
            OleVariant(billId),
            OleVariant(qint32(1)),
            OleVariant("P1"),
            OleVariant(TMoney::FromInt(2))});
        OleVariant changes = BillChanges({&header, &lines, &gifts});
        client->UpdateBatch(changes, QStringLiteral("TBill"), nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (keep)
            client->CommitTrans();
        else
            client->RollbackTrans();
        return true;
    };
    // A rolls back while B and C commit, so only B's and C's header and line rows remain.
    auto a = std::async(std::launch::async, save, QStringLiteral("A1"), false);
    auto b = std::async(std::launch::async, save, QStringLiteral("B1"), true);
    auto c = std::async(std::launch::async, save, QStringLiteral("C1"), true);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_TRUE(c.get());
    EXPECT_EQ(Rows(QStringLiteral(" WHERE BILL_ID = 'A1'")), 0) << "the rolled-back save left nothing";
    EXPECT_EQ(Rows(QStringLiteral(" WHERE BILL_ID IN ('B1', 'C1')")), 2);
    EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM T_BILLLINE")).toInt(), 2);
}

TEST_P(VelraServerTest, BadPacketsNeverCrashTheServerNorLeaveATransactionOpen)
{
    auto bystander = Client();
    ASSERT_EQ(bystander->Connect(), 0);

    // A correctly framed invoke packet whose payload content is arbitrary.
    QByteArray garbageCall = U32(IdSigInvoke);
    const QByteArray junk = QByteArray::fromHex("0300000007000000ffffffff41414141deadbeef");
    garbageCall += U32(quint32(junk.size())) + junk;
    QByteArray arrayBomb = U32(IdSigInvoke);
    // A 32-bit integer dispatch id, then an array claiming 2^31 elements of variants.
    const QByteArray bombPayload = U32(3) + U32(19) + U32(0x200C) + U32(1) + U32(0) + U32(0x7FFFFFFF);
    arrayBomb += U32(quint32(bombPayload.size())) + bombPayload;
    struct Case
    {
        const char* why;
        QByteArray bytes;
        bool errorPacket; // else the server closes the connection
    };
    // errorPacket cases must get an error or result packet back on a connection that stays open;
    // the others must see the server close it.
    const Case cases[] = {
        {"no packet at all", QByteArray("GET / HTTP/1.0\r\n\r\n"), false},
        {"a call whose values are garbage", garbageCall, true},
        {"an array that claims two billion elements", arrayBomb, true},
        {"a header announcing 1 GB", U32(IdSigInvoke) + U32(1u << 30), false},
        {"a header cut short", U32(IdSigInvoke).left(3), false},
        {"a payload that never arrives in full", U32(IdSigInvoke) + U32(100) + QByteArray(10, 'x'), false},
        {"an unknown action", U32(0xDA07) + U32(0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        {
            // The bad bytes come on a connection that has a transaction open with a row written.
            TRawPeer peer(server->Port());
            ASSERT_TRUE(peer.Connected());
            // Each peer first logs in, opens a transaction (14) and inserts a BAD row (19), all
            // before the bad bytes.
            EXPECT_EQ(peer.Call(22,
                          1,
                          {TIdArgument::Val(OleVariant(qint32(1))),
                              TIdArgument::Ref(OleVariant(qint32(1))),
                              TIdArgument::Ref(OleVariant(qint32(-1))),
                              TIdArgument::Val(OleVariant(kGuid))}),
                0);
            EXPECT_EQ(peer.Call(14, 0, {}), 0);
            EXPECT_EQ(
                peer.Call(19,
                    0,
                    {TIdArgument::Ref(OleVariant(qint32(0))),
                        TIdArgument::Val(OleVariant("INSERT INTO T_BILL (COMP_ID, BILL_ID) VALUES ('001', 'BAD')"))}),
                0);
            peer.Write(c.bytes);
            bool closed = false;
            // Reply cases wait for 1000 ms without data, close cases for 4000 ms, to give the
            // server time to drop the connection.
            const QByteArray reply = peer.ReadUntilQuiet(c.errorPacket ? 1000 : 4000, closed);
            if (c.errorPacket) {
                ASSERT_GE(reply.size(), 8);
                const quint32 sig = qFromLittleEndian<quint32>(reply.constData());
                EXPECT_TRUE(sig == IdSigError || sig == IdSigResult) << std::hex << sig;
                EXPECT_FALSE(closed);
            } else {
                EXPECT_TRUE(closed) << "the connection is closed";
            }
        }
        // The peer's socket closes when the block above ends and the rollback may come after that,
        // so the count is polled for up to 5 s.
        QElapsedTimer t;
        t.start();
        while (Rows(QStringLiteral(" WHERE BILL_ID = 'BAD'")) != 0 && t.elapsed() < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(Rows(QStringLiteral(" WHERE BILL_ID = 'BAD'")), 0) << "the open transaction was rolled back";
        // An update that matches no row returns 0, which shows that the other client's connection
        // still works.
        EXPECT_EQ(
            bystander->ExecSQL(QStringLiteral("UPDATE T_BILL SET MEMO = 'seen' WHERE BILL_ID = 'none'"), nullptr), 0)
            << "other clients go on working";
    }
    EXPECT_TRUE(server->Running());
}

TEST_P(VelraServerTest, ACutConnectionAndAStopRollBackOpenTransactions)
{
    {
        // Destroying the client at the end of this scope drops its connection with the transaction
        // still open.
        auto client = Client();
        ASSERT_EQ(client->Connect(), 0);
        client->BeginTrans();
        client->ExecSQL(QStringLiteral("INSERT INTO T_BILL (COMP_ID, BILL_ID) VALUES ('001', 'CUT')"), nullptr);
        // The client goes away without a commit.
    }
    auto client = Client();
    ASSERT_EQ(client->Connect(), 0);
    QElapsedTimer t;
    t.start();
    // The rollback follows the disconnect with some delay, so the count is polled for up to 5 s.
    while (Rows() != 0 && t.elapsed() < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Rows(), 0);

    client->BeginTrans();
    client->ExecSQL(QStringLiteral("INSERT INTO T_BILL (COMP_ID, BILL_ID) VALUES ('001', 'STOP')"), nullptr);
    // SIGTERM arrives while this client's transaction holds an uncommitted row.
    EXPECT_TRUE(server->Stop()) << "SIGTERM ends the server with exit code 0";
    EXPECT_EQ(Rows(), 0) << "the transaction in flight was rolled back";
    // With server reset, TearDown skips its own Stop check.
    server.reset();
}

TEST_P(VelraServerTest, MessageRecordsReachTheOtherClients)
{
    auto sender = Client();
    auto receiver = Client();
    ASSERT_EQ(sender->Connect(), 0);
    ASSERT_EQ(receiver->Connect(), 0);
    // The sender's login supplies the user name, which the receiver then reads as TextD without
    // the message setting it.
    sender->UserLogin(QStringLiteral("U1"), QStringLiteral("张三"));
    QStringList got;
    receiver->OnGqqCallBack = [&got](IGqqDataBlock* m) {
        got << m->TextA() << m->TextB() << QString::number(m->IntD()) << m->TextD() << m->Data().ToString();
    };
    TGqqDataBlock msg;
    msg.SetTextA(QStringLiteral("你好"));
    msg.SetTextB(QStringLiteral("B"));
    msg.SetIntD(-5);
    msg.SetData(OleVariant(QStringLiteral("附件")));
    ASSERT_EQ(sender->GqqSendMessage(&msg), 0);
    QElapsedTimer t;
    t.start();
    // The callback runs through the event loop, so events are processed until it fires or 5 s
    // pass.
    while (got.isEmpty() && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(got,
        QStringList({QStringLiteral("你好"),
            QStringLiteral("B"),
            QStringLiteral("-5"),
            QStringLiteral("张三"),
            QStringLiteral("附件")}));
}

VELRA_DB_TEST_SUITE(VelraServerTest);
