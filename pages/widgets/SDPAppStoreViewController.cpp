#include "pages/widgets/SDPAppStoreViewController.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "controller/TunnelServerNIOSession.h"
#include "core/VemLogManager.h"
#include "pages/widgets/PagesLook.h"
#include "platform/NotificationNames.h"
#include "platform/Spawn.h"
#include "ui/Look.h"
#include "ui/Observe.h"
#include "ui/WindowTools.h"

namespace zelqa {

namespace {

// The two lists behind the menu pills.
constexpr int kCatalogue = SoftwareStoreModel::kCatalogue;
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
    return look::Kind::roundSuccessButton;
}

}  // namespace

AppStoreEnvironment AppStoreEnvironment::standard(std::shared_ptr<TunnelServerNIOSession> session) {
    AppStoreEnvironment env;
    env.requestCatalogue = [session] { session->softWareSiteRequest(); };
    env.scanSources = [] { return defaultScanSources(); };
    env.downloadFolder = [] { return userDownloadFolder(); };
    env.open = [](std::vector<std::string> argv) {
        // The opener gets the path as its own argument, never through a shell.
        auto program = findProgram(argv.front());
        if (!program) {
            ZLOG(WARN, "software store: no " + argv.front());
            return;
        }
        const std::vector<std::string> args(argv.begin() + 1, argv.end());
        auto r = spawnProgram(program->string(), args,
                              {.environment = environmentWithFixedPath(),
                               .mergeStderr = true,
                               .timeout = std::chrono::seconds(30)});
        ZLOG(DEBUG, "software store: " + argv.front() + " → " + std::to_string(r.status) + " " + r.out);
    };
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
            selectAllButton_ = new QCheckBox(QStringLiteral("全选"), page);
            look::apply(selectAllButton_, look::Kind::secondaryText);
            upgradeAllButton_ = new QPushButton(QStringLiteral("一键升级"), page);
            upgradeAllButton_->setFixedSize(100, 28);
            look::apply(upgradeAllButton_, look::Kind::roundButton);
            for (QWidget* w :
                 {static_cast<QWidget*>(selectAllButton_), static_cast<QWidget*>(upgradeAllButton_)})
                w->setCursor(Qt::PointingHandCursor);
            connect(selectAllButton_, &QCheckBox::clicked, this, [this](bool on) {
                model_->selectAll(on);
                for (auto* c : checks_) c->setChecked(on);
            });
            connect(upgradeAllButton_, &QPushButton::clicked, this, [this] { model_->upgradeSelected(); });
            bar->addWidget(selectAllButton_);
            bar->addStretch();
            bar->addWidget(upgradeAllButton_);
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
        scroll->setWidget(lists_[list]);
        pageLayout->addWidget(scroll);
        stack_->addWidget(page);
    }
    model_ = std::make_unique<SoftwareStoreModel>(*this);
    observe(this, note::softList, [this](const nlohmann::json& object) { model_->catalogueAnswer(object); });
    fillList(0);
    fillList(1);
    showList(kCatalogue);
    if (env_.requestCatalogue) env_.requestCatalogue();
    layoutViews();
}

SDPAppStoreViewController::~SDPAppStoreViewController() {
    tasks_.cancel();
    downloads_.clear();  // each ends its transfer and joins its thread
}

void SDPAppStoreViewController::showList(int index) {
    look::setState(allApplicationButton_, index == kCatalogue ? look::State::on : look::State::none);
    look::setState(upgradeAppButton_, index == kUpgrades ? look::State::on : look::State::none);
    stack_->setCurrentIndex(index);
    model_->refreshLocalApplication();
}

QPushButton* SDPAppStoreViewController::rowButton(int list, int row) const {
    const auto& b = buttons_[list];
    return row >= 0 && static_cast<size_t>(row) < b.size() ? b[static_cast<size_t>(row)] : nullptr;
}

QCheckBox* SDPAppStoreViewController::rowCheck(int row) const {
    return row >= 0 && static_cast<size_t>(row) < checks_.size() ? checks_[static_cast<size_t>(row)]
                                                                 : nullptr;
}

void SDPAppStoreViewController::styleButton(QPushButton* button, const RowButton& state) {
    button->setText(QString::fromStdString(state.title));
    button->setFont(designFont(13));
    // The bar inside the button: its share of the width.
    look::applyWithProgress(button, kindOf(state.look), state.progress / 100.0);
}

void SDPAppStoreViewController::fillList(int list) {
    QVBoxLayout* layout = rowsLayout_[list];
    while (auto* item = layout->takeAt(0)) {
        if (auto* w = item->widget()) w->deleteLater();
        delete item;
    }
    buttons_[list].clear();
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
        const int row = static_cast<int>(i);
        auto* cell = new QWidget(lists_[list]);
        cell->setFixedHeight(60);
        cell->setObjectName("storeRow");
        look::apply(cell, look::Kind::row);
        auto* h = new QHBoxLayout(cell);
        h->setContentsMargins(0, 0, 37, 0);
        h->setSpacing(10);
        if (list == kUpgrades) {
            auto* check = new QCheckBox(cell);
            check->setChecked(rows[i].selected);
            check->setCursor(Qt::PointingHandCursor);
            connect(check, &QCheckBox::clicked, this, [this, row](bool on) {
                model_->setSelected(row, on);
                selectAllButton_->setChecked(model_->allSelected());
            });
            checks_.push_back(check);
            h->addWidget(check);
        }
        auto* icon = new QLabel(cell);
        icon->setFixedSize(40, 40);
        look::apply(icon, look::Kind::iconTile);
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
    layout->addStretch();
    if (list == kUpgrades && selectAllButton_) selectAllButton_->setChecked(model_->allSelected());
}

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
    auto sources = env_.scanSources ? env_.scanSources() : defaultScanSources();
    tasks_.inBackground(
        [sources, catalogue = std::move(catalogue)] {
            return markCatalogue(catalogue, scanInstalledApplications(sources));
        },
        [generation](SDPAppStoreViewController& page, ScanResult result) {
            page.model_->scanFinished(generation, std::move(result));
        });
}

void SDPAppStoreViewController::startDownload(const std::string& address, const std::string& sha256) {
    downloads_.erase(address);  // a failed one: its thread has ended
    if (!env_.transfers) return;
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
            post([address, r](SDPAppStoreViewController& page) {
                page.model_->downloadFinished(address, r.ok, r.file);
            });
        });
    download->start();
    downloads_[address] = std::move(download);
}

void SDPAppStoreViewController::pauseDownload(const std::string& address) {
    if (auto it = downloads_.find(address); it != downloads_.end()) it->second->pause();
}

void SDPAppStoreViewController::resumeDownload(const std::string& address) {
    if (auto it = downloads_.find(address); it != downloads_.end()) it->second->resume();
}

void SDPAppStoreViewController::openFile(const std::filesystem::path& file) {
    auto open = env_.open;
    if (open) tasks_.inBackground([open, file] { open({"xdg-open", file.string()}); });
}

void SDPAppStoreViewController::openApplication(const std::string& desktopId) {
    auto open = env_.open;
    if (open) tasks_.inBackground([open, desktopId] { open({"gtk-launch", desktopId}); });
}

void SDPAppStoreViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutViews();
}

void SDPAppStoreViewController::layoutViews() {
    allApplicationButton_->setGeometry(0, 10, 90, 28);
    upgradeAppButton_->setGeometry(0, 48, 90, 28);
    stack_->setGeometry(100, 0, std::max(0, width() - 100), height());
}

void SDPAppStoreViewController::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), look::page);
}

}  // namespace zelqa
