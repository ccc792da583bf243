// The drawn captcha with a seeded random source (every glyph inside the view, whatever the text's
// length or the view's size) and the QR maker read back by a real decoder.
#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>

#include <random>

#include "signin/widgets/CaptchaView.h"
#include "tests/support/TempDir.h"
#include "tests/support/gui/GuiTest.h"
#include "ui/QrCodeTool.h"
#include "ui/WindowTools.h"

using namespace zelqa;

namespace {

// The engine sits behind a shared pointer, so copies of the returned callable continue one
// sequence instead of each restarting it. Every call to seeded starts afresh, and the standard
// fixes the output of mt19937, so a seed gives the same numbers everywhere.
CaptchaRandom seeded(std::uint32_t seed) {
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine] { return static_cast<std::uint32_t>((*engine)()); };
}

// All three channels must reach 192: (192, 255, 200) is light, (255, 255, 191) is not.
bool light(const QColor& c) {
    return c.red() >= 192 && c.green() >= 192 && c.blue() >= 192;
}

// Goes through a PNG file because the decoder is a separate program, zbarimg. A failure comes back
// as a bracketed text that equals no expected content, so the failed comparison names the step. A
// program that cannot be started also ends in the "did not finish" text.
std::string captchaDecode(const QImage& image) {
    zelqa::test::TempDir dir("zelqa-qr");
    const QString file = QString::fromStdString((dir.path() / "qr.png").string());
    if (!image.save(file)) return "(not saved)";
    QProcess zbar;
    zbar.start("zbarimg", {"--raw", "-q", file});
    if (!zbar.waitForFinished(10000)) return "(zbarimg did not finish)";
    return zbar.readAllStandardOutput().toStdString();
}

}  // namespace

TEST(CaptchaDrawing, EveryGlyphStaysInsideTheViewForTextsUpToTwelveCharacters) {
    // Wide letters and full-width Chinese characters press hardest against the view's edges. Each
    // is a single UTF-16 unit, so picking by index never splits one.
    const QString alphabet = QStringLiteral("WMmw8SQ@验证码Ab");
    const QSizeF sizes[] = {{80, 28}, {40, 20}, {200, 60}};
    for (const QSizeF size : sizes) {
        for (int length = 0; length <= 12; ++length) {
            for (std::uint32_t seed = 1; seed <= 20; ++seed) {
                // Lengths stay below 97, so every pair of seed and length gets its own number:
                // seed 1 gives 97 to 109, seed 2 starts at 194. The same generator picks the text
                // and then goes on into the drawing.
                auto random = seeded(seed * 97 + static_cast<std::uint32_t>(length));
                QString text;
                for (int i = 0; i < length; ++i)
                    text += alphabet.at(static_cast<int>(random() % alphabet.size()));
                SCOPED_TRACE(text.toStdString() + " in " + std::to_string(size.width()) + "x" +
                             std::to_string(size.height()) + " seed " + std::to_string(seed));
                const CaptchaDrawing d = captchaDrawing(size, text, designFont(20), random);
                // Length 0 still expects four glyphs, because an empty text is drawn as four
                // zeros.
                ASSERT_EQ(d.glyphs.size(), static_cast<std::size_t>(length == 0 ? 4 : length));
                const QRectF view(QPointF(0, 0), size);
                for (const auto& g : d.glyphs) {
                    EXPECT_TRUE(view.contains(g.box))
                        << g.text.toStdString() << " at " << g.box.x() << "," << g.box.y() << " "
                        << g.box.width() << "x" << g.box.height();
                    // Red alone is enough: below 192 the colour cannot count as light, so a glyph
                    // never shares the range of the background and lines.
                    EXPECT_LT(g.colour.red(), 192);
                }
                EXPECT_TRUE(light(d.background));
                ASSERT_EQ(d.lines.size(), 6u);
                for (const auto& [line, colour] : d.lines) {
                    // With both ends inside the rectangle, the whole straight line is inside.
                    EXPECT_TRUE(view.contains(line.p1()) && view.contains(line.p2()));
                    EXPECT_TRUE(light(colour));
                }
            }
        }
    }
}

TEST(CaptchaDrawing, FourCharactersTakeAQuarterEachAtEighteenToTwentyTwo) {
    const QFont family = designFont(20);
    for (std::uint32_t seed = 1; seed <= 30; ++seed) {
        const CaptchaDrawing d = captchaDrawing(QSizeF(80, 28), QStringLiteral("x7k2"), family, seeded(seed));
        ASSERT_EQ(d.glyphs.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            // The view is 80 wide, so each of the four characters has 20: the third must start at
            // 40 or later and before 60.
            EXPECT_GE(d.glyphs[i].box.x(), 20.0 * i);
            EXPECT_LT(d.glyphs[i].box.x(), 20.0 * (i + 1));
            EXPECT_EQ(d.glyphs[i].text, QString(QStringLiteral("x7k2").at(static_cast<int>(i))));
        }
        EXPECT_DOUBLE_EQ(d.lineWidth, 1.0);
    }
    // An empty text draws "0000"; the same seed draws the same picture; an empty view draws too.
    const CaptchaDrawing zeros = captchaDrawing(QSizeF(80, 28), QString(), family, seeded(5));
    ASSERT_EQ(zeros.glyphs.size(), 4u);
    EXPECT_EQ(zeros.glyphs[2].text, "0");
    // Each drawing gets a fresh generator; a shared one would have moved on after the first
    // picture and the boxes would differ.
    EXPECT_EQ(captchaDrawing(QSizeF(80, 28), "ab", family, seeded(9)).glyphs[1].box,
              captchaDrawing(QSizeF(80, 28), "ab", family, seeded(9)).glyphs[1].box);
    EXPECT_EQ(captchaDrawing(QSizeF(0, 0), "abcd", family, seeded(3)).glyphs.size(), 4u);
    // Font sizes stay in 18..22 where the text fits.
    const CaptchaDrawing wide = captchaDrawing(QSizeF(200, 60), "ab", family, seeded(11));
    // Two characters in a width of 200 have 100 each, so nothing forces the size below its normal
    // range.
    for (const auto& g : wide.glyphs) {
        EXPECT_GE(g.font.pixelSize(), 18);
        EXPECT_LE(g.font.pixelSize(), 22);
    }
}

TEST(QrCodeTool, TheImageReadsBackAsItsTextAndNothingFitsNoImage) {
    const std::string key = "otpauth://totp/Testbed:alice?secret=JBFHX9CSUMMI2IFV&issuer=Testbed";
    const QImage qr = QrCodeTool::makeQrImage(QString::fromStdString(key), 200);
    ASSERT_FALSE(qr.isNull());
    EXPECT_EQ(qr.size(), QSize(200, 200));
    EXPECT_EQ(qr.pixelColor(2, 2), QColor(Qt::white)) << "the quiet zone is light";
    // zbarimg ends each symbol it prints with a newline, hence the one added here.
    EXPECT_EQ(captchaDecode(qr), key + "\n");
    EXPECT_EQ(captchaDecode(QrCodeTool::makeQrImage(QStringLiteral("二维码 abc"), 200)), "二维码 abc\n");
    // Nothing to encode, no size to draw at and too much text all end in a null image, which
    // callers can test for. Lowercase letters take a byte each, so the last case asks for 2000
    // bytes, and a QR symbol's capacity depends on its error correction level.
    EXPECT_TRUE(QrCodeTool::makeQrImage(QString(), 200).isNull());
    EXPECT_TRUE(QrCodeTool::makeQrImage(QStringLiteral("abc"), 0).isNull());
    EXPECT_TRUE(QrCodeTool::makeQrImage(QString(2000, QLatin1Char('x')), 200).isNull())
        << "beyond one symbol";
}
