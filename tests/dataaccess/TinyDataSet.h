/*
 * Gives tests a table held wholly in memory behind TAbstractDataSet. Each row stores old, new and
 * current values by column plus an update status, and a cursor position picks the row that every
 * field reads and writes. AddField creates fields in column order, and each keeps a pointer back
 * to the set, so it follows cursor moves. AddRow appends a row and moves the cursor onto it.
 * SetValue throws in Browse state, so a test calls Edit or SetState first.
 */
#pragma once

#include "DataSetIntf.h"

#include <QVector>

#include <memory>

// A small in-memory table for testing what reads and writes data sets through the abstract interface.
class TTinyDataSet : public TAbstractDataSet
{
public:
    struct TRow
    {
        QVector<OleVariant> Old;
        QVector<OleVariant> New; // empty cell: the column did not change
        QVector<OleVariant> Cur;
        TUpdateStatus Status = TUpdateStatus::Unmodified;
    };

    class TTinyField : public TAbstractField
    {
    public:
        TTinyField(TTinyDataSet* ds, int col, QString name, quint8 type)
            : m_ds(ds)
            , m_col(col)
            , m_name(std::move(name))
            , m_type(type)
        { }
        QString FieldName() const override { return m_name; }
        quint8 DataTypeCode() const override { return m_type; }
        QString DisplayName() const override { return m_name.toLower(); }
        bool Visible() const override { return true; }
        int Size() const override { return 20; }
        // Read from the public ReadOnlyFlag, which a test can set after AddField.
        bool ReadOnly() const override { return ReadOnlyFlag; }
        // Every field reports both flags, so whatever builds update statements uses all columns in
        // SET and WHERE.
        quint8 ProviderFlags() const override { return pfInUpdate | pfInWhere; }
        TFieldKind FieldKind() const override { return Kind; }
        OleVariant Value() const override { return Row().Cur[m_col]; }
        OleVariant OldValue() const override { return Row().Old[m_col]; }
        OleVariant NewValue() const override { return Row().New[m_col]; }
        // Writes only the current value; Old, New and Status stay as AddRow set them.
        void SetValue(const OleVariant& v) override
        {
            if (m_ds->m_state == TDataSetState::Browse)
                throw std::runtime_error("not in edit state");
            m_ds->m_rows[m_ds->m_pos].Cur[m_col] = v;
        }
        // Public so tests can make a field read-only or change its kind without a subclass.
        bool ReadOnlyFlag = false;
        TFieldKind Kind = TFieldKind::Data;

    private:
        // Reads the row at the set's position, so values follow First and Next.
        const TRow& Row() const { return m_ds->m_rows[m_ds->m_pos]; }
        TTinyDataSet* m_ds;
        int m_col;
        QString m_name;
        quint8 m_type;
    };

    TTinyField* AddField(const QString& name, quint8 type)
    {
        // The column index is the field count before the push, so fields map to row cells in the
        // order they were added.
        m_fields.push_back(std::make_unique<TTinyField>(this, static_cast<int>(m_fields.size()), name, type));
        return m_fields.back().get();
    }
    void AddRow(const QVector<OleVariant>& cur,
        TUpdateStatus status = TUpdateStatus::Unmodified,
        const QVector<OleVariant>& old = {},
        const QVector<OleVariant>& newValues = {})
    {
        TRow r;
        r.Cur = cur;
        // Without explicit old values, old equals current. Without new values, New gets empty
        // cells of the same length, which reads as "no column changed".
        r.Old = old.isEmpty() ? cur : old;
        r.New = newValues.isEmpty() ? QVector<OleVariant>(cur.size()) : newValues;
        r.Status = status;
        m_rows.append(r);
        // The cursor moves to the new row, so fields read the last added row until First is
        // called.
        m_pos = m_rows.size() - 1;
    }
    const TRow& CurrentRow() const { return m_rows[m_pos]; }
    void SetState(TDataSetState s) { m_state = s; }

    int FieldCount() const override { return static_cast<int>(m_fields.size()); }
    TAbstractField* FieldAt(int i) const override { return m_fields[static_cast<size_t>(i)].get(); }
    TDataSetState State() const override { return m_state; }
    TUpdateStatus UpdateStatus() const override { return m_rows[m_pos].Status; }
    void Edit() override { m_state = TDataSetState::Edit; }
    void First() override { m_pos = 0; }
    void Next() override { ++m_pos; }
    // Eof holds once the position reaches the row count; Next itself does no check.
    bool Eof() const override { return m_pos >= m_rows.size(); }
    TAbstractField* FindField(const QString& name) const override
    {
        // Case-insensitive; the first field added under a name wins.
        for (const auto& f : m_fields)
            if (f->FieldName().compare(name, Qt::CaseInsensitive) == 0)
                return f.get();
        return nullptr;
    }

private:
    std::vector<std::unique_ptr<TTinyField>> m_fields;
    QVector<TRow> m_rows;
    int m_pos = 0;
    TDataSetState m_state = TDataSetState::Browse;
};
