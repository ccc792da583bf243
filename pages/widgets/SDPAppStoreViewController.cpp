/*
 * Shows the software store as two lists, the catalogue and the upgrades, and carries out what
 * SoftwareStoreModel decides. A catalogue notification goes to the model, which calls back to
 * rebuild a list, restyle one button, scan the installed applications or run a download. Scans,
 * openers, transfers and icon fetches run off the GUI thread and return through tasks_, whose
 * callbacks receive the page. Rows are known by their index, so the widgets of a list must be
 * rebuilt whenever the model's rows change.
 */
#include "pages/widgets/SDPAppStoreViewController.h"

#include <QBuffer>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cctype>

#include "controller/TunnelServerNIOSession.h"
#include "core/NetworkManager.h"
#include "core/VemLogManager.h"
#include "pages/widgets/PagesLook.h"
#include "platform/NotificationNames.h"
#include "platform/Spawn.h"
#include "ui/Look.h"
#include "ui/Observe.h"
#include "ui/SystemHintViewController.h"
#include "ui/TickBox.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

// The two lists behind the menu pills.
constexpr int kCatalogue = SoftwareStoreModel::kCatalogue;
// Both serve as array indexes and as page numbers in stack_, so they must match the order in which
// the constructor adds the pages. The reload methods pass them as plain 0 and 1.
constexpr int kUpgrades = SoftwareStoreModel::kUpgrades;

look::Kind kindOf(ButtonLook look) {
    switch (look) {
        case ButtonLook::Install:
            return look::Kind::roundSuccessButton;
        case ButtonLook::Upgrade:
            return look::Kind::roundWarningButton;
        case ButtonLook::Open:
            return look::Kind::roundButton;
        case ButtonLook::Busy:
            return look::Kind::roundBusyButton;
        case ButtonLook::Failed:
            return look::Kind::roundDangerButton;
    }
    // Reached by a value outside the enum, which then looks like an install button.
    return look::Kind::roundSuccessButton;
}

}  // namespace

void fetchStoreIcon(const std::string& address, std::size_t maxBytes,
                    std::function<void(std::optional<std::string>)> done) {
    NetworkManager::shared().requestText(address, std::move(done), maxBytes);
}

AppStoreEnvironment AppStoreEnvironment::standard() {
    AppStoreEnvironment env;
    // The captured shared pointer keeps the session alive as long as this function, or a copy of
    // it, exists.
    env.requestCatalogue = [session = TunnelServerNIOSession::shared().shared_from_this()] {
        session->softWareSiteRequest();
    };
    env.scanSources = [] { return defaultScanSources(); };
    env.downloadFolder = [] { return userDownloadFolder(); };
    // Blocks until the opener ends or 30 seconds pass, so the page calls it from a background
    // task. argv must hold at least the program name; nullopt means that it opened.
    env.open = [](std::vector<std::string> argv) -> std::optional<FailureText> {
        const bool application = argv.front() == "gtk-launch";
        const std::string what = application ? "无法打开应用" : "无法打开安装包";
        // The opener gets the path as its own argument, never through a shell.
        auto program = findProgram(argv.front());
        if (!program) {
            ZLOG(WARN, "software store: no " + argv.front());
            return FailureText{what + "，请确认本机已安装 " + argv.front() +
                                   (application ? "（libgtk-3-bin）" : "（xdg-utils）"),
                               "找不到程序 " + argv.front()};
        }
        const std::vector<std::string> args(argv.begin() + 1, argv.end());
        // The program's path goes separately, so args starts after its name. Error output is
        // merged into r.out because that is where an opener gives its reason.
        auto r = spawnProgram(program->string(), args,
                              {.environment = environmentWithFixedPath(),
                               .mergeStderr = true,
                               .timeout = std::chrono::seconds(30)});
        ZLOG(DEBUG, "software store: " + argv.front() + " → " + std::to_string(r.status) + " " + r.out);
        if (r.status == 0 || r.timedOut) return std::nullopt;  // still running: it opened
        // At most 300 bytes are kept for the user, without trailing line ends. The cast matters
        // because isspace is undefined for negative values, which UTF-8 bytes can be where char is
        // signed.
        std::string said = r.out.substr(0, 300);
        while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
        // A silent opener is described by its name and status instead, such as "xdg-open → 3".
        return FailureText{what, said.empty() ? argv.front() + " → " + std::to_string(r.status) : said};
    };
    env.fetchIcon = fetchStoreIcon;
    return env;
}

SDPAppStoreViewController::SDPAppStoreViewController(AppStoreEnvironment env, QWidget* parent)
    : QWidget(parent), env_(std::move(env)) {
    setObjectName("SDPAppStoreViewController");
    allApplicationButton_ = new QPushButton(QStringLiteral("全部应用"), this);
    upgradeAppButton_ = new QPushButton(QStringLiteral("应用升级"), this);
    for (auto* b : {allApplicationButton_, upgradeAppButton_}) {
        b->setCursor(Qt::PointingHandCursor);
        b->setFont(designFont(14));
        look::apply(b, look::Kind::tabPill);
    }
    // model_ does not exist yet at this point. That works because the handler reads it at the
    // click, which comes after construction.
    connect(allApplicationButton_, &QPushButton::clicked, this, [this] { showList(kCatalogue); });
    connect(upgradeAppButton_, &QPushButton::clicked, this, [this] { showList(kUpgrades); });

    stack_ = new QStackedWidget(this);
    look::apply(stack_, look::Kind::panel);
    for (int list : {kCatalogue, kUpgrades}) {
        auto* page = new QWidget;
        auto* pageLayout = new QVBoxLayout(page);
        pageLayout->setContentsMargins(20, 10, 0, 10);
        if (list == kUpgrades) {
            auto* bar = new QHBoxLayout;
            selectAllButton_ = new TickBox(QStringLiteral("全选"), page);
            upgradeAllButton_ = new QPushButton(QStringLiteral("一键升级"), page);
            upgradeAllButton_->setFixedSize(100, 28);
            look::apply(upgradeAllButton_, look::Kind::roundButton);
            // clicked comes from the user alone; setChecked does not emit it. So ticking the rows
            // here, or this box from a row, does not set off the other's handler.
            connect(selectAllButton_, &QCheckBox::clicked, this, [this](bool on) {
                model_->selectAll(on);
                // The model already knows from selectAll; this brings the row boxes into line
                // without rebuilding the list.
                for (auto* c : checks_) c->setChecked(on);
            });
            connect(upgradeAllButton_, &QPushButton::clicked, this, [this] { model_->upgradeSelected(); });
            bar->addWidget(selectAllButton_);
            bar->addStretch();
            bar->addWidget(upgradeAllButton_);
            // The same 37 as the rows' right margin, which lines this button up with the row
            // buttons of equal width.
            bar->addSpacing(37);
            pageLayout->addLayout(bar);
        }
        auto* scroll = new QScrollArea(page);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidgetResizable(true);
        lists_[list] = new QWidget;
        lists_[list]->setObjectName("storeList");
        look::apply(lists_[list], look::Kind::plainSurface);
        rowsLayout_[list] = new QVBoxLayout(lists_[list]);
        rowsLayout_[list]->setContentsMargins(0, 0, 0, 0);
        rowsLayout_[list]->setSpacing(0);
        // The list has its layout by now, which QScrollArea needs in order to size it. The scroll
        // area takes ownership.
        scroll->setWidget(lists_[list]);
        pageLayout->addWidget(scroll);
        stack_->addWidget(page);
    }
    model_ = std::make_unique<SoftwareStoreModel>(*this);
    // Registered before the catalogue is requested below, so that even a prompt answer finds its
    // listener.
    observe(this, note::softList, [this](const nlohmann::json& object) { model_->catalogueAnswer(object); });
    // With no rows yet, this puts the notice for an empty list on each page until an answer
    // arrives.
    fillList(0);
    fillList(1);
    showList(kCatalogue);
    if (env_.requestCatalogue) env_.requestCatalogue();
    layoutViews();
}

SDPAppStoreViewController::~SDPAppStoreViewController() {
    // Cancelled ahead of the downloads, because their callbacks go on posting through tasks_ until
    // their threads have ended.
    tasks_.cancel();
    downloads_.clear();  // each ends its transfer and joins its thread
}

void SDPAppStoreViewController::showList(int index) {
    look::setState(allApplicationButton_, index == kCatalogue ? look::State::on : look::State::none);
    look::setState(upgradeAppButton_, index == kUpgrades ? look::State::on : look::State::none);
    stack_->setCurrentIndex(index);
    // There is no early return, so clicking the list already shown also asks the model to refresh.
    model_->refreshLocalApplication();
}

QPushButton* SDPAppStoreViewController::rowButton(int list, int row) const {
    const auto& b = buttons_[list];
    // A row outside the list gives null; updateButton relies on this to pass over a row that has
    // no button.
    return row >= 0 && static_cast<size_t>(row) < b.size() ? b[static_cast<size_t>(row)] : nullptr;
}

QCheckBox* SDPAppStoreViewController::rowCheck(int row) const {
    return row >= 0 && static_cast<size_t>(row) < checks_.size() ? checks_[static_cast<size_t>(row)]
                                                                 : nullptr;
}

void SDPAppStoreViewController::styleButton(QPushButton* button, const RowButton& state) {
    button->setText(QString::fromStdString(state.title));
    // The progress is a percentage and the look wants a share: 45 becomes 0.45.
    button->setFont(designFont(13));
    // The bar inside the button: its share of the width.
    look::applyWithProgress(button, kindOf(state.look), state.progress / 100.0);
}

void SDPAppStoreViewController::fillList(int list) {
    QVBoxLayout* layout = rowsLayout_[list];
    // takeAt hands over each item, which must be deleted here; the stretch has no widget. The
    // widgets go later, since the rebuild may have been started by a click on one of them.
    while (auto* item = layout->takeAt(0)) {
        if (auto* w = item->widget()) w->deleteLater();
        delete item;
    }
    // These vectors point at the widgets just given up, so they are emptied before anything can
    // look a row up again.
    buttons_[list].clear();
    icons_[list].clear();
    if (list == kUpgrades) checks_.clear();
    const auto& rows = model_->rows(list);
    if (rows.empty()) {
        auto* empty = new QLabel(
            list == kCatalogue ? QStringLiteral("暂无可安装的应用") : QStringLiteral("所有应用均为最新版本"),
            lists_[list]);
        empty->setAlignment(Qt::AlignCenter);
        empty->setMinimumHeight(300);
        empty->setFont(designFont(14));
        look::apply(empty, look::Kind::mutedText);
        layout->addWidget(empty);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        // The handlers capture this number, not a reference into the model. It stays right as long
        // as each change of the model's rows is followed by a new fill.
        const int row = static_cast<int>(i);
        auto* cell = new QWidget(lists_[list]);
        cell->setFixedHeight(60);
        cell->setObjectName("storeRow");
        look::apply(cell, look::Kind::row);
        auto* h = new QHBoxLayout(cell);
        h->setContentsMargins(0, 0, 37, 0);
        h->setSpacing(10);
        if (list == kUpgrades) {
            auto* check = new TickBox(QString(), cell);
            check->setChecked(rows[i].selected);
            connect(check, &QCheckBox::clicked, this, [this, row](bool on) {
                model_->setSelected(row, on);
                // Unticking one row clears the box for all, and ticking the last one sets it
                // again.
                selectAllButton_->setChecked(model_->allSelected());
            });
            checks_.push_back(check);
            h->addWidget(check);
        }
        auto* icon = new QLabel(cell);
        icon->setObjectName("appIconView");
        icon->setFixedSize(kIconSide, kIconSide);
        // The name and the entry in icons_ must come before showIcon: it may draw the name's mark
        // at once, and a picture that arrives later is handed out through icons_.
        icon->setProperty("appName", QString::fromStdString(rows[i].entry.softwareName));
        icons_[list].push_back(icon);
        showIcon(icon, rows[i].entry.softwareIcon);
        h->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = new QLabel(cell);
        name->setTextFormat(Qt::PlainText);  // controller text
        name->setText(QString::fromStdString(rows[i].entry.softwareName));
        name->setFont(designFont(15));
        look::apply(name, look::Kind::bodyText);
        auto* size = new QLabel(cell);
        size->setTextFormat(Qt::PlainText);
        size->setText(QString::fromStdString(rows[i].entry.softwareSize));
        size->setFont(designFont(13));
        look::apply(size, look::Kind::secondaryText);
        texts->addStretch();
        texts->addWidget(name);
        texts->addWidget(size);
        texts->addStretch();
        // The texts take the spare width, which pushes the button to the right end.
        h->addLayout(texts, 1);
        auto* button = new QPushButton(cell);
        button->setFixedSize(100, 28);
        button->setCursor(Qt::PointingHandCursor);
        styleButton(button, rows[i].button);
        connect(button, &QPushButton::clicked, this, [this, list, row] { model_->buttonClicked(list, row); });
        buttons_[list].push_back(button);
        h->addWidget(button);
        layout->addWidget(cell);
    }
    // Takes the spare height, so a few rows stay at the top at their fixed 60 pixels.
    layout->addStretch();
    if (list == kUpgrades && selectAllButton_) {
        selectAllButton_->setChecked(model_->allSelected());
        // Both controls follow the model, and the cursor changes with them so that a disabled one
        // does not look clickable.
        const bool enabled = model_->upgradeBarEnabled();
        for (QWidget* w :
             {static_cast<QWidget*>(selectAllButton_), static_cast<QWidget*>(upgradeAllButton_)}) {
            w->setEnabled(enabled);
            w->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
        }
    }
}

// For a change of the rows themselves. When one button alone changes, updateButton restyles it and
// keeps the row widgets.
void SDPAppStoreViewController::reloadCatalogue() {
    fillList(0);
}
void SDPAppStoreViewController::reloadUpgrades() {
    fillList(1);
}

void SDPAppStoreViewController::updateButton(int list, int row) {
    if (auto* b = rowButton(list, row)) styleButton(b, model_->rows(list)[static_cast<size_t>(row)].button);
}

void SDPAppStoreViewController::scanInBackground(std::uint64_t generation,
                                                 std::vector<SoftWareModel> catalogue) {
    // The sources are settled before the task starts, so the background work uses its own copies
    // and does not touch the page.
    auto sources = env_.scanSources ? env_.scanSources() : defaultScanSources();
    tasks_.inBackground(
        [sources, catalogue = std::move(catalogue)] {
            return markCatalogue(catalogue, scanInstalledApplications(sources));
        },
        [generation](SDPAppStoreViewController& page, ScanResult result) {
            // The generation comes back as it was given, so the model can tell which scan this
            // result answers.
            page.model_->scanFinished(generation, std::move(result));
        });
}

void SDPAppStoreViewController::startDownload(const std::string& address, const std::string& sha256) {
    downloads_.erase(address);  // a failed one: its thread has ended
    if (!env_.transfers) return;
    // The callbacks hold this poster and the address by value instead of the page, because the
    // transfer reports from its own thread.
    auto post = tasks_.poster();
    auto download = std::make_unique<SoftwareDownload>(
        DownloadRequest{address, env_.downloadFolder ? env_.downloadFolder() : userDownloadFolder(), sha256,
                        env_.caFile},
        [post, address](std::uint64_t received, std::uint64_t total) {
            post([address, received, total](SDPAppStoreViewController& page) {
                page.model_->downloadProgress(address, received, total);
            });
        },
        [post, address](const DownloadResult& r) {
            if (!r.ok) ZLOG(DEBUG, "下载结果：" + r.error);
            // The result is copied into the posted function, as the reference need not outlive
            // this callback.
            post([address, r](SDPAppStoreViewController& page) {
                page.model_->downloadFinished(address, r.ok, r.file);
            });
        });
    download->start();
    // Keyed by address, so there is one transfer for each address, and pause and resume find it
    // that way.
    downloads_[address] = std::move(download);
}

void SDPAppStoreViewController::pauseDownload(const std::string& address) {
    // An address without a transfer is ignored, here and in resumeDownload.
    if (auto it = downloads_.find(address); it != downloads_.end()) it->second->pause();
}

void SDPAppStoreViewController::resumeDownload(const std::string& address) {
    if (auto it = downloads_.find(address); it != downloads_.end()) it->second->resume();
}

void SDPAppStoreViewController::openFile(const std::filesystem::path& file) {
    // Copied so that the task does not reach into the page from another thread. An empty function
    // means that nothing is opened and nothing is reported.
    auto open = env_.open;
    if (open)
        tasks_.inBackground(
            [open, file] {
                return open({"xdg-open", file.string()});
            },
            [](SDPAppStoreViewController& page, const std::optional<FailureText>& failed) {
                if (failed) page.openerFailed(*failed);
            });
}

void SDPAppStoreViewController::openApplication(const std::string& desktopId) {
    auto open = env_.open;
    if (open)
        tasks_.inBackground(
            [open, desktopId] {
                // The same path as openFile; the program's name also makes the standard opener
                // word its message for an application rather than a package.
                return open({"gtk-launch", desktopId});
            },
            [](SDPAppStoreViewController& page, const std::optional<FailureText>& failed) {
                if (failed) page.openerFailed(*failed);
            });
}

void SDPAppStoreViewController::openerFailed(const FailureText& failure) {
    // Said in the window, where the user pressed the button, not only in the log.
    showFailureHint(this, QString::fromStdString(failure.reason), QString::fromStdString(failure.details));
}

QLabel* SDPAppStoreViewController::rowIcon(int list, int row) const {
    const auto& icons = icons_[list];
    return row >= 0 && static_cast<size_t>(row) < icons.size() ? icons[static_cast<size_t>(row)] : nullptr;
}

bool SDPAppStoreViewController::showsPlaceholder(const QLabel* icon) {
    // True once setIcon has drawn the name's mark. A null label, or one still waiting for its
    // picture, gives false.
    return icon && icon->property("placeholder").toBool();
}

namespace {

// A row icon from the bytes fetched: nothing when they are not an image, or an image too large
// to decode; scaled to the row's size (twice, for sharp screens) while it is read.
QImage decodeIcon(const std::string& bytes) {
    QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    QImageReader reader(&buffer);
    // Read from the image's header before any pixels are decoded, so an oversized picture costs no
    // memory: 5000 by 100 is refused for its width alone. A format that does not tell its size is
    // refused too.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || size.width() > 4096 || size.height() > 4096) return {};
    const int side = SDPAppStoreViewController::kIconSide * 2;
    // Set before read, so the reader delivers the small square directly; the picture's own
    // proportions are not kept.
    reader.setScaledSize(QSize(side, side));
    return reader.read();
}

}  // namespace

void SDPAppStoreViewController::setIcon(QLabel* icon, const QPixmap& pixmap) {
    if (pixmap.isNull()) {
        // No picture of its own: the app's mark (its name's first character on a steady tone).
        QPixmap mark(kIconSide * 2, kIconSide * 2);
        mark.fill(Qt::transparent);
        {
            // The inner scope ends the painter before the pixmap is changed and handed to the
            // label.
            QPainter p(&mark);
            paintNameMark(p, QRectF(0, 0, kIconSide * 2, kIconSide * 2),
                          icon->property("appName").toString());
        }
        // Set after painting, because the mark is drawn in real pixels, up to kIconSide * 2. Set
        // earlier, the same coordinates would come out twice as large.
        mark.setDevicePixelRatio(2);
        look::apply(icon, look::Kind::transparentArea);
        icon->setPixmap(mark);
        icon->setProperty("placeholder", true);
        return;
    }
    look::apply(icon, look::Kind::transparentArea);
    icon->setPixmap(pixmap);
    icon->setProperty("placeholder", false);
}

void SDPAppStoreViewController::showIcon(QLabel* icon, const std::string& address) {
    // iconArrived finds its labels by this property, so it is stored before any of the returns
    // below.
    icon->setProperty("iconAddress", QString::fromStdString(address));
    // A failed address is cached as a null pixmap, so it gets the mark at once and is not
    // requested again.
    if (auto it = iconCache_.find(address); it != iconCache_.end()) {
        setIcon(icon, it->second);
        return;
    }
    // The limit counts distinct addresses. One already asked for passes even when the limit is
    // reached, since it costs no new request.
    if (address.empty() || !env_.fetchIcon ||
        (!iconsAsked_.count(address) && iconsAsked_.size() >= kIconAddresses)) {
        setIcon(icon, QPixmap());
        return;
    }
    // Nothing in its place while it comes: the placeholder says only that none could be had.
    look::apply(icon, look::Kind::transparentArea);
    icon->setProperty("placeholder", false);
    // One request serves all labels with the same address; the later ones stay blank until
    // iconArrived fills them together.
    if (!iconsAsked_.insert(address).second) return;  // already on its way
    env_.fetchIcon(address, kIconBytes, [post = tasks_.poster(), address](std::optional<std::string> bytes) {
        // On the fetcher's thread: decoded here, only the image goes to the GUI thread.
        QImage image = bytes ? decodeIcon(*bytes) : QImage();
        if (image.isNull()) ZLOG(DEBUG, "software store: a row icon could not be had");
        // A QImage may be made on any thread, whereas a QPixmap belongs to the GUI thread, so the
        // pixmap is made in iconArrived.
        post([address, image = std::move(image)](SDPAppStoreViewController& page) {
            page.iconArrived(address, image);
        });
    });
}

void SDPAppStoreViewController::iconArrived(const std::string& address, const QImage& image) {
    QPixmap pixmap;
    if (!image.isNull()) {
        // The design's rounded corners (radius 8), drawn into the picture.
        const int side = kIconSide * 2;
        pixmap = QPixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        // In real pixels, so 16 is the radius of 8 at a ratio of 2.
        clip.addRoundedRect(QRectF(0, 0, side, side), 16, 16);
        p.setClipPath(clip);
        p.drawImage(QRect(0, 0, side, side), image);
        // Ended by hand because the painter is still in scope while the pixmap below it is changed
        // and copied.
        p.end();
        pixmap.setDevicePixelRatio(2);
    }
    // Stored for a failure as well, which is how showIcon knows not to wait for it.
    iconCache_[address] = pixmap;
    const QString key = QString::fromStdString(address);
    // Both lists are searched, since an application can stand in each with the same address.
    // Labels of a replaced list have left icons_ and are not touched. A null pixmap gives each
    // label its own mark.
    for (const auto& icons : icons_)
        for (QLabel* icon : icons)
            if (icon->property("iconAddress").toString() == key) setIcon(icon, pixmap);
}

void SDPAppStoreViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutViews();
}

void SDPAppStoreViewController::layoutViews() {
    allApplicationButton_->setGeometry(0, 10, 90, 28);
    upgradeAppButton_->setGeometry(0, 48, 90, 28);
    // The pills take 90 and a gap of 10. In a page narrower than 100 the width stops at 0 instead
    // of turning negative.
    stack_->setGeometry(100, 0, std::max(0, width() - 100), height());
}

void SDPAppStoreViewController::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), look::page);
}

}  // namespace zelqa
