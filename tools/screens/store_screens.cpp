// The software store: the catalogue list with a row in every button state, the upgrade list with
// ticks, and both lists empty.
#include <fstream>
#include <functional>
#include <optional>

#include <QBuffer>
#include <QCheckBox>
#include <QImage>
#include <QPainter>
#include <QPushButton>

#include <unistd.h>
#include "pages/widgets/SDPAppStoreViewController.h"
#include "tools/screens/Sheet.h"
#include "ui/SystemHintViewController.h"

namespace zelqa::screens {

namespace {

// Parent folders are made first because an ofstream does not create them; create_directories
// accepts ones that already exist, so several files can share a folder. The temporary stream
// closes at the end of the statement, so the text is written out before the function returns.
void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

nlohmann::json item(const std::string& name, const std::string& installName, const std::string& version,
                    const std::string& size) {
    return {{"softwareName", name},
            {"softwareInstallName", installName},
            {"softwareVersion", version},
            {"softwareSize", size},
            {"softwarePath", "https://store.example/" + installName + ".deb"},
            {"softwareIcon", "https://store.example/icons/" + installName + ".png"}};
}

// The icons the catalogue names: a coloured tile with the name's first letter, drawn here; the
// browser's icon cannot be had (its row shows the placeholder).
void drawnIcon(const std::string& address, std::size_t,
               std::function<void(std::optional<std::string>)> done) {
    // The name keeps its extension, as in Browser.png, hence the prefix test below rather than a
    // comparison for equality.
    const std::string name = address.substr(address.rfind('/') + 1);
    if (name.rfind("Browser", 0) == 0) {
        done(std::nullopt);
        return;
    }
    QImage image(80, 80, QImage::Format_ARGB32);
    // The remainder is taken before the cast, so the hue stays within 0 to 359 whatever the size
    // of the hash, and a name keeps its colour throughout a run.
    image.fill(QColor::fromHsv(static_cast<int>(std::hash<std::string>{}(name) % 360), 150, 210));
    QPainter p(&image);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPixelSize(44);
    f.setBold(true);
    p.setFont(f);
    p.drawText(image.rect(), Qt::AlignCenter, QString::fromStdString(name.substr(0, 1)));
    // Painting must end before the image is encoded.
    p.end();
    QByteArray png;
    QBuffer out(&png);
    image.save(&out, "PNG");
    done(png.toStdString());
}

}  // namespace

void shootStore(Sheet& sheet) {
    // The process id keeps the folders of simultaneous runs apart.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("zelqa-store-screens-" + std::to_string(::getpid()));
    for (const auto& [id, name, version] :
         std::vector<std::array<std::string, 3>>{{"editor", "Editor", "2.0"},
                                                 {"chat", "Chat", "1.0"},
                                                 {"notes", "Notes", "3.1"},
                                                 {"music", "Music", "0.9"}}) {
        write(dir / "share/applications" / (id + ".desktop"),
              "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + id + "\n");
    }
    // Set against the catalogue below, Editor has the same version (2.0), while Chat (1.0 to 1.2),
    // Notes (3.0 to 3.1) and Music (0.9 to 1.0) are older. Paint, Meeting, Remote and Browser have
    // no package here. This mix is what gives the rows their different buttons.
    write(dir / "status",
          "Package: editor\nStatus: install ok installed\nVersion: 2.0\n\n"
          "Package: chat\nStatus: install ok installed\nVersion: 1.0\n\n"
          "Package: notes\nStatus: install ok installed\nVersion: 3.0\n\n"
          "Package: music\nStatus: install ok installed\nVersion: 0.9\n");
    AppStoreEnvironment env;
    // The lambdas hold their own copies of the path, so they do not depend on this function's
    // local variable.
    env.scanSources = [dir] { return InstalledScanSources{{dir / "share"}, dir / "status"}; };
    env.downloadFolder = [dir] { return dir / "Downloads"; };
    // With this off, the download states further down are produced by hand, through
    // downloadProgress and downloadFinished.
    env.transfers = false;
    env.fetchIcon = drawnIcon;
    // A machine without gtk-launch: "立即开启" says so.
    env.open = [](std::vector<std::string> argv) -> std::optional<FailureText> {
        if (argv.front() != "gtk-launch") return std::nullopt;
        return FailureText{"无法打开应用，请确认本机已安装 gtk-launch（libgtk-3-bin）",
                           "找不到程序 gtk-launch"};
    };

    auto* page = new SDPAppStoreViewController(env);
    page->resize(818, 510);
    page->show();
    Sheet::settle(200);
    // Both empty lists have to be shot before catalogueAnswer fills the model.
    sheet.save(page, "store-catalogue-empty", "软件商店：全部应用，目录为空");
    page->showList(SoftwareStoreModel::kUpgrades);
    Sheet::settle(200);
    sheet.save(page, "store-upgrades-empty", "软件商店：应用升级，没有可升级的应用");

    // The order matters: the calls below address rows by position, with Editor at 0, Paint at 4,
    // Meeting at 5, Remote at 6 and Browser at 7.
    page->model().catalogueAnswer(
        {{"result", 100},
         {"softList",
          nlohmann::json::array(
              {item("文本编辑器", "Editor", "2.0", "12.5MB"), item("即时通讯", "Chat", "1.2", "80.1MB"),
               item("笔记 Notes", "Notes", "3.1", "20MB"), item("音乐播放器", "Music", "1.0", "33MB"),
               item("绘图工具", "Paint", "5.0", "45MB"), item("视频会议", "Meeting", "2.2", "120MB"),
               item("远程桌面", "Remote", "1.1", "8MB"), item("浏览器", "Browser", "99", "70MB")})}});
    page->showList(SoftwareStoreModel::kCatalogue);
    Sheet::settle(300);
    sheet.save(page, "store-catalogue",
               "软件商店：全部应用（一键安装、立即升级、立即开启；图标，取不到的一行显示占位）");

    if (auto* open = page->rowButton(SoftwareStoreModel::kCatalogue, 0)) {
        open->click();  // 立即开启
        Sheet::settle(400);
        sheet.save(page, "store-open-failed", "软件商店：立即开启，本机没有 gtk-launch");
        // Otherwise the failure hint could still be showing in the shots that follow.
        clearFailureHint(page);
        Sheet::settle(100);
    }

    // The reference is valid only while the page lives, so it must not be used after the delete
    // below.
    auto& m = page->model();
    m.buttonClicked(0, 4);  // 准备中
    m.buttonClicked(0, 5);
    m.downloadProgress("https://store.example/Meeting.deb", 375, 1000);  // 37.50%
    m.buttonClicked(0, 6);
    m.downloadProgress("https://store.example/Remote.deb", 60, 100);
    // This second click on the same row comes after progress has been reported, and so pauses the
    // download instead of starting it.
    m.buttonClicked(0, 6);  // 暂停中
    m.buttonClicked(0, 7);
    m.downloadFinished("https://store.example/Browser.deb", false, {});  // 下载失败
    Sheet::settle(100);
    sheet.save(page, "store-catalogue-downloads", "软件商店：下载中（准备中、37.50%、暂停中、下载失败）");

    page->showList(SoftwareStoreModel::kUpgrades);
    Sheet::settle(300);
    if (auto* c = page->rowCheck(0)) c->click();
    m.buttonClicked(1, 1);
    m.downloadProgress("https://store.example/Music.deb", 80, 100);
    Sheet::settle(100);
    sheet.save(page, "store-upgrades", "软件商店：应用升级（一行勾选，一行下载中）");
    // The page was created without a parent, so it is deleted by hand, and before its folder,
    // which its environment still points into.
    delete page;
    std::filesystem::remove_all(dir);
}

}  // namespace zelqa::screens
