#pragma once

#include "DataSet.h"

#include <QAbstractTableModel>
#include <QPointer>

class QItemSelectionModel;

// A data set as a table for QTableView: one column per field, the rows in the data set's order.
// Editing a cell puts the data set's row into edit state (the data set posts when the cursor leaves the row);
// the view's current row and the data set's cursor follow each other once FollowSelection is called.
class TDataSetModel : public QAbstractTableModel, private TDataSetLink
{
    Q_OBJECT
public:
    explicit TDataSetModel(QObject* parent = nullptr);
    ~TDataSetModel() override;

    void SetDataSet(TDataSet* dataSet);
    TDataSet* DataSet() const { return m_dataSet; }
    void FollowSelection(QItemSelectionModel* selection);
    // The refusal of the last failed setData (a wrong value, a read-only field), for the grid to show.
    QString LastError() const { return m_lastError; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // Text shown for a value of a field (money without trailing zeros, dates as yyyy-MM-dd).
    static QString DisplayText(const OleVariant& value, quint8 typeCode);

signals:
    void currentRowChanged(int row);

private:
    void LinkBeginReset() override;
    void LinkEndReset() override;
    void LinkBeginInsert(qint64 row) override;
    void LinkEndInsert() override;
    void LinkBeginRemove(qint64 row) override;
    void LinkEndRemove() override;
    void LinkRowChanged(qint64 row) override;
    void LinkCurrentChanged(qint64 row) override;
    void LinkDataSetDestroyed() override;

    TDataSet* m_dataSet = nullptr;
    int m_columns = 0; // fixed between resets, as views expect
    int m_resetDepth = 0;
    QPointer<QItemSelectionModel> m_selection;
    bool m_syncing = false;
    QString m_lastError;
};
