/*
 * Maps field type codes to storage kinds, converts incoming values to the canonical form a column
 * keeps, and implements the column-wise store. ConvertForField is meant to run before
 * TColumnData::Append or Set, which read the variant's raw integer or float for the Int, Money,
 * Float and DateTime kinds. Each TColumnData keeps a null flag per slot plus the kind's own
 * vector, both indexed by the same slot, and keeps text cells as offset and length spans into one
 * UTF-16 pool. TColumnStore holds one TColumnData per field and a row count; appending a whole row
 * at a time keeps that count equal to each column's Count().
 */
#include "DsColumns.h"

#include <QLocale>

#include <cmath>

TDataSetError::TDataSetError(const QString& message)
    : std::runtime_error(message.toStdString())
{ }

// Any code not listed falls to Text, including ftString, ftMemo, ftWideString and unknown codes,
// so an unrecognised type still gets a text column; IsKnownFieldType is the separate test for a
// valid code.
TStorageKind StorageKindOf(quint8 typeCode)
{
    switch (typeCode) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint:
        return TStorageKind::Int;
    case ftCurrency:
    case ftBCD:
    case ftFMTBcd:
        return TStorageKind::Money;
    case ftFloat:
        return TStorageKind::Float;
    case ftBoolean:
        return TStorageKind::Bool;
    case ftDate:
    case ftTime:
    case ftDateTime:
        return TStorageKind::DateTime;
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
        return TStorageKind::Blob;
    default:
        return TStorageKind::Text;
    }
}

// Accepted type codes; a code outside this list would otherwise map to Text through StorageKindOf
// without complaint.
bool IsKnownFieldType(quint8 t)
{
    switch (t) {
    case ftString:
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftBoolean:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftBytes:
    case ftVarBytes:
    case ftAutoInc:
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftFixedChar:
    case ftWideString:
    case ftLargeint:
    case ftFMTBcd:
        return true;
    default:
        return false;
    }
}

namespace {
// Always throws. The catch covers a ToString that throws for a value it cannot render, such as an
// array, so a fixed placeholder is shown and the error reported is still about the wrong value.
[[noreturn]] void WrongValue(const TFieldDef& def, const OleVariant& v, const char* what)
{
    QString shown;
    try {
        shown = v.ToString();
    } catch (const std::exception&) {
        shown = QStringLiteral("(数组)");
    }
    throw TDataSetError(QStringLiteral("字段“%1”的值“%2”不是有效的%3").arg(def.Name, shown, QString::fromUtf8(what)));
}

// Integers as the field shows them: 64 bits only for large-integer fields.
OleVariant IntOfField(const TFieldDef& def, const OleVariant& v, qint64 n)
{
    // Large-integer fields keep all 64 bits; every other Int-kind field is narrowed to 32 bits,
    // and a value such as 3000000000 is refused as out of range rather than wrapped.
    if (def.DataType == ftLargeint)
        return OleVariant(n);
    if (n < INT32_MIN || n > INT32_MAX)
        throw TDataSetError(QStringLiteral("字段“%1”的值“%2”超出范围").arg(def.Name, v.ToString()));
    return OleVariant(static_cast<qint32>(n));
}

// varDate counts as float because a date is a day count held as a double; callers that must refuse
// dates still test varDate on its own.
bool IsFloatKind(quint16 t)
{
    return t == varSingle || t == varDouble || t == varDate;
}
} // namespace

OleVariant ConvertForField(const OleVariant& v, const TFieldDef& def)
{
    // Empty and Null return before any type check, so every kind accepts them.
    if (v.IsEmptyOrNull())
        return OleVariant::Null();
    const TStorageKind kind = StorageKindOf(def.DataType);
    // Arrays are accepted only as byte arrays into Blob columns; any other array, or a byte array
    // into a non-Blob column, is refused.
    const bool isByteArray = v.IsArray() && v.ArrayData() && v.ArrayData()->ElemType == varByte;
    if (v.IsArray() && !(kind == TStorageKind::Blob && isByteArray))
        WrongValue(def, v, "值");
    // Blank text into a typed column means no value: "  " into an Integer field becomes Null
    // rather than a parse error, while Text and Blob columns keep the empty text.
    if (kind != TStorageKind::Text && kind != TStorageKind::Blob && v.IsText() && v.ToString().trimmed().isEmpty())
        return OleVariant::Null();
    const quint16 t = v.BaseType();
    switch (kind) {
    case TStorageKind::Text:
        // Booleans are stored as the words True or False, which the Bool case below reads back.
        if (t == varBoolean)
            return OleVariant(v.ToBool() ? QStringLiteral("True") : QStringLiteral("False"));
        return OleVariant(v.ToString());
    case TStorageKind::Int: {
        // A double converts only when finite and whole: 12.0 becomes 12, 12.5 is refused; the
        // 9.2e18 limit keeps the value inside qint64 before the cast.
        if (IsFloatKind(t) && t != varDate) {
            const double d = v.RawFloat();
            if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.2e18)
                WrongValue(def, v, "整数");
            return IntOfField(def, v, static_cast<qint64>(d));
        }
        // Currency is a raw integer scaled by TMoney::Scale, so it converts only when the raw
        // value is an exact multiple of the scale; the quotient is the whole number stored.
        if (t == varCurrency) {
            if (v.RawInt() % TMoney::Scale != 0)
                WrongValue(def, v, "整数");
            return IntOfField(def, v, v.RawInt() / TMoney::Scale);
        }
        if (t == varDate)
            WrongValue(def, v, "整数");
        // Text is trimmed and must parse entirely as a decimal integer: " 42 " gives 42, "4.2" is
        // refused.
        if (t == varOleStr) {
            bool ok = false;
            const qint64 n = v.ToString().trimmed().toLongLong(&ok);
            if (!ok)
                WrongValue(def, v, "整数");
            return IntOfField(def, v, n);
        }
        // Remaining base types, such as integers and booleans, go through ToInt64 and the same
        // 32-bit range check.
        return IntOfField(def, v, v.ToInt64());
    }
    case TStorageKind::Money: {
        if (t == varDate)
            WrongValue(def, v, "数值");
        // Text is parsed by TMoney::TryParse, not through a double.
        if (t == varOleStr) {
            TMoney m;
            if (!TMoney::TryParse(v.ToString(), m))
                WrongValue(def, v, "数值");
            return OleVariant(m);
        }
        // Floats that are NaN, infinite or beyond 9.2e14 in magnitude are refused before ToMoney;
        // integer and currency inputs are left to ToMoney.
        if (IsFloatKind(t) && (!std::isfinite(v.RawFloat()) || std::fabs(v.RawFloat()) > 9.2e14))
            WrongValue(def, v, "数值");
        return OleVariant(v.ToMoney());
    }
    case TStorageKind::Float: {
        if (t == varDate)
            WrongValue(def, v, "数值");
        if (t == varOleStr) {
            bool ok = false;
            // The C locale makes '.' the decimal point whatever the system locale is.
            const double d = QLocale::c().toDouble(v.ToString().trimmed(), &ok);
            if (!ok)
                WrongValue(def, v, "数值");
            return OleVariant(d);
        }
        return OleVariant(v.ToDouble());
    }
    case TStorageKind::Bool: {
        // After trimming, only true or false in any case, or 1 or 0, are accepted; "yes" is
        // refused.
        if (t == varOleStr) {
            const QString s = v.ToString().trimmed();
            if (s.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || s == QLatin1String("1"))
                return OleVariant(true);
            if (s.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || s == QLatin1String("0"))
                return OleVariant(false);
            WrongValue(def, v, "逻辑值");
        }
        // Other base types go to ToBool, except a date, which is refused.
        if (t == varDate)
            WrongValue(def, v, "逻辑值");
        return OleVariant(v.ToBool());
    }
    case TStorageKind::DateTime: {
        // A date is already canonical and passes through unchanged.
        if (t == varDate)
            return v;
        if (t == varOleStr) {
            double d = 0;
            // Text must match one of the formats ParseDateText tries.
            if (!ParseDateText(v.ToString(), d))
                WrongValue(def, v, "日期");
            return OleVariant::FromDateTime(d);
        }
        // Numbers are taken as day counts; a boolean is refused.
        if (t == varBoolean)
            WrongValue(def, v, "日期");
        return OleVariant::FromDateTime(v.ToDouble());
    }
    case TStorageKind::Blob:
        // A byte array is kept as is and text becomes its UTF-8 bytes; any other value is refused.
        if (isByteArray)
            return v;
        if (t == varOleStr)
            return OleVariant::Bytes(v.ToString().toUtf8());
        WrongValue(def, v, "二进制值");
    }
    // Reached only for a kind outside the enum; each listed case returns or throws.
    return OleVariant::Null();
}

bool ParseDateText(const QString& text, double& oleDate)
{
    const QString t = text.trimmed();
    // Explicit formats are tried first, in this order, and the first valid result wins; "20240506"
    // is read by yyyyMMdd as midnight of that day.
    for (const char* f : {"yyyy-MM-dd", "yyyy-MM-dd hh:mm:ss", "yyyyMMdd", "yyyy-MM-dd hh:mm:ss.zzz", "yyyy/MM/dd"}) {
        const QDateTime dt = QDateTime::fromString(t, QString::fromLatin1(f));
        if (dt.isValid()) {
            oleDate = OleVariant::DateTimeToOle(dt);
            return true;
        }
    }
    // Qt's ISO forms come last and add the T separator; ISODateWithMs is tried before ISODate so
    // milliseconds are kept.
    for (Qt::DateFormat f : {Qt::ISODateWithMs, Qt::ISODate}) {
        const QDateTime dt = QDateTime::fromString(t, f);
        if (dt.isValid()) {
            oleDate = OleVariant::DateTimeToOle(dt);
            return true;
        }
    }
    return false;
}

TColumnData::TColumnData(TStorageKind kind)
    : m_kind(kind)
{ }

// Only the vectors the kind uses are reserved, with Int, Money and Bool sharing m_int; the text
// pool is not reserved because its size depends on text lengths.
void TColumnData::Reserve(qint64 rows)
{
    m_null.reserve(rows);
    switch (m_kind) {
    case TStorageKind::Text:
        m_off.reserve(rows);
        m_len.reserve(rows);
        break;
    case TStorageKind::Float:
    case TStorageKind::DateTime:
        m_float.reserve(rows);
        break;
    case TStorageKind::Blob:
        m_blob.reserve(rows);
        break;
    default:
        m_int.reserve(rows);
    }
}

// Replacing the object releases all capacity and resets the garbage count, keeping only the kind.
void TColumnData::Clear()
{
    *this = TColumnData(m_kind);
}

// slot must be below Count(); nothing checks it. Int cells are narrowed to 32 bits unless typeCode
// is ftLargeint, matching what ConvertForField stores, and DateTime floats come back as date
// variants.
OleVariant TColumnData::Get(qint64 slot, quint8 typeCode) const
{
    if (m_null[slot])
        return OleVariant::Null();
    switch (m_kind) {
    case TStorageKind::Text:
        return OleVariant(TextAt(slot).toString());
    case TStorageKind::Int:
        if (typeCode == ftLargeint)
            return OleVariant(m_int[slot]);
        return OleVariant(static_cast<qint32>(m_int[slot]));
    case TStorageKind::Money:
        return OleVariant(TMoney::FromRaw(m_int[slot]));
    case TStorageKind::Float:
        return OleVariant(m_float[slot]);
    case TStorageKind::Bool:
        return OleVariant(m_int[slot] != 0);
    case TStorageKind::DateTime:
        return OleVariant::FromDateTime(m_float[slot]);
    case TStorageKind::Blob:
        return OleVariant::Bytes(m_blob[slot]);
    }
    return OleVariant::Null();
}

// A null cell still pushes a placeholder into the kind's vector so every vector stays indexed by
// the same slot; a null text gets an empty span at the pool's end.
void TColumnData::AppendNull()
{
    m_null.push_back(true);
    switch (m_kind) {
    case TStorageKind::Text:
        m_off.push_back(static_cast<qint64>(m_pool.size()));
        m_len.push_back(0);
        break;
    case TStorageKind::Float:
    case TStorageKind::DateTime:
        m_float.push_back(0);
        break;
    case TStorageKind::Blob:
        m_blob.emplace_back();
        break;
    default:
        m_int.push_back(0);
    }
}

// Texts are laid end to end: "ab" then "cde" give offsets 0 and 2 with lengths 2 and 3.
void TColumnData::AppendText(QStringView text)
{
    m_null.push_back(false);
    m_off.push_back(static_cast<qint64>(m_pool.size()));
    m_len.push_back(static_cast<qint32>(text.size()));
    m_pool.insert(m_pool.end(), text.utf16(), text.utf16() + text.size());
}

// The typed appends do not check the column's kind; the caller picks the one that matches it.
void TColumnData::AppendInt(qint64 v)
{
    m_null.push_back(false);
    m_int.push_back(v);
}

void TColumnData::AppendFloat(double v)
{
    m_null.push_back(false);
    m_float.push_back(v);
}

void TColumnData::AppendBlob(const QByteArray& v)
{
    m_null.push_back(false);
    m_blob.push_back(v);
}

// Reads RawInt or RawFloat, so the value must already be canonical from ConvertForField; Money
// keeps its raw scaled integer.
void TColumnData::Append(const OleVariant& c)
{
    if (c.IsEmptyOrNull()) {
        AppendNull();
        return;
    }
    switch (m_kind) {
    case TStorageKind::Text:
        AppendText(c.ToString());
        break;
    case TStorageKind::Int:
    case TStorageKind::Money:
        AppendInt(c.RawInt());
        break;
    case TStorageKind::Bool:
        AppendInt(c.ToBool() ? 1 : 0);
        break;
    case TStorageKind::Float:
    case TStorageKind::DateTime:
        AppendFloat(c.RawFloat());
        break;
    case TStorageKind::Blob:
        AppendBlob(c.ToBytes());
        break;
    }
}

void TColumnData::AppendFrom(const TColumnData& src, qint64 s)
{
    // Only non-null Text and Blob cells of this same column need a copy first; nulls and
    // fixed-width values reach the general path, which passes them by value.
    if (&src == this && m_kind == TStorageKind::Text && !m_null[s]) { // the pool may move while appending
        const QString copy = TextAt(s).toString();
        AppendText(copy);
        return;
    }
    // push_back into m_blob can reallocate the vector and invalidate the reference m_blob[s], so
    // the value is copied out before appending.
    if (&src == this && m_kind == TStorageKind::Blob && !m_null[s]) {
        const QByteArray copy = m_blob[s];
        AppendBlob(copy);
        return;
    }
    if (src.m_null[s]) {
        AppendNull();
        return;
    }
    switch (m_kind) {
    case TStorageKind::Text:
        AppendText(src.TextAt(s));
        break;
    case TStorageKind::Float:
    case TStorageKind::DateTime:
        AppendFloat(src.m_float[s]);
        break;
    case TStorageKind::Blob:
        AppendBlob(src.m_blob[s]);
        break;
    default:
        AppendInt(src.m_int[s]);
    }
}

void TColumnData::SetText(qint64 slot, QStringView text)
{
    // The whole old span is first counted as garbage; a text that fits overwrites the start of it
    // and takes back its own length, so writing 3 units over 5 leaves 2 garbage, while a longer
    // text goes to the pool's end and leaves all 5.
    m_garbage += m_len[slot];
    if (text.size() <= m_len[slot]) { // reuse the old place: edits of short codes do not grow the pool
        std::copy(text.utf16(), text.utf16() + text.size(), m_pool.begin() + m_off[slot]);
        m_garbage -= text.size();
    } else {
        m_off[slot] = static_cast<qint64>(m_pool.size());
        m_pool.insert(m_pool.end(), text.utf16(), text.utf16() + text.size());
    }
    m_len[slot] = static_cast<qint32>(text.size());
}

void TColumnData::Set(qint64 slot, const OleVariant& c)
{
    // Both the null flag and the value are rewritten; a null Text cell is set to empty text, so
    // its old span is counted as garbage.
    const bool isNull = c.IsEmptyOrNull();
    m_null[slot] = isNull;
    switch (m_kind) {
    case TStorageKind::Text:
        SetText(slot, isNull ? QString() : c.ToString());
        break;
    case TStorageKind::Int:
    case TStorageKind::Money:
        m_int[slot] = isNull ? 0 : c.RawInt();
        break;
    case TStorageKind::Bool:
        m_int[slot] = isNull ? 0 : (c.ToBool() ? 1 : 0);
        break;
    case TStorageKind::Float:
    case TStorageKind::DateTime:
        m_float[slot] = isNull ? 0 : c.RawFloat();
        break;
    case TStorageKind::Blob:
        m_blob[slot] = isNull ? QByteArray() : c.ToBytes();
        break;
    }
}

void TColumnData::CopyCell(qint64 slot, const TColumnData& src, qint64 s)
{
    m_null[slot] = src.m_null[s];
    switch (m_kind) {
    case TStorageKind::Text:
        // A same-column copy takes the text into a QString first, because SetText may grow the
        // pool the view would be reading from.
        if (&src == this)
            SetText(slot, TextAt(s).toString());
        else
            SetText(slot, src.TextAt(s));
        break;
    case TStorageKind::Float:
    case TStorageKind::DateTime:
        m_float[slot] = src.m_float[s];
        break;
    case TStorageKind::Blob:
        m_blob[slot] = src.m_blob[s];
        break;
    default:
        m_int[slot] = src.m_int[s];
    }
}

// Returns -1, 0 or 1, and two nulls are equal. Bool, Int and Money share the integer comparison;
// Money compares by raw scaled value, which keeps decimal order.
int TColumnData::Compare(qint64 a, qint64 b, bool caseInsensitive) const
{
    const bool na = m_null[a], nb = m_null[b];
    if (na || nb)
        return na == nb ? 0 : (na ? -1 : 1);
    switch (m_kind) {
    case TStorageKind::Text: {
        const int r = TextAt(a).compare(TextAt(b), caseInsensitive ? Qt::CaseInsensitive : Qt::CaseSensitive);
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    case TStorageKind::Float:
    case TStorageKind::DateTime:
        return m_float[a] < m_float[b] ? -1 : (m_float[b] < m_float[a] ? 1 : 0);
    case TStorageKind::Blob: {
        const int r = m_blob[a].compare(m_blob[b]);
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    default:
        return m_int[a] < m_int[b] ? -1 : (m_int[b] < m_int[a] ? 1 : 0);
    }
}

// Only this column's kind picks which vector of other is read, so both columns must have the same
// kind; a null equals only another null.
bool TColumnData::CellEquals(qint64 a, const TColumnData& o, qint64 b) const
{
    if (m_null[a] || o.m_null[b])
        return m_null[a] == o.m_null[b];
    switch (m_kind) {
    case TStorageKind::Text:
        return TextAt(a) == o.TextAt(b);
    case TStorageKind::Float:
    case TStorageKind::DateTime:
        return m_float[a] == o.m_float[b];
    case TStorageKind::Blob:
        return m_blob[a] == o.m_blob[b];
    default:
        return m_int[a] == o.m_int[b];
    }
}

// Every check runs before anything is moved, so refused parts leave the column unchanged. Each
// text span must lie inside the pool; the sum is taken in unsigned 64 bits after the sign checks,
// so it cannot wrap.
void TColumnData::Adopt(std::vector<bool>&& nulls,
    std::vector<char16_t>&& pool,
    std::vector<qint64>&& off,
    std::vector<qint32>&& len,
    std::vector<qint64>&& ints,
    std::vector<double>&& floats,
    std::vector<QByteArray>&& blobs)
{
    const size_t n = nulls.size();
    bool ok = true;
    switch (m_kind) {
    case TStorageKind::Text:
        ok = off.size() == n && len.size() == n;
        for (size_t i = 0; ok && i < n; ++i)
            ok = off[i] >= 0 && len[i] >= 0
                && static_cast<quint64>(off[i]) + static_cast<quint64>(len[i]) <= pool.size();
        break;
    case TStorageKind::Float:
    case TStorageKind::DateTime:
        ok = floats.size() == n;
        break;
    case TStorageKind::Blob:
        ok = blobs.size() == n;
        break;
    default:
        ok = ints.size() == n;
    }
    if (!ok)
        throw TDataSetError(QStringLiteral("数据包已损坏：列数据的长度不一致"));
    m_null = std::move(nulls);
    m_pool = std::move(pool);
    m_off = std::move(off);
    m_len = std::move(len);
    m_int = std::move(ints);
    m_float = std::move(floats);
    m_blob = std::move(blobs);
    m_garbage = 0;
}

// An estimate from capacities: the bool vector as packed bits, char16_t as 2 bytes, offsets, ints
// and floats as 8, lengths as 4, plus each blob's own buffer capacity.
size_t TColumnData::MemoryBytes() const
{
    size_t bytes = m_null.capacity() / 8 + m_pool.capacity() * 2 + m_off.capacity() * 8 + m_len.capacity() * 4
        + m_int.capacity() * 8 + m_float.capacity() * 8 + m_blob.capacity() * sizeof(QByteArray);
    for (const auto& b : m_blob)
        bytes += b.capacity();
    return bytes;
}

// Drops any existing columns and rows and makes one empty column per definition in the same order,
// so column i serves field i.
void TColumnStore::Define(const std::vector<TFieldDef>& defs)
{
    m_cols.clear();
    m_cols.reserve(defs.size());
    for (const auto& d : defs)
        m_cols.emplace_back(StorageKindOf(d.DataType));
    m_rows = 0;
}

void TColumnStore::Reserve(qint64 rows)
{
    for (auto& c : m_cols)
        c.Reserve(rows);
}

// Returns the new row's slot, which is the row count before the increment: 0 on an empty store.
qint64 TColumnStore::AppendNullRow()
{
    for (auto& c : m_cols)
        c.AppendNull();
    return m_rows++;
}

// src must have at least as many columns as this store, of matching kinds, since each column reads
// src through its own kind.
qint64 TColumnStore::AppendRowFrom(const TColumnStore& src, qint64 srcSlot)
{
    for (int i = 0; i < ColumnCount(); ++i)
        m_cols[i].AppendFrom(src.m_cols[i], srcSlot);
    return m_rows++;
}

void TColumnStore::Clear()
{
    for (auto& c : m_cols)
        c.Clear();
    m_rows = 0;
}

// Every column's count is checked before anything is replaced, so a mismatch leaves the store as
// it was.
void TColumnStore::Adopt(std::vector<TColumnData>&& cols, qint64 rows)
{
    for (const auto& c : cols)
        if (c.Count() != rows)
            throw TDataSetError(QStringLiteral("数据包已损坏：列的行数与记录数不符"));
    m_cols = std::move(cols);
    m_rows = rows;
}

size_t TColumnStore::MemoryBytes() const
{
    size_t bytes = 0;
    for (const auto& c : m_cols)
        bytes += c.MemoryBytes();
    return bytes;
}
