/*
 * Shows the QR sign-in tab and paints its pictures, while the logic object it owns decides what
 * appears. The constructor builds the views first and then hands itself to the logic as its view;
 * from then on the logic drives the picture, cover, glow and progress overlay through the
 * overrides. Control goes the other way when the cover is clicked, which asks the logic to renew,
 * and when the page calls enter or leave on the logic as the tab is switched. The page also uses
 * the image painter for its own corner button.
 */
#include "signin/widgets/QrLoginTab.h"

#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include <utility>

#include "ui/KProgressHUD.h"
#include "ui/Look.h"
#include "ui/QrCodeTool.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

// The tab's frames, relative to the tab (it lies below the form's title row).
constexpr QRect kCode{(400 - QrLoginTab::kCodeSize) / 2, 12, QrLoginTab::kCodeSize, QrLoginTab::kCodeSize};
// These three frames are measured inside the cover, whose children they place, not from the tab.
// Each is centred across its 160 pixels: 55 + 50 + 55, 60 + 40 + 60 and 20 + 120 + 20.
constexpr QRect kSuccess{55, 55, 50, 50};
constexpr QRect kFail{60, 42, 40, 40};
constexpr QRect kFailLabel{20, 90, 120, 30};
// The hint starts 26 pixels below the code: 12 + 160 + 26 = 198.
constexpr int kNoteY = kCode.y() + QrLoginTab::kCodeSize + 26;

// The image is painted at exactly the frame's size, so the label neither scales nor crops it. The
// label ignores the mouse so that a click on a picture reaches the cover button it lies on.
QLabel* picture(QWidget* parent, const char* name, const QString& image, QRect frame) {
    auto* view = new QLabel(parent);
    view->setObjectName(name);
    view->setGeometry(frame);
    view->setPixmap(qrTabImage(image, frame.size()));
    view->setProperty("imageName", image);
    view->setAttribute(Qt::WA_TransparentForMouseEvents);
    return view;
}

}  // namespace

// The pixmap starts transparent, and a name that matches no branch leaves it so. Shapes are mostly
// fractions of the size, which keeps their proportions when the caller changes it.
QPixmap qrTabImage(const QString& name, QSize size) {
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF all(0, 0, size.width(), size.height());
    if (name == QLatin1String("erweima")) {
        // The placeholder: three finder squares and a quiet pattern, in grey on white.
        p.fillRect(all, look::surface);
        // The placeholder is a grid of 25 cells with two cells left free on each side. At 160
        // pixels a cell is 6.4 pixels wide.
        const qreal unit = size.width() / 25.0;
        p.setPen(Qt::NoPen);
        p.setBrush(look::borderStrong);
        const QPointF finders[] = {{2, 2}, {16, 2}, {2, 16}};
        for (const QPointF& f : finders) {
            // QPainterPath fills by the odd-even rule unless told otherwise, so the inner 5 by 5
            // square is cut out of the 7 by 7 one and leaves a ring one cell thick. The 3 by 3
            // square then goes in the middle.
            QPainterPath ring;
            ring.addRect(QRectF(f * unit, QSizeF(7, 7) * unit));
            ring.addRect(QRectF((f + QPointF(1, 1)) * unit, QSizeF(5, 5) * unit));
            p.drawPath(ring);
            p.drawRect(QRectF((f + QPointF(2, 2)) * unit, QSizeF(3, 3) * unit));
        }
        for (int y = 2; y < 23; ++y)
            for (int x = 2; x < 23; ++x) {
                // The three corner blocks include one free cell beside each finder square, such as
                // column 9 next to columns 2 to 8. Elsewhere fixed arithmetic picks the dark
                // cells, so the pattern is the same every time: cell (10, 5) gives 70 + 65 + 50 =
                // 185, a multiple of 5, and is painted.
                const bool finder = (x < 10 && y < 10) || (x > 14 && y < 10) || (x < 10 && y > 14);
                if (!finder && ((x * 7 + y * 13 + x * y) % 5 == 0))
                    p.drawRect(QRectF(x * unit, y * unit, unit, unit));
            }
    } else if (name == QLatin1String("sqblack")) {
        // Not fully opaque, so a trace of the code still shows through the cover.
        p.fillRect(all, look::withAlpha(look::ink, 0.85));
    } else if (name == QStringLiteral("二维码扫码成功")) {
        p.setPen(Qt::NoPen);
        p.setBrush(look::success);
        p.drawEllipse(all.adjusted(1, 1, -1, -1));
        p.setPen(QPen(look::onAccent, size.width() / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath tick;
        tick.moveTo(all.width() * 0.27, all.height() * 0.52);
        tick.lineTo(all.width() * 0.44, all.height() * 0.68);
        tick.lineTo(all.width() * 0.74, all.height() * 0.34);
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    } else if (name == QStringLiteral("二维码刷新")) {
        // A circular arrow.
        const qreal w = size.width() / 10.0;
        // The inset leaves room for the stroke. At 40 pixels w is 4, the ring runs from 4 to 36
        // and the stroke's outer edge lies 2 pixels from the border.
        const QRectF ring = all.adjusted(w, w, -w, -w);
        p.setPen(QPen(look::onAccent, w, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. The
        // arc starts at 60 degrees and ends at 350, leaving a gap of 70 degrees.
        p.drawArc(ring, 60 * 16, 290 * 16);
        QPainterPath head;
        // The head sits where the arc starts, at 60 degrees: half a radius right of the centre
        // (cos 60 = 0.5) and about 0.07 of the height below the ring's top. Changing the start
        // angle means moving this point too.
        const QPointF tip(ring.center().x() + ring.width() / 2 * 0.5, ring.top() + ring.height() * 0.07);
        head.moveTo(tip + QPointF(-w * 1.6, -w * 1.4));
        head.lineTo(tip + QPointF(w * 1.2, -w * 0.2));
        head.lineTo(tip + QPointF(-w * 1.0, w * 1.6));
        head.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(look::onAccent);
        p.drawPath(head);
    } else if (name == QLatin1String("TAB") || name == QStringLiteral("TAB 拷贝")) {
        // The tab corner: a folded triangle with the other tab's mark, a code (to the QR tab) or
        // a screen (back to the password tab).
        QPainterPath corner;
        // The triangle covers the upper right half; the lower left half stays transparent, so the
        // corner looks folded.
        corner.moveTo(0, 0);
        corner.lineTo(all.width(), 0);
        corner.lineTo(all.width(), all.height());
        corner.closeSubpath();
        p.fillPath(corner, look::onAccentFill);
        const QRectF mark(all.width() * 0.5, all.height() * 0.1, all.width() * 0.4, all.height() * 0.4);
        p.setPen(QPen(look::onAccent, 1.6));
        p.setBrush(Qt::NoBrush);
        if (name == QLatin1String("TAB")) {
            // Three squares of 0.42 of the mark leave a narrow gap between them. At 44 pixels the
            // mark is 17.6 wide and s about 7.4, with 2.8 between neighbours. The smaller solid
            // square takes the fourth corner.
            const qreal s = mark.width() * 0.42;
            p.drawRect(QRectF(mark.topLeft(), QSizeF(s, s)));
            p.drawRect(QRectF(mark.topRight() - QPointF(s, 0), QSizeF(s, s)));
            p.drawRect(QRectF(mark.bottomLeft() - QPointF(0, s), QSizeF(s, s)));
            p.fillRect(QRectF(mark.bottomRight() - QPointF(s * 0.7, s * 0.7), QSizeF(s * 0.7, s * 0.7)),
                       look::onAccent);
        } else {
            // The screen takes the upper 72 percent of the mark; the rest holds its stand and
            // foot.
            const QRectF screen(mark.left(), mark.top(), mark.width(), mark.height() * 0.72);
            p.drawRoundedRect(screen, 2, 2);
            p.drawLine(QPointF(mark.center().x(), screen.bottom()),
                       QPointF(mark.center().x(), mark.bottom()));
            p.drawLine(QPointF(mark.left() + mark.width() * 0.25, mark.bottom()),
                       QPointF(mark.right() - mark.width() * 0.25, mark.bottom()));
        }
    }
    return pixmap;
}

QrLoginTab::QrLoginTab(QrLoginSession session, std::function<void(bool)> signInWanted, QWidget* progressOver,
                       QWidget* parent)
    : QWidget(parent), progressOver_(progressOver) {
    setObjectName("qrLoginTab");
    // The size is set before the layout below, which centres the hint by width().
    resize(400, kNoteY + 30);

    qrCodeImageView_ = picture(this, "qrCodeImageView", QStringLiteral("erweima"), kCode);
    look::apply(qrCodeImageView_, look::Kind::plainSurface);
    glow_ = new QGraphicsDropShadowEffect(qrCodeImageView_);
    glow_->setOffset(0, 0);
    glow_->setBlurRadius(20);
    glow_->setColor(look::onAccentLine);
    // The view takes ownership of the effect; glow_ is kept only to switch it on and off.
    qrCodeImageView_->setGraphicsEffect(glow_);

    // The cover over the code: dark, with the success icon or the refresh icon and its label.
    cover_button_ = new QPushButton(this);
    cover_button_->setObjectName("getNewQrCodeButton");
    cover_button_->setGeometry(kCode);
    cover_button_->setCursor(Qt::PointingHandCursor);
    cover_button_->setFocusPolicy(Qt::NoFocus);
    look::apply(cover_button_, look::Kind::bareButton);
    // The dark sheet is made first because later siblings are stacked above earlier ones; created
    // after the icons, it would hide them.
    picture(cover_button_, "sqblack", QStringLiteral("sqblack"), QRect(QPoint(0, 0), kCode.size()));
    success_ = picture(cover_button_, "QrCodeButtonSuccess", QStringLiteral("二维码扫码成功"), kSuccess);
    fail_ = picture(cover_button_, "QrCodeButtonfail", QStringLiteral("二维码刷新"), kFail);
    failLabel_ = new QLabel(tr("刷新二维码"), cover_button_);
    failLabel_->setObjectName("QrCodeButtonfaillabel");
    failLabel_->setFont(designFont(look::kBodyFontPixels));
    failLabel_->setAlignment(Qt::AlignCenter);
    look::apply(failLabel_, look::Kind::onAccentText);
    failLabel_->setGeometry(kFailLabel);
    failLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    cover_button_->hide();

    // The hint below the code: a phone mark and the text, centred together.
    sqNote_ = new QLabel(tr("请使用手机App扫描二维码登录"), this);
    sqNote_->setObjectName("sqNote");
    sqNote_->setFont(designFont(look::kBodyFontPixels));
    look::apply(sqNote_, look::Kind::onAccentText);
    // A few spare pixels keep the last character from being clipped.
    const int noteWidth = QFontMetrics(sqNote_->font()).horizontalAdvance(sqNote_->text()) + 4;
    sqNoteImage_ = new QLabel(this);
    sqNoteImage_->setObjectName("sqNoteImage");
    QPixmap phone(14, 20);
    phone.fill(Qt::transparent);
    {
        // The block ends the painter before the pixmap is handed to the label.
        QPainter p(&phone);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(look::onAccent, 1.4));
        p.drawRoundedRect(QRectF(1, 1, 12, 18), 2.5, 2.5);
        p.drawLine(QPointF(5, 16), QPointF(9, 16));
    }
    sqNoteImage_->setPixmap(phone);
    // The 20 pixels are the 14 pixel phone mark and a gap of 6. For a text width of 200 the mark
    // starts at 90 and the text at 110, ending at 310, which leaves 90 on both sides.
    const int left = (width() - noteWidth - 20) / 2;
    sqNoteImage_->setGeometry(left, kNoteY + 2, 14, 20);
    sqNote_->setGeometry(left + 20, kNoteY, noteWidth, 24);

    logic_ = std::make_unique<QrLoginLogic>(*this, std::move(session), std::move(signInWanted));
    // The pictures let the mouse through, so a click anywhere on the cover arrives here, whichever
    // look it has; the logic decides what follows.
    connect(cover_button_, &QPushButton::clicked, this, [this] { logic_->renew(); });
}

// The child views are deleted by the QWidget base after this body has run, so they still exist if
// the logic calls back while it is being destroyed.
QrLoginTab::~QrLoginTab() {
    // The logic goes first: nothing it still does may reach views being torn down.
    logic_.reset();
}

QImage QrLoginTab::codeImage() const {
    return qrCodeImageView_->pixmap().toImage();
}

// No token and an empty token are different: without one the placeholder returns, while an empty
// one counts as a token and gives a blank square.
void QrLoginTab::showCode(const std::optional<std::string>& token) {
    if (!token) {
        qrCodeImageView_->setPixmap(qrTabImage(QStringLiteral("erweima"), kCode.size()));
        qrCodeImageView_->setProperty("imageName", QStringLiteral("erweima"));
        return;
    }
    // Drawn at the view's own size, so no module is scaled; an empty token has no symbol and
    // shows an empty white square.
    QImage code = QrCodeTool::makeQrImage(QString::fromStdString(*token), kCodeSize);
    // A null image would leave the view without a picture, so a plain one of the same size stands
    // in.
    if (code.isNull()) {
        code = QImage(kCode.size(), QImage::Format_RGB32);
        code.fill(look::surface);
    }
    qrCodeImageView_->setPixmap(QPixmap::fromImage(code));
    qrCodeImageView_->setProperty("imageName", QStringLiteral("token"));
}

void QrLoginTab::showCover(QrCover cover) {
    cover_ = cover;
    cover_button_->setProperty("look", cover == QrCover::scanned   ? QStringLiteral("scanned")
                                       : cover == QrCover::refresh ? QStringLiteral("refresh")
                                                                   : QString());
    // The cover's pictures first: once it shows, it shows the whole look.
    success_->setVisible(cover == QrCover::scanned);
    fail_->setVisible(cover == QrCover::refresh);
    failLabel_->setVisible(cover == QrCover::refresh);
    cover_button_->setVisible(cover != QrCover::none);
    // Raised each time, so the cover stays above its siblings in the tab.
    cover_button_->raise();
}

void QrLoginTab::setGlow(bool on) {
    glow_->setEnabled(on);
}

// The overlay is shown and dismissed through static calls, so the tab keeps no handle to it. It
// covers the widget given at construction, not just this tab.
void QrLoginTab::showProgress(const std::string& text) {
    KProgressHUD::showHud(QString::fromStdString(text), progressOver_);
}

void QrLoginTab::dismissProgress() {
    KProgressHUD::dismissHud();
}

}  // namespace zelqa
