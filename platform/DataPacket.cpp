/*
 * Reads and writes the binary form of data packets and deltas, and builds packets from Qt SQL
 * queries. A packet is written as a header, the field definitions, the params, a row count and one
 * block per column: a null bitmap followed by values laid out by storage kind. A delta is written
 * as a header, the fields and, for each row, a status and an old/new pair of variants per column.
 * TReader checks every read against the bytes still available and reports any inconsistency
 * through Bad. FromQuery takes field types from SQLite declared types, PostgreSQL type ids or the
 * Qt meta type, applies per-field overrides, and converts each value into its column.
 * TDeltaDataSet presents a delta as a read-only data set whose fields read the current row.
 */
#include "DataPacket.h"

#include <QBuffer>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>

#include <bit>
#include <sqlite3.h>

// Number columns and UTF-16 text are written as raw memory copies, so the format is little-endian
// and the code builds only on little-endian hosts.
static_assert(
    std::endian::native == std::endian::little, "the binary form writes number columns as they lie in memory");

namespace {
constexpr quint32 PacketMagic = 0x56445350; // "VDSP"
constexpr quint32 DeltaMagic = 0x56445344; // "VDSD"
constexpr quint16 FormatVersion = 1;
// MaxFields and MaxParams cap counts read from a stream before anything is allocated for them.
constexpr quint32 MaxFields = 4096;
constexpr quint32 MaxParams = 65536;
// This is the same row cap the client data set applies to its qint32 entry indexes.
constexpr qint64 MaxRows = INT32_MAX - 1;

// Every read failure goes through this function, so callers see a single exception type,
// TDataSetError, for corrupt input.
[[noreturn]] void Bad(const QString& what)
{
    throw TDataSetError(QStringLiteral("数据包已损坏：%1").arg(what));
}

// Reading checks every length against what the stream still holds, so garbage never asks for huge buffers.
class TReader
{
public:
    // Without a device there is no bytesAvailable to check against, so the stream is refused up
    // front.
    explicit TReader(QDataStream& in)
        : m_in(in)
    {
        if (!in.device())
            Bad(QStringLiteral("没有可读的数据"));
    }

    // Need fails once the stream is in error or when fewer bytes remain than requested. A corrupt
    // text length of 2,000,000,000 therefore asks for 4,000,000,000 bytes and fails before any
    // string is allocated.
    void Need(quint64 bytes)
    {
        if (m_in.status() != QDataStream::Ok || static_cast<quint64>(m_in.device()->bytesAvailable()) < bytes)
            Bad(QStringLiteral("数据不完整"));
    }
    template <typename T>
    T Get()
    {
        Need(sizeof(T));
        T v{};
        m_in >> v;
        if (m_in.status() != QDataStream::Ok)
            Bad(QStringLiteral("数据不完整"));
        return v;
    }
    void Raw(void* dst, quint64 bytes)
    {
        Need(bytes);
        if (bytes && m_in.readRawData(static_cast<char*>(dst), static_cast<int>(bytes)) != static_cast<int>(bytes))
            Bad(QStringLiteral("数据不完整"));
    }
    // large blocks in pieces: readRawData takes an int
    void RawLarge(void* dst, quint64 bytes)
    {
        Need(bytes);
        char* p = static_cast<char*>(dst);
        while (bytes > 0) {
            // Each piece is at most 2^30 bytes to stay within readRawData's int count, so a 3 GiB
            // block is read as three pieces.
            const quint64 step = std::min<quint64>(bytes, 1u << 30);
            Raw(p, step);
            p += step;
            bytes -= step;
        }
    }
    QString Text()
    {
        const quint32 len = Get<quint32>();
        // Text is stored as a quint32 count of UTF-16 units followed by those units, two bytes
        // each, with no terminator.
        Need(quint64(len) * 2);
        QString s(static_cast<qsizetype>(len), Qt::Uninitialized);
        Raw(s.data(), quint64(len) * 2);
        return s;
    }
    QByteArray Bytes()
    {
        const quint32 len = Get<quint32>();
        Need(len);
        QByteArray b(static_cast<qsizetype>(len), Qt::Uninitialized);
        Raw(b.data(), len);
        return b;
    }
    OleVariant Variant(int depth = 0)
    {
        const quint16 type = Get<quint16>();
        // The varArray bit marks an array, and the bits under varTypeMask give the element type.
        // Reading an array nested below depth 3 fails.
        if (type & varArray) {
            if (depth > 3)
                Bad(QStringLiteral("数组嵌套过深"));
            const quint16 elem = type & varTypeMask;
            // A byte array is stored as one length-prefixed blob instead of as separate variants.
            if (elem == varByte)
                return OleVariant::Bytes(Bytes());
            const quint32 count = Get<quint32>();
            // Each element needs at least its 2-byte type tag, so count times 2 bytes must remain
            // before the array is created.
            Need(quint64(count) * 2);
            // Arrays are always rebuilt with a lower bound of 0. A count of 0 gives bounds 0..-1,
            // an empty array.
            OleVariant a = OleVariant::Array(0, static_cast<qint32>(count) - 1, elem);
            for (quint32 i = 0; i < count; ++i)
                a.SetAt(static_cast<qint32>(i), Variant(depth + 1));
            return a;
        }
        switch (type) {
        case varEmpty:
            return {};
        case varNull:
            return OleVariant::Null();
        case varOleStr:
            return OleVariant(Text());
        case varSingle:
        case varDouble:
        case varDate:
            // Single, double and date values all travel as a double.
            return OleVariant::OfFloat(type, Get<double>());
        case varSmallint:
        case varInteger:
        case varBoolean:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64:
        case varUInt64:
        case varError:
            // Integer-like types and errors travel as a qint64 and are rebuilt with their original
            // type tag.
            return OleVariant::OfType(type, Get<qint64>());
        case varCurrency:
            // Currency travels as TMoney's raw integer and is rebuilt through FromRaw.
            return OleVariant(TMoney::FromRaw(Get<qint64>()));
        default:
            // Bad never returns, so this path needs no value.
            Bad(QStringLiteral("不认识的值类型%1").arg(type));
        }
    }

private:
    QDataStream& m_in;
};

void PutText(QDataStream& out, const QString& s)
{
    out << static_cast<quint32>(s.size());
    out.writeRawData(reinterpret_cast<const char*>(s.utf16()), static_cast<int>(s.size() * 2));
}

void PutBytes(QDataStream& out, const QByteArray& b)
{
    out << static_cast<quint32>(b.size());
    out.writeRawData(b.constData(), static_cast<int>(b.size()));
}

void PutRawLarge(QDataStream& out, const void* data, quint64 bytes)
{
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const quint64 step = std::min<quint64>(bytes, 1u << 30);
        out.writeRawData(p, static_cast<int>(step));
        p += step;
        bytes -= step;
    }
}

void PutVariant(QDataStream& out, const OleVariant& v)
{
    if (v.IsArray()) {
        const TVarArrayData* a = v.ArrayData();
        if (a->Bounds.size() != 1)
            throw TDataSetError(QStringLiteral("数据包只能保存一维数组"));
        // Only one-dimensional arrays are written, and the lower bound is not stored. The write
        // cases mirror the read cases in TReader::Variant.
        out << static_cast<quint16>(varArray | a->ElemType);
        if (a->ElemType == varByte) {
            PutBytes(out, a->Bytes);
            return;
        }
        out << static_cast<quint32>(a->Items.size());
        for (const auto& item : a->Items)
            PutVariant(out, item);
        return;
    }
    const quint16 t = v.BaseType();
    switch (t) {
    case varEmpty:
    case varNull:
        out << t;
        return;
    case varOleStr:
        out << t;
        PutText(out, v.ToString());
        return;
    case varSingle:
    case varDouble:
    case varDate:
        out << t << v.RawFloat();
        return;
    case varSmallint:
    case varInteger:
    case varBoolean:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
    case varError:
    case varCurrency:
        // For these types the tag is followed by RawInt, which the reader takes back as a qint64.
        out << t << v.RawInt();
        return;
    default:
        throw TDataSetError(QStringLiteral("值类型%1不能保存到数据包").arg(t));
    }
}

void PutFields(QDataStream& out, const std::vector<TFieldDef>& fields)
{
    out << static_cast<quint32>(fields.size());
    for (const auto& f : fields) {
        PutText(out, f.Name);
        // The three flags are packed into one byte: bit 0 Required, bit 1 ReadOnly, bit 2 Visible.
        // A required, visible field therefore writes 5.
        const quint8 flags = (f.Required ? 1 : 0) | (f.ReadOnly ? 2 : 0) | (f.Visible ? 4 : 0);
        out << f.DataType << static_cast<qint32>(f.Size) << flags << f.ProviderFlags;
        PutText(out, f.Origin);
        PutText(out, f.DisplayLabel);
    }
}

std::vector<TFieldDef> GetFields(TReader& r)
{
    const quint32 count = r.Get<quint32>();
    if (count > MaxFields)
        Bad(QStringLiteral("字段数%1不合理").arg(count));
    std::vector<TFieldDef> fields;
    for (quint32 i = 0; i < count; ++i) {
        TFieldDef f;
        f.Name = r.Text();
        f.DataType = r.Get<quint8>();
        // Unknown type codes are refused before any column is read for them.
        if (!IsKnownFieldType(f.DataType))
            Bad(QStringLiteral("字段“%1”的类型%2不受支持").arg(f.Name).arg(f.DataType));
        f.Size = r.Get<qint32>();
        const quint8 flags = r.Get<quint8>();
        f.Required = flags & 1;
        f.ReadOnly = flags & 2;
        f.Visible = flags & 4;
        f.ProviderFlags = r.Get<quint8>();
        f.Origin = r.Text();
        f.DisplayLabel = r.Text();
        fields.push_back(std::move(f));
    }
    return fields;
}

void Header(TReader& r, quint32 magic)
{
    const quint32 m = r.Get<quint32>();
    // The magic tells a packet from a delta, and the error message names which one was expected.
    if (m != magic)
        Bad(magic == PacketMagic ? QStringLiteral("不是数据包") : QStringLiteral("不是变更包"));
    const quint16 version = r.Get<quint16>();
    // Only FormatVersion is accepted; any other version is refused.
    if (version != FormatVersion)
        Bad(QStringLiteral("格式版本%1不受支持").arg(version));
}

void PutColumn(QDataStream& out, const TColumnData& c)
{
    const qint64 n = c.Count();
    out << static_cast<quint8>(c.Kind());
    // The null bitmap uses bit i%8 of byte i/8. Ten rows take two bytes, and a null in row 9 sets
    // bit 1 of byte 1.
    std::vector<quint8> bits((n + 7) / 8, 0);
    for (qint64 i = 0; i < n; ++i)
        if (c.IsNull(i))
            bits[i / 8] |= static_cast<quint8>(1u << (i % 8));
    PutRawLarge(out, bits.data(), bits.size());
    switch (c.Kind()) {
    case TStorageKind::Text: {
        // compacted: lengths in row order, then the characters in row order
        std::vector<qint32> lens(n);
        quint64 total = 0;
        for (qint64 i = 0; i < n; ++i) {
            lens[i] = static_cast<qint32>(c.TextAt(i).size());
            total += lens[i];
        }
        // The lengths are written as raw qint32 values. The total follows as a quint64 so the
        // reader can check that the lengths add up.
        PutRawLarge(out, lens.data(), lens.size() * 4);
        out << total;
        std::vector<char16_t> chars;
        // All characters are gathered into one buffer and written as a single block of total times
        // 2 bytes.
        chars.reserve(total);
        for (qint64 i = 0; i < n; ++i) {
            const QStringView t = c.TextAt(i);
            chars.insert(chars.end(), t.utf16(), t.utf16() + t.size());
        }
        PutRawLarge(out, chars.data(), quint64(total) * 2);
        break;
    }
    case TStorageKind::Float:
    case TStorageKind::DateTime:
        // Float and DateTime columns share the layout of one double per row.
        PutRawLarge(out, c.Floats().data(), quint64(n) * 8);
        break;
    case TStorageKind::Blob:
        // Each blob is written length-prefixed, because blob sizes vary.
        for (qint64 i = 0; i < n; ++i)
            PutBytes(out, c.BlobAt(i));
        break;
    default:
        // The remaining kinds, such as Int, Money and Bool, hold qint64 cells and write eight
        // bytes per row.
        PutRawLarge(out, c.Ints().data(), quint64(n) * 8);
    }
}

TColumnData GetColumn(TReader& r, TStorageKind kind, qint64 n)
{
    const quint8 k = r.Get<quint8>();
    // The stored kind byte must match the field's storage kind, so a column is never decoded with
    // the wrong layout.
    if (k != static_cast<quint8>(kind))
        Bad(QStringLiteral("列的存储类型与字段类型不符"));
    std::vector<quint8> bits((n + 7) / 8);
    r.RawLarge(bits.data(), bits.size());
    std::vector<bool> nulls(n);
    for (qint64 i = 0; i < n; ++i)
        nulls[i] = (bits[i / 8] >> (i % 8)) & 1;
    std::vector<char16_t> pool;
    std::vector<qint64> off;
    std::vector<qint32> len;
    std::vector<qint64> ints;
    std::vector<double> floats;
    std::vector<QByteArray> blobs;
    switch (kind) {
    case TStorageKind::Text: {
        // The space for the length array is checked before that array is allocated.
        r.Need(quint64(n) * 4);
        len.resize(n);
        r.RawLarge(len.data(), quint64(n) * 4);
        const quint64 total = r.Get<quint64>();
        r.Need(total * 2);
        off.resize(n);
        quint64 at = 0;
        // Offsets are running sums of the lengths. Lengths 3, 0, 2 give offsets 0, 3, 3 and a sum
        // of 5, which must equal the stored total.
        for (qint64 i = 0; i < n; ++i) {
            if (len[i] < 0)
                Bad(QStringLiteral("文字长度为负"));
            off[i] = static_cast<qint64>(at);
            at += static_cast<quint64>(len[i]);
        }
        if (at != total)
            Bad(QStringLiteral("文字长度合计不符"));
        pool.resize(total);
        r.RawLarge(pool.data(), total * 2);
        break;
    }
    case TStorageKind::Float:
    case TStorageKind::DateTime:
        r.Need(quint64(n) * 8);
        floats.resize(n);
        r.RawLarge(floats.data(), quint64(n) * 8);
        break;
    case TStorageKind::Blob:
        // Each blob needs at least its 4-byte length, so n times 4 bytes must remain.
        r.Need(quint64(n) * 4);
        blobs.reserve(n);
        for (qint64 i = 0; i < n; ++i)
            blobs.push_back(r.Bytes());
        break;
    default:
        r.Need(quint64(n) * 8);
        ints.resize(n);
        r.RawLarge(ints.data(), quint64(n) * 8);
    }
    TColumnData c(kind);
    // All seven vectors are handed over, but only those that belong to this kind have been filled.
    c.Adopt(std::move(nulls),
        std::move(pool),
        std::move(off),
        std::move(len),
        std::move(ints),
        std::move(floats),
        std::move(blobs));
    return c;
}

// Type code and size from a declared SQL type such as "NUMERIC(18,4)" or "varchar(20)"; ftUnknown when not known.
quint8 TypeOfDeclared(const QString& declared, int& size)
{
    const QString t = declared.trimmed().toUpper();
    size = 0;
    // Size is the first number in parentheses, so VARCHAR(20) gives 20. NUMERIC(18,4) would give
    // 18, but the numeric branch then sets it to 4.
    static const QRegularExpression sizeRe(QStringLiteral("\\(\\s*(\\d+)"));
    const auto m = sizeRe.match(t);
    if (m.hasMatch())
        size = m.captured(1).toInt();
    if (t.isEmpty())
        return ftUnknown;
    // These are substring tests, so their order matters. BIGINT and SMALLINT come before INT, CHAR
    // before TEXT, and TIMESTAMP/DATETIME before DATE and TIME, since DATETIME contains both.
    if (t.contains(QLatin1String("NUMERIC")) || t.contains(QLatin1String("DECIMAL"))
        || t.contains(QLatin1String("MONEY"))) {
        // Every numeric, decimal or money type gets size 4, whatever scale was declared.
        size = 4;
        return ftBCD;
    }
    if (t.contains(QLatin1String("BIGINT")) || t.contains(QLatin1String("INT8")))
        return ftLargeint;
    if (t.contains(QLatin1String("SMALLINT")) || t.contains(QLatin1String("INT2")))
        return ftSmallint;
    if (t.contains(QLatin1String("INT")))
        return ftInteger;
    if (t.contains(QLatin1String("BOOL")))
        return ftBoolean;
    // Any type name containing CHAR, such as VARCHAR, maps to ftString, while TEXT maps to ftMemo.
    if (t.contains(QLatin1String("CHAR")) || t.contains(QLatin1String("CLOB")))
        return ftString;
    if (t.contains(QLatin1String("TEXT")))
        return ftMemo;
    if (t.contains(QLatin1String("BLOB")) || t.contains(QLatin1String("BYTEA")) || t.contains(QLatin1String("BINARY")))
        return ftBlob;
    if (t.contains(QLatin1String("REAL")) || t.contains(QLatin1String("FLOA")) || t.contains(QLatin1String("DOUB")))
        return ftFloat;
    if (t.contains(QLatin1String("TIMESTAMP")) || t.contains(QLatin1String("DATETIME")))
        return ftDateTime;
    if (t.contains(QLatin1String("DATE")))
        return ftDate;
    if (t.contains(QLatin1String("TIME")))
        return ftTime;
    return ftUnknown;
}

quint8 TypeOfPgOid(int oid)
{
    // Maps the driver's type id to a field type. Ids that are not listed give ftUnknown, so the
    // caller falls back to the Qt meta type.
    switch (oid) {
    case 16:
        return ftBoolean;
    case 17:
        return ftBlob;
    case 20:
        return ftLargeint;
    case 21:
        return ftSmallint;
    case 23:
    case 26:
        return ftInteger;
    case 25:
        return ftMemo;
    case 1042:
        return ftFixedChar;
    case 1043:
        return ftString;
    case 700:
    case 701:
        return ftFloat;
    case 1700:
        return ftBCD;
    case 1082:
        return ftDate;
    case 1083:
        return ftTime;
    case 1114:
    case 1184:
        return ftDateTime;
    default:
        return ftUnknown;
    }
}

quint8 TypeOfMeta(const QMetaType& mt)
{
    // Types of 32 bits or fewer map to ftInteger. UInt, Long and the 64-bit types map to
    // ftLargeint, and every type not listed, including QString, maps to ftString.
    switch (mt.id()) {
    case QMetaType::Bool:
        return ftBoolean;
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return ftInteger;
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
        return ftLargeint;
    case QMetaType::Double:
    case QMetaType::Float:
        return ftFloat;
    case QMetaType::QDate:
        return ftDate;
    case QMetaType::QTime:
        return ftTime;
    case QMetaType::QDateTime:
        return ftDateTime;
    case QMetaType::QByteArray:
        return ftBlob;
    default:
        return ftString;
    }
}

sqlite3_stmt* SqliteStatement(const QSqlQuery& q)
{
    // A raw statement is taken only from the SQLite driver. Any other driver, or a handle of
    // another type name, gives null, so callers use other type sources.
    if (!q.driver() || q.driver()->dbmsType() != QSqlDriver::SQLite || !q.result())
        return nullptr;
    const QVariant h = q.result()->handle();
    if (!h.isValid() || qstrcmp(h.typeName(), "sqlite3_stmt*") != 0)
        return nullptr;
    // The QVariant holds the statement pointer itself, and its data is read as that pointer.
    return *static_cast<sqlite3_stmt* const*>(h.constData());
}

[[noreturn]] void BadCell(const TFieldDef& def, const QVariant& v, qint64 row)
{
    // The row number in the message is 1-based.
    throw TDataSetError(
        QStringLiteral("第%1行字段“%2”的值“%3”与字段类型不符").arg(row + 1).arg(def.Name, v.toString()));
}

void AppendSqlValue(TColumnData& c, const TFieldDef& def, const QVariant& v, qint64 row)
{
    // A null or invalid QVariant becomes a null cell in any column kind.
    if (v.isNull() || !v.isValid()) {
        c.AppendNull();
        return;
    }
    const int id = v.metaType().id();
    switch (c.Kind()) {
    case TStorageKind::Text:
        c.AppendText(v.toString());
        return;
    case TStorageKind::Int: {
        bool ok = false;
        const qint64 n = v.toLongLong(&ok);
        if (!ok) {
            // Blank text in an integer column becomes null rather than an error, while text such
            // as "abc" throws through BadCell.
            if (id == QMetaType::QString && v.toString().trimmed().isEmpty()) {
                c.AppendNull();
                return;
            }
            BadCell(def, v, row);
        }
        c.AppendInt(n);
        return;
    }
    case TStorageKind::Money: {
        // Doubles go through TMoney::FromDouble and strings through TryParse, with blank strings
        // becoming null. Other values must convert to an integer and go through FromInt; in every
        // case the raw integer is stored.
        if (id == QMetaType::Double || id == QMetaType::Float) {
            c.AppendInt(TMoney::FromDouble(v.toDouble()).Raw());
            return;
        }
        if (id == QMetaType::QString) {
            TMoney m;
            const QString s = v.toString();
            if (s.trimmed().isEmpty()) {
                c.AppendNull();
                return;
            }
            if (!TMoney::TryParse(s, m))
                BadCell(def, v, row);
            c.AppendInt(m.Raw());
            return;
        }
        bool ok = false;
        const qint64 n = v.toLongLong(&ok);
        if (!ok)
            BadCell(def, v, row);
        c.AppendInt(TMoney::FromInt(n).Raw());
        return;
    }
    case TStorageKind::Float: {
        bool ok = false;
        const double d = v.toDouble(&ok);
        if (!ok)
            BadCell(def, v, row);
        c.AppendFloat(d);
        return;
    }
    case TStorageKind::Bool:
        // toBool converts any value without failing, so bool columns never reject a cell.
        c.AppendInt(v.toBool() ? 1 : 0);
        return;
    case TStorageKind::DateTime: {
        if (id == QMetaType::QDateTime || id == QMetaType::QDate) {
            // A date alone is taken as midnight UTC before it is converted to an OLE date value.
            c.AppendFloat(OleVariant::DateTimeToOle(
                id == QMetaType::QDate ? QDateTime(v.toDate(), QTime(0, 0), Qt::UTC) : v.toDateTime()));
            return;
        }
        if (id == QMetaType::QTime) {
            // A time alone becomes a fraction of a day, so 06:00 is 21,600,000 / 86,400,000 =
            // 0.25.
            c.AppendFloat(v.toTime().msecsSinceStartOfDay() / 86400000.0);
            return;
        }
        // Any other value is parsed as date text, and blank text becomes null.
        const QString s = v.toString().trimmed();
        if (s.isEmpty()) {
            c.AppendNull();
            return;
        }
        double d = 0;
        if (!ParseDateText(s, d))
            BadCell(def, v, row);
        c.AppendFloat(d);
        return;
    }
    case TStorageKind::Blob:
        c.AppendBlob(v.toByteArray());
        return;
    }
}
} // namespace

// ---------------------------------------------------------------- TDataPacket

void TDataPacket::DefineFields(const std::vector<TFieldDef>& fields)
{
    Fields = fields;
    // Setting Fields and defining the Rows columns together keeps them in step.
    Rows.Define(fields);
}

int TDataPacket::FieldIndex(const QString& name) const
{
    // The name is trimmed and compared ignoring case; the result is -1 when no field matches.
    for (size_t i = 0; i < Fields.size(); ++i)
        if (Fields[i].Name.compare(name.trimmed(), Qt::CaseInsensitive) == 0)
            return static_cast<int>(i);
    return -1;
}

void TDataPacket::AppendRow(const std::vector<OleVariant>& values)
{
    // Fewer values than fields are allowed, and the missing trailing columns become Null. For
    // example, two values for three fields leave the third column null.
    if (values.size() > Fields.size())
        throw TDataSetError(QStringLiteral("值的个数%1多于字段数%2").arg(values.size()).arg(Fields.size()));
    std::vector<OleVariant> converted(Fields.size(), OleVariant::Null());
    for (size_t i = 0; i < values.size(); ++i)
        converted[i] = ConvertForField(values[i], Fields[i]);
    // Every value is converted before any column is appended to.
    for (size_t i = 0; i < Fields.size(); ++i)
        Rows.Column(static_cast<int>(i)).Append(converted[i]);
    // The row is committed only after every column has received one more cell.
    Rows.CommitAppendedRow();
}

OleVariant TDataPacket::Value(qint64 row, int column) const
{
    if (row < 0 || row >= RowCount() || column < 0 || column >= static_cast<int>(Fields.size()))
        throw TDataSetError(QStringLiteral("行%1或列%2超出范围").arg(row).arg(column));
    return Rows.Column(column).Get(row, Fields[column].DataType);
}

const TPacketParam* TDataPacket::FindParam(const QString& name, int column) const
{
    // The column must match exactly as well as the name (ignoring case), so a param stored under
    // column -1 is not found by a lookup for column 0.
    for (const auto& p : Params)
        if (p.Column == column && p.Name.compare(name, Qt::CaseInsensitive) == 0)
            return &p;
    return nullptr;
}

QDataStream& operator<<(QDataStream& out, const TDataPacket& p)
{
    // The write order is: header, fields, params (name, column, InDelta byte, value), row count,
    // then the columns. operator>> reads in the same order.
    out << PacketMagic << FormatVersion;
    PutFields(out, p.Fields);
    out << static_cast<quint32>(p.Params.size());
    for (const auto& prm : p.Params) {
        PutText(out, prm.Name);
        out << static_cast<qint32>(prm.Column) << static_cast<quint8>(prm.InDelta ? 1 : 0);
        PutVariant(out, prm.Value);
    }
    out << static_cast<qint64>(p.RowCount());
    for (int c = 0; c < p.Rows.ColumnCount(); ++c)
        PutColumn(out, p.Rows.Column(c));
    return out;
}

QDataStream& operator>>(QDataStream& in, TDataPacket& packet)
{
    TReader r(in);
    Header(r, PacketMagic);
    TDataPacket p;
    p.DefineFields(GetFields(r));
    const quint32 params = r.Get<quint32>();
    if (params > MaxParams)
        Bad(QStringLiteral("参数个数%1不合理").arg(params));
    for (quint32 i = 0; i < params; ++i) {
        TPacketParam prm;
        prm.Name = r.Text();
        prm.Column = r.Get<qint32>();
        // Column indexes from -1 up to the last field are accepted.
        if (prm.Column < -1 || prm.Column >= static_cast<int>(p.Fields.size()))
            Bad(QStringLiteral("参数“%1”的列号不合理").arg(prm.Name));
        prm.InDelta = r.Get<quint8>() != 0;
        prm.Value = r.Variant();
        p.Params.push_back(std::move(prm));
    }
    const qint64 rows = r.Get<qint64>();
    if (rows < 0 || rows > MaxRows)
        Bad(QStringLiteral("记录数%1不合理").arg(rows));
    // Every column holds at least its null bitmap. A huge row count with too few bytes therefore
    // fails before any column is allocated; for example, 1,000,000 rows over 4 fields need at
    // least 500,000 bytes.
    if (!p.Fields.empty())
        r.Need(quint64(rows) * p.Fields.size() / 8); // at least the null bits of every column
    std::vector<TColumnData> cols;
    for (const auto& f : p.Fields)
        cols.push_back(GetColumn(r, StorageKindOf(f.DataType), rows));
    // A packet with no fields is given 0 rows, whatever the stored count was.
    p.Rows.Adopt(std::move(cols), p.Fields.empty() ? 0 : rows);
    // The target is replaced only after a complete, successful read, so a corrupt stream leaves it
    // as it was.
    packet = std::move(p);
    return in;
}

namespace {
// The binary form of a packet or a delta; bytes left over after reading are refused.
template <class T>
QByteArray StreamToBytes(const T& value)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << value;
    return bytes;
}

template <class T>
T StreamFromBytes(const QByteArray& bytes, const QString& trailingText)
{
    QDataStream in(bytes);
    T value;
    in >> value;
    // Bytes left after one complete value are refused with the caller's message.
    if (!in.atEnd())
        Bad(trailingText);
    return value;
}
} // namespace

QByteArray TDataPacket::ToBytes() const
{
    return StreamToBytes(*this);
}

TDataPacket TDataPacket::FromBytes(const QByteArray& bytes)
{
    return StreamFromBytes<TDataPacket>(bytes, QStringLiteral("数据包后面有多余的数据"));
}

std::vector<TFieldDef> TDataPacket::FieldsOfQuery(const QSqlQuery& q, const QHash<QString, quint8>& typeOverrides)
{
    const QSqlRecord rec = q.record();
    // SQLite supplies declared types and the origin table and column. For PostgreSQL the driver's
    // type ids are used instead.
    sqlite3_stmt* stmt = SqliteStatement(q);
    const bool pg = q.driver() && q.driver()->dbmsType() == QSqlDriver::PostgreSQL;
    std::vector<TFieldDef> fields;
    for (int i = 0; i < rec.count(); ++i) {
        const QSqlField f = rec.field(i);
        TFieldDef d;
        d.Name = f.name();
        d.DataType = ftUnknown;
        int size = 0;
        // sqlite3_column_decltype gives null for expression columns, which leaves ftUnknown for
        // the meta-type fallback.
        if (stmt && i < sqlite3_column_count(stmt)) {
            if (const char* decl = sqlite3_column_decltype(stmt, i))
                d.DataType = TypeOfDeclared(QString::fromUtf8(decl), size);
            if (const char* table = sqlite3_column_table_name(stmt, i)) {
                const char* column = sqlite3_column_origin_name(stmt, i);
                // Origin is written as "table.column". A missing origin name leaves just "table.".
                d.Origin = QString::fromUtf8(table) + u'.' + QString::fromUtf8(column ? column : "");
            }
        } else if (pg) {
            d.DataType = TypeOfPgOid(f.typeID());
            // The PostgreSQL length is used as the size, but numeric columns get size 4.
            size = f.length() > 0 ? f.length() : 0;
            if (d.DataType == ftBCD)
                size = 4;
        }
        if (d.DataType == ftUnknown)
            d.DataType = TypeOfMeta(f.metaType());
        // Size is kept only for text-storage fields and ftBCD; every other field gets 0.
        d.Size = StorageKindOf(d.DataType) == TStorageKind::Text || d.DataType == ftBCD ? size : 0;
        // Overrides are matched ignoring case. BCD overrides get size 4, and other overrides keep
        // the size found above.
        for (auto it = typeOverrides.begin(); it != typeOverrides.end(); ++it)
            if (it.key().compare(d.Name, Qt::CaseInsensitive) == 0) {
                if (!IsKnownFieldType(it.value()))
                    throw TDataSetError(QStringLiteral("字段“%1”指定的类型%2不受支持").arg(d.Name).arg(it.value()));
                d.DataType = it.value();
                if (d.DataType == ftBCD || d.DataType == ftFMTBcd)
                    d.Size = 4;
            }
        // Duplicate result column names, such as two ID columns from a join, are refused because
        // fields are looked up by name.
        for (const auto& other : fields)
            if (other.Name.compare(d.Name, Qt::CaseInsensitive) == 0)
                throw TDataSetError(QStringLiteral("查询结果中字段“%1”重复").arg(d.Name));
        fields.push_back(std::move(d));
    }
    return fields;
}

TDataPacket TDataPacket::FromQuery(QSqlQuery& q, qint64 maxRows, const QHash<QString, quint8>& typeOverrides)
{
    if (!q.isActive() || !q.isSelect())
        throw TDataSetError(QStringLiteral("查询没有打开，不能读取记录"));
    TDataPacket p;
    // SQLite reports declared types only once a row is stepped to; the first next() is needed anyway
    const bool hasRow = maxRows != 0 && q.next();
    p.DefineFields(FieldsOfQuery(q, typeOverrides));
    const int n = static_cast<int>(p.Fields.size());
    qint64 row = 0;
    if (hasRow) {
        // The loop stops after maxRows rows without calling next again. The query stays on the
        // last row read, and the next page's first next() moves past it.
        do {
            for (int c = 0; c < n; ++c)
                AppendSqlValue(p.Rows.Column(c), p.Fields[c], q.value(c), row);
            p.Rows.CommitAppendedRow();
            ++row;
            // Exceeding MaxRows throws rather than building a packet the data set could not hold.
            if (row > MaxRows)
                throw TDataSetError(QStringLiteral("查询结果超过了数据集的容量"));
        } while ((maxRows < 0 || row < maxRows) && q.next());
    }
    return p;
}

// ---------------------------------------------------------------- TDelta

int TDelta::FieldIndex(const QString& name) const
{
    for (size_t i = 0; i < Fields.size(); ++i)
        if (Fields[i].Name.compare(name.trimmed(), Qt::CaseInsensitive) == 0)
            return static_cast<int>(i);
    return -1;
}

QDataStream& operator<<(QDataStream& out, const TDelta& d)
{
    out << DeltaMagic << FormatVersion;
    PutFields(out, d.Fields);
    out << static_cast<quint32>(d.Rows.size());
    for (const auto& row : d.Rows) {
        out << static_cast<quint8>(row.Status);
        for (size_t c = 0; c < d.Fields.size(); ++c) {
            // Short Old or New vectors are padded on write, with Null for old and empty for new,
            // so every row carries two variants per field.
            PutVariant(out, c < row.Old.size() ? row.Old[c] : OleVariant::Null());
            PutVariant(out, c < row.New.size() ? row.New[c] : OleVariant());
        }
    }
    return out;
}

QDataStream& operator>>(QDataStream& in, TDelta& delta)
{
    TReader r(in);
    Header(r, DeltaMagic);
    TDelta d;
    d.Fields = GetFields(r);
    const quint32 rows = r.Get<quint32>();
    // Each row needs at least a status byte plus two 2-byte tags per field. Ten rows over 3 fields
    // therefore need 130 bytes.
    r.Need(quint64(rows) * (1 + d.Fields.size() * 4));
    d.Rows.reserve(rows);
    for (quint32 i = 0; i < rows; ++i) {
        TDeltaRow row;
        const quint8 status = r.Get<quint8>();
        // Status bytes above Deleted, the last status in this encoding, are refused.
        if (status > static_cast<quint8>(TUpdateStatus::Deleted))
            Bad(QStringLiteral("行状态%1不合理").arg(status));
        row.Status = static_cast<TUpdateStatus>(status);
        for (size_t c = 0; c < d.Fields.size(); ++c) {
            row.Old.push_back(r.Variant());
            row.New.push_back(r.Variant());
        }
        d.Rows.push_back(std::move(row));
    }
    delta = std::move(d);
    return in;
}

QByteArray TDelta::ToBytes() const
{
    return StreamToBytes(*this);
}

TDelta TDelta::FromBytes(const QByteArray& bytes)
{
    return StreamFromBytes<TDelta>(bytes, QStringLiteral("变更包后面有多余的数据"));
}

// ---------------------------------------------------------------- TDeltaDataSet

TDeltaField::TDeltaField(TDeltaDataSet* owner, int index)
    : m_owner(owner)
    , m_index(index)
{ }

const TFieldDef& TDeltaField::Def() const
{
    // Def reads the definition through the owner on every call, so field objects always see the
    // owner's current delta.
    return m_owner->Delta().Fields[m_index];
}

TFieldDef& TDeltaField::MutableDef()
{
    return m_owner->Delta().Fields[m_index];
}

QString TDeltaField::FieldName() const
{
    return Def().Name;
}

quint8 TDeltaField::DataTypeCode() const
{
    return Def().DataType;
}

QString TDeltaField::DisplayName() const
{
    // DisplayLabel falls back to the field name when it is empty.
    return Def().DisplayLabel.isEmpty() ? Def().Name : Def().DisplayLabel;
}

bool TDeltaField::Visible() const
{
    return Def().Visible;
}

int TDeltaField::Size() const
{
    return Def().Size;
}

bool TDeltaField::ReadOnly() const
{
    return Def().ReadOnly;
}

quint8 TDeltaField::ProviderFlags() const
{
    return Def().ProviderFlags;
}

// Value depends on the row status. A deleted row shows its old value. An inserted row shows its
// new value, or Null when that is empty. A modified row shows the new value, or the old one when
// the new cell holds the empty unchanged mark.
OleVariant TDeltaField::Value() const
{
    const TDeltaRow* row = m_owner->CurrentRow();
    if (!row)
        return OleVariant::Null();
    const OleVariant& nv = row->New[m_index];
    if (row->Status == TUpdateStatus::Deleted)
        return row->Old[m_index];
    if (row->Status == TUpdateStatus::Inserted)
        return nv.IsEmpty() ? OleVariant::Null() : nv;
    return nv.IsEmpty() ? row->Old[m_index] : nv;
}

OleVariant TDeltaField::OldValue() const
{
    const TDeltaRow* row = m_owner->CurrentRow();
    // An inserted row has no old side, so OldValue is Null.
    if (!row || row->Status == TUpdateStatus::Inserted)
        return OleVariant::Null();
    return row->Old[m_index];
}

OleVariant TDeltaField::NewValue() const
{
    const TDeltaRow* row = m_owner->CurrentRow();
    // NewValue returns the raw new cell, where an empty variant means unchanged.
    return row ? row->New[m_index] : OleVariant();
}

void TDeltaField::SetValue(const OleVariant&)
{
    // The delta is read-only, so SetValue and Edit always throw.
    throw TDataSetError(QStringLiteral("变更包是只读的，不能修改字段“%1”").arg(FieldName()));
}

TDeltaDataSet::TDeltaDataSet(TDelta delta)
    : m_delta(std::move(delta))
{
    for (auto& row : m_delta.Rows) { // every row carries both sides of every column
        row.Old.resize(m_delta.Fields.size(), OleVariant::Null());
        row.New.resize(m_delta.Fields.size());
    }
    for (int i = 0; i < static_cast<int>(m_delta.Fields.size()); ++i)
        m_fields.push_back(std::make_unique<TDeltaField>(this, i));
}

TAbstractField* TDeltaDataSet::FieldAt(int index) const
{
    // at() throws std::out_of_range for a bad index. FindField can use [] because FieldIndex
    // already bounds the index.
    return m_fields.at(index).get();
}

TDeltaField* TDeltaDataSet::FindField(const QString& name) const
{
    const int i = m_delta.FieldIndex(name);
    return i < 0 ? nullptr : m_fields[i].get();
}

TDeltaField* TDeltaDataSet::FieldByName(const QString& name) const
{
    if (TDeltaField* f = FindField(name))
        return f;
    // Unlike FindField, FieldByName throws instead of returning null.
    throw TDataSetError(QStringLiteral("字段“%1”不存在").arg(name));
}

TUpdateStatus TDeltaDataSet::UpdateStatus() const
{
    const TDeltaRow* row = CurrentRow();
    // With no current row the status reads as Unmodified.
    return row ? row->Status : TUpdateStatus::Unmodified;
}

void TDeltaDataSet::Edit()
{
    throw TDataSetError(QStringLiteral("变更包是只读的"));
}
