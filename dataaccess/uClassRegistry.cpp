/*
 * A single process-wide hash, guarded by one mutex, maps the upper-cased class name to an entry
 * holding either an object maker or a procedure maker, never both, plus the name as first
 * registered. Registering again under a name differing only in case replaces the whole entry, so a
 * name ends up as an object or a procedure, whichever came last. The two Make functions copy the
 * maker out under the lock and call it after releasing it, so a maker may use the registry itself
 * without blocking on the mutex.
 */
#include "uClassRegistry.h"

#include <QHash>
#include <QMutex>

namespace {
struct TEntry
{
    QString Name;
    // Empty for a procedure entry; MakeObject tests this to refuse procedure names.
    TClassRegistry::TObjectMaker Object;
    TClassRegistry::TProcMaker Proc;
};

QMutex g_lock;

QHash<QString, TEntry>& Table()
{
    // A function-local static, built on first use, so registration from other static initialisers
    // finds it ready.
    static QHash<QString, TEntry> table;
    return table;
}
} // namespace

void TClassRegistry::RegisterObject(const QString& name, TObjectMaker maker)
{
    QMutexLocker guard(&g_lock);
    Table().insert(name.toUpper(), TEntry{name, std::move(maker), {}});
}

void TClassRegistry::RegisterProc(const QString& name, TProcMaker maker)
{
    QMutexLocker guard(&g_lock);
    Table().insert(name.toUpper(), TEntry{name, {}, std::move(maker)});
}

bool TClassRegistry::IsRegistered(const QString& name)
{
    QMutexLocker guard(&g_lock);
    return Table().contains(name.toUpper());
}

std::unique_ptr<TIdObjectFactory> TClassRegistry::MakeObject(const QString& name)
{
    TObjectMaker maker;
    QString registered;
    {
        QMutexLocker guard(&g_lock);
        const auto it = Table().constFind(name.toUpper());
        if (it == Table().constEnd() || !it->Object)
            return nullptr;
        maker = it->Object;
        registered = it->Name;
    }
    auto o = maker();
    o->Create();
    // The created object gets the registered spelling, not the caller's casing.
    o->SetClassName(registered);
    return o;
}

std::unique_ptr<TProcObj> TClassRegistry::MakeProc(const QString& name, IIdParamList* params)
{
    TProcMaker maker;
    {
        QMutexLocker guard(&g_lock);
        const auto it = Table().constFind(name.toUpper());
        if (it == Table().constEnd() || !it->Proc)
            return nullptr;
        maker = it->Proc;
    }
    return maker(params);
}

void TClassRegistry::Unregister(const QString& name)
{
    QMutexLocker guard(&g_lock);
    Table().remove(name.toUpper());
}
