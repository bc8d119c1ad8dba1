/*
 * Tests the per-identifier settings store. WriteSetting and WriteSettingList put values into an
 * ini file at RegistryFilePath(), one section per registry-style key path, each value enciphered
 * with SettingsCipherKey(). ReadSetting and ReadSettings read them back and fill in built-in
 * defaults for account set DB000 where those are absent. Each fixture test points HomeDir at a
 * fresh temporary folder, so the store and the fallback file at VelFilePath() both start missing.
 * Other tests cover account-set key naming, listing and deletion, blank-value fallback, a store
 * that cannot be opened, and the database-type captions.
 */
#include "ConnectString.h"
#include "EncDec.h"
#include "HomeDir.h"
#include "IniFile.h"
#include "uDBSetup.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {
// The identifier that every store call in this file passes; the lower-case spelling without braces
// in the first test must reach the same key.
const QString kGuid = QStringLiteral("{3F2504E0-4F89-11D3-9A0C-0305E82C3301}");

// Every test gets a home folder of its own, so the store starts empty.
class DBSetupStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A temporary folder can fail to appear. The fatal assertion ends the test before HomeDir
        // is pointed at a path that does not exist.
        ASSERT_TRUE(m_home.isValid());
        HomeDir::SetPath(m_home.path());
    }
    // An empty path stops later tests from reading through a folder that QTemporaryDir is about to
    // delete.
    void TearDown() override { HomeDir::SetPath({}); }

    // A false result from ReadSetting is recorded as a non-fatal failure, but the call still
    // returns value; after a failed read that value is empty (see the unusable-store test).
    static QString ReadValue(const QString& name, const QString& subKey = {})
    {
        QString value;
        EXPECT_TRUE(ReadSetting(kGuid, name, value, subKey));
        return value;
    }
    // Writes one key into section "para" of the fallback file. Because the helper returns void,
    // ASSERT_TRUE here leaves only the helper on failure, not the calling test.
    static void WriteVel(const QString& key, const QString& value)
    {
        TIniFile vel(VelFilePath());
        vel.WriteString("para", key, value);
        ASSERT_TRUE(vel.Save());
    }
    QString HomePath() const { return m_home.path(); }

private:
    // Removed together with its contents when the fixture object is destroyed, which happens after
    // TearDown has cleared HomeDir.
    QTemporaryDir m_home;
};
} // namespace

TEST_F(DBSetupStore, KeepsValuesEncipheredUnderRegistryPaths)
{
    // Holds semicolon, equals sign, backslash, space, double quotes and non-ASCII text. Each would
    // be special to an unescaped ini line or connect string, so a round trip shows the stored form
    // keeps them all.
    const QString awkward = QStringLiteral("a;b=c\\d \"帐套\"");
    // AccountSetKey(7) yields "DB007", so the value goes to that account set's subkey rather than
    // to the identifier's top level.
    ASSERT_TRUE(WriteSetting(kGuid, "Name", awkward, AccountSetKey(7)));
    ASSERT_TRUE(WriteSetting(kGuid, "ADOHost", "srv01"));

    EXPECT_EQ(ReadValue("Name", "DB007"), awkward);
    EXPECT_EQ(ReadValue("ADOHost"), "srv01");

    // The file itself: the key path as section name, the value only in its enciphered form.
    const TIniFile raw(RegistryFilePath());
    // The section name is the key path: SOFTWARE\Classes\Srvr, then the identifier, then the
    // account-set subkey.
    const QString section = QStringLiteral("SOFTWARE\\Classes\\Srvr\\%1\\DB007").arg(kGuid);
    EXPECT_TRUE(raw.Sections().contains(section)) << raw.Sections().join(", ").toStdString();
    // Comparing against a fresh EncryptStr of the same text with the same key relies on the
    // enciphered form being identical for identical input.
    EXPECT_EQ(raw.ReadString(section, "Name"), EncryptStr(awkward, SettingsCipherKey()));
    // Masking with the group and other read bits must give zero, so only the owner can read the
    // file.
    EXPECT_EQ(QFile(RegistryFilePath()).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0)
        << "passwords stay with the owner";

    // The identifier in any of its GUID spellings names the same key.
    QString value;
    // Lower case and no braces, yet the value written under the braced upper-case form is found.
    ASSERT_TRUE(ReadSetting("3f2504e0-4f89-11d3-9a0c-0305e82c3301", "ADOHost", value));
    EXPECT_EQ(value, "srv01");
}

// The first read of an empty store creates the defaults. The second half checks that a later
// default-filling pass leaves saved values alone.
TEST_F(DBSetupStore, BuiltInDefaultsAreWrittenOnlyWhereAbsent)
{
    // A fresh store reads as mode 1 with the embedded database as account set 000.
    EXPECT_EQ(ReadValue("ConnMode"), "1");
    // The embedded database is expected at DB/db.sqlite under the HomeDir folder.
    const QString file = QDir(HomePath()).filePath("DB/db.sqlite");
    EXPECT_EQ(ReadValue("sys_T", "DB000"), "ACCESS");
    EXPECT_EQ(ReadValue("sys_P", "DB000"), "3");
    EXPECT_EQ(ReadValue("sys_D", "DB000"), file);
    EXPECT_EQ(ReadValue("Name", "DB000"), QStringLiteral("默认"));
    EXPECT_EQ(ReadValue("IFlag", "DB000"), "0");
    const TConnectString cs(ReadValue("Connstr", "DB000"));
    EXPECT_TRUE(cs.IsSQLite());
    EXPECT_EQ(cs.Value("Data Source"), file);

    // What the operator saved survives every later read.
    ASSERT_TRUE(WriteSetting(kGuid, "ConnMode", "2"));
    ASSERT_TRUE(WriteSetting(kGuid, "sys_T", "Ms SQL Server", "DB000"));
    ASSERT_TRUE(WriteSetting(kGuid, "Connstr", "Provider=PostgreSQL;Host=db1", "DB000"));
    // An unrelated read, after the writes, that runs the default-filling pass again.
    ReadValue("ADOHost");
    EXPECT_EQ(ReadValue("ConnMode"), "2");
    EXPECT_EQ(ReadValue("sys_T", "DB000"), "Ms SQL Server");
    EXPECT_EQ(ReadValue("Connstr", "DB000"), "Provider=PostgreSQL;Host=db1");
    // sys_D was never written here, so it still holds its default while its written neighbours
    // keep the operator's values.
    EXPECT_EQ(ReadValue("sys_D", "DB000"), file) << "the untouched defaults stay";
}

TEST_F(DBSetupStore, DefaultConnectStringQuotesAHomeWithSemicolons)
{
    // The "a;b" folder is never created; only the path text matters to the connect string.
    QTemporaryDir odd;
    const QString home = odd.filePath("a;b");
    HomeDir::SetPath(home);
    const QString connstr = ReadValue("Connstr", "DB000");
    // TConnectString splits on ';', so an unquoted path would be cut at "a". The test expects the
    // path to be quoted and to parse back whole.
    EXPECT_TRUE(connstr.contains(u'"')) << connstr.toStdString();
    EXPECT_EQ(TConnectString(connstr).Value("Data Source"), QDir(home).filePath("DB/db.sqlite"));
}

// With false, ReadSettings fills the top-level connection fields; with true, it fills the account
// set whose number is in ADODBID.
TEST_F(DBSetupStore, ReadSettingsFollowsTheModeAndTheAccountSet)
{
    ASSERT_TRUE(WriteSettingList(kGuid,
        {{{}, "ConnMode", "2"},
            {{}, "ADOHost", "app01"},
            {{}, "ADOPort", "-1"},
            {{}, "ADODBID", "-1"},
            {{}, "ADOType", ""},
            {"DB007", "sys_T", "Ms SQL Server"},
            {"DB007", "sys_P", "0"},
            {"DB007", "sys_D", "pg01:5433"},
            {"DB007", "sys_C", "velra"},
            {"DB007", "sys_U", "sa"},
            {"DB007", "sys_W", "pw"},
            {"DB007", "Connstr", "Provider=PostgreSQL;Host=pg01"},
            {"DB007", "Name", "分店"}}));

    // Worked case: the stored ADOPort "-1" leaves 9000 in place, ADODBID "-1" becomes 0, and the
    // empty ADOType turns the preset 5 into 0.
    TDBSetupParam socket;
    socket.ADOPort = 9000;
    socket.ADOType = 5;
    ReadSettings(kGuid, socket, false);
    EXPECT_EQ(socket.ConnMode, 2);
    EXPECT_EQ(socket.ADOHost, "app01");
    EXPECT_EQ(socket.ADOPort, 9000) << "an unset port keeps the field's value";
    EXPECT_EQ(socket.ADODBID, 0);
    EXPECT_EQ(socket.ADOType, 0);

    // ADODBID 7 selects key DB007, where the list above wrote the sys_* fields.
    TDBSetupParam set7;
    set7.ADODBID = 7;
    ReadSettings(kGuid, set7, true);
    EXPECT_EQ(set7.ConnMode, 1) << "account-set reading ignores the socket mode";
    EXPECT_EQ(set7.sys_T, "Ms SQL Server");
    EXPECT_EQ(set7.sys_P, 0);
    EXPECT_EQ(set7.sys_D, "pg01:5433");
    EXPECT_EQ(set7.sys_C, "velra");
    EXPECT_EQ(set7.sys_U, "sa");
    EXPECT_EQ(set7.sys_W, "pw");
    EXPECT_EQ(set7.Connstr, "Provider=PostgreSQL;Host=pg01");
    EXPECT_EQ(set7.Name, QStringLiteral("分店"));

    // Account set 3 was never written. The read gives the placeholder caption for sys_T and sys_P
    // 3, the same number DBTypeKind gives "ACCESS".
    TDBSetupParam missing;
    missing.ADODBID = 3;
    ReadSettings(kGuid, missing, true);
    EXPECT_EQ(missing.sys_T, QStringLiteral("未指定数据库"));
    EXPECT_EQ(missing.sys_P, 3);

    // Mode 3 takes Connstr from the top level of the identifier, not from any account set.
    ASSERT_TRUE(WriteSettingList(kGuid, {{{}, "ConnMode", "3"}, {{}, "Connstr", "host9"}, {{}, "Name", "n"}}));
    TDBSetupParam com;
    ReadSettings(kGuid, com, false);
    EXPECT_EQ(com.ConnMode, 3);
    EXPECT_EQ(com.Connstr, "host9");
}

TEST_F(DBSetupStore, ListsAndDeletesAccountSets)
{
    // Written before DB007, so the list order below comes from the key names, not from the order
    // of writing.
    ASSERT_TRUE(WriteSetting(kGuid, "Name", "b", "DB012"));
    ASSERT_TRUE(WriteSetting(kGuid, "Name", "a", "DB007"));
    // A second identifier whose account set must not show up in kGuid's list.
    ASSERT_TRUE(WriteSetting("{11111111-2222-3333-4444-555555555555}", "Name", "x", "DB001"));
    // DB000 appears although this test never wrote it, because the built-in defaults are created
    // on access.
    EXPECT_EQ(AccountSetKeys(kGuid), QStringList({"DB000", "DB007", "DB012"}))
        << "the built-in set is there, other identifiers are not";

    // True only when something was removed; the repeated call on a gone set returns false.
    EXPECT_TRUE(DeleteAccountSet(kGuid, 7));
    EXPECT_FALSE(DeleteAccountSet(kGuid, 7)) << "already gone";
    EXPECT_EQ(AccountSetKeys(kGuid), QStringList({"DB000", "DB012"}));

    struct Case
    {
        int dbid;
        const char* key;
    };
    // Numbers are zero-padded to three digits. 1000 needs four and keeps all of them, giving
    // "DB1000".
    for (const Case& c : {Case{0, "DB000"}, Case{7, "DB007"}, Case{12, "DB012"}, Case{1000, "DB1000"}})
        EXPECT_EQ(AccountSetKey(c.dbid), c.key);
    EXPECT_EQ(AccountSetNumber("DB012"), 12);
    EXPECT_EQ(AccountSetNumber("DBX1"), 0) << "a name that is no number gives account set 0";
    // The key for -1 must not collapse into the key for 1.
    EXPECT_NE(AccountSetKey(-1), AccountSetKey(1)) << "no account set stands for -1";
}

TEST_F(DBSetupStore, EmptyValuesFallBackToVelraVel)
{
    // A value of spaces only, stored before the fallback file exists.
    ASSERT_TRUE(WriteSetting(kGuid, "ADOHost", "   "));
    EXPECT_EQ(ReadValue("ADOHost"), "   ") << "without Velra.vel the stored text stands";
    // From here on, missing or space-only values are taken from section "para" of the fallback
    // file.
    WriteVel("ADOHost", "fallback-host");
    WriteVel("AdoPort", "8063");
    EXPECT_EQ(ReadValue("ADOHost"), "fallback-host") << "a value of spaces only";
    // ADOPort was never stored and is found under the differently cased fallback key "AdoPort".
    EXPECT_EQ(ReadValue("ADOPort"), "8063") << "a missing value; keys compare without regard to case";
    EXPECT_EQ(ReadValue("ConnMode"), "1") << "a stored value wins";
    // ADOType is absent both in the store and in the fallback file, so the read succeeds with
    // empty text.
    EXPECT_EQ(ReadValue("ADOType"), "");
}

TEST_F(DBSetupStore, AnUnusableStoreGivesFalseWithoutThrowing)
{
    // A directory at the file's path makes the ini file impossible to read or write.
    ASSERT_TRUE(QDir().mkpath(RegistryFilePath())); // a folder where the file should be
    EXPECT_FALSE(WriteSetting(kGuid, "ConnMode", "2"));
    EXPECT_FALSE(WriteSettingList(kGuid, {{{}, "ConnMode", "2"}}));
    QString value = "old";
    EXPECT_FALSE(ReadSetting(kGuid, "ConnMode", value));
    // A failed ReadSetting clears the output, discarding the caller's "old".
    EXPECT_TRUE(value.isEmpty());
    TDBSetupParam param;
    // ReadSettings still reports success and fills the missing-database placeholder.
    EXPECT_TRUE(ReadSettings(kGuid, param, false));
    EXPECT_EQ(param.sys_T, QStringLiteral("未指定数据库"));
}

TEST(DBSetup, TypeCaptionsAndKinds)
{
    // The caption order differs from the kind numbers below: Oracle is first in the list but kind
    // 1, Ms SQL Server is kind 0, and an unknown caption gives -1.
    EXPECT_EQ(DBTypeCaptions(), QStringList({"Oracle", "Ms SQL Server", "Sybase Server", "ODBC", "IBM DB2", "ACCESS"}));
    struct Case
    {
        const char* caption;
        int kind;
    };
    for (const Case& c : {Case{"Oracle", 1},
             Case{"Ms SQL Server", 0},
             Case{"Sybase Server", 2},
             Case{"ODBC", 5},
             Case{"IBM DB2", 4},
             Case{"ACCESS", 3},
             Case{"Informix", -1}})
        EXPECT_EQ(DBTypeKind(c.caption, "anyDsn"), c.kind) << c.caption;
    // Without a data-source registry, any DSN name is reported as kind 5, the ODBC number.
    EXPECT_EQ(OdbcDsnKind("MyDsn"), 5) << "no data-source registry here";
}
