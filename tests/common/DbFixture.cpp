/*
 * Builds a throw-away database for each test. On SQLite it is a file in a fresh temporary
 * directory, copied from a template file when the environment names one. On PostgreSQL it is a new
 * database cloned on the cluster given by VELRA_TEST_PG, created and later dropped through
 * short-lived connections to the maintenance database. TTestDatabase keeps the first problem in
 * its error text instead of throwing, and its destructor closes and removes the named Qt
 * connection before dropping or deleting what it made. TDbTest makes one per parameterized test in
 * SetUp, turns an error into a skip or a failure, and offers Exec and Scalar, which throw with the
 * statement and the database's text.
 */
#include "DbFixture.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <stdexcept>

namespace {
// A process-wide sequence, so names made in one process differ even when the random part repeats;
// only the fetched value matters, so relaxed ordering is enough.
QAtomicInt g_counter;

// Joins the process id, the counter and a random number below one million with underscores, for
// example 4242_0_517. Parallel test processes thus get distinct connection and database names. The
// result holds only digits and underscores, so after a letter prefix it is a valid unquoted
// PostgreSQL identifier.
QString Unique()
{
    return QStringLiteral("%1_%2_%3")
        .arg(QCoreApplication::applicationPid())
        .arg(g_counter.fetchAndAddRelaxed(1))
        .arg(QRandomGenerator::global()->bounded(1000000));
}

// "Host=..;Port=..;User ID=..;Password=.." into its parts.
QMap<QString, QString> ParseSettings(const QString& text)
{
    QMap<QString, QString> out;
    // Items with no '=' or a leading '=' are dropped. Keys are trimmed and lower-cased, so "User
    // ID" is found as "user id". A repeated key keeps its last value, because QMap::insert
    // replaces.
    for (const QString& item : text.split(u';', Qt::SkipEmptyParts)) {
        const int eq = item.indexOf(u'=');
        if (eq > 0)
            out.insert(item.left(eq).trimmed().toLower(), item.mid(eq + 1).trimmed());
    }
    return out;
}

QSqlDatabase OpenPg(const QString& name, const QMap<QString, QString>& s, const QString& database)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(s.value(QStringLiteral("host"), QStringLiteral("127.0.0.1")));
    db.setPort(s.value(QStringLiteral("port"), QStringLiteral("5432")).toInt());
    db.setUserName(s.value(QStringLiteral("user id"), QStringLiteral("postgres")));
    db.setPassword(s.value(QStringLiteral("password")));
    db.setDatabaseName(database);
    // The result of open is not checked here; callers test isOpen() or let their first query fail.
    db.open();
    return db;
}

// Administrative statements on the cluster's maintenance database.
QString PgAdmin(const QMap<QString, QString>& s, const QStringList& statements)
{
    // Returns an empty text on success, else the first error; the statements after a failing one
    // are not run.
    const QString name = QStringLiteral("velra_admin_") + Unique();
    QString error;
    {
        QSqlDatabase db = OpenPg(name, s, QStringLiteral("postgres"));
        if (!db.isOpen()) {
            error = db.lastError().text();
        } else {
            for (const QString& sql : statements) {
                QSqlQuery q(db);
                if (!q.exec(sql)) {
                    error = q.lastError().text();
                    break;
                }
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return error;
}

// A failed connection or query counts as "no template", so the caller falls back to template0.
bool PgTemplateExists(const QMap<QString, QString>& s)
{
    const QString name = QStringLiteral("velra_probe_") + Unique();
    bool exists = false;
    {
        QSqlDatabase db = OpenPg(name, s, QStringLiteral("postgres"));
        QSqlQuery q(db);
        exists = q.exec(QStringLiteral("SELECT 1 FROM pg_database WHERE datname = 'velra_template'")) && q.next();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return exists;
}
} // namespace

QString TTestDatabase::PgServerSettings()
{
    return QProcessEnvironment::systemEnvironment().value(QStringLiteral("VELRA_TEST_PG"));
}

TTestDatabase::TTestDatabase(TDbKind kind)
    : m_kind(kind)
    , m_connectionName(QStringLiteral("velra_test_") + Unique())
{
    if (kind == TDbKind::SQLite) {
        m_sqliteDir = QDir::tempPath() + QStringLiteral("/velra_test_") + Unique();
        QDir().mkpath(m_sqliteDir);
        const QString file = m_sqliteDir + QStringLiteral("/db.sqlite");
        // The schema's template file, when the build made one, stands in for the PostgreSQL template.
        const QString tmpl =
            QProcessEnvironment::systemEnvironment().value(QStringLiteral("VELRA_TEST_SQLITE_TEMPLATE"));
        // With no template set, or its file absent, SQLite creates an empty file on open. A failed
        // copy records its error but still goes on to open. The copy error stays in Error() unless
        // the open also fails and overwrites it.
        if (!tmpl.isEmpty() && QFile::exists(tmpl) && !QFile::copy(tmpl, file))
            m_error = QStringLiteral("cannot copy the SQLite template %1").arg(tmpl);
        m_connectString = QStringLiteral("Provider=SQLite;Data Source=%1").arg(file);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        db.setDatabaseName(file);
        if (!db.open())
            m_error = db.lastError().text();
        // Keeps the SQLite path from reaching the PostgreSQL setup below.
        return;
    }

    const QString settings = PgServerSettings();
    if (settings.isEmpty()) {
        m_error = QStringLiteral("VELRA_TEST_PG is not set: run the tests through ./test.sh");
        return;
    }
    const auto s = ParseSettings(settings);
    m_pgDatabase = QStringLiteral("velra_t_") + Unique();
    // template0 gives an empty database when ./test.sh built no velra_template.
    const QString tmpl = PgTemplateExists(s) ? QStringLiteral("velra_template") : QStringLiteral("template0");
    // The name is spliced into the text because CREATE DATABASE takes no bound values; Unique()
    // yields only digits and underscores, so no quoting is needed.
    m_error = PgAdmin(s, {QStringLiteral("CREATE DATABASE %1 TEMPLATE %2").arg(m_pgDatabase, tmpl)});
    if (!m_error.isEmpty()) {
        // Cleared so the destructor does not try to drop a database that was never created.
        m_pgDatabase.clear();
        return;
    }
    // The test's connect string carries the raw settings text with the new database name appended.
    m_connectString = QStringLiteral("Provider=PostgreSQL;%1;Database=%2").arg(settings, m_pgDatabase);
    QSqlDatabase db = OpenPg(m_connectionName, s, m_pgDatabase);
    if (!db.isOpen())
        m_error = db.lastError().text();
}

TTestDatabase::~TTestDatabase()
{
    {
        // Passing false fetches the connection without opening it. The block ends the handle
        // before removeDatabase.
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
    // WITH (FORCE) drops the database even while other sessions are still connected to it. The
    // error text PgAdmin returns is ignored here.
    if (!m_pgDatabase.isEmpty())
        PgAdmin(ParseSettings(PgServerSettings()),
            {QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_pgDatabase)});
    if (!m_sqliteDir.isEmpty())
        QDir(m_sqliteDir).removeRecursively();
}

// Returns the named connection without reopening it. It is invalid when no connection was added,
// for example when VELRA_TEST_PG is unset or CREATE DATABASE failed.
QSqlDatabase TTestDatabase::Db() const
{
    return QSqlDatabase::database(m_connectionName, false);
}

void TDbTest::SetUp()
{
    m_database = std::make_unique<TTestDatabase>(GetParam());
    if (m_database->Error().isEmpty())
        return;
    // Under CI a missing cluster is a failure, never a quiet skip.
    if (GetParam() == TDbKind::PostgreSQL && TTestDatabase::PgServerSettings().isEmpty()
        && qEnvironmentVariableIsEmpty("CI"))
        GTEST_SKIP() << m_database->Error().toStdString();
    FAIL() << m_database->Error().toStdString();
}

void TDbTest::TearDown()
{
    // Destroys the database before the next test's SetUp makes another, so connections, cluster
    // databases and temporary files do not pile up.
    m_database.reset();
}

void TDbTest::Exec(const QString& sql, const QVariantList& binds) const
{
    QSqlQuery q(Db());
    // PostgreSQL cannot prepare DDL: a statement without values runs directly.
    if (binds.isEmpty()) {
        if (!q.exec(sql))
            throw std::runtime_error((sql + QStringLiteral(": ") + q.lastError().text()).toStdString());
        return;
    }
    // Values bind by position in list order, so their count and order must match the placeholders
    // in sql.
    if (!q.prepare(sql))
        throw std::runtime_error((sql + QStringLiteral(": ") + q.lastError().text()).toStdString());
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec())
        throw std::runtime_error((sql + QStringLiteral(": ") + q.lastError().text()).toStdString());
}

// Always prepares, even with no values, and returns column 0 of the first row; a query that yields
// no row also throws, possibly with an empty database error text.
QVariant TDbTest::Scalar(const QString& sql, const QVariantList& binds) const
{
    QSqlQuery q(Db());
    if (!q.prepare(sql))
        throw std::runtime_error((sql + QStringLiteral(": ") + q.lastError().text()).toStdString());
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec() || !q.next())
        throw std::runtime_error((sql + QStringLiteral(": ") + q.lastError().text()).toStdString());
    return q.value(0);
}

std::string DbKindName(const ::testing::TestParamInfo<TDbKind>& info)
{
    // Gives gtest the suffix of each instantiated name, as in Db/Suite.Test/SQLite.
    return info.param == TDbKind::SQLite ? "SQLite" : "PostgreSQL";
}
