// The software store page against the local HTTPS server: the scan of a fixture XDG tree marks the
// rows; a row's download reaches the download folder and the opener gets exactly the file
// written as its own argument; a failed download shows "下载失败" and a click on it starts again;
// upgrade-selected starts every ticked row.
#include <QBuffer>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "pages/widgets/SDPAppStoreViewController.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/StoreHttpsServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/gui/GuiTest.h"
#include "ui/Look.h"
#include "ui/SystemHintViewController.h"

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
        env.open = [this](std::vector<std::string> argv) -> std::optional<FailureText> {
            std::lock_guard lock(m);
            opened.push_back(std::move(argv));
            return std::nullopt;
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

// The colour inside a tick box's square, clear of where the tick runs.
QColor tickBoxMiddle(QAbstractButton* box) {
    const QImage shot = box->grab().toImage();
    return shot.pixelColor(6, shot.height() / 2 - 3);
}

TEST_F(StorePage, UpgradeSelectedStartsEveryTickedRow) {
    page->showList(1);
    ASSERT_TRUE(test::waitUntil([&] { return page->rowCheck(1) != nullptr; }));
    // The row boxes and 全选 are the windows' tick boxes: white while unticked, the accent once
    // ticked (the 全选 box with its own square beside its title).
    test::settle();
    for (QAbstractButton* box : {static_cast<QAbstractButton*>(page->rowCheck(0)),
                                 static_cast<QAbstractButton*>(page->selectAllBox())}) {
        SCOPED_TRACE(box->text().toStdString());
        EXPECT_EQ(tickBoxMiddle(box), look::surface);
    }
    page->selectAllBox()->click();
    test::settle();
    for (QAbstractButton* box : {static_cast<QAbstractButton*>(page->rowCheck(0)),
                                 static_cast<QAbstractButton*>(page->selectAllBox())}) {
        SCOPED_TRACE(box->text().toStdString());
        EXPECT_EQ(tickBoxMiddle(box), look::accentHover);
    }
    EXPECT_TRUE(page->rowCheck(0)->isChecked());
    EXPECT_TRUE(page->rowCheck(1)->isChecked());
    page->upgradeSelectedButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return openedNow().size() == 2; }, 30s));
    std::set<std::string> files;
    for (const auto& argv : openedNow()) files.insert(argv.at(1));
    EXPECT_EQ(files, (std::set<std::string>{(dir / "Downloads/chat.deb").string(),
                                            (dir / "Downloads/notes.deb").string()}));
}

// A page of its own over `catalogue`, with the fixture's installed applications and `env`'s opener
// and icon fetcher.
struct OwnPage {
    OwnPage(const fs::path& root, AppStoreEnvironment env, const nlohmann::json& catalogue) {
        env.scanSources = [root] { return InstalledScanSources{{root / "share"}, root / "status"}; };
        env.downloadFolder = [root] { return root / "Downloads"; };
        env.transfers = false;
        page = std::make_unique<SDPAppStoreViewController>(env);
        page->resize(818, 510);
        page->show();
        page->model().catalogueAnswer({{"result", 100}, {"softList", catalogue}});
    }
    std::unique_ptr<SDPAppStoreViewController> page;
};

// The rows' icons come from their addresses off the GUI thread; a row whose icon cannot be had
// (no address, an answer that is no image, a port nobody listens on) shows the placeholder.
TEST_F(StorePage, RowsShowTheirIconsAndThePlaceholderOnlyWhereNoneCameBack) {
    QImage picture(64, 64, QImage::Format_ARGB32);
    picture.fill(QColor(10, 120, 200));
    QByteArray png;
    QBuffer out(&png);
    picture.save(&out, "PNG");
    test::LocalHttpServer icons(test::LocalHttpServer::response(200, "image/png", png.toStdString()));
    test::LocalHttpServer notImage(test::LocalHttpServer::response(404, "text/plain", "not here"));
    std::string closed;
    {
        test::LocalHttpServer gone("");
        closed = gone.url("/gone.png");
    }
    std::mutex threads;
    std::set<std::thread::id> decodedOn;
    AppStoreEnvironment env;
    env.fetchIcon = [&](const std::string& address, std::size_t max,
                        std::function<void(std::optional<std::string>)> done) {
        fetchStoreIcon(address, max, [&, done = std::move(done)](std::optional<std::string> bytes) {
            {
                std::lock_guard lock(threads);
                decodedOn.insert(std::this_thread::get_id());
            }
            done(std::move(bytes));
        });
    };
    const auto row = [](const char* name, const std::string& icon) {
        return nlohmann::json{{"softwareName", name},
                              {"softwareInstallName", name},
                              {"softwareVersion", "1"},
                              {"softwarePath", "https://store.invalid/" + std::string(name) + ".deb"},
                              {"softwareIcon", icon}};
    };
    OwnPage own(
        dir.path(), env,
        nlohmann::json::array({row("Icon", icons.url("/a.png")), row("NotImage", notImage.url("/b.png")),
                               row("Nobody", closed), row("None", ""), row("Again", icons.url("/a.png"))}));
    SDPAppStoreViewController& p = *own.page;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            for (int r : {1, 2, 3})
                if (!SDPAppStoreViewController::showsPlaceholder(p.rowIcon(0, r))) return false;
            return p.rowIcon(0, 0)->pixmap().isNull() == false && p.rowIcon(0, 4)->pixmap().isNull() == false;
        },
        20s));
    for (int r : {0, 4}) {
        SCOPED_TRACE(r);
        QLabel* icon = p.rowIcon(0, r);
        EXPECT_FALSE(SDPAppStoreViewController::showsPlaceholder(icon));
        const QImage shown = icon->pixmap().toImage();
        EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(10, 120, 200));
    }
    EXPECT_EQ(icons.requestCount(), 1u) << "one fetch per address";
    {
        std::lock_guard lock(threads);
        EXPECT_FALSE(decodedOn.count(std::this_thread::get_id())) << "fetched on the GUI thread";
    }
    // A refilled list takes what came back without asking again.
    p.showList(0);
    ASSERT_TRUE(test::waitUntil([&] { return !p.rowIcon(0, 0)->pixmap().isNull(); }));
    EXPECT_TRUE(SDPAppStoreViewController::showsPlaceholder(p.rowIcon(0, 3)));
    EXPECT_EQ(icons.requestCount(), 1u);
    // A row without a picture of its own shows the app's mark, not an empty tile: the middle is
    // the white of the name's first character or the tone behind it, never the page's grey.
    for (int r : {1, 2, 3}) {
        SCOPED_TRACE(r);
        const QImage mark = p.rowIcon(0, r)->pixmap().toImage();
        ASSERT_FALSE(mark.isNull());
        EXPECT_EQ(mark.pixelColor(2, mark.height() / 2).alpha(), 255) << "the tone fills the square";
    }
}

// "立即开启" where the opener is missing or fails: the page says so, with the system's words below.
TEST_F(StorePage, AnOpenerThatFailsIsSaidInTheWindow) {
    const AppStoreEnvironment standard = AppStoreEnvironment::standard();
    const auto missing = standard.open({"zelqa-no-such-opener", "chat"});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->details, "找不到程序 zelqa-no-such-opener");

    AppStoreEnvironment env;
    env.open = [](std::vector<std::string> argv) -> std::optional<FailureText> {
        if (argv.front() != "gtk-launch") return std::nullopt;
        return FailureText{"无法打开应用，请确认本机已安装 gtk-launch（libgtk-3-bin）",
                           "找不到程序 gtk-launch"};
    };
    // Chat 1.0 is installed and current: its row opens it.
    OwnPage own(dir.path(), env,
                nlohmann::json::array({{{"softwareName", "Chat"},
                                        {"softwareInstallName", "chat"},
                                        {"softwareVersion", "1.0"},
                                        {"softwarePath", "https://store.invalid/chat.deb"}}}));
    SDPAppStoreViewController& p = *own.page;
    ASSERT_TRUE(
        test::waitUntil([&] { return p.rowButton(0, 0) && p.rowButton(0, 0)->text() == "立即开启"; }));
    QTest::mouseClick(p.rowButton(0, 0), Qt::LeftButton);
    const auto hint = [&]() -> SystemHintViewController* { return failureHintOf(&p); };
    ASSERT_TRUE(test::waitUntil([&] { return hint() != nullptr; }, 10s)) << "the failure is not said";
    EXPECT_EQ(hint()->hintLabel()->text(), "无法打开应用，请确认本机已安装 gtk-launch（libgtk-3-bin）");
    ASSERT_TRUE(hint()->detailsLabel());
    EXPECT_EQ(hint()->detailsLabel()->text(), "找不到程序 gtk-launch");
}

// 全选 and 一键升级 act on the upgrade list's rows: with none they cannot be pressed, and they follow
// the list as later answers and scans fill and empty it.
TEST_F(StorePage, TheUpgradeBarCanBePressedOnlyOverRowsToUpgrade) {
    const auto barEnabled = [](SDPAppStoreViewController& p) {
        return std::make_pair(p.selectAllBox()->isEnabled(), p.upgradeSelectedButton()->isEnabled());
    };
    page->showList(1);
    EXPECT_EQ(barEnabled(*page), std::make_pair(true, true)) << "two rows to upgrade";

    // Chat 1.0 is installed and current, then the store offers 1.1, then 1.0 again.
    const auto chat = [](const char* version) {
        return nlohmann::json::array({{{"softwareName", "Chat"},
                                       {"softwareInstallName", "chat"},
                                       {"softwareVersion", version},
                                       {"softwarePath", "https://store.invalid/chat.deb"}}});
    };
    OwnPage own(dir.path(), {}, chat("1.0"));
    SDPAppStoreViewController& p = *own.page;
    p.showList(1);
    const struct {
        const char* version;
        const char* rowTitle;  // the catalogue row's button once the scan has marked it
        std::pair<bool, bool> enabled;
    } cases[] = {{"1.0", "立即开启", {false, false}},
                 {"1.1", "立即升级", {true, true}},
                 {"1.0", "立即开启", {false, false}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        p.model().catalogueAnswer({{"result", 100}, {"softList", chat(c.version)}});
        ASSERT_TRUE(
            test::waitUntil([&] { return p.rowButton(0, 0) && p.rowButton(0, 0)->text() == c.rowTitle; }));
        EXPECT_EQ(p.model().rows(1).size(), c.enabled.first ? 1u : 0u);
        EXPECT_EQ(barEnabled(p), c.enabled);
    }
}

}  // namespace
}  // namespace zelqa
