/*
 * Shows an access-policy notice as a sheet, and a small hint as a popover. The sheet's constructor
 * builds its widgets once; fillTexts() then copies the stored notice into them, and layoutDetail()
 * decides what is visible and how high each scroll area is. That order matters, because
 * layoutDetail() tests and measures the labels' texts, not the notice. The prompt is shown as rich
 * text and therefore passes through promptHtml(), which escapes it and adds the links, while the
 * items and the solution are set as plain text.
 */
#include "ui/AccessPolicyViewController.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/Look.h"
#include "ui/WindowTools.h"
#include "ui/Words.h"

namespace zelqa {

namespace {

// The width left between the dialog's margins. It both fixes the widgets' widths and serves to
// measure their texts, so the measured line wrapping matches the shown one.
constexpr int kInnerWidth = AccessPolicyViewController::kWidth - 2 * DialogFrame::kMargin;
constexpr int kPanelPadding = 12;

QLabel* heading(QWidget* parent, const QString& text, const char* name) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setFont(designFont(look::kTitleFontPixels, true));
    look::apply(l, look::Kind::bodyText);
    return l;
}

QString htmlText(const std::string& bytes) {
    // Escaping comes first: the other way round, the inserted break tags would be escaped too and
    // show as text. "a<b", a line break and "c" become "a&lt;b<br>c".
    return QString::fromStdString(bytes).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

// The area takes ownership of `document` in setWidget(), which is why the callers make these
// labels without a parent.
QScrollArea* scrollView(QWidget* parent, const char* name, QLabel* document) {
    auto* area = new QScrollArea(parent);
    area->setObjectName(name);
    area->setFrameShape(QFrame::NoFrame);
    // Lets the label follow the viewport's width, so its text wraps there; the horizontal scroll
    // bar is switched off.
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    look::apply(area, look::Kind::transparentArea);
    look::apply(area->viewport(), look::Kind::transparentArea);
    document->setWordWrap(true);
    document->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    area->setWidget(document);
    // After setWidget(), which makes the widget fill its background: the text lies on the
    // dialog's white, not on a grey band.
    document->setAutoFillBackground(false);
    return area;
}

// As high as `label`'s text at `width`, within [least, most]; beyond, the area scrolls.
void fitHeight(QScrollArea* area, const QLabel* label, int width, int least, int most) {
    const int text = label->heightForWidth(width);
    // The 4 extra pixels are added before the limits apply: with limits 22 and 110, a text 60 high
    // gives an area of 64, and one 200 high gives 110 and scrolls. `least` must not exceed `most`,
    // as std::clamp requires.
    area->setFixedHeight(std::clamp(text + 4, least, most));
}

}  // namespace

QString AccessPolicyViewController::promptHtml(const std::string& prompt) {
    QString html = QStringLiteral("<span style=\"font-size:15px;color:%1\">").arg(look::css(look::text));
    // The first byte not yet copied. The links come in text order and do not overlap, so
    // `link.start - at` cannot go below zero. A link at byte 4 with length 11 copies bytes 0 to 3
    // as text, then moves `at` to 15.
    std::size_t at = 0;
    for (const PromptLink& link : promptLinks(prompt)) {
        html += htmlText(prompt.substr(at, link.start - at));
        const QString address = QString::fromStdString(link.url);
        // The pattern behind promptLinks() also matches malformed addresses, such as one with a
        // stray percent sign. Strict parsing rejects those, and they stay in the prompt as plain
        // text.
        if (QUrl(address, QUrl::StrictMode).isValid()) {
            // One arg() call with three values substitutes them in a single pass. With chained
            // calls, an address containing "%2B" would have its "%2" taken for a place marker.
            html += QStringLiteral("<a href=\"%1\" style=\"color:%2\">%3</a>")
                        .arg(address.toHtmlEscaped(), look::css(look::accent), address.toHtmlEscaped());
        } else {
            html += address.toHtmlEscaped();
        }
        at = link.start + link.length;
    }
    html += htmlText(prompt.substr(at));
    return html + QStringLiteral("</span>");
}

// The sheet keeps its own copy of the notice for later refills. The title is set here alone;
// fillTexts() does not touch it.
AccessPolicyViewController::AccessPolicyViewController(const AccessPolicyNotice& notice, QWidget* parent)
    : DialogFrame(parent,
                  notice.policyname.empty() ? tr(kUntitled) : QString::fromStdString(notice.policyname),
                  DialogMark::warning),
      notice_(notice) {
    setObjectName("AccessPolicyViewController");

    prompttitleLabel_ = new QLabel;
    prompttitleLabel_->setObjectName("prompttitleLabel");
    prompttitleLabel_->setFont(designFont(15));
    prompttitleLabel_->setTextFormat(Qt::RichText);
    prompttitleLabel_->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // With this off, an activated link emits linkActivated instead of being opened by the label
    // itself, so it goes through openExternalUrl().
    prompttitleLabel_->setOpenExternalLinks(false);
    // Only http and https addresses are links, and the opener refuses every other scheme too.
    connect(prompttitleLabel_, &QLabel::linkActivated, this,
            [](const QString& link) { openExternalUrl(QUrl(link)); });
    hintScrollView_ = scrollView(this, "hintScrollView", prompttitleLabel_);
    hintScrollView_->setFixedWidth(kInnerWidth);
    body()->addWidget(hintScrollView_);

    detailPart_ = new QWidget(this);
    detailPart_->setObjectName("detailPart");
    detailPart_->setFixedWidth(kInnerWidth);
    topLine_ = new QFrame(detailPart_);
    topLine_->setObjectName("topLine");
    topLine_->setFixedHeight(1);
    look::apply(topLine_, look::Kind::rule);
    hintLabel_ = heading(detailPart_, tr("不符合项"), "hintLabel");

    nonconformityLabel_ = new QLabel;
    nonconformityLabel_->setObjectName("nonconformityLabel");
    nonconformityLabel_->setFont(designFont(look::kBodyFontPixels));
    // A label's default format guesses whether its text is rich; fixed to plain, any markup in an
    // item shows as typed.
    nonconformityLabel_->setTextFormat(Qt::PlainText);
    look::apply(nonconformityLabel_, look::Kind::bodyText);
    nonconformityLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    contentScrollView_ = scrollView(this, "contentScrollView", nonconformityLabel_);
    itemsPanel_ = new QFrame(detailPart_);
    itemsPanel_->setObjectName("itemsPanel");
    look::apply(itemsPanel_, look::Kind::insetPanel);
    auto* inner = new QVBoxLayout(itemsPanel_);
    inner->setContentsMargins(kPanelPadding, kPanelPadding - 4, kPanelPadding, kPanelPadding - 4);
    // Adding the area to this layout makes it a child of the panel, so hiding the panel hides the
    // list with it.
    inner->addWidget(contentScrollView_);
    noItemsLabel_ = new QLabel(tr(kNoItems), detailPart_);
    noItemsLabel_->setObjectName("noItemsLabel");
    noItemsLabel_->setFont(designFont(look::kBodyFontPixels));
    look::apply(noItemsLabel_, look::Kind::mutedText);
    auto* detail = new QVBoxLayout(detailPart_);
    detail->setContentsMargins(0, 4, 0, 0);
    detail->setSpacing(8);
    detail->addWidget(topLine_);
    detail->addWidget(hintLabel_);
    detail->addWidget(itemsPanel_);
    detail->addWidget(noItemsLabel_);
    body()->addWidget(detailPart_);

    solutionHeading_ = heading(this, tr("解决方案"), "solutionHeading");
    solutionLabel_ = new QLabel(this);
    solutionLabel_->setObjectName("solutionLabel");
    solutionLabel_->setFont(designFont(look::kBodyFontPixels));
    solutionLabel_->setTextFormat(Qt::PlainText);
    solutionLabel_->setWordWrap(true);
    solutionLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    solutionLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    look::apply(solutionLabel_, look::Kind::bodyText);
    solutionLabel_->setFixedWidth(kInnerWidth);
    body()->addSpacing(4);
    body()->addWidget(solutionHeading_);
    body()->addWidget(solutionLabel_);

    QPushButton* done = addButton(tr("知道了"), "closeButton");
    connect(done, &QPushButton::clicked, this, &QDialog::accept);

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
    // Emptying the list makes `items` false below, so a hidden list is not measured. fillTexts()
    // has to run again before the detail can be shown with its items.
    if (!detail) nonconformityLabel_->clear();
    // Trimmed because nonconformityText() adds a line break even for an item that is not a text:
    // two such items give just two breaks, which count as no items.
    const bool items = !nonconformityLabel_->text().trimmed().isEmpty();
    itemsPanel_->setVisible(detail && items);
    noItemsLabel_->setVisible(detail && !items);
    // Each text takes the room it needs, up to a limit past which it scrolls: nothing stands
    // empty, with or without the detail part.
    fitHeight(hintScrollView_, prompttitleLabel_, kInnerWidth, 22, detail ? kPromptMost : kPromptAloneMost);
    // Measured at the width inside the panel's padding of 12 pixels on either side; the full width
    // would assume longer lines and could give too little height.
    if (items)
        fitHeight(contentScrollView_, nonconformityLabel_, kInnerWidth - 2 * kPanelPadding, 22, kItemsMost);
    const bool solution = !solutionLabel_->text().isEmpty();
    solutionHeading_->setVisible(solution);
    solutionLabel_->setVisible(solution);
    // Comes last, so that the window takes its size from the new visibility and heights.
    adjustSize();
}

void AccessPolicyViewController::showPolicyDetail() {
    fillTexts();
    layoutDetail();
}

PopoverViewController::PopoverViewController(QWidget* parent) : QFrame(parent, Qt::Popup) {
    setObjectName("PopoverViewController");
    setAttribute(Qt::WA_DeleteOnClose);
    // Pixels that paintEvent() leaves unpainted stay transparent, so the popover's shape does not
    // stand in an opaque rectangle.
    setAttribute(Qt::WA_TranslucentBackground);
    auto* hint = new QLabel(tr(kHint).arg(tr(words::kChooseGateway)), this);
    hint->setObjectName("popoverHint");
    hint->setFont(designFont(13));
    look::apply(hint, look::Kind::bodyText);
    hint->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    // Room above for the arrow that points at the button.
    layout->setContentsMargins(16, 18, 16, 10);
    layout->addWidget(hint);
    // The 40 pixels cover the layout's two side margins of 16 and leave 8 to spare.
    const int width = QFontMetrics(hint->font()).horizontalAdvance(hint->text()) + 40;
    resize(width, 58);
}

void PopoverViewController::showBelow(QWidget* anchor) {
    const QPoint bottom = anchor->mapToGlobal(QPoint(anchor->width() / 2, anchor->height()));
    // Relies on the size set in the constructor: with the anchor's centre at x = 500 and a popover
    // 200 wide, the left edge lands at 400.
    move(bottom.x() - width() / 2, bottom.y() + 2);
    show();
}

void PopoverViewController::paintEvent(QPaintEvent*) {
    // The arrow sits at the middle of the top edge to match the centring in showBelow(); a shift
    // in one needs the same shift in the other.
    paintPopover(this, Qt::TopEdge, width() / 2.0);
}

}  // namespace zelqa
