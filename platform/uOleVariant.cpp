/*
 * Implements the tagged variant: the type code in m_type selects which of the integer, float, text
 * or shared array members holds the value. The To* conversions read that member by base type and
 * turn text into numbers or dates by parsing, throwing std::runtime_error on text that does not
 * parse. Dates are fractional days from a 1899-12-30 UTC epoch, and currency is TMoney raw
 * ten-thousandths in m_int. Array data is shared between copies and duplicated by MutableArrayData
 * before any write, so SetAt never changes another copy.
 */
#include "uOleVariant.h"

#include <QLocale>

#include <cmath>
#include <stdexcept>

namespace {
// A function-local static, built on first use and shared by both date conversions.
const QDateTime& OleEpoch()
{
    static const QDateTime epoch(QDate(1899, 12, 30), QTime(0, 0), Qt::UTC);
    return epoch;
}

// Marked noreturn, so case branches that call it need no return after the call.
[[noreturn]] void ConvertError(const QString& text, const char* what)
{
    throw std::runtime_error(QStringLiteral("“%1”不是有效的%2").arg(text, QString::fromUtf8(what)).toStdString());
}

// These are the base types whose value lives in m_int; varBoolean and varError count here even
// though IsNumber rejects booleans.
bool IsIntegerKind(quint16 t)
{
    switch (t) {
    case varSmallint:
    case varInteger:
    case varError:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
    case varBoolean:
        return true;
    default:
        return false;
    }
}
} // namespace

// True is stored as -1 and false as 0, the same encoding OfType uses for varBoolean.
OleVariant::OleVariant(bool v)
    : m_type(varBoolean)
    , m_int(v ? -1 : 0)
{ }

OleVariant::OleVariant(qint32 v)
    : m_type(varInteger)
    , m_int(v)
{ }

OleVariant::OleVariant(qint64 v)
    : m_type(varInt64)
    , m_int(v)
{ }

OleVariant::OleVariant(double v)
    : m_type(varDouble)
    , m_float(v)
{ }

OleVariant::OleVariant(const QString& v)
    : m_type(varOleStr)
    , m_text(v)
{ }

OleVariant::OleVariant(const char* v)
    : m_type(varOleStr)
    , m_text(QString::fromUtf8(v))
{ }

OleVariant::OleVariant(TMoney v)
    : m_type(varCurrency)
    , m_int(v.Raw())
{ }

OleVariant::OleVariant(const QDateTime& v)
    : m_type(varDate)
    , m_float(DateTimeToOle(v))
{ }

// A date becomes midnight UTC, so it converts to a whole day count.
OleVariant::OleVariant(const QDate& v)
    : OleVariant(QDateTime(v, QTime(0, 0), Qt::UTC))
{ }

OleVariant OleVariant::Null()
{
    OleVariant v;
    v.m_type = varNull;
    return v;
}

OleVariant OleVariant::OfType(quint16 type, qint64 intValue)
{
    OleVariant v;
    v.m_type = type;
    // Any nonzero varBoolean value becomes -1, so 2 and -1 both store true and compare equal.
    v.m_int = type == varBoolean ? (intValue ? -1 : 0) : intValue;
    return v;
}

OleVariant OleVariant::OfFloat(quint16 type, double value)
{
    OleVariant v;
    v.m_type = type;
    // A varSingle value is rounded through float, so OfFloat(varSingle, 0.1) holds
    // 0.100000001490116 rather than 0.1.
    v.m_float = type == varSingle ? static_cast<double>(static_cast<float>(value)) : value;
    return v;
}

OleVariant OleVariant::FromDateTime(double oleDate)
{
    return OfFloat(varDate, oleDate);
}

OleVariant OleVariant::Bytes(const QByteArray& bytes)
{
    // Shares the bytes instead of allocating a zeroed array that would be thrown away.
    OleVariant v;
    v.m_type = varArray | varByte;
    v.m_array = std::make_shared<TVarArrayData>();
    v.m_array->ElemType = varByte;
    // An empty array gets bounds (0, -1) and no bytes.
    v.m_array->Bounds = {{0, static_cast<qint32>(bytes.size()) - 1}};
    v.m_array->Bytes = bytes;
    return v;
}

OleVariant OleVariant::Array(qint32 low, qint32 high, quint16 elemType)
{
    return ArrayOf({{low, high}}, elemType);
}

OleVariant OleVariant::ArrayOf(const QVector<QPair<qint32, qint32>>& bounds, quint16 elemType)
{
    OleVariant v;
    v.m_type = varArray | (elemType & varTypeMask);
    v.m_array = std::make_shared<TVarArrayData>();
    v.m_array->ElemType = elemType & varTypeMask;
    v.m_array->Bounds = bounds;
    // The element count is the product of the dimension spans, with a span below zero counting as
    // zero: bounds {(1,3),(0,1)} give 3 × 2 = 6, and no dimensions give 0.
    qint64 count = bounds.isEmpty() ? 0 : 1;
    for (const auto& b : bounds)
        count *= std::max<qint64>(0, qint64(b.second) - b.first + 1);
    // An array of more than 512 × 1024 × 1024 elements is refused before anything is allocated.
    if (count > 512 * 1024 * 1024)
        throw std::runtime_error("数组过大");
    // Byte arrays hold their elements in Bytes and leave Items empty; every other element type
    // uses Items, filled with empty variants.
    if (v.m_array->ElemType == varByte)
        v.m_array->Bytes = QByteArray(count, '\0');
    else
        v.m_array->Items.resize(count);
    return v;
}

bool OleVariant::IsNumber() const
{
    if (IsArray())
        return false;
    const quint16 t = BaseType();
    // Booleans are integer kinds but not numbers; an array is never a number, whatever its element
    // type.
    return (IsIntegerKind(t) && t != varBoolean) || t == varSingle || t == varDouble || t == varCurrency;
}

OleVariant& OleVariant::SetByRef(bool byRef)
{
    m_type = byRef ? (m_type | varByRef) : (m_type & ~varByRef);
    return *this;
}

QString OleVariant::ToString() const
{
    if (IsArray())
        throw std::runtime_error("数组不能转换为文本");
    switch (BaseType()) {
    case varEmpty:
    case varNull:
        return {};
    case varOleStr:
        return m_text;
    case varBoolean:
        return m_int ? QStringLiteral("True") : QStringLiteral("False");
    case varSingle:
    case varDouble: {
        // Whole values below 1e15 print without a fraction, so 3.0 gives "3"; others use 15
        // significant digits, so 2.5 gives "2.5".
        if (m_float == std::floor(m_float) && std::fabs(m_float) < 1e15)
            return QString::number(static_cast<qint64>(m_float));
        return QString::number(m_float, 'g', 15);
    }
    case varCurrency:
        return TMoney::FromRaw(m_int).ToString();
    case varDate: {
        const QDateTime dt = OleToDateTime(m_float);
        // Midnight prints as the date alone; any other time prints with the time of day.
        if (dt.time() == QTime(0, 0))
            return dt.toString(QStringLiteral("yyyy-MM-dd"));
        return dt.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    }
    // The value is read back unsigned so that values past the qint64 range print correctly.
    case varUInt64:
        return QString::number(static_cast<quint64>(m_int));
    default:
        return QString::number(m_int);
    }
}

qint64 OleVariant::ToInt64() const
{
    switch (BaseType()) {
    case varEmpty:
    case varNull:
        return 0;
    case varOleStr: {
        bool ok = false;
        const QString t = m_text.trimmed();
        // Integer text is taken as it is; only when that fails is the text read as a C-locale
        // double and rounded half away from zero, so " 2.5 " gives 3 and "abc" throws.
        qint64 v = t.toLongLong(&ok);
        if (!ok) {
            const double d = QLocale::c().toDouble(t, &ok);
            if (!ok)
                ConvertError(m_text, "整数");
            v = std::llround(d);
        }
        return v;
    }
    case varSingle:
    case varDouble:
    case varDate:
        return std::llround(m_float);
    case varCurrency:
        // Raw ten-thousandths go through a double and round half away from zero: raw 25000 (2.5)
        // gives 3, and raw -15000 gives -2.
        return std::llround(static_cast<double>(m_int) / TMoney::Scale);
    default:
        // Integer-kind arrays reach this branch, because their base type is the element type.
        if (IsArray())
            throw std::runtime_error("数组不能转换为数值");
        return m_int;
    }
}

double OleVariant::ToDouble() const
{
    switch (BaseType()) {
    case varEmpty:
    case varNull:
        return 0.0;
    case varOleStr: {
        bool ok = false;
        const double d = QLocale::c().toDouble(m_text.trimmed(), &ok);
        if (!ok)
            ConvertError(m_text, "数值");
        return d;
    }
    case varSingle:
    case varDouble:
    case varDate:
        return m_float;
    case varCurrency:
        return static_cast<double>(m_int) / TMoney::Scale;
    case varUInt64:
        return static_cast<double>(static_cast<quint64>(m_int));
    default:
        if (IsArray())
            throw std::runtime_error("数组不能转换为数值");
        return static_cast<double>(m_int);
    }
}

bool OleVariant::ToBool() const
{
    if (BaseType() == varOleStr) {
        const QString t = m_text.trimmed();
        if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return true;
        if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || t.isEmpty())
            return false;
        return ToDouble() != 0.0;
    }
    if (BaseType() == varSingle || BaseType() == varDouble || BaseType() == varDate)
        return m_float != 0.0;
    // Integer kinds, booleans and currency test m_int; empty and null give false.
    return m_int != 0;
}

TMoney OleVariant::ToMoney() const
{
    switch (BaseType()) {
    case varCurrency:
        return TMoney::FromRaw(m_int);
    case varOleStr: {
        if (m_text.trimmed().isEmpty())
            return {};
        TMoney m;
        // TryParse rounds beyond four decimals, so "1.23456" gives 1.2346.
        if (!TMoney::TryParse(m_text, m))
            ConvertError(m_text, "数值");
        return m;
    }
    case varSingle:
    case varDouble:
    case varDate:
        return TMoney::FromDouble(m_float);
    case varEmpty:
    case varNull:
        return {};
    default:
        // Integer kinds become whole amounts through ToInt64, which also throws for arrays.
        return TMoney::FromInt(ToInt64());
    }
}

QDateTime OleVariant::ToDateTime() const
{
    switch (BaseType()) {
    case varEmpty:
    case varNull:
        return {};
    case varOleStr: {
        const QString t = m_text.trimmed();
        // The formats are tried in order and the first that parses wins; the result is marked UTC
        // to match the epoch used by the date arithmetic.
        for (const char* f : {"yyyy-MM-dd hh:mm:ss", "yyyy-MM-dd", "yyyyMMdd", "yyyy-MM-ddThh:mm:ss"}) {
            QDateTime dt = QDateTime::fromString(t, QString::fromLatin1(f));
            if (dt.isValid()) {
                dt.setTimeSpec(Qt::UTC);
                return dt;
            }
        }
        ConvertError(m_text, "日期");
    }
    default:
        // Numbers count as days since the epoch, so 2 gives 1900-01-01 and 2.5 gives midday of
        // that day.
        return OleToDateTime(ToDouble());
    }
}

QByteArray OleVariant::ToBytes() const
{
    if (IsArray() && m_array->ElemType == varByte)
        return m_array->Bytes;
    // Text converts to UTF-8; any other kind, and arrays of other element types, give an empty
    // array.
    if (IsText())
        return m_text.toUtf8();
    return {};
}

int OleVariant::DimCount() const
{
    return IsArray() ? m_array->Bounds.size() : 0;
}

qint32 OleVariant::LowBound(int dim) const
{
    // Both bound readers throw for a non-array or for a dimension outside the bounds list.
    if (!IsArray() || dim < 0 || dim >= m_array->Bounds.size())
        throw std::runtime_error("数组维数错误");
    return m_array->Bounds[dim].first;
}

qint32 OleVariant::HighBound(int dim) const
{
    if (!IsArray() || dim < 0 || dim >= m_array->Bounds.size())
        throw std::runtime_error("数组维数错误");
    return m_array->Bounds[dim].second;
}

TVarArrayData* OleVariant::MutableArrayData()
{
    if (!IsArray())
        return nullptr;
    // The element vector is copied, but nested array elements keep sharing their own data until
    // they are written in turn.
    if (m_array.use_count() > 1) // copy on write: a variant is a value
        m_array = std::make_shared<TVarArrayData>(*m_array);
    return m_array.get();
}

int OleVariant::ElementCount() const
{
    if (!IsArray())
        return 0;
    return m_array->ElemType == varByte ? m_array->Bytes.size() : m_array->Items.size();
}

OleVariant OleVariant::At(qint32 index) const
{
    // The index is relative to the first dimension's low bound, so low 1 and index 3 give position
    // 2; LowBound already throws for a non-array.
    const qint32 pos = index - LowBound(0);
    if (DimCount() != 1 || pos < 0 || pos >= ElementCount())
        throw std::out_of_range("数组下标越界");
    if (m_array->ElemType == varByte)
        return OfType(varByte, static_cast<quint8>(m_array->Bytes[pos]));
    return m_array->Items[pos];
}

void OleVariant::SetAt(qint32 index, const OleVariant& value)
{
    const qint32 pos = index - LowBound(0);
    if (DimCount() != 1 || pos < 0 || pos >= ElementCount())
        throw std::out_of_range("数组下标越界");
    // The copy on write happens only after the bounds check, so a rejected index never copies the
    // data.
    TVarArrayData* a = MutableArrayData();
    if (a->ElemType == varByte)
        a->Bytes[pos] = static_cast<char>(value.ToInt64());
    else
        a->Items[pos] = value;
}

QVariant OleVariant::ToQVariant() const
{
    if (IsArray()) {
        // Byte arrays become a QByteArray; other arrays become a flat QVariantList in storage
        // order, without their bounds.
        if (m_array->ElemType == varByte)
            return m_array->Bytes;
        QVariantList list;
        for (const auto& item : m_array->Items)
            list << item.ToQVariant();
        return list;
    }
    switch (BaseType()) {
    case varEmpty:
        return {};
    case varNull:
        return QVariant(QMetaType::fromType<std::nullptr_t>());
    case varOleStr:
        return m_text;
    case varBoolean:
        return m_int != 0;
    case varSingle:
    case varDouble:
        return m_float;
    case varCurrency:
        return static_cast<double>(m_int) / TMoney::Scale;
    case varDate:
        return OleToDateTime(m_float);
    case varInt64:
    case varUInt64:
    case varLongWord:
        // These keep 64 bits because their values can leave the int range; narrower kinds become
        // int.
        return m_int;
    default:
        return static_cast<int>(m_int);
    }
}

OleVariant OleVariant::FromQVariant(const QVariant& v)
{
    if (!v.isValid())
        return {};
    if (v.isNull())
        return Null();
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        return OleVariant(v.toBool());
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return OleVariant(static_cast<qint32>(v.toInt()));
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        // Unsigned 32-bit and wider integers go to varInt64 so that none is cut to 32 bits.
        return OleVariant(static_cast<qint64>(v.toLongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return OleVariant(v.toDouble());
    case QMetaType::QDateTime:
        return OleVariant(v.toDateTime());
    case QMetaType::QDate:
        return OleVariant(v.toDate());
    case QMetaType::QByteArray:
        return Bytes(v.toByteArray());
    case QMetaType::QVariantList: {
        const QVariantList list = v.toList();
        // The new array's Items are unshared, so they are filled directly without copy on write;
        // an empty list gives bounds (0, -1).
        OleVariant a = Array(0, static_cast<qint32>(list.size()) - 1);
        for (int i = 0; i < list.size(); ++i)
            a.m_array->Items[i] = FromQVariant(list[i]);
        return a;
    }
    default:
        if (v.metaType() == QMetaType::fromType<OleVariant>())
            return v.value<OleVariant>();
        if (v.metaType() == QMetaType::fromType<TMoney>())
            return OleVariant(v.value<TMoney>());
        // Any other type is kept as its text form.
        return OleVariant(v.toString());
    }
}

bool OleVariant::operator==(const OleVariant& other) const
{
    // Equality needs the same type code, so 1 as varInteger differs from 1 as varInt64 or as
    // varDouble.
    if (m_type != other.m_type)
        return false;
    if (IsArray()) {
        // Shared data is equal without a comparison; otherwise element type, bounds and both
        // stores are compared element by element.
        if (m_array == other.m_array)
            return true;
        return m_array->ElemType == other.m_array->ElemType && m_array->Bounds == other.m_array->Bounds
            && m_array->Items == other.m_array->Items && m_array->Bytes == other.m_array->Bytes;
    }
    switch (BaseType()) {
    case varEmpty:
    case varNull:
        return true;
    case varOleStr:
        return m_text == other.m_text;
    case varSingle:
    case varDouble:
    case varDate:
        return m_float == other.m_float;
    default:
        return m_int == other.m_int;
    }
}

double OleVariant::DateTimeToOle(const QDateTime& dt)
{
    // An invalid date maps to 0.0, the epoch itself.
    if (!dt.isValid())
        return 0.0;
    // The date and time fields are reread as UTC whatever the input's time spec, so a local
    // 1900-01-01 00:00 gives 2.0 days.
    QDateTime u(dt.date(), dt.time(), Qt::UTC);
    return static_cast<double>(OleEpoch().msecsTo(u)) / 86400000.0;
}

QDateTime OleVariant::OleToDateTime(double days)
{
    // The result is rounded to the millisecond, so 1.5 gives 1899-12-31 12:00 UTC.
    return OleEpoch().addMSecs(std::llround(days * 86400000.0));
}
