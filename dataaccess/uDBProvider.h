#pragma once

#include "ClientDataSet.h"
#include "DataPacket.h"
#include "uIdIntf.h"

#include <QMutex>

// Makes data packets from an opened data set, and applies a client data set's delta through a
// business object: the object's hooks decide and refuse, its SQL texts write, and the rows of an
// object that does not update by SQL are written into the opened source and saved in one batch.
class TDBProvider
{
public:
    // How a delta row is found in the source.
    enum TUpdateMode : quint8
    {
        upWhereAll = 0,
        upWhereChanged = 1,
        upWhereKeyOnly = 2
    };

    // Agent and converter may be nullptr (a paged open cuts packets without them).
    TDBProvider(TClientDataSet* dataSet, IaAgent* agent, IISNTransf* converter);

    TClientDataSet* DataSet() const { return m_dataSet; }
    IaAgent* Agent() const { return m_agent; }
    IISNTransf* Converter() const { return m_converter; }
    IIdObjectFactory* ObjectFactory = nullptr;
    quint8 UpdateMode = upWhereAll;
    // True when a combination update has already run the object's batch hooks around this apply.
    bool BatchHooksRun = false;

    // At most recordCount rows (-1: all) from the source's current row on; Null when it is closed.
    void BuildPacket(qint64 recordCount, OleVariant& packet);
    TDataPacket BuildDataPacket(qint64 recordCount);
    // Applies a delta through ObjectFactory in one transaction (nested in the caller's when one is
    // open: a failure then fails the caller's transaction too). Every failure is an exception.
    void ApplyDelta(const TDelta& delta);
    // Moves the source to the row a delta row stands for; false when there is none.
    bool LocateRow(TDataSet& source, const class TDeltaDataSet& delta, quint8 mode);

    // Texts toward the server's script, as the converter says.
    void ConvertObjectStrings(IIdObjectFactory* object);
    bool ScriptsDiffer() const;
    QString TextToServer(const QString& text) const;

private:
    TClientDataSet* m_dataSet;
    IaAgent* m_agent;
    IISNTransf* m_converter;
    QMutex m_lock;
};

// "执行%s检测对象合法性错误" with the hook's name.
QString HookRefusal(const QString& hook);
