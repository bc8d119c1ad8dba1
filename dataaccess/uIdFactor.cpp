/*
 * Routes database requests to one agent, chosen and started by SetConnStr, which must run before
 * any other request. PROVIDER= picks the in-process TIdNative (mode 1), ADOHOST= picks the socket
 * agent built by a process-wide maker (mode 2), and MTSHOST= or any other text throws. Every
 * request goes through CheckReady, which needs an agent and, while m_inTrans is set, a live
 * connection. BeginTrans sets that flag; CommitTrans, RollbackTrans and Connect clear it. The
 * combination calls send a master data set and its children in one request, with parameter group 0
 * for the master and group i+1 for child i.
 */
#include "uIdFactor.h"

#include "ClientDataSet.h"
#include "EncDec.h"
#include "uDBSetup.h"
#include "uIdComm.h"
#include "uIdNative.h"

#include <QCoreApplication>

#include <stdexcept>

namespace {
// A function-local static exists before first use whatever the static initialisation order, and it
// stays empty until SetSocketAgentMaker is called, which makes mode 2 fail.
TIdFactor::TSocketAgentMaker& SocketMaker()
{
    static TIdFactor::TSocketAgentMaker maker;
    return maker;
}

// Every refusal in this file is a std::runtime_error carrying the text as UTF-8.
[[noreturn]] void Fail(const QString& text)
{
    throw std::runtime_error(text.toStdString());
}

// Null when DataSet is null or is not a TClientDataSet.
TClientDataSet* ClientSetOf(TIdObjectFactory* obj)
{
    return dynamic_cast<TClientDataSet*>(obj->DataSet);
}

// The group-0 parameters of a list, read into another list's group.
void CopyGroup(const TftParamList& from, int fromGroup, TftParamList& to, int toGroup)
{
    to.SetParamsStr(from.GetParamsStr(fromGroup), toGroup);
}
} // namespace

TIdFactor::TIdFactor() = default;

TIdFactor::~TIdFactor()
{
    // A destructor is implicitly noexcept, so an exception thrown by the agent's DisConnect must
    // be caught here.
    try {
        Release();
    } catch (...) {
        // A connection that is already gone does not stop the program from ending.
    }
}

void TIdFactor::SetSocketAgentMaker(TSocketAgentMaker maker)
{
    SocketMaker() = std::move(maker);
}

bool TIdFactor::FindKey(const QString& text, const QString& key, QString& value, bool untilEnd)
{
    // The key may match anywhere, even inside a longer key. Example: "ADOHOST=srv;PORT=1" with key
    // "ADOHOST=" gives at 0, start 8, semi 11, value "srv". With no ";" after the key and untilEnd
    // false, the value is empty but the result is still true.
    const int at = text.indexOf(key, 0, Qt::CaseInsensitive);
    if (at < 0) {
        value.clear();
        return false;
    }
    const int start = at + key.size();
    const int semi = text.indexOf(u';', start);
    value = semi < 0 ? (untilEnd ? text.mid(start) : QString()) : text.mid(start, semi - start);
    return true;
}

void TIdFactor::Release()
{
    if (m_agent) {
        // The agent is moved out before DisConnect, so m_agent is already null if that call
        // throws, and a later Release does nothing.
        std::unique_ptr<IaAgent> agent = std::move(m_agent);
        agent->DisConnect();
    }
}

void TIdFactor::SetConnStr(const QString& text)
{
    QString value;
    // When the text has no SERVERGUID= key, the ServerGuid from an earlier call or set by the
    // caller is kept.
    if (FindKey(text, QStringLiteral("SERVERGUID="), value))
        ServerGuid = value;
    // The state is cleared before the agent is chosen, so a string that fails leaves no agent and
    // an empty ConnStr, and CheckReady then refuses.
    m_connStr.clear();
    Release();
    m_inTrans = false;

    // The keys are tested in order, so PROVIDER= wins over ADOHOST=, and ADOHOST= wins over
    // MTSHOST=.
    const bool hasProvider = text.contains(QLatin1String("PROVIDER="), Qt::CaseInsensitive);
    const bool hasHost = text.contains(QLatin1String("ADOHOST="), Qt::CaseInsensitive);
    const bool hasMts = text.contains(QLatin1String("MTSHOST="), Qt::CaseInsensitive);
    if (hasProvider) {
        const QStringList args = QCoreApplication::instance() ? QCoreApplication::arguments() : QStringList();
        // The program name is skipped. A four-character switch such as "-COM" or "/com" is refused
        // only when ServerGuid is not empty.
        for (const QString& a : args.mid(1))
            if (a.size() == 4 && a.mid(1).compare(QLatin1String("COM"), Qt::CaseInsensitive) == 0
                && QStringLiteral("-/\\").contains(a[0]) && !ServerGuid.isEmpty())
                Fail(QStringLiteral("本系统不支持COM方式的应用服务器，请去掉命令行中的COM开关"));
        m_mode = 1;
        m_agent = std::make_unique<TIdNative>();
        m_agent->Initialize(text);
    } else if (hasHost) {
        m_mode = 2;
        if (!SocketMaker())
            Fail(QStringLiteral("本程序没有包含应用服务器的连接方式"));
        m_agent = SocketMaker()(this);
        // Example: text "ADOHOST=srv" with ServerGuid "G" and SerialNumber "S" gives
        // "SERVERGUID=G;ADOHOST=srv;SERIALNUMBER=S".
        QString init = text;
        if (!text.contains(QLatin1String("SERVERGUID="), Qt::CaseInsensitive))
            init = QStringLiteral("SERVERGUID=") + ServerGuid + u';' + init;
        init += QStringLiteral(";SERIALNUMBER=") + SerialNumber;
        m_agent->Initialize(init);
    } else if (hasMts) {
        m_mode = 3;
        Fail(QStringLiteral("本系统不支持COM+方式的应用服务器"));
    } else {
        Fail(text + QStringLiteral("无效连接字符串，请参阅相关说明文档"));
    }
    // The text is kept only after the agent's Initialize returned without throwing.
    m_connStr = text;
    // untilEnd lets the last key be read without a trailing ";". " 5 " logs into database 5, while
    // -1 or text that is not a number skips the connect and the login.
    if (FindKey(text, QStringLiteral("ADOCONNECTID="), value, true)) {
        bool ok = false;
        const int id = value.trimmed().toInt(&ok);
        if (ok && id != -1) {
            Connect();
            DbLogin(id);
        }
    }
}

void TIdFactor::CheckReady()
{
    if (!m_agent)
        Fail(QStringLiteral("无效连接字符串:%1").arg(m_connStr));
    // The connection is checked only inside a transaction; outside one, a dropped link is left to
    // the agent's own call.
    if (m_inTrans && !m_agent->Connected())
        Fail(QStringLiteral("程序已经断开跟服务器连接,请检查网络是否正常或人为中断"));
}

int TIdFactor::Connect()
{
    if (!m_agent)
        Fail(QStringLiteral("无效连接字符串:%1").arg(m_connStr));
    // The hooks run only in mode 1, and OnConnectAfter is skipped if the agent's Connect throws.
    if (m_mode == 1 && OnConnectBefore)
        OnConnectBefore(this);
    const int r = m_agent->Connect();
    if (m_mode == 1 && OnConnectAfter)
        OnConnectAfter(this);
    // A fresh connection is never taken to be inside the earlier transaction.
    m_inTrans = false;
    return r;
}

int TIdFactor::DisConnect()
{
    return m_agent ? m_agent->DisConnect() : -1;
}

bool TIdFactor::Connected()
{
    return m_agent && m_agent->Connected();
}

void TIdFactor::SetIDConnected(bool on)
{
    if (on)
        Connect();
    else
        DisConnect();
}

int TIdFactor::DbLogin(int dbId)
{
    CheckReady();
    const int r = m_agent->DbLogin(dbId);
    // ConnectId is recorded whatever result code the agent returned; only an exception skips it.
    ConnectId = dbId;
    return r;
}

int TIdFactor::BeginTrans()
{
    CheckReady();
    const int r = m_agent->BeginTrans();
    // The flag follows the call whatever code it returns, so CheckReady starts demanding a
    // connection even after a refused BeginTrans.
    m_inTrans = true;
    return r;
}

int TIdFactor::CommitTrans()
{
    CheckReady();
    const int r = m_agent->CommitTrans();
    m_inTrans = false;
    return r;
}

int TIdFactor::RollbackTrans()
{
    CheckReady();
    const int r = m_agent->RollbackTrans();
    m_inTrans = false;
    return r;
}

int TIdFactor::DbType()
{
    CheckReady();
    return m_agent->DbType();
}

int TIdFactor::UserLogin(const QString& userId, const QString& userName)
{
    CheckReady();
    return m_agent->UserLogin(userId, userName);
}

int TIdFactor::ExecSQL(const QString& commandText, IIdParamList* params)
{
    CheckReady();
    return m_agent->ExecSQL(commandText, params);
}

int TIdFactor::ExecProc(const QString& className, TftParamList* params, QString& msg)
{
    CheckReady();
    OleVariant reply;
    const int r = m_agent->ExecProcMsg(className, params, reply);
    // A null or empty reply leaves msg empty.
    msg = reply.IsEmptyOrNull() ? QString() : reply.ToString();
    return r;
}

int TIdFactor::OpenDataSet(TAbstractDataSet* dataSet, IIdParamList* params)
{
    CheckReady();
    return m_agent->Open(dataSet, params);
}

int TIdFactor::OpenObject(TAbstractDataSet* dataSet, const QString& className, TftParamList* params)
{
    CheckReady();
    return m_agent->Open(dataSet, className, params);
}

void TIdFactor::CheckCombination(TIdObjectFactory* obj)
{
    // The master is checked before the children, and the first member that fails throws before
    // anything is sent.
    if (!obj->DataSet)
        Fail(QStringLiteral("%1对象的DataSet属性不能为nil").arg(obj->ClassName()));
    if (!ClientSetOf(obj))
        Fail(QStringLiteral("不支持数据集类型"));
    for (int i = 0; i < obj->GetChildCount(); ++i) {
        TIdObjectFactory* child = obj->GetChild(i);
        if (!child->DataSet)
            Fail(QStringLiteral("%1对象的DataSet属性不能为nil").arg(child->ClassName()));
        if (!ClientSetOf(child))
            Fail(QStringLiteral("%1 不支持的DataSet类型组合").arg(child->ClassName()));
    }
}

int TIdFactor::OpenCombination(TIdObjectFactory* obj, const QString& className)
{
    CheckReady();
    CheckCombination(obj);
    TftParamList params;
    // Only group 0 of each member's own list is sent. With two children the request holds groups
    // 0, 1 and 2.
    CopyGroup(*obj->Params, 0, params, 0);
    for (int i = 0; i < obj->GetChildCount(); ++i)
        CopyGroup(*obj->GetChild(i)->Params, 0, params, i + 1);
    // The request value carries the format and the member count. On success it must come back as
    // an array with at least that many elements.
    OleVariant data = IntsToHexVariant(pfDataPacket, obj->GetChildCount() + 1);
    const int r = m_agent->Open(data, className, &params);
    // A non-zero code is returned with every data set left unchanged.
    if (r != 0)
        return r;
    if (!data.IsArray() || data.ElementCount() < obj->GetChildCount() + 1)
        Fail(QStringLiteral("Invalid data packet"));
    // Elements are counted from LowBound, so the reply array need not start at 0.
    const int low = data.LowBound();
    // Decode every packet before filling any set, so a bad one leaves the form's sets as they were.
    std::vector<TDataPacket> packets;
    for (int i = 0; i <= obj->GetChildCount(); ++i)
        packets.push_back(TDataPacket::FromBytes(data.At(low + i).ToBytes()));
    ClientSetOf(obj)->SetData(std::move(packets[0]));
    for (int i = 0; i < obj->GetChildCount(); ++i)
        ClientSetOf(obj->GetChild(i))->SetData(std::move(packets[static_cast<size_t>(i) + 1]));
    return 0;
}

int TIdFactor::UpdateDataSet(TAbstractDataSet* dataSet)
{
    CheckReady();
    // For a TDataSet, a pending edit is posted before the batch is sent.
    if (auto* ds = dynamic_cast<TDataSet*>(dataSet))
        ds->CheckBrowseMode();
    return m_agent->UpdateBatch(dataSet, nullptr);
}

int TIdFactor::UpdateObject(TAbstractDataSet* dataSet, const QString& className, TftParamList* params)
{
    CheckReady();
    if (auto* ds = dynamic_cast<TDataSet*>(dataSet))
        ds->CheckBrowseMode();
    return m_agent->UpdateBatch(dataSet, className, params);
}

int TIdFactor::UpdateCombination(TIdObjectFactory* obj, const QString& className)
{
    CheckReady();
    CheckCombination(obj);
    std::vector<TClientDataSet*> sets{ClientSetOf(obj)};
    for (int i = 0; i < obj->GetChildCount(); ++i)
        sets.push_back(ClientSetOf(obj->GetChild(i)));
    TftParamList params;
    // Every group of a member's own list becomes that member's group in the request.
    auto copyAll = [&params](const TftParamList& from, int toGroup) {
        for (int k = 0; k < from.Count(); ++k) {
            const TftParam* p = from.GetParam(k);
            TftParam* q = params.ParamByName(p->Name, true, toGroup);
            q->Value = p->Value;
            q->DataType = p->DataType;
        }
    };
    copyAll(*obj->Params, 0);
    for (int i = 0; i < obj->GetChildCount(); ++i)
        copyAll(*obj->GetChild(i)->Params, i + 1);
    // Slot 0 holds the format and slot i+1 holds the delta of set i. A set with no changes leaves
    // its slot unset; a master with two children uses slots 0 to 3.
    OleVariant data = OleVariant::Array(0, static_cast<qint32>(sets.size()));
    data.SetAt(0, OleVariant(qint32(pfDataPacket)));
    for (size_t i = 0; i < sets.size(); ++i) {
        sets[i]->CheckBrowseMode();
        if (sets[i]->ChangeCount() > 0)
            data.SetAt(static_cast<int>(i) + 1, OleVariant::Bytes(sets[i]->Delta().ToBytes()));
    }
    const int r = m_agent->UpdateBatch(data, className, &params);
    // Change logs are merged only when the agent returns 0, so after a failure the pending changes
    // stay for another try.
    if (r == 0)
        for (TClientDataSet* s : sets)
            s->MergeChangeLog();
    return r;
}

std::unique_ptr<TLoginDataBlock> TIdFactor::GetLoginDataBlock()
{
    CheckReady();
    auto block = std::make_unique<TLoginDataBlock>();
    if (m_mode == 2) {
        // A null block from the agent gives an empty result.
        if (IIdLoginDataBlock* remote = m_agent->GetLoginDataBlock())
            for (int i = 0; i < remote->GetCount(); ++i)
                block->Add(
                    new TLoginBlock{1, remote->GetName(i), remote->GetConnStr(i), {}, -1, remote->GetDbId(i), -1});
        return block;
    }
    // In-process, each account-set key under ServerGuid supplies the Name and Connstr settings,
    // and the key itself gives the number.
    for (const QString& key : AccountSetKeys(ServerGuid)) {
        QString name, connStr;
        ReadSetting(ServerGuid, QStringLiteral("Name"), name, key);
        ReadSetting(ServerGuid, QStringLiteral("Connstr"), connStr, key);
        block->Add(new TLoginBlock{1, name, connStr, {}, -1, AccountSetNumber(key), -1});
    }
    return block;
}
