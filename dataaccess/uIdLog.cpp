/*
 * Collects failure entries in one process-wide pool guarded by a mutex, and writes them as one
 * binary file at the end of a run. Each record is a run of little-endian fields: an integer is 4
 * bytes, and a text is its 4-byte length in UTF-16 units followed by those units, 2 bytes each.
 * IdLogStartup sets the base folder, AddEntry stamps and appends, and IdLogShutdown writes the
 * file and empties the pool.
 */
#include "uIdLog.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QtEndian>

#include <stdexcept>

namespace {
void PutInt(QByteArray& out, qint32 v)
{
    const qint32 le = qToLittleEndian(v);
    out.append(reinterpret_cast<const char*>(&le), 4);
}

void PutText(QByteArray& out, const QString& text)
{
    // The length counts UTF-16 code units, not bytes: "ab" becomes 02 00 00 00 61 00 62 00.
    PutInt(out, qint32(text.size()));
    for (const QChar c : text) {
        const quint16 le = qToLittleEndian(c.unicode());
        out.append(reinterpret_cast<const char*>(&le), 2);
    }
}
} // namespace

TIdLogFile::TIdLogFile(const QString& timeStamp,
    qint32 kind,
    const QString& source,
    qint32 number,
    const QString& message,
    const QString& userName,
    const QString& hostName)
    : m_timeStamp(timeStamp)
    , m_kind(kind)
    , m_source(source)
    , m_number(number)
    , m_message(message)
    , m_userName(userName)
    , m_hostName(hostName)
{ }

QByteArray TIdLogFile::Record() const
{
    // The field order differs from the constructor's order, and any reader must follow this one:
    // time, kind, source, number, message, user, host.
    QByteArray out;
    PutText(out, m_timeStamp);
    PutInt(out, m_kind);
    PutText(out, m_source);
    PutInt(out, m_number);
    PutText(out, m_message);
    PutText(out, m_userName);
    PutText(out, m_hostName);
    return out;
}

QString IdLogTimeStamp(const QDateTime& at)
{
    // The stamp is only accurate to the second, so two default writes within one second pick the
    // same name, and the second replaces the first.
    return at.toString(QStringLiteral("yyyyMMddHHmmss"));
}

TIdLogFilePool::TIdLogFilePool()
    : m_basePath(QDir::currentPath())
{ }

void TIdLogFilePool::AddEntry(qint32 kind,
    const QString& message,
    const QString& source,
    const QString& userName,
    qint32 number,
    const QString& hostName)
{
    // The entry is built before the lock is taken, so the lock guards only the append.
    auto entry = std::make_shared<TIdLogFile>(
        IdLogTimeStamp(QDateTime::currentDateTime()), kind, source, number, message, userName, hostName);
    std::lock_guard guard(m_lock);
    m_entries.append(std::move(entry));
}

QString TIdLogFilePool::WriteLog(const QString& fileName)
{
    // The lock is held through the whole file write, so AddEntry on other threads waits until it
    // ends.
    std::lock_guard guard(m_lock);
    if (m_entries.isEmpty())
        return {};
    QString path = fileName;
    if (path.isEmpty()) {
        const QString folder = QDir(m_basePath).filePath(QStringLiteral("Log"));
        path = QDir(folder).filePath(QStringLiteral("Log%1.log").arg(IdLogTimeStamp(QDateTime::currentDateTime())));
    }
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw std::runtime_error(QStringLiteral("无法创建日志目录：%1").arg(folder).toStdString());

    QByteArray image;
    for (const auto& entry : m_entries)
        image += entry->Record();
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves any earlier file intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size() || !file.commit())
        throw std::runtime_error(QStringLiteral("无法写入日志文件：%1").arg(path).toStdString());
    return path;
}

void TIdLogFilePool::ClearEntries()
{
    std::lock_guard guard(m_lock);
    m_entries.clear();
}

void TIdLogFilePool::SetBasePath(const QString& folder)
{
    std::lock_guard guard(m_lock);
    m_basePath = folder;
}

QString TIdLogFilePool::BasePath() const
{
    std::lock_guard guard(m_lock);
    return m_basePath;
}

int TIdLogFilePool::Count() const
{
    std::lock_guard guard(m_lock);
    return int(m_entries.size());
}

QList<std::shared_ptr<IIdLogEntry>> TIdLogFilePool::Entries() const
{
    std::lock_guard guard(m_lock);
    QList<std::shared_ptr<IIdLogEntry>> out;
    for (const auto& e : m_entries)
        out.append(e);
    return out;
}

TIdLogFilePool& IdLogPool()
{
    static TIdLogFilePool pool;
    return pool;
}

void IdLogStartup(const QString& baseFolder)
{
    IdLogPool().SetBasePath(baseFolder);
}

QString IdLogShutdown()
{
    QString failure;
    try {
        IdLogPool().WriteLog();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    // The pool is emptied even when the write failed, so those entries survive only in the
    // returned text's failure report.
    IdLogPool().ClearEntries();
    return failure;
}
