/*
 * Exercises TFactor, the facade a login connects over a stored account set, once per database
 * kind, and also covers TIdFactor connect-string parsing and TLogoConnector loading without any
 * database. FactorTest stores account set 1 in a temporary home and, in the socket case, starts a
 * server process whose account sets match the store. It then connects the facade and creates the
 * bill tables. The tests open, save and audit a header-with-lines combination, check that an open
 * set is not reopened, check paged opening, list account sets and load the field dictionary. SetUp
 * order matters: the home folder and the store must exist before ConnectDatabase reads them.
 */
#include "BillFamily.h"
#include "DbFixture.h"
#include "EncDec.h"
#include "HomeDir.h"
#include "IniFile.h"
#include "ServerProcess.h"
#include "uDBSetup.h"
#include "uFactor.h"
#include "uIdClient.h"
#include "uLogo.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

namespace {
// The identifier under which account sets are stored and with which the server process is started.
const QString kGuid = QStringLiteral("{6A1B0C3D-0000-4000-8000-00000000F0C1}");

// A client-side header object with two line shells, as a document form builds them.
struct TLocalBill
{
    // Header is bound to the combination itself; Lines and Gifts are bound to its two children.
    TClientDataSet Header, Lines, Gifts;
    TCombObj Obj;
    // Every object gets the same COMP_ID and BILL_ID parameters, so the header and both line
    // shells select one bill.
    TLocalBill(const QString& billId)
    {
        Obj.Create();
        Obj.DataSet = &Header;
        Obj.Params->AddParam(QStringLiteral("COMP_ID"), OleVariant("001"), 2);
        Obj.Params->AddParam(QStringLiteral("BILL_ID"), OleVariant(billId), 2);
        for (TClientDataSet* set : {&Lines, &Gifts}) {
            auto* child = new TSingleObj;
            child->Create();
            child->DataSet = set;
            child->Params->AddParam(QStringLiteral("COMP_ID"), OleVariant("001"), 2);
            child->Params->AddParam(QStringLiteral("BILL_ID"), OleVariant(billId), 2);
            Obj.AddObject(child);
        }
    }
};
} // namespace

// The facade over a stored account set, as the login connects it.
class FactorTest : public TDbTest
{
protected:
    // The base fixture may skip this database kind or fail. Returning early leaves factor null,
    // and gtest then does not run the body.
    void SetUp() override
    {
        TDbTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        ASSERT_TRUE(m_home.isValid());
        HomeDir::SetPath(m_home.path());
        RegisterBillFamily();
        if (SocketInstantiation()) {
            // The same body against velra-server, whose account sets mirror what the local store holds.
            RegisterSocketAgent();
            // The server's account sets 0, 1 and 12 use this fixture's own connect string, so both
            // instantiations reach the same database.
            m_server = std::make_unique<TServerProcess>(TestServerHostPath(),
                QList<TServerProcess::TAccountSet>{{0, QStringLiteral("默认帐套"), ConnectString()},
                    {1, QStringLiteral("测试帐套"), ConnectString()},
                    {12, QStringLiteral("分店"), ConnectString()}},
                QString(),
                kGuid);
            // Start returns an empty string on success; otherwise the assertion prints its error
            // text.
            const QString error = m_server->Start();
            ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        }
        // Must follow the server start, because StoreAccountSet writes mode 2 and the server's
        // port only once m_server is set.
        StoreAccountSet(1, QStringLiteral("测试帐套"));
        factor = std::make_unique<TFactor>();
        ASSERT_TRUE(factor->ConnectDatabase(kGuid, false, 1, true, false));
        CreateBillTables(factor->Factor()->Agent());
    }
    // The facade is released first so its connection closes before the server stops. A false Stop
    // prints the server's output.
    void TearDown() override
    {
        factor.reset();
        if (m_server) {
            EXPECT_TRUE(m_server->Stop()) << m_server->Output().toStdString();
        }
        HomeDir::SetPath({});
        TDbTest::TearDown();
    }
    // Top-level values choose mode 2 and the server's port when a server runs, and mode 1 with
    // port 8063 otherwise. The account-set values use the ACCESS caption with number 3.
    void StoreAccountSet(int dbid, const QString& name)
    {
        const QString key = AccountSetKey(dbid);
        ASSERT_TRUE(WriteSettingList(kGuid,
            {{{}, QStringLiteral("ConnMode"), m_server ? QStringLiteral("2") : QStringLiteral("1")},
                {{}, QStringLiteral("ADOHost"), QStringLiteral("127.0.0.1")},
                {{}, QStringLiteral("ADOPort"), QString::number(m_server ? m_server->Port() : 8063)},
                {key, QStringLiteral("sys_T"), QStringLiteral("ACCESS")},
                {key, QStringLiteral("sys_P"), QStringLiteral("3")},
                {key, QStringLiteral("Connstr"), ConnectString()},
                {key, QStringLiteral("Name"), name}}));
    }

    // Created in SetUp; stays null when the base fixture skipped.
    std::unique_ptr<TFactor> factor;

private:
    QTemporaryDir m_home;
    // Set only when a server was started. StoreAccountSet and TearDown both test it.
    std::unique_ptr<TServerProcess> m_server;
};

TEST_P(FactorTest, OpensSavesAndAuditsThroughTheFacade)
{
    // 0 for PostgreSQL and 3 otherwise, the same numbers DBTypeKind gives "Ms SQL Server" and
    // "ACCESS".
    EXPECT_EQ(factor->GetDbType(), IsPostgres() ? 0 : 3);
    TLocalBill bill(QStringLiteral("F1"));
    // A bill id with no rows yet opens empty shells to append to.
    ASSERT_TRUE(factor->OpenCombination(&bill.Obj, QStringLiteral("TBill")));
    EXPECT_EQ(bill.Header.RecordCount(), 0);
    // Values are positional, so their order must match the columns that CreateBillTables created.
    bill.Header.AppendRecord({OleVariant("001"),
        OleVariant("F1"),
        OleVariant("20261212"),
        OleVariant("facade"),
        OleVariant(TMoney::FromInt(12))});
    // A raw TMoney of 25000 is compared raw after reopening, so the quantity must survive the
    // round trip unchanged.
    bill.Lines.AppendRecord({OleVariant("001"),
        OleVariant("F1"),
        OleVariant(qint32(1)),
        OleVariant("P1"),
        OleVariant(TMoney::FromRaw(25000))});
    // After a successful update the header's change log is merged and its change count reads 0.
    ASSERT_TRUE(factor->UpdateCombination(&bill.Obj, QStringLiteral("TBill")));
    EXPECT_EQ(bill.Header.ChangeCount(), 0) << "a saved combination merges its change logs";

    // A fresh object with the same bill id reads back what was saved.
    TLocalBill again(QStringLiteral("F1"));
    ASSERT_TRUE(factor->OpenCombination(&again.Obj, QStringLiteral("TBill")));
    EXPECT_EQ(again.Header.FieldByName(QStringLiteral("MEMO"))->AsString(), QStringLiteral("facade"));
    ASSERT_EQ(again.Lines.RecordCount(), 1);
    EXPECT_EQ(again.Lines.FieldByName(QStringLiteral("QTY"))->AsMoney(), TMoney::FromRaw(25000));

    TftParamList params;
    params.AddParam(QStringLiteral("BILL_ID"), OleVariant("F1"), 2);
    EXPECT_EQ(factor->ExecProc(QStringLiteral("TBillAudit"), &params), QStringLiteral("审核成功"));
    // The test expects the procedure now to see BILL_ID "NONE" and to fail with a DLLException of
    // code 0 carrying the procedure's message.
    params.AddParam(QStringLiteral("BILL_ID"), OleVariant("NONE"), 2);
    try {
        factor->ExecProc(QStringLiteral("TBillAudit"), &params);
        FAIL();
    } catch (const DLLException& e) {
        EXPECT_EQ(e.Message, QStringLiteral("单据不存在"));
        EXPECT_EQ(e.Code, 0);
    }
}

TEST_P(FactorTest, RefusesToReopenAnOpenSetAndCountsNoRowsAsSuccess)
{
    TClientDataSet set;
    // The set's name appears in the refusal message checked below.
    set.SetName(QStringLiteral("cdsBills"));
    set.SetCommandText(QStringLiteral("SELECT * FROM T_BILL WHERE COMP_ID = :COMP_ID"));
    TftParamList params;
    params.AddParam(QStringLiteral("COMP_ID"), OleVariant("001"), 2);
    ASSERT_TRUE(factor->OpenDataSet(&set, &params));
    try {
        // Opening a set that is still active throws, and the set stays open.
        factor->OpenDataSet(&set, &params);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "请先关闭一个已打开的cdsBills数据集");
    }
    EXPECT_TRUE(set.Active());
    factor->CloseDataSet(&set);
    EXPECT_TRUE(factor->OpenDataSet(&set, &params));
    // ExecSQL returns true even when the DELETE matches no rows.
    EXPECT_TRUE(factor->ExecSQL(QStringLiteral("DELETE FROM T_BILL WHERE BILL_ID = 'none'")));
}

TEST_P(FactorTest, PagedOpenDeliversThePacketSize)
{
    for (int i = 0; i < 5; ++i)
        factor->ExecSQL(QStringLiteral("INSERT INTO T_BILL (COMP_ID, BILL_ID) VALUES ('001', 'P%1')").arg(i));
    TClientDataSet set;
    set.SetCommandText(QStringLiteral("SELECT * FROM T_BILL ORDER BY BILL_ID"));
    // With two records per packet, OpenPaged fetches only the first packet of the five rows.
    set.SetPacketRecords(2);
    ASSERT_TRUE(factor->OpenPaged(&set));
    EXPECT_EQ(set.RecordCount(), 2);
    factor->CloseDataSet(&set);
    EXPECT_FALSE(set.Active());
}

TEST_P(FactorTest, ListsAccountSetsAndLoadsTheDictionary)
{
    StoreAccountSet(12, QStringLiteral("分店"));
    QElapsedTimer timer;
    timer.start();
    // Listing connects a facade of its own over the socket (no account set), as the login dialog does.
    TFactor lister;
    // The listing builds its own connection rather than using the fixture's facade.
    const auto list = lister.GetLoginList(kGuid, false);
    // The listing is expected to take at least one second.
    EXPECT_GE(timer.elapsed(), 1000) << "the splash stays a second";
    // Three entries in ascending DBID: the built-in 0, set 1 from SetUp, and 12 stored just above.
    ASSERT_EQ(list->GetCount(), 3);
    EXPECT_EQ(list->GetItem(0)->DBID, 0) << "the built-in account set";
    EXPECT_EQ(list->GetItem(1)->DBID, 1);
    EXPECT_EQ(list->GetItem(1)->Name, QStringLiteral("测试帐套"));
    EXPECT_EQ(list->GetItem(2)->DBID, 12);

    factor->ExecSQL(QStringLiteral("INSERT INTO DCT_TABLEXDICT (TBL_NAME, TBL_FIELD, CHS_TITLE, THS_TITLE, FLD_TYPE)"
                                   " VALUES ('T_BILL', 'MEMO', '备注', '備註', 1)"));
    // Reads DCT_TABLEXDICT into the dictionary and writes its cache file under Data in the home
    // folder. The expected title depends on the dictionary's language.
    factor->LoadDictionary();
    EXPECT_EQ(factor->Dictionary->GetFieldTitle(QStringLiteral("T_BILL"), QStringLiteral("MEMO"), QStringLiteral("x")),
        factor->Dictionary->Language() == TXDict::langTHS ? QStringLiteral("備註") : QStringLiteral("备注"));
    EXPECT_TRUE(QFile::exists(HomeDir::File(QStringLiteral("Data/DCT_TABLEXDICT.dat"))));

    // Offline, the dictionary comes from its cache file.
    TFactor offline;
    // An unconnected facade loads the same titles from that cache file.
    offline.LoadDictionary();
    EXPECT_EQ(offline.Dictionary->GetFieldTitle(QStringLiteral("T_BILL"), QStringLiteral("MEMO"), QStringLiteral("x")),
        factor->Dictionary->GetFieldTitle(QStringLiteral("T_BILL"), QStringLiteral("MEMO"), QStringLiteral("x")));

    // ConnectDatabase with Offline set in Seting.Ini still connects.
    TIniFile setting(HomeDir::File(QStringLiteral("Seting.Ini")));
    setting.WriteBool(QStringLiteral("SYSTEM"), QStringLiteral("Offline"), true);
    ASSERT_TRUE(setting.Save());
    TFactor second;
    EXPECT_TRUE(second.ConnectDatabase(kGuid, false, 1, true, false));
    EXPECT_TRUE(second.GetConnected());
}

VELRA_DB_TEST_SUITE(FactorTest);
// Each test runs once per database kind, with test names built by DbKindName.
INSTANTIATE_TEST_SUITE_P(Socket, FactorTest, ::testing::Values(TDbKind::SQLite, TDbKind::PostgreSQL), DbKindName);

// ---- connect strings and the connecting splash, without a database ----

TEST(TIdFactor, ConnectStringsChooseTheirMode)
{
    // With no socket agent maker, socket-style strings fail with the "not linked in" message.
    TIdFactor::SetSocketAgentMaker({});
    struct Case
    {
        const char* why;
        const char* text;
        const char* error;
    };
    // A null error means SetConnStr must succeed and choose mode 1; otherwise the exception text
    // must match exactly. The first case succeeds even though its database file does not exist.
    const Case cases[] = {
        {"a provider wins over a host", "Provider=SQLite;Data Source=/nonexistent/x.sqlite;ADOHost=h", nullptr},
        {"no key at all", "Host=x", "Host=x无效连接字符串，请参阅相关说明文档"},
        {"COM+ does not exist here", "ServerGuid={1};MTSHOST=box;ADOConnectID=-1", "本系统不支持COM+方式的应用服务器"},
        {"lower-case socket keys without the socket road linked in",
            "serverguid={AB};adohost=h;adoport=1;ADOConnectID=-1",
            "本程序没有包含应用服务器的连接方式"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TIdFactor f;
        try {
            f.SetConnStr(QString::fromUtf8(c.text));
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(f.Mode(), 1);
        } catch (const std::exception& e) {
            // A fatal assertion inside the loop ends the whole test when an exception arrives for
            // a case that expected none.
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // The adoport key is missing here, so SetConnStr throws, yet ServerGuid has already been
    // taken.
    TIdFactor f;
    try {
        f.SetConnStr(QStringLiteral("serverguid={AB};adohost=h;ADOConnectID=-1"));
    } catch (const std::exception&) { }
    EXPECT_EQ(f.ServerGuid, QStringLiteral("{AB}")) << "the identifier is taken before the mode";
    // After the failed SetConnStr, ExecSQL throws with the invalid-connect-string prefix.
    try {
        f.ExecSQL(QStringLiteral("SELECT 1"));
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QStringLiteral("无效连接字符串:")));
    }
    QString value;
    // With true, the key is matched without regard to case. The value runs to the end of the text,
    // giving "7".
    EXPECT_TRUE(TIdFactor::FindKey(QStringLiteral("a=1;ADOConnectID=7"), QStringLiteral("adoconnectid="), value, true));
    EXPECT_EQ(value, QStringLiteral("7"));
}

namespace {
// Gives each test a fresh home folder, an unconnected facade and a headless splash. TearDown
// clears the static command-line descriptor so it cannot reach later tests.
class SplashTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        HomeDir::SetPath(m_home.path());
    }
    void TearDown() override
    {
        TLogoConnector::SetCommandLineDescriptor({});
        HomeDir::SetPath({});
    }
    // Enciphers the descriptor with the settings key before handing it to TLogoConnector.
    static void Descriptor(const QString& plain)
    {
        TLogoConnector::SetCommandLineDescriptor(EncryptStr(plain, SettingsCipherKey()));
    }
    TFactor factor;
    THeadlessSplash view;

private:
    QTemporaryDir m_home;
};
} // namespace

TEST_F(SplashTest, CommandLineDescriptors)
{
    TLogoConnector connector(&factor, &view);
    QString message;
    Descriptor(QStringLiteral("provider=SQLite;Data Source=/tmp/Mixed Case.sqlite"));
    // The connector writes its results into factor.LoginParam.
    ASSERT_TRUE(connector.LoadFromCommandLine(message));
    EXPECT_EQ(factor.LoginParam->ConnMode, 1);
    EXPECT_EQ(factor.LoginParam->ConnStr, QStringLiteral("provider=SQLite;Data Source=/tmp/Mixed Case.sqlite"))
        << "only the prefix is compared without regard to case; the path keeps its letters";

    // Split on ';' into the server-mode prefix, host and port. With no fourth part, DBID stays 0.
    Descriptor(QStringLiteral("AdoServer;srv;8070"));
    ASSERT_TRUE(connector.LoadFromCommandLine(message));
    EXPECT_EQ(factor.LoginParam->ConnMode, 2);
    EXPECT_EQ(factor.LoginParam->ServerName, QStringLiteral("srv"));
    EXPECT_EQ(factor.LoginParam->Port, 8070);
    EXPECT_EQ(factor.LoginParam->DBID, 0) << "no account set given";

    // The blank text is passed as it stands and "XYZ" enciphered; both give the same message.
    for (const QString& bad : {QStringLiteral("   "), QStringLiteral("XYZ")}) {
        TLogoConnector::SetCommandLineDescriptor(
            bad == QLatin1String("   ") ? bad : EncryptStr(bad, SettingsCipherKey()));
        EXPECT_FALSE(connector.LoadFromCommandLine(message));
        EXPECT_EQ(message, QStringLiteral("外部调用参数错误！"));
    }
    // A descriptor that cannot be loaded connects nothing and says so.
    factor.LoginParam->FromCommandLine = true;
    EXPECT_FALSE(connector.Connect(0));
    EXPECT_EQ(view.Errors, QStringList{QStringLiteral("外部调用参数错误！")});
    EXPECT_FALSE(factor.GetConnected());
}

TEST_F(SplashTest, StoredSocketSettingsDefaultThePort)
{
    // A stored port of -1 is expected to become 8063 in LoginParam.
    ASSERT_TRUE(WriteSettingList(kGuid,
        {{{}, QStringLiteral("ConnMode"), QStringLiteral("2")},
            {{}, QStringLiteral("ADOHost"), QStringLiteral("srv")},
            {{}, QStringLiteral("ADOPort"), QStringLiteral("-1")}}));
    factor.LoginParam->ServerGuid = kGuid;
    TLogoConnector connector(&factor, &view);
    QString message;
    // The second argument becomes DBID, and the empty ADOType becomes 0.
    ASSERT_TRUE(connector.LoadFromStore(message, 3));
    EXPECT_EQ(factor.LoginParam->ConnMode, 2);
    EXPECT_EQ(factor.LoginParam->Port, 8063);
    EXPECT_EQ(factor.LoginParam->DBID, 3);
    EXPECT_EQ(factor.LoginParam->ADOType, 0);
}
