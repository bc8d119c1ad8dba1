#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <gtest/gtest.h>

// One test body runs on SQLite (a temporary file) and on PostgreSQL (the cluster that ./test.sh starts,
// its address in VELRA_TEST_PG). Every test gets a database of its own, cloned from the template that
// ./test.sh built, so tests never see each other's rows.
enum class TDbKind
{
    SQLite,
    PostgreSQL
};

// A throw-away database; also used by benchmarks.
class TTestDatabase
{
public:
    explicit TTestDatabase(TDbKind kind);
    ~TTestDatabase();
    TTestDatabase(const TTestDatabase&) = delete;
    TTestDatabase& operator=(const TTestDatabase&) = delete;

    // An empty text when the database is ready, else why it is not (no cluster, ...).
    QString Error() const { return m_error; }
    TDbKind Kind() const { return m_kind; }
    // The program's connect string for it ("Provider=SQLite;Data Source=..." or "Provider=PostgreSQL;...").
    QString ConnectString() const { return m_connectString; }
    // A Qt connection of the test's own, opened.
    QSqlDatabase Db() const;

    static QString PgServerSettings(); // VELRA_TEST_PG, empty when unset

private:
    TDbKind m_kind;
    QString m_error;
    QString m_connectString;
    QString m_connectionName;
    QString m_pgDatabase;
    QString m_sqliteDir;
};

class TDbTest : public ::testing::TestWithParam<TDbKind>
{
protected:
    void SetUp() override;
    void TearDown() override;

    TDbKind Kind() const { return GetParam(); }
    bool IsPostgres() const { return GetParam() == TDbKind::PostgreSQL; }
    QSqlDatabase Db() const { return m_database->Db(); }
    QString ConnectString() const { return m_database->ConnectString(); }

    // Runs a statement on the test's own connection; a failure throws with the database's text.
    void Exec(const QString& sql, const QVariantList& binds = {}) const;
    QVariant Scalar(const QString& sql, const QVariantList& binds = {}) const;

private:
    std::unique_ptr<TTestDatabase> m_database;
};

std::string DbKindName(const ::testing::TestParamInfo<TDbKind>& info);

#define VELRA_DB_TEST_SUITE(Suite)                                                                                     \
    INSTANTIATE_TEST_SUITE_P(Db, Suite, ::testing::Values(TDbKind::SQLite, TDbKind::PostgreSQL), DbKindName)
