/*
 * Implements the session data module and the two process-wide facades. SessionFactor and
 * SecondFactor create their facade on first use, and FreeFactors frees both so the next call
 * creates them again. TGlobal installs itself as an application-wide event filter, prepares the
 * home and Data folders and registers itself as SessionGlobal. Cached sets are declared with
 * AddDataSet; InitData, GetDataSet and RefreshDataSet each check the set's command text and then
 * call Load, which reads from the database when the facade is connected and from the cache file
 * otherwise. The screenshot key goes through eventFilter to CaptureScreen, and ScreenshotMessage
 * keeps a second capture from starting while a message is being shown.
 */
#include "uGlobal.h"

#include "HomeDir.h"
#include "uFactor.h"
#include "uLogo.h"
#include "uParamList.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QScreen>

#include <stdexcept>

// The constructor sets it, and the destructor clears it only while it still points at that
// instance, so destroying an older module does not reset a newer one.
TGlobal* SessionGlobal = nullptr;
// Set only while a saved capture's message is being delivered; CaptureScreen does nothing while it
// is non-empty, and FreeFactors clears it.
QString ScreenshotMessage;

namespace {
// Plain pointers, freed by FreeFactors: a facade freed by static destruction would stop its agent
// after Qt is gone.
TFactor* s_sessionFactor = nullptr;
TFactor* s_secondFactor = nullptr;

// A function-local static is constructed on its first call, so installing the hook does not depend
// on the order in which static objects are initialised.
TScreenshotMessageHook& MessageHook()
{
    static TScreenshotMessageHook hook;
    return hook;
}

// Errors from this module reach callers as std::runtime_error carrying the text as a std::string.
[[noreturn]] void Raise(const QString& text)
{
    throw std::runtime_error(text.toStdString());
}

// Only Ctrl and Shift are tested, so an extra Alt or Meta still matches, for example
// Ctrl+Alt+Shift+P.
bool IsScreenshotKey(const QKeyEvent* key)
{
    const Qt::KeyboardModifiers mods = key->modifiers();
    return mods.testFlag(Qt::ControlModifier) && mods.testFlag(Qt::ShiftModifier)
        && (key->key() == Qt::Key_P || key->key() == Qt::Key_F1);
}

// An arrow where the mouse is: the system cursor's own picture is not available to us.
void DrawCursor(QImage& image, const QPoint& at)
{
    // The coordinates are pixels relative to the tip at (0,0), so translating the painter to the
    // pointer position puts the tip under the mouse.
    QPainterPath arrow;
    arrow.moveTo(0, 0);
    arrow.lineTo(0, 17);
    arrow.lineTo(4, 13);
    arrow.lineTo(7, 20);
    arrow.lineTo(10, 19);
    arrow.lineTo(7, 12);
    arrow.lineTo(12, 12);
    arrow.closeSubpath();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(at);
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(Qt::white);
    p.drawPath(arrow);
}

// A second capture in the same second must not overwrite the first picture.
QString FreeName(const QString& folder, const QString& stem)
{
    // If E…jpg and E…_1.jpg both exist, the loop tries _1 and then _2, and returns the first name
    // that does not exist yet.
    QString name = folder + stem + QStringLiteral(".jpg");
    for (int i = 1; QFile::exists(name); ++i)
        name = folder + stem + QStringLiteral("_%1.jpg").arg(i);
    return name;
}
} // namespace

// After FreeFactors the next call creates a new facade that is not connected.
TFactor* SessionFactor()
{
    if (!s_sessionFactor)
        s_sessionFactor = new TFactor;
    return s_sessionFactor;
}

TFactor* SecondFactor()
{
    if (!s_secondFactor)
        s_secondFactor = new TFactor;
    return s_secondFactor;
}

// The second facade is freed before the session facade, and both pointers are reset so the getters
// create them again.
void FreeFactors()
{
    delete s_secondFactor;
    s_secondFactor = nullptr;
    delete s_sessionFactor;
    s_sessionFactor = nullptr;
    ScreenshotMessage.clear();
}

void SetScreenshotMessageHook(TScreenshotMessageHook hook)
{
    MessageHook() = std::move(hook);
}

// Without a facade the module falls back to SessionFactor and shares the login's connection.
TGlobal::TGlobal(TFactor* factor, QObject* parent)
    : QObject(parent)
    , m_factor(factor ? factor : SessionFactor())
{
    setObjectName(QStringLiteral("Global"));
    // When no application object exists, no filter is installed and the screenshot key is not
    // watched.
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
    AppPath = HomeDir::Path();
    // The trailing slash lets AppPath + DataDir and AppPath + "Error/" be joined without a
    // separator.
    if (!AppPath.endsWith(u'/'))
        AppPath += u'/';
    DataDir = QStringLiteral("Data");
    // The result is not checked; Load creates the folder again before it writes a cache file.
    QDir().mkpath(AppPath + DataDir);
    SessionGlobal = this;
    WorkDate = QDateTime(QDate::currentDate(), QTime(0, 0));
}

TGlobal::~TGlobal()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
    if (SessionGlobal == this)
        SessionGlobal = nullptr;
}

void TGlobal::CheckRight(const QString& /*formClassName*/, int /*rightPosition*/, bool& allowed)
{
    allowed = true;
}

QString TGlobal::GetInfoText(const QString& /*arg*/)
{
    return {};
}

// Names are not checked for duplicates; if two sets share a name, FindComponentByName returns the
// one added first. The returned pointer stays valid for the module's lifetime because the vector
// owns each set through a unique_ptr.
TClientDataSet* TGlobal::AddDataSet(const QString& name, const QString& commandText, int tag)
{
    auto set = std::make_unique<TClientDataSet>();
    set->SetName(name);
    set->SetCommandText(commandText);
    set->SetTag(tag);
    m_dataSets.push_back(std::move(set));
    return m_dataSets.back().get();
}

TClientDataSet* TGlobal::FindComponentByName(const QString& name) const
{
    for (const auto& set : m_dataSets)
        if (set->Name().compare(name, Qt::CaseInsensitive) == 0)
            return set.get();
    return nullptr;
}

TClientDataSet* TGlobal::Find(const QString& name) const
{
    TClientDataSet* set = FindComponentByName(name);
    if (!set)
        Raise(m_factor->Dictionary->GetText(QStringLiteral("TableObjectNotFound"), QStringLiteral("%s数据表没找到。"))
                  .replace(QStringLiteral("%s"), name));
    return set;
}

QString TGlobal::CacheFileName(const TClientDataSet* dataSet) const
{
    // Example: with AppPath "/home/u/" and a set named Units the result is
    // "/home/u/Data/Units.dat".
    return AppPath + DataDir + u'/' + dataSet->Name() + QStringLiteral(".dat");
}

void TGlobal::CheckCommandText(const TClientDataSet* dataSet) const
{
    // A command text made only of spaces counts as empty.
    if (dataSet->CommandText().trimmed().isEmpty())
        Raise(m_factor->Dictionary
                  ->GetText(QStringLiteral("NotNullCommandText"), QStringLiteral("%s的CommandText不能为空。"))
                  .replace(QStringLiteral("%s"), dataSet->Name()));
}

void TGlobal::Load(TClientDataSet* dataSet)
{
    const QString file = CacheFileName(dataSet);
    // The connection state is checked on every call, so a set loaded from its file can come from
    // the database on a later load.
    if (m_factor->GetConnected()) {
        // The session's values are bound, never pasted into the text: a quote in an id stays a value.
        TftParamList params;
        params.AddParam(QStringLiteral("COMP_ID"), OleVariant(CompID), TftParam::dtString);
        params.AddParam(QStringLiteral("USER_ID"), OleVariant(UserID), TftParam::dtString);
        if (!m_factor->OpenPaged(dataSet, &params))
            Raise(QStringLiteral("%1数据集打开失败。").arg(dataSet->Name()));
        // The folder is created again in case it was removed, and the file is overwritten, so it
        // always holds the last online load.
        QDir().mkpath(AppPath + DataDir);
        dataSet->SaveToFile(file);
        return;
    }
    // Offline with no cache file, the error is raised before anything is read.
    if (!QFile::exists(file))
        Raise(m_factor->Dictionary
                  ->GetText(QStringLiteral("FileNotExistsFail"),
                      QStringLiteral("%s文件没有找到，离线操作失败，请先下传基础数据"))
                  .replace(QStringLiteral("%s"), QDir::toNativeSeparators(file)));
    dataSet->LoadFromFile(file);
}

void TGlobal::InitData()
{
    auto splash = MakeSplashView();
    splash->ShowSplash();
    const QString text =
        m_factor->Dictionary->GetText(QStringLiteral("InitDataInformation"), QStringLiteral("正在初始化基础资料...."));
    const int n = static_cast<int>(m_dataSets.size());
    for (int i = 0; i < n; ++i) {
        // Example: with 4 sets the bar shows 0, 25, 50 and 75; it never shows 100. The loop body
        // runs only when n is above zero, so the division is never by zero.
        splash->ShowProgress(i * 100 / n, text);
        TClientDataSet* set = m_dataSets[static_cast<size_t>(i)].get();
        // The set is closed first because the facade refuses to open a data set that is already
        // open.
        if (set->Active())
            m_factor->CloseDataSet(set);
        // The check runs for every set, so a set with Tag 1 or more and an empty command text
        // still stops InitData.
        CheckCommandText(set);
        if (set->Tag() < 1)
            Load(set);
    }
}

TClientDataSet* TGlobal::GetDataSet(const QString& name)
{
    TClientDataSet* set = Find(name);
    // An open set is returned as it is, without being reloaded.
    if (set->Active())
        return set;
    CheckCommandText(set);
    Load(set);
    return set;
}

bool TGlobal::RefreshDataSet(const QString& name)
{
    TClientDataSet* set = Find(name);
    // Both paths return false, whether the set was reloaded or skipped.
    if (!set->Active())
        return false;
    CheckCommandText(set);
    m_factor->CloseDataSet(set);
    Load(set);
    return false;
}

QImage TGlobal::CaptureScreen(bool save)
{
    // A key press that arrives while an earlier message is shown gets an empty picture, whether or
    // not save is set.
    if (!ScreenshotMessage.isEmpty())
        return {};
    QImage image;
    // A screen exists only in a GUI application; in a core-only process the picture stays empty,
    // and saving then reports failure.
    QScreen* screen =
        qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen() : nullptr;
    if (screen) {
        // grabWindow(0) grabs the whole screen; the conversion gives the painter a format it can
        // draw on.
        image = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
        if (!image.isNull())
            DrawCursor(image, QCursor::pos(screen) - screen->geometry().topLeft());
    }
    if (!save)
        return image;

    const QString folder = AppPath + QStringLiteral("Error/");
    const QString file = FreeName(
        folder, QStringLiteral("E") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")));
    bool ok = false;
    // An empty picture or a folder that cannot be created leaves ok false, and the failure message
    // is shown.
    if (!image.isNull() && QDir().mkpath(folder)) {
        // Written through a temporary file: a full disk leaves no broken picture behind.
        QSaveFile out(file);
        // The calls are short-circuited: if open fails nothing is written, and commit replaces the
        // target only after the JPEG was written, at quality 80.
        ok = out.open(QIODevice::WriteOnly) && image.save(&out, "JPG", 80) && out.commit();
    }
    // Setting the message before calling the hook keeps the guard at the top active while the hook
    // runs.
    ScreenshotMessage = ok
        ? QStringLiteral("保存屏幕到%1成功。").arg(QDir::toNativeSeparators(file))
        : QStringLiteral("保存屏幕到%1失败，请清理磁盘文件后再试。").arg(QDir::toNativeSeparators(file));
    // Cleared however the box ends, or the key would stay dead for the rest of the session.
    struct TClear
    {
        ~TClear() { ScreenshotMessage.clear(); }
    } clear;
    if (MessageHook())
        MessageHook()(ScreenshotMessage);
    else
        qInfo().noquote() << ScreenshotMessage;
    // Saving always returns an empty picture, so callers who want the image must pass false.
    return {};
}

bool TGlobal::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    // Only key presses, releases and shortcut overrides are inspected; all other events pass to
    // the base filter unchanged.
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
        return QObject::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if (!IsScreenshotKey(key))
        return QObject::eventFilter(watched, event);
    if (type == QEvent::ShortcutOverride) {
        // Taken before any shortcut of a form can claim the key.
        event->accept();
        return true;
    }
    // One picture per press: repeats and the release are swallowed without a second capture.
    if (type == QEvent::KeyPress && !key->isAutoRepeat())
        CaptureScreen(true);
    // Returning true for both the press and the release keeps the key from ever reaching the
    // focused widget.
    return true;
}
