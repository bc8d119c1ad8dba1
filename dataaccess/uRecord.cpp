/*
 * Implements four things: the exception that carries failures to the forms; the field and record
 * classes that copy one data-set row into named values and back; an owning list of records; and
 * hex and split helpers for text. A record's fields are built from a data set's field definitions,
 * with lookup fields skipped. Values are then loaded from the current row according to its update
 * status, edited in memory, validated, and written back into a data set. Loading, the text setters
 * and saving turn empty text into Null. Index access throws std::out_of_range, which
 * RaiseDLLException turns into a DLLException with Code 0.
 */
#include "uRecord.h"

#include "TextCodec.h"

#include <stdexcept>
#include <typeinfo>

DLLException::DLLException(const QString& message, int code)
    : Message(message)
    , Code(code)
    , m_utf8(message.toStdString())
{ }

// Detail is not a constructor argument, so it is set on the copy that is returned.
DLLException DLLException::CreateDetail(const QString& message, int code, const QString& detail)
{
    DLLException e(message, code);
    e.Detail = detail;
    return e;
}

void RaiseDLLException(const std::exception& e)
{
    // An exact type match is required, so a class derived from DLLException takes the generic
    // branch and loses its Code and Detail.
    if (typeid(e) == typeid(DLLException)) {
        const auto& d = static_cast<const DLLException&>(e);
        throw DLLException::CreateDetail(d.Message, d.Code, d.Detail);
    }
    // The what() text is read as UTF-8; every non-DLLException gets Code 0.
    throw DLLException(QString::fromStdString(e.what()), 0);
}

void RaiseDLLException()
{
    try {
        // Rethrows the exception being handled. Outside a catch block there is none, and the
        // language then calls std::terminate.
        throw;
    } catch (const std::exception& e) {
        RaiseDLLException(e);
    } catch (...) {
        // An exception not derived from std::exception has no text to pass on, so it gets a fixed
        // unknown-error message.
        throw DLLException(QStringLiteral("未知错误"), 0);
    }
}

// ---- TField_ ----

TField_::TField_(TRecord_* owner)
    : m_owner(owner)
{ }

bool TField_::IsTextKind(quint8 code)
{
    return code == ftString || code == ftMemo || code == ftFmtMemo || code == ftFixedChar || code == ftWideString;
}

bool TField_::IsNumberKind(quint8 code)
{
    return (code >= ftSmallint && code <= ftWord) || (code >= ftFloat && code <= ftBCD);
}

bool TField_::IsDateKind(quint8 code)
{
    return code >= ftDate && code <= ftDateTime;
}

void TField_::AssignDefinition(const TAbstractField& field)
{
    FieldName = field.FieldName();
    DataType = field.DataTypeCode();
    DisplayLabel = field.DisplayName();
    Visible = field.Visible();
    Size = field.Size();
    ReadOnly = field.ReadOnly();
    ProviderFlags = field.ProviderFlags();
    // Picks the filter and pick dialogs' editor from the type. Any type not matched here falls to
    // ekOther.
    if (DataType == ftString || DataType == ftMemo || DataType == ftFmtMemo || DataType == ftWideString)
        EditKind = ekText;
    else if (IsNumberKind(DataType))
        EditKind = ekNumber;
    else if (DataType == ftBoolean)
        EditKind = ekCheckBox;
    else if (IsDateKind(DataType))
        EditKind = ekDate;
    else
        EditKind = ekOther;
}

namespace {
// Text columns never hold an empty text: it travels as Null.
OleVariant EmptyTextAsNull(const OleVariant& v)
{
    // Only a text-kind variant holding an empty string becomes Null; numbers, dates and Null pass
    // through unchanged.
    if (v.IsText() && v.ToString().isEmpty())
        return OleVariant::Null();
    return v;
}
} // namespace

void TField_::LoadValue(const TAbstractDataSet& dataSet, const TAbstractField& field)
{
    const TUpdateStatus status = dataSet.UpdateStatus();
    // These statuses mean the row has pending changes, so the data set's old value differs from
    // its current one.
    const bool changed =
        status == TUpdateStatus::Modified || status == TUpdateStatus::Inserted || status == TUpdateStatus::Deleted;
    // A row being inserted has no stored version, so OldValue is Null.
    if (dataSet.State() == TDataSetState::Insert)
        OldValue = OleVariant::Null();
    else
        OldValue = EmptyTextAsNull(changed ? field.OldValue() : field.Value());

    // For a modified row an empty NewValue means the field was not changed, so the old value
    // stands in. For example, editing only field A leaves B's NewValue empty, and B gets its
    // OldValue.
    if (status == TUpdateStatus::Modified) {
        const OleVariant nv = field.NewValue();
        Value = EmptyTextAsNull(nv.IsEmpty() ? field.OldValue() : nv);
    } else if (status == TUpdateStatus::Inserted) {
        // For an inserted row, an empty NewValue falls back to Value.
        Value = EmptyTextAsNull(field.NewValue().IsEmpty() ? field.Value() : field.NewValue());
    } else {
        Value = EmptyTextAsNull(field.Value());
    }
}

OleVariant TField_::FromText(const QString& text)
{
    // Empty text becomes Null whatever the type, so an empty entry clears the field.
    if (text.isEmpty())
        return OleVariant::Null();
    if (DataType == ftString || DataType == ftMemo || DataType == ftWideString)
        return OleVariant(text);
    if (IsNumberKind(DataType))
        return OleVariant(OleVariant(text).ToDouble()); // throws on a text that is no number
    // Any other type, such as a date, is turned into a string field as a side effect, so later
    // reads see DataType ftString.
    DataType = ftString;
    return OleVariant(text);
}

void TField_::SetAsString(const QString& text)
{
    Value = FromText(text);
}

void TField_::SetOldAsString(const QString& text)
{
    OldValue = FromText(text);
}

// ---- TRecord_ ----

TRecord_::TRecord_() = default;
TRecord_::~TRecord_() = default;

void TRecord_::Initialize()
{
    // Initialize also clears KeyFields. CreateFromDataSet calls it before BuildFields, which
    // clears the fields again.
    m_fields.clear();
    KeyFields.clear();
}

void TRecord_::CreateFromDataSet(const TAbstractDataSet& dataSet)
{
    Initialize();
    BuildFields(dataSet);
}

TField_* TRecord_::FindField(const QString& name) const
{
    // A linear search that ignores case and returns the first match. AddField keeps names
    // distinct, so the first match is the only one.
    for (const auto& f : m_fields)
        if (f->FieldName.compare(name, Qt::CaseInsensitive) == 0)
            return f.get();
    return nullptr;
}

TField_* TRecord_::FieldByName(const QString& name) const
{
    TField_* f = FindField(name);
    // The throwing form of FindField, for callers that need the field to exist.
    if (!f)
        throw DLLException(name + QStringLiteral("字段没找到。"));
    return f;
}

TField_* TRecord_::GetField(int index) const
{
    // Checked against the live count, so valid positions run from 0 to GetFieldCount()-1.
    if (index < 0 || index >= GetFieldCount())
        throw std::out_of_range(QStringLiteral("字段序号越界（%1）").arg(index).toStdString());
    return m_fields[static_cast<size_t>(index)].get();
}

void TRecord_::AddField(TField_* field)
{
    // Ownership is taken before the duplicate check, so a refused field is deleted when the
    // exception leaves.
    std::unique_ptr<TField_> owned(field);
    for (const auto& f : m_fields)
        if (f->FieldName.compare(field->FieldName, Qt::CaseInsensitive) == 0)
            throw DLLException(field->FieldName + QStringLiteral("已经存在。"));
    m_fields.push_back(std::move(owned));
}

void TRecord_::BuildFields(const TAbstractDataSet& dataSet)
{
    ClearFields();
    for (int i = 0; i < dataSet.FieldCount(); ++i) {
        const TAbstractField* src = dataSet.FieldAt(i);
        // Lookup fields get no record field, so they are neither loaded nor saved by name.
        if (src->FieldKind() == TFieldKind::Lookup)
            continue;
        auto* f = new TField_(this);
        f->AssignDefinition(*src);
        AddField(f);
    }
}

void TRecord_::LoadFromDataSet(const TAbstractDataSet& dataSet, bool strict)
{
    // Fields are built on the first load only. Later loads reuse the existing definitions and
    // match by name.
    if (m_fields.empty())
        BuildFields(dataSet);
    for (int i = 0; i < dataSet.FieldCount(); ++i) {
        const TAbstractField* src = dataSet.FieldAt(i);
        // In strict mode a data-set field missing from the record throws; otherwise that field is
        // skipped.
        TField_* f = strict ? FieldByName(src->FieldName()) : FindField(src->FieldName());
        if (f)
            f->LoadValue(dataSet, *src);
    }
}

void TRecord_::SaveToDataSet(TAbstractDataSet& dataSet, bool strict)
{
    // The record must have fields and pass Validate before anything in the data set is touched.
    if (m_fields.empty())
        throw DLLException(QStringLiteral("对象中的各字段没有初始化。"));
    if (!Validate())
        throw DLLException(QStringLiteral("对象中的各字段数据不能通过合法性检测"));
    for (int i = 0; i < dataSet.FieldCount(); ++i) {
        TAbstractField* dst = dataSet.FieldAt(i);
        // Read-only data-set fields are skipped before the lookup, so strict mode does not require
        // them in the record.
        if (dst->ReadOnly())
            continue;
        const TField_* f = FindField(dst->FieldName());
        if (!f) {
            if (strict)
                throw DLLException(dst->FieldName() + QStringLiteral("在对象中没找到。"));
            continue;
        }
        // Edit is called before the first write, unless the data set is already editing or
        // inserting.
        if (dataSet.State() != TDataSetState::Edit && dataSet.State() != TDataSetState::Insert)
            dataSet.Edit();
        // An empty variant or empty text is written as Null, matching how values are loaded.
        const bool empty = f->Value.IsEmpty() || (f->Value.IsText() && f->Value.ToString().isEmpty());
        dst->SetValue(empty ? OleVariant::Null() : f->Value);
    }
}

void TRecord_::CopyFieldsTo(TRecord_& target) const
{
    target.ClearFields();
    for (const auto& f : m_fields) {
        // Copies get no owner record and are pushed directly, without AddField's check. Names stay
        // distinct because each source record's fields were.
        auto* c = new TField_(nullptr);
        c->FieldName = f->FieldName;
        c->DisplayLabel = f->DisplayLabel;
        c->DataType = f->DataType;
        c->EditKind = f->EditKind;
        c->PickList = f->PickList;
        c->Visible = f->Visible;
        c->Value = f->Value;
        c->OldValue = f->OldValue;
        c->Size = f->Size;
        c->ReadOnly = f->ReadOnly;
        c->TableName = f->TableName;
        target.m_fields.emplace_back(c);
    }
}

// ---- TRecordList ----

void TRecordList::Add(TRecord_* record)
{
    // The list owns the record from here. The back-pointer is set after storing it.
    m_items.emplace_back(record);
    record->SetOwnerList(this);
}

TRecord_* TRecordList::GetItem(int index) const
{
    if (index < 0 || index >= GetCount())
        throw std::out_of_range(QStringLiteral("记录序号越界（%1）").arg(index).toStdString());
    return m_items[static_cast<size_t>(index)].get();
}

// ---- text routines ----

void SplitStr(const QString& text, const QString& separator, QStringList& list)
{
    // For example, "a,,b," split at "," gives "a", "" and "b". Empty text gives an empty list.
    list.clear();
    // With no separator there is nothing to split at, so non-empty text becomes the single part.
    if (separator.isEmpty()) {
        if (!text.isEmpty())
            list << text;
        return;
    }
    QString rest = text;
    int pos;
    while ((pos = rest.indexOf(separator)) >= 0) {
        list << rest.left(pos);
        rest.remove(0, pos + separator.size());
    }
    // What follows the last separator is kept only when it is not empty; this is why a trailing
    // empty part is dropped.
    if (!rest.isEmpty())
        list << rest;
}

QString StrToHex(const QString& text)
{
    // The text is converted to code page 936 bytes, then hex-encoded in lowercase. For example,
    // "A" gives "41".
    return QString::fromLatin1(TextCodec::ToGbk(text).toHex());
}

QByteArray HexToBytes(const QString& text)
{
    QByteArray out;
    out.reserve(text.size() / 2);
    // Reads two digits at a time. For example, "4a" gives one byte, 0x4A.
    for (int i = 0; i + 1 < text.size(); i += 2) {
        bool ok = false;
        const uint b = text.mid(i, 2).toUInt(&ok, 16);
        // toUInt would accept a leading sign or space in a pair, so those are refused explicitly,
        // along with any pair that does not parse.
        if (!ok || text[i] == u'+' || text[i] == u'-' || text[i].isSpace())
            throw std::runtime_error(QStringLiteral("“%1”不是有效的十六进制数").arg(text.mid(i, 2)).toStdString());
        out.append(static_cast<char>(b));
    }
    return out;
}

QString HexToStr(const QString& text)
{
    // The bytes are decoded as code page 936, the reverse of StrToHex.
    return TextCodec::FromGbk(HexToBytes(text));
}
