#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// Every message box, question and input box of the program goes through TMessageService, with the
// application title as caption unless the caller names its own. Tests answer the boxes with a
// TMessageScript; a box nobody expected fails the test instead of waiting for a click.
// Main thread only.

enum class TMsgKind
{
    Information,
    Warning,
    Error,
    Question, // yes / no
    QuestionCancel, // yes / no / cancel
    Input // a line of text, OK / cancel
};

enum class TMsgAnswer
{
    Ok,
    Yes,
    No,
    Cancel
};

struct TMsgRequest
{
    TMsgKind Kind = TMsgKind::Information;
    QString Caption; // filled with the application title when left empty
    QString Text; // the message, or the input box's prompt
    QString Input; // input boxes: the text offered
    bool Masked = false; // input boxes: typed characters are hidden (passwords)
    TMsgAnswer Default = TMsgAnswer::Ok; // questions: the button that has the focus
};

struct TMsgReply
{
    TMsgAnswer Answer = TMsgAnswer::Ok;
    QString Input; // input boxes: the text entered
};

class TMessageService
{
public:
    static void Information(const QString& text, const QString& caption = {});
    static void Warning(const QString& text, const QString& caption = {});
    static void Error(const QString& text, const QString& caption = {});
    // True for "yes".
    static bool Question(const QString& text, const QString& caption = {}, bool defaultYes = true);
    // Yes, No or Cancel.
    static TMsgAnswer QuestionCancel(const QString& text, const QString& caption = {});
    // True for OK; value holds the offered text on entry and the entered text on OK (unchanged on cancel).
    static bool InputText(const QString& prompt, QString& value, const QString& caption = {}, bool masked = false);
    // The one road all of the above take.
    static TMsgReply Show(TMsgRequest request);

    // The application title: the one set here, else the application's display name.
    static QString Caption();
    static void SetCaption(const QString& caption);

    // Who answers the boxes; an empty presenter means real message boxes. Returns the previous one.
    using TPresenter = std::function<TMsgReply(const TMsgRequest&)>;
    static TPresenter SetPresenter(TPresenter presenter);
};

// A test's script of the boxes it expects, in order. While it lives it answers every box:
// the next expected one with its answer; a box whose text differs from the next expectation, or
// that comes when nothing is expected, is a failure, reported to the handler and answered with
// the safe choice (OK for notices, No for yes/no, Cancel otherwise) so that nothing goes ahead.
// Expectations left over at destruction are failures too.
//   TMessageScript script([](const QString& why) { ADD_FAILURE() << why.toStdString(); });
//   script.Expect(QStringLiteral("请输入ADO服务器地址！"));
class TMessageScript
{
public:
    using TFailureHandler = std::function<void(const QString&)>;
    explicit TMessageScript(TFailureHandler onFailure = {});
    ~TMessageScript();
    TMessageScript(const TMessageScript&) = delete;
    TMessageScript& operator=(const TMessageScript&) = delete;

    // A box with exactly this text, answered so.
    TMessageScript& Expect(const QString& text, TMsgAnswer answer = TMsgAnswer::Ok);
    // A box of this kind with exactly this text.
    TMessageScript& Expect(TMsgKind kind, const QString& text, TMsgAnswer answer = TMsgAnswer::Ok);
    // An input box with this prompt, answered OK with the given text.
    TMessageScript& ExpectInput(const QString& prompt, const QString& input);

    bool AllShown() const { return m_expected.isEmpty(); }
    QStringList Failures() const { return m_failures; }
    QList<TMsgRequest> Shown() const { return m_shown; } // every box shown, caption filled in

private:
    struct TExpected
    {
        bool AnyKind = true;
        TMsgKind Kind = TMsgKind::Information;
        QString Text;
        TMsgReply Reply;
    };
    TMsgReply Answer(const TMsgRequest& request);
    void Fail(const QString& why);

    TFailureHandler m_onFailure;
    TMessageService::TPresenter m_previous;
    QList<TExpected> m_expected;
    QList<TMsgRequest> m_shown;
    QStringList m_failures;
};
