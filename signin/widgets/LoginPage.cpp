/*
 * Lays out and paints the sign-in page at fixed coordinates and serves as the view of
 * LoginPageLogic. Clicks, Return and finished edits go into the logic, which answers by calling
 * the view methods for texts, steps, captcha, alerts and progress. Widgets are built first, then
 * the logic, then the web entry that needs it, and viewDidLoad runs last; the destructor removes
 * the web entry and the logic before the widgets go. Pictures are drawn by name, and the name is
 * stored as each picture's "imageName" property, which the step and remember queries read back as
 * state.
 */
#include "signin/widgets/LoginPage.h"
#include "signin/widgets/WebSignInEntry.h"

#include <QEvent>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShowEvent>

#include <memory>
#include <utility>

#include "controller/TunnelServerNIOSession.h"
#include "core/VemLogManager.h"
#include "signin/widgets/CaptchaView.h"
#include "signin/widgets/DevicebindViewController.h"
#include "signin/widgets/ProfileWindowLook.h"
#include "signin/widgets/QrLoginTab.h"
#include "ui/AccessPolicyViewController.h"
#include "ui/AlertPresenter.h"
#include "ui/Brand.h"
#include "ui/ButtonColors.h"
#include "ui/ContentHost.h"
#include "ui/KProgressHUD.h"
#include "ui/Look.h"
#include "ui/Queued.h"
#include "ui/SecondFactorPanel.h"
#include "ui/SecondFactorSession.h"
#include "ui/ShownText.h"
#include "ui/SystemHintViewController.h"
#include "ui/WindowTools.h"
#include "ui/Words.h"

namespace zelqa {

namespace {

// Whatever is not a failure gets the success colour.
QColor hintColour(HintKind kind) {
    return kind == HintKind::failure ? look::danger : look::success;
}

// The form: a translucent frame in the middle of the page, its rows 300 wide.
constexpr QRect kForm{370, 131, 400, 400};
// The form is 400 wide and the rows 300, so starting 50 in, at x 420, leaves the same margin on
// both sides.
constexpr int kRowX = kForm.x() + 50;
constexpr int kLoginRowWidth = 300;
constexpr int kLoginFieldHeight = 44;
// The row of 记住密码 while no captcha row shows; 登录 lies 48 below it.
constexpr int kRememberY = kForm.y() + 166 + kLoginFieldHeight + 20;

// The four progress steps on a light strip below the form.
constexpr QRect kSteps{230, 568, 680, 52};
constexpr int kStepIcon = 22;
// Both arrays are indexed from 0, while setStepDone and its relatives count steps from 1: step 3
// is entry 2.
const char* const kStepNames[4] = {"newSPAButton", "spaAuthButton", "identityAuthButton",
                                   "authSuccessButton"};
const char* const kStepTitles[4] = {"单包授权", "SPA认证", "身份认证", "认证成功"};

QPixmap blank(QSize size) {
    QPixmap pixmap(size);
    // A new QPixmap has undefined contents, so it must be filled before painting. The transparent
    // fill also gives it the alpha channel that the gear's hole relies on.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

QLabel* imageView(QWidget* parent, const char* name, const QString& image, QRect frame) {
    auto* view = new QLabel(parent);
    view->setObjectName(name);
    view->setGeometry(frame);
    view->setPixmap(loginImage(image, frame.size()));
    view->setProperty("imageName", image);
    // Mouse events pass through to whatever lies beneath, so the pictures laid over the form never
    // swallow a click.
    view->setAttribute(Qt::WA_TransparentForMouseEvents);
    return view;
}

// A text field without a frame of its own: the frame and icon images lie beneath it.
QLineEdit* field(QWidget* parent, const char* name, QRect frame) {
    // The left inset of 44 clears the icon, which ends at 34, and 12 pixels stay free on the
    // right. A 300 by 44 frame thus holds a field of 244 by 40.
    return whiteTextField(parent, name,
                          QRect(frame.x() + 44, frame.y() + 2, frame.width() - 56, frame.height() - 4));
}

QPushButton* textButton(QWidget* parent, const char* name, const QString& title, int fontSize) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(name);
    button->setFont(designFont(fontSize));
    button->setFlat(true);
    button->setFocusPolicy(Qt::NoFocus);
    look::apply(button, look::Kind::skyLinkButton);
    // The button is made as wide as its text plus 4 pixels. Callers read this width back to align
    // the button to the right or to the centre.
    const int width = QFontMetrics(button->font()).horizontalAdvance(title) + 4;
    button->resize(width, 24);
    setHoverStyle(button, 1);
    return button;
}

// Draws with the painter's current pen and brush. The head ends at 48% of the height, and the
// shoulder curve, with its control points at 50%, peaks at about 61%, so the two do not touch.
void drawPerson(QPainter& p, QRectF r) {
    p.drawEllipse(QRectF(r.center().x() - r.width() * 0.2, r.top() + r.height() * 0.08, r.width() * 0.4,
                         r.height() * 0.4));
    QPainterPath body;
    body.moveTo(r.left() + r.width() * 0.12, r.bottom() - r.height() * 0.05);
    body.cubicTo(r.left() + r.width() * 0.12, r.top() + r.height() * 0.5, r.right() - r.width() * 0.12,
                 r.top() + r.height() * 0.5, r.right() - r.width() * 0.12, r.bottom() - r.height() * 0.05);
    p.drawPath(body);
}

void drawLock(QPainter& p, QRectF r) {
    const QRectF bodyRect(r.left() + r.width() * 0.15, r.top() + r.height() * 0.42, r.width() * 0.7,
                          r.height() * 0.52);
    p.drawRoundedRect(bodyRect, 2, 2);
    QPainterPath shackle;
    shackle.moveTo(r.left() + r.width() * 0.3, bodyRect.top());
    shackle.lineTo(r.left() + r.width() * 0.3, r.top() + r.height() * 0.28);
    // The arc's box starts at 6% of the height and is 44% high, so its middle lies at 28%, exactly
    // where the left leg ends. Qt counts angles counter-clockwise, so sweeping -180 from 180 goes
    // over the top to the right leg.
    shackle.arcTo(
        QRectF(r.left() + r.width() * 0.3, r.top() + r.height() * 0.06, r.width() * 0.4, r.height() * 0.44),
        180, -180);
    shackle.lineTo(r.left() + r.width() * 0.7, bodyRect.top());
    p.drawPath(shackle);
}

}  // namespace

// The name selects the drawing, and the size is the pixel size of the result. A name that matches
// no branch yields a fully transparent picture, without any message.
QPixmap loginImage(const QString& name, QSize size) {
    QPixmap pixmap = blank(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts a one pixel pen on whole pixels: for a width of 300 the outline
    // runs from 0.5 to 299.5 and covers the first and the last column.
    const QRectF all(0.5, 0.5, size.width() - 1.0, size.height() - 1.0);
    const QPen line(look::onAccent, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    if (name == QStringLiteral("登录背景透明框") || name == QStringLiteral("登录背景透明框2")) {
        p.setPen(QPen(look::onAccentLine, 1));
        p.setBrush(look::onAccentFill);
        p.drawRoundedRect(all, 10, 10);
    } else if (name == QStringLiteral("输入框")) {
        p.setPen(QPen(look::onAccentLine, 1));
        p.setBrush(look::onAccentFill);
        p.drawRoundedRect(all, 4, 4);
    } else if (name == QStringLiteral("输入框焦点")) {
        // The field with the keyboard focus: a full white frame, two pixels wide, a lighter inside.
        p.setPen(QPen(look::onAccent, 2));
        p.setBrush(look::onAccentFill);
        // A two pixel pen needs another half pixel: centred on 1.0, it covers 0 to 2 and is not
        // cut off at the edge.
        p.drawRoundedRect(all.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    } else if (name == QLatin1String("remember_on") || name == QLatin1String("remember_off")) {
        const QRectF box = all.adjusted(1, 1, -1, -1);
        p.setPen(QPen(look::onAccent, 1.2));
        if (name == QLatin1String("remember_on")) {
            p.setBrush(look::accent);
            p.drawRoundedRect(box, 3, 3);
            p.setPen(QPen(look::onAccent, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            QPainterPath tick;
            tick.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.52);
            tick.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.72);
            tick.lineTo(box.left() + box.width() * 0.78, box.top() + box.height() * 0.3);
            p.setBrush(Qt::NoBrush);
            p.drawPath(tick);
        } else {
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box, 3, 3);
        }
    } else if (name == QStringLiteral("账号")) {
        p.setPen(line);
        drawPerson(p, all.adjusted(2, 1, -2, -1));
    } else if (name == QStringLiteral("密码") || name == QStringLiteral("验证码")) {
        p.setPen(line);
        drawLock(p, all.adjusted(2, 1, -2, -1));
    } else if (name == QLatin1String("setting")) {
        // A gear: a ring with eight teeth.
        p.setPen(Qt::NoPen);
        p.setBrush(look::onAccent);
        const QPointF c = all.center();
        const qreal outer = std::min(all.width(), all.height()) / 2;
        for (int i = 0; i < 8; ++i) {
            // Saving and restoring keeps the turns from adding up: each tooth is rotated by i
            // times 45 degrees from the upright position, not from the tooth before.
            p.save();
            p.translate(c);
            p.rotate(i * 45.0);
            p.drawRoundedRect(QRectF(-outer * 0.16, -outer, outer * 0.32, outer * 0.5), 1, 1);
            p.restore();
        }
        // The disc reaches 72% of the radius while the teeth go in to 50%, so it covers their
        // inner ends and joins them.
        p.drawEllipse(c, outer * 0.72, outer * 0.72);
        // Clear mode erases instead of painting, which leaves a hole the background shows through.
        // It stays set on the painter, so anything drawn after it in this branch would erase too.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.drawEllipse(c, outer * 0.3, outer * 0.3);
    } else if (name.startsWith(QStringLiteral("圆底"))) {
        // A numbered step not yet reached: a grey ring around its number.
        const QRectF ring = all.adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(look::textMuted, 1.4));
        p.setBrush(look::surface);
        p.drawEllipse(ring);
        p.setPen(look::textMuted);
        // The font grows with the picture but not below 9: the step pictures are drawn 44 high,
        // which gives 44 * 6 / 11 = 24.
        p.setFont(designFont(std::max(9, size.height() * 6 / 11)));
        // Skips the two characters of the prefix, so the rest of the name is the number shown:
        // "圆底3" draws a 3.
        p.drawText(ring, Qt::AlignCenter, name.mid(2));
    } else if (name == QStringLiteral("圆叉")) {
        // The step an attempt failed at: a filled circle in the danger colour with a white cross.
        p.setPen(Qt::NoPen);
        p.setBrush(look::danger);
        p.drawEllipse(all);
        // The stroke scales with the picture: 4 pixels wide at a height of 44, and never thinner
        // than 1.6.
        p.setPen(QPen(look::onAccent, std::max(1.6, size.height() / 11.0), Qt::SolidLine, Qt::RoundCap));
        const QPointF c = all.center();
        const qreal a = all.width() * 0.2;
        p.drawLine(QPointF(c.x() - a, c.y() - a), QPointF(c.x() + a, c.y() + a));
        p.drawLine(QPointF(c.x() - a, c.y() + a), QPointF(c.x() + a, c.y() - a));
    } else if (name == QStringLiteral("圆勾")) {
        // A step done: a filled circle with a white tick.
        p.setPen(Qt::NoPen);
        p.setBrush(look::accent);
        p.drawEllipse(all);
        p.setPen(QPen(look::onAccent, std::max(1.6, size.height() / 11.0), Qt::SolidLine, Qt::RoundCap,
                      Qt::RoundJoin));
        QPainterPath tick;
        tick.moveTo(all.left() + all.width() * 0.27, all.top() + all.height() * 0.52);
        tick.lineTo(all.left() + all.width() * 0.44, all.top() + all.height() * 0.68);
        tick.lineTo(all.left() + all.width() * 0.74, all.top() + all.height() * 0.34);
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    } else if (name == QLatin1String("logo")) {
        const qreal h = size.height();
        // At the built-in size of 240 by 48 the mark is 36 wide and 40 high, and the brand name
        // starts at x 48.
        drawBrandMark(p, QRectF(2, 4, h * 0.75, h - 8), look::onAccentSoft, look::accent);
        p.setPen(look::onAccent);
        p.setFont(designFont(22, true));
        p.drawText(QRectF(h * 0.75 + 12, 0, size.width() - h * 0.75 - 12, h),
                   Qt::AlignVCenter | Qt::AlignLeft, brandName());
    }
    return pixmap;
}

// The QR session, the second factor and the connection tests are taken out of the environment
// here, in the initialisers. That has to happen before the body moves the rest into the logic,
// whose copy then has these three empty.
LoginPage::LoginPage(ContentHost& host, LoginPageEnvironment environment, QWidget* parent)
    : QWidget(parent),
      host_(host),
      profileDefaults_(environment.defaults),
      qrSession_(std::exchange(environment.qr, {})),
      secondFactor_(std::exchange(environment.secondFactor, nullptr)),
      connectionTests_(std::exchange(environment.connectionTests, nullptr)) {
    setObjectName("SDPLoginViewController");
    resize(kWidth, kHeight);
    buildForm();
    buildProgressSteps();
    // Built after the widgets because it receives this page as its view. The click handlers
    // connected earlier look up logic_ when they run, so connecting them before it existed is
    // fine.
    logic_ = std::make_unique<LoginPageLogic>(*this, std::move(environment));
    webEntry_ = new WebSignInEntry(this, loginWhiteBackground_, progressSteps_, *this, *logic_,
                                   logic_->environment().flow);
    // QRect::bottom() is the last line inside the button, so adding 1 gives the first free line
    // below it: 471 + 24 = 495 without a captcha row.
    webEntry_->setFormBottom(connectTestButton_->geometry().bottom() + 1);
    // Runs last, since from here on the logic may call any view method and needs the widgets in
    // place.
    logic_->viewDidLoad();
}

std::function<QWidget*(ContentHost&)> LoginPage::maker(LoginPageEnvironment environment) {
    // The lambda keeps its own environment and copies it for each page, so the maker can be called
    // repeatedly and a page emptying its copy does not affect the next one.
    return [environment = std::move(environment)](ContentHost& host) -> QWidget* {
        return new LoginPage(host, environment);
    };
}

// The web entry was handed a reference to the logic, so it is deleted before the logic is.
LoginPage::~LoginPage() {
    // The logic goes first: nothing it still does may reach views being torn down.
    delete webEntry_;
    logic_.reset();
}

// The build steps depend on their order. Children created later lie above earlier ones, which puts
// the fields over the form's frame, and layoutCaptchaRow moves widgets made by the steps before
// it.
void LoginPage::buildForm() {
    buildFormTitle();
    buildFields();
    buildRememberRow();
    buildButtons();
    layoutCaptchaRow(false);
    buildQrTab();
}

// The logo, the form's frame, its title and the profile chip.
void LoginPage::buildFormTitle() {
    logoImage_ = imageView(this, "logoImage", QStringLiteral("logo"), QRect(40, 28, 240, 48));
    loginWhiteBackground_ = imageView(this, "loginWhiteBackground", QStringLiteral("登录背景透明框"), kForm);

    loginType_ = new QLabel(tr(words::kPasswordSignIn), this);
    loginType_->setObjectName("loginType");
    loginType_->setFont(designFont(20, true));
    look::apply(loginType_, look::Kind::onAccentText);
    loginType_->setGeometry(kRowX, kForm.y() + 36, 200, 32);

    // The chosen profile, named at the right of the title's line: the one control that opens the
    // profile picker (it stands where the design's setting button stood, and takes its part).
    profileButton_ = new QPushButton(this);
    profileButton_->setObjectName("profileNameButton");
    profileButton_->setFont(designFont(look::kSmallFontPixels));
    profileButton_->setCursor(Qt::PointingHandCursor);
    look::apply(profileButton_, look::Kind::skyChip);
    connect(profileButton_, &QPushButton::clicked, this, &LoginPage::settingAction);
    // An empty title shows the "choose" caption. The call also gives the button its first size and
    // place, which nothing above has set.
    showProfileName({});
}

// The account, password and captcha rows: a frame image, an icon and a frameless field each.
void LoginPage::buildFields() {
    struct Row {
        const char* frame;
        const char* icon;
        const char* image;
        int y;
    };
    // The rows start at y 227, 289 and 351: a 44 pixel frame and an 18 pixel gap. layoutCaptchaRow
    // computes the third position again, so the two must change together.
    const Row rows[] = {{"nameK", "nameP", "账号", kForm.y() + 96},
                        {"passwordK", "passwordP", "密码", kForm.y() + 158},
                        {"codeK", "codeP", "验证码", kForm.y() + 220}};
    // Pointers to the members let the loop fill accountTF_, passwordTF_ and codeTF_. The order
    // account, password, captcha is repeated in eventFilter, which uses it to index fieldFrames_.
    QLineEdit** fields[] = {&accountTF_, &passwordTF_, &codeTF_};
    const char* fieldNames[] = {"accountTF", "passwordTF", "codeTF"};
    for (int i = 0; i < 3; ++i) {
        const QRect frame(kRowX, rows[i].y, kLoginRowWidth, kLoginFieldHeight);
        QLabel* k = imageView(this, rows[i].frame, QStringLiteral("输入框"), frame);
        // The icon is centred in the row's height, (44 - 20) / 2 = 12 pixels down, and ends 10
        // pixels before the text begins.
        QLabel* icon = imageView(this, rows[i].icon, QString::fromUtf8(rows[i].image),
                                 QRect(frame.x() + 14, frame.y() + (kLoginFieldHeight - 20) / 2, 20, 20));
        *fields[i] = field(this, fieldNames[i], frame);
        // The frame shows which field has the keyboard focus.
        (*fields[i])->installEventFilter(this);
        fieldFrames_[i] = k;
        if (i == 2) {
            codeK_ = k;
            codeP_ = icon;
        }
    }
    passwordTF_->setEchoMode(QLineEdit::Password);
    // The captcha row shows only when the controller asks for a captcha.
    codeK_->hide();
    codeP_->hide();
    codeTF_->hide();
}

// 记住密码 and 忘记密码 under the fields.
void LoginPage::buildRememberRow() {
    rememberImgView_ = imageView(this, "rememberImgView", QStringLiteral("remember_off"),
                                 QRect(kRowX, kRememberY + 4, 16, 16));
    rememberPwdButton_ = textButton(this, "rememberPwdButton", tr("记住密码"), 13);
    rememberPwdButton_->setCheckable(true);
    // The button covers the check box image too, so a click on either toggles it.
    look::apply(rememberPwdButton_, look::Kind::skyCheckButton);
    // The extra 22 pixels make room for the 16 pixel check box picture and a gap of 6.
    rememberPwdButton_->setGeometry(kRowX, kRememberY, rememberPwdButton_->width() + 22, 24);
    rememberPwdButton_->raise();
    setTitleColor(rememberPwdButton_, look::onAccent);
    connect(rememberPwdButton_, &QPushButton::toggled, this,
            [this](bool on) { logic_->rememberPasswordChanged(on); });

    forgetPwdButton_ = textButton(this, "forgetPwdButton", tr("忘记密码"), 13);
    // Right-aligned with the rows: the right edge falls on x 720.
    forgetPwdButton_->move(kRowX + kLoginRowWidth - forgetPwdButton_->width(), kRememberY);
    connect(forgetPwdButton_, &QPushButton::clicked, this, &LoginPage::forgetPwdAction);
}

// 登录, 连接测试 and the captcha picture, hidden until the controller asks for a captcha.
void LoginPage::buildButtons() {
    loginButton_ = new QPushButton(tr("登录"), this);
    loginButton_->setObjectName("loginButton");
    loginButton_->setFont(designFont(16));
    loginButton_->setGeometry(kRowX, kRememberY + 48, kLoginRowWidth, kLoginFieldHeight);
    loginButton_->setCursor(Qt::PointingHandCursor);
    look::apply(loginButton_, look::Kind::skyPrimaryButton);
    connect(loginButton_, &QPushButton::clicked, this, [this] { logic_->loginAction(); });
    // Return signs in from the password field, and from the captcha field, which a person with a
    // captcha to answer fills last.
    connect(passwordTF_, &QLineEdit::returnPressed, this, [this] { logic_->loginAction(); });
    connect(codeTF_, &QLineEdit::returnPressed, this, [this] { logic_->loginAction(); });
    connect(accountTF_, &QLineEdit::editingFinished, this, [this] {
        // Only an edit asks again: the focus merely leaving the field (to a sign-in's progress
        // overlay or code panel) must not aim the session at the field's account, which for a web
        // sign-in is not the account signing in.
        if (!accountTF_->isModified()) return;
        // editingFinished comes on Return and again when the focus leaves. Clearing the flag first
        // lets one edit reach the logic once.
        accountTF_->setModified(false);
        logic_->accountEditingEnded();
    });

    connectTestButton_ = textButton(this, "connectTestButton", tr("连接测试"), 13);
    connectTestButton_->move(kRowX + (kLoginRowWidth - connectTestButton_->width()) / 2,
                             kRememberY + 48 + kLoginFieldHeight + 18);
    connect(connectTestButton_, &QPushButton::clicked, this, &LoginPage::connectTestAction);
    // Hovering the sign-in button or the connection test highlights the sign-in button.
    loginButton_->installEventFilter(this);
    connectTestButton_->installEventFilter(this);

    captchaView_ = new CaptchaView(this);
    captchaView_->setFont(designFont(20));
    // The picture has no place yet; layoutCaptchaRow gives it one, both now and when a captcha is
    // asked for.
    captchaView_->hide();
    connect(captchaView_, &CaptchaView::clicked, this, [this] { logic_->checkCaptcha(); });
}

// Lays out the form for both cases and can be called repeatedly, since positions come from
// constants and not from where the widgets are. The checks on qrTab_ and webEntry_ let buildForm
// use it before those two exist.
void LoginPage::layoutCaptchaRow(bool shown) {
    // The captcha row is the third row of the form; while it shows, the rows below move down.
    const int codeY = kForm.y() + 220;
    // Without a captcha, the remember row lies at y 361, the sign-in button at 409 and the test at
    // 471. With one they move to 409, 447 and 503, with tighter gaps, so that the test button ends
    // at 527, inside the form's bottom edge at 531.
    const int rememberY = shown ? codeY + kLoginFieldHeight + 14 : kRememberY;
    const int loginY = shown ? rememberY + 38 : rememberY + 48;
    const int testY = shown ? loginY + kLoginFieldHeight + 12 : loginY + kLoginFieldHeight + 18;
    constexpr QSize kCaptcha{80, 28};
    // The 80 by 28 picture sits inside the frame's right end, at x 632 and y 359.
    captchaView_->setGeometry(kRowX + kLoginRowWidth - kCaptcha.width() - 8,
                              codeY + (kLoginFieldHeight - kCaptcha.height()) / 2, kCaptcha.width(),
                              kCaptcha.height());
    // The field gives up the picture's width and its margin: it is 156 wide and ends at x 620, 12
    // pixels before the picture.
    codeTF_->setGeometry(kRowX + 44, codeY + 2, kLoginRowWidth - 56 - kCaptcha.width() - 8,
                         kLoginFieldHeight - 4);
    for (QWidget* w : {static_cast<QWidget*>(codeK_), static_cast<QWidget*>(codeP_),
                       static_cast<QWidget*>(codeTF_), static_cast<QWidget*>(captchaView_)})
        w->setVisible(shown && !(qrTab_ && !qrTab_->isHidden()));  // the QR tab keeps them hidden
    rememberImgView_->move(kRowX, rememberY + 4);
    rememberPwdButton_->move(kRowX, rememberY);
    forgetPwdButton_->move(forgetPwdButton_->x(), rememberY);
    loginButton_->move(kRowX, loginY);
    connectTestButton_->move(connectTestButton_->x(), testY);
    // The test button has moved, so the web entry must learn the new lower edge of the form, 495
    // or 527.
    if (webEntry_) webEntry_->setFormBottom(connectTestButton_->geometry().bottom() + 1);
}

void LoginPage::buildProgressSteps() {
    progressSteps_ = new QWidget(this);
    progressSteps_->setObjectName("progressSteps");
    progressSteps_->setGeometry(kSteps);
    look::apply(progressSteps_, look::Kind::panel);
    // Four slots of 170 pixels share the 680 pixel strip, and each step is centred in its own.
    const int slot = kSteps.width() / 4;
    for (int i = 0; i < 4; ++i) {
        auto* step = new QPushButton(tr(kStepTitles[i]), progressSteps_);
        step->setObjectName(kStepNames[i]);
        step->setFlat(true);
        step->setFocusPolicy(Qt::NoFocus);
        // The steps are buttons only to show an icon beside a text. They take neither mouse nor
        // focus.
        step->setAttribute(Qt::WA_TransparentForMouseEvents);
        step->setFont(designFont(13));
        step->setIconSize(QSize(kStepIcon, kStepIcon));
        look::apply(step, look::Kind::bareButton);
        // Text width plus the 22 pixel icon and 14 pixels of spacing. A text 52 wide gives a
        // button of 88, placed 41 pixels into its slot.
        const int width = QFontMetrics(step->font()).horizontalAdvance(step->text()) + kStepIcon + 14;
        step->setGeometry(i * slot + (slot - width) / 2, 0, width, kSteps.height());
        stepButtons_[i] = step;
        if (i > 0) {
            // A short rule between two steps.
            auto* rule = new QFrame(progressSteps_);
            rule->setObjectName(QStringLiteral("stepRule%1").arg(i));
            look::apply(rule, look::Kind::rule);
            // The rule runs from 10 pixels after the previous step to 10 pixels before this one,
            // so it needs both buttons already placed.
            const int from = stepButtons_[i - 1]->geometry().right() + 10;
            rule->setGeometry(from, kSteps.height() / 2, step->x() - 10 - from, 1);
        }
        // Draws the grey ring with the number. It reads stepButtons_[i], so the pointer must be
        // stored before this call.
        setStepDone(i + 1, false);
    }
}

// Watches without interfering: each event is passed on to the base class, so fields and buttons
// still handle it themselves.
bool LoginPage::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == loginButton_ || watched == connectTestButton_) &&
        (event->type() == QEvent::Enter || event->type() == QEvent::Leave))
        setLoginHighlight(event->type() == QEvent::Enter);
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        const QLineEdit* fields[] = {accountTF_, passwordTF_, codeTF_};
        for (int i = 0; i < 3; ++i) {
            if (watched != fields[i]) continue;
            const QString image =
                event->type() == QEvent::FocusIn ? QStringLiteral("输入框焦点") : QStringLiteral("输入框");
            // The picture is redrawn at the frame's current size, and the property follows so that
            // it names what is shown.
            fieldFrames_[i]->setPixmap(loginImage(image, fieldFrames_[i]->size()));
            fieldFrames_[i]->setProperty("imageName", image);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void LoginPage::setLoginHighlight(bool on) {
    loginButton_->setProperty("highlight", on);
    look::setState(loginButton_, on ? look::State::on : look::State::none);
}

void LoginPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The page can be hidden and shown many times, but the logic hears of its appearance only the
    // first time.
    if (appeared_) return;
    appeared_ = true;
    logic_->viewWillAppear();
    // "Did appear" once the show has been handled, as focus and the window are then in place.
    queued(this, [this] {
        logic_->viewDidAppear();
        // The verdict that signed the main page off is shown here, once.
        if (auto verdict = host_.takeVerdict()) logic_->accesspolicy(*verdict);
    });
}

void LoginPage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, width(), height());
    sky.setColorAt(0, look::deepTop);
    sky.setColorAt(1, look::deepBottom);
    p.fillRect(rect(), sky);
    // Two faint rings behind the form, for depth.
    p.setPen(QPen(look::withAlpha(look::onAccent, 0.07), 40));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(width() * 0.12, height() * 0.95), 260, 260);
    p.drawEllipse(QPointF(width() * 0.92, height() * 0.1), 200, 200);
}

QString LoginPage::rememberImage() const {
    return rememberImgView_->property("imageName").toString();
}

void LoginPage::setPlaceholders(const std::string& account, const std::string& password,
                                const std::string& code) {
    setWhitePlaceholder(accountTF_, QString::fromStdString(account));
    setWhitePlaceholder(passwordTF_, QString::fromStdString(password));
    setWhitePlaceholder(codeTF_, QString::fromStdString(code));
}

std::string LoginPage::accountText() const {
    return accountTF_->text().toStdString();
}

void LoginPage::setAccountText(const std::string& text) {
    // setText clears the field's modified flag, so an account filled in by the logic does not come
    // back to it as an edit when the focus leaves the field.
    accountTF_->setText(QString::fromStdString(text));
}

void LoginPage::setPasswordText(const std::string& text) {
    passwordTF_->setText(QString::fromStdString(text));
}

void LoginPage::focus(LoginField field) {
    switch (field) {
        case LoginField::account:
            accountTF_->setFocus(Qt::OtherFocusReason);
            break;
        case LoginField::password:
            passwordTF_->setFocus(Qt::OtherFocusReason);
            break;
        // Takes the focus from the account and password fields; the captcha field is left as it
        // is.
        case LoginField::none:
            accountTF_->clearFocus();
            passwordTF_->clearFocus();
            break;
    }
}

// Picture and checked state change together here, as the picture is a separate label that does not
// follow the button by itself.
void LoginPage::showRemembered(bool remembered) {
    const QString name = remembered ? QStringLiteral("remember_on") : QStringLiteral("remember_off");
    rememberImgView_->setPixmap(loginImage(name, rememberImgView_->size()));
    rememberImgView_->setProperty("imageName", name);
    // The check box follows what the logic says, without telling the logic again.
    const QSignalBlocker quiet(rememberPwdButton_);
    rememberPwdButton_->setChecked(remembered);
}

void LoginPage::showLogo(const std::filesystem::path& file) {
    QPixmap logo;
    // A file that cannot be loaded leaves the current picture in place and only writes a log line.
    if (!logo.load(QString::fromStdString(file.string()))) {
        ZLOG(WARN, "the logo file is not an image; the built-in logo stays");
        return;
    }
    // The logo is fitted into the 240 by 48 label without distortion: a square image of 100 by 100
    // becomes 48 by 48, set at the left.
    logoImage_->setPixmap(logo.scaled(logoImage_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    logoImage_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    logoImage_->setProperty("imageName", QStringLiteral("logo.png"));
}

QWidget* LoginPage::fieldWidget(LoginField field) const {
    switch (field) {
        case LoginField::account:
            return accountTF_;
        case LoginField::password:
            return passwordTF_;
        case LoginField::none:
            break;
    }
    return nullptr;
}

// The anchor is chosen by comparing the text itself, so the logic must pass these constants
// unaltered. A reworded or translated text would fall through to the sign-in button.
void LoginPage::showAlertSheet(const std::string& text) {
    // A missing field's alert opens below that field, any other answer to 登录 below the button;
    // the first start's notice speaks of no control and opens in the middle of the window.
    QWidget* anchor = text == LoginPageLogic::kNeedAccount     ? fieldWidget(LoginField::account)
                      : text == LoginPageLogic::kNeedPassword  ? fieldWidget(LoginField::password)
                      : text == LoginPageLogic::kPrivacyNotice ? nullptr
                                                               : loginButton_;
    zelqa::showAlertSheet(this, QString::fromStdString(text), {}, anchor);
}

void LoginPage::showFailureAlert(const FailureText& failure) {
    AlertPresenter::present(
        this, failureAlert(QString::fromStdString(failure.reason), QString::fromStdString(failure.details)),
        {}, loginButton_);
}

void LoginPage::showProfileName(const std::string& title) {
    // Direction control characters are removed because the name is set inside a longer label,
    // where they could reorder the text around it.
    const QString name = withoutBidiControls(QString::fromStdString(title));
    const QFontMetrics metrics(profileButton_->font());
    constexpr int kPadding = 24, kWidest = 170;
    const QString chevron = QStringLiteral(" \u25BE");
    QString shown;
    if (name.isEmpty()) {
        shown = tr(words::kChooseGateway) + chevron;
    } else {
        // A long name is shortened in its middle; the label and the mark stay whole.
        const QString label = tr("网关：%1");
        // The name gets what is left of 170 pixels after the padding, the label and the arrow. If
        // label and arrow take 60, the name has 170 - 24 - 60 = 86.
        const int room = kWidest - kPadding - metrics.horizontalAdvance(label.arg(QString()) + chevron);
        shown = label.arg(metrics.elidedText(name, Qt::ElideMiddle, room)) + chevron;
    }
    profileButton_->setText(shown);
    profileButton_->setToolTip(name.isEmpty() ? tr("还没有选择网关，点击添加或选择")
                                              : plainToolTip(tr("当前网关：%1，点击切换").arg(name)));
    // Keeps the name without shortening but with the control characters removed; profileName()
    // returns this and not the button's text.
    profileButton_->setProperty("profileName", name);
    const int width = metrics.horizontalAdvance(shown) + kPadding;
    // Right-aligned with the form's rows, on the title's line.
    profileButton_->setGeometry(kRowX + kLoginRowWidth - width, kForm.y() + 40, width, 24);
}

QString LoginPage::profileName() const {
    return profileButton_->property("profileName").toString();
}

void LoginPage::showViewToast(const std::string& text, HintKind kind) {
    zelqa::showViewToast(this, QString::fromStdString(text), hintColour(kind));
}

std::string LoginPage::passwordText() const {
    return passwordTF_->text().toStdString();
}

std::string LoginPage::codeText() const {
    return codeTF_->text().toStdString();
}

void LoginPage::showNoProfilePopover() {
    auto* popover = new PopoverViewController(this);
    popover->showBelow(profileButton_);
}

// Steps count from 1 to 4 and other numbers are ignored. The new picture name replaces the old
// one, so a step is at any time either numbered, done or failed; passing false also clears a
// failure.
void LoginPage::setStepDone(int step, bool done) {
    if (step < 1 || step > 4) return;
    QPushButton* button = stepButtons_[step - 1];
    const QString icon = done ? QStringLiteral("圆勾") : QStringLiteral("圆底%1").arg(step);
    // Drawn at twice the shown size, 44 for an icon of 22, so it stays sharp on screens with a
    // higher pixel ratio.
    button->setIcon(QIcon(loginImage(icon, QSize(kStepIcon, kStepIcon) * 2)));
    button->setProperty("imageName", icon);
    setTitleColor(button, done ? look::text : look::textMuted);
}

// Marks the step with the cross. stepFailed and clearFailure recognise it by the picture name
// stored here, so the name must be the same in all of them.
void LoginPage::setStepFailed(int step) {
    if (step < 1 || step > 4) return;
    QPushButton* button = stepButtons_[step - 1];
    button->setIcon(QIcon(loginImage(QStringLiteral("圆叉"), QSize(kStepIcon, kStepIcon) * 2)));
    button->setProperty("imageName", QStringLiteral("圆叉"));
    setTitleColor(button, look::danger);
}

// Reads the state from the picture name; a step number out of range counts as not done.
bool LoginPage::stepDone(int step) const {
    return step >= 1 && step <= 4 &&
           stepButtons_[step - 1]->property("imageName").toString() == QStringLiteral("圆勾");
}

bool LoginPage::stepFailed(int step) const {
    return step >= 1 && step <= 4 &&
           stepButtons_[step - 1]->property("imageName").toString() == QStringLiteral("圆叉");
}

void LoginPage::showProgress(const std::string& text) {
    KProgressHUD::showHud(QString::fromStdString(text), this);
}

void LoginPage::clearFailure() {
    // Removes the hint and puts failed steps back to their number. Steps already done keep their
    // tick.
    clearFailureHint(this);
    for (int step = 1; step <= 4; ++step)
        if (stepButtons_[step - 1]->property("imageName").toString() == QStringLiteral("圆叉"))
            setStepDone(step, false);
}

void LoginPage::dismissProgress() {
    KProgressHUD::dismissHud();
}

bool LoginPage::progressShowing() const {
    const KProgressHUD* hud = KProgressHUD::existing();
    // The progress display is reached through static functions and may belong to another window,
    // so its parent is compared with this page.
    return hud && hud->displaying() && hud->parentView() == this;
}

void LoginPage::showMainContent() {
    host_.showMain();
}

void LoginPage::bringToFront() {
    QWidget* w = window();
    // Raising does not restore a minimised window. The check matters the other way too: showNormal
    // would take a maximised window out of that state.
    if (w->isMinimized()) w->showNormal();
    w->raise();
    w->activateWindow();
}

void LoginPage::showFailure(const FailureText& failure) {
    // On the page itself, never in a dialog that happens to be in front (the first start's notice,
    // a prompt of the sign-in): that one would take the failure with it when it closes.
    showFailureHint(this, failure);
}

namespace {

// `closed` runs once, whether `dialog` is closed or goes with the page: a dialog that never
// reported closing would keep every later blocking dialog of the sign-in from opening.
void reportClosedOnce(QDialog* dialog, std::function<void()> closed) {
    // Both connections hold copies of `fire`, so the callback lives in shared storage that either
    // one can empty.
    auto pending = std::make_shared<std::function<void()>>(std::move(closed));
    auto fire = [pending] {
        // The callback is taken out before it runs, so a second signal finds nothing to call, even
        // if it arrives while the callback is still running.
        if (auto f = std::exchange(*pending, nullptr)) f();
    };
    QObject::connect(dialog, &QDialog::finished, dialog, [fire](int) { fire(); });
    // By the time destroyed is emitted the dialog part of the object is gone, so this path must
    // not touch the dialog; it uses the shared callback alone.
    QObject::connect(dialog, &QObject::destroyed, [fire] { fire(); });
}

}  // namespace

void LoginPage::showAccessPolicy(const AccessPolicyNotice& notice, std::function<void()> closed) {
    auto* sheet = new AccessPolicyViewController(notice, this);
    // Connected before the sheet opens, so no way of closing it can be missed. open() returns at
    // once, and the caller learns of the end through `closed`.
    reportClosedOnce(sheet, std::move(closed));
    sheet->placeOver(this);
    sheet->open();
    sheet->showPolicyDetail();
}

bool LoginPage::showDeviceBind(std::function<void()> closed) {
    // The flow is read from the logic because the constructor moved the environment there.
    auto* prompt = new DevicebindViewController(logic_->environment().flow, this);
    reportClosedOnce(prompt, std::move(closed));
    prompt->placeOver(this);
    prompt->open();
    ZLOG(INFO, "trusted-device prompt shown");
    return true;
}

void LoginPage::showChallenge(const std::string& userName, const std::optional<std::string>& status) {
    // A new request replaces the panel that is up.
    if (multiAuthVC_) multiAuthVC_->close();
    // The old panel is closed first because this assignment overwrites the page's pointer to it.
    multiAuthVC_ = new SecondFactorPanel(this, SecondFactorTwin::signIn, secondFactor_, userName, status);
}

void LoginPage::showCaptcha(const std::optional<std::string>& text) {
    if (text) captchaView_->setChangeString(QString::fromStdString(*text));
    // The row shows whenever a text is given, even an empty one, and disappears without one. The
    // picture is updated first, so the row does not appear with the previous captcha.
    layoutCaptchaRow(text.has_value());
}

void LoginPage::setForgetPwdVisible(bool visible) {
    forgetPwdButton_->setVisible(visible);
}

}  // namespace zelqa
