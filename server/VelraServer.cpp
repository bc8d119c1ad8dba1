/*
 * Owns the listening socket, the accept thread and the list of live sessions. AcceptLoop accepts
 * with a 200 ms timeout, reaps finished sessions, probes clients at intervals and starts a
 * TServerSession for each connection up to MaxClients. m_lock guards m_sessions for the loop,
 * Reap, Relay, ProbeClients and SessionCount. The user-address map has its own m_addressLock.
 * VelraServerMain parses the command line, loads the configuration, starts the server and waits
 * for SIGINT or SIGTERM before Stop.
 */
#include "VelraServer.h"

#include "ServerSession.h"
#include "uOleVariant.h"

#include <QCoreApplication>
#include <QDebug>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <pthread.h>

TVelraServer::TVelraServer(TServerConfig config)
    : m_config(std::move(config))
{ }

TVelraServer::~TVelraServer()
{
    Stop();
}

void TVelraServer::Start()
{
    // Listening starts before the thread, so a bind error reaches the caller, and main then exits
    // with 1.
    m_listener.Listen(m_config.Address, m_config.Port);
    m_stop = false;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

void TVelraServer::AcceptLoop()
{
    TIdTransportOptions options;
    options.StallLimitMs = m_config.StallLimitMs;
    options.MaxPacketSize = m_config.MaxPacketSize;
    // The first probe comes one full interval after start.
    auto lastProbe = std::chrono::steady_clock::now();
    while (!m_stop) {
        std::shared_ptr<TIdSocketTransport> transport;
        try {
            // The 200 ms timeout keeps m_stop, reaping and probing checked even when nobody
            // connects; an accept error leaves transport empty and the loop goes on.
            transport = m_listener.Accept(200, {}, options);
        } catch (const std::exception& e) {
            qWarning().noquote() << QStringLiteral("velra-server: %1").arg(QString::fromUtf8(e.what()));
        }
        Reap(false);
        if (m_config.ProbeIntervalMs > 0
            && std::chrono::steady_clock::now() - lastProbe > std::chrono::milliseconds(m_config.ProbeIntervalMs)) {
            ProbeClients();
            lastProbe = std::chrono::steady_clock::now();
        }
        if (!transport)
            continue;
        std::lock_guard guard(m_lock);
        if (int(m_sessions.size()) >= m_config.MaxClients) {
            qWarning().noquote()
                << QStringLiteral("velra-server: 连接数已满（%1），拒绝新的连接").arg(m_config.MaxClients);
            continue; // the transport closes its socket as it goes
        }
        // Each session keeps a reference to this server, so the server must outlive it; Stop's
        // Reap(true) joins them all.
        auto session = std::make_shared<TServerSession>(*this, std::move(transport));
        session->Start();
        m_sessions.push_back(std::move(session));
    }
}

void TVelraServer::Reap(bool all)
{
    // Sessions are taken out under the lock but stopped and joined outside it. A session thread
    // that is relaying takes m_lock, so joining with it held could deadlock. All stops are
    // requested before any join, so sessions wind down together.
    std::list<std::shared_ptr<TServerSession>> ended;
    {
        std::lock_guard guard(m_lock);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (all || (*it)->Finished()) {
                ended.push_back(*it);
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : ended)
        s->RequestStop();
    for (auto& s : ended)
        s->Join();
}

void TVelraServer::Stop()
{
    // The accept thread is joined first so no session is added while the rest are reaped. A second
    // call, as from the destructor, finds no thread to join and an empty list.
    m_stop = true;
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    m_listener.Close();
    Reap(true);
}

int TVelraServer::SessionCount()
{
    std::lock_guard guard(m_lock);
    int n = 0;
    // Sessions that have finished but are not yet reaped are not counted.
    for (const auto& s : m_sessions)
        n += s->Finished() ? 0 : 1;
    return n;
}

int TVelraServer::ProbeClients()
{
    // The server's m_lock is held while each SendCall takes its session's lock, the same order
    // Relay uses. A session whose link is gone returns false and is not counted.
    std::lock_guard guard(m_lock);
    int sent = 0;
    for (const auto& s : m_sessions)
        sent += s->SendCall(27, 0, 0, {}, OleVariant()) ? 1 : 0;
    return sent;
}

int TVelraServer::Relay(
    const TServerSession* from, int accountSet, const QVector<OleVariant>& values, const OleVariant& data)
{
    std::lock_guard guard(m_lock);
    int sent = 0;
    for (const auto& s : m_sessions)
        if (s.get() != from && s->AccountSet() == accountSet && accountSet >= 0)
            sent += s->SendCall(23, 0, 0, values, data) ? 1 : 0;
    return sent;
}

void TVelraServer::SetAddress(const QString& userName, const QString& address)
{
    std::lock_guard guard(m_addressLock);
    // Upper-cased key, so lookups ignore case; a later report replaces an earlier one.
    m_addresses.insert(userName.toUpper(), address);
}

QString TVelraServer::AddressOf(const QString& userName) const
{
    std::lock_guard guard(m_addressLock);
    return m_addresses.value(userName.toUpper());
}

// ---------------------------------------------------------------------------------------------------

int VelraServerMain(int argc, char** argv, const std::function<void()>& registerObjects)
{
    // Every data packet is built and freed whole on a session's thread; by default its freed memory
    // goes back to the system after each call (and the pages fault in again on the next one), which
    // costs more than the packet itself. A few megabytes per session thread are kept instead.
    mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);

    // Blocked before any thread starts, so every thread inherits the mask and only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    QString configFile;
    int port = -1;
    // An unknown option or a missing value prints the usage and exits with 2.
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--config") && i + 1 < args.size()) {
            configFile = args[++i];
        } else if (args[i] == QLatin1String("--port") && i + 1 < args.size()) {
            bool ok = false;
            port = args[++i].toInt(&ok);
            if (!ok || port < 0 || port > 65535) {
                std::fprintf(stderr, "velra-server: 端口号无效：%s\n", qPrintable(args[i]));
                return 2;
            }
        } else {
            std::fprintf(stderr, "用法：velra-server --config 配置文件 [--port 端口]\n");
            return 2;
        }
    }
    if (configFile.isEmpty()) {
        std::fprintf(stderr, "用法：velra-server --config 配置文件 [--port 端口]\n");
        return 2;
    }
    TServerConfig config;
    try {
        config = TServerConfig::Load(configFile);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velra-server: %s\n", e.what());
        return 2;
    }
    // -1 means no --port was given; a given port replaces the file's, which Load has already
    // checked.
    if (port >= 0)
        config.Port = port;
    // Runs before the server starts, so it completes before any session thread exists.
    if (registerObjects)
        registerObjects();

    TVelraServer server(config);
    try {
        server.Start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velra-server: %s\n", e.what());
        return 1;
    }
    // The line a supervisor (or a test) reads to learn the port, also when it was chosen freely.
    std::printf("velra-server listening on %s:%d\n", qPrintable(config.Address), server.Port());
    std::fflush(stdout);

    int signal = 0;
    // The main thread sleeps here until SIGINT or SIGTERM; which signal arrived is not used.
    sigwait(&stopSignals, &signal);
    server.Stop();
    std::printf("velra-server stopped\n");
    std::fflush(stdout);
    return 0;
}
