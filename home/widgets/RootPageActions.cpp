/*
 * Turns what RootActions decides into things seen on the main window: sheets, hints, the browser
 * and the gateway-centre button's image. The logic object is given this one as its view and calls
 * back through the overrides, while the button's click comes the other way and opens its sheet
 * here. The page is the parent of this object and of both sheets, so they go when it goes.
 */
#include "home/widgets/RootPageActions.h"

#include <QPushButton>
#include <QUrl>

#include "home/widgets/GwCenterViewController.h"
#include "ui/AccessPolicyViewController.h"
#include "ui/ContentHost.h"
#include "ui/KProgressHUD.h"
#include "ui/Look.h"
#include "ui/SystemHintViewController.h"
#include "ui/WindowTools.h"

namespace zelqa {

RootPageActions::RootPageActions(QWidget* page, QPushButton* gwCenterButton, ContentHost& host,
                                 RootActionsEnvironment environment,
                                 std::function<std::vector<GwCenterModel>()> gatewayRows)
    : QObject(page),
      page_(page),
      gwCenterButton_(gwCenterButton),
      host_(host),
      gatewayRows_(std::move(gatewayRows)) {
    setObjectName("RootPageActions");
    // The page and button pointers are already set by the initialiser list, so whatever
    // viewDidLoad calls back finds them ready.
    logic_ = std::make_unique<RootActions>(*this, std::move(environment));
    logic_->viewDidLoad();
    connect(gwCenterButton_, &QPushButton::clicked, this, [this] { gwCenterAction(); });
}

RootPageActions::~RootPageActions() {
    // Dropped first, while the members its callbacks use still exist.
    logic_.reset();
}

void RootPageActions::gwCenterAction() {
    // A second click while the sheet exists does nothing; the QPointer reads null once the sheet
    // is deleted.
    if (gwCenterSheet_) return;
    auto* sheet = new GwCenterViewController(gatewayRows_, page_);
    gwCenterSheet_ = sheet;
    sheet->move(page_->mapToGlobal(QPoint((page_->width() - sheet->width()) / 2, 0)));
    sheet->open();
}

void RootPageActions::bringToFront() {
    QWidget* w = page_->window();
    if (w->isMinimized()) w->showNormal();
    w->raise();
    w->activateWindow();
}

void RootPageActions::showAccessPolicy(const AccessPolicyNotice& notice, std::function<void()> closed) {
    auto* sheet = new AccessPolicyViewController(notice, page_);
    // Once, whether the sheet is closed or goes with the page: a sheet that never reported closing
    // would keep every later verdict from showing.
    auto pending = std::make_shared<std::function<void()>>(std::move(closed));
    auto fire = [pending] {
        // The exchange empties the shared function before calling it, so finished followed by
        // destroyed runs it once, even if the handler itself deletes the sheet.
        if (auto f = std::exchange(*pending, nullptr)) f();
    };
    connect(sheet, &QDialog::finished, sheet, [fire](int) { fire(); });
    connect(sheet, &QObject::destroyed, [fire] { fire(); });
    sheet->placeOver(page_);
    sheet->open();
    sheet->showPolicyDetail();
}

void RootPageActions::handOverVerdict(const nlohmann::json& verdict) {
    host_.handOverVerdict(verdict);
}

void RootPageActions::dismissHud() {
    KProgressHUD::dismissHud();
}

void RootPageActions::showHint(const FailureText& failure) {
    // On the page itself, never in a sheet or dialog that happens to be in front: that one would
    // take the failure with it when it closes.
    showFailureHint(page_, failure);
}

void RootPageActions::openUrl(const std::string& url) {
    openInBrowser(page_, QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

void RootPageActions::showGwCenterStatus(std::int64_t status) {
    const QString name = QStringLiteral("connect_%1").arg(status);
    gwCenterButton_->setIcon(QIcon(gwCenterImage(name, gwCenterButton_->iconSize())));
    gwCenterButton_->setProperty("imageName", name);
}

}  // namespace zelqa
