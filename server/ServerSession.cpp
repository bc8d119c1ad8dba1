/*
 * Serves one client connection on a thread of its own. Run polls the socket and an eventfd and
 * hands each received call block to a TIdDataBlockInterpreter whose dispatch target is this
 * session. InvokeCall then routes through Serve by dispId and subCode to login, data, transaction,
 * relay and address handlers, and answers come back through Deliver on the same thread. Calls the
 * server makes to the client arrive from other threads through SendCall. They are queued under
 * m_lock and written by SendOutgoing once Wake has signalled the eventfd. Data calls need the
 * agent that Login creates, and EndSession rolls back and disconnects that agent when the loop
 * ends.
 */
#include "ServerSession.h"

#include "ClientDataSet.h"
#include "ObjProc.h"
#include "VelraServer.h"
#include "uIdComm.h"
#include "uIdNative.h"
#include "uParamList.h"

#include <QDebug>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
// Anything thrown while serving a call ends up as the exception text in InvokeCall.
[[noreturn]] void Fail(const QString& text)
{
    throw std::runtime_error(text.toStdString());
}

// Refuses a call that has too few arguments instead of reading past params.Args.
const OleVariant& Arg(const TDispParams& params, int index)
{
    if (index >= params.Args.size())
        Fail(QStringLiteral("调用参数不足"));
    return params.Args[index].Value;
}

// An empty or null argument reads as empty text; any other non-text value is refused, named by its
// 1-based position.
QString TextArg(const TDispParams& params, int index)
{
    const OleVariant& v = Arg(params, index);
    if (v.IsEmptyOrNull())
        return {};
    if (!v.IsText())
        Fail(QStringLiteral("调用参数%1应为文本").arg(index + 1));
    return v.ToString();
}

// Unlike TextArg there is no allowance for null: a missing number is refused.
qint32 IntArg(const TDispParams& params, int index)
{
    const OleVariant& v = Arg(params, index);
    if (!v.IsNumber())
        Fail(QStringLiteral("调用参数%1应为整数").arg(index + 1));
    return v.ToInt();
}

// An optional last argument: the parameter list of a call by text (absent when the list was empty).
std::unique_ptr<TftParamList> OptionalParams(const TDispParams& params, int index)
{
    // A missing argument gives nullptr, but an argument that is present yet empty still yields a
    // list, because TextArg maps null to empty text.
    if (index >= params.Args.size())
        return nullptr;
    auto list = std::make_unique<TftParamList>();
    list->SetParamsStr(TextArg(params, index), -1);
    return list;
}

// The parameter list is required here: a missing argument fails in Arg.
std::unique_ptr<TftParamList> ParamsArg(const TDispParams& params, int index)
{
    auto list = std::make_unique<TftParamList>();
    list->SetParamsStr(TextArg(params, index), -1);
    return list;
}

// Accepts only a one-dimensional byte array; a null result pointer is refused too.
OleVariant ByteArrayOf(const OleVariant* result)
{
    if (!result || !result->IsArray() || result->ArrayData()->ElemType != varByte || result->DimCount() != 1)
        Fail(QStringLiteral("Invalid data packet"));
    return *result;
}

// Compares without leaking through the time taken how much of the text was right.
bool SameSecret(const QString& a, const QString& b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    // Seeding with the size difference makes "ab" and "ab\0" differ even though zero padding makes
    // their bytes agree; the loop always runs to the longer length.
    unsigned diff = unsigned(x.size() ^ y.size());
    for (int i = 0; i < std::max(x.size(), y.size()); ++i)
        diff |= unsigned(uchar(i < x.size() ? x[i] : 0) ^ uchar(i < y.size() ? y[i] : 0));
    return diff == 0;
}

// "{abc}" becomes "ABC", so braces, outer spaces and letter case never decide a match.
QString BareGuid(QString guid)
{
    guid = guid.trimmed();
    if (guid.startsWith(u'{') && guid.endsWith(u'}'))
        guid = guid.mid(1, guid.size() - 2);
    return guid.toUpper();
}
} // namespace

TServerSession::TServerSession(TVelraServer& server, std::shared_ptr<TIdSocketTransport> transport)
    : m_server(server)
    , m_transport(std::move(transport))
    , m_wakeEvent(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    // When eventfd fails, m_wakeEvent stays -1; poll ignores a negative descriptor, so the loop
    // then relies on its 200 ms timeout alone.
    m_peer = QStringLiteral("client:%1").arg(m_transport->Port());
}

TServerSession::~TServerSession()
{
    // Stops and joins before closing the eventfd, so the thread never polls a closed descriptor.
    RequestStop();
    Join();
    if (m_wakeEvent >= 0)
        ::close(m_wakeEvent);
}

void TServerSession::Start()
{
    // The thread holds this, so the session must be joined before it is destroyed, which the
    // destructor does.
    m_thread = std::thread([this] { Run(); });
}

void TServerSession::RequestStop()
{
    m_stop = true;
    {
        // Under m_lock because Login and EndSession swap m_native from the session's thread.
        std::lock_guard guard(m_lock);
        if (m_native && m_native->Connected())
            m_native->DoTerminate();
    }
    // A transfer in progress gives up at once instead of running into its stall limit.
    m_transport->Cancel();
    // Makes poll return at once instead of after up to 200 ms.
    Wake();
}

void TServerSession::Join()
{
    if (m_thread.joinable())
        m_thread.join();
}

QString TServerSession::UserName() const
{
    std::lock_guard guard(m_lock);
    return m_userName;
}

QString TServerSession::HostName() const
{
    return m_peer;
}

void TServerSession::Run()
{
    // The session acts both as the sender of answers (Deliver) and as the target of the calls.
    TIdDataBlockInterpreter interpreter(this);
    interpreter.SetDispatchTarget(this);
    interpreter.SetLogPool(&m_log);
    {
        std::lock_guard guard(m_lock);
        m_linkOpen = m_transport->GetConnected();
    }
    for (;;) {
        // Flushed before the stop check, so the server's queued calls still go out on each round,
        // including the round a wake started.
        SendOutgoing();
        if (m_stop || !LinkOpen())
            break;
        pollfd p[2] = {{m_transport->SocketHandle(), POLLIN, 0}, {m_wakeEvent, POLLIN, 0}};
        const int r = ::poll(p, 2, 200);
        // An interrupted poll is simply retried; any other error ends the session.
        if (r < 0 && errno != EINTR) {
            DropLink();
            break;
        }
        if (r <= 0)
            continue;
        // Reading resets the eventfd counter to zero; otherwise poll would report it ready on
        // every round.
        if (p[1].revents != 0) {
            quint64 value = 0;
            [[maybe_unused]] const auto n = ::read(m_wakeEvent, &value, sizeof value);
        }
        // A wake alone loops back to SendOutgoing.
        if (p[0].revents == 0)
            continue;
        IIdDataBlockPtr block;
        try {
            block = m_transport->ReceiveBlock(false);
        } catch (const ESocketConnectionError&) {
            DropLink(); // the peer went away, or the stream cannot be read on
            break;
        } catch (const std::exception& e) {
            qWarning().noquote() << QStringLiteral("velra-server: %1: %2").arg(m_peer, IdExceptionText(e));
            continue;
        }
        // Answers to the server's own calls (probe, message records): nothing waits for them.
        if (!block || IsResultSignature(block->Signature()))
            continue;
        try {
            interpreter.InterpretData(block);
        } catch (const std::exception& e) {
            qWarning().noquote() << QStringLiteral("velra-server: %1: %2").arg(m_peer, IdExceptionText(e));
        }
        // Refused calls were answered and logged in the session's pool; they go to the server's log.
        for (const auto& entry : m_log.Entries())
            qWarning().noquote()
                << QStringLiteral("velra-server: %1 %2: %3").arg(m_peer, entry->UserName(), entry->Message());
        // Cleared so the next round does not log the same entries again.
        m_log.ClearEntries();
    }
    {
        std::lock_guard guard(m_lock);
        m_linkOpen = false;
        // Once the link is marked closed, SendCall from other threads returns false and queues
        // nothing more.
        m_outgoing.clear();
    }
    EndSession();
    m_transport->SetConnected(false);
    // Set last, so the server only reaps a session whose agent is already closed.
    m_finished = true;
}

bool TServerSession::LinkOpen() const
{
    std::lock_guard guard(m_lock);
    return m_linkOpen;
}

void TServerSession::DropLink()
{
    {
        // Cleared first so other threads stop queuing calls even if closing the socket throws.
        std::lock_guard guard(m_lock);
        m_linkOpen = false;
    }
    try {
        m_transport->SetConnected(false);
    } catch (...) {
        // Closing a connection that is already gone.
    }
}

void TServerSession::Wake()
{
    const quint64 one = 1;
    // Adds 1 to the counter; the descriptor is nonblocking, so a full counter never blocks the
    // caller, and the result is ignored.
    [[maybe_unused]] const auto n = ::write(m_wakeEvent, &one, sizeof one);
}

IIdDataBlockPtr TServerSession::Deliver(const IIdDataBlockPtr& block, bool /*waitForResult*/)
{
    // Only answers pass here; the session's own calls go through SendCall and are never waited for.
    if (!LinkOpen())
        return nullptr;
    try {
        // Written directly on the session's thread; the result is always nullptr because nothing
        // waits on an answer.
        m_transport->SendBlock(block);
    } catch (const ESocketConnectionError&) {
        DropLink(); // the answer has nobody left to go to; the loop ends the session
    }
    // Anything else (an answer over the packet limit) reaches the interpreter, which answers with its text.
    return nullptr;
}

void TServerSession::SendOutgoing()
{
    for (;;) {
        IIdDataBlockPtr block;
        {
            std::lock_guard guard(m_lock);
            // Takes one block at a time under the lock and sends it outside, so SendCall never
            // waits for a socket write.
            if (m_outgoing.empty() || !m_linkOpen)
                return;
            block = std::move(m_outgoing.front());
            m_outgoing.pop_front();
        }
        try {
            m_transport->SendBlock(block);
        } catch (const ESocketConnectionError&) {
            // Blocks still queued stay until Run clears the queue on the way out.
            DropLink();
            return;
        } catch (const std::exception& e) {
            qWarning().noquote() << QStringLiteral("velra-server: %1: %2").arg(m_peer, IdExceptionText(e));
        }
    }
}

void TServerSession::EndSession()
{
    std::unique_ptr<TIdNative> native;
    {
        std::lock_guard guard(m_lock);
        // Taken out under the lock so RequestStop no longer reaches this agent.
        native = std::move(m_native);
    }
    if (!native)
        return;
    // At most 64 rollbacks, one per round while InTransaction stays true.
    try {
        // Work the client began and never ended is not kept.
        for (int i = 0; i < 64 && native->InTransaction(); ++i)
            native->RollbackTrans();
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("velra-server: %1: 回滚失败：%2").arg(m_peer, IdExceptionText(e));
    }
    try {
        native->DisConnect();
    } catch (...) {
        // Closing a connection that is already gone.
    }
}

bool TServerSession::SendCall(
    qint32 dispId, qint32 context, qint16 subCode, const QVector<OleVariant>& args, const OleVariant& result)
{
    // Layout: dispId, context, subCode, a true flag, argument count, a zero, the arguments, then
    // result. The block is built before locking so the lock covers only the push.
    IIdDataBlockPtr block = NewDataBlock();
    TIdDataBlockInterpreter::WriteValue(OleVariant(dispId), *block);
    TIdDataBlockInterpreter::WriteValue(OleVariant(context), *block);
    TIdDataBlockInterpreter::WriteValue(OleVariant(qint32(subCode)), *block);
    TIdDataBlockInterpreter::WriteValue(OleVariant(true), *block);
    TIdDataBlockInterpreter::WriteValue(OleVariant(qint32(args.size())), *block);
    TIdDataBlockInterpreter::WriteValue(OleVariant(qint32(0)), *block);
    for (const OleVariant& a : args)
        TIdDataBlockInterpreter::WriteValue(a, *block);
    TIdDataBlockInterpreter::WriteValue(result, *block);
    block->SetSignature(IdSigInvoke);
    {
        std::lock_guard guard(m_lock);
        // A closed link discards the block and reports false.
        if (!m_linkOpen)
            return false;
        m_outgoing.push_back(std::move(block));
    }
    // Signalled after the lock is released, so the session's thread can take the block at once.
    Wake();
    return true;
}

// Throws before any Login, so every data call is refused until an account set is open.
TIdNative& TServerSession::Agent()
{
    // Data calls only on a connection that has logged into an account set of this server.
    if (!m_native)
        Fail(QStringLiteral("尚未登录账套，服务器拒绝执行该调用"));
    return *m_native;
}

void TServerSession::CheckPassword(const OleVariant& given) const
{
    // A null value counts as empty text, so it passes only when the configured password is empty
    // too.
    const QString text = given.IsText() ? given.ToString() : QString();
    if (!given.IsText() && !given.IsEmptyOrNull())
        Fail(QStringLiteral("应用服务器密码错误"));
    if (!SameSecret(text, m_server.Config().Password)) {
        // A little slower for every wrong guess.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Fail(QStringLiteral("应用服务器密码错误"));
    }
}

void TServerSession::CheckGuid(const OleVariant& given) const
{
    const QString mine = BareGuid(m_server.Config().ServerGuid);
    const QString theirs = given.IsText() ? BareGuid(given.ToString()) : QString();
    // Checked only when both sides give a GUID: an empty configured or given GUID is accepted.
    if (!mine.isEmpty() && !theirs.isEmpty() && mine != theirs)
        Fail(QStringLiteral("服务器标识不符：本服务器是 %1").arg(m_server.Config().ServerGuid));
}

// Success returns 0; any exception becomes IdDispException with its text, so no error leaves the
// interpreter unanswered.
qint32 TServerSession::InvokeCall(
    qint32 dispId, qint32 /*context*/, qint16 subCode, TDispParams& params, OleVariant* result, TExcepInfo& excep)
{
    try {
        Serve(dispId, subCode, params, result);
        return 0;
    } catch (const std::exception& e) {
        excep.Code = IdDispException;
        excep.Description = IdExceptionText(e);
    } catch (...) {
        excep.Code = IdDispException;
        excep.Description = QStringLiteral("服务器内部错误");
    }
    return IdDispException;
}

void TServerSession::Login(TDispParams& params)
{
    // Argument 1 carries the client's script in and the server's script out; argument 2 only has
    // to be a number and is overwritten with the database type.
    const qint32 id = IntArg(params, 0);
    const qint32 clientScript = IntArg(params, 1);
    IntArg(params, 2);
    CheckGuid(Arg(params, 3));
    const TServerAccountSet* set = m_server.Config().FindAccountSet(id);
    if (!set)
        Fail(QStringLiteral("账套%1不存在").arg(id));
    {
        // Switching account sets is refused while the current agent has an open transaction.
        std::lock_guard guard(m_lock);
        if (m_native && m_native->InTransaction())
            Fail(QStringLiteral("事务没有结束，不能切换账套"));
    }
    auto native = std::make_unique<TIdNative>();
    // Values other than 1 and 2 leave the agent's script setting untouched.
    if (clientScript == 1 || clientScript == 2)
        native->ISNTransf()->SetClientScript(quint8(clientScript));
    // If connecting or logging in throws, the old agent stays in place and the session is
    // unchanged.
    native->Initialize(set->ConnStr);
    native->Connect();
    native->DbLogin(id);
    params.Args[1].Value = OleVariant(qint32(native->ISNTransf()->GetServerScript()));
    params.Args[2].Value = OleVariant(qint32(native->DbType()));
    // The old agent is destroyed at the end of the function, outside m_lock.
    std::unique_ptr<TIdNative> old;
    {
        std::lock_guard guard(m_lock);
        old = std::move(m_native);
        m_native = std::move(native);
    }
    // Set after the swap; Relay matches sessions by this number.
    m_accountSet = id;
}

OleVariant TServerSession::LoginList(TDispParams& params)
{
    CheckGuid(Arg(params, 0));
    // Unlike Login, the list needs the server password as well as a matching GUID.
    CheckPassword(Arg(params, 1));
    TLoginDataBlock list;
    // Names and numbers only: the connect strings hold the database's own credentials.
    for (const TServerAccountSet& set : m_server.Config().AccountSets)
        list.Add(new TLoginBlock{1, set.Name, QString(), QString(), -1, set.Id, -1});
    return list.GetCount() == 0 ? OleVariant::Null() : list.ToVariant();
}

void TServerSession::Serve(qint32 dispId, qint16 subCode, TDispParams& params, OleVariant* result)
{
    OleVariant ignored;
    // Handlers write out unconditionally; without a caller's result it lands in a local.
    OleVariant& out = result ? *result : ignored;
    switch (dispId) {
    case 22:
        if (subCode == 1)
            return Login(params);
        if (subCode == 2) {
            out = LoginList(params);
            return;
        }
        break;
    case 0: { // open a client data set by its command text
        TIdNative& agent = Agent();
        TClientDataSet cds;
        cds.SetCommandText(TextArg(params, 0));
        auto list = OptionalParams(params, 1);
        agent.Open(&cds, list.get());
        out = OleVariant::Bytes(cds.Data().ToBytes());
        return;
    }
    case 1: {
        TIdNative& agent = Agent();
        TClientDataSet cds;
        auto list = ParamsArg(params, 1);
        agent.Open(&cds, TextArg(params, 0), list.get());
        out = OleVariant::Bytes(cds.Data().ToBytes());
        return;
    }
    case 2: {
        TIdNative& agent = Agent();
        if (subCode == 0) { // command texts, one packet each
            // Array(0, n) has bounds 0..n: with 2 arguments, slot 0 holds the packet format and
            // slots 1 and 2 the texts. Open fills the array in place and it is returned whole.
            OleVariant data = OleVariant::Array(0, params.Args.size());
            data.SetAt(0, OleVariant(qint32(pfDataPacket)));
            for (int i = 0; i < params.Args.size(); ++i)
                data.SetAt(i + 1, OleVariant(TextArg(params, i)));
            agent.Open(data);
            out = data;
            return;
        }
        OleVariant data = IntsToHexVariant(pfDataPacket, subCode);
        auto list = ParamsArg(params, 1);
        agent.Open(data, TextArg(params, 0), list.get());
        out = data;
        return;
    }
    case 3:
    case 4:
    case 5:
    case 9:
    case 10:
    case 11:
    case 13:
        // Agent comes first, so a client without a login gets the login refusal, not the format
        // refusal.
        Agent();
        Fail(RecordsetFormatRefusal());
    case 6: { // a client data set's changes, by its command text
        TIdNative& agent = Agent();
        // Three slots: format, command text, and the change packet taken from result.
        OleVariant data = OleVariant::Array(0, 2);
        data.SetAt(0, OleVariant(qint32(pfDataPacket)));
        data.SetAt(1, OleVariant(TextArg(params, 0)));
        data.SetAt(2, ByteArrayOf(result));
        agent.UpdateBatch(data);
        out = OleVariant();
        return;
    }
    case 7: {
        TIdNative& agent = Agent();
        OleVariant data = OleVariant::Array(0, 1);
        data.SetAt(0, OleVariant(qint32(pfDataPacket)));
        data.SetAt(1, ByteArrayOf(result));
        auto list = ParamsArg(params, 1);
        agent.UpdateBatch(data, TextArg(params, 0), list.get());
        out = OleVariant();
        return;
    }
    case 8: {
        TIdNative& agent = Agent();
        if (!result)
            Fail(QStringLiteral("Invalid data packet"));
        // Here result is passed on as it is, without the byte-array check of cases 6 and 7.
        OleVariant data = *result;
        if (subCode == 0) {
            agent.UpdateBatch(data);
        } else {
            auto list = ParamsArg(params, 1);
            agent.UpdateBatch(data, TextArg(params, 0), list.get());
        }
        out = OleVariant();
        return;
    }
    case 12: {
        TIdNative& agent = Agent();
        auto list = ParamsArg(params, 1);
        agent.Synchronize(nullptr, TextArg(params, 0), list.get());
        return;
    }
    case 14:
        Agent().BeginTrans();
        return;
    case 15:
        Agent().CommitTrans();
        return;
    case 16:
        Agent().RollbackTrans();
        return;
    case 17:
        // Confirms slot 0 exists before it is written, since params.Args[0] has no bound check.
        Arg(params, 0);
        params.Args[0].Value = OleVariant(qint32(Agent().DbType()));
        return;
    case 18:
        Arg(params, 0);
        params.Args[0].Value = OleVariant(Agent().InTransaction());
        return;
    case 19: {
        TIdNative& agent = Agent();
        Arg(params, 0);
        auto list = OptionalParams(params, 2);
        // The count ExecSQL returns replaces argument 0; the parameter list is optional here.
        params.Args[0].Value = OleVariant(qint32(agent.ExecSQL(TextArg(params, 1), list.get())));
        return;
    }
    case 21: {
        TIdNative& agent = Agent();
        auto list = ParamsArg(params, 1);
        OleVariant msg;
        agent.ExecProcMsg(TextArg(params, 0), list.get(), msg);
        out = msg;
        return;
    }
    case 23:
        Agent();
        if (subCode == 0) { // a message record for the other clients on this account set
            QVector<OleVariant> values;
            for (int i = 0; i < 8; ++i)
                values.append(Arg(params, i));
            // The sender's user name is appended as a ninth value.
            values.append(OleVariant(UserName()));
            // The caller's result goes to the other sessions as call data before the caller's
            // answer is set to null.
            m_server.Relay(this, m_accountSet, values, out);
            out = OleVariant::Null();
            return;
        }
        if (subCode == 1) {
            out = OleVariant(QString()); // no text to exchange
            return;
        }
        break;
    case 24: {
        TIdNative& agent = Agent();
        CheckPassword(Arg(params, 2));
        const QString userId = TextArg(params, 0);
        const QString userName = TextArg(params, 1);
        agent.UserLogin(userId, userName);
        // Locked because UserName is read from other threads; Agent above means a user login needs
        // an account-set login first.
        std::lock_guard guard(m_lock);
        m_userId = userId;
        m_userName = userName;
        return;
    }
    case 26:
        if (subCode == 0) {
            Agent();
            const QString name = TextArg(params, 0);
            // Looked up by user name without regard to case; empty text when no address is known.
            params.Args[0].Value = OleVariant(m_server.AddressOf(name));
            return;
        }
        if (subCode == 1) {
            // Needs no account set, but does need the server password and an earlier user login.
            CheckPassword(Arg(params, 0));
            const QString address = TextArg(params, 1);
            const QString user = UserName();
            if (user.isEmpty())
                Fail(QStringLiteral("请先登录用户，再报告地址"));
            m_server.SetAddress(user, address);
            return;
        }
        break;
    default:
        break;
    }
    // Every dispId or subCode not handled above ends here, including other subCodes of 22, 23 and
    // 26.
    Fail(QStringLiteral("服务器不支持调用%1（子码%2）").arg(dispId).arg(subCode));
}
