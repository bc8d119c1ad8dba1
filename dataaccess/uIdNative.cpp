/*
 * Runs data access and registered business objects in this process on top of one TADOTransact,
 * which is created lazily and reached through Inner(). Class-name calls build the object with
 * MakeObject, run its hooks, and open its converted SELECT through OpenPacked, which packs a
 * temporary set into a packet with TDBProvider. Updates hand a delta to a TDBProvider bound to a
 * freshly opened source set, or to none for objects that update by SQL. OleVariant calls carry a
 * format number in the array's lowest element, followed by SQL texts, packets or deltas. The
 * multi-part updates run in one transaction on Inner that any exception rolls back.
 */
#include "uIdNative.h"

#include "ClientDataSet.h"
#include "uClassRegistry.h"
#include "uDBProvider.h"
#include "uIdComm.h"

#include <stdexcept>

namespace {
// Every failure here is a std::runtime_error with the text as UTF-8, so callers see one exception
// kind whatever the message.
[[noreturn]] void Fail(const QString& text)
{
    throw std::runtime_error(text.toStdString());
}

[[noreturn]] void InvalidPacket()
{
    throw std::runtime_error("Invalid data packet");
}

// Only client data sets are accepted; another data set kind, or null, ends in an exception rather
// than a null return.
TClientDataSet* ClientSet(TAbstractDataSet* dataSet)
{
    auto* cds = dynamic_cast<TClientDataSet*>(dataSet);
    if (!cds)
        Fail(QStringLiteral("不支持数据集类型"));
    return cds;
}

// The payload format of an array's lowest element; format 0 does not exist on this platform.
int FormatOf(const OleVariant& data)
{
    // The format plus at least one more element are required; e.g. bounds 0..1 pass, and a
    // single-element array is refused.
    if (!data.IsArray() || data.DimCount() != 1 || data.ElementCount() < 2)
        InvalidPacket();
    const OleVariant f = data.At(data.LowBound());
    if (!f.IsNumber())
        InvalidPacket();
    const int format = f.ToInt();
    // The recordset format gets its own refusal text through DLLException; any other number but
    // the data packet format is an invalid packet.
    if (format == pfRecordset)
        throw DLLException(RecordsetFormatRefusal());
    if (format != pfDataPacket)
        InvalidPacket();
    return format;
}

TDelta DeltaOf(const OleVariant& element)
{
    if (!element.IsArray() || element.ArrayData()->ElemType != varByte)
        InvalidPacket();
    return TDelta::FromBytes(element.ToBytes());
}
} // namespace

TIdNative::TIdNative() = default;

TIdNative::~TIdNative()
{
    // Disconnects only if Inner was ever called; calling Inner here would build a transact object
    // just to close it.
    if (m_inner) {
        try {
            m_inner->DisConnect();
        } catch (...) {
            // Closing a connection that is already gone is no failure worth reporting at exit.
        }
    }
}

TADOTransact* TIdNative::Inner()
{
    if (!m_inner)
        m_inner = std::make_unique<TADOTransact>();
    return m_inner.get();
}

QString TIdNative::GetConnectionString() const
{
    return m_inner ? m_inner->GetConnectionString() : QString();
}

// Works on a copy, since TextToServer takes its argument by reference; the caller's text stays as
// it was.
QString TIdNative::ToServer(const QString& sql)
{
    QString text = sql;
    m_converter.TextToServer(text);
    return text;
}

std::unique_ptr<TIdObjectFactory> TIdNative::MakeObject(const QString& className, IIdParamList* params)
{
    auto object = TClassRegistry::MakeObject(className);
    if (!object)
        Fail(QStringLiteral("%1 对象没有被注册").arg(className));
    // The database kind is set before the parameters and InitObject run.
    object->DbType = Inner()->DbType();
    if (params)
        object->Params->SetParamsStr(params->GetParamsStr(0), -1);
    object->InitObject();
    // Child i takes parameter group i + 1; e.g. with two children the object gets group 0 and the
    // children groups 1 and 2.
    if (object->IsCombination && params)
        for (int i = 0; i < object->GetChildCount(); ++i)
            object->GetChild(i)->Params->SetParamsStr(params->GetParamsStr(i + 1), -1);
    return object;
}

OleVariant TIdNative::OpenPacked(TClientDataSet& temp, const QString& select, IIdParamList* params)
{
    // Closing first lets one temporary set serve several SELECTs in a row, as the combination open
    // does.
    temp.Close();
    temp.SetCommandText(ToServer(select));
    Inner()->Open(&temp, params);
    temp.First();
    TDBProvider provider(&temp, Inner(), &m_converter);
    OleVariant packet;
    provider.BuildPacket(-1, packet);
    return packet;
}

int TIdNative::Open(TAbstractDataSet* dataSet, IIdParamList* params)
{
    TClientDataSet* cds = ClientSet(dataSet);
    // With matching scripts the set opens directly and the inner result is returned; otherwise the
    // rows come through a converted SELECT and a packet, and the result is 0.
    if (m_converter.GetClientScript() == m_converter.GetServerScript())
        return Inner()->Open(cds, params);
    TClientDataSet temp;
    const OleVariant packet = OpenPacked(temp, cds->CommandText(), params);
    cds->SetData(TDataPacket::FromBytes(packet.ToBytes()));
    return 0;
}

int TIdNative::Open(TAbstractDataSet* dataSet, const QString& className, IIdParamList* params)
{
    TClientDataSet* cds = ClientSet(dataSet);
    auto object = MakeObject(className, params);
    // A non-zero hook result refuses the open before any SQL runs.
    if (object->Intf()->BeforeOpenRecord(Inner()) != 0)
        Fail(HookRefusal(className + QStringLiteral(".BeforeOpenRecord")));
    cds->SetCommandText(object->CommandText);
    return Open(cds, object->Params.get());
}

int TIdNative::Open(OleVariant& data, const QString& className, IIdParamList* params)
{
    qint32 format = 0;
    qint32 count = 0;
    HexVariantToInts(data, format, count);
    if (format == pfRecordset)
        throw DLLException(RecordsetFormatRefusal());
    auto object = MakeObject(className, params);
    const auto refuse = [&] { Fail(HookRefusal(className + QStringLiteral(".BeforeOpenRecord"))); };
    TClientDataSet temp;
    if (!object->IsCombination) {
        if (object->Intf()->BeforeOpenRecord(Inner()) != 0)
            refuse();
        data = OpenPacked(temp, object->CommandText, object->Params.get());
        return 0;
    }
    // The client's layout must match; e.g. an object with two children needs count 3: element 1
    // for the object, 2 and 3 for the children.
    if (object->GetChildCount() + 1 != count)
        Fail(QStringLiteral("客户端跟服务端组合类型不一至"));
    OleVariant result = OleVariant::Array(1, count);
    if (object->Intf()->BeforeOpenRecord(Inner()) != 0)
        refuse();
    result.SetAt(1, OpenPacked(temp, object->CommandText, object->Params.get()));
    if (object->GetChildCount() > 0) {
        // The header row gives the children the values their SELECTs refer to.
        if (temp.RecordCount() > 0) {
            // The last header row supplies the field values; this has to happen before a child's
            // OpenPacked closes and reopens temp.
            temp.Last();
            object->LoadFromDataSet(temp, true);
        } else {
            object->BuildFields(temp);
        }
    }
    for (int i = 0; i < object->GetChildCount(); ++i) {
        TIdObjectFactory* child = object->GetChild(i);
        // Each child's hook runs just before its own SELECT; a refusal throws while data is still
        // unchanged, as it is only assigned at the end.
        if (child->Intf()->BeforeOpenRecord(Inner()) != 0)
            refuse();
        for (const QString& name : SqlReferences(child->CommandText))
            child->Params->ParamByName(name, true, 0)->SetValue(object->GetFieldValue(name));
        result.SetAt(i + 2, OpenPacked(temp, child->CommandText, child->Params.get()));
    }
    data = result;
    return 0;
}

int TIdNative::Open(OleVariant& data)
{
    FormatOf(data);
    const int low = data.LowBound();
    // data holds the format and then n SELECT texts; e.g. [format, sqlA, sqlB] with low bound 0
    // gives n = 2, and result bounds 0..1 with sqlA's packet at 0.
    const int n = data.ElementCount() - 1;
    OleVariant result = OleVariant::Array(0, n - 1);
    TClientDataSet temp;
    for (int k = 0; k < n; ++k)
        result.SetAt(k, OpenPacked(temp, data.At(low + 1 + k).ToString(), nullptr));
    data = result;
    return 0;
}

void TIdNative::ApplyChanges(TClientDataSet& changed, TClientDataSet* source, TIdObjectFactory& object)
{
    changed.CheckBrowseMode();
    if (changed.ChangeCount() == 0)
        return;
    TDBProvider provider(source, Inner(), &m_converter);
    provider.ObjectFactory = object.Intf();
    provider.ApplyDelta(changed.Delta());
    // Only after the whole apply succeeded: a failure leaves the change log as it was.
    changed.MergeChangeLog();
}

int TIdNative::UpdateBatch(TAbstractDataSet* dataSet, IIdParamList* params)
{
    auto* cds = dynamic_cast<TClientDataSet*>(dataSet);
    // A missing, closed or unchanged client set is no error: nothing is sent and 0 is returned.
    if (!cds || !cds->Active())
        return 0;
    cds->CheckBrowseMode();
    if (cds->ChangeCount() == 0)
        return 0;
    TClientDataSet source;
    source.SetCommandText(ToServer(cds->CommandText()));
    Inner()->Open(&source, params);
    TSingleObj object;
    object.Create();
    if (params)
        object.Params->SetParamsStr(params->GetParamsStr(-1), -1);
    ApplyChanges(*cds, &source, object);
    return 0;
}

int TIdNative::UpdateBatch(TAbstractDataSet* dataSet, const QString& className, IIdParamList* params)
{
    auto* cds = dynamic_cast<TClientDataSet*>(dataSet);
    if (!cds) {
        // Writing a plain data set's rows by class name would bypass the object's hooks and SQL.
        auto* plain = dynamic_cast<TDataSet*>(dataSet);
        if (plain && plain->ChangeCount() > 0)
            Fail(QStringLiteral("按业务对象%1保存数据只支持客户数据集").arg(className));
        return 0;
    }
    if (!cds->Active())
        return 0;
    cds->CheckBrowseMode();
    if (cds->ChangeCount() == 0)
        return 0;
    auto object = MakeObject(className, params);
    TClientDataSet source;
    // Objects that update by SQL get no source set, so no SELECT runs for them and the provider
    // gets null.
    if (!object->UpdateBySQL) {
        source.SetCommandText(ToServer(object->CommandText));
        Inner()->Open(&source, object->Params.get());
    }
    ApplyChanges(*cds, object->UpdateBySQL ? nullptr : &source, *object);
    return 0;
}

void TIdNative::ApplyElement(TIdObjectFactory& object, const OleVariant& element, bool batchHooksRun)
{
    // An empty element means that part has no changes and leaves the database untouched.
    if (element.IsEmpty())
        return;
    const TDelta delta = DeltaOf(element);
    TClientDataSet source;
    if (!object.UpdateBySQL) {
        source.SetCommandText(ToServer(object.CommandText));
        Inner()->Open(&source, object.Params.get());
    }
    TDBProvider provider(object.UpdateBySQL ? nullptr : &source, Inner(), &m_converter);
    provider.ObjectFactory = object.Intf();
    // Passed through as given: true from the combination update, which runs the batch hooks
    // itself, false otherwise.
    provider.BatchHooksRun = batchHooksRun;
    provider.ApplyDelta(delta);
}

int TIdNative::UpdateBatch(OleVariant& data, const QString& className, IIdParamList* params)
{
    FormatOf(data);
    const int low = data.LowBound();
    auto object = MakeObject(className, params);
    if (!object->IsCombination) {
        ApplyElement(*object, data.At(low + 1), false);
        return 0;
    }
    // The elements after the format must match the members; e.g. two children need 4 elements in
    // data.
    if (object->GetChildCount() + 1 != data.ElementCount() - 1)
        Fail(QStringLiteral("客户端跟服务端组合类型不一至"));
    IaAgent* inner = Inner();
    inner->BeginTrans();
    // Every member's BeforeUpdateBatch runs, then every delta, then every AfterUpdateBatch; a
    // refusing hook or any exception rolls all of it back and rethrows.
    try {
        std::vector<TIdObjectFactory*> members{object.get()};
        for (int i = 0; i < object->GetChildCount(); ++i)
            members.push_back(object->GetChild(i));
        for (TIdObjectFactory* m : members)
            if (m->Intf()->BeforeUpdateBatch(inner) != 0)
                Fail(HookRefusal(QStringLiteral("BeforeUpdateBatch")));
        for (size_t k = 0; k < members.size(); ++k)
            ApplyElement(*members[k], data.At(low + 1 + static_cast<int>(k)), true);
        for (TIdObjectFactory* m : members)
            if (m->Intf()->AfterUpdateBatch(inner) != 0)
                Fail(HookRefusal(QStringLiteral("AfterUpdateBatch")));
        inner->CommitTrans();
    } catch (...) {
        inner->RollbackTrans();
        throw;
    }
    return 0;
}

int TIdNative::UpdateBatch(OleVariant& data)
{
    FormatOf(data);
    const int low = data.LowBound();
    // The format, n SELECT texts, then n deltas; e.g. 5 elements give n = 2, texts at low + 1 and
    // low + 2, deltas at low + 3 and low + 4.
    const int n = (data.ElementCount() - 1) / 2;
    IaAgent* inner = Inner();
    inner->BeginTrans();
    try {
        for (int k = 0; k < n; ++k) {
            const OleVariant element = data.At(low + 1 + n + k);
            // A part without a delta skips its SELECT as well.
            if (element.IsEmpty())
                continue;
            TClientDataSet source;
            source.SetCommandText(ToServer(data.At(low + 1 + k).ToString()));
            Inner()->Open(&source, nullptr);
            TSingleObj object;
            object.CreateFromDataSet(source);
            TDBProvider provider(&source, inner, &m_converter);
            provider.ObjectFactory = object.Intf();
            provider.ApplyDelta(DeltaOf(element));
        }
        inner->CommitTrans();
    } catch (...) {
        inner->RollbackTrans();
        throw;
    }
    return 0;
}

int TIdNative::Synchronize(TAbstractDataSet*, const QString& className, IIdParamList*)
{
    // No class of this system is a synchronisation object; a registered name is still refused clearly.
    if (!TClassRegistry::IsRegistered(className))
        Fail(QStringLiteral("%1 对象没有被注册").arg(className));
    throw DLLException(QStringLiteral("%1 不是同步对象").arg(className));
}

int TIdNative::ExecSQL(const QString& commandText, IIdParamList* params)
{
    return Inner()->ExecSQL(ToServer(commandText), params);
}

int TIdNative::ExecProcMsg(const QString& className, IIdParamList* params, OleVariant& msg)
{
    // Cleared first, so a failure leaves msg empty; it gets the procedure's message only after a
    // successful run.
    msg = OleVariant();
    std::unique_ptr<TProcObj> proc = TClassRegistry::MakeProc(className, params);
    // A registry miss falls back to the base TProcObj only when that very name was asked for.
    if (!proc) {
        if (className != QLatin1String("TProcObj"))
            Fail(QStringLiteral("%1 对象没有被注册").arg(className));
        proc = std::make_unique<TProcObj>(params);
    }
    if (!proc->Run(Inner(), true)) {
        const QString text = proc->GetMessage().IsEmptyOrNull() ? QString() : proc->GetMessage().ToString().trimmed();
        Fail(text.isEmpty() ? QStringLiteral("未定义的错误类型") : text);
    }
    msg = proc->GetMessage();
    return 0;
}
