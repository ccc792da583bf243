#include "ui/AccessPolicyViewController.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/Look.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

constexpr QColor kOrange = look::warning;
constexpr QColor kLinkBlue = look::sheetLink;
constexpr QColor kSheetBackground = look::sheet;

// The sheet's column: the prompt at the top, then (with the detail part) a line, the heading and
// the items in a panel that takes the height left, then the solution under its heading at the
// bottom. Without the detail part the prompt's panel takes that height instead.
constexpr int kMarginX = 30;
constexpr int kTop = 40;
constexpr int kBottom = 28;
constexpr int kInnerWidth = AccessPolicyViewController::kWidth - 2 * kMarginX;
// The prompt above the detail part: at most this high, and it scrolls beyond.
constexpr int kPromptWithDetail = 110;
constexpr int kPanelPadding = 12;

QString panelStyle(const QString& name) {
    return QStringLiteral(
               "QFrame#%1[boxed=\"true\"]{background:%2;border:1px solid %3;border-radius:6px}"
               "QFrame#%1[boxed=\"false\"]{background:transparent;border:none}")
        .arg(name, look::css(look::surface), look::css(look::policyPanelBorder));
}

QFrame* panel(QWidget* parent, const char* name, QWidget* content) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setStyleSheet(panelStyle(QLatin1String(name)));
    auto* inner = new QVBoxLayout(frame);
    inner->addWidget(content);
    return frame;
}

void setBoxed(QFrame* frame, bool boxed) {
    frame->setProperty("boxed", boxed);
    const int side = boxed ? kPanelPadding : 0;
    const int top = boxed ? kPanelPadding - 2 : 0;
    frame->layout()->setContentsMargins(side, top, side, top);
    frame->style()->unpolish(frame);
    frame->style()->polish(frame);
}

QLabel* heading(const QString& text, const char* name) {
    auto* l = new QLabel(text);
    l->setObjectName(name);
    l->setFont(designFont(14, true));
    l->setStyleSheet(QStringLiteral("color:%1").arg(look::css(look::text)));
    return l;
}

QString htmlText(const std::string& bytes) {
    return QString::fromStdString(bytes).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

QScrollArea* scrollView(QWidget* parent, const char* name, QLabel* document) {
    auto* area = new QScrollArea(parent);
    area->setObjectName(name);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The text lies straight on the sheet's colour, without a box of its own.
    area->setStyleSheet(QStringLiteral("QScrollArea{background:transparent}"));
    area->viewport()->setStyleSheet(QStringLiteral("background:transparent"));
    document->setStyleSheet(document->styleSheet() + QStringLiteral(";background:transparent"));
    document->setWordWrap(true);
    document->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    document->setAutoFillBackground(false);
    area->setWidget(document);
    return area;
}

}  // namespace

QString AccessPolicyViewController::promptHtml(const std::string& prompt) {
    QString html = QStringLiteral("<span style=\"font-size:16px;color:%1\">").arg(kOrange.name());
    std::size_t at = 0;
    for (const PromptLink& link : promptLinks(prompt)) {
        html += htmlText(prompt.substr(at, link.start - at));
        const QString address = QString::fromStdString(link.url);
        if (QUrl(address, QUrl::StrictMode).isValid()) {
            html += QStringLiteral("<a href=\"%1\" style=\"color:%2\">%3</a>")
                        .arg(address.toHtmlEscaped(), kLinkBlue.name(), address.toHtmlEscaped());
        } else {
            html += address.toHtmlEscaped();
        }
        at = link.start + link.length;
    }
    html += htmlText(prompt.substr(at));
    return html + QStringLiteral("</span>");
}

AccessPolicyViewController::AccessPolicyViewController(const AccessPolicyNotice& notice, QWidget* parent)
    : QDialog(parent), notice_(notice) {
    setObjectName("AccessPolicyViewController");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(notice_.policyname));
    setFixedSize(kWidth, kHeight);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, kSheetBackground);
    setPalette(p);

    prompttitleLabel_ = new QLabel;
    prompttitleLabel_->setObjectName("prompttitleLabel");
    prompttitleLabel_->setFont(designFont(16));
    prompttitleLabel_->setTextFormat(Qt::RichText);
    prompttitleLabel_->setTextInteractionFlags(Qt::TextBrowserInteraction);
    prompttitleLabel_->setOpenExternalLinks(false);
    // Only http and https addresses are links, and the opener refuses every other scheme too.
    connect(prompttitleLabel_, &QLabel::linkActivated, this,
            [](const QString& link) { openExternalUrl(QUrl(link)); });
    hintScrollView_ = scrollView(this, "hintScrollView", prompttitleLabel_);
    promptPanel_ = panel(this, "promptPanel", hintScrollView_);

    detailPart_ = new QWidget(this);
    detailPart_->setObjectName("detailPart");
    topLine_ = new QFrame;
    topLine_->setObjectName("topLine");
    topLine_->setFixedHeight(1);
    topLine_->setStyleSheet(QStringLiteral("background:%1").arg(look::css(look::policyRule)));
    hintLabel_ = heading(tr("不符合项"), "hintLabel");

    nonconformityLabel_ = new QLabel;
    nonconformityLabel_->setObjectName("nonconformityLabel");
    nonconformityLabel_->setFont(designFont(14));
    nonconformityLabel_->setTextFormat(Qt::PlainText);
    nonconformityLabel_->setStyleSheet(QStringLiteral("color:%1").arg(look::css(look::text)));
    nonconformityLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    contentScrollView_ = scrollView(this, "contentScrollView", nonconformityLabel_);
    itemsPanel_ = panel(detailPart_, "itemsPanel", contentScrollView_);
    setBoxed(itemsPanel_, true);
    auto* detail = new QVBoxLayout(detailPart_);
    detail->setContentsMargins(0, 16, 0, 0);
    detail->setSpacing(0);
    detail->addWidget(topLine_);
    detail->addSpacing(12);
    detail->addWidget(hintLabel_);
    detail->addSpacing(8);
    detail->addWidget(itemsPanel_, 1);

    solutionHeading_ = heading(tr("解决方案"), "solutionHeading");
    solutionLabel_ = new QLabel;
    solutionLabel_->setObjectName("solutionLabel");
    solutionLabel_->setFont(designFont(13));
    solutionLabel_->setTextFormat(Qt::PlainText);
    solutionLabel_->setWordWrap(true);
    solutionLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    solutionLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    solutionLabel_->setStyleSheet(QStringLiteral("color:%1").arg(look::css(look::text)));

    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(kMarginX, kTop, kMarginX, kBottom);
    column_->setSpacing(0);
    column_->addWidget(promptPanel_);
    column_->addWidget(detailPart_, 1);
    column_->addSpacing(16);
    column_->addWidget(solutionHeading_);
    column_->addSpacing(6);
    column_->addWidget(solutionLabel_);

    fillTexts();
    layoutDetail();
}

void AccessPolicyViewController::fillTexts() {
    prompttitleLabel_->setText(promptHtml(notice_.prompttitle));
    prompttitleLabel_->setToolTip(QString::fromStdString(notice_.prompttitle));
    solutionLabel_->setText(QString::fromStdString(notice_.solution));
    // A notice without items leaves the list as it was.
    if (!notice_.nonconformity.empty())
        nonconformityLabel_->setText(QString::fromStdString(nonconformityText(notice_.nonconformity)));
}

void AccessPolicyViewController::layoutDetail() {
    const bool detail = notice_.showDetail;
    // The line, the heading and the items go with the part that holds them.
    detailPart_->setVisible(detail);
    if (!detail) nonconformityLabel_->clear();
    // With the detail part the prompt stands bare above it, as high as its text up to a limit;
    // without, it has the column to itself in a panel of its own.
    setBoxed(promptPanel_, !detail);
    if (detail) {
        const int textHeight = prompttitleLabel_->heightForWidth(kInnerWidth);
        hintScrollView_->setFixedHeight(std::clamp(textHeight + 2, 24, kPromptWithDetail));
    } else {
        hintScrollView_->setMinimumHeight(0);
        hintScrollView_->setMaximumHeight(QWIDGETSIZE_MAX);
    }
    column_->setStretchFactor(promptPanel_, detail ? 0 : 1);
    const bool solution = !solutionLabel_->text().isEmpty();
    solutionHeading_->setVisible(solution);
    solutionLabel_->setVisible(solution);
    column_->activate();
}

void AccessPolicyViewController::showPolicyDetail() {
    fillTexts();
    layoutDetail();
}

PopoverViewController::PopoverViewController(QWidget* parent) : QFrame(parent, Qt::Popup) {
    setObjectName("PopoverViewController");
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_TranslucentBackground);
    auto* hint = new QLabel(tr(kHint), this);
    hint->setObjectName("popoverHint");
    hint->setFont(designFont(13));
    hint->setStyleSheet(QStringLiteral("color:%1").arg(look::css(look::text)));
    hint->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    // Room above for the arrow that points at the button.
    layout->setContentsMargins(16, 18, 16, 10);
    layout->addWidget(hint);
    const int width = QFontMetrics(hint->font()).horizontalAdvance(hint->text()) + 40;
    resize(width, 58);
}

void PopoverViewController::showBelow(QWidget* anchor) {
    const QPoint bottom = anchor->mapToGlobal(QPoint(anchor->width() / 2, anchor->height()));
    move(bottom.x() - width() / 2, bottom.y() + 2);
    show();
}

void PopoverViewController::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0.5, 8.5, width() - 1.0, height() - 9.0);
    QPainterPath shape;
    shape.addRoundedRect(box, 6, 6);
    QPainterPath arrow;
    const qreal cx = width() / 2.0;
    arrow.moveTo(cx - 8, box.top() + 1);
    arrow.lineTo(cx, 0.5);
    arrow.lineTo(cx + 8, box.top() + 1);
    arrow.closeSubpath();
    shape = shape.united(arrow);
    p.setPen(QPen(look::popoverEdge, 1));
    p.setBrush(look::surface);
    p.drawPath(shape);
}

}  // namespace zelqa
