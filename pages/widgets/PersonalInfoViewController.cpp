/*
 * Shows the user's profile as a small card with two buttons and keeps its rows packed when facts
 * are missing. The constructor builds empty labels, then the model, and asks the model to fill
 * them; a refresh notification asks again. The texts come back through fillPersonInfo, which sets
 * them, shortens the long ones and then stacks the rows, in that order. Clicks go to the model,
 * which uses confirm and backToLogin to ask and to leave.
 */
#include "pages/widgets/PersonalInfoViewController.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include "pages/widgets/PagesLook.h"
#include "ui/AlertPresenter.h"
#include "ui/ButtonColors.h"
#include "ui/Observe.h"
#include "ui/ShownText.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

QLabel* textLabel(QWidget* parent, const char* name, QRect frame, int size, look::Kind kind,
                  bool bold = false) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setGeometry(frame);
    l->setFont(designFont(size, bold));
    // Values are shown literally: without this a QLabel would guess the format and could render
    // markup inside a name.
    l->setTextFormat(Qt::PlainText);
    look::apply(l, kind);
    return l;
}

// The facts' rows under the rule: where the first one stands and how far apart they are.
constexpr int kFactsTop = 123;
// Seven rows fit: the last starts at 123 + 6 * 19 = 237 and ends at 255, above the buttons at 310
// - 46 = 264. An eighth would end at 274 and run into them.
constexpr int kFactPitch = 19;

// The icon drawn into a circle of `side`.
QPixmap roundIcon(const QIcon& icon, int side) {
    // Twice the pixels at a ratio of 2: a side of 52 gives 104 real pixels, while the painter
    // below still works in 0 to 52.
    QPixmap round(side * 2, side * 2);
    round.setDevicePixelRatio(2);
    round.fill(Qt::transparent);
    QPainter p(&round);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addEllipse(QRectF(0, 0, side, side));
    p.setClipPath(clip);
    // QIcon may hand back a smaller pixmap than asked for; drawing into the full square stretches
    // it to fill the circle.
    p.drawPixmap(QRect(0, 0, side, side), icon.pixmap(QSize(side, side) * 2));
    return round;
}

}  // namespace

PersonalInfoViewController::PersonalInfoViewController(AccountEnvironment env, std::function<void()> back,
                                                       QWidget* parent)
    : QWidget(parent), back_(std::move(back)) {
    setObjectName("personalVC");
    resize(kWidth, kHeight);
    // 242 - 35 = 207, so the texts run from 16 to 223. The right margin is 3 wider than the left
    // because the card's shadow takes that strip; the sign-out button ends at 223 too.
    const int inner = kWidth - 35;

    headIconView_ = new QLabel(this);
    headIconView_->setObjectName("headIconView");
    headIconView_->setGeometry((kWidth - 52) / 2, 14, 52, 52);
    userNameLabel_ =
        textLabel(this, "userNameLabel", QRect(16, 70, inner, 22), 15, look::Kind::bodyText, true);
    userNameLabel_->setAlignment(Qt::AlignCenter);
    orgLabel_ = textLabel(this, "orgLabel", QRect(16, 92, inner, 18), 12, look::Kind::secondaryText);
    orgLabel_->setAlignment(Qt::AlignCenter);

    auto* line = new QWidget(this);
    line->setGeometry(16, 116, inner, 1);
    look::apply(line, look::Kind::rule);

    int y = kFactsTop;
    // Takes y by reference, so the order of the calls is the order on the card. These are starting
    // places; fillPersonInfo moves the rows again.
    auto row = [&](const char* name) {
        QLabel* l = textLabel(this, name, QRect(16, y, inner, 18), 12, look::Kind::secondaryText);
        y += kFactPitch;
        return l;
    };
    phoneLabel_ = row("phoneLabel");
    emailLabel_ = row("emailLabel");
    departmentLabel_ = row("departmentLabel");
    accountValidityLabel_ = row("accountValidityLabel");
    passwordValidityLabel_ = row("passwordValidityLabel");
    lastLoginLabel_ = row("lastLoginLabel");
    operateSystemLabel_ = row("operateSystemLabel");

    alterPwdButton_ = filledButton(this, "alterPwdButton", tr("修改密码"));
    alterPwdButton_->setGeometry(alterPwdButtonFrame());
    // Replaces the 14 that filledButton sets, so that both buttons match.
    alterPwdButton_->setFont(designFont(13));
    logOutButton_ = new QPushButton(tr("退出登录"), this);
    logOutButton_->setObjectName("logOutButton");
    logOutButton_->setGeometry(logOutButtonFrame());
    logOutButton_->setFont(designFont(13));
    logOutButton_->setFlat(true);
    logOutButton_->setCursor(Qt::PointingHandCursor);
    look::apply(logOutButton_, look::Kind::secondaryButton);
    logOutButton_->installEventFilter(this);

    // Puts the default head in place, which stays until the owner passes a real icon.
    setHeadIcon(QIcon());
    // Built after the labels, because fillPersonInfo below writes into them through this view.
    model_ = std::make_unique<PersonalInfoModel>(*this, std::move(env));
    connect(logOutButton_, &QPushButton::clicked, this, [this] { model_->logOutAction(); });
    connect(alterPwdButton_, &QPushButton::clicked, this, [this] { model_->alterPwdAction(); });
    model_->fillPersonInfo();
    // The notification's object is not read: it just tells the model to fill the card again.
    observe(this, note::refreshPersonInfo, [this](const nlohmann::json&) { model_->fillPersonInfo(); });
}

PersonalInfoViewController::~PersonalInfoViewController() = default;

void PersonalInfoViewController::setHeadIcon(const QIcon& icon) {
    if (icon.isNull()) {
        // The default head: a light circle with a white figure.
        QPixmap head(104, 104);
        head.setDevicePixelRatio(2);
        head.fill(Qt::transparent);
        QPainter p(&head);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(look::selectedTint);
        p.drawEllipse(QRectF(0, 0, 52, 52));
        p.setBrush(look::surface);
        p.drawEllipse(QRectF(17, 10, 18, 18));
        // Qt counts angles in sixteenths of a degree, so 180 * 16 is a half turn. It draws the
        // upper half of the ellipse as shoulders, from y 30 to 46, below the head.
        p.drawChord(QRectF(9, 30, 34, 32), 0, 180 * 16);
        headIconView_->setPixmap(head);
        return;
    }
    headIconView_->setPixmap(roundIcon(icon, 52));
}

void PersonalInfoViewController::fillPersonInfo(const PersonalInfoTexts& t) {
    userNameLabel_->setText(shownText(t.userName));
    // Without a phone value the label keeps the text it has; before the first number arrives that
    // is empty, and the row stays hidden.
    if (t.phone) phoneLabel_->setText(shownText(*t.phone));
    orgLabel_->setText(shownText(t.org));
    emailLabel_->setText(shownText(t.email));
    // Set even when the address fits, whereas the loop below gives a tool tip to a label when it
    // shortens it.
    emailLabel_->setToolTip(plainToolTip(shownText(t.email)));
    departmentLabel_->setText(shownText(t.department));
    // A fact the controller did not send reads as its label and a dash, not as a label cut short.
    const auto fact = [](const std::string& text, const char* prefix) {
        // A text equal to its bare prefix has no value behind it. With the dash it is not empty,
        // so the row keeps its place in the stacking below.
        return text == prefix ? QString::fromUtf8(prefix) + QStringLiteral("\u2014") : shownText(text);
    };
    accountValidityLabel_->setText(fact(t.accountValidity, PersonalInfoModel::kAccountPrefix));
    passwordValidityLabel_->setText(fact(t.passwordValidity, PersonalInfoModel::kPasswordPrefix));
    lastLoginLabel_->setText(fact(t.lastLogin, PersonalInfoModel::kLastLoginPrefix));
    operateSystemLabel_->setText(fact(t.operateSystem, PersonalInfoModel::kSystemPrefix));
    // Long values end in an ellipsis; the whole text is the tool tip.
    for (QLabel* l : {emailLabel_, departmentLabel_, orgLabel_, userNameLabel_}) {
        const QString full = l->text();
        // Cutting in the middle keeps both ends readable, such as the name and the domain of an
        // address. Widths are measured with the label's own font, so the font must be set before.
        const QString shown = l->fontMetrics().elidedText(full, Qt::ElideMiddle, l->width());
        if (shown != full) {
            l->setText(shown);
            l->setToolTip(plainToolTip(full));
        }
    }
    // A fact the controller did not send (no phone, e-mail or department) leaves no empty row:
    // the rows below it move up.
    int y = kFactsTop;
    // The name and organisation are left out because they have fixed places above the rule. With
    // no phone, the e-mail moves up to 123 and the department to 142.
    for (QLabel* l : {phoneLabel_, emailLabel_, departmentLabel_, accountValidityLabel_,
                      passwordValidityLabel_, lastLoginLabel_, operateSystemLabel_}) {
        // The text decides, not isVisible(), which is false for every child while the panel itself
        // is hidden.
        l->setVisible(!l->text().isEmpty());
        if (l->text().isEmpty()) continue;
        l->move(l->x(), y);
        y += kFactPitch;
    }
}

void PersonalInfoViewController::confirm(const std::string& question,
                                         std::function<void(AlertAnswer)> answer) {
    // The one question here is whether to sign out: below the button that asked.
    AlertPresenter::present(this, makeQuestion(tr(question.c_str()), Consequence::destructive),
                            std::move(answer), logOutButton_);
}

void PersonalInfoViewController::backToLogin() {
    if (back_) back_();
}

void PersonalInfoViewController::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A soft blue shadow below and to the right, then the white card.
    for (int i = 5; i >= 1; --i) {
        // The layers shrink as they darken: i = 5 is one pixel larger than the widget at a sixth
        // of the shadow's alpha, i = 1 is inset by 3 at half of it. Overlapping, they fade
        // outwards.
        QColor c = look::shadow;
        c.setAlphaF(look::shadow.alphaF() / (i + 1));
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(QRectF(rect()).adjusted(2 - i + 2, 2 - i + 2, -1 + i - 3, -1 + i - 3), 8, 8);
    }
    p.setBrush(look::surface);
    p.setPen(QPen(look::border, 1));
    // The half pixels put the one-pixel border on whole pixels. The card stops 3 pixels short at
    // the right and bottom, where the shadow shows.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -3.5, -3.5), 8, 8);
}

bool PersonalInfoViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == logOutButton_) {
        if (event->type() == QEvent::Enter) setTitleColor(logOutButton_, look::accent);
        if (event->type() == QEvent::Leave) setTitleColor(logOutButton_, look::text);
    }
    // Hover is observed, not consumed, so the button still gets its own Enter and Leave.
    return QWidget::eventFilter(watched, event);
}

}  // namespace zelqa
