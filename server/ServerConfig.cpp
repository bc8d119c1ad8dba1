/*
 * Reads the server settings from an INI file into a TServerConfig. Keys that are absent keep the
 * struct's defaults, and the values are range-checked. Each section whose name starts with DB, in
 * any case, becomes an account set numbered by the rest of its name. Any problem throws
 * std::runtime_error through Fail, so the caller only has to print e.what().
 */
#include "ServerConfig.h"

#include "IniFile.h"

#include <QFileInfo>

#include <stdexcept>

namespace {
[[noreturn]] void Fail(const QString& text)
{
    throw std::runtime_error(text.toStdString());
}
} // namespace

// Linear search over AccountSets; returns the stored element's address, or nullptr when no set has
// this id.
const TServerAccountSet* TServerConfig::FindAccountSet(int id) const
{
    for (const TServerAccountSet& set : AccountSets)
        if (set.Id == id)
            return &set;
    return nullptr;
}

TServerConfig TServerConfig::Load(const QString& fileName)
{
    if (!QFileInfo(fileName).isFile())
        Fail(QStringLiteral("配置文件不存在：%1").arg(fileName));
    TIniFile ini(fileName);
    if (!ini.Loaded())
        Fail(QStringLiteral("无法读取配置文件：%1").arg(fileName));
    const QString server = QStringLiteral("Server");
    TServerConfig c;
    c.Address = ini.ReadString(server, QStringLiteral("Address"), c.Address).trimmed();
    c.Port = ini.ReadInteger(server, QStringLiteral("Port"), c.Port);
    // Unlike Address and ServerGuid, the password is not trimmed, so leading or trailing spaces
    // are part of it.
    c.Password = ini.ReadString(server, QStringLiteral("Password"));
    c.ServerGuid = ini.ReadString(server, QStringLiteral("ServerGuid")).trimmed();
    c.MaxClients = ini.ReadInteger(server, QStringLiteral("MaxClients"), c.MaxClients);
    c.StallLimitMs = ini.ReadInteger(server, QStringLiteral("StallLimitMs"), c.StallLimitMs);
    // The file gives megabytes, default 64; the product is formed in qint64 because 2048 MB would
    // be 2^31 bytes and overflow int.
    c.MaxPacketSize = qint64(ini.ReadInteger(server, QStringLiteral("MaxPacketMB"), 64)) * 1024 * 1024;
    c.ProbeIntervalMs = ini.ReadInteger(server, QStringLiteral("ProbeIntervalMs"), c.ProbeIntervalMs);
    if (c.Port < 0 || c.Port > 65535)
        Fail(QStringLiteral("配置文件中的端口号无效：%1").arg(c.Port));
    // A MaxPacketMB of 0 or below yields less than 1 MiB and is refused here.
    if (c.MaxClients < 1 || c.StallLimitMs < 100 || c.MaxPacketSize < 1024 * 1024)
        Fail(QStringLiteral("配置文件中的连接限制无效（MaxClients、StallLimitMs、MaxPacketMB）"));
    for (const QString& section : ini.Sections()) {
        if (!section.startsWith(QLatin1String("DB"), Qt::CaseInsensitive))
            continue;
        bool ok = false;
        // "DB001" and "db1" both give id 1, so two such sections are caught by the duplicate check
        // below; "DBX" fails toInt.
        const int id = section.mid(2).toInt(&ok);
        if (!ok || id < 0)
            Fail(QStringLiteral("配置文件中的账套节名无效：%1").arg(section));
        if (c.FindAccountSet(id))
            Fail(QStringLiteral("配置文件中账套%1重复").arg(id));
        TServerAccountSet set{
            id, ini.ReadString(section, QStringLiteral("Name")), ini.ReadString(section, QStringLiteral("ConnStr"))};
        if (set.ConnStr.isEmpty())
            Fail(QStringLiteral("配置文件中账套%1没有连接字符串").arg(id));
        c.AccountSets.append(set);
    }
    // A configuration must offer at least one account set.
    if (c.AccountSets.isEmpty())
        Fail(QStringLiteral("配置文件没有任何账套：%1").arg(fileName));
    return c;
}
