// The resource home page, offscreen, signed in to the testbed controller: tiles from the resource
// answer, the favourite star, search, opening, the common-resource picker and the application
// sheet, each round trip through the controller's real answers.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <nlohmann/json.hpp>

#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "home/widgets/HomeSheets.h"
#include "home/widgets/SDPHomeViewController.h"
#include "platform/NotificationCenter.h"
#include "testbed/Testbed.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TempDir.h"
#include "tests/support/gui/GuiTest.h"
#include "ui/AlertPresenter.h"
#include "ui/SystemHintViewController.h"
#include "ui/WindowTools.h"
#include "ui/Words.h"

using namespace zelqa;
using namespace zelqa::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Drives the home page against a testbed controller. The JSON built here tells the controller what
// to answer, the fixture signs alice in and builds the page, and the tests click widgets and wait
// for the page to follow. Changes to favourites and applications travel to the controller and
// back, so the tests check both what the page shows and which ids the transcript recorded.
// signIn() must run before a test touches the page, because it creates the testbed, the session
// and the page that the helpers use.
json resourcesCatalogue() {
    // r1 and r3 are marked common, so they are the favourites a test starts with. r4 carries the
    // sign-on fields, and its click goes through the controller instead of straight to the
    // browser. Under "visible", status "3" shows as 未申请 and "1" as 同意, and the entry with "refuse"
    // is the one whose application gets turned down.
    return json{
        {"resapplyauth", true},
        {"groups", json::array({{{"groupname", "研发"}, {"groupid", "g1"}},
                                {{"groupname", "运维"}, {"groupid", "g2"}}})},
        {"services",
         json::array({
             {{"resid", "r1"},
              {"name", "Wiki"},
              {"link", "http://wiki.corp.example/"},
              {"groupid", "g1"},
              {"common", true}},
             {{"resid", "r2"}, {"name", "Git"}, {"link", "https://git.corp.example/"}, {"groupid", "g1"}},
             {{"resid", "r3"},
              {"name", "Jump host"},
              {"link", "https://gw.corp.example/#/ssh?host=10.0.0.5"},
              {"groupid", "g2"},
              {"common", true}},
             {{"resid", "r4"},
              {"name", "CRM"},
              {"link", "https://crm.corp.example/"},
              {"groupid", "g2"},
              {"appcode", "crm"},
              {"issso", true},
              {"ssolink", "https://crm.corp.example/sso?ticket=t-1"}},
         })},
        {"visible", json::array({{{"resid", "v1"}, {"name", "Finance"}, {"status", "3"}},
                                 {{"resid", "v2"}, {"name", "Payroll"}, {"status", "3"}, {"refuse", 1}},
                                 {{"resid", "r1"}, {"name", "Wiki"}, {"status", "1"}, {"common", true}}})}};
}

// Joins the catalogue with what sign-in needs: alice's account, the follow-up command, and fixed
// answers to the menu and policy requests. The JSON is built anew on each call, so changes made in
// one test do not carry over to the next.
json homeScenario() {
    json s;
    s["users"] = json::array({{{"username", "alice"}, {"password", "pw"}, {"userid", "u1"}}});
    s["signin"] = {{"version", 2}, {"nextcmd", {"onlineV2"}}};
    s["answers"] = {
        {"menu",
         {{"result", 100}, {"content", {{"menus", json::array({{{"menuid", 1}, {"sortname", 1}}})}}}}},
        {"accesspolicyV2", {{"result", 100}, {"content", json::object()}}}};
    s["resources"] = resourcesCatalogue();
    return s;
}

class HomePage : public ::testing::Test {
protected:
    // The environment and timings are set in the initialiser list, before signIn() starts a
    // session. Alerts are answered as confirmed so that no test waits on a dialog, and the list of
    // presented alerts is emptied so that a test sees just its own.
    HomePage()
        : home("zelqa-home"),
          resEnv("ZELQA_RESOURCES", sharedControllerPki().c_str()),
          homeEnv("XDG_DATA_HOME", home.path().c_str()),
          timing([](Timing& t) {
              t.knockTick = 200ms;
              t.connectTimeout = 3000ms;
          }) {
        isolateUserDefaults();
        // Records the address instead of starting a browser; returning true reports that it
        // opened. The fully encoded form keeps escapes such as %2B visible to the comparisons.
        setUrlOpenerForTests([this](const QUrl& url) {
            opened.push_back(url.toString(QUrl::FullyEncoded).toStdString());
            return true;
        });
        AlertPresenter::answerWith(AlertAnswer::confirmed);
        AlertPresenter::clearPresented();
    }
    // The page goes first, since it works on the session's resources and on info. The opener is
    // then replaced because it captures this fixture, and the testbed and session stop last.
    ~HomePage() override {
        page.reset();
        setUrlOpenerForTests({});
        AlertPresenter::answerWith(std::nullopt);
        stopControllerTestbed(bed, session);
        // The session's last state changes were queued for the GUI thread and write `info`: they
        // run now, while it lives (the session's threads are gone, so nothing queues after them).
        settle();
    }

    // Signs alice in and builds the page, as the main window does right after sign-in.
    void signIn() {
        auto t = startControllerTestbed(info, homeScenario(), ownLoopback(63));
        bed = std::move(t.bed);
        session = std::move(t.session);
        info.netMode = NetMode::Global;
        // The recorder has to exist before the knock, or a notification posted early would be
        // missed.
        NotificationRecorder notes({note::ctlConnected});
        session->knockController();
        // The menu request goes out only after the controller has logged the network request;
        // ctlConnected is awaited after both.
        ASSERT_TRUE(
            bed->transcript().waitFor([](const json& e) { return isLinkRequest(e, "network"); }, 20s));
        session->menuRequest();
        ASSERT_TRUE(notes.waitFor(note::ctlConnected, 20s));
        // The main window's switch is on once it has signed in.
        info.isConnect = true;
        page = std::make_unique<SDPHomeViewController>(sessionResources(session), info);
        // The wait that follows ends at two groups and three titles: Wiki, Jump host and the tile
        // for adding favourites.
        page->show();
        // The groups and resources the sign-in asks for reach the page.
        ASSERT_TRUE(waitUntil([&] { return page->groupButtons().size() == 2 && titles().size() == 3; }, 20s))
            << testing::PrintToString(titles());
    }

    // Titles come from each tile's model through tileLook(), in page order, and include the action
    // tiles 申请资源 and 添加常用.
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (auto* t : page->tiles()) out.push_back(HomePageModel::tileLook(t->resourceModel()).title);
        return out;
    }
    // Returns the first tile with this title, or null if the current view has none. The page owns
    // the tile, so look it up again after a refresh instead of keeping the pointer.
    ResourceItem* tile(const std::string& title) const {
        for (auto* t : page->tiles())
            if (HomePageModel::tileLook(t->resourceModel()).title == title) return t;
        return nullptr;
    }
    // Contents of all matching requests since the testbed started, in transcript order, so back()
    // is the latest. A request without content yields a null JSON value.
    std::vector<json> requestsOf(const std::string& command) const {
        std::vector<json> out;
        for (const auto& e : bed->transcript().entries())
            if (isLinkRequest(e, command)) out.push_back(e["body"].value("content", json()));
        return out;
    }

    TempDir home;
    // Declared after home because homeEnv takes its path; destruction runs the other way, so the
    // directory outlives the variable that points to it.
    ScopedEnv resEnv, homeEnv;
    ScopedTiming timing;
    SystemInfoTransfer info;
    std::unique_ptr<testbed::Testbed> bed;
    std::shared_ptr<TunnelServerNIOSession> session;
    std::unique_ptr<SDPHomeViewController> page;
    std::vector<std::string> opened;
};

TEST_F(HomePage, TilesMatchTheResourceAnswerAndTheStarRoundTrips) {
    signIn();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Wiki", "Jump host", "添加常用"}));
    QTest::mouseClick(page->allButton(), Qt::LeftButton);
    // The full view puts the apply tile first and then the catalogue in order, while the
    // favourites view ends with the add tile.
    EXPECT_EQ(titles(), (std::vector<std::string>{"申请资源", "Wiki", "Git", "Jump host", "CRM"}));
    // Where the tiles lie on the page, which a click on the screen aims at.
    for (std::size_t i = 0; i < page->tiles().size(); ++i) {
        ResourceItem* t = page->tiles()[i];
        // Rectangles are compared as text so that a failure prints both positions and sizes.
        const auto text = [](const QRect& r) {
            return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
        };
        EXPECT_EQ(text(QRect(t->mapTo(page.get(), QPoint(0, 0)), t->size())),
                  text(SDPHomeViewController::tileFrame(i, page->width())))
            << i;
    }
    EXPECT_EQ(toolTipShows(page->groupButtons()[1]->toolTip()), "运维");
    QTest::mouseClick(page->groupButtons()[1], Qt::LeftButton);
    // Group g2 holds r3 and r4, and a group view has no action tile.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Jump host", "CRM"}));

    // The star of CRM adds it; the page changes only when the controller's lists come back.
    ResourceItem* crm = tile("CRM");
    ASSERT_TRUE(crm);
    EXPECT_EQ(crm->star()->property("starImage").toString(), "未收藏");
    QTest::mouseClick(crm->star(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
        [&] {
            // The tile is looked up on each poll, because the refresh that changes the star may
            // also replace the tiles; crm is not used after its click.
            auto* t = tile("CRM");
            return t && t->star()->property("starImage").toString() == "收藏";
        },
        8s));
    // The star sends just the id it changes, unlike the picker, which sends the whole chosen list.
    EXPECT_EQ(requestsOf("addcomresV2").back()["resid"], json::array({"r4"}));
    QTest::mouseClick(page->commonButton(), Qt::LeftButton);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Wiki", "Jump host", "CRM", "添加常用"}));
    // And back off.
    QTest::mouseClick(tile("Wiki")->star(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
        [&] {
            return titles() == std::vector<std::string>{"Jump host", "CRM", "添加常用"};
        },
        8s))
        << testing::PrintToString(titles());
    EXPECT_EQ(requestsOf("delcomresV2").back()["resid"], json::array({"r1"}));
}

TEST_F(HomePage, SearchFiltersTheCurrentView) {
    signIn();
    QTest::mouseClick(page->allButton(), Qt::LeftButton);
    // Only Jump host's link has "#" right after "corp.example/", so this text matches through the
    // address and not the name. The apply tile is filtered out too.
    NotificationCenter::defaultCenter().post(note::search,
                                             json{{"search", "corp.example/#"}, {"cancel", false}});
    ASSERT_TRUE(waitUntil([&] { return titles() == std::vector<std::string>{"Jump host"}; }));
    // The label may not have been created yet, so both a null and a hidden label pass.
    const auto* before = page->findChild<QLabel*>("emptyState");
    EXPECT_TRUE(!before || !before->isVisible()) << "nothing to explain";
    // Letter case counts: "GIT" is neither Git's name nor its address; the page says so.
    NotificationCenter::defaultCenter().post(note::search, json{{"search", "GIT"}, {"cancel", false}});
    ASSERT_TRUE(waitUntil([&] { return titles().empty(); }));
    auto* empty = page->findChild<QLabel*>("emptyState");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->text(), "没有找到与“GIT”匹配的资源");
    // "r4" appears in neither CRM's name nor its link, so this match comes from the resource id.
    NotificationCenter::defaultCenter().post(note::search, json{{"search", "r4"}, {"cancel", false}});
    ASSERT_TRUE(waitUntil([&] { return titles() == std::vector<std::string>{"CRM"}; }));
    EXPECT_FALSE(empty->isVisible());
    // With cancel set the text is ignored: the full view returns with the apply tile and four
    // services, five in all.
    NotificationCenter::defaultCenter().post(note::search, json{{"search", "r4"}, {"cancel", true}});
    ASSERT_TRUE(waitUntil([&] { return titles().size() == 5; }));
}

TEST_F(HomePage, ResourcesOpenInTheBrowserOrThroughSingleSignOn) {
    signIn();
    // Neither the access key nor the sign-on ticket reaches the log, in any form.
    LogCapture log;
    // The key contains characters that change when escaped: "k+1/=" must arrive in the address as
    // "k%2B1%2F%3D". The log capture is already running when it is set.
    session->signInState().setAccesskey(std::string("k+1/="));
    QTest::mouseClick(page->allButton(), Qt::LeftButton);
    QTest::mouseClick(tile("Git"), Qt::LeftButton);
    QTest::mouseClick(tile("Jump host"), Qt::LeftButton);
    // Git opens unchanged. Jump host gets the key appended with "&", after the host parameter its
    // link already has.
    EXPECT_EQ(opened, (std::vector<std::string>{
                          "https://git.corp.example/",
                          "https://gw.corp.example/#/ssh?host=10.0.0.5&accesskey=k%2B1%2F%3D"}));
    // CRM signs on through the controller, which answers with the address to open.
    QTest::mouseClick(tile("CRM"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 3; }, 20s));
    EXPECT_EQ(opened[2], "https://crm.corp.example/sso?ticket=t-1");
    const auto sso = requestsOf("ssoV2");
    ASSERT_EQ(sso.size(), 1u);
    // The request names the plain link; the address with the ticket comes back in the controller's
    // answer.
    EXPECT_EQ(sso[0]["link"], "https://crm.corp.example/");
    EXPECT_EQ(sso[0]["appcode"], "crm");
    EXPECT_TRUE(AlertPresenter::presented().empty());
    // Looks for the key both raw and escaped, for the parameter name and for the ticket.
    for (const char* secret : {"k+1/=", "k%2B1", "accesskey=", "ticket=t-1"})
        EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST_F(HomePage, AResourceThatCannotOpenSaysWhy) {
    signIn();
    QTest::mouseClick(page->allButton(), Qt::LeftButton);
    // Gives an empty string while no hint is showing, so it can be polled before the hint appears.
    const auto failure = [&] {
        auto* hint = failureHintOf(page.get());
        return hint ? hint->hintLabel()->text().toStdString() : std::string();
    };
    // No browser would start.
    setUrlOpenerForTests([](const QUrl&) { return false; });
    QTest::mouseClick(tile("Git"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return failure() == words::kNoBrowser; }));
    // The switch is off: nothing opens, and the page says to connect first.
    setUrlOpenerForTests([this](const QUrl& url) {
        opened.push_back(url.toString(QUrl::FullyEncoded).toStdString());
        return true;
    });
    info.isConnect = false;
    QTest::mouseClick(tile("Git"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return failure() == HomePageModel::kNotConnected; }));
    // The failing opener recorded nothing, so an entry here could only come from the click made
    // with the switch off.
    EXPECT_TRUE(opened.empty());
    settle(1500ms);
    EXPECT_EQ(failure(), HomePageModel::kNotConnected) << "it stays until the user acts";
}

TEST_F(HomePage, PickerSendsTheChosenIdsInFullListOrder) {
    signIn();
    QTest::mouseClick(tile("添加常用"), Qt::LeftButton);
    auto* picker = page->commonResourceVC();
    ASSERT_TRUE(picker && picker->isVisible());
    // The flag is cleared while the picker is open and set again once the choice has been
    // confirmed.
    EXPECT_FALSE(info.isShowToolTip.load());
    // The two favourites, Wiki and Jump host, start out selected.
    EXPECT_EQ(picker->totalSelectLabel()->text(), "已选：2");
    // Fetches the row's widget on each call, so a table refreshed by the previous click is read as
    // it now stands.
    auto cell = [&](QListWidget* table, int row) {
        return qobject_cast<ResourceCellView*>(table->itemWidget(table->item(row)));
    };
    // Choose CRM, then Git; take Wiki away.
    QTest::mouseClick(cell(picker->leftTableView(), 3)->checkBox(), Qt::LeftButton);
    settle();
    QTest::mouseClick(cell(picker->leftTableView(), 1)->checkBox(), Qt::LeftButton);
    settle();
    // The right table lists the chosen resources, and clicking a box there takes its row out; row
    // 0 is Wiki.
    QTest::mouseClick(cell(picker->rightTableView(), 0)->checkBox(), Qt::LeftButton);
    settle();
    EXPECT_EQ(picker->totalSelectLabel()->text(), "已选：3");
    // The right table keeps the order of choosing. With Wiki gone it reads Jump host, CRM, Git, so
    // row 1 is r4.
    EXPECT_EQ(cell(picker->rightTableView(), 1)->model().resid, std::optional<std::string>("r4"));
    QTest::mouseClick(picker->findChild<QPushButton*>("ensureButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
        [&] {
            return titles() == std::vector<std::string>{"Git", "Jump host", "CRM", "添加常用"};
        },
        8s))
        << testing::PrintToString(titles());
    // The ids go out in catalogue order, r2, r3, r4, and not in the order of choosing, which would
    // be r3, r4, r2.
    EXPECT_EQ(requestsOf("addcomres").back()["resid"], json::array({"r2", "r3", "r4"}));
    EXPECT_TRUE(info.isShowToolTip.load());
}

TEST_F(HomePage, SheetAppliesWithdrawsAndAppliesAgainAfterARefusal) {
    signIn();
    QTest::mouseClick(page->allButton(), Qt::LeftButton);
    QTest::mouseClick(tile("申请资源"), Qt::LeftButton);
    auto* sheet = page->applyResourceVC();
    ASSERT_TRUE(sheet && sheet->isVisible());
    // Reads the rows of the tab now showing as "name:status", fetching the widgets afresh so that
    // it can be polled across refreshes.
    auto rows = [&] {
        std::vector<std::string> out;
        auto* t = sheet->leftTableView();
        for (int i = 0; i < t->count(); ++i) {
            auto* c = qobject_cast<ApplyResourceCellView*>(t->itemWidget(t->item(i)));
            out.push_back(c->model().name.value_or("") + ":" + c->statusLabel()->text().toStdString());
        }
        return out;
    };
    // The row counts within the current tab, so row 0 is Finance on one tab and Payroll on
    // another. settle() lets the click take effect before the next step.
    auto tick = [&](int row) {
        auto* t = sheet->leftTableView();
        QTest::mouseClick(qobject_cast<ApplyResourceCellView*>(t->itemWidget(t->item(row)))->checkBox(),
                          Qt::LeftButton);
        settle();
    };
    ASSERT_TRUE(waitUntil([&] { return rows().size() == 3; }, 20s));
    EXPECT_EQ(rows(), (std::vector<std::string>{"Finance:未申请", "Payroll:未申请", "Wiki:同意"}));
    EXPECT_EQ(sheet->ensureButton()->text(), "申请");
    // Apply for both: Finance waits, the administrator refuses Payroll.
    tick(0);
    tick(1);
    QTest::mouseClick(sheet->ensureButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
        [&] {
            return rows() == std::vector<std::string>{"Finance:申请中", "Payroll:拒绝", "Wiki:同意"};
        },
        8s))
        << testing::PrintToString(rows());
    // Both ticked ids travel in one request, though the controller decides on each resource
    // separately.
    EXPECT_EQ(requestsOf("applyres").back()["resid"], json::array({"v1", "v2"}));
    // Type "1" applies and "0" withdraws; the withdrawal below sends the latter.
    EXPECT_EQ(requestsOf("applyres").back()["type"], "1");
    // Withdraw Finance.
    QTest::mouseClick(sheet->tabButton(ApplyResourceModel::kWaitingTab), Qt::LeftButton);
    // The button's caption and action follow the tab: 申请 on the first, 撤销 for waiting entries and
    // 再次申请 for refused ones.
    EXPECT_EQ(sheet->ensureButton()->text(), "撤销");
    ASSERT_EQ(rows(), (std::vector<std::string>{"Finance:申请中"}));
    tick(0);
    QTest::mouseClick(sheet->ensureButton(), Qt::LeftButton);
    // An empty tab shows that the refreshed list has come back, since a withdrawn entry no longer
    // counts as waiting.
    ASSERT_TRUE(waitUntil([&] { return rows().empty(); }, 20s));
    EXPECT_EQ(requestsOf("applyres").back()["type"], "0");
    // Apply again for the refused one.
    QTest::mouseClick(sheet->tabButton(ApplyResourceModel::kRejectTab), Qt::LeftButton);
    EXPECT_EQ(sheet->ensureButton()->text(), "再次申请");
    ASSERT_EQ(rows(), (std::vector<std::string>{"Payroll:拒绝"}));
    tick(0);
    QTest::mouseClick(sheet->ensureButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return rows().empty(); }, 20s));
    QTest::mouseClick(sheet->tabButton(ApplyResourceModel::kApplyTab), Qt::LeftButton);
    // Finance is back to 未申请 after its withdrawal, and Payroll has moved from 拒绝 to 申请中 with the
    // second application.
    EXPECT_EQ(rows(), (std::vector<std::string>{"Finance:未申请", "Payroll:申请中", "Wiki:同意"}));
    // The favourite Wiki was never ticked, so never sent.
    for (const auto& r : requestsOf("applyres"))
        for (const auto& id : r["resid"]) EXPECT_NE(id, "r1");
    // The sheet's × shows on its white panel and closes it as 取消 does.
    auto* close = sheet->findChild<QPushButton*>("dialogClose");
    ASSERT_TRUE(close);
    // Grabbing from the parent puts the panel's own background behind the mark, so the contrast is
    // measured as the user sees it.
    const QImage mark = close->parentWidget()->grab(close->geometry()).toImage();
    int inked = 0;
    // Counts pixels with a grey value below 200. White is 255 and adds nothing, so a mark drawn in
    // white would leave the count at 0.
    for (int y = 0; y < mark.height(); ++y)
        for (int x = 0; x < mark.width(); ++x) inked += qGray(mark.pixel(x, y)) < 200;
    EXPECT_GT(inked, 4) << "the × is drawn in a colour the white panel shows";
    QTest::mouseClick(close, Qt::LeftButton);
    // The page gives null once the sheet has closed, so sheet and close must not be used from here
    // on.
    ASSERT_TRUE(waitUntil([&] { return !page->applyResourceVC(); }));
    EXPECT_TRUE(info.isShowToolTip.load());
}

}  // namespace
