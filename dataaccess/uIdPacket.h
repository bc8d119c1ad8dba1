#pragma once

#include "uOleVariant.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <cstdint>
#include <memory>
#include <stdexcept>

class TIdLogFilePool;

// Packet signatures: the high byte of the low 16 bits says call ($DA) or result ($DB), the low byte the action.
constexpr quint32 IdSigInvoke = 0xDA02;
constexpr quint32 IdSigResult = 0xDB02;
constexpr quint32 IdSigError = 0xDB01;
constexpr int IdActionError = 1;
constexpr int IdActionInvoke = 2;

constexpr qint32 IdDispException = qint32(0x80020009); // the operation raised an error
constexpr qint32 IdNoReplyCode = 9999999;

// A packet larger than this is refused: a length field from the wire is never trusted blindly.
constexpr qint64 IdMaxPacketSize = 256LL * 1024 * 1024;

bool IsValidSignature(quint32 signature);
bool IsResultSignature(quint32 signature);
inline int SignatureAction(quint32 signature)
{
    return int(signature & 0xFF);
}

// A failure of the interpreter or the value codec; what() is the text in UTF-8.
class EInterpreterError : public std::runtime_error
{
public:
    explicit EInterpreterError(const QString& message);
};

// A plain failure with the system's text ("Invalid data packet", an error packet's message).
class EIdPacketError : public std::runtime_error
{
public:
    explicit EIdPacketError(const QString& message);
};

// The text of any exception, decoded from UTF-8.
QString IdExceptionText(const std::exception& e);

// One packet: an 8-byte header (signature, payload size) and the payload, with a read and a write
// position that both start behind the header. The size field is filled in when the memory is handed out.
class IIdDataBlock
{
public:
    virtual ~IIdDataBlock() = default;
    virtual int ReservedBytes() const = 0;
    virtual const QByteArray& Memory() = 0; // the whole packet, header filled in
    virtual qint64 Size() const = 0; // payload bytes
    virtual void SetSize(qint64 size) = 0;
    virtual quint32 Signature() const = 0;
    virtual void SetSignature(quint32 signature) = 0;
    virtual void Clear() = 0;
    virtual qint64 Write(const void* data, qint64 count) = 0;
    virtual qint64 Read(void* data, qint64 count) = 0;
    // Fills the block from a raw packet image; returns the declared payload size.
    virtual qint64 LoadFrom(const char* image, qint64 length, bool check) = 0;

    virtual qint64 ReadRemaining() const = 0; // payload bytes behind the read position
    virtual QByteArray Payload() const = 0;
    virtual void SetPayload(QByteArray payload) = 0; // positions back behind the header
};

using IIdDataBlockPtr = std::shared_ptr<IIdDataBlock>;

class TDataBlock : public IIdDataBlock
{
public:
    TDataBlock();
    // Over a whole packet image, header in place; the bytes are taken as they are, not copied.
    explicit TDataBlock(QByteArray image);

    int ReservedBytes() const override { return 8; }
    const QByteArray& Memory() override;
    qint64 Size() const override { return m_buffer.size() - 8; }
    void SetSize(qint64 size) override;
    quint32 Signature() const override;
    void SetSignature(quint32 signature) override;
    void Clear() override;
    qint64 Write(const void* data, qint64 count) override;
    qint64 Read(void* data, qint64 count) override;
    qint64 LoadFrom(const char* image, qint64 length, bool check) override;
    qint64 ReadRemaining() const override;
    QByteArray Payload() const override { return m_buffer.mid(8); }
    void SetPayload(QByteArray payload) override;

private:
    QByteArray m_buffer;
    qint64 m_readPos = 8;
    qint64 m_writePos = 8;
};

IIdDataBlockPtr NewDataBlock();
IIdDataBlockPtr NewDataBlock(QByteArray image); // see TDataBlock(QByteArray)

// A payload filter applied in place: Pack before sending, Unpack after receiving.
class IDataIntercept
{
public:
    virtual ~IDataIntercept() = default;
    virtual void Pack(IIdDataBlock& block) = 0;
    virtual void Unpack(IIdDataBlock& block) = 0;
};

// 32-bit uncompressed size, then a zlib stream at level 1; an empty payload stays as it is.
class TIdDataCompressor : public IDataIntercept
{
public:
    void Pack(IIdDataBlock& block) override;
    void Unpack(IIdDataBlock& block) override;
};

// The error record of a call: the error code and the description travel.
struct TExcepInfo
{
    qint32 Code = 0;
    QString Description;
};

// How an argument travels: by value, as a typed reference (type code with $4000), or as a reference
// to a variant ($4000, then the value). The callee's new value of a reference comes back into Value.
enum class TIdArgKind
{
    ByValue,
    ByRef,
    ByRefVariant
};

struct TIdArgument
{
    OleVariant Value;
    TIdArgKind Kind = TIdArgKind::ByValue;

    static TIdArgument Val(const OleVariant& v) { return {v, TIdArgKind::ByValue}; }
    static TIdArgument Ref(const OleVariant& v) { return {v, TIdArgKind::ByRef}; }
    static TIdArgument VarRef(const OleVariant& v) { return {v, TIdArgKind::ByRefVariant}; }
    bool IsRef() const { return Kind != TIdArgKind::ByValue; }
};

// The arguments of a call, index 0 first, with the named-argument ids.
struct TDispParams
{
    QVector<TIdArgument> Args;
    QVector<qint32> NamedIds;
};

// Sends a packet; with waitForResult the reply packet comes back, else none.
class ISendDataBlock
{
public:
    virtual ~ISendDataBlock() = default;
    virtual IIdDataBlockPtr Deliver(const IIdDataBlockPtr& block, bool waitForResult) = 0;
};

// Serves the calls that the other side makes.
class IDoInvokeDispatch
{
public:
    virtual ~IDoInvokeDispatch() = default;
    virtual qint32 InvokeCall(
        qint32 dispId, qint32 context, qint16 subCode, TDispParams& params, OleVariant* result, TExcepInfo& excep) = 0;
    virtual QString UserName() const = 0; // for log entries only
    virtual QString HostName() const = 0;
};

class TIdCustomDataBlockInterpreter
{
public:
    virtual ~TIdCustomDataBlockInterpreter() = default;
    virtual qint32 InvokeRemote(
        qint32 dispId, qint32 context, qint32 subCode, TDispParams& params, OleVariant* result, TExcepInfo& excep) = 0;
    virtual void InterpretData(const IIdDataBlockPtr& block) = 0;
};

// Turns a call into a packet and a received packet back into a call.
class TIdDataBlockInterpreter : public TIdCustomDataBlockInterpreter
{
public:
    explicit TIdDataBlockInterpreter(ISendDataBlock* sender);

    void SetDispatchTarget(IDoInvokeDispatch* target) { m_target = target; }
    IDoInvokeDispatch* DispatchTarget() const { return m_target; }
    void SetLogPool(TIdLogFilePool* pool) { m_logPool = pool; } // none: the process-wide pool

    qint32 InvokeRemote(qint32 dispId,
        qint32 context,
        qint32 subCode,
        TDispParams& params,
        OleVariant* result,
        TExcepInfo& excep) override;
    void InterpretData(const IIdDataBlockPtr& block) override;
    void DoInvoke(const IIdDataBlockPtr& block);

    // The value codec. ReadValue reports whether the value came as a reference, and whether it was a
    // reference to a variant ($4000).
    static void WriteValue(const OleVariant& value, IIdDataBlock& block);
    static OleVariant ReadValue(IIdDataBlock& block, bool* byRef = nullptr, bool* variantRef = nullptr);
    static void WriteValueArray(const OleVariant& value, IIdDataBlock& block);
    static OleVariant ReadValueArray(quint32 type, IIdDataBlock& block);
    static void WriteArgument(const TIdArgument& arg, IIdDataBlock& block);
    static TIdArgument ReadArgument(IIdDataBlock& block);
    static void CopyByReference(const OleVariant& source, OleVariant& target);

    // An error packet's text, raised as a plain exception.
    [[noreturn]] static void RaiseErrorPacket(IIdDataBlock& block);

private:
    TIdLogFilePool& LogPool() const;

    ISendDataBlock* m_sender = nullptr;
    IDoInvokeDispatch* m_target = nullptr;
    TIdLogFilePool* m_logPool = nullptr;
};
