/*
 * Drives TfrmDBSetup, a database connection setup dialog, through its widgets, with a fresh
 * temporary home folder for each test. The tests check what the dialog refuses, the connect
 * strings it builds, how the database type reshapes its page and what it stores. Stored settings
 * are read back with ReadSetting under kGuid, optionally under account-set subkeys such as DB000
 * and DB007. The socket settings are also written to the file at VelFilePath. TMessageScript
 * intercepts the dialog's message boxes: expected ones are listed with Expect, and anything the
 * script reports goes to FailTest's handler. FrmDBSetupDb runs the test connection and save
 * against the databases the suite is set up for.
 */
#include "ConnectString.h"
#include "DbFixture.h"
#include "HomeDir.h"
#include "IniFile.h"
#include "MessageService.h"
#include "ufrmDBSetup.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStackedWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {
// The identifier under which every test reads and writes the dialog's settings.
const QString kGuid = QStringLiteral("{3F2504E0-4F89-11D3-9A0C-0305E82C3301}");

// Handler for TMessageScript that turns each reason it reports into a gtest failure.
TMessageScript::TFailureHandler FailTest()
{
    return [](const QString& why) { ADD_FAILURE() << why.toStdString(); };
}

// Reads one setting for kGuid, optionally under an account-set subkey. The result starts empty, so
// a setting ReadSetting does not find reads as an empty string.
QString Stored(const QString& name, const QString& subKey = {})
{
    QString value;
    ReadSetting(kGuid, name, value, subKey);
    return value;
}

// Selects a type by its visible caption. A caption that is not listed gives findText's -1, which
// clears the selection.
void SelectType(TfrmDBSetup& dlg, const char* caption)
{
    dlg.cbDbType->setCurrentIndex(dlg.cbDbType->findText(QLatin1String(caption)));
}

// A SQLite file with one table, made outside the dialog.
void MakeSqliteFile(const QString& file)
{
    {
        // The inner scope ends every QSqlDatabase copy before removeDatabase, which Qt needs so
        // that it does not drop a connection still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("make"));
        db.setDatabaseName(file);
        ASSERT_TRUE(db.open());
        QSqlQuery(db).exec(QStringLiteral("CREATE TABLE t (a INTEGER)"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("make"));
}

class FrmDBSetup : public ::testing::Test
{
protected:
    // Points HomeDir at this test's own temporary folder; TearDown clears the path again.
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        HomeDir::SetPath(m_home.path());
    }
    void TearDown() override { HomeDir::SetPath({}); }
    QString Home() const { return m_home.path(); }

private:
    QTemporaryDir m_home;
};
} // namespace

TEST_F(FrmDBSetup, RefusesIncompleteSettingsAndSavesNothing)
{
    struct Case
    {
        const char* why;
        std::function<void(TfrmDBSetup&)> fill;
        QString message;
        std::function<QWidget*(TfrmDBSetup&)> focus;
    };
    // A path whose folders do not exist, so the dialog's test connection cannot open the file.
    const QString missingFolder = Home() + QStringLiteral("/no/such/folder/db.sqlite");
    // Each case fills just enough to pass the earlier checks, so that exactly one check fails. For
    // example, the second case gives a host so that the missing port is reported.
    const Case cases[] = {
        {"socket mode without a host",
            [](TfrmDBSetup& d) { d.cbConnMode->setCurrentIndex(1); },
            QStringLiteral("请输入ADO服务器地址！"),
            [](TfrmDBSetup& d) -> QWidget* { return d.edtADOHost; }},
        {"socket mode without a port",
            [](TfrmDBSetup& d) {
                d.cbConnMode->setCurrentIndex(1);
                d.edtADOHost->setText(QStringLiteral("app01"));
            },
            QStringLiteral("请输入ADO服务器端口！"),
            [](TfrmDBSetup& d) -> QWidget* { return d.edtADOPort; }},
        {"COM+ without a computer name",
            [](TfrmDBSetup& d) { d.cbConnMode->setCurrentIndex(2); },
            QStringLiteral("请输入远程计算机名！"),
            [](TfrmDBSetup& d) -> QWidget* { return d.edtComputerName; }},
        {"COM+ does not exist on this platform",
            [](TfrmDBSetup& d) {
                // With a computer name given, COM+ passes its field check and is then refused as
                // unsupported, with focus on the mode box.
                d.cbConnMode->setCurrentIndex(2);
                d.edtComputerName->setText(QStringLiteral("srv"));
            },
            QStringLiteral("本系统不支持COM+模式，请选择CS模式或AdoServer模式！"),
            [](TfrmDBSetup& d) -> QWidget* { return d.cbConnMode; }},
        {"no database type",
            [](TfrmDBSetup& d) { d.cbDbType->setCurrentIndex(-1); },
            QStringLiteral("请选择一数据库类型！"),
            [](TfrmDBSetup& d) -> QWidget* { return d.cbDbType; }},
        {"a database type this platform lacks",
            [](TfrmDBSetup& d) {
                // The account name is filled so that only the database type can fail.
                SelectType(d, "Oracle");
                d.edtAccountName->setText(QStringLiteral("帐套"));
            },
            QStringLiteral("本系统不支持Oracle数据库，请选择ACCESS（SQLite数据文件）或Ms SQL Server（PostgreSQL）！"),
            [](TfrmDBSetup& d) -> QWidget* { return d.cbDbType; }},
        {"no account name",
            [](TfrmDBSetup& d) { d.edtAccountName->setText(QStringLiteral("  ")); },
            QStringLiteral("请输入帐套名称为不重复的标识名！"),
            [](TfrmDBSetup& d) -> QWidget* { return d.edtAccountName; }},
        {"a database file in a missing folder",
            [&](TfrmDBSetup& d) {
                SelectType(d, "ACCESS");
                d.cxBedit->setText(missingFolder);
                d.edtAccountName->setText(QStringLiteral("帐套"));
            },
            QStringLiteral("连接数据库错误，请确认参数是否正确！"),
            [](TfrmDBSetup& d) -> QWidget* { return d.cxBedit; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TfrmDBSetup dlg(kGuid);
        dlg.show();
        // A snapshot of the settings file before the click; it is empty when the file does not
        // exist yet.
        const QByteArray before = [] {
            QFile f(RegistryFilePath());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        c.fill(dlg);
        {
            // Scoped to the click, so the one expected error covers only this message box.
            TMessageScript script(FailTest());
            script.Expect(TMsgKind::Error, c.message);
            dlg.btnOK->click();
        }
        EXPECT_TRUE(dlg.isVisible()) << "the dialog stays open";
        EXPECT_FALSE(dlg.Saved());
        // Focus goes to the widget the failed check refers to.
        EXPECT_EQ(dlg.focusWidget(), c.focus(dlg));
        // The file has to exist after the click, and its bytes must equal the snapshot.
        QFile after(RegistryFilePath());
        ASSERT_TRUE(after.open(QIODevice::ReadOnly));
        EXPECT_EQ(after.readAll(), before) << "nothing saved";
        EXPECT_FALSE(QFile::exists(VelFilePath()));
    }
}

TEST_F(FrmDBSetup, BuildsQuotedConnectStringsForTheEmbeddedFileAndTheServer)
{
    TfrmDBSetup dlg(kGuid);
    dlg.show();

    SelectType(dlg, "ACCESS");
    // Because of the semicolon in the path, the Data Source value is written in quotes.
    dlg.cxBedit->setText(QStringLiteral("/data/a;b/db.sqlite"));
    EXPECT_EQ(dlg.BuildConnectString(), QStringLiteral("Provider=SQLite;Data Source=\"/data/a;b/db.sqlite\""));

    SelectType(dlg, "Ms SQL Server");
    // The server field's host:port text is split into Host and Port, and the database name field
    // becomes Database.
    dlg.edtDbName->setText(QStringLiteral("pg01:5433"));
    dlg.edtDbDir->setText(QStringLiteral("velra"));
    dlg.edtUser->setText(QStringLiteral("sa"));
    // The password holds a semicolon and a quote. The quote is doubled inside the quoted value,
    // and TConnectString turns it back into one.
    dlg.edtUserPw->setText(QStringLiteral("p;w\"d"));
    const QString text = dlg.BuildConnectString();
    EXPECT_EQ(text,
        QStringLiteral("Provider=PostgreSQL;Host=pg01;Port=5433;Database=velra;User ID=sa;Password=\"p;w\"\"d\""));
    const TConnectString cs(text);
    EXPECT_EQ(cs.Value(QStringLiteral("Password")), QStringLiteral("p;w\"d")) << "the password comes back whole";

    dlg.edtDbName->setText(QStringLiteral("pg01"));
    // Without a port in the server field, Port defaults to 5432.
    EXPECT_EQ(TConnectString(dlg.BuildConnectString()).Value(QStringLiteral("Port")), QStringLiteral("5432"));

    // IBM DB2 can be selected but gives an empty connect string.
    SelectType(dlg, "IBM DB2");
    EXPECT_TRUE(dlg.BuildConnectString().isEmpty()) << "no connect string for a kind this platform lacks";
}

TEST_F(FrmDBSetup, DatabaseTypeRearrangesThePage)
{
    TfrmDBSetup dlg(kGuid);
    dlg.show();
    struct Case
    {
        const char* type;
        const char* firstLabel;
        const char* secondLabel;
        bool picker, dbDirEnabled, providerShown;
    };
    // Per type: the two labels, whether the file picker cxBedit replaces edtDbName, whether
    // edtDbDir is enabled, and whether edtIFlag is shown.
    const Case cases[] = {
        {"Oracle", "服务器SID：", "连接驱动名：", false, false, true},
        {"Ms SQL Server", "数据库服务器：", "数据库名称：", false, true, false},
        {"ODBC", "ODBC数据源名称：", "数据库名称：", false, true, false},
        {"ACCESS", "ACCESS数据文件：", "数据库名称：", true, false, false},
        {"IBM DB2", "数据库服务器：", "数据库名称：", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        dlg.edtDbDir->setText(QStringLiteral("x"));
        SelectType(dlg, c.type);
        EXPECT_EQ(dlg.lblDbName->text(), QString::fromUtf8(c.firstLabel));
        EXPECT_EQ(dlg.lblDbDir->text(), QString::fromUtf8(c.secondLabel));
        EXPECT_EQ(dlg.cxBedit->isVisible(), c.picker);
        EXPECT_EQ(dlg.edtDbName->isVisible(), !c.picker);
        EXPECT_EQ(dlg.edtDbDir->isEnabled(), c.dbDirEnabled);
        EXPECT_EQ(dlg.edtIFlag->isVisible(), c.providerShown);
    }
}

TEST_F(FrmDBSetup, SavesTheSocketModeAndShowsItAgain)
{
    {
        TfrmDBSetup dlg(kGuid);
        dlg.show();
        // Index 1 is the socket mode, and NbMode switches to its page 1 with it.
        dlg.cbConnMode->setCurrentIndex(1);
        EXPECT_EQ(dlg.NbMode->currentIndex(), 1);
        dlg.edtADOHost->setText(QStringLiteral("app01"));
        dlg.edtADOPort->setText(QStringLiteral("8063"));
        dlg.cbAdoType->setCurrentIndex(1);
        // Nothing is expected, so any message box during the save reaches FailTest.
        TMessageScript script(FailTest());
        dlg.btnOK->click();
        ASSERT_TRUE(dlg.Saved());
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
    }
    // Combo index 1 is stored as ConnMode 2, and reopening the dialog maps 2 back to index 1.
    EXPECT_EQ(Stored("ConnMode"), "2") << "a later read does not turn it back to 1";
    EXPECT_EQ(Stored("ADOHost"), "app01");
    EXPECT_EQ(Stored("ADOPort"), "8063");
    EXPECT_EQ(Stored("ADOType"), "1");
    // The same socket settings are written under section para in the file at VelFilePath.
    const TIniFile vel(VelFilePath());
    EXPECT_EQ(vel.ReadInteger("para", "ConnMode"), 2);
    EXPECT_EQ(vel.ReadInteger("para", "AdoPort"), 8063);
    EXPECT_EQ(vel.ReadString("para", "ADOHost"), "app01");

    // Shown again, and cancelled: the page comes back and Velra.vel is left alone.
    TfrmDBSetup again(kGuid);
    again.show();
    EXPECT_EQ(again.cbConnMode->currentIndex(), 1);
    EXPECT_EQ(again.edtADOHost->text(), "app01");
    EXPECT_EQ(again.edtADOPort->text(), "8063");
    EXPECT_EQ(again.cbAdoType->currentIndex(), 1);
    again.btnCancel->click();
    EXPECT_FALSE(again.Saved());
    EXPECT_TRUE(QFile::exists(VelFilePath()));
}

TEST_F(FrmDBSetup, AccountSetModeWritesOnlyTheAccountSet)
{
    // ConnMode 2 is stored beforehand to show that saving an account set leaves it alone.
    ASSERT_TRUE(WriteSetting(kGuid, "ConnMode", "2"));
    const QString file = Home() + QStringLiteral("/branch.sqlite");
    MakeSqliteFile(file);

    TDBSetupParam param;
    // ADODBID 7 becomes the zero-padded subkey DB007 that the account set is written under.
    param.ADODBID = 7;
    TfrmDBSetup dlg(kGuid);
    dlg.SetAccountSetMode(true);
    dlg.SetParam(param);
    dlg.show();
    // In account-set mode the connection mode cannot be changed.
    EXPECT_FALSE(dlg.cbConnMode->isEnabled());
    EXPECT_EQ(dlg.NbMode->currentIndex(), 0) << "account sets are always the CS page";
    SelectType(dlg, "ACCESS");
    dlg.cxBedit->setText(file);
    dlg.edtAccountName->setText(QStringLiteral("分店"));
    TMessageScript script(FailTest());
    dlg.btnOK->click();
    ASSERT_TRUE(dlg.Saved());

    EXPECT_EQ(Stored("ConnMode"), "2") << "the identifier's mode is not touched";
    EXPECT_EQ(Stored("Name", "DB007"), QStringLiteral("分店"));
    EXPECT_EQ(Stored("sys_D", "DB007"), file);
    EXPECT_EQ(Stored("Name", "DB000"), QStringLiteral("默认")) << "the built-in set stays";
    EXPECT_EQ(dlg.Param().ADODBID, 7);
}

// The dialog's test connection on each database of this platform, with what a saved set then holds.
class FrmDBSetupDb : public TDbTest
{
protected:
    // The base SetUp may skip the test or fail fatally, so the home folder is prepared only when
    // the test goes on.
    void SetUp() override
    {
        TDbTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(m_home.isValid());
        HomeDir::SetPath(m_home.path());
    }
    void TearDown() override
    {
        // Teardown runs in reverse order: the home path is cleared before the base class tears
        // down.
        HomeDir::SetPath({});
        TDbTest::TearDown();
    }
    // Fills the CS page from the test database's own connect string.
    void Fill(TfrmDBSetup& dlg, const QString& databaseName = {}) const
    {
        // For SQLite the file path is used directly. Otherwise host and port go into the server
        // field, with 5432 as the default port, and databaseName can replace the database.
        const TConnectString cs(ConnectString());
        if (cs.IsSQLite()) {
            SelectType(dlg, "ACCESS");
            dlg.cxBedit->setText(cs.Value("Data Source"));
        } else {
            SelectType(dlg, "Ms SQL Server");
            dlg.edtDbName->setText(cs.Value("Host") + u':' + cs.Value("Port", "5432"));
            dlg.edtDbDir->setText(databaseName.isEmpty() ? cs.Value("Database") : databaseName);
            dlg.edtUser->setText(cs.Value("User ID"));
            dlg.edtUserPw->setText(cs.Value("Password"));
        }
        dlg.edtAccountName->setText(QStringLiteral("总店"));
    }

private:
    QTemporaryDir m_home;
};

TEST_P(FrmDBSetupDb, TestConnectionSucceedsAndSaves)
{
    {
        TIniFile vel(VelFilePath());
        // ConnMode 2 is written to the socket file before the dialog opens, so the test can show
        // that a successful CS save deletes the file.
        vel.WriteInteger("para", "ConnMode", 2);
        ASSERT_TRUE(vel.Save());
    }
    TfrmDBSetup dlg(kGuid);
    dlg.show();
    // With nothing stored yet, the dialog shows the built-in set: ACCESS with DB/db.sqlite under
    // the home folder.
    EXPECT_EQ(dlg.cbDbType->currentText(), "ACCESS") << "the built-in set is shown";
    EXPECT_EQ(dlg.cxBedit->text(), QDir(HomeDir::Path()).filePath("DB/db.sqlite"));
    Fill(dlg);
    const QString expected = dlg.BuildConnectString();
    TMessageScript script(FailTest());
    dlg.btnOK->click();
    ASSERT_TRUE(dlg.Saved());

    // A CS save stores ConnMode 1 and writes the account set under DB000, the built-in subkey.
    EXPECT_EQ(Stored("ConnMode"), "1");
    EXPECT_EQ(Stored("Connstr", "DB000"), expected);
    EXPECT_EQ(Stored("Name", "DB000"), QStringLiteral("总店"));
    // sys_T holds the type's caption, and sys_P holds a number that differs between the two types.
    EXPECT_EQ(Stored("sys_T", "DB000"), IsPostgres() ? "Ms SQL Server" : "ACCESS");
    EXPECT_EQ(Stored("sys_P", "DB000"), IsPostgres() ? "0" : "3");
    EXPECT_FALSE(QFile::exists(VelFilePath())) << "the socket mode's fall-back is stale now";
    TDBSetupParam read;
    // ReadSettings returns the same connect string that was stored and that the dialog's Param
    // holds.
    ReadSettings(kGuid, read, false);
    EXPECT_EQ(read.Connstr, expected);
    EXPECT_EQ(dlg.Param().Connstr, expected);
}

TEST_P(FrmDBSetupDb, AFailedTestConnectionSavesNothing)
{
    TfrmDBSetup dlg(kGuid);
    dlg.show();
    // On PostgreSQL a database that does not exist makes the connection fail. On SQLite the file
    // is swapped for one that is not a database.
    Fill(dlg, QStringLiteral("velra_no_such_database"));
    if (!IsPostgres()) {
        // A file that is no database.
        const QString bogus = HomeDir::File("bogus.sqlite");
        QFile f(bogus);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 4096 bytes of 'x' lack the SQLite file header, so opening the file fails.
        f.write(QByteArray(4096, 'x'));
        f.close();
        dlg.cxBedit->setText(bogus);
    }
    TMessageScript script(FailTest());
    script.Expect(TMsgKind::Error, QStringLiteral("连接数据库错误，请确认参数是否正确！"));
    dlg.btnOK->click();
    EXPECT_FALSE(dlg.Saved());
    // The built-in set still has its default name, so the failed test connection wrote nothing.
    EXPECT_EQ(Stored("Name", "DB000"), QStringLiteral("默认"));
}

VELRA_DB_TEST_SUITE(FrmDBSetupDb);
