/*
 * Turns catalogue answers, scan results, download events and clicks into the rows of the two
 * lists. entries_ and desktopIds_ run parallel to the catalogue rows, while downloads_ is keyed by
 * address and outlives a rebuild of the lists. An answer or a scan replaces the data and goes
 * through rebuild(); a download event changes one map entry and goes through refreshButtons().
 * Both take the button from buttonFor(), so state has to be changed before they are called.
 */
#include "pages/SoftwareStoreModel.h"

#include <algorithm>
#include <cstdio>

#include "core/JsonRead.h"

namespace zelqa {

namespace {

// buttonClicked() and upgradeSelected() compare these titles, so a change in which title a row
// gets also changes what a click does.
constexpr const char* kInstall = "一键安装";
constexpr const char* kUpgrade = "立即升级";
constexpr const char* kOpen = "立即开启";
constexpr const char* kPreparing = "准备中";
constexpr const char* kPaused = "暂停中";
constexpr const char* kFailed = "下载失败";

}  // namespace

std::optional<std::vector<SoftWareModel>> parseCatalogueAnswer(const nlohmann::json& object) {
    // No value and an empty list differ: catalogueAnswer() keeps the old list for the first, but
    // result 100 without a softList array empties it.
    if (readInteger(object, "result") != 100) return std::nullopt;
    std::vector<SoftWareModel> out;
    const auto& list = jsonMember(object, "softList");
    if (!list.is_array()) return out;
    for (const auto& e : list) {
        SoftWareModel m;
        m.softwareID = readText(e, "softwarId");
        m.softwareName = readText(e, "softwareName");
        m.softwareSize = readText(e, "softwareSize");
        m.softwareVersion = readText(e, "softwareVersion");
        m.softwareIcon = readText(e, "softwareIcon");
        m.bundleId = readText(e, "bundleId");
        m.softwarePath = readText(e, "softwarePath");
        m.softwareDownload = readText(e, "softwareDownload");
        m.softwareInstallName = readText(e, "softwareInstallName");
        m.sha256 = readText(e, "sha256");
        // Start values until the scan reports, so a new entry without a download shows 一键安装.
        m.isInstall = false;
        m.isLatestVersion = true;
        out.push_back(std::move(m));
    }
    return out;
}

std::string SoftwareStoreModel::percentTitle(double percent) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f%%", percent);
    return buf;
}

void SoftwareStoreModel::catalogueAnswer(const nlohmann::json& object) {
    auto parsed = parseCatalogueAnswer(object);
    if (!parsed) return;  // the list on show stays
    entries_ = std::move(*parsed);
    desktopIds_.assign(entries_.size(), std::string());
    // Emptied with the old catalogue, so the upgrade list stays blank until the new scan is in.
    installed_.clear();
    rebuild();
    refreshLocalApplication();
}

void SoftwareStoreModel::refreshLocalApplication() {
    view_.scanInBackground(++generation_, entries_);
}

void SoftwareStoreModel::scanFinished(std::uint64_t generation, ScanResult result) {
    // An older scan carries a copy of an older catalogue, which would overwrite the present one.
    if (generation != generation_) return;
    entries_ = std::move(result.catalogue);
    desktopIds_ = std::move(result.desktopIds);
    // Other methods index desktopIds_ by entry, so a short list is padded with empty ids.
    desktopIds_.resize(entries_.size());
    installed_ = std::move(result.installed);
    rebuild();
}

void SoftwareStoreModel::rebuild() {
    catalogue_.clear();
    for (const auto& e : entries_) catalogue_.push_back({e, buttonFor(e, kCatalogue), false});
    std::vector<StoreRow> upgrades;
    for (const auto& e : installed_) {
        if (e.isInstall == true && e.isLatestVersion == false)
            upgrades.push_back({e, buttonFor(e, kUpgrades), false});
    }
    // Ticks survive a rescan for rows that are still there.
    for (auto& row : upgrades) {
        // Matched by softwarePath, as row numbers may shift between scans.
        for (const auto& old : upgrades_)
            if (old.selected && old.entry.softwarePath == row.entry.softwarePath) row.selected = true;
    }
    upgrades_ = std::move(upgrades);
    view_.reloadCatalogue();
    view_.reloadUpgrades();
}

RowButton SoftwareStoreModel::buttonFor(const SoftWareModel& e, int list) const {
    // A download's state outranks the scan's flags. Without a download, an outdated copy shows
    // 立即升级 and a current one 立即开启.
    if (auto it = downloads_.find(e.softwarePath); it != downloads_.end()) {
        const auto& d = it->second;
        switch (d.state) {
            case Download::Preparing:
                return {kPreparing, ButtonLook::Busy, 0};
            case Download::Running:
                return {percentTitle(d.percent), ButtonLook::Busy, d.percent};
            case Download::Paused:
                return {kPaused, ButtonLook::Busy, d.percent};
            case Download::Failed:
                return {kFailed, ButtonLook::Failed, 0};
            case Download::Done:
                return {kOpen, ButtonLook::Open, 0};
        }
    }
    if (e.isInstall != true) return {list == kUpgrades ? kUpgrade : kInstall, ButtonLook::Install, 0};
    if (e.isLatestVersion != true) return {kUpgrade, ButtonLook::Upgrade, 0};
    return {kOpen, ButtonLook::Open, 0};
}

void SoftwareStoreModel::refreshButtons(const std::string& address) {
    for (int list : {kCatalogue, kUpgrades}) {
        auto& rows = list == kCatalogue ? catalogue_ : upgrades_;
        // The same address can stand in both lists, so the search does not stop at the first
        // match.
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].entry.softwarePath != address) continue;
            rows[i].button = buttonFor(rows[i].entry, list);
            view_.updateButton(list, static_cast<int>(i));
        }
    }
}

void SoftwareStoreModel::buttonClicked(int list, int row) {
    const auto& rows = list == kCatalogue ? catalogue_ : upgrades_;
    if (row < 0 || static_cast<size_t>(row) >= rows.size()) return;  // a row no longer there
    // A copy, because a view call below may lead to a rebuild, which would leave a reference into
    // the rows dangling.
    const SoftWareModel entry = rows[static_cast<size_t>(row)].entry;
    const std::string& address = entry.softwarePath;
    auto it = downloads_.find(address);
    // A failed download skips this block and is started afresh below, like a row without one.
    if (it != downloads_.end() && it->second.state != Download::Failed) {
        auto& d = it->second;
        switch (d.state) {
            case Download::Preparing:
                return;
            case Download::Running:
                d.state = Download::Paused;
                view_.pauseDownload(address);
                break;
            case Download::Paused:
                d.state = Download::Running;
                view_.resumeDownload(address);
                break;
            case Download::Done: {
                // The installed application once the scan sees it current; else the installer again.
                const size_t index = static_cast<size_t>(
                    std::find_if(entries_.begin(), entries_.end(),
                                 [&](const SoftWareModel& e) { return e.softwarePath == address; }) -
                    entries_.begin());
                // index equals entries_.size() when the catalogue no longer holds the address; the
                // bounds test comes first, and the file is opened instead.
                if (index < entries_.size() && entries_[index].isInstall == true &&
                    entries_[index].isLatestVersion == true && !desktopIds_[index].empty())
                    view_.openApplication(desktopIds_[index]);
                else
                    view_.openFile(d.file);
                return;
            }
            case Download::Failed:
                break;
        }
        // Pausing shows "暂停中" at once; a resumed download keeps it until its next progress.
        if (d.state == Download::Paused) refreshButtons(address);
        return;
    }
    const RowButton& button = rows[static_cast<size_t>(row)].button;
    if (button.title == kOpen) {
        // desktopIds_ follows the catalogue's order, so a row number of the upgrade list must not
        // index it.
        if (list == kCatalogue && static_cast<size_t>(row) < desktopIds_.size() &&
            !desktopIds_[static_cast<size_t>(row)].empty())
            view_.openApplication(desktopIds_[static_cast<size_t>(row)]);
        return;
    }
    if (address.empty()) return;
    // Start, or start again after a failure.
    downloads_[address] = Download{};
    // The map entry and the button are set before the download starts, so its first report finds
    // them.
    refreshButtons(address);
    view_.startDownload(address, entry.sha256);
}

void SoftwareStoreModel::setSelected(int row, bool on) {
    if (row < 0 || static_cast<size_t>(row) >= upgrades_.size()) return;
    upgrades_[static_cast<size_t>(row)].selected = on;
}

void SoftwareStoreModel::selectAll(bool on) {
    for (auto& r : upgrades_) r.selected = on;
}

bool SoftwareStoreModel::allSelected() const {
    // all_of() is true for an empty list, so that case is excluded first.
    return !upgrades_.empty() &&
           std::all_of(upgrades_.begin(), upgrades_.end(), [](const StoreRow& r) { return r.selected; });
}

bool SoftwareStoreModel::upgradeBarEnabled() const {
    return !upgrades_.empty();
}

void SoftwareStoreModel::upgradeSelected() {
    for (size_t i = 0; i < upgrades_.size(); ++i) {
        if (!upgrades_[i].selected) continue;
        // Clicks only where a click starts or resumes: a running row would be paused by it, and a
        // finished one opened.
        const auto& title = upgrades_[i].button.title;
        if (title == kUpgrade || title == kPaused || title == kFailed)
            buttonClicked(kUpgrades, static_cast<int>(i));
    }
}

void SoftwareStoreModel::downloadProgress(const std::string& address, std::uint64_t received,
                                          std::uint64_t total) {
    auto it = downloads_.find(address);
    // Without a total there is no percentage and the division below would be by zero; a download
    // of unknown size stays at 准备中.
    if (it == downloads_.end() || total == 0) return;
    auto& d = it->second;
    if (d.state != Download::Preparing && d.state != Download::Running && d.state != Download::Paused) return;
    // 425 of 1000 bytes give 42.5, shown as "42.50%"; min() caps the value at 100.
    d.percent = 100.0 * static_cast<double>(std::min(received, total)) / static_cast<double>(total);
    // A late report for a paused download updates percent but leaves its state and button alone.
    if (d.state == Download::Preparing) d.state = Download::Running;
    if (d.state == Download::Running) refreshButtons(address);
}

void SoftwareStoreModel::downloadFinished(const std::string& address, bool ok,
                                          const std::filesystem::path& file) {
    auto it = downloads_.find(address);
    if (it == downloads_.end()) return;
    it->second.state = ok ? Download::Done : Download::Failed;
    // Kept so that a later click on 立即开启 can open the installer again.
    it->second.file = file;
    refreshButtons(address);
    if (ok) view_.openFile(file);
}

}  // namespace zelqa
