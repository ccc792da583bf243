// The home page's drawn images and the icon fetcher.
#include "home/widgets/HomeImages.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPolygonF>
#include <QUrl>

#include <cmath>
#include <iterator>
#include <map>
#include <vector>

#include "core/ModelRecords.h"
#include "core/NetworkManager.h"
#include "platform/MainQueue.h"
#include "ui/Look.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

// Draws the home page's pictures with QPainter and keeps a process-wide cache of icons fetched
// over http(s). homeImage compares the name with its fixed names and treats whatever is left as a
// resource icon. ResourceIcons::icon answers from the cache, or notes the caller as a waiter and
// starts a fetch. The fetched bytes are decoded in the fetch callback, and the result is then
// posted to the main queue, where the cache entry is updated and the waiters run. The cache has no
// lock, so the callback itself must not touch it.
QPainterPath starPath(const QRectF& r) {
    QPainterPath path;
    const QPointF c = r.center();
    const double outer = r.width() / 2, inner = outer * 0.45;
    // Ten corners 36 degrees apart alternate between the two radii, starting straight up because y
    // grows downwards. For a rect 20 wide the tips lie 10 from the centre and the notches 4.5. The
    // height plays no part in the radii.
    for (int i = 0; i < 10; ++i) {
        const double a = -M_PI / 2 + i * M_PI / 5;
        const double rad = i % 2 ? inner : outer;
        const QPointF p(c.x() + rad * std::cos(a), c.y() + rad * std::sin(a));
        if (i == 0)
            path.moveTo(p);
        else
            path.lineTo(p);
    }
    path.closeSubpath();
    return path;
}

void drawArrow(QPainter& p, const QRectF& r, bool left, double alpha) {
    QColor ink = look::textSecondary;
    ink.setAlpha(static_cast<int>(255 * alpha));
    QPen pen(ink, 2);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // x1 is the tip and x0 the open side, so both strokes meet at (x1, centre) and swapping the
    // two turns the arrow round.
    const double x0 = left ? r.right() - 1 : r.left() + 1, x1 = left ? r.left() + 1 : r.right() - 1;
    p.drawLine(QPointF(x0, r.top() + 1), QPointF(x1, r.center().y()));
    p.drawLine(QPointF(x1, r.center().y()), QPointF(x0, r.bottom() - 1));
}

}  // namespace

QPixmap homeImage(const QString& name, QSize size) {
    QPixmap pm(size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts a 1-wide outline on whole pixels: at 18 by 18 the rect runs from
    // 0.5 to 17.5 and the pen stays inside the pixmap.
    const QRectF r(0.5, 0.5, size.width() - 1.0, size.height() - 1.0);
    if (name == "item_bg" || name == "item_bg_sel") {
        const bool sel = name == "item_bg_sel";
        p.setPen(QPen(sel ? look::accentHover : look::border, 1));
        p.setBrush(sel ? look::hoverTint : look::surface);
        p.drawRoundedRect(r, 8, 8);
    } else if (name == "收藏" || name == "未收藏") {
        const QPainterPath star = starPath(r.adjusted(2, 2, -2, -2));
        if (name == "收藏") {
            p.setPen(QPen(look::warning, 1));
            p.setBrush(look::warning);
        } else {
            p.setPen(QPen(look::textMuted, 1.2));
            p.setBrush(Qt::NoBrush);
        }
        p.drawPath(star);
    } else if (name == "新添加") {
        p.setPen(QPen(look::accent, 2, Qt::DashLine));
        p.setBrush(look::page);
        p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 10, 10);
        p.setPen(QPen(look::accent, 3, Qt::SolidLine, Qt::RoundCap));
        const QPointF c = r.center();
        const double arm = size.width() * 0.2;
        p.drawLine(QPointF(c.x() - arm, c.y()), QPointF(c.x() + arm, c.y()));
        p.drawLine(QPointF(c.x(), c.y() - arm), QPointF(c.x(), c.y() + arm));
    } else if (name == "箭头L" || name == "箭头L2" || name == "箭头R" || name == "箭头R2") {
        // The names ending in "2" are the same arrows at half opacity: 255 * 0.5 is cut to an
        // alpha of 127.
        drawArrow(p, r, name.startsWith("箭头L"), name.endsWith("2") ? 0.5 : 1.0);
    } else if (name == "未勾选" || name == "勾选") {
        look::paintTickBox(p, r.adjusted(1, 1, -1, -1), name == "勾选");
    } else if (name == "移除") {
        p.setPen(Qt::NoPen);
        p.setBrush(look::danger);
        p.drawEllipse(r.adjusted(1, 1, -1, -1));
        p.setPen(QPen(look::onAccent, 2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(r.left() + r.width() * 0.3, r.center().y()),
                   QPointF(r.right() - r.width() * 0.3, r.center().y()));
    } else {
        // A resource icon: the default one, or the name's first character on its colour.
        const bool def = name == QString::fromUtf8(kDefaultResourceIcon.data(), kDefaultResourceIcon.size());
        // Every name not matched above lands here, so a misspelt fixed name shows up as a name
        // mark instead of failing.
        if (!def) {
            paintNameMark(p, r, name);
        } else {
            p.setPen(Qt::NoPen);
            p.setBrush(look::accentHover);
            p.drawRoundedRect(r, size.width() * 0.22, size.height() * 0.22);
            // A globe: a circle with a meridian and the equator.
            const QRectF g =
                r.adjusted(r.width() * 0.22, r.height() * 0.22, -r.width() * 0.22, -r.height() * 0.22);
            // The line grows with the icon but is never thinner than 1.5: a size of 32 gives 1.5,
            // a size of 96 gives 4.
            p.setPen(QPen(look::onAccent, std::max(1.5, size.width() / 24.0)));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(g);
            p.drawEllipse(g.adjusted(g.width() * 0.3, 0, -g.width() * 0.3, 0));
            p.drawLine(QPointF(g.left(), g.center().y()), QPointF(g.right(), g.center().y()));
        }
    }
    return pm;
}

// ---- Icons served from addresses

namespace {

struct IconEntry {
    QImage image;
    bool pending = false;
    bool failed = false;  // no usable icon at this address: not asked for again
    // A QPointer turns null when its object is destroyed, which is how a waiter whose widget has
    // gone is skipped.
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waiters;
};

// Icons are fetched a few at a time, however many resources name one; at exit the ones still
// waiting are not fetched any more.
NetworkManager& iconFetches() {
    struct Fetches {
        NetworkManager manager{std::chrono::seconds(5), 4};
        // The destructor's body runs before the member is destroyed, so the manager is still whole
        // when its queue is dropped.
        ~Fetches() { manager.dropWaiting(); }
    };
    static Fetches fetches;
    return fetches.manager;
}

// Touched on the GUI thread only.
std::map<QString, IconEntry>& iconCache() {
    static std::map<QString, IconEntry> cache;
    return cache;
}

}  // namespace

QImage ResourceIcons::decode(const QByteArray& bytes) {
    if (bytes.isEmpty() || bytes.size() > kMaxIconBytes) return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // A format that cannot report its size before decoding gives an invalid size and is refused as
    // well.
    const QSize size = reader.size();
    // The declared size is checked before any pixel is decoded.
    if (!size.isValid() || size.width() > kMaxIconSide || size.height() > kMaxIconSide) return {};
    QImage image = reader.read();
    // The decoded image is measured again, since its size need not be the declared one.
    if (image.isNull() || image.width() > kMaxIconSide || image.height() > kMaxIconSide) return {};
    // What is cached fits in 96 by 96 with its proportions kept: 200 by 100 becomes 96 by 48.
    return image.scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QPixmap ResourceIcons::icon(const QString& address, QSize size, QObject* context,
                            std::function<void()> ready) {
    const QUrl url(address);
    const QString scheme = url.scheme().toLower();
    // Refused before the cache is touched, so such an address leaves no entry behind.
    if (!url.isValid() || (scheme != "http" && scheme != "https")) return {};
    IconEntry& entry = iconCache()[address];
    if (!entry.image.isNull())
        return QPixmap::fromImage(entry.image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    if (entry.failed) return {};
    // Each call made before the answer adds its own waiter, also while a fetch is already running;
    // three calls bring three callbacks.
    if (ready) entry.waiters.emplace_back(QPointer<QObject>(context), std::move(ready));
    if (entry.pending) return {};
    entry.pending = true;
    iconFetches().requestText(
        address.toStdString(),
        [address](std::optional<std::string> body) {
            QImage image;
            if (body) image = decode(QByteArray::fromStdString(*body));
            // The entry is looked up again by address on the main queue, and the image travels by
            // value.
            MainQueue::shared().post([address, image] {
                IconEntry& e = iconCache()[address];
                e.pending = false;
                e.image = image;
                e.failed = image.isNull();
                // The list is moved out and the image stored before any waiter runs, so a waiter
                // may call icon() for the same address again: it gets the image at once and does
                // not alter the list being walked.
                auto waiters = std::move(e.waiters);
                e.waiters.clear();
                if (image.isNull()) return;  // no icon: the tile keeps the drawn one
                for (auto& [ctx, fn] : waiters)
                    if (ctx) fn();
            });
        },
        kMaxIconBytes);
    return {};
}

}  // namespace zelqa
