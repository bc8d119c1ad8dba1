#pragma once

#include "uIdLog.h"
#include "uIdPacket.h"
#include "uIdTransport.h"

#include <QString>
#include <QVector>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class TIdNative;
class TVelraServer;

// One client connection: its own thread reads the client's calls, serves them one after another with an
// in-process agent of its own (its own database connection, created by the login call) and writes the
// answers itself, so a round trip wakes no other thread of the server.
class TServerSession : public IDoInvokeDispatch, public ISendDataBlock
{
public:
    TServerSession(TVelraServer& server, std::shared_ptr<TIdSocketTransport> transport);
    ~TServerSession() override; // stops and joins
    TServerSession(const TServerSession&) = delete;
    TServerSession& operator=(const TServerSession&) = delete;

    void Start();
    // Asks the session to end: a running statement is cancelled, then its transaction rolled back.
    void RequestStop();
    void Join();
    bool Finished() const { return m_finished; }

    int AccountSet() const { return m_accountSet; }
    // Sends a call to the client without waiting for its answer (the client serves calls only when
    // idle, so waiting here could wait for a client that waits for us). False when the link is gone.
    bool SendCall(
        qint32 dispId, qint32 context, qint16 subCode, const QVector<OleVariant>& args, const OleVariant& result);

    // IDoInvokeDispatch
    qint32 InvokeCall(qint32 dispId,
        qint32 context,
        qint16 subCode,
        TDispParams& params,
        OleVariant* result,
        TExcepInfo& excep) override;
    QString UserName() const override;
    QString HostName() const override;

    // ISendDataBlock: the interpreter's answers, written on the session's own thread.
    IIdDataBlockPtr Deliver(const IIdDataBlockPtr& block, bool waitForResult) override;

private:
    void Run();
    void Wake();
    void SendOutgoing();
    bool LinkOpen() const;
    void DropLink();
    void Serve(qint32 dispId, qint16 subCode, TDispParams& params, OleVariant* result);
    void Login(TDispParams& params);
    OleVariant LoginList(TDispParams& params);
    void CheckPassword(const OleVariant& given) const;
    void CheckGuid(const OleVariant& given) const;
    TIdNative& Agent();
    void EndSession();

    TVelraServer& m_server;
    std::shared_ptr<TIdSocketTransport> m_transport;
    TIdLogFilePool m_log;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::atomic<int> m_accountSet{-1};
    mutable std::mutex m_lock; // guards the fields below, read from other threads
    std::deque<IIdDataBlockPtr> m_outgoing; // the server's own calls to the client, from other threads
    bool m_linkOpen = false;
    int m_wakeEvent = -1; // tells the session's thread of outgoing calls and of a stop
    std::unique_ptr<TIdNative> m_native; // used by the session's thread only (cancel aside)
    QString m_userId;
    QString m_userName;
    QString m_peer;
};
