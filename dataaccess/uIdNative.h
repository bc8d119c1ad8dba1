#pragma once

#include "ObjBase.h"
#include "uADOTransact.h"
#include "uISNTransf.h"

#include <memory>

class TClientDataSet;
class TDBProvider;

// The agent that runs business objects inside the client process. Plain database work goes to one
// TADOTransact (Inner); this agent adds finding an object by its registered class name, its hooks,
// combinations, change packets and procedure objects. Hooks and procedure objects receive Inner, so
// they work on its connection and transaction, and a class-name call from inside them is refused.
// Data travels as payload format 1 only (data packets and deltas in their binary form).
class TIdNative : public IaAgent
{
public:
    TIdNative();
    ~TIdNative() override;
    TIdNative(const TIdNative&) = delete;
    TIdNative& operator=(const TIdNative&) = delete;

    TADOTransact* Inner(); // made on first use, kept for the agent's life

    int Initialize(const QString& connStr) override { return Inner()->Initialize(connStr); }
    QString GetConnectionString() const override;
    IIdLoginDataBlock* GetLoginDataBlock() override { return Inner()->GetLoginDataBlock(); }
    int Connect() override { return Inner()->Connect(); }
    int DbLogin(int dbId) override { return Inner()->DbLogin(dbId); }
    bool Connected() const override { return m_inner && m_inner->Connected(); }
    int DisConnect() override { return Inner()->DisConnect(); }
    int BeginTrans() override { return Inner()->BeginTrans(); }
    int CommitTrans() override { return Inner()->CommitTrans(); }
    int RollbackTrans() override { return Inner()->RollbackTrans(); }
    bool InTransaction() const override { return m_inner && m_inner->InTransaction(); }
    int DbType() const override { return m_inner ? m_inner->DbType() : 0; }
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
    int ExecProcOle(TStoredProc* proc) override { return Inner()->ExecProcOle(proc); }
    int UserLogin(const QString& userId, const QString& userName) override
    {
        return Inner()->UserLogin(userId, userName);
    }
    int DoTerminate() override { return Inner()->DoTerminate(); }
    int GsmSendMessage(const QString& a, const QString& b) override { return Inner()->GsmSendMessage(a, b); }
    int GqqSendMessage(IGqqDataBlock* block) override { return Inner()->GqqSendMessage(block); }
    void SendText(QString& text) override { text.clear(); }
    QString GetRemoteAddress(const QString&) override { return {}; }
    void SndLocaleAddress(const QString&) override { }
    IISNTransf* ISNTransf() override { return &m_converter; }

private:
    // A registered data object, its kind set, the caller's group-0 parameters read, defined; for a
    // combination, each child gets the caller's group of its position.
    std::unique_ptr<TIdObjectFactory> MakeObject(const QString& className, IIdParamList* params);
    QString ToServer(const QString& sql);
    // Opens a temporary set by a SELECT with parameters and packs all its rows.
    OleVariant OpenPacked(TClientDataSet& temp, const QString& select, IIdParamList* params);
    void ApplyChanges(TClientDataSet& changed, TClientDataSet* source, TIdObjectFactory& object);
    void ApplyElement(TIdObjectFactory& object, const OleVariant& element, bool batchHooksRun);

    std::unique_ptr<TADOTransact> m_inner;
    TISNTransf m_converter;
};
