// The software store behind menu entry 3: two pill buttons on the left ("全部应用", "应用升级")
// and a white card with the catalogue list or the upgrade list. The decisions are in
// SoftwareStoreModel; the scan and the downloads run off the GUI thread and come back as copies.
// GUI thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <memory>

#include "pages/InstalledApplications.h"
#include "pages/SoftwareDownload.h"
#include "pages/SoftwareStoreModel.h"
#include "platform/OwnedTasks.h"

class QCheckBox;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace zelqa {

class TunnelServerNIOSession;

struct AppStoreEnvironment {
    std::function<void()> requestCatalogue;             // softWareSiteRequest
    std::function<InstalledScanSources()> scanSources;  // where installed applications are
    std::function<std::filesystem::path()> downloadFolder;
    std::string caFile;                                  // extra trust anchors (tests)
    std::function<void(std::vector<std::string>)> open;  // runs an opener's argument vector
    bool transfers = true;  // false: the row states are driven by hand (screens), nothing is fetched
    static AppStoreEnvironment standard(std::shared_ptr<TunnelServerNIOSession> session);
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
    void styleButton(QPushButton* button, const RowButton& state);
    void layoutViews();

    AppStoreEnvironment env_;
    QPushButton* allApplicationButton_ = nullptr;
    QPushButton* upgradeAppButton_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QWidget* lists_[2] = {};
    QVBoxLayout* rowsLayout_[2] = {};
    std::vector<QPushButton*> buttons_[2];
    std::vector<QCheckBox*> checks_;
    QCheckBox* selectAllButton_ = nullptr;
    QPushButton* upgradeAllButton_ = nullptr;
    std::map<std::string, std::unique_ptr<SoftwareDownload>> downloads_;
    std::unique_ptr<SoftwareStoreModel> model_;
    OwnedTasks<SDPAppStoreViewController> tasks_{*this};
};

}  // namespace zelqa
