#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// A small INI file: "[section]" lines and "key=value" lines, sections and keys compared without
// regard to case, order kept. Section names are taken as they stand, so registry-like paths with
// "\" or "/" are fine. Values are one line each (line breaks written as spaces), spaces around
// keys and values are dropped, lines starting with ";" or "#" are comments.
// Reads UTF-8 (with or without a byte-order mark) and falls back to GBK for files from outside;
// writes UTF-8. Changes stay in memory until Save(), which replaces the file as a whole.
class TIniFile
{
public:
    explicit TIniFile(const QString& fileName);

    QString FileName() const { return m_fileName; }
    // False when the file exists but could not be read.
    bool Loaded() const { return m_loaded; }

    QString ReadString(const QString& section, const QString& key, const QString& fallback = {}) const;
    // The fallback also for a value that is no integer.
    int ReadInteger(const QString& section, const QString& key, int fallback = 0) const;
    bool ReadBool(const QString& section, const QString& key, bool fallback = false) const;

    void WriteString(const QString& section, const QString& key, const QString& value);
    void WriteInteger(const QString& section, const QString& key, int value);
    void WriteBool(const QString& section, const QString& key, bool value);

    bool SectionExists(const QString& section) const;
    bool ValueExists(const QString& section, const QString& key) const;
    QStringList Sections() const;
    QStringList Keys(const QString& section) const;
    void DeleteKey(const QString& section, const QString& key);
    // True when the section was there.
    bool EraseSection(const QString& section);

    // Writes the whole file at once (never half-written); false when it could not be written.
    bool Save();

private:
    struct TSection
    {
        QString Name;
        QList<QPair<QString, QString>> Values;
    };
    TSection* Find(const QString& section);
    const TSection* Find(const QString& section) const;
    void Parse(const QString& text);

    QString m_fileName;
    bool m_loaded = true;
    QList<TSection> m_sections;
};
