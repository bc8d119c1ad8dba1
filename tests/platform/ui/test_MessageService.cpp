/*
 * Tests TMessageService with TMessageScript standing in for the user. A script queues the boxes it
 * expects, each with an answer, and matches every shown box against the head of that queue in
 * order, recording it. A box that differs or was never queued goes to the script's failure handler
 * and gets the safe answer instead. A script answers only while it is alive: an inner one takes
 * over for its scope and the outer one answers again afterwards.
 */
#include "MessageService.h"

#include <gtest/gtest.h>

namespace {
// Collects what a script reports instead of failing the test, so failures themselves can be checked.
struct TCollected
{
    QStringList failures;
    // The lambda captures this, so this TCollected must outlive every script given the handler,
    // because a script still reports leftovers when it is destroyed.
    TMessageScript::TFailureHandler Handler()
    {
        return [this](const QString& why) { failures << why; };
    }
};

// Each failure becomes a non-fatal gtest failure, so the test body goes on and later checks still
// run.
TMessageScript::TFailureHandler FailTest()
{
    return [](const QString& why) { ADD_FAILURE() << why.toStdString(); };
}
} // namespace

TEST(MessageService, ExpectedBoxesAreAnsweredWithTheApplicationTitle)
{
    // The caption is global state; it is cleared at the end of the test so later tests get the
    // default again.
    TMessageService::SetCaption(QStringLiteral("Velra"));
    TMessageScript script(FailTest());
    // Expectations are consumed in the order queued, so the four calls below must come in this
    // same order.
    script.Expect(QStringLiteral("确认删除吗？"), TMsgAnswer::Yes)
        .Expect(TMsgKind::QuestionCancel, QStringLiteral("是否保存修改？"), TMsgAnswer::Cancel)
        .ExpectInput(QStringLiteral("请输入密码："), QStringLiteral("secret"))
        .Expect(TMsgKind::Error, QStringLiteral("连接失败"));

    EXPECT_TRUE(TMessageService::Question(QStringLiteral("确认删除吗？")));
    EXPECT_EQ(TMessageService::QuestionCancel(QStringLiteral("是否保存修改？")), TMsgAnswer::Cancel);
    QString password = QStringLiteral("old");
    EXPECT_TRUE(TMessageService::InputText(QStringLiteral("请输入密码："), password, {}, true));
    EXPECT_EQ(password, QStringLiteral("secret"));
    TMessageService::Error(QStringLiteral("连接失败"), QStringLiteral("错误"));

    // True once every queued box has been shown.
    EXPECT_TRUE(script.AllShown());
    const auto shown = script.Shown();
    // Shown keeps one record per presented box, in order, with its caption, kind, masked flag and
    // offered text.
    ASSERT_EQ(shown.size(), 4);
    EXPECT_EQ(shown[0].Caption, QStringLiteral("Velra")) << "the application title by default";
    EXPECT_EQ(shown[0].Kind, TMsgKind::Question);
    EXPECT_TRUE(shown[2].Masked);
    EXPECT_EQ(shown[2].Input, QStringLiteral("old")) << "the offered text reaches the box";
    EXPECT_EQ(shown[3].Caption, QStringLiteral("错误")) << "a caller's own caption stays";
    TMessageService::SetCaption({});
}

TEST(MessageService, UnexpectedOrDifferentBoxesFailAndGoNoFurther)
{
    // Declared outside the script's scope so it still receives the failure the script's destructor
    // reports.
    TCollected collected;
    {
        TMessageScript script(collected.Handler());
        script.Expect(QStringLiteral("请输入ADO服务器地址！"), TMsgAnswer::Yes);
        // A different text: a failure, answered with the safe choice instead of the queued one.
        EXPECT_FALSE(TMessageService::Question(QStringLiteral("确认删除吗？")));
        // Nothing queued any more.
        TMessageService::Information(QStringLiteral("保存成功"));
        QString value = QStringLiteral("keep");
        // The queue is empty now, so the input box is refused and reports false.
        EXPECT_FALSE(TMessageService::InputText(QStringLiteral("数量："), value));
        EXPECT_EQ(value, QStringLiteral("keep")) << "a refused input box changes nothing";
        EXPECT_EQ(TMessageService::QuestionCancel(QStringLiteral("保存？")), TMsgAnswer::Cancel);
        // Queued but never shown, so it is reported only when the script goes out of scope.
        script.Expect(QStringLiteral("从未显示"));
        // Four so far: the differing question, then the information, input and question-cancel
        // boxes that nothing expected.
        EXPECT_EQ(script.Failures().size(), 4);
    }
    // The fifth failure is the leftover expectation, added by the script's destructor.
    ASSERT_EQ(collected.failures.size(), 5) << collected.failures.join('\n').toStdString();
    EXPECT_TRUE(collected.failures[0].contains(QStringLiteral("请输入ADO服务器地址！")));
    EXPECT_TRUE(collected.failures[1].contains(QStringLiteral("unexpected")));
    EXPECT_TRUE(collected.failures[4].contains(QStringLiteral("never shown"))) << "left over at the end";
}

TEST(MessageService, ScriptsNestAndAnUnscriptedOffscreenBoxNeverWaits)
{
    TMessageScript outer(FailTest());
    outer.Expect(QStringLiteral("outer"), TMsgAnswer::Yes);
    {
        TMessageScript inner(FailTest());
        inner.Expect(QStringLiteral("inner"), TMsgAnswer::No);
        EXPECT_FALSE(TMessageService::Question(QStringLiteral("inner")));
    }
    EXPECT_TRUE(TMessageService::Question(QStringLiteral("outer"))) << "the outer script answers again";

    // No script at all: the offscreen test platform has no one to click, so the safe answer comes at once.
    auto previous = TMessageService::SetPresenter({});
    EXPECT_FALSE(TMessageService::Question(QStringLiteral("无人回答")));
    TMessageService::SetPresenter(previous);
}
