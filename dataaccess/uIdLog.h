#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>
#include <mutex>

// One failure met while serving a call of the other side.
class IIdLogEntry
{
public:
    virtual ~IIdLogEntry() = default;
    virtual QString TimeStamp() const = 0; // "YYYYMMDDHHNNSS"
    virtual qint32 Kind() const = 0;
    virtual QString Source() const = 0;
    virtual QString Message() const = 0;
    virtual QString UserName() const = 0;
    virtual qint32 Number() const = 0;
    virtual QString HostName() const = 0;
};

class TIdLogFile : public IIdLogEntry
{
public:
    TIdLogFile(const QString& timeStamp,
        qint32 kind,
        const QString& source,
        qint32 number,
        const QString& message,
        const QString& userName,
        const QString& hostName);

    QString TimeStamp() const override { return m_timeStamp; }
    qint32 Kind() const override { return m_kind; }
    QString Source() const override { return m_source; }
    QString Message() const override { return m_message; }
    QString UserName() const override { return m_userName; }
    qint32 Number() const override { return m_number; }
    QString HostName() const override { return m_hostName; }

    // The entry's record in the log file.
    QByteArray Record() const;

private:
    QString m_timeStamp;
    qint32 m_kind;
    QString m_source;
    qint32 m_number;
    QString m_message;
    QString m_userName;
    QString m_hostName;
};

// Time stamp of the log: 4-digit year, then month, day, hour, minute, second with 2 digits each.
QString IdLogTimeStamp(const QDateTime& at);

// The entries of one run, written to one binary file at the end. Safe to use from any thread.
class TIdLogFilePool
{
public:
    TIdLogFilePool(); // base folder: the current directory

    void AddEntry(qint32 kind,
        const QString& message,
        const QString& source,
        const QString& userName,
        qint32 number,
        const QString& hostName);
    // Writes every entry, in the order added, to fileName or to <base>/Log/Log<time stamp>.log.
    // Nothing at all (no folder, no file) when the pool is empty. The entries stay. Returns the
    // file written, empty when there was nothing to write; throws when the file cannot be written.
    QString WriteLog(const QString& fileName = {});
    void ClearEntries();
    void SetBasePath(const QString& folder);
    QString BasePath() const;
    int Count() const;
    QList<std::shared_ptr<IIdLogEntry>> Entries() const;

private:
    mutable std::mutex m_lock;
    QList<std::shared_ptr<TIdLogFile>> m_entries;
    QString m_basePath;
};

// The process-wide pool. The program sets its base folder at start and calls IdLogShutdown at the end.
TIdLogFilePool& IdLogPool();
void IdLogStartup(const QString& baseFolder);
// Writes the log if any entry was added and empties the pool; a failure goes to the returned text.
QString IdLogShutdown();
