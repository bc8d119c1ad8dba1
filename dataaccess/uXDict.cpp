/*
 * Holds two lookups filled from data sets: field titles grouped by table, and message texts stored
 * as "key=text" strings. Both are read from the title column that matches the language. Tables are
 * found through a hash from the upper-cased name to a position in the table vector, so table names
 * match in any case. Field names and text keys are matched case-insensitively by a linear scan.
 * LoadTitles and LoadTexts each replace only their own lookup.
 */
#include "uXDict.h"

#include "TextCodec.h"

// A traditional-script locale picks langTHS; every other locale picks langCHS.
TXDict::TXDict()
    : TXDict(TextCodec::IsTraditionalLocale() ? langTHS : langCHS)
{ }

TXDict::TXDict(int language)
    : m_language(language)
{ }

QString TXDict::GetText(const QString& key, const QString& defaultText, int) const
{
    for (const QString& entry : m_texts) {
        const int eq = entry.indexOf(u'=');
        // Returns the first entry whose part before the first '=' equals the key in any case.
        // Everything after that '=' is the text, including any further '='.
        if (eq >= 0 && entry.left(eq).compare(key, Qt::CaseInsensitive) == 0)
            return entry.mid(eq + 1);
    }
    return defaultText;
}

int TXDict::FindTable(const QString& name) const
{
    // Returns -1 for a table that was never loaded.
    return m_tableIndex.value(name.toUpper(), -1);
}

QString TXDict::GetFieldTitle(const QString& tables, const QString& field, const QString& defaultText) const
{
    if (tables.isEmpty())
        return {};
    // Names are trimmed, so "A, B" looks in A and then B. An unknown table, or an empty title,
    // lets a later table in the list supply the title.
    for (const QString& raw : tables.split(u',')) {
        const int t = FindTable(raw.trimmed());
        if (t < 0)
            continue;
        for (const TEntry& e : m_tables[t].Entries)
            if (e.Field.compare(field, Qt::CaseInsensitive) == 0 && !e.Title.isEmpty())
                return e.Title;
    }
    return defaultText;
}

QString TXDict::TitleColumn() const
{
    switch (m_language) {
    case langTHS:
        return QStringLiteral("THS_TITLE");
    case langENG:
        return QStringLiteral("ENG_TITLE");
    default:
        // Any language value other than langTHS or langENG reads the simplified-script column.
        return QStringLiteral("CHS_TITLE");
    }
}

void TXDict::LoadTitles(TAbstractDataSet& dataSet)
{
    Clear();
    const TAbstractField* name = dataSet.FindField(QStringLiteral("TBL_NAME"));
    const TAbstractField* field = dataSet.FindField(QStringLiteral("TBL_FIELD"));
    const TAbstractField* title = dataSet.FindField(TitleColumn());
    const TAbstractField* type = dataSet.FindField(QStringLiteral("FLD_TYPE"));
    // FLD_TYPE is optional and gives 0 when absent; without the other three columns the dictionary
    // stays empty.
    if (!name || !field || !title)
        return;
    QString previous;
    int current = -1;
    for (dataSet.First(); !dataSet.Eof(); dataSet.Next()) {
        const QString tableName = name->Value().ToString();
        // The index is looked up only when the name changes between rows. A name met again later,
        // in any case, joins its earlier table: rows A, A, B, a put three entries in A.
        if (current < 0 || tableName != previous) {
            current = FindTable(tableName);
            if (current < 0) {
                m_tables.append(TTable{tableName, {}});
                current = m_tables.size() - 1;
                m_tableIndex.insert(tableName.toUpper(), current);
            }
            previous = tableName;
        }
        m_tables[current].Entries.append(
            TEntry{field->Value().ToString(), title->Value().ToString(), type ? type->Value().ToInt() : 0});
    }
}

void TXDict::LoadTexts(TAbstractDataSet& dataSet)
{
    m_texts.clear();
    const TAbstractField* key = dataSet.FindField(QStringLiteral("TITLE_ID"));
    const TAbstractField* title = dataSet.FindField(TitleColumn());
    if (!key || !title)
        return;
    for (dataSet.First(); !dataSet.Eof(); dataSet.Next())
        if (!title->Value().ToString().isEmpty())
            m_texts << key->Value().ToString() + u'=' + title->Value().ToString();
}

void TXDict::Clear()
{
    // Only the titles are cleared; the message texts loaded by LoadTexts stay.
    m_tables.clear();
    m_tableIndex.clear();
}
