/*
 * Tests the splash window TfrmLogo and the screenshot key that InstallDataAccessUi sets up. The
 * first three tests build the splash directly and check its layout, its progress bar, its error
 * box, how a termination request ends the event loop, and that the splash maker hook stays empty
 * until the UI is installed. The ScreenshotKey fixture points the home directory at a temporary
 * folder, installs the hooks, makes a TGlobal and shows a focused form. Its tests send keys to
 * that form and count the JPEG files under the home's Error folder. TearDown releases the global
 * before it clears the hooks and the home path, so each test starts with empty hooks.
 */
#include "DataAccessUi.h"
#include "HomeDir.h"
#include "MessageService.h"
#include "uFactor.h"
#include "uGlobal.h"
#include "uLogo.h"
#include "ufrmLogo.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {
// Turns each mismatch that a TMessageScript reports into a non-fatal gtest failure carrying the
// reason, so an unexpected or missing box still lets the rest of the test run.
TMessageScript::TFailureHandler FailTest()
{
    return [](const QString& why) { ADD_FAILURE() << why.toStdString(); };
}

// A form's focus widget that remembers the keys it was given.
class TKeyLog : public QWidget
{
public:
    // Key codes in the order they arrived; a key that never shows up here was consumed before it
    // reached the form.
    QList<int> Pressed, Released;

protected:
    void keyPressEvent(QKeyEvent* e) override { Pressed << e->key(); }
    void keyReleaseEvent(QKeyEvent* e) override { Released << e->key(); }
};
} // namespace

TEST(FrmLogo, ShowsTheWaitingTextAndTheBarFromTheFirstProgress)
{
    TfrmLogo logo;
    EXPECT_EQ(logo.objectName(), QStringLiteral("frmLogo"));
    EXPECT_EQ(logo.size(), QSize(484, 294));
    EXPECT_TRUE(logo.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(logo.lblInfo->text(), QStringLiteral("连接服务器请稍候........"));
    EXPECT_EQ(logo.ProgressBar->size(), QSize(481, 7));

    logo.ShowSplash();
    EXPECT_TRUE(logo.isVisible());
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE((logo.frameGeometry().center() - area.center()).manhattanLength(), 2) << "centred on the screen";
    // The splash is shown without its bar; only the first ShowProgress call makes the bar visible,
    // which the next lines check.
    EXPECT_FALSE(logo.ProgressBar->isVisible()) << "no bar before the first progress";

    logo.ShowProgress(40, QStringLiteral("正在初始化基础资料...."));
    EXPECT_TRUE(logo.ProgressBar->isVisible());
    EXPECT_EQ(logo.ProgressBar->value(), 40);
    EXPECT_EQ(logo.lblInfo->text(), QStringLiteral("正在初始化基础资料...."));
    // QRect::bottom() is top + height - 1, so for a 294-pixel form the bar's last row must be row
    // 293, flush with the form's edge.
    EXPECT_EQ(logo.ProgressBar->geometry().bottom(), logo.height() - 1) << "along the bottom edge";
}

TEST(FrmLogo, ErrorsAreBoxesCaptionedErrorAndTerminatingEndsTheEventLoop)
{
    TfrmLogo logo;
    {
        // The script is scoped to this block so its expectations apply only to the error box and
        // not to what follows.
        TMessageScript script(FailTest());
        script.Expect(TMsgKind::Error, QStringLiteral("外部调用参数错误！"));
        logo.ShowError(QStringLiteral("外部调用参数错误！"));
        ASSERT_EQ(script.Shown().size(), 1);
        EXPECT_EQ(script.Shown()[0].Caption, QStringLiteral("错误"));
    }
    // Asked before the event loop runs, as the login does: the loop ends as soon as it starts.
    logo.TerminateApplication();
    QTimer guard; // a loop that never ends would hang the test program
    guard.setSingleShot(true);
    // Exit code 2 is distinct from the expected 1, so a guard timeout shows up as a failed
    // comparison instead of a hung run.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    guard.start(5000);
    // exec returns the code passed to exit: 1 means the termination requested before exec ended
    // the loop at once, and 2 means the guard fired after five seconds.
    EXPECT_EQ(QCoreApplication::exec(), 1);
}

TEST(FrmLogo, InstalledHooksGiveTheSplashWindow)
{
    // With the maker cleared, MakeSplashView yields no TfrmLogo, so the check after
    // InstallDataAccessUi shows that the install is what sets the maker.
    SetSplashViewMaker({});
    EXPECT_EQ(dynamic_cast<TfrmLogo*>(MakeSplashView().get()), nullptr);
    InstallDataAccessUi();
    EXPECT_NE(dynamic_cast<TfrmLogo*>(MakeSplashView().get()), nullptr);
    // Cleared again so later tests see the same empty hook.
    SetSplashViewMaker({});
}

class ScreenshotKey : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The home path is set before the hooks and TGlobal are made, and the tests look for
        // pictures under this temporary home. The form is shown, activated and focused so QTest
        // key clicks reach it.
        ASSERT_TRUE(m_home.isValid());
        HomeDir::SetPath(m_home.path());
        InstallDataAccessUi();
        global = std::make_unique<TGlobal>(&m_factor);
        form.setObjectName(QStringLiteral("frmTest"));
        form.resize(200, 100);
        form.setFocusPolicy(Qt::StrongFocus);
        form.show();
        form.activateWindow();
        form.setFocus();
    }
    void TearDown() override
    {
        // The global holds the address of m_factor, so it is released here, before the fixture's
        // members go away.
        global.reset();
        SetSplashViewMaker({});
        SetScreenshotMessageHook({});
        HomeDir::SetPath({});
    }
    QStringList Pictures() const
    {
        // Sorted by name, so a repeat in the same second sorts after the first picture:
        // "E12345678_123456.jpg" comes before "E12345678_123456_1.jpg" because '.' precedes '_'.
        return QDir(m_home.path() + QStringLiteral("/Error"))
            .entryList({QStringLiteral("E*.jpg")}, QDir::Files, QDir::Name);
    }
    // Builds the path the way the success message spells it, from AppPath and not from the
    // temporary directory.
    QString Picture(const QString& name) const { return global->AppPath + QStringLiteral("Error/") + name; }

    TKeyLog form;
    std::unique_ptr<TGlobal> global;

private:
    QTemporaryDir m_home;
    TFactor m_factor;
};

TEST_F(ScreenshotKey, EachPressWritesOnePictureAndOneMessage)
{
    TMessageScript script(FailTest());
    // Answers each box after a look at the disk; a press while the box is open must write nothing.
    TMessageService::TPresenter answer;
    int boxes = 0;
    // SetPresenter hands back the presenter it replaces. The lambda forwards each box to that
    // presenter so the script still records it, and the same variable restores it after the
    // presses.
    answer = TMessageService::SetPresenter([&](const TMsgRequest& request) {
        ++boxes;
        const int before = static_cast<int>(Pictures().size());
        // A second press while the box is open, used to check that it writes no picture and does
        // not replace the pending message.
        QTest::keyClick(&form, Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_EQ(Pictures().size(), before) << "a press while the message is shown writes nothing";
        EXPECT_EQ(ScreenshotMessage, request.Text) << "the message is pending while the box is open";
        EXPECT_EQ(Pictures().size(), boxes) << "one picture per press";
        // The expected text can only be registered once the new file's name is known, so it is
        // added here before the box is forwarded.
        script.Expect(TMsgKind::Information,
            QStringLiteral("保存屏幕到") + Picture(Pictures().value(boxes - 1)) + QStringLiteral("成功。"));
        return answer(request);
    });

    // A form action bound to the same keys; the trigger count staying at zero shows that the
    // screenshot key is taken before shortcut dispatch.
    QAction shortcut(&form);
    shortcut.setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P));
    form.addAction(&shortcut);
    int triggered = 0;
    QObject::connect(&shortcut, &QAction::triggered, [&] { ++triggered; });

    QTest::keyClick(&form, Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
    // Ctrl+Shift+F1 also captures; it usually falls in the same second as the first press, which
    // exercises the numbered file name.
    QTest::keyClick(&form, Qt::Key_F1, Qt::ControlModifier | Qt::ShiftModifier);
    TMessageService::SetPresenter(answer);

    EXPECT_EQ(boxes, 2);
    ASSERT_EQ(Pictures().size(), 2) << "a second capture in the same second keeps the first picture";
    EXPECT_TRUE(ScreenshotMessage.isEmpty());
    ASSERT_EQ(script.Shown().size(), 2);
    EXPECT_EQ(script.Shown()[0].Caption, TMessageService::Caption());
    // The modifier keys themselves reach the form; P and F1 with both of them do not.
    for (int key : {int(Qt::Key_P), int(Qt::Key_F1)}) {
        EXPECT_FALSE(form.Pressed.contains(key)) << "pressing is swallowed";
        EXPECT_FALSE(form.Released.contains(key)) << "releasing is swallowed";
    }
    EXPECT_EQ(triggered, 0) << "no shortcut of a form takes the key";

    // The picture must be a JPEG the size of the primary screen's full geometry, not only its
    // available area.
    QImageReader reader(Picture(Pictures().first()));
    EXPECT_EQ(reader.format(), QByteArray("jpeg"));
    EXPECT_EQ(reader.size(), QGuiApplication::primaryScreen()->geometry().size()) << "the whole screen";
    // The name is E, eight digits, underscore, six digits, and an optional _N suffix for a second
    // capture in the same second.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^E\\d{8}_\\d{6}(_\\d+)?\\.jpg$")).match(Pictures().first()).hasMatch())
        << Pictures().first().toStdString();
}

TEST_F(ScreenshotKey, OtherKeysRepeatsAndReleasesWriteNothing)
{
    TMessageScript script(FailTest()); // no box expected
    struct TCase
    {
        QEvent::Type Type;
        Qt::Key Key;
        Qt::KeyboardModifiers Mods;
        bool AutoRepeat;
        bool Swallowed;
        const char* Why;
    };
    // Each case is sent with sendEvent instead of QTest so that the auto-repeat flag and a lone
    // release can be set.
    const TCase cases[] = {
        {QEvent::KeyPress, Qt::Key_P, Qt::ControlModifier, false, false, "Ctrl+P without Shift is the form's"},
        {QEvent::KeyPress, Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier, false, false, "another letter"},
        {QEvent::KeyPress,
            Qt::Key_P,
            Qt::ControlModifier | Qt::ShiftModifier,
            true,
            true,
            "a held key repeats: swallowed, no picture"},
        {QEvent::KeyRelease, Qt::Key_F1, Qt::ControlModifier | Qt::ShiftModifier, false, true, "the release"},
    };
    for (const TCase& c : cases) {
        form.Pressed.clear();
        form.Released.clear();
        QKeyEvent event(c.Type, c.Key, c.Mods, QString(), c.AutoRepeat);
        QApplication::sendEvent(&form, &event);
        // A key counts as having reached the form if it shows up in either list; both lists are
        // cleared before each case.
        const bool reached = !form.Pressed.isEmpty() || !form.Released.isEmpty();
        EXPECT_EQ(reached, !c.Swallowed) << c.Why;
        EXPECT_TRUE(Pictures().isEmpty()) << c.Why;
    }
}

TEST_F(ScreenshotKey, NoKeyIsTakenOnceTheModuleIsGone)
{
    // Without TGlobal nothing filters keys any more, so both the press and the release of P reach
    // the form and no picture appears.
    global.reset();
    QTest::keyClick(&form, Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(form.Pressed.contains(Qt::Key_P));
    EXPECT_TRUE(form.Released.contains(Qt::Key_P));
    EXPECT_TRUE(Pictures().isEmpty());
}
