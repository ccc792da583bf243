// The software store apart from its widgets: the catalogue list and the upgrade list, their row
// buttons' states, downloads by row, and the scan's result. The catalogue answer arrives on the
// GUI thread (the widget moves it there); the scan runs on a worker the view owns and comes back
// as a copy through scanFinished(). Downloads are identified by their address, so a row keeps its
// download over reloads of the table.
//
// Threads: GUI thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/SoftWareModel.h"
#include "pages/InstalledApplications.h"

namespace zelqa {

// The entries of a "softList" object with result 100; none for another result.
std::optional<std::vector<SoftWareModel>> parseCatalogueAnswer(const nlohmann::json& object);

enum class ButtonLook { Install, Upgrade, Open, Busy, Failed };

struct RowButton {
    std::string title;  // "一键安装", "立即升级", "立即开启", "准备中", "42.50%", "暂停中", "下载失败"
    ButtonLook look = ButtonLook::Install;
    double progress = 0;  // 0 to 100: the bar's share of the button
    bool operator==(const RowButton&) const = default;
};

struct StoreRow {
    SoftWareModel entry;
    RowButton button;
    bool selected = false;  // upgrade list only
    bool operator==(const StoreRow&) const = default;
};

class SoftwareStoreView {
public:
    virtual ~SoftwareStoreView() = default;
    // The rows of a list changed (their number or content); buttons are re-read with rows().
    virtual void reloadCatalogue() = 0;
    virtual void reloadUpgrades() = 0;
    // One row's button changed; `list` 0 catalogue, 1 upgrades.
    virtual void updateButton(int list, int row) = 0;
    // Runs the installed-application scan off the GUI thread over a copy of the catalogue and
    // hands the result back with SoftwareStoreModel::scanFinished on the GUI thread.
    virtual void scanInBackground(std::uint64_t generation, std::vector<SoftWareModel> catalogue) = 0;
    virtual void startDownload(const std::string& address, const std::string& sha256) = 0;
    virtual void pauseDownload(const std::string& address) = 0;
    virtual void resumeDownload(const std::string& address) = 0;
    // Opens the file written by a download with the desktop's opener.
    virtual void openFile(const std::filesystem::path& file) = 0;
    // Starts the installed application of this desktop id.
    virtual void openApplication(const std::string& desktopId) = 0;
};

class SoftwareStoreModel {
public:
    static constexpr int kCatalogue = 0;
    static constexpr int kUpgrades = 1;

    explicit SoftwareStoreModel(SoftwareStoreView& view) : view_(view) {}

    // "softList": with result 100 the catalogue is replaced and scanned; otherwise it stays.
    void catalogueAnswer(const nlohmann::json& object);
    // A left button of the store: scan again.
    void refreshLocalApplication();
    // The result of the scan started as `generation`; an older one is dropped.
    void scanFinished(std::uint64_t generation, ScanResult result);
    std::uint64_t scanGeneration() const { return generation_; }

    const std::vector<StoreRow>& rows(int list) const { return list == kCatalogue ? catalogue_ : upgrades_; }
    // The installed copies of the last scan (what the shared state publishes).
    const std::vector<SoftWareModel>& installed() const { return installed_; }

    void buttonClicked(int list, int row);
    void setSelected(int row, bool on);
    void selectAll(bool on);
    bool allSelected() const;
    // 全选 and 一键升级 act on the upgrade list's rows: with none they have nothing to do.
    bool upgradeBarEnabled() const;
    // Starts (or resumes, or restarts after a failure) every ticked upgrade row.
    void upgradeSelected();

    void downloadProgress(const std::string& address, std::uint64_t received, std::uint64_t total);
    void downloadFinished(const std::string& address, bool ok, const std::filesystem::path& file);

    static std::string percentTitle(double percent);

private:
    struct Download {
        enum State { Preparing, Running, Paused, Failed, Done } state = Preparing;
        double percent = 0;
        std::filesystem::path file;
    };
    RowButton buttonFor(const SoftWareModel& e, int list) const;
    void refreshButtons(const std::string& address);
    void rebuild();

    SoftwareStoreView& view_;
    std::vector<SoftWareModel> entries_;   // the catalogue as last answered
    std::vector<std::string> desktopIds_;  // per entry: the matching application's id, or empty
    std::vector<SoftWareModel> installed_;
    std::vector<StoreRow> catalogue_;
    std::vector<StoreRow> upgrades_;
    std::map<std::string, Download> downloads_;
    std::uint64_t generation_ = 0;
};

}  // namespace zelqa
