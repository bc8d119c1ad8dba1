/*
 * Exercises the client data set end to end on a small table of goods lines: typed fields, cursor
 * moves and bookmarks, the change log and its delta, validation, events, filters, sorting, locate
 * and lookup, aggregates, cloned cursors, and creating a set from field definitions. Most tests
 * call MakeLines first, which defines the fields, loads five rows through a data packet and hands
 * them to the set with SetData. Column and Codes read one field down every visible row, so they
 * reflect the current filter and sort order. Table-driven tests run their cases in order against
 * one set, so each case sees what earlier cases left behind.
 */
#include "ClientDataSet.h"
#include "DataSet.h"

#include <gtest/gtest.h>

namespace {
// Turns a UTF-8 literal into a QString, so the non-Latin names and values in the tests keep their
// characters.
QString Q(const char* s)
{
    return QString::fromUtf8(s);
}

// Goods lines: code, name, qty (money kind), price (money), count (integer), flag, bill date.
void MakeLines(TClientDataSet& ds)
{
    // The packet holds the field definitions and the rows until SetData hands them to the set.
    TDataPacket p;
    // Each definition gives name, type, then optional size and required flag; PROD_ID is the only
    // required field, which the refusal test relies on.
    p.DefineFields({
        {Q("PROD_ID"), ftString, 10, true},
        {Q("PROD_NAME"), ftString, 40},
        {Q("QTY"), ftBCD, 4},
        {Q("APRICE"), ftCurrency},
        {Q("NUM"), ftInteger},
        {Q("FLAG"), ftBoolean},
        {Q("BILL_DATE"), ftDate},
    });
    // The rows are chosen for edge cases: p02 has a lower-case code, P03 a null date, P04 a null
    // name, P05 a quote in its name and a negative quantity, and NUM repeats the value 2 so ties
    // appear in sorts and locates.
    p.AppendRow({Q("P01"), Q("苹果"), Q("2.5"), Q("3.2"), 1, true, QDate(2024, 1, 5)});
    p.AppendRow({Q("p02"), Q("香蕉"), Q("10"), Q("1.1"), 2, false, QDate(2024, 1, 6)});
    p.AppendRow({Q("P03"), Q("Apple pie"), Q("0.0001"), Q("100"), 3, true, OleVariant::Null()});
    p.AppendRow({Q("P04"), OleVariant::Null(), Q("7"), Q("2"), 2, false, QDate(2024, 2, 1)});
    p.AppendRow({Q("P05"), Q("it's"), Q("-1"), Q("5"), 5, true, QDate(2024, 2, 2)});
    // The name set here is not read back anywhere in these tests.
    ds.SetName(Q("cdsFraeTable"));
    ds.SetData(std::move(p));
}

// ValueAt takes a zero-based row position in the current order, so the result follows any filter
// or sort that is active.
std::vector<QString> Column(TDataSet& ds, const char* field)
{
    std::vector<QString> out;
    for (qint64 r = 0; r < ds.RecordCount(); ++r)
        out.push_back(ds.FieldByName(Q(field))->ValueAt(r).ToString());
    return out;
}

std::vector<QString> Codes(TDataSet& ds)
{
    return Column(ds, "PROD_ID");
}
} // namespace

// Field lookup by name ignores case, and each type reads back as its own variant kind.
TEST(DataSet, FieldsAreTypedAndFoundWithoutRegardToCase)
{
    TClientDataSet ds;
    MakeLines(ds);
    // The field keeps the name it was defined with, whatever case was used to find it.
    EXPECT_EQ(ds.FieldByName(Q("prod_id"))->FieldName(), Q("PROD_ID"));
    EXPECT_EQ(ds.FindField(Q("NOPE")), nullptr);
    // Money is stored scaled by 10000: 2.5 becomes a raw value of 25000.
    EXPECT_EQ(ds.FieldByName(Q("qty"))->AsMoney().Raw(), 25000);
    EXPECT_EQ(ds.FieldByName(Q("QTY"))->Value().VarType(), varCurrency);
    EXPECT_EQ(ds.FieldByName(Q("NUM"))->Value(), OleVariant(qint32(1)));
    EXPECT_TRUE(ds.FieldByName(Q("FLAG"))->AsBoolean());
    EXPECT_EQ(ds.FieldByName(Q("BILL_DATE"))->AsString(), Q("2024-01-05"));
    // FindField answers a missing name with nullptr, while FieldByName throws an error that names
    // the field.
    try {
        ds.FieldByName(Q("PROD_CODE"));
        FAIL() << "a missing field must be refused";
    } catch (const TDataSetError& e) {
        EXPECT_TRUE(e.Message().contains(Q("PROD_CODE"))) << e.what();
    }
}

TEST(DataSet, CursorMovesAndBookmarks)
{
    TClientDataSet ds;
    MakeLines(ds);
    // A freshly loaded set opens on the first row with Bof set; RecNo counts from 1.
    EXPECT_TRUE(ds.Bof());
    EXPECT_EQ(ds.RecNo(), 1);
    int visited = 0;
    for (ds.First(); !ds.Eof(); ds.Next())
        ++visited;
    EXPECT_EQ(visited, 5);
    EXPECT_EQ(ds.RecNo(), 5) << "Next at the last row sets Eof and stays";
    ds.Prior();
    EXPECT_FALSE(ds.Eof());
    EXPECT_EQ(ds.RecNo(), 4);
    const TBookmark b = ds.GetBookmark();
    // Last also sets Eof, so moving to the last row and stepping past it both leave Eof true.
    ds.Last();
    EXPECT_TRUE(ds.Eof());
    ds.GotoBookmark(b);
    EXPECT_EQ(ds.FieldByName(Q("PROD_ID"))->AsString(), Q("P04"));
    ds.SetIndexFieldNames(Q("NUM")); // the bookmark survives a re-sort
    ds.GotoBookmark(b);
    EXPECT_EQ(ds.FieldByName(Q("PROD_ID"))->AsString(), Q("P04"));
    // Deleting the bookmarked row invalidates the bookmark, and jumping to it then throws instead
    // of landing on another row.
    ds.Delete();
    EXPECT_FALSE(ds.BookmarkValid(b));
    EXPECT_THROW(ds.GotoBookmark(b), TDataSetError);
}

// Each step acts on the same set and then checks the change count and the row count, so the steps
// must run in the order listed.
TEST(DataSet, ChangeLogThroughInsertEditDeleteMergeAndCancel)
{
    TClientDataSet ds;
    MakeLines(ds);
    struct Step
    {
        const char* why;
        std::function<void()> act;
        int changes;
        int rows;
    };
    // Step numbers in brief: append P06 gives one change and six rows; two posts to P01 still
    // count once; an edit that leaves p02 as it was adds nothing; deleting the unsaved P06 drops
    // its insert; deleting P05 logs a deletion; cancelling returns to zero changes and five rows.
    const Step steps[] = {
        {"an appended row is logged as inserted",
            [&] {
                ds.Append();
                ds.FieldByName(Q("PROD_ID"))->SetAsString(Q("P06"));
                ds.Post();
                EXPECT_EQ(ds.UpdateStatus(), TUpdateStatus::Inserted);
            },
            1,
            6},
        {"modifying a row twice keeps one log entry",
            [&] {
                ds.Locate(Q("PROD_ID"), OleVariant(Q("P01")));
                ds.Edit();
                ds.FieldByName(Q("QTY"))->SetAsString(Q("3"));
                ds.Post();
                ds.Edit();
                ds.FieldByName(Q("QTY"))->SetAsString(Q("4"));
                ds.Post();
                EXPECT_EQ(ds.UpdateStatus(), TUpdateStatus::Modified);
                EXPECT_EQ(ds.FieldByName(Q("QTY"))->OldValue(), OleVariant(TMoney::FromRaw(25000)));
            },
            2,
            6},
        {"an edit that changes nothing is not logged",
            [&] {
                // The quantity of p02 is already 10, so the post finds no difference and logs
                // nothing.
                ASSERT_TRUE(ds.Locate(Q("PROD_ID"), OleVariant(Q("p02"))));
                ds.Edit();
                ds.FieldByName(Q("QTY"))->SetAsString(Q("10"));
                ds.Post();
                EXPECT_EQ(ds.UpdateStatus(), TUpdateStatus::Unmodified);
            },
            2,
            6},
        {"deleting the inserted row removes it from the log altogether",
            [&] {
                // A row that was inserted and then deleted leaves no entry, so the count goes from
                // 2 back to 1.
                ASSERT_TRUE(ds.Locate(Q("PROD_ID"), OleVariant(Q("P06"))));
                ds.Delete();
            },
            1,
            5},
        {"deleting a stored row logs a deletion",
            [&] { ds.Locate(Q("PROD_ID"), OleVariant(Q("P05"))), ds.Delete(); },
            2,
            4},
        {"cancelling updates restores the loaded rows",
            [&] {
                // CancelUpdates drops every logged change, restoring deleted rows, removing
                // inserted ones and bringing back the loaded values and order.
                ds.CancelUpdates();
                EXPECT_EQ(Codes(ds), (std::vector<QString>{Q("P01"), Q("p02"), Q("P03"), Q("P04"), Q("P05")}));
                ASSERT_TRUE(ds.Locate(Q("PROD_ID"), OleVariant(Q("P01"))));
                EXPECT_EQ(ds.FieldByName(Q("QTY"))->AsString(), Q("2.5"));
            },
            0,
            5},
        {"merging makes the changes the new original",
            [&] {
                // The cursor is still on P01 from the previous step, so this edit changes P01.
                ds.Edit();
                ds.FieldByName(Q("QTY"))->SetAsString(Q("9"));
                ds.Post();
                // Insert places the new row before the current row, P01, so after the merge P00
                // comes first.
                ds.Insert();
                ds.FieldByName(Q("PROD_ID"))->SetAsString(Q("P00"));
                ds.Post();
                ds.Locate(Q("PROD_ID"), OleVariant(Q("P04")));
                ds.Delete();
                // After merging, the current values become the original ones: the log is empty,
                // P01 reads as unmodified and its old value is 9.
                ds.MergeChangeLog();
                EXPECT_EQ(Codes(ds), (std::vector<QString>{Q("P00"), Q("P01"), Q("p02"), Q("P03"), Q("P05")}))
                    << "an inserted row keeps the place it was inserted at";
                ds.Locate(Q("PROD_ID"), OleVariant(Q("P01")));
                EXPECT_EQ(ds.UpdateStatus(), TUpdateStatus::Unmodified);
                EXPECT_EQ(ds.FieldByName(Q("QTY"))->OldValue(), OleVariant(TMoney::FromInt(9)));
                ds.CancelUpdates(); // nothing left to undo
                EXPECT_EQ(ds.FieldByName(Q("QTY"))->AsString(), Q("9"));
            },
            0,
            5},
    };
    // SCOPED_TRACE attaches the step's description to any failure inside it.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.why);
        s.act();
        EXPECT_EQ(ds.ChangeCount(), s.changes);
        EXPECT_EQ(ds.RecordCount(), s.rows);
    }
}

// The delta lists changed rows with old and new values, using Empty for a column that did not
// change and Null for a value that was set to null.
TEST(DataSet, DeltaCarriesOldValuesAndUnchangedMarks)
{
    TClientDataSet ds;
    MakeLines(ds);
    ds.Locate(Q("PROD_ID"), OleVariant(Q("P03")));
    ds.Delete();
    ds.Locate(Q("PROD_ID"), OleVariant(Q("P01")));
    ds.Edit();
    ds.FieldByName(Q("APRICE"))->SetAsString(Q("3.3"));
    ds.FieldByName(Q("PROD_NAME"))->Clear();
    ds.Post();
    ds.Append();
    ds.FieldByName(Q("PROD_ID"))->SetAsString(Q("P09"));
    ds.FieldByName(Q("QTY"))->SetAsMoney(TMoney::FromInt(1));
    ds.Post();

    // Three changes: P03 deleted, P01 modified, P09 appended.
    const TDelta d = ds.Delta();
    ASSERT_EQ(d.Rows.size(), 3u);
    const int id = d.FieldIndex(Q("PROD_ID")), name = d.FieldIndex(Q("PROD_NAME")), price = d.FieldIndex(Q("APRICE")),
              qty = d.FieldIndex(Q("QTY"));
    // in the order the changes were made
    EXPECT_EQ(d.Rows[0].Status, TUpdateStatus::Deleted);
    EXPECT_EQ(d.Rows[0].Old[id], OleVariant(Q("P03")));
    // A deleted row carries only old values; its new side is Empty.
    EXPECT_TRUE(d.Rows[0].New[id].IsEmpty());

    const TDeltaRow& m = d.Rows[1];
    EXPECT_EQ(m.Status, TUpdateStatus::Modified);
    // APRICE goes from 3.2 to 3.3, that is from raw 32000 to raw 33000.
    EXPECT_EQ(m.Old[price], OleVariant(TMoney::FromRaw(32000)));
    EXPECT_EQ(m.New[price], OleVariant(TMoney::FromRaw(33000)));
    EXPECT_TRUE(m.New[name].IsNull()) << "set to null: a new value of Null, not the unchanged mark";
    EXPECT_EQ(m.Old[name], OleVariant(Q("苹果")));
    EXPECT_TRUE(m.New[id].IsEmpty()) << "unchanged column";
    EXPECT_TRUE(m.New[qty].IsEmpty());

    EXPECT_EQ(d.Rows[2].Status, TUpdateStatus::Inserted);
    EXPECT_EQ(d.Rows[2].New[id], OleVariant(Q("P09")));
    // An inserted row has no prior values, so its old side is Null.
    EXPECT_TRUE(d.Rows[2].Old[id].IsNull());

    // the records read a delta row through the abstract interface
    TDeltaDataSet dd(d);
    // TDeltaDataSet walks the delta rows as records; RecNo 2 is the modified P01 row.
    dd.SetRecNo(2);
    EXPECT_EQ(dd.UpdateStatus(), TUpdateStatus::Modified);
    // For a column left unchanged, Value falls back to the old value, while NewValue stays Empty.
    EXPECT_EQ(dd.FieldByName(Q("prod_id"))->Value(), OleVariant(Q("P01"))) << "unchanged: the old value";
    EXPECT_EQ(dd.FieldByName(Q("APRICE"))->Value(), OleVariant(TMoney::FromRaw(33000)));
    EXPECT_TRUE(dd.FieldByName(Q("PROD_ID"))->NewValue().IsEmpty());
    // The delta view is read-only, so any write throws.
    EXPECT_THROW(dd.FieldByName(Q("APRICE"))->SetValue(OleVariant(1)), TDataSetError);
}

// Every refused write throws an error that names the field and leaves the field's value exactly as
// it was.
TEST(DataSet, BadValuesAndRequiredFieldsAreRefusedWithoutHalfWrites)
{
    TClientDataSet ds;
    MakeLines(ds);
    struct Case
    {
        const char* why;
        const char* field;
        OleVariant value;
    };
    const Case cases[] = {
        {"text into an integer", "NUM", OleVariant(Q("abc"))},
        {"fraction into an integer", "NUM", OleVariant(2.5)},
        {"text into money", "QTY", OleVariant(Q("12元"))},
        {"text into a date", "BILL_DATE", OleVariant(Q("tomorrow"))},
        {"a word into a boolean", "FLAG", OleVariant(Q("maybe"))},
        {"a number too big for an integer", "NUM", OleVariant(qint64(1) << 40)},
    };
    // The edit applies to the current row, P01, which stays in edit for all the cases that follow.
    ds.Edit();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const OleVariant before = ds.FieldByName(Q(c.field))->Value();
        try {
            ds.FieldByName(Q(c.field))->SetValue(c.value);
            ADD_FAILURE() << "accepted";
        } catch (const TDataSetError& e) {
            EXPECT_TRUE(e.Message().contains(Q(c.field))) << e.what();
        }
        // The value read back must match the one taken before the attempt, so a failed conversion
        // writes nothing.
        EXPECT_EQ(ds.FieldByName(Q(c.field))->Value(), before);
    }
    // a value of another kind that fits is converted
    ds.FieldByName(Q("NUM"))->SetValue(OleVariant(Q(" 42 ")));
    EXPECT_EQ(ds.FieldByName(Q("NUM"))->AsInteger(), 42);
    // 1.23456 scaled by 10000 is 12345.6, which rounds to a raw value of 12346.
    ds.FieldByName(Q("QTY"))->SetValue(OleVariant(1.23456));
    EXPECT_EQ(ds.FieldByName(Q("QTY"))->AsMoney().Raw(), 12346) << "four decimals, rounded";
    // Cancel discards the edit, so NUM returns to its loaded value of 1.
    ds.Cancel();
    EXPECT_EQ(ds.FieldByName(Q("NUM"))->AsInteger(), 1);

    // a required field left empty: the post fails and the row stays in edit with its values
    ds.Append();
    ds.FieldByName(Q("PROD_NAME"))->SetAsString(Q("梨"));
    try {
        ds.Post();
        FAIL() << "posted without PROD_ID";
    } catch (const TDataSetError& e) {
        EXPECT_TRUE(e.Message().contains(Q("PROD_ID"))) << e.what();
    }
    EXPECT_EQ(ds.State(), TDataSetState::Insert);
    EXPECT_EQ(ds.FieldByName(Q("PROD_NAME"))->AsString(), Q("梨"));
    EXPECT_EQ(ds.ChangeCount(), 0);
    ds.FieldByName(Q("PROD_ID"))->SetAsString(Q("P07"));
    ds.Post();
    EXPECT_EQ(ds.ChangeCount(), 1);

    // writing outside edit state, or into a read-only field
    EXPECT_THROW(ds.FieldByName(Q("NUM"))->SetAsInteger(1), TDataSetError);
    ds.FieldByName(Q("NUM"))->SetReadOnly(true);
    ds.Edit();
    EXPECT_THROW(ds.FieldByName(Q("NUM"))->SetAsInteger(1), TDataSetError);
    ds.Cancel();

    // a refusal in BeforePost leaves the edit as it was
    ds.BeforePost = [](TDataSet&) { throw TDataSetError(Q("不行")); };
    // A BeforePost handler that throws stops the post; the set stays in edit and the typed value
    // remains.
    ds.Edit();
    ds.FieldByName(Q("PROD_NAME"))->SetAsString(Q("改"));
    EXPECT_THROW(ds.Post(), TDataSetError);
    EXPECT_EQ(ds.State(), TDataSetState::Edit);
    EXPECT_EQ(ds.FieldByName(Q("PROD_NAME"))->AsString(), Q("改"));
}

// Each handler appends its name to one log, so the joined log records the exact order in which
// events fire.
TEST(DataSet, EventsFireInOrder)
{
    TClientDataSet ds;
    MakeLines(ds);
    QStringList log;
    ds.BeforePost = [&](TDataSet&) { log << Q("BeforePost"); };
    ds.AfterPost = [&](TDataSet&) { log << Q("AfterPost"); };
    ds.OnNewRecord = [&](TDataSet& d) {
        log << Q("OnNewRecord");
        d.FieldByName(Q("NUM"))->SetAsInteger(1); // defaults set here
    };
    ds.AfterScroll = [&](TDataSet&) { log << Q("AfterScroll"); };
    ds.OnFieldChange = [&](TDsField& f) { log << Q("Change:") + f.FieldName(); };
    // Append fires OnNewRecord first, then the field change made inside it, then AfterScroll for
    // the move to the new row.
    ds.Append();
    ds.FieldByName(Q("PROD_ID"))->SetAsString(Q("X"));
    ds.Post();
    ds.First();
    // The final AfterScroll comes from First; the post itself adds only BeforePost and AfterPost.
    EXPECT_EQ(log.join(u','), Q("OnNewRecord,Change:NUM,AfterScroll,Change:PROD_ID,BeforePost,AfterPost,AfterScroll"));
}

// Each case replaces the filter and checks which codes remain visible; an empty codes text means
// no row passes.
TEST(DataSet, FilterExpressions)
{
    TClientDataSet ds;
    MakeLines(ds);
    struct Case
    {
        const char* why;
        const char* filter;
        const char* codes;
    };
    // Worked example for QTY >= 2.5: P01 (2.5), p02 (10) and P04 (7) pass, while P03 (0.0001) and
    // P05 (-1) do not.
    const Case cases[] = {
        {"equality on text", "PROD_ID = 'P01'", "P01"},
        {"text compare is case-sensitive by default", "PROD_ID='P02'", ""},
        {"a number against a money column", "QTY >= 2.5", "P01,p02,P04"},
        {"and, or and parentheses", "(NUM = 2 or NUM = 3) and FLAG = true", "P03"},
        {"not", "not (NUM = 2)", "P01,P03,P05"},
        {"<> leaves nulls out", "PROD_NAME <> 'x'", "P01,p02,P03,P05"},
        {"like with %", "PROD_NAME like '%pp%'", "P03"},
        {"like with _", "PROD_ID like 'P0_'", "P01,P03,P04,P05"},
        {"not like", "PROD_ID not like 'P%'", "p02"},
        {"is null", "PROD_NAME is null", "P04"},
        {"is not null on a date", "BILL_DATE is not null and NUM<5", "P01,p02,P04"},
        {"doubled quote in a constant", "PROD_NAME = 'it''s'", "P05"},
        {"a date column against a text constant", "BILL_DATE >= '2024-02-01'", "P04,P05"},
        {"a text column against a bare number", "PROD_ID = 5", ""},
        {"in a list", "NUM in (1, 5)", "P01,P05"},
        {"names in brackets and lower case keywords", "[num] > 1 AND [prod_id] LIKE 'P%'", "P03,P04,P05"},
        {"negative numbers", "QTY < -0.5", "P05"},
        {"boolean field alone", "FLAG", "P01,P03,P05"},
    };
    // Filtering is switched on once; each later SetFilter call takes effect at once.
    ds.SetFiltered(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ds.SetFilter(Q(c.filter));
        // The expected codes are split on commas, and SkipEmptyParts turns an empty text into an
        // empty list.
        EXPECT_EQ(Codes(ds), [&] {
            std::vector<QString> v;
            for (const QString& s : Q(c.codes).split(u',', Qt::SkipEmptyParts))
                v.push_back(s);
            return v;
        }());
    }
    // With case-insensitive filtering, a lower-case pattern matches the name that starts with an
    // upper-case letter.
    ds.SetFilterCaseInsensitive(true);
    ds.SetFilter(Q("PROD_NAME like 'apple%'"));
    EXPECT_EQ(Codes(ds), std::vector<QString>{Q("P03")});
    ds.SetFilterCaseInsensitive(false);
    ds.SetFiltered(false);
    EXPECT_EQ(ds.RecordCount(), 5);
}

// A rejected filter reports the position of the fault and keeps the previous filter and its rows.
TEST(DataSet, MalformedFiltersNameThePlaceAndKeepTheOldFilter)
{
    TClientDataSet ds;
    MakeLines(ds);
    ds.SetFilter(Q("NUM = 2"));
    ds.SetFiltered(true);
    struct Case
    {
        const char* why;
        const char* filter;
        int position;
    };
    // Positions count from 1 at the start of the offending token; faults found at the end of the
    // text point one past the last character, as with 20 for a 19-character text.
    const Case cases[] = {
        {"unknown field", "NUM = 1 and PROD_CODE = 'x'", 13},
        {"unclosed quote", "PROD_ID = 'P01", 11},
        {"missing closing parenthesis", "(NUM = 1 or NUM = 2", 20},
        {"missing operand", "NUM = ", 7},
        {"two operators", "NUM = = 1", 7},
        {"operator missing", "NUM 1", 5},
        {"stray character", "NUM = 1 ; drop", 9},
        {"a text that is no number against a number field", "NUM = 'abc'", 7},
        {"a text that is no date against a date field", "BILL_DATE = 'soon'", 13},
        {"is without null", "PROD_NAME is 'x'", 14},
        {"trailing word", "NUM = 1 PROD_ID", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            ds.SetFilter(Q(c.filter));
            ADD_FAILURE() << "accepted";
        } catch (const TFilterError& e) {
            EXPECT_EQ(e.Position(), c.position) << e.what();
            EXPECT_TRUE(e.Message().contains(QString::number(c.position))) << e.what();
        }
        // NUM = 2 still applies after each refusal, so p02 and P04 stay visible.
        EXPECT_EQ(ds.Filter(), Q("NUM = 2"));
        EXPECT_EQ(Codes(ds), (std::vector<QString>{Q("p02"), Q("P04")}));
    }
}

// The record callback sees each tested row as the current record, so FieldByName reads that row's
// values.
TEST(DataSet, RecordFilterSeesTheTestedRow)
{
    TClientDataSet ds;
    MakeLines(ds);
    // Odd NUM values are 1, 3 and 5, which leaves P01, P03 and P05.
    ds.SetOnFilterRecord([](TDataSet& d) { return d.FieldByName(Q("NUM"))->AsInteger() % 2 == 1; });
    ds.SetFiltered(true);
    EXPECT_EQ(Codes(ds), (std::vector<QString>{Q("P01"), Q("P03"), Q("P05")}));
    // Every row the callback keeps has FLAG true, so adding FLAG = false leaves nothing.
    ds.SetFilter(Q("FLAG = false")); // both apply
    EXPECT_TRUE(Codes(ds).empty());
}

// Several sort forms are tried in turn: field lists, sort expressions, named indexes, and nulls in
// a key.
TEST(DataSet, SortOnSeveralFields)
{
    TClientDataSet ds;
    MakeLines(ds);
    // Rows are ordered by NUM, and ties on NUM 2 are ordered by code: P04 comes before p02 because
    // upper case sorts first.
    ds.SetIndexFieldNames(Q("NUM;PROD_ID"));
    EXPECT_EQ(Codes(ds), (std::vector<QString>{Q("P01"), Q("P04"), Q("p02"), Q("P03"), Q("P05")}))
        << "codes compare by character: upper case before lower case";
    // With NUM descending, NUM 2 still holds P04 before p02 through the ascending code.
    ds.SetSort(Q("NUM DESC, PROD_ID ASC"));
    EXPECT_EQ(Codes(ds), (std::vector<QString>{Q("P05"), Q("P03"), Q("P04"), Q("p02"), Q("P01")}));
    // The last argument names the field to compare without regard to case, so p02 falls between
    // P01 and P03.
    ds.AddIndex(Q("ByCode"), Q("PROD_ID"), {}, Q("PROD_ID"));
    ds.SetIndexName(Q("ByCode"));
    EXPECT_EQ(Codes(ds), (std::vector<QString>{Q("P01"), Q("p02"), Q("P03"), Q("P04"), Q("P05")}))
        << "a case-insensitive index";
    // Only P03 has a null date, and it sorts ahead of all the dates.
    ds.SetIndexFieldNames(Q("BILL_DATE"));
    EXPECT_EQ(Codes(ds).front(), Q("P03")) << "nulls first";
    // The null name P04 comes first, then the Latin names, then the two non-Latin names in
    // character order.
    ds.SetIndexFieldNames(Q("PROD_NAME"));
    EXPECT_EQ(Codes(ds), (std::vector<QString>{Q("P04"), Q("P03"), Q("P05"), Q("P01"), Q("p02")}));

    // a posted row moves to its sorted place and the cursor follows it
    ds.SetIndexFieldNames(Q("NUM"));
    // The appended row's NUM of 0 is the smallest, so after the post it moves to position 1 and
    // the cursor moves with it.
    ds.Append();
    ds.FieldByName(Q("PROD_ID"))->SetAsString(Q("P00"));
    ds.FieldByName(Q("NUM"))->SetAsInteger(0);
    ds.Post();
    EXPECT_EQ(ds.RecNo(), 1);
    EXPECT_EQ(Codes(ds).front(), Q("P00"));

    // A sort that names an unknown field or direction, or an unknown index name, throws and leaves
    // the current sort in place.
    EXPECT_THROW(ds.SetIndexFieldNames(Q("NUM;NOPE")), TDataSetError);
    EXPECT_EQ(ds.IndexFieldNames(), Q("NUM")) << "a bad sort leaves the old one";
    EXPECT_THROW(ds.SetSort(Q("NUM DOWN")), TDataSetError);
    EXPECT_THROW(ds.SetIndexName(Q("NoSuchIndex")), TDataSetError);
}

// The options pair holds case-insensitive, then partial key. Each case starts from the last row,
// so a miss can be seen by the cursor staying at RecNo 5.
TEST(DataSet, LocateOptionsAndLookup)
{
    TClientDataSet ds;
    MakeLines(ds);
    struct Case
    {
        const char* why;
        const char* fields;
        std::vector<OleVariant> values;
        TLocateOptions options;
        const char* found; // code, or "" for not found
    };
    // Two rows match NUM 2 with FLAG false; Locate lands on p02, the earlier one, so the search
    // starts from the first row rather than from the cursor.
    const Case cases[] = {
        {"exact text", "PROD_ID", {Q("P03")}, {}, "P03"},
        {"case matters by default", "PROD_ID", {Q("P02")}, {}, ""},
        {"case-insensitive", "PROD_ID", {Q("P02")}, {true, false}, "p02"},
        {"partial key", "PROD_NAME", {Q("App")}, {false, true}, "P03"},
        {"partial key is a prefix, not a substring", "PROD_NAME", {Q("pie")}, {false, true}, ""},
        {"partial and case-insensitive", "PROD_NAME", {Q("apple")}, {true, true}, "P03"},
        {"two fields", "NUM;FLAG", {2, false}, {}, "p02"},
        {"two fields, second decides", "num; prod_id", {2, Q("P04")}, {}, "P04"},
        {"money by text", "QTY", {Q("0.0001")}, {}, "P03"},
        {"a null key finds the null value", "PROD_NAME", {OleVariant::Null()}, {}, "P04"},
        {"a key of the wrong kind finds nothing", "NUM", {Q("x")}, {}, ""},
        {"date", "BILL_DATE", {QDate(2024, 2, 1)}, {}, "P04"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ds.Last();
        const bool found = ds.Locate(Q(c.fields), c.values, c.options);
        EXPECT_EQ(found, *c.found != 0);
        if (found)
            EXPECT_EQ(ds.FieldByName(Q("PROD_ID"))->AsString(), Q(c.found));
        else
            EXPECT_EQ(ds.RecNo(), 5) << "not found: the cursor stays";
    }
    // The number of key values must match the number of fields, and an unknown field throws rather
    // than returning false.
    EXPECT_THROW(ds.Locate(Q("NUM;FLAG"), std::vector<OleVariant>{1}), TDataSetError);
    EXPECT_THROW(ds.Locate(Q("NOPE"), OleVariant(1)), TDataSetError);

    // Lookup returns one value for a single result field and an array for several; a missing key
    // gives Null; the cursor does not move.
    ds.First();
    EXPECT_EQ(ds.Lookup(Q("PROD_ID"), {Q("P05")}, Q("PROD_NAME")), OleVariant(Q("it's")));
    const OleVariant two = ds.Lookup(Q("PROD_ID"), {Q("P05")}, Q("NUM;QTY"));
    ASSERT_TRUE(two.IsArray());
    EXPECT_EQ(two.At(0), OleVariant(qint32(5)));
    EXPECT_EQ(two.At(1), OleVariant(TMoney::FromInt(-1)));
    EXPECT_TRUE(ds.Lookup(Q("PROD_ID"), {Q("none")}, Q("NUM")).IsNull());
    EXPECT_EQ(ds.RecNo(), 1) << "lookup does not move";
}

// Aggregates work over the visible rows, including unposted edits, and money sums stay exact.
TEST(DataSet, AggregatesFollowFilterAndEdits)
{
    TClientDataSet ds;
    MakeLines(ds);
    // Raw values 25000 + 100000 + 1 + 70000 - 10000 add up to 185001.
    EXPECT_EQ(ds.Sum(Q("QTY")), OleVariant(TMoney::FromRaw(185001))) << "2.5+10+0.0001+7-1 exactly";
    // The integer sum is returned as a 64-bit value: 1+2+3+2+5 = 13.
    EXPECT_EQ(ds.Sum(Q("NUM")), OleVariant(qint64(13)));
    EXPECT_EQ(ds.Count(Q("PROD_NAME")), 4) << "nulls are not counted";
    EXPECT_EQ(ds.Min(Q("APRICE")), OleVariant(TMoney::FromRaw(11000)));
    // Text compares by character, so lower-case p02 is the largest code.
    EXPECT_EQ(ds.Max(Q("PROD_ID")), OleVariant(Q("p02")));
    EXPECT_EQ(ds.Min(Q("BILL_DATE")), OleVariant(QDate(2024, 1, 5)));
    // FLAG true keeps P01, P03 and P05: 2.5 + 0.0001 - 1 = 1.5001.
    ds.SetFilter(Q("FLAG = true"));
    ds.SetFiltered(true);
    EXPECT_EQ(ds.Sum(Q("QTY")).ToMoney().ToString(), Q("1.5001"));
    // The edit is on P01, so the sum becomes 100 + 0.0001 - 1 = 99.0001.
    ds.Edit();
    ds.FieldByName(Q("QTY"))->SetAsString(Q("100"));
    EXPECT_EQ(ds.Sum(Q("QTY")).ToMoney().ToString(), Q("99.0001")) << "footer sums see the row being edited";
    ds.Cancel();
    // Summing a text field throws.
    EXPECT_THROW(ds.Sum(Q("PROD_NAME")), TDataSetError);
    ds.SetFiltered(false);
    ds.SetFilter(Q("NUM > 100"));
    ds.SetFiltered(true);
    // With no visible rows the sum is zero and Max is Null.
    EXPECT_TRUE(ds.Sum(Q("QTY")).ToMoney().IsZero());
    EXPECT_TRUE(ds.Max(Q("QTY")).IsNull());
}

// Clones share rows and the change log with their source but keep their own cursor, order and
// filter.
TEST(DataSet, CloneSharesRowsWithItsOwnCursor)
{
    TClientDataSet ds;
    MakeLines(ds);
    ds.SetFilter(Q("NUM = 2"));
    ds.SetFiltered(true);
    TClientDataSet view;
    // Passing true copies the source's filter settings, so the view shows the same two rows.
    view.CloneCursor(ds, true);
    EXPECT_EQ(Codes(view), (std::vector<QString>{Q("p02"), Q("P04")})) << "settings kept";
    TClientDataSet all;
    // Without that flag the clone starts unfiltered and sees all five rows.
    all.CloneCursor(ds);
    EXPECT_EQ(all.RecordCount(), 5);
    all.SetIndexFieldNames(Q("PROD_NAME"));
    EXPECT_EQ(Codes(ds), (std::vector<QString>{Q("p02"), Q("P04")})) << "the source keeps its own order";

    // Setting P01's NUM to 2 through the clone makes it pass the source's NUM = 2 filter.
    all.Locate(Q("PROD_ID"), OleVariant(Q("P01")));
    all.Edit();
    all.FieldByName(Q("NUM"))->SetAsInteger(2);
    all.Post();
    EXPECT_EQ(Codes(ds), (std::vector<QString>{Q("P01"), Q("p02"), Q("P04")})) << "a change through the clone shows";
    EXPECT_EQ(ds.ChangeCount(), 1) << "one change log";
    all.Locate(Q("PROD_ID"), OleVariant(Q("P04")));
    all.Delete();
    EXPECT_EQ(Codes(view), (std::vector<QString>{Q("P01"), Q("p02")}));
    // Cancelling through the source undoes the edit and the delete for every clone.
    ds.CancelUpdates();
    EXPECT_EQ(all.RecordCount(), 5);
}

// DisableControls nests: controls stay disabled until every call is matched by EnableControls.
TEST(DataSet, DisableControlsCounts)
{
    TClientDataSet ds;
    MakeLines(ds);
    ds.DisableControls();
    ds.DisableControls();
    ds.EnableControls();
    EXPECT_TRUE(ds.ControlsDisabled());
    ds.EnableControls();
    EXPECT_FALSE(ds.ControlsDisabled());
    ds.EnableControls(); // one too many does no harm
    EXPECT_FALSE(ds.ControlsDisabled());
}

// A set built from field definitions starts empty, and its required fields are enforced on every
// append.
TEST(DataSet, CreateDataSetFromDefinitions)
{
    TClientDataSet ds;
    ds.AddFieldDef(Q("ID"), ftInteger, 0, true);
    ds.AddFieldDef(Q("NAME"), ftString, 20);
    // Field names are unique without regard to case.
    EXPECT_THROW(ds.AddFieldDef(Q("name"), ftString), TDataSetError) << "a name twice, in any case";
    ds.CreateDataSet();
    EXPECT_TRUE(ds.IsEmpty());
    EXPECT_TRUE(ds.Eof() && ds.Bof());
    // On an empty set there is no row to edit, so Edit starts an insert instead.
    ds.Edit(); // an edit on an empty set starts a new row
    EXPECT_EQ(ds.State(), TDataSetState::Insert);
    ds.Cancel();
    for (int i = 0; i < 3; ++i)
        ds.AppendRecord({i, QStringLiteral("n%1").arg(i)});
    EXPECT_EQ(ds.RecordCount(), 3);
    // A null for the required ID makes AppendRecord throw, discard the half-made row and return to
    // browse state.
    EXPECT_THROW(ds.AppendRecord({OleVariant::Null(), Q("x")}), TDataSetError);
    EXPECT_EQ(ds.RecordCount(), 3) << "a refused record is not left behind";
    EXPECT_EQ(ds.State(), TDataSetState::Browse);
    // With logging off, the append is kept but not logged, so the count stays at the three earlier
    // appends.
    ds.SetLogChanges(false);
    ds.AppendRecord({9, Q("quiet")});
    EXPECT_EQ(ds.ChangeCount(), 3);
}

// Moving the cursor while a row is in edit posts that row first.
TEST(DataSet, MovingOffAnEditedRowPostsIt)
{
    TClientDataSet ds;
    MakeLines(ds);
    ds.Edit();
    ds.FieldByName(Q("NUM"))->SetAsInteger(7);
    // Next posts NUM 7 on the first row, so First then finds the new value marked as modified.
    ds.Next();
    EXPECT_EQ(ds.State(), TDataSetState::Browse);
    ds.First();
    EXPECT_EQ(ds.FieldByName(Q("NUM"))->AsInteger(), 7);
    EXPECT_EQ(ds.UpdateStatus(), TUpdateStatus::Modified);
}
