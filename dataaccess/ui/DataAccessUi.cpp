/*
 * Registers form-library pieces with the data-access library: a splash window maker, a
 * setup-dialog hook for a server and database id, and a screenshot information box.
 */
#include "DataAccessUi.h"

#include "MessageService.h"
#include "uFactor.h"
#include "uGlobal.h"
#include "ufrmDBSetup.h"
#include "ufrmLogo.h"

void InstallDataAccessUi()
{
    SetSplashViewMaker([] { return std::make_unique<TfrmLogo>(); });
    TFactor::SetSetupDialogHook([](const QString& serverGuid, int dbid) {
        TDBSetupParam param;
        param.ADODBID = dbid;
        return ShowSetupDialog(serverGuid, param, false);
    });
    SetScreenshotMessageHook([](const QString& text) { TMessageService::Information(text); });
}
