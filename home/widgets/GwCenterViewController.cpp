/*
 * Shows a frameless sheet listing the gateway centres with their name, state and result, and
 * paints its icons in code. The rows come from a function handed to the constructor. The sheet
 * calls it once while being built and again at each updateGwCenterStatus notification, and keeps
 * the answer in gwCenterList_. reloadData then matches the number of row widgets to that list and
 * has each cell refill itself. A cell turns the numeric state into an image name, which
 * gwCenterImage parses back into a colour.
 */
#include "home/widgets/GwCenterViewController.h"

#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/FailureText.h"
#include "core/VemLogManager.h"
#include "platform/NotificationNames.h"
#include "ui/ButtonColors.h"
#include "ui/Look.h"
#include "ui/Observe.h"
#include "ui/ShownText.h"
#include "ui/WindowTools.h"
#include "ui/Words.h"

namespace zelqa {

namespace {

// The numbers are those statusText words: 0 connecting, 1 connected, 2 failed. An unknown state
// such as 3 gets the muted colour here, while its text still reads "连接中".
QColor stateColour(std::int64_t state) {
    switch (state) {
        case 0:
            return look::warning;
        case 1:
            return look::success;
        case 2:
            return look::danger;
        default:
            return look::textMuted;
    }
}

// Plain text format matters because names and results arrive from outside: markup in them is shown
// as typed, not rendered. The frame is fixed, so longer text must be shortened by the caller.
QLabel* makeCenterLabel(QWidget* parent, const char* name, const QString& initial, QRect frame) {
    auto* l = new QLabel(initial, parent);
    l->setObjectName(name);
    l->setTextFormat(Qt::PlainText);
    l->setFont(designFont(12));
    l->setGeometry(frame);
    look::apply(l, look::Kind::bodyText);
    return l;
}

}  // namespace

// The name picks the drawing, and a name that matches no branch yields a fully transparent pixmap.
// The pixmap has twice the asked size with a pixel ratio of 2, so a 12x12 request holds 24x24
// pixels while the drawing below still works in 12x12 units.
QPixmap gwCenterImage(const QString& name, QSize size) {
    QPixmap pixmap(size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF all(0.5, 0.5, size.width() - 1.0, size.height() - 1.0);
    auto drawCentre = [&p](const QRectF& r, const QColor& colour) {
        p.setPen(QPen(colour, 1.4));
        p.setBrush(Qt::NoBrush);
        // Three stacked bars, each with a point near its right end. For the 14x14 icon the area is
        // 11 units high, so a bar starts every 3.67 units and is 2.67 high, which leaves a gap of
        // one unit.
        for (int i = 0; i < 3; ++i) {
            const QRectF row(r.left(), r.top() + i * r.height() / 3 + 0.5, r.width(), r.height() / 3 - 1);
            p.drawRoundedRect(row, 1.5, 1.5);
            p.drawPoint(QPointF(row.right() - row.height() / 2, row.center().y()));
        }
    };
    if (name == QStringLiteral("数据中心")) {
        drawCentre(all.adjusted(1, 1, -1, -1), look::accent);
    } else if (name.startsWith(QLatin1String("center_status_"))) {
        // 14 is the length of "center_status_", so "center_status_2" gives 2. Text that is no
        // number converts to 0 and is drawn as state 0.
        const QColor c = stateColour(name.mid(14).toLongLong());
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(c.red(), c.green(), c.blue(), 70));
        p.drawEllipse(all);
        p.setBrush(c);
        // The solid core is inset by 22% on each side and so covers 56% of the width, over the
        // faint disc of the same colour.
        p.drawEllipse(
            all.adjusted(all.width() * 0.22, all.height() * 0.22, -all.width() * 0.22, -all.height() * 0.22));
    } else if (name.startsWith(QLatin1String("connect_"))) {
        drawCentre(all.adjusted(4, 4, -4, -4), look::accent);
        const qreal d = all.width() * 0.36;
        // The state dot sits in the bottom right corner, over the centre's drawing; its outline in
        // another colour sets it off from the bars.
        const QRectF dot(all.right() - d, all.bottom() - d, d, d);
        p.setPen(QPen(look::onAccent, 1.5));
        p.setBrush(stateColour(name.mid(8).toLongLong()));
        p.drawEllipse(dot);
    }
    return pixmap;
}

// ---- Cell and row

GwCenterTableCellView::GwCenterTableCellView(QWidget* parent) : QWidget(parent) {
    setObjectName("GwCenterTableCellView");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    icon_ = new QLabel(this);
    icon_->setGeometry(14, 10, 14, 14);
    icon_->setPixmap(gwCenterImage(QStringLiteral("数据中心"), QSize(14, 14)));
    centerNameLabel_ = makeCenterLabel(this, "centerNameLabel", tr("未命名中心"), QRect(36, 8, 228, 18));
    statusImgView_ = new QLabel(this);
    statusImgView_->setObjectName("statusImgView");
    statusImgView_->setGeometry(288, 11, 12, 12);
    statusImgView_->setPixmap(gwCenterImage(QStringLiteral("center_status_0"), QSize(12, 12)));
    centerStatusLabel_ = makeCenterLabel(this, "centerStatusLabel", tr("连接中"), QRect(306, 8, 200, 18));
    centerResultLabel_ = makeCenterLabel(this, "centerResultLabel", QString(), QRect(516, 8, 256, 18));
}

// Returns the untranslated text, which fill passes through tr(). Everything but 1 and 2, unknown
// numbers included, reads as connecting.
const char* GwCenterTableCellView::statusText(std::int64_t status) {
    if (status == 1) return "已连接";
    if (status == 2) return "连接失败";
    return "连接中";
}

// Sets every label on each call, empty ones too, because rows are reused: nothing of the centre
// shown before may remain.
void GwCenterTableCellView::fill(const GwCenterModel& row) {
    // A centre the controller left unnamed keeps the placeholder name.
    centerNameLabel_->setText(row.gwName.empty() ? tr("未命名中心") : QString::fromStdString(row.gwName));
    const QString image = QStringLiteral("center_status_%1").arg(row.gwStatus);
    statusImgView_->setPixmap(gwCenterImage(image, QSize(12, 12)));
    // A pixmap does not carry its name, so the property keeps it readable on the label.
    statusImgView_->setProperty("imageName", image);
    centerStatusLabel_->setText(tr(statusText(row.gwStatus)));
    // The controller's or the link's text in plain words; the words and the text itself on hover.
    const FailureText failure = row.gwResult.empty() ? FailureText{} : plainFailure(row.gwResult);
    const QString result = QString::fromStdString(failure.reason);
    // Shortened to the label's fixed width with the label's own font; the width was set in the
    // constructor, so this works before the sheet is first shown.
    centerResultLabel_->setText(QFontMetrics(centerResultLabel_->font())
                                    .elidedText(result, Qt::ElideRight, centerResultLabel_->width()));
    centerResultLabel_->setToolTip(plainToolTip(
        failure.details.empty() ? result : result + '\n' + QString::fromStdString(failure.details)));
}

GwCenterTableRowView::GwCenterTableRowView(QWidget* parent) : QWidget(parent) {
    setObjectName("rowView");
    setFixedHeight(GwCenterViewController::kRowHeight);
    setAttribute(Qt::WA_Hover);
    cell_ = new GwCenterTableCellView(this);
    cell_->setGeometry(0, 0, GwCenterViewController::kWidth, GwCenterViewController::kRowHeight);
}

void GwCenterTableRowView::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void GwCenterTableRowView::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

void GwCenterTableRowView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // "选中" over "未选中": the hovered row's background over the resting one.
    p.fillRect(rect(), hovered_ ? look::surfaceMuted : look::page);
}

// ---- The sheet

GwCenterViewController::GwCenterViewController(std::function<std::vector<GwCenterModel>()> rows,
                                               QWidget* parent)
    : QDialog(parent, Qt::Sheet | Qt::FramelessWindowHint), rows_(std::move(rows)) {
    setObjectName("GwCenterViewController");
    // Closing destroys the sheet, so it must be created with new, and a pointer kept to it dangles
    // after the close.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(kWidth, kHeight);

    gwCenterBtnTitle_ = new QPushButton(tr("数据中心"), this);
    gwCenterBtnTitle_->setObjectName("gwCenterBtnTitle");
    gwCenterBtnTitle_->setFlat(true);
    gwCenterBtnTitle_->setFocusPolicy(Qt::NoFocus);
    // Titled, framed and buttoned as every dialog of the application.
    gwCenterBtnTitle_->setFont(designFont(look::kLargeTitleFontPixels, true));
    gwCenterBtnTitle_->setGeometry(20, 14, 200, 26);
    look::apply(gwCenterBtnTitle_, look::Kind::titleButton);
    // The close control of every dialog at the top right (Escape closes it as well).
    auto* mark = new QPushButton(QStringLiteral("×"), this);
    mark->setObjectName("dialogClose");
    mark->setFont(designFont(18));
    mark->setFocusPolicy(Qt::NoFocus);
    mark->setCursor(Qt::PointingHandCursor);
    mark->setToolTip(tr(words::kClose));
    // The button's text is only a sign, so assistive tools get the tooltip's word as its name.
    mark->setAccessibleName(mark->toolTip());
    mark->setGeometry(kWidth - 12 - 24, 15, 24, 24);
    look::apply(mark, look::Kind::closeButton);
    connect(mark, &QPushButton::clicked, this, [this] { this->close(); });

    auto* close = new QPushButton(tr("关闭"), this);
    close->setObjectName("closeButton");
    close->setFont(designFont(13));
    close->setGeometry(kWidth - 20 - 72, kHeight - 16 - 30, 72, 30);
    look::apply(close, look::Kind::primaryButton);
    setHoverStyle(close, 1);
    connect(close, &QPushButton::clicked, this, [this] { this->close(); });

    // The column heads over the cells' columns.
    auto* heads = new QWidget(this);
    heads->setObjectName("columnHeads");
    heads->setGeometry(0, 50, kWidth, 24);
    // The left edges match the cells' columns; the state head starts at 288, above the dot, not at
    // 306 where the state's text begins.
    const std::pair<const char*, QRect> columns[] = {
        {"名称", QRect(36, 3, 228, 18)}, {"状态", QRect(288, 3, 200, 18)}, {"结果", QRect(516, 3, 256, 18)}};
    for (const auto& [text, frame] : columns) {
        auto* l = new QLabel(tr(text), heads);
        l->setFont(designFont(12, true));
        l->setGeometry(frame);
        look::apply(l, look::Kind::secondaryText);
    }

    tableScrollView_ = new QScrollArea(this);
    tableScrollView_->setObjectName("tableScrollView");
    // The list starts just below the line drawn at 74. The 60 units left at the bottom hold the
    // close button, which takes 46 (30 high, 16 from the edge), and a gap of 14.
    tableScrollView_->setGeometry(0, 76, kWidth, kHeight - 76 - 60);
    tableScrollView_->setFrameShape(QFrame::NoFrame);
    tableScrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableScrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tableScrollView_->setWidgetResizable(true);
    look::apply(tableScrollView_, look::Kind::transparentArea);
    table_ = new QWidget;
    table_->setObjectName("gwCenterTableView");
    tableLayout_ = new QVBoxLayout(table_);
    tableLayout_->setContentsMargins(0, 0, 0, 0);
    tableLayout_->setSpacing(0);
    // The stretch takes up the spare height, so a few rows stay at the top at their fixed height.
    // It must remain the last item, which reloadData ensures by inserting before it.
    tableLayout_->addStretch(1);
    // The scroll area takes ownership of the table here, and the layout has to be in place before
    // this call.
    tableScrollView_->setWidget(table_);
    for (QWidget* w : {static_cast<QWidget*>(table_), tableScrollView_->viewport()}) {
        QPalette p = w->palette();
        p.setColor(QPalette::Window, look::surface);
        w->setPalette(p);
        w->setAutoFillBackground(true);
    }

    // Created after the scroll area and therefore stacked above it. It must exist before the first
    // reloadData, which sets its visibility.
    emptyLabel_ = new QLabel(tr(kEmpty), this);
    emptyLabel_->setObjectName("emptyLabel");
    emptyLabel_->setFont(designFont(14));
    emptyLabel_->setAlignment(Qt::AlignCenter);
    emptyLabel_->setGeometry(0, 180, kWidth, 30);
    look::apply(emptyLabel_, look::Kind::secondaryText);

    // Calling an empty std::function would throw, so a missing source counts as an empty list.
    gwCenterList_ = rows_ ? rows_() : std::vector<GwCenterModel>{};
    reloadData();
    // The notification's content is ignored; it only prompts a fresh read of the rows.
    observe(this, note::updateGwCenterStatus, [this](const nlohmann::json&) { updateGwCenterStatus(); });
}

GwCenterViewController::~GwCenterViewController() {
    ZLOG(DEBUG, "deinit");
}

void GwCenterViewController::updateGwCenterStatus() {
    ZLOG(DEBUG, "更新数据中心");
    gwCenterList_ = rows_ ? rows_() : std::vector<GwCenterModel>{};
    reloadData();
}

// Row i shows entry i of gwCenterList_. The two loops make both sizes equal, which the indexing in
// the refill relies on: going from 3 entries to 1 deletes the last two rows and refills the first.
void GwCenterViewController::reloadData() {
    // Rows are kept and refilled; only a change of their number adds or removes some.
    while (rowViews_.size() > gwCenterList_.size()) {
        // Deleting the widget also takes it out of its parent and the layout, so no separate
        // removal is needed.
        delete rowViews_.back();
        rowViews_.pop_back();
    }
    while (rowViews_.size() < gwCenterList_.size()) {
        auto* row = new GwCenterTableRowView(table_);
        // With two rows the stretch is item 2; inserting at 2 puts the new row after them and
        // moves the stretch to 3.
        tableLayout_->insertWidget(static_cast<int>(rowViews_.size()), row);
        rowViews_.push_back(row);
    }
    for (std::size_t i = 0; i < gwCenterList_.size(); ++i) rowViews_[i]->cell()->fill(gwCenterList_[i]);
    emptyLabel_->setVisible(gwCenterList_.empty());
}

void GwCenterViewController::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), look::surface);
    p.setPen(look::border);
    // A one-unit outline reaches one unit past the rectangle's width and height, so both are
    // reduced by one to keep the right and bottom edges inside the window.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    p.drawLine(QPoint(0, 74), QPoint(kWidth, 74));
}

}  // namespace zelqa
