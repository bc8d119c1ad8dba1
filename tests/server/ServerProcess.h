#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// velra-server as a child process, for end-to-end tests and benchmarks: writes its configuration,
// starts it on a free loopback port (or a given one) and stops it with SIGTERM or SIGKILL.
class TServerProcess
{
public:
    struct TAccountSet
    {
        int Id;
        QString Name;
        QString ConnStr;
    };

    TServerProcess(QString program, QList<TAccountSet> sets, QString password, QString serverGuid = {});
    ~TServerProcess(); // SIGTERM, then SIGKILL if it does not end

    void SetIniLines(const QStringList& lines) { m_extra = lines; } // more lines for [Server]
    // Empty when it listens; else why not. port 0: a free one.
    QString Start(int port = 0);
    int Port() const { return m_port; }
    // SIGTERM; true when it ended by itself with exit code 0 within the time.
    bool Stop(int timeoutMs = 10000);
    void Kill(); // SIGKILL, as a crash or a pulled plug would end it
    bool Running() const;
    qint64 Pid() const { return m_process ? m_process->processId() : 0; }
    QString Output(); // what it wrote to stderr so far

private:
    QString m_program;
    QList<TAccountSet> m_sets;
    QString m_password;
    QString m_guid;
    QStringList m_extra;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
    QString m_errors;
};

// The test server host: velra-server's main loop with the test object families registered.
QString TestServerHostPath();
QString VelraServerPath();

// True in a test of a suite instantiated with the prefix "Socket": the body then runs in mode 2.
bool SocketInstantiation();
