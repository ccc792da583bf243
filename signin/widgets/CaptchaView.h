// The captcha picture of the sign-in page: the controller's captcha text drawn with a jitter of
// place, size and colour over a light background with noise lines, new at every redraw. A click
// asks for a new captcha. The random source can be replaced, so a seeded drawing can be checked.
#pragma once

#include <QColor>
#include <QFont>
#include <QLineF>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

namespace zelqa {

// A source of unsigned 32-bit random numbers.
using CaptchaRandom = std::function<std::uint32_t()>;
CaptchaRandom systemCaptchaRandom();

// Red, green and blue each 192 + (random AND 63) of 255: always light.
QColor randomLightColor(const CaptchaRandom& random);

struct CaptchaGlyph {
    QString text;
    QFont font;
    QColor colour;
    QRectF box;  // where the glyph is drawn, its advance wide and its line high
};

struct CaptchaDrawing {
    QColor background;
    std::vector<CaptchaGlyph> glyphs;
    std::vector<std::pair<QLineF, QColor>> lines;
    qreal lineWidth = 1.0;
};

// The drawing of `text` ("0000" when empty) over a `size` view. Each glyph lies in its share of the
// width, moved by up to the room its share leaves; a text too long for the width, or a view lower
// than a letter, draws smaller letters, and no glyph ever leaves the view.
CaptchaDrawing captchaDrawing(QSizeF size, const QString& text, const QFont& family,
                              const CaptchaRandom& random);

class CaptchaView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kLineCount = 6;
    static constexpr qreal kLineWidth = 1.0;

    explicit CaptchaView(QWidget* parent = nullptr);

    void setChangeString(const QString& text);
    QString changeString() const { return changeString_; }
    void setRandom(CaptchaRandom random);
    // What the last paint drew.
    const CaptchaDrawing& lastDrawing() const { return last_; }

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString changeString_ = QStringLiteral("0000");
    CaptchaRandom random_;
    CaptchaDrawing last_;
};

}  // namespace zelqa
