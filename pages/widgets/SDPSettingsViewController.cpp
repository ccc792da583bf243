/*
 * Builds two card pages and the host page that swaps them, placing everything by fixed design
 * numbers worked out from the page size. A user action goes from a widget's signal to a model, and
 * the model answers through the view methods such as showHint or showPage, so the widgets have to
 * exist before their model is made. The outcome of a password change and a request for the
 * password page arrive as observed notifications instead. The system information is gathered in
 * the background and written into its labels when it comes in.
 */
#include "pages/widgets/SDPSettingsViewController.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>

#include "core/SystemInfoTransfer.h"
#include "pages/widgets/PagesLook.h"
#include "platform/UserDefaults.h"
#include "ui/Brand.h"
#include "ui/ButtonColors.h"
#include "ui/Observe.h"
#include "ui/SystemHintViewController.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

// The white card of a settings page: its frame inside the page (the design's (10, 0, 796, 451)
// from the bottom left, as wide as the page allows).
constexpr int kCardHeight = 451;

// Qt counts y from the top, so the card is tied to the page's bottom edge by subtraction. A page
// of 816 × 600 gives (10, 149, 796, 451); a page lower than 451 puts the card's top at a negative
// y.
QRect cardFrame(QSize page) {
    return QRect(10, page.height() - kCardHeight, page.width() - 20, kCardHeight);
}

// The change-password page's rows in its card: a title and a field each, then 确定.
constexpr int kPwdFieldWidth = 320, kPwdTitleWidth = 90;
// Centres the title, the gap of 16 and the field as one block and returns the field's left edge. A
// card 796 wide has 796 - 426 = 370 to spare, so the title starts at 185 and the field at 185 +
// 106 = 291.
int pwdFieldLeft(int cardWidth) {
    return (cardWidth - kPwdFieldWidth - kPwdTitleWidth - 16) / 2 + kPwdTitleWidth + 16;
}

void whiteCard(QWidget* w) {
    look::apply(w, look::Kind::panel);
}

// The pixmap has twice the pixels and a device pixel ratio of 2, so the painting below still
// counts in 46 × 24 units while the result stays sharp on dense screens.
QPixmap switchImage(bool on) {
    const QSize size(46, 24);
    QPixmap pixmap(size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(1, 1, size.width() - 2, size.height() - 2);
    p.setPen(Qt::NoPen);
    p.setBrush(on ? look::accent : look::borderStrong);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // The knob keeps 2 units of track free around it. The track is 44 × 22 from (1, 1), so k is 18
    // and the knob starts at x = 45 - 18 - 2 = 25 when on and at x = 3 when off.
    const qreal k = track.height() - 4;
    p.setBrush(look::surface);
    p.drawEllipse(QRectF(on ? track.right() - k - 2 : track.left() + 2, track.top() + 2, k, k));
    return pixmap;
}

// The hint icons: "input_hint" (an orange "!") and "input_err" (a red "×").
QIcon hintIcon(bool refusal) {
    // 32 pixels at a ratio of 2 make a canvas of 16 units, the size at which the hint button shows
    // its icon.
    QPixmap pixmap(32, 32);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(refusal ? look::danger : look::warning);
    p.drawEllipse(QRectF(0.5, 0.5, 15, 15));
    p.setPen(QPen(look::onAccent, 1.8, Qt::SolidLine, Qt::RoundCap));
    if (refusal) {
        p.drawLine(QPointF(5, 5), QPointF(11, 11));
        p.drawLine(QPointF(11, 5), QPointF(5, 11));
    } else {
        p.drawLine(QPointF(8, 3.8), QPointF(8, 9.2));
        // The round cap of the pen turns this single point into the dot of the mark, 1.8 units
        // across.
        p.drawPoint(QPointF(8, 12));
    }
    return QIcon(pixmap);
}

}  // namespace

// ---- The change-password page

AlertPwdViewController::AlertPwdViewController(AccountEnvironment env, QWidget* parent) : QWidget(parent) {
    setObjectName("AlertPwdViewController");
    whiteCard(this);
    const char* names[] = {"oldPwdTF", "newPwdTF", "confirmPwdTF"};
    const QString titles[] = {tr("原密码"), tr("新密码"), tr("确认密码")};
    const QString holders[] = {tr("请输入原密码"), tr("请输入新密码（至少6位）"), tr("请再次输入新密码")};
    // The index i is also the PasswordField value of the row: old, new, confirm. The casts between
    // the two in this class depend on the enum keeping that order from 0.
    for (int i = 0; i < 3; ++i) {
        titles_[i] = new QLabel(titles[i], this);
        titles_[i]->setFont(designFont(14));
        titles_[i]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        look::apply(titles_[i], look::Kind::bodyText);
        fields_[i] = passwordField(this, names[i], holders[i]);
        const auto f = static_cast<PasswordField>(i);
        // textEdited fires for the user's typing only, so a clear() made by clearField does not
        // come back to the model as an edit. The model does not exist yet here; the lambda looks
        // it up when it runs.
        connect(fields_[i], &QLineEdit::textEdited, this, [this, f] { model_->controlTextDidChange(f); });
    }
    // Return moves on to the next field; in the last one it confirms.
    connect(fields_[0], &QLineEdit::returnPressed, this, [this] { fields_[1]->setFocus(); });
    connect(fields_[1], &QLineEdit::returnPressed, this, [this] { fields_[2]->setFocus(); });
    connect(fields_[2], &QLineEdit::returnPressed, this, [this] { confirmAlertPwdAction(); });
    confirmAlertButton_ = filledButton(this, "confirmAlertButton", tr("确定"));
    connect(confirmAlertButton_, &QPushButton::clicked, this, [this] { confirmAlertPwdAction(); });

    hintLabel_ = new QLabel(this);
    hintLabel_->setObjectName("hintLabel");
    hintLabel_->setFont(designFont(12));
    // Plain text keeps QLabel from reading markup into a message that happens to look like it.
    hintLabel_->setTextFormat(Qt::PlainText);
    hintLabel_->hide();
    hintImgView_ = new QPushButton(this);
    hintImgView_->setObjectName("hintImgView");
    hintImgView_->setFlat(true);
    hintImgView_->setFocusPolicy(Qt::NoFocus);
    hintImgView_->setIconSize(QSize(16, 16));
    look::apply(hintImgView_, look::Kind::bareButton);
    hintImgView_->hide();
    // The icon acts as a button only while it marks a refusal. showHint leaves the image name in a
    // property and this handler reads it back, so a click on "input_hint" does nothing.
    connect(hintImgView_, &QPushButton::clicked, this, [this] {
        if (hintImgView_->property("imageName").toString() == QLatin1String("input_err"))
            model_->clearOldTF();
    });

    // Made after all the widgets, because the model receives this page as its view and may call
    // it, and before the observer below, which uses the model.
    model_ = std::make_unique<AlertPwdModel>(*this, std::move(env));
    observe(this, note::modifypwd, [this](const nlohmann::json& object) { model_->alertPwdResult(object); });
    layoutViews();
}

AlertPwdViewController::~AlertPwdViewController() = default;

void AlertPwdViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutViews();
}

// Rows start at y = 70, 148 and 226, and the button at 70 + 234 + 8 = 312. The 40 units between
// one field and the next hold the hint line. passwordFieldFrame and passwordConfirmFrame repeat
// these numbers, so a change here has to be made there too.
void AlertPwdViewController::layoutViews() {
    const int left = pwdFieldLeft(width());
    for (int i = 0; i < 3; ++i) {
        const int y = 70 + i * 78;
        titles_[i]->setGeometry(left - 16 - kPwdTitleWidth, y, kPwdTitleWidth, 38);
        fields_[i]->setGeometry(left, y, kPwdFieldWidth, 38);
    }
    confirmAlertButton_->setGeometry(left, 70 + 3 * 78 + 8, kPwdFieldWidth, 40);
}

// The button and Return in the last field both end here. The texts go to the model just as typed,
// and what it decides comes back through the view methods.
void AlertPwdViewController::confirmAlertPwdAction() {
    // A new attempt: the last refusal has been read.
    clearFailureHint(toastTarget(this));
    model_->confirmAlertPwdAction(fields_[0]->text().toStdString(), fields_[1]->text().toStdString(),
                                  fields_[2]->text().toStdString());
}

// One label and one icon serve all three fields, so a new hint replaces the one before it, even at
// another field.
void AlertPwdViewController::showHint(PasswordField f, const std::string& text, bool refusal) {
    const QRect field = fields_[static_cast<int>(f)]->geometry();
    // QRect::bottom() is y + height - 1: for the first field 107, so the hint runs from y = 111 to
    // 128 and stays clear of the next row at 148.
    hintLabel_->setGeometry(field.x(), field.bottom() + 4, field.width(), 17);
    // tr() looks the model's text up at run time and returns the text itself when there is no
    // translation.
    hintLabel_->setText(tr(text.c_str()));
    look::apply(hintLabel_, refusal ? look::Kind::dangerText : look::Kind::warningText);
    hintLabel_->setProperty("refusal", refusal);
    hintLabel_->show();
    // The icon sits inside the field's right end: right() is left + 319, so it starts at left +
    // 295 and leaves 9 units to the edge. Being over the field, it is raised last.
    hintImgView_->setGeometry(field.right() - 25 + 1, field.y() + (field.height() - 16) / 2, 16, 16);
    hintImgView_->setIcon(hintIcon(refusal));
    hintImgView_->setProperty("imageName", refusal ? "input_err" : "input_hint");
    hintImgView_->setCursor(refusal ? Qt::PointingHandCursor : Qt::ArrowCursor);
    hintImgView_->show();
    hintImgView_->raise();
}

void AlertPwdViewController::hideHint() {
    hintLabel_->hide();
    hintImgView_->hide();
}

void AlertPwdViewController::showBorders(const Borders& borders) {
    for (int i = 0; i < 3; ++i) setFieldBorder(fields_[i], borders[static_cast<std::size_t>(i)]);
}

void AlertPwdViewController::focusField(PasswordField f) {
    fields_[static_cast<int>(f)]->setFocus(Qt::OtherFocusReason);
}

void AlertPwdViewController::clearField(PasswordField f) {
    fields_[static_cast<int>(f)]->clear();
}

void AlertPwdViewController::showToast(const std::string& text, bool success) {
    // A refusal stays until the user closes it or tries again; a success passes.
    if (success) {
        // The success toast would otherwise appear beside a refusal left from an earlier attempt.
        clearFailureHint(toastTarget(this));
        showViewToast(toastTarget(this), tr(text.c_str()), look::success);
    } else {
        showSystemFailure(toastTarget(this), tr(text.c_str()).toStdString());
    }
}

// ---- System information

SystemInfoViewController::SystemInfoViewController(AccountEnvironment env, QWidget* parent)
    : QWidget(parent), env_(std::move(env)) {
    setObjectName("SystemInfoViewController");
    whiteCard(this);
    const QString titles[] = {tr("本机地址"), tr("客户端版本"), tr("设备码"), tr("消息提示")};
    // Pointers to the label members let the loop create each label and store it in its member.
    // There are three values for four titles, since the last row holds the switch.
    QLabel** values[] = {&ipaddrLabel_, &deviceNameLabel_, &deviceCodeLabel_};
    const char* names[] = {"ipaddrLabel", "deviceNameLabel", "deviceCodeLabel"};
    for (int i = 0; i < 4; ++i) {
        auto* title = new QLabel(titles[i], this);
        title->setFont(designFont(14));
        look::apply(title, look::Kind::bodyText);
        title->setGeometry(60, 60 + i * 64, 120, 30);
        if (i < 3) {
            auto* value = new QLabel(this);
            value->setObjectName(names[i]);
            value->setFont(designFont(14));
            value->setTextFormat(Qt::PlainText);
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            value->setCursor(Qt::IBeamCursor);
            look::apply(value, look::Kind::secondaryText);
            value->setGeometry(190, 60 + i * 64, 560, 30);
            value->setText(QStringLiteral("-"));
            *values[i] = value;
        }
    }
    msgTostSwitch_ = new QPushButton(this);
    msgTostSwitch_->setObjectName("msgTostSwitch");
    msgTostSwitch_->setCheckable(true);
    msgTostSwitch_->setChecked(true);
    msgTostSwitch_->setFlat(true);
    msgTostSwitch_->setFocusPolicy(Qt::NoFocus);
    msgTostSwitch_->setIconSize(QSize(46, 24));
    look::apply(msgTostSwitch_, look::Kind::bareButton);
    msgTostSwitch_->setGeometry(190, 60 + 3 * 64 + 3, 50, 24);
    setHoverStyle(msgTostSwitch_, 1);
    auto* note = new QLabel(tr("开启后，连接状态等消息以弹窗提示"), this);
    note->setFont(designFont(12));
    look::apply(note, look::Kind::secondaryText);
    note->setGeometry(252, 60 + 3 * 64, 400, 30);
    // The button was checked before the handler below was connected, so the picture has to be set
    // by hand. That order also keeps building the page from writing the preference.
    showSwitch(true);
    // The picture follows each change, while the preference is stored only when both the defaults
    // and the shared system information are there.
    connect(msgTostSwitch_, &QPushButton::toggled, this, [this](bool on) {
        showSwitch(on);
        if (env_.defaults && env_.sysInfo)
            SettingsModel::setToastPreference(*env_.defaults, *env_.sysInfo, on);
    });
    fillSystemInfo();
}

void SystemInfoViewController::showSwitch(bool on) {
    msgTostSwitch_->setIcon(QIcon(switchImage(on)));
    msgTostSwitch_->setProperty("imageName", on ? "switch_on" : "switch_off");
}

// Runs each time the page comes into view and applies a stored "off" to the switch, which is built
// as on. The blocker keeps this from being written back as a user's choice; it also silences the
// handler that changes the picture, hence the direct showSwitch call.
void SystemInfoViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (env_.defaults && !SettingsModel::toastSwitchOn(*env_.defaults)) {
        const QSignalBlocker quiet(msgTostSwitch_);
        msgTostSwitch_->setChecked(false);
        showSwitch(false);
    }
}

SystemInfoViewController::~SystemInfoViewController() {
    // Cancelled in the destructor's body, while the labels and members that the result callback
    // uses still exist.
    tasks_.cancel();
}

void SystemInfoViewController::fillSystemInfo() {
    // The device facts read the system's files: off the GUI thread, shown while the page lives.
    const std::string subVersion = env_.sysInfo ? env_.sysInfo->subVersion.get() : std::string();
    const auto gwHost =
        env_.account ? env_.account->gatewayHosts() : std::vector<std::optional<std::string>>{};
    struct Facts {
        LocalAddresses local;
        SystemInfoTexts texts;
    };
    // The work gets copies of everything it needs and never touches the page; only the second
    // callback does, and it sets widgets, so it belongs on the GUI thread. A provider that is not
    // set yields an empty value.
    tasks_.inBackground(
        [subVersion, gwHost, addresses = env_.localAddresses, code = env_.deviceCode,
         version = env_.appVersion] {
            Facts f;
            // The addresses come first because systemInfo builds its texts from them; they are
            // also kept in Facts for the shared system information.
            f.local = addresses ? addresses() : LocalAddresses{};
            f.texts = SettingsModel::systemInfo(f.local, gwHost, kBrandName, version ? version() : "",
                                                subVersion, code ? code() : "");
            return f;
        },
        [](SystemInfoViewController& page, Facts f) {
            if (page.env_.sysInfo) {
                page.env_.sysInfo->v4localaddrs.set(f.local.ipv4);
                page.env_.sysInfo->v6localaddrs.set(f.local.ipv6);
            }
            // Without an address text the label keeps its "-". The other two texts are set even
            // when empty.
            if (f.texts.ipaddr) page.ipaddrLabel_->setText(QString::fromStdString(*f.texts.ipaddr));
            page.deviceNameLabel_->setText(QString::fromStdString(f.texts.deviceName));
            page.deviceCodeLabel_->setText(QString::fromStdString(f.texts.deviceCode));
            page.filled_ = true;
        });
}

// ---- The settings page

SDPSettingsViewController::SDPSettingsViewController(AccountEnvironment env, QWidget* parent)
    : QWidget(parent) {
    setObjectName("SDPSettingsViewController");
    // Called before env is copied into the two pages, so whatever it changes reaches both.
    env.completed();
    auto menuButton = [this](const char* name, const QString& title, int index) {
        auto* b = new QPushButton(title, this);
        b->setObjectName(name);
        b->setCheckable(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setFont(designFont(14));
        look::apply(b, look::Kind::tabPill);
        setHoverStyle(b, 1);
        // A click toggles a checkable button by itself; showPage then sets both buttons from the
        // index, so that one of them is marked.
        connect(b, &QPushButton::clicked, this, [this, index] {
            if (index == SettingsModel::kPasswordPage)
                model_->alertPwdAction();
            else
                model_->systemInfoAction();
        });
        return b;
    };
    alertPwdButton_ = menuButton("alertPwdButton", tr("修改密码"), SettingsModel::kPasswordPage);
    systemInfoButton_ = menuButton("systemInfoButton", tr("系统信息"), SettingsModel::kSystemInfoPage);
    alertPwd_ = new AlertPwdViewController(env, this);
    systemInfo_ = new SystemInfoViewController(env, this);
    // The model takes this page as its view, and showPage uses both buttons and both pages, so
    // they are created first.
    model_ = std::make_unique<SettingsModel>(*this, env.defaults);
    showPage(SettingsModel::kPasswordPage);
    layoutViews();
    // 修改密码 in the personal panel while this page is on screen already: no show event comes.
    observe(this, note::alterPwd, [this](const nlohmann::json&) { model_->viewDidAppear(); });
}

SDPSettingsViewController::~SDPSettingsViewController() = default;

QWidget* SDPSettingsViewController::currentVC() const {
    return model_->currentIndex() == SettingsModel::kPasswordPage ? static_cast<QWidget*>(alertPwd_)
                                                                  : systemInfo_;
}

void SDPSettingsViewController::showPage(int index) {
    const bool password = index == SettingsModel::kPasswordPage;
    alertPwdButton_->setChecked(password);
    systemInfoButton_->setChecked(!password);
    // Showing the system page this way also triggers its showEvent, which reads the stored
    // preference again.
    alertPwd_->setVisible(password);
    systemInfo_->setVisible(!password);
}

void SDPSettingsViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->viewDidAppear();
}

void SDPSettingsViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutViews();
}

// Works from a size alone, so no settings page has to exist. For a page of 816 × 600 the
// new-password field, index 1, lies at x = 10 + 291 = 301 and y = 149 + 70 + 78 = 297.
QRect SDPSettingsViewController::passwordFieldFrame(PasswordField f, QSize page) {
    const QRect card = cardFrame(page);
    return {card.x() + pwdFieldLeft(card.width()), card.y() + 70 + static_cast<int>(f) * 78, kPwdFieldWidth,
            38};
}

QRect SDPSettingsViewController::passwordConfirmFrame(QSize page) {
    const QRect card = cardFrame(page);
    return {card.x() + pwdFieldLeft(card.width()), card.y() + 70 + 3 * 78 + 8, kPwdFieldWidth, 40};
}

void SDPSettingsViewController::layoutViews() {
    const QRect card = cardFrame(size());
    // The buttons are 28 high and start 44 above the card, which leaves a gap of 16; the second
    // starts at 110 + 16 = 126. They need a page at least 495 high to be fully in view.
    alertPwdButton_->setGeometry(card.x(), card.y() - 44, 110, 28);
    systemInfoButton_->setGeometry(card.x() + 126, card.y() - 44, 110, 28);
    alertPwd_->setGeometry(card);
    systemInfo_->setGeometry(card);
}

void SDPSettingsViewController::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), look::page);
}

}  // namespace zelqa
