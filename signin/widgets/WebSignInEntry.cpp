/*
 * Places the web sign-in button under the sign-in form and connects it to the provider's window. A
 * click goes to WebSignInLogic, which is given callbacks into the page's logic and this object as
 * its view: showWebEntry shows or removes the entry, openWebLogin opens the window through the
 * registered opener, and alerts and progress pass on to the page's own view. layOut places the
 * entry from the frames saved at construction, the form's bottom and the button's text, so it runs
 * again when either of the last two changes.
 */
#include "signin/widgets/WebSignInEntry.h"

#include <QDialog>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "core/VemLogManager.h"
#include "signin/LoginPageLogic.h"
#include "signin/widgets/LoginPage.h"
#include "ui/Look.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

// A function-local static is built on first use, so an opener registered during another unit's
// static initialisation still finds it ready.
WebLoginOpener& opener() {
    static WebLoginOpener o;
    return o;
}

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void setWebLoginOpener(WebLoginOpener o) {
    opener() = std::move(o);
}

bool hasWebLoginOpener() {
    return static_cast<bool>(opener());
}

QPixmap webLoginLabelImage(std::string_view title, QSize size) {
    // A rounded badge in the provider's colour with its first letter or character.
    const QString name = qs(title);
    QColor fill = look::accent;
    if (name == QStringLiteral("企业微信")) fill = look::markTones[1];
    if (name == QStringLiteral("钉钉")) fill = look::markTones[0];
    if (name == QStringLiteral("CAS")) fill = look::markTones[3];
    if (name == QStringLiteral("Pelmar")) fill = look::markTones[2];
    const qreal ratio = 2;
    // Twice the pixels with a ratio of 2 keeps the badge sharp on dense screens while the painter
    // works in logical units: a 16 by 16 badge is a 32 by 32 pixmap.
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    const QRectF all(0, 0, size.width(), size.height());
    p.drawRoundedRect(all, size.width() * 0.22, size.height() * 0.22);
    p.setPen(look::onAccent);
    QFont f = designFont(std::max(8, size.height() * 11 / 20), true);
    p.setFont(f);
    p.drawText(all, Qt::AlignCenter, name.left(1));
    return pixmap;
}

// The frames of the background and strip are saved here and later restored or measured from, so
// both must already stand in their normal places. `pageView` and `pageLogic` are kept by reference
// and must outlive their use here.
WebSignInEntry::WebSignInEntry(QWidget* page, QLabel* background, QWidget* strip, LoginPageView& pageView,
                               LoginPageLogic& pageLogic, std::shared_ptr<SignInFlow> flow)
    : QObject(page),
      page_(page),
      background_(background),
      backgroundFrame_(background->geometry()),
      strip_(strip),
      stripFrame_(strip->geometry()),
      pageView_(pageView) {
    caption_ = new QLabel(tr(kCaption), page);
    caption_->setObjectName("otherLoginType");
    caption_->setFont(designFont(12));
    look::apply(caption_, look::Kind::onAccentFaintText);
    caption_->setAlignment(Qt::AlignCenter);

    label_ = new QLabel(page);
    label_->setObjectName("qiyeweixin");
    // The label lies over the button as its sibling, so it must let clicks through for the button
    // to get them.
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);

    button_ = new QPushButton(page);
    button_->setObjectName("wechatLoginButton");
    button_->setFont(designFont(13));
    button_->setCursor(Qt::PointingHandCursor);
    look::apply(button_, look::Kind::skyMarkChip);
    connect(button_, &QPushButton::clicked, this, [this] { logic_->buttonPressed(); });

    for (QWidget* w :
         {static_cast<QWidget*>(caption_), static_cast<QWidget*>(label_), static_cast<QWidget*>(button_)})
        w->hide();
    logic_ = std::make_unique<WebSignInLogic>(
        *this, std::move(flow), [&pageLogic] { return pageLogic.gwModel(); },
        [&pageLogic] { return pageLogic.netstatus(); }, [&pageLogic] { pageLogic.attemptStarting(); });
}

WebSignInEntry::~WebSignInEntry() = default;

void WebSignInEntry::showWebEntry(const WebLoginProvider* provider) {
    // Set before layOut, which leaves the background and strip alone while nothing is shown.
    shown_ = provider != nullptr;
    if (!provider) {
        background_->setGeometry(backgroundFrame_);
        background_->setPixmap(loginImage(QStringLiteral("登录背景透明框"), backgroundFrame_.size()));
        background_->setProperty("imageName", QStringLiteral("登录背景透明框"));
        strip_->setGeometry(stripFrame_);
        caption_->hide();
        label_->hide();
        button_->hide();
        return;
    }
    background_->setProperty("imageName", QStringLiteral("登录背景透明框2"));
    // The round trip through QString yields zero-terminated bytes, which tr needs and a string
    // view does not promise.
    button_->setText(tr(qs(provider->title).toUtf8().constData()));
    label_->setPixmap(webLoginLabelImage(provider->title, QSize(16, 16)));
    label_->setProperty("imageName", qs(provider->title));
    layOut();
    caption_->show();
    button_->show();
    label_->show();
    label_->raise();
}

void WebSignInEntry::setFormBottom(int bottom) {
    formBottom_ = bottom;
    layOut();
}

void WebSignInEntry::layOut() {
    const int width = std::max(140, button_->fontMetrics().horizontalAdvance(button_->text()) + 26 + 12 + 24);
    const int centre = kTallBackground.x() + kTallBackground.width() / 2;
    const int captionY = backgroundFrame_.y() + 368;
    const int buttonY = captionY + 20;
    if (formBottom_ + 4 <= captionY) {
        caption_->setGeometry(centre - 100, captionY, 200, 18);
        button_->setGeometry(centre - width / 2, buttonY, width, 30);
    } else {
        // One row under the form (the captcha row moved it down): the caption, then the button,
        // centred together.
        const int captionWidth = caption_->fontMetrics().horizontalAdvance(caption_->text()) + 4;
        const int left = centre - (captionWidth + 12 + width) / 2;
        const int y = formBottom_ + 4;
        caption_->setGeometry(left, y + 6, captionWidth, 18);
        button_->setGeometry(left + captionWidth + 12, y, width, 30);
    }
    label_->setGeometry(button_->x() + 12, button_->y() + 7, 16, 16);
    if (!shown_) return;
    // The background holds the button with room under it; the strip stands in the middle of what
    // is left below the background, never higher than it stood.
    QRect tall = kTallBackground;
    // QRect::bottom() is y + height - 1, so the tall background normally ends at 562 and grows
    // only once the button's bottom passes 548: a button ending at 560 gives 574.
    tall.setBottom(std::max(tall.bottom(), button_->geometry().bottom() + kBottomPadding));
    if (background_->geometry() != tall) {
        background_->setGeometry(tall);
        background_->setPixmap(loginImage(QStringLiteral("登录背景透明框2"), tall.size()));
    }
    const int room = page_->height() - (tall.bottom() + 1) - stripFrame_.height();
    // For a page 700 high and a strip 40 high under a background ending at 562, room is 97 and the
    // strip moves to 563 + 48 = 611, unless it stood lower at first.
    strip_->move(stripFrame_.x(), std::max(stripFrame_.y(), tall.bottom() + 1 + room / 2));
}

void WebSignInEntry::openWebLogin(const WebLoginProvider& provider, const std::string& loginUrl) {
    if (!opener()) {
        ZLOG(ERROR, "网页登录不可用: 未编入浏览器组件");
        return;
    }
    if (window_) window_->close();
    window_ = opener()(page_->window(), provider, loginUrl);
    if (window_)
        connect(window_, &QObject::destroyed, this, [this, w = window_] {
            // An older window may be destroyed after its successor is stored; comparing with the
            // captured pointer keeps that late signal from clearing the new one.
            if (window_ == w) window_ = nullptr;
        });
}

void WebSignInEntry::showAlertSheet(const std::string& text) {
    pageView_.showAlertSheet(text);
}

void WebSignInEntry::showNoProfilePopover() {
    pageView_.showNoProfilePopover();
}

void WebSignInEntry::showProgress(const std::string& text) {
    pageView_.showProgress(text);
}

bool WebSignInEntry::progressShowing() const {
    return pageView_.progressShowing();
}

}  // namespace zelqa
