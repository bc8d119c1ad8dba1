#pragma once

#include "ServerConfig.h"
#include "uIdTransport.h"

#include <QHash>
#include <QString>
#include <QVector>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class OleVariant;
class TServerSession;

// The application server: accepts clients on one address and port and gives each a session of its
// own (a thread, an in-process agent and a database connection), until Stop.
class TVelraServer
{
public:
    explicit TVelraServer(TServerConfig config);
    ~TVelraServer(); // stops
    TVelraServer(const TVelraServer&) = delete;
    TVelraServer& operator=(const TVelraServer&) = delete;

    void Start(); // listens; throws when the address or port cannot be had
    int Port() const { return m_listener.Port(); }
    // Cancels running statements, rolls back open transactions, closes every connection, joins the threads.
    void Stop();
    int SessionCount();
    const TServerConfig& Config() const { return m_config; }

    // The liveness probe (27) to every client; returns how many were sent.
    int ProbeClients();
    // A message record (nine values and its data) to every other session on the account set.
    int Relay(const TServerSession* from, int accountSet, const QVector<OleVariant>& values, const OleVariant& data);
    // Addresses the clients reported, by user name.
    void SetAddress(const QString& userName, const QString& address);
    QString AddressOf(const QString& userName) const;

private:
    void AcceptLoop();
    void Reap(bool all);

    TServerConfig m_config;
    TIdSocketListener m_listener;
    std::thread m_acceptThread;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::list<std::shared_ptr<TServerSession>> m_sessions;
    mutable std::mutex m_addressLock;
    QHash<QString, QString> m_addresses;
};

// The program: velra-server --config FILE [--port N]. Runs until SIGINT or SIGTERM. registerObjects
// registers the business objects the server hosts (the same functions the client program calls).
int VelraServerMain(int argc, char** argv, const std::function<void()>& registerObjects = {});
