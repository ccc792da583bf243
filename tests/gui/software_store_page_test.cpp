// The software store page against the local HTTPS server: the scan of a fixture XDG tree marks the
// rows; a row's download reaches the download folder and the opener gets exactly the file
// written as its own argument; a failed download shows "下载失败" and a click on it starts again;
// upgrade-selected starts every ticked row.
#include <QCheckBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>

#include "pages/widgets/SDPAppStoreViewController.h"
#include "tests/support/StoreHttpsServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/gui/GuiTest.h"

namespace zelqa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

struct StorePage : ::testing::Test {
    test::StoreHttpsServer server;
    test::TempDir dir{"zelqa-store-page"};
    std::mutex m;
    std::vector<std::vector<std::string>> opened;
    std::unique_ptr<SDPAppStoreViewController> page;

    void SetUp() override {
        write(dir / "share/applications/chat.desktop",
              "[Desktop Entry]\nType=Application\nName=Chat\nExec=chat\n");
        write(dir / "share/applications/notes.desktop",
              "[Desktop Entry]\nType=Application\nName=Notes\nExec=notes\n");
        write(dir / "status",
              "Package: chat\nStatus: install ok installed\nVersion: 1.0\n\n"
              "Package: notes\nStatus: install ok installed\nVersion: 1:0.5\n");
        AppStoreEnvironment env;
        const fs::path root = dir.path();
        env.scanSources = [root] { return InstalledScanSources{{root / "share"}, root / "status"}; };
        env.downloadFolder = [root] { return root / "Downloads"; };
        env.caFile = server.caFile();
        env.open = [this](std::vector<std::string> argv) {
            std::lock_guard lock(m);
            opened.push_back(std::move(argv));
        };
        page = std::make_unique<SDPAppStoreViewController>(env);
        page->resize(818, 510);
        page->model().catalogueAnswer(
            {{"result", 100},
             {"softList", nlohmann::json::array({
                              {{"softwareName", "安装包"},
                               {"softwareInstallName", "New"},
                               {"softwareVersion", "1"},
                               {"softwarePath", server.url("/suggest?size=5000&name=..%2F..%2Fx'%3B.deb")}},
                              {{"softwareName", "坏地址"},
                               {"softwareInstallName", "Gone"},
                               {"softwareVersion", "1"},
                               {"softwarePath", server.url("/missing/gone.deb")}},
                              {{"softwareName", "Chat"},
                               {"softwareInstallName", "chat"},
                               {"softwareVersion", "1.1"},
                               {"softwarePath", server.url("/files/chat.deb?size=3000")}},
                              {{"softwareName", "Notes"},
                               {"softwareInstallName", "NOTES"},
                               {"softwareVersion", "1:0.10"},
                               {"softwarePath", server.url("/slow/notes.deb?size=4000")}},
                          })}});
        ASSERT_TRUE(test::waitUntil([&] { return page->model().rows(1).size() == 2; }));
    }
    QString title(int list, int row) { return page->rowButton(list, row)->text(); }
    std::vector<std::vector<std::string>> openedNow() {
        std::lock_guard lock(m);
        return opened;
    }
};

TEST_F(StorePage, DownloadsOpenTheFileWrittenAndFailuresStartAgain) {
    EXPECT_EQ(title(0, 0), "一键安装");
    EXPECT_EQ(title(0, 2), "立即升级");
    EXPECT_EQ(title(0, 3), "立即升级");  // 1:0.5 before 1:0.10

    page->rowButton(0, 0)->click();
    ASSERT_TRUE(test::waitUntil([&] { return !openedNow().empty(); }, 20s));
    const auto written = dir / "Downloads" / "x;.deb";
    EXPECT_EQ(openedNow().front(), (std::vector<std::string>{"xdg-open", written.string()}));
    std::ifstream in(written, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), test::StoreHttpsServer::body(5000));
    EXPECT_EQ(title(0, 0), "立即开启");

    page->rowButton(0, 1)->click();
    ASSERT_TRUE(test::waitUntil([&] { return title(0, 1) == "下载失败"; }, 20s));
    page->rowButton(0, 1)->click();
    EXPECT_EQ(title(0, 1), "准备中");
    ASSERT_TRUE(test::waitUntil([&] { return title(0, 1) == "下载失败"; }, 20s));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "Downloads")) ++files;
    EXPECT_EQ(files, 1u);  // the failures left nothing
}

TEST_F(StorePage, UpgradeSelectedStartsEveryTickedRow) {
    page->showList(1);
    ASSERT_TRUE(test::waitUntil([&] { return page->rowCheck(1) != nullptr; }));
    page->selectAllBox()->click();
    EXPECT_TRUE(page->rowCheck(0)->isChecked());
    EXPECT_TRUE(page->rowCheck(1)->isChecked());
    page->upgradeSelectedButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return openedNow().size() == 2; }, 30s));
    std::set<std::string> files;
    for (const auto& argv : openedNow()) files.insert(argv.at(1));
    EXPECT_EQ(files, (std::set<std::string>{(dir / "Downloads/chat.deb").string(),
                                            (dir / "Downloads/notes.deb").string()}));
}

}  // namespace
}  // namespace zelqa
