// The software store behind menu entry 3: two pill buttons on the left ("全部应用", "应用升级")
// and a white card with the catalogue list or the upgrade list. The decisions are in
// SoftwareStoreModel; the scan and the downloads run off the GUI thread and come back as copies.
// GUI thread only.
#pragma once

#include <QPixmap>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/FailureText.h"
#include "pages/InstalledApplications.h"
#include "pages/SoftwareDownload.h"
#include "pages/SoftwareStoreModel.h"
#include "platform/OwnedTasks.h"

class QCheckBox;
class QImage;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace zelqa {

// Fetches a row icon's bytes off the GUI thread; `done` runs once, on any thread, with nothing
// when the fetch failed or the answer was larger than `maxBytes`.
using IconFetch = std::function<void(const std::string& address, std::size_t maxBytes,
                                     std::function<void(std::optional<std::string> bytes)> done)>;
// The application's fetcher: a GET through the shared HTTP client (few threads, time-outs).
void fetchStoreIcon(const std::string& address, std::size_t maxBytes,
                    std::function<void(std::optional<std::string>)> done);

struct AppStoreEnvironment {
    std::function<void()> requestCatalogue;             // softWareSiteRequest
    std::function<InstalledScanSources()> scanSources;  // where installed applications are
    std::function<std::filesystem::path()> downloadFolder;
    std::string caFile;  // extra trust anchors (tests)
    // Runs an opener's argument vector (off the GUI thread); its failure in plain words and the
    // system's own, or nothing when the opener ran and ended well.
    std::function<std::optional<FailureText>(std::vector<std::string>)> open;
    IconFetch fetchIcon;    // none: every row shows the placeholder
    bool transfers = true;  // false: the row states are driven by hand (screens), nothing is fetched
    // The process's controller session, openers and folders.
    static AppStoreEnvironment standard();
};

class SDPAppStoreViewController : public QWidget, public SoftwareStoreView {
    Q_OBJECT
public:
    explicit SDPAppStoreViewController(AppStoreEnvironment env, QWidget* parent = nullptr);
    ~SDPAppStoreViewController() override;
    SoftwareStoreModel& model() { return *model_; }
    // SoftwareStoreModel::kCatalogue or kUpgrades (the left buttons' actions, a rescan included).
    void showList(int index);
    QPushButton* rowButton(int list, int row) const;
    QCheckBox* rowCheck(int row) const;
    QPushButton* upgradeSelectedButton() const { return upgradeAllButton_; }
    // The icon label of a row, and whether it shows the placeholder (no icon could be had).
    QLabel* rowIcon(int list, int row) const;
    static bool showsPlaceholder(const QLabel* icon);

    // Icons: at most this many bytes each, this many addresses asked for per page, this size.
    static constexpr std::size_t kIconBytes = 256 * 1024;
    static constexpr std::size_t kIconAddresses = 200;
    static constexpr int kIconSide = 40;
    QCheckBox* selectAllBox() const { return selectAllButton_; }

    // ---- SoftwareStoreView
    void reloadCatalogue() override;
    void reloadUpgrades() override;
    void updateButton(int list, int row) override;
    void scanInBackground(std::uint64_t generation, std::vector<SoftWareModel> catalogue) override;
    void startDownload(const std::string& address, const std::string& sha256) override;
    void pauseDownload(const std::string& address) override;
    void resumeDownload(const std::string& address) override;
    void openFile(const std::filesystem::path& file) override;
    void openApplication(const std::string& desktopId) override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void fillList(int list);
    // Shows the icon of `address` on `icon`: at once when it is known, else once it arrives.
    void showIcon(QLabel* icon, const std::string& address);
    void iconArrived(const std::string& address, const QImage& image);
    static void setIcon(QLabel* icon, const QPixmap& pixmap);
    void openerFailed(const FailureText& failure);
    void styleButton(QPushButton* button, const RowButton& state);
    void layoutViews();

    AppStoreEnvironment env_;
    QPushButton* allApplicationButton_ = nullptr;
    QPushButton* upgradeAppButton_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QWidget* lists_[2] = {};
    QVBoxLayout* rowsLayout_[2] = {};
    std::vector<QPushButton*> buttons_[2];
    std::vector<QLabel*> icons_[2];
    std::map<std::string, QPixmap> iconCache_;  // by address; a null pixmap: it failed
    std::set<std::string> iconsAsked_;
    std::vector<QCheckBox*> checks_;
    QCheckBox* selectAllButton_ = nullptr;
    QPushButton* upgradeAllButton_ = nullptr;
    std::map<std::string, std::unique_ptr<SoftwareDownload>> downloads_;
    std::unique_ptr<SoftwareStoreModel> model_;
    OwnedTasks<SDPAppStoreViewController> tasks_{*this};
};

}  // namespace zelqa
