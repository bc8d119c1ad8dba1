#pragma once

#include "ObjProc.h"
#include "uISNTransf.h"
#include "uIdIntf.h"
#include "uIdPacket.h"
#include "uIdTransport.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class TIdClient;

// Serves the calls the application server makes to the client: the probe (27) and message records (23).
class TDoInvokeClientDispatch : public IDoInvokeDispatch
{
public:
    explicit TDoInvokeClientDispatch(TIdClient* client = nullptr)
        : m_client(client)
    { }
    void SetClient(TIdClient* client) { m_client = client; }

    qint32 InvokeCall(qint32 dispId,
        qint32 context,
        qint16 subCode,
        TDispParams& params,
        OleVariant* result,
        TExcepInfo& excep) override;
    QString UserName() const override;
    QString HostName() const override;
    void SetUserName(const QString& name);
    void SetHostName(const QString& name);

private:
    TIdClient* m_client;
    mutable std::mutex m_lock; // the names are read by the log from the serving thread
    QString m_userName;
    QString m_hostName;
};

// The agent of the application-server mode: every agent operation becomes a numbered call on the
// server, sent through one transport thread per connection; the caller's thread waits for the answer.
class TIdClient : public IaAgent, public ISendDataBlock
{
public:
    using TNotify = std::function<void(TIdClient* client)>;
    using TGqqCallBack = std::function<void(IGqqDataBlock* msg)>;
    // A server call other than 27 and 23: (context, dispatch id, result, sub-code).
    using TCallEvent = std::function<void(qint32 context, qint32 dispId, OleVariant& result, qint16 subCode)>;

    TIdClient();
    ~TIdClient() override;
    TIdClient(const TIdClient&) = delete;
    TIdClient& operator=(const TIdClient&) = delete;

    // IaAgent
    int Initialize(const QString& connStr) override;
    QString GetConnectionString() const override;
    IIdLoginDataBlock* GetLoginDataBlock() override; // owned by the client; none when the server has no list
    int Connect() override;
    int DbLogin(int dbId) override;
    bool Connected() const override;
    int DisConnect() override;
    int BeginTrans() override;
    int CommitTrans() override;
    int RollbackTrans() override;
    bool InTransaction() const override;
    int DbType() const override;
    int Open(TAbstractDataSet* dataSet, IIdParamList* params) override;
    int Open(TAbstractDataSet* dataSet, const QString& className, IIdParamList* params) override;
    int Open(OleVariant& data, const QString& className, IIdParamList* params) override;
    int Open(OleVariant& data) override;
    int UpdateBatch(TAbstractDataSet* dataSet, IIdParamList* params) override;
    int UpdateBatch(TAbstractDataSet* dataSet, const QString& className, IIdParamList* params) override;
    int UpdateBatch(OleVariant& data, const QString& className, IIdParamList* params) override;
    int UpdateBatch(OleVariant& data) override;
    int Synchronize(TAbstractDataSet* dataSet, const QString& className, IIdParamList* params) override;
    int ExecSQL(const QString& commandText, IIdParamList* params) override;
    int ExecProcMsg(const QString& className, IIdParamList* params, OleVariant& msg) override;
    int ExecProcOle(TStoredProc*) override { return 0; }
    int UserLogin(const QString& userId, const QString& userName) override;
    int DoTerminate() override { return 0; }
    int GsmSendMessage(const QString&, const QString&) override { return 0; }
    int GqqSendMessage(IGqqDataBlock* block) override;
    void SendText(QString& text) override;
    QString GetRemoteAddress(const QString& name) override;
    void SndLocaleAddress(const QString& text) override;
    IISNTransf* ISNTransf() override { return &m_converter; }

    // ISendDataBlock: sends a packet through the transport thread; a call waits for its answer.
    IIdDataBlockPtr Deliver(const IIdDataBlockPtr& block, bool waitForResult) override;

    virtual ITransportPtr NewTransport();
    virtual void OpenLink();
    virtual void CloseLink();
    // A failure the transport thread handed over: raised when it concerns the call in flight.
    virtual void ThreadFailed(const TIdTransportResult& failure);

    // Serves the server's calls that are waiting, unless one of the client's own calls is in flight
    // (they are served after it). Runs by itself from the event loop when there is one; returns how
    // many were served.
    int ServePendingCalls();

    QString Host() const { return m_host; }
    int Port() const { return m_port; }
    int ConnectId() const { return m_connectId; }
    bool AdoType() const { return m_adoType; }
    QString ServerGuid() const { return m_serverGuid; }
    QString ServerPassword() const { return m_serverPassword; }
    QString KeptUserId() const { return m_userId; }
    QString KeptUserName() const { return m_userName; }
    TDoInvokeClientDispatch& Dispatch() { return m_dispatch; }
    TIdDataBlockInterpreter& Interpreter() { return m_interpreter; }
    // Transfer limits of the transports made from now on (stall limit, packet size).
    void SetTransportOptions(const TIdTransportOptions& options) { m_options = options; }

    TGqqCallBack OnGqqCallBack;
    TNotify OnConnectBefore;
    TNotify OnConnectAfter;
    TCallEvent OnCallEvent;

private:
    struct TPump;

    void EnsureConnected();
    void EnsureLinkForAddress();
    // Drops a transport thread that has ended by itself, as its termination notice asks.
    void ReapEndedLink();
    void LoginCall();
    // One outgoing call: a failed server operation is raised with its description.
    void Call(qint32 dispId, qint32 subCode, TDispParams& params, OleVariant* result, qint32 context = 0);
    void CallNoArgs(qint32 dispId);
    int SendChanges(TAbstractDataSet* dataSet, qint32 dispId, TDispParams& params);

    TIdDataBlockInterpreter m_interpreter;
    TDoInvokeClientDispatch m_dispatch;
    TISNTransf m_converter;
    TIdTransportOptions m_options;
    std::unique_ptr<TIdTransportThread> m_thread;
    ITransportPtr m_transport;
    std::shared_ptr<TPump> m_pump;
    std::shared_ptr<std::atomic<bool>> m_linkEnded;
    bool m_adoType = false;
    int m_port = 0;
    QString m_host;
    int m_connectId = -1;
    mutable int m_dbKind = -1;
    QString m_serverGuid;
    QString m_serverPassword;
    QString m_userId;
    QString m_userName;
    std::recursive_mutex m_lock;
    std::atomic<int> m_inFlight{0};
    // Transactions opened through this client and not yet ended; a link lost inside one makes the
    // next call fail rather than go on, in a new session, as if the work had been kept.
    int m_transDepth = 0;
    bool m_transLost = false;
    std::unique_ptr<TLoginDataBlock> m_loginBlock;
};

// Installs the socket client as the agent of the selector's application-server mode.
void RegisterSocketAgent();
