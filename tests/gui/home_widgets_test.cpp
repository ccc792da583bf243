// The home page's widgets without a controller: the group bar and its arrows, the grid's reflow to
// the page's width, and the resource
// icons the controller serves from addresses (fetched from a real HTTP peer off the GUI thread,
// bounded in bytes and pixels, shown on the tile once they arrive).
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "home/widgets/HomeImages.h"
#include "home/widgets/HomeSheets.h"
#include "home/widgets/SDPHomeViewController.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/gui/GuiTest.h"

using namespace zelqa;
using namespace zelqa::test;

namespace {

QByteArray png(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(QColor(200, 30, 30));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

TEST(HomeGroupBar, ArrowsAppearFromSixGroupsAndScrollByWholeButtons) {
    SystemInfoTransfer info;
    auto session = TunnelServerNIOSession::create(info);
    auto groupsOf = [](int n) {
        std::vector<ResGroupContent> g;
        for (int i = 0; i < n; ++i) g.push_back({"组" + std::to_string(i), "g" + std::to_string(i)});
        return g;
    };
    session->accountState().setResgroupsList(groupsOf(5));
    {
        SDPHomeViewController page(sessionResources(session), info);
        page.show();
        EXPECT_EQ(page.groupButtons().size(), 5u);
        EXPECT_FALSE(page.leftButton()->isVisible());
        EXPECT_FALSE(page.rightButton()->isVisible());
    }
    session->accountState().setResgroupsList(groupsOf(8));
    SDPHomeViewController page(sessionResources(session), info);
    page.show();
    ASSERT_TRUE(page.leftButton()->isVisible() && page.rightButton()->isVisible());
    QScrollBar* bar = page.groupBar()->horizontalScrollBar();
    EXPECT_EQ(page.leftButton()->property("image").toString(), "箭头L2");
    EXPECT_EQ(page.rightButton()->property("image").toString(), "箭头R");
    struct Step {
        int from;
        bool right;
        int to;
    };
    for (const Step s : {Step{0, false, 0}, Step{110, false, 0}, Step{50, true, 110}, Step{110, true, 220}}) {
        bar->setValue(s.from);
        QTest::mouseClick(s.right ? page.rightButton() : page.leftButton(), Qt::LeftButton);
        EXPECT_EQ(bar->value(), s.to) << s.from << (s.right ? " right" : " left");
    }
    EXPECT_EQ(page.leftButton()->property("image").toString(), "箭头L");
    bar->setValue(bar->maximum());
    EXPECT_EQ(page.rightButton()->property("image").toString(), "箭头R2");
    // A click on a group button shows that group.
    QTest::mouseClick(page.groupButtons()[3], Qt::LeftButton);
    EXPECT_EQ(page.model().selectGroup(), 3);
    session.reset();
}

// The page fills whatever area it is given (the main window's is wider than the design's 818): the
// tiles reflow into as many columns as fit and spread over the whole width, the top bar follows.
TEST(HomeGrid, TilesReflowToThePagesWidth) {
    SystemInfoTransfer info;
    auto session = TunnelServerNIOSession::create(info);
    std::vector<ServiceContent> list;
    for (int i = 0; i < 12; ++i)
        list.push_back(parseServiceContent(nlohmann::json{{"resid", "r" + std::to_string(i)},
                                                          {"name", "资源" + std::to_string(i)},
                                                          {"link", "https://a.example/"}}));
    session->accountState().setServiceList(list);
    std::vector<ResGroupContent> groups;
    for (int i = 0; i < 8; ++i) groups.push_back({"组" + std::to_string(i), "g" + std::to_string(i)});
    session->accountState().setResgroupsList(groups);
    SDPHomeViewController page(sessionResources(session), info);
    page.model().allButtonAction();
    page.show();
    struct Case {
        int width;
        int columns;
    };
    for (const Case c : {Case{818, 5}, Case{1018, 6}, Case{420, 2}}) {
        SCOPED_TRACE(c.width);
        page.resize(c.width, SDPHomeViewController::kHeight);
        settle();
        const auto tiles = page.tiles();
        ASSERT_EQ(tiles.size(), 12u);
        int columns = 0;
        while (columns < 12 && tiles[columns]->y() == tiles[0]->y()) ++columns;
        EXPECT_EQ(columns, c.columns);
        EXPECT_GT(tiles[columns]->y(), tiles[0]->y()) << "the next tile starts a new row";
        // Even margins left and right: the last tile of a row ends where the first begins from the
        // other side.
        const int left = tiles[0]->x();
        const int right = c.width - (tiles[columns - 1]->x() + tiles[columns - 1]->width());
        EXPECT_LE(std::abs(left - right), c.columns) << left << " vs " << right;
        // The arrows stay at the right edge, after the group bar.
        EXPECT_EQ(page.rightButton()->geometry().right(), c.width - 23 + 8 - 1);
        EXPECT_LT(page.groupBar()->geometry().right(), page.leftButton()->x());
    }
    session.reset();
}

TEST(HomeText, ControllerNamesShowAsTypedWithoutBidiControls) {
    struct Case {
        const char* name;
        std::string given;
        QString shown;
    };
    const Case cases[] = {{"markup", "<b>x</b>", "<b>x</b>"},
                          {"an image tag", "<img src=/a.png>", "<img src=/a.png>"},
                          {"a right-to-left override", "spoof\u202Egnp.exe", "spoofgnp.exe"},
                          {"an isolate", "a\u2067b\u2069c", "abc"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceContent entry = parseServiceContent(nullptr);
        entry.name = c.given;
        entry.resid = "r1";
        entry.link = c.given;
        ResourceItem tile(entry, true);
        auto* title = tile.findChild<QLabel*>("resourceTitleLabel");
        ASSERT_TRUE(title);
        EXPECT_EQ(title->text(), c.shown);
        EXPECT_TRUE(showsLiterally(title));
        EXPECT_EQ(toolTipShows(title->toolTip()), c.shown);

        ResourceCellView row;
        row.setModel(entry);
        auto* name = row.findChild<QLabel*>("resourceNameLabel");
        ASSERT_TRUE(name);
        EXPECT_EQ(name->text(), c.shown);
        EXPECT_TRUE(showsLiterally(name));
    }
}

TEST(HomeIcons, DecodingIsBounded) {
    EXPECT_FALSE(ResourceIcons::decode(png(64, 64)).isNull());
    // Too many pixels declared, too many bytes, or not an image at all: no icon.
    EXPECT_TRUE(ResourceIcons::decode(png(ResourceIcons::kMaxIconSide + 1, 8)).isNull());
    EXPECT_TRUE(ResourceIcons::decode(png(64, 64) + QByteArray(ResourceIcons::kMaxIconBytes, '\0')).isNull());
    EXPECT_TRUE(ResourceIcons::decode("<html>not found</html>").isNull());
}

TEST(HomeIcons, TileShowsTheServedIconOnceItArrives) {
    const QByteArray body = png(64, 64);
    LocalHttpServer server(LocalHttpServer::response(200, "image/png", body.toStdString()));
    ServiceContent entry = parseServiceContent(nullptr);
    entry.name = "Wiki";
    entry.resid = "r1";
    entry.icon = server.url("/wiki.png");
    ResourceItem tile(entry, true);
    auto* icon = tile.findChild<QLabel*>("resourceIconView");
    ASSERT_TRUE(icon);
    // The default icon until the answer; the served one after it.
    ASSERT_TRUE(waitUntil([&] { return icon->property("served").toBool(); }, std::chrono::seconds(8)));
    EXPECT_EQ(icon->pixmap().toImage().pixelColor(24, 24), QColor(200, 30, 30));
    // Kept: a second tile asks nothing more.
    ResourceItem again(entry, true);
    EXPECT_TRUE(again.findChild<QLabel*>("resourceIconView")->property("served").toBool());
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(HomeIcons, TenThousandAddressesOnASilentServerKeepTheThreadsFew) {
    // A server that takes connections and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    const QString base = QString("http://127.0.0.1:%1/icon-").arg(ntohs(a.sin_port));
    auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator{});
    };
    settle(std::chrono::milliseconds(50));
    const auto before = threads();
    QObject context;
    int served = 0;
    for (int i = 0; i < 10000; ++i)
        EXPECT_TRUE(ResourceIcons::icon(base + QString::number(i) + ".png", QSize(48, 48), &context, [&] {
                        ++served;
                    }).isNull());
    // Whatever the controller names, a few fetches at a time: the pool and nothing per address.
    long most = 0;
    for (int round = 0; round < 10; ++round) {
        settle(std::chrono::milliseconds(100));
        most = std::max<long>(most, threads() - before);
    }
    EXPECT_LE(most, 4 + 2) << "threads started for icon fetches";
    // The window's tiles still show, with the drawn icon.
    ServiceContent entry = parseServiceContent(nullptr);
    entry.name = "Wiki";
    entry.resid = "r1";
    entry.icon = (base + "tile.png").toStdString();
    ResourceItem tile(entry, true);
    auto* icon = tile.findChild<QLabel*>("resourceIconView");
    ASSERT_TRUE(icon);
    EXPECT_FALSE(icon->pixmap().isNull());
    EXPECT_FALSE(icon->property("served").toBool());
    EXPECT_EQ(served, 0);
    ::close(silent);  // the fetches still waiting fail at once from here on
}

TEST(HomeIcons, OnlyWebAddressesAreFetched) {
    EXPECT_TRUE(ResourceIcons::icon("file:///etc/passwd", QSize(48, 48), nullptr, {}).isNull());
    LocalHttpServer server(LocalHttpServer::response(404, "text/html", "<html>no</html>"));
    bool called = false;
    QObject context;
    ResourceIcons::icon(QString::fromStdString(server.url("/missing.png")), QSize(48, 48), &context,
                        [&] { called = true; });
    ASSERT_TRUE(waitUntil([&] { return server.requestCount() == 1; }));
    settle(std::chrono::milliseconds(100));
    EXPECT_FALSE(called);
}

}  // namespace
