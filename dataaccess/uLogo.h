#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class TFactor;

// What the connecting splash shows; the form library supplies the window, tests and servers a
// window-less one.
class ISplashView
{
public:
    virtual ~ISplashView() = default;
    virtual void ShowSplash() = 0;
    virtual void ShowProgress(int position, const QString& text) = 0;
    virtual void ShowError(const QString& text) = 0; // a message box captioned "错误"
    virtual void TerminateApplication() = 0; // asks the program to end; the call returns
};

// A view without a window: errors go to the log, terminating asks the application to quit.
class THeadlessSplash : public ISplashView
{
public:
    void ShowSplash() override { }
    void ShowProgress(int position, const QString& text) override;
    void ShowError(const QString& text) override;
    void TerminateApplication() override;
    QStringList Errors;
    int Position = -1;
    QString Text;
};

// The splash's work: fills the facade's connection from the settings store or from the enciphered
// connect descriptor of the command line, and asks the facade to connect.
class TLogoConnector
{
public:
    TLogoConnector(TFactor* factor, ISplashView* view);

    // True when connected; false after a failure that ended the program (its message shown).
    bool Connect(int dbid);
    bool LoadFromStore(QString& message, int dbid);
    bool LoadFromCommandLine(QString& message);
    void ShowProgress(int position, const QString& text) { m_view->ShowProgress(position, text); }

    // The first positional argument of the program; tests set it.
    static void SetCommandLineDescriptor(const QString& text);
    static QString CommandLineDescriptor();

private:
    TFactor* m_factor;
    ISplashView* m_view;
};

void SplitText(const QString& text, const QString& separator, QStringList& list);

using TSplashViewMaker = std::function<std::unique_ptr<ISplashView>()>;
// The form library installs the splash window; without it the splash has no window.
void SetSplashViewMaker(TSplashViewMaker maker);
std::unique_ptr<ISplashView> MakeSplashView();
