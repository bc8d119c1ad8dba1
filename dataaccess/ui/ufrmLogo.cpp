/*
 * Builds the connecting splash as a fixed 484 by 294 frameless, always-on-top window centred on
 * the primary screen, with a status label just above a thin progress bar along the bottom edge.
 * ShowSplash puts it up, ShowProgress reveals the bar and redraws at once, and paintEvent draws
 * the gradient background and the name. Errors go to the message service, and TerminateApplication
 * asks the application to exit with code 1.
 */
#include "ufrmLogo.h"

#include "MessageService.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>

namespace {
constexpr int kWidth = 484;
constexpr int kHeight = 294;
constexpr int kBarWidth = 481;
constexpr int kBarHeight = 7;

// Gives a list of fallback CJK families so the Chinese status text renders if any one of them is
// installed. Pixel size rather than point size keeps the text matched to the fixed pixel layout.
QFont CjkFont(int pixelSize, bool bold)
{
    QFont font;
    font.setFamilies(
        {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Serif CJK SC"), QStringLiteral("WenQuanYi Zen Hei")});
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}
} // namespace

TfrmLogo::TfrmLogo(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("frmLogo"));
    setFixedSize(kWidth, kHeight);

    lblInfo = new QLabel(QStringLiteral("连接服务器请稍候........"), this);
    lblInfo->setObjectName(QStringLiteral("lblInfo"));
    lblInfo->setAttribute(Qt::WA_TranslucentBackground);
    lblInfo->setAutoFillBackground(false);
    lblInfo->setFont(CjkFont(13, false));
    lblInfo->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    // The label's top is at 294 - 7 - 28 = 259 and it is 22 high, so it ends at 281, above the bar
    // that starts at 287. The 12 px margin on each side leaves a width of 484 - 24 = 460.
    lblInfo->setGeometry(12, kHeight - kBarHeight - 28, kWidth - 24, 22);

    ProgressBar = new QProgressBar(this);
    ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
    ProgressBar->setRange(0, 100);
    ProgressBar->setTextVisible(false);
    // (484 - 481) / 2 = 1, so the bar is inset one pixel at the left and sits flush on the bottom
    // edge at y = 287.
    ProgressBar->setGeometry((kWidth - kBarWidth) / 2, kHeight - kBarHeight, kBarWidth, kBarHeight);
    // The bar stays hidden until the first ShowProgress call.
    ProgressBar->hide();

    // primaryScreen returns null when there is no screen, and then the window keeps its default
    // position.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(kWidth / 2, kHeight / 2));
    }
}

void TfrmLogo::ShowSplash()
{
    show();
    raise();
    // repaint draws immediately, unlike update, so the splash shows even before the event loop
    // runs or while the caller blocks it.
    repaint();
}

void TfrmLogo::ShowProgress(int position, const QString& text)
{
    ProgressBar->show();
    ProgressBar->setValue(position);
    lblInfo->setText(text);
    // Both widgets repaint at once for the same reason, because progress is reported from blocking
    // work.
    lblInfo->repaint();
    ProgressBar->repaint();
}

void TfrmLogo::ShowError(const QString& text)
{
    TMessageService::Error(text, QStringLiteral("错误"));
}

void TfrmLogo::TerminateApplication()
{
    // Queued, so that a request made before the event loop starts still ends the program.
    if (QCoreApplication::instance())
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
}

void TfrmLogo::paintEvent(QPaintEvent* /*event*/)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The gradient runs diagonally from the top-left corner to the bottom-right corner.
    QLinearGradient back(0, 0, kWidth, kHeight);
    back.setColorAt(0.0, QColor(0x1f, 0x4e, 0x8c));
    back.setColorAt(1.0, QColor(0x0b, 0x1f, 0x3a));
    p.fillRect(rect(), back);

    // A light band behind the name.
    QLinearGradient band(0, 70, 0, 170);
    band.setColorAt(0.0, QColor(255, 255, 255, 0));
    band.setColorAt(0.5, QColor(255, 255, 255, 40));
    band.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.fillRect(QRect(0, 70, kWidth, 100), band);

    p.setPen(Qt::white);
    p.setFont(CjkFont(56, true));
    p.drawText(QRect(0, 60, kWidth, 90), Qt::AlignCenter, QStringLiteral("Velra"));
}
