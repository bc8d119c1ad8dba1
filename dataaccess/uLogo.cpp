/*
 * Connects the facade's database from either the settings store or an enciphered descriptor, which
 * is the program's first positional argument, and reports failures through a splash view. Connect
 * picks the source from the login parameters, loads the connection fields into the login parameter
 * block, then asks the facade to connect. Each load failure shows its message and asks the
 * application to end. The view comes from an installed maker, or falls back to a window-less one
 * that logs errors. The descriptor is scanned from the command line once, on first use, and tests
 * may overwrite it.
 */
#include "uLogo.h"

#include "EncDec.h"
#include "uDBSetup.h"
#include "uFactor.h"

#include <QCoreApplication>
#include <QDebug>

#include <stdexcept>

namespace {
// One maker for the process, held in a function-local static so that installing and making always
// see the same object.
TSplashViewMaker& Maker()
{
    static TSplashViewMaker maker;
    return maker;
}

QString& Descriptor()
{
    static QString text;
    static bool taken = false;
    // The scan runs once, and only after an application object exists; until then an empty text is
    // returned. SetCommandLineDescriptor also goes through here, so the scan runs before a test's
    // value is stored and never overwrites it.
    if (!taken && QCoreApplication::instance()) {
        taken = true;
        // The first argument that is not an option of ours.
        const QStringList args = QCoreApplication::arguments();
        for (int i = 1; i < args.size(); ++i) {
            // '--home' takes the next argument as its value, so both are skipped: for 'prog --home
            // /x ABC' the result is 'ABC'.
            if (args[i] == QLatin1String("--home")) {
                ++i;
                continue;
            }
            if (args[i].startsWith(QLatin1String("--")))
                continue;
            text = args[i];
            break;
        }
    }
    return text;
}

// Past the end of the list the result is 0 with ok false, so callers can tell a missing field from
// a zero.
int ToInt(const QStringList& fields, int index, bool& ok)
{
    ok = false;
    return index < fields.size() ? fields[index].trimmed().toInt(&ok) : 0;
}
} // namespace

// Each separator ends a field, and a trailing empty field is dropped: 'a;;b;' gives 'a', '' and
// 'b'. An empty separator puts the whole text in one field; empty text gives an empty list.
void SplitText(const QString& text, const QString& separator, QStringList& list)
{
    list.clear();
    QString rest = text;
    int pos;
    while (!separator.isEmpty() && (pos = rest.indexOf(separator)) >= 0) {
        list << rest.left(pos);
        rest.remove(0, pos + separator.size());
    }
    if (!rest.isEmpty())
        list << rest;
}

void THeadlessSplash::ShowProgress(int position, const QString& text)
{
    Position = position;
    Text = text;
}

void THeadlessSplash::ShowError(const QString& text)
{
    Errors << text;
    qWarning().noquote() << "错误:" << text;
}

void THeadlessSplash::TerminateApplication()
{
    // Without an application object there is no loop to quit, so nothing happens and the call
    // returns.
    if (QCoreApplication::instance())
        QCoreApplication::exit(1);
}

void SetSplashViewMaker(TSplashViewMaker maker)
{
    Maker() = std::move(maker);
}

std::unique_ptr<ISplashView> MakeSplashView()
{
    if (Maker())
        return Maker()();
    // Without an installed maker the view has no window and keeps its errors in Errors.
    return std::make_unique<THeadlessSplash>();
}

void TLogoConnector::SetCommandLineDescriptor(const QString& text)
{
    Descriptor() = text;
}

QString TLogoConnector::CommandLineDescriptor()
{
    return Descriptor();
}

TLogoConnector::TLogoConnector(TFactor* factor, ISplashView* view)
    : m_factor(factor)
    , m_view(view)
{ }

bool TLogoConnector::Connect(int dbid)
{
    QString message;
    if (m_factor->LoginParam->FromCommandLine) {
        if (!LoadFromCommandLine(message)) {
            m_view->ShowError(message);
            m_view->TerminateApplication();
            return false; // nothing was loaded, so nothing is connected
        }
        // On this path a refused connection is reported by the return value, and an exception from
        // Connect passes through unwrapped.
        if (!m_factor->Connect()) {
            m_view->ShowError(QStringLiteral("数据库参数错误，请与CA服务器管理员联系！"));
            m_view->TerminateApplication();
            return false;
        }
        return true;
    }
    if (!LoadFromStore(message, dbid)) {
        m_view->ShowError(message);
        m_view->TerminateApplication();
        return false;
    }
    // On this path only a raised error is reported; it is rethrown as runtime_error with a prefix
    // added to its message.
    try {
        m_factor->Connect();
    } catch (const std::exception& e) {
        throw std::runtime_error((QStringLiteral("错误信息如下: ") + QString::fromStdString(e.what())).toStdString());
    }
    return true;
}

bool TLogoConnector::LoadFromStore(QString& message, int dbid)
{
    TLoginParam* p = m_factor->LoginParam.get();
    const QString id = p->ServerGuid;
    QString mode;
    if (!ReadSetting(id, QStringLiteral("ConnMode"), mode)) {
        message = QStringLiteral("无法获取数据库连接参数！");
        return false;
    }
    // '2' and '1' pick those modes; anything else, including an empty value, gives mode 3.
    p->ConnMode = mode == QLatin1String("2") ? 2 : mode == QLatin1String("1") ? 1 : 3;
    TDBSetupParam s;
    s.ADODBID = dbid;
    if (p->ConnMode == 1) {
        ReadSettings(id, s, true);
        p->ConnStr = s.Connstr;
        p->DBID = dbid;
    } else if (p->ConnMode == 2) {
        QString host, port, type;
        ReadSetting(id, QStringLiteral("ADOHost"), host);
        ReadSetting(id, QStringLiteral("ADOPort"), port);
        ReadSetting(id, QStringLiteral("ADOType"), type);
        p->ServerName = host;
        // An empty port or '-1' falls back to 8063; the type likewise falls back to 0.
        p->Port = port.trimmed().isEmpty() || port.trimmed() == QLatin1String("-1") ? 8063 : port.toInt();
        p->DBID = dbid;
        p->ADOType = type.trimmed().isEmpty() || type.trimmed() == QLatin1String("-1") ? 0 : type.toInt();
    } else {
        ReadSettings(id, s, false);
        p->ConnStr = s.Connstr;
        p->Name = s.Name;
        p->DBID = dbid;
    }
    return true;
}

bool TLogoConnector::LoadFromCommandLine(QString& message)
{
    // The failure message is set first so that every early false return carries it; success clears
    // it.
    message = QStringLiteral("外部调用参数错误！");
    const QString raw = CommandLineDescriptor().trimmed();
    if (raw.isEmpty())
        return false;
    // Only the prefix is compared without regard to case: a password or path in the descriptor
    // keeps its letters.
    const QString text = DecryptStr(raw, SettingsCipherKey());
    // Each of the three accepted prefixes is nine characters long, so the first nine letters
    // decide the mode.
    const QString prefix = text.left(9).toUpper();
    TLoginParam* p = m_factor->LoginParam.get();
    QStringList fields;
    SplitText(text, QStringLiteral(";"), fields);
    bool ok = false;
    if (prefix == QLatin1String("PROVIDER=")) {
        p->ConnMode = 1;
        p->ConnStr = text;
    } else if (prefix == QLatin1String("ADOSERVER")) {
        // Fields are split on ';' with the prefix as field 0: 'ADOSERVER;db;9000;5' gives server
        // 'db', port 9000 and DBID 5. A bad port fails the load; a bad or missing DBID becomes 0
        // and leaves ADOType as it was.
        p->ConnMode = 2;
        p->ServerName = fields.value(1);
        const int port = ToInt(fields, 2, ok);
        if (!ok)
            return false;
        p->Port = port;
        const int dbid = ToInt(fields, 3, ok);
        p->DBID = ok ? dbid : 0;
        if (ok)
            p->ADOType = 0;
    } else if (prefix == QLatin1String("COMSERVER")) {
        p->ConnMode = 3;
        // Field 1 is the connection string and field 2 the DBID, which is 0 when absent or not a
        // number.
        p->ConnStr = fields.value(1);
        const int dbid = ToInt(fields, 2, ok);
        p->DBID = ok ? dbid : 0;
    } else {
        return false;
    }
    message.clear();
    return true;
}
