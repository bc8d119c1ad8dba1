// A million rows of ten columns through the data-set library: open from a packet, sort on two fields,
// filter, locate, sum; each step against the same work on plain std::vectors.
#include "ClientDataSet.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace {
// Resident memory of this process in MB, read from the Linux /proc status file, whose VmRSS line
// is in kB: "VmRSS: 204800 kB" gives 204800 / 1024 = 200. Returns -1 when the file cannot be
// opened or has no such line.
long RssMb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong() / 1024;
    return -1;
}

// The same rows as plain vectors, for the ratios.
struct TRaw
{
    // Each vector holds one entry per row, and index i matches data-set row i, so the raw sorts
    // and filters work on index vectors into these.
    std::vector<int> Id;
    std::vector<std::u16string> Code, Name;
    std::vector<qint64> Qty, Price, Amount;
    std::vector<double> Rate, Date;
    std::vector<char> Flag;
    std::vector<std::u16string> Note;
};

// Eight product names, one picked at random per row. Only the first contains 果, the character the
// filter looks for.
const char16_t* const Names[] = {
    u"苹果", u"香蕉", u"螺丝刀", u"Apple pie", u"办公桌椅", u"打印纸A4", u"茶叶", u"矿泉水"};

double Ms(QElapsedTimer& t)
{
    return t.nsecsElapsed() / 1e6;
}

// Prints one result line. A rawMs of 0 marks a step with no vector counterpart and fills the raw
// and ratio columns with blanks. A ratio of 2.0x means the data set took twice as long.
void Row(const char* step, double ms, double rawMs, long rss)
{
    if (rawMs > 0)
        std::printf("%-34s %9.1f ms   raw %8.1f ms   ratio %5.1fx   RSS %5ld MB\n", step, ms, rawMs, ms / rawMs, rss);
    else
        std::printf("%-34s %9.1f ms   %38s RSS %5ld MB\n", step, ms, "", rss);
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The row count comes from the first argument. Text that is not a number gives 0 rows.
    const qint64 n = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1000000;
    std::printf("rows: %lld, columns: 10\n", static_cast<long long>(n));
    const long rss0 = RssMb();

    QElapsedTimer t;
    t.start();
    TDataPacket p;
    p.DefineFields({{QStringLiteral("ID"), ftInteger},
        {QStringLiteral("PROD_CODE"), ftString, 20},
        {QStringLiteral("PROD_NAME"), ftString, 60},
        {QStringLiteral("QTY"), ftBCD, 4},
        {QStringLiteral("APRICE"), ftBCD, 4},
        {QStringLiteral("AMONEY"), ftBCD, 4},
        {QStringLiteral("RATE"), ftFloat},
        {QStringLiteral("BILL_DATE"), ftDate},
        {QStringLiteral("FLAG"), ftBoolean},
        {QStringLiteral("NOTE"), ftString, 40}});
    // Reserving n rows up front keeps the append loop from growing the column storage again and
    // again.
    p.Rows.Reserve(n);
    TRaw raw;
    quint32 seed = 12345;
    // A linear congruential generator with a fixed seed, so every run builds the same rows. It
    // returns bits 8 to 31 of the new seed, a value from 0 to 16777215.
    auto rnd = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFFFF;
    };
    // Each row is appended to the packet column by column and then committed, and the same values
    // are pushed onto the plain vectors.
    for (qint64 i = 0; i < n; ++i) {
        const QString code = QStringLiteral("P%1").arg(rnd() % 900000 + 100000);
        const QString name = QString::fromUtf16(Names[rnd() % 8]);
        // Quantities are multiples of 100 and prices multiples of 10, both in TMoney raw units.
        const qint64 qty = (rnd() % 100000) * 100, price = (rnd() % 500000) * 10;
        // The amount is quantity times price, computed with TMoney multiplication and stored back
        // as its raw integer.
        const qint64 amount = TMoney::FromRaw(qty).operator*(TMoney::FromRaw(price)).Raw();
        const double rate = (rnd() % 1000) / 1000.0;
        const double date = 45000 + rnd() % 730;
        const bool flag = rnd() % 2;
        // Three rows in four get a null NOTE.
        const bool noNote = rnd() % 4 != 0;
        auto& c = p.Rows;
        c.Column(0).AppendInt(i);
        c.Column(1).AppendText(code);
        c.Column(2).AppendText(name);
        c.Column(3).AppendInt(qty);
        c.Column(4).AppendInt(price);
        c.Column(5).AppendInt(amount);
        c.Column(6).AppendFloat(rate);
        c.Column(7).AppendFloat(date);
        c.Column(8).AppendInt(flag);
        // The NOTE column gets a real null, not an empty text.
        if (noNote)
            c.Column(9).AppendNull();
        else
            c.Column(9).AppendText(QStringLiteral("备注%1").arg(i % 1000));
        // Closes the row after each of the ten columns has had exactly one value appended.
        c.CommitAppendedRow();
        raw.Id.push_back(static_cast<int>(i));
        raw.Code.emplace_back(reinterpret_cast<const char16_t*>(code.utf16()), code.size());
        raw.Name.emplace_back(reinterpret_cast<const char16_t*>(name.utf16()), name.size());
        raw.Qty.push_back(qty);
        raw.Price.push_back(price);
        raw.Amount.push_back(amount);
        raw.Rate.push_back(rate);
        raw.Date.push_back(date);
        raw.Flag.push_back(flag);
        raw.Note.emplace_back(noNote ? u"" : u"备注");
    }
    Row("build packet + plain vectors", Ms(t), 0, RssMb());

    t.restart();
    // Serialised once. The open step below is timed from these bytes.
    const QByteArray bytes = p.ToBytes();
    const double toBytes = Ms(t);
    std::printf("%-34s %9.1f ms   (%lld MB)\n", "packet to bytes", toBytes, static_cast<long long>(bytes.size() >> 20));
    // Drops the packet before the open step so that its memory does not count in the RSS
    // difference.
    p = TDataPacket();

    const long rssBefore = RssMb();
    t.restart();
    TClientDataSet ds;
    ds.SetData(TDataPacket::FromBytes(bytes));
    const double open = Ms(t);
    std::printf("%-34s %9.1f ms   RSS +%ld MB, data set %zu MB\n",
        "open from packet bytes",
        open,
        RssMb() - rssBefore,
        ds.MemoryBytes() >> 20);

    // sort on two fields
    t.restart();
    ds.SetIndexFieldNames(QStringLiteral("PROD_NAME;QTY"));
    const double sortDs = Ms(t);
    t.restart();
    // Row positions 0 to n-1, which the lambdas below sort by the same keys the data set sorts on.
    std::vector<int> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    // stable_sort keeps rows with equal keys in their earlier order.
    std::stable_sort(idx.begin(), idx.end(), [&raw](int a, int b) {
        if (raw.Name[a] != raw.Name[b])
            return raw.Name[a] < raw.Name[b];
        return raw.Qty[a] < raw.Qty[b];
    });
    Row("sort PROD_NAME;QTY", sortDs, Ms(t), RssMb());

    t.restart();
    ds.SetSort(QStringLiteral("BILL_DATE DESC, PROD_CODE"));
    const double sort2 = Ms(t);
    t.restart();
    // Descending date, then ascending code, as in the data-set sort text above.
    std::stable_sort(idx.begin(), idx.end(), [&raw](int a, int b) {
        if (raw.Date[a] != raw.Date[b])
            return raw.Date[a] > raw.Date[b];
        return raw.Code[a] < raw.Code[b];
    });
    Row("sort BILL_DATE DESC, PROD_CODE", sort2, Ms(t), RssMb());

    // filter
    t.restart();
    // The filter text and the Filtered flag are set together, and both calls fall inside the timed
    // span. RecordCount is read after the clock stops.
    ds.SetFilter(QStringLiteral("QTY >= 500 and PROD_NAME like '%果%' and FLAG = true"));
    ds.SetFiltered(true);
    const double filter = Ms(t);
    const qint64 kept = ds.RecordCount();
    t.restart();
    std::vector<int> hits;
    // Walking idx keeps the hits in the current sorted order, and only those rows feed the raw sum
    // below.
    for (int i : idx)
        if (raw.Qty[i] >= 5000000 && raw.Name[i].find(u'果') != std::u16string::npos && raw.Flag[i])
            hits.push_back(i);
    Row("filter (3 conditions, sorted view)", filter, Ms(t), RssMb());
    std::printf("  rows kept: %lld (raw %zu)\n", static_cast<long long>(kept), hits.size());

    // sum
    t.restart();
    // Sums AMONEY over the rows the filter keeps, as the raw loop sums only the hits.
    const TMoney sum = ds.Sum(QStringLiteral("AMONEY")).ToMoney();
    const double sumDs = Ms(t);
    t.restart();
    qint64 rawSum = 0;
    for (int i : hits)
        rawSum += raw.Amount[i];
    Row("sum AMONEY (filtered)", sumDs, Ms(t), RssMb());
    std::printf("  sum %s (raw %s)\n", qPrintable(sum.ToString()), qPrintable(TMoney::FromRaw(rawSum).ToString()));
    // The filter is turned off again so the locate steps search all n rows.
    ds.SetFiltered(false);

    // locate: the key of the last row in the current order, so the whole set is searched
    ds.Last();
    const QString lastCode = ds.FieldByName(QStringLiteral("PROD_CODE"))->AsString();
    const OleVariant lastId = ds.FieldByName(QStringLiteral("ID"))->Value();
    ds.First();
    t.restart();
    // The code is passed lower-cased, so a match depends on the first flag, the no-case one. ID is
    // compared as given.
    const bool found = ds.Locate(QStringLiteral("PROD_CODE;ID"), {lastCode.toLower(), lastId}, {true, false});
    const double loc = Ms(t);
    t.restart();
    const std::u16string key(reinterpret_cast<const char16_t*>(lastCode.utf16()), lastCode.size());
    qint64 rawAt = -1;
    // A linear search over the current order, where k is the zero-based position.
    for (size_t k = 0; k < idx.size(); ++k)
        if (raw.Code[idx[k]] == key && raw.Id[idx[k]] == lastId.ToInt()) {
            rawAt = static_cast<qint64>(k);
            break;
        }
    Row("locate 2 fields, no case (last row)", loc, Ms(t), RssMb());
    // rawAt + 1 lines the zero-based position up with RecNo. A miss on the raw side prints 0.
    std::printf("  found: %s at %lld (raw %lld)\n",
        found ? "yes" : "no",
        static_cast<long long>(ds.RecNo()),
        static_cast<long long>(rawAt + 1));

    t.restart();
    // Both flags are set here, the second one for the partial-key case.
    const bool partial = ds.Locate(QStringLiteral("PROD_NAME"), OleVariant(QStringLiteral("apple")), {true, true});
    Row("locate partial key", Ms(t), 0, RssMb());
    (void)partial;

    // Compare with rss0 to see the total growth over the run.
    std::printf("RSS at start %ld MB, at end %ld MB\n", rss0, RssMb());
    return 0;
}
