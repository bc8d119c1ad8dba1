/*
 * Tests the socket transport thread against a hand-written loopback TCP peer and, at the end,
 * against a real listener with data-block interpreters on both ends. Packets on the wire are a
 * little-endian 4-byte signature, a little-endian 4-byte payload length, then the payload; the
 * helpers build exactly that. Each test connects a transport thread first, then has the raw server
 * accept, then drives bytes in either direction and checks what the thread reports through its
 * result queue, call queue, callbacks and running state. Framing errors, timeouts and peer closes
 * are all expected to end the thread and drop the socket.
 */
#include "uIdLog.h"
#include "uIdTransport.h"

#include <QtEndian>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;

// Elapsed milliseconds on the steady clock, used both for polling deadlines and for timing
// assertions.
qint64 MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Four bytes in little-endian order, e.g. 100 becomes 64 00 00 00, matching the transport's header
// fields.
QByteArray U32(quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    return QByteArray(b, 4);
}

// A full wire packet: "answer" gives 4 + 4 + 6 = 14 bytes, which is why the send test reads
// exactly 14.
QByteArray Packet(quint32 signature, const QByteArray& payload)
{
    return U32(signature) + U32(quint32(payload.size())) + payload;
}

IIdDataBlockPtr Block(quint32 signature, const QByteArray& payload)
{
    auto b = NewDataBlock();
    b->SetSignature(signature);
    b->SetPayload(payload);
    return b;
}

// The other end of the connection, written by hand so that it can send anything at all.
class TRawServer
{
public:
    TRawServer()
    {
        // Port 0 is left in the zeroed address, so bind picks a free loopback port that
        // getsockname reads back.
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(m_listen, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~TRawServer()
    {
        ClosePeer();
        ::close(m_listen);
    }
    int Port() const { return m_port; }
    // Waits up to 3 s for a pending connection; false on timeout or when accept fails.
    bool Accept()
    {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 3000) != 1)
            return false;
        m_peer = ::accept(m_listen, nullptr, nullptr);
        return m_peer >= 0;
    }
    void Write(const QByteArray& bytes)
    {
        qint64 sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
            // SIGPIPE in the test process; ASSERT_GT returns from Write on failure.
            const ssize_t n = ::send(m_peer, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            sent += n;
        }
    }
    // Up to count bytes, as many as arrive within the time.
    QByteArray Read(qint64 count, int timeoutMs = 3000)
    {
        QByteArray out;
        const auto start = Clock::now();
        // Polls in 50 ms slices so the overall timeout is honoured; returns early with fewer bytes
        // when the peer closes or recv fails.
        while (out.size() < count && MsSince(start) < timeoutMs) {
            pollfd p{m_peer, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            char buf[65536];
            // The read size is capped at the bytes still wanted, so anything beyond count stays in
            // the socket for the next read.
            const ssize_t n = ::recv(m_peer, buf, size_t(std::min<qint64>(count - out.size(), sizeof buf)), 0);
            if (n <= 0)
                break;
            out.append(buf, n);
        }
        return out;
    }
    // True when the client has closed its end (pending bytes are skipped).
    bool SeesClose(int timeoutMs = 3000)
    {
        const auto start = Clock::now();
        while (MsSince(start) < timeoutMs) {
            pollfd p{m_peer, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            char buf[4096];
            // Data is read and thrown away; only recv returning 0 or an error counts as the close.
            const ssize_t n = ::recv(m_peer, buf, sizeof buf, 0);
            if (n <= 0)
                return true;
        }
        return false;
    }
    void ClosePeer()
    {
        // Safe to call twice, which the destructor relies on after a test has already closed the
        // peer.
        if (m_peer >= 0)
            ::close(m_peer);
        m_peer = -1;
    }

private:
    int m_listen = -1;
    int m_peer = -1;
    int m_port = 0;
};

// The stall limit is how long a half-received packet may sit; 300 ms keeps the stalled cases
// short.
TIdTransportOptions Quick(int stallMs = 300)
{
    TIdTransportOptions o;
    o.StallLimitMs = stallMs;
    o.ConnectTimeoutMs = 3000;
    return o;
}

std::unique_ptr<TIdTransportThread> ConnectTo(
    TRawServer& server, const TIdTransportOptions& options = Quick(), const QString& filter = {})
{
    // The transport connects as a client first; the listen backlog holds the connection until
    // Accept takes it.
    auto thread = std::make_unique<TIdTransportThread>(
        std::make_shared<TIdSocketTransport>(QStringLiteral("127.0.0.1"), server.Port(), filter, options));
    EXPECT_TRUE(thread->WaitStarted(3000));
    EXPECT_TRUE(server.Accept());
    return thread;
}

TIdTransportResult Next(TIdTransportThread& thread, int timeoutMs = 3000)
{
    TIdTransportResult r;
    // On timeout the failure is recorded and a default result comes back, so callers go on
    // checking it.
    EXPECT_TRUE(thread.WaitResult(r, timeoutMs)) << "a result was expected";
    return r;
}

bool EndsWithin(const TIdTransportThread& thread, int ms)
{
    const auto start = Clock::now();
    // Polls Running every 5 ms until the thread stops or ms runs out.
    while (thread.Running() && MsSince(start) < ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !thread.Running();
}
} // namespace

TEST(IdTransport, FramingFailuresDropTheConnection)
{
    struct Case
    {
        const char* why;
        QByteArray bytes;
        bool peerCloses;
        const char* text; // start of the message
        bool stalls; // the stall limit (300 ms) has to run out first
    };
    // The header promises 100 payload bytes; the cases send only 10 of them.
    const QByteArray header100 = U32(IdSigInvoke) + U32(100);
    // Cases where the peer closes must fail at once, stalled ones only after the stall limit, and
    // bad signatures or oversized lengths without reading on; the last message shows the length
    // field printed as unsigned.
    const Case cases[] = {
        {"the peer closes", {}, true, "Error reading from socket", false},
        {"a signature of 3 bytes, then close", QByteArray("\x02\xDA\x00", 3), true, "Error reading from socket", false},
        {"a size of 3 bytes, then close",
            U32(IdSigInvoke) + QByteArray("\x01\x00\x00", 3),
            true,
            "Error reading from socket",
            false},
        {"a header that stops after 3 bytes", QByteArray("\x02\xDA\x00", 3), false, "Error reading from socket", true},
        {"a payload that stalls", header100 + QByteArray(10, 'x'), false, "Error reading from socket", true},
        {"a payload cut short by a close", header100 + QByteArray(10, 'x'), true, "Error reading from socket", false},
        {"a bad signature: framing is lost", Packet(0x00004402, "ab"), false, "Invalid data packet", false},
        {"an oversized length is refused unread",
            U32(IdSigInvoke) + U32(0x20000000),
            false,
            "数据包长度 536870912 字节超出上限",
            false},
        {"a negative length is as bad",
            U32(IdSigResult) + U32(0xFFFFFFFF),
            false,
            "数据包长度 4294967295 字节超出上限",
            false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets its own server and thread, since every case ends the connection.
        TRawServer server;
        auto thread = ConnectTo(server);
        std::atomic<bool> terminated{false};
        thread->SetOnTerminate([&] { terminated = true; });
        const auto start = Clock::now();
        // The first case sends nothing and only closes.
        if (!c.bytes.isEmpty())
            server.Write(c.bytes);
        if (c.peerCloses)
            server.ClosePeer();

        const TIdTransportResult r = Next(*thread);
        EXPECT_EQ(r.Code, trException);
        EXPECT_TRUE(r.ErrorText.startsWith(QString::fromUtf8(c.text))) << r.ErrorText.toStdString();
        EXPECT_THROW(std::rethrow_exception(r.Error), ESocketConnectionError);
        if (c.stalls) {
            // 250 ms leaves some margin below the 300 ms limit set by Quick().
            EXPECT_GE(MsSince(start), 250) << "a slow peer gets the whole stall limit";
        }
        EXPECT_TRUE(EndsWithin(*thread, 2000)) << "the thread ends with its connection";
        EXPECT_TRUE(terminated) << "the owner hears of the end";
        // Only when the test kept its own end open can it check that the client closed the socket.
        if (!c.peerCloses) {
            EXPECT_TRUE(server.SeesClose()) << "the client dropped the connection";
        }
        // A call on an ended thread throws instead of blocking until a timeout.
        EXPECT_THROW(thread->Call(Block(IdSigInvoke, "q")), ESocketConnectionError) << "a call on an ended thread";
    }
}

TEST(IdTransport, ResultsQueueUpAndNoneIsLost)
{
    TRawServer server;
    auto thread = ConnectTo(server);
    std::atomic<int> notified{0};
    thread->SetCallNotify([&] { ++notified; });
    // Three results and a call of the server in one burst; the second result has no payload at all.
    server.Write(
        Packet(IdSigResult, "r1") + Packet(IdSigResult, {}) + Packet(IdSigInvoke, "call") + Packet(IdSigError, "r3"));

    // The call packet is left out here; the error packet still arrives as a received result, in
    // order.
    const QByteArray expected[] = {"r1", {}, "r3"};
    const quint32 signatures[] = {IdSigResult, IdSigResult, IdSigError};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const TIdTransportResult r = Next(*thread);
        ASSERT_EQ(r.Code, trReceived);
        EXPECT_EQ(r.Block->Signature(), signatures[i]);
        EXPECT_EQ(r.Block->Payload(), expected[i]);
    }
    IIdDataBlockPtr call;
    ASSERT_TRUE(thread->WaitCall(call, 3000));
    EXPECT_EQ(call->Payload(), QByteArray("call")) << "a call of the other side goes to the call queue";
    // The notify callback fires once per incoming call, here one.
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(thread->PendingResults(), 0);
    EXPECT_TRUE(thread->Shutdown(3000));
}

TEST(IdTransport, SendingSignalsOnlyCallsSentWithoutWaiting)
{
    TRawServer server;
    auto thread = ConnectTo(server);

    // Send with false does not wait; the bytes reach the peer unchanged.
    thread->Send(Block(IdSigResult, "answer"), false);
    EXPECT_EQ(server.Read(14), Packet(IdSigResult, "answer")) << "header and payload as they stand";
    thread->Send(Block(IdSigInvoke, "note"), false);
    EXPECT_EQ(server.Read(12), Packet(IdSigInvoke, "note"));
    // Exactly one trSent note is queued, for the invoke block; the result block sent first
    // produced none.
    const TIdTransportResult r = Next(*thread);
    EXPECT_EQ(r.Code, trSent) << "the sent result signalled nothing; the sent call did";
    EXPECT_EQ(thread->PendingResults(), 0);

    // The peer runs on its own thread because Call blocks until the reply arrives; 13 bytes is an
    // 8-byte header plus "hello".
    std::thread peer([&] {
        EXPECT_EQ(server.Read(13), Packet(IdSigInvoke, "hello"));
        server.Write(Packet(IdSigResult, "world"));
    });
    const IIdDataBlockPtr reply = thread->Call(Block(IdSigInvoke, "hello"), 3000);
    peer.join();
    EXPECT_EQ(reply->Payload(), QByteArray("world"));
    EXPECT_EQ(thread->PendingResults(), 0) << "a call waited for sends no 'sent' note";
}

TEST(IdTransport, CallTimeoutDropsTheConnection)
{
    TRawServer server;
    auto thread = ConnectTo(server);
    const auto start = Clock::now();
    try {
        // A 300 ms reply timeout; the 2500 ms bound below shows the wait ends near it.
        thread->Call(Block(IdSigInvoke, "unanswered"), 300);
        FAIL() << "no reply came";
    } catch (const ESocketConnectionError& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QStringLiteral("等待服务器应答超时")));
    }
    EXPECT_LT(MsSince(start), 2500);
    // After a timeout the connection is dropped, so the thread no longer runs.
    EXPECT_FALSE(thread->Running()) << "a late reply could not be told from the next one";
    EXPECT_TRUE(server.SeesClose());
}

TEST(IdTransport, ShutdownEndsWithinTheLimit)
{
    {
        SCOPED_TRACE("idle");
        TRawServer server;
        // A 30 s stall limit shows that a shutdown does not wait for it: the idle case must end
        // within 1 s.
        auto thread = ConnectTo(server, Quick(30000));
        bool terminated = false;
        thread->SetOnTerminate([&] { terminated = true; });
        const auto start = Clock::now();
        EXPECT_TRUE(thread->Shutdown(5000));
        EXPECT_LT(MsSince(start), 1000);
        EXPECT_FALSE(thread->HoldsTransport());
        // The terminate callback is kept for unexpected ends; a requested shutdown does not fire
        // it.
        EXPECT_FALSE(terminated) << "a shutdown is not an unexpected end";
        EXPECT_TRUE(server.SeesClose());
        EXPECT_TRUE(thread->Shutdown(5000)) << "a second shutdown does not wait";
    }
    {
        SCOPED_TRACE("in the middle of a stalled packet, with the full 30 s stall limit");
        TRawServer server;
        auto thread = ConnectTo(server, Quick(30000));
        // The header promises 1000 bytes but only 10 follow, leaving the reader mid-payload; the
        // sleep lets them arrive first.
        server.Write(U32(IdSigInvoke) + U32(1000) + QByteArray(10, 'x'));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto start = Clock::now();
        EXPECT_TRUE(thread->Shutdown(5000));
        EXPECT_LT(MsSince(start), 2000);
    }
}

TEST(IdTransport, StartFailuresAreHandedOver)
{
    int closedPort = 0;
    {
        // The server is destroyed at the end of the block, so its port refuses connections.
        TRawServer gone; // a port that nobody listens on any more
        closedPort = gone.Port();
    }
    struct Case
    {
        const char* why;
        QString host;
        int port;
        const char* text;
    };
    const Case cases[] = {
        {"no address and no host", QString(), 1, "No address specified"},
        {"nobody listens", QStringLiteral("127.0.0.1"), closedPort, "无法连接服务器 127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The thread is built directly; WaitStarted still succeeds, and the start failure comes
        // back as the first result.
        TIdTransportThread thread(std::make_shared<TIdSocketTransport>(c.host, c.port, QString(), Quick()));
        ASSERT_TRUE(thread.WaitStarted(5000));
        const TIdTransportResult r = Next(thread);
        EXPECT_EQ(r.Code, trException);
        EXPECT_TRUE(r.ErrorText.startsWith(QString::fromUtf8(c.text))) << r.ErrorText.toStdString();
        EXPECT_TRUE(EndsWithin(thread, 2000));
    }
}

TEST(IdTransport, PeerAliveTest)
{
    TRawServer server;
    // The transport is used without a thread here; SetConnected(true) makes the connection, which
    // the server then accepts.
    TIdSocketTransport transport(QStringLiteral("127.0.0.1"), server.Port(), QString(), Quick());
    EXPECT_FALSE(transport.PeerAlive()) << "no socket yet";
    transport.SetConnected(true);
    ASSERT_TRUE(server.Accept());
    EXPECT_TRUE(transport.PeerAlive()) << "not readable: alive";
    server.Write("z");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(transport.PeerAlive()) << "readable with bytes waiting: alive";
    server.ClosePeer();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // After the close the unread byte keeps the socket readable with data, which still counts as
    // alive.
    EXPECT_TRUE(transport.PeerAlive()) << "the byte still waits";
    char c;
    ASSERT_EQ(::recv(transport.SocketHandle(), &c, 1, 0), 1);
    // Once the byte is consumed, readable with nothing to read means the peer is gone.
    EXPECT_FALSE(transport.PeerAlive()) << "readable with nothing waiting: the peer has closed";
    transport.SetConnected(false);
    EXPECT_FALSE(transport.GetConnected());
}

namespace {
// Answers the probe and echoes: what a server hosting the agent, or a client serving the server, does.
class TEchoTarget : public IDoInvokeDispatch
{
public:
    // dispId 27 answers "succ", 2 fills excep and returns IdDispException, 3 throws; any other id
    // adds one to every by-reference argument and returns the last argument's value, e.g. (ref 10,
    // bytes, varref 20) gives 11, unchanged, 21 and result 21.
    qint32 InvokeCall(
        qint32 dispId, qint32, qint16, TDispParams& params, OleVariant* result, TExcepInfo& excep) override
    {
        if (dispId == 27) {
            *result = OleVariant(QStringLiteral("succ"));
            return 0;
        }
        if (dispId == 2) {
            excep.Code = IdDispException;
            excep.Description = QStringLiteral("余额不足");
            return IdDispException;
        }
        if (dispId == 3)
            throw std::runtime_error("对象不存在");
        for (TIdArgument& a : params.Args) {
            if (a.IsRef())
                a.Value = OleVariant(a.Value.ToInt() + 1);
        }
        // The result is only written when the caller passed a result pointer, as the dispId 2 and
        // 3 calls pass null.
        if (result)
            *result = params.Args.isEmpty() ? OleVariant() : params.Args.last().Value;
        return 0;
    }
    QString UserName() const override { return QStringLiteral("ADMIN"); }
    QString HostName() const override { return QStringLiteral("LocalHost"); }
};

// Serves the calls that arrive on a transport thread until told to stop.
class TServeLoop
{
public:
    // Members are built in declaration order, so m_sender exists before m_interpreter takes its
    // address, and m_worker, declared last, starts only after everything else is ready.
    TServeLoop(TIdTransportThread* thread, TIdLogFilePool* log)
        : m_sender(thread, 5000)
        , m_interpreter(&m_sender)
    {
        m_interpreter.SetDispatchTarget(&m_target);
        m_interpreter.SetLogPool(log);
        m_worker = std::thread([this, thread] {
            while (!m_stop) {
                IIdDataBlockPtr call;
                // The 50 ms wait bounds how long the destructor's stop flag can go unnoticed.
                if (thread->WaitCall(call, 50)) {
                    try {
                        m_interpreter.InterpretData(call);
                    } catch (const std::exception&) { }
                }
            }
        });
    }
    ~TServeLoop()
    {
        // The worker is joined before the members it uses are destroyed.
        m_stop = true;
        m_worker.join();
    }
    TIdDataBlockInterpreter& Interpreter() { return m_interpreter; }

private:
    TIdThreadSender m_sender;
    TIdDataBlockInterpreter m_interpreter;
    TEchoTarget m_target;
    std::atomic<bool> m_stop{false};
    std::thread m_worker;
};
} // namespace

TEST(IdTransport, CallsBothWaysOverLoopback)
{
    // The same scenario runs twice: without a filter and with zlib on both ends.
    for (const QString& filter : {QString(), QStringLiteral("zlib")}) {
        SCOPED_TRACE(filter.isEmpty() ? "uncompressed" : "zlib filter on both sides");
        TIdLogFilePool log;
        TIdSocketListener listener;
        // Port 0 lets the listener pick a free port, which Port() reports.
        listener.Listen(QStringLiteral("127.0.0.1"), 0);
        ASSERT_GT(listener.Port(), 0);

        TIdTransportThread client(
            std::make_shared<TIdSocketTransport>(QStringLiteral("127.0.0.1"), listener.Port(), filter, Quick(3000)));
        ASSERT_TRUE(client.WaitStarted(3000));
        // The accepted side gets the same filter and options as the client, and its own transport
        // thread.
        auto accepted = listener.Accept(3000, filter, Quick(3000));
        ASSERT_TRUE(accepted);
        TIdTransportThread serverThread(accepted);
        ASSERT_TRUE(serverThread.WaitStarted(3000));
        TServeLoop server(&serverThread, &log);
        // Needed because the probe at the end is a call from the server to the client.
        TServeLoop clientServes(&client, &log); // the server calls the client too

        TIdThreadSender sender(&client, 5000);
        TIdDataBlockInterpreter interpreter(&sender);
        interpreter.SetLogPool(&log);

        // 2 MiB + 17 bytes of a varying pattern, so a lost, reordered or badly decompressed chunk
        // changes the content.
        QByteArray big(2 * 1024 * 1024 + 17, '\0');
        for (int i = 0; i < big.size(); ++i)
            big[i] = char((i * 7) ^ (i >> 9));
        TDispParams params;
        params.Args = {TIdArgument::Ref(OleVariant(qint32(10))),
            TIdArgument::Val(OleVariant::Bytes(big)),
            TIdArgument::VarRef(OleVariant(qint32(20)))};
        OleVariant result;
        TExcepInfo excep;
        // dispId 1 reaches the echo target's fallback branch on the server.
        EXPECT_EQ(interpreter.InvokeRemote(1, 0, 0, params, &result, excep), 0);
        EXPECT_TRUE(params.Args[0].Value == OleVariant(qint32(11)));
        EXPECT_TRUE(params.Args[2].Value == OleVariant(qint32(21)));
        EXPECT_TRUE(result == OleVariant(qint32(21)));

        TDispParams echoBig;
        echoBig.Args = {TIdArgument::Val(OleVariant::Bytes(big))};
        EXPECT_EQ(interpreter.InvokeRemote(1, 0, 0, echoBig, &result, excep), 0);
        EXPECT_EQ(result.ToBytes(), big) << "two megabytes arrive whole, both ways";

        TDispParams none;
        // The exception code and description travel back to the caller.
        EXPECT_EQ(interpreter.InvokeRemote(2, 0, 0, none, nullptr, excep), IdDispException);
        EXPECT_EQ(excep.Description, QStringLiteral("余额不足"));
        try {
            // The exception thrown in the target returns as an error packet raised as
            // EIdPacketError with the same text.
            interpreter.InvokeRemote(3, 0, 0, none, nullptr, excep);
            FAIL() << "an error packet is raised";
        } catch (const EIdPacketError& e) {
            EXPECT_STREQ(e.what(), "对象不存在");
        }

        OleVariant probe;
        // The server-side interpreter calls the client, whose serve loop answers with "succ".
        EXPECT_EQ(server.Interpreter().InvokeRemote(27, 0, 0, none, &probe, excep), 0);
        EXPECT_EQ(probe.ToString(), QStringLiteral("succ")) << "the server's probe answered by the client";

        EXPECT_EQ(log.Count(), 2) << "the failed operation and the error packet were logged";
        EXPECT_TRUE(client.Shutdown(3000));
        // Shutting the client down closes the socket, which ends the server thread as well.
        EXPECT_TRUE(EndsWithin(serverThread, 3000)) << "the server side sees the close";
    }
}
