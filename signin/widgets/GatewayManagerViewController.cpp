/*
 * Shows the gateway profile picker and the profile editor it opens, leaving decisions to one logic
 * object per window. Clicks go into the logic, which answers through the view methods: filling the
 * list, opening the drop-down, setting the title, asking questions, closing. In the list, row 0 is
 * the "new" row and the profiles follow from row 1; those row numbers go to the logic unchanged.
 * Both constructors build the widgets first, then the logic and its connections, and only then let
 * the logic fill the view. Both destructors drop the logic while the widgets still exist.
 */
#include "signin/widgets/GatewayManagerViewController.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>

#include "signin/widgets/ProfileWindowLook.h"
#include "ui/AlertPresenter.h"
#include "ui/DialogFrame.h"
#include "ui/WindowTools.h"
#include "ui/Words.h"

namespace zelqa {

namespace {

QLabel* styledLabel(QWidget* parent, const char* name, const QString& text, int size,
                    look::Kind kind = look::Kind::bodyText) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setFont(designFont(size));
    look::apply(label, kind);
    return label;
}

// A button that is nothing but a picture. It refuses the keyboard focus, so a click on it does not
// take the focus from a field or from the button that Return presses.
QPushButton* imageButton(QWidget* parent, const char* name, const QString& image, QSize size) {
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setFlat(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setIcon(QIcon(profileImage(image, size)));
    button->setIconSize(size);
    button->setCursor(Qt::PointingHandCursor);
    look::apply(button, look::Kind::iconButton);
    return button;
}

// One row of the list: an icon, the title and (for a profile) its delete button.
QWidget* cellView(QWidget* parent, int row, const QString& title, int width,
                  const std::function<void(int)>& onDelete) {
    auto* cell = new QWidget(parent);
    cell->setObjectName(QStringLiteral("gwCell%1").arg(row));
    cell->setAttribute(Qt::WA_TranslucentBackground);
    // A row is 39 high, so a 13 pixel picture placed at y 13 has 13 pixels above and below it.
    cell->resize(width, GatewayManagerViewController::kRowHeight);
    auto* icon = new QLabel(cell);
    icon->setObjectName("leftImageView");
    // Row 0 gets the add picture, the others the connection picture. The same test further down
    // leaves row 0 without a delete button.
    const QString image = row == 0 ? QStringLiteral("设置_新增") : QStringLiteral("设置_连接");
    icon->setPixmap(profileImage(image, QSize(13, 13)));
    icon->setProperty("imageName", image);
    icon->setGeometry(11, 13, 13, 13);
    auto* name = styledLabel(cell, "gwNameLabel", title, look::kBodyFontPixels);
    // With the picker's 278 pixel rows the title runs from 30 to 248 and the delete button from
    // 253 to 266, so a long title cannot run under the button.
    name->setGeometry(30, 10, width - 60, 20);
    // The shortening measures against the label's width, so it has to come after setGeometry. The
    // tooltip keeps the whole title.
    name->setText(QFontMetrics(name->font()).elidedText(title, Qt::ElideRight, name->width()));
    name->setToolTip(title);
    if (row > 0) {
        auto* del = imageButton(cell, "delButton", QStringLiteral("del_btn"), QSize(13, 13));
        del->setGeometry(width - 25, 13, 13, 13);
        del->setProperty("tag", row);
        // The callback is captured by value because the parameter is a reference that may be gone
        // once this function returns. With the cell as context, the connection ends when the list
        // drops the row.
        QObject::connect(del, &QPushButton::clicked, cell, [onDelete, row] { onDelete(row); });
    }
    return cell;
}

}  // namespace

// ---- Editor

GatewaySettingViewController::GatewaySettingViewController(QWidget* parent, UserDefaults& defaults,
                                                           const GatewayManagerView::EditorRequest& request,
                                                           GatewaySettingLogic::Saved configBlock)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setObjectName("GatewaySettingViewController");
    // The editor frees itself once closed, so whoever opens it keeps no owning pointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(kWidth, kHeight);
    makeDialogSurface(this);

    struct Row {
        const char* name;
        const char* label;
    };
    // The order of these rows is a contract: edit() uses the numeric value of a GatewayField as
    // the index into fields_.
    const Row rows[] = {{"gwTitleTF", "标题"},
                        {"gwHostTF", "地址"},
                        {"gwPortTF", "端口"},
                        {"gwAccountTF", "账号"},
                        {"spareHostTF", "备机地址"}};
    for (int i = 0; i < 5; ++i) {
        // Rows repeat every 52 pixels: the first field lies at y 30 and the fifth at 238, ending
        // at 274. Fields start at x 114 and are 256 wide, which leaves the 30 pixel margin on the
        // right.
        const int y = 30 + i * 52;
        auto* label = styledLabel(this, "fieldLabel", tr(rows[i].label), look::kBodyFontPixels,
                                  look::Kind::secondaryText);
        label->setGeometry(30, y, 72, 36);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        fields_[i] = profileField(this, rows[i].name, QRect(114, y, kWidth - 30 - 114, 36));
    }
    cancelButton_ = profileButton(this, "cancelButton", tr("取消"), false);
    saveButton_ = profileButton(this, "saveButton", tr("保存"), true);
    saveButton_->setAutoDefault(true);
    saveButton_->setDefault(true);  // Return saves
    placeDialogButtons(size(), 30, {saveButton_, cancelButton_});

    addDialogHeader(this);  // titled by the logic: 添加网关 or 编辑网关

    // The logic gets this window as its view while the window is still being constructed. The
    // fields and buttons exist by now, so a call back into the view finds them.
    logic_ = std::make_unique<GatewaySettingLogic>(*this, defaults, request.configList, request.editIndex,
                                                   std::move(configBlock));
    connect(cancelButton_, &QPushButton::clicked, this, [this] { logic_->cancel(); });
    // Return in a field reaches the dialog, which presses 保存 (the default button): the fields
    // do not save as well, or Return would save twice (and complain twice).
    connect(saveButton_, &QPushButton::clicked, this, [this] { logic_->saveConfig(); });
    // Comes last because filling the fields goes through setPlaceholder, setFieldText and the
    // like, which use fields_ without a null check.
    logic_->setupFields();
}

GatewaySettingViewController::~GatewaySettingViewController() {
    // Resetting here ends the logic before the base class destroys the child widgets it reaches
    // through the view.
    logic_.reset();
}

QLineEdit* GatewaySettingViewController::edit(GatewayField field) const {
    // There is no range check: the field's value must lie between 0 and 4.
    return fields_[static_cast<int>(field)];
}

void GatewaySettingViewController::setPlaceholder(GatewayField field, const std::string& text) {
    edit(field)->setPlaceholderText(QString::fromStdString(text));
}

std::string GatewaySettingViewController::fieldText(GatewayField field) const {
    return edit(field)->text().toStdString();
}

void GatewaySettingViewController::setFieldText(GatewayField field, const std::string& text) {
    edit(field)->setText(QString::fromStdString(text));
}

void GatewaySettingViewController::setWindowTitle(const std::string& title) {
    // This method hides the QDialog one of the same name, so the base class has to be named to
    // reach the version taking a QString.
    QDialog::setWindowTitle(QString::fromStdString(title));
}

void GatewaySettingViewController::showAlertSheet(const std::string& text, GatewayField field) {
    QLineEdit* target = edit(field);
    // The namespace is spelled out because the member function of the same name would be found
    // first. Whatever the answer, the focus returns to the field complained about, which is also
    // where the alert is anchored.
    zelqa::showAlertSheet(
        this, QString::fromStdString(text),
        [target](AlertAnswer) {
            if (target) target->setFocus(Qt::OtherFocusReason);
        },
        target);
}

void GatewaySettingViewController::dismiss() {
    // Closing triggers the delete-on-close attribute, but Qt defers the deletion to the event
    // loop. The logic call that led here can therefore still return into a living object.
    close();
}

// ---- Picker

void GatewayManagerViewController::openInside(const QWidget* area) {
    // Remembered for openEditor. The QPointer turns null if the area is destroyed, and the editor
    // is then placed over the picker instead.
    area_ = area;
    placeInside(this, area);
    open();
}

// Unlike the editor, the picker does not ask to be deleted on closing, so it lives until its
// parent or its creator deletes it. The defaults are kept by reference for later editors and must
// outlive the picker.
GatewayManagerViewController::GatewayManagerViewController(
    QWidget* parent, UserDefaults& defaults, std::function<void(const GatewayConfigModel&)> block)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), defaults_(defaults) {
    setObjectName("GatewayManagerViewController");
    QDialog::setWindowTitle(tr("网关配置"));
    setFixedSize(kWidth, kHeight);
    makeDialogSurface(this);

    auto* caption =
        styledLabel(this, "captionLabel", tr("当前网关"), look::kBodyFontPixels, look::Kind::secondaryText);
    caption->setGeometry(30, 20, 280, 20);

    gwTitleBackView_ = new QWidget(this);
    gwTitleBackView_->setObjectName("gwTitleBackView");
    // Inside this 280 pixel bar the title takes x 30 to 216, the edit button 218 to 242 and the
    // arrow 248 to 272.
    gwTitleBackView_->setGeometry(30, 46, 280, 40);
    look::apply(gwTitleBackView_, look::Kind::selectBox);
    auto* titleIcon = new QLabel(gwTitleBackView_);
    titleIcon->setPixmap(profileImage(QStringLiteral("设置_连接"), QSize(13, 13)));
    titleIcon->setGeometry(11, 13, 13, 13);
    gatewayTitleLabel_ = styledLabel(gwTitleBackView_, "gatewayTitleLabel", QString(), look::kBodyFontPixels);
    gatewayTitleLabel_->setGeometry(30, 10, 186, 20);
    gwEditButton_ = imageButton(gwTitleBackView_, "gwEditButton", QStringLiteral("edit"), QSize(16, 16));
    gwEditButton_->setGeometry(218, 8, 24, 24);
    gwEditButton_->setToolTip(tr("编辑"));
    gwTitleButton_ =
        imageButton(gwTitleBackView_, "gwTitleButton", QStringLiteral("arrow_down"), QSize(16, 16));
    gwTitleButton_->setGeometry(248, 8, 24, 24);
    // The checked state stands for "list open"; setListVisible keeps it in step with the list.
    gwTitleButton_->setCheckable(true);
    gwTitleButton_->setToolTip(tr(words::kChooseGateway));

    auto* hint = styledLabel(this, "hintLabel", tr("点击右侧箭头选择或新建网关"), look::kSmallFontPixels,
                             look::Kind::mutedText);
    hint->setGeometry(30, 96, 280, 20);

    cancelButton_ = profileButton(this, "cancelButton", tr("取消"), false);
    ensureButton_ = profileButton(this, "ensureButton", tr("确定"), true);
    ensureButton_->setAutoDefault(true);
    ensureButton_->setDefault(true);  // Return chooses
    placeDialogButtons(size(), 30, {ensureButton_, cancelButton_});

    // The drop-down list, directly below the title bar and above everything else.
    gwListView_ = new QListWidget(this);
    gwListView_->setObjectName("gwListView");
    gwListView_->setFocusPolicy(Qt::NoFocus);
    gwListView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    gwListView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Nothing stays highlighted, yet itemClicked is still emitted, and that is all the picker
    // needs.
    gwListView_->setSelectionMode(QAbstractItemView::NoSelection);
    look::apply(gwListView_, look::Kind::dropList);
    gwListView_->setMouseTracking(true);
    gwListView_->hide();

    addDialogHeader(this);

    logic_ = std::make_unique<GatewayManagerLogic>(*this, defaults, std::move(block));
    connect(gwTitleButton_, &QPushButton::toggled, this, [this](bool on) { logic_->showGwList(on); });
    connect(gwEditButton_, &QPushButton::clicked, this, [this] { logic_->editGateway(); });
    connect(ensureButton_, &QPushButton::clicked, this, [this] { logic_->ensure(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { logic_->cancel(); });
    // A press on a row's labels is passed up to the list, which reports the item. The delete
    // button takes its own press, so deleting does not also choose the row.
    connect(gwListView_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        logic_->rowSelected(static_cast<std::size_t>(gwListView_->row(item)));
    });
    // Every way out (ensure, cancel, the close button, Escape) ends here once.
    connect(this, &QDialog::finished, this, [this](int) { logic_->windowClosing(); });
    logic_->viewDidLoad();
}

GatewayManagerViewController::~GatewayManagerViewController() {
    logic_.reset();
}

GatewaySettingViewController* GatewayManagerViewController::editor() const {
    // Found by object name among the direct children, so the name set in the editor's constructor
    // must stay the same as the one here.
    return findChild<GatewaySettingViewController*>("GatewaySettingViewController",
                                                    Qt::FindDirectChildrenOnly);
}

void GatewayManagerViewController::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored, and must not count as a new appearance.
    if (!event->spontaneous()) logic_->viewWillAppear();
}

void GatewayManagerViewController::reloadList(const std::vector<std::string>& rows, int height) {
    // The list is rebuilt from nothing on each call; clearing it also drops the cell widgets of
    // the old rows.
    gwListView_->clear();
    const int width = gwTitleBackView_->width();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto* item = new QListWidgetItem(gwListView_);
        // The slot height comes from the logic while the cell's contents are laid out for this
        // class's kRowHeight, so the two constants have to agree.
        item->setSizeHint(QSize(width - 2, GatewayManagerLogic::kRowHeight));
        const int row = static_cast<int>(i);
        // The text in rows[0] is not used: the view puts the translated caption of the new row
        // there. Its entry must still be present, or the first profile would take its place.
        const QString title = i == 0 ? tr(GatewayManagerLogic::kNewRow) : QString::fromStdString(rows[i]);
        gwListView_->setItemWidget(item, cellView(gwListView_, row, title, width - 2, [this](int r) {
                                       logic_->deleteGatewayConfig(static_cast<std::size_t>(r));
                                   }));
    }
    const QRect bar = gwTitleBackView_->geometry();
    // QRect::bottom() is the last line inside the bar, y 85 for a bar at 46 that is 40 high.
    // Adding 1 starts the list at 86, with no gap and no overlap.
    gwListView_->setGeometry(bar.x(), bar.bottom() + 1, bar.width(), height);
    gwListView_->raise();
}

void GatewayManagerViewController::setListVisible(bool visible) {
    {
        // Without the blocker, setChecked would emit toggled and send the logic's own decision
        // back to it through showGwList. The inner scope ends the silence right after that one
        // call.
        const QSignalBlocker quiet(gwTitleButton_);
        gwTitleButton_->setChecked(visible);
    }
    const QString arrow = visible ? QStringLiteral("arrow_up") : QStringLiteral("arrow_down");
    gwTitleButton_->setIcon(QIcon(profileImage(arrow, QSize(16, 16))));
    gwListView_->setVisible(visible);
    if (visible) gwListView_->raise();
}

void GatewayManagerViewController::setTitleText(const std::string& text) {
    const QString title = QString::fromStdString(text);
    gatewayTitleLabel_->setText(QFontMetrics(gatewayTitleLabel_->font())
                                    .elidedText(title, Qt::ElideRight, gatewayTitleLabel_->width()));
    gatewayTitleLabel_->setToolTip(title);
    // The label may hold a shortened text, so the whole title is kept as a property.
    gatewayTitleLabel_->setProperty("fullText", title);
}

void GatewayManagerViewController::openEditor(const EditorRequest& request) {
    // Copied out because the callback runs after this function has returned, when the request
    // reference may no longer be valid.
    const bool selectSaved = request.selectSaved;
    auto* editor = new GatewaySettingViewController(
        this, defaults_, request, [this, selectSaved](const GatewayConfigModel&, std::size_t index) {
            logic_->editorSaved(selectSaved, index);
        });
    // Over the picker, covering the sign-in card the picker stands in.
    placeInside(editor, area_ ? area_.data() : this);
    editor->open();
}

void GatewayManagerViewController::confirm(const std::string& text, std::function<void(AlertAnswer)> done) {
    // Only the delete question comes here; the alert opens below the list it speaks of.
    AlertPresenter::present(this, makeQuestion(QString::fromStdString(text), Consequence::destructive),
                            std::move(done), gwListView_);
}

void GatewayManagerViewController::showAlertSheet(const std::string& text) {
    // The one notice here answers 确定 with no profile chosen: below the button that asked.
    zelqa::showAlertSheet(this, QString::fromStdString(text), {}, ensureButton_);
}

void GatewayManagerViewController::closeWindow() {
    // Ends in QDialog::finished, which calls windowClosing on the logic. The result code passed
    // here is ignored by that connection.
    done(QDialog::Accepted);
}

}  // namespace zelqa
