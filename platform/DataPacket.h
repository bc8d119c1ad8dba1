#pragma once

#include "DataSetIntf.h"
#include "DsColumns.h"

#include <QByteArray>
#include <QDataStream>
#include <QHash>
#include <QString>

#include <algorithm>
#include <memory>
#include <vector>

class QSqlQuery;

// An optional parameter of a packet: of a column (Column >= 0) or of the data set (-1),
// e.g. "PRIMARY_KEY" with an array of column numbers.
struct TPacketParam
{
    QString Name;
    OleVariant Value;
    int Column = -1;
    bool InDelta = false;
};

// A data packet: column definitions, optional parameters and rows, column-wise.
// Its binary form (QDataStream) is the cache-file and wire form: a versioned header, then the parts;
// a malformed or truncated stream is refused with TDataSetError.
class TDataPacket
{
public:
    std::vector<TFieldDef> Fields;
    std::vector<TPacketParam> Params;
    TColumnStore Rows;

    void DefineFields(const std::vector<TFieldDef>& fields);
    qint64 RowCount() const { return Rows.RowCount(); }
    int FieldIndex(const QString& name) const; // without regard to case; -1 when absent
    // Appends one row; each value is converted to its column (TDataSetError naming the field, nothing appended).
    void AppendRow(const std::vector<OleVariant>& values);
    OleVariant Value(qint64 row, int column) const;
    const TPacketParam* FindParam(const QString& name, int column = -1) const;

    QByteArray ToBytes() const;
    static TDataPacket FromBytes(const QByteArray& bytes);

    // Reads up to maxRows rows (-1: all) from the query's next row on; the query must be active.
    // Column types come from the database's declared types (NUMERIC/DECIMAL become money at four decimals);
    // typeOverrides (field name, any case -> type code) win over them.
    static TDataPacket FromQuery(
        QSqlQuery& query, qint64 maxRows = -1, const QHash<QString, quint8>& typeOverrides = {});
    // The field definitions a query's columns get, without reading rows.
    static std::vector<TFieldDef> FieldsOfQuery(
        const QSqlQuery& query, const QHash<QString, quint8>& typeOverrides = {});
};

QDataStream& operator<<(QDataStream& out, const TDataPacket& packet);
QDataStream& operator>>(QDataStream& in, TDataPacket& packet); // throws TDataSetError on a bad stream

// One changed row of a delta. Old: the values before the change (Null for an inserted row).
// New: per column the new value, or an empty OleVariant when that column did not change.
struct TDeltaRow
{
    TUpdateStatus Status = TUpdateStatus::Modified;
    std::vector<OleVariant> Old;
    std::vector<OleVariant> New;
};

// The changes of a client data set, in the order they were first made.
class TDelta
{
public:
    std::vector<TFieldDef> Fields; // with provider flags and origins
    std::vector<TDeltaRow> Rows;

    bool IsEmpty() const { return Rows.empty(); }
    int FieldIndex(const QString& name) const;

    QByteArray ToBytes() const;
    static TDelta FromBytes(const QByteArray& bytes);
};

QDataStream& operator<<(QDataStream& out, const TDelta& delta);
QDataStream& operator>>(QDataStream& in, TDelta& delta);

class TDeltaDataSet;

// A column of a delta row, as the records read it.
class TDeltaField : public TAbstractField
{
public:
    TDeltaField(TDeltaDataSet* owner, int index);
    QString FieldName() const override;
    quint8 DataTypeCode() const override;
    QString DisplayName() const override;
    bool Visible() const override;
    int Size() const override;
    bool ReadOnly() const override;
    quint8 ProviderFlags() const override;
    TFieldKind FieldKind() const override { return TFieldKind::Data; }
    // The new value when the column changed (or the row is new), else the old one.
    OleVariant Value() const override;
    OleVariant OldValue() const override; // Null for an inserted row
    OleVariant NewValue() const override; // empty when unchanged
    void SetValue(const OleVariant& value) override; // refused: a delta is read-only

    int Index() const { return m_index; }
    const TFieldDef& Def() const;
    TFieldDef& MutableDef(); // the resolver marks key columns

private:
    TDeltaDataSet* m_owner;
    int m_index;
};

// A read-only cursor over a delta's rows, so that records load a changed row with both sides of every column.
class TDeltaDataSet : public TAbstractDataSet
{
public:
    explicit TDeltaDataSet(TDelta delta);
    const TDelta& Delta() const { return m_delta; }
    TDelta& Delta() { return m_delta; }

    int FieldCount() const override { return static_cast<int>(m_fields.size()); }
    TAbstractField* FieldAt(int index) const override;
    TDeltaField* Field(int index) const { return m_fields.at(index).get(); }
    TDeltaField* FindField(const QString& name) const;
    TDeltaField* FieldByName(const QString& name) const;
    TDataSetState State() const override { return TDataSetState::Browse; }
    TUpdateStatus UpdateStatus() const override;
    void Edit() override; // refused

    void First() { m_row = 0; }
    void Next()
    {
        if (m_row < RecordCount())
            ++m_row;
    }
    bool Eof() const { return m_row >= RecordCount(); }
    qint64 RecordCount() const { return static_cast<qint64>(m_delta.Rows.size()); }
    qint64 RecNo() const { return Eof() ? 0 : m_row + 1; }
    void SetRecNo(qint64 recNo) { m_row = std::clamp<qint64>(recNo - 1, 0, RecordCount()); }
    const TDeltaRow* CurrentRow() const { return Eof() ? nullptr : &m_delta.Rows[m_row]; }

private:
    TDelta m_delta;
    std::vector<std::unique_ptr<TDeltaField>> m_fields;
    qint64 m_row = 0;
};
