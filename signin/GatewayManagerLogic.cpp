#include "signin/GatewayManagerLogic.h"

#include <algorithm>
#include <utility>

#include "core/GatewayProfileStore.h"
#include "core/VemLogManager.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"

namespace zelqa {

namespace {

// Asked of the sign-in page once the picker has closed: with the profile now chosen it asks the
// controller for its sign-in features, the captcha and the multi-factor configuration again.
constexpr NoteName kCheckNotifications[] = {note::checkFeatureconfig, note::checkCaptcha,
                                            note::checkMultiauthconfig};

}  // namespace

GatewayManagerLogic::GatewayManagerLogic(GatewayManagerView& v, UserDefaults& d,
                                         std::function<void(const GatewayConfigModel&)> block)
    : view(v),
      defaults(d),
      selectGwBlock(std::move(block)),
      self(std::make_shared<GatewayManagerLogic*>(this)) {}

void GatewayManagerLogic::viewDidLoad() {
    view.setListVisible(false);
    prepareData();
    selectDefaultGateway();
}

void GatewayManagerLogic::viewWillAppear() {
    prepareData();
    selectDefaultGateway();
}

void GatewayManagerLogic::prepareData() {
    GatewayProfileStore store(defaults);
    GatewayProfileStore::List list = store.readList();
    gwList_.clear();
    switch (list.state) {
        case GatewayProfileStore::Stored::absent:
            // No profile stored yet is how every first start begins: not a warning.
            ZLOG(DEBUG, "取gatewayList为nil");
            break;
        case GatewayProfileStore::Stored::undecodable:
            // Never written back; the picker goes on from the placeholder, as every reader does.
            ZLOG(WARN, "解档错误");
            store.removeList();
            break;
        case GatewayProfileStore::Stored::decoded:
            gwList_ = std::move(list.profiles);
            if (gwList_.empty()) ZLOG(WARN, "取gatewayList为空");
            break;
    }
    if (gwList_.empty()) gwList_.push_back(GatewayConfigModel{});

    std::vector<std::string> rows;
    rows.reserve(gwList_.size());
    rows.emplace_back(kNewRow);
    for (std::size_t i = 1; i < gwList_.size(); ++i) rows.push_back(gwList_[i].gwTitle);
    const int height = static_cast<int>(std::min<std::size_t>(gwList_.size() * kRowHeight, kMaxListHeight));
    view.reloadList(rows, height);
    currentIndex_ = gwList_.size() >= 2 ? storedChoice() : 0;
}

std::size_t GatewayManagerLogic::storedChoice() const {
    const long long stored = GatewayProfileStore(defaults).storedIndex();
    if (stored < 0 || static_cast<unsigned long long>(stored) >= gwList_.size()) {
        ZLOG(WARN, "currentIndex越界: " + std::to_string(stored));
        return 0;
    }
    return static_cast<std::size_t>(stored);
}

void GatewayManagerLogic::selectDefaultGateway() {
    ZLOG(DEBUG, "gwlist count:" + std::to_string(gwList_.size()));
    GatewayProfileStore store(defaults);
    currentIndex_ = gwList_.size() >= 2 ? storedChoice() : 0;
    // Index 0 is the placeholder: no profile is chosen, and none is stored as the current one.
    currentModel_ = currentIndex_ == 0 ? GatewayConfigModel{} : gwList_[currentIndex_];
    view.setTitleText(currentModel_.gwTitle);
    store.writeCurrent(currentModel_);
}

void GatewayManagerLogic::showGwList(bool on) {
    view.setListVisible(on);
}

void GatewayManagerLogic::rowSelected(std::size_t row) {
    view.setListVisible(false);
    if (row >= gwList_.size()) return;
    if (row == 0) {
        view.openEditor({gwList_, std::nullopt, true});
        return;
    }
    currentModel_ = gwList_[row];
    view.setTitleText(currentModel_.gwTitle);
    currentIndex_ = row;
}

void GatewayManagerLogic::editGateway() {
    // With the placeholder current there is nothing to change: the editor adds a profile, so what
    // the user types never lands in the hidden row 0.
    if (gwList_.size() < 2 || currentIndex_ == 0 || currentIndex_ >= gwList_.size()) {
        view.openEditor({gwList_, std::nullopt, false});
        return;
    }
    view.openEditor({gwList_, currentIndex_, false});
}

void GatewayManagerLogic::editorSaved(bool selectSaved, std::size_t savedIndex) {
    if (selectSaved) {
        currentIndex_ = savedIndex;
        GatewayProfileStore(defaults).setStoredIndex(savedIndex);
    }
    prepareData();
    selectDefaultGateway();
}

void GatewayManagerLogic::deleteGatewayConfig(std::size_t row) {
    if (row == 0 || row >= gwList_.size()) {
        ZLOG(DEBUG, "获取删除网关失败");
        return;
    }
    const GatewayConfigModel profile = gwList_[row];
    std::weak_ptr<GatewayManagerLogic*> weak = self;
    view.confirm("是否删除网关“" + profile.gwTitle + "”？", [weak, row, profile](AlertAnswer answer) {
        auto alive = weak.lock();
        if (!alive || answer != AlertAnswer::confirmed) return;
        (*alive)->removeSelectedGateway(row, profile);
    });
}

void GatewayManagerLogic::removeSelectedGateway(std::size_t row, const GatewayConfigModel& profile) {
    // The row asked about, unless the list changed meanwhile: then the same profile elsewhere.
    std::optional<std::size_t> at;
    if (row < gwList_.size() && gwList_[row] == profile) at = row;
    for (std::size_t i = 1; !at && i < gwList_.size(); ++i)
        if (gwList_[i] == profile) at = i;
    if (!at || *at == 0) return;
    gwList_.erase(gwList_.begin() + static_cast<std::ptrdiff_t>(*at));
    GatewayProfileStore store(defaults);
    currentIndex_ = 1;
    store.setStoredIndex(1);
    store.writeList(gwList_);
    prepareData();
    selectDefaultGateway();
}

void GatewayManagerLogic::ensure() {
    if (gwList_.size() < 2) {
        view.showAlertSheet(kNoProfile);
        return;
    }
    GatewayProfileStore(defaults).setStoredIndex(currentIndex_);
    view.closeWindow();
}

void GatewayManagerLogic::cancel() {
    // The stored choice wins over any row clicked since the picker opened.
    selectDefaultGateway();
    view.closeWindow();
}

void GatewayManagerLogic::windowClosing() {
    selectDefaultGateway();
    if (selectGwBlock) selectGwBlock(currentModel_);
    for (const auto name : kCheckNotifications) NotificationCenter::defaultCenter().post(name);
}

}  // namespace zelqa
