#pragma once

#include "uOleVariant.h"

#include <QString>

// What the framework's records need of a data set: field definitions, the current row's values
// with their update status, and writing a value into the current row. The data-set library implements it.

// Field-type codes as the framework numbers them (1 string, 3 integer, 6 float, 7 currency, ...).
enum TFieldTypeCode : quint8 {
    ftUnknown = 0,
    ftString = 1,
    ftSmallint = 2,
    ftInteger = 3,
    ftWord = 4,
    ftBoolean = 5,
    ftFloat = 6,
    ftCurrency = 7,
    ftBCD = 8,
    ftDate = 9,
    ftTime = 10,
    ftDateTime = 11,
    ftBytes = 12,
    ftVarBytes = 13,
    ftAutoInc = 14,
    ftBlob = 15,
    ftMemo = 16,
    ftGraphic = 17,
    ftFmtMemo = 18,
    ftFixedChar = 23,
    ftWideString = 24,
    ftLargeint = 25,
    ftFMTBcd = 37,
};

enum class TFieldKind { Data, Calculated, InternalCalc, Lookup, Aggregate };
enum class TUpdateStatus { Unmodified, Modified, Inserted, Deleted };
enum class TDataSetState { Inactive, Browse, Edit, Insert };

// Provider flags of a field, as a set of bits.
enum TProviderFlag : quint8 {
    pfInUpdate = 1,
    pfInWhere = 2,
    pfInKey = 4,
    pfHidden = 8,
};

class TAbstractField
{
public:
    virtual ~TAbstractField() = default;
    virtual QString FieldName() const = 0;
    virtual quint8 DataTypeCode() const = 0;
    virtual QString DisplayName() const = 0;
    virtual bool Visible() const = 0;
    virtual int Size() const = 0;
    virtual bool ReadOnly() const = 0;
    virtual quint8 ProviderFlags() const = 0;
    virtual TFieldKind FieldKind() const = 0;
    // Current row: the value as the row now holds it (null as OleVariant::Null()).
    virtual OleVariant Value() const = 0;
    // The value before the row's pending change; the current value for an unmodified row.
    virtual OleVariant OldValue() const = 0;
    // The new value of a changed row; empty (unassigned) when this column did not change.
    virtual OleVariant NewValue() const = 0;
    // Writes into the current row; the data set must be in edit or insert state.
    virtual void SetValue(const OleVariant& value) = 0;
};

class TAbstractDataSet
{
public:
    virtual ~TAbstractDataSet() = default;
    virtual int FieldCount() const = 0;
    virtual TAbstractField* FieldAt(int index) const = 0;
    virtual TDataSetState State() const = 0;
    virtual TUpdateStatus UpdateStatus() const = 0; // of the current row
    virtual void Edit() = 0;
    // The cursor, for readers that walk every row (dictionary titles, caches).
    virtual void First() = 0;
    virtual void Next() = 0;
    virtual bool Eof() const = 0;
    // By name without regard to case; nullptr when absent.
    virtual TAbstractField* FindField(const QString& name) const = 0;
    // The SELECT the data set is opened with, and whether it keeps a change log (a client data set).
    virtual QString CommandText() const { return {}; }
    virtual bool IsClientDataSet() const { return false; }
};
