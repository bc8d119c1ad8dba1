#pragma once

#include "ClientDataSet.h"
#include "ObjBase.h"
#include "uIdFactor.h"
#include "uXDict.h"

#include <QHash>

#include <functional>
#include <memory>
#include <vector>

// One stored connection, and the facade's current one.
class TLoginParam
{
public:
    int ConnMode = 0; // 1 in process, 2 socket to the application server, 3 COM+
    int Port = 0;
    int DBID = 0; // the account set; -1 none
    QString ServerName;
    QString ConnStr;
    int ADOType = 0;
    QString Name;
    QString SerialNumber; // the application-server password
    QString ServerGuid;
    bool FromCommandLine = false;

    void SetConnMode(int v) { ConnMode = v; }
    void SetConnStr(const QString& v) { ConnStr = v; }
    void SetDBID(int v) { DBID = v; }
    void SetName(const QString& v) { Name = v; }
    void SetPort(int v) { Port = v; }
    void SetSerialNumber(const QString& v) { SerialNumber = v; }
    QString GetSerialNumber() const { return SerialNumber; }
    void SetServerName(const QString& v) { ServerName = v; }
    void SetADOType(int v) { ADOType = v; }
};

class TLoginList
{
public:
    int GetCount() const { return static_cast<int>(m_items.size()); }
    TLoginParam* GetItem(int index) const { return m_items.at(static_cast<size_t>(index)).get(); }
    void Add(std::unique_ptr<TLoginParam> item) { m_items.push_back(std::move(item)); }

private:
    std::vector<std::unique_ptr<TLoginParam>> m_items;
};

// The one object through which forms reach data: connects a stored connection, opens data sets by
// their own SQL or through a business object, applies changes, runs procedure objects and SQL,
// brackets transactions and loads the caption dictionary.
class TFactor
{
public:
    TFactor();
    ~TFactor();
    TFactor(const TFactor&) = delete;
    TFactor& operator=(const TFactor&) = delete;

    // Connection and login
    std::unique_ptr<TLoginList> GetLoginList(const QString& serverGuid, bool showSplash);
    bool ConnectDatabase(const QString& serverGuid, bool fromCommandLine, int dbid, bool checkOffline, bool showSplash);
    bool Connect();
    bool ConnectForList();
    bool ConnectByString(const QString& connStr);
    bool GetConnected();
    bool ShowDbSetup(const QString& serverGuid, int dbid);
    bool DeleteAccountSet(const QString& serverGuid, int dbid);
    bool UserLogin(const QString& userId, const QString& userName);
    int GetDbType() const { return DbType; }
    void SetOffline(bool flag) { Offline = flag; }
    void LoadDictionary();

    // Data. A data set that is already open is refused: "请先关闭一个已打开的%s数据集".
    // Params (optional) bind the command text's :NAME references.
    bool OpenDataSet(TClientDataSet* dataSet, TftParamList* params = nullptr);
    bool OpenClientDataSet(TClientDataSet* dataSet, TftParamList* params = nullptr)
    {
        return OpenDataSet(dataSet, params);
    }
    bool OpenPaged(TClientDataSet* dataSet, TftParamList* params = nullptr);
    bool OpenObject(TClientDataSet* dataSet, const QString& className, TftParamList* params);
    bool OpenObjectPaged(TClientDataSet* dataSet, const QString& className, TftParamList* params);
    bool OpenCombination(TIdObjectFactory* combination, const QString& className);
    void CloseDataSet(TClientDataSet* dataSet);
    bool UpdateDataSet(TClientDataSet* dataSet);
    bool UpdateObject(TClientDataSet* dataSet, const QString& className, TftParamList* params);
    bool UpdateCombination(TIdObjectFactory* combination, const QString& className);
    // The procedure object's reply; any failure arrives as a DLLException.
    QString ExecProc(const QString& className, TftParamList* params);
    bool ExecSQL(const QString& sql, TftParamList* params = nullptr);
    bool BeginTrans();
    bool CommitTrans();
    bool RollbackTrans();

    TIdFactor* Factor() { return m_factor.get(); }

    int DbType = 0;
    std::unique_ptr<TLoginParam> LoginParam;
    std::unique_ptr<TXDict> Dictionary;
    bool Offline = false;
    QString UserID;
    QString UserName;

    // The settings dialog lives in the form library, which installs it here.
    using TSetupDialogHook = std::function<bool(const QString& serverGuid, int dbid)>;
    static void SetSetupDialogHook(TSetupDialogHook hook);

private:
    void CheckClosed(TClientDataSet* dataSet) const;
    bool OpenPagedFrom(TClientDataSet* dataSet, std::unique_ptr<TClientDataSet> source);
    QString BuildConnectString(bool withGuid);

    std::unique_ptr<TIdFactor> m_factor;
    QHash<TClientDataSet*, std::shared_ptr<TClientDataSet>> m_pagedSources;
};
