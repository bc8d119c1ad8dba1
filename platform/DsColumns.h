#pragma once

#include "DataSetIntf.h"
#include "Money.h"
#include "uOleVariant.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <stdexcept>
#include <vector>

// Column-wise row storage shared by data sets and data packets: one typed vector per column
// with a null bitmap, texts in one UTF-16 pool per column, so a million rows stay small.

// Every refusal of the data-set library: a bad field name, a value of the wrong type, a required
// field left empty, a malformed filter or stream.
class TDataSetError : public std::runtime_error
{
public:
    explicit TDataSetError(const QString& message);
    QString Message() const { return QString::fromUtf8(what()); }
};

// How a column keeps its values.
enum class TStorageKind : quint8
{
    Text,
    Int,
    Money,
    Float,
    Bool,
    DateTime,
    Blob
};

TStorageKind StorageKindOf(quint8 typeCode);
bool IsKnownFieldType(quint8 typeCode);

// The definition of one column, as a packet carries it and a data set's field shows it.
struct TFieldDef
{
    TFieldDef() = default;
    TFieldDef(const QString& name, quint8 type, int size = 0, bool required = false)
        : Name(name)
        , DataType(type)
        , Size(size)
        , Required(required)
    { }

    QString Name;
    quint8 DataType = ftString;
    int Size = 0;
    bool Required = false;
    bool ReadOnly = false;
    bool Visible = true;
    quint8 ProviderFlags = pfInUpdate | pfInWhere;
    QString Origin; // table.column it comes from; empty when unknown
    QString DisplayLabel; // empty: the name is shown

    bool operator==(const TFieldDef&) const = default;
};

// A date or date-time text as databases and operators write it (2024-05-06, 20240506,
// 2024-05-06 07:08:09, ISO 8601 with T and milliseconds) as days since 1899-12-30; false when it is none.
bool ParseDateText(const QString& text, double& oleDate);

// A value turned into the kind its column keeps; a value that does not fit raises TDataSetError naming
// the field. Empty and null values, and an empty text into a non-text column, become Null.
OleVariant ConvertForField(const OleVariant& value, const TFieldDef& def);

class TColumnData
{
public:
    explicit TColumnData(TStorageKind kind = TStorageKind::Text);

    TStorageKind Kind() const { return m_kind; }
    qint64 Count() const { return static_cast<qint64>(m_null.size()); }
    void Reserve(qint64 rows);
    void Clear();

    bool IsNull(qint64 slot) const { return m_null[slot]; }
    QStringView TextAt(qint64 slot) const
    {
        return QStringView(m_pool.data() + m_off[slot], static_cast<qsizetype>(m_len[slot]));
    }
    qint64 IntAt(qint64 slot) const { return m_int[slot]; } // Int, Money (raw), Bool
    double FloatAt(qint64 slot) const { return m_float[slot]; } // Float, DateTime (days since 1899-12-30)
    const QByteArray& BlobAt(qint64 slot) const { return m_blob[slot]; }
    // The value as its field type shows it (Null for a null cell).
    OleVariant Get(qint64 slot, quint8 typeCode) const;

    // Appending and writing take values already converted by ConvertForField (or Null).
    void AppendNull();
    void Append(const OleVariant& canonical);
    void AppendText(QStringView text);
    void AppendInt(qint64 v);
    void AppendFloat(double v);
    void AppendBlob(const QByteArray& v);
    void AppendFrom(const TColumnData& src, qint64 srcSlot);
    void Set(qint64 slot, const OleVariant& canonical);
    void CopyCell(qint64 slot, const TColumnData& src, qint64 srcSlot);

    // Ordering of two cells: nulls first; texts by UTF-16 code units (or ignoring case).
    int Compare(qint64 a, qint64 b, bool caseInsensitive) const;
    bool CellEquals(qint64 a, const TColumnData& other, qint64 b) const;

    // Raw parts for the binary form.
    const std::vector<bool>& Nulls() const { return m_null; }
    const std::vector<char16_t>& Pool() const { return m_pool; }
    const std::vector<qint64>& Offsets() const { return m_off; }
    const std::vector<qint32>& Lengths() const { return m_len; }
    const std::vector<qint64>& Ints() const { return m_int; }
    const std::vector<double>& Floats() const { return m_float; }
    const std::vector<QByteArray>& Blobs() const { return m_blob; }
    // Takes over decoded parts; refuses parts that do not fit together.
    void Adopt(std::vector<bool>&& nulls,
        std::vector<char16_t>&& pool,
        std::vector<qint64>&& off,
        std::vector<qint32>&& len,
        std::vector<qint64>&& ints,
        std::vector<double>&& floats,
        std::vector<QByteArray>&& blobs);
    qint64 PoolGarbage() const { return m_garbage; }
    size_t MemoryBytes() const;

private:
    void SetText(qint64 slot, QStringView text);

    TStorageKind m_kind;
    std::vector<bool> m_null;
    std::vector<char16_t> m_pool;
    std::vector<qint64> m_off;
    std::vector<qint32> m_len;
    std::vector<qint64> m_int;
    std::vector<double> m_float;
    std::vector<QByteArray> m_blob;
    qint64 m_garbage = 0; // pool code units no longer referenced
};

// The rows of a set of columns, addressed by slot.
class TColumnStore
{
public:
    void Define(const std::vector<TFieldDef>& defs);
    int ColumnCount() const { return static_cast<int>(m_cols.size()); }
    qint64 RowCount() const { return m_rows; }
    TColumnData& Column(int i) { return m_cols[i]; }
    const TColumnData& Column(int i) const { return m_cols[i]; }
    void Reserve(qint64 rows);
    qint64 AppendNullRow();
    qint64 AppendRowFrom(const TColumnStore& src, qint64 srcSlot);
    // After each column got one more value by hand.
    void CommitAppendedRow() { ++m_rows; }
    void Clear();
    // Replaces the columns after a decode; the row count must fit every column.
    void Adopt(std::vector<TColumnData>&& cols, qint64 rows);
    size_t MemoryBytes() const;

private:
    std::vector<TColumnData> m_cols;
    qint64 m_rows = 0;
};
