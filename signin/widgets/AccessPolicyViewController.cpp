#include "signin/widgets/AccessPolicyViewController.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/WindowTools.h"

namespace zelqa {

namespace {

const QColor kOrange{255, 149, 0};  // the system's orange
const QColor kLinkBlue{0, 0, 255};
const QColor kSheetBackground{243, 243, 243};

// Frames of the sheet, top-left origin in a window of kWidth x kHeight.
constexpr int kMarginX = 30;
constexpr int kInnerWidth = AccessPolicyViewController::kWidth - 2 * kMarginX;
// The prompt: 110 high with the detail part, 480 without (the design's y 430 and 50 from the
// bottom edge).
const QRect kPromptWithDetail{kMarginX, AccessPolicyViewController::kHeight - 430 - 110, kInnerWidth, 110};
const QRect kPromptAlone{kMarginX, AccessPolicyViewController::kHeight - 50 - 480, kInnerWidth, 480};
const QRect kTopLine{kMarginX, 166, kInnerWidth, 1};
const QRect kHintLabel{kMarginX, 176, kInnerWidth, 24};
const QRect kItems{kMarginX, 206, kInnerWidth, 318};
const QRect kSolution{kMarginX, 536, kInnerWidth, 36};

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

    topLine_ = new QFrame(this);
    topLine_->setObjectName("topLine");
    topLine_->setGeometry(kTopLine);
    topLine_->setStyleSheet(QStringLiteral("background:rgb(214,214,214)"));

    hintLabel_ = new QLabel(tr("不符合项"), this);
    hintLabel_->setObjectName("hintLabel");
    hintLabel_->setFont(designFont(14, true));
    hintLabel_->setStyleSheet(QStringLiteral("color:rgb(51,51,51)"));
    hintLabel_->setGeometry(kHintLabel);

    nonconformityLabel_ = new QLabel;
    nonconformityLabel_->setObjectName("nonconformityLabel");
    nonconformityLabel_->setFont(designFont(14));
    nonconformityLabel_->setTextFormat(Qt::PlainText);
    nonconformityLabel_->setStyleSheet(QStringLiteral("color:rgb(51,51,51)"));
    nonconformityLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    contentScrollView_ = scrollView(this, "contentScrollView", nonconformityLabel_);
    contentScrollView_->setGeometry(kItems);

    solutionLabel_ = new QLabel(this);
    solutionLabel_->setObjectName("solutionLabel");
    solutionLabel_->setFont(designFont(13));
    solutionLabel_->setTextFormat(Qt::PlainText);
    solutionLabel_->setWordWrap(true);
    solutionLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    solutionLabel_->setStyleSheet(QStringLiteral("color:rgb(51,51,51)"));
    solutionLabel_->setGeometry(kSolution);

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
    topLine_->setVisible(detail);
    hintLabel_->setVisible(detail);
    contentScrollView_->setVisible(detail);
    if (!detail) nonconformityLabel_->clear();
    hintScrollView_->setGeometry(detail ? kPromptWithDetail : kPromptAlone);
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
    hint->setStyleSheet(QStringLiteral("color:rgb(51,51,51)"));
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
    p.setPen(QPen(QColor(0, 0, 0, 40), 1));
    p.setBrush(Qt::white);
    p.drawPath(shape);
}

}  // namespace zelqa
