#include "ui/SecondFactorPanel.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>

#include <algorithm>

#include "core/VemLogManager.h"
#include "platform/NotificationNames.h"
#include "ui/AlertPresenter.h"
#include "ui/ButtonColors.h"
#include "ui/DialogFrame.h"
#include "ui/Look.h"
#include "ui/Observe.h"
#include "ui/OtpQrCodePopover.h"
#include "ui/OverlayStack.h"
#include "ui/Queued.h"
#include "ui/SystemHintViewController.h"
#include "ui/WindowTools.h"
#include "ui/Words.h"

namespace zelqa {

namespace {

constexpr int kButtonsY = 238;  // the cancel and confirm row, without a popover
constexpr int kPopoverGap = 4;  // between the binding buttons and a popover's arrow

QLabel* rowLabel(QWidget* parent, const QString& text, int y) {
    auto* label = new QLabel(text, parent);
    label->setFont(designFont(look::kTitleFontPixels));
    look::apply(label, look::Kind::secondaryText);
    label->setGeometry(36, y, 64, 36);
    return label;
}

QLineEdit* rowField(QWidget* parent, const char* name, int y) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setFont(designFont(look::kTitleFontPixels));
    field->setGeometry(104, y, 280, 36);
    look::apply(field, look::Kind::field);
    return field;
}

QPushButton* button(QWidget* parent, const char* name, const QString& title, look::Kind kind) {
    auto* b = new QPushButton(title, parent);
    b->setObjectName(name);
    b->setFont(designFont(look::kTitleFontPixels));
    look::apply(b, kind);
    b->setFocusPolicy(Qt::NoFocus);
    setHoverStyle(b, 1);
    return b;
}

}  // namespace

SecondFactorPanel::SecondFactorPanel(QWidget* page, SecondFactorTwin twin,
                                     std::shared_ptr<SecondFactorSession> session,
                                     std::optional<std::string> userName, std::optional<std::string> status)
    : QWidget(page), page_(page), session_(session), twin_(twin) {
    setObjectName(twin == SecondFactorTwin::root ? "RootMultiFactorAuthViewController"
                                                 : "MultiFactorAuthViewController");
    setGeometry(page->rect());
    build();
    logic_ = std::make_unique<SecondFactorLogic>(*this, std::move(session), twin, std::move(userName),
                                                 std::move(status));
    observe(this, note::challengeRes,
            [this](const nlohmann::json& object) { logic_->challengeResult(object); });
    observe(this, note::challengeRemove, [this](const nlohmann::json&) { logic_->challengeRemove(); });
    page->installEventFilter(this);
    qApp->installEventFilter(this);
    show();
    raise();
    overlays::push(this, [this] { focusCode(); });
    logic_->load();
    ZLOG(INFO, "second-factor panel shown");
}

SecondFactorPanel::~SecondFactorPanel() {
    qApp->removeEventFilter(this);
    overlays::remove(this);
    // The popover goes with the panel's views; the room it took is nobody's business then.
    if (popover_) popover_->disconnect(this);
    logic_.reset();
}

void SecondFactorPanel::build() {
    panel_ = new QWidget(this);
    panel_->setObjectName("contentView");
    look::apply(panel_, look::Kind::panel);
    markDialogPanel(panel_);  // the give-up question opens inside it
    panel_->resize(kPanelWidth, kPanelHeight);

    topbgView_ = new QWidget(panel_);
    topbgView_->setObjectName("topbgView");
    look::apply(topbgView_, look::Kind::titleRow);
    topbgView_->setGeometry(0, 0, kPanelWidth, 46);
    titleLabel_ = new QLabel(topbgView_);
    titleLabel_->setObjectName("titleLabel");
    titleLabel_->setTextFormat(Qt::PlainText);
    titleLabel_->setFont(designFont(look::kLargeTitleFontPixels, true));
    look::apply(titleLabel_, look::Kind::bodyText);
    titleLabel_->setGeometry(20, 0, 300, 46);
    removeButton_ = button(topbgView_, "removeButton", QStringLiteral("×"), look::Kind::closeButton);
    removeButton_->setFont(designFont(18));
    removeButton_->setGeometry(kPanelWidth - 36, 11, 24, 24);
    connect(removeButton_, &QPushButton::clicked, this, [this] { logic_->cancel(); });

    rowLabel(panel_, tr("账号"), 70);
    userNameTF_ = rowField(panel_, "userNameTF", 70);
    userNameTF_->setReadOnly(true);
    userNameTF_->setFocusPolicy(Qt::NoFocus);
    rowLabel(panel_, tr("验证码"), 122);
    verifyCodeTF_ = rowField(panel_, "verifyCodeTF", 122);
    verifyCodeTF_->setPlaceholderText(tr("请输入验证码"));
    connect(verifyCodeTF_, &QLineEdit::returnPressed, this, [this] { ensure(); });

    bindTokenView_ = new QWidget(panel_);
    bindTokenView_->setObjectName("bindTokenView");
    bindTokenView_->setGeometry(104, 172, 280, 30);
    downloadOtpButton_ =
        button(bindTokenView_, "downloadOtpButton", tr("下载令牌App"), look::Kind::linkButton);
    downloadOtpButton_->setGeometry(0, 0, 130, 30);
    connect(downloadOtpButton_, &QPushButton::clicked, this, [this] { logic_->downloadOtp(); });
    bindTokenButton_ = button(bindTokenView_, "bindTokenButton", tr("绑定令牌"), look::Kind::primaryButton);
    bindTokenButton_->setGeometry(170, 0, 110, 30);
    connect(bindTokenButton_, &QPushButton::clicked, this, [this] { logic_->bindOtp(); });

    cancelButton_ = button(panel_, "cancelButton", tr("取消"), look::Kind::secondaryButton);
    cancelButton_->setGeometry(104, kButtonsY, 130, 38);
    connect(cancelButton_, &QPushButton::clicked, this, [this] { logic_->cancel(); });
    ensureButton_ = button(panel_, "ensureButton", tr("确定"), look::Kind::primaryButton);
    ensureButton_->setGeometry(254, kButtonsY, 130, 38);
    connect(ensureButton_, &QPushButton::clicked, this, [this] { ensure(); });
    makeRoom(0);
}

void SecondFactorPanel::makeRoom(int room) {
    panel_->resize(kPanelWidth, kPanelHeight + room);
    cancelButton_->move(cancelButton_->x(), kButtonsY + room);
    ensureButton_->move(ensureButton_->x(), kButtonsY + room);
    panel_->move((width() - panel_->width()) / 2, std::max(0, (height() - panel_->height()) / 2));
}

void SecondFactorPanel::present(const SecondFactorLook& look) {
    titleLabel_->setText(tr(look.title.c_str()));
    userNameTF_->setText(QString::fromStdString(look.userName));
    if (look.bound) {
        bindTokenButton_->setText(tr("已绑定"));
        bindTokenButton_->setEnabled(false);
    }
    if (look.bindTokenVisible) bindTokenView_->setVisible(*look.bindTokenVisible);
    update();
}

std::string SecondFactorPanel::codeText() const {
    return verifyCodeTF_->text().toStdString();
}

void SecondFactorPanel::showHint(const std::string& text) {
    showSystemFailure(page_, tr(text.c_str()).toStdString());
}

void SecondFactorPanel::ensure() {
    // A new attempt: the last one's failure has been read.
    clearFailureHint(page_);
    logic_->ensure();
}

void SecondFactorPanel::focusCode() {
    verifyCodeTF_->setFocus(Qt::OtherFocusReason);
}

void SecondFactorPanel::close() {
    if (closing_) return;
    closing_ = true;
    qApp->removeEventFilter(this);
    if (popover_) popover_->close();
    hide();
    overlays::remove(this);
    deleteLater();
}

void SecondFactorPanel::confirmCancel(std::function<void(bool confirmed)> answer) {
    QPointer<SecondFactorPanel> self(this);
    AlertPresenter::present(
        this, makeQuestion(tr(SecondFactorLogic::kCancelQuestion), Consequence::destructive),
        [self, answer = std::move(answer)](AlertAnswer given) {
            if (self) answer(given == AlertAnswer::confirmed);
        },
        cancelButton_);
}

void SecondFactorPanel::showOtpPopover(const OtpPopoverContent& content, bool fromBindButton) {
    if (popover_) popover_->close();
    std::weak_ptr<SecondFactorSession> weak = session_;
    auto* popover = new OtpQrCodePopover(
        content,
        [weak]() -> std::optional<std::string> {
            if (auto s = weak.lock()) return s->sharedKey();
            return std::nullopt;
        },
        panel_);
    popover_ = popover;
    // Below the binding buttons, as wide as the fields, its arrow at the button pressed; the panel
    // grows by as much, so nothing of it is covered.
    const QRect row = bindTokenView_->geometry();
    popover->move(row.left(), row.bottom() + 1 + kPopoverGap);
    const QWidget* anchor = fromBindButton ? bindTokenButton_ : downloadOtpButton_;
    popover->pointAt(anchor->mapTo(panel_, QPoint(anchor->width() / 2, 0)).x() - popover->x());
    connect(popover, &OtpQrCodePopover::closed, this, [this, popover] {
        // Closed by a press, the panel keeps its size until that click is over (see eventFilter).
        if (popover_ == popover && !keepRoomForClick_) makeRoom(0);
    });
    makeRoom(popover->height() + kPopoverGap);
    popover->show();
    popover->raise();
}

bool SecondFactorPanel::closesPopover(QObject* target, QEvent* event) {
    // Only a key or a press closes it; the popover is not looked at for the other events, some of
    // which arrive while it is being destroyed and is no longer a popover.
    const auto type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::MouseButtonPress) return false;
    if (!popover_ || !popover_->isVisible()) return false;
    if (type == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        popover_->close();
        return true;
    }
    if (type == QEvent::MouseButtonPress) {
        auto* widget = qobject_cast<QWidget*>(target);
        if (widget && widget != popover_ && !popover_->isAncestorOf(widget)) {
            keepRoomForClick_ = true;
            popover_->close();
        }
    }
    return false;
}

void SecondFactorPanel::fitRoom() {
    // After the click that closed a popover: that click may have opened the other one.
    makeRoom(popover_ && popover_->isVisible() ? popover_->height() + kPopoverGap : 0);
}

bool SecondFactorPanel::isBehind(QObject* target) const {
    auto* widget = qobject_cast<QWidget*>(target);
    if (!widget || widget == this || isAncestorOf(widget)) return false;
    // Popups and dialogs are windows of their own; only the page's own window is covered.
    return widget->window() == window() && widget->isWindow() == false;
}

bool SecondFactorPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == page_ && event->type() == QEvent::Resize) {
        setGeometry(page_->rect());
        makeRoom(panel_->height() - kPanelHeight);
        return false;
    }
    if (closing_) return false;
    if (event->type() == QEvent::MouseButtonRelease && keepRoomForClick_) {
        // The press that closed the popover went to a control at the place the user saw it; the
        // release comes to that control at the pointer's place on the screen, so the panel is
        // laid out again only once the release has done its work there (a click, a caret).
        keepRoomForClick_ = false;
        queued(this, [this] { fitRoom(); });
    }
    // Under a newer overlay this one waits: the newer one guards the window.
    if (!overlays::onTop(this)) return false;
    if (closesPopover(watched, event)) return true;
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
            // Input for the page behind goes nowhere.
            if (isBehind(watched)) return true;
            break;
        case QEvent::FocusIn:
            // Tab and clicks must not carry the focus to the page behind.
            if (isBehind(watched)) queued(this, [this] { focusCode(); });
            break;
        case QEvent::WindowActivate:
            if (watched == window()) queued(this, [this] { focusCode(); });
            break;
        default:
            break;
    }
    return false;
}

void SecondFactorPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), twin_ == SecondFactorTwin::root ? look::scrim : look::scrim);
}

void SecondFactorPanel::mousePressEvent(QMouseEvent* event) {
    event->accept();  // the scrim itself takes clicks that miss the panel
}

}  // namespace zelqa
