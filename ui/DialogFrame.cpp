#include "ui/DialogFrame.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/Look.h"
#include "ui/ShownText.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

constexpr int kNarrowest = 240;
constexpr int kBadge = 18;
constexpr int kButtonMinWidth = 80;
// Below the window's top edge: the dialog drops from the title bar as a sheet would.
constexpr int kTopGap = 24;
constexpr int kFieldGap = 10;

QPixmap badge(DialogMark mark) {
    QPixmap pixmap(kBadge * 2, kBadge * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(mark == DialogMark::failure ? look::danger : look::warning);
    p.drawEllipse(QRectF(0.5, 0.5, kBadge - 1.0, kBadge - 1.0));
    QFont f = designFont(13, true);
    p.setFont(f);
    p.setPen(look::onAccent);
    p.drawText(QRectF(0, 0, kBadge, kBadge), Qt::AlignCenter, QStringLiteral("!"));
    return pixmap;
}

// A short text keeps its one line; a long one gets wide lines rather than a narrow column.
int textWidth(const QFontMetrics& metrics, const QString& text, int maxWidth) {
    int longest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        longest = std::max(longest, metrics.horizontalAdvance(line.trimmed()));
    return std::clamp(longest + 2, std::min(kNarrowest, maxWidth), maxWidth);
}

QLabel* wrappedLabel(QWidget* parent, const char* name, const QString& text, int fontPixels, int maxWidth) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setFont(designFont(fontPixels));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    label->setFixedWidth(textWidth(label->fontMetrics(), text, maxWidth));
    return label;
}

}  // namespace

QString dialogStyleSheet() {
    using look::css;
    const QString r = QString::number(look::kButtonRadius);
    return QStringLiteral(
               "QLabel#dialogTitle{color:%1}"
               "QLabel#dialogText{color:%2}"
               "QLabel#dialogDetails{color:%3}"
               "QPushButton[dialogRole=\"default\"]{border:none;border-radius:%4px;color:%5;background:%6;"
               "padding:0 14px}"
               "QPushButton[dialogRole=\"default\"]:hover{background:%7}"
               "QPushButton[dialogRole=\"default\"]:pressed{background:%8}"
               "QPushButton[dialogRole=\"default\"]:focus{border:2px solid %9}"
               "QPushButton[dialogRole=\"other\"]{border:1px solid %10;border-radius:%4px;color:%11;"
               "background:%12;padding:0 14px}"
               "QPushButton[dialogRole=\"other\"]:hover{background:%13}"
               "QPushButton[dialogRole=\"other\"]:focus{border:2px solid %9}")
        .arg(css(look::text), css(look::textSecondary), css(look::textMuted), r, css(look::onAccent),
             css(look::accent), css(look::accentHover), css(look::accentPressed), css(look::focusRing))
        .arg(css(look::borderStrong), css(look::text), css(look::surface), css(look::surfaceMuted));
}

DialogFrame::DialogFrame(QWidget* parent, const QString& title, DialogMark mark) : QDialog(parent) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(title);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, look::surface);
    setPalette(p);
    setStyleSheet(dialogStyleSheet());

    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(kMargin, kMargin - 4, kMargin, kMargin - 6);
    column_->setSpacing(10);
    column_->setSizeConstraint(QLayout::SetFixedSize);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    if (mark != DialogMark::none) {
        auto* markView = new QLabel(this);
        markView->setObjectName("dialogMark");
        markView->setPixmap(badge(mark));
        markView->setFixedSize(kBadge, kBadge);
        titleRow->addWidget(markView, 0, Qt::AlignVCenter);
    }
    titleLabel_ = new QLabel(title, this);
    titleLabel_->setObjectName("dialogTitle");
    titleLabel_->setFont(designFont(look::kLargeTitleFontPixels, true));
    titleLabel_->setTextFormat(Qt::PlainText);
    titleRow->addWidget(titleLabel_, 1);
    column_->addLayout(titleRow);

    body_ = new QVBoxLayout;
    body_->setSpacing(8);
    column_->addLayout(body_);

    buttons_ = new QHBoxLayout;
    buttons_->setSpacing(10);
    buttons_->addStretch(1);
    column_->addSpacing(6);
    column_->addLayout(buttons_);
}

QLabel* DialogFrame::addText(const QString& text, int maxWidth) {
    QLabel* label =
        wrappedLabel(this, "dialogText", withoutBidiControls(text), look::kBodyFontPixels, maxWidth);
    body_->addWidget(label);
    return label;
}

QLabel* DialogFrame::addDetails(const QString& text, int maxWidth) {
    QLabel* label =
        wrappedLabel(this, "dialogDetails", withoutBidiControls(text), look::kSmallFontPixels, maxWidth);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body_->addWidget(label);
    return label;
}

QPushButton* DialogFrame::addButton(const QString& title, const char* objectName) {
    auto* button = new QPushButton(title, this);
    if (objectName) button->setObjectName(objectName);
    const bool first = buttonCount_++ == 0;
    button->setProperty("dialogRole", first ? "default" : "other");
    button->setFont(designFont(look::kBodyFontPixels));
    button->setMinimumSize(std::max(kButtonMinWidth, button->fontMetrics().horizontalAdvance(title) + 32),
                           look::kButtonHeight);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(first);
    button->setDefault(first);
    // From the right: the first button at the right end, each later one to the left of the last.
    buttons_->insertWidget(1, button);
    return button;
}

void DialogFrame::placeOver(QWidget* over, QWidget* keepVisible) {
    if (!over) return;
    adjustSize();
    QWidget* window = over->window();
    const QPoint origin = window->mapToGlobal(QPoint(0, 0));
    QRect frame(QPoint(origin.x() + (window->width() - width()) / 2, origin.y() + kTopGap), size());
    if (keepVisible && keepVisible->isVisible()) {
        const QRect field(keepVisible->mapToGlobal(QPoint(0, 0)), keepVisible->size());
        if (frame.intersects(field)) frame.moveTop(field.bottom() + kFieldGap);
    }
    move(frame.topLeft());
}

}  // namespace zelqa
