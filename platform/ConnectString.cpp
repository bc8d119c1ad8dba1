/*
 * Parses, queries and writes back ADO-style connect strings, and turns one into a Qt SQL
 * connection. The constructor splits the text into key/value pairs and keeps them in order in
 * m_items. Because Set replaces an existing key (ignoring case) instead of adding another, a later
 * duplicate key in the text wins. Text and Quote produce a form the constructor can read back, and
 * MakeQtDatabase picks the Qt driver from the Provider key.
 */
#include "ConnectString.h"

#include <stdexcept>

TConnectString::TConnectString(const QString& text)
{
    int i = 0;
    const int n = text.size();
    while (i < n) {
        // Semicolons and whitespace between pairs are skipped, so empty segments such as ";;" and
        // leading blanks are accepted.
        while (i < n && (text[i] == u';' || text[i].isSpace()))
            ++i;
        if (i >= n)
            break;
        const int eq = text.indexOf(u'=', i);
        // A fragment with no '=' ends parsing and is dropped, so "A=1;B" yields only A.
        if (eq < 0)
            break;
        const QString key = text.mid(i, eq - i).trimmed();
        i = eq + 1;
        // Only plain spaces after '=' are skipped before checking for an opening quote.
        while (i < n && text[i] == u' ')
            ++i;
        QString value;
        // Either quote character opens a quoted value, and a doubled quote inside stands for one.
        // For example, "a""b" gives a"b.
        if (i < n && (text[i] == u'"' || text[i] == u'\'')) {
            const QChar quote = text[i++];
            while (i < n) {
                if (text[i] == quote) {
                    if (i + 1 < n && text[i + 1] == quote) {
                        value += quote;
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += text[i++];
            }
            // Anything after the closing quote, up to the next ';', is discarded. For example,
            // "x"junk gives x.
            while (i < n && text[i] != u';')
                ++i;
        } else {
            const int semi = text.indexOf(u';', i);
            const int end = semi < 0 ? n : semi;
            // An unquoted value runs to the next ';' or the end of the text and is trimmed, so it
            // cannot contain ';'.
            value = text.mid(i, end - i).trimmed();
            i = end;
        }
        Set(key, value);
    }
}

QString TConnectString::Value(const QString& key, const QString& fallback) const
{
    // This is a linear, case-insensitive search. Set keeps keys unique, so there is at most one
    // match.
    for (const auto& item : m_items)
        if (item.first.compare(key, Qt::CaseInsensitive) == 0)
            return item.second;
    return fallback;
}

bool TConnectString::Has(const QString& key) const
{
    for (const auto& item : m_items)
        if (item.first.compare(key, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

void TConnectString::Set(const QString& key, const QString& value)
{
    for (auto& item : m_items)
        if (item.first.compare(key, Qt::CaseInsensitive) == 0) {
            item.second = value;
            return;
        }
    m_items.append({key, value});
}

QString TConnectString::Quote(const QString& value)
{
    // Values with no ';', no quote and no surrounding blanks are written bare. Any other value is
    // wrapped in double quotes with inner double quotes doubled, so a;b becomes "a;b".
    if (!value.contains(u';') && !value.contains(u'"') && !value.contains(u'\'') && value.trimmed() == value)
        return value;
    QString v = value;
    v.replace(u'"', QStringLiteral("\"\""));
    return u'"' + v + u'"';
}

QString TConnectString::Text() const
{
    QStringList parts;
    for (const auto& item : m_items)
        parts << item.first + u'=' + Quote(item.second);
    return parts.join(u';');
}

bool TConnectString::IsSQLite() const
{
    return Value(QStringLiteral("Provider")).compare(QLatin1String("SQLite"), Qt::CaseInsensitive) == 0;
}

bool TConnectString::IsPostgres() const
{
    return Value(QStringLiteral("Provider")).compare(QLatin1String("PostgreSQL"), Qt::CaseInsensitive) == 0;
}

QSqlDatabase TConnectString::MakeQtDatabase(const QString& connectionName) const
{
    if (IsSQLite()) {
        // SQLite uses only Data Source, as the database file name.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        db.setDatabaseName(Value(QStringLiteral("Data Source")));
        return db;
    }
    if (IsPostgres()) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName);
        db.setHostName(Value(QStringLiteral("Host"), QStringLiteral("127.0.0.1")));
        db.setPort(Value(QStringLiteral("Port"), QStringLiteral("5432")).toInt());
        db.setUserName(Value(QStringLiteral("User ID")));
        db.setPassword(Value(QStringLiteral("Password")));
        db.setDatabaseName(Value(QStringLiteral("Database")));
        return db;
    }
    // Any other Provider, including a missing one, throws std::runtime_error with the Provider
    // value in the message.
    throw std::runtime_error(
        QStringLiteral("不支持的数据库类型：%1").arg(Value(QStringLiteral("Provider"))).toStdString());
}
