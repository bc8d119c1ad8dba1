/*
 * Carries framed packets over nonblocking POSIX TCP sockets, runs one transport on a background
 * thread, and accepts incoming connections as new transports. TIdSocketTransport connects or
 * adopts a socket, reads each packet as an 8-byte little-endian header (signature, then payload
 * size) followed by the payload, and passes blocks through an optional compressor filter. Every
 * wait polls the socket together with a cancel eventfd, so Cancel interrupts it.
 * TIdTransportThread shares a TShared record between callers and its Body thread: callers write
 * packets directly or queue them, while the thread writes queued packets, reads incoming ones and
 * pushes replies, errors and peer calls into queues that callers drain. TIdSocketListener binds,
 * listens and hands each accepted descriptor to TIdSocketTransport::Adopt.
 */
#include "uIdTransport.h"

#include <QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;

// Shared text for read, write and peer-loss failures alike, send failures included.
const QString ErrorReading = QStringLiteral("Error reading from socket");

QString SystemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Milliseconds until the deadline, clamped to 0 when it has passed and capped at 2^30 so the value
// fits the int that poll takes.
int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

// Adds 1 to the eventfd counter, which makes it readable so any poll that includes it returns; the
// write result is ignored.
void SignalEvent(int fd)
{
    const quint64 one = 1;
    [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
}

// Reading an eventfd without EFD_SEMAPHORE resets its counter to zero, so the next poll blocks
// again until a new signal arrives.
void DrainEvent(int fd)
{
    quint64 value = 0;
    [[maybe_unused]] const auto n = ::read(fd, &value, sizeof value);
}

// In nonblocking mode recv, send and connect return EAGAIN or EINPROGRESS instead of blocking;
// every wait then goes through WaitSocket, where it can be cancelled and timed.
void PrepareSocket(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const int one = 1;
    // Calls and replies are small and answered one by one: do not hold them back.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
} // namespace

ESocketConnectionError::ESocketConnectionError(const QString& message)
    : std::runtime_error(message.toStdString())
{ }

// ---------------------------------------------------------------------------------------------------
// TIdSocketTransport

TIdSocketTransport::TIdSocketTransport(
    const QString& host, int port, const QString& filterName, const TIdTransportOptions& options)
    : m_host(host)
    , m_port(port)
    , m_filterName(filterName)
    , m_options(options)
    , m_cancelEvent(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{ }

// Taking m_lock means the destructor waits for a receive or send in progress. The filter is
// released before the socket is closed, and the cancel eventfd is closed only if eventfd
// succeeded.
TIdSocketTransport::~TIdSocketTransport()
{
    std::lock_guard guard(m_lock);
    m_filter.reset();
    Close();
    if (m_cancelEvent >= 0)
        ::close(m_cancelEvent);
}

// Wraps an already connected descriptor, such as one from accept. m_address and m_port are filled
// from the peer's numeric name; if getpeername or getnameinfo fails they stay empty and 0, and a
// later Open then throws "No address specified". The numeric flags avoid any DNS lookup.
std::shared_ptr<TIdSocketTransport> TIdSocketTransport::Adopt(
    int socket, const QString& filterName, const TIdTransportOptions& options)
{
    auto transport = std::make_shared<TIdSocketTransport>(QString(), 0, filterName, options);
    PrepareSocket(socket);
    transport->m_socket = socket;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        char host[NI_MAXHOST] = {};
        char serv[NI_MAXSERV] = {};
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&peer),
                len,
                host,
                sizeof host,
                serv,
                sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV)
            == 0) {
            transport->m_address = QString::fromLatin1(host);
            transport->m_port = QString::fromLatin1(serv).toInt();
        }
    }
    return transport;
}

// Connected only means a descriptor is held; the peer is not probed.
bool TIdSocketTransport::GetConnected() const
{
    std::lock_guard guard(m_lock);
    return m_socket >= 0;
}

// Does nothing when the state already matches. Otherwise true opens, which may throw, and false
// closes, all under m_lock.
void TIdSocketTransport::SetConnected(bool value)
{
    std::lock_guard guard(m_lock);
    if (value == (m_socket >= 0))
        return;
    if (value)
        Open();
    else
        Close();
}

// Takes no lock, so it can interrupt a transfer that holds m_lock. The flag is checked by Open,
// WaitSocket and ReceiveBlock, and the eventfd signal wakes a poll already in progress. Nothing
// here clears the flag, so every later Open fails.
void TIdSocketTransport::Cancel()
{
    m_cancelled = true;
    if (m_cancelEvent >= 0)
        SignalEvent(m_cancelEvent);
}

void TIdSocketTransport::Open()
{
    if (m_address.isEmpty() && m_host.isEmpty())
        throw ESocketConnectionError(QStringLiteral("No address specified"));
    if (m_cancelled)
        throw ESocketConnectionError(QStringLiteral("连接已关闭"));
    // The numeric m_address set by Adopt is preferred over m_host, and AI_NUMERICHOST then skips
    // name resolution.
    const QString name = m_address.isEmpty() ? m_host : m_address;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (m_address.isEmpty() ? 0 : AI_NUMERICHOST);
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.toUtf8().constData(), QByteArray::number(m_port).constData(), &hints, &found);
    if (rc != 0)
        throw ESocketConnectionError(
            QStringLiteral("无法解析服务器地址 %1：%2").arg(name, QString::fromLocal8Bit(::gai_strerror(rc))));

    // Reported when the resolved list yields no socket at all.
    int lastError = ECONNREFUSED;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        // Set before connect so that WaitSocket polls this descriptor.
        m_socket = fd;
        int error = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            // A nonblocking connect completes when the socket turns writable, and SO_ERROR then
            // gives the outcome, 0 on success. A cancel or poll failure inside WaitSocket throws;
            // the descriptor and the address list are released before the exception is rethrown.
            if (error == EINPROGRESS) {
                try {
                    if (!WaitSocket(POLLOUT, m_options.ConnectTimeoutMs)) {
                        error = ETIMEDOUT;
                    } else {
                        socklen_t len = sizeof error;
                        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
                    }
                } catch (...) {
                    ::close(fd);
                    m_socket = -1;
                    ::freeaddrinfo(found);
                    throw;
                }
            }
        }
        if (error == 0) {
            // Disables Nagle; O_NONBLOCK is already set from socket creation.
            PrepareSocket(fd);
            ::freeaddrinfo(found);
            return;
        }
        lastError = error;
        ::close(fd);
        m_socket = -1;
    }
    ::freeaddrinfo(found);
    // After every resolved address has failed, only the last error is reported.
    throw ESocketConnectionError(
        QStringLiteral("无法连接服务器 %1:%2：%3").arg(name).arg(m_port).arg(SystemText(lastError)));
}

// Can be called repeatedly. Its callers, SetConnected and the destructor, hold m_lock.
void TIdSocketTransport::Close()
{
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

// Created once, lazily, and only when a filter name is set; whatever the non-empty name, the
// filter is a TIdDataCompressor. m_filterTried keeps a missing filter from being created over and
// over.
IDataIntercept* TIdSocketTransport::Filter()
{
    if (!m_filter && !m_filterName.isEmpty() && !m_filterTried) {
        m_filterTried = true;
        m_filter = std::make_unique<TIdDataCompressor>();
    }
    return m_filter.get();
}

// A zero-timeout readiness check. No readable event means alive, readable with bytes waiting also
// means alive, and readable with nothing waiting means end-of-stream or an error, so the peer
// counts as gone.
bool TIdSocketTransport::PeerAlive() const
{
    std::lock_guard guard(m_lock);
    if (m_socket < 0)
        return false;
    pollfd p{m_socket, POLLIN, 0};
    const int r = ::poll(&p, 1, 0);
    if (r < 0)
        return false;
    if (r == 0)
        return true;
    int waiting = 0;
    if (::ioctl(m_socket, FIONREAD, &waiting) != 0)
        return false;
    return waiting > 0;
}

// A negative timeout waits without limit, 0 polls once, and anything else waits until the
// deadline. Returns true on any socket event, POLLERR and POLLHUP included, false on timeout, and
// throws when cancelled. EINTR re-polls with only the remaining time: with 500 ms and an interrupt
// at 200 ms, it polls again for about 300 ms.
bool TIdSocketTransport::WaitSocket(short events, int timeoutMs) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (m_cancelled)
            throw ESocketConnectionError(QStringLiteral("连接已关闭"));
        pollfd p[2] = {{m_socket, events, 0}, {m_cancelEvent, POLLIN, 0}};
        const int r = ::poll(p, m_cancelEvent >= 0 ? 2 : 1, timeoutMs < 0 ? -1 : MsLeft(deadline));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            throw ESocketConnectionError(SystemText(errno));
        }
        if (m_cancelled)
            throw ESocketConnectionError(QStringLiteral("连接已关闭"));
        // Error and hangup events also return true, so the caller sees the failure on its next
        // recv or send.
        if (p[0].revents != 0)
            return true;
        // r == 0 is poll's own timeout. The deadline check ends the loop when poll woke only
        // because of the cancel event.
        if (r == 0 || (timeoutMs >= 0 && MsLeft(deadline) == 0))
            return false;
    }
}

// Reads exactly count bytes or throws. The stall limit runs from the last progress, not from the
// start: each chunk received renews the deadline. With StallLimitMs 5000, a 10 MB payload that
// trickles in over a minute succeeds, while a 5 s silence fails.
void TIdSocketTransport::ReadExact(char* data, qint64 count)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(m_options.StallLimitMs);
    qint64 got = 0;
    while (got < count) {
        if (m_socket < 0)
            throw ESocketConnectionError(ErrorReading);
        const ssize_t n = ::recv(m_socket, data + got, size_t(count - got), MSG_DONTWAIT);
        if (n > 0) {
            got += n;
            deadline = Clock::now() + std::chrono::milliseconds(m_options.StallLimitMs);
            continue;
        }
        if (n == 0) // the peer closed the connection
            throw ESocketConnectionError(ErrorReading);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            throw ESocketConnectionError(ErrorReading);
        // A readable socket with nothing to read means the peer closed, so there is no point
        // waiting for the stall limit.
        if (!PeerAlive())
            throw ESocketConnectionError(ErrorReading);
        const int left = MsLeft(deadline);
        if (left == 0 || !WaitSocket(POLLIN, left))
            throw ESocketConnectionError(ErrorReading); // stalled beyond the limit
    }
}

// With wait false, returns nullptr at once when not even one header byte is available; with wait
// true, it blocks until data, cancel or an error. Once any header byte has been read, the rest of
// the packet is read under the stall limit whatever wait says.
IIdDataBlockPtr TIdSocketTransport::ReceiveBlock(bool wait, qint64 /*context*/)
{
    std::lock_guard guard(m_lock);
    if (m_socket < 0)
        throw ESocketConnectionError(ErrorReading);
    if (m_cancelled)
        throw ESocketConnectionError(QStringLiteral("连接已关闭"));

    // The header in one read where it has arrived whole; nothing readable means no packet yet.
    char header[8];
    qint64 got = 0;
    for (;;) {
        const ssize_t n = ::recv(m_socket, header, sizeof header, MSG_DONTWAIT);
        if (n > 0) {
            got = n;
            break;
        }
        if (n == 0) // the peer closed the connection
            throw ESocketConnectionError(ErrorReading);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            throw ESocketConnectionError(ErrorReading);
        if (!WaitSocket(POLLIN, wait ? -1 : 0))
            return nullptr;
    }
    // A short first read is completed here: if 3 bytes arrived, ReadExact fetches the remaining 5.
    if (got < qint64(sizeof header))
        ReadExact(header + got, qint64(sizeof header) - got);
    const quint32 signature = qFromLittleEndian<quint32>(header);
    // Behind a bad signature the stream cannot be resynchronised: the connection has to go.
    if (!IsValidSignature(signature))
        throw ESocketConnectionError(QStringLiteral("Invalid data packet"));
    // The size field counts only the payload behind the 8-byte header.
    const quint32 size = qFromLittleEndian<quint32>(header + 4);
    // Checked before any payload is read or allocated. With a MaxPacketSize of 16 MiB, an
    // announced 20 MiB throws at once.
    if (qint64(size) > m_options.MaxPacketSize)
        throw ESocketConnectionError(
            QStringLiteral("数据包长度 %1 字节超出上限 %2 字节，连接已断开").arg(size).arg(m_options.MaxPacketSize));

    // Grown as bytes arrive, so a length announced by the peer costs memory only once it is delivered.
    constexpr qint64 Chunk = 1 << 20;
    // The payload lands behind the header in the block's own buffer: no copy on the way.
    QByteArray image(header, sizeof header);
    got = 0;
    // A 2.5 MiB payload arrives in steps of 1 MiB, 1 MiB and 0.5 MiB, with the buffer growing to
    // 8+1 MiB, 8+2 MiB and 8+2.5 MiB.
    while (got < qint64(size)) {
        const qint64 step = std::min<qint64>(qint64(size) - got, Chunk);
        image.resize(qint64(sizeof header) + got + step);
        ReadExact(image.data() + sizeof header + got, step);
        got += step;
    }
    // The block holds header and payload together; the filter unpacks it in place.
    IIdDataBlockPtr block = NewDataBlock(std::move(image));
    if (IDataIntercept* filter = Filter())
        filter->Unpack(*block);
    return block;
}

// Refuses when there is no socket or the peer has already closed. Packing runs before the size
// check, so the limit applies to the packed size. An oversized packet raises EIdPacketError
// instead of a connection error, which the thread reports without closing the connection. Returns
// the number of bytes written.
qint64 TIdSocketTransport::SendBlock(const IIdDataBlockPtr& block)
{
    std::lock_guard guard(m_lock);
    if (m_socket < 0 || !PeerAlive())
        throw ESocketConnectionError(ErrorReading);
    if (IDataIntercept* filter = Filter())
        filter->Pack(*block);
    if (block->Size() > m_options.MaxPacketSize)
        throw EIdPacketError(QStringLiteral("数据包长度 %1 字节超出上限 %2 字节，未发送")
                                 .arg(block->Size())
                                 .arg(m_options.MaxPacketSize));
    const QByteArray& image = block->Memory();
    auto deadline = Clock::now() + std::chrono::milliseconds(m_options.StallLimitMs);
    qint64 sent = 0;
    // The stall deadline is renewed on each partial write, just as in ReadExact.
    while (sent < image.size() && m_socket >= 0) {
        const ssize_t n =
            ::send(m_socket, image.constData() + sent, size_t(image.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += n;
            deadline = Clock::now() + std::chrono::milliseconds(m_options.StallLimitMs);
            continue;
        }
        // A send returning 0 falls through to the wait below.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            throw ESocketConnectionError(ErrorReading);
        if (!PeerAlive())
            throw ESocketConnectionError(ErrorReading);
        const int left = MsLeft(deadline);
        if (left == 0 || !WaitSocket(POLLOUT, left))
            throw ESocketConnectionError(ErrorReading);
    }
    return sent;
}

// ---------------------------------------------------------------------------------------------------
// TIdTransportThread

struct TIdTransportThread::TShared
{
    // Guards every field below. changed is notified whenever results, calls, started or finished
    // change.
    std::mutex lock;
    std::condition_variable changed;
    ITransportPtr transport;
    // Eventfd that Send and Shutdown signal to pull Body out of its poll.
    int wakeEvent = -1;
    // Packets waiting to be written in order, each paired with its waitForResult flag.
    std::deque<std::pair<IIdDataBlockPtr, bool>> sends;
    // Taken by WaitResult and Call: replies, 'sent' notes and errors.
    std::deque<TIdTransportResult> results;
    // Packets from the peer that are not results, taken by WaitCall and TakeCall.
    std::deque<IIdDataBlockPtr> calls;
    std::function<void()> callNotify;
    std::function<void()> onTerminate;
    // started is set after the first connect attempt, whether or not it succeeded; finished is set
    // last in Body.
    bool started = false;
    bool finished = false;
    bool stop = false;
    bool sending = false; // a packet is being written, by the thread or by a caller
    bool broken = false; // a caller's write failed the connection: the thread closes it and ends

    // TShared lives until both the thread object and the running thread drop their pointers, so
    // the eventfd outlives either side.
    ~TShared()
    {
        if (wakeEvent >= 0)
            ::close(wakeEvent);
    }

    void Push(TIdTransportResult result)
    {
        std::lock_guard guard(lock);
        results.push_back(std::move(result));
        changed.notify_all();
    }

    // Writes one packet; a call sent without waiting leaves a 'sent' note.
    void SendOne(ITransport& t, const IIdDataBlockPtr& block, bool waitForResult)
    {
        // Result packets never leave a note, and a call whose caller waits for the result leaves
        // none either, since Call waits for the reply itself. SendBlock exceptions pass on to the
        // caller.
        const bool isCall = !IsResultSignature(block->Signature());
        t.SendBlock(block);
        if (!waitForResult && isCall)
            Push({trSent, nullptr, nullptr, {}});
    }

    // Must run inside a catch block: std::current_exception captures the active exception, which
    // Call later rethrows.
    void Fail(const std::exception& e)
    {
        TIdTransportResult r;
        r.Code = trException;
        r.Error = std::current_exception();
        r.ErrorText = IdExceptionText(e);
        Push(std::move(r));
    }
};

namespace {
// Clears the shared 'sending' mark however the write ends.
struct TSendingMark
{
    // Whoever claimed the write set sending under the lock. The destructor clears it even when
    // SendOne throws, so neither the thread nor Send is locked out of writing for good. The
    // template lets it bind to the private TShared.
    std::mutex& lock;
    bool& sending;
    template <class S>
    explicit TSendingMark(S& s)
        : lock(s.lock)
        , sending(s.sending)
    { }
    ~TSendingMark()
    {
        std::lock_guard guard(lock);
        sending = false;
    }
};
} // namespace

// wakeEvent exists before the thread starts, so Body's first poll includes it. The thread holds
// its own copy of the shared pointer.
TIdTransportThread::TIdTransportThread(ITransportPtr transport)
    : m_shared(std::make_shared<TShared>())
{
    m_shared->transport = std::move(transport);
    m_shared->wakeEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_thread = std::thread(&TIdTransportThread::Body, m_shared);
}

// Destroying a joinable std::thread calls std::terminate, so a thread Shutdown could not join is
// detached; it keeps TShared alive through its own pointer.
TIdTransportThread::~TIdTransportThread()
{
    Shutdown();
    if (m_thread.joinable())
        m_thread.detach();
}

// Connects, marks started, then loops: poll the socket and the wake event, drain the wake, write
// every queued packet, read at most one packet. A connection error closes the transport, and the
// loop ends because GetConnected turns false; other errors are reported and the loop goes on. On
// exit: disconnect, drop the transport, run onTerminate, then set finished.
void TIdTransportThread::Body(std::shared_ptr<TShared> shared)
{
    TShared& s = *shared;
    ITransportPtr t;
    {
        std::lock_guard guard(s.lock);
        t = s.transport;
    }
    // A failed connect is reported as a trException result, and the loop below does not run.
    if (t) {
        try {
            t->SetConnected(true);
        } catch (const std::exception& e) {
            s.Fail(e);
        }
    }
    {
        std::lock_guard guard(s.lock);
        s.started = true;
        s.changed.notify_all();
    }

    while (t && t->GetConnected()) {
        bool sendsWaiting = false;
        {
            std::lock_guard guard(s.lock);
            if (s.stop || s.broken)
                break;
            // While a caller is writing, the thread does not count the queue as waiting. It sleeps
            // in poll until Send signals the wake event afterwards.
            sendsWaiting = !s.sends.empty() && !s.sending;
        }
        pollfd p[2] = {{t->SocketHandle(), POLLIN, 0}, {s.wakeEvent, POLLIN, 0}};
        // A zero timeout keeps queued writes from waiting behind a quiet socket; otherwise it
        // blocks until data or a wake signal.
        const int r = ::poll(p, 2, sendsWaiting ? 0 : -1);
        try {
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                throw ESocketConnectionError(SystemText(errno));
            }
            if (p[1].revents != 0)
                DrainEvent(s.wakeEvent);
            // Takes one queued packet at a time under the lock and writes it outside the lock, so
            // callers can keep queueing. It stops as soon as another writer holds the mark.
            for (;;) {
                std::pair<IIdDataBlockPtr, bool> request;
                {
                    std::lock_guard guard(s.lock);
                    if (s.stop || s.broken || s.sends.empty() || s.sending)
                        break;
                    request = std::move(s.sends.front());
                    s.sends.pop_front();
                    s.sending = true;
                }
                TSendingMark mark(s);
                s.SendOne(*t, request.first, request.second);
            }
            if (p[0].revents != 0) {
                // Readiness was already reported, so nullptr only means nothing complete could be
                // read. Peer calls are announced outside the lock, so the callback may call back
                // into this object, for example TakeCall, without deadlocking.
                if (IIdDataBlockPtr block = t->ReceiveBlock(false, 0)) {
                    if (IsResultSignature(block->Signature())) {
                        s.Push({trReceived, block, nullptr, {}});
                    } else {
                        std::function<void()> notify;
                        {
                            std::lock_guard guard(s.lock);
                            s.calls.push_back(block);
                            notify = s.callNotify;
                            s.changed.notify_all();
                        }
                        if (notify)
                            notify();
                    }
                }
            }
        } catch (const ESocketConnectionError& e) {
            // Closing makes GetConnected false and ends the loop. A failure while closing is
            // ignored so that the error is still reported.
            try {
                t->SetConnected(false);
            } catch (...) { }
            s.Fail(e);
        } catch (const std::exception& e) {
            s.Fail(e);
        }
    }

    if (t) {
        try {
            t->SetConnected(false);
        } catch (...) { }
    }
    t.reset();
    std::function<void()> onTerminate;
    {
        // The transport is released before onTerminate runs, so HoldsTransport is already false
        // inside the callback.
        std::lock_guard guard(s.lock);
        s.transport.reset();
        onTerminate = std::move(s.onTerminate);
    }
    // Told before the thread counts as ended, so whoever sees it ended knows its owner was told.
    if (onTerminate)
        onTerminate();
    std::lock_guard guard(s.lock);
    s.finished = true;
    s.changed.notify_all();
}

// True once the first connect attempt has finished, not when it succeeded; a negative timeout
// waits without limit.
bool TIdTransportThread::WaitStarted(int timeoutMs)
{
    std::unique_lock guard(m_shared->lock);
    auto ready = [&] { return m_shared->started; };
    if (timeoutMs < 0) {
        m_shared->changed.wait(guard, ready);
        return true;
    }
    return m_shared->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), ready);
}

// Errors of a direct write are reported through results rather than thrown. A connection error
// sets broken and wakes the thread, which then leaves its loop and closes the connection.
void TIdTransportThread::Send(const IIdDataBlockPtr& block, bool waitForResult)
{
    TShared& s = *m_shared;
    ITransportPtr t;
    {
        std::lock_guard guard(s.lock);
        // Written by the caller itself when nothing is queued or being written before it, which saves
        // waking the thread; otherwise queued, so packets of one sender keep their order.
        if (s.started && !s.finished && !s.stop && !s.broken && s.transport && s.sends.empty() && !s.sending) {
            t = s.transport;
            s.sending = true;
        } else {
            s.sends.emplace_back(block, waitForResult);
        }
    }
    // Queued: the thread writes the packet once it wakes.
    if (!t) {
        SignalEvent(s.wakeEvent);
        return;
    }
    bool wake = false;
    {
        TSendingMark mark(s);
        try {
            s.SendOne(*t, block, waitForResult);
        } catch (const ESocketConnectionError& e) {
            {
                std::lock_guard guard(s.lock);
                s.broken = true; // the thread closes the connection on its side and ends
            }
            s.Fail(e);
            wake = true;
        } catch (const std::exception& e) {
            s.Fail(e);
        }
    }
    {
        std::lock_guard guard(s.lock);
        // Packets queued by others while this caller held the mark would otherwise sit until some
        // later wake.
        wake = wake || !s.sends.empty();
    }
    if (wake)
        SignalEvent(s.wakeEvent);
}

namespace {
// Waits until a queue holds an entry or the thread has ended (timeoutMs < 0: no limit, 0: no wait),
// then takes the front entry; false when there is none.
template <class TQueue, class TItem>
bool WaitTake(
    std::mutex& lock, std::condition_variable& changed, const bool& finished, TQueue& queue, TItem& out, int timeoutMs)
{
    // finished is part of the predicate, so waiters return once the thread ends, while entries
    // queued before then are still handed out. A timeout of 0 checks once.
    std::unique_lock guard(lock);
    auto ready = [&] { return !queue.empty() || finished; };
    if (timeoutMs < 0)
        changed.wait(guard, ready);
    else if (timeoutMs > 0)
        changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), ready);
    if (queue.empty())
        return false;
    out = std::move(queue.front());
    queue.pop_front();
    return true;
}
} // namespace

bool TIdTransportThread::WaitResult(TIdTransportResult& out, int timeoutMs)
{
    return WaitTake(m_shared->lock, m_shared->changed, m_shared->finished, m_shared->results, out, timeoutMs);
}

bool TIdTransportThread::TakeResult(TIdTransportResult& out)
{
    // Zero timeout: returns false at once when no result is queued.
    return WaitResult(out, 0);
}

int TIdTransportThread::PendingResults() const
{
    std::lock_guard guard(m_shared->lock);
    return int(m_shared->results.size());
}

int TIdTransportThread::PendingCalls() const
{
    std::lock_guard guard(m_shared->lock);
    return int(m_shared->calls.size());
}

// Sends without a 'sent' note, then takes results until a reply or an error arrives, discarding
// 'sent' notes left by other sends. On timeout with the thread still running, it shuts down; a
// reply arriving later would otherwise stay queued and be taken by the next Call.
IIdDataBlockPtr TIdTransportThread::Call(const IIdDataBlockPtr& request, int timeoutMs)
{
    Send(request, true);
    // A negative timeoutMs means no limit. The single deadline spans the loop, so discarded notes
    // do not extend the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        TIdTransportResult r;
        if (!WaitResult(r, timeoutMs < 0 ? -1 : MsLeft(deadline))) {
            if (!Running())
                throw ESocketConnectionError(ErrorReading);
            Shutdown();
            throw ESocketConnectionError(QStringLiteral("等待服务器应答超时（%1 毫秒），连接已断开").arg(timeoutMs));
        }
        if (r.Code == trReceived)
            return r.Block;
        if (r.Code == trException)
            std::rethrow_exception(r.Error);
    }
}

bool TIdTransportThread::WaitCall(IIdDataBlockPtr& out, int timeoutMs)
{
    return WaitTake(m_shared->lock, m_shared->changed, m_shared->finished, m_shared->calls, out, timeoutMs);
}

// Returns null when no call is queued.
IIdDataBlockPtr TIdTransportThread::TakeCall()
{
    IIdDataBlockPtr out;
    WaitCall(out, 0);
    return out;
}

// The callback runs on the transport thread, outside the lock.
void TIdTransportThread::SetCallNotify(std::function<void()> notify)
{
    std::lock_guard guard(m_shared->lock);
    m_shared->callNotify = std::move(notify);
}

// Shutdown clears this callback, so only a thread that ends by itself, for example on a lost
// connection, calls it.
void TIdTransportThread::SetOnTerminate(std::function<void()> onTerminate)
{
    std::lock_guard guard(m_shared->lock);
    m_shared->onTerminate = std::move(onTerminate);
}

bool TIdTransportThread::Running() const
{
    std::lock_guard guard(m_shared->lock);
    return !m_shared->finished;
}

// True until Body releases the transport near its end, just before onTerminate runs.
bool TIdTransportThread::HoldsTransport() const
{
    std::lock_guard guard(m_shared->lock);
    return m_shared->transport != nullptr;
}

// Clears onTerminate first, then sets stop, wakes the thread and cancels the transfer in progress.
// Called from the thread itself, for example from a callback, a join would deadlock, so it
// detaches instead. Otherwise it waits up to limitMs while the thread still holds the transport,
// then joins; if the wait times out, it detaches and returns false.
bool TIdTransportThread::Shutdown(int limitMs)
{
    ITransportPtr transport;
    {
        std::lock_guard guard(m_shared->lock);
        m_shared->onTerminate = nullptr;
        m_shared->stop = true;
        transport = m_shared->transport;
    }
    SignalEvent(m_shared->wakeEvent);
    if (transport)
        transport->Cancel(); // a transfer in progress gives up instead of running into its stall limit
    transport.reset();

    if (!m_thread.joinable())
        return true;
    if (m_thread.get_id() == std::this_thread::get_id()) { // asked from the thread's own callback
        m_thread.detach();
        return true;
    }
    bool ended = true;
    {
        std::unique_lock guard(m_shared->lock);
        if (m_shared->transport)
            ended = m_shared->changed.wait_for(
                guard, std::chrono::milliseconds(std::max(0, limitMs)), [&] { return m_shared->finished; });
    }
    if (ended) {
        m_thread.join();
        return true;
    }
    m_thread.detach(); // it holds its own share of the state and ends by itself
    return false;
}

// A waiting delivery returns the reply or throws after m_callTimeoutMs; otherwise it queues or
// writes and returns null.
IIdDataBlockPtr TIdThreadSender::Deliver(const IIdDataBlockPtr& block, bool waitForResult)
{
    if (waitForResult)
        return m_thread->Call(block, m_callTimeoutMs);
    m_thread->Send(block, false);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------
// TIdSocketListener

TIdSocketListener::~TIdSocketListener()
{
    Close();
}

// Closes any previous socket first. An empty address with AI_PASSIVE binds the wildcard address,
// and with port 0 the kernel picks the port, which m_port then reads back from getsockname. The
// listening socket stays blocking; Accept polls before accept4.
void TIdSocketListener::Listen(const QString& address, int port)
{
    Close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const QByteArray host = address.toUtf8();
    const int rc = ::getaddrinfo(
        address.isEmpty() ? nullptr : host.constData(), QByteArray::number(port).constData(), &hints, &found);
    if (rc != 0)
        throw ESocketConnectionError(
            QStringLiteral("无法解析监听地址 %1：%2").arg(address, QString::fromLocal8Bit(::gai_strerror(rc))));
    int lastError = EADDRNOTAVAIL;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
            sockaddr_storage bound{};
            socklen_t len = sizeof bound;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
            m_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                 : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
            m_socket = fd;
            ::freeaddrinfo(found);
            return;
        }
        lastError = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    throw ESocketConnectionError(
        QStringLiteral("无法在 %1:%2 监听：%3").arg(address).arg(port).arg(SystemText(lastError)));
}

// timeoutMs works as in poll: negative waits without limit, 0 checks once. Returns nullptr on
// timeout, poll error or a failed accept; Adopt makes the accepted socket nonblocking.
std::shared_ptr<TIdSocketTransport> TIdSocketListener::Accept(
    int timeoutMs, const QString& filterName, const TIdTransportOptions& options)
{
    if (m_socket < 0)
        throw ESocketConnectionError(QStringLiteral("监听端口未打开"));
    pollfd p{m_socket, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0)
        return nullptr;
    const int fd = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return TIdSocketTransport::Adopt(fd, filterName, options);
}

// Can be called repeatedly; the destructor and Listen both rely on it.
void TIdSocketListener::Close()
{
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}
