/*
 * Checks the item model that shows a client data set as a grid: rows and columns follow every kind
 * of data set change, cell edits write through the data set, and the current row stays in step
 * with a selection model. Fill builds a fresh five-row set and merges its log, so each test starts
 * with no changes. QAbstractItemModelTester in fatal mode checks that every change the model
 * signals stays consistent with what it reports.
 */
#include "ClientDataSet.h"
#include "DataSetModel.h"

#include <QAbstractItemModelTester>
#include <QItemSelectionModel>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {
QString Q(const char* s)
{
    return QString::fromUtf8(s);
}

// The AMOUNT for row i is raw i*12345, so row 1 shows 1.2345; OK is true for even i.
void Fill(TClientDataSet& ds)
{
    ds.ClearFieldDefs();
    ds.AddFieldDef(Q("ID"), ftInteger, 0, true);
    ds.AddFieldDef(Q("NAME"), ftString, 20);
    ds.AddFieldDef(Q("AMOUNT"), ftBCD, 4);
    ds.AddFieldDef(Q("OK"), ftBoolean);
    ds.CreateDataSet();
    ds.FieldByName(Q("NAME"))->SetDisplayLabel(Q("名称"));
    for (int i = 1; i <= 5; ++i)
        ds.AppendRecord({i, QStringLiteral("n%1").arg(i), TMoney::FromRaw(i * 12345), i % 2 == 0});
    // Merging makes the five rows the original data, so later change counts start from zero.
    ds.MergeChangeLog();
    ds.First();
}
} // namespace

TEST(DataSetModel, PassesTheModelTesterThroughEveryKindOfChange)
{
    TClientDataSet ds;
    TDataSetModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.SetDataSet(&ds);
    // Before the data set is opened the model shows no rows.
    EXPECT_EQ(model.rowCount(), 0) << "closed";
    Fill(ds);
    ASSERT_EQ(model.rowCount(), 5);
    ASSERT_EQ(model.columnCount(), 4);
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), Q("名称"));
    EXPECT_EQ(model.data(model.index(0, 2)).toString(), Q("1.2345"));
    // Model row 1 holds record 2, whose OK is true, so its check state is Checked.
    EXPECT_EQ(model.data(model.index(1, 3), Qt::CheckStateRole).toInt(), int(Qt::Checked));

    // While the append is pending the model already has a sixth row; Cancel removes it again.
    ds.Append(); // the new row shows while it is being inserted
    EXPECT_EQ(model.rowCount(), 6);
    ds.FieldByName(Q("ID"))->SetAsInteger(9);
    EXPECT_EQ(model.data(model.index(5, 0)).toString(), Q("9"));
    ds.Cancel();
    EXPECT_EQ(model.rowCount(), 5);
    ds.Insert();
    ds.FieldByName(Q("ID"))->SetAsInteger(0);
    ds.Post();
    EXPECT_EQ(model.rowCount(), 6);
    // Delete removes the current row, the ID 0 row just posted, and leaves five rows.
    ds.Delete();
    ds.SetIndexFieldNames(Q("NAME"));
    // SetSort replaces the NAME order, so ID 5 is first.
    ds.SetSort(Q("ID DESC"));
    EXPECT_EQ(model.data(model.index(0, 0)).toString(), Q("5"));
    ds.SetFilter(Q("ID > 2"));
    ds.SetFiltered(true);
    EXPECT_EQ(model.rowCount(), 3);
    // The current row gets ID 1, which fails ID > 2, so after the post only two rows remain.
    ds.Edit(); // a post that moves the row out of the filter
    ds.FieldByName(Q("ID"))->SetAsInteger(1);
    ds.Post();
    EXPECT_EQ(model.rowCount(), 2);
    // While controls are disabled, the ten appends are reported in one go when controls are
    // enabled again.
    ds.DisableControls();
    for (int i = 0; i < 10; ++i)
        ds.AppendRecord({100 + i, Q("bulk")});
    ds.Last();
    ds.EnableControls();
    EXPECT_EQ(model.rowCount(), 12);
    // CancelUpdates undoes every change since Fill, so the filter finds IDs 3, 4 and 5 again.
    ds.CancelUpdates();
    EXPECT_EQ(model.rowCount(), 3);
    ds.SetFiltered(false);
    // Closing the set leaves the model with no rows and no columns; reopening fills it again.
    ds.Close();
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.columnCount(), 0);
    Fill(ds);
    EXPECT_EQ(model.rowCount(), 5);
}

TEST(DataSetModel, EditingCellsWritesTheRowAndRefusesBadValues)
{
    TClientDataSet ds;
    Fill(ds);
    TDataSetModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.SetDataSet(&ds);
    // Model rows count from 0 and RecNo from 1, so row 2 is record 3; setData moves the cursor
    // there and starts an edit.
    EXPECT_TRUE(model.setData(model.index(2, 2), Q("7.5")));
    EXPECT_EQ(ds.RecNo(), 3) << "editing a cell moves the cursor to its row";
    EXPECT_EQ(ds.State(), TDataSetState::Edit);
    EXPECT_EQ(model.data(model.index(2, 2)).toString(), Q("7.5")) << "the grid shows the edit";
    // A refused value makes setData return false and leaves a message naming the field in
    // LastError.
    EXPECT_FALSE(model.setData(model.index(2, 0), Q("abc")));
    EXPECT_TRUE(model.LastError().contains(Q("ID"))) << model.LastError().toStdString();
    // Editing a cell on another row posts the pending edit first, which is the single change
    // counted here.
    EXPECT_TRUE(model.setData(model.index(0, 1), Q("first"))) << "another row: the edited row is posted";
    EXPECT_EQ(ds.ChangeCount(), 1);
    ds.Post();
    EXPECT_EQ(ds.ChangeCount(), 2);
    // The check state role writes the boolean field.
    EXPECT_TRUE(model.setData(model.index(0, 3), int(Qt::Checked), Qt::CheckStateRole));
    ds.Post();
    EXPECT_TRUE(ds.FieldByName(Q("OK"))->AsBoolean());
    // A read-only field loses the editable flag, and setData on it fails.
    ds.FieldByName(Q("NAME"))->SetReadOnly(true);
    EXPECT_FALSE(model.flags(model.index(0, 1)) & Qt::ItemIsEditable);
    EXPECT_FALSE(model.setData(model.index(0, 1), Q("x")));
}

TEST(DataSetModel, CurrentRowFollowsBothWays)
{
    TClientDataSet ds;
    Fill(ds);
    TDataSetModel model;
    model.SetDataSet(&ds);
    QItemSelectionModel selection(&model);
    // FollowSelection links the selection and the cursor, so each follows the other.
    model.FollowSelection(&selection);
    QSignalSpy moved(&model, &TDataSetModel::currentRowChanged);

    selection.setCurrentIndex(model.index(3, 1), QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(ds.RecNo(), 4) << "clicking a row moves the cursor";
    ds.First();
    EXPECT_EQ(selection.currentIndex().row(), 0) << "the cursor moving moves the view";
    EXPECT_EQ(selection.currentIndex().column(), 1) << "keeping the column";
    ds.Last();
    ASSERT_FALSE(moved.isEmpty());
    // The signal carries the zero-based row: Last on five rows emits 4.
    EXPECT_EQ(moved.last().at(0).toInt(), 4);

    // a row that cannot be posted keeps the cursor (and the view) on it
    ds.Edit();
    ds.FieldByName(Q("ID"))->Clear();
    // Clearing the required ID makes the post fail, so the move is refused, the cursor stays on
    // record 5 and the selection goes back to row 4.
    selection.setCurrentIndex(model.index(0, 0), QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(ds.RecNo(), 5);
    EXPECT_EQ(selection.currentIndex().row(), 4);
    EXPECT_TRUE(model.LastError().contains(Q("ID")));
    ds.Cancel();
}

TEST(DataSetModel, ForgetsADataSetThatIsDestroyed)
{
    // The data set is destroyed at the end of the inner block, and the model drops its pointer to
    // it.
    TDataSetModel model;
    {
        TClientDataSet ds;
        Fill(ds);
        model.SetDataSet(&ds);
        EXPECT_EQ(model.rowCount(), 5);
    }
    EXPECT_EQ(model.DataSet(), nullptr);
    EXPECT_EQ(model.rowCount(), 0);
}
