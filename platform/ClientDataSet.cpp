/*
 * Packet input and output for the client data set. SetData builds a new row store from a packet,
 * and AppendData and GetNextPacket add rows to that store. Data, CutPacket and Delta read the
 * store back as a plain packet, a slice taken at the cursor, or the change log. Paging goes
 * through a TPacketSource callback: Open fetches the first PacketRecords rows and sets
 * m_allFetched, and GetNextPacket appends further pages until that flag is set. Query loads and
 * cache-file loads both end in SetData, so they replace the store and the params as a whole.
 */
#include "ClientDataSet.h"

#include <QFile>
#include <QSaveFile>
#include <QSqlQuery>

void TClientDataSet::SetData(TDataPacket packet)
{
    if (packet.Fields.empty())
        throw TDataSetError(QStringLiteral("数据包没有字段，不能打开数据集%1").arg(Name()));
    // Field names are compared pairwise and ignoring case, so "Qty" and "QTY" in one packet are
    // refused.
    for (size_t i = 0; i < packet.Fields.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (packet.Fields[i].Name.compare(packet.Fields[j].Name, Qt::CaseInsensitive) == 0)
                throw TDataSetError(QStringLiteral("数据包中字段“%1”重复").arg(packet.Fields[i].Name));
    auto store = std::make_shared<TRowStore>();
    store->Defs = packet.Fields;
    store->Data = std::move(packet.Rows);
    store->AdoptRows();
    m_params = std::move(packet.Params);
    OpenStore(std::move(store));
}

TDataPacket TClientDataSet::Data() const
{
    CheckActive();
    const TRowStore& s = *Store();
    TDataPacket p;
    p.DefineFields(s.Defs);
    p.Params = m_params;
    p.Rows.Reserve(static_cast<qint64>(s.Order.size()));
    // Walks Order, the natural entry order, not the current view, so sorting and filtering have no
    // effect here. Entries flagged Dead or Pending, or with status Deleted, are skipped.
    for (qint32 e : s.Order) {
        const TRowEntry& r = s.Entries[e];
        if (r.Dead || r.Pending || r.Status == TUpdateStatus::Deleted)
            continue;
        p.Rows.AppendRowFrom(s.Data, r.Slot);
    }
    return p;
}

void TClientDataSet::AppendData(const TDataPacket& packet)
{
    CheckActive();
    CheckBrowseMode();
    TRowStore& s = *Store();
    // The fields must match in count, position, name (ignoring case) and storage kind, so the
    // cells can be copied column by column. Two field types with the same storage kind count as
    // equal.
    bool same = packet.Fields.size() == s.Defs.size();
    for (size_t i = 0; same && i < s.Defs.size(); ++i)
        same = packet.Fields[i].Name.compare(s.Defs[i].Name, Qt::CaseInsensitive) == 0
            && StorageKindOf(packet.Fields[i].DataType) == StorageKindOf(s.Defs[i].DataType);
    if (!same)
        throw TDataSetError(QStringLiteral("追加的数据包与数据集%1的字段不一致").arg(Name()));
    // Entry indexes are qint32, so the total is capped at INT32_MAX - 1. For example,
    // 2,147,483,000 entries plus 1,000 new rows is 2,147,484,000, which is over 2,147,483,646 and
    // is refused.
    if (static_cast<qint64>(s.Entries.size()) + packet.RowCount() > INT32_MAX - 1)
        throw TDataSetError(QStringLiteral("记录数超过了数据集的容量"));
    s.Data.Reserve(s.Data.RowCount() + packet.RowCount());
    for (qint64 i = 0; i < packet.RowCount(); ++i) {
        // Each new row gets a default (unmodified) entry that points at its slot in Data. The new
        // entry's index is appended to Order, so the row appears last in natural order.
        TRowEntry r;
        r.Slot = static_cast<qint32>(s.Data.AppendRowFrom(packet.Rows, i));
        s.Order.push_back(static_cast<qint32>(s.Entries.size()));
        s.Entries.push_back(r);
    }
    RowsReplaced();
}

TDataPacket TClientDataSet::CutPacket(qint64 maxRows)
{
    CheckActive();
    CheckBrowseMode();
    const TRowStore& s = *Store();
    TDataPacket p;
    p.DefineFields(s.Defs);
    p.Params = m_params;
    const auto& view = ViewEntries();
    qint64 row = CurrentRow();
    // If there is no current row or the cursor is at the end, the packet carries fields and params
    // but no rows.
    if (row < 0 || Eof())
        return p;
    qint64 taken = 0;
    // Rows are read through the current view, so sort and filter apply. For example, at row 4 of 6
    // with maxRows 3, rows 4 and 5 are copied and the cursor moves by 2.
    for (; row < RecordCount() && (maxRows < 0 || taken < maxRows); ++row, ++taken)
        p.Rows.AppendRowFrom(s.Data, s.Entries[view[row]].Slot);
    // When nothing was copied, for example with maxRows 0, the cursor does not move.
    if (taken > 0)
        MoveBy(taken);
    return p;
}

TDelta TClientDataSet::Delta() const
{
    CheckActive();
    const TRowStore& s = *Store();
    TDelta d;
    d.Fields = s.Defs;
    std::vector<qint32> changed;
    // Every entry is scanned, not just the visible ones, so changes hidden by a filter are still
    // reported.
    for (qint32 e = 0; e < static_cast<qint32>(s.Entries.size()); ++e) {
        const TRowEntry& r = s.Entries[e];
        if (!r.Dead && !r.Pending && r.Status != TUpdateStatus::Unmodified)
            changed.push_back(e);
    }
    // The changed entries are sorted by their Seq values, so the delta follows Seq order rather
    // than entry index order.
    std::sort(changed.begin(), changed.end(), [&s](qint32 a, qint32 b) { return s.Entries[a].Seq < s.Entries[b].Seq; });
    const int n = static_cast<int>(s.Defs.size());
    for (qint32 e : changed) {
        const TRowEntry& r = s.Entries[e];
        TDeltaRow row;
        row.Status = r.Status;
        // Old starts as Null and New as an empty variant. An empty New cell is the unchanged mark
        // that TDeltaField::Value falls back on.
        row.Old.resize(n, OleVariant::Null());
        row.New.resize(n);
        for (int c = 0; c < n; ++c) {
            const TColumnData& col = s.Data.Column(c);
            const quint8 type = s.Defs[c].DataType;
            switch (r.Status) {
            // Inserted rows carry only new values, and their Old cells stay Null.
            case TUpdateStatus::Inserted:
                row.New[c] = col.Get(r.Slot, type);
                break;
            case TUpdateStatus::Deleted:
                // A deleted row's old values come from its original slot when it has one,
                // otherwise from its current slot.
                row.Old[c] = col.Get(r.OrigSlot >= 0 ? r.OrigSlot : r.Slot, type);
                break;
            // For the remaining (modified) rows every Old cell is filled, but New is set only
            // where the cell differs from the original. Editing one column therefore leaves every
            // other New cell empty.
            default:
                row.Old[c] = col.Get(r.OrigSlot, type);
                if (!col.CellEquals(r.Slot, col, r.OrigSlot))
                    row.New[c] = col.Get(r.Slot, type);
            }
        }
        d.Rows.push_back(std::move(row));
    }
    return d;
}

void TClientDataSet::Open()
{
    if (!m_source)
        throw TDataSetError(QStringLiteral("数据集%1没有数据来源").arg(Name()));
    TDataPacket p;
    const bool more = m_source(m_packetRecords, p);
    // Fetching counts as complete when the source reports no more rows, when paging is off (-1),
    // or when a short page arrives. For example, PacketRecords 100 with 40 rows returned sets the
    // flag.
    m_allFetched = !more || m_packetRecords < 0 || p.RowCount() < m_packetRecords;
    SetData(std::move(p));
}

bool TClientDataSet::GetNextPacket()
{
    CheckActive();
    if (m_allFetched || !m_source)
        return false;
    TDataPacket p;
    const bool more = m_source(m_packetRecords, p);
    // An empty page is not appended, so AppendData's browse-mode check and RowsReplaced do not run
    // for it.
    if (p.RowCount() > 0)
        AppendData(p);
    m_allFetched = !more || m_packetRecords < 0 || p.RowCount() < m_packetRecords;
    return p.RowCount() > 0;
}

TClientDataSet::TPacketSource TClientDataSet::QuerySource(
    std::shared_ptr<QSqlQuery> query, QHash<QString, quint8> typeOverrides)
{
    // The lambda shares ownership of the query, so the query stays alive and keeps its position
    // between pages.
    return [query, typeOverrides](qint64 maxRows, TDataPacket& packet) {
        packet = TDataPacket::FromQuery(*query, maxRows, typeOverrides);
        // Any full page reports that more may follow. With 200 rows and pages of 100, a third,
        // empty fetch is needed before the set is marked as fully fetched.
        return maxRows >= 0 && packet.RowCount() == maxRows;
    };
}

void TClientDataSet::LoadFromQuery(QSqlQuery& query)
{
    SetData(TDataPacket::FromQuery(query, -1, m_typeOverrides));
    // The whole result has been read, so the flag stops GetNextPacket even if a packet source is
    // still set.
    m_allFetched = true;
}

void TClientDataSet::SaveToFile(const QString& path) const
{
    const TDataPacket p = Data();
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the previous cache file as it was.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        throw TDataSetError(QStringLiteral("不能写入文件%1：%2").arg(path, f.errorString()));
    QDataStream out(&f);
    out << p;
    // If the stream reports an error, commit is never reached and QSaveFile discards the temporary
    // file.
    if (out.status() != QDataStream::Ok || !f.commit())
        throw TDataSetError(QStringLiteral("不能写入文件%1：%2").arg(path, f.errorString()));
}

void TClientDataSet::LoadFromFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw TDataSetError(QStringLiteral("不能读取文件%1：%2").arg(path, f.errorString()));
    QDataStream in(&f);
    TDataPacket p;
    try {
        in >> p;
    } catch (const TDataSetError& e) {
        // The reader's corruption message is rethrown with the file path added.
        throw TDataSetError(QStringLiteral("%1（文件%2）").arg(e.Message(), path));
    }
    // The loaded packet replaces the store and the params exactly as SetData does for any other
    // packet.
    SetData(std::move(p));
    m_allFetched = true;
}
