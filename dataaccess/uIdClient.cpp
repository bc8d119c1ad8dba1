/*
 * Turns each agent operation into a numbered dispatch call on an application server, and serves
 * the calls the server makes back through TDoInvokeClientDispatch. Initialize stores the link
 * settings from a key=value string. Connect opens one transport thread through OpenLink and then
 * logs in with dispatch 22. Each operation runs EnsureConnected, then Call, which hands the call
 * to the interpreter. Deliver sends packets through the thread and waits for the answer under
 * m_lock while m_inFlight counts the wait. Server calls that arrive meanwhile stay queued in the
 * thread until ServePendingCalls, posted through TPump onto the client's event loop, runs them
 * once no call is waiting; m_transDepth and m_transLost make a link lost inside a transaction
 * surface as a failure.
 */
#include "uIdClient.h"

#include "ClientDataSet.h"
#include "uDBSetup.h"
#include "uIdComm.h"
#include "uIdFactor.h"

#include <QCoreApplication>
#include <QHash>
#include <QObject>

#include <stdexcept>

namespace {
// Raised when the link ends while a call waits for its answer, or when a transaction was open as
// the link ended.
const QString LinkLost = QStringLiteral("程序已经断开跟服务器连接,请检查网络是否正常或人为中断");
const QString NoSocket = QStringLiteral(" 无效的 Socket 连接");
// ThreadFailed compares failure texts with this exact string and treats a match as a link failure.
// Deliver builds its own lost-link result with it.
const QString ReadError = QStringLiteral("Error reading from socket");

// Every failure in this file leaves as std::runtime_error carrying the text, so callers catching
// std::exception receive it.
[[noreturn]] void Fail(const QString& text)
{
    throw std::runtime_error(text.toStdString());
}

[[noreturn]] void InvalidPacket()
{
    Fail(QStringLiteral("Invalid data packet"));
}

// A missing parameter list becomes an empty text, so the call keeps its fixed count of arguments.
QString ParamsText(IIdParamList* params)
{
    return params ? params->GetParamsStr(-1) : QString();
}

OleVariant Text(const QString& text)
{
    return OleVariant(text);
}

// A statement or query by text that has parameters carries them as one more text argument; without
// parameters the call is exactly the plain one. Dropping them would run a different statement.
void AppendParams(TDispParams& call, IIdParamList* params)
{
    if (params && params->GetCount() > 0)
        call.Args.append(TIdArgument::Val(OleVariant(params->GetParamsStr(-1))));
}

// Keeps the bit pattern as an unsigned value: -1 goes out as 4294967295 of type varLongWord.
OleVariant Unsigned(qint32 value)
{
    return OleVariant::OfType(varLongWord, qint64(quint32(value)));
}

// A reply value that must be a number: a peer that answers with anything else is refused.
qint32 NumberOf(const OleVariant& value)
{
    // Booleans are accepted along with numbers; a text or null reply raises Invalid data packet.
    if (!value.IsNumber() && value.BaseType() != varBoolean)
        InvalidPacket();
    return value.ToInt();
}

TDataPacket PacketOf(const OleVariant& value)
{
    // Only a one-dimensional byte array is taken as a data packet; a null, a text or a
    // two-dimensional array is refused before FromBytes sees it.
    if (!value.IsArray() || value.ArrayData()->ElemType != varByte || value.DimCount() != 1)
        InvalidPacket();
    return TDataPacket::FromBytes(value.ToBytes());
}

// Operations that fill or read a data packet need a TClientDataSet; any other data set fails
// before anything is sent.
TClientDataSet* ClientSet(TAbstractDataSet* dataSet)
{
    auto* cds = dynamic_cast<TClientDataSet*>(dataSet);
    if (!cds)
        Fail(QStringLiteral("不支持数据集类型"));
    return cds;
}

// A failure without a stored exception counts as a link failure; with one, only
// ESocketConnectionError does. Rethrowing and catching is how the stored exception's type is
// tested.
bool IsLinkFailure(const TIdTransportResult& failure)
{
    if (!failure.Error)
        return true;
    try {
        std::rethrow_exception(failure.Error);
    } catch (const ESocketConnectionError&) {
        return true;
    } catch (...) {
        return false;
    }
}
} // namespace

// ---------------------------------------------------------------------------------------------------
// TDoInvokeClientDispatch

qint32 TDoInvokeClientDispatch::InvokeCall(
    qint32 dispId, qint32 context, qint16 subCode, TDispParams& params, OleVariant* result, TExcepInfo& excep)
{
    // A std::exception from a handler is returned as IdDispException with its text in excep and is
    // not thrown to the caller.
    try {
        switch (dispId) {
        // The probe is answered with the text succ whether or not any handler is set.
        case 27:
            if (result)
                *result = Text(QStringLiteral("succ"));
            break;
        case 23: {
            if (m_client && m_client->OnGqqCallBack) {
                // Missing arguments read as empty variants, so a short call still fills the block
                // and never indexes past Args.
                const auto arg = [&params](
                                     int i) { return i < params.Args.size() ? params.Args[i].Value : OleVariant(); };
                TGqqDataBlock block;
                block.SetIntD(arg(0).ToInt());
                // Arguments 1, 2 and 3 go to TextA, TextC and TextB, the same order in which
                // GqqSendMessage sends them.
                block.SetTextA(arg(1).ToString());
                block.SetTextC(arg(2).ToString());
                block.SetTextB(arg(3).ToString());
                block.SetIntA(arg(4).ToInt());
                block.SetIntB(arg(5).ToInt());
                block.SetTextE(arg(6).ToString());
                block.SetIntE(arg(7).ToInt());
                block.SetTextD(arg(8).ToString());
                // The result variant carries the record's data in. Afterwards it is overwritten
                // with Null, so no data comes back from the handler.
                block.SetData(result ? *result : OleVariant());
                m_client->OnGqqCallBack(&block);
            }
            if (result)
                *result = OleVariant::Null();
            break;
        }
        default:
            // With no result pointer, the handler writes into a throwaway variant.
            if (m_client && m_client->OnCallEvent) {
                OleVariant ignored;
                m_client->OnCallEvent(context, dispId, result ? *result : ignored, subCode);
            }
            break;
        }
    } catch (const std::exception& e) {
        excep.Code = IdDispException;
        excep.Description = IdExceptionText(e);
        return IdDispException;
    }
    return 0;
}

QString TDoInvokeClientDispatch::UserName() const
{
    // The lock is needed because the names are set from the client's thread and read from the
    // serving thread.
    std::lock_guard guard(m_lock);
    return m_userName;
}

QString TDoInvokeClientDispatch::HostName() const
{
    std::lock_guard guard(m_lock);
    return m_hostName;
}

void TDoInvokeClientDispatch::SetUserName(const QString& name)
{
    std::lock_guard guard(m_lock);
    m_userName = name;
}

void TDoInvokeClientDispatch::SetHostName(const QString& name)
{
    std::lock_guard guard(m_lock);
    m_hostName = name;
}

// ---------------------------------------------------------------------------------------------------
// TIdClient

// Carries the transport thread's note "a server call is waiting" to the client's own thread through
// its event loop. The client clears it before it goes, under the lock, so a late note finds nobody.
struct TIdClient::TPump
{
    // Guards client and context, which the destructor clears while Post or the queued lambda may
    // be reading them.
    std::mutex lock;
    TIdClient* client = nullptr;
    std::unique_ptr<QObject> context; // lives in the client's thread

    // The weak pointer makes a notice for a destroyed client a no-op. The lambda checks client
    // again under the lock when it runs, because the client may have gone between posting and
    // running.
    static void Post(const std::weak_ptr<TPump>& weak)
    {
        auto pump = weak.lock();
        if (!pump)
            return;
        std::lock_guard guard(pump->lock);
        if (!pump->client || !pump->context)
            return;
        // QueuedConnection runs the lambda on context's thread, never on the transport thread. The
        // lock is released before ServePendingCalls, which can reach Call and post again;
        // otherwise that post would lock the same non-recursive mutex twice.
        QMetaObject::invokeMethod(
            pump->context.get(),
            [weak] {
                TIdClient* client = nullptr;
                if (auto p = weak.lock()) {
                    std::lock_guard g(p->lock);
                    client = p->client;
                }
                if (client)
                    client->ServePendingCalls();
            },
            Qt::QueuedConnection);
    }
};

// The interpreter's dispatch target is set here and cleared in the destructor. The pump is shared
// so that the transport thread's handlers can hold it weakly.
TIdClient::TIdClient()
    : m_interpreter(this)
    , m_dispatch(this)
    , m_pump(std::make_shared<TPump>())
    , m_linkEnded(std::make_shared<std::atomic<bool>>(false))
{
    m_pump->client = this;
    m_interpreter.SetDispatchTarget(&m_dispatch);
}

TIdClient::~TIdClient()
{
    {
        // Cleared before CloseLink, so a notice arriving while the thread shuts down posts nothing
        // and a notice already queued finds no client.
        std::lock_guard guard(m_pump->lock);
        m_pump->client = nullptr;
        m_pump->context.reset();
    }
    // Any exception from CloseLink is swallowed, because one escaping a destructor would end the
    // program.
    try {
        CloseLink();
    } catch (...) {
        // Nothing to report to at the end of the client's life.
    }
    m_interpreter.SetDispatchTarget(nullptr);
}

// Splits on semicolons into key=value pairs; keys are trimmed and upper-cased, and values are kept
// as written. For example, "adoHost=srv; AdoPort=211;ADOCONNECTID=0" gives host srv, port 211 and
// connect id 0. Pairs without = are skipped, and a later duplicate key replaces an earlier one.
int TIdClient::Initialize(const QString& connStr)
{
    QHash<QString, QString> keys;
    for (const QString& pair : connStr.split(u';')) {
        const int eq = pair.indexOf(u'=');
        if (eq < 0)
            continue;
        keys.insert(pair.left(eq).trimmed().toUpper(), pair.mid(eq + 1));
    }
    const auto invalid = [&connStr] { Fail(QStringLiteral("无效连接字符串:%1").arg(connStr)); };
    const QString guid = keys.value(QStringLiteral("SERVERGUID"));
    const QString host = keys.value(QStringLiteral("ADOHOST")).trimmed();
    if (host.isEmpty())
        invalid();
    bool ok = false;
    const int port = keys.value(QStringLiteral("ADOPORT")).trimmed().toInt(&ok);
    if (!ok)
        invalid();
    // An absent ADOCONNECTID gives an empty text, so toInt fails and the string is refused.
    const int connectId = keys.value(QStringLiteral("ADOCONNECTID")).trimmed().toInt(&ok);
    if (!ok)
        invalid();
    // When the string carries no password, it is read from the settings kept under the server
    // GUID.
    QString password = keys.value(QStringLiteral("SERIALNUMBER"));
    if (password.isEmpty()) {
        try {
            ReadSetting(guid, QStringLiteral("SerialNumber"), password);
        } catch (const std::exception&) {
            password.clear(); // no stored password: the server decides whether an empty one will do
        }
    }
    // The members change only after every check has passed, so a refused string leaves the earlier
    // settings as they were.
    m_serverGuid = guid;
    m_host = host;
    m_port = port;
    m_connectId = connectId;
    m_adoType = keys.value(QStringLiteral("ADOTYPE")) == QLatin1String("TRUE");
    m_serverPassword = password;
    return 0;
}

QString TIdClient::GetConnectionString() const
{
    // SERVERGUID and SERIALNUMBER are not written, so the password never appears in this text.
    return QStringLiteral("ADOHOST=%1;ADOPORT=%2;ADOTYPE=%3;ADOCONNECTID=%4")
        .arg(m_host)
        .arg(m_port)
        .arg(m_adoType ? QStringLiteral("True") : QStringLiteral("False"))
        .arg(m_connectId);
}

// ---- the link ----

ITransportPtr TIdClient::NewTransport()
{
    if (m_host.isEmpty())
        throw ESocketConnectionError(QStringLiteral("No address specified"));
    return std::make_shared<TIdSocketTransport>(m_host, m_port, QString(), m_options);
}

void TIdClient::OpenLink()
{
    // Any earlier thread is shut down first, so one client never runs two transport threads.
    CloseLink();
    ITransportPtr transport = NewTransport();
    {
        std::lock_guard guard(m_pump->lock);
        // The context object is made once, in the thread that first opens a link, and only when a
        // Qt application exists. Without it, Post does nothing and waiting server calls run only
        // when ServePendingCalls is called directly.
        if (!m_pump->context && QCoreApplication::instance())
            m_pump->context = std::make_unique<QObject>();
    }
    // Each link gets a fresh flag. The old thread's terminate handler holds the old flag, so a
    // late notice from it cannot mark the new link ended.
    m_linkEnded = std::make_shared<std::atomic<bool>>(false);
    m_transport = transport;
    m_thread = std::make_unique<TIdTransportThread>(transport);
    std::shared_ptr<std::atomic<bool>> ended = m_linkEnded;
    // The handlers capture only the shared flag and the weak pump, never this, so they stay valid
    // if the client is destroyed while the thread runs.
    m_thread->SetOnTerminate([ended] { *ended = true; });
    std::weak_ptr<TPump> pump = m_pump;
    m_thread->SetCallNotify([pump] { TPump::Post(pump); });
    m_thread->WaitStarted();
    // The database kind is unknown until LoginCall or DbType fills it in.
    m_dbKind = -1;
    TIdTransportResult first;
    // Only the first pending result after start-up is examined. trException there means the
    // connect was refused, and it is raised so that Connect fails.
    if (m_thread->PendingResults() > 0 && m_thread->TakeResult(first) && first.Code == trException) {
        // A refused connect is a failure of Connect, not a silent link-less client.
        CloseLink();
        if (first.Error)
            std::rethrow_exception(first.Error);
        Fail(first.ErrorText);
    }
}

void TIdClient::CloseLink()
{
    if (!m_thread)
        return;
    // The handlers are removed before Shutdown, so a thread ended on purpose neither sets the
    // ended flag nor posts a call notice. Shutdown is given 180000 ms.
    m_thread->SetOnTerminate(nullptr);
    m_thread->SetCallNotify(nullptr);
    m_thread->Shutdown(180000);
    m_thread.reset();
    m_transport.reset();
}

void TIdClient::ReapEndedLink()
{
    // The thread is kept while its terminate handler has not fired and it still runs.
    if (!m_thread || (!*m_linkEnded && m_thread->Running()))
        return;
    CloseLink();
    // A transaction open when the link ended is marked lost, so the next operation reports it
    // rather than carrying on.
    if (m_transDepth > 0) {
        m_transDepth = 0;
        m_transLost = true;
    }
}

void TIdClient::ThreadFailed(const TIdTransportResult& failure)
{
    // A failure that is neither a link failure nor the read error is raised as it is. Link
    // failures are raised only while a call waits (m_inFlight above 0); otherwise they are dropped
    // here.
    if (!IsLinkFailure(failure) && failure.ErrorText != ReadError) {
        if (failure.Error)
            std::rethrow_exception(failure.Error);
        Fail(failure.ErrorText);
    }
    if (m_inFlight > 0)
        Fail(LinkLost);
}

bool TIdClient::Connected() const
{
    return m_thread && !*m_linkEnded && m_thread->Running();
}

int TIdClient::Connect()
{
    // OnConnectAfter runs only on success, while OnConnectBefore runs even when the connect then
    // fails.
    if (OnConnectBefore)
        OnConnectBefore(this);
    try {
        OpenLink();
        // A new session starts with no open transactions and none lost.
        m_transDepth = 0;
        m_transLost = false;
        if (m_connectId >= 0)
            LoginCall();
    } catch (...) {
        // Any failure in opening or login closes the link before rethrowing, so no half-made
        // connection is left.
        CloseLink();
        throw;
    }
    if (OnConnectAfter)
        OnConnectAfter(this);
    return 0;
}

int TIdClient::DbLogin(int dbId)
{
    // Needs a live thread; unlike the other operations, this one never reconnects.
    ReapEndedLink();
    if (!m_thread)
        Fail(NoSocket);
    m_connectId = dbId;
    LoginCall();
    return 0;
}

int TIdClient::DisConnect()
{
    CloseLink();
    if (m_transDepth > 0) {
        m_transDepth = 0;
        m_transLost = true;
    }
    return 0;
}

// The order matters. A lost transaction found by ReapEndedLink is reported once and then cleared,
// before any reconnect, so its work is never silently continued in a new session. After a
// reconnect, the kept user logs in again.
void TIdClient::EnsureConnected()
{
    ReapEndedLink();
    if (m_connectId == -1)
        Fail(QStringLiteral("无效连接ID号:%1").arg(m_connectId));
    if (m_transLost) {
        m_transLost = false;
        Fail(LinkLost);
    }
    if (Connected())
        return;
    Connect();
    if (!m_userId.isEmpty())
        UserLogin(m_userId, m_userName);
}

void TIdClient::EnsureLinkForAddress()
{
    // Raises NoSocket when no live thread remains after an ended one is dropped. The connect-id
    // and lost-transaction checks of EnsureConnected are skipped.
    ReapEndedLink();
    if (!m_thread)
        Fail(NoSocket);
}

// ---- sending ----

IIdDataBlockPtr TIdClient::Deliver(const IIdDataBlockPtr& block, bool waitForResult)
{
    // A result packet answers a server call. It is sent without waiting and outside m_lock, so it
    // can go out while a client call holds the lock.
    const bool isCall = !IsResultSignature(block->Signature());
    if (!isCall) { // the answer to a server call: sent, nothing comes back
        if (m_thread)
            m_thread->Send(block, false);
        return nullptr;
    }
    // The recursive lock serialises client calls across threads, yet lets a call made from a
    // handler on the same thread enter again.
    std::lock_guard guard(m_lock);
    // m_inFlight counts the waiting calls and is decremented even when a failure leaves early.
    // While it is above 0, server calls are held back and link failures are raised.
    struct TInFlight
    {
        std::atomic<int>& n;
        explicit TInFlight(std::atomic<int>& count)
            : n(count)
        {
            ++n;
        }
        ~TInFlight() { --n; }
    } inFlight(m_inFlight);

    if (!m_thread)
        return nullptr;
    // Whatever an earlier call left behind belongs to no one now; it must not pass for this answer.
    TIdTransportResult stale;
    while (m_thread->TakeResult(stale)) { }

    m_thread->Send(block, waitForResult);
    IIdDataBlockPtr answer;
    for (;;) {
        TIdTransportResult r;
        // Waits without a time limit (-1).
        if (!m_thread->WaitResult(r, -1)) {
            // The thread ended with nothing more to hand over: the answer will never come.
            TIdTransportResult lost;
            lost.Code = trException;
            lost.ErrorText = ReadError;
            ThreadFailed(lost);
            Fail(LinkLost);
        }
        // Received ends the wait; when no answer was wanted, the block is dropped and null is
        // returned.
        if (r.Code == trReceived) {
            if (!waitForResult)
                break;
            answer = r.Block;
            break;
        }
        if (r.Code == trException) {
            // With m_inFlight above 0, the base ThreadFailed always raises, so continue is reached
            // only through an override that returns.
            ThreadFailed(r);
            continue;
        }
        // Sent ends the wait only for a call that wants no answer. Sent for a call that wants one,
        // or any other code, raises the missing-return-value failure.
        if (r.Code == trSent && !waitForResult)
            break;
        Fail(QStringLiteral("Expected return value not received"));
    }
    return answer;
}

int TIdClient::ServePendingCalls()
{
    // Returns 0 while a call waits, so a server call is never interpreted in the middle of
    // awaiting an answer; Call posts again once the wait ends.
    if (m_inFlight > 0 || !m_thread)
        return 0;
    int served = 0;
    // m_thread is checked on every round, since interpreting a call may close the link.
    while (m_thread) {
        IIdDataBlockPtr call = m_thread->TakeCall();
        if (!call)
            break;
        ++served;
        try {
            m_interpreter.InterpretData(call);
        } catch (const std::exception&) {
            // An error packet among the calls has no caller here to hand its text to.
        }
    }
    return served;
}

void TIdClient::Call(qint32 dispId, qint32 subCode, TDispParams& params, OleVariant* result, qint32 context)
{
    TExcepInfo excep;
    const qint32 code = m_interpreter.InvokeRemote(dispId, context, subCode, params, result, excep);
    // 0 is the only code that means success.
    if (code == IdDispException)
        Fail(excep.Description);
    if (code != 0) // no other code means success either
        Fail(QStringLiteral("应用服务器返回了无效的结果代码：%1").arg(code));
    // Posts only once no call is still waiting, so the queued server calls are served from the
    // event loop after this call.
    if (m_pump && m_thread && m_inFlight == 0 && m_thread->PendingCalls() > 0) {
        // Server calls that came while this one waited are served now, from the event loop.
        std::weak_ptr<TPump> pump = m_pump;
        TPump::Post(pump);
    }
}

void TIdClient::CallNoArgs(qint32 dispId)
{
    TDispParams params;
    Call(dispId, 0, params, nullptr);
}

void TIdClient::LoginCall()
{
    TDispParams params;
    // Arguments 1 and 2 are by reference: the client's script and -1 go out, and the server's
    // script and database kind come back. For example, client script 1 out and server script 2
    // back make the converter translate between Simplified and Traditional.
    params.Args = {TIdArgument::Val(OleVariant(qint32(m_connectId))),
        TIdArgument::Ref(OleVariant(qint32(m_converter.GetClientScript()))),
        TIdArgument::Ref(OleVariant(qint32(m_dbKind))),
        TIdArgument::Val(Text(m_serverGuid))};
    Call(22, 1, params, nullptr);
    const qint32 script = NumberOf(params.Args[1].Value);
    const qint32 kind = NumberOf(params.Args[2].Value);
    m_converter.SetServerScript(quint8(script));
    m_dbKind = kind;
}

IIdLoginDataBlock* TIdClient::GetLoginDataBlock()
{
    TDispParams params;
    params.Args = {TIdArgument::Val(Text(m_serverGuid)), TIdArgument::Val(Text(m_serverPassword))};
    OleVariant result;
    Call(22, 2, params, &result);
    // Each call replaces the earlier block, so a pointer returned before is no longer valid. A
    // null or empty answer means the server has no list.
    m_loginBlock.reset();
    if (result.IsEmptyOrNull())
        return nullptr;
    // Seven values per account set: anything else would read past the rows or misplace the fields.
    if (!result.IsArray() || result.DimCount() != 1 || result.ElementCount() % 7 != 0)
        InvalidPacket();
    // For example, 14 elements give two sets, starting at LowBound and LowBound+7; fields 0, 4, 5
    // and 6 of each set must be numbers.
    for (int i = 0; i < result.ElementCount(); i += 7) {
        const int k = result.LowBound() + i;
        for (int numeric : {0, 4, 5, 6})
            NumberOf(result.At(k + numeric));
    }
    m_loginBlock = std::make_unique<TLoginDataBlock>();
    TLoginDataBlock::FromVariant(result, *m_loginBlock);
    return m_loginBlock.get();
}

// ---- transactions and plain calls ----

int TIdClient::BeginTrans()
{
    EnsureConnected();
    CallNoArgs(14);
    // The depth grows only after the server has accepted the begin, so a failed begin leaves it
    // unchanged.
    ++m_transDepth;
    return 0;
}

int TIdClient::CommitTrans()
{
    EnsureConnected();
    CallNoArgs(15);
    // Clamped at 0, so an unmatched commit cannot make the depth negative.
    m_transDepth = std::max(0, m_transDepth - 1);
    return 0;
}

int TIdClient::RollbackTrans()
{
    ReapEndedLink();
    if (m_transLost) { // the server rolled the work back when the link ended
        m_transLost = false;
        return 0;
    }
    EnsureConnected();
    // The depth drops before the call, so a rollback that fails still counts the transaction as
    // ended.
    m_transDepth = std::max(0, m_transDepth - 1);
    CallNoArgs(16);
    return 0;
}

bool TIdClient::InTransaction() const
{
    // The method is const only in its signature: it may reconnect and it calls the server.
    auto* self = const_cast<TIdClient*>(this);
    self->EnsureConnected();
    TDispParams params;
    // A by-reference boolean that the server overwrites with its answer.
    params.Args = {TIdArgument::Ref(OleVariant(false))};
    self->Call(18, 0, params, nullptr);
    return params.Args[0].Value.ToBool();
}

int TIdClient::DbType() const
{
    auto* self = const_cast<TIdClient*>(this);
    self->EnsureConnected();
    // The cached kind comes from login or an earlier call. -1 means unknown and asks the server
    // with dispatch 17; each OpenLink resets it.
    if (m_dbKind != -1)
        return m_dbKind;
    TDispParams params;
    params.Args = {TIdArgument::Ref(OleVariant(qint32(0)))};
    self->Call(17, 0, params, nullptr);
    m_dbKind = NumberOf(params.Args[0].Value);
    return m_dbKind;
}

int TIdClient::ExecSQL(const QString& commandText, IIdParamList* params)
{
    EnsureConnected();
    TDispParams call;
    // Argument 0, by reference, brings back the number that is returned.
    call.Args = {TIdArgument::Ref(OleVariant(qint32(0))), TIdArgument::Val(Text(commandText))};
    AppendParams(call, params);
    Call(19, 0, call, nullptr);
    return NumberOf(call.Args[0].Value);
}

int TIdClient::ExecProcMsg(const QString& className, IIdParamList* params, OleVariant& msg)
{
    EnsureConnected();
    TDispParams call;
    call.Args = {TIdArgument::Val(Text(className)), TIdArgument::Val(Text(ParamsText(params)))};
    OleVariant result;
    Call(21, 0, call, &result);
    msg = result;
    return 0;
}

int TIdClient::UserLogin(const QString& userId, const QString& userName)
{
    EnsureConnected();
    // The names are set before the call, so the serving thread's log sees them while it runs. The
    // user id and name are kept only after success, for the re-login in EnsureConnected.
    m_dispatch.SetUserName(userName);
    m_dispatch.SetHostName(QStringLiteral("LocalHost"));
    TDispParams call;
    call.Args = {
        TIdArgument::Val(Text(userId)), TIdArgument::Val(Text(userName)), TIdArgument::Val(Text(m_serverPassword))};
    Call(24, 0, call, nullptr);
    m_userId = userId;
    m_userName = userName;
    return 0;
}

int TIdClient::GqqSendMessage(IGqqDataBlock* block)
{
    EnsureConnected();
    if (!block)
        Fail(QStringLiteral("消息记录不能为空"));
    TDispParams call;
    // The integer fields go out as unsigned values.
    call.Args = {TIdArgument::Val(Unsigned(block->IntD())),
        TIdArgument::Val(Text(block->TextA())),
        TIdArgument::Val(Text(block->TextC())),
        TIdArgument::Val(Text(block->TextB())),
        TIdArgument::Val(Unsigned(block->IntA())),
        TIdArgument::Val(Unsigned(block->IntB())),
        TIdArgument::Val(Text(block->TextE())),
        TIdArgument::Val(Unsigned(block->IntE()))};
    OleVariant result = block->Data();
    Call(23, 0, call, &result);
    return 0;
}

void TIdClient::SendText(QString& text)
{
    EnsureConnected();
    TDispParams call;
    OleVariant result(text);
    // Sub-code 1 of dispatch 23 carries the text in the result variant, with the connect id as
    // context. The answer replaces the text; a null answer gives an empty text.
    Call(23, 1, call, &result, m_connectId);
    text = result.IsEmptyOrNull() ? QString() : result.ToString();
}

QString TIdClient::GetRemoteAddress(const QString& name)
{
    EnsureLinkForAddress();
    if (!Connected())
        Connect();
    TDispParams call;
    call.Args = {TIdArgument::Ref(Text(name))};
    Call(26, 0, call, nullptr);
    return call.Args[0].Value.IsEmptyOrNull() ? QString() : call.Args[0].Value.ToString();
}

void TIdClient::SndLocaleAddress(const QString& text)
{
    EnsureLinkForAddress();
    if (!Connected())
        Connect();
    TDispParams call;
    call.Args = {TIdArgument::Val(Text(m_serverPassword)), TIdArgument::Val(Text(text))};
    Call(26, 1, call, nullptr);
}

// ---- data sets ----

int TIdClient::Open(TAbstractDataSet* dataSet, IIdParamList* params)
{
    // ClientSet runs before EnsureConnected, so a wrong data-set type fails without connecting.
    TClientDataSet* cds = ClientSet(dataSet);
    EnsureConnected();
    TDispParams call;
    call.Args = {TIdArgument::Val(Text(cds->CommandText()))};
    AppendParams(call, params);
    OleVariant result;
    Call(0, 0, call, &result);
    cds->SetData(PacketOf(result));
    return 0;
}

int TIdClient::Open(TAbstractDataSet* dataSet, const QString& className, IIdParamList* params)
{
    TClientDataSet* cds = ClientSet(dataSet);
    EnsureConnected();
    TDispParams call;
    call.Args = {TIdArgument::Val(Text(className)), TIdArgument::Val(Text(ParamsText(params)))};
    OleVariant result;
    Call(1, 0, call, &result);
    cds->SetData(PacketOf(result));
    return 0;
}

int TIdClient::Open(OleVariant& data, const QString& className, IIdParamList* params)
{
    qint32 format = 0;
    qint32 count = 0;
    // Format and count are read from data before data is replaced by the answer. The format
    // chooses dispatch 2 for pfDataPacket and 5 otherwise, and the count goes as the sub-code.
    HexVariantToInts(data, format, count);
    EnsureConnected();
    TDispParams call;
    call.Args = {TIdArgument::Val(Text(className)), TIdArgument::Val(Text(ParamsText(params)))};
    OleVariant result;
    Call(format == pfDataPacket ? 2 : 5, count, call, &result);
    data = result;
    return 0;
}

int TIdClient::Open(OleVariant& data)
{
    // The first element is a format flag, 0 or 1, and the rest go as text arguments. For example,
    // [1, 'a', 'b'] sends two arguments.
    if (!data.IsArray() || data.DimCount() != 1 || data.ElementCount() < 2)
        InvalidPacket();
    const int low = data.LowBound();
    const OleVariant f = data.At(low);
    if (!f.IsNumber() || (f.ToInt() != 0 && f.ToInt() != 1))
        InvalidPacket();
    EnsureConnected();
    TDispParams call;
    for (int i = low + 1; i <= data.HighBound(); ++i)
        call.Args.append(TIdArgument::Val(Text(data.At(i).ToString())));
    OleVariant result;
    Call(f.ToInt() == pfDataPacket ? 2 : 5, 0, call, &result);
    data = result;
    return 0;
}

int TIdClient::SendChanges(TAbstractDataSet* dataSet, qint32 dispId, TDispParams& params)
{
    auto* cds = dynamic_cast<TClientDataSet*>(dataSet);
    // A non-client data set, an inactive one, or one without changes returns 0 without connecting.
    if (!cds || !cds->Active())
        return 0;
    // Runs before ChangeCount is read.
    cds->CheckBrowseMode();
    if (cds->ChangeCount() == 0)
        return 0;
    EnsureConnected();
    OleVariant result = OleVariant::Bytes(cds->Delta().ToBytes());
    Call(dispId, 0, params, &result);
    // Only after the server applied everything: a failure leaves the change log as it was.
    cds->MergeChangeLog();
    return 0;
}

int TIdClient::UpdateBatch(TAbstractDataSet* dataSet, IIdParamList* params)
{
    if (params && params->GetCount() > 0) // the call has no place for them
        Fail(QStringLiteral("通过应用服务器按命令文本保存数据时不能带参数，请改用业务对象"));
    auto* cds = dynamic_cast<TClientDataSet*>(dataSet);
    TDispParams call;
    call.Args = {TIdArgument::Val(Text(cds ? cds->CommandText() : QString()))};
    return SendChanges(dataSet, 6, call);
}

int TIdClient::UpdateBatch(TAbstractDataSet* dataSet, const QString& className, IIdParamList* params)
{
    if (!dynamic_cast<TClientDataSet*>(dataSet)) {
        // Reporting success for rows that were never sent would lose them without a word.
        auto* plain = dynamic_cast<TDataSet*>(dataSet);
        if (plain && plain->ChangeCount() > 0)
            Fail(QStringLiteral("按业务对象%1保存数据只支持客户数据集").arg(className));
        return 0;
    }
    TDispParams call;
    call.Args = {TIdArgument::Val(Text(className)), TIdArgument::Val(Text(ParamsText(params)))};
    return SendChanges(dataSet, 7, call);
}

int TIdClient::UpdateBatch(OleVariant& data, const QString& className, IIdParamList* params)
{
    if (!data.IsArray() || data.DimCount() != 1 || data.ElementCount() <= 1)
        InvalidPacket();
    const OleVariant f = data.At(data.LowBound());
    EnsureConnected();
    TDispParams call;
    call.Args = {TIdArgument::Val(Text(className)), TIdArgument::Val(Text(ParamsText(params)))};
    OleVariant result = data;
    // The element count goes as the sub-code, and the whole array goes out in the result.
    Call(f.IsNumber() && f.ToInt() == pfDataPacket ? 8 : 11, data.ElementCount(), call, &result);
    return 0;
}

int TIdClient::UpdateBatch(OleVariant& data)
{
    if (!data.IsArray() || data.DimCount() != 1 || data.ElementCount() <= 1)
        InvalidPacket();
    const OleVariant f = data.At(data.LowBound());
    EnsureConnected();
    TDispParams call;
    OleVariant result = data;
    Call(f.IsNumber() && f.ToInt() == pfDataPacket ? 8 : 11, 0, call, &result);
    return 0;
}

int TIdClient::Synchronize(TAbstractDataSet* dataSet, const QString& className, IIdParamList* params)
{
    TClientDataSet* cds = ClientSet(dataSet);
    // Returns -1 without any call when there is nothing to send.
    if (!cds->Active() || cds->IsEmpty())
        return -1;
    EnsureConnected();
    TDispParams call;
    call.Args = {TIdArgument::Val(Text(className)), TIdArgument::Val(Text(ParamsText(params)))};
    OleVariant result = OleVariant::Bytes(cds->Data().ToBytes());
    Call(12, 0, call, &result);
    return 0;
}

// ---------------------------------------------------------------------------------------------------

void RegisterSocketAgent()
{
    // Each agent made gets handlers that forward to the selector; its connect handlers receive the
    // selector, not the client.
    TIdFactor::SetSocketAgentMaker([](TIdFactor* selector) -> std::unique_ptr<IaAgent> {
        auto client = std::make_unique<TIdClient>();
        // The selector's handlers are read when they fire, so later assignments still count.
        client->OnGqqCallBack = [selector](IGqqDataBlock* msg) {
            if (selector->OnGqqCallBack)
                selector->OnGqqCallBack(msg);
        };
        client->OnConnectBefore = [selector](TIdClient*) {
            if (selector->OnConnectBefore)
                selector->OnConnectBefore(selector);
        };
        client->OnConnectAfter = [selector](TIdClient*) {
            if (selector->OnConnectAfter)
                selector->OnConnectAfter(selector);
        };
        return client;
    });
}
