#pragma once

#include "DataSetIntf.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

// Captions and messages in the operator's script. Every request carries the text to use when the
// dictionary has none, so an empty dictionary does no harm.
class TXDict
{
public:
    enum TLanguage
    {
        langCHS = 1,
        langTHS = 2,
        langENG = 3
    };

    TXDict(); // the language of the system locale
    explicit TXDict(int language); // for a given language
    int Language() const { return m_language; }

    QString GetText(const QString& key, const QString& defaultText, int style = 0) const;
    // The title from the first table of the comma list that has a non-empty one, else the default.
    QString GetFieldTitle(const QString& tables, const QString& field, const QString& defaultText) const;
    // Replaces the titles from rows TBL_NAME, TBL_FIELD, ENG_TITLE, CHS_TITLE, THS_TITLE, FLD_TYPE
    // ordered by TBL_NAME.
    void LoadTitles(TAbstractDataSet& dataSet);
    // Fills the texts from rows TITLE_ID, ENG_TITLE, CHS_TITLE, THS_TITLE.
    void LoadTexts(TAbstractDataSet& dataSet);
    void Clear();
    int TableCount() const { return m_tables.size(); }

private:
    struct TEntry
    {
        QString Field;
        QString Title;
        int FieldType = 0;
    };
    struct TTable
    {
        QString Name;
        QVector<TEntry> Entries;
    };
    int FindTable(const QString& name) const;
    QString TitleColumn() const;

    int m_language = langCHS;
    QStringList m_texts; // "key=text"
    QVector<TTable> m_tables;
    QHash<QString, int> m_tableIndex; // upper-cased name -> position
};
