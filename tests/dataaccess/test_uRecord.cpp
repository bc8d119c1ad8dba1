/*
 * Tests TRecord_, a record of TField_ items that each hold a value and an old value, against a
 * small in-memory dataset. LoadFromDataSet copies the current row into the fields, and
 * SaveToDataSet writes them back. CreateFromDataSet and CopyFieldsTo build field definitions. With
 * the strict flag set, a field missing on either side is an error that names it. The last tests
 * fix how RaiseDLLException carries code and detail, and how SplitStr, StrToHex and HexToStr treat
 * separators and bad hex.
 */
#include "TinyDataSet.h"
#include "uRecord.h"

#include <gtest/gtest.h>

namespace {
// CODE (text), QTY (float), DAY (date) with one row of the given status.
std::unique_ptr<TTinyDataSet> MakeSet()
{
    // Only the three columns are made; each test adds its own row with AddRow.
    auto ds = std::make_unique<TTinyDataSet>();
    ds->AddField(QStringLiteral("CODE"), ftString);
    ds->AddField(QStringLiteral("QTY"), ftFloat);
    ds->AddField(QStringLiteral("DAY"), ftDate);
    return ds;
}
} // namespace

TEST(TRecord, LoadsBothSidesByUpdateStatus)
{
    auto ds = MakeSet();
    // A default OleVariant in the fourth list marks a column with no new value. The QTY check
    // below shows that such a column then takes its Value from the old list: 1.0, not the current
    // 2.0.
    const OleVariant unchanged;
    ds->AddRow({OleVariant("B"), OleVariant(2.0), OleVariant::Null()},
        TUpdateStatus::Modified,
        {OleVariant("A"), OleVariant(1.0), OleVariant::Null()},
        {OleVariant("B"), unchanged, unchanged});
    TRecord_ rec;
    // The record starts with no fields, so the load builds one field per column. FieldByName then
    // matches those fields regardless of case.
    rec.LoadFromDataSet(*ds, true);
    ASSERT_EQ(rec.GetFieldCount(), 3);
    EXPECT_EQ(rec.FieldByName(QStringLiteral("code"))->Value, OleVariant("B"));
    EXPECT_EQ(rec.FieldByName(QStringLiteral("CODE"))->OldValue, OleVariant("A"));
    EXPECT_EQ(rec.FieldByName(QStringLiteral("QTY"))->Value, OleVariant(1.0))
        << "a column that did not change keeps its old value as value";

    auto inserted = MakeSet();
    inserted->AddRow({OleVariant(""), OleVariant(5.0), OleVariant::Null()},
        TUpdateStatus::Inserted,
        {OleVariant::Null(), OleVariant::Null(), OleVariant::Null()},
        {OleVariant(""), OleVariant(5.0), OleVariant::Null()});
    // This row is inserted, so every OldValue loads as null even though the old list holds values.
    inserted->SetState(TDataSetState::Insert);
    rec.LoadFromDataSet(*inserted, true);
    for (int i = 0; i < rec.GetFieldCount(); ++i)
        EXPECT_TRUE(rec.GetField(i)->OldValue.IsNull()) << "an inserted row has no old values";
    EXPECT_TRUE(rec.FieldByName(QStringLiteral("CODE"))->Value.IsNull()) << "an empty text loads as null";
    EXPECT_EQ(rec.FieldByName(QStringLiteral("QTY"))->Value, OleVariant(5.0));
}

TEST(TRecord, StrictLoadAndSaveNameTheMissingField)
{
    auto ds = MakeSet();
    ds->AddRow({OleVariant("A"), OleVariant(1.0), OleVariant::Null()});
    TRecord_ rec;
    auto* only = new TField_;
    only->FieldName = QStringLiteral("CODE");
    rec.AddField(only);
    try {
        // The record holds only CODE, so the strict load stops at QTY, the first column without a
        // field, and names it in the message.
        rec.LoadFromDataSet(*ds, true);
        FAIL();
    } catch (const DLLException& e) {
        EXPECT_EQ(e.Message, QStringLiteral("QTY字段没找到。"));
    }
    // A non-strict load fills the fields that exist and skips the other columns.
    rec.LoadFromDataSet(*ds, false);
    EXPECT_EQ(rec.FieldByName(QStringLiteral("CODE"))->Value, OleVariant("A"));

    // After the save, the CODE column in the dataset reads back as null for this empty text.
    rec.FieldByName(QStringLiteral("CODE"))->SetAsString(QString());
    try {
        // The strict save writes field by field and throws at the first column that has no field.
        // By then the dataset is already in Edit state.
        rec.SaveToDataSet(*ds, true);
        FAIL();
    } catch (const DLLException& e) {
        EXPECT_EQ(e.Message, QStringLiteral("QTY在对象中没找到。"));
    }
    EXPECT_TRUE(ds->CurrentRow().Cur[0].IsNull()) << "fields before the failing one are written";
    EXPECT_EQ(ds->State(), TDataSetState::Edit);

    TRecord_ empty;
    try {
        // A record with no fields at all is refused even by a non-strict save.
        empty.SaveToDataSet(*ds, false);
        FAIL();
    } catch (const DLLException& e) {
        EXPECT_EQ(e.Message, QStringLiteral("对象中的各字段没有初始化。"));
    }
}

TEST(TRecord, SaveSkipsReadOnlyAndRespectsValidate)
{
    struct TRefusing : TRecord_
    {
        // Returning false makes SaveToDataSet throw its validation message.
        bool Validate() override { return false; }
    };
    auto ds = MakeSet();
    ds->AddRow({OleVariant("A"), OleVariant(1.0), OleVariant::Null()});
    // Marks the QTY column read-only in the dataset, not in the record.
    static_cast<TTinyDataSet::TTinyField*>(ds->FieldAt(1))->ReadOnlyFlag = true;
    TRecord_ rec;
    rec.LoadFromDataSet(*ds, true);
    rec.FieldByName(QStringLiteral("QTY"))->SetValue(OleVariant(9.0));
    rec.FieldByName(QStringLiteral("CODE"))->SetValue(OleVariant("Z"));
    // The save skips the read-only column without throwing, so only CODE changes.
    rec.SaveToDataSet(*ds, true);
    EXPECT_EQ(ds->CurrentRow().Cur[0], OleVariant("Z"));
    EXPECT_EQ(ds->CurrentRow().Cur[1], OleVariant(1.0)) << "read-only columns are not written";

    TRefusing refusing;
    refusing.LoadFromDataSet(*ds, true);
    try {
        refusing.SaveToDataSet(*ds, true);
        FAIL();
    } catch (const DLLException& e) {
        EXPECT_EQ(e.Message, QStringLiteral("对象中的各字段数据不能通过合法性检测"));
    }
}

TEST(TRecord, FieldsKeepTheirDefinitions)
{
    auto ds = MakeSet();
    // A lookup column, which CreateFromDataSet leaves out.
    static_cast<TTinyDataSet::TTinyField*>(ds->AddField(QStringLiteral("LOOK"), ftString))->Kind = TFieldKind::Lookup;
    ds->AddRow({OleVariant("A"), OleVariant(1.0), OleVariant::Null(), OleVariant::Null()});
    TRecord_ rec;
    // CreateFromDataSet maps each column's type to an EditKind and gives CODE the DisplayLabel
    // "code".
    rec.CreateFromDataSet(*ds);
    ASSERT_EQ(rec.GetFieldCount(), 3) << "lookup fields are left out";
    EXPECT_EQ(rec.GetField(0)->EditKind, TField_::ekText);
    EXPECT_EQ(rec.GetField(1)->EditKind, TField_::ekNumber);
    EXPECT_EQ(rec.GetField(2)->EditKind, TField_::ekDate);
    EXPECT_EQ(rec.GetField(0)->DisplayLabel, QStringLiteral("code"));

    TField_* day = rec.FieldByName(QStringLiteral("DAY"));
    day->SetAsString(QStringLiteral("20261212"));
    EXPECT_EQ(day->DataType, ftString) << "a text into a date field turns it into a text field";
    // A number field rejects non-numeric text with std::runtime_error.
    EXPECT_THROW(rec.FieldByName(QStringLiteral("QTY"))->SetAsString(QStringLiteral("abc")), std::runtime_error);

    auto* dup = new TField_;
    // Names ignore case, so "code" clashes with CODE, and the message carries the new spelling.
    dup->FieldName = QStringLiteral("code");
    try {
        rec.AddField(dup);
        FAIL();
    } catch (const DLLException& e) {
        EXPECT_EQ(e.Message, QStringLiteral("code已经存在。"));
    }

    rec.GetField(0)->ProviderFlags = pfInKey;
    TRecord_ copy;
    // CopyFieldsTo creates new field objects in the target. ProviderFlags start at 0 there,
    // whatever the source holds.
    rec.CopyFieldsTo(copy);
    EXPECT_EQ(copy.GetFieldCount(), 3);
    EXPECT_EQ(copy.GetField(0)->ProviderFlags, 0) << "provider flags are not copied";
    copy.GetField(0)->Value = OleVariant("changed");
    EXPECT_NE(rec.GetField(0)->Value, OleVariant("changed")) << "copies are independent";

    TRecordList list;
    auto* r = new TRecord_;
    // Add sets the record's OwnerList back-pointer to the list it joins.
    list.Add(r);
    EXPECT_EQ(r->OwnerList, &list);
    EXPECT_EQ(list.GetCount(), 1);
}

TEST(DLLException, RaiseKeepsCodeAndDetailOnlyOfItsOwnClass)
{
    try {
        // A DLLException passes through RaiseDLLException with its code and detail. A
        // std::runtime_error becomes a DLLException that has its what() text as message and code
        // 0.
        RaiseDLLException(DLLException::CreateDetail(QStringLiteral("失败"), -1, QStringLiteral("细节")));
    } catch (const DLLException& e) {
        EXPECT_EQ(e.Message, QStringLiteral("失败"));
        EXPECT_EQ(e.Code, -1);
        EXPECT_EQ(e.Detail, QStringLiteral("细节"));
    }
    try {
        RaiseDLLException(std::runtime_error("plain"));
    } catch (const DLLException& e) {
        EXPECT_EQ(e.Message, QStringLiteral("plain"));
        EXPECT_EQ(e.Code, 0);
    }
}

TEST(TextRoutines, SplitAndHex)
{
    struct Case
    {
        const char* why;
        const char* text;
        QStringList parts;
    };
    const Case cases[] = {
        {"trailing separator gives no empty item", "a;b;", {"a", "b"}},
        {"two separators give an empty item", "a;;b", {"a", "", "b"}},
        {"leading separator gives an empty item", ";a", {"", "a"}},
        {"empty text gives nothing", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // out starts non-empty to show that SplitStr clears it before filling it.
        QStringList out{QStringLiteral("stale")};
        SplitStr(QString::fromUtf8(c.text), QStringLiteral(";"), out);
        EXPECT_EQ(out, c.parts);
    }
    // StrToHex writes lowercase hex. HexToStr accepts uppercase and throws std::runtime_error on a
    // non-hex digit.
    EXPECT_EQ(StrToHex(QStringLiteral("A进")), QStringLiteral("41bdf8"));
    EXPECT_EQ(StrToHex(QString()), QString());
    EXPECT_EQ(HexToStr(QStringLiteral("41BDF8")), QStringLiteral("A进"));
    EXPECT_THROW(HexToStr(QStringLiteral("4g")), std::runtime_error);
}
