#pragma once

#include "ObjBase.h"
#include "ObjProc.h"

#include <QString>

#include <functional>
#include <memory>

// The process-wide table from class name to business-object class, filled once at start by each
// library's registration function; names are looked up without regard to case.
class TClassRegistry
{
public:
    using TObjectMaker = std::function<std::unique_ptr<TIdObjectFactory>()>;
    using TProcMaker = std::function<std::unique_ptr<TProcObj>(IIdParamList* params)>;

    static void RegisterObject(const QString& name, TObjectMaker maker);
    static void RegisterProc(const QString& name, TProcMaker maker);
    template <class T>
    static void Object(const QString& name)
    {
        RegisterObject(name, [] { return std::unique_ptr<TIdObjectFactory>(new T); });
    }
    template <class T>
    static void Proc(const QString& name)
    {
        RegisterProc(name, [](IIdParamList* p) { return std::unique_ptr<TProcObj>(new T(p)); });
    }

    static bool IsRegistered(const QString& name);
    // A new data object under the registered name, with Create() run; nullptr when unknown or when
    // the name is a procedure object's.
    static std::unique_ptr<TIdObjectFactory> MakeObject(const QString& name);
    // A new procedure object; nullptr when unknown or when the name is a data object's.
    static std::unique_ptr<TProcObj> MakeProc(const QString& name, IIdParamList* params);
    static void Unregister(const QString& name);
};
