/*
 * Tests the error-log pool, which collects entries in memory and writes them as one binary file in
 * a Log folder under its base path. It also covers the process-wide pool that is started and shut
 * down around the program. TLogReader walks the written bytes with the record layout: 32-bit
 * little-endian integers, and texts as a 32-bit length followed by that many UTF-16 code units.
 * The tests read each record back field by field, then check the file naming, when folders are
 * created and the time stamp format.
 */
#include "uIdLog.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {
// Reads a log file back field by field, as the record layout gives it.
class TLogReader
{
public:
    explicit TLogReader(const QByteArray& data)
        : m_data(data)
    { }
    bool AtEnd() const { return m_pos >= m_data.size(); }
    qint64 Pos() const { return m_pos; }
    // EXPECT_LE reports a read past the end but does not stop the read, so a broken file shows as
    // failures rather than an early return.
    qint32 Int()
    {
        EXPECT_LE(m_pos + 4, m_data.size());
        const qint32 v = qFromLittleEndian<qint32>(m_data.constData() + m_pos);
        m_pos += 4;
        return v;
    }
    QString Text()
    {
        // The length counts UTF-16 units, so the text takes len*2 bytes: "ab" is 02 00 00 00, then
        // 61 00 62 00.
        const qint32 len = Int();
        EXPECT_LE(m_pos + qint64(len) * 2, m_data.size());
        QString s;
        for (qint32 i = 0; i < len; ++i)
            s += QChar(qFromLittleEndian<quint16>(m_data.constData() + m_pos + i * 2));
        m_pos += qint64(len) * 2;
        return s;
    }

private:
    QByteArray m_data;
    qint64 m_pos = 0;
};
} // namespace

TEST(IdLog, RecordsWrittenAndReadBackFieldByField)
{
    QTemporaryDir dir;
    TIdLogFilePool pool;
    pool.SetBasePath(dir.path());
    // AddEntry takes kind, message, source, user, number and host, but the file stores stamp,
    // kind, source, number, message, user and host, which is the order read back below.
    pool.AddEntry(0,
        QStringLiteral("服务器拒绝接纳DataBase服务"),
        QStringLiteral("TIdDataBlockInterpreter.InterpretData"),
        QStringLiteral("ADMIN"),
        0xDA02,
        QStringLiteral("LocalHost"));
    pool.AddEntry(
        0, QStringLiteral("单据已审核"), QStringLiteral("TIdDataBlockInterpreter.DoInvoke"), QString(), -7, {});

    // Without a name, WriteLog creates base/Log and names the file Log plus a 14-digit stamp.
    const QString path = pool.WriteLog();
    const QString folder = QDir(dir.path()).filePath(QStringLiteral("Log"));
    EXPECT_EQ(QFileInfo(path).absolutePath(), folder);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Log\\d{14}\\.log$")).match(QFileInfo(path).fileName()).hasMatch())
        << path.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    TLogReader r(file.readAll());

    // Every record opens with its own 14-digit stamp.
    const QString stamp = r.Text();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{14}$")).match(stamp).hasMatch()) << stamp.toStdString();
    EXPECT_EQ(r.Int(), 0) << "kind";
    EXPECT_EQ(r.Text(), QStringLiteral("TIdDataBlockInterpreter.InterpretData"));
    EXPECT_EQ(r.Int(), 0xDA02) << "number";
    EXPECT_EQ(r.Text(), QStringLiteral("服务器拒绝接纳DataBase服务"));
    EXPECT_EQ(r.Text(), QStringLiteral("ADMIN"));
    EXPECT_EQ(r.Text(), QStringLiteral("LocalHost"));
    // The second record follows right behind the first host name.
    EXPECT_EQ(r.Text().size(), 14);
    EXPECT_EQ(r.Int(), 0);
    EXPECT_EQ(r.Text(), QStringLiteral("TIdDataBlockInterpreter.DoInvoke"));
    EXPECT_EQ(r.Int(), -7);
    EXPECT_EQ(r.Text(), QStringLiteral("单据已审核"));
    const qint64 beforeUser = r.Pos();
    EXPECT_EQ(r.Text(), QString());
    // The empty user is stored as just its zero length, 4 bytes, and is read back as an empty
    // QString.
    EXPECT_EQ(r.Pos() - beforeUser, 4) << "an empty text is its zero length and nothing more";
    EXPECT_EQ(r.Text(), QString());
    EXPECT_TRUE(r.AtEnd());

    // Writing does not empty the pool, so a second write produces the same records.
    EXPECT_EQ(pool.Count(), 2) << "writing keeps the entries";
    const QString named = QDir(dir.path()).filePath(QStringLiteral("a/b/mine.log"));
    // An explicit path gets its a/b folders created, and its bytes must match the first file
    // exactly.
    EXPECT_EQ(pool.WriteLog(named), named) << "a given name gets its missing folders";
    QFile second(named);
    ASSERT_TRUE(second.open(QIODevice::ReadOnly));
    file.seek(0);
    EXPECT_EQ(second.readAll(), file.readAll());
    pool.ClearEntries();
    EXPECT_EQ(pool.Count(), 0);
}

TEST(IdLog, NothingFailedWritesNothing)
{
    QTemporaryDir dir;
    TIdLogFilePool pool;
    pool.SetBasePath(dir.path());
    // An empty pool returns an empty path and creates no Log folder.
    EXPECT_EQ(pool.WriteLog(), QString());
    EXPECT_FALSE(QDir(dir.path()).exists(QStringLiteral("Log"))) << "no folder without an entry";

    // IdLogStartup points the global pool at the directory; IdLogShutdown writes it out and
    // empties it. Its return value is empty whether or not a file was written, so the file count
    // below is the real check.
    IdLogStartup(dir.path());
    EXPECT_EQ(IdLogShutdown(), QString());
    EXPECT_FALSE(QDir(dir.path()).exists(QStringLiteral("Log")));
    IdLogPool().AddEntry(0, QStringLiteral("x"), QStringLiteral("s"), {}, 1, {});
    EXPECT_EQ(IdLogShutdown(), QString());
    EXPECT_EQ(QDir(QDir(dir.path()).filePath(QStringLiteral("Log"))).entryList(QDir::Files).size(), 1);
    EXPECT_EQ(IdLogPool().Count(), 0) << "the pool is emptied at the end";
    // Points the global pool back at the current directory, so it no longer refers to the
    // temporary one, which is removed when dir leaves scope.
    IdLogStartup(QDir::currentPath());
}

TEST(IdLog, TimeStampFormat)
{
    const QDateTime at(QDate(2024, 1, 2), QTime(15, 4, 5));
    // The format is four-digit year, then month, day, hour, minute and second at two digits each;
    // a 24-hour clock makes 15:04:05 become 150405.
    EXPECT_EQ(IdLogTimeStamp(at), QStringLiteral("20240102150405")) << "hours 00-23, two digits each";
    EXPECT_EQ(IdLogTimeStamp(QDateTime(QDate(2024, 12, 31), QTime(0, 0, 9))), QStringLiteral("20241231000009"));
}
