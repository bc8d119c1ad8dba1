#pragma once

#include <QMap>
#include <QSqlDatabase>
#include <QString>

// An ADO-style connect string: "Key=Value;Key=Value". Keys compare without regard to case; a value
// may be put between double quotes (a doubled quote inside stands for one) so it can hold ";".
class TConnectString
{
public:
    TConnectString() = default;
    explicit TConnectString(const QString& text);

    QString Value(const QString& key, const QString& fallback = {}) const;
    bool Has(const QString& key) const;
    void Set(const QString& key, const QString& value);
    QString Text() const; // quotes values that need it

    // The database kinds of this platform: "SQLite" and "PostgreSQL" providers.
    bool IsSQLite() const;
    bool IsPostgres() const;
    // A Qt connection under the given name, not yet opened; throws for another provider.
    QSqlDatabase MakeQtDatabase(const QString& connectionName) const;

    static QString Quote(const QString& value);

private:
    QList<QPair<QString, QString>> m_items;
};
