// The software store's page logic against a recording view: the catalogue answer and the scan's
// result as rows and buttons, a row button through its download, and the upgrade list's ticks.
#include <gtest/gtest.h>

#include "pages/SoftwareStoreModel.h"

namespace zelqa {
namespace {

using nlohmann::json;

// Drives the store page's model without a window or a real scan. The model calls its view for
// every visible effect; this view writes most calls down as text and keeps scan requests aside, so
// a test decides when a scan finishes and with which installed applications. A catalogue answer
// leads to a scan, the scan's result sets the row buttons and the upgrade list, and clicks and
// download reports then change single rows. Tests read the titles from the model and the effects
// from the recorded calls.
struct RecordingStoreView : SoftwareStoreView {
    std::vector<std::string> calls;
    // Kept apart from calls, so scan requests do not appear in the expected call lists and take()
    // does not discard them. Entries are not removed, so the last one is the newest request.
    std::vector<std::pair<std::uint64_t, std::vector<SoftWareModel>>> scans;
    void reloadCatalogue() override { calls.push_back("reloadCatalogue"); }
    void reloadUpgrades() override { calls.push_back("reloadUpgrades"); }
    void updateButton(int list, int row) override {
        calls.push_back("update " + std::to_string(list) + " " + std::to_string(row));
    }
    void scanInBackground(std::uint64_t generation, std::vector<SoftWareModel> catalogue) override {
        scans.emplace_back(generation, std::move(catalogue));
    }
    void startDownload(const std::string& a, const std::string& sha) override {
        calls.push_back("start " + a + " " + sha);
    }
    void pauseDownload(const std::string& a) override { calls.push_back("pause " + a); }
    void resumeDownload(const std::string& a) override { calls.push_back("resume " + a); }
    void openFile(const std::filesystem::path& f) override { calls.push_back("openFile " + f.string()); }
    void openApplication(const std::string& id) override { calls.push_back("openApplication " + id); }
    // Returns the calls and empties the list in one step, so each comparison sees only what
    // happened since the previous take.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// A catalogue entry as the server sends it. The install name equals the display name, which lets
// it match an entry of kInstalled, and the path doubles as the key by which download reports find
// their rows.
json item(const std::string& name, const std::string& version) {
    return {{"softwareName", name},
            {"softwareInstallName", name},
            {"softwareVersion", version},
            {"softwarePath", "https://s/" + name + ".deb"},
            {"sha256", name == "B" ? "bb" : ""}};
}

// A is missing on purpose, which makes it the one to install. Together with the catalogue this
// gives each of the three button kinds.
const std::vector<DesktopApplication> kInstalled = {
    {"b", "B", "", "b", "1.0"},  // older than the catalogue's 1.1
    {"c", "C", "", "c", "2.0"},  // current
    {"d", "D", "", "d", "0.1"},  // older
};

struct Store {
    // Must stay before model, which receives a reference to it; members are initialised in the
    // order of their declaration.
    RecordingStoreView view;
    SoftwareStoreModel model{view};
    // Brings the page to its settled state, four catalogue rows with B and D upgradable, and then
    // drops the calls made on the way so that tests start with an empty record.
    Store() {
        model.catalogueAnswer({{"result", 100},
                               {"softList", json::array({item("A", "1"), item("B", "1.1"), item("C", "2.0"),
                                                         item("D", "1.0")})}});
        finishScan();
        view.take();
    }
    // Completes the newest scan as if the installed applications were kInstalled. At least one
    // scan must have been requested, since back() on an empty vector is undefined. The pair is
    // copied, so scans requested later do not affect it.
    void finishScan() {
        auto [generation, catalogue] = view.scans.back();
        model.scanFinished(generation, markCatalogue(catalogue, kInstalled));
    }
    // List 0 is the catalogue and list 1 the upgrades. The row is not range-checked, so it must
    // exist.
    std::string title(int list, int row) { return model.rows(list)[static_cast<size_t>(row)].button.title; }
};

TEST(SoftwareStorePage, RowsFollowTheAnswerAndTheScan) {
    Store s;
    const auto& rows = s.model.rows(SoftwareStoreModel::kCatalogue);
    ASSERT_EQ(rows.size(), 4u);
    // A is not installed, B has 1.0 against 1.1, C is equal at 2.0, and D has 0.1 against 1.0.
    const std::vector<std::pair<std::string, ButtonLook>> expected = {{"一键安装", ButtonLook::Install},
                                                                      {"立即升级", ButtonLook::Upgrade},
                                                                      {"立即开启", ButtonLook::Open},
                                                                      {"立即升级", ButtonLook::Upgrade}};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].button.title, expected[i].first) << i;
        EXPECT_EQ(rows[i].button.look, expected[i].second) << i;
    }
    const auto& upgrades = s.model.rows(SoftwareStoreModel::kUpgrades);
    // Only entries with an older installed version appear here, in catalogue order, so B is row 1
    // of the catalogue but row 0 of this list.
    ASSERT_EQ(upgrades.size(), 2u);
    EXPECT_EQ(upgrades[0].entry.softwareName, "B");
    EXPECT_EQ(upgrades[1].entry.softwareName, "D");
    EXPECT_EQ(upgrades[0].button.title, "立即升级");

    // Another result keeps what shows; a scan overtaken by a newer one is dropped.
    s.model.catalogueAnswer({{"result", 500}, {"softList", json::array()}});
    EXPECT_EQ(s.model.rows(SoftwareStoreModel::kCatalogue).size(), 4u);
    s.model.refreshLocalApplication();
    // A copy, because the next refresh appends to the vector and could invalidate a reference.
    const auto stale = s.view.scans.back();
    s.model.refreshLocalApplication();
    s.model.scanFinished(stale.first, markCatalogue(stale.second, {}));
    // The stale result was marked against no installed applications and would have turned C into
    // an install button. The unchanged title shows that its generation was turned away.
    EXPECT_EQ(s.title(0, 2), "立即开启");
    s.finishScan();
    EXPECT_EQ(s.title(0, 2), "立即开启");
    // An empty catalogue empties both lists.
    s.model.catalogueAnswer({{"result", 100}, {"softList", json::array()}});
    s.finishScan();
    EXPECT_TRUE(s.model.rows(0).empty());
    EXPECT_TRUE(s.model.rows(1).empty());
}

TEST(SoftwareStorePage, ARowButtonThroughItsDownload) {
    Store s;
    const std::string a = "https://s/A.deb";
    s.model.buttonClicked(0, 0);
    // The row is redrawn before the download starts, so the user sees the preparing state at once.
    EXPECT_EQ(s.view.take(), (std::vector<std::string>{"update 0 0", "start " + a + " "}));
    EXPECT_EQ(s.title(0, 0), "准备中");
    s.model.buttonClicked(0, 0);  // nothing while preparing
    EXPECT_TRUE(s.view.take().empty());
    s.model.downloadProgress(a, 375, 1000);
    EXPECT_EQ(s.title(0, 0), "37.50%");
    // Progress is a percentage, not a fraction: 375 of 1000 is 37.5, shown with two decimals in
    // the title.
    EXPECT_DOUBLE_EQ(s.model.rows(0)[0].button.progress, 37.5);
    s.view.take();
    s.model.buttonClicked(0, 0);
    EXPECT_EQ(s.view.take(), (std::vector<std::string>{"pause " + a, "update 0 0"}));
    EXPECT_EQ(s.title(0, 0), "暂停中");
    s.model.downloadProgress(a, 400, 1000);  // a report already under way changes nothing
    EXPECT_EQ(s.title(0, 0), "暂停中");
    s.model.buttonClicked(0, 0);
    EXPECT_EQ(s.view.take(), (std::vector<std::string>{"resume " + a}));
    // Resuming only asks the view. The title stays at paused until the next progress report
    // arrives, here 500 of 1000.
    EXPECT_EQ(s.title(0, 0), "暂停中");
    s.model.downloadProgress(a, 500, 1000);
    EXPECT_EQ(s.title(0, 0), "50.00%");
    // A rescan (the table made anew) keeps the download's state.
    s.model.refreshLocalApplication();
    s.finishScan();
    EXPECT_EQ(s.title(0, 0), "50.00%");

    s.model.downloadFinished(a, false, {});
    EXPECT_EQ(s.title(0, 0), "下载失败");
    EXPECT_EQ(s.model.rows(0)[0].button.progress, 0);
    s.view.take();
    s.model.buttonClicked(0, 0);  // a failure's button starts again
    EXPECT_EQ(s.view.take(), (std::vector<std::string>{"update 0 0", "start " + a + " "}));
    EXPECT_EQ(s.title(0, 0), "准备中");
    // Succeeds without any progress report before it, so completion must also work straight from
    // the preparing state.
    s.model.downloadFinished(a, true, "/home/u/Downloads/A (2).deb");
    EXPECT_EQ(s.view.take(),
              (std::vector<std::string>{"update 0 0", "openFile /home/u/Downloads/A (2).deb"}));
    EXPECT_EQ(s.title(0, 0), "立即开启");
    s.model.buttonClicked(0, 0);  // not installed yet: the installer again
    // The title is the same as for an installed application, but A is not among the installed
    // ones, so the click opens the downloaded file, whose path the row has kept.
    EXPECT_EQ(s.view.take(), (std::vector<std::string>{"openFile /home/u/Downloads/A (2).deb"}));

    s.model.buttonClicked(0, 2);  // installed and current
    // Opened by the id from kInstalled, not by the catalogue name.
    EXPECT_EQ(s.view.take(), (std::vector<std::string>{"openApplication c"}));
    s.model.buttonClicked(0, 9);  // no such row
    EXPECT_TRUE(s.view.take().empty());
}

TEST(SoftwareStorePage, UpgradeSelectedStartsEveryTickedRow) {
    Store s;
    s.model.upgradeSelected();  // nothing ticked
    EXPECT_TRUE(s.view.take().empty());
    s.model.selectAll(true);
    EXPECT_TRUE(s.model.allSelected());
    // Rows here are those of the upgrade list, so 1 is D. Clearing one tick is enough to make
    // allSelected false.
    s.model.setSelected(1, false);
    EXPECT_FALSE(s.model.allSelected());
    s.model.setSelected(1, true);
    s.model.upgradeSelected();
    const auto calls = s.view.take();
    // Counted instead of compared as a whole, because redraw calls are mixed in. Exactly one start
    // per entry shows that being in two lists does not start a download twice.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "start https://s/B.deb bb"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "start https://s/D.deb "), 1);
    // Both lists show the download of the same entry.
    EXPECT_EQ(s.title(1, 0), "准备中");
    // Row 1 of the catalogue is B, the same entry as row 0 of the upgrades.
    EXPECT_EQ(s.title(0, 1), "准备中");
    // Running rows are left alone; a paused one resumes; a failed one starts again.
    s.model.downloadProgress("https://s/B.deb", 1, 2);
    // B is at 50 percent and running, so this click pauses it. With D failed next, the second
    // upgrade run meets one paused and one failed row.
    s.model.buttonClicked(1, 0);
    s.model.downloadFinished("https://s/D.deb", false, {});
    s.view.take();
    s.model.upgradeSelected();
    // B is only resumed, without a redraw. D starts again and is redrawn in both lists, as row 3
    // of the catalogue and row 1 of the upgrades.
    EXPECT_EQ(s.view.take(), (std::vector<std::string>{"resume https://s/B.deb", "update 0 3", "update 1 1",
                                                       "start https://s/D.deb "}));
    // Ticks stay over a rescan.
    s.model.refreshLocalApplication();
    s.finishScan();
    EXPECT_TRUE(s.model.allSelected());
}

// 全选 and 一键升级 can be pressed while the upgrade list has rows, as answers and scans change it.
TEST(SoftwareStorePage, TheUpgradeBarFollowsTheUpgradeList) {
    // One store serves all the cases in turn, so each answer replaces the lists left by the one
    // before. The last case shows the bar coming back after the list was empty.
    Store s;
    const struct {
        const char* what;
        json catalogue;
        // The number of offered entries that are newer than their version in kInstalled.
        std::size_t upgrades;
    } cases[] = {
        {"B and D older than offered", json::array({item("A", "1"), item("B", "1.1"), item("D", "1.0")}), 2},
        {"everything installed current", json::array({item("C", "2.0")}), 0},
        {"nothing installed", json::array({item("A", "1")}), 0},
        {"an empty catalogue", json::array(), 0},
        {"D older again", json::array({item("D", "1.0")}), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s.model.catalogueAnswer({{"result", 100}, {"softList", c.catalogue}});
        s.finishScan();
        EXPECT_EQ(s.model.rows(1).size(), c.upgrades);
        // Nothing is ticked in this test, so the bar depends on the list having rows and not on a
        // selection.
        EXPECT_EQ(s.model.upgradeBarEnabled(), c.upgrades > 0);
    }
}

}  // namespace
}  // namespace zelqa
