// The second-factor panel on a real X server (Xvfb), clicked as a user's pointer clicks: the button
// goes down and up through the X server's test extension (xdotool) at a place on the screen, and
// the application finds the control under the pointer for each half itself. With either binding
// popover open, the press closes the popover, and the click on 确定, on 取消 or into the code field
// still acts, the first time and once, on either twin of the panel.
#include <QGuiApplication>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/RecordingSecondFactorSession.h"
#include "ui/AlertPresenter.h"
#include "ui/OtpQrCodePopover.h"
#include "ui/SecondFactorPanel.h"

using namespace zelqa;
using namespace zelqa::test;
using namespace std::chrono_literals;

namespace {

// Runs xdotool with `actions`, the event loop turning meanwhile; true when it did them all.
bool pointerThroughX(const QStringList& actions) {
    QProcess xdotool;
    xdotool.start("xdotool", actions);
    if (!waitUntil([&] { return xdotool.state() == QProcess::NotRunning; }, 20s)) return false;
    return xdotool.exitStatus() == QProcess::NormalExit && xdotool.exitCode() == 0;
}

// A left click at `at` of `target` through the X server: the pointer moves there and the button
// goes down; once `pressHandled` holds (the application has taken the press) it comes up again at
// the same place of the screen, whatever moved under the pointer meanwhile.
bool clickThroughX(QWidget* target, QPoint at, const std::function<bool()>& pressHandled) {
    const QPoint screen = target->mapToGlobal(at);
    if (!pointerThroughX({"mousemove", "--sync", QString::number(screen.x()), QString::number(screen.y()),
                          "mousedown", "1"}))
        return false;
    const bool handled = waitUntil(pressHandled, 10s);
    return pointerThroughX({"mouseup", "1"}) && handled;
}

bool popoverOpen(const SecondFactorPanel* panel) {
    return panel->popover() && panel->popover()->isVisible();
}

// Opens the popover of `opener` by a click through the X server.
bool openPopover(SecondFactorPanel* panel, QPushButton* opener) {
    return clickThroughX(opener, opener->rect().center(), [opener] { return opener->isDown(); }) &&
           waitUntil([panel] { return popoverOpen(panel); }, 5s);
}

// A click through the X server on `target` of `panel` while its popover is open.
bool clickClosingPopover(SecondFactorPanel* panel, QWidget* target, QPoint at) {
    QPointer<SecondFactorPanel> alive(panel);
    return clickThroughX(target, at, [alive] { return !alive || !popoverOpen(alive); });
}

long timesCalled(const RecordingSession& session, const std::string& call) {
    return std::count(session.calls.begin(), session.calls.end(), call);
}

struct PanelCase {
    SecondFactorTwin twin;
    const char* opener;  // the binding button whose popover is open
};

void PrintTo(const PanelCase& c, std::ostream* os) {
    *os << (c.twin == SecondFactorTwin::root ? "root " : "sign-in ") << c.opener;
}

class SecondFactorClicksX11 : public ::testing::TestWithParam<PanelCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "runs under xvfb-run";
        // The root twin's cancel asks first; the question is answered 确定.
        AlertPresenter::answerWith(AlertAnswer::confirmed);
        page.setGeometry(20, 20, 1140, 663);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    }
    void TearDown() override {
        delete panel.data();
        AlertPresenter::answerWith(std::nullopt);
        AlertPresenter::clearPresented();
        settle();
    }
    // A panel asking for the one-time code of an account without a bound token, its popover of
    // the case's opener open.
    bool openPanelWithPopover() {
        session = std::make_shared<RecordingSession>();
        session->s.nextcmd = "otp";
        session->s.username = "alice";
        session->s.status = "0";
        session->s.sharedKey = "JBSWY3DPEHPK3PXP";
        panel = new SecondFactorPanel(&page, GetParam().twin, session, "alice", "0");
        return openPopover(panel, button(GetParam().opener));
    }
    QPushButton* button(const char* name) const { return panel->findChild<QPushButton*>(name); }
    QLineEdit* code() const { return panel->findChild<QLineEdit*>("verifyCodeTF"); }
    bool backToOwnSize() const {
        return waitUntil([&] { return panel->panel()->height() == SecondFactorPanel::kPanelHeight; }, 5s);
    }

    QWidget page;
    std::shared_ptr<RecordingSession> session;
    QPointer<SecondFactorPanel> panel;
};

}  // namespace

TEST_P(SecondFactorClicksX11, AClickIntoTheCodeFieldThenOnConfirmActsTheFirstTime) {
    ASSERT_TRUE(openPanelWithPopover());
    code()->setText("46810");
    ASSERT_EQ(code()->cursorPosition(), 5);

    // Into the code field, before its text: the caret goes there.
    ASSERT_TRUE(clickClosingPopover(panel, code(), QPoint(2, code()->height() / 2)));
    EXPECT_TRUE(backToOwnSize());
    EXPECT_EQ(code()->cursorPosition(), 0);
    EXPECT_EQ(page.focusWidget(), code());
    QTest::keyClick(code(), Qt::Key_2);
    EXPECT_EQ(code()->text(), "246810");

    // 确定: the code goes out on this click, and only once.
    ASSERT_TRUE(openPopover(panel, button(GetParam().opener)));
    ASSERT_TRUE(clickClosingPopover(panel, button("ensureButton"), button("ensureButton")->rect().center()));
    EXPECT_TRUE(waitUntil([&] { return timesCalled(*session, "otp:246810") > 0; }, 5s))
        << "the first click sent nothing";
    settle(300ms);
    EXPECT_EQ(timesCalled(*session, "otp:246810"), 1);
    EXPECT_EQ(session->calls.size(), 1u);
    ASSERT_TRUE(panel);
    EXPECT_TRUE(backToOwnSize());
}

TEST_P(SecondFactorClicksX11, AClickOnCancelClosesThePanelTheFirstTime) {
    ASSERT_TRUE(openPanelWithPopover());
    ASSERT_TRUE(clickClosingPopover(panel, button("cancelButton"), button("cancelButton")->rect().center()));
    EXPECT_TRUE(waitUntil([&] { return panel.isNull(); }, 5s)) << "the first click left the panel open";
    EXPECT_EQ(timesCalled(*session, "closeCtlSession"), 1);
}

INSTANTIATE_TEST_SUITE_P(Popovers, SecondFactorClicksX11,
                         ::testing::Values(PanelCase{SecondFactorTwin::signIn, "downloadOtpButton"},
                                           PanelCase{SecondFactorTwin::signIn, "bindTokenButton"},
                                           PanelCase{SecondFactorTwin::root, "downloadOtpButton"},
                                           PanelCase{SecondFactorTwin::root, "bindTokenButton"}),
                         [](const auto& panelCase) {
                             return std::string(panelCase.param.twin == SecondFactorTwin::root ? "Root"
                                                                                               : "SignIn") +
                                    (std::string(panelCase.param.opener) == "bindTokenButton" ? "Bind"
                                                                                              : "Download");
                         });
