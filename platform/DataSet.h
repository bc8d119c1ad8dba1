#pragma once

#include "DataSetIntf.h"
#include "DsColumns.h"
#include "FilterExpr.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class TDataSet;

// A row of the store: where its values are and what the change log knows of it.
struct TRowEntry
{
    qint32 Slot = -1;
    qint32 OrigSlot = -1; // values before the pending change (modified and deleted rows)
    quint32 Seq = 0; // order of the first pending change, for the delta
    TUpdateStatus Status = TUpdateStatus::Unmodified;
    bool Dead = false; // gone for good (a cancelled or deleted new row, a merged deletion)
    bool Pending = false; // being inserted, not yet posted
};

// The rows that a data set and its clones share.
class TRowStore
{
public:
    std::vector<TFieldDef> Defs;
    TColumnStore Data;
    std::vector<TRowEntry> Entries;
    std::vector<qint32> Order; // natural order of the entries that are not dead (deleted ones stay for a cancel)
    quint32 NextSeq = 1;
    std::vector<TDataSet*> Cursors;

    void Reset(const std::vector<TFieldDef>& defs);
    // Entries for rows 0..n-1 of Data, unmodified, in that order.
    void AdoptRows();
    // Rewrites Data with only the slots still in use; entry ids stay, so bookmarks stay valid.
    void Compact();
};

// What an item model (or any view) hears of a data set. Begin calls come before the change, End after.
class TDataSetLink
{
public:
    virtual ~TDataSetLink() = default;
    virtual void LinkBeginReset() = 0;
    virtual void LinkEndReset() = 0;
    virtual void LinkBeginInsert(qint64 row) = 0;
    virtual void LinkEndInsert() = 0;
    virtual void LinkBeginRemove(qint64 row) = 0;
    virtual void LinkEndRemove() = 0;
    virtual void LinkRowChanged(qint64 row) = 0;
    virtual void LinkCurrentChanged(qint64 row) = 0;
    virtual void LinkDataSetDestroyed() = 0;
};

class TDsField : public TAbstractField
{
public:
    TDsField(TDataSet* dataSet, int index);

    // TAbstractField
    QString FieldName() const override;
    quint8 DataTypeCode() const override;
    QString DisplayName() const override;
    bool Visible() const override;
    int Size() const override;
    bool ReadOnly() const override;
    quint8 ProviderFlags() const override;
    TFieldKind FieldKind() const override { return TFieldKind::Data; }
    OleVariant Value() const override;
    OleVariant OldValue() const override;
    OleVariant NewValue() const override;
    void SetValue(const OleVariant& value) override;

    int Index() const { return m_index; }
    TDataSet* DataSet() const { return m_dataSet; }
    const TFieldDef& Def() const;
    TStorageKind Kind() const { return StorageKindOf(DataTypeCode()); }
    bool Required() const;
    QString Origin() const;
    QString DisplayLabel() const { return DisplayName(); }
    void SetDisplayLabel(const QString& label);
    void SetVisible(bool visible);
    void SetReadOnly(bool readOnly);
    void SetRequired(bool required);
    void SetProviderFlags(quint8 flags);
    void SetOrigin(const QString& origin);
    void SetSize(int size);

    bool IsNull() const { return Value().IsEmptyOrNull(); }
    QString AsString() const; // "" for null; money without trailing zeros
    qint64 AsInteger() const;
    double AsFloat() const;
    TMoney AsMoney() const;
    bool AsBoolean() const;
    QDateTime AsDateTime() const;
    QByteArray AsBytes() const;
    void SetAsString(const QString& text) { SetValue(OleVariant(text)); }
    void SetAsInteger(qint64 v) { SetValue(OleVariant(v)); }
    void SetAsFloat(double v) { SetValue(OleVariant(v)); }
    void SetAsMoney(TMoney v) { SetValue(OleVariant(v)); }
    void SetAsBoolean(bool v) { SetValue(OleVariant(v)); }
    void SetAsDateTime(const QDateTime& v) { SetValue(OleVariant(v)); }
    void Clear() { SetValue(OleVariant::Null()); }

    // The value in row `row` (0-based) of the data set's current order.
    OleVariant ValueAt(qint64 row) const;

private:
    TDataSet* m_dataSet;
    int m_index;
};

using TBookmark = qint64; // -1: none

struct TSortKey
{
    int Column = 0;
    bool Descending = false;
    bool CaseInsensitive = false;
};

struct TLocateOptions
{
    bool CaseInsensitive = false;
    bool PartialKey = false; // texts: the row's value starts with the key
};

enum class TAggregateKind
{
    Sum,
    Count,
    Min,
    Max
};

// A data set over shared column-wise rows: typed fields, a cursor, browse/edit/insert states, a change log
// with each row's update status, filter, sort, locate and aggregates. Not thread-safe.
class TDataSet : public TAbstractDataSet
{
public:
    using TEvent = std::function<void(TDataSet&)>;

    TDataSet();
    ~TDataSet() override;
    TDataSet(const TDataSet&) = delete;
    TDataSet& operator=(const TDataSet&) = delete;

    QString Name() const { return m_name; }
    void SetName(const QString& name) { m_name = name; }

    // Definition: field definitions first, then CreateDataSet opens an empty set.
    void AddFieldDef(const TFieldDef& def);
    void AddFieldDef(const QString& name, quint8 type, int size = 0, bool required = false);
    void ClearFieldDefs() { m_pendingDefs.clear(); }
    const std::vector<TFieldDef>& FieldDefs() const;
    void CreateDataSet();
    void Close();
    bool Active() const { return m_state != TDataSetState::Inactive; }

    // Fields (looked up without regard to case)
    int FieldCount() const override { return static_cast<int>(m_fields.size()); }
    TAbstractField* FieldAt(int index) const override;
    TDsField* Field(int index) const;
    TDsField* FindField(const QString& name) const;
    TDsField* FieldByName(const QString& name) const; // throws TDataSetError naming the field
    int FieldIndex(const QString& name) const; // -1 when absent

    // Cursor. Moving posts a pending edit first (as leaving a row does in a grid).
    void First();
    void Last();
    void Next();
    void Prior();
    qint64 MoveBy(qint64 distance);
    bool Eof() const { return m_eof; }
    bool Bof() const { return m_bof; }
    bool IsEmpty() const { return m_view.empty(); }
    qint64 RecordCount() const { return static_cast<qint64>(m_view.size()); }
    qint64 RecNo() const { return m_cur < 0 ? 0 : m_cur + 1; } // 1-based, 0 when empty
    void SetRecNo(qint64 recNo);
    qint64 CurrentRow() const { return m_cur; } // 0-based, -1 when empty
    void SetCurrentRow(qint64 row);
    TBookmark GetBookmark() const;
    bool BookmarkValid(TBookmark bookmark) const;
    void GotoBookmark(TBookmark bookmark); // throws when the row is no longer in view

    // States and editing
    TDataSetState State() const override { return m_state; }
    TUpdateStatus UpdateStatus() const override;
    void Edit() override;
    void Insert();
    void Append();
    void Post();
    void Cancel();
    void Delete();
    void CheckBrowseMode(); // posts a pending edit or insert
    bool Modified() const { return m_modified; }
    void AppendRecord(const std::vector<OleVariant>& values);
    bool ReadOnlySet() const { return m_readOnly; }
    void SetReadOnlySet(bool readOnly) { m_readOnly = readOnly; }

    // Events
    TEvent BeforePost, AfterPost, BeforeInsert, AfterInsert, OnNewRecord, BeforeEdit, AfterEdit, BeforeDelete,
        AfterDelete, BeforeCancel, AfterCancel, BeforeScroll, AfterScroll, AfterOpen, BeforeClose, AfterClose;
    std::function<void(TDsField&)> OnFieldChange;

    // Controls: while disabled, links hear one reset at the end instead of every change.
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return m_disableCount > 0; }
    void AddLink(TDataSetLink* link);
    void RemoveLink(TDataSetLink* link);

    // Filter. A malformed text raises TFilterError and leaves the previous filter in force.
    void SetFilter(const QString& text);
    QString Filter() const { return m_filterText; }
    void SetFiltered(bool on);
    bool Filtered() const { return m_filtered; }
    void SetFilterCaseInsensitive(bool on);
    // A record filter: the data set shows the tested row through its fields while it runs.
    void SetOnFilterRecord(std::function<bool(TDataSet&)> accept);
    void Refresh(); // re-applies filter and sort

    // Sort: "A;B" ascending, or "A DESC, B ASC", or a named index.
    void SetIndexFieldNames(const QString& fields);
    QString IndexFieldNames() const { return m_indexFieldNames; }
    void SetSort(const QString& sortText);
    QString Sort() const { return m_sortText; }
    void AddIndex(
        const QString& name, const QString& fields, const QString& descFields = {}, const QString& caseInsFields = {});
    bool HasIndex(const QString& name) const;
    void SetIndexName(const QString& name);
    QString IndexName() const { return m_indexName; }
    const std::vector<TSortKey>& SortKeys() const { return m_sortKeys; }

    // Search over the rows in view. Fields "A;B" with one value per field.
    bool Locate(const QString& keyFields, const std::vector<OleVariant>& values, TLocateOptions options = {});
    bool Locate(const QString& keyField, const OleVariant& value, TLocateOptions options = {});
    qint64 FindRow(const QString& keyFields, const std::vector<OleVariant>& values, TLocateOptions options = {}) const;
    // The result fields' values ("A;B" gives an array) of the first matching row; Null when none. Does not move.
    OleVariant Lookup(
        const QString& keyFields, const std::vector<OleVariant>& values, const QString& resultFields) const;

    // Aggregates over the rows in view: Sum keeps the field's kind (money stays exact), Count counts non-null values.
    OleVariant Aggregate(TAggregateKind kind, const QString& fieldName) const;
    OleVariant Sum(const QString& f) const { return Aggregate(TAggregateKind::Sum, f); }
    qint64 Count(const QString& f) const { return Aggregate(TAggregateKind::Count, f).ToInt64(); }
    OleVariant Min(const QString& f) const { return Aggregate(TAggregateKind::Min, f); }
    OleVariant Max(const QString& f) const { return Aggregate(TAggregateKind::Max, f); }

    // Change log
    int ChangeCount() const;
    bool LogChanges() const { return m_logChanges; }
    void SetLogChanges(bool on) { m_logChanges = on; }
    void MergeChangeLog();
    void CancelUpdates();
    void RevertRecord(); // undoes the pending change of the current row

    // A second cursor over the same rows; keepSettings also copies filter and sort.
    void CloneCursor(TDataSet& source, bool keepSettings = false);

    // Rows by position in the current order (the grid model reads these)
    OleVariant ValueAt(qint64 row, int column) const;
    TUpdateStatus UpdateStatusAt(qint64 row) const;
    size_t MemoryBytes() const;

protected:
    friend class TDsField;

    // Opens over a store (fresh rows, or shared with a clone).
    void OpenStore(std::shared_ptr<TRowStore> store);
    TRowStore* Store() const { return m_store.get(); }
    const std::shared_ptr<TRowStore>& SharedStore() const { return m_store; }
    const std::vector<qint32>& ViewEntries() const { return m_view; }
    void CheckActive() const;
    // Rebuilds every cursor's view after the rows changed wholesale.
    void RowsReplaced();

private:
    qint32 CurrentEntry() const { return m_cur < 0 ? -1 : m_view[m_cur]; }
    OleVariant ReadCell(qint32 entry, int column) const;
    OleVariant StoredValue(int column) const; // current row as stored
    void SetFieldValue(int column, const OleVariant& value);
    void BuildFields();
    void RebuildView(qint32 keepEntry);
    void SortView();
    bool Accepts(qint32 entry);
    int CompareEntries(qint32 a, qint32 b) const;
    std::vector<TSortKey> ParseKeys(const QString& text, bool sortSyntax) const;
    void ApplySortKeys(std::vector<TSortKey> keys);
    void ScrollTo(qint64 row);
    void Fire(const TEvent& e)
    {
        if (e)
            e(*this);
    }
    void StartInsert(qint64 pos);
    void RemoveFromView(qint64 row);
    void PlaceAfterPost(qint32 entry);
    void OtherCursorsChanged();
    void StoreChanged(); // another cursor changed the rows
    struct TLocateKey;
    bool RowMatches(qint32 entry, const std::vector<TLocateKey>& keys, TLocateOptions o) const;
    void RemoveFromOrder(qint32 entry);

    // link notifications
    void BeginReset();
    void EndReset();
    void BeginInsertRow(qint64 row);
    void EndInsertRow();
    void BeginRemoveRow(qint64 row);
    void EndRemoveRow();
    void RowChanged(qint64 row);
    void CurrentChanged();

    QString m_name;
    std::vector<TFieldDef> m_pendingDefs;
    std::shared_ptr<TRowStore> m_store;
    std::vector<std::unique_ptr<TDsField>> m_fields;
    std::vector<qint32> m_view; // entries in the current order
    qint64 m_cur = -1;
    bool m_bof = true;
    bool m_eof = true;
    TDataSetState m_state = TDataSetState::Inactive;
    std::vector<OleVariant> m_buffer; // the row being edited or inserted
    bool m_modified = false;
    bool m_readOnly = false;
    bool m_logChanges = true;
    qint32 m_filterEntry = -1; // the row a record filter is testing

    QString m_filterText;
    std::unique_ptr<TFilterExpr> m_filter;
    bool m_filtered = false;
    bool m_filterCaseInsensitive = false;
    std::function<bool(TDataSet&)> m_onFilterRecord;

    QString m_indexFieldNames;
    QString m_sortText;
    QString m_indexName;
    struct TIndexDef
    {
        QString Name;
        std::vector<TSortKey> Keys;
    };
    std::vector<TIndexDef> m_indexes;
    std::vector<TSortKey> m_sortKeys;

    int m_disableCount = 0;
    bool m_resetBegun = false;
    bool m_currentMoved = false;
    std::vector<TDataSetLink*> m_links;
};
