/*
 * Keeps rows in memory for a client-side data set and moves a cursor over them. Rows sit in a
 * shared TRowStore: column data in Data, one TRowEntry per row (slot, original slot, status,
 * pending, dead, sequence), and the natural row order in Order. Each TDataSet is one cursor over
 * that store. It has its own view (filtered and sorted entry numbers), a current row and an edit
 * buffer. An edit runs Edit or Insert, then SetFieldValue into the buffer, then Post into the
 * store, which records the change. Clones registered in Cursors rebuild their views through
 * StoreChanged, and linked controls hear of changes through paired begin/end calls that
 * DisableControls can fold into one reset.
 */
#include "DataSet.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace {
// Splits a field list on semicolons, trims each name and drops empty ones, so "Id; ;Name" gives
// the two names Id and Name.
QStringList SplitFieldList(const QString& text)
{
    QStringList out;
    for (const QString& part : text.split(u';')) {
        const QString t = part.trimmed();
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

// The first four UTF-16 units as one number: ordering these numbers orders most texts without looking further.
qint64 TextPrefixKey(QStringView t, bool caseInsensitive)
{
    // Each of the four units fills 16 bits, the first unit highest, and a shorter text is padded
    // with zeros so it sorts before its longer extensions. For example "AB" gives
    // 0x0041004200000000 before the sign bit is flipped.
    quint64 k = 0;
    for (int i = 0; i < 4; ++i) {
        quint64 u = 0;
        if (i < t.size())
            u = caseInsensitive ? QChar::toCaseFolded(t[i].unicode()) : t[i].unicode();
        k = (k << 16) | u;
    }
    return static_cast<qint64>(k ^ 0x8000000000000000ULL); // keep unsigned order in a signed number
}

// Equal lengths; folds case only where the units differ, which keeps the common miss cheap.
bool SameText(QStringView a, QStringView b, bool caseInsensitive)
{
    // The caller must pass two views of the same length, as RowMatches does by cutting the row's
    // text to the key's length; only a's length bounds the loop.
    const char16_t* pa = a.utf16();
    const char16_t* pb = b.utf16();
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (pa[i] == pb[i])
            continue;
        if (!caseInsensitive || QChar::toCaseFolded(pa[i]) != QChar::toCaseFolded(pb[i]))
            return false;
    }
    return true;
}

qint64 FloatKey(double d)
{
    // Maps a double's bit pattern to an integer with the same order. Non-negative doubles already
    // order by their bits. Negative ones have the sign bit set, and a larger magnitude gives
    // larger low bits, so flipping the low 63 bits reverses their order. For example, -0.0 becomes
    // -1, just below +0.0 at 0.
    qint64 bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits < 0 ? (bits ^ 0x7FFFFFFFFFFFFFFFLL) : bits;
}
} // namespace

// ---------------------------------------------------------------- TRowStore

void TRowStore::Reset(const std::vector<TFieldDef>& defs)
{
    // Replaces the column definitions and empties all rows and entries. Sequence numbers restart
    // at 1, while 0 is what a row outside the change log carries.
    Defs = defs;
    Data.Define(defs);
    Entries.clear();
    Order.clear();
    NextSeq = 1;
}

void TRowStore::AdoptRows()
{
    // Gives every row already in Data its own unmodified entry, with entry number, slot and place
    // in Order all equal to the row's position.
    const qint64 n = Data.RowCount();
    // Entries, slots and Order items are qint32, so the row count must stay below the largest
    // qint32.
    if (n > INT32_MAX - 1)
        throw TDataSetError(QStringLiteral("记录数超过了数据集的容量"));
    Entries.assign(n, TRowEntry{});
    Order.resize(n);
    for (qint32 i = 0; i < n; ++i) {
        Entries[i].Slot = i;
        Order[i] = i;
    }
    NextSeq = 1;
}

void TRowStore::Compact()
{
    // Rewrites Data so that it holds only the rows reachable through Order, in Order's sequence,
    // each current row followed by its original copy, and renumbers Slot and OrigSlot to match.
    // Entries that are not in Order keep their old slot numbers, so dead entries must leave Order
    // before this runs. For example, Order [2,0], with entry 2 at slot 5 and entry 0 at slot 0
    // with original 7, becomes entry 2 at slot 0, entry 0 at slot 1 and original 2.
    TColumnStore fresh;
    fresh.Define(Defs);
    fresh.Reserve(static_cast<qint64>(Order.size()));
    for (qint32 e : Order) {
        TRowEntry& r = Entries[e];
        r.Slot = static_cast<qint32>(fresh.AppendRowFrom(Data, r.Slot));
        if (r.OrigSlot >= 0)
            r.OrigSlot = static_cast<qint32>(fresh.AppendRowFrom(Data, r.OrigSlot));
    }
    Data = std::move(fresh);
}

// ---------------------------------------------------------------- TDsField

TDsField::TDsField(TDataSet* dataSet, int index)
    : m_dataSet(dataSet)
    , m_index(index)
{ }

const TFieldDef& TDsField::Def() const
{
    // Reads through the data set's current store, so every cursor sharing that store sees the same
    // definition.
    return m_dataSet->m_store->Defs[m_index];
}

QString TDsField::FieldName() const
{
    return Def().Name;
}

quint8 TDsField::DataTypeCode() const
{
    return Def().DataType;
}

QString TDsField::DisplayName() const
{
    return Def().DisplayLabel.isEmpty() ? Def().Name : Def().DisplayLabel;
}

bool TDsField::Visible() const
{
    return Def().Visible;
}

int TDsField::Size() const
{
    return Def().Size;
}

bool TDsField::ReadOnly() const
{
    return Def().ReadOnly;
}

quint8 TDsField::ProviderFlags() const
{
    return Def().ProviderFlags;
}

bool TDsField::Required() const
{
    return Def().Required;
}

QString TDsField::Origin() const
{
    return Def().Origin;
}

void TDsField::SetDisplayLabel(const QString& label)
{
    // Writes into the shared store's definition, so each clone on the same store sees the new
    // label at once. The other setters below behave the same way.
    m_dataSet->m_store->Defs[m_index].DisplayLabel = label;
}

void TDsField::SetVisible(bool visible)
{
    m_dataSet->m_store->Defs[m_index].Visible = visible;
}

void TDsField::SetReadOnly(bool readOnly)
{
    m_dataSet->m_store->Defs[m_index].ReadOnly = readOnly;
}

void TDsField::SetRequired(bool required)
{
    m_dataSet->m_store->Defs[m_index].Required = required;
}

void TDsField::SetProviderFlags(quint8 flags)
{
    m_dataSet->m_store->Defs[m_index].ProviderFlags = flags;
}

void TDsField::SetOrigin(const QString& origin)
{
    m_dataSet->m_store->Defs[m_index].Origin = origin;
}

void TDsField::SetSize(int size)
{
    m_dataSet->m_store->Defs[m_index].Size = size;
}

OleVariant TDsField::Value() const
{
    // Returns, in order of precedence, the row an OnFilterRecord handler is testing, then the
    // unposted edit buffer, then the stored current row. With no current row it returns Null.
    const TDataSet& ds = *m_dataSet;
    if (ds.m_filterEntry >= 0)
        return ds.ReadCell(ds.m_filterEntry, m_index);
    if (ds.m_state == TDataSetState::Edit || ds.m_state == TDataSetState::Insert)
        return ds.m_buffer[m_index];
    const qint32 e = ds.CurrentEntry();
    return e < 0 ? OleVariant::Null() : ds.ReadCell(e, m_index);
}

OleVariant TDsField::OldValue() const
{
    const TDataSet& ds = *m_dataSet;
    // Inserted rows and rows still being inserted have no original. A modified or deleted row
    // keeps its original in OrigSlot. Otherwise OrigSlot is -1 and the current slot is the
    // original.
    const qint32 e = ds.CurrentEntry();
    if (e < 0)
        return OleVariant::Null();
    const TRowEntry& r = ds.m_store->Entries[e];
    if (r.Status == TUpdateStatus::Inserted || r.Pending)
        return OleVariant::Null();
    const qint32 slot = r.OrigSlot >= 0 ? r.OrigSlot : r.Slot;
    return ds.m_store->Data.Column(m_index).Get(slot, DataTypeCode());
}

OleVariant TDsField::NewValue() const
{
    // An empty OleVariant, as opposed to Null, means the column did not change. A modified row
    // compares its current and original slots in this column, and unmodified and deleted rows
    // always report empty.
    const TDataSet& ds = *m_dataSet;
    const qint32 e = ds.CurrentEntry();
    if (e < 0)
        return {};
    const TRowEntry& r = ds.m_store->Entries[e];
    switch (r.Status) {
    case TUpdateStatus::Inserted:
        return ds.ReadCell(e, m_index);
    case TUpdateStatus::Modified: {
        const TColumnData& c = ds.m_store->Data.Column(m_index);
        if (c.CellEquals(r.Slot, c, r.OrigSlot))
            return {};
        return c.Get(r.Slot, DataTypeCode());
    }
    default:
        return {};
    }
}

void TDsField::SetValue(const OleVariant& value)
{
    m_dataSet->SetFieldValue(m_index, value);
}

QString TDsField::AsString() const
{
    // Date and time columns get fixed formats that do not depend on the locale, and blobs are
    // decoded as UTF-8 text.
    const OleVariant v = Value();
    if (Kind() == TStorageKind::DateTime && !v.IsEmptyOrNull()) {
        const QDateTime dt = v.ToDateTime();
        if (DataTypeCode() == ftDate)
            return dt.toString(QStringLiteral("yyyy-MM-dd"));
        if (DataTypeCode() == ftTime)
            return dt.toString(QStringLiteral("hh:mm:ss"));
    }
    if (Kind() == TStorageKind::Blob)
        return QString::fromUtf8(v.ToBytes());
    return v.ToString();
}

qint64 TDsField::AsInteger() const
{
    return Value().ToInt64();
}

double TDsField::AsFloat() const
{
    return Value().ToDouble();
}

TMoney TDsField::AsMoney() const
{
    return Value().ToMoney();
}

bool TDsField::AsBoolean() const
{
    // A Null or empty value reads as false and never reaches ToBool.
    const OleVariant v = Value();
    return v.IsEmptyOrNull() ? false : v.ToBool();
}

QDateTime TDsField::AsDateTime() const
{
    return Value().ToDateTime();
}

QByteArray TDsField::AsBytes() const
{
    return Value().ToBytes();
}

OleVariant TDsField::ValueAt(qint64 row) const
{
    return m_dataSet->ValueAt(row, m_index);
}

// ---------------------------------------------------------------- TDataSet: definition and opening

TDataSet::TDataSet() = default;

TDataSet::~TDataSet()
{
    // Iterates over a copy because a link's handler may call RemoveLink and change m_links during
    // the loop.
    for (auto* link : std::vector<TDataSetLink*>(m_links))
        link->LinkDataSetDestroyed();
    // The store may outlive this cursor while clones still hold it, so the cursor unregisters
    // itself to stop StoreChanged from reaching a destroyed object.
    if (m_store) {
        auto& cs = m_store->Cursors;
        cs.erase(std::remove(cs.begin(), cs.end(), this), cs.end());
    }
}

void TDataSet::AddFieldDef(const TFieldDef& def)
{
    // Definitions collect in m_pendingDefs and take effect at CreateDataSet. Blank names, unknown
    // types and names that differ only in case are refused before anything is added.
    if (def.Name.trimmed().isEmpty())
        throw TDataSetError(QStringLiteral("字段名不能为空"));
    if (!IsKnownFieldType(def.DataType))
        throw TDataSetError(QStringLiteral("字段“%1”的类型%2不受支持").arg(def.Name).arg(def.DataType));
    for (const auto& d : m_pendingDefs)
        if (d.Name.compare(def.Name, Qt::CaseInsensitive) == 0)
            throw TDataSetError(QStringLiteral("字段“%1”重复").arg(def.Name));
    m_pendingDefs.push_back(def);
}

void TDataSet::AddFieldDef(const QString& name, quint8 type, int size, bool required)
{
    TFieldDef d;
    d.Name = name;
    d.DataType = type;
    d.Size = size;
    d.Required = required;
    AddFieldDef(d);
}

const std::vector<TFieldDef>& TDataSet::FieldDefs() const
{
    // While open, the store's definitions are the live ones; while closed, the collected ones are.
    return m_store ? m_store->Defs : m_pendingDefs;
}

void TDataSet::CreateDataSet()
{
    // Opens a new store with these definitions and no rows; with no definitions it throws and
    // nothing opens.
    if (m_pendingDefs.empty())
        throw TDataSetError(QStringLiteral("数据集%1没有字段定义").arg(m_name));
    auto store = std::make_shared<TRowStore>();
    store->Reset(m_pendingDefs);
    OpenStore(std::move(store));
}

void TDataSet::OpenStore(std::shared_ptr<TRowStore> store)
{
    // Steps run in a fixed order: close any old store, register as a cursor, build the fields, and
    // only then bind filter and sort, because both resolve names against the new definitions.
    if (Active())
        Close();
    BeginReset();
    m_store = std::move(store);
    m_store->Cursors.push_back(this);
    // Copying the definitions back lets CreateDataSet rebuild the same columns after Close.
    m_pendingDefs = m_store->Defs;
    BuildFields();
    m_state = TDataSetState::Browse;
    m_filterEntry = -1;
    // a filter or sort set before opening is bound to the new fields now
    if (!m_filterText.isEmpty()) {
        // If the saved filter no longer parses, the filter is dropped and the error rethrown. The
        // set stays open and unfiltered, and AfterOpen does not fire.
        try {
            m_filter = TFilterExpr::Parse(m_filterText, m_store->Defs);
        } catch (const TDataSetError&) {
            m_filter.reset();
            m_filterText.clear();
            m_filtered = false;
            EndReset();
            throw;
        }
    }
    m_sortKeys.clear();
    // An index name wins over index field names, which win over sort text. A sort that no longer
    // resolves is dropped silently and the rows keep their natural order.
    try {
        if (!m_indexName.isEmpty()) {
            for (const auto& ix : m_indexes)
                if (ix.Name.compare(m_indexName, Qt::CaseInsensitive) == 0)
                    m_sortKeys = ix.Keys;
        } else if (!m_indexFieldNames.isEmpty()) {
            m_sortKeys = ParseKeys(m_indexFieldNames, false);
        } else if (!m_sortText.isEmpty()) {
            m_sortKeys = ParseKeys(m_sortText, true);
        }
    } catch (const TDataSetError&) {
        m_sortKeys.clear();
        m_indexFieldNames.clear();
        m_sortText.clear();
    }
    RebuildView(-1);
    m_bof = true;
    m_eof = m_view.empty();
    EndReset();
    Fire(AfterOpen);
    Fire(AfterScroll);
}

void TDataSet::Close()
{
    if (!Active())
        return;
    Fire(BeforeClose);
    BeginReset();
    // Leaves the store's cursor list first, so the rebuilds triggered by other clones no longer
    // reach this cursor.
    auto& cs = m_store->Cursors;
    cs.erase(std::remove(cs.begin(), cs.end(), this), cs.end());
    // A row still being inserted is discarded rather than posted. It is marked dead and taken out
    // of Order so that clones sharing the store never show it.
    if (m_state == TDataSetState::Insert && m_cur >= 0) {
        TRowEntry& r = m_store->Entries[m_view[m_cur]];
        r.Dead = true;
        r.Pending = false;
        RemoveFromOrder(m_view[m_cur]);
    }
    m_fields.clear();
    m_view.clear();
    m_buffer.clear();
    m_store.reset();
    m_cur = -1;
    m_bof = m_eof = true;
    m_state = TDataSetState::Inactive;
    m_modified = false;
    // Only the parsed expression is dropped; m_filterText stays, so the next open parses it again
    // against the new fields.
    m_filter.reset(); // rebound at the next open
    EndReset();
    Fire(AfterClose);
}

void TDataSet::CheckActive() const
{
    if (!Active())
        throw TDataSetError(QStringLiteral("数据集%1没有打开").arg(m_name));
}

void TDataSet::BuildFields()
{
    // Fields are built for the definitions once per open; every TDsField reads its definition by
    // index through the data set.
    m_fields.clear();
    for (int i = 0; i < static_cast<int>(m_store->Defs.size()); ++i)
        m_fields.push_back(std::make_unique<TDsField>(this, i));
}

TAbstractField* TDataSet::FieldAt(int index) const
{
    return Field(index);
}

TDsField* TDataSet::Field(int index) const
{
    // An index out of range throws rather than returning null, unlike FindField.
    if (index < 0 || index >= FieldCount())
        throw TDataSetError(QStringLiteral("字段序号%1超出范围").arg(index));
    return m_fields[index].get();
}

int TDataSet::FieldIndex(const QString& name) const
{
    // The name is trimmed and compared without regard to case in a linear scan; -1 means no such
    // field.
    const QString n = name.trimmed();
    for (int i = 0; i < FieldCount(); ++i)
        if (m_store->Defs[i].Name.compare(n, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

TDsField* TDataSet::FindField(const QString& name) const
{
    const int i = FieldIndex(name);
    return i < 0 ? nullptr : m_fields[i].get();
}

TDsField* TDataSet::FieldByName(const QString& name) const
{
    if (TDsField* f = FindField(name))
        return f;
    throw TDataSetError(QStringLiteral("字段“%1”不存在").arg(name));
}

// ---------------------------------------------------------------- reading rows

OleVariant TDataSet::ReadCell(qint32 entry, int column) const
{
    // The row being edited reads from the buffer, so that grids show unposted values. An
    // OnFilterRecord handler tests stored values instead, which is why this is skipped while
    // m_filterEntry is set.
    if (entry == CurrentEntry() && (m_state == TDataSetState::Edit || m_state == TDataSetState::Insert)
        && m_filterEntry < 0)
        return m_buffer[column];
    const TRowEntry& r = m_store->Entries[entry];
    return m_store->Data.Column(column).Get(r.Slot, m_store->Defs[column].DataType);
}

OleVariant TDataSet::StoredValue(int column) const
{
    // Always the stored value of the current row, ignoring the edit buffer. This needs a current
    // row, and Post and Edit compare against it.
    const TRowEntry& r = m_store->Entries[CurrentEntry()];
    return m_store->Data.Column(column).Get(r.Slot, m_store->Defs[column].DataType);
}

OleVariant TDataSet::ValueAt(qint64 row, int column) const
{
    CheckActive();
    // Row is a position in this cursor's view, not an entry number; the view maps it to the entry.
    if (row < 0 || row >= RecordCount() || column < 0 || column >= FieldCount())
        throw TDataSetError(QStringLiteral("行%1或列%2超出范围").arg(row).arg(column));
    return ReadCell(m_view[row], column);
}

TUpdateStatus TDataSet::UpdateStatusAt(qint64 row) const
{
    if (row < 0 || row >= RecordCount())
        return TUpdateStatus::Unmodified;
    return m_store->Entries[m_view[row]].Status;
}

TUpdateStatus TDataSet::UpdateStatus() const
{
    if (!Active() || m_cur < 0)
        return TUpdateStatus::Unmodified;
    return m_store->Entries[m_view[m_cur]].Status;
}

size_t TDataSet::MemoryBytes() const
{
    if (!m_store)
        return 0;
    // An estimate: Order and view items are qint32, hence four bytes each. A store shared by
    // clones is counted in full by each cursor.
    return m_store->Data.MemoryBytes() + m_store->Entries.capacity() * sizeof(TRowEntry) + m_store->Order.capacity() * 4
        + m_view.capacity() * 4;
}

// ---------------------------------------------------------------- cursor

void TDataSet::ScrollTo(qint64 row)
{
    // Clamps into the view, or goes to -1 when the view is empty. It reports only a real move and
    // fires no scroll events; its callers do that.
    const qint64 before = m_cur;
    m_cur = m_view.empty() ? -1 : std::clamp<qint64>(row, 0, RecordCount() - 1);
    if (before != m_cur)
        CurrentChanged();
}

void TDataSet::First()
{
    CheckActive();
    // Any open edit is posted if modified and cancelled otherwise, so moving can throw from Post
    // before the cursor moves.
    CheckBrowseMode();
    Fire(BeforeScroll);
    ScrollTo(0);
    m_bof = true;
    m_eof = m_view.empty();
    Fire(AfterScroll);
}

void TDataSet::Last()
{
    CheckActive();
    CheckBrowseMode();
    Fire(BeforeScroll);
    ScrollTo(RecordCount() - 1);
    m_eof = true;
    m_bof = m_view.empty();
    Fire(AfterScroll);
}

qint64 TDataSet::MoveBy(qint64 distance)
{
    // Returns the number of rows actually moved. With 10 rows at row 8, MoveBy(5) aims at 13, sets
    // EOF, stops at row 9 and returns 1. AfterScroll fires only on a real move, or for a distance
    // of 0.
    CheckActive();
    CheckBrowseMode();
    if (m_view.empty()) {
        m_bof = m_eof = true;
        return 0;
    }
    Fire(BeforeScroll);
    const qint64 target = m_cur + distance;
    const qint64 before = m_cur;
    m_bof = target < 0;
    m_eof = target >= RecordCount();
    ScrollTo(target);
    // A step forward can never leave BOF set, and a step back can never leave EOF set, even when
    // the cursor did not move.
    if (distance > 0)
        m_bof = false;
    if (distance < 0)
        m_eof = false;
    if (m_cur != before || distance == 0)
        Fire(AfterScroll);
    return m_cur - before;
}

void TDataSet::Next()
{
    MoveBy(1);
}

void TDataSet::Prior()
{
    MoveBy(-1);
}

void TDataSet::SetRecNo(qint64 recNo)
{
    SetCurrentRow(recNo - 1);
}

void TDataSet::SetCurrentRow(qint64 row)
{
    CheckActive();
    // An out-of-range row, or the row already current, does nothing and leaves any edit open; only
    // a real move posts or cancels it.
    if (row < 0 || row >= RecordCount() || row == m_cur)
        return;
    CheckBrowseMode();
    Fire(BeforeScroll);
    ScrollTo(row);
    m_bof = m_eof = false;
    Fire(AfterScroll);
}

TBookmark TDataSet::GetBookmark() const
{
    // A bookmark is the entry number, so it survives re-sorting and refiltering while the row
    // lives. It is -1 when there is no current row.
    return CurrentEntry();
}

bool TDataSet::BookmarkValid(TBookmark bookmark) const
{
    // A bookmark counts as valid only while its row is in this cursor's view; a row hidden by the
    // filter fails this check.
    return Active() && bookmark >= 0 && std::find(m_view.begin(), m_view.end(), bookmark) != m_view.end();
}

void TDataSet::GotoBookmark(TBookmark bookmark)
{
    CheckActive();
    const auto it = bookmark < 0 ? m_view.end() : std::find(m_view.begin(), m_view.end(), bookmark);
    if (it == m_view.end())
        throw TDataSetError(QStringLiteral("书签所指的记录已不存在"));
    SetCurrentRow(it - m_view.begin());
}

// ---------------------------------------------------------------- editing

void TDataSet::SetFieldValue(int column, const OleVariant& value)
{
    // The value is converted before anything changes, so a bad value leaves the buffer and the
    // modified flag untouched. RowChanged repaints the edited row, and OnFieldChange runs last.
    CheckActive();
    const TFieldDef& def = m_store->Defs[column];
    if (m_state != TDataSetState::Edit && m_state != TDataSetState::Insert)
        throw TDataSetError(QStringLiteral("数据集%1不在编辑或插入状态，不能修改字段“%2”").arg(m_name, def.Name));
    if (def.ReadOnly)
        throw TDataSetError(QStringLiteral("字段“%1”是只读的，不能修改").arg(def.Name));
    m_buffer[column] = ConvertForField(value, def); // throws before anything changes
    m_modified = true;
    RowChanged(m_cur);
    if (OnFieldChange)
        OnFieldChange(*m_fields[column]);
}

void TDataSet::Edit()
{
    // An empty view turns Edit into Append. The buffer starts as a copy of the stored row, and a
    // clear modified flag lets CheckBrowseMode cancel an edit that changed nothing.
    CheckActive();
    if (m_state == TDataSetState::Edit || m_state == TDataSetState::Insert)
        return;
    if (m_readOnly)
        throw TDataSetError(QStringLiteral("数据集%1是只读的").arg(m_name));
    if (m_view.empty()) {
        Append();
        return;
    }
    Fire(BeforeEdit);
    m_buffer.resize(FieldCount());
    for (int c = 0; c < FieldCount(); ++c)
        m_buffer[c] = StoredValue(c);
    m_state = TDataSetState::Edit;
    m_modified = false;
    Fire(AfterEdit);
}

void TDataSet::StartInsert(qint64 pos)
{
    CheckActive();
    CheckBrowseMode();
    if (m_readOnly)
        throw TDataSetError(QStringLiteral("数据集%1是只读的").arg(m_name));
    Fire(BeforeInsert);
    Fire(BeforeScroll);
    TRowStore& s = *m_store;
    // The new row gets its own entry and a Null row at the end of Data. Pending keeps it out of
    // other cursors' views and out of ChangeCount until it is posted.
    const qint32 entry = static_cast<qint32>(s.Entries.size());
    TRowEntry r;
    r.Slot = static_cast<qint32>(s.Data.AppendNullRow());
    r.Status = TUpdateStatus::Inserted;
    r.Pending = true;
    s.Entries.push_back(r);
    // natural place: before the row now at pos, so an unsorted set keeps the row where it was put
    if (pos < RecordCount()) {
        // Order is searched linearly for the entry now shown at pos, so the new row goes in front
        // of it in natural order.
        const auto at = std::find(s.Order.begin(), s.Order.end(), m_view[pos]);
        s.Order.insert(at, entry);
    } else {
        s.Order.push_back(entry);
    }
    // The row goes into the view before the insert events fire, and the buffer starts all Null;
    // OnNewRecord can then fill defaults through SetFieldValue.
    BeginInsertRow(pos);
    m_view.insert(m_view.begin() + pos, entry);
    m_cur = pos;
    EndInsertRow();
    CurrentChanged();
    m_buffer.assign(FieldCount(), OleVariant::Null());
    m_state = TDataSetState::Insert;
    m_modified = false;
    m_bof = m_eof = false;
    Fire(OnNewRecord);
    Fire(AfterInsert);
    Fire(AfterScroll);
}

void TDataSet::Insert()
{
    CheckActive();
    CheckBrowseMode();
    // Browse mode is forced first, because posting may move or remove the current row and so
    // change where the insert lands; with no current row it inserts at the top.
    StartInsert(m_cur < 0 ? 0 : m_cur);
}

void TDataSet::Append()
{
    CheckActive();
    CheckBrowseMode();
    StartInsert(RecordCount());
}

void TDataSet::AppendRecord(const std::vector<OleVariant>& values)
{
    // Empty values leave their fields Null, and values beyond the field count are ignored. Any
    // failure, including a refused Post, cancels the new row and rethrows.
    Append();
    try {
        for (size_t i = 0; i < values.size() && static_cast<int>(i) < FieldCount(); ++i)
            if (!values[i].IsEmpty())
                SetFieldValue(static_cast<int>(i), values[i]);
        Post();
    } catch (...) {
        Cancel();
        throw;
    }
}

void TDataSet::CheckBrowseMode()
{
    // A modified edit is posted and an unmodified one cancelled. Navigation and setting changes
    // use this, so they post implicitly and can throw a required-field error while staying in the
    // edit state.
    if (m_state == TDataSetState::Edit || m_state == TDataSetState::Insert) {
        if (m_modified)
            Post();
        else
            Cancel();
    }
}

void TDataSet::Post()
{
    CheckActive();
    if (m_state != TDataSetState::Edit && m_state != TDataSetState::Insert)
        return;
    Fire(BeforePost); // may refuse by throwing: the row stays in its state with its values
    for (int c = 0; c < FieldCount(); ++c) {
        const TFieldDef& d = m_store->Defs[c];
        // Autoinc columns are skipped. Both Null and an empty text count as missing.
        if (!d.Required || d.DataType == ftAutoInc)
            continue;
        const OleVariant& v = m_buffer[c];
        if (v.IsEmptyOrNull() || (v.IsText() && v.ToString().isEmpty()))
            throw TDataSetError(QStringLiteral("字段“%1”必须有值").arg(d.Name));
    }
    TRowStore& s = *m_store;
    const qint32 entry = CurrentEntry();
    TRowEntry& r = s.Entries[entry];
    if (m_state == TDataSetState::Edit) {
        // An edit that changed no value leaves the change log untouched, even if fields were
        // assigned.
        bool changed = false;
        for (int c = 0; c < FieldCount() && !changed; ++c)
            changed = !(StoredValue(c) == m_buffer[c]);
        if (!changed) {
            m_state = TDataSetState::Browse;
            m_buffer.clear();
            m_modified = false;
            Fire(AfterPost);
            return;
        }
        // The first logged change of an unmodified row copies its current values into a new slot
        // as the original before the buffer overwrites Slot. A row already modified or inserted
        // keeps its earlier original and sequence number, so Seq records the order in which rows
        // were first changed.
        if (m_logChanges && r.Status == TUpdateStatus::Unmodified) {
            r.OrigSlot = static_cast<qint32>(s.Data.AppendRowFrom(s.Data, r.Slot));
            r.Status = TUpdateStatus::Modified;
            r.Seq = s.NextSeq++;
        }
    } else {
        // A posted insert stops being pending. With logging it takes the next sequence number;
        // without logging it becomes an ordinary unmodified row.
        r.Pending = false;
        if (m_logChanges) {
            r.Seq = s.NextSeq++;
        } else {
            r.Status = TUpdateStatus::Unmodified;
        }
    }
    for (int c = 0; c < FieldCount(); ++c)
        s.Data.Column(c).Set(r.Slot, m_buffer[c]);
    m_state = TDataSetState::Browse;
    m_buffer.clear();
    m_modified = false;
    RowChanged(m_cur);
    // Placing the row comes after the store is written, because the filter and the sort read
    // stored values. Other cursors rebuild afterwards so they see the final data.
    PlaceAfterPost(entry);
    OtherCursorsChanged();
    Fire(AfterPost);
}

void TDataSet::PlaceAfterPost(qint32 entry)
{
    const qint64 at = m_cur;
    // The filter is tested again against the posted values, and a row that no longer passes leaves
    // this view.
    const bool passes = Accepts(entry);
    if (!passes) { // a row that no longer meets the filter leaves the view, as in any filtered set
        RemoveFromView(at);
        return;
    }
    if (m_sortKeys.empty() || RecordCount() < 2)
        return;
    // find the sorted place among the other rows
    std::vector<qint32> others(m_view);
    others.erase(others.begin() + at);
    const auto it = std::upper_bound(
        others.begin(), others.end(), entry, [this](qint32 a, qint32 b) { return CompareEntries(a, b) < 0; });
    const qint64 target = it - others.begin();
    if (target == at)
        return;
    BeginRemoveRow(at);
    m_view.erase(m_view.begin() + at);
    EndRemoveRow();
    BeginInsertRow(target);
    m_view.insert(m_view.begin() + target, entry);
    EndInsertRow();
    m_cur = target;
    CurrentChanged();
}

void TDataSet::RemoveFromView(qint64 row)
{
    // The cursor stays at the same position, which now shows the following row, or the last row if
    // the removed row was last.
    BeginRemoveRow(row);
    m_view.erase(m_view.begin() + row);
    EndRemoveRow();
    m_cur = m_view.empty() ? -1 : std::min<qint64>(row, RecordCount() - 1);
    m_bof = m_eof = m_view.empty();
    CurrentChanged();
}

void TDataSet::RemoveFromOrder(qint32 entry)
{
    // An entry that is not in Order is ignored.
    auto& o = m_store->Order;
    const auto it = std::find(o.begin(), o.end(), entry);
    if (it != o.end())
        o.erase(it);
}

void TDataSet::Cancel()
{
    CheckActive();
    if (m_state != TDataSetState::Edit && m_state != TDataSetState::Insert)
        return;
    Fire(BeforeCancel);
    const bool wasInsert = m_state == TDataSetState::Insert;
    m_state = TDataSetState::Browse;
    m_buffer.clear();
    m_modified = false;
    // A cancelled insert is marked dead and removed from Order and from the view. Its slot in Data
    // remains until a later Compact.
    if (wasInsert) {
        const qint32 entry = CurrentEntry();
        TRowEntry& r = m_store->Entries[entry];
        r.Dead = true;
        r.Pending = false;
        RemoveFromOrder(entry);
        RemoveFromView(m_cur);
    } else {
        // Only a repaint is needed after cancelling an edit, since the store never saw the buffer.
        RowChanged(m_cur);
    }
    Fire(AfterCancel);
    if (wasInsert)
        Fire(AfterScroll);
}

void TDataSet::Delete()
{
    CheckActive();
    // Deleting during an insert just cancels the new row.
    if (m_state == TDataSetState::Insert) {
        Cancel();
        return;
    }
    if (m_view.empty())
        throw TDataSetError(QStringLiteral("数据集%1是空的，没有可删除的记录").arg(m_name));
    if (m_readOnly)
        throw TDataSetError(QStringLiteral("数据集%1是只读的").arg(m_name));
    Fire(BeforeDelete);
    if (m_state == TDataSetState::Edit) { // the edit is dropped with the row
        m_state = TDataSetState::Browse;
        m_buffer.clear();
        m_modified = false;
    }
    TRowStore& s = *m_store;
    const qint32 entry = CurrentEntry();
    TRowEntry& r = s.Entries[entry];
    // Rows that were inserted, or all rows when logging is off, vanish outright. A logged row
    // becomes Deleted and stays in Order. An unmodified row uses its own slot as its original,
    // while a modified row keeps its earlier original and sequence number.
    if (r.Status == TUpdateStatus::Inserted || !m_logChanges) {
        r.Dead = true;
        RemoveFromOrder(entry);
    } else {
        if (r.Status == TUpdateStatus::Unmodified) {
            r.OrigSlot = r.Slot;
            r.Seq = s.NextSeq++;
        }
        r.Status = TUpdateStatus::Deleted;
    }
    RemoveFromView(m_cur);
    OtherCursorsChanged();
    Fire(AfterDelete);
    Fire(AfterScroll);
}

// ---------------------------------------------------------------- change log

int TDataSet::ChangeCount() const
{
    if (!m_store)
        return 0;
    int n = 0;
    // Counts logged changes only. Dead rows and rows still being inserted are left out, and
    // deleted rows are included.
    for (const auto& r : m_store->Entries)
        if (!r.Dead && !r.Pending && r.Status != TUpdateStatus::Unmodified)
            ++n;
    return n;
}

void TDataSet::MergeChangeLog()
{
    CheckActive();
    CheckBrowseMode();
    TRowStore& s = *m_store;
    bool garbage = false;
    // Accepting the log turns deleted rows into dead ones and makes every other changed row
    // unmodified. Dropping an original copy, like dropping a deleted row, leaves an unused slot in
    // Data.
    for (auto& r : s.Entries) {
        if (r.Dead)
            continue;
        if (r.Status == TUpdateStatus::Deleted) {
            r.Dead = true;
            garbage = true;
        } else if (r.Status != TUpdateStatus::Unmodified) {
            garbage = garbage || r.OrigSlot >= 0;
            r.Status = TUpdateStatus::Unmodified;
            r.OrigSlot = -1;
            r.Seq = 0;
        }
    }
    std::erase_if(s.Order, [&s](qint32 e) { return s.Entries[e].Dead; });
    // Data also outgrows Order through cancelled inserts and reverted rows. For example, three
    // live rows plus one cancelled insert leave four rows in Data against three in Order, so the
    // store is compacted.
    if (garbage || s.Data.RowCount() > static_cast<qint64>(s.Order.size()))
        s.Compact();
    s.NextSeq = 1;
    RowsReplaced();
}

void TDataSet::CancelUpdates()
{
    CheckActive();
    // This cursor's own edit or insert is cancelled first. Pending rows are skipped in the loop,
    // so an insert still open in another cursor survives.
    if (m_state != TDataSetState::Browse)
        Cancel();
    TRowStore& s = *m_store;
    for (auto& r : s.Entries) {
        if (r.Dead || r.Pending)
            continue;
        // Inserted rows die. Modified and deleted rows point back at their original slot and
        // become unmodified; the slot they leave stays in Data until the next compaction.
        if (r.Status == TUpdateStatus::Inserted) {
            r.Dead = true;
        } else if (r.Status != TUpdateStatus::Unmodified) {
            if (r.OrigSlot >= 0)
                r.Slot = r.OrigSlot;
            r.OrigSlot = -1;
            r.Status = TUpdateStatus::Unmodified;
            r.Seq = 0;
        }
    }
    std::erase_if(s.Order, [&s](qint32 e) { return s.Entries[e].Dead; });
    s.NextSeq = 1;
    RowsReplaced();
}

void TDataSet::RevertRecord()
{
    CheckActive();
    if (m_state != TDataSetState::Browse)
        Cancel();
    // Only the current row is reverted, and a deleted row cannot be reached because it is no
    // longer in the view. An unmodified row is left as it is, but the views are still rebuilt.
    const qint32 entry = CurrentEntry();
    if (entry < 0)
        return;
    TRowEntry& r = m_store->Entries[entry];
    if (r.Status == TUpdateStatus::Inserted) {
        r.Dead = true;
        RemoveFromOrder(entry);
    } else if (r.Status == TUpdateStatus::Modified) {
        r.Slot = r.OrigSlot;
        r.OrigSlot = -1;
        r.Status = TUpdateStatus::Unmodified;
        r.Seq = 0;
    }
    RowsReplaced();
}

void TDataSet::RowsReplaced()
{
    // Iterates over a copy, so cursors that leave the list while rebuilding do not disturb the
    // loop.
    for (TDataSet* c : std::vector<TDataSet*>(m_store->Cursors))
        c->StoreChanged();
}

void TDataSet::OtherCursorsChanged()
{
    // Post and Delete have already placed the row in this cursor's own view, so only the other
    // cursors rebuild.
    for (TDataSet* c : std::vector<TDataSet*>(m_store->Cursors))
        if (c != this)
            c->StoreChanged();
}

void TDataSet::StoreChanged()
{
    // The current entry is kept across the rebuild. If another cursor deleted the row this one was
    // editing, the edit is dropped.
    qint32 keep = CurrentEntry();
    if (m_state != TDataSetState::Browse && keep >= 0) {
        const TRowEntry& r = m_store->Entries[keep];
        if (r.Dead || r.Status == TUpdateStatus::Deleted) { // our row went away under us
            m_state = TDataSetState::Browse;
            m_buffer.clear();
            m_modified = false;
        }
    }
    BeginReset();
    RebuildView(keep);
    EndReset();
}

// ---------------------------------------------------------------- view: filter and sort

bool TDataSet::Accepts(qint32 entry)
{
    // The parsed expression is tested first, and the handler runs only for rows that pass it.
    // m_filterEntry points field reads at the tested row and is cleared even when the handler
    // throws.
    if (!m_filtered)
        return true;
    const TRowEntry& r = m_store->Entries[entry];
    if (m_filter && !m_filter->Matches(m_store->Data, r.Slot, m_filterCaseInsensitive))
        return false;
    if (m_onFilterRecord) {
        m_filterEntry = entry;
        bool ok = false;
        try {
            ok = m_onFilterRecord(*this);
        } catch (...) {
            m_filterEntry = -1;
            throw;
        }
        m_filterEntry = -1;
        return ok;
    }
    return true;
}

void TDataSet::RebuildView(qint32 keepEntry)
{
    TRowStore& s = *m_store;
    std::vector<qint32> view;
    view.reserve(s.Order.size());
    // Rows follow Order. Dead and deleted rows are skipped. A pending row is kept only if it is
    // the entry being preserved, and it bypasses the filter so a row being inserted never
    // disappears from under its own cursor.
    for (qint32 e : s.Order) {
        const TRowEntry& r = s.Entries[e];
        if (r.Dead || r.Status == TUpdateStatus::Deleted)
            continue;
        if (r.Pending && e != keepEntry)
            continue;
        if (r.Pending || Accepts(e))
            view.push_back(e);
    }
    m_view = std::move(view);
    SortView();
    // After sorting, the cursor returns to the kept entry if it is still in the view, and
    // otherwise goes to the first row.
    m_cur = -1;
    if (!m_view.empty()) {
        m_cur = 0;
        if (keepEntry >= 0) {
            const auto it = std::find(m_view.begin(), m_view.end(), keepEntry);
            if (it != m_view.end())
                m_cur = it - m_view.begin();
        }
    }
    m_bof = m_eof = m_view.empty();
}

int TDataSet::CompareEntries(qint32 a, qint32 b) const
{
    const TRowStore& s = *m_store;
    const qint32 sa = s.Entries[a].Slot, sb = s.Entries[b].Slot;
    for (const TSortKey& k : m_sortKeys) {
        // Keys are compared in order, and the first difference decides; a descending key flips
        // that result's sign.
        const int r = s.Data.Column(k.Column).Compare(sa, sb, k.CaseInsensitive);
        if (r != 0)
            return k.Descending ? -r : r;
    }
    return 0;
}

void TDataSet::SortView()
{
    // Sorting only reorders this cursor's view; the store and its Order stay untouched.
    if (m_sortKeys.empty() || m_view.size() < 2)
        return;
    const TRowStore& s = *m_store;
    // Up to two keys become numbers in the sorted items, so most comparisons touch only contiguous memory;
    // a text key holds its first four characters and is compared in full only when those tie.
    constexpr int Packed = 2;
    const int packed = std::min<int>(Packed, static_cast<int>(m_sortKeys.size()));
    struct TItem
    {
        qint64 Key[Packed];
        qint32 Slot;
        qint32 Entry;
        qint32 Pos;
        quint8 Exact; // bit k: Key[k] decides alone
    };
    std::vector<TItem> items(m_view.size());
    for (size_t i = 0; i < m_view.size(); ++i) {
        TItem& it = items[i];
        it.Entry = m_view[i];
        it.Slot = s.Entries[it.Entry].Slot;
        it.Pos = static_cast<qint32>(i);
        it.Exact = 0;
        for (int k = 0; k < packed; ++k) {
            const TSortKey& sk = m_sortKeys[k];
            const TColumnData& col = s.Data.Column(sk.Column);
            qint64 key;
            bool exact = true;
            // Null gets the lowest number, so nulls come first in ascending order. Bool, Money and
            // other integer kinds take the default integer path.
            if (col.IsNull(it.Slot)) {
                key = INT64_MIN;
            } else {
                switch (col.Kind()) {
                case TStorageKind::Text: {
                    const QStringView t = col.TextAt(it.Slot);
                    key = TextPrefixKey(t, sk.CaseInsensitive);
                    // A text key decides alone only when the whole text fits in four units and
                    // case is kept. Longer texts, or texts that fold the same, can tie on the key;
                    // for example, "Smith" and "Smithson" both key as "Smit" and need a full
                    // compare.
                    exact = t.size() <= 4 && !sk.CaseInsensitive;
                    break;
                }
                case TStorageKind::Float:
                case TStorageKind::DateTime:
                    key = FloatKey(col.FloatAt(it.Slot));
                    break;
                case TStorageKind::Blob:
                    key = 0;
                    exact = false;
                    break;
                default:
                    key = col.IntAt(it.Slot);
                }
                // Moving a real value off the lowest number also means negating it below can never
                // overflow.
                if (key == INT64_MIN) // the lowest number stays with the nulls
                    key = INT64_MIN + 1;
            }
            // Descending order negates the key, and the null key goes to the maximum, so nulls
            // come last.
            if (sk.Descending)
                key = key == INT64_MIN ? INT64_MAX : -key;
            it.Key[k] = key;
            if (exact)
                it.Exact |= static_cast<quint8>(1u << k);
        }
    }
    const auto& keys = m_sortKeys;
    std::sort(items.begin(), items.end(), [&](const TItem& a, const TItem& b) {
        // Unequal numbers decide at once. Equal numbers fall back to a full column compare unless
        // both sides are exact, and keys beyond the packed ones are always compared in full.
        for (int k = 0; k < packed; ++k) {
            if (a.Key[k] != b.Key[k])
                return a.Key[k] < b.Key[k];
            if (!(a.Exact & b.Exact & (1u << k))) {
                const int r = s.Data.Column(keys[k].Column).Compare(a.Slot, b.Slot, keys[k].CaseInsensitive);
                if (r != 0)
                    return keys[k].Descending ? r > 0 : r < 0;
            }
        }
        for (size_t k = packed; k < keys.size(); ++k) {
            const int r = s.Data.Column(keys[k].Column).Compare(a.Slot, b.Slot, keys[k].CaseInsensitive);
            if (r != 0)
                return keys[k].Descending ? r > 0 : r < 0;
        }
        // std::sort is not stable, so the view position breaks ties and equal rows keep their
        // previous order.
        return a.Pos < b.Pos; // equal keys keep their order
    });
    for (size_t i = 0; i < items.size(); ++i)
        m_view[i] = items[i].Entry;
}

void TDataSet::Refresh()
{
    // Any edit is posted or cancelled first. The view is then rebuilt with the same current entry,
    // which reapplies the filter and the sort to rows changed elsewhere.
    CheckActive();
    CheckBrowseMode();
    BeginReset();
    RebuildView(CurrentEntry());
    EndReset();
    Fire(AfterScroll);
}

void TDataSet::SetFilter(const QString& text)
{
    std::unique_ptr<TFilterExpr> parsed;
    // Text is parsed only while open; a closed set stores it and OpenStore parses it later. Empty
    // text clears the expression, which leaves only OnFilterRecord in effect.
    if (Active() && !text.trimmed().isEmpty())
        parsed = TFilterExpr::Parse(text, m_store->Defs); // throws: the old filter stays
    if (Active())
        CheckBrowseMode();
    m_filterText = text;
    m_filter = std::move(parsed);
    // A changed filter text shows only while filtering is on; otherwise it waits for SetFiltered.
    if (Active() && m_filtered)
        Refresh();
}

void TDataSet::SetFiltered(bool on)
{
    // Setting the same value does nothing, so no edit is posted.
    if (m_filtered == on)
        return;
    if (Active())
        CheckBrowseMode();
    m_filtered = on;
    if (Active())
        Refresh();
}

void TDataSet::SetFilterCaseInsensitive(bool on)
{
    m_filterCaseInsensitive = on;
    if (Active() && m_filtered)
        Refresh();
}

void TDataSet::SetOnFilterRecord(std::function<bool(TDataSet&)> accept)
{
    m_onFilterRecord = std::move(accept);
    if (Active() && m_filtered)
        Refresh();
}

std::vector<TSortKey> TDataSet::ParseKeys(const QString& text, bool sortSyntax) const
{
    std::vector<TSortKey> keys;
    // There are two syntaxes. The index field list "A;B" needs one word per name. The sort syntax
    // "Name DESC, Id" allows ASC or DESC after each name and gives a descending Name key followed
    // by an ascending Id key.
    const QStringList parts = sortSyntax ? text.split(u',', Qt::SkipEmptyParts) : SplitFieldList(text);
    for (const QString& raw : parts) {
        QStringList words = raw.simplified().split(u' ', Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        TSortKey k;
        if (sortSyntax && words.size() == 2) {
            const QString dir = words[1].toUpper();
            if (dir == QLatin1String("DESC"))
                k.Descending = true;
            else if (dir != QLatin1String("ASC"))
                throw TDataSetError(QStringLiteral("排序“%1”的方向应为 ASC 或 DESC").arg(raw.trimmed()));
        } else if (words.size() != 1) {
            throw TDataSetError(QStringLiteral("排序“%1”无法识别").arg(raw.trimmed()));
        }
        // While closed, only the syntax is checked. OpenStore later resolves the names from the
        // saved text. Blob and graphic columns are refused as keys.
        if (Active()) {
            k.Column = FieldIndex(words[0]);
            if (k.Column < 0)
                throw TDataSetError(QStringLiteral("排序字段“%1”不存在").arg(words[0]));
            if (m_store->Defs[k.Column].DataType == ftBlob || m_store->Defs[k.Column].DataType == ftGraphic)
                throw TDataSetError(QStringLiteral("不能按二进制字段“%1”排序").arg(words[0]));
        }
        keys.push_back(k);
    }
    return keys;
}

void TDataSet::ApplySortKeys(std::vector<TSortKey> keys)
{
    // The parsed keys are taken as they are. A refresh sorts the view again only when the set is
    // open.
    m_sortKeys = std::move(keys);
    if (Active())
        Refresh();
}

void TDataSet::SetIndexFieldNames(const QString& fields)
{
    // Parsing comes first, so an invalid list throws before any edit is posted or any setting
    // changes.
    auto keys = ParseKeys(fields, false);
    if (Active())
        CheckBrowseMode();
    // Index field names, sort text and index name exclude one another, and the one set last wins.
    m_indexFieldNames = fields;
    m_indexName.clear();
    m_sortText.clear();
    ApplySortKeys(std::move(keys));
}

void TDataSet::SetSort(const QString& sortText)
{
    auto keys = ParseKeys(sortText, true);
    if (Active())
        CheckBrowseMode();
    m_sortText = sortText;
    m_indexFieldNames.clear();
    m_indexName.clear();
    ApplySortKeys(std::move(keys));
}

void TDataSet::AddIndex(
    const QString& name, const QString& fields, const QString& descFields, const QString& caseInsFields)
{
    // The set must be open, because the field names are resolved now.
    CheckActive();
    if (HasIndex(name))
        throw TDataSetError(QStringLiteral("索引“%1”已经存在").arg(name));
    TIndexDef ix;
    ix.Name = name;
    ix.Keys = ParseKeys(fields, false);
    if (ix.Keys.empty())
        throw TDataSetError(QStringLiteral("索引“%1”没有字段").arg(name));
    // Descending and case-insensitive lists must name existing fields, but a named field that is
    // not among the index keys is ignored. For example, fields "A;B" with descFields "B" makes
    // only B descending.
    for (const QString& d : SplitFieldList(descFields)) {
        const int c = FieldIndex(d);
        if (c < 0)
            throw TDataSetError(QStringLiteral("索引字段“%1”不存在").arg(d));
        for (auto& k : ix.Keys)
            if (k.Column == c)
                k.Descending = true;
    }
    for (const QString& d : SplitFieldList(caseInsFields)) {
        const int c = FieldIndex(d);
        if (c < 0)
            throw TDataSetError(QStringLiteral("索引字段“%1”不存在").arg(d));
        for (auto& k : ix.Keys)
            if (k.Column == c)
                k.CaseInsensitive = true;
    }
    m_indexes.push_back(std::move(ix));
}

bool TDataSet::HasIndex(const QString& name) const
{
    for (const auto& ix : m_indexes)
        if (ix.Name.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

void TDataSet::SetIndexName(const QString& name)
{
    // An empty name clears the sort, and the rows return to their natural order.
    std::vector<TSortKey> keys;
    if (!name.isEmpty()) {
        const auto it = std::find_if(m_indexes.begin(), m_indexes.end(), [&](const TIndexDef& ix) {
            return ix.Name.compare(name, Qt::CaseInsensitive) == 0;
        });
        if (it == m_indexes.end())
            throw TDataSetError(QStringLiteral("索引“%1”不存在").arg(name));
        keys = it->Keys;
    }
    if (Active())
        CheckBrowseMode();
    m_indexName = name;
    m_indexFieldNames.clear();
    m_sortText.clear();
    ApplySortKeys(std::move(keys));
}

// ---------------------------------------------------------------- locate, lookup, aggregates

struct TDataSet::TLocateKey
{
    // Each search value is converted once into its column's storage form, so testing a row
    // compares raw values without conversion.
    int Column = 0;
    bool Null = false;
    QString Text;
    qint64 Int = 0;
    double Float = 0;
    QByteArray Bytes;
};

bool TDataSet::RowMatches(qint32 entry, const std::vector<TLocateKey>& keys, TLocateOptions o) const
{
    const TRowStore& s = *m_store;
    const qint32 slot = s.Entries[entry].Slot;
    for (const TLocateKey& k : keys) {
        const TColumnData& c = s.Data.Column(k.Column);
        // A null matches only a null, on either side.
        if (c.IsNull(slot) || k.Null) {
            if (c.IsNull(slot) != k.Null)
                return false;
            continue;
        }
        switch (c.Kind()) {
        case TStorageKind::Text: {
            const QStringView t = c.TextAt(slot);
            // A partial key matches any text that starts with it, and a full key needs the same
            // length. For example, "Sm" as a partial key matches "Smith".
            if (o.PartialKey ? t.size() < k.Text.size() : t.size() != k.Text.size())
                return false;
            if (!SameText(t.first(k.Text.size()), k.Text, o.CaseInsensitive))
                return false;
            break;
        }
        case TStorageKind::Float:
        case TStorageKind::DateTime:
            if (c.FloatAt(slot) != k.Float)
                return false;
            break;
        case TStorageKind::Blob:
            if (c.BlobAt(slot) != k.Bytes)
                return false;
            break;
        default:
            if (c.IntAt(slot) != k.Int)
                return false;
        }
    }
    return true;
}

qint64 TDataSet::FindRow(const QString& keyFields, const std::vector<OleVariant>& values, TLocateOptions o) const
{
    CheckActive();
    // Names and values must pair one to one; unknown field names throw through FieldByName.
    const QStringList names = SplitFieldList(keyFields);
    if (names.isEmpty())
        throw TDataSetError(QStringLiteral("查找没有指定字段"));
    if (static_cast<size_t>(names.size()) != values.size())
        throw TDataSetError(
            QStringLiteral("查找字段“%1”有%2个，值却有%3个").arg(keyFields).arg(names.size()).arg(values.size()));
    std::vector<TLocateKey> keys;
    for (int i = 0; i < names.size(); ++i) {
        const TDsField* f = FieldByName(names[i]);
        TLocateKey k;
        k.Column = f->Index();
        k.Null = values[i].IsEmptyOrNull();
        if (!k.Null) {
            OleVariant v;
            try {
                v = ConvertForField(values[i], f->Def());
            } catch (const TDataSetError&) {
                return -1; // a key that cannot be a value of this field matches no row
            }
            // A value that converts to Null is searched for as Null.
            k.Null = v.IsNull();
            switch (f->Kind()) {
            case TStorageKind::Text:
                k.Text = v.ToString();
                break;
            case TStorageKind::Float:
            case TStorageKind::DateTime:
                k.Float = v.RawFloat();
                break;
            case TStorageKind::Blob:
                k.Bytes = v.ToBytes();
                break;
            case TStorageKind::Bool:
                k.Int = v.ToBool() ? 1 : 0;
                break;
            default:
                k.Int = v.RawInt();
            }
        }
        keys.push_back(std::move(k));
    }
    const qint32 editing = m_state != TDataSetState::Browse ? CurrentEntry() : -1; // compared after its post
    // Above 4096 rows, the entries are scanned in store order and the first 33 hits at most are
    // collected. Up to 32 hits are mapped to the first view row holding one; hits hidden by the
    // filter simply never match there. More hits fall back to the plain scan of the view.
    if (RecordCount() > 4096) {
        // A sorted view visits the rows in random memory order; scanning the store in its own order and then
        // placing the few matches in the view is several times faster on large sets.
        const TRowStore& s = *m_store;
        std::vector<qint32> hits;
        bool many = false;
        for (qint32 e = 0; e < static_cast<qint32>(s.Entries.size()) && !many; ++e) {
            const TRowEntry& r = s.Entries[e];
            if (r.Dead || r.Pending || r.Status == TUpdateStatus::Deleted || e == editing)
                continue;
            if (RowMatches(e, keys, o)) {
                hits.push_back(e);
                many = hits.size() > 32;
            }
        }
        if (hits.empty())
            return -1;
        if (!many) {
            for (qint64 row = 0; row < RecordCount(); ++row)
                if (std::find(hits.begin(), hits.end(), m_view[row]) != hits.end())
                    return row;
            return -1;
        }
    }
    for (qint64 row = 0; row < RecordCount(); ++row) {
        const qint32 e = m_view[row];
        if (e != editing && RowMatches(e, keys, o))
            return row;
    }
    return -1;
}

bool TDataSet::Locate(const QString& keyFields, const std::vector<OleVariant>& values, TLocateOptions options)
{
    // Any edit is posted or cancelled first. If nothing is found, the cursor stays where it is and
    // no scroll event fires.
    CheckBrowseMode();
    const qint64 row = FindRow(keyFields, values, options);
    if (row < 0)
        return false;
    Fire(BeforeScroll);
    ScrollTo(row);
    m_bof = m_eof = false;
    Fire(AfterScroll);
    return true;
}

bool TDataSet::Locate(const QString& keyField, const OleVariant& value, TLocateOptions options)
{
    return Locate(keyField, std::vector<OleVariant>{value}, options);
}

OleVariant TDataSet::Lookup(
    const QString& keyFields, const std::vector<OleVariant>& values, const QString& resultFields) const
{
    // Result fields are resolved before searching, so an unknown name throws even when no row
    // matches.
    const QStringList names = SplitFieldList(resultFields);
    std::vector<int> cols;
    for (const QString& n : names)
        cols.push_back(FieldByName(n)->Index());
    const qint64 row = FindRow(keyFields, values);
    if (row < 0)
        return OleVariant::Null();
    // Lookup leaves the cursor where it is. One result field gives a plain value, several give an
    // array from 0 with one item per field, and no match gives Null.
    if (cols.size() == 1)
        return ReadCell(m_view[row], cols[0]);
    OleVariant a = OleVariant::Array(0, static_cast<qint32>(cols.size()) - 1);
    for (size_t i = 0; i < cols.size(); ++i)
        a.SetAt(static_cast<qint32>(i), ReadCell(m_view[row], cols[i]));
    return a;
}

OleVariant TDataSet::Aggregate(TAggregateKind kind, const QString& fieldName) const
{
    CheckActive();
    const TDsField* f = FieldByName(fieldName);
    const int ci = f->Index();
    const TColumnData& c = m_store->Data.Column(ci);
    const TStorageKind k = c.Kind();
    // Sum needs an integer, money or float column, and blobs allow only Count. Count counts
    // non-null values of the column, not rows.
    if (kind == TAggregateKind::Sum && k != TStorageKind::Int && k != TStorageKind::Money && k != TStorageKind::Float)
        throw TDataSetError(QStringLiteral("字段“%1”不是数值字段，不能求和").arg(f->FieldName()));
    if (kind != TAggregateKind::Count && k == TStorageKind::Blob)
        throw TDataSetError(QStringLiteral("二进制字段“%1”不能统计").arg(f->FieldName()));
    const bool editing = m_state != TDataSetState::Browse;
    qint64 count = 0, isum = 0;
    double fsum = 0;
    qint32 best = -1; // entry of min/max
    OleVariant editedBest;
    for (qint64 row = 0; row < RecordCount(); ++row) {
        const qint32 e = m_view[row];
        // The row being edited counts with its buffer value. For Min and Max it is left out of the
        // loop and compared at the end.
        if (editing && e == CurrentEntry()) { // the row being edited counts with its edited value
            const OleVariant v = m_buffer[ci];
            if (v.IsEmptyOrNull())
                continue;
            ++count;
            if (k == TStorageKind::Float)
                fsum += v.RawFloat();
            else if (k == TStorageKind::Int || k == TStorageKind::Money)
                isum += v.RawInt();
            continue;
        }
        const qint32 slot = m_store->Entries[e].Slot;
        if (c.IsNull(slot))
            continue;
        ++count;
        switch (kind) {
        case TAggregateKind::Sum:
            if (k == TStorageKind::Float)
                fsum += c.FloatAt(slot);
            else
                isum += c.IntAt(slot);
            break;
        case TAggregateKind::Min:
        case TAggregateKind::Max:
            if (best < 0) {
                best = e;
            } else {
                const int r = c.Compare(slot, m_store->Entries[best].Slot, false);
                if (kind == TAggregateKind::Min ? r < 0 : r > 0)
                    best = e;
            }
            break;
        default:
            break;
        }
    }
    switch (kind) {
    case TAggregateKind::Count:
        return OleVariant(count);
    case TAggregateKind::Sum:
        if (k == TStorageKind::Money)
            return OleVariant(TMoney::FromRaw(isum));
        if (k == TStorageKind::Float)
            return OleVariant(fsum);
        return OleVariant(isum);
    default: {
        OleVariant result = best < 0 ? OleVariant::Null() : ReadCell(best, ci);
        // The edited value replaces the stored extreme when it is lower (for Min) or higher (for
        // Max), with texts compared as strings and every other kind as doubles.
        if (editing && m_cur >= 0 && !m_buffer[ci].IsEmptyOrNull()) {
            const OleVariant v = m_buffer[ci];
            if (result.IsNull())
                return v;
            const bool less =
                k == TStorageKind::Text ? v.ToString() < result.ToString() : v.ToDouble() < result.ToDouble();
            const bool more =
                k == TStorageKind::Text ? result.ToString() < v.ToString() : result.ToDouble() < v.ToDouble();
            if (kind == TAggregateKind::Min ? less : more)
                return v;
        }
        return result;
    }
    }
}

// ---------------------------------------------------------------- clones

void TDataSet::CloneCursor(TDataSet& source, bool keepSettings)
{
    source.CheckActive();
    // Both cursors share the source's store, so posts, deletes and change-log operations in one
    // are seen in the other. Cloning onto itself does nothing.
    if (&source == this)
        return;
    if (Active())
        Close();
    if (keepSettings) {
        m_filterText = source.m_filterText;
        m_filtered = source.m_filtered;
        m_filterCaseInsensitive = source.m_filterCaseInsensitive;
        // The filter handler is never copied, because it was written for the source cursor. The
        // filter text is parsed again against the store in OpenStore.
        m_onFilterRecord = nullptr;
        m_indexes = source.m_indexes;
        m_indexName = source.m_indexName;
        m_indexFieldNames = source.m_indexFieldNames;
        m_sortText = source.m_sortText;
    } else {
        m_filterText.clear();
        m_filter.reset();
        m_filtered = false;
        m_indexes.clear();
        m_indexName.clear();
        m_indexFieldNames.clear();
        m_sortText.clear();
    }
    m_logChanges = source.m_logChanges;
    OpenStore(source.m_store);
}

// ---------------------------------------------------------------- controls and links

void TDataSet::DisableControls()
{
    // Calls nest: each DisableControls needs one EnableControls, and links hear nothing while the
    // count is above zero.
    ++m_disableCount;
}

void TDataSet::EnableControls()
{
    // An extra EnableControls is ignored. For example, two disables and one enable keep the
    // controls disabled.
    if (m_disableCount == 0)
        return;
    if (--m_disableCount > 0)
        return;
    // Every structural change made while disabled is folded into the single reset begun then, and
    // it is closed here.
    if (m_resetBegun) {
        m_resetBegun = false;
        for (auto* l : m_links)
            l->LinkEndReset();
    }
    // The current row is always reported on re-enabling, whether or not a move was recorded.
    m_currentMoved = false; // the grid may have missed moves while disabled: tell it where the cursor is
    for (auto* l : m_links)
        l->LinkCurrentChanged(m_cur);
}

void TDataSet::AddLink(TDataSetLink* link)
{
    // A link is added only once.
    if (std::find(m_links.begin(), m_links.end(), link) == m_links.end())
        m_links.push_back(link);
}

void TDataSet::RemoveLink(TDataSetLink* link)
{
    m_links.erase(std::remove(m_links.begin(), m_links.end(), link), m_links.end());
}

void TDataSet::BeginReset()
{
    // While disabled, the links hear the reset's begin once and its end only at EnableControls, so
    // many changes reach them as one reset.
    if (m_disableCount > 0) {
        if (!m_resetBegun) {
            m_resetBegun = true;
            for (auto* l : m_links)
                l->LinkBeginReset();
        }
        return;
    }
    for (auto* l : m_links)
        l->LinkBeginReset();
}

void TDataSet::EndReset()
{
    // While disabled, the end of the reset is deferred to EnableControls, which also reports the
    // current row.
    if (m_disableCount > 0)
        return;
    for (auto* l : m_links)
        l->LinkEndReset();
    CurrentChanged();
}

void TDataSet::BeginInsertRow(qint64 row)
{
    // Row inserts and removes cannot be told one by one while disabled, so they become the
    // deferred reset instead.
    if (m_disableCount > 0) {
        BeginReset();
        return;
    }
    for (auto* l : m_links)
        l->LinkBeginInsert(row);
}

void TDataSet::EndInsertRow()
{
    if (m_disableCount > 0)
        return;
    for (auto* l : m_links)
        l->LinkEndInsert();
}

void TDataSet::BeginRemoveRow(qint64 row)
{
    if (m_disableCount > 0) {
        BeginReset();
        return;
    }
    for (auto* l : m_links)
        l->LinkBeginRemove(row);
}

void TDataSet::EndRemoveRow()
{
    if (m_disableCount > 0)
        return;
    for (auto* l : m_links)
        l->LinkEndRemove();
}

void TDataSet::RowChanged(qint64 row)
{
    // A row of -1 is ignored, so callers may pass m_cur without checking it.
    if (m_disableCount > 0 || row < 0)
        return;
    for (auto* l : m_links)
        l->LinkRowChanged(row);
}

void TDataSet::CurrentChanged()
{
    // A move made while disabled is only recorded; EnableControls reports the final position.
    if (m_disableCount > 0) {
        m_currentMoved = true;
        return;
    }
    for (auto* l : m_links)
        l->LinkCurrentChanged(m_cur);
}
