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

constexpr int kRowHeight = 40;
constexpr int kRowWidth = 800;  // the design's table width; the columns keep their share of it
constexpr int kTableLeft = 9;
constexpr int kTableTop = 80;

// A column's left edge in a table `width` wide, from its place in the design's table.
int column(int designX, int width) {
    return designX * width / kRowWidth;
}
constexpr int kPanelWidth = 620;
constexpr int kPanelBand = 46;
constexpr int kTerminalRowHeight = 226;

QPixmap blankImage(QSize size) {
    QPixmap pixmap(size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// A screen (or a phone) outline in `colour`, with a letter of the platform on it.
void drawDevice(QPainter& p, const QRectF& all, const QColor& colour, bool phone, const QString& letter) {
    p.setPen(QPen(colour, std::max(1.0, all.width() / 16)));
    p.setBrush(Qt::NoBrush);
    QRectF screen;
    if (phone) {
        screen = QRectF(all.center().x() - all.width() * 0.28, all.top() + 1, all.width() * 0.56,
                        all.height() - 2);
        p.drawRoundedRect(screen, all.width() / 10, all.width() / 10);
        p.drawLine(QPointF(screen.center().x() - all.width() / 12, screen.bottom() - all.height() / 10),
                   QPointF(screen.center().x() + all.width() / 12, screen.bottom() - all.height() / 10));
    } else {
        screen = QRectF(all.left() + 1, all.top() + 1, all.width() - 2, all.height() * 0.68);
        p.drawRoundedRect(screen, all.width() / 14, all.width() / 14);
        p.drawLine(QPointF(all.center().x(), screen.bottom()), QPointF(all.center().x(), all.bottom() - 1));
        p.drawLine(QPointF(all.left() + all.width() * 0.25, all.bottom() - 1),
                   QPointF(all.right() - all.width() * 0.25, all.bottom() - 1));
    }
    if (!letter.isEmpty()) {
        QFont f = designFont(std::max(6, static_cast<int>(screen.height() * 0.55)), true);
        p.setFont(f);
        p.drawText(screen, Qt::AlignCenter, letter);
    }
}

QString stylesheetColour(const QColor& c, qreal alpha = 1.0) {
    return cssColour(c, alpha);
}

}  // namespace

QPixmap deviceImage(const QString& name, QSize size) {
    QPixmap pixmap = blankImage(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF all(0.5, 0.5, size.width() - 1.0, size.height() - 1.0);
    if (name == QStringLiteral("信号上线") || name == QStringLiteral("信号下线")) {
        const QColor c = name == QStringLiteral("信号上线") ? look::deviceOnline : look::deviceOffline;
        // Three rising bars of a signal.
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        const qreal w = all.width() / 5;
        for (int i = 0; i < 3; ++i) {
            const qreal h = all.height() * (0.4 + 0.3 * i);
            p.drawRoundedRect(QRectF(all.left() + i * w * 1.7 + 1, all.bottom() - h, w, h), 1, 1);
        }
    } else if (name.startsWith(QLatin1String("pc")) || name.startsWith(QLatin1String("phone"))) {
        const bool online = name.endsWith(QLatin1Char('0'));
        drawDevice(
            p, all.adjusted(all.width() * 0.1, all.height() * 0.1, -all.width() * 0.1, -all.height() * 0.1),
            online ? look::deviceTitle : look::mutedText, name.startsWith(QLatin1String("phone")), {});
    } else {
        const bool phone = name == QLatin1String("ios") || name == QLatin1String("android");
        const QString letter =
            name == QLatin1String("other") || name.isEmpty() ? QStringLiteral("?") : name.left(1).toUpper();
        drawDevice(p, all, look::secondaryText, phone, phone ? QString() : letter);
    }
    return pixmap;
}

// ---- Terminal panel

OnlineTerminalManageVC::OnlineTerminalManageVC(DeviceEnvironment env, DeviceModel device, QWidget* parent)
    : QWidget(parent) {
    setObjectName("OnlineTerminalManageVC");
    const OverlayDialog dialog =
        overlayDialog(this, tr("在线终端"), look::terminalBand, kPanelWidth, kPanelBand);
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
    QLabel** values[] = {&macAddressLabel_, &ipAddressLabel_, &terminalTypeLabel_, &accessTimeLabel_};
    const char* names[] = {"macAddressLabel", "ipAddressLabel", "terminalTypeLabel", "accessTimeLabel"};
    for (int i = 0; i < 4; ++i) {
        auto* caption = new QLabel(captions[i], tableView_);
        caption->setFont(designFont(13));
        caption->setStyleSheet(QStringLiteral("color:%1").arg(stylesheetColour(look::secondaryText)));
        caption->setGeometry(150, 30 + i * 30, 90, 22);
        auto* value = new QLabel(tableView_);
        value->setObjectName(names[i]);
        value->setTextFormat(Qt::PlainText);  // the controller's text, shown as it stands
        value->setFont(designFont(13));
        value->setStyleSheet(QStringLiteral("color:%1").arg(stylesheetColour(look::text)));
        value->setGeometry(240, 30 + i * 30, kPanelWidth - 280, 22);
        *values[i] = value;
    }
    offlineButton_ = new QPushButton(tableView_);
    offlineButton_->setObjectName("offlineButton");
    offlineButton_->setFont(designFont(13));
    offlineButton_->setGeometry(kPanelWidth - 40 - 90, kTerminalRowHeight - 40 - 32, 90, 32);
    contentView_->resize(kPanelWidth, kPanelBand + kTerminalRowHeight);

    model_ = std::make_unique<TerminalPanelModel>(*this, std::move(env), std::move(device));
    connect(removeButton_, &QPushButton::clicked, this, [this] { close(); });
    connect(offlineButton_, &QPushButton::clicked, this, [this] { model_->offlineAction(); });
    if (parent) parent->installEventFilter(this);
    layoutViews();
    model_->refreshList();
    raise();
    show();
}

OnlineTerminalManageVC::~OnlineTerminalManageVC() = default;

void OnlineTerminalManageVC::layoutViews() {
    if (QWidget* p = parentWidget()) setGeometry(p->rect());
    contentView_->move((width() - contentView_->width()) / 2, (height() - contentView_->height()) / 2);
}

bool OnlineTerminalManageVC::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) layoutViews();
    return QWidget::eventFilter(watched, event);
}

void OnlineTerminalManageVC::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), look::terminalScrim);
}

void OnlineTerminalManageVC::mousePressEvent(QMouseEvent* event) {
    event->accept();  // a press outside the panel's controls does nothing
}

void OnlineTerminalManageVC::showRow(const TerminalRow& row) {
    terminalTypeImgView_->setPixmap(deviceImage(QString::fromStdString(row.typeImage), QSize(72, 72)));
    macAddressLabel_->setText(QString::fromStdString(row.mac));
    ipAddressLabel_->setText(QString::fromStdString(row.ip));
    terminalTypeLabel_->setText(QString::fromStdString(row.osText));
    accessTimeLabel_->setText(QString::fromStdString(row.accessTime));
    offlineButton_->setText(tr(row.offlineTitle.c_str()));
    offlineButton_->setEnabled(row.online);
    offlineButton_->setCursor(row.online ? Qt::PointingHandCursor : Qt::ArrowCursor);
    const QColor fill = row.online ? look::deviceTitle : look::mutedText;
    offlineButton_->setStyleSheet(withLook(QStringLiteral("QPushButton{border:none;border-radius:4px;"
                                                          "background:%1;color:@onAccent}"
                                                          "QPushButton:hover{background:%2}")
                                               .arg(stylesheetColour(fill), stylesheetColour(fill, 0.8))));
}

void OnlineTerminalManageVC::confirm(const std::string& question, std::function<void(int)> answer) {
    AlertPresenter::present(this, makeAlert(QString::fromStdString(question), true), std::move(answer));
}

void OnlineTerminalManageVC::showFailure(const std::string& text) {
    showSystemFailure(toastTarget(this), tr(text.c_str()).toStdString());
}

void OnlineTerminalManageVC::close() {
    hide();
    deleteLater();
}

// ---- Device page

SDPDeviceViewController::SDPDeviceViewController(DeviceEnvironment env, QWidget* parent)
    : QWidget(parent), env_(env) {
    setObjectName("SDPDeviceViewController");
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(
        QStringLiteral("#SDPDeviceViewController{background:%1}").arg(stylesheetColour(look::page)));

    auto* deviceTitleLabel = new QLabel(tr("我的设备"), this);
    deviceTitleLabel->setObjectName("deviceTitleLabel");
    deviceTitleLabel->setFont(designFont(16, true));
    deviceTitleLabel->setStyleSheet(QStringLiteral("color:%1").arg(stylesheetColour(look::deviceTitle)));
    deviceTitleLabel->setGeometry(30, 16, 300, 26);
    const struct {
        const char* name;
        QString text;
        int x;
    } headings[] = {{"deviceNameLabel", tr("设备名称"), 9 + 48},
                    {"deviceTypeLabel", tr("设备类型"), 9 + 335},
                    {"operateLabel", tr("操作"), 9 + 640}};
    int heading = 0;
    for (const auto& h : headings) {
        auto* label = new QLabel(h.text, this);
        label->setObjectName(h.name);
        label->setFont(designFont(13));
        label->setStyleSheet(QStringLiteral("color:%1").arg(stylesheetColour(look::greyText)));
        label->setGeometry(h.x, 54, 160, 20);
        headings_[heading++] = label;
    }

    tableScrollView_ = new QScrollArea(this);
    tableScrollView_->setObjectName("tableScrollView");
    tableScrollView_->setFrameShape(QFrame::NoFrame);
    tableScrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A list longer than the page shows its scroll bar: what lies below is not cut off unseen.
    tableScrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tableScrollView_->setWidgetResizable(true);
    tableScrollView_->setGeometry(kTableLeft, kTableTop, kRowWidth, 420);
    tableScrollView_->setStyleSheet(
        QStringLiteral("QScrollArea{background:%1}"
                       "QScrollBar:vertical{width:8px;background:transparent;margin:0}"
                       "QScrollBar::handle:vertical{background:%2;border-radius:4px;min-height:30px}"
                       "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0}"
                       "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:none}")
            .arg(stylesheetColour(look::page), stylesheetColour(look::mutedText)));
    deviceTableView_ = new QWidget;
    deviceTableView_->setObjectName("deviceTableView");
    deviceTableView_->setAttribute(Qt::WA_StyledBackground);
    deviceTableView_->setStyleSheet(
        QStringLiteral("#deviceTableView{background:%1}").arg(stylesheetColour(look::page)));
    tableLayout_ = new QVBoxLayout(deviceTableView_);
    tableLayout_->setContentsMargins(0, 0, 0, 0);
    tableLayout_->setSpacing(0);
    tableLayout_->addStretch(1);
    tableScrollView_->setWidget(deviceTableView_);

    emptyLabel_ = new QLabel(tr("暂无设备"), this);
    emptyLabel_->setObjectName("emptyLabel");
    emptyLabel_->setAlignment(Qt::AlignCenter);
    emptyLabel_->setFont(designFont(14));
    emptyLabel_->setStyleSheet(QStringLiteral("color:%1").arg(stylesheetColour(look::mutedText)));
    emptyLabel_->setGeometry(9, 180, kRowWidth, 30);

    model_ = std::make_unique<DevicePageModel>(*this, env_);
    model_->refreshData();
}

SDPDeviceViewController::~SDPDeviceViewController() {
    // The panel lives in the window's content but asks through this page's logic: it goes first.
    if (terminalManagerVC_) delete terminalManagerVC_.data();
    model_.reset();
}

void SDPDeviceViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->pageShown();
}

QWidget* SDPDeviceViewController::makeRow(const DeviceRow& row, int index) {
    auto* rowView = new QWidget;
    rowView->setObjectName(QStringLiteral("deviceRow%1").arg(index));
    rowView->setFixedHeight(kRowHeight);
    rowView->resize(kRowWidth, kRowHeight);
    rowView->setAttribute(Qt::WA_StyledBackground);
    // Hover is the style's own: one tracking per row, made once with it.
    rowView->setStyleSheet(QStringLiteral("#deviceRow%1{background:transparent;border-bottom:1px solid %2}"
                                          "#deviceRow%1:hover{background:%3}")
                               .arg(index)
                               .arg(stylesheetColour(look::border), stylesheetColour(look::rowHover)));
    for (const char* name : {"nameLine", "typeLine"}) {
        auto* line = new QWidget(rowView);
        line->setObjectName(name);
        line->setAttribute(Qt::WA_StyledBackground);
        line->setStyleSheet(QStringLiteral("background:%1").arg(stylesheetColour(look::border)));
    }
    auto* nameButton = new QPushButton(rowView);
    nameButton->setObjectName("nameButton");
    nameButton->setIcon(QIcon(deviceImage(QString::fromStdString(row.stateImage), QSize(16, 16))));
    nameButton->setIconSize(QSize(16, 16));
    nameButton->setFont(designFont(13));
    nameButton->setCursor(Qt::PointingHandCursor);
    nameButton->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;text-align:left;"
                                             "color:%1;padding:0}QPushButton:hover{color:%2}")
                                  .arg(stylesheetColour(look::text), stylesheetColour(look::accent)));
    const QString title = QString::fromStdString(row.title);
    nameButton->setToolTip(title.trimmed());

    auto* typeImage = new QLabel(rowView);
    typeImage->setObjectName("deviceTypeImage");
    typeImage->setPixmap(deviceImage(QString::fromStdString(row.platformImage), QSize(16, 16)));
    typeImage->resize(16, 16);
    auto* typeLabel = new QLabel(rowView);
    typeLabel->setObjectName("deviceTypeLabel");
    typeLabel->setTextFormat(Qt::PlainText);
    typeLabel->setFont(designFont(13));
    typeLabel->setStyleSheet(
        QStringLiteral("color:%1;background:transparent").arg(stylesheetColour(look::text)));

    const bool toBind = row.bindTitle == "绑定";
    auto* bindButton = new QPushButton(tr(row.bindTitle.c_str()), rowView);
    bindButton->setObjectName("bindButton");
    bindButton->setFont(designFont(12));
    bindButton->setCursor(Qt::PointingHandCursor);
    const QColor fill = toBind ? look::accent : look::surface;
    const QColor titleColour = toBind ? look::onAccent : look::accent;
    bindButton->setStyleSheet(
        QStringLiteral("QPushButton{border:1px solid %1;border-radius:10px;background:%2;"
                       "color:%3;padding:0}QPushButton:hover{background:%4}")
            .arg(stylesheetColour(look::accent), stylesheetColour(fill), stylesheetColour(titleColour),
                 stylesheetColour(toBind ? look::hover : look::hoverBackground)));
    bindButton->resize(60, 20);

    connect(nameButton, &QPushButton::clicked, this, [this, index] { model_->openTerminal(index); });
    connect(bindButton, &QPushButton::clicked, this, [this, index] { model_->bindAction(index); });
    rowView->setProperty("fullTitle", title);
    rowView->setProperty("osText", QString::fromStdString(row.osText));
    rowView->installEventFilter(this);
    layoutRow(rowView);
    return rowView;
}

void SDPDeviceViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutTable();
}

bool SDPDeviceViewController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && watched->objectName().startsWith(QLatin1String("deviceRow"))) {
        auto* row = static_cast<QWidget*>(watched);
        layoutRow(row);
        placeHeadings(row->width());
    }
    return QWidget::eventFilter(watched, event);
}

void SDPDeviceViewController::layoutTable() {
    const int width = std::max(kRowWidth, this->width() - 2 * kTableLeft);
    const int height = std::max(kRowHeight, this->height() - kTableTop - kTableLeft);
    tableScrollView_->setGeometry(kTableLeft, kTableTop, width, height);
    placeHeadings(rows_.empty() ? width : tableScrollView_->viewport()->width());
    emptyLabel_->setGeometry(kTableLeft, kTableTop + 100, width, 30);
}

void SDPDeviceViewController::placeHeadings(int width) {
    const int designX[] = {48, 335, 640};
    for (int i = 0; i < 3; ++i)
        if (headings_[i]) headings_[i]->move(kTableLeft + column(designX[i], width), headings_[i]->y());
}

void SDPDeviceViewController::layoutRow(QWidget* row) {
    const int width = row->width();
    const int top = (kRowHeight - 20) / 2;
    const int nameLine = column(232, width);
    const int typeLine = column(550, width);
    const int typeX = column(335, width);
    if (auto* line = row->findChild<QWidget*>("nameLine"))
        line->setGeometry(nameLine, (kRowHeight - 17) / 2, 1, 17);
    if (auto* line = row->findChild<QWidget*>("typeLine"))
        line->setGeometry(typeLine, (kRowHeight - 17) / 2, 1, 17);
    if (auto* name = row->findChild<QPushButton*>("nameButton")) {
        const int x = column(48, width);
        const int w = nameLine - 4 - x;
        name->setGeometry(x, top, w, 20);
        name->setText(
            name->fontMetrics().elidedText(row->property("fullTitle").toString(), Qt::ElideRight, w - 24));
    }
    if (auto* image = row->findChild<QLabel*>("deviceTypeImage")) image->move(typeX, (kRowHeight - 16) / 2);
    if (auto* type = row->findChild<QLabel*>("deviceTypeLabel")) {
        const int w = typeLine - 6 - (typeX + 26);
        type->setGeometry(typeX + 26, top, w, 20);
        type->setText(type->fontMetrics().elidedText(row->property("osText").toString(), Qt::ElideRight, w));
    }
    if (auto* bind = row->findChild<QPushButton*>("bindButton")) bind->move(column(640, width), top);
}

void SDPDeviceViewController::showRows(std::vector<DeviceRow> rows) {
    rows_ = std::move(rows);
    // The old rows leave the table now and are deleted once control is back in the event loop.
    while (tableLayout_->count() > 1) {
        QLayoutItem* item = tableLayout_->takeAt(0);
        if (QWidget* old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    for (std::size_t i = 0; i < rows_.size(); ++i)
        tableLayout_->insertWidget(static_cast<int>(i), makeRow(rows_[i], static_cast<int>(i)));
    emptyLabel_->setVisible(rows_.empty());
}

void SDPDeviceViewController::confirm(const std::string& question, std::function<void(int)> answer) {
    AlertPresenter::present(this, makeAlert(tr(question.c_str()), true), std::move(answer));
}

void SDPDeviceViewController::showFailure(const std::string& text) {
    showSystemFailure(toastTarget(this), tr(text.c_str()).toStdString());
}

void SDPDeviceViewController::openTerminalPanel(const DeviceModel& device) {
    if (terminalManagerVC_) terminalManagerVC_->close();
    terminalManagerVC_ = new OnlineTerminalManageVC(model_->panelEnvironment(), device, toastTarget(this));
}

}  // namespace zelqa
