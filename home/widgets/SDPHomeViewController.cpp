// The resource home page's widgets.
#include "home/widgets/SDPHomeViewController.h"

#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>

#include <algorithm>

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "core/VemLogManager.h"
#include "home/ResourceSource.h"
#include "home/widgets/HomeImages.h"
#include "home/widgets/HomeSheets.h"
#include "home/widgets/StdText.h"
#include "platform/Timing.h"
#include "ui/AlertPresenter.h"
#include "ui/ButtonColors.h"
#include "ui/EmptyState.h"
#include "ui/FrameGeometry.h"
#include "ui/Look.h"
#include "ui/Observe.h"
#include "ui/ShownText.h"
#include "ui/SystemHintViewController.h"
#include "ui/VemNotification.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

// One group button is 100 wide with 10 to the next. The arrows scroll by the same step, so a
// button's left edge lands on the bar's.
constexpr int kGroupStep = 110;
// The grid: as many columns as fit with at least kSpacing between tiles and kInset on either side;
// what is left over widens the gaps, so the tiles span the page's whole width at any size.
constexpr int kSpacing = 16;
constexpr int kInset = 24;
constexpr int kGridTop = 12;
// The arrows' distance from the page's right edge, and the gap between the group bar and them
// (the design's 818-wide top bar: bar ends at 768, arrows at 780 and 795).
constexpr int kLeftArrowFromRight = 818 - 780;
constexpr int kRightArrowFromRight = 818 - 795;
constexpr int kBarToArrows = 780 - 768;

// The gap is the horizontal one only; rows are kSpacing apart at any width.
struct GridMetrics {
    int columns;
    int gap;
};

// Works out the columns and the gap for a page width. If a tile were 120 wide, a page of 818 would
// leave room for 770: (770 + 16) / 136 gives 5 columns, and (770 - 600) / 4 a gap of 42. One
// kSpacing is added to the room because n tiles need only n - 1 gaps. Whole-number division can
// leave a few pixels over at the right.
GridMetrics gridMetrics(int width) {
    // A page narrower than one tile still counts as room for one, so the column count, which
    // tileFrame divides by, is at least 1.
    const int room = std::max(ResourceItem::kWidth, width - 2 * kInset);
    const int columns = std::max(1, (room + kSpacing) / (ResourceItem::kWidth + kSpacing));
    const int gap = columns > 1 ? (room - columns * ResourceItem::kWidth) / (columns - 1) : kSpacing;
    return {columns, gap};
}

// The page's own background on a widget (the scroll areas' parts would draw the system's).
void paintPage(QWidget* w) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, look::page);
    pal.setColor(QPalette::Base, look::page);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

}  // namespace

// ---- Tile

ResourceItem::ResourceItem(const ServiceContent& entry, bool showToolTip, QWidget* parent)
    : QWidget(parent), entry_(entry) {
    setObjectName("resourceItem");
    setFixedSize(kWidth, kHeight);
    setCursor(Qt::PointingHandCursor);
    const TileLook look = HomePageModel::tileLook(entry_);
    starEnabled_ = look.starEnabled;

    resourceIconView_ = new QLabel(this);
    resourceIconView_->setObjectName("resourceIconView");
    resourceIconView_->setGeometry((kWidth - 48) / 2, 18, 48, 48);
    // The mouse goes straight through to the tile, which does the click handling itself.
    resourceIconView_->setAttribute(Qt::WA_TransparentForMouseEvents);

    resourceTitleLabel_ = new QLabel(this);
    resourceTitleLabel_->setObjectName("resourceTitleLabel");
    resourceTitleLabel_->setGeometry(8, 78, kWidth - 16, 26);
    resourceTitleLabel_->setAlignment(Qt::AlignCenter);
    resourceTitleLabel_->setFont(designFont(13));
    look::apply(resourceTitleLabel_, look::Kind::bodyText);
    // The name comes from the resource entry, so markup in it is shown as typed and not rendered.
    resourceTitleLabel_->setTextFormat(Qt::PlainText);
    const QString title = shownText(look.title);
    // Measured with the label's own font, so the font has to be set before this line.
    resourceTitleLabel_->setText(QFontMetrics(resourceTitleLabel_->font())
                                     .elidedText(title, Qt::ElideRight, resourceTitleLabel_->width()));
    if (showToolTip && look.titleTooltip)
        resourceTitleLabel_->setToolTip(plainToolTip(shownText(*look.titleTooltip)));

    resourceFaverite_ = new QPushButton(this);
    resourceFaverite_->setObjectName("resourceFaverite");
    resourceFaverite_->setGeometry(SDPHomeViewController::starFrame());
    resourceFaverite_->setFlat(true);
    resourceFaverite_->setCursor(Qt::PointingHandCursor);
    look::apply(resourceFaverite_, look::Kind::iconButton);
    // A tile whose star is disabled gets no star image, and enterEvent leaves its button hidden.
    resourceFaverite_->setEnabled(starEnabled_);
    if (starEnabled_) {
        resourceFaverite_->setIcon(homeImage(qs(look.starImage), QSize(18, 18)));
        resourceFaverite_->setIconSize(QSize(18, 18));
        resourceFaverite_->setToolTip(plainToolTip(qs(look.starTooltip)));
        resourceFaverite_->setProperty("starImage", qs(look.starImage));
    }
    resourceFaverite_->hide();
    connect(resourceFaverite_, &QPushButton::clicked, this, &ResourceItem::starClicked);
    showIcon();
}

// Picks between a drawn image and one fetched from a web address. It is also the callback for the
// fetch: when that calls back, the same path runs again and this time may get a picture instead of
// null.
void ResourceItem::showIcon() {
    const QString icon = qs(HomePageModel::tileLook(entry_).iconImage);
    const QSize size(48, 48);
    if (isWebAddress(icon.toStdString())) {
        // Until the controller's icon arrives (or when it never does) the default one is shown.
        QPixmap served = ResourceIcons::icon(icon, size, this, [this] { showIcon(); });
        resourceIconView_->setPixmap(served.isNull() ? homeImage(qs(std::string(kDefaultResourceIcon)), size)
                                                     : served);
        resourceIconView_->setProperty("served", !served.isNull());
    } else {
        resourceIconView_->setPixmap(homeImage(icon, size));
    }
}

void ResourceItem::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawPixmap(0, 0, homeImage(hovered_ ? "item_bg_sel" : "item_bg", size()));
}

// The star shows only while the pointer is over the tile. The background depends on hovered_ too,
// but is drawn in paintEvent, hence the update().
void ResourceItem::enterEvent(QEnterEvent*) {
    hovered_ = true;
    if (starEnabled_) resourceFaverite_->show();
    update();
}

void ResourceItem::leaveEvent(QEvent*) {
    hovered_ = false;
    resourceFaverite_->hide();
    update();
}

// A press with another button clears the flag, so a left release after it is not taken for a
// click.
void ResourceItem::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
}

// A click needs a left press and a left release inside the tile; dragging out before letting go
// cancels it.
void ResourceItem::mouseReleaseEvent(QMouseEvent* event) {
    const bool click =
        pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed_ = false;
    // Sent last, with the flag already cleared, because the handler may rebuild the grid and
    // retire this very tile.
    if (click) emit activated();
}

// ---- Page

SDPHomeViewController::SDPHomeViewController(std::shared_ptr<ResourceSource> resources,
                                             SystemInfoTransfer& sysInfo, QWidget* parent)
    : QWidget(parent), source_(std::move(resources)), sysInfo_(sysInfo) {
    setObjectName("homePage");
    resize(kWidth, kHeight);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, look::page);
    setPalette(pal);
    // The model comes before the views: setupHomeViews ends by building the group bar from the
    // model's group list.
    model_ = std::make_unique<HomePageModel>(*this, *source_);
    setupHomeViews();

    // Watching first, then reading: lists that arrive in between are not missed.
    observe(this, note::refreshResourceList, [this](const nlohmann::json&) { model_->reloadResources(); });
    observe(this, note::refreshResgroupsList, [this](const nlohmann::json&) { model_->reloadResources(); });
    observe(this, note::search, [this](const nlohmann::json& o) { model_->searchHandler(o); });
    observe(this, note::ssoV2, [this](const nlohmann::json& o) { model_->singleSsoV2Action(o); });
    model_->reloadResources();

    const Timing t = Timing::current();
    // The page is the timers' context object, so a page that is gone before they fire makes no
    // logo request.
    QTimer::singleShot(t.homeLoginLogo, this, [this] { source_->loginlogo(); });
    QTimer::singleShot(t.homeSysLogo, this, [this] { source_->syslogo(); });
}

SDPHomeViewController::~SDPHomeViewController() {
    ZLOG(DEBUG, "deinit");
}

// Used for the two view buttons and the group buttons alike. reloadGrid calls it for each of them
// at every rebuild, so the look is applied only when the button does not carry it yet, and
// otherwise just the state changes.
void SDPHomeViewController::styleViewButton(QPushButton* button, bool chosen) {
    if (button->property("lookKind").toString() != QLatin1String(look::kindName(look::Kind::tabPill)))
        look::apply(button, look::Kind::tabPill);
    look::setState(button, chosen ? look::State::on : look::State::none);
}

// The two buttons stand side by side in the design: 8 to 108, a gap of 10, then 118 to 218. The
// group bar follows at 228.
QRect SDPHomeViewController::viewButtonFrame(bool all) {
    return fromDesignFrame(all ? QRect(118, 15, 100, 28) : QRect(8, 15, 100, 28), kTopHeight);
}

void SDPHomeViewController::setupHomeViews() {
    topBgView_ = new QWidget(this);
    topBgView_->setObjectName("topBgView");
    topBgView_->setGeometry(0, 0, kWidth, kTopHeight);

    // The button takes ownership of the shadow effect. The chosen flag only sets the first look;
    // from the first reloadGrid on, the model's selection decides.
    auto makeViewButton = [this](const char* name, const QString& title, QRect frame, bool chosen) {
        auto* b = new QPushButton(title, topBgView_);
        b->setObjectName(name);
        b->setToolTip(plainToolTip(title));
        b->setGeometry(frame);
        b->setFont(designFont(13));
        b->setCursor(Qt::PointingHandCursor);
        auto* shadow = new QGraphicsDropShadowEffect(b);
        shadow->setOffset(0, 0);
        shadow->setBlurRadius(5);
        shadow->setColor(look::shadow);
        b->setGraphicsEffect(shadow);
        styleViewButton(b, chosen);
        return b;
    };
    commonButton_ = makeViewButton("commonButton", "常用应用", viewButtonFrame(false), true);
    allButton_ = makeViewButton("allButton", "全部应用", viewButtonFrame(true), false);
    connect(commonButton_, &QPushButton::clicked, this, [this] { model_->commonButtonAction(); });
    connect(allButton_, &QPushButton::clicked, this, [this] { model_->allButtonAction(); });

    buttonScrollView_ = new QScrollArea(topBgView_);
    buttonScrollView_->setObjectName("buttonScrollView");
    buttonScrollView_->setGeometry(fromDesignFrame(QRect(228, 10, 540, 38), kTopHeight));
    buttonScrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    buttonScrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    buttonScrollView_->setFrameShape(QFrame::NoFrame);
    paintPage(buttonScrollView_->viewport());
    // Both signals are needed for the arrow images: the value changes when the bar scrolls, while
    // the range changes when the groups are replaced or the page is resized, possibly with the
    // value staying put.
    connect(buttonScrollView_->horizontalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { frameDidChange(); });
    connect(buttonScrollView_->horizontalScrollBar(), &QScrollBar::rangeChanged, this,
            [this] { frameDidChange(); });

    auto makeArrow = [this](const char* name, QRect frame) {
        auto* b = new QPushButton(topBgView_);
        b->setObjectName(name);
        b->setGeometry(fromDesignFrame(frame, kTopHeight));
        b->setFlat(true);
        b->setCursor(Qt::PointingHandCursor);
        look::apply(b, look::Kind::bareButton);
        b->setIconSize(frame.size());
        // Hidden until rebuildGroupBar has counted the groups.
        b->hide();
        return b;
    };
    leftButton_ = makeArrow("leftButton", {780, 20, 8, 14});
    rightButton_ = makeArrow("rightButton", {795, 20, 8, 14});
    leftButton_->setIcon(homeImage("箭头L2", {8, 14}));
    leftButton_->setProperty("image", "箭头L2");
    rightButton_->setIcon(homeImage("箭头R", {8, 14}));
    rightButton_->setProperty("image", "箭头R");
    connect(leftButton_, &QPushButton::clicked, this, [this] { leftButtonAction(); });
    connect(rightButton_, &QPushButton::clicked, this, [this] { rightButtonAction(); });

    collectionScroll_ = new QScrollArea(this);
    collectionScroll_->setObjectName("collectionScroll");
    collectionScroll_->setGeometry(0, kTopHeight, kWidth, kHeight - kTopHeight);
    collectionScroll_->setFrameShape(QFrame::NoFrame);
    collectionScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without a visible scroll bar the grid can still be scrolled with the wheel.
    collectionScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    paintPage(collectionScroll_->viewport());
    // Made without a parent because setWidget below hands it to the scroll area.
    collectionView_ = new QWidget;
    collectionView_->setObjectName("collectionView");
    paintPage(collectionView_);
    collectionScroll_->setWidget(collectionView_);
    // Has to come last: it fills the scroll area and shows or hides the arrows, so these must
    // exist.
    rebuildGroupBar();
}

// Replaces the whole bar with one button per group. The buttons start unchosen; reloadGrid marks
// the current one afterwards.
void SDPHomeViewController::rebuildGroupBar() {
    const auto& groups = model_->resgroupList();
    auto* bar = new QWidget;
    bar->setObjectName("scview");
    paintPage(bar);
    // Seven groups make a bar 770 wide. Without groups the width is 1, so the widget is never
    // given an empty size.
    bar->resize(std::max<int>(1, kGroupStep * static_cast<int>(groups.size())), 38);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const QString title = shownText(HomePageModel::groupTitle(groups[i]));
        auto* b = new QPushButton(bar);
        b->setObjectName("groupButton");
        // The tag is the group's index in the model's list. groupButtons sorts by it and
        // reloadGrid compares it with the current selection.
        b->setProperty("tag", static_cast<int>(i));
        b->setToolTip(plainToolTip(title));
        b->setGeometry(fromDesignFrame(QRect(kGroupStep * static_cast<int>(i), 5, 100, 28), 38));
        b->setFont(designFont(13));
        // 88 leaves 6 on either side of the text in a button of 100; the tooltip has the full
        // title.
        b->setText(QFontMetrics(b->font()).elidedText(title, Qt::ElideRight, 88));
        b->setCursor(Qt::PointingHandCursor);
        styleViewButton(b, false);
        // The index is captured by value and means a position in the list the bar was built from,
        // so a changed group list needs a new bar.
        connect(b, &QPushButton::clicked, this, [this, i] { model_->buttonAction(static_cast<int>(i)); });
    }
    buttonScrollView_->setWidget(bar);  // the old bar is deleted
    scview_ = bar;
    // Six groups and more do not fit the bar: the arrows scroll it.
    const bool arrows = groups.size() >= 6;
    leftButton_->setVisible(arrows);
    rightButton_->setVisible(arrows);
}

// Gives the buttons in group order by sorting on the tag, so no caller depends on the order of the
// child list. Before the bar exists the result is empty.
std::vector<QPushButton*> SDPHomeViewController::groupButtons() const {
    std::vector<QPushButton*> out;
    if (!scview_) return out;
    for (auto* b : scview_->findChildren<QPushButton*>("groupButton", Qt::FindDirectChildrenOnly))
        out.push_back(b);
    std::sort(out.begin(), out.end(), [](QPushButton* a, QPushButton* b) {
        return a->property("tag").toInt() < b->property("tag").toInt();
    });
    return out;
}

std::vector<ResourceItem*> SDPHomeViewController::tiles() const {
    std::vector<ResourceItem*> out;
    for (const auto& t : tiles_)
        if (t) out.push_back(t);
    return out;
}

// The frame is in page coordinates, below the top bar. With 5 columns, index 7 falls in row 1,
// column 2; for tiles 120 wide with a gap of 42 its left edge is 24 + 2 * 162 = 348.
QRect SDPHomeViewController::tileFrame(std::size_t index, int pageWidth) {
    const GridMetrics grid = gridMetrics(pageWidth);
    const int row = static_cast<int>(index) / grid.columns, col = static_cast<int>(index) % grid.columns;
    return QRect(kInset + col * (ResourceItem::kWidth + grid.gap),
                 kTopHeight + kGridTop + row * (ResourceItem::kHeight + kSpacing), ResourceItem::kWidth,
                 ResourceItem::kHeight);
}

// Brings the buttons and tiles in line with the model: first the chosen look, then a fresh tile
// for each shown resource. Tiles are replaced, not updated, so a change that affects them, such as
// the tooltip switch, takes effect only through this call.
void SDPHomeViewController::reloadGrid() {
    const int current = model_->selectGroup();
    styleViewButton(commonButton_, current == HomePageModel::kFavourites);
    styleViewButton(allButton_, current == HomePageModel::kAllResources);
    for (auto* b : groupButtons()) styleViewButton(b, b->property("tag").toInt() == current);

    // Later: the tile whose click led here is still in its signal.
    for (auto& t : tiles_)
        if (t) {
            // Hidden at once, because deleteLater leaves the old tile in place until the event
            // loop runs, where it would overlap the new ones.
            t->hide();
            t->deleteLater();
        }
    tiles_.clear();
    const auto& list = model_->shown();
    // Read once for the whole rebuild, so all new tiles agree.
    const bool tips = sysInfo_.isShowToolTip.load();
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto* tile = new ResourceItem(list[i], tips, collectionView_);
        tile->setProperty("index", static_cast<int>(i));
        // The captured index refers to the model's shown list as it is now; a changed list
        // therefore has to be followed by a rebuild before the next click.
        connect(tile, &ResourceItem::activated, this, [this, i] { model_->itemImageSelectAction(i); });
        connect(tile, &ResourceItem::starClicked, this, [this, i] { model_->itemFaveriteSelectAction(i); });
        // A child added to a parent that is already visible stays hidden until it is shown
        // explicitly.
        tile->show();
        tiles_.emplace_back(tile);
    }
    placeTiles();
}

// Moves the existing tiles without making new ones, which lets a resize reflow the grid cheaply.
// Only live tiles are counted, so a deleted one leaves no hole.
void SDPHomeViewController::placeTiles() {
    const int width = collectionScroll_->width();
    std::size_t i = 0;
    int bottom = 0;
    for (const auto& tile : tiles_) {
        if (!tile) continue;
        // tileFrame measures from the page's top, while the tiles' parent begins below the top
        // bar, so that height is taken off again.
        const QRect frame = tileFrame(i++, width).translated(0, -kTopHeight);
        tile->move(frame.topLeft());
        // QRect::bottom() is the last row inside the frame, one less than top plus height, hence
        // the 1. The spacing leaves a margin under the last row.
        bottom = frame.bottom() + 1 + kSpacing;
    }
    // At least as high as the visible area, so a short grid fills it and does not scroll.
    collectionView_->resize(width, std::max(collectionScroll_->height(), bottom));
    // Without a resource to show, the grid says why, below the tiles it still has (the way to the
    // picker or to the application sheet).
    const QString empty = QString::fromStdString(model_->emptyText());
    // With tiles ending at 200 the text starts at 208; with no tiles it starts at 40.
    const int top = bottom > 0 ? bottom + 8 : 40;
    showEmptyState(collectionView_, empty, QRect(24, top, std::max(width - 48, 100), 40));
}

void SDPHomeViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A resize that comes before the views are built has nothing to lay out.
    if (topBgView_) layoutPage();
}

void SDPHomeViewController::layoutPage() {
    // The top bar and the grid take the page's whole width: the group bar grows to the arrows,
    // which keep their place at the right edge, and the tiles reflow.
    const int w = width();
    topBgView_->setGeometry(0, 0, w, kTopHeight);
    const QRect bar = buttonScrollView_->geometry();
    // At the design's width this gives back the design's bar: 818 - 38 - 12 - 228 = 540. On a very
    // narrow page the width stops at 0 and does not go negative.
    buttonScrollView_->setGeometry(
        bar.x(), bar.y(), std::max(0, w - kLeftArrowFromRight - kBarToArrows - bar.x()), bar.height());
    leftButton_->move(w - kLeftArrowFromRight, leftButton_->y());
    rightButton_->move(w - kRightArrowFromRight, rightButton_->y());
    collectionScroll_->setGeometry(0, kTopHeight, w, std::max(0, height() - kTopHeight));
    placeTiles();
}

// Goes back to the previous step. The 1 taken off makes a position already on a step move a full
// one: 220 gives 219 / 110 = 1 and so 110, while 250 gives 2 and so 220. At 0 the division yields
// 0 and the bar stays.
void SDPHomeViewController::leftButtonAction() {
    const int x = buttonScrollView_->horizontalScrollBar()->value();
    const int n = (x - 1) / kGroupStep;
    buttonScrollView_->horizontalScrollBar()->setValue(kGroupStep * n);
}

// Goes on to the next step: both 220 and 250 lead to 330. Past the end, the scroll bar limits the
// value to its maximum.
void SDPHomeViewController::rightButtonAction() {
    const int x = buttonScrollView_->horizontalScrollBar()->value();
    const int n = x / kGroupStep + 1;
    buttonScrollView_->horizontalScrollBar()->setValue(kGroupStep * n);
}

// Picks each arrow's image by whether there is more to scroll on its side. Seven groups in a view
// of 540 give a maximum of 230: at 0 only the right arrow has somewhere to go, at 230 only the
// left. If everything fits, value and maximum are both 0 and both arrows get their end image.
void SDPHomeViewController::frameDidChange() {
    const QScrollBar* bar = buttonScrollView_->horizontalScrollBar();
    const char* left = bar->value() != 0 ? "箭头L" : "箭头L2";
    const char* right = bar->value() != bar->maximum() ? "箭头R" : "箭头R2";
    leftButton_->setIcon(homeImage(left, {8, 14}));
    leftButton_->setProperty("image", left);
    rightButton_->setIcon(homeImage(right, {8, 14}));
    rightButton_->setProperty("image", right);
}

void SDPHomeViewController::showAlertSheet(const std::string& text) {
    // The namespace is spelled out because this member's name hides the free function.
    zelqa::showAlertSheet(this, qs(text));
}

void SDPHomeViewController::openUrl(const std::string& url) {
    // Strict parsing makes a malformed address invalid instead of quietly correcting it.
    const QUrl address(qs(url), QUrl::StrictMode);
    if (!address.isValid()) {
        // The address may carry a key or a sign-on ticket: it is not logged.
        ZLOG(DEBUG, "无效的访问路径:");
        zelqa::showAlertSheet(this, tr(HomePageModel::kInvalidAddress));
        return;
    }
    // A refused scheme is the invalid address the user sees; a browser that would not start, the
    // missing browser.
    const QString scheme = address.scheme().toLower();
    // An address without a scheme, such as "portal/index", can pass the validity check as a
    // relative one; its scheme is empty, so it ends here.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        openExternalUrl(address);  // refuses it and logs the scheme
        zelqa::showAlertSheet(this, tr(HomePageModel::kInvalidAddress));
        return;
    }
    openInBrowser(this, address);
}

bool SDPHomeViewController::connected() const {
    return sysInfo_.isConnect.load();
}

void SDPHomeViewController::showFailure(const std::string& text) {
    // Its one failure is that the link is down: said as the window's own, so the switch's try and
    // the link that comes up take it away with the window's.
    showFailureHint(failureHintPlaceOf(this), tr(text.c_str()));
}

// Shared by both sheets, with the slot's type choosing which one is made. Tiles take their
// tooltips when they are built, so the switch is followed by reloadGrid both on opening and on
// closing. A sheet still in the slot is deleted, so each slot tracks one at a time.
template <class Sheet>
Sheet* SDPHomeViewController::openSheet(QPointer<Sheet>& slot) {
    sysInfo_.isShowToolTip = false;
    reloadGrid();
    if (slot) slot->deleteLater();
    // The parent is the window and not this page, so the sheet can outlive the page; that is why
    // its handler checks the guard before touching anything here.
    auto* sheet = new Sheet(source_, window());
    slot = sheet;
    // Tooltips come back when the sheet closes (the application sheet's too).
    sheet->completeHandler = [this, guard = QPointer<SDPHomeViewController>(this)] {
        if (!guard) return;
        sysInfo_.isShowToolTip = true;
        reloadGrid();
    };
    sheet->present();
    return sheet;
}

void SDPHomeViewController::openCommonResourcePicker() {
    openSheet(commonResourceVC_);
}

void SDPHomeViewController::openApplySheet() {
    openSheet(applyResourceVC_);
}

void SDPHomeViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Runs each time the page is shown, so coming back to it repeats the check.
    VemNotification::shared().checkNotiGranted();
}

}  // namespace zelqa
