/*
 * Keeps the process-wide table of named procedure routines, keyed by trimmed upper-case name and
 * holding the spelling last registered beside the routine. Writers take the shared mutex
 * exclusively, readers share it, and Call copies the routine out through Find before running it.
 */
#include "uDbProcs.h"

#include <mutex>
#include <stdexcept>

namespace {
QString Key(const QString& name)
{
    // Example: " calc_x " and "CALC_X" give the same key "CALC_X".
    return name.trimmed().toUpper();
}
} // namespace

TDbProcRegistry& TDbProcRegistry::Instance()
{
    static TDbProcRegistry registry;
    return registry;
}

void TDbProcRegistry::Register(const QString& name, TDbProcRoutine routine)
{
    // Checked before the lock is taken; a name that is only white space counts as empty.
    if (Key(name).isEmpty() || !routine)
        throw std::invalid_argument("数据库过程的名称和例程不能为空");
    std::unique_lock lock(m_mutex);
    // A second registration under any spelling replaces both the routine and the spelling that
    // Names reports.
    m_routines[Key(name)] = {name.trimmed(), std::move(routine)};
}

void TDbProcRegistry::Unregister(const QString& name)
{
    std::unique_lock lock(m_mutex);
    m_routines.erase(Key(name));
}

bool TDbProcRegistry::Contains(const QString& name) const
{
    std::shared_lock lock(m_mutex);
    return m_routines.count(Key(name)) != 0;
}

QStringList TDbProcRegistry::Names() const
{
    std::shared_lock lock(m_mutex);
    QStringList names;
    // Order follows the upper-case keys of the map, not the order of registration.
    for (const auto& item : m_routines)
        names << item.second.first;
    return names;
}

TDbProcRoutine TDbProcRegistry::Find(const QString& name) const
{
    std::shared_lock lock(m_mutex);
    const auto it = m_routines.find(Key(name));
    if (it == m_routines.end())
        throw std::runtime_error(QStringLiteral("数据库过程 %1 没有注册").arg(name.trimmed()).toStdString());
    // A copy of the function is returned, so it stays usable after the lock is released or the
    // name is unregistered.
    return it->second.second;
}

OleVariant TDbProcRegistry::Call(IaAgent& agent, const QString& name, TftParamList& params) const
{
    // The routine runs outside the registry's lock: it may itself call procedures by name.
    const TDbProcRoutine routine = Find(name);
    return routine(agent, params);
}
