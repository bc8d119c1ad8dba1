/*
 * Registers TSlowProc, a procedure object that blocks the server thread for the MS parameter's
 * milliseconds and then answers a fixed text, so a test can have a call in flight.
 */
#include "TestObjects.h"

#include "ObjProc.h"
#include "uClassRegistry.h"

#include <chrono>
#include <thread>

namespace {
class TSlowProc : public TProcObj
{
public:
    using TProcObj::TProcObj;
    bool ExecuteMsg(IaAgent*, TftParamList* params, OleVariant& msg) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(params->GetAsInteger(QStringLiteral("MS"))));
        msg = OleVariant(QStringLiteral("醒了"));
        return true;
    }
};
} // namespace

void RegisterServerTestObjects()
{
    TClassRegistry::Proc<TSlowProc>(QStringLiteral("TSlowProc"));
}
