/*
 * Sends every box through Show, which fills in the caption and then hands the request to the
 * installed presenter. With no presenter, it logs the request and returns the safe reply when no
 * widget screen exists, or else shows a real Qt dialog. The caption and presenter are file-level
 * globals. TMessageScript installs itself as presenter for its lifetime and restores the previous
 * one when destroyed, so scripts nest. Convenience calls such as Question only build a request and
 * read the reply.
 */
#include "MessageService.h"

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace {
// When this is empty, Caption falls back to the application's names.
QString g_caption;
TMessageService::TPresenter g_presenter;

const char* KindName(TMsgKind kind)
{
    switch (kind) {
    case TMsgKind::Information:
        return "information";
    case TMsgKind::Warning:
        return "warning";
    case TMsgKind::Error:
        return "error";
    case TMsgKind::Question:
        return "question";
    case TMsgKind::QuestionCancel:
        return "question with cancel";
    case TMsgKind::Input:
        return "input";
    }
    // This is reached only for a value outside the enum.
    return "box";
}

// What an unanswered box gets: nothing may go ahead on it.
TMsgReply SafeReply(const TMsgRequest& request)
{
    // Notices get OK because they ask nothing; the offered input is echoed back unchanged.
    switch (request.Kind) {
    case TMsgKind::Question:
        return {TMsgAnswer::No, request.Input};
    case TMsgKind::QuestionCancel:
    case TMsgKind::Input:
        return {TMsgAnswer::Cancel, request.Input};
    default:
        return {TMsgAnswer::Ok, request.Input};
    }
}

TMsgRequest MakeRequest(TMsgKind kind, const QString& caption, const QString& text)
{
    TMsgRequest request;
    request.Kind = kind;
    request.Caption = caption;
    request.Text = text;
    return request;
}

TMsgReply ShowInputBox(const TMsgRequest& request)
{
    // On cancel the offered text comes back untouched, not what was typed.
    QInputDialog box(QApplication::activeWindow());
    box.setWindowTitle(request.Caption);
    box.setLabelText(request.Text);
    box.setTextValue(request.Input);
    box.setTextEchoMode(request.Masked ? QLineEdit::Password : QLineEdit::Normal);
    box.setOkButtonText(QStringLiteral("确定"));
    box.setCancelButtonText(QStringLiteral("取消"));
    if (box.exec() == QDialog::Accepted)
        return {TMsgAnswer::Ok, box.textValue()};
    return {TMsgAnswer::Cancel, request.Input};
}

TMsgReply ShowMessageBox(const TMsgRequest& request)
{
    if (request.Kind == TMsgKind::Input)
        return ShowInputBox(request);
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(request.Caption);
    box.setText(request.Text);
    // Each added button is paired with its answer so the clicked one can be mapped back after
    // exec.
    QList<QPair<QPushButton*, TMsgAnswer>> buttons;
    auto add = [&](const QString& text, QMessageBox::ButtonRole role, TMsgAnswer answer) {
        QPushButton* button = box.addButton(text, role);
        buttons.append({button, answer});
        // The button matching request.Default gets the focus; notices are forced to OK below.
        if (answer == request.Default)
            box.setDefaultButton(button);
        return button;
    };
    switch (request.Kind) {
    case TMsgKind::Question:
    case TMsgKind::QuestionCancel:
        box.setIcon(QMessageBox::Question);
        add(QStringLiteral("是(&Y)"), QMessageBox::YesRole, TMsgAnswer::Yes);
        add(QStringLiteral("否(&N)"), QMessageBox::NoRole, TMsgAnswer::No);
        if (request.Kind == TMsgKind::QuestionCancel)
            box.setEscapeButton(add(QStringLiteral("取消"), QMessageBox::RejectRole, TMsgAnswer::Cancel));
        else
            box.setEscapeButton(buttons.last().first);
        break;
    default:
        box.setIcon(request.Kind == TMsgKind::Error ? QMessageBox::Critical
                : request.Kind == TMsgKind::Warning ? QMessageBox::Warning
                                                    : QMessageBox::Information);
        box.setEscapeButton(add(QStringLiteral("确定"), QMessageBox::AcceptRole, TMsgAnswer::Ok));
        box.setDefaultButton(buttons.last().first);
        break;
    }
    box.exec();
    for (const auto& [button, answer] : buttons)
        if (box.clickedButton() == button)
            return {answer, {}};
    // A box closed without any of these buttons being clicked gets the safe reply.
    return SafeReply(request);
}
} // namespace

void TMessageService::Information(const QString& text, const QString& caption)
{
    Show(MakeRequest(TMsgKind::Information, caption, text));
}

void TMessageService::Warning(const QString& text, const QString& caption)
{
    Show(MakeRequest(TMsgKind::Warning, caption, text));
}

void TMessageService::Error(const QString& text, const QString& caption)
{
    Show(MakeRequest(TMsgKind::Error, caption, text));
}

bool TMessageService::Question(const QString& text, const QString& caption, bool defaultYes)
{
    TMsgRequest request = MakeRequest(TMsgKind::Question, caption, text);
    // Only Question lets the caller choose the default; QuestionCancel always defaults to Yes.
    request.Default = defaultYes ? TMsgAnswer::Yes : TMsgAnswer::No;
    return Show(request).Answer == TMsgAnswer::Yes;
}

TMsgAnswer TMessageService::QuestionCancel(const QString& text, const QString& caption)
{
    TMsgRequest request = MakeRequest(TMsgKind::QuestionCancel, caption, text);
    request.Default = TMsgAnswer::Yes;
    return Show(request).Answer;
}

bool TMessageService::InputText(const QString& prompt, QString& value, const QString& caption, bool masked)
{
    TMsgRequest request = MakeRequest(TMsgKind::Input, caption, prompt);
    request.Input = value;
    request.Masked = masked;
    // Cancel, or any other answer, leaves value as it was.
    const TMsgReply reply = Show(request);
    if (reply.Answer != TMsgAnswer::Ok)
        return false;
    value = reply.Input;
    return true;
}

TMsgReply TMessageService::Show(TMsgRequest request)
{
    if (request.Caption.isEmpty())
        request.Caption = Caption();
    // The presenter is consulted first, so a script answers boxes even in a full GUI session.
    if (g_presenter)
        return g_presenter(request);
    // Without a screen to show it on (a console program, an offscreen test with no script) a box
    // would wait for ever: it is logged and answered with the safe choice.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())
        || QGuiApplication::platformName() == QLatin1String("offscreen")) {
        qCritical("unanswered %s box: %s", KindName(request.Kind), qUtf8Printable(request.Text));
        return SafeReply(request);
    }
    return ShowMessageBox(request);
}

QString TMessageService::Caption()
{
    // An explicit caption wins, then the GUI display name, then the plain application name in a
    // console program.
    if (!g_caption.isEmpty())
        return g_caption;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return QGuiApplication::applicationDisplayName();
    return QCoreApplication::applicationName();
}

void TMessageService::SetCaption(const QString& caption)
{
    g_caption = caption;
}

TMessageService::TPresenter TMessageService::SetPresenter(TPresenter presenter)
{
    // The old presenter is moved out before the new one is stored, so the caller can put it back
    // later.
    TPresenter previous = std::move(g_presenter);
    g_presenter = std::move(presenter);
    return previous;
}

TMessageScript::TMessageScript(TFailureHandler onFailure)
    : m_onFailure(std::move(onFailure))
{
    // The presenter holds this, which is why the class cannot be copied; the old presenter is kept
    // for the destructor.
    m_previous = TMessageService::SetPresenter([this](const TMsgRequest& request) { return Answer(request); });
}

TMessageScript::~TMessageScript()
{
    // The old presenter is restored before leftover expectations are reported, so a handler that
    // shows a box does not reach this script.
    TMessageService::SetPresenter(std::move(m_previous));
    for (const auto& e : m_expected)
        Fail(QStringLiteral("expected box never shown: \"%1\"").arg(e.Text));
}

TMessageScript& TMessageScript::Expect(const QString& text, TMsgAnswer answer)
{
    TExpected e;
    e.Text = text;
    e.Reply.Answer = answer;
    m_expected.append(e);
    return *this;
}

TMessageScript& TMessageScript::Expect(TMsgKind kind, const QString& text, TMsgAnswer answer)
{
    TExpected e;
    e.AnyKind = false;
    e.Kind = kind;
    e.Text = text;
    e.Reply.Answer = answer;
    m_expected.append(e);
    return *this;
}

TMessageScript& TMessageScript::ExpectInput(const QString& prompt, const QString& input)
{
    TExpected e;
    e.AnyKind = false;
    e.Kind = TMsgKind::Input;
    e.Text = prompt;
    // Reply.Answer stays at its default, OK.
    e.Reply.Input = input;
    m_expected.append(e);
    return *this;
}

TMsgReply TMessageScript::Answer(const TMsgRequest& request)
{
    // Every request is recorded, whether it matches or not.
    m_shown.append(request);
    if (m_expected.isEmpty()) {
        Fail(QStringLiteral("unexpected %1 box: \"%2\"").arg(QLatin1String(KindName(request.Kind)), request.Text));
        return SafeReply(request);
    }
    // The expectation is consumed even on a mismatch, so a later box is checked against the one
    // after it.
    const TExpected next = m_expected.takeFirst();
    // A mismatch is a different text, or a different kind when the expectation names one.
    if (next.Text != request.Text || (!next.AnyKind && next.Kind != request.Kind)) {
        Fail(QStringLiteral("expected %1 box \"%2\", shown %3 box \"%4\"")
                 .arg(QLatin1String(next.AnyKind ? "a" : KindName(next.Kind)),
                     next.Text,
                     QLatin1String(KindName(request.Kind)),
                     request.Text));
        return SafeReply(request);
    }
    TMsgReply reply = next.Reply;
    // Non-input replies carry the offered input back unchanged.
    if (request.Kind != TMsgKind::Input)
        reply.Input = request.Input;
    return reply;
}

void TMessageScript::Fail(const QString& why)
{
    // The failure is kept for Failures() whether or not a handler is set.
    m_failures << why;
    if (m_onFailure)
        m_onFailure(why);
    else
        qCritical("%s", qUtf8Printable(why));
}
