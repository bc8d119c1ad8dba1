#pragma once

#include <QList>
#include <QString>

// One account set the server offers: its number, its name and the connect string of its database.
struct TServerAccountSet
{
    int Id = 0;
    QString Name;
    QString ConnStr;
};

// What the server reads from its configuration file (INI): section [Server] with Address, Port,
// Password, ServerGuid, MaxClients, StallLimitMs, MaxPacketMB, ProbeIntervalMs; one section per account
// set named DB followed by its number (DB001), with Name and ConnStr.
struct TServerConfig
{
    QString Address = QStringLiteral("127.0.0.1");
    int Port = 8063;
    QString Password;
    QString ServerGuid;
    int MaxClients = 64;
    int StallLimitMs = 30000;
    qint64 MaxPacketSize = 64LL * 1024 * 1024;
    int ProbeIntervalMs = 60000; // 0: the server never probes its clients
    QList<TServerAccountSet> AccountSets;

    const TServerAccountSet* FindAccountSet(int id) const;
    // Throws with a clear text when the file is missing, unreadable or names no account set.
    static TServerConfig Load(const QString& fileName);
};
