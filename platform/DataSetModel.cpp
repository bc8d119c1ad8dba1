/*
 * Adapts a TDataSet to a Qt table model. The model registers itself as a link on the data set, so
 * the data set's begin/end notifications become Qt reset, insert, remove and dataChanged calls.
 * Cells are read with ValueAt, by position in the data set's current order. Edits from a view move
 * the data set's cursor to the row, enter edit state and write through the field; any exception
 * text goes into m_lastError instead of propagating. An optional selection model follows the
 * cursor in both directions, and m_syncing stops each direction from re-triggering the other.
 */
#include "DataSetModel.h"

#include <QItemSelectionModel>

TDataSetModel::TDataSetModel(QObject* parent)
    : QAbstractTableModel(parent)
{ }

TDataSetModel::~TDataSetModel()
{
    if (m_dataSet)
        m_dataSet->RemoveLink(this);
}

// The link is swapped inside a single model reset, so a view never sees the old set's rows with
// the new set's columns. The column count is taken only here and when an outer reset ends.
void TDataSetModel::SetDataSet(TDataSet* dataSet)
{
    if (dataSet == m_dataSet)
        return;
    beginResetModel();
    if (m_dataSet)
        m_dataSet->RemoveLink(this);
    m_dataSet = dataSet;
    if (m_dataSet)
        m_dataSet->AddLink(this);
    m_columns = m_dataSet && m_dataSet->Active() ? m_dataSet->FieldCount() : 0;
    endResetModel();
}

void TDataSetModel::FollowSelection(QItemSelectionModel* selection)
{
    // Drops every connection from the previous selection model to this model before following a
    // new one.
    if (m_selection)
        disconnect(m_selection, nullptr, this, nullptr);
    m_selection = selection;
    if (!selection)
        return;
    // When the view moves its current row, the data set's cursor follows. Moving may post a
    // pending edit, and that can throw.
    connect(selection, &QItemSelectionModel::currentRowChanged, this, [this](const QModelIndex& current) {
        if (m_syncing || !m_dataSet || !m_dataSet->Active() || !current.isValid())
            return;
        m_syncing = true;
        try {
            m_dataSet->SetCurrentRow(current.row());
        } catch (const std::exception& e) { // the row left could not be posted: stay on it
            m_lastError = QString::fromUtf8(e.what());
        }
        m_syncing = false;
        // If the post failed and the cursor stayed behind, the selection is pushed back to the
        // cursor's row.
        if (m_dataSet->CurrentRow() != current.row())
            LinkCurrentChanged(m_dataSet->CurrentRow());
    });
}

int TDataSetModel::rowCount(const QModelIndex& parent) const
{
    // Reports no rows while no columns are known, matching the row notifications that are skipped
    // in that case.
    if (parent.isValid() || !m_dataSet || !m_dataSet->Active() || m_columns == 0)
        return 0;
    return static_cast<int>(m_dataSet->RecordCount());
}

int TDataSetModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_columns;
}

QString TDataSetModel::DisplayText(const OleVariant& v, quint8 typeCode)
{
    // Null shows as empty text. Booleans also show no text, because their check state carries the
    // value.
    if (v.IsEmptyOrNull())
        return {};
    switch (StorageKindOf(typeCode)) {
    case TStorageKind::Money:
        return v.ToMoney().ToString();
    case TStorageKind::Float:
        return FormatNumber(v.ToDouble());
    case TStorageKind::DateTime: {
        const QDateTime dt = v.ToDateTime();
        // The date kinds pick a format by type code: ftDate shows only the date, ftTime only the
        // time, and any other type shows both.
        if (typeCode == ftDate)
            return dt.toString(QStringLiteral("yyyy-MM-dd"));
        if (typeCode == ftTime)
            return dt.toString(QStringLiteral("hh:mm:ss"));
        return dt.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    }
    case TStorageKind::Blob:
        // Binary content is never rendered as text; a fixed label is shown instead.
        return QStringLiteral("(二进制)");
    case TStorageKind::Bool:
        return {};
    default:
        return v.ToString();
    }
}

QVariant TDataSetModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || !m_dataSet || !m_dataSet->Active() || index.row() >= rowCount()
        || index.column() >= m_columns)
        return {};
    const TDsField* f = m_dataSet->Field(index.column());
    const quint8 type = f->DataTypeCode();
    switch (role) {
    case Qt::DisplayRole:
        return DisplayText(m_dataSet->ValueAt(index.row(), index.column()), type);
    case Qt::EditRole: {
        const OleVariant v = m_dataSet->ValueAt(index.row(), index.column());
        // Null edits as an empty string so an editor opens blank. Money edits as its exact text,
        // so typing it back loses nothing.
        if (v.IsEmptyOrNull())
            return QString();
        if (StorageKindOf(type) == TStorageKind::Money)
            return v.ToMoney().ToString(); // exact, as typed back
        return v.ToQVariant();
    }
    case Qt::CheckStateRole:
        if (StorageKindOf(type) != TStorageKind::Bool)
            return {};
        return m_dataSet->ValueAt(index.row(), index.column()).ToBool() ? Qt::Checked : Qt::Unchecked;
    case Qt::TextAlignmentRole: {
        const TStorageKind k = StorageKindOf(type);
        if (k == TStorageKind::Int || k == TStorageKind::Money || k == TStorageKind::Float)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        return {};
    }
    case Qt::UserRole:
        // Gives the raw OleVariant to callers that need the stored value.
        return QVariant::fromValue(m_dataSet->ValueAt(index.row(), index.column()));
    default:
        return {};
    }
}

QVariant TDataSetModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || !m_dataSet || !m_dataSet->Active())
        return {};
    if (orientation == Qt::Horizontal)
        return section >= 0 && section < m_columns ? m_dataSet->Field(section)->DisplayName() : QVariant();
    return section >= 0 && section < rowCount() ? QVariant(section + 1) : QVariant();
}

Qt::ItemFlags TDataSetModel::flags(const QModelIndex& index) const
{
    if (!index.isValid() || !m_dataSet || !m_dataSet->Active())
        return Qt::NoItemFlags;
    Qt::ItemFlags fl = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    const TDsField* f = m_dataSet->Field(index.column());
    // A cell is editable only when both the field and the whole data set allow writing. Check
    // boxes appear only on editable booleans.
    if (!f->ReadOnly() && !m_dataSet->ReadOnlySet()) {
        fl |= Qt::ItemIsEditable;
        if (f->Kind() == TStorageKind::Bool)
            fl |= Qt::ItemIsUserCheckable;
    }
    return fl;
}

bool TDataSetModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || !m_dataSet || !m_dataSet->Active() || index.row() >= rowCount())
        return false;
    if (role != Qt::EditRole && role != Qt::CheckStateRole)
        return false;
    // The flags are checked again so that a direct setData call cannot write a read-only cell.
    if (!(flags(index) & Qt::ItemIsEditable))
        return false;
    m_lastError.clear();
    try {
        // Moving the cursor first posts any edit pending on another row. Edit is called only from
        // browse, so an insert or edit already under way keeps its state. Nothing is posted here.
        if (m_dataSet->CurrentRow() != index.row())
            m_dataSet->SetCurrentRow(index.row());
        if (m_dataSet->State() == TDataSetState::Browse)
            m_dataSet->Edit();
        TDsField* f = m_dataSet->Field(index.column());
        if (role == Qt::CheckStateRole)
            f->SetValue(OleVariant(value.toInt() == Qt::Checked));
        else
            f->SetValue(OleVariant::FromQVariant(value));
    } catch (const std::exception& e) {
        m_lastError = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

void TDataSetModel::LinkBeginReset()
{
    // Nested resets are counted: two begins and two ends give one beginResetModel and one
    // endResetModel.
    if (m_resetDepth++ == 0)
        beginResetModel();
}

void TDataSetModel::LinkEndReset()
{
    // An end without a matching begin is ignored. Columns are re-read because the set may have
    // opened, closed or changed its fields during the reset.
    if (m_resetDepth == 0 || --m_resetDepth > 0)
        return;
    m_columns = m_dataSet && m_dataSet->Active() ? m_dataSet->FieldCount() : 0;
    endResetModel();
}

void TDataSetModel::LinkBeginInsert(qint64 row)
{
    // Skipped during a reset, because the final endResetModel covers the change. Also skipped with
    // zero columns, since rowCount then reports no rows.
    if (m_columns == 0 || m_resetDepth > 0)
        return;
    beginInsertRows({}, static_cast<int>(row), static_cast<int>(row));
}

void TDataSetModel::LinkEndInsert()
{
    if (m_columns == 0 || m_resetDepth > 0)
        return;
    endInsertRows();
}

void TDataSetModel::LinkBeginRemove(qint64 row)
{
    if (m_columns == 0 || m_resetDepth > 0)
        return;
    beginRemoveRows({}, static_cast<int>(row), static_cast<int>(row));
}

void TDataSetModel::LinkEndRemove()
{
    if (m_columns == 0 || m_resetDepth > 0)
        return;
    endRemoveRows();
}

void TDataSetModel::LinkRowChanged(qint64 row)
{
    // Rows outside the current count are ignored.
    if (m_columns == 0 || m_resetDepth > 0 || row < 0 || row >= rowCount())
        return;
    emit dataChanged(index(static_cast<int>(row), 0), index(static_cast<int>(row), m_columns - 1));
}

void TDataSetModel::LinkCurrentChanged(qint64 row)
{
    // The signal is emitted even for -1. The selection moves only for a row in range and not while
    // the change came from the selection itself; it keeps the current column and selects the whole
    // row.
    if (m_resetDepth > 0)
        return;
    emit currentRowChanged(static_cast<int>(row));
    if (m_selection && !m_syncing && row >= 0 && row < rowCount()) {
        m_syncing = true;
        const int column = m_selection->currentIndex().isValid() ? m_selection->currentIndex().column() : 0;
        m_selection->setCurrentIndex(
            index(static_cast<int>(row), column), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        m_syncing = false;
    }
}

void TDataSetModel::LinkDataSetDestroyed()
{
    // RemoveLink is not called here, and the reset depth is cleared so later resets count from
    // zero.
    beginResetModel();
    m_dataSet = nullptr;
    m_columns = 0;
    m_resetDepth = 0;
    endResetModel();
}
