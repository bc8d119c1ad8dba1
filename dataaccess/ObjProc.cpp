/*
 * Runs a database procedure for an operation object and packs account-set lists for transport. A
 * TProcObj reads the caller's parameters at construction. Run clears Message and calls Execute,
 * either directly or through ExecuteMsg. Execute copies every parameter after the first into a
 * fresh list, has the agent run the procedure named by PROC_NAME, and writes each resulting value
 * back by name. TLoginDataBlock flattens its blocks into one array of seven values per account set
 * and reads such an array back.
 */
#include "ObjProc.h"

#include "uRecord.h"

#include <stdexcept>

// ---- TProcObj ----

TProcObj::TProcObj(IIdParamList* params)
    : Params(std::make_unique<TftParamList>())
{
    // Reads all groups (-1) through the list's string form.
    if (params)
        Params->SetParamsStr(params->GetParamsStr(-1), -1);
}

TProcObj::~TProcObj() = default;

bool TProcObj::Execute(IaAgent* agent, TftParamList* params)
{
    // An empty or missing list raises before any procedure runs.
    if (!params || params->Count() == 0)
        throw std::runtime_error(QStringLiteral("%1 参数没有被找到").arg(QStringLiteral("PROC_NAME")).toStdString());
    const QString name = params->ParamByName(QStringLiteral("PROC_NAME"))->GetAsString();
    try {
        // The procedure runs on the caller's connection, inside the caller's transaction, so a
        // rollback of the caller undoes it too.
        TftParamList inputs;
        // Index 0 is skipped; every later parameter goes in as a group-0 input with its value and
        // type.
        for (int i = 1; i < params->Count(); ++i) {
            const TftParam* src = params->GetParam(i);
            TftParam* p = inputs.ParamByName(src->Name, true, 0);
            p->Value = src->Value;
            p->DataType = src->DataType;
        }
        TStoredProc proc;
        proc.ProcName = name;
        proc.Params = &inputs;
        agent->ExecProcOle(&proc);
        // Every parameter the procedure saw, inputs included, is written back by name, adding any
        // that the caller's list lacks.
        for (int i = 0; i < inputs.Count(); ++i) {
            const TftParam* out = inputs.GetParam(i);
            params->ParamByName(out->Name, true, 0)->Value = out->Value;
        }
    } catch (const std::exception& e) {
        // The error text becomes the reply, and the exception still propagates.
        Message = OleVariant(QString::fromStdString(e.what()));
        throw;
    }
    SetMessage(QStringLiteral("执行") + name + QStringLiteral("成功"));
    return true;
}

bool TProcObj::ExecuteMsg(IaAgent* agent, TftParamList* params, OleVariant& msg)
{
    // Run passes Message itself as msg, so this clear also resets the reply before Execute runs.
    msg = OleVariant();
    const bool ok = Execute(agent, params);
    msg = OleVariant(GetMessageStr());
    return ok;
}

QString TProcObj::GetMessageStr() const
{
    // Anything but text, an empty reply included, reads as the word null; GetMessageText gives an
    // empty string instead.
    return Message.IsText() ? Message.ToString() : QStringLiteral("null");
}

bool TProcObj::Run(IaAgent* agent, bool withMessage)
{
    Message = OleVariant();
    if (withMessage)
        return ExecuteMsg(agent, Params.get(), Message);
    return Execute(agent, Params.get());
}

QString TProcObj::GetMessageText() const
{
    return Message.IsText() ? Message.ToString() : QString();
}

// ---- TLoginDataBlock ----

const TLoginBlock& TLoginDataBlock::At(int index) const
{
    if (index < 0 || index >= GetCount())
        throw std::out_of_range(QStringLiteral("帐套序号越界（%1）").arg(index).toStdString());
    return *m_items[static_cast<size_t>(index)];
}

OleVariant TLoginDataBlock::ToVariant() const
{
    // Seven slots per account set: three sets take indexes 0 to 20.
    OleVariant a = OleVariant::Array(0, GetCount() * 7 - 1);
    for (int i = 0; i < GetCount(); ++i) {
        const TLoginBlock& b = At(i);
        const int k = i * 7;
        a.SetAt(k, OleVariant(b.Value1));
        a.SetAt(k + 1, OleVariant(b.Name));
        a.SetAt(k + 2, OleVariant(b.ConnStr));
        a.SetAt(k + 3, OleVariant(b.Text4));
        a.SetAt(k + 4, OleVariant(b.Value5));
        a.SetAt(k + 5, OleVariant(b.DbId));
        a.SetAt(k + 6, OleVariant(b.Value7));
    }
    return a;
}

void TLoginDataBlock::FromVariant(const OleVariant& data, TLoginDataBlock& out)
{
    // out is emptied first, so a value that is not a one-dimensional array leaves it empty.
    out.Clear();
    if (!data.IsArray() || data.DimCount() != 1)
        return;
    const int low = data.LowBound();
    // Only whole groups of seven are read: 15 elements give two sets and the last element is
    // ignored. Indexes start from the array's own low bound.
    const int count = data.ElementCount() / 7;
    for (int i = 0; i < count; ++i) {
        auto* b = new TLoginBlock;
        const int k = low + i * 7;
        b->Value1 = data.At(k).ToInt();
        b->Name = data.At(k + 1).ToString();
        b->ConnStr = data.At(k + 2).ToString();
        b->Text4 = data.At(k + 3).ToString();
        b->Value5 = data.At(k + 4).ToInt();
        b->DbId = data.At(k + 5).ToInt();
        b->Value7 = data.At(k + 6).ToInt();
        out.Add(b);
    }
}
