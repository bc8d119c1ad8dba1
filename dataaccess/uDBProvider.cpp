/*
 * Sits between a client data set and the database agent. Outgoing packets are cut from the data
 * set, and their text columns are converted to the client's script when the converter's client and
 * server scripts differ. Incoming deltas are applied inside a nested transaction wrapped in the
 * business object's batch hooks. LocateRow finds a delta row in a source data set by columns
 * chosen by the update mode. BuildDataPacket and ApplyDelta share m_lock, so a packet is never cut
 * while a delta is being applied.
 */
#include "uDBProvider.h"

#include "uHSResolver.h"
#include "uISNTransf.h"
#include "uRecord.h"

#include <stdexcept>

QString HookRefusal(const QString& hook)
{
    return QStringLiteral("执行%1检测对象合法性错误").arg(hook);
}

TDBProvider::TDBProvider(TClientDataSet* dataSet, IaAgent* agent, IISNTransf* converter)
    : m_dataSet(dataSet)
    , m_agent(agent)
    , m_converter(converter)
{ }

bool TDBProvider::ScriptsDiffer() const
{
    // Without a converter nothing is converted, even though there are no scripts to compare.
    return m_converter && m_converter->GetClientScript() != m_converter->GetServerScript();
}

namespace {
bool IsConvertedText(quint8 type)
{
    return type == ftString || type == ftFixedChar || type == ftMemo || type == ftFmtMemo || type == ftWideString;
}

} // namespace

QString TDBProvider::TextToServer(const QString& text) const
{
    return m_converter ? ConvertText(m_converter, text, true) : text;
}

TDataPacket TDBProvider::BuildDataPacket(qint64 recordCount)
{
    QMutexLocker guard(&m_lock);
    TDataPacket packet = m_dataSet->CutPacket(recordCount);
    if (ScriptsDiffer()) {
        for (int c = 0; c < static_cast<int>(packet.Fields.size()); ++c) {
            // Only string and memo kinds are converted; numbers, dates and binary columns pass
            // unchanged.
            if (!IsConvertedText(packet.Fields[c].DataType))
                continue;
            TColumnData& column = packet.Rows.Column(c);
            for (qint64 r = 0; r < packet.RowCount(); ++r) {
                if (column.IsNull(r))
                    continue;
                const QString text = column.TextAt(r).toString();
                // False gives the direction opposite to TextToServer, from server text to client
                // text.
                const QString converted = ConvertText(m_converter, text, false);
                // Writing only changed cells leaves untouched values exactly as cut.
                if (converted != text)
                    column.Set(r, OleVariant(converted));
            }
        }
    }
    return packet;
}

void TDBProvider::BuildPacket(qint64 recordCount, OleVariant& packet)
{
    // An absent or closed data set yields a Null packet rather than an empty one.
    if (!m_dataSet || !m_dataSet->Active()) {
        packet = OleVariant::Null();
        return;
    }
    packet = OleVariant::Bytes(BuildDataPacket(recordCount).ToBytes());
}

void TDBProvider::ConvertObjectStrings(IIdObjectFactory* object)
{
    if (ScriptsDiffer())
        object->TransformStrings(0, m_converter);
}

bool TDBProvider::LocateRow(TDataSet& source, const TDeltaDataSet& delta, quint8 mode)
{
    const TDeltaRow* row = delta.CurrentRow();
    if (!row)
        return false;
    QStringList names;
    std::vector<OleVariant> values;
    for (int c = 0; c < delta.FieldCount(); ++c) {
        const TFieldDef& def = delta.Delta().Fields[static_cast<size_t>(c)];
        // Binary columns are never used to locate a row.
        if (def.DataType == ftBytes || def.DataType == ftVarBytes || def.DataType == ftBlob
            || def.DataType == ftGraphic)
            continue;
        const bool inWhere = (def.ProviderFlags & pfInWhere) != 0;
        const bool inKey = (def.ProviderFlags & pfInKey) != 0;
        const bool changed = !row->New[static_cast<size_t>(c)].IsEmpty();
        // upWhereAll takes the columns flagged pfInWhere; upWhereChanged takes key columns plus
        // any column whose new value is non-empty; any other mode takes key columns only.
        const bool take = mode == upWhereAll ? inWhere : mode == upWhereChanged ? (inKey || changed) : inKey;
        if (!take || !source.FindField(def.Name))
            continue;
        // An inserted row has only new values, and any other row is matched by its values as read.
        OleVariant v = row->Status == TUpdateStatus::Inserted ? row->New[static_cast<size_t>(c)]
                                                              : row->Old[static_cast<size_t>(c)];
        // The delta holds client text and the source holds server text, so text is converted
        // before comparing.
        if (v.IsText() && ScriptsDiffer())
            v = OleVariant(ConvertText(m_converter, v.ToString(), true));
        names << def.Name;
        values.push_back(v.IsEmpty() ? OleVariant::Null() : v);
    }
    // Thrown when the mode and flags leave no column to match on, for example key-only mode with
    // no pfInKey column.
    if (names.isEmpty())
        throw std::runtime_error("Unable to find record.  No key specified");
    return source.Locate(names.join(u';'), values);
}

void TDBProvider::ApplyDelta(const TDelta& delta)
{
    QMutexLocker guard(&m_lock);
    if (!ObjectFactory || !m_agent)
        throw DLLException(QStringLiteral("没有指定更新数据的业务对象"));
    // The batch hooks run here unless a combination update already ran them around this apply; a
    // caller's own transaction does not excuse them. The begin nests in any open transaction.
    const bool runHooks = !BatchHooksRun;
    THSUpdateTree tree(this);
    // This begin nests in any transaction the caller opened, so the commit below reaches the
    // database only at the outermost level.
    m_agent->BeginTrans();
    try {
        if (runHooks && ObjectFactory->BeforeUpdateBatch(m_agent) != 0)
            throw std::runtime_error(HookRefusal(QStringLiteral("BeforeUpdateBatch")).toStdString());
        tree.BindSource(m_dataSet);
        THSDataSetResolver resolver(this);
        resolver.ApplyTree(tree, delta);
        if (m_dataSet && m_dataSet->Active()) {
            m_dataSet->CheckBrowseMode();
            // An object that writes through its own SQL has already written during the resolver's
            // pass, so the agent's batch write is skipped.
            if (!ObjectFactory->IsUpdateBySQL())
                m_agent->UpdateBatch(m_dataSet, nullptr);
        }
        if (runHooks && ObjectFactory->AfterUpdateBatch(m_agent) != 0)
            throw std::runtime_error(HookRefusal(QStringLiteral("AfterUpdateBatch")).toStdString());
        m_agent->CommitTrans();
    } catch (...) {
        // Covers hook refusals and resolver failures alike; the rollback marks the whole
        // transaction failed, including a caller's outer one.
        m_agent->RollbackTrans();
        throw;
    }
}
