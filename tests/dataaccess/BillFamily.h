#pragma once

#include "ClientDataSet.h"
#include "ObjBase.h"
#include "ObjProc.h"
#include "uIdNative.h"

#include <QStringList>

// A small header-and-lines object family over tables the tests make: T_BILL (header) and T_BILLLINE.
// Every hook writes its name into Trace, so tests can see the order of the work.
struct TBillTrace
{
    static QStringList& Log()
    {
        static QStringList log;
        return log;
    }
};

void CreateBillTables(IaAgent* agent);
void RegisterBillFamily();

// Opens the combination "className" into the header and line sets through the agent.
void OpenBill(IaAgent* agent,
    const QString& className,
    const QString& billId,
    TClientDataSet& header,
    std::vector<TClientDataSet*> lines,
    const QString& childBillId = {});
// The change array of a combination save: format 1, then each set's delta (or nothing).
OleVariant BillChanges(std::vector<TClientDataSet*> sets);
int CountRows(IaAgent* agent, const QString& table);
