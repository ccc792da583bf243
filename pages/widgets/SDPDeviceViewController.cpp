/*
 * Shows the user's devices as a table page, and one device's terminal in a panel laid over the
 * window. Each of the two widgets builds its controls first and then creates a model that holds a
 * reference back to it. Presses go to the model, by row index on the page, and results come back
 * through showRows, showRow, confirm, showFailure and openTerminalPanel. Pictures are painted in
 * code by deviceImage from a name carried in the row. Column positions are design numbers scaled
 * to the current width, so rows and headings stay aligned when the page is resized or a scroll bar
 * appears.
 */
#include "pages/widgets/SDPDeviceViewController.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "pages/widgets/PagesLook.h"
#include "ui/AlertPresenter.h"
#include "ui/SystemHintViewController.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

// Cells are centred in this height: a 20 high label starts at (40 - 20) / 2 = 10.
constexpr int kRowHeight = 40;
// Free space on both sides of the table; the headings, which are children of the page and not of
// the table, add it to their own positions.
constexpr int kTableMargin = 9;
// The table's columns as the design places them in a row 800 wide; a wider page spreads them.
constexpr int kDesignRowWidth = 800;
// These are design units, not pixels: pass them through columnX before placing anything.
constexpr int kNameX = 48, kFirstRuleX = 232, kTypeImageX = 335, kTypeX = 361, kSecondRuleX = 550,
              kOperateX = 640;

// Multiplies before dividing, since 232 / 800 alone would be 0 in integers. A row 800 wide keeps
// the design's numbers; at 1000 the first rule moves from 232 to 232 * 1000 / 800 = 290.
int columnX(int designX, int rowWidth) {
    return designX * rowWidth / kDesignRowWidth;
}

// `label`'s full text (its "fullText") elided to `width`.
void setElidedText(QWidget* w, int width) {
    // The whole text lives in a property because the widget's own text may already be shortened.
    // Eliding from the property lets a widened row show the lost characters again.
    const QString full = w->property("fullText").toString();
    const QString shown = w->fontMetrics().elidedText(full, Qt::ElideRight, width);
    // Buttons and labels have no common setText in QWidget, hence the two casts; a widget of
    // another type is left as it is.
    if (auto* b = qobject_cast<QPushButton*>(w))
        b->setText(shown);
    else if (auto* l = qobject_cast<QLabel*>(w))
        l->setText(shown);
}

// A row of the table: its cells follow its width.
class DeviceRowView : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Places the cells by object name, so the names given in makeRow and the ones used here must
    // match; a cell that isn't found is skipped without a message. At a width of 800 the name cell
    // gets 232 - 48 - 4 = 180 pixels, at 1000 it gets 290 - 60 - 4 = 226.
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        const int w = width();
        const int top = (kRowHeight - 20) / 2;
        const auto place = [this](const char* name, QRect r) {
            if (QWidget* c = findChild<QWidget*>(QLatin1String(name), Qt::FindDirectChildrenOnly))
                c->setGeometry(r);
        };
        place("firstRule", QRect(columnX(kFirstRuleX, w), (kRowHeight - 17) / 2, 1, 17));
        place("secondRule", QRect(columnX(kSecondRuleX, w), (kRowHeight - 17) / 2, 1, 17));
        const int nameWidth = columnX(kFirstRuleX, w) - columnX(kNameX, w) - 4;
        place("nameButton", QRect(columnX(kNameX, w), top, nameWidth, 20));
        place("deviceTypeImage", QRect(columnX(kTypeImageX, w), (kRowHeight - 16) / 2, 16, 16));
        const int typeWidth = columnX(kSecondRuleX, w) - columnX(kTypeX, w) - 10;
        place("deviceTypeLabel", QRect(columnX(kTypeX, w), top, typeWidth, 20));
        place("bindButton", QRect(columnX(kOperateX, w), top, 60, 20));
        // The 24 pixels taken off leave room for the 16 pixel icon in front of the name.
        if (QWidget* name = findChild<QWidget*>(QStringLiteral("nameButton")))
            setElidedText(name, nameWidth - 24);
        if (QWidget* type = findChild<QWidget*>(QStringLiteral("deviceTypeLabel")))
            setElidedText(type, typeWidth);
    }
};
// The panel's measures are fixed and do not scale with the window; only its position changes, in
// layoutViews.
constexpr int kPanelWidth = 620;
constexpr int kPanelBand = 46;
constexpr int kTerminalRowHeight = 226;

// Holds twice the pixels in each direction with a device pixel ratio of 2, so painting code keeps
// using logical sizes: 16 x 16 is stored as 32 x 32. The fill is needed because a new QPixmap
// starts with undefined content.
QPixmap blankImage(QSize size) {
    QPixmap pixmap(size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// A screen (or a phone) outline in `colour`, with a letter of the platform on it.
void drawDevice(QPainter& p, const QRectF& all, const QColor& colour, bool phone, const QString& letter) {
    // The line grows with the picture but never gets thinner than 1: a 71 wide area gives about
    // 4.4, a 15 wide one would give 0.94 and gets 1.
    p.setPen(QPen(colour, std::max(1.0, all.width() / 16)));
    p.setBrush(Qt::NoBrush);
    QRectF screen;
    if (phone) {
        // A phone is an upright frame, 56% of the width and centred, with a short line near its
        // lower edge.
        screen = QRectF(all.center().x() - all.width() * 0.28, all.top() + 1, all.width() * 0.56,
                        all.height() - 2);
        p.drawRoundedRect(screen, all.width() / 10, all.width() / 10);
        p.drawLine(QPointF(screen.center().x() - all.width() / 12, screen.bottom() - all.height() / 10),
                   QPointF(screen.center().x() + all.width() / 12, screen.bottom() - all.height() / 10));
    } else {
        // The screen takes 68% of the height; the rest is for the stand and a foot running from
        // 25% to 75% of the width.
        screen = QRectF(all.left() + 1, all.top() + 1, all.width() - 2, all.height() * 0.68);
        p.drawRoundedRect(screen, all.width() / 14, all.width() / 14);
        p.drawLine(QPointF(all.center().x(), screen.bottom()), QPointF(all.center().x(), all.bottom() - 1));
        p.drawLine(QPointF(all.left() + all.width() * 0.25, all.bottom() - 1),
                   QPointF(all.right() - all.width() * 0.25, all.bottom() - 1));
    }
    if (!letter.isEmpty()) {
        // The letter is sized from the screen, not the whole picture. A 72 pixel image gives 48.28
        // * 0.55, cut to 26; a 16 pixel one gives 5 and is raised to 6.
        QFont f = designFont(std::max(6, static_cast<int>(screen.height() * 0.55)), true);
        p.setFont(f);
        p.drawText(screen, Qt::AlignCenter, letter);
    }
}

}  // namespace

// Picks one of three drawings from the name: signal bars, a pc or phone whose colour tells its
// state, or a platform outline. There is no failure result: an unknown name ends in the last
// branch as a monitor with the name's first letter.
QPixmap deviceImage(const QString& name, QSize size) {
    QPixmap pixmap = blankImage(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF all(0.5, 0.5, size.width() - 1.0, size.height() - 1.0);
    if (name == QStringLiteral("信号上线") || name == QStringLiteral("信号下线")) {
        const QColor c = name == QStringLiteral("信号上线") ? look::success : look::textMuted;
        // Three rising bars of a signal.
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        const qreal w = all.width() / 5;
        for (int i = 0; i < 3; ++i) {
            // The bars reach 40%, 70% and 100% of the height and share one baseline, as each top
            // is measured up from the bottom.
            const qreal h = all.height() * (0.4 + 0.3 * i);
            p.drawRoundedRect(QRectF(all.left() + i * w * 1.7 + 1, all.bottom() - h, w, h), 1, 1);
        }
    } else if (name.startsWith(QLatin1String("pc")) || name.startsWith(QLatin1String("phone"))) {
        // A final 0 means on line here, so "pc0" is drawn in the accent colour and "pc1" in the
        // muted one.
        const bool online = name.endsWith(QLatin1Char('0'));
        drawDevice(
            p, all.adjusted(all.width() * 0.1, all.height() * 0.1, -all.width() * 0.1, -all.height() * 0.1),
            online ? look::accent : look::textMuted, name.startsWith(QLatin1String("phone")), {});
    } else {
        // The comparison is exact and case-sensitive. Phones carry no letter; "windows" would give
        // a monitor with W, while "other" and an empty name give a question mark.
        const bool phone = name == QLatin1String("ios") || name == QLatin1String("android");
        const QString letter =
            name == QLatin1String("other") || name.isEmpty() ? QStringLiteral("?") : name.left(1).toUpper();
        drawDevice(p, all, look::textSecondary, phone, phone ? QString() : letter);
    }
    return pixmap;
}

// ---- Terminal panel

OnlineTerminalManageVC::OnlineTerminalManageVC(DeviceEnvironment env, DeviceModel device, QWidget* parent)
    : QWidget(parent) {
    setObjectName("OnlineTerminalManageVC");
    const OverlayDialog dialog = overlayDialog(this, tr("在线终端"), kPanelWidth, kPanelBand);
    contentView_ = dialog.content;
    topbgView_ = dialog.band;
    removeButton_ = dialog.close;

    // The one terminal row.
    tableView_ = new QWidget(contentView_);
    tableView_->setObjectName("tableView");
    tableView_->setGeometry(0, kPanelBand, kPanelWidth, kTerminalRowHeight);
    terminalTypeImgView_ = new QLabel(tableView_);
    terminalTypeImgView_->setObjectName("terminalTypeImgView");
    terminalTypeImgView_->setGeometry(40, 40, 72, 72);
    const QString captions[] = {tr("MAC地址："), tr("IP地址："), tr("操作系统："), tr("接入时间：")};
    // The three arrays run in parallel: index i ties a caption to the member that receives its
    // label and to the object name. A new line needs an entry in each, and the loop's bound
    // raised.
    QLabel** values[] = {&macAddressLabel_, &ipAddressLabel_, &terminalTypeLabel_, &accessTimeLabel_};
    const char* names[] = {"macAddressLabel", "ipAddressLabel", "terminalTypeLabel", "accessTimeLabel"};
    for (int i = 0; i < 4; ++i) {
        auto* caption = new QLabel(captions[i], tableView_);
        caption->setFont(designFont(13));
        look::apply(caption, look::Kind::secondaryText);
        caption->setGeometry(150, 30 + i * 30, 90, 22);
        auto* value = new QLabel(tableView_);
        value->setObjectName(names[i]);
        value->setTextFormat(Qt::PlainText);  // the controller's text, shown as it stands
        value->setFont(designFont(13));
        look::apply(value, look::Kind::bodyText);
        // The value starts at 240 and is 620 - 280 = 340 wide, which leaves 40 free at the right
        // edge.
        value->setGeometry(240, 30 + i * 30, kPanelWidth - 280, 22);
        *values[i] = value;
    }
    offlineButton_ = new QPushButton(tableView_);
    offlineButton_->setObjectName("offlineButton");
    offlineButton_->setFont(designFont(13));
    offlineButton_->setGeometry(kPanelWidth - 40 - 90, kTerminalRowHeight - 40 - 32, 90, 32);
    contentView_->resize(kPanelWidth, kPanelBand + kTerminalRowHeight);

    // Created after the labels and the button, because showRow writes to them without checking for
    // null.
    model_ = std::make_unique<TerminalPanelModel>(*this, std::move(env), std::move(device));
    connect(removeButton_, &QPushButton::clicked, this, [this] { close(); });
    connect(offlineButton_, &QPushButton::clicked, this, [this] { model_->offlineAction(); });
    // No layout manages the panel, so it watches its parent's resize events to go on covering it.
    if (parent) parent->installEventFilter(this);
    layoutViews();
    model_->refreshList();
    // A child added to a window already on screen stays hidden until it is shown, and raise puts
    // it above its siblings.
    raise();
    show();
}

OnlineTerminalManageVC::~OnlineTerminalManageVC() = default;

// The widget itself covers the whole parent as the scrim, and only the content is centred. In a
// parent of 1000 x 700 the 620 x 272 content lands at 190, 214.
void OnlineTerminalManageVC::layoutViews() {
    if (QWidget* p = parentWidget()) setGeometry(p->rect());
    contentView_->move((width() - contentView_->width()) / 2, (height() - contentView_->height()) / 2);
}

// Only observes: the event goes on to the base class, so the parent still handles its own resize.
bool OnlineTerminalManageVC::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) layoutViews();
    return QWidget::eventFilter(watched, event);
}

void OnlineTerminalManageVC::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), look::scrim);
}

void OnlineTerminalManageVC::mousePressEvent(QMouseEvent* event) {
    // Accepting also stops Qt from passing the press on to the parent that lies under the scrim.
    event->accept();  // a press outside the panel's controls does nothing
}

void OnlineTerminalManageVC::showRow(const TerminalRow& row) {
    terminalTypeImgView_->setPixmap(deviceImage(QString::fromStdString(row.typeImage), QSize(72, 72)));
    macAddressLabel_->setText(QString::fromStdString(row.mac));
    ipAddressLabel_->setText(QString::fromStdString(row.ip));
    terminalTypeLabel_->setText(QString::fromStdString(row.osText));
    accessTimeLabel_->setText(QString::fromStdString(row.accessTime));
    // The title arrives as source text and is looked up at run time; without a translation it
    // appears unchanged.
    offlineButton_->setText(tr(row.offlineTitle.c_str()));
    // A disabled button emits no clicks, so offlineAction can't be started from here for a device
    // that is off line.
    offlineButton_->setEnabled(row.online);
    offlineButton_->setCursor(row.online ? Qt::PointingHandCursor : Qt::ArrowCursor);
    look::apply(offlineButton_, look::Kind::primaryButton);
}

void OnlineTerminalManageVC::confirm(const std::string& question, std::function<void(AlertAnswer)> answer) {
    // The one question here is whether to take the device off line: below its button.
    AlertPresenter::present(this, makeQuestion(QString::fromStdString(question), Consequence::destructive),
                            std::move(answer), offlineButton_);
}

void OnlineTerminalManageVC::showFailure(const std::string& text) {
    showSystemFailure(toastTarget(this), tr(text.c_str()).toStdString());
}

// Runs inside the close button's own click signal, so the panel is hidden at once but deleted only
// from the event loop. Deleting it directly would destroy the button while it is still emitting.
void OnlineTerminalManageVC::close() {
    hide();
    deleteLater();
}

// ---- Device page

SDPDeviceViewController::SDPDeviceViewController(DeviceEnvironment env, QWidget* parent)
    : QWidget(parent), env_(env) {
    setObjectName("SDPDeviceViewController");
    look::apply(this, look::Kind::pageSurface);

    auto* deviceTitleLabel = new QLabel(tr("我的设备"), this);
    deviceTitleLabel->setObjectName("deviceTitleLabel");
    deviceTitleLabel->setFont(designFont(16, true));
    look::apply(deviceTitleLabel, look::Kind::accentText);
    deviceTitleLabel->setGeometry(30, 16, 300, 26);
    const struct {
        const char* name;
        QString text;
        // Starting positions only, the table margin plus the design column; placeHeadings moves
        // the labels sideways later and keeps the 54 from the top.
        int x;
    } headings[] = {{"deviceNameLabel", tr("设备名称"), 9 + 48},
                    {"deviceTypeLabel", tr("设备类型"), 9 + 335},
                    {"operateLabel", tr("操作"), 9 + 640}};
    for (const auto& h : headings) {
        auto* label = new QLabel(h.text, this);
        label->setObjectName(h.name);
        label->setFont(designFont(13));
        look::apply(label, look::Kind::secondaryText);
        label->setGeometry(h.x, 54, 160, 20);
    }

    tableScrollView_ = new QScrollArea(this);
    tableScrollView_->setObjectName("tableScrollView");
    tableScrollView_->setFrameShape(QFrame::NoFrame);
    tableScrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A list longer than the page shows its (thin) scroll bar: what lies below is not cut off unseen.
    tableScrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Lets the content widget follow the viewport's width, which is what sends resize events to
    // the rows.
    tableScrollView_->setWidgetResizable(true);
    look::apply(tableScrollView_, look::Kind::transparentArea);
    deviceTableView_ = new QWidget;
    deviceTableView_->setObjectName("deviceTableView");
    look::apply(deviceTableView_, look::Kind::pageSurface);
    tableLayout_ = new QVBoxLayout(deviceTableView_);
    tableLayout_->setContentsMargins(0, 0, 0, 0);
    tableLayout_->setSpacing(0);
    // The stretch stays the last item for the page's lifetime and pushes the rows to the top;
    // showRows counts on it being there.
    tableLayout_->addStretch(1);
    tableScrollView_->setWidget(deviceTableView_);
    // The viewport can change width without the page being resized, which resizeEvent would not
    // notice.
    tableScrollView_->viewport()->installEventFilter(this);

    emptyLabel_ = new QLabel(tr("暂无设备"), this);
    emptyLabel_->setObjectName("emptyLabel");
    emptyLabel_->setAlignment(Qt::AlignCenter);
    emptyLabel_->setFont(designFont(14));
    look::apply(emptyLabel_, look::Kind::mutedText);

    layoutTable();
    // Comes last because showRows, the model's way to deliver rows, uses tableLayout_ and
    // emptyLabel_.
    model_ = std::make_unique<DevicePageModel>(*this, env_);
    model_->refreshData();
}

// The table never gets smaller than the design: a page 700 wide still gives 800, one 1000 wide
// gives 1000 - 18 = 982. The height likewise stops at 420.
void SDPDeviceViewController::layoutTable() {
    const int rowWidth = std::max(kDesignRowWidth, width() - 2 * kTableMargin);
    tableScrollView_->setGeometry(kTableMargin, 80, rowWidth, std::max(420, height() - 80 - kTableMargin));
    emptyLabel_->setGeometry(kTableMargin, 180, rowWidth, 30);
    placeHeadings();
}

void SDPDeviceViewController::placeHeadings() {
    // The viewport narrows while a long list shows its scroll bar: the headings follow the rows.
    const int rowWidth = tableScrollView_->viewport()->width();
    const std::pair<const char*, int> heads[] = {
        {"deviceNameLabel", kNameX}, {"deviceTypeLabel", kTypeImageX}, {"operateLabel", kOperateX}};
    // Direct children only, because every row has a label that is also named "deviceTypeLabel",
    // and a deeper search could move a row's cell instead of the heading.
    for (const auto& [name, x] : heads)
        if (auto* head = findChild<QLabel*>(QLatin1String(name), Qt::FindDirectChildrenOnly))
            head->move(kTableMargin + columnX(x, rowWidth), head->y());
}

bool SDPDeviceViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == tableScrollView_->viewport() && event->type() == QEvent::Resize) placeHeadings();
    return QWidget::eventFilter(watched, event);
}

void SDPDeviceViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutTable();
}

SDPDeviceViewController::~SDPDeviceViewController() {
    // The panel lives in the window's content but asks through this page's logic: it goes first.
    if (terminalManagerVC_) delete terminalManagerVC_.data();
    // Destroyed here, while the widgets and members it reaches through its reference to the page
    // still exist.
    model_.reset();
}

// Runs whenever Qt shows the page, also when a minimised window is restored, so pageShown has to
// cope with repeated calls.
void SDPDeviceViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->pageShown();
}

// Returns a row without a parent; inserting it in tableLayout_ gives it one. The click handlers
// keep `index`, which stays right because showRows rebuilds the whole table instead of moving
// rows.
QWidget* SDPDeviceViewController::makeRow(const DeviceRow& row, int index) {
    auto* rowView = new DeviceRowView;
    rowView->setObjectName(QStringLiteral("deviceRow%1").arg(index));
    rowView->setFixedHeight(kRowHeight);
    rowView->setMinimumWidth(kDesignRowWidth);
    // Hover is the style's own: one tracking per row, made once with it.
    look::apply(rowView, look::Kind::row);
    for (const char* name : {"firstRule", "secondRule"}) {
        auto* line = new QWidget(rowView);
        line->setObjectName(name);
        look::apply(line, look::Kind::rule);
    }
    auto* nameButton = new QPushButton(rowView);
    nameButton->setObjectName("nameButton");
    nameButton->setIcon(QIcon(deviceImage(QString::fromStdString(row.stateImage), QSize(16, 16))));
    nameButton->setIconSize(QSize(16, 16));
    nameButton->setFont(designFont(13));
    nameButton->setCursor(Qt::PointingHandCursor);
    look::apply(nameButton, look::Kind::rowButton);
    const QString title = QString::fromStdString(row.title);
    nameButton->setProperty("fullText", title);
    // A first guess for the design width, 180 less the icon's room; DeviceRowView elides again
    // from "fullText" once the row has its real size.
    nameButton->setText(nameButton->fontMetrics().elidedText(title, Qt::ElideRight, 180 - 24));
    nameButton->setToolTip(title.trimmed());

    auto* typeImage = new QLabel(rowView);
    typeImage->setObjectName("deviceTypeImage");
    typeImage->setPixmap(deviceImage(QString::fromStdString(row.platformImage), QSize(16, 16)));
    auto* typeLabel = new QLabel(rowView);
    typeLabel->setObjectName("deviceTypeLabel");
    typeLabel->setTextFormat(Qt::PlainText);
    typeLabel->setFont(designFont(13));
    look::apply(typeLabel, look::Kind::bodyText);
    typeLabel->setProperty("fullText", QString::fromStdString(row.osText));
    typeLabel->setText(
        typeLabel->fontMetrics().elidedText(QString::fromStdString(row.osText), Qt::ElideRight, 180));

    // Compared with the untranslated text, before tr, so the highlight does not depend on the
    // language. If the model's wording changes, this must change with it or the button falls back
    // to the plain style.
    const bool toBind = row.bindTitle == "绑定";
    auto* bindButton = new QPushButton(tr(row.bindTitle.c_str()), rowView);
    bindButton->setObjectName("bindButton");
    bindButton->setFont(designFont(12));
    bindButton->setCursor(Qt::PointingHandCursor);
    look::apply(bindButton, toBind ? look::Kind::pillPrimaryButton : look::Kind::pillButton);

    connect(nameButton, &QPushButton::clicked, this, [this, index] { model_->openTerminal(index); });
    connect(bindButton, &QPushButton::clicked, this, [this, index, bindButton] {
        // Set before bindAction, since confirm may be called from within it and reads this
        // pointer.
        pressedBind_ = bindButton;  // the question that follows opens below it
        model_->bindAction(index);
    });
    return rowView;
}

// Replaces the whole table with each call; an empty list leaves just the stretch and shows the
// empty label.
void SDPDeviceViewController::showRows(std::vector<DeviceRow> rows) {
    rows_ = std::move(rows);
    // The old rows leave the table now and are deleted once control is back in the event loop.
    while (tableLayout_->count() > 1) {
        // takeAt gives up the layout item but not the widget, so both are disposed of separately.
        // With three rows the count goes from 4 to 1 and the stretch remains.
        QLayoutItem* item = tableLayout_->takeAt(0);
        if (QWidget* old = item->widget()) {
            // Hidden first, as the row is still a child of the table and would stay visible until
            // its deletion. The deletion waits because this may run inside a click on one of that
            // row's buttons.
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    // Inserting at position i keeps each row ahead of the stretch and makes its place equal to the
    // index its buttons send.
    for (std::size_t i = 0; i < rows_.size(); ++i)
        tableLayout_->insertWidget(static_cast<int>(i), makeRow(rows_[i], static_cast<int>(i)));
    emptyLabel_->setVisible(rows_.empty());
}

void SDPDeviceViewController::confirm(const std::string& question, BindKind kind,
                                      std::function<void(AlertAnswer)> answer) {
    // Return answers 确定 to a bind, which can be undone, and never to an unbind.
    const Consequence consequence =
        kind == BindKind::bind ? Consequence::reversible : Consequence::destructive;
    AlertPresenter::present(this, makeQuestion(tr(question.c_str()), consequence), std::move(answer),
                            pressedBind_.data());
}

void SDPDeviceViewController::showFailure(const std::string& text) {
    showSystemFailure(toastTarget(this), tr(text.c_str()).toStdString());
}

void SDPDeviceViewController::openTerminalPanel(const DeviceModel& device) {
    // Closes the earlier panel before the pointer is overwritten, so that at most one stays
    // visible; its deletion follows later from the event loop.
    if (terminalManagerVC_) terminalManagerVC_->close();
    // The parent is the widget toastTarget returns rather than this page, and the panel covers
    // that widget. It shows itself from its constructor.
    terminalManagerVC_ = new OnlineTerminalManageVC(model_->panelEnvironment(), device, toastTarget(this));
}

}  // namespace zelqa
