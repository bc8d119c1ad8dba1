#pragma once

#include "DataSetIntf.h"
#include "uOleVariant.h"
#include "uParamList.h"

#include <QByteArray>
#include <QString>

// The contracts between the facade, the agents and the business objects. Integer results are
// result codes: 0 success, -1 a refused call, unless a method says otherwise. Interfaces do not own
// what they point at: whoever created an object frees it.

class IISNTransf;
class IIdLoginDataBlock;
class IGqqDataBlock;

// Database kinds, from the provider of the connect string.
enum TDbKindCode : int
{
    dbSqlServer = 0, // the server database: PostgreSQL on this platform
    dbOracle = 1,
    dbSybase = 2,
    dbAccess = 3, // the local file database: SQLite on this platform
    dbDB2 = 4,
    dbOdbc = 5,
};

// Payload formats: 1 data packets, 0 the legacy binary recordsets (refused on this platform).
enum TPayloadFormat : int
{
    pfRecordset = 0,
    pfDataPacket = 1
};

// A call of a database-side procedure by name, with its input and output parameters.
struct TStoredProc
{
    QString ProcName;
    TftParamList* Params = nullptr; // inputs read by name; outputs written back by name
    OleVariant ReturnValue;
};

class IaAgent
{
public:
    virtual ~IaAgent() = default;
    virtual int Initialize(const QString& connStr) = 0;
    virtual QString GetConnectionString() const = 0;
    virtual IIdLoginDataBlock* GetLoginDataBlock() = 0;
    virtual int Connect() = 0;
    virtual int DbLogin(int dbId) = 0;
    virtual bool Connected() const = 0;
    virtual int DisConnect() = 0;
    virtual int BeginTrans() = 0;
    virtual int CommitTrans() = 0;
    virtual int RollbackTrans() = 0;
    virtual bool InTransaction() const = 0;
    virtual int DbType() const = 0;
    virtual int Open(TAbstractDataSet* dataSet, IIdParamList* params) = 0;
    virtual int Open(TAbstractDataSet* dataSet, const QString& className, IIdParamList* params) = 0;
    virtual int Open(OleVariant& data, const QString& className, IIdParamList* params) = 0;
    virtual int Open(OleVariant& data) = 0;
    virtual int UpdateBatch(TAbstractDataSet* dataSet, IIdParamList* params) = 0;
    virtual int UpdateBatch(TAbstractDataSet* dataSet, const QString& className, IIdParamList* params) = 0;
    virtual int UpdateBatch(OleVariant& data, const QString& className, IIdParamList* params) = 0;
    virtual int UpdateBatch(OleVariant& data) = 0;
    virtual int Synchronize(TAbstractDataSet* dataSet, const QString& className, IIdParamList* params) = 0;
    virtual int ExecSQL(const QString& commandText, IIdParamList* params) = 0; // rows affected
    virtual int ExecProcMsg(const QString& className, IIdParamList* params, OleVariant& msg) = 0;
    virtual int ExecProcOle(TStoredProc* proc) = 0;
    virtual int UserLogin(const QString& userId, const QString& userName) = 0;
    virtual int DoTerminate() = 0;
    virtual int GsmSendMessage(const QString& a, const QString& b) = 0;
    virtual int GqqSendMessage(IGqqDataBlock* block) = 0;
    virtual void SendText(QString& text) = 0;
    virtual QString GetRemoteAddress(const QString& name) = 0;
    virtual void SndLocaleAddress(const QString& text) = 0;
    virtual IISNTransf* ISNTransf() = 0;
};

// How an agent and the resolver drive a business object. Hook methods return 0 when the object's
// hook answered true (go on) and 1 when it answered false (refuse); an exception passes through.
class IIdObjectFactory
{
public:
    virtual ~IIdObjectFactory() = default;
    virtual void InitObject() = 0;
    virtual void Reserved(const OleVariant& a, const OleVariant& b) = 0;
    virtual int BeforeUpdateBatch(IaAgent* agent) = 0;
    virtual int BeforeOpenRecord(IaAgent* agent) = 0;
    virtual int BeforeInsertRecord(IaAgent* agent) = 0;
    virtual int BeforeModifyRecord(IaAgent* agent) = 0;
    virtual int BeforeDeleteRecord(IaAgent* agent) = 0;
    virtual int BeforeUpdateRecord(IaAgent* agent, int updateKind, bool& applied) = 0; // 0 modify, 1 insert, 2 delete
    virtual int AfterUpdateBatch(IaAgent* agent) = 0;
    virtual QString GetCommandText() const = 0;
    virtual int GetUpdateSQLCount() const = 0;
    virtual int GetDeleteSQLCount() const = 0;
    virtual int GetInsertSQLCount() const = 0;
    virtual QString GetUpdateSQL(int index) const = 0;
    virtual QString GetDeleteSQL(int index) const = 0;
    virtual QString GetInsertSQL(int index) const = 0;
    virtual int GetChildCount() const = 0;
    virtual IIdObjectFactory* GetParent() const = 0;
    virtual IIdObjectFactory* GetChild(int index) const = 0;
    virtual IIdParamList* GetParams() = 0;
    virtual bool IsCombination() const = 0;
    virtual bool IsUpdateBySQL() const = 0;
    virtual void SetDbType(int kind) = 0;
    virtual QString GetKeyFields() const = 0;
    virtual void LoadFromDataSet(const TAbstractDataSet& dataSet) = 0;
    virtual void TransformStrings(int direction, IISNTransf* converter) = 0;
    virtual OleVariant GetFieldValue(const QString& name) const = 0;
    virtual quint8 GetFieldType(const QString& name) const = 0;
};

// How an agent runs a procedure object.
class IIdProcObject
{
public:
    virtual ~IIdProcObject() = default;
    virtual bool Run(IaAgent* agent, bool withMessage) = 0;
    virtual QString GetMessageText() const = 0;
    virtual OleVariant GetMessage() const = 0;
};

// A message record sent through the server.
class IGqqDataBlock
{
public:
    virtual ~IGqqDataBlock() = default;
    virtual qint32 IntD() const = 0;
    virtual QString TextA() const = 0;
    virtual QString TextC() const = 0;
    virtual QString TextE() const = 0;
    virtual qint32 IntE() const = 0;
    virtual QString TextB() const = 0;
    virtual OleVariant Data() const = 0;
    virtual qint32 IntA() const = 0;
    virtual qint32 IntB() const = 0;
    virtual qint32 IntC() const = 0;
    virtual QString TextD() const = 0;
    virtual qint32 IntF() const = 0;
};

// The account sets a server offers.
class IIdLoginDataBlock
{
public:
    virtual ~IIdLoginDataBlock() = default;
    virtual int GetCount() const = 0;
    virtual QString GetName(int index) const = 0;
    virtual QString GetConnStr(int index) const = 0;
    virtual int GetDbId(int index) const = 0;
};

// The Chinese-script converter: 1 Simplified (GBK), 2 Traditional (Big5).
class IISNTransf
{
public:
    virtual ~IISNTransf() = default;
    virtual quint8 GetClientScript() const = 0;
    virtual quint8 GetServerScript() const = 0;
    virtual void SetClientScript(quint8 script) = 0;
    virtual void SetServerScript(quint8 script) = 0;
    // In place on code page bytes; length <= 0 means the whole buffer. 0 when the scripts called for
    // a conversion, 1 when they call for none.
    virtual int ConvertToClient(QByteArray& buffer, int length) = 0;
    virtual int ConvertToServer(QByteArray& buffer, int length) = 0;
};
