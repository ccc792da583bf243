#include "signin/widgets/CaptchaView.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <random>

namespace zelqa {

namespace {

constexpr int kMeasureSize = 20;  // the letter "S" at this size gives the room each glyph takes
constexpr int kSmallestSize = 18;
constexpr int kSizeSpread = 5;  // 18 to 22

// A bound for `random mod bound`: at least 1, so that neither a long text nor a low view
// divides by zero or wraps around.
std::uint32_t jitterBound(qreal room) {
    return room < 1.0 ? 1u : static_cast<std::uint32_t>(std::min<qreal>(room, 4.0e9));
}

QFont sized(const QFont& family, int pixels) {
    QFont f = family;
    // Sizes are in pixels, as the design's points are on a screen of scale 1.
    f.setPixelSize(std::max(1, pixels));
    return f;
}

}  // namespace

CaptchaRandom systemCaptchaRandom() {
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    return [engine] { return static_cast<std::uint32_t>((*engine)()); };
}

QColor randomLightColor(const CaptchaRandom& random) {
    const int r = 192 + static_cast<int>(random() & 63u);
    const int g = 192 + static_cast<int>(random() & 63u);
    const int b = 192 + static_cast<int>(random() & 63u);
    return QColor(r, g, b);
}

CaptchaDrawing captchaDrawing(QSizeF size, const QString& textIn, const QFont& family,
                              const CaptchaRandom& random) {
    CaptchaDrawing d;
    d.background = randomLightColor(random);
    const QString text = textIn.isEmpty() ? QStringLiteral("0000") : textIn;
    const qreal w = std::max<qreal>(size.width(), 0.0);
    const qreal h = std::max<qreal>(size.height(), 0.0);

    std::vector<QString> chars;
    for (int i = 0; i < text.size(); ++i) {
        // A surrogate pair is one character.
        const int len = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        chars.push_back(text.mid(i, len));
        i += len - 1;
    }
    const qreal n = static_cast<qreal>(chars.size());
    const QFontMetricsF measure(sized(family, kMeasureSize));
    const qreal sw = measure.horizontalAdvance(QLatin1Char('S'));
    const qreal sh = measure.height();
    const qreal cell = w / n;
    // Letters shrink when their share of the width or the height is too small for them.
    const qreal scale = std::min({1.0, sw > 0 ? cell / sw : 1.0, sh > 0 ? h / sh : 1.0});
    const std::uint32_t bx = jitterBound(cell - sw * scale);
    const std::uint32_t by = jitterBound(h - sh * scale);

    for (std::size_t i = 0; i < chars.size(); ++i) {
        const qreal x0 = cell * static_cast<qreal>(i) + static_cast<qreal>(random() % bx);
        const qreal y0 = static_cast<qreal>(random() % by);
        int pixels =
            static_cast<int>(std::lround((kSmallestSize + static_cast<int>(random() % kSizeSpread)) * scale));
        QFont font = sized(family, pixels);
        QSizeF box(QFontMetricsF(font).horizontalAdvance(chars[i]), QFontMetricsF(font).height());
        while ((box.width() > w || box.height() > h) && pixels > 1) {
            font = sized(family, --pixels);
            box = QSizeF(QFontMetricsF(font).horizontalAdvance(chars[i]), QFontMetricsF(font).height());
        }
        const qreal x = std::max<qreal>(0.0, std::min(x0, w - box.width()));
        const qreal y = std::max<qreal>(0.0, std::min(y0, h - box.height()));
        const int red = static_cast<int>(random() % 192), green = static_cast<int>(random() % 192),
                  blue = static_cast<int>(random() % 192);
        d.glyphs.push_back({chars[i], font, QColor(red, green, blue), QRectF(QPointF(x, y), box)});
    }

    const std::uint32_t lw = jitterBound(w), lh = jitterBound(h);
    for (int i = 0; i < CaptchaView::kLineCount; ++i) {
        const QColor colour = randomLightColor(random);
        const QPointF from(random() % lw, random() % lh);
        const QPointF to(random() % lw, random() % lh);
        d.lines.emplace_back(QLineF(from, to), colour);
    }
    d.lineWidth = CaptchaView::kLineWidth;
    return d;
}

CaptchaView::CaptchaView(QWidget* parent) : QWidget(parent), random_(systemCaptchaRandom()) {
    setObjectName("captchaView");
    setCursor(Qt::PointingHandCursor);
    setToolTip(tr("看不清？换一张"));
}

void CaptchaView::setChangeString(const QString& text) {
    changeString_ = text;
    update();
}

void CaptchaView::setRandom(CaptchaRandom random) {
    random_ = std::move(random);
    update();
}

void CaptchaView::paintEvent(QPaintEvent*) {
    last_ = captchaDrawing(size(), changeString_, font(), random_);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.fillRect(rect(), last_.background);
    for (const auto& g : last_.glyphs) {
        p.setFont(g.font);
        p.setPen(g.colour);
        p.drawText(g.box, Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, g.text);
    }
    for (const auto& [line, colour] : last_.lines) {
        p.setPen(QPen(colour, last_.lineWidth));
        p.drawLine(line);
    }
}

void CaptchaView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) emit clicked();
    event->accept();
}

}  // namespace zelqa
