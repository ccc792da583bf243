// Where the alerts of the small dialogs open, as a user meets them: for each dialog and field that
// can be refused, the real alert opens inside the dialog's window below what it speaks of, over
// neither the dialog's title nor its buttons and on the screen, framed so it shows on a white page
// without a window manager's border; once answered, the dialog has its own size and place again.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "pages/AccountEnvironment.h"
#include "pages/widgets/InitialPwdSettingsViewController.h"
#include "platform/UserDefaults.h"
#include "signin/widgets/ForgetPwdWindow.h"
#include "signin/widgets/GatewayManagerViewController.h"
#include "signin/widgets/RegisterViewController.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TempDir.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/RecordingSecondFactorSession.h"
#include "ui/AlertPresenter.h"
#include "ui/Look.h"
#include "ui/SecondFactorPanel.h"

using namespace zelqa;
using namespace zelqa::test;

namespace {

// One dialog as the test opened it: its window, the dialog its alerts stay inside, what the alert
// speaks of, the title and the buttons it must leave in sight, and what makes it open the alert.
struct OpenDialog {
    std::unique_ptr<QWidget> window;  // the top-level widget
    QWidget* dialog = nullptr;        // the window itself, or the white panel of an overlay
    QWidget* anchor = nullptr;
    QWidget* title = nullptr;
    std::vector<QWidget*> buttons;
    std::function<void()> refuse;
};

QLineEdit* alertsField(QWidget* in, const char* name) {
    return in->findChild<QLineEdit*>(name);
}

QPushButton* alertsButton(QWidget* in, const char* name) {
    return in->findChild<QPushButton*>(name);
}

QLabel* alertsTitleRow(QWidget* window) {
    return window->findChild<QLabel*>("dialogTitle");
}

// A dialog with no parent shown where a user sees it (the sign-in window's place does not count
// for where its alerts go).
template <typename Dialog>
Dialog* shownDialog(OpenDialog& d, Dialog* dialog) {
    d.window.reset(dialog);
    d.dialog = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->move(100, 40);
    dialog->show();
    return dialog;
}

void openRegister(OpenDialog& d, const char* fieldOfAlert) {
    auto* w = shownDialog(
        d, new RegisterViewController(nullptr, RegisterEnvironment{}, [](const GatewayConfigModel&) {}));
    d.title = alertsTitleRow(w);
    d.buttons = {alertsButton(w, "registSubmitButton")};
    d.anchor = alertsField(w, fieldOfAlert);
    if (QString(fieldOfAlert) == "ensurePasswordTF") {
        alertsField(w, "userNameTF")->setText("newbie");
        alertsField(w, "passwordTF")->setText("abc123");
        alertsField(w, "ensurePasswordTF")->setText("abc124");
    }
    d.refuse = [w] { QTest::mouseClick(alertsButton(w, "registSubmitButton"), Qt::LeftButton); };
}

MultiAuthViewController* openForgotten(OpenDialog& d) {
    ForgetPwdOpening opening;
    opening.profile.gwAccount = "alice";
    opening.nextcmd = "sms";
    auto* w = shownDialog(d, new MultiAuthViewController(nullptr, PasswordResetEnvironment{}, opening, {}));
    d.title = alertsTitleRow(w);
    return w;
}

void openForgottenCode(OpenDialog& d) {
    MultiAuthViewController* w = openForgotten(d);
    d.anchor = alertsField(w, "captchaTF");
    d.buttons = {alertsButton(w, "NextStepButton"), alertsButton(w, "sendCaptchaButton")};
    d.refuse = [w] { QTest::mouseClick(alertsButton(w, "NextStepButton"), Qt::LeftButton); };
}

void openForgottenReset(OpenDialog& d) {
    MultiAuthViewController* w = openForgotten(d);
    w->showResetPage(std::string("token"));
    QWidget* reset = w->resetPage();
    d.anchor = alertsField(reset, "ConfigPwdTF");
    d.buttons = {alertsButton(reset, "ensureButton")};
    alertsField(reset, "NewPwdTF")->setText("N3wpass");
    alertsField(reset, "ConfigPwdTF")->setText("N3wpasz");
    d.refuse = [reset] { QTest::mouseClick(alertsButton(reset, "ensureButton"), Qt::LeftButton); };
}

void openGatewayEditor(OpenDialog& d, UserDefaults& defaults) {
    auto* w = shownDialog(d, new GatewaySettingViewController(nullptr, defaults, {}, {}));
    d.title = alertsTitleRow(w);
    d.buttons = {alertsButton(w, "saveButton"), alertsButton(w, "cancelButton")};
    d.anchor = alertsField(w, "gwPortTF");
    alertsField(w, "gwTitleTF")->setText("总部");
    alertsField(w, "gwHostTF")->setText("gw.zelqa.example");
    alertsField(w, "gwPortTF")->setText("70000");
    d.refuse = [w] { QTest::mouseClick(alertsButton(w, "saveButton"), Qt::LeftButton); };
}

// The main window's content, as the overlays cover it.
QWidget* mainContent(OpenDialog& d) {
    auto* content = new QWidget;
    d.window.reset(content);
    content->setObjectName("mainContent");
    content->resize(look::kWindowWidth, look::kWindowHeight);
    content->move(0, 0);
    content->show();
    return content;
}

void openInitialPassword(OpenDialog& d) {
    QWidget* content = mainContent(d);
    auto* overlay = new InitialPwdSettingsViewController(
        AccountEnvironment{}, [] {}, content);
    d.dialog = overlay->findChild<QWidget*>("contentView");
    d.title = overlay->findChild<QWidget*>("topbgView");
    d.buttons = {alertsButton(overlay, "cancelButton"), alertsButton(overlay, "confirmAlertButton")};
    d.anchor = alertsButton(overlay, "cancelButton");
    d.refuse = [overlay] { QTest::mouseClick(alertsButton(overlay, "cancelButton"), Qt::LeftButton); };
}

void openSecondFactor(OpenDialog& d) {
    QWidget* content = mainContent(d);
    auto session = std::make_shared<RecordingSession>();
    session->s.nextcmd = "otp";
    session->s.username = "alice";
    auto* panel = new SecondFactorPanel(content, SecondFactorTwin::root, session, "alice", std::nullopt);
    d.dialog = panel->findChild<QWidget*>("contentView");
    d.title = panel->findChild<QWidget*>("topbgView");
    d.buttons = {alertsButton(panel, "cancelButton"), alertsButton(panel, "ensureButton")};
    d.anchor = alertsButton(panel, "cancelButton");
    d.refuse = [panel] { QTest::mouseClick(alertsButton(panel, "cancelButton"), Qt::LeftButton); };
}

QRect onScreen(const QWidget* w) {
    return {w->mapToGlobal(QPoint(0, 0)), w->size()};
}

QString shown(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Why `box` is not where the alert of `d` belongs; empty when it is.
QString alertMisplaced(const QDialog* box, const OpenDialog& d) {
    if (QString why = misplaced(box, d.anchor); !why.isEmpty()) return why;
    const QRect alert(box->pos(), box->size());
    const QRect screen = d.window->screen()->availableGeometry();
    if (!screen.contains(alert)) return "off the screen: " + shown(alert) + " in " + shown(screen);
    if (!onScreen(d.dialog).contains(alert))
        return "outside its dialog: " + shown(alert) + " in " + shown(onScreen(d.dialog));
    const QRect anchor = onScreen(d.anchor);
    if (alert.top() <= anchor.bottom())
        return "not below what it speaks of: " + shown(alert) + " / " + shown(anchor);
    if (d.title && alert.intersects(onScreen(d.title))) return "over the title: " + shown(onScreen(d.title));
    for (const QWidget* b : d.buttons)
        if (b->isVisible() && alert.intersects(onScreen(b)))
            return "over the button " + qobject_cast<const QPushButton*>(b)->text() + ": " +
                   shown(onScreen(b));
    return {};
}

class DialogAlerts : public ::testing::Test {
protected:
    void SetUp() override {
        isolateUserDefaults();
        AlertPresenter::answerWith(std::nullopt);
    }
    void TearDown() override { settle(); }
    TempDir home{"zelqa-dialog-alerts"};
    UserDefaults defaults{home / "defaults.json"};
};

// A dialog opened for a case, and what the case is called.
struct DialogCase {
    const char* what;
    std::function<void(OpenDialog&)> open;
};

// 注册 whose passwords differ, its window at the bottom of the screen: it grows and moves up.
void openRegisterAtTheBottom(OpenDialog& d) {
    openRegister(d, "ensurePasswordTF");
    const QRect free = d.window->screen()->availableGeometry();
    d.window->move(free.left() + 100, free.bottom() + 1 - d.window->frameGeometry().height());
}

// Where a dialog and its window stand on the screen.
struct Standing {
    QRect window;
    QRect dialog;
};

// Opens the dialog of `c` and waits until it shows, settled; where it stands then.
Standing openShown(OpenDialog& d, const DialogCase& c) {
    c.open(d);
    EXPECT_TRUE(d.window && d.dialog && d.anchor && d.title && d.refuse);
    EXPECT_TRUE(waitUntil([&] { return d.window->isVisible() && d.anchor->isVisible(); }));
    settle();
    return {d.window->geometry(), onScreen(d.dialog)};
}

// What of the dialog's size and place differs from `before`, once its alerts have gone; empty
// when nothing does.
QString movedSince(const OpenDialog& d, const Standing& before) {
    const auto moved = [&] {
        QString why;
        if (d.window->geometry() != before.window)
            why += "the window stands at " + shown(d.window->geometry()) + ", not " + shown(before.window) +
                   "; ";
        if (onScreen(d.dialog) != before.dialog)
            why += "the dialog stands at " + shown(onScreen(d.dialog)) + ", not " + shown(before.dialog);
        return why;
    };
    waitUntil([&] { return moved().isEmpty(); });
    return moved();
}

TEST_F(DialogAlerts, EachAlertOpensBelowWhatItSpeaksOfOffTheTitleAndTheButtons) {
    const DialogCase cases[] = {
        {"注册: no account name", [](OpenDialog& d) { openRegister(d, "userNameTF"); }},
        {"注册: the passwords differ", [](OpenDialog& d) { openRegister(d, "ensurePasswordTF"); }},
        {"注册 at the bottom of the screen: the passwords differ", openRegisterAtTheBottom},
        {"忘记密码: no code", openForgottenCode},
        {"忘记密码: the new passwords differ", openForgottenReset},
        {"the gateway editor: a port out of range",
         [this](OpenDialog& d) { openGatewayEditor(d, defaults); }},
        {"修改初始密码: giving up asks first", openInitialPassword},
        {"the second factor: giving up asks first", openSecondFactor},
    };
    for (const DialogCase& c : cases) {
        SCOPED_TRACE(c.what);
        OpenDialog d;
        const Standing before = openShown(d, c);
        if (HasFailure()) return;
        d.refuse();
        QDialog* box = openAlertOver(d.window.get());
        ASSERT_TRUE(box) << "no alert";
        EXPECT_EQ(alertMisplaced(box, d), "");
        // The frame: its edges are not the white of the page it floats over.
        const QImage drawn = box->grab().toImage();
        for (const QPoint edge :
             {QPoint(0, drawn.height() / 2), QPoint(drawn.width() / 2, 0),
              QPoint(drawn.width() - 1, drawn.height() / 2), QPoint(drawn.width() / 2, drawn.height() - 1)})
            EXPECT_EQ(drawn.pixelColor(edge), look::borderStrong)
                << "no frame at " << edge.x() << "," << edge.y();
        pressInAlert(box, Qt::Key_Escape);
        EXPECT_TRUE(waitUntil([&] { return d.window->findChild<QDialog*>("alert") == nullptr; }));
        EXPECT_EQ(movedSince(d, before), "") << "a size or place taken for the alert is kept";
    }
}

// Two alerts over one dialog that has to grow for them (the second one taller, so it needs more),
// closed in either order: while either is open it stays inside the dialog, and once both have gone
// the dialog and its window have their own size and place again.
TEST_F(DialogAlerts, ADialogGrownForTwoAlertsIsItselfAgainWhicheverClosesFirst) {
    const DialogCase dialogs[] = {
        {"注册 at the bottom of the screen (the window grows and moves up)", openRegisterAtTheBottom},
        {"修改初始密码 (its panel grows inside the window)", openInitialPassword},
        {"the second factor (its panel grows inside the window)", openSecondFactor},
    };
    const QString longer = QStringLiteral("第二个提示：比第一个高，需要更多的地方。\n第二行\n第三行\n第四行");
    for (const DialogCase& c : dialogs) {
        for (const bool olderFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.what) +
                         (olderFirst ? ", the older closed first" : ", the newer closed first"));
            OpenDialog d;
            const Standing before = openShown(d, c);
            if (HasFailure()) return;
            d.refuse();
            QDialog* older = openAlertOver(d.window.get());
            ASSERT_TRUE(older) << "no alert";
            AlertPresenter::present(d.anchor, makeNotice(longer), {}, d.anchor);
            QDialog* newer = nullptr;
            ASSERT_TRUE(waitUntil([&] {
                for (QDialog* box : d.window->findChildren<QDialog*>("alert"))
                    if (box != older && box->isVisible()) newer = box;
                return newer != nullptr;
            }));
            EXPECT_GT(onScreen(d.dialog).height(), before.dialog.height()) << "the dialog did not grow";
            for (QDialog* box : {older, newer}) EXPECT_EQ(alertMisplaced(box, d), "");
            QPointer<QDialog> first(olderFirst ? older : newer);
            QPointer<QDialog> second(olderFirst ? newer : older);
            pressInAlert(first, Qt::Key_Escape);
            ASSERT_TRUE(waitUntil([&] { return first.isNull(); }));
            settle();
            ASSERT_TRUE(second && second->isVisible());
            const QRect inside = onScreen(d.dialog);
            const QRect alert(second->pos(), second->size());
            EXPECT_TRUE(inside.contains(alert))
                << "the alert left open is outside its dialog: " << shown(alert).toStdString() << " in "
                << shown(inside).toStdString();
            pressInAlert(second, Qt::Key_Escape);
            ASSERT_TRUE(waitUntil([&] { return d.window->findChild<QDialog*>("alert") == nullptr; }));
            EXPECT_EQ(movedSince(d, before), "") << "a size or place taken for the alerts is kept";
        }
    }
}

}  // namespace
