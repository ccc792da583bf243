// The common-resource picker and the application sheet.
#include "home/widgets/HomeSheets.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>

#include "home/ResourceSource.h"
#include "home/widgets/HomeImages.h"
#include "home/widgets/StdText.h"
#include "ui/ButtonColors.h"
#include "ui/EmptyState.h"
#include "ui/Look.h"
#include "ui/Observe.h"
#include "ui/Queued.h"
#include "ui/ShownText.h"
#include "ui/WindowTools.h"
#include "ui/Words.h"

namespace zelqa {

namespace {

// Builds the two sheets and their rows, while a model for each decides what is listed and ticked.
// A user action changes the model first, and refresh() then empties the lists and builds every row
// again from it. Actions that start inside a list go through refreshLater(), because the rebuild
// removes the very row that is handling the click; buttons outside the lists refresh directly.
// HomeSheet supplies the scrim, the panel and the closing: present() shows the sheet, and close()
// takes effect once, hides it, schedules its deletion and then runs completeHandler.
constexpr int kRowHeight = 60;

// A record without a state counts as Default. The resulting text is used as an image name, so it
// has to be one that homeImage draws as a check mark; any other would come out as a resource icon.
QString stateImage(const ServiceContent& s) {
    return qs(std::string(toString(s.state.value_or(ResourceOperateState::Default))));
}

QPixmap rowIcon(const ServiceContent& s) {
    const std::string icon = s.icon.value_or(std::string(kDefaultResourceIcon));
    // Rows draw the client's icons; an address shows the default icon.
    return homeImage(qs(isWebAddress(icon) ? std::string(kDefaultResourceIcon) : icon), QSize(32, 32));
}

void setRowHover(QWidget* row, bool on) {
    look::apply(row, look::Kind::plainRow);
    look::setState(row, on ? look::State::on : look::State::none);
}

QPushButton* makeCheckBox(QWidget* parent, QRect frame) {
    auto* b = new QPushButton(parent);
    b->setObjectName("checkBox");
    b->setGeometry(frame);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    look::apply(b, look::Kind::bareButton);
    b->setIconSize(QSize(18, 18));
    return b;
}

QLabel* makeNameLabel(QWidget* parent, QRect frame) {
    auto* l = new QLabel(parent);
    l->setObjectName("resourceNameLabel");
    // Names are shown literally; with the label's automatic format, a name that looks like markup
    // would be rendered as rich text.
    l->setTextFormat(Qt::PlainText);
    l->setGeometry(frame);
    l->setFont(designFont(13));
    look::apply(l, look::Kind::bodyText);
    return l;
}

// The text is cut for the label's font and width at this moment, so both must be set beforehand,
// and a later change of either needs a new call.
void setElided(QLabel* label, const QString& text) {
    label->setText(QFontMetrics(label->font()).elidedText(text, Qt::ElideRight, label->width()));
}

}  // namespace

// ---- Rows

ResourceRow::ResourceRow(QWidget* parent, QRect icon, QRect name, QRect check) : QWidget(parent) {
    // A QWidget subclass does not paint a style sheet's background unless this attribute is set.
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(kRowHeight);
    setRowHover(this, false);
    resourceIcon_ = new QLabel(this);
    resourceIcon_->setGeometry(icon);
    resourceNameLabel_ = makeNameLabel(this, name);
    checkBox_ = makeCheckBox(this, check);
    connect(checkBox_, &QPushButton::clicked, this, [this] {
        // The handler receives a reference to this row's own record, so the row has to stay alive
        // until the handler has finished with it.
        if (clickHandler) clickHandler(model_);
    });
}

void ResourceRow::showModel(const ServiceContent& model) {
    model_ = model;
    checkBox_->setIcon(homeImage(stateImage(model_), QSize(18, 18)));
    // The image's name is kept beside the icon, as a QIcon cannot tell which name it was drawn
    // from.
    checkBox_->setProperty("image", stateImage(model_));
    setElided(resourceNameLabel_, shownText(model_.name.value_or("")));
    resourceIcon_->setPixmap(rowIcon(model_));
}

void ResourceRow::enterEvent(QEnterEvent*) {
    setRowHover(this, true);
}

void ResourceRow::leaveEvent(QEvent*) {
    setRowHover(this, false);
}

// The frames are in row coordinates and centre the icon vertically: 14 above, 32 of icon and 14
// below make the row's 60.
ResourceCellView::ResourceCellView(QWidget* parent)
    : ResourceRow(parent, {12, 14, 32, 32}, {54, 0, 170, kRowHeight}, {230, 20, 22, 22}) {}

ApplyResourceCellView::ApplyResourceCellView(QWidget* parent)
    : ResourceRow(parent, {16, 14, 32, 32}, {60, 0, 280, kRowHeight}, {490, 19, 22, 22}) {
    resourceStatusLabel_ = new QLabel(this);
    resourceStatusLabel_->setObjectName("resourceStatusLabel");
    resourceStatusLabel_->setGeometry(360, 0, 100, kRowHeight);
    resourceStatusLabel_->setFont(designFont(13));
}

void ApplyResourceCellView::setModel(const ServiceContent& model, int tabStatus) {
    showModel(model);
    // Whether the tick box shows depends on the record and the tab together, so a row must be
    // filled with the tab it is listed under.
    checkBox()->setVisible(!ApplyResourceModel::checkBoxHidden(model, tabStatus));
    resourceStatusLabel_->setText(qs(ApplyResourceModel::statusText(model.status)));
    // Pending in the accent blue, rejected in the warning red, approved in green, the rest grey.
    look::apply(resourceStatusLabel_, model.status == "0"   ? look::Kind::accentText
                                      : model.status == "2" ? look::Kind::dangerText
                                      : model.status == "1" ? look::Kind::successText
                                                            : look::Kind::mutedText);
}

// ---- The sheet over the window

HomeSheet::HomeSheet(std::shared_ptr<ResourceSource> source, QWidget* host, QSize panelSize)
    : QWidget(host), source_(std::move(source)) {
    contentView_ = new QWidget(this);
    contentView_->setObjectName("contentView");
    look::apply(contentView_, look::Kind::panel);
    contentView_->resize(panelSize);
    setFocusPolicy(Qt::StrongFocus);
    // A child widget is not resized along with its parent, so the sheet watches the host's resize
    // events to keep covering it.
    if (host) host->installEventFilter(this);
}

void HomeSheet::present() {
    if (auto* host = parentWidget()) setGeometry(host->rect());
    // The panel is centred after the sheet has taken the host's size, as the sum uses that size: a
    // 604 by 440 panel in a 1000 by 700 host goes to (198, 130).
    contentView_->move((width() - contentView_->width()) / 2, (height() - contentView_->height()) / 2);
    // The sheet is a sibling of the host's other children and must be raised to lie above them.
    raise();
    show();
    // The keyboard belongs to the sheet too: nothing behind it keeps the focus.
    setFocus();
}

bool HomeSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        // The host already has its new size when this event arrives, so its rect can be used
        // directly.
        setGeometry(parentWidget()->rect());
        contentView_->move((width() - contentView_->width()) / 2, (height() - contentView_->height()) / 2);
    }
    // The event is passed on, so the host still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

void HomeSheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), look::scrim);
}

void HomeSheet::mousePressEvent(QMouseEvent* event) {
    // A click outside the panel's controls does nothing but end the search field's editing.
    if (searchField_) searchField_->clearFocus();
    // An ignored press would travel up to the host, and the click would reach what lies behind the
    // sheet. Presses on the panel that its children ignore arrive here too.
    event->accept();
}

void HomeSheet::keyPressEvent(QKeyEvent* event) {
    // Escape closes the sheet as its 取消 does; other keys the panel's controls leave go no further.
    if (event->key() == Qt::Key_Escape) close();
    event->accept();
}

void HomeSheet::close() {
    // Deletion is deferred, so a second Escape or click can still arrive before it happens; this
    // flag keeps completeHandler from running twice.
    if (closed_) return;
    closed_ = true;
    if (auto* host = parentWidget()) host->removeEventFilter(this);
    hide();
    // close() is often called from the click of one of the sheet's own buttons, so the sheet
    // cannot be deleted on the spot.
    deleteLater();
    // This comes last, when the sheet is hidden and no longer filters the host's events, though
    // the object and its model still exist.
    if (completeHandler) completeHandler();
}

QPushButton* HomeSheet::makeButton(const char* name, const QString& title, QRect frame) {
    auto* b = new QPushButton(title, contentView_);
    b->setObjectName(name);
    b->setGeometry(frame);
    b->setFont(designFont(13));
    b->setCursor(Qt::PointingHandCursor);
    setHoverStyle(b, 1);
    return b;
}

void HomeSheet::refreshLater() {
    // The rows are rebuilt after the click that asked for it has returned: the clicked row is one
    // of them.
    queued(this, [this] { refresh(); });
}

QLabel* HomeSheet::makeTitle(const QString& text) {
    // The title of every dialog of the application.
    auto* title = new QLabel(text, contentView_);
    title->setObjectName("sheetTitle");
    title->setGeometry(24, 14, 400, 30);
    title->setFont(designFont(look::kLargeTitleFontPixels, true));
    look::apply(title, look::Kind::bodyText);
    // The close control of every dialog, at the panel's top right: it closes as 取消 does.
    auto* closeControl = new QPushButton(QStringLiteral("×"), contentView_);
    closeControl->setObjectName("dialogClose");
    // A click on the cross must not take the keyboard focus from the sheet or its search field.
    closeControl->setFocusPolicy(Qt::NoFocus);
    closeControl->setCursor(Qt::PointingHandCursor);
    closeControl->setToolTip(QObject::tr(words::kClose));
    closeControl->setFont(designFont(18));
    // Measured from the panel's right edge, so the panel must have its size before makeTitle runs:
    // at 604 wide the control starts at 564 and leaves 14 free on its right.
    closeControl->setGeometry(contentView_->width() - 40, 14, 26, 26);
    look::apply(closeControl, look::Kind::closeButton);
    connect(closeControl, &QPushButton::clicked, this, [this] { close(); });
    return title;
}

QLineEdit* HomeSheet::makeSearchField(QRect frame) {
    auto* f = new QLineEdit(contentView_);
    f->setObjectName("searchField");
    f->setGeometry(frame);
    f->setPlaceholderText("搜索资源名称");
    f->setClearButtonEnabled(true);
    f->setFont(designFont(13));
    look::apply(f, look::Kind::field);
    // Remembered for mousePressEvent, which ends the editing; it stays null in a sheet that makes
    // no search field.
    searchField_ = f;
    return f;
}

// ---- Common-resource picker

AddCommonResource::AddCommonResource(std::shared_ptr<ResourceSource> source, QWidget* host)
    : HomeSheet(std::move(source), host, QSize(604, 440)), model_(*source_) {
    // model_ is built from source_ because the parameter has been moved into the base by then. The
    // base is destroyed after the members, so the sheet's share of the source outlives the model.
    setObjectName("addCommonResource");
    makeTitle("添加常用应用");
    makeSearchField({24, 52, 269, 30});
    connect(searchField_, &QLineEdit::returnPressed, this, [this] { searchAction(); });
    connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // The field's clear button leaves search mode.
        if (text.isEmpty() && model_.isSearch()) {
            model_.cancelSearch();
            refresh();
        }
    });
    totalSelectLabel_ = new QLabel(contentView_);
    totalSelectLabel_->setObjectName("totalSelectLabel");
    totalSelectLabel_->setGeometry(311, 52, 269, 30);
    totalSelectLabel_->setFont(designFont(13));
    look::apply(totalSelectLabel_, look::Kind::secondaryText);

    auto makeTable = [this](const char* name, int x) {
        auto* t = new QListWidget(contentView_);
        t->setObjectName(name);
        t->setGeometry(x, 92, 269, 280);
        // The lists take no focus, so the arrow keys do not move the selection and Escape still
        // reaches the sheet.
        t->setFocusPolicy(Qt::NoFocus);
        t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        look::apply(t, look::Kind::list);
        return t;
    };
    leftTableView_ = makeTable("leftTableView", 24);
    rightTableView_ = makeTable("rightTableView", 311);
    connect(leftTableView_, &QListWidget::currentRowChanged, this, [this](int row) {
        // A list without a current row reports -1, which must not be turned into a std::size_t.
        if (row < 0) return;
        model_.selectLeftRow(static_cast<std::size_t>(row));
        refreshLater();
    });

    clearButton_ = makeButton("clearButton", "清空", {24, 390, 60, 30});
    clearButton_->setFlat(true);
    look::apply(clearButton_, look::Kind::quietButton);
    cancelButton_ = makeButton("cancelButton", "取消", {404, 390, 80, 30});
    look::apply(cancelButton_, look::Kind::secondaryButton);
    ensureButton_ = makeButton("ensureButton", "确定", {500, 390, 80, 30});
    look::apply(ensureButton_, look::Kind::primaryButton);
    connect(clearButton_, &QPushButton::clicked, this, [this] {
        model_.clear();
        refresh();
    });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancelAction(); });
    connect(ensureButton_, &QPushButton::clicked, this, [this] { ensureAction(); });
    // The first fill comes after every widget exists, since refresh() uses the label and both
    // lists. It also has to be called from this constructor: in HomeSheet's own it would still be
    // pure virtual.
    refresh();
}

void AddCommonResource::fill(QListWidget* table, const std::vector<ServiceContent>& rows) {
    // Read before clear(), which resets the current row to -1.
    const int current = table->currentRow();
    // With signals on, the setCurrentRow() below would report a selection, which changes the model
    // and queues another refresh, and so on without end.
    const QSignalBlocker block(table);
    table->clear();
    for (const auto& r : rows) {
        auto* item = new QListWidgetItem(table);
        item->setSizeHint(QSize(250, kRowHeight));
        // Made without a parent, since setItemWidget() hands it to the list, which disposes of it
        // together with its item.
        auto* cell = new ResourceCellView;
        cell->setModel(r);
        cell->clickHandler = [this](const ServiceContent& m) {
            model_.toggleResource(m);
            refreshLater();
        };
        table->setItemWidget(item, cell);
    }
    // The selected row stays selected, so choosing it again changes nothing.
    if (current >= 0 && current < table->count()) table->setCurrentRow(current);
}

void AddCommonResource::refresh() {
    // The count and both lists are redrawn together, as a tick in either list may change all
    // three.
    totalSelectLabel_->setText(qs(model_.totalSelectText()));
    fill(leftTableView_, model_.leftRows());
    fill(rightTableView_, model_.rightRows());
    showEmptyState(leftTableView_->viewport(),
                   leftTableView_->count() == 0 ? qs(model_.leftEmptyText()) : QString());
    showEmptyState(rightTableView_->viewport(), rightTableView_->count() == 0
                                                    ? QString::fromUtf8(AddCommonResourceModel::kNoneChosen)
                                                    : QString());
}

void AddCommonResource::searchAction() {
    // The text goes to the model as typed, even when empty, and the model decides whether it is a
    // search. Typing alone lists nothing new; only Return leads here.
    model_.searchJudgment(searchField_->text().toStdString());
    refresh();
}

void AddCommonResource::cancelAction() {
    close();
}

void AddCommonResource::ensureAction() {
    // The choice is handed over before closing, because close() runs completeHandler, which should
    // find it already made.
    model_.ensure();
    close();
}

// ---- Application sheet

ApplyResource::ApplyResource(std::shared_ptr<ResourceSource> source, QWidget* host)
    : HomeSheet(std::move(source), host, QSize(604, 496)), model_(*source_) {
    setObjectName("applyResource");
    makeTitle("申请访问资源");
    auto makeTab = [this](const char* name, const QString& title, int x, int tab) {
        // The tabs are 96 wide and start at 24, 120 and 216, so they touch and form one bar ending
        // at 312.
        auto* b = makeButton(name, title, {x, 52, 96, 30});
        connect(b, &QPushButton::clicked, this, [this, tab] { buildTab(tab); });
        return b;
    };
    applyButton_ = makeTab("applyButton", "可申请资源", 24, ApplyResourceModel::kApplyTab);
    waitingButton_ = makeTab("waitingButton", "待审批", 120, ApplyResourceModel::kWaitingTab);
    rejectButton_ = makeTab("rejectButton", "已拒绝", 216, ApplyResourceModel::kRejectTab);
    makeSearchField({334, 52, 246, 30});
    connect(searchField_, &QLineEdit::returnPressed, this, [this] { searchAction(); });
    connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (text.isEmpty() && model_.isSearch()) {
            model_.cancelSearch();
            refresh();
        }
    });
    leftTableView_ = new QListWidget(contentView_);
    leftTableView_->setObjectName("leftTableView");
    leftTableView_->setGeometry(24, 96, 556, 320);
    leftTableView_->setFocusPolicy(Qt::NoFocus);
    leftTableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    look::apply(leftTableView_, look::Kind::list);
    connect(leftTableView_, &QListWidget::currentRowChanged, this, [this](int row) {
        // As in the picker, -1 means that no row is current.
        if (row < 0) return;
        model_.selectRow(static_cast<std::size_t>(row));
        refreshLater();
    });
    clearButton_ = makeButton("clearButton", "清空", {24, 438, 60, 30});
    clearButton_->setFlat(true);
    look::apply(clearButton_, look::Kind::quietButton);
    cancelButton_ = makeButton("cancelButton", "取消", {404, 438, 80, 30});
    look::apply(cancelButton_, look::Kind::secondaryButton);
    ensureButton_ = makeButton("ensureButton", "确定", {500, 438, 80, 30});
    connect(clearButton_, &QPushButton::clicked, this, [this] {
        model_.clear();
        refresh();
    });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { close(); });
    connect(ensureButton_, &QPushButton::clicked, this, [this] {
        // Rows and ticks stay until the controller's answer rebuilds the tab.
        model_.ensure();
    });
    // Registered before model_.open() asks for the data, so that an answer cannot come before
    // there is an observer for it.
    observe(this, note::refreshApplyResourceList, [this](const nlohmann::json&) {
        model_.refreshData();
        // Clearing the field would emit textChanged with an empty text and, during a search,
        // cancel it and refresh a second time from inside this handler.
        const QSignalBlocker block(searchField_);
        searchField_->clear();
        refresh();
    });
    model_.open();
    // Draws the sheet as the model stands now; the observer above redraws it when the list is
    // announced as changed.
    refresh();
}

// Any value other than the waiting and reject tabs gives the apply button, so the result is never
// null once the constructor has made the buttons.
QPushButton* ApplyResource::tabButton(int tab) const {
    return tab == ApplyResourceModel::kWaitingTab  ? waitingButton_
           : tab == ApplyResourceModel::kRejectTab ? rejectButton_
                                                   : applyButton_;
}

void ApplyResource::buildTab(int tab) {
    // The model changes tab first, so that the refresh below draws the new tab's rows. The search
    // text is dropped with the old tab, its signal blocked to avoid a second refresh.
    model_.buildTab(tab);
    const QSignalBlocker block(searchField_);
    searchField_->clear();
    searchField_->clearFocus();
    refresh();
}

void ApplyResource::searchAction() {
    model_.searchJudgment(searchField_->text().toStdString());
    refresh();
}

void ApplyResource::refresh() {
    // The loop passes 0, 1 and 2 to tabButton(), so the model's tab constants have to be these
    // three values for each button to be styled.
    for (int t = 0; t < 3; ++t) {
        auto* b = tabButton(t);
        // While the model has no title for the confirm button, no tab is shown as chosen.
        const bool on = model_.ensureTitle() && model_.tabStatus() == t;
        look::apply(b, look::Kind::segmentButton);
        look::setState(b, on ? look::State::on : look::State::none);
    }
    // Without a title the button keeps its last text, which at the start is the constructor's 确定.
    if (auto title = model_.ensureTitle()) ensureButton_->setText(qs(*title));
    look::apply(ensureButton_, look::Kind::primaryButton);
    look::setState(ensureButton_, model_.itemSelected() ? look::State::none : look::State::off);
    ensureButton_->setProperty("lit", model_.itemSelected());

    const int current = leftTableView_->currentRow();
    // Blocked for the same reason as in fill(): restoring the current row must not count as a
    // choice and start another rebuild.
    const QSignalBlocker block(leftTableView_);
    leftTableView_->clear();
    for (const auto& r : model_.rows()) {
        auto* item = new QListWidgetItem(leftTableView_);
        item->setSizeHint(QSize(540, kRowHeight));
        auto* cell = new ApplyResourceCellView;
        cell->setModel(r, model_.tabStatus());
        // The tick box and the row are separate ways in: the box calls tickByCheckBox() with the
        // record, a change of row calls selectRow() with the position. Both wait for the click to
        // end before rebuilding.
        cell->clickHandler = [this](const ServiceContent& m) {
            model_.tickByCheckBox(m);
            refreshLater();
        };
        leftTableView_->setItemWidget(item, cell);
    }
    // Skipped when the list has become too short: row 5 of an earlier six does not exist among
    // four.
    if (current >= 0 && current < leftTableView_->count()) leftTableView_->setCurrentRow(current);
    showEmptyState(leftTableView_->viewport(),
                   leftTableView_->count() == 0 ? qs(model_.emptyText()) : QString());
}

}  // namespace zelqa
