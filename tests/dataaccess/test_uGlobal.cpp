/*
 * Tests TGlobal, the session module that registers named client data sets with parameterised SQL,
 * fills them through its facade and caches each one as Data/<name>.dat under HomeDir. GlobalTest
 * stores account set 1, creates T_GLB with rows for three companies (one company id contains a
 * quote), connects one facade and leaves a second unconnected. With the connected facade, InitData
 * opens the ordinary sets, reports splash progress and writes their files, while tag-1 sets open
 * only when asked for. With the unconnected facade, InitData reads the files instead and stops at
 * the first one that is missing. A final test covers the process-wide SessionFactor and
 * SecondFactor and their release by FreeFactors.
 */
#include "DbFixture.h"
#include "HomeDir.h"
#include "uDBSetup.h"
#include "uFactor.h"
#include "uGlobal.h"
#include "uLogo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {
// The identifier under which account set 1 is stored for the connected facade.
const QString kGuid = QStringLiteral("{6A1B0C3D-0000-4000-8000-00000000F0C2}");

// A session module as the program declares one: two sets filled at start, one on demand.
class TTestGlobal : public TGlobal
{
public:
    // The company and user ids set here are bound to :COMP_ID and :USER_ID when a set opens.
    // Constructing a module also makes it SessionGlobal.
    explicit TTestGlobal(TFactor* factor)
        : TGlobal(factor)
    {
        Users = AddDataSet(QStringLiteral("CA_USERS"),
            QStringLiteral("SELECT USER_ID, USER_NAME FROM T_GLB WHERE COMP_ID = :COMP_ID ORDER BY USER_ID"));
        Mine = AddDataSet(QStringLiteral("MINE"),
            QStringLiteral("SELECT USER_NAME FROM T_GLB WHERE COMP_ID=:COMP_ID and USER_ID=:USER_ID"));
        Cust = AddDataSet(QStringLiteral("BAS_CUST"),
            QStringLiteral("SELECT USER_ID FROM T_GLB WHERE COMP_ID = :COMP_ID ORDER BY USER_ID"),
            1);
        SetCompID(QStringLiteral("001"));
        SetUserID(QStringLiteral("U1"));
    }
    using TGlobal::AddDataSet;
    TClientDataSet* Users;
    TClientDataSet* Mine;
    TClientDataSet* Cust;
};

// Remembers what the splash was told.
struct TSplashLog
{
    QList<int> Positions;
    QStringList Texts;
};

// Records every progress call instead of showing anything, so the test can compare positions and
// texts.
class TRecordingSplash : public THeadlessSplash
{
public:
    explicit TRecordingSplash(TSplashLog* log)
        : m_log(log)
    { }
    void ShowProgress(int position, const QString& text) override
    {
        m_log->Positions << position;
        m_log->Texts << text;
    }

private:
    // Not owned; the test's log outlives the splash that points at it.
    TSplashLog* m_log;
};

QString Message(const std::exception& e)
{
    // what() carries UTF-8 bytes, so the text is decoded before being compared with QString
    // literals.
    return QString::fromUtf8(e.what());
}
} // namespace

// The session module over a connected facade, and a second one over a facade that is not connected
// (the offline start).
class GlobalTest : public TDbTest
{
protected:
    void SetUp() override
    {
        TDbTest::SetUp();
        // Same early return as the base fixture; online stays null, and gtest does not run the
        // body.
        if (IsSkipped() || HasFailure())
            return;
        ASSERT_TRUE(m_home.isValid());
        HomeDir::SetPath(m_home.path());
        const QString key = AccountSetKey(1);
        ASSERT_TRUE(WriteSettingList(kGuid,
            {{{}, QStringLiteral("ConnMode"), QStringLiteral("1")},
                {key, QStringLiteral("sys_T"), QStringLiteral("ACCESS")},
                {key, QStringLiteral("sys_P"), QStringLiteral("3")},
                {key, QStringLiteral("Connstr"), ConnectString()},
                {key, QStringLiteral("Name"), QStringLiteral("测试帐套")}}));
        Exec(QStringLiteral("CREATE TABLE T_GLB (COMP_ID VARCHAR(40), USER_ID VARCHAR(40), USER_NAME VARCHAR(40))"));
        const QList<QStringList> rows = {
            {"001", "U1", "张三"}, {"001", "U2", "李四"}, {"002", "U9", "王五"}, {"0'1", "Q1", "引号公司"}};
        for (const QStringList& r : rows)
            Exec(
                QStringLiteral("INSERT INTO T_GLB (COMP_ID, USER_ID, USER_NAME) VALUES (?, ?, ?)"), {r[0], r[1], r[2]});
        online = std::make_unique<TFactor>();
        ASSERT_TRUE(online->ConnectDatabase(kGuid, false, 1, true, false));
        // ConnectDatabase is never called on this facade, so modules built on it read cache files.
        offline = std::make_unique<TFactor>();
    }
    void TearDown() override
    {
        // Clears the maker, whose lambda captures a test's local log by reference, before that log
        // is gone.
        SetSplashViewMaker({});
        offline.reset();
        online.reset();
        HomeDir::SetPath({});
        TDbTest::TearDown();
    }
    QString HomePath() const { return m_home.path(); }
    // Built by plain concatenation, so the test can compare it with the module's own
    // CacheFileName.
    QString DataFile(const QString& name) const { return m_home.path() + QStringLiteral("/Data/") + name + ".dat"; }

    std::unique_ptr<TFactor> online;
    std::unique_ptr<TFactor> offline;

private:
    QTemporaryDir m_home;
};

TEST_P(GlobalTest, CachedSetsAreWrittenOnlineAndReadBackOffline)
{
    TTestGlobal global(online.get());
    // AppPath is the absolute home path with a trailing slash.
    EXPECT_EQ(global.AppPath, QDir(HomePath()).absolutePath() + u'/');
    TSplashLog splash;
    SetSplashViewMaker([&] { return std::make_unique<TRecordingSplash>(&splash); });
    global.InitData();

    // Three calls, one per registered set, the on-demand one included. The numbers fit index × 100
    // / 3 with integer division: 0, 33, 66.
    EXPECT_EQ(splash.Positions, (QList<int>{0, 33, 66})) << "progress before each of the three sets";
    EXPECT_EQ(splash.Texts.value(0), QStringLiteral("正在初始化基础资料...."));
    ASSERT_TRUE(global.Users->Active());
    // Company 001 has U1 and U2; rows of the other two companies are left out.
    EXPECT_EQ(global.Users->RecordCount(), 2) << "only the session's company";
    ASSERT_EQ(global.Mine->RecordCount(), 1);
    EXPECT_EQ(global.Mine->FieldByName(QStringLiteral("USER_NAME"))->AsString(), QStringLiteral("张三"));
    EXPECT_TRUE(global.Users->CommandText().contains(QStringLiteral(":COMP_ID"))) << "values are bound, not pasted";
    EXPECT_TRUE(QFile::exists(DataFile(QStringLiteral("CA_USERS"))));
    EXPECT_TRUE(QFile::exists(DataFile(QStringLiteral("MINE"))));

    // Tag 1: prepared, not opened, no file, until somebody asks for it (by any case of its name).
    EXPECT_FALSE(global.Cust->Active());
    EXPECT_FALSE(QFile::exists(DataFile(QStringLiteral("BAS_CUST"))));
    // A lower-case name finds the same set, opens it and writes its cache file.
    EXPECT_EQ(global.GetDataSet(QStringLiteral("bas_cust")), global.Cust);
    EXPECT_EQ(global.Cust->RecordCount(), 2);
    EXPECT_TRUE(QFile::exists(DataFile(QStringLiteral("BAS_CUST"))));

    // Offline: the same sets from the files, with their rows.
    TTestGlobal second(offline.get());
    // Constructing a second module makes it SessionGlobal in place of the first.
    EXPECT_EQ(SessionGlobal, &second) << "the latest module is the session's";
    second.InitData();
    ASSERT_EQ(second.Users->RecordCount(), 2);
    // Ordered by USER_ID, so the last row is U2.
    second.Users->Last();
    EXPECT_EQ(second.Users->FieldByName(QStringLiteral("USER_NAME"))->AsString(), QStringLiteral("李四"));
    EXPECT_EQ(second.Mine->RecordCount(), 1);
    // The on-demand set stays closed offline too, until GetClientDataSet reads its file.
    EXPECT_FALSE(second.Cust->Active());
    EXPECT_EQ(second.GetClientDataSet(QStringLiteral("BAS_CUST"))->RecordCount(), 2);
}

TEST_P(GlobalTest, OfflineWithoutACacheFileStopsWithItsFullPath)
{
    TTestGlobal global(online.get());
    global.InitData();
    // Users loads before Mine, so the offline InitData below gets past Users before it stops.
    ASSERT_TRUE(QFile::remove(DataFile(QStringLiteral("MINE"))));

    TTestGlobal second(offline.get());
    try {
        second.InitData();
        FAIL() << "a missing cache file must stop the offline start";
    } catch (const std::exception& e) {
        const QString path = second.CacheFileName(second.Mine);
        EXPECT_TRUE(QFileInfo(path).isAbsolute()) << path.toStdString();
        EXPECT_EQ(QFileInfo(path).absoluteFilePath(), QFileInfo(DataFile(QStringLiteral("MINE"))).absoluteFilePath());
        // The message is the absolute path followed by a fixed text.
        EXPECT_EQ(Message(e), path + QStringLiteral("文件没有找到，离线操作失败，请先下传基础数据"));
    }
    EXPECT_TRUE(second.Users->Active()) << "the sets before the failure stay filled";
    EXPECT_FALSE(second.Mine->Active());

    try {
        // Cust was never opened online, so it has no cache file to read.
        second.GetDataSet(QStringLiteral("BAS_CUST"));
        FAIL() << "an on-demand set has no file yet";
    } catch (const std::exception& e) {
        EXPECT_TRUE(Message(e).endsWith(QStringLiteral("BAS_CUST.dat文件没有找到，离线操作失败，请先下传基础数据")));
    }
}

TEST_P(GlobalTest, AnOpenSetIsHandedOutUntouchedAndAClosedOneIsNotRefreshed)
{
    TTestGlobal global(online.get());
    global.InitData();
    const QString usersFile = DataFile(QStringLiteral("CA_USERS"));
    ASSERT_TRUE(QFile::remove(usersFile));
    // The rows change after loading, so a re-read is visible in the record count.
    Exec(QStringLiteral("DELETE FROM T_GLB WHERE USER_ID = 'U2'"));

    EXPECT_EQ(global.GetDataSet(QStringLiteral("CA_USERS")), global.Users);
    EXPECT_EQ(global.Users->RecordCount(), 2) << "an open set is not read again";
    EXPECT_FALSE(QFile::exists(usersFile)) << "nor written again";

    // A closed set is neither opened nor cached by a refresh.
    EXPECT_FALSE(global.RefreshDataSet(QStringLiteral("BAS_CUST")));
    EXPECT_FALSE(global.Cust->Active()) << "a closed set stays closed";
    EXPECT_FALSE(QFile::exists(DataFile(QStringLiteral("BAS_CUST"))));

    // The open set is queried again: with U2 deleted it holds one row, and its file is written
    // again.
    EXPECT_FALSE(global.RefreshDataSet(QStringLiteral("ca_users"))) << "the result is always false";
    EXPECT_EQ(global.Users->RecordCount(), 1) << "an open set is read again";
    EXPECT_TRUE(QFile::exists(usersFile)) << "and its file written again";
}

TEST_P(GlobalTest, SessionValuesWithQuotesAreBoundAsValues)
{
    struct TCase
    {
        const char* CompId;
        const char* UserId;
        int Users;
        int Mine;
        const char* Why;
    };
    // Bound values match exactly: "0'1" finds its own row; the OR text matches no company; "U1'
    // --" finds no user, while company 001 still lists two.
    const TCase cases[] = {
        {"0'1", "Q1", 1, 1, "a quote in the company id is part of the value"},
        {"x' OR '1'='1", "U1", 0, 0, "an id that would widen a pasted condition finds nothing"},
        {"001", "U1' --", 2, 0, "a comment mark in the user id hides no condition"},
    };
    for (const TCase& c : cases) {
        TTestGlobal global(online.get());
        global.SetCompID(QString::fromUtf8(c.CompId));
        global.SetUserID(QString::fromUtf8(c.UserId));
        global.InitData();
        EXPECT_EQ(global.Users->RecordCount(), c.Users) << c.Why;
        EXPECT_EQ(global.Mine->RecordCount(), c.Mine) << c.Why;
    }
}

TEST_P(GlobalTest, UnknownNamesAndEmptyCommandTextsAreRefused)
{
    TTestGlobal global(online.get());
    // Unary plus turns each captureless lambda into a function pointer, so the list has one
    // element type.
    for (auto call : {+[](TGlobal& g) { g.GetDataSet(QStringLiteral("BAS_NONE")); },
             +[](TGlobal& g) { g.GetClientDataSet(QStringLiteral("BAS_NONE")); },
             +[](TGlobal& g) { g.RefreshDataSet(QStringLiteral("BAS_NONE")); }}) {
        try {
            call(global);
            ADD_FAILURE() << "an unknown name must be refused";
        } catch (const std::exception& e) {
            EXPECT_EQ(Message(e), QStringLiteral("BAS_NONE数据表没找到。"));
        }
    }
    // Unlike the three calls above, FindComponentByName returns null rather than throwing.
    EXPECT_EQ(global.FindComponentByName(QStringLiteral("BAS_NONE")), nullptr);

    // Whitespace-only text counts as empty. Registered last, it stops InitData only after the
    // earlier sets have loaded.
    global.AddDataSet(QStringLiteral("EMPTYSET"), QStringLiteral("  "), 0);
    try {
        global.InitData();
        FAIL() << "a set without command text must stop the loading";
    } catch (const std::exception& e) {
        EXPECT_EQ(Message(e), QStringLiteral("EMPTYSET的CommandText不能为空。"));
    }
    EXPECT_TRUE(global.Users->Active()) << "the sets before it stay filled";
}

VELRA_DB_TEST_SUITE(GlobalTest);

// The two facades live from first use until FreeFactors; a module without a facade of its own uses
// the session's.
TEST(TGlobalFactors, SessionAndSecondFacadeAreDistinctAndFreedOnRequest)
{
    QTemporaryDir home;
    HomeDir::SetPath(home.path());
    // Each call returns the same object; SecondFactor returns a different one.
    TFactor* session = SessionFactor();
    EXPECT_EQ(SessionFactor(), session);
    EXPECT_NE(SecondFactor(), session);
    {
        // A module without a facade uses the session's and creates the Data folder under the home
        // folder.
        TGlobal global;
        EXPECT_EQ(global.Factor(), session);
        EXPECT_EQ(SessionGlobal, &global);
        EXPECT_EQ(global.DataDir, QStringLiteral("Data"));
        EXPECT_TRUE(QDir(home.path() + QStringLiteral("/Data")).exists());
        EXPECT_EQ(global.WorkDate.date(), QDate::currentDate());
        bool allowed = false;
        // For this form and right 5, the check leaves allowed set to true.
        global.CheckRight(QStringLiteral("TfrmInputOrder"), 5, allowed);
        EXPECT_TRUE(allowed);
    }
    // Destroying the module clears SessionGlobal.
    EXPECT_EQ(SessionGlobal, nullptr);
    ScreenshotMessage = QStringLiteral("pending");
    // Releasing the facades also empties ScreenshotMessage.
    FreeFactors();
    EXPECT_TRUE(ScreenshotMessage.isEmpty());
    HomeDir::SetPath({});
}
