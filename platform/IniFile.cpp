/*
 * Loads an INI file into an ordered in-memory list of sections, each holding ordered key and value
 * pairs, and serves reads and writes on that list with case-insensitive linear lookups. Nothing
 * reaches the disk until Save, which writes the whole list as UTF-8. Comments and blank lines are
 * dropped while parsing, so Save does not reproduce them.
 */
#include "IniFile.h"

#include "TextCodec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

namespace {
bool Same(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QString DecodeFile(const QByteArray& bytes)
{
    // A byte-order mark decides UTF-8 outright; otherwise a strict UTF-8 decode is tried, and any
    // invalid sequence sends the whole file to GBK.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(bytes.mid(3));
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return TextCodec::FromGbk(bytes);
}

// Keeps each value on one line, since Parse splits on line breaks and would read the rest of a
// value as separate lines.
QString OneLine(QString value)
{
    value.replace(u'\r', u' ');
    value.replace(u'\n', u' ');
    return value.trimmed();
}
} // namespace

TIniFile::TIniFile(const QString& fileName)
    : m_fileName(fileName)
{
    QFile file(fileName);
    // A missing file leaves an empty list with Loaded() true, so a first Save creates it.
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        m_loaded = false;
        return;
    }
    Parse(DecodeFile(file.readAll()));
}

void TIniFile::Parse(const QString& text)
{
    TSection* current = nullptr;
    const QStringList lines = text.split(u'\n');
    // Splitting on '\n' alone also handles CRLF files because trimming drops the '\r'.
    for (QString line : lines) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            const QString name = line.mid(1, line.size() - 2).trimmed();
            // A repeated section header merges into the first section of that name.
            current = Find(name);
            if (!current) {
                m_sections.append({name, {}});
                current = &m_sections.last();
            }
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        // Key lines before any header, lines without '=' and lines with nothing before the '=' are
        // skipped; the value keeps any further '=' signs.
        if (!current || eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        bool replaced = false;
        // A repeated key keeps its first spelling and takes the last value, e.g. "A=1" then "a=2"
        // leaves A=2.
        for (auto& item : current->Values)
            if (Same(item.first, key)) {
                item.second = value;
                replaced = true;
                break;
            }
        if (!replaced)
            current->Values.append({key, value});
    }
}

TIniFile::TSection* TIniFile::Find(const QString& section)
{
    for (auto& s : m_sections)
        if (Same(s.Name, section))
            return &s;
    return nullptr;
}

const TIniFile::TSection* TIniFile::Find(const QString& section) const
{
    for (const auto& s : m_sections)
        if (Same(s.Name, section))
            return &s;
    return nullptr;
}

QString TIniFile::ReadString(const QString& section, const QString& key, const QString& fallback) const
{
    if (const TSection* s = Find(section))
        for (const auto& item : s->Values)
            if (Same(item.first, key))
                return item.second;
    return fallback;
}

int TIniFile::ReadInteger(const QString& section, const QString& key, int fallback) const
{
    bool ok = false;
    // A missing key gives an empty text that fails toInt, so both missing and non-integer values
    // such as "12abc" return the fallback.
    const int value = ReadString(section, key).toInt(&ok);
    return ok ? value : fallback;
}

bool TIniFile::ReadBool(const QString& section, const QString& key, bool fallback) const
{
    // Any non-zero integer is true; text such as "true" is no integer and yields the fallback.
    return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value)
{
    TSection* s = Find(section);
    if (!s) {
        m_sections.append({section.trimmed(), {}});
        s = &m_sections.last();
    }
    const QString line = OneLine(value);
    for (auto& item : s->Values)
        if (Same(item.first, key)) {
            item.second = line;
            return;
        }
    s->Values.append({key.trimmed(), line});
}

void TIniFile::WriteInteger(const QString& section, const QString& key, int value)
{
    WriteString(section, key, QString::number(value));
}

void TIniFile::WriteBool(const QString& section, const QString& key, bool value)
{
    WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

bool TIniFile::SectionExists(const QString& section) const
{
    return Find(section) != nullptr;
}

bool TIniFile::ValueExists(const QString& section, const QString& key) const
{
    if (const TSection* s = Find(section))
        for (const auto& item : s->Values)
            if (Same(item.first, key))
                return true;
    return false;
}

QStringList TIniFile::Sections() const
{
    QStringList names;
    for (const auto& s : m_sections)
        names << s.Name;
    return names;
}

QStringList TIniFile::Keys(const QString& section) const
{
    QStringList keys;
    if (const TSection* s = Find(section))
        for (const auto& item : s->Values)
            keys << item.first;
    return keys;
}

void TIniFile::DeleteKey(const QString& section, const QString& key)
{
    if (TSection* s = Find(section))
        s->Values.removeIf([&](const auto& item) { return Same(item.first, key); });
}

bool TIniFile::EraseSection(const QString& section)
{
    return m_sections.removeIf([&](const TSection& s) { return Same(s.Name, section); }) > 0;
}

bool TIniFile::Save()
{
    QString text;
    for (const auto& s : m_sections) {
        text += u'[' + s.Name + QStringLiteral("]\n");
        for (const auto& item : s.Values)
            text += item.first + u'=' + item.second + u'\n';
        text += u'\n';
    }
    // Missing parent folders are created first, as QSaveFile cannot open a file in a folder that
    // does not exist.
    QDir().mkpath(QFileInfo(m_fileName).absolutePath());
    QSaveFile file(m_fileName);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(text.toUtf8());
    // QSaveFile writes to a temporary file and commit moves it over the target, so a failed write
    // leaves the old file in place and returns false.
    return file.commit();
}
