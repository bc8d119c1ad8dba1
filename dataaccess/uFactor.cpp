/*
 * Fronts a TIdFactor for the client: it builds the login list from the connection settings,
 * connects, loads the caption dictionary, and turns the factor's zero status codes into true.
 * Login details flow from LoginParam into BuildConnectString, then into m_factor->SetConnStr and
 * Connect. Paged opens read the whole result into a separate data set kept in m_pagedSources and
 * hand it out in packets through the data set's packet source until CloseDataSet drops it.
 * Failures in connecting are rethrown as plain runtime errors carrying only the message.
 */
#include "uFactor.h"

#include "HomeDir.h"
#include "IniFile.h"
#include "uDBProvider.h"
#include "uDBSetup.h"
#include "uLogo.h"
#include "uRecord.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <stdexcept>

namespace {
TFactor::TSetupDialogHook& SetupHook()
{
    // A function-local static, so one hook is shared by every TFactor; SetSetupDialogHook replaces
    // it for all of them.
    static TFactor::TSetupDialogHook hook;
    return hook;
}

// Marked noreturn so that catch blocks ending in it need no return statement.
[[noreturn]] void Rethrow(const std::exception& e)
{
    // The caller sees only the message, not the kind of failure behind it.
    throw std::runtime_error(e.what());
}
} // namespace

TFactor::TFactor()
    : LoginParam(std::make_unique<TLoginParam>())
    , Dictionary(std::make_unique<TXDict>())
    , m_factor(std::make_unique<TIdFactor>())
{
    LoginParam->ConnMode = 1;
}

TFactor::~TFactor()
{
    // Dropping the kept sources makes the packet sources of still-open data sets find nothing
    // through their weak pointers and deliver no more rows.
    m_pagedSources.clear();
}

void TFactor::SetSetupDialogHook(TSetupDialogHook hook)
{
    SetupHook() = std::move(hook);
}

std::unique_ptr<TLoginList> TFactor::GetLoginList(const QString& serverGuid, bool showSplash)
{
    QElapsedTimer started;
    started.start();
    auto splash = MakeSplashView();
    if (showSplash)
        splash->ShowSplash();
    auto list = std::make_unique<TLoginList>();
    // The splash stays at least a second, so the operator can read it, whatever happens.
    struct TMinimumShow
    {
        QElapsedTimer& Started;
        ~TMinimumShow()
        {
            while (Started.elapsed() < 1000) {
                if (QCoreApplication::instance())
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                QThread::msleep(10);
            }
        }
    } minimumShow{started};

    TIniFile ini(VelFilePath());
    // The mode in Velra.vel takes precedence; the store is asked only when that file has none, and
    // any text other than "2" or "3" means mode 1.
    QString mode = ini.ReadString(QStringLiteral("para"), QStringLiteral("ConnMode"));
    if (mode.isEmpty())
        ReadSetting(serverGuid, QStringLiteral("ConnMode"), mode);
    const int connMode = mode == QLatin1String("2") ? 2 : mode == QLatin1String("3") ? 3 : 1;

    // Connects without copying LoginParam's GUID into the factor, then lists the account sets the
    // server reports; a null block adds nothing.
    auto addRemoteSets = [&] {
        ConnectForList();
        if (auto block = m_factor->GetLoginDataBlock())
            for (int i = 0; i < block->GetCount(); ++i) {
                auto p = std::make_unique<TLoginParam>();
                p->DBID = block->GetDbId(i);
                p->Name = block->GetName(i);
                list->Add(std::move(p));
            }
    };

    if (connMode == 2) {
        // A host found in Velra.vel is copied into the store; port and type from that file are
        // only used. Names missing there are read from the store.
        auto setting = [&](const QString& key) {
            QString v = ini.ReadString(QStringLiteral("para"), key);
            if (!v.isEmpty()) {
                if (key == QLatin1String("ADOHost"))
                    WriteSetting(serverGuid, key, v);
            } else {
                ReadSetting(serverGuid, key, v);
            }
            return v.trimmed();
        };
        const QString host = setting(QStringLiteral("ADOHost"));
        const QString port = setting(QStringLiteral("ADOPort"));
        const QString type = setting(QStringLiteral("ADOType"));
        // Example: an empty port or "-1" gives 8063; text that is not a number gives 0 through
        // toInt.
        const int portNo = port.isEmpty() || port == QLatin1String("-1") ? 8063 : port.toInt();
        const int typeNo = type.isEmpty() || type == QLatin1String("-1") ? 0 : type.toInt();
        // The resolved values are written back into Velra.vel, so the next call finds them there.
        ini.WriteInteger(QStringLiteral("para"), QStringLiteral("ConnMode"), 2);
        ini.WriteInteger(QStringLiteral("para"), QStringLiteral("AdoPort"), portNo);
        ini.WriteInteger(QStringLiteral("para"), QStringLiteral("AdoType"), typeNo);
        ini.WriteString(QStringLiteral("para"), QStringLiteral("ADOHost"), host);
        ini.Save();
        LoginParam->ConnMode = 2;
        LoginParam->Port = portNo;
        LoginParam->DBID = 0;
        LoginParam->ADOType = typeNo;
        LoginParam->ServerName = host;
        LoginParam->ServerGuid = serverGuid;
        addRemoteSets();
    } else if (connMode == 3) {
        QString connStr;
        ReadSetting(serverGuid, QStringLiteral("Connstr"), connStr);
        LoginParam->ConnMode = 3;
        LoginParam->ConnStr = connStr;
        // DBID -1 makes Connect skip DbLogin, which runs only for a DBID of 0 or more.
        LoginParam->DBID = -1;
        LoginParam->ServerGuid = serverGuid;
        addRemoteSets();
    } else {
        WriteBuiltInDefaults(serverGuid);
        for (const QString& key : AccountSetKeys(serverGuid)) {
            TDBSetupParam s;
            // Example: key "DB007" gives 7, and ReadSettings then reads sub-key "DB007" as an
            // account set.
            s.ADODBID = AccountSetNumber(key);
            ReadSettings(serverGuid, s, true);
            auto p = std::make_unique<TLoginParam>();
            p->ConnMode = 1;
            p->ConnStr = s.Connstr;
            p->Name = s.Name;
            p->DBID = s.ADODBID;
            p->ServerGuid = serverGuid;
            list->Add(std::move(p));
        }
    }
    return list;
}

bool TFactor::ConnectDatabase(
    const QString& serverGuid, bool fromCommandLine, int dbid, bool checkOffline, bool showSplash)
{
    if (checkOffline) {
        TIniFile setting(HomeDir::File(QStringLiteral("Seting.Ini")));
        Offline = setting.ReadBool(QStringLiteral("SYSTEM"), QStringLiteral("Offline"), false);
        Offline = false; // the login always connects; the flag is read only to be cleared
    }
    // LoginParam is filled before the connector runs, since the connector is handed this object.
    LoginParam->ServerGuid = serverGuid;
    LoginParam->FromCommandLine = fromCommandLine;
    LoginParam->DBID = dbid;
    try {
        auto splash = MakeSplashView();
        if (fromCommandLine && showSplash)
            splash->ShowSplash();
        TLogoConnector connector(this, splash.get());
        const bool ok = connector.Connect(dbid);
        if (ok) {
            // DbType and the dictionary are refreshed only after a successful connect.
            DbType = m_factor->DbType();
            LoadDictionary();
        }
        return ok;
    } catch (const std::exception& e) {
        Rethrow(e);
    }
}

QString TFactor::BuildConnectString(bool withGuid)
{
    // Without withGuid the factor keeps whatever ServerGuid it already has, which then goes into
    // the text.
    if (withGuid)
        m_factor->ServerGuid = LoginParam->ServerGuid;
    m_factor->SerialNumber = LoginParam->SerialNumber;
    const QString id = m_factor->ServerGuid;
    switch (LoginParam->ConnMode) {
    case 1:
        // Mode 1 hands over the saved connect string unchanged; mode 3 passes ConnStr, the COM+
        // computer, as MTSHOST.
        return LoginParam->ConnStr;
    case 3:
        return QStringLiteral("ServerGuid=%1;MTSHOST=%2;ADOConnectID=-1").arg(id, LoginParam->ConnStr);
    default:
        // Example: host "srv", port 8063, type 0 give
        // "ServerGuid=<id>;ADOHost=srv;ADOPort=8063;ADOType=0;ADOConnectID=-1".
        return QStringLiteral("ServerGuid=%1;ADOHost=%2;ADOPort=%3;ADOType=%4;ADOConnectID=-1")
            .arg(id, LoginParam->ServerName)
            .arg(LoginParam->Port)
            .arg(LoginParam->ADOType);
    }
}

bool TFactor::Connect()
{
    try {
        m_factor->SetConnStr(BuildConnectString(true));
        m_factor->Connect();
        if (LoginParam->DBID >= 0)
            m_factor->DbLogin(LoginParam->DBID);
        DbType = m_factor->DbType();
    } catch (const std::exception& e) {
        Rethrow(e);
    }
    return true;
}

bool TFactor::ConnectForList()
{
    // Exceptions here pass through untranslated, and DbType is not updated.
    m_factor->SetConnStr(BuildConnectString(false));
    m_factor->Connect();
    return true;
}

bool TFactor::ConnectByString(const QString& connStr)
{
    m_factor->SetConnStr(connStr);
    m_factor->Connect();
    DbType = m_factor->DbType();
    return true;
}

bool TFactor::GetConnected()
{
    return m_factor->Connected();
}

bool TFactor::ShowDbSetup(const QString& serverGuid, int dbid)
{
    try {
        // No hook gives false, and so does a std::exception from the hook; other exceptions pass
        // through.
        return SetupHook() ? SetupHook()(serverGuid, dbid) : false;
    } catch (const std::exception&) {
        return false;
    }
}

bool TFactor::DeleteAccountSet(const QString& serverGuid, int dbid)
{
    return ::DeleteAccountSet(serverGuid, dbid);
}

bool TFactor::UserLogin(const QString& userId, const QString& userName)
{
    // Stored before the call, so they stay set even when the login fails.
    UserID = userId;
    UserName = userName;
    return m_factor->UserLogin(userId, userName) == 0;
}

void TFactor::LoadDictionary()
{
    // The dictionary only adds captions: a failure here keeps what it had and stops nothing.
    try {
        const bool connected = GetConnected();
        const QString dataDir = HomeDir::Folder(QStringLiteral("Data"));
        auto load = [&](TClientDataSet& set, const QString& sql, const QString& file) {
            set.Close();
            set.SetCommandText(sql);
            const QString path = dataDir + u'/' + file;
            // When connected, the query's rows are also cached in the Data folder; when not, that
            // cache is loaded if present, and otherwise the set stays closed and its part is
            // skipped.
            if (connected) {
                OpenDataSet(&set);
                set.SaveToFile(path);
            } else if (QFile::exists(path)) {
                set.LoadFromFile(path);
            }
        };
        TClientDataSet texts;
        load(texts,
            QStringLiteral(
                "select TITLE_ID,ENG_TITLE,CHS_TITLE,THS_TITLE,STYLE from DCT_XDICTEXT order by STYLE,TITLE_ID"),
            QStringLiteral("DCT_XDICTEXT.dat"));
        TClientDataSet titles;
        load(titles,
            QStringLiteral("select TBL_NAME,TBL_FIELD,ENG_TITLE,CHS_TITLE,THS_TITLE,FLD_TYPE from DCT_TABLEXDICT "
                           "order by TBL_NAME"),
            QStringLiteral("DCT_TABLEXDICT.dat"));
        // Titles are loaded before texts, and each only when its set ended up open.
        if (titles.Active())
            Dictionary->LoadTitles(titles);
        if (texts.Active())
            Dictionary->LoadTexts(texts);
    } catch (const std::exception&) { }
}

void TFactor::CheckClosed(TClientDataSet* dataSet) const
{
    // Every open goes through this, so opening an already open data set fails with its name in the
    // message.
    if (dataSet->Active())
        throw std::runtime_error(QStringLiteral("请先关闭一个已打开的%1数据集").arg(dataSet->Name()).toStdString());
}

bool TFactor::OpenDataSet(TClientDataSet* dataSet, TftParamList* params)
{
    CheckClosed(dataSet);
    return m_factor->OpenDataSet(dataSet, params) == 0;
}

bool TFactor::OpenPagedFrom(TClientDataSet* dataSet, std::unique_ptr<TClientDataSet> source)
{
    std::shared_ptr<TClientDataSet> kept(std::move(source));
    kept->First();
    TDBProvider provider(kept.get(), nullptr, nullptr);
    // The first packet holds at most PacketRecords rows, taken from the source's first row on.
    dataSet->SetData(provider.BuildDataPacket(dataSet->PacketRecords()));
    // Later packets come from the rows kept for it, never from the database again.
    std::weak_ptr<TClientDataSet> weak = kept;
    dataSet->SetPacketSource([weak](qint64 maxRows, TDataPacket& packet) {
        auto src = weak.lock();
        if (!src || src->Eof())
            return false;
        TDBProvider p(src.get(), nullptr, nullptr);
        packet = p.BuildDataPacket(maxRows);
        return true;
    });
    m_pagedSources.insert(dataSet, kept);
    return true;
}

bool TFactor::OpenPaged(TClientDataSet* dataSet, TftParamList* params)
{
    CheckClosed(dataSet);
    // A packet size of zero or less means no paging: the data set is opened directly with every
    // row.
    if (dataSet->PacketRecords() <= 0)
        return m_factor->OpenDataSet(dataSet, params) == 0;
    auto source = std::make_unique<TClientDataSet>();
    // The source runs the same command text and reads all rows at once; the data set only receives
    // them packet by packet.
    source->SetCommandText(dataSet->CommandText());
    if (m_factor->OpenDataSet(source.get(), params) != 0)
        return false;
    return OpenPagedFrom(dataSet, std::move(source));
}

bool TFactor::OpenObject(TClientDataSet* dataSet, const QString& className, TftParamList* params)
{
    CheckClosed(dataSet);
    return m_factor->OpenObject(dataSet, className, params) == 0;
}

bool TFactor::OpenObjectPaged(TClientDataSet* dataSet, const QString& className, TftParamList* params)
{
    CheckClosed(dataSet);
    if (dataSet->PacketRecords() <= 0)
        return m_factor->OpenObject(dataSet, className, params) == 0;
    auto source = std::make_unique<TClientDataSet>();
    if (m_factor->OpenObject(source.get(), className, params) != 0)
        return false;
    // The command text is taken from the opened source, so the data set carries the SQL the object
    // produced.
    dataSet->SetCommandText(source->CommandText());
    return OpenPagedFrom(dataSet, std::move(source));
}

bool TFactor::OpenCombination(TIdObjectFactory* combination, const QString& className)
{
    return m_factor->OpenCombination(combination, className) == 0;
}

void TFactor::CloseDataSet(TClientDataSet* dataSet)
{
    // Only paged data sets have a kept source; removing it ends their packet source.
    if (dataSet->PacketRecords() > 0)
        m_pagedSources.remove(dataSet);
    dataSet->Close();
}

bool TFactor::UpdateDataSet(TClientDataSet* dataSet)
{
    // Called before the update, so the data set leaves any edit state before its changes are sent.
    dataSet->CheckBrowseMode();
    return m_factor->UpdateDataSet(dataSet) == 0;
}

bool TFactor::UpdateObject(TClientDataSet* dataSet, const QString& className, TftParamList* params)
{
    return m_factor->UpdateObject(dataSet, className, params) == 0;
}

bool TFactor::UpdateCombination(TIdObjectFactory* combination, const QString& className)
{
    return m_factor->UpdateCombination(combination, className) == 0;
}

QString TFactor::ExecProc(const QString& className, TftParamList* params)
{
    try {
        QString msg;
        // Any exception, of any type, is handed to RaiseDLLException.
        m_factor->ExecProc(className, params, msg);
        return msg;
    } catch (...) {
        RaiseDLLException();
    }
}

bool TFactor::ExecSQL(const QString& sql, TftParamList* params)
{
    // Any non-negative result, zero included, counts as success, unlike the other calls, which
    // need exactly 0.
    return m_factor->ExecSQL(sql, params) >= 0;
}

bool TFactor::BeginTrans()
{
    // Like the other calls here, success is a status of exactly 0 from the factor.
    return m_factor->BeginTrans() == 0;
}

bool TFactor::CommitTrans()
{
    return m_factor->CommitTrans() == 0;
}

bool TFactor::RollbackTrans()
{
    return m_factor->RollbackTrans() == 0;
}
