#pragma once

#include "DataSetIntf.h"
#include "uOleVariant.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <vector>

// The exception that carries a business failure from the agents and objects to the forms.
// The framework raises it with Code 0; forms raise it with Code -1 and no text to abort quietly.
class DLLException : public std::exception
{
public:
    DLLException(const QString& message, int code = 0);
    static DLLException CreateDetail(const QString& message, int code, const QString& detail);

    const char* what() const noexcept override { return m_utf8.c_str(); }
    QString Message;
    int Code = 0;
    QString Detail;

private:
    std::string m_utf8;
};

// Turns any exception into a DLLException and throws it: an exact DLLException keeps its Code and
// Detail, anything else gets its text and Code 0.
[[noreturn]] void RaiseDLLException(const std::exception& e);
// Inside a catch block: the exception being handled, whatever its type.
[[noreturn]] void RaiseDLLException();

class TRecord_;
class TRecordList;

class TField_
{
public:
    explicit TField_(TRecord_* owner = nullptr);

    QString FieldName;
    quint8 DataType = ftUnknown;
    OleVariant Value;
    OleVariant OldValue;
    quint8 ProviderFlags = 0;
    QString DisplayLabel;
    bool Visible = true;
    quint8 EditKind = 0;
    QString PickList;
    int Size = 0;
    bool ReadOnly = false;
    QString TableName;

    // Edit kinds of the filter and pick dialogs.
    enum : quint8
    {
        ekOther,
        ekText,
        ekPickList,
        ekNumber,
        ekCheckBox,
        ekYear,
        ekMonth,
        ekDate,
        ekTime
    };

    void AssignDefinition(const TAbstractField& field);
    void LoadValue(const TAbstractDataSet& dataSet, const TAbstractField& field);

    QString GetAsString() const { return Value.ToString(); }
    qint32 GetAsInteger() const { return Value.ToInt(); }
    double GetAsFloat() const { return Value.ToDouble(); }
    QString GetOldAsString() const { return OldValue.ToString(); }
    double GetOldAsFloat() const { return OldValue.ToDouble(); }
    OleVariant GetAsVariant() const { return Value; }

    void SetAsString(const QString& text);
    void SetOldAsString(const QString& text);
    void SetAsInteger(qint32 n) { Value = OleVariant(n); }
    void SetValue(const OleVariant& v) { Value = v; }
    void SetAsVariant(const OleVariant& v) { Value = v; }
    void SetOldValue(const OleVariant& v) { OldValue = v; }

    void SetFieldName(const QString& v) { FieldName = v; }
    void SetDataType(quint8 v) { DataType = v; }
    void SetEditKind(quint8 v) { EditKind = v; }
    void SetPickList(const QString& v) { PickList = v; }
    void SetProviderFlags(quint8 v) { ProviderFlags = v; }
    void SetTableName(const QString& v) { TableName = v; }
    void SetDisplayLabel(const QString& v) { DisplayLabel = v; }
    void SetVisible(bool v) { Visible = v; }
    void SetSize(int v) { Size = v; }
    void SetReadOnly(bool v) { ReadOnly = v; }

    TRecord_* Owner() const { return m_owner; }

    static bool IsTextKind(quint8 code); // 1, 16, 18, 23, 24
    static bool IsNumberKind(quint8 code); // 2, 3, 4, 6, 7, 8
    static bool IsDateKind(quint8 code); // 9, 10, 11

private:
    OleVariant FromText(const QString& text);
    TRecord_* m_owner;
};

// One row of named field values, exchanged between forms and business objects without a data set.
class TRecord_
{
public:
    TRecord_();
    virtual ~TRecord_();
    TRecord_(const TRecord_&) = delete;
    TRecord_& operator=(const TRecord_&) = delete;

    virtual bool Validate() { return true; }
    virtual void Initialize();
    virtual void Create() { Initialize(); }
    virtual void CreateFromDataSet(const TAbstractDataSet& dataSet);
    virtual TField_* FindField(const QString& name) const;

    TField_* FieldByName(const QString& name) const;
    int GetFieldCount() const { return static_cast<int>(m_fields.size()); }
    TField_* GetField(int index) const;
    void ClearFields() { m_fields.clear(); }
    // Takes ownership; a name already present (any case) is refused.
    void AddField(TField_* field);
    void BuildFields(const TAbstractDataSet& dataSet);
    void LoadFromDataSet(const TAbstractDataSet& dataSet, bool strict);
    void SaveToDataSet(TAbstractDataSet& dataSet, bool strict);
    void SetKeyFields(const QString& text) { KeyFields = text; }
    void CopyFieldsTo(TRecord_& target) const;
    void SetOwnerList(TRecordList* list) { OwnerList = list; }

    QString KeyFields;
    TRecordList* OwnerList = nullptr;

private:
    std::vector<std::unique_ptr<TField_>> m_fields;
};

// An owning list of records.
class TRecordList
{
public:
    TRecordList() = default;
    TRecordList(const TRecordList&) = delete;
    TRecordList& operator=(const TRecordList&) = delete;

    void Clear() { m_items.clear(); }
    void Add(TRecord_* record); // takes ownership
    int GetCount() const { return static_cast<int>(m_items.size()); }
    TRecord_* GetItem(int index) const;

private:
    std::vector<std::unique_ptr<TRecord_>> m_items;
};

// Splits Text at each Separator; an empty part between two separators is kept, a trailing one is not.
void SplitStr(const QString& text, const QString& separator, QStringList& list);
// Every byte of the text's code page 936 form as two lowercase hexadecimal digits.
QString StrToHex(const QString& text);
// The reverse: each two hexadecimal digits are one byte of code page 936; a bad pair throws.
QString HexToStr(const QString& text);
// The byte-level halves of the two above, for callers that carry bytes.
QByteArray HexToBytes(const QString& text);
