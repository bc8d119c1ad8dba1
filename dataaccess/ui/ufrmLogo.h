#pragma once

#include "uLogo.h"

#include <QWidget>

class QLabel;
class QProgressBar;

// The connecting splash: a borderless window centred on the screen while the facade connects or the
// session module loads its cached data, with a progress bar that appears at the first report.
class TfrmLogo : public QWidget, public ISplashView
{
    Q_OBJECT
public:
    explicit TfrmLogo(QWidget* parent = nullptr);

    void ShowSplash() override;
    void ShowProgress(int position, const QString& text) override;
    void ShowError(const QString& text) override; // a message box captioned "错误"
    void TerminateApplication() override; // the program ends once its event loop runs

    QLabel* lblInfo = nullptr;
    QProgressBar* ProgressBar = nullptr;

protected:
    void paintEvent(QPaintEvent* event) override;
};
