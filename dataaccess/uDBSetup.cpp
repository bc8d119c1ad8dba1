/*
 * Reads and writes the connection settings kept in Registry.ini, one section per identifier and
 * one per account set, every value enciphered. Each routine opens the file anew through TIniFile,
 * changes it in memory and, when it writes, saves it through SaveStore, which also limits the file
 * to its owner. A failed load or any exception ends in false or an empty text. Reading first adds
 * any built-in defaults the store lacks, so the first read of a fresh store also writes it.
 * ReadSettings builds on ReadSetting, which falls back to Velra.vel for values the store leaves
 * blank.
 */
#include "uDBSetup.h"

#include "ConnectString.h"
#include "EncDec.h"
#include "HomeDir.h"
#include "IniFile.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <algorithm>

namespace {
// Section names in the ini file are built from this prefix; it is only text, not a key of any
// system registry.
const QString kRoot = QStringLiteral("SOFTWARE\\Classes\\Srvr\\");
const QString kVelSection = QStringLiteral("para");

// A GUID given without braces or in lower case comes back braced and upper-case, so every spelling
// of one identifier maps to the same section; any other text is only trimmed.
QString IdentifierText(const QString& identifier)
{
    const QUuid uuid = QUuid::fromString(identifier.trimmed());
    if (!uuid.isNull())
        return uuid.toString(QUuid::WithBraces).toUpper();
    return identifier.trimmed();
}

// When the save fails the permissions are left as they were and false is returned; the result of
// setPermissions itself is not checked.
bool SaveStore(TIniFile& store)
{
    if (!store.Save())
        return false;
    // The cipher only hides the passwords from a glance: keep the file to its owner.
    QFile::setPermissions(store.FileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

// Writes what is missing into the loaded store; true when something was added.
bool AddBuiltInDefaults(TIniFile& store, const QString& identifier)
{
    // ConnMode is checked by presence, not by value, so a saved empty value stays as it is.
    bool added = false;
    const QString key = SettingsKeyPath(identifier);
    if (!store.ValueExists(key, QStringLiteral("ConnMode"))) {
        store.WriteString(key, QStringLiteral("ConnMode"), EncryptStr(QStringLiteral("1"), SettingsCipherKey()));
        added = true;
    }
    // The built-in account set comes as a whole: values of another database never mix with its own.
    const QString db000 = SettingsKeyPath(identifier, AccountSetKey(0));
    // The test is on the whole section: if it holds even one key, nothing is added, not even the
    // missing names.
    if (store.Keys(db000).isEmpty()) {
        const QPair<const char*, QString> values[] = {
            {"sys_T", QStringLiteral("ACCESS")},
            {"sys_P", QStringLiteral("3")},
            {"sys_U", QString()},
            {"sys_W", QString()},
            {"sys_D", DefaultDatabaseFile()},
            {"sys_C", QString()},
            {"Connstr", DefaultConnectString()},
            {"IFlag", QStringLiteral("0")},
            {"Name", QStringLiteral("默认")},
        };
        for (const auto& [name, value] : values)
            store.WriteString(db000, QLatin1String(name), EncryptStr(value, SettingsCipherKey()));
        added = true;
    }
    return added;
}

// "-1" and "" stand for "not set".
bool IsUnset(const QString& text)
{
    // Example: " -1 " trims to "-1" and counts as unset, as "" and "   " do.
    const QString t = text.trimmed();
    return t.isEmpty() || t == QLatin1String("-1");
}

QString Read(const QString& identifier, const QString& name, const QString& subKey = {})
{
    QString value;
    // The result of ReadSetting is ignored; on failure the value is empty, since ReadSetting
    // clears it on every failing path.
    ReadSetting(identifier, name, value, subKey);
    return value;
}
} // namespace

QStringList DBTypeCaptions()
{
    return {QStringLiteral("Oracle"),
        QStringLiteral("Ms SQL Server"),
        QStringLiteral("Sybase Server"),
        QStringLiteral("ODBC"),
        QStringLiteral("IBM DB2"),
        QStringLiteral("ACCESS")};
}

int DBTypeKind(const QString& caption, const QString& dataSource)
{
    // Indexes run parallel to DBTypeCaptions: "Oracle" is index 0 and gives 1, "ACCESS" is index 5
    // and gives 3, "ODBC" is index 3 and its -1 sends the data source to OdbcDsnKind.
    static const int kinds[] = {1, 0, 2, -1, 4, 3};
    const qsizetype index = DBTypeCaptions().indexOf(caption);
    if (index < 0)
        return -1;
    if (kinds[index] < 0)
        return OdbcDsnKind(dataSource);
    return kinds[index];
}

// Example: an identifier with sub-key "DB007" gives the GUID section path followed by "\DB007"; an
// empty sub-key gives the identifier's own section.
QString SettingsKeyPath(const QString& identifier, const QString& subKey)
{
    QString path = kRoot + IdentifierText(identifier);
    if (!subKey.isEmpty())
        path += u'\\' + subKey;
    return path;
}

QString AccountSetKey(int dbid)
{
    // Negative numbers keep their sign after "DB": -7 gives "DB-007". The negation is done in
    // qint64, so the lowest int does not overflow.
    if (dbid < 0)
        return QStringLiteral("DB-%1").arg(-qint64(dbid), 3, 10, QLatin1Char('0'));
    return QStringLiteral("DB%1").arg(dbid, 3, 10, QLatin1Char('0'));
}

int AccountSetNumber(const QString& subKey)
{
    bool ok = false;
    // Reading from the third character undoes AccountSetKey: "DB012" gives 12, "DB-007" gives -7,
    // and "DBX" fails to parse and gives 0.
    const int n = subKey.mid(2).toInt(&ok);
    return ok ? n : 0;
}

QString RegistryFilePath()
{
    return HomeDir::File(QStringLiteral("Registry.ini"));
}

QString VelFilePath()
{
    return HomeDir::File(QStringLiteral("Velra.vel"));
}

QString DefaultDatabaseFile()
{
    return QDir(HomeDir::Path()).filePath(QStringLiteral("DB/db.sqlite"));
}

QString DefaultConnectString()
{
    TConnectString cs;
    cs.Set(QStringLiteral("Provider"), QStringLiteral("SQLite"));
    cs.Set(QStringLiteral("Data Source"), DefaultDatabaseFile());
    return cs.Text();
}

void WriteBuiltInDefaults(const QString& identifier)
{
    TIniFile store(RegistryFilePath());
    // The file is saved only when something was added; a store that failed to load is left alone.
    if (store.Loaded() && AddBuiltInDefaults(store, identifier))
        SaveStore(store);
}

bool WriteSetting(const QString& identifier, const QString& name, const QString& value, const QString& subKey)
{
    try {
        TIniFile store(RegistryFilePath());
        if (!store.Loaded())
            return false;
        // Only this one value changes in memory, but the whole file is written back by SaveStore.
        store.WriteString(SettingsKeyPath(identifier, subKey), name, EncryptStr(value, SettingsCipherKey()));
        return SaveStore(store);
    } catch (...) {
        return false;
    }
}

bool WriteSettingList(const QString& identifier, const QList<TSettingValue>& values)
{
    try {
        TIniFile store(RegistryFilePath());
        if (!store.Loaded())
            return false;
        // Every value is written in memory before the single save, so an exception part-way leaves
        // the file on disk as it was.
        for (const auto& v : values)
            store.WriteString(SettingsKeyPath(identifier, v.SubKey), v.Name, EncryptStr(v.Value, SettingsCipherKey()));
        return SaveStore(store);
    } catch (...) {
        return false;
    }
}

bool ReadSetting(const QString& identifier, const QString& name, QString& value, const QString& subKey)
{
    // Cleared first so that every failing path hands back an empty text.
    value.clear();
    try {
        TIniFile store(RegistryFilePath());
        if (!store.Loaded())
            return false;
        // Reading can therefore write the file, when defaults were missing.
        if (AddBuiltInDefaults(store, identifier))
            SaveStore(store);
        const QString key = SettingsKeyPath(identifier, subKey);
        if (store.ValueExists(key, name))
            value = DecryptStr(store.ReadString(key, name), SettingsCipherKey());
        // A value that is only white space counts as empty; the Velra.vel fall-back is read as
        // plain text, without deciphering.
        if (value.trimmed().isEmpty() && QFile::exists(VelFilePath()))
            value = TIniFile(VelFilePath()).ReadString(kVelSection, name);
        // True even when neither file holds the name; only a failed load or an exception gives
        // false.
        return true;
    } catch (...) {
        value.clear();
        return false;
    }
}

bool ReadSettings(const QString& identifier, TDBSetupParam& param, bool accountSet)
{
    // ConnMode is read from the identifier's own section; with accountSet set, modes 2 and 3 are
    // ignored and the account-set branch runs.
    const QString connMode = Read(identifier, QStringLiteral("ConnMode"));
    if (connMode == QLatin1String("2") && !accountSet) {
        param.ConnMode = 2;
        param.ADOHost = Read(identifier, QStringLiteral("ADOHost"));
        bool ok = false;
        const QString port = Read(identifier, QStringLiteral("ADOPort"));
        // An unset or unparsable port leaves param.ADOPort as the caller set it.
        if (!IsUnset(port)) {
            const int n = port.trimmed().toInt(&ok);
            if (ok)
                param.ADOPort = n;
        }
        const QString dbid = Read(identifier, QStringLiteral("ADODBID"));
        // A value that is not a number also ends as 0, since toInt then returns 0.
        param.ADODBID = IsUnset(dbid) ? 0 : dbid.trimmed().toInt();
        const QString type = Read(identifier, QStringLiteral("ADOType"));
        param.ADOType = IsUnset(type) ? 0 : type.trimmed().toInt();
    } else if (connMode == QLatin1String("3") && !accountSet) {
        param.ConnMode = 3;
        param.Connstr = Read(identifier, QStringLiteral("Connstr"));
        param.Name = Read(identifier, QStringLiteral("Name"));
    } else {
        param.ConnMode = 1;
        // The caller must set param.ADODBID before the call: 7 selects sub-key "DB007".
        const QString sub = AccountSetKey(param.ADODBID);
        param.sys_T = Read(identifier, QStringLiteral("sys_T"), sub);
        if (param.sys_T.isEmpty())
            param.sys_T = QStringLiteral("未指定数据库");
        bool ok = false;
        const int kind = Read(identifier, QStringLiteral("sys_P"), sub).trimmed().toInt(&ok);
        // An unreadable kind counts as the local file database, as an empty one does.
        param.sys_P = ok ? kind : 3;
        param.sys_U = Read(identifier, QStringLiteral("sys_U"), sub);
        param.sys_W = Read(identifier, QStringLiteral("sys_W"), sub);
        param.sys_D = Read(identifier, QStringLiteral("sys_D"), sub);
        param.sys_C = Read(identifier, QStringLiteral("sys_C"), sub);
        param.Connstr = Read(identifier, QStringLiteral("Connstr"), sub);
        param.Name = Read(identifier, QStringLiteral("Name"), sub);
    }
    // Always true: missing values simply come back empty or at their defaults.
    return true;
}

QStringList AccountSetKeys(const QString& identifier)
{
    QStringList keys;
    try {
        // Defaults are written first, so a fresh store still lists "DB000".
        WriteBuiltInDefaults(identifier);
        const TIniFile store(RegistryFilePath());
        const QString prefix = SettingsKeyPath(identifier) + u'\\';
        for (const QString& section : store.Sections())
            if (section.startsWith(prefix, Qt::CaseInsensitive)) {
                const QString sub = section.mid(prefix.size());
                // Only direct children are kept; a section one level deeper under an account set
                // is skipped.
                if (!sub.isEmpty() && !sub.contains(u'\\'))
                    keys << sub;
            }
    } catch (...) {
        return {};
    }
    // Case-insensitive order; "DB-007" sorts before "DB000", since '-' comes before '0'.
    std::sort(keys.begin(), keys.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    return keys;
}

bool DeleteAccountSet(const QString& identifier, int dbid)
{
    try {
        TIniFile store(RegistryFilePath());
        // False when the file did not load or the section was not there to erase.
        if (!store.Loaded() || !store.EraseSection(SettingsKeyPath(identifier, AccountSetKey(dbid))))
            return false;
        return SaveStore(store);
    } catch (...) {
        return false;
    }
}

int OdbcDsnKind(const QString& dataSourceName)
{
    Q_UNUSED(dataSourceName);
    return 5;
}
