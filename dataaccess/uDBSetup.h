#pragma once

#include <QString>
#include <QStringList>

// The connection settings store. Per server identifier (a GUID) it keeps the connection mode and,
// for the in-process mode, the account sets, each with its own database connection.
// The store is Registry.ini in the home folder: the section "SOFTWARE\Classes\Srvr\{GUID}" holds the
// identifier's values, "SOFTWARE\Classes\Srvr\{GUID}\DB007" those of account set 7. Every value is
// enciphered with EncryptStr under SettingsCipherKey() (integers as decimal text). Velra.vel in the
// home folder (section "para", plain values) is the fall-back for values the store leaves empty.
// Store routines never throw: reading gives false or an empty text, writing gives false.

// One set of settings.
struct TDBSetupParam
{
    int ConnMode = 1; // 1 in process (database connect string), 2 application server over sockets, 3 COM+
    QString ADOHost; // mode 2: the server's host
    int ADOPort = -1; // mode 2: the server's port; -1 in mode 1
    int ADODBID = 0; // the account set: selects its sub-key (mode 1), the server's connect id (mode 2)
    int ADOType = -1; // mode 2: 0 "Ado Balance", 1 "Ado Server"; -1 in mode 1
    QString sys_T; // database type caption: "Oracle", "Ms SQL Server", "Sybase Server", "ODBC", "IBM DB2", "ACCESS"
    int sys_P = 3; // database kind: 0 server database, 1 Oracle, 2 Sybase, 3 local file database, 4 DB2, 5 unknown
    QString sys_D; // the database file (ACCESS), else the server
    QString sys_C; // the database name on the server
    QString sys_U; // database user
    QString sys_W; // database password
    QString Connstr; // mode 1: the tested connect string; mode 3: the COM+ computer name
    QString Name; // the account set's name, a label that must not repeat
};

// Database type captions, in the order the settings dialog lists them, and their kinds.
QStringList DBTypeCaptions();
// The kind of a caption ("ODBC" asks OdbcDsnKind with the data source); -1 for an unknown caption.
int DBTypeKind(const QString& caption, const QString& dataSource = {});

// "SOFTWARE\Classes\Srvr\{GUID}", plus "\" + sub-key when one is given. An identifier that reads
// as a GUID is written in its braced upper-case form.
QString SettingsKeyPath(const QString& identifier, const QString& subKey = {});
// "DB" + the account-set number in three digits: 0 gives "DB000", 12 gives "DB012".
QString AccountSetKey(int dbid);
// The account-set number of a sub-key name: its text from the third character on, 0 when no number.
int AccountSetNumber(const QString& subKey);

bool ReadSetting(const QString& identifier, const QString& name, QString& value, const QString& subKey = {});
bool WriteSetting(const QString& identifier, const QString& name, const QString& value, const QString& subKey = {});
// Several values written at once, all or none: the settings of one save never stay half-written.
struct TSettingValue
{
    QString SubKey; // empty: the identifier's own key
    QString Name;
    QString Value;
};
bool WriteSettingList(const QString& identifier, const QList<TSettingValue>& values);
// The mode's values; in mode 1 (or with accountSet) those of the account set param.ADODBID.
bool ReadSettings(const QString& identifier, TDBSetupParam& param, bool accountSet);

// The account-set sub-keys of an identifier ("DB000", "DB007", ...) sorted by name.
QStringList AccountSetKeys(const QString& identifier);
// Removes an account set's sub-key with its values; true when it was there and is gone.
bool DeleteAccountSet(const QString& identifier, int dbid);

// The built-in defaults: mode 1, and account set 000 the embedded database <home>/DB/db.sqlite.
// Reading writes them where the store lacks them; a value the operator saved is never replaced.
void WriteBuiltInDefaults(const QString& identifier);
// The built-in account set's database file and its connect string.
QString DefaultDatabaseFile();
QString DefaultConnectString();

// The kind of an ODBC data source. There is no ODBC data-source registry on this platform, so no
// source is ever found: always 5.
int OdbcDsnKind(const QString& dataSourceName);

// The store's files in the home folder.
QString RegistryFilePath(); // Registry.ini
QString VelFilePath(); // Velra.vel
