#pragma once

#include "uIdIntf.h"

#include <QHash>
#include <QRecursiveMutex>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>

#include <list>
#include <memory>
#include <mutex>

// A statement text after the :NAME scan.
struct TSqlScan
{
    QString Text; // every :NAME replaced by "?"
    QStringList Names; // one per marker, in order of appearance (a name may repeat)
};

// TADOTransact: the agent that talks to the database itself, over exactly one Qt Sql connection, and
// knows nothing of business objects. The in-process agent, the provider and every business-object hook
// and procedure object run their SQL through it, so they share its connection and its transaction.
//
// Database kinds. Initialize derives the kind from the connect string by a substring test on the
// upper-case text, first match wins, in this order:
//   0 "SQLOLEDB.1" or "PROVIDER=POSTGRESQL"; 1 "MSDAORA.1", "ORAOLEDB.ORACLE.1"; 2 "SYBASE.ASEOLEDBPROVIDER.2";
//   5 "MSDASQL.1" (an ODBC data source); 4 "IBMDADB2.1"; 3 "MICROSOFT.JET.OLEDB.4.0" or "PROVIDER=SQLITE";
//   anything else 0.
// Kind 3 is SQLite, kind 0 PostgreSQL. The original providers are translated: Microsoft.Jet.OLEDB.4.0
// keeps its Data Source as the SQLite file; SQLOLEDB.1 takes Data Source "host[,port]" (an "\instance"
// is dropped), Initial Catalog, User ID and Password. Connect refuses Oracle, Sybase, DB2 and ODBC with a
// Chinese message, and refuses a connect string whose kind (by the table) and provider disagree (a path
// that happens to contain another provider's name), so SQL of one dialect never runs on the other.
//
// Transactions. Nested begins count depth: only the outermost BeginTrans and CommitTrans reach the
// database. A RollbackTrans at any depth rolls the whole transaction back at once and marks it failed;
// until the depth returns to 0 every statement is refused, and every CommitTrans raises "当前事务已经回滚，
// 不能提交" without leaving its level (the caller's own RollbackTrans leaves it, as after any failed
// commit). No savepoints: nothing of a failed transaction is ever committed. A statement that fails
// inside a transaction does the same as a rollback (PostgreSQL aborts the transaction anyway; SQLite is
// made to agree). A failed outermost commit rolls back and stays at depth 1 until the caller's rollback.
// RollbackTrans with no transaction does nothing. The same on both databases.
//
// Errors. Every failure raises std::runtime_error (what() in UTF-8): the Chinese texts of this agent, or
// the database's own text for a failed statement. The agent neither wraps nor logs them.
//
// Values. Statements carry :NAME references (scanned once per text; quoted texts '...', "..." and
// `...` and comments are skipped; "::" is never a reference: on PostgreSQL it stays, as the cast, on
// SQLite it is one literal colon; ":" followed by a quote takes a quoted name). Each reference is bound
// by position from the parameter list's value by the value's own kind: integers as integers, floats as
// doubles, booleans as booleans, money exactly (whole amounts as integers; others as decimal text on
// PostgreSQL, as the double SQLite would keep anyway), dates as text "yyyy-MM-dd" or
// "yyyy-MM-dd hh:mm:ss", bytes as a blob, empty and Null as NULL. A reference with no value raises
// "%s参数没有找到。". Statements with references are prepared once and kept in a small cache per text;
// statements without run directly (PostgreSQL cannot prepare DDL).
//
// Threads: the connection belongs to the thread that connected. A recursive lock serialises every
// operation, so a procedure routine may call back into the agent; only DoTerminate comes from another
// thread.
class TADOTransact : public IaAgent
{
public:
    TADOTransact();
    ~TADOTransact() override;
    TADOTransact(const TADOTransact&) = delete;
    TADOTransact& operator=(const TADOTransact&) = delete;

    // IaAgent
    int Initialize(const QString& connStr) override;
    QString GetConnectionString() const override;
    IIdLoginDataBlock* GetLoginDataBlock() override { return nullptr; }
    int Connect() override;
    int DbLogin(int dbId) override;
    bool Connected() const override;
    int DisConnect() override;
    int BeginTrans() override;
    int CommitTrans() override;
    int RollbackTrans() override;
    bool InTransaction() const override;
    int DbType() const override;
    // Opens a client data set (TClientDataSet; any other kind: "初始化 ADO 属性错误") by its own command
    // text, Params bound by name; the rows are read at once and the connection is not held afterwards.
    int Open(TAbstractDataSet* dataSet, IIdParamList* params) override;
    int Open(TAbstractDataSet* dataSet, const QString& className, IIdParamList* params) override;
    int Open(OleVariant& data, const QString& className, IIdParamList* params) override;
    int Open(OleVariant& data) override;
    // Writes a client data set's pending changes (a pending edit is posted first) to the table its
    // columns come from (else the first table of its command text; columns of joined tables are not
    // written). Each changed or deleted row is found by all its columns as read (money at four
    // decimals); a row that no longer matches refuses the batch with "Record not found or changed by
    // another user", one that matches several rows with "更新影响了%1行记录，不能唯一定位要更新的记录". Inserts leave
    // out empty columns, so the table's defaults apply. All rows in one transaction, joining the caller's (a refusal
    // fails it); on success the change log is merged, on failure the data set keeps its changes. Params are not needed.
    int UpdateBatch(TAbstractDataSet* dataSet, IIdParamList* params) override;
    int UpdateBatch(TAbstractDataSet* dataSet, const QString& className, IIdParamList* params) override;
    int UpdateBatch(OleVariant& data, const QString& className, IIdParamList* params) override;
    int UpdateBatch(OleVariant& data) override;
    int Synchronize(TAbstractDataSet* dataSet, const QString& className, IIdParamList* params) override;
    // Rows affected.
    int ExecSQL(const QString& commandText, IIdParamList* params) override;
    // The registered routine ProcName (TDbProcRegistry) on this agent: a text result becomes Msg and the
    // result 0, a number the result; outputs are written back into Params.
    int ExecProcMsg(const QString& procName, IIdParamList* params, OleVariant& msg) override;
    // The same for a call prepared by the caller; the routine's result goes to proc->ReturnValue. 1 (true).
    int ExecProcOle(TStoredProc* proc) override;
    int UserLogin(const QString& userId, const QString& userName) override;
    // Asks the database to cancel the statement running on the connection; callable from another thread
    // (it does not take the agent's lock, which the running statement holds). 0 when the request was
    // made, -1 when not connected. The cancelled statement fails with the database's text.
    int DoTerminate() override;
    int GsmSendMessage(const QString& a, const QString& b) override;
    int GqqSendMessage(IGqqDataBlock* block) override;
    void SendText(QString& text) override;
    QString GetRemoteAddress(const QString& name) override;
    void SndLocaleAddress(const QString& text) override;
    IISNTransf* ISNTransf() override;

    // The rows of a SELECT on this connection with its :NAME references bound from params, for
    // procedure routines and checks that read a few values. Forward only.
    QSqlQuery Select(const QString& sql, IIdParamList* params);

    int TransactionDepth() const;
    bool TransactionFailed() const;
    bool IsPostgres() const { return m_postgres; }
    int CachedStatementCount() const;

    static constexpr int StatementCacheSize = 64;

    // The kind table above.
    static int KindOfConnectString(const QString& connStr);
    // Our connect string ("Provider=SQLite;..." / "Provider=PostgreSQL;...") for a connect string of
    // ours or of an original provider; throws with the refusal text for any other.
    static QString NativeConnectString(const QString& connStr);
    static TSqlScan ScanParams(const QString& text, bool postgres);
    // How a value is handed to the driver (see Values above); throws for an array that is no byte array.
    static QVariant BindValue(const OleVariant& value, bool postgres);

private:
    struct TStatement
    {
        QString Key;
        TSqlScan Scan;
        std::unique_ptr<QSqlQuery> Query; // prepared on first use
    };

    void CloseConnection();
    void EnsureUsable() const;
    TStatement& Statement(const QString& text);
    void ClearStatements();
    void Bind(QSqlQuery& query, const TSqlScan& scan, IIdParamList* params) const;
    [[noreturn]] void Fail(const QString& text);
    void MarkFailed();
    OleVariant RunProc(const QString& procName, IIdParamList* params);

    void KeepCancelHandle();
    void DropCancelHandle();

    mutable QRecursiveMutex m_lock;
    std::mutex m_cancelLock; // only around the cancel handles, never held while a statement runs
    void* m_sqliteHandle = nullptr; // sqlite3*
    void* m_pgCancel = nullptr; // PGcancel*
    QString m_connStr;
    QString m_nativeConnStr; // of the open connection
    int m_kind = 0;
    QString m_connName;
    QSqlDatabase m_db;
    bool m_postgres = false;
    int m_depth = 0;
    bool m_failed = false;
    std::list<TStatement> m_lru; // most recently used first
    QHash<QString, std::list<TStatement>::iterator> m_index;
};
