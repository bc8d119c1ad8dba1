#pragma once

#include "uOleVariant.h"
#include "uParamList.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <shared_mutex>

class IaAgent;

// The database-side procedures (RegSys_oplog, CALC_MonthSTORAGE, ...) are C++ routines called by name.
// A routine gets the agent that calls it, so it runs its statements on that agent's connection and
// inside the caller's transaction (its writes roll back with the caller's), and the parameter list:
// inputs read by name, outputs written back by name. Its result is the procedure's return value: a
// text becomes the caller's message, a number the caller's result. A failure is an exception.
using TDbProcRoutine = std::function<OleVariant(IaAgent& agent, TftParamList& params)>;

// One registry for the process, filled by explicit registration functions at start; names compare
// without regard to case. Safe to read from several threads.
class TDbProcRegistry
{
public:
    static TDbProcRegistry& Instance();

    // Registering a name again replaces its routine, so a registration function may run twice.
    void Register(const QString& name, TDbProcRoutine routine);
    void Unregister(const QString& name);
    bool Contains(const QString& name) const;
    QStringList Names() const;
    // The routine of a name; throws "数据库过程 %1 没有注册" when there is none.
    TDbProcRoutine Find(const QString& name) const;
    // Finds and runs the routine.
    OleVariant Call(IaAgent& agent, const QString& name, TftParamList& params) const;

private:
    mutable std::shared_mutex m_mutex;
    std::map<QString, std::pair<QString, TDbProcRoutine>> m_routines; // key: upper-case name
};
