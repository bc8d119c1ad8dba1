#pragma once

#include "uIdPacket.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

// A failure of the connection itself: the transport is disconnected when one is raised.
class ESocketConnectionError : public std::runtime_error
{
public:
    explicit ESocketConnectionError(const QString& message);
};

struct TIdTransportOptions
{
    int StallLimitMs = 30000; // a transfer that makes no progress for longer fails
    int ConnectTimeoutMs = 30000;
    qint64 MaxPacketSize = IdMaxPacketSize;
};

// Moves whole packets over one connection. A send and a receive may come from two threads: the transport
// keeps each packet whole. Cancel from any thread.
class ITransport
{
public:
    virtual ~ITransport() = default;
    virtual bool GetConnected() const = 0;
    virtual void SetConnected(bool value) = 0;
    // One whole packet; none when wait is false and nothing is readable.
    virtual IIdDataBlockPtr ReceiveBlock(bool wait, qint64 context = 0) = 0;
    virtual qint64 SendBlock(const IIdDataBlockPtr& block) = 0; // bytes sent
    virtual int SocketHandle() const = 0;
    // From any thread: a connect, read or write in progress gives up at once, and so does every later one.
    virtual void Cancel() = 0;
};

using ITransportPtr = std::shared_ptr<ITransport>;

class TIdSocketTransport : public ITransport
{
public:
    TIdSocketTransport(
        const QString& host, int port, const QString& filterName = {}, const TIdTransportOptions& options = {});
    ~TIdSocketTransport() override;
    TIdSocketTransport(const TIdSocketTransport&) = delete;
    TIdSocketTransport& operator=(const TIdSocketTransport&) = delete;

    // A connection accepted by a listener; the transport owns the socket from now on.
    static std::shared_ptr<TIdSocketTransport> Adopt(
        int socket, const QString& filterName = {}, const TIdTransportOptions& options = {});

    void SetAddress(const QString& address) { m_address = address; } // numeric; preferred to the host
    QString Host() const { return m_host; }
    int Port() const { return m_port; }
    bool HasFilter() const { return m_filter != nullptr; }

    bool GetConnected() const override;
    void SetConnected(bool value) override;
    IIdDataBlockPtr ReceiveBlock(bool wait, qint64 context = 0) override;
    qint64 SendBlock(const IIdDataBlockPtr& block) override;
    int SocketHandle() const override { return m_socket; }
    void Cancel() override;

    // Not readable, or readable with bytes waiting: the peer has not closed the connection.
    bool PeerAlive() const;

private:
    void Open();
    void Close();
    IDataIntercept* Filter();
    void ReadExact(char* data, qint64 count);
    // Waits for the socket (POLLIN or POLLOUT) or the cancel event: false when the time ran out.
    bool WaitSocket(short events, int timeoutMs) const;

    QString m_address;
    QString m_host;
    int m_port = 0;
    QString m_filterName;
    TIdTransportOptions m_options;
    std::unique_ptr<IDataIntercept> m_filter;
    bool m_filterTried = false;
    int m_socket = -1;
    int m_cancelEvent = -1;
    std::atomic<bool> m_cancelled{false};
    mutable std::recursive_mutex m_lock;
};

// What the transport thread hands over: a received packet, a failure, or the note that a call was sent.
enum TIdResultCode : int
{
    trReceived = 1026,
    trException = 1027,
    trSent = 1028,
};

struct TIdTransportResult
{
    int Code = 0;
    IIdDataBlockPtr Block; // trReceived
    std::exception_ptr Error; // trException
    QString ErrorText;
};

// One thread per connection connects, then waits on incoming data and queued send requests together; a
// sender whose packet has nothing ahead of it writes it itself. Results (replies, failures, sent notes)
// queue up in order and none is lost; calls of the other side queue separately for their owner to serve.
class TIdTransportThread
{
public:
    explicit TIdTransportThread(ITransportPtr transport);
    ~TIdTransportThread(); // shuts down with the default limit
    TIdTransportThread(const TIdTransportThread&) = delete;
    TIdTransportThread& operator=(const TIdTransportThread&) = delete;

    // True once the connect attempt is over (a failure is then the first queued result, trException).
    bool WaitStarted(int timeoutMs = -1);

    // From any thread. Written at once on the calling thread when no other packet is queued or being
    // written, else queued for the thread; a failure of the write is handed over as a result all the same.
    void Send(const IIdDataBlockPtr& block, bool waitForResult);
    // False when the time ran out, or the thread has ended with nothing queued.
    bool WaitResult(TIdTransportResult& out, int timeoutMs = -1);
    bool TakeResult(TIdTransportResult& out);
    int PendingResults() const;
    int PendingCalls() const;
    // Sends a call and waits for the next received result; a failure is raised. A timeout (-1: none)
    // drops the connection, since a late reply could no longer be told from the next one.
    IIdDataBlockPtr Call(const IIdDataBlockPtr& request, int timeoutMs = -1);

    // Calls of the other side, in arrival order.
    bool WaitCall(IIdDataBlockPtr& out, int timeoutMs = -1);
    IIdDataBlockPtr TakeCall();
    // Runs on the transport thread after each queued call, e.g. to post a wake-up to the owner's loop.
    void SetCallNotify(std::function<void()> notify);
    // Runs on the transport thread when it ends by itself or at shutdown, unless cleared before.
    void SetOnTerminate(std::function<void()> onTerminate);

    bool Running() const;
    bool HoldsTransport() const;
    // Tells the thread to end, wakes it and waits at most limitMs; no wait when it holds no transport.
    // False when the thread was still running at the limit (it is left to end by itself).
    bool Shutdown(int limitMs = 180000);

private:
    struct TShared;
    static void Body(std::shared_ptr<TShared> shared);

    std::shared_ptr<TShared> m_shared;
    std::thread m_thread;
};

// Sends through a transport thread: the interpreter's sender on either side of a connection.
class TIdThreadSender : public ISendDataBlock
{
public:
    explicit TIdThreadSender(TIdTransportThread* thread, int callTimeoutMs = -1)
        : m_thread(thread)
        , m_callTimeoutMs(callTimeoutMs)
    { }
    IIdDataBlockPtr Deliver(const IIdDataBlockPtr& block, bool waitForResult) override;

private:
    TIdTransportThread* m_thread;
    int m_callTimeoutMs;
};

// Accepts connections for a server.
class TIdSocketListener
{
public:
    TIdSocketListener() = default;
    ~TIdSocketListener();
    TIdSocketListener(const TIdSocketListener&) = delete;
    TIdSocketListener& operator=(const TIdSocketListener&) = delete;

    void Listen(const QString& address, int port); // port 0: a free port, see Port()
    int Port() const { return m_port; }
    // The next connection, or none when the time ran out.
    std::shared_ptr<TIdSocketTransport> Accept(
        int timeoutMs, const QString& filterName = {}, const TIdTransportOptions& options = {});
    void Close();

private:
    int m_socket = -1;
    int m_port = 0;
};
