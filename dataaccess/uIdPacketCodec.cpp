// The value codec and the interpreter of the packet protocol.
#include "uIdLog.h"
#include "uIdPacket.h"

#include <QtEndian>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {
// Depth grows with each array element and each variant reference, so values nested more than 64
// levels deep are refused when reading and when writing.
constexpr int MaxDepth = 64; // nested arrays and variant references
constexpr int MaxDims = 64;
// Elements of a variant-held array cost far more in memory than on the wire; byte arrays are exempt.
constexpr qint64 MaxArrayItems = 4 * 1024 * 1024;

const QString InvalidDataPacket = QStringLiteral("Invalid data packet");

// Four upper-case hex digits, zero-padded; e.g. 0x100 gives 0100.
QString TypeHex(quint32 type)
{
    return QStringLiteral("%1").arg(type, 4, 16, QLatin1Char('0')).toUpper();
}

[[noreturn]] void Unsupported(quint32 type)
{
    throw EInterpreterError(QStringLiteral("Unsupported variant type: %1").arg(TypeHex(type)));
}

[[noreturn]] void UnsupportedDispatch()
{
    throw EInterpreterError(QStringLiteral("Unsupported variant type: varDispatch"));
}

[[noreturn]] void Truncated(qint64 need, qint64 have)
{
    throw EInterpreterError(QStringLiteral("数据包内容不完整：需要 %1 字节，只剩 %2 字节").arg(need).arg(have));
}

// Bytes of the content behind the type code, for codes 0 to 19; -1 where no fixed size exists.
int FixedSize(quint32 base)
{
    switch (base) {
    // Codes 14 and 15 carry no content bytes, like empty and null.
    case varEmpty:
    case varNull:
    case 14:
    case 15:
        return 0;
    case varShortInt:
    case varByte:
        return 1;
    case varSmallint:
    case varBoolean:
    case varWord:
        return 2;
    case varInteger:
    case varSingle:
    case varError:
    case varLongWord:
        return 4;
    case varDouble:
    case varCurrency:
    case varDate:
        return 8;
    default:
        return -1;
    }
}

// Element kinds that travel as one run of fixed-size little-endian contents, with no type code per
// element.
bool IsRawElement(quint32 e)
{
    switch (e) {
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate:
    case varBoolean:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
        return true;
    default:
        return false;
    }
}

bool IsFloatKind(quint32 t)
{
    return t == varSingle || t == varDouble || t == varDate;
}

void PutU32(IIdDataBlock& b, quint32 v)
{
    const quint32 le = qToLittleEndian(v);
    b.Write(&le, 4);
}

void PutI32(IIdDataBlock& b, qint32 v)
{
    PutU32(b, quint32(v));
}

// A negative count is refused too, so a size computed from wire data never becomes an unchecked
// read.
void Need(IIdDataBlock& b, qint64 count)
{
    if (count < 0 || b.ReadRemaining() < count)
        Truncated(count, b.ReadRemaining());
}

void GetBytes(IIdDataBlock& b, void* data, qint64 count)
{
    Need(b, count);
    b.Read(data, count);
}

quint32 GetU32(IIdDataBlock& b)
{
    char raw[4];
    GetBytes(b, raw, 4);
    return qFromLittleEndian<quint32>(raw);
}

qint32 GetI32(IIdDataBlock& b)
{
    return qint32(GetU32(b));
}

// The content bytes of a scalar of base type t, little-endian, taken from v (converted when v holds
// another kind, as elements of a typed array may).
QByteArray ContentBytes(const OleVariant& v, quint32 t)
{
    const quint32 vt = v.BaseType();
    const bool sameKind = vt == t;
    char buf[8] = {};
    switch (t) {
    case varSingle: {
        const float f = float(sameKind || IsFloatKind(vt) ? v.RawFloat() : v.ToDouble());
        qToLittleEndian<float>(f, buf);
        return QByteArray(buf, 4);
    }
    case varDouble:
    case varDate: {
        const double d = IsFloatKind(vt) ? v.RawFloat() : v.ToDouble();
        qToLittleEndian<double>(d, buf);
        return QByteArray(buf, 8);
    }
    case varCurrency: {
        // A currency source keeps its raw scaled integer; other kinds reach the same form through
        // ToMoney.
        const qint64 raw = vt == varCurrency ? v.RawInt() : v.ToMoney().Raw();
        qToLittleEndian<qint64>(raw, buf);
        return QByteArray(buf, 8);
    }
    case varBoolean: {
        // True is written as -1, i.e. bytes FF FF, false as 0; when read back, any non-zero value
        // counts as true.
        const qint16 b = v.ToBool() ? -1 : 0;
        qToLittleEndian<qint16>(b, buf);
        return QByteArray(buf, 2);
    }
    default: {
        // Same-kind, empty and null sources give their raw integer, others convert through
        // ToInt64; only FixedSize(t) bytes are kept, e.g. a word 0x1234 becomes 34 12.
        const qint64 i = (sameKind || vt == varEmpty || vt == varNull) ? v.RawInt() : v.ToInt64();
        qToLittleEndian<qint64>(i, buf); // the low bytes of the little-endian image are the narrower value
        return QByteArray(buf, FixedSize(t));
    }
    }
}

OleVariant ContentValue(const char* p, quint32 t)
{
    switch (t) {
    case varSmallint:
        return OleVariant::OfType(t, qFromLittleEndian<qint16>(p));
    case varInteger:
    case varError:
        return OleVariant::OfType(t, qFromLittleEndian<qint32>(p));
    case varSingle:
        return OleVariant::OfFloat(t, qFromLittleEndian<float>(p));
    case varDouble:
    case varDate:
        return OleVariant::OfFloat(t, qFromLittleEndian<double>(p));
    case varCurrency:
        return OleVariant::OfType(t, qFromLittleEndian<qint64>(p));
    case varBoolean:
        return OleVariant::OfType(t, qFromLittleEndian<qint16>(p) != 0);
    case varShortInt:
        // Short ints are sign-extended and bytes zero-extended: the byte FF reads as -1 for
        // varShortInt and 255 for varByte.
        return OleVariant::OfType(t, qint8(p[0]));
    case varByte:
        return OleVariant::OfType(t, quint8(p[0]));
    case varWord:
        return OleVariant::OfType(t, qFromLittleEndian<quint16>(p));
    case varLongWord:
        return OleVariant::OfType(t, qFromLittleEndian<quint32>(p));
    default: // 0, 1, 14, 15: no content
        return OleVariant::OfType(t, 0);
    }
}

// Type code, count of UTF-16 units, then the units little-endian; e.g. "ab" is the code, 2, and
// the bytes 61 00 62 00.
void WriteText(IIdDataBlock& b, quint32 type, const QString& text)
{
    PutU32(b, type);
    PutI32(b, qint32(text.size()));
    QByteArray units(text.size() * 2, '\0');
    for (qsizetype i = 0; i < text.size(); ++i)
        qToLittleEndian<quint16>(text[i].unicode(), units.data() + i * 2);
    b.Write(units.constData(), units.size());
}

QString ReadText(IIdDataBlock& b)
{
    const qint32 len = GetI32(b);
    // A negative length is refused before it is doubled for the byte check.
    if (len < 0)
        throw EInterpreterError(QStringLiteral("数据包文本长度无效：%1").arg(len));
    Need(b, qint64(len) * 2); // before allocating: the length comes from the wire
    QByteArray units(qsizetype(len) * 2, '\0');
    b.Read(units.data(), units.size());
    QString text(len, Qt::Uninitialized);
    for (qint32 i = 0; i < len; ++i)
        text[i] = QChar(qFromLittleEndian<quint16>(units.constData() + i * 2));
    return text;
}

// Multiplies the dimension sizes; e.g. bounds 1..3 and 0..1 give 3 * 2 = 6. A high bound one below
// the low bound is an empty dimension and makes the count 0; anything lower is an error.
qint64 ElementCount(const QVector<QPair<qint32, qint32>>& bounds)
{
    qint64 count = 1;
    for (const auto& b : bounds) {
        const qint64 n = qint64(b.second) - b.first + 1;
        if (n < 0)
            throw EInterpreterError(QStringLiteral("数组界限无效：%1..%2").arg(b.first).arg(b.second));
        count = n == 0 ? 0 : std::min<qint64>(count * n, IdMaxPacketSize + 1); // saturates past any packet
    }
    return count;
}

// Between 1 and MaxDims dimensions; a wire count outside that range is refused before any bound is
// read.
void CheckDims(qint64 dims)
{
    if (dims < 1 || dims > MaxDims)
        throw EInterpreterError(QStringLiteral("数组维数无效：%1").arg(dims));
}

void CheckItemCount(quint16 elem, qint64 count)
{
    if (elem != varByte && count > MaxArrayItems)
        throw EInterpreterError(QStringLiteral("数组元素过多：%1").arg(count));
}

// A 64-bit integer has no size on the wire: it travels as a 32-bit integer when it fits, else as a
// double when that holds it exactly; anything else is refused rather than altered.
OleVariant NarrowInt64(const OleVariant& v)
{
    // The reference flag is carried over, so a narrowed reference still travels as a reference.
    const quint16 flags = v.VarType() & varByRef;
    const bool isUnsigned = v.BaseType() == varUInt64;
    const qint64 i = v.RawInt();
    // A signed value, or an unsigned one below 2^63, is narrowed: e.g. 70000 becomes a 32-bit
    // integer and 5000000000, past 32 bits but within 2^53, a double.
    if (!isUnsigned || i >= 0) {
        if (i >= std::numeric_limits<qint32>::min() && i <= std::numeric_limits<qint32>::max())
            return OleVariant::OfType(varInteger | flags, i);
        if (std::llabs(i) <= (1LL << 53))
            return OleVariant::OfFloat(varDouble | flags, double(i));
    } else if (quint64(i) <= (1ULL << 53)) {
        return OleVariant::OfFloat(varDouble | flags, double(quint64(i)));
    }
    Unsupported(v.VarType());
}

void WriteValueAt(const OleVariant& value, IIdDataBlock& b, int depth);
OleVariant ReadValueAt(IIdDataBlock& b, bool* byRef, bool* variantRef, int depth);

// Layout: the array's type code, the dimension count, every low bound, every high bound, then the
// elements. Kind, dimensions and held count are all checked before the first byte is written.
void WriteArrayAt(const OleVariant& value, IIdDataBlock& b, int depth)
{
    if (depth > MaxDepth)
        throw EInterpreterError(QStringLiteral("数据包值嵌套层次过深"));
    const quint32 type = value.VarType();
    const quint16 elem = type & varTypeMask;
    const TVarArrayData* data = value.ArrayData();
    if (elem == varDispatch)
        throw EIdPacketError(QStringLiteral("Unsupported variant type: varDispatch"));
    // Accepted element kinds: the raw kinds, variant, string, error, and the codes whose content
    // size is 0.
    if (!IsRawElement(elem) && elem != varVariant && FixedSize(elem) < 0 && elem != varOleStr && elem != varError)
        Unsupported(elem);
    CheckDims(data->Bounds.size());
    const qint64 count = ElementCount(data->Bounds);
    CheckItemCount(elem, count);
    const qint64 held = elem == varByte ? data->Bytes.size() : data->Items.size();
    // Byte arrays keep their elements in Bytes, every other kind in Items; the number held must
    // equal the product of the bounds.
    if (held != count)
        throw EInterpreterError(QStringLiteral("数组元素个数 %1 与界限不符（应为 %2）").arg(held).arg(count));

    PutU32(b, type);
    PutI32(b, qint32(data->Bounds.size()));
    for (const auto& bound : data->Bounds)
        PutI32(b, bound.first);
    for (const auto& bound : data->Bounds)
        PutI32(b, bound.second);

    if (IsRawElement(elem)) {
        // Raw elements travel as one byte count and a packed run; e.g. an integer array 0..2 sends
        // the count 12 and then 12 bytes.
        const qint64 n = count * FixedSize(elem);
        PutI32(b, qint32(n));
        if (elem == varByte) {
            b.Write(data->Bytes.constData(), data->Bytes.size());
        } else {
            QByteArray raw;
            raw.reserve(n);
            for (const OleVariant& item : data->Items)
                raw += ContentBytes(item, elem);
            b.Write(raw.constData(), raw.size());
        }
        return;
    }
    // Every other element carries its own type code: variants as complete values one level deeper,
    // strings as text, errors as the code and 4 bytes.
    for (const OleVariant& item : data->Items) {
        switch (elem) {
        case varVariant:
            WriteValueAt(item, b, depth + 1);
            break;
        case varOleStr:
            WriteText(b, varOleStr, item.ToString());
            break;
        case varError:
            PutU32(b, varError);
            PutI32(b, qint32(item.RawInt()));
            break;
        default: // empty, null, 14, 15: the code alone
            PutU32(b, elem);
            break;
        }
    }
}

void WriteValueAt(const OleVariant& value, IIdDataBlock& b, int depth)
{
    const quint32 type = value.VarType();
    // Arrays go to WriteArrayAt with the full type, reference bit included.
    if (type & varArray) {
        WriteArrayAt(value, b, depth);
        return;
    }
    const quint32 base = type & varTypeMask;
    switch (base) {
    case varEmpty:
    case varNull:
        PutU32(b, type);
        // Besides that case the code alone is the whole value, with nothing behind it.
        if (type == varByRef) // a reference to nothing: $4000 alone would announce a value to follow
            PutU32(b, varEmpty);
        return;
    case varOleStr:
        WriteText(b, type, value.ToString());
        return;
    case varDispatch:
        throw EIdPacketError(QStringLiteral("Unsupported variant type: varDispatch"));
    case varUnknown:
    case varVariant:
        Unsupported(type);
    // 64-bit integers are narrowed first and then written by this same function.
    case varInt64:
    case varUInt64:
        WriteValueAt(NarrowInt64(value), b, depth);
        return;
    default: {
        const int size = FixedSize(base);
        // Any flag but the reference bit, or a base type without a fixed size, is refused; the
        // reference bit is written with the type and stripped by the reader.
        if (size < 0 || (type & ~quint32(varTypeMask | varByRef)) != 0)
            Unsupported(type);
        PutU32(b, type);
        const QByteArray content = ContentBytes(value, base);
        b.Write(content.constData(), content.size());
        return;
    }
    }
}

OleVariant ReadArrayAt(quint32 type, IIdDataBlock& b, int depth)
{
    if (depth > MaxDepth)
        throw EInterpreterError(QStringLiteral("数据包值嵌套层次过深"));
    const quint16 elem = type & varTypeMask;
    if (elem == varDispatch)
        UnsupportedDispatch();
    // The element kind is checked against the writer's list before any count from the wire is
    // trusted.
    if (!IsRawElement(elem) && elem != varVariant && FixedSize(elem) < 0 && elem != varOleStr && elem != varError)
        Unsupported(elem);
    const qint32 dims = GetI32(b);
    CheckDims(dims);
    // Both bound lists, dims * 8 bytes, must be in the packet before they are read.
    Need(b, qint64(dims) * 8);
    QVector<QPair<qint32, qint32>> bounds(dims);
    for (auto& bound : bounds)
        bound.first = GetI32(b);
    for (auto& bound : bounds)
        bound.second = GetI32(b);
    const qint64 count = ElementCount(bounds);

    if (IsRawElement(elem)) {
        const qint32 n = GetI32(b);
        const qint64 expected = count * FixedSize(elem);
        // The byte count must equal elements times element size; e.g. integer bounds 0..1 and 0..2
        // need 6 * 4 = 24.
        if (qint64(n) != expected)
            throw EInterpreterError(
                QStringLiteral("数组字节数 %1 与元素个数不符（应为 %2 字节）").arg(n).arg(expected));
        // The bytes must already be in the packet before the array is allocated, so the allocation
        // is bounded by what was received.
        Need(b, n);
        CheckItemCount(elem, count);
        OleVariant array = OleVariant::ArrayOf(bounds, elem);
        TVarArrayData* data = array.MutableArrayData();
        if (elem == varByte) {
            b.Read(data->Bytes.data(), n);
        } else {
            QByteArray raw(n, '\0');
            b.Read(raw.data(), n);
            const int size = FixedSize(elem);
            for (qint64 i = 0; i < count; ++i)
                data->Items[i] = ContentValue(raw.constData() + i * size, elem);
        }
        return array;
    }

    // Every element is at least its 4-byte type code: more elements than that cannot be in the packet.
    Need(b, count * 4);
    CheckItemCount(elem, count);
    OleVariant array = OleVariant::ArrayOf(bounds, elem);
    TVarArrayData* data = array.MutableArrayData();
    for (qint64 i = 0; i < count; ++i) {
        OleVariant item = ReadValueAt(b, nullptr, nullptr, depth + 1);
        // A typed array takes only scalars of exactly its own kind; only variant arrays hold mixed
        // or nested values.
        if (elem != varVariant && (item.IsArray() || item.BaseType() != elem))
            throw EInterpreterError(
                QStringLiteral("数组元素类型 %1 与数组类型 %2 不符").arg(TypeHex(item.VarType()), TypeHex(elem)));
        // Array elements are stored as values, so a reference flag they came with is dropped.
        item.SetByRef(false);
        data->Items[i] = std::move(item);
    }
    return array;
}

OleVariant ReadValueAt(IIdDataBlock& b, bool* byRef, bool* variantRef, int depth)
{
    if (depth > MaxDepth)
        throw EInterpreterError(QStringLiteral("数据包值嵌套层次过深"));
    // The reference bit is reported through byRef and stripped; the returned value never carries
    // it.
    quint32 type = GetU32(b);
    if (type & varByRef) {
        if (byRef)
            *byRef = true;
        // The bare code $4000 marks a variant reference: the value follows with its own code one
        // level deeper, and its own flags are not reported.
        if (type == varByRef) {
            if (variantRef)
                *variantRef = true;
            return ReadValueAt(b, nullptr, nullptr, depth + 1);
        }
        type &= ~quint32(varByRef);
    }
    if (type & varArray) {
        // Besides the array bit only an element kind may be set.
        if (type & ~quint32(varArray | varTypeMask))
            Unsupported(type);
        return ReadArrayAt(type, b, depth);
    }
    if (type & ~quint32(varTypeMask))
        Unsupported(type);
    switch (type) {
    case varEmpty:
        return {};
    case varNull:
        return OleVariant::Null();
    case varOleStr:
        return OleVariant(ReadText(b));
    case varDispatch:
        UnsupportedDispatch();
    default: {
        const int size = FixedSize(type);
        if (size < 0) // unknown interfaces, a bare variant, and codes without a size
            Unsupported(type);
        char raw[8] = {};
        // FixedSize is at most 8, so raw holds any content; codes 14 and 15 read no bytes.
        GetBytes(b, raw, size);
        return ContentValue(raw, type);
    }
    }
}
} // namespace

void TIdDataBlockInterpreter::WriteValue(const OleVariant& value, IIdDataBlock& block)
{
    WriteValueAt(value, block, 0);
}

OleVariant TIdDataBlockInterpreter::ReadValue(IIdDataBlock& block, bool* byRef, bool* variantRef)
{
    // Both flags start false and are set only when the value came as a reference.
    if (byRef)
        *byRef = false;
    if (variantRef)
        *variantRef = false;
    return ReadValueAt(block, byRef, variantRef, 0);
}

void TIdDataBlockInterpreter::WriteValueArray(const OleVariant& value, IIdDataBlock& block)
{
    WriteArrayAt(value, block, 0);
}

OleVariant TIdDataBlockInterpreter::ReadValueArray(quint32 type, IIdDataBlock& block)
{
    // The caller has already consumed the type code; the reference bit is removed before the array
    // is decoded.
    return ReadArrayAt(type & ~quint32(varByRef), block, 0);
}

void TIdDataBlockInterpreter::WriteArgument(const TIdArgument& arg, IIdDataBlock& block)
{
    OleVariant v = arg.Value;
    switch (arg.Kind) {
    case TIdArgKind::ByValue:
        // A value argument drops any reference flag, so the reader sees a plain value.
        WriteValueAt(v.SetByRef(false), block, 0);
        return;
    case TIdArgKind::ByRef:
        // A typed reference to nothing has no type to travel with: it goes as a variant reference.
        if (!v.IsEmpty()) {
            WriteValueAt(v.SetByRef(true), block, 0);
            return;
        }
        [[fallthrough]];
    case TIdArgKind::ByRefVariant:
        PutU32(block, varByRef);
        // $4000, then the value without a reference bit; depth 1 matches the extra level the
        // reader adds for it.
        WriteValueAt(v.SetByRef(false), block, 1);
        return;
    }
}

TIdArgument TIdDataBlockInterpreter::ReadArgument(IIdDataBlock& block)
{
    bool byRef = false;
    bool variantRef = false;
    TIdArgument arg;
    arg.Value = ReadValue(block, &byRef, &variantRef);
    // A variant reference sets byRef as well, so variantRef is tested first.
    arg.Kind = variantRef ? TIdArgKind::ByRefVariant : byRef ? TIdArgKind::ByRef : TIdArgKind::ByValue;
    return arg;
}

void TIdDataBlockInterpreter::CopyByReference(const OleVariant& source, OleVariant& target)
{
    // Values here own their content, so the copy is an assignment; the target stays a reference if it was.
    const bool keepRef = !target.IsEmpty() && target.IsByRef();
    target = source;
    target.SetByRef(keepRef);
}

void TIdDataBlockInterpreter::RaiseErrorPacket(IIdDataBlock& block)
{
    const OleVariant text = ReadValue(block);
    // An array in an error packet gives an empty text.
    throw EIdPacketError(text.IsArray() ? QString() : text.ToString());
}

TIdDataBlockInterpreter::TIdDataBlockInterpreter(ISendDataBlock* sender)
    : m_sender(sender)
{ }

TIdLogFilePool& TIdDataBlockInterpreter::LogPool() const
{
    // Without a pool of its own the interpreter logs into the process-wide one.
    return m_logPool ? *m_logPool : IdLogPool();
}

qint32 TIdDataBlockInterpreter::InvokeRemote(
    qint32 dispId, qint32 context, qint32 subCode, TDispParams& params, OleVariant* result, TExcepInfo& excep)
{
    // Call layout: dispId, context, subCode, whether a result is wanted, argument count, named
    // count, the named ids, the arguments in order, then the current result if wanted; DoInvoke
    // reads exactly this order.
    IIdDataBlockPtr block = NewDataBlock();
    WriteValue(OleVariant(dispId), *block);
    WriteValue(OleVariant(context), *block);
    WriteValue(OleVariant(subCode), *block);
    WriteValue(OleVariant(result != nullptr), *block);
    WriteValue(OleVariant(qint32(params.Args.size())), *block);
    WriteValue(OleVariant(qint32(params.NamedIds.size())), *block);
    for (qint32 id : params.NamedIds)
        WriteValue(OleVariant(id), *block);
    for (const TIdArgument& arg : params.Args)
        WriteArgument(arg, *block);
    if (result)
        WriteValue(OleVariant(*result).SetByRef(false), *block);
    block->SetSignature(IdSigInvoke);

    IIdDataBlockPtr reply = m_sender ? m_sender->Deliver(block, true) : nullptr;
    // A missing sender or reply is reported through excep and the dispatch-exception code, not
    // thrown.
    if (!reply) {
        excep.Code = IdNoReplyCode;
        excep.Description = QStringLiteral("无效的DataBlock数据nil");
        return IdDispException;
    }
    if (SignatureAction(reply->Signature()) == IdActionError)
        RaiseErrorPacket(*reply);

    // Reply layout: the code; error code and description when it is the dispatch exception; each
    // reference argument's new value in argument order; then the result.
    const qint32 code = ReadValue(*reply).ToInt();
    if (code == IdDispException) {
        excep.Code = ReadValue(*reply).ToInt();
        excep.Description = ReadValue(*reply).ToString();
    }
    for (TIdArgument& arg : params.Args) {
        if (arg.IsRef())
            CopyByReference(ReadValue(*reply), arg.Value);
    }
    if (result)
        CopyByReference(ReadValue(*reply), *result);
    return code;
}

void TIdDataBlockInterpreter::InterpretData(const IIdDataBlockPtr& block)
{
    const quint32 signature = block->Signature();
    const int action = SignatureAction(signature);
    // An error packet from the other side is thrown to the caller, not answered.
    if (action == IdActionError)
        RaiseErrorPacket(*block);
    try {
        if (action == IdActionInvoke)
            DoInvoke(block);
        else
            throw EInterpreterError(QStringLiteral("Invalid action received: %1").arg(action));
    } catch (const std::exception& e) {
        const QString message = IdExceptionText(e);
        // Any failure while serving the call, decoding included, turns the same block into an
        // error packet with the message, sent without waiting for a reply.
        block->Clear();
        WriteValue(OleVariant(message), *block);
        block->SetSignature(IdSigError);
        // Logged before sending: a connection lost while answering must not lose the entry.
        LogPool().AddEntry(0,
            message,
            QStringLiteral("TIdDataBlockInterpreter.InterpretData"),
            m_target ? m_target->UserName() : QString(),
            qint32(signature),
            m_target ? m_target->HostName() : QString());
        if (m_sender)
            m_sender->Deliver(block, false);
    }
}

void TIdDataBlockInterpreter::DoInvoke(const IIdDataBlockPtr& block)
{
    // Without a target no call can be served; the exception becomes an error packet in
    // InterpretData.
    if (!m_target)
        throw EIdPacketError(QStringLiteral("服务器拒绝接纳%1服务").arg(QStringLiteral("DataBase")));

    IIdDataBlock& b = *block;
    const qint32 dispId = ReadValue(b).ToInt();
    const qint32 context = ReadValue(b).ToInt();
    const qint32 subCode = ReadValue(b).ToInt();
    const bool resultWanted = ReadValue(b).ToBool();
    const qint32 argCount = ReadValue(b).ToInt();
    const qint32 namedCount = ReadValue(b).ToInt();
    // Each count is bounded by what the payload can still hold (4 bytes at least per value).
    if (argCount < 0 || namedCount < 0 || (qint64(argCount) + namedCount) * 4 > b.ReadRemaining())
        throw EInterpreterError(QStringLiteral("数据包参数个数无效：%1, %2").arg(argCount).arg(namedCount));

    TDispParams params;
    params.NamedIds.reserve(namedCount);
    for (qint32 i = 0; i < namedCount; ++i)
        params.NamedIds.append(ReadValue(b).ToInt());
    params.Args.reserve(argCount);
    for (qint32 i = 0; i < argCount; ++i)
        params.Args.append(ReadArgument(b));
    OleVariant result;
    if (resultWanted)
        result = ReadValue(b);

    // The reply reuses the request block, so every request value is read before the payload is
    // cleared.
    b.Clear();
    TExcepInfo excep;
    // subCode is narrowed to 16 bits for the target.
    const qint32 code =
        m_target->InvokeCall(dispId, context, qint16(subCode), params, resultWanted ? &result : nullptr, excep);

    WriteValue(OleVariant(code), b);
    if (code == IdDispException) {
        WriteValue(OleVariant(excep.Code), b);
        WriteValue(OleVariant(excep.Description), b);
        // A failure the target reports is logged here as well as sent back.
        LogPool().AddEntry(0,
            excep.Description,
            QStringLiteral("TIdDataBlockInterpreter.DoInvoke"),
            m_target->UserName(),
            excep.Code,
            m_target->HostName());
    }
    // Only reference arguments return, written with their kind so the caller's ReadValue consumes
    // the reference wrapper; the caller matches them by argument order.
    for (const TIdArgument& arg : params.Args) {
        if (arg.IsRef())
            WriteArgument(arg, b);
    }
    // The result goes back as a plain value, even if it was received as a reference.
    if (resultWanted)
        WriteValue(result.SetByRef(false), b);
    b.SetSignature(IdSigResult);
    if (m_sender)
        m_sender->Deliver(block, false);
}
