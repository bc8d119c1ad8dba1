#pragma once

#include "ObjBase.h"
#include "ObjProc.h"
#include "uIdIntf.h"

#include <functional>
#include <memory>

class TClientDataSet;

// The agent selector: its connect string decides which agent carries the facade's requests — the
// in-process agent (PROVIDER=), the socket client of the application server (ADOHOST=), or the COM+
// server (MTSHOST=), which does not exist on this platform and is refused.
class TIdFactor
{
public:
    using TNotify = std::function<void(TIdFactor* sender)>;
    using TGqqCallBack = std::function<void(IGqqDataBlock* msg)>;
    // Makes the socket client agent; installed by the socket road when it is linked in.
    using TSocketAgentMaker = std::function<std::unique_ptr<IaAgent>(TIdFactor* selector)>;

    TIdFactor();
    ~TIdFactor();
    TIdFactor(const TIdFactor&) = delete;
    TIdFactor& operator=(const TIdFactor&) = delete;

    QString ServerGuid;
    QString SerialNumber;
    TGqqCallBack OnGqqCallBack;
    TNotify OnConnectBefore;
    TNotify OnConnectAfter;
    int ConnectId = -1;

    QString ConnStr() const { return m_connStr; }
    // Selects and initialises the agent the text calls for (the connect-string grammar).
    void SetConnStr(const QString& text);
    bool IDConnected() { return Connected(); }
    void SetIDConnected(bool on);
    int Mode() const { return m_mode; }
    IaAgent* Agent() const { return m_agent.get(); }
    bool InTrans() const { return m_inTrans; }

    static void SetSocketAgentMaker(TSocketAgentMaker maker);

    int Connect();
    int DisConnect();
    bool Connected();
    int DbLogin(int dbId);
    int BeginTrans();
    int CommitTrans();
    int RollbackTrans();
    int DbType();
    int UserLogin(const QString& userId, const QString& userName);
    int ExecSQL(const QString& commandText, IIdParamList* params = nullptr);
    int ExecProc(const QString& className, TftParamList* params, QString& msg);
    int OpenDataSet(TAbstractDataSet* dataSet, IIdParamList* params = nullptr);
    int OpenObject(TAbstractDataSet* dataSet, const QString& className, TftParamList* params);
    int OpenCombination(TIdObjectFactory* obj, const QString& className);
    int UpdateDataSet(TAbstractDataSet* dataSet);
    int UpdateObject(TAbstractDataSet* dataSet, const QString& className, TftParamList* params);
    int UpdateCombination(TIdObjectFactory* obj, const QString& className);
    // The account sets: in process from the local settings store, over the socket from the server.
    std::unique_ptr<TLoginDataBlock> GetLoginDataBlock();

    // A key's value in a connect string, found anywhere without regard to case; runs to the next ";"
    // (or to the end when untilEnd). Empty when the key is absent.
    static bool FindKey(const QString& text, const QString& key, QString& value, bool untilEnd = false);

private:
    void CheckReady();
    void CheckCombination(TIdObjectFactory* obj);
    void Release();

    std::unique_ptr<IaAgent> m_agent;
    QString m_connStr;
    int m_mode = 1;
    bool m_inTrans = false;
};
