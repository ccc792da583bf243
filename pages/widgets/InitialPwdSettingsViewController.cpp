/*
 * Lays a password form over its parent and keeps input away from what lies behind it. The
 * constructor builds the dialog, then the model, and last installs the event filter and joins the
 * overlay stack. Confirming or cancelling goes to the model, which answers through the
 * InitialPwdView methods: a toast, a focus move, a question, closing, or the way back to sign-in.
 * The application-wide filter is what makes the form modal, so each way out has to take it down.
 */
#include "pages/widgets/InitialPwdSettingsViewController.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

#include "pages/widgets/PagesLook.h"
#include "ui/AlertPresenter.h"
#include "ui/ButtonColors.h"
#include "ui/Observe.h"
#include "ui/OverlayStack.h"
#include "ui/SystemHintViewController.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {
constexpr int kDialogWidth = 440;
// The last field ends at 46 + 50 + 2 * 56 + 40 = 248 and the buttons start at 360 - 64 = 296. A
// fourth field would end at 304 and run into them, so another row needs a taller dialog.
constexpr int kDialogHeight = 360;
constexpr int kBandHeight = 46;
}  // namespace

InitialPwdSettingsViewController::InitialPwdSettingsViewController(AccountEnvironment env,
                                                                   std::function<void()> back,
                                                                   QWidget* parent)
    : QWidget(parent), back_(std::move(back)) {
    setObjectName("InitialPwdSettingsViewController");
    setFocusPolicy(Qt::StrongFocus);

    const OverlayDialog dialog = overlayDialog(this, tr("修改初始密码"), kDialogWidth, kBandHeight);
    // The three pointers are borrowed: the close button belongs to the band, the band to the
    // content and the content to this overlay, so Qt deletes them together.
    contentView_ = dialog.content;
    topbgView_ = dialog.band;
    removeButton_ = dialog.close;

    auto* note = new QLabel(tr("您的账号正在使用初始密码，请先设置新密码"), contentView_);
    note->setObjectName("noteLabel");
    note->setFont(designFont(13));
    look::apply(note, look::Kind::secondaryText);
    note->setGeometry(40, kBandHeight + 16, kDialogWidth - 80, 20);
    const char* names[] = {"oldPwdTF", "newPwdTF", "confirmPwdTF"};
    const QString holders[] = {tr("请输入原密码"), tr("请输入新密码"), tr("请再次输入新密码")};
    // The order here is the index that focusField and field() get by casting a PasswordField, so
    // the enum and these arrays must stay in step. The tops come out at 96, 152 and 208.
    for (int i = 0; i < 3; ++i) {
        fields_[i] = passwordField(contentView_, names[i], holders[i]);
        fields_[i]->setGeometry(40, kBandHeight + 50 + i * 56, kDialogWidth - 80, 40);
    }
    // Return walks down the form and submits from the last field.
    connect(fields_[0], &QLineEdit::returnPressed, this, [this] { fields_[1]->setFocus(); });
    connect(fields_[1], &QLineEdit::returnPressed, this, [this] { fields_[2]->setFocus(); });
    connect(fields_[2], &QLineEdit::returnPressed, this, [this] { confirmAlertPwdAction(); });

    const int buttonsTop = kDialogHeight - 64;
    cancelButton_ = new QPushButton(tr("取消"), contentView_);
    cancelButton_->setObjectName("cancelButton");
    cancelButton_->setFont(designFont(14));
    cancelButton_->setCursor(Qt::PointingHandCursor);
    look::apply(cancelButton_, look::Kind::secondaryButton);
    // Two equal buttons with a gap of 20: (440 - 80 - 20) / 2 = 170, so this one covers 40 to 210
    // and the other 230 to 400, flush with the fields' right edge.
    cancelButton_->setGeometry(40, buttonsTop, (kDialogWidth - 80 - 20) / 2, 40);
    confirmAlertButton_ = filledButton(contentView_, "confirmAlertButton", tr("确定"));
    confirmAlertButton_->setGeometry(40 + (kDialogWidth - 80 - 20) / 2 + 20, buttonsTop,
                                     (kDialogWidth - 80 - 20) / 2, 40);

    // Built once the fields and buttons exist, because the model holds this view and may call back
    // into it.
    model_ = std::make_unique<InitialPwdModel>(*this, std::move(env));
    connect(confirmAlertButton_, &QPushButton::clicked, this, [this] { confirmAlertPwdAction(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { model_->cancelAction(); });
    connect(removeButton_, &QPushButton::clicked, this, [this] { model_->cancelAction(); });
    observe(this, note::modifyInitialpwd,
            [this](const nlohmann::json& object) { model_->alertPwdResult(object); });

    // The guard: everything of the content it covers is out of reach while it lives (the window's
    // menus and other windows, such as the alerts, are not).
    qApp->installEventFilter(this);
    // A resize of the parent can reach eventFilter twice, through the application and through this
    // filter. layoutViews works from the parent's current size, so a second run changes nothing.
    if (parent) parent->installEventFilter(this);
    layoutViews();
    raise();
    show();
    overlays::push(this, [this] { fields_[0]->setFocus(Qt::OtherFocusReason); });
    fields_[0]->setFocus(Qt::OtherFocusReason);
}

InitialPwdSettingsViewController::~InitialPwdSettingsViewController() {
    // Also covers an overlay destroyed without closeOverlay, for instance together with its
    // parent. Qt ignores the removal of a filter that is no longer installed.
    qApp->removeEventFilter(this);
    overlays::remove(this);
}

void InitialPwdSettingsViewController::layoutViews() {
    if (QWidget* p = parentWidget()) setGeometry(p->rect());
    // Centred: in a 1000 by 700 parent the dialog stands at 280, 170. In a parent narrower than
    // 440 the offset turns negative and both sides are cut equally.
    contentView_->setGeometry((width() - kDialogWidth) / 2, (height() - kDialogHeight) / 2, kDialogWidth,
                              kDialogHeight);
}

bool InitialPwdSettingsViewController::behind(QObject* object) const {
    auto* w = qobject_cast<QWidget*>(object);
    QWidget* host = parentWidget();
    // Objects that are not widgets pass. So do widgets in another window, even one parented to the
    // host, since QWidget::isAncestorOf stops at window borders.
    if (!w || !host || w == this || isAncestorOf(w)) return false;
    return w == host || host->isAncestorOf(w);
}

bool InitialPwdSettingsViewController::eventFilter(QObject* watched, QEvent* event) {
    // Handled ahead of the stack check, so the overlay goes on covering the parent while a newer
    // one lies above it.
    if (watched == parentWidget() && event->type() == QEvent::Resize) layoutViews();
    // Under a newer overlay (a code asked for meanwhile) this one waits: the newer one guards.
    if (!overlays::onTop(this)) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
            if (behind(watched)) return true;
            break;
        case QEvent::FocusIn:
            if (behind(watched)) {
                // Focus has already moved when FocusIn arrives, so swallowing the event would not
                // be enough. The FocusIn that this call causes is for a field of the overlay,
                // which is not behind, so it does not loop.
                fields_[0]->setFocus(Qt::OtherFocusReason);
                return true;
            }
            break;
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

bool InitialPwdSettingsViewController::focusNextPrevChild(bool next) {
    // Tab goes round the overlay's own controls only.
    QWidget* chain[] = {fields_[0], fields_[1], fields_[2], cancelButton_, confirmAlertButton_};
    const int n = static_cast<int>(std::size(chain));
    int at = 0;
    for (int i = 0; i < n; ++i)
        if (chain[i]->hasFocus()) at = i;
    // Adding n - 1 steps back without a negative remainder: from the first field, (0 + 4) % 5 = 4
    // is the confirm button. With none of the five focused, at stays 0 and Tab goes to the second
    // field.
    chain[(at + (next ? 1 : n - 1)) % n]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void InitialPwdSettingsViewController::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), look::scrim);
}

void InitialPwdSettingsViewController::mousePressEvent(QMouseEvent* event) {
    event->accept();  // the dimmed area swallows presses
}

void InitialPwdSettingsViewController::keyPressEvent(QKeyEvent* event) {
    event->accept();  // keys never travel on to the window behind
}

// Reached from the confirm button and from Return in the third field. The texts go over as typed,
// and what the model decides comes back through the view methods.
void InitialPwdSettingsViewController::confirmAlertPwdAction() {
    // A new attempt: the last refusal has been read.
    clearFailureHint(this);
    model_->confirmAlertPwdAction(fields_[0]->text().toStdString(), fields_[1]->text().toStdString(),
                                  fields_[2]->text().toStdString());
}

void InitialPwdSettingsViewController::showToast(const std::string& text, bool success) {
    // A success stays on the main window after the overlay has gone.
    QWidget* target = success && parentWidget() ? parentWidget() : this;
    if (success) {
        clearFailureHint(this);
        // The text itself is the translation key; tr returns it unchanged when there is no
        // translation.
        showViewToast(target, tr(text.c_str()), look::success);
    } else {
        showSystemFailure(target, tr(text.c_str()).toStdString());
    }
}

void InitialPwdSettingsViewController::focusField(PasswordField f) {
    fields_[static_cast<int>(f)]->setFocus(Qt::OtherFocusReason);
}

void InitialPwdSettingsViewController::confirm(const std::string& question,
                                               std::function<void(AlertAnswer)> answer) {
    // The one question here is whether to give up (and sign out): below the button that asked.
    AlertPresenter::present(this, makeQuestion(tr(question.c_str()), Consequence::destructive),
                            std::move(answer), cancelButton_);
}

void InitialPwdSettingsViewController::closeOverlay() {
    // The guard goes with the overlay, at once.
    qApp->removeEventFilter(this);
    hide();
    overlays::remove(this);
    // Deferred, because the call comes from the model this overlay owns: deleting here would
    // destroy the model while its method may still be running.
    deleteLater();
}

void InitialPwdSettingsViewController::backToLogin() {
    // Removed before the page changes; otherwise focus given to a widget under the same parent
    // would be pulled back into the first field.
    qApp->removeEventFilter(this);
    if (back_) back_();
}

}  // namespace zelqa
