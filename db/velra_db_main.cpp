/*
 * Command-line tool that creates or upgrades the Velra schema. It takes a command word and a
 * --connect value, then opens a Qt connection named velra_db from the connect string. It runs
 * DbSchema::CreateOrUpgrade on that connection and prints the version that is then installed. For
 * create it first calls DbSchema::EnsurePgDatabase, and upgrade refuses a database whose
 * InstalledVersion is 0.
 */
#include "ConnectString.h"
#include "DbSchema.h"

#include <QCoreApplication>
#include <QSqlError>

#include <cstdio>
#include <exception>

// velra-db create|upgrade --connect "<connect string>"
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QString command;
    QString connect;
    // The first argument that is neither --connect nor its value becomes the command, and later
    // stray words are ignored. A final --connect with no value after it is taken as the command,
    // which then fails the check below.
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--connect") && i + 1 < args.size())
            connect = args[++i];
        else if (command.isEmpty())
            command = args[i];
    }
    if ((command != QLatin1String("create") && command != QLatin1String("upgrade")) || connect.isEmpty()) {
        std::fprintf(stderr, "用法：velra-db create|upgrade --connect \"<连接串>\"\n");
        // Exit code 2 marks a usage error; errors thrown while running end with exit code 1.
        return 2;
    }
    try {
        if (command == QLatin1String("create"))
            DbSchema::EnsurePgDatabase(connect);
        {
            QSqlDatabase db = TConnectString(connect).MakeQtDatabase(QStringLiteral("velra_db"));
            if (!db.open())
                throw std::runtime_error(db.lastError().text().toStdString());
            if (command == QLatin1String("upgrade") && DbSchema::InstalledVersion(db) == 0)
                throw std::runtime_error("数据库中没有 Velra 的表，请用 create 创建");
            DbSchema::CreateOrUpgrade(db);
            std::printf("数据库版本 %d\n", DbSchema::InstalledVersion(db));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("velra_db"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velra-db：%s\n", e.what());
        return 1;
    }
    return 0;
}
