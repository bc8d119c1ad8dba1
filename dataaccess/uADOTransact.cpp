/*
 * Runs business-object SQL on SQLite or PostgreSQL through Qt SQL, behind the agent interface.
 * Connect strings naming other providers are converted where possible: the file provider becomes
 * SQLite and SQLOLEDB becomes PostgreSQL, while the rest are refused. Statements with :NAME
 * references are rewritten to positional markers, bound from a parameter list, and kept prepared
 * in a small least-recently-used cache keyed by their text. Transactions nest by a depth count.
 * The first failure or rollback undoes the whole transaction at once and blocks statements and
 * commits until the outermost rollback. Data sets are filled from a query, and their change logs
 * are written back row by row.
 */
#include "uADOTransact.h"

#include "ClientDataSet.h"
#include "ConnectString.h"
#include "uDbProcs.h"

#include <QAtomicInt>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlRecord>

#include <libpq-fe.h>
#include <mutex>
#include <sqlite3.h>
#include <stdexcept>

namespace {
const char* const kRolledBackStatement = "当前事务已经回滚，语句没有执行";
const char* const kRolledBackCommit = "当前事务已经回滚，不能提交";
const char* const kNoTransaction = "没有活动的事务，不能提交";
const char* const kNotConnected = "数据库没有连接";
const char* const kBadDataSet = "初始化 ADO 属性错误";

// Numbers each agent's Qt connection name; Qt keeps connection names process-wide, so no two
// agents may share one.
QAtomicInt g_agentCounter;

// Every error of this agent leaves as std::runtime_error carrying the text.
[[noreturn]] void Raise(const QString& text)
{
    throw std::runtime_error(text.toStdString());
}

// Used by the interface methods this agent does not support; being noreturn, it lets them end
// without a return statement.
[[noreturn]] void Refuse(const char* method)
{
    Raise(QStringLiteral("%1 不支持方法").arg(QString::fromUtf8(method)));
}

// Maps a provider name found in a connect string to a database kind.
struct TKindRow
{
    const char* pattern;
    int kind;
};

// In the order of the test: the first provider name found anywhere in the text decides.
const TKindRow kKindRows[] = {
    {"SQLOLEDB.1", dbSqlServer},
    {"PROVIDER=POSTGRESQL", dbSqlServer},
    {"MSDAORA.1", dbOracle},
    {"ORAOLEDB.ORACLE.1", dbOracle},
    {"SYBASE.ASEOLEDBPROVIDER.2", dbSybase},
    {"MSDASQL.1", dbOdbc},
    {"IBMDADB2.1", dbDB2},
    {"MICROSOFT.JET.OLEDB.4.0", dbAccess},
    {"PROVIDER=SQLITE", dbAccess},
};

// Only these four kinds have a refusal text; every other kind yields an empty string, which
// callers read as accepted.
QString RefusedKindText(int kind)
{
    switch (kind) {
    case dbOracle:
        return QStringLiteral("本系统不支持 Oracle 数据库，请使用 SQLite 或 PostgreSQL 的连接串");
    case dbSybase:
        return QStringLiteral("本系统不支持 Sybase 数据库，请使用 SQLite 或 PostgreSQL 的连接串");
    case dbDB2:
        return QStringLiteral("本系统不支持 DB2 数据库，请使用 SQLite 或 PostgreSQL 的连接串");
    case dbOdbc:
        return QStringLiteral("本系统不支持 ODBC 数据源（MSDASQL.1），请使用 SQLite 或 PostgreSQL 的连接串");
    default:
        return {};
    }
}

// ASCII letters and underscore only, so a colon before a digit or a non-ASCII letter does not
// start a reference.
bool IsNameStart(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_';
}

bool IsNameChar(QChar c)
{
    return IsNameStart(c) || (c.unicode() >= '0' && c.unicode() <= '9');
}

bool IsQuote(QChar c)
{
    return c == u'\'' || c == u'"' || c == u'`';
}

// Statements that change the schema: prepared statements of the cache may no longer fit it.
bool ChangesSchema(const QString& sql)
{
    // After trimming, eight characters are enough to test the three keywords in any letter case.
    const QString head = sql.trimmed().left(8).toUpper();
    return head.startsWith(QLatin1String("CREATE")) || head.startsWith(QLatin1String("ALTER"))
        || head.startsWith(QLatin1String("DROP"));
}

QString ErrorText(const QSqlError& error)
{
    // Prefers the driver's own message and falls back to Qt's combined text when the driver gave
    // none.
    const QString db = error.databaseText().trimmed();
    return db.isEmpty() ? error.text().trimmed() : db;
}
} // namespace

// ---- construction ----

TADOTransact::TADOTransact()
    : m_connName(QStringLiteral("velra_agent_%1").arg(g_agentCounter.fetchAndAddRelaxed(1)))
{ }

TADOTransact::~TADOTransact()
{
    // Closing under the lock also rolls back a transaction still open.
    std::lock_guard guard(m_lock);
    CloseConnection();
}

// ---- kinds and connect strings ----

int TADOTransact::KindOfConnectString(const QString& connStr)
{
    // Case-insensitive. A SQLite string that also mentions SQLOLEDB.1 is dbSqlServer because that
    // row comes first, and a text matching no row is dbSqlServer too.
    const QString upper = connStr.toUpper();
    // First match in the table's order, not in the text's order.
    for (const TKindRow& row : kKindRows)
        if (upper.contains(QLatin1String(row.pattern)))
            return row.kind;
    return dbSqlServer;
}

QString TADOTransact::NativeConnectString(const QString& connStr)
{
    const TConnectString cs(connStr);
    // SQLite and PostgreSQL strings pass through unchanged.
    if (cs.IsSQLite() || cs.IsPostgres())
        return connStr;
    const QString provider = cs.Value(QStringLiteral("Provider")).trimmed();
    const QString upper = provider.toUpper();
    // The file provider keeps only its file, which must be named.
    if (upper == QLatin1String("MICROSOFT.JET.OLEDB.4.0")) {
        const QString file = cs.Value(QStringLiteral("Data Source")).trimmed();
        if (file.isEmpty())
            Raise(QStringLiteral("连接串没有指定数据库文件（Data Source）"));
        TConnectString out;
        out.Set(QStringLiteral("Provider"), QStringLiteral("SQLite"));
        out.Set(QStringLiteral("Data Source"), file);
        return out.Text();
    }
    // A SQLOLEDB string becomes a PostgreSQL one: Data Source srv\INST,5433 gives Host srv and
    // Port 5433, and the instance name is dropped.
    if (upper == QLatin1String("SQLOLEDB.1") || upper == QLatin1String("SQLOLEDB")) {
        QString server = cs.Value(QStringLiteral("Data Source"), cs.Value(QStringLiteral("Server"))).trimmed();
        QString port;
        const int comma = server.indexOf(u',');
        if (comma >= 0) {
            port = server.mid(comma + 1).trimmed();
            server = server.left(comma).trimmed();
        }
        const int slash = server.indexOf(u'\\');
        if (slash >= 0)
            server = server.left(slash);
        // Local aliases (empty, "." or "(local)") become 127.0.0.1.
        if (server.isEmpty() || server == QLatin1String(".")
            || server.compare(QLatin1String("(local)"), Qt::CaseInsensitive) == 0)
            server = QStringLiteral("127.0.0.1");
        TConnectString out;
        out.Set(QStringLiteral("Provider"), QStringLiteral("PostgreSQL"));
        out.Set(QStringLiteral("Host"), server);
        if (!port.isEmpty())
            out.Set(QStringLiteral("Port"), port);
        // Each value falls back to its alternative key: Initial Catalog or Database, User ID or
        // UID, Password or PWD.
        out.Set(QStringLiteral("Database"),
            cs.Value(QStringLiteral("Initial Catalog"), cs.Value(QStringLiteral("Database"))));
        out.Set(QStringLiteral("User ID"), cs.Value(QStringLiteral("User ID"), cs.Value(QStringLiteral("UID"))));
        out.Set(QStringLiteral("Password"), cs.Value(QStringLiteral("Password"), cs.Value(QStringLiteral("PWD"))));
        return out.Text();
    }
    // Only the provider is classified, so a recognized unsupported provider gets its own refusal.
    // An unknown one falls to dbSqlServer, has no refusal text and gets the generic message.
    const QString refused = RefusedKindText(KindOfConnectString(QStringLiteral("Provider=") + provider));
    if (!refused.isEmpty())
        Raise(refused);
    Raise(
        QStringLiteral("不支持的数据库提供程序：%1").arg(provider.isEmpty() ? QStringLiteral("（未指定）") : provider));
}

// ---- the :NAME scanner ----

TSqlScan TADOTransact::ScanParams(const QString& text, bool postgres)
{
    // Returns the text with each reference replaced by ? and the names in marker order, so binding
    // is by position. For example, WHERE a = :ID OR b = :ID gives WHERE a = ? OR b = ? with the
    // names ID and ID.
    TSqlScan out;
    out.Text.reserve(text.size());
    const qsizetype n = text.size();
    qsizetype copied = 0; // text[copied, i) is still to be appended
    qsizetype i = 0;
    // Appends the untouched stretch since the last replacement, so text is copied in runs.
    auto flush = [&](qsizetype upTo) {
        if (upTo > copied)
            out.Text.append(QStringView(text).mid(copied, upTo - copied));
    };
    while (i < n) {
        const QChar c = text[i];
        // Quoted text, line comments and block comments are skipped whole, so a colon inside them
        // never starts a reference; an unclosed one runs to the end.
        if (IsQuote(c)) {
            // A doubled quote inside a literal simply ends and reopens it.
            const qsizetype close = text.indexOf(c, i + 1);
            i = close < 0 ? n : close + 1;
            continue;
        }
        if (c == u'-' && i + 1 < n && text[i + 1] == u'-') {
            const qsizetype eol = text.indexOf(u'\n', i + 2);
            i = eol < 0 ? n : eol + 1;
            continue;
        }
        if (c == u'/' && i + 1 < n && text[i + 1] == u'*') {
            const qsizetype close = text.indexOf(QLatin1String("*/"), i + 2);
            i = close < 0 ? n : close + 2;
            continue;
        }
        // A colon at the very end, like any other character, stays as text.
        if (c != u':' || i + 1 >= n) {
            ++i;
            continue;
        }
        const QChar next = text[i + 1];
        if (next == u':') {
            // The PostgreSQL cast stays; elsewhere a doubled colon stands for one colon.
            flush(i);
            out.Text.append(postgres ? QLatin1String("::") : QLatin1String(":"));
            i += 2;
            copied = i;
            continue;
        }
        // A quoted name such as :"Unit Price" runs to the matching quote, spaces included; without
        // a closing quote the name runs to the end.
        if (next == u'"' || next == u'\'') {
            const qsizetype close = text.indexOf(next, i + 2);
            const qsizetype end = close < 0 ? n : close;
            flush(i);
            out.Names << text.mid(i + 2, end - i - 2);
            out.Text.append(u'?');
            i = close < 0 ? n : close + 1;
            copied = i;
            continue;
        }
        // A colon followed by anything else, as in := or :1, stays as text.
        if (!IsNameStart(next)) {
            ++i;
            continue;
        }
        // The name is letters, digits and underscores after its first letter, without the colon.
        qsizetype j = i + 2;
        while (j < n && IsNameChar(text[j]))
            ++j;
        flush(i);
        out.Names << text.mid(i + 1, j - i - 1);
        out.Text.append(u'?');
        i = j;
        copied = i;
    }
    // Appends the tail after the last replacement.
    flush(n);
    return out;
}

QVariant TADOTransact::BindValue(const OleVariant& value, bool postgres)
{
    // A byte array binds as a blob; any other array is refused.
    if (value.IsArray()) {
        if (value.ArrayData() && value.ArrayData()->ElemType == varByte)
            return value.ToBytes();
        Raise(QStringLiteral("参数值是数组，不能绑定到语句"));
    }
    switch (value.BaseType()) {
    case varEmpty:
    case varNull:
        // Empty and Null both bind as SQL NULL.
        return QVariant();
    case varBoolean:
        return value.ToBool();
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
        return static_cast<int>(value.RawInt());
    case varLongWord:
    case varInt64:
    case varUInt64:
        return static_cast<qlonglong>(value.RawInt());
    case varSingle:
    case varDouble:
        return value.RawFloat();
    case varCurrency: {
        const TMoney money = value.ToMoney();
        // A whole amount binds as an integer, so 12 binds 12. An amount of 12.5 binds as the
        // ToFixedString text on PostgreSQL and as a double elsewhere.
        if (money.Raw() % TMoney::Scale == 0)
            return static_cast<qlonglong>(money.Raw() / TMoney::Scale);
        // PostgreSQL gets the exact decimal; SQLite keeps a fraction as a double anyway, and a text
        // would compare as text where no column lends it a type.
        if (postgres)
            return money.ToFixedString();
        return money.ToDouble();
    }
    case varDate: {
        const QDateTime dt = value.ToDateTime();
        // Midnight binds as the date alone and any other time as date and time, both as text in
        // year-month-day order.
        if (dt.time() == QTime(0, 0))
            return dt.date().toString(QStringLiteral("yyyy-MM-dd"));
        return dt.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    }
    case varOleStr:
        return value.ToString();
    default:
        // Other types use the variant's generic conversion.
        return value.ToQVariant();
    }
}

// ---- connection ----

int TADOTransact::Initialize(const QString& connStr)
{
    std::lock_guard guard(m_lock);
    // Only records the string and its kind; nothing connects until Connect, and an open connection
    // is left as it is.
    m_connStr = connStr;
    m_kind = KindOfConnectString(connStr);
    return 0;
}

QString TADOTransact::GetConnectionString() const
{
    std::lock_guard guard(m_lock);
    return m_connStr;
}

int TADOTransact::Connect()
{
    std::lock_guard guard(m_lock);
    // Kinds without native support are refused before the string is converted.
    const QString refused = RefusedKindText(m_kind);
    if (!refused.isEmpty())
        Raise(refused);
    const QString native = NativeConnectString(m_connStr);
    const TConnectString cs(native);
    // A string whose text matched one kind but converts to another database is refused: a SQLite
    // string mentioning SQLOLEDB.1 has kind dbSqlServer but provider SQLite.
    const int providerKind = cs.IsSQLite() ? dbAccess : dbSqlServer;
    if (providerKind != m_kind)
        Raise(QStringLiteral("连接串中出现了另一个数据库提供程序的名称，数据库类型（%1）与提供程序 %2 不符")
                  .arg(m_kind)
                  .arg(cs.Value(QStringLiteral("Provider"))));
    // Reconnecting to the same database does nothing; switching databases inside a transaction is
    // refused, since closing would roll it back.
    if (m_db.isOpen()) {
        if (native == m_nativeConnStr)
            return 0;
        if (m_depth > 0)
            Raise(QStringLiteral("事务没有结束，不能重新连接数据库"));
    }
    CloseConnection();
    if (cs.IsSQLite()) {
        // Connecting never creates a database: a missing file is a wrong setting.
        const QString file = cs.Value(QStringLiteral("Data Source"));
        // The name :memory: is the only one accepted without a file.
        if (file != QLatin1String(":memory:") && !QFileInfo(file).isFile())
            Raise(QStringLiteral("数据库文件不存在：%1").arg(file));
    }
    m_db = cs.MakeQtDatabase(m_connName);
    // SQLite waits up to 10000 ms for a lock held by another connection; PostgreSQL gives up
    // connecting after 15 seconds.
    if (cs.IsSQLite())
        m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    else
        m_db.setConnectOptions(QStringLiteral("connect_timeout=15"));
    if (!m_db.open()) {
        const QString text = ErrorText(m_db.lastError());
        // The failed connection is removed before raising, so the next Connect starts clean.
        CloseConnection();
        Raise(QStringLiteral("连接数据库失败：%1").arg(text));
    }
    m_postgres = cs.IsPostgres();
    m_nativeConnStr = native;
    // Taken once the connection is open, for DoTerminate to use from another thread.
    KeepCancelHandle();
    return 0;
}

int TADOTransact::DbLogin(int /*dbId*/)
{
    std::lock_guard guard(m_lock);
    // The database id is not used; login only makes sure the connection is open.
    if (!m_db.isOpen())
        Connect();
    return 0;
}

bool TADOTransact::Connected() const
{
    std::lock_guard guard(m_lock);
    return m_db.isOpen();
}

int TADOTransact::DisConnect()
{
    std::lock_guard guard(m_lock);
    CloseConnection();
    return 0;
}

void TADOTransact::CloseConnection()
{
    // Cancel handles go first, so no cancel targets a connection being closed; cached statements
    // go before the close because they are bound to it.
    DropCancelHandle();
    ClearStatements();
    if (m_db.isValid()) {
        // A failed transaction was already rolled back when it failed, so only a live one is
        // rolled back here.
        if (m_db.isOpen() && m_depth > 0 && !m_failed)
            m_db.rollback();
        m_db.close();
    }
    // The handle is released before removeDatabase, which Qt expects when nothing still uses the
    // connection.
    m_db = QSqlDatabase();
    if (QSqlDatabase::contains(m_connName))
        QSqlDatabase::removeDatabase(m_connName);
    // Depth and failure are reset, so a dropped connection never leaves a transaction counted.
    m_depth = 0;
    m_failed = false;
    m_nativeConnStr.clear();
}

int TADOTransact::DbType() const
{
    std::lock_guard guard(m_lock);
    return m_kind;
}

// ---- transactions ----

int TADOTransact::BeginTrans()
{
    std::lock_guard guard(m_lock);
    if (!m_db.isOpen())
        Raise(QString::fromUtf8(kNotConnected));
    // Only the outermost call opens a database transaction; inner calls only count.
    if (m_depth == 0) {
        // SQLite takes the write lock at once, so two writers never deadlock upgrading a read lock.
        QSqlQuery q(m_db);
        if (!q.exec(m_postgres ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE")))
            Raise(QStringLiteral("开始事务失败：%1").arg(ErrorText(q.lastError())));
        // A new transaction starts unfailed.
        m_failed = false;
    }
    ++m_depth;
    return 0;
}

int TADOTransact::CommitTrans()
{
    std::lock_guard guard(m_lock);
    if (m_depth == 0)
        Raise(QString::fromUtf8(kNoTransaction));
    // A failed transaction cannot be committed at any depth; only rollbacks unwind it.
    if (m_failed)
        Raise(QString::fromUtf8(kRolledBackCommit));
    // Inner commits only count down, so Begin, Begin, Commit, Commit commits once, at the last
    // call.
    if (m_depth > 1) {
        --m_depth;
        return 0;
    }
    if (!m_db.commit()) {
        const QString text = ErrorText(m_db.lastError());
        // A failed commit is rolled back and marked, so the caller's rollbacks unwind the depth as
        // usual.
        MarkFailed();
        Raise(QStringLiteral("提交事务失败：%1").arg(text));
    }
    m_depth = 0;
    return 0;
}

int TADOTransact::RollbackTrans()
{
    std::lock_guard guard(m_lock);
    // Rolling back with no transaction does nothing.
    if (m_depth == 0)
        return 0;
    // Even an inner rollback undoes the whole transaction. From depth 2 it rolls back, marks the
    // transaction failed and leaves depth 1. Statements and commit then raise until the outer
    // rollback reaches 0 and clears the mark.
    MarkFailed();
    if (--m_depth == 0)
        m_failed = false;
    return 0;
}

void TADOTransact::MarkFailed()
{
    // Outside a transaction, or once already rolled back, nothing happens, so errors outside a
    // transaction only raise.
    if (m_depth == 0 || m_failed)
        return;
    m_failed = true;
    // Finished statements hold nothing, but a reset before the rollback keeps SQLite from refusing it.
    for (auto& st : m_lru)
        if (st.Query)
            st.Query->finish();
    m_db.rollback();
}

bool TADOTransact::InTransaction() const
{
    std::lock_guard guard(m_lock);
    return m_depth > 0;
}

int TADOTransact::TransactionDepth() const
{
    std::lock_guard guard(m_lock);
    return m_depth;
}

bool TADOTransact::TransactionFailed() const
{
    std::lock_guard guard(m_lock);
    return m_failed;
}

// ---- statements ----

void TADOTransact::EnsureUsable() const
{
    // Every statement path checks this first: no connection, or a transaction already rolled back,
    // raises before anything runs.
    if (!m_db.isOpen())
        Raise(QString::fromUtf8(kNotConnected));
    if (m_failed)
        Raise(QString::fromUtf8(kRolledBackStatement));
}

void TADOTransact::Fail(const QString& text)
{
    // Database errors pass through here; inside a transaction they roll it back before raising.
    MarkFailed();
    Raise(text);
}

TADOTransact::TStatement& TADOTransact::Statement(const QString& text)
{
    // On a cache hit the entry moves to the front; splice keeps the list iterators stored in
    // m_index valid.
    const auto found = m_index.constFind(text);
    if (found != m_index.constEnd()) {
        m_lru.splice(m_lru.begin(), m_lru, found.value());
        return m_lru.front();
    }
    // When the cache is full, the least recently used entry at the back is dropped with its
    // prepared query.
    if (static_cast<int>(m_lru.size()) >= StatementCacheSize) {
        m_index.remove(m_lru.back().Key);
        m_lru.pop_back();
    }
    // A new entry holds only the scan; ExecSQL prepares the query the first time it needs one.
    m_lru.push_front(TStatement{text, ScanParams(text, m_postgres), nullptr});
    m_index.insert(text, m_lru.begin());
    return m_lru.front();
}

void TADOTransact::ClearStatements()
{
    m_index.clear();
    m_lru.clear();
}

int TADOTransact::CachedStatementCount() const
{
    std::lock_guard guard(m_lock);
    return static_cast<int>(m_lru.size());
}

void TADOTransact::Bind(QSqlQuery& query, const TSqlScan& scan, IIdParamList* params) const
{
    // The common list is read in place, without copying each value.
    const auto* list = dynamic_cast<const TftParamList*>(params);
    // Markers are bound by position in the order ScanParams found the names, so a name used twice
    // is looked up and bound twice.
    for (int i = 0; i < scan.Names.size(); ++i) {
        if (list) {
            // Only group 0 of the common list is searched; a name not there raises.
            const TftParam* p = list->FindParam(scan.Names[i], 0);
            if (!p)
                Raise(QStringLiteral("%1参数没有找到。").arg(scan.Names[i]));
            query.bindValue(i, BindValue(p->Value, m_postgres));
            continue;
        }
        // With no list, any reference raises; another list type answers through GetValue.
        if (!params)
            Raise(QStringLiteral("%1参数没有找到。").arg(scan.Names[i]));
        query.bindValue(i, BindValue(params->GetValue(scan.Names[i]), m_postgres));
    }
}

int TADOTransact::ExecSQL(const QString& commandText, IIdParamList* params)
{
    std::lock_guard guard(m_lock);
    EnsureUsable();
    TStatement& st = Statement(commandText);
    // Text without references runs unprepared through a fresh query, so its cache entry never gets
    // a Query.
    if (st.Scan.Names.isEmpty()) {
        QSqlQuery q(m_db);
        if (!q.exec(st.Scan.Text))
            Fail(ErrorText(q.lastError()));
        const int rows = q.numRowsAffected();
        // After CREATE, ALTER or DROP, every cached prepared statement is dropped.
        if (ChangesSchema(st.Scan.Text))
            ClearStatements();
        return rows;
    }
    if (!st.Query) {
        auto q = std::make_unique<QSqlQuery>(m_db);
        q->setForwardOnly(true);
        if (!q->prepare(st.Scan.Text)) {
            const QString text = ErrorText(q->lastError());
            // Removes the entry that Statement just put at the front, so a text that fails to
            // prepare is not kept.
            m_index.remove(st.Key);
            m_lru.pop_front();
            Fail(text);
        }
        st.Query = std::move(q);
    }
    QSqlQuery& q = *st.Query;
    // A missing value raises before anything ran: the transaction stays as it was.
    Bind(q, st.Scan, params);
    if (!q.exec())
        Fail(ErrorText(q.lastError()));
    const int rows = q.numRowsAffected();
    // Finishing releases the result, so the cached statement holds no open result between calls.
    q.finish();
    return rows;
}

QSqlQuery TADOTransact::Select(const QString& sql, IIdParamList* params)
{
    std::lock_guard guard(m_lock);
    EnsureUsable();
    // Selects are scanned every time and never cached. The query goes back to the caller
    // forward-only, positioned before its first row.
    const TSqlScan scan = ScanParams(sql, m_postgres);
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    if (scan.Names.isEmpty()) {
        if (!q.exec(scan.Text))
            Fail(ErrorText(q.lastError()));
        return q;
    }
    if (!q.prepare(scan.Text))
        Fail(ErrorText(q.lastError()));
    Bind(q, scan, params);
    if (!q.exec())
        Fail(ErrorText(q.lastError()));
    return q;
}

// ---- procedures ----

OleVariant TADOTransact::RunProc(const QString& procName, IIdParamList* params)
{
    // Takes no lock itself; ExecProcMsg and ExecProcOle call it with the lock held.
    EnsureUsable();
    const TDbProcRoutine routine = TDbProcRegistry::Instance().Find(procName);
    // A common list goes to the routine as it is; any other list is copied into local through its
    // string form.
    TftParamList* list = dynamic_cast<TftParamList*>(params);
    TftParamList local;
    if (!list) {
        if (params)
            local.SetParamsStr(params->GetParamsStr(-1), -1);
        list = &local;
    }
    OleVariant result;
    try {
        result = routine(*this, *list);
    } catch (...) {
        // Part of the routine's work may have run: the caller's transaction cannot be committed now.
        MarkFailed();
        throw;
    }
    // Only a copied list needs its results written back, and only its group-0 values are written.
    if (params && list == &local) {
        for (int i = 0; i < local.Count(); ++i) {
            const TftParam* p = local.GetParam(i);
            if (p->Group == 0)
                params->SetValue(p->Name, p->Value);
        }
    }
    return result;
}

int TADOTransact::ExecProcMsg(const QString& procName, IIdParamList* params, OleVariant& msg)
{
    std::lock_guard guard(m_lock);
    msg = OleVariant();
    const OleVariant result = RunProc(procName, params);
    // A text result becomes the reply and the return is 0; a number is returned as an int;
    // anything else gives 0.
    if (result.IsText()) {
        msg = result;
        return 0;
    }
    if (result.IsEmptyOrNull() || !result.IsNumber())
        return 0;
    return result.ToInt();
}

int TADOTransact::ExecProcOle(TStoredProc* proc)
{
    std::lock_guard guard(m_lock);
    if (!proc)
        Raise(QString::fromUtf8(kBadDataSet));
    // The routine's result is kept on the procedure object; when nothing raises, the return is 1.
    proc->ReturnValue = RunProc(proc->ProcName, proc->Params);
    return 1;
}

// ---- data sets ----

int TADOTransact::Open(TAbstractDataSet* dataSet, IIdParamList* params)
{
    std::lock_guard guard(m_lock);
    // Only client data sets can be filled; anything else raises.
    auto* cds = dynamic_cast<TClientDataSet*>(dataSet);
    if (!cds)
        Raise(QString::fromUtf8(kBadDataSet));
    const QString sql = cds->CommandText().trimmed();
    if (sql.isEmpty())
        Raise(QStringLiteral("数据集没有设置查询语句"));
    QSqlQuery q = Select(sql, params);
    // The column metadata is taken before the load and the finish.
    const QSqlRecord record = q.record();
    cds->LoadFromQuery(q);
    q.finish();
    // Where the driver names no column origin (PostgreSQL), the result's table stands in for it, so a
    // later UpdateBatch knows the table each column belongs to.
    for (int i = 0; i < cds->FieldCount() && i < record.count(); ++i) {
        TDsField* field = cds->Field(i);
        // For example, a field qty read from table orders gets the origin orders.qty.
        if (field->Origin().isEmpty() && !record.field(i).tableName().isEmpty())
            field->SetOrigin(record.field(i).tableName() + u'.' + field->FieldName());
    }
    return 0;
}

namespace {
// The table a data set's changes go to, and for each field its column there (empty: not written).
struct TUpdateTarget
{
    QString Table;
    // One entry per delta field, in the same order; an empty entry means that field is not
    // written.
    QStringList Columns;
};

QString FirstTableOf(const QString& sql)
{
    // Takes the first name after FROM, dots allowed, so FROM dbo.orders o gives dbo.orders;
    // references are turned into ? first.
    static const QRegularExpression from(
        QStringLiteral("\\bFROM\\s+([A-Za-z_][A-Za-z0-9_.]*)"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = from.match(TADOTransact::ScanParams(sql, false).Text);
    return m.hasMatch() ? m.captured(1) : QString();
}

TUpdateTarget TargetOf(const TDelta& delta, const QString& commandText)
{
    TUpdateTarget t;
    // The table of the first column that names one; otherwise the first table of the command text.
    for (const TFieldDef& def : delta.Fields) {
        const int dot = def.Origin.lastIndexOf(u'.');
        if (dot > 0) {
            t.Table = def.Origin.left(dot);
            break;
        }
    }
    const bool byOrigin = !t.Table.isEmpty();
    if (!byOrigin)
        t.Table = FirstTableOf(commandText);
    if (t.Table.isEmpty())
        Raise(QStringLiteral("不能从查询语句确定要更新的表"));
    // With origins orders.qty and customers.name, the table is orders and the columns are qty and
    // an empty entry.
    for (const TFieldDef& def : delta.Fields) {
        QString column;
        if (!byOrigin) {
            // Without origins, every field counts as a column of that table under its own name.
            column = def.Name;
        } else {
            // Columns of other tables (joins) and computed columns are not written back.
            const int dot = def.Origin.lastIndexOf(u'.');
            if (dot > 0 && def.Origin.left(dot).compare(t.Table, Qt::CaseInsensitive) == 0)
                column = def.Origin.mid(dot + 1);
        }
        t.Columns << column;
    }
    return t;
}
} // namespace

int TADOTransact::UpdateBatch(TAbstractDataSet* dataSet, IIdParamList* /*params*/)
{
    std::lock_guard guard(m_lock);
    auto* cds = dynamic_cast<TClientDataSet*>(dataSet);
    if (!cds || !cds->Active())
        Raise(QString::fromUtf8(kBadDataSet));
    cds->CheckBrowseMode();
    const TDelta delta = cds->Delta();
    // Nothing changed, so this returns before even checking the connection.
    if (delta.IsEmpty())
        return 0;
    EnsureUsable();
    const TUpdateTarget target = TargetOf(delta, cds->CommandText());
    const int n = static_cast<int>(delta.Fields.size());

    // Every row finds its row in the table by all its columns as read (blobs cannot be compared);
    // money compares at four decimals, as SQLite keeps a fraction as a double.
    auto where = [&](const TDeltaRow& row, QString& sql, TftParamList& values) {
        QStringList terms;
        for (int c = 0; c < n; ++c) {
            const QString& column = target.Columns[c];
            const quint8 type = delta.Fields[c].DataType;
            // Columns not written and blob columns never enter the WHERE.
            if (column.isEmpty() || StorageKindOf(type) == TStorageKind::Blob)
                continue;
            // An old Null or Empty matches with IS NULL, since = never matches NULL.
            if (row.Old[c].IsEmptyOrNull()) {
                terms << column + QStringLiteral(" IS NULL");
                continue;
            }
            // Names carry the field index, so field 3 uses OLD_3 and never clashes with the NEW_
            // names in the same statement.
            const QString name = QStringLiteral("OLD_%1").arg(c);
            values.AddParam(name, row.Old[c], 0);
            if (!m_postgres && StorageKindOf(type) == TStorageKind::Money)
                terms << QStringLiteral("ROUND(%1, 4) = ROUND(:%2, 4)").arg(column, name);
            else
                terms << QStringLiteral("%1 = :%2").arg(column, name);
        }
        // A row with no comparable column cannot be located; raising here rolls back the batch.
        if (terms.isEmpty())
            Raise(QStringLiteral("没有可以比较的字段，不能定位要更新的记录"));
        sql += QStringLiteral(" WHERE ") + terms.join(QStringLiteral(" AND "));
    };

    // One transaction for the whole batch: a row that fails leaves no other row written.
    BeginTrans();
    // BeginTrans nests into any transaction the caller has open. CommitTrans below then only
    // counts down, and a failing row rolls back the caller's whole transaction.
    try {
        for (const TDeltaRow& row : delta.Rows) {
            TftParamList values;
            QString sql;
            if (row.Status == TUpdateStatus::Inserted) {
                QStringList columns, markers;
                for (int c = 0; c < n; ++c) {
                    // Unset columns are left out, so the table's defaults apply.
                    if (target.Columns[c].isEmpty() || row.New[c].IsEmptyOrNull())
                        continue;
                    const QString name = QStringLiteral("NEW_%1").arg(c);
                    values.AddParam(name, row.New[c], 0);
                    columns << target.Columns[c];
                    markers << u':' + name;
                }
                // A new row with nothing to write is skipped, not inserted.
                if (columns.isEmpty())
                    continue;
                sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                          .arg(target.Table, columns.join(QStringLiteral(", ")), markers.join(QStringLiteral(", ")));
            } else if (row.Status == TUpdateStatus::Modified) {
                QStringList sets;
                for (int c = 0; c < n; ++c) {
                    // Here only Empty means unchanged; a Null new value is written and sets the
                    // column to NULL.
                    if (target.Columns[c].isEmpty() || row.New[c].IsEmpty())
                        continue;
                    const QString name = QStringLiteral("NEW_%1").arg(c);
                    values.AddParam(name, row.New[c], 0);
                    sets << QStringLiteral("%1 = :%2").arg(target.Columns[c], name);
                }
                // A modified row that changes no written column sends no statement.
                if (sets.isEmpty())
                    continue;
                sql = QStringLiteral("UPDATE %1 SET %2").arg(target.Table, sets.join(QStringLiteral(", ")));
                where(row, sql, values);
            } else if (row.Status == TUpdateStatus::Deleted) {
                sql = QStringLiteral("DELETE FROM %1").arg(target.Table);
                where(row, sql, values);
            } else {
                continue;
            }
            // ExecSQL caches each distinct text, so rows that change the same columns reuse one
            // prepared statement.
            const int rows = ExecSQL(sql, &values);
            // No match for an update or delete means the row changed or vanished since it was
            // read. More than one match means the row could not be told apart; either case fails
            // the batch.
            if (row.Status != TUpdateStatus::Inserted && rows == 0)
                Raise(QStringLiteral("Record not found or changed by another user"));
            if (rows > 1)
                Raise(QStringLiteral("更新影响了%1行记录，不能唯一定位要更新的记录").arg(rows));
        }
    } catch (...) {
        // Gives back the depth taken by BeginTrans before the exception leaves.
        RollbackTrans();
        throw;
    }
    CommitTrans();
    // Written: the changes become the data set's current data.
    cds->MergeChangeLog();
    return 0;
}

// ---- what this agent refuses or ignores ----

int TADOTransact::Open(TAbstractDataSet*, const QString&, IIdParamList*)
{
    // The overloads taking a class name, and the variant forms, always raise in this agent.
    Refuse("Open(DataSet: TDataSet; const ClassName: WideString;Params: IIdParamList)");
}

int TADOTransact::Open(OleVariant&, const QString&, IIdParamList*)
{
    Refuse("(var Data: OleVariant; const ClassName: WideString;Params: IIdParamList");
}

int TADOTransact::Open(OleVariant&)
{
    Refuse("Open(var Data: OleVariant)");
}

int TADOTransact::UpdateBatch(TAbstractDataSet*, const QString&, IIdParamList*)
{
    Refuse("UpdateBatch(DataSet: TDataSet;const ClassName: WideString; Params: IIdParamList)");
}

int TADOTransact::UpdateBatch(OleVariant&, const QString&, IIdParamList*)
{
    Refuse("UpdateBatch(var Data: OleVariant;const ClassName: WideString; Params: IIdParamList)");
}

int TADOTransact::UpdateBatch(OleVariant&)
{
    Refuse("UpdateBatch(var Data: OleVariant)");
}

int TADOTransact::Synchronize(TAbstractDataSet*, const QString&, IIdParamList*)
{
    Refuse("Synchronize");
}

int TADOTransact::UserLogin(const QString&, const QString&)
{
    // Returns 0 for any user and password.
    return 0;
}

void TADOTransact::KeepCancelHandle()
{
    // The handle's type name tells which driver is behind the connection.
    const QVariant handle = m_db.driver()->handle();
    std::lock_guard guard(m_cancelLock);
    if (qstrcmp(handle.typeName(), "sqlite3*") == 0) {
        m_sqliteHandle = *static_cast<sqlite3* const*>(handle.constData());
    } else if (qstrcmp(handle.typeName(), "PGconn*") == 0 || qstrcmp(handle.typeName(), "pg_conn*") == 0) {
        // PQgetCancel builds a separate cancel object, which libpq allows to be used from another
        // thread.
        if (PGconn* conn = *static_cast<PGconn* const*>(handle.constData()))
            m_pgCancel = PQgetCancel(conn);
    }
}

void TADOTransact::DropCancelHandle()
{
    std::lock_guard guard(m_cancelLock);
    if (m_pgCancel)
        PQfreeCancel(static_cast<PGcancel*>(m_pgCancel));
    m_pgCancel = nullptr;
    m_sqliteHandle = nullptr;
}

int TADOTransact::DoTerminate()
{
    // Takes only m_cancelLock, not m_lock, so it can run while another thread executes a statement
    // under m_lock. Returns 0 once a cancel is sent, and -1 with no handle or when PQcancel fails.
    std::lock_guard guard(m_cancelLock);
    if (m_sqliteHandle) {
        // Stops the statement running on that SQLite connection; it reports nothing back.
        sqlite3_interrupt(static_cast<sqlite3*>(m_sqliteHandle));
        return 0;
    }
    if (m_pgCancel) {
        char error[256];
        return PQcancel(static_cast<PGcancel*>(m_pgCancel), error, sizeof error) ? 0 : -1;
    }
    return -1;
}

int TADOTransact::GsmSendMessage(const QString&, const QString&)
{
    Refuse("GsmSendMessage");
}

int TADOTransact::GqqSendMessage(IGqqDataBlock*)
{
    Refuse("GqqSendMessage");
}

// Text sent to this agent is ignored.
void TADOTransact::SendText(QString&)
{ }

QString TADOTransact::GetRemoteAddress(const QString&)
{
    Refuse("GetRemoteAddress");
}

void TADOTransact::SndLocaleAddress(const QString&)
{
    Refuse("SndLocaleAddress");
}

IISNTransf* TADOTransact::ISNTransf()
{
    Refuse("ISNTransf");
}
